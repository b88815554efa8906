// The sub-next-hops of a VLAN unit's next hops: a next hop whose
// destination the bridge has not learnt takes no token; the later
// sub-next-hop change names its bridge next hop and the token comes; a
// change naming no next hop is refused and leaves it as it was.
#include "sys/net/if/hw_token.h"
#include "sys/netinet/in_vlan.h"
#include "tests/sys/netinet/arp_fixture.h"

using namespace arptest;

namespace {

uint32_t taken, changed;

constexpr struct hw_token_procs_t tokens = [] {
	struct hw_token_procs_t p {};
	p.rnh_uc_alloc_hw_token = [](struct rnh_t *, uint32_t *t, int) { *t = 500 + ++taken; return 0; };
	p.rnh_uc_change_hw_token = [](struct rnh_t *, uint32_t *t, int) { *t = 600 + ++changed; return 0; };
	p.rnh_uc_free_hw_token = [](struct rnh_t *) { return 0; };
	return p;
}();

int subnh_change(struct rnh_t *nh, uint32_t sub)
{
	const struct rnh_msg_item it = { RNH_ITEM_SUBNH, 4, sub, 0, nullptr };
	const struct rnh_msg m = { 0, 0, 1, &it };
	return rnh_subnh_change_request(nh, &m);
}

} // namespace

KTEST(InVlan, ANextHopTakesItsTokenWhenItsSubNextHopIsKnown)
{
	mtx_lock(&Giant);
	make();
	procs = in_vlan_linkprocs;
	const struct hw_token_procs_t *was = hw_token_procs;
	hw_token_procs = &tokens;
	taken = changed = 0;
	const uint8_t mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x21 };
	sdl l2(mac);
	KT_ASSERT_EQ(arp_req(RT_OP_ADD, ip(192, 0, 2, 9), l2.b), 0);
	struct arpnh *an = entry(ip(192, 0, 2, 9));
	KT_ASSERT_TRUE(an != nullptr);
	struct rnh_t *nh = &an->an_rnh;
	// not learnt in the VLAN: no sub-next-hop, no token
	KT_EXPECT_EQ(nh->rnh_subnh_index, 0u);
	KT_EXPECT_EQ(taken, 0u);
	KT_EXPECT_EQ(nh->rnh_hw_id, 0u);

	const uint32_t bridge_nh = W.resolve_nh->rnh_index;
	KT_EXPECT_EQ(subnh_change(nh, 0xfffff0), EINVAL);
	KT_EXPECT_EQ(nh->rnh_subnh_index, 0u);
	KT_EXPECT_EQ(changed, 0u);
	KT_EXPECT_EQ(subnh_change(nh, bridge_nh), 0);
	KT_EXPECT_EQ(nh->rnh_subnh_index, bridge_nh);
	KT_EXPECT_EQ(changed, 1u);
	KT_EXPECT_EQ(nh->rnh_hw_id, 601u);
	// a table without the slot is not a VLAN's: nothing happens
	procs.slot[IFFP_SUBNH_CHANGE] = nullptr;
	KT_EXPECT_EQ(subnh_change(nh, 0xfffff0), 0);
	KT_EXPECT_EQ(nh->rnh_subnh_index, bridge_nh);
	procs.slot[IFFP_SUBNH_CHANGE] = in_vlan_subnh_slot;
	KT_EXPECT_EQ(arp_req(RT_OP_DELETE, ip(192, 0, 2, 9), nullptr), 0);
	hw_token_procs = was;
	mtx_unlock(&Giant);
}
