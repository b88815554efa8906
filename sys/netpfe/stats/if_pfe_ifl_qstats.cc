// Queue counters of logical units. Units of scheduled devices (a per-unit,
// shared or hierarchical scheduler) have queues of their own; the engines
// count them, a unit read asks for them beside the unit's traffic, and the
// replies write the unit's current queue blocks in place. A reply is
// untrusted: it is taken only when its queues lie inside its message, the
// device's queues and the unit's blocks, for a unit of that device, while
// its sender still owes the read that reply.
#include "sys/netpfe/stats/if_pfe_qstats.h"

#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFLOGICAL);
MALLOC_DECLARE(M_IFL_QSTAT);

namespace {

constexpr uint16_t LF_SCHEDULED = 0x4410;   // per-unit, shared or hierarchical scheduler
constexpr uint16_t LF_PER_UNIT = 0x10;
constexpr uint8_t MEDIA_TYPE_9 = 9;
constexpr uint32_t ATTRIB_PIC_TUNNEL_QSTATS = 15;   // media types whose queues the card counts
constexpr uint32_t ATTRIB_PIC_DRIVER_QSTATS = 4;
constexpr uint16_t QREQ_ADD = 0x800;            // unit queue request and reply: add, do not replace
constexpr uint32_t PIC_MULTI_SLOT = 0x800000;
constexpr uint8_t CLASS_PIC = 0x4;
constexpr uint8_t ENCAPS_PPPOE = 63;
constexpr uint16_t REQ_RELAYED = 0x2;
constexpr uint16_t TLV_QFLAGS = 179, TLV_EGRESS = 107, TLV_EGRESS_BASE = 108, TLV_INGRESS = 173,
		   TLV_INGRESS_BASE = 174;

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

bool in(uint32_t v, std::initializer_list<uint32_t> set)
{
	for (uint32_t s : set)
		if (s == v)
			return true;
	return false;
}

uint16_t linkflags(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_pfe != nullptr ? ifd->ifd_pfe->media_cfg.linkflags : 0;
}

bool scheduled(const struct ifd_t *ifd) { return (linkflags(ifd) & LF_SCHEDULED) != 0; }

uint32_t product() { return qzv_product_type; }

uint16_t second_flags(const struct ifd_t *ifd)
{
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	return q != nullptr ? q->flags2 : 0;
}

uint32_t q_area_len(uint32_t n) { return sizeof(struct if_pfe_q_area) + n * sizeof(struct if_pfe_q_block); }

struct if_pfe_q_area *block(const struct ifl_pfe_qstats *q, int k)
{
	return q != nullptr ? static_cast<struct if_pfe_q_area *>(q->block[k]) : nullptr;
}

} // namespace

bool if_pfe_switch_product(uint32_t pt)
{
	static constexpr uint16_t ranges[][2] = { { 16, 18 }, { 22, 32 }, { 52, 62 }, { 64, 70 }, { 72, 74 }, { 79, 79 },
		{ 92, 92 }, { 102, 106 }, { 110, 110 }, { 118, 118 }, { 124, 124 }, { 127, 127 }, { 139, 139 } };
	for (const auto &r : ranges)
		if (pt >= r[0] && pt <= r[1])
			return true;
	return false;
}

bool if_pfe_router_product(uint32_t pt)
{
	static constexpr uint16_t ranges[][2] = { { 21, 21 }, { 33, 33 }, { 48, 48 }, { 88, 89 }, { 120, 123 },
		{ 128, 128 }, { 137, 138 }, { 149, 152 }, { 166, 166 }, { 170, 170 } };
	for (const auto &r : ranges)
		if (pt >= r[0] && pt <= r[1])
			return true;
	return false;
}

bool if_pfe_ifd_generic_q_stats_needed(const struct ifd_t *ifd)
{
	if (!scheduled(ifd))
		return false;
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (pt == 51)
		return !if_pfe_switch_product(product());
	return pt != 64 && pt != 73;
}

