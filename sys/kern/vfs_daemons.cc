// The file systems' kernel processes: the syncer, which writes delayed
// data back from a wheel of one-second slots, and the two reclamation
// daemons, vnlru (trims vnodes) and vnlru_mem (cleans unused vnodes' pages).
// Also the shutdown's unmount of every file system.
#include "machine/machdep.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/shutdown.h"
#include "sys/sleepqueue.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vm/vm_object.h"

// Runs the file systems' background work in three kernel processes and takes the mounts down at
// reboot. Buffer objects with delayed data hang in a circular array of lists; sched_sync empties a
// list per turn through sync_vnode, and a vnode that is still dirty is queued again further on. A
// mount's syncer vnode sits in the same wheel, and its fsync writes the whole mount. sync_mtx
// guards the wheel and is taken after a vnode's interlock. The two reclamation loops share
// vfs_each_busy_mount and cover part of a mount's vnode list per pass.
static MALLOC_DEFINE(M_SYNCER, "syncer", "syncer wheel");

// ---- The wheel.

LIST_HEAD(synclist, bufobj);
static struct synclist *syncer_workitem_pending;
// Slot count minus one. The count is a power of two, so a slot number wraps with a plain AND.
static u_long syncer_mask;
static int syncer_maxdelay = 32;
// The slot the next turn will empty, not the one being emptied: sched_sync advances it before it
// handles the list.
static int syncer_delayno;
static int syncer_worklist_len;
// Syncer vnodes of mounts. They queue themselves again at each lazy sync, so the shutdown
// subtracts them to see whether real work is left.
static int sync_vnode_count;
static struct mtx sync_mtx;
// Turns the syncer still has to make without sleeping in between.
static int rushjob;
static int stat_rush_requests;
static constexpr int syncdelay = 30;
// Delays in seconds. vn_syncer_add_to_worklist cuts a delay to syncer_maxdelay - 2, which is 30
// with 32 slots, so larger settings gain nothing there.
int filedelay = 30;
int dirdelay = 29;
int metadelay = 28;

// Shutdown leads from running to shutting down, and on to the final delay once a full turn of the
// wheel found no work. Work that appears in the final delay leads back to shutting down.
enum syncer_state_t { SYNCER_RUNNING, SYNCER_SHUTTING_DOWN, SYNCER_FINAL_DELAY };
static int syncer_state;

static struct proc *updateproc;
// The two daemons also sleep on these pointers as channels, so a wakeup on one cuts that daemon's
// sleep short.
struct proc *vnlruproc;
struct proc *vnlrumemproc;

SYSCTL_INT(_vfs, OID_AUTO, worklist_len, CTLFLAG_RD, &syncer_worklist_len, 0, "Syncer thread worklist length");
SYSCTL_INT(_kern, OID_AUTO, filedelay, CTLFLAG_RW, &filedelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, dirdelay, CTLFLAG_RW, &dirdelay, 0, "");
SYSCTL_INT(_kern, OID_AUTO, metadelay, CTLFLAG_RW, &metadelay, 0, "");
SYSCTL_INT(_debug, OID_AUTO, rush_requests, CTLFLAG_RW, &stat_rush_requests, 0, "");

static void syncer_init(void *)
{
	syncer_workitem_pending = (struct synclist *)hashinit(syncer_maxdelay, M_SYNCER, &syncer_mask);
	// The length is taken back from the mask because hashinit picks a power of two: asking for 32
	// gives mask 31 and length 32.
	syncer_maxdelay = (int)syncer_mask + 1;
	mtx_init(&sync_mtx, "Syncer mtx", nullptr, MTX_DEF);
}
SYSINIT(vfs_syncer, SI_SUB_VFS, SI_ORDER_SECOND, syncer_init, nullptr);

