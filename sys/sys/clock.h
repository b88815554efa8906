#ifndef _SYS_CLOCK_H_
#define _SYS_CLOCK_H_

// The time-of-day clock: the one battery-backed clock that sets the
// system time at boot, and calendar conversions for its drivers.
#include "sys/time.h"
#include "sys/types.h"

// A calendar time; weekday -1 when not given.
struct clock_calendar {
	int32_t year;       // full year
	int32_t month;      // 1-12
	int32_t day;        // 1-31
	int32_t hour;
	int32_t minute;
	int32_t second;
	int32_t weekday;    // 0 Sunday
	int32_t nanosec;
};

// A real-time-clock driver and its clock interface (stand-in for a
// device with its clock methods until the device framework exists).
struct clock_dev {
	const char *name;
	int (*gettime)(struct clock_dev *dev, struct timespec *ts);
	int (*settime)(struct clock_dev *dev, struct timespec *ts);
};

void clock_register(struct clock_dev *dev, long resolution);
void inittodr(time_t base);
void resettodr(void);
int clock_ct_to_ts(const struct clock_calendar *ct, struct timespec *ts);
void clock_ts_to_ct(const struct timespec *ts, struct clock_calendar *ct);

extern struct clock_dev *clock_dev;
extern long clock_res;
extern int adjkerntz;
extern int disable_rtc_set;
extern int wall_cmos_clock;

#endif