bool if_pfe_ifl_generic_q_stats_needed(struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (!scheduled(ifd))
		return false;
	const uint32_t p = product();
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (in(pt, { 21, 22, 51, 63, 75, 76, 130, 140 }))
		return !if_pfe_switch_product(p);
	if (in(pt, { 29, 64, 73, 79, 104, 162, 187 }))
		return false;
	if (pt == 67) {
		if (p == 12 || p == 20)
			return true;
		if (!if_pfe_router_product(p) && (qzv_yseries_simulation() & 1) == 0)
			return false;
		return (second_flags(ifd) & IF_QS_CHASSIS) != 0;
	}
	if (pt == 131 && (in(p, { 131, 132, 133 }) || in(p, { 153, 154, 155 })))
		return false;
	if (pt == 146 && ifl != nullptr && ifl->ifl_encaps == 28)
		return false;
	if (ifd->ifd_media.ifm_type != MEDIA_TYPE_9)
		return true;
	return !if_pfe_router_product(p);
}

bool if_pfe_driver_handles_ifd_q_stats(const struct ifd_t *ifd)
{
	const uint16_t pt = ifd->ifd_media.ifm_porttype;
	if ((linkflags(ifd) & LF_PER_UNIT) == 0 && pt != 64 && pt != 79)
		return false;
	if (in(pt, { 64, 73, 79 }))
		return true;
	if (in(pt, { 21, 22, 51, 63, 75, 76, 130, 140 }))
		return if_pfe_switch_product(product());
	if (pt == 146) {
		struct attrib_value v;
		return ifd->ifd_pic != nullptr &&
		    attrib_pic_get(ifd->ifd_pic->pic_type_id, ATTRIB_PIC_DRIVER_QSTATS, &v) == 0;
	}
	return false;
}

bool pic_maintains_tunnel_interface_qstats(const struct ifd_t *ifd)
{
	struct attrib_value v;
	if (ifd == nullptr || ifd->ifd_pic == nullptr ||
	    attrib_pic_get(ifd->ifd_pic->pic_type_id, ATTRIB_PIC_TUNNEL_QSTATS, &v) != 0 || v.bytes == nullptr)
		return false;
	const char t = (char)ifd->ifd_media.ifm_type;
	for (uint16_t i = 0; i < v.len && v.bytes[i] != 0; i++)
		if ((char)v.bytes[i] == t)
			return true;
	return false;
}

uint16_t if_pfe_ifl_qstats_ingress_count(const struct ifd_t *l2)
{
	if (l2 == nullptr)
		return 0;
	return if_pfe_ifd_has_ingress(l2, if_pfe_ifd_qstats_of(l2)) ? l2->ifd_media.ifm_nqueues : 0;
}

// ---- the unit request ----

namespace {

struct __attribute__((packed)) ifl_qreq_body {
	uint32_t ifd_index;
	uint32_t ifl_index;
	uint16_t req_id;
	uint16_t flags;
};
static_assert(sizeof(struct ifl_qreq_body) == 12);

bool multi_slot(const struct ifd_t *ifd)
{
	return (attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)) & PIC_MULTI_SLOT) != 0;
}

} // namespace

int if_msg_ifl_q_stats(struct ifl_t *ifl, struct ifd_t *phy, struct ifd_t *l2, struct pfestat_req *req)
{
	if (ifl == nullptr || phy == nullptr || l2 == nullptr || req == nullptr)
		return EINVAL;
	if (!if_pfe_ifl_generic_q_stats_needed(l2, ifl) || (ifl->ifl_encaps == ENCAPS_PPPOE && (ifl->ifl_flags & 0x1)))
		return 0;
	uint32_t slot;
	uint8_t cmask;
	if (phy->ifd_media.ifm_porttype == 13 && pic_maintains_tunnel_interface_qstats(phy)) {
		slot = phy->ifd_media.ifm_fpc_slot * 4u + if_pfe_ifd_pic_slot(phy);
		cmask = CLASS_PIC;
	} else {
		slot = get_peer_index_by_pic_type(phy);
		cmask = get_peer_class_mask(phy, nullptr);
	}
	const bool multi = multi_slot(phy);
	uint16_t flags = 0;
	if (multi) {
		// The engines of every slot add their shares into a block read
		// from zero.
		if (struct if_pfe_q_area *eg = ifl->ifl_pfe != nullptr ? block(ifl->ifl_pfe->qstats, IFL_QS_EGRESS) : nullptr)
			bzero(eg->q, eg->nqueues * sizeof(eg->q[0]));
		slot = 255;
		cmask = 0;
		flags = QREQ_ADD;
	}
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	struct ifl_qreq_body b;
	be32enc(&b.ifd_index, l2->ifd_index);
	be32enc(&b.ifl_index, ifl->ifl_index);
	be16enc(&b.req_id, req->id);
	be16enc(&b.flags, flags);
	int error = if_pfe_stats_send(ifs, IF_MSG_IFL_QUEUE_STATS, slot, cmask, &b, sizeof(b), req, ifl->ifl_index, nullptr,
	    multi);
	if (error != 0 || !if_pfe_ifd_has_ingress(l2, if_pfe_ifd_qstats_of(l2)))
		return error;
	be16enc(&b.flags, 0);
	return if_pfe_stats_send(ifs, IF_MSG_IFL_INGRESS_QUEUE_STATS, slot, cmask, &b, sizeof(b), req, ifl->ifl_index,
	    nullptr, multi);
}

