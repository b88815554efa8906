// Descriptor tables and open files: allocation order and growth, the
// limits, lookups, the descriptor calls, close-on-exec, and tables across
// fork and exit.
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kthread.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"
#include "tests/sys/kern/kt_threads.h"

// Drives the kernel's descriptor and signal-owner calls directly from test threads, then checks
// the table's fields, the files' reference counts and the counters kept in the fake objects behind
// them. kt_open puts an object in a slot and gives the descriptor, or a negative errno. Several
// tests compare an object's close count with a fixed number, so they need the counters to start at
// zero. The fork tests run child_main in a second process, which leaves what it saw in child_seen
// for the parent to check.
static struct tobj obj, obj2;

// Reads p_fd afresh at each call, so it follows a test that swaps the process's table.
static struct filedesc *cur_fdp() { return curthread->td_proc->p_fd; }

KTEST(Descrip, LowestFreeDescriptorFirst)
{
	// The exact numbers below hold only if the table starts empty, which last_file shows as -1.
	KT_ASSERT_EQ(cur_fdp()->last_file, -1);
	int a = kt_open(&obj), b = kt_open(&obj), c = kt_open(&obj);
	KT_EXPECT_EQ(a, 0);
	KT_EXPECT_EQ(b, 1);
	KT_EXPECT_EQ(c, 2);
	KT_EXPECT_EQ(kern_close(curthread, b), 0);
	// Closing 1 pulls the hint back to 1, so the next open refills that hole; with 0 to 2 then in
	// use, the one after gets 3.
	KT_EXPECT_EQ(cur_fdp()->free_hint, 1);
	KT_EXPECT_EQ(kt_open(&obj), 1);
	KT_EXPECT_EQ(kt_open(&obj), 3);
	// Closing the highest slot lowers last_file to the next used one.
	KT_EXPECT_EQ(kern_close(curthread, 3), 0);
	KT_EXPECT_EQ(kern_close(curthread, 2), 0);
	KT_EXPECT_EQ(cur_fdp()->last_file, 1);
	KT_EXPECT_EQ(obj.closes, 3);
}

KTEST(Descrip, TableGrowsAndLimitHolds)
{
	// 100 lies between the table sizes 64 and 128, so the refusal at the end must come from the
	// limit and not from a lack of slots.
	kt_set_nofile(100);
	for (int i = 0; i < 20; i++)
		KT_ASSERT_EQ(kt_open(&obj), i);
	// The first 20 files fit the table as it starts. Descriptor 20 needs a 21st slot and takes it
	// to 64, and descriptor 64 later takes it to 128.
	KT_EXPECT_EQ(cur_fdp()->nfiles, 20);
	KT_EXPECT_EQ(kt_open(&obj), 20);
	KT_EXPECT_EQ(cur_fdp()->nfiles, 64);
	for (int i = 21; i < 100; i++)
		KT_ASSERT_EQ(kt_open(&obj), i);
	KT_EXPECT_EQ(cur_fdp()->nfiles, 128);
	// The table is larger than the limit, but no descriptor above it is
	// handed out.
	int before = openfiles;
	KT_EXPECT_EQ(kt_open(&obj), -EMFILE);
	// A refused open must leave the system-wide count as it was, or failures would use up
	// maxfiles.
	KT_EXPECT_EQ(openfiles, before);
	// fdavail tells whether that many more descriptors fit. With 0 to 99 in use not even one does;
	// closing 57 makes room for one but not for two.
	KT_EXPECT_EQ(fdavail(curthread, 1), 0);
	KT_EXPECT_EQ(kern_close(curthread, 57), 0);
	KT_EXPECT_EQ(fdavail(curthread, 1), 1);
	KT_EXPECT_EQ(fdavail(curthread, 2), 0);
	KT_EXPECT_EQ(kt_open(&obj), 57);
	KT_EXPECT_EQ(obj.closes, 1);
}

