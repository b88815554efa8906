// References of VPLS routes: an address route holds the bridge domain its
// key names (a delete of the domain waits for the route), a token route
// its token's reference, and a private bridge domain is never held.
#include "sys/net/tree/itable.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"
#include "tests/sys/netbridge/kt_bd.h"

using namespace rttest;

namespace {

constexpr uint16_t TID = 21;

struct rtb *vpls_table()
{
	if (rt_table_get(AF_VPLS, TID) == nullptr && rt_table_add_builtin(AF_VPLS, TID, "vpls-rtrefs", 0) != 0)
		return nullptr;
	return rt_table_get(AF_VPLS, TID);
}

// An address route of bridge domain bd (80-bit key: domain, MAC).
struct rtentry *addr_route(struct rtb *t, uint16_t bd, uint8_t last)
{
	uint8_t key[10] = { 0, 0, 0x02, 0, 0, 0, 0, last };
	be16enc(key, bd);
	return rt_add(t, 80, key, 0, RTT_USER, 0, 0, t->rtb_discard_nh, nullptr);
}

} // namespace

KTEST(VplsRtRefs, AnAddressRouteHoldsItsBridgeDomain)
{
	install();
	struct rtb *t = vpls_table();
	KT_ASSERT_NE(t, nullptr);
	struct bridge_domain *bd = kt_bd_at(310, "rtrefs-bd", TID);
	KT_ASSERT_NE(bd, nullptr);
	bd->bd_private = 0;
	struct rtentry *a = addr_route(t, 310, 1);
	struct rtentry *b = addr_route(t, 310, 2);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	KT_EXPECT_EQ(bd->bd_route_refs, 2u);
	// A change keeps one reference per route.
	a = rt_change(t, a, t->rtb_discard_nh);
	KT_ASSERT_NE(a, nullptr);
	KT_EXPECT_EQ(bd->bd_route_refs, 2u);
	// The domain's delete waits for its routes.
	KT_EXPECT_EQ(bd_delete_index(310), 0);
	KT_EXPECT_EQ(bd_lookup_index(310), bd);
	rt_delete(t, a);
	KT_EXPECT_EQ(bd_lookup_index(310), bd);
	rt_delete(t, b);
	KT_EXPECT_EQ(bd_lookup_index(310), nullptr);
}

KTEST(VplsRtRefs, PrivateDomainsAreNotHeldAndTokenRoutesHoldTheirToken)
{
	install();
	struct rtb *t = vpls_table();
	KT_ASSERT_NE(t, nullptr);
	struct bridge_domain *bd = kt_bd_at(311, "rtrefs-priv", TID);
	KT_ASSERT_NE(bd, nullptr);
	bd->bd_private = 1;
	struct rtentry *a = addr_route(t, 311, 3);
	KT_ASSERT_NE(a, nullptr);
	KT_EXPECT_EQ(bd->bd_route_refs, 0u);
	rt_delete(t, a);
	bd->bd_private = 0;
	// A flood token's route holds the token: its free waits.
	uint32_t token = 0;
	KT_ASSERT_EQ(vpls_token_alloc(&token, bd, 0, VPLS_TOKEN_CLASS_FLOOD), 0);
	uint8_t key[8];
	vpls_token_rt_key(key, 311, 0, token);
	struct rtentry *tr = rt_add(t, VPLS_TOKEN_RT_PLEN, key, 0, RTT_USER, 0, 0x2000, t->rtb_discard_nh, nullptr);
	KT_ASSERT_NE(tr, nullptr);
	KT_EXPECT_TRUE(vpls_is_vpls_token_route(tr, nullptr));
	KT_EXPECT_EQ(bd->bd_route_refs, 1u);   // token routes hold their domain too
	KT_EXPECT_NE(itable32_lookup(vpls_flood_token_refs, &token), nullptr);
	rt_delete(t, tr);
	KT_EXPECT_EQ(itable32_lookup(vpls_flood_token_refs, &token), nullptr);
	KT_EXPECT_EQ(vpls_token_free(token), 0);
	KT_EXPECT_EQ(bd->bd_route_refs, 0u);
	KT_EXPECT_EQ(bd_delete_index(311), 0);
}
