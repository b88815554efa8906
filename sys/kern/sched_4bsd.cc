// The time-sharing scheduler: priorities from recent processor use, the
// once-a-second decay, slot accounting of thread groups and the switch
// decision. All state is guarded by sched_lock.
#include "sys/sched_reports.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/runq.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/turnstile.h"
#include "sys/sysctl.h"

static constexpr int ESTCPULIM_MAX = 8 * 36 + 7;      // 295
static constexpr int INVERSE_ESTCPU_WEIGHT = 8;
static constexpr int NICE_WEIGHT = 1;

int sched_quantum;
int sched_tdcnt;
int sched_followon;
int sched_kgfollowons, sched_pfollowons;
// Fixed-point share of ke_pctcpu that survives each second: 1948 of 2048. schedcpu multiplies by
// it and shifts by FSHIFT, so the average forgets old use gradually.
fixpt_t ccpu = 1948;                                  // 0.951 x FSCALE: exp(-1/20)
static struct callout roundrobin_callout;

// Caps the estimate at 295. Divided by INVERSE_ESTCPU_WEIGHT that is 36, so processor use can
// worsen a priority by at most 36 steps.
static inline u_int ESTCPULIM(u_int e) { return e > (u_int)ESTCPULIM_MAX ? (u_int)ESTCPULIM_MAX : e; }
static inline bool counted(const struct thread *td) { return !(td->td_proc->p_flag & P_NOLOAD); }
static inline bool threaded(const struct proc *p) { return (p->p_flag & P_HADTHREADS) != 0; }

// loadfac = 2 x the one-minute load average; decay = loadfac / (loadfac + 1).
static inline fixpt_t loadfactor(fixpt_t loadav) { return 2 * loadav; }
// At a load of 1.0 loadfac is 2 x FSCALE, so 90 decays to 60; a higher load forgets more slowly.
// The product is formed in 64 bits because loadfac already carries the FSCALE factor. Division
// truncates, so any nonzero value shrinks on every call and finally reaches 0.
static inline u_int decay_cpu(fixpt_t loadfac, u_int cpu)
{
	return (u_int)(((uint64_t)loadfac * cpu) / ((uint64_t)loadfac + FSCALE));
}

// Lower numbers are better priorities, and a tie does not ask for a switch. The request is only a
// flag on the running thread; sched_switch clears it or hands it on.
void maybe_resched(struct thread *td)
{
	if (td->td_priority < curthread->td_priority)
		curthread->td_flags |= TDF_NEEDRESCHED;
}

// Derives the group's user priority from nice and recent use: nice 0 with an estimate of 80 gives
// PUSER + 30 before clamping. Only kg_user_pri changes here, so callers follow with
// resetpriority_thread for the threads that should take it over.
void resetpriority(struct ksegrp *kg)
{
	if (kg->kg_pri_class != PRI_TIMESHARE)
		return;
	int pri = NICE_WEIGHT * kg->kg_proc->p_nice + (int)(kg->kg_estcpu / INVERSE_ESTCPU_WEIGHT) +
	    PUSER + 20;
	if (pri < PRI_MIN_TIMESHARE)
		pri = PRI_MIN_TIMESHARE;
	if (pri >= PRI_MAX_TIMESHARE)
		pri = PRI_MAX_TIMESHARE;
	// The floor can only improve the result: it replaces pri when pri is numerically larger.
	if (kg->kg_rt_floor != 0 && restricted_timeshare_currently_allowed && pri > kg->kg_rt_floor)
		pri = kg->kg_rt_floor;
	kg->kg_user_pri = (uint8_t)pri;
}

// Threads whose current priority lies outside the time-sharing range keep it. The others go
// through sched_prio, which handles queued threads, lent priorities and lock waiters.
void resetpriority_thread(struct thread *td, struct ksegrp *kg)
{
	if (td->td_priority < PRI_MIN_TIMESHARE || td->td_priority > PRI_MAX_TIMESHARE)
		return;
	maybe_resched(td);
	sched_prio(td, kg->kg_user_pri);
}

// Catches up on the decays schedcpu skipped while the group slept. Callers must come with
// kg_slptime above 1, since the count is lowered before it is tested, and must zero it afterwards
// because the loop consumes it.
void updatepri(struct ksegrp *kg)
{
	fixpt_t loadfac = loadfactor(averunnable.ldavg[0]);
	if (kg->kg_slptime > 5 * loadfac) {
		kg->kg_estcpu = 0;
		return;
	}
	u_int newcpu = kg->kg_estcpu;
	// One second was already decayed by schedcpu before it began skipping the group. With
	// kg_slptime at 5 the loop therefore decays three times.
	kg->kg_slptime--;
	while (newcpu != 0 && --kg->kg_slptime != 0)
		newcpu = decay_cpu(loadfac, newcpu);
	kg->kg_estcpu = newcpu;
}

