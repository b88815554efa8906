// Queue-level statistics replies of the forwarding engines. A reply is
// untrusted: it is folded only when its slice lies inside its own message
// and inside the device's queues or classes, and when its sender still
// owes the read the reply that completes it. Stale and unasked replies
// are dropped and logged at a limited rate; nothing is read past the
// message.
#include "sys/netpfe/stats/if_pfe_qstats.h"

#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

void (*if_pfe_plat_ifd_stats)(struct ifd_t *ifd, struct pfe_peer_t *sender, const uint8_t *msg,
    struct pfestat_req *req);

namespace {

constexpr uint16_t REQ_RELAYED = 0x2;      // cflags: the read came from another routing engine

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

uint32_t q_area_len(uint16_t n) { return sizeof(struct if_pfe_q_area) + n * sizeof(struct if_pfe_q_block); }
uint32_t voq_area_len(uint16_t n) { return sizeof(struct if_pfe_voq_area) + n * sizeof(struct if_pfe_voq_part); }

void *zalloc(uint32_t len) { return malloc(len, M_IFSTAT, M_NOWAIT | M_ZERO); }

// Adds a big-endian 64-bit counter into a host one kept at any alignment.
void add64(void *dst, const void *be) { he64enc(dst, he64dec(dst) + be64dec(be)); }

// The read a reply answers, when its sender still owes it the reply of
// `uniq`; otherwise null (dropped, the result 0).
struct pfestat_req *reply_req(const struct ifd_t *ifd, uint16_t subtype, uint16_t id, uint32_t uniq, int slot)
{
	struct pfestat_req *req = nullptr;
	if (pfestat_req_get(id, &req) != 0) {
		if_pfe_stats_unmatched(ifd, id);
		return nullptr;
	}
	if (!pfestat_req_owes(req, IPC_MSG_TYPE_IFM, subtype, uniq, (uint32_t)slot)) {
		if_pfe_stats_drop(0, subtype, slot, ifd->ifd_index, "not asked");
		return nullptr;
	}
	return req;
}

bool relayed(const struct pfestat_req *req) { return (req->cflags & REQ_RELAYED) != 0; }

void plat_hook(struct ifd_t *ifd, const uint8_t *msg, int slot, struct pfestat_req *req)
{
	if (if_pfe_plat_ifd_stats != nullptr)
		if_pfe_plat_ifd_stats(ifd, pfe_index_to_peer(slot), msg, req);
}

// An aggregate's class and output-queue slices tell the platform of the
// bundle and of the member they came from.
void plat_hook_bundle(struct ifd_t *ifd, struct ifd_t *child, const uint8_t *msg, int slot, struct pfestat_req *req)
{
	if (!if_pfe_ifd_is_bundle(ifd) && (ifd->ifd_agg_opts & 0x1) == 0)
		return;
	plat_hook(ifd, msg, slot, req);
	if (child != nullptr)
		plat_hook(child, msg, slot, req);
}

// The child device a bundle's slice names: 0 and null for none, EINVAL
// when it names a device that does not exist.
int child_of(uint32_t index, struct ifd_t **child)
{
	*child = nullptr;
	if (index == IF_QSTATS_NO_CHILD)
		return 0;
	*child = index <= 0xffff ? ifd_get_by_index((uint16_t)index) : nullptr;
	return *child != nullptr ? 0 : EINVAL;
}

// The reply a read waits for from each engine: the slice that ends the
// queues or classes, by 1 or by the member's index. Every slice is taken
// only while its engine still owes that one.
uint32_t owed(const struct ifd_t *child) { return child != nullptr ? child->ifd_index : 1; }

// A slice's head copied out, and its `n` records of `size` bytes, when
// the message holds them; otherwise dropped (EINVAL).
template <typename Head>
bool slice_head(const struct ifd_t *ifd, const uint8_t *msg, int slot, uint16_t subtype, Head *m, int *error)
{
	*error = EINVAL;
	if (ifd == nullptr)
		return false;
	if (pfe_msg_hdr(msg)->length < sizeof(*m)) {
		*error = if_pfe_stats_drop(EINVAL, subtype, slot, ifd->ifd_index, "shorter than its head");
		return false;
	}
	memcpy(m, pfe_msg_body(msg), sizeof(*m));
	return true;
}

bool slice_fits(const struct ifd_t *ifd, const uint8_t *msg, int slot, uint16_t subtype, uint32_t head, uint32_t n,
    uint32_t size, int *error)
{
	if (n <= (pfe_msg_hdr(msg)->length - head) / size)
		return true;
	*error = if_pfe_stats_drop(EINVAL, subtype, slot, ifd->ifd_index, "records past the message");
	return false;
}

// A queue reply's head and entries, when they lie inside the message.
bool q_slice(const struct ifd_t *ifd, const uint8_t *msg, int slot, uint16_t subtype, struct if_msg_ifd_q_stats *m,
    const struct if_msg_q_rec **rec, int *error)
{
	if (!slice_head(ifd, msg, slot, subtype, m, error) ||
	    !slice_fits(ifd, msg, slot, subtype, sizeof(*m), be16dec(&m->count), sizeof(**rec), error))
		return false;
	*rec = reinterpret_cast<const struct if_msg_q_rec *>(pfe_msg_body(msg) + sizeof(*m));
	return true;
}

// Tells the read of a slice: without a member every slice, the one that
// ends the set with its key; a member's only on the one that ends it.
void slice_deliver(struct pfestat_req *req, uint32_t key, bool member, bool ends, const uint8_t *msg, int slot)
{
	if (!member || ends)
		pfestat_req_receive(req, ends ? key : 0, msg, slot);
}

// Entries added into queues first .. first + n - 1 of a block the caller
// found large enough.
void add_entries(struct if_pfe_q_area *area, uint32_t first, uint32_t n, const struct if_msg_q_rec *rec)
{
	for (uint32_t i = 0; i < n; i++) {
		struct if_msg_q_rec r;
		memcpy(&r, rec + i, sizeof(r));
		if_add_q_counters(&area->q[first + i], &r);
	}
}

struct if_pfe_q_area *area_alloc(uint16_t n)
{
	struct if_pfe_q_area *a;
	return if_pfe_queue_counters_alloc(&a, q_area_len(n), n) == 0 ? a : nullptr;
}

void qpeer_free(struct if_pfe_qpeer *p)
{
	if (p == nullptr)
		return;
	for (void *b : { (void *)p->egress, (void *)p->chassis, (void *)p->ingress, (void *)p->fc, (void *)p->voq })
		if (b != nullptr)
			free(b, M_IFSTAT);
	free(p, M_IFSTAT);
}

// A per-engine (or remote) set sized like the device's own blocks; null
// on no memory.
struct if_pfe_qpeer *qpeer_alloc(const struct if_pfe_ifd_qstats *q)
{
	auto *p = static_cast<struct if_pfe_qpeer *>(zalloc(sizeof(struct if_pfe_qpeer)));
	if (p == nullptr)
		return nullptr;
	p->egress = area_alloc(q->nqueues);
	p->chassis = area_alloc(q->nqueues);
	p->ingress = q->ingress != nullptr ? area_alloc(q->nqueues) : nullptr;
	if (q->fc != nullptr)
		(void)if_pfe_fc_counters_alloc(&p->fc, sizeof(struct if_pfe_fc_block), IF_PFE_FC_CLASSES);
	if (q->voq != nullptr)
		(void)if_pfe_voq_counters_alloc(&p->voq, voq_area_len(q->voq->nqueues), q->voq->nqueues);
	if (p->egress == nullptr || p->chassis == nullptr || (q->ingress != nullptr && p->ingress == nullptr) ||
	    (q->fc != nullptr && p->fc == nullptr) || (q->voq != nullptr && p->voq == nullptr)) {
		qpeer_free(p);
		return nullptr;
	}
	return p;
}

// The slot of the engine that sent a reply, made on its first one (null
// when it cannot be kept: the totals are right regardless).
struct if_pfe_qpeer *qpeer_of(struct if_pfe_ifd_qstats *q, int slot)
{
	if (q->peer == nullptr || slot < 0 || (uint32_t)slot >= q->npeer)
		return nullptr;
	if (q->peer[slot] == nullptr)
		q->peer[slot] = qpeer_alloc(q);
	return q->peer[slot];
}

// A reply entry as it stands in a block: the entry's earlier value gone.
void put_entries(struct if_pfe_q_area *area, uint32_t first, uint32_t n, const struct if_msg_q_rec *rec)
{
	if (area == nullptr || first + n > area->nqueues)
		return;
	bzero(&area->q[first], n * sizeof(area->q[0]));
	add_entries(area, first, n, rec);
}

void area_add(struct if_pfe_q_area *dst, const struct if_pfe_q_area *src)
{
	if (dst == nullptr || src == nullptr || dst->nqueues != src->nqueues)
		return;
	for (uint32_t i = 0; i < dst->nqueues; i++)
		if_pfe_ifd_add_q_counters(&dst->q[i], &src->q[i]);
}

void area_zero(struct if_pfe_q_area *a)
{
	if (a != nullptr)
		bzero(a->q, a->nqueues * sizeof(a->q[0]));
}

} // namespace

