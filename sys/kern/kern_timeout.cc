// Callouts on the callwheel: a hashed timing wheel with one bucket per
// tick modulo its size. Arming and stopping are constant time; hardclock
// looks at the bucket of each new tick and raises the clock software
// interrupt only when it holds something, and softclock, in that thread,
// runs the callouts due, each under its own mutex. Also the timeout pool
// and the drain hand-off between softclock and the threads waiting for a
// running callout.
#include "sys/callout.h"
#include "sys/condvar.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/mutex_spin.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

MALLOC_DEFINE(M_CALLOUT, "callout", "Callwheel and timeout pool");

struct callout *callout;
struct callout_tailq *callwheel;
int callwheelsize, callwheelbits, callwheelmask;
int softticks;
struct mtx callout_lock;
int avg_depth, avg_mpcalls, avg_mtxcalls, avg_gcalls;
void (*talvo_timeout_postto_fn)(void);

static struct callout_list callfree;
static struct callout *nextsoftcheck;     // the next callout softclock examines
static struct callout *curr_callout;      // the one whose function is running
static int curr_cancelled;                // it can no longer be stopped
static int wakeup_needed;                 // a drain waits for it
static int wakeup_ctr;                    // drain tickets handed out
static int wakeup_done_ctr;               // tickets below this were served
static struct mtx callout_wait_lock;
static struct cv callout_wait;

// The callwheel's lock is taken twice for every callout set and fired:
// inline, and as a leaf (nothing is taken under it here, and nothing else
// takes it).
#define CALLOUT_LOCK() mtx_lock_spin_leaf(&callout_lock)
#define CALLOUT_UNLOCK() mtx_unlock_spin_leaf(&callout_lock)

// A bucket's list, by hand: the list macros load the links back after each
// store (which might alias them), and a busy wheel waits on those loads
// behind the store into the neighbouring record, a cache miss.
static inline void callwheel_unlink(struct callout_tailq *bucket, struct callout *c)
{
	struct callout *next = c->c_links.tqe.tqe_next;
	struct callout **prev = c->c_links.tqe.tqe_prev;
	if (next != nullptr)
		next->c_links.tqe.tqe_prev = prev;
	else
		bucket->tqh_last = prev;
	*prev = next;
}

static inline void callwheel_append(struct callout_tailq *bucket, struct callout *c)
{
	struct callout **last = bucket->tqh_last;
	c->c_links.tqe.tqe_next = nullptr;
	c->c_links.tqe.tqe_prev = last;
	*last = c;
	bucket->tqh_last = &c->c_links.tqe.tqe_next;
}

// Entries softclock skips before letting interrupts in.
static constexpr int MAX_SOFTCLOCK_STEPS = 100;

SYSCTL_INT(_debug, OID_AUTO, to_avg_depth, CTLFLAG_RD, &avg_depth, 0,
    "Average number of items examined per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mpcalls, CTLFLAG_RD, &avg_mpcalls, 0,
    "Average number of MP callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_mtxcalls, CTLFLAG_RD, &avg_mtxcalls, 0,
    "Average number of mtx callouts made per softclock call. Units = 1/1000");
SYSCTL_INT(_debug, OID_AUTO, to_avg_gcalls, CTLFLAG_RD, &avg_gcalls, 0,
    "Average number of Giant callouts made per softclock call. Units = 1/1000");

caddr_t kern_timeout_callwheel_alloc(caddr_t base)
{
	for (callwheelsize = 1, callwheelbits = 0; callwheelsize < ncallout; callwheelsize <<= 1, ++callwheelbits)
		;
	callwheelmask = callwheelsize - 1;
	callout = (struct callout *)base;
	base += sizeof(struct callout) * (size_t)ncallout;
	callwheel = (struct callout_tailq *)base;
	base += sizeof(struct callout_tailq) * (size_t)callwheelsize;
	return base;
}

void kern_timeout_callwheel_init(void)
{
	SLIST_INIT(&callfree);
	for (int i = 0; i < ncallout; i++) {
		struct callout *c = &callout[i];
		callout_init(c, 0);
		c->c_flags = CALLOUT_LOCAL_ALLOC;
		SLIST_INSERT_HEAD(&callfree, c, c_links.sle);
	}
	for (int i = 0; i < callwheelsize; i++)
		TAILQ_INIT(&callwheel[i]);
	mtx_init(&callout_lock, "callout", nullptr, MTX_SPIN | MTX_RECURSE);
	mtx_init(&callout_wait_lock, "callout_wait_lock", nullptr, MTX_DEF);
	cv_init(&callout_wait, "callout_wait");
}

// hardclock's step, right after `ticks` moved on.
static void callout_tick(void)
{
	CALLOUT_LOCK();
	bool due = !TAILQ_EMPTY(&callwheel[ticks & callwheelmask]);
	if (!due && softticks + 1 == ticks)
		softticks = ticks;
	CALLOUT_UNLOCK();
	if (due && softclock_ih != nullptr)
		swi_sched(softclock_ih, 0);
}

