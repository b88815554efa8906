// The FFS buffer write on a test file whose strategy holds each write until
// the test completes it: a buffer marked for background writing goes out
// as a copy and stays cached; while the copy is out an asynchronous write
// becomes a delayed one and a synchronous one waits for the copy, and so
// does a device's invalidation.
#include "sys/buf.h"
#include "sys/kthread.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_testfs.h"
#include "tests/sys/kern/kt_threads.h"
#include "ufs/ufs/inode.h"

namespace {

constexpr int SIZE = 2048;

struct held_writes {
	struct buf *bp[4];
	int n;
} held;

void hold_strategy(struct bufobj *, struct buf *bp)
{
	if (held.n < 4)
		held.bp[held.n++] = bp;
}

struct buf_ops hold_ops = {"held", ffs_bufwrite, hold_strategy, bufsync};

void finish(struct buf *bp)
{
	bp->b_resid = 0;
	bufdone(bp);
}

bool holds(struct buf *bp, uint8_t v)
{
	for (int i = 0; i < SIZE; i++)
		if ((uint8_t)bp->b_data[i] != v)
			return false;
	return true;
}

struct sync_writer {
	struct vnode *vp;
	struct thread *td;
	bool done;
	int error;
};

void kt_sync_writer(void *arg)
{
	sync_writer *w = (sync_writer *)arg;
	struct buf *bp = getblk(w->vp, 0, SIZE, 0, 0, 0);
	memset(bp->b_data, 0xbb, SIZE);
	w->error = bwrite(bp);
	w->done = true;
	kthread_exit(0);
}

struct invalidator {
	struct vnode *vp;
	bool done;
	int error;
};

void kt_invalidator(void *arg)
{
	invalidator *v = (invalidator *)arg;
	v->error = vinvalbuf(v->vp, 0, curthread, 0, 0);
	v->done = true;
	kthread_exit(0);
}

template <typename F> bool wait_for(F cond)
{
	for (int i = 0; i < 600 && !cond(); i++)
		pause("ktbgw", hz / 10 > 0 ? hz / 10 : 1);
	return cond();
}

// A vnode of a fresh test mount whose writes are held, and a buffer of it
// marked for background writing, filled with 0xaa and written: its copy is
// the first held write.
struct held_vnode {
	struct mount *mp;
	struct vnode *root, *vp;
	struct bufobj *bo;
	struct buf_ops *saved;
	struct buf *bp;

	held_vnode(const char *name, enum vtype type, int64_t lbn)
	{
		root = ktfs_make_root(&mp);
		KT_EXPECT_EQ(ktfs_vget(mp, ktfs_add(mp, ktfs_root_node(mp), name, type), LK_EXCLUSIVE, &vp), 0);
		VOP_UNLOCK(vp, 0, curthread);
		bo = &vp->v_bufobj;
		saved = bo->bo_ops;
		bo->bo_ops = &hold_ops;
		held = {};
		bp = getblk(vp, lbn, SIZE, 0, 0, 0);
		memset(bp->b_data, 0xaa, SIZE);
		bp->b_flags |= B_CACHE;
		bp->b_listflags |= BX_BKGRDWRITE;
		bawrite(bp);
	}
	~held_vnode()
	{
		bo->bo_ops = saved;
		vrele(vp);
		vrele(root);
	}
};

} // namespace