struct if_pfe_ifd_qstats *if_pfe_ifd_qstats_of(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe_stats != nullptr ? ifd->ifd_pfe_stats->q : nullptr;
}

void if_pfe_ifd_qstats_free(struct if_pfe_ifd_qstats *q)
{
	if (q == nullptr)
		return;
	for (void *p : { (void *)q->egress, (void *)q->chassis, (void *)q->remaining, (void *)q->ingress,
	         (void *)q->ingress_remaining, (void *)q->fc, (void *)q->fc_clear, (void *)q->voq })
		if (p != nullptr)
			free(p, M_IFSTAT);
	for (uint32_t i = 0; q->peer != nullptr && i < q->npeer; i++)
		qpeer_free(q->peer[i]);
	if (q->peer != nullptr)
		free(q->peer, M_IFSTAT);
	qpeer_free(q->remote);
	free(q, M_IFSTAT);
}

bool if_pfe_ifd_has_ingress(const struct ifd_t *ifd, const struct if_pfe_ifd_qstats *q)
{
	return (q != nullptr && (q->flags2 & IF_QS_INGRESS) != 0) || ifd->ifd_media.ifm_porttype == 29;
}

int if_pfe_ifd_qstats_setup(struct ifd_t *ifd, uint16_t nqueues, uint16_t nclasses, uint16_t flags2)
{
	if (ifd == nullptr || nclasses > IF_PFE_FC_CLASSES)
		return EINVAL;
	struct if_pfe_ifd_stats *s = if_pfe_ifd_stats_get(ifd);
	if (s == nullptr)
		return ENOMEM;
	auto *q = static_cast<struct if_pfe_ifd_qstats *>(zalloc(sizeof(struct if_pfe_ifd_qstats)));
	if (q == nullptr)
		return ENOMEM;
	q->nqueues = nqueues;
	q->flags2 = flags2;
	q->fc_configured = nclasses;
	bool ok = true;
	auto area = [&](bool want) -> struct if_pfe_q_area * {
		if (!want)
			return nullptr;
		struct if_pfe_q_area *a = area_alloc(nqueues);
		ok = ok && a != nullptr;
		return a;
	};
	bool ingress = if_pfe_ifd_has_ingress(ifd, q), remaining = (flags2 & IF_QS_REMAINING) != 0;
	q->egress = area(true);
	q->chassis = area(true);
	q->remaining = area(remaining);
	q->ingress = area(ingress);
	q->ingress_remaining = area(ingress && remaining);
	(void)if_pfe_fc_counters_alloc(&q->fc, sizeof(struct if_pfe_fc_block), IF_PFE_FC_CLASSES);
	// The baseline's header is what the last clear copied: none yet.
	q->fc_clear = static_cast<struct if_pfe_fc_block *>(zalloc(sizeof(struct if_pfe_fc_block)));
	if (flags2 & IF_QS_VOQ)
		ok = ok && if_pfe_voq_counters_alloc(&q->voq, voq_area_len(nqueues), nqueues) == 0;
	q->npeer = s->npeer;
	q->peer = q->npeer != 0 ? static_cast<struct if_pfe_qpeer **>(zalloc(q->npeer * sizeof(*q->peer))) : nullptr;
	if (!ok || q->fc == nullptr || q->fc_clear == nullptr || (q->npeer != 0 && q->peer == nullptr)) {
		if_pfe_ifd_qstats_free(q);
		return ENOMEM;
	}
	if_pfe_ifd_qstats_free(s->q);
	s->q = q;
	return 0;
}

