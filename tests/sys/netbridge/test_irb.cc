// IRB tracking inside the kernel: a next hop is kept behind its member and
// under its MAC; re-resolving it on the same member with the same MAC
// changes nothing, a new member or MAC moves it, and the last removal frees
// every record; the MAC-route watcher ignores bridge domain 0x8000.
#include <initializer_list>

#include "sys/net/tunnel/if_lsi.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "sys/netbridge/vpls.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netbridge/kt_irb.h"

namespace {

using namespace brtest;

const uint8_t mac_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 }, mac_b[6] = { 0x02, 0xaa, 0, 0, 0, 2 };

// The ports, a VLAN and its IRB unit, under Giant (held on return); the
// IRB unit, null when the VLAN cannot be had.
struct ifl_t *irb_world(const char *name, uint16_t vid, uint32_t unit, uint16_t *vidx)
{
	make_ports();
	mtx_lock(&Giant);
	*vidx = vlan(name, vid);
	return *vidx != 0 ? kt_irb_unit(*vidx, unit, 0x99, true) : nullptr;
}

KTEST(Irb, NextHopsAreTrackedByMemberAndMac)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbv", 100, 5, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	KT_EXPECT_EQ(irb_ifl_get_bd(irb), vidx);
	KT_EXPECT_TRUE(vlan_get_ifl(vidx) == irb);
	uint32_t p0 = W.p[0].unit->ifl_index, p1 = W.p[1].unit->ifl_index;

	mtx_lock(&irb_mtx);
	irb_update_nhid_l2ifl_list(900, p0, irb, 1);
	irb_update_nhid_macaddr(900, mac_a, irb, 1);
	struct irb_nh_node *n = irb_nh_lookup(900);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE(n->in_onl2q && n->in_onmacq);
	struct irb_member *m0 = irb_member_lookup(p0, vidx);
	struct irb_mac_node *ma = irb_mac_lookup(vidx, mac_a);
	KT_ASSERT_TRUE(m0 != nullptr && ma != nullptr);
	KT_EXPECT_TRUE(m0->first == n && m0->last == n && ma->first == n);

	// Re-resolved on the same member with the same MAC: nothing moves.
	irb_update_nhid_l2ifl_list(900, p0, irb, 1);
	irb_update_nhid_macaddr(900, mac_a, irb, 1);
	KT_EXPECT_TRUE(irb_nh_lookup(900) == n && irb_member_lookup(p0, vidx) == m0 && m0->first == n &&
	    n->l2_next == nullptr && irb_mac_lookup(vidx, mac_a) == ma && ma->first == n && n->mac_next == nullptr);

	// A second neighbour behind the same member, then the first moves.
	irb_update_nhid_l2ifl_list(901, p0, irb, 1);
	KT_EXPECT_TRUE(m0->first == n && m0->last == irb_nh_lookup(901));
	irb_update_nhid_l2ifl_list(900, p1, irb, 1);
	irb_update_nhid_macaddr(900, mac_b, irb, 1);
	KT_EXPECT_EQ(n->l2ifl_idx, p1);
	KT_EXPECT_TRUE(irb_member_lookup(p0, vidx)->first == irb_nh_lookup(901));
	KT_EXPECT_TRUE(irb_mac_lookup(vidx, mac_a) == nullptr);
	KT_EXPECT_TRUE(irb_mac_lookup(vidx, mac_b)->first == n);

	// Unresolved: off both lists; the last removal frees every record.
	irb_update_nhid_l2ifl_list(900, p1, irb, 0);
	irb_update_nhid_macaddr(900, mac_b, irb, 0);
	KT_EXPECT_TRUE(irb_nh_lookup(900) == nullptr);
	KT_EXPECT_TRUE(irb_member_lookup(p1, vidx) == nullptr);
	KT_EXPECT_TRUE(irb_mac_lookup(vidx, mac_b) == nullptr);
	irb_remove_nhid_from_l2ifl_list(901, 0, irb, 1);
	KT_EXPECT_TRUE(irb_nh_lookup(901) == nullptr && irb_member_lookup(p0, vidx) == nullptr);

	// A member that is no bridge port keeps nothing.
	irb_update_nhid_l2ifl_list(902, irb->ifl_index, irb, 1);
	KT_EXPECT_TRUE(irb_nh_lookup(902) == nullptr);
	mtx_unlock(&irb_mtx);

	// The MAC-route watcher: bridge domain 0x8000 is nobody's.
	uint8_t key[8] = { 0x80, 0x00 };
	memcpy(key + 2, mac_a, 6);
	struct rtentry *rt = rt_alloc(BRIDGE_KEY_BITS_MAC, key, RTT_USER, 0, 0, nullptr, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	irb_route_watcher(1, rt);
	irb_route_watcher(3, rt);
	rt_free(rt);

	// The packet tag: both units, created once.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_EXPECT_EQ(irb_get_l2idx_from_mbuf(m), 0u);
	KT_EXPECT_EQ(irb_store_underlying_ifl(m, p0, irb->ifl_index), 1);
	KT_EXPECT_EQ(irb_set_l2ifl_in_mbuf(m, p1), 0);
	KT_EXPECT_EQ(irb_get_l2idx_from_mbuf(m), p1);
	KT_EXPECT_TRUE(irb_get_l3ifl_from_mbuf(m) == irb);
	m_freem(m);
	mtx_unlock(&Giant);
}

