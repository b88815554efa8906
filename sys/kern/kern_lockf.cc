// Advisory record locks: a file's list of granted locks, waiting for a
// conflicting owner, the simplest deadlock check, and waking waiters.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/lockf.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"

// Keeps a file's byte-range locks in one linked list and grants, refuses, queues, clears or
// reports requests against it. lf_advlock turns the caller's flock record into a start and an
// inclusive end, builds a lock entry and, under Giant, passes it to lf_setlock, lf_clearlock or
// lf_getlock. All of these rest on lf_findoverlap, which classifies how a request meets a listed
// entry. A waiting entry is not in the file's list: it hangs on its blocker's lf_blkhd, with
// lf_next pointing at the blocker until lf_wakelock clears it.
MALLOC_DEFINE(M_LOCKF, "lockf", "Byte-range locking structures");
static const char lockstr[] = "lockf";

static constexpr int SELF = 1, OTHERS = 2;
static constexpr int64_t OFF_MAX = INT64_MAX;

static struct lockf *lf_alloc()
{
	return (struct lockf *)malloc(sizeof(struct lockf), M_LOCKF, M_WAITOK);
}

static void lf_free(struct lockf *lock)
{
	free(lock, M_LOCKF);
}

// The overlap case (0 to 5) of lock with the next fitting entry from lf.
static int lf_findoverlap(struct lockf *lf, struct lockf *lock, int type, struct lockf ***prev,
    struct lockf **overlap)
{
	*overlap = lf;
	if (lf == nullptr)
		return 0;
	int64_t start = lock->lf_start, end = lock->lf_end;
	while (lf != nullptr) {
		if (((type & SELF) && lf->lf_id != lock->lf_id) || ((type & OTHERS) && lf->lf_id == lock->lf_id)) {
			*prev = &lf->lf_next;
			*overlap = lf = lf->lf_next;
			continue;
		}
		int64_t s = lf->lf_start, e = lf->lf_end;
		// An end of -1 means no upper limit. One owner's entries stay in ascending order, so a
		// SELF search stops at the first one past the request, leaving prev and overlap at the
		// insertion point. Different owners' entries are not ordered against each other, so an
		// OTHERS search goes on.
		if ((e != -1 && start > e) || (end != -1 && s > end)) {
			if ((type & SELF) && end != -1 && s > end)
				return 0;
			*prev = &lf->lf_next;
			*overlap = lf = lf->lf_next;
			continue;
		}
		// Against an entry 10-19, a request for 10-19 is case 1, 12-15 is case 2, 5-25 is case 3,
		// 15-25 is case 4 and 5-12 is case 5. An open-ended request that starts inside an
		// open-ended entry is case 4.
		if (s == start && e == end)
			return 1;
		if (s <= start && end != -1 && (e >= end || e == -1))
			return 2;
		if (start <= s && (end == -1 || (e != -1 && end >= e)))
			return 3;
		if (s < start && (e >= start || e == -1))
			return 4;
		if (s > start && end != -1 && (e > end || e == -1))
			return 5;
		panic("lf_findoverlap: default");
	}
	return 0;
}

static struct lockf *lf_getblock(struct lockf *lock)
{
	struct lockf **prev = lock->lf_head, *overlap, *lf = *prev;
	while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != 0) {
		// Two read locks never conflict, so the search continues behind a shared overlap.
		if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK)
			return overlap;
		lf = overlap->lf_next;
	}
	return nullptr;
}

static void lf_wakelock(struct lockf *listhead)
{
	while (!TAILQ_EMPTY(&listhead->lf_blkhd)) {
		struct lockf *wakelock = TAILQ_FIRST(&listhead->lf_blkhd);
		TAILQ_REMOVE(&listhead->lf_blkhd, wakelock, lf_block);
		// The cleared lf_next tells the sleeper in lf_setlock that it is off the waiting list
		// already and must not remove itself again.
		wakelock->lf_next = nullptr;
		wakeup(wakelock);
	}
}

// The inner lock lies inside the outer, same owner.
static void lf_split(struct lockf *lock1, struct lockf *lock2)
{
	if (lock1->lf_start == lock2->lf_start) {
		lock1->lf_start = lock2->lf_end + 1;
		lock2->lf_next = lock1;
		return;
	}
	if (lock1->lf_end == lock2->lf_end) {
		lock1->lf_end = lock2->lf_start - 1;
		lock2->lf_next = lock1->lf_next;
		lock1->lf_next = lock2;
		return;
	}
	struct lockf *splitlock = lf_alloc();
	bcopy(lock1, splitlock, sizeof(*splitlock));
	splitlock->lf_start = lock2->lf_end + 1;
	// The copy brought the old list head along; the waiters stay with lock1, so the new piece
	// starts with an empty list.
	TAILQ_INIT(&splitlock->lf_blkhd);
	lock1->lf_end = lock2->lf_start - 1;
	splitlock->lf_next = lock1->lf_next;
	lock2->lf_next = splitlock;
	lock1->lf_next = lock2;
}