void if_add_q_counters(struct if_pfe_q_block *q, const struct if_msg_q_rec *rec)
{
	const uint64_t c64[][2] = { { 1, be64dec(&rec->c1) }, { 2, be64dec(&rec->c2) }, { 4, be64dec(&rec->c4) },
		{ 5, be64dec(&rec->c5) }, { 6, be64dec(&rec->c6) }, { 8, be64dec(&rec->c8) }, { 9, be64dec(&rec->c9) },
		{ 11, be64dec(&rec->c11) }, { 13, be64dec(&rec->c13) }, { 3, be32dec(&rec->c3) },
		{ 7, be32dec(&rec->c7) }, { 10, be32dec(&rec->c10) }, { 12, be32dec(&rec->c12) },
		{ 14, be32dec(&rec->c14) } };
	for (const auto &c : c64)
		q->q[c[0] - 1] += c[1];
	q->untouched[0] = rec->state;     // the queue's state is the latest reply's
	for (int p = 0; p < 4; p++) {
		q->lp[0][p] += be64dec(&rec->lp_a[p]);
		q->lp[1][p] += be64dec(&rec->lp_b[p]);
		q->lp[2][p] += be32dec(&rec->lp_c[p]);
		q->lp[3][p] += be64dec(&rec->lp_d[p]);
	}
}

