#ifndef _SYS_MUTEX_SPIN_H_
#define _SYS_MUTEX_SPIN_H_

// Spin mutexes inline, for paths that take one for a few instructions many
// times a second (the callwheel); everything else calls mtx_lock_spin,
// which is the same code out of line.
#include "machine/spinlock.h"
#include "sys/lock_rank.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

// The rank bookkeeping, inline for the common case at a compare or two: a
// first hold ranking above every held lock, and the release of the
// innermost hold. Recursions, equal ranks, reversals and releases out of
// order go to subr_lock.cc. (td is never null here: the spin-lock section
// needs it.)
#ifdef LOCK_RANK_CHECK
static inline void spin_rank_check(struct mtx *m, struct thread *td, const char *file, int line)
{
	const struct lock_object *lo = &m->lock_object;
	if (__predict_false(lo->lo_rank < td->td_rank_top) && lo->lo_rank != LR_NONE)
		lock_rank_check(lo, lo->lo_name, lo->lo_rank, file, line);
}

static inline void spin_rank_hold(struct mtx *m, struct thread *td, bool recursed,
    const char *file, int line)
{
	const struct lock_object *lo = &m->lock_object;
	uint16_t rank = lo->lo_rank;
	uint16_t top = td->td_rank_top;
	unsigned n = td->td_nheld;
	if (__predict_true(rank > top && !recursed && n < (unsigned)LOCK_HELD_MAX)) {
		td->td_held[n] = {lo, lo->lo_name, rank, false, 1, top, file, line};
		td->td_nheld = (uint8_t)(n + 1);
		td->td_rank_top = rank;
	} else if (rank != LR_NONE)
		lock_rank_hold(lo, lo->lo_name, rank, false, file, line);
}

static inline void spin_rank_release(struct mtx *m, struct thread *td)
{
	const struct lock_object *lo = &m->lock_object;
	unsigned n = td->td_nheld;
	if (__predict_true(n != 0 && td->td_held[n - 1].lh_lock == lo && td->td_held[n - 1].lh_count == 1)) {
		td->td_nheld = (uint8_t)(n - 1);
		td->td_rank_top = td->td_held[n - 1].lh_below;
	} else if (lo->lo_rank != LR_NONE)
		lock_rank_drop(lo);
}
#else
static inline void spin_rank_check(struct mtx *, struct thread *, const char *, int) {}
static inline void spin_rank_hold(struct mtx *, struct thread *, bool, const char *, int) {}
static inline void spin_rank_release(struct mtx *, struct thread *) {}
#endif

static inline void mtx_lock_spin_inline(struct mtx *m, const char *file, int line)
{
	struct thread *td = curthread;
	spin_rank_check(m, td, file, line);
	spinlock_enter_inline(td);
	uint32_t tid = td_lockword(td);
	bool recursed = m->mtx_lock == tid;
	if (recursed)
		m->mtx_recurse++;
	else
		m->mtx_lock = tid;
	spin_rank_hold(m, td, recursed, file, line);
}

static inline void mtx_unlock_spin_inline(struct mtx *m)
{
	struct thread *td = curthread;
	spin_rank_release(m, td);
	if (m->mtx_recurse != 0)
		m->mtx_recurse--;
	else
		m->mtx_lock = MTX_UNOWNED;
	spinlock_exit_inline(td);
}

#endif
