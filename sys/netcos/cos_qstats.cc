// Encoded types 33 and 95: the engines' fabric-queue counters of one cell
// and the VOQ counters of one destination port. A get becomes a statistics
// request to every engine (readers asking at once share the one in
// flight); the answers land in the two caches here, from which the reply
// is built. Fabric-queue answers younger than a second are served from the
// cache.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/cos_qstats.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

struct cos_voq_port_stats voq_stats_of_port[COS_VOQ_SRC_FPCS];   // Giant
uint32_t fqstats_last_update;                                     // Giant
uint16_t fqstats_request_pending, voqstats_request_pending;       // Giant
const struct cos_stats_ops *cos_stats_ops;

namespace {

struct cos_fqstats_cell *rts_cos_fqstats_table;   // Giant; made at first use
uint32_t fq_fpcs, fq_pfes;                        // its dimensions

// The two statistics messages share one frame: the same pending-request
// rule, the same wait.
struct qstats_kind {
	uint8_t type;
	uint16_t *pending;
	const char *waiter;
	const char *text;
};
const qstats_kind fq_kind = { RTS_TYPE_COS_FQSTATS, &fqstats_request_pending, "fqstats_pfes_wait",
	"%s:Overriding old fqstats_request_pending id %d with id %d\n" };
const qstats_kind voq_kind = { RTS_TYPE_COS_VOQSTATS, &voqstats_request_pending, "voqstats_pfes_wait",
	"%s:Overriding old voqstats_request_pending id %d with id %d\n" };

// Join the request in flight or make and send a new one (make_and_send),
// then wait. 0 when the answers are in; EAGAIN when the answer goes to
// the socket later.
template <typename F> int qstats_wait(const qstats_kind &k, bool relayed, F make_and_send)
{
	const struct cos_stats_ops *o = cos_stats_ops;
	struct pfestat_req *req = relayed ? nullptr : o->lookup(*k.pending);
	if (req == nullptr || req->type != k.type) {
		int error = make_and_send(&req);
		if (error != 0)
			return error;
	}
	if (relayed) {
		int error = o->wait(req);
		o->destroy(req);
		return error;
	}
	if (*k.pending != 0 && *k.pending != req->id)
		log(LOG_ERR, k.text, k.waiter, *k.pending, req->id);
	*k.pending = req->id;
	o->ref(req);
	int error = o->wait(req);
	if (*k.pending == req->id)
		*k.pending = 0;
	o->unref(req);
	return error;
}

} // namespace

uint32_t cos_uptime_tenths(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	const uint32_t us = (uint32_t)tv.tv_usec;
	return (uint32_t)tv.tv_sec * 10 + (us / 16 + us / 4 + us) / 131072;
}

struct cos_fqstats_cell *rts_cos_get_fqstats(uint32_t a, uint32_t b, uint32_t pfe)
{
	const uint32_t fpcs = qzv_router_max_fpc_slots > 0 ? (uint32_t)qzv_router_max_fpc_slots : 0;
	const uint32_t pfes = qzv_router_max_pfe_per_fpc > 0 ? (uint32_t)qzv_router_max_pfe_per_fpc : 0;
	if (a >= fpcs || b >= fpcs || pfe >= pfes)
		return nullptr;
	if (rts_cos_fqstats_table == nullptr) {
		rts_cos_fqstats_table = static_cast<struct cos_fqstats_cell *>(
		    malloc((size_t)fpcs * fpcs * pfes * sizeof(struct cos_fqstats_cell), M_COS, M_NOWAIT | M_ZERO));
		if (rts_cos_fqstats_table == nullptr)
			return nullptr;
		fq_fpcs = fpcs;
		fq_pfes = pfes;
	}
	// The limits are the platform's, fixed once read; a table made under
	// other ones is never indexed past its end.
	if (a >= fq_fpcs || b >= fq_fpcs || pfe >= fq_pfes)
		return nullptr;
	return &rts_cos_fqstats_table[pfe + fq_pfes * (b + a * fq_fpcs)];
}

