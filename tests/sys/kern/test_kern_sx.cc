// Shared/exclusive locks: the lock word through contention, the hand-over
// from a writer to the waiting readers and from the last reader to the
// waiting writers, interruptible waits, and the writer-favouring wsx.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/wsx.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

static struct sx sxl;
static int gate;
static struct kt_log seen;

static void sx_reader(void *arg)
{
	sx_slock(&sxl);
	seen.add(*(const char *)arg);
	tsleep(&gate, 0, "gate", 0);
	seen.add('-');
	sx_sunlock(&sxl);
	kthread_exit(0);
}

static void sx_writer(void *arg)
{
	sx_xlock(&sxl);
	seen.add(*(const char *)arg);
	sx_xunlock(&sxl);
	kthread_exit(0);
}

KTEST(Sx, WriterReleaseWakesReadersAndLastReaderWakesWriter)
{
	sx_init(&sxl, "handover");
	sx_xlock(&sxl);
	uint32_t me = td_lockword(curthread);
	kt_spawn(sx_reader, (void *)"r", 100, "r1");
	kt_spawn(sx_writer, (void *)"W", 100, "w");
	kt_spawn(sx_reader, (void *)"s", 100, "r2");
	kt_settle();
	KT_EXPECT_EQ(sxl.sx_lock, me | SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS);
	KT_EXPECT_EQ(sleepq_count(&sxl, SQ_SHARED_QUEUE), 2);
	KT_EXPECT_EQ(sleepq_count(&sxl, SQ_EXCLUSIVE_QUEUE), 1);

	// Free with writers still asleep; only the readers were woken.
	sx_xunlock(&sxl);
	KT_EXPECT_EQ(sxl.sx_lock, SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS);
	KT_EXPECT_EQ(sleepq_count(&sxl, SQ_SHARED_QUEUE), 0);
	KT_EXPECT_EQ(sleepq_count(&sxl, SQ_EXCLUSIVE_QUEUE), 1);
	kt_settle();
	// Both readers hold it shared, writers waiting or not.
	KT_EXPECT_STREQ(seen.text, "rs");
	KT_EXPECT_EQ(sxl.sx_lock, 2 * SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS);

	// The last reader stores 1 and wakes the writer.
	wakeup(&gate);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "rs--W");
	KT_EXPECT_EQ(sxl.sx_lock, SX_LOCK_UNLOCKED);
}

KTEST(Sx, LastReaderWithWriterWaitingWakesIt)
{
	sx_init(&sxl, "last reader");
	sx_slock(&sxl);
	kt_spawn(sx_writer, (void *)"W", 100, "w");
	kt_settle();
	KT_EXPECT_EQ(sxl.sx_lock, SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS);
	sx_sunlock(&sxl);
	KT_EXPECT_EQ(sxl.sx_lock, SX_LOCK_UNLOCKED);
	kt_settle();
	KT_EXPECT_STREQ(seen.text, "W");
}

KTEST(Sx, RecursionUpgradeAndDowngrade)
{
	struct sx s;
	sx_init(&s, "ops");
	sx_xlock(&s);
	sx_xlock(&s);
	KT_EXPECT_EQ(s.sx_recurse, 1u);
	KT_EXPECT_TRUE(s.sx_lock & SX_LOCK_RECURSED);
	sx_assert(&s, SA_XLOCKED | SA_RECURSED);
	sx_xunlock(&s);
	KT_EXPECT_EQ(s.sx_lock, td_lockword(curthread));
	sx_assert(&s, SA_XLOCKED | SA_NOTRECURSED);
	// A try-exclusive by the owner recurses only with SX_RECURSE.
	KT_EXPECT_EQ(sx_try_xlock(&s), 0);
	sx_downgrade(&s);
	KT_EXPECT_EQ(s.sx_lock, SX_ONE_SHARER | SX_LOCK_SHARED);
	KT_EXPECT_EQ(sx_try_slock(&s), 1);
	// Two sharers: no upgrade, both holds stay.
	KT_EXPECT_EQ(sx_try_upgrade(&s), 0);
	KT_EXPECT_EQ(s.sx_lock, 2 * SX_ONE_SHARER | SX_LOCK_SHARED);
	sx_sunlock(&s);
	KT_EXPECT_EQ(sx_try_upgrade(&s), 1);
	KT_EXPECT_TRUE(sx_xlocked(&s));
	sx_xunlock(&s);
	KT_EXPECT_EQ(s.sx_lock, SX_LOCK_UNLOCKED);

	struct sx r;
	sx_init_flags(&r, "recurse", SX_RECURSE);
	KT_EXPECT_EQ(sx_try_xlock(&r), 1);
	KT_EXPECT_EQ(sx_try_xlock(&r), 1);
	KT_EXPECT_EQ(r.sx_recurse, 1u);
	sx_xunlock(&r);
	sx_xunlock(&r);
	sx_destroy(&r);
	KT_EXPECT_EQ(r.sx_lock, SX_LOCK_DESTROYED);
}

KTEST(Sx, HeaderFlagsFromOptions)
{
	struct sx s;
	sx_init_flags(&s, "flags", SX_DUPOK | SX_QUIET | SX_NOWITNESS | SX_RECURSE);
	uint32_t f = s.lock_object.lo_flags;
	KT_EXPECT_EQ(f & (LO_RECURSABLE | LO_SLEEPABLE | LO_UPGRADABLE), LO_RECURSABLE | LO_SLEEPABLE | LO_UPGRADABLE);
	KT_EXPECT_TRUE(f & LO_DUPOK);
	KT_EXPECT_TRUE(f & LO_QUIET);
	KT_EXPECT_FALSE(f & LO_WITNESS);
	KT_EXPECT_TRUE(f & (uint32_t)SX_RECURSE);
	KT_EXPECT_EQ(lock_class_index(&s.lock_object), 2u);
}

