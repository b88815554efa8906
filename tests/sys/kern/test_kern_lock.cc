// Lock-manager locks: the request table, draining, waits and the misuses
// that panic.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/lockmgr.h"
#include "sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

// One request on a lock prepared by a sequence of earlier ones, all made
// by the test thread.
struct lk_case {
	// Printed when a case fails, as all cases share one failure line.
	const char *what;
	u_int setup[3];          // requests run first; 0 ends
	u_int request;
	int error;
	int status;              // lockstatus for the caller afterwards
	int shares, excl;
	// All bits in flags_set must be on afterwards and all bits in flags_clear off; 0 checks
	// nothing.
	uint32_t flags_set, flags_clear;
};

KTEST(Lockmgr, RequestTable)
{
	// Two rows need arithmetic. A shared request by a holder with two exclusive holds turns both
	// into shares and adds its own: 2 + 1 = 3. A no-wait upgrade with two shares fails with EBUSY
	// but has already given up the caller's share, which leaves 1.
	static const lk_case cases[] = {
		{"shared on a free lock", {0}, LK_SHARED, 0, (int)LK_SHARED, 1, 0, LK_SHARE_NONZERO, LK_HAVE_EXCL},
		{"exclusive on a free lock", {0}, LK_EXCLUSIVE, 0, (int)LK_EXCLUSIVE, 0, 1, LK_HAVE_EXCL, LK_SHARE_NONZERO},
		{"exclusive no-wait with a share", {LK_SHARED}, LK_EXCLUSIVE | LK_NOWAIT, EBUSY, (int)LK_SHARED, 1, 0,
		    LK_SHARE_NONZERO, LK_HAVE_EXCL | LK_WANT_EXCL},
		{"shared by the holder becomes shares", {LK_EXCLUSIVE, LK_EXCLUSIVE | LK_CANRECURSE}, LK_SHARED, 0,
		    (int)LK_SHARED, 3, 0, LK_SHARE_NONZERO, LK_HAVE_EXCL},
		{"recursion with can-recurse", {LK_EXCLUSIVE}, LK_EXCLUSIVE | LK_CANRECURSE, 0, (int)LK_EXCLUSIVE, 0, 2,
		    LK_HAVE_EXCL, 0},
		{"recursion no-wait without can-recurse", {LK_EXCLUSIVE}, LK_EXCLUSIVE | LK_NOWAIT, EBUSY,
		    (int)LK_EXCLUSIVE, 0, 1, LK_HAVE_EXCL, 0},
		{"downgrade", {LK_EXCLUSIVE}, LK_DOWNGRADE, 0, (int)LK_SHARED, 1, 0, LK_SHARE_NONZERO, LK_HAVE_EXCL},
		{"upgrade of the only share", {LK_SHARED}, LK_UPGRADE, 0, (int)LK_EXCLUSIVE, 0, 1, LK_HAVE_EXCL,
		    LK_SHARE_NONZERO | LK_WANT_UPGRADE},
		{"upgrade no-wait with another share", {LK_SHARED, LK_SHARED}, LK_UPGRADE | LK_NOWAIT, EBUSY,
		    (int)LK_SHARED, 1, 0, LK_SHARE_NONZERO, LK_HAVE_EXCL},
		{"exclusive upgrade", {LK_SHARED}, LK_EXCLUPGRADE, 0, (int)LK_EXCLUSIVE, 0, 1, LK_HAVE_EXCL, 0},
		{"release of an exclusive hold", {LK_EXCLUSIVE}, LK_RELEASE, 0, 0, 0, 0, 0, LK_HAVE_EXCL},
		{"release of one share", {LK_SHARED, LK_SHARED}, LK_RELEASE, 0, (int)LK_SHARED, 1, 0,
		    LK_SHARE_NONZERO, 0},
		{"drain of an idle lock", {0}, LK_DRAIN, 0, (int)LK_EXCLUSIVE, 0, 1, LK_DRAINING | LK_HAVE_EXCL, 0},
		{"drain no-wait of a shared lock", {LK_SHARED}, LK_DRAIN | LK_NOWAIT, EBUSY, (int)LK_SHARED, 1, 0,
		    LK_SHARE_NONZERO, LK_DRAINING},
		{"no-share lock turns shared into exclusive", {0}, LK_SHARED | LK_NOSHARE, 0, (int)LK_EXCLUSIVE, 0, 1,
		    LK_HAVE_EXCL, 0},
	};
	struct thread *td = curthread;
	for (const lk_case &c : cases) {
		struct lockmgr_lock lk;
		// LK_NOSHARE belongs to the lock, not to a request. The table carries it in the request
		// column, so it is handed to lockinit here and masked out of the lockmgr call below.
		lockinit(&lk, PVFS, "lktest", 0, (c.request & LK_NOSHARE) ? (int)LK_NOSHARE : 0);
		// Taken before the setup requests, so that the difference below covers their holds too.
		uint16_t locks = td->td_locks;
		for (u_int r : c.setup)
			if (r != 0)
				KT_EXPECT_EQ(lockmgr(&lk, r, nullptr, td), 0);
		int error = lockmgr(&lk, c.request & ~LK_NOSHARE, nullptr, td);
		int status = lockstatus(&lk, td);
		if (error != c.error || status != c.status || lk.lk_sharecount != c.shares ||
		    lk.lk_exclusivecount != c.excl || (lk.lk_flags & c.flags_set) != c.flags_set ||
		    (lk.lk_flags & c.flags_clear) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: error %d status %d shares %d excl %d flags %#x", c.what,
			    error, status, lk.lk_sharecount, lk.lk_exclusivecount, lk.lk_flags);
		// Every hold counts once in the thread.
		KT_EXPECT_EQ(td->td_locks - locks, lk.lk_sharecount + lk.lk_exclusivecount);
		// The holds are not released, so the count is put back to keep them out of the next case.
		td->td_locks = locks;
	}
}

