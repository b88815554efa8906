// Soft updates: metadata changes are written delayed, each in a buffer that
// names what must reach the disk first. A buffer going out with a change
// whose prerequisite is not on disk yet carries the old value for that
// write; the completion puts the new value back and dirties the buffer so
// that it is written again. Work that may only follow a write (freeing a
// replaced fragment run) waits on the mount's pending list for the flush
// process.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"

// Orders metadata writes through records hung on the buffers they concern. Setup functions make
// the records as blocks, inodes and directory entries are allocated, changed or removed.
// softdep_disk_io_initiation rolls unfinished changes back in an outgoing buffer;
// softdep_disk_write_complete restores them, marks prerequisites as met and passes released work
// to the mount's pending list. softdep_process_worklist works that list off, for the flush thread
// or an unmount, while threads short of room may take single items. One mutex, lk, guards the
// records; helpers drop it to allocate, sleep or do I/O, so callers must look records up again
// afterwards.
MALLOC_DEFINE(M_PAGEDEP, "pagedep", "File page dependencies");
MALLOC_DEFINE(M_INODEDEP, "inodedep", "Inode dependencies");
MALLOC_DEFINE(M_NEWBLK, "newblk", "New block allocation");
MALLOC_DEFINE(M_BMSAFEMAP, "bmsafemap", "Block or frag allocated from cyl group map");
MALLOC_DEFINE(M_ALLOCDIRECT, "allocdirect", "Block or frag dependency for an inode");
MALLOC_DEFINE(M_INDIRDEP, "indirdep", "Indirect block dependencies");
MALLOC_DEFINE(M_ALLOCINDIR, "allocindir", "Block dependency for an indirect block");
MALLOC_DEFINE(M_FREEFRAG, "freefrag", "Previously used frag for an inode");
MALLOC_DEFINE(M_FREEBLKS, "freeblks", "Blocks freed from an inode");
MALLOC_DEFINE(M_FREEFILE, "freefile", "Inode deallocated");
MALLOC_DEFINE(M_DIRADD, "diradd", "New directory entry");
MALLOC_DEFINE(M_MKDIR, "mkdir", "New directory");
MALLOC_DEFINE(M_DIRREM, "dirrem", "Directory entry deleted");
MALLOC_DEFINE(M_NEWDIRBLK, "newdirblk", "Unclaimed new directory block");
MALLOC_DEFINE(M_SAVEDINO, "savedino", "Saved inodes");

// Indexed by a record's D_ type number, so the order here must follow the D_ constants. The
// assertion below checks the length alone: two swapped entries would still compile and would
// charge memory to the wrong malloc type.
static struct malloc_type *memtype[] = {M_PAGEDEP, M_INODEDEP, M_NEWBLK, M_BMSAFEMAP, M_ALLOCDIRECT,
    M_INDIRDEP, M_ALLOCINDIR, M_FREEFRAG, M_FREEBLKS, M_FREEFILE, M_DIRADD, M_MKDIR, M_DIRREM, M_NEWDIRBLK};
static_assert(sizeof(memtype) / sizeof(memtype[0]) == D_LAST + 1);

static const char *TYPENAME(int type) { return type >= 0 && type <= D_LAST ? memtype[type]->ks_shortdesc : "???"; }

// Records wait for memory and may use the reserve; some start zeroed.
inline constexpr int SD_MALLOC = M_WAITOK | M_USERESERVE;

// Initialised with MTX_DEF and no recursion flag, so a thread that holds it must not take it
// again. That is why workitem_alloc, which locks for itself, is called with the lock released.
static struct mtx lk;
MTX_SYSINIT(softdep_lk, &lk, "Softdep Lock", MTX_DEF);
#define ACQUIRE_LOCK() mtx_lock(&lk)
#define FREE_LOCK() mtx_unlock(&lk)

// Base of several limits, set in softdep_initialize and writable by sysctl. With 1000,
// inodedep_lookup asks for help above 1000 inode records, newdirrem above 500 removals and
// request_cleanup works items off itself above 100 pending ones.
int max_softdeps;
// Read in two units: request_cleanup passes it to msleep as clock ticks, with 2 as the least,
// while softdep_request_cleanup adds it to time_second as whole seconds.
static int tickdelay = 2;
// Limit for a mount's indirect blocks that a truncation has released but indir_trunc has not
// consumed yet; softdep_slowdown compares sd_dying_indirdeps with it.
static int maxindirdeps = 50;
static int stat_worklist_push, stat_ino_limit_push, stat_ino_limit_hit, stat_sync_limit_hit;
static int stat_blk_limit_push, stat_blk_limit_hit;
int stat_indir_blk_ptrs, stat_inode_bitmap, stat_direct_blk_ptrs, stat_dir_entry;
static int compute_summary_at_mount;
SYSCTL_INT(_debug, OID_AUTO, max_softdeps, CTLFLAG_RW, &max_softdeps, 0, "");
SYSCTL_INT(_debug, OID_AUTO, tickdelay, CTLFLAG_RW, &tickdelay, 0, "");
SYSCTL_INT(_debug, OID_AUTO, maxindirdeps, CTLFLAG_RW, &maxindirdeps, 0, "");
SYSCTL_INT(_debug, OID_AUTO, worklist_push, CTLFLAG_RW, &stat_worklist_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_push, CTLFLAG_RW, &stat_blk_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_push, CTLFLAG_RW, &stat_ino_limit_push, 0, "");
SYSCTL_INT(_debug, OID_AUTO, blk_limit_hit, CTLFLAG_RW, &stat_blk_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, ino_limit_hit, CTLFLAG_RW, &stat_ino_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, sync_limit_hit, CTLFLAG_RW, &stat_sync_limit_hit, 0, "");
SYSCTL_INT(_debug, OID_AUTO, indir_blk_ptrs, CTLFLAG_RW, &stat_indir_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, inode_bitmap, CTLFLAG_RW, &stat_inode_bitmap, 0, "");
SYSCTL_INT(_debug, OID_AUTO, direct_blk_ptrs, CTLFLAG_RW, &stat_direct_blk_ptrs, 0, "");
SYSCTL_INT(_debug, OID_AUTO, dir_entry, CTLFLAG_RW, &stat_dir_entry, 0, "");
SYSCTL_DECL(_vfs);
SYSCTL_NODE(_vfs, OID_AUTO, ffs, CTLFLAG_RW, nullptr, "FFS filesystem");
SYSCTL_INT(_vfs_ffs, OID_AUTO, compute_summary_at_mount, CTLFLAG_RW, &compute_summary_at_mount, 0,
    "Recompute summary at mount");

int num_inodedep;
// Requests to the flush thread, changed under lk. proc_waiting is both the number of threads
// asleep in request_cleanup and, by its address, the channel they sleep on.
static int req_pending, req_clear_inodedeps, req_clear_remove, proc_waiting;
// Points at the limit-hit counter of the latest request, so that request_cleanup can charge a
// sleep that timed out. It is shared by the waiters, so a later request redirects it for those
// already asleep.
static int *stat_countp;
// Where clear_inodedeps goes on in the hash table next time, so that successive calls spread over
// the buckets instead of starting at the first.
static u_long inodedep_rotor;

LIST_HEAD(pagedep_hashhead, pagedep);
LIST_HEAD(inodedep_hashhead, inodedep);
LIST_HEAD(newblk_hashhead, newblk);
static struct pagedep_hashhead *pagedep_hashtbl;
// hashinit stores a mask here, not a size: a table of 64 buckets gives 63. The hash functions can
// therefore AND with it.
static u_long pagedep_hash;
static struct inodedep_hashhead *inodedep_hashtbl;
static u_long inodedep_hash;
static struct newblk_hashhead *newblk_hashtbl;
static u_long newblk_hash;

static struct ufsmount *SDUMP(struct mount *mp) { return VFSTOUFS(mp); }

// ---- Work lists.

static void worklist_insert(struct workhead *head, struct worklist *item)
{
	// A record has one link field for work lists, so it can be on one such list at a time; ON_LIST
	// tracks that. A second insertion would overwrite the link and corrupt the list it is on.
	if (item->state & ON_LIST)
		panic("worklist_insert: already on list");
	item->state |= ON_LIST;
	LIST_INSERT_HEAD(head, item, link);
}

// Needs no list head, because the link holds a pointer back. For an entry of the mount's pending
// list the caller must also correct sd_pending_tail and sd_pending_count, as process_worklist_item
// does.
static void worklist_remove(struct worklist *item)
{
	if ((item->state & ON_LIST) == 0)
		panic("worklist_remove: not on list");
	item->state &= (uint16_t)~ON_LIST;
	LIST_REMOVE(item, link);
}

// Appends, so that work is taken in the order it was released. The list type has no tail of its
// own, hence sd_pending_tail, which is read only when the list is not empty; a stale tail would
// link the new item behind a freed one.
static void add_to_worklist(struct worklist *wk)
{
	if (wk->state & ON_LIST)
		panic("add_to_worklist: already on list");
	struct ufsmount *ump = SDUMP(wk->mount);
	wk->state |= ON_LIST;
	if (LIST_EMPTY(&ump->sd_pending))
		LIST_INSERT_HEAD(&ump->sd_pending, wk, link);
	else
		LIST_INSERT_AFTER(ump->sd_pending_tail, wk, link);
	ump->sd_pending_tail = wk;
	ump->sd_pending_count++;
}

// Call without lk: it takes the lock to count the record. The state is cleared here, so callers
// set their flags afterwards, and they do so before the record can be found through any list.
static void workitem_alloc(struct worklist *item, int type, struct mount *mp)
{
	item->type = (uint16_t)type;
	item->mount = mp;
	item->state = 0;
	ACQUIRE_LOCK();
	SDUMP(mp)->sd_live_deps++;
	SDUMP(mp)->sd_total_deps++;
	FREE_LOCK();
}

// Called with lk held.
static void workitem_free(struct worklist *item, int type)
{
	if (item->state & ON_LIST)
		panic("workitem_free: still on list");
	if (item->type != type)
		panic("workitem_free: type mismatch");
	struct ufsmount *ump = SDUMP(item->mount);
	// softdep_waitidle sleeps on the address of sd_live_deps; the last record to go wakes it. The
	// check has to stand before free, since the mount is reached through the record.
	if (--ump->sd_live_deps == 0 && ump->sd_idle_wanted)
		wakeup(&ump->sd_live_deps);
	free(item, memtype[type]);
}

// Allocation may sleep, so it is called with lk released. Anything looked up under the lock before
// that may have changed once the lock is taken again.
static void *sd_alloc(int type, size_t size, bool zero)
{
	return malloc(size, memtype[type], SD_MALLOC | (zero ? M_ZERO : 0));
}

void softdep_error(const char *func, int error)
{
	printf("%s: got error %d while accessing filesystem\n", func, error);
}

// ---- Lookups (lk held).

static struct inodedep_hashhead *INODEDEP_HASH(struct superblock *fs, uint32_t ino)
{
	// The low bits of the file system's address say little, so they are shifted out before the
	// inode number is added. Neighbouring inodes of one file system land in neighbouring buckets,
	// which suits clear_inodedeps' walk.
	return &inodedep_hashtbl[(((intptr_t)fs >> 13) + ino) & inodedep_hash];
}
static struct newblk_hashhead *NEWBLK_HASH(struct superblock *fs, int64_t blkno)
{
	return &newblk_hashtbl[(((intptr_t)fs >> 13) + (uint32_t)blkno) & newblk_hash];
}

static int request_cleanup(struct mount *mp, int resource);

static struct inodedep *inodedep_find(struct superblock *fs, uint32_t ino)
{
	struct inodedep *d;
	LIST_FOREACH(d, INODEDEP_HASH(fs, ino), hash_link)
		if (d->ino == ino && d->fs == fs)
			return d;
	return nullptr;
}

// Returns 1 for a record that was there and 0 otherwise; with LOOKUP_CREATE a 0 means that *out is
// new, without it that *out is null. Called and left with lk held, but creation releases it in
// between, so pointers the caller got earlier need a reason to be still valid.
static int inodedep_lookup(struct mount *mp, uint32_t ino, int flags, struct inodedep **out)
{
	struct superblock *fs = SDUMP(mp)->fs;
	if ((*out = inodedep_find(fs, ino)) != nullptr)
		return 1;
	if ((flags & LOOKUP_CREATE) == 0)
		return 0;
	// Above the limit the caller may be made to help or to sleep here. LOOKUP_NODELAY skips that
	// for callers that cannot afford the pause, and the limit is then simply exceeded.
	if (num_inodedep > max_softdeps && (flags & LOOKUP_NODELAY) == 0)
		request_cleanup(mp, 1);
	FREE_LOCK();
	auto *d = (struct inodedep *)sd_alloc(D_INODEDEP, sizeof(struct inodedep), false);
	workitem_alloc(&d->list, D_INODEDEP, mp);
	ACQUIRE_LOCK();
	// Another thread may have made the same record while the lock was released for the allocation.
	// Its record wins and ours is given back, so that one inode does not get two; num_inodedep has
	// not counted ours yet.
	if ((*out = inodedep_find(fs, ino)) != nullptr) {
		workitem_free(&d->list, D_INODEDEP);
		return 1;
	}
	num_inodedep++;
	d->fs = fs;
	d->ino = ino;
	// A new record starts as if the inode were on disk and idle; softdep_setup_inomapdep takes
	// DEPS_DONE away for a fresh allocation. While this state stays and its lists are empty,
	// free_inodedep may drop the record.
	d->list.state = ALL_DONE;
	d->nlinkdelta = 0;
	d->saved_dinode = nullptr;
	// -1 means that no write has saved a size. handle_written_inodeblock panics when it finds -1
	// and sets it again after use, which pairs each restored size with the write that saved it.
	d->saved_size = -1;
	d->saved_extsize = -1;
	d->bitmap_buf = nullptr;
	LIST_INIT(&d->pending_adds);
	LIST_INIT(&d->buf_wait);
	LIST_INIT(&d->ino_wait);
	TAILQ_INIT(&d->updates);
	TAILQ_INIT(&d->new_updates);
	TAILQ_INIT(&d->ext_updates);
	TAILQ_INIT(&d->new_ext_updates);
	d->bitmap_link.le_next = nullptr;
	d->bitmap_link.le_prev = nullptr;
	LIST_INSERT_HEAD(INODEDEP_HASH(fs, ino), d, hash_link);
	*out = d;
	return 0;
}

static struct newblk *newblk_find(struct superblock *fs, int64_t blkno)
{
	struct newblk *n;
	LIST_FOREACH(n, NEWBLK_HASH(fs, blkno), hash_link)
		if (n->blkno == blkno && n->fs == fs)
			return n;
	return nullptr;
}

// Same result convention and same second search as inodedep_lookup. A newblk is not a work item:
// it has no worklist header and is not counted in sd_live_deps, so plain malloc and free are used
// for it.
static int newblk_lookup(struct superblock *fs, int64_t blkno, int flags, struct newblk **out)
{
	if ((*out = newblk_find(fs, blkno)) != nullptr)
		return 1;
	if ((flags & LOOKUP_CREATE) == 0)
		return 0;
	FREE_LOCK();
	auto *n = (struct newblk *)malloc(sizeof(struct newblk), M_NEWBLK, SD_MALLOC);
	ACQUIRE_LOCK();
	if ((*out = newblk_find(fs, blkno)) != nullptr) {
		free(n, M_NEWBLK);
		return 1;
	}
	n->state = 0;
	n->fs = fs;
	n->blkno = blkno;
	n->bitmap = nullptr;
	n->bitmap_link.le_next = nullptr;
	n->bitmap_link.le_prev = nullptr;
	LIST_INSERT_HEAD(NEWBLK_HASH(fs, blkno), n, hash_link);
	*out = n;
	return 0;
}

// Finds or makes the single map record of a cylinder-group buffer. Called and left with lk held,
// but it releases the lock to allocate and does not search again, so the caller must keep others
// from attaching a record to bp meanwhile, as holding the buffer locked does.
static struct bmsafemap *bmsafemap_lookup(struct mount *mp, struct buf *bp)
{
	struct worklist *wk;
	LIST_FOREACH(wk, &bp->b_deps, link)
		if (wk->type == D_BMSAFEMAP)
			return (struct bmsafemap *)wk;
	FREE_LOCK();
	auto *b = (struct bmsafemap *)sd_alloc(D_BMSAFEMAP, sizeof(struct bmsafemap), false);
	workitem_alloc(&b->list, D_BMSAFEMAP, mp);
	b->cg_buf = bp;
	LIST_INIT(&b->allocdirects);
	LIST_INIT(&b->allocindirs);
	LIST_INIT(&b->inodedeps);
	LIST_INIT(&b->newblks);
	ACQUIRE_LOCK();
	worklist_insert(&bp->b_deps, &b->list);
	return b;
}

// ---- Allocation.

// A map that offers an inode with records of its own is damaged (the
// records say the inode is in use): EEXIST, nothing changed.
int softdep_setup_inomapdep(struct buf *bp, struct inode *ip, uint32_t newinum)
{
	struct mount *mp = ip->ufsmount->mountp;
	struct inodedep *d;
	ACQUIRE_LOCK();
	if (inodedep_lookup(mp, newinum, LOOKUP_CREATE | LOOKUP_NODELAY, &d) != 0) {
		FREE_LOCK();
		return EEXIST;
	}
	// Taken out of its idle state before bmsafemap_lookup, which may release lk: with DEPS_DONE
	// clear, free_inodedep refuses the record, so the pointer d is still good when it is linked to
	// the map below.
	d->bitmap_buf = bp;
	d->list.state &= (uint16_t)~DEPS_DONE;
	struct bmsafemap *b = bmsafemap_lookup(mp, bp);
	LIST_INSERT_HEAD(&b->inodedeps, d, bitmap_link);
	FREE_LOCK();
	return 0;
}

void softdep_setup_blkmapdep(struct buf *bp, struct mount *mp, int64_t newblkno)
{
	struct newblk *n;
	ACQUIRE_LOCK();
	// An existing newblk means that the block was handed out earlier and nobody has claimed or
	// forgotten that allocation since. Handing it out twice would give two owners, hence the
	// panic.
	if (newblk_lookup(SDUMP(mp)->fs, newblkno, LOOKUP_CREATE, &n) != 0)
		panic("softdep_setup_blkmapdep: found block");
	n->bitmap = bmsafemap_lookup(mp, bp);
	LIST_INSERT_HEAD(&n->bitmap->newblks, n, bitmap_link);
	FREE_LOCK();
}

// Called with lk held. n->bitmap tells whether the record is still on a map's list; claim_newblk
// and handle_written_bmsafemap clear it when they unlink the record, so that it is not removed
// twice.
static void newblk_free(struct newblk *n)
{
	if (n->bitmap != nullptr)
		LIST_REMOVE(n, bitmap_link);
	LIST_REMOVE(n, hash_link);
	free(n, M_NEWBLK);
}

// Undoes softdep_setup_blkmapdep for an allocation that no pointer record claimed. Without this,
// the next allocation of the same block would meet the old record and panic. A block with no
// record is left as it is.
void softdep_forget_newblk(struct superblock *fs, int64_t blkno)
{
	ACQUIRE_LOCK();
	struct newblk *n = newblk_find(fs, blkno);
	if (n != nullptr)
		newblk_free(n);
	FREE_LOCK();
}

static int pagedep_lookup(struct inode *ip, int64_t lbn, int flags, struct pagedep **out);
static int64_t ext_sectors(struct inode *ip);
static void free_newdirblk(struct newdirblk *nd);
static int free_inodedep(struct inodedep *d);
static int check_inode_unwritten(struct inodedep *d);

