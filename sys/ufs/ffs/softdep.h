#ifndef _UFS_FFS_SOFTDEP_H_
#define _UFS_FFS_SOFTDEP_H_
// Soft updates: the records that order metadata writes. Each record hangs on
// the buffer holding the change it guards; the write hooks roll unsafe
// changes back while the buffer is on its way to the disk.
#include "sys/buf.h"
#include "sys/queue.h"
#include "sys/types.h"

struct buf;
struct inode;
struct mount;
struct superblock;
struct thread;
struct ucred;
struct vnode;
struct ufsmount;

struct worklist {
	struct mount *mount;
	LIST_ENTRY(worklist) link;
	uint16_t type;
	uint16_t state;
};

inline constexpr uint16_t D_PAGEDEP = 0, D_INODEDEP = 1, D_NEWBLK = 2, D_BMSAFEMAP = 3, D_ALLOCDIRECT = 4,
			  D_INDIRDEP = 5, D_ALLOCINDIR = 6, D_FREEFRAG = 7, D_FREEBLKS = 8, D_FREEFILE = 9,
			  D_DIRADD = 10, D_MKDIR = 11, D_DIRREM = 12, D_NEWDIRBLK = 13, D_LAST = 13;
inline constexpr uint16_t D_MARKER = 14;  // a walk's place on a buffer's list

inline constexpr uint16_t ATTACHED = 0x0001, ROLLEDBACK = 0x0002, WRITE_DONE = 0x0004, DEPS_DONE = 0x0008,
			  ALL_DONE = 0x000d, MKDIR_PARENT = 0x0010, MKDIR_BODY = 0x0020, DIR_REMOVE = 0x0040,
			  ENTRY_CHANGE = 0x0080, RELEASING = 0x0100, WRITE_STARTED = 0x0200,
			  SPACE_ACCOUNTED = 0x0400, UNCLAIMED_BLOCK = 0x0800, BEING_HANDLED = 0x1000,
			  UFS1_POINTERS = 0x2000, EXT_AREA = 0x4000, ON_LIST = 0x8000;

inline constexpr int LOOKUP_CREATE = 1, LOOKUP_NODELAY = 2;

TAILQ_HEAD(allocdirectlst, allocdirect);
LIST_HEAD(allocindirhd, allocindir);
LIST_HEAD(diraddhd, diradd);
LIST_HEAD(dirremhd, dirrem);
LIST_HEAD(inodedephd, inodedep);
LIST_HEAD(newblkhd, newblk);
LIST_HEAD(allocdirecthd, allocdirect);

struct pagedep {
	struct worklist list;
	LIST_ENTRY(pagedep) hash_link;
	uint32_t ino;
	int64_t lbn;
	struct dirremhd removals;
	struct diraddhd adds[5];
	struct diraddhd pending_adds;
};

struct inodedep {
	struct worklist list;
	LIST_ENTRY(inodedep) hash_link;
	struct superblock *fs;
	uint32_t ino;
	int16_t nlinkdelta;
	LIST_ENTRY(inodedep) bitmap_link;
	struct buf *bitmap_buf;
	int32_t saved_extsize;
	int64_t saved_size;
	struct workhead pending_adds;
	struct workhead buf_wait;
	struct workhead ino_wait;
	struct allocdirectlst updates;
	struct allocdirectlst new_updates;
	struct allocdirectlst ext_updates;
	struct allocdirectlst new_ext_updates;
	void *saved_dinode;
};

struct newblk {
	LIST_ENTRY(newblk) hash_link;
	struct superblock *fs;
	int32_t state;
	int64_t blkno;
	LIST_ENTRY(newblk) bitmap_link;
	struct bmsafemap *bitmap;
};

struct bmsafemap {
	struct worklist list;
	struct buf *cg_buf;
	struct allocdirecthd allocdirects;
	struct allocindirhd allocindirs;
	struct inodedephd inodedeps;
	struct newblkhd newblks;
};

struct freefrag;
struct allocdirect {
	struct worklist list;
	TAILQ_ENTRY(allocdirect) queue_link;
	int64_t lbn;
	int64_t new_blkno;
	int64_t old_blkno;
	int32_t new_size;
	int32_t old_size;
	LIST_ENTRY(allocdirect) bitmap_link;
	struct buf *bitmap_buf;
	struct inodedep *inodedep;
	struct freefrag *freefrag;
	struct workhead new_dirblocks;
};

// Indirect blocks are device buffers keyed by their sector, so the copy
// that may be written (only committed pointers) is private memory.
struct indirdep {
	struct worklist list;
	char *saved_data;
	char *safe_copy;
	struct allocindirhd done_list;
	struct allocindirhd dep_list;
	LIST_ENTRY(indirdep) all_link;  // every live indirdep, for truncation
	int64_t sector;                  // the indirect block's place
	int32_t size;
	uint32_t ino;                    // the file it maps
	struct freeblks *releaser;       // the truncation that released it
};

struct allocindir {
	struct worklist list;
	LIST_ENTRY(allocindir) indir_link;
	int32_t offset;
	int64_t new_blkno;
	int64_t old_blkno;
	struct freefrag *freefrag;
	struct indirdep *indirdep;
	LIST_ENTRY(allocindir) bitmap_link;
	struct buf *bitmap_buf;
};

struct freefrag {
	struct worklist list;
	int64_t blkno;
	int32_t size;
	uint32_t ino;
};

