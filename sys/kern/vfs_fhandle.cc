// File handles: a file named by its mount's id and the file system's own
// id of it instead of a path. Only the superuser may turn one into a file.
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/lockf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_stat.h"
#include "sys/vnode.h"

// Gives the superuser handles for paths, and lets the superuser stat, statfs or open a file from a
// handle. A handle is built in getfh_common and comes back through fh_vnode, which finds the mount
// by id and has the file system turn its part into a locked vnode. fh_vnode succeeds with Giant
// held, so the calls built on it must let go of the vnode and then Giant on every path. Copies to
// the user program wait until both are released.
static const char *upath(uvaddr_t p) { return (const char *)(uintptr_t)p; }

static int getfh_common(struct thread *td, uvaddr_t path, uvaddr_t fhp, uint32_t follow)
{
	int error = suser(td);
	if (error != 0)
		return error;
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, follow | LOCKRESULT | MPSAFELOOKUP, UIO_USERSPACE, upath(path), td);
	if ((error = namei(&nd)) != 0)
		return error;
	int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *vp = nd.ni_vp;
	struct fhandle fh;
	// The whole structure is copied out, so whatever the file system leaves unfilled has to be
	// zero, not old stack contents.
	bzero(&fh, sizeof(fh));
	fh.fh_fsid = vp->v_mount->mnt_stat.f_fsid;
	error = VFS_VPTOFH(vp, &fh.fh_fid);
	vput(vp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error != 0 ? error : copyout(&fh, fhp, sizeof(fh));
}

int sys_getfh(struct thread *td, struct getfh_args *uap) { return getfh_common(td, uap->fname, uap->fhp, FOLLOWLINK); }

// Without FOLLOWLINK a final symbolic link gives the link's own handle, which sys_fhstat accepts
// but sys_fhopen refuses with EMLINK.
int sys_lgetfh(struct thread *td, struct getfh_args *uap) { return getfh_common(td, uap->fname, uap->fhp, 0); }

// The handle's vnode, locked, with Giant held; Giant is released on failure.
static int fh_vnode(struct thread *td, uvaddr_t ufhp, struct vnode **vpp)
{
	int error = suser(td);
	if (error != 0)
		return error;
	struct fhandle fh;
	if ((error = copyin(ufhp, &fh, sizeof(fh))) != 0)
		return error;
	mtx_lock(&Giant);
	struct mount *mp = vfs_getvfs(&fh.fh_fsid);
	if (mp == nullptr)
		error = ESTALE;
	else
		error = VFS_FHTOVP(mp, &fh.fh_fid, vpp);
	if (error != 0)
		mtx_unlock(&Giant);
	return error;
}

int sys_fhstat(struct thread *td, struct fhstat_args *uap)
{
	struct vnode *vp;
	int error = fh_vnode(td, uap->u_fhp, &vp);
	if (error != 0)
		return error;
	struct stat sb;
	error = vn_stat(vp, &sb, td->td_ucred, nullptr, td);
	vput(vp);
	mtx_unlock(&Giant);
	if (error != 0)
		return error;
	uint8_t b[STAT32_SIZE];
	stat_encode(&sb, b);
	return copyout(b, uap->sb, STAT32_SIZE);
}

int kern_fhstatfs(struct thread *td, uvaddr_t ufhp, struct statfs *buf)
{
	struct vnode *vp;
	int error = fh_vnode(td, ufhp, &vp);
	if (error != 0)
		return error;
	struct mount *mp = vp->v_mount;
	// The mount is referenced while the vnode is still held, because mp is used after vput, up to
	// the vfs_rel below.
	if (mp != nullptr)
		vfs_ref(mp);
	vput(vp);
	if (mp == nullptr) {
		mtx_unlock(&Giant);
		return EBADF;
	}
	error = prison_canseemount(td->td_ucred, mp);
	if (error == 0)
		error = __vfs_statfs(mp, &mp->mnt_stat, td);
	if (error == 0) {
		mp->mnt_stat.f_version = STATFS_VERSION;
		mp->mnt_stat.f_namemax = NAME_MAX;
		mp->mnt_stat.f_flags = mp->mnt_flag & MF_VISFLAGMASK;
		bcopy(&mp->mnt_stat, buf, sizeof(*buf));
	}
	vfs_rel(mp);
	mtx_unlock(&Giant);
	return error;
}