int cos_insert_pfe_entry_src_fpc_stats(uint8_t src_fpc, uint32_t dst_port, const uint8_t *groups,
    const uint8_t *entries, uint32_t nentries)
{
	if (src_fpc >= COS_VOQ_SRC_FPCS)
		return EINVAL;
	struct cos_voq_port_stats *s = &voq_stats_of_port[src_fpc];
	s->total = 0;
	s->src_fpc = src_fpc;
	s->dst_port = dst_port;
	uint32_t at = 0;   // entries of the message taken so far
	for (uint32_t g = 0; g < COS_VOQ_GROUPS; g++) {
		const uint8_t *d = groups + 3 * g;
		if (d[0] != 1) {
			s->pfe[g].valid = s->pfe[g].count = 0;
			continue;
		}
		if (d[2] > COS_VOQ_GROUP_MAX)
			return EINVAL;
		s->pfe[g].valid = 1;
		s->pfe[g].count = d[2];
		for (uint32_t i = 0; i < d[2] && s->total < COS_VOQ_MAX_ENTRIES && at < nentries; i++, at++) {
			const uint8_t *e = entries + (size_t)at * sizeof(struct cos_voq_entry);
			struct cos_voq_stored_entry *o = &s->entries[s->total++];
			o->u64_1 = be64dec(e);
			o->u64_2 = be64dec(e + 8);
			o->u32_3 = be32dec(e + 16);
			o->u32_4 = be32dec(e + 20);
		}
	}
	return 0;
}

int rts_cosfqstatsmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	const auto *m = static_cast<const rt_cos_fqstats_msg_rec *>(member);
	const uint8_t op = m->fqm_hdr.op;
	struct pfestat_info info = { (uint16_t)(m->fqm_cflags & PFESTAT_CF_RELAY), m->fqm_relay_id, RTS_TYPE_COS_FQSTATS, 0 };
	rts_plain::req_scope scope(rtcb, RTS_TYPE_COS_FQSTATS, op, &info);
	if (op == RTM_DELETE) {
		const uint32_t pfes = qzv_router_max_pfe_per_fpc > 0 ? (uint32_t)qzv_router_max_pfe_per_fpc : 0;
		int error = 0;
		for (uint32_t p = 0; p < pfes; p++) {
			struct cos_fqstats_cell *c = rts_cos_get_fqstats(m->fqm_fpc_a, m->fqm_fpc_b, p);
			if (c == nullptr)
				error = ENOENT;
			else
				memset(c, 0, sizeof(*c));
		}
		return error;
	}
	if (op != RTM_GET)
		return EOPNOTSUPP;
	if (cos_stats_ops == nullptr)
		return EOPNOTSUPP;
	const bool relayed = (m->fqm_cflags & PFESTAT_CF_RELAY) != 0;
	const bool fresh = fqstats_last_update != 0 && !relayed && cos_uptime_tenths() <= fqstats_last_update + 10;
	if (!fresh) {
		int error = qstats_wait(fq_kind, relayed, [&](struct pfestat_req **req) {
			int e = cos_stats_ops->fqstats_pfes_alloc(req, m->fqm_hdr.seq, m->fqm_fpc_a, m->fqm_fpc_b, m->fqm_pfe);
			if (e != 0)
				return e;
			if ((e = cos_stats_ops->fqstats_get(*req)) != 0)
				cos_stats_ops->destroy(*req);
			return e;
		});
		if (error != 0)
			return error == EAGAIN ? 0 : error;
	}
	const struct cos_fqstats_cell *c = rts_cos_get_fqstats(m->fqm_fpc_a, m->fqm_fpc_b, m->fqm_pfe);
	if (c == nullptr)
		return ENOENT;
	struct mbuf *chain;
	auto *r = static_cast<rt_cos_fqstats_msg_rec *>(rts_msg_new_hdr(&chain, RTS_TYPE_COS_FQSTATS,
	    rts_versions[RTS_TYPE_COS_FQSTATS + 1], sizeof(rt_cos_fqstats_msg_rec), RTM_GET, m->fqm_hdr.seq));
	if (r == nullptr)
		return ENOBUFS;
	r->fqm_fpc_a = m->fqm_fpc_a;
	r->fqm_fpc_b = m->fqm_fpc_b;
	r->fqm_pfe = m->fqm_pfe;
	auto *s = static_cast<cos_fqstats_rec *>(rts_idl_alloc(sizeof(cos_fqstats_rec), &chain));
	if (s == nullptr || !r->fqm_stats.ptr.set(s)) {
		m_freem(chain);
		return ENOBUFS;
	}
	static_assert(sizeof(cos_fqstats_rec) == sizeof(c->counters), "a cell is the 24 counters");
	memcpy(static_cast<void *>(s), c->counters, sizeof(c->counters));
	r->fqm_stats.count = 1;
	rts_rnh_msg_push(replies, chain);
	return 0;
}

