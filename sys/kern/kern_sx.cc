// Shared/exclusive locks. The common cases are one masked compare-and-set
// of the lock word; a waiter sets its waiter bit under the sleep-queue
// chain lock of the lock's address and sleeps there, so a releaser that
// sees the bit always finds the sleeper. Shared waiters go first after an
// exclusive hold; the last sharer wakes the exclusive waiters.
#include "machine/atomic.h"
#include "sys/mutex.h"
#include "sys/lock_rank_inline.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/sx.h"
#include "sys/systm.h"

// Implements locks held by many readers or one writer, with the whole state in one word. In shared
// mode the word is a count of sharers, and a free lock is shared mode with a count of zero; in
// exclusive mode it is the owner's thread word, with flags in its low bits. Each plain lock or
// unlock tries one atomic change and falls back to its _hard partner, which loops, re-reading the
// word after each failure or wakeup. No ownership is handed over: woken threads compete again. The
// outer functions keep td_locks and the sleep-rank records, so the _hard ones must not.
struct lock_class lock_class_sx = {"sx", LC_SLEEPLOCK | LC_SLEEPABLE | LC_RECURSABLE | LC_UPGRADABLE,
	db_show_sx};

static constexpr uint32_t SX_WAITERS = SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS;
// The exact word of a last sharer with writers asleep. The quick release must refuse it, since a
// plain decrement would wake nobody.
static constexpr uint32_t SX_ONE_SHARED_EXCL_WAITERS = SX_ONE_SHARER | SX_LOCK_SHARED | SX_LOCK_EXCLUSIVE_WAITERS;
static constexpr uint32_t SX_ONE_SHARED = SX_ONE_SHARER | SX_LOCK_SHARED;

static inline uint32_t sx_sharers(uint32_t x) { return x >> SX_SHARERS_SHIFT; }
static inline uint32_t curtid(void) { return td_lockword(curthread); }

// Null for a shared or free lock, otherwise the owner with the flag bits masked off. For another
// thread's hold the answer may be stale at once; only a match with curthread stays true, as no one
// else can release that hold.
struct thread *sx_xholder(const struct sx *sx)
{
	uint32_t x = sx->sx_lock;
	if (x & SX_LOCK_SHARED)
		return nullptr;
	return (struct thread *)(uintptr_t)(x & ~SX_LOCK_FLAGMASK);
}

int sx_xlocked(struct sx *sx) { return sx_xholder(sx) == curthread; }

void sx_init_flags(struct sx *sx, const char *name, int opts)
{
	bzero(sx, sizeof(*sx));
	uint32_t flags = LO_WITNESS | LO_RECURSABLE | LO_SLEEPABLE | LO_UPGRADABLE;
	if (opts & SX_DUPOK)
		flags |= LO_DUPOK;
	if (opts & SX_NOPROFILE)
		flags |= LO_NOPROFILE;
	if (opts & SX_NOWITNESS)
		flags &= ~LO_WITNESS;
	if (opts & SX_QUIET)
		flags |= LO_QUIET;
	// These two options are copied bit for bit into lo_flags, where _sx_try_xlock later tests
	// SX_RECURSE.
	flags |= (uint32_t)opts & (SX_NOADAPTIVE | SX_RECURSE);
	sx->sx_lock = SX_LOCK_UNLOCKED;
	sx->sx_recurse = 0;
	lock_init(&sx->lock_object, &lock_class_sx, name, nullptr, flags);
}

void sx_sysinit(void *arg)
{
	struct sx_args *sargs = (struct sx_args *)arg;
	sx_init_flags(sargs->sa_sx, sargs->sa_desc, 0);
}

void sx_destroy(struct sx *sx)
{
	// db_show_sx recognises this value and reports the lock as destroyed.
	sx->sx_lock = SX_LOCK_DESTROYED;
	lock_destroy(&sx->lock_object);
}

static inline int sx_sleepflags(int opts)
{
	return SLEEPQ_SX | ((opts & SX_INTERRUPTIBLE) ? SLEEPQ_INTERRUPTIBLE : 0);
}

