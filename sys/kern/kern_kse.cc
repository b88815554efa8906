// Upcall threading: a user-level scheduler registers mailboxes in its own
// memory; a user thread that blocks in the kernel hands the processor back
// to it through an upcall (a spare kernel thread entering user mode at the
// scheduler's function), and finished user threads are reported through a
// linked list of thread mailboxes. User memory is never touched with a
// spin lock held; every mailbox word the kernel reads or writes goes
// through copyin/copyout and a fault ends in a signal, not a crash.
#include "machine/ucontext.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/imgact_hosted.h"
#include "sys/kernel.h"
#include "sys/kse.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/smp.h"
#include "sys/systm.h"
#include "sys/thr.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vm/uma.h"

// Moves a user-level scheduler's threads between user mode and the kernel. sys_kse_create ties a
// mailbox to a kse_upcall in a thread group; thread_user_enter then notes at kernel entry which
// user thread is running, thread_switchout passes the upcall to the spare if that thread sleeps,
// and thread_userret saves the thread's context and starts the scheduler again. td_mailbox carries
// the state between them, and zero means there is no user thread to save. kg_completed changes
// under the process lock and ku_flags under sched_lock; where both are needed, the process lock
// comes first.
static uma_zone_t upcall_zone;
// Records given up under a spin lock wait here, because the zone allocator cannot be called there;
// kse_GC frees them later.
static TAILQ_HEAD(, kse_upcall) zombie_upcalls = TAILQ_HEAD_INITIALIZER(zombie_upcalls);

// Runs at each allocation, so a reused record also starts with no flags, owner or mailbox.
static int upcall_ctor(void *mem, int size, void *, int)
{
	bzero(mem, (size_t)size);
	return 0;
}

void kseinit(void)
{
	upcall_zone = uma_zcreate("UPCALL", sizeof(struct kse_upcall), upcall_ctor, nullptr, nullptr, nullptr,
	    UMA_ALIGN_CACHE, 0);
}

struct kse_upcall *upcall_alloc(void) { return (struct kse_upcall *)uma_zalloc(upcall_zone, M_WAITOK); }

void upcall_free(struct kse_upcall *ku) { uma_zfree(upcall_zone, ku); }

void upcall_link(struct kse_upcall *ku, struct ksegrp *kg)
{
	TAILQ_INSERT_TAIL(&kg->kg_upcalls, ku, ku_link);
	ku->ku_ksegrp = kg;
	kg->kg_numupcalls++;
}

void upcall_unlink(struct kse_upcall *ku)
{
	struct ksegrp *kg = ku->ku_ksegrp;
	// ku_link serves both the group's list and the zombie list, so the record must leave the first
	// before it is stashed on the second.
	TAILQ_REMOVE(&kg->kg_upcalls, ku, ku_link);
	kg->kg_numupcalls--;
	upcall_stash(ku);
}

void upcall_remove(struct thread *td)
{
	struct kse_upcall *ku = td->td_upcall;
	if (ku == nullptr)
		return;
	// After upcall_unlink the record may be freed by kse_GC, so its fields are changed before that
	// call and not touched after it.
	ku->ku_owner = nullptr;
	upcall_unlink(ku);
	td->td_upcall = nullptr;
}

void upcall_stash(struct kse_upcall *ku)
{
	mtx_lock_spin(&kse_zombie_lock);
	TAILQ_INSERT_HEAD(&zombie_upcalls, ku, ku_link);
	mtx_unlock_spin(&kse_zombie_lock);
}

void kse_GC(void)
{
	// Tested without the lock: a record stashed at this moment may be missed, and a later call
	// picks it up.
	if (TAILQ_EMPTY(&zombie_upcalls))
		return;
	// The records move to a private list under the spin lock and are freed once it is released.
	TAILQ_HEAD(, kse_upcall) dead;
	TAILQ_INIT(&dead);
	mtx_lock_spin(&kse_zombie_lock);
	struct kse_upcall *ku;
	while ((ku = TAILQ_FIRST(&zombie_upcalls)) != nullptr) {
		TAILQ_REMOVE(&zombie_upcalls, ku, ku_link);
		TAILQ_INSERT_TAIL(&dead, ku, ku_link);
	}
	mtx_unlock_spin(&kse_zombie_lock);
	while ((ku = TAILQ_FIRST(&dead)) != nullptr) {
		TAILQ_REMOVE(&dead, ku, ku_link);
		upcall_free(ku);
	}
}

// Mailbox words: 0 or EFAULT.
static int mbx_get(uvaddr_t a, uint32_t *v)
{
	// Mailbox words are little-endian. On a fault *v becomes 0, so a caller that goes on
	// regardless does not use an undefined value.
	uint8_t b[4];
	int error = copyin(a, b, sizeof(b));
	*v = error == 0 ? le32dec(b) : 0;
	return error;
}

static int mbx_put(uvaddr_t a, uint32_t v)
{
	uint8_t b[4];
	le32enc(b, v);
	return copyout(b, a, sizeof(b));
}

static int mbx_timeofday(uvaddr_t mbx)
{
	struct timespec ts;
	nanotime(&ts);
	uint8_t b[8];
	le32enc(b, (uint32_t)ts.tv_sec);
	le32enc(b + 4, (uint32_t)ts.tv_nsec);
	return copyout(b, mbx + KM_TIMEOFDAY, sizeof(b));
}

