#ifndef _SYS_TIME_H_
#define _SYS_TIME_H_

// Time records and the kernel's clocks: binary time (seconds and a 64-bit
// binary fraction), timevals and timespecs, and the readers of uptime and
// wall-clock time kept by the timecounters.
#include "sys/types.h"

struct timeval {
	time_t tv_sec;
	suseconds_t tv_usec;
};

struct timespec {
	time_t tv_sec;
	int32_t tv_nsec;
};

struct bintime {
	time_t sec;
	uint64_t frac;            // 2^-64 seconds
};

// Adds x 2^-64 seconds, carrying into the seconds.
static inline void bintime_addx(struct bintime *bt, uint64_t x)
{
	uint64_t u = bt->frac;
	bt->frac += x;
	if (u > bt->frac)
		bt->sec++;
}

static inline void bintime_add(struct bintime *bt, const struct bintime *bt2)
{
	uint64_t u = bt->frac;
	bt->frac += bt2->frac;
	if (u > bt->frac)
		bt->sec++;
	bt->sec += bt2->sec;
}

static inline void bintime_sub(struct bintime *bt, const struct bintime *bt2)
{
	uint64_t u = bt->frac;
	bt->frac -= bt2->frac;
	if (u < bt->frac)
		bt->sec--;
	bt->sec -= bt2->sec;
}

static inline void bintime2timespec(const struct bintime *bt, struct timespec *ts)
{
	ts->tv_sec = bt->sec;
	ts->tv_nsec = (int32_t)(((uint64_t)1000000000 * (uint32_t)(bt->frac >> 32)) >> 32);
}

static inline void timespec2bintime(const struct timespec *ts, struct bintime *bt)
{
	bt->sec = ts->tv_sec;
	bt->frac = (uint64_t)ts->tv_nsec * (uint64_t)18446744073ull;
}

static inline void bintime2timeval(const struct bintime *bt, struct timeval *tv)
{
	tv->tv_sec = bt->sec;
	tv->tv_usec = (suseconds_t)(((uint64_t)1000000 * (uint32_t)(bt->frac >> 32)) >> 32);
}

static inline void timeval2bintime(const struct timeval *tv, struct bintime *bt)
{
	bt->sec = tv->tv_sec;
	bt->frac = (uint64_t)tv->tv_usec * (uint64_t)18446744073709ull;
}

// Nanosecond arithmetic on timespecs, normalised.
static inline void timespecadd(struct timespec *t, const struct timespec *u)
{
	t->tv_sec += u->tv_sec;
	t->tv_nsec += u->tv_nsec;
	if (t->tv_nsec >= 1000000000) {
		t->tv_sec++;
		t->tv_nsec -= 1000000000;
	} else if (t->tv_nsec < 0) {
		t->tv_sec--;
		t->tv_nsec += 1000000000;
	}
}

#ifdef _KERNEL
// Uptime and wall-clock time read from the counter now...
void binuptime(struct bintime *bt);
void nanouptime(struct timespec *ts);
void microuptime(struct timeval *tv);
void bintime(struct bintime *bt);
void nanotime(struct timespec *ts);
void microtime(struct timeval *tv);
// ...and as of the last windup, without reading it.
void getbinuptime(struct bintime *bt);
void getnanouptime(struct timespec *ts);
void getmicrouptime(struct timeval *tv);
void getbintime(struct bintime *bt);
void getnanotime(struct timespec *ts);
void getmicrotime(struct timeval *tv);

extern struct bintime boottimebin;     // wall-clock time of the boot
extern struct timeval boottime;
extern volatile time_t time_second;    // wall-clock seconds at the last windup
extern volatile time_t time_uptime;    // uptime seconds at the last windup

// Clock rates beside hz and tick.
extern int stathz;
extern int profhz;
extern int psratio;

// Ticks for a time-out of the given length.
int tvtohz(struct timeval *tv);

// The clock interrupt and the processor-time statistics.
struct clockframe;
struct thread;
void hardclock(struct clockframe *frame);
void hardclock_process(struct clockframe *frame);
void statclock(struct clockframe *frame);
void profclock(struct clockframe *frame);
void initclocks(void *dummy);
void cpu_initclocks(void);
void cpu_startprofclock(void);
void cpu_stopprofclock(void);

extern long cp_time[5];          // user, nice, system, interrupt, idle (sys/resource.h)
extern int wdog_wraparound;      // fairness-watchdog expiries still absorbed by re-arming
extern int wdog_failure;         // statistics ticks since fairness was lost

// Per-tick steps of the layers built on the clock; each layer installs its
// step at its start-up, and the pointer stays null until then.
// The callwheel's: runs once per tick right after ticks was advanced; it
// looks at the bucket of the new tick (advancing softticks over an empty
// one) and schedules the clock's software interrupt when a callout is due.
extern void (*callout_tick_fn)(void);
// Livelock prevention's: the per-tick sense and block countdown.
extern void (*livelock_tick_fn)(struct thread *td);
// The scheduler's CPU-use estimate of the running thread, per statistics tick.
extern void (*sched_clock_fn)(struct thread *td);
#endif

#endif
