// Mutexes. One processor: a spin mutex is an interrupt-disabled section and
// needs no test for another owner; a contested sleep mutex blocks at once on
// the turnstile of its address, lending the waiter's priority to the owner.
#include "machine/atomic.h"
#include "sys/mutex.h"
#include "sys/mutex_spin.h"
#include "sys/lock_rank_inline.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"

// Implements mutexes around a single lock word that holds the owning thread's address plus flag
// bits. The fast paths swap that word between MTX_UNOWNED and the owner with one compare-and-set;
// when that fails, the sleep variants handle recursion, mark the word contested and queue on a
// turnstile. The contested bit makes the owner's fast unlock fail, which is what leads it to wake
// the waiters. Startup must run mutex_init first, and it returns with Giant held.
struct lock_class lock_class_mtx_spin = {"spin mutex", LC_SPINLOCK | LC_RECURSABLE, db_show_mtx};
struct lock_class lock_class_mtx_sleep = {"sleep mutex", LC_SLEEPLOCK | LC_RECURSABLE, db_show_mtx};

struct mtx Giant;
struct mtx sched_lock;
struct mtx devmtx;

static inline uint32_t curtid(void) { return td_lockword(curthread); }

void mtx_init(struct mtx *m, const char *name, const char *type, int opts)
{
	bzero(m, sizeof(*m));
	m->mtx_lock = MTX_UNOWNED;
	m->mtx_recurse = 0;
	// Lock order checking is on by default, and MTX_NOWITNESS takes it away.
	uint32_t flags = LO_WITNESS;
	if (opts & MTX_QUIET)
		flags |= LO_QUIET;
	if (opts & MTX_RECURSE)
		flags |= LO_RECURSABLE;
	if (opts & MTX_NOWITNESS)
		flags &= ~LO_WITNESS;
	if (opts & MTX_DUPOK)
		flags |= LO_DUPOK;
	if (opts & MTX_NOPROFILE)
		flags |= LO_NOPROFILE;
	lock_init(&m->lock_object, (opts & MTX_SPIN) ? &lock_class_mtx_spin : &lock_class_mtx_sleep,
	    name, type, flags);
}

static inline bool mtx_is_spin(const struct mtx *m) { return lock_class_index(&m->lock_object) == 0; }

void mtx_destroy(struct mtx *m)
{
	// A mutex may be destroyed while its owner holds it, so the bookkeeping of an unlock is done
	// first: the rank record, then the interrupt section of a spin mutex or the lock count of a
	// sleep mutex.
	if (mtx_owned(m)) {
		lock_rank_release(&m->lock_object);
		if (mtx_is_spin(m))
			spinlock_exit();
		else
			curthread->td_locks--;
	}
	m->mtx_lock = MTX_DESTROYED;
	lock_destroy(&m->lock_object);
}

void mtx_sysinit(void *arg)
{
	struct mtx_args *margs = (struct mtx_args *)arg;
	mtx_init(margs->ma_mtx, margs->ma_desc, nullptr, margs->ma_opts);
}

int mtx_initialized(struct mtx *m) { return (m->lock_object.lo_flags & LO_INITIALIZED) != 0; }

int mtx_owned(struct mtx *m) { return mtx_owner(m) == curthread; }

void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line)
{
	uint32_t tid = curtid();
	// The rank is checked before the attempt, so an ordering mistake is reported even when the
	// thread would then block.
	sleep_rank_before(&m->lock_object, file, line);
	if (!atomic_cmpset_32(&m->mtx_lock, MTX_UNOWNED, tid))
		_mtx_lock_sleep(m, tid, opts, file, line);
	sleep_rank_after(&m->lock_object, file, line);
	curthread->td_locks++;
}

