// Object-independent I/O on descriptors: the read and write families,
// ioctl with its argument copying, and select and poll over the select
// records that pollable objects keep.
#include <bit>
#include <climits>

#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/eventhandler.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/select.h"
#include "sys/selinfo.h"
#include "sys/signalvar.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/endian.h"

MALLOC_DEFINE(M_IOCTLOPS, "ioctlops", "ioctl data buffer");
MALLOC_DEFINE(M_SELECT, "select", "select() buffer");

// Guards the select records: each record's owner and SI_COLL flag, the td_selq list of every
// thread, and nselcoll. Where sched_lock is needed as well, for TDF_SELECT, it is taken inside
// sellock, so code that holds sched_lock must not go on to take sellock.
static struct mtx sellock;
static struct cv selwait;
// Counts wake-ups of collided records. A record remembers one thread only, so for any other thread
// that polled the object a change in this number is the sole sign that a wake-up happened during
// its scan.
static u_int nselcoll;
SYSCTL_UINT(_kern, OID_AUTO, nselcoll, CTLFLAG_RD, &nselcoll, 0, "");

static void clear_selinfo_list_locked(struct thread *td);

// A thread that goes away while still recorded (a kernel waiter whose last
// round timed out) must not leave its records pointing at it: records are
// forgotten when the thread or its process exits, and when a thread record
// is freed.
typedef void (*thread_event_fn)(void *, struct thread *);
typedef void (*proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(thread_ctor, thread_event_fn);
EVENTHANDLER_DECLARE(thread_dtor, thread_event_fn);
EVENTHANDLER_DECLARE(process_thread_exit, thread_event_fn);
EVENTHANDLER_DECLARE(process_exit, proc_event_fn);

// The list head must be valid before selrecord inserts into it or clear_selinfo_list walks it, and
// the destructor handler does that walk even for a thread that never polled.
static void select_thread_ctor(void *, struct thread *td)
{
	LIST_INIT(&td->td_selq);
}

static void select_thread_dtor(void *, struct thread *td)
{
	clear_selinfo_list(td);
}

static void select_process_exit(void *, struct proc *p)
{
	struct thread *td;
	TAILQ_FOREACH(td, &p->p_threads, td_plist)
		clear_selinfo_list(td);
}

static void selectinit(void *)
{
	mtx_init(&sellock, "sellck", nullptr, MTX_DEF);
	cv_init(&selwait, "select");
}
// The lock and condition variable are set up at SI_SUB_LOCK, ahead of the handlers registered at
// SI_SUB_EVENTHANDLER, because those handlers take sellock as soon as they run.
SYSINIT(selectinit, SI_SUB_LOCK, SI_ORDER_FIRST, selectinit, nullptr);

static void select_events_init(void *)
{
	EVENTHANDLER_REGISTER(thread_ctor, select_thread_ctor, nullptr, 0);
	EVENTHANDLER_REGISTER(thread_dtor, select_thread_dtor, nullptr, 0);
	EVENTHANDLER_REGISTER(process_thread_exit, select_thread_dtor, nullptr, 0);
	EVENTHANDLER_REGISTER(process_exit, select_process_exit, nullptr, 0);
}
SYSINIT(select_events, SI_SUB_EVENTHANDLER, SI_ORDER_ANY, select_events_init, nullptr);

// The read family.

int dofileread(struct thread *td, int fd, struct file *fp, struct uio *auio, off_t offset, int flags)
{
	// A zero-length read succeeds without reaching the object. dofilewrite has no such shortcut,
	// so an empty write is still passed to fo_write.
	if (auio->uio_resid == 0) {
		td->td_retval[0] = 0;
		return 0;
	}
	auio->uio_rw = UIO_READ;
	auio->uio_offset = offset;
	auio->uio_td = td;
	// The copy is taken before the transfer because fo_read uses up the uio as it goes; the trace
	// record needs the original buffer addresses, with the residual replaced by the number of
	// bytes moved.
	struct uio *ktruio = ktrpoint(td, KTR_GENIO) ? cloneuio(auio) : nullptr;
	int32_t cnt = auio->uio_resid;
	int error = fo_read(fp, auio, td->td_ucred, flags, td);
	// Data already moved is not lost to an interruption.
	if (error != 0 && auio->uio_resid != cnt && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		error = 0;
	// Turns the requested size into the amount moved. With 100 bytes asked for and 40 left when
	// EINTR arrives, the error has been cleared above and the caller gets 60; with all 100 left,
	// EINTR stands and the count is 0.
	cnt -= auio->uio_resid;
	if (ktruio != nullptr) {
		ktruio->uio_resid = cnt;
		ktrgenio(fd, UIO_READ, ktruio, error);
	}
	td->td_retval[0] = cnt;
	return error;
}

int dofilewrite(struct thread *td, int fd, struct file *fp, struct uio *auio, off_t offset, int flags)
{
	auio->uio_rw = UIO_WRITE;
	auio->uio_offset = offset;
	auio->uio_td = td;
	struct uio *ktruio = ktrpoint(td, KTR_GENIO) ? cloneuio(auio) : nullptr;
	int32_t cnt = auio->uio_resid;
	int error = fo_write(fp, auio, td->td_ucred, flags, td);
	if (error != 0 && auio->uio_resid != cnt && (error == ERESTART || error == EINTR || error == EWOULDBLOCK))
		error = 0;
	// A socket's own write raises the signal, unless the socket asked not
	// to have it; signalling here too would override that choice.
	if (error == EPIPE && fp->type != DTYPE_SOCKET) {
		struct proc *p = td->td_proc;
		// psignal needs the process lock. EPIPE is not among the errors that a partial transfer
		// clears, so a pipe write that moved some bytes before the reader went away still signals
		// and still returns EPIPE.
		PROC_LOCK(p);
		psignal(p, SIGPIPE);
		PROC_UNLOCK(p);
	}
	cnt -= auio->uio_resid;
	if (ktruio != nullptr) {
		ktruio->uio_resid = cnt;
		ktrgenio(fd, UIO_WRITE, ktruio, error);
	}
	td->td_retval[0] = cnt;
	return error;
}

int kern_readv(struct thread *td, int fd, struct uio *auio)
{
	file_ref fp(td);
	int error = fget_read(td, fd, fp.out());
	if (error != 0)
		return error;
	// Without FOF_OFFSET in the flags the -1 is only a filler and not a position; the positioned
	// variants pass the flag together with a real offset.
	return dofileread(td, fd, fp.get(), auio, (off_t)-1, 0);
}

// Only character devices take negative offsets.
static int positioned_check(struct file *fp, off_t offset)
{
	// Seekability is tested before the sign, so a negative offset on an object that cannot seek
	// gives ESPIPE and not EINVAL.
	if (!(fp->ops->fo_flags & DFLAG_SEEKABLE))
		return ESPIPE;
	if (offset < 0 && (fp->vnode == nullptr || fp->vnode->v_type != VCHR))
		return EINVAL;
	return 0;
}

int kern_preadv(struct thread *td, int fd, struct uio *auio, off_t offset)
{
	file_ref fp(td);
	int error = fget_read(td, fd, fp.out());
	if (error != 0)
		return error;
	error = positioned_check(fp.get(), offset);
	return error != 0 ? error : dofileread(td, fd, fp.get(), auio, offset, FOF_OFFSET);
}

int kern_writev(struct thread *td, int fd, struct uio *auio)
{
	file_ref fp(td);
	int error = fget_write(td, fd, fp.out());
	if (error != 0)
		return error;
	return dofilewrite(td, fd, fp.get(), auio, (off_t)-1, 0);
}

int kern_pwritev(struct thread *td, int fd, struct uio *auio, off_t offset)
{
	file_ref fp(td);
	int error = fget_write(td, fd, fp.out());
	if (error != 0)
		return error;
	error = positioned_check(fp.get(), offset);
	return error != 0 ? error : dofilewrite(td, fd, fp.get(), auio, offset, FOF_OFFSET);
}

int kern_write(struct thread *td, int fd, const void *buf, size_t nbyte)
{
	// uio_resid is a signed 32-bit count, so a larger size would turn negative in the cast below.
	// The system calls that take a single buffer make the same test before they call user_uio.
	if (nbyte > INT_MAX)
		return EINVAL;
	struct iovec aiov;
	aiov.iov_base = const_cast<void *>(buf);
	aiov.iov_len = (uint32_t)nbyte;
	struct uio auio;
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_resid = (int32_t)nbyte;
	// The buffer is a kernel address here; the uio is otherwise built like the one user_uio makes
	// for user addresses.
	auio.uio_segflg = UIO_SYSSPACE;
	return kern_writev(td, fd, &auio);
}

// Joins the two argument words into one 64-bit offset. The low word is cut to 32 unsigned bits
// first, so that its top bit cannot spread into the high half: lo 0x10 with hi 1 gives
// 0x100000010, and both words 0xffffffff give -1, which positioned_check then judges.
static off_t offset_of(u_register_t lo, u_register_t hi) { return (off_t)((uint64_t)hi << 32 | (uint32_t)lo); }

// Describes one user buffer. The uio keeps a pointer to aiov, so both must live in the caller's
// frame until the transfer is over. Direction, offset and thread are left unset because dofileread
// and dofilewrite fill them in.
static void user_uio(struct uio *auio, struct iovec *aiov, uvaddr_t buf, u_int nbyte)
{
	aiov->iov_base = (void *)(uintptr_t)buf;
	aiov->iov_len = nbyte;
	auio->uio_iov = aiov;
	auio->uio_iovcnt = 1;
	auio->uio_resid = (int32_t)nbyte;
	auio->uio_segflg = UIO_USERSPACE;
}

int sys_read(struct thread *td, struct read_args *uap)
{
	if (uap->nbyte > INT_MAX)
		return EINVAL;
	struct iovec aiov;
	struct uio auio;
	user_uio(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_readv(td, uap->fd, &auio);
}

int sys_pread(struct thread *td, struct pread_args *uap)
{
	if (uap->nbyte > INT_MAX)
		return EINVAL;
	struct iovec aiov;
	struct uio auio;
	user_uio(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_preadv(td, uap->fd, &auio, offset_of(uap->offset_lo, uap->offset_hi));
}

int sys_write(struct thread *td, struct write_args *uap)
{
	if (uap->nbyte > INT_MAX)
		return EINVAL;
	struct iovec aiov;
	struct uio auio;
	user_uio(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_writev(td, uap->fd, &auio);
}

int sys_pwrite(struct thread *td, struct pwrite_args *uap)
{
	if (uap->nbyte > INT_MAX)
		return EINVAL;
	struct iovec aiov;
	struct uio auio;
	user_uio(&auio, &aiov, uap->buf, uap->nbyte);
	return kern_pwritev(td, uap->fd, &auio, offset_of(uap->offset_lo, uap->offset_hi));
}

int sys_readv(struct thread *td, struct readv_args *uap)
{
	struct uio *auio;
	// On success copyinuio hands over an allocated uio, which is freed after the transfer whatever
	// its result; on failure there is nothing to free. The other three vector calls follow the
	// same pattern.
	int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
	if (error != 0)
		return error;
	error = kern_readv(td, uap->fd, auio);
	free(auio, M_IOV);
	return error;
}

int sys_writev(struct thread *td, struct writev_args *uap)
{
	struct uio *auio;
	int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
	if (error != 0)
		return error;
	error = kern_writev(td, uap->fd, auio);
	free(auio, M_IOV);
	return error;
}

int sys_preadv(struct thread *td, struct preadv_args *uap)
{
	struct uio *auio;
	int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
	if (error != 0)
		return error;
	error = kern_preadv(td, uap->fd, auio, offset_of(uap->offset_lo, uap->offset_hi));
	free(auio, M_IOV);
	return error;
}

int sys_pwritev(struct thread *td, struct pwritev_args *uap)
{
	struct uio *auio;
	int error = copyinuio(uap->iovp, uap->iovcnt, &auio);
	if (error != 0)
		return error;
	error = kern_pwritev(td, uap->fd, auio, offset_of(uap->offset_lo, uap->offset_hi));
	free(auio, M_IOV);
	return error;
}

// ioctl.

static int int_of(const void *p)
{
	int v;
	bcopy(p, &v, sizeof(v));
	return v;
}

int sys_ioctl(struct thread *td, struct ioctl_args *uap)
{
	file_ref fp(td);
	int error = fget(td, uap->fd, fp.out());
	if (error != 0)
		return error;
	if ((fp->flags & (FREAD | FWRITE)) == 0)
		return EBADF;
	uint32_t com = (uint32_t)uap->com;
	// Close-on-exec belongs to the descriptor and not to the open file, so these two commands
	// change the descriptor table here and never reach fo_ioctl.
	if (com == FIOCLEX || com == FIONCLEX) {
		struct filedesc *fdp = td->td_proc->p_fd;
		FILEDESC_LOCK_FAST(fdp);
		// The descriptor was looked up before this lock was taken, so the index is checked again
		// against the table before it is used.
		if (uap->fd < fdp->nfiles) {
			if (com == FIOCLEX)
				fdp->file_flags[uap->fd] |= UF_EXCLOSE;
			else
				fdp->file_flags[uap->fd] &= (uint8_t)~UF_EXCLOSE;
		}
		FILEDESC_UNLOCK_FAST(fdp);
		return 0;
	}

	uint32_t size = IOCPARM_LEN(com);
	// The command word encodes its own size and direction. It must name at least one direction, an
	// output command must have a size, and a void command must have none. The size limit also
	// bounds the allocation below.
	if (size > IOCPARM_MAX || (com & IOC_DIRMASK) == 0 || ((com & IOC_OUT) && size == 0) ||
	    ((com & IOC_VOID) && size > 0))
		return ENOTTY;

	// Without a buffer the argument word itself is the data.
	int argword = (int)uap->data;
	void *memp = nullptr;
	void *data;
	if (size > 0) {
		memp = malloc(size, M_IOCTLOPS, M_WAITOK);
		data = memp;
	} else
		data = &argword;
	// An input command fills the whole buffer from the caller. An output-only command starts from
	// zeros, so bytes that the object leaves unwritten do not carry old heap contents to the
	// caller.
	if (com & IOC_IN) {
		if (size > 0) {
			error = copyin(uap->data, data, size);
			if (error != 0) {
				free(memp, M_IOCTLOPS);
				return error;
			}
		}
	} else if (com & IOC_OUT)
		bzero(data, size);

	int tmp;
	// These two commands also change the open file's own flags, under the file lock, before the
	// object is told. tmp is declared outside the block because data points at it during fo_ioctl.
	if (com == FIONBIO || com == FIOASYNC) {
		uint32_t bit = com == FIONBIO ? FNONBLOCK : FASYNC;
		tmp = int_of(data);
		FILE_LOCK(fp.get());
		if (tmp)
			fp->flags |= bit;
		else
			fp->flags &= ~bit;
		FILE_UNLOCK(fp.get());
		data = &tmp;
	}
	error = fo_ioctl(fp.get(), com, data, td->td_ucred, td);
	if (error == 0 && (com & IOC_OUT) && size > 0)
		error = copyout(data, uap->data, size);
	if (memp != nullptr)
		free(memp, M_IOCTLOPS);
	return error;
}

// Time-outs of select and poll.

static bool timeval_ge(const struct timeval *a, const struct timeval *b)
{
	// Equal times count as reached, so a deadline of exactly now has passed.
	return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_usec >= b->tv_usec;
}

// The wait shared by select and poll: scan, and sleep on selwait until a
// recorded object wakes the thread, a collision happens, the deadline
// passes or a signal arrives. The scan leaves its count in td_retval[0].
typedef int select_scan_fn(struct thread *td, void *arg);

static int select_wait(struct thread *td, select_scan_fn *scan, void *arg, const struct timeval *deadline)
{
	int error;
	// Drops records left from an earlier wait, such as a g_seltdwait that timed out, so that only
	// objects from this call's scans can wake the thread.
	clear_selinfo_list(td);
	mtx_lock(&sellock);
	for (;;) {
		// The collision count is noted and TDF_SELECT is set before the scan starts. A wake-up
		// that arrives while the scan runs changes one of the two, and the test ahead of the sleep
		// sees it.
		u_int ncoll = nselcoll;
		mtx_lock_spin(&sched_lock);
		td->td_flags |= TDF_SELECT;
		mtx_unlock_spin(&sched_lock);
		// sellock must be free during the scan, since an object's poll routine takes it through
		// selrecord. Every way out of the loop comes after it has been taken again, as the cleanup
		// below expects.
		mtx_unlock(&sellock);

		td->td_retval[0] = 0;
		error = scan(td, arg);
		mtx_lock(&sellock);
		if (error != 0 || td->td_retval[0] != 0)
			break;
		// Zero stands for no time limit. With a deadline, the test below has shown it to be
		// strictly ahead, so the remaining time is positive and tvtohz yields at least one tick.
		int timo = 0;
		if (deadline != nullptr) {
			struct timeval rtv;
			getmicrouptime(&rtv);
			if (timeval_ge(&rtv, deadline))
				break;
			struct timeval ttv = *deadline;
			timevalsub(&ttv, &rtv);
			timo = ttv.tv_sec > 24 * 60 * 60 ? 24 * 60 * 60 * hz : tvtohz(&ttv);
		}
		// A wake-up between the scan and here cleared the flag or
		// counted a collision: scan again instead of sleeping.
		mtx_lock_spin(&sched_lock);
		// sellock stays held from this test until the condition variable releases it in going to
		// sleep, and selwakeuppri needs that lock, so no wake-up can fall in between.
		bool rescan = !(td->td_flags & TDF_SELECT) || nselcoll != ncoll;
		mtx_unlock_spin(&sched_lock);
		if (rescan)
			continue;
		if (timo > 0)
			error = cv_timedwait_sig(&selwait, &sellock, timo);
		else
			error = cv_wait_sig(&selwait, &sellock);
		if (error != 0)
			break;
	}
	// Objects that did not fire still point at this thread and must be detached before it returns.
	clear_selinfo_list_locked(td);
	mtx_lock_spin(&sched_lock);
	td->td_flags &= ~TDF_SELECT;
	mtx_unlock_spin(&sched_lock);
	mtx_unlock(&sellock);
	// A select or poll is never restarted; a time-out is success.
	if (error == ERESTART)
		error = EINTR;
	// The last scan left zero in td_retval[0], so a time-out reaches the caller as success with
	// nothing ready.
	if (error == EWOULDBLOCK)
		error = 0;
	return error;
}

// select.

struct select_sets {
	// Index 0 is the read set, 1 the write set and 2 the exceptional set, in the order of the flag
	// table in selscan. A null pointer marks a set the caller did not pass.
	fd_mask *ibits[3];
	fd_mask *obits[3];
	int nd;
};

static int selscan(struct thread *td, void *arg)
{
	static constexpr int flag[3] = {POLLRDNORM, POLLWRNORM, POLLRDBAND};
	struct select_sets *s = (struct select_sets *)arg;
	struct filedesc *fdp = td->td_proc->p_fd;
	int n = 0;
	// Held for the whole scan, so that the table and the files in it stay put while they are
	// polled.
	FILEDESC_LOCK(fdp);
	for (int msk = 0; msk < 3; msk++) {
		if (s->ibits[msk] == nullptr)
			continue;
		for (int i = 0; i < s->nd; i += NFDBITS) {
			fd_mask bits = s->ibits[msk][i / NFDBITS];
			while (bits != 0) {
				// Visits the set bits from lowest to highest. In the word starting at descriptor
				// 32, the value 0b1010 gives j 1 and then 3, that is descriptors 33 and 35.
				int j = std::countr_zero(bits);
				int fd = i + j;
				// The last word may have bits beyond nd. Bits come in rising order, so the first
				// one out of range ends the word.
				if (fd >= s->nd)
					break;
				bits &= ~((fd_mask)1 << j);
				struct file *fp = fd < fdp->nfiles ? fdp->files[fd] : nullptr;
				// One closed descriptor fails the whole select, and kern_select then copies no set
				// back. poll marks the single entry instead.
				if (fp == nullptr) {
					FILEDESC_UNLOCK(fdp);
					return EBADF;
				}
				if (fo_poll(fp, flag[msk], td->td_ucred, td)) {
					// Output bits are only ever added. They need no clearing between rounds,
					// because a further round happens only when the previous one found nothing. n
					// counts bits, so a descriptor ready for both reading and writing counts
					// twice.
					s->obits[msk][fd / NFDBITS] |= (fd_mask)1 << j;
					n++;
				}
			}
		}
	}
	FILEDESC_UNLOCK(fdp);
	td->td_retval[0] = n;
	return 0;
}

int kern_select(struct thread *td, int nd, uintptr_t fd_in, uintptr_t fd_ou, uintptr_t fd_ex, struct timeval *tvp,
    int abi_nfdbits, int seg)
{
	if (nd < 0)
		return EINVAL;
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	if (nd > fdp->nfiles)
		nd = fdp->nfiles;
	FILEDESC_UNLOCK_FAST(fdp);

	// Kernel sets in whole 32-bit words; the caller's in its own words.
	size_t ncpubytes = (size_t)((nd + abi_nfdbits - 1) / abi_nfdbits) * (size_t)abi_nfdbits / 8;
	size_t ncpbytes = (size_t)((nd + NFDBITS - 1) / NFDBITS) * sizeof(fd_mask);
	// The kernel buffer must hold every whole word of the caller. With nd 20 and 64-bit caller
	// words, 8 bytes are copied although the kernel words need only 4, so the size is raised to 8.
	if (ncpbytes < ncpubytes)
		ncpbytes = ncpubytes;
	const uintptr_t uset[3] = {fd_in, fd_ou, fd_ex};
	size_t nbufbytes = 0;
	for (uintptr_t u : uset)
		if (u != 0)
			nbufbytes += 2 * ncpbytes;

	fd_mask s_selbits[256 / sizeof(fd_mask)];
	fd_mask *selbits = s_selbits;
	// Each set passed needs an input and an output copy. Three sets of 256 descriptors take 6 * 32
	// = 192 bytes and fit on the stack; at 1024 descriptors they take 768 and are allocated.
	if (nbufbytes > sizeof(s_selbits))
		selbits = (fd_mask *)malloc(nbufbytes, M_SELECT, M_WAITOK);

	struct select_sets sets = {};
	sets.nd = nd;
	int error = 0;
	fd_mask *sbp = selbits;
	size_t nwords = ncpbytes / sizeof(fd_mask);
	for (int x = 0; x < 3; x++) {
		if (uset[x] == 0)
			continue;
		sets.obits[x] = sbp;
		sbp += nwords;
		sets.ibits[x] = sbp;
		sbp += nwords;
		bzero(sets.obits[x], ncpbytes);
		bzero(sets.ibits[x], ncpbytes);
		// With nd 0 nothing is copied and the scan finds nothing, so the call becomes a plain
		// sleep until the time-out or a signal.
		if (ncpubytes > 0 && error == 0)
			error = copyinfrom((const void *)uset[x], sets.ibits[x], ncpubytes, seg);
	}
	if (error != 0)
		goto out;

	{
		// The block keeps these initialised variables out of the scope of the out label, since C++
		// forbids the earlier goto to jump past them.
		struct timeval atv;
		struct timeval *deadline = nullptr;
		if (tvp != nullptr) {
			atv = *tvp;
			if ((error = itimerfix(&atv)) != 0)
				goto out;
			struct timeval rtv;
			getmicrouptime(&rtv);
			// The relative time becomes a point in uptime, so repeated rounds do not lengthen the
			// wait: 2 seconds asked at uptime 100.25 end at 102.25 however often the thread wakes.
			// A zero time-out gives a deadline of now, which means one scan and no sleep.
			timevaladd(&atv, &rtv);
			deadline = &atv;
		}
		error = select_wait(td, selscan, &sets, deadline);
	}
	if (error == 0) {
		for (int x = 0; x < 3 && error == 0; x++) {
			if (uset[x] != 0 && ncpubytes > 0)
				error = copyoutto(sets.obits[x], (void *)uset[x], ncpubytes, seg);
		}
	}
out:
	if (selbits != s_selbits)
		free(selbits, M_SELECT);
	return error;
}

int sys_select(struct thread *td, struct select_args *uap)
{
	struct timeval atv;
	struct timeval *tvp = nullptr;
	// A null timeval pointer leaves tvp null, which means waiting without limit; a timeval of zero
	// means not waiting at all.
	if (uap->tv != 0) {
		// The caller's timeval: two 32-bit words, seconds and microseconds.
		uint8_t b[8];
		int error = copyin(uap->tv, b, sizeof(b));
		if (error != 0)
			return error;
		// The signed casts keep negative values negative, so that itimerfix can reject them.
		atv.tv_sec = (int32_t)le32dec(b);
		atv.tv_usec = (int32_t)le32dec(b + 4);

		tvp = &atv;
	}
	return kern_select(td, uap->nd, uap->in, uap->ou, uap->ex, tvp, NFDBITS, UIO_USERSPACE);
}

// poll. The entries stay in their 8-byte caller layout: descriptor,
// requested events, returned events, little-endian.

struct poll_set {
	uint8_t *fds;
	u_int nfds;
};

static int32_t pfd_fd(const uint8_t *e)
{
	return (int32_t)le32dec(e);
}
static int pfd_events(const uint8_t *e) { return le16dec(e + 4); }
static void pfd_set_revents(uint8_t *e, int revents) { le16enc(e + 6, (uint16_t)revents); }


static int pollscan(struct thread *td, void *arg)
{
	struct poll_set *s = (struct poll_set *)arg;
	struct filedesc *fdp = td->td_proc->p_fd;
	int n = 0;
	FILEDESC_LOCK(fdp);
	// Each entry's returned events are written anew in every round, so what the caller left there
	// does not matter. A negative descriptor is skipped with 0 and not counted; one outside the
	// table or closed gets POLLNVAL and counts as ready, which ends the wait.
	for (u_int i = 0; i < s->nfds; i++) {
		uint8_t *e = s->fds + i * POLLFD32_SIZE;
		int32_t fd = pfd_fd(e);
		if (fd >= fdp->nfiles) {
			pfd_set_revents(e, POLLNVAL);
			n++;
		} else if (fd < 0) {
			pfd_set_revents(e, 0);
		} else {
			struct file *fp = fdp->files[fd];
			if (fp == nullptr) {
				pfd_set_revents(e, POLLNVAL);
				n++;
			} else {
				int revents = fo_poll(fp, pfd_events(e), td->td_ucred, td);
				pfd_set_revents(e, revents);
				if (revents != 0)
					n++;
			}
		}
	}
	FILEDESC_UNLOCK(fdp);
	td->td_retval[0] = n;
	return 0;
}

int kern_poll(struct thread *td, uintptr_t ufds, u_int nfds, int timeout, int seg)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	int64_t soft = lim_cur(p, RLIMIT_NOFILE);
	PROC_UNLOCK(p);
	// Refused only when the count exceeds both the descriptor limit and the fixed floor. The
	// comparison is made in 64 bits so that a large unsigned count is not taken for a negative
	// one.
	if ((int64_t)nfds > soft && nfds > POLL_NFDS_FLOOR)
		return EINVAL;

	// Room for 32 entries, 256 bytes; a 33rd moves the array to the heap.
	uint8_t smallbits[32 * POLLFD32_SIZE];
	size_t ni = (size_t)nfds * POLLFD32_SIZE;
	uint8_t *bits = smallbits;
	if (ni > sizeof(smallbits))
		bits = (uint8_t *)malloc(ni, M_TEMP, M_WAITOK);
	int error = ni > 0 ? copyinfrom((const void *)ufds, bits, ni, seg) : 0;
	if (error != 0)
		goto out;
	{
		struct timeval atv;
		struct timeval *deadline = nullptr;
		if (timeout != INFTIM) {
			// 2500 milliseconds become 2 seconds and 500000 microseconds. A negative value other
			// than INFTIM gives a negative part, which itimerfix refuses.
			atv.tv_sec = timeout / 1000;
			atv.tv_usec = (timeout % 1000) * 1000;
			if ((error = itimerfix(&atv)) != 0)
				goto out;
			struct timeval rtv;
			getmicrouptime(&rtv);
			timevaladd(&atv, &rtv);
			deadline = &atv;
		}
		struct poll_set set = {bits, nfds};
		error = select_wait(td, pollscan, &set, deadline);
	}
	// The whole array goes back, descriptors and requested events unchanged, and after a time-out
	// as well, with the returned events all zero.
	if (error == 0 && ni > 0)
		error = copyoutto(bits, (void *)ufds, ni, seg);
out:
	if (bits != smallbits)
		free(bits, M_TEMP);
	return error;
}

int sys_poll(struct thread *td, struct poll_args *uap)
{
	return kern_poll(td, uap->fds, uap->nfds, uap->timeout, UIO_USERSPACE);
}

int sys_openbsd_poll(struct thread *td, struct openbsd_poll_args *uap)
{
	return kern_poll(td, uap->fds, uap->nfds, uap->timeout, UIO_USERSPACE);
}

// Select records.

void selrecord(struct thread *selector, struct selinfo *sip)
{
	mtx_lock(&sellock);
	// The first thread owns the record and is linked to it. Recording the same thread again, in a
	// later round or for a second descriptor, changes nothing. A different thread is not
	// remembered at all; SI_COLL only notes that a broadcast will be needed.
	if (sip->si_thread == nullptr) {
		sip->si_thread = selector;
		LIST_INSERT_HEAD(&selector->td_selq, sip, si_thrlist);
	} else if (sip->si_thread != selector)
		sip->si_flags |= SI_COLL;
	mtx_unlock(&sellock);
}

void selwakeup(struct selinfo *sip) { selwakeuppri(sip, -1); }

void selwakeuppri(struct selinfo *sip, int pri)
{
	mtx_lock(&sellock);
	// The collision is handled before the owner is looked at, because the owner may have left
	// while the other threads still wait. The broadcast reaches sleepers, and the counter reaches
	// threads that are still scanning; all of them scan again.
	if (sip->si_flags & SI_COLL) {
		nselcoll++;
		sip->si_flags &= (uint16_t)~SI_COLL;
		cv_broadcastpri(&selwait, pri);
	}
	struct thread *td = sip->si_thread;
	if (td == nullptr) {
		mtx_unlock(&sellock);
		return;
	}
	LIST_REMOVE(sip, si_thrlist);
	sip->si_thread = nullptr;
	mtx_lock_spin(&sched_lock);
	// Clearing the flag serves an owner that has not yet gone to sleep, and sleepq_remove serves
	// one already asleep on selwait; it leaves a thread that is not sleeping there alone.
	td->td_flags &= ~TDF_SELECT;
	mtx_unlock_spin(&sched_lock);
	// Only this thread wakes; other selectors stay asleep.
	sleepq_remove(td, &selwait);
	mtx_unlock(&sellock);
}

static void clear_selinfo_list_locked(struct thread *td)
{
	mtx_assert(&sellock, MA_OWNED);
	struct selinfo *si;
	// SI_COLL is left as it is, so threads that collided on the record still get their broadcast
	// after its owner has gone.
	while ((si = LIST_FIRST(&td->td_selq)) != nullptr) {
		LIST_REMOVE(si, si_thrlist);
		si->si_thread = nullptr;
	}
}

void clear_selinfo_list(struct thread *td)
{
	mtx_lock(&sellock);
	clear_selinfo_list_locked(td);
	mtx_unlock(&sellock);
}

// Sleeps once, for a kernel caller that has already recorded itself with selrecord; ticks of 0 or
// less mean no limit. A return of 0 does not prove that the object is ready, since a broadcast for
// another record also ends the sleep, so the caller must check its condition again. Errors come
// back unconverted, EWOULDBLOCK for a time-out included, and the records then stay linked until
// they are cleared or woken.
int g_seltdwait(struct thread *td, int ticks)
{
	mtx_lock(&sellock);
	// Every record of the thread was already woken (between the caller's
	// selrecord and here): sleeping now would lose that wake-up.
	if (LIST_EMPTY(&td->td_selq)) {
		mtx_unlock(&sellock);
		return 0;
	}
	int error = ticks > 0 ? cv_timedwait_sig(&selwait, &sellock, ticks) : cv_wait_sig(&selwait, &sellock);
	mtx_unlock(&sellock);
	return error;
}
