// The null layer file-system type: mount a directory tree at a second
// place, unmount, root, statistics and file handles through the lower
// mount.
#include "fs/nullfs/null.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

static MALLOC_DEFINE(M_NULLFSMNT, "NULLFS mount", "NULLFS mount structure");


static void null_lower_rel(struct mount *lmp)
{
	MNT_ILOCK(lmp);
	lmp->mnt_uppers--;
	MNT_IUNLOCK(lmp);
}

static int nullfs_mount(struct mount *mp, struct thread *td)
{
	if (mp->mnt_flag & MF_ROOTFS)
		return EOPNOTSUPP;
	if (mp->mnt_flag & MF_UPDATE) {
		// An update only exports, and exports need file handles below.
		struct null_export_args *exp;
		int len;
		if (vfs_getopt(mp->mnt_optnew, "export", (void **)&exp, &len) != 0 || len != (int)sizeof(*exp) ||
		    exp->ex_flags == 0)
			return EOPNOTSUPP;
		// Export lists are not kept by this system, for any lower file
		// system.
		return EOPNOTSUPP;
	}
	char *target;
	int len;
	if (vfs_getopt(mp->mnt_optnew, "target", (void **)&target, &len) != 0 || len <= 0 || target[len - 1] != '\0')
		return EINVAL;

	// The covered vnode may be one of ours, whose lock is the lower
	// vnode's: the look-up below must not meet it held.
	struct vnode *covered = mp->mnt_vnodecovered;
	bool isvnunlocked = false;
	if (covered != nullptr && covered->v_op == &null_vnodeops && VOP_ISLOCKED(covered, td) == (int)LK_EXCLUSIVE) {
		VOP_UNLOCK(covered, 0, td);
		isvnunlocked = true;
	}
	struct nameidata nd;
	NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT, UIO_SYSSPACE, target, td);
	int error = namei(&nd);
	if (isvnunlocked && VOP_ISLOCKED(covered, td) == 0)
		vn_lock(covered, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (error != 0)
		return error;
	NDFREE(&nd, NDFREE_PATHBUFONLY);
	struct vnode *lowerrootvp = nd.ni_vp;

	// A null mount of a tree over itself would lock against itself.
	if (covered != nullptr && covered->v_op == &null_vnodeops && NULLVPTOLOWERVP(covered) == lowerrootvp) {
		vput(lowerrootvp);
		return EDEADLK;
	}
	// The lower mount stays while the layer is on it: its unmount, even
	// forced, is refused until the layer goes.
	struct mount *lmp = lowerrootvp->v_mount;
	if (lmp == nullptr) {
		vput(lowerrootvp);
		return ENOENT;
	}
	MNT_ILOCK(lmp);
	bool going = lmp->mnt_kern_flag & MKF_UNMOUNT;
	if (!going)
		lmp->mnt_uppers++;
	MNT_IUNLOCK(lmp);
	if (going) {
		vput(lowerrootvp);
		return EBUSY;
	}
	struct null_mount *xmp = (struct null_mount *)malloc(sizeof(*xmp), M_NULLFSMNT, M_WAITOK | M_ZERO);
	xmp->nullm_vfs = lmp;
	mp->mnt_data = xmp;
	struct vnode *vp;
	error = null_nodeget(mp, lowerrootvp, &vp);
	if (error != 0) {
		null_lower_rel(lmp);
		VOP_UNLOCK(lowerrootvp, 0, td);
		vrele(lowerrootvp);
		mp->mnt_data = nullptr;
		free(xmp, M_NULLFSMNT);
		return error;
	}
	xmp->nullm_rootvp = vp;
	vp->v_vflag |= VV_ROOT;
	VOP_UNLOCK(vp, 0, td);
	MNT_ILOCK(mp);
	if (xmp->nullm_vfs->mnt_flag & MF_LOCAL)
		mp->mnt_flag |= MF_LOCAL;
	if (xmp->nullm_vfs->mnt_kern_flag & MKF_MPSAFE)
		mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	vfs_getnewfsid(mp);
	vfs_mountedfrom(mp, target);
	return 0;
}

