// File-system calls on names: open, link, symlink, unlink, rename, mkdir,
// rmdir, mknod, readlink, the current and root directories, access tests,
// directory reading, offsets and revocation. Each is a lookup, a check or
// two and one vnode operation; the kern_ back ends take the path's space
// so kernel code can name paths too.
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"

// Read by change_root while it holds the descriptor table. 0 refuses the new root whenever a
// directory is open, 1 refuses it only if the process already has a root other than rootvnode, and
// any other value skips the test.
int chroot_allow_open_directories = 1;
SYSCTL_INT(_kern, OID_AUTO, chroot_allow_open_directories, CTLFLAG_RW, &chroot_allow_open_directories, 0, "");

// Only changes the type of a user address. The result must not be dereferenced here; it goes to
// the lookup together with UIO_USERSPACE, which says how to fetch it.
static inline const char *upath(uvaddr_t p) { return (const char *)(uintptr_t)p; }

static int vn_setsize(struct vnode *vp, off_t length, struct ucred *cred, struct thread *td);

// Drops Giant when the lookup came back holding it.
static void nd_giant_drop(struct nameidata *nd)
{
	// The flag is cleared before the unlock, so a second call on the same lookup does nothing. The
	// nameidata must not be set up again before this runs, or the record that Giant is held is
	// lost.
	if (nd->ni_cnd.cn_flags & HOLDSGIANT) {
		nd->ni_cnd.cn_flags &= ~HOLDSGIANT;
		mtx_unlock(&Giant);
	}
}

// Releases the directory and result of a create or delete lookup as the
// lookup left them (LOCKDIR, with or without LOCKRESULT).
static void nd_release(struct nameidata *nd)
{
	// The path buffer holds the component name that the directory operations read through ni_cnd,
	// so this may only run once the operation is done.
	NDFREE(nd, NDFREE_PATHBUFONLY);
	if (nd->ni_vp != nullptr) {
		// LOCKRESULT decides whether the result came back locked: vput unlocks and drops the
		// reference, vrele only drops the reference.
		if (nd->ni_cnd.cn_flags & LOCKRESULT)
			vput(nd->ni_vp);
		else
			vrele(nd->ni_vp);
	}
	if (nd->ni_dvp != nullptr) {
		// When the name resolved to the directory itself there are two references to one vnode but
		// a single lock. The directory then gives up only its reference, as a second unlock would
		// release a lock no longer held.
		if (nd->ni_dvp == nd->ni_vp)
			vrele(nd->ni_dvp);
		else
			vput(nd->ni_dvp);
	}
	// Cleared so that stale pointers to released vnodes can't be used or released twice.
	nd->ni_vp = nd->ni_dvp = nullptr;
}

// The write gate of the calls that restart: a write on the directory's
// mount started without waiting, the directory locked. A mount being
// suspended gets everything the lookup left released and a wait, with
// nothing held, for the suspension's end; *again then asks the caller to
// look the name up afresh, as the tree may have changed meanwhile.
static int nd_write_gate(struct nameidata *nd, struct mount **mpp, bool *again)
{
	*again = false;
	// Sleeping here would keep the directory locked for the whole suspension, and whoever is
	// suspending the mount may need that lock to finish. Hence V_NOWAIT, and EWOULDBLOCK instead
	// of a wait.
	int error = vn_start_write(nd->ni_dvp, mpp, V_NOWAIT);
	if (error == 0)
		return 0;
	// On every path from here on the lookup is gone. A caller that gets an error back must simply
	// return and not call nd_release itself.
	nd_release(nd);
	nd_giant_drop(nd);
	if (error != EWOULDBLOCK)
		return error;
	// V_XSLEEP waits without starting a write, so no vn_finished_write is owed for it. PCATCH lets
	// a signal end the wait, and the error then leaves *again false so the caller stops looping.
	error = vn_start_write(nullptr, mpp, V_XSLEEP | PCATCH);
	*again = error == 0;
	return error;
}

static int vop_call_symlink(struct vnode *dvp, struct vnode **vpp, struct componentname *cnp, struct vattr *vap,
    char *target)
{
	// Packs the arguments in the order of the operation's descriptor and calls through the
	// directory's own operation vector, as the other operation calls built by hand here do.
	struct vop_symlink_args a = {&vop_symlink_desc, dvp, vpp, cnp, vap, target};
	return VOP_SYMLINK_APV(dvp->v_op, &a);
}

// The lookup of a name to be made, through the write gate: the directory
// locked and a write started on its mount; an existing name EEXIST.
static int nd_create_lookup(struct thread *td, const char *path, int pathseg, uint32_t extra, struct nameidata *nd,
    struct mount **mpp)
{
	bool again;
	int error;
	do {
		// Throttles the caller when too many dirty buffers are outstanding. It may sleep, so it
		// comes before the lookup takes any vnode lock, and it is repeated on each pass.
		bwillwrite();
		// KEEPNAME makes the lookup keep its path buffer, because the operation that follows still
		// needs the last component. nd_release frees it.
		NDINIT(nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | MPSAFELOOKUP | extra, pathseg, path, td);
		// On success the directory is locked and ni_vp is null if the name is free. On any error
		// returned from this function nothing is held and no write is counted.
		if ((error = namei(nd)) != 0)
			return error;
		if (nd->ni_vp != nullptr) {
			nd_release(nd);
			nd_giant_drop(nd);
			return EEXIST;
		}
		error = nd_write_gate(nd, mpp, &again);
	} while (again);
	return error;
}

// ---- open.

