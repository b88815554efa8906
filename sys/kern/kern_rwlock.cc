// Reader/writer locks. The common cases are one masked compare-and-set;
// a waiter sets its waiter bit under the turnstile chain lock of the lock's
// address and blocks on its turnstile. Readers go first after a write hold;
// the last reader wakes the writers.
#include "machine/atomic.h"
#include "sys/lock_rank_inline.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

// Keeps the whole lock state in the word rw_lock: a reader count beside RW_LOCK_READ in read mode,
// or the owning thread's pointer in write mode, plus bits for waiters and recursion. Entry points
// try a compare-and-set first and turn to the turnstile when the word does not match. Waiter bits
// are added only with the chain lock held, so a releaser holding that lock can rewrite the word
// without losing a new sleeper. Sleepers own nothing on waking: they loop and compete again. The
// try variants return 0 instead of sleeping.
struct lock_class lock_class_rw = {"rw", LC_SLEEPLOCK | LC_RECURSABLE | LC_UPGRADABLE, db_show_rwlock};

static constexpr uint32_t RW_WAITERS = RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS;
static constexpr uint32_t RW_ONE_READ = RW_ONE_READER | RW_LOCK_READ;

static inline uint32_t rw_readers(uint32_t x) { return x >> RW_READERS_SHIFT; }
static inline uint32_t curtid(void) { return td_lockword(curthread); }

// Null in read mode, which includes a free lock, because the word then holds a count. In write
// mode flag bits share the word with the pointer and are masked off.
struct thread *rw_wowner(const struct rwlock *rw)
{
	uint32_t x = rw->rw_lock;
	if (x & RW_LOCK_READ)
		return nullptr;
	return (struct thread *)(uintptr_t)(x & ~RW_LOCK_FLAGMASK);
}

int rw_wowned(struct rwlock *rw) { return rw_wowner(rw) == curthread; }

void rw_init_flags(struct rwlock *rw, const char *name, int opts)
{
	bzero(rw, sizeof(*rw));
	uint32_t flags = LO_WITNESS | LO_RECURSABLE | LO_UPGRADABLE;
	if (opts & RW_DUPOK)
		flags |= LO_DUPOK;
	if (opts & RW_NOPROFILE)
		flags |= LO_NOPROFILE;
	if (opts & RW_NOWITNESS)
		flags &= ~LO_WITNESS;
	if (opts & RW_QUIET)
		flags |= LO_QUIET;
	if (opts & RW_SLEEPABLE)
		flags |= LO_SLEEPABLE;
	flags |= (uint32_t)opts & RW_RECURSE;
	rw->rw_lock = RW_UNLOCKED;
	rw->rw_recurse = 0;
	lock_init(&rw->lock_object, &lock_class_rw, name, nullptr, flags);
}

void rw_sysinit(void *arg)
{
	struct rw_args *args = (struct rw_args *)arg;
	rw_init_flags(args->ra_rw, args->ra_desc, 0);
}

void rw_destroy(struct rwlock *rw)
{
	rw->rw_lock = RW_DESTROYED;
	lock_destroy(&rw->lock_object);
}

void _rw_rlock(struct rwlock *rw, const char *file, int line)
{
	struct lock_object *lo = &rw->lock_object;
	sleep_rank_before(lo, file, line);
	for (;;) {
		uint32_t x = rw->rw_lock;
		// Readers enter whenever the lock is in read mode.
		if (x & RW_LOCK_READ) {
			// The compare fails if the word moved since it was read. Waiting writers do not hold a
			// new reader back; their bit is carried along in x.
			if (atomic_cmpset_32(&rw->rw_lock, x, x + RW_ONE_READER))
				break;
			continue;
		}
		turnstile_lock(lo);
		// Read again under the chain lock: the writer may have left since the first look, and
		// sleeping then would miss its wakeup.
		x = rw->rw_lock;
		if (x & RW_LOCK_READ) {
			turnstile_release(lo);
			continue;
		}
		// The waiter bit must be in the word before the sleep. It makes the owner's plain compare
		// in _rw_wunlock fail and sends the owner to the turnstile; without it nobody would wake
		// this reader.
		if (!(x & RW_LOCK_READ_WAITERS) && !atomic_cmpset_32(&rw->rw_lock, x, x | RW_LOCK_READ_WAITERS)) {
			turnstile_release(lo);
			continue;
		}
		turnstile_wait_queue(lo, rw_wowner(rw), TS_SHARED_QUEUE);
	}
	sleep_rank_after(lo, file, line);
	curthread->td_locks++;
}