static struct freefrag *newfreefrag(struct inode *ip, int64_t blkno, long size)
{
	superblock *fs = ip->fs;
	if (blkno == 0)
		return nullptr;
	// A fragment run must lie inside one block. With 8 fragments of 2048 bytes per block, block
	// number 13 sits at position 5: 6144 bytes are 3 fragments, 5 + 3 = 8, and pass; 8192 bytes
	// give 9 and panic.
	if ((blkno & (fs->fs_fragsperblock - 1)) + (size >> fs->fs_frag_shift) > fs->fs_fragsperblock)
		panic("newfreefrag: frag size");
	// Allocates and calls workitem_alloc, so it must run without lk; the setup functions build the
	// freefrag before they lock. A zero block number means that nothing is replaced and gives
	// null.
	auto *f = (struct freefrag *)sd_alloc(D_FREEFRAG, sizeof(struct freefrag), false);
	workitem_alloc(&f->list, D_FREEFRAG, ip->ufsmount->mountp);
	f->ino = ip->number;
	f->blkno = blkno;
	f->size = (int32_t)size;
	return f;
}

// The pointer record takes over the newblk's wait for the bitmap; false
// when the block has no newblk.
static bool claim_newblk(struct superblock *fs, int64_t blkno, struct worklist *rec, uint16_t *state,
    struct buf **bitmap_buf, bool indir)
{
	struct newblk *n;
	if (newblk_lookup(fs, blkno, 0, &n) == 0)
		return false;
	// The map was written before the pointer was set up, so this half of the record's wait is over
	// at once. Otherwise the record takes the newblk's place on the map's list and is told when
	// the map has been written.
	if (n->state & DEPS_DONE) {
		*state |= DEPS_DONE;
		*bitmap_buf = nullptr;
	} else {
		struct bmsafemap *b = n->bitmap;
		*bitmap_buf = b->cg_buf;
		LIST_REMOVE(n, bitmap_link);
		// Cleared because the unlinking has just been done: newblk_free would otherwise take the
		// record off the map's list a second time.
		n->bitmap = nullptr;
		if (indir)
			LIST_INSERT_HEAD(&b->allocindirs, (struct allocindir *)rec, bitmap_link);
		else
			LIST_INSERT_HEAD(&b->allocdirects, (struct allocdirect *)rec, bitmap_link);
	}
	newblk_free(n);
	return true;
}

static void free_allocdirect(struct allocdirectlst *q, struct allocdirect *adp, int delay);

// Two unfinished changes of the same pointer become one. If the older took the pointer from 0 to
// 100 and the newer from 100 to 200, the newer then reads 0 to 200, and a roll-back writes the 0
// that the disk holds. The older change's result must be the newer one's start, in number and
// size, else the queue is corrupt. Indirect roots are refused: they are not replaced while in use.
static void allocdirect_merge(struct allocdirectlst *q, struct allocdirect *newadp, struct allocdirect *oldadp)
{
	if (newadp->old_blkno != oldadp->new_blkno || newadp->old_size != oldadp->new_size || newadp->lbn >= UFS_NDADDR)
		panic("%s %jd != new %jd || old size %ld != new %ld", "allocdirect_merge: old blkno",
		    (intmax_t)newadp->old_blkno, (intmax_t)oldadp->new_blkno, (long)newadp->old_size,
		    (long)oldadp->new_size);
	newadp->old_blkno = oldadp->old_blkno;
	newadp->old_size = oldadp->old_size;
	// The superseded run is then freed when the older record goes.
	if (oldadp->freefrag != nullptr || oldadp->old_blkno == 0) {
		struct freefrag *f = newadp->freefrag;
		newadp->freefrag = oldadp->freefrag;
		oldadp->freefrag = f;
	}
	// A directory block not claimed yet waits for its pointer to reach the disk. The pointer is
	// now the newer record's business, so the newdirblk moves with it; at most one can be there.
	struct worklist *wk = LIST_FIRST(&oldadp->new_dirblocks);
	if (wk != nullptr) {
		worklist_remove(wk);
		if (!LIST_EMPTY(&oldadp->new_dirblocks))
			panic("allocdirect_merge: extra newdirblk");
		worklist_insert(&newadp->new_dirblocks, wk);
	}
	// No delay is needed: the run between the two changes was not in any inode written so far, so
	// its freefrag can go straight to the pending list.
	free_allocdirect(q, oldadp, 0);
}

// A direct, indirect-root or (ext) extended-attribute pointer of the inode
// now names the block in bp.
static void setup_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
    long oldsize, struct buf *bp, bool ext)
{
	struct mount *mp = ip->ufsmount->mountp;
	auto *adp = (struct allocdirect *)sd_alloc(D_ALLOCDIRECT, sizeof(struct allocdirect), true);
	workitem_alloc(&adp->list, D_ALLOCDIRECT, mp);
	adp->lbn = lbn;
	// new_blkno and old_blkno are the two values a write switches between: the old one is put into
	// the outgoing inode, the new one comes back at completion.
	adp->new_blkno = newblkno;
	adp->old_blkno = oldblkno;
	adp->new_size = (int32_t)newsize;
	adp->old_size = (int32_t)oldsize;
	adp->list.state = ATTACHED | (ext ? EXT_AREA : 0);
	LIST_INIT(&adp->new_dirblocks);
	// The same number means that the run grew in place: nothing is replaced and nothing may be
	// freed. For any other old block the freefrag is made here, before lk is taken.
	adp->freefrag = newblkno == oldblkno ? nullptr : newfreefrag(ip, oldblkno, oldsize);
	ACQUIRE_LOCK();
	struct inodedep *d;
	if (ext) {
		inodedep_lookup(mp, ip->number, LOOKUP_CREATE | LOOKUP_NODELAY, &d);
		if (!claim_newblk(ip->fs, newblkno, &adp->list, &adp->list.state, &adp->bitmap_buf, false))
			panic("softdep_setup_allocext: lost block");
	} else {
		// An indirect root goes from nothing to a block and is not replaced after that.
		// initiate_write_inodeblock depends on this when it rolls such a pointer back by writing
		// 0.
		if (lbn >= UFS_NDADDR && oldblkno != 0)
			panic("softdep_setup_allocdirect: non-zero indir");
		// A new directory block gets its pagedep now, on the same buffer, so that entries added
		// later find it. Result 0 from pagedep_lookup means that the record is not on a buffer
		// yet.
		if (lbn < UFS_NDADDR && (ip->mode & UFS_IFMT) == UFS_IFDIR) {
			struct pagedep *p;
			if (pagedep_lookup(ip, lbn, LOOKUP_CREATE, &p) == 0)
				worklist_insert(&bp->b_deps, &p->list);
		}
		if (!claim_newblk(ip->fs, newblkno, &adp->list, &adp->list.state, &adp->bitmap_buf, false))
			panic("softdep_setup_allocdirect: lost block");
		inodedep_lookup(mp, ip->number, LOOKUP_CREATE | LOOKUP_NODELAY, &d);
	}
	// Set before the record goes on the data block's buffer and on the queue, since the completion
	// of that buffer's write reaches the inode's queues through this field.
	adp->inodedep = d;
	worklist_insert(&bp->b_deps, &adp->list);
	if (ext && lbn >= UFS_NXADDR)
		panic("softdep_setup_allocext: lbn %lld > NXADDR", (long long)lbn);
	struct allocdirectlst *q = ext ? &d->new_ext_updates : &d->new_updates;
	struct allocdirect *last = TAILQ_LAST(q, allocdirectlst), *near = nullptr;
	// The queues are kept in order of lbn, which the roll-back and merge_inode_lists rely on.
	// Growing files append, so the tail is tried first; otherwise the record goes before the first
	// one with an equal or higher lbn. near is the one neighbour that can have the same lbn, and
	// is merged if it does.
	if (last == nullptr || last->lbn <= lbn) {
		TAILQ_INSERT_TAIL(q, adp, queue_link);
		near = last;
	} else {
		struct allocdirect *o;
		TAILQ_FOREACH(o, q, queue_link)
			if (o->lbn >= lbn)
				break;
		if (o == nullptr)
			panic(ext ? "softdep_setup_allocext: lost entry" : "softdep_setup_allocdirect: lost entry");
		TAILQ_INSERT_BEFORE(o, adp, queue_link);
		near = o;
	}
	if (near != nullptr && near->lbn == lbn)
		allocdirect_merge(q, adp, near);
	FREE_LOCK();
}

void softdep_setup_allocdirect(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
    long oldsize, struct buf *bp)
{
	setup_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, bp, false);
}

void softdep_setup_allocext(struct inode *ip, int64_t lbn, int64_t newblkno, int64_t oldblkno, long newsize,
    long oldsize, struct buf *bp)
{
	setup_allocdirect(ip, lbn, newblkno, oldblkno, newsize, oldsize, bp, true);
}

// ---- Pointers of indirect blocks.

// Every live indirdep: truncation finds a file's by its inode number, and a
// released one by its sector.
static LIST_HEAD(, indirdep) indirdep_all = LIST_HEAD_INITIALIZER(indirdep_all);

static void handle_workitem_freefrag(struct freefrag *f);
static void free_allocindir(struct allocindir *aip, struct inodedep *d);

static void indir_slot_set(char *block, bool ufs1, int32_t offset, int64_t value)
{
	if (ufs1)
		((int32_t *)(void *)block)[offset] = (int32_t)value;
	else
		((int64_t *)(void *)block)[offset] = value;
}

// Called with lk held. A buffer carries at most one indirdep, as setup_allocindir_phase2 looks
// here again before it attaches one.
static struct indirdep *indirdep_on(struct buf *bp)
{
	struct worklist *wk;
	LIST_FOREACH(wk, &bp->b_deps, link)
		if (wk->type == D_INDIRDEP)
			return (struct indirdep *)wk;
	return nullptr;
}

// For a record that is on indirdep_all but on no work list. One that was prepared and not used has
// not been put on indirdep_all and must be freed by hand instead.
static void indirdep_free(struct indirdep *id)
{
	LIST_REMOVE(id, all_link);
	free(id->safe_copy, M_INDIRDEP);
	free(id->saved_data, M_INDIRDEP);
	workitem_free(&id->list, D_INDIRDEP);
}

static struct allocindir *newallocindir(struct inode *ip, int ptrno, int64_t newblkno, int64_t oldblkno)
{
	auto *aip = (struct allocindir *)sd_alloc(D_ALLOCINDIR, sizeof(struct allocindir), true);
	workitem_alloc(&aip->list, D_ALLOCINDIR, ip->ufsmount->mountp);
	aip->list.state = ATTACHED;
	aip->offset = ptrno;
	aip->new_blkno = newblkno;
	aip->old_blkno = oldblkno;
	// The replaced block is given the size of a full block, because blocks reached through an
	// indirect block are not split into fragments here. With an old number of 0, newfreefrag
	// returns null.
	aip->freefrag = newfreefrag(ip, oldblkno, ip->fs->fs_blocksize);
	return aip;
}

// bp is the indirect block holding the pointer; called and left with lk
// held.
static void setup_allocindir_phase2(struct buf *bp, struct inode *ip, struct allocindir *aip)
{
	superblock *fs = ip->fs;
	struct ufsmount *ump = ip->ufsmount;
	if (bp->b_vp != ump->devvp || bp->b_bcount != fs->fs_blocksize ||
	    aip->offset < 0 || aip->offset >= fs->fs_ptrs_per_block)
		panic("setup_allocindir_phase2: not indir blk");
	bool ufs1 = fs->fs_magic_number == UFS1_MAGIC;
	struct indirdep *prepared = nullptr;
	// At most two passes. If the buffer has no indirdep, one is built with lk released and the
	// buffer is looked at again: either ours is attached, or another was attached meanwhile and
	// ours is thrown away after the loop.
	for (;;) {
		struct indirdep *id = indirdep_on(bp);
		if (id == nullptr && prepared != nullptr) {
			id = prepared;
			prepared = nullptr;
			worklist_insert(&bp->b_deps, &id->list);
			LIST_INSERT_HEAD(&indirdep_all, id, all_link);
		}
		if (id != nullptr) {
			if (!claim_newblk(fs, aip->new_blkno, &aip->list, &aip->list.state, &aip->bitmap_buf, true))
				panic("setup_allocindir: lost block");
			aip->indirdep = id;
			struct freefrag *aside = nullptr;
			// The same slot may still have an unfinished change. If the slot went from 0 to 300
			// and now goes to 400, the new record takes over 0 as its old value and the freefrag
			// for it, while the freefrag for 300 is set aside.
			if (aip->old_blkno != 0) {
				struct allocindir *o;
				LIST_FOREACH(o, &id->dep_list, indir_link)
					if (o->offset == aip->offset)
						break;
				if (o != nullptr) {
					if (o->new_blkno != aip->old_blkno)
						panic("setup_allocindir_phase2: blkno");
					aside = aip->freefrag;
					aip->old_blkno = o->old_blkno;
					aip->freefrag = o->freefrag;
					// Ownership has moved to the new record; with the pointer left in place,
					// free_allocindir would queue the same freefrag as well.
					o->freefrag = nullptr;
					free_allocindir(o, nullptr);
				}
			}
			LIST_INSERT_HEAD(&id->dep_list, aip, indir_link);
			// The copy was taken from a buffer that may already hold the new pointer, so the slot
			// is set to the old one explicitly. What the safe copy holds is what a write carries
			// until the record is finished.
			indir_slot_set(id->safe_copy, ufs1, aip->offset, aip->old_blkno);
			if (aside != nullptr) {
				// The set-aside block was not named by any written version of the indirect block
				// and can be freed at once. That takes other locks and lk itself, hence the
				// release around it.
				FREE_LOCK();
				handle_workitem_freefrag(aside);
				ACQUIRE_LOCK();
			}
			break;
		}
		FREE_LOCK();
		prepared = (struct indirdep *)sd_alloc(D_INDIRDEP, sizeof(struct indirdep), true);
		workitem_alloc(&prepared->list, D_INDIRDEP, ump->mountp);
		prepared->list.state = ATTACHED | (ufs1 ? UFS1_POINTERS : 0);
		LIST_INIT(&prepared->done_list);
		LIST_INIT(&prepared->dep_list);
		prepared->sector = bp->b_blkno;
		prepared->size = (int32_t)bp->b_bcount;
		prepared->ino = ip->number;
		prepared->safe_copy = (char *)malloc((size_t)bp->b_bcount, M_INDIRDEP, M_WAITOK);
		bcopy(bp->b_data, prepared->safe_copy, (size_t)bp->b_bcount);
		ACQUIRE_LOCK();
	}
	// Not on indirdep_all and without saved_data, so its two allocations are freed directly.
	if (prepared != nullptr) {
		free(prepared->safe_copy, M_INDIRDEP);
		workitem_free(&prepared->list, D_INDIRDEP);
	}
}

void softdep_setup_allocindir_page(struct inode *ip, int64_t lbn, struct buf *bp, int ptrno, int64_t newblkno,
    int64_t oldblkno, struct buf *nbp)
{
	struct allocindir *aip = newallocindir(ip, ptrno, newblkno, oldblkno);
	ACQUIRE_LOCK();
	if ((ip->mode & UFS_IFMT) == UFS_IFDIR) {
		struct pagedep *p;
		if (pagedep_lookup(ip, lbn, LOOKUP_CREATE, &p) == 0)
			worklist_insert(&bp->b_deps, &p->list);
	}
	worklist_insert(&bp->b_deps, &aip->list);
	setup_allocindir_phase2(nbp, ip, aip);
	FREE_LOCK();
}

// For a new indirect block nbp named from the indirect block bp. There is no old block, and the
// allocindir hangs on nbp, so that the pointer in bp goes out only after nbp has been written.
void softdep_setup_allocindir_meta(struct buf *nbp, struct inode *ip, struct buf *bp, int ptrno, int64_t newblkno)
{
	struct allocindir *aip = newallocindir(ip, ptrno, newblkno, 0);
	ACQUIRE_LOCK();
	worklist_insert(&nbp->b_deps, &aip->list);
	setup_allocindir_phase2(bp, ip, aip);
	FREE_LOCK();
}

// ---- Inode load and update.

void softdep_load_inodeblock(struct inode *ip)
{
	ip->effnlink = ip->nlink;
	struct inodedep *d;
	ACQUIRE_LOCK();
	if (inodedep_lookup(ip->ufsmount->mountp, ip->number, 0, &d) != 0) {
		// nlinkdelta counts links that are gone for users but still in the disk's count. With
		// nlink 2 and a delta of 1, the reloaded inode has an effective count of 1, as before it
		// left memory.
		ip->effnlink -= d->nlinkdelta;
		if (d->list.state & SPACE_ACCOUNTED)
			ip->inode_flags |= INO_SPACECOUNTED;
	}
	FREE_LOCK();
}

// Moves the newer queue into the older one, keeping the order by lbn and merging equal ones. With
// 1 and 3 in oldq and 3 and 5 in newq, oldq ends as 1, 3, 5, the 3 being the newer record joined
// with the older. newq ends empty.
static void merge_inode_lists(struct allocdirectlst *newq, struct allocdirectlst *oldq)
{
	struct allocdirect *listadp = TAILQ_FIRST(oldq), *newadp = TAILQ_FIRST(newq);
	while (listadp != nullptr && newadp != nullptr) {
		if (listadp->lbn < newadp->lbn) {
			listadp = TAILQ_NEXT(listadp, queue_link);
			continue;
		}
		TAILQ_REMOVE(newq, newadp, queue_link);
		TAILQ_INSERT_BEFORE(listadp, newadp, queue_link);
		if (listadp->lbn == newadp->lbn) {
			allocdirect_merge(oldq, newadp, listadp);
			// allocdirect_merge has freed the record that listadp pointed at; the walk goes on
			// from the one that replaced it.
			listadp = newadp;
		}
		newadp = TAILQ_FIRST(newq);
	}
	while ((newadp = TAILQ_FIRST(newq)) != nullptr) {
		TAILQ_REMOVE(newq, newadp, queue_link);
		TAILQ_INSERT_TAIL(oldq, newadp, queue_link);
	}
}

static void handle_allocdirect_partdone(struct allocdirect *adp);

// Called when the inode's current contents go into its block bp. From here on its pointer changes
// take part in the buffer's roll-backs, so the waiting records move from the new queues to those
// the write code reads.
void softdep_update_inodeblock(struct inode *ip, struct buf *bp, int waitfor)
{
	struct mount *mp = ip->ufsmount->mountp;
	struct inodedep *d;
	ACQUIRE_LOCK();
	if (inodedep_lookup(mp, ip->number, 0, &d) == 0) {
		FREE_LOCK();
		if (ip->effnlink != ip->nlink)
			panic("softdep_update_inodeblock: bad link count");
		return;
	}
	// The in-memory inode and its record must agree on the links still owed to the disk, since the
	// record is the part that survives when the inode leaves memory.
	if (d->nlinkdelta != ip->nlink - ip->effnlink)
		panic("softdep_update_inodeblock: bad delta");
	// The buffer now holds something the disk does not, so the inode counts as unwritten again
	// until this buffer's write completes.
	d->list.state &= (uint16_t)~WRITE_DONE;
	if ((d->list.state & ON_LIST) == 0)
		worklist_insert(&bp->b_deps, &d->list);
	merge_inode_lists(&d->new_updates, &d->updates);
	// A change whose block and map are both on disk needs no roll-back; taking it off the queue
	// now lets the next write carry the new pointer.
	if (!TAILQ_EMPTY(&d->updates))
		handle_allocdirect_partdone(TAILQ_FIRST(&d->updates));
	merge_inode_lists(&d->new_ext_updates, &d->ext_updates);
	if (!TAILQ_EMPTY(&d->ext_updates))
		handle_allocdirect_partdone(TAILQ_FIRST(&d->ext_updates));
	struct worklist *wk;
	// What waited for the inode to be copied into its block now waits for that block to be
	// written.
	while ((wk = LIST_FIRST(&d->ino_wait)) != nullptr) {
		worklist_remove(wk);
		worklist_insert(&d->buf_wait, wk);
	}
	if (waitfor == 0) {
		FREE_LOCK();
		return;
	}
	// The inode's own allocation goes first, so that the synchronous
	// write that follows carries the inode rather than zeros.
	while ((d->list.state & DEPS_DONE) == 0) {
		struct buf *ibp = getdirtybuf(d->bitmap_buf, &lk, 1);
		// A null result may mean that getdirtybuf slept and released lk, so the record is looked
		// up again before its state is tested.
		if (ibp == nullptr) {
			if (inodedep_lookup(mp, ip->number, 0, &d) == 0)
				break;
			continue;
		}
		FREE_LOCK();
		int error = bwrite(ibp);
		if (error != 0)
			softdep_error("softdep_update_inodeblock: bwrite", error);
		ACQUIRE_LOCK();
		if (inodedep_lookup(mp, ip->number, 0, &d) == 0 || error != 0)
			break;
	}
	FREE_LOCK();
}

