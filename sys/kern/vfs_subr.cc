// Vnodes: allocation, use and hold references, inactivation, reclamation,
// the free list, flushing a mount's vnodes, and busying mounts.
#include <cstdarg>

#include "machine/machdep.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/event.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/shutdown.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vfs_syscalls.h"
#include "sys/priv.h"
#include "sys/vm/uma.h"

// Manages a vnode's life through two counts: uses, which keep it active, and holds, which keep its
// memory. getnewvnode creates one with one of each; dropping the last use runs vinactive, and
// dropping the last hold parks the vnode on the free list or, once vgonel has doomed it, frees it.
// The vnode interlock guards counts and flags and doubles as the mutex of the vnode's buffer
// lists; vnode_free_list_mtx is taken after it and guards the free list and vnode totals. Buffers
// live on a clean or a dirty list, each hold their vnode, and are flushed or discarded before a
// vnode is reclaimed.
const enum vtype iftovt_tab[16] = {VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON, VREG, VNON, VLNK, VNON, VSOCK,
	VNON, VNON, VBAD};
// Indexed by the numeric vnode type, so the order must follow enum vtype; vn_printf shows any
// value beyond VMARKER as VBAD.
const char *const typename_vtype[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR", "VLNK", "VSOCK", "VFIFO", "VBAD",
	"VMARKER"};

// The first two are live totals, changed under vnode_free_list_mtx. The other two are thresholds
// that getnewvnode compares them with, and they can be tuned at run time.
u_long numvnodes, freevnodes, desiredvnodes, wantfreevnodes;
int mpsafe_vfs = 1;
// Set before vnlruproc is woken, so that further allocators over the limit do not repeat the
// wakeup; its address is also the channel they sleep on.
int vlru_wakeup_flag;
static int busyprt;
struct vnode *rootvnode;

struct mtx vnode_free_list_mtx;
static TAILQ_HEAD(freelst, vnode) vnode_free_list;
static uma_zone_t vnode_zone;
static uma_zone_t vnodepoll_zone;
struct mtx mntid_mtx;

static int sysctl_maxvnodes(SYSCTL_HANDLER_ARGS)
{
	// The handler works on a copy, so a failed or negative write leaves the limit as it was.
	int val = (int)desiredvnodes;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	// A null newptr means the request only reads, so there is nothing to store.
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < 0)
		return EINVAL;
	desiredvnodes = (u_long)val;
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, maxvnodes, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_maxvnodes, "I",
    "Maximum number of vnodes");

static int sysctl_minvnodes(SYSCTL_HANDLER_ARGS)
{
	int val = (int)wantfreevnodes;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val < 0)
		return EINVAL;
	wantfreevnodes = (u_long)val;
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, minvnodes, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_minvnodes, "I",
    "Minimum number of vnodes (legacy)");
// Exports the same variable as minvnodes above, so a write through either name moves the
// threshold.
SYSCTL_ULONG(_vfs, OID_AUTO, wantfreevnodes, CTLFLAG_RW, &wantfreevnodes, 0, "Minimum number of vnodes");
SYSCTL_ULONG(_vfs, OID_AUTO, numvnodes, CTLFLAG_RD, &numvnodes, 0, "Number of vnodes in existence");
SYSCTL_ULONG(_vfs, OID_AUTO, freevnodes, CTLFLAG_RD, &freevnodes, 0, "Number of vnodes in the free list");
SYSCTL_INT(_debug, OID_AUTO, busyprt, CTLFLAG_RW, &busyprt, 0, "Print out busy vnodes");
SYSCTL_INT(_debug, OID_AUTO, mpsafevfs, CTLFLAG_RD, &mpsafe_vfs, 0, "MPSAFE VFS");

// The vnode limit for a memory size: the smaller of the process limit plus
// a quarter of the pages and what the kernel map's size allows.
u_long vfs_desiredvnodes(int maxprocs, long pages, unsigned long kmem)
{
	// With 1000 processes, 40000 pages and a kmem of 19800000, bypages is 1000 + 10000 = 11000 and
	// bykmem is 39600000 / 1980 = 20000, so the limit is 11000.
	uint32_t bykmem = (uint32_t)(2u * (uint32_t)kmem) / 1980u;
	uint32_t bypages = (uint32_t)((long)maxprocs + pages / 4);
	uint32_t d = bypages < bykmem ? bypages : bykmem;
	if (d > 100000) {
		if (bootverbose)
			printf("Reducing kern.maxvnodes %d -> %d\n", (int)d, 100000);
		d = 100000;
	}
	return d;
}