// Queues a buffer object, or moves it if it is already in the wheel; only a new entry raises the
// length. It takes sync_mtx itself, so the caller must not hold it.
void vn_syncer_add_to_worklist(struct bufobj *bo, int delay)
{
	mtx_lock(&sync_mtx);
	if (bo->bo_flag & BO_ONSYNCLIST)
		LIST_REMOVE(bo, bo_synclist);
	else {
		bo->bo_flag |= BO_ONSYNCLIST;
		syncer_worklist_len++;
	}
	// A longer delay could wrap into the slot being emptied. While slot 19 is emptied
	// syncer_delayno is 20: delay 30 gives 50 & 31 = 18, the farthest usable slot, but 31 would
	// give 19 again.
	if (delay > syncer_maxdelay - 2)
		delay = syncer_maxdelay - 2;
	int slot = (syncer_delayno + delay) & (int)syncer_mask;
	LIST_INSERT_HEAD(&syncer_workitem_pending[slot], bo, bo_synclist);
	mtx_unlock(&sync_mtx);
}

// An object that is not in the wheel is left alone, so a repeated call does no harm to the count.
void vn_syncer_remove_from_worklist(struct bufobj *bo)
{
	mtx_lock(&sync_mtx);
	if (bo->bo_flag & BO_ONSYNCLIST) {
		LIST_REMOVE(bo, bo_synclist);
		bo->bo_flag &= ~BO_ONSYNCLIST;
		syncer_worklist_len--;
	}
	mtx_unlock(&sync_mtx);
}

// Wakes the syncer if it sleeps on lbolt and asks for one more turn without sleep. Returns 1 if
// the request was counted, 0 if enough are pending. Before the syncer process exists only the
// count changes.
int speedup_syncer(void)
{
	struct thread *td = updateproc != nullptr ? FIRST_THREAD_IN_PROC(updateproc) : nullptr;
	if (td != nullptr)
		sleepq_remove(td, &lbolt);
	int ret = 0;
	mtx_lock(&sync_mtx);
	// At most 15 rushed turns can be pending, half of the 30 second delay.
	if (rushjob < syncdelay / 2) {
		rushjob++;
		stat_rush_requests++;
		ret = 1;
	}
	mtx_unlock(&sync_mtx);
	return ret;
}

// Runs before the final sync of a shutdown. The state must change before kproc_shutdown, since the
// syncer reaches its suspend check only by way of the final delay.
static void syncer_shutdown(void *arg, int howto)
{
	if (howto & RB_NOSYNC)
		return;
	struct thread *td = FIRST_THREAD_IN_PROC(updateproc);
	sleepq_remove(td, &lbolt);
	mtx_lock(&sync_mtx);
	syncer_state = SYNCER_SHUTTING_DOWN;
	rushjob = 0;
	mtx_unlock(&sync_mtx);
	kproc_shutdown(arg, howto);
}

