// Queue-level statistics requests to the forwarding engines: B-chip
// counters, egress, ingress and remaining queue counters, forwarding-class,
// output-queue and chassis queue counters of a device. Each builder first
// resets the counters its replies add into, then asks the engines and
// records at once which reply each of them owes (replies may arrive while
// later subtypes are still being sent).
#include "sys/netpfe/stats/if_pfe_qstats.h"

#include <initializer_list>

#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint8_t CLASS_PFE = 0x1;
constexpr uint8_t CLASS_PIC = 0x4;
constexpr uint32_t PIC_MULTI_SLOT = 0x800000;     // generic card flag: the card spans slots
constexpr uint16_t QREQ_REMAINING = 0x1;          // request flags: the remaining set
constexpr uint16_t QREQ_VOQ_MULTI_SLOT = 0x2;     // VOQ queues on a card spanning slots
constexpr uint32_t FC_ALL_CHILDREN = 65535;

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

void trace(const struct ifd_t *ifd, const char *fmt)
{
	if (traced(ifd))
		log(LOG_DEBUG, fmt, ifd->ifd_name, ifd->ifd_index);
}

struct rts_ifstate *ifs_of(const struct ifd_t *ifd) { return static_cast<struct rts_ifstate *>(ifd->ifd_ifstate); }

bool multi_slot(const struct ifd_t *ifd)
{
	return (attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)) & PIC_MULTI_SLOT) != 0;
}

uint16_t voq_flag(const struct ifd_t *ifd, const struct if_pfe_ifd_qstats *q)
{
	return multi_slot(ifd) && (q->flags2 & IF_QS_VOQ) != 0 ? QREQ_VOQ_MULTI_SLOT : 0;
}

// Who counts a device's queues: the card of a tunnel device that keeps
// them, the card of ports of types 73 and 64 on other than switch
// products, else whoever serves the device.
void queue_peer(struct ifd_t *ifd, uint32_t *slot, uint8_t *cmask)
{
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	if ((pt == 13 && pic_maintains_tunnel_interface_qstats(ifd)) ||
	    ((pt == 73 || pt == 64) && !if_pfe_switch_product(if_platform()->product_type))) {
		*slot = ifd->ifd_media.ifm_fpc_slot * 4u + if_pfe_ifd_pic_slot(ifd);
		*cmask = CLASS_PIC;
		return;
	}
	*slot = get_peer_index_by_pic_type(ifd);
	*cmask = get_peer_class_mask(ifd, nullptr);
}

// A block a read adds into starts from what departed engines had counted
// (`from`, when the device has such counters), else from zero.
void area_reset(struct if_pfe_q_area *a, const struct if_pfe_q_area *from = nullptr)
{
	if (a == nullptr)
		return;
	uint16_t n = a->nqueues;
	bzero(a, sizeof(*a) + n * sizeof(a->q[0]));
	a->nqueues = n;
	if (from != nullptr && from->nqueues == n)
		memcpy(a->q, from->q, n * sizeof(a->q[0]));
}

struct __attribute__((packed)) qreq_body {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t flags;
	uint32_t word;                    // a member's index, 0xffff, 0 or 65535 by subtype
};
static_assert(sizeof(struct qreq_body) == 12);

struct qreq_body body_of(const struct ifd_t *ifd, const struct pfestat_req *req, uint16_t flags, uint32_t word)
{
	struct qreq_body b;
	be32enc(&b.ifd_index, ifd->ifd_index);
	be16enc(&b.req_id, req->id);
	be16enc(&b.flags, flags);
	be32enc(&b.word, word);
	return b;
}

int send_q(struct ifd_t *ifd, uint16_t subtype, uint32_t slot, uint8_t cmask, const struct qreq_body &b,
    struct pfestat_req *req, uint32_t key, struct pfestat_mask *set, bool multi = false)
{
	return if_pfe_stats_send(ifs_of(ifd), subtype, slot, cmask, &b, sizeof(b), req, key, set, multi);
}

