// Advisory record locks: ranges, splitting, conflicts, deadlocks and
// interrupted waits.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/lockf.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

// The two things lf_advlock needs to know about a file: its lock list and its size. The size
// matters for ranges counted from the end.
struct kt_lockfile {
	struct lockf *head = nullptr;
	int64_t size = 100;
};

// Calls lf_advlock directly with no vnode. The owner is just an address that tells lock holders
// apart, and out receives the flock structure as the call left it, error or not.
int kt_lock(kt_lockfile *f, void *owner, int op, int type, int64_t start, int64_t len, int whence = SEEK_SET,
    int flags = F_POSIX, struct flock *out = nullptr)
{
	struct flock fl = {};
	fl.l_start = start;
	fl.l_len = len;
	fl.l_type = (int16_t)type;
	fl.l_whence = (int16_t)whence;
	struct vop_advlock_args a = {&vop_advlock_desc, nullptr, owner, op, &fl, flags};
	int error = lf_advlock(&a, &f->head, f->size);
	if (out != nullptr)
		*out = fl;
	return error;
}

// The granted records as "start-end:type " in list order.
void kt_locks_text(kt_lockfile *f, char *buf, size_t len)
{
	// strlcat appends, so the buffer must start as an empty string; an empty list then gives "".
	buf[0] = '\0';
	for (struct lockf *lf = f->head; lf != nullptr; lf = lf->lf_next) {
		char one[48];
		snprintf(one, sizeof(one), "%lld-%lld:%c ", (long long)lf->lf_start, (long long)lf->lf_end,
		    lf->lf_type == F_WRLCK ? 'W' : 'R');
		strlcat(buf, one, len);
	}
}

} // namespace

KTEST(Lockf, RangesFromWhenceStartAndLength)
{
	// A negative length covers the bytes before the start: 10 with -5 locks 5 to 9, while 3 with
	// -5 would begin at -2 and is refused. From the end of a 100-byte file, -10 starts at 90. An
	// end of -1 stands for no end, which prints as "90--1".
	struct {
		int whence;
		int64_t start, len, size;
		int error;
		const char *locks;
	} cases[] = {
		{SEEK_SET, 10, 0, 100, 0, "10--1:W "},          // to the end of the file, however it grows
		{SEEK_SET, 10, -5, 100, 0, "5-9:W "},
		{SEEK_SET, 0, -1, 100, EINVAL, ""},
		{SEEK_SET, 3, -5, 100, EINVAL, ""},
		{SEEK_END, -10, 0, 100, 0, "90--1:W "},
		{SEEK_END, 0, 1, -1, EOVERFLOW, ""},
		{SEEK_END, 2, 1, INT64_MAX, EOVERFLOW, ""},
		{SEEK_SET, 2, INT64_MAX, 100, EOVERFLOW, ""},
		{SEEK_SET, -1, 4, 100, EINVAL, ""},
		{5, 0, 4, 100, EINVAL, ""},
	};
	for (auto &c : cases) {
		kt_lockfile f;
		f.size = c.size;
		KT_EXPECT_EQ(kt_lock(&f, curthread->td_proc, F_SETLK, F_WRLCK, c.start, c.len, c.whence), c.error);
		char got[128];
		kt_locks_text(&f, got, sizeof(got));
		KT_EXPECT_STREQ(got, c.locks);
		// Start 0 with length 0 covers the whole file. It must also succeed quietly for the cases
		// that locked nothing.
		kt_lock(&f, curthread->td_proc, F_UNLCK, F_UNLCK, 0, 0);
		KT_EXPECT_TRUE(f.head == nullptr);
	}
}

KTEST(Lockf, OwnLocksSplitAndStaySeparate)
{
	kt_lockfile f;
	void *me = curthread->td_proc;
	char got[160];
	KT_ASSERT_EQ(kt_lock(&f, me, F_SETLK, F_WRLCK, 0, 100), 0);
	// Bytes 10 to 19 change type, so the write lock on 0 to 99 is cut into 0-9 and 20-99 around
	// them.
	KT_ASSERT_EQ(kt_lock(&f, me, F_SETLK, F_RDLCK, 10, 10), 0);
	kt_locks_text(&f, got, sizeof(got));
	KT_EXPECT_STREQ(got, "0-9:W 10-19:R 20-99:W ");
	KT_ASSERT_EQ(kt_lock(&f, me, F_UNLCK, F_UNLCK, 40, 10), 0);
	kt_locks_text(&f, got, sizeof(got));
	KT_EXPECT_STREQ(got, "0-9:W 10-19:R 20-39:W 50-99:W ");
	// Adjacent locks of one type are not merged.
	KT_ASSERT_EQ(kt_lock(&f, me, F_SETLK, F_WRLCK, 40, 10), 0);
	kt_locks_text(&f, got, sizeof(got));
	KT_EXPECT_STREQ(got, "0-9:W 10-19:R 20-39:W 40-49:W 50-99:W ");
	// Another owner is refused without waiting, and told who holds it.
	static int other;
	// This owner is no process, only a distinct address, so its calls are made with F_FLOCK
	// instead of F_POSIX.
	KT_EXPECT_EQ(kt_lock(&f, &other, F_SETLK, F_RDLCK, 25, 1, SEEK_SET, F_FLOCK), EAGAIN);
	struct flock fl;
	// Byte 25 falls in the piece 20-39, and that piece is what gets reported: start 20, length 39
	// - 20 + 1 = 20.
	KT_ASSERT_EQ(kt_lock(&f, &other, F_GETLK, F_RDLCK, 25, 1, SEEK_SET, F_FLOCK, &fl), 0);
	KT_EXPECT_EQ(fl.l_type, F_WRLCK);
	KT_EXPECT_EQ(fl.l_start, 20);
	KT_EXPECT_EQ(fl.l_len, 20);
	KT_EXPECT_EQ(fl.l_pid, curthread->td_proc->p_pid);
	// Byte 12 is under a read lock, which does not conflict with another read lock, so the answer
	// is F_UNLCK.
	KT_ASSERT_EQ(kt_lock(&f, &other, F_GETLK, F_RDLCK, 12, 1, SEEK_SET, F_FLOCK, &fl), 0);
	KT_EXPECT_EQ(fl.l_type, F_UNLCK);
	KT_ASSERT_EQ(kt_lock(&f, me, F_UNLCK, F_UNLCK, 0, 0), 0);
	KT_EXPECT_TRUE(f.head == nullptr);
}