// The system table keeps its last twentieth for the superuser, with one
// message per second for the refusals.
KTEST_BOOT(Descrip, SystemLimitReservesTheLastTwentieth,
    {nullptr, {}, nullptr, 0, "kern.maxfiles limit exceeded by uid 1000, please see tuning(7).\n"})
{
	struct thread *td = curthread;
	// The limit is set relative to the files already open. With none open it would be 40, the
	// reserve 40 / 20 = 2, and the ordinary user would stop at 38.
	maxfiles = openfiles + 40;
	int reserve = maxfiles / 20;
	struct ucred *root = td->td_ucred;
	struct ucred *user = crget();
	crcopy(user, root);
	// Only the real uid differs from the superuser's credential, so this field alone decides who
	// is kept out of the reserve.
	user->cr_ruid = 1000;
	td->td_ucred = user;
	int opened = 0;
	while (kt_open(&obj) >= 0)
		opened++;
	KT_EXPECT_EQ(openfiles, maxfiles - reserve);
	KT_EXPECT_EQ(kt_open(&obj), -ENFILE);
	// The thread's own credential must be back before crfree(user) below, because td_ucred was
	// pointed at user without taking a reference.
	td->td_ucred = root;
	// The superuser gets the reserve and then ENFILE too.
	for (int i = 0; i < reserve; i++)
		KT_EXPECT_TRUE(kt_open(&obj) >= 0);
	KT_EXPECT_EQ(openfiles, maxfiles);
	KT_EXPECT_EQ(kt_open(&obj), -ENFILE);
	crfree(user);
	// Guards against a loop that was refused at once, which could happen if so many files were
	// open beforehand that the reserve swallowed all 40 new places.
	KT_EXPECT_GT(opened, 0);
}

KTEST(Descrip, LookupsRefuseBadAndUnfinishedFiles)
{
	struct thread *td = curthread;
	struct file *fp;
	int ro = kt_open(&obj, FREAD);
	int wo = kt_open(&obj, FWRITE);
	// A file still being set up carries badfileops.
	int fd;
	struct file *raw;
	KT_ASSERT_EQ(falloc(td, &raw, &fd), 0);
	// One reference belongs to the table slot and one to the caller of falloc.
	KT_EXPECT_EQ(raw->ref_count, 2);
	KT_EXPECT_TRUE(raw->ops == &badfileops);

	// ro, wo and fd are 0, 1 and 2. The bad numbers are a negative one, an empty slot inside the
	// table (5) and one far past its end (1 << 20).
	struct {
		int (*get)(struct thread *, int, struct file **);
		int fd;
		int error;
	} cases[] = {
		{fget, ro, 0}, {fget, wo, 0}, {fget, fd, EBADF}, {fget, -1, EBADF}, {fget, 5, EBADF},
		{fget, 1 << 20, EBADF}, {fget_read, ro, 0}, {fget_read, wo, EBADF}, {fget_write, wo, 0},
		{fget_write, ro, EBADF},
	};
	for (auto &c : cases) {
		fp = nullptr;
		int error = c.get(td, c.fd, &fp);
		KT_EXPECT_EQ(error, c.error);
		if (error == 0) {
			// A successful lookup adds a reference to the slot's own. Reading fp after the fdrop
			// is sound because the slot still holds the file.
			KT_EXPECT_EQ(fp->ref_count, 2);
			fdrop(fp, td);
			KT_EXPECT_EQ(fp->ref_count, 1);
		} else
			KT_EXPECT_TRUE(fp == nullptr);
	}
	// A creator that fails after falloc takes its descriptor back.
	fdclose(cur_fdp(), raw, fd, td);
	KT_EXPECT_TRUE(kt_file(fd) == nullptr);
	// fdclose emptied the slot and dropped its reference; the creator's own is left, and the file
	// counts in openfiles until that goes too.
	KT_EXPECT_EQ(raw->ref_count, 1);
	int before = openfiles;
	fdrop(raw, td);
	KT_EXPECT_EQ(openfiles, before - 1);
	// badfileops is never closed through.
	KT_EXPECT_EQ(obj.closes, 0);
}

// A holder's reference keeps the file past the close of its descriptor;
// whichever drop is the last closes it, once.
KTEST(Descrip, AHeldFileOutlivesItsDescriptor)
{
	struct thread *td = curthread;
	// The two passes differ only in the last drop: first through fdrop, then through fdrop_locked,
	// which is entered with the file's lock held. Close counts are compared with the value at the
	// start of the pass, since obj serves both.
	for (int last_locked = 0; last_locked < 2; last_locked++) {
		int closes = obj.closes;
		int fd = kt_open(&obj, FWRITE);
		struct file *fp = nullptr, *fp2 = nullptr;
		KT_ASSERT_EQ(fget_write(td, fd, &fp), 0);
		KT_ASSERT_EQ(fget(td, fd, &fp2), 0);
		KT_EXPECT_TRUE(fp == fp2);
		// The slot, fp and fp2 hold one reference each. The close takes the slot's, leaving two.
		KT_EXPECT_EQ(fp->ref_count, 3);
		KT_EXPECT_EQ(kern_close(td, fd), 0);
		KT_EXPECT_EQ(obj.closes, closes);
		KT_EXPECT_EQ(fget(td, fd, &fp2), EBADF);
		KT_EXPECT_EQ(fp->ref_count, 2);
		// Both remaining references are to the same file, so both are dropped through fp; fp2 was
		// handed to the failing fget above.
		KT_EXPECT_EQ(fdrop(fp, td), 0);
		KT_EXPECT_EQ(fp->ref_count, 1);
		KT_EXPECT_EQ(obj.closes, closes);
		int before = openfiles;
		if (last_locked) {
			FILE_LOCK(fp);
			fdrop_locked(fp, td);
		} else
			fdrop(fp, td);
		KT_EXPECT_EQ(obj.closes, closes + 1);
		KT_EXPECT_EQ(openfiles, before - 1);
	}
}

