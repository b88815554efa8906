// Threads and thread groups: their records, thread ids, the links between
// processes, groups and threads, the parking of dead threads and the end
// of a thread.
//
// The records come from the zones "THREAD" and "KSEGRP": a thread item is
// initialised once with its kernel stack, sleep queue and turnstile, and
// constructed on every allocation.
#include "sys/cpuhog.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kse.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "sys/ucred.h"
#include "sys/unr.h"
#include "sys/vm/uma.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/thr.h"

typedef void (*thread_event_fn)(void *, struct thread *);
EVENTHANDLER_DECLARE(thread_init, thread_event_fn);
EVENTHANDLER_DECLARE(thread_fini, thread_event_fn);
EVENTHANDLER_DECLARE(thread_ctor, thread_event_fn);
EVENTHANDLER_DECLARE(thread_dtor, thread_event_fn);
EVENTHANDLER_DECLARE(process_thread_exit, thread_event_fn);

// Thread ids: the lowest free unit from 100000 up.
static constexpr lwpid_t TID_MIN = 100000;
static struct unrhdr *tid_unrhdr;
static struct mtx tid_lock;
// Ids now in use: thread0's, taken by hand in threadinit, plus one for each constructed thread. It
// must move together with alloc_unr and free_unr.
static int tid_used;

static uma_zone_t thread_zone;
static uma_zone_t ksegrp_zone;

// Records waiting to be freed.
static struct threadqueue zombie_threads = TAILQ_HEAD_INITIALIZER(zombie_threads);
static TAILQ_HEAD(, ksegrp) zombie_ksegrps = TAILQ_HEAD_INITIALIZER(zombie_ksegrps);
struct mtx kse_zombie_lock;
MTX_SYSINIT(kse_zombie_lock, &kse_zombie_lock, "kse zombie lock", MTX_SPIN);

int thread_tid_count(void) { return tid_used; }

// The record is not zeroed, because its kernel stack, sleep queue and turnstile survive from
// thread_init through every reuse. State left by the previous user therefore has to be reset field
// by field, and a new per-life field needs its own line here.
static int thread_ctor(void *mem, int, void *, int)
{
	struct thread *td = (struct thread *)mem;
	// A stashed thread may have died holding sched_lock.
	td->td_nheld = 0;
	td->td_rank_off = 0;
	td->td_rank_top = 0;
	td->td_leaf = 0;
	td->td_state = TDS_INACTIVE;
	td->td_oncpu = NOCPU;
	td->td_lastcpu = NOCPU;
	td->td_tid = (lwpid_t)alloc_unr(tid_unrhdr);
	tid_used++;
	// A new thread is entered by a switch that holds sched_lock.
	td->td_critnest = 1;
	td->td_rtcb = nullptr;
	td->td_rts_global_seq = 0;
	td->td_mailbox = 0;
	td->td_upcall = nullptr;
	td->td_standin = nullptr;
	td->td_usticks = 0;
	td->td_upcall_waits = 0;
	EVENTHANDLER_INVOKE(thread_ctor, td);
	return 0;
}

// The handlers run while the thread still has its id; only then does the id go back to the pool.
// sched_newthread resets the scheduler's part now, so the next constructor finds it ready, just as
// it does after thread_init.
static void thread_dtor(void *mem, int, void *)
{
	struct thread *td = (struct thread *)mem;
	EVENTHANDLER_INVOKE(thread_dtor, td);
	free_unr(tid_unrhdr, (uint32_t)td->td_tid);
	tid_used--;
	td->td_tid = 0;
	sched_newthread(td);
}

static int thread_init(void *mem, int, int)
{
	struct thread *td = (struct thread *)mem;
	// The stack comes first since it is the step that can fail: at this point there is no sleep
	// queue or turnstile to give back.
	if (vm_thread_new(td, 0) != 0)
		return ENOMEM;
	cpu_thread_setup(td);
	td->td_sleepqueue = sleepq_alloc();
	td->td_turnstile = turnstile_alloc();
	EVENTHANDLER_INVOKE(thread_init, td);
	sched_newthread(td);
	return 0;
}

