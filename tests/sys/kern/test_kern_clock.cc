// The clock tick on the timer model: hz ticks per second of uptime, the
// idle processor advancing exactly to each tick, processor-time charging,
// and time-out conversion.
#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/resource.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "tests/ktest.h"

static int64_t bt_ns(const struct bintime &bt)
{
	return (int64_t)bt.sec * 1000000000 + (int64_t)(((uint64_t)1000000000 * (bt.frac >> 32)) >> 32);
}

static void wait_next_tick(void)
{
	int t = ticks;
	while (ticks == t)
		cpu_idle();
}

KTEST(KernClock, OneSecondGivesHzTicksAndOneSecondOfUptime)
{
	KT_ASSERT_EQ(hz, 1000);
	wait_next_tick();
	int t0 = ticks;
	long sys0 = cp_time[CP_SYS];
	struct bintime b0, b1;
	binuptime(&b0);
	int skipped = 0;
	while (ticks - t0 < hz) {
		int before = ticks;
		cpu_idle();
		// The idle processor wakes at each tick, never past one.
		if (ticks - before != 1)
			skipped++;
	}
	binuptime(&b1);
	KT_EXPECT_EQ(skipped, 0);
	KT_EXPECT_EQ(ticks - t0, hz);
	int64_t d = bt_ns(b1) - bt_ns(b0);
	KT_EXPECT_GE(d, 1000000000 - 10);
	KT_EXPECT_LE(d, 1000000000 + 10);
	// The busy thread here is no idle thread: system time.
	KT_EXPECT_EQ(cp_time[CP_SYS] - sys0, (long)hz);
	// The coarse readers follow the windups.
	struct timespec ts;
	getnanouptime(&ts);
	KT_EXPECT_EQ(ts.tv_sec, b1.sec);
	KT_EXPECT_EQ((int)time_uptime, (int)b1.sec);
}

KTEST(KernClock, ClockRates)
{
	KT_EXPECT_EQ(stathz, 0);
	KT_EXPECT_EQ(profhz, hz);
	KT_EXPECT_EQ(psratio, 1);
	KT_EXPECT_EQ(tick, 1000);
}

KTEST(KernClock, Tvtohz)
{
	struct {
		time_t sec;
		suseconds_t usec;
		int want;
	} cases[] = {
		{0, 1, 2},
		{0, 0, 1},
		{-1, 0, 1},
		{1, 0, 1001},
		{0, 1000, 2},
		{0, 1001, 3},
		{2147, 0, 2147001},
		{2148, 0, 2148001},
		{1, -1, 1001},          // borrows a second: 0 s 999999 us
		{2147483, 0, 2147483001},
		{2147484, 0, 0x7fffffff},
		{0x7fffffff, 0, 0x7fffffff},
	};
	for (auto &c : cases) {
		struct timeval tv = {c.sec, c.usec};
		int got = tvtohz(&tv);
		if (got != c.want)
			ktest_fail(__FILE__, __LINE__, "tvtohz(%d s, %d us) = %d, want %d", (int)c.sec, (int)c.usec, got,
			    c.want);
	}
}

// On the host's clock the kernel keeps time with it: the ticks over a
// few seconds of uptime match hz within 1%.
KTEST_BOOT(KernClock, RealClockKeepsTime, {nullptr, {}, nullptr, 0, nullptr, 1})
{
	struct timespec t0, t1;
	wait_next_tick();
	int k0 = ticks;
	nanouptime(&t0);
	for (;;) {
		cpu_idle();
		nanouptime(&t1);
		if ((t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec) >= 2000000000ll)
			break;
	}
	int64_t ns = (t1.tv_sec - t0.tv_sec) * 1000000000ll + (t1.tv_nsec - t0.tv_nsec);
	int64_t expect = ns * hz / 1000000000;
	int64_t got = ticks - k0;
	KT_EXPECT_GE(got * 100, expect * 99);
	KT_EXPECT_LE(got * 100, expect * 101);
}
