#ifndef _TESTS_SYS_NETPFE_NH_STATS_RIG_H_
#define _TESTS_SYS_NETPFE_NH_STATS_RIG_H_

// Next-hop statistics requests against engines in listener slots: engines
// that record every bulk-statistics request the kernel sends them, next
// hops they hold, a request made as a daemon's request would make it, and
// the engines' replies. Header-only: the fuzz target shares it.
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/systm.h"

namespace nhsr {

// One bulk-statistics request as an engine got it.
struct sent {
	int slot;
	uint16_t n, flags, id;
	uint32_t seq, first;
};
struct sent_log {
	int n;
	struct sent s[64];
};
inline struct sent_log &log_of()
{
	static struct sent_log l;
	return l;
}

inline int xmit(struct pfe_peer_t *peer, struct mbuf *m)
{
	struct sent_log &l = log_of();
	int len = m_length(m, nullptr);
	// Each inner message's header and the head of its body, read in place.
	uint8_t h[8 + 16];
	for (int off = 8; off + 8 <= len;) {
		m_copydata(m, off, off + (int)sizeof(h) <= len ? (int)sizeof(h) : 8, h);
		uint16_t plen = be16dec(h + 4);
		if (be16dec(h) == PFE_MSG_TYPE_NHDB && be16dec(h + 2) == NH_MSG_BULK_STATS && plen >= 16 &&
		    off + (int)sizeof(h) <= len && l.n < 64) {
			const uint8_t *b = h + 8;
			l.s[l.n++] = {peer_index(peer), be16dec(b), be16dec(b + 2), be16dec(b + 8), be32dec(b + 4),
				be32dec(b + 12)};
		}
		off += 8 + ((plen + 3) & ~3);
	}
	m_freem(m);
	return 0;
}

// An Online engine in a listener slot that takes every next-hop message.
inline struct pfe_peer_t *engine(uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, 5, index, 0x100 + index, 1, 0, 0, 0);
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = xmit;
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		p->pfe_rcv.pfe_rcv_modes[PFE_MSG_TYPE_NHDB][s] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

// Giant held from here on; the log emptied.
inline void start(void)
{
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	log_of().n = 0;
}

// A downloaded unicast next hop under its index.
inline bool make_nh(struct rnh_t *nh, uint32_t index, uint8_t type = RNH_UNICAST)
{
	bzero(nh, sizeof(*nh));
	nh->rnh_index = index;
	nh->rnh_type = type;
	nh->rnh_af = 2;
	nh->rnh_pfe = 1;
	nh->rnh_gen = 1;
	return nhid_insert_idx(nh, index) == 0;
}

inline void hold(struct pfe_peer_t *p, const struct rnh_t *nh) { rt_pfe_set_has_nh(p, nh); }

// A request as the statistics message's handler makes it (asynchronous,
// type 21), without a socket to answer.
inline int ask(uint16_t count, const uint32_t *indexes, uint8_t flags, int op = 4)
{
	static routecb_t cb;
	bzero(&cb, sizeof(cb));
	LIST_INIT(&cb.rtcb_close_cbs);
	cb.rtcb_max_peers = 64;
	struct pfestat_info info = {PFESTAT_CF_ASYNC, 0, 21, 0};
	cb.rtcb_pfestati = &info;
	routecb_t *saved = current_rtcb;
	current_rtcb = &cb;
	int error = rt_pfe_nh_get_stats(nullptr, 9, count, static_cast<struct rnh_t *>(nhid_lookup_idx(indexes[0])),
	    indexes, 0, 0, flags, op);
	current_rtcb = saved;
	return error;
}

struct entry {
	uint32_t index;
	uint16_t value;
	uint64_t a, b;
};

// A reply of n entries (the count field says `claimed`, 0: n) for request
// id, fragment seq.
inline int reply(struct pfe_peer_t *p, uint16_t id, uint32_t seq, const entry *e, uint32_t n, uint64_t t1,
    uint64_t t2, uint16_t err = 0, uint32_t claimed = 0)
{
	static uint8_t msg[PFE_IPC_HDR_LEN + 32 + 24 * 64];
	if (n > 64)
		return -1;
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = PFE_MSG_TYPE_NHDB;
	h->subtype = NH_MSG_BULK_STATS;
	h->length = (uint16_t)(32 + 24 * n);
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	be16enc(b, (uint16_t)(claimed ? claimed : n));
	be16enc(b + 2, err);
	be32enc(b + 4, seq);
	be16enc(b + 8, id);
	be64enc(b + 16, t2);
	be64enc(b + 24, t1);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t *d = b + 32 + 24 * i;
		be32enc(d, e[i].index);
		be16enc(d + 4, e[i].value);
		be64enc(d + 8, e[i].a);
		be64enc(d + 16, e[i].b);
	}
	return pfe_peer_msg_handler(p, msg);
}

} // namespace nhsr

#endif