// One vnode of the slot: synced when it is free to take, else moved one
// slot on. Entered and left with sync_mtx held.
static void sync_vnode(struct synclist *slp, struct bufobj *bo, struct thread *td)
{
	struct vnode *vp = bo->bo_vnode;
	// syncer_delayno is already past the slot in hand, so this is two slots after it: while slot 5
	// is emptied syncer_delayno is 6 and next is 7.
	int next = (syncer_delayno + 1) & (int)syncer_mask;
	// The interlock normally comes before sync_mtx, so with sync_mtx held it may only be tried;
	// waiting for it here could deadlock.
	if (VOP_ISLOCKED(vp, nullptr) != 0 || !VI_TRYLOCK(vp)) {
		LIST_REMOVE(bo, bo_synclist);
		LIST_INSERT_HEAD(&syncer_workitem_pending[next], bo, bo_synclist);
		return;
	}
	// The hold keeps the vnode from being freed once both mutexes are dropped.
	vholdl(vp);
	mtx_unlock(&sync_mtx);
	VI_UNLOCK(vp);
	struct mount *mp;
	if (vn_start_write(vp, &mp, V_NOWAIT) != 0) {
		vdrop(vp);
		mtx_lock(&sync_mtx);
		// The object may have been moved or removed while sync_mtx was dropped, so its place is
		// checked before it is touched.
		if ((bo->bo_flag & BO_ONSYNCLIST) && LIST_FIRST(slp) == bo) {
			LIST_REMOVE(bo, bo_synclist);
			LIST_INSERT_HEAD(&syncer_workitem_pending[next], bo, bo_synclist);
		}
		return;
	}
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	(void)VOP_FSYNC(vp, MNT_LAZY, td);
	VOP_UNLOCK(vp, 0, td);
	vn_finished_write(mp);
	// vn_syncer_add_to_worklist takes sync_mtx, so the interlock is retaken first and sync_mtx
	// only after the vnode is let go.
	VI_LOCK(vp);
	// Still dirty after the write: it comes round again.
	if (bo->bo_flag & BO_ONSYNCLIST)
		vn_syncer_add_to_worklist(bo, syncdelay);
	vdropl(vp);
	mtx_lock(&sync_mtx);
	// A vnode that stayed first of its slot would be tried forever.
	if (LIST_FIRST(slp) == bo) {
		LIST_REMOVE(bo, bo_synclist);
		LIST_INSERT_HEAD(&syncer_workitem_pending[next], bo, bo_synclist);
	}
}

// Each round of the loop starts with sync_mtx held, empties one slot and then sleeps, unless a
// rush request or a late clock tells it to go on.
static void sched_sync(void)
{
	struct thread *td = curthread;
	mtx_lock(&Giant);
	syncer_state = SYNCER_RUNNING;
	time_t last_work_seen = 0;
	int syncer_final_iter = 0;
	bool first_printf = true;
	time_t starttime = time_uptime;
	// Exempts this thread from the limit on buffers being written, so the process that drains
	// dirty data is not held up by it.
	td->td_pflags |= TDP_NORUNNINGBUF;
	EVENTHANDLER_REGISTER(shutdown_pre_sync, syncer_shutdown, &updateproc, SHUTDOWN_PRI_LAST);
	mtx_lock(&sync_mtx);
	for (;;) {
		if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter == 0) {
			mtx_unlock(&sync_mtx);
			// The shutdown's request to stop is honoured here, after the final delay has run out.
			// The check can sleep, so sync_mtx is dropped around it.
			kthread_suspend_check(updateproc);
			mtx_lock(&sync_mtx);
		}
		int net_worklist_len = syncer_worklist_len - sync_vnode_count;
		// Progress is printed at most once per second, however fast the wheel turns.
		if (syncer_state != SYNCER_RUNNING && starttime != time_uptime) {
			if (first_printf) {
				printf("\nSyncing disks, vnodes remaining...");
				first_printf = false;
			}
			printf("%d ", net_worklist_len);
		}
		starttime = time_uptime;

		struct synclist *slp;
		do {
			slp = &syncer_workitem_pending[syncer_delayno];
			syncer_delayno += 1;
			if (syncer_delayno == syncer_maxdelay)
				syncer_delayno = 0;
			// The wheel has come round to where work was last seen without finding more. Four
			// further sleeping rounds of a quarter second follow, about a second in which late
			// work can still show up.
			if (syncer_state == SYNCER_SHUTTING_DOWN && net_worklist_len == 0 &&
			    syncer_delayno == last_work_seen) {
				syncer_state = SYNCER_FINAL_DELAY;
				syncer_final_iter = 4;
			}
			// An empty wheel has nothing to wait for: it is turned at
			// once, not a quarter second a slot.
		} while (syncer_state != SYNCER_RUNNING && LIST_EMPTY(slp) &&
		    (syncer_worklist_len > 0 || syncer_state == SYNCER_SHUTTING_DOWN));

		// While the syncer runs normally the mark follows every turn, so a shutdown starts with a
		// full revolution ahead of it.
		if (net_worklist_len > 0 || syncer_state == SYNCER_RUNNING)
			last_work_seen = syncer_delayno;
		if (net_worklist_len > 0 && syncer_state == SYNCER_FINAL_DELAY)
			syncer_state = SYNCER_SHUTTING_DOWN;
		struct bufobj *bo;
		// sync_vnode takes the object off the head of this slot in every path, which is what ends
		// the loop.
		while ((bo = LIST_FIRST(slp)) != nullptr)
			sync_vnode(slp, bo, td);
		if (syncer_state == SYNCER_FINAL_DELAY && syncer_final_iter > 0)
			syncer_final_iter--;
		mtx_unlock(&sync_mtx);
		mtx_lock(&sync_mtx);
		if (rushjob > 0) {
			// The continue skips the sleep and keeps sync_mtx held, as the top of the loop
			// expects.
			rushjob -= 1;
			continue;
		}
		mtx_unlock(&sync_mtx);
		// In normal running the syncer waits for the once-a-second lbolt wakeup. If the turn ran
		// into the next second it does not sleep, so the wheel catches up with the clock.
		if (syncer_state != SYNCER_RUNNING)
			tsleep(&syncer_final_iter, PPAUSE, "syncfnl", hz / 4 > 0 ? hz / 4 : 1);
		else if (time_uptime == starttime)
			tsleep(&lbolt, PPAUSE, "syncer", 0);
		mtx_lock(&sync_mtx);
	}
}