static int lf_clearlock(struct lockf *unlock)
{
	struct lockf **head = unlock->lf_head;
	struct lockf *lf = *head, *overlap, **prev = head;
	if (lf == nullptr)
		return 0;
	int ovcase;
	while ((ovcase = lf_findoverlap(lf, unlock, SELF, &prev, &overlap)) != 0) {
		// Waiters are woken before the entry is cut or freed, since they hang on its list. Each
		// one searches for a conflict again, so waking one that is still blocked just sends it
		// back to sleep.
		lf_wakelock(overlap);
		switch (ovcase) {
		case 1:
			*prev = overlap->lf_next;
			lf_free(overlap);
			return 0;
		case 2:
			if (overlap->lf_start == unlock->lf_start) {
				overlap->lf_start = unlock->lf_end + 1;
				return 0;
			}
			lf_split(overlap, unlock);
			// lf_split has linked unlock in as the middle piece; this takes it out again, as it
			// still belongs to the caller. Clearing 40-59 from 0-99 leaves 0-39 and 60-99.
			overlap->lf_next = unlock->lf_next;
			return 0;
		case 3:
			*prev = overlap->lf_next;
			lf = overlap->lf_next;
			lf_free(overlap);
			continue;
		case 4:
			overlap->lf_end = unlock->lf_start - 1;
			prev = &overlap->lf_next;
			lf = overlap->lf_next;
			continue;
		case 5:
			overlap->lf_start = unlock->lf_end + 1;
			return 0;
		}
	}
	return 0;
}

// Whether a POSIX request would wait on a POSIX lock whose owner waits on
// the requester.
static bool lf_deadlock(struct lockf *lock, struct lockf *block)
{
	struct proc *wproc = (struct proc *)block->lf_id;
	bool deadlock = false;
	int i = 0;
	mtx_lock_spin(&sched_lock);
	struct thread *td;
	TAILQ_FOREACH(td, &wproc->p_threads, td_plist) {
		// Comparing the message by pointer proves that the thread sleeps in lf_setlock, so its
		// wait channel can be read as a struct lockf whose lf_next is the blocker. If P waits on
		// Q's lock and Q now asks for a range P holds, that blocker's owner is Q, the requester.
		if (td->td_wchan == nullptr || td->td_wmesg != lockstr)
			continue;
		if (i++ >= MAXLOCKDEPTH)
			break;
		struct lockf *waitblock = (struct lockf *)td->td_wchan;
		waitblock = waitblock->lf_next;
		if (waitblock == nullptr || (waitblock->lf_flags & F_POSIX) == 0)
			continue;
		deadlock = waitblock->lf_id == lock->lf_id;
		break;
	}
	mtx_unlock_spin(&sched_lock);
	return deadlock;
}

static int lf_setlock(struct lockf *lock)
{
	int priority = (lock->lf_type == F_WRLCK ? 104 : 100) | PCATCH;
	struct lockf *block;
	while ((block = lf_getblock(lock)) != nullptr) {
		if ((lock->lf_flags & F_WAIT) == 0) {
			lf_free(lock);
			return EAGAIN;
		}
		if ((lock->lf_flags & F_POSIX) && (block->lf_flags & F_POSIX) && lf_deadlock(lock, block)) {
			lf_free(lock);
			return EDEADLK;
		}
		// Upgrading a shared flock must not wait on itself.
		if ((lock->lf_flags & F_FLOCK) && lock->lf_type == F_WRLCK) {
			// The shared hold is given up before the sleep, so if the wait fails the owner is left
			// with neither lock.
			lock->lf_type = F_UNLCK;
			(void)lf_clearlock(lock);
			lock->lf_type = F_WRLCK;
		}
		lock->lf_next = block;
		TAILQ_INSERT_TAIL(&block->lf_blkhd, lock, lf_block);
		int error = tsleep(lock, priority, lockstr, 0);
		// Interrupted: still on the blocker's waiting list.
		if (lock->lf_next != nullptr) {
			TAILQ_REMOVE(&lock->lf_next->lf_blkhd, lock, lf_block);
			lock->lf_next = nullptr;
		}
		if (error != 0) {
			lf_free(lock);
			return error;
		}
	}
	// No conflict: insert among the owner's own locks.
	struct lockf **head = lock->lf_head, **prev = head, *lf = *head, *overlap;
	// Set until lock is in the list. A request for 0-29 over the owner's 0-9 and 20-39 takes the
	// place of the first by case 3, then trims the second to 30-39 by case 5 without being linked
	// twice.
	bool needtolink = true;
	for (;;) {
		int ovcase = lf_findoverlap(lf, lock, SELF, &prev, &overlap);
		if (ovcase != 0)
			lf = overlap->lf_next;
		switch (ovcase) {
		case 0:
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap;
			}
			return 0;
		case 1:
			// Turning a write lock into a read lock can let waiting readers in. In the other
			// direction the waiters stay blocked and are left on the list.
			if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK)
				lf_wakelock(overlap);
			overlap->lf_type = lock->lf_type;
			lf_free(lock);
			return 0;
		case 2:
			if (overlap->lf_type == lock->lf_type) {
				lf_free(lock);
				return 0;
			}
			if (overlap->lf_start == lock->lf_start) {
				*prev = lock;
				lock->lf_next = overlap;
				overlap->lf_start = lock->lf_end + 1;
			} else
				lf_split(overlap, lock);
			lf_wakelock(overlap);
			return 0;
		case 3:
			if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK)
				lf_wakelock(overlap);
			else {
				// These waiters still conflict with lock, which covers the whole old range, so
				// they are moved instead of woken. Their lf_next must follow, because an
				// interrupted sleeper and lf_deadlock both find the blocker through it.
				while (!TAILQ_EMPTY(&overlap->lf_blkhd)) {
					struct lockf *ltmp = TAILQ_FIRST(&overlap->lf_blkhd);
					TAILQ_REMOVE(&overlap->lf_blkhd, ltmp, lf_block);
					TAILQ_INSERT_TAIL(&lock->lf_blkhd, ltmp, lf_block);
					ltmp->lf_next = lock;
				}
			}
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap->lf_next;
				prev = &lock->lf_next;
				needtolink = false;
			} else
				*prev = overlap->lf_next;
			lf_free(overlap);
			continue;
		case 4:
			lock->lf_next = overlap->lf_next;
			overlap->lf_next = lock;
			overlap->lf_end = lock->lf_start - 1;
			prev = &lock->lf_next;
			lf_wakelock(overlap);
			needtolink = false;
			continue;
		case 5:
			if (needtolink) {
				*prev = lock;
				lock->lf_next = overlap;
			}
			overlap->lf_start = lock->lf_end + 1;
			lf_wakelock(overlap);
			return 0;
		}
	}
}

