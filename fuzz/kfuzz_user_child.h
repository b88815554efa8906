#ifndef _FUZZ_KFUZZ_USER_CHILD_H_
#define _FUZZ_KFUZZ_USER_CHILD_H_

// A user program of the input's, run on the booted kernel in a forked
// child: the parent set up once to wait for its own children, the child
// without root, without children, with a processor-time limit and a budget
// of user time, and the parent's wait that kills a child that has not
// ended in time and finds a fault in any end but a signal or an exit.
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "tests/native/hosted_program.h"
#include "tests/native/syscall_hosted.h"

struct kfuzz_child_limits {
	struct rlimit cpu;          // seconds, soft and hard
	long budget_usec;           // the virtual interval timer
};

// In the parent, once: this process waits for its children, and has the
// user space fork is called from.
static inline void kfuzz_child_parent_setup(const char *who)
{
	struct thread *td = curthread;
	struct sigacts *ps = td->td_proc->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
	mtx_unlock(&ps->ps_mtx);
	if (hosted_user_setup(td) != 0)
		panic("%s: no user space", who);
}

// In the child: nobody's, no children, the limits, a fresh user space and
// a code page; nonzero when any of it failed.
static inline int kfuzz_child_confine(const struct kfuzz_child_limits &l, uvaddr_t *code)
{
	struct thread *td = curthread;
	register_t uid = 65534, rv[2];
	struct rlimit cpu = l.cpu, nproc = { 1, 1 };
	struct itimerval budget = {};
	budget.it_value.tv_usec = l.budget_usec;
	if (syscall_enter(SYS_setuid, &uid, 1, rv) != 0 || kern_setrlimit(td, RLIMIT_NPROC, &nproc) != 0 ||
	    kern_setrlimit(td, RLIMIT_CPU, &cpu) != 0 || kern_setitimer(td, ITIMER_VIRTUAL, &budget, nullptr) != 0 ||
	    hosted_user_setup(td) != 0 || hosted_user_alloc(PAGE_SIZE, code) != 0)
		return 1;
	return 0;
}

struct kfuzz_child_wait {
	const char *who, *wmesg;
	int run_ticks, kill_ticks;
	// the child may trace itself: a stop is no end, and the kill lets it go first
	bool may_trace;
};

// The child's wait status once it has ended, within ticks; false when it
// has not.
static inline bool kfuzz_child_ended(const struct kfuzz_child_wait &w, pid_t pid, int ticks, int &status)
{
	struct thread *td = curthread;
	for (int i = 0; i < ticks; i++) {
		int error = kern_wait(td, pid, &status, WNOHANG, nullptr);
		if (error != 0)
			panic("%s: wait answered %d", w.who, error);
		if (td->td_retval[0] == pid && (!w.may_trace || (status & 0xff) != 0x7f))
			return true;
		pause(w.wmesg, 1);
	}
	return false;
}

// Fork the child running fn(arg) and see it end. setup_failed is the flag
// the child sets when it could not prepare its run.
static inline int kfuzz_child_run(const struct kfuzz_child_wait &w, int (*fn)(void *), void *arg,
    const volatile bool &setup_failed)
{
	pid_t pid = -1;
	int error = hosted_fork(SYS_fork, 0, fn, arg, &pid);
	if (error == EAGAIN || error == ENOMEM)
		return 0;
	if (error != 0)
		panic("%s: fork answered %d", w.who, error);
	int status = 0;
	if (!kfuzz_child_ended(w, pid, w.run_ticks, status)) {
		// Blocked in a call (or stopped): not a fault, but it must go.
		struct proc *p = pfind(pid);
		if (p != nullptr) {
			// a traced child stopped for its debugger takes no signal:
			// let it go first, as the debugger's exit would
			if (w.may_trace)
				p->p_flag &= ~(P_TRACED | P_STOPPED_TRACE);
			psignal(p, SIGKILL);
			PROC_UNLOCK(p);
		}
		if (!kfuzz_child_ended(w, pid, w.kill_ticks, status))
			panic("%s: child %d did not end after SIGKILL", w.who, pid);
	}
	if (setup_failed)
		panic("%s: the child could not set itself up", w.who);
	// The wait status: an exit code above bits 0-6 of zero, or a signal in
	// them (0x7f is a stop).
	int sig = status & 0x7f;
	if (sig == 0x7f || (sig == 0 && (status & ~0xff00) != 0))
		panic("%s: child %d ended with status %#x", w.who, pid, status);
	return 0;
}

#endif
