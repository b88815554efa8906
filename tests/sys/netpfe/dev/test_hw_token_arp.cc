// Neighbour next hops take their hardware tokens through the installed
// table (the default board's): each static neighbour of an Ethernet unit
// gets a token of its own, the next-hop message carries it, and a deleted
// neighbour's token is handed out again.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netinet/in_ether.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "tests/sys/net/nh_fixture.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {
const uint8_t mac_a[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t mac_b[6] = {0x02, 0, 0, 0, 0, 0x0b};
} // namespace

KTEST(HwTokenArp, StaticNeighboursTakeDistinctTokensAndGiveThemBack)
{
	make();
	// The real driver slot of inet over Ethernet, in place of the counter.
	procs.slot[IFFP_DRIVER_NH] = in_ether_driver_nh;
	KT_ASSERT_TRUE(hw_token_procs != nullptr);
	const uint32_t a = ip(192, 0, 2, 20), b = ip(192, 0, 2, 21), c = ip(192, 0, 2, 22);
	sdl la(mac_a), lb(mac_b);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, a, la.b, ARPF_PERM), 0);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, b, lb.b, ARPF_PERM), 0);
	struct arpnh *ea = entry(a), *eb = entry(b);
	KT_ASSERT_TRUE(ea != nullptr && eb != nullptr);
	uint32_t ta = ea->an_rnh.rnh_hw_id, tb = eb->an_rnh.rnh_hw_id;
	KT_EXPECT_NE(ta, 0u);
	KT_EXPECT_NE(tb, 0u);
	KT_EXPECT_NE(ta, tb);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, ta) && bit_vector_isset(rnh_hw_idx_bmap, tb));
	KT_EXPECT_EQ(pfe_nh_msg_token(&ea->an_rnh, W.unit), ta);
	int total = rnh_token_total_count;
	// A new MAC keeps the token.
	KT_ASSERT_EQ(arp_req(RT_OP_CHANGE, a, lb.b, ARPF_PERM), 0);
	KT_EXPECT_EQ(entry(a)->an_rnh.rnh_hw_id, ta);
	KT_EXPECT_EQ(rnh_token_total_count, total);
	// b goes: its token is free and the next neighbour takes it.
	KT_ASSERT_EQ(arp_req(RT_OP_DELETE, b, nullptr), 0);
	rnh_noref_cleanup();
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, tb));
	KT_EXPECT_EQ(rnh_token_total_count, total - 1);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, c, la.b, ARPF_PERM), 0);
	KT_ASSERT_TRUE(entry(c) != nullptr);
	KT_EXPECT_EQ(entry(c)->an_rnh.rnh_hw_id, tb);
}
