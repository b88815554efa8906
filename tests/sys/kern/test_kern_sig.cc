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

MALLOC_DECLARE(M_PGRP);

namespace {

// One system call from the current program; the error, rv[0] in *r0.
void put_set(uvaddr_t a, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0)
{
	suword(a, (int32_t)w0);
	suword(a + 4, (int32_t)w1);
	suword(a + 8, (int32_t)w2);
	suword(a + 12, (int32_t)w3);
}

constexpr uint32_t bit(int sig) { return 1u << (sig - 1); }

// sigaction(sig, {handler, flags, mask word 0}); the old record at rec + 24.
int act(uvaddr_t rec, int sig, uint32_t handler, int flags, uint32_t mask0 = 0)
{
	suword(rec, (int32_t)handler);
	suword(rec + 4, flags);
	put_set(rec + 8, mask0);
	return kt_sc(SYS_sigaction, {sig, (register_t)rec, (register_t)(rec + 24)});
}

int procmask(uvaddr_t set, int how, uint32_t w0, uvaddr_t oset, uint32_t rest = 0)
{
	put_set(set, w0, rest, rest, rest);
	return kt_sc(SYS_sigprocmask, {how, (register_t)set, (register_t)oset});
}

// The current mask's word 0.
uint32_t mask0(uvaddr_t scratch)
{
	kt_sc(SYS_sigprocmask, {SIG_BLOCK, 0, (register_t)scratch});
	return (uint32_t)fuword(scratch);
}

int killme(int sig)
{
	return kt_sc(SYS_kill, {curthread->td_proc->p_pid, sig});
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

int send(pid_t pid, int sig) { return kt_sc(SYS_kill, {pid, sig}); }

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

// Handlers: three signals held, then let go at once.
int order_main(int, char **)
{
	uvaddr_t m = kt_umem(4096), rec = m + 64;
	uvaddr_t h = hosted_sighandler(record);
	CHECK(1, h != 0);
	// SIGHUP's handler also holds SIGUSR2 off; SIGUSR1 does not defer itself.
	CHECK(2, act(rec, SIGHUP, h, SA_RESTART, bit(SIGUSR2)) == 0);
	CHECK(3, act(rec, SIGUSR1, h, SA_RESTART | SA_NODEFER | SA_RESETHAND) == 0);
	CHECK(4, act(rec, SIGUSR2, h, SA_RESTART) == 0);
	uint32_t held = bit(SIGHUP) | bit(SIGUSR1) | bit(SIGUSR2);
	CHECK(5, procmask(m, SIG_BLOCK, held, 0) == 0);
	CHECK(6, killme(SIGUSR2) == 0 && killme(SIGUSR1) == 0 && killme(SIGHUP) == 0);
	CHECK(7, st.nlog == 0);
	CHECK(8, procmask(m, SIG_SETMASK, bit(SIGINT), 0) == 0);
	// Every handler has run and returned; the mask is back.
	CHECK(9, mask0(m + 32) == bit(SIGINT));
	// SA_RESETHAND: SIGUSR1 is default again.
	CHECK(10, act(rec, SIGUSR1, SIG_DFL, 0) == 0 && fuword(rec + 24) == 0);
	return 0;
}
HOSTED_PROGRAM(sig_order, "/tests/sig/order", order_main);

} // namespace

KTEST(Signals, HandlersRunLowestFirstWithTheirMasks)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/order");
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
	KT_ASSERT_EQ(st.nlog, 3);
	static const struct {
		int sig;
		uint32_t mask;
	} want[] = {
		{SIGHUP, bit(SIGINT) | bit(SIGHUP) | bit(SIGUSR2)},
		// Taken at the return of the SIGHUP handler's own call, under
		// that handler's mask; SA_NODEFER leaves itself out.
		{SIGUSR1, bit(SIGINT) | bit(SIGHUP) | bit(SIGUSR2)},
		// After SIGHUP's sigreturn brought the mask back.
		{SIGUSR2, bit(SIGINT) | bit(SIGUSR2)},
	};
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(st.log[i], want[i].sig);
		KT_EXPECT_EQ(st.infosig[i], want[i].sig);
		KT_EXPECT_EQ(st.masks[i], want[i].mask);
		// r1 the information record, r2 the user context 0x40 above it.
		KT_EXPECT_EQ(st.uc[i], st.info[i] + 0x40);
		KT_EXPECT_EQ(st.info[i] & 7, 0u);
	}
	// Each frame lay below the call's stack, the nested one below its caller's.
	KT_EXPECT_LE(st.info[0], HOSTED_USER_SP - 324);
	KT_EXPECT_LE(st.info[1], st.info[0] - 324);
	KT_EXPECT_EQ(st.info[2], st.info[0]);
}

