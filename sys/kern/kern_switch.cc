// The run queue and the run-state changes around it: making threads
// runnable, choosing the next one, preemption and critical sections.
//
// One run queue: 64 buckets of four priorities each, an occupancy map of two
// words, first in first out within a bucket. A threaded process also keeps
// its runnable threads on its group's run queue, and only as many of them
// as the group has slots are on the system run queue.
#include <bit>

#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/runq.h"
#include "sys/sched.h"
#include "sys/systm.h"

// Decides which thread runs next and when a newly runnable one may displace the current one.
// setrunqueue files a thread and choosethread takes the best one out again. For a threaded
// process, kg_last_assigned marks how far along the group's priority-ordered queue threads have
// been given to the system run queue; those behind it wait for a slot. Code that removes or
// inserts a thread has to keep that marker right. Preemption that comes at a bad moment is
// recorded in td_owepreempt or TDF_NEEDRESCHED and acted on later.
struct runq runq;
int runq_user;
// When zero, maybe_preempt always declines, critical_exit never switches, and the in-group check
// only asks for a reschedule.
int kern_sched_preemption;
int ithread_preemption_cnt;
// Counts interrupt threads held back because the current thread owned Giant.
int ithread_preemption_skip;
// Set after the first slot-count correction, so the message is printed once.
static int limitcount;

static inline bool proc_threaded(const struct proc *p) { return (p->p_flag & P_HADTHREADS) != 0; }

// What runq_user counts: threads of user processes, and of the kernel
// processes that stand for one.
static inline bool runq_counts_user(const struct proc *p)
{
	return !(p->p_flag & P_KTHREAD) || p->p_standin;
}

void runq_init(struct runq *rq)
{
	for (int i = 0; i < RQB_LEN; i++)
		rq->rq_status[i] = 0;
	for (int i = 0; i < RQ_NQS; i++)
		TAILQ_INIT(&rq->rq_queues[i]);
}

// Priority 130 falls in bucket 32, which is bit 0 of status word 1. A preempted thread goes to the
// head of its bucket and so resumes before its equals; others queue at the tail.
void runq_add(struct runq *rq, struct kse *ke, int flags)
{
	struct thread *td = ke->ke_thread;
	int pri = td->td_priority / RQ_PPQ;
	// Remembered because the priority may change while the entry is queued; runq_remove must look
	// in the bucket where it was put.
	ke->ke_rqindex = (uint8_t)pri;
	rq->rq_status[pri / RQB_BPW] |= 1u << (pri % RQB_BPW);
	if (flags & SRQ_PREEMPTED)
		TAILQ_INSERT_HEAD(&rq->rq_queues[pri], ke, ke_procq);
	else
		TAILQ_INSERT_TAIL(&rq->rq_queues[pri], ke, ke_procq);
	if (runq_counts_user(td->td_proc))
		runq_user++;
}

void runq_remove(struct runq *rq, struct kse *ke)
{
	int pri = ke->ke_rqindex;
	TAILQ_REMOVE(&rq->rq_queues[pri], ke, ke_procq);
	// The bit stands for the whole bucket and may be cleared only when its last entry has gone.
	if (TAILQ_EMPTY(&rq->rq_queues[pri]))
		rq->rq_status[pri / RQB_BPW] &= ~(1u << (pri % RQB_BPW));
	if (runq_counts_user(ke->ke_thread->td_proc))
		runq_user--;
}

// Lower numbers are better, so the lowest set bit of the first non-zero word is the best bucket.
// The entry stays queued; the caller removes it.
struct kse *runq_choose(struct runq *rq)
{
	for (int w = 0; w < RQB_LEN; w++) {
		if (rq->rq_status[w] == 0)
			continue;
		int pri = w * RQB_BPW + std::countr_zero(rq->rq_status[w]);
		return TAILQ_FIRST(&rq->rq_queues[pri]);
	}
	return nullptr;
}