// Returns 0 with a shared hold, or the error of an interrupted sleep, which only SX_INTERRUPTIBLE
// makes possible. Rank and td_locks records are made only on success.
int _sx_slock(struct sx *sx, int opts, const char *file, int line)
{
	int error = 0;
	sleep_rank_before(&sx->lock_object, file, line);
	uint32_t x = sx->sx_lock;
	// The swap succeeds only if the word is still the one read, so a writer that got in between
	// cannot be overwritten.
	if (!((x & SX_LOCK_SHARED) && atomic_cmpset_32(&sx->sx_lock, x, x + SX_ONE_SHARER)))
		error = _sx_slock_hard(sx, opts, file, line);
	if (error == 0) {
		sleep_rank_after(&sx->lock_object, file, line);
		curthread->td_locks++;
	}
	return error;
}

int _sx_slock_hard(struct sx *sx, int opts, const char *, int)
{
	int error = 0, giant = 0;
	for (;;) {
		uint32_t x = sx->sx_lock;
		// Granted whenever the lock is in shared mode, writers waiting or not.
		if (x & SX_LOCK_SHARED) {
			if (atomic_cmpset_32(&sx->sx_lock, x, x + SX_ONE_SHARER))
				break;
			continue;
		}
		sleepq_lock(sx);
		// Read again under the chain lock: the writer may have released since the first look, and
		// sleeping on the old value could miss the wakeup.
		x = sx->sx_lock;
		if (x & SX_LOCK_SHARED) {
			sleepq_release(sx);
			continue;
		}
		// Once this bit is set, the owner's quick unlock fails, because the word no longer equals
		// its bare thread word. The slow unlock then needs the chain lock, held here until the
		// sleeper is queued.
		if (!(x & SX_LOCK_SHARED_WAITERS) &&
		    !atomic_cmpset_32(&sx->sx_lock, x, x | SX_LOCK_SHARED_WAITERS)) {
			sleepq_release(sx);
			continue;
		}
		// Giant is not held across the sleep. The count adds up over repeated rounds and is
		// restored once, after the loop.
		giant += giant_drop();
		sleepq_add_queue(sx, nullptr, sx->lock_object.lo_name, sx_sleepflags(opts), SQ_SHARED_QUEUE);
		if (opts & SX_INTERRUPTIBLE)
			error = sleepq_wait_sig(sx);
		else
			sleepq_wait(sx);
		if (error != 0)
			break;
	}
	giant_pickup(giant);
	return error;
}

// The quick path takes only a lock that is free with no waiter bits; recursion, waiters and
// contention all go to the slow path.
int _sx_xlock(struct sx *sx, int opts, const char *file, int line)
{
	int error = 0;
	uint32_t tid = curtid();
	sleep_rank_before(&sx->lock_object, file, line);
	if (!atomic_cmpset_32(&sx->sx_lock, SX_LOCK_UNLOCKED, tid))
		error = _sx_xlock_hard(sx, tid, opts, file, line);
	if (error == 0) {
		sleep_rank_after(&sx->lock_object, file, line);
		curthread->td_locks++;
	}
	return error;
}

int _sx_xlock_hard(struct sx *sx, uint32_t tid, int opts, const char *, int)
{
	// Only the owner can find its own word here, so the test needs no lock. sx_recurse counts the
	// extra holds, and the RECURSED bit makes the quick unlock fail so that the count is seen.
	if ((sx->sx_lock & ~(SX_WAITERS | SX_LOCK_RECURSED)) == tid) {
		sx->sx_recurse++;
		atomic_set_32(&sx->sx_lock, SX_LOCK_RECURSED);
		return 0;
	}
	int error = 0, giant = 0;
	while (!atomic_cmpset_32(&sx->sx_lock, SX_LOCK_UNLOCKED, tid)) {
		sleepq_lock(sx);
		uint32_t x = sx->sx_lock;
		if (x == SX_LOCK_UNLOCKED) {
			sleepq_release(sx);
			continue;
		}
		// Left behind when an exclusive release let the readers go first. Dropping the bit while
		// taking the lock would leave the sleeping writers without a wakeup.
		if (x == (SX_LOCK_UNLOCKED | SX_LOCK_EXCLUSIVE_WAITERS)) {
			// Free, with other writers still asleep: take it, keep their bit.
			bool got = atomic_cmpset_32(&sx->sx_lock, x, tid | SX_LOCK_EXCLUSIVE_WAITERS);
			sleepq_release(sx);
			if (got)
				break;
			continue;
		}
		// The bit is set while the chain lock is held; if the word changed meanwhile, the whole
		// decision is made again.
		if (!(x & SX_LOCK_EXCLUSIVE_WAITERS) &&
		    !atomic_cmpset_32(&sx->sx_lock, x, x | SX_LOCK_EXCLUSIVE_WAITERS)) {
			sleepq_release(sx);
			continue;
		}
		giant += giant_drop();
		sleepq_add_queue(sx, nullptr, sx->lock_object.lo_name, sx_sleepflags(opts), SQ_EXCLUSIVE_QUEUE);
		if (opts & SX_INTERRUPTIBLE)
			error = sleepq_wait_sig(sx);
		else
			sleepq_wait(sx);
		if (error != 0)
			break;
	}
	giant_pickup(giant);
	return error;
}