void softdep_move_dependencies(struct buf *oldbp, struct buf *newbp)
{
	if (!LIST_EMPTY(&newbp->b_deps))
		panic("softdep_move_dependencies: need merge code");
	ACQUIRE_LOCK();
	struct worklist *wk, *wktail = nullptr;
	while ((wk = LIST_FIRST(&oldbp->b_deps)) != nullptr) {
		// Raw list operations instead of worklist_remove and worklist_insert: the records stay
		// marked ON_LIST, and appending behind wktail keeps their order on the new buffer.
		LIST_REMOVE(wk, link);
		if (wktail == nullptr)
			LIST_INSERT_HEAD(&newbp->b_deps, wk, link);
		else
			LIST_INSERT_AFTER(wktail, wk, link);
		wktail = wk;
	}
	FREE_LOCK();
}

// Tells whether a write of the inode could still be rolled back, or its indirect blocks still have
// records. After the first hit the list is walked on without effect, since pending stays true.
bool softdep_inode_pending(struct inode *ip)
{
	struct inodedep *d;
	ACQUIRE_LOCK();
	bool pending = inodedep_lookup(ip->ufsmount->mountp, ip->number, 0, &d) != 0 &&
	    (!TAILQ_EMPTY(&d->updates) || !TAILQ_EMPTY(&d->new_updates) || !TAILQ_EMPTY(&d->ext_updates) ||
		!TAILQ_EMPTY(&d->new_ext_updates) || (d->list.state & DEPS_DONE) == 0);
	struct indirdep *id;
	LIST_FOREACH(id, &indirdep_all, all_link)
		pending = pending || (id->list.mount == ip->ufsmount->mountp && id->ino == ip->number);
	FREE_LOCK();
	return pending;
}

// ---- Completion helpers (lk held).

static int free_inodedep(struct inodedep *d)
{
	// Refuses while anything still refers to the record: a buffer, a queue, a waiting list, an
	// owed link or a saved inode. Callers may therefore try it whenever something has been taken
	// off; a 0 just means that it is still needed.
	if ((d->list.state & ON_LIST) || (d->list.state & ALL_DONE) != ALL_DONE || !LIST_EMPTY(&d->pending_adds) ||
	    !LIST_EMPTY(&d->buf_wait) || !LIST_EMPTY(&d->ino_wait) || !TAILQ_EMPTY(&d->updates) ||
	    !TAILQ_EMPTY(&d->new_updates) || !TAILQ_EMPTY(&d->ext_updates) || !TAILQ_EMPTY(&d->new_ext_updates) ||
	    d->nlinkdelta != 0 || d->saved_dinode != nullptr)
		return 0;
	LIST_REMOVE(d, hash_link);
	num_inodedep--;
	workitem_free(&d->list, D_INODEDEP);
	return 1;
}

// The state says which lists the record is on: without DEPS_DONE it is still on a map's list,
// without WRITE_DONE still on the data block's buffer. Both must be left before the memory goes.
// With delay, the freefrag and newdirblk wait for the inode block's next completed write; without
// it they are handled now.
static void free_allocdirect(struct allocdirectlst *q, struct allocdirect *adp, int delay)
{
	struct inodedep *d = adp->inodedep;
	if ((adp->list.state & DEPS_DONE) == 0)
		LIST_REMOVE(adp, bitmap_link);
	TAILQ_REMOVE(q, adp, queue_link);
	if ((adp->list.state & WRITE_DONE) == 0)
		worklist_remove(&adp->list);
	if (adp->freefrag != nullptr) {
		if (delay)
			worklist_insert(&d->buf_wait, &adp->freefrag->list);
		else
			add_to_worklist(&adp->freefrag->list);
	}
	struct worklist *wk = LIST_FIRST(&adp->new_dirblocks);
	if (wk != nullptr) {
		worklist_remove(wk);
		if (!LIST_EMPTY(&adp->new_dirblocks))
			panic("free_allocdirect: extra newdirblk");
		if (delay)
			worklist_insert(&d->buf_wait, wk);
		else
			free_newdirblk((struct newdirblk *)wk);
	}
	workitem_free(&adp->list, D_ALLOCDIRECT);
}

// The new pointer goes into the copy that may be written, unless that copy
// is on its way to the disk now: then it waits for the write's end.
static void handle_allocindir_partdone(struct allocindir *aip)
{
	// Called when either half, the block's own write or that of its map, has finished; the half
	// that comes last gets past this test.
	if ((aip->list.state & ALL_DONE) != ALL_DONE)
		return;
	if (aip->bitmap_buf != nullptr)
		panic("handle_allocindir_partdone: dangling dependency");
	struct indirdep *id = aip->indirdep;
	// The safe copy was put into the outgoing buffer and must go on matching what is being
	// written. handle_written_indirdep takes the record from done_list when the write ends.
	if (id->list.state & ROLLEDBACK) {
		LIST_REMOVE(aip, indir_link);
		LIST_INSERT_HEAD(&id->done_list, aip, indir_link);
		return;
	}
	indir_slot_set(id->safe_copy, (id->list.state & UFS1_POINTERS) != 0, aip->offset, aip->new_blkno);
	LIST_REMOVE(aip, indir_link);
	// The replaced block goes to the pending list as soon as the safe copy has the new pointer.
	if (aip->freefrag != nullptr)
		add_to_worklist(&aip->freefrag->list);
	workitem_free(&aip->list, D_ALLOCINDIR);
}

// Drops a pointer change that will not be carried out. With d, the replaced block waits for that
// inode's block to be written; with null it goes to the pending list at once.
static void free_allocindir(struct allocindir *aip, struct inodedep *d)
{
	if ((aip->list.state & DEPS_DONE) == 0)
		LIST_REMOVE(aip, bitmap_link);
	if (aip->list.state & ON_LIST)
		worklist_remove(&aip->list);
	LIST_REMOVE(aip, indir_link);
	if (aip->freefrag != nullptr) {
		if (d == nullptr)
			add_to_worklist(&aip->freefrag->list);
		else
			worklist_insert(&d->buf_wait, &aip->freefrag->list);
	}
	workitem_free(&aip->list, D_ALLOCINDIR);
}

static void handle_allocdirect_partdone(struct allocdirect *adp)
{
	// ATTACHED is part of this test and is cleared while the pointer is rolled back in an outgoing
	// buffer, so a record whose last prerequisite arrives during the write is left for the
	// completion.
	if ((adp->list.state & ALL_DONE) != ALL_DONE)
		return;
	if (adp->bitmap_buf != nullptr)
		panic("handle_allocdirect_partdone: dangling dep");
	struct inodedep *d = adp->inodedep;
	int64_t bsize = d->fs->fs_blocksize;
	struct allocdirectlst *q = (adp->list.state & EXT_AREA) ? &d->ext_updates : &d->updates;
	struct allocdirect *l;
	// Looks for an unfinished fragment run ahead of this record. If lbn 2 had 2048 bytes on disk
	// and is being replaced, a roll-back ends the file inside lbn 2, so a finished record for lbn
	// 3 must stay queued until the one before it is done.
	TAILQ_FOREACH(l, q, queue_link) {
		if (l == adp)
			break;
		// The size on disk may still end inside this fragment run.
		if (l->old_size != 0 && l->old_size != bsize)
			return;
	}
	if (l == nullptr) {
		struct allocdirectlst *nq = (adp->list.state & EXT_AREA) ? &d->new_ext_updates : &d->new_updates;
		// Still on the new queue: the inode has not been copied into its block yet.
		// softdep_update_inodeblock tries again once it has moved the record over.
		TAILQ_FOREACH(l, nq, queue_link)
			if (l == adp)
				return;
		panic("handle_allocdirect_partdone: lost dep");
	}
	int delay = d->list.state & DEPS_DONE;
	for (; adp != nullptr; adp = l) {
		if ((adp->list.state & ALL_DONE) != ALL_DONE)
			return;
		// Taken before the record is freed. Successors that were finished earlier, but held back
		// by this one, go in the same pass, up to the first unfinished one.
		l = TAILQ_NEXT(adp, queue_link);
		free_allocdirect(q, adp, delay);
	}
}

// Drops the record of an inode whose allocation has not reached the disk and for which nothing
// else waits; the number can then be freed without any write. Returns 1 when d is gone and 0 with
// d untouched.
static int check_inode_unwritten(struct inodedep *d)
{
	if ((d->list.state & DEPS_DONE) || !LIST_EMPTY(&d->pending_adds) || !LIST_EMPTY(&d->buf_wait) ||
	    !LIST_EMPTY(&d->ino_wait) || !TAILQ_EMPTY(&d->updates) || !TAILQ_EMPTY(&d->new_updates) ||
	    !TAILQ_EMPTY(&d->ext_updates) || !TAILQ_EMPTY(&d->new_ext_updates) || d->nlinkdelta != 0)
		return 0;
	// initiate_write_inodeblock sets WRITE_STARTED and then releases lk to allocate the saved
	// copy. In that window it still uses the record, so it may not be freed.
	if ((d->list.state & WRITE_STARTED) && d->saved_dinode == nullptr)
		return 0;
	// Marked done so that free_inodedep accepts it. The map record, the buffer and the saved copy
	// are let go first, as they would otherwise refer to freed memory or keep it busy.
	d->list.state |= ALL_DONE;
	if (d->bitmap_buf != nullptr) {
		LIST_REMOVE(d, bitmap_link);
		d->bitmap_buf = nullptr;
	}
	if (d->list.state & ON_LIST)
		worklist_remove(&d->list);
	if (d->saved_dinode != nullptr) {
		free(d->saved_dinode, M_SAVEDINO);
		d->saved_dinode = nullptr;
	}
	if (free_inodedep(d) == 0)
		panic("check_inode_unwritten: busy inode");
	return 1;
}


static LIST_HEAD(, mkdir) mkdirlisthd;
int num_dirrem;
static int softdep_speedup(void);

// ---- Directory entries (lk held unless said otherwise).

static struct pagedep_hashhead *PAGEDEP_HASH(struct mount *mp, uint32_t ino, int64_t lbn)
{
	// The block number is added to the inode number, so the blocks of one directory fall into
	// successive buckets.
	return &pagedep_hashtbl[(((intptr_t)mp >> 13) + ino + (uint32_t)lbn) & pagedep_hash];
}

static struct pagedep *pagedep_find(struct mount *mp, uint32_t ino, int64_t lbn)
{
	struct pagedep *p;
	LIST_FOREACH(p, PAGEDEP_HASH(mp, ino, lbn), hash_link)
		if (p->ino == ino && p->lbn == lbn && p->list.mount == mp)
			return p;
	return nullptr;
}

// 0 tells the caller to hang the record on the directory block's buffer.
static int pagedep_lookup(struct inode *ip, int64_t lbn, int flags, struct pagedep **out)
{
	struct mount *mp = ip->ufsmount->mountp;
	struct pagedep *p = pagedep_find(mp, ip->number, lbn);
	if (p == nullptr && (flags & LOOKUP_CREATE)) {
		FREE_LOCK();
		auto *n = (struct pagedep *)sd_alloc(D_PAGEDEP, sizeof(struct pagedep), true);
		workitem_alloc(&n->list, D_PAGEDEP, mp);
		ACQUIRE_LOCK();
		// Made by another thread while the lock was released; theirs is kept and the spare one is
		// freed.
		if ((p = pagedep_find(mp, ip->number, lbn)) != nullptr)
			workitem_free(&n->list, D_PAGEDEP);
		else {
			n->ino = ip->number;
			n->lbn = lbn;
			LIST_INIT(&n->removals);
			for (auto &h : n->adds)
				LIST_INIT(&h);
			LIST_INIT(&n->pending_adds);
			LIST_INSERT_HEAD(PAGEDEP_HASH(mp, ip->number, lbn), n, hash_link);
			*out = n;
			return 0;
		}
	}
	*out = p;
	if (p == nullptr)
		return 0;
	// A record can outlive its stay on a buffer, for instance while its block is unclaimed. With
	// LOOKUP_CREATE that case also returns 0, so the caller hangs it on the buffer again; a plain
	// lookup returns 1.
	return (flags & LOOKUP_CREATE) && (p->list.state & ON_LIST) == 0 ? 0 : 1;
}

// Entries start on 4-byte boundaries, so the two low bits are dropped before the division: offset
// 12 gives 3 and offset 20 gives 5 % 5 = 0. The 5 must match the number of list heads in a
// pagedep.
static int DIRADDHASH(int32_t offset) { return (offset >> 2) % 5; }

// The pagedep a diradd belongs to: through its dirrem for a changed entry.
static struct pagedep *diradd_pagedep(struct diradd *dap)
{
	// previous has two meanings, told apart by ENTRY_CHANGE. The dirrem also keeps the old inode
	// number that a roll-back puts into the entry.
	if (dap->list.state & ENTRY_CHANGE)
		return ((struct dirrem *)dap->previous)->u.pagedep;
	return (struct pagedep *)dap->previous;
}

// The named inode is on disk. A diradd sits on two lists: through page_link on its pagedep, where
// a finished one moves to pending_adds and is no longer rolled back, and through its work link on
// the inode, where softdep_fsync finds names not yet written.
static void diradd_inode_written(struct diradd *dap, struct inodedep *d)
{
	dap->list.state |= WRITE_DONE;
	if ((dap->list.state & ALL_DONE) == ALL_DONE) {
		LIST_REMOVE(dap, page_link);
		LIST_INSERT_HEAD(&diradd_pagedep(dap)->pending_adds, dap, page_link);
	}
	worklist_insert(&d->pending_adds, &dap->list);
}

static void handle_written_mkdir(struct mkdir *m, int kind)
{
	// Compared as a whole: a mkdir record has one kind bit, and the caller has already taken it
	// off its list, which cleared ON_LIST.
	if (m->list.state != kind)
		panic("handle_written_mkdir: bad type");
	struct diradd *dap = m->diradd;
	dap->list.state &= (uint16_t)~kind;
	// A new directory's name waits for two things, its first block and its parent's inode.
	// Whichever finishes last sets DEPS_DONE.
	if ((dap->list.state & (MKDIR_PARENT | MKDIR_BODY)) == 0)
		dap->list.state |= DEPS_DONE;
	if ((dap->list.state & ALL_DONE) == ALL_DONE) {
		LIST_REMOVE(dap, page_link);
		LIST_INSERT_HEAD(&diradd_pagedep(dap)->pending_adds, dap, page_link);
	}
	LIST_REMOVE(m, mkdir_link);
	workitem_free(&m->list, D_MKDIR);
}

// The name is on disk, or has been cancelled. The diradd leaves both its lists, and whatever
// waited on it is let go.
static void free_diradd(struct diradd *dap)
{
	if (dap->list.state & ON_LIST)
		worklist_remove(&dap->list);
	LIST_REMOVE(dap, page_link);
	// The entry that replaced an older name is done, so the older name's link may now be dropped.
	// The directory's number is copied from the pagedep while it is certain to exist; the pagedep
	// may be freed before the removal is worked off.
	if (dap->list.state & ENTRY_CHANGE) {
		auto *rem = (struct dirrem *)dap->previous;
		rem->u.dir_ino = rem->u.pagedep->ino;
		add_to_worklist(&rem->list);
	}
	struct inodedep *d;
	// The inode's record may have been kept by this name alone, so it is tried here.
	if (inodedep_lookup(dap->list.mount, dap->new_ino, 0, &d) != 0)
		(void)free_inodedep(d);
	// The name went away before its mkdir records had finished. They point at this diradd and must
	// go with it, or their completion would write into freed memory.
	if (dap->list.state & (MKDIR_PARENT | MKDIR_BODY)) {
		struct mkdir *m, *next;
		for (m = LIST_FIRST(&mkdirlisthd); m != nullptr; m = next) {
			next = LIST_NEXT(m, mkdir_link);
			if (m->diradd != dap)
				continue;
			dap->list.state &= (uint16_t)~m->list.state;
			worklist_remove(&m->list);
			LIST_REMOVE(m, mkdir_link);
			workitem_free(&m->list, D_MKDIR);
		}
		if (dap->list.state & (MKDIR_PARENT | MKDIR_BODY))
			panic("free_diradd: unfound ref");
	}
	workitem_free(&dap->list, D_DIRADD);
}

static bool pagedep_adds_empty(struct pagedep *p)
{
	for (auto &h : p->adds)
		if (!LIST_EMPTY(&h))
			return false;
	return true;
}

static void free_newdirblk(struct newdirblk *nd)
{
	struct pagedep *p = nd->pagedep;
	// The directory's inode now names the block on disk, so the names in it really can be reached
	// from there.
	p->list.state &= (uint16_t)~UNCLAIMED_BLOCK;
	// Off the buffer, the block has no write coming that would finish its pending names, so that
	// is done here. On a buffer, they are left to handle_written_filepage.
	if ((p->list.state & ON_LIST) == 0) {
		struct diradd *dap;
		while ((dap = LIST_FIRST(&p->pending_adds)) != nullptr)
			free_diradd(dap);
	}
	if (pagedep_adds_empty(p) && (p->list.state & ON_LIST) == 0 && LIST_EMPTY(&p->removals) &&
	    LIST_EMPTY(&p->pending_adds)) {
		LIST_REMOVE(p, hash_link);
		workitem_free(&p->list, D_PAGEDEP);
	}
	workitem_free(&nd->list, D_NEWDIRBLK);
}

