// Lock-manager locks. Every field is guarded by the lock's interlock, a
// mutex from the lockbuilder pool; sleeps release it atomically with going
// to sleep.
#include "sys/errno.h"
#include "sys/lockmgr.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

// Implements sleeping locks that many threads can share or one can hold exclusively, with optional
// recursion. lockmgr takes the interlock, carries out the request in one switch, and sends
// requests that must wait to acquire or, for a drain, to acquiredrain. The LK_WANT flags announce
// a pending upgrade or exclusive request, and sleepers test the flags again after a wakeup, since
// it promises nothing but a change. Ordinary waiters sleep on the lock's address and drainers on
// its lk_flags field, so the two groups are woken separately. transferlockers sends one lock's
// sleepers over to another.
static constexpr uint32_t LK_ALL = LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO | LK_WAIT_NONZERO;

static inline void count_hold(struct thread *td, int n)
{
	if (td != nullptr)
		td->td_locks = (uint16_t)(td->td_locks + n);
}

static void sharelock(struct lockmgr_lock *lkp, int incr)
{
	lkp->lk_flags |= LK_SHARE_NONZERO;
	lkp->lk_sharecount += incr;
}

static void shareunlock(struct thread *td, struct lockmgr_lock *lkp, int decr)
{
	// When the last shares go, a pending upgrade or exclusive request, which waits for
	// LK_SHARE_NONZERO to clear, is woken. With 3 shares and decr 1 the count drops to 2 and the
	// flag stays.
	if (lkp->lk_sharecount == decr) {
		lkp->lk_flags &= ~LK_SHARE_NONZERO;
		if (lkp->lk_flags & (LK_WANT_UPGRADE | LK_WANT_EXCL))
			wakeup(lkp);
		lkp->lk_sharecount = 0;
	} else
		lkp->lk_sharecount -= decr;
	count_hold(td, -decr);
}

// Waits while any of the wanted flags is set. The lock may change under a
// transfer of its waiters.
static int acquire(struct lockmgr_lock **lkpp, uint32_t extflags, uint32_t wanted)
{
	struct lockmgr_lock *lkp = *lkpp;
	if ((extflags & LK_NOWAIT) && (lkp->lk_flags & wanted))
		return EBUSY;
	int error = 0;
	while (lkp->lk_flags & wanted) {
		// LK_WAIT_NONZERO mirrors a nonzero lk_waitcount so that one mask can test holders, wants
		// and waiters together. Both are set before msleep lets go of the interlock, so a
		// releasing thread sees them.
		lkp->lk_flags |= LK_WAIT_NONZERO;
		lkp->lk_waitcount++;
		error = msleep(lkp, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg,
		    (extflags & LK_TIMELOCK) ? lkp->lk_timo : 0);
		if (--lkp->lk_waitcount == 0)
			lkp->lk_flags &= ~LK_WAIT_NONZERO;
		if (error != 0)
			break;
		// With LK_SLEEPFAIL even a normal wakeup ends in ENOLCK, so success means that the request
		// never slept.
		if (extflags & LK_SLEEPFAIL) {
			error = ENOLCK;
			break;
		}
		if (lkp->lk_newlock != nullptr) {
			// The new interlock is taken before the old one is dropped, and the last sleeper to
			// leave wakes transferlockers. The caller's pointer moves too, so lockmgr goes on
			// with, and finally unlocks, the lock the request ended up on.
			mtx_lock(lkp->lk_newlock->lk_interlock);
			mtx_unlock(lkp->lk_interlock);
			if (lkp->lk_waitcount == 0)
				wakeup(&lkp->lk_newlock);
			*lkpp = lkp = lkp->lk_newlock;
		}
	}
	return error;
}

static int acquiredrain(struct lockmgr_lock *lkp, uint32_t extflags)
{
	if ((extflags & LK_NOWAIT) && (lkp->lk_flags & LK_ALL))
		return EBUSY;
	// LK_ALL includes LK_WAIT_NONZERO, so a drain lets queued requests go first and finishes when
	// nobody holds, wants or awaits the lock. The end of lockmgr wakes this channel.
	while (lkp->lk_flags & LK_ALL) {
		lkp->lk_flags |= LK_WAITDRAIN;
		int error = msleep(&lkp->lk_flags, lkp->lk_interlock, lkp->lk_prio, lkp->lk_wmesg,
		    (extflags & LK_TIMELOCK) ? lkp->lk_timo : 0);
		if (error != 0)
			return error;
		if (extflags & LK_SLEEPFAIL)
			return ENOLCK;
	}
	return 0;
}

