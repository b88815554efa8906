// Fork: the process-table limit with its warnings and the overflow panic,
// and the process ids it hands out.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "tests/ktest.h"

#include <initializer_list>

static void never_runs(void *) { kthread_exit(0); }

// Whether a process, a group or a session has the id.
static bool id_in_use(pid_t id)
{
	bool used = false;
	struct proc *p;
	sx_slock(&allproc_lock);
	for (struct proclist *l : {&allproc, &zombproc}) {
		LIST_FOREACH(p, l, p_list) {
			struct pgrp *g = p->p_pgrp;
			if (p->p_pid == id || (g != nullptr && (g->pg_id == id ||
			    (g->pg_session != nullptr && g->pg_session->s_sid == id))))
				used = true;
		}
	}
	sx_sunlock(&allproc_lock);
	return used;
}

// Fills the table with stopped kernel processes; returns how many were made.
static int fill_table(int *last_error)
{
	int made = 0;
	for (;;) {
		struct proc *p;
		int error = kthread_create(never_runs, nullptr, &p, RFSTOPPED, 0, "filler");
		if (error != 0) {
			*last_error = error;
			return made;
		}
		made++;
	}
}

KTEST_BOOT(Fork, TableLimitRefusesWithEagain,
    {nullptr, {"kern.maxproc=60"}, nullptr, 0, "Process with Most Children- 0:swapper - Children - "})
{
	KT_ASSERT_EQ(maxproc, 60);
	int error = 0;
	int before = nprocs;
	int made = fill_table(&error);
	KT_EXPECT_EQ(error, EAGAIN);
	KT_EXPECT_EQ(made, 60 - before);
	KT_EXPECT_EQ(nprocs, 60);
	KT_EXPECT_EQ(talvo_overflow_count, 1);
	// A refusal waits half a second before it returns.
	int t0 = ticks;
	struct proc *p;
	KT_EXPECT_EQ(kthread_create(never_runs, nullptr, &p, RFSTOPPED, 0, "one more"), EAGAIN);
	KT_EXPECT_EQ(ticks - t0, hz / 2);
	KT_EXPECT_EQ(talvo_overflow_count, 2);
}

KTEST_BOOT(Fork, NearingTheLimitWarns,
    {nullptr, {"kern.maxproc=60"}, nullptr, 0, "nearing maxproc limit by uid 0, please see tuning(7) and login.conf(5).\n"})
{
	int error;
	fill_table(&error);
}

KTEST_BOOT(Fork, ExceedingTheLimitIsReported,
    {nullptr, {"kern.maxproc=60"}, nullptr, 0, "maxproc limit exceeded by uid 0, please see tuning(7) and login.conf(5).\n"})
{
	int error;
	fill_table(&error);
}

KTEST_BOOT(Fork, TwentyFirstRefusalInARowPanics,
    {nullptr, {"kern.maxproc=60"}, "Process Table Overflow - check syslog for problems"})
{
	int error;
	fill_table(&error);
	for (int i = 0; i < 25; i++) {
		struct proc *p;
		kthread_create(never_runs, nullptr, &p, RFSTOPPED, 0, "again");
	}
	ktest_fail(__FILE__, __LINE__, "no panic after %d refusals", talvo_overflow_count);
}

KTEST(Fork, ProcessIdsAreUniqueAndRise)
{
	struct proc *a, *b;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &a, RFSTOPPED, 0, "a"), 0);
	// The next id, past those the boot's processes hold.
	pid_t next = a->p_pid + 1;
	while (id_in_use(next))
		next++;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &b, RFSTOPPED, 0, "b"), 0);
	KT_EXPECT_EQ(b->p_pid, next);
	KT_EXPECT_EQ(lastpid, b->p_pid);
	// The id wraps below the maximum and skips what is in use.
	lastpid = PID_MAX - 1;
	struct proc *c;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &c, RFSTOPPED, 0, "c"), 0);
	KT_EXPECT_EQ(c->p_pid, 100);
	// Wrapping again finds 100 taken.
	lastpid = PID_MAX - 1;
	struct proc *d;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &d, RFSTOPPED, 0, "d"), 0);
	KT_EXPECT_EQ(d->p_pid, 101);
	// A high id request starts above 9 and leaves lastpid alone.
	int saved = lastpid;
	lastpid = 3;
	struct proc *e;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &e, RFSTOPPED | RFHIGHPID, 0, "e"), 0);
	KT_EXPECT_GE(e->p_pid, 10);
	KT_EXPECT_EQ(lastpid, 3);
	lastpid = saved;
}

// A kernel process that ends as soon as it starts, during the boot.
static struct proc *boot_exiter;
static pid_t boot_exiter_pid;
static void boot_exiter_body(void)
{
	boot_exiter_pid = curthread->td_proc->p_pid;
	kthread_exit(0);
}
static struct kproc_desc boot_exiter_desc = {"bootexiter", boot_exiter_body, &boot_exiter};
KPROC_START(bootexiter, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, &boot_exiter_desc);

// Ids only move forward: the id of a kernel process that ended at boot is
// not handed out again; each fork takes the first id after the last one
// that is not in use, so the ids the interrupt and idle processes hold
// (from 10 on) are passed over, and nothing else is.
KTEST(Fork, IdsAfterAKernelProcessEndsAtBoot)
{
	KT_ASSERT_TRUE(boot_exiter != nullptr);
	pid_t gone = boot_exiter_pid;
	KT_ASSERT_TRUE(gone > 0 && gone < lastpid);
	for (int i = 0; i < 20; i++) {
		int last = lastpid;
		struct proc *p;
		KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &p, RFSTOPPED, 0, "after%d", i), 0);
		KT_EXPECT_GT(p->p_pid, last);
		KT_EXPECT_NE(p->p_pid, gone);
		KT_EXPECT_EQ(lastpid, p->p_pid);
		for (pid_t id = last + 1; id < p->p_pid; id++)
			KT_EXPECT_TRUE(id_in_use(id));
	}
	// Once init has reaped it the ended process's id is free, but the ids
	// still go on from the last one.
	for (int i = 0; i < 10 && id_in_use(gone); i++)
		pause("reap", hz);
	KT_EXPECT_TRUE(!id_in_use(gone));
	int last = lastpid;
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(never_runs, nullptr, &p, RFSTOPPED, 0, "reaped"), 0);
	KT_EXPECT_EQ(p->p_pid, last + 1);
}
