// Counters read by daemons with plain requests: the traffic statistics of
// one route (type 4), answered from the kernel's counters, and the
// per-socket message statistics that the routing-socket core keeps
// (type 26), enabled, read, cleared and disabled for the asking socket or
// for every routing socket of one process.
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rt/rtsock_rtsm_wire.h"
#include "sys/netrtsock/rt/rtsock_rtstats.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

using namespace rts_plain;

namespace {

constexpr uint8_t RT_TYPE_TWO_RECORDS = 27;

// The longest prefix a request may name, in bytes; families name less.
constexpr uint32_t MAX_PREFIX = 64;

// A reply of size bytes written in one buffer taken for it; -1 with the
// reply in *mp, or ENOBUFS.
template <typename Put>
int flat_answer(uint32_t size, struct mbuf **mp, const char *who, Put put)
{
	struct mbuf *r = rts_getbuf((int)size, nullptr, 0);
	if (r == nullptr)
		return ENOBUFS;
	if (r->m_next != nullptr || (uint32_t)r->m_len < size) {
		m_freem(r);
		return ENOBUFS;
	}
	if ((uint32_t)put(mtod(r, uint8_t *)) != size)
		panic("%s length mismatch", who);
	*mp = r;
	return -1;
}

} // namespace

uint32_t rts_rtsmlen(const struct rtentry *rt, uint32_t records)
{
	return RTS_RTSM_HDRLEN + 4 * ((rt->rt_plen + 31u) / 32 + 9 * records);
}

int rts_rtsmput(uint8_t op, uint32_t seq, uint8_t af, uint8_t kind, const struct rtentry *rt,
    const struct rts_rtsm_record *records, uint32_t count, uint8_t *buf, uint16_t pending)
{
	uint32_t size = rts_rtsmlen(rt, count);
	sm_header(buf, 0, RTS_RTSM_VERSION, RTS_TYPE_RTSM, op, rt_is_private(rt) ? RTS_FLAG_PRIVATE : 0, size, seq,
	    RTS_RTSM_HDRLEN);
	buf[RTS_RTSM_KIND] = kind;
	buf[RTS_RTSM_AF] = af;
	buf[RTS_RTSM_RTTYPE] = rt->rt_type;
	le16enc(buf + RTS_RTSM_DATA_KIND, rt->rt_qual != nullptr ? rt->rt_qual->rq_key1 : 0);
	le16enc(buf + RTS_RTSM_DATA_WORD, rt->rt_qual != nullptr ? rt->rt_qual->rq_key2 : 0);
	le16enc(buf + RTS_RTSM_PLEN, rt->rt_plen);
	le32enc(buf + RTS_RTSM_VALUE, rt->rt_owner);
	buf[RTS_RTSM_BLOCK1] = (uint8_t)(sizeof(*records) * count);
	le16enc(buf + RTS_RTSM_PENDING, pending);
	uint32_t words = (rt->rt_plen + 31u) / 32;
	uint8_t *p = buf + RTS_RTSM_HDRLEN;
	memset(p, 0, 4 * words);
	memcpy(p, rt_key(rt), (rt->rt_plen + 7u) / 8);
	p += 4 * words;
	memcpy(p, records, sizeof(*records) * count);
	p += sizeof(*records) * count;
	return (int)(p - buf);
}

