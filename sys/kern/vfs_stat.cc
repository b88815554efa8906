// The file-system calls about what describes a file or a file system:
// status in three layouts, statistics, the creation mask, path
// configuration, mode, owner, flags, times, size and the global sync.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/jail.h"
#include "sys/malloc.h"
#include "sys/mac.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_stat.h"
#include "sys/vm/uma.h"
#include "sys/vnode.h"

// Resolves user paths and descriptors to vnodes or mounts, does one operation and copies any
// answer back. The sys_ entries cast raw arguments and mostly pass them to kern_ functions or to
// on_path and on_fd, which hold the vnode or file, and Giant where needed, around a callback.
// Attribute changes go through vn_change_begin and vn_change_end, so the write on the mount opens
// before the vnode is locked and closes after it is unlocked. Statistics for a path or descriptor
// trade the vnode for a mount reference before the file system is asked.
static const char *upath(uvaddr_t p) { return (const char *)(uintptr_t)p; }

// On success the caller owns a reference on the file, with a non-null vnode, and must fdrop it. A
// descriptor of another type or without a vnode gives EINVAL; a bad descriptor passes on fget's
// error.
int vfs_getvnode_file(struct thread *td, int fd, struct file **fpp)
{
	struct file *fp;
	int error = fget(td, fd, &fp);
	if (error != 0)
		return error;
	if (fp->vnode == nullptr || (fp->type != DTYPE_VNODE && fp->type != DTYPE_FIFO)) {
		// fget has taken a reference, and the caller gets no pointer on this path, so it must be
		// dropped here.
		fdrop(fp, td);
		return EINVAL;
	}
	*fpp = fp;
	return 0;
}

// ---- Status.

static int stat_lookup(struct thread *td, const char *path, int pathseg, struct stat *sbp, uint32_t follow)
{
	struct nameidata nd;
	// LOCKRESULT brings the vnode back locked, which vn_stat needs and vput later undoes.
	// MPSAFELOOKUP allows the lookup to start without Giant.
	NDINIT(&nd, NAMEI_LOOKUP, follow | LOCKRESULT | SHAREDRESULT | MPSAFELOOKUP, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	// namei may return holding Giant for a file system that needs it. The answer is kept so that
	// the unlock at the end matches what was taken.
	int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	error = vn_stat(nd.ni_vp, sbp, td->td_ucred, nullptr, td);
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	vput(nd.ni_vp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

int kern_stat(struct thread *td, const char *path, int pathseg, struct stat *sbp)
{
	return stat_lookup(td, path, pathseg, sbp, FOLLOWLINK);
}

// Without FOLLOWLINK, a symbolic link as the last component is described itself instead of its
// target.
int kern_lstat(struct thread *td, const char *path, int pathseg, struct stat *sbp)
{
	return stat_lookup(td, path, pathseg, sbp, 0);
}

static int stat_out(struct thread *td, struct stat_args *uap, bool follow, void (*encode)(const struct stat *, uint8_t *),
    size_t len)
{
	struct stat sb;
	int error = follow ? kern_stat(td, upath(uap->path), 0, &sb) : kern_lstat(td, upath(uap->path), 0, &sb);
	if (error != 0)
		return error;
	// One buffer serves every layout, so an encoder must write at most STAT32_SIZE bytes and len
	// must not exceed that either.
	uint8_t b[STAT32_SIZE];
	encode(&sb, b);
	return copyout(b, uap->ub, len);
}

int sys_stat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, true, stat_encode, STAT32_SIZE); }
int sys_lstat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, false, stat_encode, STAT32_SIZE); }
int sys_nstat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, true, cvtnstat, STAT32_SIZE); }
int sys_nlstat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, false, cvtnstat, STAT32_SIZE); }
int sys_ostat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, true, cvtstat, OSTAT32_SIZE); }
int sys_olstat(struct thread *td, struct stat_args *uap) { return stat_out(td, uap, false, cvtstat, OSTAT32_SIZE); }

// ---- File-system statistics.