void _rw_runlock(struct rwlock *rw, const char *file, int line)
{
	struct lock_object *lo = &rw->lock_object;
	uint32_t x = rw->rw_lock;
	// A release of a lock nobody holds for reading would wrap the count.
	if (!(x & RW_LOCK_READ) || rw_readers(x) == 0)
		panic("Lock %s not %slocked @ %s:%d\n", lo->lo_name, "read ", file, line);
	curthread->td_locks--;
	sleep_rank_release(lo);
	for (;;) {
		x = rw->rw_lock;
		if (rw_readers(x) > 1) {
			if (atomic_cmpset_32(&rw->rw_lock, x, x - RW_ONE_READER))
				return;
			continue;
		}
		if (!(x & RW_LOCK_WRITE_WAITERS)) {
			if (atomic_cmpset_32(&rw->rw_lock, RW_ONE_READ, RW_UNLOCKED))
				return;
			continue;
		}
		// The last reader, with writers waiting.
		turnstile_lock(lo);
		x = rw->rw_lock;
		// Demands exactly one reader, with whichever waiter bits are set now. If another reader
		// slipped in, the count is 2, the compare fails and the loop decides afresh. Success
		// clears the waiter bits, so the writers' queue has to be emptied below.
		if (!atomic_cmpset_32(&rw->rw_lock, RW_ONE_READ | (x & RW_WAITERS), RW_UNLOCKED)) {
			turnstile_release(lo);
			continue;
		}
		struct turnstile *ts = turnstile_lookup(lo);
		if (ts == nullptr) {
			turnstile_release(lo);
			return;
		}
		turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
		turnstile_unpend_queue(ts, TS_SHARED_LOCK);
		return;
	}
}

void _rw_wlock(struct rwlock *rw, const char *file, int line)
{
	uint32_t tid = curtid();
	sleep_rank_before(&rw->lock_object, file, line);
	if (!atomic_cmpset_32(&rw->rw_lock, RW_UNLOCKED, tid))
		_rw_wlock_hard(rw, tid, file, line);
	sleep_rank_after(&rw->lock_object, file, line);
	curthread->td_locks++;
}

// Slow path of _rw_wlock. An owner raises rw_recurse and marks the word; the first hold is not
// counted, so two nested locks leave rw_recurse at 1. Other threads loop, and look at the word
// again under the chain lock before each sleep.
void _rw_wlock_hard(struct rwlock *rw, uint32_t tid, const char *, int)
{
	struct lock_object *lo = &rw->lock_object;
	if (rw_wowned(rw)) {
		rw->rw_recurse++;
		atomic_set_32(&rw->rw_lock, RW_LOCK_RECURSED);
		return;
	}
	while (!atomic_cmpset_32(&rw->rw_lock, RW_UNLOCKED, tid)) {
		turnstile_lock(lo);
		uint32_t x = rw->rw_lock;
		if (x == RW_UNLOCKED) {
			turnstile_release(lo);
			continue;
		}
		// _rw_wunlock_hard leaves this state when it wakes readers and keeps the writers queued.
		// The bit has to stay with the new owner, or its release would take the fast path past the
		// sleeping writers.
		if (x == (RW_UNLOCKED | RW_LOCK_WRITE_WAITERS)) {
			// Free with writers asleep: take it and inherit them.
			if (atomic_cmpset_32(&rw->rw_lock, x, tid | RW_LOCK_WRITE_WAITERS)) {
				turnstile_claim(lo);
				return;
			}
			turnstile_release(lo);
			continue;
		}
		if (!(x & RW_LOCK_WRITE_WAITERS) && !atomic_cmpset_32(&rw->rw_lock, x, x | RW_LOCK_WRITE_WAITERS)) {
			turnstile_release(lo);
			continue;
		}
		turnstile_wait_queue(lo, rw_wowner(rw), TS_EXCLUSIVE_QUEUE);
	}
}

