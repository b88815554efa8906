// The device file system's vnodes: directories, links and device nodes,
// and the descriptor operations of an open device, which go straight to
// the driver's switch.
#include "fs/devfs/devfs.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/filio.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/ttycom.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vfs_syscalls.h"

// Turns directory entries into vnodes and carries the calls made on them. Name operations work on
// the entry tree under the mount's dm_lock and end in devfs_allocv, which returns a locked vnode
// and drops that lock. Opening a device switches the descriptor to devfs_ops_f, so later reads,
// writes, ioctls and polls skip the vnode layer and reach the driver after devfs_fp_check. Entries
// and mount states carry hold counts because both can go away while a thread sleeps; the links
// between entry and vnode are guarded by devfs_de_interlock.
MALLOC_DECLARE(M_DEVFS);

// The count is a plain integer, changed with the mount lock held.
static inline void devfs_de_hold(struct devfs_dirent *de) { de->de_holdcnt++; }

// True means that the last hold is gone and the entry freed, so the caller may not touch it again.
static inline bool devfs_de_drop(struct devfs_dirent *de)
{
	if (--de->de_holdcnt == 0) {
		devfs_dirent_free(de);
		return true;
	}
	return false;
}

// Runs once the last hold is dropped and the lock released: sx_destroy needs a lock nobody owns.
void devfs_unmount_final(struct devfs_mount_state *dm)
{
	sx_destroy(&dm->dm_lock);
	free(dm, M_DEVFS);
}

// Drops the holds taken around a sleep: 1 when the entry was doomed
// meanwhile, 2 when the mount went away (its state freed, lock released),
// else 0. The mount lock is released when the entry is doomed or the caller
// asks.
static int devfs_allocv_drop_refs(int drop_dm_lock, struct devfs_mount_state *dm, struct devfs_dirent *de)
{
	// Read before the drop below, which may free the entry.
	int not_found = (de->de_flags & DE_DOOMED) ? 1 : 0;
	devfs_de_drop(de);
	// The vanished mount is tested first, so 2 is returned even when the entry was doomed as well.
	if (--dm->dm_holdcnt == 0) {
		sx_xunlock(&dm->dm_lock);
		devfs_unmount_final(dm);
		return 2;
	}
	if (not_found == 1 || drop_dm_lock)
		sx_xunlock(&dm->dm_lock);
	return not_found;
}

// The entry's vnode, locked exclusively. Called with the mount lock held
// exclusively; returns with it released.
int devfs_allocv(struct devfs_dirent *de, struct mount *mp, struct vnode **vpp, struct thread *td)
{
	struct devfs_mount_state *dm = VFSTODEVFS(mp);
	if (de->de_flags & DE_DOOMED) {
		sx_xunlock(&dm->dm_lock);
		return ENOENT;
	}
	// Each pass starts with dm_lock held and looks for a vnode the entry already has. When vget
	// fails because that vnode is going away, the loop tries again until devfs_reclaim has cleared
	// de_vnode, and then a new vnode is made below.
	for (;;) {
		// Both holds are needed because dm_lock is dropped further on: an unmount or a removal in
		// that gap can then take the entry or the state out of use, but not free it.
		devfs_de_hold(de);
		dm->dm_holdcnt++;
		mtx_lock(&devfs_de_interlock);
		struct vnode *vp = de->de_vnode;
		if (vp == nullptr) {
			mtx_unlock(&devfs_de_interlock);
			break;
		}
		// The vnode's interlock is taken before the entry interlock is let go, so the pointer just
		// read cannot go stale in between. LK_INTERLOCK passes it on to vget, which releases it.
		VI_LOCK(vp);
		mtx_unlock(&devfs_de_interlock);
		// devfs_lookup takes dm_lock with a vnode locked. Waiting for a vnode here with dm_lock
		// held would be the opposite order and could deadlock.
		sx_xunlock(&dm->dm_lock);
		int error = vget(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td);
		sx_xlock(&dm->dm_lock);
		// A nonzero answer means that dm_lock is already released, and perhaps dm freed, so this
		// path only gives back the vnode if vget got it.
		if (devfs_allocv_drop_refs(0, dm, de) != 0) {
			if (error == 0)
				vput(vp);
			return ENOENT;
		}
		if (error != 0)
			continue;
		sx_xunlock(&dm->dm_lock);
		*vpp = vp;
		return 0;
	}
	struct cdev *dev = nullptr;
	if (de->de_dirent->d_type == DT_CHR) {
		// An entry can outlive its device until the next population; no vnode is made for a device
		// that is no longer active. The argument 1 has the mount lock released as well.
		if (!(de->de_cdp->cdp_flags & CDP_ACTIVE)) {
			devfs_allocv_drop_refs(1, dm, de);
			return ENOENT;
		}
		dev = &de->de_cdp->cdp_c;
	}
	struct vnode *vp;
	int error = getnewvnode("devfs", mp, &devfs_vnodeops, &vp);
	if (error != 0) {
		devfs_allocv_drop_refs(1, dm, de);
		printf("devfs_allocv: failed to allocate new vnode\n");
		return error;
	}
	if (dev != nullptr) {
		vp->v_type = VCHR;
		VI_LOCK(vp);
		// The vnode takes its own reference on the device and adds its use count to the device's;
		// devfs_reclaim gives both back. The vnode's interlock keeps v_usecount steady while it is
		// added: with a count of 1, si_usecount rises by 1.
		dev_lock();
		dev_refl(dev);
		vp->v_rdev = dev;
		dev->si_usecount += vp->v_usecount;
		dev_unlock();
		VI_UNLOCK(vp);
		vp->v_op = &devfs_specops;
	} else if (de->de_dirent->d_type == DT_DIR)
		vp->v_type = VDIR;
	else if (de->de_dirent->d_type == DT_LNK)
		vp->v_type = VLNK;
	else
		vp->v_type = VBAD;
	// Both directions of the link are set in one step, so a thread that finds de_vnode finds
	// v_data set too.
	mtx_lock(&devfs_de_interlock);
	vp->v_data = de;
	de->de_vnode = vp;
	mtx_unlock(&devfs_de_interlock);
	// Released for the same lock order as above. The holds taken at the top of the loop carry
	// entry and state over the wait, and the check after it tells whether either went away.
	sx_xunlock(&dm->dm_lock);
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	mac_associate_vnode_devfs(mp, de, vp);
	sx_xlock(&dm->dm_lock);
	if (devfs_allocv_drop_refs(0, dm, de) != 0) {
		vput(vp);
		return ENOENT;
	}
	sx_xunlock(&dm->dm_lock);
	*vpp = vp;
	return 0;
}

