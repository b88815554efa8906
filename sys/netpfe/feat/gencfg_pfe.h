#ifndef _NETPFE_FEAT_GENCFG_PFE_H_
#define _NETPFE_FEAT_GENCFG_PFE_H_

// Configuration blobs to the engines, the cards and the backup routing
// engine (slot 39 of their update vectors, message type 27), the blobs'
// statistics the engines keep, and what the peers send back of type 27.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/types.h"

struct gencfg;
struct pfe_peer_t;
struct rts_ifstate;
struct rts_ifstate_ident;
struct gencfg_type_peer_mask_rec;

extern int gencfg_ipc_debug_major, gencfg_ipc_debug_minor;

const char *gencfg_ipc_get_majortype_string(uint32_t major);
int gencfg_decode_peer_mask(const uint32_t mask[4], uint32_t pclass, uint32_t fpc, uint32_t pic);
bool gencfg_is_peer_present_in_peer_mask(const uint32_t mask[4], uint32_t pclass, uint32_t index);

int gencfg_peer_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int gencfg_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
// One blob to one peer in fragments: 0 (sent, or nothing to send), ENOMEM,
// 1 (no read position for data), the store's read error or the send's.
// A forced operation of 0 takes it from op; a selector of -1 is none.
int gencfg_send_update(int op, const struct gencfg *node, struct pfe_peer_t *peer, int forced_op, int selector);
// The fragment's data room for a peer's message limit.
uint32_t gencfg_frag_size(uint32_t limit);

// The resolvers of peer entries: the first slot is not used, the second
// maps an ifd index to a card's selector for the peer (-1: none).
struct gencfg_resolve_t {
	int (*unused)(void);
	int (*ifd)(uint32_t ifd_index, struct pfe_peer_t *peer);
};
extern struct gencfg_resolve_t gencfg_resolve;
int gencfg_resolve_ifd(uint32_t ifd_index, struct pfe_peer_t *peer);

// The Resync blobs (major type 32) offered again to an engine entering
// resynchronisation: 0 or an errno (the peer is then closed).
int pfe_msg_send_gencfg_on_resync(struct pfe_peer_t *peer);

void gencfg_peer_update_register(peer_update_slot_t *vec);

// The engines' statistics of a blob into its statistics area (op 3 drops
// them, 4 fetches, 6 fetches and keeps them as the baseline), asked of the
// engines that hold it: 0, EAGAIN (answered later) or an errno.
int gencfg_stats_request(int op, uint8_t arg, uint16_t attr, struct gencfg *node);
int gencfg_pfe_msg_handler(const uint8_t *msg, int peer_index);
// A statistics request of the routing-socket request's kind, whose replies
// the handler collects, and the bytes of the collection so far.
struct pfestat_info;
struct pfestat_req *gencfg_stats_req_create(const struct pfestat_info *info);
uint32_t gencfg_stats_req_received(const struct pfestat_req *req);

#endif