static void full_mask(struct thread *td)
{
	// Blocks all signals but those that cannot be blocked, which SIG_CANTMASK takes out again.
	SIGFILLSET(td->td_sigmask);
	SIG_CANTMASK(td->td_sigmask);
}

// The process dies of sig: a mailbox it gave cannot be used.
[[noreturn]] static void mbx_fatal(struct thread *td, int sig)
{
	// Not released here: sigexit is entered with the process lock held and does not return.
	PROC_LOCK(td->td_proc);
	sigexit(td, sig);
}

// In contrast to mbx_fatal the caller carries on; the signal is acted on later, on the way to user
// mode.
static void mbx_segv(struct proc *p)
{
	PROC_LOCK(p);
	psignal(p, SIGSEGV);
	PROC_UNLOCK(p);
}

// Keeps one thread in reserve. thread_schedule_upcall runs under sched_lock, where nothing can be
// allocated, so the spare must be made beforehand at a point that may sleep. Calling it with a
// spare in place does nothing.
void thread_alloc_spare(struct thread *td)
{
	if (td->td_standin != nullptr)
		return;
	struct thread *spare = thread_alloc();
	thread_zero_run(spare);
	spare->td_proc = td->td_proc;
	spare->td_ucred = crhold(td->td_ucred);
	td->td_standin = spare;
}

// The first code of an upcall thread: it enters the scheduler's function.
static void upcall_start(void *arg)
{
	// For an upcall thread TDP_UPCALLING is set, so thread_userret loads the scheduler's entry
	// registers. A bound thread has lost TDP_SA by now; thread_userret returns at once and the
	// registers set by sys_kse_create stand.
	struct thread *td = (struct thread *)arg;
	thread_userret(td, nullptr);
}

// sched_lock held. The spare of td becomes the thread that owns ku, with
// td's user registers until its return points it at the upcall function.
struct thread *thread_schedule_upcall(struct thread *td, struct kse_upcall *ku)
{
	struct thread *td2 = td->td_standin;
	if (td2 == nullptr)
		panic("no reserve thread when scheduling an upcall");
	// The spare is used up: td has none until thread_alloc_spare runs again.
	td->td_standin = nullptr;
	td2->td_priority = td->td_priority;
	td2->td_base_pri = td->td_base_pri;
	bcopy(td->td_name, td2->td_name, sizeof(td2->td_name));
	thread_link(td2, ku->ku_ksegrp);
	(void)cpu_set_upcall(td2, td);
	ku->ku_owner = td2;
	td2->td_upcall = ku;
	td2->td_flags = 0;
	td2->td_pflags = TDP_SA | TDP_UPCALLING;
	td2->td_inhibitors = 0;
	full_mask(td2);
	sched_fork_thread(td, td2);
	fork_set_start(td2, upcall_start, td2);
	// The thread is runnable but not yet queued. The caller does that, which lets sys_kse_create
	// fill in the mailboxes before the thread can run.
	TD_SET_CAN_RUN(td2);
	return td2;
}

// Notes at kernel entry which user thread is running, and whether it may lose its upcall if it
// sleeps. Each early return leaves TDP_CAN_UNBIND unset, so a sleep then keeps the processor's
// upcall with the sleeper.
void thread_user_enter(struct thread *td)
{
	struct proc *p = td->td_proc;
	if (P_SHOULDSTOP(p)) {
		PROC_LOCK(p);
		thread_suspend_check(0);
		PROC_UNLOCK(p);
	}
	if (!(td->td_pflags & TDP_SA))
		return;
	thread_alloc_spare(td);
	struct kse_upcall *ku = td->td_upcall;
	if (ku == nullptr)
		return;
	uint32_t mflags = 0, cur = 0, tflags = 0;
	int error = mbx_get(ku->ku_mailbox + KM_FLAGS, &mflags);
	if (error == 0)
		error = mbx_get(ku->ku_mailbox + KM_CURTHREAD, &cur);
	ku->ku_mflags = mflags;
	td->td_mailbox = 0;
	// A zero current thread means the scheduler's own code made the entry, so there is no user
	// thread to detach.
	if (error != 0 || cur == 0 || cur == 0xffffffffu || (mflags & KMF_NOUPCALL))
		return;
	if (mbx_get(cur + TM_FLAGS, &tflags) != 0 || (tflags & TMF_NOUPCALL))
		return;
	td->td_mailbox = cur;
	td->td_pflags |= TDP_CAN_UNBIND;
	uint32_t dflags = 0;
	// A debugger wants this user thread held: the forced upcall makes thread_userret hand it back
	// to the scheduler instead of resuming it.
	if ((p->p_flag & P_TRACED) && mbx_get(cur + TM_DFLAGS, &dflags) == 0 && (dflags & TMDF_SUSPEND)) {
		mtx_lock_spin(&sched_lock);
		ku->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
	}
}

