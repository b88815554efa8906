// An IRB unit of a bridge domain in a redundancy group is a multi-chassis
// unit: its IPv6 addresses are usable at once (their duplicate-address
// probes end, the table's local copies' marks too) and stay so while the unit goes down; leaving the group
// clears the state; a domain whose IRB index names no IRB unit changes
// nothing.
#include "schema/info.h"
#include "sys/mbuf.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netbridge/bridge_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"
#include "tests/sys/netbridge/kt_irb.h"

namespace {

using namespace brtest;

int set_rgid(uint16_t bd, uint32_t rgid)
{
	struct rts_msg_info_rec it = {};
	it.sel = 0x08000009;
	it.u.bdtlv_rgid.rgid = rgid;
	const struct rts_msg_info_rec *items[] = { &it };
	return bd_tlv_pointchange(bd, items, 1);
}

// The ports, Giant taken, and an IRB unit of a new VLAN with an IPv6
// family; null when one of them could not be made.
struct iff_t *irb6_unit(const char *name, uint16_t tag, uint32_t unit, struct ifl_t **irb)
{
	make_ports();
	mtx_lock(&Giant);
	uint16_t vidx = vlan(name, tag);
	*irb = vidx != 0 ? kt_irb_unit(vidx, unit, 0x9a, false) : nullptr;
	struct iff_t *f6 = nullptr;
	if (*irb == nullptr || in6_ether_iffconfig(*irb, nullptr, IFR_ADD, 0, 0, 0, &f6) != 0)
		return nullptr;
	return f6;
}

} // namespace

KTEST(IrbMcae, ARedundancyGroupMakesTheIrbUnitMultiChassis)
{
	struct ifl_t *irb = nullptr;
	struct iff_t *f6 = irb6_unit("mcv", 110, 9, &irb);
	KT_ASSERT_TRUE(f6 != nullptr);
	struct in6_ifareq r = {};
	r.llen = 128;
	r.local.s6_addr[0] = 0x20, r.local.s6_addr[1] = 0x01, r.local.s6_addr[2] = 0x0d, r.local.s6_addr[3] = 0xb8;
	r.local.s6_addr[15] = 0x61;
	r.dlen = 64;
	r.dst = r.local;
	r.dst.s6_addr[15] = 0;
	struct ifa_t *ifa = nullptr;
	KT_ASSERT_EQ(in6_ether_ifa_add(f6, &r, &ifa), 0);
	struct in6_ifa *ia = ifatoia6(ifa);
	// a new address is probed first (as a daemon's add starts it)
	ia->ia6_state |= IN6A_TENTATIVE;
	nd6_dad_start(ia, 60 * hz);
	// the table's local unit holds a copy of the address, on trial too
	struct ifl_t *local = ifl_local_find(ifa->ifa_rtbid);
	struct iff_t *lf = local != nullptr ? iff_find(local, AF_INET6_FAMILY) : nullptr;
	KT_ASSERT_TRUE(lf != nullptr);
	struct ifa_t *copy = nullptr;
	KT_ASSERT_EQ(in6_ether_ifa_add(lf, &r, &copy), 0);
	struct in6_ifa *cia = ifatoia6(copy);
	cia->ia6_state |= IN6A_TENTATIVE | IN6A_DUPLICATED;
	KT_ASSERT_TRUE((ia->ia6_state & IN6A_TENTATIVE) != 0 && nd6_dad_find(ia) != nullptr);

	constexpr uint16_t TID = 27, BD = 61;
	KT_ASSERT_EQ(rt_table_add_builtin(AF_VPLS, TID, "mc-inst", 0), 0);
	rt_table_get(AF_VPLS, TID)->rtb_options |= RTB_OPT_EXPLICIT_BDS;   // the daemons' bridge domains
	struct bridge_domain *bd = kt_bd_at(BD, "mc", TID);
	KT_ASSERT_TRUE(bd != nullptr);

	// an IRB index naming a port, not an IRB unit: nothing is marked
	bd->bd_irb_ifl_index = W.p[0].unit->ifl_index;
	KT_EXPECT_EQ(set_rgid(BD, 5), 0);
	KT_EXPECT_FALSE(irb_ifl_mcae_enabled(W.p[0].unit));
	KT_EXPECT_TRUE((ia->ia6_state & IN6A_TENTATIVE) != 0);
	KT_EXPECT_EQ(set_rgid(BD, 0), 0);

	// in a group: multi-chassis, the address usable at once, its probe gone
	bd->bd_irb_ifl_index = irb->ifl_index;
	KT_EXPECT_FALSE(irb_ifl_mcae_enabled(irb));
	KT_EXPECT_EQ(set_rgid(BD, 5), 0);
	KT_EXPECT_EQ(bd->bd_rgid, 5u);
	KT_EXPECT_TRUE(irb_ifl_mcae_enabled(irb));
	KT_EXPECT_EQ(ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED), 0u);
	KT_EXPECT_TRUE(nd6_dad_find(ia) == nullptr);
	KT_EXPECT_EQ(cia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED), 0u);

	// a multi-chassis unit going down keeps its addresses usable
	irb->ifl_flags |= 0x1;
	nd6_if_change(f6);
	KT_EXPECT_EQ(ia->ia6_state & IN6A_TENTATIVE, 0u);
	irb->ifl_flags &= ~0x1u;

	// out of the group: the state clears; the address stays as it is
	KT_EXPECT_EQ(set_rgid(BD, 0), 0);
	KT_EXPECT_FALSE(irb_ifl_mcae_enabled(irb));
	KT_EXPECT_EQ(ia->ia6_state & IN6A_TENTATIVE, 0u);
	// and the unit follows its state changes again
	irb->ifl_flags |= 0x1;
	nd6_if_change(f6);
	KT_EXPECT_TRUE((ia->ia6_state & IN6A_TENTATIVE) != 0);
	irb->ifl_flags &= ~0x1u;
	KT_EXPECT_EQ(nd6_if_mcae_cfg_change(nullptr), -1);
	struct in6_ifareq lr = {};
	lr.llen = 128;
	lr.local = r.local;
	KT_EXPECT_EQ(in6_ether_ifa_delete(lf, &lr), 0);
	mtx_unlock(&Giant);
}

