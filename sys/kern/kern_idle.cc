// The idle thread: runs when nothing else can, and idles the processor
// until an interrupt.
#include "machine/cpufunc.h"
#include "sys/callout.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"

bool (*sched_idle_poll)(void);

// Ticks an idle processor may sleep through when no callout is due: each
// is still taken, back to back at the wake-up, so `ticks`, the timecounter
// and the statistics see them all. Well under the callwheel and under the
// machine's count of owed timer interrupts.
static constexpr int IDLE_TICKS_MAX = 100;

// Asks the idle poller, if any, whether it found work. Called with
// interrupts masked.
static bool idle_poll(void)
{
	bool (*fn)(void) = sched_idle_poll;
	return fn != nullptr && fn();
}

static void idle_proc(void *)
{
	for (;;) {
		kern_ll_idle();
		if (sched_runnable()) {
			mtx_lock_spin(&sched_lock);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
			continue;
		}
		// Masked from the last look at the run queue to the wait: an
		// interrupt taken in between (at the poller's end, say) could make
		// a thread runnable while the processor slept to its next timer
		// event. The wait ends on a raised line whatever the mask, and
		// the interrupt is taken once the mask is lifted.
		uint32_t s = disable_interrupts(I32_bit);
		if (!idle_poll() && !sched_runnable())
			cpu_idle_ticks(callout_idle_ticks(IDLE_TICKS_MAX));
		restore_interrupts(s);
	}
}

static void idle_setup(void *)
{
	struct proc *p;
	int error = kthread_create(idle_proc, nullptr, &p, RFSTOPPED | RFHIGHPID, 0, "idle");
	if (error != 0)
		panic("idle_setup: kthread_create error %d\n", error);
	PROC_LOCK(p);
	p->p_flag |= P_NOLOAD;
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	td->td_flags |= TDF_IDLETD;
	sched_class(td->td_ksegrp, PRI_IDLE);
	sched_prio(td, PRI_MAX_IDLE);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	PCPU_SET(idlethread, td);
}
SYSINIT(idle_setup, SI_SUB_SCHED_IDLE, SI_ORDER_FIRST, idle_setup, nullptr);
