// Sleeping and waking: wakeup_one's choice, time-outs, interruption by
// signals, the sleep queues lent between sleepers, the late-wakeup report,
// run-state changes, the processor-time limit and the load average.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

static int chan;
static int step;
static struct kt_log woken;

static void sleep_on_chan(void *arg)
{
	tsleep(&chan, 0, "chan", 0);
	woken.add(*(const char *)arg);
	kthread_exit(0);
}

KTEST(Synch, WakeupOneWakesTheBestSleeper)
{
	// They go to sleep in priority order: c (90) first, then a and d (both
	// 100, a first), then b (110).
	kt_spawn(sleep_on_chan, (void *)"a", 100, "a");
	kt_spawn(sleep_on_chan, (void *)"b", 110, "b");
	kt_spawn(sleep_on_chan, (void *)"c", 90, "c");
	kt_spawn(sleep_on_chan, (void *)"d", 100, "d");
	kt_settle();
	KT_EXPECT_EQ(sleepq_count(&chan, 0), 4);
	for (int i = 0; i < 4; i++) {
		wakeup_one(&chan);
		kt_settle();
	}
	KT_EXPECT_STREQ(woken.text, "cadb");
	// The last sleeper left with the channel's own queue.
	sleepq_lock(&chan);
	KT_EXPECT_TRUE(sleepq_lookup(&chan) == nullptr);
	sleepq_release(&chan);
	// A wake-up of nobody changes nothing.
	wakeup_one(&chan);
	wakeup(&chan);
}

KTEST(Synch, WakeupWakesAllSleepersOfQueueZero)
{
	kt_spawn(sleep_on_chan, (void *)"x", 100, "x");
	kt_spawn(sleep_on_chan, (void *)"y", 100, "y");
	kt_spawn(sleep_on_chan, (void *)"z", 100, "z");
	kt_settle();
	wakeup(&chan);
	kt_settle();
	KT_EXPECT_STREQ(woken.text, "xyz");
	KT_EXPECT_EQ(sleepq_count(&chan, 0), 0);
}

KTEST(Synch, TimedSleepsReturnEwouldblock)
{
	int t0 = ticks;
	KT_EXPECT_EQ(tsleep(&chan, 0, "timed", 25), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 25);
	t0 = ticks;
	KT_EXPECT_EQ(pause("pause", 10), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 10);
	// The thread is awake again: off the queue, with a sleep queue of its
	// own and no time-out left armed.
	struct thread *td = curthread;
	KT_EXPECT_TRUE(td->td_wchan == nullptr);
	KT_EXPECT_TRUE(td->td_sleepqueue != nullptr);
	KT_EXPECT_FALSE(callout_pending(&td->td_slpcallout));
}

static int waker_ticks;

static void wake_chan_later(void *arg)
{
	pause("later", (int)(intptr_t)arg);
	waker_ticks = ticks;
	wakeup(&chan);
	kthread_exit(0);
}

KTEST(Synch, WakeupBeforeTimeoutReturnsZeroAndDisarms)
{
	kt_spawn(wake_chan_later, (void *)(intptr_t)7, 100, "waker");
	int t0 = ticks;
	KT_EXPECT_EQ(tsleep(&chan, 0, "early", 100), 0);
	KT_EXPECT_EQ(ticks - t0, 7);
	KT_EXPECT_FALSE(callout_pending(&curthread->td_slpcallout));
	// A later sleep is not cut short by the old time-out.
	t0 = ticks;
	KT_EXPECT_EQ(tsleep(&chan, 0, "second", 200), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 200);
}

static struct mtx interlock;
static int interlock_owned_while_asleep = -1;

static void check_interlock(void *)
{
	interlock_owned_while_asleep = mtx_owner(&interlock) != nullptr;
	wakeup(&chan);
	kthread_exit(0);
}

KTEST(Synch, MsleepReleasesTheMutexWhileAsleep)
{
	mtx_init(&interlock, "interlock", nullptr, MTX_DEF);
	mtx_lock(&interlock);
	kt_spawn(check_interlock, nullptr, 100, "checker");
	KT_EXPECT_EQ(msleep(&chan, &interlock, 0, "ilk", 0), 0);
	KT_EXPECT_EQ(interlock_owned_while_asleep, 0);
	KT_EXPECT_TRUE(mtx_owned(&interlock));
	// PDROP: not taken again.
	kt_spawn(check_interlock, nullptr, 100, "checker");
	KT_EXPECT_EQ(msleep(&chan, &interlock, PDROP, "ilk", 0), 0);
	KT_EXPECT_FALSE(mtx_owned(&interlock));
}

KTEST(Synch, SleepPriorityApplies)
{
	struct thread *td = curthread;
	KT_EXPECT_EQ(tsleep(&chan, PRIBIO, "prio", 1), EWOULDBLOCK);
	KT_EXPECT_EQ(td->td_priority, PRIBIO);
	KT_EXPECT_EQ(td->td_base_pri, PRIBIO);
}