KTEST(Lockf, GetlkOnAnUnlockedFileAllocatesNothing)
{
	kt_lockfile f;
	// Both calls below can be answered from the empty list, so the allocation counter must not
	// move.
	uint64_t before = M_LOCKF->ks_handle->mti_stats[0].mts_numallocs;
	struct flock fl;
	KT_ASSERT_EQ(kt_lock(&f, curthread->td_proc, F_GETLK, F_WRLCK, 0, 0, SEEK_SET, F_POSIX, &fl), 0);
	KT_EXPECT_EQ(fl.l_type, F_UNLCK);
	KT_EXPECT_EQ(kt_lock(&f, curthread->td_proc, F_UNLCK, F_UNLCK, 0, 0), 0);
	KT_EXPECT_EQ(M_LOCKF->ks_handle->mti_stats[0].mts_numallocs, before);
}

namespace {

// Lives on the test's stack and is shared with the spawned thread, so the test has to see done
// before it returns.
struct kt_waiter {
	kt_lockfile *f;
	int64_t hold_start;      // -1: holds nothing first
	int64_t want_start;
	// -100 means the waiting request has not returned yet.
	volatile int result = -100;
	volatile int done = 0;
	struct proc *proc = nullptr;
};

// Optionally locks ten bytes first, then waits for ten more. It unlocks everything before setting
// done, so the test may check for an empty list after that.
void kt_waiter_main(void *arg)
{
	kt_waiter *w = (kt_waiter *)arg;
	w->proc = curthread->td_proc;
	if (w->hold_start >= 0)
		kt_lock(w->f, w->proc, F_SETLK, F_WRLCK, w->hold_start, 10);
	w->result = kt_lock(w->f, w->proc, F_SETLK, F_WRLCK, w->want_start, 10, SEEK_SET, F_POSIX | F_WAIT);
	if (w->result == 0)
		kt_lock(w->f, w->proc, F_UNLCK, F_UNLCK, 0, 0);
	else if (w->hold_start >= 0)
		kt_lock(w->f, w->proc, F_UNLCK, F_UNLCK, 0, 0);
	w->done = 1;
	kthread_exit(0);
}

} // namespace

KTEST(Lockf, TwoOwnersWaitingOnEachOtherDeadlock)
{
	kt_lockfile f;
	void *me = curthread->td_proc;
	KT_ASSERT_EQ(kt_lock(&f, me, F_SETLK, F_WRLCK, 0, 10), 0);
	kt_waiter w;
	w.f = &f;
	w.hold_start = 10;
	w.want_start = 0;
	kt_spawn(kt_waiter_main, &w, 80, "lockwait");
	kt_settle();
	KT_ASSERT_EQ(w.result, -100);   // waiting for our lock
	// Our wait for its lock would close the circle.
	KT_EXPECT_EQ(kt_lock(&f, me, F_SETLK, F_WRLCK, 10, 10, SEEK_SET, F_POSIX | F_WAIT), EDEADLK);
	KT_ASSERT_EQ(kt_lock(&f, me, F_UNLCK, F_UNLCK, 0, 10), 0);
	// The wait is bounded, so a waiter that never wakes makes the check below fail instead of
	// hanging the test.
	for (int i = 0; i < 100 && !w.done; i++)
		kt_settle();
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.result, 0);
	KT_EXPECT_TRUE(f.head == nullptr);
}

KTEST(Lockf, SignalLeavesNoTraceOnTheBlocker)
{
	kt_lockfile f;
	void *me = curthread->td_proc;
	KT_ASSERT_EQ(kt_lock(&f, me, F_SETLK, F_WRLCK, 0, 10), 0);
	kt_waiter w;
	w.f = &f;
	w.hold_start = -1;
	w.want_start = 0;
	kt_spawn(kt_waiter_main, &w, 80, "lockwait");
	kt_settle();
	KT_ASSERT_EQ(w.result, -100);
	// The sleeping request is queued on the lock that blocks it.
	KT_EXPECT_FALSE(TAILQ_EMPTY(&f.head->lf_blkhd));
	PROC_LOCK(w.proc);
	psignal(w.proc, SIGUSR1);
	PROC_UNLOCK(w.proc);
	for (int i = 0; i < 100 && !w.done; i++)
		kt_settle();
	KT_EXPECT_EQ(w.done, 1);
	// Which of the two comes back depends on whether the signal restarts system calls, so both are
	// accepted.
	KT_EXPECT_TRUE(w.result == EINTR || w.result == ERESTART);
	// The interrupted request must have unlinked itself, or releasing this lock would try to wake
	// a request that is gone.
	KT_EXPECT_TRUE(TAILQ_EMPTY(&f.head->lf_blkhd));
	KT_ASSERT_EQ(kt_lock(&f, me, F_UNLCK, F_UNLCK, 0, 0), 0);
	KT_EXPECT_TRUE(f.head == nullptr);
}