// Once a second: decay every group's processor use and recompute the
// priorities of the groups that were awake.
static void schedcpu(void)
{
	fixpt_t loadfac = loadfactor(averunnable.ldavg[0]);
	int realstathz = hz;
	struct proc *p;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list) {
		// Taken anew for each process, so the spin lock is not held across the whole list;
		// allproc_lock keeps the list stable in between.
		mtx_lock_spin(&sched_lock);
		p->p_swtime++;
		struct ksegrp *kg;
		TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
			bool awake = false;
			struct thread *td;
			TAILQ_FOREACH(td, &kg->kg_threads, td_kglist) {
				struct kse *ke = &td->td_kse;
				if (ke->ke_state == KES_ONRUNQ) {
					awake = true;
					td->td_flags &= ~TDF_DIDRUN;
				} else if (TD_IS_RUNNING(td)) {
					awake = true;
				} else if (td->td_flags & TDF_DIDRUN) {
					awake = true;
					td->td_flags &= ~TDF_DIDRUN;
				}
				// Decays for sleeping threads too. A thread charged 100 ticks every second gains
				// 100 and loses about 100/2048 of its value, so it levels off near FSCALE, meaning
				// a whole processor.
				ke->ke_pctcpu = (ke->ke_pctcpu * ccpu) >> FSHIFT;
				if (ke->ke_cpticks != 0) {
					if (realstathz == 100)
						ke->ke_pctcpu += (fixpt_t)ke->ke_cpticks;
					else
						ke->ke_pctcpu += (fixpt_t)(100 * ke->ke_cpticks / realstathz);
					ke->ke_cpticks = 0;
				}
			}
			// The catch-up must come before kg_slptime is cleared, as it needs the number of
			// seconds slept.
			if (awake) {
				if (kg->kg_slptime > 1)
					updatepri(kg);
				kg->kg_slptime = 0;
			} else
				kg->kg_slptime++;
			// Groups asleep for more than a second are left alone, which keeps the pass cheap;
			// updatepri makes up the decay when they wake.
			if (kg->kg_slptime > 1)
				continue;
			kg->kg_estcpu = decay_cpu(loadfac, kg->kg_estcpu);
			resetpriority(kg);
			TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
				resetpriority_thread(td, kg);
		}
		mtx_unlock_spin(&sched_lock);
	}
	sx_sunlock(&allproc_lock);
}

// Only its address matters, as the sleep channel of schedcpu_thread; the hz timeout sets the
// once-a-second pace.
static int schedcpu_nowake;

static void schedcpu_thread(void)
{
	for (;;) {
		schedcpu();
		tsleep(&schedcpu_nowake, 0, "-", hz);
	}
}

static struct kproc_desc sched_kp = {"schedcpu", schedcpu_thread, nullptr};
SYSINIT(schedcpu, SI_SUB_RUN_SCHEDULER, SI_ORDER_FIRST, kproc_start, &sched_kp);

// Round robin does nothing on one processor but keep its period.
static void roundrobin(void *)
{
	// Rearms itself with the current sched_quantum, so a changed quantum takes effect from the
	// next firing.
	callout_reset(&roundrobin_callout, sched_quantum, roundrobin, nullptr);
}

// The statistics tick's charge of the running thread.
static void sched_clock_tick(struct thread *td)
{
	mtx_lock_spin(&sched_lock);
	sched_clock(td);
	mtx_unlock_spin(&sched_lock);
}

// The run queue and the callout must be initialized before use, and a quantum set earlier is kept.
// The clock hook is installed last, once the rest is ready to be charged against.
static void sched_setup(void *)
{
	runq_init(&runq);
	if (sched_quantum == 0)
		sched_quantum = hz / 10;
	hogticks = 2 * sched_quantum;
	callout_init(&roundrobin_callout, 1);
	roundrobin(nullptr);
	sched_tdcnt++;     // the thread that runs now
	sched_clock_fn = sched_clock_tick;
}
SYSINIT(sched_setup, SI_SUB_RUN_QUEUE, SI_ORDER_FIRST, sched_setup, nullptr);