// The mount's statistics, refreshed from the file system unless cached
// ones are asked for, as the caller may see them: the id only for the
// superuser.
static int statfs_answer(struct mount *mp, struct statfs *out, bool refresh, struct thread *td)
{
	struct statfs *sp = &mp->mnt_stat;
	// These fields are set in the mount's own record before the file system is asked, so a cached
	// answer carries the current visible flags too.
	sp->f_version = STATFS_VERSION;
	sp->f_namemax = NAME_MAX;
	sp->f_flags = mp->mnt_flag & MF_VISFLAGMASK;
	if (refresh) {
		int error = __vfs_statfs(mp, sp, td);
		if (error != 0)
			return error;
	}
	// Copying comes before the hiding below, so that clearing the id and the jail's adjustments
	// touch the caller's copy and leave mnt_stat whole.
	bcopy(sp, out, sizeof(*out));
	if (suser(td) != 0) {
		bzero(&out->f_fsid, sizeof(out->f_fsid));
		prison_enforce_statfs(td->td_ucred, mp, out);
	}
	return 0;
}

// Consumes the mount reference its caller took, whether the policy check and the refresh succeed
// or fail.
static int statfs_of_mount(struct thread *td, struct mount *mp, struct statfs *buf)
{
	mtx_lock(&Giant);
	int error = mac_check_mount_stat(td->td_ucred, mp);
	if (error == 0)
		error = statfs_answer(mp, buf, true, td);
	vfs_rel(mp);
	mtx_unlock(&Giant);
	return error;
}

int kern_statfs(struct thread *td, const char *path, int pathseg, struct statfs *buf)
{
	mtx_lock(&Giant);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	// The mount is read and referenced while the vnode is still locked. After vput, this reference
	// is what keeps mp valid for statfs_of_mount.
	struct mount *mp = nd.ni_vp->v_mount;
	if (mp != nullptr)
		vfs_ref(mp);
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	vput(nd.ni_vp);
	mtx_unlock(&Giant);
	if (mp == nullptr)
		return EBADF;
	return statfs_of_mount(td, mp, buf);
}

int kern_fstatfs(struct thread *td, int fd, struct statfs *buf)
{
	struct file *fp;
	int error = vfs_getvnode_file(td, fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->vnode;
	mtx_lock(&Giant);
	// LK_RETRY grants the lock even on a vnode that has been reclaimed, so the doomed flag has to
	// be tested once the lock is held. Such a vnode yields no mount and ends in EBADF.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	struct mount *mp = (vp->v_iflag & VI_DOOMED) ? nullptr : vp->v_mount;
	if (mp != nullptr)
		vfs_ref(mp);
	VOP_UNLOCK(vp, 0, td);
	mtx_unlock(&Giant);
	fdrop(fp, td);
	if (mp == nullptr)
		return EBADF;
	return statfs_of_mount(td, mp, buf);
}

// Jailed callers reach quotas only while prisons may.
static int prison_quotas = 0;

int sys_quotactl(struct thread *td, struct quotactl_args *uap)
{
	if (jailed(td->td_ucred) && !prison_quotas)
		return EPERM;
	mtx_lock(&Giant);
	struct nameidata nd;
	// LOCKRESULT is absent, so the vnode comes back referenced but unlocked. That lets
	// vn_start_write sleep without a vnode lock held, and it is why the release is vrele and not
	// vput.
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, 0, upath(uap->path), td);
	int error = namei(&nd);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct mount *mp;
	// PCATCH lets a signal break the wait for a suspended file system; the error then goes back
	// before any quota operation runs.
	error = vn_start_write(nd.ni_vp, &mp, V_WAIT | PCATCH);
	vrele(nd.ni_vp);
	if (error != 0) {
		mtx_unlock(&Giant);
		return error;
	}
	// A vnode of no mount (a file system going away) has no quotas.
	error = mp == nullptr ? EBADF
			      : mp->mnt_op->vfs_quotactl(mp, (int)uap->cmd, (uid_t)uap->uid, (void *)(uintptr_t)uap->arg, td);
	vn_finished_write(mp);
	mtx_unlock(&Giant);
	return error;
}

int sys_statfs(struct thread *td, struct statfs_args *uap)
{
	struct statfs sf;
	int error = kern_statfs(td, upath(uap->path), 0, &sf);
	return error != 0 ? error : copyout(&sf, uap->buf, sizeof(sf));
}

int sys_fstatfs(struct thread *td, struct fstatfs_args *uap)
{
	struct statfs sf;
	int error = kern_fstatfs(td, (int)uap->fd, &sf);
	return error != 0 ? error : copyout(&sf, uap->buf, sizeof(sf));
}

