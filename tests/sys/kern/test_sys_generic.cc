// Generic I/O, ioctl, select and poll over a test object, and the select
// record protocol between selecting threads and waking objects.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/select.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/time.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_files.h"
#include "tests/sys/kern/kt_threads.h"
#include "sys/sys/endian.h"

// Drives the read, write, ioctl, select and poll paths against two shared test objects, whose
// fields set what the object answers and record how it was called. The first tests call the kern_
// and sys_ functions directly with kernel buffers; the later ones go through the system-call table
// with arguments laid out in a mapped user range. Errors come back as return values and results in
// the thread's td_retval[0]. Many checks compare the objects' counters with absolute numbers, so
// each test relies on finding obj and obj2 untouched. The blocking tests pair a waiting thread
// with a spawned one that marks the object ready and wakes it, or that is itself signalled.
static struct tobj obj, obj2;

static struct uio kuio(struct iovec *iov, int n)
{
	// The uio keeps a pointer to the caller's array, so that array must outlive it. The direction
	// is left at zero for the kernel call to fill in.
	struct uio u = {};
	u.uio_iov = iov;
	u.uio_iovcnt = n;
	// uio_resid must equal the sum of the lengths; the tests work out the bytes moved from what is
	// left of it.
	for (int i = 0; i < n; i++)
		u.uio_resid += (int32_t)iov[i].iov_len;
	u.uio_segflg = UIO_SYSSPACE;
	return u;
}

KTEST(GenericIO, ReadAndWriteMoveAcrossVectors)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	KT_EXPECT_EQ(kern_write(td, fd, "hello, world", 12), 0);
	KT_EXPECT_EQ(td->td_retval[0], 12);
	KT_EXPECT_EQ(obj.len, 12);

	char a[3], b[4], c[10];
	// Room for 17 bytes, of which 12 arrive: "hel" in a, "lo, " in b and "world" in c. That leaves
	// a residue of 5.
	struct iovec iov[3] = {{a, 3}, {b, 4}, {c, 10}};
	struct uio u = kuio(iov, 3);
	KT_EXPECT_EQ(kern_readv(td, fd, &u), 0);
	KT_EXPECT_EQ(td->td_retval[0], 12);
	KT_EXPECT_EQ(u.uio_resid, 5);
	KT_EXPECT_EQ(u.uio_rw, UIO_READ);
	KT_EXPECT_EQ(obj.last_read_flags, 0);
	// A read without a position hands the object an offset of -1 and no FOF_OFFSET flag.
	KT_EXPECT_EQ(obj.last_read_offset, (off_t)-1);
	KT_EXPECT_TRUE(a[0] == 'h' && a[2] == 'l' && b[0] == 'l' && b[2] == ',' && b[3] == ' ' && c[0] == 'w' && c[4] == 'd');

	// Nothing to move: the object is not called.
	struct iovec none = {c, 0};
	u = kuio(&none, 1);
	int reads = obj.reads;
	// A marker value, so that the 0 expected below must have been written by the call.
	td->td_retval[0] = 99;
	KT_EXPECT_EQ(kern_readv(td, fd, &u), 0);
	KT_EXPECT_EQ(td->td_retval[0], 0);
	KT_EXPECT_EQ(obj.reads, reads);
	// Back to the descriptor's own reference: each call above dropped the one it took.
	KT_EXPECT_EQ(kt_file(fd)->ref_count, 1);
}

KTEST(GenericIO, AccessModeAndDescriptorChecks)
{
	struct thread *td = curthread;
	int ro = kt_open(&obj, FREAD);
	int wo = kt_open(&obj, FWRITE);
	char buf[4];
	struct iovec iov = {buf, 4};
	struct uio u = kuio(&iov, 1);
	KT_EXPECT_EQ(kern_readv(td, wo, &u), EBADF);
	KT_EXPECT_EQ(kern_writev(td, ro, &u), EBADF);
	// Neither 17 nor -1 is an open descriptor; both must fail the lookup in the same way.
	KT_EXPECT_EQ(kern_readv(td, 17, &u), EBADF);
	KT_EXPECT_EQ(kern_readv(td, -1, &u), EBADF);
	// One more than the largest signed 32-bit count. buf has just 4 bytes, so the refusal has to
	// come before any data is touched.
	KT_EXPECT_EQ(kern_write(td, wo, buf, (size_t)INT32_MAX + 1), EINVAL);
	KT_EXPECT_EQ(obj.reads + obj.writes, 0);
}

KTEST(GenericIO, InterruptionAfterDataIsSuccess)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	obj.len = 200;
	char buf[200];
	const int errs[] = {EINTR, ERESTART, EWOULDBLOCK};
	for (int e : errs) {
		// Rewound in each round so that the object has all 200 bytes to give again. It delivers
		// 100 of them and then reports the error.
		obj.rpos = 0;
		obj.short_read_error = e;
		struct iovec iov = {buf, 200};
		struct uio u = kuio(&iov, 1);
		KT_EXPECT_EQ(kern_readv(td, fd, &u), 0);
		KT_EXPECT_EQ(td->td_retval[0], 100);
	}
	// Without data moved the error stands; other errors always do.
	obj.short_read_error = EINTR;
	// A request for a single byte makes the object fail before it has moved anything.
	struct iovec iov = {buf, 1};
	struct uio u = kuio(&iov, 1);
	KT_EXPECT_EQ(kern_readv(td, fd, &u), EINTR);
	obj.short_read_error = EIO;
	iov = {buf, 200};
	u = kuio(&iov, 1);
	KT_EXPECT_EQ(kern_readv(td, fd, &u), EIO);
}

