// Descriptor tables and open files: allocation against the per-process and
// system limits, lookups that hand out referenced files, the last close,
// whole tables across fork and exit, and the descriptor system calls.
#include <bit>

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/eventhandler.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/vnode.h"
#include "sys/conf.h"
#include "sys/filio.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/socketvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vm/uma.h"

// A process reaches an open file through a numbered slot in its filedesc. The slot owns one
// counted reference, and a lookup takes another under the table lock. The bitmap, free_hint and
// last_file describe the same slots and move together through fdused and fdunused. kern_close
// shows the order of a close: empty the slot, free the number, tell the event queues, drop the
// table lock, then closef and fdrop, where the last reference closes the object. share_count
// covers a table's contents, hold_count its memory. filelist_lock comes before a table lock,
// sigio_lock before a process or group mutex.
MALLOC_DEFINE(M_FILEDESC, "filedesc", "Open file descriptor table");
MALLOC_DEFINE(M_FILEDESC_TO_LEADER, "filedesc_to_leader", "file desc to leader structures");

struct filelist filehead;
int openfiles;
struct sx filelist_lock;
struct mtx sigio_lock;
struct mtx fdesc_mtx;
uma_zone_t file_zone;
void (*mq_fdclose)(struct thread *td, int fd, struct file *fp);
// Set by an asynchronous-I/O module; fpathconf reports it.
int async_io_version;

SYSCTL_INT(_kern, OID_AUTO, openfiles, CTLFLAG_RD, &openfiles, 0, "System-wide number of open files");
SYSCTL_INT(_kern, 7, maxfiles, CTLFLAG_RW, &maxfiles, 0, "Maximum number of files");
SYSCTL_INT(_kern, 27, maxfilesperproc, CTLFLAG_RW, &maxfilesperproc, 0, "Maximum files allowed open per process");

// Operations of a file that is not (or no longer) usable.
static int badfo_readwrite(struct file *, struct uio *, struct ucred *, int, struct thread *) { return EBADF; }
static int badfo_ioctl(struct file *, uint32_t, void *, struct ucred *, struct thread *) { return EBADF; }
// Poll answers with a set of ready events and not an errno, so 0 says that nothing is ready.
static int badfo_poll(struct file *, int, struct ucred *, struct thread *) { return 0; }
static int badfo_kqfilter(struct file *, struct knote *) { return EBADF; }
static int badfo_stat(struct file *, struct stat *, struct ucred *, struct thread *) { return EBADF; }
static int badfo_close(struct file *, struct thread *) { return EBADF; }

// falloc gives a new file these operations. Their address is also a marker: fget_flags, fdcopy and
// dupfdopen treat a file that has them as not open, and fdrop_locked skips fo_close for it.
struct fileops badfileops = {
	badfo_readwrite, badfo_readwrite, badfo_ioctl, badfo_poll, badfo_kqfilter, badfo_stat, badfo_close, 0,
};