static struct kproc_desc up_kp = {"syncer", sched_sync, &updateproc};
KPROC_START(syncer, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, &up_kp);

// ---- The syncer vnode of a mount.

static int sync_fsync(void *ap)
{
	struct vop_fsync_args *a = (struct vop_fsync_args *)ap;
	struct vnode *syncvp = a->a_vp;
	struct mount *mp = syncvp->v_mount;
	struct thread *td = a->a_td;
	if (a->a_waitfor != MNT_LAZY)
		return 0;
	VI_LOCK(syncvp);
	// Queued again before anything can fail, so an early return does not drop the mount out of the
	// wheel.
	vn_syncer_add_to_worklist(&syncvp->v_bufobj, syncdelay);
	VI_UNLOCK(syncvp);
	mtx_lock(&mountlist_mtx);
	// On success vfs_busy has released mountlist_mtx; on failure it is still held and must be
	// unlocked here.
	if (vfs_busy(mp, MBF_NOWAIT, &mountlist_mtx, td) != 0) {
		mtx_unlock(&mountlist_mtx);
		return 0;
	}
	struct mount *wmp = mp;
	if (vn_start_write(nullptr, &wmp, V_NOWAIT) != 0) {
		vfs_unbusy(mp, td);
		return 0;
	}
	MNT_ILOCK(mp);
	// Async mode is switched off for the length of the sync, and the saved bit is put back
	// afterwards.
	uint32_t asyncflag = mp->mnt_flag & MF_ASYNC;
	mp->mnt_flag &= ~MF_ASYNC;
	MNT_IUNLOCK(mp);
	vfs_msync(mp, MNT_NOWAIT);
	int error = mp->mnt_op->vfs_sync != nullptr ? VFS_SYNC(mp, MNT_LAZY, td) : 0;
	MNT_ILOCK(mp);
	mp->mnt_flag |= asyncflag;
	MNT_IUNLOCK(mp);
	vn_finished_write(mp);
	vfs_unbusy(mp, td);
	return error;
}

static int sync_inactive(void *ap)
{
	vgone(((struct vop_inactive_args *)ap)->a_vp);
	return 0;
}

