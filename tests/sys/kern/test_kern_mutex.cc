// Mutexes: recursion, try operations, spin sections and the interrupt mask,
// ownership assertions, destruction, the core mutexes and the pools.
#include <initializer_list>

#include "machine/cpufunc.h"
#include "sys/lock.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "tests/ktest.h"

KTEST(Mutex, RecursionCountsAndFlags)
{
	struct mtx m;
	mtx_init(&m, "plain", nullptr, MTX_DEF);
	struct thread *td = curthread;
	uint16_t locks = td->td_locks;
	mtx_lock(&m);
	KT_EXPECT_EQ(m.mtx_lock, td_lockword(td));
	// Recursion is granted by the blocking path even without MTX_RECURSE.
	mtx_lock(&m);
	KT_EXPECT_EQ(m.mtx_recurse, 1u);
	KT_EXPECT_EQ(m.mtx_lock, td_lockword(td) | MTX_RECURSED);
	KT_EXPECT_EQ(td->td_locks, locks + 2);
	// The first release only clears the recursion.
	mtx_unlock(&m);
	KT_EXPECT_EQ(m.mtx_recurse, 0u);
	KT_EXPECT_EQ(m.mtx_lock, td_lockword(td));
	KT_EXPECT_TRUE(mtx_owned(&m));
	mtx_unlock(&m);
	KT_EXPECT_EQ(m.mtx_lock, MTX_UNOWNED);
	KT_EXPECT_EQ(td->td_locks, locks);
	mtx_destroy(&m);
	KT_EXPECT_EQ(m.mtx_lock, MTX_DESTROYED);
	KT_EXPECT_FALSE(mtx_initialized(&m));
}

KTEST(Mutex, TryLockByOwner)
{
	struct mtx plain, recursive;
	mtx_init(&plain, "plain", nullptr, MTX_DEF);
	mtx_init(&recursive, "recursive", nullptr, MTX_DEF | MTX_RECURSE);
	KT_EXPECT_EQ(mtx_trylock(&plain), 1);
	// The owner of a mutex without the recursion option fails and nothing
	// changes.
	KT_EXPECT_EQ(mtx_trylock(&plain), 0);
	KT_EXPECT_EQ(plain.mtx_recurse, 0u);
	KT_EXPECT_EQ(plain.mtx_lock, td_lockword(curthread));
	mtx_unlock(&plain);

	KT_EXPECT_EQ(mtx_trylock(&recursive), 1);
	KT_EXPECT_EQ(mtx_trylock(&recursive), 1);
	KT_EXPECT_EQ(recursive.mtx_recurse, 1u);
	KT_EXPECT_TRUE(recursive.mtx_lock & MTX_RECURSED);
	mtx_unlock(&recursive);
	mtx_unlock(&recursive);
	KT_EXPECT_EQ(recursive.mtx_lock, MTX_UNOWNED);
}

KTEST(Mutex, NestedSpinSectionsRestoreTheMask)
{
	struct mtx s;
	mtx_init(&s, "spin", nullptr, MTX_SPIN | MTX_RECURSE);
	struct thread *td = curthread;
	u_int crit = td->td_critnest;
	KT_ASSERT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
	mtx_lock_spin(&s);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	mtx_lock_spin(&s);
	mtx_lock_spin(&sched_lock);
	KT_EXPECT_EQ(s.mtx_recurse, 1u);
	KT_EXPECT_EQ(td->td_md.md_spinlock_count, 3);
	KT_EXPECT_EQ(td->td_critnest, crit + 3);
	mtx_unlock_spin(&sched_lock);
	mtx_unlock_spin(&s);
	// Interrupts stay masked until the outermost release.
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), I32_bit | F32_bit);
	KT_EXPECT_EQ(s.mtx_lock, td_lockword(td));
	mtx_unlock_spin(&s);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
	KT_EXPECT_EQ(td->td_critnest, crit);
	KT_EXPECT_EQ(s.mtx_lock, MTX_UNOWNED);
}

KTEST(Mutex, DestroyingAnOwnedSpinMutexLeavesItsSection)
{
	struct mtx s;
	mtx_init(&s, "spin", nullptr, MTX_SPIN);
	mtx_lock_spin(&s);
	mtx_destroy(&s);
	KT_EXPECT_EQ(get_cpsr() & (I32_bit | F32_bit), 0u);
	KT_EXPECT_EQ(curthread->td_md.md_spinlock_count, 0);
}