int lockmgr(struct lockmgr_lock *lkp, u_int flags, struct mtx *interlkp, struct thread *td)
{
	int error = 0;
	// With LK_INTERNAL the caller already holds the interlock; lockmgr returns with it released
	// either way. Taking it before interlkp is dropped leaves no gap in which the lock could
	// change unseen.
	if (!(flags & LK_INTERNAL))
		mtx_lock(lkp->lk_interlock);
	if (flags & LK_INTERLOCK)
		mtx_unlock(interlkp);
	// Checked once the caller's interlock is handed over: it may rank
	// above this lock (a vnode's interlock above its lock), and it is not
	// held while the request waits.
	switch (flags & LK_TYPE_MASK) {
	case LK_SHARED:
	case LK_EXCLUSIVE:
	case LK_UPGRADE:
	case LK_EXCLUPGRADE:
	case LK_DRAIN:
		if (!(flags & LK_NOWAIT))
			lock_rank_check(lkp, lkp->lk_wmesg, lkp->lk_rank, __FILE__, __LINE__);
		break;
	}
	if (panicstr != nullptr) {
		mtx_unlock(lkp->lk_interlock);
		return 0;
	}
	if ((lkp->lk_flags & LK_NOSHARE) && (flags & LK_TYPE_MASK) == LK_SHARED)
		flags = (flags & ~LK_TYPE_MASK) | LK_EXCLUSIVE;
	// Options given to lockinit apply to later requests too: a lock set up with LK_CANRECURSE
	// recurses without the caller asking.
	uint32_t extflags = (flags | lkp->lk_flags) & LK_EXTFLG_MASK;
	struct thread *thr = td != nullptr ? td : LK_KERNPROC;
	uint32_t lockflags;

	switch (flags & LK_TYPE_MASK) {
	case LK_SHARED:
		if (lkp->lk_lockholder != thr) {
			// New sharers also hold back for a pending upgrade or exclusive request, or a steady
			// stream of them could starve it. A TDP_DEADLKTREAT thread, or a request without a
			// thread, waits just for an actual exclusive holder.
			lockflags = LK_HAVE_EXCL;
			if (td != nullptr && !(td->td_pflags & TDP_DEADLKTREAT))
				lockflags |= LK_WANT_EXCL | LK_WANT_UPGRADE;
			error = acquire(&lkp, extflags, lockflags);
			if (error != 0)
				break;
			sharelock(lkp, 1);
			count_hold(td, 1);
			break;
		}
		// The exclusive holder: its holds all become shares.
		sharelock(lkp, 1);
		count_hold(td, 1);
		[[fallthrough]];
	case LK_DOWNGRADE:
		// An exclusive holder with count 2 that asks for a share ends with 3 shares, one added
		// above and two converted here. The converted holds were counted for the thread when
		// taken, so they are not counted again.
		sharelock(lkp, lkp->lk_exclusivecount);
		lkp->lk_exclusivecount = 0;
		lkp->lk_flags &= ~LK_HAVE_EXCL;
		lkp->lk_lockholder = LK_NOPROC;
		if (lkp->lk_waitcount != 0)
			wakeup(lkp);
		break;

	case LK_EXCLUPGRADE:
		if (lkp->lk_flags & LK_WANT_UPGRADE) {
			shareunlock(td, lkp, 1);
			error = EBUSY;
			break;
		}
		[[fallthrough]];
	case LK_UPGRADE:
		if (lkp->lk_lockholder == thr)
			panic("lockmgr: upgrade exclusive lock");
		if (lkp->lk_sharecount <= 0)
			panic("lockmgr: upgrade without shared");
		// From here on a failure leaves the caller without a hold.
		shareunlock(td, lkp, 1);
		// With one other sharer left lk_sharecount is 1 and passes this test, but acquire then
		// returns EBUSY because LK_SHARE_NONZERO is still set.
		if ((extflags & LK_NOWAIT) && ((lkp->lk_flags & LK_WANT_UPGRADE) || lkp->lk_sharecount > 1)) {
			error = EBUSY;
			break;
		}
		if (!(lkp->lk_flags & LK_WANT_UPGRADE)) {
			lkp->lk_flags |= LK_WANT_UPGRADE;
			error = acquire(&lkp, extflags, LK_SHARE_NONZERO);
			lkp->lk_flags &= ~LK_WANT_UPGRADE;
			if (error != 0) {
				if ((lkp->lk_flags & (LK_WANT_EXCL | LK_WAIT_NONZERO)) == (LK_WANT_EXCL | LK_WAIT_NONZERO))
					wakeup(lkp);
				break;
			}
			if (lkp->lk_exclusivecount != 0)
				panic("lockmgr: non-zero exclusive count");
			lkp->lk_flags |= LK_HAVE_EXCL;
			lkp->lk_lockholder = thr;
			lkp->lk_exclusivecount = 1;
			count_hold(td, 1);
			break;
		}
		// Another thread upgrades first: become an exclusive request.
		if ((lkp->lk_flags & (LK_SHARE_NONZERO | LK_WAIT_NONZERO)) == LK_WAIT_NONZERO)
			wakeup(lkp);
		[[fallthrough]];
	case LK_EXCLUSIVE:
		if (lkp->lk_lockholder == thr && thr != LK_KERNPROC) {
			if (!(extflags & (LK_NOWAIT | LK_CANRECURSE)))
				panic("lockmgr: locking against myself");
			if (extflags & LK_CANRECURSE) {
				lkp->lk_exclusivecount++;
				count_hold(td, 1);
				break;
			}
		}
		if ((extflags & LK_NOWAIT) &&
		    (lkp->lk_flags & (LK_HAVE_EXCL | LK_WANT_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO))) {
			error = EBUSY;
			break;
		}
		// An exclusive request waits in two stages. Here it waits for its turn to set
		// LK_WANT_EXCL, which one request holds at a time; then, with new sharers held back by
		// that flag, it waits for the present sharers and any upgrade to finish.
		error = acquire(&lkp, extflags, LK_HAVE_EXCL | LK_WANT_EXCL);
		if (error != 0)
			break;
		lkp->lk_flags |= LK_WANT_EXCL;
		error = acquire(&lkp, extflags, LK_HAVE_EXCL | LK_WANT_UPGRADE | LK_SHARE_NONZERO);
		lkp->lk_flags &= ~LK_WANT_EXCL;
		if (error != 0) {
			// Others may be asleep waiting for LK_WANT_EXCL to clear, so a request that gives up
			// has to wake them.
			if (lkp->lk_flags & LK_WAIT_NONZERO)
				wakeup(lkp);
			break;
		}
		lkp->lk_flags |= LK_HAVE_EXCL;
		lkp->lk_lockholder = thr;
		if (lkp->lk_exclusivecount != 0)
			panic("lockmgr: non-zero exclusive count");
		lkp->lk_exclusivecount = 1;
		count_hold(td, 1);
		break;

	case LK_RELEASE:
		if (lkp->lk_exclusivecount != 0) {
			if (lkp->lk_lockholder != thr && lkp->lk_lockholder != LK_KERNPROC)
				panic("lockmgr: thread %p, not %s %p unlocking", (void *)thr, "exclusive lock holder",
				    (void *)lkp->lk_lockholder);
			count_hold(td, -1);
			if (lkp->lk_exclusivecount == 1) {
				lkp->lk_flags &= ~LK_HAVE_EXCL;
				lkp->lk_lockholder = LK_NOPROC;
				lkp->lk_exclusivecount = 0;
			} else
				lkp->lk_exclusivecount--;
		} else if (lkp->lk_flags & LK_SHARE_NONZERO)
			shareunlock(td, lkp, 1);
		if (lkp->lk_flags & LK_WAIT_NONZERO)
			wakeup(lkp);
		break;

	case LK_DRAIN:
		if (lkp->lk_lockholder == thr)
			panic("lockmgr: draining against myself");
		error = acquiredrain(lkp, extflags);
		if (error != 0)
			break;
		lkp->lk_flags |= LK_DRAINING | LK_HAVE_EXCL;
		lkp->lk_lockholder = thr;
		lkp->lk_exclusivecount = 1;
		count_hold(td, 1);
		break;

	default:
		mtx_unlock(lkp->lk_interlock);
		panic("lockmgr: unknown locktype request %d", flags & LK_TYPE_MASK);
	}
	if ((lkp->lk_flags & LK_WAITDRAIN) && !(lkp->lk_flags & LK_ALL)) {
		lkp->lk_flags &= ~LK_WAITDRAIN;
		wakeup(&lkp->lk_flags);
	}
	mtx_unlock(lkp->lk_interlock);
	return error;
}