// Puts the number of mounts in td_retval and fills in statistics if there is room. For a kernel
// caller with a nonzero bufsize it allocates the array, stores it in *buf and leaves freeing it to
// the caller. For a user caller *buf is a user address, reached through copyout.
int kern_getfsstat(struct thread *td, struct statfs **buf, size_t bufsize, enum uio_seg bufseg, int flags)
{
	// The division drops a partial entry: space for two and a half structures gives a cap of 2.
	size_t cap = (size_t)bufsize / sizeof(struct statfs);
	uvaddr_t sfsp = 0;
	struct statfs *ksp = nullptr;
	if (bufsize != 0 && bufseg == UIO_SYSSPACE) {
		// The kernel's caller gets an array of what there is room for.
		size_t mounts = 0;
		mtx_lock(&mountlist_mtx);
		struct mount *mp;
		TAILQ_FOREACH(mp, &mountlist, mnt_list)
			mounts++;
		mtx_unlock(&mountlist_mtx);
		size_t n = cap < mounts ? cap : mounts;
		// At least one entry is allocated, even when bufsize is too small for one and n is 0.
		ksp = (struct statfs *)malloc((n > 0 ? n : 1) * sizeof(struct statfs), M_TEMP, M_WAITOK);
		*buf = ksp;
		// The list was unlocked before the allocation and may have grown since, so the walk must
		// stop filling at the n entries that exist.
		cap = n;
	} else if (bufsize != 0 && bufseg == UIO_USERSPACE)
		sfsp = (uvaddr_t)(uintptr_t)*buf;
	bool room = ksp != nullptr || sfsp != 0;
	// Cached statistics only when exactly no-wait is asked.
	bool refresh = (flags & 3) != MNT_NOWAIT;
	size_t count = 0, filled = 0;
	mtx_lock(&Giant);
	mtx_lock(&mountlist_mtx);
	struct mount *nmp;
	for (struct mount *mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		// Mounts hidden by the jail or the policies, or that cannot be held without waiting, are
		// neither filled nor counted. mountlist_mtx is still held here, so the next link can be
		// read at once. A successful vfs_busy drops it, which is why the later paths take it
		// again.
		if (prison_canseemount(td->td_ucred, mp) != 0 || mac_check_mount_stat(td->td_ucred, mp) != 0 ||
		    vfs_busy(mp, MBF_NOWAIT, &mountlist_mtx, td) != 0) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			continue;
		}
		if (room && filled < cap) {
			struct statfs sf;
			// A mount whose statistics fail is left out of the count as well. Once the buffer is
			// full, mounts are counted without being asked.
			if (statfs_answer(mp, &sf, refresh, td) != 0) {
				mtx_lock(&mountlist_mtx);
				nmp = TAILQ_NEXT(mp, mnt_list);
				vfs_unbusy(mp, td);
				continue;
			}
			if (ksp != nullptr)
				ksp[filled] = sf;
			else {
				// copyout can fault and sleep, so it runs with mountlist_mtx released and the
				// mount kept by its busy hold.
				int error = copyout(&sf, sfsp + (uvaddr_t)(filled * sizeof(sf)), sizeof(sf));
				if (error != 0) {
					// mountlist_mtx is not held at this point, so just the busy hold and Giant are
					// undone. Entries copied earlier stay in the user's buffer.
					vfs_unbusy(mp, td);
					mtx_unlock(&Giant);
					return error;
				}
			}
			filled++;
		}
		count++;
		mtx_lock(&mountlist_mtx);
		// The next link is read after relocking the list but before vfs_unbusy, because the busy
		// hold is what keeps mp on the list while the lock was away.
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	mtx_unlock(&Giant);
	// With five visible mounts, a buffer for two returns 2, while a call with no buffer returns 5,
	// which a caller can use to size its next request.
	td->td_retval[0] = (register_t)(room && count > cap ? cap : count);
	return 0;
}

int sys_getfsstat(struct thread *td, struct getfsstat_args *uap)
{
	struct statfs *buf = (struct statfs *)(uintptr_t)uap->buf;
	// A null buffer or a size that is not positive becomes 0, which turns the call into a plain
	// count.
	size_t size = uap->buf != 0 && uap->bufsize > 0 ? (size_t)uap->bufsize : 0;
	return kern_getfsstat(td, &buf, size, UIO_USERSPACE, (int)uap->flags);
}