int kern_open(struct thread *td, const char *path, int pathseg, int flags, int mode)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	// Both access bits set is not a valid mode: O_RDONLY, O_WRONLY and O_RDWR take the values 0, 1
	// and 2, so 3 is refused before a descriptor is allocated.
	if ((flags & O_ACCMODE) == O_ACCMODE)
		return EINVAL;
	int fflags = (int)FFLAGS(flags);
	struct file *fp;
	int indx;
	// The file comes back with two references, one owned by the descriptor table and one by this
	// function. Each exit below therefore ends in an fdrop, and the slot is already visible to
	// other threads while the open runs.
	int error = falloc(td, &fp, &indx);
	if (error != 0)
		return error;
	FILEDESC_LOCK_FAST(fdp);
	// The umask and the sticky bit are removed from the creation mode. With mode 01666 and a mask
	// of 022, the mask gives 01644 and the last step 0644.
	int cmode = ((mode & ~fdp->cmask) & 07777) & ~01000;
	FILEDESC_UNLOCK_FAST(fdp);
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK, pathseg, path, td);
	// Minus one means that no descriptor device has named a descriptor; a stale value from an
	// earlier open would otherwise be taken for a request to copy one.
	td->td_dupfd = -1;
	error = vn_open(&nd, &fflags, cmode, indx);
	if (error != 0) {
		// A device that opened into a descriptor of its own already owns it.
		if (error == ENXIO && fp->ops != &badfileops) {
			// Only this function's own reference goes; the table keeps the other one, so the
			// descriptor stays open for the caller.
			fdrop(fp, td);
			td->td_retval[0] = indx;
			return 0;
		}
		// A descriptor device's open names the descriptor the new one copies.
		if ((error == ENODEV || error == ENXIO) && td->td_dupfd >= 0) {
			int dfd = td->td_dupfd;
			// Reset before the copy so that the request is used once. If dupfdopen fails, control
			// goes on to the common cleanup with its error.
			td->td_dupfd = -1;
			error = dupfdopen(td, fdp, indx, dfd, fflags, error);
			if (error == 0) {
				fdrop(fp, td);
				td->td_retval[0] = indx;
				return 0;
			}
		}
		FILEDESC_LOCK(fdp);
		// While the open slept, another thread may have closed the slot or put another file in it.
		// Closing it unconditionally could take away that thread's descriptor.
		bool ours = fdp->files[indx] == fp;
		FILEDESC_UNLOCK(fdp);
		if (ours)
			fdclose(fdp, fp, indx, td);
		fdrop(fp, td);
		// An interrupted open is reported as EINTR, so the system call is not restarted behind the
		// caller's back.
		return error == ERESTART ? EINTR : error;
	}
	td->td_dupfd = -1;
	bool vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
	struct vnode *vp = nd.ni_vp;
	// Descriptor table first, then the file: the reference count has to be tested and the file
	// filled in without a close getting in between.
	FILEDESC_LOCK_FAST(fdp);
	FILE_LOCK(fp);
	// One reference left means it is this function's own and the table's is gone. The vnode was
	// never attached to the file, so the final fdrop would not close it; vn_close has to do that
	// here. The open itself succeeded, so the call still returns the index and 0.
	if (fp->ref_count == 1) {
		// Another thread closed the descriptor meanwhile.
		FILE_UNLOCK(fp);
		FILEDESC_UNLOCK_FAST(fdp);
		VOP_UNLOCK(vp, 0, td);
		vn_close(vp, fflags & FMASK, fp->cred, td);
		if (vfslocked)
			mtx_unlock(&Giant);
		fdrop(fp, td);
		td->td_retval[0] = indx;
		return 0;
	}
	fp->vnode = vp;
	// A device's open may have set its own data and operations on the file. Both are filled in
	// only when still unset, so that such a file keeps its own handlers.
	if (fp->data == nullptr)
		fp->data = vp;
	fp->flags = (uint32_t)(fflags & FMASK);
	if (fp->ops == &badfileops)
		fp->ops = &vnops;
	fp->seq_count = 1;
	fp->type = vp->v_type == VFIFO ? DTYPE_FIFO : DTYPE_VNODE;
	FILE_UNLOCK(fp);
	FILEDESC_UNLOCK_FAST(fdp);
	// Unlocked before the lock request and the truncation below, since both can sleep for a long
	// time.
	VOP_UNLOCK(vp, 0, td);
	if (flags & (O_EXLOCK | O_SHLOCK)) {
		// Start and length stay zero, which with SEEK_SET covers the whole file, however far it
		// grows. The file structure is the owner of the lock, so descriptors that share it share
		// the lock.
		struct flock lf = {};
		lf.l_whence = SEEK_SET;
		lf.l_type = (flags & O_EXLOCK) ? F_WRLCK : F_RDLCK;
		// With O_NONBLOCK a conflicting lock makes the open fail at once; otherwise F_WAIT sleeps
		// until the lock is granted.
		int type = F_FLOCK | ((flags & O_NONBLOCK) ? 0 : F_WAIT);
		error = VOP_ADVLOCK(vp, fp, F_SETLK, &lf, type);
		if (error == 0) {
			FILE_LOCK(fp);
			// Records on the file that it holds such a lock, which lets the close path know that
			// there is one to release.
			fp->flags |= FHASLOCK;
			FILE_UNLOCK(fp);
		}
	}
	// Truncation comes after the lock is granted, so an open that fails to get its lock leaves the
	// contents alone.
	if (error == 0 && (flags & O_TRUNC)) {
		struct mount *mp;
		// The write is started with the vnode unlocked, because V_WAIT may sleep through a
		// suspension. The vnode lock is taken only afterwards.
		if ((error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) == 0) {
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			error = vn_setsize(vp, 0, td->td_ucred, td);
			VOP_UNLOCK(vp, 0, td);
			vn_finished_write(mp);
		}
	}
	if (vfslocked)
		mtx_unlock(&Giant);
	if (error != 0) {
		// The descriptor is already installed at this point. fdclose takes it out of the table
		// with the table's reference, and the fdrop that follows gives up this function's own.
		fdclose(fdp, fp, indx, td);
		fdrop(fp, td);
		return error;
	}
	fdrop(fp, td);
	td->td_retval[0] = indx;
	return 0;
}

int sys_open(struct thread *td, struct open_args *uap)
{
	// Giant may already belong to the caller, which is no fault of the open. Only a change from
	// not owned to owned is reported.
	bool had_giant = mtx_owned(&Giant);
	int error = kern_open(td, upath(uap->path), UIO_USERSPACE, (int)uap->flags, (int)uap->mode);
	// A path whose lookup left Giant behind is named; the result stands.
	if (!had_giant && mtx_owned(&Giant)) {
		char path[MAXPATHLEN];
		size_t done;
		// The path is still in user space and may have become unreadable by now, in which case a
		// question mark is printed in its place.
		if (copyinstr(uap->path, path, sizeof(path), &done) != 0)
			strlcpy(path, "?", sizeof(path));
		printf("open: %s: %d\n", path, error);
	}
	return error;
}

int sys_ocreat(struct thread *td, struct ocreat_args *uap)
{
	return kern_open(td, upath(uap->path), UIO_USERSPACE, O_WRONLY | O_CREAT | O_TRUNC, (int)uap->mode);
}

// A lookup whose caller needs the vnode, not the name: the path buffer
// goes at once.
static int namei_path(struct nameidata *nd, uint32_t flags, int seg, const char *path, struct thread *td)
{
	// On success the caller owns a reference to ni_vp, plus its lock if LOCKRESULT was given, and
	// has to call nd_giant_drop once it is finished. On failure it owns nothing.
	NDINIT(nd, NAMEI_LOOKUP, flags, seg, path, td);
	int error = namei(nd);
	if (error == 0)
		NDFREE(nd, NDFREE_PATHBUFONLY);
	return error;
}

// ---- Names made in a directory.

// The create pattern: look the name up for creation, refuse an existing
// one, then one directory operation.
enum nd_make { MAKE_DIR, MAKE_NODE, MAKE_LINK };