// A class block holds all twelve rows: the first eight are those bundle
// arithmetic works on, the last four lie in the rest of the class.
void if_add_fc_counters(struct if_pfe_fc_class *c, const struct if_msg_fc_rec *rec)
{
	for (int r = 0; r < 8; r++)
		for (int k = 0; k < 5; k++)
			c->row[r][k] += be64dec(&rec->row[r][k]);
	for (int r = 8; r < 12; r++)
		for (int k = 0; k < 5; k++)
			add64(c->untouched + ((r - 8) * 5 + k) * sizeof(uint64_t), &rec->row[r][k]);
}

// The sending FPC's row: two arrays add, two and the states are replaced.
void if_add_voq_counters(struct if_pfe_voq_part *v, const struct if_msg_voq_rec *rec, uint32_t fpc)
{
	if (fpc >= IF_QSTATS_VOQ_FPCS)
		return;
	for (int i = 0; i < 8; i++) {
		v->a[fpc][i] += be64dec(&rec->a[i]);
		v->b[fpc][i] += be64dec(&rec->b[i]);
		v->c[fpc][i] = be32dec(&rec->c[i]);
		v->d[fpc][i] = be32dec(&rec->d[i]);
		v->state[fpc][i] = rec->state[i];
	}
}

int if_pfe_msg_ifd_bchip_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFD_BCHIP_STATS;
	struct if_msg_ifd_bchip_stats m;
	int error;
	if (!slice_head(ifd, msg, slot, ST, &m, &error))
		return error;
	struct pfestat_req *req = reply_req(ifd, ST, be16dec(&m.req_id), 0, slot);
	if (req == nullptr)
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ifd_bchip_stats(%s #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index, slot);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	if (!relayed(req) && ifd->ifd_pfe != nullptr && q != nullptr) {
		if (traced(ifd))
			log(LOG_DEBUG, "%s(%s #%d) - reply(idx=%d)\n", "if_msg_ifd_bchip_stats_ipc_handler", ifd->ifd_name,
			    ifd->ifd_index, slot);
		// b<off> is b32[(off - 4) / 4] below 56, b64[(off - 56) / 8] from it.
		static constexpr int from32[9] = { 16, 12, 20, 24, 28, 32, 36, 44, 48 };
		for (int k = 0; k < 9; k++)
			q->fixed[k] += be32dec(&m.b32[(from32[k] - 4) / 4]);
		q->fixed[9] += be64dec(&m.b64[(72 - 56) / 8]);
		q->fixed[10] += be64dec(&m.b64[(80 - 56) / 8]);
		for (int k = 0; k < 3; k++)
			q->lsi.c[k] += be64dec(&m.b64[(88 - 56) / 8 + k]);
		q->lsi.d += be32dec(&m.b112);
		// The engine's own last counters (counter 9 is not kept per engine).
		if (struct if_pfe_qpeer *p = qpeer_of(q, slot); p != nullptr) {
			for (int k = 0; k < 9; k++)
				if (k != 8)
					p->fixed[k] = be32dec(&m.b32[(from32[k] - 4) / 4]);
			p->fixed[9] = be64dec(&m.b64[(72 - 56) / 8]);
			p->fixed[10] = be64dec(&m.b64[(80 - 56) / 8]);
			for (int k = 0; k < 3; k++)
				p->lsi.c[k] = be64dec(&m.b64[(88 - 56) / 8 + k]);
			p->lsi.d = be32dec(&m.b112);
		}
		plat_hook(ifd, msg, slot, req);
	}
	pfestat_req_receive(req, 0, msg, slot);
	return 0;
}