void _mtx_lock_sleep(struct mtx *m, uint32_t tid, int, const char *, int)
{
	// The flag bits are masked off because the word may already carry MTX_RECURSED or
	// MTX_CONTESTED beside the owner.
	if ((m->mtx_lock & ~MTX_FLAGMASK) == tid) {
		// Recursion is granted here whether the mutex allows it or not.
		m->mtx_recurse++;
		atomic_set_32(&m->mtx_lock, MTX_RECURSED);
		return;
	}
	while (!atomic_cmpset_32(&m->mtx_lock, MTX_UNOWNED, tid)) {
		turnstile_lock(&m->lock_object);
		// Read again under the turnstile lock, since the owner may have released the mutex after
		// the failed attempt. Sleeping on a free mutex could leave nobody to do the wakeup.
		uint32_t v = m->mtx_lock;
		if (v == MTX_UNOWNED) {
			turnstile_release(&m->lock_object);
			continue;
		}
		// The contested bit must be in place before sleeping, or the owner would release by the
		// fast path and wake nobody. If the word changed meanwhile, the whole attempt starts over.
		if (!(v & MTX_CONTESTED) && !atomic_cmpset_32(&m->mtx_lock, v, v | MTX_CONTESTED)) {
			turnstile_release(&m->lock_object);
			continue;
		}
		struct thread *owner = (struct thread *)(uintptr_t)(v & ~MTX_FLAGMASK);
		// Waking does not grant the mutex; the loop competes for it again.
		turnstile_wait_queue(&m->lock_object, owner, TS_EXCLUSIVE_QUEUE);
	}
}

void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line)
{
	curthread->td_locks--;
	sleep_rank_release(&m->lock_object);
	// Fails when either flag bit is set, so both recursion and waiters lead to the slow path.
	if (!atomic_cmpset_32(&m->mtx_lock, curtid(), MTX_UNOWNED))
		_mtx_unlock_sleep(m, opts, file, line);
}

void _mtx_unlock_sleep(struct mtx *m, int, const char *, int)
{
	if (mtx_recursed(m)) {
		// mtx_recurse counts the acquisitions beyond the first. After three locks it is 2, so two
		// unlocks only count down and the third releases.
		if (--m->mtx_recurse == 0)
			atomic_clear_32(&m->mtx_lock, MTX_RECURSED);
		return;
	}
	turnstile_lock(&m->lock_object);
	struct turnstile *ts = turnstile_lookup(&m->lock_object);
	if (ts == nullptr) {
		// Contested by nobody who still waits.
		atomic_store_rel_32(&m->mtx_lock, MTX_UNOWNED);
		turnstile_release(&m->lock_object);
		return;
	}
	// Remembered before the broadcast empties the queue, for the priority test below.
	struct thread *first = turnstile_head_queue(ts, TS_EXCLUSIVE_QUEUE);
	turnstile_broadcast_queue(ts, TS_EXCLUSIVE_QUEUE);
	// The word is released before the waiters are made runnable, so that they find it free when
	// they retry.
	atomic_store_rel_32(&m->mtx_lock, MTX_UNOWNED);
	turnstile_unpend_queue(ts, TS_EXCLUSIVE_LOCK);

	// Hand the processor to a better waiter now: there is no kernel
	// preemption to do it later.
	if (kern_sched_preemption)
		return;
	struct thread *td = curthread;
	// A lower number is a better priority. No switch is made inside a critical section.
	if (td->td_critnest == 0 && first != nullptr && first->td_priority < td->td_priority) {
		mtx_lock_spin(&sched_lock);
		if (!TD_IS_RUNNING(first))
			mi_switch(SW_INVOL, nullptr);
		mtx_unlock_spin(&sched_lock);
	}
}

int _mtx_trylock(struct mtx *m, int, const char *file, int line)
{
	int rval;
	// Recursion needs LO_RECURSABLE here, unlike in _mtx_lock_sleep. For an owner without it the
	// compare-and-set fails and the result is 0.
	if (mtx_owned(m) && (m->lock_object.lo_flags & LO_RECURSABLE)) {
		m->mtx_recurse++;
		atomic_set_32(&m->mtx_lock, MTX_RECURSED);
		rval = 1;
	} else
		rval = atomic_cmpset_32(&m->mtx_lock, MTX_UNOWNED, curtid());
	if (rval) {
		sleep_rank_after(&m->lock_object, file, line);
		curthread->td_locks++;
	}
	return rval;
}