// Undoes vfs_allocate_syncvnode: clears the mount's pointer and lowers both counters together, so
// that the shutdown's difference of the two stays right.
static int sync_reclaim(void *ap)
{
	struct vnode *vp = ((struct vop_reclaim_args *)ap)->a_vp;
	struct bufobj *bo = &vp->v_bufobj;
	VI_LOCK(vp);
	if (vp->v_mount != nullptr)
		vp->v_mount->mnt_syncer = nullptr;
	mtx_lock(&sync_mtx);
	if (bo->bo_flag & BO_ONSYNCLIST) {
		LIST_REMOVE(bo, bo_synclist);
		syncer_worklist_len--;
		sync_vnode_count--;
		bo->bo_flag &= ~BO_ONSYNCLIST;
	}
	mtx_unlock(&sync_mtx);
	VI_UNLOCK(vp);
	return 0;
}

// Operations not set here fall to the bypass and fail with EOPNOTSUPP. The lock operations are
// needed because sync_vnode locks this vnode like any other.
static constinit struct vop_vector sync_vnodeops = [] {
	struct vop_vector v = {};
	v.vop_bypass = vop_eopnotsupp;
	v.vop_islocked = vop_stdislocked;
	v.vop_close = vop_null;
	v.vop_fsync = sync_fsync;
	v.vop_inactive = sync_inactive;
	v.vop_reclaim = sync_reclaim;
	v.vop_lock = vop_stdlock;
	v.vop_unlock = vop_stdunlock;
	return v;
}();

int vfs_allocate_syncvnode(struct mount *mp)
{
	static int start, incr, next;
	struct vnode *vp;
	int error = getnewvnode("syncer", mp, &sync_vnodeops, &vp);
	if (error != 0)
		panic("vfs_allocate_syncvnode: getnewvnode() failed");
	vp->v_type = VNON;
	// Mounts made together sync at different seconds.
	next += incr;
	// Spreads the start slots by halving the step after each sweep. With 32 slots the successive
	// values are 16, then 8 and 24, then 4, 12, 20 and 28, then 2, 6 and so on.
	if (next == 0 || next > syncer_maxdelay) {
		start /= 2;
		incr /= 2;
		if (start == 0) {
			start = syncer_maxdelay / 2;
			incr = syncer_maxdelay;
		}
		next = start;
	}
	VI_LOCK(vp);
	vn_syncer_add_to_worklist(&vp->v_bufobj, syncdelay > 0 ? next % syncdelay : 0);
	mtx_lock(&sync_mtx);
	sync_vnode_count++;
	mtx_unlock(&sync_mtx);
	VI_UNLOCK(vp);
	mp->mnt_syncer = vp;
	return 0;
}

// ---- Dirty pages of a mount's files.

// The pages of a vnode: a file's object, a disk's buffer object.
static struct vm_object *vnode_pages(struct vnode *vp)
{
	return vp->v_object != nullptr ? vp->v_object : (struct vm_object *)vp->v_bufobj.bo_object;
}

// Writes a vnode's dirty pages (locked vnode).
static void vnode_clean_pages(struct vnode *vp, int flags)
{
	struct vm_object *obj = vnode_pages(vp);
	if (obj != nullptr)
		vm_object_page_clean(obj, 0, 0, flags);
}

// Writes the dirty pages of the mount's vnodes. Without MNT_WAIT locked vnodes are skipped and
// pages marked no-sync are left alone.
void vfs_msync(struct mount *mp, int flags)
{
	struct thread *td = curthread;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, V_WAIT);
	struct vnode *mvp;
	MNT_ILOCK(mp);
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		if ((vp->v_iflag & VI_PAGESDIRTY) == 0 || (flags != MNT_WAIT && VOP_ISLOCKED(vp, nullptr) != 0)) {
			VI_UNLOCK(vp);
			continue;
		}
		// vget may sleep, so the mount mutex is dropped; the interlock, still held, is handed to
		// vget, which releases it. mvp keeps the walk's place in the list meanwhile.
		MNT_IUNLOCK(mp);
		if (vget(vp, (int)(LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK), td) == 0) {
			if ((vp->v_vflag & VV_SKIPSYNC) == 0 && vnode_pages(vp) != nullptr)
				vnode_clean_pages(vp, flags == MNT_WAIT ? OBJPC_SYNC : OBJPC_NOSYNC);
			vput(vp);
		}
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
}

