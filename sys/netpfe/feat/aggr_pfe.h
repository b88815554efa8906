#ifndef _NETPFE_FEAT_AGGR_PFE_H_
#define _NETPFE_FEAT_AGGR_PFE_H_

// The aggregator cards' relay (aggr_pfe.cc): slot 40 of the PIC update
// vector, the list of aggregator cards and the instance-statistics queries.
//
// Locks: Giant; the query table, its rotating index and the card list are
// global and have no lock of their own.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/time.h"
#include "sys/sys/types.h"

struct aggr_del_ident;
struct aggr_inst_t;
struct ifd_t;
struct rts_ifstate;
struct socket;

MALLOC_DECLARE(M_AGGREGATOR_PFE);

inline constexpr uint32_t AGGR_NQUERIES = 32;

// A card of an all-card query: its name, whether it was asked, its reply.
struct aggr_pic_entry {
	char name[60];
	uint8_t queried;
	uint8_t *reply;   // 800 bytes
};

struct aggr_query {
	struct socket *so;
	uint8_t *req;            // the request's copy (M_AGGREGATOR)
	uint32_t reqlen;
	struct timeval start;
	int start_ticks;
	uint16_t seq;
	uint8_t in_use;
	struct aggr_pic_entry *pics;
	uint16_t npics;
	uint16_t sent, replies;
	uint16_t ifd_index;      // a one-card query's device
	int *result;             // the sleeping waiter's: why its slot went
};
extern struct aggr_query *aggr_queries;
// The collector's relay keeps a slot cursor of the same name.
namespace aggr_pfe {
extern uint32_t last_alloced_index;
}
extern uint32_t agp_num_entries;

int aggr_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int aggr_hist_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *rec, const void *obj,
    const struct aggr_del_ident *del);
int aggr_inst_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *rec, const void *obj,
    const struct aggr_del_ident *del);
int aggr_flt_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *rec, const void *obj,
    const struct aggr_del_ident *del);
int aggr_flft_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *rec, const void *obj,
    const struct aggr_del_ident *del);
int aggr_cfg_pfe_update(struct pfe_peer_t *peer, int op, struct rts_ifstate *rec, const void *obj,
    const struct aggr_del_ident *del);
void aggr_peer_update_register(peer_update_slot_t *vec);

void pfe_aggr_init(void);
void pfe_aggr_ifd_watcher(void *ctx, int op, struct ifd_t *ifd, uint32_t flags);
int aggr_inst_stats_query_proc_pfe(struct ifd_t *ifd, struct socket *so, const uint8_t *req, uint32_t reqlen,
    const struct aggr_inst_t *inst);
int send_pfe_aggr_stats_query_msg(const uint8_t *req, struct ifd_t *ifd, uint32_t slot, uint32_t seq);
struct aggr_query *aggr_query_lookup(uint32_t slot, uint32_t seq);
void aggr_query_free(uint32_t slot);
void aggr_pfe_wakeup(uint32_t slot);
int aggr_pfe_msg_handler(const uint8_t *msg, int slot);

#endif
