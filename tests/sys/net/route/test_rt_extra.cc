// A route's rare fields (class of service, the reverse-path next hop, the
// add's value, the second request value) live in a side record: a route
// that stores none takes none, one that does reads them back, a change
// carries them to the copy, and the route's memory all comes back when it
// goes.
#include "sys/net/route/route.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

KTEST(RtExtra, OnlyRoutesThatStoreARareFieldTakeTheSideRecord)
{
	install();
	struct rtb *t = new_table("extra.v4");
	KT_ASSERT_NE(t, nullptr);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	const uint64_t before = malloc_type_inuse(M_RTABLE);

	struct rtentry *plain = add(t, ip(192, 0, 2, 0), 24, nh);
	KT_ASSERT_NE(plain, nullptr);
	KT_EXPECT_TRUE(plain->rt_extra == nullptr);
	KT_EXPECT_EQ(rt_value_of(plain), 0u);
	KT_EXPECT_EQ(rt_aux2_of(plain), 0u);
	KT_EXPECT_TRUE(rt_cos_of(plain) == nullptr && rt_clone_tun_loop_nh_of(plain) == nullptr);
	// Storing zero in an absent record keeps it absent.
	KT_EXPECT_EQ(rt_set_value(plain, 0), 0);
	KT_EXPECT_EQ(rt_set_aux2(plain, 0), 0);
	KT_EXPECT_TRUE(plain->rt_extra == nullptr);

	v4 p(ip(198, 51, 100, 0));
	struct rtentry *rt = rt_add(t, 24, p.b, 0x0a0b0c0d, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_NE(rt, nullptr);
	KT_EXPECT_TRUE(rt->rt_extra != nullptr);
	KT_EXPECT_EQ(rt_value_of(rt), 0x0a0b0c0du);
	KT_EXPECT_EQ(rt_set_aux2(rt, 0x4344), 0);
	rt->rt_aux1 = 0x4142;

	// The copy a change makes keeps both values; the old route goes.
	struct rtentry *copy = rt_change(t, rt, nh);
	KT_ASSERT_NE(copy, nullptr);
	KT_EXPECT_EQ(rt_value_of(copy), 0x0a0b0c0du);
	KT_EXPECT_EQ(rt_aux2_of(copy), 0x4344u);
	KT_EXPECT_EQ(copy->rt_aux1, 0x4142u);

	rt_delete(t, copy);
	rt_delete(t, plain);
	KT_EXPECT_EQ(malloc_type_inuse(M_RTABLE), before);
	rnh_ref_drop(nh);
	KT_EXPECT_EQ(delete_table(t), 0);
}
