#ifndef _UFS_UFS_INODE_H_
#define _UFS_UFS_INODE_H_
// The in-memory records of a UFS mount and of its active files.
#include "sys/types.h"
#include "sys/queue.h"
#include "sys/buf.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/ufid.h"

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
	// Block allocation by format: ffs_balloc_ufs1 or ffs_balloc_ufs2.
	int (*balloc)(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp);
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
	struct quota_state quota_state[MAXQUOTAS];
	// fs_active_groups (under ufs_lock), only while a snapshot is taken:
	// a bit per group whose header it has copied and that has not changed
	// since.
	uint8_t *active_groups;
	// Soft updates (under the soft-update lock).
	int32_t sd_dying_indirdeps;
	struct workhead sd_pending;   // work that waits for the flush process
	struct worklist *sd_pending_tail;
	int32_t sd_pending_count;
	int32_t sd_pending_busy;
	int32_t sd_live_deps;               // records not yet freed
	int32_t sd_total_deps;              // records ever made
	int32_t sd_idle_wanted;
};
static inline struct ufsmount *VFSTOUFS(struct mount *mp) { return (struct ufsmount *)mp->mnt_data; }

inline constexpr uint32_t INO_ACCESSED = 0x1;
inline constexpr uint32_t INO_CHANGED = 0x2;
inline constexpr uint32_t INO_UPDATED = 0x4;
inline constexpr uint32_t INO_MODIFIED = 0x8;
inline constexpr uint32_t INO_RENAMING = 0x10;  // a directory in the middle of a rename
inline constexpr uint32_t INO_LAZYMOD = 0x40;   // a device inode's times, written lazily
inline constexpr uint32_t INO_SNAPBUILD = 0x100; // a snapshot being made: its blocks are its own already

