#ifndef _NETPFE_FEAT_CP_PFE_H_
#define _NETPFE_FEAT_CP_PFE_H_

// The interface cards' side of the flow collector: slot 33 of their update
// vector (cp_cfg_pfe.cc) and the statistics queries and card messages of
// IPC type 25 (cp_pfe_msg.cc).
#include "sys/netpfe/peer/pfe_peer.h"

struct ifd_t;
struct ifl_t;
struct mbuf;
struct socket;
struct rts_ifstate_ident;

// The device of name and, for a "cp" device, its unit 0: 0, or 2 when
// either is missing.
int cp_check_ifd_ifl(const char *name, struct ifd_t **ifd_out, struct ifl_t **ifl_out);
// 1 when the record is done for the peer, 0 to offer it again.
int cp_cfg_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
void cp_peer_update_register(peer_update_slot_t *pic_vector);

// A statistics query waiting for its card's answer.
inline constexpr int CP_NQUERIES = 32;
struct cp_query {
	struct socket *so;   // the asker
	struct mbuf *req;    // a copy of the request, the answer's start
	int stamp;           // ticks when sent
	uint16_t id;         // the low 16 bits of the request's sequence
	uint8_t in_use;
	uint8_t answered;    // the answer went to the socket; the sleeper frees the slot
};
extern struct cp_query *cp_queries;   // CP_NQUERIES, made on first use

// The table, made on first use without waiting: 0 or 12.
int cp_query_alloc(void);
int cp_query_proc(int type, struct ifd_t *ifd, struct socket *so, struct mbuf *m, const uint8_t *msg);
int send_pfe_cp_stats_query_msg(const uint8_t *msg, struct ifd_t *ifd, uint32_t slot, uint16_t id);
int send_pfe_cp_file_stats_query_msg(const uint8_t *msg, struct ifd_t *ifd, uint32_t first, uint32_t second);
int cp_pfe_msg_handler(const uint8_t *msg, int slot);
struct cp_query *cp_query_lookup(uint32_t index, uint16_t id);
void cp_query_free(struct cp_query *q, int free_req);
void cp_pfe_wakeup(struct cp_query *q);

#endif