static void set_interrupting(int sig, bool intr)
{
	struct sigacts *ps = curthread->td_proc->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	if (intr)
		SIGADDSET(ps->ps_sigintr, sig);
	else
		SIGDELSET(ps->ps_sigintr, sig);
	mtx_unlock(&ps->ps_mtx);
}

KTEST(Synch, PendingSignalInterruptsWithoutSleeping)
{
	struct proc *p = curthread->td_proc;
	struct {
		bool intr;
		int timo;
		int want;
	} cases[] = {
		{true, 0, EINTR},
		{false, 0, ERESTART},
		{true, 50, EINTR},      // before EWOULDBLOCK
		{false, 50, ERESTART},
	};
	for (auto &c : cases) {
		set_interrupting(SIGUSR1, c.intr);
		PROC_LOCK(p);
		SIGADDSET(p->p_siglist, SIGUSR1);
		PROC_UNLOCK(p);
		int t0 = ticks;
		KT_EXPECT_EQ(tsleep(&chan, PCATCH, "sig", c.timo), c.want);
		KT_EXPECT_EQ(ticks, t0);
		KT_EXPECT_TRUE(curthread->td_wchan == nullptr);
		PROC_LOCK(p);
		SIGDELSET(p->p_siglist, SIGUSR1);
		PROC_UNLOCK(p);
	}
	// Without PCATCH the signal is left alone.
	PROC_LOCK(p);
	SIGADDSET(p->p_siglist, SIGUSR1);
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(tsleep(&chan, 0, "nosig", 3), EWOULDBLOCK);
	PROC_LOCK(p);
	SIGDELSET(p->p_siglist, SIGUSR1);
	PROC_UNLOCK(p);
}

static int sleeper_result;
static int sleeper_ticks;

static void interruptible_sleeper(void *arg)
{
	set_interrupting(SIGUSR1, arg != nullptr);
	int t0 = ticks;
	sleeper_result = tsleep(&chan, PCATCH, "isleep", 500);
	sleeper_ticks = ticks - t0;
	kthread_exit(0);
}

KTEST(Synch, SignalDuringSleepInterrupts)
{
	struct {
		bool intr;
		int sig;
		int want;
		int slept;
	} cases[] = {
		{true, SIGUSR1, EINTR, 5},
		{false, SIGUSR1, ERESTART, 5},
		// Ignored by default: the sleep runs out.
		{true, SIGCHLD, EWOULDBLOCK, 500},
	};
	for (auto &c : cases) {
		struct thread *td = kt_spawn(interruptible_sleeper, c.intr ? (void *)1 : nullptr, 100, "isleeper");
		struct proc *p = td->td_proc;
		kt_settle();
		KT_ASSERT_TRUE(TD_IS_SLEEPING(td));
		pause("sig", 4);
		PROC_LOCK(p);
		psignal(p, c.sig);
		PROC_UNLOCK(p);
		tsleep(&step, 0, "wait", 600);
		KT_EXPECT_EQ(sleeper_result, c.want);
		KT_EXPECT_EQ(sleeper_ticks, c.slept);
	}
}

static struct thread *late_td;

static void late_sleeper(void *)
{
	wakeup(&step);
	sleeper_result = tsleep(&chan, 0, "late", 100);
	kthread_exit(0);
}

// Delays the sleeper's time-out callout so that it resumes `after` ticks
// after it went to sleep.
static void late_wakeup_run(int after)
{
	kern_sched_panic_on_delay = 1;
	late_td = kt_spawn(late_sleeper, nullptr, 100, "late");
	late_td->td_proc->p_slpdelay_tol = 400;
	tsleep(&step, 0, "step", 0);
	struct callout *c = &late_td->td_slpcallout;
	KT_ASSERT_TRUE(callout_pending(c));
	callout_reset(c, after - (ticks - late_td->td_slptick), c->c_func, c->c_arg);
	pause("late", after + 10);
}

KTEST(Synch, WakeupWithinToleranceIsQuiet)
{
	late_wakeup_run(500);
	KT_EXPECT_EQ(sleeper_result, EWOULDBLOCK);
}

KTEST_BOOT(Synch, LateWakeupIsReported, {nullptr, {}, "TALVO-late wakeup thread=*"})
{
	late_wakeup_run(501);
}

KTEST(Synch, SetrunnableLeavesOtherInhibitors)
{
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(sleep_on_chan, (void *)"-", &p, RFSTOPPED, 0, "inhibited"), 0);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	TD_SET_INHIB(td, TDI_SLEEPING | TDI_SUSPENDED);
	KT_EXPECT_EQ(setrunnable(td), 0);
	KT_EXPECT_EQ(td->td_state, TDS_INHIBITED);

	// Swapped out only: the swapper is asked once.
	td->td_inhibitors = TDI_SWAPPED;
	p->p_sflag &= ~PS_INMEM;
	KT_EXPECT_EQ(setrunnable(td), 1);
	KT_EXPECT_TRUE(p->p_sflag & PS_SWAPINREQ);
	p->p_sflag = PS_SWAPPINGIN;
	KT_EXPECT_EQ(setrunnable(td), 0);
	td->td_inhibitors = 0;
	td->td_state = TDS_CAN_RUN;
	p->p_sflag = PS_INMEM;
	mtx_unlock_spin(&sched_lock);
}