static void filelistinit(void *)
{
	file_zone = uma_zcreate("Files", sizeof(struct file), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	sx_init(&filelist_lock, "filelist lock");
	mtx_init(&sigio_lock, "sigio lock", nullptr, MTX_DEF);
	mtx_init(&fdesc_mtx, "fdesc", nullptr, MTX_DEF);
}
SYSINIT(select, SI_SUB_LOCK, SI_ORDER_FIRST, filelistinit, nullptr);

// The table lock: a busy state under the table's mutex. The long form
// releases the mutex so its holder may sleep.
static void filedesc_wait_free(struct filedesc *fdp)
{
	fdp->lock_waiters++;
	// msleep gives up the mutex while asleep and takes it again before returning. Another thread
	// may have claimed the table in between, so the state is tested again after each wakeup.
	while (fdp->lock_state != FDLOCK_FREE)
		msleep(&fdp->lock_state, &fdp->mtx, PLOCK, "fdesc", 0);
	fdp->lock_waiters--;
}

void filedesc_lock(struct filedesc *fdp)
{
	mtx_lock(&fdp->mtx);
	filedesc_wait_free(fdp);
	// Once the state is set the mutex can go: later lockers of either form find the table busy and
	// sleep in filedesc_wait_free.
	fdp->lock_state = FDLOCK_LONG;
	mtx_unlock(&fdp->mtx);
	// The long form is a lock of its own, of the mutex's rank.
	lock_rank_hold(&fdp->lock_state, "filedesc table", LR_FILEDESC, true, __FILE__, __LINE__);
}

void filedesc_unlock(struct filedesc *fdp)
{
	lock_rank_drop(&fdp->lock_state);
	mtx_lock(&fdp->mtx);
	KASSERT(fdp->lock_state == FDLOCK_LONG, ("filedesc_unlock: not held"));
	fdp->lock_state = FDLOCK_FREE;
	// lock_waiters is changed only under the mutex, so a zero here means nobody sleeps on
	// lock_state and the wakeup can be skipped.
	if (fdp->lock_waiters != 0)
		wakeup(&fdp->lock_state);
	mtx_unlock(&fdp->mtx);
}

// The short form returns with the mutex still held, so its holder must not sleep, and must release
// with filedesc_unlock_fast and not with the long form.
void filedesc_lock_fast(struct filedesc *fdp)
{
	mtx_lock(&fdp->mtx);
	filedesc_wait_free(fdp);
	fdp->lock_state = FDLOCK_FAST;
}

void filedesc_unlock_fast(struct filedesc *fdp)
{
	KASSERT(fdp->lock_state == FDLOCK_FAST, ("filedesc_unlock_fast: not held"));
	fdp->lock_state = FDLOCK_FREE;
	if (fdp->lock_waiters != 0)
		wakeup(&fdp->lock_state);
	mtx_unlock(&fdp->mtx);
}

// Slot bitmap.
int fdisused(struct filedesc *fdp, int fd)
{
	KASSERT(fd >= 0 && fd < fdp->nfiles, ("file descriptor %d out of range (0, %d)", fd, fdp->nfiles));
	return (fdp->map[NDSLOT(fd)] & NDBIT(fd)) != 0;
}

// First free slot at or above low and below size; size when none.
static int fd_first_free(struct filedesc *fdp, int low, int size)
{
	// A start at or past the end is returned unchanged and not cut to size. fdalloc relies on this
	// to learn which number it has to grow the table for.
	if (low >= size)
		return low;
	NDSLOTTYPE *map = fdp->map;
	int off = NDSLOT(low);
	int minoff = low % NDENTRIES;
	if (minoff != 0) {
		// Slots below low are made to look used, so the count of trailing ones lands on the first
		// free slot from low on. With low 3 and word 1011 in binary, the mask 0111 gives 1111, and
		// the answer is slot 4.
		NDSLOTTYPE w = map[off] | (NDBIT(minoff) - 1);
		if (w != ~(NDSLOTTYPE)0) {
			int fd = off * NDENTRIES + std::countr_one(w);
			return fd < size ? fd : size;
		}
		off++;
	}
	for (int maxoff = NDSLOTS(size); off < maxoff; off++) {
		if (map[off] != ~(NDSLOTTYPE)0) {
			int fd = off * NDENTRIES + std::countr_one(map[off]);
			// The last word can have bits for slots past size; a clear one among them means that
			// nothing below size is free.
			return fd < size ? fd : size;
		}
	}
	return size;
}

// Highest used slot below fd, or -1.
static int fd_last_used(struct filedesc *fdp, int fd)
{
	if (fd <= 0)
		return -1;
	int top = fd - 1;
	int off = NDSLOT(top);
	int bit = top % NDENTRIES;
	// Keeps only the bits up to top. For fd 4 and word 110011 in binary, top is 3, the mask is
	// 1111, and 0011 remains, so the answer is 1. The highest bit has its own case because
	// shifting by the full word width is undefined.
	NDSLOTTYPE w = fdp->map[off] & (bit == NDENTRIES - 1 ? ~(NDSLOTTYPE)0 : (NDBIT(bit + 1) - 1));
	for (;;) {
		if (w != 0)
			return off * NDENTRIES + (NDENTRIES - 1 - std::countl_zero(w));
		if (--off < 0)
			return -1;
		w = fdp->map[off];
	}
}

// Marks a slot as taken; the caller holds the table lock and fills in files[fd] itself. It keeps
// two rules: last_file is the highest used slot, and no slot below free_hint is free. A search
// therefore has to start again only when the hint itself was taken.
void fdused(struct filedesc *fdp, int fd)
{
	KASSERT(!fdisused(fdp, fd), ("fd %d is already used", fd));
	fdp->map[NDSLOT(fd)] |= NDBIT(fd);
	if (fd > fdp->last_file)
		fdp->last_file = fd;
	if (fd == fdp->free_hint)
		fdp->free_hint = fd_first_free(fdp, fdp->free_hint, fdp->nfiles);
}

// The reverse of fdused. The caller must clear files[fd] first, since a number given back with its
// file still in place could be handed out again. Freeing below the hint lowers it; freeing the
// highest slot searches downwards for the new last_file, which becomes -1 for an empty table.
void fdunused(struct filedesc *fdp, int fd)
{
	KASSERT(fdisused(fdp, fd), ("fd %d is already unused", fd));
	KASSERT(fdp->files[fd] == nullptr, ("fd %d is still in use", fd));
	fdp->map[NDSLOT(fd)] &= ~NDBIT(fd);
	if (fd < fdp->free_hint)
		fdp->free_hint = fd;
	if (fd == fdp->last_file)
		fdp->last_file = fd_last_used(fdp, fd);
}

// Grows the table to hold want slots. Long lock held; it is dropped around
// the allocation, so the caller re-validates what it looked at.
static void fdgrowtable(struct filedesc *fdp, int want)
{
	// Rounds up to whole bitmap words; with 64-bit words, a want of 65 gives 128 slots.
	int nnfiles = (want + NDENTRIES - 1) / NDENTRIES * NDENTRIES;
	int onfiles = fdp->nfiles;
	if (onfiles >= nnfiles)
		return;
	FILEDESC_UNLOCK(fdp);
	// One allocation holds the pointers first and then one flag byte per slot. Freeing files
	// therefore frees file_flags too, and the flags must never be freed alone.
	struct file **ntable = (struct file **)malloc((size_t)nnfiles * (sizeof(struct file *) + 1), M_FILEDESC,
	    M_ZERO | M_WAITOK);
	uint8_t *nfileflags = (uint8_t *)&ntable[nnfiles];
	NDSLOTTYPE *nmap = nullptr;
	if (NDSLOTS(nnfiles) > NDSLOTS(onfiles))
		nmap = (NDSLOTTYPE *)malloc((size_t)NDSLOTS(nnfiles) * sizeof(NDSLOTTYPE), M_FILEDESC, M_ZERO | M_WAITOK);
	FILEDESC_LOCK(fdp);
	// The size is read again because the lock was dropped for allocations that may sleep. Tables
	// grow and do not shrink while in use, so a map allocated above can turn out to be unneeded
	// but not to be missing.
	onfiles = fdp->nfiles;
	if (onfiles >= nnfiles) {
		// Another thread grew it meanwhile.
		free(ntable, M_FILEDESC);
		if (nmap != nullptr)
			free(nmap, M_FILEDESC);
		return;
	}
	bcopy(fdp->files, ntable, (size_t)onfiles * sizeof(struct file *));
	bcopy(fdp->file_flags, nfileflags, (size_t)onfiles);
	// Up to NDFILE slots the arrays are those embedded in filedesc0 and must not be passed to
	// free. fdfree makes the same test.
	if (onfiles > NDFILE)
		free(fdp->files, M_FILEDESC);
	fdp->files = ntable;
	fdp->file_flags = nfileflags;
	if (nmap != nullptr && NDSLOTS(nnfiles) > NDSLOTS(onfiles)) {
		bcopy(fdp->map, nmap, (size_t)NDSLOTS(onfiles) * sizeof(NDSLOTTYPE));
		// A map of one word is the embedded one, so only a longer map came from malloc.
		if (NDSLOTS(onfiles) > 1)
			free(fdp->map, M_FILEDESC);
		fdp->map = nmap;
	} else if (nmap != nullptr)
		free(nmap, M_FILEDESC);
	fdp->nfiles = nnfiles;
}

// Gives the exclusive upper bound for descriptor numbers, the smaller of the soft limit and
// maxfilesperproc. A soft limit of 256 under a system value of 1000 gives 256, so 255 is the
// highest number allowed.
int getmaxfd(struct thread *td)
{
	struct proc *p = td->td_proc;
	PROC_LOCK(p);
	int64_t cur = lim_cur(p, RLIMIT_NOFILE);
	PROC_UNLOCK(p);
	uint32_t soft = (uint32_t)cur;
	uint32_t perproc = (uint32_t)maxfilesperproc;
	return (int)(soft < perproc ? soft : perproc);
}

// Reserves the lowest free descriptor at or above minfd. The caller holds the long table lock,
// which may be dropped while the table grows, and stores the file in files[fd] before releasing
// it. On success the slot's flags are zero and its bit is set.
int fdalloc(struct thread *td, int minfd, int *result)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	int maxfd = getmaxfd(td);
	int fd;
	for (;;) {
		int low = minfd > fdp->free_hint ? minfd : fdp->free_hint;
		fd = fd_first_free(fdp, low, fdp->nfiles);
		if (fd >= maxfd)
			return EMFILE;
		if (fd < fdp->nfiles)
			break;
		uint32_t twice = 2 * (uint32_t)fdp->nfiles;
		// Doubles up to the limit and searches again. With 64 slots, minfd 200 and a limit of
		// 1000, the table goes to 128, then to 256, where slot 200 fits. The loop ends because fd
		// is at least nfiles and below maxfd here, so each pass enlarges the table.
		fdgrowtable(fdp, (int)(twice < (uint32_t)maxfd ? twice : (uint32_t)maxfd));
	}
	KASSERT(!fdisused(fdp, fd), ("fdalloc: fd %d already used", fd));
	KASSERT(fdp->files[fd] == nullptr, ("free descriptor isn't"));
	fdp->file_flags[fd] = 0;
	fdused(fdp, fd);
	*result = fd;
	return 0;
}

int fdavail(struct thread *td, int n)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	int lim = getmaxfd(td);
	int i = lim - fdp->nfiles;
	// Slots the table could still grow by count as free. With a limit of 100, 64 slots and n of
	// 40, growth covers 36, and the scan below has to find the other 4.
	if (i > 0 && (n -= i) <= 0)
		return 1;
	int last = fdp->nfiles < lim ? fdp->nfiles : lim;
	// Starting at free_hint misses nothing, as no slot below it is free.
	for (i = fdp->free_hint; i < last; i++) {
		if (fdp->files[i] == nullptr && !fdisused(fdp, i) && --n <= 0)
			return 1;
	}
	return 0;
}

// At most one message per interval of seconds.
static int ratecheck_sec(struct timeval *last, int sec)
{
	struct timeval now;
	getmicrouptime(&now);
	// A zero time stands for no message so far.
	bool never = last->tv_sec == 0 && last->tv_usec == 0;
	int64_t elapsed = ((int64_t)now.tv_sec - last->tv_sec) * 1000000 + (now.tv_usec - last->tv_usec);
	if (never || elapsed >= (int64_t)sec * 1000000) {
		*last = now;
		// If the clock itself reads zero at the first message, one microsecond is stored, so that
		// the next call does not take it for the first again.
		if (never && now.tv_sec == 0 && now.tv_usec == 0)
			last->tv_usec = 1;
		return 1;
	}
	return 0;
}