namespace {

int rtsm_call(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb, const struct sm_request *rq)
{
	uint16_t plen = le16dec(rq->h + RTS_RTSM_PLEN);
	uint32_t words = (plen + 31u) / 32 + (rq->h[RTS_RTSM_BLOCK1] + 3u) / 4 + (rq->h[RTS_RTSM_BLOCK2] + 3u) / 4;
	if (rq->total < rq->hdrlen + 4 * words)
		return EMSGSIZE;
	uint8_t af = rq->h[RTS_RTSM_AF];
	if (af < 1 || af > RT_AF_MAX)
		return ENOPROTOOPT;
	auto *rtb = static_cast<struct rtb *>(ift_lookup(&rt_table_list[af], le16dec(rq->h + RTS_RTSM_TABLE)));
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (rq->op != RTM_GET && rq->op != RTM_GETNEXT)
		return EOPNOTSUPP;
	// The route search reads as many prefix bits as the length says: no
	// more than the family's keys hold.
	if (plen > rtb_max_plen(rtb) || (plen + 7u) / 8 > MAX_PREFIX)
		return EINVAL;
	uint8_t prefix[MAX_PREFIX] = {};
	m_copydata(m, rq->hdrlen, (int)((plen + 7u) / 8), prefix);
	uint16_t flags = le16dec(rq->h + RTS_RTSM_FLAGS) | RTS_RTSM_F_STATS;
	uint8_t fl[2];
	le16enc(fl, flags);
	m_copyback(m, RTS_RTSM_FLAGS, 2, fl);
	uint16_t engines = le16dec(rq->h + RTS_RTSM_PFE_COUNT);
	if ((flags & RTS_RTSM_F_PFE_COUNT) && engines == 0)
		return EINVAL;
	struct rt_pfestat_pending pending = {};
	pending.flags = flags;
	pending.engines = engines;
	pending.type = RTS_TYPE_RTSM;
	pending.op = rq->op;
	pending.kind = rq->h[RTS_RTSM_KIND];
	pending.af = af;
	pending.seq = rq->seq;
	req_scope scope(rtcb, RTS_TYPE_RTSM, rq->op, &pending);
	uint8_t kind = rq->h[RTS_RTSM_KIND];
	struct rt_stats_reply reply = {};
	struct rtentry *rt = nullptr;
	int error = rt_getstats(rtb, rq->op, plen, prefix, rq->h[RTS_RTSM_RTTYPE], le32dec(rq->h + RTS_RTSM_VALUE),
	    le16dec(rq->h + RTS_RTSM_DATA_KIND), le16dec(rq->h + RTS_RTSM_DATA_WORD), kind, &reply, &rt);
	if (error == -1)
		return 0;   // the forwarding engines were asked; they answer later
	if (error != 0)
		return error;
	struct rts_rtsm_record rec = {};
	rec.counters[0] = reply.bytes;
	rec.counters[1] = reply.packets;
	rec.flags = reply.valid != 0 ? RTS_RTSM_REC_KERNEL : 0;
	rec.three = 3;
	return flat_answer(rts_rtsmlen(rt, 1), mp, "rts_rtsmproc", [&](uint8_t *buf) {
		return rts_rtsmput(rq->op, rq->seq, rtb->rtb_af, kind, rt, &rec, 1, buf, 0);
	});
}

} // namespace

void rt_pfe_rts_reply(const struct rtentry *rt, routecb_t *rtcb, const struct rt_pfestat_pending *req,
    const uint64_t counters[4])
{
	if (rt == nullptr || rtcb == nullptr || rtcb->rtcb_socket == nullptr || req == nullptr)
		return;
	struct timeval now;
	getmicrouptime(&now);
	struct rts_rtsm_record rec[2] = {};
	for (int i = 0; i < 2; i++) {
		rec[i].counters[0] = counters[2 * i];
		rec[i].counters[1] = counters[2 * i + 1];
		rec[i].sec = (uint64_t)now.tv_sec;
		rec[i].usec = (uint64_t)now.tv_usec;
		rec[i].flags = (uint8_t)(req->flags | RTS_RTSM_REC_PFE);
		rec[i].three = 3;
	}
	// Routes of type 27 carry both pairs; the others the first.
	uint32_t n = rt->rt_type == RT_TYPE_TWO_RECORDS ? 2 : 1;
	uint32_t size = rts_rtsmlen(rt, n);
	struct mbuf *m = rts_getbuf((int)size, nullptr, 0);
	if (m == nullptr)
		return;
	if (m->m_next != nullptr || (uint32_t)m->m_len < size) {
		m_freem(m);
		return;
	}
	if ((uint32_t)rts_rtsmput(req->op, req->seq, req->af, req->kind, rt, rec, n, mtod(m, uint8_t *), req->value) !=
	    size)
		panic("rts_rtsmproc length mismatch");
	sm_append_later(rtcb->rtcb_socket, m);
}

