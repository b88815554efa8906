// A bundle unit's counters by engine: each engine's last bundle counters
// are kept in the unit's tree by card address; when the engine leaves for
// good its share goes into the unit's residual once (its unit slot counts
// the same traffic), later saves add nothing, and engines of types that do
// not report them, or a platform that keeps no counters by engine, leave
// no entries. A bundle device's engine slot never shrinks, and a bundle
// read's completion adds this kernel's own transmissions to the member
// that carried them.
#include <initializer_list>
#include <utility>

#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/stats/if_pfe_ae_stats.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/stats/if_pfe_agg_stats.h"
#include "sys/netpfe/stats/if_pfe_stats.h"
#include "sys/netpfe/stats/if_pfe_stats_var.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/sys/endian.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netpfe/pfe_fixture.h"

using namespace pfet;

namespace {

// Two engines online, whose type reports bundle counters; the bundle ae0
// with unit 0 and a plain port's unit.
struct agg_rig {
	ifreqtest::ctx_fixture f;
	fe e[2];
	int slot[2] = { -1, -1 };
	struct ifd_t *ae = nullptr, *port = nullptr;
	struct ifl_t *unit = nullptr, *plain = nullptr;
	const struct peertype_attr *saved_attr = nullptr;
	struct peertype_attr attr = {};
	bool up = false;

	agg_rig()
	{
		saved_attr = peertype_info[FPC].attributes;
		if (saved_attr != nullptr)
			attr = *saved_attr;
		attr.capabilities |= PEERTYPE_CAP_AGG_STATS;
		peertype_info[FPC].attributes = &attr;
		if (!listen())
			return;
		for (int i = 0; i < 2; i++) {
			if (!bring_up(e[i], (uint32_t)i))
				return;
			slot[i] = peer_index(peer_of(FPC, (uint32_t)i));
		}
		mtx_lock(&Giant);
		struct ifd_req r = f.dev("ae0");
		uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 };
		struct ifd_attrs a = {};
		a.lladdr = sdl;
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 29;
		r.attrs = &a;
		if (ifd_request(IFR_ADD, &r, &ae) == 0)
			unit = f.add_unit(ae, 0);
		port = f.add_dev("ge-0/0/7");
		plain = port != nullptr ? f.add_unit(port, 0) : nullptr;
		up = unit != nullptr && plain != nullptr && if_pfe_agg_bundle_create(unit) != nullptr &&
		    slot[0] >= 0 && slot[1] >= 0;
		mtx_unlock(&Giant);
	}
	~agg_rig()
	{
		mtx_lock(&Giant);
		if (unit != nullptr)
			if_pfe_agg_bundle_destroy(unit);
		for (auto [d, name] : { std::pair{ ae, "ae0" }, { port, "ge-0/0/7" } }) {
			if (d == nullptr)
				continue;
			struct ifd_req r = f.dev(name);
			ifd_request(IFR_DELETE, &r, &d);
		}
		mtx_unlock(&Giant);
		peertype_info[FPC].attributes = saved_attr;
	}
	// Engine i's bundle counters for the unit, as its reply carries them.
	int report(int i, uint64_t ipackets, uint64_t ibytes, uint64_t opackets, uint64_t obytes)
	{
		struct if_msg_agg_ifl_stats_reply m = {};
		m.ipackets = ipackets;
		m.ibytes = ibytes;
		m.opackets = opackets;
		m.obytes = obytes;
		m.c24 = m.c48 = 999;    // not kept
		mtx_lock(&Giant);
		int error = if_pfe_agg_stats_handle(slot[i], unit, &m);
		mtx_unlock(&Giant);
		return error;
	}
	// Engine i's unit slot, as its unit statistics replies leave it.
	void unit_slot(struct ifl_t *u, int i, uint64_t ipackets, uint64_t obytes)
	{
		mtx_lock(&Giant);
		struct if_pfe_ifl_stats *s = if_pfe_ifl_stats_get(u);
		if (s != nullptr && (uint32_t)slot[i] < s->npeer) {
			if (s->peer[slot[i]] == nullptr)
				s->peer[slot[i]] = static_cast<struct if_traffic_rec *>(
				    malloc(sizeof(struct if_traffic_rec), M_IFSTAT, M_WAITOK | M_ZERO));
			s->peer[slot[i]]->ipackets = ipackets;
			s->peer[slot[i]]->obytes = obytes;
		}
		mtx_unlock(&Giant);
	}
	const struct if_pfe_aggr_ifl_ifstats *entry(int i)
	{
		mtx_lock(&Giant);
		const struct if_pfe_aggr_ifl_ifstats *e = if_pfe_aggr_get_residual_src(unit, pfe_index_to_peer(slot[i]));
		mtx_unlock(&Giant);
		return e;
	}
	struct if_traffic_rec residual(struct ifl_t *u)
	{
		struct if_traffic_rec t = {};
		mtx_lock(&Giant);
		if (u->ifl_pfe_stats != nullptr && u->ifl_pfe_stats->residual != nullptr)
			t = *u->ifl_pfe_stats->residual;
		mtx_unlock(&Giant);
		return t;
	}
	void save(int i)
	{
		mtx_lock(&Giant);
		if_pfe_stats_peer_save(slot[i]);
		mtx_unlock(&Giant);
	}
};

} // namespace

