// Fork, exit and wait where the kernel's records show what happened:
// stand-ins fork with hosted_fork, children exit through exit(2), parents
// collect them with wait4; a stopped child at the user boundary and
// single-threading of one-thread processes (the status words, the wait
// and rfork rules, orphans going to init and an orphaned group's signals
// are usr/tests/waits, fork's per-user and table limits
// usr/tests/forklimits).
#include <initializer_list>

#include "sys/errno.h"
#include "tests/native/hosted_program.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysctl.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

// The caller waits for its own children (a kernel process's go to init).
void own_children(void)
{
	struct sigacts *ps = curthread->td_proc->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
	mtx_unlock(&ps->ps_mtx);
}

// wait4 with the status word and usage record in user memory.
struct waiter {
	uvaddr_t mem = 0;
	int32_t status = 0;
	uint8_t ru[72] = {};
	register_t pid = -1;

	int wait(pid_t which, int options, bool want_usage = false)
	{
		if (mem == 0 && hosted_user_alloc(128, &mem) != 0)
			return ENOMEM;
		uint8_t fill[76];
		for (auto &b : fill)
			b = 0xff;
		if (copyout(fill, mem, sizeof(fill)) != 0)
			return EFAULT;
		register_t args[4] = {which, (register_t)mem, options, want_usage ? (register_t)(mem + 4) : 0}, rv[2];
		int error = syscall_enter(SYS_wait4, args, 4, rv);
		pid = rv[0];
		status = (int32_t)fuword(mem);
		copyin(mem + 4, ru, sizeof(ru));
		return error;
	}
};

pid_t fork_child(int (*fn)(void *), intptr_t arg, int number = SYS_fork)
{
	pid_t pid = -1;
	int error = hosted_fork(number, 0, fn, (void *)arg, &pid);
	return error == 0 ? pid : -error;
}

// Stops itself as a stop signal's delivery would, then exits with 6.
int stops_itself(void *)
{
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	p->p_flag |= P_STOPPED_SIG;
	p->p_xstat = SIGSTOP;
	thread_suspend_check(0);
	PROC_UNLOCK(p);
	return 6;
}

void resume(pid_t pid)
{
	struct proc *p = pfind(pid);
	if (p == nullptr)
		return;
	p->p_flag &= ~P_STOPPED_SIG;
	p->p_flag |= P_CONTINUED;
	mtx_lock_spin(&sched_lock);
	thread_unsuspend(p);
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
}

// Polls (WNOHANG) until a child is reported or a second passes.
int poll_wait(waiter &w, pid_t which, int options)
{
	for (int i = 0; i < 1000; i++) {
		int error = w.wait(which, options | WNOHANG);
		if (error != 0 || w.pid != 0)
			return error;
		pause("poll", 1);
	}
	return EWOULDBLOCK;
}

} // namespace

KTEST(Wait, StoppedChildIsReportedOnce)
{
	own_children();
	waiter w;
	pid_t pid = fork_child(stops_itself, 0);
	KT_ASSERT_TRUE(pid > 0);
	KT_ASSERT_EQ(poll_wait(w, pid, WUNTRACED), 0);
	KT_EXPECT_EQ(w.pid, pid);
	KT_EXPECT_EQ(w.status, (SIGSTOP << 8) | 0x7f);
	struct proc *p = pfind(pid);
	KT_ASSERT_TRUE(p != nullptr);
	// It waits at the user boundary.
	KT_EXPECT_EQ(p->p_boundary_count, 1);
	KT_EXPECT_TRUE(FIRST_THREAD_IN_PROC(p)->td_flags & TDF_BOUNDARY);
	KT_EXPECT_TRUE(p->p_flag & P_WAITED);
	PROC_UNLOCK(p);
	// Not again, and never without WUNTRACED.
	KT_EXPECT_EQ(w.wait(pid, WUNTRACED | WNOHANG), 0);
	KT_EXPECT_EQ(w.pid, 0);
	KT_EXPECT_EQ(w.wait(pid, WNOHANG), 0);
	KT_EXPECT_EQ(w.pid, 0);
	// Continued: reported once with WCONTINUED, as 19.
	resume(pid);
	KT_EXPECT_EQ(w.wait(pid, WCONTINUED | WNOHANG), 0);
	KT_EXPECT_EQ(w.pid, pid);
	KT_EXPECT_EQ(w.status, SIGCONT);
	KT_EXPECT_EQ(w.wait(pid, 0), 0);
	KT_EXPECT_EQ(w.status, 0x600);
}