// ---- vnlru: trims vnodes.

static int vnlru_nowhere;
SYSCTL_INT(_debug, OID_AUTO, vnlru_nowhere, CTLFLAG_RW, &vnlru_nowhere, 0,
    "Number of times the vnlru process ran without success");

static int vm_resident(struct vnode *vp)
{
	struct vm_object *obj = vnode_pages(vp);
	return obj != nullptr ? obj->resident_page_count : 0;
}

// The first vnode of the mount's list, moved to its tail: the walks of the
// daemons take a different tenth each pass. Mount mutex held.
static struct vnode *mnt_vnode_rotate(struct mount *mp)
{
	struct vnode *vp = TAILQ_FIRST(&mp->mnt_nvnodelist);
	// Markers hold the place of other walks of this list and must not be moved.
	while (vp != nullptr && vp->v_type == VMARKER)
		vp = TAILQ_NEXT(vp, v_nmntvnodes);
	if (vp != nullptr) {
		TAILQ_REMOVE(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
		TAILQ_INSERT_TAIL(&mp->mnt_nvnodelist, vp, v_nmntvnodes);
	}
	return vp;
}

// True for a vnode worth keeping: it is in use, has cached names below it, or holds more resident
// pages than trigger.
static bool vlru_keep(struct vnode *vp, u_int trigger)
{
	return vp->v_usecount != 0 || !LIST_EMPTY(&vp->v_cache_src) || (u_int)vm_resident(vp) > trigger;
}

static int vlrureclaim(struct mount *mp)
{
	struct thread *td = curthread;
	// Twice the average share of memory pages per vnode: 1,000,000 pages and 100,000 vnodes give
	// 20. Vnodes with more pages are spared.
	u_int trigger = (u_int)(2 * physmem) / (u_int)(desiredvnodes > 0 ? desiredvnodes : 1);
	if (trigger == 0)
		trigger = 1;
	int done = 0;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, V_WAIT);
	MNT_ILOCK(mp);
	// A skipped vnode uses up its share too, so a pass is bounded: 1000 vnodes give 101 tries.
	int count = mp->mnt_nvnodelistsize / 10 + 1;
	while (count != 0) {
		struct vnode *vp = mnt_vnode_rotate(mp);
		if (vp == nullptr)
			break;
		--count;
		if (!VI_TRYLOCK(vp))
			goto next_iter;
		if (vlru_keep(vp, trigger) || (vp->v_iflag & VI_DOOMED)) {
			VI_UNLOCK(vp);
			goto next_iter;
		}
		MNT_IUNLOCK(mp);
		vholdl(vp);
		// Takes over the interlock and drops it whether or not the lock is obtained, so the
		// failure path uses vdrop, which takes the interlock itself.
		if (VOP_LOCK(vp, (int)(LK_INTERLOCK | LK_EXCLUSIVE | LK_NOWAIT), td) != 0) {
			vdrop(vp);
			goto next_iter_mntunlocked;
		}
		VI_LOCK(vp);
		// The vnode may have been taken into use while the interlock was dropped, so the test is
		// repeated under both locks.
		if (vlru_keep(vp, trigger)) {
			VOP_UNLOCK(vp, (int)LK_INTERLOCK, td);
			vdrop(vp);
			goto next_iter_mntunlocked;
		}
		vgonel(vp);
		VOP_UNLOCK(vp, 0, td);
		vdropl(vp);
		done++;
	next_iter_mntunlocked:
		// The processor is given up when count reaches a multiple of 256; the mount mutex must not
		// be held then.
		if ((count % 256) != 0)
			goto relock_mnt;
		goto yield;
	next_iter:
		if ((count % 256) != 0)
			continue;
		MNT_IUNLOCK(mp);
	yield:
		uio_yield();
	relock_mnt:
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
	return done;
}

// Calls fn on each mount that can be busied without waiting and returns the sum of its results.
// With dropgiant the caller must hold Giant, which is released around fn for mounts marked MPSAFE.
int vfs_each_busy_mount(int (*fn)(struct mount *), bool dropgiant)
{
	struct thread *td = curthread;
	int done = 0;
	mtx_lock(&mountlist_mtx);
	struct mount *nmp;
	for (struct mount *mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
		if (vfs_busy(mp, MBF_NOWAIT, &mountlist_mtx, td) != 0) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			continue;
		}
		bool mpsafe = dropgiant && (mp->mnt_kern_flag & MKF_MPSAFE) != 0;
		if (mpsafe)
			mtx_unlock(&Giant);
		done += fn(mp);
		if (mpsafe)
			mtx_lock(&Giant);
		mtx_lock(&mountlist_mtx);
		// The successor is read before the mount is unbusied, while it cannot yet be unmounted and
		// its list link still holds.
		nmp = TAILQ_NEXT(mp, mnt_list);
		vfs_unbusy(mp, td);
	}
	mtx_unlock(&mountlist_mtx);
	return done;
}

