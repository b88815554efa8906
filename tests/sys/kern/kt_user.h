#ifndef _TESTS_SYS_KERN_KT_USER_H_
#define _TESTS_SYS_KERN_KT_USER_H_

// System calls from a test or a stand-in program through the real entry,
// with buffers in the caller's user space.
#include <initializer_list>

#include "tests/native/hosted_program.h"
#include "sys/proc.h"
#include "sys/libkern.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscall.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"

// One call: the error, rv[0] in *r0.
static inline int kt_sc(int code, std::initializer_list<register_t> args, register_t *r0 = nullptr)
{
	register_t a[8] = {}, rv[2] = {};
	int n = 0;
	for (register_t v : args)
		a[n++] = v;
	int error = syscall_enter(code, a, n, rv);
	if (r0 != nullptr)
		*r0 = rv[0];
	return error;
}

// len bytes of zeroed user memory in the current process.
static inline uvaddr_t kt_umem(size_t len)
{
	uvaddr_t a = 0;
	if (hosted_user_alloc(len, &a) != 0)
		panic("kt_umem");
	return a;
}

// The first run of a spawned child: it executes the program at path.
static inline void kt_exec_path(void *arg)
{
	const char *path = (const char *)arg;
	uint32_t argv[2] = {(uint32_t)(uintptr_t)path, 0};
	struct execve_args args = {path, argv, nullptr};
	if (execve(curthread, &args) != 0)
		panic("kt_exec_path %s", path);
}

// Forks a child of the calling process that runs the stand-in program at
// path; its pid. The caller waits for it.
static inline pid_t kt_spawn(const char *path)
{
	curthread->td_proc->p_sigacts->ps_flag &= ~PS_NOCLDWAIT;
	struct proc *p2;
	if (fork1(curthread, RFFDG | RFPROC | RFSTOPPED, 0, &p2) != 0)
		panic("kt_spawn: fork");
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	fork_set_start(td2, kt_exec_path, (void *)path);
	mtx_lock_spin(&sched_lock);
	TD_SET_CAN_RUN(td2);
	setrunqueue(td2, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	return p2->p_pid;
}

// Whether sig is pending for p or one of its threads.
static inline bool kt_sigpending(struct proc *p, int sig)
{
	PROC_LOCK(p);
	bool r = SIGISMEMBER(p->p_siglist, sig);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		r = r || SIGISMEMBER(td->td_siglist, sig);
	PROC_UNLOCK(p);
	return r;
}

// Takes a pending signal back from p and its threads.
static inline void kt_unpend(struct proc *p, int sig)
{
	PROC_LOCK(p);
	SIGDELSET(p->p_siglist, sig);
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		SIGDELSET(td->td_siglist, sig);
	PROC_UNLOCK(p);
}

// poll(2) of one descriptor with a zero time-out, its record at the user
// address pfd: the returned events, -1 when the call fails.
static inline int kt_poll1(uvaddr_t pfd, int fd, int events)
{
	suword(pfd, fd);
	susword(pfd + 4, events);
	susword(pfd + 6, 0);
	register_t n = 0;
	if (kt_sc(SYS_poll, {(register_t)pfd, 1, 0}, &n) != 0)
		return -1;
	return fusword(pfd + 6);
}

// Waits (up to limit ticks) until the process sleeps with the given wait
// message; false when it never does or is gone.
static inline bool kt_sleeps_on(pid_t pid, const char *wmesg, int limit = 100)
{
	for (int i = 0; i < limit; i++) {
		struct proc *p = pfind(pid);
		if (p == nullptr)
			return false;
		struct thread *td = FIRST_THREAD_IN_PROC(p);
		bool asleep = TD_ON_SLEEPQ(td) && td->td_wmesg != nullptr && strcmp(td->td_wmesg, wmesg) == 0;
		PROC_UNLOCK(p);
		if (asleep)
			return true;
		pause("sleeps", 1);
	}
	return false;
}

// Waits for the child; its wait status, -1 when there is none.
static inline int kt_reap(pid_t pid)
{
	uvaddr_t status = kt_umem(8);
	register_t rv0 = 0;
	if (kt_sc(SYS_wait4, {pid, (register_t)status, 0, 0}, &rv0) != 0 || rv0 != pid)
		return -1;
	return fuword(status);
}

#endif