// Releases what thread_init set up, in reverse order. The turnstile and sleep queue must be back
// with the thread by now, so it may not be blocked or asleep.
static void thread_fini(void *mem, int)
{
	struct thread *td = (struct thread *)mem;
	EVENTHANDLER_INVOKE(thread_fini, td);
	turnstile_free(td->td_turnstile);
	sleepq_free(td->td_sleepqueue);
	vm_thread_dispose(td);
}

static int ksegrp_ctor(void *mem, int size, void *, int)
{
	// size is the zone's item size, so the scheduler's private part behind the group is cleared
	// too. A group keeps nothing between uses, unlike a thread.
	bzero(mem, (size_t)size);
	return 0;
}

void threadinit(void)
{
	mtx_init(&tid_lock, "TID lock", nullptr, MTX_DEF);
	tid_unrhdr = new_unrhdr(TID_MIN, INT32_MAX, &tid_lock);
	thread_zone = uma_zcreate("THREAD", (size_t)sched_sizeof_thread(), thread_ctor, thread_dtor,
	    thread_init, thread_fini, UMA_ALIGN_CACHE, 0);
	ksegrp_zone = uma_zcreate("KSEGRP", (size_t)sched_sizeof_ksegrp(), ksegrp_ctor, nullptr, nullptr,
	    nullptr, UMA_ALIGN_CACHE, 0);
	// thread0 does not come from the zone, so no constructor gives it an id. Being the first to
	// ask, it gets 100000.
	thread0.td_tid = (lwpid_t)alloc_unr(tid_unrhdr);
	tid_used++;
	kseinit();
}

// Frees parked records before asking for a new one, so the dead can be reused at once. M_WAITOK
// may sleep: the caller can hold no spin lock, and needs no null check.
struct thread *thread_alloc(void)
{
	thread_reap();
	struct thread *td = (struct thread *)uma_zalloc(thread_zone, M_WAITOK);
	KASSERT(((uintptr_t)td & 15) == 0, ("thread_alloc: %p not 16-byte aligned", (void *)td));
	return td;
}

void thread_free(struct thread *td) { uma_zfree(thread_zone, td); }

struct ksegrp *ksegrp_alloc(void) { return (struct ksegrp *)uma_zalloc(ksegrp_zone, M_WAITOK); }

void ksegrp_free(struct ksegrp *kg) { uma_zfree(ksegrp_zone, kg); }

void thread_stash(struct thread *td)
{
	mtx_lock_spin(&kse_zombie_lock);
	// td_runq is also the link for a process's suspended list, so a thread must be off that list
	// before it is stashed. Stashing takes only a spin lock, which lets thread_exit do it with
	// sched_lock held, where freeing to the zone is not possible.
	TAILQ_INSERT_HEAD(&zombie_threads, td, td_runq);
	mtx_unlock_spin(&kse_zombie_lock);
}

void ksegrp_stash(struct ksegrp *kg)
{
	mtx_lock_spin(&kse_zombie_lock);
	// kg_ksegrp is the same link that holds the group on its process, so ksegrp_unlink has to come
	// first.
	TAILQ_INSERT_HEAD(&zombie_ksegrps, kg, kg_ksegrp);
	mtx_unlock_spin(&kse_zombie_lock);
}

