// Kernel processes: daemons forked from process 0 that run in the kernel
// only, started directly or from a start-up descriptor, and suspended and
// resumed by a handshake on their pending SIGSTOP.
#include <cstdarg>

#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/systm.h"

// Creates, ends, suspends and resumes kernel-only processes. Creation forks a stopped child of
// thread0 and sets its name and start function before it can be scheduled; kproc_start takes the
// same path with its descriptor as the argument. Suspension is cooperative: kthread_suspend sets
// SIGSTOP in the target's pending set and sleeps until the target answers from
// kthread_suspend_check or timo runs out, and kthread_resume clears the bit. Both sides sleep and
// wake on the address of p_siglist, and the process lock guards the bit.
int kthread_create(void (*func)(void *), void *arg, struct proc **newpp, int flags, int pages,
    const char *fmt, ...)
{
	if (proc0.p_stats == nullptr)
		panic("kthread_create called too soon");
	struct proc *p2;
	// RFSTOPPED is added whatever the caller passed, so the child cannot run before its start
	// function is set. The caller's own flags decide at the end whether it is queued.
	int error = fork1(&thread0, RFMEM | RFFDG | RFPROC | RFSTOPPED | flags, pages, &p2);
	if (error != 0)
		return error;
	if (newpp != nullptr)
		*newpp = p2;

	PROC_LOCK(p2);
	p2->p_flag |= P_SYSTEM | P_KTHREAD;
	mtx_lock(&p2->p_sigacts->ps_mtx);
	p2->p_sigacts->ps_flag |= PS_NOCLDWAIT;
	mtx_unlock(&p2->p_sigacts->ps_mtx);
	PROC_UNLOCK(p2);

	va_list ap;
	va_start(ap, fmt);
	vsnprintf(p2->p_comm, sizeof(p2->p_comm), fmt, ap);
	va_end(ap);

	struct thread *td = FIRST_THREAD_IN_PROC(p2);
	strlcpy(td->td_name, p2->p_comm, sizeof(td->td_name));
	fork_set_start(td, func, arg);

	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td);
	if (!(flags & RFSTOPPED))
		setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return 0;
}

void kthread_exit(int ecode)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	// Init reaps what is left of it.
	if (initproc != nullptr) {
		sx_xlock(&proctree_lock);
		PROC_LOCK(p);
		proc_reparent(p, initproc);
		PROC_UNLOCK(p);
		sx_xunlock(&proctree_lock);
	}
	exit1(td, (ecode & 0xff) << 8);
}

int kthread_suspend(struct proc *p, int timo)
{
	PROC_LOCK(p);
	if (!(p->p_flag & P_KTHREAD)) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	SIGADDSET(p->p_siglist, SIGSTOP);
	wakeup(p);
	return msleep(&p->p_siglist, &p->p_mtx, PPAUSE | PDROP, "suspkt", timo);
}

int kthread_resume(struct proc *p)
{
	PROC_LOCK(p);
	if (!(p->p_flag & P_KTHREAD)) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	SIGDELSET(p->p_siglist, SIGSTOP);
	PROC_UNLOCK(p);
	wakeup(&p->p_siglist);
	return 0;
}

void kthread_suspend_check(struct proc *p)
{
	PROC_LOCK(p);
	// The wakeup lets a waiting kthread_suspend return. The bit is tested again after each sleep
	// because suspender and target share the channel.
	while (SIGISMEMBER(p->p_siglist, SIGSTOP)) {
		wakeup(&p->p_siglist);
		msleep(&p->p_siglist, &p->p_mtx, PPAUSE, "ktsusp", 0);
	}
	PROC_UNLOCK(p);
}

static void kproc_trampoline(void *arg) { ((const struct kproc_desc *)arg)->func(); }

void kproc_start(void *udata)
{
	const struct kproc_desc *kp = (const struct kproc_desc *)udata;
	int error = kthread_create(kproc_trampoline, (void *)kp, kp->global_procpp, 0, 0, "%s", kp->arg0);
	if (error != 0)
		panic("kproc_start: %s: error %d", kp->arg0, error);
}
