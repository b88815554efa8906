// Resource managers: placement with alignment and bounds, splitting and
// merging, sharing, time-sharing, and the hw.bus.rman export.
#include "sys/abi/bus.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_bus.h"

namespace {

// Exercises the resource manager code through managers built on the test's stack. A test
// initialises one, hands it a region, then reserves, shares, activates and releases ranges,
// checking the results both through the accessors and by walking the manager's own region list.
// Reservations must be released before rman_fini, which refuses with EBUSY while one stands, so a
// final result of 0 also shows that the test left nothing reserved. The export test reads the same
// state back through sysctl, addressing it by generation, manager index and resource index.
struct kt_rman {
	struct rman rm;
	kt_rman(uint32_t start, uint32_t end, const char *descr = "kt rman")
	{
		memset(&rm, 0, sizeof rm);
		rm.rm_type = RMAN_ARRAY;
		rm.rm_descr = descr;
		rm.rm_start = start;
		rm.rm_end = end;
	}
};

// The manager's regions as [start, end, allocated] triples.
int regions(struct rman *rm, uint32_t (*out)[3], int max)
{
	// The count stops at max while the walk goes on, so a result equal to max can mean that the
	// list is longer. Callers pass 8 and expect at most 4 regions.
	int n = 0;
	struct resource *r;
	TAILQ_FOREACH(r, &rm->rm_list, r_link)
		if (n < max) {
			out[n][0] = r->r_start;
			out[n][1] = r->r_end;
			// Reduced to 0 or 1 so that callers can compare it without knowing the flag's bit.
			out[n][2] = (r->r_flags & RF_ALLOCATED) != 0;
			n++;
		}
	return n;
}

} // namespace

KTEST(Rman, ReservationPlacement)
{
	// A want_end of 0 marks a row whose reservation must fail, so a range that ends at address 0
	// cannot be written as an expected success.
	struct rcase {
		uint32_t region_start, region_end;
		uint32_t start, end, count, bound, flags;
		uint32_t want_start, want_end;
	};
	// In the third row 0x100 units from 0xf80 would run to 0x107f and cross the 0x1000 boundary,
	// so the range moves up to 0x1000. In the last row 0x20 units are asked of a region that holds
	// 0x10.
	static const rcase cases[] = {
		{0, 0xffff, 0, 0xffff, 0x100, 0, 0, 0, 0xff},
		// Aligned to 0x100 in [0x10, 0x1f]: the aligned range reaches past end.
		{0, 0xffff, 0x10, 0x1f, 0x10, 0, RF_ALIGNMENT_LOG2(8), 0x100, 0x10f},
		{0xf80, 0x2fff, 0, 0xffffffff, 0x100, 0x1000, 0, 0x1000, 0x10ff},
		{0x100, 0x1ff, 0, 0xff, 0x10, 0, 0, 0, 0},            // nothing there
		{0, 0xf, 0, 0xffff, 0x20, 0, 0, 0, 0},               // too large
	};
	// Each row gets its own manager, so no row depends on what an earlier one reserved.
	for (const rcase &c : cases) {
		kt_rman m(c.region_start, c.region_end);
		KT_ASSERT_EQ(rman_init(&m.rm), 0);
		KT_ASSERT_EQ(rman_manage_region(&m.rm, c.region_start, c.region_end), 0);
		struct resource *r = rman_reserve_resource_bound(&m.rm, c.start, c.end, c.count, c.bound, c.flags, nullptr);
		if (c.want_end == 0) {
			KT_EXPECT_TRUE(r == nullptr);
		} else {
			KT_ASSERT_TRUE(r != nullptr);
			KT_EXPECT_EQ(rman_get_start(r), c.want_start);
			KT_EXPECT_EQ(rman_get_end(r), c.want_end);
			KT_EXPECT_EQ(rman_release_resource(r), 0);
		}
		// Reached after refused requests too: a failed reservation must leave nothing that keeps
		// the manager busy.
		KT_EXPECT_EQ(rman_fini(&m.rm), 0);
	}
}