void thread_reap(void)
{
	// Looked at without the lock first: the common case costs nothing.
	if (TAILQ_EMPTY(&zombie_threads) && TAILQ_EMPTY(&zombie_ksegrps))
		return;
	// The zombies are moved to private lists under the spin lock and freed after it is dropped,
	// because releasing credentials and zone items may take ordinary mutexes. A stale answer from
	// the unlocked test above only leaves a record for a later call.
	struct threadqueue threads;
	TAILQ_HEAD(, ksegrp) groups;
	TAILQ_INIT(&threads);
	TAILQ_INIT(&groups);
	mtx_lock_spin(&kse_zombie_lock);
	struct thread *td;
	while ((td = TAILQ_FIRST(&zombie_threads)) != nullptr) {
		TAILQ_REMOVE(&zombie_threads, td, td_runq);
		TAILQ_INSERT_TAIL(&threads, td, td_runq);
	}
	struct ksegrp *kg;
	while ((kg = TAILQ_FIRST(&zombie_ksegrps)) != nullptr) {
		TAILQ_REMOVE(&zombie_ksegrps, kg, kg_ksegrp);
		TAILQ_INSERT_TAIL(&groups, kg, kg_ksegrp);
	}
	mtx_unlock_spin(&kse_zombie_lock);
	while ((td = TAILQ_FIRST(&threads)) != nullptr) {
		TAILQ_REMOVE(&threads, td, td_runq);
		// The destructor does not drop the credential reference, so it has to go before the record
		// does. Clearing the pointer keeps a reused thread from carrying it along.
		if (td->td_ucred != nullptr) {
			crfree(td->td_ucred);
			td->td_ucred = nullptr;
		}
		thread_free(td);
	}
	while ((kg = TAILQ_FIRST(&groups)) != nullptr) {
		TAILQ_REMOVE(&groups, kg, kg_ksegrp);
		ksegrp_free(kg);
	}
	kse_GC();
}

// What a reaped zombie's last thread still holds.
void thread_wait(struct proc *p)
{
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist) {
		if (td->td_standin != nullptr) {
			if (td->td_standin->td_ucred != nullptr) {
				crfree(td->td_standin->td_ucred);
				td->td_standin->td_ucred = nullptr;
			}
			thread_free(td->td_standin);
			td->td_standin = nullptr;
		}
		if (td->td_ucred != nullptr) {
			crfree(td->td_ucred);
			td->td_ucred = nullptr;
		}
	}
	thread_reap();
}

void proc_linkup(struct proc *p, struct ksegrp *kg, struct thread *td)
{
	TAILQ_INIT(&p->p_ksegrps);
	TAILQ_INIT(&p->p_threads);
	TAILQ_INIT(&p->p_suspended);
	STAILQ_INIT(&p->p_ktr);
	p->p_numksegrps = 0;
	p->p_numthreads = 0;
	// The group must be linked first: thread_link finds the process through kg_proc, which
	// ksegrp_link sets. The lists and counts are reset before either call, since both add to them.
	ksegrp_link(kg, p);
	thread_link(td, kg);
}

void ksegrp_link(struct ksegrp *kg, struct proc *p)
{
	TAILQ_INIT(&kg->kg_threads);
	TAILQ_INIT(&kg->kg_runq);
	TAILQ_INIT(&kg->kg_upcalls);
	kg->kg_proc = p;
	kg->kg_numthreads = 0;
	kg->kg_numupcalls = 0;
	p->p_numksegrps++;
	TAILQ_INSERT_HEAD(&p->p_ksegrps, kg, kg_ksegrp);
}

void ksegrp_unlink(struct ksegrp *kg)
{
	struct proc *p = kg->kg_proc;
	TAILQ_REMOVE(&p->p_ksegrps, kg, kg_ksegrp);
	p->p_numksegrps--;
	// The group may be stashed and freed right after this, so the process must not keep a pointer
	// to it.
	if (p->p_procscopegrp == kg)
		p->p_procscopegrp = nullptr;
}

void thread_link(struct thread *td, struct ksegrp *kg)
{
	struct proc *p = kg->kg_proc;
	td->td_state = TDS_INACTIVE;
	td->td_proc = p;
	td->td_ksegrp = kg;
	td->td_flags = 0;
	td->td_upcall_waits = 0;
	LIST_INIT(&td->td_contested);
	callout_init(&td->td_slpcallout, CALLOUT_MPSAFE);
	TAILQ_INSERT_HEAD(&p->p_threads, td, td_plist);
	TAILQ_INSERT_HEAD(&kg->kg_threads, td, td_kglist);
	p->p_numthreads++;
	kg->kg_numthreads++;
}