int softdep_setup_directory_add(struct buf *bp, struct inode *dp, int64_t diroffset, uint32_t newinum,
    struct buf *newdirbp, int isnewblk)
{
	superblock *fs = dp->fs;
	struct mount *mp = dp->ufsmount->mountp;
	// A whiteout names no inode, so nothing has to be ordered and the new block is just written
	// delayed.
	if (newinum == UFS_WINO) {
		if (newdirbp != nullptr)
			bdwrite(newdirbp);
		return 0;
	}
	int64_t lbn = lbn_of_offset(fs, diroffset);
	int32_t offset = (int32_t)offset_in_block(fs, diroffset);
	auto *dap = (struct diradd *)sd_alloc(D_DIRADD, sizeof(struct diradd), true);
	workitem_alloc(&dap->list, D_DIRADD, mp);
	dap->offset = offset;
	dap->new_ino = newinum;
	dap->list.state = ATTACHED;
	struct newdirblk *nd = nullptr;
	// An entry at the start of a fresh fragment run among the direct blocks may be on disk before
	// the directory's inode names that run. The newdirblk holds such names back; it is allocated
	// here because lk is held later.
	if (isnewblk && lbn < UFS_NDADDR && (diroffset & fs->fs_qfrag_mask) == 0) {
		nd = (struct newdirblk *)sd_alloc(D_NEWDIRBLK, sizeof(struct newdirblk), false);
		workitem_alloc(&nd->list, D_NEWDIRBLK, mp);
		nd->pagedep = nullptr;
	}
	if (newdirbp == nullptr) {
		dap->list.state |= DEPS_DONE;
		ACQUIRE_LOCK();
	} else {
		// Both bits are set before either record can be found, so that the completion of the first
		// cannot take the diradd for finished.
		dap->list.state |= MKDIR_BODY | MKDIR_PARENT;
		auto *m1 = (struct mkdir *)sd_alloc(D_MKDIR, sizeof(struct mkdir), false);
		workitem_alloc(&m1->list, D_MKDIR, mp);
		m1->list.state = MKDIR_BODY;
		m1->diradd = dap;
		m1->buf = newdirbp;
		auto *m2 = (struct mkdir *)sd_alloc(D_MKDIR, sizeof(struct mkdir), false);
		workitem_alloc(&m2->list, D_MKDIR, mp);
		m2->list.state = MKDIR_PARENT;
		m2->diradd = dap;
		m2->buf = nullptr;
		ACQUIRE_LOCK();
		LIST_INSERT_HEAD(&mkdirlisthd, m1, mkdir_link);
		// Attached before bdwrite, which gives the buffer away: a write started after that has to
		// find the record.
		worklist_insert(&newdirbp->b_deps, &m1->list);
		FREE_LOCK();
		bdwrite(newdirbp);
		ACQUIRE_LOCK();
		struct inodedep *pd;
		if (inodedep_lookup(mp, dp->number, 0, &pd) == 0 || (pd->list.state & ALL_DONE) == ALL_DONE) {
			dap->list.state &= (uint16_t)~MKDIR_PARENT;
			workitem_free(&m2->list, D_MKDIR);
		} else {
			LIST_INSERT_HEAD(&mkdirlisthd, m2, mkdir_link);
			worklist_insert(&pd->buf_wait, &m2->list);
		}
	}
	struct pagedep *p;
	// May release lk to allocate. The diradd is not on any page list yet, so nothing can roll it
	// back or finish it meanwhile.
	if (pagedep_lookup(dp, lbn, LOOKUP_CREATE, &p) == 0)
		worklist_insert(&bp->b_deps, &p->list);
	dap->previous = p;
	// On adds, the entry goes out as 0 in each write of the block until its inode, and for a new
	// directory its two mkdir records, are done.
	LIST_INSERT_HEAD(&p->adds[DIRADDHASH(offset)], dap, page_link);
	struct inodedep *d;
	inodedep_lookup(mp, newinum, LOOKUP_CREATE, &d);
	// A record fresh from the lookup is in this state too, which means that nothing is owed for
	// the inode and the name need not wait for it.
	if ((d->list.state & ALL_DONE) == ALL_DONE)
		diradd_inode_written(dap, d);
	else
		worklist_insert(&d->buf_wait, &dap->list);
	if (isnewblk) {
		if (lbn >= UFS_NDADDR) {
			FREE_LOCK();
			// Beyond the direct pointers no newdirblk is kept. Result 1 tells the caller that the
			// entry opens such a block; the other paths return 0.
			return offset == 0;
		}
		if (nd == nullptr) {
			FREE_LOCK();
			return 0;
		}
		// An earlier entry already holds the block back; one newdirblk per block is enough.
		if (p->list.state & UNCLAIMED_BLOCK) {
			workitem_free(&nd->list, D_NEWDIRBLK);
			FREE_LOCK();
			return 0;
		}
		struct inodedep *dd;
		struct allocdirect *adp;
		// The block's pointer record still waits to be pushed into the
		// inode: a damaged map may have let the pointer be set some other
		// way, and then the block is simply claimed already.
		if (inodedep_lookup(mp, dp->number, 0, &dd) == 0 ||
		    (adp = TAILQ_LAST(&dd->new_updates, allocdirectlst)) == nullptr || adp->lbn != lbn) {
			workitem_free(&nd->list, D_NEWDIRBLK);
			FREE_LOCK();
			return 0;
		}
		p->list.state |= UNCLAIMED_BLOCK;
		nd->pagedep = p;
		// Hung on the pointer record, because the block is claimed when that record goes.
		// allocdirect_merge and free_allocdirect carry it along from there.
		worklist_insert(&adp->new_dirblocks, &nd->list);
	} else if (nd != nullptr)
		workitem_free(&nd->list, D_NEWDIRBLK);
	FREE_LOCK();
	return 0;
}

// Compacting a directory block moves live entries. Both the record's offset and the bytes change
// under lk, so that a write starting meanwhile does not roll back the wrong place.
void softdep_change_directoryentry_offset(struct inode *dp, char *base, char *oldloc, char *newloc, int entrysize)
{
	superblock *fs = dp->fs;
	int64_t lbn = lbn_of_offset(fs, dp->dir_offset);
	int32_t offset = (int32_t)offset_in_block(fs, dp->dir_offset);
	ACQUIRE_LOCK();
	struct pagedep *p;
	if (pagedep_lookup(dp, lbn, 0, &p) != 0) {
		int32_t oldoff = offset + (int32_t)(oldloc - base), newoff = offset + (int32_t)(newloc - base);
		struct diradd *dap;
		LIST_FOREACH(dap, &p->adds[DIRADDHASH(oldoff)], page_link)
			if (dap->offset == oldoff)
				break;
		if (dap != nullptr) {
			dap->offset = newoff;
			// The offset picks the list, so the record may have to change lists. Moving from 536
			// to 524 goes from 134 % 5 = 4 to 131 % 5 = 1; left in list 4 it would not be found by
			// its new offset.
			if (DIRADDHASH(newoff) != DIRADDHASH(oldoff)) {
				LIST_REMOVE(dap, page_link);
				LIST_INSERT_HEAD(&p->adds[DIRADDHASH(newoff)], dap, page_link);
			}
		} else {
			// Finished entries are on one unsorted list, so here the new offset is all that
			// changes.
			LIST_FOREACH(dap, &p->pending_adds, page_link)
				if (dap->offset == oldoff) {
					dap->offset = newoff;
					break;
				}
		}
	}
	memmove(newloc, oldloc, (size_t)entrysize);
	FREE_LOCK();
}

// Returns with lk held.
static struct dirrem *newdirrem(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir,
    struct dirrem **prevdirremp)
{
	if (ip == nullptr)
		panic("newdirrem: whiteout");
	struct mount *mp = dp->ufsmount->mountp;
	superblock *fs = dp->fs;
	int64_t lbn = lbn_of_offset(fs, dp->dir_offset);
	int32_t offset = (int32_t)offset_in_block(fs, dp->dir_offset);
	ACQUIRE_LOCK();
	// Removals have half the limit of inode records. request_cleanup may sleep with lk released;
	// nothing has been looked up yet, so nothing can go stale.
	if (num_dirrem > max_softdeps / 2)
		(void)request_cleanup(mp, 2);
	num_dirrem++;
	FREE_LOCK();
	auto *rem = (struct dirrem *)sd_alloc(D_DIRREM, sizeof(struct dirrem), true);
	workitem_alloc(&rem->list, D_DIRREM, mp);
	rem->list.state = isrmdir ? DIR_REMOVE : 0;
	rem->old_ino = ip->number;
	*prevdirremp = nullptr;
	ACQUIRE_LOCK();
	struct pagedep *p;
	if (pagedep_lookup(dp, lbn, LOOKUP_CREATE, &p) == 0)
		worklist_insert(&bp->b_deps, &p->list);
	rem->u.pagedep = p;
	struct diradd *dap;
	LIST_FOREACH(dap, &p->adds[DIRADDHASH(offset)], page_link)
		if (dap->offset == offset)
			break;
	// If the removed name has no pending add, the disk may hold it: the record is returned without
	// WRITE_DONE and the caller makes it wait for the block's write.
	if (dap == nullptr) {
		LIST_FOREACH(dap, &p->pending_adds, page_link)
			if (dap->offset == offset)
				break;
		if (dap == nullptr)
			return rem;
	}
	if ((dap->list.state & ATTACHED) == 0)
		panic("newdirrem: not ATTACHED");
	if (dap->new_ino != ip->number)
		panic("newdirrem: inum %d should be %d", (int)ip->number, (int)dap->new_ino);
	// The cancelled entry had itself replaced an older one. Its dirrem is handed to the caller,
	// and ENTRY_CHANGE is cleared first because free_diradd would otherwise queue that removal
	// before the block is written.
	if (dap->list.state & ENTRY_CHANGE) {
		*prevdirremp = (struct dirrem *)dap->previous;
		dap->list.state &= (uint16_t)~ENTRY_CHANGE;
		dap->previous = p;
	}
	// The entry never reached the disk.
	rem->list.state |= WRITE_DONE;
	free_diradd(dap);
	return rem;
}

void softdep_setup_remove(struct buf *bp, struct inode *dp, struct inode *ip, int isrmdir)
{
	struct dirrem *prev;
	struct dirrem *rem = newdirrem(bp, dp, ip, isrmdir, &prev);
	if ((rem->list.state & WRITE_DONE) == 0) {
		// Taken off and queued by handle_written_filepage, when the block without the name has
		// reached the disk.
		LIST_INSERT_HEAD(&rem->u.pagedep->removals, rem, page_link);
		FREE_LOCK();
		return;
	}
	// The older name may still be on disk, so its removal goes on waiting for the block, while the
	// cancelled name's own removal needs no write.
	if (prev != nullptr)
		LIST_INSERT_HEAD(&prev->u.pagedep->removals, prev, page_link);
	rem->u.dir_ino = dp->number;
	// The link goes from the flush process rather than here: the caller
	// holds the vnodes that the removal locks.
	add_to_worklist(&rem->list);
	// The flag is set along with the wakeup: a flush thread that is busy now sees it before it
	// goes to sleep.
	if (req_pending == 0) {
		req_pending = 1;
		wakeup(&req_pending);
	}
	FREE_LOCK();
}

// One entry changes from one inode to another in place. If the disk names inode 10 and the entry
// goes to 20 and then to 30 before a write, the diradd for 30 takes over the dirrem for 10:
// roll-backs write 10, and the link of 20 can go at once.
void softdep_setup_directory_change(struct buf *bp, struct inode *dp, struct inode *ip, uint32_t newinum, int isrmdir)
{
	struct mount *mp = dp->ufsmount->mountp;
	superblock *fs = dp->fs;
	int32_t offset = (int32_t)offset_in_block(fs, dp->dir_offset);
	struct diradd *dap = nullptr;
	if (newinum != UFS_WINO) {
		// Made first, since newdirrem returns with lk held and the lock must stay held until both
		// records are linked.
		dap = (struct diradd *)sd_alloc(D_DIRADD, sizeof(struct diradd), true);
		workitem_alloc(&dap->list, D_DIRADD, mp);
		dap->list.state = ENTRY_CHANGE | ATTACHED | DEPS_DONE;
		dap->offset = offset;
		dap->new_ino = newinum;
	}
	struct dirrem *prev;
	struct dirrem *rem = newdirrem(bp, dp, ip, isrmdir, &prev);
	struct pagedep *p = rem->u.pagedep;
	// Values above 1 mark a replaced directory whose parent keeps its link: handle_workitem_remove
	// stops after emptying it when it sees this flag.
	if (isrmdir > 1)
		rem->list.state |= ENTRY_CHANGE;
	if (dap == nullptr) {
		if ((rem->list.state & WRITE_DONE) == 0)
			LIST_INSERT_HEAD(&p->removals, rem, page_link);
		else {
			rem->u.dir_ino = p->ino;
			add_to_worklist(&rem->list);
		}
		FREE_LOCK();
		return;
	}
	if ((rem->list.state & WRITE_DONE) == 0)
		dap->previous = rem;
	else {
		// The cancelled change was the first one since the last write if it had an older dirrem;
		// that dirrem knows the disk's value. Without one the disk has no name here, and a
		// roll-back writes 0.
		if (prev != nullptr)
			dap->previous = prev;
		else {
			dap->list.state &= (uint16_t)~ENTRY_CHANGE;
			dap->previous = p;
		}
		rem->u.dir_ino = p->ino;
		add_to_worklist(&rem->list);
	}
	struct inodedep *d;
	// The new inode owes nothing, so the entry goes directly on both pending lists.
	// diradd_inode_written cannot be used, as it first takes the diradd off a page list it is not
	// on yet.
	if (inodedep_lookup(mp, newinum, LOOKUP_CREATE, &d) == 0 || (d->list.state & ALL_DONE) == ALL_DONE) {
		dap->list.state |= WRITE_DONE;
		LIST_INSERT_HEAD(&p->pending_adds, dap, page_link);
		worklist_insert(&d->pending_adds, &dap->list);
	} else {
		LIST_INSERT_HEAD(&p->adds[DIRADDHASH(offset)], dap, page_link);
		worklist_insert(&d->buf_wait, &dap->list);
	}
	FREE_LOCK();
}

void softdep_change_linkcnt(struct inode *ip)
{
	struct inodedep *d;
	ACQUIRE_LOCK();
	inodedep_lookup(ip->ufsmount->mountp, ip->number, LOOKUP_CREATE, &d);
	if (ip->nlink < ip->effnlink)
		panic("softdep_change_linkcnt: bad delta");
	// The link count on disk stays high until names are gone, so the delta is zero or more; a
	// negative one would mean that a link was dropped too early.
	d->nlinkdelta = (int16_t)(ip->nlink - ip->effnlink);
	FREE_LOCK();
}

static inline int64_t nonneg(int64_t n)
{
	return n > 0 ? n : 0;
}

// Counts the space of an unreferenced file as pending, once: the flag on the inode stops a second
// call, and SPACE_ACCOUNTED on the record brings that flag back if the inode is reloaded.
void softdep_releasefile(struct inode *ip)
{
	if (ip->effnlink > 0)
		panic("softdep_filerelease: file still referenced");
	if (ip->inode_flags & INO_SPACECOUNTED)
		return;
	// Detached first: an active snapshot would go on taking copies, and
	// blocks its count never held, after it was counted.
	if (ip->file_flags & SF_SNAPSHOT)
		ffs_snapremove(ip->vnode);
	struct inodedep *d;
	ACQUIRE_LOCK();
	if (inodedep_lookup(ip->ufsmount->mountp, ip->number, 0, &d) != 0)
		d->list.state |= SPACE_ACCOUNTED;
	FREE_LOCK();
	struct ufsmount *ump = ip->ufsmount;
	mtx_lock(&ump->ufs_lock);
	// A damaged count claims no space.
	ump->fs->fs_pending_blocks += nonneg(ip_blocks(ip) - ext_sectors(ip));
	ump->fs->fs_pending_inodes++;
	mtx_unlock(&ump->ufs_lock);
	ip->inode_flags |= INO_SPACECOUNTED;
}

static void handle_workitem_freefile(struct freefile *ff);

void softdep_freefile(struct vnode *pvp, uint32_t ino, int mode)
{
	struct inode *ip = VTOI(pvp);
	struct ufsmount *ump = ip->ufsmount;
	auto *ff = (struct freefile *)sd_alloc(D_FREEFILE, sizeof(struct freefile), false);
	workitem_alloc(&ff->list, D_FREEFILE, ump->mountp);
	ff->mode = (uint16_t)mode;
	ff->ino = ino;
	ff->devvp = ump->devvp;
	// softdep_releasefile has already counted the inode when this flag is set;
	// handle_workitem_freefile takes one off for each.
	if ((ip->inode_flags & INO_SPACECOUNTED) == 0) {
		mtx_lock(&ump->ufs_lock);
		ump->fs->fs_pending_inodes++;
		mtx_unlock(&ump->ufs_lock);
	}
	ACQUIRE_LOCK();
	struct inodedep *d;
	// With no record left, or one that never mattered to the disk, the inode can be freed now.
	// check_inode_unwritten needs empty waiting lists, so ff is not attached before the test.
	if (inodedep_lookup(ump->mountp, ino, 0, &d) == 0 || check_inode_unwritten(d)) {
		FREE_LOCK();
		handle_workitem_freefile(ff);
		return;
	}
	// Waits until the cleared inode is copied into its block, and then, moved to buf_wait, until
	// that block is written.
	worklist_insert(&d->ino_wait, &ff->list);
	FREE_LOCK();
}

int softdep_slowdown(struct vnode *vp)
{
	ACQUIRE_LOCK();
	// Lets callers run a tenth past the ordinary limit before they are slowed: with max_softdeps
	// at 1000 this gives 1100 inode records and 550 removals. The removals of dying indirect
	// blocks also wake the flush thread.
	int max = max_softdeps * 11 / 10;
	struct ufsmount *ump = VFSTOUFS(vp->v_mount);
	if (num_dirrem < max / 2 && num_inodedep < max && ump->sd_dying_indirdeps < maxindirdeps) {
		FREE_LOCK();
		return 0;
	}
	if (ump->sd_dying_indirdeps >= maxindirdeps)
		(void)softdep_speedup();
	stat_sync_limit_hit++;
	FREE_LOCK();
	return 1;
}

// obp is left behind: its entries whose inodes are not on disk are put
// back to what the disk holds, so that writing it is harmless, and the
// records move to nbp, which holds the block from now on.
void softdep_move_dirdeps(struct buf *obp, struct buf *nbp)
{
	ACQUIRE_LOCK();
	struct worklist *wk, *next;
	for (wk = LIST_FIRST(&obp->b_deps); wk != nullptr; wk = next) {
		next = LIST_NEXT(wk, link);
		if (wk->type == D_PAGEDEP) {
			auto *p = (struct pagedep *)wk;
			for (auto &h : p->adds) {
				struct diradd *dap;
				LIST_FOREACH(dap, &h, page_link) {
					auto *ep = (dir_entry *)(obp->b_data + dap->offset);
					// A shortened buffer may end before the entry. The pointer has been computed
					// by then but is not followed.
					if (dap->offset + (int32_t)sizeof(ep->ino) > obp->b_bcount)
						continue;
					ep->ino = (dap->list.state & ENTRY_CHANGE) ? ((struct dirrem *)dap->previous)->old_ino : 0;
				}
			}
		} else if (wk->type == D_MKDIR)
			((struct mkdir *)wk)->buf = nbp;
		else
			continue;
		// Directory and mkdir records move to nbp; others stay on the old buffer. next was read
		// beforehand because the record's link now belongs to the other list.
		worklist_remove(wk);
		worklist_insert(&nbp->b_deps, wk);
	}
	FREE_LOCK();
}


// ---- Truncation to nothing.

static void handle_workitem_freeblocks(struct freeblks *fb, int flags, struct inode *held = nullptr);

// Sectors used by the extended attributes, rounded up to whole fragments: with 2048-byte
// fragments, 100 bytes take 2048 / 512 = 4 sectors.
static int64_t ext_sectors_of(superblock *fs, int64_t extsize) { return frag_roundup(fs, extsize) / 512; }

static int64_t ext_sectors(struct inode *ip)
{
	return ip_ufs1(ip) ? 0 : ext_sectors_of(ip->fs, ip->dinode.v2->dino_extsize);
}