// Anything shorter than one tick is refused, so the quantum never becomes 0. The rest rounds down
// to whole ticks: with a 1000 microsecond tick, 2500 gives 2. hogticks must stay at twice the
// quantum.
int sched_set_quantum_usec(int usec)
{
	if (usec < tick)
		return EINVAL;
	sched_quantum = usec / tick;
	hogticks = 2 * sched_quantum;
	return 0;
}

void schedinit(void)
{
	ksegrp0.kg_concurrency = 1;
	ksegrp0.kg_avail_opennings = 0;    // thread 0 is running
	ksegrp0.kg_last_assigned = nullptr;
	thread0.td_kse.ke_thread = &thread0;
	thread0.td_kse.ke_state = KES_THREAD;
}

void sched_clock(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;
	td->td_kse.ke_cpticks++;
	kg->kg_estcpu = ESTCPULIM(kg->kg_estcpu + 1);
	// The priority depends on the estimate divided by 8, so it can only change on every eighth
	// tick. At the cap of 295 the remainder stays 7 and nothing is recomputed.
	if (kg->kg_estcpu % INVERSE_ESTCPU_WEIGHT == 0) {
		resetpriority(kg);
		resetpriority_thread(td, kg);
	}
}

void sched_add(struct thread *td, int flags)
{
	struct kse *ke = &td->td_kse;
	ke->ke_runq = &runq;
	// When maybe_preempt returns true the thread is not queued, so neither load nor slot is taken
	// here; sched_switch does both for a thread handed to it. A yielding thread skips the attempt,
	// since it is giving the processor up.
	if (!(flags & SRQ_YIELDING) && maybe_preempt(td))
		return;
	if (counted(td))
		sched_tdcnt++;
	SLOT_USE(td->td_ksegrp);
	runq_add(ke->ke_runq, ke, flags);
	ke->ke_state = KES_ONRUNQ;
	maybe_resched(td);
}

// Undoes sched_add: load count, slot and queue entry must all be returned together, or the
// accounting drifts.
void sched_rem(struct thread *td)
{
	struct kse *ke = &td->td_kse;
	if (counted(td))
		sched_tdcnt--;
	SLOT_RELEASE(td->td_ksegrp);
	runq_remove(ke->ke_runq, ke);
	ke->ke_state = KES_THREAD;
}

// Gives up the processor from td to newtd, or to the choice of choosethread when newtd is null.
// Called with sched_lock held; for td the call returns only when it is next switched to.
void sched_switch(struct thread *td, struct thread *newtd, int flags)
{
	struct ksegrp *kg = td->td_ksegrp;
	struct proc *p = td->td_proc;
	if (counted(td))
		sched_tdcnt--;

	// With follow-on enabled, a threaded process that gives up the processor voluntarily passes it
	// to one of its own queued threads, first from the same group, then from any group of the
	// process.
	if (sched_followon && threaded(p) && (flags & SW_VOL) && newtd == nullptr) {
		if ((newtd = TAILQ_FIRST(&kg->kg_runq)) != nullptr) {
			remrunqueue(newtd);
			sched_kgfollowons++;
		} else {
			struct ksegrp *kg2;
			TAILQ_FOREACH(kg2, &p->p_ksegrps, kg_ksegrp) {
				if ((newtd = TAILQ_FIRST(&kg2->kg_runq)) != nullptr) {
					remrunqueue(newtd);
					sched_pfollowons++;
					break;
				}
			}
		}
	}

	// A pending reschedule request moves to the successor, because it is cleared from td just
	// below.
	if (newtd != nullptr)
		newtd->td_flags |= td->td_flags & TDF_NEEDRESCHED;
	td->td_lastcpu = td->td_oncpu;
	td->td_flags &= ~TDF_NEEDRESCHED;
	td->td_owepreempt = 0;
	td->td_oncpu = NOCPU;

	if (td == PCPU_GET(idlethread)) {
		TD_SET_CAN_RUN(td);
	} else {
		// The slot is released before requeueing because sched_add takes one again. If td is
		// blocking instead, slot_fill offers the free slot to the group, unless newtd belongs to
		// that group and will use it below.
		SLOT_RELEASE(kg);
		if (TD_IS_RUNNING(td)) {
			setrunqueue(td, SRQ_OURSELF | SRQ_YIELDING | ((flags & SW_PREEMPT) ? SRQ_PREEMPTED : 0));
		} else if (threaded(p) && (newtd == nullptr || newtd->td_ksegrp != kg)) {
			slot_fill(kg);
		}
	}

	// A thread handed in directly bypasses choosethread, so its slot, run state and load count are
	// settled here.
	if (newtd != nullptr) {
		SLOT_USE(newtd->td_ksegrp);
		newtd->td_flags |= TDF_DIDRUN;
		TD_SET_RUNNING(newtd);
		newtd->td_runstart = ticks;
		rqdelay_check_thread(newtd);
		if (counted(newtd))
			sched_tdcnt++;
	} else
		newtd = choosethread();
	kern_ll_switch(newtd);
	pusage_trace_switch(td, newtd);

	if (td != newtd)
		cpu_switch(td, newtd, nullptr);
	// Running again: sched_lock came back with the thread that switched here.
	sched_lock.mtx_lock = td_lockword(td);
	td->td_oncpu = (uint8_t)curcpu;
}