// ---- the replies ----

int if_pfe_msg_ifl_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot)
{
	const uint16_t st = pfe_msg_hdr(msg)->subtype;
	const bool ingress = st == IF_MSG_IFL_INGRESS_QUEUE_STATS;
	if (ifd == nullptr)
		return EINVAL;
	struct if_msg_ifd_q_stats m;
	if (pfe_msg_hdr(msg)->length < sizeof(m))
		return if_pfe_stats_drop(EINVAL, st, slot, ifd->ifd_index, "shorter than its head");
	memcpy(&m, pfe_msg_body(msg), sizeof(m));
	const uint32_t index = be32dec(&m.unit);
	if (if_pfe_driver_handles_ifd_q_stats(ifd)) {
		struct ifl_t *ifl = ifl_get_by_index(index);
		if (ifl == nullptr)
			return EINVAL;
		return if_pfe_driver_iflstat_ipc != nullptr ? if_pfe_driver_iflstat_ipc(ifd, ifl, msg, slot) : 0;
	}
	const uint32_t first = be16dec(&m.first), n = be16dec(&m.count);
	if (n > (pfe_msg_hdr(msg)->length - sizeof(m)) / sizeof(struct if_msg_q_rec))
		return if_pfe_stats_drop(EINVAL, st, slot, ifd->ifd_index, "records past the message");
	int error = 0;
	struct pfestat_req *req = if_pfe_stats_reply_req(be16dec(&m.req_id), &ifl_stats_ops, st, index, slot, index,
	    &error, ifd);
	if (req == nullptr)
		return error;
	if (traced(ifd))
		log(LOG_DEBUG, "if_pfe_msg_ifl_q_stats(%s #%d ifl #%d) - reply(idx=%d)\n", ifd->ifd_name, ifd->ifd_index,
		    (int)index, slot);
	const uint32_t queues = ingress ? if_pfe_ifl_qstats_ingress_count(ifd) : ifd->ifd_media.ifm_nqueues;
	if (if_pfe_ifd_generic_q_stats_needed(ifd)) {
		struct ifl_t *ifl = ifl_get_by_index(index);
		// A unit of another device is not this device's to count.
		if (ifl == nullptr || ifl_get_l2ifd(ifl) != ifd)
			return if_pfe_stats_drop(EINVAL, st, slot, index, "no such unit on the device");
		struct ifl_pfe_qstats *q = ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
		struct if_pfe_q_area *cur = block(q, ingress ? IFL_QS_INGRESS : IFL_QS_EGRESS);
		if (cur == nullptr)
			return if_pfe_stats_drop(EINVAL, st, slot, index, "the unit keeps no such queue counters");
		if (queues < first + n || cur->nqueues < first + n) {
			log(LOG_WARNING,
			    "%s.%d: inconsistent number of %s queues in IFL queue statistics, device %d, message %d, accumulated %d\n",
			    ifd->ifd_name, (int)ifl->ifl_subunit, ingress ? "ingress" : "egress", (int)queues, (int)n,
			    (int)(first + n));
			return EINVAL;
		}
		if ((req->cflags & REQ_RELAYED) == 0) {
			const uint32_t flags = be32dec(&m.flags);
			q->flags = flags;
			if (struct if_pfe_q_area *eg = block(q, IFL_QS_EGRESS)) {
				uint32_t w = be32dec(&m.unit_word);
				memcpy(eg->header + 4 - sizeof(eg->nqueues), &w, sizeof(w));
			}
			const auto *rec = reinterpret_cast<const struct if_msg_q_rec *>(pfe_msg_body(msg) + sizeof(m));
			for (uint32_t i = 0; i < n; i++) {
				struct if_msg_q_rec r;
				memcpy(&r, rec + i, sizeof(r));
				if ((flags & QREQ_ADD) == 0)
					bzero(&cur->q[first + i], sizeof(cur->q[0]));
				if_add_q_counters(&cur->q[first + i], &r);
			}
		}
	}
	pfestat_req_receive(req, first + n == queues ? index : 0, msg, slot);
	return 0;
}

