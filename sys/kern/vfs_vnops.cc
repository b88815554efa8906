// Vnodes behind descriptors: opening and closing files, the vnode file
// operations, kernel reads and writes of files, and write suspension of
// mounts.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filio.h"
#include "sys/lockf.h"
#include "sys/mac.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Connects file descriptors to vnodes: vnops routes descriptor calls to the vn_ functions, which
// take Giant if the mount needs it, lock the vnode, ask the MAC framework and then call the file
// system's VOP. Anything that modifies a file system is bracketed by vn_start_write and
// vn_finished_write, which count running writes on the mount. vfs_write_suspend blocks new writes
// and waits for that count to drain, and vfs_write_resume lets them go again. A write is started
// before the vnode is locked, because starting one can sleep until a suspension ends. The vn_rdwr
// and vn_extattr functions offer the same access to kernel callers that have no descriptor.
static fo_rdwr_t vn_read;
static fo_rdwr_t vn_write;
static fo_ioctl_t vn_ioctl;
static fo_poll_t vn_poll;
static fo_kqfilter_t vn_kqfilter;

struct fileops vnops = {
	vn_read, vn_write, vn_ioctl, vn_poll, vn_kqfilter, vn_statfile, vn_closefile, DFLAG_PASSABLE | DFLAG_SEEKABLE,
};

// The result says whether Giant was taken and must be handed to VFS_UNLOCK_GIANT. A null mount
// counts as not needing Giant, unless mpsafe_vfs is 0.
int VFS_LOCK_GIANT(struct mount *mp)
{
	if (mpsafe_vfs != 0 && (mp == nullptr || (mp->mnt_kern_flag & MKF_MPSAFE)))
		return 0;
	mtx_lock(&Giant);
	return 1;
}

void VFS_UNLOCK_GIANT(int locked)
{
	if (locked)
		mtx_unlock(&Giant);
}

int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx)
{
	struct thread *td = ndp->ni_cnd.cn_thread;
	return vn_open_cred(ndp, flagp, cmode, td->td_ucred, fdidx);
}

// The whole-file lock an open asks for with O_EXLOCK or O_SHLOCK, taken
// with the vnode unlocked; the vnode is locked again on return.
int vn_open_flock(struct file *fp, struct vnode *vp, int fmode, struct thread *td)
{
	if ((fmode & (O_EXLOCK | O_SHLOCK)) == 0)
		return 0;
	struct flock lf = {};
	lf.l_whence = SEEK_SET;
	lf.l_type = (fmode & O_EXLOCK) ? F_WRLCK : F_RDLCK;
	int type = F_FLOCK | ((fmode & O_NONBLOCK) ? 0 : F_WAIT);
	// Waiting for another holder can take long, so the vnode is unlocked to let others use it
	// meanwhile. Its state may have changed by the time it is locked again.
	VOP_UNLOCK(vp, 0, td);
	int error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type);
	if (error == 0) {
		FILE_LOCK(fp);
		// vn_closefile tests this flag to know that it has a lock to release.
		fp->flags |= FHASLOCK;
		FILE_UNLOCK(fp);
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return error;
}

