// The thread calls' refusals from a caller with one thread and no user side
// of the emulator (the stand-in test body): bad records and addresses, the
// signal and id rules, suspension's time-outs and pending wake-ups, the
// context calls' null and unmapped contexts. None leaves a thread behind.
// Threads that run are usr/tests/threads.
#include "sys/errno.h"
#include "sys/kse.h"
#include "sys/proc.h"
#include "sys/syscall.h"
#include "sys/thr.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

constexpr uvaddr_t UNMAPPED = 8;

int32_t uword(uvaddr_t a)
{
	int32_t v = 0;
	copyin(a, &v, sizeof(v));
	return v;
}

} // namespace

KTEST(Thr, CreationRefusalsLeaveNoThread)
{
	struct proc *p = curthread->td_proc;
	int threads = p->p_numthreads, tids = thread_tid_count();
	uvaddr_t rec = kt_umem(UCONTEXT_LEN);
	struct {
		uvaddr_t param;
		register_t size;
		uint32_t child_tid;
		int error;
	} cases[] = {
		{rec, THR_PARAM_LEN - 1, 0, EINVAL},
		{rec, 0, 0, EINVAL},
		{UNMAPPED, THR_PARAM_LEN, 0, EFAULT},
		{rec, THR_PARAM_LEN, UNMAPPED, EFAULT},
		// No user side the emulator could start.
		{rec, THR_PARAM_LEN, 0, EINVAL},
	};
	for (const auto &c : cases) {
		uint32_t w = c.child_tid;
		copyout(&w, rec + THR_P_CHILD_TID, sizeof(w));
		KT_EXPECT_EQ(kt_sc(SYS_thr_new, {(register_t)c.param, c.size}), c.error);
		KT_EXPECT_EQ(p->p_numthreads, threads);
		KT_EXPECT_EQ(thread_tid_count(), tids);
	}
	KT_EXPECT_EQ(kt_sc(SYS_thr_create, {(register_t)UNMAPPED, (register_t)(rec + 256), 0}), EFAULT);
	KT_EXPECT_EQ(kt_sc(SYS_thr_create, {(register_t)rec, (register_t)UNMAPPED, 0}), EFAULT);
	KT_EXPECT_EQ(p->p_numthreads, threads);
	KT_EXPECT_EQ(thread_tid_count(), tids);
	KT_EXPECT_EQ(p->p_flag & P_HADTHREADS, 0);
	// At the limit nothing is even allocated.
	int saved = max_threads_per_proc;
	max_threads_per_proc = p->p_numthreads;
	KT_EXPECT_EQ(kt_sc(SYS_thr_new, {(register_t)rec, THR_PARAM_LEN}), EPROCLIM);
	max_threads_per_proc = saved;
	KT_EXPECT_EQ(thread_tid_count(), tids);
}

KTEST(Thr, SelfKillAndWakeRules)
{
	struct thread *td = curthread;
	uvaddr_t word = kt_umem(4);
	KT_EXPECT_EQ(kt_sc(SYS_thr_self, {(register_t)word}), 0);
	KT_EXPECT_EQ(uword(word), td->td_tid);
	KT_EXPECT_GE(td->td_tid, 100000);
	KT_EXPECT_EQ(kt_sc(SYS_thr_self, {(register_t)UNMAPPED}), EFAULT);
	struct {
		register_t id;
		register_t sig;
		int error;
	} kills[] = {
		{THR_KILL_ALL, 0, ESRCH},       // nobody else
		{THR_KILL_ALL, 129, EINVAL},
		{THR_KILL_ALL, -1, EINVAL},      // above 128 compared unsigned
		{td->td_tid, 0, 0},
		{td->td_tid, 129, EINVAL},
		{td->td_tid, -3, EINVAL},
		{99999, 0, ESRCH},
		{td->td_tid + 1000000, SIGUSR1, ESRCH},
	};
	for (const auto &k : kills)
		KT_EXPECT_EQ(kt_sc(SYS_thr_kill, {k.id, k.sig}), k.error);
	KT_EXPECT_EQ(kt_sc(SYS_thr_wake, {99999}), ESRCH);
}

