// Scheduler policies (type 35): a device's policies of types 0, 1 and 3 in
// one index table per type, a unit's and its circuits' in the unit's
// binding record, and the single fabric policy. A get of a type-1 policy
// asks the engines for the scheduler they run, the kernel's record
// answering when they cannot.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/tree/itable.h"
#include "sys/netcos/cos.h"
#include "sys/netcos/cos_ifstate.h"
#include "sys/netcos/cos_pfe_wire.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

using namespace rts_plain;

// Null while no fabric policy is set. It has no index table or unit slot, so this pointer is the
// only way to it.
struct cos_policy_t *rts_cos_fabric_policy;

namespace {

constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3, OP_GET = 4, OP_GETNEXT = 5;
// The types with a device table. The clearing loops walk this list, so a new type needs an entry
// here, a case in rts_ifd_policy_get_type_ptr() and room in the table array.
constexpr uint32_t policy_types[] = { 0, 1, 3 };

// The device policies, one table per type 0, 1 and 3.
struct cos_policy_tab {
	struct itable32 *t[3];
};
// Created by the first add and freed by rts_cos_clear_policies() once empty, so it can be null at
// any other entry point.
struct cos_policy_tab *rts_cos_policy_tab;

// Maps a type to its table: 0 and 1 to their own positions, 3 to position 2. Type 2, or a missing
// set of tables, gives null.
struct itable32 *rts_ifd_policy_get_type_ptr(struct cos_policy_tab *tab, uint32_t type)
{
	if (tab == nullptr)
		return nullptr;
	switch (type) {
	case 0:
		return tab->t[0];
	case 1:
		return tab->t[1];
	case 3:
		return tab->t[2];
	default:
		return nullptr;
	}
}

int policy_tab_create()
{
	if (rts_cos_policy_tab != nullptr)
		return 0;
	// The zero fill lets the failure loop below tell the tables already made from those not
	// reached.
	auto *tab = static_cast<struct cos_policy_tab *>(malloc(sizeof(struct cos_policy_tab), M_COS, M_NOWAIT | M_ZERO));
	if (tab == nullptr)
		return ENOMEM;
	for (auto &t : tab->t) {
		struct itable_params p = { 1, 0, 0, 0, 0 };
		if ((t = itable32_create(&p)) == nullptr) {
			for (auto &u : tab->t)
				if (u != nullptr)
					itable32_destroy(u);
			free(tab, M_COS);
			return ENOMEM;
		}
	}
	// Published only when all three tables exist, so no reader sees a partial set.
	rts_cos_policy_tab = tab;
	return 0;
}

struct cos_policy_t *rts_ifd_policy_lookup(struct cos_policy_tab *tab, int32_t ifd, uint32_t type)
{
	uint32_t i = (uint32_t)ifd;
	return static_cast<struct cos_policy_t *>(itable32_lookup(rts_ifd_policy_get_type_ptr(tab, type), &i));
}

// Takes the policy out of its table without freeing it; the caller still holds the pointer and
// must pass it to policy_free().
int rts_ifd_policy_remove(struct cos_policy_tab *tab, int32_t ifd, uint32_t type)
{
	if (rts_ifd_policy_lookup(tab, ifd, type) == nullptr)
		return ENOENT;
	uint32_t i = (uint32_t)ifd;
	itable32_remove(rts_ifd_policy_get_type_ptr(tab, type), &i);
	return 0;
}

// An index of -1 means none. Device 5 with unit -1 is device level; device 5 with unit 7 is unit
// level, and so is -1 with -1, which interface_policy() then refuses for want of a unit.
bool ifd_level(int32_t ifd, int32_t ifl) { return ifd != -1 && ifl == -1; }

// The unit's slot a policy of (VC, type) lives in.
struct cos_policy_t **ifl_slot(struct cos_info_t *ci, int32_t vc, uint32_t type)
{
	// Without a circuit, type 3 has a slot of its own while the other types share one, so a unit
	// holding a type-0 policy answers an add of type 1 with EEXIST.
	if (vc == -1)
		return type == 3 ? &ci->policy3 : &ci->policy;
	// Circuits run from 1 to COS_VC_MAX - 1 and index the array directly, so element 0 is never
	// handed out. The type plays no part in choosing a circuit's slot.
	if (vc < 1 || (uint32_t)vc >= COS_VC_MAX)
		return nullptr;
	return &ci->vc_policy[vc];
}

// The policy must already be in its slot or table. The ifstate record is attached whatever the
// listeners answer, and their result is passed on without undoing the add.
int rts_cos_policy_attach(struct cos_policy_t *p)
{
	int r = rts_cos_policy_report(OP_ADD, p);
	rts_cos_policy_ifstate_attach(p);
	return r;
}
// A nonzero result is a refusal: callers keep the policy linked and allocated.
int rts_cos_policy_detach(struct cos_policy_t *p) { return rts_cos_policy_report(OP_DELETE, p); }

// The caller must have unlinked the policy or be about to clear the last pointer to it. The
// ifstate detach comes first because it reads the policy.
void policy_free(struct cos_policy_t *p)
{
	rts_cos_policy_ifstate_detach(p);   // its record keeps the keys
	free(p->queues, M_COS);
	free(p, M_COS);
}

void queue_from_msg(struct cos_policy_queue_t *q, const struct cos_policy_qmsg *e)
{
	q->value = e->value;
	memcpy(q->w, e->w, sizeof(q->w));
	// The message's three halfwords are split here: the first goes to h0, the other two to h[0]
	// and h[1]. queue_to_msg() reverses this, so the two must change together.
	q->h0 = e->h[0];
	q->h[0] = e->h[1];
	q->h[1] = e->h[2];
	memcpy(q->pair, e->pair, sizeof(q->pair));
	memcpy(q->t, e->t, sizeof(q->t));
	q->kind = e->kind;
}

void queue_to_msg(struct cos_policy_qmsg *e, const struct cos_policy_queue_t *q)
{
	// Cleared first, so that padding and fields without a source go out as zeros rather than stack
	// contents.
	memset(e, 0, sizeof(*e));
	e->value = q->value;
	memcpy(e->w, q->w, sizeof(e->w));
	e->h[0] = (uint16_t)q->h0;
	e->h[1] = q->h[0];
	e->h[2] = q->h[1];
	memcpy(e->pair, q->pair, sizeof(e->pair));
	memcpy(e->t, q->t, sizeof(e->t));
	e->kind = q->kind;
}

// p->queues must already have room for the count in the header, which is the count the callers
// allocated for. The device index taken here is the sender's; callers overwrite it with the
// resolved one.
void rts_cos_policy_fill_data(const uint8_t *h, const struct cos_policy_qmsg *e, struct cos_policy_t *p)
{
	p->ifd_index = (int32_t)le32dec(h + COS_POL_IFD);
	p->ifl_index = (int32_t)le32dec(h + COS_POL_IFL);
	p->vc_index = (int32_t)le32dec(h + COS_POL_VC);
	p->policy_id = le32dec(h + COS_POL_ID);
	p->queue_count = le32dec(h + COS_POL_COUNT);
	p->policy_type = le32dec(h + COS_POL_TYPE);
	p->service = le32dec(h + COS_POL_SERVICE);
	p->instance = le32dec(h + COS_POL_INSTANCE);
	for (uint32_t i = 0; i < COS_POL_NRATES; i++)
		p->rate[i] = le64dec(h + COS_POL_RATES + 8 * i);
	p->rshape_type = h[COS_POL_RSHAPE_TYPE];
	p->rdb_type = h[COS_POL_RDB_TYPE];
	p->excess_type = le32dec(h + COS_POL_EXCESS_TYPE);
	p->excess_rate = le64dec(h + COS_POL_EXCESS_RATE);
	p->cos_flags = le16dec(h + COS_POL_FLAGS);
	for (uint32_t i = 0; i < p->queue_count; i++)
		queue_from_msg(&p->queues[i], &e[i]);
}

// Callers never pass 0: adds and changes refuse an empty policy, and policy_format_answer() rounds
// up to 1. Null therefore means that memory ran out.
struct cos_policy_queue_t *queues_alloc(uint32_t count)
{
	return static_cast<struct cos_policy_queue_t *>(
	    malloc(sizeof(struct cos_policy_queue_t) * count, M_COS, M_NOWAIT | M_ZERO));
}

// Sizes the buffer from the same queue count that rts_cospolicymput() writes by, so policy and
// count must not change in between.
int policy_reply(const struct cos_policy_t *p, int op, uint32_t seq, struct mbuf **mp)
{
	uint32_t len = rts_cospolicymlen(p->queue_count, p->as_count);
	auto *b = static_cast<uint8_t *>(malloc(len, M_TEMP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return ENOBUFS;
	return cos_send_built(b, len, rts_cospolicymput(op, seq, p, b), "rts_cospolicy", mp);
}

// The request as the handlers read it.
struct pol_req {
	// h points at the request's fixed part. q is null unless an add or change brought queues. The
	// handlers may rewrite ifd and ifl, so they must use these and not read the header again.
	const uint8_t *h;
	const struct cos_policy_qmsg *q;
	int32_t ifd, ifl, vc;
	uint32_t type, count, id;
	int op;
	uint32_t seq, request;
};

// The engines' answer (the policy record, then its queues, host order) as
// the daemon's message: the record's fields but for the ids and the
// adaptive shapers, each queue with value 0, first word 0 and kind 1.
int policy_format_answer(const uint8_t *a, uint32_t len, int op, uint32_t seq, struct mbuf **mp)
{
	using A = struct cos_policy_query;
	using Q = struct cos_policy_queue_answer;
	// A temporary policy that is never attached or linked, so only its queue array needs freeing.
	// Zeroing leaves the ids and the adaptive-shaper count at 0.
	struct cos_policy_t p = {};
	p.ifd_index = (int32_t)le32dec(a + offsetof(A, ifd_index));
	p.ifl_index = (int32_t)le32dec(a + offsetof(A, ifl_index));
	p.vc_index = (int32_t)le32dec(a + offsetof(A, vc_index));
	p.policy_type = le32dec(a + offsetof(A, policy_type));
	p.service = le32dec(a + offsetof(A, service));
	p.instance = le32dec(a + offsetof(A, instance));
	// The rate array's order is fixed by the message: guaranteed rate, delay-buffer rate,
	// delay-buffer time, then the three remaining rates at 3 to 5.
	p.rate[0] = le64dec(a + offsetof(A, guaranteed_rate));
	p.rate[1] = le64dec(a + offsetof(A, delay_buffer_rate));
	p.rate[2] = le64dec(a + offsetof(A, delay_buffer_time));
	for (uint32_t i = 0; i < 3; i++)
		p.rate[3 + i] = le64dec(a + offsetof(A, remaining_rates) + 8 * i);
	p.rshape_type = a[offsetof(A, rshape_type)];
	p.rdb_type = a[offsetof(A, rdb_type)];
	p.excess_type = le32dec(a + offsetof(A, excess_type));
	p.excess_rate = le64dec(a + offsetof(A, excess_rate));
	// The engine layer keeps whole queues only; never read past them.
	p.queue_count = le32dec(a + offsetof(A, nqueues));
	// With len 300 and 8 queues claimed, (300 - 120) / 56 leaves 3 whole queues. The caller has
	// checked that len is at least 120; otherwise the unsigned subtraction would wrap.
	if (p.queue_count > (len - sizeof(A)) / sizeof(Q))
		p.queue_count = (uint32_t)((len - sizeof(A)) / sizeof(Q));
	// Kept aside because rts_cospolicymput() does not write the flags; they are put into the
	// finished message below.
	const uint16_t flags = le16dec(a + offsetof(A, cos_flags));
	const uint32_t mlen = rts_cospolicymlen(p.queue_count, 0);
	p.queues = queues_alloc(p.queue_count ? p.queue_count : 1);
	auto *b = p.queues != nullptr ? static_cast<uint8_t *>(malloc(mlen, M_TEMP, M_NOWAIT | M_ZERO)) : nullptr;
	if (b == nullptr) {
		free(p.queues, M_COS);
		log(LOG_INFO, "%s m NULL, ifd %d\n", "cos_msg_policy_format_mput", (int)p.ifd_index);
		return ENOMEM;
	}
	for (uint32_t i = 0; i < p.queue_count; i++) {
		const uint8_t *q = a + sizeof(A) + sizeof(Q) * i;
		struct cos_policy_qmsg m = {};
		// The engine's four words land at 1 to 4 of the message's array, which leaves word 0 at
		// zero.
		for (uint32_t w = 0; w < 4; w++)
			m.w[1 + w] = le32dec(q + offsetof(Q, w) + 4 * w);
		for (uint32_t h = 0; h < 3; h++)
			m.h[h] = le16dec(q + offsetof(Q, h) + 2 * h);
		// Eight halfwords become four pairs: number 5 goes to pair[2][1].
		for (uint32_t t = 0; t < 8; t++)
			m.pair[t / 2][t % 2] = le16dec(q + offsetof(Q, t) + 2 * t);
		// The fourth and fifth halfwords of h, at byte offsets 6 and 8 within it, become the
		// message's t values.
		m.t[0] = le16dec(q + offsetof(Q, h) + 6);
		m.t[1] = le16dec(q + offsetof(Q, h) + 8);
		m.kind = 1;
		queue_from_msg(&p.queues[i], &m);
	}
	const uint32_t put = rts_cospolicymput(op, seq, &p, b);
	// Has to follow the builder and precede the send, after which the buffer is no longer ours.
	le16enc(b + COS_POL_FLAGS, flags);
	free(p.queues, M_COS);
	return cos_send_built(b, mlen, put, "rts_cospolicy", mp);
}

// The engines asked for the scheduler of a device: -1 with the reply in
// *mp, EAGAIN (answered later by the statistics layer), or 0 for the
// kernel's record to answer.
int policy_get_from_remote(const struct pol_req *r, const struct cos_policy_t *p, struct mbuf **mp)
{
	// The device of the policy found, not of the request: on a getnext the request names the
	// previous entry.
	const uint32_t ifd = (uint32_t)p->ifd_index;
	const routecb_t *cb = current_rtcb;
	const auto *info = cb != nullptr ? static_cast<const struct pfestat_info *>(cb->rtcb_pfestati) : nullptr;
	log(LOG_DEBUG, "%s: relay_id %d, ifd %d sp_type %d, %s, cos_flags %d\n", "cos_policy_request",
	    info != nullptr ? info->relay_id : 0, (int)r->ifd, (int)r->type, "other", p->cos_flags);
	const struct cos_stats_ops *o = cos_stats_ops;
	const char *who = "rts_cos_policy_get_from_remote";
	// No statistics layer and a failed create both give null, and both end with the kernel's
	// record answering.
	struct pfestat_req *req = o != nullptr ? o->policy_create() : nullptr;
	if (req == nullptr) {
		log(LOG_ERR, "%s: failed to request pfestat for ifd %d\n", who, (int)ifd);
	} else if (o->policy_to_pfe(req, ifd) != 0) {
		o->kept_destroy(req);
		log(LOG_ERR, "%s: msg to PFE failed for ifd %d\n", who, (int)ifd);
	} else if (int e = o->wait(req); e == EAGAIN) {
		// The one path that leaves the request alive, since its answer is still to come. All the
		// others destroy it before returning.
		return EAGAIN;
	} else if (e != 0) {
		log(LOG_INFO, "%s: after wait err 0x%x, ifd %d\n", "rts_cos_policy_req_wait_and_reply", e, (int)ifd);
		o->kept_destroy(req);
	} else {
		uint32_t len = 0;
		const uint8_t *a = o->kept(req, &len);
		// Preset to a failure, so that a missing or short answer takes the same fallback as one
		// that could not be formatted.
		int f = ENOMEM;
		if (a == nullptr || len < sizeof(struct cos_policy_query))
			log(LOG_DEBUG, "%s policy_msg NULL for ifd %d\n", "cos_msg_policy_format_mput", (int)ifd);
		else
			f = policy_format_answer(a, len, r->op, r->seq, mp);
		// Only after formatting, which reads the kept answer directly from the request.
		o->kept_destroy(req);
		// cos_send_built() returns -1 when the reply is in *mp; anything else falls through to the
		// kernel's record.
		if (f == -1) {
			log(LOG_DEBUG, "%s: scheduler from PFE for ifd %d\n", "cos_policy_request", (int)ifd);
			return -1;
		}
		log(LOG_ERR, "%s: format mput error 0x%x for ifd %d\n", "cos_policy_request", ENOMEM, (int)ifd);
	}
	log(LOG_DEBUG, "%s: use kernel database for ifd %d\n", "cos_policy_request", (int)ifd);
	return 0;
}


int fabric_policy(struct pol_req *r, struct mbuf **mp)
{
	if (r->ifd != -1 || r->ifl != -1) {
		// Stray indices are put right and logged, not refused.
		log(LOG_WARNING, "%s: correcting caller supplied indices, ifd %u ifl %u\n", "cos_fabric_policy_request",
		    (uint32_t)r->ifd, (uint32_t)r->ifl);
		r->ifd = r->ifl = -1;
	}
	struct cos_policy_t *p = rts_cos_fabric_policy;
	switch (r->op) {
	case OP_ADD: {
		if (r->count == 0)
			return EINVAL;
		if (p != nullptr)
			return EEXIST;
		p = static_cast<struct cos_policy_t *>(malloc(sizeof(struct cos_policy_t), M_COS, M_NOWAIT | M_ZERO));
		if (p == nullptr)
			return ENOMEM;
		if ((p->queues = queues_alloc(r->count)) == nullptr) {
			free(p, M_COS);
			return ENOMEM;
		}
		// Only the id and the queues come from the request; the rates, flags and service stay
		// zero.
		p->ifd_index = p->ifl_index = -1;
		p->policy_type = COS_POL_TYPE_FABRIC;
		p->policy_id = r->id;
		p->queue_count = r->count;
		for (uint32_t i = 0; i < r->count; i++) {
			queue_from_msg(&p->queues[i], &r->q[i]);
			// Value and kind are cleared whatever the sender put there.
			p->queues[i].value = 0;
			p->queues[i].kind = 0;
		}
		rts_cos_fabric_policy = p;
		return rts_cos_policy_attach(p);
	}
	case OP_CHANGE:
		return qzv_cap_p != nullptr && qzv_cap_p[QZV_CAP_FABRIC_SCHED] ? 0 : EOPNOTSUPP;
	case OP_DELETE:
		if (p == nullptr)
			return ENOENT;
		// A refusal leaves the fabric policy set and the delete can be tried again.
		if (int e = rts_cos_policy_detach(p))
			return e;
		rts_cos_fabric_policy = nullptr;
		policy_free(p);
		return 0;
	case OP_GET:
		if (p == nullptr)
			return ENOENT;
		return policy_reply(p, OP_GET, r->seq, mp);
	default:
		return EOPNOTSUPP;
	}
}

int policy_add(struct pol_req *r, uint32_t limit)
{
	// The limit is the number of queues of the device's media. Id 0 is refused because
	// rts_cos_policy_valid() takes it for no policy, and the unit walk would skip it.
	if (r->count == 0 || r->count > limit || r->id == 0)
		return EINVAL;
	if (int e = policy_tab_create())
		return e;
	bool ifd = ifd_level(r->ifd, r->ifl);
	struct cos_info_t *ci = ifd ? nullptr : rts_cos_get_cosinfo((uint32_t)r->ifl);
	// The slot can be dereferenced because interface_policy() has already refused circuits outside
	// 1 to COS_VC_MAX - 1 for an add.
	if (ifd ? rts_ifd_policy_lookup(rts_cos_policy_tab, r->ifd, r->type) != nullptr
	        : ci != nullptr && *ifl_slot(ci, r->vc, r->type) != nullptr)
		return EEXIST;
	auto *p = static_cast<struct cos_policy_t *>(malloc(sizeof(struct cos_policy_t), M_COS, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return ENOMEM;
	if ((p->queues = queues_alloc(r->count)) == nullptr) {
		free(p, M_COS);
		return ENOMEM;
	}
	rts_cos_policy_fill_data(r->h, r->q, p);
	// For a unit's policy this is the device found through the unit, whatever index the sender
	// gave.
	p->ifd_index = r->ifd;
	if (ifd) {
		uint32_t i = (uint32_t)r->ifd;
		if (int e = itable32_insert(rts_ifd_policy_get_type_ptr(rts_cos_policy_tab, r->type), p, &i)) {
			policy_free(p);
			return e;
		}
	} else {
		// The binding record is created last, so that the earlier failures leave no empty one
		// behind.
		if (ci == nullptr && (ci = rts_cos_malloc_cosinfo((uint32_t)r->ifl)) == nullptr) {
			policy_free(p);
			return ENOMEM;
		}
		*ifl_slot(ci, r->vc, r->type) = p;
	}
	return rts_cos_policy_attach(p);
}

int policy_change(struct pol_req *r, uint32_t limit)
{
	if (r->count == 0 || r->count > limit)
		return EINVAL;
	struct cos_policy_t *p = rts_cos_get_policy_table(r->ifd, r->ifl, r->vc, r->type);
	if (p == nullptr)
		return ENOENT;
	// The new array is allocated before the old one is freed, so running out of memory leaves the
	// policy as it was.
	struct cos_policy_queue_t *q = queues_alloc(r->count);
	if (q == nullptr)
		return ENOMEM;
	free(p->queues, M_COS);
	p->queues = q;
	// Must follow the swap: going from 4 queues to 8, the fill writes 8 entries. The policy itself
	// stays at the same address, so its slot or table entry remains good.
	rts_cos_policy_fill_data(r->h, r->q, p);
	p->ifd_index = r->ifd;
	int e = rts_cos_policy_report(OP_CHANGE, p);
	rts_cos_policy_ifstate_change(p);
	return e;
}

int policy_delete(struct pol_req *r)
{
	struct cos_policy_t *p = rts_cos_get_policy_table(r->ifd, r->ifl, r->vc, r->type);
	if (p == nullptr)
		return ENOENT;
	// Listeners are asked while the policy is still linked; unlinking and freeing follow only on
	// their consent.
	if (int e = rts_cos_policy_detach(p))
		return e;
	if (ifd_level(r->ifd, r->ifl)) {
		if (int e = rts_ifd_policy_remove(rts_cos_policy_tab, r->ifd, r->type))
			return e;
	} else {
		// Looked up after the report, not before it, so the pointer is not carried across the
		// listeners' calls.
		struct cos_info_t *ci = rts_cos_get_cosinfo((uint32_t)r->ifl);
		*ifl_slot(ci, r->vc, r->type) = nullptr;
		cos_release_if_empty(ci);
	}
	policy_free(p);
	return 0;
}

int interface_policy(struct pol_req *r, struct mbuf **mp)
{
	uint32_t limit;
	if (ifd_level(r->ifd, r->ifl)) {
		// The lookup takes 16 bits, so without the range check index 65537 would be cut down to 1
		// and find another device.
		const struct ifd_t *d = r->ifd >= 0 && r->ifd <= 0xffff ? ifd_get_by_index((uint16_t)r->ifd) : nullptr;
		if (d == nullptr)
			return EINVAL;
		limit = d->ifd_media.ifm_nqueues;
	} else {
		const struct ifl_t *l = r->ifl != -1 ? ifl_get_by_index((uint32_t)r->ifl) : nullptr;
		if (l == nullptr || l->ifl_dev == nullptr)
			return EINVAL;
		limit = l->ifl_dev->ifd_media.ifm_nqueues;
		// A unit belongs to one device, so the sender's index is replaced; later steps store and
		// report this one.
		r->ifd = l->ifl_dev->ifd_index;
		// A walk may start from any circuit, the last one included: it
		// then goes on with the next unit.
		int32_t first = r->op == OP_GETNEXT ? 0 : 1;
		// A walk may give circuit 0, which begins at the unit's first circuit; the other
		// operations need 1 or more. COS_VC_MAX - 1 is the highest for both.
		if (r->vc != -1 && (r->vc < first || (uint32_t)r->vc >= COS_VC_MAX))
			return EINVAL;
	}
	switch (r->op) {
	case OP_ADD:
		return policy_add(r, limit);
	case OP_CHANGE:
		return policy_change(r, limit);
	case OP_DELETE:
		return policy_delete(r);
	case OP_GET:
	case OP_GETNEXT: {
		const struct cos_policy_t *p = r->op == OP_GET ? rts_cos_get_policy_table(r->ifd, r->ifl, r->vc, r->type)
		                                               : rts_cos_getnext_policy_table(r->ifd, r->ifl, r->vc, r->type);
		if (p == nullptr)
			return ENOENT;
		// The engines are asked only after a kernel record is found, so a missing policy is ENOENT
		// in any case. A nonzero result is final, whether reply or EAGAIN; 0 falls through to the
		// kernel's record.
		if (r->request != COS_REQ_LOCAL && r->type == 1) {
			int e = policy_get_from_remote(r, p, mp);
			if (e != 0)
				return e;
		}
		return policy_reply(p, r->op, r->seq, mp);
	}
	default:
		return EOPNOTSUPP;
	}
}

// from may equal COS_VC_MAX, as when a walk starts at the last circuit; the loop then does not run
// and the result is null.
struct cos_policy_t *first_valid_vc(struct cos_info_t *ci, uint32_t from)
{
	for (uint32_t v = from; v < COS_VC_MAX; v++)
		if (rts_cos_policy_valid(ci->vc_policy[v]))
			return ci->vc_policy[v];
	return nullptr;
}

} // namespace

int rts_cos_policy_valid(const struct cos_policy_t *p) { return p != nullptr && p->policy_id != 0; }

struct cos_policy_t *rts_cos_get_policy_table(int32_t ifd, int32_t ifl, int32_t vc, uint32_t type)
{
	if (ifd_level(ifd, ifl))
		return rts_ifd_policy_lookup(rts_cos_policy_tab, ifd, type);
	struct cos_info_t *ci = rts_cos_get_cosinfo((uint32_t)ifl);
	if (ci == nullptr)
		return nullptr;
	// An out-of-range circuit gives a null slot, which reads as no policy.
	struct cos_policy_t **s = ifl_slot(ci, vc, type);
	return s != nullptr ? *s : nullptr;
}

struct cos_policy_t *rts_cos_getnext_policy_table(int32_t ifd, int32_t ifl, int32_t vc, uint32_t type)
{
	if (ifd_level(ifd, ifl)) {
		// The table returns the first entry after the given device, and the policy carries its own
		// index, so out is not needed here.
		uint32_t prev = (uint32_t)ifd, out = 0;
		struct itable32 *t = rts_ifd_policy_get_type_ptr(rts_cos_policy_tab, type);
		return t != nullptr ? static_cast<struct cos_policy_t *>(itable32_getnext(t, &prev, &out, ITABLE_MASK_ALL))
		                    : nullptr;
	}
	if (type == 0) {
		// Circuit -1 moves straight on to the next unit, while 0 goes through this unit's own
		// circuits first. Starting at circuit 3, the search here resumes at 4.
		if (vc != -1) {
			struct cos_info_t *ci = rts_cos_get_cosinfo((uint32_t)ifl);
			if (ci != nullptr)
				if (struct cos_policy_t *p = first_valid_vc(ci, (uint32_t)vc + 1))
					return p;
		}
		// Within each later unit its own policy comes before its circuits, lowest circuit first.
		for (struct cos_info_t *ci = rts_cos_getnext_cosinfo((uint32_t)ifl); ci != nullptr; ci = ci->next) {
			if (rts_cos_policy_valid(ci->policy))
				return ci->policy;
			if (struct cos_policy_t *p = first_valid_vc(ci, 1))
				return p;
		}
		return nullptr;
	}
	// Type 3 has no circuit policies, so only the units' own slots are walked. Type 1 is walked at
	// device level alone and gets null below.
	if (type == 3) {
		for (struct cos_info_t *ci = rts_cos_getnext_cosinfo((uint32_t)ifl); ci != nullptr; ci = ci->next)
			if (rts_cos_policy_valid(ci->policy3))
				return ci->policy3;
	}
	return nullptr;
}

uint32_t rts_cospolicymlen(uint32_t queue_count, uint32_t as_count)
{
	(void)as_count;
	// The adaptive-shaper count adds nothing to the length; only the queues do.
	return COS_POL_LEN + (uint32_t)sizeof(struct cos_policy_qmsg) * queue_count;
}

// msg must hold rts_cospolicymlen() bytes. It should be zeroed beforehand, since fields such as
// the flags are not written here. The header gets both the full length and that of the fixed part.
uint32_t rts_cospolicymput(int op, uint32_t seq, const struct cos_policy_t *p, uint8_t *msg)
{
	uint32_t len = rts_cospolicymlen(p->queue_count, p->as_count);
	cos_put_header(msg, COS_VERSION2, RTS_TYPE_COS_POLICY, (uint8_t)op, len, seq, COS_POL_LEN);
	le32enc(msg + COS_POL_ID, p->policy_id);
	le32enc(msg + COS_POL_ASID, p->asid);
	le32enc(msg + COS_POL_IFD, (uint32_t)p->ifd_index);
	le32enc(msg + COS_POL_IFL, (uint32_t)p->ifl_index);
	le32enc(msg + COS_POL_VC, (uint32_t)p->vc_index);
	le32enc(msg + COS_POL_TYPE, p->policy_type);
	le32enc(msg + COS_POL_SERVICE, p->service);
	le32enc(msg + COS_POL_INSTANCE, p->instance);
	for (uint32_t i = 0; i < COS_POL_NRATES; i++)
		le64enc(msg + COS_POL_RATES + 8 * i, p->rate[i]);
	msg[COS_POL_RSHAPE_TYPE] = p->rshape_type;
	msg[COS_POL_RDB_TYPE] = p->rdb_type;
	le32enc(msg + COS_POL_EXCESS_TYPE, p->excess_type);
	le64enc(msg + COS_POL_EXCESS_RATE, p->excess_rate);
	le32enc(msg + COS_POL_COUNT, p->queue_count);
	le32enc(msg + COS_POL_ASCOUNT, p->as_count);
	// The same product that rts_cospolicymproc() demands of a request's size field.
	le32enc(msg + COS_POL_SIZE, (uint32_t)sizeof(struct cos_policy_qmsg) * p->queue_count);
	auto *e = reinterpret_cast<struct cos_policy_qmsg *>(msg + COS_POL_LEN);
	for (uint32_t i = 0; i < p->queue_count; i++) {
		// Built in a local and copied byte by byte, so the message buffer needs no particular
		// alignment.
		struct cos_policy_qmsg q;
		queue_to_msg(&q, &p->queues[i]);
		memcpy(&e[i], &q, sizeof(q));
	}
	return len;
}

void rts_cos_clear_fabric_policy()
{
	// A refused detach leaves the policy in force.
	if (rts_cos_fabric_policy != nullptr && rts_cos_policy_detach(rts_cos_fabric_policy) == 0) {
		policy_free(rts_cos_fabric_policy);
		rts_cos_fabric_policy = nullptr;
	}
}

void rts_cos_clear_policies()
{
	if (rts_cos_policy_tab != nullptr) {
		for (uint32_t type : policy_types) {
			struct itable32 *t = rts_ifd_policy_get_type_ptr(rts_cos_policy_tab, type);
			uint32_t prev = 0, out = 0;
			while (auto *p = static_cast<struct cos_policy_t *>(itable32_getnext(t, &prev, &out, ITABLE_MASK_ALL))) {
				// Advanced before the listeners are asked, so that a refused policy is stepped
				// over and the loop still ends. It holds the key by value and outlives the
				// removal.
				prev = out;
				if (rts_cos_policy_detach(p) != 0)
					continue;
				// Out of the table before the free, so that the next search cannot meet a dangling
				// pointer.
				itable32_remove(t, &out);
				policy_free(p);
			}
		}
	}
	// The tables go with their last policy: a clear-all leaves nothing behind.
	if (rts_cos_policy_tab != nullptr) {
		// One refused policy is enough to keep all three tables.
		bool empty = true;
		for (uint32_t type : policy_types) {
			uint32_t prev = 0, out = 0;
			empty = empty && itable32_getnext(rts_ifd_policy_get_type_ptr(rts_cos_policy_tab, type), &prev, &out,
			                     ITABLE_MASK_ALL) == nullptr;
		}
		if (empty) {
			for (auto &t : rts_cos_policy_tab->t)
				itable32_destroy(t);
			free(rts_cos_policy_tab, M_COS);
			// Tells policy_tab_create() to build a new set at the next add.
			rts_cos_policy_tab = nullptr;
		}
	}
}


int cos_policy_ifl_clean(struct cos_info_t *ci)
{
	for (uint32_t v = 0; v < COS_VC_MAX + 1; v++) {
		// One loop covers every slot: step 0 is the unit's own policy, 1 the type-3 one, and from
		// 2 on the circuits, shifted by one. Step 2 takes circuit 1 and the last step, COS_VC_MAX,
		// takes circuit COS_VC_MAX - 1.
		struct cos_policy_t **s = v == 0 ? &ci->policy : v == 1 ? &ci->policy3 : &ci->vc_policy[v - 1];
		if (*s == nullptr)
			continue;
		// Stops at the first refusal. Slots already emptied are null, so a repeated call resumes
		// with what is left. Releasing the binding record is up to the caller.
		if (int e = rts_cos_policy_detach(*s))
			return e;
		policy_free(*s);
		*s = nullptr;
	}
	return 0;
}

void cos_policy_ifd_clean(uint32_t ifd_index)
{
	for (uint32_t type : policy_types) {
		struct cos_policy_t *p = rts_ifd_policy_lookup(rts_cos_policy_tab, (int32_t)ifd_index, type);
		// Unlike the unit cleanup, a refusal here does not stop the loop: the device's policies of
		// the other types still go.
		if (p == nullptr || rts_cos_policy_detach(p) != 0)
			continue;
		rts_ifd_policy_remove(rts_cos_policy_tab, (int32_t)ifd_index, type);
		policy_free(p);
	}
}

int rts_cospolicymproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb)
{
	struct sm_request rq;
	if (int e = cos_read_request(m, mp, &rq, COS_LEN_TABLE, 98, COS_POL_LEN))
		return e;
	struct pol_req r = {};
	r.h = rq.h;
	r.count = le32dec(rq.h + COS_POL_COUNT);
	uint32_t size = le32dec(rq.h + COS_POL_SIZE);
	// The cap comes before the multiplication and keeps it within 32 bits for entries of up to 256
	// bytes, so a wrapped product cannot match the size field.
	if (r.count > 0xffffff || size != (uint32_t)sizeof(struct cos_policy_qmsg) * r.count)
		return EINVAL;
	r.ifd = (int32_t)le32dec(rq.h + COS_POL_IFD);
	r.ifl = (int32_t)le32dec(rq.h + COS_POL_IFL);
	r.vc = (int32_t)le32dec(rq.h + COS_POL_VC);
	r.type = le32dec(rq.h + COS_POL_TYPE);
	r.id = le32dec(rq.h + COS_POL_ID);
	r.op = rq.op;
	r.seq = rq.seq;
	r.request = le32dec(rq.h + COS_HDR_REQUEST);
	struct cos_policy_qmsg *q = nullptr;
	// Only add and change read the queues; for other operations q stays null whatever count was
	// sent.
	if (r.count != 0 && (rq.op == OP_ADD || rq.op == OP_CHANGE)) {
		int error = 0;
		q = static_cast<struct cos_policy_qmsg *>(cos_take_var(m, &rq, size, &error));
		if (q == nullptr)
			return error;
	}
	r.q = q;
	struct pfestat_info info = { (uint16_t)(le16dec(rq.h + COS_POL_RELAY) & PFESTAT_CF_RELAY),
		le16dec(rq.h + COS_POL_RELAY_ID), RTS_TYPE_COS_POLICY, 0 };
	// Declared after info, so it ends first and info outlives it. Through it
	// policy_get_from_remote() can learn the relay id.
	req_scope scope(rtcb, RTS_TYPE_COS_POLICY, rq.op, &info);
	int error;
	// The fabric type needs no device or unit. Any type other than this and 0, 1 and 3 is EINVAL
	// before any lookup.
	if (r.type == COS_POL_TYPE_FABRIC)
		error = fabric_policy(&r, mp);
	else if (r.type == 0 || r.type == 1 || r.type == 3)
		error = interface_policy(&r, mp);
	else
		error = EINVAL;
	// Reached by every handler result. The handlers have copied the queues into the policy by now,
	// so none of them may keep r.q.
	free(q, M_COS);
	return error;
}

namespace {

void cos_policy_init(void *) { rts_msgproc_register(RTS_TYPE_COS_POLICY, rts_cospolicymproc); }

} // namespace

SYSINIT(cos_policy_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, cos_policy_init, nullptr);