// ---- what a unit read hands out ----

int if_pfe_ifl_qstats_setup(struct ifl_t *ifl)
{
	struct ifd_t *l2 = ifl != nullptr ? ifl_get_l2ifd(ifl) : nullptr;
	if (l2 == nullptr || !if_pfe_ifl_generic_q_stats_needed(l2, ifl))
		return 0;
	if (ifl->ifl_pfe == nullptr) {
		if (int e = if_pfe_ifl_add(ifl))
			return e;
	}
	struct ifl_pfe *rec = ifl->ifl_pfe;
	const uint32_t h = l2->ifd_media.ifm_nqueues, i = if_pfe_ifl_qstats_ingress_count(l2);
	const bool kernel_keeps = qzv_kernel_caps[QZV_CAP_USER_FWD_STATS] == 0 || ifl_bypass_userspace_stats(ifl);
	// Blocks made for another queue count start again at zero.
	if (struct ifl_pfe_qstats *q = rec->qstats) {
		const struct if_pfe_q_area *eg = block(q, IFL_QS_EGRESS), *in = block(q, IFL_QS_INGRESS);
		if (eg == nullptr || eg->nqueues != h || (in != nullptr ? in->nqueues : 0) != i)
			if_pfe_ifl_qstats_free(rec);
	}
	if (rec->qstats == nullptr && kernel_keeps) {
		rec->qstats = static_cast<struct ifl_pfe_qstats *>(malloc(sizeof(*rec->qstats), M_IFLOGICAL, M_NOWAIT | M_ZERO));
		if (rec->qstats == nullptr)
			return ENOMEM;
		for (int k = 0; k < 4; k++) {
			uint32_t count = k < IFL_QS_INGRESS ? h : i;
			if (k >= IFL_QS_INGRESS && i == 0)
				break;
			auto *a = static_cast<struct if_pfe_q_area *>(malloc(q_area_len(count), M_IFL_QSTAT, M_NOWAIT | M_ZERO));
			if (a == nullptr)
				return ENOMEM;
			a->nqueues = (uint16_t)count;
			rec->qstats->block[k] = a;
		}
	}
	rec->stat_tlv_len = IFL_QSTAT_TLV_PER_QUEUE * (h + i) + IFL_QSTAT_TLV_FIXED;
	return 0;
}

void if_pfe_ifl_qstats_free(struct ifl_pfe *rec)
{
	if (rec == nullptr || rec->qstats == nullptr)
		return;
	for (void *b : rec->qstats->block)
		if (b != nullptr)
			free(b, M_IFL_QSTAT);
	free(rec->qstats, M_IFLOGICAL);
	rec->qstats = nullptr;
}

uint32_t if_pfe_ifl_qstats_tlv_put(const struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	const struct ifl_pfe_qstats *q = ifl != nullptr && ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
	if (q == nullptr)
		return 0;
	uint32_t off = 0;
	uint8_t flags[4];
	memcpy(flags, &q->flags, sizeof(flags));
	off += if_pfe_stats_tlv_put(buf + off, room - off, TLV_QFLAGS, flags, sizeof(flags));
	static constexpr struct {
		int k;
		uint16_t type;
	} order[] = { { IFL_QS_EGRESS, TLV_EGRESS }, { IFL_QS_EGRESS_BASE, TLV_EGRESS_BASE },
		{ IFL_QS_INGRESS, TLV_INGRESS }, { IFL_QS_INGRESS_BASE, TLV_INGRESS_BASE } };
	for (const auto &o : order)
		if (const struct if_pfe_q_area *a = block(q, o.k))
			off += if_pfe_stats_tlv_put(buf + off, room - off, o.type, a, q_area_len(a->nqueues));
	return off;
}

void if_pfe_ifl_qstats_clear(struct ifl_t *ifl)
{
	const struct ifl_pfe_qstats *q = ifl != nullptr && ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
	for (int k : { IFL_QS_EGRESS, IFL_QS_INGRESS }) {
		const struct if_pfe_q_area *cur = block(q, k);
		struct if_pfe_q_area *base = block(q, k + 1);
		if (cur != nullptr && base != nullptr && cur->nqueues == base->nqueues)
			memcpy(base, cur, q_area_len(cur->nqueues));
	}
}