void sched_wakeup(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;
	// Priority is brought up to date before kg_slptime is cleared, as updatepri reads it.
	if (kg->kg_slptime > 1) {
		updatepri(kg);
		resetpriority(kg);
	}
	kg->kg_slptime = 0;
	setrunqueue(td, SRQ_BORING);
}

void sched_sleep(struct thread *td) { td->td_ksegrp->kg_slptime = 0; }

// Sets the current priority, keeping a queued thread in its place.
static void sched_priority(struct thread *td, u_char prio)
{
	if (td->td_priority == prio)
		return;
	if (TD_ON_RUNQ(td))
		adjustrunqueue(td, prio);
	else
		td->td_priority = prio;
}

void sched_prio(struct thread *td, u_char prio)
{
	// Recorded even when a lent priority stays in force, so that sched_unlend_prio has the right
	// value to return to.
	td->td_base_pri = prio;
	// A better lent priority stays until it is given back.
	if ((td->td_flags & TDF_BORROWING) && td->td_priority < prio)
		return;
	u_char oldprio = td->td_priority;
	sched_priority(td, prio);
	if (TD_ON_LOCK(td) && oldprio != prio)
		turnstile_adjust(td, oldprio);
}

// Changes only the current priority; td_base_pri is left for the return.
void sched_lend_prio(struct thread *td, u_char prio)
{
	td->td_flags |= TDF_BORROWING;
	sched_priority(td, prio);
}

// prio is the best priority still lent. With a base of 180, a prio of 140 keeps the loan at 140,
// while 200 ends it and restores 180. Time-sharing threads use the group's value, which may have
// moved during the loan.
void sched_unlend_prio(struct thread *td, u_char prio)
{
	u_char base;
	if (td->td_base_pri >= PRI_MIN_TIMESHARE && td->td_base_pri <= PRI_MAX_TIMESHARE)
		base = td->td_ksegrp->kg_user_pri;
	else
		base = td->td_base_pri;
	if (prio >= base) {
		// Cleared first, or sched_prio would return early and leave the better lent priority in
		// place.
		td->td_flags &= ~TDF_BORROWING;
		sched_prio(td, base);
	} else
		sched_lend_prio(td, prio);
}

void sched_userret(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;
	// Compared before locking, so a return to user mode with an unchanged priority does not take
	// sched_lock.
	if (td->td_priority != kg->kg_user_pri) {
		mtx_lock_spin(&sched_lock);
		td->td_priority = kg->kg_user_pri;
		td->td_base_pri = kg->kg_user_pri;
		mtx_unlock_spin(&sched_lock);
	}
}

void sched_nice(struct proc *p, int nice)
{
	p->p_nice = (int8_t)nice;
	struct ksegrp *kg;
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
		resetpriority(kg);
		struct thread *td;
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
			resetpriority_thread(td, kg);
	}
}

void sched_class(struct ksegrp *kg, int klass) { kg->kg_pri_class = (uint8_t)klass; }

void sched_fork(struct thread *td, struct thread *child)
{
	sched_fork_ksegrp(td, child->td_ksegrp);
	sched_fork_thread(td, child);
}

// The child starts with the parent's recent use, so forking does not shed an earned penalty.
void sched_fork_ksegrp(struct thread *td, struct ksegrp *child) { child->kg_estcpu = td->td_ksegrp->kg_estcpu; }

void sched_fork_thread(struct thread *, struct thread *child) { sched_newthread(child); }

void sched_newthread(struct thread *td)
{
	bzero(&td->td_kse, sizeof(td->td_kse));
	td->td_kse.ke_thread = td;
	td->td_kse.ke_state = KES_THREAD;
}

void sched_newproc(struct proc *, struct ksegrp *kg, struct thread *td)
{
	sched_init_concurrency(kg);
	sched_newthread(td);
}

void sched_exit(struct proc *p, struct thread *child)
{
	sched_exit_ksegrp(FIRST_KSEGRP_IN_PROC(p), child);
	sched_exit_thread(FIRST_THREAD_IN_PROC(p), child);
}