namespace {

// An interrupted sleep: restarted under SA_RESTART, EINTR without.
int restart_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	CHECK(1, act(m + 64, SIGUSR1, hosted_sighandler(record), st.value) == 0);
	CHECK(2, procmask(m, SIG_BLOCK, bit(SIGUSR2), 0) == 0);
	put_set(m + 16, bit(SIGUSR2));
	st.error = kt_sc(SYS_sigwaitinfo, {(register_t)(m + 16), (register_t)(m + 128)}, &st.rv);
	st.value = fuword(m + 128);
	return 0;
}
HOSTED_PROGRAM(sig_restart, "/tests/sig/restart", restart_main);

// sigsuspend and its old form: the handler runs under the temporary mask,
// the old mask is back afterwards.
int suspend_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	CHECK(1, act(m + 64, SIGUSR1, hosted_sighandler(record), 0) == 0);
	CHECK(2, procmask(m, SIG_SETMASK, bit(SIGUSR1) | bit(SIGHUP), 0) == 0);
	put_set(m + 16, bit(SIGINT));
	CHECK(3, kt_sc(SYS_sigsuspend, {(register_t)(m + 16)}) == EINTR);
	st.results[0] = (int)mask0(m + 32);
	CHECK(4, kt_sc(SYS_osigsuspend, {(register_t)bit(SIGINT)}) == EINTR);
	st.results[1] = (int)mask0(m + 32);
	return 0;
}
HOSTED_PROGRAM(sig_suspend, "/tests/sig/suspend", suspend_main);

} // namespace

KTEST(Signals, RestartOrInterrupt)
{
	for (int flags : {SA_RESTART, 0}) {
		st = {};
		st.value = flags;
		pid_t pid = kt_spawn("/tests/sig/restart");
		KT_ASSERT_TRUE(asleep(pid));
		KT_EXPECT_EQ(send(pid, SIGUSR1), 0);
		if (flags == SA_RESTART) {
			// The handler ran and the wait goes on.
			KT_ASSERT_TRUE(asleep(pid));
			KT_EXPECT_EQ(st.nlog, 1);
			KT_EXPECT_EQ(send(pid, SIGUSR2), 0);
		}
		KT_EXPECT_EQ(wait_status(pid, 0), 0);
		KT_EXPECT_EQ(st.step, 0);
		KT_EXPECT_EQ(st.nlog, 1);
		KT_EXPECT_EQ(st.log[0], SIGUSR1);
		if (flags == SA_RESTART) {
			KT_EXPECT_EQ(st.error, 0);
			KT_EXPECT_EQ(st.rv, SIGUSR2);
			KT_EXPECT_EQ(st.value, SIGUSR2);
		} else {
			KT_EXPECT_EQ(st.error, EINTR);
		}
	}
}