// The unit a label-switched unit's frames leave by: a plain unit is its
// own; a label-switched unit goes where its pseudowire's next hop goes
// out, through an IRB unit to a member a neighbour sits behind; nothing
// without a pseudowire, without a member, or past two levels.
KTEST(Irb, TheForwardingUnitOfALabelSwitchedUnitIsWhereItsPseudowireLeaves)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t vidx = vlan("irbfwd", 101);
	KT_ASSERT_NE(vidx, 0);
	struct ifl_t *irb = kt_irb_unit(vidx, 6, 0x99, true);
	KT_ASSERT_TRUE(irb != nullptr);
	struct ifl_t *p0 = W.p[0].unit, *p1 = W.p[1].unit;
	constexpr uint16_t TID = 13;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "vpls-irbfwd", 0), 0);
	struct ifl_req lr = {};
	lr.unit = 8;
	lr.label = 800;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	struct ifd_t *lsi = get_lsi_ifd();
	KT_ASSERT_EQ(lsi->ifd_iflconfig(lsi, nullptr, IFR_ADD, &la), 0);
	struct ifl_t *u = la.result;
	struct iff_req r = {};
	r.af = AF_VPLS;
	r.rtbid = TID;
	struct iff_config_arg fa = { &r, u, nullptr, nullptr };
	KT_ASSERT_EQ(lsi->ifd_iffconfig(lsi, nullptr, IFR_ADD, &fa), 0);
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(u->ifl_index);
	KT_ASSERT_TRUE(aux != nullptr);

	int depth = 0;
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(p0, &depth) == p0);
	KT_EXPECT_EQ(depth, 0);
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(u, &depth) == nullptr);

	// The pseudowire leaves by port 1.
	struct iff_t out = {}, via_irb = {};
	out.iff_ifl = p1;
	via_irb.iff_ifl = irb;
	struct rnh_t *pw = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(pw != nullptr);
	pw->rnh_type = RNH_UNICAST;
	pw->rnh_output = discard_output;
	pw->rnh_iff = &out;
	KT_ASSERT_EQ(rnh_attach(pw), 0);
	KT_ASSERT_EQ(vpls_iff_set_interface_nh(aux, pw, 0), 0);
	depth = 0;
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(u, &depth) == p1);
	KT_EXPECT_EQ(depth, 1);
	depth = IRB_FWD_MAX_DEPTH;
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(u, &depth) == nullptr);

	// Through the IRB unit: none until a neighbour is tracked behind a
	// member, then that member.
	pw->rnh_iff = &via_irb;
	struct irb_ifl_stats *st = irb_ifl_stats_of(irb);
	uint32_t none = st->no_l2_ifl;
	depth = 0;
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(u, &depth) == nullptr);
	KT_EXPECT_EQ(st->no_l2_ifl, none + 1);
	mtx_lock(&irb_mtx);
	irb_update_nhid_l2ifl_list(950, p0->ifl_index, irb, 1);
	mtx_unlock(&irb_mtx);
	depth = 0;
	KT_EXPECT_TRUE(irb_get_forwarding_ifl(u, &depth) == p0);

	mtx_lock(&irb_mtx);
	irb_remove_nhid_from_l2ifl_list(950, 0, irb, 1);
	mtx_unlock(&irb_mtx);
	KT_EXPECT_EQ(vpls_iff_set_interface_nh(aux, nullptr, 0), 0);
	pw->rnh_iff = nullptr;
	rnh_detach(pw);
	struct iff_config_arg del = { nullptr, u, nullptr, nullptr };
	KT_EXPECT_EQ(lsi->ifd_iffconfig(lsi, fa.result, IFR_DELETE, &del), 0);
	mtx_unlock(&Giant);
}