int callout_idle_ticks(int max)
{
	if (callout_tick_fn == nullptr || max <= 1)
		return 1;
	if (max > callwheelsize)
		max = callwheelsize;
	int n = 1;
	CALLOUT_LOCK();
	if (softticks == ticks)
		while (n < max && TAILQ_EMPTY(&callwheel[(ticks + n) & callwheelmask]))
			n++;
	CALLOUT_UNLOCK();
	return n;
}

static void callout_startup(void *)
{
	caddr_t end = kern_timeout_callwheel_alloc(nullptr);
	caddr_t base = (caddr_t)malloc((size_t)(uintptr_t)end, M_CALLOUT, M_WAITOK | M_ZERO);
	kern_timeout_callwheel_alloc(base);
	kern_timeout_callwheel_init();
	callout_tick_fn = callout_tick;
}
SYSINIT(callwheel, SI_SUB_KMEM, SI_ORDER_ANY, callout_startup, nullptr);

void callout_init(struct callout *c, int mpsafe)
{
	bzero(c, sizeof(*c));
	if (mpsafe) {
		c->c_mtx = nullptr;
		c->c_flags = CALLOUT_RETURNUNLOCKED;
	} else {
		c->c_mtx = &Giant;
		c->c_flags = 0;
	}
}

void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags)
{
	bzero(c, sizeof(*c));
	c->c_mtx = mtx;
	c->c_flags = flags & CALLOUT_RETURNUNLOCKED;
}

void wcallout_init(struct callout *c) { callout_init(c, 0); }

void softclock(void *)
{
	int steps = 0, depth = 0, mpcalls = 0, mtxcalls = 0, gcalls = 0;
	CALLOUT_LOCK();
	while (softticks != ticks) {
		softticks++;
		int curticks = softticks;
		struct callout_tailq *bucket = &callwheel[curticks & callwheelmask];
		struct callout *c = TAILQ_FIRST(bucket);
		while (c != nullptr) {
			depth++;
			if (c->c_time != curticks) {
				c = TAILQ_NEXT(c, c_links.tqe);
				if (++steps >= MAX_SOFTCLOCK_STEPS) {
					nextsoftcheck = c;
					CALLOUT_UNLOCK();
					CALLOUT_LOCK();
					c = nextsoftcheck;
					steps = 0;
				}
				continue;
			}
			void (*c_func)(void *) = c->c_func;
			void *c_arg = c->c_arg;
			struct mtx *c_mtx = c->c_mtx;
			int c_flags = c->c_flags;
			struct callout *next = TAILQ_NEXT(c, c_links.tqe);
			nextsoftcheck = next;
			// The walk is a chain of misses (bucket mates lie far apart):
			// the one after next is asked for now, so that its record is
			// on its way while this function runs, not after.
			if (next != nullptr)
				__builtin_prefetch(next->c_links.tqe.tqe_next, 1);
			callwheel_unlink(bucket, c);
			c->c_flags = (c_flags & CALLOUT_LOCAL_ALLOC) ? CALLOUT_LOCAL_ALLOC : c_flags & ~CALLOUT_PENDING;
			curr_callout = c;
			curr_cancelled = 0;
			CALLOUT_UNLOCK();
			bool run = true;
			if (c_mtx != nullptr) {
				mtx_lock(c_mtx);
				// Stopped by the mutex's owner while we waited for it.
				if (curr_cancelled) {
					mtx_unlock(c_mtx);
					run = false;
				} else {
					curr_cancelled = 1;
					if (c_mtx == &Giant)
						gcalls++;
					else
						mtxcalls++;
				}
			} else
				mpcalls++;
			if (run) {
				struct thread *td = curthread;
				td->td_pflags |= TDP_NOSLEEPING;
				c_func(c_arg);
				if (talvo_timeout_postto_fn != nullptr && mtx_owner(&Giant) == td)
					talvo_timeout_postto_fn();
				td->td_pflags &= ~TDP_NOSLEEPING;
				if (c_mtx != nullptr && !(c_flags & CALLOUT_RETURNUNLOCKED))
					mtx_unlock(c_mtx);
			}
			CALLOUT_LOCK();
			// Only a pool callout may be read again: any other may have
			// been freed with its owner by the function it ran.
			if ((c_flags & CALLOUT_LOCAL_ALLOC) && !(c->c_flags & (CALLOUT_ACTIVE | CALLOUT_PENDING))) {
				c->c_func = nullptr;
				SLIST_INSERT_HEAD(&callfree, c, c_links.sle);
			}
			curr_callout = nullptr;
			if (wakeup_needed) {
				int served = wakeup_ctr;
				CALLOUT_UNLOCK();
				mtx_lock(&callout_wait_lock);
				cv_broadcast(&callout_wait);
				wakeup_done_ctr = served;
				mtx_unlock(&callout_wait_lock);
				CALLOUT_LOCK();
				wakeup_needed = 0;
			}
			steps = 0;
			c = nextsoftcheck;
		}
	}
	avg_depth += (depth * 1000 - avg_depth) >> 8;
	avg_mpcalls += (mpcalls * 1000 - avg_mpcalls) >> 8;
	avg_mtxcalls += (mtxcalls * 1000 - avg_mtxcalls) >> 8;
	avg_gcalls += (gcalls * 1000 - avg_gcalls) >> 8;
	nextsoftcheck = nullptr;
	CALLOUT_UNLOCK();
}