static int xlock_result = -1;

static void sx_interruptible_writer(void *)
{
	struct sigacts *ps = curthread->td_proc->p_sigacts;
	mtx_lock(&ps->ps_mtx);
	SIGADDSET(ps->ps_sigintr, SIGUSR1);
	mtx_unlock(&ps->ps_mtx);
	xlock_result = sx_xlock_sig(&sxl);
	kthread_exit(0);
}

KTEST(Sx, InterruptedExclusiveWaitHoldsNothing)
{
	sx_init(&sxl, "interruptible");
	sx_slock(&sxl);
	struct thread *td = kt_spawn(sx_interruptible_writer, nullptr, 100, "w");
	kt_settle();
	KT_ASSERT_TRUE(TD_IS_SLEEPING(td));
	PROC_LOCK(td->td_proc);
	psignal(td->td_proc, SIGUSR1);
	PROC_UNLOCK(td->td_proc);
	kt_settle();
	KT_EXPECT_EQ(xlock_result, EINTR);
	// The waiter bit it left makes the last sharer's release take the slow
	// path; it still ends unlocked.
	sx_sunlock(&sxl);
	KT_EXPECT_EQ(sxl.sx_lock, SX_LOCK_UNLOCKED);
}

KTEST_BOOT(Sx, DowngradeOfRecursedLockPanics, {nullptr, {}, "downgrade of a recursed lock"})
{
	static struct sx s;
	sx_init(&s, "recursed");
	sx_xlock(&s);
	sx_xlock(&s);
	sx_downgrade(&s);
}

KTEST_BOOT(Sx, AssertUnknownClaimPanics, {nullptr, {}, "Unknown sx lock assertion: 40 @ t.c:3"})
{
	static struct sx s;
	sx_init(&s, "claims");
	_sx_assert(&s, 40, "t.c", 3);
}

KTEST_BOOT(Sx, AssertSharedPanics, {nullptr, {}, "Lock claims not share locked @ t.c:4\n"})
{
	static struct sx s;
	sx_init(&s, "claims");
	sx_xlock(&s);
	_sx_assert(&s, SA_SLOCKED, "t.c", 4);
}

KTEST_BOOT(Sx, ReleaseOfAnotherThreadsHoldPanics, {nullptr, {}, "Lock taken not exclusively locked @ t.c:5\n"})
{
	static struct sx s;
	sx_init(&s, "taken");
	_sx_xunlock(&s, "t.c", 5);
}

KTEST(Sx, StaticDeclarations)
{
	// The start-up declarations of the process tables.
	KT_EXPECT_STREQ(allproc_lock.lock_object.lo_name, "allproc");
	KT_EXPECT_STREQ(proctree_lock.lock_object.lo_name, "proctree");
	KT_EXPECT_EQ(allproc_lock.sx_lock, SX_LOCK_UNLOCKED);
}

static struct wsx wl;
static struct kt_log wsx_seen;

static void wsx_reader(void *arg)
{
	wsx_slock(&wl);
	wsx_seen.add(*(const char *)arg);
	wsx_sunlock(&wl);
	kthread_exit(0);
}

static void wsx_writer(void *arg)
{
	wsx_xlock(&wl);
	wsx_seen.add(*(const char *)arg);
	tsleep(&gate, 0, "wgate", 0);
	wsx_xunlock(&wl);
	kthread_exit(0);
}

KTEST(Wsx, WaitingWriterBlocksNewReaders)
{
	wsx_init(&wl);
	wsx_slock(&wl);
	kt_spawn(wsx_writer, (void *)"W", 100, "w");
	kt_settle();
	KT_EXPECT_EQ(wl.wsx_excl_waiters, 1);
	KT_EXPECT_EQ(wl.wsx_xdepth, 0);
	// A reader arriving while the writer only waits sleeps.
	kt_spawn(wsx_reader, (void *)"r", 100, "r");
	kt_settle();
	KT_EXPECT_EQ(wl.wsx_shared_waiters, 1);
	KT_EXPECT_EQ(wsx_seen.len, 0);
	// The last reader wakes the writer; the new reader waits for its release.
	wsx_sunlock(&wl);
	kt_settle();
	KT_EXPECT_STREQ(wsx_seen.text, "W");
	KT_EXPECT_TRUE(wl.wsx_owner != nullptr);
	wakeup(&gate);
	kt_settle();
	KT_EXPECT_STREQ(wsx_seen.text, "Wr");
	KT_EXPECT_EQ(wl.wsx_shared, 0);
	KT_EXPECT_EQ(wl.wsx_xdepth, 0);
	KT_EXPECT_TRUE(wl.wsx_owner == nullptr);
}

KTEST(Wsx, ExclusiveHolderRecurses)
{
	wsx_init(&wl);
	wsx_xlock(&wl);
	wsx_xlock(&wl);
	KT_EXPECT_EQ(wl.wsx_xdepth, 2);
	wsx_xunlock(&wl);
	KT_EXPECT_TRUE(wl.wsx_owner == curthread);
	wsx_xunlock(&wl);
	KT_EXPECT_TRUE(wl.wsx_owner == nullptr);
	KT_EXPECT_STREQ(wl.wsx_interlock.lock_object.lo_name, "qzv spin mutex");
}

KTEST_BOOT(Wsx, ExclusiveReleaseWithSharedHoldPanics, {nullptr, {}, "illegal sx count 1 for xunlock\n"})
{
	wsx_init(&wl);
	wsx_slock(&wl);
	wsx_xunlock(&wl);
}

KTEST_BOOT(Wsx, NullLockPanics, {nullptr, {}, "wsx_init, sx null\n"})
{
	wsx_init(nullptr);
}