// What every builder does first: its arguments checked, its call traced,
// then the device's counters, or null with the result to return (0 for
// a device the engines do not hold: nothing to ask).
struct if_pfe_ifd_qstats *opening(struct ifd_t *ifd, const struct pfestat_req *req, bool args_ok, const char *fmt,
    int *result)
{
	*result = EINVAL;
	if (ifd == nullptr || req == nullptr || !args_ok)
		return nullptr;
	trace(ifd, fmt);
	*result = 0;
	if (if_pfe_msg_ifd_present(ifd) != 0)
		return nullptr;
	*result = ENOENT;
	return ifd->ifd_pfe != nullptr ? if_pfe_ifd_qstats_of(ifd) : nullptr;
}

} // namespace

int if_msg_ifd_qstats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set)
{
	int result;
	struct if_pfe_ifd_qstats *q = opening(ifd, req, set != nullptr, "if_msg_ifd_qstats(%s #%d)\n", &result);
	if (q == nullptr)
		return result;
	int error = 0;
	// A bundle's queues are asked of its members, which this kernel does
	// not list: the bundle's own read carries none.
	if (!if_pfe_ifd_is_bundle(ifd)) {
		uint32_t slot;
		uint8_t cmask;
		queue_peer(ifd, &slot, &cmask);
		bool ingress = if_pfe_ifd_has_ingress(ifd, q), remaining = (q->flags2 & IF_QS_REMAINING) != 0;
		uint16_t vf = voq_flag(ifd, q);
		error = send_q(ifd, IF_MSG_IFD_QUEUE_STATS, slot, cmask, body_of(ifd, req, vf, IF_QSTATS_NO_CHILD), req, 1,
		    set);
		if (error == 0 && ingress)
			error = send_q(ifd, IF_MSG_IFD_INGRESS_QUEUE_STATS, slot, cmask, body_of(ifd, req, 0, IF_QSTATS_NO_CHILD),
			    req, 1, set);
		if (error == 0 && remaining)
			error = send_q(ifd, IF_MSG_IFD_QUEUE_STATS, slot, cmask,
			    body_of(ifd, req, (uint16_t)(vf | QREQ_REMAINING), IF_QSTATS_NO_CHILD), req, 2, set);
		if (error == 0 && ingress && remaining)
			error = send_q(ifd, IF_MSG_IFD_INGRESS_QUEUE_STATS, slot, cmask,
			    body_of(ifd, req, QREQ_REMAINING, IF_QSTATS_NO_CHILD), req, 2, set);
	}
	int ferr = peer_flush_multi(set);
	return error != 0 ? error : ferr;
}

int if_msg_ifd_fc_stats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set)
{
	int result;
	struct if_pfe_ifd_qstats *q = opening(ifd, req, set != nullptr, "if_msg_ifd_fc_stats(%s #%d)\n", &result);
	if (q == nullptr || q->fc == nullptr)
		return result;
	// A bundle's read starts from what departed engines had counted.
	if (q->remote != nullptr && q->remote->fc != nullptr)
		memcpy(q->fc, q->remote->fc, sizeof(*q->fc));
	else
		bzero(q->fc, sizeof(*q->fc));
	uint16_t n = IF_PFE_FC_CLASSES;
	memcpy(q->fc->header, &n, sizeof(n));
	uint32_t slot;
	uint8_t cmask;
	queue_peer(ifd, &slot, &cmask);
	return send_q(ifd, IF_MSG_IFD_FC_STATS, slot, cmask, body_of(ifd, req, 0, FC_ALL_CHILDREN), req, 1, set);
}

