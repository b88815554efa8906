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


// The time zone of gettimeofday and settimeofday: stored and returned only.
struct timezone {
	int32_t tz_minuteswest;
	int32_t tz_dsttime;
};

// A timeval whose seconds do not wrap in 32 bits.
struct timeval64 {
	int64_t tv_sec;
	int32_t tv_usec;
};

// Clock identifiers of clock_gettime and its family.
inline constexpr int CLOCK_REALTIME = 0;
inline constexpr int CLOCK_VIRTUAL = 1;
inline constexpr int CLOCK_PROF = 2;
inline constexpr int CLOCK_MONOTONIC = 4;

// Interval timers.
#define ITIMER_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/resource.def"
#undef ITIMER_CONST

static inline bool timevalisset(const struct timeval *tv) { return tv->tv_sec != 0 || tv->tv_usec != 0; }
static inline void timevalclear(struct timeval *tv) { tv->tv_sec = 0; tv->tv_usec = 0; }
// -1, 0 or 1 as a is before, at or after b (both normalised).
static inline int timevalcmp3(const struct timeval *a, const struct timeval *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	if (a->tv_usec != b->tv_usec)
		return a->tv_usec < b->tv_usec ? -1 : 1;
	return 0;
}

static inline void timespecsub(struct timespec *t, const struct timespec *u)
{
	t->tv_sec -= u->tv_sec;
	t->tv_nsec -= u->tv_nsec;
	if (t->tv_nsec < 0) {
		t->tv_sec--;
		t->tv_nsec += 1000000000;
	}
}

// -1, 0 or 1 as a is before, at or after b (both normalised).
static inline int timespeccmp3(const struct timespec *a, const struct timespec *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	if (a->tv_nsec != b->tv_nsec)
		return a->tv_nsec < b->tv_nsec ? -1 : 1;
	return 0;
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
// Statistical profiling of a process (P_PROFIL); stopprofclock with the
// process lock held.
struct proc;
void startprofclock(struct proc *p);
void stopprofclock(struct proc *p);
void addupc_intr(struct thread *td, uintptr_t pc, u_int ticks);
// The owed tick from the return to user mode, with the ordinary user copies.
void addupc_task(struct thread *td, uintptr_t pc, u_int ticks);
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

// Timeval arithmetic, normalising microseconds into 0..999999.
void timevaladd(struct timeval *t1, const struct timeval *t2);
void timevalsub(struct timeval *t1, const struct timeval *t2);
void timevalfix(struct timeval *t1);
void timevaladd64(struct timeval64 *t1, const struct timeval *t2);

// Interval timers: itimerfix checks and rounds a value up to one tick,
// itimerdecr returns 1 while the timer has not expired.
struct itimerval;
int itimerfix(struct timeval *tv);
int itimerdecr(struct itimerval *itp, int usec);

// Rate limits: true when an event may happen now.
int ratecheck(struct timeval *lasttime, const struct timeval *mininterval);
int ppsratecheck(int *lasttick, int *curpps, int maxpps);
// The time system calls' kernel side (the thread's process for clocks 1
// and 2 and the interval timers).
struct itimerval;
int settime(struct thread *td, struct timeval *tv);
int kern_settimeofday(struct thread *td, const struct timeval *tv, const struct timezone *tzp);
int kern_clock_gettime(struct thread *td, int clock_id, struct timespec *ats);
int kern_clock_settime(struct thread *td, int clock_id, const struct timespec *ats);
int kern_clock_getres(struct thread *td, int clock_id, struct timespec *ts);
int kern_nanosleep(struct thread *td, const struct timespec *rqt, struct timespec *rmt);
int kern_getitimer(struct thread *td, u_int which, struct itimerval *aitv);
int kern_setitimer(struct thread *td, u_int which, struct itimerval *aitv, struct itimerval *oitv);
void realitexpire(void *arg);
extern int32_t tz_minuteswest;             // the stored time zone
extern int32_t tz_dsttime;
// Told of every step of the clock by settime, with the step in seconds.
extern void (*lease_updatetime)(int deltat);
void no_lease_updatetime(int deltat);

// System calls: the records hold the caller's 32-bit argument words.
struct gettimeofday_args { uvaddr_t tp; uvaddr_t tzp; };
struct settimeofday_args { uvaddr_t tv; uvaddr_t tzp; };
struct clock_gettime_args { register_t clock_id; uvaddr_t tp; };
struct clock_settime_args { register_t clock_id; uvaddr_t tp; };
struct clock_getres_args { register_t clock_id; uvaddr_t tp; };
struct nanosleep_args { uvaddr_t rqtp; uvaddr_t rmtp; };
struct getitimer_args { register_t which; uvaddr_t itv; };
struct setitimer_args { register_t which; uvaddr_t itv; uvaddr_t oitv; };
struct adjtime_args { uvaddr_t delta; uvaddr_t olddelta; };
struct ntp_adjtime_args { uvaddr_t tp; };
struct ntp_gettime_args { uvaddr_t ntvp; };
int sys_gettimeofday(struct thread *td, struct gettimeofday_args *uap);
int sys_settimeofday(struct thread *td, struct settimeofday_args *uap);
int sys_clock_gettime(struct thread *td, struct clock_gettime_args *uap);
int sys_clock_settime(struct thread *td, struct clock_settime_args *uap);
int sys_clock_getres(struct thread *td, struct clock_getres_args *uap);
int sys_nanosleep(struct thread *td, struct nanosleep_args *uap);
int sys_getitimer(struct thread *td, struct getitimer_args *uap);
int sys_setitimer(struct thread *td, struct setitimer_args *uap);
int sys_adjtime(struct thread *td, struct adjtime_args *uap);
int sys_ntp_adjtime(struct thread *td, struct ntp_adjtime_args *uap);
int sys_ntp_gettime(struct thread *td, struct ntp_gettime_args *uap);
#endif

#endif