// The file's indirect blocks with records leave the cache: what they hold
// now (pointers that never reached the disk included) is kept in the
// record for indir_trunc, and nothing of them is written any more.
static void release_indirdeps(struct inode *ip, struct freeblks *fb)
{
	struct ufsmount *ump = ip->ufsmount;
	struct mount *mp = ump->mountp;
	for (;;) {
		// The vnode is locked: no record of the file is made meanwhile,
		// and each pass releases the one it found.
		ACQUIRE_LOCK();
		struct indirdep *id;
		LIST_FOREACH(id, &indirdep_all, all_link)
			if (id->list.mount == mp && id->ino == ip->number && (id->list.state & RELEASING) == 0)
				break;
		if (id == nullptr) {
			FREE_LOCK();
			return;
		}
		int64_t sector = id->sector;
		int size = id->size;
		FREE_LOCK();
		// getblk may sleep, so lk is released and the sector and size are copied first. After
		// that, id may be stale: it is compared as an address and not followed until it is found
		// on the list again.
		struct buf *bp = getblk(ump->devvp, sector, size, 0, 0, 0);
		ACQUIRE_LOCK();
		struct indirdep *on = indirdep_on(bp);
		if (on == nullptr || on->ino != ip->number || (on->list.state & RELEASING))
			on = nullptr;
		// Not on the block's buffer (a write started without it, or a
		// buffer of another size): its safe copy is all there is.
		if (on == nullptr) {
			LIST_FOREACH(on, &indirdep_all, all_link)
				if (on == id)
					break;
			if (on != nullptr && (on->list.state & ON_LIST))
				on = nullptr;
		}
		if (on != nullptr) {
			struct allocindir *aip;
			// These pointers will not be written, so their blocks need no ordering. The replaced
			// blocks go straight to the pending list.
			while ((aip = LIST_FIRST(&on->dep_list)) != nullptr)
				free_allocindir(aip, nullptr);
			// From here the record belongs to fb and to nothing else: later passes of this loop
			// skip it and indir_trunc finds it by releaser and sector.
			on->list.state |= RELEASING;
			on->releaser = fb;
			ump->sd_dying_indirdeps++;
			if (on->list.state & ON_LIST) {
				// The buffer has the newest pointers, including those the disk lacks, and their
				// blocks must be freed as well. The safe copy, which held the old ones, is
				// overwritten with them.
				bcopy(bp->b_data, on->safe_copy, (size_t)size);
				worklist_remove(&on->list);
			}
		}
		bool clean = LIST_EMPTY(&bp->b_deps);
		FREE_LOCK();
		if (clean)
			bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
		if (on == nullptr) {
			// Still found but neither on the buffer nor off every list:
			// a record that can never be released here.
			ACQUIRE_LOCK();
			bool stuck = false;
			LIST_FOREACH(on, &indirdep_all, all_link)
				stuck = stuck || (on == id && (on->list.state & RELEASING) == 0);
			FREE_LOCK();
			if (stuck)
				panic("release_indirdeps: lost indirdep");
		}
	}
}

void softdep_setup_freeblocks(struct inode *ip, int64_t length, int flags)
{
	if (length != 0)
		panic("softdep_setup_freeblocks: non-zero length");
	superblock *fs = ip->fs;
	struct ufsmount *ump = ip->ufsmount;
	struct mount *mp = ump->mountp;
	auto *fb = (struct freeblks *)sd_alloc(D_FREEBLKS, sizeof(struct freeblks), true);
	workitem_alloc(&fb->list, D_FREEBLKS, mp);
	// Without DEPS_DONE until the end of this function, so the completion of an inode write can
	// mark fb but not queue it while release_indirdeps still uses it.
	fb->list.state = ATTACHED;
	fb->uid = ip->uid;
	fb->ino = ip->number;
	fb->devvp = ump->devvp;
	int64_t datablocks = ip_blocks(ip) - ext_sectors(ip);
	if (flags & SD_FREE_DATA) {
		fb->old_size = (int64_t)ip->size;
		ip_set_size(ip, 0);
		// Sectors the inode claims to hold. handle_workitem_freeblocks compares it with what it
		// really freed.
		fb->check_count = datablocks;
		fb->pending_left = nonneg(datablocks);
		for (int i = 0; i < UFS_NDADDR; i++) {
			fb->direct[i] = ip_db(ip, i);
			// The pointers live on in fb alone from here; the in-memory inode is empty and is
			// copied into its block below.
			ip_set_db(ip, i, 0);
		}
		for (int i = 0; i < UFS_NIADDR; i++) {
			fb->indirect[i] = ip_ib(ip, i);
			ip_set_ib(ip, i, 0);
		}
		if ((ip->inode_flags & INO_SPACECOUNTED) == 0) {
			mtx_lock(&ump->ufs_lock);
			fs->fs_pending_blocks += fb->pending_left;
			mtx_unlock(&ump->ufs_lock);
		}
	}
	if ((flags & SD_FREE_EXT) && !ip_ufs1(ip)) {
		dinode_v2 *dp = ip->dinode.v2;
		fb->old_extsize = dp->dino_extsize;
		dp->dino_extsize = 0;
		fb->check_count += ext_sectors_of(fs, fb->old_extsize);
		for (int i = 0; i < 2; i++) {
			fb->ext[i] = dp->dino_extblocks[i];
			dp->dino_extblocks[i] = 0;
		}
	}
	// Takes off exactly what was claimed for the parts being freed, so the sectors of extended
	// attributes stay counted when the data alone goes.
	ip_set_blocks(ip, ip_blocks(ip) - fb->check_count);
	// The emptied inode goes into its block now, so that whatever write of
	// the block comes next carries it.
	struct buf *bp;
	int error = bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, ip->number)), (int)fs->fs_blocksize, nullptr, &bp);
	if (error != 0)
		softdep_error("softdep_setup_freeblocks", error);
	size_t dsize = ip_ufs1(ip) ? sizeof(dinode_v1) : sizeof(dinode_v2);
	if (error == 0)
		bcopy(ip->dinode.any, bp->b_data + ino_in_block(fs, ip->number) * dsize, dsize);
	ACQUIRE_LOCK();
	struct inodedep *d;
	inodedep_lookup(mp, ip->number, LOOKUP_CREATE, &d);
	if (d->list.state & WRITE_STARTED)
		panic("softdep_setup_freeblocks: inode busy");
	// An inode whose allocation never reached the disk names nothing there:
	// its blocks go at once.
	int delay = d->list.state & DEPS_DONE;
	if (delay)
		worklist_insert(&d->buf_wait, &fb->list);
	if (flags & SD_FREE_DATA) {
		// Joins both queues first, so that one loop can drop the changes. Each takes its replaced
		// run and newdirblk along, delayed in the same way as fb.
		merge_inode_lists(&d->new_updates, &d->updates);
		struct allocdirect *adp;
		while ((adp = TAILQ_FIRST(&d->updates)) != nullptr)
			free_allocdirect(&d->updates, adp, delay);
	}
	if (flags & SD_FREE_EXT) {
		merge_inode_lists(&d->new_ext_updates, &d->ext_updates);
		struct allocdirect *adp;
		while ((adp = TAILQ_FIRST(&d->ext_updates)) != nullptr)
			free_allocdirect(&d->ext_updates, adp, delay);
	}
	if (flags & SD_FREE_DATA) {
		// Pointers of the file's indirect blocks still waiting will never
		// be written: the blocks they name go with the rest.
		struct indirdep *id;
		LIST_FOREACH(id, &indirdep_all, all_link) {
			if (id->list.mount != mp || id->ino != ip->number || (id->list.state & RELEASING))
				continue;
			struct allocindir *aip;
			while ((aip = LIST_FIRST(&id->dep_list)) != nullptr)
				free_allocindir(aip, delay ? d : nullptr);
		}
	}
	FREE_LOCK();
	if (error == 0)
		bdwrite(bp);
	else
		brelse(bp);
	if (flags & SD_FREE_DATA)
		release_indirdeps(ip, fb);
	ACQUIRE_LOCK();
	if (inodedep_lookup(mp, ip->number, 0, &d) != 0)
		(void)free_inodedep(d);
	if (delay) {
		// Written meanwhile: the completion left it for this.
		fb->list.state |= DEPS_DONE;
		if ((fb->list.state & ALL_DONE) == ALL_DONE)
			add_to_worklist(&fb->list);
		FREE_LOCK();
		return;
	}
	FREE_LOCK();
	// The caller holds the inode locked: a count to repair goes to it
	// directly, not through a second lock of the same vnode.
	handle_workitem_freeblocks(fb, 0, ip);
}

// Released blocks leave the pending count, never more of them than the
// release counted: a damaged inode's pointers may name more than its
// block count said it held.
static void freeblks_unpend(struct freeblks *fb, int64_t n)
{
	// For a release that counted 32 sectors, freeing 40 takes 32 off and leaves pending_left at 0;
	// later calls take nothing more.
	if (n > fb->pending_left)
		n = fb->pending_left;
	fb->pending_left -= n;
	softdep_unpend_blocks(SDUMP(fb->list.mount), n);
}

void softdep_unpend_blocks(struct ufsmount *ump, int64_t n)
{
	mtx_lock(&ump->ufs_lock);
	int64_t pending = ump->fs->fs_pending_blocks;
	// Does not push the count below zero: with 10 pending, 16 takes off 10 and a negative n takes
	// off nothing.
	ump->fs->fs_pending_blocks = pending - (n < pending ? nonneg(n) : nonneg(pending));
	mtx_unlock(&ump->ufs_lock);
}

// The blocks below an indirect one, freed from the last; the sectors freed
// are added to *released. A block released by the truncation is read from
// its record, else from the disk; pointers come from the disk image and are
// checked, and *budget bounds how many are followed.
static int indir_trunc(struct freeblks *fb, int64_t blkno, int level, int64_t lbn, int64_t *released,
    int64_t *budget)
{
	struct ufsmount *ump = SDUMP(fb->list.mount);
	superblock *fs = ump->fs;
	int64_t units = fs->fs_blocksize / 512, local = 0, fpb = fs->fs_fragsperblock;
	int64_t sector = frag_to_sector(fs, blkno);
	ACQUIRE_LOCK();
	struct indirdep *rel;
	LIST_FOREACH(rel, &indirdep_all, all_link)
		if (rel->releaser == fb && (rel->list.state & RELEASING) && rel->sector == sector)
			break;
	if (rel != nullptr) {
		// Taken off the list and thus owned by this call alone. A second pointer to the same block
		// would not find the record again.
		LIST_REMOVE(rel, all_link);
		ump->sd_dying_indirdeps--;
	}
	FREE_LOCK();
	struct buf *bp = nullptr;
	const char *data;
	// The safe copy is used when it covers a whole block. For a record of another size the disk is
	// read instead, and if that fails the record is still freed below with nothing followed.
	if (rel != nullptr && rel->size == fs->fs_blocksize)
		data = rel->safe_copy;
	else {
		int error = bread(ump->devvp, sector, (int)fs->fs_blocksize, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			bp = nullptr;
			data = nullptr;
			if (rel == nullptr)
				return error;
		} else
			data = bp->b_data;
	}
	// File blocks covered by one pointer at this level: 1 at level 0, and with 2048 pointers per
	// block 2048 at level 1 and 4194304 at level 2.
	int64_t step = 1;
	for (int i = 0; i < level; i++)
		step *= fs->fs_ptrs_per_block;
	bool ufs1 = fs->fs_magic_number == UFS1_MAGIC;
	int allerror = 0;
	for (int64_t i = fs->fs_ptrs_per_block - 1; data != nullptr && i >= 0; i--) {
		int64_t nb = ufs1 ? ((const int32_t *)(const void *)data)[i] : ((const int64_t *)(const void *)data)[i];
		if (nb == 0)
			continue;
		// A pointer must be block aligned, inside the file system and not lead back to its own
		// block. The budget is charged last, so rejected pointers do not use it up; it also ends a
		// loop through several blocks.
		if (nb % fpb != 0 || !ffs_frag_run_ok(fs, nb, fpb) || nb == blkno || --*budget < 0) {
			if (allerror == 0) {
				printf("bad block %jd, ino %lu\n", (intmax_t)nb, (u_long)fb->ino);
				ffs_fserr(fs, fb->ino, "bad block");
				allerror = EIO;
			}
			if (*budget < 0)
				break;
			continue;
		}
		int error;
		if (level > 0 && (error = indir_trunc(fb, nb, level - 1, lbn + i * step, released, budget)) != 0)
			allerror = error;
		// The child tree has been walked before its root is freed, since its contents must not be
		// reused while they are being read.
		ffs_blkfree(ump, nb, fs->fs_blocksize, fb->ino);
		*released += units;
		local += units;
	}
	freeblks_unpend(fb, local);
	if (bp != nullptr) {
		// The block is about to be freed by the caller, so its buffer must not stay in the cache
		// and answer for a later owner of that block.
		bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
	}
	if (rel != nullptr) {
		free(rel->safe_copy, M_INDIRDEP);
		free(rel->saved_data, M_INDIRDEP);
		ACQUIRE_LOCK();
		workitem_free(&rel->list, D_INDIRDEP);
		FREE_LOCK();
	}
	return allerror;
}

// Frees everything a truncation took from the inode and then the record itself. held is the inode
// when the caller has it locked already. Called without lk.
static void handle_workitem_freeblocks(struct freeblks *fb, int flags, struct inode *held)
{
	struct ufsmount *ump = SDUMP(fb->list.mount);
	superblock *fs = ump->fs;
	int64_t N = fs->fs_ptrs_per_block, units = fs->fs_blocksize / 512;
	// First file block under each indirect root. With 12 direct pointers and 2048 per block these
	// are 12, 2060 and 4196364.
	int64_t base[UFS_NIADDR] = {UFS_NDADDR, UFS_NDADDR + N, UFS_NDADDR + N + N * N};
	int64_t released = 0, pending = 0;
	// A file holds no more blocks than its file system.
	int64_t budget = fs->fs_total_frags / fs->fs_fragsperblock;
	// Released extended-attribute sectors count in released but not in pending, because the
	// pending count was made without them.
	for (int i = 1; fb->old_extsize > 0 && i >= 0; i--) {
		if (fb->ext[i] == 0)
			continue;
		int64_t sz = block_size_at(fs, (uint64_t)fb->old_extsize, i);
		ffs_blkfree(ump, fb->ext[i], sz, fb->ino);
		released += sz / 512;
	}
	if (fb->old_size > 0) {
		for (int level = UFS_NIADDR - 1; level >= 0; level--) {
			int64_t bn = fb->indirect[level];
			if (bn == 0)
				continue;
			int error = indir_trunc(fb, bn, level, base[level], &released, &budget);
			if (error != 0)
				softdep_error("handle_workitem_freeblocks", error);
			ffs_blkfree(ump, bn, fs->fs_blocksize, fb->ino);
			released += units;
			// Just the root block: indir_trunc has taken the blocks below it off the pending count
			// already.
			pending += units;
		}
		// Pointers past the file's end name nothing of it: a damaged
		// inode's strays are left alone, as a truncation leaves them.
		int64_t oblocks = lbn_of_offset(fs, fb->old_size + fs->fs_blocksize - 1);
		for (int i = UFS_NDADDR - 1; i >= 0; i--) {
			if (fb->direct[i] == 0 || i >= oblocks)
				continue;
			int64_t sz = block_size_at(fs, (uint64_t)fb->old_size, i);
			ffs_blkfree(ump, fb->direct[i], sz, fb->ino);
			released += sz / 512;
			pending += sz / 512;
		}
	}
	// Released blocks no walk reached (a tree the disk damaged, a block
	// that could not be read) leave their records behind: they go too.
	ACQUIRE_LOCK();
	for (struct indirdep *id = LIST_FIRST(&indirdep_all), *next; id != nullptr; id = next) {
		next = LIST_NEXT(id, all_link);
		if (id->releaser != fb || (id->list.state & RELEASING) == 0)
			continue;
		ump->sd_dying_indirdeps--;
		indirdep_free(id);
	}
	FREE_LOCK();
	freeblks_unpend(fb, pending);
	// Not cleanly unmounted, the inode's count may have claimed blocks its
	// pointers did not hold: what was not found stays counted, for the
	// checker to see.
	if (released != fb->check_count && (fs->fs_state_flags & FSF_UNCLEAN)) {
		struct vnode *vp;
		// The caller's own inode is corrected in place, as locking its vnode again would wait for
		// the caller itself. Otherwise the vnode is fetched, without waiting when flags asks for
		// that; if it cannot be had, the count stays as it is.
		if (held != nullptr && held->number == fb->ino) {
			ip_set_blocks(held, ip_blocks(held) + fb->check_count - released);
			held->inode_flags |= INO_CHANGED;
		} else if (ffs_vgetf(fb->list.mount, fb->ino, (int)(LK_EXCLUSIVE | ((flags & 0x10) ? LK_NOWAIT : 0)), &vp,
			       curthread) == 0) {
			struct inode *ip = VTOI(vp);
			ip_set_blocks(ip, ip_blocks(ip) + fb->check_count - released);
			ip->inode_flags |= INO_CHANGED;
			vput(vp);
		}
	}
	ACQUIRE_LOCK();
	workitem_free(&fb->list, D_FREEBLKS);
	FREE_LOCK();
}


// ---- fsync.

// Writes the first cylinder-group buffer that a pointer record of the queue
// still waits for; 1 when it did something (or, waiting, could not).
static int flush_deplist(struct allocdirectlst *q, int waitfor, int *errorp)
{
	struct allocdirect *adp;
	TAILQ_FOREACH(adp, q, queue_link) {
		if (adp->list.state & DEPS_DONE)
			continue;
		struct buf *bp = getdirtybuf(adp->bitmap_buf, &lk, waitfor);
		if (bp == nullptr) {
			if (waitfor == 2)
				continue;
			return 1;
		}
		FREE_LOCK();
		if (waitfor == 2)
			bawrite(bp);
		else if ((*errorp = bwrite(bp)) != 0) {
			ACQUIRE_LOCK();
			return 1;
		}
		ACQUIRE_LOCK();
		return 1;
	}
	return 0;
}

// lk held: the maps the inode's new blocks wait for, first without waiting.
static int flush_inodedep_deps(struct mount *mp, uint32_t ino)
{
	int error = 0, waitfor = 2;
	// A record whose buffer is held elsewhere is tried a bounded number of
	// times: the device passes of the fsync write it later.
	for (int tries = 0; tries < 64; tries++) {
		// Lets completions and other threads in between two passes; no pointer is carried over the
		// gap.
		FREE_LOCK();
		ACQUIRE_LOCK();
		struct inodedep *d;
		if (inodedep_lookup(mp, ino, 0, &d) == 0)
			return 0;
		if (flush_deplist(&d->updates, waitfor, &error) || flush_deplist(&d->new_updates, waitfor, &error) ||
		    flush_deplist(&d->ext_updates, waitfor, &error) || flush_deplist(&d->new_ext_updates, waitfor, &error)) {
			if (error != 0)
				return error;
			continue;
		}
		if (waitfor == 2) {
			waitfor = 1;
			continue;
		}
		if (inodedep_lookup(mp, ino, 0, &d) != 0)
			(void)free_inodedep(d);
		return 0;
	}
	return 0;
}

