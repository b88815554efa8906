// The return to user mode: the asynchronous work counts a software
// interrupt and runs the security policies' return hook when one asked for
// it, and a profiled program is charged its kernel ticks at its pc.
#include "machine/frame.h"
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

int returns;
void count_return(struct thread *) { returns++; }
struct mac_policy_ops ret_ops = [] {
	struct mac_policy_ops o = {};
	o.thread_user_return = count_return;
	return o;
}();
struct mac_policy_conf ret_policy = {"userret", "return counter", &ret_ops, MAC_POLICY_UNLOADOK, nullptr, 0, {}};

void post_ast(int sflags)
{
	struct thread *td = curthread;
	mtx_lock_spin(&sched_lock);
	td->td_proc->p_sflag |= sflags;
	td->td_flags |= TDF_ASTPENDING;
	mtx_unlock_spin(&sched_lock);
}

} // namespace

KTEST(Ast, CountsASoftwareInterruptAndRunsThePoliciesReturnHook)
{
	// The test's process stands for a program's: a kernel process's
	// return takes none of this work.
	struct proc *p = curthread->td_proc;
	int kthread = p->p_flag & P_KTHREAD;
	PROC_LOCK(p);
	p->p_flag &= ~P_KTHREAD;
	PROC_UNLOCK(p);
	KT_ASSERT_EQ(mac_policy_modevent(nullptr, MOD_LOAD, &ret_policy), 0);
	struct trapframe tf = {};
	u_int soft = pcpu_cnt.v_soft;
	returns = 0;
	post_ast(PS_MACPEND);
	ast(&tf);
	KT_EXPECT_EQ(pcpu_cnt.v_soft, soft + 1);
	KT_EXPECT_EQ(returns, 1);
	KT_EXPECT_EQ(curthread->td_proc->p_sflag & PS_MACPEND, 0);
	// Without the request the hook is not run.
	post_ast(0);
	ast(&tf);
	KT_EXPECT_EQ(pcpu_cnt.v_soft, soft + 2);
	KT_EXPECT_EQ(returns, 1);
	KT_EXPECT_EQ(mac_policy_modevent(nullptr, MOD_UNLOAD, &ret_policy), 0);
	PROC_LOCK(p);
	p->p_flag |= kthread;
	PROC_UNLOCK(p);
}

KTEST(Ast, AProfiledReturnChargesTheKernelTicksAtThePc)
{
	KT_ASSERT_TRUE(psratio > 0);
	uvaddr_t hist = kt_umem(256);
	const u_int base = 0x10000;
	// One 16-bit counter per two bytes of text from base.
	KT_ASSERT_EQ(kt_sc(SYS_profil, {(register_t)hist, 256, base, 0x10000}), 0);
	struct thread *td = curthread;
	struct trapframe tf = {};
	tf.tf_pc = base + 8;
	userret(td, &tf, td->td_sticks - 3);
	uint16_t v = 0;
	KT_ASSERT_EQ(copyin(hist + 8, &v, sizeof(v)), 0);
	KT_EXPECT_EQ((int)v, 3 * psratio);
	// No kernel ticks, no charge; a pc outside the histogram, none either.
	userret(td, &tf, td->td_sticks);
	tf.tf_pc = base - 4;
	userret(td, &tf, td->td_sticks - 5);
	KT_ASSERT_EQ(copyin(hist + 8, &v, sizeof(v)), 0);
	KT_EXPECT_EQ((int)v, 3 * psratio);
	KT_EXPECT_EQ(kt_sc(SYS_profil, {(register_t)hist, 256, base, 0}), 0);
}