// sched_lock held, from the switch: a user thread that blocks gives its
// upcall to its spare, which enters the scheduler while it sleeps.
struct thread *thread_switchout(struct thread *td, int, struct thread *newtd)
{
	struct proc *p = td->td_proc;
	if (!(td->td_pflags & TDP_CAN_UNBIND) || td->td_standin == nullptr || td->td_upcall == nullptr)
		return newtd;
	// Only a sleep, or a suspension that is not a stop of the whole process, costs the thread its
	// upcall. One that was merely preempted will run again soon and keeps it.
	if (!TD_IS_SLEEPING(td) && !(TD_IS_SUSPENDED(td) && !P_SHOULDSTOP(p)))
		return newtd;
	struct kse_upcall *ku = td->td_upcall;
	ku->ku_owner = nullptr;
	td->td_upcall = nullptr;
	// With td_mailbox still set and td_upcall gone, thread_userret will know this thread as one
	// that was replaced.
	td->td_pflags &= ~TDP_CAN_UNBIND;
	struct thread *td2 = thread_schedule_upcall(td, ku);
	// The sleeper cannot be preempted: queued, it runs once chosen.
	setrunqueue(td2, SRQ_BORING);
	return newtd;
}

void thread_statclock(int user)
{
	struct thread *td = curthread;
	if (!(td->td_pflags & TDP_SA))
		return;
	if (user) {
		// The pending AST sends the thread through thread_userret even if it makes no system
		// calls; that is how its ticks reach the mailbox and how an expired quantum is noticed.
		td->td_flags |= TDF_ASTPENDING;
		td->td_uticks++;
	} else if (td->td_mailbox != 0) {
		td->td_usticks++;
	}
}

// The thread's machine context into its mailbox, and the mailbox onto the
// group's completed list.
int thread_export_context(struct thread *td, int willexit)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	uvaddr_t tmbx = td->td_mailbox;
	PROC_LOCK(p);
	// Signals are posted before the registers are read, because posting one may change the user
	// context that is about to be saved.
	if (td->td_flags & TDF_NEEDSIGCHK) {
		mtx_lock(&p->p_sigacts->ps_mtx);
		int sig;
		while ((sig = cursig(td)) != 0)
			postsig(sig);
		mtx_unlock(&p->p_sigacts->ps_mtx);
	}
	// A thread about to exit will not return to user mode, so it must not be picked to take
	// further signals.
	if (willexit)
		full_mask(td);
	PROC_UNLOCK(p);
	struct mcontext mc;
	get_mcontext(td, &mc, 0);
	// Zeroed, so that the part of the context behind the general registers goes out as zeros and
	// not as stack contents.
	uint8_t mcb[MCONTEXT_LEN] = {};
	for (int i = 0; i < _NGREG; i++)
		le32enc(mcb + 4 * i, mc.__gregs[i]);
	int error = copyout(mcb, tmbx + UC_MCONTEXT, sizeof(mcb));
	// A zero here says that no kernel thread is running this user thread any more.
	if (error == 0)
		error = mbx_put(tmbx + TM_LWP, 0);
	// Pushed with the head retested: another thread may push meanwhile.
	while (error == 0) {
		// The link is written to user memory without the lock, as that may fault and sleep. If the
		// head was A and another thread pushes B meanwhile, the test under the lock fails and the
		// link is written again with B, so B is not lost.
		uvaddr_t head = kg->kg_completed;
		error = mbx_put(tmbx + TM_NEXT, head);
		PROC_LOCK(p);
		if (error == 0 && head == kg->kg_completed) {
			kg->kg_completed = tmbx;
			PROC_UNLOCK(p);
			break;
		}
		PROC_UNLOCK(p);
	}
	// The saved context cannot be delivered, and the user thread could not be resumed without it,
	// so the process ends here.
	if (error != 0)
		mbx_fatal(td, SIGILL);
	td->td_mailbox = 0;
	td->td_usticks = 0;
	return 0;
}

