// IRB tracking inside the kernel: a next hop is kept behind its member and
// under its MAC; re-resolving it on the same member with the same MAC
// changes nothing, a new member or MAC moves it, and the last removal frees
// every record; the MAC-route watcher ignores bridge domain 0x8000.
#include "sys/netbridge/irb.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netbridge/bridge_fixture.h"

namespace {

using namespace brtest;

const uint8_t mac_a[6] = { 0x02, 0xaa, 0, 0, 0, 1 }, mac_b[6] = { 0x02, 0xaa, 0, 0, 0, 2 };

struct ifl_t *irb_unit(uint16_t vidx)
{
	static const uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 2, 0, 0, 0, 0x77, 0x99 };
	struct ifd_attrs a = {};
	a.lladdr = sdl;
	struct ifd_req r = {};
	r.attrs = &a;
	struct ifd_add_arg arg = { &r, nullptr };
	struct ifd_add_entry *e = ifd_add_find(3, "irb");
	if (e == nullptr || e->add("irb", 3, &arg) != 0)
		return nullptr;
	struct ifl_req lr = {};
	lr.unit = 5;
	struct ifl_config_arg la = {};
	la.lreq = &lr;
	if (arg.ifd->ifd_iflconfig(arg.ifd, nullptr, IFR_ADD, &la) != 0)
		return nullptr;
	vlan_change_l3ifl_index(vidx, la.result->ifl_index);
	vlan_hooks.ifl_vlanop(1, la.result->ifl_index, vidx);
	return la.result;
}

KTEST(Irb, NextHopsAreTrackedByMemberAndMac)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t vidx = vlan("irbv", 100);
	KT_ASSERT_NE(vidx, 0);
	struct ifl_t *irb = irb_unit(vidx);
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

} // namespace