// Runs one of three directory operations inside the state that nd_create_lookup sets up. vap must
// carry the type that fits what is made, and target is used only for MAKE_LINK.
static int kern_make(struct thread *td, const char *path, int pathseg, enum nd_make what, struct vattr *vap,
    char *target)
{
	struct nameidata nd;
	struct mount *mp;
	int error = nd_create_lookup(td, path, pathseg, what == MAKE_DIR ? WILLBEDIRECTORY : 0, &nd, &mp);
	if (error != 0)
		return error;
	// Starts as null so that a failed operation, or one that hands back no vnode, leaves nothing
	// to release.
	struct vnode *vp = nullptr;
	error = mac_check_vnode_create(td->td_ucred, nd.ni_dvp, &nd.ni_cnd, vap);
	if (error == 0 && what == MAKE_LINK)
		error = vop_call_symlink(nd.ni_dvp, &vp, &nd.ni_cnd, vap, target);
	else if (error == 0 && what == MAKE_DIR) {
		struct vop_mkdir_args a = {&vop_mkdir_desc, nd.ni_dvp, &vp, &nd.ni_cnd, vap};
		error = VOP_MKDIR_APV(nd.ni_dvp->v_op, &a);
	} else if (error == 0) {
		struct vop_mknod_args a = {&vop_mknod_desc, nd.ni_dvp, &vp, &nd.ni_cnd, vap};
		error = VOP_MKNOD_APV(nd.ni_dvp->v_op, &a);
	}
	// The new object comes back referenced and locked. No caller wants it, so both are given up at
	// once.
	if (error == 0 && vp != nullptr)
		vput(vp);
	// The name was free at lookup, so only the directory and the path buffer remain for
	// nd_release.
	nd.ni_vp = nullptr;
	nd_release(&nd);
	// Ends the write that the gate started, after the directory is unlocked. Without it a later
	// suspension of the mount would wait for this write for ever.
	vn_finished_write(mp);
	nd_giant_drop(&nd);
	return error;
}

static int masked_mode(struct thread *td, int mode, int mask)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	// The table lock gives a consistent read of the umask. For example mode 01777 with mask 0777
	// and umask 022 gives 0777 and then 0755, so mkdir drops the sticky and set-id bits, while
	// callers passing 07777 keep them.
	int m = (mode & mask) & ~fdp->cmask;
	FILEDESC_UNLOCK_FAST(fdp);
	return m;
}

int kern_mkdir(struct thread *td, const char *path, int segflg, int mode)
{
	struct vattr va;
	// Marks each attribute as not set, so the file system sees just the type and mode assigned
	// next.
	vattr_null(&va);
	va.va_type = VDIR;
	va.va_mode = (uint16_t)masked_mode(td, mode, 0777);
	return kern_make(td, path, segflg, MAKE_DIR, &va, nullptr);
}

int kern_mkfifo(struct thread *td, const char *path, int pathseg, int mode)
{
	struct vattr va;
	vattr_null(&va);
	va.va_type = VFIFO;
	va.va_mode = (uint16_t)masked_mode(td, mode, 07777);
	return kern_make(td, path, pathseg, MAKE_NODE, &va, nullptr);
}

int kern_mknod(struct thread *td, const char *path, int pathseg, int mode, int dev)
{
	int error;
	// Privilege is tested before the type is validated, so an unprivileged caller gets the
	// privilege error even for a type that would end in EINVAL. Character and block devices need
	// the superuser outside a jail; for the rest PRIV_ALLOWJAIL accepts a jailed one as well.
	switch (mode & S_IFMT) {
	case S_IFCHR:
	case S_IFBLK:
		error = suser(td);
		break;
	default:
		error = suser_cred(td->td_ucred, PRIV_ALLOWJAIL);
		break;
	}
	if (error != 0)
		return error;
	struct vattr va;
	vattr_null(&va);
	switch (mode & S_IFMT) {
	case S_IFMT: va.va_type = VBAD; break;
	case S_IFCHR: va.va_type = VCHR; break;
	case S_IFBLK: va.va_type = VBLK; break;
	case S_IFWHT: {
		// A whiteout: the directory's own operation, no attributes.
		struct nameidata nd;
		struct mount *mp;
		// The whiteout shares the create lookup, so a name that exists gives EEXIST and a failure
		// here leaves nothing to release.
		if ((error = nd_create_lookup(td, path, pathseg, 0, &nd, &mp)) != 0)
			return error;
		struct vop_whiteout_args a = {&vop_whiteout_desc, nd.ni_dvp, &nd.ni_cnd, 1};
		error = VOP_WHITEOUT_APV(nd.ni_dvp->v_op, &a);
		nd_release(&nd);
		vn_finished_write(mp);
		nd_giant_drop(&nd);
		return error;
	}
	// Regular files, directories and fifos end here; fifos have kern_mkfifo.
	default: return EINVAL;
	}
	va.va_mode = (uint16_t)masked_mode(td, mode, 07777);
	va.va_rdev = (uint32_t)dev;
	return kern_make(td, path, pathseg, MAKE_NODE, &va, nullptr);
}

int kern_symlink(struct thread *td, const char *path, const char *link, int segflg)
{
	// The link's text is fetched into kernel memory before any vnode is locked, so a page fault on
	// the user's address can't happen while the directory is held. The text is only stored, never
	// looked up.
	char *target = (char *)malloc(MAXPATHLEN, M_TEMP, M_WAITOK);
	size_t done;
	int error = copyinstrfrom(path, target, MAXPATHLEN, &done, segflg);
	if (error == 0) {
		struct vattr va;
		vattr_null(&va);
		va.va_type = VLNK;
		va.va_mode = (uint16_t)masked_mode(td, 0777, 0777);
		error = kern_make(td, link, segflg, MAKE_LINK, &va, target);
	}
	free(target, M_TEMP);
	return error;
}

int kern_link(struct thread *td, const char *path, const char *link, int segflg)
{
	bwillwrite();
	struct nameidata nd;
	// The existing file is looked up first and kept by reference alone. Holding its lock during
	// the second lookup could deadlock against a thread that takes the two in the other order.
	int error = namei_path(&nd, FOLLOWLINK | MPSAFELOOKUP, segflg, path, td);
	if (error != 0)
		return error;
	struct vnode *vp = nd.ni_vp;
	// The same nameidata serves the second lookup, and NDINIT will overwrite its flags, so Giant
	// has to be given back now.
	nd_giant_drop(&nd);
	if (vp->v_type == VDIR) {
		vrele(vp);
		return EPERM;
	}
	struct mount *mp;
	// Both locks are still free here, so this call can wait out a suspension directly and needs no
	// restart loop.
	if ((error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0) {
		vrele(vp);
		return error;
	}
	NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | MPSAFELOOKUP, segflg, link, td);
	if ((error = namei(&nd)) == 0) {
		if (nd.ni_vp != nullptr)
			error = EEXIST;
		else {
			// The directory is locked before the file. vp is known not to be a directory, so it
			// can't be the parent that this thread has locked already.
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			struct vop_link_args a = {&vop_link_desc, nd.ni_dvp, vp, &nd.ni_cnd};
			if ((error = mac_check_vnode_link(td->td_ucred, nd.ni_dvp, vp, &nd.ni_cnd)) == 0)
				error = VOP_LINK_APV(nd.ni_dvp->v_op, &a);
			VOP_UNLOCK(vp, 0, td);
		}
		nd_release(&nd);
		nd_giant_drop(&nd);
	}
	// Drops the reference from the first lookup, on success and on failure alike.
	vrele(vp);
	vn_finished_write(mp);
	return error;
}