static void vntblinit(void *)
{
	desiredvnodes = vfs_desiredvnodes(maxproc, physmem, vm_kmem_size);
	// A quarter of the limit may sit free before getnewvnode starts recycling: a limit of 11000
	// gives 2750.
	wantfreevnodes = desiredvnodes / 4;
	mtx_init(&mntid_mtx, "mntid", nullptr, MTX_DEF);
	TAILQ_INIT(&vnode_free_list);
	mtx_init(&vnode_free_list_mtx, "vnode_free_list", nullptr, MTX_DEF);
	vnode_zone = uma_zcreate("VNODE", sizeof(struct vnode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMAZ_NOFREE);
	vnodepoll_zone = uma_zcreate("VNODEPOLL", sizeof(struct vpollinfo), nullptr, nullptr, nullptr, nullptr,
	    UMA_ALIGN_PTR, UMAZ_NOFREE);
}
SYSINIT(vfs, SI_SUB_VFS, SI_ORDER_FIRST, vntblinit, nullptr);

// A starting revision: the uptime's seconds above the top of its fraction.
uint64_t init_va_filerev(void)
{
	struct bintime bt;
	getbinuptime(&bt);
	// An uptime of 5.5 seconds gives 5 in the upper 32 bits and 0x80000000 in the lower, so a
	// later call does not start below an earlier one.
	return ((uint64_t)bt.sec << 32) + (bt.frac >> 32);
}

// Marks attributes as not given, so a caller can fill in just those it wants to set. Zero would
// not do, being a valid size, owner or mode; va_vaflags is a set of bits, for which zero means
// none.
void vattr_null(struct vattr *vap)
{
	vap->va_type = VNON;
	vap->va_mode = 0xffff;
	vap->va_nlink = -1;
	vap->va_uid = VNOVAL32;
	vap->va_gid = VNOVAL32;
	vap->va_fsid = VNOVAL32;
	vap->va_fileid = VNOVAL32;
	vap->va_size = ~(uint64_t)0;
	vap->va_blocksize = VNOVAL32;
	vap->va_atime.tv_sec = vap->va_atime.tv_nsec = -1;
	vap->va_mtime.tv_sec = vap->va_mtime.tv_nsec = -1;
	vap->va_ctime.tv_sec = vap->va_ctime.tv_nsec = -1;
	vap->va_birthtime.tv_sec = vap->va_birthtime.tv_nsec = -1;
	vap->va_gen = VNOVAL32;
	vap->va_flags = VNOVAL32;
	vap->va_rdev = VNOVAL32;
	vap->va_bytes = ~(uint64_t)0;
	vap->va_vaflags = 0;
}

// ---- Poll records.

// The note list of a vnode is guarded by the vnode lock.
static void vfs_knllock(void *arg)
{
	// LK_RETRY makes vn_lock accept a doomed vnode; without it the call could return ENOENT, and
	// the note list would be walked with no lock held.
	vn_lock((struct vnode *)arg, (int)(LK_EXCLUSIVE | LK_RETRY), curthread);
}

static void vfs_knlunlock(void *arg) { VOP_UNLOCK((struct vnode *)arg, 0, curthread); }

static int vfs_knllocked(void *arg) { return VOP_ISLOCKED((struct vnode *)arg, nullptr) == (int)LK_EXCLUSIVE; }

// Safe to call repeatedly: the first record installed stays for the life of the vnode, until
// vdestroy frees it.
void v_addpollinfo(struct vnode *vp)
{
	if (vp->v_pollinfo != nullptr)
		return;
	// M_WAITOK may sleep, so the record is built before the interlock is taken.
	struct vpollinfo *vi = (struct vpollinfo *)uma_zalloc_arg(vnodepoll_zone, nullptr, M_WAITOK | M_ZERO);
	mtx_init(&vi->vpi_lock, "vnode pollinfo", nullptr, MTX_DEF);
	knlist_init(&vi->vpi_selinfo.si_note, vp, vfs_knllock, vfs_knlunlock, vfs_knllocked);
	VI_LOCK(vp);
	// Another thread may have installed its record during the allocation; the loser throws its own
	// away, since the winner's may already be in use.
	if (vp->v_pollinfo != nullptr) {
		VI_UNLOCK(vp);
		mtx_destroy(&vi->vpi_lock);
		uma_zfree_arg(vnodepoll_zone, vi, nullptr);
		return;
	}
	vp->v_pollinfo = vi;
	VI_UNLOCK(vp);
}

// ---- Allocation.

int getnewvnode(const char *tag, struct mount *mp, struct vop_vector *vops, struct vnode **vpp)
{
	mtx_lock(&vnode_free_list_mtx);
	// Evicting one free vnode per allocation keeps the free list near its threshold. vnlru_free
	// drops and retakes the mutex while it works.
	if (freevnodes > wantfreevnodes)
		vnlru_free(1);
	if (numvnodes > desiredvnodes) {
		if (vlru_wakeup_flag == 0) {
			vlru_wakeup_flag = 1;
			wakeup(vnlruproc);
		}
		// The limit is soft: the wait lasts at most hz ticks, one second, and then the allocation
		// goes ahead even if the total is still too high.
		msleep(&vlru_wakeup_flag, &vnode_free_list_mtx, 80, "vlruwk", hz);
	}
	// Counted before the allocation, which may sleep, so that concurrent callers see this vnode in
	// the total.
	numvnodes++;
	mtx_unlock(&vnode_free_list_mtx);

	struct vnode *vp = (struct vnode *)uma_zalloc_arg(vnode_zone, nullptr, M_WAITOK | M_ZERO);
	vp->v_vnlock = &vp->v_lock;
	mtx_init(&vp->v_interlock, "vnode interlock", nullptr, MTX_DEF);
	lockinit(&vp->v_lock, 80, tag, hz / 20 + 1, 0x80);
	// Named by the file system's tag; every vnode lock takes one rank.
	vp->v_lock.lk_rank = LR_VNODE;
	struct bufobj *bo = &vp->v_bufobj;
	bo->bo_vnode = vp;
	bo->bo_private = vp;
	// Buffer lists and vnode share one mutex. brelvp relies on this when it locks bo_mtx and lets
	// vdropl release it, and so does vtrunc_list, which locks through VI_LOCK.
	bo->bo_mtx = &vp->v_interlock;
	bo->bo_ops = &buf_ops_bio;
	TAILQ_INIT(&bo->bo_clean.bv_hd);
	TAILQ_INIT(&bo->bo_dirty.bv_hd);
	LIST_INIT(&vp->v_cache_src);
	TAILQ_INIT(&vp->v_cache_dst);
	vp->v_type = VNON;
	vp->v_tag = tag;
	vp->v_op = vops;
	VI_LOCK(vp);
	vp->v_usecount = 1;
	vp->v_holdcnt = 1;
	VI_UNLOCK(vp);
	vp->v_data = nullptr;
	mac_init_vnode(vp);
	if (mp != nullptr) {
		if ((mp->mnt_flag & MF_MULTILABEL) == 0)
			mac_associate_vnode_singlelabel(mp, vp);
		MNT_ILOCK(mp);
		// Each vnode on the mount's list owns one mount reference, which vgonel gives back when it
		// takes the vnode off.
		mp->mnt_ref++;
		TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
		mp->mnt_nvnodelistsize++;
		vp->v_mount = mp;
		MNT_IUNLOCK(mp);
		bo->bo_bsize = (int32_t)mp->mnt_stat.f_iosize;
		if (mp->mnt_kern_flag & MKF_NOEVENTS)
			vp->v_vflag |= VV_NOEVENTS;
	} else
		printf("NULL mp in getnewvnode()\n");
	*vpp = vp;
	return 0;
}

// ---- Use and hold counts (interlock held).

// A device vnode's use references count on its device too, so that the
// device knows every open of any of its names.
static void v_incr_useonly(struct vnode *vp)
{
	vp->v_usecount++;
	if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
		dev_lock();
		vp->v_rdev->si_usecount++;
		dev_unlock();
	}
}

// A use reference brings a hold with it, so the hold count does not fall below the use count.
// v_incr_useonly is for vget, which has already taken the hold.
static void v_incr_usecount(struct vnode *vp)
{
	v_incr_useonly(vp);
	vholdl(vp);
}

static void v_decr_useonly(struct vnode *vp)
{
	vp->v_usecount--;
	if (vp->v_type == VCHR && vp->v_rdev != nullptr) {
		dev_lock();
		vp->v_rdev->si_usecount--;
		dev_unlock();
	}
}

// Returns with the interlock released, because vdropl gives it up; the vnode may be gone by then.
static void v_decr_usecount(struct vnode *vp)
{
	v_decr_useonly(vp);
	vdropl(vp);
}