KTEST(Synch, ProcessorTimeLimitFlagsAtTheSwitch)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	p->p_cpulimit = 10;
	p->p_rux.rux_runtime.sec = 9;
	kt_yield();
	KT_EXPECT_FALSE(p->p_sflag & PS_XCPU);
	KT_EXPECT_FALSE(td->td_flags & TDF_ASTPENDING);
	p->p_rux.rux_runtime.sec = 10;
	kt_yield();
	KT_EXPECT_TRUE(p->p_sflag & PS_XCPU);
	KT_EXPECT_TRUE(td->td_flags & TDF_ASTPENDING);
	p->p_cpulimit = RLIM_INFINITY;
}

KTEST(Synch, SwitchesAreCounted)
{
	struct thread *td = curthread;
	struct pstats *st = td->td_proc->p_stats;
	long vol = st->p_ru.ru_nvcsw;
	u_int gen = td->td_generation;
	pause("count", 1);
	KT_EXPECT_EQ(st->p_ru.ru_nvcsw, vol + 1);
	KT_EXPECT_EQ(td->td_generation, gen + 1);
	KT_EXPECT_EQ(td->td_swtick, ticks - 1);
}

static void stay_runnable(void *)
{
	kthread_exit(0);
}

KTEST(Synch, LoadAverageOfThreeRunnableThreads)
{
	// The body runs and two threads wait on the run queue.
	kt_settle();
	kt_spawn(stay_runnable, nullptr, 100, "r1");
	kt_spawn(stay_runnable, nullptr, 100, "r2");
	KT_ASSERT_EQ(sched_load(), 3);
	for (fixpt_t &a : averunnable.ldavg)
		a = 0;
	loadav(nullptr);
	// (cexp x 0 + 3 x 2048 x (2048 - cexp)) >> 11
	KT_EXPECT_EQ(averunnable.ldavg[0], 3u * (2048 - 1884));
	KT_EXPECT_EQ(averunnable.ldavg[1], 3u * (2048 - 2014));
	KT_EXPECT_EQ(averunnable.ldavg[2], 3u * (2048 - 2036));
	for (int i = 0; i < 5000; i++)
		loadav(nullptr);
	// The truncating shift keeps them below 3 x 2048.
	KT_EXPECT_EQ(averunnable.ldavg[0], 6132u);
	KT_EXPECT_EQ(averunnable.ldavg[1], 6084u);
	KT_EXPECT_EQ(averunnable.ldavg[2], 5974u);
	KT_EXPECT_EQ(averunnable.fscale, FSCALE);
}

KTEST(Synch, LoadAverageSamplesEveryFourToSixSeconds)
{
	// Idle: every sample decays the averages towards zero.
	averunnable.ldavg[0] = 2048;
	int changes = 0;
	fixpt_t last = averunnable.ldavg[0];
	for (int s = 0; s < 60; s++) {
		pause("loadav", hz);
		if (averunnable.ldavg[0] != last) {
			changes++;
			last = averunnable.ldavg[0];
		}
	}
	// One sample per 4 to 6 seconds: about 10 to 15 in a minute.
	KT_EXPECT_GE(changes, 9);
	KT_EXPECT_LE(changes, 16);
	KT_EXPECT_LT(averunnable.ldavg[0], 2048u);
}

KTEST(Synch, LboltTicksOnceASecond)
{
	int t0 = ticks;
	for (int i = 0; i < 3; i++) {
		tsleep(&lbolt, 0, "lbolt", 0);
	}
	int elapsed = ticks - t0;
	KT_EXPECT_GT(elapsed, 2 * hz);
	KT_EXPECT_LE(elapsed, 3 * hz);
}

KTEST(Synch, SpinSleepKeepsTheSpinMutex)
{
	static struct mtx spin;
	mtx_init(&spin, "spin sleep", nullptr, MTX_SPIN);
	mtx_lock_spin(&spin);
	int t0 = ticks;
	KT_EXPECT_EQ(msleep_spin(&chan, &spin, "spin", 4), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 4);
	KT_EXPECT_TRUE(mtx_owned(&spin));
	KT_EXPECT_EQ(curthread->td_md.md_spinlock_count, 1);
	mtx_unlock_spin(&spin);
}

KTEST(Synch, YieldDropsToTheBottomOfTimeShare)
{
	struct thread *td = curthread;
	KT_EXPECT_EQ(kern_yield(td), 0);
	KT_EXPECT_EQ(td->td_retval[0], 0);
	KT_EXPECT_EQ(td->td_priority, PRI_MAX_TIMESHARE);
	KT_EXPECT_EQ(td->td_base_pri, PRI_MAX_TIMESHARE);
}