int falloc(struct thread *td, struct file **resultfp, int *resultfd)
{
	static struct timeval lastfail;
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;

	// Allocated before any lock is taken, because M_WAITOK may sleep.
	struct file *fp = (struct file *)uma_zalloc(file_zone, M_WAITOK | M_ZERO);
	int maxf = maxfiles;
	sx_xlock(&filelist_lock);
	// The last twentieth of the system table is the superuser's.
	if ((openfiles >= maxf - maxf / 20 && td->td_ucred->cr_ruid != 0) || openfiles >= maxf) {
		if (ratecheck_sec(&lastfail, 1))
			printf("kern.maxfiles limit exceeded by uid %i, please see tuning(7).\n",
			    (int)td->td_ucred->cr_ruid);
		sx_xunlock(&filelist_lock);
		uma_zfree(file_zone, fp);
		return ENFILE;
	}
	// Counted from here on, because fdrop_locked takes the count down for every file it frees,
	// including one dropped on the error path below.
	openfiles++;
	fp->mtx = mtx_pool_alloc(mtxpool_sleep);
	// One reference belongs to the descriptor slot and, when the caller asks for the file, a
	// second belongs to the caller, who must drop it.
	fp->ref_count = resultfp != nullptr ? 2 : 1;
	fp->cred = crhold(td->td_ucred);
	fp->ops = &badfileops;
	fp->data = nullptr;
	fp->vnode = nullptr;
	FILEDESC_LOCK(fdp);
	// A process's files stay together in the list.
	struct file *fq = fdp->nfiles > 0 ? fdp->files[0] : nullptr;
	// The table lock keeps slot 0 filled, and that slot's reference keeps fq on the list while fp
	// is linked behind it.
	if (fq != nullptr)
		LIST_INSERT_AFTER(fq, fp, file_link);
	else
		LIST_INSERT_HEAD(&filehead, fp, file_link);
	sx_xunlock(&filelist_lock);
	int fd;
	int error = fdalloc(td, 0, &fd);
	if (error != 0) {
		FILEDESC_UNLOCK(fdp);
		// fdalloc failed, so no slot took its reference. Both references are dropped here, and the
		// last drop unlinks the file and lowers openfiles.
		fdrop(fp, td);
		if (resultfp != nullptr)
			fdrop(fp, td);
		return error;
	}
	fdp->files[fd] = fp;
	FILEDESC_UNLOCK(fdp);
	if (resultfp != nullptr)
		*resultfp = fp;
	if (resultfd != nullptr)
		*resultfd = fd;
	return 0;
}

// Looks up fd and returns its file with a reference the caller must drop. A bad number, an empty
// slot, a file still being set up and a file not opened for all bits of want give EBADF alike,
// with *fpp left null.
static int fget_flags(struct thread *td, int fd, struct file **fpp, uint32_t want)
{
	*fpp = nullptr;
	struct filedesc *fdp = td->td_proc != nullptr ? td->td_proc->p_fd : nullptr;
	if (fdp == nullptr)
		return EBADF;
	FILEDESC_LOCK_FAST(fdp);
	struct file *fp = (fd >= 0 && fd < fdp->nfiles) ? fdp->files[fd] : nullptr;
	if (fp == nullptr || fp->ops == &badfileops || (fp->flags & want) != want) {
		FILEDESC_UNLOCK_FAST(fdp);
		return EBADF;
	}
	// The reference must be taken before the table lock goes; otherwise another thread could close
	// the descriptor and free the file first.
	fhold(fp);
	FILEDESC_UNLOCK_FAST(fdp);
	*fpp = fp;
	return 0;
}

int fget(struct thread *td, int fd, struct file **fpp) { return fget_flags(td, fd, fpp, 0); }
int fget_read(struct thread *td, int fd, struct file **fpp) { return fget_flags(td, fd, fpp, FREAD); }
int fget_write(struct thread *td, int fd, struct file **fpp) { return fget_flags(td, fd, fpp, FWRITE); }

// Returns the socket with a reference of its own. The file reference is dropped when fp goes out
// of scope, so the socket stays usable even if the descriptor is closed; fputsock gives the
// reference back.
int fgetsock(struct thread *td, int fd, struct socket **spp, u_int *fflagp)
{
	*spp = nullptr;
	if (fflagp != nullptr)
		*fflagp = 0;
	file_ref fp(td);
	int error = fget(td, fd, fp.out());
	if (error != 0)
		return error;
	if (fp->type != DTYPE_SOCKET)
		return ENOTSOCK;
	struct socket *so = fp.socket();
	if (fflagp != nullptr)
		*fflagp = fp->flags;
	SOCK_LOCK(so);
	soref(so);
	SOCK_UNLOCK(so);
	*spp = so;
	return 0;
}

void fputsock(struct socket *so)
{
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	// Called with both locks held, and nothing is unlocked after it here: sorele releases them
	// itself.
	sorele(so);
}

int kern_fstat(struct thread *td, int fd, struct stat *sbp)
{
	file_ref fp(td);
	int error = fget(td, fd, fp.out());
	if (error == 0)
		error = fo_stat(fp.get(), sbp, td->td_ucred, td);
	if (error == 0 && ktrpoint(td, KTR_STRUCT)) {
		uint8_t rec[96];
		stat_encode(sbp, rec);
		ktrstruct("stat", 4, rec, sizeof(rec));
	}
	return error;
}

// The status records at the user (sys/abi/stat.h), little-endian.
#define SO(rec, f) offsetof(struct rec, f)

static void put_ts(uint8_t *b, const struct timespec *ts)
{
	le32enc(b, (uint32_t)ts->tv_sec);
	le32enc(b + 4, (uint32_t)ts->tv_nsec);
}

// Fields are written one by one at the offsets of the user's record, so the result does not depend
// on the kernel structure's layout or byte order. Clearing the record first keeps stack bytes in
// padding from reaching the user.
void stat_encode(const struct stat *sb, uint8_t *b)
{
	bzero(b, sizeof(struct ustat));
	le32enc(b + SO(ustat, st_dev), sb->st_dev);
	le32enc(b + SO(ustat, st_ino), sb->st_ino);
	le16enc(b + SO(ustat, st_mode), sb->st_mode);
	le16enc(b + SO(ustat, st_nlink), sb->st_nlink);
	le32enc(b + SO(ustat, st_uid), sb->st_uid);
	le32enc(b + SO(ustat, st_gid), sb->st_gid);
	le32enc(b + SO(ustat, st_rdev), sb->st_rdev);
	put_ts(b + SO(ustat, st_atim), &sb->st_atimespec);
	put_ts(b + SO(ustat, st_mtim), &sb->st_mtimespec);
	put_ts(b + SO(ustat, st_ctim), &sb->st_ctimespec);
	le64enc(b + SO(ustat, st_size), (uint64_t)sb->st_size);
	le64enc(b + SO(ustat, st_blocks), (uint64_t)sb->st_blocks);
	le32enc(b + SO(ustat, st_blksize), sb->st_blksize);
	le32enc(b + SO(ustat, st_flags), sb->st_flags);
	le32enc(b + SO(ustat, st_gen), sb->st_gen);
	put_ts(b + SO(ustat, st_birthtim), &sb->st_birthtimespec);
}

void cvtnstat(const struct stat *sb, uint8_t *b)
{
	bzero(b, sizeof(struct unstat));
	le32enc(b + SO(unstat, st_dev), sb->st_dev);
	le32enc(b + SO(unstat, st_ino), sb->st_ino);
	le32enc(b + SO(unstat, st_mode), sb->st_mode);
	le32enc(b + SO(unstat, st_nlink), sb->st_nlink);
	le32enc(b + SO(unstat, st_uid), sb->st_uid);
	le32enc(b + SO(unstat, st_gid), sb->st_gid);
	le32enc(b + SO(unstat, st_rdev), sb->st_rdev);
	put_ts(b + SO(unstat, st_atim), &sb->st_atimespec);
	put_ts(b + SO(unstat, st_mtim), &sb->st_mtimespec);
	put_ts(b + SO(unstat, st_ctim), &sb->st_ctimespec);
	le64enc(b + SO(unstat, st_size), (uint64_t)sb->st_size);
	le64enc(b + SO(unstat, st_blocks), (uint64_t)sb->st_blocks);
	le32enc(b + SO(unstat, st_blksize), sb->st_blksize);
	le32enc(b + SO(unstat, st_flags), sb->st_flags);
	le32enc(b + SO(unstat, st_gen), sb->st_gen);
	put_ts(b + SO(unstat, st_birthtim), &sb->st_birthtimespec);
}

void cvtstat(const struct stat *sb, uint8_t *b)
{
	bzero(b, sizeof(struct uostat));
	le16enc(b + SO(uostat, st_dev), (uint16_t)sb->st_dev);
	le32enc(b + SO(uostat, st_ino), sb->st_ino);
	le16enc(b + SO(uostat, st_mode), sb->st_mode);
	le16enc(b + SO(uostat, st_nlink), sb->st_nlink);
	le16enc(b + SO(uostat, st_uid), (uint16_t)sb->st_uid);
	le16enc(b + SO(uostat, st_gid), (uint16_t)sb->st_gid);
	le16enc(b + SO(uostat, st_rdev), (uint16_t)sb->st_rdev);
	// The old record has 32 bits for the size. A file of 4 GiB or more is shown as 0xfffffffe and
	// not by its low bits, which could pass for a small file.
	le32enc(b + SO(uostat, st_size), (uint64_t)sb->st_size < 0x100000000ull ? (uint32_t)sb->st_size : (uint32_t)-2);
	le32enc(b + SO(uostat, st_atim), (uint32_t)sb->st_atimespec.tv_sec);
	le32enc(b + SO(uostat, st_mtim), (uint32_t)sb->st_mtimespec.tv_sec);
	le32enc(b + SO(uostat, st_ctim), (uint32_t)sb->st_ctimespec.tv_sec);
	le32enc(b + SO(uostat, st_blksize), sb->st_blksize);
	le32enc(b + SO(uostat, st_blocks), (uint32_t)sb->st_blocks);
	le32enc(b + SO(uostat, st_flags), sb->st_flags);
	le32enc(b + SO(uostat, st_gen), sb->st_gen);
}
#undef SO