void vholdl(struct vnode *vp)
{
	vp->v_holdcnt++;
	// The first hold on a free vnode takes it off the free list, so vnlru_free can no longer pick
	// it. The free list mutex nests inside the interlock here.
	if ((vp->v_iflag & VI_FREE) && vp->v_holdcnt != 0) {
		mtx_lock(&vnode_free_list_mtx);
		TAILQ_REMOVE(&vnode_free_list, vp, v_freelist);
		freevnodes--;
		vp->v_iflag &= ~VI_FREE;
		mtx_unlock(&vnode_free_list_mtx);
	}
}

void vhold(struct vnode *vp)
{
	VI_LOCK(vp);
	vholdl(vp);
	VI_UNLOCK(vp);
}

// Entered with the interlock held, no holds left and the vnode doomed, so it is on no mount list
// and its buffers are gone.
static void vdestroy(struct vnode *vp)
{
	mtx_lock(&vnode_free_list_mtx);
	numvnodes--;
	mtx_unlock(&vnode_free_list_mtx);
	VI_UNLOCK(vp);
	mac_destroy_vnode(vp);
	if (vp->v_pollinfo != nullptr) {
		mtx_destroy(&vp->v_pollinfo->vpi_lock);
		uma_zfree_arg(vnodepoll_zone, vp->v_pollinfo, nullptr);
		vp->v_pollinfo = nullptr;
	}
	// vgonel has pointed v_vnlock back at the vnode's own lock, so this destroys no lock that
	// belongs to someone else.
	lockdestroy(vp->v_vnlock);
	mtx_destroy(&vp->v_interlock);
	uma_zfree_arg(vnode_zone, vp, nullptr);
}

// Takes the interlock from the caller on every return. After the call vp may be freed memory
// unless the caller has another hold.
void vdropl(struct vnode *vp)
{
	if (vp->v_holdcnt <= 0)
		panic("vdrop: holdcnt %d", vp->v_holdcnt);
	vp->v_holdcnt--;
	if (vp->v_holdcnt == 0) {
		// A doomed vnode has no identity left to keep, so it is freed at once. A live one keeps
		// its contents and joins the tail of the free list, where vnlru_free reaches it after
		// those freed earlier.
		if (vp->v_iflag & VI_DOOMED) {
			vdestroy(vp);
			return;
		}
		mtx_lock(&vnode_free_list_mtx);
		TAILQ_INSERT_TAIL(&vnode_free_list, vp, v_freelist);
		freevnodes++;
		vp->v_iflag |= VI_FREE;
		mtx_unlock(&vnode_free_list_mtx);
	}
	VI_UNLOCK(vp);
}

void vdrop(struct vnode *vp)
{
	VI_LOCK(vp);
	vdropl(vp);
}

int vrefcnt(struct vnode *vp)
{
	VI_LOCK(vp);
	int n = vp->v_usecount;
	VI_UNLOCK(vp);
	return n;
}

int count_dev(struct cdev *dev)
{
	dev_lock();
	int n = dev->si_usecount;
	dev_unlock();
	return n;
}

int vcount(struct vnode *vp)
{
	// A device node of a layer above the device file system has no
	// device of its own: only its own users count.
	if (vp->v_rdev == nullptr)
		return vp->v_usecount;
	// Two vnodes that name one device and have one use each give 2 here, though each v_usecount is
	// 1.
	dev_lock();
	int n = vp->v_rdev->si_usecount;
	dev_unlock();
	return n;
}

void vref(struct vnode *vp)
{
	VI_LOCK(vp);
	v_incr_usecount(vp);
	VI_UNLOCK(vp);
}

// Called and left with the interlock held, which it drops around VOP_INACTIVE. VI_INACTIVATING
// makes a vrele or vput issued meanwhile just lower the counts instead of starting a second
// inactivation.
static void vinactive(struct vnode *vp, struct thread *td)
{
	vp->v_iflag &= ~VI_INACTIVEDUE;
	vp->v_iflag |= VI_INACTIVATING;
	VI_UNLOCK(vp);
	VOP_INACTIVE(vp, td);
	VI_LOCK(vp);
	vp->v_iflag &= ~VI_INACTIVATING;
}

// Drops a use reference on a vnode the caller has not locked. The last one may sleep for the
// exclusive lock.
void vrele(struct vnode *vp)
{
	struct thread *td = curthread;
	VI_LOCK(vp);
	if (vp->v_usecount > 1 || (vp->v_usecount == 1 && (vp->v_iflag & VI_INACTIVATING))) {
		v_decr_usecount(vp);
		return;
	}
	if (vp->v_usecount != 1) {
		vn_printf(vp, "vrele: negative use count\n");
		VI_UNLOCK(vp);
		panic("vrele: negative use cnt");
	}
	// Only the use goes now; its hold stays to keep vp alive while the lock is awaited, and the
	// final vdropl releases it. From one use and one hold the counts go to 0 and 1, then 0 and 0.
	v_decr_useonly(vp);
	vp->v_iflag |= VI_INACTIVEDUE;
	if (vn_lock(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK | LK_RETRY), td) == 0) {
		VI_LOCK(vp);
		// The interlock was given up during the lock wait, so another thread may have gained a
		// use; the vnode is active again and the owed inactivation is cancelled.
		if (vp->v_usecount > 0)
			vp->v_iflag &= ~VI_INACTIVEDUE;
		// A vget that got the lock first may have done the inactivation and cleared the flag
		// already.
		if (vp->v_iflag & VI_INACTIVEDUE)
			vinactive(vp, td);
		VOP_UNLOCK(vp, 0, td);
	} else {
		VI_LOCK(vp);
		if (vp->v_usecount > 0)
			vp->v_iflag &= ~VI_INACTIVEDUE;
	}
	vdropl(vp);
}

