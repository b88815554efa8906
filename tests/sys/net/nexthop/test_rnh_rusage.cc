// Next-hop resource usage: hold next hops are counted through their life
// cycle, and new ones are refused at random between the thresholds and
// always above the upper one.
#include "sys/net/nexthop/rnh_rusage.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/rt_fixture.h"

namespace {

int sysctl_int(const char *name, int *old, const int *set)
{
	size_t len = sizeof(int), out = 0;
	return kernel_sysctlbyname(&thread0, name, old, old ? &len : nullptr, set, set ? sizeof(int) : 0, &out, 0);
}

struct marks {
	int refused, accepted;
};

marks mark_many(struct red_state *red, uint32_t *counter, uint32_t value, int n)
{
	*counter = value;
	red_avg(red);
	marks m = { 0, 0 };
	for (int i = 0; i < n; i++)
		(red_mark(red) ? m.refused : m.accepted)++;
	return m;
}

} // namespace

KTEST(RnhRusage, HoldThresholdsAtStartUp)
{
	struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD];
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->red.red_min, 2000u);
	KT_EXPECT_EQ(u->red.red_max, 4000u);
	KT_EXPECT_EQ(u->red.red_pshift, 14);
	KT_EXPECT_EQ(u->red.red_wshift, 0);
	for (uint32_t k = 0; k < RNH_RUSAGE_KINDS; k++)
		KT_EXPECT_TRUE(k == RNH_HOLD || rnh_rusage[k] == nullptr);
}

KTEST(RnhRusage, MarksByBand)
{
	uint32_t counter = 0;
	struct red_state red;
	KT_ASSERT_EQ(red_init(&red, &counter, 2000, 4000, 1, 16, 0), 0);
	struct {
		uint32_t value;
		bool some_refused, some_accepted;
	} cases[] = {
		{ 0, false, true },
		{ 1999, false, true },
		{ 3000, true, true },
		{ 3999, true, true },
		{ 4000, true, false },
		{ 100000, true, false },
	};
	for (auto &c : cases) {
		marks m = mark_many(&red, &counter, c.value, 2000);
		KT_EXPECT_EQ(m.refused > 0, c.some_refused);
		KT_EXPECT_EQ(m.accepted > 0, c.some_accepted);
	}
	// Refusals grow with the count inside the band.
	marks low = mark_many(&red, &counter, 2100, 4000);
	marks high = mark_many(&red, &counter, 3900, 4000);
	KT_EXPECT_TRUE(high.refused > low.refused);
}

KTEST(RnhRusage, RedInitArguments)
{
	uint32_t counter = 0;
	struct red_state red;
	KT_EXPECT_EQ(red_init(&red, &counter, 10, 9, 1, 1, 0), EINVAL);
	KT_EXPECT_EQ(red_init(&red, nullptr, 1, 9, 1, 1, 0), EINVAL);
	// Zero weight, probability and minimum take their defaults.
	KT_ASSERT_EQ(red_init(&red, &counter, 0, 1600, 0, 0, 7), 0);
	KT_EXPECT_EQ(red.red_min, 100u);
	KT_EXPECT_EQ(red.red_wshift, 0);
	KT_EXPECT_EQ(red.red_pshift, 13);   // log2(8 * 1500)
	KT_EXPECT_EQ(red.red_flag, 7);
	KT_EXPECT_EQ(red.red_count, 0);
	KT_ASSERT_EQ(red_init(&red, &counter, 5, 5, 8, 1, 0), 0);
	KT_EXPECT_EQ(red.red_wshift, 3);
	KT_EXPECT_EQ(red.red_pshift, 0);
	// A weight of 8 moves the average an eighth of the way.
	counter = 800;
	red_avg(&red);
	KT_EXPECT_EQ(red.red_avg, 100u);
}