KTEST(Rman, SplitsAndMerges)
{
	kt_rman m(0, 0xffff);
	KT_ASSERT_EQ(rman_init(&m.rm), 0);
	KT_ASSERT_EQ(rman_manage_region(&m.rm, 0, 0xffff), 0);
	// Equal requests over the whole range are placed from the bottom: a gets 0-0xff, b 0x100-0x1ff
	// and c 0x200-0x2ff.
	struct resource *a = rman_reserve_resource(&m.rm, 0, 0xffff, 0x100, 0, nullptr);
	struct resource *b = rman_reserve_resource(&m.rm, 0, 0xffff, 0x100, 0, nullptr);
	struct resource *c = rman_reserve_resource(&m.rm, 0, 0xffff, 0x100, 0, nullptr);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
	KT_EXPECT_EQ(rman_get_start(b), 0x100u);
	KT_EXPECT_EQ(rman_get_end(b), 0x1ffu);
	uint32_t reg[8][3];
	// Three reservations and the free rest from 0x300 make four. This is an assertion because
	// reg[3] is not filled in if there are fewer.
	KT_ASSERT_EQ(regions(&m.rm, reg, 8), 4);
	KT_EXPECT_EQ(reg[3][0], 0x300u);
	KT_EXPECT_EQ(reg[3][2], 0u);

	// With a reservation standing, the manager stays.
	KT_EXPECT_EQ(rman_fini(&m.rm), EBUSY);
	// The refused rman_fini must not have taken the list apart.
	KT_EXPECT_EQ(regions(&m.rm, reg, 8), 4);

	// Both neighbours of b are still reserved, so it turns free in place and the count stays at
	// four.
	KT_EXPECT_EQ(rman_release_resource(b), 0);
	KT_ASSERT_EQ(regions(&m.rm, reg, 8), 4);
	KT_EXPECT_EQ(reg[1][0], 0x100u);
	KT_EXPECT_EQ(reg[1][2], 0u);
	// Now a and the free range after it join into 0-0x1ff, leaving that, c and the rest.
	KT_EXPECT_EQ(rman_release_resource(a), 0);
	KT_ASSERT_EQ(regions(&m.rm, reg, 8), 3);
	KT_EXPECT_EQ(reg[0][1], 0x1ffu);
	// The range of c has free space on both sides, so one release merges three regions into the
	// original one.
	KT_EXPECT_EQ(rman_release_resource(c), 0);
	KT_ASSERT_EQ(regions(&m.rm, reg, 8), 1);
	KT_EXPECT_EQ(reg[0][0], 0u);
	KT_EXPECT_EQ(reg[0][1], 0xffffu);
	KT_EXPECT_EQ(reg[0][2], 0u);
	KT_EXPECT_EQ(rman_fini(&m.rm), 0);
}

