// The clock tick: hardclock runs hz times a second from the timer
// interrupt, winds the timecounters, charges processor time and hands the
// tick on to the callwheel and livelock prevention. Also the conversion of
// time-out intervals to ticks.
#include <climits>

#include "platform/ztseries/sys/platform.h"
#include "sys/arm/include/frame.h"
#include "sys/kernel.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"

volatile int ticks;
int stathz;                // no separate statistics clock on this board
int profhz;
int psratio;

long cp_time[CPUSTATES];

// Fairness watchdog (wdog_countdown belongs to the platform, which arms it).
int wdog_wraparound;
int wdog_failure;

void (*callout_tick_fn)(void);
void (*livelock_tick_fn)(struct thread *td);
void (*sched_clock_fn)(struct thread *td);

// Private flag of interrupt threads.
static constexpr int TD_PFLAG_ITHREAD = 0x400;

void initclocks(void *)
{
	cpu_initclocks();
	// With no statistics clock, hardclock drives the statistics and
	// profiling clocks at its own rate.
	int i = stathz != 0 ? stathz : hz;
	if (profhz == 0)
		profhz = i;
	psratio = profhz / i;
}
SYSINIT(clocks, SI_SUB_CLOCKS, SI_ORDER_FIRST, initclocks, nullptr);

void hardclock(struct clockframe *frame)
{
	hardclock_process(frame);
	tc_ticktock();
	if (stathz == 0) {
		profclock(frame);
		statclock(frame);
	}
	ticks = ticks + 1;
	if (callout_tick_fn != nullptr)
		callout_tick_fn();
	if (livelock_tick_fn != nullptr)
		livelock_tick_fn(curthread);
}

// The process interval timers are decremented here once processes keep
// their timers (the time system calls).
void hardclock_process(struct clockframe *) {}

// Statistical profiling samples come with process and kernel profiling.
void profclock(struct clockframe *) {}

static void cp_charge(int state)
{
	cp_time[state]++;
	PCPU_GET(cp_time)[state]++;
}

// The statistics rate: hardclock's when there is no separate clock.
static int stat_rate(void) { return stathz != 0 ? stathz : hz; }

static void fairness_watchdog_tick(void)
{
	int rate = stat_rate();
	// Re-armed while fairness was lost: it is back.
	if (wdog_failure != 0 && wdog_countdown > 0) {
		log(LOG_CRIT, "watchdog: scheduling fairness restored after %d seconds.\n", wdog_failure / rate);
		wdog_failure = 0;
	}
	if (wdog_countdown != 0) {
		if (--wdog_countdown == 0) {
			if (wdog_wraparound > 0) {
				wdog_wraparound--;
				if (dogreset != nullptr)
					dogreset(-3);
			} else {
				log(LOG_CRIT, "watchdog: scheduling fairness gone. Too much high-priority workload!\n");
				wdog_failure++;
			}
		}
	} else if (wdog_failure != 0) {
		wdog_failure++;
		if (wdog_failure % (20 * rate) == 0)
			log(LOG_CRIT, "watchdog: scheduling fairness gone for %d seconds now.\n", wdog_failure / rate);
	}
}

void statclock(struct clockframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	// The process's tick counts: what resource usage and run budgets read.
	if (p != nullptr) {
		if (CLKF_USERMODE(frame))
			p->p_rux.rux_uticks++;
		else if (td->td_pflags & TD_PFLAG_ITHREAD)
			p->p_rux.rux_iticks++;
		else {
			td->td_sticks++;
			p->p_rux.rux_sticks++;
		}
	}
	if (CLKF_USERMODE(frame))
		cp_charge(CP_USER);
	else if (td != nullptr && (td->td_pflags & TD_PFLAG_ITHREAD))
		cp_charge(CP_INTR);
	else if (td != nullptr && td == PCPU_GET(idlethread))
		cp_charge(CP_IDLE);
	else
		cp_charge(CP_SYS);
	fairness_watchdog_tick();
	if (sched_clock_fn != nullptr && td != nullptr)
		sched_clock_fn(td);
}

int tvtohz(struct timeval *tv)
{
	int64_t sec = tv->tv_sec;
	int64_t usec = tv->tv_usec;
	int64_t t;
	if (usec < 0) {
		sec--;
		usec += 1000000;
	}
	if (sec < 0)
		t = 1;
	else if (sec <= INT32_MAX / 1000000)
		t = (sec * 1000000 + usec + (tick - 1)) / tick + 1;
	else if (sec <= INT32_MAX / hz)
		t = sec * hz + (usec + (tick - 1)) / tick + 1;
	else
		t = INT32_MAX;
	if (t > INT32_MAX)
		t = INT32_MAX;
	return (int)t;
}

// Sysctl nodes. Counters go out as the system's 32-bit words.

static int sysctl_kern_clockrate(SYSCTL_HANDLER_ARGS)
{
	int32_t ci[5] = {hz, tick, 0, stathz != 0 ? stathz : hz, profhz};
	return SYSCTL_OUT(req, ci, sizeof(ci));
}
SYSCTL_PROC(_kern, OID_AUTO, clockrate, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_clockrate,
    "S,clockinfo", "Rate and period of various kernel clocks");

static int sysctl_cp_words(struct sysctl_req *req, const long *counters)
{
	int32_t w[CPUSTATES];
	for (int i = 0; i < CPUSTATES; i++)
		w[i] = (int32_t)counters[i];
	return SYSCTL_OUT(req, w, sizeof(w));
}

static int sysctl_kern_cp_time(SYSCTL_HANDLER_ARGS) { return sysctl_cp_words(req, cp_time); }
SYSCTL_PROC(_kern, OID_AUTO, cp_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_cp_time, "LU",
    "CPU time statistics");

static int sysctl_kern_pcpu_time(SYSCTL_HANDLER_ARGS) { return sysctl_cp_words(req, PCPU_GET(cp_time)); }
SYSCTL_PROC(_kern, OID_AUTO, pcpu_time, CTLTYPE_LONG | CTLFLAG_RD, nullptr, 0, sysctl_kern_pcpu_time, "LU",
    "Per-CPU time statistics");

SYSCTL_INT(_kern, OID_AUTO, ticks, CTLFLAG_RD, (int *)&ticks, 0, "");