// Each engine has its own entry, replaced by its next reply, never summed.
KTEST(IfPfeAggStats, EachEngineKeepsItsLastBundleCounters)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(r.report(0, 1, 100, 2, 200), 0);
	KT_ASSERT_EQ(r.report(1, 5, 500, 6, 600), 0);
	KT_ASSERT_EQ(r.report(0, 10, 1000, 20, 2000), 0);
	const struct if_pfe_aggr_ifl_ifstats *a = r.entry(0), *b = r.entry(1);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && a != b);
	KT_EXPECT_EQ(a->ipackets, 10u);
	KT_EXPECT_EQ(a->ibytes, 1000u);
	KT_EXPECT_EQ(a->opackets, 20u);
	KT_EXPECT_EQ(a->obytes, 2000u);
	KT_EXPECT_EQ(b->ipackets, 5u);
	KT_EXPECT_EQ(b->obytes, 600u);
	// A unit that is no bundle has no tree, and its replies leave nothing.
	struct if_msg_agg_ifl_stats_reply m = {};
	m.ipackets = 1;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_pfe_agg_stats_handle(r.slot[0], r.plain, &m), ENOENT);
	KT_EXPECT_TRUE(if_pfe_aggr_get_stats_addr(r.plain, nullptr) == nullptr);
	KT_EXPECT_TRUE(if_pfe_aggr_get_residual_src(r.plain, pfe_index_to_peer(r.slot[0])) == nullptr);
	mtx_unlock(&Giant);
}

// An engine that leaves for good: its bundle share stays in the unit's
// totals once, though its unit slot counted the same traffic; a second
// save adds nothing; the other engine's share is kept when it leaves too.
KTEST(IfPfeAggStats, ADepartedEnginesShareStaysOnceInTheBundleUnit)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(r.report(0, 10, 1000, 20, 2000), 0);
	r.unit_slot(r.unit, 0, 10, 2000);
	KT_ASSERT_EQ(r.report(1, 5, 500, 6, 600), 0);
	r.unit_slot(r.unit, 1, 5, 600);

	// Engine 0 goes through the peer's own close.
	r.e[0].disconnect();
	KT_ASSERT_TRUE(wait_state(FPC, 0, PFE_MGMT_CLOSED, 30 * hz));
	struct if_traffic_rec t = r.residual(r.unit);
	KT_EXPECT_EQ(t.ipackets, 10u);
	KT_EXPECT_EQ(t.ibytes, 1000u);
	KT_EXPECT_EQ(t.opackets, 20u);
	KT_EXPECT_EQ(t.obytes, 2000u);

	r.save(0);
	t = r.residual(r.unit);
	KT_EXPECT_EQ(t.ipackets, 10u);
	KT_EXPECT_EQ(t.obytes, 2000u);

	r.save(1);
	t = r.residual(r.unit);
	KT_EXPECT_EQ(t.ipackets, 15u);
	KT_EXPECT_EQ(t.ibytes, 1500u);
	KT_EXPECT_EQ(t.opackets, 26u);
	KT_EXPECT_EQ(t.obytes, 2600u);
	r.save(1);
	KT_EXPECT_EQ(r.residual(r.unit).obytes, 2600u);
}