// Like vrele, but for a caller who holds the vnode lock and wants it released as well.
void vput(struct vnode *vp)
{
	struct thread *td = curthread;
	VI_LOCK(vp);
	if (vp->v_usecount > 1 || (vp->v_usecount == 1 && (vp->v_iflag & VI_INACTIVATING))) {
		// Another use reference (or the inactivation under way) keeps the
		// vnode: the counts drop under the interlock the unlock releases.
		if (vp->v_holdcnt > 1) {
			v_decr_useonly(vp);
			// With more than one hold the count cannot reach zero, so none of vdropl's work for
			// the free list or for freeing is needed.
			vp->v_holdcnt--;
			VOP_UNLOCK(vp, (int)LK_INTERLOCK, td);
			return;
		}
		// This is the sole hold, so dropping it may free the vnode; the vnode lock has to be
		// released first, while vp still exists.
		VI_UNLOCK(vp);
		VOP_UNLOCK(vp, 0, td);
		VI_LOCK(vp);
		v_decr_usecount(vp);
		return;
	}
	if (vp->v_usecount != 1) {
		vn_printf(vp, "vput: negative use count\n");
		VI_UNLOCK(vp);
		panic("vput: negative use cnt");
	}
	v_decr_useonly(vp);
	vp->v_iflag |= VI_INACTIVEDUE;
	int error = 0;
	// The caller holds the lock, so whether it is held exclusively cannot
	// change under us: read without the lock manager's interlock.
	if (vp->v_vnlock->lk_exclusivecount == 0) {
		error = VOP_LOCK(vp, (int)(LK_EXCLUPGRADE | LK_NOWAIT | LK_INTERLOCK), td);
		// LK_INTERLOCK hands the interlock to the lock call, so it is taken again whether or not
		// the upgrade succeeded.
		VI_LOCK(vp);
	}
	// Without the exclusive lock the inactivation cannot run here. Unless a new use cancels it,
	// VI_INACTIVEDUE stays set and a later vget or vgonel does the work.
	if (error != 0) {
		if (vp->v_usecount > 0)
			vp->v_iflag &= ~VI_INACTIVEDUE;
		vdropl(vp);
		return;
	}
	if (vp->v_usecount > 0)
		vp->v_iflag &= ~VI_INACTIVEDUE;
	if (vp->v_iflag & VI_INACTIVEDUE)
		vinactive(vp, td);
	VOP_UNLOCK(vp, 0, td);
	vdropl(vp);
}

// Without LK_RETRY a doomed vnode gives ENOENT; with it the lock is taken regardless. The
// interlock is released on return, whether the caller passed it in or not.
int vn_lock(struct vnode *vp, int flags, struct thread *td)
{
	if ((flags & LK_INTERLOCK) == 0)
		VI_LOCK(vp);
	if ((vp->v_iflag & VI_DOOMED) && (flags & LK_RETRY) == 0) {
		VI_UNLOCK(vp);
		return ENOENT;
	}
	int error = VOP_LOCK(vp, (flags | LK_INTERLOCK) & ~(int)LK_RETRY, td);
	// The lock call may have slept while the vnode was being doomed, so the flag is checked again.
	// With no lock type in the flags there is no lock to undo.
	if (error == 0 && (flags & LK_RETRY) == 0 && (vp->v_iflag & VI_DOOMED) && (flags & LK_TYPE_MASK) != 0) {
		VOP_UNLOCK(vp, 0, td);
		return ENOENT;
	}
	return error;
}

// Turns a vnode pointer that may have no references into a use reference, locked as flags ask. On
// failure the counts are as before.
int vget(struct vnode *vp, int flags, struct thread *td)
{
	int oflags = flags;
	if ((flags & LK_INTERLOCK) == 0)
		VI_LOCK(vp);
	bool inactivate = false;
	if (vp->v_iflag & VI_INACTIVEDUE) {
		// An inactivation is owed and needs the exclusive lock, which may mean a wait that this
		// caller has ruled out.
		if (flags & LK_NOWAIT) {
			VI_UNLOCK(vp);
			return EBUSY;
		}
		flags = (flags & ~(int)LK_TYPE_MASK) | (int)LK_EXCLUSIVE;
		inactivate = true;
	}
	// Held before any sleep, so the vnode can be neither freed nor recycled off the free list
	// while the lock is awaited.
	vholdl(vp);
	// A lock free at once is taken without giving up the interlock (a
	// try cannot deadlock): nothing can change between the lock and the
	// use reference, and the interlock is not taken twice.
	if (!inactivate && (flags & LK_TYPE_MASK) != 0 && ((vp->v_iflag & VI_DOOMED) == 0 || (flags & LK_RETRY)) &&
	    VOP_LOCK(vp, (flags & ~(int)(LK_INTERLOCK | LK_RETRY)) | (int)LK_NOWAIT, td) == 0) {
		v_incr_useonly(vp);
		VI_UNLOCK(vp);
		return 0;
	}
	int error = vn_lock(vp, flags | (int)LK_INTERLOCK, td);
	if (error != 0) {
		vdrop(vp);
		return error;
	}
	VI_LOCK(vp);
	// The hold taken above becomes the use reference's.
	v_incr_useonly(vp);
	if ((vp->v_iflag & VI_DOOMED) && (flags & LK_RETRY) == 0)
		panic("vget: vn_lock failed to return ENOENT\n");
	if (inactivate) {
		// Whoever held the lock before may have finished the inactivation during the wait.
		if (vp->v_iflag & VI_INACTIVEDUE)
			vinactive(vp, td);
		VI_UNLOCK(vp);
		// Asked for no lock: the exclusive one taken to inactivate goes.
		if ((oflags & LK_TYPE_MASK) == 0)
			VOP_UNLOCK(vp, 0, td);
		return 0;
	}
	VI_UNLOCK(vp);
	return 0;
}

// ---- Reclamation.

int vinvalbuf(struct vnode *vp, int flags, struct thread *td, int slpflag, int slptimeo)
{
	return bufobj_invalbuf(&vp->v_bufobj, flags, td, slpflag, slptimeo);
}