int if_msg_ifd_voq_stats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set)
{
	int result;
	struct if_pfe_ifd_qstats *q = opening(ifd, req, set != nullptr, "if_msg_ifd_voq_stats(%s #%d)\n", &result);
	if (q == nullptr || q->voq == nullptr)
		return result;
	uint16_t n = q->voq->nqueues;
	const struct if_pfe_voq_area *r = q->remote != nullptr ? q->remote->voq : nullptr;
	if (r != nullptr && r->nqueues == n)
		memcpy(q->voq, r, sizeof(*q->voq) + n * sizeof(q->voq->q[0]));
	else
		bzero(q->voq, sizeof(*q->voq) + n * sizeof(q->voq->q[0]));
	q->voq->nqueues = n;
	return send_q(ifd, IF_MSG_IFD_VOQ_STATS, get_peer_index_by_pic_type(ifd), CLASS_PFE,
	    body_of(ifd, req, 0, FC_ALL_CHILDREN), req, 1, set, true);
}

int if_msg_ifd_chassis_q_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	int result;
	struct if_pfe_ifd_qstats *q = opening(ifd, req, true, "if_msg_ifd_chassis_q_stats(%s #%d)\n", &result);
	if (q == nullptr)
		return result;
	area_reset(q->chassis, q->remote != nullptr ? q->remote->chassis : nullptr);
	return send_q(ifd, IF_MSG_IFD_CHASSIS_QUEUE_STATS, ifd->ifd_media.ifm_fpc_slot, CLASS_PFE,
	    body_of(ifd, req, 0, 0), req, 1, nullptr);
}

int if_msg_ifd_bchip_stats(struct ifd_t *ifd, struct pfestat_req *req)
{
	int result;
	struct if_pfe_ifd_qstats *q = opening(ifd, req, true, "if_msg_ifd_bchip_stats(%s #%d)\n", &result);
	if (q == nullptr)
		return result;
	// The replies add into these; the chassis, class and output-queue
	// blocks are their own builders'.
	const struct if_pfe_qpeer *r = q->remote;
	if (r != nullptr) {
		memcpy(q->fixed, r->fixed, sizeof(q->fixed));
		q->lsi = r->lsi;
	} else {
		bzero(q->fixed, sizeof(q->fixed));
		bzero(&q->lsi, sizeof(q->lsi));
	}
	q->reply_flags = 0;
	bzero(&q->aggregate, sizeof(q->aggregate));
	area_reset(q->egress, r != nullptr ? r->egress : nullptr);
	area_reset(q->ingress, r != nullptr ? r->ingress : nullptr);
	area_reset(q->remaining);
	area_reset(q->ingress_remaining);

	struct pfestat_mask set = pfestat_mask_for_peers();
	bool multi = multi_slot(ifd);
	int error = send_q(ifd, IF_MSG_IFD_BCHIP_STATS, ifd->ifd_media.ifm_fpc_slot, CLASS_PFE,
	    body_of(ifd, req, voq_flag(ifd, q), 0), req, 0, &set, multi);
	if (error != 0) {
		peer_flush_multi(&set);
		return error;
	}
	error = if_msg_ifd_qstats(ifd, req, &set);
	if (q->fc_configured != 0) {
		int e = if_msg_ifd_fc_stats(ifd, req, &set);
		if (e != 0)
			log(LOG_ERR, "%s: if_msg_ifd_fc_stats for IFD %s returned error %d \n", "if_msg_ifd_bchip_stats",
			    ifd->ifd_name, e);
		error = e;
	}
	if (q->flags2 & IF_QS_VOQ) {
		int e = if_msg_ifd_voq_stats(ifd, req, &set);
		if (e != 0)
			log(LOG_ERR, "%s: if_msg_ifd_voq_stats for IFD %s returned error %d \n", "if_msg_ifd_bchip_stats",
			    ifd->ifd_name, e);
		error = e;
	}
	// The class and output-queue requests go out now, not with the next
	// periodic flush.
	if ((q->fc_configured != 0 || (q->flags2 & IF_QS_VOQ) != 0) && !pfestat_mask_empty(&set))
		peer_flush_multi(&set);
	return error;
}

// ---- the daemon's view ----

