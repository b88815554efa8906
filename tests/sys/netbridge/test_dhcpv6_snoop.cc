// The DHCPv6-snooping tables: a new table gets its discard next hop and
// default route, answers next-hop requests of kind 0 only, and refuses to
// go while a snooping route or a reference is left.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/dhcpv6_snoop.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"

namespace {

int table_delete(uint16_t id)
{
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_DHCPV6SNOOP;
	r.id = id;
	return rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
}

KTEST(Dhcpv6Snoop, ATableGoesOnlyWithNothingButItsDefaultRouteLeft)
{
	mtx_lock(&Giant);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_DHCPV6SNOOP, 7, "dh6snoop", 0), 0);
	struct rtb *t = rt_table_get(AF_DHCPV6SNOOP, 7);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->rtb_routes, 1u);
	struct rnh_t *discard = nullptr;
	KT_EXPECT_EQ(rt_table_getnh(t, 0, &discard), 0);
	KT_EXPECT_TRUE(discard != nullptr);

	// Next-hop requests on the table's local family: kind 0 only.
	struct iff_t *iff = iff_find(ifl_local_find(7), AF_DHCPV6SNOOP);
	KT_ASSERT_TRUE(iff != nullptr);
	KT_EXPECT_TRUE(iff->iff_procs == &dhcpv6_snoop_null_procs);
	struct rnh_t *got = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.rtb = t;
	a.out = &got;
	KT_EXPECT_EQ(dhcpv6_snoop_nhrequest(iff, &a, 0), 0);
	KT_EXPECT_TRUE(got == discard);
	a.type = 2;
	KT_EXPECT_EQ(dhcpv6_snoop_nhrequest(iff, &a, 0), EINVAL);
	KT_EXPECT_TRUE(got == nullptr);

	// A snooping route left: busy; so is a reference.
	uint8_t key[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	struct rtentry *rt = rt_add(t, 128, key, 0, RTT_USER, 0, 0, discard, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(dhcpv6_snoop_rttable_op(t, IF_OP_DELETE, 0, 0), EBUSY);
	rt_delete(t, rt);
	t->rtb_refcnt++;
	KT_EXPECT_EQ(dhcpv6_snoop_rttable_op(t, IF_OP_DELETE, 0, 0), EBUSY);
	t->rtb_refcnt--;
	KT_EXPECT_EQ(table_delete(7), 0);
	KT_EXPECT_TRUE(rt_table_get(AF_DHCPV6SNOOP, 7) == nullptr);

	// Through the table request: EBUSY, and the table stays.
	KT_ASSERT_EQ(rt_table_add_builtin(AF_DHCPV6SNOOP, 8, "dh6busy", 0), 0);
	struct rtb *b = rt_table_get(AF_DHCPV6SNOOP, 8);
	KT_ASSERT_TRUE(b != nullptr && rt_table_getnh(b, 0, &discard) == 0);
	KT_ASSERT_TRUE(rt_add(b, 128, key, 0, RTT_USER, 0, 0, discard, nullptr) != nullptr);
	KT_EXPECT_EQ(table_delete(8), EBUSY);
	KT_EXPECT_TRUE(rt_table_get(AF_DHCPV6SNOOP, 8) == b);
	KT_EXPECT_EQ(b->rtb_routes, 2u);

	// A table whose id has no local unit cannot be made.
	struct rtb fake = {};
	fake.rtb_id = 4000;
	fake.rtb_af = AF_DHCPV6SNOOP;
	KT_EXPECT_EQ(dhcpv6_snoop_rttable_op(&fake, IF_OP_ADD, 0, 0), EINVAL);
	mtx_unlock(&Giant);
}

} // namespace

namespace {

// The DHCP-snooping family: table 0 exists from start-up; a new table gets
// its discard next hop and default route, its local family answers kind 0
// only, and a table whose id has no local unit cannot be made.
KTEST(DhcpSnoop, TablesOfTheFamilyAndTheirNextHops)
{
	mtx_lock(&Giant);
	struct rtb *t0 = rt_table_get(AF_DHCPSNOOP, 0);
	KT_ASSERT_TRUE(t0 != nullptr);
	KT_EXPECT_EQ(t0->rtb_routes, 1u);
	KT_ASSERT_EQ(rt_table_add_builtin(AF_DHCPSNOOP, 9, "dhsnoop", 0), 0);
	struct rtb *t = rt_table_get(AF_DHCPSNOOP, 9);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->rtb_routes, 1u);
	struct rnh_t *discard = nullptr;
	KT_EXPECT_EQ(rt_table_getnh(t, 0, &discard), 0);
	KT_EXPECT_TRUE(discard != nullptr);
	struct iff_t *iff = iff_find(ifl_local_find(9), AF_DHCPSNOOP);
	KT_ASSERT_TRUE(iff != nullptr);
	KT_EXPECT_TRUE(iff->iff_procs == &dhcp_snoop_null_procs);
	struct rnh_t *got = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.rtb = t;
	a.out = &got;
	KT_EXPECT_EQ(dhcp_snoop_nhrequest(iff, &a, 0), 0);
	KT_EXPECT_TRUE(got == discard);
	a.type = 1;
	KT_EXPECT_EQ(dhcp_snoop_nhrequest(iff, &a, 0), EINVAL);
	// other operations do nothing
	KT_EXPECT_EQ(dhcp_snoop_rttable_op(t, IF_OP_CHANGE, 0, 0), 0);
	struct rtb fake = {};
	fake.rtb_id = 4000;
	fake.rtb_af = AF_DHCPSNOOP;
	KT_EXPECT_EQ(dhcp_snoop_rttable_op(&fake, IF_OP_ADD, 0, 0), EINVAL);
	mtx_unlock(&Giant);
}

} // namespace
