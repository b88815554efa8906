// The default vnode operations: the vector every file system's chain ends
// in, and the routines file systems put in their own vectors.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/poll.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vm/vnode_pager.h"

// Supplies fallback vnode operations: fixed errors, simple answers, and standard routines that
// pass locking, paging and filtering on to shared kernel code. Each receives an untyped pointer
// and casts it to the argument structure of its own operation, so a routine placed in the wrong
// vector slot would misread its arguments. default_vnodeops gathers the fallbacks into one vector;
// vop_stdfsync, vop_stdpoll and vop_stdpathconf are not in it and take effect only where a file
// system installs them.
int vop_eopnotsupp(void *) { return EOPNOTSUPP; }
int vop_ebadf(void *) { return EBADF; }
int vop_enotty(void *) { return ENOTTY; }
int vop_einval(void *) { return EINVAL; }
int vop_null(void *) { return 0; }

int vop_panic(void *ap)
{
	panic("filesystem goof: vop_panic[%s]", ((struct vop_generic_args *)ap)->a_desc->vdesc_name);
}

// Clears the result pointer as well as failing, so the caller finds no stale vnode there.
int vop_nolookup(void *ap)
{
	*((struct vop_lookup_args *)ap)->a_vpp = nullptr;
	return ENOTDIR;
}

// Fixed limits for file systems without their own. An unknown name gives EINVAL and leaves the
// result untouched.
int vop_stdpathconf(void *ap)
{
	struct vop_pathconf_args *a = (struct vop_pathconf_args *)ap;
	switch (a->a_name) {
	case _PC_LINK_MAX: *a->a_retval = 32767; return 0;
	case _PC_MAX_CANON: *a->a_retval = 255; return 0;
	case _PC_MAX_INPUT: *a->a_retval = 255; return 0;
	case _PC_PIPE_BUF: *a->a_retval = PIPE_ATOMIC_MAX; return 0;
	case _PC_CHOWN_RESTRICTED: *a->a_retval = 1; return 0;
	case _PC_VDISABLE: *a->a_retval = 255; return 0;
	default: return EINVAL;
	}
}

static constexpr int POLL_STANDARD = 0x1ff;
static constexpr int POLL_READY = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// Reports the requested read and write bits as ready at once, without ever waiting. A bit outside
// POLL_STANDARD makes the whole request invalid.
int vop_nopoll(void *ap)
{
	int events = ((struct vop_poll_args *)ap)->a_events;
	if (events & ~POLL_STANDARD)
		return POLLNVAL;
	return events & POLL_READY;
}

int vop_stdpoll(void *ap)
{
	int events = ((struct vop_poll_args *)ap)->a_events;
	// Without a poll record of the vnode the standard bits are all there is.
	return events & POLL_READY;
}

int vop_stdgetwritemount(void *ap)
{
	struct vop_getwritemount_args *a = (struct vop_getwritemount_args *)ap;
	*a->a_mpp = a->a_vp->v_mount;
	return 0;
}

// Maps a block to itself on the vnode's own buffer object. Each result pointer may be null when
// the caller does not want it; the zero runs say that no neighbouring blocks can be joined to the
// transfer.
int vop_stdbmap(void *ap)
{
	struct vop_bmap_args *a = (struct vop_bmap_args *)ap;
	if (a->a_bop != nullptr)
		*a->a_bop = &a->a_vp->v_bufobj;
	if (a->a_bnp != nullptr) {
		// Turns file system blocks into 512-byte units: with an I/O size of 16384 the factor is
		// 32, so block 3 becomes 96. Without a mount the factor is 1.
		int64_t iosize = a->a_vp->v_mount != nullptr ? (int64_t)a->a_vp->v_mount->mnt_stat.f_iosize : 512;
		*a->a_bnp = a->a_bn * (iosize / 512);
	}
	if (a->a_runp != nullptr)
		*a->a_runp = 0;
	if (a->a_runb != nullptr)
		*a->a_runb = 0;
	return 0;
}

int vop_nostrategy(void *ap)
{
	struct vop_strategy_args *a = (struct vop_strategy_args *)ap;
	printf("No strategy for buffer at %p\n", (void *)a->a_bp);
	vn_printf(a->a_vp, "%s\n", "vnode");
	return EOPNOTSUPP;
}

int vop_stdlock(void *ap)
{
	struct vop_lock_args *a = (struct vop_lock_args *)ap;
	struct vnode *vp = a->a_vp;
	// LK_RETRY is a request to vn_lock and is masked out before lockmgr sees the flags. The
	// interlock is passed along so that lockmgr can release it under LK_INTERLOCK.
	return lockmgr(vp->v_vnlock, (u_int)a->a_flags & ~LK_RETRY, VI_MTX(vp), a->a_td);
}

