// Opening vnodes by path and the descriptor operations of vnode files.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vfs_syscalls.h"

// Looks the path up and opens its vnode: returned locked in ndp->ni_vp.
// Only existing names open; the file systems here make no files.
int vn_open(struct nameidata *ndp, int *flagp, int cmode, int fdidx)
{
	struct componentname *cnp = &ndp->ni_cnd;
	struct thread *td = cnp->cn_thread;
	struct ucred *cred = td->td_ucred;
	int fmode = *flagp;
	(void)cmode;
	cnp->cn_nameiop = NAMEI_LOOKUP;
	cnp->cn_flags |= LOCKRESULT | MPSAFELOOKUP;
	int error = namei(ndp);
	if (error != 0)
		return error;
	int vfslocked = (cnp->cn_flags & HOLDSGIANT) != 0;
	NDFREE(ndp, NDFREE_KEEPRESULTREF | NDFREE_KEEPRESULTLOCK);
	struct vnode *vp = ndp->ni_vp;
	if ((fmode & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
		error = EEXIST;
		goto bad;
	}
	if (vp->v_type == VLNK) {
		error = EMLINK;
		goto bad;
	}
	if (vp->v_type == VSOCK) {
		error = EOPNOTSUPP;
		goto bad;
	}
	{
		int mode = 0;
		if (fmode & (FWRITE | O_TRUNC)) {
			if (vp->v_type == VDIR) {
				error = EISDIR;
				goto bad;
			}
			mode |= VWRITE;
		}
		if (fmode & FREAD)
			mode |= VREAD;
		if (mode != 0 && (error = VOP_ACCESS(vp, mode, cred, td)) != 0)
			goto bad;
	}
	if ((error = VOP_OPEN(vp, fmode, cred, td, fdidx)) != 0)
		goto bad;
	if (fmode & FWRITE)
		vp->v_writecount++;
	*flagp = fmode;
	if (vfslocked)
		cnp->cn_flags |= HOLDSGIANT;
	return 0;
bad:
	vput(vp);
	ndp->ni_vp = nullptr;
	if (vfslocked)
		mtx_unlock(&Giant);
	return error;
}

int vn_close(struct vnode *vp, int flags, struct ucred *file_cred, struct thread *td)
{
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (flags & FWRITE)
		vp->v_writecount--;
	int error = VOP_CLOSE(vp, flags, file_cred, td);
	vput(vp);
	return error;
}

int vn_stat(struct vnode *vp, struct stat *sb, struct ucred *cred, struct thread *td)
{
	struct vattr va;
	int error = VOP_GETATTR(vp, &va, cred, td);
	if (error != 0)
		return error;
	bzero(sb, sizeof(*sb));
	mode_t fmt;
	switch (vp->v_type) {
	case VREG: fmt = S_IFREG; break;
	case VDIR: fmt = S_IFDIR; break;
	case VCHR: fmt = S_IFCHR; break;
	case VLNK: fmt = S_IFLNK; break;
	case VSOCK: fmt = S_IFSOCK; break;
	case VFIFO: fmt = S_IFIFO; break;
	default: return EBADF;
	}
	sb->st_dev = va.va_fsid;
	sb->st_ino = va.va_fileid;
	sb->st_mode = (mode_t)(fmt | va.va_mode);
	sb->st_nlink = (uint16_t)va.va_nlink;
	sb->st_uid = va.va_uid;
	sb->st_gid = va.va_gid;
	sb->st_rdev = va.va_rdev;
	sb->st_size = (off_t)va.va_size;
	sb->st_atimespec = {va.va_atime.tv_sec, va.va_atime.tv_nsec};
	sb->st_mtimespec = {va.va_mtime.tv_sec, va.va_mtime.tv_nsec};
	sb->st_ctimespec = {va.va_ctime.tv_sec, va.va_ctime.tv_nsec};
	sb->st_blksize = va.va_blocksize;
	sb->st_blocks = (int64_t)(va.va_bytes / 512);
	return 0;
}

int vn_statfile(struct file *fp, struct stat *sb, struct ucred *active_cred, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error = vn_stat(vp, sb, active_cred, td);
	VOP_UNLOCK(vp, 0, td);
	return error;
}

int vn_closefile(struct file *fp, struct thread *td)
{
	struct vnode *vp = fp->vnode;
	fp->ops = &badfileops;
	return vn_close(vp, (int)fp->flags, fp->cred, td);
}

static int vn_rdwr_file(struct file *fp, struct uio *uio, struct ucred *cred, int flags, bool write)
{
	struct vnode *vp = fp->vnode;
	struct thread *td = uio->uio_td;
	if (!(flags & FOF_OFFSET))
		uio->uio_offset = fp->offset;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error;
	if (write) {
		struct vop_write_args a = {&vop_write_desc, vp, uio, 0, cred};
		error = VOP_WRITE_APV(vp->v_op, &a);
	} else {
		struct vop_read_args a = {&vop_read_desc, vp, uio, 0, cred};
		error = VOP_READ_APV(vp->v_op, &a);
	}
	if (!(flags & FOF_OFFSET))
		fp->offset = uio->uio_offset;
	fp->next_offset = uio->uio_offset;
	VOP_UNLOCK(vp, 0, td);
	return error;
}

static int vn_read(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *)
{
	return vn_rdwr_file(fp, uio, cred, flags, false);
}

static int vn_write(struct file *fp, struct uio *uio, struct ucred *cred, int flags, struct thread *)
{
	return vn_rdwr_file(fp, uio, cred, flags, true);
}

static int vn_ioctl(struct file *, uint32_t, void *, struct ucred *, struct thread *) { return ENOTTY; }

static int vn_poll(struct file *fp, int events, struct ucred *cred, struct thread *td)
{
	struct vop_poll_args a = {&vop_poll_desc, fp->vnode, events, cred, td};
	return VOP_POLL_APV(fp->vnode->v_op, &a);
}

static int vn_kqfilter(struct file *, struct knote *) { return EOPNOTSUPP; }

struct fileops vnops = {
	vn_read, vn_write, vn_ioctl, vn_poll, vn_kqfilter, vn_statfile, vn_closefile, DFLAG_PASSABLE | DFLAG_SEEKABLE,
};