KTEST(Thr, SuspendTimeoutsAndPendingWake)
{
	struct thread *td = curthread;
	uvaddr_t ts = kt_umem(8);
	auto suspend = [&](int32_t sec, int32_t nsec) {
		int32_t w[2] = {sec, nsec};
		copyout(w, ts, sizeof(w));
		return kt_sc(SYS_thr_suspend, {(register_t)ts});
	};
	KT_EXPECT_EQ(suspend(0, 0), ETIMEDOUT);
	KT_EXPECT_EQ(suspend(0, 1000000001), EINVAL);
	KT_EXPECT_EQ(suspend(0, -1), EINVAL);
	KT_EXPECT_EQ(suspend(0, 1000000), ETIMEDOUT);
	KT_EXPECT_EQ(kt_sc(SYS_thr_suspend, {(register_t)UNMAPPED}), EFAULT);
	// A wake-up before the call is consumed by it; the next one sleeps.
	KT_EXPECT_EQ(kt_sc(SYS_thr_wake, {td->td_tid}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_thr_suspend, {0}), 0);
	KT_EXPECT_EQ(td->td_flags & TDF_THRWAKEUP, 0);
	KT_EXPECT_EQ(suspend(0, 1000000), ETIMEDOUT);
}

KTEST(Thr, LastThreadsExitReturns)
{
	uvaddr_t word = kt_umem(4);
	KT_EXPECT_EQ(kt_sc(SYS_thr_exit, {(register_t)word}), 0);
	KT_EXPECT_EQ(uword(word), 1);
	// An unwritable word does not keep it from returning.
	KT_EXPECT_EQ(kt_sc(SYS_thr_exit, {(register_t)UNMAPPED}), 0);
	KT_EXPECT_EQ(kt_sc(SYS_thr_exit, {0}), 0);
}

KTEST(Thr, ContextCallsRefuseNullAndUnmappedContexts)
{
	uvaddr_t uc = kt_umem(UCONTEXT_LEN);
	struct {
		int code;
		register_t a0, a1;
		int error;
	} cases[] = {
		{SYS_getcontext, 0, 0, EINVAL},
		{SYS_setcontext, 0, 0, EINVAL},
		{SYS_swapcontext, 0, (register_t)uc, EINVAL},
		{SYS_swapcontext, (register_t)uc, 0, EINVAL},
		{SYS_setcontext, (register_t)UNMAPPED, 0, EFAULT},
		{SYS_swapcontext, (register_t)UNMAPPED, (register_t)uc, EFAULT},
		// A zeroed context's status word is no user mode.
		{SYS_setcontext, (register_t)uc, 0, EINVAL},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_sc(c.code, {c.a0, c.a1}), c.error);
}

// Upcall threading from a caller with no emulated user side: refused
// before anything changes (its upcall threads would have nowhere to run).
KTEST(Kse, CallsRefuseAProcessWithoutUserMode)
{
	struct proc *p = curthread->td_proc;
	int threads = p->p_numthreads, groups = p->p_numksegrps;
	uvaddr_t mbx = kt_umem(KSE_MAILBOX_LEN + THR_MAILBOX_LEN);
	struct {
		int code;
		register_t a0, a1, a2;
		int error;
	} cases[] = {
		{SYS_kse_create, (register_t)UNMAPPED, 0, 0, EFAULT},
		{SYS_kse_create, (register_t)mbx, 0, 0, EINVAL},
		{SYS_kse_create, (register_t)mbx, 1, 0, EINVAL},
		{SYS_kse_wakeup, 0, 0, 0, EINVAL},
		{SYS_kse_release, 0, 0, 0, EINVAL},
		{SYS_kse_exit, 0, 0, 0, EINVAL},
		{SYS_kse_switchin, (register_t)(mbx + KSE_MAILBOX_LEN), 0, 0, EINVAL},
		{SYS_kse_thr_interrupt, (register_t)(mbx + KSE_MAILBOX_LEN), KSE_INTR_INTERRUPT, 0, EINVAL},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_sc(c.code, {c.a0, c.a1, c.a2}), c.error);
	KT_EXPECT_EQ(p->p_flag & (P_SA | P_HADTHREADS), 0);
	KT_EXPECT_EQ(p->p_numthreads, threads);
	KT_EXPECT_EQ(p->p_numksegrps, groups);
	KT_EXPECT_EQ(curthread->td_upcall, nullptr);
}