int if_pfe_msg_ifd_chassis_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFD_CHASSIS_QUEUE_STATS;
	struct if_msg_ifd_q_stats m;
	const struct if_msg_q_rec *rec;
	int error = 0;
	if (!q_slice(ifd, msg, slot, ST, &m, &rec, &error))
		return error;
	uint32_t first = be16dec(&m.first), n = be16dec(&m.count);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	uint32_t nqueues = q != nullptr ? q->nqueues : 0;
	struct pfestat_req *req = reply_req(ifd, ST, be16dec(&m.req_id), 1, slot);
	if (req == nullptr)
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ifd_chassis_queue_stats(%s #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
		    slot);
	if (ifd->ifd_pfe == nullptr)
		return 0;
	bool local = !relayed(req);
	if (local) {
		if (q == nullptr)
			return 0;
		q->reply_flags |= be32dec(&m.flags);
	}
	if (nqueues < first + n) {
		log(LOG_WARNING,
		    "%s: inconsistent number of queues in IFD queue statistics, device %d, message %d, accumulated %d\n",
		    ifd->ifd_name, (int)nqueues, (int)n, (int)(first + n));
		return EINVAL;
	}
	if (local) {
		add_entries(q->chassis, first, n, rec);
		if (struct if_pfe_qpeer *p = qpeer_of(q, slot); p != nullptr)
			put_entries(p->chassis, first, n, rec);
		plat_hook(ifd, msg, slot, req);
	}
	slice_deliver(req, 1, false, first + n == nqueues, msg, slot);
	return 0;
}

