// The clock tick: hardclock runs hz times a second from the timer
// interrupt, winds the timecounters, charges processor time and hands the
// tick on to the callwheel and livelock prevention. Also the conversion of
// time-out intervals to ticks.
#include <climits>

#include "machine/frame.h"
#include "sys/kse.h"
#include "sys/errno.h"
#include "sys/sysproto.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/platform_hooks.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/vm/vm_map.h"

volatile int ticks;
int stathz;                // no separate statistics clock on this board
int profhz;
int psratio;

long cp_time[CPUSTATES];

// Fairness watchdog (wdog_countdown belongs to the platform, which arms it).
int wdog_wraparound;
int wdog_failure;

static int profprocs;      // processes being profiled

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

// The virtual timer counts user time only, the profiling timer all time;
// their signals go out at the next return to user mode.
void hardclock_process(struct clockframe *frame)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	if (p == nullptr || p->p_stats == nullptr)
		return;
	// Both timers change only under sched_lock, which masks this
	// interrupt: a look without it sees them whole, and most ticks find
	// neither running.
	const struct pstats *ps = p->p_stats;
	if (!timevalisset(&ps->p_timer[ITIMER_VIRTUAL].it_value) && !timevalisset(&ps->p_timer[ITIMER_PROF].it_value))
		return;
	mtx_lock_spin(&sched_lock);
	if (!(p->p_flag & P_SA)) {
		struct pstats *pstats = p->p_stats;
		if (CLKF_USERMODE(frame) && timevalisset(&pstats->p_timer[ITIMER_VIRTUAL].it_value) &&
		    itimerdecr(&pstats->p_timer[ITIMER_VIRTUAL], tick) == 0) {
			p->p_sflag |= PS_ALRMPEND;
			td->td_flags |= TDF_ASTPENDING;
		}
		if (timevalisset(&pstats->p_timer[ITIMER_PROF].it_value) &&
		    itimerdecr(&pstats->p_timer[ITIMER_PROF], tick) == 0) {
			p->p_sflag |= PS_PROFPEND;
			td->td_flags |= TDF_ASTPENDING;
		}
	}
	mtx_unlock_spin(&sched_lock);
}

// The histogram slot of pc, or false when pc lies outside it.
static bool prof_slot(const struct pstats::uprof *prof, uintptr_t pc, uvaddr_t *addr)
{
	if (pc < prof->pr_off)
		return false;
	uint64_t i = (((uint64_t)(pc - prof->pr_off) * prof->pr_scale) >> 16) & ~(uint64_t)1;
	if (i >= prof->pr_size)
		return false;
	*addr = (uvaddr_t)(prof->pr_base + i);
	return true;
}

// One profiling tick into the process's histogram: the 16-bit counter of
// the sampled pc. A counter the interrupt-safe accessors cannot reach is
// owed: the return to user mode adds it (addupc_task).
void addupc_intr(struct thread *td, uintptr_t pc, u_int nticks)
{
	if (nticks == 0)
		return;
	struct pstats::uprof *prof = &td->td_proc->p_stats->p_prof;
	mtx_lock_spin(&sched_lock);
	uvaddr_t addr;
	if (prof_slot(prof, pc, &addr)) {
		int v = fuswintr(addr);
		if (v == -1 || suswintr(addr, (int)(uint16_t)(v + (int)nticks)) == -1) {
			td->td_profil_addr = pc;
			td->td_profil_ticks = nticks;
			td->td_pflags |= TDP_OWEUPC;
			td->td_flags |= TDF_ASTPENDING;
		}
	}
	mtx_unlock_spin(&sched_lock);
}

void addupc_task(struct thread *td, uintptr_t pc, u_int nticks)
{
	struct proc *p = td->td_proc;
	if (nticks == 0)
		return;
	PROC_LOCK(p);
	if (!(p->p_flag & P_PROFIL)) {
		PROC_UNLOCK(p);
		return;
	}
	p->p_profthreads++;
	uvaddr_t addr;
	bool in = prof_slot(&p->p_stats->p_prof, pc, &addr);
	PROC_UNLOCK(p);
	bool failed = false;
	if (in) {
		uint16_t v;
		failed = copyin(addr, &v, sizeof(v)) != 0;
		if (!failed) {
			v = (uint16_t)(v + nticks);
			failed = copyout(&v, addr, sizeof(v)) != 0;
		}
	}
	PROC_LOCK(p);
	if (--p->p_profthreads == 0 && (p->p_flag & P_STOPPROF))
		wakeup(&p->p_profthreads);
	// A histogram that cannot be written ends the profiling.
	if (failed && !(p->p_flag & P_STOPPROF))
		stopprofclock(p);
	PROC_UNLOCK(p);
}