// Shared by the three fstat calls, which differ only in encoder and record length. The buffer has
// the size of the current record, so an encoder's record must not be longer than STAT32_SIZE.
static int fstat_out(struct thread *td, int fd, uvaddr_t ub, void (*encode)(const struct stat *, uint8_t *),
    size_t len)
{
	struct stat sb;
	bzero(&sb, sizeof(sb));
	int error = kern_fstat(td, fd, &sb);
	if (error != 0)
		return error;
	uint8_t b[STAT32_SIZE];
	encode(&sb, b);
	return copyout(b, ub, len);
}

int sys_fstat(struct thread *td, struct fstat_args *uap)
{
	return fstat_out(td, uap->fd, uap->sb, stat_encode, STAT32_SIZE);
}

int sys_nfstat(struct thread *td, struct nfstat_args *uap)
{
	return fstat_out(td, uap->fd, uap->sb, cvtnstat, STAT32_SIZE);
}

int sys_ofstat(struct thread *td, struct ofstat_args *uap)
{
	return fstat_out(td, uap->fd, uap->sb, cvtstat, OSTAT32_SIZE);
}

int fdrop(struct file *fp, struct thread *td)
{
	FILE_LOCK(fp);
	return fdrop_locked(fp, td);
}

// Entered with the file's mutex held and returns with it released. While other references remain
// it does nothing else and returns 0. The last one closes the object, unlinks and frees the file,
// and returns the error of fo_close.
int fdrop_locked(struct file *fp, struct thread *td)
{
	mtx_assert(fp->mtx, MA_OWNED);
	if (--fp->ref_count > 0) {
		FILE_UNLOCK(fp);
		return 0;
	}
	// The descriptor collector scans the object with the mutex dropped.
	while (fp->gc_flags & FWAIT)
		msleep(&fp->gc_flags, fp->mtx, 0, "fpdrop", 0);
	FILE_UNLOCK(fp);
	if (fp->ref_count < 0)
		panic("fdrop: count < 0");
	int error = 0;
	if (fp->ops != &badfileops)
		error = fo_close(fp, td);
	sx_xlock(&filelist_lock);
	LIST_REMOVE(fp, file_link);
	openfiles--;
	sx_xunlock(&filelist_lock);
	crfree(fp->cred);
	uma_zfree(file_zone, fp);
	return error;
}

// Record locks belong to vnode files; until the file systems bring them
// there is nothing to release for the process's leaders.
int closef(struct file *fp, struct thread *td)
{
	if (fp == nullptr)
		return 0;
	// The process's POSIX record locks on the file go with any of its
	// descriptors.
	if (fp->type == DTYPE_VNODE && td != nullptr && fp->vnode != nullptr) {
		struct proc *leader = td->td_proc->p_leader;
		// P_ADVLOCK is set by fcntl_advlock before the first lock request, so a process that never
		// asked for a record lock skips the call into the file system.
		if (leader != nullptr && (leader->p_flag & P_ADVLOCK)) {
			struct vnode *vp = fp->vnode;
			int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
			struct flock lf = {};
			lf.l_type = F_UNLCK;
			lf.l_whence = SEEK_SET;
			(void)VOP_ADVLOCK(vp, leader, F_UNLCK, &lf, F_POSIX);
			VFS_UNLOCK_GIANT(vfslocked);
		}
	}
	return fdrop(fp, td);
}

void fdclose(struct filedesc *fdp, struct file *fp, int idx, struct thread *td)
{
	FILEDESC_LOCK(fdp);
	// Another thread may have closed or replaced the descriptor already. Only a slot that still
	// holds this very file is emptied, so the slot's reference is dropped exactly once.
	if (idx >= 0 && idx < fdp->nfiles && fdp->files[idx] == fp) {
		fdp->files[idx] = nullptr;
		fdunused(fdp, idx);
		FILEDESC_UNLOCK(fdp);
		fdrop(fp, td);
	} else
		FILEDESC_UNLOCK(fdp);
}

// Keeps the filedesc structure in memory for a caller outside the process, but not its contents:
// fdfree can still empty the table. Returns null when the process has no table, and otherwise
// needs a matching fddrop.
struct filedesc *fdhold(struct proc *p)
{
	mtx_lock(&fdesc_mtx);
	struct filedesc *fdp = p->p_fd;
	if (fdp != nullptr)
		fdp->hold_count++;
	mtx_unlock(&fdesc_mtx);
	return fdp;
}

void fddrop(struct filedesc *fdp)
{
	mtx_lock(&fdesc_mtx);
	int left = --fdp->hold_count;
	mtx_unlock(&fdesc_mtx);
	if (left > 0)
		return;
	mtx_destroy(&fdp->mtx);
	// fdinit allocated a whole filedesc0, which is freed here through its fd member. That member
	// must therefore stay first in the structure.
	free(fdp, M_FILEDESC);
}

// Whole tables.

// Directories come with the file systems; a new table starts without them.
struct filedesc *fdinit(struct filedesc *)
{
	struct filedesc0 *newfdp0 = (struct filedesc0 *)malloc(sizeof(struct filedesc0), M_FILEDESC, M_WAITOK | M_ZERO);
	struct filedesc *newfdp = &newfdp0->fd;
	mtx_init(&newfdp->mtx, "filedesc structure", nullptr, MTX_DEF);
	newfdp->cmask = 022;
	newfdp->share_count = 1;
	newfdp->hold_count = 1;
	newfdp->files = newfdp0->dfiles;
	newfdp->file_flags = newfdp0->dfileflags;
	newfdp->nfiles = NDFILE;
	newfdp->map = newfdp0->dmap;
	newfdp->last_file = -1;
	newfdp->free_hint = 0;
	LIST_INIT(&newfdp->kq_list);
	return newfdp;
}

struct filedesc *fdshare(struct filedesc *fdp)
{
	FILEDESC_LOCK_FAST(fdp);
	fdp->share_count++;
	FILEDESC_UNLOCK_FAST(fdp);
	return fdp;
}

struct filedesc *fdcopy(struct filedesc *fdp)
{
	if (fdp == nullptr)
		return nullptr;
	struct filedesc *newfdp = fdinit(fdp);
	FILEDESC_LOCK_FAST(fdp);
	// The new table is grown with the old one unlocked, because allocation may sleep. The old
	// table can grow meanwhile, so the size is compared again under the lock.
	while (fdp->last_file >= newfdp->nfiles) {
		int want = fdp->last_file + 1;
		FILEDESC_UNLOCK_FAST(fdp);
		FILEDESC_LOCK(newfdp);
		fdgrowtable(newfdp, want);
		FILEDESC_UNLOCK(newfdp);
		FILEDESC_LOCK_FAST(fdp);
	}
	// Event queues are never inherited, nor files still being set up.
	newfdp->free_hint = -1;
	// The first free slot becomes the hint. If the original uses 0, 1 and 3 and slot 1 is an event
	// queue, the copy has files at 0 and 3, free_hint 1 and last_file 3.
	for (int i = 0; i <= fdp->last_file; i++) {
		struct file *fp = fdp->files[i];
		if (fdisused(fdp, i) && fp != nullptr && fp->type != DTYPE_KQUEUE && fp->ops != &badfileops) {
			newfdp->files[i] = fp;
			newfdp->file_flags[i] = fdp->file_flags[i];
			fhold(fp);
			newfdp->last_file = i;
		} else if (newfdp->free_hint == -1)
			newfdp->free_hint = i;
	}
	FILEDESC_UNLOCK_FAST(fdp);
	FILEDESC_LOCK(newfdp);
	// The bitmap is filled in a second pass from the copied pointers. Nobody else can reach the
	// new table yet, so its pointers and map may disagree for a moment.
	for (int i = 0; i <= newfdp->last_file; i++) {
		if (newfdp->files[i] != nullptr)
			fdused(newfdp, i);
	}
	FILEDESC_UNLOCK(newfdp);
	FILEDESC_LOCK_FAST(fdp);
	if (newfdp->free_hint == -1)
		newfdp->free_hint = newfdp->last_file + 1;
	newfdp->cmask = fdp->cmask;
	newfdp->cur_dir = fdp->cur_dir;
	newfdp->root_dir = fdp->root_dir;
	newfdp->jail_dir = fdp->jail_dir;
	FILEDESC_UNLOCK_FAST(fdp);
	// The copy holds its directories as the original does.
	if (newfdp->cur_dir != nullptr)
		vref(newfdp->cur_dir);
	if (newfdp->root_dir != nullptr)
		vref(newfdp->root_dir);
	if (newfdp->jail_dir != nullptr)
		vref(newfdp->jail_dir);
	return newfdp;
}