int rts_cosvoqstatsmproc(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	const auto *m = static_cast<const rt_cos_voqstats_msg_rec *>(member);
	const uint8_t op = m->voqm_hdr.op;
	struct pfestat_info info = { (uint16_t)(m->voqm_cflags & PFESTAT_CF_RELAY), m->voqm_relay_id, RTS_TYPE_COS_VOQSTATS, 0 };
	rts_plain::req_scope scope(rtcb, RTS_TYPE_COS_VOQSTATS, op, &info);
	if (op != RTM_GET)
		return EOPNOTSUPP;
	if (m->voqm_src_fpc >= COS_VOQ_SRC_FPCS)
		return EINVAL;
	if (cos_stats_ops == nullptr)
		return EOPNOTSUPP;
	const bool relayed = (m->voqm_cflags & PFESTAT_CF_RELAY) != 0;
	int error = qstats_wait(voq_kind, relayed, [&](struct pfestat_req **req) {
		int e = cos_stats_ops->voqstats_pfes_alloc(req, m->voqm_hdr.seq, m->voqm_src_fpc, m->voqm_dst_port);
		if (e != 0)
			return e;
		if ((e = cos_stats_ops->voqstats_get(*req, m->voqm_src_fpc, m->voqm_dst_port)) != 0)
			cos_stats_ops->destroy(*req);
		return e;
	});
	if (error != 0)
		return error == EAGAIN ? 0 : error;
	const struct cos_voq_port_stats *st = &voq_stats_of_port[m->voqm_src_fpc];
	if (st->dst_port != m->voqm_dst_port)
		return EINVAL;
	struct mbuf *chain;
	auto *r = static_cast<rt_cos_voqstats_msg_rec *>(rts_msg_new_hdr(&chain, RTS_TYPE_COS_VOQSTATS,
	    rts_versions[RTS_TYPE_COS_VOQSTATS + 1], sizeof(rt_cos_voqstats_msg_rec), RTM_GET, m->voqm_hdr.seq));
	if (r == nullptr)
		return ENOBUFS;
	r->voqm_src_fpc = m->voqm_src_fpc;
	r->voqm_dst_port = m->voqm_dst_port;
	cos_voqstats_rec *e = nullptr;
	if (st->total != 0) {
		e = static_cast<cos_voqstats_rec *>(rts_idl_alloc(st->total * (uint32_t)sizeof(cos_voqstats_rec), &chain));
		if (e == nullptr || !r->voqm_stats.ptr.set(e)) {
			m_freem(chain);
			return ENOBUFS;
		}
	}
	uint32_t at = 0;
	for (uint32_t g = 0; g < 4; g++) {
		if (!st->pfe[g].valid)
			continue;
		if (st->pfe[g].count > COS_VOQ_GROUP_MAX) {
			m_freem(chain);
			return EINVAL;
		}
		r->voqm_src_pfe[g].sfp_valid = 1;
		r->voqm_src_pfe[g].sfp_count = st->pfe[g].count;
		for (uint32_t i = 0; i < st->pfe[g].count && at < st->total; i++, at++) {
			e[at].voqs_u64_1 = st->entries[at].u64_1;
			e[at].voqs_u64_2 = st->entries[at].u64_2;
			e[at].voqs_u32_3 = st->entries[at].u32_3;
			e[at].voqs_u32_4 = st->entries[at].u32_4;
		}
	}
	r->voqm_stats.count = at;
	rts_rnh_msg_push(replies, chain);
	return 0;
}

namespace {

void cos_qstats_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_COS_FQSTATS, rts_cosfqstatsmproc);
	rts_msgproc_idl_register(RTS_TYPE_COS_VOQSTATS, rts_cosvoqstatsmproc);
}

} // namespace

SYSINIT(cos_qstats, SI_SUB_KTHREAD_POST, SI_ORDER_SECOND, cos_qstats_init, nullptr);