// ---- Creation mask and path configuration.

int sys_umask(struct thread *td, struct umask_args *uap)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	// Reading the old mask and storing the new one under one lock keeps threads that share the
	// table from getting a mask already replaced.
	FILEDESC_LOCK_FAST(fdp);
	td->td_retval[0] = fdp->cmask;
	fdp->cmask = (uint16_t)(uap->newmask & 07777);
	FILEDESC_UNLOCK_FAST(fdp);
	return 0;
}

int kern_pathconf(struct thread *td, const char *path, int pathseg, int name)
{
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	// The asynchronous I/O version is one value for the whole system, so the file system is not
	// asked, though the path must still resolve.
	if (name == _PC_ASYNC_IO)
		td->td_retval[0] = async_io_version;
	else
		error = VOP_PATHCONF(nd.ni_vp, name, &td->td_retval[0]);
	vput(nd.ni_vp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

int sys_pathconf(struct thread *td, struct pathconf_args *uap)
{
	return kern_pathconf(td, upath(uap->path), 0, (int)uap->name);
}

// ---- Mode, owner, flags, times, size.

// The vnode a path names, referenced and unlocked.
static int attr_lookup(struct thread *td, const char *path, int pathseg, uint32_t follow, struct vnode **vpp,
    int *vfslockedp)
{
	struct nameidata nd;
	// LOCKRESULT is left out because the callers open a write, which can sleep, before they lock
	// the vnode. On success the caller owes a vrele and then VFS_UNLOCK_GIANT with the stored
	// flag.
	NDINIT(&nd, NAMEI_LOOKUP, follow | MPSAFELOOKUP, pathseg, path, td);
	int error = namei(&nd);
	if (error != 0)
		return error;
	*vfslockedp = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	*vpp = nd.ni_vp;
	return 0;
}

// On success a write is open on *mpp and the vnode is locked exclusively until vn_change_end. On
// error neither is held, so vn_change_end must not be called.
int vn_change_begin(struct thread *td, struct vnode *vp, struct ucred *cred, struct mount **mpp)
{
	// This may wait for a suspended file system. Waiting with the vnode locked could block whoever
	// needs that vnode to finish the suspension, so the lock comes last.
	int error = vn_start_write(vp, mpp, V_WAIT | PCATCH);
	if (error != 0)
		return error;
	VOP_LEASE(vp, td, cred, LEASE_WRITE);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return 0;
}

void vn_change_end(struct thread *td, struct vnode *vp, struct mount *mp)
{
	// Undoes vn_change_begin in reverse, so the mount's write stays open as long as the vnode is
	// locked for it.
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
}

enum set_what { SET_MODE, SET_OWNER, SET_FLAGS };

// The policies' word on one kind of change, asked with the vnode locked.
static int mac_check_set(struct ucred *cred, struct vnode *vp, const struct vattr *va, enum set_what what)
{
	if (what == SET_MODE)
		return mac_check_vnode_setmode(cred, vp, va->va_mode);
	if (what == SET_OWNER)
		return mac_check_vnode_setowner(cred, vp, va->va_uid, va->va_gid);
	// SET_FLAGS is the fall-through case, so a new kind of change needs its own test above this
	// line.
	return mac_check_vnode_setflags(cred, vp, va->va_flags);
}

// One setattr of the fields va holds, inside a write on the vnode's mount.
static int setattr_in_write(struct thread *td, struct vnode *vp, struct vattr *va, struct ucred *cred,
    enum set_what what)
{
	struct mount *mp;
	int error = vn_change_begin(td, vp, cred, &mp);
	if (error != 0)
		return error;
	// A refusal by the policies skips the setattr but still passes through vn_change_end below.
	if ((error = mac_check_set(cred, vp, va, what)) == 0)
		error = VOP_SETATTR(vp, va, cred, td);
	vn_change_end(td, vp, mp);
	return error;
}

int setfmode(struct thread *td, struct vnode *vp, int mode)
{
	// va_null marks every attribute as not to be changed, so the setattr asks for the mode alone.
	struct vattr va = va_null;
	// File type bits a caller leaves in the mode are cut off: 0100644 becomes 0644.
	va.va_mode = (uint16_t)(mode & 07777);
	return setattr_in_write(td, vp, &va, td->td_ucred, SET_MODE);
}

int setfown(struct thread *td, struct vnode *vp, uid_t uid, gid_t gid)
{
	struct vattr va = va_null;
	va.va_uid = uid;
	va.va_gid = gid;
	return setattr_in_write(td, vp, &va, td->td_ucred, SET_OWNER);
}

int setfflags(struct thread *td, struct vnode *vp, int flags)
{
	// Device nodes' flags are the superuser's, before any write starts.
	if (vp->v_type == VCHR || vp->v_type == VBLK) {
		int error = suser_cred(td->td_ucred, PRIV_ALLOWJAIL);
		if (error != 0)
			return error;
	}
	struct vattr va = va_null;
	va.va_flags = (uint32_t)flags;
	return setattr_in_write(td, vp, &va, td->td_ucred, SET_FLAGS);
}

// Runs fn on the vnode of a path (follow: the last link too).
template <typename Fn>
static int on_path(struct thread *td, const char *path, int pathseg, bool follow, Fn fn)
{
	struct vnode *vp;
	int vfslocked;
	int error = attr_lookup(td, path, pathseg, follow ? FOLLOWLINK : 0, &vp, &vfslocked);
	if (error != 0)
		return error;
	// fn gets the vnode referenced but unlocked and must do its own locking, as the set functions
	// do through vn_change_begin.
	error = fn(vp);
	// Dropping the last reference can enter the file system, so Giant is released after it.
	vrele(vp);
	VFS_UNLOCK_GIANT(vfslocked);
	return error;
}

// Counterpart of on_path for a descriptor. fn receives the file, whose reference keeps the vnode
// alive until fn is done.
template <typename Fn>
static int on_fd(struct thread *td, int fd, Fn fn)
{
	struct file *fp;
	int error = vfs_getvnode_file(td, fd, &fp);
	if (error != 0)
		return error;
	// No lookup has run here that could have taken Giant, so it is taken explicitly if the vnode's
	// mount needs it.
	int vfslocked = VFS_LOCK_GIANT(fp->vnode->v_mount);
	error = fn(fp);
	VFS_UNLOCK_GIANT(vfslocked);
	fdrop(fp, td);
	return error;
}

int kern_chmod(struct thread *td, const char *path, int pathseg, int mode)
{
	return on_path(td, path, pathseg, true, [&](struct vnode *vp) { return setfmode(td, vp, mode); });
}

int sys_chmod(struct thread *td, struct chmod_args *uap) { return kern_chmod(td, upath(uap->path), 0, (int)uap->mode); }

int sys_lchmod(struct thread *td, struct chmod_args *uap)
{
	return on_path(td, upath(uap->path), 0, false, [&](struct vnode *vp) { return setfmode(td, vp, (int)uap->mode); });
}

int sys_fchmod(struct thread *td, struct fchmod_args *uap)
{
	return on_fd(td, (int)uap->fd, [&](struct file *fp) { return setfmode(td, fp->vnode, (int)uap->mode); });
}

// An id of -1, the standard way to leave that id alone, is cast to the largest value of its type
// and handed on as it is.
int kern_chown(struct thread *td, const char *path, int pathseg, int uid, int gid)
{
	return on_path(td, path, pathseg, true, [&](struct vnode *vp) { return setfown(td, vp, (uid_t)uid, (gid_t)gid); });
}

int kern_lchown(struct thread *td, const char *path, int pathseg, int uid, int gid)
{
	return on_path(td, path, pathseg, false, [&](struct vnode *vp) { return setfown(td, vp, (uid_t)uid, (gid_t)gid); });
}

int sys_chown(struct thread *td, struct chown_args *uap)
{
	return kern_chown(td, upath(uap->path), 0, (int)uap->uid, (int)uap->gid);
}

int sys_lchown(struct thread *td, struct chown_args *uap)
{
	return kern_lchown(td, upath(uap->path), 0, (int)uap->uid, (int)uap->gid);
}

int sys_fchown(struct thread *td, struct fchown_args *uap)
{
	return on_fd(td, (int)uap->fd,
	    [&](struct file *fp) { return setfown(td, fp->vnode, (uid_t)uap->uid, (gid_t)uap->gid); });
}

int sys_chflags(struct thread *td, struct chflags_args *uap)
{
	return on_path(td, upath(uap->path), 0, true, [&](struct vnode *vp) { return setfflags(td, vp, (int)uap->flags); });
}

int sys_lchflags(struct thread *td, struct chflags_args *uap)
{
	return on_path(td, upath(uap->path), 0, false, [&](struct vnode *vp) { return setfflags(td, vp, (int)uap->flags); });
}

int sys_fchflags(struct thread *td, struct fchflags_args *uap)
{
	return on_fd(td, (int)uap->fd, [&](struct file *fp) { return setfflags(td, fp->vnode, (int)uap->flags); });
}

// The caller's two times (seconds, microseconds each), or now for both. In
// user space tptr holds the user address; in kernel space it points to two
// timevals.
static int getutimes(const struct timeval *tptr, enum uio_seg tptrseg, struct timespec *tsp)
{
	if (tptr == nullptr) {
		struct timeval tv;
		microtime(&tv);
		tsp[0].tv_sec = tv.tv_sec;
		// Microseconds become nanoseconds: 250000 is stored as 250000000.
		tsp[0].tv_nsec = (int32_t)tv.tv_usec * 1000;
		tsp[1] = tsp[0];
		return 0;
	}
	int32_t sec[2], usec[2];
	if (tptrseg == UIO_SYSSPACE) {
		for (int i = 0; i < 2; i++) {
			sec[i] = (int32_t)tptr[i].tv_sec;
			usec[i] = (int32_t)tptr[i].tv_usec;
		}
	} else {
		// The user's record is four little-endian 32-bit words: seconds at bytes 0 and 8,
		// microseconds at bytes 4 and 12.
		uint8_t w[16];
		int error = copyin((uvaddr_t)(uintptr_t)tptr, w, sizeof(w));
		if (error != 0)
			return error;
		for (int i = 0; i < 2; i++) {
			sec[i] = (int32_t)le32dec(w + 8 * i);
			usec[i] = (int32_t)le32dec(w + 8 * i + 4);
		}
	}
	for (int i = 0; i < 2; i++) {
		// Negative or full-second fractions are refused. The limit also keeps the scaling below
		// within 32 bits, as 999999 * 1000 is 999999000.
		if (usec[i] < 0 || usec[i] > 999999)
			return EINVAL;
		tsp[i].tv_sec = sec[i];
		tsp[i].tv_nsec = usec[i] * 1000;
	}
	return 0;
}

// ts holds access time, modification time and, if numtimes is above 2, birth time. nullflag says
// that the caller asked for now instead of giving times.
static int setutimes(struct thread *td, struct vnode *vp, const struct timespec *ts, int numtimes, int nullflag)
{
	struct mount *mp;
	struct ucred *cred = td->td_ucred;
	int error = vn_change_begin(td, vp, cred, &mp);
	if (error != 0)
		return error;
	struct vattr va = va_null;
	// A modification time before the file's birth moves the birth back.
	bool setbirth = false;
	if (numtimes < 3) {
		struct vattr cur;
		// The vnode is already locked, so the birth time cannot change before the setattr. With a
		// birth at second 1000, a modification time of 900 moves it to 900, while 1100 leaves it.
		// If the attributes cannot be read, the birth time is left alone and the call goes on.
		if (VOP_GETATTR(vp, &cur, cred, td) == 0 &&
		    (ts[1].tv_sec < cur.va_birthtime.tv_sec ||
			(ts[1].tv_sec == cur.va_birthtime.tv_sec && ts[1].tv_nsec < cur.va_birthtime.tv_nsec)))
			setbirth = true;
	}
	va.va_atime = {(int32_t)ts[0].tv_sec, ts[0].tv_nsec};
	va.va_mtime = {(int32_t)ts[1].tv_sec, ts[1].tv_nsec};
	if (numtimes > 2)
		va.va_birthtime = {(int32_t)ts[2].tv_sec, ts[2].tv_nsec};
	else if (setbirth)
		va.va_birthtime = va.va_mtime;
	// Tells the file system that the times mean now, a case in which write access is customarily
	// enough and ownership is not required.
	if (nullflag)
		va.va_vaflags |= VA_UTIMES_NULL;
	if ((error = mac_check_vnode_setutimes(cred, vp, ts[0], ts[1])) == 0)
		error = VOP_SETATTR(vp, &va, cred, td);
	vn_change_end(td, vp, mp);
	return error;
}

static int utimes_path(struct thread *td, const char *path, int pathseg, const struct timeval *tptr,
    enum uio_seg tptrseg, bool follow)
{
	struct timespec ts[2];
	// Times are fetched and checked before the lookup, so a bad pointer or fraction fails with no
	// vnode or Giant to release.
	int error = getutimes(tptr, tptrseg, ts);
	if (error != 0)
		return error;
	// The null test looks at the caller's pointer, since ts is filled in either way and no longer
	// shows which case it was.
	return on_path(td, path, pathseg, follow,
	    [&](struct vnode *vp) { return setutimes(td, vp, ts, 2, tptr == nullptr); });
}

int kern_utimes(struct thread *td, const char *path, int pathseg, const struct timeval *tptr, enum uio_seg tptrseg)
{
	return utimes_path(td, path, pathseg, tptr, tptrseg, true);
}

int kern_lutimes(struct thread *td, const char *path, int pathseg, const struct timeval *tptr, enum uio_seg tptrseg)
{
	return utimes_path(td, path, pathseg, tptr, tptrseg, false);
}

int kern_futimes(struct thread *td, int fd, const struct timeval *tptr, enum uio_seg tptrseg)
{
	struct timespec ts[2];
	int error = getutimes(tptr, tptrseg, ts);
	if (error != 0)
		return error;
	return on_fd(td, fd, [&](struct file *fp) { return setutimes(td, fp->vnode, ts, 2, tptr == nullptr); });
}

// A user address of 0 becomes nullptr, which getutimes takes as a request for the current time.
static const struct timeval *utptr(uvaddr_t p) { return (const struct timeval *)(uintptr_t)p; }

int sys_utimes(struct thread *td, struct utimes_args *uap)
{
	return kern_utimes(td, upath(uap->path), 0, utptr(uap->tptr), UIO_USERSPACE);
}

int sys_lutimes(struct thread *td, struct utimes_args *uap)
{
	return kern_lutimes(td, upath(uap->path), 0, utptr(uap->tptr), UIO_USERSPACE);
}

int sys_futimes(struct thread *td, struct futimes_args *uap)
{
	return kern_futimes(td, (int)uap->fd, utptr(uap->tptr), UIO_USERSPACE);
}

// ---- The global sync.

static int sync_mount(struct mount *mp)
{
	struct thread *td = curthread;
	// With no vnode given, vn_start_write takes the mount from this pointer and may write to it,
	// so a copy is passed and mp stays usable.
	struct mount *wmp = mp;
	// V_NOWAIT makes a suspended file system count as skipped, so one such mount does not stall
	// the sync of the others.
	if ((mp->mnt_flag & MF_RDONLY) != 0 || vn_start_write(nullptr, &wmp, V_NOWAIT) != 0)
		return 0;
	MNT_ILOCK(mp);
	uint32_t asyncflag = mp->mnt_flag & MF_ASYNC;
	// The async flag is off during the flush so that the file system starts its writes instead of
	// treating them as delayable.
	mp->mnt_flag &= ~MF_ASYNC;
	MNT_IUNLOCK(mp);
	// Dirty mapped pages are pushed to the file system first, so that the sync after it can
	// include them.
	vfs_msync(mp, MNT_NOWAIT);
	if (mp->mnt_op->vfs_sync != nullptr)
		(void)VFS_SYNC(mp, MNT_NOWAIT, td);
	MNT_ILOCK(mp);
	// The saved bit is or-ed back in: a mount that was not async has 0 here and stays as it is.
	mp->mnt_flag |= asyncflag;
	MNT_IUNLOCK(mp);
	vn_finished_write(mp);
	return 1;
}

// Reports success whatever happens on single mounts. The flushes are started with MNT_NOWAIT, so
// writes may still be under way on return.
int sys_sync(struct thread *, struct sync_args *)
{
	mtx_lock(&Giant);
	vfs_each_busy_mount(sync_mount, false);
	mtx_unlock(&Giant);
	return 0;
}