// On success the vnode is returned locked and referenced in ni_vp, and *flagp holds the adjusted
// flags. On failure nothing stays locked or referenced.
int vn_open_cred(struct nameidata *ndp, int *flagp, int cmode, struct ucred *cred, int fdidx)
{
	struct thread *td = ndp->ni_cnd.cn_thread;
	int fmode = *flagp;
	int error, vfslocked;
	struct vnode *vp;
	struct mount *mp;
restart:
	if (fmode & O_CREAT) {
		ndp->ni_cnd.cn_nameiop = NAMEI_CREATE;
		ndp->ni_cnd.cn_flags = LOCKDIR | LOCKRESULT | MPSAFELOOKUP;
		// An exclusive create must not follow a final symbolic link, since the link itself already
		// occupies the name.
		if ((fmode & (O_EXCL | O_NOFOLLOW)) == 0)
			ndp->ni_cnd.cn_flags |= FOLLOWLINK;
		bwillwrite();
		if ((error = namei(ndp)) != 0)
			return error;
		vfslocked = (ndp->ni_cnd.cn_flags & HOLDSGIANT) != 0;
		ndp->ni_cnd.cn_flags &= ~MPSAFELOOKUP;
		if (ndp->ni_vp == nullptr) {
			struct vattr vat = va_null;
			vat.va_type = VREG;
			vat.va_mode = (uint16_t)cmode;
			if (fmode & O_EXCL)
				vat.va_vaflags |= VA_EXCLUSIVE;
			// The parent directory is locked here, so sleeping through a suspension could stall
			// others that need it. The call therefore fails at once, and everything is released
			// before waiting.
			if (vn_start_write(ndp->ni_dvp, &mp, V_NOWAIT) != 0) {
				NDFREE(ndp, NDFREE_PATHBUFONLY);
				vput(ndp->ni_dvp);
				VFS_UNLOCK_GIANT(vfslocked);
				// With a null vnode, mp keeps the mount found by the failed call above. V_XSLEEP
				// only waits and counts no write, so none has to be finished. The lookup then
				// starts over because the name may have appeared in the meantime.
				if ((error = vn_start_write(nullptr, &mp, V_XSLEEP | PCATCH)) != 0)
					return error;
				goto restart;
			}
			VOP_LEASE(ndp->ni_dvp, td, cred, LEASE_WRITE);
			error = mac_check_vnode_create(cred, ndp->ni_dvp, &ndp->ni_cnd, &vat);
			if (error == 0)
				error = VOP_CREATE(ndp->ni_dvp, &ndp->ni_vp, &ndp->ni_cnd, &vat);
			// Lookup kept the name for the create only.
			NDFREE(ndp, NDFREE_PATHBUFONLY);
			vput(ndp->ni_dvp);
			vn_finished_write(mp);
			if (error != 0) {
				VFS_UNLOCK_GIANT(vfslocked);
				return error;
			}
			// A new file is already empty. O_CREAT stays set, and from here on it means that this
			// open made the file.
			fmode &= ~O_TRUNC;
			vp = ndp->ni_vp;
		} else {
			// When the name resolves to the directory itself, both pointers share one lock. vrele
			// drops the extra reference and keeps the vnode locked, where vput would unlock it.
			if (ndp->ni_dvp == ndp->ni_vp)
				vrele(ndp->ni_dvp);
			else
				vput(ndp->ni_dvp);
			ndp->ni_dvp = nullptr;
			vp = ndp->ni_vp;
			if (fmode & O_EXCL) {
				error = EEXIST;
				goto bad;
			}
			// The file already existed, so clearing O_CREAT brings back the access checks below.
			fmode &= ~O_CREAT;
		}
	} else {
		ndp->ni_cnd.cn_nameiop = NAMEI_LOOKUP;
		ndp->ni_cnd.cn_flags = LOCKRESULT | SHAREDRESULT | MPSAFELOOKUP |
		    ((fmode & O_NOFOLLOW) ? 0 : FOLLOWLINK);
		if ((error = namei(ndp)) != 0)
			return error;
		ndp->ni_cnd.cn_flags &= ~MPSAFELOOKUP;
		vfslocked = (ndp->ni_cnd.cn_flags & HOLDSGIANT) != 0;
		vp = ndp->ni_vp;
	}
	{
		if (vp->v_type == VLNK) {
			error = EMLINK;
			goto bad;
		}
		if (vp->v_type == VSOCK) {
			error = EOPNOTSUPP;
			goto bad;
		}
		int mode = 0;
		// Truncation needs write permission even on a read-only open. It is not done here; O_TRUNC
		// is left in *flagp for the caller.
		if (fmode & (FWRITE | O_TRUNC)) {
			if (vp->v_type == VDIR) {
				error = EISDIR;
				goto bad;
			}
			mode |= VWRITE;
		}
		if (fmode & FREAD)
			mode |= VREAD;
		if (fmode & O_APPEND)
			mode |= VAPPEND;
		if (fmode & O_CREAT)
			mode |= VOPEN_CREATE;
		if (fmode & O_FINGERPRINTED)
			mode |= VOPEN_FINGERPRINTED;
		// A write guard needs a file with no writers, and the guarding open may not write or
		// create either. The next test turns away later writers while the guard stands.
		if (fmode & O_WRITEGUARD) {
			if (vp->v_writecount > 0 || (mode & (VWRITE | VOPEN_CREATE))) {
				error = EPERM;
				goto bad;
			}
			mode |= VOPEN_WRITEGUARD;
		}
		if ((mode & (VWRITE | VOPEN_CREATE)) && (vp->v_vflag & VV_WRITEGUARD)) {
			error = EPERM;
			goto bad;
		}
		if ((error = mac_check_vnode_open(cred, vp, mode)) != 0)
			goto bad;
		// The creator skips the access check, so a file created with mode 0400 can still be opened
		// for writing by the call that made it.
		if ((fmode & O_CREAT) == 0) {
			if ((mode & VWRITE) && (error = vn_writechk(vp)) != 0)
				goto bad;
			// These bits describe the open rather than an access right, so they are stripped
			// before VOP_ACCESS.
			int amode = mode & ~(VOPEN_WRITEGUARD | VOPEN_CREATE | VOPEN_FINGERPRINTED);
			if (amode != 0 && (error = VOP_ACCESS(vp, amode, cred, td)) != 0)
				goto bad;
		}
		if ((error = VOP_OPEN(vp, fmode, cred, td, fdidx)) != 0)
			goto bad;
		// The guard and the writer count change only after VOP_OPEN succeeds, so a failed open has
		// nothing to undo. vn_close takes the count back when FWRITE is set.
		if (fmode & O_WRITEGUARD)
			vp->v_vflag |= VV_WRITEGUARD;
		if (fmode & FWRITE)
			vp->v_writecount++;
		*flagp = fmode;
		// With a real descriptor index Giant stays held if it was taken, and HOLDSGIANT in
		// cn_flags tells the caller to release it.
		if (fdidx == -1)
			VFS_UNLOCK_GIANT(vfslocked);
		return 0;
	}
bad:
	NDFREE(ndp, NDFREE_PATHBUFONLY);
	vput(vp);
	VFS_UNLOCK_GIANT(vfslocked);
	*flagp = fmode;
	// The reference is already gone, so the pointer is cleared to keep the caller from using or
	// releasing the vnode again.
	ndp->ni_vp = nullptr;
	return error;
}