// Single-threading of a process that has one thread: modes 0 and 2 hold
// single-threading until it ends, mode 1 makes it an ordinary process.
namespace {
int single_threading(void *)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	int step = 0;
	PROC_LOCK(p);
	// Never threaded: nothing to do.
	if (thread_single(SINGLE_EXIT) != 0 || (p->p_flag & (P_STOPPED_SINGLE | P_SINGLE_EXIT)))
		step = 1;
	struct {
		int mode, flags;
	} modes[] = {{SINGLE_NO_EXIT, 0}, {SINGLE_BOUNDARY, P_SINGLE_BOUNDARY}};
	for (auto &m : modes) {
		p->p_flag |= P_HADTHREADS;
		if (step == 0 && thread_single(m.mode) != 0)
			step = 2;
		if (step == 0 && ((p->p_flag & (P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY)) !=
		    (P_STOPPED_SINGLE | m.flags) || p->p_singlethread != td))
			step = 3;
		// The single-threading thread itself goes on.
		if (step == 0 && (thread_suspend_check(1) != 0 || thread_sleep_check(td) != 0))
			step = 4;
		thread_single_end();
		if (step == 0 && ((p->p_flag & P_STOPPED_SINGLE) || p->p_singlethread != nullptr))
			step = 5;
	}
	if (step == 0 && (thread_single(SINGLE_EXIT) != 0 || (p->p_flag & (P_HADTHREADS | P_STOPPED_SINGLE)) ||
	    p->p_singlethread != nullptr))
		step = 6;
	// Another thread single-threads: refused, and this one is told why.
	struct thread other;
	p->p_flag |= P_HADTHREADS | P_STOPPED_SINGLE;
	p->p_singlethread = &other;
	struct {
		int flag, err;
	} others[] = {{P_SINGLE_EXIT, EINTR}, {P_SINGLE_BOUNDARY, ERESTART}};
	for (auto &o : others) {
		p->p_flag = (p->p_flag & ~(P_SINGLE_EXIT | P_SINGLE_BOUNDARY)) | o.flag;
		if (step == 0 && thread_single(SINGLE_BOUNDARY) != 1)
			step = 7;
		if (step == 0 && (thread_suspend_check(1) != o.err || thread_sleep_check(td) != o.err))
			step = 8;
	}
	p->p_singlethread = nullptr;
	p->p_flag &= ~(P_HADTHREADS | P_STOPPED_SINGLE | P_SINGLE_EXIT | P_SINGLE_BOUNDARY);
	PROC_UNLOCK(p);
	return step;
}

int suspend_check_under_sigacts(void *)
{
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	mtx_lock(&p->p_sigacts->ps_mtx);
	thread_suspend_check(1);
	mtx_unlock(&p->p_sigacts->ps_mtx);
	PROC_UNLOCK(p);
	return 0;
}
} // namespace

KTEST(Thread, SingleThreadingOfOneThread)
{
	own_children();
	waiter w;
	pid_t pid = fork_child(single_threading, 0);
	KT_ASSERT_EQ(w.wait(pid, 0), 0);
	KT_EXPECT_EQ(w.status, 0);
}

KTEST_BOOT(Thread, SuspendCheckRefusesTheSigactsMutex, {nullptr, {}, "mutex sigacts owned at *"})
{
	own_children();
	fork_child(suspend_check_under_sigacts, 0);
	waiter w;
	w.wait(-1, 0);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST(ProcTable, LimitNodes)
{
	struct {
		const char *name;
		int want;
	} nodes[] = {{"kern.maxproc", maxproc}, {"kern.maxprocperuid", maxprocperuid}, {"kern.iscompat32", 0}};
	for (auto &n : nodes) {
		int v = -1;
		size_t len = sizeof(v);
		KT_EXPECT_EQ(kernel_sysctlbyname(curthread, n.name, &v, &len, nullptr, 0, nullptr, 0), 0);
		KT_EXPECT_EQ(v, n.want);
	}
	// maxproc is fixed at boot.
	int v = 5;
	size_t len = sizeof(v);
	KT_EXPECT_NE(kernel_sysctlbyname(curthread, "kern.maxproc", nullptr, &len, &v, sizeof(v), nullptr, 0), 0);
	KT_EXPECT_EQ(maxproc == 5, false);
}

KTEST_BOOT(ProcTable, PgrpdumpListsGroupsAndMembers, {nullptr, {}, nullptr, 0, "\t\tpid 1 addr "})
{
	pgrpdump();
}