// Gives p a private table when others share its current one. p must be the process of td, because
// fdfree gives up the table of td's process while the copy is stored in p.
void fdunshare(struct proc *p, struct thread *td)
{
	FILEDESC_LOCK_FAST(p->p_fd);
	if (p->p_fd->share_count > 1) {
		FILEDESC_UNLOCK_FAST(p->p_fd);
		struct filedesc *tmp = fdcopy(p->p_fd);
		fdfree(td);
		p->p_fd = tmp;
	} else
		FILEDESC_UNLOCK_FAST(p->p_fd);
}

void fdfree(struct thread *td)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	if (fdp == nullptr)
		return;
	FILEDESC_LOCK_FAST(fdp);
	// Only the last sharer tears the table down; the decision is taken from the count as it was
	// under the lock.
	int left = --fdp->share_count;
	FILEDESC_UNLOCK_FAST(fdp);
	if (left > 0) {
		// The other sharers keep the table; this process must not reach
		// it any more, or it would point at freed memory once they are
		// gone.
		mtx_lock(&fdesc_mtx);
		p->p_fd = nullptr;
		mtx_unlock(&fdesc_mtx);
		return;
	}
	FILEDESC_LOCK(fdp);
	for (int i = 0; i <= fdp->last_file; i++) {
		struct file *fp = fdp->files[i];
		if (fp == nullptr)
			continue;
		fdp->files[i] = nullptr;
		fdp->file_flags[i] = 0;
		fdunused(fdp, i);
		knote_fdclose(td, i);
		// closef may sleep in the object's close routine, so the table is unlocked around it. The
		// slot was emptied first, and last_file is read afresh on each pass.
		FILEDESC_UNLOCK(fdp);
		(void)closef(fp, td);
		FILEDESC_LOCK(fdp);
	}
	mtx_lock(&fdesc_mtx);
	p->p_fd = nullptr;
	mtx_unlock(&fdesc_mtx);
	if (fdp->nfiles > NDFILE)
		free(fdp->files, M_FILEDESC);
	if (NDSLOTS(fdp->nfiles) > 1)
		free(fdp->map, M_FILEDESC);
	// A thread that came through fdhold may still look at this structure. With nfiles 0 and null
	// directories it finds an empty table and no pointers to freed arrays.
	fdp->files = nullptr;
	fdp->file_flags = nullptr;
	fdp->map = nullptr;
	fdp->nfiles = 0;
	fdp->last_file = -1;
	struct vnode *dirs[3] = {fdp->cur_dir, fdp->root_dir, fdp->jail_dir};
	fdp->cur_dir = fdp->root_dir = fdp->jail_dir = nullptr;
	FILEDESC_UNLOCK(fdp);
	// vrele may sleep, so the directory references are collected under the lock and dropped after
	// it.
	for (struct vnode *dvp : dirs) {
		if (dvp != nullptr)
			vrele(dvp);
	}
	fddrop(fdp);
}

// A mount or unmount moves every process whose current or root directory
// is the old vnode to the new one; with no old vnode, every process that
// has none gets the new one.
void mountcheckdirs(struct vnode *olddp, struct vnode *newdp)
{
	// With a single reference left, no process can be holding the old vnode as a directory besides
	// the caller's own reference.
	if (olddp != nullptr && vrefcnt(olddp) == 1)
		return;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list) {
		struct filedesc *fdp = fdhold(p);
		if (fdp == nullptr)
			continue;
		int moved = 0;
		FILEDESC_LOCK_FAST(fdp);
		if (fdp->cur_dir == olddp) {
			vref(newdp);
			fdp->cur_dir = newdp;
			moved++;
		}
		if (fdp->root_dir == olddp) {
			vref(newdp);
			fdp->root_dir = newdp;
			moved++;
		}
		FILEDESC_UNLOCK_FAST(fdp);
		fddrop(fdp);
		// Each replaced pointer carried one reference to the old vnode. They are dropped only now,
		// after the table's mutex is gone; a process with both directories there gives up two.
		while (olddp != nullptr && moved-- > 0)
			vrele(olddp);
	}
	sx_sunlock(&allproc_lock);
}

void fdcloseexec(struct thread *td)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	if (fdp == nullptr)
		return;
	FILEDESC_LOCK(fdp);
	for (int i = 0; i <= fdp->last_file; i++) {
		struct file *fp = fdp->files[i];
		// Message queue descriptors are closed at exec whether or not they are marked; other files
		// need UF_EXCLOSE.
		if (fp == nullptr || (fp->type != DTYPE_MQUEUE && !(fdp->file_flags[i] & UF_EXCLOSE)))
			continue;
		fdp->files[i] = nullptr;
		fdp->file_flags[i] = 0;
		fdunused(fdp, i);
		if (fp->type == DTYPE_MQUEUE && mq_fdclose != nullptr)
			mq_fdclose(td, i, fp);
		knote_fdclose(td, i);
		FILEDESC_UNLOCK(fdp);
		(void)closef(fp, td);
		FILEDESC_LOCK(fdp);
	}
	FILEDESC_UNLOCK(fdp);
}

struct filedesc_to_leader *filedesc_to_leader_alloc(struct filedesc_to_leader *old, struct filedesc *fdp,
    struct proc *leader)
{
	struct filedesc_to_leader *fdtol = (struct filedesc_to_leader *)malloc(sizeof(*fdtol), M_FILEDESC_TO_LEADER,
	    M_WAITOK | M_ZERO);
	fdtol->fdl_refcount = 1;
	fdtol->fdl_holdcount = 0;
	fdtol->fdl_wakeup = 0;
	fdtol->fdl_leader = leader;
	if (old != nullptr) {
		FILEDESC_LOCK(fdp);
		// Links the new entry into the ring just before old. In a ring of A alone, A's next and
		// previous both become the new entry, and both of its links point to A.
		fdtol->fdl_next = old;
		fdtol->fdl_prev = old->fdl_prev;
		old->fdl_prev->fdl_next = fdtol;
		old->fdl_prev = fdtol;
		FILEDESC_UNLOCK(fdp);
	} else {
		// An entry without predecessors is a ring of one, so later insertions need no null test.
		fdtol->fdl_prev = fdtol;
		fdtol->fdl_next = fdtol;
	}
	return fdtol;
}

// Descriptor system calls.

int kern_close(struct thread *td, int fd)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	struct file *fp;
	// The unsigned comparison refuses negative numbers as well: -1 becomes the largest unsigned
	// value.
	if ((u_int)fd >= (u_int)fdp->nfiles || (fp = fdp->files[fd]) == nullptr) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	fdp->files[fd] = nullptr;
	fdp->file_flags[fd] = 0;
	fdunused(fdp, fd);
	// Before the slot can be reused, so a new descriptor with the same
	// number never sees what was meant for this one.
	if (fp->type == DTYPE_MQUEUE && mq_fdclose != nullptr)
		mq_fdclose(td, fd, fp);
	knote_fdclose(td, fd);
	FILEDESC_UNLOCK(fdp);
	// Called without the table lock since the close may sleep. The descriptor is gone by then,
	// even if an error is returned.
	return closef(fp, td);
}