KTEST(Rman, SharedAndTimeShared)
{
	// The manager may span 0-0xff, but just the four units 0x10-0x13 are given to it. Every
	// request below takes all four, so a second holder can get in only by sharing.
	kt_rman m(0, 0xff);
	KT_ASSERT_EQ(rman_init(&m.rm), 0);
	KT_ASSERT_EQ(rman_manage_region(&m.rm, 0x10, 0x13), 0);
	struct resource *a = rman_reserve_resource(&m.rm, 0x10, 0x13, 4, RF_SHAREABLE, nullptr);
	struct resource *b = rman_reserve_resource(&m.rm, 0x10, 0x13, 4, RF_SHAREABLE, nullptr);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr && a != b);
	// Sharers have separate records tied together by one common share head.
	KT_EXPECT_TRUE(a->r_sharehead != nullptr && a->r_sharehead == b->r_sharehead);
	KT_EXPECT_TRUE(rman_reserve_resource(&m.rm, 0x10, 0x13, 4, 0, nullptr) == nullptr);
	// The first sharer is the one released, so b has to take its place on the manager's list. As
	// sole holder b then loses the share head and the first-share mark.
	KT_EXPECT_EQ(rman_release_resource(a), 0);
	KT_EXPECT_TRUE(TAILQ_FIRST(&m.rm.rm_list) == b);
	KT_EXPECT_TRUE(b->r_sharehead == nullptr);
	KT_EXPECT_EQ(b->r_flags & RF_FIRSTSHARE, 0u);
	KT_EXPECT_EQ(rman_release_resource(b), 0);
	KT_EXPECT_EQ(TAILQ_FIRST(&m.rm.rm_list)->r_flags & RF_ALLOCATED, 0u);

	// t1 is active from the start. t2 may share the range, but cannot be active at the same time.
	struct resource *t1 = rman_reserve_resource(&m.rm, 0x10, 0x13, 4, RF_TIMESHARE | RF_ACTIVE, nullptr);
	struct resource *t2 = rman_reserve_resource(&m.rm, 0x10, 0x13, 4, RF_TIMESHARE, nullptr);
	KT_ASSERT_TRUE(t1 != nullptr && t2 != nullptr);
	KT_EXPECT_EQ(rman_activate_resource(t2), EBUSY);
	KT_EXPECT_EQ(rman_get_flags(t2) & RF_ACTIVE, 0u);
	// Activation requested with the reservation fails it whole.
	KT_EXPECT_TRUE(rman_reserve_resource(&m.rm, 0x10, 0x13, 4, RF_TIMESHARE | RF_ACTIVE, nullptr) == nullptr);
	KT_EXPECT_EQ(rman_deactivate_resource(t1), 0);
	KT_EXPECT_EQ(rman_activate_resource(t2), 0);
	// t2 is released while still active, without a deactivation first, and the release must accept
	// that.
	KT_EXPECT_EQ(rman_release_resource(t2), 0);
	KT_EXPECT_EQ(rman_release_resource(t1), 0);
	KT_EXPECT_EQ(rman_fini(&m.rm), 0);
}

// A time-shared sharer waits while another is active: the active one is
// marked wanted, the wait ends with the sleep's error at its time-out, and
// the deactivation that clears the mark lets the next wait activate at once.
KTEST(Rman, AwaitWhileAnotherSharerIsActive)
{
	kt_rman m(0, 0xff);
	KT_ASSERT_EQ(rman_init(&m.rm), 0);
	KT_ASSERT_EQ(rman_manage_region(&m.rm, 0x20, 0x27), 0);
	// Reserved and activated in one call, which gives the wait below something to wait for.
	struct resource *t1 = rman_reserve_resource(&m.rm, 0x20, 0x27, 8, RSRC_TIMESHARE | RSRC_ACTIVE, nullptr);
	struct resource *t2 = rman_reserve_resource(&m.rm, 0x20, 0x27, 8, RSRC_TIMESHARE, nullptr);
	KT_ASSERT_TRUE(t1 != nullptr && t2 != nullptr);
	KT_EXPECT_EQ(rman_await_resource(t2, PZERO, 1), EWOULDBLOCK);
	KT_EXPECT_EQ(rman_get_flags(t1) & RSRC_WANTED, RSRC_WANTED);
	KT_EXPECT_EQ(rman_get_flags(t2) & RSRC_ACTIVE, 0u);
	KT_EXPECT_EQ(rman_deactivate_resource(t1), 0);
	KT_EXPECT_EQ(rman_get_flags(t1) & (RSRC_WANTED | RSRC_ACTIVE), 0u);
	// The time-out is again one tick, but with t1 inactive the call must succeed instead of
	// running into it.
	KT_EXPECT_EQ(rman_await_resource(t2, PZERO, 1), 0);
	KT_EXPECT_EQ(rman_get_flags(t2) & RSRC_ACTIVE, RSRC_ACTIVE);
	// The manager's mutex is free again on every return.
	KT_EXPECT_EQ(mtx_owned(m.rm.rm_mtx), 0);
	KT_EXPECT_EQ(rman_release_resource(t2), 0);
	KT_EXPECT_EQ(rman_release_resource(t1), 0);
	KT_EXPECT_EQ(rman_fini(&m.rm), 0);
}