KTEST(Lockmgr, StatusForOthersAndTheKernel)
{
	struct lockmgr_lock lk;
	lockinit(&lk, PVFS, "status", 0, 0);
	KT_EXPECT_EQ(lockmgr(&lk, LK_EXCLUSIVE, nullptr, nullptr), 0);
	// A request made with no thread is held in the kernel's name.
	KT_EXPECT_TRUE(lk.lk_lockholder == LK_KERNPROC);
	KT_EXPECT_EQ(lockstatus(&lk, curthread), (int)LK_EXCLOTHER);
	// With a null thread the question is whether anyone holds the lock, so the kernel's hold reads
	// as exclusive and not as someone else's.
	KT_EXPECT_EQ(lockstatus(&lk, nullptr), (int)LK_EXCLUSIVE);
	KT_EXPECT_EQ(lockcount(&lk), 1);
	// Anyone may release a hold of the kernel's.
	KT_EXPECT_EQ(lockmgr(&lk, LK_RELEASE, nullptr, curthread), 0);
	KT_EXPECT_EQ(lockstatus(&lk, nullptr), 0);
	KT_EXPECT_TRUE(lk.lk_lockholder == LK_NOPROC);
}

static struct lockmgr_lock shared_lk;
// -1 means the waiter's request has not returned yet.
static int waiter_error = -1;
static int drain_error = -1;
static struct kt_log order;

// The argument carries extra request flags packed into the pointer; null asks for a plain
// exclusive lock.
static void lk_exclusive_waiter(void *arg)
{
	waiter_error = lockmgr(&shared_lk, LK_EXCLUSIVE | (u_int)(uintptr_t)arg, nullptr, curthread);
	// Logged while the lock is still held, so a drainer waiting for the release cannot log first.
	order.add('x');
	if (waiter_error == 0)
		lockmgr(&shared_lk, LK_RELEASE, nullptr, curthread);
	kthread_exit(0);
}

// Does not release the lock after draining it, which is why the test finds it still held
// exclusively.
static void lk_drainer(void *)
{
	drain_error = lockmgr(&shared_lk, LK_DRAIN, nullptr, curthread);
	order.add('d');
	kthread_exit(0);
}

