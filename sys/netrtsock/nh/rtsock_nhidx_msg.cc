// Plain type 100: the resource indexes a backup routing engine keeps for
// the synchronisation daemon. Of the resources only next-hop indexes
// exist: a get hands out up to 256 of the in-use or the free list, each
// index once; a get-next walks the index table without handing anything
// out; a delete-all empties both lists.
#include "sys/netrtsock/nh/rtsock_nhidx.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/nh/rtsock_nhidx_wire.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rts_nhidx_ops rts_nhidx_ops;   // Giant; filled once at start-up

extern int nhack_debug_print;

namespace {

// The request's fixed part, the bytes the message lacks read as zero.
struct nhidx_request {
	uint8_t h[RTS_RESIDX_HDRLEN];
	uint32_t total;
};

void nhidx_read(struct mbuf *m, struct nhidx_request *rq)
{
	memset(rq, 0, sizeof(*rq));
	rq->total = (uint32_t)m_length(m, nullptr);
	m_copydata(m, 0, (int)min(rq->total, RTS_RESIDX_HDRLEN), rq->h);
}

// The reply: the request's op and sequence number, the indexes after the
// 32-byte header.
struct mbuf *nhidx_buf(uint32_t n) { return rts_getbuf((int)(RTS_RESIDX_HDRLEN + 4 * n), nullptr, 0); }

// Fills r, made for at least n indexes, and cuts it to them.
int nhidx_reply(struct mbuf *r, const struct nhidx_request *rq, uint8_t list, uint8_t more, const uint32_t *idx,
    uint32_t n, struct mbuf **mp)
{
	uint32_t size = RTS_RESIDX_HDRLEN + 4 * n;
	if ((uint32_t)r->m_pkthdr.len > size)
		m_adj(r, -(int)((uint32_t)r->m_pkthdr.len - size));
	uint8_t h[RTS_RESIDX_HDRLEN] = {};
	h[RTS_HDR_VERSION] = RTS_RESIDX_VERSION;
	h[RTS_HDR_TYPE] = RTS_TYPE_RESIDX;
	h[RTS_HDR_OP] = rq->h[RTS_HDR_OP];
	le32enc(h + RTS_HDR_LEN, size);
	le32enc(h + RTS_HDR_SEQ, le32dec(rq->h + RTS_HDR_SEQ));
	le32enc(h + RTS_HDR_SENDER, RTS_RESIDX_REPLY_WORD);
	le16enc(h + RTS_RESIDX_START, (uint16_t)RTS_RESIDX_DATA);
	h[RTS_RESIDX_LIST] = list;
	h[RTS_RESIDX_MORE] = more;
	le16enc(h + RTS_RESIDX_COUNT, (uint16_t)n);
	le16enc(h + RTS_RESIDX_DATALEN, (uint16_t)(4 * n));
	m_copyback(r, 0, (int)RTS_RESIDX_HDRLEN, h);
	for (uint32_t i = 0; i < n; i++) {
		uint8_t w[4];
		le32enc(w, idx[i]);
		m_copyback(r, (int)(RTS_RESIDX_DATA + 4 * i), 4, w);
	}
	*mp = r;
	return -1;
}

int nhidx_get(const struct nhidx_request *rq, struct mbuf **mp)
{
	uint32_t want = le16dec(rq->h + RTS_RESIDX_COUNT);
	uint8_t list = rq->h[RTS_RESIDX_LIST];
	if (want < 1 || want > RTS_RESIDX_MAX_GET) {
		log(LOG_ERR, "%s(): too many/less indices asked for: %u\n", "rts_nhidxmproc", want);
		return EINVAL;
	}
	if (list != RTS_RESIDX_LIST_IN_USE && list != RTS_RESIDX_LIST_FREE) {
		log(LOG_ERR, "%s(): invalid idx subtype: %u\n", "rts_nhidxmproc", list);
		return EINVAL;
	}
	uint32_t have = rts_nhidx_ops.count(list);
	uint32_t n = min(want, have);
	// Nothing is handed out before the reply has its buffer: an index
	// taken is never asked for again.
	struct mbuf *r = nhidx_buf(n);
	if (r == nullptr)
		return ENOBUFS;
	uint32_t idx[RTS_RESIDX_MAX_GET];
	uint32_t got = 0;
	while (got < n && rts_nhidx_ops.take(list, &idx[got]) == 0)
		got++;
	return nhidx_reply(r, rq, 0, have > want ? 1 : 0, idx, got, mp);
}

int nhidx_getnext(struct mbuf *m, const struct nhidx_request *rq, struct mbuf **mp)
{
	uint32_t want = le16dec(rq->h + RTS_RESIDX_COUNT);
	if (want != 1) {
		log(LOG_ERR, "%s(): too many/less indices asked for: %u\n", "rts_nhidxmproc", want);
		return EINVAL;
	}
	// The starting index is read where the request says, inside the message.
	uint32_t at = le16dec(rq->h + RTS_RESIDX_START);
	if (at > rq->total || rq->total - at < 4)
		return EINVAL;
	uint8_t w[4];
	m_copydata(m, (int)at, 4, w);
	uint32_t found = 0;
	uint16_t flags = 0;
	bool any = rts_nhidx_ops.next(le32dec(w), &found, &flags) == 0;
	uint8_t list = any && (flags & RTS_NHIDX_FREE_FLAG) ? RTS_RESIDX_LIST_FREE : RTS_RESIDX_LIST_IN_USE;
	struct mbuf *r = nhidx_buf(1);
	if (r == nullptr)
		return ENOBUFS;
	return nhidx_reply(r, rq, list, 0, &found, any ? 1 : 0, mp);
}

} // namespace

int rts_nhidxmproc(struct mbuf *m, struct mbuf **mp)
{
	if (rts_nhidx_ops.active == nullptr || !rts_nhidx_ops.active()) {
		log(LOG_ERR, "%s(): NHACK Feature is not supported on this platform.\n", "rts_nhidxmproc");
		return EOPNOTSUPP;
	}
	if (!rts_nhidx_ops.table_ready()) {
		log(LOG_ERR, "%s(): NHACK Table is not initialized! Returning ENOENT\n", "rts_nhidxmproc");
		return ENOENT;
	}
	struct nhidx_request rq;
	nhidx_read(m, &rq);
	switch (rq.h[RTS_HDR_OP]) {
	case RTM_GET:
		return nhidx_get(&rq, mp);
	case RTM_GETNEXT:
		return nhidx_getnext(m, &rq, mp);
	case RTM_DELETEALL:
		rts_nhidx_ops.clear();
		if (nhack_debug_print)
			log(LOG_DEBUG, "%s(): List cleanup done\n", "rts_nhidxmproc");
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int rts_residxmproc(struct mbuf *m, struct mbuf **mp, routecb_t *)
{
	uint8_t kind = 0;
	if ((uint32_t)m_length(m, nullptr) > RTS_RESIDX_KIND)
		m_copydata(m, (int)RTS_RESIDX_KIND, 1, &kind);
	if (kind != RTS_RESIDX_KIND_NH)
		return EOPNOTSUPP;
	return rts_nhidxmproc(m, mp);
}

namespace {

void rts_nhidx_init(void *) { rts_msgproc_register(RTS_TYPE_RESIDX, rts_residxmproc); }

} // namespace

SYSINIT(rts_nhidx, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_nhidx_init, nullptr);