int if_pfe_msg_ifd_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	uint16_t st = pfe_msg_hdr(msg)->subtype;
	bool ingress = st == IF_MSG_IFD_INGRESS_QUEUE_STATS;
	struct if_msg_ifd_q_stats m;
	const struct if_msg_q_rec *rec;
	int error = 0;
	if (!q_slice(ifd, msg, slot, st, &m, &rec, &error))
		return error;
	uint32_t first = be16dec(&m.first), n = be16dec(&m.count), flags = be32dec(&m.flags);
	bool remaining = (flags & IF_QSTATS_REMAINING) != 0;
	struct ifd_t *member;
	int merr = child_of(be32dec(&m.member), &member);
	uint32_t key = member != nullptr ? member->ifd_index : remaining ? 2 : 1;
	struct pfestat_req *req = reply_req(ifd, st, be16dec(&m.req_id), key, slot);
	if (req == nullptr)
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "if_pfe_msg_flip_ifd_q_stats(%s #%d #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
		    (int)be32dec(&m.member), slot);
	if (ifd->ifd_pfe == nullptr)
		return 0;
	if (merr != 0)
		return merr;
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	const struct if_pfe_ifd_qstats *eq = member != nullptr ? if_pfe_ifd_qstats_of(member) : q;
	uint32_t expected = eq == nullptr ? 0 : !ingress ? eq->nqueues :
	    if_pfe_ifd_has_ingress(member != nullptr ? member : ifd, eq) ? eq->nqueues : 0;
	bool local = !relayed(req);
	if (local) {
		if (q == nullptr)
			return 0;
		q->reply_flags |= flags;
	}
	// The block the slice adds into must hold it too.
	struct if_pfe_q_area *area = q == nullptr ? nullptr : ingress ? (remaining ? q->ingress_remaining : q->ingress) :
	                                                                (remaining ? q->remaining : q->egress);
	uint32_t room = area != nullptr ? area->nqueues : 0;
	if (expected < first + n || (local && room < first + n)) {
		log(LOG_WARNING,
		    "%s: inconsistent number of %s %s queues in IFD queue statistics, device %d, message %d, accumulated %d\n",
		    ifd->ifd_name, ingress ? "ingress" : "egress", remaining ? "remaining" : "aggregate", (int)expected,
		    (int)n, (int)(first + n));
		return EINVAL;
	}
	if (local) {
		add_entries(area, first, n, rec);
		// The engine's slot holds its latest answer for the device's own
		// sets: replaced, as each answer counts from the engine's start.
		if (struct if_pfe_qpeer *p = member == nullptr && !remaining ? qpeer_of(q, slot) : nullptr; p != nullptr)
			put_entries(ingress ? p->ingress : p->egress, first, n, rec);
		if (!ingress && !remaining) {
			uint32_t w = be32dec(&m.ifd_word);
			memcpy(area->header + 8 - sizeof(area->nqueues), &w, sizeof(w));
			if (first == 0) {
				struct if_msg_q_rec agg;
				memcpy(&agg, &m.aggregate, sizeof(agg));
				if_add_q_counters(&q->aggregate, &agg);
			}
		}
		if (if_pfe_ifd_is_bundle(ifd)) {
			plat_hook(ifd, msg, slot, req);
			if (member != nullptr)
				plat_hook(member, msg, slot, req);
		}
	}
	slice_deliver(req, key, member != nullptr, first + n == expected, msg, slot);
	return 0;
}