// Strips a vnode of its buffers, file system data, mount and name cache entries, leaving a dead
// shell that lives until its last hold goes. Called with the interlock held and returns with it
// held, also when the vnode was doomed already; it sleeps in between, so the caller needs a hold.
void vgonel(struct vnode *vp)
{
	struct thread *td = curthread;
	if (vp->v_iflag & VI_DOOMED)
		return;
	// Set before the interlock is dropped, so a second caller returns at once and vn_lock without
	// LK_RETRY starts to refuse the vnode.
	vp->v_iflag |= VI_DOOMED;
	bool active = vp->v_usecount > 0;
	bool oweinact = (vp->v_iflag & VI_INACTIVEDUE) != 0;
	VI_UNLOCK(vp);
	// If the first pass fails, flags of 0 skip the V_SAVE steps and discard what is left, dirty
	// buffers included.
	if (vinvalbuf(vp, 1, td, 0, 0) != 0)
		(void)vinvalbuf(vp, 0, td, 0, 0);
	if (active)
		VOP_CLOSE(vp, 0x4, nullptr, td);
	if (active || oweinact) {
		VI_LOCK(vp);
		// A reclaim started from inside VOP_INACTIVE finds this flag set; calling vinactive again
		// would recurse.
		if ((vp->v_iflag & VI_INACTIVATING) == 0)
			vinactive(vp, td);
		VI_UNLOCK(vp);
	}
	if (VOP_RECLAIM(vp, td) != 0)
		panic("vgone: cannot reclaim");
	struct mount *mp = vp->v_mount;
	if (mp != nullptr) {
		MNT_ILOCK(mp);
		vp->v_mount = nullptr;
		TAILQ_REMOVE(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
		mp->mnt_nvnodelistsize--;
		// Wakes whoever sleeps on the mount until its last reference is gone.
		if (--mp->mnt_ref == 0)
			wakeup(mp);
		MNT_IUNLOCK(mp);
	}
	cache_purge(vp);
	VI_LOCK(vp);
	vp->v_vnlock = &vp->v_lock;
	// Threads that still hold or use the vnode now reach the dead operations rather than a file
	// system that has released its data.
	vp->v_op = &dead_vnodeops;
	vp->v_tag = "none";
	vp->v_type = VBAD;
}

void vgone(struct vnode *vp)
{
	VI_LOCK(vp);
	vgonel(vp);
	VI_UNLOCK(vp);
}

// Returns 1 if the vnode had no uses and is now doomed, 0 if it is in use and was left alone.
int vrecycle(struct vnode *vp, struct thread *)
{
	VI_LOCK(vp);
	if (vp->v_usecount == 0) {
		vgonel(vp);
		VI_UNLOCK(vp);
		return 1;
	}
	VI_UNLOCK(vp);
	return 0;
}

// Entered and left with vnode_free_list_mtx held, but drops it for each vnode it tries. The count
// is one of attempts: a vnode whose locks are busy uses one up without being reclaimed.
void vnlru_free(int count)
{
	struct thread *td = curthread;
	for (; count > 0; count--) {
		struct vnode *vp = TAILQ_FIRST(&vnode_free_list);
		if (vp == nullptr)
			break;
		TAILQ_REMOVE(&vnode_free_list, vp, v_freelist);
		// Elsewhere the interlock comes before the list mutex. Here the order is reversed, so
		// blocking could deadlock; a busy vnode goes to the tail, and freevnodes stays right
		// because it has not been lowered yet.
		if (!VI_TRYLOCK(vp)) {
			TAILQ_INSERT_TAIL(&vnode_free_list, vp, v_freelist);
			continue;
		}
		freevnodes--;
		vp->v_iflag &= ~VI_FREE;
		// Done by hand because vholdl would try to take the list mutex, which is already held.
		vp->v_holdcnt++;
		mtx_unlock(&vnode_free_list_mtx);
		VI_UNLOCK(vp);
		if (VOP_LOCK(vp, (int)(LK_EXCLUSIVE | LK_NOWAIT), td) == 0) {
			VI_LOCK(vp);
			// Someone may have taken a use or doomed the vnode since the interlock was dropped, so
			// both are checked again.
			if (vp->v_usecount == 0 && (vp->v_iflag & VI_DOOMED) == 0)
				vgonel(vp);
			VOP_UNLOCK(vp, (int)LK_INTERLOCK, td);
		}
		// Frees the vnode if it was doomed, or puts it back on the free list if it was not and
		// nobody else holds it.
		vdrop(vp);
		mtx_lock(&vnode_free_list_mtx);
	}
}

// Reclaims the vnodes of a mount, or returns EBUSY if some are in use. rootrefs is the number of
// use references the caller has on the root vnode; they are released on success and kept on EBUSY.
int vflush(struct mount *mp, int rootrefs, int flags, struct thread *td)
{
	struct vnode *rootvp = nullptr;
	int busy = 0;
	if (rootrefs > 0) {
		int error = VFS_ROOT(mp, (int)LK_EXCLUSIVE, &rootvp, td);
		if (error != 0)
			return error;
		// Only the pointer is wanted. The caller's own rootrefs references keep the root vnode
		// valid after this one goes.
		vput(rootvp);
	}
	struct vnode *mvp;
	MNT_ILOCK(mp);
loop:
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		// The hold is taken before the mount's interlock is dropped, so the vnode cannot be freed
		// in between.
		vholdl(vp);
		MNT_IUNLOCK(mp);
		if (vn_lock(vp, (int)(LK_INTERLOCK | LK_EXCLUSIVE | LK_RETRY), td) != 0) {
			vdrop(vp);
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
		if ((flags & SKIPSYSTEM) && (vp->v_vflag & VV_SYSTEM)) {
			VOP_UNLOCK(vp, 0, td);
			vdrop(vp);
			MNT_ILOCK(mp);
			continue;
		}
		if (flags & WRITECLOSE) {
			struct vattr va;
			int error = VOP_GETATTR(vp, &va, td->td_ucred, td);
			VI_LOCK(vp);
			// With WRITECLOSE, only files that are unlinked or whose attributes cannot be read,
			// and regular files open for writing, go on. A regular file with one link and no
			// writers is skipped.
			if (!((vp->v_type != VNON && (error != 0 || va.va_nlink <= 0)) ||
			    (vp->v_type == VREG && vp->v_writecount != 0))) {
				VOP_UNLOCK(vp, 0, td);
				vdropl(vp);
				MNT_ILOCK(mp);
				continue;
			}
		} else
			VI_LOCK(vp);
		if (vp->v_usecount == 0 || (flags & FORCECLOSE))
			vgonel(vp);
		else {
			busy++;
			if (busyprt)
				vn_printf(vp, "vflush: busy vnode");
		}
		VOP_UNLOCK(vp, 0, td);
		vdropl(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	if (rootrefs > 0 && (flags & FORCECLOSE) == 0) {
		VI_LOCK(rootvp);
		// The one busy vnode is the root, and its uses are exactly the caller's: with rootrefs 1,
		// a use count of 1 means nobody else is there, so it can be reclaimed too.
		if (busy == 1 && rootvp->v_usecount == rootrefs) {
			VOP_LOCK(rootvp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td);
			vgone(rootvp);
			VOP_UNLOCK(rootvp, 0, td);
			busy = 0;
		} else
			VI_UNLOCK(rootvp);
	}
	if (busy)
		return EBUSY;
	for (; rootrefs > 0; rootrefs--)
		vrele(rootvp);
	return 0;
}

// ---- Busying mounts.

int vfs_busy(struct mount *mp, int flags, struct mtx *interlkp, struct thread *td)
{
	MNT_ILOCK(mp);
	mp->mnt_ref++;
	if (mp->mnt_kern_flag & MKF_UNMOUNT) {
		if (flags & MBF_NOWAIT) {
			if (--mp->mnt_ref == 0)
				wakeup(mp);
			MNT_IUNLOCK(mp);
			return ENOENT;
		}
		if (interlkp != nullptr)
			mtx_unlock(interlkp);
		// Tells the unmounting side that someone waits. The wait still ends in ENOENT, so the
		// caller must look the mount up afresh rather than use mp.
		mp->mnt_kern_flag |= MKF_MWAIT;
		msleep(mp, MNT_MTX(mp), 80, "vfs_busy", 0);
		if (--mp->mnt_ref == 0)
			wakeup(mp);
		MNT_IUNLOCK(mp);
		if (interlkp != nullptr)
			mtx_lock(interlkp);
		return ENOENT;
	}
	// Released only after the mount's interlock is held and a reference taken, so there is no
	// moment when mp is unprotected.
	if (interlkp != nullptr)
		mtx_unlock(interlkp);
	if (lockmgr(&mp->mnt_lock, LK_SHARED | LK_INTERLOCK, MNT_MTX(mp), td) != 0)
		panic("vfs_busy: unexpected lock failure");
	// The shared lock now protects the mount, so the reference taken on entry is no longer needed.
	vfs_rel(mp);
	return 0;
}

void vfs_unbusy(struct mount *mp, struct thread *td)
{
	lockmgr(&mp->mnt_lock, LK_RELEASE, nullptr, td);
}

// ---- Printing.

void vn_printf(struct vnode *vp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	printf("%p: ", (void *)vp);
	printf("tag %s, type %s\n", vp->v_tag, typename_vtype[vp->v_type <= VMARKER ? vp->v_type : VBAD]);
	// The value printed as refcount is the hold count. v_mountedhere is read for directories only;
	// other types print a null pointer.
	printf("    usecount %d, writecount %d, refcount %d mountedhere %p\n", vp->v_usecount, vp->v_writecount,
	    vp->v_holdcnt, vp->v_type == VDIR ? (void *)vp->v_mountedhere : nullptr);
	char buf[96];
	// Each name is added with a leading bar, and printing starts at buf + 1 to skip the first. The
	// second zero byte makes that an empty string when no flag is set.
	buf[0] = buf[1] = '\0';
	if (vp->v_vflag & VV_ROOT)
		strlcat(buf, "|VV_ROOT", sizeof(buf));
	if (vp->v_vflag & VV_TEXT)
		strlcat(buf, "|VV_TEXT", sizeof(buf));
	if (vp->v_vflag & VV_SYSTEM)
		strlcat(buf, "|VV_SYSTEM", sizeof(buf));
	if (vp->v_iflag & VI_DOOMED)
		strlcat(buf, "|VI_DOOMED", sizeof(buf));
	if (vp->v_iflag & VI_FREE)
		strlcat(buf, "|VI_FREE", sizeof(buf));
	printf("    flags (%s)", buf + 1);
	if (mtx_owned(VI_MTX(vp)))
		printf(" VI_LOCKed");
	printf("\n");
	printf("    ");
	lockmgr_printinfo(vp->v_vnlock);
	printf("\n");
	if (vp->v_data != nullptr)
		VOP_PRINT(vp);
}

// ---- Buffer lists: each buffer object keeps its clean and its dirty
// buffers on a list in block order with a splay index beside it.

int reassignbufcalls;
SYSCTL_INT(_vfs, OID_AUTO, reassignbufcalls, CTLFLAG_RW, &reassignbufcalls, 0, "");

// Orders buffers by block, then by marker bit, so a background marker follows the plain buffer of
// the same block: 7, 7 with marker, 8.
static inline int buf_key_cmp(int64_t lblkno, uint8_t marker, const struct buf *bp)
{
	if (lblkno != bp->b_lblkno)
		return lblkno < bp->b_lblkno ? -1 : 1;
	uint8_t m = bp->b_listflags & BX_BKGRDMARKER;
	if (marker == m)
		return 0;
	return marker < m ? -1 : 1;
}

// Top-down splay: brings the buffer with this key to the root or, if there is none, a neighbour in
// key order. Callers must store the returned root, as the old one may now be deeper in the tree.
struct buf *buf_splay(int64_t lblkno, uint8_t xflags, struct buf *root)
{
	if (root == nullptr)
		return nullptr;
	uint8_t marker = xflags & BX_BKGRDMARKER;
	struct buf dummy;
	dummy.b_treeleft = dummy.b_treeright = nullptr;
	// Nodes greater than the key are gathered under dummy's left link and smaller ones under its
	// right link, which is why the two are swapped when the tree is put together at the end.
	struct buf *lefttreemax = &dummy, *righttreemin = &dummy;
	for (;;) {
		int c = buf_key_cmp(lblkno, marker, root);
		struct buf *y;
		if (c < 0) {
			y = root->b_treeleft;
			if (y == nullptr)
				break;
			// Two steps in the same direction rotate first, which shortens long chains. Looking
			// for 2 in the left chain 10, 5, 2 lifts 5 above 10, then leaves 2 at the root with 5
			// on its right and 10 beyond.
			if (buf_key_cmp(lblkno, marker, y) < 0) {
				root->b_treeleft = y->b_treeright;
				y->b_treeright = root;
				root = y;
				if ((y = root->b_treeleft) == nullptr)
					break;
			}
			righttreemin->b_treeleft = root;
			righttreemin = root;
		} else if (c > 0) {
			y = root->b_treeright;
			if (y == nullptr)
				break;
			if (buf_key_cmp(lblkno, marker, y) > 0) {
				root->b_treeright = y->b_treeleft;
				y->b_treeleft = root;
				root = y;
				if ((y = root->b_treeright) == nullptr)
					break;
			}
			lefttreemax->b_treeright = root;
			lefttreemax = root;
		} else
			break;
		root = y;
	}
	lefttreemax->b_treeright = root->b_treeleft;
	righttreemin->b_treeleft = root->b_treeright;
	root->b_treeleft = dummy.b_treeright;
	root->b_treeright = dummy.b_treeleft;
	return root;
}

// Called with the object's mutex held. The list is chosen by BX_VNDIRTY, so that bit must match
// the list the buffer is on.
void buf_vlist_remove(struct buf *bp)
{
	struct bufv *bv = (bp->b_listflags & BX_VNDIRTY) ? &bp->b_bufobj->bo_dirty : &bp->b_bufobj->bo_clean;
	if (bp != bv->bv_root) {
		struct buf *root = buf_splay(bp->b_lblkno, bp->b_listflags, bv->bv_root);
		KASSERT(root == bp, ("splay lookup failed in remove"));
		bv->bv_root = root;
	}
	struct buf *root;
	if (bp->b_treeleft == nullptr)
		root = bp->b_treeright;
	else {
		// The key is greater than everything in the left subtree, so the splay brings up its
		// largest node, which has no right child; the old right subtree can hang there without
		// losing anything.
		root = buf_splay(bp->b_lblkno, bp->b_listflags, bp->b_treeleft);
		root->b_treeright = bp->b_treeright;
	}
	bv->bv_root = root;
	TAILQ_REMOVE(&bv->bv_hd, bp, b_objlink);
	bv->bv_cnt--;
	bp->b_listflags &= (uint8_t)~(BX_VNDIRTY | BX_VNCLEAN);
}

void buf_vlist_add(struct buf *bp, struct bufobj *bo, uint8_t xflags)
{
	bp->b_listflags |= xflags;
	struct bufv *bv = (xflags & BX_VNDIRTY) ? &bo->bo_dirty : &bo->bo_clean;
	struct buf *root = buf_splay(bp->b_lblkno, bp->b_listflags, bv->bv_root);
	if (root == nullptr) {
		bp->b_treeleft = bp->b_treeright = nullptr;
		TAILQ_INSERT_TAIL(&bv->bv_hd, bp, b_objlink);
	} else if (buf_key_cmp(bp->b_lblkno, bp->b_listflags & BX_BKGRDMARKER, root) < 0) {
		bp->b_treeleft = root->b_treeleft;
		bp->b_treeright = root;
		root->b_treeleft = nullptr;
		TAILQ_INSERT_BEFORE(root, bp, b_objlink);
	} else {
		bp->b_treeright = root->b_treeright;
		bp->b_treeleft = root;
		root->b_treeright = nullptr;
		TAILQ_INSERT_AFTER(&bv->bv_hd, root, bp, b_objlink);
	}
	bv->bv_cnt++;
	bv->bv_root = bp;
}

static inline bool gb_match(const struct buf *bp, int64_t lblkno)
{
	return bp != nullptr && bp->b_lblkno == lblkno && !(bp->b_listflags & BX_BKGRDMARKER);
}

// Returns the cached buffer for a block, clean or dirty, passing over background markers. The
// roots are tried first as the cheap case; a miss splays and so rewrites the trees, which means
// even a lookup needs the object's mutex.
struct buf *gbincore(struct bufobj *bo, int64_t lblkno)
{
	if (gb_match(bo->bo_clean.bv_root, lblkno))
		return bo->bo_clean.bv_root;
	if (gb_match(bo->bo_dirty.bv_root, lblkno))
		return bo->bo_dirty.bv_root;
	bo->bo_clean.bv_root = buf_splay(lblkno, 0, bo->bo_clean.bv_root);
	if (gb_match(bo->bo_clean.bv_root, lblkno))
		return bo->bo_clean.bv_root;
	bo->bo_dirty.bv_root = buf_splay(lblkno, 0, bo->bo_dirty.bv_root);
	if (gb_match(bo->bo_dirty.bv_root, lblkno))
		return bo->bo_dirty.bv_root;
	return nullptr;
}

void bgetvp(struct vnode *vp, struct buf *bp)
{
	KASSERT(bp->b_vp == nullptr, ("bgetvp: not free"));
	// Each attached buffer holds its vnode, so a vnode with buffers stays off the free list until
	// brelvp has dropped them. The caller has the interlock.
	vholdl(vp);
	bp->b_vp = vp;
	bp->b_bufobj = &vp->v_bufobj;
	buf_vlist_add(bp, bp->b_bufobj, BX_VNCLEAN);
}

// An object whose last dirty buffer went leaves the syncer's wheel.
static void bo_leave_synclist(struct bufobj *bo)
{
	if ((bo->bo_flag & BO_ONSYNCLIST) && bo->bo_dirty.bv_cnt == 0)
		vn_syncer_remove_from_worklist(bo);
}

void brelvp(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	struct vnode *vp = bp->b_vp;
	mtx_lock(bo->bo_mtx);
	if (bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN))
		buf_vlist_remove(bp);
	else
		panic("brelvp: Buffer %p not on queue.", (void *)bp);
	bo_leave_synclist(bo);
	bp->b_vp = nullptr;
	bp->b_bufobj = nullptr;
	// Must come last: it releases the mutex taken above as bo_mtx and may put the vnode on the
	// free list or free it.
	vdropl(vp);
}

// Moves a buffer to the list that B_DELWRI calls for, taking it off its old list first because the
// choice there rests on the old list bits.
void reassignbuf(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	reassignbufcalls++;
	if (bp->b_flags & B_PAGING)
		panic("cannot reassign paging buffer");
	mtx_lock(bo->bo_mtx);
	if (bp->b_listflags & (BX_VNDIRTY | BX_VNCLEAN))
		buf_vlist_remove(bp);
	else
		panic("reassignbuf: Buffer %p not on queue.", (void *)bp);
	if (bp->b_flags & B_DELWRI) {
		// Its first dirty buffer puts the object on the wheel, further
		// ahead for plain files than for directories and devices.
		if ((bo->bo_flag & BO_ONSYNCLIST) == 0) {
			struct vnode *vp = bo->bo_vnode;
			int delay = vp == nullptr ? filedelay
			    : vp->v_type == VDIR ? dirdelay
			    : vp->v_type == VCHR ? metadelay : filedelay;
			vn_syncer_add_to_worklist(bo, delay);
		}
		buf_vlist_add(bp, bo, BX_VNDIRTY);
	} else {
		buf_vlist_add(bp, bo, BX_VNCLEAN);
		bo_leave_synclist(bo);
	}
	mtx_unlock(bo->bo_mtx);
}

// Writes or discards every buffer of one list; EAGAIN when the list may
// have changed under a sleep or a release and must be walked again. A
// buffer whose background write runs is waited for, not discarded.
static int flushbuflist(struct bufv *bufv, int flags, struct bufobj *bo, int slpflag, int slptimeo)
{
	int retval = 0;
	struct buf *bp, *nbp;
	TAILQ_FOREACH_SAFE(bp, &bufv->bv_hd, b_objlink, nbp) {
		if (((flags & V_NORMAL) && (bp->b_listflags & BX_ALTDATA)) ||
		    ((flags & V_ALT) && !(bp->b_listflags & BX_ALTDATA)))
			continue;
		// Any matching buffer makes the result EAGAIN, so the caller walks again until a whole
		// pass finds nothing to do.
		retval = EAGAIN;
		int64_t lblkno = 0;
		uint8_t xflags = 0;
		// Notes what the next buffer is, to tell after the mutex has been released whether the
		// saved pointer still leads along this list.
		if (nbp != nullptr) {
			lblkno = nbp->b_lblkno;
			xflags = nbp->b_listflags & (BX_BKGRDMARKER | BX_VNDIRTY | BX_VNCLEAN);
		}
		// Gives up the mutex. LK_SLEEPFAIL turns a lock gained by sleeping into ENOLCK, since the
		// buffer may have changed meanwhile; that becomes EAGAIN, while a signal or timeout goes
		// back to the caller as it is.
		int error = BUF_TIMELOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, bo->bo_mtx, slpflag, slptimeo);
		if (error != 0) {
			mtx_lock(bo->bo_mtx);
			return error != ENOLCK ? error : EAGAIN;
		}
		if (bp->b_bufobj != bo) {
			BUF_UNLOCK(bp);
			mtx_lock(bo->bo_mtx);
			return EAGAIN;
		}
		// Its copy is still on the way to the disk, and the copy's
		// completion looks the cached buffer up: it may not go before.
		if (bp->b_objflags & BV_BKGRDINPROG) {
			BUF_UNLOCK(bp);
			mtx_lock(bo->bo_mtx);
			// Checked again under the mutex, because the write may have finished in between and a
			// sleep would then wait for a wakeup already given.
			if (bp->b_objflags & BV_BKGRDINPROG) {
				bp->b_objflags |= BV_BKGRDWAIT;
				error = msleep(&bp->b_listflags, bo->bo_mtx, PRIBIO | slpflag, "flushbuf", slptimeo);
				if (error != 0)
					return error;
			}
			return EAGAIN;
		}
		// With V_SAVE, delayed data that is still valid is written instead of discarded; the next
		// walk finds the buffer clean and drops it.
		if ((flags & V_SAVE) && (bp->b_flags & (B_DELWRI | B_INVAL)) == B_DELWRI) {
			bremfree(bp);
			bp->b_flags |= B_ASYNC;
			bo->bo_ops->bop_write(bp);
			mtx_lock(bo->bo_mtx);
			return EAGAIN;
		}
		bremfree(bp);
		bp->b_flags |= B_INVAL | B_NOCACHE | B_RELBUF;
		bp->b_flags &= ~B_ASYNC;
		brelse(bp);
		mtx_lock(bo->bo_mtx);
		if (nbp != nullptr &&
		    (nbp->b_bufobj != bo || nbp->b_lblkno != lblkno ||
			(nbp->b_listflags & (BX_BKGRDMARKER | BX_VNDIRTY | BX_VNCLEAN)) != xflags))
			return EAGAIN;
	}
	return retval;
}

// Empties an object of buffers and pages. With V_SAVE dirty data is written first, and an error
// there returns before anything is discarded.
int bufobj_invalbuf(struct bufobj *bo, int flags, struct thread *td, int slpflag, int slptimeo)
{
	mtx_lock(bo->bo_mtx);
	if (flags & V_SAVE) {
		int error = bufobj_wwait(bo, slpflag, slptimeo);
		if (error != 0) {
			mtx_unlock(bo->bo_mtx);
			return error;
		}
		if (bo->bo_dirty.bv_cnt > 0) {
			// The sync sleeps and takes locks of its own, so the mutex is let go; the counts are
			// then checked again, since discarding now would lose unwritten data.
			mtx_unlock(bo->bo_mtx);
			if ((error = bo->bo_ops->bop_sync(bo, MNT_WAIT, td)) != 0)
				return error;
			mtx_lock(bo->bo_mtx);
			if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0)
				panic("vinvalbuf: dirty bufs");
		}
	}
	int error;
	do {
		error = flushbuflist(&bo->bo_clean, flags, bo, slpflag, slptimeo);
		// The dirty list is walked only when the clean one had nothing left, and the loop ends
		// once both come back with 0.
		if (error == 0)
			error = flushbuflist(&bo->bo_dirty, flags, bo, slpflag, slptimeo);
		if (error != 0 && error != EAGAIN) {
			mtx_unlock(bo->bo_mtx);
			return error;
		}
	} while (error != 0);
	do {
		bufobj_wwait(bo, 0, 0);
		mtx_unlock(bo->bo_mtx);
		struct vm_object *obj = (struct vm_object *)bo->bo_object;
		if (obj != nullptr)
			bufobj_vm_pip_wait(obj, "bovlbx");
		mtx_lock(bo->bo_mtx);
	} while (bo->bo_numoutput > 0);
	mtx_unlock(bo->bo_mtx);
	if (bo->bo_object != nullptr)
		bufobj_vm_remove_pages((struct vm_object *)bo->bo_object, 0);
	return 0;
}