static int lf_getlock(struct lockf *lock, struct flock *fl)
{
	struct lockf *block = lf_getblock(lock);
	if (block != nullptr) {
		fl->l_type = block->lf_type;
		fl->l_whence = SEEK_SET;
		fl->l_start = block->lf_start;
		// The end is inclusive, so 10-19 is reported as length 10; length 0 stands for an open
		// end.
		fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
		fl->l_pid = (block->lf_flags & F_POSIX) ? ((struct proc *)block->lf_id)->p_pid : -1;
	} else
		fl->l_type = F_UNLCK;
	return 0;
}

int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, int64_t size)
{
	struct flock *fl = ap->a_fl;
	int64_t start;
	switch (fl->l_whence) {
	case SEEK_SET:
	case SEEK_CUR:
		start = fl->l_start;
		break;
	case SEEK_END:
		if (size < 0)
			return EOVERFLOW;
		if (fl->l_start > 0 && size > OFF_MAX - fl->l_start)
			return EOVERFLOW;
		start = size + fl->l_start;
		break;
	default:
		return EINVAL;
	}
	if (start < 0)
		return EINVAL;
	int64_t end;
	if (fl->l_len < 0) {
		if (start == 0)
			return EINVAL;
		// A negative length covers the bytes before start: start 100 with length -10 becomes
		// 90-99. A length of 10 there gives 100-109.
		end = start - 1;
		start += fl->l_len;
		if (start < 0)
			return EINVAL;
	} else if (fl->l_len == 0)
		end = -1;
	else {
		if (fl->l_len - 1 > OFF_MAX - start)
			return EOVERFLOW;
		end = start + fl->l_len - 1;
	}
	if (*head == nullptr && ap->a_op != F_SETLK) {
		if (ap->a_op == F_GETLK)
			fl->l_type = F_UNLCK;
		return 0;
	}
	struct lockf *lock = lf_alloc();
	lock->lf_start = start;
	lock->lf_end = end;
	lock->lf_id = ap->a_id;
	lock->lf_type = fl->l_type;
	lock->lf_head = head;
	lock->lf_inode = nullptr;
	lock->lf_next = nullptr;
	TAILQ_INIT(&lock->lf_blkhd);
	lock->lf_flags = (int16_t)ap->a_flags;
	mtx_lock(&Giant);
	int error;
	switch (ap->a_op) {
	case F_SETLK:
		// lf_setlock takes over the entry, linking it into the list or freeing it, on failure as
		// well, so it is not freed here.
		error = lf_setlock(lock);
		break;
	case F_UNLCK:
		error = lf_clearlock(lock);
		lf_free(lock);
		break;
	case F_GETLK:
		error = lf_getlock(lock, fl);
		lf_free(lock);
		break;
	default:
		lf_free(lock);
		error = EINVAL;
		break;
	}
	mtx_unlock(&Giant);
	return error;
}
