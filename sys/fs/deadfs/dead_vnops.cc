// Dead vnodes: what a revoked or reclaimed vnode becomes. Every operation
// fails cleanly except those its last holders need to let it go.
#include "sys/errno.h"
#include "sys/poll.h"
#include "sys/vnode.h"

static int dead_lookup(void *ap)
{
	*((struct vop_lookup_args *)ap)->a_vpp = nullptr;
	return ENOTDIR;
}

static int dead_open(void *) { return ENXIO; }

// A terminal that went away reads as end of file.
static int dead_read(void *ap)
{
	struct vop_read_args *a = (struct vop_read_args *)ap;
	return (a->a_vp->v_vflag & VV_TERMINAL) ? 0 : EIO;
}

static int dead_write(void *) { return EIO; }

static int dead_poll(void *) { return POLLHUP; }

// Passed on through whatever vector the vnode holds now; one that is still
// dead ends here.
static int dead_ioctl(void *ap)
{
	struct vop_ioctl_args *a = (struct vop_ioctl_args *)ap;
	if (a->a_vp->v_op == &dead_vnodeops)
		return EBADF;
	return VOP_IOCTL_APV(a->a_vp->v_op, a);
}

static int dead_bmap(void *ap)
{
	struct vop_bmap_args *a = (struct vop_bmap_args *)ap;
	if (a->a_vp->v_op == &dead_vnodeops)
		return EIO;
	return VOP_BMAP_APV(a->a_vp->v_op, a);
}

// Rename takes its caller's references: they go as on any failed rename.
static int dead_rename(void *ap)
{
	struct vop_rename_args *a = (struct vop_rename_args *)ap;
	if (a->a_tdvp == a->a_tvp)
		vrele(a->a_tdvp);
	else
		vput(a->a_tdvp);
	if (a->a_tvp != nullptr)
		vput(a->a_tvp);
	vrele(a->a_fdvp);
	vrele(a->a_fvp);
	return EBADF;
}

static int dead_getwritemount(void *ap)
{
	*((struct vop_getwritemount_args *)ap)->a_mpp = nullptr;
	return 0;
}

// The name-space operations fail rather than stop the system: a caller
// racing a revoke must not bring the kernel down.
constinit struct vop_vector dead_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = &default_vnodeops;
	v.vop_lookup = dead_lookup;
	v.vop_create = vop_ebadf;
	v.vop_mknod = vop_ebadf;
	v.vop_remove = vop_ebadf;
	v.vop_link = vop_ebadf;
	v.vop_rename = dead_rename;
	v.vop_mkdir = vop_ebadf;
	v.vop_rmdir = vop_ebadf;
	v.vop_symlink = vop_ebadf;
	v.vop_open = dead_open;
	v.vop_access = vop_ebadf;
	v.vop_getattr = vop_ebadf;
	v.vop_setattr = vop_ebadf;
	v.vop_readdir = vop_ebadf;
	v.vop_readlink = vop_ebadf;
	v.vop_pathconf = vop_ebadf;
	v.vop_advlock = vop_ebadf;
	v.vop_read = dead_read;
	v.vop_write = dead_write;
	v.vop_ioctl = dead_ioctl;
	v.vop_poll = dead_poll;
	v.vop_inactive = vop_null;
	v.vop_reclaim = vop_null;
	v.vop_revoke = vop_null;
	v.vop_bmap = dead_bmap;
	v.vop_getwritemount = dead_getwritemount;
	return v;
}();