// Before every return to user mode of an upcall-threaded thread.
int thread_userret(struct thread *td, struct trapframe *)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct kse_upcall *ku = td->td_upcall;
	if (!(td->td_pflags & TDP_SA))
		return 0;
	int error = 0;
	// Taken now because thread_export_context clears td_mailbox further down; it decides whether
	// ticks are charged and whether the time is written at the end.
	bool critical = td->td_mailbox == 0;
	if (!critical) {
		uint32_t ut = 0, st = 0;
		// The counters are read and reset under the lock, and the user words are updated after it
		// is dropped. The mailbox holds running totals: 100 there and 3 new ticks make 103.
		mtx_lock_spin(&sched_lock);
		uint32_t uticks = (uint32_t)td->td_uticks, sticks = (uint32_t)td->td_usticks;
		td->td_uticks = 0;
		td->td_usticks = 0;
		mtx_unlock_spin(&sched_lock);
		if (mbx_get(td->td_mailbox + TM_UTICKS, &ut) != 0 || mbx_put(td->td_mailbox + TM_UTICKS, ut + uticks) != 0 ||
		    mbx_get(td->td_mailbox + TM_STICKS, &st) != 0 || mbx_put(td->td_mailbox + TM_STICKS, st + sticks) != 0)
			mbx_segv(p);
	}

	// The thread kept its upcall. It resumes directly if no signal, completed thread or forced
	// upcall is waiting and the quantum has time left: with kg_nextupcall at 110 and ticks at 100
	// the difference is -10 and it goes on. A quantum of zero does not qualify for this shortcut.
	if (td->td_pflags & TDP_CAN_UNBIND) {
		td->td_pflags &= ~TDP_CAN_UNBIND;
		if (ku != nullptr) {
			// Still its own: it did not block. Within the quantum it
			// just goes on.
			if (!(td->td_flags & TDF_NEEDSIGCHK) && kg->kg_completed == 0 && !(ku->ku_flags & KUF_DOUPCALL) &&
			    kg->kg_upquantum != 0 && ticks - kg->kg_nextupcall < 0) {
				if (mbx_timeofday(ku->ku_mailbox) != 0)
					mbx_segv(p);
				// Cleared for the run in user mode; the next kernel entry reads the current thread
				// from the mailbox again.
				td->td_mailbox = 0;
				ku->ku_mflags = 0;
				return 0;
			}
			// The same kernel thread now changes roles: its user thread goes on the completed
			// list, td_mailbox becomes zero, and the upcall branch below turns it into the
			// scheduler.
			thread_export_context(td, 0);
			td->td_pflags |= TDP_UPCALLING;
		}
	}

	if (td->td_mailbox != 0 && ku == nullptr) {
		// Blocked and replaced: its user thread is the scheduler's again.
		thread_export_context(td, 1);
		PROC_LOCK(p);
		// An upcall sleeping in sys_kse_release may be waiting for just this completed thread.
		if (kg->kg_upsleeps != 0)
			wakeup(&kg->kg_completed);
		mtx_lock_spin(&sched_lock);
		if (p->p_numthreads > 1) {
			thread_stopped(p);
			// Entered with both locks held and does not return.
			thread_exit();
		}
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return 0;
	}

	if (p->p_numthreads > max_threads_per_proc) {
		max_threads_hits++;
		PROC_LOCK(p);
		while (p->p_numthreads > max_threads_per_proc) {
			// A group counts as its number of upcalls, or as one if it has none, so groups with 3
			// and 0 count as 4. Once that sum reaches the limit, waiting is pointless, since
			// upcall owners are not about to exit.
			int upcalls = 0;
			struct ksegrp *g;
			TAILQ_FOREACH(g, &p->p_ksegrps, kg_ksegrp)
				upcalls += g->kg_numupcalls != 0 ? g->kg_numupcalls : 1;
			if (upcalls >= max_threads_per_proc)
				break;
			// A timeout, ten times a second, leads to a new count; a wakeup or a signal ends the
			// wait.
			if (msleep(&p->p_numthreads, &p->p_mtx, PCATCH, "maxthreads", hz / 10) != EWOULDBLOCK)
				break;
		}
		PROC_UNLOCK(p);
	}

	if ((td->td_pflags & TDP_UPCALLING) && ku != nullptr) {
		mtx_lock_spin(&sched_lock);
		// A new quantum starts now: at tick 1000 with a quantum of 10, the next forced upcall is
		// due at 1010. The upcall being made also satisfies any request in KUF_DOUPCALL.
		kg->kg_nextupcall = ticks + kg->kg_upquantum;
		td->td_pflags &= ~TDP_UPCALLING;
		ku->ku_flags &= ~KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
		// With KMF_NOUPCALL the registers are left alone and the thread returns to where it
		// entered the kernel, still receiving the completed list below.
		if (!(ku->ku_mflags & KMF_NOUPCALL)) {
			cpu_set_upcall_kse(td, ku->ku_func, ku->ku_mailbox, ku->ku_stack[0], ku->ku_stack[1]);
			// The scheduler's code is not the stepped thread's.
			if (p->p_flag & P_TRACED)
				ptrace_clear_single_step(td);
			// KM_LWP names the kernel thread now serving the mailbox, and the zero in KM_CURTHREAD
			// marks the time until the scheduler picks a user thread, during which a kernel entry
			// will not unbind.
			error = mbx_put(ku->ku_mailbox + KM_LWP, (uint32_t)td->td_tid);
			if (error == 0)
				error = mbx_put(ku->ku_mailbox + KM_CURTHREAD, 0);
		}
		if (error == 0 && !(ku->ku_mflags & KMF_NOCOMPLETED)) {
			for (;;) {
				// The same retest as in thread_export_context, for taking the whole list: the head
				// is first written out, then detached only if it is still the head. A thread
				// pushed in between causes another round instead of being dropped.
				uvaddr_t head = kg->kg_completed;
				if ((error = mbx_put(ku->ku_mailbox + KM_COMPLETED, head)) != 0)
					break;
				PROC_LOCK(p);
				if (head == kg->kg_completed) {
					kg->kg_completed = 0;
					PROC_UNLOCK(p);
					break;
				}
				PROC_UNLOCK(p);
			}
		}
	}
	if (error == 0 && !critical && ku != nullptr)
		error = mbx_timeofday(ku->ku_mailbox);
	if (error != 0)
		mbx_segv(p);
	else
		thread_alloc_spare(td);
	// These flags are valid for one trip through the kernel; thread_user_enter or sys_kse_release
	// loads them anew.
	if (ku != nullptr)
		ku->ku_mflags = 0;
	td->td_mailbox = 0;
	td->td_usticks = 0;
	return error;
}

