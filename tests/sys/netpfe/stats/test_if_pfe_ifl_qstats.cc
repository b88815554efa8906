// Queue counters of the units of a scheduled port, with two engines: who
// keeps them by port and product, the blocks a unit's configuration makes,
// the requests a unit read sends, the replies that write the unit's
// current blocks (and those refused without touching a counter), and the
// TLVs and clear a daemon's read sees.
#include <initializer_list>
#include <new>

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stats.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/stats/if_pfe_qstats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ifm_wait.h"

using namespace pfet;

namespace {

constexpr uint16_t NQ = 8;
constexpr uint16_t PER_UNIT = 0x10;

struct uq_rig {
	struct socket *so = nullptr;
	fe f[2];
	int slot[2] = { -1, -1 };
	struct ifd_t *ifd = nullptr, *other = nullptr;
	struct ifl_t *ifl = nullptr, *stranger = nullptr;
	bool up = false;

	uq_rig()
	{
		if (!ifm_engines(f, slot, &so))
			return;
		ifd = port("ge-0/0/6");
		other = port("ge-0/0/7");
		if (ifd == nullptr || other == nullptr)
			return;
		ifl = ifl_get_by_index(ifmsgtest::add_unit(so, "ge-0/0/6", 0));
		stranger = ifl_get_by_index(ifmsgtest::add_unit(so, "ge-0/0/7", 0));
		up = ifl != nullptr && stranger != nullptr;
	}
	struct ifd_t *port(const char *name)
	{
		struct ifd_t *d = ifm_port(so, f[0], name);
		if (d == nullptr || ifm_wait(f[1], IF_MSG_IFD_MUP, d->ifd_index) < 0)
			return nullptr;
		mtx_lock(&Giant);
		if (d->ifd_pfe == nullptr && if_pfe_ifd_attach(d, nullptr) != 0)
			d = nullptr;
		mtx_unlock(&Giant);
		return d;
	}
	// The port scheduled per unit with NQ queues (and an ingress set).
	void schedule(uint16_t linkflags, uint16_t flags2 = 0)
	{
		mtx_lock(&Giant);
		ifd->ifd_pfe->media_cfg.linkflags = linkflags;
		ifd->ifd_media.ifm_nqueues = NQ;
		if_pfe_ifd_qstats_setup(ifd, NQ, 0, flags2);
		mtx_unlock(&Giant);
	}
	~uq_rig()
	{
		mtx_lock(&Giant);
		for (struct ifl_t *u : { ifl, stranger })
			if (u != nullptr)
				if_pfe_iflconfig_delete(u, 0, nullptr);
		for (struct ifd_t *d : { ifd, other })
			if (d != nullptr && d->ifd_pfe != nullptr) {
				d->ifd_pfe->media_cfg.linkflags = 0;
				if_pfe_ifdconfig_delete(d);
			}
		mtx_unlock(&Giant);
		for (const char *n : { "ge-0/0/6", "ge-0/0/7" })
			ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, n));
		if (so != nullptr)
			soclose(so);
	}
};

// On the heap: the two engines' message logs do not fit a test's stack.
struct rig_holder {
	uq_rig *p;
	rig_holder() : p(new (malloc(sizeof(uq_rig), M_TEMP, M_WAITOK | M_ZERO)) uq_rig()) {}
	~rig_holder()
	{
		p->~uq_rig();
		free(p, M_TEMP);
	}
};

struct if_pfe_q_area *blk(const struct ifl_t *ifl, int k)
{
	return ifl->ifl_pfe != nullptr && ifl->ifl_pfe->qstats != nullptr ?
	    static_cast<struct if_pfe_q_area *>(ifl->ifl_pfe->qstats->block[k]) : nullptr;
}


// A unit queue slice: queues first.. first + n - 1, counter 1 of each = v.
uint16_t uslice(uint8_t *b, uint32_t dev, uint32_t unit, uint16_t id, uint16_t first, uint16_t n, uint64_t v,
    uint32_t flags = 0, uint32_t word = 0x11223344)
{
	auto *m = reinterpret_cast<struct if_msg_ifd_q_stats *>(b);
	bzero(b, sizeof(*m) + n * sizeof(struct if_msg_q_rec));
	be32enc(&m->ifd_index, dev);
	be32enc(&m->unit, unit);
	be32enc(&m->flags, flags);
	be16enc(&m->req_id, id);
	be32enc(&m->member, IF_QSTATS_NO_CHILD);
	be16enc(&m->first, first);
	be16enc(&m->count, n);
	be32enc(&m->unit_word, word);
	auto *rec = reinterpret_cast<struct if_msg_q_rec *>(b + sizeof(*m));
	for (uint16_t k = 0; k < n; k++)
		be64enc(&rec[k].c1, v + first + k);
	return (uint16_t)(sizeof(*m) + n * sizeof(struct if_msg_q_rec));
}

} // namespace

