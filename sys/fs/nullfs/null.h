#ifndef _FS_NULLFS_NULL_H_
#define _FS_NULLFS_NULL_H_
// The null layer: a directory tree mounted a second time elsewhere. Each
// upper vnode stands for one lower vnode and shares its lock; operations
// pass down through null_bypass.
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/queue.h"
#include "sys/types.h"
#include "sys/vnode.h"

// The old-style mount argument: the target path's user address, then the
// export arguments.
struct null_export_args {
	int32_t ex_flags;
	uint8_t ex_rest[104];
};
static_assert(sizeof(struct null_export_args) == 108, "null_export_args layout");
struct __attribute__((packed, aligned(4))) null_args {
	uvaddr_t target;
	struct null_export_args export_;
};
static_assert(sizeof(struct null_args) == 112, "null_args layout");

struct null_mount {
	struct mount *nullm_vfs;          // the lower mount
	struct vnode *nullm_rootvp;       // the upper root, the mount's reference
};

struct null_node {
	LIST_ENTRY(null_node) null_hash;
	struct vnode *null_lowervp;       // one use reference; none once discarded
	struct vnode *null_vnode;
};

MALLOC_DECLARE(M_NULLFSNODE);

static inline struct null_mount *MOUNTTONULLMOUNT(struct mount *mp) { return (struct null_mount *)mp->mnt_data; }
static inline struct null_node *VTONULL(struct vnode *vp) { return (struct null_node *)vp->v_data; }
// The lower vnode, or none when the upper one is being reclaimed.
static inline struct vnode *NULLVPTOLOWERVP(struct vnode *vp)
{
	struct null_node *xp = VTONULL(vp);
	return xp != nullptr ? xp->null_lowervp : nullptr;
}

extern struct vop_vector null_vnodeops;

int nullfs_init(struct vfsconf *vfsp);
int nullfs_uninit(struct vfsconf *vfsp);
int null_nodeget(struct mount *mp, struct vnode *lowervp, struct vnode **vpp);
void null_hashrem(struct null_node *xp);
int null_bypass(void *ap);

#endif