int sys_kse_create(struct thread *td, struct kse_create_args *uap)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	uint8_t km[KSE_MAILBOX_LEN];
	// The mailbox is copied once, and all decisions below use this copy, so user code changing it
	// meanwhile has no effect on them.
	int error = copyin(uap->mbx, km, sizeof(km));
	if (error != 0)
		return error;
	// Upcall threads enter the emulator's user mode: a process without
	// one (a kernel process's calls) has nowhere to send them.
	if (!arm_user_active(td))
		return EINVAL;
	// Limits the upcalls of one group to the processors there are, or to the configured number if
	// that is set.
	int ncpus = kse_virtual_cpu != 0 ? kse_virtual_cpu : mp_ncpus;
	uint32_t flags = le32dec(km + KM_FLAGS), cur = le32dec(km + KM_CURTHREAD);
	if (cur == 0xffffffffu)
		cur = 0;
	bool sa = true;
	// A bound thread keeps its kernel thread for itself and gets no upcalls, so it must already
	// name the user thread it carries, and its group holds a single upcall.
	if (flags & KMF_BOUND) {
		if (cur == 0)
			return EINVAL;
		sa = false;
		ncpus = 1;
	}
	int cpu = (int)(le32dec(km + KM_CPU) & 0xff);
	// The range is tested first because a shift by 32 or more is undefined; processor 2, for
	// example, tests bit value 4 in all_cpus.
	if ((flags & (uint32_t)KMF_BINDCPU) && (cpu >= 32 || !(all_cpus & (1u << cpu))))
		return EPERM;
	if ((p->p_flag & P_HADTHREADS) && !(p->p_flag & P_SA))
		return EINVAL;
	// An early answer without locks; the test that counts is repeated below, right before the
	// record is linked.
	if (!uap->newgroup && kg->kg_numupcalls >= ncpus)
		return EPROCLIM;
	bool first = false;
	PROC_LOCK(p);
	if (!(p->p_flag & P_SA)) {
		first = true;
		p->p_flag |= P_SA | P_HADTHREADS;
	} else if (!sa && !uap->newgroup) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	PROC_UNLOCK(p);

	struct ksegrp *newkg = kg;
	if (uap->newgroup) {
		newkg = ksegrp_alloc();
		ksegrp_prepare(newkg, kg);
		PROC_LOCK(p);
		if (p->p_numksegrps >= max_groups_per_proc) {
			PROC_UNLOCK(p);
			ksegrp_free(newkg);
			return EPROCLIM;
		}
		mtx_lock_spin(&sched_lock);
		ksegrp_link(newkg, p);
		sched_fork_ksegrp(td, newkg);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
	} else if (!first && ((td->td_pflags & TDP_SA) != 0) != sa) {
		return EINVAL;
	}
	mtx_lock_spin(&sched_lock);
	if (newkg->kg_numupcalls == 0)
		sched_set_concurrency(newkg, ncpus);
	mtx_unlock_spin(&sched_lock);

	// The record and the spare are allocated before the locks, since both may sleep.
	struct kse_upcall *newku = upcall_alloc();
	newku->ku_mailbox = uap->mbx;
	newku->ku_func = le32dec(km + KM_FUNC);
	for (int i = 0; i < 3; i++)
		newku->ku_stack[i] = le32dec(km + KM_STACK + 4 * i);
	thread_alloc_spare(td);

	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	if (newkg->kg_numupcalls >= ncpus) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		upcall_free(newku);
		return EPROCLIM;
	}
	if (first && sa) {
		// The user scheduler decides where signals go from now on.
		SIGSETOR(p->p_siglist, td->td_siglist);
		SIGEMPTYSET(td->td_siglist);
		full_mask(td);
	}
	upcall_link(newku, newkg);
	uint32_t quantum = le32dec(km + KM_QUANTUM);
	if (quantum != 0) {
		// tick is the length of a clock tick in microseconds. With 1000, a quantum of 20000 gives
		// 20 ticks, and 500 gives 0, which is raised to 1 because zero means no quantum to
		// thread_userret. A mailbox value of 0 leaves the group's setting unchanged.
		uint32_t q = quantum / (uint32_t)tick;
		newkg->kg_upquantum = q != 0 ? (int)q : 1;
	}
	struct thread *newtd;
	// The caller's spare becomes the new owner if the upcall goes to another group or the caller
	// already has one; otherwise the caller itself takes the upcall and no thread is added.
	if (uap->newgroup || td->td_upcall != nullptr) {
		newtd = thread_schedule_upcall(td, newku);
	} else {
		newtd = td;
		newku->ku_owner = td;
		td->td_upcall = newku;
	}
	if (sa) {
		newtd->td_pflags |= TDP_SA;
	} else {
		newtd->td_pflags &= ~(TDP_SA | TDP_UPCALLING);
		// For a bound thread td_mailbox stays set, since thread_userret returns before the lines
		// that would clear it.
		newtd->td_mailbox = cur;
	}
	if (flags & (uint32_t)KMF_BINDCPU) {
		newtd->td_flags |= TDF_BOUNDCPU;
		newtd->td_bound_cpu = (uint8_t)cpu;
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);

	// What the new thread's mailboxes say of it; it runs only after.
	(void)mbx_put(uap->mbx + KM_LWP, (uint32_t)newtd->td_tid);
	if (cur != 0)
		(void)mbx_put(cur + TM_LWP, (uint32_t)newtd->td_tid);
	if (newtd != td) {
		if (!sa) {
			// A bound thread gets its entry registers here, because thread_userret does this only
			// for threads with TDP_SA.
			cpu_set_upcall_kse(newtd, newku->ku_func, newku->ku_mailbox, newku->ku_stack[0], newku->ku_stack[1]);
			if (p->p_flag & P_TRACED)
				ptrace_clear_single_step(newtd);
		}
		mtx_lock_spin(&sched_lock);
		setrunqueue(newtd, SRQ_BORING);
		mtx_unlock_spin(&sched_lock);
	}
	return 0;
}

