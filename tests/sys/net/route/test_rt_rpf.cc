// Reverse-path information of routes: a route out of a unit whose family
// asks for reverse-path checks gets the interface-list next hop of that
// unit's RPF list, shared by every such route of the unit, kept across a
// change of the route's next hop and released with the last route; other
// units' routes get none, and a replica without the master's indexes
// builds none.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/route.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

// A unit with an IPv4 family, asking for the check or not.
uint32_t unit(const char *dev, bool rpf)
{
	struct ifd_t *d = iftest::new_ifd(dev);
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	ifl_attach(d, l, 0, 0);
	struct iff_t *f = iftest::new_iff(2);
	iff_attach(l, f);
	if (rpf)
		f->iff_flags |= IFF_F_RPF_CHECK;
	return l->ifl_index;
}

} // namespace

KTEST(RtRpf, RoutesOfACheckedUnitShareTheirReversePathNextHop)
{
	install();
	struct rtb *t = new_table("rpf");
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t checked = unit("rp-0/0/0", true), plain = unit("rp-0/0/1", false);
	struct rtentry *a = add(t, ip(10, 0, 0, 0), 8, plain_nh(), RTT_USER, checked);
	struct rtentry *b = add(t, ip(10, 1, 0, 0), 16, plain_nh(), RTT_USER, checked);
	struct rtentry *c = add(t, ip(10, 2, 0, 0), 16, plain_nh(), RTT_USER, plain);
	KT_ASSERT_TRUE(a && b && c);
	struct rnh_t *nh = a->rt_nhiflist;
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_type, RNH_IFLIST);
	KT_EXPECT_TRUE(b->rt_nhiflist == nh);
	KT_EXPECT_TRUE(c->rt_nhiflist == nullptr);
	const struct iflist *l = rnh_iflt_list(nh);
	KT_ASSERT_TRUE(l != nullptr);
	KT_EXPECT_EQ(l->kind, IFLT_RPF);
	KT_EXPECT_EQ(l->count, 1);
	KT_EXPECT_EQ(l->members[0], checked);
	KT_EXPECT_TRUE(iflt_getnh(l->index, IFLT_RPF) == nh);
	// The unit's RPF shortcut names the list and its next hop.
	uint32_t li = 0, id = 0;
	KT_EXPECT_EQ(iflt_rpf_ifindex_get(checked, &li, &id), 0);
	KT_EXPECT_EQ(li, l->index);
	KT_EXPECT_EQ(id, nh->rnh_index);
	uint32_t list_index = l->index;
	// Building again keeps what is there; a change of the next hop keeps it.
	rt_rpf_info_update(1, a, 2, 0);
	KT_EXPECT_TRUE(a->rt_nhiflist == nh);
	struct rtentry *a2 = rt_change(t, a, plain_nh());
	KT_ASSERT_TRUE(a2 != nullptr);
	KT_EXPECT_TRUE(a2->rt_nhiflist == nh);
	// Released with the last route.
	rt_delete(t, a2);
	KT_EXPECT_TRUE(iflt_getnh(list_index, IFLT_RPF) == nh);
	rt_rpf_info_update(3, b, 2, 0);
	KT_EXPECT_TRUE(b->rt_nhiflist == nullptr);
	KT_EXPECT_TRUE(iflt_getnh(list_index, IFLT_RPF) == nullptr);
	rt_delete(t, b);
	rt_delete(t, c);
}

KTEST(RtRpf, AReplicaWithoutTheMastersIndexesBuildsNone)
{
	install();
	struct rtb *t = new_table("rpf-rep");
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t checked = unit("rp-0/0/2", true);
	struct rnh_t *nh = plain_nh();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct rtentry *r = add(t, ip(10, 3, 0, 0), 16, nh, RTT_USER, checked);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_TRUE(r->rt_nhiflist == nullptr);
	rt_delete(t, r);
}

// The family's switch: turned on, the unit's interface routes, and those
// beneath them, get the information; turned off, they lose it. Routes of
// other units and user routes are left alone.
KTEST(RtRpf, TheFamilySwitchRegistersAndRemovesTheUnitsRoutes)
{
	install();
	struct rtb *t = new_table("rpf-switch");
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t u = unit("rp-0/0/3", false), other = unit("rp-0/0/4", false);
	struct iff_t *f = iff_get_by_index(2, u);
	KT_ASSERT_TRUE(f != nullptr);
	f->iff_rtbid = t->rtb_id;
	struct rtentry *net = add(t, ip(10, 4, 0, 0), 16, plain_nh(), RTT_IF, u);
	struct rtentry *host = add(t, ip(10, 4, 0, 1), 32, plain_nh(), RTT_IFDEST, u);
	struct rtentry *user = add(t, ip(10, 5, 0, 0), 16, plain_nh(), RTT_USER, u);
	struct rtentry *foreign = add(t, ip(10, 6, 0, 0), 16, plain_nh(), RTT_IF, other);
	KT_ASSERT_TRUE(net && host && user && foreign);
	KT_EXPECT_TRUE(net->rt_nhiflist == nullptr);
	f->iff_flags |= IFF_F_RPF_CHECK;
	KT_EXPECT_EQ(iff_rpfcheck(1, f), 0);
	KT_ASSERT_TRUE(net->rt_nhiflist != nullptr);
	KT_EXPECT_TRUE(host->rt_nhiflist == net->rt_nhiflist);
	KT_EXPECT_TRUE(user->rt_nhiflist == nullptr);
	KT_EXPECT_TRUE(foreign->rt_nhiflist == nullptr);
	struct rnh_t *nh = net->rt_nhiflist;
	uint32_t list_index = rnh_iflt_list(nh)->index;
	// Again: the same next hop, no second reference left behind.
	KT_EXPECT_EQ(iff_rpfcheck(2, f), 0);
	KT_EXPECT_TRUE(net->rt_nhiflist == nh);
	f->iff_flags &= ~IFF_F_RPF_CHECK;
	KT_EXPECT_EQ(iff_rpfcheck(3, f), 0);
	KT_EXPECT_TRUE(net->rt_nhiflist == nullptr);
	KT_EXPECT_TRUE(host->rt_nhiflist == nullptr);
	KT_EXPECT_TRUE(iflt_getnh(list_index, IFLT_RPF) == nullptr);
	KT_EXPECT_EQ(iff_rpfcheck(4, f), EINVAL);
	rt_delete(t, net);
	rt_delete(t, host);
	rt_delete(t, user);
	rt_delete(t, foreign);
}