// lk held: the inodes named by the directory block's new entries, with
// what they wait for, are written so that the block can carry them.
static int flush_pagedep_deps(struct mount *mp, struct pagedep *p, int bucket)
{
	struct ufsmount *ump = SDUMP(mp);
	superblock *fs = ump->fs;
	int error = 0;
	struct diradd *dap, *last = nullptr;
	int tries = 0;
	while ((dap = LIST_FIRST(&p->adds[bucket])) != nullptr) {
		if (dap == last && ++tries > 3)
			break;  // no progress: the device passes finish it
		if (dap != last)
			tries = 0;
		last = dap;
		uint32_t ino = dap->new_ino;
		if (dap->list.state & MKDIR_BODY) {
			struct mkdir *m;
			LIST_FOREACH(m, &mkdirlisthd, mkdir_link)
				if (m->diradd == dap && m->list.state == MKDIR_BODY)
					break;
			// The body record names the buffer of the new directory's first block. A null from
			// getdirtybuf may mean that it was just written, which the next turn sees in the
			// state.
			struct buf *bp = m != nullptr ? getdirtybuf(m->buf, &lk, 1) : nullptr;
			if (bp != nullptr) {
				FREE_LOCK();
				error = bwrite(bp);
				ACQUIRE_LOCK();
				if (error != 0)
					return error;
			}
			continue;
		}
		if (dap->list.state & MKDIR_PARENT) {
			struct inodedep *pd;
			if (inodedep_lookup(mp, p->ino, 0, &pd) != 0 && pd->list.state & ON_LIST) {
				struct buf *bp = nullptr;
				// The parent's inode block, found through its record's list.
				FREE_LOCK();
				error = bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, p->ino)), (int)fs->fs_blocksize, nullptr, &bp);
				if (error == 0)
					error = bwrite(bp);
				else
					brelse(bp);
				ACQUIRE_LOCK();
				if (error != 0)
					return error;
			}
			continue;
		}
		struct inodedep *d;
		if (inodedep_lookup(mp, ino, 0, &d) == 0)
			break;
		// The map has to go first. Writing the inode block while DEPS_DONE is clear would put out
		// an empty inode, and the entry would go on waiting.
		if ((d->list.state & DEPS_DONE) == 0) {
			struct buf *bp = getdirtybuf(d->bitmap_buf, &lk, 1);
			if (bp != nullptr) {
				FREE_LOCK();
				error = bwrite(bp);
				ACQUIRE_LOCK();
				if (error != 0)
					return error;
			}
			continue;
		}
		FREE_LOCK();
		struct buf *bp;
		error = bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, ino)), (int)fs->fs_blocksize, nullptr, &bp);
		if (error == 0)
			error = bwrite(bp);
		else
			brelse(bp);
		ACQUIRE_LOCK();
		if (error != 0)
			return error;
	}
	return 0;
}

int softdep_sync_metadata(struct vnode *vp)
{
	if ((vp->v_mount->mnt_flag & MF_SOFTDEP) == 0)
		return 0;
	struct inode *ip = VTOI(vp);
	struct mount *mp = vp->v_mount;
	ACQUIRE_LOCK();
	int error = flush_inodedep_deps(mp, ip->number);
	// A directory's blocks: the inodes their new entries name go first.
	int64_t nblk = lbn_of_offset(ip->fs, (int64_t)ip->size + ip->fs->fs_blocksize - 1);
	for (int64_t lbn = 0; error == 0 && vp->v_type == VDIR && lbn < nblk; lbn++) {
		struct pagedep *p;
		if (pagedep_lookup(ip, lbn, 0, &p) == 0)
			continue;
		for (int i = 0; i < 5 && error == 0; i++)
			if (!LIST_EMPTY(&p->adds[i]))
				error = flush_pagedep_deps(mp, p, i);
	}
	FREE_LOCK();
	return error;
}

// After the file's own sync: the directory blocks that name it (and for a
// name in a block the parent does not claim yet, or a new directory, the
// parent's inode) are written.
int softdep_fsync(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	struct mount *mp = vp->v_mount;
	struct thread *td = curthread;
	int error = 0;
	ACQUIRE_LOCK();
	struct inodedep *d;
	if (inodedep_lookup(mp, ip->number, 0, &d) == 0) {
		FREE_LOCK();
		return 0;
	}
	struct worklist *wk, *last = nullptr;
	int tries = 0;
	while ((wk = LIST_FIRST(&d->pending_adds)) != nullptr) {
		if (wk->type != D_DIRADD)
			panic("softdep_fsync: Unexpected type %s", TYPENAME(wk->type));
		if (wk == last && ++tries > 3)
			break;  // no progress: left to the ordinary flushing
		if (wk != last)
			tries = 0;
		last = wk;
		auto *dap = (struct diradd *)wk;
		struct pagedep *p = diradd_pagedep(dap);
		uint32_t parentino = p->ino;
		int64_t lbn = p->lbn;
		// Read from the records now, because lk is released below and both may be gone by the time
		// the answers are used.
		bool flushparent = (dap->list.state & MKDIR_PARENT) || (p->list.state & UNCLAIMED_BLOCK);
		bool unclaimed = (p->list.state & UNCLAIMED_BLOCK) != 0;
		if ((vp->v_iflag & VI_DOOMED) || parentino == ip->number)
			break;
		FREE_LOCK();
		struct vnode *pvp;
		// Parents are locked before their children. Trying without waiting is harmless to that
		// order; when it fails, the file's own lock is given up, the parent waited for, and the
		// file locked again, as two threads could otherwise hold one each for ever.
		if (ffs_vgetf(mp, parentino, LK_EXCLUSIVE | LK_NOWAIT, &pvp, td) != 0) {
			VOP_UNLOCK(vp, 0, td);
			error = ffs_vgetf(mp, parentino, LK_EXCLUSIVE, &pvp, td);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			if (error != 0)
				return error;
		}
		if (flushparent) {
			error = ffs_update(pvp, 1);
			// Writing the parent's inode is not enough for an unclaimed block: the block and its
			// map must be on disk before the inode may name it, which takes a full sync of the
			// parent.
			if (error == 0 && unclaimed)
				error = ffs_syncvnode(pvp, MNT_WAIT);
			if (error != 0) {
				vput(pvp);
				return error;
			}
		}
		struct buf *bp;
		char *unused;
		error = ffs_blkatoff(pvp, lbn << ip->fs->fs_block_shift, &unused, &bp);
		// A hole reads as a buffer of nothing: there is nothing to write.
		if (error == 0 && bp->b_vp != nullptr)
			error = bwrite(bp);
		else if (error == 0)
			brelse(bp);
		vput(pvp);
		if (error != 0)
			return error;
		ACQUIRE_LOCK();
		// The writes have let lk go and may have finished the last name, in which case the record
		// is gone.
		if (inodedep_lookup(mp, ip->number, 0, &d) == 0)
			break;
	}
	FREE_LOCK();
	return 0;
}

// ---- Directory blocks at write time.

static void initiate_write_filepage(struct pagedep *p, struct buf *bp)
{
	// A second start would take an entry already rolled back for a wrong one and panic.
	if (p->list.state & WRITE_STARTED) {
		printf("initiate_write_filepage: already started\n");
		return;
	}
	p->list.state |= WRITE_STARTED;
	// Entries on pending_adds are not visited: their inodes are on disk and the names may go out
	// as they are.
	for (auto &h : p->adds) {
		struct diradd *dap;
		LIST_FOREACH(dap, &h, page_link) {
			auto *ep = (dir_entry *)(bp->b_data + dap->offset);
			// Past a buffer cut short the entry is not written at all.
			if (dap->offset + (int32_t)sizeof(ep->ino) <= bp->b_bcount) {
				if (ep->ino != dap->new_ino)
					panic("%s: dir inum %d != new %d", "initiate_write_filepage", (int)ep->ino,
					    (int)dap->new_ino);
				// The value the disk has now: the old inode of a changed entry, which
				// handle_written_filepage turns back into new_ino, or 0, an unused entry.
				ep->ino = (dap->list.state & ENTRY_CHANGE) ? ((struct dirrem *)dap->previous)->old_ino : 0;
			}
			dap->list.state &= (uint16_t)~ATTACHED;
			dap->list.state |= ROLLEDBACK;
		}
	}
}

// 1 when the pagedep stays on the buffer. With failed, the block did not
// reach the disk: only the entries are put back.
static int handle_written_filepage(struct pagedep *p, struct buf *bp, bool failed)
{
	if ((p->list.state & WRITE_STARTED) == 0)
		panic("handle_written_filepage: not started");
	p->list.state &= (uint16_t)~WRITE_STARTED;
	if (!failed) {
		struct dirrem *rem;
		// The block without these names is on disk, so their links may be dropped. The directory's
		// number replaces the pagedep, which may be freed below.
		while ((rem = LIST_FIRST(&p->removals)) != nullptr) {
			LIST_REMOVE(rem, page_link);
			rem->u.dir_ino = p->ino;
			add_to_worklist(&rem->list);
		}
		// While the directory's inode does not name the block on disk, its names cannot be found
		// after a crash and are not finished; free_newdirblk deals with them later.
		if ((p->list.state & UNCLAIMED_BLOCK) == 0) {
			struct diradd *dap;
			while ((dap = LIST_FIRST(&p->pending_adds)) != nullptr)
				free_diradd(dap);
		}
	}
	bool chgs = false;
	for (auto &h : p->adds) {
		struct diradd *dap, *next;
		for (dap = LIST_FIRST(&h); dap != nullptr; dap = next) {
			next = LIST_NEXT(dap, page_link);
			if (dap->list.state & ATTACHED)
				panic("handle_written_filepage: attached");
			if (dap->offset + (int32_t)sizeof(uint32_t) <= bp->b_bcount)
				((dir_entry *)(bp->b_data + dap->offset))->ino = dap->new_ino;
			dap->list.state &= (uint16_t)~ROLLEDBACK;
			dap->list.state |= ATTACHED;
			chgs = true;
			// The inode was written while this block was on its way. The name went out rolled
			// back, so it still needs one more write, now with its real value.
			if ((dap->list.state & ALL_DONE) == ALL_DONE) {
				LIST_REMOVE(dap, page_link);
				LIST_INSERT_HEAD(&p->pending_adds, dap, page_link);
			}
		}
	}
	if (chgs || failed) {
		if ((bp->b_flags & B_DELWRI) == 0 && !failed)
			stat_dir_entry++;
		if (chgs)
			bdirty(bp);
		return 1;
	}
	// Nothing is left for the record. An unclaimed block, or one with names still pending, keeps
	// it in the hash table though it leaves the buffer.
	if ((p->list.state & UNCLAIMED_BLOCK) == 0 && LIST_EMPTY(&p->pending_adds)) {
		LIST_REMOVE(p, hash_link);
		workitem_free(&p->list, D_PAGEDEP);
	}
	return 0;
}

// ---- Before a write.

template <typename D> static void initiate_write_inodeblock(struct inodedep *d, struct buf *bp, const char *name)
{
	superblock *fs = d->fs;
	D *dp = (D *)bp->b_data + ino_in_block(fs, d->ino);
	if (d->list.state & WRITE_STARTED)
		panic("%s: already started", name);
	// Set before lk is released below; check_inode_unwritten sees it and leaves the record alone.
	d->list.state |= WRITE_STARTED;
	if ((d->list.state & DEPS_DONE) == 0) {
		// The bitmap does not say the inode is in use yet: it goes out
		// empty but for its generation number.
		if (d->saved_dinode != nullptr)
			panic("%s: I/O underway", name);
		FREE_LOCK();
		void *sd = malloc(sizeof(D), M_SAVEDINO, SD_MALLOC);
		ACQUIRE_LOCK();
		d->saved_dinode = sd;
		// Copied before the clearing; handle_written_inodeblock puts the whole inode back from it.
		memcpy(sd, dp, sizeof(D));
		int32_t gen = dp->dino_gen;
		bzero(dp, sizeof(D));
		dp->dino_gen = gen;
		return;
	}
	// Saved even if nothing is rolled back, since the completion expects a value and restores the
	// size from it.
	d->saved_size = (int64_t)dp->dino_size;
	if constexpr ((sizeof(D) == sizeof(dinode_v2)))
		d->saved_extsize = dp->dino_extsize;
	else
		d->saved_extsize = 0;
	bool ext = false;
	if constexpr ((sizeof(D) == sizeof(dinode_v2)))
		ext = !TAILQ_EMPTY(&d->ext_updates);
	if (TAILQ_EMPTY(&d->updates) && !ext)
		return;
	int64_t bsize = fs->fs_blocksize;
	struct allocdirect *adp, *last = nullptr;
	if constexpr ((sizeof(D) == sizeof(dinode_v2))) {
		bool sized = false;
		// Flags the whole queue before pointers are changed, as the loop below may stop early and
		// the completion expects each record to be detached.
		TAILQ_FOREACH(adp, &d->ext_updates, queue_link) {
			adp->list.state &= (uint16_t)~ATTACHED;
			adp->list.state |= ROLLEDBACK;
		}
		TAILQ_FOREACH(adp, &d->ext_updates, queue_link) {
			dp->dino_extblocks[adp->lbn] = adp->old_blkno;
			last = adp;
			if (adp->old_size != 0 && adp->old_size != bsize) {
				dp->dino_extsize = (int32_t)(bsize * adp->lbn + adp->old_size);
				for (int64_t i = adp->lbn + 1; i < 2; i++)
					dp->dino_extblocks[i] = 0;
				sized = true;
				break;
			}
		}
		// The attribute area gets the same treatment as the file size further down: if it ends
		// within the last rolled-back block, it is cut to the last block still there.
		if (!sized && last != nullptr && dp->dino_extsize <= (last->lbn + 1) * bsize) {
			int64_t i;
			for (i = last->lbn; i >= 0; i--)
				if (dp->dino_extblocks[i] != 0)
					break;
			dp->dino_extsize = (int32_t)((i + 1) * bsize);
		}
	}
	TAILQ_FOREACH(adp, &d->updates, queue_link) {
		adp->list.state &= (uint16_t)~ATTACHED;
		adp->list.state |= ROLLEDBACK;
	}
	last = nullptr;
	for (adp = TAILQ_FIRST(&d->updates); adp != nullptr && adp->lbn < UFS_NDADDR; adp = TAILQ_NEXT(adp, queue_link)) {
		dp->dino_direct[adp->lbn] = (decltype(dp->dino_direct[0]))adp->old_blkno;
		last = adp;
		if (adp->old_size != 0 && adp->old_size != bsize) {
			// The file ends inside the old run on disk.
			dp->dino_size = (uint64_t)(bsize * adp->lbn + adp->old_size);
			for (int64_t i = adp->lbn + 1; i < UFS_NDADDR; i++)
				dp->dino_direct[i] = 0;
			for (int i = 0; i < UFS_NIADDR; i++)
				dp->dino_indirect[i] = 0;
			return;
		}
	}
	// If the file reaches past the last rolled-back block, its size stays. Otherwise it is cut to
	// the last block still present: a size of 60000 with lbn 3 rolled back to 0 and lbn 2 in place
	// becomes 3 * 16384 = 49152; with no block left it becomes 0.
	if (last != nullptr && dp->dino_size <= (uint64_t)((last->lbn + 1) * bsize)) {
		int64_t i;
		for (i = last->lbn; i >= 0; i--)
			if (dp->dino_direct[i] != 0)
				break;
		dp->dino_size = (uint64_t)((i + 1) * bsize);
	}
	// The queue is sorted, so what remains are indirect roots. Their old value is 0, as
	// setup_allocdirect refuses any other.
	for (; adp != nullptr; adp = TAILQ_NEXT(adp, queue_link))
		dp->dino_indirect[adp->lbn - UFS_NDADDR] = 0;
}

// Pointers still pending go out as their old values: the block is written
// from the safe copy and the real contents wait aside. With none pending
// the record has done its work.
static void initiate_write_indirdep(struct indirdep *id, struct buf *bp)
{
	if (id->list.state & RELEASING)
		panic("disk_io_initiation: indirdep gone");
	// With no change pending, the buffer's own contents can be written. The record is freed here,
	// and the walk in softdep_disk_io_initiation survives that thanks to its marker.
	if (LIST_EMPTY(&id->dep_list)) {
		worklist_remove(&id->list);
		indirdep_free(id);
		return;
	}
	if (id->saved_data == nullptr) {
		FREE_LOCK();
		char *saved = (char *)malloc((size_t)bp->b_bcount, M_INDIRDEP, M_WAITOK);
		ACQUIRE_LOCK();
		id->saved_data = saved;
	}
	// ROLLEDBACK tells handle_allocindir_partdone to leave the safe copy alone, and the completion
	// that there are contents to put back.
	id->list.state = (uint16_t)((id->list.state & ~ATTACHED) | ROLLEDBACK);
	bcopy(bp->b_data, id->saved_data, (size_t)bp->b_bcount);
	bcopy(id->safe_copy, bp->b_data, (size_t)bp->b_bcount);
}

void softdep_disk_io_initiation(struct buf *bp)
{
	if (bp->b_iocmd != BIO_IOCMD_WRITE)
		panic("softdep_disk_io_initiation: not write");
	struct worklist marker = {};
	marker.type = D_MARKER;
	ACQUIRE_LOCK();
	struct worklist *next;
	for (struct worklist *wk = LIST_FIRST(&bp->b_deps); wk != nullptr; wk = next) {
		// A handler may release lk or free wk, so neither wk nor its neighbour read beforehand can
		// be trusted afterwards. The marker, on this stack, keeps the place and gives the next
		// record once the handler is done.
		LIST_INSERT_AFTER(wk, &marker, link);
		switch (wk->type) {
		case D_INODEDEP: {
			auto *d = (struct inodedep *)wk;
			if (d->fs->fs_magic_number == UFS1_MAGIC)
				initiate_write_inodeblock<dinode_v1>(d, bp, "initiate_write_inodeblock_ufs1");
			else
				initiate_write_inodeblock<dinode_v2>(d, bp, "initiate_write_inodeblock_ufs2");
			break;
		}
		case D_PAGEDEP:
			initiate_write_filepage((struct pagedep *)wk, bp);
			break;
		case D_INDIRDEP:
			initiate_write_indirdep((struct indirdep *)wk, bp);
			break;
		// These records wait for this very write and have nothing to hide in it; their turn comes
		// at completion.
		case D_BMSAFEMAP:
		case D_ALLOCDIRECT:
		case D_ALLOCINDIR:
		case D_MKDIR:
			break;
		default:
			panic("handle_disk_io_initiation: Unexpected type %s", TYPENAME(wk->type));
		}
		next = LIST_NEXT(&marker, link);
		LIST_REMOVE(&marker, link);
	}
	FREE_LOCK();
}

// ---- After a write.