int if_pfe_msg_ifd_fc_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFD_FC_STATS;
	struct if_msg_ifd_fc_stats m;
	int error;
	if (!slice_head(ifd, msg, slot, ST, &m, &error))
		return error;
	uint32_t first = be16dec(&m.first), nclasses = be16dec(&m.nclasses);
	uint32_t present = nclasses > first ? nclasses - first : 0;
	if (present > IF_QSTATS_FC_PER_MSG)
		present = IF_QSTATS_FC_PER_MSG;
	if (!slice_fits(ifd, msg, slot, ST, sizeof(m), present, sizeof(struct if_msg_fc_rec), &error))
		return error;
	struct ifd_t *child;
	int cerr = child_of(be32dec(&m.child), &child);
	bool ends = first + present == nclasses;
	struct pfestat_req *req = reply_req(ifd, ST, be16dec(&m.req_id), owed(child), slot);
	if (req == nullptr)
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "if_pfe_msg_flip_ifd_fc_stats(%s #%d #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
		    (int)be32dec(&m.child), slot);
	if (ifd->ifd_pfe == nullptr)
		return 0;
	if (cerr != 0)
		return cerr;
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	bool local = !relayed(req);
	if (local && (q == nullptr || q->fc == nullptr))
		return 0;
	if (nclasses > IF_PFE_FC_CLASSES) {
		log(LOG_WARNING, "%s: invalid number of forwarding-classes in IFD fc statistics msg, message %d \n",
		    ifd->ifd_name, (int)nclasses);
		return EINVAL;
	}
	// A relayed read's device may have no areas: nothing is written then.
	if (q != nullptr && q->fc != nullptr) {
		if (q->fc_configured != nclasses) {
			log(LOG_ERR, "%s: FCs configured got changed : stats recvd  for fc %d: num FC in pfe_fc_counters %d \n",
			    "if_pfe_msg_ifd_fc_stats", (int)nclasses, (int)q->fc_configured);
			bzero(q->fc_clear, sizeof(*q->fc_clear));
			q->fc_clear_count = (uint16_t)nclasses;
		}
		q->fc_count = (uint16_t)nclasses;
	}
	if (local) {
		if (first != nclasses) {
			const auto *rec = reinterpret_cast<const struct if_msg_fc_rec *>(pfe_msg_body(msg) + sizeof(m));
			for (uint32_t k = 0; k < present; k++) {
				struct if_msg_fc_rec r;
				memcpy(&r, rec + k, sizeof(r));
				if_add_fc_counters(&q->fc->cls[first + k], &r);
				// The engine's own last answer of the class.
				struct if_pfe_qpeer *p = child == nullptr ? qpeer_of(q, slot) : nullptr;
				if (p != nullptr && p->fc != nullptr) {
					bzero(&p->fc->cls[first + k], sizeof(p->fc->cls[0]));
					if_add_fc_counters(&p->fc->cls[first + k], &r);
				}
			}
		}
		plat_hook_bundle(ifd, child, msg, slot, req);
	}
	slice_deliver(req, owed(child), child != nullptr, ends, msg, slot);
	return 0;
}

int if_pfe_msg_ifd_voq_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	constexpr uint16_t ST = IF_MSG_IFD_VOQ_STATS;
	struct if_msg_ifd_voq_stats m;
	int error;
	if (!slice_head(ifd, msg, slot, ST, &m, &error))
		return error;
	uint32_t first = be16dec(&m.first), n = be16dec(&m.count), fpc = be32dec(&m.fpc);
	if (!slice_fits(ifd, msg, slot, ST, sizeof(m), n, sizeof(struct if_msg_voq_rec), &error))
		return error;
	struct ifd_t *child;
	int cerr = child_of(be32dec(&m.child), &child);
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	const struct if_pfe_ifd_qstats *cq = child != nullptr ? if_pfe_ifd_qstats_of(child) : q;
	uint32_t nqueues = cq != nullptr ? cq->nqueues : 0;
	bool ends = first + n == nqueues;
	struct pfestat_req *req = reply_req(ifd, ST, be16dec(&m.req_id), owed(child), slot);
	if (req == nullptr)
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "%s: (%s #%d #%d) - reply(idx=%d) from FPC %d\n", "if_pfe_msg_flip_ifd_voq_stats",
		    ifd->ifd_name, ifd->ifd_index, (int)be32dec(&m.child), slot, (int)fpc);
	if (ifd->ifd_pfe == nullptr)
		return 0;
	if (cerr != 0)
		return cerr;
	bool local = !relayed(req);
	if (local && (q == nullptr || q->voq == nullptr))
		return 0;
	// The slice must also fit the device's own area, which it is added into.
	uint32_t room = q != nullptr && q->voq != nullptr ? q->voq->nqueues : 0;
	if (nqueues < first + n || (local && room < first + n)) {
		log(LOG_WARNING, "%s: invalid number of queues in IFD VOQ statistics msg, message %d \n", ifd->ifd_name,
		    (int)n);
		return EINVAL;
	}
	if (local) {
		if (fpc >= IF_QSTATS_VOQ_FPCS)
			if_pfe_stats_drop(0, ST, slot, ifd->ifd_index, "FPC beyond the queues' rows, not added");
		const auto *rec = reinterpret_cast<const struct if_msg_voq_rec *>(pfe_msg_body(msg) + sizeof(m));
		for (uint32_t i = 0; i < n; i++) {
			struct if_msg_voq_rec r;
			memcpy(&r, rec + i, sizeof(r));
			if_add_voq_counters(&q->voq->q[first + i], &r, fpc);
			// The engine's own row of the queue, as it last reported it.
			struct if_pfe_qpeer *p = child == nullptr && fpc < IF_QSTATS_VOQ_FPCS ? qpeer_of(q, slot) : nullptr;
			if (p != nullptr && p->voq != nullptr && first + i < p->voq->nqueues) {
				struct if_pfe_voq_part *v = &p->voq->q[first + i];
				bzero(v->a[fpc], sizeof(v->a[fpc]));
				bzero(v->b[fpc], sizeof(v->b[fpc]));
				if_add_voq_counters(v, &r, fpc);
			}
		}
		plat_hook_bundle(ifd, child, msg, slot, req);
	}
	slice_deliver(req, owed(child), child != nullptr, ends, msg, slot);
	return 0;
}