// Makes a second descriptor for the file at old. DUP_FIXED uses exactly newfd and closes what was
// there; DUP_VARIABLE takes the lowest free number from newfd up. The new descriptor does not
// inherit close-on-exec.
int do_dup(struct thread *td, int type, int old, int newfd, register_t *retval)
{
	if (old < 0 || newfd < 0)
		return EBADF;
	if (newfd >= getmaxfd(td))
		return EMFILE;
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	if (old >= fdp->nfiles || fdp->files[old] == nullptr) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	// Duplicating onto itself changes nothing. Going on would replace the slot's file with itself
	// and then close it.
	if (type == DUP_FIXED && old == newfd) {
		*retval = newfd;
		FILEDESC_UNLOCK(fdp);
		return 0;
	}
	struct file *fp = fdp->files[old];
	fhold(fp);
	// Dropped on the way out unless the new slot keeps it; after the
	// table lock, as it may be the last.
	file_ref ref(td, fp);

	if (type == DUP_FIXED) {
		if (newfd >= fdp->nfiles)
			fdgrowtable(fdp, newfd + 1);
		// Sets the bit before the file is stored, so that the number counts as taken; a slot
		// already in use keeps its bit and its file is replaced further down.
		if (!fdisused(fdp, newfd))
			fdused(fdp, newfd);
	} else {
		int error = fdalloc(td, newfd, &newfd);
		if (error != 0) {
			FILEDESC_UNLOCK(fdp);
			return error;
		}
	}

	// The lock may have been dropped while the table grew.
	if (old >= fdp->nfiles || fdp->files[old] != fp) {
		// The number was only reserved and holds no file, so it is given back.
		if (fdp->files[newfd] == nullptr)
			fdunused(fdp, newfd);
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}

	struct file *delfp = fdp->files[newfd];
	// release hands the reference taken above to the slot, so ref no longer drops it on return.
	fdp->files[newfd] = ref.release();
	fdp->file_flags[newfd] = fdp->file_flags[old] & ~UF_EXCLOSE;
	if (newfd > fdp->last_file)
		fdp->last_file = newfd;
	*retval = newfd;

	if (delfp != nullptr) {
		if (delfp->type == DTYPE_MQUEUE && mq_fdclose != nullptr)
			mq_fdclose(td, newfd, delfp);
		// Events registered for the replaced file are removed while the table is still locked,
		// before anyone can use newfd for the new file.
		knote_fdclose(td, newfd);
		FILEDESC_UNLOCK(fdp);
		(void)closef(delfp, td);
	} else
		FILEDESC_UNLOCK(fdp);
	return 0;
}

// A device file without a vnode answers record locks as a device node's
// vnode does.
static int nodev_advlock(int flags) { return (flags & F_FLOCK) ? EOPNOTSUPP : EINVAL; }

// The record locks of fcntl: POSIX locks owned by the process's leader.
static int fcntl_advlock(struct thread *td, int fd, struct file *fp, int cmd, struct flock *fl)
{
	if (fp->type != DTYPE_VNODE)
		return EBADF;
	struct vnode *vp = fp->vnode;
	struct proc *leader = td->td_proc->p_leader;
	if (cmd == F_GETLK && fl->l_type != F_RDLCK && fl->l_type != F_UNLCK && fl->l_type != F_WRLCK)
		return EINVAL;
	if (fl->l_whence == SEEK_CUR) {
		off_t off = fp->offset;
		if (cmd != F_GETLK && off < 0)
			return EOVERFLOW;
		// Tests for overflow before adding, as signed overflow is undefined. At offset 100, an
		// l_start of -20 becomes 80.
		if ((fl->l_start > 0 && off > INT64_MAX - fl->l_start) ||
		    (fl->l_start < 0 && off < INT64_MIN - fl->l_start))
			return EOVERFLOW;
		fl->l_start += off;
	}
	if (vp == nullptr)
		return nodev_advlock(F_POSIX);
	if (cmd == F_GETLK)
		return VOP_ADVLOCK(vp, leader, F_GETLK, fl, F_POSIX);
	int flg = cmd == F_SETLKW ? F_POSIX | F_WAIT : F_POSIX;
	int error;
	switch (fl->l_type) {
	case F_RDLCK:
	case F_WRLCK:
		// A shared lock needs a file open for reading, an exclusive one a file open for writing.
		if ((fp->flags & (fl->l_type == F_RDLCK ? FREAD : FWRITE)) == 0)
			return EBADF;
		PROC_LOCK(leader);
		// Set before the lock is requested, because closef looks at this flag to decide whether
		// there are locks to release.
		leader->p_flag |= P_ADVLOCK;
		PROC_UNLOCK(leader);
		error = VOP_ADVLOCK(vp, leader, F_SETLK, fl, flg);
		break;
	case F_UNLCK:
		error = VOP_ADVLOCK(vp, leader, F_UNLCK, fl, flg);
		break;
	default:
		return EINVAL;
	}
	// A close that raced with the lock: the lock goes with the descriptor.
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	bool gone = fd >= fdp->nfiles || fdp->files[fd] != fp;
	FILEDESC_UNLOCK(fdp);
	if (gone) {
		// Start 0 with length 0 covers the whole file. The other thread's closef may have run
		// before the lock was granted, and then nothing else would remove it.
		struct flock whole = {};
		whole.l_type = F_UNLCK;
		whole.l_whence = SEEK_SET;
		(void)VOP_ADVLOCK(vp, leader, F_UNLCK, &whole, F_POSIX);
	}
	return error;
}

// Enters each command with the table locked, and every case must unlock it itself before leaving
// the switch. Results go to td_retval[0]. For the lock commands arg is a kernel pointer to a
// struct flock and not a user address; sys_fcntl does the copying.
int kern_fcntl(struct thread *td, int fd, int cmd, intptr_t arg)
{
	struct proc *p = td->td_proc;
	struct filedesc *fdp = p->p_fd;
	int error = 0;
	int tmp;
	// Giant is needed for the commands from F_SETFL upwards, some of which call into the file's
	// object. It is taken before the table lock.
	bool giant = cmd >= F_SETFL;
	if (giant)
		mtx_lock(&Giant);
	FILEDESC_LOCK(fdp);
	struct file *fp;
	if ((u_int)fd >= (u_int)fdp->nfiles || (fp = fdp->files[fd]) == nullptr) {
		FILEDESC_UNLOCK(fdp);
		error = EBADF;
		goto done;
	}
	switch (cmd) {
	case F_DUPFD: {
		// do_dup takes the table lock itself and looks fd up again, so nothing found here is
		// carried over.
		FILEDESC_UNLOCK(fdp);
		uint32_t newmin = (uint32_t)arg;
		PROC_LOCK(p);
		int64_t soft = lim_cur(p, RLIMIT_NOFILE);
		PROC_UNLOCK(p);
		// A negative argument turns into a large unsigned number and is refused here: -1 becomes
		// 0xffffffff.
		if ((int64_t)newmin >= soft || newmin >= (uint32_t)maxfilesperproc) {
			error = EINVAL;
			break;
		}
		error = do_dup(td, DUP_VARIABLE, fd, (int)newmin, &td->td_retval[0]);
		break;
	}
	case F_GETFD:
		td->td_retval[0] = fdp->file_flags[fd] & UF_EXCLOSE;
		FILEDESC_UNLOCK(fdp);
		break;
	case F_SETFD:
		fdp->file_flags[fd] = (uint8_t)((fdp->file_flags[fd] & ~UF_EXCLOSE) | ((arg & FD_CLOEXEC) ? UF_EXCLOSE : 0));
		FILEDESC_UNLOCK(fdp);
		break;
	case F_GETFL:
		FILE_LOCK(fp);
		td->td_retval[0] = OFLAGS(fp->flags);
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK(fdp);
		break;
	case F_SETFL:
		FILE_LOCK(fp);
		// The extra reference keeps the file alive through the ioctls, which run with the table
		// unlocked.
		fhold_locked(fp);
		// Only the bits in FCNTLFLAGS can change, so a caller cannot give itself read or write
		// access this way.
		fp->flags = (fp->flags & ~FCNTLFLAGS) | ((uint32_t)arg & FCNTLFLAGS);
		tmp = (int)(fp->flags & FNONBLOCK);
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK(fdp);
		// The flag word alone does not reach the object, so the object is told of non-blocking and
		// asynchronous mode by separate ioctls.
		error = fo_ioctl(fp, FIONBIO, &tmp, td->td_ucred, td);
		if (error != 0) {
			fdrop(fp, td);
			break;
		}
		tmp = (int)(fp->flags & FASYNC);
		error = fo_ioctl(fp, FIOASYNC, &tmp, td->td_ucred, td);
		if (error == 0) {
			fdrop(fp, td);
			break;
		}
		FILE_LOCK(fp);
		fp->flags &= ~FNONBLOCK;
		FILE_UNLOCK(fp);
		tmp = 0;
		(void)fo_ioctl(fp, FIONBIO, &tmp, td->td_ucred, td);
		fdrop(fp, td);
		break;
	case F_GETOWN:
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		error = fo_ioctl(fp, FIOGETOWN, &tmp, td->td_ucred, td);
		if (error == 0)
			td->td_retval[0] = tmp;
		fdrop(fp, td);
		break;
	case F_SETOWN:
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		tmp = (int)arg;
		error = fo_ioctl(fp, FIOSETOWN, &tmp, td->td_ucred, td);
		fdrop(fp, td);
		break;
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		fhold(fp);
		FILEDESC_UNLOCK(fdp);
		error = fcntl_advlock(td, fd, fp, cmd, (struct flock *)arg);
		fdrop(fp, td);
		break;
	default:
		FILEDESC_UNLOCK(fdp);
		error = EINVAL;
		break;
	}
done:
	if (giant)
		mtx_unlock(&Giant);
	return error;
}