// With failed, the write did not happen: the buffer gets its real contents
// back and the records stay as they were before it, so that the next write
// rolls back again.
template <typename D> static int handle_written_inodeblock(struct inodedep *d, struct buf *bp, bool failed)
{
	if ((d->list.state & WRITE_STARTED) == 0)
		panic("handle_written_inodeblock: not started");
	d->list.state &= (uint16_t)~WRITE_STARTED;
	D *dp = (D *)bp->b_data + ino_in_block(d->fs, d->ino);
	// The inode went out empty. Its contents come back and the buffer is dirty again; the record
	// stays on it and its waiting work stays put, since nothing of the inode has reached the disk.
	if (d->saved_dinode != nullptr) {
		memcpy(dp, d->saved_dinode, sizeof(D));
		free(d->saved_dinode, M_SAVEDINO);
		d->saved_dinode = nullptr;
		if ((bp->b_flags & B_DELWRI) == 0 && !failed)
			stat_inode_bitmap++;
		bdirty(bp);
		return 1;
	}
	if (!failed)
		d->list.state |= WRITE_DONE;
	bool restored = false;
	struct allocdirect *adp;
	TAILQ_FOREACH(adp, &d->updates, queue_link) {
		if (adp->list.state & ATTACHED)
			panic("handle_written_inodeblock: new entry");
		if (adp->lbn < UFS_NDADDR) {
			// The buffer must still hold what the roll-back wrote. Anything else means that it was
			// changed during the write, and restoring would cover that change.
			if (dp->dino_direct[adp->lbn] != adp->old_blkno)
				panic("%s: %s #%jd %s %jd != %jd", "handle_written_inodeblock", "direct pointer",
				    (intmax_t)adp->lbn, "mismatch", (intmax_t)dp->dino_direct[adp->lbn],
				    (intmax_t)adp->old_blkno);
			dp->dino_direct[adp->lbn] = (decltype(dp->dino_direct[0]))adp->new_blkno;
		} else {
			if (dp->dino_indirect[adp->lbn - UFS_NDADDR] != 0)
				panic("%s: %s #%jd allocated as %jd", "handle_written_inodeblock", "indirect pointer",
				    (intmax_t)(adp->lbn - UFS_NDADDR), (intmax_t)dp->dino_indirect[adp->lbn - UFS_NDADDR]);
			dp->dino_indirect[adp->lbn - UFS_NDADDR] = (decltype(dp->dino_indirect[0]))adp->new_blkno;
		}
		adp->list.state &= (uint16_t)~ROLLEDBACK;
		adp->list.state |= ATTACHED;
		restored = true;
	}
	if constexpr ((sizeof(D) == sizeof(dinode_v2))) {
		TAILQ_FOREACH(adp, &d->ext_updates, queue_link) {
			if (adp->list.state & ATTACHED)
				panic("handle_written_inodeblock: new entry");
			if (dp->dino_extblocks[adp->lbn] != adp->old_blkno)
				panic("%s: direct pointers #%jd %s %jd != %jd", "handle_written_inodeblock", (intmax_t)adp->lbn,
				    "mismatch", (intmax_t)dp->dino_extblocks[adp->lbn], (intmax_t)adp->old_blkno);
			dp->dino_extblocks[adp->lbn] = adp->new_blkno;
			adp->list.state &= (uint16_t)~ROLLEDBACK;
			adp->list.state |= ATTACHED;
			restored = true;
		}
	}
	if (restored && (bp->b_flags & B_DELWRI) == 0 && !failed)
		stat_direct_blk_ptrs++;
	if (d->saved_size == -1 || d->saved_extsize == -1)
		panic("handle_written_inodeblock: bad size");
	bool changed = restored;
	// The size may have been cut for the write. Putting it back makes the buffer differ from the
	// disk, so it must be written again.
	if (dp->dino_size != (uint64_t)d->saved_size) {
		dp->dino_size = (uint64_t)d->saved_size;
		changed = true;
	}
	if constexpr ((sizeof(D) == sizeof(dinode_v2))) {
		if (dp->dino_extsize != d->saved_extsize) {
			dp->dino_extsize = d->saved_extsize;
			changed = true;
		}
	}
	d->saved_size = -1;
	d->saved_extsize = -1;
	if (changed)
		bdirty(bp);
	// The waiting work stays queued, because it depends on a write that did happen.
	if (failed)
		return 1;
	if (!TAILQ_EMPTY(&d->updates))
		handle_allocdirect_partdone(TAILQ_FIRST(&d->updates));
	if (!TAILQ_EMPTY(&d->ext_updates))
		handle_allocdirect_partdone(TAILQ_FIRST(&d->ext_updates));
	struct worklist *wk, *filefree = nullptr;
	while ((wk = LIST_FIRST(&d->buf_wait)) != nullptr) {
		worklist_remove(wk);
		switch (wk->type) {
		case D_FREEFRAG:
			add_to_worklist(wk);
			break;
		case D_FREEBLKS:
			// Queued here if softdep_setup_freeblocks has finished with it; if not, that function
			// sees WRITE_DONE and queues it itself.
			wk->state |= WRITE_DONE;
			if ((wk->state & ALL_DONE) == ALL_DONE)
				add_to_worklist(wk);
			break;
		case D_FREEFILE:
			// An inode is freed once, so one such item is the most there can be. It is held until
			// the rest has been queued, which puts the blocks ahead of the inode on the pending
			// list.
			if (filefree != nullptr)
				panic("handle_written_inodeblock: filefree");
			filefree = wk;
			break;
		case D_NEWDIRBLK:
			free_newdirblk((struct newdirblk *)wk);
			break;
		case D_DIRREM:
			add_to_worklist(wk);
			break;
		case D_DIRADD:
			diradd_inode_written((struct diradd *)wk, d);
			break;
		case D_MKDIR:
			handle_written_mkdir((struct mkdir *)wk, MKDIR_PARENT);
			break;
		default:
			panic("handle_written_inodeblock: Unknown type %s", TYPENAME(wk->type));
		}
	}
	if (filefree != nullptr) {
		// The inode's record must be gone before its number is given back: softdep_setup_inomapdep
		// refuses a number that still has one.
		if (free_inodedep(d) == 0)
			panic("handle_written_inodeblock: live inodedep");
		add_to_worklist(filefree);
		return 0;
	}
	if (free_inodedep(d))
		return 0;
	return restored && (!TAILQ_EMPTY(&d->updates) || !TAILQ_EMPTY(&d->ext_updates));
}

static void handle_written_bmsafemap(struct bmsafemap *b)
{
	struct newblk *n;
	// Blocks allocated in this map that no pointer has claimed yet. They stay in the hash table,
	// and claim_newblk later sees DEPS_DONE.
	while ((n = LIST_FIRST(&b->newblks)) != nullptr) {
		n->state = DEPS_DONE;
		n->bitmap = nullptr;
		LIST_REMOVE(n, bitmap_link);
	}
	struct allocdirect *adp;
	while ((adp = LIST_FIRST(&b->allocdirects)) != nullptr) {
		adp->list.state |= DEPS_DONE;
		adp->bitmap_buf = nullptr;
		// Unlinked before the handler, which may free the record. With DEPS_DONE set,
		// free_allocdirect does not unlink it from the map again.
		LIST_REMOVE(adp, bitmap_link);
		handle_allocdirect_partdone(adp);
	}
	struct allocindir *aip;
	while ((aip = LIST_FIRST(&b->allocindirs)) != nullptr) {
		aip->list.state |= DEPS_DONE;
		aip->bitmap_buf = nullptr;
		LIST_REMOVE(aip, bitmap_link);
		handle_allocindir_partdone(aip);
	}
	struct inodedep *d;
	while ((d = LIST_FIRST(&b->inodedeps)) != nullptr) {
		d->list.state |= DEPS_DONE;
		LIST_REMOVE(d, bitmap_link);
		d->bitmap_buf = nullptr;
	}
	// Made anew by bmsafemap_lookup at the next allocation from this map.
	workitem_free(&b->list, D_BMSAFEMAP);
}

// The real contents come back; pointers completed during the write go
// into the safe copy, and the block is dirty again to carry them.
static void handle_written_indirdep(struct indirdep *id, struct buf *bp, bool failed)
{
	if (id->list.state & RELEASING)
		panic("disk_write_complete: indirdep gone");
	// Attached but not rolled back in this write: the buffer holds its real contents and nothing
	// has to be undone.
	if ((id->list.state & ROLLEDBACK) == 0)
		return;
	bcopy(id->saved_data, bp->b_data, (size_t)bp->b_bcount);
	free(id->saved_data, M_INDIRDEP);
	id->saved_data = nullptr;
	// Cleared before the loop. With ROLLEDBACK still set, handle_allocindir_partdone would put
	// each record back on done_list, and the check below would panic.
	id->list.state = (uint16_t)((id->list.state & ~ROLLEDBACK) | ATTACHED);
	struct allocindir *aip;
	while ((aip = LIST_FIRST(&id->done_list)) != nullptr) {
		handle_allocindir_partdone(aip);
		if (aip == LIST_FIRST(&id->done_list))
			panic("disk_write_complete: not gone");
	}
	if ((bp->b_flags & B_DELWRI) == 0 && !failed)
		stat_indir_blk_ptrs++;
	if (!failed)
		bdirty(bp);
}

void softdep_disk_write_complete(struct buf *bp)
{
	// A failed write leaves every record on the buffer; roll-backs are
	// undone so that the buffer, dirty again, is written like any other.
	if ((bp->b_iostatus & BIO_IOERROR) && (bp->b_flags & B_INVAL) == 0) {
		ACQUIRE_LOCK();
		struct worklist *wk;
		LIST_FOREACH(wk, &bp->b_deps, link) {
			if (wk->type == D_PAGEDEP && (wk->state & WRITE_STARTED))
				(void)handle_written_filepage((struct pagedep *)wk, bp, true);
			if (wk->type == D_INDIRDEP && (wk->state & ROLLEDBACK))
				handle_written_indirdep((struct indirdep *)wk, bp, true);
			if (wk->type != D_INODEDEP || (wk->state & WRITE_STARTED) == 0)
				continue;
			auto *d = (struct inodedep *)wk;
			if (d->fs->fs_magic_number == UFS1_MAGIC)
				handle_written_inodeblock<dinode_v1>(d, bp, true);
			else
				handle_written_inodeblock<dinode_v2>(d, bp, true);
		}
		FREE_LOCK();
		return;
	}
	// The loop runs until the buffer's list is empty, so records that stay for another write are
	// collected here and put back afterwards; put back directly, they would be met again at once.
	struct workhead reattach;
	LIST_INIT(&reattach);
	ACQUIRE_LOCK();
	struct worklist *wk, *prev = nullptr;
	while ((wk = LIST_FIRST(&bp->b_deps)) != nullptr) {
		if (wk == prev)
			panic("duplicate worklist: %p\n", (void *)wk);
		prev = wk;
		worklist_remove(wk);
		switch (wk->type) {
		case D_INODEDEP: {
			auto *d = (struct inodedep *)wk;
			int stay = d->fs->fs_magic_number == UFS1_MAGIC ? handle_written_inodeblock<dinode_v1>(d, bp, false)
									: handle_written_inodeblock<dinode_v2>(d, bp, false);
			if (stay)
				worklist_insert(&reattach, wk);
			break;
		}
		case D_PAGEDEP:
			if (handle_written_filepage((struct pagedep *)wk, bp, false))
				worklist_insert(&reattach, wk);
			break;
		case D_MKDIR:
			handle_written_mkdir((struct mkdir *)wk, MKDIR_BODY);
			break;
		case D_BMSAFEMAP:
			handle_written_bmsafemap((struct bmsafemap *)wk);
			break;
		case D_ALLOCDIRECT: {
			auto *adp = (struct allocdirect *)wk;
			// The new block's contents are on disk. The pointer to it may go out if its map is
			// there too, which the handler tests.
			adp->list.state |= WRITE_DONE;
			handle_allocdirect_partdone(adp);
			break;
		}
		case D_ALLOCINDIR: {
			auto *aip = (struct allocindir *)wk;
			aip->list.state |= WRITE_DONE;
			handle_allocindir_partdone(aip);
			break;
		}
		case D_INDIRDEP:
			handle_written_indirdep((struct indirdep *)wk, bp, false);
			// Stays on the buffer in any case: the record retires in initiate_write_indirdep, when
			// a write starts with no change pending.
			worklist_insert(&reattach, wk);
			break;
		default:
			panic("handle_disk_write_complete: Unknown type %s", TYPENAME(wk->type));
		}
	}
	while ((wk = LIST_FIRST(&reattach)) != nullptr) {
		worklist_remove(wk);
		worklist_insert(&bp->b_deps, wk);
	}
	FREE_LOCK();
}

// Reached when a buffer with records is thrown away. Its ordering information cannot be recovered
// then, so both paths panic; after an I/O error the device and the error are printed first.
void softdep_deallocate_dependencies(struct buf *bp)
{
	if ((bp->b_iostatus & BIO_IOERROR) == 0)
		panic("softdep_deallocate_dependencies: dangling deps");
	const char *where = bp->b_vp != nullptr && bp->b_vp->v_mount != nullptr ? bp->b_vp->v_mount->mnt_stat.f_mntonname
										 : "?";
	softdep_error(where, bp->b_error);
	panic("softdep_deallocate_dependencies: unrecovered I/O error");
}

// Counts what a write of this buffer would have to roll back. With wantcount 0 the walk stops at
// the first hit and the result is just 0 or 1.
int softdep_count_dependencies(struct buf *bp, int wantcount)
{
	int n = 0;
	ACQUIRE_LOCK();
	struct worklist *wk;
	LIST_FOREACH(wk, &bp->b_deps, link) {
		switch (wk->type) {
		case D_INODEDEP: {
			auto *d = (struct inodedep *)wk;
			// An inode counts up to 3: unwritten map, data pointers, attribute pointers, however
			// many pointers are queued.
			n += (d->list.state & DEPS_DONE) == 0;
			n += !TAILQ_EMPTY(&d->updates);
			n += !TAILQ_EMPTY(&d->ext_updates);
			break;
		}
		case D_INDIRDEP: {
			struct allocindir *aip;
			LIST_FOREACH(aip, &((struct indirdep *)wk)->dep_list, indir_link)
				n++;
			break;
		}
		case D_PAGEDEP: {
			struct pagedep *p = (struct pagedep *)wk;
			for (int i = 0; i < 5; i++) {
				struct diradd *dap;
				LIST_FOREACH(dap, &p->adds[i], page_link)
					n++;
			}
			break;
		}
		case D_BMSAFEMAP:
		case D_ALLOCDIRECT:
		case D_ALLOCINDIR:
		case D_MKDIR:
			break;
		default:
			panic("softdep_check_for_rollback: Unexpected type %s", TYPENAME(wk->type));
		}
		if (n != 0 && wantcount == 0)
			break;
	}
	FREE_LOCK();
	return wantcount == 0 ? (n != 0) : n;
}

// ---- Buffers.

struct buf *getdirtybuf(struct buf *bp, struct mtx *mtx, int waitfor)
{
	if (bp == nullptr)
		return nullptr;
	if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) != 0) {
		if (waitfor != 1)
			return nullptr;
		// LK_INTERLOCK gives mtx up for the sleep, and LK_SLEEPFAIL makes the lock fail with
		// ENOLCK after it. The buffer may have become something else by then, so it is not used
		// even if the lock was obtained.
		int error = BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, mtx);
		if (error == 0)
			BUF_UNLOCK(bp);
		else if (error != ENOLCK)
			panic("getdirtybuf: inconsistent lock: %d", error);
		mtx_lock(mtx);
		return nullptr;
	}
	// A clean buffer has been written already, or is not waiting to be; there is nothing for the
	// caller to do with it.
	if ((bp->b_flags & B_DELWRI) == 0) {
		BUF_UNLOCK(bp);
		return nullptr;
	}
	bremfree(bp);
	return bp;
}

void drain_output(struct vnode *vp)
{
	(void)bufobj_wwait(&vp->v_bufobj, 0, 0);
}

// ---- Deferred work.

static void handle_workitem_freefrag(struct freefrag *f)
{
	struct ufsmount *ump = SDUMP(f->list.mount);
	ffs_blkfree(ump, f->blkno, f->size, f->ino);
	ACQUIRE_LOCK();
	workitem_free(&f->list, D_FREEFRAG);
	FREE_LOCK();
}

static void handle_workitem_freefile(struct freefile *ff)
{
	struct ufsmount *ump = SDUMP(ff->list.mount);
	mtx_lock(&ump->ufs_lock);
	if (ump->fs->fs_pending_inodes > 0)
		ump->fs->fs_pending_inodes--;
	mtx_unlock(&ump->ufs_lock);
	int error = ffs_freefile(ump, ff->ino, ff->mode);
	if (error != 0)
		softdep_error("handle_workitem_freefile", error);
	ACQUIRE_LOCK();
	workitem_free(&ff->list, D_FREEFILE);
	FREE_LOCK();
}

// Called with lk held, as num_dirrem is guarded by it.
static void dirrem_free(struct dirrem *rem)
{
	num_dirrem--;
	workitem_free(&rem->list, D_DIRREM);
}

// The name is off the disk: the inode's link goes, and for a directory its
// "." and then the parent's link for "..".
static void handle_workitem_remove(struct dirrem *rem, struct vnode *vp)
{
	struct mount *mp = rem->list.mount;
	struct thread *td = curthread;
	int error;
	if (vp == nullptr && (error = ffs_vgetf(mp, rem->old_ino, LK_EXCLUSIVE, &vp, td)) != 0) {
		// The link stays counted: an inode lost rather than a record
		// that would hold the unmount up for ever.
		softdep_error("handle_workitem_remove: vget", error);
		ACQUIRE_LOCK();
		dirrem_free(rem);
		FREE_LOCK();
		return;
	}
	struct inode *ip = VTOI(vp);
	ACQUIRE_LOCK();
	struct inodedep *d;
	if (inodedep_lookup(mp, rem->old_ino, 0, &d) == 0)
		panic("handle_workitem_remove: lost inodedep");
	if ((rem->list.state & DIR_REMOVE) == 0) {
		// With 3 links on disk and 2 in effect, the count becomes 2 and the delta 0. The changed
		// delta lets the inode's record be freed later.
		ip_set_disk_nlink(ip, (int16_t)(ip->nlink - 1));
		ip->inode_flags |= INO_CHANGED;
		if (ip->nlink < ip->effnlink)
			panic("handle_workitem_remove: bad file delta");
		d->nlinkdelta = (int16_t)(ip->nlink - ip->effnlink);
		dirrem_free(rem);
		FREE_LOCK();
		vput(vp);
		return;
	}
	// The name in the parent and the directory's own "." go together.
	ip_set_disk_nlink(ip, (int16_t)(ip->nlink - 2));
	ip->inode_flags |= INO_CHANGED;
	if (ip->nlink < ip->effnlink)
		panic("handle_workitem_remove: bad dir delta");
	d->nlinkdelta = (int16_t)(ip->nlink - ip->effnlink);
	FREE_LOCK();
	if ((error = ffs_truncate(vp, 0, 0, td->td_ucred)) != 0)
		softdep_error("handle_workitem_remove: truncate", error);
	ACQUIRE_LOCK();
	// Set for a directory that was replaced by another in the same parent: the parent's link
	// carries over to the new one, so the record is finished.
	if (rem->list.state & ENTRY_CHANGE) {
		dirrem_free(rem);
		FREE_LOCK();
		vput(vp);
		return;
	}
	// The same record takes the parent's link for "..", once the emptied
	// directory's inode is on disk.
	rem->list.state = 0;
	uint32_t dirino = rem->old_ino;
	rem->old_ino = rem->u.dir_ino;
	if (inodedep_lookup(mp, dirino, 0, &d) == 0 || check_inode_unwritten(d)) {
		FREE_LOCK();
		// The directory is unlocked before its parent is locked, which keeps to the order parent
		// first. The nested call goes no deeper, as DIR_REMOVE is now clear.
		vput(vp);
		handle_workitem_remove(rem, nullptr);
		return;
	}
	// The ffs_update below moves it on to buf_wait; once the inode block is written, the record
	// comes back through the pending list.
	worklist_insert(&d->ino_wait, &rem->list);
	FREE_LOCK();
	ip->inode_flags |= INO_CHANGED;
	(void)ffs_update(vp, 0);
	vput(vp);
}