// Leaves td_proc and td_ksegrp set. thread_exit still passes the thread to the scheduler and to
// upcall_remove afterwards, and clears td_ksegrp itself.
void thread_unlink(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	TAILQ_REMOVE(&p->p_threads, td, td_plist);
	p->p_numthreads--;
	TAILQ_REMOVE(&kg->kg_threads, td, td_kglist);
	kg->kg_numthreads--;
}

// A linear walk that takes no lock: the caller must keep p_threads from changing, and the result
// is good only as long as it does. Returns null when the process has no such thread.
struct thread *thread_find(struct proc *p, lwpid_t tid)
{
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		if (td->td_tid == tid)
			return td;
	return nullptr;
}

// Called with the process lock and sched_lock held; never returns.
void thread_exit(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	if (td->td_standin != nullptr) {
		thread_stash(td->td_standin);
		td->td_standin = nullptr;
	}
	cpu_thread_exit(td);
	cpu_hog_checkpoint();
	update_exec_reason(td, 0, 0);

	struct bintime now, run;
	binuptime(&now);
	// Charges the process with the time since this CPU last switched, then moves switchtime up to
	// now so the next thread is not billed for it again. With switchtime at 50.2 s and now at 50.5
	// s, 0.3 s is added.
	run = now;
	bintime_sub(&run, PCPU_PTR(switchtime));
	bintime_add(&p->p_rux.rux_runtime, &run);
	PCPU_SET(switchtime, now);
	PCPU_SET(switchticks, ticks);

	// Done after the last slice was added to p_rux, so the final totals include it. Only the last
	// thread of a process that already has its p_ru record gets here.
	if (p->p_numthreads == 1 && p->p_ru != nullptr && p->p_stats != nullptr)
		ruadd(p->p_ru, &p->p_rux, &p->p_stats->p_cru, &p->p_crux);

	if (p->p_flag & P_HADTHREADS) {
		// A threaded process has to be brought down to one thread by thread_single(SINGLE_EXIT),
		// which clears P_HADTHREADS, before its last thread exits. The check also guarantees that
		// FIRST_THREAD_IN_PROC below finds a thread.
		if (p->p_numthreads <= 1)
			panic("thread_exit: Last thread exiting on its own");
		thread_unlink(td);
		// sched_lock is a spin lock and is dropped so the handlers do not run under it. The
		// process lock stays held throughout, and the thread is already off the lists.
		mtx_unlock_spin(&sched_lock);
		EVENTHANDLER_INVOKE(process_thread_exit, td);
		mtx_lock_spin(&sched_lock);
		sched_exit_thread(FIRST_THREAD_IN_PROC(p), td);
		sched_thread_exit(td);
		// This thread is no longer counted: the single-threading one
		// goes on once every thread left is suspended.
		if (P_SHOULDSTOP(p) && p->p_singlethread != nullptr && p->p_numthreads == p->p_suspcount &&
		    TD_IS_SUSPENDED(p->p_singlethread))
			thread_unsuspend_one(p->p_singlethread);
		upcall_remove(td);
		// The last thread out takes the group with it. The count is already down because
		// thread_unlink ran above.
		if (kg->kg_numthreads == 0) {
			sched_set_concurrency(kg, 0);
			ksegrp_unlink(kg);
			ksegrp_stash(kg);
		}
		PROC_UNLOCK(p);
		// Once stashed, the group can be freed by a thread_reap on another CPU, so the pointer
		// must not outlive this point.
		td->td_ksegrp = nullptr;
		// The thread still runs on its own kernel stack, so it cannot go on the zombie list yet: a
		// reaper could free the stack under it. The per-CPU slot keeps the record until the CPU
		// has switched away.
		PCPU_SET(deadthread, td);
	} else
		PROC_UNLOCK(p);
	td->td_state = TDS_INACTIVE;
	cpu_throw(td, choosethread());
}

