// Interface statistics from the forwarding engines: the media statistics
// hook of forwarding-engine devices, the device and unit reads (cache,
// request, wait, find the object again), publishing once every engine has
// answered, and the residuals of engines that left.
//
// Every read keeps its accumulators in its own request record: a reply
// can only ever add into the read it answers, so two reads in flight for
// one unit never count an engine twice.
#include <cstddef>

#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/ifdl/if_pfe_es.h"
#include "sys/netpfe/ifdl/if_pfe_es_wire.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_tun.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ms.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// The record is the interface model's counter block: its flag word and time
// stamp where that layer reads them.
static_assert(offsetof(struct if_traffic_rec, flags) == IFD_COUNTERS_FLAGS_OFF);
static_assert(offsetof(struct if_traffic_rec, tail) == IFSTAT_TIME_OFF);
static_assert(sizeof(struct if_traffic_rec) == IFL_STATS_BYTES && sizeof(struct if_error_rec) == IFD_COUNTERS2_BYTES);

int stats_agging_delta_time = 10;
uint32_t stats_cache_hit, stats_cache_miss;

SYSCTL_DECL(_net_pfe);
MALLOC_DEFINE(M_TLV_STAT, "tlv_stat", "statistics TLV buffers");

SYSCTL_INT(_net_pfe, OID_AUTO, d_stats_agging_tsecs, CTLFLAG_RW, &stats_agging_delta_time, 0,
    "how long device statistics stay valid, in tenths of a second");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_hits, CTLFLAG_RD, &stats_cache_hit, 0,
    "device statistics reads served from the cache");
SYSCTL_UINT(_net_pfe, OID_AUTO, d_cache_miss, CTLFLAG_RD, &stats_cache_miss, 0,
    "device statistics reads that asked the engines");

uint32_t if_pfe_stats_tsecs(void)
{
	struct timeval tv;
	microuptime(&tv);
	uint32_t us = (uint32_t)tv.tv_usec;
	return (uint32_t)tv.tv_sec * 10 + ((us + us / 4 + us / 16) >> 17);
}

int stats_need_refresh(uint32_t refresh_time)
{
	if (refresh_time == 0)
		return 1;
	// A read relayed for the master routing engine always asks.
	routecb_t *cb = current_rtcb;
	if (cb != nullptr && cb->rtcb_pfestati != nullptr &&
	    (static_cast<const struct pfestat_info *>(cb->rtcb_pfestati)->cflags & PFESTAT_CF_RELAY) != 0)
		return 1;
	uint32_t now = if_pfe_stats_tsecs();
	if (now > refresh_time + (uint32_t)stats_agging_delta_time) {
		stats_cache_miss++;
		return 1;
	}
	stats_cache_hit++;
	return 0;
}

// ---- records ----

namespace {

uint32_t stats_slots(void)
{
	uint32_t n = pfe_stat_get_max_peer();
	return n > 64 ? n : 64;
}

struct if_traffic_rec **peer_slots_alloc(uint32_t n)
{
	return static_cast<struct if_traffic_rec **>(malloc(n * sizeof(void *), M_IFSTAT, M_NOWAIT | M_ZERO));
}

void peer_slots_free(struct if_traffic_rec **slots, uint32_t n)
{
	if (slots == nullptr)
		return;
	for (uint32_t i = 0; i < n; i++)
		if (slots[i] != nullptr)
			free(slots[i], M_IFSTAT);
	free(slots, M_IFSTAT);
}

struct if_traffic_rec *rec_alloc(void)
{
	return static_cast<struct if_traffic_rec *>(malloc(sizeof(struct if_traffic_rec), M_IFSTAT, M_NOWAIT | M_ZERO));
}

} // namespace

namespace {

// A device's or unit's record with its per-peer slots, made on first use.
template <typename S> S *stats_get(S **at)
{
	if (*at == nullptr) {
		auto *s = static_cast<S *>(malloc(sizeof(S), M_IFSTAT, M_NOWAIT | M_ZERO));
		if (s == nullptr)
			return nullptr;
		s->npeer = stats_slots();
		s->peer = peer_slots_alloc(s->npeer);
		if (s->peer == nullptr) {
			free(s, M_IFSTAT);
			return nullptr;
		}
		*at = s;
	}
	return *at;
}

} // namespace

struct if_pfe_ifd_stats *if_pfe_ifd_stats_get(struct ifd_t *ifd) { return stats_get(&ifd->ifd_pfe_stats); }
struct if_pfe_ifl_stats *if_pfe_ifl_stats_get(struct ifl_t *ifl) { return stats_get(&ifl->ifl_pfe_stats); }

void if_pfe_ifd_stats_free(struct ifd_t *ifd)
{
	struct if_pfe_ifd_stats *s = ifd->ifd_pfe_stats;
	if (s == nullptr)
		return;
	// A read still in flight finds the device gone by its index.
	if (s->pending != nullptr)
		reinterpret_cast<struct ifd_stats_req *>(s->pending)->gone = 1;
	if (s->residual != nullptr)
		free(s->residual, M_IFSTAT);
	peer_slots_free(s->peer, s->npeer);
	if_pfe_ifd_qstats_free(s->q);
	free(s, M_IFSTAT);
	ifd->ifd_pfe_stats = nullptr;
}

void if_pfe_ifl_stats_free(struct ifl_t *ifl)
{
	struct if_pfe_ifl_stats *s = ifl->ifl_pfe_stats;
	if (s == nullptr)
		return;
	if (s->residual != nullptr)
		free(s->residual, M_IFSTAT);
	if (s->prev != nullptr)
		free(s->prev, M_IFSTAT);
	peer_slots_free(s->peer, s->npeer);
	free(s, M_IFSTAT);
	ifl->ifl_pfe_stats = nullptr;
}

