// The time-of-day clock: calendar conversions, which clock is taken, the
// system time set from the board's clock at start-up, and the clock's
// time zone rules both ways.
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "tests/ktest.h"

namespace {

struct clock_calendar cal(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int wd = -1)
{
	return {y, mo, d, h, mi, s, wd, 0};
}

// A clock in memory.
struct fake_clock {
	struct clock_dev dev;
	struct timespec ts;
	int get_error;
};

int fake_get(struct clock_dev *d, struct timespec *ts)
{
	struct fake_clock *c = (struct fake_clock *)d;
	*ts = c->ts;
	return c->get_error;
}

int fake_set(struct clock_dev *d, struct timespec *ts)
{
	((struct fake_clock *)d)->ts = *ts;
	return 0;
}

} // namespace

KTEST(TodClock, CalendarToSeconds)
{
	struct {
		struct clock_calendar ct;
		int error;
		time_t secs;
	} cases[] = {
		{cal(1970, 1, 1), 0, 0},
		{cal(1970, 1, 1, 0, 0, 0, 4), 0, 0},
		{cal(1970, 1, 1, 0, 0, 0, 3), EINVAL, 0},
		{cal(2008, 2, 29), 0, 1204243200},
		{cal(2000, 2, 29), 0, 951782400},
		{cal(2009, 2, 29), EINVAL, 0},
		{cal(2100, 2, 29), EINVAL, 0},
		{cal(2037, 12, 31, 23, 59, 59), 0, 2145916799},
		{cal(2038, 1, 1), EINVAL, 0},
		{cal(2020, 13, 1), EINVAL, 0},
		{cal(2020, 4, 31), EINVAL, 0},
		{cal(2020, 1, 0), EINVAL, 0},
		{cal(2020, 1, 1, 24), EINVAL, 0},
		{cal(2020, 1, 1, 0, 60), EINVAL, 0},
		{cal(2020, 1, 1, 0, 0, 60), EINVAL, 0},
	};
	for (auto &c : cases) {
		struct timespec ts = {-1, 0};
		KT_EXPECT_EQ(clock_ct_to_ts(&c.ct, &ts), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(ts.tv_sec, c.secs);
	}
}

KTEST(TodClock, SecondsToCalendarAndBack)
{
	struct clock_calendar ct;
	struct timespec ts = {0, 5};
	clock_ts_to_ct(&ts, &ct);
	KT_EXPECT_EQ(ct.year, 1970);
	KT_EXPECT_EQ(ct.month, 1);
	KT_EXPECT_EQ(ct.day, 1);
	KT_EXPECT_EQ(ct.hour, 0);
	KT_EXPECT_EQ(ct.weekday, 4);
	KT_EXPECT_EQ(ct.nanosec, 5);
	// Every day's noon of four years, across a leap day, comes back.
	for (time_t t = 1199102400 + 43200; t < 1199102400 + 4 * 366 * 86400; t += 86400 + 3661) {
		struct timespec in = {t, 0}, out;
		clock_ts_to_ct(&in, &ct);
		KT_ASSERT_EQ(clock_ct_to_ts(&ct, &out), 0);
		KT_ASSERT_EQ(out.tv_sec, t);
	}
}

KTEST(TodClock, BoardClockSetsTheTimeAtStartUp)
{
	// The board's clock is registered and root mount set the time from
	// it: the boot is in this century, not at 1970.
	KT_ASSERT_TRUE(clock_dev != nullptr);
	// The 8564 on the I2C bus, which displaces the system-on-chip's.
	KT_EXPECT_STREQ(clock_dev->name, "8564 RTC");
	KT_EXPECT_GT(boottime.tv_sec, 1577836800);   // 2020-01-01
	struct timespec rtc;
	KT_ASSERT_EQ(clock_dev->gettime(clock_dev, &rtc), 0);
	KT_EXPECT_LE(rtc.tv_sec - time_second, 2);
	KT_EXPECT_GE(rtc.tv_sec - time_second, -2);

	// Written back and read again through the registers.
	struct timespec set = {1700000000, 0}, got;
	KT_ASSERT_EQ(clock_dev->settime(clock_dev, &set), 0);
	KT_ASSERT_EQ(clock_dev->gettime(clock_dev, &got), 0);
	KT_EXPECT_GE(got.tv_sec, set.tv_sec);
	KT_EXPECT_LE(got.tv_sec, set.tv_sec + 1);
	// Its two year digits hold 2000 to 2099 only.
	set.tv_sec = 100;
	KT_EXPECT_EQ(clock_dev->settime(clock_dev, &set), EINVAL);
}

KTEST(TodClock, RegistrationByResolution)
{
	struct clock_dev *saved = clock_dev;
	long saved_res = clock_res;
	static struct fake_clock a = {{"a", fake_get, fake_set}, {}, 0}, b = {{"b", fake_get, fake_set}, {}, 0};
	// The board's clock (a second) keeps its place against a finer value.
	clock_register(&a.dev, 100);
	KT_EXPECT_TRUE(clock_dev == saved);
	clock_dev = nullptr;
	clock_register(&a.dev, 100);
	clock_register(&b.dev, 50);           // smaller value: not taken
	KT_EXPECT_TRUE(clock_dev == &a.dev);
	clock_register(&b.dev, 100);          // equal: replaces
	KT_EXPECT_TRUE(clock_dev == &b.dev);
	clock_register(&a.dev, 200);
	KT_EXPECT_TRUE(clock_dev == &a.dev);
	clock_dev = saved;
	clock_res = saved_res;
}

KTEST(TodClock, WallClockZoneBothWays)
{
	struct clock_dev *saved = clock_dev;
	struct timespec now0;
	getnanotime(&now0);
	static struct fake_clock c = {{"c", fake_get, fake_set}, {}, 0};
	clock_dev = &c.dev;
	wall_cmos_clock = 1;
	adjkerntz = 3600;
	// The clock shows 10:00 local: the system time becomes 11:00 UTC.
	struct clock_calendar ten = cal(2020, 6, 1, 10);
	KT_ASSERT_EQ(clock_ct_to_ts(&ten, &c.ts), 0);
	time_t ten_secs = c.ts.tv_sec;
	inittodr(0);
	KT_EXPECT_EQ(time_second, ten_secs + 3600);
	// And the time written back is 10:00 again.
	c.ts = {};
	resettodr();
	KT_EXPECT_EQ(c.ts.tv_sec, ten_secs);
	// disable_rtc_set keeps the clock as it is.
	disable_rtc_set = 1;
	c.ts = {};
	resettodr();
	KT_EXPECT_EQ(c.ts.tv_sec, 0);
	disable_rtc_set = 0;
	// A clock that fails leaves the time alone.
	c.get_error = 5;
	c.ts = {1000000, 0};
	inittodr(0);
	KT_EXPECT_EQ(time_second, ten_secs + 3600);
	wall_cmos_clock = 0;
	adjkerntz = 0;
	clock_dev = saved;
	tc_setclock(&now0);
}