KTEST(Descrip, CloseAndDup)
{
	struct thread *td = curthread;
	for (int i = 0; i < 6; i++)
		KT_ASSERT_EQ(kt_open(i == 5 ? &obj2 : &obj), i);
	// Leaves a hole at 4 between obj's files at 0 to 3 and obj2's at 5.
	KT_EXPECT_EQ(kern_close(td, 4), 0);
	KT_EXPECT_EQ(obj.closes, 1);
	int lim = getmaxfd(td);
	// The order of the cases matters: those that expect 4 to be closed come before the
	// DUP_VARIABLE case that fills it.
	struct {
		int type, from, to;
		int error;
		int result;
	} cases[] = {
		{DUP_FIXED, 5, 5, 0, 5},           // no change at all
		{DUP_FIXED, 4, 4, EBADF, 0},       // closed
		{DUP_FIXED, 3, -1, EBADF, 0},
		{DUP_FIXED, 4, lim, EMFILE, 0},    // refused before the lookup
		{DUP_FIXED, -1, 3, EBADF, 0},
		{DUP_VARIABLE, 4, 0, EBADF, 0},
		{DUP_VARIABLE, 0, 0, 0, 4},        // the lowest free
		{DUP_VARIABLE, 0, 10, 0, 10},      // at or above the minimum
	};
	for (auto &c : cases) {
		// -7 matches no expected result, so a dup that succeeds without setting rv is caught.
		register_t rv = -7;
		KT_EXPECT_EQ(do_dup(td, c.type, c.from, c.to, &rv), c.error);
		if (c.error == 0)
			KT_EXPECT_EQ(rv, c.result);
	}
	KT_EXPECT_TRUE(kt_file(4) == kt_file(0));
	KT_EXPECT_TRUE(kt_file(10) == kt_file(0));
	// Slots 0, 4 and 10 share the file; the failed calls left no reference behind.
	KT_EXPECT_EQ(kt_file(0)->ref_count, 3);

	// dup2 onto an open descriptor closes what was there; the copy never
	// inherits close-on-exec.
	cur_fdp()->file_flags[5] |= UF_EXCLOSE;
	register_t rv;
	KT_EXPECT_EQ(do_dup(td, DUP_FIXED, 5, 1, &rv), 0);
	KT_EXPECT_EQ(obj.closes, 2);
	KT_EXPECT_TRUE(kt_file(1) == kt_file(5));
	KT_EXPECT_EQ(cur_fdp()->file_flags[1], 0);
	// dup2 past the end of the table grows it.
	KT_EXPECT_EQ(do_dup(td, DUP_FIXED, 5, 70, &rv), 0);
	KT_EXPECT_EQ(rv, 70);
	// Descriptor 70 needs 71 slots, and 96 is the first multiple of 32 that holds them.
	KT_EXPECT_EQ(cur_fdp()->nfiles, 96);
	KT_EXPECT_EQ(cur_fdp()->last_file, 70);
	KT_EXPECT_EQ(kt_file(5)->ref_count, 3);

	// With 96 slots, 96 is the first number outside the table and 69 an empty slot inside it. 70
	// closes once and is then refused.
	struct {
		int fd;
		int error;
	} closes[] = {{-1, EBADF}, {1 << 30, EBADF}, {96, EBADF}, {69, EBADF}, {70, 0}, {70, EBADF}};
	for (auto &c : closes)
		KT_EXPECT_EQ(kern_close(td, c.fd), c.error);
	KT_EXPECT_EQ(cur_fdp()->last_file, 10);
	KT_EXPECT_EQ(kt_file(5)->ref_count, 2);
	KT_EXPECT_EQ(obj2.closes, 0);
	// Slots 1 and 5 are the last two holding obj2's file, so it closes only when the second of
	// them goes.
	KT_EXPECT_EQ(kern_close(td, 1), 0);
	KT_EXPECT_EQ(kern_close(td, 5), 0);
	KT_EXPECT_EQ(obj2.closes, 1);
}

