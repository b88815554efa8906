// Sleeping and waking, the context switch, run-state changes and the load
// average.
#include "platform/ztseries/sys/platform_props.h"
#include "sys/kse.h"
#include "sys/sched_reports.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/kernel.h"
#include "sys/cpuhog.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/sleepqueue.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/uio.h"

// Puts threads to sleep on an address, wakes them through that address, and hands the processor
// from one thread to the next. The sleep calls queue the caller under the sleep queue's lock, and
// the wakeups take the same lock. mi_switch charges the outgoing thread's time and calls
// sched_switch; what follows that call runs once the thread has the processor back. Two callouts
// that rearm themselves drive the load average and the wakeup of lbolt.
int lbolt;                  // woken once a second
int hogticks;
static int pause_wchan;     // nobody wakes it

struct loadavg averunnable = {{0, 0, 0}, FSCALE};
// 2048 x e^(-5/60), e^(-5/300), e^(-5/900): the 1, 5 and 15-minute decays
// of samples taken every 5 seconds on average.
static const fixpt_t cexp[3] = {1884, 2014, 2036};
static struct callout loadav_callout;
static struct callout lbolt_callout;

static void (*mi_switch_cbk)(struct thread *, struct thread *);

void sleepinit(void)
{
	hogticks = (hz / 10) * 2;
	init_sleepqueues();
}

int msleep(const void *ident, struct mtx *mtx, int priority, const char *wmesg, int timo)
{
	struct thread *td = curthread;
	if (cold) {
		// Start-up runs on one thread: there is nobody to wait for.
		if (mtx != nullptr && (priority & PDROP))
			mtx_unlock(mtx);
		return 0;
	}
	// Tested once and kept, so the record made before the sleep gets its partner afterwards even
	// if tracing is switched in between.
	bool ktr = ktrpoint(td, KTR_CSW);
	if (ktr)
		ktrcsw(1, 0);
	bool catch_sig = (priority & PCATCH) != 0;
	if (TD_ON_SLEEPQ(td))
		sleepq_remove(td, td->td_wchan);
	int flags = ident == &pause_wchan ? SLEEPQ_PAUSE : SLEEPQ_MSLEEP;
	if (catch_sig)
		flags |= SLEEPQ_INTERRUPTIBLE;

	// Taken before the interlock is released. wakeup needs this lock too, so a wakeup sent between
	// the unlock and sleepq_add waits until the thread is queued instead of being lost.
	sleepq_lock(ident);
	// Giant goes completely; a caller whose interlock is Giant itself gets
	// it back as often as it held it, less one with PDROP.
	int giant = giant_drop();
	bool mtx_is_giant = mtx == &Giant;
	if (mtx != nullptr && !mtx_is_giant)
		mtx_unlock(mtx);
	sleepq_add(ident, mtx, wmesg, flags);
	if (timo > 0) {
		sleepq_set_timeout(ident, timo);
		td->td_slptimo = timo;
	} else
		td->td_slptimo = 0;
	if (priority & PRIMASK) {
		mtx_lock_spin(&sched_lock);
		sched_prio(td, (u_char)(priority & PRIMASK));
		mtx_unlock_spin(&sched_lock);
	}

	int rval;
	if (timo > 0 && catch_sig)
		rval = sleepq_timedwait_sig(ident);
	else if (timo > 0)
		rval = sleepq_timedwait(ident);
	else if (catch_sig)
		rval = sleepq_wait_sig(ident);
	else {
		sleepq_wait(ident);
		rval = 0;
	}
	if (ktr)
		ktrcsw(0, 0);

	if (mtx_is_giant && (priority & PDROP) && giant > 0)
		giant--;
	// Giant comes back before the interlock, since Giant precedes other sleep mutexes in the lock
	// order.
	giant_pickup(giant);
	if (mtx != nullptr && !mtx_is_giant && !(priority & PDROP))
		mtx_lock(mtx);
	return rval;
}

int msleep_spin(const void *ident, struct mtx *mtx, const char *wmesg, int timo)
{
	struct thread *td = curthread;
	if (cold)
		return 0;
	// Same order as in msleep: queue lock first, interlock second. At start-up the function has
	// already returned, with mtx still held.
	sleepq_lock(ident);
	int giant = giant_drop();
	mtx_unlock_spin(mtx);
	sleepq_add(ident, mtx, wmesg, SLEEPQ_MSLEEP);
	if (timo > 0) {
		sleepq_set_timeout(ident, timo);
		td->td_slptimo = timo;
	} else
		td->td_slptimo = 0;
	int rval = 0;
	if (timo > 0)
		rval = sleepq_timedwait(ident);
	else
		sleepq_wait(ident);
	// Giant is a sleep mutex and taking it may block, which is forbidden once the spin lock is
	// held.
	giant_pickup(giant);
	mtx_lock_spin(mtx);
	return rval;
}

int pause(const char *wmesg, int timo)
{
	// A pause always ends: at least one tick.
	if (timo < 1)
		timo = 1;
	return msleep(&pause_wchan, nullptr, 0, wmesg, timo);
}

void wakeup(const void *ident)
{
	sleepq_lock(ident);
	sleepq_broadcast(ident, SLEEPQ_MSLEEP, -1);
}

void wakeup_one(const void *ident)
{
	sleepq_lock(ident);
	sleepq_signal(ident, SLEEPQ_MSLEEP, -1);
}

void mi_switch_register_callout_fn(void (*fn)(struct thread *, struct thread *)) { mi_switch_cbk = fn; }