KTEST(Lockmgr, DrainWaitsForEveryHolderAndWaiter)
{
	lockinit(&shared_lk, PVFS, "drained", 0, 0);
	// This share keeps both threads waiting until the test has looked at the flags.
	KT_ASSERT_EQ(lockmgr(&shared_lk, LK_SHARED, nullptr, curthread), 0);
	kt_spawn(lk_exclusive_waiter, nullptr, 100, "x");
	kt_spawn(lk_drainer, nullptr, 110, "d");
	kt_settle();
	// The drainer is not counted among the waiters and shows only as LK_WAITDRAIN.
	KT_EXPECT_EQ(lockwaiters(&shared_lk), 1);
	KT_EXPECT_TRUE(shared_lk.lk_flags & LK_WAITDRAIN);
	KT_EXPECT_TRUE(shared_lk.lk_flags & LK_WANT_EXCL);
	KT_EXPECT_EQ(order.len, 0);
	// The share goes: the exclusive waiter runs, then the drain completes
	// and keeps the lock for good.
	KT_EXPECT_EQ(lockmgr(&shared_lk, LK_RELEASE, nullptr, curthread), 0);
	kt_settle();
	KT_EXPECT_STREQ(order.text, "xd");
	KT_EXPECT_EQ(waiter_error, 0);
	KT_EXPECT_EQ(drain_error, 0);
	KT_EXPECT_TRUE(shared_lk.lk_flags & LK_DRAINING);
	KT_EXPECT_TRUE(shared_lk.lk_flags & LK_HAVE_EXCL);
	KT_EXPECT_FALSE(shared_lk.lk_flags & LK_WAITDRAIN);
	KT_EXPECT_EQ(shared_lk.lk_exclusivecount, 1);
}

KTEST(Lockmgr, SleepFailAndTimeLock)
{
	struct {
		u_int extra;
		int timo;
		int want;
	} cases[] = {
		{LK_SLEEPFAIL, 0, ENOLCK},
		{LK_TIMELOCK, 5, EWOULDBLOCK},
	};
	// One lock serves both rounds. The sleep-fail waiter is woken by the release and gets ENOLCK
	// although the lock is then free; the timed one gives up while the share is still held.
	for (auto &c : cases) {
		lockinit(&shared_lk, PVFS, "waits", c.timo, 0);
		KT_ASSERT_EQ(lockmgr(&shared_lk, LK_SHARED, nullptr, curthread), 0);
		waiter_error = -1;
		kt_spawn(lk_exclusive_waiter, (void *)(uintptr_t)c.extra, 100, "x");
		kt_settle();
		// With a limit of 5 ticks the test waits 6 before releasing, so the timeout happens first
		// and the waiter cannot get the lock instead.
		if (c.timo != 0)
			pause("timelock", c.timo + 1);
		KT_EXPECT_EQ(lockmgr(&shared_lk, LK_RELEASE, nullptr, curthread), 0);
		kt_settle();
		KT_EXPECT_EQ(waiter_error, c.want);
		// Neither failed request may leave a hold behind.
		KT_EXPECT_EQ(lockcount(&shared_lk), 0);
	}
}

KTEST(Lockmgr, InterlockReleasedOnceHeld)
{
	struct mtx ilk;
	mtx_init(&ilk, "caller interlock", nullptr, MTX_DEF);
	struct lockmgr_lock lk;
	lockinit(&lk, PVFS, "ilk", 0, 0);
	mtx_lock(&ilk);
	// lockmgr drops the interlock itself, so the caller must not unlock it again.
	KT_EXPECT_EQ(lockmgr(&lk, LK_EXCLUSIVE | LK_INTERLOCK, &ilk, curthread), 0);
	KT_EXPECT_FALSE(mtx_owned(&ilk));
	lockmgr(&lk, LK_RELEASE, nullptr, curthread);
}

static struct lockmgr_lock from_lk, to_lk;
static int moved_error = -1;

// Asks for from_lk but ends up holding to_lk, because the waiters are moved while it sleeps. It
// exits without releasing.
static void lk_mover(void *)
{
	moved_error = lockmgr(&from_lk, LK_EXCLUSIVE, nullptr, curthread);
	kthread_exit(0);
}