KTEST(FfsBufwrite, AMarkedBufferGoesOutAsACopyThatWritersWaitFor)
{
	held_vnode h("dev", VREG, 0);
	struct vnode *vp = h.vp;
	struct bufobj *bo = h.bo;
	struct buf *bp = h.bp;
	KT_ASSERT_EQ(held.n, 1);
	struct buf *copy = held.bp[0];
	KT_EXPECT_NE(copy, bp);
	KT_EXPECT_TRUE(copy->b_listflags & BX_BKGRDMARKER);
	KT_EXPECT_TRUE(holds(copy, 0xaa));
	KT_EXPECT_EQ(copy->b_blkno, bp->b_blkno);
	KT_EXPECT_TRUE(bp->b_objflags & BV_BKGRDINPROG);
	KT_EXPECT_FALSE(bp->b_flags & B_DELWRI);
	// the cached buffer, not its copy, answers for the block
	KT_EXPECT_EQ(incore(bo, 0), bp);

	// Changed again while the copy is out: an asynchronous write waits as
	// a delayed one.
	KT_ASSERT_EQ(getblk(vp, 0, SIZE, 0, 0, 0), bp);
	memset(bp->b_data, 0xcc, SIZE);
	bawrite(bp);
	KT_EXPECT_EQ(held.n, 1);
	KT_EXPECT_TRUE(bp->b_flags & B_DELWRI);

	// A synchronous one sleeps until the copy is done, then goes itself.
	sync_writer w = {vp, nullptr, false, -1};
	w.td = kt_spawn(kt_sync_writer, &w, PRIBIO, "ktsyncw");
	kt_settle();
	KT_EXPECT_FALSE(w.done);
	// the writer waits for the copy
	KT_EXPECT_EQ(held.n, 1);
	KT_EXPECT_TRUE(bp->b_objflags & BV_BKGRDWAIT);
	finish(copy);
	KT_EXPECT_FALSE(bp->b_objflags & (BV_BKGRDINPROG | BV_BKGRDWAIT));
	kt_settle();
	KT_ASSERT_EQ(held.n, 2);
	// a synchronous write is never a background one
	KT_EXPECT_EQ(held.bp[1], bp);
	KT_EXPECT_TRUE(holds(bp, 0xbb));
	finish(bp);
	KT_ASSERT_TRUE(wait_for([&] { return w.done; }));
	KT_EXPECT_EQ(w.error, 0);
	mtx_lock(bo->bo_mtx);
	KT_EXPECT_EQ(bo->bo_numoutput, 0);
	// the copy left the vnode
	KT_EXPECT_EQ(bo->bo_clean.bv_cnt + bo->bo_dirty.bv_cnt, 1);
	mtx_unlock(bo->bo_mtx);

	// An unmarked buffer goes out as itself.
	bp = getblk(vp, 0, SIZE, 0, 0, 0);
	bp->b_listflags &= (uint8_t)~BX_BKGRDWRITE;
	bawrite(bp);
	KT_ASSERT_EQ(held.n, 3);
	KT_EXPECT_EQ(held.bp[2], bp);
	finish(bp);

	bp = getblk(vp, 0, SIZE, 0, 0, 0);
	bp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(bp);
}

// The cached buffer of a running background write is what the copy's
// completion looks up: a device invalidated meanwhile waits for the copy
// before it discards the buffer.
KTEST(FfsBufwrite, ADeviceInvalidatedDuringABackgroundWriteWaitsForIt)
{
	held_vnode h("disk", VCHR, 3);
	struct vnode *vp = h.vp;
	struct bufobj *bo = h.bo;
	struct buf *bp = h.bp;
	KT_ASSERT_EQ(held.n, 1);
	struct buf *copy = held.bp[0];
	KT_ASSERT_TRUE(bp->b_objflags & BV_BKGRDINPROG);

	invalidator v = {vp, false, -1};
	kt_spawn(kt_invalidator, &v, PRIBIO, "ktinval");
	kt_settle();
	KT_EXPECT_FALSE(v.done);
	KT_EXPECT_TRUE(bp->b_objflags & BV_BKGRDWAIT);
	// still cached for the completion to find
	KT_EXPECT_EQ(incore(bo, 3), bp);
	finish(copy);
	KT_ASSERT_TRUE(wait_for([&] { return v.done; }));
	KT_EXPECT_EQ(v.error, 0);
	mtx_lock(bo->bo_mtx);
	KT_EXPECT_EQ(bo->bo_numoutput, 0);
	KT_EXPECT_EQ(bo->bo_clean.bv_cnt + bo->bo_dirty.bv_cnt, 0);
	mtx_unlock(bo->bo_mtx);
	KT_EXPECT_EQ(incore(bo, 3), nullptr);
	KT_EXPECT_EQ(held.n, 1);
}
