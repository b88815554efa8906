// Turnstiles: contested mutexes block their waiters in priority order and
// lend the best waiter's priority to the owner, down a chain of owners, and
// take it back when the locks are released.
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/turnstile.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

static struct mtx m1, m2;
static int step;
static volatile int release_m2;
static struct thread *t1, *t2, *t3;
static int t3_pri_after_release, t2_pri_after_m1, t1_pri_with_m1;
static struct kt_log events;

// Owns m2 and stays runnable, not running, until told to let go.
static void chain_t3(void *)
{
	mtx_lock(&m2);
	events.add('3');
	wakeup(&step);
	while (!release_m2)
		kt_yield();
	mtx_unlock(&m2);
	t3_pri_after_release = curthread->td_priority;
	events.add('r');
	kthread_exit(0);
}

// Owns m1 and blocks on m2.
static void chain_t2(void *)
{
	mtx_lock(&m1);
	events.add('2');
	wakeup(&step);
	mtx_lock(&m2);
	events.add('b');
	mtx_unlock(&m2);
	mtx_unlock(&m1);
	t2_pri_after_m1 = curthread->td_priority;
	kthread_exit(0);
}

// Blocks on m1.
static void chain_t1(void *)
{
	events.add('1');
	wakeup(&step);
	mtx_lock(&m1);
	t1_pri_with_m1 = curthread->td_priority;
	events.add('a');
	mtx_unlock(&m1);
	kthread_exit(0);
}

KTEST(Turnstile, LendingChainRaisesAndRestores)
{
	mtx_init(&m1, "chain m1", nullptr, MTX_DEF);
	mtx_init(&m2, "chain m2", nullptr, MTX_DEF);

	t3 = kt_spawn(chain_t3, nullptr, 150, "t3");
	tsleep(&step, 0, "step", 0);
	KT_ASSERT_EQ(mtx_owner(&m2), t3);

	t2 = kt_spawn(chain_t2, nullptr, 120, "t2");
	tsleep(&step, 0, "step", 0);
	// t2 blocked on m2 and lent its priority to t3.
	KT_EXPECT_TRUE(TD_ON_LOCK(t2));
	KT_EXPECT_EQ(t3->td_priority, 120);
	KT_EXPECT_TRUE(t3->td_flags & TDF_BORROWING);
	KT_EXPECT_TRUE(m2.mtx_lock & MTX_CONTESTED);

	t1 = kt_spawn(chain_t1, nullptr, 90, "t1");
	tsleep(&step, 0, "step", 0);
	// t1 blocked on m1: lent to t2, and through m2 on to t3.
	KT_EXPECT_TRUE(TD_ON_LOCK(t1));
	KT_EXPECT_EQ(t2->td_priority, 90);
	KT_EXPECT_EQ(t3->td_priority, 90);
	KT_EXPECT_EQ(t2->td_base_pri, 120);
	KT_EXPECT_EQ(t3->td_base_pri, 150);

	release_m2 = 1;
	pause("chain", 1);
	// t3 gave m2 back and its own priority with it; the releases handed the
	// processor to the better waiter at once: t2 took m2 before t3 went on.
	KT_EXPECT_EQ(t3_pri_after_release, 150);
	KT_EXPECT_EQ(t2_pri_after_m1, 120);
	KT_EXPECT_EQ(t1_pri_with_m1, 90);
	KT_EXPECT_STREQ(events.text, "321bar");
	KT_EXPECT_EQ(m1.mtx_lock, MTX_UNOWNED);
	KT_EXPECT_EQ(m2.mtx_lock, MTX_UNOWNED);
}

static struct mtx qm;
static struct kt_log qorder;

static void queue_waiter(void *arg)
{
	wakeup(&step);
	mtx_lock(&qm);
	qorder.add(*(const char *)arg);
	mtx_unlock(&qm);
	kthread_exit(0);
}

