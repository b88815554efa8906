// Class-of-service data of routes: records shared by content and counted
// by routes, their indexes, the filled-in information, and the queue and
// tag of the routing engine's own traffic.
#include "sys/net/route/rt_cos.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

struct rtentry *route_of(uint32_t a)
{
	v4 p(a);
	return rt_alloc(24, p.b, RTT_USER, 0, 0, plain_nh(), nullptr);
}

struct rt_cos_uinfo info(uint16_t selector, struct rt_cos_rewrite *w, uint32_t n, uint16_t index = 0)
{
	struct rt_cos_uinfo i = {};
	i.version = 1;
	i.selector = selector;
	i.index = index;
	i.rewrites = w;
	i.nrewrites = n;
	return i;
}

int sysctl_int(const char *name, const int *set)
{
	size_t out = 0;
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, set, sizeof(int), &out, 0);
}

} // namespace

KTEST(RtCos, RoutesShareRecordsByContent)
{
	const uint64_t before = malloc_type_inuse(M_RTDATA);
	struct rt_cos_rewrite w[] = { { 2, 1, 40 }, { 0, 0, 7 } };
	struct rt_cos_uinfo a = info(5, w, 2);
	struct rtentry *r1 = route_of(ip(198, 51, 100, 0)), *r2 = route_of(ip(203, 0, 113, 0));
	KT_ASSERT_EQ(rt_cos_add_rtdata(r1, &a), 0);
	KT_ASSERT_EQ(rt_cos_add_rtdata(r2, &a), 0);
	auto *d = static_cast<struct rt_cos_data *>(rt_cos_of(r1));
	KT_ASSERT_TRUE(d != nullptr && d == rt_cos_of(r2));
	KT_EXPECT_EQ(d->rcd_refs, 2u);
	KT_EXPECT_NE(d->rcd_index, 0);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(d->rcd_index) == d);
	const uint16_t index = d->rcd_index;

	// The same route given the same contents again keeps its one reference.
	KT_ASSERT_EQ(rt_cos_add_rtdata(r1, &a), 0);
	KT_EXPECT_TRUE(rt_cos_of(r1) == d);
	KT_EXPECT_EQ(d->rcd_refs, 2u);

	// Filled in by kind, then position; unset codes are left out.
	struct rt_cos_rewrite got[8];
	struct rt_cos_uinfo out = {};
	out.rewrites = got;
	KT_EXPECT_EQ(rt_cos_fillin_cinfo(d, &out), 16u + 8u);
	KT_EXPECT_EQ(rt_cos_fillin_cinfo(d, nullptr), 16u + 8u);
	KT_EXPECT_EQ(out.version, 1);
	KT_EXPECT_EQ(out.selector, 5);
	KT_EXPECT_EQ(out.index, index);
	KT_ASSERT_EQ(out.nrewrites, 2u);
	KT_EXPECT_TRUE(got[0].kind == 0 && got[0].position == 0 && got[0].code == 7);
	KT_EXPECT_TRUE(got[1].kind == 2 && got[1].position == 1 && got[1].code == 40);

	// Another selector is another record.
	struct rt_cos_uinfo b = info(6, w, 2);
	struct rtentry *r3 = route_of(ip(192, 0, 2, 0));
	KT_ASSERT_EQ(rt_cos_add_rtdata(r3, &b), 0);
	KT_EXPECT_TRUE(rt_cos_of(r3) != d);
	KT_EXPECT_EQ(rt_cos_data_getnext_index(index), static_cast<struct rt_cos_data *>(rt_cos_of(r3))->rcd_index);

	// One route freed keeps the record; the second frees it and its index.
	rt_free(r1);
	KT_EXPECT_EQ(d->rcd_refs, 1u);
	rt_free(r2);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(index) == nullptr);
	rt_free(r3);
	KT_EXPECT_EQ(malloc_type_inuse(M_RTDATA), before);
	KT_EXPECT_TRUE(patricia_isempty(&rt_cos_data_root));
}

