// Interface-learnt neighbours: a solicitor off every route of its unit.
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "tests/ktest.h"
#include "tests/sys/netinet6/nd6_fixture.h"

using namespace nd6test;

// A solicitor off every route of the unit that asks one of our addresses
// directly is learnt under that address and goes with it; one asking a
// group is not learnt; an entry that goes by itself leaves the record.
KTEST(Nd6Intf, SolicitorsOffTheUnitsRoutesAreLearntUnderTheAddressAsked)
{
	KT_ASSERT_TRUE(make());
	const uint8_t opt[8] = { 1, 1, peer_mac[0], peer_mac[1], peer_mac[2], peer_mac[3], peer_mac[4], peer_mac[5] };
	struct in6_addr mine = a6("2001:db8::1"), far = a6("2001:db8::9"), far2 = a6("2001:db8::a"), group;
	far.s6_addr[5] = 5;    // 2001:db8:5::9, on no subnet of the unit
	far2.s6_addr[5] = 5;
	in6_solicited_node(&mine, &group);
	W.nframes = 0;
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far, mine, mine, 0, opt, 8), 40, 32);
	struct ndnh *nn = nd6_lookup(W.iff, &far);
	KT_ASSERT_TRUE(nn != nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	KT_ASSERT_TRUE(nn->nn_rnh.rnh_rt != nullptr);
	KT_EXPECT_TRUE(nn->nn_rnh.rnh_rt->rt_flags & ND6_RTF_INTF_LEARNT);
	KT_EXPECT_EQ(memcmp(nn->nn_mac, peer_mac, 6), 0);
	KT_EXPECT_EQ(W.nframes, 1);   // answered
	// to the group: not learnt
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far2, group, mine, 0, opt, 8), 40, 32);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &far2) == nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	// an entry that goes by itself leaves no record behind
	nd6_entry_drop(nn);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 0u);
	// the address takes its learnt neighbours with it
	nd6_ns_input(nd_packet(ND_NEIGHBOR_SOLICIT, far, mine, mine, 0, opt, 8), 40, 32);
	KT_ASSERT_TRUE(nd6_lookup(W.iff, &far) != nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 1u);
	KT_ASSERT_EQ(delete_address("2001:db8::1"), 0);
	KT_EXPECT_TRUE(nd6_lookup(W.iff, &far) == nullptr);
	KT_EXPECT_EQ(nd6_intf_count(&mine), 0u);
}