// The displaced file loses just its slot's reference. obj2's file had no other and closes, while
// obj's goes from one to two.
KTEST(Descrip, DupTwoOntoOpenClosesTheDisplacedFile)
{
	struct thread *td = curthread;
	int a = kt_open(&obj);
	int b = kt_open(&obj2);
	register_t rv;
	KT_EXPECT_EQ(do_dup(td, DUP_FIXED, a, b, &rv), 0);
	KT_EXPECT_EQ(obj2.closes, 1);
	KT_EXPECT_EQ(obj.closes, 0);
	KT_EXPECT_EQ(kt_file(a)->ref_count, 2);
}

KTEST(Descrip, FcntlCommands)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj, FREAD);
	int lim = getmaxfd(td);
	// Each case works on the state the earlier ones left: the second F_DUPFD from 7 gets 8 because
	// 7 is taken, and F_GETFD reads back FD_CLOEXEC without the extra 0x10 bit.
	struct {
		int cmd;
		intptr_t arg;
		int error;
		register_t result;   // -1: not checked
	} cases[] = {
		{F_DUPFD, -1, EINVAL, -1},
		{F_DUPFD, lim, EINVAL, -1},
		{F_DUPFD, 7, 0, 7},
		{F_DUPFD, 7, 0, 8},
		{F_GETFD, 0, 0, 0},
		{F_SETFD, FD_CLOEXEC | 0x10, 0, -1},
		{F_GETFD, 0, 0, FD_CLOEXEC},
		{F_GETFL, 0, 0, O_RDONLY},
		// The access mode never changes; the other flags do.
		{F_SETFL, O_WRONLY | O_NONBLOCK | O_APPEND, 0, -1},
		{F_GETFL, 0, 0, O_RDONLY | O_NONBLOCK | O_APPEND},
		{F_GETLK, 0, EBADF, -1},     // not a vnode
		{F_SETLKW, 0, EBADF, -1},
		{99, 0, EINVAL, -1},
	};
	for (auto &c : cases) {
		// Reset before each call, so a result left by the previous command can't pass for this
		// one's.
		td->td_retval[0] = -1;
		KT_EXPECT_EQ(kern_fcntl(td, fd, c.cmd, c.arg), c.error);
		if (c.result != -1)
			KT_EXPECT_EQ(td->td_retval[0], c.result);
	}
	KT_EXPECT_EQ(kern_fcntl(td, 30, F_GETFD, 0), EBADF);
	KT_EXPECT_EQ(kern_fcntl(td, -3, F_GETFD, 0), EBADF);
	// The object learnt the new non-blocking and asynchronous states.
	KT_ASSERT_EQ(obj.ioctls, 2);
	// The one F_SETFL sends two ioctls. O_NONBLOCK was asked for, so FIONBIO carries a nonzero
	// value; O_ASYNC was not, so FIOASYNC carries 0.
	KT_EXPECT_EQ(obj.cmds[0], FIONBIO);
	KT_EXPECT_NE(obj.args[0], 0);
	KT_EXPECT_EQ(obj.cmds[1], FIOASYNC);
	KT_EXPECT_EQ(obj.args[1], 0);
	KT_EXPECT_EQ(kt_file(fd)->flags, FREAD | FNONBLOCK | FAPPEND);
	// The original and the duplicates at 7 and 8; every command gave back the reference it may
	// have taken.
	KT_EXPECT_EQ(kt_file(fd)->ref_count, 3);
}

KTEST(Descrip, FcntlUndoesNonBlockingWhenAsyncFails)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	// Makes the object refuse FIOASYNC. F_SETFL then turns non-blocking on, fails on the
	// asynchronous step and turns non-blocking off again, which makes three ioctls.
	obj.fail_cmd = FIOASYNC;
	KT_EXPECT_EQ(kern_fcntl(td, fd, F_SETFL, O_NONBLOCK | O_ASYNC), ENOTTY);
	KT_ASSERT_EQ(obj.ioctls, 3);
	KT_EXPECT_EQ(obj.cmds[2], FIONBIO);
	KT_EXPECT_EQ(obj.args[2], 0);
	KT_EXPECT_EQ(kt_file(fd)->flags & FNONBLOCK, 0u);
	KT_EXPECT_EQ(kt_file(fd)->ref_count, 1);
}

