// Processes 0 and 1: the swapper's records and limits, process 1 running
// its program from the path list, and what happens when none is found or
// init dies.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/ucred.h"
#include "sys/vm/vm_kern.h"
#include "tests/ktest.h"

KTEST(Proc0, SwapperRecords)
{
	struct proc *p = &proc0;
	KT_EXPECT_EQ(p->p_pid, 0);
	KT_EXPECT_STREQ(p->p_comm, "swapper");
	KT_EXPECT_TRUE(p->p_flag & P_SYSTEM);
	KT_EXPECT_TRUE(p->p_sflag & PS_INMEM);
	KT_EXPECT_EQ(p->p_state, PRS_NORMAL);
	KT_EXPECT_EQ(ksegrp0.kg_pri_class, PRI_TIMESHARE);
	// In the swapper loop's idle wait: nothing is swapped out.
	mtx_lock_spin(&sched_lock);
	int inhibitors = thread0.td_inhibitors;
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_EQ(inhibitors, TDI_IWAIT);
	KT_EXPECT_EQ(p->p_pgrp->pg_id, 0);
	KT_EXPECT_TRUE(p->p_pgrp->pg_session->s_leader == p);
	KT_EXPECT_EQ(p->p_ucred->cr_uid, 0u);
	KT_EXPECT_EQ(p->p_ucred->cr_ngroups, 1);
	KT_EXPECT_TRUE(thread0.td_ucred == p->p_ucred);
	KT_EXPECT_TRUE(p->p_sigacts != nullptr);
	KT_EXPECT_TRUE(p->p_fd != nullptr);
	KT_EXPECT_TRUE(p->p_stats != nullptr);

	struct rlimit *rl = p->p_limit->pl_rlimit;
	KT_EXPECT_EQ(rl[RLIMIT_NOFILE].rlim_cur, (int64_t)maxfiles);
	KT_EXPECT_EQ(rl[RLIMIT_NOFILE].rlim_max, (int64_t)maxfiles);
	KT_EXPECT_EQ(rl[RLIMIT_NPROC].rlim_cur, (int64_t)maxproc);
	KT_EXPECT_EQ(rl[RLIMIT_CPU].rlim_cur, RLIM_INFINITY);
	// The memory limits are the VM system's start-up step's.
	KT_EXPECT_EQ(rl[RLIMIT_DATA].rlim_cur, (int64_t)dfldsiz);
	KT_EXPECT_EQ(rl[RLIMIT_DATA].rlim_max, (int64_t)maxdsiz);
	KT_EXPECT_EQ(rl[RLIMIT_STACK].rlim_cur, (int64_t)dflssiz);
	KT_EXPECT_EQ(rl[RLIMIT_STACK].rlim_max, (int64_t)maxssiz);
	KT_EXPECT_GT(rl[RLIMIT_MEMLOCK].rlim_max, 0);
	KT_EXPECT_EQ(rl[RLIMIT_MEMLOCK].rlim_cur, rl[RLIMIT_MEMLOCK].rlim_max / 3);
	KT_EXPECT_GT(rl[RLIMIT_RSS].rlim_cur, 0);
	KT_EXPECT_EQ(rl[RLIMIT_RSS].rlim_max, RLIM_INFINITY);
	KT_EXPECT_EQ(p->p_ucred->cr_ruidinfo->ui_uid, 0u);
}

KTEST(Proc1, InitRunsItsProgram)
{
	struct proc *p = initproc;
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(p->p_pid, 1);
	KT_EXPECT_STREQ(p->p_comm, "init");
	KT_EXPECT_TRUE(p->p_flag & P_SYSTEM);
	KT_EXPECT_FALSE(p->p_flag & P_KTHREAD);
	KT_EXPECT_TRUE(p->p_pptr == &proc0);
	KT_EXPECT_EQ(init_started, 1);
	// Its own credential, not process 0's.
	KT_EXPECT_TRUE(p->p_ucred != proc0.p_ucred);
	KT_EXPECT_TRUE(FIRST_THREAD_IN_PROC(p)->td_ucred == p->p_ucred);
	// It keeps the system up, waiting for children to reap.
	KT_EXPECT_TRUE(TD_IS_SLEEPING(FIRST_THREAD_IN_PROC(p)));
}

KTEST(Proc1, ArgumentBlockLayout)
{
	struct {
		int howto;
		const char *opt;
	} cases[] = {
		{0, "--"},
		{RB_SINGLE, "-s"},
		{RB_LOADERX, "-x"},
		{RB_UNATTENDED, "-u"},
		{RB_SINGLE | RB_UNATTENDED, "-us"},
		{RB_SINGLE | RB_LOADERX | RB_UNATTENDED, "-uxs"},
		{RB_VERBOSE | RB_HALT, "--"},
	};
	char *page = (char *)kmem_malloc(kernel_map, PAGE_SIZE, M_ZERO | M_WAITOK);
	for (auto &c : cases) {
		const char *path = "/sbin/init:ignored";
		uint32_t *uap = start_init_args(page, path, 10, c.howto);
		const char *arg0 = (const char *)(uintptr_t)uap[0];
		const char *arg1 = (const char *)(uintptr_t)uap[1];
		KT_EXPECT_STREQ(arg0, "/sbin/init");
		KT_EXPECT_STREQ(arg1, c.opt);
		KT_EXPECT_EQ(uap[2], 0u);
		// Built downwards from the top of the page, the words aligned.
		KT_EXPECT_EQ((uintptr_t)uap & 3, 0u);
		KT_EXPECT_TRUE(arg1 + strlen(arg1) + 1 == page + PAGE_SIZE);
		KT_EXPECT_TRUE(arg0 + strlen(arg0) + 1 == arg1);
		KT_EXPECT_TRUE((char *)(uap + 3) <= arg0);
		KT_EXPECT_TRUE((char *)(uap + 3) > arg0 - 4);
	}
	kmem_free(kernel_map, (vm_offset_t)page, PAGE_SIZE);
}

KTEST_BOOT(Proc1, NoInitPanics,
    {nullptr, {"init_path=/nonexistent:/also/missing"}, "no init", 0,
	"init: not found in path /nonexistent:/also/missing\n"})
{
	ktest_fail(__FILE__, __LINE__, "booted without an init");
}

KTEST_BOOT(Proc1, PathOfColonsOnlyFindsNothing,
    {nullptr, {"init_path=:::"}, "no init", 0, "init: not found in path :::\n"})
{
	ktest_fail(__FILE__, __LINE__, "booted without an init");
}


// The native programs stand in for files only while the root is the
// bootstrap device file system; under a root of files a name the file
// system lacks is simply not there.
KTEST(Proc1, NativeProgramsOnlyUnderTheBootstrapRoot)
{
	KT_ASSERT_EQ(vfs_root_bootstrap, 1);
	struct {
		int bootstrap;
		const char *path;
	} cases[] = {
		{1, "/sbin/no-such-program"},
		{0, "/sbin/init"},
	};
	for (auto &c : cases) {
		vfs_root_bootstrap = c.bootstrap;
		char name[64];
		strlcpy(name, c.path, sizeof(name));
		uint32_t argv[2] = {(uint32_t)(uintptr_t)name, 0};
		struct execve_args args = {name, argv, nullptr};
		KT_EXPECT_EQ(execve(curthread, &args), ENOENT);
		KT_EXPECT_TRUE(curthread->td_proc->p_image == nullptr);
	}
	vfs_root_bootstrap = 1;
}
