// The time-of-day clock: registration, setting the system time from it at
// boot and writing the time back, and calendar conversions.
#include "sys/clock.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

struct clock_dev *clock_dev;
// Holds the resolution that came with clock_dev, in microseconds. clock_register sets the two
// together.
long clock_res;
int adjkerntz;
int disable_rtc_set;
int wall_cmos_clock;

static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static constexpr int32_t SECDAY = 24 * 60 * 60;

static bool leapyear(int32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }
static int days_in_year(int32_t year) { return leapyear(year) ? 366 : 365; }
static int days_in_month(int32_t year, int32_t month)
{
	// The table counts from zero, so month must lie in 1 to 12. February 2000 gives 28 + 1 = 29,
	// because 2000 divides by 400.
	return month_days[month - 1] + (month == 2 && leapyear(year) ? 1 : 0);
}

// Seconds between the clock's reading and UTC.
static int32_t clock_offset(void) { return tz_minuteswest * 60 + (wall_cmos_clock ? adjkerntz : 0); }

int clock_ct_to_ts(const struct clock_calendar *ct, struct timespec *ts)
{
	// The month is tested first because days_in_month uses it as an array index. Stopping at 2037
	// keeps the 32-bit sum below from overflowing: the last second of 2037 is 2145916799, under
	// the limit of 2147483647.
	if (ct->month < 1 || ct->month > 12 || ct->day < 1 || ct->day > days_in_month(ct->year, ct->month) ||
	    ct->hour > 23 || ct->minute > 59 || ct->second > 59 || ct->year > 2037)
		return EINVAL;
	int32_t days = 0;
	for (int32_t y = 1970; y < ct->year; y++)
		days += days_in_year(y);
	for (int32_t m = 1; m < ct->month; m++)
		days += days_in_month(ct->year, m);
	// Whole days since the epoch, so 1970-01-01 gives 0. The weekday counts from Sunday as 0, and
	// a caller that does not know it passes -1 to skip the check.
	days += ct->day - 1;
	// 1970-01-01 was a Thursday.
	if (ct->weekday != -1 && ct->weekday != (days + 4) % 7)
		return EINVAL;
	ts->tv_sec = ((days * 24 + ct->hour) * 60 + ct->minute) * 60 + ct->second;
	ts->tv_nsec = ct->nanosec;
	return 0;
}

void clock_ts_to_ct(const struct timespec *ts, struct clock_calendar *ct)
{
	int32_t secs = ts->tv_sec % SECDAY;
	int32_t days = ts->tv_sec / SECDAY;
	ct->weekday = (days + 4) % 7;
	int32_t year = 1970;
	// Whole years and then whole months are taken off until the rest fits in the current one. Day
	// 59 stays in 1970, loses 31 and 28, and ends as month 3 with 0 left, which is 1 March.
	while (days >= days_in_year(year))
		days -= days_in_year(year++);
	ct->year = year;
	int32_t month = 1;
	while (days >= days_in_month(year, month))
		days -= days_in_month(year, month++);
	ct->month = month;
	ct->day = days + 1;
	ct->hour = secs / 3600;
	ct->minute = secs % 3600 / 60;
	ct->second = secs % 60;
	ct->nanosec = ts->tv_nsec;
}

void clock_register(struct clock_dev *dev, long resolution)
{
	if (clock_dev != nullptr) {
		if (clock_res > resolution) {
			if (bootverbose)
				printf("%s: not installed as time-of-day clock: clock %s has higher resolution\n",
				    dev->name, clock_dev->name);
			return;
		}
		if (bootverbose)
			printf("%s: removed as time-of-day clock: clock %s has higher resolution\n", clock_dev->name,
			    dev->name);
	}
	clock_dev = dev;
	clock_res = resolution;
	if (bootverbose)
		printf("%s: registered as a time-of-day clock (resolution %ldus)\n", dev->name, resolution);
}

void inittodr(time_t base)
{
	struct timespec ts;
	if (base != 0) {
		// The caller's base is set first, so that the system has a usable time if the clock is
		// absent or fails.
		ts.tv_sec = base;
		ts.tv_nsec = 0;
		tc_setclock(&ts);
	}
	if (clock_dev == nullptr) {
		printf("warning: no time-of-day clock registered, system time will not be set accurately\n");
		return;
	}
	// Cleared because the code reads ts.tv_sec even after gettime has returned EINVAL.
	ts = {};
	int error = clock_dev->gettime(clock_dev, &ts);
	if (error != 0 && error != EINVAL) {
		printf("warning: clock_gettime failed (%d), the system time will not be set accurately\n", error);
		return;
	}
	if (error == EINVAL || ts.tv_sec < 0) {
		printf("Invalid time in real time clock.\n");
		printf("Check and reset the date immediately!\n");
	}
	// From the clock's reading to UTC: with tz_minuteswest at 300 this adds 18000 seconds.
	// resettodr subtracts the same offset on the way back.
	ts.tv_sec += clock_offset();
	if (ts.tv_sec > 1)
		tc_setclock(&ts);
}

void resettodr(void)
{
	// Returning here leaves the hardware clock as it is, whoever asked for the update.
	if (disable_rtc_set || clock_dev == nullptr)
		return;
	struct timespec ts;
	getnanotime(&ts);
	ts.tv_sec -= clock_offset();
	int error = clock_dev->settime(clock_dev, &ts);
	if (error != 0)
		printf("warning: clock_settime failed (%d), time-of-day clock not adjusted to system time\n", error);
}

static int sysctl_machdep_adjkerntz(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, oidp->oid_arg1, oidp->oid_arg2, req);
	// Only a successful write has a new value. The offset has just changed, so the clock is
	// rewritten to match it; a plain read leaves it alone.
	if (error == 0 && req->newptr != nullptr)
		resettodr();
	return error;
}
SYSCTL_PROC(_machdep, OID_AUTO, adjkerntz, CTLTYPE_INT | CTLFLAG_RW, &adjkerntz, 0, sysctl_machdep_adjkerntz, "I",
    "");
SYSCTL_INT(_machdep, OID_AUTO, disable_rtc_set, CTLFLAG_RW, &disable_rtc_set, 0, "");
SYSCTL_INT(_machdep, OID_AUTO, wall_cmos_clock, CTLFLAG_RW, &wall_cmos_clock, 0, "");