bool if_pfe_q_counted_encaps(uint8_t e)
{
	return in(e, { 1, 5, 10, 16, 18, 28, 36, 37, 39, 49, 50, 52 }) || (e >= 65 && e <= 68);
}

void if_pfe_q_traffic_sum(struct if_traffic_rec *t, const struct if_pfe_q_area *a)
{
	if (t == nullptr || a == nullptr)
		return;
	uint64_t ob = 0, op = 0, c10 = 0;
	uint32_t b = 0;
	for (uint32_t i = 0; i < a->nqueues; i++) {
		const struct if_pfe_q_block &e = a->q[i];
		ob += e.q[IF_Q_SENT_BYTES];
		op += e.q[IF_Q_SENT_PACKETS];
		c10 += e.q[IF_Q_TO_C10];
		b += (uint32_t)e.q[IF_Q_TO_B];
	}
	t->obytes = ob;
	t->opackets = op;
	t->c10 = c10;
	t->b = b;
}

void if_pfe_iflstat_get_remote_stats(uint16_t linkflags, struct ifl_t *ifl)
{
	const struct ifl_pfe_qstats *q = ifl != nullptr && ifl->ifl_pfe != nullptr ? ifl->ifl_pfe->qstats : nullptr;
	// A unit scheduled on its own: what left its queues is what it sent.
	// (A hierarchical scheduler counts only with a class-of-service
	// policy on the unit, which the kernel does not track.)
	if (q == nullptr || (linkflags & IF_LF_QUEUE_COUNTERS) == 0 || (linkflags & LF_PER_UNIT) == 0 ||
	    !if_pfe_q_counted_encaps(ifl->ifl_encaps))
		return;
	if_pfe_q_traffic_sum(static_cast<struct if_traffic_rec *>(ifl->ifl_stats[IFL_ST_PFE]), block(q, IFL_QS_EGRESS));
	if_pfe_q_traffic_sum(
	    static_cast<struct if_traffic_rec *>(ifl->ifl_stats[IFL_ST_PFE_BASE]), block(q, IFL_QS_EGRESS_BASE));
}

// ---- the unit's statistics buffer ----

namespace {

constexpr uint32_t MCAST_TLV_LEN = 4 + IFS_MCAST_COUNTERS_LEN;

// The unit's multicast counters reach daemons while its device's
// multicast statistics are on and the unit keeps its block.
const void *unit_mcast(const struct ifl_t *ifl)
{
	const struct ifd_pfe *d = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_pfe : nullptr;
	if (d == nullptr || d->in_bundle || (d->mcast_flags & 0x1) == 0 || ifl->ifl_pfe == nullptr)
		return nullptr;
	return ifl->ifl_pfe->mcast_stats;
}

} // namespace

uint32_t if_pfe_ifl_stat_buffer_len(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_pfe == nullptr)
		return 0;
	return ifl->ifl_pfe->stat_tlv_len + (unit_mcast(ifl) != nullptr ? MCAST_TLV_LEN : 0);
}

void if_pfe_ifl_check_tlv_overflow(struct ifl_t *ifl, const char *name, uint32_t length)
{
	uint32_t size = if_pfe_ifl_stat_buffer_len(ifl);
	if (size != 0 && size < length)
		panic("%s - ifl %s.%d: IFL stats length[%d] > tlv_stat buffer[%d]", name,
		    ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE", (int)ifl->ifl_subunit, (int)length, (int)size);
}

uint32_t if_pfe_ifl_mcast_tlv_put(struct ifl_t *ifl, uint8_t *buf, uint32_t room)
{
	const void *cur = ifl != nullptr ? unit_mcast(ifl) : nullptr;
	const uint8_t link = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_link : 0;
	if (cur == nullptr || link == 73 || link == 74)
		return 0;
	if (traced(ifl->ifl_dev))
		log(LOG_DEBUG, "%s: Sending multicast statistics as TLV for ifl(%s.%d), mcsp(%p), tmcsp(%p), cmcsp(%p)\n",
		    "if_pfe_iflstat", ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit, cur, (const void *)nullptr,
		    (const void *)nullptr);
	return if_pfe_stats_tlv_put(buf, room, IFTLV_TYPE_MCAST_STATS_T, cur, IFS_MCAST_COUNTERS_LEN);
}