// The slot and the entry hold one engine's counts taken at different
// times: the later (larger) count is kept, once. An engine without an
// entry leaves its unit slot as any unit's.
KTEST(IfPfeAggStats, TheLaterOfSlotAndEntryIsKept)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(r.report(0, 10, 1000, 20, 2000), 0);
	r.unit_slot(r.unit, 0, 12, 1900);
	r.unit_slot(r.unit, 1, 7, 70);
	r.unit_slot(r.plain, 0, 3, 30);
	r.save(0);
	struct if_traffic_rec t = r.residual(r.unit);
	KT_EXPECT_EQ(t.ipackets, 12u);
	KT_EXPECT_EQ(t.ibytes, 1000u);
	KT_EXPECT_EQ(t.obytes, 2000u);
	KT_EXPECT_EQ(r.residual(r.plain).ipackets, 3u);
	r.save(1);
	t = r.residual(r.unit);
	KT_EXPECT_EQ(t.ipackets, 19u);
	KT_EXPECT_EQ(t.obytes, 2070u);
}

// No entries from engines of a type that does not report bundle counters,
// nor when the platform keeps no counters by engine; the unit slot is then
// what a save keeps.
KTEST(IfPfeAggStats, NoEntriesWithoutTheTypesCapabilityOrThePlatforms)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	r.attr.capabilities &= ~PEERTYPE_CAP_AGG_STATS;
	KT_EXPECT_EQ(r.report(0, 10, 1000, 20, 2000), 0);
	KT_EXPECT_TRUE(r.entry(0) == nullptr);
	r.attr.capabilities |= PEERTYPE_CAP_AGG_STATS;
	if_pfe_platform_peer_stats = false;
	KT_EXPECT_EQ(r.report(1, 5, 500, 6, 600), 0);
	if_pfe_platform_peer_stats = true;
	KT_EXPECT_TRUE(r.entry(1) == nullptr);
	r.unit_slot(r.unit, 0, 4, 40);
	r.save(0);
	KT_EXPECT_EQ(r.residual(r.unit).ipackets, 4u);
	KT_EXPECT_EQ(r.residual(r.unit).obytes, 40u);
}

// The tree keeps every card's entry apart, however many there are.
KTEST(IfPfeAggStats, TheTreeFindsEveryCard)
{
	struct avlt_desc *d = avlt_init_desc(if_pfe_aggr_ifl_ifstats_init);
	KT_ASSERT_TRUE(d != nullptr);
	struct if_pfe_aggr_ifl_ifstats k = {};
	for (uint32_t i = 0; i < 40; i++) {
		k.key = (i * 7919u) % 1000u;     // neither ascending nor descending
		k.ipackets = i;
		avlt_lookup_and_add_entry(d, &k);
	}
	int found = 0;
	for (uint32_t i = 0; i < 40; i++) {
		k.key = (i * 7919u) % 1000u;
		auto *e = reinterpret_cast<struct if_pfe_aggr_ifl_ifstats *>(avlt_lookup_entry(d, &k));
		found += e != nullptr && e->key == k.key && e->ipackets == i;
	}
	k.key = 1001;
	KT_EXPECT_TRUE(avlt_lookup_entry(d, &k) == nullptr);
	KT_EXPECT_EQ(found, 40);
	avlt_remove_all_entries(d);
	free(d, M_IFSTAT);
}