namespace {

// Routing-socket statistics: the sockets a request acts on.
struct rtss_target {
	routecb_t *self;   // the asking socket, or null for a process
	int32_t pid;
};

template <typename Fn>
void rtss_each(const struct rtss_target *t, Fn fn)
{
	if (t->self != nullptr) {
		fn(t->self);
		return;
	}
	routecb_t *cb;
	TAILQ_FOREACH(cb, &routecb_list, rtcb_link)
		if (cb->rtcb_pid == t->pid)
			fn(cb);
}

// Sums of one row over several sockets: high-water marks keep the larger,
// counters add up and stop at the largest value rather than wrap.
void rtss_merge(struct rts_msg_stat *sum, const struct rts_msg_stat *s)
{
	sum->max_reply_len = max(sum->max_reply_len, s->max_reply_len);
	sum->max_request_len = max(sum->max_request_len, s->max_request_len);
	uint64_t *to[4] = { &sum->replies, &sum->requests, &sum->reply_bytes, &sum->request_bytes };
	const uint64_t from[4] = { s->replies, s->requests, s->reply_bytes, s->request_bytes };
	for (int i = 0; i < 4; i++)
		*to[i] = *to[i] > UINT64_MAX - from[i] ? UINT64_MAX : *to[i] + from[i];
}

int rtss_enable(const struct rtss_target *t)
{
	int sockets = 0, had = 0, attached = 0;
	rtss_each(t, [&](routecb_t *cb) {
		sockets++;
		if (cb->rtcb_stats != nullptr) {
			had++;
			return;
		}
		cb->rtcb_stats = static_cast<struct rts_msg_stats *>(
		    malloc(sizeof(struct rts_msg_stats), M_RTSSTATS, M_WAITOK | M_ZERO));
		if (cb->rtcb_stats != nullptr)
			attached++;
	});
	if (t->self != nullptr)
		return had != 0 ? EALREADY : 0;
	if (sockets == 0)
		return ENOENT;
	return attached != 0 ? 0 : had != 0 ? EALREADY : ENOENT;
}

int rtss_disable(const struct rtss_target *t)
{
	int freed = 0;
	rtss_each(t, [&](routecb_t *cb) {
		if (cb->rtcb_stats == nullptr)
			return;
		free(cb->rtcb_stats, M_RTSSTATS);
		cb->rtcb_stats = nullptr;
		freed++;
	});
	return freed != 0 ? 0 : ENOENT;
}

int rtss_clear(const struct rtss_target *t)
{
	int cleared = 0;
	rtss_each(t, [&](routecb_t *cb) {
		if (cb->rtcb_stats == nullptr)
			return;
		memset(cb->rtcb_stats, 0, sizeof(*cb->rtcb_stats));
		cleared++;
	});
	return cleared != 0 ? 0 : ENOENT;
}

int rtss_get(const struct rtss_target *t, const struct sm_request *rq, struct mbuf **mp)
{
	uint8_t kind = rq->h[RTS_RTSSTAT_KIND], type = rq->h[RTS_RTSSTAT_MTYPE];
	// The rows kept are [kinds][types]: a kind or type past them names none.
	if (kind >= RTS_STAT_KINDS || type >= RTS_N_TYPES)
		return EINVAL;
	struct rts_msg_stat row[RTM_N_OPS] = {};
	static_assert(sizeof(row) == RTS_RTSSTAT_DATA);
	int found = 0;
	rtss_each(t, [&](routecb_t *cb) {
		if (cb->rtcb_stats == nullptr)
			return;
		found++;
		for (uint32_t op = 0; op < RTM_N_OPS; op++)
			rtss_merge(&row[op], &cb->rtcb_stats->s[kind][type][op]);
	});
	if (found == 0)
		return ENOENT;
	return flat_answer(RTS_RTSSTAT_LEN, mp, "rts_rtssmput", [&](uint8_t *buf) {
		sm_header(buf, 0, RTS_RTSSTAT_VERSION, RTS_TYPE_RTSSTAT, rq->op, 0, RTS_RTSSTAT_LEN, rq->seq,
		    RTS_RTSSTAT_HDRLEN);
		buf[RTS_RTSSTAT_KIND] = kind;
		buf[RTS_RTSSTAT_MTYPE] = type;
		le16enc(buf + RTS_RTSSTAT_DATALEN, (uint16_t)RTS_RTSSTAT_DATA);
		memcpy(buf + RTS_RTSSTAT_HDRLEN, row, sizeof(row));
		return RTS_RTSSTAT_LEN;
	});
}

} // namespace

int rts_rtsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 100, RTS_RTSM_HDRLEN, &rq);
	return error != 0 ? error : rtsm_call(m, mp, rtcb, &rq);
}

int rts_rtstatsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	int error = sm_take(m, 98, RTS_RTSSTAT_HDRLEN, &rq);
	if (error != 0)
		return error;
	int32_t pid = (int32_t)le32dec(rq.h + RTS_RTSSTAT_PID);
	struct ucred *cred = curthread->td_ucred;
	if (pid != 0 && (cred == nullptr || cred->cr_uid != 0))
		return EPERM;
	if (rq.total < rq.hdrlen + pad4(le16dec(rq.h + RTS_RTSSTAT_DATALEN)))
		return EMSGSIZE;
	req_scope scope(rtcb, RTS_TYPE_RTSSTAT, rq.op, nullptr);
	struct rtss_target t = { pid == 0 ? rtcb : nullptr, pid };
	switch (rq.op) {
	case RTM_ADD:
		return rtss_enable(&t);
	case RTM_DELETE:
		return rtss_disable(&t);
	case RTM_GET:
		return rtss_get(&t, &rq, mp);
	case RTM_CLEAR:
		return rtss_clear(&t);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

void rts_rt_stats_init(void *)
{
	rts_msgproc_register(RTS_TYPE_RTSM, rts_rtsmproc);
	rts_msgproc_register(RTS_TYPE_RTSSTAT, rts_rtstatsmproc);
}

} // namespace

SYSINIT(rts_rt_stats, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_rt_stats_init, nullptr);