int vop_stdunlock(void *ap)
{
	struct vop_unlock_args *a = (struct vop_unlock_args *)ap;
	struct vnode *vp = a->a_vp;
	return lockmgr(vp->v_vnlock, ((u_int)a->a_flags & ~LK_RETRY) | LK_RELEASE, VI_MTX(vp), a->a_td);
}

int vop_stdislocked(void *ap)
{
	struct vop_islocked_args *a = (struct vop_islocked_args *)ap;
	return lockstatus(a->a_vp->v_vnlock, a->a_td);
}

// A file system without a filter of its own takes the generic vnode
// filters: read, write and vnode changes.
int vop_stdkqfilter(void *ap) { return vfs_kqfilter(ap); }

int vop_stdgetpages(void *ap)
{
	struct vop_getpages_args *a = (struct vop_getpages_args *)ap;
	return vnode_pager_generic_getpages(a->a_vp, (struct vm_page **)a->a_m, a->a_count, a->a_reqpage);
}

int vop_stdputpages(void *ap)
{
	struct vop_putpages_args *a = (struct vop_putpages_args *)ap;
	return vnode_pager_generic_putpages(a->a_vp, (struct vm_page **)a->a_m, a->a_count, a->a_sync, a->a_rtvals);
}

// Starts a write for each dirty buffer it can lock. Without MNT_WAIT it returns 0 once they are
// started; with it, it waits and repeats until none is dirty, a buffer shows an error or the
// retries run out.
int vop_stdfsync(void *ap)
{
	struct vop_fsync_args *a = (struct vop_fsync_args *)ap;
	struct vnode *vp = a->a_vp;
	struct bufobj *bo = &vp->v_bufobj;
	struct buf *bp;
	int maxretry = 1000;
	bool giveup = false;
	VI_LOCK(vp);
loop1:
	// A new pass forgets old marks and errors, so an error found later comes from this pass.
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
		bp->b_objflags &= ~BV_SCANNED;
		bp->b_error = 0;
	}
loop2:
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
		if (bp->b_objflags & BV_SCANNED)
			continue;
		// Marked before the lock is tried, so a buffer locked elsewhere is passed over once and
		// the rescans from the head come to an end.
		bp->b_objflags |= BV_SCANNED;
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		VI_UNLOCK(vp);
		if ((bp->b_flags & B_DELWRI) == 0)
			panic("fsync: not dirty");
		if (bo->bo_object != nullptr && (bp->b_flags & B_CLUSTEROK))
			(void)vfs_bio_awrite(bp);
		else {
			// A buffer written singly must leave its free queue first; vfs_bio_awrite takes care
			// of that itself and may write neighbours along with it.
			bremfree(bp);
			bawrite(bp);
		}
		VI_LOCK(vp);
		// The list changed under the write: scan it again from its head.
		goto loop2;
	}
	if (a->a_waitfor == MNT_WAIT) {
		(void)bufobj_wwait(bo, 0, 0);
		if (bo->bo_dirty.bv_cnt > 0) {
			TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
				if (bp->b_error != 0) {
					giveup = true;
					break;
				}
			}
			// Up to 1000 repeats follow the first pass. A write error ends them at once, and
			// either way the caller gets EAGAIN, not the buffer's own error.
			if (!giveup && --maxretry >= 0)
				goto loop1;
			giveup = true;
		}
	}
	VI_UNLOCK(vp);
	if (giveup) {
		vn_printf(vp, "%s\n", "fsync: giving up on dirty");
		return EAGAIN;
	}
	return 0;
}

// The null vop_default ends the chain of vectors, so an operation with no entry here goes to the
// bypass and fails with EOPNOTSUPP. constinit has the table built at compile time, ready before
// any start-up code runs.
constinit struct vop_vector default_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_default = nullptr;
	v.vop_bypass = vop_eopnotsupp;
	v.vop_islocked = vop_stdislocked;
	v.vop_lookup = vop_nolookup;
	v.vop_open = vop_null;
	v.vop_close = vop_null;
	v.vop_lease = vop_null;
	v.vop_ioctl = vop_enotty;
	v.vop_poll = vop_nopoll;
	v.vop_kqfilter = vop_stdkqfilter;
	v.vop_revoke = vop_panic;
	v.vop_fsync = vop_null;
	v.vop_readlink = vop_einval;
	v.vop_inactive = vop_null;
	v.vop_lock = vop_stdlock;
	v.vop_unlock = vop_stdunlock;
	v.vop_bmap = vop_stdbmap;
	v.vop_strategy = vop_nostrategy;
	v.vop_getwritemount = vop_stdgetwritemount;
	v.vop_pathconf = vop_einval;
	v.vop_advlock = vop_einval;
	v.vop_getpages = vop_stdgetpages;
	v.vop_putpages = vop_stdputpages;
	return v;
}();