KTEST(Signals, SuspendUntilAHandlerRan)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/suspend");
	for (int i = 0; i < 2; i++) {
		KT_ASSERT_TRUE(asleep(pid));
		KT_EXPECT_EQ(send(pid, SIGUSR1), 0);
	}
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
	KT_ASSERT_EQ(st.nlog, 2);
	for (int i = 0; i < 2; i++) {
		KT_EXPECT_EQ(st.masks[i], bit(SIGINT) | bit(SIGUSR1));
		KT_EXPECT_EQ((uint32_t)st.results[i], bit(SIGUSR1) | bit(SIGHUP));
	}
}

namespace {

int timedwait(uvaddr_t set, uvaddr_t info, uvaddr_t ts, int32_t sec, int32_t nsec, register_t *rv)
{
	suword(ts, sec);
	suword(ts + 4, nsec);
	return kt_sc(SYS_sigtimedwait, {(register_t)set, (register_t)info, (register_t)ts}, rv);
}

int waits_main(int, char **)
{
	uvaddr_t m = kt_umem(4096), set = m, info = m + 64, ts = m + 160, out = m + 192;
	register_t v = 0;
	put_set(set, bit(SIGUSR2));
	CHECK(1, timedwait(set, info, ts, 0, 0, &v) == EAGAIN);
	CHECK(2, timedwait(set, info, ts, 0, 1000000000, &v) == EINVAL);
	int t0 = ticks;
	CHECK(3, timedwait(set, info, ts, 0, 50000000, &v) == EAGAIN);
	st.results[0] = ticks - t0;
	// A held signal is taken with its information record.
	CHECK(4, procmask(m + 32, SIG_BLOCK, bit(SIGUSR2) | bit(SIGHUP), 0) == 0);
	CHECK(5, killme(SIGUSR2) == 0);
	suword(info, -1);
	CHECK(6, timedwait(set, info, ts, 0, 0, &v) == 0 && v == SIGUSR2);
	CHECK(7, fuword(info) == SIGUSR2 && fuword(info + 8) == 0 && fuword(info + 60) == 0);
	CHECK(8, kt_sc(SYS_sigpending, {(register_t)out}) == 0 && fuword(out) == 0);
	// An information record it cannot write: the signal stays pending.
	CHECK(9, killme(SIGUSR2) == 0);
	CHECK(10, timedwait(set, 0x00e00000, ts, 0, 0, &v) == EFAULT);
	CHECK(11, kt_sc(SYS_sigpending, {(register_t)out}) == 0 && (uint32_t)fuword(out) == bit(SIGUSR2));
	// sigwait reports errors as its value.
	CHECK(12, kt_sc(SYS_sigwait, {0x00e00000, (register_t)out}, &v) == 0 && v == EFAULT);
	CHECK(13, kt_sc(SYS_sigwait, {(register_t)set, (register_t)out}, &v) == 0 && v == 0 && fuword(out) == SIGUSR2);
	// Only the signals waited for are taken.
	CHECK(14, killme(SIGHUP) == 0);
	CHECK(15, timedwait(set, info, ts, 0, 0, &v) == EAGAIN);
	CHECK(16, kt_sc(SYS_sigpending, {(register_t)out}) == 0 && (uint32_t)fuword(out) == bit(SIGHUP));
	return 0;
}
HOSTED_PROGRAM(sig_waits, "/tests/sig/waits", waits_main);

uvaddr_t alt_oss;

void alt_handler(int sig, uvaddr_t info, uvaddr_t uc)
{
	record(sig, info, uc);
	// On the alternate stack now: it reads as in use and cannot change.
	st.results[1] = kt_sc(SYS_sigaltstack, {0, (register_t)alt_oss});
	st.results[2] = fuword(alt_oss + 8);
	st.results[3] = kt_sc(SYS_sigaltstack, {(register_t)alt_oss, 0});
}

int altstack_main(int, char **)
{
	uvaddr_t m = kt_umem(4096), ss = m, oss = m + 16;
	alt_oss = m + 32;
	struct {
		uint32_t size;
		int flags;
		int error;
	} cases[] = {{4095, 0, ENOMEM}, {4096, 0x02, EINVAL}, {4096, SS_ONSTACK, EINVAL}, {4096, 0, 0}};
	int n = 1;
	for (auto &c : cases) {
		suword(ss, 0x7f0000);
		suword(ss + 4, (int32_t)c.size);
		suword(ss + 8, c.flags);
		CHECK(n++, kt_sc(SYS_sigaltstack, {(register_t)ss, 0}) == c.error);
	}
	CHECK(10, kt_sc(SYS_sigaltstack, {0, (register_t)oss}) == 0);
	CHECK(11, fuword(oss) == 0x7f0000 && fuword(oss + 4) == 4096 && fuword(oss + 8) == 0);
	suword(ss + 8, SS_DISABLE);
	CHECK(12, kt_sc(SYS_sigaltstack, {(register_t)ss, (register_t)oss}) == 0);
	CHECK(13, kt_sc(SYS_sigaltstack, {0, (register_t)oss}) == 0 && fuword(oss + 8) == SS_DISABLE);

	// A stack whose top is 0x7ffff0: the 324-byte frame lands 8-aligned at 0x7ffea8.
	CHECK(14, vm_map_anon(curthread->td_proc->p_vmspace, 0x7f0000, 0x10000, VM_PROT_RW) == 0);
	suword(ss, 0x7f0000);
	suword(ss + 4, 0xfff0);
	suword(ss + 8, 0);
	CHECK(15, kt_sc(SYS_sigaltstack, {(register_t)ss, 0}) == 0);
	CHECK(16, act(m + 64, SIGUSR1, hosted_sighandler(alt_handler), SA_ONSTACK) == 0);
	CHECK(17, killme(SIGUSR1) == 0);
	// Off it again once the handler returned.
	CHECK(18, kt_sc(SYS_sigaltstack, {0, (register_t)oss}) == 0 && fuword(oss + 8) == 0);
	// The old form: {base, on-stack}; a stack without a size is on it
	// when its record says so.
	suword(ss, 0x7f8000);
	suword(ss + 4, SS_ONSTACK);
	CHECK(19, kt_sc(SYS_osigstack, {(register_t)ss, (register_t)oss}) == 0);
	CHECK(20, fuword(oss) == 0x7f0000 && fuword(oss + 4) == 0);
	CHECK(21, kt_sc(SYS_osigstack, {0, (register_t)oss}) == 0 && fuword(oss) == 0x7f8000 && fuword(oss + 4) == 1);
	CHECK(22, kt_sc(SYS_sigaltstack, {0, (register_t)oss}) == 0 && fuword(oss + 4) == 0 && fuword(oss + 8) == SS_ONSTACK);
	CHECK(23, kt_sc(SYS_sigaltstack, {(register_t)ss, 0}) == EPERM);
	return 0;
}
HOSTED_PROGRAM(sig_altstack, "/tests/sig/altstack", altstack_main);

} // namespace

