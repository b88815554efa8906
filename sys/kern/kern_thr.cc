// The thread system calls: one kernel thread per user thread, placed in a
// group of its own (system scope) or in the process's one process-scope
// group; and the user-context calls, which save and restore the signal
// mask with the machine registers. None takes the big kernel lock.
#include "machine/ucontext.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/thr.h"
#include "sys/time.h"
#include "sys/ucred.h"

static int thr_scope;
static int thr_concurrency;

SYSCTL_DECL(_kern_threads);
SYSCTL_INT(_kern_threads, OID_AUTO, thr_scope, CTLFLAG_RW, &thr_scope, 0, "sys or proc scope scheduling");
SYSCTL_INT(_kern_threads, OID_AUTO, thr_concurrency, CTLFLAG_RW, &thr_concurrency, 0,
    "a concurrency value if not default");

// A setting of 0 or less selects the default, twice the CPU count: 8 on a machine with 4.
static int procscope_concurrency(void) { return thr_concurrency > 0 ? thr_concurrency : 2 * mp_ncpus; }

// What a record fresh from the zone must not carry of its last life.
void thread_zero_run(struct thread *td)
{
	td->td_flags = 0;
	td->td_inhibitors = 0;
	td->td_pflags = 0;
	td->td_intrval = 0;
	td->td_locks = 0;
	td->td_owepreempt = 0;
	td->td_generation = 0;
	td->td_sticks = 0;
	td->td_uticks = 0;
	td->td_retval[0] = 0;
	td->td_retval[1] = 0;
	td->td_blocked = nullptr;
	td->td_lockname = nullptr;
	td->td_profil_addr = 0;
	td->td_profil_ticks = 0;
	td->td_exec_reason = 0;
	td->td_exec_code = 0;
	td->td_bound_cpu = 0;
	SIGEMPTYSET(td->td_siglist);
	SIGEMPTYSET(td->td_oldsigmask);
	bzero(&td->td_sigstk, sizeof(td->td_sigstk));
	LIST_INIT(&td->td_selq);
}

void ksegrp_prepare(struct ksegrp *kg, const struct ksegrp *from)
{
	kg->kg_pri_class = from->kg_pri_class;
	kg->kg_user_pri = from->kg_user_pri;
	sched_init_concurrency(kg);
}

// The first code of a new thread: nothing in the kernel; fork_exit takes
// it to user mode.
static void thr_start(void *) {}