void _rw_wunlock(struct rwlock *rw, const char *file, int line)
{
	// Releasing another thread's hold would hand its lock to waiters.
	if (!rw_wowned(rw))
		panic("Lock %s not exclusively locked @ %s:%d\n", rw->lock_object.lo_name, file, line);
	curthread->td_locks--;
	sleep_rank_release(&rw->lock_object);
	// Matches only a word without waiter or recursion bits, so the fast release cannot skip a
	// wakeup or drop an outer hold.
	if (!atomic_cmpset_32(&rw->rw_lock, curtid(), RW_UNLOCKED))
		_rw_wunlock_hard(rw, file, line);
}

void _rw_wunlock_hard(struct rwlock *rw, const char *, int)
{
	struct lock_object *lo = &rw->lock_object;
	if (rw->rw_recurse != 0) {
		if (--rw->rw_recurse == 0)
			atomic_clear_32(&rw->rw_lock, RW_LOCK_RECURSED);
		return;
	}
	turnstile_lock(lo);
	struct turnstile *ts = turnstile_lookup(lo);
	uint32_t x = rw->rw_lock;
	if (ts == nullptr) {
		atomic_store_rel_32(&rw->rw_lock, RW_UNLOCKED);
		turnstile_release(lo);
		return;
	}
	// No waiter bit can appear after x was read, as setting one takes the chain lock held here.
	// The write bit survives the wakeup of the readers, so that the last of them finds it in
	// _rw_runlock. The word is freed before turnstile_unpend_queue lets the woken threads run.
	if (x & RW_LOCK_READ_WAITERS) {
		turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
		atomic_store_rel_32(&rw->rw_lock, (x & RW_LOCK_WRITE_WAITERS) | RW_UNLOCKED);
	} else {
		turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
		atomic_store_rel_32(&rw->rw_lock, RW_UNLOCKED);
	}
	turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);
}

int _rw_try_rlock(struct rwlock *rw, const char *file, int line)
{
	for (;;) {
		uint32_t x = rw->rw_lock;
		if (!(x & RW_LOCK_READ))
			return 0;
		if (atomic_cmpset_32(&rw->rw_lock, x, x + RW_ONE_READER)) {
			sleep_rank_after(&rw->lock_object, file, line);
			curthread->td_locks++;
			return 1;
		}
	}
}

int _rw_try_wlock(struct rwlock *rw, const char *file, int line)
{
	int rval;
	if (rw_wowned(rw) && (rw->lock_object.lo_flags & RW_RECURSE)) {
		rw->rw_recurse++;
		atomic_set_32(&rw->rw_lock, RW_LOCK_RECURSED);
		rval = 1;
	} else
		rval = atomic_cmpset_32(&rw->rw_lock, RW_UNLOCKED, curtid());
	if (rval) {
		sleep_rank_after(&rw->lock_object, file, line);
		curthread->td_locks++;
	}
	return rval;
}

// Works only for a sole reader: with a second one the count differs, the result is 0 and the read
// hold stays. If writers wait, their bit moves into the owned word and the turnstile to the new
// owner, both under the chain lock. td_locks is left alone, since one hold replaces another.
int _rw_try_upgrade(struct rwlock *rw, const char *, int)
{
	struct lock_object *lo = &rw->lock_object;
	uint32_t tid = curtid();
	if (!(rw->rw_lock & RW_LOCK_WRITE_WAITERS))
		return atomic_cmpset_32(&rw->rw_lock, RW_ONE_READ, tid);
	turnstile_lock(lo);
	int success = atomic_cmpset_32(&rw->rw_lock, RW_ONE_READ | RW_LOCK_WRITE_WAITERS, tid | RW_LOCK_WRITE_WAITERS);
	if (success)
		turnstile_claim(lo);
	else
		turnstile_release(lo);
	return success;
}