namespace {

// Engine i answers a device read of `dev` with `ipackets`.
int device_answer(agg_rig &r, struct ifd_t *dev, int i, uint64_t ipackets)
{
	mtx_lock(&Giant);
	struct pfestat_info info = { 0, 0, 0, 0 };
	struct pfestat_req *req = pfestat_req_create(sizeof(struct ifd_stats_req), &info, &ifd_stats_ops);
	int error = req == nullptr || if_pfe_ifd_stats_get(dev) == nullptr ? ENOMEM : 0;
	if (error == 0) {
		auto *d = reinterpret_cast<struct ifd_stats_req *>(req);
		d->ifd_index = dev->ifd_index;
		d->ifd_gen = dev->ifd_gen;
		struct pfestat_mask owed = pfestat_mask_for_peers();
		pfestat_mask_set(&owed, (uint32_t)r.slot[i]);
		pfestat_req_expect(req, IPC_MSG_TYPE_IFM, IF_MSG_IFD_STATS, 0, owed);
		static uint8_t msg[PFE_IPC_HDR_LEN + sizeof(struct if_msg_ifd_stats_reply)];
		bzero(msg, sizeof(msg));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = IPC_MSG_TYPE_IFM;
		h->subtype = IF_MSG_IFD_STATS;
		h->length = sizeof(struct if_msg_ifd_stats_reply);
		auto *m = reinterpret_cast<struct if_msg_ifd_stats_reply *>(msg + PFE_IPC_HDR_LEN);
		be32enc(&m->ifd_index, dev->ifd_index);
		be16enc(&m->req_id, req->id);
		be64enc(&m->ipackets, ipackets);
		error = if_pfe_msg_ifd_stats(dev, msg, r.slot[i]);
	}
	if (req != nullptr)
		pfestat_req_destroy(req);
	mtx_unlock(&Giant);
	return error;
}

} // namespace

// A bundle device's slot of an engine keeps the larger of each counter
// (members move between engines): the share kept when the engine leaves
// is the most it reported; a plain port's slot takes the latest.
KTEST(IfPfeAggStats, ABundleDevicesEngineSlotNeverShrinks)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	const struct {
		struct ifd_t *dev;
		uint64_t kept;
	} rows[] = { { r.ae, 100 }, { r.port, 60 } };
	for (const auto &c : rows) {
		KT_ASSERT_EQ(device_answer(r, c.dev, 0, 100), 0);
		KT_ASSERT_EQ(device_answer(r, c.dev, 0, 60), 0);
		KT_ASSERT_EQ(device_answer(r, c.dev, 1, 7), 0);
		mtx_lock(&Giant);
		struct if_pfe_ifd_stats *s = c.dev->ifd_pfe_stats;
		KT_ASSERT_TRUE(s != nullptr && s->peer[r.slot[0]] != nullptr);
		KT_EXPECT_EQ(s->peer[r.slot[0]]->ipackets, c.kept);
		mtx_unlock(&Giant);
	}
	r.save(0);
	for (const auto &c : rows) {
		mtx_lock(&Giant);
		struct if_pfe_ifd_stats *s = c.dev->ifd_pfe_stats;
		KT_ASSERT_TRUE(s->residual != nullptr);
		KT_EXPECT_EQ(s->residual->ipackets, c.kept);
		mtx_unlock(&Giant);
	}
}

