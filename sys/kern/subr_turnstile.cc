// Turnstiles: queues of threads blocked on a contested mutex or
// reader/writer lock, attached to the lock's address while anyone waits.
// The waiters lend their priority to the owner, and through it to whatever
// the owner itself waits for.
//
// Each thread owns one turnstile while it does not wait. The first waiter
// of a lock lends its own to the lock; later waiters put theirs on its spare
// list; each woken thread takes one back, the last one the lock's own.
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "sys/turnstile.h"
#include "sys/sysctl.h"

// Blocks threads on contested locks and keeps the owner's priority at least as good as its best
// waiter's. A waiter takes turnstile_lock, then turnstile_wait_queue, which drops the chain lock
// and switches away. A releaser looks the turnstile up under the chain lock, moves waiters to
// ts_pending by signal or broadcast, and calls turnstile_unpend_queue to make them runnable.
// td_contested_lock guards changes to the blocked queues and to owners. Here sched_lock comes
// before the chain lock, so each path drops the chain lock before taking sched_lock.
MALLOC_DEFINE(M_TURNSTILE, "turnstiles", "turnstiles");



struct turnstile {
	// Indexed by TS_EXCLUSIVE_QUEUE and TS_SHARED_QUEUE.
	struct threadqueue ts_blocked[2];     // in priority order
	struct threadqueue ts_pending;        // woken, not yet runnable
	LIST_ENTRY(turnstile) ts_hash;        // in a chain, or another's spares
	LIST_ENTRY(turnstile) ts_link;        // in the owner's contested list
	LIST_HEAD(, turnstile) ts_free;       // spares lent by the other waiters
	struct lock_object *ts_lockobj;
	// Null when no single owner is known; priority lending stops there.
	struct thread *ts_owner;
};

static constexpr int TC_TABLESIZE = 128;
static constexpr int TC_SHIFT = 8;

struct turnstile_chain {
	LIST_HEAD(, turnstile) tc_turnstiles;
	struct mtx tc_lock;
};

static struct turnstile_chain turnstile_chains[TC_TABLESIZE];
static struct mtx td_contested_lock;
int turnstile_nullowners;

// Locks in one 256-byte block share a chain. For example 0x1a580 >> 8 is 421, and 421 & 127 gives
// chain 37.
static inline struct turnstile_chain *TC_LOOKUP(const void *lock)
{
	return &turnstile_chains[((uintptr_t)lock >> TC_SHIFT) & (TC_TABLESIZE - 1)];
}

void init_turnstiles(void)
{
	for (int i = 0; i < TC_TABLESIZE; i++) {
		LIST_INIT(&turnstile_chains[i].tc_turnstiles);
		mtx_init(&turnstile_chains[i].tc_lock, "turnstile chain", nullptr, MTX_SPIN);
	}
	mtx_init(&td_contested_lock, "td_contested", nullptr, MTX_SPIN);
	// Until init_turnstile0 runs, thread0 has nothing to lend and so must not block on a contested
	// lock.
	thread0.td_turnstile = nullptr;
}

static void init_turnstile0(void *) { thread0.td_turnstile = turnstile_alloc(); }
SYSINIT(turnstile0, SI_SUB_LOCK, SI_ORDER_ANY, init_turnstile0, nullptr);

struct turnstile *turnstile_alloc(void)
{
	// Zeroing makes the owner and lock pointers null. The tail queues still need their own set-up,
	// because an empty one points at itself.
	struct turnstile *ts = (struct turnstile *)malloc(sizeof(*ts), M_TURNSTILE, M_WAITOK | M_ZERO);
	TAILQ_INIT(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]);
	TAILQ_INIT(&ts->ts_blocked[TS_SHARED_QUEUE]);
	TAILQ_INIT(&ts->ts_pending);
	LIST_INIT(&ts->ts_free);
	return ts;
}

void turnstile_free(struct turnstile *ts) { free(ts, M_TURNSTILE); }

void turnstile_lock(struct lock_object *lock) { mtx_lock_spin(&TC_LOOKUP(lock)->tc_lock); }

void turnstile_release(struct lock_object *lock) { mtx_unlock_spin(&TC_LOOKUP(lock)->tc_lock); }

// The chain lock must be held. Only turnstiles in the chain are compared, so the old ts_lockobj
// left in one that went back to its thread does no harm.
struct turnstile *turnstile_lookup(struct lock_object *lock)
{
	struct turnstile *ts;
	LIST_FOREACH(ts, &TC_LOOKUP(lock)->tc_turnstiles, ts_hash)
		if (ts->ts_lockobj == lock)
			return ts;
	return nullptr;
}