// Gives up one shared hold. The word shows only a count, so the check proves that somebody holds
// it shared, not that this thread does.
void _sx_sunlock(struct sx *sx, const char *file, int line)
{
	uint32_t x = sx->sx_lock;
	// A release of a lock nobody holds shared would wrap the count.
	if (!(x & SX_LOCK_SHARED) || sx_sharers(x) == 0)
		panic("Lock %s not %slocked @ %s:%d\n", sx->lock_object.lo_name, "share ", file, line);
	curthread->td_locks--;
	sleep_rank_release(&sx->lock_object);
	// With three sharers the count just drops to two. With one sharer and no writers waiting, the
	// same subtraction leaves the unlocked word.
	if (x != SX_ONE_SHARED_EXCL_WAITERS && atomic_cmpset_32(&sx->sx_lock, x, x - SX_ONE_SHARER))
		return;
	_sx_sunlock_hard(sx, file, line);
}

void _sx_sunlock_hard(struct sx *sx, const char *, int)
{
	for (;;) {
		uint32_t x = sx->sx_lock;
		if (sx_sharers(x) > 1) {
			if (atomic_cmpset_32(&sx->sx_lock, x, x - SX_ONE_SHARER))
				return;
			continue;
		}
		if (!(x & SX_LOCK_EXCLUSIVE_WAITERS)) {
			// Compares against the exact one-sharer word; if a reader or writer has changed it
			// since, the loop looks again.
			if (atomic_cmpset_32(&sx->sx_lock, SX_ONE_SHARED, SX_LOCK_UNLOCKED))
				return;
			continue;
		}
		// The last sharer with writers waiting.
		sleepq_lock(sx);
		// Taking the chain lock first makes sure that a writer which set the bit is already on the
		// queue. The bit is cleared whole, since the broadcast wakes all the writers and those
		// that lose set it again.
		if (!atomic_cmpset_32(&sx->sx_lock, SX_ONE_SHARED_EXCL_WAITERS, SX_LOCK_UNLOCKED)) {
			sleepq_release(sx);
			continue;
		}
		// The chain lock goes with the broadcast, as in _sx_downgrade, where only the branch
		// without one calls sleepq_release.
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_EXCLUSIVE_QUEUE);
		return;
	}
}

void _sx_xunlock(struct sx *sx, const char *file, int line)
{
	uint32_t tid = curtid();
	// Releasing another thread's hold would hand its lock to waiters.
	if (sx_xholder(sx) != curthread)
		panic("Lock %s not exclusively locked @ %s:%d\n", sx->lock_object.lo_name, file, line);
	curthread->td_locks--;
	sleep_rank_release(&sx->lock_object);
	// Fails if any flag is set in the word, which sends recursion and waiters alike to the slow
	// path.
	if (!atomic_cmpset_32(&sx->sx_lock, tid, SX_LOCK_UNLOCKED))
		_sx_xunlock_hard(sx, tid, file, line);
}