void _mtx_lock_spin_flags(struct mtx *m, int, const char *file, int line)
{
	mtx_lock_spin_inline(m, file, line);
}

void _mtx_unlock_spin_flags(struct mtx *m, int, const char *, int)
{
	mtx_unlock_spin_inline(m);
}

void _mtx_assert(struct mtx *m, int what, const char *file, int line)
{
	// After a panic the lock state may no longer be consistent, and another panic would only hide
	// the first.
	if (panicstr != nullptr)
		return;
	const char *name = m->lock_object.lo_name;
	switch (what) {
	case MA_OWNED:
	case MA_OWNED | MA_RECURSED:
	case MA_OWNED | MA_NOTRECURSED:
		if (!mtx_owned(m))
			panic("mutex %s not owned at %s:%d", name, file, line);
		if (mtx_recursed(m)) {
			if (what & MA_NOTRECURSED)
				panic("mutex %s recursed at %s:%d", name, file, line);
		} else if (what & MA_RECURSED)
			panic("mutex %s unrecursed at %s:%d", name, file, line);
		break;
	case MA_NOTOWNED:
		if (mtx_owned(m))
			panic("mutex %s owned at %s:%d", name, file, line);
		break;
	default:
		panic("unknown mtx_assert at %s:%d", file, line);
	}
}

// Releases every recursion level of Giant and returns their number, to be passed to giant_pickup.
// A thread that locked it three times gets 3, and one that does not own it gets 0.
int giant_drop(void)
{
	int n = 0;
	while (mtx_owned(&Giant)) {
		mtx_unlock(&Giant);
		n++;
	}
	return n;
}

void giant_pickup(int count)
{
	while (count-- > 0)
		mtx_lock(&Giant);
}

// Called once by the machine start-up before any other lock is used.
void mutex_init(void)
{
	LIST_INIT(&thread0.td_contested);
	// Turnstiles come before the first lock operation because contested mutexes wait on them.
	init_turnstiles();
	mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
	mtx_init(&sched_lock, "sched lock", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&proc0.p_mtx, "process lock", nullptr, MTX_DEF | MTX_DUPOK);
	mtx_init(&devmtx, "cdev", nullptr, MTX_DEF);
	mtx_lock(&Giant);
}

void db_show_mtx(struct lock_object *lock)
{
	struct mtx *m = __containerof(lock, struct mtx, lock_object);
	printf(" flags: {");
	printf(mtx_is_spin(m) ? "SPIN" : "DEF");
	if (lock->lo_flags & LO_RECURSABLE)
		printf(", RECURSE");
	if (lock->lo_flags & LO_DUPOK)
		printf(", DUPOK");
	printf("}\n");
	printf(" state: {");
	uint32_t v = m->mtx_lock;
	if (v == MTX_UNOWNED)
		printf("UNOWNED");
	else {
		printf("OWNED");
		if (v & MTX_CONTESTED)
			printf(", CONTESTED");
		if (v & MTX_RECURSED)
			printf(", RECURSED");
	}
	printf("}\n");
	// A free or destroyed word holds no thread address, so there is no owner to follow.
	if (v != MTX_UNOWNED && v != MTX_DESTROYED) {
		struct thread *td = mtx_owner(m);
		printf(" owner: %p (tid %d, pid %d, \"%s\")\n", (void *)td, td->td_tid,
		    td->td_proc != nullptr ? td->td_proc->p_pid : 0,
		    td->td_proc != nullptr ? td->td_proc->p_comm : "");
		if (m->mtx_recurse != 0)
			printf(" recursed: %d\n", m->mtx_recurse);
	}
}