KTEST(RnhRusage, DropProfileMovesTheLowerThreshold)
{
	struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD];
	KT_ASSERT_TRUE(u != nullptr);
	int old = 0, two = 2, neg = -1, one = 1;
	KT_EXPECT_EQ(sysctl_int("net.rnh_hold_drop_profile", &old, &two), 0);
	KT_EXPECT_EQ(old, 1);
	KT_EXPECT_EQ(u->red.red_min, 1000u);
	KT_EXPECT_EQ(u->red.red_max, 4000u);
	KT_EXPECT_EQ(sysctl_int("net.rnh_hold_drop_profile", nullptr, &neg), 0);
	KT_EXPECT_EQ(u->red.red_min, 1000u);
	KT_EXPECT_EQ(sysctl_int("net.rnh_hold_drop_profile", &old, &one), 0);
	KT_EXPECT_EQ(old, -1);
	KT_EXPECT_EQ(u->red.red_min, 2000u);
}

// Hold next hops are counted as they are attached, change kind and go.
KTEST(RnhRusage, HoldCountFollowsTheLifeCycle)
{
	struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD];
	KT_ASSERT_TRUE(u != nullptr);
	const uint32_t base = u->count;
	struct rnh_t *a = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	struct rnh_t *b = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	a->rnh_type = b->rnh_type = RNH_HOLD;
	a->rnh_output = b->rnh_output = ifoutput_discard;
	KT_ASSERT_EQ(rnh_attach(a), 0);
	KT_ASSERT_EQ(rnh_attach(b), 0);
	KT_EXPECT_EQ(u->count, base + 2);
	KT_EXPECT_EQ(u->red.red_avg, base + 2);
	// Hold to unicast: one less; a change that keeps the kind: no change.
	a->rnh_type = RNH_UNICAST;
	rnh_selective_change(a, 0);
	KT_EXPECT_EQ(u->count, base + 1);
	rnh_selective_change(a, 0);
	KT_EXPECT_EQ(u->count, base + 1);
	rnh_rusage_update(7, b);   // an unknown operation counts nothing
	KT_EXPECT_EQ(u->count, base + 1);
	rnh_delete(b);
	KT_EXPECT_EQ(u->count, base);
	// An underflow is logged and the count stays at 0.
	const uint32_t saved = u->count;
	u->count = 0;
	b->rnh_type = RNH_HOLD;
	rnh_rusage_update(3, b);
	KT_EXPECT_EQ(u->count, 0u);
	u->count = saved;
	red_avg(&u->red);
	rnh_delete(a);
}

KTEST(RnhRusage, RedMarkOfKinds)
{
	struct rnh_rusage_t *u = rnh_rusage[RNH_HOLD];
	KT_ASSERT_TRUE(u != nullptr);
	const uint32_t saved = u->count;
	u->count = 5000;
	red_avg(&u->red);
	KT_EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 1);
	KT_EXPECT_EQ(rnh_rusage_red_mark(RNH_UNICAST), 0);
	KT_EXPECT_EQ(rnh_rusage_red_mark(34), 0);
	KT_EXPECT_EQ(rnh_rusage_red_mark(0xffffffffu), 0);
	int off = 0, on = 1;
	KT_EXPECT_EQ(sysctl_int("net.rnh_rusage_enable", nullptr, &off), 0);
	KT_EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
	KT_EXPECT_EQ(sysctl_int("net.rnh_rusage_enable", nullptr, &on), 0);
	u->count = saved;
	red_avg(&u->red);
	KT_EXPECT_EQ(rnh_rusage_red_mark(RNH_HOLD), 0);
}

KTEST(RnhRusage, DumpNeedsANextHop)
{
	struct rnh_t *nh = rttest::plain_nh();
	int idx = (int)nh->rnh_index;
	KT_EXPECT_EQ(sysctl_int("net.rnh_dump", nullptr, &idx), 0);
	int none = (int)nhid_get_rnh_maxindex() - 1;
	KT_EXPECT_TRUE(nhid_lookup_idx((uint32_t)none) == nullptr);
	KT_EXPECT_EQ(sysctl_int("net.rnh_dump", nullptr, &none), EINVAL);
	int neg = -5;
	KT_EXPECT_EQ(sysctl_int("net.rnh_dump", nullptr, &neg), EINVAL);
}