void _rw_downgrade(struct rwlock *rw, const char *, int)
{
	struct lock_object *lo = &rw->lock_object;
	if (rw->rw_recurse != 0)
		panic("downgrade of a recursed lock");
	if (atomic_cmpset_32(&rw->rw_lock, curtid(), RW_ONE_READ))
		return;
	turnstile_lock(lo);
	struct turnstile *ts = turnstile_lookup(lo);
	uint32_t x = rw->rw_lock;
	// The caller keeps one read hold, so sleeping readers can join at once while writers stay
	// queued for the last reader.
	if ((x & RW_LOCK_READ_WAITERS) && ts != nullptr) {
		turnstile_broadcast_queue(ts, TS_SHARED_QUEUE);
		atomic_store_rel_32(&rw->rw_lock, (x & RW_LOCK_WRITE_WAITERS) | RW_ONE_READ);
		turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);
		return;
	}
	atomic_store_rel_32(&rw->rw_lock, (x & RW_LOCK_WRITE_WAITERS) | RW_ONE_READ);
	// Read mode has no single owner, so the turnstile the writers sleep on must stop naming this
	// thread.
	if (ts != nullptr)
		turnstile_disown(ts);
	turnstile_release(lo);
}

// The word counts readers without naming them, so a read hold by any thread satisfies RA_LOCKED
// and RA_RLOCKED, and RA_UNLOCKED detects just the caller's own write hold. After a panic the
// checks are off, so they cannot raise another one.
void _rw_assert(struct rwlock *rw, int what, const char *file, int line)
{
	if (panicstr != nullptr)
		return;
	const char *name = rw->lock_object.lo_name;
	uint32_t x = rw->rw_lock;
	bool reading = (x & RW_LOCK_READ) && rw_readers(x) != 0;
	bool mine = rw_wowned(rw);
	switch (what) {
	case RA_LOCKED:
	case RA_LOCKED | RA_RECURSED:
	case RA_LOCKED | RA_NOTRECURSED:
	case RA_RLOCKED:
		if (!reading && ((what & RA_RLOCKED) || !mine))
			panic("Lock %s not %slocked @ %s:%d\n", name, (what & RA_RLOCKED) ? "read " : "", file, line);
		if (!reading && !(what & RA_RLOCKED)) {
			if (rw->rw_recurse != 0 && (what & RA_NOTRECURSED))
				panic("Lock %s recursed @ %s:%d\n", name, file, line);
			if (rw->rw_recurse == 0 && (what & RA_RECURSED))
				panic("Lock %s not recursed @ %s:%d\n", name, file, line);
		}
		break;
	case RA_WLOCKED:
	case RA_WLOCKED | RA_RECURSED:
	case RA_WLOCKED | RA_NOTRECURSED:
		if (!mine)
			panic("Lock %s not exclusively locked @ %s:%d\n", name, file, line);
		if (rw->rw_recurse != 0 && (what & RA_NOTRECURSED))
			panic("Lock %s recursed @ %s:%d\n", name, file, line);
		if (rw->rw_recurse == 0 && (what & RA_RECURSED))
			panic("Lock %s not recursed @ %s:%d\n", name, file, line);
		break;
	case RA_UNLOCKED:
		if (mine)
			panic("Lock %s exclusively locked @ %s:%d\n", name, file, line);
		break;
	default:
		panic("Unknown rw lock assertion: %d @ %s:%d", what, file, line);
	}
}

void db_show_rwlock(struct lock_object *lock)
{
	struct rwlock *rw = __containerof(lock, struct rwlock, lock_object);
	uint32_t x = rw->rw_lock;
	printf(" state: ");
	if (x == RW_UNLOCKED)
		printf("UNLOCKED\n");
	else if (x == RW_DESTROYED) {
		printf("DESTROYED\n");
		return;
	} else if (x & RW_LOCK_READ)
		printf("RLOCK: %ju locks\n", (uintmax_t)rw_readers(x));
	else {
		struct thread *td = rw_wowner(rw);
		printf("WLOCK: %p (tid %d, pid %d, \"%s\")\n", (void *)td, td->td_tid,
		    td->td_proc != nullptr ? td->td_proc->p_pid : 0, td->td_proc != nullptr ? td->td_proc->p_comm : "");
		if (rw->rw_recurse != 0)
			printf(" recursed: %u\n", rw->rw_recurse);
	}
	printf(" waiters: ");
	switch (x & RW_WAITERS) {
	case RW_LOCK_READ_WAITERS:
		printf("readers\n");
		break;
	case RW_LOCK_WRITE_WAITERS:
		printf("writers\n");
		break;
	case RW_WAITERS:
		printf("readers and writers\n");
		break;
	default:
		printf("none\n");
	}
}