// ---- Names removed.

// The delete pattern of unlink and rmdir: the name and its directory
// locked, the checks of the kind, one directory operation.
static int kern_remove(struct thread *td, const char *path, int pathseg, bool dir)
{
	struct nameidata nd;
	struct mount *mp;
	struct vnode *vp;
	bool again;
	int error;
	// Each pass starts from a fresh lookup. A refusal below sets error with again still false,
	// which ends the loop with the vnodes held, and the cleanup at the end releases them. A
	// failure of the gate returns directly, because the gate has already released everything.
	do {
		// No write counted until the gate lets one start.
		mp = nullptr;
		again = false;
		bwillwrite();
		NDINIT(&nd, NAMEI_DELETE, LOCKDIR | LOCKRESULT | MPSAFELOOKUP, pathseg, path, td);
		// A last component that the lookup refuses with EINVAL is reported as EPERM by unlink,
		// while rmdir passes EINVAL on.
		if ((error = namei(&nd)) != 0)
			return error == EINVAL && !dir ? EPERM : error;
		vp = nd.ni_vp;
		// The order decides which error wins: the wrong type first, then for rmdir a name that is
		// its own directory, such as a dot, then the root of a mounted file system, and last the
		// policy check.
		if (!dir && vp->v_type == VDIR)
			error = EPERM;
		else if (dir && vp->v_type != VDIR)
			error = ENOTDIR;
		else if (dir && nd.ni_dvp == vp)
			error = EINVAL;
		else if (vp->v_vflag & VV_ROOT)
			error = EBUSY;
		else if ((error = mac_check_vnode_delete(td->td_ucred, nd.ni_dvp, vp, &nd.ni_cnd)) != 0)
			break;
		else if ((error = nd_write_gate(&nd, &mp, &again)) != 0)
			return error;
	} while (again);
	if (error == 0 && dir) {
		struct vop_rmdir_args a = {&vop_rmdir_desc, nd.ni_dvp, vp, &nd.ni_cnd};
		error = VOP_RMDIR_APV(nd.ni_dvp->v_op, &a);
	} else if (error == 0) {
		struct vop_remove_args a = {&vop_remove_desc, nd.ni_dvp, vp, &nd.ni_cnd};
		error = VOP_REMOVE_APV(nd.ni_dvp->v_op, &a);
	}
	nd_release(&nd);
	// mp is still null if a check refused the name before the gate was reached, and names the
	// mount of the counted write otherwise.
	vn_finished_write(mp);
	nd_giant_drop(&nd);
	return error;
}

int kern_unlink(struct thread *td, const char *path, int pathseg) { return kern_remove(td, path, pathseg, false); }

int kern_rmdir(struct thread *td, const char *path, int pathseg) { return kern_remove(td, path, pathseg, true); }

// The source side of a rename that goes no further, both unlocked.
static void rename_release_from(struct nameidata *fromnd)
{
	// Both vnodes must be unlocked already, as only references are dropped. SAVESTART made the
	// lookup hold the starting directory too, hence the third release.
	NDFREE(fromnd, NDFREE_PATHBUFONLY);
	vrele(fromnd->ni_dvp);
	vrele(fromnd->ni_vp);
	if (fromnd->ni_startdir != nullptr)
		vrele(fromnd->ni_startdir);
	nd_giant_drop(fromnd);
}

int kern_rename(struct thread *td, const char *from, const char *to, int pathseg)
{
	struct nameidata fromnd, tond;
	bwillwrite();
	// The source is locked only for the lookup and the policy check. It is then held by references
	// alone, so the target lookup can walk through the same directories without deadlocking on
	// them.
	NDINIT(&fromnd, NAMEI_DELETE, LOCKDIR | LOCKRESULT | SAVESTART | MPSAFELOOKUP, pathseg, from, td);
	int error = namei(&fromnd);
	if (error != 0)
		return error;
	error = mac_check_vnode_rename_from(td->td_ucred, fromnd.ni_dvp, fromnd.ni_vp, &fromnd.ni_cnd);
	VOP_UNLOCK(fromnd.ni_vp, 0, td);
	// If both are the same vnode there is a single lock, and it has just been released.
	if (fromnd.ni_dvp != fromnd.ni_vp)
		VOP_UNLOCK(fromnd.ni_dvp, 0, td);
	struct vnode *fvp = fromnd.ni_vp;
	// Nothing locked: the write may wait out a suspension.
	struct mount *mp;
	if (error != 0 || (error = vn_start_write(fvp, &mp, V_WAIT | PCATCH)) != 0) {
		rename_release_from(&fromnd);
		return error;
	}
	uint32_t tflags = LOCKDIR | LOCKRESULT | DONTCACHE | SAVESTART | MPSAFELOOKUP;
	// Tells the lookup that the target will be a directory, which allows a form of the name, such
	// as one with a trailing slash, that is refused for a plain file.
	if (fvp->v_type == VDIR)
		tflags |= WILLBEDIRECTORY;
	NDINIT(&tond, NAMEI_RENAME, tflags, pathseg, to, td);
	error = namei(&tond);
	if (error != 0) {
		if (error == EISDIR && fvp->v_type == VDIR)
			error = EINVAL;
		rename_release_from(&fromnd);
		vn_finished_write(mp);
		return error;
	}
	struct vnode *tdvp = tond.ni_dvp;
	struct vnode *tvp = tond.ni_vp;
	if (tvp != nullptr) {
		// A directory may replace only a directory, and a file only something that is not one. A
		// free target name skips both tests.
		if (fvp->v_type == VDIR && tvp->v_type != VDIR)
			error = ENOTDIR;
		else if (fvp->v_type != VDIR && tvp->v_type == VDIR)
			error = EISDIR;
	}
	if (error == 0)
		error = mac_check_vnode_rename_to(td->td_ucred, tdvp, tvp, fromnd.ni_dvp == tdvp, &tond.ni_cnd);
	// Two names of one file: nothing to do.
	bool same = error == 0 && fvp == tvp;
	if (error == 0 && !same) {
		// The rename operation takes over all four vnodes: it unlocks the target side and drops
		// the references of both sides, whether it succeeds or fails. The releases in the other
		// branch are for when it isn't called, and doing them in both cases would drop references
		// twice.
		struct vop_rename_args a = {&vop_rename_desc, fromnd.ni_dvp, fvp, &fromnd.ni_cnd, tdvp, tvp, &tond.ni_cnd};
		error = VOP_RENAME_APV(fromnd.ni_dvp->v_op, &a);
	} else {
		// The source side was unlocked earlier, so it needs vrele where the target side needs
		// vput. If target and directory are one vnode, the first vput has already removed its
		// lock.
		if (tvp != nullptr)
			vput(tvp);
		if (tdvp == tvp)
			vrele(tdvp);
		else
			vput(tdvp);
		vrele(fromnd.ni_dvp);
		vrele(fvp);
	}
	NDFREE(&tond, NDFREE_PATHBUFONLY);
	NDFREE(&fromnd, NDFREE_PATHBUFONLY);
	if (tond.ni_startdir != nullptr)
		vrele(tond.ni_startdir);
	if (fromnd.ni_startdir != nullptr)
		vrele(fromnd.ni_startdir);
	vn_finished_write(mp);
	// Each lookup records its own hold on Giant. The mutex can be held recursively, so each flag
	// is matched by one unlock.
	nd_giant_drop(&tond);
	nd_giant_drop(&fromnd);
	return error;
}

