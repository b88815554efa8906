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
	if (__predict_false(lo->lo_rank < td->td_rank_top || td->td_leaf != 0) && lo->lo_rank != LR_NONE)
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

// The lock word, inside the spin-lock section: true when the thread held
// it already (a recursion).
static inline bool spin_take(struct mtx *m, struct thread *td)
{
	uint32_t tid = td_lockword(td);
	if (m->mtx_lock == tid) {
		m->mtx_recurse++;
		return true;
	}
	m->mtx_lock = tid;
	return false;
}

// True when this release lets the lock go (not a recursion's).
static inline bool spin_give(struct mtx *m)
{
	if (m->mtx_recurse != 0) {
		m->mtx_recurse--;
		return false;
	}
	m->mtx_lock = MTX_UNOWNED;
	return true;
}

static inline void mtx_lock_spin_inline(struct mtx *m, const char *file, int line)
{
	struct thread *td = curthread;
	spin_rank_check(m, td, file, line);
	spinlock_enter_inline(td);
	bool recursed = spin_take(m, td);
	spin_rank_hold(m, td, recursed, file, line);
}

static inline void mtx_unlock_spin_inline(struct mtx *m)
{
	struct thread *td = curthread;
	spin_rank_release(m, td);
	spin_give(m);
	spinlock_exit_inline(td);
}

// A leaf spin lock: its holder takes no other lock before it lets it go
// (the callwheel's, taken twice for every callout set and fired). Its rank
// is checked on entry as any lock's. Its first hold puts the word of its
// site in the thread (td_leaf) and nothing in the list (it is not in
// td_nheld): any ranked acquire under it then goes to the full check, which
// panics naming it, and the class check refuses any sleep lock under it.
// Its section is the mask alone: interrupts stay off while it is held, and
// with nothing taken or called under it nothing could be preempted or
// switched, so the spin-lock nesting and the critical section are left as
// they were; the mask bits it found ride in the word until the last
// release. Every acquire and release of a leaf lock goes through these;
// the site is made where the lock is taken.
static_assert(((I32_bit | F32_bit) >> 6) == LOCK_LEAF_BITS, "mask bits fit the leaf word");
static_assert(alignof(struct lock_leaf_site) > LOCK_LEAF_BITS, "leaf sites leave the word's low bits free");

static inline void mtx_lock_spin_leaf_at(struct mtx *m, const struct lock_leaf_site *site)
{
	struct thread *td = curthread;
	spin_rank_check(m, td, site->ls_file, site->ls_line);
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	if (!spin_take(m, td))
		td->td_leaf = (uintptr_t)site | ((s & (I32_bit | F32_bit)) >> 6);
}

#define mtx_lock_spin_leaf(m)                                                                          \
	do {                                                                                               \
		static constexpr struct lock_leaf_site leaf_site_ = {&(m)->lock_object, __FILE__, __LINE__}; \
		mtx_lock_spin_leaf_at((m), &leaf_site_);                                                   \
	} while (0)

static inline void mtx_unlock_spin_leaf(struct mtx *m)
{
	struct thread *td = curthread;
	if (spin_give(m)) {
		uintptr_t w = td->td_leaf;
		td->td_leaf = 0;
		restore_interrupts((uint32_t)(w & LOCK_LEAF_BITS) << 6);
	}
}

#endif