KTEST(GenericIO, PositionedIONeedsASeekableObject)
{
	struct thread *td = curthread;
	// Opened with the default operations, which make an object that cannot be positioned; the next
	// one gets the seekable operations and the vnode type.
	int pipe = kt_open(&obj);
	int seekable = kt_open(&obj2, FREAD | FWRITE, &tobj_seekable_ops, DTYPE_VNODE);
	obj2.len = 50;
	char buf[8];
	struct iovec iov = {buf, 8};
	struct uio u = kuio(&iov, 1);
	// The same uio serves all four calls: the refused ones must not use it up, or the last could
	// not move its full 8 bytes.
	KT_EXPECT_EQ(kern_preadv(td, pipe, &u, 0), ESPIPE);
	KT_EXPECT_EQ(kern_pwritev(td, pipe, &u, 0), ESPIPE);
	KT_EXPECT_EQ(kern_preadv(td, seekable, &u, -1), EINVAL);
	KT_EXPECT_EQ(kern_preadv(td, seekable, &u, 5), 0);
	KT_EXPECT_EQ(obj2.last_read_flags, FOF_OFFSET);
	KT_EXPECT_EQ(obj2.last_read_offset, (off_t)5);
	KT_EXPECT_EQ(td->td_retval[0], 8);
}

KTEST(GenericIO, BrokenPipeSignalsTheWriter)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	obj.write_error = EPIPE;
	// Sent to the process, taken by the writer, which does not block it.
	KT_EXPECT_FALSE(SIGISMEMBER(td->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td->td_siglist, SIGPIPE));
	// The signal is looked for in both the process's and the thread's pending sets, since it may
	// be held in either. The check before the write shows that it was not pending already.
	KT_EXPECT_EQ(kern_write(td, fd, "x", 1), EPIPE);
	KT_EXPECT_TRUE(SIGISMEMBER(td->td_proc->p_siglist, SIGPIPE) || SIGISMEMBER(td->td_siglist, SIGPIPE));
}

KTEST(GenericIO, SystemCallArgumentLimits)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	// The count is 2^31, one past the signed 32-bit maximum. This test maps no user memory, so the
	// address 0x1000 serves only as an argument and EINVAL must come before any use of it.
	struct read_args r = {fd, 0x1000, 0x80000000u};
	KT_EXPECT_EQ(sys_read(td, &r), EINVAL);
	struct pread_args pr = {fd, 0x1000, 0x80000000u, 0, 0, 0};
	KT_EXPECT_EQ(sys_pread(td, &pr), EINVAL);
	struct write_args w = {fd, 0x1000, 0x80000000u};
	KT_EXPECT_EQ(sys_write(td, &w), EINVAL);
	// One vector more than the limit of 1024.
	struct readv_args rv = {fd, 0x1000, 1025};
	KT_EXPECT_EQ(sys_readv(td, &rv), EINVAL);
	struct writev_args wv = {fd, 0x1000, 1025};
	KT_EXPECT_EQ(sys_writev(td, &wv), EINVAL);
	KT_EXPECT_EQ(obj.reads + obj.writes, 0);
}

KTEST(GenericIO, IoctlArgumentRules)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	// The command word itself encodes direction and argument size, so these are refused from the
	// word alone, before the object is asked.
	struct {
		uint32_t com;
		int error;
	} refused[] = {
		{_IOR('t', 1, 0), ENOTTY},               // copy-out of nothing
		{_IOC(IOC_VOID, 't', 2, 4), ENOTTY},     // no argument, yet a size
		{_IOW('t', 3, 4097), ENOTTY},            // larger than a page
		{_IOC(0, 't', 4, 4), ENOTTY},            // no direction
	};
	for (auto &c : refused) {
		struct ioctl_args a = {fd, c.com, 0};
		KT_EXPECT_EQ(sys_ioctl(td, &a), c.error);
	}
	KT_EXPECT_EQ(obj.ioctls, 0);

	// A command without a buffer gets its integer argument by address.
	struct ioctl_args a = {fd, _IO('t', 5), 1234};
	KT_EXPECT_EQ(sys_ioctl(td, &a), 0);
	// Checked with an assertion because the lines below read the first recorded command and
	// argument.
	KT_ASSERT_EQ(obj.ioctls, 1);
	KT_EXPECT_EQ(obj.cmds[0], _IO('t', 5));
	KT_EXPECT_EQ(obj.args[0], 1234);

	// Close-on-exec is the table's, not the object's.
	struct ioctl_args cl = {fd, FIOCLEX, 0};
	KT_EXPECT_EQ(sys_ioctl(td, &cl), 0);
	KT_EXPECT_EQ(curthread->td_proc->p_fd->file_flags[fd], UF_EXCLOSE);
	cl.com = FIONCLEX;
	KT_EXPECT_EQ(sys_ioctl(td, &cl), 0);
	KT_EXPECT_EQ(curthread->td_proc->p_fd->file_flags[fd], 0);
	// Still the one call from before: neither close-on-exec command reached the object.
	KT_EXPECT_EQ(obj.ioctls, 1);

	// A file open for neither reading nor writing takes no ioctl.
	int none = kt_open(&obj, 0);
	struct ioctl_args n = {none, _IO('t', 5), 0};
	KT_EXPECT_EQ(sys_ioctl(td, &n), EBADF);
	struct ioctl_args bad = {40, _IO('t', 5), 0};
	KT_EXPECT_EQ(sys_ioctl(td, &bad), EBADF);
	KT_EXPECT_EQ(kt_file(fd)->ref_count, 1);
}