struct freeblks {
	struct worklist list;
	uint32_t ino;
	uint32_t uid;
	struct vnode *devvp;
	int32_t old_extsize;
	int64_t old_size;
	int64_t check_count;
	int64_t pending_left;        // of fs_pending_blocks, what the release may still give back
	int64_t direct[12];
	int64_t indirect[3];
	int64_t ext[2];
};

struct freefile {
	struct worklist list;
	uint16_t mode;
	uint32_t ino;
	struct vnode *devvp;
};

struct diradd {
	struct worklist list;
	LIST_ENTRY(diradd) page_link;
	int32_t offset;
	uint32_t new_ino;
	void *previous;
};

struct mkdir {
	struct worklist list;
	struct diradd *diradd;
	struct buf *buf;
	LIST_ENTRY(mkdir) mkdir_link;
};

struct dirrem {
	struct worklist list;
	LIST_ENTRY(dirrem) page_link;
	uint32_t old_ino;
	union {
		struct pagedep *pagedep;
		uint32_t dir_ino;
	} u;
};

struct newdirblk {
	struct worklist list;
	struct pagedep *pagedep;
};

inline constexpr uint32_t INO_SPACECOUNTED = 0x80;

// Start-up, mount and unmount.
void softdep_initialize(void);
void softdep_uninitialize(void);
int softdep_mount(struct vnode *devvp, struct mount *mp, struct superblock *fs, struct ucred *cred);
int softdep_flushfiles(struct mount *mp, int flags, struct thread *td);
int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td);
int softdep_waitidle(struct mount *mp);
void softdep_get_depcounts(struct mount *mp, int *live, int *total);
int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int live, int total, int secwrites,
    int sectotal);
int softdep_process_worklist(struct mount *mp, int full);

// Allocation, mapping and inode update.
int softdep_setup_inomapdep(struct buf *bp, struct inode *ip, uint32_t newinum);
void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno);
void softdep_setup_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
    long oldsize, struct buf *bp);
// The same for a pointer of the UFS2 extended-attribute area (lbn 0 or 1).
void softdep_setup_allocext(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
    long oldsize, struct buf *bp);
// A pointer of the indirect block nbp now names bp, a new data block (page)
// or, in bp, a new indirect block nbp (meta).
void softdep_setup_allocindir_page(struct inode *ip, int64_t lbn, struct buf *bp, int ptrno, int64_t newblkno,
    int64_t oldblkno, struct buf *nbp);
void softdep_setup_allocindir_meta(struct buf *nbp, struct inode *ip, struct buf *bp, int ptrno, int64_t newblkno);
void softdep_load_inodeblock(struct inode *ip);
void softdep_update_inodeblock(struct inode *ip, struct buf *bp, int waitfor);
void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp);
// A block freed again before any pointer claimed it (an allocation that
// failed half-way).
void softdep_forget_newblk(struct superblock *fs, int64_t blkno);
// Whether the inode still has block pointers waiting on other writes.
bool softdep_inode_pending(struct inode *ip);
bool softdep_inode_free_ok(struct ufsmount *ump, uint32_t ino);

// Names and link counts. dp->dir_offset is the entry's offset for the
// removal and change calls.
int softdep_setup_directory_add(struct buf *bp, struct inode *dp, int64_t diroffset, uint32_t newinum,
    struct buf *newdirbp, int isnewblk);
void softdep_change_directoryentry_offset(struct inode *dp, char *base, char *oldloc, char *newloc, int entrysize);
void softdep_setup_remove(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir);
void softdep_setup_directory_change(struct buf *bp, struct inode *dp, struct inode *ip, uint32_t newinum, int isrmdir);
void softdep_change_linkcnt(struct inode *ip);
void softdep_releasefile(struct inode *ip);
// Takes n sectors off the superblock's pending count, which stays at 0 or
// above whatever a damaged inode claimed.
void softdep_unpend_blocks(struct ufsmount *ump, int64_t n);
void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode);
int softdep_slowdown(struct vnode *vp);
// Out of space with freed blocks still pending: waits, helping, for some
// to come free (called with the mount's ufs_lock held); 0 when giving up.
int softdep_request_cleanup(superblock *fs, struct vnode *vp);
// Truncation to 0: the blocks go once the emptied inode is on disk.
inline constexpr int SD_FREE_DATA = 0x800, SD_FREE_EXT = 0x400;
void softdep_setup_freeblocks(struct inode *ip, int64_t length, int flags);
// fsync: the maps and inodes a file's metadata waits for, then the blocks
// that hold its names.
int softdep_sync_metadata(struct vnode *vp);
int softdep_fsync(struct vnode *vp);
// A directory block moved to a new place (its run grown): the records of
// its entries follow it, and the copy left behind holds only what is safe.
void softdep_move_dirdeps(struct buf *obp, struct buf *nbp);

// The buffer-cache hooks.
void softdep_disk_io_initiation(struct buf *bp);
void softdep_disk_write_complete(struct buf *bp);
[[noreturn]] void softdep_deallocate_dependencies(struct buf *bp);
int softdep_count_dependencies(struct buf *bp, int wantcount);

void softdep_error(const char *func, int error);
struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor);
void drain_output(struct vnode *vp);

// For the tests: the live and all-time record counts of every mount.
extern int num_inodedep, num_dirrem;
extern int max_softdeps;
extern int stat_inode_bitmap, stat_direct_blk_ptrs, stat_indir_blk_ptrs, stat_dir_entry;

#endif