KTEST(Rman, AlignmentFlags)
{
	// Each pair is a size and the expected base-2 logarithm, rounded up: 3 needs 4 units, hence 2,
	// and 0x1001 needs 0x2000, hence 13. Sizes 0 and 1 both ask for no alignment.
	static const uint32_t cases[][2] = {
		{0, 0}, {1, 0}, {2, 1}, {3, 2}, {0x1000, 12}, {0x1001, 13}, {0x80000000, 31},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(rman_make_alignment_flags(c[0]), RF_ALIGNMENT_LOG2(c[1]));
}

KTEST(Rman, ExportThroughSysctl)
{
	kt_rman m(0x1000, 0x1fff, "kt export");
	KT_ASSERT_EQ(rman_init(&m.rm), 0);
	KT_ASSERT_EQ(rman_manage_region(&m.rm, 0x1000, 0x1fff), 0);
	struct resource *r = rman_reserve_resource(&m.rm, 0x1000, 0x1fff, 0x10, 0, nullptr);
	KT_ASSERT_TRUE(r != nullptr);

	int mib[24];
	// The name may take 20 of the 24 words, which leaves room for the three index words stored
	// from mib[n] on.
	int n = kt_name2oid("hw.bus.rman", mib, 20);
	KT_ASSERT_TRUE(n > 0 && n <= 20);
	// The generation goes into every request; one that does not match is refused with EINVAL, as
	// checked near the end.
	int gen = kt_bus_generation();
	// Find our manager by its description.
	int idx = -1;
	for (int i = 0; i < 64 && idx < 0; i++) {
		mib[n] = gen;
		mib[n + 1] = i;
		// A resource index of -1 asks for the manager's own record instead of one of its regions.
		mib[n + 2] = -1;
		struct u_rman urm;
		// Set anew in each round because the call uses it both for the buffer's size and for the
		// length returned.
		size_t len = sizeof urm;
		int error = kernel_sysctl(&thread0, mib, (u_int)n + 3, &urm, &len, nullptr, 0, nullptr, 0);
		if (error == ENOENT)
			break;
		KT_ASSERT_EQ(error, 0);
		KT_ASSERT_EQ(len, sizeof urm);
		if (strcmp(urm.rm_descr, "kt export") == 0) {
			idx = i;
			KT_EXPECT_EQ(urm.rm_start, 0x1000u);
			// The size counts both ends: 0x1fff - 0x1000 + 1.
			KT_EXPECT_EQ(urm.rm_size, 0x1000u);
			KT_EXPECT_EQ(urm.rm_type, RMAN_ARRAY);
		}
	}
	KT_ASSERT_TRUE(idx >= 0);

	struct u_resource ures;
	size_t len = sizeof ures;
	mib[n + 1] = idx;
	// Region 0 is the reservation at 0x1000-0x100f, so region 1 is the rest, 0x1010-0x1fff, which
	// is 0xff0 units.
	mib[n + 2] = 1;
	KT_ASSERT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 3, &ures, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(ures.r_start, 0x1010u);     // the free remainder, exported too
	KT_EXPECT_EQ(ures.r_size, 0xff0u);
	KT_EXPECT_STREQ(ures.r_devname, "");
	// The manager has two regions, so index 2 is the first one past the end.
	mib[n + 2] = 2;
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 3, &ures, &len, nullptr, 0, nullptr, 0), ENOENT);
	mib[n] = gen + 1;
	mib[n + 2] = 0;
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 3, &ures, &len, nullptr, 0, nullptr, 0), EINVAL);
	// The generation is right again, but the request is one word short.
	mib[n] = gen;
	KT_EXPECT_EQ(kernel_sysctl(&thread0, mib, (u_int)n + 2, &ures, &len, nullptr, 0, nullptr, 0), EINVAL);
	KT_EXPECT_EQ(rman_release_resource(r), 0);
	KT_EXPECT_EQ(rman_fini(&m.rm), 0);
}