KTEST(Mutex, InitTranslatesOptions)
{
	struct {
		int opts;
		uint32_t set, clear;
		u_int klass;
	} cases[] = {
		{MTX_DEF, LO_INITIALIZED | LO_WITNESS, LO_QUIET | LO_RECURSABLE | LO_DUPOK | LO_NOPROFILE, 1},
		{MTX_SPIN, LO_WITNESS, 0, 0},
		{MTX_QUIET | MTX_NOWITNESS, LO_QUIET, LO_WITNESS, 1},
		{MTX_RECURSE | MTX_DUPOK | MTX_NOPROFILE, LO_RECURSABLE | LO_DUPOK | LO_NOPROFILE, 0, 1},
	};
	for (auto &c : cases) {
		struct mtx m;
		mtx_init(&m, "opts", nullptr, c.opts);
		KT_EXPECT_EQ(m.lock_object.lo_flags & c.set, c.set);
		KT_EXPECT_EQ(m.lock_object.lo_flags & c.clear, 0u);
		KT_EXPECT_EQ(lock_class_index(&m.lock_object), c.klass);
		KT_EXPECT_EQ(m.mtx_lock, MTX_UNOWNED);
	}
	struct mtx typed;
	mtx_init(&typed, "name", "kind", MTX_DEF);
	KT_EXPECT_STREQ(typed.lock_object.lo_type, "kind");
	mtx_init(&typed, "name", nullptr, MTX_DEF);
	KT_EXPECT_STREQ(typed.lock_object.lo_type, "name");
}

KTEST(Mutex, CoreMutexes)
{
	kt_without_giant bare;
	KT_EXPECT_STREQ(Giant.lock_object.lo_name, "Giant");
	KT_EXPECT_TRUE(Giant.lock_object.lo_flags & LO_RECURSABLE);
	KT_EXPECT_EQ(lock_class_index(&Giant.lock_object), 1u);
	KT_EXPECT_STREQ(sched_lock.lock_object.lo_name, "sched lock");
	KT_EXPECT_EQ(lock_class_index(&sched_lock.lock_object), 0u);
	KT_EXPECT_STREQ(proc0.p_mtx.lock_object.lo_name, "process lock");
	KT_EXPECT_TRUE(proc0.p_mtx.lock_object.lo_flags & LO_DUPOK);
	KT_EXPECT_STREQ(devmtx.lock_object.lo_name, "cdev");
	// The start-up thread took Giant and still holds it (asleep, it let
	// it go); the test thread does not.
	KT_EXPECT_FALSE(mtx_owned(&Giant));
	KT_EXPECT_STREQ(lock_classes[2]->lc_name, "sx");
	KT_EXPECT_EQ(lock_classes[2]->lc_flags, 0x1du);
	KT_EXPECT_EQ(lock_classes[3]->lc_flags, 0x19u);
	KT_EXPECT_EQ(lock_classes[0]->lc_flags, 0x0au);
	KT_EXPECT_EQ(lock_classes[1]->lc_flags, 0x09u);
}

KTEST(Mutex, AssertionsThatHold)
{
	struct mtx m;
	mtx_init(&m, "claims", nullptr, MTX_DEF | MTX_RECURSE);
	mtx_assert(&m, MA_NOTOWNED);
	mtx_lock(&m);
	mtx_assert(&m, MA_OWNED);
	mtx_assert(&m, MA_OWNED | MA_NOTRECURSED);
	mtx_lock(&m);
	mtx_assert(&m, MA_OWNED | MA_RECURSED);
	mtx_unlock(&m);
	mtx_unlock(&m);
}

static struct mtx claimed;

KTEST_BOOT(Mutex, AssertNotOwnedPanics, {nullptr, {}, "mutex claimed not owned at t.c:7"})
{
	mtx_init(&claimed, "claimed", nullptr, MTX_DEF);
	_mtx_assert(&claimed, MA_OWNED, "t.c", 7);
}

KTEST_BOOT(Mutex, AssertUnrecursedPanics, {nullptr, {}, "mutex claimed unrecursed at t.c:8"})
{
	mtx_init(&claimed, "claimed", nullptr, MTX_DEF);
	mtx_lock(&claimed);
	_mtx_assert(&claimed, MA_OWNED | MA_RECURSED, "t.c", 8);
}