namespace {

constexpr uint16_t TLV_QUEUES = 110;
constexpr uint16_t TLV_CHASSIS_QUEUES = 119;
constexpr uint16_t TLV_INGRESS_QUEUES = 204;
constexpr uint16_t TLV_INGRESS_REMAINING_QUEUES = 211;
constexpr uint16_t TLV_VOQ = 381;
constexpr uint16_t TLV_FC = 372;
constexpr uint16_t TLV_LSI = 154;
constexpr uint32_t TLV_HDR = 4;
constexpr uint32_t LSI_LEN = 28;

uint32_t q_len(const struct if_pfe_q_area *a)
{
	return a != nullptr ? sizeof(*a) + a->nqueues * sizeof(a->q[0]) : 0;
}

struct tlv_piece {
	uint16_t type;
	const void *p;
	uint32_t len;
};

// The blocks a read hands out, in the order daemons expect them; absent
// ones have no length.
int pieces(const struct ifd_t *ifd, const struct if_pfe_ifd_qstats *q, struct tlv_piece *out)
{
	int n = 0;
	auto put = [&](uint16_t type, const void *p, uint32_t len) {
		if (p != nullptr && len != 0)
			out[n++] = { type, p, len };
	};
	if (q->nqueues != 0) {
		put(TLV_QUEUES, q->egress, q_len(q->egress));
		if (q->flags2 & IF_QS_CHASSIS)
			put(TLV_CHASSIS_QUEUES, q->chassis, q_len(q->chassis));
		if (if_pfe_ifd_has_ingress(ifd, q))
			put(TLV_INGRESS_QUEUES, q->ingress, q_len(q->ingress));
		put(TLV_INGRESS_REMAINING_QUEUES, q->ingress_remaining, q_len(q->ingress_remaining));
		if (q->voq != nullptr)
			put(TLV_VOQ, q->voq, sizeof(*q->voq) + q->voq->nqueues * sizeof(q->voq->q[0]));
	}
	if (q->fc_configured != 0)
		put(TLV_FC, q->fc, sizeof(*q->fc));
	put(TLV_LSI, &q->lsi, LSI_LEN);
	return n;
}

constexpr int MAX_PIECES = 8;

// The most queues a daemon may give a port: its egress and ingress blocks
// and the fixed ones still fit one read's 16-bit variable part.
static_assert(2 * (TLV_HDR + sizeof(struct if_pfe_q_area) + RTS_IFD_MAX_QUEUES * sizeof(struct if_pfe_q_block)) +
        TLV_HDR + LSI_LEN + 2 * STP_STATS_TLV_LEN + TUN_FIXED_TLV_LEN <=
    0xffff);

} // namespace

uint32_t if_pfe_ifd_qstats_tlv_len(const struct ifd_t *ifd)
{
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	if (q == nullptr)
		return 0;
	struct tlv_piece p[MAX_PIECES];
	uint32_t len = 0;
	for (int i = 0, n = pieces(ifd, q, p); i < n; i++)
		len += TLV_HDR + p[i].len;
	return len;
}

uint32_t if_pfe_ifd_qstats_tlv_put(const struct ifd_t *ifd, uint8_t *buf, uint32_t room)
{
	const struct if_pfe_ifd_qstats *q = if_pfe_ifd_qstats_of(ifd);
	if (q == nullptr || buf == nullptr)
		return 0;
	struct tlv_piece p[MAX_PIECES];
	uint32_t off = 0;
	for (int i = 0, n = pieces(ifd, q, p); i < n; i++) {
		// A block grown since the buffer was sized goes out next time.
		if (p[i].len + TLV_HDR > 0xffff || room - off < TLV_HDR + p[i].len)
			break;
		uint16_t type = p[i].type, len = (uint16_t)(TLV_HDR + p[i].len);
		memcpy(buf + off, &type, sizeof(type));
		memcpy(buf + off + 2, &len, sizeof(len));
		memcpy(buf + off + TLV_HDR, p[i].p, p[i].len);
		off += len;
	}
	return off;
}
