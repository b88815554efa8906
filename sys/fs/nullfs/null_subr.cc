// The null layer's node hash: one upper vnode per (lower vnode, null
// mount), found again while it is in use and made when it is not.
#include "fs/nullfs/null.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"

static constexpr int NNULLNODECACHE = 16;

static MALLOC_DEFINE(M_NULLFSHASH, "NULLFS hash", "NULLFS hash table");
MALLOC_DEFINE(M_NULLFSNODE, "NULLFS node", "NULLFS vnode private part");

static LIST_HEAD(null_node_hashhead, null_node) *null_node_hashtbl;
static u_long null_node_hash;
static struct mtx null_hashmtx;

static struct null_node_hashhead *NULL_NHASH(struct vnode *vp)
{
	return &null_node_hashtbl[((uintptr_t)vp >> 8) & null_node_hash];
}

int nullfs_init(struct vfsconf *)
{
	null_node_hashtbl = (struct null_node_hashhead *)hashinit(NNULLNODECACHE, M_NULLFSHASH, &null_node_hash);
	mtx_init(&null_hashmtx, "nullhs", nullptr, MTX_DEF);
	return 0;
}

int nullfs_uninit(struct vfsconf *)
{
	mtx_destroy(&null_hashmtx);
	hashdestroy(null_node_hashtbl, M_NULLFSHASH, null_node_hash);
	null_node_hashtbl = nullptr;
	return 0;
}

// The upper vnode of this mount for a locked lower vnode, referenced;
// null_hashmtx held on entry, released on return.
static struct vnode *null_hashfind(struct mount *mp, struct vnode *lowervp, const char *what)
{
	struct thread *td = curthread;
	struct null_node *a;
	LIST_FOREACH(a, NULL_NHASH(lowervp), null_hash) {
		if (a->null_lowervp != lowervp || a->null_vnode->v_mount != mp)
			continue;
		struct vnode *vp = a->null_vnode;
		VI_LOCK(vp);
		mtx_unlock(&null_hashmtx);
		// The shared lock is already ours through the lower vnode: an
		// inactivation owed now would lock it a second time.
		vp->v_iflag &= ~VI_INACTIVEDUE;
		int error = vget(vp, (int)LK_INTERLOCK, td);
		// The lower vnode is locked, so the upper one cannot be in
		// reclamation.
		if (error != 0)
			panic("%s: vget error %d", what, error);
		return vp;
	}
	mtx_unlock(&null_hashmtx);
	return nullptr;
}

static struct vnode *null_hashget(struct mount *mp, struct vnode *lowervp)
{
	mtx_lock(&null_hashmtx);
	return null_hashfind(mp, lowervp, "null_hashget");
}

// Inserts a new node unless another thread put one in for the same pair
// meanwhile (possible while the lower vnode is locked shared): that one
// is returned, referenced.
static struct vnode *null_hashins(struct mount *mp, struct null_node *xp)
{
	mtx_lock(&null_hashmtx);
	struct null_node *a;
	LIST_FOREACH(a, NULL_NHASH(xp->null_lowervp), null_hash)
		if (a->null_lowervp == xp->null_lowervp && a->null_vnode->v_mount == mp)
			return null_hashfind(mp, xp->null_lowervp, "null_hashins");
	LIST_INSERT_HEAD(NULL_NHASH(xp->null_lowervp), xp, null_hash);
	mtx_unlock(&null_hashmtx);
	return nullptr;
}

void null_hashrem(struct null_node *xp)
{
	mtx_lock(&null_hashmtx);
	LIST_REMOVE(xp, null_hash);
	mtx_unlock(&null_hashmtx);
}

int null_nodeget(struct mount *mp, struct vnode *lowervp, struct vnode **vpp)
{
	struct vnode *vp = null_hashget(mp, lowervp);
	if (vp != nullptr) {
		vrele(lowervp);
		*vpp = vp;
		return 0;
	}
	// The node first: the allocation may sleep, the vnode's may too.
	struct null_node *xp = (struct null_node *)malloc(sizeof(*xp), M_NULLFSNODE, M_WAITOK | M_ZERO);
	int error = getnewvnode("null", mp, &null_vnodeops, &vp);
	if (error != 0) {
		free(xp, M_NULLFSNODE);
		return error;
	}
	xp->null_vnode = vp;
	xp->null_lowervp = lowervp;
	vp->v_type = lowervp->v_type;
	vp->v_data = xp;
	vp->v_vnlock = lowervp->v_vnlock;
	if (vp->v_vnlock == nullptr)
		panic("null_nodeget: Passed a NULL vnlock.\n");
	struct vnode *nvp = null_hashins(mp, xp);
	if (nvp != nullptr) {
		// Lost the race: the new vnode goes, with its own lock and
		// without the lower reference (released here).
		vrele(lowervp);
		vp->v_vnlock = &vp->v_lock;
		xp->null_lowervp = nullptr;
		vrele(vp);
		*vpp = nvp;
		return 0;
	}
	*vpp = vp;
	return 0;
}