struct inode {
	struct vnode *vnode;
	struct ufsmount *ufsmount;
	uint32_t inode_flags;
	uint32_t number;
	int32_t effnlink;
	struct superblock *fs;
	int64_t dir_hint;           // 512-aligned block of the last plain look-up's find
	// What the last lookup found for the change that follows it under the
	// same directory lock. The offsets are the file's, as large as the
	// disk lets a directory grow; the count and length lie within one
	// directory block.
	int64_t dir_offset;
	int32_t dir_count, dir_found_reclen;
	int64_t dir_endoff;         // a create's: past the last block in use, 0 for none
	uint32_t dir_found_ino;
	uint16_t mode;
	int16_t nlink;
	uint64_t size;
	uint32_t file_flags;
	int64_t gen;
	uint64_t modrev;            // bumped with each modification time: va_filerev
	uint32_t uid, gid;
	struct lockf *lockf;        // advisory locks on the file (Giant)
	// The extended-attribute area while open: a private copy, its length,
	// and the first error of a batch (its commit then writes nothing).
	uint8_t *ea_area;
	int ea_len;
	int ea_error;
	struct dquot *dquot[MAXQUOTAS];  // the owner's and the group's quota records
	TAILQ_ENTRY(inode) snap_link;    // on the device's snapshot list (tqe_prev set) while active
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

// Dinode fields by format.
static inline bool ip_ufs1(const struct inode *ip) { return ip->ufsmount->fstype == 1; }
static inline int64_t ip_db(const struct inode *ip, int i)
{
	return ip_ufs1(ip) ? ip->dinode.v1->dino_direct[i] : ip->dinode.v2->dino_direct[i];
}
static inline void ip_set_db(struct inode *ip, int i, int64_t v)
{
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_direct[i] = (int32_t)v;
	else
		ip->dinode.v2->dino_direct[i] = v;
}
static inline int64_t ip_ib(const struct inode *ip, int i)
{
	return ip_ufs1(ip) ? ip->dinode.v1->dino_indirect[i] : ip->dinode.v2->dino_indirect[i];
}
static inline void ip_set_ib(struct inode *ip, int i, int64_t v)
{
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_indirect[i] = (int32_t)v;
	else
		ip->dinode.v2->dino_indirect[i] = v;
}
static inline int64_t ip_blocks(const struct inode *ip)
{
	return ip_ufs1(ip) ? (int64_t)ip->dinode.v1->dino_blocks : (int64_t)ip->dinode.v2->dino_blocks;
}
static inline void ip_set_blocks(struct inode *ip, int64_t v)
{
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_blocks = (int32_t)v;
	else
		ip->dinode.v2->dino_blocks = (uint64_t)v;
}
static inline void ip_set_size(struct inode *ip, uint64_t v)
{
	ip->size = v;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_size = v;
	else
		ip->dinode.v2->dino_size = v;
}
static inline void ip_set_mode(struct inode *ip, uint16_t v)
{
	ip->mode = v;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_mode = v;
	else
		ip->dinode.v2->dino_mode = v;
}
static inline void ip_set_nlink(struct inode *ip, int16_t v)
{
	ip->nlink = v;
	ip->effnlink = v;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_nlink = v;
	else
		ip->dinode.v2->dino_nlink = v;
}
// A link more or fewer, the effective count moved with it (soft updates
// keep the two apart while a removal waits for its directory block).
static inline void ip_add_nlink(struct inode *ip, int delta)
{
	ip->nlink = (int16_t)(ip->nlink + delta);
	ip->effnlink += delta;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_nlink = ip->nlink;
	else
		ip->dinode.v2->dino_nlink = ip->nlink;
}
// The link count on disk alone (soft updates, once a name's removal is
// written).
static inline void ip_set_disk_nlink(struct inode *ip, int16_t v)
{
	ip->nlink = v;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_nlink = v;
	else
		ip->dinode.v2->dino_nlink = v;
}
static inline void ip_set_owner(struct inode *ip, uint32_t uid, uint32_t gid)
{
	ip->uid = uid;
	ip->gid = gid;
	if (ip_ufs1(ip)) {
		ip->dinode.v1->dino_uid = uid;
		ip->dinode.v1->dino_gid = gid;
	} else {
		ip->dinode.v2->dino_uid = uid;
		ip->dinode.v2->dino_gid = gid;
	}
}
static inline void ip_set_flags(struct inode *ip, uint32_t v)
{
	ip->file_flags = v;
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_flags = v;
	else
		ip->dinode.v2->dino_flags = v;
}

// The indirect level (0 single .. 2 triple) holding logical block lbn past
// the direct blocks, with *b its index within the level and *count the
// blocks the level maps; UFS_NIADDR past the triple level.
static inline int ufs_indir_level(int64_t P, int64_t lbn, int64_t *b, int64_t *count)
{
	*b = lbn - UFS_NDADDR;
	*count = 1;
	int level;
	for (level = 0; level < UFS_NIADDR; level++) {
		*count *= P;
		if (*b < *count)
			break;
		*b -= *count;
	}
	return level;
}

inline constexpr uint32_t SF_APPEND_ANY = 0x40004;  // user or system append-only
inline constexpr uint32_t UF_IMMUTABLE = 0x2, UF_APPEND = 0x4, UF_OPAQUE = 0x8, UF_NOUNLINK = 0x10;
inline constexpr uint32_t UF_SETTABLE = 0xffff;
inline constexpr uint32_t SF_IMMUTABLE = 0x20000, SF_APPEND = 0x40000, SF_NOUNLINK = 0x100000;
inline constexpr uint32_t SF_SNAPSHOT = 0x200000, SF_UNTRUSTED = 0x10000000;
inline constexpr uint32_t FF_IMMUTABLE_ANY = UF_IMMUTABLE | SF_IMMUTABLE;
inline constexpr uint32_t FF_NOUNLINK_ANY = UF_NOUNLINK | SF_NOUNLINK;
// What keeps a name from going: immutable, append-only or no-unlink.
inline constexpr uint32_t FF_UNLINK_PROTECTED = FF_IMMUTABLE_ANY | SF_APPEND_ANY | FF_NOUNLINK_ANY;
inline constexpr uint32_t SF_SETTABLE_SYSTEM = SF_IMMUTABLE | SF_APPEND | SF_NOUNLINK;
static_assert(FF_UNLINK_PROTECTED == 0x160016 && SF_SETTABLE_SYSTEM == 0x160000);
int ufs_untrusted_immutable_check(uint32_t flags, struct thread *td, struct ucred *cred);
inline constexpr int BA_CLRBUF = 0x10000;
// Only the indirect blocks over the offset: the buffer handed back is the
// last one, whose entry for the offset is (lbn - UFS_NDADDR) % pointers.
inline constexpr int BA_METAONLY = 0x20000;
// The writer's sequential count (at most 127) in bits 24..30.
inline constexpr int BA_SEQSHIFT = 24;
inline constexpr int BA_SEQMAX = 0x7f;

int ffs_vgetf(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp, struct thread *td);
int ffs_vget_fresh(struct mount *mp, uint32_t ino, struct vnode **vpp, struct thread *td);
int ffs_alloc(struct inode *ip, int64_t lbn, int64_t pref, int size, struct ucred *cred, int64_t *bnp);
int ffs_realloccg(struct inode *ip, int64_t lbn, int64_t bprev, int64_t pref, int osize, int nsize,
    struct ucred *cred, int64_t *bnp);
void ffs_blkfree(struct ufsmount *ump, int64_t bno, int64_t size, uint32_t ino);
// The preferred place of block lbn, entry indx of its block map (the
// inode's direct array or an indirect block; null for none); 0 for none.
int64_t ffs_blkpref_ufs1(struct inode *ip, int64_t lbn, int indx, const int32_t *bap);
int64_t ffs_blkpref_ufs2(struct inode *ip, int64_t lbn, int indx, const int64_t *bap);
// A whole block h of a group in its free-fragment map: set free, taken,
// wholly free, wholly taken.
void ffs_setblock(const struct superblock *fs, uint8_t *map, int64_t h);
void ffs_clrblock(const struct superblock *fs, uint8_t *map, int64_t h);
bool ffs_isblock(const struct superblock *fs, const uint8_t *map, int64_t h);
bool ffs_isfreeblock(const struct superblock *fs, const uint8_t *map, int64_t h);
int ffs_valloc(struct vnode *pvp, int mode, struct ucred *cred, struct vnode **vpp);
int ffs_freefile(struct ufsmount *ump, uint32_t ino, int mode);
int ffs_checkfreefile(struct superblock *fs, struct vnode *vp, uint32_t ino);
struct cg_header;
bool ffs_cg_ok(const struct superblock *fs, const struct cg_header *cgp, int64_t g, int size);
int32_t ffs_clusteracct_cg(const struct superblock *fs, struct cg_header *cgp, int64_t blkno, int cnt);
// Releases inode ino: through soft updates when the mount has them.
int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode);
// An inode record and its dinode copy back to their zones.
void ffs_ifree(struct ufsmount *ump, struct inode *ip);
// The buffer of the file's block holding off for size bytes from there,
// allocated when missing, through the mount's operation (by format). With
// IO_EXT the block of the UFS2 extended-attribute area instead (UFS1:
// EOPNOTSUPP).
int ffs_balloc(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp);
int ffs_balloc_ufs1(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp);
int ffs_balloc_ufs2(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp);
int ffs_update(struct vnode *vp, int waitfor);
int ffs_syncvnode(struct vnode *vp, int waitfor);
int ffs_syncdev(struct ufsmount *ump, int waitfor, struct thread *td);
int ffs_flushfiles(struct mount *mp, int flags, struct thread *td);
int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred);
void ufs_itimes(struct vnode *vp);
void ffs_fserr(struct superblock *fs, uint32_t ino, const char *msg);
int ffs_sbupdate(struct ufsmount *ump, int waitfor, int suspended);
int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp);
int ufs_bmaparray(struct vnode *vp, int64_t lbn, int64_t *frag);
// One step of the path to a block through the indirect blocks.
struct indir_step {
	int64_t step_lbn;     // logical number of the indirect block (first step: of the file's pointer)
	int32_t step_off;     // entry inside it (first step: which of the inode's indirect pointers)
	int32_t step_exists;  // set once the step's block was fetched
};
int ufs_getlbns(struct vnode *vp, int64_t lbn, struct indir_step *path, int *steps);
int ufs_bmap(void *v);
// The longest run the block map reports: one transfer.
inline constexpr int64_t UFS_MAXRUN_BYTES = 128 * 1024;
void ufs_dirbad(struct inode *ip, int64_t offset, const char *how);
bool ffs_frag_run_ok(const superblock *fs, int64_t a, int64_t nfrags);
// Extended attributes (UFS2 only).
int ffs_openextattr(void *v);
int ffs_closeextattr(void *v);
int ffs_getextattr(void *v);
int ffs_setextattr(void *v);
int ffs_listextattr(void *v);
int ffs_deleteextattr(void *v);
void ffs_ext_release(struct inode *ip);
void ffs_ext_release_freed(struct inode *ip);
void ffs_ea_drop(struct inode *ip);
// Snapshot files found on the disk.
void ffs_snapremove(struct vnode *vp);
void ffs_snapgone(struct inode *ip);
void ffs_snapshot_mount(struct mount *mp);
void ffs_snapshot_unmount(struct mount *mp);
// Before a write of the device reaches the disk: the old contents go to
// every snapshot still sharing the block.
int ffs_copyonwrite(struct vnode *devvp, struct buf *bp);
// The device vnode's buffer write: a buffer marked for background
// writing goes to the disk as a copy while it stays cached and clean.
int ffs_bufwrite(struct buf *bp);
// Space being freed offered to the snapshots: non-zero when one took it
// (the caller keeps it allocated).
int ffs_snapblkfree(struct superblock *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum);
int ffs_snapshot(struct mount *mp, const char *path);
// Called, when set, after a snapshot's first pass with writes still
// running; empty in build/kernel (test kernels stand a writer there).
extern void (*ffs_snapshot_between_passes)(struct mount *mp);
extern struct vop_vector ffs_vnodeops1;
extern struct vop_vector ffs_fifoops1;
extern struct vop_vector ffs_vnodeops2;
extern struct vop_vector ffs_fifoops2;

#endif