void if_pfe_ifd_qstats_peer_save(struct ifd_t *ifd, uint32_t slot)
{
	struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	if (q == nullptr || q->peer == nullptr || slot >= q->npeer || q->peer[slot] == nullptr)
		return;
	struct if_pfe_qpeer *p = q->peer[slot];
	if (q->remote == nullptr && (q->remote = qpeer_alloc(q)) == nullptr)
		log(LOG_ERR, "%s Couldn't allocate rpfe counters!\n", ifd->ifd_name);
	// Every engine that left stays in the totals, not only the last one.
	if (struct if_pfe_qpeer *r = q->remote; r != nullptr) {
		for (int k = 0; k < 11; k++)
			r->fixed[k] += p->fixed[k];
		for (int k = 0; k < 3; k++)
			r->lsi.c[k] += p->lsi.c[k];
		r->lsi.d += p->lsi.d;
		area_add(r->egress, p->egress);
		area_add(r->chassis, p->chassis);
		area_add(r->ingress, p->ingress);
		if (r->voq != nullptr && p->voq != nullptr)
			if_pfe_ifd_add_pfe_voq_counters(r->voq, p->voq, ifd);
		// Class counters are kept across departures for bundles only.
		if (r->fc != nullptr && p->fc != nullptr && if_pfe_ifd_is_bundle(ifd))
			if_pfe_ifd_add_pfe_fc_counters(r->fc, p->fc);
	}
	bzero(p->fixed, sizeof(p->fixed));
	bzero(&p->lsi, sizeof(p->lsi));
	for (struct if_pfe_q_area *a : { p->egress, p->chassis, p->ingress })
		area_zero(a);
	if (p->voq != nullptr)
		bzero(p->voq->q, p->voq->nqueues * sizeof(p->voq->q[0]));
	if (p->fc != nullptr && if_pfe_ifd_is_bundle(ifd))
		bzero(p->fc, sizeof(*p->fc));
}

int if_pfe_queue_counters_alloc(struct if_pfe_q_area **slot, uint32_t size, uint16_t count)
{
	*slot = static_cast<struct if_pfe_q_area *>(zalloc(size));
	if (*slot == nullptr)
		return ENOMEM;
	(*slot)->nqueues = count;
	return 0;
}

int if_pfe_fc_counters_alloc(struct if_pfe_fc_block **slot, uint32_t size, uint16_t count)
{
	*slot = static_cast<struct if_pfe_fc_block *>(zalloc(size));
	if (*slot == nullptr)
		return ENOMEM;
	memcpy((*slot)->header, &count, sizeof(count));
	return 0;
}

int if_pfe_voq_counters_alloc(struct if_pfe_voq_area **slot, uint32_t size, uint16_t count)
{
	*slot = static_cast<struct if_pfe_voq_area *>(zalloc(size));
	if (*slot == nullptr)
		return ENOMEM;
	(*slot)->nqueues = count;
	return 0;
}