// Before the first thread with a strictly worse priority: equal priorities
// keep their arrival order.
static void turnstile_insert_sorted(struct threadqueue *q, struct thread *td)
{
	struct thread *td1;
	TAILQ_FOREACH(td1, q, td_lockq)
		if (td1->td_priority > td->td_priority)
			break;
	if (td1 != nullptr)
		TAILQ_INSERT_BEFORE(td1, td, td_lockq);
	else
		TAILQ_INSERT_TAIL(q, td, td_lockq);
}

// Moves a waiter whose priority changed to its place; 0 when it is being
// woken already.
static int turnstile_adjust_thread(struct turnstile *ts, struct thread *td)
{
	// A waker has given the thread a turnstile back, so it is no longer in a blocked queue and
	// must not be moved within one.
	if (td->td_turnstile != nullptr)
		return 0;
	struct thread *prev = TAILQ_PREV(td, threadqueue, td_lockq);
	struct thread *next = TAILQ_NEXT(td, td_lockq);
	// Only a thread out of order with a neighbour is moved; otherwise it keeps its place among
	// equals.
	if ((prev != nullptr && td->td_priority < prev->td_priority) ||
	    (next != nullptr && td->td_priority > next->td_priority)) {
		mtx_lock_spin(&td_contested_lock);
		struct threadqueue *q = &ts->ts_blocked[td->td_tsqueue];
		TAILQ_REMOVE(q, td, td_lockq);
		turnstile_insert_sorted(q, td);
		mtx_unlock_spin(&td_contested_lock);
	}
	return 1;
}

// Lends the blocked thread's priority down the chain of owners.
static void propagate_priority(struct thread *td)
{
	// Say A at priority 10 waits for B at 50, and B waits for C at 80. B is lent 10 and moved up
	// in the queue it waits in, then C is lent 10. Lower numbers are better, and the walk stops at
	// the first owner that is already as good.
	int pri = td->td_priority;
	struct turnstile *ts = td->td_blocked;
	for (;;) {
		td = ts->ts_owner;
		if (td == nullptr)
			return;
		// A sleeping owner cannot be hurried into releasing the lock by a better priority, so this
		// is fatal.
		if (TD_IS_SLEEPING(td)) {
			printf("Sleeping thread (tid %d, pid %d) owns a non-sleepable lock\n", td->td_tid,
			    td->td_proc != nullptr ? td->td_proc->p_pid : 0);
			panic("sleeping thread");
		}
		if (td->td_priority <= pri)
			return;
		sched_lend_prio(td, (u_char)pri);
		// An owner that can run, or is not blocked on a lock, has nobody further to lend to.
		if (TD_IS_RUNNING(td) || TD_ON_RUNQ(td) || !TD_ON_LOCK(td))
			return;
		ts = td->td_blocked;
		struct turnstile_chain *tc = TC_LOOKUP(ts->ts_lockobj);
		mtx_lock_spin(&tc->tc_lock);
		if (!turnstile_adjust_thread(ts, td)) {
			mtx_unlock_spin(&tc->tc_lock);
			return;
		}
		mtx_unlock_spin(&tc->tc_lock);
	}
}

// For a thread whose priority changed while it was blocked; oldpri is the value before. Owners
// hear of it only when the thread now heads its queue with a better priority. A worse one is not
// taken back from them here.
void turnstile_adjust(struct thread *td, u_char oldpri)
{
	struct turnstile *ts = td->td_blocked;
	struct turnstile_chain *tc = TC_LOOKUP(ts->ts_lockobj);
	mtx_lock_spin(&tc->tc_lock);
	if (!turnstile_adjust_thread(ts, td)) {
		mtx_unlock_spin(&tc->tc_lock);
		return;
	}
	if (td == TAILQ_FIRST(&ts->ts_blocked[td->td_tsqueue]) && td->td_priority < oldpri) {
		// Dropped first because propagate_priority takes the chain locks of further locks, and one
		// of those may be this same chain.
		mtx_unlock_spin(&tc->tc_lock);
		propagate_priority(td);
	} else
		mtx_unlock_spin(&tc->tc_lock);
}

// With a null owner the turnstile stays unowned and is on no contested list.
void turnstile_setowner(struct turnstile *ts, struct thread *owner)
{
	if (owner == nullptr)
		return;
	mtx_lock_spin(&td_contested_lock);
	ts->ts_owner = owner;
	LIST_INSERT_HEAD(&owner->td_contested, ts, ts_link);
	mtx_unlock_spin(&td_contested_lock);
}

struct thread *turnstile_owner(struct turnstile *ts) { return ts->ts_owner; }

