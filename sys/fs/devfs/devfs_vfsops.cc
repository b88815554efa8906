// The device file system type: mounts, their roots and statistics.
#include "fs/devfs/devfs.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/unr.h"
#include "sys/vnode.h"

// Builds and tears down the state behind one mounted device file system and hands out its root.
// devfs_mount creates the state, hangs it on the mount and fetches the root vnode through
// devfs_root, undoing everything if that fails; devfs_unmount flushes the vnodes first and then
// empties the tree. The state is counted: the mount owns one hold, threads that sleep take more,
// and whoever drops the last one frees it.
MALLOC_DECLARE(M_DEVFS);

static struct unrhdr *devfs_unr;

static int devfs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td)
{
	struct devfs_mount_state *dm = VFSTODEVFS(mp);
	struct vnode *vp;
	// devfs_allocv releases this lock on success and on failure alike, so no path here unlocks it.
	sx_xlock(&dm->dm_lock);
	int error = devfs_allocv(dm->dm_rootdir, mp, &vp, td);
	if (error != 0)
		return error;
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int devfs_mount(struct mount *mp, struct thread *td)
{
	if (mp->mnt_flag & (MF_UPDATE | MF_ROOTFS))
		return EOPNOTSUPP;
	// Made at the first mount and kept. The number drawn from it is the mount's index into each
	// device's cdp_dirents.
	if (devfs_unr == nullptr)
		devfs_unr = new_unrhdr(0, 0x7fffffff, nullptr);
	struct devfs_mount_state *dm = (struct devfs_mount_state *)malloc(sizeof(*dm), M_DEVFS, M_WAITOK | M_ZERO);
	dm->dm_idx = alloc_unr(devfs_unr);
	dm->dm_holdcnt = 1;
	dm->dm_mount = mp;
	sx_init(&dm->dm_lock, "devfsmount");
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL | MF_MULTILABEL;
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	// Has to be set before devfs_root below, which finds the state through the mount.
	mp->mnt_data = dm;
	vfs_getnewfsid(mp);
	mp->mnt_stat.f_iosize = 512;
	dm->dm_rootdir = devfs_vmkdir(dm, nullptr, 0, nullptr, DEVFS_ROOTINO);
	struct vnode *rvp;
	int error = devfs_root(mp, (int)LK_EXCLUSIVE, &rvp, td);
	if (error != 0) {
		// devfs_root came back with the lock released, so the purge takes it anew.
		sx_xlock(&dm->dm_lock);
		devfs_purge(dm, dm->dm_rootdir);
		sx_xunlock(&dm->dm_lock);
		sx_destroy(&dm->dm_lock);
		free_unr(devfs_unr, dm->dm_idx);
		free(dm, M_DEVFS);
		mp->mnt_data = nullptr;
		return error;
	}
	// The mount keeps this reference on its root: the unmount's flush
	// gives it back.
	VOP_UNLOCK(rvp, 0, td);
	vfs_mountedfrom(mp, "devfs");
	return 0;
}

static int devfs_cmount(struct mount_arg_list *, void *, int, struct thread *) { return EOPNOTSUPP; }

static int devfs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct devfs_mount_state *dm = VFSTODEVFS(mp);
	// Device nodes still open keep the mount, unless the unmount is forced
	// (the shutdown's walk forces every mount): a devfs left on /dev would
	// keep the root below it mounted, never marked clean.
	int error = vflush(mp, 1, (mntflags & MF_FORCE) ? FORCECLOSE : 0, td);
	if (error != 0)
		return error;
	sx_xlock(&dm->dm_lock);
	devfs_cleanup(dm);
	devfs_rules_cleanup(dm);
	dm->dm_mount = nullptr;
	// If a sleeping thread still holds the state, that thread brings the count to zero and frees
	// it instead.
	bool last = --dm->dm_holdcnt == 0;
	mp->mnt_data = nullptr;
	sx_xunlock(&dm->dm_lock);
	free_unr(devfs_unr, dm->dm_idx);
	if (last)
		devfs_unmount_final(dm);
	return 0;
}

static int devfs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	sbp->f_flags = 0;
	sbp->f_bsize = 512;
	sbp->f_iosize = 512;
	// Two blocks of 512 bytes, 1024 in all, with none free.
	sbp->f_blocks = 2;
	sbp->f_bfree = 0;
	sbp->f_bavail = 0;
	sbp->f_files = 0;
	sbp->f_ffree = 0;
	(void)mp;
	return 0;
}

static struct vfsops devfs_vfsops = {
	devfs_mount, devfs_cmount, devfs_unmount, devfs_root, nullptr, devfs_statfs, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static struct vfsconf devfs_vfsconf = {VFS_VERSION, "devfs", &devfs_vfsops, -1, 0, TF_SYNTHETIC, nullptr, {}};
static moduledata_t devfs_mod = {"devfs", vfs_modevent, &devfs_vfsconf};
DECLARE_MODULE(devfs, devfs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
