// The scheduler: threads run in priority order, first in first out within a
// run-queue bucket, the idle thread when nothing else can; time-share
// priorities and the decay after a long sleep.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/runq.h"
#include "sys/sched.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

static struct kt_log order;

static void record_and_exit(void *arg)
{
	order.add(*(const char *)arg);
	kthread_exit(0);
}

KTEST(Sched, ThreadsRunInPriorityOrder)
{
	// Started in no particular order; equal priorities keep their start
	// order.
	kt_spawn(record_and_exit, (void *)"e", 200, "e");
	kt_spawn(record_and_exit, (void *)"c", 120, "c");
	kt_spawn(record_and_exit, (void *)"a", 80, "a");
	kt_spawn(record_and_exit, (void *)"d", 120, "d");
	kt_spawn(record_and_exit, (void *)"b", 100, "b");
	// Nothing runs while the body, at a better priority, keeps running:
	// there is no preemption in the kernel.
	KT_EXPECT_EQ(order.len, 0);
	KT_EXPECT_EQ(sched_runnable(), 1);
	kt_settle();
	KT_EXPECT_STREQ(order.text, "abcde");
}

KTEST(Sched, BucketIsFirstInFirstOut)
{
	// 160 to 163 share bucket 40: arrival order decides, not priority.
	kt_spawn(record_and_exit, (void *)"x", 163, "x");
	kt_spawn(record_and_exit, (void *)"y", 160, "y");
	kt_spawn(record_and_exit, (void *)"z", 159, "z");
	kt_settle();
	KT_EXPECT_STREQ(order.text, "zxy");
}

static int idle_switches_seen;

static void note_idle(void *)
{
	struct thread *idle = PCPU_GET(idlethread);
	idle_switches_seen = (int)idle->td_generation;
	kthread_exit(0);
}

KTEST(Sched, IdleRunsWhenNothingElseCan)
{
	struct thread *idle = PCPU_GET(idlethread);
	KT_ASSERT_TRUE(idle != nullptr);
	KT_EXPECT_EQ(idle->td_priority, PRI_MAX_IDLE);
	KT_EXPECT_TRUE(idle->td_flags & TDF_IDLETD);
	KT_EXPECT_TRUE(idle->td_proc->p_flag & P_NOLOAD);
	KT_EXPECT_STREQ(idle->td_proc->p_comm, "idle");

	// With another thread runnable the idle thread does not run...
	u_int before = idle->td_generation;
	kt_spawn(note_idle, nullptr, 100, "noter");
	kt_settle();
	KT_EXPECT_EQ((u_int)idle_switches_seen, before);
	// ...and once everyone sleeps it does, and time passes.
	int t0 = ticks;
	KT_EXPECT_EQ(pause("idle", 5), EWOULDBLOCK);
	KT_EXPECT_GT(idle->td_generation, before);
	KT_EXPECT_EQ(ticks - t0, 5);
}

KTEST(Sched, ChooseThreadGivesIdleOnEmptyQueue)
{
	// Everything else sleeps: the run queue is empty.
	kt_settle();
	KT_ASSERT_EQ(sched_runnable(), 0);
	mtx_lock_spin(&sched_lock);
	struct thread *td = choosethread();
	TD_SET_CAN_RUN(td);
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_TRUE(td == PCPU_GET(idlethread));
}

KTEST(Sched, TimeSharePriorityFromNiceAndEstcpu)
{
	struct {
		int nice;
		u_int estcpu;
		int pri;
	} cases[] = {
		{-20, 0, 160},     // raised to the bottom of the range
		{0, 0, 180},
		{0, 8, 181},
		{5, 80, 195},
		{20, 295, 223},    // clamped at the top
		{20, 0, 200},
	};
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(record_and_exit, (void *)"-", &p, RFSTOPPED, 0, "ts"), 0);
	struct ksegrp *kg = FIRST_KSEGRP_IN_PROC(p);
	kg->kg_pri_class = PRI_TIMESHARE;
	for (auto &c : cases) {
		p->p_nice = (int8_t)c.nice;
		kg->kg_estcpu = c.estcpu;
		mtx_lock_spin(&sched_lock);
		resetpriority(kg);
		mtx_unlock_spin(&sched_lock);
		KT_EXPECT_EQ((int)kg->kg_user_pri, c.pri);
	}
	// Other classes keep their user priority.
	kg->kg_pri_class = PRI_REALTIME;
	kg->kg_user_pri = 130;
	resetpriority(kg);
	KT_EXPECT_EQ((int)kg->kg_user_pri, 130);
}

KTEST(Sched, QuantumSetting)
{
	KT_EXPECT_EQ(sched_rr_interval(), hz / 10);
	KT_EXPECT_EQ(hogticks, 2 * sched_quantum);
	KT_EXPECT_EQ(sched_set_quantum_usec(999), EINVAL);
	KT_EXPECT_EQ(sched_quantum, hz / 10);
	KT_EXPECT_EQ(sched_set_quantum_usec(150000), 0);
	KT_EXPECT_EQ(sched_quantum, 150);
	KT_EXPECT_EQ(hogticks, 300);
}

KTEST(Sched, LongSleepDecaysOncePerMissedSecond)
{
	struct ksegrp kg;
	bzero(&kg, sizeof(kg));
	// With no load (loadfac 0) one decay step empties estcpu; 5 x 0 makes
	// any sleep of a second or more reset it.
	averunnable.ldavg[0] = 0;
	kg.kg_estcpu = 100;
	kg.kg_slptime = 3;
	updatepri(&kg);
	KT_EXPECT_EQ(kg.kg_estcpu, 0u);

	// A load of 1.0: loadfac 4096, each step keeps 2/3. Three seconds
	// asleep: slptime 2 after the first decrement, one step.
	averunnable.ldavg[0] = FSCALE;
	kg.kg_estcpu = 90;
	kg.kg_slptime = 3;
	updatepri(&kg);
	KT_EXPECT_EQ(kg.kg_estcpu, 60u);
	kg.kg_estcpu = 90;
	kg.kg_slptime = 5;
	updatepri(&kg);
	KT_EXPECT_EQ(kg.kg_estcpu, 26u);      // 90 -> 60 -> 40 -> 26
}

KTEST(Sched, LoadCountsRunnableAndRunningThreads)
{
	// The body runs; init, the swapper, schedcpu and idle sleep or are
	// not counted. Daemons started late in the boot (the task-queue
	// thread) reach their first sleep once the body lets them run.
	kt_settle();
	int base = sched_load();
	KT_EXPECT_EQ(base, 1);
	kt_spawn(record_and_exit, (void *)"1", 100, "l1");
	kt_spawn(record_and_exit, (void *)"2", 100, "l2");
	KT_EXPECT_EQ(sched_load(), 3);
	kt_settle();
	KT_EXPECT_EQ(sched_load(), 1);
}