int sys_profil(struct thread *td, struct profil_args *uap)
{
	if (uap->scale > 0x10000)
		return EINVAL;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	if (uap->scale == 0) {
		stopprofclock(p);
		PROC_UNLOCK(p);
		return 0;
	}
	mtx_lock_spin(&sched_lock);
	struct pstats::uprof *prof = &p->p_stats->p_prof;
	prof->pr_base = uap->samples;
	prof->pr_size = uap->size;
	prof->pr_off = uap->offset;
	prof->pr_scale = uap->scale;
	mtx_unlock_spin(&sched_lock);
	startprofclock(p);
	PROC_UNLOCK(p);
	return 0;
}

// A tick in kernel mode goes to the kernel's histogram, one in user mode
// to its process's when that process is profiled.
void profclock(struct clockframe *frame)
{
	struct thread *td = curthread;
	if (!CLKF_USERMODE(frame)) {
		kmprof_sample(CLKF_PC(frame));
		return;
	}
	if (td == nullptr)
		return;
	struct proc *p = td->td_proc;
	if (p != nullptr && (p->p_flag & P_PROFIL) && p->p_stats != nullptr)
		addupc_intr(td, CLKF_PC(frame), 1);
}

void startprofclock(struct proc *p)
{
	if (p->p_flag & P_STOPPROF)
		return;
	if (!(p->p_flag & P_PROFIL)) {
		mtx_lock_spin(&sched_lock);
		p->p_flag |= P_PROFIL;
		if (++profprocs == 1)
			cpu_startprofclock();
		mtx_unlock_spin(&sched_lock);
	}
}

// Process lock held.
void stopprofclock(struct proc *p)
{
	if (!(p->p_flag & P_PROFIL))
		return;
	// Profiling ticks being posted from the return to user mode finish first.
	while (p->p_profthreads != 0) {
		p->p_flag |= P_STOPPROF;
		msleep(&p->p_profthreads, &p->p_mtx, PPAUSE, "stopprof", 0);
	}
	p->p_flag &= ~P_STOPPROF;
	if (p->p_flag & P_PROFIL) {
		mtx_lock_spin(&sched_lock);
		p->p_flag &= ~P_PROFIL;
		if (--profprocs == 0)
			cpu_stopprofclock();
		mtx_unlock_spin(&sched_lock);
	}
}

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
	mtx_lock_spin(&sched_lock);
	if (CLKF_USERMODE(frame)) {
		if (p != nullptr) {
			if (td->td_pflags & TDP_SA)
				thread_statclock(1);
			p->p_rux.rux_uticks++;
		}
		cp_charge(p != nullptr && p->p_nice > 0 ? CP_NICE : CP_USER);
	} else if (td != nullptr && ((td->td_pflags & TD_PFLAG_ITHREAD) || td->td_intr_nesting_level >= 2)) {
		// Interrupt threads, and interrupts taken inside an interrupt.
		if (p != nullptr)
			p->p_rux.rux_iticks++;
		cp_charge(CP_INTR);
	} else {
		if (p != nullptr) {
			td->td_sticks++;
			p->p_rux.rux_sticks++;
			if (td->td_pflags & TDP_SA)
				thread_statclock(0);
		}
		cp_charge(td != nullptr && td == PCPU_GET(idlethread) ? CP_IDLE : CP_SYS);
	}
	// Resource integrals, in the same hold. The simulated spaces keep no
	// text, data or stack segments, so only the resident size is followed.
	if (p != nullptr && p->p_stats != nullptr) {
		struct vmspace *vm = vmspace_of(p);
		if (vm != nullptr) {
			int32_t rss = (int32_t)(vmspace_resident_count(vm) * (PAGE_SIZE / 1024));
			if (p->p_stats->p_ru.ru_maxrss < rss)
				p->p_stats->p_ru.ru_maxrss = rss;
		}
	}
	mtx_unlock_spin(&sched_lock);
	// The watchdog logs; the scheduler's step takes sched_lock itself.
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
