// Signals through the real system calls: stand-in programs in processes of
// their own set masks and actions, take signals on their way back from
// calls (handlers run as native code behind user handler addresses), stop,
// continue and die; the test's process sends and reaps through the table.
#include <initializer_list>

#include "machine/frame.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/imgact_hosted.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/sched.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/sx.h"
#include "sys/sys/endian.h"
#include "sys/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

// One system call from the current program; the error, rv[0] in *r0.
void put_set(uvaddr_t a, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0)
{
	suword(a, (int32_t)w0);
	suword(a + 4, (int32_t)w1);
	suword(a + 8, (int32_t)w2);
	suword(a + 12, (int32_t)w3);
}

// sigaction(sig, {handler, flags, mask word 0}); the old record at rec + 24.
int act(uvaddr_t rec, int sig, uint32_t handler, int flags, uint32_t mask0 = 0)
{
	suword(rec, (int32_t)handler);
	suword(rec + 4, flags);
	put_set(rec + 8, mask0);
	return kt_sc(SYS_sigaction, {sig, (register_t)rec, (register_t)(rec + 24)});
}

// The current mask's word 0.
uint32_t mask0(uvaddr_t scratch)
{
	kt_sc(SYS_sigprocmask, {SIG_BLOCK, 0, (register_t)scratch});
	return (uint32_t)fuword(scratch);
}

// Programs report through this record; step is the first failed check.
struct prog_state {
	int step;
	int log[8];
	int infosig[8];       // the information record's signal number
	uint32_t masks[8];
	uvaddr_t info[8], uc[8];
	int nlog;
	int value;
	uint32_t cpsr;
	int error;
	register_t rv;
	int results[8];
};
prog_state st;

#define CHECK(n, cond)                          \
	do {                                    \
		if (!(cond) && st.step == 0)    \
			st.step = (n);          \
	} while (0)

// wait4 through the table; the status, or -1 when the call failed.
int wait_status(pid_t pid, int options)
{
	static uvaddr_t status;
	if (status == 0)
		status = kt_umem(8);
	suword(status, -1);
	register_t rv0;
	if (kt_sc(SYS_wait4, {pid, (register_t)status, options, 0}, &rv0) != 0 || rv0 != pid)
		return -1;
	return fuword(status);
}

// Waits until the program's thread sleeps in a call of its own.
bool asleep(pid_t pid)
{
	for (int i = 0; i < 200; i++) {
		struct proc *p = pfind(pid);
		if (p == nullptr)
			return false;
		struct thread *td = FIRST_THREAD_IN_PROC(p);
		bool sleeping = TD_ON_SLEEPQ(td) && (td->td_flags & TDF_SINTR);
		PROC_UNLOCK(p);
		if (sleeping)
			return true;
		pause("asleep", 1);
	}
	return false;
}


void record(int sig, uvaddr_t info, uvaddr_t uc)
{
	if (st.nlog < 8) {
		static uvaddr_t scratch;
		if (scratch == 0)
			scratch = kt_umem(16);
		int i = st.nlog++;
		st.log[i] = sig;
		st.info[i] = info;
		st.uc[i] = uc;
		st.infosig[i] = fuword(info);
		// A call from inside the handler (another handler may run at
		// its return): the mask it runs with.
		st.masks[i] = mask0(scratch);
	}
}

} // namespace

KTEST(Signals, KillRules)
{
	// The test's process has no other process it may reach: init, process
	// 0 and the kernel's own are never signalled through -1 (what -1 and a
	// zombie get is usr/tests/sigstop's).
	KT_EXPECT_EQ(kt_sc(SYS_kill, {-1, 0}), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {-1, SIGTERM}), ESRCH);
	KT_EXPECT_FALSE(SIGISMEMBER(initproc->p_siglist, SIGTERM) || SIGISMEMBER(FIRST_THREAD_IN_PROC(initproc)->td_siglist, SIGTERM));
	KT_EXPECT_EQ(kt_sc(SYS_kill, {1, 129}), EINVAL);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {1, -1}), EINVAL);
	KT_EXPECT_EQ(kt_sc(SYS_okillpg, {0, 129}), EINVAL);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {99998, 0}), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {-99998, 0}), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_okillpg, {99998, 0}), ESRCH);
}


