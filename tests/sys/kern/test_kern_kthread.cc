// Kernel processes: creation, names, the end of a start routine, reaping
// by init, and the suspension handshake.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

// Drives kernel processes from the test thread: creates small ones, watches their flags, lists and
// exits, then checks thread ids, argument-block counts and process groups. This routine ends its
// process as soon as it runs; tests that need to inspect the process pass RFSTOPPED so that it
// holds still. Start routines report through file-level statics, so a test must let them run, with
// kt_settle or pause, before it reads a result.
static void just_exit(void *) { kthread_exit(0); }

// Compares addresses only and never follows p, so it can be asked about a process that has already
// been reaped.
static bool on_list(struct proclist *list, struct proc *p)
{
	struct proc *q;
	bool found = false;
	sx_slock(&allproc_lock);
	LIST_FOREACH(q, list, p_list)
		if (q == p)
			found = true;
	sx_sunlock(&allproc_lock);
	return found;
}

KTEST(Kthread, CreatedMarkedAndNamed)
{
	struct proc *p;
	// The format gives "name7_" (6 characters) plus 19 letters, 25 in all. The 19 that are kept
	// leave room for 13 letters, up to "m".
	KT_ASSERT_EQ(kthread_create(just_exit, nullptr, &p, RFSTOPPED, 0, "name%d_%s", 7, "abcdefghijklmnopqrs"), 0);
	KT_EXPECT_EQ(p->p_flag & (P_KTHREAD | P_SYSTEM), P_KTHREAD | P_SYSTEM);
	KT_EXPECT_TRUE(p->p_sigacts->ps_flag & PS_NOCLDWAIT);
	// Cut to 19 characters.
	KT_EXPECT_STREQ(p->p_comm, "name7_abcdefghijklm");
	KT_EXPECT_TRUE(p->p_pptr == &proc0);
	KT_EXPECT_EQ(p->p_state, PRS_NORMAL);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	KT_EXPECT_EQ(td->td_state, TDS_CAN_RUN);     // stopped: not queued
	KT_EXPECT_GE(td->td_tid, 100000);
	KT_EXPECT_EQ(((uintptr_t)td) & 15, 0u);
	// A successful pfind returns with the process locked, hence the unlock that follows;
	// pid_exists leaves nothing to unlock.
	KT_EXPECT_TRUE(pfind(p->p_pid) == p);
	PROC_UNLOCK(p);
	KT_EXPECT_TRUE(pid_exists(p->p_pid) == p);
	KT_EXPECT_TRUE(on_list(&allproc, p));

	// A process still being created is invisible to lookups.
	p->p_state = PRS_NEW;
	KT_EXPECT_TRUE(pfind(p->p_pid) == nullptr);
	KT_EXPECT_TRUE(pid_exists(p->p_pid) == nullptr);
	// The stopped process is never run or removed here, so its real state has to be put back
	// before the test ends.
	p->p_state = PRS_NORMAL;
}

KTEST(Kthread, ExitedProcessIsReapedByInit)
{
	// Zombies of processes that ended during start-up go first.
	pause("flush", 2 * hz);
	// Read only after the pause: an older zombie reaped later would lower nprocs and upset both
	// comparisons.
	int before = nprocs;
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(just_exit, nullptr, &p, 0, 0, "shortlived"), 0);
	// Saved now because p must not be followed once init may have reaped the process. From then on
	// p serves only as an address to compare.
	pid_t pid = p->p_pid;
	KT_EXPECT_EQ(nprocs, before + 1);
	kt_settle();
	// Gone from the table at once, a zombie of init's until it reaps it.
	KT_EXPECT_TRUE(pfind(pid) == nullptr);
	KT_EXPECT_FALSE(on_list(&allproc, p));
	// Init polls once a second while it has no children.
	pause("reap", 2 * hz);
	KT_EXPECT_FALSE(on_list(&zombproc, p));
	KT_EXPECT_EQ(nprocs, before);
}

static void return_early(void *) {}