int sys_undelete(struct thread *td, struct undelete_args *uap)
{
	struct nameidata nd;
	struct mount *mp;
	bool again;
	int error;
	do {
		bwillwrite();
		// FINDWHITEOUT lets the lookup report a whiteout as WHITEOUTFOUND with no result vnode.
		// Only that combination can be undone; a name with a real file, or with no whiteout, gets
		// EEXIST.
		NDINIT(&nd, NAMEI_DELETE, LOCKDIR | FINDWHITEOUT | MPSAFELOOKUP, UIO_USERSPACE, upath(uap->path), td);
		if ((error = namei(&nd)) != 0)
			return error;
		if (nd.ni_vp != nullptr || !(nd.ni_cnd.cn_flags & WHITEOUTFOUND)) {
			nd_release(&nd);
			nd_giant_drop(&nd);
			return EEXIST;
		}
		// A write is counted only when this leaves error and again both clear, and the operation
		// below runs only then.
		error = nd_write_gate(&nd, &mp, &again);
	} while (again);
	if (error != 0)
		return error;
	struct vop_whiteout_args a = {&vop_whiteout_desc, nd.ni_dvp, &nd.ni_cnd, 2};
	error = VOP_WHITEOUT_APV(nd.ni_dvp->v_op, &a);
	nd_release(&nd);
	vn_finished_write(mp);
	nd_giant_drop(&nd);
	return error;
}

// ---- Links read.

int kern_readlink(struct thread *td, const char *path, int pathseg, char *buf, int bufseg, int count)
{
	// The count becomes an unsigned length in the iovec, where a negative number would turn into a
	// very large one.
	if (count < 0)
		return EINVAL;
	struct nameidata nd;
	// Without FOLLOWLINK the lookup stops at the link itself, which is what has to be read.
	int error = namei_path(&nd, LOCKRESULT | MPSAFELOOKUP, pathseg, path, td);
	if (error != 0)
		return error;
	struct vnode *vp = nd.ni_vp;
	if (vp->v_type != VLNK)
		error = EINVAL;
	else {
		struct iovec aiov = {buf, (uint32_t)count};
		struct uio auio = {};
		auio.uio_iov = &aiov;
		auio.uio_iovcnt = 1;
		auio.uio_offset = 0;
		auio.uio_rw = UIO_READ;
		auio.uio_segflg = (enum uio_seg)bufseg;
		auio.uio_td = td;
		auio.uio_resid = count;
		error = VOP_READLINK(vp, &auio, td->td_ucred);
		// The residual is what was not filled. With a count of 1024 and a link text of 11 bytes it
		// ends at 1013, so 11 is returned. No terminating null is added here.
		td->td_retval[0] = count - auio.uio_resid;
	}
	vput(vp);
	nd_giant_drop(&nd);
	return error;
}

// ---- Current and root directories.

int change_dir(struct vnode *vp, struct thread *td)
{
	// The vnode must be locked by the caller and stays so in both outcomes. Nothing is installed:
	// this only tells whether the caller may search the directory.
	if (vp->v_type != VDIR)
		return ENOTDIR;
	return VOP_ACCESS(vp, VEXEC, td->td_ucred, td);
}

// Installs vp (referenced, unlocked) as the current directory.
static void set_cur_dir(struct thread *td, struct vnode *vp)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	// The caller's reference passes to the table, so no vref is taken. The old directory is
	// released after the unlock, because dropping a last reference can sleep.
	struct vnode *old = fdp->cur_dir;
	fdp->cur_dir = vp;
	FILEDESC_UNLOCK_FAST(fdp);
	if (old != nullptr)
		vrele(old);
}

int kern_chdir(struct thread *td, const char *path, int pathseg)
{
	struct nameidata nd;
	int error = namei_path(&nd, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, pathseg, path, td);
	if (error != 0)
		return error;
	if ((error = change_dir(nd.ni_vp, td)) != 0 || (error = mac_check_vnode_chdir(td->td_ucred, nd.ni_vp)) != 0) {
		vput(nd.ni_vp);
		nd_giant_drop(&nd);
		return error;
	}
	// Only the lock is given up; the reference from the lookup is the one that set_cur_dir stores.
	VOP_UNLOCK(nd.ni_vp, 0, td);
	set_cur_dir(td, nd.ni_vp);
	nd_giant_drop(&nd);
	return 0;
}

int getvnode(struct filedesc *fdp, int fd, struct file **fpp)
{
	if (fdp == nullptr)
		return EBADF;
	FILEDESC_LOCK_FAST(fdp);
	// The range test comes first, so a negative or too large number never indexes the array.
	struct file *fp = fd >= 0 && fd < fdp->nfiles ? fdp->files[fd] : nullptr;
	int error = 0;
	if (fp == nullptr)
		error = EBADF;
	else if (fp->vnode == nullptr || (fp->type != DTYPE_VNODE && fp->type != DTYPE_FIFO))
		error = EINVAL;
	else
		fhold(fp);
	FILEDESC_UNLOCK_FAST(fdp);
	*fpp = error == 0 ? fp : nullptr;
	return error;
}