// Enter with the chain lock held; it is released here. Returning means only that the thread was
// woken, not that it has the lock, since nothing here hands the lock over.
void turnstile_wait_queue(struct lock_object *lock, struct thread *owner, int queue)
{
	struct thread *td = curthread;
	struct turnstile_chain *tc = TC_LOOKUP(lock);
	if (owner == nullptr && queue == TS_SHARED_QUEUE)
		turnstile_nullowners++;
	struct turnstile *ts = turnstile_lookup(lock);
	if (ts == nullptr) {
		// The first waiter's turnstile becomes the lock's, and only then is the owner recorded;
		// later waiters find that in place.
		ts = td->td_turnstile;
		LIST_INSERT_HEAD(&tc->tc_turnstiles, ts, ts_hash);
		ts->ts_lockobj = lock;
		mtx_lock_spin(&td_contested_lock);
		TAILQ_INSERT_TAIL(&ts->ts_blocked[queue], td, td_lockq);
		mtx_unlock_spin(&td_contested_lock);
		turnstile_setowner(ts, owner);
	} else {
		mtx_lock_spin(&td_contested_lock);
		turnstile_insert_sorted(&ts->ts_blocked[queue], td);
		mtx_unlock_spin(&td_contested_lock);
		LIST_INSERT_HEAD(&ts->ts_free, td->td_turnstile, ts_hash);
	}
	td->td_turnstile = nullptr;
	mtx_unlock_spin(&tc->tc_lock);

	mtx_lock_spin(&sched_lock);
	// Between the two locks a releaser may already have signalled this thread.
	// turnstile_unpend_queue then found it not yet blocked and left this flag, so going to sleep
	// now would lose the wake-up.
	if (td->td_flags & TDF_TSNOBLOCK) {
		td->td_flags &= ~TDF_TSNOBLOCK;
		mtx_unlock_spin(&sched_lock);
		return;
	}
	td->td_tsqueue = (uint8_t)queue;
	td->td_blocked = ts;
	td->td_lockname = lock->lo_name;
	TD_SET_LOCK(td);
	propagate_priority(td);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
}

// Gives a woken thread a turnstile back: a spare, or the lock's own when
// it takes the last.
static void turnstile_give_back(struct turnstile *ts, struct thread *td)
{
	// With three waiters there are two spares: the first two woken take those, and the third takes
	// the lock's turnstile out of the chain. Both kinds of list link through ts_hash.
	struct turnstile *ts1 = LIST_EMPTY(&ts->ts_free) ? ts : LIST_FIRST(&ts->ts_free);
	LIST_REMOVE(ts1, ts_hash);
	td->td_turnstile = ts1;
}

// The queue must not be empty, as its first thread is used without a test. The thread stays
// blocked until turnstile_unpend_queue runs. Returns non-zero when neither queue has a waiter
// left.
int turnstile_signal_queue(struct turnstile *ts, int queue)
{
	mtx_lock_spin(&td_contested_lock);
	struct thread *td = TAILQ_FIRST(&ts->ts_blocked[queue]);
	TAILQ_REMOVE(&ts->ts_blocked[queue], td, td_lockq);
	mtx_unlock_spin(&td_contested_lock);
	TAILQ_INSERT_TAIL(&ts->ts_pending, td, td_lockq);
	int empty = TAILQ_EMPTY(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]) &&
	    TAILQ_EMPTY(&ts->ts_blocked[TS_SHARED_QUEUE]);
	// Also tells turnstile_adjust_thread to leave this thread alone from now on.
	turnstile_give_back(ts, td);
	return empty;
}

void turnstile_broadcast_queue(struct turnstile *ts, int queue)
{
	// Gathered first so that td_contested_lock is held only while the blocked queue is emptied;
	// the priority order is kept throughout.
	struct threadqueue woken;
	TAILQ_INIT(&woken);
	mtx_lock_spin(&td_contested_lock);
	struct thread *td;
	while ((td = TAILQ_FIRST(&ts->ts_blocked[queue])) != nullptr) {
		TAILQ_REMOVE(&ts->ts_blocked[queue], td, td_lockq);
		TAILQ_INSERT_TAIL(&woken, td, td_lockq);
	}
	mtx_unlock_spin(&td_contested_lock);
	while ((td = TAILQ_FIRST(&woken)) != nullptr) {
		TAILQ_REMOVE(&woken, td, td_lockq);
		TAILQ_INSERT_TAIL(&ts->ts_pending, td, td_lockq);
		turnstile_give_back(ts, td);
	}
}

// The best priority waiting on the locks the current thread still owns.
static u_char contested_priority(struct thread *td)
{
	// The worst priority, so an owner without waiters gets no loan. With best waiters of 40 and 60
	// on two locks the result is 40.
	int pri = PRI_MAX;
	struct turnstile *nts;
	LIST_FOREACH(nts, &td->td_contested, ts_link) {
		struct thread *w = turnstile_first_waiter(nts);
		if (w != nullptr && w->td_priority < pri)
			pri = w->td_priority;
	}
	return (u_char)pri;
}