KTEST(Descrip, CloseOnExecClosesOnlyMarkedDescriptors)
{
	struct thread *td = curthread;
	int keep = kt_open(&obj);
	int go = kt_open(&obj2);
	// This descriptor is never marked, so only its type can explain its closing.
	int mq = kt_open(&obj2, FREAD | FWRITE, &tobj_ops, DTYPE_MQUEUE);
	KT_EXPECT_EQ(kern_fcntl(td, go, F_SETFD, FD_CLOEXEC), 0);
	fdcloseexec(td);
	KT_EXPECT_TRUE(kt_file(keep) != nullptr);
	KT_EXPECT_TRUE(kt_file(go) == nullptr);
	// Message queues never survive exec.
	KT_EXPECT_TRUE(kt_file(mq) == nullptr);
	KT_EXPECT_EQ(obj2.closes, 2);
	KT_EXPECT_EQ(obj.closes, 0);
	KT_EXPECT_EQ(kt_open(&obj), go);
}

// Fork and exit: a child started by fork1 from this process.
static struct {
	// The child's snapshot of its own table, with has and refs covering the first four slots. done
	// must be zero when fork_child is called, or the parent doesn't wait for the child.
	int nfiles, last_file, free_hint;
	int refs[4];
	bool has[4];
	int done;
} child_seen;

// Runs as the child's whole life. The counts are read before it exits, so they include the
// references its table holds, and done is set after all the other fields because the parent reads
// them once it sees it.
static void child_main(void *)
{
	struct filedesc *fdp = curthread->td_proc->p_fd;
	child_seen.nfiles = fdp->nfiles;
	child_seen.last_file = fdp->last_file;
	child_seen.free_hint = fdp->free_hint;
	for (int i = 0; i < 4; i++) {
		child_seen.has[i] = fdp->files[i] != nullptr;
		child_seen.refs[i] = fdp->files[i] != nullptr ? fdp->files[i]->ref_count : 0;
	}
	child_seen.done = 1;
	wakeup(&child_seen);
	kthread_exit(0);
}