// Gives up the caller's upcall, and its kernel thread too unless it is the process's last, which
// goes on as an ordinary thread.
int sys_kse_exit(struct thread *td, struct kse_exit_args *)
{
	struct proc *p = td->td_proc;
	struct kse_upcall *ku = td->td_upcall;
	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND))
		return EINVAL;
	struct ksegrp *kg = td->td_ksegrp;
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	int live = 0;
	struct kse_upcall *ku2;
	TAILQ_FOREACH(ku2, &kg->kg_upcalls, ku_link)
		if (!(ku2->ku_flags & KUF_EXITING))
			live++;
	// The last live upcall cannot go while the group has other threads: nobody would be left to
	// receive them when they finish.
	if (live == 1 && kg->kg_numthreads > 1) {
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return EDEADLK;
	}
	// Set before the locks are dropped for the mailbox write. If two upcalls leave at once, the
	// second no longer counts the first as live and is refused if threads remain.
	ku->ku_flags |= KUF_EXITING;
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	int error = mbx_put(ku->ku_mailbox + KM_FLAGS, ku->ku_mflags | KMF_DONE);
	if (error == 0 && !(td->td_pflags & TDP_SA) && td->td_mailbox != 0)
		error = mbx_put(td->td_mailbox + TM_LWP, 0);
	if (error != 0)
		mbx_segv(p);
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	upcall_remove(td);
	if (p->p_numthreads > 1) {
		thread_stopped(p);
		thread_exit();
	}
	thread_unthread(td);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

// Lets the scheduler wait until there is work or the timeout passes; without a timeout, timo stays
// 0 and the sleep has no time limit.
int sys_kse_release(struct thread *td, struct kse_release_args *uap)
{
	struct proc *p = td->td_proc;
	struct ksegrp *kg = td->td_ksegrp;
	struct kse_upcall *ku = td->td_upcall;
	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND))
		return EINVAL;
	int timo = 0;
	if (uap->timeout != 0) {
		uint8_t w[8];
		int error = copyin(uap->timeout, w, sizeof(w));
		if (error != 0)
			return error;
		int32_t sec = (int32_t)le32dec(w), nsec = (int32_t)le32dec(w + 4);
		// The unsigned comparison also rejects negative values: -1 becomes 4294967295, well above
		// the limit.
		if ((uint32_t)nsec >= 1000000000u || sec < 0)
			return EINVAL;
		struct timeval tv = {sec, nsec / 1000};
		timo = tvtohz(&tv);
	}
	if (td->td_pflags & TDP_SA) {
		// Makes the return to user mode a fresh upcall. A bound thread returns normally, and must
		// read its flags here because thread_user_enter left before doing so.
		td->td_pflags |= TDP_UPCALLING;
	} else {
		uint32_t mflags;
		if (mbx_get(ku->ku_mailbox + KM_FLAGS, &mflags) != 0)
			mbx_fatal(td, SIGSEGV);
		ku->ku_mflags = mflags;
	}
	PROC_LOCK(p);
	if (ku->ku_mflags & KMF_WAITSIGEVENT) {
		// The event flag is tested under the process lock that msleep releases, so an event that
		// came just before is seen and does not leave the thread asleep.
		if (!(p->p_flag & P_SIGEVENT) && !(ku->ku_flags & KUF_DOUPCALL)) {
			td->td_upcall_waits |= TDW_SIGWAIT;
			(void)msleep(&p->p_siglist, &p->p_mtx, PCATCH, "ksesigwait", timo);
			td->td_upcall_waits &= ~(TDW_SIGWAIT | TDW_WAKEUP);
		}
		p->p_flag &= ~P_SIGEVENT;
		// The set is copied under the lock and written out after it is dropped, because copyout
		// may sleep.
		sigset_t pending = p->p_siglist;
		PROC_UNLOCK(p);
		uint8_t b[16];
		for (int i = 0; i < 4; i++)
			le32enc(b + 4 * i, pending.__bits[i]);
		if (copyout(b, ku->ku_mailbox + KM_SIGSCAUGHT, sizeof(b)) != 0)
			mbx_segv(p);
		PROC_LOCK(p);
	} else if (!(ku->ku_flags & KUF_DOUPCALL) && ((ku->ku_mflags & KMF_NOCOMPLETED) || kg->kg_completed == 0)) {
		// The count lets others skip the wakeup when nobody waits, and TDW_KSEREL tells
		// sys_kse_wakeup which channel this thread sleeps on.
		kg->kg_upsleeps++;
		td->td_upcall_waits |= TDW_KSEREL;
		(void)msleep(&kg->kg_completed, &p->p_mtx, PCATCH, "kserel", timo);
		td->td_upcall_waits &= ~(TDW_KSEREL | TDW_WAKEUP);
		kg->kg_upsleeps--;
	}
	mtx_lock_spin(&sched_lock);
	ku->ku_flags &= ~KUF_DOUPCALL;
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