// The directory entry a vnode stands for; a directory is its own.
static struct devfs_dirent *devfs_vp2de(struct vnode *vp)
{
	// Null once devfs_reclaim has cut the link; devfs_setlabel tests for that.
	return (struct devfs_dirent *)vp->v_data;
}

// The device's path below the mount's root, for the clone handlers; null
// when it would be longer than a device name may be.
static char *devfs_fqpn(char *buf, struct devfs_dirent *dd, struct componentname *cnp)
{
	// The path is built backwards from the end of buf, which must have SPECNAMELEN + 1 bytes. For
	// "b" in directory "a", with N for SPECNAMELEN: the terminator goes to N, "b" to N-1, the
	// slash to N-2 and "a" to N-3, and buf + N-3 is returned as "a/b".
	int i = SPECNAMELEN;
	buf[i] = '\0';
	i -= cnp->cn_namelen;
	if (i < 0)
		return nullptr;
	bcopy(cnp->cn_nameptr, buf + i, (size_t)cnp->cn_namelen);
	// Up to the root, whose ".." is itself.
	for (struct devfs_dirent *de = dd;;) {
		// Relies on every directory's list starting with "." and "..", in that order.
		struct devfs_dirent *dot = TAILQ_FIRST(&de->de_dlist);
		struct devfs_dirent *dotdot = TAILQ_NEXT(dot, de_list);
		if (dotdot->de_dir == de)
			break;
		i -= de->de_dirent->d_namlen + 1;
		if (i < 0)
			return nullptr;
		bcopy(de->de_dirent->d_name, buf + i, de->de_dirent->d_namlen);
		buf[i + de->de_dirent->d_namlen] = '/';
		de = dotdot->de_dir;
	}
	return buf + i;
}

using dev_clone_fn = void (*)(void *, struct ucred *, const char *, int, struct cdev **);

// Holds the mount state across a population; false (state gone, lock
// released) when the mount went away meanwhile.
static bool devfs_populate_held(struct devfs_mount_state *dm)
{
	// With no other sleeper the count goes from 1 to 2 here. If an unmount drops its own hold
	// during the call, the decrement below reaches 0 and this thread must free the state;
	// otherwise it returns to 1.
	dm->dm_holdcnt++;
	devfs_populate(dm);
	if (--dm->dm_holdcnt == 0) {
		sx_xunlock(&dm->dm_lock);
		devfs_unmount_final(dm);
		return false;
	}
	return true;
}