// select with kernel sets.
static int kselect(int nd, fd_mask *in, fd_mask *ou, fd_mask *ex, struct timeval *tv)
{
	// A null set becomes address 0, meaning no set, and a null tv means waiting without limit. The
	// result is the error; the number of ready descriptors is in td_retval[0].
	return kern_select(curthread, nd, (uintptr_t)in, (uintptr_t)ou, (uintptr_t)ex, tv, NFDBITS, UIO_SYSSPACE);
}

KTEST(Select, ReportsReadyDescriptorsAndChecksArguments)
{
	struct thread *td = curthread;
	int r = kt_open(&obj);
	int w = kt_open(&obj2);
	obj.ready = POLLRDNORM;
	// Both descriptors are asked about for reading and w for writing as well, but just obj is
	// ready, and for reading. One bit therefore survives in the read set and none in the write
	// set.
	fd_mask in[1] = {1u << r | 1u << w}, ou[1] = {1u << w};
	struct timeval zero = {0, 0};
	KT_EXPECT_EQ(kselect(w + 1, in, ou, nullptr, &zero), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
	KT_EXPECT_EQ(in[0], 1u << r);
	KT_EXPECT_EQ(ou[0], 0u);
	// Nothing recorded outlives the call.
	KT_EXPECT_TRUE(obj2.sel.si_thread == nullptr);
	// The idle object was recorded during the scan, so the call must take its records off the
	// thread's list before returning.
	KT_EXPECT_TRUE(LIST_EMPTY(&td->td_selq));

	// Descriptor 9 is not open. A set naming it fails the whole call instead of being passed over.
	fd_mask closed[1] = {1u << 9};
	KT_EXPECT_EQ(kselect(10, nullptr, closed, nullptr, &zero), EBADF);
	KT_EXPECT_EQ(kselect(-1, nullptr, nullptr, nullptr, &zero), EINVAL);
	// In turn: a full million microseconds, negative microseconds, negative seconds, and one
	// second past the accepted maximum.
	struct timeval bad[] = {{0, 1000000}, {0, -1}, {-1, 0}, {100000001, 0}};
	for (auto &tv : bad) {
		fd_mask s[1] = {1u << r};
		KT_EXPECT_EQ(kselect(r + 1, s, nullptr, nullptr, &tv), EINVAL);
	}
	// A count beyond the table is clamped, not refused.
	fd_mask big[40] = {};
	big[0] = 1u << r;
	// The 40 words of 32 bits hold exactly 1280 descriptors, so the count agrees with the buffer
	// even though it exceeds the table.
	KT_EXPECT_EQ(kselect(1280, big, nullptr, nullptr, &zero), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
}

KTEST(Select, TimesOutWithNothingReady)
{
	int fd = kt_open(&obj);
	fd_mask in[1] = {1u << fd};
	struct timeval tv = {0, 500000};
	int t0 = ticks;
	KT_EXPECT_EQ(kselect(fd + 1, in, nullptr, nullptr, &tv), 0);
	KT_EXPECT_EQ(curthread->td_retval[0], 0);
	// A time-out clears the caller's set; the bit put in must not come back.
	KT_EXPECT_EQ(in[0], 0u);
	KT_EXPECT_GE(ticks - t0, hz / 2);
	// Half a second is hz / 2 ticks. The wait may not end early, and up to two ticks more are
	// allowed for rounding.
	KT_EXPECT_LE(ticks - t0, hz / 2 + 2);
}

// Makes obj ready after a few ticks and wakes its waiters.
static void waker(void *arg)
{
	struct tobj *o = (struct tobj *)arg;
	// Gives the waiting thread time to scan the object and go to sleep before it becomes ready.
	pause("waker", 3);
	// Must be set before the wake-up: a woken thread polls the object again, and finding it not
	// ready it would go back to sleep with no second wake-up to come.
	o->ready = POLLRDNORM | POLLIN;
	selwakeup(&o->sel);
	kthread_exit(0);
}

KTEST(Select, WokenByTheObject)
{
	int fd = kt_open(&obj);
	kt_spawn(waker, &obj, 100, "waker");
	fd_mask in[1] = {1u << fd};
	struct timeval tv = {10, 0};
	int t0 = ticks;
	KT_EXPECT_EQ(kselect(fd + 1, in, nullptr, nullptr, &tv), 0);
	KT_EXPECT_EQ(curthread->td_retval[0], 1);
	KT_EXPECT_EQ(in[0], 1u << fd);
	// The limit was ten seconds, so an end within one second shows that the wake-up did it and not
	// the time-out.
	KT_EXPECT_LT(ticks - t0, hz);
	// One scan before the sleep and one after the wake-up.
	KT_EXPECT_EQ(obj.polls, 2);
}

// A second selecting thread on the same object: a collision, and the
// object's wake-up wakes both.
static struct {
	// Written by the second thread and read by the test after a pause; done is set last, once the
	// other two hold their values.
	int result, error, done;
} other;

static void other_selector(void *)
{
	int fd = kt_open(&obj);
	fd_mask in[1] = {1u << fd};
	// There is no time-out, so only the wake-up can end this wait.
	other.error = kselect(fd + 1, in, nullptr, nullptr, nullptr);
	other.result = curthread->td_retval[0];
	other.done = 1;
	kthread_exit(0);
}

static u_int nselcoll_now()
{
	// The counter belongs to the whole kernel, so callers compare two readings and not absolute
	// values.
	u_int v = 0;
	size_t len = sizeof(v);
	kernel_sysctlbyname(curthread, "kern.nselcoll", &v, &len, nullptr, 0, nullptr, 0);
	return v;
}

KTEST(Select, CollisionWakesEverySelector)
{
	u_int coll = nselcoll_now();
	kt_spawn(other_selector, nullptr, 100, "other");
	// Lets the other thread run until it sleeps. It is then the object's single recorded thread,
	// without the collision flag.
	pause("other", 1);
	KT_ASSERT_TRUE(obj.sel.si_thread != nullptr);
	KT_EXPECT_FALSE(obj.sel.si_flags & SI_COLL);
	// Its pause of three ticks leaves this thread time to select on the same object and so cause
	// the collision.
	kt_spawn(waker, &obj, 100, "waker");
	int fd = kt_open(&obj);
	fd_mask in[1] = {1u << fd};
	KT_EXPECT_EQ(kselect(fd + 1, in, nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(curthread->td_retval[0], 1);
	// This thread may return first; the pause lets the other one finish and fill in its results.
	pause("other", 1);
	KT_EXPECT_EQ(other.done, 1);
	KT_EXPECT_EQ(other.error, 0);
	KT_EXPECT_EQ(other.result, 1);
	// Both threads were woken, but one wake-up of a collided record counts as one collision.
	KT_EXPECT_EQ(nselcoll_now(), coll + 1);
	KT_EXPECT_FALSE(obj.sel.si_flags & SI_COLL);
}

// poll with kernel entries in the caller's 8-byte layout.
static void pfd_put(uint8_t *e, int32_t fd, int16_t events)
{
	// The entry is little-endian: bytes 0-3 hold the descriptor, 4-5 the requested events and 6-7
	// the returned ones. A descriptor of -1 becomes four 0xff bytes.
	le32enc(e, (uint32_t)fd);

	e[4] = (uint8_t)events;
	e[5] = (uint8_t)((uint16_t)events >> 8);
	// No expected result equals this filler, so an entry the kernel fails to write, even one that
	// should be 0, shows up.
	e[6] = 0xee;     // returned events are always written
	e[7] = 0xee;
}
static int pfd_revents(const uint8_t *e) { return e[6] | e[7] << 8; }

static int kpoll(uint8_t *fds, u_int n, int timeout)
{
	// The timeout is in milliseconds, and INFTIM waits without limit. As with kselect, the count
	// of entries is in td_retval[0].
	return kern_poll(curthread, (uintptr_t)fds, n, timeout, UIO_SYSSPACE);
}

KTEST(Poll, ReturnedEventsPerEntry)
{
	struct thread *td = curthread;
	int r = kt_open(&obj);
	int idle = kt_open(&obj2);
	// The object is also ready for writing, but the entry asks for POLLIN alone and must get
	// nothing more back.
	obj.ready = POLLIN | POLLOUT;
	uint8_t fds[5 * 8];
	pfd_put(fds + 0, r, POLLIN);
	pfd_put(fds + 8, -1, POLLIN);
	pfd_put(fds + 16, 15, POLLIN);      // closed
	pfd_put(fds + 24, 1000, POLLIN);    // beyond the table
	pfd_put(fds + 32, idle, POLLIN);
	KT_EXPECT_EQ(kpoll(fds, 5, 0), 0);
	// The ready descriptor and the two invalid ones count. The negative descriptor is skipped with
	// no events, and the idle one has none.
	KT_EXPECT_EQ(td->td_retval[0], 3);
	KT_EXPECT_EQ(pfd_revents(fds + 0), POLLIN);
	KT_EXPECT_EQ(pfd_revents(fds + 8), 0);
	KT_EXPECT_EQ(pfd_revents(fds + 16), POLLNVAL);
	KT_EXPECT_EQ(pfd_revents(fds + 24), POLLNVAL);
	KT_EXPECT_EQ(pfd_revents(fds + 32), 0);
	// The descriptor and requested events come back untouched.
	KT_EXPECT_EQ(fds[8] & fds[9] & fds[10] & fds[11], 0xff);
	KT_EXPECT_EQ(fds[4], POLLIN);
}

KTEST(Poll, TimeoutAndCountRules)
{
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	uint8_t one[8];
	pfd_put(one, fd, POLLIN);
	KT_EXPECT_EQ(kpoll(one, 1, -2), EINVAL);
	int t0 = ticks;
	KT_EXPECT_EQ(kpoll(one, 1, 250), 0);
	KT_EXPECT_EQ(td->td_retval[0], 0);
	// 250 ms is a quarter of a second, hence hz / 4 ticks.
	KT_EXPECT_GE(ticks - t0, hz / 4);
	KT_EXPECT_LE(ticks - t0, hz / 4 + 2);

	// More entries than the descriptor limit are refused only above 1024.
	kt_set_nofile(1500);
	// 2000 is above both the limit of 1500 and 1024. The null array is harmless because the count
	// is refused first.
	KT_EXPECT_EQ(kpoll(nullptr, 2000, 0), EINVAL);
	// Now 1000 entries are far above the limit of 10 but not above 1024, so the call must accept
	// them.
	kt_set_nofile(10);
	// M_WAITOK sleeps until there is memory instead of returning null, so the result needs no
	// check.
	uint8_t *many = (uint8_t *)malloc(1000 * 8, M_TEMP, M_WAITOK);
	for (int i = 0; i < 1000; i++)
		pfd_put(many + 8 * i, -1, POLLIN);
	// The one live entry sits in the last place, so it is found only if the whole array is copied
	// in, scanned and copied back.
	pfd_put(many + 8 * 999, fd, POLLIN);
	obj.ready = POLLIN;
	KT_EXPECT_EQ(kpoll(many, 1000, 0), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
	KT_EXPECT_EQ(pfd_revents(many + 8 * 999), POLLIN);
	free(many, M_TEMP);
}

KTEST(Poll, WokenByTheObject)
{
	int fd = kt_open(&obj);
	kt_spawn(waker, &obj, 100, "waker");
	uint8_t one[8];
	pfd_put(one, fd, POLLIN);
	int t0 = ticks;
	// With INFTIM a lost wake-up would hang here instead of ending as a time-out.
	KT_EXPECT_EQ(kpoll(one, 1, INFTIM), 0);
	KT_EXPECT_EQ(curthread->td_retval[0], 1);
	KT_EXPECT_EQ(pfd_revents(one), POLLIN);
	KT_EXPECT_LT(ticks - t0, hz);
}

// Kernel waiters over the select records.
KTEST(SelWait, KernelWaiterWokenOrTimedOut)
{
	struct thread *td = curthread;
	// Recording comes first and waiting second: the wait is ended through the records that hang on
	// the thread.
	selrecord(td, &obj.sel);
	KT_EXPECT_EQ(g_seltdwait(td, 5), EWOULDBLOCK);
	// The record stays for the next round.
	KT_EXPECT_TRUE(obj.sel.si_thread == td);
	kt_spawn(waker, &obj, 100, "waker");
	// No new selrecord is made, so this wait is woken through the record left over from the one
	// that timed out.
	KT_EXPECT_EQ(g_seltdwait(td, 10 * hz), 0);
	KT_EXPECT_TRUE(obj.sel.si_thread == nullptr);
	KT_EXPECT_TRUE(LIST_EMPTY(&td->td_selq));
	// A wake-up that came before the wait is not lost.
	selrecord(td, &obj2.sel);
	selwakeup(&obj2.sel);
	int t0 = ticks;
	KT_EXPECT_EQ(g_seltdwait(td, 10 * hz), 0);
	// The tick count has not moved, so the wait returned at once and did not sleep.
	KT_EXPECT_EQ(ticks, t0);
}

KTEST(SelWait, RecordingTwiceAndCollisions)
{
	struct thread *td = curthread;
	// Never run as a thread; a zeroed record is enough for a second, different address to be
	// recorded.
	struct thread other_td = {};
	selrecord(td, &obj.sel);
	// The same thread again is no collision and must not be linked twice, which would corrupt its
	// list. The checks below find one entry with no successor.
	selrecord(td, &obj.sel);
	KT_EXPECT_FALSE(obj.sel.si_flags & SI_COLL);
	KT_EXPECT_TRUE(LIST_FIRST(&td->td_selq) == &obj.sel);
	KT_EXPECT_TRUE(LIST_NEXT(&obj.sel, si_thrlist) == nullptr);
	selrecord(&other_td, &obj.sel);
	KT_EXPECT_TRUE(obj.sel.si_flags & SI_COLL);
	u_int coll = nselcoll_now();
	// Clears the object's record and takes it off the list of td, which made it, although a second
	// thread collided there.
	selwakeup(&obj.sel);
	KT_EXPECT_EQ(nselcoll_now(), coll + 1);
	KT_EXPECT_TRUE(obj.sel.si_thread == nullptr);
	KT_EXPECT_TRUE(LIST_EMPTY(&td->td_selq));
	KT_EXPECT_FALSE(td->td_flags & TDF_SELECT);
}

// Through the system-call table, with user buffers in a simulated user
// space: the caller's 32-bit layouts of iovec, pollfd, fd_set and timeval.
static constexpr uvaddr_t UBASE = 0x10000;

static bool give_user_space()
{
	struct proc *p = curthread->td_proc;
	// The new address space has to exist before anything can be mapped in it. The 16 pages start
	// at 0x10000, and the address 0x900000, used below to provoke faults, lies outside them.
	return vmspace_exec(p, M_WAITOK) == 0 && vm_map_anon(vmspace_of(p), UBASE, 16 * PAGE_SIZE, VM_PROT_RW) == 0;
}

static int call(int code, std::initializer_list<register_t> args)
{
	// Unused argument words stay zero. The list must not be longer than SYS_MAXARGS, since the
	// copy loop does not check.
	register_t words[SYS_MAXARGS] = {};
	int i = 0;
	for (register_t a : args)
		words[i++] = a;
	struct thread *td = curthread;
	// Cleared so that a handler that stores no result cannot pass on the one from the call before.
	td->td_retval[0] = td->td_retval[1] = 0;
	const struct sysent *se = sysent_lookup(&native_sysvec, code);
	// Compares the table's argument count with the list given, which catches a wrong table entry
	// even if the handler itself would work.
	KT_EXPECT_EQ(se->sy_narg & SYF_ARGMASK, (uint32_t)args.size());
	return se->sy_call(td, words);
}

KTEST(Syscalls, ReadWriteAndVectorsWithUserBuffers)
{
	KT_ASSERT_TRUE(give_user_space());
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	KT_ASSERT_EQ(copyout("abcdefgh", UBASE, 8), 0);
	// Eight bytes lie at the user address but six are written, so the object ends with 'f'.
	KT_EXPECT_EQ(call(SYS_write, {fd, (register_t)UBASE, 6}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 6);
	KT_EXPECT_EQ(obj.len, 6);
	KT_EXPECT_EQ(obj.buf[5], 'f');

	// Two pieces of 2 and 10 bytes at the user.
	uint8_t iov[16];
	// Each vector is two little-endian 32-bit words, address and then length, whatever the size of
	// a kernel iovec.
	le32enc(iov, UBASE + 0x1000);
	le32enc(iov + 4, 2);
	le32enc(iov + 8, UBASE + 0x1100);
	le32enc(iov + 12, 10);
	KT_ASSERT_EQ(copyout(iov, UBASE + 0x2000, sizeof(iov)), 0);
	// The object holds 6 bytes for 12 of room: "ab" fills the first piece and "cdef" begins the
	// second.
	KT_EXPECT_EQ(call(SYS_readv, {fd, (register_t)(UBASE + 0x2000), 2}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 6);
	char a[2], b[4];
	KT_ASSERT_EQ(copyin(UBASE + 0x1000, a, 2), 0);
	KT_ASSERT_EQ(copyin(UBASE + 0x1100, b, 4), 0);
	KT_EXPECT_TRUE(a[0] == 'a' && a[1] == 'b' && b[0] == 'c' && b[3] == 'f');

	// The vectored read took everything, so the object is rewound to have data for the plain read.
	obj.rpos = 0;
	KT_EXPECT_EQ(call(SYS_read, {fd, (register_t)(UBASE + 0x3000), 3}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 3);
	// Unmapped buffers and vectors fault.
	KT_EXPECT_EQ(call(SYS_write, {fd, 0x900000, 4}), EFAULT);
	KT_EXPECT_EQ(call(SYS_readv, {fd, 0x900000, 1}), EFAULT);
	// A vector whose lengths add up past 2^31 - 1 is refused.
	le32enc(iov + 4, 0x7fffffff);
	// The lengths 0x7fffffff and 1 add up to 2^31. Each is acceptable alone, so the sum has to be
	// checked.
	le32enc(iov + 12, 1);
	KT_ASSERT_EQ(copyout(iov, UBASE + 0x2000, sizeof(iov)), 0);
	KT_EXPECT_EQ(call(SYS_writev, {fd, (register_t)(UBASE + 0x2000), 2}), EINVAL);
	KT_EXPECT_EQ(call(SYS_writev, {fd, (register_t)(UBASE + 0x2000), 1025}), EINVAL);
	// The failed calls must have dropped their references as well.
	KT_EXPECT_EQ(kt_file(fd)->ref_count, 1);
}

KTEST(Syscalls, PositionedCallsTakeTheOffsetInTwoWords)
{
	KT_ASSERT_TRUE(give_user_space());
	int fd = kt_open(&obj, FREAD | FWRITE, &tobj_seekable_ops, DTYPE_VNODE);
	obj.len = 20;
	// The fourth word is padding; the offset follows, low half first: 5 + 1 * 2^32 = 0x100000005.
	// The object is just 20 bytes long, so the check is on the offset it was given and not on
	// data.
	KT_EXPECT_EQ(call(SYS_pread, {fd, (register_t)UBASE, 4, 0, 5, 1}), 0);
	KT_EXPECT_EQ(obj.last_read_offset, (off_t)0x100000005LL);
	KT_EXPECT_EQ(obj.last_read_flags, FOF_OFFSET);
	uint8_t iov[8];
	le32enc(iov, UBASE);
	le32enc(iov + 4, 4);
	KT_ASSERT_EQ(copyout(iov, UBASE + 0x2000, sizeof(iov)), 0);
	KT_EXPECT_EQ(call(SYS_preadv, {fd, (register_t)(UBASE + 0x2000), 1, 0, 7, 0}), 0);
	KT_EXPECT_EQ(obj.last_read_offset, (off_t)7);
	// Two words of all ones combine to -1, which a positioned call refuses as negative.
	KT_EXPECT_EQ(call(SYS_pwrite, {fd, (register_t)UBASE, 4, 0, (register_t)0xffffffff, (register_t)0xffffffff}),
	    EINVAL);
	int pipe = kt_open(&obj2);
	// The vector copied out above is still valid, so the object's kind is the only thing left to
	// refuse.
	KT_EXPECT_EQ(call(SYS_pwritev, {pipe, (register_t)(UBASE + 0x2000), 1, 0, 0, 0}), ESPIPE);
}

KTEST(Syscalls, IoctlCopiesItsArgument)
{
	KT_ASSERT_TRUE(give_user_space());
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	uint8_t one[4];
	le32enc(one, 1);
	KT_ASSERT_EQ(copyout(one, UBASE, 4), 0);
	KT_EXPECT_EQ(call(SYS_ioctl, {fd, (register_t)FIONBIO, (register_t)UBASE}), 0);
	// The flag is kept in the open file, and the object is told of the command as well, as its
	// recorded argument shows.
	KT_EXPECT_EQ(kt_file(fd)->flags & FNONBLOCK, FNONBLOCK);
	KT_EXPECT_EQ(obj.args[0], 1);
	le32enc(one, 0);
	KT_ASSERT_EQ(copyout(one, UBASE, 4), 0);
	KT_EXPECT_EQ(call(SYS_ioctl, {fd, (register_t)FIONBIO, (register_t)UBASE}), 0);
	KT_EXPECT_EQ(kt_file(fd)->flags & FNONBLOCK, 0u);
	// Copy-out commands start from zero and return what the object wrote.
	KT_EXPECT_EQ(call(SYS_ioctl, {fd, (register_t)_IOR('t', 9, 4), (register_t)(UBASE + 8)}), 0);
	// This was the third command to reach the object, hence index 2. A zero here means that no
	// leftover kernel data was passed along.
	KT_EXPECT_EQ(obj.args[2], 0);
	int v = 0;
	KT_ASSERT_EQ(copyin(UBASE + 8, &v, 4), 0);
	KT_EXPECT_EQ(v, 77);
	KT_EXPECT_EQ(call(SYS_ioctl, {fd, (register_t)FIONBIO, 0x900000}), EFAULT);
	// The faulting command is not counted: its argument could not be copied in, so the object was
	// never called.
	KT_EXPECT_EQ(obj.ioctls, 3);
	(void)td;
}

KTEST(Syscalls, PollAndSelectWithUserRecords)
{
	KT_ASSERT_TRUE(give_user_space());
	struct thread *td = curthread;
	int r = kt_open(&obj);
	int idle = kt_open(&obj2);
	obj.ready = POLLIN | POLLRDNORM;

	uint8_t fds[16];
	pfd_put(fds, r, POLLIN);
	pfd_put(fds + 8, idle, POLLIN);
	KT_ASSERT_EQ(copyout(fds, UBASE, sizeof(fds)), 0);
	// Slot 209 still holds the hosted stand-in; the handler is called
	// directly, its twin 252 through the table.
	struct poll_args pa = {UBASE, 2, 0};
	KT_EXPECT_EQ(sys_poll(td, &pa), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
	KT_ASSERT_EQ(copyin(UBASE, fds, sizeof(fds)), 0);
	KT_EXPECT_EQ(pfd_revents(fds), POLLIN);
	KT_EXPECT_EQ(pfd_revents(fds + 8), 0);
	// The records still lie in user memory from the first call, and their returned events are
	// simply written over.
	KT_EXPECT_EQ(call(SYS_openbsd_poll, {(register_t)UBASE, 2, 0}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
	KT_EXPECT_EQ(call(SYS_openbsd_poll, {0x900000, 2, 0}), EFAULT);

	// select: a read set with both descriptors and a zero timeval.
	uint8_t set[4], tv[8] = {};
	le32enc(set, 1u << r | 1u << idle);
	KT_ASSERT_EQ(copyout(set, UBASE + 0x100, 4), 0);
	KT_ASSERT_EQ(copyout(tv, UBASE + 0x200, 8), 0);
	// The two zeros are null addresses for the write and exception sets.
	KT_EXPECT_EQ(call(SYS_select, {idle + 1, (register_t)(UBASE + 0x100), 0, 0, (register_t)(UBASE + 0x200)}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 1);
	KT_ASSERT_EQ(copyin(UBASE + 0x100, set, 4), 0);
	// One byte is enough, as descriptors this low fall into the first byte of the little-endian
	// set.
	KT_EXPECT_EQ(set[0], (uint8_t)(1u << r));
	// A timeval of 250 ms waits that long.
	le32enc(set, 1u << idle);
	// The second word holds the microseconds. The read set is also built anew, because the
	// previous call replaced it with its result.
	le32enc(tv + 4, 250000);
	KT_ASSERT_EQ(copyout(set, UBASE + 0x100, 4), 0);
	KT_ASSERT_EQ(copyout(tv, UBASE + 0x200, 8), 0);
	int t0 = ticks;
	KT_EXPECT_EQ(call(SYS_select, {idle + 1, (register_t)(UBASE + 0x100), 0, 0, (register_t)(UBASE + 0x200)}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 0);
	KT_EXPECT_GE(ticks - t0, hz / 4);
	KT_EXPECT_EQ(call(SYS_select, {idle + 1, (register_t)(UBASE + 0x100), 0, 0, 0x900000}), EFAULT);
}

KTEST(Syscalls, DescriptorCallsAreInTheTable)
{
	KT_ASSERT_TRUE(give_user_space());
	struct thread *td = curthread;
	int fd = kt_open(&obj);
	KT_EXPECT_EQ(call(SYS_dup, {fd}), 0);
	int d = td->td_retval[0];
	// dup gives the lowest free descriptor, which is the one after the newly opened fd.
	KT_EXPECT_EQ(d, fd + 1);
	KT_EXPECT_EQ(call(SYS_dup2, {fd, 12}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 12);
	KT_EXPECT_EQ(call(SYS_fcntl, {12, F_SETFD, FD_CLOEXEC}), 0);
	KT_EXPECT_EQ(call(SYS_fcntl, {12, F_GETFD, 0}), 0);
	KT_EXPECT_EQ(td->td_retval[0], FD_CLOEXEC);
	// The record lock is copied in before the descriptor is looked at.
	KT_EXPECT_EQ(call(SYS_fcntl, {12, F_GETLK, 0x900000}), EFAULT);
	// Descriptor 12 is open, as F_GETFD has just shown, so EBADF here does not mean a closed
	// descriptor.
	KT_EXPECT_EQ(call(SYS_fcntl, {12, F_GETLK, (register_t)UBASE}), EBADF);
	KT_EXPECT_EQ(call(SYS_close, {12}), 0);
	// The first close freed the number, so the second finds nothing there.
	KT_EXPECT_EQ(call(SYS_close, {12}), EBADF);
	KT_EXPECT_EQ(call(SYS_getdtablesize, {}), 0);
	KT_EXPECT_EQ(td->td_retval[0], getmaxfd(td));
	KT_EXPECT_EQ(call(SYS_flock, {fd, LOCK_SH}), EOPNOTSUPP);
	KT_EXPECT_EQ(call(SYS_fpathconf, {fd, 6}), 0);
	KT_EXPECT_EQ(td->td_retval[0], 512);
}

// A kernel waiter that gives up after a time-out keeps its record; when
// the thread goes away the record must not keep naming it.
static void records_and_exits(void *arg)
{
	struct tobj *o = (struct tobj *)arg;
	// Recorded but never woken: the wait ends by time-out after two ticks, and the thread exits
	// with its record still on the object.
	selrecord(curthread, &o->sel);
	(void)g_seltdwait(curthread, 2);
	kthread_exit(0);
}

KTEST(SelWait, ExitedWaiterLeavesNoRecord)
{
	struct thread *td = kt_spawn(records_and_exits, &obj, 100, "leaver");
	KT_EXPECT_TRUE(td != nullptr);
	// One tick is enough for the thread to record itself but shorter than its wait, so the record
	// must still name it.
	pause("leave", 1);
	KT_EXPECT_TRUE(obj.sel.si_thread == td);
	// Long enough for the wait to time out and the thread to go away.
	pause("leave", hz / 10);
	KT_EXPECT_TRUE(obj.sel.si_thread == nullptr);
	// A wake-up after the exit would follow a stale pointer if the record still named the thread.
	selwakeup(&obj.sel);
	KT_EXPECT_TRUE(obj.sel.si_thread == nullptr);
}

KTEST(Syscalls, StatusRecordsInTheirThreeLayouts)
{
	KT_ASSERT_TRUE(give_user_space());
	int fd = kt_open(&obj);
	uint8_t b[96];
	KT_EXPECT_EQ(call(SYS_fstat, {fd, (register_t)UBASE}), 0);
	KT_ASSERT_EQ(copyin(UBASE, b, 96), 0);
	// The fields are checked by byte offset, because the layout is what user programs depend on.
	// The size, 0x123456789, is split into a low word at 48 and a high word at 52.
	KT_EXPECT_EQ(le32dec(b + 0), 0x11223344u);
	KT_EXPECT_EQ(le32dec(b + 4), 7u);
	KT_EXPECT_EQ(le16dec(b + 8), S_IFSOCK | 0644);
	KT_EXPECT_EQ(le16dec(b + 10), 1);
	KT_EXPECT_EQ(le32dec(b + 12), 1001u);
	KT_EXPECT_EQ(le32dec(b + 16), 1002u);
	KT_EXPECT_EQ(le32dec(b + 24), 100u);
	KT_EXPECT_EQ(le32dec(b + 28), 5u);
	KT_EXPECT_EQ(le32dec(b + 48), 0x23456789u);
	KT_EXPECT_EQ(le32dec(b + 52), 1u);
	KT_EXPECT_EQ(le32dec(b + 64), 4096u);

	KT_EXPECT_EQ(call(SYS_nfstat, {fd, (register_t)UBASE}), 0);
	KT_ASSERT_EQ(copyin(UBASE, b, 96), 0);
	// Here the mode takes a full 32-bit word, so later fields move and the size begins at 52
	// instead of 48.
	KT_EXPECT_EQ(le32dec(b + 8), (uint32_t)(S_IFSOCK | 0644));
	KT_EXPECT_EQ(le32dec(b + 12), 1u);
	KT_EXPECT_EQ(le32dec(b + 28), 100u);
	KT_EXPECT_EQ(le32dec(b + 52), 0x23456789u);
	KT_EXPECT_EQ(le32dec(b + 68), 4096u);

	// The old layout cannot hold a size of 2^32 or more.
	KT_ASSERT_EQ(copyout(b, UBASE + 0x100, 96), 0);
	KT_EXPECT_EQ(call(SYS_ofstat, {fd, (register_t)UBASE}), 0);
	KT_ASSERT_EQ(copyin(UBASE, b, 64), 0);
	// Fields narrower than their source keep the low bits: 0x11223344 becomes 0x3344.
	KT_EXPECT_EQ(le16dec(b + 0), 0x3344);
	KT_EXPECT_EQ(le16dec(b + 2), 0);
	KT_EXPECT_EQ(le16dec(b + 12), 1001);
	// A marker value stands in for the size that does not fit, instead of its low 32 bits.
	KT_EXPECT_EQ(le32dec(b + 20), (uint32_t)-2);
	KT_EXPECT_EQ(le32dec(b + 24), 100u);
	KT_EXPECT_EQ(le32dec(b + 28), 0u);
	KT_EXPECT_EQ(le32dec(b + 48), 4096u);

	KT_EXPECT_EQ(call(SYS_fstat, {fd + 5, (register_t)UBASE}), EBADF);
	KT_EXPECT_EQ(call(SYS_fstat, {fd, 0x900000}), EFAULT);
}

// A signal ends the wait with EINTR: select and poll are never restarted.
static struct {
	// The thread sets done last, so the test can tell a finished run from one still stuck in a
	// wait.
	int select_error, poll_error, done;
} interrupted;

static void waits_forever(void *)
{
	int fd = kt_open(&obj);
	fd_mask in[1] = {1u << fd};
	interrupted.select_error = kselect(fd + 1, in, nullptr, nullptr, nullptr);
	struct proc *p = curthread->td_proc;
	PROC_LOCK(p);
	// The first signal is still pending after the select. Left there, it would interrupt the poll
	// at once and the second wait would never sleep. Both sets are emptied, under the process
	// lock, since the signal may be in either.
	SIGEMPTYSET(p->p_siglist);
	SIGEMPTYSET(curthread->td_siglist);
	PROC_UNLOCK(p);
	uint8_t one[8];
	pfd_put(one, fd, POLLIN);
	interrupted.poll_error = kpoll(one, 1, INFTIM);
	interrupted.done = 1;
	kthread_exit(0);
}

KTEST(Select, SignalInterruptsTheWait)
{
	struct thread *td = kt_spawn(waits_forever, nullptr, 100, "sleeper");
	struct proc *p = td->td_proc;
	// The first round interrupts the select and the second the poll.
	for (int round = 0; round < 2; round++) {
		pause("sleep", 2);
		// The signal has to find the thread asleep, or the round would not test an interrupted
		// wait.
		KT_EXPECT_TRUE(TD_ON_SLEEPQ(td));
		PROC_LOCK(p);
		psignal(p, SIGUSR1);
		PROC_UNLOCK(p);
	}
	pause("sleep", 2);
	KT_ASSERT_EQ(interrupted.done, 1);
	KT_EXPECT_EQ(interrupted.select_error, EINTR);
	KT_EXPECT_EQ(interrupted.poll_error, EINTR);
}