void if_pfe_ifl_stats_release(void *, struct ifl_t *ifl) { if_pfe_ifl_stats_free(ifl); }

// ---- publishing ----

namespace {

struct if_traffic_rec *traffic_of(struct ifd_t *ifd) { return reinterpret_cast<struct if_traffic_rec *>(ifd->ifd_counters); }

// After a counter reset in the engines the snapshot would exceed the
// counters: it follows them down instead, so reads never go negative.
void reset_guard(struct if_traffic_rec *snap, const struct if_traffic_rec *cur, uint64_t if_traffic_rec::*bytes,
    uint64_t if_traffic_rec::*packets, bool either)
{
	bool below = cur->*bytes < snap->*bytes || (either && cur->*packets < snap->*packets);
	if (below) {
		snap->*bytes = cur->*bytes;
		snap->*packets = cur->*packets;
	}
}

} // namespace

void if_msg_ifd_stats_post_process(struct ifd_t *ifd, const struct ifd_stats_req *r)
{
	memcpy(ifd->ifd_counters2, &r->err, sizeof(r->err));
	struct if_traffic_rec acc = r->acc;
	if (ifd->ifd_media.ifm_link == 22)
		acc.obytes = 52 * acc.opackets;
	acc.flags |= 0x83;
	memcpy(acc.tail, traffic_of(ifd)->tail, sizeof(acc.tail));
	memcpy(ifd->ifd_counters, &acc, sizeof(acc));
	ifd_stp_traffic_stats_update(ifd, 0, 0, 0, 0, STP_STATS_COMMIT);
	if (ifd->ifd_pfe != nullptr && ifd->ifd_pfe->mcast_stats != nullptr)
		memcpy(ifd->ifd_pfe->mcast_stats, r->mcast, sizeof(r->mcast));
	if (ifd->ifd_stats != nullptr) {
		auto *snap = static_cast<struct if_traffic_rec *>(ifd->ifd_stats);
		reset_guard(snap, &acc, &if_traffic_rec::ibytes2, &if_traffic_rec::ipackets2, true);
		reset_guard(snap, &acc, &if_traffic_rec::obytes2, &if_traffic_rec::opackets2, true);
	}
	if (ifd->ifd_pfe_stats != nullptr) {
		uint32_t t = if_pfe_stats_tsecs();
		ifd->ifd_pfe_stats->refresh = t != 0 ? t : 1;
	}
}

namespace {

struct guard_dir {
	uint64_t if_traffic_rec::*packets, if_traffic_rec::*bytes;
	const char *fmt;
};

bool fell_by_at_most(uint64_t now, uint64_t before, uint64_t most) { return now < before && before - now <= most; }

void restore(struct if_traffic_rec *t, const struct if_traffic_rec *prev, const guard_dir &d, int level, bool traced)
{
	if (traced)
		log(level, d.fmt, (unsigned long long)(t->*d.packets), (unsigned long long)(t->*d.bytes),
		    (unsigned long long)(prev->*d.packets), (unsigned long long)(prev->*d.bytes));
	t->*d.packets = prev->*d.packets;
	t->*d.bytes = prev->*d.bytes;
}

// Some engines' unit counters run backwards now and then: totals below the
// last ones published are taken back to them. On the ports of device types
// 77, 88 and 89 only a small fall is taken back; a large one is a reset.
void decrease_guard(const struct ifd_t *ifd, struct if_traffic_rec *t, const struct if_traffic_rec *prev)
{
	static const guard_dir dirs[] = {
		{ &if_traffic_rec::ipackets, &if_traffic_rec::ibytes, "Decrementing ingress stats [%qu %qu] restored to [%qu %qu]\n" },
		{ &if_traffic_rec::opackets, &if_traffic_rec::obytes, "Decrementing egress stats [%qu %qu] restored to [%qu %qu]\n" },
	};
	const bool traced = ifd != nullptr && (if_pfe_trace_flags(ifd) & 1) != 0;
	const uint16_t pt = ifd != nullptr ? ifd->ifd_media.ifm_porttype : 0;
	const bool small_only = pt == 77 || pt == 88 || pt == 89;
	for (const guard_dir &d : dirs) {
		if (small_only) {
			if (fell_by_at_most(t->*d.packets, prev->*d.packets, 1024))
				restore(t, prev, d, LOG_ERR, traced);
			if (fell_by_at_most(t->*d.bytes, prev->*d.bytes, 65536))
				restore(t, prev, d, LOG_ERR, traced);
		} else if (t->*d.packets < prev->*d.packets || t->*d.bytes < prev->*d.bytes)
			restore(t, prev, d, LOG_DEBUG, traced);
	}
}

} // namespace

