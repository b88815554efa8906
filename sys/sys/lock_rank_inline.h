#ifndef _SYS_LOCK_RANK_INLINE_H_
#define _SYS_LOCK_RANK_INLINE_H_

// The rank bookkeeping of the sleep locks' acquire and release paths
// (mutexes, sx and reader/writer locks), inline for the common case: an
// acquire with no spin lock held and nothing held ranking above it, a
// first hold ranking above every held lock, the release of the innermost
// hold. Everything else (recursions, equal ranks, reversals, releases out
// of order, no thread yet) goes to the full checks of sys/lock.h and
// subr_lock.cc, which decide as before.
#include "sys/lock.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"

#ifdef LOCK_RANK_CHECK
static inline void sleep_rank_before(const struct lock_object *lo, const char *file, int line)
{
	const struct thread *td = curthread;
	// Both checks pass here: the class check wants no spin lock held, the
	// rank check nothing held above and no leaf (an unranked lock is not
	// rank-checked, under a ranked one too).
	if (__predict_true(td != nullptr && td->td_md.md_spinlock_count == 0 && td->td_leaf == 0 &&
	    (lo->lo_rank >= td->td_rank_top || lo->lo_rank == LR_NONE)))
		return;
	lock_rank_before(lo, file, line);
}

static inline void sleep_rank_after(const struct lock_object *lo, const char *file, int line)
{
	struct thread *td = curthread;
	uint16_t rank = lo->lo_rank;
	if (rank == LR_NONE)
		return;
	if (__predict_true(td != nullptr)) {
		unsigned n = td->td_nheld;
		// Above every held lock it cannot be held already: a new entry.
		if (rank > td->td_rank_top && n < (unsigned)LOCK_HELD_MAX) {
			td->td_held[n] = {lo, lo->lo_name, rank, (lo->lo_flags & LO_SLEEPABLE) != 0, 1,
			    td->td_rank_top, file, line};
			td->td_nheld = (uint8_t)(n + 1);
			td->td_rank_top = rank;
			return;
		}
		// A recursion of the innermost hold counts on it.
		if (n != 0 && td->td_held[n - 1].lh_lock == lo) {
			td->td_held[n - 1].lh_count++;
			return;
		}
	}
	lock_rank_after(lo, file, line);
}

static inline void sleep_rank_release(const struct lock_object *lo)
{
	if (lo->lo_rank == LR_NONE)
		return;
	struct thread *td = curthread;
	if (__predict_true(td != nullptr)) {
		unsigned n = td->td_nheld;
		if (n != 0 && td->td_held[n - 1].lh_lock == lo) {
			if (--td->td_held[n - 1].lh_count == 0) {
				td->td_nheld = (uint8_t)(n - 1);
				td->td_rank_top = td->td_held[n - 1].lh_below;
			}
			return;
		}
	}
	lock_rank_release(lo);
}
#else
static inline void sleep_rank_before(const struct lock_object *lo, const char *file, int line)
{
	lock_rank_before(lo, file, line);
}
static inline void sleep_rank_after(const struct lock_object *lo, const char *file, int line)
{
	lock_rank_after(lo, file, line);
}
static inline void sleep_rank_release(const struct lock_object *lo) { lock_rank_release(lo); }
#endif

#endif