int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg)
{
	int cancelled = 0;
	CALLOUT_LOCK();
	if (c == curr_callout) {
		// Still waiting for its mutex: that run will not happen.
		if (c->c_mtx != nullptr && !curr_cancelled)
			cancelled = curr_cancelled = 1;
		// A drain is waiting for it to finish: it stays stopped.
		if (wakeup_needed) {
			CALLOUT_UNLOCK();
			return cancelled;
		}
	}
	if (c->c_flags & CALLOUT_PENDING) {
		if (nextsoftcheck == c)
			nextsoftcheck = TAILQ_NEXT(c, c_links.tqe);
		callwheel_unlink(&callwheel[c->c_time & callwheelmask], c);
		cancelled = 1;
	}
	if (to_ticks <= 0)
		to_ticks = 1;
	int due = ticks + to_ticks;
	struct callout_tailq *bucket = &callwheel[due & callwheelmask];
	c->c_arg = arg;
	c->c_func = func;
	c->c_flags |= CALLOUT_ACTIVE | CALLOUT_PENDING;
	c->c_time = due;
	callwheel_append(bucket, c);
	CALLOUT_UNLOCK();
	return cancelled;
}

int _callout_stop_safe(struct callout *c, int safe)
{
	bool use_mtx = !safe && c->c_mtx != nullptr && mtx_owned(c->c_mtx);
	CALLOUT_LOCK();
	if (c->c_flags & CALLOUT_PENDING) {
		c->c_flags &= ~(CALLOUT_ACTIVE | CALLOUT_PENDING);
		if (nextsoftcheck == c)
			nextsoftcheck = TAILQ_NEXT(c, c_links.tqe);
		callwheel_unlink(&callwheel[c->c_time & callwheelmask], c);
		if (c->c_flags & CALLOUT_LOCAL_ALLOC) {
			c->c_func = nullptr;
			SLIST_INSERT_HEAD(&callfree, c, c_links.sle);
		}
		CALLOUT_UNLOCK();
		return 1;
	}
	c->c_flags &= ~CALLOUT_ACTIVE;
	if (c != curr_callout) {
		CALLOUT_UNLOCK();
		return 0;
	}
	if (safe) {
		wakeup_needed = 1;
		int ticket = wakeup_ctr++;
		CALLOUT_UNLOCK();
		mtx_lock(&callout_wait_lock);
		// softclock serves a run's waiters by storing the counter as it
		// was after their tickets (ticket + 1 for the last): a ticket is
		// served once the served mark has passed it, not merely reached
		// it, or the first drain would not wait at all. Compared by
		// difference so that the counters may wrap.
		while ((int)((unsigned)ticket - (unsigned)wakeup_done_ctr) >= 0)
			cv_wait(&callout_wait, &callout_wait_lock);
		mtx_unlock(&callout_wait_lock);
		return 0;
	}
	// Its function is blocked on the mutex we hold: it will be skipped.
	if (use_mtx && !curr_cancelled) {
		curr_cancelled = 1;
		CALLOUT_UNLOCK();
		return 1;
	}
	CALLOUT_UNLOCK();
	return 0;
}

struct callout_handle timeout(void (*func)(void *), void *arg, int to_ticks)
{
	CALLOUT_LOCK();
	struct callout *c = SLIST_FIRST(&callfree);
	if (c == nullptr)
		panic("timeout table full");
	SLIST_REMOVE_HEAD(&callfree, c_links.sle);
	callout_reset(c, to_ticks, func, arg);
	struct callout_handle handle = {c};
	CALLOUT_UNLOCK();
	return handle;
}

void untimeout(void (*func)(void *), void *arg, struct callout_handle handle)
{
	if (handle.callout == nullptr)
		return;
	CALLOUT_LOCK();
	if (handle.callout->c_func == func && handle.callout->c_arg == arg)
		_callout_stop_safe(handle.callout, 0);
	CALLOUT_UNLOCK();
}

void callout_handle_init(struct callout_handle *handle) { handle->callout = nullptr; }

void talvo_register_postto_fn(void (*fn)(void)) { talvo_timeout_postto_fn = fn; }
