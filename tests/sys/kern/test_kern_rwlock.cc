// Reader/writer locks: the lock word through recursion, try operations,
// upgrade and downgrade, and the hand-over between readers and writers.
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/turnstile.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

// The spawned threads and the test thread share this lock, the channel readers sleep on, and a log
// of who got in. A letter in the log means that thread holds the lock, and a dash means a reader
// is about to let go. The tests compare the whole text and none clears it, so each must start with
// an empty log.
static struct rwlock rw;
static int gate;
static struct kt_log seen;

// Keeps its read hold while asleep on the gate, so a test decides when each reader leaves by
// waking it. The dash is logged before the release, which puts it ahead of the letter of any
// writer that release lets in.
static void reader(void *arg)
{
	rw_rlock(&rw);
	seen.add(*(const char *)arg);
	tsleep(&gate, 0, "gate", 0);
	seen.add('-');
	rw_runlock(&rw);
	kthread_exit(0);
}

// A write holder must not sleep: it lets the others run by dropping below
// them for one switch.
static void yield_to_others(void)
{
	struct thread *me = curthread;
	u_char pri = me->td_priority;
	// sched_lock stays held from the priority change through the switch and the restore. A larger
	// number is a weaker priority, so at 200 the threads spawned at 100 run first and block on the
	// lock.
	mtx_lock_spin(&sched_lock);
	sched_prio(me, 200);
	mi_switch(SW_VOL, nullptr);
	sched_prio(me, pri);
	mtx_unlock_spin(&sched_lock);
}

static void writer(void *arg)
{
	rw_wlock(&rw);
	seen.add(*(const char *)arg);
	rw_wunlock(&rw);
	kthread_exit(0);
}

KTEST(RwLock, OperationsOnTheLockWord)
{
	struct rwlock l;
	rw_init_flags(&l, "word", RW_RECURSE);
	uint32_t me = td_lockword(curthread);
	struct {
		const char *what;
		uint32_t word;
	} steps[6];
	int n = 0;
	rw_rlock(&l);
	rw_rlock(&l);
	// Words are captured right after each operation and compared together further down.
	steps[n++] = {"two readers", l.rw_lock};
	KT_EXPECT_EQ(rw_try_upgrade(&l), 0);          // not the sole reader
	rw_runlock(&l);
	steps[n++] = {"one reader", l.rw_lock};
	// Fails although the only reader is this thread; a read hold becomes a write hold only through
	// the upgrade.
	KT_EXPECT_EQ(rw_try_wlock(&l), 0);
	KT_EXPECT_EQ(rw_try_upgrade(&l), 1);
	steps[n++] = {"upgraded", l.rw_lock};
	// A try-write by the owner recurses with RW_RECURSE.
	KT_EXPECT_EQ(rw_try_wlock(&l), 1);
	steps[n++] = {"recursed", l.rw_lock};
	rw_assert(&l, RA_WLOCKED | RA_RECURSED);
	rw_wunlock(&l);                              // only the recursion
	steps[n++] = {"unrecursed", l.rw_lock};
	rw_downgrade(&l);
	steps[n++] = {"downgraded", l.rw_lock};
	uint32_t want[6] = {RW_UNLOCKED + 2 * RW_ONE_READER, RW_UNLOCKED + RW_ONE_READER, me,
		me | RW_LOCK_RECURSED, me, RW_UNLOCKED + RW_ONE_READER};
	for (int i = 0; i < n; i++)
		if (steps[i].word != want[i])
			ktest_fail(__FILE__, __LINE__, "%s: word %#x, want %#x", steps[i].what, steps[i].word, want[i]);
	// Adds a second read hold to the one left by the downgrade, hence the two releases below.
	KT_EXPECT_EQ(rw_try_rlock(&l), 1);
	rw_assert(&l, RA_RLOCKED);
	rw_runlock(&l);
	rw_runlock(&l);
	KT_EXPECT_EQ(l.rw_lock, RW_UNLOCKED);
	rw_destroy(&l);
	KT_EXPECT_EQ(l.rw_lock, RW_DESTROYED);
}