int sys_close(struct thread *td, struct close_args *uap) { return kern_close(td, uap->fd); }

int sys_dup(struct thread *td, struct dup_args *uap)
{
	return do_dup(td, DUP_VARIABLE, uap->fd, 0, &td->td_retval[0]);
}

int sys_dup2(struct thread *td, struct dup2_args *uap)
{
	return do_dup(td, DUP_FIXED, uap->from, uap->to, &td->td_retval[0]);
}

int sys_getdtablesize(struct thread *td, struct getdtablesize_args *)
{
	td->td_retval[0] = getmaxfd(td);
	return 0;
}

// The 24-byte record lock at the user, little-endian.
static void flock_decode(const uint8_t *b, struct flock *fl)
{
	// The fields sit at fixed offsets: start at 0, length at 8, process at 16, type at 20 and
	// whence at 22.
	fl->l_start = (off_t)le64dec(b);
	fl->l_len = (off_t)le64dec(b + 8);
	fl->l_pid = (pid_t)le32dec(b + 16);
	fl->l_type = (int16_t)le16dec(b + 20);
	fl->l_whence = (int16_t)le16dec(b + 22);
}

static void flock_encode(const struct flock *fl, uint8_t *b)
{
	le64enc(b, (uint64_t)fl->l_start);
	le64enc(b + 8, (uint64_t)fl->l_len);
	le32enc(b + 16, (uint32_t)fl->l_pid);
	le16enc(b + 20, (uint16_t)fl->l_type);
	le16enc(b + 22, (uint16_t)fl->l_whence);

}

int sys_fcntl(struct thread *td, struct fcntl_args *uap)
{
	switch (uap->cmd) {
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW: {
		uint8_t b[FLOCK32_SIZE];
		struct flock fl;
		int error = copyin((uvaddr_t)uap->arg, b, sizeof(b));
		if (error != 0)
			return error;
		flock_decode(b, &fl);
		error = kern_fcntl(td, uap->fd, uap->cmd, (intptr_t)&fl);
		// F_GETLK is the only lock command that reports back, so the record is rewritten at the
		// user only for it, and only on success.
		if (error == 0 && uap->cmd == F_GETLK) {
			flock_encode(&fl, b);
			error = copyout(b, (uvaddr_t)uap->arg, sizeof(b));
		}
		return error;
	}
	default:
		return kern_fcntl(td, uap->fd, uap->cmd, (intptr_t)uap->arg);
	}
}

// Whole-file locks, owned by the open file.
int sys_flock(struct thread *td, struct flock_args *uap)
{
	file_ref fp(td);
	int error = fget(td, uap->fd, fp.out());
	if (error != 0)
		return error;
	if (fp->type != DTYPE_VNODE)
		return EOPNOTSUPP;
	struct vnode *vp = fp->vnode;
	struct flock lf = {};
	lf.l_whence = SEEK_SET;
	int how = (int)uap->how;
	mtx_lock(&Giant);
	// LOCK_UN wins over the other bits, and LOCK_EX wins over LOCK_SH when both are given.
	if (how & LOCK_UN) {
		lf.l_type = F_UNLCK;
		FILE_LOCK(fp.get());
		fp->flags &= ~FHASLOCK;
		FILE_UNLOCK(fp.get());
		// The file itself is passed as the owner, so descriptors duplicated from one open share
		// the lock, unlike the fcntl locks owned by a process leader.
		error = vp != nullptr ? VOP_ADVLOCK(vp, fp.get(), F_UNLCK, &lf, F_FLOCK) : nodev_advlock(F_FLOCK);
	} else if ((how & (LOCK_EX | LOCK_SH)) == 0)
		error = EBADF;
	else {
		lf.l_type = (how & LOCK_EX) ? F_WRLCK : F_RDLCK;
		if (vp == nullptr)
			error = nodev_advlock(F_FLOCK);
		else {
			FILE_LOCK(fp.get());
			fp->flags |= FHASLOCK;
			FILE_UNLOCK(fp.get());
			error = VOP_ADVLOCK(vp, fp.get(), F_SETLK, &lf, (how & LOCK_NB) ? F_FLOCK : F_FLOCK | F_WAIT);
		}
	}
	mtx_unlock(&Giant);
	return error;
}

int sys_fpathconf(struct thread *td, struct fpathconf_args *uap)
{
	file_ref fp(td);
	int error = fget(td, uap->fd, fp.out());
	if (error != 0)
		return error;
	// Answered before looking at the file's kind, so it works for every open descriptor.
	if (uap->name == _PC_ASYNC_IO)
		td->td_retval[0] = async_io_version;
	else if (fp->vnode != nullptr) {
		struct vnode *vp = fp->vnode;
		int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		error = VOP_PATHCONF(vp, (int)uap->name, &td->td_retval[0]);
		VOP_UNLOCK(vp, 0, td);
		VFS_UNLOCK_GIANT(vfslocked);
	}
	else if (fp->type == DTYPE_PIPE || fp->type == DTYPE_SOCKET) {
		if (uap->name == _PC_PIPE_BUF)
			td->td_retval[0] = PIPE_ATOMIC_MAX;
		else
			error = EINVAL;
	} else
		error = EOPNOTSUPP;
	return error;
}

// The open of a descriptor device ("fd/N") failed on purpose: ENODEV asks
// for a duplicate of descriptor dfd at indx, ENXIO to move dfd there.
// mode holds the open-file flags the opener asked for.
int dupfdopen(struct thread *td, struct filedesc *fdp, int indx, int dfd, int mode, int error)
{
	FILEDESC_LOCK(fdp);
	struct file *wfp;
	// A slot whose own open has not finished (this open's among them) is
	// not an open descriptor.
	if (dfd < 0 || dfd >= fdp->nfiles || (wfp = fdp->files[dfd]) == nullptr || wfp->ops == &badfileops) {
		FILEDESC_UNLOCK(fdp);
		return EBADF;
	}
	struct file *fp;
	switch (error) {
	case ENODEV:
		FILE_LOCK(wfp);
		// The duplicate may not widen the access of the original.
		if ((((uint32_t)mode & (FREAD | FWRITE)) | wfp->flags) != wfp->flags) {
			FILE_UNLOCK(wfp);
			FILEDESC_UNLOCK(fdp);
			return EACCES;
		}
		fp = fdp->files[indx];
		fdp->files[indx] = wfp;
		fdp->file_flags[indx] = fdp->file_flags[dfd];
		if (fp == nullptr && !fdisused(fdp, indx))
			fdused(fdp, indx);
		// The file now sits in two slots and needs a second reference, taken under its mutex,
		// which is already held.
		fhold_locked(wfp);
		FILE_UNLOCK(wfp);
		FILEDESC_UNLOCK(fdp);
		if (fp != nullptr)
			fdrop(fp, td);
		return 0;
	case ENXIO:
		fp = fdp->files[indx];
		// The slot's reference moves along with the file, so the count stays as it is. The flags
		// are copied before the old slot is cleared, and the slot is emptied before fdunused,
		// which insists on that.
		fdp->files[indx] = wfp;
		fdp->file_flags[indx] = fdp->file_flags[dfd];
		fdp->files[dfd] = nullptr;
		fdp->file_flags[dfd] = 0;
		fdunused(fdp, dfd);
		if (fp == nullptr && !fdisused(fdp, indx))
			fdused(fdp, indx);
		FILEDESC_UNLOCK(fdp);
		if (fp != nullptr)
			fdrop(fp, td);
		return 0;
	default:
		FILEDESC_UNLOCK(fdp);
		return error;
	}
}