// Called and left with lk held.
static int process_worklist_item(struct mount *mp, int flags)
{
	if (curthread->td_pflags & TDP_COWINPROGRESS)
		return -1;
	struct ufsmount *ump = SDUMP(mp);
	struct worklist *wk;
	struct vnode *vp = nullptr;
	LIST_FOREACH(wk, &ump->sd_pending, link) {
		if (wk->state & BEING_HANDLED)
			continue;
		if ((flags & 0x10) == 0 || wk->type != D_DIRREM)
			break;
		// A directory's removal goes on to lock its parent, which a
		// thread pressed into service may hold: the flush process's.
		if (wk->state & DIR_REMOVE)
			continue;
		// Without waiting, only a removal whose inode is free to lock.
		wk->state |= BEING_HANDLED;
		// The item stays on the list while lk is released, so the walk can go on from it;
		// BEING_HANDLED keeps others from taking it. sd_pending_busy lets the flush thread leave
		// such items out of its count.
		ump->sd_pending_busy++;
		FREE_LOCK();
		if (ffs_vgetf(mp, ((struct dirrem *)wk)->old_ino, LK_NOWAIT | LK_EXCLUSIVE, &vp, curthread) != 0)
			vp = nullptr;
		ACQUIRE_LOCK();
		wk->state &= (uint16_t)~BEING_HANDLED;
		ump->sd_pending_busy--;
		if (vp != nullptr)
			break;
	}
	if (wk == nullptr)
		return -1;
	// The tail is about to leave. Since the list cannot be followed backwards, its new last item
	// is found by walking it; an empty list gets a null tail.
	if (ump->sd_pending_tail == wk) {
		ump->sd_pending_tail = nullptr;
		struct worklist *w;
		LIST_FOREACH(w, &ump->sd_pending, link)
			if (w != wk)
				ump->sd_pending_tail = w;
	}
	worklist_remove(wk);
	ump->sd_pending_count--;
	FREE_LOCK();
	switch (wk->type) {
	case D_FREEFRAG:
		handle_workitem_freefrag((struct freefrag *)wk);
		break;
	case D_DIRREM:
		handle_workitem_remove((struct dirrem *)wk, vp);
		break;
	case D_FREEFILE:
		handle_workitem_freefile((struct freefile *)wk);
		break;
	case D_FREEBLKS:
		handle_workitem_freeblocks((struct freeblks *)wk, flags & 0x10);
		break;
	default:
		panic("%s_process_worklist: Unknown type %s", "softdep", TYPENAME(wk->type));
	}
	ACQUIRE_LOCK();
	return 1;
}

static void clear_inodedeps(struct thread *td);

// Returns the number of items done. Without full it stops when the clock's second changes and
// returns -1, which keeps one mount from holding up the others in the flush thread.
int softdep_process_worklist(struct mount *mp, int full)
{
	struct ufsmount *ump = SDUMP(mp);
	int matchcnt = 0, loopcount = 1;
	time_t starttime = time_second;
	ACQUIRE_LOCK();
	while (ump->sd_pending_count > 0) {
		if (process_worklist_item(mp, 0) == -1)
			break;
		matchcnt++;
		// Served between items too, so that threads asleep in request_cleanup need not wait for a
		// long list to end.
		if (req_clear_inodedeps) {
			clear_inodedeps(curthread);
			req_clear_inodedeps--;
			wakeup_one(&proc_waiting);
		}
		// After every 128 items the thread lets bwillwrite hold it back if too many buffers are
		// dirty; lk must be free for that.
		if (loopcount++ % 128 == 0) {
			FREE_LOCK();
			bwillwrite();
			ACQUIRE_LOCK();
		}
		if (!full && starttime != time_second) {
			matchcnt = -1;
			break;
		}
	}
	FREE_LOCK();
	return matchcnt;
}

// The flush process syncs the inodes of one inode block with dependencies
// when threads wait for the inodedep count to fall.
static void clear_inodedeps(struct thread *td)
{
	// Goes once round the table at most and stops after the first bucket that has a record.
	for (u_long n = 0; n <= inodedep_hash; n++) {
		u_long b = inodedep_rotor++ & inodedep_hash;
		struct inodedep *d = LIST_FIRST(&inodedep_hashtbl[b]);
		if (d == nullptr)
			continue;
		struct mount *mp = d->list.mount;
		superblock *fs = d->fs;
		uint32_t ipb = (uint32_t)fs->fs_inodes_per_block;
		// First and last inode number of the block holding this inode: with 64 per block, inode
		// 200 gives 192 to 255.
		uint32_t first = d->ino / ipb * ipb, last = first + ipb - 1;
		// last is brought down to the highest inode that has a record, so the one sync that waits
		// falls on the final inode; the earlier ones are just started, and one write of the shared
		// block can serve them together.
		while (last > first && inodedep_find(fs, last) == nullptr)
			last--;
		for (uint32_t ino = first; ino <= last; ino++) {
			if (inodedep_find(fs, ino) == nullptr)
				continue;
			FREE_LOCK();
			struct vnode *vp;
			int error = ffs_vgetf(mp, ino, LK_EXCLUSIVE, &vp, td);
			if (error != 0) {
				softdep_error("clear_inodedeps: vget", error);
				ACQUIRE_LOCK();
				return;
			}
			if ((error = ffs_syncvnode(vp, ino == last ? MNT_WAIT : MNT_NOWAIT)) != 0)
				softdep_error(ino == last ? "clear_inodedeps: fsync1" : "clear_inodedeps: fsync2", error);
			vput(vp);
			ACQUIRE_LOCK();
		}
		return;
	}
}

static int softdep_speedup(void)
{
	if (req_pending == 0) {
		req_pending = 1;
		wakeup(&req_pending);
	}
	return speedup_syncer();
}

// Called with lk held; 1 when the caller helped or waited.
static int request_cleanup(struct mount *mp, int resource)
{
	struct thread *td = curthread;
	// The flush thread and threads already helping must not wait for the flush thread or start on
	// further items: carrying out an item can create records and lead back here.
	if (td->td_pflags & (TDP_SOFTDEP | TDP_NORUNNINGBUF))
		return 0;
	struct ufsmount *ump = SDUMP(mp);
	if (ump->sd_pending_count > max_softdeps / 10) {
		// Marks the thread as helping for the two items it works off, which stops recursion
		// through inodedep_lookup or newdirrem.
		td->td_pflags |= TDP_SOFTDEP;
		process_worklist_item(mp, 0x10);
		process_worklist_item(mp, 0x10);
		td->td_pflags &= ~TDP_SOFTDEP;
		stat_worklist_push += 2;
		return 1;
	}
	// If the syncer could be hurried, the caller goes on without waiting. A caller short of space,
	// resource 3, waits even then, as it has to see blocks freed before it tries again.
	if (softdep_speedup() && resource != 3)
		return 0;
	switch (resource) {
	case 1:
		stat_ino_limit_push++;
		req_clear_inodedeps++;
		stat_countp = &stat_ino_limit_hit;
		break;
	case 2:
	case 3:
		stat_blk_limit_push++;
		req_clear_remove++;
		stat_countp = &stat_blk_limit_hit;
		break;
	default:
		panic("request_cleanup: unknown type");
	}
	proc_waiting++;
	// Woken by the flush process after each request it served, else
	// after the delay (counted as a limit hit).
	int error = msleep(&proc_waiting, &lk, PPAUSE, "softupdate", tickdelay > 2 ? tickdelay : 2);
	if (error == EWOULDBLOCK && stat_countp != nullptr)
		(*stat_countp)++;
	proc_waiting--;
	return 1;
}

// An allocation found no space while freed blocks still wait for their
// inodes to reach the disk: help the waiting work along, for up to
// tickdelay seconds, until a cluster's worth more blocks is free. Entered
// and left with the mount's ufs_lock held; 0 when giving up.
int softdep_request_cleanup(superblock *fs, struct vnode *vp)
{
	struct ufsmount *ump = VTOI(vp)->ufsmount;
	struct mount *mp = ump->mountp;
	// Free blocks now plus one cluster; the loop below ends when the count exceeds this, or when
	// no freed blocks are pending.
	int64_t needed = fs->fs_totals[FS_TOTAL_NBFREE] + fs->fs_cluster_max;
	time_t deadline = time_second + tickdelay;
	if (!(curthread->td_pflags & TDP_COWINPROGRESS)) {
		// ffs_update writes and sleeps, so the mount's lock is released around it. The write of
		// the inode may also be just what the blocks freed from this file wait for.
		mtx_unlock(&ump->ufs_lock);
		int error = ffs_update(vp, 1);
		mtx_lock(&ump->ufs_lock);
		if (error != 0)
			return 0;
	}
	while (fs->fs_pending_blocks > 0 && fs->fs_totals[FS_TOTAL_NBFREE] <= needed) {
		if (time_second > deadline)
			return 0;
		mtx_unlock(&ump->ufs_lock);
		ACQUIRE_LOCK();
		// A thread that may neither take work nor wait for it (one
		// already inside soft-update work) would only spin: it gives up.
		bool helped = true;
		if (ump->sd_pending_count > 0 && process_worklist_item(mp, 0x10) != -1)
			stat_worklist_push++;
		else
			helped = request_cleanup(mp, 3) != 0;
		FREE_LOCK();
		mtx_lock(&ump->ufs_lock);
		if (!helped)
			return 0;
	}
	return 1;
}

static struct proc *softdepproc;

static void softdep_flush(void)
{
	struct thread *td = curthread;
	// Keeps request_cleanup from putting this thread to sleep until itself serves the request.
	td->td_pflags |= TDP_NORUNNINGBUF;
	for (;;) {
		kthread_suspend_check(softdepproc);
		ACQUIRE_LOCK();
		if (req_clear_inodedeps) {
			clear_inodedeps(td);
			req_clear_inodedeps--;
			wakeup_one(&proc_waiting);
		}
		if (req_clear_remove) {
			req_clear_remove--;
			wakeup_one(&proc_waiting);
		}
		FREE_LOCK();
		int remaining = 0;
		mtx_lock(&mountlist_mtx);
		struct mount *mp, *nmp;
		for (mp = TAILQ_FIRST(&mountlist); mp != nullptr; mp = nmp) {
			nmp = TAILQ_NEXT(mp, mnt_list);
			if ((mp->mnt_flag & MF_SOFTDEP) == 0)
				continue;
			if (vfs_busy(mp, MBF_NOWAIT, &mountlist_mtx, td) != 0)
				continue;
			softdep_process_worklist(mp, 0);
			ACQUIRE_LOCK();
			// Items in other threads' hands are left out, or this loop would spin on work it
			// cannot take.
			remaining += SDUMP(mp)->sd_pending_count - SDUMP(mp)->sd_pending_busy;
			FREE_LOCK();
			mtx_lock(&mountlist_mtx);
			// Read again, since the mount list was unlocked while the work ran; mp itself is held
			// by vfs_busy until the next line but one.
			nmp = TAILQ_NEXT(mp, mnt_list);
			vfs_unbusy(mp, td);
		}
		mtx_unlock(&mountlist_mtx);
		if (remaining != 0)
			continue;
		ACQUIRE_LOCK();
		// Tested under lk, which also guards the setting of the flag, so a request made just
		// before the sleep is not missed. Otherwise the thread wakes after hz ticks, one second.
		if (!req_pending)
			msleep(&req_pending, &lk, PVM, "sdflush", hz);
		req_pending = 0;
		FREE_LOCK();
	}
}

static struct kproc_desc softdep_kp = {"softdepflush", softdep_flush, &softdepproc};
KPROC_START(softdepflush, SI_SUB_KTHREAD_UPDATE, SI_ORDER_ANY, &softdep_kp);

// ---- Start-up, mount and flushing.

void softdep_initialize(void)
{
	LIST_INIT(&mkdirlisthd);
	// Four records per vnode the system aims to keep: 100000 vnodes allow 400000. The directory
	// table is sized for a fifth of the vnodes, the inode table for all of them; hashinit rounds
	// both down to a power of two.
	max_softdeps = (int)desiredvnodes * 4;
	pagedep_hashtbl = (struct pagedep_hashhead *)hashinit((int)(desiredvnodes / 5), M_PAGEDEP, &pagedep_hash);
	inodedep_hashtbl = (struct inodedep_hashhead *)hashinit((int)desiredvnodes, M_INODEDEP, &inodedep_hash);
	newblk_hashtbl = (struct newblk_hashhead *)hashinit(64, M_NEWBLK, &newblk_hash);
	// Hooks the buffer layer: roll-back before a write, completion after it, and the count and
	// discard of a buffer's records. The tables must exist by now, as the hooks use them.
	bioops.io_start = softdep_disk_io_initiation;
	bioops.io_complete = softdep_disk_write_complete;
	bioops.io_deallocate = softdep_deallocate_dependencies;
	bioops.io_countdeps = softdep_count_dependencies;
}

void softdep_uninitialize(void)
{
	free(pagedep_hashtbl, M_PAGEDEP);
	free(inodedep_hashtbl, M_INODEDEP);
	free(newblk_hashtbl, M_NEWBLK);
}

int softdep_mount(struct vnode *devvp, struct mount *mp, struct superblock *fs, struct ucred *cred)
{
	MNT_ILOCK(mp);
	// Asynchronous mode is switched off, because its unordered writes would defeat the ordering
	// kept here.
	mp->mnt_flag = (mp->mnt_flag & ~MF_ASYNC) | MF_SOFTDEP;
	MNT_IUNLOCK(mp);
	struct ufsmount *ump = VFSTOUFS(mp);
	ACQUIRE_LOCK();
	LIST_INIT(&ump->sd_pending);
	ump->sd_pending_tail = nullptr;
	ump->sd_pending_count = 0;
	ump->sd_live_deps = 0;
	FREE_LOCK();
	// The summary is rebuilt when the sysctl asks for it and the file system was not marked clean.
	// On a read error the mount gets that error, with the superblock's totals unchanged.
	if (!compute_summary_at_mount || fs->fs_clean_flag != 0)
		return 0;
	int64_t total[8] = {};
	static_assert(sizeof(total) == 64);
	for (int64_t g = 0; g < fs->fs_ngroups; g++) {
		struct buf *bp;
		int error = bread(devvp, frag_to_sector(fs, group_header_frag(fs, g)), (int)fs->fs_cg_size, cred, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		const cg_header *cgp = (const cg_header *)bp->b_data;
		group_summary *cs = &ump->summary[g];
		*cs = cgp->cg_totals;
		total[FS_TOTAL_NDIR] += cs->cs_ndir;
		total[FS_TOTAL_NBFREE] += cs->cs_nbfree;
		total[FS_TOTAL_NIFREE] += cs->cs_nifree;
		total[FS_TOTAL_NFFREE] += cs->cs_nffree;
		brelse(bp);
	}
	if (memcmp(total, fs->fs_totals, sizeof(total)) != 0)
		printf("%s: superblock summary recomputed\n", fs->fs_last_mount);
	memcpy(fs->fs_totals, total, sizeof(total));
	return 0;
}

int softdep_flushworklist(struct mount *mp, int *countp, struct thread *td)
{
	struct vnode *devvp = VFSTOUFS(mp)->devvp;
	int count, error = 0;
	*countp = 0;
	// Completed work dirties device buffers, and writing these may release more work, so the two
	// alternate until a pass finds nothing.
	while ((count = softdep_process_worklist(mp, 1)) > 0) {
		*countp += count;
		vn_lock(devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		error = VOP_FSYNC(devvp, MNT_WAIT, td);
		VOP_UNLOCK(devvp, 0, td);
		if (error != 0)
			break;
	}
	return error;
}

int softdep_waitidle(struct mount *mp)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	int i;
	ACQUIRE_LOCK();
	// Records can be freed by completions still running, so up to 10 sleeps of one tick are
	// allowed. The pending list must be empty: the caller has flushed it, and new work now would
	// mean that something is still active.
	for (i = 0; i < 10 && ump->sd_live_deps != 0; i++) {
		ump->sd_idle_wanted = 1;
		if (ump->sd_pending_count != 0)
			panic("softdep_waitidle: work added after flush.");
		msleep(&ump->sd_live_deps, &lk, PVM, "softdeps", 1);
	}
	ump->sd_idle_wanted = 0;
	FREE_LOCK();
	if (i == 10) {
		printf("softdep_waitidle: Failed to flush worklist for %p", (void *)mp);
		return EBUSY;
	}
	return 0;
}

int softdep_flushfiles(struct mount *mp, int flags, struct thread *td)
{
	int error = 0, count = 0, loopcnt;
	// Flushing vnodes releases work, and the work can bring vnodes back, so both repeat until a
	// pass does no work. After 10 rounds an unmount panics and other callers get EBUSY.
	for (loopcnt = 10; loopcnt > 0; loopcnt--) {
		if ((error = ffs_flushfiles(mp, flags, td)) != 0)
			break;
		if ((error = softdep_flushworklist(mp, &count, td)) != 0 || count == 0)
			break;
	}
	if (loopcnt == 0) {
		if (mp->mnt_kern_flag & MKF_UNMOUNT)
			panic("softdep_flushfiles: looping");
		error = EBUSY;
	}
	if (error == 0)
		error = softdep_waitidle(mp);
	return error;
}

void softdep_get_depcounts(struct mount *mp, int *live, int *total)
{
	ACQUIRE_LOCK();
	*live = VFSTOUFS(mp)->sd_live_deps;
	*total = VFSTOUFS(mp)->sd_total_deps;
	FREE_LOCK();
}

// Whether a suspending sync may stop: nothing left to write on the device,
// no record live, none made and no secondary write begun since the pass
// took its counts. Entered with the device's interlock, left with the
// mount's; neither lock is waited for while another is held.
int softdep_check_suspend(struct mount *mp, struct vnode *devvp, int live, int total, int secwrites,
    int sectotal)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	struct bufobj *bo = &devvp->v_bufobj;
	for (;;) {
		// The caller has the device's interlock, and waiting for lk with it held could deadlock.
		// On failure the interlock is dropped, lk is waited for by taking and releasing it, and
		// everything starts again.
		if (!mtx_trylock(&lk)) {
			VI_UNLOCK(devvp);
			ACQUIRE_LOCK();
			FREE_LOCK();
			VI_LOCK(devvp);
			continue;
		}
		// Same for the mount's lock, with lk given up as well.
		if (!mtx_trylock(MNT_MTX(mp))) {
			FREE_LOCK();
			VI_UNLOCK(devvp);
			MNT_ILOCK(mp);
			MNT_IUNLOCK(mp);
			VI_LOCK(devvp);
			continue;
		}
		if (mp->mnt_secondary_writes != 0) {
			FREE_LOCK();
			VI_UNLOCK(devvp);
			// PDROP leaves the mount's lock released after the sleep, so just the device's
			// interlock is retaken before the next try.
			msleep(&mp->mnt_secondary_writes, MNT_MTX(mp), (PUSER - 1) | PDROP, "secwr", 0);
			VI_LOCK(devvp);
			continue;
		}
		break;
	}
	int error = 0;
	// Comparing sd_total_deps with the earlier total catches records that were both made and freed
	// since; sd_live_deps alone would read 0 for them.
	if (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0 || live != 0 || ump->sd_live_deps != 0 ||
	    ump->sd_total_deps != total || secwrites != 0 || mp->mnt_secondary_accwrites != sectotal)
		error = EAGAIN;
	FREE_LOCK();
	VI_UNLOCK(devvp);
	return error;
}

// Whether inode ino may go back to its map now: it has no record left, or
// only that of an allocation that never reached the disk.
bool softdep_inode_free_ok(struct ufsmount *ump, uint32_t ino)
{
	ACQUIRE_LOCK();
	struct inodedep *d = inodedep_find(ump->fs, ino);
	// The order matters: check_inode_unwritten frees the record when it returns true, and
	// free_inodedep is reached only if it is still there.
	bool ok = d == nullptr || check_inode_unwritten(d) || free_inodedep(d);
	FREE_LOCK();
	return ok;
}