KTEST(Turnstile, WaitersQueueInPriorityOrder)
{
	mtx_init(&qm, "queued", nullptr, MTX_DEF);
	struct thread *me = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(me, 150);
	mtx_unlock_spin(&sched_lock);
	mtx_lock(&qm);
	// 100, 80, 100 block in that order: the queue is 80, then the two 100s
	// in arrival order, and the owner borrows the best priority.
	kt_spawn(queue_waiter, (void *)"x", 100, "x");
	tsleep(&step, 0, "step", 0);
	KT_EXPECT_EQ(me->td_priority, 100);
	kt_spawn(queue_waiter, (void *)"y", 80, "y");
	tsleep(&step, 0, "step", 0);
	kt_spawn(queue_waiter, (void *)"z", 100, "z");
	tsleep(&step, 0, "step", 0);
	KT_EXPECT_EQ(me->td_priority, 80);
	KT_EXPECT_EQ(me->td_base_pri, 150);
	turnstile_lock(&qm.lock_object);
	struct turnstile *ts = turnstile_lookup(&qm.lock_object);
	KT_ASSERT_TRUE(ts != nullptr);
	struct thread *first = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
	KT_EXPECT_STREQ(first->td_proc->p_comm, "y");
	KT_EXPECT_STREQ(TAILQ_NEXT(first, td_lockq)->td_proc->p_comm, "x");
	KT_EXPECT_STREQ(TAILQ_NEXT(TAILQ_NEXT(first, td_lockq), td_lockq)->td_proc->p_comm, "z");
	KT_EXPECT_TRUE(turnstile_owner(ts) == me);
	turnstile_release(&qm.lock_object);

	// The release wakes all of them, takes the lent priority back and hands
	// the processor to the best waiter at once; the rest compete again.
	mtx_unlock(&qm);
	KT_EXPECT_EQ(me->td_priority, 150);
	KT_EXPECT_STREQ(qorder.text, "yxz");
	mtx_lock_spin(&sched_lock);
	sched_prio(me, PVM);
	mtx_unlock_spin(&sched_lock);
}

static struct mtx own_a, own_b;

static void block_on(void *arg)
{
	struct mtx *m = (struct mtx *)arg;
	wakeup(&step);
	mtx_lock(m);
	mtx_unlock(m);
	kthread_exit(0);
}

KTEST(Turnstile, ReleaseKeepsLendingOfLocksStillHeld)
{
	mtx_init(&own_a, "own a", nullptr, MTX_DEF);
	mtx_init(&own_b, "own b", nullptr, MTX_DEF);
	struct thread *me = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(me, 140);
	mtx_unlock_spin(&sched_lock);
	mtx_lock(&own_a);
	mtx_lock(&own_b);
	kt_spawn(block_on, &own_a, 100, "wa");
	tsleep(&step, 0, "step", 0);
	kt_spawn(block_on, &own_b, 90, "wb");
	tsleep(&step, 0, "step", 0);
	KT_EXPECT_EQ(me->td_priority, 90);
	// Giving back b leaves the lending of a's waiter in force. The hand-off
	// runs the better waiter at once, and the body continues after it.
	mtx_unlock(&own_b);
	KT_EXPECT_EQ(me->td_priority, 100);
	mtx_unlock(&own_a);
	KT_EXPECT_EQ(me->td_priority, 140);
	KT_EXPECT_FALSE(me->td_flags & TDF_BORROWING);
	mtx_lock_spin(&sched_lock);
	sched_prio(me, PVM);
	mtx_unlock_spin(&sched_lock);
}

static struct rwlock rwl;

static void rw_writer(void *)
{
	wakeup(&step);
	rw_wlock(&rwl);
	rw_wunlock(&rwl);
	kthread_exit(0);
}

KTEST(Turnstile, ReaderHeldLockLendsNothing)
{
	rw_init(&rwl, "read held");
	struct thread *me = curthread;
	mtx_lock_spin(&sched_lock);
	sched_prio(me, 140);
	mtx_unlock_spin(&sched_lock);
	rw_rlock(&rwl);
	int nullowners = turnstile_nullowners;
	kt_spawn(rw_writer, nullptr, 90, "w");
	tsleep(&step, 0, "step", 0);
	// The writer waits with no owner to lend to.
	KT_EXPECT_EQ(me->td_priority, 140);
	KT_EXPECT_EQ(turnstile_nullowners, nullowners);
	rw_runlock(&rwl);
	mtx_lock_spin(&sched_lock);
	sched_prio(me, PVM);
	mtx_unlock_spin(&sched_lock);
	pause("w", 1);
	KT_EXPECT_EQ(rwl.rw_lock, RW_UNLOCKED);
}

static struct mtx sleeper_lock;

static void sleep_holding(void *)
{
	mtx_lock(&sleeper_lock);
	wakeup(&step);
	tsleep(&sleeper_lock, 0, "holds", 0);
	kthread_exit(0);
}

// A thread asleep with a mutex held is found by the next waiter's lending.
KTEST_BOOT(Turnstile, SleepingOwnerPanics, {nullptr, {}, "sleeping thread", 0, "owns a non-sleepable lock"})
{
	mtx_init(&sleeper_lock, "held asleep", nullptr, MTX_DEF);
	kt_spawn(sleep_holding, nullptr, 100, "sleeper");
	tsleep(&step, 0, "step", 0);
	pause("s", 1);
	mtx_lock(&sleeper_lock);
}