// Refuses writes to a file whose text is being executed.
int vn_writechk(struct vnode *vp)
{
	return (vp->v_vflag & VV_TEXT) ? ETXTBSY : 0;
}

int vn_close(struct vnode *vp, int flags, struct ucred *file_cred, struct thread *td)
{
	struct mount *mp;
	vn_start_write(vp, &mp, V_WAIT);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (flags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, flags, file_cred, td);
	// A use count of 1 means the reference dropped below is the last, so the write guard ends with
	// it.
	if (vp->v_usecount == 1)
		vp->v_vflag &= ~VV_WRITEGUARD;
	vput(vp);
	vn_finished_write(mp);
	return error;
}

// The sequential-access score of an access at uio's offset, in I/O flag
// form: it grows with each access that continues the last one.
static int sequential_heuristic(struct uio *uio, struct file *fp)
{
	// Going back to offset 0 keeps an existing score, so rereading a file from the start still
	// counts as sequential.
	if ((uio->uio_offset == 0 && fp->seq_count > 0) || uio->uio_offset == fp->next_offset) {
		int tmpseq = fp->seq_count;
		// Rounds up to whole blocks: one byte adds 1, and BKVASIZE + 1 bytes add 2. The sum is
		// capped at IO_SEQMAX before being shifted into the flag bits.
		tmpseq += (uio->uio_resid + BKVASIZE - 1) / BKVASIZE;
		if (tmpseq > IO_SEQMAX)
			tmpseq = IO_SEQMAX;
		fp->seq_count = tmpseq;
		return fp->seq_count << IO_SEQSHIFT;
	}
	// One jump cuts a score of 5 to 1 and a second cuts it to 0.
	if (fp->seq_count > 1)
		fp->seq_count = 1;
	else
		fp->seq_count = 0;
	return 0;
}