// The start routine returns without calling kthread_exit. The process must still end, with a
// console message that names it; the expected text stops before the pid, which varies from run to
// run.
KTEST_BOOT(Kthread, ReturnedStartRoutineIsReported,
    {nullptr, {}, nullptr, 0, "Kernel thread \"early\" (pid "})
{
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(return_early, nullptr, &p, 0, 0, "early"), 0);
	kt_settle();
	KT_EXPECT_TRUE(pfind(p->p_pid) == nullptr);
}

// Advanced only by checking_loop, so a count that stands still means that thread is parked.
static int loops;
static int deaf_chan;

// While a suspension is requested the thread stays inside kthread_suspend_check, so loops cannot
// advance. The one-tick pause lets the test thread run between rounds.
static void checking_loop(void *)
{
	struct proc *p = curthread->td_proc;
	for (;;) {
		kthread_suspend_check(p);
		loops++;
		pause("loop", 1);
	}
}

// Sleeps with no timeout and returns to sleep after any wakeup, so a suspend request is never
// acknowledged.
static void never_checks(void *)
{
	for (;;)
		tsleep(&deaf_chan, 0, "idle", 0);
}

KTEST(Kthread, SuspendHandshake)
{
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(checking_loop, nullptr, &p, 0, 0, "checker"), 0);
	pause("run", 5);
	KT_EXPECT_GT(loops, 0);
	KT_EXPECT_EQ(kthread_suspend(p, 100), 0);
	// Taken only after kthread_suspend has returned 0. A count read earlier could still grow
	// before the checker parks.
	int frozen = loops;
	pause("frozen", 20);
	KT_EXPECT_EQ(loops, frozen);
	KT_EXPECT_EQ(kthread_resume(p), 0);
	pause("thawed", 5);
	KT_EXPECT_GT(loops, frozen);
}

KTEST(Kthread, SuspendTimesOutWhenNeverChecked)
{
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(never_checks, nullptr, &p, 0, 0, "deaf"), 0);
	kt_settle();
	int t0 = ticks;
	KT_EXPECT_EQ(kthread_suspend(p, 30), EWOULDBLOCK);
	KT_EXPECT_EQ(ticks - t0, 30);
	// The request is a pending SIGSTOP, and it outlives the timeout. Only kthread_resume takes it
	// back, so a caller whose suspend failed still has to resume.
	KT_EXPECT_TRUE(SIGISMEMBER(p->p_siglist, SIGSTOP));
	KT_EXPECT_EQ(kthread_resume(p), 0);
	KT_EXPECT_FALSE(SIGISMEMBER(p->p_siglist, SIGSTOP));
}

KTEST(Kthread, SuspendOfUserProcessIsRefused)
{
	KT_EXPECT_EQ(kthread_suspend(initproc, 10), EINVAL);
	// The refusal must come before the signal is posted, or init would be left with a stop
	// pending.
	KT_EXPECT_FALSE(SIGISMEMBER(initproc->p_siglist, SIGSTOP));
	KT_EXPECT_EQ(kthread_resume(initproc), EINVAL);
}

static struct proc *started_proc;
static int started_ran;
static void started_body(void)
{
	started_ran = 1;
	kthread_exit(0);
}
// The last field is where the start-up code stores the new process, which lets the test see that
// it was created.
static struct kproc_desc started_desc = {"fromdesc", started_body, &started_proc};
KPROC_START(fromdesc, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, &started_desc);

KTEST(Kthread, StartedFromDescriptor)
{
	KT_ASSERT_TRUE(started_proc != nullptr);
	kt_settle();
	KT_EXPECT_EQ(started_ran, 1);
	// The schedcpu process came the same way.
	bool found = false;
	struct proc *p;
	sx_slock(&allproc_lock);
	LIST_FOREACH(p, &allproc, p_list)
		if (strcmp(p->p_comm, "schedcpu") == 0 && (p->p_flag & P_KTHREAD))
			found = true;
	sx_sunlock(&allproc_lock);
	KT_EXPECT_TRUE(found);
}