// Who keeps a unit's queue counters: nobody on a port without a scheduler;
// on a scheduled one the generic code, except for the port types that keep
// none and those whose switch-product rule applies (this product is no
// switch); the driver takes the replies of its own port types.
KTEST(IfPfeIflQStats, WhoKeepsAUnitsQueueCounters)
{
	static const struct {
		uint16_t linkflags, porttype;
		uint8_t media;
		bool ifl, ifd, driver;
	} cases[] = {
		{ 0, 0, 3, false, false, false },
		{ PER_UNIT, 0, 3, true, true, false },
		{ 0x400, 0, 3, true, true, false },
		{ 0x4000, 0, 3, true, true, false },
		{ PER_UNIT, 0, 9, true, true, false },      // no router product either
		{ PER_UNIT, 21, 3, true, true, false },
		{ PER_UNIT, 51, 3, true, true, false },
		{ PER_UNIT, 29, 3, false, true, false },
		{ PER_UNIT, 64, 3, false, false, true },
		{ PER_UNIT, 73, 3, false, false, true },
		{ 0x400, 73, 3, false, false, false },      // the driver's only with a per-unit scheduler
		{ 0, 79, 3, false, false, true },
	};
	rig_holder h;
	uq_rig &r = *h.p;
	KT_ASSERT_TRUE(r.up);
	KT_EXPECT_FALSE(if_pfe_switch_product(qzv_product_type));
	const uint16_t pt = r.ifd->ifd_media.ifm_porttype;
	const uint8_t media = r.ifd->ifd_media.ifm_type;
	for (const auto &c : cases) {
		printf("case: linkflags 0x%x porttype %u media %u\n", c.linkflags, c.porttype, c.media);
		mtx_lock(&Giant);
		r.ifd->ifd_pfe->media_cfg.linkflags = c.linkflags;
		r.ifd->ifd_media.ifm_porttype = c.porttype;
		r.ifd->ifd_media.ifm_type = c.media;
		KT_EXPECT_EQ(if_pfe_ifl_generic_q_stats_needed(r.ifd, r.ifl), c.ifl);
		KT_EXPECT_EQ(if_pfe_ifd_generic_q_stats_needed(r.ifd), c.ifd);
		KT_EXPECT_EQ(if_pfe_driver_handles_ifd_q_stats(r.ifd), c.driver);
		mtx_unlock(&Giant);
	}
	mtx_lock(&Giant);
	r.ifd->ifd_media.ifm_porttype = pt;
	r.ifd->ifd_media.ifm_type = media;
	r.ifd->ifd_pfe->media_cfg.linkflags = 0;
	mtx_unlock(&Giant);
}

// A port may take a per-unit scheduler only where its card's attributes
// allow one: the board's front panel registers none, a port scheduler
// attribute with bit 0 allows it, and the shared and hierarchical kinds
// need the card's generic flags.
KTEST(IfPfeIflQStats, SchedulersNeedTheCardsConsent)
{
	rig_holder h;
	uq_rig &r = *h.p;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	const uint32_t pic = ifd_pic_type(r.ifd);
	const uint16_t pt = r.ifd->ifd_media.ifm_porttype;
	KT_EXPECT_EQ(if_pfe_check_scheduler_legal(r.ifd), 0);
	KT_EXPECT_EQ(if_pfe_check_shared_scheduler_legal(r.ifd), 0);
	KT_EXPECT_EQ(if_pfe_check_hier_scheduler_legal(r.ifd), 0);
	const uint32_t no = 0, yes = 1;
	KT_EXPECT_EQ(attrib_port_store(pic, pt, 12, sizeof(no), &no), 0);
	KT_EXPECT_EQ(if_pfe_check_scheduler_legal(r.ifd), 0);
	KT_EXPECT_EQ(attrib_port_delete(pic, pt, 12), 0);
	KT_EXPECT_EQ(attrib_port_store(pic, pt, 12, sizeof(yes), &yes), 0);
	KT_EXPECT_EQ(if_pfe_check_scheduler_legal(r.ifd), 1);
	KT_EXPECT_EQ(if_pfe_check_shared_scheduler_legal(r.ifd), 0);
	KT_EXPECT_EQ(attrib_port_delete(pic, pt, 12), 0);
	mtx_unlock(&Giant);
}

