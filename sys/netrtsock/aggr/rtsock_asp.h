#ifndef _NETRTSOCK_AGGR_RTSOCK_ASP_H_
#define _NETRTSOCK_AGGR_RTSOCK_ASP_H_

// Services-card configuration (type 53): opaque blobs keyed by kind and
// id, copied in from and out to the sender's memory, told to topic 34 and
// replicated as ifstate type 28; and the cards' IPsec events (type 54) on
// topic 25.
//
// Locks: none of their own; the routing socket's request serialisation
// and Giant.
#include "sys/net/tree/patricia.h"
#include "sys/netrtsock/aggr/rtsock_asp_wire.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate;

MALLOC_DECLARE(M_ASP);

struct asp_node {
	struct patnode asp_patnode;
	uint8_t key[4];        // kind then id, big-endian so the tree walks in key order
	uint32_t blob_len;
	uint8_t *blob;         // M_ASP
	uint16_t selector, kind, id, extra;
	struct rts_ifstate *ifs;
};

extern struct patroot *asp_cfg_patroot;

int rts_aspmproc(struct mbuf *m, struct mbuf **mp, struct routecb *rtcb);
inline uint32_t rts_aspmlen(void) { return ASPM_LEN; }
uint32_t rts_aspmput(int op, uint32_t seq, const struct asp_node *n, uint8_t *buf);
struct asp_node *asp_find(uint16_t kind, uint16_t id);

typedef int rts_asp_cfg_listener_fn(void *arg, int op, const struct asp_node *n);
typedef int rts_asp_ipsec_listener_fn(void *arg, int op, const uint8_t *rec, uint32_t len);
extern int rts_asp_cfglisteners, rts_asp_ipseclisteners;
int rts_asp_cfgregister(int remove, rts_asp_cfg_listener_fn *cb, void *arg);
int rts_asp_ipsecregister(int remove, rts_asp_ipsec_listener_fn *cb, void *arg);
int rts_asp_cfgreport(int op, const struct asp_node *n);
// The card-message side's entry for an IPsec event (op 1 only).
int rts_asp_ipsecreport(int op, const uint8_t *rec, uint32_t len);

// Ifstate type 28 (rtsock_asp_ifstate.cc).
struct asp_del_ident {
	uint16_t selector, kind, id;
	uint16_t blob_len;
	uint8_t *blob;         // M_ASP, may be null
};
void rts_asp_ifstate_attach(struct asp_node *n);
void rts_asp_ifstate_change(struct asp_node *n);
// Takes blob (M_ASP) into the delete identity.
void rts_asp_ifstate_detach(struct asp_node *n, uint8_t *blob, uint16_t len);
inline uint32_t rts_aspdelmlen(void) { return ASPM_LEN; }
uint32_t rts_aspdelmput(const struct asp_del_ident *d, uint8_t *buf);
// What a card relay reads of a record: the live node (null once deleted)
// and the delete identity (null before).
bool rts_asp_ifstate_parts(struct rts_ifstate *ifs, struct asp_node **node, const struct asp_del_ident **del);

#endif