int runq_check(struct runq *rq)
{
	for (int w = 0; w < RQB_LEN; w++)
		if (rq->rq_status[w] != 0)
			return 1;
	return 0;
}

// Looks only at whole buckets better than pri's own. For priority 20 that is buckets 0 to 4, mask
// 0x1f; a waiting thread at 16 would share bucket 4 with 19, but pri 19 would not see it.
int runq_check_above(struct runq *rq, int pri)
{
	int buckets = pri / RQ_PPQ;
	for (int w = 0; w < RQB_LEN && w * RQB_BPW < buckets; w++) {
		int n = buckets - w * RQB_BPW;
		// A shift by the full word width is undefined in C++, so a word wholly in range gets all
		// ones directly.
		uint32_t mask = n >= RQB_BPW ? ~0u : (1u << n) - 1;
		if (rq->rq_status[w] & mask)
			return 1;
	}
	return 0;
}

// Run-queue delay report: a thread that waited longer than its process
// tolerates.
void talvo_rqdelay_message(struct thread *td)
{
	char buf[256];
	snprintf(buf, sizeof(buf), "TALVO-RQDelay %p - Ticks=%d setrq=%d Tolerance=%d Delay=%d\n", (void *)td,
	    ticks, td->td_rqstamp, td->td_proc->p_rqdelay_tol, ticks - td->td_rqstamp);
	if (kern_sched_panic_on_delay)
		panic("%s", buf);
	printf("%s", buf);
}

// A tolerance of 0 turns the check off. Queued at tick 1000 and run at 1012 with tolerance 10, a
// thread is reported.
void rqdelay_check_thread(struct thread *td)
{
	int tol = td->td_proc->p_rqdelay_tol;
	if (tol != 0 && ticks - td->td_rqstamp > tol)
		talvo_rqdelay_message(td);
}

static void group_runq_insert(struct ksegrp *kg, struct thread *td)
{
	struct thread *td2;
	// Stops at the first strictly worse thread, so equals keep their arrival order.
	TAILQ_FOREACH(td2, &kg->kg_runq, td_runq)
		if (td2->td_priority > td->td_priority)
			break;
	if (td2 != nullptr)
		TAILQ_INSERT_BEFORE(td2, td, td_runq);
	else
		TAILQ_INSERT_TAIL(&kg->kg_runq, td, td_runq);
}

struct thread *choosethread(void)
{
	struct thread *td;
	for (;;) {
		struct kse *ke = runq_choose(&runq);
		if (ke != nullptr) {
			td = ke->ke_thread;
			runq_remove(&runq, ke);
			ke->ke_state = KES_THREAD;
			if (proc_threaded(td->td_proc)) {
				struct ksegrp *kg = td->td_ksegrp;
				// The marker steps back to the previous thread before the removal, while the links
				// it is read from are still in place.
				if (kg->kg_last_assigned == td)
					kg->kg_last_assigned = TAILQ_PREV(td, threadqueue, td_runq);
				TAILQ_REMOVE(&kg->kg_runq, td, td_runq);
			}
		} else {
			td = PCPU_GET(idlethread);
			if (td == nullptr)
				panic("choosethread: nothing to run and no idle thread");
		}
		td->td_flags |= TDF_DIDRUN;
		// While panicking only system processes and the panicking thread run.
		if (panicstr != nullptr && !(td->td_proc->p_flag & P_SYSTEM) && !(td->td_flags & TDF_INPANIC)) {
			// The thread has already left the queues, so it is set aside and the search moves to
			// the next one.
			TD_SET_CAN_RUN(td);
			continue;
		}
		break;
	}
	TD_SET_RUNNING(td);
	td->td_runstart = ticks;
	rqdelay_check_thread(td);
	return td;
}