namespace {

// Catches SIGIO and SIGURG and waits for both.
int catcher_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	uvaddr_t h = hosted_sighandler(record);
	CHECK(1, act(m, SIGIO, h, 0) == 0 && act(m, SIGURG, h, 0) == 0);
	st.value = 1;
	while (st.nlog < 2)
		kt_sc(SYS_poll, {0, 0, 20});
	return 0;
}
HOSTED_PROGRAM(sig_catcher, "/tests/sig/catcher", catcher_main);

} // namespace

KTEST(Signals, SocketOwnerGetsIOAndUrgent)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/catcher");
	for (int i = 0; i < 100 && st.value == 0; i++)
		pause("catcher", 1);
	KT_ASSERT_TRUE(asleep(pid));
	struct socket *so;
	KT_ASSERT_EQ(ktproto_socket(SOCK_DGRAM, &so), 0);
	KT_ASSERT_EQ(fsetown(pid, &so->so_sigio), 0);
	// The listing shows the owner.
	struct xsocket x;
	sotoxsocket(so, &x);
	const uint8_t *b = x.xso_bytes + 40;
	KT_EXPECT_EQ((pid_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24), pid);
	// Without asynchronous notification a wake-up sends nothing.
	sorwakeup(so);
	pause("nosig", 2);
	KT_EXPECT_EQ(st.nlog, 0);
	so->so_state |= SS_ASYNC;
	so->so_rcv.sb_flags |= SB_ASYNC;
	sorwakeup(so);
	sohasoutofband(so);
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
	KT_ASSERT_EQ(st.nlog, 2);
	KT_EXPECT_EQ(st.log[0] + st.log[1], SIGIO + SIGURG);
	funsetown(&so->so_sigio);
	soclose(so);
}

KTEST(Signals, SignalFilterCountsEverySend)
{
	// Even a signal that is then discarded (SIGURG ignored) is counted;
	// other signals are not.
	struct knote kn;
	bzero(&kn, sizeof(kn));
	kn.kn_id = SIGURG;
	kn.kn_fop = &sig_filtops;
	KT_ASSERT_EQ(sig_filtops.f_attach(&kn), 0);
	KT_EXPECT_TRUE(kn.kn_ptr.p_proc == curthread->td_proc);
	KT_EXPECT_TRUE(kn.kn_flags & EV_CLEAR);
	pid_t self = curthread->td_proc->p_pid;
	KT_EXPECT_EQ(kt_sc(SYS_kill, {self, SIGURG}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {self, SIGURG}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {self, SIGCHLD}), 0);
	KT_EXPECT_EQ(kn.kn_data, 2);
	KT_EXPECT_TRUE(kn.kn_status & KN_ACTIVE);
	KT_EXPECT_FALSE(SIGISMEMBER(curthread->td_siglist, SIGURG));
	sig_filtops.f_detach(&kn);
	KT_EXPECT_EQ(kt_sc(SYS_kill, {self, SIGURG}), 0);
	KT_EXPECT_EQ(kn.kn_data, 2);
}

namespace {

int stopped_chan, stopped_result = -1;

// Starts an interruptible sleep while its process is stopped: the sleep
// suspends it first.
void stopped_sleeper(void *)
{
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	p->p_flag |= P_STOPPED_SIG;
	PROC_UNLOCK(p);
	stopped_result = tsleep(&stopped_chan, PCATCH, "stopped", 0);
	kthread_exit(0);
}

} // namespace

KTEST(Signals, ContinueReachesAThreadSuspendedAtItsSleep)
{
	// The suspension must not hold the actions lock, which the continue takes.
	struct proc *q;
	KT_ASSERT_EQ(kthread_create(stopped_sleeper, nullptr, &q, 0, 0, "stopped"), 0);
	struct thread *td = FIRST_THREAD_IN_PROC(q);
	for (int i = 0; i < 100 && !TD_IS_SUSPENDED(td); i++)
		pause("susp", 1);
	KT_ASSERT_TRUE(TD_IS_SUSPENDED(td));
	PROC_LOCK(q);
	psignal(q, SIGCONT);
	KT_EXPECT_FALSE(P_SHOULDSTOP(q));
	PROC_UNLOCK(q);
	pause("cont", 2);
	// Continued into its sleep, which a wake-up ends.
	KT_EXPECT_EQ(stopped_result, -1);
	KT_EXPECT_TRUE(TD_ON_SLEEPQ(td));
	wakeup(&stopped_chan);
	for (int i = 0; i < 100 && stopped_result == -1; i++)
		pause("done", 1);
	KT_EXPECT_EQ(stopped_result, 0);
}

