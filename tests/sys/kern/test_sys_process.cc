// The tracing call's refusals from the test's own process: bad requests,
// unknown targets, records that cannot be copied, an untraced or
// no-longer-debuggable target. Tracing a running child is usr/tests/tracing.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/syscall.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_user.h"

namespace {

constexpr uvaddr_t UNMAPPED = 8;

// The test's process as if it were a user process running a program, so
// that it may debug itself.
struct with_image {
	struct hosted_image *img;
	int system;
	with_image()
	{
		img = hosted_file_image(0, 0);
		struct proc *p = curthread->td_proc;
		PROC_LOCK(p);
		p->p_image = img;
		system = p->p_flag & P_SYSTEM;
		p->p_flag &= ~P_SYSTEM;
		PROC_UNLOCK(p);
	}
	~with_image()
	{
		struct proc *p = curthread->td_proc;
		PROC_LOCK(p);
		p->p_image = nullptr;
		p->p_flag |= system;
		PROC_UNLOCK(p);
		hosted_image_drop(img);
	}
};

} // namespace

KTEST(Ptrace, RequestsAndTargetsRefused)
{
	register_t self = curthread->td_proc->p_pid;
	for (int req : {3, 6, 23, 32, 39, -1, 1000})
		KT_EXPECT_EQ(kt_sc(SYS_ptrace, {req, self, 0, 0}), EINVAL);
	// No such process, no such thread (ids above the highest pid).
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_ATTACH, PT_PID_MAX, 0, 0}), ESRCH);
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_GETNUMLWPS, 0x7fffffff, 0, 0}), ESRCH);
	// A record is copied in before anything is looked up.
	for (int req : {PT_IO, PT_SETREGS, PT_SETFPREGS, PT_SETDBREGS})
		KT_EXPECT_EQ(kt_sc(SYS_ptrace, {req, PT_PID_MAX, (register_t)UNMAPPED, 0}), EFAULT);
	// A kernel process has nothing to debug.
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_ATTACH, self, 0, 0}), EPERM);
}

KTEST(Ptrace, UntracedAndSelfRefused)
{
	with_image img;
	struct proc *p = curthread->td_proc;
	register_t self = p->p_pid;
	int holds = p->p_lock;
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_ATTACH, self, 0, 0}), EINVAL);
	uvaddr_t rec = kt_umem(PT_FPREGS_LEN);
	// Every request but attach and trace-me needs a traced target.
	for (int req : {PT_READ_D, PT_WRITE_D, PT_CONTINUE, PT_KILL, PT_DETACH, PT_GETREGS, PT_SETREGS, PT_GETNUMLWPS,
	         PT_GETLWPLIST, PT_SUSPEND, PT_SETSTEP, PT_LWPINFO, PT_IO})
		KT_EXPECT_EQ(kt_sc(SYS_ptrace, {req, self, (register_t)rec, 1}), EPERM);
	KT_EXPECT_EQ(p->p_flag & P_TRACED, 0);
	// Clearing one's own step needs nothing more.
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_CLEARSTEP, curthread->td_tid, 0, 0}), 0);
	// Traced, but not by the caller: busy.
	PROC_LOCK(p);
	p->p_flag |= P_TRACED;
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_GETNUMLWPS, self, 0, 0}), EBUSY);
	// No longer allowed to debug it: refused whatever the request.
	fips_level = 1;
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_GETNUMLWPS, self, 0, 0}), EPERM);
	KT_EXPECT_EQ(kt_sc(SYS_ptrace, {PT_CONTINUE, self, 1, 0}), EPERM);
	fips_level = -2;
	PROC_LOCK(p);
	p->p_flag &= ~P_TRACED;
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(p->p_lock, holds);
}
