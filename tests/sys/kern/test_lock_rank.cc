// Lock ranks: a lock taken below the rank of one held panics, whatever the
// lock classes, and so does a sleep lock under a spin lock; recursion, equal
// ranks, try-locks, unranked locks and Giant under a sleepable lock do not.
#include "machine/cpufunc.h"
#include "sys/lock_rank.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/mutex_spin.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/sx.h"
#include "tests/ktest.h"

// A build without the check (-DKERNEL_LOCK_RANK=OFF) has nothing to test.
#ifdef LOCK_RANK_CHECK

// Locks of the test's own, named as the kernel's so they take its ranks.
static struct mtx procl, procl2, rcvl, sndl, calloutl, leafl, plain;
static struct sx treel, allprocl;
static struct rwlock rwl;
static struct lockmgr_lock lkl;

static void init_locks(void)
{
	mtx_init(&procl, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	mtx_init(&procl2, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	mtx_init(&rcvl, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&sndl, "so_snd", nullptr, MTX_DEF);
	mtx_init(&calloutl, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&leafl, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&plain, "no rank of its own", nullptr, MTX_DEF);
	sx_init(&treel, "proctree");
	sx_init(&allprocl, "allproc");
	rw_init(&rwl, "so_rcv");
	lockinit(&lkl, PVFS, "allproc", 0, 0);
}

KTEST(LockRank, NamesTakeTheirRanksFromTheTable)
{
	init_locks();
	KT_EXPECT_EQ(procl.lock_object.lo_rank, LR_PROC);
	KT_EXPECT_EQ(rcvl.lock_object.lo_rank, LR_SOCKBUF);
	KT_EXPECT_EQ(sndl.lock_object.lo_rank, LR_SOCKBUF);
	KT_EXPECT_EQ(treel.lock_object.lo_rank, LR_PROCTREE);
	KT_EXPECT_EQ(plain.lock_object.lo_rank, LR_NONE);
	KT_EXPECT_EQ(Giant.lock_object.lo_rank, LR_GIANT);
	KT_EXPECT_EQ(sched_lock.lock_object.lo_rank, LR_SCHED);
	KT_EXPECT_EQ(lkl.lk_rank, LR_ALLPROC);
	KT_EXPECT_EQ(lock_rank_of(nullptr), LR_NONE);
	// By the name's text, not its address; a longer or shorter name is
	// another lock's.
	char copy[32];
	strlcpy(copy, "allproc", sizeof(copy));
	KT_EXPECT_EQ(lock_rank_of(copy), LR_ALLPROC);
	KT_EXPECT_EQ(lock_rank_of("allproc2"), LR_NONE);
	KT_EXPECT_EQ(lock_rank_of("allpro"), LR_NONE);
	KT_EXPECT_EQ(lock_rank_of(""), LR_NONE);
	// Every name is ranked once; the table reads in rank order, from Giant
	// to the spin locks.
	for (int i = 0; i < lock_rank_table_size; i++) {
		KT_EXPECT_NE(lock_rank_table[i].lre_rank, LR_NONE);
		KT_EXPECT_EQ(lock_rank_of(lock_rank_table[i].lre_name), lock_rank_table[i].lre_rank);
		if (i > 0)
			KT_EXPECT_LE(lock_rank_table[i - 1].lre_rank, lock_rank_table[i].lre_rank);
	}
}

KTEST(LockRank, TheOrderTheKernelFollowsPasses)
{
	init_locks();
	uint8_t before = curthread->td_nheld;
	sx_xlock(&treel);
	sx_slock(&allprocl);
	mtx_lock(&rcvl);
	mtx_lock(&sndl);           // a socket's two buffers: one rank
	mtx_lock(&procl);
	mtx_lock(&procl2);         // two processes: one rank
	mtx_lock(&procl);          // recursion: counted on the first hold
	mtx_lock(&plain);          // unranked: anywhere
	mtx_lock_spin(&calloutl);
	KT_EXPECT_EQ(curthread->td_nheld, before + 7);
	mtx_unlock_spin(&calloutl);
	mtx_unlock(&plain);
	mtx_unlock(&procl);
	mtx_unlock(&procl2);
	mtx_unlock(&procl);
	mtx_unlock(&sndl);
	mtx_unlock(&rcvl);
	sx_sunlock(&allprocl);
	sx_xunlock(&treel);
	KT_EXPECT_EQ(curthread->td_nheld, before);
}

KTEST(LockRank, DeepRecursionTakesOneEntry)
{
	int held = giant_drop();
	uint8_t before = curthread->td_nheld;
	for (int i = 0; i < 3 * LOCK_HELD_MAX; i++)
		mtx_lock(&Giant);
	KT_EXPECT_EQ(curthread->td_nheld, before + 1);
	for (int i = 0; i < 3 * LOCK_HELD_MAX; i++)
		mtx_unlock(&Giant);
	KT_EXPECT_EQ(curthread->td_nheld, before);
	giant_pickup(held);
}

// The thread's count and top through recursions of the innermost hold and of
// an outer one, and releases in and out of order, for each sleep class.
KTEST(LockRank, RecursionsAndReleasesKeepTheCountAndTheTop)
{
	init_locks();
	uint8_t before = curthread->td_nheld;
	uint16_t top = curthread->td_rank_top;
	struct step {
		void (*op)(void);
		int held;
		uint16_t top;
	};
	static const struct step steps[] = {
		{[] { sx_xlock(&treel); }, 1, LR_PROCTREE},
		{[] { mtx_lock(&rcvl); }, 2, LR_SOCKBUF},
		{[] { mtx_lock(&rcvl); }, 2, LR_SOCKBUF},        // the innermost again
		{[] { mtx_lock(&sndl); }, 3, LR_SOCKBUF},
		{[] { mtx_lock(&rcvl); }, 3, LR_SOCKBUF},        // an outer one again, at its rank
		{[] { mtx_unlock(&rcvl); }, 3, LR_SOCKBUF},
		{[] { mtx_lock(&procl); }, 4, LR_PROC},
		{[] { mtx_unlock(&procl); }, 3, LR_SOCKBUF},
		{[] { mtx_unlock(&sndl); }, 2, LR_SOCKBUF},
		{[] { mtx_unlock(&rcvl); }, 2, LR_SOCKBUF},      // one hold left
		{[] { rw_rlock(&rwl); }, 3, LR_SOCKBUF},         // one rank: a new entry
		{[] { mtx_unlock(&rcvl); }, 2, LR_SOCKBUF},      // out of order
		{[] { rw_runlock(&rwl); }, 1, LR_PROCTREE},
		{[] { sx_xunlock(&treel); }, 0, 0},
	};
	for (const struct step &st : steps) {
		st.op();
		KT_EXPECT_EQ(curthread->td_nheld, before + st.held);
		KT_EXPECT_EQ(curthread->td_rank_top, st.held == 0 ? top : st.top);
	}
}

KTEST(LockRank, GiantMayFollowASleepableLockOnly)
{
	init_locks();
	int held = giant_drop();
	sx_xlock(&treel);
	mtx_lock(&Giant);          // every sleep drops Giant: no deadlock
	mtx_unlock(&Giant);
	sx_xunlock(&treel);
	giant_pickup(held);
}

KTEST(LockRank, TryLockOutOfOrderIsRecordedNotChecked)
{
	init_locks();
	uint8_t before = curthread->td_nheld;
	mtx_lock(&procl);
	KT_ASSERT_EQ(mtx_trylock(&rcvl), 1);
	KT_EXPECT_EQ(curthread->td_nheld, before + 2);
	mtx_unlock(&procl);        // released out of order
	mtx_unlock(&rcvl);
	KT_EXPECT_EQ(curthread->td_nheld, before);
}

KTEST(LockRank, SpinRecursionTakesOneEntryAndTheTopFollowsReleases)
{
	init_locks();
	uint8_t before = curthread->td_nheld;
	uint16_t top = curthread->td_rank_top;
	mtx_lock(&procl);
	mtx_lock_spin(&calloutl);
	mtx_lock_spin(&calloutl);
	KT_EXPECT_EQ(curthread->td_nheld, before + 2);
	KT_EXPECT_EQ(curthread->td_rank_top, LR_CALLOUT);
	mtx_unlock_spin(&calloutl);
	KT_EXPECT_EQ(curthread->td_nheld, before + 2);
	mtx_unlock_spin(&calloutl);
	KT_EXPECT_EQ(curthread->td_nheld, before + 1);
	KT_EXPECT_EQ(curthread->td_rank_top, top > LR_PROC ? top : (decltype(top))LR_PROC);
	mtx_unlock(&procl);
	KT_EXPECT_EQ(curthread->td_nheld, before);
	KT_EXPECT_EQ(curthread->td_rank_top, top);
}

// A leaf lock (the callwheel's) is checked on entry and held in the
// thread's leaf word rather than the list, recursions included; the ranks
// of the list are left as they were.
KTEST(LockRank, ALeafTakesNoEntryAndMarksTheThreadWhileHeld)
{
	init_locks();
	uint8_t before = curthread->td_nheld;
	uint16_t top = curthread->td_rank_top;
	mtx_lock(&procl);
	uint16_t top_proc = curthread->td_rank_top;
	mtx_lock_spin_leaf(&leafl);
	mtx_lock_spin_leaf(&leafl);
	KT_EXPECT_EQ(curthread->td_nheld, before + 1);
	KT_EXPECT_EQ(curthread->td_rank_top, top_proc);
	KT_EXPECT_EQ(lock_leaf_site_of(curthread->td_leaf)->ls_lock, &leafl.lock_object);
	mtx_unlock_spin_leaf(&leafl);
	KT_EXPECT_EQ(lock_leaf_site_of(curthread->td_leaf)->ls_lock, &leafl.lock_object);
	mtx_unlock_spin_leaf(&leafl);
	KT_EXPECT_EQ(curthread->td_leaf, (uintptr_t)0);
	KT_EXPECT_EQ(curthread->td_rank_top, top > LR_PROC ? top : (uint16_t)LR_PROC);
	mtx_unlock(&procl);
	KT_EXPECT_EQ(curthread->td_nheld, before);
	KT_EXPECT_EQ(curthread->td_rank_top, top);
}

// A leaf masks interrupts from its first acquire to its last release, and
// gives back the status word it found.
KTEST(LockRank, ALeafMasksInterruptsUntilItsLastRelease)
{
	init_locks();
	uint32_t before = get_cpsr();
	mtx_lock_spin_leaf(&leafl);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	mtx_lock_spin_leaf(&leafl);
	mtx_unlock_spin_leaf(&leafl);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	mtx_unlock_spin_leaf(&leafl);
	KT_EXPECT_EQ(get_cpsr(), before);
	// Under another spin lock's mask the leaf leaves it on.
	static struct mtx spin;
	mtx_init(&spin, "unranked spin", nullptr, MTX_SPIN);
	mtx_lock_spin(&spin);
	mtx_lock_spin_leaf(&leafl);
	mtx_unlock_spin_leaf(&leafl);
	KT_EXPECT_EQ(get_cpsr() & I32_bit, I32_bit);
	mtx_unlock_spin(&spin);
	KT_EXPECT_EQ(get_cpsr(), before);
}

// Any sleep lock under a leaf, ranked or not, as under any spin lock.
KTEST_BOOT(LockRank, SleepLockUnderALeafPanics,
    {nullptr, {}, "sleep lock \"no rank of its own\" taken at *"})
{
	init_locks();
	mtx_lock_spin_leaf(&leafl);
	mtx_lock(&plain);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// Under a leaf even a lock that ranks below it by the table panics, and
// the message names the leaf and where it was taken.
KTEST_BOOT(LockRank, ALockUnderALeafPanics,
    {nullptr, {}, "lock order reversal: \"sched lock\" (rank 210) at *", 0,
        "while holding \"callout\" (rank 240) from "})
{
	init_locks();
	mtx_lock_spin_leaf(&leafl);
	mtx_lock_spin(&sched_lock);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// A lock of the leaf's own rank (two locks of one rank may otherwise be
// held together) panics under it too.
KTEST_BOOT(LockRank, ALockOfTheLeafsRankUnderItPanics,
    {nullptr, {}, "lock order reversal: \"callout\" (rank 240) at *", 0,
        "while holding \"callout\" (rank 240) from "})
{
	init_locks();
	mtx_lock_spin_leaf(&leafl);
	mtx_lock_spin(&calloutl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// A leaf is checked on entry by its rank as any lock.
KTEST_BOOT(LockRank, ALeafBelowAHeldLockPanics,
    {nullptr, {}, "lock order reversal: \"so_rcv\" (rank 70) at *"})
{
	init_locks();
	static struct mtx leaf_rcv;
	mtx_init(&leaf_rcv, "so_rcv", nullptr, MTX_SPIN);
	mtx_lock(&procl);
	mtx_lock_spin_leaf(&leaf_rcv);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// A reversal panics in each lock class's acquire path.
KTEST_BOOT(LockRank, MutexBelowAHeldMutexPanics,
    {nullptr, {}, "lock order reversal: \"so_rcv\" (rank 70) at *"})
{
	init_locks();
	mtx_lock(&procl);
	mtx_lock(&rcvl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(LockRank, SxBelowAHeldMutexPanics,
    {nullptr, {}, "lock order reversal: \"proctree\" (rank 30) at *"})
{
	init_locks();
	mtx_lock(&rcvl);
	sx_slock(&treel);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(LockRank, RwBelowAHeldMutexPanics,
    {nullptr, {}, "lock order reversal: \"so_rcv\" (rank 70) at *"})
{
	init_locks();
	mtx_lock(&procl);
	rw_rlock(&rwl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(LockRank, LockManagerBelowAHeldMutexPanics,
    {nullptr, {}, "lock order reversal: \"allproc\" (rank 40) at *"})
{
	init_locks();
	mtx_lock(&procl);
	lockmgr(&lkl, LK_EXCLUSIVE, nullptr, curthread);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(LockRank, GiantUnderAMutexPanics,
    {nullptr, {}, "lock order reversal: \"Giant\" (rank 10) at *"})
{
	init_locks();
	giant_drop();
	mtx_lock(&procl);
	mtx_lock(&Giant);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

KTEST_BOOT(LockRank, SpinLockBelowAHeldSpinLockPanics,
    {nullptr, {}, "lock order reversal: \"sched lock\" (rank 210) at *"})
{
	init_locks();
	mtx_lock_spin(&calloutl);
	mtx_lock_spin(&sched_lock);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// Releasing the highest-ranked lock leaves the next one ranking.
KTEST_BOOT(LockRank, ALockBelowTheRankLeftAfterAReleasePanics,
    {nullptr, {}, "lock order reversal: \"so_rcv\" (rank 70) at *"})
{
	init_locks();
	mtx_lock(&procl);
	mtx_lock_spin(&calloutl);
	mtx_unlock_spin(&calloutl);
	mtx_lock(&rcvl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// A recursed hold still ranks after its first release.
KTEST_BOOT(LockRank, ALockBelowARecursedHoldReleasedOncePanics,
    {nullptr, {}, "lock order reversal: \"so_rcv\" (rank 70) at *"})
{
	init_locks();
	mtx_lock(&procl);
	mtx_lock(&procl);
	mtx_unlock(&procl);
	mtx_lock(&rcvl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// Any sleep lock, ranked or not, under any spin lock.
KTEST_BOOT(LockRank, SleepLockUnderASpinLockPanics,
    {nullptr, {}, "sleep lock \"no rank of its own\" taken at *"})
{
	init_locks();
	static struct mtx spin;
	mtx_init(&spin, "unranked spin", nullptr, MTX_SPIN);
	mtx_lock_spin(&spin);
	mtx_lock(&plain);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

// Releasing the outer lock first leaves the inner one ranked.
KTEST_BOOT(LockRank, ARelockUnderTheInnerLockPanics,
    {nullptr, {}, "lock order reversal: \"allproc\" (rank 40) at *"})
{
	init_locks();
	sx_xlock(&treel);
	mtx_lock(&procl);
	sx_xunlock(&treel);
	sx_xlock(&allprocl);
	ktest_fail(__FILE__, __LINE__, "no panic");
}

#endif