// The old mount call: the target path's address and the export arguments.
static int nullfs_cmount(struct mount_arg_list *ma, void *data, int flags, struct thread *)
{
	if (data == nullptr)
		return EINVAL;
	struct null_args args;
	int error = copyin((uvaddr_t)(uintptr_t)data, &args, sizeof(args));
	if (error != 0)
		return error;
	ma = mount_argsu(ma, "target", args.target, MAXPATHLEN);
	ma = mount_arg(ma, "export", &args.export_, (int)sizeof(args.export_));
	return kernel_mount(ma, flags);
}

static int nullfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	int flags = (mntflags & MF_FORCE) ? FORCECLOSE : 0;
	// The root's reference is the mount's.
	int error = vflush(mp, 1, flags, td);
	if (error != 0)
		return error;
	struct null_mount *xmp = MOUNTTONULLMOUNT(mp);
	null_lower_rel(xmp->nullm_vfs);
	mp->mnt_data = nullptr;
	free(xmp, M_NULLFSMNT);
	return 0;
}

static int nullfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td)
{
	struct vnode *vp = MOUNTTONULLMOUNT(mp)->nullm_rootvp;
	vref(vp);
	vn_lock(vp, flags | (int)LK_RETRY, td);
	*vpp = vp;
	return 0;
}

static int nullfs_quotactl(struct mount *mp, int cmd, uid_t uid, void *arg, struct thread *td)
{
	struct mount *lmp = MOUNTTONULLMOUNT(mp)->nullm_vfs;
	return lmp->mnt_op->vfs_quotactl(lmp, cmd, uid, arg, td);
}

static int nullfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *td)
{
	struct statfs mstat;
	bzero(&mstat, sizeof(mstat));
	int error = __vfs_statfs(MOUNTTONULLMOUNT(mp)->nullm_vfs, &mstat, td);
	if (error != 0)
		return error;
	sbp->f_type = mstat.f_type;
	sbp->f_flags = mstat.f_flags;
	sbp->f_bsize = mstat.f_bsize;
	sbp->f_iosize = mstat.f_iosize;
	sbp->f_blocks = mstat.f_blocks;
	sbp->f_bfree = mstat.f_bfree;
	sbp->f_bavail = mstat.f_bavail;
	sbp->f_files = mstat.f_files;
	sbp->f_ffree = mstat.f_ffree;
	return 0;
}

// Nothing to write: the layer keeps no data of its own.
static int nullfs_sync(struct mount *, int, struct thread *) { return 0; }

static int nullfs_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	struct mount *lmp = MOUNTTONULLMOUNT(mp)->nullm_vfs;
	int error = lmp->mnt_op->vfs_vget(lmp, ino, flags, vpp);
	if (error != 0)
		return error;
	return null_nodeget(mp, *vpp, vpp);
}

static int nullfs_fhtovp(struct mount *mp, void *fidp, struct vnode **vpp)
{
	struct mount *lmp = MOUNTTONULLMOUNT(mp)->nullm_vfs;
	int error = lmp->mnt_op->vfs_fhtovp(lmp, fidp, vpp);
	if (error != 0)
		return error;
	return null_nodeget(mp, *vpp, vpp);
}

static int nullfs_vptofh(struct vnode *vp, void *fhp)
{
	struct vnode *lvp = NULLVPTOLOWERVP(vp);
	if (lvp == nullptr)
		return EINVAL;
	return lvp->v_mount->mnt_op->vfs_vptofh(lvp, fhp);
}

static int nullfs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int namespace_,
    const char *attrname, struct thread *td)
{
	struct mount *lmp = MOUNTTONULLMOUNT(mp)->nullm_vfs;
	return lmp->mnt_op->vfs_extattrctl(lmp, cmd, filename_vp, namespace_, attrname, td);
}

static struct vfsops null_vfsops = {
	nullfs_mount, nullfs_cmount, nullfs_unmount, nullfs_root, nullfs_quotactl, nullfs_statfs, nullfs_sync,
	nullfs_vget, nullfs_fhtovp, nullptr, nullfs_vptofh, nullfs_init, nullfs_uninit, nullfs_extattrctl, nullptr,
};

static struct vfsconf null_vfsconf = {VFS_VERSION, "nullfs", &null_vfsops, -1, 0, TF_LOOPBACK, nullptr, {}};
static moduledata_t nullfs_mod = {"nullfs", vfs_modevent, &null_vfsconf};
// After the other types: theirs keep their numbers.
DECLARE_MODULE(nullfs, nullfs_mod, SI_SUB_VFS, SI_ORDER_ANY);