// Hands free slots to the group's waiting threads in priority order, starting just behind the
// marker, or at the head if none is assigned. The loop does not change the slot count itself.
void slot_fill(struct ksegrp *kg)
{
	while (kg->kg_avail_opennings > 0) {
		struct thread *td = kg->kg_last_assigned != nullptr ? TAILQ_NEXT(kg->kg_last_assigned, td_runq)
								    : TAILQ_FIRST(&kg->kg_runq);
		if (td == nullptr)
			break;
		kg->kg_last_assigned = td;
		sched_add(td, SRQ_YIELDING);
	}
}

void remrunqueue(struct thread *td)
{
	TD_SET_CAN_RUN(td);
	if (!proc_threaded(td->td_proc)) {
		sched_rem(td);
		return;
	}
	struct ksegrp *kg = td->td_ksegrp;
	// Only a thread that holds a place on the system run queue is taken off it; one still waiting
	// for a slot is only on the group's queue.
	if (td->td_kse.ke_state == KES_ONRUNQ) {
		sched_rem(td);
		if (kg->kg_last_assigned == td)
			kg->kg_last_assigned = TAILQ_PREV(td, threadqueue, td_runq);
	}
	TAILQ_REMOVE(&kg->kg_runq, td, td_runq);
	// The departure may have freed a slot, which goes to the next waiting thread.
	slot_fill(kg);
}

void adjustrunqueue(struct thread *td, int newpri)
{
	if (proc_threaded(td->td_proc)) {
		// The group's queue is sorted and the marker depends on that order, so the thread is taken
		// out, changed and filed anew.
		remrunqueue(td);
		td->td_priority = (u_char)newpri;
		setrunqueue(td, SRQ_BORING);
		return;
	}
	struct kse *ke = &td->td_kse;
	td->td_priority = (u_char)newpri;
	// A change within one bucket needs no move: 128 to 130 stays in bucket 32, while 128 to 132
	// goes to 33.
	if (ke->ke_state == KES_ONRUNQ && ke->ke_rqindex != newpri / RQ_PPQ) {
		sched_rem(td);
		TD_SET_RUNQ(td);
		sched_add(td, SRQ_BORING);
	}
}

// Files the thread on its group's queue alone, leaving its state, its time stamp and the marker
// untouched.
void setrunqueue_no_sched(struct thread *td)
{
	if (!proc_threaded(td->td_proc))
		return;
	group_runq_insert(td->td_ksegrp, td);
}

// The in-group preemption check of a threaded process's new thread.
static void group_preempt_check(struct thread *td)
{
	struct thread *ctd = curthread;
	if (td->td_ksegrp != ctd->td_ksegrp || td->td_priority >= ctd->td_priority)
		return;
	if (!kern_sched_preemption || td->td_priority >= PRI_MIN_KERN) {
		ctd->td_flags |= TDF_NEEDRESCHED;
		return;
	}
	bool ithd = (td->td_pflags & TDP_ITHREAD) != 0;
	if (ithd && mtx_owned(&Giant)) {
		ctd->td_flags |= TDF_NEEDRESCHED;
		ithread_preemption_skip++;
		return;
	}
	if (ithd && ctd->td_critnest < 2)
		ithread_preemption_cnt++;
	// A nesting of 2 or more means the current thread is inside a critical section of its own, so
	// the switch is left for critical_exit.
	if (ctd->td_critnest < 2)
		mi_switch(SW_INVOL, nullptr);
	else
		ctd->td_owepreempt = 1;
}