int sys_fchdir(struct thread *td, struct fchdir_args *uap)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, (int)uap->fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->vnode;
	// The vnode needs its own reference before the file is dropped, since a close by another
	// thread could make that drop the last one.
	vref(vp);
	fdrop(fp, td);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (vp->v_type != VDIR)
		error = ENOTDIR;
	else if ((error = VOP_ACCESS(vp, VEXEC, td->td_ucred, td)) == 0)
		error = mac_check_vnode_chdir(td->td_ucred, vp);
	// The root of whatever is mounted on it, topmost first.
	while (error == 0 && vp->v_mountedhere != nullptr) {
		struct mount *mp = vp->v_mountedhere;
		if (vfs_busy(mp, 0, nullptr, td) != 0)
			continue;
		struct vnode *tdp;
		// The mount is kept busy until its root is referenced and locked. Only then is the covered
		// directory given up, so on an error vp is still the locked vnode that the cleanup
		// expects.
		error = VFS_ROOT(mp, (int)LK_EXCLUSIVE, &tdp, td);
		vfs_unbusy(mp, td);
		if (error != 0)
			break;
		vput(vp);
		vp = tdp;
	}
	if (error != 0) {
		vput(vp);
		return error;
	}
	VOP_UNLOCK(vp, 0, td);
	set_cur_dir(td, vp);
	return 0;
}

int change_root(struct vnode *vp, struct thread *td)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	// The scan for open directories and the change of root happen under one hold of this lock, so
	// no thread sharing the table can slip a directory in between them.
	FILEDESC_LOCK(fdp);
	if (chroot_allow_open_directories == 0 ||
	    (chroot_allow_open_directories == 1 && fdp->root_dir != rootvnode && fdp->root_dir != nullptr)) {
		for (int fd = 0; fd <= fdp->last_file; fd++) {
			struct file *fp = fdp->files[fd];
			if (fp != nullptr && fp->type == DTYPE_VNODE && fp->vnode != nullptr && fp->vnode->v_type == VDIR) {
				FILEDESC_UNLOCK(fdp);
				return EPERM;
			}
		}
	}
	struct vnode *old = fdp->root_dir;
	fdp->root_dir = vp;
	// The table takes its own reference, and a second one when the jail directory is set too. The
	// caller keeps the reference it came with and must release it itself. The jail directory is
	// set by the first change of root and left alone by later ones.
	vref(vp);
	if (fdp->jail_dir == nullptr) {
		fdp->jail_dir = vp;
		vref(vp);
	}
	FILEDESC_UNLOCK(fdp);
	if (old != nullptr)
		vrele(old);
	return 0;
}

int sys_chroot(struct thread *td, struct chroot_args *uap)
{
	int error = suser_cred(td->td_ucred, PRIV_ALLOWJAIL);
	if (error != 0)
		return error;
	struct nameidata nd;
	if ((error = namei_path(&nd, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_USERSPACE, upath(uap->path), td)) != 0)
		return error;
	if ((error = change_dir(nd.ni_vp, td)) != 0 || (error = mac_check_vnode_chroot(td->td_ucred, nd.ni_vp)) != 0) {
		vput(nd.ni_vp);
		nd_giant_drop(&nd);
		return error;
	}
	VOP_UNLOCK(nd.ni_vp, 0, td);
	// Called with the vnode unlocked but still referenced. Whether it succeeds or not, the
	// reference from the lookup is dropped next.
	error = change_root(nd.ni_vp, td);
	vrele(nd.ni_vp);
	nd_giant_drop(&nd);
	return error;
}

// ---- Access tests.

static int vn_access(struct vnode *vp, int user_flags, struct ucred *cred, struct thread *td)
{
	// Zero asks only whether the file exists, and the lookup that found the vnode has answered
	// that.
	if (user_flags == 0)
		return 0;
	// Moves the three request bits to the owner positions that the access modes use. Read and
	// write, 6, becomes 0600, and execute, 1, becomes 0100.
	int flags = (user_flags & 7) << 6;
	// A file being executed can't be written, whatever its mode bits say, so this is tested before
	// the permissions.
	if ((flags & VWRITE) && (vp->v_vflag & VV_TEXT))
		return ETXTBSY;
	return VOP_ACCESS(vp, flags, cred, td);
}

static int access_lookup(struct thread *td, const char *path, int pathseg, int flags, struct ucred *cred)
{
	struct nameidata nd;
	int error = namei_path(&nd, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, pathseg, path, td);
	if (error != 0)
		return error;
	// cred is used for the final check only. The walk along the path uses the thread's own
	// credential, which is why kern_access installs its copy on the thread as well.
	error = vn_access(nd.ni_vp, flags, cred, td);
	vput(nd.ni_vp);
	nd_giant_drop(&nd);
	return error;
}

// Checks with the real user and group, on a private copy of the
// credential installed for the lookup and the check.
int kern_access(struct thread *td, const char *path, int pathseg, int flags)
{
	struct ucred *cred = td->td_ucred;
	// Credentials are shared between threads and files, so the ids are changed on a copy. The
	// first group is the effective one.
	struct ucred *tmpcred = crdup(cred);
	tmpcred->cr_uid = cred->cr_ruid;
	tmpcred->cr_groups[0] = cred->cr_rgid;
	td->td_ucred = tmpcred;
	int error = access_lookup(td, path, pathseg, flags, tmpcred);
	// The original has to be back in place before the copy is freed, or the thread would be left
	// pointing at freed memory.
	td->td_ucred = cred;
	crfree(tmpcred);
	return error;
}

int sys_access(struct thread *td, struct access_args *uap)
{
	return kern_access(td, upath(uap->path), UIO_USERSPACE, (int)uap->flags);
}

int sys_eaccess(struct thread *td, struct eaccess_args *uap)
{
	return access_lookup(td, upath(uap->path), UIO_USERSPACE, (int)uap->flags, td->td_ucred);
}

// ---- Directories read.

// One readdir request of count bytes into buf (user or kernel space) at
// the file's offset: the offset it started at and the bytes placed.
static int kern_getdirentries(struct thread *td, int fd, void *buf, u_int count, enum uio_seg seg, long *basep,
    u_int *placed)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	// The descriptor must have been opened for reading; having the directory open is not enough.
	if ((fp->flags & FREAD) == 0) {
		fdrop(fp, td);
		return EBADF;
	}
	struct vnode *vp = fp->vnode;
	if (vp->v_type != VDIR) {
		fdrop(fp, td);
		return EINVAL;
	}
	// The residual is a signed 32-bit number, so a request of 0xffffffff is cut to 0x7fffffff. The
	// byte count is later worked out from the reduced value.
	if ((int)count < 0)
		count = 0x7fffffff;
	struct iovec aiov = {buf, count};
	struct uio auio = {};
	auio.uio_iov = &aiov;
	auio.uio_iovcnt = 1;
	auio.uio_rw = UIO_READ;
	auio.uio_segflg = seg;
	auio.uio_td = td;
	auio.uio_resid = (int32_t)count;
	// The vnode lock also covers reading and writing back the file offset, so two readers of one
	// descriptor don't get the same entries.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	off_t loff = auio.uio_offset = fp->offset;
	int eof = 0;
	struct vop_readdir_args a = {&vop_readdir_desc, vp, &auio, fp->cred, &eof, nullptr, nullptr};
	if ((error = mac_check_vnode_readdir(td->td_ucred, vp)) == 0)
		error = VOP_READDIR_APV(vp->v_op, &a);
	// The file system leaves the position of the next entry in the uio, in whatever form it uses.
	// It is stored even after an error, and is unchanged if the policy check refused.
	fp->offset = auio.uio_offset;
	VOP_UNLOCK(vp, 0, td);
	fdrop(fp, td);
	if (error != 0)
		return error;
	*basep = (long)loff;
	*placed = count - (u_int)auio.uio_resid;
	return 0;
}

