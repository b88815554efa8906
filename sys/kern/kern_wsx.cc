// The writer-favouring shared/exclusive lock of loadable modules. Its spin
// interlock is held only across the counter updates and released before
// sleeping on the counters' own wait channels.
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sleepqueue.h"
#include "sys/systm.h"
#include "sys/wsx.h"

// Admits many shared holders or one exclusive thread, which may take the lock again. Lockers wait
// in wsx_wait until the counters allow them in, and the last release picks the next kind of waiter
// through wsx_wake_next. The counters change under the interlock, except when the exclusive owner
// deepens its own hold.
void wsx_init(struct wsx *lock)
{
	if (lock == nullptr)
		panic("wsx_init, sx null\n");
	bzero(lock, sizeof(*lock));
	mtx_init(&lock->wsx_interlock, "qzv spin mutex", nullptr,
	    MTX_SPIN | MTX_QUIET | MTX_RECURSE | MTX_NOWITNESS);
}

void wsx_sysinit(void *arg) { wsx_init(((struct wsx_args *)arg)->wa_wsx); }

static inline const void *wsx_chan(struct wsx *lock, int kind)
{
	return kind == WSX_SHARED ? (const void *)&lock->wsx_shared_waiters
				  : (const void *)&lock->wsx_excl_waiters;
}

// Interlock held on entry and on return; released while asleep.
void wsx_wait(struct wsx *lock, int kind)
{
	const void *chan = wsx_chan(lock, kind);
	// The sleep queue is locked before the interlock is released, so a wakeup sent in between
	// cannot be lost.
	sleepq_lock(chan);
	sleepq_add(chan, nullptr, kind == WSX_SHARED ? "WSX wait s" : "WSX wait x", SLEEPQ_WSX);
	mtx_unlock_spin(&lock->wsx_interlock);
	int giant = giant_drop();
	sleepq_wait(chan);
	// Giant may sleep, so it is retaken before the spin interlock.
	giant_pickup(giant);
	mtx_lock_spin(&lock->wsx_interlock);
}

void wsx_wakeup(struct wsx *lock, int kind)
{
	const void *chan = wsx_chan(lock, kind);
	sleepq_lock(chan);
	sleepq_broadcast(chan, SLEEPQ_WSX, -1);
}

static void wsx_wake_next(struct wsx *lock)
{
	// Shared waiters are woken only when no writer waits; otherwise they would just sleep again.
	if (lock->wsx_excl_waiters != 0)
		wsx_wakeup(lock, WSX_EXCLUSIVE);
	else if (lock->wsx_shared_waiters != 0)
		wsx_wakeup(lock, WSX_SHARED);
}

void wsx_xlock(struct wsx *lock)
{
	// Needs no interlock: only the current thread stores or clears its own pointer here.
	if (lock->wsx_owner == curthread) {
		lock->wsx_xdepth++;
		return;
	}
	mtx_lock_spin(&lock->wsx_interlock);
	// Counted before the test, so new shared lockers hold back while this writer waits.
	lock->wsx_excl_waiters++;
	while (lock->wsx_xdepth != 0 || lock->wsx_shared != 0)
		wsx_wait(lock, WSX_EXCLUSIVE);
	lock->wsx_excl_waiters--;
	if (lock->wsx_xdepth != 0) {
		int depth = lock->wsx_xdepth;
		mtx_unlock_spin(&lock->wsx_interlock);
		panic("xlock already held %d\n", depth);
	}
	lock->wsx_xdepth++;
	lock->wsx_owner = curthread;
	mtx_unlock_spin(&lock->wsx_interlock);
}

void wsx_slock(struct wsx *lock)
{
	mtx_lock_spin(&lock->wsx_interlock);
	// A thread that already holds the lock exclusively must not come here: it would wait for its
	// own release.
	while (lock->wsx_xdepth != 0 || lock->wsx_excl_waiters != 0) {
		lock->wsx_shared_waiters++;
		wsx_wait(lock, WSX_SHARED);
		lock->wsx_shared_waiters--;
	}
	lock->wsx_shared++;
	mtx_unlock_spin(&lock->wsx_interlock);
}

void wsx_sunlock(struct wsx *lock)
{
	mtx_lock_spin(&lock->wsx_interlock);
	if (--lock->wsx_shared == 0) {
		if (lock->wsx_xdepth != 0) {
			int depth = lock->wsx_xdepth;
			mtx_unlock_spin(&lock->wsx_interlock);
			panic("Illegal wsx_xount %d\n", depth);
		}
		wsx_wake_next(lock);
	}
	mtx_unlock_spin(&lock->wsx_interlock);
}

void wsx_xunlock(struct wsx *lock)
{
	mtx_lock_spin(&lock->wsx_interlock);
	if (lock->wsx_shared != 0) {
		int count = lock->wsx_shared;
		mtx_unlock_spin(&lock->wsx_interlock);
		panic("illegal sx count %d for xunlock\n", count);
	}
	// Nested holds unwind one by one; the owner is cleared before waiters are woken.
	if (--lock->wsx_xdepth == 0) {
		lock->wsx_owner = nullptr;
		wsx_wake_next(lock);
	}
	mtx_unlock_spin(&lock->wsx_interlock);
}