void transferlockers(struct lockmgr_lock *from, struct lockmgr_lock *to)
{
	mtx_lock(from->lk_interlock);
	if (from->lk_waitcount != 0) {
		// The sleepers move themselves: each wakes in acquire, finds lk_newlock set and goes to
		// the new lock. It must stay set until lk_waitcount reaches zero, or a late sleeper would
		// stay on the old lock.
		from->lk_newlock = to;
		wakeup(from);
		while (from->lk_waitcount != 0)
			msleep(&from->lk_newlock, from->lk_interlock, from->lk_prio, "lkxfer", 0);
		from->lk_newlock = nullptr;
		// A moved request clears its want flag on the lock it moved to, so the flag it had set on
		// the old one is cleared here.
		from->lk_flags &= ~(LK_WANT_EXCL | LK_WANT_UPGRADE);
	}
	mtx_unlock(from->lk_interlock);
}

void lockinit(struct lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags)
{
	lkp->lk_interlock = mtx_pool_alloc(mtxpool_lockbuilder);
	lkp->lk_flags = (uint32_t)flags & LK_EXTFLG_MASK;
	lkp->lk_sharecount = 0;
	lkp->lk_waitcount = 0;
	lkp->lk_exclusivecount = 0;
	lkp->lk_prio = (int16_t)prio;
	lkp->lk_wmesg = wmesg;
	lkp->lk_rank = lock_rank_of(wmesg);
	lkp->lk_timo = timo;
	lkp->lk_lockholder = LK_NOPROC;
	lkp->lk_newlock = nullptr;
}