KTEST(RwLock, SecondReaderReleaseWakesTheWriter)
{
	rw_init(&rw, "readers");
	kt_spawn(reader, (void *)"a", 100, "a");
	kt_spawn(reader, (void *)"b", 100, "b");
	kt_spawn(writer, (void *)"W", 100, "w");
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "ab");
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED + 2 * RW_ONE_READER + RW_LOCK_WRITE_WAITERS);
	wakeup_one(&gate);
	kt_settle();
	// The first release only counts down.
	KT_EXPECT_STREQ(seen.text, "ab-");
	// The count went from two to one and the waiters bit stayed, so the writer still sleeps.
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED + RW_ONE_READER + RW_LOCK_WRITE_WAITERS);
	wakeup_one(&gate);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "ab--W");
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED);
}

KTEST(RwLock, WriteReleaseWakesReadersFirst)
{
	rw_init(&rw, "writer first");
	rw_wlock(&rw);
	// The writer queues before the reader, so the reader getting in first cannot be due to arrival
	// order.
	kt_spawn(writer, (void *)"W", 100, "w");
	kt_spawn(reader, (void *)"a", 100, "a");
	yield_to_others();
	KT_EXPECT_EQ(rw.rw_lock, td_lockword(curthread) | RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS);
	rw_wunlock(&rw);
	// Readers only, the write-waiters bit kept.
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED | RW_LOCK_WRITE_WAITERS);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "a");
	wakeup(&gate);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "a-W");
}

KTEST(RwLock, DowngradeWakesWaitingReaders)
{
	rw_init(&rw, "downgrade");
	rw_wlock(&rw);
	kt_spawn(reader, (void *)"a", 100, "a");
	yield_to_others();
	rw_downgrade(&rw);
	// Only this thread's hold is counted yet; the woken reader adds its own once it runs, making
	// two.
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED + RW_ONE_READER);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "a");
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED + 2 * RW_ONE_READER);
	rw_runlock(&rw);
	wakeup(&gate);
	kt_settle();
	KT_EXPECT_EQ(rw.rw_lock, RW_UNLOCKED);
}

KTEST(RwLock, FreedWithWritersWaitingIsClaimed)
{
	// A writer finding 5 (free, writers asleep) takes it and inherits the
	// sleeping writers and their priority.
	rw_init(&rw, "claimed");
	rw_rlock(&rw);
	kt_spawn(writer, (void *)"W", 90, "w");
	kt_settle();
	KT_ASSERT_EQ(rw.rw_lock, RW_UNLOCKED + RW_ONE_READER + RW_LOCK_WRITE_WAITERS);
	// Made free by hand, as a release racing with a new writer leaves it.
	rw.rw_lock = RW_UNLOCKED | RW_LOCK_WRITE_WAITERS;
	// The read hold was dropped by storing the word instead of calling rw_runlock, so the thread's
	// count of held locks is corrected by hand.
	curthread->td_locks--;
	struct thread *me = curthread;
	u_char pri = me->td_priority;
	mtx_lock_spin(&sched_lock);
	// Weaker than the sleeping writer's 90, so the inherited priority shows: 120 becomes 90 on the
	// claim and returns to 120 on release.
	sched_prio(me, 120);
	mtx_unlock_spin(&sched_lock);
	rw_wlock(&rw);
	KT_EXPECT_EQ(rw.rw_lock, td_lockword(me) | RW_LOCK_WRITE_WAITERS);
	KT_EXPECT_EQ(me->td_priority, 90);
	rw_wunlock(&rw);
	KT_EXPECT_EQ(me->td_priority, 120);
	mtx_lock_spin(&sched_lock);
	sched_prio(me, pri);
	mtx_unlock_spin(&sched_lock);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "W");
}

KTEST_BOOT(RwLock, DowngradeOfRecursedLockPanics, {nullptr, {}, "downgrade of a recursed lock"})
{
	rw_init(&rw, "recursed");
	rw_wlock(&rw);
	rw_wlock(&rw);
	rw_downgrade(&rw);
}

KTEST_BOOT(RwLock, UnknownAssertionPanics, {nullptr, {}, "Unknown rw lock assertion: 10 @ t.c:2"})
{
	rw_init(&rw, "claims");
	// Calling the function directly fixes the file and line that appear in the expected panic
	// text.
	_rw_assert(&rw, RA_RLOCKED | RA_RECURSED, "t.c", 2);
}

KTEST_BOOT(RwLock, AssertReadPanics, {nullptr, {}, "Lock claims not read locked @ t.c:3\n"})
{
	rw_init(&rw, "claims");
	// The lock is initialized but never taken, so the claim of a read hold fails.
	_rw_assert(&rw, RA_RLOCKED, "t.c", 3);
}
