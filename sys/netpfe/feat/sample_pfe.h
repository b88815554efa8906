#ifndef _NETPFE_FEAT_SAMPLE_PFE_H_
#define _NETPFE_FEAT_SAMPLE_PFE_H_

// The kernel's sampling configurations by (instance, class, protocol), and
// their messages to the engines (slot 18) and to the backup routing engine.
#include "sys/netrtsock/sample/rtsock_sample.h"

struct pfe_peer_t;
struct rts_ifstate_ident;

void pfe_sample_init(void);
int pfe_sample_request(sample_msg_rec *m);
void set_pfe_sample_params(const sample_msg_rec *m, struct pfe_conf *c);
int get_pfe_sample_params(sample_msg_rec *m, const struct pfe_conf *c, struct mbuf **chain);
int get_sample_params(sample_msg_rec *m, struct mbuf **chain);
int get_sample_params_from_ident(sample_msg_rec *m, const struct pfe_conf *frozen);
// The configuration stored under the key, or null.
struct pfe_conf *sample_conf_lookup(uint16_t inst, uint32_t cls, uint32_t proto);
struct pfe_conf *sample_get_next_parms_block(struct pfe_conf **block, uint32_t cls, uint32_t proto);
void sample_pfe_lock(void);
void sample_pfe_unlock(void);

// The engines' message body for a configuration (a delete: its fixed part
// alone, without entries); its length, or 0 when buf is too short or the
// inline storage is missing.
uint32_t sample_pfe_fill(const struct pfe_conf *c, bool del, uint8_t *buf, uint32_t len);
uint32_t sample_pfe_len(const struct pfe_conf *c, bool del);
int sample_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int sample_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