KTEST(Signals, TimedWaits)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/waits");
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
	KT_EXPECT_GE(st.results[0], hz / 20);
	KT_EXPECT_LE(st.results[0], hz / 20 + 2);
}

KTEST(Signals, AlternateStack)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/altstack");
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
	KT_ASSERT_EQ(st.nlog, 1);
	KT_EXPECT_EQ(st.info[0], 0x7ffea8u);
	KT_EXPECT_EQ(st.results[1], 0);
	KT_EXPECT_EQ(st.results[2], SS_ONSTACK);
	KT_EXPECT_EQ(st.results[3], EPERM);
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

// Another user: reboot(2) is refused (stand-in for setuid until it exists).
int reboot_user_main(int, char **)
{
	struct proc *p = curthread->td_proc;
	struct ucred *nc = crget();
	PROC_LOCK(p);
	struct ucred *old = p->p_ucred;
	crcopy(nc, old);
	nc->cr_uid = 1000;
	nc->cr_ruid = 1000;
	p->p_ucred = nc;
	PROC_UNLOCK(p);
	crfree(old);
	st.error = kt_sc(SYS_reboot, {RB_HALT});
	return 0;
}
HOSTED_PROGRAM(sig_reboot_user, "/tests/sig/reboot_user", reboot_user_main);