KTEST(Lockmgr, TransferMovesWaiters)
{
	lockinit(&from_lk, PVFS, "from", 0, 0);
	lockinit(&to_lk, PVFS, "to", 0, 0);
	KT_ASSERT_EQ(lockmgr(&from_lk, LK_EXCLUSIVE, nullptr, curthread), 0);
	KT_ASSERT_EQ(lockmgr(&to_lk, LK_EXCLUSIVE, nullptr, curthread), 0);
	kt_spawn(lk_mover, nullptr, 100, "mover");
	kt_settle();
	KT_EXPECT_EQ(lockwaiters(&from_lk), 1);
	transferlockers(&from_lk, &to_lk);
	KT_EXPECT_EQ(lockwaiters(&from_lk), 0);
	KT_EXPECT_EQ(lockwaiters(&to_lk), 1);
	// The waiter now waits for the other lock.
	lockmgr(&to_lk, LK_RELEASE, nullptr, curthread);
	kt_settle();
	// The test still holds from_lk, so the mover can only have succeeded through to_lk.
	KT_EXPECT_EQ(moved_error, 0);
	KT_EXPECT_TRUE(to_lk.lk_lockholder != curthread);
	KT_EXPECT_EQ(to_lk.lk_exclusivecount, 1);
}

static struct lockmgr_lock held_lk;

// Wakes the test through the address of lk_exclusivecount once it has the lock, then sleeps on a
// different address, so the two sleeps cannot be confused and the hold lasts.
static void lk_holder(void *)
{
	lockmgr(&held_lk, LK_EXCLUSIVE, nullptr, curthread);
	wakeup(&held_lk.lk_exclusivecount);
	tsleep(&held_lk, 0, "holds", 0);
	kthread_exit(0);
}

KTEST_BOOT(Lockmgr, ReleaseByAnotherThreadPanics, {nullptr, {}, "lockmgr: thread 0x*", 0,
    ", not exclusive lock holder 0x"})
{
	lockinit(&held_lk, PVFS, "held", 0, 0);
	kt_spawn(lk_holder, nullptr, 100, "holder");
	tsleep(&held_lk.lk_exclusivecount, 0, "wait", 0);
	lockmgr(&held_lk, LK_RELEASE, nullptr, curthread);
}

KTEST_BOOT(Lockmgr, LockingAgainstMyselfPanics, {nullptr, {}, "lockmgr: locking against myself"})
{
	lockinit(&held_lk, PVFS, "mine", 0, 0);
	lockmgr(&held_lk, LK_EXCLUSIVE, nullptr, curthread);
	// The request has neither LK_CANRECURSE, which would count a second hold, nor LK_NOWAIT, which
	// would return EBUSY. Waiting for itself could never end, so it panics.
	lockmgr(&held_lk, LK_EXCLUSIVE, nullptr, curthread);
}

KTEST_BOOT(Lockmgr, DrainingAgainstMyselfPanics, {nullptr, {}, "lockmgr: draining against myself"})
{
	lockinit(&held_lk, PVFS, "mine", 0, 0);
	lockmgr(&held_lk, LK_EXCLUSIVE, nullptr, curthread);
	// A drain waits until all holds are gone, and here that includes the caller's own.
	lockmgr(&held_lk, LK_DRAIN, nullptr, curthread);
}

KTEST_BOOT(Lockmgr, UpgradeWithoutSharePanics, {nullptr, {}, "lockmgr: upgrade without shared"})
{
	lockinit(&held_lk, PVFS, "none", 0, 0);
	// An upgrade trades in a share the caller already has, and this lock has none.
	lockmgr(&held_lk, LK_UPGRADE, nullptr, curthread);
}

KTEST_BOOT(Lockmgr, UnknownRequestPanics, {nullptr, {}, "lockmgr: unknown locktype request 9"})
{
	lockinit(&held_lk, PVFS, "odd", 0, 0);
	lockmgr(&held_lk, 9, nullptr, curthread);
}

// Two shared requests by one thread count as two, hence "count 2"; "shown" is the name given to
// lockinit.
KTEST_BOOT(Lockmgr, PrintInfo, {nullptr, {}, nullptr, 0, " lock type shown: SHARED (count 2)"})
{
	lockinit(&held_lk, PVFS, "shown", 0, 0);
	lockmgr(&held_lk, LK_SHARED, nullptr, curthread);
	lockmgr(&held_lk, LK_SHARED, nullptr, curthread);
	lockmgr_printinfo(&held_lk);
	printf("\n");
}