// Forks a child that runs child_main and returns when it has reported and had time to exit. RFFDG
// in flags gives it a copy of the table; 0 makes it share the caller's. RFSTOPPED keeps it off the
// run queue until its flags and start function are set.
static void fork_child(int flags)
{
	struct proc *p2;
	int error = fork1(curthread, RFMEM | RFPROC | RFSTOPPED | flags, 0, &p2);
	if (error != 0)
		panic("fork_child: %d", error);
	PROC_LOCK(p2);
	p2->p_flag |= P_SYSTEM | P_KTHREAD;
	PROC_UNLOCK(p2);
	struct thread *td2 = FIRST_THREAD_IN_PROC(p2);
	fork_set_start(td2, child_main, nullptr);
	mtx_lock_spin(&sched_lock);
	// The state change and the queueing are done under one hold of sched_lock, so the scheduler
	// never sees one without the other.
	TD_SET_CAN_RUN(td2);
	setrunqueue(td2, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
	// A wakeup sent between the test of done and the sleep would be missed, so the sleep ends
	// after a second at most and done is tested again.
	while (!child_seen.done)
		tsleep(&child_seen, PWAIT, "child", hz);
	// done is set before the child exits. The pause lets the exit release the child's table, whose
	// references the callers check next.
	pause("exit", hz / 10);
}

KTEST(Descrip, ForkCopiesTheTableAndExitClosesIt)
{
	struct thread *td = curthread;
	KT_ASSERT_EQ(kt_open(&obj), 0);
	// A file still being set up and an event queue are not inherited.
	struct file *raw;
	int rawfd;
	KT_ASSERT_EQ(falloc(td, &raw, &rawfd), 0);
	KT_ASSERT_EQ(rawfd, 1);
	KT_ASSERT_EQ(kt_open(&obj, FREAD | FWRITE, &tobj_ops, DTYPE_KQUEUE), 2);
	KT_ASSERT_EQ(kt_open(&obj2), 3);
	cur_fdp()->file_flags[3] = UF_EXCLOSE;

	fork_child(RFFDG);
	KT_ASSERT_TRUE(child_seen.done);
	KT_EXPECT_TRUE(child_seen.has[0]);
	KT_EXPECT_FALSE(child_seen.has[1]);
	KT_EXPECT_FALSE(child_seen.has[2]);
	KT_EXPECT_TRUE(child_seen.has[3]);
	// The parent's slot and the child's copy hold one reference each.
	KT_EXPECT_EQ(child_seen.refs[0], 2);
	KT_EXPECT_EQ(child_seen.refs[3], 2);
	// Slot 1 was not copied, so it is the child's lowest free one, although the parent has 0 to 3
	// in use.
	KT_EXPECT_EQ(child_seen.free_hint, 1);
	KT_EXPECT_EQ(child_seen.last_file, 3);
	// The child's exit gave its references back without closing anything.
	KT_EXPECT_EQ(kt_file(0)->ref_count, 1);
	KT_EXPECT_EQ(kt_file(3)->ref_count, 1);
	KT_EXPECT_EQ(obj.closes, 0);
	KT_EXPECT_EQ(obj2.closes, 0);
	fdclose(cur_fdp(), raw, rawfd, td);
	fdrop(raw, td);
}

KTEST(Descrip, ForkOfALargeTableGrowsTheCopyFirst)
{
	register_t rv;
	KT_ASSERT_EQ(kt_open(&obj), 0);
	KT_ASSERT_EQ(do_dup(curthread, DUP_FIXED, 0, 100, &rv), 0);
	fork_child(RFFDG);
	KT_EXPECT_EQ(child_seen.nfiles, 128);
	KT_EXPECT_EQ(child_seen.last_file, 100);
	KT_EXPECT_EQ(child_seen.free_hint, 1);
	// Only the parent's slots 0 and 100 are left, so the child's exit dropped both of its copies.
	KT_EXPECT_EQ(kt_file(0)->ref_count, 2);
}

KTEST(Descrip, SharedTableOutlivesOneSharer)
{
	KT_ASSERT_EQ(kt_open(&obj), 0);
	struct filedesc *fdp = cur_fdp();
	fork_child(0);     // shares the table
	KT_EXPECT_TRUE(cur_fdp() == fdp);
	KT_EXPECT_EQ(fdp->share_count, 1);
	KT_EXPECT_EQ(fdp->hold_count, 1);
	// Sharing adds no reference to the file: parent and child look at the same slot.
	KT_EXPECT_EQ(child_seen.refs[0], 1);
	KT_EXPECT_EQ(kt_file(0)->ref_count, 1);
	KT_EXPECT_EQ(obj.closes, 0);
}

KTEST(Descrip, HoldKeepsTheRecordPastTheLastSharer)
{
	struct thread *td = curthread;
	struct proc *p = td->td_proc;
	// Kept so that the process gets its own table back at the end, since fdfree clears p_fd.
	struct filedesc *mine = p->p_fd;
	// A private table to give up.
	p->p_fd = fdinit(nullptr);
	KT_ASSERT_EQ(kt_open(&obj), 0);
	struct filedesc *fdp = fdhold(p);
	// One hold belongs to the table's use by the process and one to this fdhold. fdfree closes the
	// files and gives up the first, so the record stays readable until fddrop.
	KT_EXPECT_EQ(fdp->hold_count, 2);
	fdfree(td);
	KT_EXPECT_TRUE(p->p_fd == nullptr);
	KT_EXPECT_EQ(obj.closes, 1);
	KT_EXPECT_EQ(fdp->nfiles, 0);
	KT_EXPECT_EQ(fdp->hold_count, 1);
	KT_EXPECT_TRUE(fdhold(p) == nullptr);
	fddrop(fdp);
	p->p_fd = mine;
}

KTEST(Descrip, DescriptorSysctls)
{
	int before = openfiles;
	kt_open(&obj);
	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.openfiles", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, before + 1);
	// len also carries back the size written, so it is set again before each call.
	len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.maxfiles", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, maxfiles);
	int want = 77;
	len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.maxfilesperproc", &v, &len, &want, sizeof(want), nullptr, 0), 0);
	KT_EXPECT_EQ(maxfilesperproc, 77);
	// getmaxfd gives the lower of the process's own limit and maxfilesperproc, so the new value
	// shows at once.
	KT_EXPECT_EQ(getmaxfd(curthread), 77);
}

// Owners of asynchronous-I/O signals.
static struct {
	int go;
	int gone;
} sig_child;

// Sleeps without a timeout until go is set. The test sets go before its wakeup, and the loop tests
// it again each time it wakes.
static void waits_then_exits(void *)
{
	while (!sig_child.go)
		tsleep(&sig_child, PWAIT, "wait", 0);
	sig_child.gone = 1;
	kthread_exit(0);
}

KTEST(Sigio, OwnerIsSetReadAndCleared)
{
	struct proc *me = curthread->td_proc;
	struct sigio *slot = nullptr, *slot2 = nullptr;
	KT_EXPECT_EQ(fgetown(&slot), 0);
	KT_EXPECT_EQ(fsetown(me->p_pid, &slot), 0);
	KT_EXPECT_EQ(fgetown(&slot), me->p_pid);
	KT_EXPECT_EQ(fsetown(me->p_pid, &slot2), 0);
	KT_EXPECT_TRUE(SLIST_FIRST(&me->p_sigiolst) == slot2);
	// A new owner replaces the old one, which leaves the owner's list.
	KT_EXPECT_EQ(fsetown(me->p_pid, &slot), 0);
	// Counts the records on the owner's list: slot's new one and slot2's. Had the replaced one
	// stayed, there would be three.
	int n = 0;
	struct sigio *s;
	SLIST_FOREACH(s, &me->p_sigiolst, sio_pgsigio)
		n++;
	KT_EXPECT_EQ(n, 2);
	KT_EXPECT_EQ(fsetown(0, &slot), 0);
	KT_EXPECT_TRUE(slot == nullptr);
	// No process has this pid, so the call fails and the empty slot stays empty.
	KT_EXPECT_EQ(fsetown(PID_MAX, &slot), ESRCH);
	KT_EXPECT_TRUE(slot == nullptr);
	funsetown(&slot2);
	KT_EXPECT_TRUE(slot2 == nullptr);
	KT_EXPECT_TRUE(SLIST_EMPTY(&me->p_sigiolst));
}

KTEST(Sigio, OtherSessionsAndExitingProcessesAreRefused)
{
	struct thread *td = kt_spawn(waits_then_exits, nullptr, 100, "owner");
	struct proc *p = td->td_proc;
	struct sigio *slot = nullptr;
	static struct session elsewhere;
	static struct pgrp other_group;
	// The borrowed group belongs to a session that isn't the caller's, which is what draws EPERM.
	// The real group goes back right after the call, before the process can exit with the false
	// one.
	other_group.pg_session = &elsewhere;
	struct pgrp *real = p->p_pgrp;
	p->p_pgrp = &other_group;
	KT_EXPECT_EQ(fsetown(p->p_pid, &slot), EPERM);
	p->p_pgrp = real;
	PROC_LOCK(p);
	// Marks the process as exiting by hand. The flag must come off again, or the fsetown that
	// should succeed below would also get ESRCH.
	p->p_flag |= P_WEXIT;
	PROC_UNLOCK(p);
	KT_EXPECT_EQ(fsetown(p->p_pid, &slot), ESRCH);
	PROC_LOCK(p);
	p->p_flag &= ~P_WEXIT;
	PROC_UNLOCK(p);
	KT_EXPECT_TRUE(slot == nullptr);

	// An owner that exits is forgotten by every object it owned.
	KT_EXPECT_EQ(fsetown(p->p_pid, &slot), 0);
	KT_EXPECT_EQ(fgetown(&slot), p->p_pid);
	sig_child.go = 1;
	wakeup(&sig_child);
	pause("exit", hz / 10);
	KT_EXPECT_EQ(sig_child.gone, 1);
	// The test never clears slot itself; the owner's exit reached back and did it.
	KT_EXPECT_TRUE(slot == nullptr);
	KT_EXPECT_EQ(fgetown(&slot), 0);
}

KTEST(Descrip, DescriptorCallsThroughTheirEntries)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj, FREAD | FWRITE, &tobj_ops, DTYPE_SOCKET);
	struct dup_args d = {fd};
	KT_EXPECT_EQ(sys_dup(td, &d), 0);
	// The return value is the error, and the new descriptor comes back in td_retval[0].
	KT_EXPECT_EQ(td->td_retval[0], fd + 1);
	struct dup2_args d2 = {fd, 9};
	KT_EXPECT_EQ(sys_dup2(td, &d2), 0);
	KT_EXPECT_EQ(td->td_retval[0], 9);
	struct close_args c = {9};
	KT_EXPECT_EQ(sys_close(td, &c), 0);
	KT_EXPECT_EQ(sys_close(td, &c), EBADF);
	struct fcntl_args f = {fd, F_GETFL, 0};
	KT_EXPECT_EQ(sys_fcntl(td, &f), 0);
	KT_EXPECT_EQ(td->td_retval[0], O_RDWR);
	kt_set_nofile(300);
	struct getdtablesize_args g = {};
	KT_EXPECT_EQ(sys_getdtablesize(td, &g), 0);
	KT_EXPECT_EQ(td->td_retval[0], 300);
	// The answer is the lower of the two limits: 300 from the process at first, then 200 once the
	// system's per-process limit drops below it.
	maxfilesperproc = 200;
	KT_EXPECT_EQ(sys_getdtablesize(td, &g), 0);
	KT_EXPECT_EQ(td->td_retval[0], 200);

	// Whole-file locks are for vnodes only.
	struct flock_args fl = {fd, LOCK_EX};
	KT_EXPECT_EQ(sys_flock(td, &fl), EOPNOTSUPP);
	fl.fd = 40;
	KT_EXPECT_EQ(sys_flock(td, &fl), EBADF);

	async_io_version = 3;
	// Name 53 answers with async_io_version, set to 3 just above, and name 1 is refused for a
	// socket.
	struct {
		int name;
		int error;
		register_t value;
	} pc[] = {{6, 0, 512}, {53, 0, 3}, {1, EINVAL, 0}};
	for (auto &x : pc) {
		struct fpathconf_args a = {fd, x.name};
		KT_EXPECT_EQ(sys_fpathconf(td, &a), x.error);
		if (x.error == 0)
			KT_EXPECT_EQ(td->td_retval[0], x.value);
	}
	int other = kt_open(&obj, FREAD, &tobj_ops, DTYPE_UNKNOWN);
	// The same name 6 that a socket answered is refused for a file of unknown type.
	struct fpathconf_args a = {other, 6};
	KT_EXPECT_EQ(sys_fpathconf(td, &a), EOPNOTSUPP);
}