// Needs sched_lock. p_suspcount is the length of p_suspended, so the two change together here and
// in thread_unsuspend_one. It only marks the thread; a caller suspending itself must still call
// mi_switch.
void thread_suspend_one(struct thread *td)
{
	struct proc *p = td->td_proc;
	p->p_suspcount++;
	TD_SET_SUSPENDED(td);
	TAILQ_INSERT_TAIL(&p->p_suspended, td, td_runq);
}

void thread_unsuspend_one(struct thread *td)
{
	struct proc *p = td->td_proc;
	TAILQ_REMOVE(&p->p_suspended, td, td_runq);
	TD_CLR_SUSPENDED(td);
	p->p_suspcount--;
	setrunnable(td);
}

void thread_unsuspend(struct proc *p)
{
	struct thread *td;
	// With no reason left to stop, everybody is released. If single-threading is the only reason,
	// just the requesting thread is woken, and only once all threads, itself included, are
	// suspended.
	if (!P_SHOULDSTOP(p)) {
		while ((td = TAILQ_FIRST(&p->p_suspended)) != nullptr)
			thread_unsuspend_one(td);
	} else if ((p->p_flag & P_STOPPED) == P_STOPPED_SINGLE && p->p_numthreads == p->p_suspcount &&
	    p->p_singlethread != nullptr) {
		thread_unsuspend_one(p->p_singlethread);
	}
}

// Threads that still count against a single-threading in this mode.
static int single_remaining(struct proc *p, int mode)
{
	if (mode == SINGLE_EXIT)
		return p->p_numthreads;
	if (mode == SINGLE_BOUNDARY)
		return p->p_numthreads - p->p_boundary_count;
	// The requester is not suspended while it counts, so 1 means it is alone. With 4 threads of
	// which 2 are suspended the answer is 2: the requester and one still to stop.
	return p->p_numthreads - p->p_suspcount;
}