// Does the work of thr_new (ctx null) and thr_create (ctx the copied
// context). Leaves no trace when it fails.
static int create_thread(struct thread *td, const struct ucontext_rec *ctx, uint32_t start, uint32_t arg,
    uint32_t stack_base, uint32_t stack_size, uint32_t tls_base, uvaddr_t child_tid, uvaddr_t parent_tid,
    int flags, int cpu)
{
	struct proc *p = td->td_proc;
	// Unlocked: two racing creations may both pass.
	if (p->p_numksegrps >= max_groups_per_proc || p->p_numthreads >= max_threads_per_proc)
		return EPROCLIM;
	// The sysctl overrides the caller: 2 forces system scope, 1 forces process scope, and other
	// values leave it to the flag.
	bool sys_scope = thr_scope == 2 ? true : thr_scope == 1 ? false : (flags & THR_SYSTEM_SCOPE) != 0;

	struct thread *newtd = thread_alloc();
	int32_t id = newtd->td_tid;
	// The ids are stored before the thread is linked or queued, so they are in place when it first
	// runs, and a bad address costs no more than freeing the record.
	if ((child_tid != 0 && suword32(child_tid, id) != 0) || (parent_tid != 0 && suword32(parent_tid, id) != 0)) {
		thread_free(newtd);
		return EFAULT;
	}
	thread_zero_run(newtd);
	newtd->td_proc = p;
	newtd->td_priority = td->td_priority;
	newtd->td_base_pri = td->td_base_pri;
	// This reference belongs to the new thread, so the failure path below has to drop it.
	newtd->td_ucred = crhold(td->td_ucred);
	bcopy(td->td_name, newtd->td_name, sizeof(newtd->td_name));
	// Only a process with a user side the emulator runs gets threads.
	int error = cpu_set_upcall(newtd, td) ? 0 : EINVAL;
	if (error == 0 && ctx != nullptr) {
		struct mcontext mc;
		for (int i = 0; i < _NGREG; i++)
			mc.__gregs[i] = le32dec(&ctx->uc_gregs[i]);
		error = set_mcontext(newtd, &mc);
	} else if (error == 0) {
		cpu_set_upcall_kse(newtd, start, arg, stack_base, stack_size);
		error = cpu_set_user_tls(newtd, tls_base);
	}
	if (error != 0) {
		crfree(newtd->td_ucred);
		newtd->td_ucred = nullptr;
		thread_free(newtd);
		return error;
	}

	// With the first extra thread, the caller's own group becomes the process-scope group and gets
	// the configured concurrency.
	if (!(p->p_flag & P_HADTHREADS)) {
		PROC_LOCK(p);
		p->p_procscopegrp = td->td_ksegrp;
		mtx_lock_spin(&sched_lock);
		sched_set_concurrency(td->td_ksegrp, procscope_concurrency());
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
	}
	struct ksegrp *kg, *newkg = nullptr;
	if (sys_scope) {
		newkg = kg = ksegrp_alloc();
		ksegrp_prepare(newkg, td->td_ksegrp);
		PROC_LOCK(p);
	} else {
		// The group is allocated with the process lock released, so the pointer must be tested
		// again after relocking. Each way out of the loop, like the system-scope branch, holds the
		// process lock, which the linking below needs.
		for (;;) {
			PROC_LOCK(p);
			if (p->p_procscopegrp != nullptr) {
				kg = p->p_procscopegrp;
				break;
			}
			PROC_UNLOCK(p);
			struct ksegrp *g = ksegrp_alloc();
			ksegrp_prepare(g, td->td_ksegrp);
			PROC_LOCK(p);
			if (p->p_procscopegrp == nullptr) {
				newkg = kg = g;
				p->p_procscopegrp = g;
				break;
			}
			// Another thread installed one meanwhile.
			PROC_UNLOCK(p);
			ksegrp_free(g);
		}
	}
	p->p_flag |= P_HADTHREADS;
	newtd->td_sigmask = td->td_sigmask;
	fork_set_start(newtd, thr_start, newtd);
	mtx_lock_spin(&sched_lock);
	if (newkg != nullptr) {
		ksegrp_link(newkg, p);
		if (newkg == p->p_procscopegrp)
			sched_set_concurrency(newkg, procscope_concurrency());
	}
	thread_link(newtd, kg);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);

	mtx_lock_spin(&sched_lock);
	if (newkg != nullptr)
		sched_fork_ksegrp(td, newkg);
	sched_fork_thread(td, newtd);
	TD_SET_CAN_RUN(newtd);
	// The binding is set before setrunqueue, because the thread may be picked to run as soon as it
	// is queued.
	if (flags & THR_BIND_CPU) {
		newtd->td_flags |= TDF_BOUNDCPU;
		newtd->td_bound_cpu = (uint8_t)cpu;
	}
	setrunqueue(newtd, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

int kern_thr_new(struct thread *td, const struct thr_param_rec *param)
{
	return create_thread(td, nullptr, le32dec(&param->start_func), le32dec(&param->arg),
	    le32dec(&param->stack_base), le32dec(&param->stack_size), le32dec(&param->tls_base),
	    le32dec(&param->child_tid), le32dec(&param->parent_tid), (int)le32dec(&param->flags),
	    (int)(le32dec(&param->cpu) & 0xff));
}

int sys_thr_new(struct thread *td, struct thr_new_args *uap)
{
	if (uap->param_size < THR_PARAM_LEN)
		return EINVAL;
	struct thr_param_rec param;
	int error = copyin(uap->param, &param, sizeof(param));
	if (error != 0)
		return error;
	return kern_thr_new(td, &param);
}

int sys_thr_create(struct thread *td, struct thr_create_args *uap)
{
	struct ucontext_rec ctx;
	int error = copyin(uap->ctx, &ctx, sizeof(ctx));
	if (error != 0)
		return error;
	// The context supplies the registers, so the start, stack and TLS arguments are 0 and unused.
	// An id address of 0 skips the store.
	return create_thread(td, &ctx, 0, 0, 0, 0, 0, uap->id, 0, uap->flags, 0);
}

int sys_thr_exit(struct thread *td, struct thr_exit_args *uap)
{
	struct proc *p = td->td_proc;
	// Whoever waits on the word sees it change; a word that cannot be
	// written does not keep the thread from ending.
	if (uap->state != 0) {
		(void)suword32(uap->state, 1);
		wakeup((void *)(uintptr_t)uap->state);
	}
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	// The count is tested and the thread ended under the same hold of both locks, so two threads
	// leaving together cannot each count on the other staying. The last thread does not end here;
	// its call returns 0.
	if (p->p_numthreads > 1) {
		thread_stopped(p);
		thread_exit();
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	return 0;
}

int sys_thr_self(struct thread *td, struct thr_self_args *uap)
{
	return suword32(uap->id, td->td_tid) != 0 ? EFAULT : 0;
}

int sys_thr_kill(struct thread *td, struct thr_kill_args *uap)
{
	struct proc *p = td->td_proc;
	int sig = uap->sig, error = 0;
	PROC_LOCK(p);
	if (uap->id == THR_KILL_ALL) {
		// The cast turns a negative signal into a large number, so one comparison covers both
		// ends. 0 passes, as a probe.
		if ((u_int)sig > (u_int)_SIG_MAXSIG) {
			error = EINVAL;
		} else {
			// The caller is left out of the broadcast, so ESRCH stands when it is the only thread.
			error = ESRCH;
			struct thread *ttd;
			TAILQ_FOREACH(ttd, &p->p_threads, td_plist) {
				if (ttd == td)
					continue;
				error = 0;
				if (sig == 0)
					break;
				tdsignal(ttd, sig, SIGTARGET_TD);
			}
		}
	} else {
		// An unknown id is reported before the signal number is looked at. Signal 0 only tests
		// that the thread exists.
		struct thread *ttd = uap->id == td->td_tid ? td : thread_find(p, uap->id);
		if (ttd == nullptr)
			error = ESRCH;
		else if (sig == 0)
			error = 0;
		else if (!_SIG_VALID(sig))
			error = EINVAL;
		else
			tdsignal(ttd, sig, SIGTARGET_TD);
	}
	PROC_UNLOCK(p);
	return error;
}

int kern_thr_suspend(struct thread *td, const struct timespec *tsp)
{
	struct proc *p = td->td_proc;
	int timo = 0;
	if (tsp != nullptr) {
		if ((uint32_t)tsp->tv_nsec > 1000000000u)
			return EINVAL;
		// A zero timeout returns without looking at TDF_THRWAKEUP, so a wake-up already noted
		// stays for a later call.
		if (tsp->tv_sec == 0 && tsp->tv_nsec == 0)
			return ETIMEDOUT;
		struct timeval tv = {tsp->tv_sec, tsp->tv_nsec / 1000};
		timo = tvtohz(&tv);
	}
	int error = 0;
	// The process lock is held from the test of TDF_THRWAKEUP until msleep releases it in going to
	// sleep. sys_thr_wake sets the flag and wakes under the same lock, so a wake-up cannot fall
	// between the test and the sleep.
	PROC_LOCK(p);
	mtx_lock_spin(&sched_lock);
	bool pending = (td->td_flags & TDF_THRWAKEUP) != 0;
	mtx_unlock_spin(&sched_lock);
	if (!pending)
		error = msleep(td, &p->p_mtx, PCATCH, "lthr", timo);
	mtx_lock_spin(&sched_lock);
	// The flag outranks the result of the sleep: a wake-up that coincides with a timeout or a
	// signal still returns 0.
	if (td->td_flags & TDF_THRWAKEUP) {
		// A wake-up that came before the call is consumed at once.
		td->td_flags &= ~TDF_THRWAKEUP;
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(p);
		return 0;
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	// A restarted call would begin its full timeout again: interrupted after 4 s of 5, it would
	// sleep another 5. Timed sleeps therefore report EINTR, while untimed ones keep ERESTART.
	if (error == EWOULDBLOCK)
		error = ETIMEDOUT;
	else if (error == ERESTART && tsp != nullptr)
		error = EINTR;
	return error;
}

int sys_thr_suspend(struct thread *td, struct thr_suspend_args *uap)
{
	if (uap->timeout == 0)
		return kern_thr_suspend(td, nullptr);
	uint8_t w[8];
	int error = copyin(uap->timeout, w, sizeof(w));
	if (error != 0)
		return error;
	struct timespec ts = {(time_t)(int32_t)le32dec(w), (int32_t)le32dec(w + 4)};
	return kern_thr_suspend(td, &ts);
}

int sys_thr_wake(struct thread *td, struct thr_wake_args *uap)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	struct thread *ttd = thread_find(p, uap->id);
	if (ttd == nullptr) {
		PROC_UNLOCK(p);
		return ESRCH;
	}
	mtx_lock_spin(&sched_lock);
	// The flag is a single bit, so several wake-ups before a suspend count as one. It is set
	// before wakeup so that the woken thread finds it.
	ttd->td_flags |= TDF_THRWAKEUP;
	mtx_unlock_spin(&sched_lock);
	wakeup(ttd);
	PROC_UNLOCK(p);
	return 0;
}

// The mask and machine context, as the context calls copy them.
static void context_encode(const sigset_t &mask, const struct mcontext &mc, struct ucontext_rec *uc)
{
	// Clearing the whole record first keeps old kernel stack bytes out of what is later copied to
	// the user.
	bzero(uc, sizeof(*uc));
	for (int i = 0; i < 4; i++)
		le32enc(&uc->uc_sigmask[i], mask.__bits[i]);
	for (int i = 0; i < _NGREG; i++)
		le32enc(&uc->uc_gregs[i], mc.__gregs[i]);
}

static int context_save(struct thread *td, uvaddr_t ucp)
{
	// A kernel process's call has no user registers to save.
	if (td->td_frame == nullptr)
		return EINVAL;
	struct mcontext mc;
	// The saved return value is cleared, so a thread that later resumes this context sees the call
	// return 0.
	get_mcontext(td, &mc, GET_MC_CLEAR_RET);
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	sigset_t mask = td->td_sigmask;
	PROC_UNLOCK(p);
	struct ucontext_rec uc;
	context_encode(mask, mc, &uc);
	return copyout(&uc, ucp, UC_COPY_LEN);
}

static int context_load(struct thread *td, uvaddr_t ucp)
{
	struct ucontext_rec uc;
	int error = copyin(ucp, &uc, UC_COPY_LEN);
	if (error != 0)
		return error;
	struct mcontext mc;
	for (int i = 0; i < _NGREG; i++)
		mc.__gregs[i] = le32dec(&uc.uc_gregs[i]);
	// Registers go first: if set_mcontext refuses them, the signal mask is still untouched.
	error = set_mcontext(td, &mc);
	if (error != 0)
		return error;
	sigset_t mask;
	for (int i = 0; i < 4; i++)
		mask.__bits[i] = le32dec(&uc.uc_sigmask[i]);
	// SIGKILL and SIGSTOP are taken out of the mask, since a user context must not block them.
	SIG_CANTMASK(mask);
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	td->td_sigmask = mask;
	// A pending signal may have been unblocked by the new mask, so the thread has to be told to
	// look again.
	signotify(td);
	PROC_UNLOCK(p);
	// EJUSTRETURN keeps the system call return from writing a result over the registers just
	// loaded.
	return EJUSTRETURN;
}

int sys_getcontext(struct thread *td, struct getcontext_args *uap)
{
	if (uap->ucp == 0)
		return EINVAL;
	return context_save(td, uap->ucp);
}

int sys_setcontext(struct thread *td, struct setcontext_args *uap)
{
	if (uap->ucp == 0)
		return EINVAL;
	return context_load(td, uap->ucp);
}

int sys_swapcontext(struct thread *td, struct swapcontext_args *uap)
{
	if (uap->oucp == 0 || uap->ucp == 0)
		return EINVAL;
	// Saving comes first, because loading replaces the very registers and mask to be saved. A
	// failed save leaves the caller in its current context.
	int error = context_save(td, uap->oucp);
	if (error != 0)
		return error;
	return context_load(td, uap->ucp);
}