void setrunqueue(struct thread *td, int flags)
{
	struct ksegrp *kg = td->td_ksegrp;
	TD_SET_RUNQ(td);
	// Start of the wait that rqdelay_check_thread measures when the thread finally runs.
	td->td_rqstamp = ticks;
	if (!proc_threaded(td->td_proc)) {
		if (kg->kg_avail_opennings != 1) {
			if (limitcount == 0) {
				limitcount = 1;
				printf("pid %d: corrected slot count (%d->1)\n", td->td_proc->p_pid,
				    kg->kg_avail_opennings);
			}
			kg->kg_avail_opennings = 1;
		}
		sched_add(td, flags);
		return;
	}
	// A threaded process: make room on the system run queue for a better
	// thread by taking back the group's worst queued one.
	struct thread *td2;
	// Say a thread at 160 holds the only slot and one at 140 arrives. The marker moves back to
	// null, the 160 leaves the system queue, and once its slot is free the 140 is found at the
	// group's head and added.
	while (kg->kg_avail_opennings <= 0 && (td2 = kg->kg_last_assigned) != nullptr &&
	    td2->td_priority > td->td_priority) {
		kg->kg_last_assigned = TAILQ_PREV(td2, threadqueue, td_runq);
		sched_rem(td2);
	}
	group_runq_insert(kg, td);
	if (kg->kg_avail_opennings > 0) {
		if ((td2 = kg->kg_last_assigned) == nullptr) {
			td2 = TAILQ_FIRST(&kg->kg_runq);
			kg->kg_last_assigned = td2;
		} else if (td2->td_priority > td->td_priority) {
			// The new thread was inserted ahead of the marker, so it is the one to add and the
			// marker still names the last assigned.
			td2 = td;
		} else {
			td2 = TAILQ_NEXT(td2, td_runq);
			kg->kg_last_assigned = td2;
		}
		if (td2 == nullptr)
			printf("%s: td2 is NULL td %p kg %p pid %d p_comm %s\n", "setrunqueue", (void *)td, (void *)kg,
			    td->td_proc->p_pid, td->td_proc->p_comm);
		else
			sched_add(td2, flags);
	} else if (!(flags & SRQ_YIELDING))
		group_preempt_check(td);
}

// Switches straight to td and returns 1, or returns 0 and leaves it to the caller to queue it.
int maybe_preempt(struct thread *td)
{
	struct thread *ctd = curthread;
	int pri = td->td_priority;
	int cpri = ctd->td_priority;
	if (!kern_sched_preemption || pri >= cpri || panicstr != nullptr || cold || TD_IS_INHIBITED(ctd) ||
	    td->td_kse.ke_state == KES_ONRUNQ)
		return 0;
	// Against anything but an idle-class thread, only interrupt-level priorities preempt.
	if (pri > PRI_MAX_ITHD && cpri < PRI_MIN_IDLE)
		return 0;
	bool ithd = (td->td_pflags & TDP_ITHREAD) != 0;
	if (ithd && mtx_owned(&Giant)) {
		ctd->td_flags |= TDF_NEEDRESCHED;
		ithread_preemption_skip++;
		return 0;
	}
	if (ithd && ctd->td_critnest < 2)
		ithread_preemption_cnt++;
	if (ctd->td_critnest > 1) {
		ctd->td_owepreempt = 1;
		return 0;
	}
	// td bypasses choosethread, so the group queue, marker and run-time bookkeeping done there are
	// repeated here.
	if (proc_threaded(td->td_proc)) {
		struct ksegrp *kg = td->td_ksegrp;
		if (kg->kg_last_assigned == td)
			kg->kg_last_assigned = TAILQ_PREV(td, threadqueue, td_runq);
		TAILQ_REMOVE(&kg->kg_runq, td, td_runq);
	}
	TD_SET_RUNNING(td);
	td->td_runstart = ticks;
	rqdelay_check_thread(td);
	mi_switch(SW_INVOL | SW_PREEMPT, td);
	return 1;
}

void critical_enter(void)
{
	struct thread *td = curthread;
	td->td_critnest++;
}

void critical_exit(void)
{
	struct thread *td = curthread;
	KASSERT(td->td_critnest != 0, ("critical_exit: td_critnest == 0"));
	if (kern_sched_preemption && td->td_critnest == 1 && td->td_owepreempt) {
		// Both fields are cleared before the switch, so a critical_exit reached on the way finds
		// no debt left to pay.
		td->td_critnest = 0;
		td->td_owepreempt = 0;
		mtx_lock_spin(&sched_lock);
		mi_switch(SW_INVOL, nullptr);
		mtx_unlock_spin(&sched_lock);
		return;
	}
	td->td_critnest--;
}