// Process lock held. Makes every other thread suspend (SINGLE_NO_EXIT),
// exit (SINGLE_EXIT) or stop at the user boundary (SINGLE_BOUNDARY); 1
// when another thread already single-threads the process.
int thread_single(int mode)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	// A process that never had threads is already single, so nothing is marked and
	// thread_single_end has nothing to undo.
	if (!(p->p_flag & P_HADTHREADS))
		return 0;
	// The owner itself may call again, for instance to go from SINGLE_BOUNDARY to SINGLE_EXIT; the
	// flags below are then rewritten for the new mode.
	if (p->p_singlethread != nullptr && p->p_singlethread != td)
		return 1;
	if (mode == SINGLE_EXIT) {
		p->p_flag |= P_SINGLE_EXIT;
		p->p_flag &= ~P_SINGLE_BOUNDARY;
	} else if (mode == SINGLE_BOUNDARY) {
		p->p_flag &= ~P_SINGLE_EXIT;
		p->p_flag |= P_SINGLE_BOUNDARY;
	} else
		p->p_flag &= ~(P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
	p->p_flag |= P_STOPPED_SINGLE;
	mtx_lock_spin(&sched_lock);
	p->p_singlethread = td;
	int remaining = single_remaining(p, mode);
	while (remaining != 1) {
		// While a signal or a debugger holds the process stopped, the others are not pushed on;
		// this thread just parks below and counts again when it is resumed.
		if (!(p->p_flag & (P_STOPPED_SIG | P_STOPPED_TRACE))) {
			struct thread *td2;
			TAILQ_FOREACH(td2, &p->p_threads, td_plist) {
				if (td2 == td)
					continue;
				// A running or runnable thread cannot be parked from here. The pending AST brings
				// it into the kernel's return path, where it meets the stop request by itself.
				td2->td_flags |= TDF_ASTPENDING;
				if (!TD_IS_INHIBITED(td2))
					continue;
				if (mode == SINGLE_EXIT) {
					// Without this a thread the debugger holds would not be free to run on to its
					// exit. Suspended threads are resumed and interruptible sleepers get EINTR, so
					// that both reach thread_exit.
					td2->td_flags &= ~TDF_DBSUSPEND;
					if (TD_IS_SUSPENDED(td2))
						thread_unsuspend_one(td2);
					if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
						sleepq_abort(td2, EINTR);
				} else if (mode == SINGLE_BOUNDARY) {
					// Threads already parked at the boundary stay there. One suspended deeper in
					// the kernel is let go so it can back out to the boundary, and a sleeper gets
					// ERESTART so its system call can be restarted later.
					if (TD_IS_SUSPENDED(td2) && !(td2->td_flags & TDF_BOUNDARY))
						thread_unsuspend_one(td2);
					if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
						sleepq_abort(td2, ERESTART);
				} else if (!TD_IS_SUSPENDED(td2) && TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR) &&
				    (TD_IS_SLEEPING(td2) || TD_IS_SWAPPED(td2))) {
					// An interruptible sleeper can be counted as suspended where it sleeps, with
					// no need to wake it first.
					thread_suspend_one(td2);
				}
			}
			remaining = single_remaining(p, mode);
			if (remaining == 1)
				break;
		}
		// Wait until the others have done what was asked.
		thread_stopped(p);
		// The thread joins the suspended list before the process lock is dropped, and sched_lock
		// is held up to the switch, so the last thread to stop cannot miss it. That thread sees
		// p_suspcount equal to p_numthreads and wakes this one, whose own count then drops,
		// leaving 1.
		thread_suspend_one(td);
		PROC_UNLOCK(p);
		mi_switch(SW_VOL, nullptr);
		mtx_unlock_spin(&sched_lock);
		PROC_LOCK(p);
		mtx_lock_spin(&sched_lock);
		remaining = single_remaining(p, mode);
	}
	if (mode == SINGLE_EXIT) {
		// Only this thread is left: the process is single-threaded again.
		p->p_singlethread = nullptr;
		p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT);
		thread_unthread(td);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Process lock held.
void thread_single_end(void)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	PROC_LOCK_ASSERT(p, MA_OWNED);
	p->p_flag &= ~(P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
	mtx_lock_spin(&sched_lock);
	p->p_singlethread = nullptr;
	p->p_procscopegrp = nullptr;
	// If a signal stop is still in force the threads stay suspended, and a later thread_unsuspend
	// releases them.
	if (p->p_numthreads > 1 && !P_SHOULDSTOP(p)) {
		struct thread *td2;
		while ((td2 = TAILQ_FIRST(&p->p_suspended)) != nullptr)
			thread_unsuspend_one(td2);
	}
	mtx_unlock_spin(&sched_lock);
}

// The last thread of a threaded process: an ordinary process again.
// Process lock and sched_lock held.
void thread_unthread(struct thread *td)
{
	struct proc *p = td->td_proc;
	upcall_remove(td);
	p->p_flag &= ~(P_SA | P_HADTHREADS);
	td->td_mailbox = 0;
	td->td_pflags &= ~(TDP_SA | TDP_CAN_UNBIND);
	// Stashed rather than freed, because sched_lock is held here.
	if (td->td_standin != nullptr) {
		thread_stash(td->td_standin);
		td->td_standin = nullptr;
	}
	if (td->td_ksegrp != nullptr)
		td->td_ksegrp->kg_concurrency = 1;
}