// A bundle read's completion: the engine's blocks, what this kernel sent on
// the reported member (its packets and bytes out), the bundle block the
// sum; the member reads as one without LACP.
KTEST(AeStats, OwnTransmissionsJoinTheReportedMembersBlock)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	mtx_lock(&Giant);
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 2, r.plain), 0);
	ae_incr_local_output_stats(r.unit, r.port, 100);
	ae_incr_local_output_stats(r.unit, r.port, 28);
	struct pfestat_info info = { 0, 0, 0, 0 };
	struct pfestat_req *req = pfestat_req_create(ae_ifl_stats_req_size, &info, &ae_ifl_stats_ops);
	KT_ASSERT_TRUE(req != nullptr);
	auto *q = reinterpret_cast<struct ifl_stats_req *>(req);
	q->ifl_index = r.unit->ifl_index;
	q->ifl_gen = r.unit->ifl_gen;
	struct pfestat_mask owed = pfestat_mask_for_peers();
	pfestat_mask_set(&owed, (uint32_t)r.slot[0]);
	pfestat_req_expect(req, IPC_MSG_TYPE_IFM, IF_MSG_AGG_GET_INFO, r.unit->ifl_index, owed);
	static uint8_t msg[PFE_IPC_HDR_LEN + sizeof(struct if_msg_agg_ifl_stats_reply)];
	bzero(msg, sizeof(msg));
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = IPC_MSG_TYPE_IFM;
	h->subtype = IF_MSG_AGG_GET_INFO;
	h->length = sizeof(struct if_msg_agg_ifl_stats_reply);
	auto *m = reinterpret_cast<struct if_msg_agg_ifl_stats_reply *>(msg + PFE_IPC_HDR_LEN);
	be32enc(&m->w0, r.unit->ifl_index);
	be32enc(&m->w4, 1);
	be64enc(&m->opackets, 10);
	be64enc(&m->obytes, 1000);
	be32enc(&m->link[0].ifl_index, r.plain->ifl_index);
	be32enc(&m->link[0].valid, 1);
	be64enc(&m->link[0].c[3], 10);
	be64enc(&m->link[0].c[4], 1000);
	be16enc(&m->req_id, req->id);
	KT_EXPECT_EQ(if_pfe_ae_iflstat_ipc(r.ae, r.unit, msg, r.slot[0]), 0);
	const struct ae_abs_stats *set = if_pfe_ae_abs_get(r.unit);
	KT_ASSERT_TRUE(set != nullptr && set->lstats_set_gt[2] != nullptr);
	const struct ae_link_stats &l = set->lstats_set_gt[2]->agg;
	KT_EXPECT_EQ(l.ifl_index, r.plain->ifl_index);
	KT_EXPECT_EQ(l.out_packets, 12u);
	KT_EXPECT_EQ(l.out_bytes, 1128u);
	KT_EXPECT_EQ(l.lacp_mode, 1);
	KT_EXPECT_EQ(l.rx_state, 5);
	KT_EXPECT_EQ(l.mux_state, 3);
	KT_EXPECT_EQ(set->agg.out_packets, 12u);
	KT_EXPECT_EQ(set->agg.out_bytes, 1128u);
	KT_EXPECT_EQ(set->agg.ifl_index, r.unit->ifl_index);
	KT_EXPECT_TRUE(set->lstats_set_gt[0] == nullptr);
	pfestat_req_destroy(req);
	uint32_t *list = nullptr;
	if (if_pfe_agg_link_remove(r.unit, r.plain, &list) == 0 && list != nullptr)
		free(list, M_TEMP);
	mtx_unlock(&Giant);
}

// A member link's device carries its engines' counts: joining, they are
// taken out of the bundle device's residual (never below zero); leaving,
// they are added, so the bundle keeps what the member carried. A second
// unit of the same device carries nothing while the first is in.
KTEST(AeStats, MembersCarryTheirDevicesCountsInAndOut)
{
	agg_rig r;
	KT_ASSERT_TRUE(r.up);
	KT_ASSERT_EQ(device_answer(r, r.port, 0, 30), 0);
	KT_ASSERT_EQ(device_answer(r, r.port, 1, 5), 0);
	mtx_lock(&Giant);
	struct if_pfe_ifd_stats *bs = if_pfe_ifd_stats_get(r.ae);
	KT_ASSERT_TRUE(bs != nullptr);
	// Before any residual: a join takes nothing out of nothing.
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 0, r.plain), 0);
	KT_EXPECT_TRUE(bs->residual == nullptr);
	struct ifl_t *second = r.f.add_unit(r.port, 1);
	KT_ASSERT_TRUE(second != nullptr);
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 1, second), 0);
	uint32_t *list = nullptr;
	// The second unit leaves while the first is in: nothing carried.
	KT_ASSERT_EQ(if_pfe_agg_link_remove(r.unit, second, &list), 0);
	if (list != nullptr)
		free(list, M_TEMP);
	KT_EXPECT_TRUE(bs->residual == nullptr);
	// The device leaves: both engines' counts stay with the bundle.
	KT_ASSERT_EQ(if_pfe_agg_link_remove(r.unit, r.plain, &list), 0);
	if (list != nullptr)
		free(list, M_TEMP);
	KT_ASSERT_TRUE(bs->residual != nullptr);
	KT_EXPECT_EQ(bs->residual->ipackets, 35u);
	// It joins again: its counts come out once more.
	KT_ASSERT_EQ(if_pfe_agg_link_add(r.unit, 0, r.plain), 0);
	KT_EXPECT_EQ(bs->residual->ipackets, 0u);
	KT_ASSERT_EQ(if_pfe_agg_link_remove(r.unit, r.plain, &list), 0);
	if (list != nullptr)
		free(list, M_TEMP);
	struct ifd_req d = r.f.dev(nullptr, r.port->ifd_index);
	struct ifl_req l = {};
	l.unit = 1;
	ifl_request(IFR_DELETE, &d, &l, &second);
	mtx_unlock(&Giant);
}
