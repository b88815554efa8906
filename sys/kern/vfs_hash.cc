// The vnode hash: file systems find their vnodes again by (mount, number).
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

// Keeps vnodes in hash buckets so that a file system can find one by mount and number, and settles
// races between threads that create the same one. One mutex guards the buckets, the side list and
// the stored hash. A search takes the found vnode's interlock before it lets go of that mutex, so
// the vnode cannot be freed before vget. A vnode must be on one of the lists when it is removed or
// rehashed.
static MALLOC_DEFINE(M_VFS_HASH, "vfs_hash", "VFS hash table");

LIST_HEAD(vfs_hash_head, vnode);
static struct vfs_hash_head *vfs_hash_tbl;
static struct vfs_hash_head vfs_hash_side;
static u_long vfs_hash_mask;
static struct mtx vfs_hash_mtx;

static void vfs_hashinit(void *)
{
	vfs_hash_tbl = (struct vfs_hash_head *)hashinit((int)desiredvnodes, M_VFS_HASH, &vfs_hash_mask);
	mtx_init(&vfs_hash_mtx, "vfs hash", nullptr, MTX_DEF);
	LIST_INIT(&vfs_hash_side);
}
SYSINIT(vfs_hash, SI_SUB_VFS, SI_ORDER_SECOND, vfs_hashinit, nullptr);

static struct vfs_hash_head *vfs_hash_index(const struct mount *mp, u_int hash)
{
	// The mask is a power of two minus one, and the seed spreads equal numbers of different
	// mounts. With mask 1023, hash 5000 and seed 7, 5007 & 1023 gives bucket 911.
	return &vfs_hash_tbl[(hash + mp->mnt_hashseed) & vfs_hash_mask];
}

// The first vnode of the bucket equal to (mp, hash, fn); hash mutex held.
static struct vnode *vfs_hash_find(const struct mount *mp, u_int hash, vfs_hash_cmp_t *fn, void *arg)
{
	struct vnode *vp;
	LIST_FOREACH(vp, vfs_hash_index(mp, hash), v_hashlist) {
		if (vp->v_hash != hash || vp->v_mount != mp)
			continue;
		if (fn != nullptr && fn(vp, arg) != 0)
			continue;
		return vp;
	}
	return nullptr;
}

int vfs_hash_get(const struct mount *mp, u_int hash, int flags, struct thread *td, struct vnode **vpp,
    vfs_hash_cmp_t *fn, void *arg)
{
	for (;;) {
		mtx_lock(&vfs_hash_mtx);
		struct vnode *vp = vfs_hash_find(mp, hash, fn, arg);
		if (vp == nullptr) {
			mtx_unlock(&vfs_hash_mtx);
			*vpp = nullptr;
			return 0;
		}
		VI_LOCK(vp);
		mtx_unlock(&vfs_hash_mtx);
		int error = vget(vp, flags | (int)LK_INTERLOCK, td);
		// The vnode died before its lock was got, so the search starts over unless the caller will
		// not wait.
		if (error == ENOENT && (flags & LK_NOWAIT) == 0)
			continue;
		if (error == 0)
			*vpp = vp;
		return error;
	}
}

int vfs_hash_insert(struct vnode *vp, u_int hash, int flags, struct thread *td, struct vnode **vpp,
    vfs_hash_cmp_t *fn, void *arg)
{
	*vpp = nullptr;
	int error = 0;
	if ((flags & LK_TYPE_MASK) != 0) {
		error = lockmgr(vp->v_vnlock, (u_int)flags & LK_TYPE_MASK, nullptr, td);
		if (error != 0)
			return error;
	}
	for (;;) {
		mtx_lock(&vfs_hash_mtx);
		struct vnode *vp2 = vfs_hash_find(vp->v_mount, hash, fn, arg);
		// Leaves the loop with the hash mutex still held, so no other thread can insert an equal
		// vnode between this search and the insertion.
		if (vp2 == nullptr)
			break;
		VI_LOCK(vp2);
		mtx_unlock(&vfs_hash_mtx);
		error = vget(vp2, flags | (int)LK_INTERLOCK, td);
		if (error == ENOENT && (flags & LK_NOWAIT) == 0)
			continue;
		// The loser goes on the side list so that its later removal finds it.
		mtx_lock(&vfs_hash_mtx);
		LIST_INSERT_HEAD(&vfs_hash_side, vp, v_hashlist);
		mtx_unlock(&vfs_hash_mtx);
		vput(vp);
		// Returning 0 with *vpp set means vp was given up and vp2 takes its place; 0 with *vpp
		// null means vp itself went in.
		if (error == 0)
			*vpp = vp2;
		return error;
	}
	vp->v_hash = hash;
	LIST_INSERT_HEAD(vfs_hash_index(vp->v_mount, hash), vp, v_hashlist);
	mtx_unlock(&vfs_hash_mtx);
	return 0;
}

void vfs_hash_remove(struct vnode *vp)
{
	mtx_lock(&vfs_hash_mtx);
	// LIST_REMOVE needs no list head, so this serves the buckets and the side list alike.
	LIST_REMOVE(vp, v_hashlist);
	mtx_unlock(&vfs_hash_mtx);
}

void vfs_hash_rehash(struct vnode *vp, u_int hash)
{
	mtx_lock(&vfs_hash_mtx);
	LIST_REMOVE(vp, v_hashlist);
	LIST_INSERT_HEAD(vfs_hash_index(vp->v_mount, hash), vp, v_hashlist);
	vp->v_hash = hash;
	mtx_unlock(&vfs_hash_mtx);
}