// The reclamation daemons keep Giant and are stopped first at shutdown.
static void reclaim_daemon_start(struct proc **pp)
{
	mtx_lock(&Giant);
	EVENTHANDLER_REGISTER(shutdown_pre_sync, kproc_shutdown, pp, SHUTDOWN_PRI_FIRST);
}

static void vnlru_proc(void)
{
	struct proc *p = vnlruproc;
	reclaim_daemon_start(&vnlruproc);
	for (;;) {
		kthread_suspend_check(p);
		mtx_lock(&vnode_free_list_mtx);
		if (freevnodes > wantfreevnodes)
			vnlru_free((int)(freevnodes - wantfreevnodes));
		// Trimming starts above nine tenths of the limit: with desiredvnodes at 100,000, at 90,001
		// vnodes. Below that, waiters are woken and the daemon sleeps for up to a second; PDROP
		// leaves the mutex released.
		if (numvnodes <= desiredvnodes * 9 / 10) {
			vlru_wakeup_flag = 0;
			wakeup(&vlru_wakeup_flag);
			msleep(vnlruproc, &vnode_free_list_mtx, PVFS | PDROP, "vlruwt", hz);
			continue;
		}
		mtx_unlock(&vnode_free_list_mtx);
		int done = vfs_each_busy_mount(vlrureclaim, true);
		// A pass that freed nothing is followed by three seconds of rest, since an immediate retry
		// would likely meet the same vnodes.
		if (done == 0) {
			vnlru_nowhere++;
			tsleep(vnlruproc, PPAUSE, "vlrup", hz * 3);
		} else
			uio_yield();
	}
}

static struct kproc_desc vnlru_kp = {"vnlru", vnlru_proc, &vnlruproc};
KPROC_START(vnlru, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, &vnlru_kp);

// ---- vnlru_mem: cleans the pages of vnodes nobody uses.

static int vnlrumemproc_intvl = 15;
static int vnlrumemproc_disable;
static u_int total_pages_cleaned;

// Works on a copy, so only 0 and 1 take effect; other values are accepted and ignored. Enabling
// must wake the daemon, which sleeps without a timeout while disabled.
static int sysctl_vnlrumemproc(SYSCTL_HANDLER_ARGS)
{
	int val = vnlrumemproc_disable;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (val == 1 && vnlrumemproc_disable == 0)
		vnlrumemproc_disable = 1;
	else if (val == 0 && vnlrumemproc_disable == 1) {
		vnlrumemproc_disable = 0;
		wakeup(vnlrumemproc);
	}
	return 0;
}
SYSCTL_INT(_vfs, OID_AUTO, vnlrumem_intvl, CTLFLAG_RW, &vnlrumemproc_intvl, 0,
    "interval(seconds) between vnlrumem cleanups");
SYSCTL_PROC(_vfs, OID_AUTO, vnlrumem_disable, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_vnlrumemproc, "I",
    "disable vnlrumem process");