void if_msg_ifl_stats_post_process(struct ifl_t *ifl, const struct if_traffic_rec *acc, bool guarded, const uint64_t *mcast)
{
	if (mcast != nullptr && ifl->ifl_pfe != nullptr && ifl->ifl_pfe->mcast_stats != nullptr)
		memcpy(ifl->ifl_pfe->mcast_stats, mcast, IFS_MCAST_COUNTERS_LEN);
	if (ifl->ifl_stats[IFL_ST_PFE] == nullptr &&
	    (ifl->ifl_stats[IFL_ST_PFE] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return;
	auto *cur = static_cast<struct if_traffic_rec *>(ifl->ifl_stats[IFL_ST_PFE]);
	uint8_t tail[sizeof(cur->tail)];
	memcpy(tail, cur->tail, sizeof(tail));
	*cur = *acc;
	cur->flags |= 0x85;
	memcpy(cur->tail, tail, sizeof(tail));
	// The read's whole sum is guarded, not each engine's share of it.
	if (struct if_traffic_rec *prev = ifl->ifl_pfe_stats != nullptr ? ifl->ifl_pfe_stats->prev : nullptr) {
		if (guarded)
			decrease_guard(ifl->ifl_dev, cur, prev);
		*prev = *cur;
	}
	if (ifl->ifl_stats[IFL_ST_PFE_BASE] != nullptr) {
		auto *snap = static_cast<struct if_traffic_rec *>(ifl->ifl_stats[IFL_ST_PFE_BASE]);
		reset_guard(snap, cur, &if_traffic_rec::ibytes, &if_traffic_rec::ipackets, false);
		reset_guard(snap, cur, &if_traffic_rec::obytes, &if_traffic_rec::opackets, false);
		reset_guard(snap, cur, &if_traffic_rec::ibytes2, &if_traffic_rec::ipackets2, false);
		reset_guard(snap, cur, &if_traffic_rec::obytes2, &if_traffic_rec::opackets2, false);
	}
}

// ---- the requests' callbacks ----

struct ifd_t *ifd_again(uint16_t index, uint32_t gen)
{
	struct ifd_t *ifd = ifd_get_by_index(index);
	return ifd != nullptr && ifd->ifd_gen == gen ? ifd : nullptr;
}

struct ifl_t *ifl_again(uint32_t index, uint32_t gen)
{
	struct ifl_t *ifl = ifl_get_by_index(index);
	return ifl != nullptr && ifl->ifl_gen == gen && ifl->ifl_dev != nullptr ? ifl : nullptr;
}

namespace {

void ifd_req_complete(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
	struct ifd_t *ifd = r->gone ? nullptr : ifd_again(r->ifd_index, r->ifd_gen);
	if (ifd != nullptr)
		if_msg_ifd_stats_post_process(ifd, r);
}

void ifd_req_destroy(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
	struct ifd_t *ifd = r->gone ? nullptr : ifd_again(r->ifd_index, r->ifd_gen);
	if (ifd != nullptr && ifd->ifd_pfe_stats != nullptr && ifd->ifd_pfe_stats->pending == req)
		ifd->ifd_pfe_stats->pending = nullptr;
}

// The unit's reply to the daemon that asked, from the counters as they now
// stand (a read that timed out hands out what was published before).
void ifl_answer(struct ifl_stats_req *r, struct ifl_t *ifl)
{
	struct ifallstats st = {};
	st.cur[0] = static_cast<const uint8_t *>(ifl->ifl_stats[IFL_ST_PFE]);
	st.base[0] = static_cast<const uint8_t *>(ifl->ifl_stats[IFL_ST_PFE_BASE]);
	async_ifl_pfestat_reply(&r->rts.common, ifl, &st);
}

} // namespace

void ifl_pfestat_complete(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	struct ifl_t *ifl = ifl_again(r->ifl_index, r->ifl_gen);
	if (ifl == nullptr)
		return;
	if_msg_ifl_stats_post_process(ifl, &r->acc, r->guarded, r->mcast);
}

namespace {

// Every ending of an asynchronous unit read answers its socket, unless the
// read was aborted.
void ifl_req_done(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	if ((req->cflags & PFESTAT_CF_ASYNC) == 0 || (req->flags & PFESTAT_F_ABORTED) != 0)
		return;
	struct ifl_t *ifl = ifl_again(r->ifl_index, r->ifl_gen);
	if (ifl != nullptr)
		ifl_answer(r, ifl);
}

} // namespace

void if_msg_iff_stats_post_process(struct iff_t *iff, const struct if_iff_counters *sums)
{
	// No memory: the family keeps what it showed before.
	if (iff->iff_rpf_stats[0] == nullptr &&
	    (iff->iff_rpf_stats[0] = malloc(sizeof(*sums), M_IFFRSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return;
	memcpy(iff->iff_rpf_stats[0], sums, sizeof(*sums));
}

namespace {

struct iff_t *iff_again(uint32_t ifl_index, uint32_t gen, uint8_t af)
{
	struct ifl_t *ifl = ifl_again(ifl_index, gen);
	return ifl != nullptr ? iff_find(ifl, af) : nullptr;
}

// Once every engine answered, the family found again takes the sums; a
// family number outside 1 to 80 names none.
void iff_req_complete(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct iff_stats_req *>(req);
	if (r->af < 1 || r->af > 80)
		return;
	struct iff_t *iff = iff_again(r->ifl_index, r->ifl_gen, r->af);
	if (iff != nullptr)
		if_msg_iff_stats_post_process(iff, &r->acc);
}

void iff_req_destroy(struct pfestat_req *req, void *)
{
	auto *r = reinterpret_cast<struct iff_stats_req *>(req);
	struct iff_t *iff = iff_again(r->ifl_index, r->ifl_gen, r->af);
	if (iff != nullptr && iff->iff_pfestat_pending == req)
		iff->iff_pfestat_pending = nullptr;
}

} // namespace

const struct pfestat_ops ifd_stats_ops = { nullptr, ifd_req_complete, nullptr, ifd_req_destroy };
const struct pfestat_ops ifl_stats_ops = { nullptr, ifl_pfestat_complete, ifl_req_done, nullptr };
const struct pfestat_ops iff_stats_ops = { nullptr, iff_req_complete, nullptr, iff_req_destroy };

// ---- reads ----

namespace {

// The accumulator of a new read starts at what departed engines counted.
void acc_start(struct if_traffic_rec *acc, const struct if_traffic_rec *residual, uint32_t flags)
{
	if (residual != nullptr)
		*acc = *residual;
	else
		bzero(acc, sizeof(*acc));
	acc->flags = flags;
}

struct pfestat_info read_info(uint16_t type, uint16_t kind)
{
	struct pfestat_info info = { 0, 0, type, kind };
	routecb_t *cb = current_rtcb;
	if (cb != nullptr && cb->rtcb_pfestati != nullptr)
		info = *static_cast<const struct pfestat_info *>(cb->rtcb_pfestati);
	info.subtype = kind;
	return info;
}

} // namespace

// A relayed read never joins a local one: the master asked for its own
// counters.
namespace {
bool serving_relay(void)
{
	routecb_t *cb = current_rtcb;
	return cb != nullptr && cb->rtcb_pfestati != nullptr &&
	    (static_cast<const struct pfestat_info *>(cb->rtcb_pfestati)->cflags & PFESTAT_CF_RELAY) != 0;
}
} // namespace

int if_pfestat_req_pending(struct pfestat_req *pending, struct pfestat_req **req)
{
	*req = serving_relay() ? nullptr : pending;
	return *req != nullptr ? 1 : 0;
}

int ifd_pfestat_req_pending(struct ifd_t *ifd, struct pfestat_req **req)
{
	return if_pfestat_req_pending(ifd->ifd_pfe_stats != nullptr ? ifd->ifd_pfe_stats->pending : nullptr, req);
}

int ifd_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifd_t *ifd)
{
	*out = nullptr;
	if (size < IFD_PFESTAT_REQ_MIN || size < sizeof(struct ifd_stats_req))
		return EINVAL;
	// Device reads always wait; only unit reads answer later.
	struct pfestat_info info = read_info(RTS_TYPE_IFDS, IFSTAT_TRAFFIC);
	info.cflags = 0;
	struct pfestat_req *req = pfestat_req_create(size, &info, &ifd_stats_ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
	r->ifd_index = ifd->ifd_index;
	r->ifd_gen = ifd->ifd_gen;
	*out = req;
	return 0;
}

int ifd_pfestat_req_wait(struct ifd_t *ifd, const char *, struct pfestat_req *req)
{
	struct if_pfe_ifd_stats *s = ifd->ifd_pfe_stats;
	// A relayed read is nobody's to join; a local one is, until it ends.
	if (s != nullptr && !serving_relay())
		s->pending = req;
	uint16_t index = ifd->ifd_index;
	uint32_t gen = ifd->ifd_gen;
	pfestat_req_ref(req);
	int error = pfestat_req_wait(req);
	auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
	bool gone = r->gone || ifd_again(index, gen) != ifd;
	pfestat_req_unref(req);
	return gone ? ENOENT : error;
}

void ifd_pfestat_req_free(struct pfestat_req *req) { pfestat_req_destroy(req); }

namespace {

// A device read; with `queues` the queue-level counters are asked for too
// (B-chip and queue sets, and the chassis queues when the device has them).
int ifd_read(struct ifd_t *ifd, bool queues, const char *timed_out = "if_pfe_pos_ifdstat: timed out\n")
{
	if (ifd == nullptr)
		return ENOENT;
	struct if_pfe_ifd_stats *s = if_pfe_ifd_stats_get(ifd);
	if (s == nullptr)
		return ENOMEM;
	struct pfestat_req *req;
	if (ifd_pfestat_req_pending(ifd, &req) == 0) {
		if (!stats_need_refresh(s->refresh))
			return 0;
		int error = ifd_pfestat_req_alloc(&req, sizeof(struct ifd_stats_req), ifd);
		if (error != 0)
			return error;
		auto *r = reinterpret_cast<struct ifd_stats_req *>(req);
		uint32_t flags;
		memcpy(&flags, ifd->ifd_counters + IFD_COUNTERS_FLAGS_OFF, sizeof(flags));
		acc_start(&r->acc, s->residual, flags);
		if (queues) {
			error = if_msg_ifd_bchip_stats(ifd, req);
			if (error == 0 && (s->q->flags2 & IF_QS_CHASSIS) != 0)
				error = if_msg_ifd_chassis_q_stats(ifd, req);
		}
		if (error == 0)
			error = if_msg_ifd_stats(ifd, req);
		if (error != 0) {
			ifd_pfestat_req_free(req);
			return error;
		}
	}
	int error = ifd_pfestat_req_wait(ifd, "ifdstat", req);
	if (error != 0 && error != ENOENT && error != EAGAIN && (if_pfe_trace_flags(ifd) & 1))
		log(LOG_DEBUG, "%s", timed_out);
	return error;
}

// Ethernet ports whose card counts traffic by STP state, and that have a
// record to count it on.
bool carries_stp_stats(struct ifd_t *ifd)
{
	const struct if_pfe_ge_softc *sc = if_pfe_ge_softc_of(ifd);
	return sc != nullptr && sc->pic_attr != nullptr && (sc->pic_attr->stats_a & 1) != 0 &&
	    ifd_get_stp_forw_state(ifd) != nullptr;
}

void if_pfe_stats_hooks_init(void *)
{
	if_stats_hooks.alloc_tlv_stat = if_pfe_alloc_tlv_stat;
	if_stats_hooks.free_tlv_stat = if_pfe_free_tlv_stat;
	if_stats_hooks.alloc_l_tlv_stat = if_pfe_alloc_l_tlv_stat;
	if_stats_hooks.free_l_tlv_stat = if_pfe_free_l_tlv_stat;
}

} // namespace

SYSINIT(if_pfe_stats_hooks, SI_SUB_PSEUDO, SI_ORDER_ANY, if_pfe_stats_hooks_init, nullptr);

uint8_t *if_pfe_alloc_tlv_stat(struct ifd_t *ifd, uint32_t *len)
{
	*len = if_pfe_get_tlv_stat_len(ifd);
	return *len != 0 ? static_cast<uint8_t *>(malloc(*len, M_TLV_STAT, M_NOWAIT | M_ZERO)) : nullptr;
}

// A unit's buffer: a bundle unit's, or the room its queue counters take.
uint8_t *if_pfe_alloc_l_tlv_stat(struct ifl_t *ifl, uint32_t *len)
{
	if (uint8_t *b = if_pfe_ae_alloc_l_tlv_stat(ifl, len))
		return b;
	*len = if_pfe_ifl_stat_buffer_len(ifl);
	if (*len == 0)
		return nullptr;
	auto *buf = static_cast<uint8_t *>(malloc(*len, M_IFSTAT, M_NOWAIT | M_ZERO));
	if (buf == nullptr)
		*len = 0;
	return buf;
}

void if_pfe_free_tlv_stat(uint8_t *buf) { free(buf, M_TLV_STAT); }
void if_pfe_free_l_tlv_stat(uint8_t *buf) { free(buf, M_IFSTAT); }

int ifd_get_traffic_stats(struct ifd_t *ifd) { return ifd_read(ifd, false); }

int if_pfe_ifd_stats_refresh(struct ifd_t *ifd, const char *timed_out)
{
	return ifd_read(ifd, if_pfe_ifd_qstats_of(ifd) != nullptr, timed_out);
}

int ifl_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, const struct pfestat_ops *ops, struct ifl_t *ifl,
    uint8_t kind)
{
	*out = nullptr;
	if (size < IFL_PFESTAT_REQ_MIN || size < sizeof(struct ifl_stats_req))
		return EINVAL;
	struct pfestat_info info = read_info(RTS_TYPE_IFLS, kind);
	// Only a daemon's own asynchronous read answers later; a relayed one waits.
	if ((info.cflags & (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY)) != PFESTAT_CF_ASYNC)
		info.cflags &= (uint16_t)~PFESTAT_CF_ASYNC;
	struct pfestat_req *req = pfestat_req_create(size, &info, ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	r->ifl_index = ifl->ifl_index;
	r->ifl_gen = ifl->ifl_gen;
	*out = req;
	return 0;
}

int ifl_pfestat_req_wait(struct ifl_t *ifl, const char *, struct pfestat_req *req)
{
	uint32_t index = ifl->ifl_index, gen = ifl->ifl_gen;
	bool async = (req->cflags & PFESTAT_CF_ASYNC) != 0;
	int error = pfestat_req_wait(req);
	if (async)
		return EAGAIN;     // answered at its end; the record is gone or will go by itself
	return ifl_again(index, gen) != ifl ? ENOENT : error;
}

void ifl_pfestat_req_free(struct pfestat_req *req) { pfestat_req_destroy(req); }

int ifl_pfestat_req_pending(struct ifl_t *ifl, struct pfestat_req **req)
{
	return if_pfestat_req_pending(ifl->ifl_pfe_stats != nullptr ? ifl->ifl_pfe_stats->pending : nullptr, req);
}

namespace {

// A waiting unit read: every reader holds the request; the first one out
// takes it off the unit, the last one frees it.
int ifl_read_wait(struct ifd_t *ifd, struct ifl_t *ifl, struct pfestat_req *req, const struct ifl_read_kind *rk)
{
	const bool traced = (if_pfe_trace_flags(ifd) & 1) != 0;
	pfestat_req_ref(req);
	int error = ifl_pfestat_req_wait(ifl, rk->who, req);
	if (error != ENOENT && ifl->ifl_pfe_stats != nullptr && ifl->ifl_pfe_stats->pending == req)
		ifl->ifl_pfe_stats->pending = nullptr;
	pfestat_req_unref(req);
	if (error == ENOENT)
		return ENOENT;
	if (error != 0 && traced)
		log(LOG_DEBUG, "%s: timed out\n", rk->who);
	return 0;   // a read that timed out goes on with what was published
}

} // namespace

int if_pfe_ifl_read(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, const struct ifl_read_kind *rk)
{
	struct if_pfe_ifl_stats *s = if_pfe_ifl_stats_get(ifl);
	if (s == nullptr)
		return ENOMEM;
	// The record a read hands out, zero until the engines' first totals.
	if (ifl->ifl_stats[IFL_ST_PFE] == nullptr &&
	    (ifl->ifl_stats[IFL_ST_PFE] = malloc(IFL_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return ENOMEM;
	struct pfestat_req *req;
	int error;
	// A waiting read of the same kind in flight is joined; an asynchronous
	// or relayed one always asks for its own.
	if (ifl_pfestat_req_pending(ifl, &req) != 0 && s->pending_kind == rk &&
	    (read_info(RTS_TYPE_IFLS, kind).cflags & (PFESTAT_CF_ASYNC | PFESTAT_CF_RELAY)) != PFESTAT_CF_ASYNC)
		return ifl_read_wait(ifd, ifl, req, rk);
	error = rk->alloc != nullptr ? rk->alloc(&req, rk->size, ifl, kind)
	                             : ifl_pfestat_req_alloc(&req, rk->size, rk->ops, ifl, kind);
	if (error != 0)
		return error;
	auto *r = reinterpret_cast<struct ifl_stats_req *>(req);
	acc_start(&r->acc, s->residual, 0);
	if ((req->cflags & PFESTAT_CF_ASYNC) != 0) {
		const auto *ui = static_cast<const struct ifl_pfestat_info *>(current_rtcb->rtcb_pfestati);
		r->rts.op = (uint8_t)op;
		r->rts.kind = kind;
		r->rts.seq = ui->seq;
		r->rts.words[0] = ui->words[0];
		r->rts.words[1] = ui->words[1];
		pfestat_req_track_socket(req, current_rtcb->rtcb_socket);
	}
	error = rk->send != nullptr ? rk->send(ifd, ifl, req) : 0;
	if (error == 0)
		error = if_msg_ifl_stats(ifl, ifl_can_span_fes(ifl) ? 1 : 0, req);
	if (error != 0) {
		ifl_pfestat_req_free(req);
		return error;
	}
	if ((req->cflags & PFESTAT_CF_ASYNC) != 0)
		return ifl_pfestat_req_wait(ifl, rk->who, req);   // EAGAIN: answered at its end
	if (!serving_relay()) {
		s->pending = req;
		s->pending_kind = rk;
	}
	return ifl_read_wait(ifd, ifl, req, rk);
}

int if_pfe_iflstat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	// A unit of a scheduled device is read with its queues, which it
	// must keep.
	const bool queued = if_pfe_ifl_queued(ifl->ifl_dev) != 0;
	if (queued && (ifl->ifl_pfe == nullptr || ifl->ifl_pfe->qstats == nullptr))
		return -1;
	if (op == IFR_CLEAR) {
		// The traffic snapshot is the interface model's copy.
		if (queued)
			if_pfe_ifl_qstats_clear(ifl);
		return 0;
	}
	static const struct ifl_read_kind plain = { sizeof(struct ifl_stats_req), &ifl_stats_ops, nullptr,
		"if_pfe_iflstat", nullptr };
	int error = if_pfe_ifl_read(ifd, op, ifl, kind, &plain);
	if (error != 0)
		return error;
	uint32_t n = 0;
	if (queued) {
		if_pfe_iflstat_get_remote_stats(
		    ifl->ifl_dev->ifd_pfe != nullptr ? ifl->ifl_dev->ifd_pfe->media_cfg.linkflags : 0, ifl);
		if (st == nullptr || st->tlv == nullptr)
			return -1;
		n = if_pfe_ifl_qstats_tlv_put(ifl, st->tlv, st->tlv_len);
	}
	if (st == nullptr || st->tlv == nullptr)
		return 0;
	n += if_pfe_ifl_mcast_tlv_put(ifl, st->tlv + n, st->tlv_len - n);
	if_pfe_ifl_check_tlv_overflow(ifl, "if_pfe_iflstat", n);
	st->tlv_len = n;
	return 0;
}

int iff_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct iff_t *iff)
{
	*out = nullptr;
	if (size < IFF_PFESTAT_REQ_MIN || size < sizeof(struct iff_stats_req))
		return EINVAL;
	struct pfestat_info info = read_info(RTS_TYPE_IFFS, IFSTAT_PFE);
	info.cflags = 0;      // family reads always wait
	struct pfestat_req *req = pfestat_req_create(size, &info, &iff_stats_ops);
	if (req == nullptr)
		return ENOMEM;
	auto *r = reinterpret_cast<struct iff_stats_req *>(req);
	r->ifl_index = iff->iff_ifl->ifl_index;
	r->ifl_gen = iff->iff_ifl->ifl_gen;
	r->af = iff->iff_af;
	*out = req;
	return 0;
}

int iff_pfestat_req_pending(struct iff_t *iff, struct pfestat_req **req)
{
	return if_pfestat_req_pending(iff != nullptr ? iff->iff_pfestat_pending : nullptr, req);
}

// Every waiter holds the request; the last one out releases it. A read that
// timed out leaves the sums that came in as the family's counters.
int iff_pfestat_req_wait(struct iff_t *iff, const char *, struct pfestat_req *req)
{
	auto *r = reinterpret_cast<struct iff_stats_req *>(req);
	const uint32_t index = r->ifl_index, gen = r->ifl_gen;
	const uint8_t af = r->af;
	if (!serving_relay())
		iff->iff_pfestat_pending = req;
	pfestat_req_ref(req);
	int error = pfestat_req_wait(req);
	const bool gone = iff_again(index, gen, af) != iff;
	if (error == ETIMEDOUT && !gone)
		iff_req_complete(req, nullptr);
	pfestat_req_unref(req);
	return gone ? ENOENT : error;
}

void iff_pfestat_req_free(struct pfestat_req *req) { pfestat_req_destroy(req); }

namespace {

template <typename T>
int stats_block_alloc(T **slot, bool on)
{
	if (!on) {
		if (*slot != nullptr)
			free(*slot, M_IFSTAT);
		*slot = nullptr;
		return 0;
	}
	if (*slot == nullptr)
		*slot = static_cast<T *>(malloc(sizeof(T), M_IFSTAT, M_NOWAIT | M_ZERO));
	return *slot != nullptr ? 0 : ENOMEM;
}

} // namespace

uint32_t if_pfe_stats_tlv_put(uint8_t *at, uint32_t room, uint16_t type, const void *value, uint32_t len)
{
	if (at == nullptr || room < 4 + len)
		return 0;
	uint16_t t = type, l = (uint16_t)(4 + len);
	memcpy(at, &t, 2);
	memcpy(at + 2, &l, 2);
	memcpy(at + 4, value, len);
	return 4 + len;
}

int if_pfe_ifd_precl_stats_alloc(struct ifd_pfe *rec, bool on)
{
	int e = stats_block_alloc(&rec->precl_stats, on);
	if (e == 0 && on)
		memset(rec->precl_stats->classes, 255, sizeof(rec->precl_stats->classes));
	return e;
}

int if_pfe_ifd_macsec_stats_alloc(struct ifd_pfe *rec, bool on) { return stats_block_alloc(&rec->macsec_stats, on); }

uint32_t if_pfe_ifd_precl_macsec_tlv_len(const struct ifd_pfe *rec)
{
	if (rec == nullptr)
		return 0;
	return (rec->precl_stats != nullptr ? PRECL_TLVS_LEN : 0) + (rec->macsec_stats != nullptr ? MACSEC_TLVS_LEN : 0);
}

uint32_t if_pfe_ifd_precl_macsec_tlv_put(const struct ifd_pfe *rec, uint8_t *at, uint32_t room)
{
	uint32_t off = 0;
	auto put = [&](uint16_t type, const void *v, uint32_t len) {
		off += if_pfe_stats_tlv_put(at + off, room - off, type, v, len);
	};
	if (const struct if_pfe_precl_stats *p = rec != nullptr ? rec->precl_stats : nullptr) {
		put(IFTLV_TYPE_PRECL_STATS_T, &p->cur, sizeof(p->cur));
		put(IFTLV_TYPE_PRECL_BASE_T, &p->base, sizeof(p->base));
		put(IFTLV_TYPE_PRECL_MAP_T, p->classes, sizeof(p->classes));
	}
	if (const struct if_pfe_macsec_stats *m = rec != nullptr ? rec->macsec_stats : nullptr) {
		put(IFTLV_TYPE_MACSEC_STATS_T, &m->cur, sizeof(m->cur));
		put(IFTLV_TYPE_MACSEC_BASE_T, &m->base, sizeof(m->base));
	}
	return off;
}

void if_pfe_ifd_precl_stats_clear(struct ifd_pfe *rec)
{
	if (rec != nullptr && rec->precl_stats != nullptr)
		rec->precl_stats->base = rec->precl_stats->cur;
}

void if_pfe_ifd_macsec_stats_clear(struct ifd_pfe *rec)
{
	if (rec != nullptr && rec->macsec_stats != nullptr)
		rec->macsec_stats->base = rec->macsec_stats->cur;
}

bool if_pfe_ifd_mcast_stats_on(const struct ifd_pfe *rec)
{
	return rec != nullptr && !rec->in_bundle && (rec->mcast_flags & 0x1) != 0 && rec->mcast_stats != nullptr;
}

uint32_t if_pfe_ifd_mcast_tlv_len(const struct ifd_pfe *rec)
{
	if (!if_pfe_ifd_mcast_stats_on(rec))
		return 0;
	return (4 + IFS_MCAST_COUNTERS_LEN) * (rec->mcast_base != nullptr ? 2 : 1);
}

uint32_t if_pfe_ifd_mcast_tlv_put(const struct ifd_pfe *rec, uint8_t *at, uint32_t room)
{
	if (!if_pfe_ifd_mcast_stats_on(rec))
		return 0;
	uint32_t off = if_pfe_stats_tlv_put(at, room, IFTLV_TYPE_MCAST_STATS_T, rec->mcast_stats, IFS_MCAST_COUNTERS_LEN);
	if (rec->mcast_base != nullptr)
		off += if_pfe_stats_tlv_put(at + off, room - off, IFTLV_TYPE_MCAST_BASE_T, rec->mcast_base,
		    IFS_MCAST_COUNTERS_LEN);
	return off;
}

void if_pfe_ifs_mcast_stats_clear(struct ifd_pfe *rec)
{
	if (rec == nullptr || rec->mcast_stats == nullptr)
		return;
	if (rec->mcast_base == nullptr &&
	    (rec->mcast_base = malloc(IFS_MCAST_COUNTERS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return;
	rec->mcast_halves = 2;
	memcpy(rec->mcast_base, rec->mcast_stats, IFS_MCAST_COUNTERS_LEN);
}

bool if_pfe_stat_put_tlv(struct ifallstats *st, uint32_t room, uint16_t type, const void *value, uint16_t len)
{
	const uint32_t total = (uint32_t)len + IF_TLV_HDR;
	if (st == nullptr || st->tlv == nullptr || total > 0xffff || st->tlv_len > room || room - st->tlv_len < total)
		return false;
	uint8_t *at = st->tlv + st->tlv_len;
	const uint16_t t = type, l = (uint16_t)total;
	memcpy(at, &t, 2);
	memcpy(at + 2, &l, 2);
	memcpy(at + IF_TLV_HDR, value, len);
	st->tlv_len += total;
	return true;
}

int if_pfe_ifd_statsop(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st)
{
	if (kind == IFSTAT_TYPE1)
		return -1;
	if (ifl != nullptr) {
		int error = if_pfe_iflstat(ifd, op, ifl, kind, st);
		if (error == 0 && op != IFR_CLEAR && ifl->ifl_stats[IFL_ST_PFE] != nullptr) {
			st->cur[0] = static_cast<const uint8_t *>(ifl->ifl_stats[IFL_ST_PFE]);
			st->base[0] = static_cast<const uint8_t *>(ifl->ifl_stats[IFL_ST_PFE_BASE]);
		}
		return error;
	}
	if (op == IFR_CLEAR) {
		if_pfe_ifd_precl_stats_clear(ifd->ifd_pfe);
		if_pfe_ifd_macsec_stats_clear(ifd->ifd_pfe);
		if (if_pfe_ifd_mcast_stats_on(ifd->ifd_pfe))
			if_pfe_ifs_mcast_stats_clear(ifd->ifd_pfe);
		return 0;
	}
	bool queues = kind != IFSTAT_TRAFFIC && if_pfe_ifd_qstats_of(ifd) != nullptr;
	int error = ifd_read(ifd, queues);
	if (error == 0 && st != nullptr && st->tlv != nullptr) {
		uint32_t room = st->tlv_len;
		uint32_t off = queues ? if_pfe_ifd_qstats_tlv_put(ifd, st->tlv, room) : 0;
		// The port's STP counters close its statistics where its card
		// counts them (and the buffer was sized for them).
		if (carries_stp_stats(ifd) && room - off >= 2 * STP_STATS_TLV_LEN) {
			uint8_t *at = st->tlv + off;
			get_stp_traffic_stats(ifd, &at, &off);
		}
		off += if_pfe_ifd_precl_macsec_tlv_put(ifd->ifd_pfe, st->tlv + off, room - off);
		off += if_pfe_ifd_mcast_tlv_put(ifd->ifd_pfe, st->tlv + off, room - off);
		st->tlv_len = off;
	}
	return error;
}

// ---- engines that leave ----

namespace {

void fold(struct if_traffic_rec **residual, struct if_traffic_rec **slot)
{
	if (*slot == nullptr)
		return;
	if (*residual == nullptr)
		*residual = rec_alloc();
	if (*residual != nullptr)
		if_add_ifstats_sum(*residual, *slot);
	bzero(*slot, sizeof(**slot));
}

// A unit's slot, then its circuits'.
void ifl_stats_platform_save(void *arg, struct ifl_t *ifl)
{
	uint32_t slot = *static_cast<uint32_t *>(arg);
	struct if_pfe_ifl_stats *s = ifl->ifl_pfe_stats;
	if (s != nullptr && slot < s->npeer)
		fold(&s->residual, &s->peer[slot]);
	ifvc_walk(ifl, ifvc_stats_platform_save, arg);
}

// A bundle's unit: the engine's bundle counters and its unit slot count
// the same traffic, so the residual takes the larger of the two once.
void save_aggr_ifl(void *arg, struct ifl_t *ifl)
{
	uint32_t slot = *static_cast<uint32_t *>(arg);
	struct pfe_peer_t *peer = pfe_index_to_peer((int)slot);
	struct if_pfe_ifl_stats *s = ifl->ifl_pfe_stats;
	struct if_traffic_rec *r = s != nullptr && slot < s->npeer ? s->peer[slot] : nullptr;
	if (struct if_pfe_aggr_ifl_ifstats *e = if_pfe_aggr_get_residual_src(ifl, peer); e != nullptr && r != nullptr) {
		// The record is packed: its counters are read and written by
		// value, never through a pointer.
		auto larger = [](uint64_t a, uint64_t b) { return a > b ? a : b; };
		e->ipackets = larger(r->ipackets, e->ipackets);
		e->ibytes = larger(r->ibytes, e->ibytes);
		e->opackets = larger(r->opackets, e->opackets);
		e->obytes = larger(r->obytes, e->obytes);
		r->ipackets = r->ibytes = r->opackets = r->obytes = 0;
	}
	if_pfe_aggr_ifl_store_residual_stats(peer, ifl);
	ifl_stats_platform_save(arg, ifl);
}

void if_pfe_ifd_traffic_stats_save(uint32_t slot, struct ifd_t *ifd)
{
	struct if_pfe_ifd_stats *s = ifd->ifd_pfe_stats;
	if (s != nullptr && slot < s->npeer)
		fold(&s->residual, &s->peer[slot]);
}

// A bundle's device: its traffic and queues, then its units.
void if_pfe_aggr_ifd_stats_save_callback(void *arg, struct ifd_t *ifd)
{
	uint32_t slot = *static_cast<uint32_t *>(arg);
	if_pfe_ifd_traffic_stats_save(slot, ifd);
	if_pfe_ifd_qstats_peer_save(ifd, slot);
	ifl_walk(ifd, save_aggr_ifl, arg);
}

void if_pfe_ifd_stats_platform_save(void *arg, struct ifd_t *ifd)
{
	if (is_aggregate_ifd(ifd)) {
		if_pfe_aggr_ifd_stats_save_callback(arg, ifd);
		return;
	}
	uint32_t slot = *static_cast<uint32_t *>(arg);
	if_pfe_ifd_traffic_stats_save(slot, ifd);
	if_pfe_ifd_qstats_peer_save(ifd, slot);
	ifl_walk(ifd, ifl_stats_platform_save, arg);
}

} // namespace

void if_pfe_stats_peer_save(int slot)
{
	if (slot < 0)
		return;
	uint32_t s = (uint32_t)slot;
	ifd_walk(if_pfe_ifd_stats_platform_save, &s);
}

struct if_traffic_rec *if_pfe_ifl_residual_get(struct ifl_t *ifl)
{
	struct if_pfe_ifl_stats *s = if_pfe_ifl_stats_get(ifl);
	if (s != nullptr && s->residual == nullptr)
		s->residual = rec_alloc();
	return s != nullptr ? s->residual : nullptr;
}

void if_add_ifstats_sum(struct if_traffic_rec *dst, const struct if_traffic_rec *src)
{
	dst->ibytes += src->ibytes;
	dst->obytes += src->obytes;
	dst->ipackets += src->ipackets;
	dst->opackets += src->opackets;
	dst->ibytes2 += src->ibytes2;
	dst->obytes2 += src->obytes2;
	dst->ipackets2 += src->ipackets2;
	dst->opackets2 += src->opackets2;
	dst->imcast += src->imcast;
	dst->omcast += src->omcast;
}

uint32_t if_pfe_get_tlv_stat_len(struct ifd_t *ifd)
{
	if (if_pfe_ms_ctx_of(ifd) != nullptr)
		return if_pfe_ms_stat_tlv_len(ifd);
	// An Ethernet port's driver writes the whole buffer itself.
	if (if_pfe_ge_stats_of(ifd) != nullptr)
		return if_pfe_ge_stat_buffer_len(ifd);
	return if_pfe_ifd_qstats_tlv_len(ifd) + (carries_stp_stats(ifd) ? 2 * STP_STATS_TLV_LEN : 0) +
	    (if_pfe_tun_ctx_of(ifd) != nullptr ? TUN_FIXED_TLV_LEN : 0) + if_pfe_ifd_precl_macsec_tlv_len(ifd->ifd_pfe) +
	    if_pfe_ifd_mcast_tlv_len(ifd->ifd_pfe) + (if_pfe_es_device(ifd) ? ES_STAT_TLV_LEN : 0) +
	    (ifd_is_demux(ifd) ? 4 + 8 : 0);
}