// Wakes the upcall of the given mailbox, searched in all groups of the process. With no mailbox it
// wakes the sleepers of the caller's own group or, if there are none, turns to that group's first
// upcall.
int sys_kse_wakeup(struct thread *td, struct kse_wakeup_args *uap)
{
	struct proc *p = td->td_proc;
	if (!(p->p_flag & P_SA))
		return EINVAL;
	PROC_LOCK(p);
	struct kse_upcall *ku = nullptr;
	if (uap->mbx != 0) {
		struct ksegrp *kg;
		TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
			struct kse_upcall *ku2;
			TAILQ_FOREACH(ku2, &kg->kg_upcalls, ku_link)
				if (ku2->ku_mailbox == uap->mbx) {
					ku = ku2;
					break;
				}
			if (ku != nullptr)
				break;
		}
	} else {
		struct ksegrp *kg = td->td_ksegrp;
		if (kg->kg_upsleeps != 0) {
			wakeup(&kg->kg_completed);
			PROC_UNLOCK(p);
			return 0;
		}
		ku = TAILQ_FIRST(&kg->kg_upcalls);
	}
	if (ku == nullptr) {
		PROC_UNLOCK(p);
		return ESRCH;
	}
	struct thread *owner = ku->ku_owner;
	if (owner == nullptr)
		panic("%s: no owner", "kse_wakeup");
	if ((owner->td_upcall_waits & (TDW_KSEREL | TDW_SIGWAIT)) && !(owner->td_upcall_waits & TDW_WAKEUP)) {
		// Marks the sleeper as already woken, so a second call before it has run does not take it
		// off the queue again but leaves a KUF_DOUPCALL request.
		owner->td_upcall_waits |= TDW_WAKEUP;
		const void *chan = (owner->td_upcall_waits & TDW_KSEREL) ? (const void *)&ku->ku_ksegrp->kg_completed
		                                                          : (const void *)&p->p_siglist;
		sleepq_remove(owner, chan);
	} else {
		mtx_lock_spin(&sched_lock);
		// The owner is not asleep. The flag is remembered, and the next sys_kse_release returns
		// without sleeping, so the wakeup is not lost.
		ku->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
	}
	PROC_UNLOCK(p);
	return 0;
}

// Resumes a user thread from the context saved in its mailbox, in place of the calling scheduler
// code.
int sys_kse_switchin(struct thread *td, struct kse_switchin_args *uap)
{
	struct kse_upcall *ku = td->td_upcall;
	if (ku == nullptr || (td->td_pflags & TDP_CAN_UNBIND) || uap->tmbx == 0)
		return EINVAL;
	uint8_t tm[THR_MAILBOX_LEN];
	int error = copyin(uap->tmbx, tm, sizeof(tm));
	if (error != 0)
		return error;
	if ((uap->flags & KSE_SWITCHIN_SETTMBX) && mbx_put(ku->ku_mailbox + KM_CURTHREAD, uap->tmbx) != 0)
		return EINVAL;
	struct mcontext mc;
	for (int i = 0; i < _NGREG; i++)
		mc.__gregs[i] = le32dec(tm + TM_CONTEXT + UC_MCONTEXT + 4 * i);
	if ((error = set_mcontext(td, &mc)) != 0)
		return error;
	(void)mbx_put(uap->tmbx + TM_LWP, (uint32_t)td->td_tid);
	if (uap->flags & KSE_SWITCHIN_SETTMBX) {
		// Set by hand, because thread_user_enter ran when the scheduler was still current. From
		// here on the thread counts as a user thread, so a sleep can already detach it.
		td->td_mailbox = uap->tmbx;
		td->td_pflags |= TDP_CAN_UNBIND;
	}
	uint32_t dflags = le32dec(tm + TM_DFLAGS);
	if (td->td_proc->p_flag & P_TRACED) {
		// The debugger's step of a user thread rides on its mailbox.
		if (dflags & TMDF_SSTEP)
			(void)ptrace_single_step(td);
		else
			ptrace_clear_single_step(td);
		if (dflags & TMDF_SUSPEND) {
			mtx_lock_spin(&sched_lock);
			ku->ku_flags |= KUF_DOUPCALL;
			mtx_unlock_spin(&sched_lock);
		}
	}
	// The registers were just loaded from the mailbox, and a normal system call return would
	// overwrite some of them with its result.
	return EJUSTRETURN;
}

static int kse_interrupt_exec(struct thread *td, uvaddr_t tmbx)
{
	// The record starts with four words of signal mask and four of pending signals, followed at
	// 32, 36 and 40 by the path, argument and environment pointers.
	uint8_t rec[KSE_EXECVE_LEN];
	int error = copyin(tmbx, rec, sizeof(rec));
	if (error != 0)
		return error;
	struct image_args args;
	error = exec_copyin_args(&args, le32dec(rec + 32), UIO_USERSPACE, le32dec(rec + 36), le32dec(rec + 40));
	if (error == 0)
		error = kern_execve(td, &args, nullptr);
	exec_free_args(&args);
	if (error != 0)
		return error;
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	for (int i = 0; i < 4; i++) {
		// Pending signals are added to those the thread has, whereas the mask is replaced;
		// signotify then looks for signals the new mask lets through.
		td->td_siglist.__bits[i] |= le32dec(rec + 16 + 4 * i);
		td->td_sigmask.__bits[i] = le32dec(rec + 4 * i);
	}
	SIG_CANTMASK(td->td_sigmask);
	signotify(td);
	PROC_UNLOCK(p);
	hosted_exec_return(td);
	return EJUSTRETURN;
}