static int vlrumemclean(struct mount *mp)
{
	struct thread *td = curthread;
	int done = 0;
	struct mount *wmp = mp;
	(void)vn_start_write(nullptr, &wmp, V_WAIT);
	MNT_ILOCK(mp);
	int count = mp->mnt_nvnodelistsize / 10 + 1;
	while (count != 0) {
		// Checked for each vnode so that disabling stops a pass midway; the zero result sends the
		// daemon to sleep.
		if (vnlrumemproc_disable == 1) {
			done = 0;
			break;
		}
		struct vnode *vp = mnt_vnode_rotate(mp);
		if (vp == nullptr)
			break;
		--count;
		if (VI_TRYLOCK(vp)) {
			if (vp->v_usecount == 0 && vnode_pages(vp) != nullptr && (vp->v_iflag & VI_PAGESDIRTY) &&
			    VOP_ISLOCKED(vp, nullptr) == 0) {
				MNT_IUNLOCK(mp);
				if (vget(vp, (int)(LK_EXCLUSIVE | LK_RETRY | LK_INTERLOCK), td) == 0) {
					if ((vp->v_vflag & VV_SKIPSYNC) == 0) {
						// Counts the resident pages of the vnode, dirty or not, before the write
						// starts.
						total_pages_cleaned += (u_int)vm_resident(vp);
						vnode_clean_pages(vp, OBJPC_NOCLUSTER);   // asynchronous, no-sync pages too
						done++;
					}
					vput(vp);
				}
				MNT_ILOCK(mp);
			} else
				VI_UNLOCK(vp);
		}
		if ((count % 256) != 0) {
			MNT_IUNLOCK(mp);
			uio_yield();
			MNT_ILOCK(mp);
		}
	}
	MNT_IUNLOCK(mp);
	vn_finished_write(wmp);
	return done;
}

static void vnlrumem_proc(void)
{
	struct proc *p = vnlrumemproc;
	reclaim_daemon_start(&vnlrumemproc);
	for (;;) {
		kthread_suspend_check(p);
		if (vnlrumemproc_disable == 1) {
			tsleep(vnlrumemproc, PPAUSE, "vnlrumemp", 0);
			continue;
		}
		int done = vfs_each_busy_mount(vlrumemclean, true);
		// As long as passes find work they follow each other at once; the interval applies only
		// after an idle one.
		if (done != 0)
			uio_yield();
		else
			tsleep(vnlrumemproc, PPAUSE, "vnlrumemp", vnlrumemproc_intvl * hz);
	}
}

static struct kproc_desc vnlrumem_kp = {"vnlru_mem", vnlrumem_proc, &vnlrumemproc};
KPROC_START(vnlrumem, SI_SUB_KTHREAD_UPDATE, SI_ORDER_FIRST, &vnlrumem_kp);

// ---- Reboot.

void vfs_unmountall(void)
{
	struct thread *td = curthread;
	for (;;) {
		mtx_lock(&mountlist_mtx);
		// Mounts go from the tail of the list, so one stacked on an earlier mount is gone before
		// its base.
		struct mount *mp = TAILQ_LAST(&mountlist, mntlist);
		mtx_unlock(&mountlist_mtx);
		if (mp == nullptr)
			break;
		int error = dounmount(mp, MF_FORCE, td);
		if (error != 0) {
			mtx_lock(&mountlist_mtx);
			// A mount that will not go is taken off the list by hand, or the loop would pick it
			// again forever.
			TAILQ_REMOVE(&mountlist, mp, mnt_list);
			mtx_unlock(&mountlist_mtx);
			if (strcmp(mp->mnt_vfc->vfc_name, "devfs") != 0) {
				printf("unmount of %s failed (", mp->mnt_stat.f_mntonname);
				if (error == EBUSY)
					printf("BUSY)\n");
				else
					printf("%d)\n", error);
			}
		}
	}
}
