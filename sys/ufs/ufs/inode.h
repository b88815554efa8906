#ifndef _UFS_UFS_INODE_H_
#define _UFS_UFS_INODE_H_
// The in-memory records of a UFS mount and of its active files.
#include "sys/types.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"

struct cdev;
struct g_consumer;
struct bufobj;
struct mount;
struct vnode;

struct ufsmount {
	struct mount *mountp;
	struct cdev *dev;
	struct g_consumer *consumer;
	struct bufobj *dev_bufobj;
	struct vnode *devvp;
	u_int fstype;
	struct superblock *fs;
	u_int nindir;
	u_int bptrtodb;
	u_int seqinc;
	struct mtx ufs_lock;
	int64_t savedmaxfilesize;
	int64_t mediasize;
	int64_t total_inodes;
	int64_t sbloc_found;        // where the superblock was read: it is written back there
	struct group_summary *summary;  // fs_summary_array: one per group
	int32_t *max_cluster;       // fs_max_cluster_array, or null without clusters
	uint8_t *dircount;          // fs_dircount_array
	size_t summary_alloc;       // bytes of the area above
};
static inline struct ufsmount *VFSTOUFS(struct mount *mp) { return (struct ufsmount *)mp->mnt_data; }

inline constexpr uint32_t INO_ACCESSED = 0x1;
inline constexpr uint32_t INO_CHANGED = 0x2;
inline constexpr uint32_t INO_UPDATED = 0x4;
inline constexpr uint32_t INO_MODIFIED = 0x8;

struct inode {
	struct vnode *vnode;
	struct ufsmount *ufsmount;
	uint32_t inode_flags;
	uint32_t number;
	int32_t effnlink;
	struct superblock *fs;
	int32_t dir_hint;
	uint16_t mode;
	int16_t nlink;
	uint64_t size;
	uint32_t file_flags;
	int64_t gen;
	uint32_t uid, gid;
	union {
		struct dinode_v1 *v1;
		struct dinode_v2 *v2;
		void *any;
	} dinode;
};
static inline struct inode *VTOI(struct vnode *vp) { return (struct inode *)vp->v_data; }

inline constexpr uint16_t UFS_IFMT = 0xf000;
inline constexpr uint16_t UFS_IFDIR = 0x4000;
inline constexpr uint16_t UFS_IFREG = 0x8000;
inline constexpr uint16_t UFS_IFLNK = 0xa000;

int ffs_vgetf(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp, struct thread *td);
int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
int ufs_bmaparray(struct vnode *vp, int64_t lbn, int64_t *frag);
void ufs_dirbad(struct inode *ip, int64_t offset, const char *how);
extern struct vop_vector ffs_vnodeops;

#endif