// An IRB unit's bridge-domain tags: none while the domain has none, one or
// two as the domain is tagged; a unit that is no IRB has none.
KTEST(Irb, TheBridgeDomainsTagsOfAnIrbUnit)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t vidx = vlan("irbt", 100);
	KT_ASSERT_NE(vidx, 0);
	struct ifl_t *irb = kt_irb_unit(vidx, 5, 0x99, true);
	KT_ASSERT_TRUE(irb != nullptr);
	// the domain at the index the unit carries, in an instance of its own
	constexpr uint16_t TID = 27;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "irbt-inst", 0), 0);
	rt_table_get(AF_VPLS, TID)->rtb_options |= RTB_OPT_EXPLICIT_BDS;
	struct bridge_domain *bd = kt_bd_at(irb_ifl_get_bd(irb), "irbt", TID);
	KT_ASSERT_TRUE(bd != nullptr);
	int count = -1;
	bd->bd_vtag.bv_outer = bd->bd_vtag.bv_inner = 4095;
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_irb(irb, &count) == nullptr);
	KT_EXPECT_EQ(count, 0);
	bd->bd_vtag.bv_outer = 100;
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_irb(irb, &count) == &bd->bd_vtag);
	KT_EXPECT_EQ(count, 1);
	bd->bd_vtag.bv_inner = 7;
	(void)vpls_get_bridge_vtag_from_irb(irb, &count);
	KT_EXPECT_EQ(count, 2);
	KT_EXPECT_TRUE(vpls_get_bridge_vtag_from_irb(W.p[0].unit, &count) == nullptr);
	KT_EXPECT_EQ(count, 0);
	mtx_unlock(&Giant);
}

} // namespace

namespace {

// The pseudowire route under a VPLS family moved or went (ops 1 to 3):
// the neighbours tracked behind its unit leave every bridge domain, other
// units' stay; another op leaves everything.
KTEST(Irb, APseudowireRouteChangeTakesItsUnitsNeighboursOut)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbpw", 102, 7, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	uint32_t p0 = W.p[0].unit->ifl_index, p1 = W.p[1].unit->ifl_index;
	struct vpls_iff_aux aux = {};
	aux.viff_ifl_index = p0;
	for (int op : { 0, 4, 1, 2, 3 }) {
		mtx_lock(&irb_mtx);
		irb_update_nhid_l2ifl_list(910, p0, irb, 1);
		irb_update_nhid_l2ifl_list(911, p1, irb, 1);
		mtx_unlock(&irb_mtx);
		irb_mpls_route_watcher(&aux, op);
		const bool out = op >= 1 && op <= 3;
		KT_EXPECT_EQ(irb_member_lookup(p0, vidx) == nullptr, out);
		KT_EXPECT_TRUE(irb_nh_lookup(910) == nullptr || !out);
		KT_EXPECT_TRUE(irb_member_lookup(p1, vidx) != nullptr);
		mtx_lock(&irb_mtx);
		irb_remove_nhid_from_l2ifl_list(910, 0, irb, 1);
		irb_remove_nhid_from_l2ifl_list(911, 0, irb, 1);
		mtx_unlock(&irb_mtx);
	}
	irb_mpls_route_watcher(nullptr, 1);
	mtx_unlock(&Giant);
}

} // namespace