int sys_fhstatfs(struct thread *td, struct fhstatfs_args *uap)
{
	struct statfs sf;
	int error = kern_fhstatfs(td, uap->u_fhp, &sf);
	return error != 0 ? error : copyout(&sf, uap->buf, sizeof(sf));
}

// The checks of an open by handle; the vnode is locked.
static int fhopen_check(struct thread *td, struct vnode *vp, int fmode)
{
	if (vp->v_type == VLNK)
		return EMLINK;
	if (vp->v_type == VSOCK)
		return EOPNOTSUPP;
	int mode = 0;
	// Truncation counts as writing, so opening for reading with O_TRUNC still needs VWRITE and
	// fails on a directory.
	if (fmode & (FWRITE | O_TRUNC)) {
		if (vp->v_type == VDIR)
			return EISDIR;
		int error = vn_writechk(vp);
		if (error != 0)
			return error;
		mode |= VWRITE;
	}
	if (fmode & FREAD)
		mode |= VREAD;
	if (fmode & O_APPEND)
		mode |= VAPPEND;
	return mode != 0 ? VOP_ACCESS(vp, mode, td->td_ucred, td) : 0;
}

static int fhopen_truncate(struct thread *td, struct vnode *vp)
{
	// vn_start_write may sleep until a suspended file system takes writes again, and sleeping
	// there with the vnode locked could block the suspension itself. Both ways out lock the vnode
	// again, because sys_fhopen expects it locked.
	VOP_UNLOCK(vp, 0, td);
	struct mount *mp;
	int error = vn_start_write(vp, &mp, V_WAIT | PCATCH);
	if (error != 0) {
		vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		return error;
	}
	VOP_LEASE(vp, td, td->td_ucred, LEASE_WRITE);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	struct vattr va;
	vattr_null(&va);
	va.va_size = 0;
	error = VOP_SETATTR(vp, &va, td->td_ucred, td);
	vn_finished_write(mp);
	return error;
}

int sys_fhopen(struct thread *td, struct fhopen_args *uap)
{
	// FFLAGS adds one to the open mode: O_RDONLY, 0, becomes FREAD, and O_RDWR, 2, becomes 3, both
	// bits. Mode 3 becomes 4, which has neither bit and is refused. O_CREAT makes no sense for a
	// handle, which names an existing file.
	int fmode = (int)FFLAGS(uap->flags);
	if ((fmode & (FREAD | FWRITE)) == 0 || (fmode & O_CREAT))
		return EINVAL;
	struct vnode *vp;
	int error = fh_vnode(td, uap->u_fhp, &vp);
	if (error != 0)
		return error;
	error = fhopen_check(td, vp, fmode);
	if (error == 0 && (fmode & O_TRUNC))
		error = fhopen_truncate(td, vp);
	if (error == 0)
		error = VOP_OPEN(vp, fmode, td->td_ucred, td, -1);
	if (error != 0) {
		vput(vp);
		mtx_unlock(&Giant);
		return error;
	}
	if (fmode & FWRITE)
		vp->v_writecount++;
	struct file *fp;
	int indx;
	if ((error = falloc(td, &fp, &indx)) != 0) {
		if (fmode & FWRITE)
			vp->v_writecount--;
		vput(vp);
		mtx_unlock(&Giant);
		return error;
	}
	FILE_LOCK(fp);
	fp->vnode = vp;
	fp->data = vp;
	fp->flags = (uint32_t)(fmode & FMASK);
	fp->ops = &vnops;
	fp->type = DTYPE_VNODE;
	FILE_UNLOCK(fp);
	// From here the file owns the vnode reference and the write count, so a failure only unlocks
	// the vnode and leaves the rest to the last fdrop; a vput or a decrement here would count
	// twice.
	if ((error = vn_open_flock(fp, vp, fmode, td)) != 0) {
		VOP_UNLOCK(vp, 0, td);
		mtx_unlock(&Giant);
		fdclose(td->td_proc->p_fd, fp, indx, td);
		fdrop(fp, td);
		return error;
	}
	VOP_UNLOCK(vp, 0, td);
	// This drops the reference falloc gave to this function; the descriptor table keeps its own.
	fdrop(fp, td);
	mtx_unlock(&Giant);
	td->td_retval[0] = indx;
	return 0;
}