KTEST(Thread, IdsStartAt100000AndAreReused)
{
	KT_EXPECT_EQ(thread0.td_tid, 100000);
	struct thread *a = thread_alloc();
	lwpid_t id = a->td_tid;
	KT_EXPECT_GT(id, 100000);
	KT_EXPECT_EQ(a->td_critnest, 1u);
	KT_EXPECT_EQ(a->td_state, TDS_INACTIVE);
	KT_EXPECT_TRUE(a->td_sleepqueue != nullptr);
	KT_EXPECT_TRUE(a->td_turnstile != nullptr);
	KT_EXPECT_NE(a->td_kstack, 0u);
	thread_free(a);
	struct thread *b = thread_alloc();
	// The freed id is handed out again at once instead of the next higher number.
	KT_EXPECT_EQ(b->td_tid, id);
	thread_free(b);
}

KTEST(Thread, DeadThreadsAreFreedInBatches)
{
	struct thread *a = thread_alloc();
	lwpid_t id = a->td_tid;
	thread_stash(a);
	// Parked with its id until the next allocation frees the batch.
	struct thread *b = thread_alloc();
	// Equal ids show that the stashed thread was freed before the new one chose its id.
	KT_EXPECT_EQ(b->td_tid, id);
	thread_free(b);
}

KTEST(Proc, ArgumentBlocksCountReferences)
{
	pargs_hold(nullptr);
	pargs_drop(nullptr);
	// The block starts with one reference, owned by the caller. The last pargs_drop below gives it
	// up, and pa must not be used after that.
	struct pargs *pa = pargs_alloc(10);
	KT_EXPECT_EQ(pa->ar_ref, 1u);
	KT_EXPECT_EQ(pa->ar_length, 10u);
	pargs_hold(pa);
	KT_EXPECT_EQ(pa->ar_ref, 2u);
	pargs_drop(pa);
	KT_EXPECT_EQ(pa->ar_ref, 1u);
	pargs_drop(pa);
}

KTEST(Proc, InferiorWalksParents)
{
	struct proc *me = curthread->td_proc;
	KT_EXPECT_EQ(inferior(me), 1);
	// proc0 is the parent of the test's own process, not a descendant.
	KT_EXPECT_EQ(inferior(&proc0), 0);
	KT_EXPECT_EQ(inferior(initproc), 0);
}

// The group and session are allocated from the kernel's own malloc types because enterpgrp takes
// both blocks over; the test never frees them.
MALLOC_DECLARE(M_PGRP);
MALLOC_DECLARE(M_SESSION);

KTEST(Proc, GroupsAndSessions)
{
	struct proc *p, *q;
	KT_ASSERT_EQ(kthread_create(just_exit, nullptr, &p, RFSTOPPED, 0, "leader"), 0);
	KT_ASSERT_EQ(kthread_create(just_exit, nullptr, &q, RFSTOPPED, 0, "member"), 0);
	struct pgrp *pg = (struct pgrp *)malloc(sizeof(*pg), M_PGRP, M_WAITOK | M_ZERO);
	struct session *sess = (struct session *)malloc(sizeof(*sess), M_SESSION, M_WAITOK | M_ZERO);
	sx_xlock(&proctree_lock);
	KT_EXPECT_EQ(enterpgrp(p, p->p_pid, pg, sess), 0);
	KT_EXPECT_TRUE(p->p_pgrp == pg);
	KT_EXPECT_TRUE(sess->s_leader == p);
	KT_EXPECT_EQ(sess->s_sid, p->p_pid);
	KT_EXPECT_EQ(sess->s_count, 1);
	// pgfind returns the group locked, so each successful lookup needs an unlock before the next
	// call that takes the group's lock.
	struct pgrp *found = pgfind(p->p_pid);
	KT_EXPECT_TRUE(found == pg);
	if (found != nullptr)
		mtx_unlock(&found->pg_mtx);
	KT_EXPECT_EQ(enterthispgrp(q, pg), 0);
	KT_EXPECT_TRUE(q->p_pgrp == pg);
	// The last member out deletes the group.
	leavepgrp(p);
	// q is still a member, so the group outlives its leader and is still found under the leader's
	// pid.
	KT_EXPECT_TRUE(pgfind(p->p_pid) == pg);
	mtx_unlock(&pg->pg_mtx);
	leavepgrp(q);
	KT_EXPECT_TRUE(pgfind(p->p_pid) == nullptr);
	sx_xunlock(&proctree_lock);
}