KTEST_BOOT(Mutex, AssertOwnedPanics, {nullptr, {}, "mutex claimed owned at t.c:9"})
{
	mtx_init(&claimed, "claimed", nullptr, MTX_DEF);
	mtx_lock(&claimed);
	_mtx_assert(&claimed, MA_NOTOWNED, "t.c", 9);
}

KTEST_BOOT(Mutex, AssertUnknownClaimPanics, {nullptr, {}, "unknown mtx_assert at t.c:10"})
{
	mtx_init(&claimed, "claimed", nullptr, MTX_DEF);
	_mtx_assert(&claimed, 3, "t.c", 10);
}

// A thread must not sleep in an interrupt-disabled section.
KTEST_BOOT(Mutex, SleepingWithSpinMutexPanics,
    {nullptr, {}, "mi_switch: sleeping with a spin lock held (nesting 2)"})
{
	static struct mtx s;
	mtx_init(&s, "spun", nullptr, MTX_SPIN);
	mtx_lock_spin(&s);
	pause("spun", 1);
}

KTEST(MutexPool, FindHashesTheAddress)
{
	struct mtx_pool *pool = mtx_pool_create("hash test", 128, 0);
	// The index of a 128-mutex pool is the top seven bits of the product.
	struct mtx *base = mtx_pool_alloc(pool);     // index 0 on a new pool
	for (uint32_t addr : {0x20001000u, 0x20001008u, 0x3fffffc0u, 0x12345678u}) {
		uint32_t index = (addr * 0x9e3779b9u) >> 25;
		KT_EXPECT_TRUE(mtx_pool_find(pool, (void *)(uintptr_t)addr) == base + index);
		KT_EXPECT_TRUE(mtx_pool_find(pool, (void *)(uintptr_t)addr) ==
		    mtx_pool_find(pool, (void *)(uintptr_t)addr));
	}
	KT_EXPECT_STREQ(base->lock_object.lo_name, "hash test");
	mtx_pool_destroy(&pool);
	KT_EXPECT_TRUE(pool == nullptr);
}

KTEST(MutexPool, AllocIsRoundRobin)
{
	struct mtx_pool *pool = mtx_pool_create("rr", 4, 0);
	struct mtx *first = mtx_pool_alloc(pool);
	KT_EXPECT_TRUE(mtx_pool_alloc(pool) == first + 1);
	KT_EXPECT_TRUE(mtx_pool_alloc(pool) == first + 2);
	KT_EXPECT_TRUE(mtx_pool_alloc(pool) == first + 3);
	KT_EXPECT_TRUE(mtx_pool_alloc(pool) == first);
	mtx_pool_destroy(&pool);
	// The two system pools.
	KT_EXPECT_STREQ(mtx_pool_alloc(mtxpool_lockbuilder)->lock_object.lo_name, "lockbuilder mtxpool");
	KT_EXPECT_TRUE(mtx_pool_alloc(mtxpool_lockbuilder)->lock_object.lo_flags & LO_QUIET);
	KT_EXPECT_STREQ(mtx_pool_alloc(mtxpool_sleep)->lock_object.lo_name, "sleep mtxpool");
}

KTEST_BOOT(MutexPool, BadSizeWarnsAndUses128, {nullptr, {}, nullptr, 0, "WARNING: odd pool size is not a power of 2.\n"})
{
	for (int size : {0, -4, 100}) {
		struct mtx_pool *pool = mtx_pool_create("odd", size, 0);
		struct mtx *first = mtx_pool_alloc(pool);
		for (int i = 1; i < 128; i++)
			mtx_pool_alloc(pool);
		KT_EXPECT_TRUE(mtx_pool_alloc(pool) == first);
		mtx_pool_destroy(&pool);
	}
}

KTEST_BOOT(Mutex, ShowUnknownLockClass, {nullptr, {}, nullptr, 0, "Unknown lock class\n"})
{
	struct lock_object lo = {"odd", "odd", LO_INITIALIZED | (5u << LO_CLASSSHIFT)};
	db_show_lock(&lo);
}

KTEST_BOOT(Mutex, ShowMutexState,
    {nullptr, {}, nullptr, 0, " flags: {DEF, RECURSE, DUPOK}\n state: {OWNED, RECURSED}\n"})
{
	struct mtx m;
	mtx_init(&m, "shown", nullptr, MTX_DEF | MTX_RECURSE | MTX_DUPOK);
	mtx_lock(&m);
	mtx_lock(&m);
	db_show_lock(&m.lock_object);
	mtx_unlock(&m);
	mtx_unlock(&m);
}