// Process lock held, never the signal-action mutex (this may switch
// away). Stops the thread while its process must stop, or with
// return_instead reports why it should not sleep on.
int thread_suspend_check(int return_instead)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	mtx_assert(&p->p_sigacts->ps_mtx, MA_NOTOWNED);
	PROC_LOCK_ASSERT(p, MA_OWNED);
	while (P_SHOULDSTOP(p) || ((p->p_flag & P_TRACED) && (td->td_flags & TDF_DBSUSPEND))) {
		// The thread that asked for single-threading must not stop itself; it is the one the
		// others wait for.
		if ((p->p_flag & P_STOPPED) == P_STOPPED_SINGLE && p->p_singlethread == td)
			return 0;
		// The caller is about to sleep and can still back out. For a plain suspension neither flag
		// is set, so the thread parks below even with return_instead.
		if (return_instead) {
			if (p->p_flag & P_SINGLE_EXIT)
				return EINTR;
			if (p->p_flag & P_SINGLE_BOUNDARY)
				return ERESTART;
		}
		mtx_lock_spin(&sched_lock);
		thread_stopped(p);
		// Both locks are held at this point, as thread_exit requires; it does not come back.
		if ((p->p_flag & P_SINGLE_EXIT) && p->p_singlethread != td)
			thread_exit();
		thread_suspend_one(td);
		if (!return_instead) {
			// Without return_instead the caller stands at the user boundary, which is what
			// single_remaining counts for SINGLE_BOUNDARY. The count and the flag are taken back
			// after the switch, while sched_lock is still held.
			p->p_boundary_count++;
			td->td_flags |= TDF_BOUNDARY;
		}
		// The last thread to stop wakes the requester. In a process of 3, with the requester and
		// one other parked, this suspension makes 3 of 3.
		if ((p->p_flag & P_STOPPED) == P_STOPPED_SINGLE && p->p_numthreads == p->p_suspcount &&
		    p->p_singlethread != nullptr)
			thread_unsuspend_one(p->p_singlethread);
		PROC_UNLOCK(p);
		mi_switch(SW_INVOL, nullptr);
		if (!return_instead) {
			p->p_boundary_count--;
			td->td_flags &= ~TDF_BOUNDARY;
		}
		mtx_unlock_spin(&sched_lock);
		PROC_LOCK(p);
	}
	return 0;
}

int thread_sleep_check(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (p->p_flag & P_HADTHREADS) {
		// The requester itself may sleep. The others get EINTR if they are to exit and ERESTART if
		// they are to back out to the boundary; this comes before a pending TDF_INTERRUPT with its
		// own error.
		if (p->p_singlethread != td) {
			if (p->p_flag & P_SINGLE_EXIT)
				return EINTR;
			if (p->p_flag & P_SINGLE_BOUNDARY)
				return ERESTART;
		}
		if (td->td_flags & TDF_INTERRUPT)
			return td->td_intrval;
	}
	return 0;
}

static int thread_debug;
int max_threads_per_proc = 1500;
int max_groups_per_proc = 1500;
int max_threads_hits;
int kse_virtual_cpu;

static int sysctl_kse_virtual_cpu(SYSCTL_HANDLER_ARGS)
{
	int count = kse_virtual_cpu != 0 ? kse_virtual_cpu : mp_ncpus;
	int error = sysctl_handle_int(oidp, &count, 0, req);
	// A plain read ends here. Storing count anyway would turn the default of 0, reported as
	// mp_ncpus, into a fixed number. Writing 0 brings the default back, and a negative value is
	// refused.
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (count < 0)
		return EINVAL;
	kse_virtual_cpu = count;
	return 0;
}

SYSCTL_NODE(_kern, OID_AUTO, threads, CTLFLAG_RW, nullptr, "thread allocation");
SYSCTL_INT(_kern_threads, OID_AUTO, debug, CTLFLAG_RW, &thread_debug, 0, "thread debug");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_per_proc, CTLFLAG_RW, &max_threads_per_proc, 0,
    "Limit on threads per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_groups_per_proc, CTLFLAG_RW, &max_groups_per_proc, 0,
    "Limit on thread groups per proc");
SYSCTL_INT(_kern_threads, OID_AUTO, max_threads_hits, CTLFLAG_RD, &max_threads_hits, 0, "");
SYSCTL_PROC(_kern_threads, OID_AUTO, virtual_cpu, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_kse_virtual_cpu,
    "I", "debug virtual cpus");