void _sx_xunlock_hard(struct sx *sx, uint32_t, const char *, int)
{
	// After locking twice the count is 1: the first unlock brings it to 0 and clears the bit, and
	// the second one releases the lock.
	if (sx->sx_recurse != 0) {
		if (--sx->sx_recurse == 0)
			atomic_clear_32(&sx->sx_lock, SX_LOCK_RECURSED);
		return;
	}
	sleepq_lock(sx);
	// Waiter bits are set under the chain lock now held, and no other thread can take the lock, so
	// a store is enough where other paths need a compare.
	uint32_t x = sx->sx_lock;
	if (x & SX_LOCK_SHARED_WAITERS) {
		// The writers' bit is carried into the free word, so that the last of the readers, or a
		// writer that gets in first, still knows to wake them.
		atomic_store_rel_32(&sx->sx_lock, (x & SX_LOCK_EXCLUSIVE_WAITERS) | SX_LOCK_UNLOCKED);
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_SHARED_QUEUE);
	} else {
		atomic_store_rel_32(&sx->sx_lock, SX_LOCK_UNLOCKED);
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_EXCLUSIVE_QUEUE);
	}
}

// Makes a single attempt and never sleeps. It can return 0 even in shared mode, when another
// reader changes the word at the same moment.
int _sx_try_slock(struct sx *sx, const char *file, int line)
{
	uint32_t x = sx->sx_lock;
	if ((x & SX_LOCK_SHARED) && atomic_cmpset_32(&sx->sx_lock, x, x + SX_ONE_SHARER)) {
		sleep_rank_after(&sx->lock_object, file, line);
		curthread->td_locks++;
		return 1;
	}
	return 0;
}

int _sx_try_xlock(struct sx *sx, const char *file, int line)
{
	int rval;
	// Recursion is allowed here only for a lock initialised with SX_RECURSE.
	if (sx_xlocked(sx) && (sx->lock_object.lo_flags & SX_RECURSE)) {
		sx->sx_recurse++;
		atomic_set_32(&sx->sx_lock, SX_LOCK_RECURSED);
		rval = 1;
	} else
		rval = atomic_cmpset_32(&sx->sx_lock, SX_LOCK_UNLOCKED, curtid());
	if (rval) {
		sleep_rank_after(&sx->lock_object, file, line);
		curthread->td_locks++;
	}
	return rval;
}

// Succeeds only for the sole sharer, carrying the writers' bit over. On failure the shared hold
// remains. td_locks is unchanged either way, as one hold replaces another.
int _sx_try_upgrade(struct sx *sx, const char *, int)
{
	uint32_t e = sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS;
	return atomic_cmpset_32(&sx->sx_lock, e | SX_ONE_SHARED, curtid() | e);
}

void _sx_downgrade(struct sx *sx, const char *, int)
{
	// Shared mode has no place for a recursion count, so the extra holds must be released first.
	if (sx->sx_recurse != 0)
		panic("downgrade of a recursed lock");
	uint32_t x = sx->sx_lock;
	// Without sleeping readers one swap will do; a reader setting its bit meanwhile makes it fail
	// and leads to the locked path.
	if (!(x & SX_LOCK_SHARED_WAITERS) &&
	    atomic_cmpset_32(&sx->sx_lock, x, (x & SX_LOCK_EXCLUSIVE_WAITERS) | SX_ONE_SHARED))
		return;
	sleepq_lock(sx);
	x = sx->sx_lock;
	// The caller becomes the one sharer before the readers are woken, so they find shared mode and
	// can join. Writers stay asleep until the last sharer leaves.
	atomic_store_rel_32(&sx->sx_lock, (x & SX_LOCK_EXCLUSIVE_WAITERS) | SX_ONE_SHARED);
	if (x & SX_LOCK_SHARED_WAITERS)
		sleepq_broadcast_queue(sx, SLEEPQ_SX, -1, SQ_SHARED_QUEUE);
	else
		sleepq_release(sx);
}

