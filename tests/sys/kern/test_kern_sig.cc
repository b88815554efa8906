// Signals through the real system calls from the test's own process: the
// signal filter's count and a continue that reaches a sleeping thread;
// what programs see of signals (kill's rules among them) is the ARM
// programs' of usr/tests.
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
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/ucred.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/kern/test_mbuf_util.h"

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