static int copyout_base(long base, uvaddr_t basep)
{
	// User programs expect a 32-bit base, so only the low half of the offset is copied. A zero
	// address means that the caller doesn't want it.
	int32_t b = (int32_t)base;
	return basep != 0 ? copyout(&b, basep, sizeof(b)) : 0;
}

// Both user forms: getdents is getdirentries without the base.
static int getdirentries_user(struct thread *td, int fd, uvaddr_t buf, u_int count, uvaddr_t basep)
{
	long base;
	u_int placed;
	int error = kern_getdirentries(td, fd, (void *)(uintptr_t)buf, count, UIO_USERSPACE, &base, &placed);
	if (error == 0)
		error = copyout_base(base, basep);
	if (error == 0)
		td->td_retval[0] = (register_t)placed;
	return error;
}

int sys_getdirentries(struct thread *td, struct getdirentries_args *uap)
{
	return getdirentries_user(td, (int)uap->fd, uap->buf, uap->count, uap->basep);
}

// The old entry form: a 16-bit name length where the type and the name
// length bytes are, converted in a kernel buffer.
int sys_ogetdirentries(struct thread *td, struct ogetdirentries_args *uap)
{
	// The size comes from the user and a kernel buffer is allocated for it, so it is bounded
	// first. A count of zero still allocates one byte.
	if (uap->count > 64 * 1024)
		return EINVAL;
	char *buf = (char *)malloc(uap->count > 0 ? uap->count : 1, M_TEMP, M_WAITOK);
	long base;
	u_int placed;
	int error = kern_getdirentries(td, (int)uap->fd, buf, uap->count, UIO_SYSSPACE, &base, &placed);
	for (u_int at = 0; error == 0 && at + DIRENT_HEADER_SIZE <= placed;) {
		struct dirent *dp = (struct dirent *)(buf + at);
		// The next entry is found by adding this length, so a zero would keep the loop on the same
		// entry for ever.
		if (dp->d_reclen == 0) {
			error = EIO;
			break;
		}
		// The length moves to the lower byte and the upper one is cleared, in that order. A name
		// of 5 characters leaves the bytes 5 and 0, which a little-endian reader takes as the
		// 16-bit number 5.
		dp->d_type = dp->d_namlen;
		dp->d_namlen = 0;
		at += dp->d_reclen;
	}
	if (error == 0)
		error = copyout(buf, uap->buf, placed);
	free(buf, M_TEMP);
	if (error == 0)
		error = copyout_base(base, uap->basep);
	if (error == 0)
		td->td_retval[0] = (register_t)placed;
	return error;
}

int sys_getdents(struct thread *td, struct getdents_args *uap)
{
	return getdirentries_user(td, (int)uap->fd, uap->buf, uap->count, 0);
}

// ---- Offsets.

static int kern_lseek(struct thread *td, int fd, off_t offset, int whence)
{
	// The reference taken by fget is dropped when fp goes out of scope, which is why the returns
	// below need no fdrop.
	file_ref fp(td);
	int error = fget(td, fd, fp.out());
	if (error != 0)
		return error;
	if (!(fp->ops->fo_flags & DFLAG_SEEKABLE))
		return ESPIPE;
	struct vnode *vp = fp->vnode;
	// Character devices are exempt from the sign and overflow tests, so that positions in the
	// upper half of the 64-bit range, which look negative here, can be reached.
	bool chr = vp != nullptr && vp->v_type == VCHR;
	static constexpr off_t OFF_MAX = 0x7fffffffffffffffLL;
	switch (whence) {
	case SEEK_CUR:
		// Subtracting from the maximum tests the sum without computing it, as a signed overflow
		// would be undefined. With offset 10, a position above OFF_MAX - 10 is refused.
		if (!chr && (fp->offset < 0 || (offset > 0 && fp->offset > OFF_MAX - offset)))
			return EOVERFLOW;
		offset += fp->offset;
		break;
	case SEEK_END: {
		if (vp == nullptr)
			return EINVAL;
		struct vattr va;
		// The size is read under a shared lock and may change once the lock is dropped; the new
		// position reflects the size at that moment.
		vn_lock(vp, (int)(LK_SHARED | LK_RETRY), td);
		error = VOP_GETATTR(vp, &va, td->td_ucred, td);
		VOP_UNLOCK(vp, 0, td);
		if (error != 0)
			return error;
		if (!chr && offset > 0 && (off_t)va.va_size > OFF_MAX - offset)
			return EOVERFLOW;
		offset += (off_t)va.va_size;
		break;
	}
	case SEEK_SET:
		break;
	default:
		return EINVAL;
	}
	if (offset < 0 && !chr)
		return EINVAL;
	// Reached only after each test has passed, so a failed seek leaves the position where it was.
	fp->offset = offset;
	// The 64-bit result is returned in two 32-bit halves, low first. An offset of 0x100000010
	// gives 0x10 and 1.
	td->td_retval[0] = (register_t)(uint32_t)(uint64_t)offset;
	td->td_retval[1] = (register_t)(uint32_t)((uint64_t)offset >> 32);
	return 0;
}

int sys_lseek(struct thread *td, struct lseek_args *uap)
{
	// The low half is made unsigned before it is merged; otherwise a set top bit would extend into
	// the high half.
	off_t off = (off_t)((uint64_t)uap->offset_hi << 32 | (uint32_t)uap->offset_lo);
	return kern_lseek(td, (int)uap->fd, off, (int)uap->whence);
}

int sys_olseek(struct thread *td, struct olseek_args *uap)
{
	// The old form passes 32 bits, which are sign-extended so that backward seeks work: 0xfffffff6
	// becomes -10.
	return kern_lseek(td, (int)uap->fd, (off_t)(int32_t)uap->offset, (int)uap->whence);
}

// ---- Sizes and flushes.

static int vn_setsize(struct vnode *vp, off_t length, struct ucred *cred, struct thread *td)
{
	struct vattr va;
	// With the other attributes marked unset, this changes the size alone. The vnode must be
	// locked exclusively and a write started on its mount.
	vattr_null(&va);
	va.va_size = (uint64_t)length;
	struct vop_setattr_args a = {&vop_setattr_desc, vp, &va, cred, td};
	return VOP_SETATTR_APV(vp->v_op, &a);
}