// A unit of a scheduled port keeps two blocks of its device's queues (four
// with an ingress set) from its first configuration, and its statistics
// TLVs take their room; one of an unscheduled port keeps none; a delete
// frees them.
KTEST(IfPfeIflQStats, AScheduledUnitsConfigurationMakesItsBlocks)
{
	static const struct {
		uint16_t linkflags, flags2;
		int blocks;
		uint32_t tlv_len;
	} cases[] = {
		{ 0, 0, 0, 0 },
		{ PER_UNIT, 0, 2, 496 * NQ + 104 },
		{ PER_UNIT, IF_QS_INGRESS, 4, 496 * 2 * NQ + 104 },
	};
	rig_holder h;
	uq_rig &r = *h.p;
	KT_ASSERT_TRUE(r.up);
	for (const auto &c : cases) {
		printf("case: linkflags 0x%x flags2 0x%x\n", c.linkflags, c.flags2);
		r.schedule(c.linkflags, c.flags2);
		mtx_lock(&Giant);
		KT_EXPECT_EQ(if_pfe_iflconfig_change(r.ifl, 0, nullptr), 0);
		int n = 0;
		for (int k = 0; k < 4; k++)
			if (struct if_pfe_q_area *a = blk(r.ifl, k)) {
				n++;
				KT_EXPECT_EQ(a->nqueues, NQ);
				KT_EXPECT_EQ(a->q[NQ - 1].q[0], 0u);
			}
		KT_EXPECT_EQ(n, c.blocks);
		KT_EXPECT_EQ(r.ifl->ifl_pfe != nullptr ? r.ifl->ifl_pfe->stat_tlv_len : 0u, c.tlv_len);
		// 8 queues: 16 + 248 x 8 = 2000 bytes a block.
		KT_EXPECT_EQ(sizeof(struct if_pfe_q_area) + NQ * sizeof(struct if_pfe_q_block), 2000u);
		// The device's queues change: the unit's blocks follow.
		if (c.blocks != 0) {
			r.ifd->ifd_media.ifm_nqueues = NQ / 2;
			KT_EXPECT_EQ(if_pfe_iflconfig_change(r.ifl, 0, nullptr), 0);
			KT_EXPECT_EQ(blk(r.ifl, IFL_QS_EGRESS)->nqueues, NQ / 2);
			KT_EXPECT_EQ(r.ifl->ifl_pfe->stat_tlv_len, (c.tlv_len - 104) / 2 + 104);
			r.ifd->ifd_media.ifm_nqueues = NQ;
		}
		KT_EXPECT_EQ(if_pfe_iflconfig_delete(r.ifl, 0, nullptr), 0);
		KT_EXPECT_TRUE(r.ifl->ifl_pfe == nullptr);
		mtx_unlock(&Giant);
	}
}