// The descriptor device: opening "fd/N" names descriptor N for the open
// path to duplicate.
static int fildesc_open(struct cdev *dev, int, int, struct thread *td)
{
	td->td_dupfd = minor2unit(minor(dev));
	// The error is the signal: the opener is expected to pass ENODEV and td_dupfd on to dupfdopen.
	return ENODEV;
}

static struct cdevsw fildesc_cdevsw = {D_VERSION, D_NEEDGIANT, "FD", fildesc_open, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, {}, nullptr, nullptr, nullptr};

static void fildesc_drvinit(void *)
{
	static const char *const aliases[] = {"stdin", "stdout", "stderr"};
	for (int i = 0; i < 3; i++) {
		// Creates fd/0 to fd/2. unit2minor here and minor2unit in fildesc_open must match, as the
		// minor number is all that tells the open which descriptor is meant.
		struct cdev *dev = make_dev(&fildesc_cdevsw, (int)unit2minor(i), 0, 0, 0666, "fd/%d", i);
		make_dev_alias(dev, "%s", aliases[i]);
	}
}
SYSINIT(fildescdev, SI_SUB_DRIVERS, SI_ORDER_MIDDLE, fildesc_drvinit, nullptr);

// Owners of asynchronous-I/O signals.

MALLOC_DEFINE(M_SIGIO, "sigio", "sigio structures");

static struct session *proc_session(struct proc *p)
{
	return p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
}

// Makes a process (positive pgid) or a group (negative, so -500 is group 500) the receiver of
// signals for the object whose owner pointer is at sigiop. Zero only removes the owner. The new
// entry is linked both ways: from the owner's list, and through sio_myref back to the object's
// pointer.
int fsetown(pid_t pgid, struct sigio **sigiop)
{
	if (pgid == 0) {
		funsetown(sigiop);
		return 0;
	}
	struct thread *td = curthread;
	// Allocated before proctree_lock is taken; every failure below must then free it and its
	// credential at fail.
	struct sigio *sigio = (struct sigio *)malloc(sizeof(*sigio), M_SIGIO, M_WAITOK | M_ZERO);
	sigio->sio_pgid = pgid;
	sigio->sio_ucred = crhold(td->td_ucred);
	sigio->sio_myref = sigiop;

	int error = 0;
	struct proc *proc = nullptr;
	struct pgrp *pgrp = nullptr;
	sx_slock(&proctree_lock);
	struct session *mysess = proc_session(td->td_proc);
	if (pgid > 0) {
		proc = pfind(pgid);
		if (proc == nullptr) {
			error = ESRCH;
			goto fail;
		}
		// Only processes in the caller's session.
		bool same = proc_session(proc) == mysess;
		// pfind returned the process locked, so it is unlocked on both outcomes; pgfind does the
		// same for a group.
		PROC_UNLOCK(proc);
		if (!same) {
			error = EPERM;
			goto fail;
		}
	} else {
		pgrp = pgfind(-pgid);
		if (pgrp == nullptr) {
			error = ESRCH;
			goto fail;
		}
		bool same = pgrp->pg_session == mysess;
		mtx_unlock(&pgrp->pg_mtx);
		if (!same) {
			error = EPERM;
			goto fail;
		}
	}
	// The previous owner is removed only after the target has been looked up and its session
	// checked, so those failures leave it in place.
	funsetown(sigiop);
	if (pgid > 0) {
		PROC_LOCK(proc);
		// An exiting process may already have emptied its list in funsetownlst. An entry added
		// after that would keep pointing to a process that is gone.
		if (proc->p_flag & P_WEXIT) {
			PROC_UNLOCK(proc);
			error = ESRCH;
			goto fail;
		}
		SLIST_INSERT_HEAD(&proc->p_sigiolst, sigio, sio_pgsigio);
		sigio->sio_proc = proc;
		PROC_UNLOCK(proc);
	} else {
		mtx_lock(&pgrp->pg_mtx);
		SLIST_INSERT_HEAD(&pgrp->pg_sigiolst, sigio, sio_pgsigio);
		sigio->sio_pgrp = pgrp;
		mtx_unlock(&pgrp->pg_mtx);
	}
	sx_sunlock(&proctree_lock);
	mtx_lock(&sigio_lock);
	*sigiop = sigio;
	mtx_unlock(&sigio_lock);
	return 0;
fail:
	sx_sunlock(&proctree_lock);
	crfree(sigio->sio_ucred);
	free(sigio, M_SIGIO);
	return error;
}

// Removes the owner, if there is one. The object's pointer is cleared under sigio_lock, so of two
// racing callers one gets the entry and the other finds null, and it is freed once.
void funsetown(struct sigio **sigiop)
{
	struct sigio *sigio;
	{
		mtx_guard g(&sigio_lock);
		sigio = *sigiop;
		if (sigio == nullptr)
			return;
		*sigiop = nullptr;
		if (sigio->sio_pgid < 0) {
			struct pgrp *pg = sigio->sio_pgrp;
			mtx_guard pgl(&pg->pg_mtx);
			SLIST_REMOVE(&pg->pg_sigiolst, sigio, sigio, sio_pgsigio);
		} else {
			struct proc *p = sigio->sio_proc;
			PROC_LOCK(p);
			SLIST_REMOVE(&p->p_sigiolst, sigio, sigio, sio_pgsigio);
			PROC_UNLOCK(p);
		}
	}
	crfree(sigio->sio_ucred);
	free(sigio, M_SIGIO);
}

void funsetownlst(struct sigiolst *sigiolst)
{
	// All entries of one list belong to the same process or group, so the first one tells which
	// mutex guards the list.
	struct sigio *sigio = SLIST_FIRST(sigiolst);
	if (sigio == nullptr)
		return;
	bool group = sigio->sio_pgid < 0;
	struct proc *p = group ? nullptr : sigio->sio_proc;
	struct pgrp *pg = group ? sigio->sio_pgrp : nullptr;
	mtx_lock(&sigio_lock);
	while ((sigio = SLIST_FIRST(sigiolst)) != nullptr) {
		*sigio->sio_myref = nullptr;
		if (group) {
			mtx_lock(&pg->pg_mtx);
			SLIST_REMOVE_HEAD(sigiolst, sio_pgsigio);
			mtx_unlock(&pg->pg_mtx);
		} else {
			PROC_LOCK(p);
			SLIST_REMOVE_HEAD(sigiolst, sio_pgsigio);
			PROC_UNLOCK(p);
		}
		// The entry is out of reach from both sides now, so it is freed without the lock. The loop
		// then starts again from the head, since the list may have changed meanwhile.
		mtx_unlock(&sigio_lock);
		crfree(sigio->sio_ucred);
		free(sigio, M_SIGIO);
		mtx_lock(&sigio_lock);
	}
	mtx_unlock(&sigio_lock);
}

pid_t fgetown(struct sigio **sigiop)
{
	mtx_guard g(&sigio_lock);
	// Follows the convention of fsetown: positive for a process, negative for a group, 0 for no
	// owner.
	return *sigiop != nullptr ? (*sigiop)->sio_pgid : 0;
}

// A new process owns nothing; an exiting one forgets what it owned.
typedef void (*proc_event_fn)(void *, struct proc *);
EVENTHANDLER_DECLARE(process_ctor, proc_event_fn);
EVENTHANDLER_DECLARE(process_exit, proc_event_fn);

static void sigio_process_ctor(void *, struct proc *p) { SLIST_INIT(&p->p_sigiolst); }
static void sigio_process_exit(void *, struct proc *p) { funsetownlst(&p->p_sigiolst); }

static void sigio_events_init(void *)
{
	// Every process needs the constructor hook to run before fsetown can insert into its list, and
	// the exit hook before its memory goes, as entries point back to it.
	EVENTHANDLER_REGISTER(process_ctor, sigio_process_ctor, nullptr, 0);
	EVENTHANDLER_REGISTER(process_exit, sigio_process_exit, nullptr, 0);
}
SYSINIT(sigio_events, SI_SUB_EVENTHANDLER, SI_ORDER_ANY, sigio_events_init, nullptr);