int kern_truncate(struct thread *td, const char *path, int pathseg, off_t length)
{
	if (length < 0)
		return EINVAL;
	struct nameidata nd;
	int error = namei_path(&nd, FOLLOWLINK | MPSAFELOOKUP, pathseg, path, td);
	if (error != 0)
		return error;
	struct vnode *vp = nd.ni_vp;
	struct mount *mp;
	// The lookup asked for no lock on the result, so waiting for the mount here blocks nobody on
	// the vnode. The lock is taken afterwards.
	if ((error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0) {
		vrele(vp);
		nd_giant_drop(&nd);
		return error;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// The checks run under the lock that also covers the change, directory first, then whether the
	// vnode can be written at all, then the caller's permission.
	if (vp->v_type == VDIR)
		error = EISDIR;
	else if ((error = vn_writechk(vp)) == 0 && (error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td)) == 0)
		error = vn_setsize(vp, length, td->td_ucred, td);
	vput(vp);
	vn_finished_write(mp);
	nd_giant_drop(&nd);
	return error;
}

static int kern_ftruncate(struct thread *td, int fd, off_t length)
{
	if (length < 0)
		return EINVAL;
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, fd, &fp);
	if (error != 0)
		return error;
	// Permission was settled when the file was opened, so the open mode is tested here instead of
	// calling VOP_ACCESS, and the change is made with the credential saved in the file.
	if ((fp->flags & FWRITE) == 0) {
		fdrop(fp, td);
		return EINVAL;
	}
	struct vnode *vp = fp->vnode;
	struct mount *mp;
	if ((error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0) {
		fdrop(fp, td);
		return error;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (vp->v_type == VDIR)
		error = EISDIR;
	else if ((error = vn_writechk(vp)) == 0)
		error = vn_setsize(vp, length, fp->cred, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	fdrop(fp, td);
	return error;
}

// Joins two register halves; the low one is cut to 32 unsigned bits so that it can't disturb the
// high one.
static off_t off_of(u_register_t lo, u_register_t hi) { return (off_t)((uint64_t)hi << 32 | (uint32_t)lo); }

int sys_truncate(struct thread *td, struct truncate_args *uap)
{
	return kern_truncate(td, upath(uap->path), UIO_USERSPACE, off_of(uap->length_lo, uap->length_hi));
}

int sys_otruncate(struct thread *td, struct otruncate_args *uap)
{
	// Sign extension keeps a negative 32-bit length negative, so kern_truncate refuses it instead
	// of growing the file to nearly 4 GB.
	return kern_truncate(td, upath(uap->path), UIO_USERSPACE, (off_t)(int32_t)uap->length);
}

int sys_ftruncate(struct thread *td, struct ftruncate_args *uap)
{
	return kern_ftruncate(td, (int)uap->fd, off_of(uap->length_lo, uap->length_hi));
}

int sys_oftruncate(struct thread *td, struct oftruncate_args *uap)
{
	return kern_ftruncate(td, (int)uap->fd, (off_t)(int32_t)uap->length);
}

int sys_fsync(struct thread *td, struct fsync_args *uap)
{
	struct file *fp;
	int error = getvnode(td->td_proc->p_fd, (int)uap->fd, &fp);
	if (error != 0)
		return error;
	struct vnode *vp = fp->vnode;
	struct mount *mp;
	// Flushing writes to the file system too, so it counts as a write and waits out a suspension,
	// though the descriptor needn't be open for writing.
	if ((error = vn_start_write(vp, &mp, V_WAIT | PCATCH)) != 0) {
		fdrop(fp, td);
		return error;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	// MNT_WAIT makes the call return only when the writes are complete, so that their errors can
	// be reported.
	error = VOP_FSYNC(vp, MNT_WAIT, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	fdrop(fp, td);
	return error;
}

// ---- Revocation.

int sys_revoke(struct thread *td, struct revoke_args *uap)
{
	struct nameidata nd;
	int error = namei_path(&nd, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_USERSPACE, upath(uap->path), td);
	if (error != 0)
		return error;
	struct vnode *vp = nd.ni_vp;
	struct vattr va;
	if (vp->v_type != VCHR)
		error = EINVAL;
	else if ((error = VOP_GETATTR(vp, &va, td->td_ucred, td)) == 0) {
		// The owner of the device may revoke it; anyone else needs privilege, which a jailed
		// superuser has here too.
		if (td->td_ucred->cr_uid != va.va_uid)
			error = suser_cred(td->td_ucred, PRIV_ALLOWJAIL);
		// The lookup itself accounts for one reference, so a count of one means that nobody else
		// has the device and there is nothing to revoke.
		if (error == 0 && vcount(vp) > 1)
			error = VOP_REVOKE(vp, REVOKEALL);
	}
	vput(vp);
	nd_giant_drop(&nd);
	return error;
}

// ---- System-call entries of the name calls.

int sys_link(struct thread *td, struct link_args *uap)
{
	return kern_link(td, upath(uap->path), upath(uap->link), UIO_USERSPACE);
}

int sys_symlink(struct thread *td, struct symlink_args *uap)
{
	return kern_symlink(td, upath(uap->path), upath(uap->link), UIO_USERSPACE);
}

int sys_unlink(struct thread *td, struct unlink_args *uap) { return kern_unlink(td, upath(uap->path), UIO_USERSPACE); }

int sys_rename(struct thread *td, struct rename_args *uap)
{
	return kern_rename(td, upath(uap->from), upath(uap->to), UIO_USERSPACE);
}

int sys_mkdir(struct thread *td, struct mkdir_args *uap)
{
	return kern_mkdir(td, upath(uap->path), UIO_USERSPACE, (int)uap->mode);
}

int sys_rmdir(struct thread *td, struct rmdir_args *uap) { return kern_rmdir(td, upath(uap->path), UIO_USERSPACE); }

int sys_mknod(struct thread *td, struct mknod_args *uap)
{
	return kern_mknod(td, upath(uap->path), UIO_USERSPACE, (int)uap->mode, (int)uap->dev);
}

int sys_mkfifo(struct thread *td, struct mkfifo_args *uap)
{
	return kern_mkfifo(td, upath(uap->path), UIO_USERSPACE, (int)uap->mode);
}

int sys_readlink(struct thread *td, struct readlink_args *uap)
{
	return kern_readlink(td, upath(uap->path), UIO_USERSPACE, (char *)(uintptr_t)uap->buf, UIO_USERSPACE,
	    (int)uap->count);
}

int sys_chdir(struct thread *td, struct chdir_args *uap) { return kern_chdir(td, upath(uap->path), UIO_USERSPACE); }
