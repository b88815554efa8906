#ifndef _NETINET_ESP_H_
#define _NETINET_ESP_H_

// The ESP encryption algorithms by PF_KEY encryption algorithm number: each
// row encrypts or decrypts an ESP packet in place in its mbuf chain, with
// the 64-bit block ciphers run in CBC mode across blocks that straddle
// mbufs; the SA's IV bookkeeping; and ESP's authentication data.
//
// Locks: none but the Blowfish schedules' (one per direction, too large
// for the stack); the SA's IV is advanced by whichever thread encrypts.
#include "sys/sys/types.h"

struct mbuf;
struct ipsec_sadb_entry;
struct des_key_schedule;
struct cast128_key;
struct bf_key;

// The ESP header (RFC 2406); the IV and the encrypted body follow.
struct newesp {
	uint32_t esp_spi;
	uint32_t esp_seq;
};
static_assert(sizeof(struct newesp) == 8, "the ESP header is 8 bytes");

// off is the ESP header's offset; the IV is at off + 8, the body at
// off + 8 + ivlen. Encryption covers plen body bytes, decryption the body
// to the packet's end.
struct esp_algorithm {
	int padbound;
	int (*mature)(struct ipsec_sadb_entry *);
	int keymin;                // bits, inclusive
	int keymax;
	const char *name;
	int (*ivlen)(const struct esp_algorithm *, struct ipsec_sadb_entry *);
	int (*decrypt)(struct mbuf *, size_t, struct ipsec_sadb_entry *, const struct esp_algorithm *, int);
	int (*encrypt)(struct mbuf *, size_t, size_t, struct ipsec_sadb_entry *, const struct esp_algorithm *, int);
};

inline constexpr int ESP_ALGORITHMS = 6;
extern const struct esp_algorithm esp_algorithms[ESP_ALGORITHMS];
const struct esp_algorithm *esp_algorithm_lookup(int idx);

int esp_null_mature(struct ipsec_sadb_entry *sav);
int esp_descbc_mature(struct ipsec_sadb_entry *sav);
int esp_cbc_mature(struct ipsec_sadb_entry *sav);

#define ESP_ROW_OPS(alg)                                                                                   \
	int esp_##alg##_ivlen(const struct esp_algorithm *algo, struct ipsec_sadb_entry *sav);              \
	int esp_##alg##_decrypt(struct mbuf *m, size_t off, struct ipsec_sadb_entry *sav,                  \
	    const struct esp_algorithm *algo, int ivlen);                                                  \
	int esp_##alg##_encrypt(struct mbuf *m, size_t off, size_t plen, struct ipsec_sadb_entry *sav,     \
	    const struct esp_algorithm *algo, int ivlen);
ESP_ROW_OPS(null)
ESP_ROW_OPS(descbc)
ESP_ROW_OPS(3descbc)
ESP_ROW_OPS(blowfish_cbc)
ESP_ROW_OPS(cast128cbc)
#undef ESP_ROW_OPS

// CBC over bytes skip..skip+length-1 of the chain, in place: mode 1
// encrypts, 0 decrypts, others do nothing. The 8 IV bytes are only read.
int des_cbc_encrypt(struct mbuf *m, size_t skip, size_t length, const struct des_key_schedule *schedule,
    const uint8_t *ivec, int mode);
int des_3cbc_process(struct mbuf *m, size_t skip, size_t length, const struct des_key_schedule schedule[3],
    const uint8_t *ivec, int mode);
int cast128_cbc_process(struct mbuf *m, size_t skip, size_t length, const struct cast128_key *subkey,
    const uint8_t *iv, size_t keylen, int mode);
int BF_cbc_encrypt_m(struct mbuf *m, size_t skip, size_t length, const struct bf_key *key, const uint8_t *iv,
    int mode);

// Byte off of the chain when off..off+len-1 lies in the packet and in one
// mbuf; else null.
uint8_t *mbuf_find_offset(struct mbuf *m, size_t off, size_t len);
// Adds the low byte of the seconds clock (1 in place of 0) to every IV byte.
void esp_increment_iv(struct ipsec_sadb_entry *sav);
// Authentication data over skip..skip+length-1 into sum (its sumsiz rounded
// to 4 bytes); 1 when the SA's algorithm has no row.
int esp_auth(struct mbuf *m, size_t skip, size_t length, struct ipsec_sadb_entry *sav, uint8_t *sum);

#endif
