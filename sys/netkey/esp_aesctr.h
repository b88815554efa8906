#ifndef _NETKEY_ESP_AESCTR_H_
#define _NETKEY_ESP_AESCTR_H_

// AES counter mode (RFC 3686) for ESP packets keyed by a PF_KEY SA: the
// key is the AES key followed by the 4-byte nonce, the IV 8 bytes. Offered
// beside the cipher table, which has no row for it.
#include "sys/sys/types.h"

struct mbuf;
struct secasvar;
struct esp_algorithm;

size_t esp_aesctr_schedlen(const struct esp_algorithm *algo);
// Expands the key (without its nonce) into the SA's schedule; 0 or -1.
int esp_aesctr_schedule(const struct esp_algorithm *algo, struct secasvar *sav);
// 0 when the SA's key suits counter mode (160, 224 or 288 bits), else 1.
int esp_aesctr_mature(struct secasvar *sav);
// Both free the packet on any error.
int esp_aesctr_decrypt(struct mbuf *m, size_t off, struct secasvar *sav, const struct esp_algorithm *algo, int ivlen);
int esp_aesctr_encrypt(struct mbuf *m, size_t off, size_t plen, struct secasvar *sav,
    const struct esp_algorithm *algo, int ivlen);

#endif