int sys_kse_thr_interrupt(struct thread *td, struct kse_thr_interrupt_args *uap)
{
	struct proc *p = td->td_proc;
	if (!(p->p_flag & P_SA))
		return EINVAL;
	switch (uap->cmd) {
	case KSE_INTR_SENDSIG:
		// The unsigned comparison rejects negative numbers, while 0 is accepted and only tests
		// whether the thread exists.
		if ((uint32_t)uap->data > (uint32_t)_SIG_MAXSIG)
			return EINVAL;
		[[fallthrough]];
	case KSE_INTR_INTERRUPT:
	case KSE_INTR_RESTART: {
		PROC_LOCK(p);
		struct thread *td2;
		TAILQ_FOREACH(td2, &p->p_threads, td_plist)
			if (td2->td_mailbox == uap->tmbx)
				break;
		// A zero mailbox must be refused even if the search found something, since threads running
		// scheduler code have td_mailbox at zero and would match.
		if (td2 == nullptr || uap->tmbx == 0) {
			PROC_UNLOCK(p);
			return ESRCH;
		}
		if (uap->cmd == KSE_INTR_SENDSIG) {
			if (uap->data > 0) {
				mtx_lock_spin(&sched_lock);
				td2->td_flags &= ~TDF_INTERRUPT;
				mtx_unlock_spin(&sched_lock);
				tdsignal(td2, uap->data, SIGTARGET_TD);
			}
		} else {
			// EINTR makes the interrupted call fail, ERESTART makes it start again.
			int intrval = uap->cmd == KSE_INTR_INTERRUPT ? EINTR : ERESTART;
			mtx_lock_spin(&sched_lock);
			td2->td_flags |= TDF_INTERRUPT | TDF_ASTPENDING;
			// If the thread still has its upcall, the scheduler is to regain control when the
			// thread returns to user mode.
			if ((td2->td_pflags & TDP_CAN_UNBIND) && td2->td_upcall != nullptr)
				td2->td_upcall->ku_flags |= KUF_DOUPCALL;
			td2->td_intrval = intrval;
			// Only a sleep that permits interruption is broken off; otherwise the thread finds the
			// flag later.
			if (TD_ON_SLEEPQ(td2) && (td2->td_flags & TDF_SINTR))
				sleepq_abort(td2, intrval);
			mtx_unlock_spin(&sched_lock);
		}
		PROC_UNLOCK(p);
		return 0;
	}
	case KSE_INTR_SIGEXIT:
		if (uap->data < 1 || uap->data > _SIG_MAXSIG)
			return EINVAL;
		PROC_LOCK(p);
		// Does not return, so control never reaches the next case, and the process lock stays with
		// it.
		sigexit(td, uap->data);
	case KSE_INTR_DBSUSPEND: {
		struct kse_upcall *ku = td->td_upcall;
		if ((td->td_pflags & TDP_SA) || ku == nullptr)
			return EINVAL;
		uint32_t cur;
		if (mbx_get(ku->ku_mailbox + KM_CURTHREAD, &cur) != 0 || cur == 0 || cur == 0xffffffffu)
			return EINVAL;
		PROC_LOCK(p);
		uint32_t dflags = 0;
		// Holds a bound thread for as long as the debugger keeps TMDF_SUSPEND set. The flag is in
		// user memory, so the lock is dropped for each reading and the process state tested again
		// afterwards.
		while ((p->p_flag & P_TRACED) && !(p->p_flag & P_SINGLE_EXIT)) {
			PROC_UNLOCK(p);
			int error = mbx_get(cur + TM_DFLAGS, &dflags);
			PROC_LOCK(p);
			if (error != 0 || !(dflags & TMDF_SUSPEND))
				break;
			mtx_lock_spin(&sched_lock);
			thread_stopped(p);
			thread_suspend_one(td);
			// sched_lock stays held from the suspension to the switch, so nobody can resume the
			// thread before it has actually stopped.
			PROC_UNLOCK(p);
			mi_switch(SW_VOL, nullptr);
			mtx_unlock_spin(&sched_lock);
			PROC_LOCK(p);
		}
		PROC_UNLOCK(p);
		return 0;
	}
	case KSE_INTR_EXECVE:
		return kse_interrupt_exec(td, uap->tmbx);
	default:
		return EINVAL;
	}
}

// When a traced process resumes, each upcall is asked to enter its scheduler, which can then act
// on what the debugger changed in the thread mailboxes. The flags are set before the wakeup, for
// upcalls that are awake as well as those asleep in sys_kse_release.
void thread_continued(struct proc *p)
{
	PROC_LOCK_ASSERT(p, MA_OWNED);
	if (!(p->p_flag & P_SA) || !(p->p_flag & P_TRACED))
		return;
	struct ksegrp *kg;
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
		if (TAILQ_EMPTY(&kg->kg_upcalls))
			continue;
		mtx_lock_spin(&sched_lock);
		struct kse_upcall *ku;
		TAILQ_FOREACH(ku, &kg->kg_upcalls, ku_link)
			ku->ku_flags |= KUF_DOUPCALL;
		mtx_unlock_spin(&sched_lock);
		if (kg->kg_upsleeps != 0)
			wakeup(&kg->kg_completed);
	}
}