void sched_exit_ksegrp(struct ksegrp *kg, struct thread *child)
{
	// The child's use is charged back to the parent group, within the cap: 200 + 150 is stored as
	// 295.
	kg->kg_estcpu = ESTCPULIM(kg->kg_estcpu + child->td_ksegrp->kg_estcpu);
}

void sched_exit_thread(struct thread *, struct thread *child)
{
	if (child->td_ksegrp != nullptr && child->td_ksegrp->kg_rt_floor != 0)
		restricted_timeshare_ksegrp_remove(child->td_ksegrp);
	if (counted(child))
		sched_tdcnt--;
}

void sched_thread_exit(struct thread *td)
{
	struct ksegrp *kg = td->td_ksegrp;
	// Released before slot_fill, so another thread of the group can take the freed slot.
	SLOT_RELEASE(kg);
	slot_fill(kg);
}

// Applies only the difference, preserving slots in use. Going from 4 to 6 with 1 free leaves 3;
// going from 4 to 2 leaves -1 until threads release theirs.
void sched_set_concurrency(struct ksegrp *kg, int concurrency)
{
	kg->kg_avail_opennings += concurrency - kg->kg_concurrency;
	kg->kg_concurrency = concurrency;
}

void sched_init_concurrency(struct ksegrp *kg)
{
	kg->kg_concurrency = 1;
	kg->kg_avail_opennings = 1;
}

void sched_bind(struct thread *td, int) { td->td_flags |= TDF_BOUND; }
void sched_unbind(struct thread *td) { td->td_flags &= ~TDF_BOUND; }
int sched_is_bound(struct thread *td) { return (td->td_flags & TDF_BOUND) != 0; }
int sched_load(void) { return sched_tdcnt; }
int sched_runnable(void) { return runq_check(&runq); }
int sched_runnable_nonidle(void) { return runq_check_above(&runq, PRI_MIN_IDLE); }

int sched_rr_interval(void)
{
	// Applies the same default as sched_setup if the quantum is not set yet. The result is in
	// ticks.
	if (sched_quantum == 0)
		sched_quantum = hz / 10;
	return sched_quantum;
}

fixpt_t sched_pctcpu(struct thread *td) { return td->td_kse.ke_pctcpu; }
int sched_sizeof_ksegrp(void) { return (int)sizeof(struct ksegrp); }
int sched_sizeof_proc(void) { return (int)sizeof(struct proc); }
int sched_sizeof_thread(void) { return (int)sizeof(struct thread); }

static char sched_name[] = "4BSD";

// Converts to microseconds for the reader. A plain read or a failed copy returns before the
// setter; a write takes effect in whole ticks, so it may read back smaller.
static int sysctl_kern_quantum(SYSCTL_HANDLER_ARGS)
{
	int new_val = sched_quantum * tick;
	int error = sysctl_handle_int(oidp, &new_val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return sched_set_quantum_usec(new_val);
}

SYSCTL_NODE(_kern, OID_AUTO, sched, CTLFLAG_RD, nullptr, "Scheduler");
SYSCTL_STRING(_kern_sched, OID_AUTO, name, CTLFLAG_RD, sched_name, 0, "Scheduler name");
SYSCTL_PROC(_kern_sched, OID_AUTO, quantum, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kern_quantum, "I",
    "Roundrobin scheduling quantum in microseconds");
SYSCTL_INT(_kern_sched, OID_AUTO, preemption, CTLFLAG_RD, &kern_sched_preemption, 0, "Kernel preemption enabled");
SYSCTL_INT(_kern_sched, OID_AUTO, followon, CTLFLAG_RW, &sched_followon, 0, "allow threads to share a quantum");
SYSCTL_INT(_kern_sched, OID_AUTO, pfollowons, CTLFLAG_RD, &sched_pfollowons, 0,
    "number of followons done to a different ksegrp");
SYSCTL_INT(_kern_sched, OID_AUTO, kgfollowons, CTLFLAG_RD, &sched_kgfollowons, 0,
    "number of followons done in a ksegrp");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_cnt, CTLFLAG_RD, &ithread_preemption_cnt, 0,
    "ithread-initiated preemption");
SYSCTL_INT(_kern_sched, OID_AUTO, ithread_preemption_skip, CTLFLAG_RD, &ithread_preemption_skip, 0,
    "ithread-initiated preemption skipped");
SYSCTL_INT(_kern_sched, OID_AUTO, runq_user, CTLFLAG_RW, &runq_user, 0, "");