// Drops the buffers of one list at or beyond trunclbn. 1: one went and
// the walk goes on; 0: none left; -1: a lock slept or the list changed,
// start over.
static int vtrunc_list(struct vnode *vp, struct bufv *bv, uint8_t listflag, bool delwri, int64_t trunclbn)
{
	struct buf *bp, *nbp;
	int anyfreed = 0;
	TAILQ_FOREACH_SAFE(bp, &bv->bv_hd, b_objlink, nbp) {
		if (bp->b_lblkno < trunclbn)
			continue;
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) {
			VI_LOCK(vp);
			return -1;
		}
		bremfree(bp);
		bp->b_flags |= B_INVAL | B_RELBUF;
		bp->b_flags &= ~B_ASYNC;
		brelse(bp);
		anyfreed = 1;
		VI_LOCK(vp);
		// The next buffer must still be on the same list, of the same vnode and in the same dirty
		// state; otherwise the walk could stray onto another list.
		if (nbp != nullptr && (!(nbp->b_listflags & listflag) || nbp->b_vp != vp ||
		    ((nbp->b_flags & B_DELWRI) != 0) != delwri))
			return -1;
	}
	return anyfreed;
}

int vtruncbuf(struct vnode *vp, struct ucred *, struct thread *, off_t length, int blksize)
{
	struct bufobj *bo = &vp->v_bufobj;
	// Rounds up, so the block containing the new end is kept: 10000 bytes in 4096-byte blocks give
	// 3, and blocks 0 to 2 stay. For 8192 bytes the result is 2.
	int64_t trunclbn = (length + blksize - 1) / blksize;
	struct buf *bp, *nbp;
	VI_LOCK(vp);
restart:
	for (;;) {
		int clean = vtrunc_list(vp, &bo->bo_clean, BX_VNCLEAN, false, trunclbn);
		if (clean < 0)
			goto restart;
		int dirty = vtrunc_list(vp, &bo->bo_dirty, BX_VNDIRTY, true, trunclbn);
		if (dirty < 0)
			goto restart;
		// Brelse runs without the interlock, so buffers may turn up behind the walk; only a pass
		// that frees nothing on either list ends the loop.
		if (clean == 0 && dirty == 0)
			break;
	}
	if (length > 0) {
	restartsync:
		TAILQ_FOREACH_SAFE(bp, &bo->bo_dirty.bv_hd, b_objlink, nbp) {
			// Of the dirty buffers that survive, block 0 and those with negative numbers are
			// written out now; positive blocks stay delayed.
			if (bp->b_lblkno > 0)
				continue;
			if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(vp)) == ENOLCK) {
				VI_LOCK(vp);
				goto restart;
			}
			bremfree(bp);
			bawrite(bp);
			VI_LOCK(vp);
			// The interlock was dropped for the write, so the saved next pointer may be stale and
			// the walk starts over.
			goto restartsync;
		}
	}
	bufobj_wwait(bo, 0, 0);
	VI_UNLOCK(vp);
	if (bo->bo_object != nullptr)
		bufobj_vm_remove_pages((struct vm_object *)bo->bo_object, (uint64_t)round_page(length) / PAGE_SIZE);
	return 0;
}