// The open path's side of "fd/N": a duplicate that may not widen access,
// or a move.
KTEST(Descrip, DescriptorDeviceOpenDuplicatesOrMoves)
{
	struct thread *td = curthread;
	struct filedesc *fdp = cur_fdp();
	int ro = kt_open(&obj, FREAD);
	// The open allocated its own file at the new descriptor.
	int indx = kt_open(&obj2);
	// The last argument picks the action: ENODEV duplicates, ENXIO moves, and another error such
	// as EIO is handed back. The refused calls leave the opener's own file at indx.
	KT_EXPECT_EQ(dupfdopen(td, fdp, indx, ro, FWRITE, ENODEV), EACCES);
	KT_EXPECT_TRUE(kt_file(indx)->data == &obj2);
	KT_EXPECT_EQ(dupfdopen(td, fdp, indx, 11, FREAD, ENODEV), EBADF);
	KT_EXPECT_EQ(dupfdopen(td, fdp, indx, ro, FREAD, EIO), EIO);
	KT_EXPECT_EQ(dupfdopen(td, fdp, indx, ro, FREAD, ENODEV), 0);
	KT_EXPECT_TRUE(kt_file(indx) == kt_file(ro));
	KT_EXPECT_EQ(kt_file(ro)->ref_count, 2);
	KT_EXPECT_EQ(obj2.closes, 1);

	int target = kt_open(&obj2);
	KT_EXPECT_EQ(dupfdopen(td, fdp, target, ro, FREAD, ENXIO), 0);
	KT_EXPECT_TRUE(kt_file(ro) == nullptr);
	KT_EXPECT_TRUE(kt_file(target)->data == &obj);
	// The move carries ro's reference over to target, so the count stays at two, for indx and
	// target.
	KT_EXPECT_EQ(kt_file(target)->ref_count, 2);
	KT_EXPECT_EQ(obj2.closes, 2);
	KT_EXPECT_EQ(fdp->free_hint, ro);

	// A file still being opened (the opener's own among them) is no
	// descriptor to copy: the move would free the slot it returns.
	int fd;
	struct file *raw;
	KT_ASSERT_EQ(falloc(td, &raw, &fd), 0);
	KT_EXPECT_EQ(dupfdopen(td, fdp, fd, fd, FREAD, ENODEV), EBADF);
	KT_EXPECT_EQ(dupfdopen(td, fdp, fd, fd, FREAD, ENXIO), EBADF);
	KT_EXPECT_TRUE(kt_file(fd) == raw);
	// Both refusals left the slot's reference and the creator's in place, for fdclose and fdrop to
	// give back.
	KT_EXPECT_EQ(raw->ref_count, 2);
	fdclose(fdp, raw, fd, td);
	fdrop(raw, td);
}