// The current thread must be the one giving up the lock, because its loan is recomputed. Enter
// with the chain lock held; it is released here.
void turnstile_unpend_queue(struct turnstile *ts, int)
{
	struct turnstile_chain *tc = TC_LOOKUP(ts->ts_lockobj);
	struct threadqueue pending;
	TAILQ_INIT(&pending);
	struct thread *td;
	// Moved to a local list because the turnstile may already belong to the last woken thread, and
	// must not be touched once the chain lock is dropped.
	while ((td = TAILQ_FIRST(&ts->ts_pending)) != nullptr) {
		TAILQ_REMOVE(&ts->ts_pending, td, td_lockq);
		TAILQ_INSERT_TAIL(&pending, td, td_lockq);
	}
	mtx_lock_spin(&td_contested_lock);
	// Comes before contested_priority, so that this lock's remaining waiters no longer count
	// towards the thread's priority.
	if (ts->ts_owner != nullptr) {
		ts->ts_owner = nullptr;
		LIST_REMOVE(ts, ts_link);
	}
	mtx_unlock_spin(&td_contested_lock);
	// Not switched away before the woken threads are queued.
	critical_enter();
	mtx_unlock_spin(&tc->tc_lock);
	mtx_lock_spin(&sched_lock);
	sched_unlend_prio(curthread, contested_priority(curthread));
	while ((td = TAILQ_FIRST(&pending)) != nullptr) {
		TAILQ_REMOVE(&pending, td, td_lockq);
		// A thread not yet marked as blocked is still on its way to sleep in turnstile_wait_queue;
		// the flag makes it turn back.
		if (TD_ON_LOCK(td)) {
			td->td_blocked = nullptr;
			td->td_lockname = nullptr;
			TD_CLR_LOCK(td);
			if (TD_CAN_RUN(td))
				setrunqueue(td, SRQ_BORING);
		} else
			td->td_flags |= TDF_TSNOBLOCK;
	}
	critical_exit();
	mtx_unlock_spin(&sched_lock);
}

// Makes the current thread the owner of a lock others still wait for, and lends it the best
// waiter's priority. The lock must have a turnstile without an owner: linking one twice would
// corrupt the contested lists. The chain lock is held on entry and released.
void turnstile_claim(struct lock_object *lock)
{
	struct turnstile_chain *tc = TC_LOOKUP(lock);
	struct turnstile *ts = turnstile_lookup(lock);
	struct thread *td = curthread;
	mtx_lock_spin(&td_contested_lock);
	ts->ts_owner = td;
	LIST_INSERT_HEAD(&td->td_contested, ts, ts_link);
	mtx_unlock_spin(&td_contested_lock);
	struct thread *first = turnstile_first_waiter(ts);
	mtx_unlock_spin(&tc->tc_lock);
	mtx_lock_spin(&sched_lock);
	if (first != nullptr && first->td_priority < td->td_priority)
		sched_lend_prio(td, first->td_priority);
	mtx_unlock_spin(&sched_lock);
}

// Gives up ownership without waking anyone; the waiters stay queued. The current thread must be
// the owner, as its priority falls back to what its other contested locks justify.
void turnstile_disown(struct turnstile *ts)
{
	mtx_lock_spin(&td_contested_lock);
	if (ts->ts_owner != nullptr) {
		ts->ts_owner = nullptr;
		LIST_REMOVE(ts, ts_link);
	}
	mtx_unlock_spin(&td_contested_lock);
	mtx_lock_spin(&sched_lock);
	sched_unlend_prio(curthread, contested_priority(curthread));
	mtx_unlock_spin(&sched_lock);
}

struct thread *turnstile_head_queue(struct turnstile *ts, int queue)
{
	return TAILQ_FIRST(&ts->ts_blocked[queue]);
}

int turnstile_empty_queue(struct turnstile *ts, int queue) { return TAILQ_EMPTY(&ts->ts_blocked[queue]); }

struct thread *turnstile_first_waiter(struct turnstile *ts)
{
	struct thread *std = TAILQ_FIRST(&ts->ts_blocked[TS_SHARED_QUEUE]);
	struct thread *xtd = TAILQ_FIRST(&ts->ts_blocked[TS_EXCLUSIVE_QUEUE]);
	// A tie goes to the exclusive waiter: a shared waiter at 20 loses to an exclusive one at 20
	// but wins at 19. With both queues empty the result is null.
	if (xtd == nullptr || (std != nullptr && std->td_priority < xtd->td_priority))
		return std;
	return xtd;
}

SYSCTL_INT(_debug, OID_AUTO, turnstile_nullowners, CTLFLAG_RD, &turnstile_nullowners, 0,
    "called with null owner on a shared queue");
