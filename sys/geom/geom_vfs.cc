// The VFS class: a file system's consumer on the provider of its device
// node, through which the device vnode's buffers reach the disk.
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/geom/geom.h"
#include "sys/geom/geom_vfs.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"

struct g_provider *g_dev_getprovider(struct cdev *dev);

namespace {

void g_vfs_orphan(struct g_consumer *)
{
	// The mount keeps its consumer until it goes.
}

struct g_class g_vfs_class = {
	"VFS", G_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, g_vfs_orphan, nullptr, {}, {},
};

void g_vfs_done(struct bio *bip)
{
	struct buf *bp = (struct buf *)bip->bio_caller2;
	if (bip->bio_error != 0) {
		static struct timeval last;
		static const struct timeval once = {1, 0};
		if (ratecheck(&last, &once)) {
			printf("g_vfs_done():");
			g_print_bio(bip);
			printf("error = %d\n", bip->bio_error);
		}
	}
	bp->b_error = bip->bio_error;
	bp->b_iostatus = bip->bio_flags;
	if (bip->bio_error != 0)
		bp->b_iostatus |= BIO_IOERROR;
	bp->b_resid = bp->b_bcount - (long)bip->bio_completed;
	g_destroy_bio(bip);
	mtx_lock(&Giant);
	bufdone(bp);
	mtx_unlock(&Giant);
}

} // namespace

DECLARE_GEOM_CLASS(g_vfs_class, g_vfs);

void g_vfs_strategy(struct bufobj *bo, struct buf *bp)
{
	struct g_consumer *cp = (struct g_consumer *)bo->bo_private;
	struct bio *bip = g_alloc_bio();
	bip->bio_cmd = bp->b_iocmd;
	bip->bio_offset = bp->b_diskoffset;
	bip->bio_data = bp->b_data;
	bip->bio_done = g_vfs_done;
	bip->bio_caller2 = bp;
	bip->bio_length = bp->b_bcount;
	g_io_request(bip, cp);
}

struct buf_ops g_vfs_bufops = {"GEOM_VFS", bufwrite, g_vfs_strategy, bufsync};

// The device vnode's buffer object, kept so that a sync can find it.
static LIST_HEAD(, bufobj) g_vfs_objects = LIST_HEAD_INITIALIZER(g_vfs_objects);

int g_vfs_open(struct vnode *vp, struct g_consumer **cpp, const char *fsname, int wr)
{
	g_topology_assert();
	*cpp = nullptr;
	struct g_provider *pp = vp->v_type == VCHR ? g_dev_getprovider(vp->v_rdev) : nullptr;
	if (pp == nullptr)
		return ENOENT;
	struct g_geom *gp = g_new_geomf(&g_vfs_class, "%s.%s", fsname, pp->name);
	struct g_consumer *cp = g_new_consumer(gp);
	int error = g_attach(cp, pp);
	if (error == 0)
		error = g_access(cp, 1, wr, 1);
	if (error != 0) {
		g_wither_geom(gp, ENXIO);
		return error;
	}
	struct bufobj *bo = &vp->v_bufobj;
	// The device's buffers are pages of its vnode's object.
	mtx_lock(&Giant);
	vnode_create_vobject_off(vp, pp->mediasize, curthread);
	mtx_unlock(&Giant);
	bo->bo_object = vp->v_object;
	*cpp = cp;
	bo->bo_ops = &g_vfs_bufops;
	bo->bo_private = cp;
	bo->bo_bsize = (int32_t)pp->sectorsize;
	gp->softc = bo;
	LIST_INSERT_HEAD(&g_vfs_objects, bo, bo_vfslink);
	buf_sync_devices = g_vfs_sync_all;
	return 0;
}

void g_vfs_close(struct g_consumer *cp, struct thread *td)
{
	g_topology_assert();
	struct g_geom *gp = cp->geom;
	struct bufobj *bo = (struct bufobj *)gp->softc;
	LIST_REMOVE(bo, bo_vfslink);
	g_topology_unlock();
	bufobj_invalbuf(bo, V_SAVE, td, 0, 0);
	g_topology_lock();
	bo->bo_private = bo->bo_vnode;
	bo->bo_ops = &buf_ops_bio;
	// Its pages went with the buffers; the object stays the vnode's until
	// the vnode goes.
	bo->bo_object = nullptr;
	g_access(cp, -cp->acc_r, -cp->acc_w, -cp->acc_e);
	g_wither_geom(gp, ENXIO);
}

// Writes every delayed buffer of one device's buffer object, waiting for
// the writes with MNT_WAIT; the count started. A buffer someone holds is
// passed over, not the end of the pass: the rest of the list is still
// written, and a waiting flush comes back for it once the writes drain.
int g_vfs_flush(struct bufobj *bo, int waitfor)
{
	int queued = 0;
	int retries = 1000;
	struct buf *bp;
	mtx_lock(bo->bo_mtx);
	int started;
again:
	started = 0;
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink)
		bp->b_objflags &= ~BV_SCANNED;
next:
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
		if (bp->b_objflags & BV_SCANNED)
			continue;
		bp->b_objflags |= BV_SCANNED;
		if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0)
			continue;
		mtx_unlock(bo->bo_mtx);
		if ((bp->b_flags & (B_DELWRI | B_INVAL)) != B_DELWRI)
			BUF_UNLOCK(bp);
		else {
			bremfree(bp);
			bawrite(bp);
			queued++;
			started++;
		}
		mtx_lock(bo->bo_mtx);
		// The list changed while unlocked: from its head again.
		goto next;
	}
	if (waitfor == MNT_WAIT) {
		bufobj_wwait(bo, 0, 0);
		// A buffer whose write failed stays dirty; writing it again and
		// again would not help, the caller sees it still dirty.
		bool failed = false;
		TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink)
			if (bp->b_error != 0) {
				failed = true;
				break;
			}
		if (bo->bo_dirty.bv_cnt > 0 && !failed && --retries >= 0) {
			// Only buffers someone holds are left: their holders must
			// run before another pass can find them free.
			if (started == 0) {
				mtx_unlock(bo->bo_mtx);
				pause("gvfsfl", 1);
				mtx_lock(bo->bo_mtx);
			}
			goto again;
		}
	}
	mtx_unlock(bo->bo_mtx);
	return queued;
}

// Writes every dirty buffer of the devices file systems opened: the file
// systems' own syncs write their devices through here.
int g_vfs_sync_all(int waitfor)
{
	int queued = 0;
	struct bufobj *bo;
	LIST_FOREACH(bo, &g_vfs_objects, bo_vfslink)
		queued += g_vfs_flush(bo, waitfor);
	return queued;
}