void mi_switch(int flags, struct thread *newtd)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;

	// sched_lock passes to the next thread as held once: a recursed hold,
	// another spin lock or a critical section would leak into it.
	if (sched_lock.mtx_recurse != 0 || ((flags & SW_VOL) && td->td_critnest != 1))
		panic("mi_switch: sleeping with a spin lock held (nesting %u)", td->td_critnest);

	if (p->p_stats != nullptr) {
		if (flags & SW_VOL)
			p->p_stats->p_ru.ru_nvcsw++;
		else
			p->p_stats->p_ru.ru_nivcsw++;
	}
	struct bintime new_switchtime;
	binuptime(&new_switchtime);
	// Time since this processor's last switch. It is charged to the whole process, so p_cpulimit
	// below covers the sum of its threads.
	struct bintime run = new_switchtime;
	bintime_sub(&run, PCPU_PTR(switchtime));
	bintime_add(&p->p_rux.rux_runtime, &run);
	if (wpf != nullptr && wpf->props != nullptr && wpf->props->cpu_account_hook != nullptr)
		wpf->props->cpu_account_hook(&p->p_rux, &new_switchtime, 1);
	td->td_generation++;
	if (kdb_active)
		panic("%s: did not reenter debugger", "mi_switch");
	// Whole seconds are compared: with a limit of 10, 9.9 seconds pass and 10.0 trip it. The
	// switch only leaves marks for the AST to act on later.
	if (p->p_cpulimit != RLIM_INFINITY && p->p_rux.rux_runtime.sec >= p->p_cpulimit) {
		p->p_sflag |= PS_XCPU;
		td->td_flags |= TDF_ASTPENDING;
	}
	td->td_swtick = ticks;
	sched_history_record(td, flags);
	cpu_hog_checkpoint();
	if (mi_switch_cbk != nullptr)
		mi_switch_cbk(td, newtd);
	PCPU_SET(switchtime, new_switchtime);
	PCPU_SET(switchticks, ticks);

	if (td->td_pflags & TDP_SA)
		newtd = thread_switchout(td, flags, newtd);
	// Returns only when td is chosen again, perhaps much later, so new_switchtime is stale from
	// here on.
	sched_switch(td, newtd, flags);
	if (cpu_hog_checking_enable && PCPU_GET(exec_start) == 0)
		update_exec_start_time();

	if (PCPU_GET(switchtime).sec == 0)
		binuptime(PCPU_PTR(switchtime));
	// An exiting thread is still on its own stack while it switches away, so the next thread to
	// run here disposes of it.
	struct thread *dead = PCPU_GET(deadthread);
	if (dead != nullptr) {
		PCPU_SET(deadthread, nullptr);
		thread_stash(dead);
	}
}

int setrunnable(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (p->p_state == PRS_ZOMBIE)
		panic("setrunnable(1)");
	switch (td->td_state) {
	case TDS_RUNNING:
	case TDS_RUNQ:
		return 0;
	case TDS_INHIBITED:
		// The whole mask is compared: a thread that is swapped out and also asleep stays as it is.
		if (td->td_inhibitors != TDI_SWAPPED)
			return 0;
		break;
	case TDS_CAN_RUN:
		break;
	default:
		printf("state is 0x%x", td->td_state);
		panic("setrunnable(2)");
	}
	if (!(p->p_sflag & PS_INMEM)) {
		// Only a call that asks for the swap-in returns 1; if one is already under way there is
		// nothing to add.
		if (!(p->p_sflag & PS_SWAPPINGIN)) {
			p->p_sflag |= PS_SWAPINREQ;
			kick_proc0();
			return 1;
		}
		return 0;
	}
	sched_wakeup(td);
	return 0;
}

int kern_yield(struct thread *td)
{
	mtx_lock_spin(&sched_lock);
	sched_prio(td, PRI_MAX_TIMESHARE);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	td->td_retval[0] = 0;
	return 0;
}

int sys_yield(struct thread *td, struct nosys_args *) { return kern_yield(td); }

void cpu_yield(void)
{
	if (curthread->td_flags & TDF_NEEDRESCHED)
		uio_yield();
}

void loadav(void *)
{
	// Fixed point, 2048 being 1.0. From zero with one runnable thread the first average becomes
	// (2048 x 164) >> 11 = 164, or 0.08; at 2048 it would stay at 2048.
	uint32_t nrun = (uint32_t)sched_load();
	for (int i = 0; i < 3; i++)
		averunnable.ldavg[i] = (cexp[i] * averunnable.ldavg[i] + nrun * FSCALE * (FSCALE - cexp[i])) >> FSHIFT;
	// Samples at random intervals of 4 to 6 seconds cannot stay in step
	// with periodic work.
	callout_reset(&loadav_callout, hz * 4 + (int)(random() % (u_long)(hz * 2 + 1)), loadav, nullptr);
}

static void lboltcb(void *)
{
	wakeup(&lbolt);
	callout_reset(&lbolt_callout, hz, lboltcb, nullptr);
}

static void synch_setup(void *)
{
	// Both callouts must be set up before the direct calls below, as loadav and lboltcb rearm
	// them.
	callout_init(&loadav_callout, 1);
	callout_init(&lbolt_callout, 1);
	loadav(nullptr);
	lboltcb(nullptr);
}
SYSINIT(synch_setup, SI_SUB_KICK_SCHEDULER, SI_ORDER_FIRST, synch_setup, nullptr);
