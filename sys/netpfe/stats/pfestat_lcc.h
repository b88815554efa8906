#ifndef _NETPFE_PFESTAT_LCC_H_
#define _NETPFE_PFESTAT_LCC_H_

// Statistics requests relayed to the routing engines of line-card
// chassis. The master serves a daemon's read from its own engines and
// hands the same request on to every line-card chassis' routing engine
// that takes it, stamped with the master's request id (the far side's
// relay id) and the relay flags (asynchronous, relay request); each such
// engine ends its relay request with a close message, which the master's
// request then awaits besides its own replies. Two forms: the decoded
// request encoded again, or the raw request copied and stamped at fixed
// positions.
//
// Locks: Giant, in the daemon's thread inside its routing-socket request.
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/types.h"

struct ifvc_t;
struct ifvp_t;
struct mbuf;
struct rtentry;
struct rts_ifstate;

#include "sys/netpfe/stats/pfestat_lcc_wire.h"

static_assert(PFESTAT_LCC_RELAY_FLAGS == (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY));

// The peers of (type, subtype, slot, class mask, record) that are
// line-card chassis' routing engines: the engines themselves serve no
// relay request and send no close message. 0 or the peer set's error.
int pfestat_lcc_targets(uint16_t type, uint16_t subtype, uint32_t slot, uint8_t cmask, struct rts_ifstate *record,
    struct pfestat_mask *mask);
// The request message m (copied out whole, whatever its buffers) to the
// peers of mask, stamped: the id at stamp.id_at unless id_at is
// PFESTAT_LCC_NO_ID, the flags at stamp.flags_at (32 bits wide with
// flags32), a clear made a get with clear_to_get. Sent and flushed: 0,
// EINVAL for a message too short to stamp, ENOMEM, or the send's error.
inline constexpr uint32_t PFESTAT_LCC_NO_ID = 0xffffffff;
struct pfestat_lcc_copy {
	uint16_t type, subtype;
	uint32_t id_at, flags_at;
	bool flags32, clear_to_get;
	int32_t be32_at;                  // a 32-bit field turned to network order, -1 none
};
int pfestat_lcc_copy_send(const struct pfestat_lcc_copy *c, struct mbuf *m, uint16_t id, struct pfestat_mask *mask);

// The relays; each returns 0 (also when no routing engine takes it) or an
// errno. The encoded ones need the decoded request of the routing-socket
// request being served, the copied ones its raw message.
int if_msg_ifvp_lcc_stats(struct ifvp_t *ifvp, struct pfestat_req *req);
int if_msg_ifvc_lcc_stats(struct ifvc_t *ifvc, struct pfestat_req *req);
int rt_re_nh_get_stats(struct pfestat_req *req, struct pfestat_mask set);
int cos_re_msg_voqstats_get(struct pfestat_req *req);
int cos_re_msg_fqstats_get(struct pfestat_req *req);
int rt_re_prefix_get_stats(struct pfestat_req *req, struct rtentry *rt);
int cos_msg_policy_req_to_lcc(struct pfestat_req *req, uint32_t ifd_index);
int cos_msg_red_drop_req_to_lcc(struct pfestat_req *req);
int dfw_re_rt_class_stats_get(struct pfestat_req *req, struct rts_ifstate *filter, struct rts_ifstate *stats);
int dfw_re_fwlog_get(struct pfestat_req *req, struct rts_ifstate *stats);
int dfw_re_fwstats_get(struct pfestat_req *req, struct rts_ifstate *stats);

// A line-card chassis' relay request ended with all its replies: the
// close message to the master routing engine. 1, or 0 when no message
// could be made.
int re_msg_pfestat_close(struct pfestat_req *req);
// The master's side: a close message from a line-card chassis' routing
// engine in slot, counted against the request it names. 0, or EINVAL for
// a short message (nothing counted).
int re_msg_pfestat_close_rcv(const uint8_t *msg, int slot);

#endif