// No room for the frame: the handler cannot run and the process dies.
int nostack_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	suword(m, 0x00e00000);
	suword(m + 4, 0x10000);
	suword(m + 8, 0);
	CHECK(1, kt_sc(SYS_sigaltstack, {(register_t)m, 0}) == 0);
	CHECK(2, act(m + 64, SIGUSR1, hosted_sighandler(record), SA_ONSTACK) == 0);
	killme(SIGUSR1);
	st.step = 3;       // not reached
	return 0;
}
HOSTED_PROGRAM(sig_nostack, "/tests/sig/nostack", nostack_main);

} // namespace

KTEST(Signals, RebootNeedsTheSuperuser)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/reboot_user");
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.error, EPERM);
}

KTEST(Signals, UnwritableSignalStackKills)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/nostack");
	KT_EXPECT_EQ(wait_status(pid, 0), SIGILL);
	KT_EXPECT_EQ(st.step, 0);
	KT_EXPECT_EQ(st.nlog, 0);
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

namespace {

// A trap: an instruction the system-call entry refuses raises SIGILL.
void trap_once(struct trapframe *tf)
{
	uint8_t *text = (uint8_t *)pmap_user_translate(curthread->td_proc->p_vmspace, HOSTED_TEXT_ADDR, VM_PROT_READ);
	uint32_t insn = 0xef100000;      // swi with reserved bits
	le32enc(text + 8, insn);

	bzero(tf, sizeof(*tf));
	tf->tf_spsr = PSR_USR32_MODE;
	tf->tf_usr_sp = HOSTED_USER_SP - 4096;
	tf->tf_pc = HOSTED_TEXT_ADDR + 12;
	swi_entry(tf);
}

int trap_main(int, char **)
{
	uvaddr_t m = kt_umem(4096);
	uvaddr_t h = hosted_sighandler(record);
	CHECK(1, act(m + 64, SIGILL, h, 0) == 0);
	// Caught and not blocked: the trap goes to the handler at once.
	struct trapframe tf;
	trap_once(&tf);
	CHECK(2, tf.tf_pc == h && tf.tf_r0 == (uint32_t)SIGILL && fuword(tf.tf_r1) == SIGILL);
	CHECK(3, tf.tf_usr_sp == tf.tf_r1 && tf.tf_usr_lr == SIGCODE_ADDR);
	CHECK(4, (uint32_t)fuword(tf.tf_r1 + SIGF_MC + 15 * 4) == HOSTED_TEXT_ADDR + 12);
	CHECK(5, procmask(m, SIG_SETMASK, 0, 0) == 0);
	// Blocked: left pending for this thread, not delivered.
	CHECK(6, procmask(m, SIG_BLOCK, bit(SIGILL), 0) == 0);
	trap_once(&tf);
	CHECK(7, tf.tf_pc == HOSTED_TEXT_ADDR + 12);
	CHECK(8, SIGISMEMBER(curthread->td_siglist, SIGILL) && curthread->td_proc->p_sig == SIGILL);
	CHECK(9, st.nlog == 0);
	// Unblocked, it runs the handler on the way back.
	CHECK(10, procmask(m, SIG_UNBLOCK, bit(SIGILL), 0) == 0);
	CHECK(11, st.nlog == 1 && st.log[0] == SIGILL && curthread->td_proc->p_sig == 0);
	return 0;
}
HOSTED_PROGRAM(sig_trap, "/tests/sig/trap", trap_main);

} // namespace

KTEST(Signals, TrapSignals)
{
	st = {};
	pid_t pid = kt_spawn("/tests/sig/trap");
	KT_EXPECT_EQ(wait_status(pid, 0), 0);
	KT_EXPECT_EQ(st.step, 0);
}