void lockdestroy(struct lockmgr_lock *) {}

int lockstatus(struct lockmgr_lock *lkp, struct thread *td)
{
	int lock_type = 0;
	// In the debugger the interlock is skipped, as its holder may be stopped and could not release
	// it.
	bool interlocked = !kdb_active;
	if (interlocked)
		mtx_lock(lkp->lk_interlock);
	// A null td reports any exclusive hold as LK_EXCLUSIVE. Shares record no owner, so LK_SHARED
	// does not say that td holds one.
	if (lkp->lk_exclusivecount != 0)
		lock_type = (td == nullptr || lkp->lk_lockholder == td) ? (int)LK_EXCLUSIVE : (int)LK_EXCLOTHER;
	else if (lkp->lk_sharecount != 0)
		lock_type = LK_SHARED;
	if (interlocked)
		mtx_unlock(lkp->lk_interlock);
	return lock_type;
}

int lockcount(struct lockmgr_lock *lkp)
{
	mtx_lock(lkp->lk_interlock);
	int count = lkp->lk_exclusivecount + lkp->lk_sharecount;
	mtx_unlock(lkp->lk_interlock);
	return count;
}

int lockwaiters(struct lockmgr_lock *lkp)
{
	mtx_lock(lkp->lk_interlock);
	int count = lkp->lk_waitcount;
	mtx_unlock(lkp->lk_interlock);
	return count;
}

void lockmgr_printinfo(struct lockmgr_lock *lkp)
{
	if (lkp->lk_sharecount != 0)
		printf(" lock type %s: SHARED (count %d)", lkp->lk_wmesg, lkp->lk_sharecount);
	else if (lkp->lk_flags & LK_HAVE_EXCL) {
		struct thread *h = lkp->lk_lockholder;
		int pid = (h != LK_KERNPROC && h != LK_NOPROC && h->td_proc != nullptr) ? h->td_proc->p_pid : -1;
		printf(" lock type %s: EXCL (count %d) by thread %p (pid %d)", lkp->lk_wmesg, lkp->lk_exclusivecount,
		    (void *)h, pid);
	}
	if (lkp->lk_waitcount > 0)
		printf(" with %d pending", lkp->lk_waitcount);
}