int vn_rdwr(enum uio_rw rw, struct vnode *vp, void *base, int len, off_t offset, enum uio_seg segflg, int ioflg,
    struct ucred *active_cred, struct ucred *file_cred, int *aresid, struct thread *td)
{
	struct mount *mp = nullptr;
	int error = 0;
	// IO_NODELOCKED means the caller already holds the vnode lock and, for a write, has started
	// it, so both steps are skipped here and at the end.
	if ((ioflg & IO_NODELOCKED) == 0) {
		if (rw == UIO_WRITE && vp->v_type != VCHR &&
		    (error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0)
			return error;
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	}
	struct iovec aiov = {base, (uint32_t)len};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_resid = len;
	auio.uio_offset = offset;
	auio.uio_segflg = segflg;
	auio.uio_rw = rw;
	auio.uio_td = td;
	struct ucred *cred = file_cred != nullptr ? file_cred : active_cred;
	if (rw == UIO_READ)
		error = VOP_READ(vp, &auio, ioflg, cred);
	else
		error = VOP_WRITE(vp, &auio, ioflg, cred);
	// Without aresid the caller could not notice a short transfer, so it becomes EIO: asking for
	// 512 bytes where 500 remain leaves 12 and fails.
	if (aresid != nullptr)
		*aresid = auio.uio_resid;
	else if (auio.uio_resid != 0 && error == 0)
		error = EIO;
	if ((ioflg & IO_NODELOCKED) == 0) {
		if (rw == UIO_WRITE && vp->v_type != VCHR)
			vn_finished_write(mp);
		VOP_UNLOCK(vp, 0, td);
	}
	return error;
}

int vn_rdwr_inchunks(enum uio_rw rw, struct vnode *vp, void *base, size_t len, off_t offset,
    enum uio_seg segflg, int ioflg, struct ucred *active_cred, struct ucred *file_cred, size_t *aresid,
    struct thread *td)
{
	int error = 0;
	int iaresid = 0;
	do {
		// Chunks end on the file's 64 KiB boundaries, so the file system
		// sees whole blocks except at the ends.
		int chunk = MAXBSIZE - (int)((uint64_t)offset % MAXBSIZE);
		if ((size_t)chunk > len)
			chunk = (int)len;
		if (rw != UIO_READ && vp->v_type == VREG)
			bwillwrite();
		iaresid = 0;
		error = vn_rdwr(rw, vp, base, chunk, offset, segflg, ioflg, active_cred, file_cred, &iaresid, td);
		// The chunk is subtracted before the error test, and its unfinished part is added back
		// through iaresid. If 100000 bytes from offset 0 fail in the second chunk with 4464 left,
		// *aresid is 4464.
		len -= (size_t)chunk;
		if (error != 0)
			break;
		offset += chunk;
		base = (char *)base + chunk;
		uio_yield();
	} while (len != 0);
	if (aresid != nullptr)
		*aresid = len + (size_t)iaresid;
	return error;
}

static int vn_read(struct file *fp, struct uio *uio, struct ucred *active_cred, int flags, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	VOP_LEASE(vp, td, fp->cred, LEASE_READ);
	// A caller giving its own offset leaves fp->offset alone, so a shared lock will do. Otherwise
	// the exclusive lock also keeps two readers of one descriptor from using the same offset.
	if (flags & FOF_OFFSET)
		vn_lock(vp, (int)(LK_SHARED | LK_RETRY), td);
	else {
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		uio->uio_offset = fp->offset;
	}
	int ioflag = 0;
	if (fp->flags & FNONBLOCK)
		ioflag |= IO_NDELAY;
	if (fp->flags & O_DIRECT)
		ioflag |= IO_DIRECT;
	ioflag |= sequential_heuristic(uio, fp);
	int error = mac_check_vnode_read(active_cred, fp->cred, vp);
	if (error == 0)
		error = VOP_READ(vp, uio, ioflag, fp->cred);
	if ((flags & FOF_OFFSET) == 0)
		fp->offset = uio->uio_offset;
	fp->next_offset = uio->uio_offset;
	VOP_UNLOCK(vp, 0, td);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

static int vn_write(struct file *fp, struct uio *uio, struct ucred *active_cred, int flags, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	// This can sleep until dirty buffers are written out, which may need the vnode lock, so it
	// comes before the lock is taken.
	if (vp->v_type == VREG)
		bwillwrite();
	int ioflag = IO_UNIT;
	if (vp->v_type == VREG && (fp->flags & O_APPEND))
		ioflag |= IO_APPEND;
	if (fp->flags & FNONBLOCK)
		ioflag |= IO_NDELAY;
	if (fp->flags & O_DIRECT)
		ioflag |= IO_DIRECT;
	if ((fp->flags & O_FSYNC) || (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MF_SYNCHRONOUS)))
		ioflag |= IO_SYNC;
	struct mount *mp = nullptr;
	int error;
	// Character devices are not counted as writes. Their mp stays null, which vn_finished_write
	// ignores.
	if (vp->v_type != VCHR && (error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0) {
		VFS_UNLOCK_GIANT(vfslocked);
		return error;
	}
	VOP_LEASE(vp, td, fp->cred, LEASE_WRITE);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if ((flags & FOF_OFFSET) == 0)
		uio->uio_offset = fp->offset;
	ioflag |= sequential_heuristic(uio, fp);
	error = mac_check_vnode_write(active_cred, fp->cred, vp);
	if (error == 0)
		error = VOP_WRITE(vp, uio, ioflag, fp->cred);
	if ((flags & FOF_OFFSET) == 0)
		fp->offset = uio->uio_offset;
	fp->next_offset = uio->uio_offset;
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

static int vn_ioctl(struct file *fp, uint32_t com, void *data, struct ucred *active_cred, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	int error = ENOTTY;
	switch (vp->v_type) {
	case VREG:
	case VDIR:
		if (com == FIONREAD) {
			struct vattr vattr;
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			error = VOP_GETATTR(vp, &vattr, active_cred, td);
			VOP_UNLOCK(vp, 0, td);
			// The bytes left to read: size 1000 at offset 400 gives 600.
			if (error == 0)
				*(int *)data = (int)(vattr.va_size - (uint64_t)fp->offset);
		} else if (com == FIONBIO || com == FIOASYNC)
			error = 0;
		else
			error = VOP_IOCTL(vp, com, data, (int)fp->flags, active_cred, td);
		break;
	default:
		break;
	}
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

static int vn_poll(struct file *fp, int events, struct ucred *active_cred, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	mtx_lock(&Giant);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error = mac_check_vnode_poll(active_cred, fp->cred, vp);
	VOP_UNLOCK(vp, 0, td);
	// A refusal reports no events, not the errno as event bits.
	int revents = error == 0 ? VOP_POLL(vp, events, fp->cred, td) : 0;
	mtx_unlock(&Giant);
	return revents;
}

static int vn_kqfilter(struct file *fp, struct knote *kn)
{
	mtx_lock(&Giant);
	int error = VOP_KQFILTER(fp->vnode, kn);
	mtx_unlock(&Giant);
	return error;
}

int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error = vn_stat(vp, sb, active_cred, fp->cred, td);
	VOP_UNLOCK(vp, 0, td);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

// The vnode must be locked by the caller, as vn_statfile does. An error can leave sb partly
// filled, for instance when the size does not fit a signed offset.
int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *active_cred, struct ucred *file_cred, struct thread *td)
{
	struct vattr vattr;
	int error = mac_check_vnode_stat(active_cred, file_cred, vp);
	if (error == 0)
		error = VOP_GETATTR(vp, &vattr, active_cred, td);
	if (error != 0)
		return error;
	bzero(sb, sizeof(*sb));
	// A file system that supplies no device number gets the first word of its mount's id instead.
	if (vattr.va_fsid != VNOVAL32)
		sb->st_dev = vattr.va_fsid;
	else if (vp->v_mount != nullptr)
		sb->st_dev = (dev_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	sb->st_ino = vattr.va_fileid;
	mode_t mode = vattr.va_mode;
	switch (vattr.va_type) {
	case VREG: mode |= S_IFREG; break;
	case VDIR: mode |= S_IFDIR; break;
	case VBLK: mode |= S_IFBLK; break;
	case VCHR: mode |= S_IFCHR; break;
	case VLNK: mode |= S_IFLNK; break;
	case VSOCK: mode |= S_IFSOCK; break;
	case VFIFO: mode |= S_IFIFO; break;
	default: return EBADF;
	}
	sb->st_mode = mode;
	sb->st_nlink = (uint16_t)vattr.va_nlink;
	sb->st_uid = vattr.va_uid;
	sb->st_gid = vattr.va_gid;
	sb->st_rdev = vattr.va_rdev;
	if (vattr.va_size > (uint64_t)INT64_MAX)
		return EOVERFLOW;
	sb->st_size = (off_t)vattr.va_size;
	sb->st_atimespec = {vattr.va_atime.tv_sec, vattr.va_atime.tv_nsec};
	sb->st_mtimespec = {vattr.va_mtime.tv_sec, vattr.va_mtime.tv_nsec};
	sb->st_ctimespec = {vattr.va_ctime.tv_sec, vattr.va_ctime.tv_nsec};
	sb->st_birthtimespec = {vattr.va_birthtime.tv_sec, vattr.va_birthtime.tv_nsec};
	sb->st_blksize = PAGE_SIZE;
	sb->st_flags = vattr.va_flags;
	// The generation number is shown to the superuser only; others read 0.
	sb->st_gen = suser(td) == 0 ? vattr.va_gen : 0;
	sb->st_blocks = (int64_t)(vattr.va_bytes / S_BLKSIZE);
	return 0;
}

int vn_closefile(struct file *fp, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
	if (fp->flags & FHASLOCK) {
		struct flock lf = {};
		lf.l_whence = SEEK_SET;
		lf.l_start = 0;
		lf.l_len = 0;
		lf.l_type = F_UNLCK;
		(void)VOP_ADVLOCK(vp, fp, F_UNLCK, &lf, F_FLOCK);
	}
	// Switched before the vnode is released, so a later call through this file cannot reach a
	// vnode it no longer holds.
	fp->ops = &badfileops;
	int error = vn_close(vp, (int)fp->flags, fp->cred, td);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

// ---- Write suspension.

// The mount a write on vp counts on; none (and 0) for a vnode whose vector
// has no such operation, as the syncer's.
static int vn_writemount(struct vnode *vp, struct mount **mpp)
{
	// *mpp is left as it was, so a caller can name the mount directly by passing a null vnode.
	if (vp == nullptr)
		return 0;
	int error = VOP_GETWRITEMOUNT(vp, mpp);
	if (error != 0) {
		*mpp = nullptr;
		return error == EOPNOTSUPP ? 0 : error;
	}
	return 0;
}

// A return of 0 must be matched by vn_finished_write on the same mount, unless V_XSLEEP was given.
// On EWOULDBLOCK *mpp still names the mount, and vn_open_cred relies on that to wait for it.
int vn_start_write(struct vnode *vp, struct mount **mpp, int flags)
{
	int error = vn_writemount(vp, mpp);
	struct mount *mp = *mpp;
	if (error != 0 || mp == nullptr)
		return error;
	MNT_ILOCK(mp);
	while (mp->mnt_kern_flag & MKF_SUSPEND) {
		if (flags & V_NOWAIT) {
			MNT_IUNLOCK(mp);
			return EWOULDBLOCK;
		}
		// Sleeps on the channel that vfs_write_resume wakes. The mount lock is held again on
		// return, so the loop can test the flag once more. Signals end the wait only with PCATCH.
		error = msleep(&mp->mnt_flag, MNT_MTX(mp), (PUSER - 1) | (flags & PCATCH), "suspfs", 0);
		if (error != 0) {
			MNT_IUNLOCK(mp);
			return error;
		}
	}
	if ((flags & V_XSLEEP) == 0)
		mp->mnt_writeopcount++;
	MNT_IUNLOCK(mp);
	return 0;
}

// One write of a count ends; a suspender waits for the count's last.
static void mnt_write_done(struct mount *mp, int32_t *count, const char *negmsg)
{
	if (mp == nullptr)
		return;
	MNT_ILOCK(mp);
	(*count)--;
	if (*count < 0)
		panic("%s", negmsg);
	// The counter's own address is the sleep channel, so waiters for ordinary and secondary writes
	// are woken separately.
	if ((mp->mnt_kern_flag & MKF_SUSPEND) && *count <= 0)
		wakeup(count);
	MNT_IUNLOCK(mp);
}

void vn_finished_write(struct mount *mp)
{
	if (mp != nullptr)
		mnt_write_done(mp, &mp->mnt_writeopcount, "vn_finished_write: neg cnt");
}

int vn_start_secondary_write(struct vnode *vp, struct mount **mpp, int flags)
{
	int error;
retry:
	error = vn_writemount(vp, mpp);
	struct mount *mp = *mpp;
	if (error != 0 || mp == nullptr)
		return error;
	MNT_ILOCK(mp);
	// MKF_SUSPEND alone does not stop a secondary write, so these can still run while ordinary
	// writes are already held back and draining.
	if ((mp->mnt_kern_flag & (MKF_SUSPENDED | MKF_SUSPEND2)) == 0) {
		mp->mnt_secondary_writes++;
		mp->mnt_secondary_accwrites++;
		MNT_IUNLOCK(mp);
		return 0;
	}
	if (flags & V_NOWAIT) {
		MNT_IUNLOCK(mp);
		return EWOULDBLOCK;
	}
	// PDROP leaves the mount unlocked after the sleep, so the retry looks up the mount and locks
	// it again from the start.
	error = msleep(&mp->mnt_flag, MNT_MTX(mp), (PUSER - 1) | (flags & PCATCH) | PDROP, "suspfs", 0);
	if (error == 0)
		goto retry;
	return error;
}

void vn_finished_secondary_write(struct mount *mp)
{
	if (mp != nullptr)
		mnt_write_done(mp, &mp->mnt_secondary_writes, "vn_finished_secondary_write: neg cnt");
}

// Waits out a completed suspension without counting a write, so there is no finishing call to
// make. A given vnode overrides the mp argument.
int vn_write_suspend_wait(struct vnode *vp, struct mount *mp, int flags)
{
	if (vp != nullptr) {
		int error = vn_writemount(vp, &mp);
		if (error != 0)
			return error;
	}
	if (mp == nullptr)
		return 0;
	MNT_ILOCK(mp);
	if ((mp->mnt_kern_flag & MKF_SUSPENDED) == 0) {
		MNT_IUNLOCK(mp);
		return 0;
	}
	if (flags & V_NOWAIT) {
		MNT_IUNLOCK(mp);
		return EWOULDBLOCK;
	}
	return msleep(&mp->mnt_flag, MNT_MTX(mp), (PUSER - 1) | (flags & PCATCH) | PDROP, "suspfs", 0);
}

int vfs_write_suspend(struct mount *mp)
{
	struct thread *td = curthread;
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		MNT_IUNLOCK(mp);
		return 0;
	}
	// Set before waiting, so no new write can be counted and the count can only fall. The caller
	// must not hold a counted write itself, or the count would never reach zero.
	mp->mnt_kern_flag |= MKF_SUSPEND;
	if (mp->mnt_writeopcount > 0)
		(void)msleep(&mp->mnt_writeopcount, MNT_MTX(mp), (PUSER - 1) | PDROP, "suspwt", 0);
	else
		MNT_IUNLOCK(mp);
	// With writers drained, the file system flushes its data and settles into the suspended state.
	// If that fails, the suspension is undone so blocked writers are not left asleep.
	int error = mp->mnt_op->vfs_sync != nullptr ? VFS_SYNC(mp, MNT_SUSPEND, td) : 0;
	if (error != 0)
		vfs_write_resume(mp);
	return error;
}

void vfs_write_resume(struct mount *mp)
{
	MNT_ILOCK(mp);
	if (mp->mnt_kern_flag & MKF_SUSPEND) {
		mp->mnt_kern_flag &= ~(MKF_SUSPEND | MKF_SUSPEND2 | MKF_SUSPENDED);
		// Two groups may be asleep: a suspender waiting for the count to drain, and writers
		// waiting for the suspension to end.
		wakeup(&mp->mnt_writeopcount);
		wakeup(&mp->mnt_flag);
	}
	MNT_IUNLOCK(mp);
}

// ---- Extended attributes for kernel callers.

static void vn_kuio(struct uio *auio, struct iovec *aiov, void *buf, int len, enum uio_rw rw, struct thread *td)
{
	aiov->iov_base = buf;
	aiov->iov_len = (size_t)len;
	*auio = {};
	auio->uio_iov = aiov;
	auio->uio_iovcnt = 1;
	auio->uio_rw = rw;
	auio->uio_segflg = UIO_SYSSPACE;
	auio->uio_td = td;
	auio->uio_offset = 0;
	auio->uio_resid = len;
}

int vn_extattr_get(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int *buflen, char *buf,
    struct thread *td)
{
	struct uio auio;
	struct iovec iov;
	vn_kuio(&auio, &iov, buf, *buflen, UIO_READ, td);
	if ((ioflg & IO_NODELOCKED) == 0)
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, nullptr, td);
	if ((ioflg & IO_NODELOCKED) == 0)
		VOP_UNLOCK(vp, 0, td);
	// *buflen goes in as the buffer size and comes out as the bytes read: 64 with 54 left over
	// becomes 10. On error it is unchanged.
	if (error == 0)
		*buflen = *buflen - auio.uio_resid;
	return error;
}

// A kernel change of a vnode's attributes: a write started and the vnode
// locked, unless the caller holds the lock already.
static int vn_kchange_begin(struct vnode *vp, int ioflg, struct mount **mpp, struct thread *td)
{
	*mpp = nullptr;
	if (ioflg & IO_NODELOCKED)
		return 0;
	// No PCATCH, so a signal does not break the wait. A failure returns before the vnode is
	// locked, and vn_kchange_end must then not be called.
	int error = vn_start_write(vp, mpp, V_WAIT);
	if (error != 0)
		return error;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return 0;
}

static void vn_kchange_end(struct vnode *vp, int ioflg, struct mount *mp, struct thread *td)
{
	if (ioflg & IO_NODELOCKED)
		return;
	vn_finished_write(mp);
	VOP_UNLOCK(vp, 0, td);
}

int vn_extattr_set(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, int buflen, char *buf,
    struct thread *td)
{
	struct uio auio;
	struct iovec iov;
	vn_kuio(&auio, &iov, buf, buflen, UIO_WRITE, td);
	struct mount *mp;
	int error = vn_kchange_begin(vp, ioflg, &mp, td);
	if (error != 0)
		return error;
	error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, td);
	vn_kchange_end(vp, ioflg, mp, td);
	return error;
}

int vn_extattr_rm(struct vnode *vp, int ioflg, int attrnamespace, const char *attrname, struct thread *td)
{
	struct mount *mp;
	int error = vn_kchange_begin(vp, ioflg, &mp, td);
	if (error != 0)
		return error;
	error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, nullptr, td);
	// A file system without a delete operation is asked again through the set operation, where a
	// null uio stands for removal.
	if (error == EOPNOTSUPP)
		error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, nullptr, td);
	vn_kchange_end(vp, ioflg, mp, td);
	return error;
}