namespace {

int irb_preops, irb_preop_last;
int irb_mac_moved;
void count_preop(struct rnh_t *, int op)
{
	irb_preops++;
	irb_preop_last = op;
}
int mac_move_seen(uint32_t, uint32_t) { return irb_mac_moved; }

} // namespace

// The layer-2 unit an IRB neighbour is heard behind: another unit, or the
// same with its MAC seen moving, is told to IRB, which sends a unicast
// neighbour that was behind a bundle to the engines again; the unit is
// stored whatever it was, and a labelled next hop only stores it.
KTEST(Irb, ANeighbourHeardBehindAnotherUnit)
{
	uint16_t vidx = 0;
	struct ifl_t *irb = irb_world("irbl2", 110, 6, &vidx);
	KT_ASSERT_TRUE(irb != nullptr);
	const uint32_t bundle = W.p[0].unit->ifl_index, plain = W.p[1].unit->ifl_index;
	const uint16_t porttype = W.p[0].unit->ifl_dev->ifd_media.ifm_porttype;
	W.p[0].unit->ifl_dev->ifd_media.ifm_porttype = 29;   // an aggregated-Ethernet bundle
	auto saved = rnh_kind_hooks;
	rnh_kind_hooks.rt_pfe_nh_ifstate_pre_op = count_preop;
	rnh_kind_hooks.rnh_cont_is_mac_move_detected = mac_move_seen;
	struct iff_t fam = {};
	fam.iff_ifl = irb;
	const struct {
		const char *what;
		uint8_t type;
		uint32_t kflags;
		uint32_t was, now;
		int moved;
		int result, preops;
	} cases[] = {
		{ "off the bundle", RNH_UNICAST, 0, bundle, plain, 0, IRB_L2IFL_CHANGED, 1 },
		{ "onto the bundle", RNH_UNICAST, 0, plain, bundle, 0, IRB_L2IFL_CHANGED, 0 },
		{ "the same bundle", RNH_UNICAST, 0, bundle, bundle, 0, 0, 0 },
		{ "its MAC moved", RNH_UNICAST, 0, bundle, bundle, 1, IRB_L2IFL_MAC_MOVED, 1 },
		{ "held", RNH_HOLD, 0, bundle, plain, 0, IRB_L2IFL_CHANGED, 0 },
		{ "labelled", RNH_UNICAST, RNHKF_IS_TAG, bundle, plain, 1, 0, 0 },
	};
	for (const auto &c : cases) {
		struct rnh_t nh = {};
		nh.rnh_type = c.type;
		nh.rnh_kflags = c.kflags;
		nh.rnh_iff = &fam;
		nh.rnh_sec_ifl_index = c.was;
		irb_preops = 0;
		irb_mac_moved = c.moved;
		const int r = nd6_set_underlying_iflindex(&nh, c.now);
		if (r != c.result || irb_preops != c.preops || nh.rnh_sec_ifl_index != c.now)
			ktest_fail(__FILE__, __LINE__, "%s: result %d, sent again %d times, unit %u", c.what, r, irb_preops,
			    nh.rnh_sec_ifl_index);
		if (irb_preops != 0)
			KT_EXPECT_EQ(irb_preop_last, RNH_OP_DELETE);
	}
	rnh_kind_hooks = saved;
	W.p[0].unit->ifl_dev->ifd_media.ifm_porttype = porttype;
	mtx_unlock(&Giant);
}