KTEST(RtCos, AddErrorsKeepThePreviousRecord)
{
	struct rt_cos_rewrite ok[] = { { 3, 1, 1 } };
	struct rt_cos_uinfo good = info(1, ok, 1);
	struct rtentry *rt = route_of(ip(198, 51, 100, 0));
	KT_ASSERT_EQ(rt_cos_add_rtdata(rt, &good), 0);
	void *kept = rt_cos_of(rt);
	const uint64_t held = malloc_type_inuse(M_RTDATA);
	struct {
		struct rt_cos_rewrite w;
		uint32_t n;
		int error;
	} cases[] = {
		{ { 4, 0, 1 }, 1, EINVAL },   // kind past 3
		{ { 0, 2, 1 }, 1, EINVAL },   // position past 1
	};
	for (auto &c : cases) {
		struct rt_cos_uinfo bad = info(1, &c.w, c.n);
		KT_EXPECT_EQ(rt_cos_add_rtdata(rt, &bad), c.error);
		KT_EXPECT_TRUE(rt_cos_of(rt) == kept);
		KT_EXPECT_EQ(malloc_type_inuse(M_RTDATA), held);
	}
	struct rt_cos_uinfo no_array = info(1, nullptr, 3);
	KT_EXPECT_EQ(rt_cos_add_rtdata(rt, &no_array), EINVAL);

	// A requested index taken by another record.
	const uint16_t taken = static_cast<struct rt_cos_data *>(kept)->rcd_index;
	struct rt_cos_uinfo other = info(9, nullptr, 0, taken);
	struct rtentry *rt2 = route_of(ip(203, 0, 113, 0));
	KT_EXPECT_EQ(rt_cos_add_rtdata(rt2, &other), EEXIST);
	KT_EXPECT_TRUE(rt_cos_of(rt2) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_RTDATA), held);
	other.index = 700;
	KT_ASSERT_EQ(rt_cos_add_rtdata(rt2, &other), 0);
	KT_EXPECT_EQ(static_cast<struct rt_cos_data *>(rt_cos_of(rt2))->rcd_index, 700);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(700) == rt_cos_of(rt2));
	// No items: every code unset, size 16.
	KT_EXPECT_EQ(rt_cos_fillin_cinfo(static_cast<struct rt_cos_data *>(rt_cos_of(rt2)), nullptr), 16u);

	// Moving to other contents releases the old record.
	KT_ASSERT_EQ(rt_cos_add_rtdata(rt, &other), 0);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(taken) == nullptr);
	KT_EXPECT_EQ(static_cast<struct rt_cos_data *>(rt_cos_of(rt))->rcd_refs, 2u);
	rt_cos_delete_rtdata(rt);
	KT_EXPECT_TRUE(rt_cos_of(rt) == nullptr);
	rt_cos_delete_rtdata(rt);
	rt_free(rt);
	rt_free(rt2);
	KT_EXPECT_TRUE(rt_cos_data_find_by_index(700) == nullptr);
}

KTEST(RtCos, LocalTrafficQueueAndTag)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	struct rnh_t *uni = plain_nh(RNH_UNICAST), *cont = plain_nh(RNH_CONTAINER);
	int zero = 0, two = 2, one = 1, q = 5;
	// Off: no queue, no tag.
	KT_EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), -1);
	local_traffic_output_features(m, uni);
	KT_EXPECT_TRUE(m_tag_find(m, PACKET_TAG_LOCAL_TRAFFIC, nullptr) == nullptr);
	KT_EXPECT_EQ(sysctl_int("net.cos.lt_output_queue", &q), 0);
	KT_EXPECT_EQ(sysctl_int("net.cos.lt_feature_status", &one), 0);
	KT_EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), -1);   // bit 1 is the queue's
	KT_EXPECT_EQ(sysctl_int("net.cos.lt_feature_status", &two), 0);
	KT_EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), 5);
	// Container next hops get no tag; others do, and then no queue.
	local_traffic_output_features(m, cont);
	KT_EXPECT_TRUE(m_tag_find(m, PACKET_TAG_LOCAL_TRAFFIC, nullptr) == nullptr);
	local_traffic_output_features(m, uni);
	struct m_tag *t = m_tag_find(m, PACKET_TAG_LOCAL_TRAFFIC, nullptr);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->m_tag_len, 0);
	KT_EXPECT_TRUE(m_tag_first(m) == t);
	KT_EXPECT_EQ(rt_cos_get_local_output_traffic_queue(m), -1);
	KT_EXPECT_EQ(sysctl_int("net.cos.lt_feature_status", &zero), 0);
	m_freem(m);
	uint8_t map[64] = {};
	map[46] = 5;
	size_t out = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.cos.dscp_to_802_1_mapping", nullptr, nullptr, map, sizeof(map),
	    &out, 0), 0);
	KT_EXPECT_EQ(dscp_to_802_1_map.map[46], 5);
}
