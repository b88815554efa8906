#ifndef _NETRTSOCK_RTSOCK_RTSTATS_H_
#define _NETRTSOCK_RTSOCK_RTSTATS_H_

// Route statistics (type 4) and routing-socket message statistics (type
// 26): plain requests answered in place of the request; the layout is in
// rtsock_rtsm_wire.h.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"

struct rtentry;

// What a route statistics request publishes in rtcb_pfestati while the
// route layer runs: the request's statistics flags, the number of
// forwarding engines asked, and the message type 4; what the deferred
// reply needs of the request (op, sequence, kind, family).
struct rt_pfestat_pending {
	uint16_t flags, engines, type, value;
	uint8_t op, kind, af;
	uint32_t seq;
};

// The deferred answer of a request the engines answered: two counter
// pairs (the engines' sums), the request's statistics flags and the
// pending value; appended to the socket when it has room.
void rt_pfe_rts_reply(const struct rtentry *rt, routecb_t *rtcb, const struct rt_pfestat_pending *req,
    const uint64_t counters[4]);

int rts_rtsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_rtstatsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// The reply to a route statistics request: its length with `records`
// statistics records, and the bytes written.
uint32_t rts_rtsmlen(const struct rtentry *rt, uint32_t records);
int rts_rtsmput(uint8_t op, uint32_t seq, uint8_t af, uint8_t kind, const struct rtentry *rt,
    const struct rts_rtsm_record *records, uint32_t count, uint8_t *buf, uint16_t pending);

#endif