// Panics unless the lock is in the state asked for. A shared hold has no owner on record, so
// SA_SLOCKED passes when any thread holds it shared. Once a panic has begun the checks are off.
void _sx_assert(struct sx *sx, int what, const char *file, int line)
{
	if (panicstr != nullptr)
		return;
	const char *name = sx->lock_object.lo_name;
	uint32_t x = sx->sx_lock;
	bool shared = (x & SX_LOCK_SHARED) && sx_sharers(x) != 0;
	bool mine = sx_xlocked(sx);
	switch (what) {
	case SA_LOCKED:
	case SA_LOCKED | SA_RECURSED:
	case SA_LOCKED | SA_NOTRECURSED:
	case SA_SLOCKED:
	case SA_SLOCKED | SA_RECURSED:
	case SA_SLOCKED | SA_NOTRECURSED:
		if (!shared && ((what & SA_SLOCKED) || !mine))
			panic("Lock %s not %slocked @ %s:%d\n", name, (what & SA_SLOCKED) ? "share " : "", file, line);
		// Recursion is counted for exclusive holds alone, so the recursion flags have no effect on
		// a shared one.
		if (!shared) {
			if (sx->sx_recurse != 0 && (what & SA_NOTRECURSED))
				panic("Lock %s recursed @ %s:%d\n", name, file, line);
			if (sx->sx_recurse == 0 && (what & SA_RECURSED))
				panic("Lock %s not recursed @ %s:%d\n", name, file, line);
		}
		break;
	case SA_XLOCKED:
	case SA_XLOCKED | SA_RECURSED:
	case SA_XLOCKED | SA_NOTRECURSED:
		if (!mine)
			panic("Lock %s not exclusively locked @ %s:%d\n", name, file, line);
		if (sx->sx_recurse != 0 && (what & SA_NOTRECURSED))
			panic("Lock %s recursed @ %s:%d\n", name, file, line);
		if (sx->sx_recurse == 0 && (what & SA_RECURSED))
			panic("Lock %s not recursed @ %s:%d\n", name, file, line);
		break;
	case SA_UNLOCKED:
		// Catches only the current thread's exclusive hold; a shared one cannot be traced to it.
		if (mine)
			panic("Lock %s exclusively locked @ %s:%d\n", name, file, line);
		break;
	default:
		panic("Unknown sx lock assertion: %d @ %s:%d", what, file, line);
	}
}

// fmt must take a pointer, two integers and a string, in that order. A thread without a process
// prints pid 0 and an empty name.
static void sx_print_thread(const char *fmt, struct thread *td)
{
	printf(fmt, (void *)td, td->td_tid, td->td_proc != nullptr ? td->td_proc->p_pid : 0,
	    td->td_proc != nullptr ? td->td_proc->p_comm : "");
}

void db_show_sx(struct lock_object *lock)
{
	struct sx *sx = __containerof(lock, struct sx, lock_object);
	uint32_t x = sx->sx_lock;
	printf(" state: ");
	// An exact match, so a free lock with writers still asleep shows as "SLOCK: 0" followed by
	// "waiters: exclusive".
	if (x == SX_LOCK_UNLOCKED) {
		printf("UNLOCKED\n");
	} else if (x == SX_LOCK_DESTROYED) {
		printf("DESTROYED\n");
		return;
	} else if (x & SX_LOCK_SHARED) {
		printf("SLOCK: %ju\n", (uintmax_t)sx_sharers(x));
	} else {
		sx_print_thread("XLOCK: %p (tid %d, pid %d, \"%s\")\n", sx_xholder(sx));
		if (sx->sx_recurse != 0)
			printf(" recursed: %d\n", sx->sx_recurse);
	}
	printf(" waiters: ");
	switch (x & SX_WAITERS) {
	case SX_LOCK_SHARED_WAITERS:
		printf("shared\n");
		break;
	case SX_LOCK_EXCLUSIVE_WAITERS:
		printf("exclusive\n");
		break;
	case SX_WAITERS:
		printf("exclusive and shared\n");
		break;
	default:
		printf("none\n");
	}
}

// Tells whether td sleeps on an sx lock; if so it prints the lock's state, stores the exclusive
// owner, or null in shared mode, and returns 1. *ownerp is left alone when it returns 0.
int sx_chain(struct thread *td, struct thread **ownerp)
{
	const struct sx *sx = (const struct sx *)td->td_wchan;
	// A wait channel can be any address, so the class is checked as well as the message. The
	// message is compared as a pointer, because the slow paths sleep with lo_name itself.
	if (sx == nullptr || lock_class_index(&sx->lock_object) != 2 ||
	    td->td_wmesg != sx->lock_object.lo_name)
		return 0;
	printf("blocked on sx \"%s\" ", td->td_wmesg);
	*ownerp = sx_xholder(sx);
	if (sx->sx_lock & SX_LOCK_SHARED)
		printf("SLOCK (count %ju)\n", (uintmax_t)sx_sharers(sx->sx_lock));
	else
		printf("XLOCK\n");
	return 1;
}