// Entered with dvp locked and dm_lock held. *dm_unlock stays true as long as the lock is still
// owned on return; paths that gave it away set it to false, because the caller must then not touch
// the mount state, which may be freed.
static int devfs_lookupx(struct vop_lookup_args *ap, bool *dm_unlock)
{
	struct componentname *cnp = ap->a_cnp;
	struct vnode *dvp = ap->a_dvp;
	struct vnode **vpp = ap->a_vpp;
	struct thread *td = cnp->cn_thread;
	uint32_t flags = cnp->cn_flags;
	uint32_t nameiop = cnp->cn_nameiop;
	struct devfs_mount_state *dm = VFSTODEVFS(dvp->v_mount);
	struct devfs_dirent *dd = devfs_vp2de(dvp);
	bool islastcn = (flags & LASTCOMPONENT) != 0;
	*vpp = nullptr;

	if (islastcn && nameiop == NAMEI_RENAME)
		return EOPNOTSUPP;
	if (dvp->v_type != VDIR)
		return ENOTDIR;
	// The root's ".." entry leads back to the root itself, so the tree cannot answer a step out of
	// the mount.
	if ((flags & DOTDOT) && (dvp->v_vflag & VV_ROOT))
		return EIO;
	int error = VOP_ACCESS(dvp, VEXEC, cnp->cn_cred, td);
	if (error != 0)
		return error;

	// The directory is already locked by the caller, so "." needs one more reference and no second
	// lock. Creating or deleting it is refused.
	if (cnp->cn_namelen == 1 && cnp->cn_nameptr[0] == '.') {
		if (islastcn && nameiop != NAMEI_LOOKUP)
			return EINVAL;
		*vpp = dvp;
		vref(dvp);
		return 0;
	}
	if (flags & DOTDOT) {
		if (islastcn && nameiop != NAMEI_LOOKUP)
			return EINVAL;
		struct devfs_dirent *de = TAILQ_FIRST(&dd->de_dlist);   // "."
		de = TAILQ_NEXT(de, de_list);                             // ".."
		de = de->de_dir;
		// The child is unlocked before its parent is locked. A look-up going down locks the parent
		// first, and two threads meeting in opposite directions would otherwise deadlock.
		VOP_UNLOCK(dvp, 0, td);
		error = devfs_allocv(de, dvp->v_mount, vpp, td);
		*dm_unlock = false;
		vn_lock(dvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		return error;
	}

	// Devices made since the last population have no entry in this mount yet, so the tree is
	// brought up to date before the search.
	if (!devfs_populate_held(dm)) {
		*dm_unlock = false;
		return ENOENT;
	}
	struct devfs_dirent *de = devfs_find(dd, cnp->cn_nameptr, cnp->cn_namelen);
	if (de == nullptr && nameiop == NAMEI_DELETE)
		return ENOENT;
	if (de == nullptr) {
		// A name nobody has may be made on demand by a cloning driver.
		char specname[SPECNAMELEN + 1];
		char *pname = devfs_fqpn(specname, dd, cnp);
		if (pname != nullptr) {
			struct cdev *cdev = nullptr;
			// The handlers make devices, which takes the device lock and
			// may sleep: the mount lock is not held across them.
			dm->dm_holdcnt++;
			sx_xunlock(&dm->dm_lock);
			// The handlers get the whole path below the root, not just the last name. One that
			// makes the device stores it in cdev; if it is still null afterwards, nobody claimed
			// the name.
			eventhandler_invoke<dev_clone_fn>("dev_clone", td->td_ucred, pname, (int)strlen(pname), &cdev);
			sx_xlock(&dm->dm_lock);
			if (--dm->dm_holdcnt == 0) {
				sx_xunlock(&dm->dm_lock);
				devfs_unmount_final(dm);
				*dm_unlock = false;
				return ENOENT;
			}
			if (cdev != nullptr) {
				// The new device gets its entry in this mount only through another population.
				if (!devfs_populate_held(dm)) {
					*dm_unlock = false;
					return ENOENT;
				}
				struct cdev_priv *cdp = cdev2priv(cdev);
				dev_lock();
				// The device's table may be too short for this mount's index. With cdp_maxdirent 0
				// and dm_idx 1, for instance, there is no slot to read and the name counts as not
				// found.
				de = dm->dm_idx <= cdp->cdp_maxdirent ? cdp->cdp_dirents[dm->dm_idx] : nullptr;
				dev_unlock();
			}
		}
	}
	// A hidden entry is treated like a missing one. EJUSTRETURN tells the caller that the last
	// name is free and that it may go on to create it.
	if (de == nullptr || (de->de_flags & DE_WHITEOUT)) {
		if ((nameiop == NAMEI_CREATE || nameiop == NAMEI_RENAME) && (flags & (LOCKDIR | WANTDIR)) &&
		    islastcn)
			return EJUSTRETURN;
		return ENOENT;
	}
	// Deleting needs write permission on the directory, on top of the search permission checked at
	// the start.
	if (nameiop == NAMEI_DELETE && islastcn) {
		error = VOP_ACCESS(dvp, VWRITE, cnp->cn_cred, td);
		if (error != 0)
			return error;
	}
	error = devfs_allocv(de, dvp->v_mount, vpp, td);
	*dm_unlock = false;
	// Directories go to the name cache so their paths can be named back
	// (__getcwd); look-ups here never read it.
	if (error == 0 && (*vpp)->v_type == VDIR && (cnp->cn_flags & CACHEENTRY))
		cache_enter(dvp, *vpp, cnp);
	return error;
}

static int devfs_lookup(void *v)
{
	struct vop_lookup_args *ap = (struct vop_lookup_args *)v;
	struct devfs_mount_state *dm = VFSTODEVFS(ap->a_dvp->v_mount);
	bool dm_unlock = true;
	sx_xlock(&dm->dm_lock);
	int error = devfs_lookupx(ap, &dm_unlock);
	if (dm_unlock)
		sx_xunlock(&dm->dm_lock);
	return error;
}

static int devfs_access(void *v)
{
	struct vop_access_args *ap = (struct vop_access_args *)v;
	struct vnode *vp = ap->a_vp;
	struct devfs_dirent *de = devfs_vp2de(vp);
	// For a directory, owner, mode and times are kept in the entry de_dir points to.
	// devfs_getattr, devfs_setattr and devfs_setlabel make the same step, and all of them have to
	// agree.
	if (vp->v_type == VDIR)
		de = de->de_dir;
	int error = vaccess(vp->v_type, de->de_mode, de->de_uid, de->de_gid, ap->a_mode, ap->a_cred, nullptr);
	// Success leaves here too; a plain refusal alone goes on to the terminal test.
	if (error != EACCES)
		return error;
	// A process may always reach its own controlling terminal.
	struct proc *p = ap->a_td->td_proc;
	PROC_LOCK(p);
	bool ctty = (p->p_flag & P_CONTROLT) && p->p_pgrp != nullptr && p->p_pgrp->pg_session != nullptr &&
	    p->p_pgrp->pg_session->s_ttyvp == de->de_vnode;
	PROC_UNLOCK(p);
	return ctty ? 0 : error;
}

// A time still at zero seconds becomes the boot time. It is written back into the entry or device,
// so later calls find it set. Microseconds are scaled: 250000 becomes 250000000 nanoseconds.
static void devfs_settime(struct timespec *ts, const struct timeval *boot)
{
	if (ts->tv_sec == 0) {
		ts->tv_sec = boot->tv_sec;
		ts->tv_nsec = boot->tv_usec * 1000;
	}
}

// The selector is 0 for the access time, 1 for the modification time and anything else for the
// change time. Seconds and nanoseconds are narrowed to 32 bits.
static void devfs_tsout(const struct timespec *ts, struct vattr *vap, int which)
{
	auto *t = which == 0 ? &vap->va_atime : which == 1 ? &vap->va_mtime : &vap->va_ctime;
	t->tv_sec = (int32_t)ts->tv_sec;
	t->tv_nsec = (int32_t)ts->tv_nsec;
}

static int devfs_getattr(void *v)
{
	struct vop_getattr_args *ap = (struct vop_getattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct devfs_dirent *de = devfs_vp2de(vp);
	if (vp->v_type == VDIR)
		de = de->de_dir;
	bzero(vap, sizeof(*vap));
	vattr_null(vap);
	vap->va_uid = de->de_uid;
	vap->va_gid = de->de_gid;
	vap->va_mode = de->de_mode;
	// The size of a link is the length of its target without the terminator: 4 for "null".
	if (vp->v_type == VLNK)
		vap->va_size = strlen(de->de_symlink);
	else if (vp->v_type == VDIR)
		vap->va_size = vap->va_bytes = 512;
	else
		vap->va_size = 0;
	if (vp->v_type != VDIR)
		vap->va_bytes = 0;
	vap->va_blocksize = 512;
	vap->va_type = vp->v_type;
	if (vp->v_type != VCHR) {
		devfs_settime(&de->de_atime, &boottime);
		devfs_settime(&de->de_mtime, &boottime);
		devfs_settime(&de->de_ctime, &boottime);
		devfs_tsout(&de->de_atime, vap, 0);
		devfs_tsout(&de->de_mtime, vap, 1);
		devfs_tsout(&de->de_ctime, vap, 2);
	} else {
		// A device's times live in the device and not in the entry, so all mounts that show it
		// report the same ones.
		struct cdev *dev = vp->v_rdev;
		devfs_settime(&dev->si_atime, &boottime);
		devfs_settime(&dev->si_mtime, &boottime);
		devfs_settime(&dev->si_ctime, &boottime);
		devfs_tsout(&dev->si_atime, vap, 0);
		devfs_tsout(&dev->si_mtime, vap, 1);
		devfs_tsout(&dev->si_ctime, vap, 2);
		// The device number reported is the inode number kept with the device.
		vap->va_rdev = cdev2priv(dev)->cdp_inode;
	}
	vap->va_gen = 0;
	vap->va_flags = 0;
	vap->va_nlink = (int16_t)de->de_links;
	vap->va_fileid = de->de_inode;
	vap->va_fsid = (uint32_t)vp->v_mount->mnt_stat.f_fsid.val[0];
	return 0;
}

static void devfs_tsin(struct timespec *ts, const decltype(vattr::va_atime) &t)
{
	ts->tv_sec = t.tv_sec;
	ts->tv_nsec = t.tv_nsec;
}

static int devfs_setattr(void *v)
{
	struct vop_setattr_args *ap = (struct vop_setattr_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vattr *vap = ap->a_vap;
	struct ucred *cred = ap->a_cred;
	// None of these can be changed here, so each has to carry its "not set" value. Flags of 0 pass
	// as well, which is what devfs_getattr reports.
	if (vap->va_type != VNON || vap->va_nlink != (int16_t)VNOVAL32 || vap->va_fsid != VNOVAL32 ||
	    vap->va_fileid != VNOVAL32 || vap->va_blocksize != VNOVAL32 || vap->va_rdev != VNOVAL32 ||
	    vap->va_bytes != ~(uint64_t)0 || vap->va_gen != VNOVAL32 || (vap->va_flags != VNOVAL32 && vap->va_flags != 0))
		return EINVAL;
	struct devfs_dirent *de = devfs_vp2de(vp);
	if (vp->v_type == VDIR)
		de = de->de_dir;
	int error = 0;
	bool changed = false;
	// The half that was not given keeps its present value, so a change of group alone arrives as
	// the old uid with a new gid.
	uid_t uid = vap->va_uid == VNOVAL32 ? de->de_uid : vap->va_uid;
	gid_t gid = vap->va_gid == VNOVAL32 ? de->de_gid : vap->va_gid;
	if (uid != de->de_uid || gid != de->de_gid) {
		// An owner may hand the entry to a group they belong to without privilege. If uid 1001
		// owns it and names one of their own groups, the test is false; naming uid 1002 as the new
		// owner makes it true and needs the superuser.
		if (cred->cr_uid != de->de_uid || uid != de->de_uid || !groupmember(gid, cred)) {
			if ((error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
				return error;
		}
		de->de_uid = uid;
		de->de_gid = gid;
		changed = true;
	}
	if (vap->va_mode != (uint16_t)VNOVAL32) {
		if (cred->cr_uid != de->de_uid && (error = suser_cred(cred, PRIV_ALLOWJAIL)) != 0)
			return error;
		// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 is stored
		// as 0644.
		de->de_mode = vap->va_mode & 07777;
		changed = true;
	}
	if (vap->va_atime.tv_sec != (int32_t)VNOVAL32 || vap->va_mtime.tv_sec != (int32_t)VNOVAL32) {
		// The owner may set chosen times. With VA_UTIMES_NULL, the request to set them to the
		// present, write permission is enough.
		if ((error = VOP_ACCESS(vp, VADMIN, cred, curthread)) != 0 &&
		    (!(vap->va_vaflags & VA_UTIMES_NULL) || (error = VOP_ACCESS(vp, VWRITE, cred, curthread)) != 0))
			return error;
		struct timespec *at = vp->v_type == VCHR ? &vp->v_rdev->si_atime : &de->de_atime;
		struct timespec *mt = vp->v_type == VCHR ? &vp->v_rdev->si_mtime : &de->de_mtime;
		if (vap->va_atime.tv_sec != (int32_t)VNOVAL32)
			devfs_tsin(at, vap->va_atime);
		if (vap->va_mtime.tv_sec != (int32_t)VNOVAL32)
			devfs_tsin(mt, vap->va_mtime);
		changed = true;
	}
	if (changed)
		getnanotime(vp->v_type == VCHR ? &vp->v_rdev->si_ctime : &de->de_ctime);
	return 0;
}

static int devfs_readdir(void *v)
{
	struct vop_readdir_args *ap = (struct vop_readdir_args *)v;
	struct uio *uio = ap->a_uio;
	if (ap->a_vp->v_type != VDIR)
		return ENOTDIR;
	if (uio->uio_offset < 0)
		return EINVAL;
	if (ap->a_ncookies != nullptr) {
		*ap->a_ncookies = 0;
		*ap->a_cookies = nullptr;
	}
	struct devfs_mount_state *dm = VFSTODEVFS(ap->a_vp->v_mount);
	sx_xlock(&dm->dm_lock);
	if (!devfs_populate_held(dm))
		return EIO;
	struct devfs_dirent *dd = devfs_vp2de(ap->a_vp);
	// off counts record lengths of the visible entries from the start on each call, and those
	// before uio_offset are passed over. With records of 12 bytes and an offset of 24, the first
	// two are skipped and the third is the first one copied.
	off_t off = 0;
	int error = 0;
	struct devfs_dirent *de;
	TAILQ_FOREACH(de, &dd->de_dlist, de_list) {
		if (de->de_flags & DE_WHITEOUT)
			continue;
		struct dirent *dp = de->de_dirent;
		// A directory entry reports the inode of the directory it leads to, so "." and ".." show
		// the number devfs_getattr gives for that directory.
		dp->d_fileno = dp->d_type == DT_DIR ? de->de_dir->de_inode : de->de_inode;
		// Records are not split. One that does not fit ends the call with off still pointing at
		// it.
		if (dp->d_reclen > uio->uio_resid)
			break;
		if (off >= uio->uio_offset) {
			// No cookies: a listing of devices restarts by offset.
			struct vop_readdir_args a = *ap;
			a.a_ncookies = nullptr;
			a.a_cookies = nullptr;
			error = vfs_read_dirent(&a, dp, off);
			if (error != 0)
				break;
		}
		off += dp->d_reclen;
	}
	sx_xunlock(&dm->dm_lock);
	uio->uio_offset = off;
	return error;
}

static int devfs_rread(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	if (ap->a_vp->v_type != VDIR)
		return EINVAL;
	// Reading a directory as a file yields the same records as listing it, without cookies.
	struct vop_readdir_args a = {&vop_readdir_desc, ap->a_vp, ap->a_uio, ap->a_cred, nullptr, nullptr, nullptr};
	return devfs_readdir(&a);
}

// The ruleset commands, on any directory or link of the mount.
static int devfs_rioctl(void *v)
{
	struct vop_ioctl_args *ap = (struct vop_ioctl_args *)v;
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td;
	// The descriptor holds no lock: keep an unmount from taking the
	// mount state away underneath.
	vn_lock(vp, (int)(LK_SHARED | LK_RETRY), td);
	// Checked only now that the lock is held: an unmount may have finished while this thread
	// waited, leaving the vnode doomed or the mount without its state.
	if ((vp->v_iflag & VI_DOOMED) || vp->v_mount == nullptr || VFSTODEVFS(vp->v_mount) == nullptr) {
		VOP_UNLOCK(vp, 0, td);
		return EBADF;
	}
	struct devfs_mount_state *dm = VFSTODEVFS(vp->v_mount);
	sx_xlock(&dm->dm_lock);
	if (!devfs_populate_held(dm)) {
		VOP_UNLOCK(vp, 0, td);
		return ENOENT;
	}
	int error = devfs_rules_ioctl(dm, ap->a_command, ap->a_data, td);
	sx_xunlock(&dm->dm_lock);
	VOP_UNLOCK(vp, 0, td);
	// Not a ruleset command: nothing else answers on a directory.
	if (error == ENOIOCTL)
		error = ENOTTY;
	return error;
}

static int devfs_readlink(void *v)
{
	struct vop_readlink_args *ap = (struct vop_readlink_args *)v;
	struct devfs_dirent *de = devfs_vp2de(ap->a_vp);
	// The terminator is not copied, which matches the size devfs_getattr reports.
	return uiomove(de->de_symlink, (int)strlen(de->de_symlink), ap->a_uio);
}

static int devfs_symlink(void *v)
{
	struct vop_symlink_args *ap = (struct vop_symlink_args *)v;
	struct thread *td = ap->a_cnp->cn_thread;
	int error = suser(td);
	if (error != 0)
		return error;
	struct devfs_mount_state *dm = VFSTODEVFS(ap->a_dvp->v_mount);
	struct devfs_dirent *dd = devfs_vp2de(ap->a_dvp);
	struct devfs_dirent *de = devfs_newdirent(ap->a_cnp->cn_nameptr, ap->a_cnp->cn_namelen);
	de->de_uid = 0;
	de->de_gid = 0;
	de->de_mode = 0755;
	de->de_inode = devfs_alloc_inode();
	de->de_dirent->d_type = DT_LNK;
	size_t len = strlen(ap->a_target) + 1;
	de->de_symlink = (char *)malloc(len, M_DEVFS, M_WAITOK);
	bcopy(ap->a_target, de->de_symlink, len);
	mac_create_devfs_symlink(td->td_ucred, ap->a_dvp->v_mount, dd, de);
	// The entry is complete before it is linked, since other threads can find it from here on. The
	// allocations, which may sleep, are done before the lock is taken; devfs_allocv releases it at
	// the end.
	sx_xlock(&dm->dm_lock);
	de->de_dir = dd;
	TAILQ_INSERT_TAIL(&dd->de_dlist, de, de_list);
	return devfs_allocv(de, ap->a_dvp->v_mount, ap->a_vpp, td);
}

// Only brings back a device's node that was removed (hidden).
static int devfs_mknod(void *v)
{
	struct vop_mknod_args *ap = (struct vop_mknod_args *)v;
	if (ap->a_vap->va_type != VCHR)
		return EOPNOTSUPP;
	struct vnode *dvp = ap->a_dvp;
	struct componentname *cnp = ap->a_cnp;
	struct devfs_mount_state *dm = VFSTODEVFS(dvp->v_mount);
	struct devfs_dirent *dd = devfs_vp2de(dvp);
	*ap->a_vpp = nullptr;
	sx_xlock(&dm->dm_lock);
	struct devfs_dirent *de = devfs_find(dd, cnp->cn_nameptr, cnp->cn_namelen);
	if (de == nullptr || !(de->de_flags & DE_WHITEOUT)) {
		sx_xunlock(&dm->dm_lock);
		return ENOENT;
	}
	// Clearing the flag is enough, because a hidden entry keeps its place in the list and its tie
	// to the device.
	de->de_flags &= ~DE_WHITEOUT;
	return devfs_allocv(de, dvp->v_mount, ap->a_vpp, cnp->cn_thread);
}

// A device's node is only hidden; a link a user made goes.
static int devfs_remove(void *v)
{
	struct vop_remove_args *ap = (struct vop_remove_args *)v;
	struct vnode *vp = ap->a_vp;
	struct devfs_mount_state *dm = VFSTODEVFS(vp->v_mount);
	sx_xlock(&dm->dm_lock);
	struct devfs_dirent *de = devfs_vp2de(vp);
	// Without a device behind it the entry can really go: it leaves the list first and is then
	// deleted. A device's entry stays in the list so that devfs_mknod can show it again.
	if (de->de_cdp == nullptr) {
		TAILQ_REMOVE(&de->de_dir->de_dlist, de, de_list);
		devfs_delete(dm, de, 1);
	} else
		de->de_flags |= DE_WHITEOUT;
	sx_xunlock(&dm->dm_lock);
	return 0;
}

static int devfs_reclaim(void *v)
{
	struct vop_reclaim_args *ap = (struct vop_reclaim_args *)v;
	struct vnode *vp = ap->a_vp;
	// Both directions are cut under the interlock devfs_allocv uses, so that thread sees either
	// the old vnode or none at all.
	mtx_lock(&devfs_de_interlock);
	struct devfs_dirent *de = devfs_vp2de(vp);
	if (de != nullptr) {
		de->de_vnode = nullptr;
		vp->v_data = nullptr;
	}
	mtx_unlock(&devfs_de_interlock);
	vnode_destroy_vobject(vp);
	if (vp->v_type != VCHR)
		return 0;
	// Takes back what devfs_allocv added: the use count under both locks, then the reference.
	// dev_rel may free the device, so it waits until the locks are dropped.
	VI_LOCK(vp);
	dev_lock();
	struct cdev *dev = vp->v_rdev;
	vp->v_rdev = nullptr;
	if (dev != nullptr)
		dev->si_usecount -= vp->v_usecount;
	dev_unlock();
	VI_UNLOCK(vp);
	if (dev != nullptr)
		dev_rel(dev);
	return 0;
}

static int devfs_print(void *v)
{
	struct vop_print_args *ap = (struct vop_print_args *)v;
	printf("\tdev %s\n", ap->a_vp->v_rdev != nullptr ? devtoname(ap->a_vp->v_rdev) : "");
	return 0;
}

static int devfs_advlock(void *v)
{
	struct vop_advlock_args *ap = (struct vop_advlock_args *)v;
	return (ap->a_flags & 0x20) ? EOPNOTSUPP : EINVAL;
}

static int devfs_pathconf(void *v) { return vop_stdpathconf(v); }

static int devfs_open(void *v)
{
	struct vop_open_args *ap = (struct vop_open_args *)v;
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td;
	struct cdev *dev = vp->v_rdev;
	if (vp->v_type == VBLK || dev == nullptr)
		return ENXIO;
	if (dev->si_iosize_max == 0)
		dev->si_iosize_max = DFLTPHYS;
	// Counts this thread in the driver so that it stays in place during d_open. From here on each
	// way out has to pass dev_relthread. Null means that the driver is already gone.
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return ENXIO;
	// Remembered for devfs_close, which has to deal with the session's reference on a terminal.
	if (dsw->d_flags & SW_TTY)
		vp->v_vflag |= VV_TERMINAL;
	VOP_UNLOCK(vp, 0, td);
	struct file *fp = nullptr;
	// A negative index means an open without a descriptor. The vnode is set before the driver
	// runs, but data and ops only after it succeeds, so a failed open leaves the descriptor
	// without the device operations.
	if (ap->a_fdidx >= 0) {
		struct filedesc *fdp = td->td_proc->p_fd;
		FILEDESC_LOCK_FAST(fdp);
		fp = fdp->files[ap->a_fdidx];
		FILEDESC_UNLOCK_FAST(fdp);
		if (fp != nullptr)
			fp->vnode = vp;
	}
	int error = 0;
	if (dsw->d_open != nullptr) {
		error = dsw->d_open(dev, ap->a_mode, S_IFCHR, td);
	}
	// The driver's open may sleep for long, so it ran without the vnode lock. The caller expects
	// the lock back, on failure as well.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	dev_relthread(dev);
	if (error != 0)
		return error;
	if (fp != nullptr) {
		fp->data = dev;
		fp->ops = &devfs_ops_f;
	}
	return 0;
}

// Makes the session forget its terminal when nobody else has it open. The vnode is left in the
// lock state it was found in.
static void devfs_close_ctty(struct vnode *vp, struct cdev *dev, struct thread *td)
{
	struct proc *p = td->td_proc;
	if (p == nullptr)
		return;
	int locked = VOP_ISLOCKED(vp, td);
	if (locked != (int)LK_EXCLUSIVE && locked != (int)LK_SHARED)
		locked = 0;
	// Keeps the vnode's memory valid while it is unlocked and after the session's reference is
	// released below.
	vhold(vp);
	if (locked)
		VOP_UNLOCK(vp, 0, td);
	struct vnode *forget = nullptr;
	mtx_lock(&Giant);
	sx_xlock(&proctree_lock);
	struct session *sess = p->p_pgrp != nullptr ? p->p_pgrp->pg_session : nullptr;
	VI_LOCK(vp);
	bool doomed = (vp->v_iflag & VI_DOOMED) != 0;
	VI_UNLOCK(vp);
	// Two uses are this close and the session's own reference. A higher count means that the
	// terminal is still open elsewhere.
	if (sess != nullptr && (p->p_flag & P_CONTROLT) && sess->s_ttyvp == vp && count_dev(dev) == 2 && !doomed) {
		mtx_lock(&sess->s_mtx);
		sess->s_ttyvp = nullptr;
		mtx_unlock(&sess->s_mtx);
		forget = vp;
	}
	sx_xunlock(&proctree_lock);
	mtx_unlock(&Giant);
	// Released after the locks are dropped, since giving up the last reference may sleep and take
	// the vnode apart.
	if (forget != nullptr)
		vrele(forget);
	if (locked)
		vn_lock(vp, locked | (int)LK_RETRY, td);
	vdrop(vp);
}

static int devfs_close(void *v)
{
	struct vop_close_args *ap = (struct vop_close_args *)v;
	struct vnode *vp = ap->a_vp;
	struct thread *td = ap->a_td != nullptr ? ap->a_td : curthread;
	struct cdev *dev = vp->v_rdev;
	if (dev == nullptr)
		return 0;
	// The last close of the session's terminal but the session's own
	// reference: the session forgets the vnode. The process tree's lock
	// comes before any vnode's, so a terminal's vnode is let go for it.
	VI_LOCK(vp);
	bool doomed = (vp->v_iflag & VI_DOOMED) != 0;
	VI_UNLOCK(vp);
	if ((vp->v_vflag & VV_TERMINAL) && !doomed) {
		devfs_close_ctty(vp, dev, td);
		// Read again because devfs_close_ctty let the vnode lock go, and the vnode may have been
		// doomed in that time.
		VI_LOCK(vp);
		doomed = (vp->v_iflag & VI_DOOMED) != 0;
		VI_UNLOCK(vp);
	}
	struct cdevsw *dsw = dev_refthread(dev);
	if (dsw == nullptr)
		return ENXIO;
	// The driver sees the last close only, unless it asks for every one or
	// the vnode is being taken away. A vnode taken away (one mount of
	// several forced off) is the last only when no other name of the
	// device holds it: its own references still count on the device.
	int mine = 1;
	if (doomed) {
		VI_LOCK(vp);
		mine = vp->v_usecount;
		VI_UNLOCK(vp);
	}
	// In an ordinary close mine is 1, so a device count of 3 returns without calling the driver
	// and a count of 1 goes on to it. A doomed vnode with 2 uses of its own goes on at a count of
	// 2 but not at 3.
	if (!(dsw->d_flags & SW_TRACKCLOSE) && count_dev(dev) > mine) {
		dev_relthread(dev);
		return 0;
	}
	vhold(vp);
	// Only a lock of this thread's is let go around the driver's close.
	int locked = VOP_ISLOCKED(vp, td);
	if (locked != (int)LK_EXCLUSIVE && locked != (int)LK_SHARED)
		locked = 0;
	if (locked)
		VOP_UNLOCK(vp, 0, td);
	int error = 0;
	if (dsw->d_close != nullptr) {
		error = dsw->d_close(dev, ap->a_fflag, S_IFCHR, td);
	}
	dev_relthread(dev);
	if (locked)
		vn_lock(vp, locked | (int)LK_RETRY, td);
	vdrop(vp);
	return error;
}

// A disk's buffers are written out; other devices keep none.
static int devfs_fsync(void *v)
{
	struct vop_fsync_args *ap = (struct vop_fsync_args *)v;
	int error;
	if (!vn_isdisk(ap->a_vp, &error))
		return 0;
	return vop_stdfsync(ap);
}

// Revocation: every vnode of the device, in every mount, is taken away.
static int devfs_revoke(void *v)
{
	struct vop_revoke_args *ap = (struct vop_revoke_args *)v;
	struct vnode *vp = ap->a_vp;
	struct thread *td = curthread;
	struct cdev *dev = vp->v_rdev;
	if (dev == nullptr)
		return 0;
	struct cdev_priv *cdp = cdev2priv(dev);
	dev_lock();
	// Keeps the device's private part in existence while the loop below drops its locks between
	// rounds.
	cdp->cdp_inuse++;
	dev_unlock();
	vhold(vp);
	// The caller's vnode goes first because it is already locked. It is then unlocked, so that the
	// loop does not wait for other vnodes with this one held.
	vgone(vp);
	vdrop(vp);
	VOP_UNLOCK(vp, 0, td);
	// The locks are dropped for each vgone, so the table may change and every round starts again
	// at index 0. The loop ends because devfs_reclaim clears de_vnode of each vnode taken away; a
	// failed vget means somebody else is doing so, and the table is read again.
	for (;;) {
		struct vnode *vp2 = nullptr;
		mtx_lock(&devfs_de_interlock);
		dev_lock();
		for (u_int i = 0; i <= cdp->cdp_maxdirent; i++) {
			struct devfs_dirent *de = cdp->cdp_dirents[i];
			if (de != nullptr && de->de_vnode != nullptr) {
				vp2 = de->de_vnode;
				break;
			}
		}
		if (vp2 == nullptr) {
			dev_unlock();
			mtx_unlock(&devfs_de_interlock);
			break;
		}
		VI_LOCK(vp2);
		dev_unlock();
		mtx_unlock(&devfs_de_interlock);
		if (vget(vp2, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td) != 0)
			continue;
		vgone(vp2);
		vput(vp2);
	}
	dev_lock();
	cdp->cdp_inuse--;
	// A destroyed device no mount holds leaves the list at any mount's
	// next population.
	dev_unlock();
	// The caller passed the vnode in locked and gets it back that way. LK_RETRY grants the lock
	// although the vnode is now dead.
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	return 0;
}

// A relabel of an entry's vnode goes to the entry too, so that the next
// vnode of the entry takes the new label.
static int devfs_setlabel(void *v)
{
	struct vop_setlabel_args *ap = (struct vop_setlabel_args *)v;
	struct vnode *vp = ap->a_vp;
	struct devfs_dirent *de = devfs_vp2de(vp);
	if (de != nullptr && vp->v_type == VDIR)
		de = de->de_dir;
	if (de == nullptr)
		return ENOENT;
	// The vnode is relabelled first, because the entry then takes its label from it.
	mac_relabel_vnode(ap->a_cred, vp, (struct label *)ap->a_label);
	mac_update_devfsdirent(vp->v_mount, de, vp);
	return 0;
}

// Operations of directories and links; what is not set here falls to default_vnodeops. A new vnode
// starts with this table, and devfs_allocv gives a device node devfs_specops instead. constinit
// makes the table ready before any run-time initialisation.
constinit struct vop_vector devfs_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_access = devfs_access;
	v.vop_getattr = devfs_getattr;
	v.vop_ioctl = devfs_rioctl;
	v.vop_lookup = devfs_lookup;
	v.vop_mknod = devfs_mknod;
	v.vop_pathconf = devfs_pathconf;
	v.vop_read = devfs_rread;
	v.vop_readdir = devfs_readdir;
	v.vop_readlink = devfs_readlink;
	v.vop_reclaim = devfs_reclaim;
	v.vop_remove = devfs_remove;
	v.vop_revoke = devfs_revoke;
	v.vop_setattr = devfs_setattr;
	v.vop_setlabel = devfs_setlabel;
	v.vop_symlink = devfs_symlink;
	return v;
}();

// Operations of device nodes. Reads and writes of an open device go through devfs_ops_f, so here
// they panic, as do the directory operations, which make no sense on a device.
constinit struct vop_vector devfs_specops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_access = devfs_access;
	v.vop_advlock = devfs_advlock;
	v.vop_close = devfs_close;
	v.vop_create = vop_panic;
	v.vop_fsync = devfs_fsync;
	v.vop_getattr = devfs_getattr;
	v.vop_lease = vop_null;
	v.vop_link = vop_panic;
	v.vop_mkdir = vop_panic;
	v.vop_mknod = vop_panic;
	v.vop_open = devfs_open;
	v.vop_pathconf = devfs_pathconf;
	v.vop_print = devfs_print;
	v.vop_read = vop_panic;
	v.vop_readdir = vop_panic;
	v.vop_readlink = vop_panic;
	v.vop_reallocblks = vop_panic;
	v.vop_reclaim = devfs_reclaim;
	v.vop_remove = devfs_remove;
	v.vop_rename = vop_panic;
	v.vop_revoke = devfs_revoke;
	v.vop_rmdir = vop_panic;
	v.vop_setattr = devfs_setattr;
	v.vop_setlabel = devfs_setlabel;
	v.vop_strategy = vop_panic;
	v.vop_symlink = vop_panic;
	v.vop_write = vop_panic;
	return v;
}();

// ---- Descriptors of open devices.

// The switch behind the descriptor, with a thread counted in it; ENXIO
// when the device went away or the vnode no longer stands for it.
static int devfs_fp_check(struct file *fp, struct cdev **devp, struct cdevsw **dswp)
{
	*dswp = devvn_refthread(fp->vnode, devp);
	// fp->data is the device stored at open. After a revocation the vnode no longer leads to it,
	// and a thread count already taken has to be returned. On success the caller owes the
	// dev_relthread.
	if (*devp != fp->data) {
		if (*dswp != nullptr)
			dev_relthread(*devp);
		return ENXIO;
	}
	if (*dswp == nullptr)
		return ENXIO;
	return 0;
}

static int devfs_rw_f(struct file *fp, struct uio *uio, int flags, bool write)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	int ioflag = (fp->flags & FNONBLOCK) ? IO_NDELAY : 0;
	// Without FOF_OFFSET the transfer starts at the descriptor's own position, which is moved on
	// afterwards. With it the caller's offset is used and fp->offset stays as it was.
	if (!(flags & FOF_OFFSET))
		uio->uio_offset = fp->offset;
	int32_t resid = uio->uio_resid;
	if (write)
		error = dsw->d_write != nullptr ? dsw->d_write(dev, uio, ioflag) : ENODEV;
	else
		error = dsw->d_read != nullptr ? dsw->d_read(dev, uio, ioflag) : ENODEV;
	// The times move when bytes did, even if an error followed, or when a request that was not
	// empty succeeded with none. If 100 bytes were asked for and 60 are left, 40 moved; a request
	// for 0 bytes leaves the times alone.
	if (uio->uio_resid != resid || (error == 0 && resid != 0)) {
		struct timespec now;
		getnanotime(&now);
		if (write)
			dev->si_ctime = dev->si_mtime = now;
		else
			dev->si_atime = now;
	}
	// Comes after the times are stamped, since the device may go away once the thread is no longer
	// counted.
	dev_relthread(dev);
	if (!(flags & FOF_OFFSET))
		fp->offset = uio->uio_offset;
	fp->next_offset = uio->uio_offset;
	return error;
}

static int devfs_read_f(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *)
{
	return devfs_rw_f(fp, uio, flags, false);
}

static int devfs_write_f(struct file *fp, struct uio *uio, struct ucred *, int flags, struct thread *)
{
	return devfs_rw_f(fp, uio, flags, true);
}

// User programs pass this structure, so its layout is part of the interface: two fields of 4
// bytes, 8 in all, which the assertion below holds fast.
struct fiodgname_arg {
	int32_t len;
	uvaddr_t buf;
};
static_assert(sizeof(struct fiodgname_arg) == 8, "fiodgname_arg layout");

static int devfs_ioctl_f(struct file *fp, uint32_t com, void *data, struct ucred *, struct thread *td)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	// Answered here from the low 16 bits of the driver's flags, without calling the driver.
	if (com == FIODTYPE) {
		*(int *)data = (int)(dsw->d_flags & 0xffff);
		dev_relthread(dev);
		return 0;
	}
	if (com == FIODGNAME) {
		struct fiodgname_arg *fgn = (struct fiodgname_arg *)data;
		const char *p = devtoname(dev);
		// The length includes the terminator: "null" needs 5 bytes, so a buffer of 4 gives EINVAL
		// and nothing is copied.
		int i = (int)strlen(p) + 1;
		error = i > fgn->len ? EINVAL : copyout(p, fgn->buf, (size_t)i);
		dev_relthread(dev);
		return error;
	}
	if (dsw->d_ioctl == nullptr)
		error = ENOTTY;
	else {
		error = dsw->d_ioctl(dev, com, data, (int)fp->flags, td);
	}
	dev_relthread(dev);
	// A command no layer of the driver took is not the device's.
	if (error == ENOIOCTL)
		return ENOTTY;
	// The terminal is the caller's controlling terminal now: its session
	// holds this vnode (the exit of its leader revokes it).
	if (error == 0 && com == TIOCSCTTY) {
		struct vnode *vp = fp->vnode, *old = nullptr;
		mtx_lock(&Giant);
		sx_xlock(&proctree_lock);
		struct session *sess = td->td_proc->p_pgrp != nullptr ? td->td_proc->p_pgrp->pg_session : nullptr;
		// The session needs its own reference, taken before the vnode is stored. If it already
		// holds this vnode, no second one is taken. The old terminal is released after the locks
		// are dropped, since vrele may sleep.
		if (sess != nullptr && sess->s_ttyvp != vp) {
			vref(vp);
			old = sess->s_ttyvp;
			mtx_lock(&sess->s_mtx);
			sess->s_ttyvp = vp;
			mtx_unlock(&sess->s_mtx);
		}
		sx_xunlock(&proctree_lock);
		mtx_unlock(&Giant);
		if (old != nullptr)
			vrele(old);
	}
	return error;
}

static int devfs_poll_f(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	// A device that went away reports no events: the result is a set of events and has no room for
	// an error.
	if (devfs_fp_check(fp, &dev, &dsw) != 0)
		return 0;
	int revents = 0;
	if (dsw->d_poll != nullptr) {
		revents = dsw->d_poll(dev, events, td);
	}
	dev_relthread(dev);
	return revents;
}

static int devfs_kqfilter_f(struct file *fp, struct knote *kn)
{
	struct cdev *dev;
	struct cdevsw *dsw;
	int error = devfs_fp_check(fp, &dev, &dsw);
	if (error != 0)
		return error;
	if (dsw->d_kqfilter == nullptr)
		error = EOPNOTSUPP;
	else {
		error = dsw->d_kqfilter(dev, kn);
	}
	dev_relthread(dev);
	return error;
}

// Stat and close are those of any vnode descriptor.
static constexpr auto devfs_stat_f = vn_statfile;
// The close reaches devfs_close through the vnode, which decides whether the driver hears of it.
static constexpr auto devfs_close_f = vn_closefile;

// Installed by devfs_open once the driver has accepted the open. The flags let the descriptor be
// passed to another process and be positioned with a seek.
struct fileops devfs_ops_f = {
	devfs_read_f, devfs_write_f, devfs_ioctl_f, devfs_poll_f, devfs_kqfilter_f, devfs_stat_f, devfs_close_f,
	DFLAG_PASSABLE | DFLAG_SEEKABLE,
};