// A unit read of a scheduled port asks both engines for the unit's queues
// (and its ingress queues), keyed by the unit; each slice replaces its
// queues in the unit's current block, or adds into them when the reply
// says so, and only the one that ends the queues completes an engine's
// part. A daemon's read sees the blocks as TLVs; a clear copies them into
// the snapshots.
KTEST(IfPfeIflQStats, UnitReadsAskForTheQueuesAndTakeTheReplies)
{
	rig_holder h;
	uq_rig &r = *h.p;
	KT_ASSERT_TRUE(r.up);
	r.schedule(PER_UNIT, IF_QS_INGRESS);
	// The engines take what they were sent before a read is asked.
	for (int t = 0; t < 10; t++) {
		r.f[0].poll();
		r.f[1].poll();
		run(1);
	}
	mtx_lock(&Giant);
	KT_ASSERT_EQ(if_pfe_iflconfig_change(r.ifl, 0, nullptr), 0);
	const uint32_t dev = r.ifd->ifd_index, unit = r.ifl->ifl_index;
	struct pfestat_req *req = nullptr;
	KT_ASSERT_EQ(ifl_pfestat_req_alloc(&req, sizeof(struct ifl_stats_req) > IFL_PFESTAT_REQ_MIN ? (uint32_t)sizeof(struct ifl_stats_req) : IFL_PFESTAT_REQ_MIN, &ifl_stats_ops, r.ifl, IFSTAT_PFE), 0);
	int from[2] = { r.f[0].ngot, r.f[1].ngot };
	KT_EXPECT_EQ(if_msg_ifl_stats(r.ifl, 0, req), 0);
	for (int i = 0; i < 2; i++)
		for (uint16_t st : { IF_MSG_IFL_QUEUE_STATS, IF_MSG_IFL_INGRESS_QUEUE_STATS, IF_MSG_IFL_STATS })
			KT_EXPECT_TRUE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, st, unit, (uint32_t)r.slot[i]));
	const uint16_t id = req->id;
	mtx_unlock(&Giant);
	for (int t = 0; t < 5; t++) {
		r.f[0].poll();
		r.f[1].poll();
		run(1);
	}
	for (int i = 0; i < 2; i++) {
		int seen = 0;
		for (int k = from[i]; k < r.f[i].ngot; k++) {
			const msg &g = r.f[i].got[k];
			if (g.type != IPC_MSG_TYPE_IFM ||
			    (g.subtype != IF_MSG_IFL_QUEUE_STATS && g.subtype != IF_MSG_IFL_INGRESS_QUEUE_STATS))
				continue;
			KT_EXPECT_EQ(g.subtype, seen == 0 ? IF_MSG_IFL_QUEUE_STATS : IF_MSG_IFL_INGRESS_QUEUE_STATS);
			KT_EXPECT_EQ(g.length, 12u);
			KT_EXPECT_EQ(g.w(0), dev);
			KT_EXPECT_EQ(g.w(1), unit);
			KT_EXPECT_EQ(be16dec(g.body + 8), id);
			KT_EXPECT_EQ(be16dec(g.body + 10), 0u);
			seen++;
		}
		KT_EXPECT_EQ(seen, 2);
	}

	// Replies that do not fit are refused (or dropped) and count nothing.
	static uint8_t b[4096];
	struct if_pfe_q_area *eg = blk(r.ifl, IFL_QS_EGRESS), *in = blk(r.ifl, IFL_QS_INGRESS);
	KT_ASSERT_TRUE(eg != nullptr && in != nullptr);
	uint16_t len = uslice(b, dev, unit, id, 4, 5, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, len), EINVAL);    // past the queues
	len = uslice(b, dev, r.stranger->ifl_index, id, 0, 4, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, len), ENOENT);    // a unit the read did not ask for
	len = uslice(b, dev, unit, id, 0, 4, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, (uint16_t)(len - 1)), EINVAL);   // cut short
	len = uslice(b, dev, unit, (uint16_t)(id + 1), 0, 4, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, len), 0);         // no such read
	for (uint16_t q = 0; q < NQ; q++)
		KT_EXPECT_EQ(eg->q[q].q[0], 0u);

	// Engine 0 in two slices, then again (replacing); engine 1 adds.
	len = uslice(b, dev, unit, id, 0, 4, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, len), 0);
	mtx_lock(&Giant);
	KT_EXPECT_TRUE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_IFL_QUEUE_STATS, unit, (uint32_t)r.slot[0]));
	mtx_unlock(&Giant);
	len = uslice(b, dev, unit, id, 4, 4, 100);
	KT_EXPECT_EQ(ifm_deliver(r.slot[0], IF_MSG_IFL_QUEUE_STATS, b, len), 0);
	mtx_lock(&Giant);
	KT_EXPECT_FALSE(pfestat_req_owes(req, IPC_MSG_TYPE_IFM, IF_MSG_IFL_QUEUE_STATS, unit, (uint32_t)r.slot[0]));
	mtx_unlock(&Giant);
	for (uint16_t q = 0; q < NQ; q++)
		KT_EXPECT_EQ(eg->q[q].q[0], 100u + q);
	uint32_t word;
	memcpy(&word, eg->header + 2, sizeof(word));
	KT_EXPECT_EQ(word, 0x11223344u);
	len = uslice(b, dev, unit, id, 0, 8, 1000, 0x800);
	KT_EXPECT_EQ(ifm_deliver(r.slot[1], IF_MSG_IFL_QUEUE_STATS, b, len), 0);
	for (uint16_t q = 0; q < NQ; q++)
		KT_EXPECT_EQ(eg->q[q].q[0], 1100u + 2 * q);
	KT_EXPECT_EQ(r.ifl->ifl_pfe->qstats->flags, 0x800u);
	len = uslice(b, dev, unit, id, 0, 8, 7);
	KT_EXPECT_EQ(ifm_deliver(r.slot[1], IF_MSG_IFL_INGRESS_QUEUE_STATS, b, len), 0);
	KT_EXPECT_EQ(in->q[7].q[0], 14u);
	KT_EXPECT_EQ(eg->q[7].q[0], 1114u);

	// The TLVs: flags, egress and its snapshot, ingress and its snapshot.
	mtx_lock(&Giant);
	static uint8_t t[8192];
	const uint32_t room = r.ifl->ifl_pfe->stat_tlv_len;
	uint32_t n = if_pfe_ifl_qstats_tlv_put(r.ifl, t, room);
	KT_EXPECT_EQ(n, 8u + 4 * (4 + 2000));
	KT_EXPECT_TRUE(n <= room);
	static const uint16_t types[] = { 179, 107, 108, 173, 174 };
	uint32_t off = 0;
	for (uint16_t type : types) {
		uint16_t tt, tl;
		memcpy(&tt, t + off, 2);
		memcpy(&tl, t + off + 2, 2);
		KT_EXPECT_EQ(tt, type);
		off += tl;
	}
	struct if_pfe_q_area *base = blk(r.ifl, IFL_QS_EGRESS_BASE);
	KT_EXPECT_EQ(base->q[7].q[0], 0u);
	if_pfe_ifl_qstats_clear(r.ifl);
	KT_EXPECT_EQ(base->q[7].q[0], 1114u);
	KT_EXPECT_EQ(blk(r.ifl, IFL_QS_INGRESS_BASE)->q[7].q[0], 14u);
	// A unit scheduled on its own sent what left its queues.
	static uint8_t traffic[IFL_STATS_BYTES];
	void *saved = r.ifl->ifl_stats[IFL_ST_PFE];
	const uint8_t encaps = r.ifl->ifl_encaps;
	r.ifl->ifl_stats[IFL_ST_PFE] = traffic;
	auto *tr = reinterpret_cast<struct if_traffic_rec *>(traffic);
	for (uint16_t q = 0; q < NQ; q++) {
		eg->q[q].q[4] = 10 + q;           // counter 5: packets out
		eg->q[q].q[5] = 1000;             // counter 6: bytes out
		eg->q[q].q[6] = (1ull << 32) + 1; // counter 7: only its low half counts
	}
	r.ifl->ifl_encaps = 28;
	if_pfe_iflstat_get_remote_stats(PER_UNIT, r.ifl);      // without 0x80: untouched
	KT_EXPECT_EQ(tr->opackets, 0u);
	if_pfe_iflstat_get_remote_stats(PER_UNIT | 0x80, r.ifl);
	KT_EXPECT_EQ(tr->opackets, 10u * NQ + 28);
	KT_EXPECT_EQ(tr->obytes, 1000u * NQ);
	KT_EXPECT_EQ(tr->b, (uint32_t)NQ);
	r.ifl->ifl_encaps = 2;
	tr->opackets = 0;
	if_pfe_iflstat_get_remote_stats(PER_UNIT | 0x80, r.ifl);   // not an encapsulation counted so
	KT_EXPECT_EQ(tr->opackets, 0u);
	r.ifl->ifl_encaps = encaps;
	r.ifl->ifl_stats[IFL_ST_PFE] = saved;
	// With the device's multicast statistics on, the unit's multicast
	// counters follow its queues in the same buffer.
	KT_EXPECT_EQ(if_pfe_ifl_stat_buffer_len(r.ifl), room);
	static uint8_t mc[IFS_MCAST_COUNTERS_LEN];
	mc[0] = 9;
	void *saved_mc = r.ifl->ifl_pfe->mcast_stats;
	const uint32_t saved_flags = r.ifd->ifd_pfe->mcast_flags;
	r.ifl->ifl_pfe->mcast_stats = mc;
	KT_EXPECT_EQ(if_pfe_ifl_stat_buffer_len(r.ifl), room);      // the device's flag is off
	KT_EXPECT_EQ(if_pfe_ifl_mcast_tlv_put(r.ifl, t + n, sizeof(t) - n), 0u);
	r.ifd->ifd_pfe->mcast_flags |= 0x1;
	KT_EXPECT_EQ(if_pfe_ifl_stat_buffer_len(r.ifl), room + 4 + IFS_MCAST_COUNTERS_LEN);
	KT_EXPECT_EQ(if_pfe_ifl_mcast_tlv_put(r.ifl, t + n, sizeof(t) - n), 4 + IFS_MCAST_COUNTERS_LEN);
	uint16_t mt;
	memcpy(&mt, t + n, 2);
	KT_EXPECT_EQ(mt, IFTLV_TYPE_MCAST_STATS_T);
	KT_EXPECT_EQ(t[n + 4], 9);
	r.ifd->ifd_pfe->mcast_flags = saved_flags;
	r.ifl->ifl_pfe->mcast_stats = saved_mc;
	// Less room than the TLVs take: only what fits.
	KT_EXPECT_EQ(if_pfe_ifl_qstats_tlv_put(r.ifl, t, 8 + 4 + 2000 + 10), 8u + 4 + 2000);
	pfestat_req_destroy(req);
	mtx_unlock(&Giant);
}