// ARP and neighbour discovery reach IRB units through the table the bridge
// fills at start-up; an emptied table, or an empty slot, answers as if no
// unit were an IRB unit.
KTEST(IrbMcae, TheFamiliesSeeIrbUnitsThroughTheBridgesTable)
{
	struct ifl_t *irb = nullptr;
	struct iff_t *f6 = irb6_unit("fhv", 111, 10, &irb);
	KT_ASSERT_TRUE(f6 != nullptr);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	KT_ASSERT_EQ(irb_set_l2ifl_in_mbuf(m, W.p[1].unit->ifl_index), 0);

	KT_EXPECT_TRUE(irb_family_hooks.is_irb(irb));
	KT_EXPECT_FALSE(irb_family_hooks.is_irb(W.p[0].unit));
	KT_EXPECT_EQ(nd6_rcv_l2ifl(f6, m), W.p[1].unit->ifl_index);

	const struct irb_family_ops bridge = irb_family_hooks;
	irb_family_ops_register(nullptr);
	KT_EXPECT_FALSE(irb_family_hooks.is_irb(irb));
	KT_EXPECT_EQ(nd6_rcv_l2ifl(f6, m), 0u);
	KT_EXPECT_FALSE(irb_family_hooks.mcae_enabled(irb));
	const struct irb_family_ops only_units = { bridge.is_irb, nullptr, nullptr };
	irb_family_ops_register(&only_units);
	KT_EXPECT_TRUE(irb_family_hooks.is_irb(irb));
	KT_EXPECT_EQ(nd6_rcv_l2ifl(f6, m), 0u);
	KT_EXPECT_FALSE(irb_family_hooks.mcae_enabled(irb));
	irb_family_ops_register(&bridge);
	KT_EXPECT_EQ(nd6_rcv_l2ifl(f6, m), W.p[1].unit->ifl_index);
	m_freem(m);
	mtx_unlock(&Giant);
}
