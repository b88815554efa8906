// UFS1/UFS2 mounts: finding and checking the superblock, the root, vnodes
// of inodes, statistics; read-write mounts, superblock updates, the clean
// flag.
#include "geom/geom.h"
#include "geom/geom_vfs.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/uma_zone.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "vm/uma.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "vm/vnode_pager.h"

MALLOC_DEFINE(M_UFSMNT, "UFS mount", "UFS mount structure");

static const char *ffs_opts[] = {"acls", "async", "atime", "clusterr", "clusterw", "exec", "export", "force", "from",
	"multilabel", "snapshot", "suid", "suiddir", "symfollow", "sync", "update", "union", nullptr};

static bool is_pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }
static int ilog2(int64_t v)
{
	int n = 0;
	while (v > 1) {
		v >>= 1;
		n++;
	}
	return n;
}

// An inode and its dinode copy come from zones of their own.
static uma_zone_t uma_inode, uma_ufs1, uma_ufs2;

// A disk image is outside input: every field the mount, the mapping and the
// inode code compute with is checked here, once, before any is used.
int ffs_sbcheck(const superblock *fs, int64_t mediasize, const char **why)
{
#define SBFAIL(msg)          \
	do {                 \
		*why = msg;  \
		return EINVAL; \
	} while (0)
	bool ufs2 = fs->fs_magic_number == UFS2_MAGIC;
	if (fs->fs_magic_number != UFS1_MAGIC && !ufs2)
		SBFAIL("magic");
	int64_t bsize = fs->fs_blocksize, fsize = fs->fs_fragsize, fpb = fs->fs_fragsperblock;
	if (!is_pow2(bsize) || bsize < 4096 || bsize > MAXBSIZE)
		SBFAIL("block size");
	if (!is_pow2(fsize) || fsize < 512 || fsize > bsize)
		SBFAIL("fragment size");
	if ((fpb != 1 && fpb != 2 && fpb != 4 && fpb != 8) || fsize * fpb != bsize)
		SBFAIL("fragments per block");
	if (fs->fs_block_shift != ilog2(bsize) || fs->fs_frag_shift != ilog2(fsize) || fs->fs_fpb_shift != ilog2(fpb) ||
	    fs->fs_db_shift != ilog2(fsize / 512))
		SBFAIL("shifts");
	if (fs->fs_block_mask != (int32_t)~(bsize - 1) || fs->fs_frag_mask != (int32_t)~(fsize - 1))
		SBFAIL("masks");
	if (fs->fs_sb_size < SBLOCK_MINSIZE || fs->fs_sb_size > MAXBSIZE || fs->fs_sb_size % 512 != 0)
		SBFAIL("superblock size");
	int dsize = ufs2 ? (int)sizeof(dinode_v2) : (int)sizeof(dinode_v1);
	int psize = ufs2 ? 8 : 4;
	if (fs->fs_ptrs_per_block != bsize / psize)
		SBFAIL("pointers per block");
	if (fs->fs_inodes_per_block != bsize / dsize)
		SBFAIL("inodes per block");
	if (fs->fs_ngroups < 1 || fs->fs_inodes_per_group < fs->fs_inodes_per_block ||
	    fs->fs_inodes_per_group % fs->fs_inodes_per_block != 0)
		SBFAIL("inodes per group");
	if ((int64_t)fs->fs_ngroups * fs->fs_inodes_per_group > (int64_t)0xffffffff)
		SBFAIL("inode count");
	if (fs->fs_frags_per_group < fpb || fs->fs_frags_per_group % fpb != 0)
		SBFAIL("fragments per group");
	if (fs->fs_total_frags <= 0 || fs->fs_total_frags > mediasize / fsize || fs->fs_data_frags < 0 ||
	    fs->fs_data_frags > fs->fs_total_frags)
		SBFAIL("size");
	if ((int64_t)fs->fs_ngroups > fs->fs_total_frags / fs->fs_frags_per_group + 1)
		SBFAIL("group count");
	int64_t ifrags = (int64_t)fs->fs_inodes_per_group / fs->fs_inodes_per_block * fpb;
	const int32_t offs[] = {fs->fs_sbcopy_off, fs->fs_cghdr_off, fs->fs_inoblk_off, fs->fs_datablk_off};
	for (int32_t off : offs)
		if (off < 0 || off >= fs->fs_frags_per_group)
			SBFAIL("group offsets");
	if (fs->fs_inoblk_off % fpb != 0 || fs->fs_inoblk_off + ifrags > fs->fs_frags_per_group)
		SBFAIL("inode blocks");
	if (!ufs2 && (fs->fs_v1_stagger < 0 || fs->fs_v1_stagger > fs->fs_frags_per_group))
		SBFAIL("stagger");
	// Every group's inode blocks lie on the disk.
	if (group_inode_frag(fs, fs->fs_ngroups - 1) + ifrags > fs->fs_total_frags ||
	    group_start(fs, fs->fs_ngroups - 1) < 0)
		SBFAIL("last group");
	if (fs->fs_qblock_mask != bsize - 1 || fs->fs_qfrag_mask != fsize - 1)
		SBFAIL("64-bit masks");
	if (fs->fs_short_symlink_max > UFS_NDADDR * psize + UFS_NIADDR * psize)
		SBFAIL("short symlink length");
	if (fs->fs_cg_size <= 0 || fs->fs_cg_size > bsize)
		SBFAIL("group header size");
	// A group's superblock copy, header, inode blocks and data in that
	// order, none over the next: the allocator holds a group's header while
	// it sets up the group's inode blocks.
	if (fs->fs_sbcopy_off + (fs->fs_sb_size + fsize - 1) / fsize > fs->fs_cghdr_off ||
	    fs->fs_cghdr_off + (fs->fs_cg_size + fsize - 1) / fsize > fs->fs_inoblk_off ||
	    fs->fs_inoblk_off + ifrags > fs->fs_datablk_off)
		SBFAIL("group offsets");
	// The summary area is read at mount and written back by every
	// superblock update.
	if ((int64_t)fs->fs_summary_size < (int64_t)fs->fs_ngroups * (int64_t)sizeof(group_summary) ||
	    fs->fs_summary_size > 64 * 1024 * 1024 || fs->fs_summary_frag < 0 ||
	    fs->fs_summary_frag > fs->fs_total_frags - (fs->fs_summary_size + fsize - 1) / fsize)
		SBFAIL("summary area");
	if (fs->fs_cluster_max < 0 || fs->fs_cluster_max > MAXBSIZE)
		SBFAIL("cluster size");
	// Fragment growth chooses its request by it: time or space.
	if (fs->fs_optimise != FS_OPTTIME && fs->fs_optimise != FS_OPTSPACE)
		SBFAIL("optimization");
#undef SBFAIL
	return 0;
}

static int bigcgs = 0;
SYSCTL_INT(_debug, OID_AUTO, bigcgs, CTLFLAG_RW, &bigcgs, 0, "");

// The UFS1 compatibility steps on the private copy.
static void ffs_oldfscompat_read(superblock *fs, struct ufsmount *ump, int64_t sblockloc)
{
	if ((fs->fs_v1_flags & FS_V1_FLAGS_UPDATED) == 0) {
		fs->fs_state_flags = (uint8_t)fs->fs_v1_flags;
		fs->fs_v1_flags |= FS_V1_FLAGS_UPDATED;
		fs->fs_sblockloc = sblockloc;
	}
	if (fs->fs_magic_number == UFS1_MAGIC) {
		if (fs->fs_max_bsize != fs->fs_blocksize) {
			fs->fs_max_bsize = fs->fs_blocksize;
			fs->fs_write_time = fs->fs_v1_time;
			fs->fs_total_frags = fs->fs_v1_size;
			fs->fs_data_frags = fs->fs_v1_dsize;
			fs->fs_summary_frag = fs->fs_v1_summary_frag;
			for (int i = 0; i < 4; i++)
				fs->fs_totals[i] = fs->fs_v1_totals[i];
		}
		if (fs->fs_v1_inode_format < 2) {
			fs->fs_max_filesize = 549755813888ull;
			fs->fs_qblock_mask = ~(int64_t)fs->fs_block_mask;
			fs->fs_qfrag_mask = ~(int64_t)fs->fs_frag_mask;
		}
		ump->savedmaxfilesize = (int64_t)fs->fs_max_filesize;
		uint64_t cap = (uint64_t)(uint32_t)fs->fs_blocksize * (1ull << 30) - 1;
		if (fs->fs_max_filesize > cap)
			fs->fs_max_filesize = cap;
	}
	if (fs->fs_avg_filesize == 0)
		fs->fs_avg_filesize = 16384;
	if (fs->fs_avg_files_per_dir == 0)
		fs->fs_avg_files_per_dir = 64;
	// Group headers a block long while debug.bigcgs is set, where the
	// header's area holds a block. The real size is kept here, in memory
	// only, and is what a superblock update writes.
	fs->fs_saved_cg_size = 0;
	if (bigcgs && fs->fs_cg_size < fs->fs_blocksize &&
	    fs->fs_cghdr_off + fs->fs_fragsperblock <= fs->fs_inoblk_off) {
		fs->fs_saved_cg_size = fs->fs_cg_size;
		fs->fs_cg_size = fs->fs_blocksize;
	}
}

// Reads the superblock at the probed places; EINVAL when none is accepted.
static int ffs_findsb(struct vnode *devvp, struct buf **bpp, int64_t *where)
{
	for (int i = 0; sblock_try[i] != -1; i++) {
		struct buf *bp;
		int error = bread(devvp, sblock_try[i] / 512, SBLOCKSIZE, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		const superblock *fs = (const superblock *)bp->b_data;
		bool magic = fs->fs_magic_number == UFS1_MAGIC ||
		    (fs->fs_magic_number == UFS2_MAGIC &&
			(fs->fs_sblockloc == sblock_try[i] || (fs->fs_v1_flags & FS_V1_FLAGS_UPDATED) == 0));
		if (magic && fs->fs_blocksize <= MAXBSIZE && fs->fs_blocksize >= SBLOCK_MINSIZE) {
			*bpp = bp;
			*where = sblock_try[i];
			return 0;
		}
		brelse(bp);
	}
	return EINVAL;
}

// Once a minute at most, across mounts: a sync finding something wrong
// says so without flooding the console.
static struct bintime last_printed;
static void ffs_lightweight_fsck_error(const char *text)
{
	struct bintime now;
	getbintime(&now);
	int64_t elapsed = (int64_t)now.sec - (int64_t)last_printed.sec - (now.frac < last_printed.frac ? 1 : 0);
	if (elapsed <= 59)
		return;
	for (int i = 0; i < 60; i++)
		printf("*");
	printf("\n");
	printf("** during filesystem sync: %s\n", text);
	for (int i = 0; i < 60; i++)
		printf("*");
	printf("\n");
	last_printed = now;
}

// Fragments of the summary area, and the I/O size of step i of it.
static int64_t summary_frags(const superblock *fs) { return (fs->fs_summary_size + fs->fs_fragsize - 1) / fs->fs_fragsize; }
static int summary_step_size(const superblock *fs, int64_t i)
{
	int64_t blks = summary_frags(fs);
	return i + fs->fs_fragsperblock > blks ? (int)((blks - i) * fs->fs_fragsize) : fs->fs_blocksize;
}

// Reads the per-group summaries into a fresh area, with the cluster and
// directory-count arrays behind them.
static int ffs_read_summary(struct ufsmount *ump)
{
	superblock *fs = ump->fs;
	size_t sumsz = ((size_t)fs->fs_summary_size + 7) & ~(size_t)7;
	size_t size = sumsz + (fs->fs_cluster_max > 0 ? 4 * (size_t)fs->fs_ngroups : 0) + (size_t)fs->fs_ngroups;
	char *space = (char *)malloc(size, M_UFSMNT, M_WAITOK | M_ZERO);
	int64_t blks = summary_frags(fs);
	size_t done = 0;
	for (int64_t i = 0; i < blks; i += fs->fs_fragsperblock) {
		int n = summary_step_size(fs, i);
		struct buf *bp;
		int error = bread(ump->devvp, frag_to_sector(fs, fs->fs_summary_frag + i), n, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			free(space, M_UFSMNT);
			return error;
		}
		size_t take = (size_t)n < (size_t)fs->fs_summary_size - done ? (size_t)n : (size_t)fs->fs_summary_size - done;
		bcopy(bp->b_data, space + done, take);
		done += take;
		brelse(bp);
	}
	ump->summary = (group_summary *)space;
	ump->max_cluster = nullptr;
	if (fs->fs_cluster_max > 0) {
		ump->max_cluster = (int32_t *)(space + sumsz);
		for (int i = 0; i < fs->fs_ngroups; i++)
			ump->max_cluster[i] = fs->fs_cluster_max;
	}
	ump->dircount = (uint8_t *)(space + size - (size_t)fs->fs_ngroups);
	ump->summary_alloc = size;
	return 0;
}

// Writes the superblock's dirty counters out: the summary area, then the
// superblock itself at the place it was read from.
int ffs_sbupdate(struct ufsmount *ump, int waitfor, int suspended)
{
	superblock *fs = ump->fs;
	struct mount *mp = ump->mountp;
	if (fs->fs_readonly == 1 && (mp->mnt_flag & (MF_RDONLY | MF_UPDATE)) != (MF_RDONLY | MF_UPDATE))
		panic("ffs_sbupdate: write read-only filesystem");
	struct vnode *devvp = ump->devvp;
	// One buffer at a time: on a damaged image the alternate copy or the
	// summary area may lie where the superblock does, and a buffer this
	// thread already holds cannot be locked again.
	// The alternate copy in the last group only reports.
	struct buf *abp = nullptr;
	int aerr = bread(devvp, frag_to_sector(fs, group_sbcopy_frag(fs, fs->fs_ngroups - 1)), fs->fs_sb_size, nullptr, &abp);
	if (aerr != 0)
		ffs_lightweight_fsck_error("unknown error reading alternate superblock\n");
	else if (abp == nullptr || abp->b_data == nullptr)
		ffs_lightweight_fsck_error("Unable to load alternate superblock\n");
	else {
		const superblock *a = (const superblock *)abp->b_data;
		if (a->fs_sbcopy_off != fs->fs_sbcopy_off || a->fs_cghdr_off != fs->fs_cghdr_off ||
		    a->fs_inoblk_off != fs->fs_inoblk_off || a->fs_datablk_off != fs->fs_datablk_off ||
		    a->fs_ngroups != fs->fs_ngroups || a->fs_blocksize != fs->fs_blocksize ||
		    a->fs_fragsize != fs->fs_fragsize || a->fs_fragsperblock != fs->fs_fragsperblock ||
		    a->fs_block_mask != fs->fs_block_mask || a->fs_frag_mask != fs->fs_frag_mask ||
		    a->fs_block_shift != fs->fs_block_shift || a->fs_frag_shift != fs->fs_frag_shift ||
		    a->fs_fpb_shift != fs->fs_fpb_shift || a->fs_db_shift != fs->fs_db_shift ||
		    a->fs_sb_size != fs->fs_sb_size || a->fs_ptrs_per_block != fs->fs_ptrs_per_block ||
		    a->fs_inodes_per_block != fs->fs_inodes_per_block || a->fs_summary_size != fs->fs_summary_size ||
		    a->fs_inodes_per_group != fs->fs_inodes_per_group ||
		    a->fs_frags_per_group != fs->fs_frags_per_group || a->fs_magic_number != fs->fs_magic_number)
			ffs_lightweight_fsck_error("mismatch between superblock and alternate");
	}
	if (abp != nullptr)
		brelse(abp);
	int64_t files = (int64_t)fs->fs_ngroups * fs->fs_inodes_per_group - 2;
	int64_t ffree = fs->fs_totals[FS_TOTAL_NIFREE] + fs->fs_pending_inodes;
	if (ffree <= 0 || files == 0) {
		ffs_lightweight_fsck_error("out of inodes:\n");
		printf("\t%ld files, %ld free\n", (long)files, (long)ffree);
	}
	int error = 0;
	int64_t blks = summary_frags(fs);
	size_t done = 0;
	for (int64_t i = 0; i < blks; i += fs->fs_fragsperblock) {
		int n = summary_step_size(fs, i);
		struct buf *bp = getblk(devvp, frag_to_sector(fs, fs->fs_summary_frag + i), n, 0, 0, 0);
		size_t take = (size_t)n < (size_t)fs->fs_summary_size - done ? (size_t)n : (size_t)fs->fs_summary_size - done;
		bcopy((char *)ump->summary + done, bp->b_data, take);
		if (take < (size_t)n)
			bzero(bp->b_data + take, (size_t)n - take);
		done += take;
		if (suspended)
			bp->b_flags |= B_VALIDSUSPWRT;
		if (waitfor == 1) {
			int e = bwrite(bp);
			if (e != 0)
				error = e;
		} else
			bawrite(bp);
	}
	if (error != 0)
		return error;
	// Debian's makefs puts the UFS2 superblock at 8192, in front of the
	// summary area at 65536: moving it there would overwrite the summaries.
	int64_t want = fs->fs_magic_number == UFS1_MAGIC ? 8192 : 65536;
	if (fs->fs_sblockloc != want && (fs->fs_state_flags & FSF_FLAGS_UPDATED) == 0 && ump->sbloc_found == want) {
		printf("%s: correcting fs_sblockloc from %jd to %d\n", fs->fs_last_mount, (intmax_t)fs->fs_sblockloc, (int)want);
		fs->fs_sblockloc = want;
	}
	fs->fs_dirty = 0;
	fs->fs_write_time = time_second;
	struct buf *sbbp = getblk(devvp, ump->sbloc_found / 512, fs->fs_sb_size, 0, 0, 0);
	bcopy(fs, sbbp->b_data, (size_t)fs->fs_sb_size);
	superblock *dfs = (superblock *)sbbp->b_data;
	if (fs->fs_magic_number == UFS1_MAGIC) {
		dfs->fs_v1_time = (int32_t)fs->fs_write_time;
		for (int i = 0; i < 4; i++)
			dfs->fs_v1_totals[i] = (int32_t)fs->fs_totals[i];
		dfs->fs_max_filesize = (uint64_t)ump->savedmaxfilesize;
	}
	// Whatever the switch says now: the size this mount started with.
	if (fs->fs_saved_cg_size != 0) {
		dfs->fs_cg_size = fs->fs_saved_cg_size;
		dfs->fs_saved_cg_size = 0;
	}
	if (suspended)
		sbbp->b_flags |= B_VALIDSUSPWRT;
	if (waitfor == 1) {
		int e = bwrite(sbbp);
		if (error == 0)
			error = e;
	} else
		bawrite(sbbp);
	return error;
}

// Writes every delayed buffer of the device, waiting for them when asked.
// Buffers still dirty after a waiting flush are the caller's failure: an
// unmount must not go on as if the device were clean.
static int ffs_flushdev(struct ufsmount *ump, int waitfor)
{
	// Under soft updates a write may dirty its buffer again (a change
	// held back for it); the next pass writes the rest.
	struct bufobj *bo = ump->dev_bufobj;
	bool softdep = ump->mountp->mnt_flag & MF_SOFTDEP;
	for (int pass = 0; g_vfs_flush(bo, waitfor) > 0 && softdep && waitfor == MNT_WAIT && pass < 16; pass++)
		;
	if (waitfor != MNT_WAIT)
		return 0;
	mtx_lock(bo->bo_mtx);
	int dirty = bo->bo_dirty.bv_cnt;
	mtx_unlock(bo->bo_mtx);
	return dirty > 0 ? EBUSY : 0;
}

int ffs_flushfiles(struct mount *mp, int flags, struct thread *td)
{
	// The snapshots' own references go first, or the flush finds them
	// busy; a flush that fails leaves them active again.
	struct ufsmount *ump = VFSTOUFS(mp);
	bool snaps = (ump->devvp->v_vflag & VV_COWCHECK) != 0;
	if (snaps)
		ffs_snapshot_unmount(mp);
	int error = vflush(mp, 0, flags, td);
	if (error == 0)
		error = ffs_flushdev(ump, MNT_WAIT);
	if (error != 0 && snaps && !ump->fs->fs_readonly)
		ffs_snapshot_mount(mp);
	return error;
}

static void ffs_report_pending(superblock *fs, const char *what)
{
	if (fs->fs_pending_blocks != 0 || fs->fs_pending_inodes != 0) {
		printf("%s: %s blocks %jd files %d\n", fs->fs_last_mount, what, (intmax_t)fs->fs_pending_blocks, fs->fs_pending_inodes);
		fs->fs_pending_blocks = 0;
		fs->fs_pending_inodes = 0;
	}
}

static bool ffs_unclean_allowed(const superblock *fs, const struct mount *mp)
{
	return (mp->mnt_flag & MF_FORCE) ||
	    ((fs->fs_state_flags & FSF_SOFTDEP) && (fs->fs_state_flags & FSF_NEEDS_FSCK) == 0);
}

// The device's writes: the old contents of a block go to the snapshots
// still sharing it before the new ones reach the disk. A failed copy fails
// the write.
static void ffs_geom_strategy(struct bufobj *bo, struct buf *bp)
{
	struct vnode *devvp = bo->bo_vnode;
	if (bp->b_iocmd == BIO_IOCMD_WRITE) {
		// A suspended file system writes only what the suspension let
		// through.
		if (!(bp->b_flags & B_VALIDSUSPWRT) && bp->b_vp != nullptr && bp->b_vp->v_mount != nullptr &&
		    (bp->b_vp->v_mount->mnt_kern_flag & MKF_SUSPENDED))
			panic("ffs_geom_strategy: bad I/O");
		bp->b_flags &= ~B_VALIDSUSPWRT;
	}
	if (bp->b_iocmd == BIO_IOCMD_WRITE && devvp != nullptr) {
		int error = 0;
		if ((devvp->v_vflag & VV_COWCHECK) && devvp->v_rdev != nullptr && devvp->v_rdev->cdev_snapdata != nullptr) {
			if (bp->b_flags & B_CLUSTER) {
				struct buf *tbp;
				TAILQ_FOREACH(tbp, &bp->b_cluster, b_clusterlink) {
					if (error == 0 && !(tbp->b_flags & B_SNAPOWN))
						error = ffs_copyonwrite(devvp, tbp);
				}
			} else if (!(bp->b_flags & B_SNAPOWN))
				error = ffs_copyonwrite(devvp, bp);
		}
		if (error != 0 && error != EOPNOTSUPP) {
			bp->b_error = error;
			bp->b_iostatus |= BIO_IOERROR;
			mtx_lock(&Giant);
			bufdone(bp);
			mtx_unlock(&Giant);
			return;
		}
		// A cluster's members were never started one by one: their
		// dependencies are, here (a single buffer's were by its write).
		if ((bp->b_flags & B_CLUSTER) && bioops.io_start != nullptr) {
			struct buf *tbp;
			TAILQ_FOREACH(tbp, &bp->b_cluster, b_clusterlink)
				if (!LIST_EMPTY(&tbp->b_deps))
					bioops.io_start(tbp);
		}
	}
	g_vfs_strategy(bo, bp);
}

static int dobkgrdwrite = 1;
SYSCTL_INT(_debug, OID_AUTO, dobkgrdwrite, CTLFLAG_RW, &dobkgrdwrite, 0,
    "Do background writes (honoring the BV_BKGRDWRITE flag)?");

// The copy of a background write is done: its dependencies settled or
// handed back, the cached buffer free to be written again.
static void ffs_backgroundwritedone(struct buf *bp)
{
	struct bufobj *bo = bp->b_bufobj;
	mtx_lock(bo->bo_mtx);
	struct buf *origbp = gbincore(bo, bp->b_lblkno);
	if (origbp == nullptr)
		panic("backgroundwritedone: lost buffer");
	// The copy's own completion below drops one more.
	bufobj_wrefl(bo);
	mtx_unlock(bo->bo_mtx);
	if (!LIST_EMPTY(&bp->b_deps) && bioops.io_complete != nullptr)
		bioops.io_complete(bp);
	if (!LIST_EMPTY(&bp->b_deps))
		softdep_move_dependencies(bp, origbp);
	bp->b_flags |= B_NOCACHE;
	bp->b_flags &= ~B_CACHE;
	bufdone(bp);
	mtx_lock(bo->bo_mtx);
	origbp->b_objflags &= ~BV_BKGRDINPROG;
	if (origbp->b_objflags & BV_BKGRDWAIT) {
		origbp->b_objflags &= ~BV_BKGRDWAIT;
		wakeup(&origbp->b_listflags);
	}
	mtx_unlock(bo->bo_mtx);
}

// A buffer marked for background writing (a group header) is written
// from a copy, so that allocations may go on changing it meanwhile.
int ffs_bufwrite(struct buf *bp)
{
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return 0;
	}
	if (!panicstr && BUF_REFCNT(bp) == 0)
		panic("bufwrite: buffer is not busy???");
	struct bufobj *bo = bp->b_bufobj;
	mtx_lock(bo->bo_mtx);
	if (bp->b_objflags & BV_BKGRDINPROG) {
		if (bp->b_flags & B_ASYNC) {
			mtx_unlock(bo->bo_mtx);
			bdwrite(bp);
			return 0;
		}
		bp->b_objflags |= BV_BKGRDWAIT;
		msleep(&bp->b_listflags, bo->bo_mtx, PRIBIO, "bwrbg", 0);
		if (bp->b_objflags & BV_BKGRDINPROG)
			panic("bufwrite: still writing");
	}
	mtx_unlock(bo->bo_mtx);
	bundirty(bp);
	if (dobkgrdwrite && (bp->b_listflags & BX_BKGRDWRITE) && (bp->b_flags & B_ASYNC) && !buf_page_count_severe() &&
	    !buf_dirty_count_severe()) {
		struct buf *newbp = geteblk((int)bp->b_bcount);
		memcpy(newbp->b_data, bp->b_data, (size_t)bp->b_bcount);
		newbp->b_lblkno = bp->b_lblkno;
		newbp->b_listflags |= BX_BKGRDMARKER;
		mtx_lock(bo->bo_mtx);
		bp->b_objflags |= BV_BKGRDINPROG;
		bgetvp(bp->b_vp, newbp);
		mtx_unlock(bo->bo_mtx);
		newbp->b_bufobj = bo;
		newbp->b_blkno = bp->b_blkno;
		newbp->b_fileoffset = bp->b_fileoffset;
		newbp->b_donefn = ffs_backgroundwritedone;
		newbp->b_flags |= B_ASYNC;
		newbp->b_flags &= ~B_INVAL;
		if (!LIST_EMPTY(&bp->b_deps))
			softdep_move_dependencies(bp, newbp);
		// The cached buffer stays, clean; the copy goes to the disk.
		bqrelse(bp);
		bp = newbp;
	}
	return bufwrite(bp);
}

static struct buf_ops ffs_ops = {"FFS", ffs_bufwrite, ffs_geom_strategy, bufsync};

static int ffs_mountfs(struct vnode *devvp, struct mount *mp, struct thread *td)
{
	bool ronly = (mp->mnt_flag & MF_RDONLY) != 0;
	struct g_consumer *cp;
	g_topology_lock();
	int error = g_vfs_open(devvp, &cp, "ffs", ronly ? 0 : 1);
	// A read-only root leaves the device open to a checker.
	if (error == 0 && ronly && (mp->mnt_flag & MF_ROOTFS))
		g_access(cp, 0, 0, -1);
	if (error == 0)
		devvp->v_bufobj.bo_ops = &ffs_ops;
	g_topology_unlock();
	VOP_UNLOCK(devvp, 0, td);
	if (error != 0)
		return error;
	struct cdev *dev = devvp->v_rdev;
	struct ufsmount *ump = nullptr;
	struct buf *bp = nullptr;
	superblock *fs = nullptr;
	int64_t mediasize = cp->provider->mediasize;
	int64_t sbloc = 0;
	const char *why = nullptr;
	auto fail = [&](int e) {
		if (bp != nullptr)
			brelse(bp);
		if (ump != nullptr) {
			free(ump->summary, M_UFSMNT);
			free(ump->fs, M_UFSMNT);
			free(ump, M_UFSMNT);
		}
		mp->mnt_data = nullptr;
		g_topology_lock();
		g_vfs_close(cp, td);
		g_topology_unlock();
		return e;
	};
	if (dev == nullptr) {
		return fail(ENXIO);
	}
	if (dev->si_iosize_max != 0)
		mp->mnt_iosize_max = (int32_t)dev->si_iosize_max;
	if (mp->mnt_iosize_max <= 0 || mp->mnt_iosize_max > 131072)
		mp->mnt_iosize_max = 131072;
	if ((error = ffs_findsb(devvp, &bp, &sbloc)) != 0) {
		bp = nullptr;
		return fail(error);
	}
	fs = (superblock *)bp->b_data;
	if (fs->fs_sb_size < SBLOCK_MINSIZE || fs->fs_sb_size > SBLOCKSIZE) {
		printf("%s: bad superblock: superblock size\n", devtoname(dev));
		return fail(EINVAL);
	}
	ump = (struct ufsmount *)malloc(sizeof(*ump), M_UFSMNT, M_WAITOK | M_ZERO);
	ump->fs = (superblock *)malloc((size_t)fs->fs_sb_size, M_UFSMNT, M_WAITOK);
	bcopy(bp->b_data, ump->fs, (size_t)fs->fs_sb_size);
	brelse(bp);
	bp = nullptr;
	fs = ump->fs;
	fs->fs_dirty = 0;
	fs->fs_state_flags &= ~(FSF_UNCLEAN | FSF_INDEXDIRS);
	ffs_oldfscompat_read(fs, ump, sbloc);
	if ((error = ffs_sbcheck(fs, mediasize, &why)) != 0) {
		printf("%s: bad superblock: %s\n", devtoname(dev), why);
		return fail(error);
	}
	if (fs->fs_clean_flag == 0) {
		fs->fs_state_flags |= FSF_UNCLEAN;
		if (!ronly && !ffs_unclean_allowed(fs, mp)) {
			printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", fs->fs_last_mount);
			return fail(EPERM);
		}
		printf("WARNING: %s was not properly dismounted\n", fs->fs_last_mount);
		if (mp->mnt_flag & MF_FORCE)
			ffs_report_pending(fs, "lost");
	}
	ffs_report_pending(fs, "mount pending error:");
	fs->fs_readonly = ronly ? 1 : 0;
	ump->fstype = fs->fs_magic_number == UFS1_MAGIC ? 1 : 2;
	ump->balloc = ump->fstype == 1 ? ffs_balloc_ufs1 : ffs_balloc_ufs2;
	ump->mountp = mp;
	ump->dev = dev;
	ump->consumer = cp;
	ump->dev_bufobj = &devvp->v_bufobj;
	ump->devvp = devvp;
	ump->nindir = (u_int)fs->fs_ptrs_per_block;
	ump->bptrtodb = (u_int)fs->fs_db_shift;
	ump->seqinc = (u_int)fs->fs_fragsperblock;
	ump->mediasize = mediasize;
	ump->total_inodes = (int64_t)fs->fs_ngroups * fs->fs_inodes_per_group;
	ump->sbloc_found = sbloc;
	if ((error = ffs_read_summary(ump)) != 0)
		return fail(error);
	mtx_init(&ump->ufs_lock, "FFS", "FFS Lock", MTX_DEF);
	mp->mnt_data = ump;
	struct fsid32 id = {};
	id.val[0] = fs->fs_fsid[0];
	id.val[1] = fs->fs_fsid[1];
	struct mount *other = id.val[0] != 0 && id.val[1] != 0 ? vfs_getvfs(&id) : nullptr;
	if (id.val[0] != 0 && id.val[1] != 0 && other == nullptr)
		mp->mnt_stat.f_fsid = id;
	else
		vfs_getnewfsid(mp);
	mp->mnt_maxsymlinklen = fs->fs_short_symlink_max;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_LOCAL;
	if (fs->fs_state_flags & FSF_MULTILABEL)
		mp->mnt_flag |= MF_MULTILABEL;
	mp->mnt_kern_flag |= MKF_MPSAFE;
	MNT_IUNLOCK(mp);
	if (fs->fs_state_flags & FSF_ACLS)
		printf("WARNING: %s: ACLs flag on fs but no ACLs support\n", fs->fs_last_mount);
	bzero(fs->fs_last_mount, sizeof(fs->fs_last_mount));
	strlcpy(fs->fs_last_mount, mp->mnt_stat.f_mntonname, sizeof(fs->fs_last_mount));
	if (mp->mnt_flag & MF_ROOTFS)
		mp->mnt_time = (int32_t)fs->fs_write_time;
	mp->mnt_stat.f_iosize = (uint64_t)fs->fs_blocksize;
	if (!ronly) {
		if (fs->fs_snapshot_inos[0] != 0)
			ffs_snapshot_mount(mp);
		// Not clean on disk while it is mounted read-write.
		fs->fs_dirty = 1;
		fs->fs_clean_flag = 0;
		if ((fs->fs_state_flags & FSF_SOFTDEP) && (error = softdep_mount(devvp, mp, fs, td->td_ucred)) != 0) {
			ffs_snapshot_unmount(mp);
			return fail(error);
		}
		(void)ffs_sbupdate(ump, 1, 0);
	}
	return 0;
}

static int ffs_unmount(struct mount *mp, int mntflags, struct thread *td);
static int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td);
int ffs_sync(struct mount *mp, int waitfor, struct thread *td);

// Read-write to read-only: everything written, the clean flag set.
static int ffs_downgrade(struct mount *mp, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	int error = ffs_sync(mp, MNT_WAIT, td);
	int flags = WRITECLOSE | ((mp->mnt_flag & MF_FORCE) ? FORCECLOSE : 0);
	if (error == 0)
		error = (mp->mnt_flag & MF_SOFTDEP) ? softdep_flushfiles(mp, flags, td) : ffs_flushfiles(mp, flags, td);
	if (error != 0)
		return error;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_SOFTDEP;
	MNT_IUNLOCK(mp);
	ffs_report_pending(fs, "update error:");
	fs->fs_clean_flag = (fs->fs_state_flags & (FSF_UNCLEAN | FSF_NEEDS_FSCK)) ? 0 : 1;
	if ((error = ffs_sbupdate(ump, 1, 0)) != 0) {
		fs->fs_readonly = 0;
		fs->fs_clean_flag = 0;
		return error;
	}
	g_topology_lock();
	g_access(ump->consumer, 0, -1, 0);
	g_topology_unlock();
	fs->fs_readonly = 1;
	MNT_ILOCK(mp);
	mp->mnt_flag |= MF_RDONLY;
	MNT_IUNLOCK(mp);
	return 0;
}

// Read-only to read-write: refused on a file system that needs a check.
static int ffs_upgrade(struct mount *mp, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	int error;
	if (suser(td) != 0) {
		vn_lock(ump->devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		error = VOP_ACCESS(ump->devvp, VREAD | VWRITE, td->td_ucred, td);
		VOP_UNLOCK(ump->devvp, 0, td);
		if (error != 0)
			return error;
	}
	fs->fs_state_flags &= ~FSF_UNCLEAN;
	if (fs->fs_clean_flag == 0) {
		fs->fs_state_flags |= FSF_UNCLEAN;
		if (!ffs_unclean_allowed(fs, mp)) {
			printf("WARNING: R/W mount of %s denied.  Filesystem is not clean - run fsck\n", fs->fs_last_mount);
			return EPERM;
		}
		printf("WARNING: %s was not %s\n", fs->fs_last_mount, "properly dismounted");
	}
	g_topology_lock();
	error = g_access(ump->consumer, 0, 1, ump->consumer->acc_e == 0 ? 1 : 0);
	g_topology_unlock();
	if (error != 0)
		return error;
	fs->fs_readonly = 0;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_RDONLY;
	MNT_IUNLOCK(mp);
	fs->fs_clean_flag = 0;
	fs->fs_dirty = 1;
	if ((fs->fs_state_flags & FSF_SOFTDEP) && (error = softdep_mount(ump->devvp, mp, fs, td->td_ucred)) != 0)
		return error;
	if ((error = ffs_sbupdate(ump, 1, 0)) != 0)
		return error;
	if (fs->fs_snapshot_inos[0] != 0)
		ffs_snapshot_mount(mp);
	return 0;
}

static int ffs_mount(struct mount *mp, struct thread *td)
{
	if (vfs_filteropt(mp->mnt_optnew, ffs_opts) != 0)
		return EINVAL;
	int error;
	char *from = vfs_getopts(mp->mnt_optnew, "from", &error);
	if (from == nullptr)
		return error;
	if (mp->mnt_flag & MF_UPDATE) {
		struct ufsmount *ump = VFSTOUFS(mp);
		superblock *fs = ump->fs;
		// The update sets the read-only flag when it asks for it, and the
		// flag of a read-only mount stays set: going read-write takes
		// "rw" (or "noro") among the options.
		bool ro = vfs_flagopt(mp->mnt_optnew, "ro", nullptr, 0) != 0 ||
		    vfs_flagopt(mp->mnt_optnew, "rdonly", nullptr, 0) != 0;
		bool rw = !ro &&
		    (vfs_flagopt(mp->mnt_optnew, "rw", nullptr, 0) != 0 || vfs_flagopt(mp->mnt_optnew, "noro", nullptr, 0) != 0);
		if (fs->fs_readonly == 0 && (ro || (mp->mnt_flag & MF_RDONLY))) {
			if ((error = ffs_downgrade(mp, td)) != 0)
				return error;
		} else if (mp->mnt_flag & MF_RELOAD) {
			return (mp->mnt_flag & MF_RDONLY) ? 0 : EINVAL;
		} else if (fs->fs_readonly == 1 && rw) {
			if ((error = ffs_upgrade(mp, td)) != 0)
				return error;
		}
		struct export_args ex;
		if (vfs_copyopt(mp->mnt_optnew, "export", &ex, (int)sizeof(ex)) == 0 && ex.ex_flags != 0)
			return vfs_export(mp, &ex);
		if (mp->mnt_flag & MF_SNAPSHOT)
			return ffs_snapshot(mp, from);
		return 0;
	}
	struct vnode *devvp;
	if ((error = vfs_mount_devvp(from, (mp->mnt_flag & MF_RDONLY) ? VREAD : VREAD | VWRITE, td, &devvp)) != 0)
		return error;
	if ((error = ffs_mountfs(devvp, mp, td)) != 0) {
		vrele(devvp);
		return error;
	}
	// The mount code takes the root for granted once the mount succeeded:
	// a damaged root inode fails the mount here.
	struct vnode *rvp;
	if ((error = ufs_root(mp, (int)LK_EXCLUSIVE, &rvp, td)) != 0) {
		ffs_unmount(mp, MF_FORCE, td);
		return error;
	}
	vput(rvp);
	vfs_mountedfrom(mp, from);
	return 0;
}

static int ffs_cmount(struct mount_arg_list *, void *, int, struct thread *) { return EOPNOTSUPP; }

static int ffs_unmount(struct mount *mp, int mntflags, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	int flags = (mntflags & MF_FORCE) ? FORCECLOSE : 0;
	int error = (mp->mnt_flag & MF_SOFTDEP) ? softdep_flushfiles(mp, flags, td) : ffs_flushfiles(mp, flags, td);
	if (error != 0)
		return error;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_SOFTDEP;
	MNT_IUNLOCK(mp);
	mtx_lock(&ump->ufs_lock);
	ffs_report_pending(fs, "unmount pending error:");
	mtx_unlock(&ump->ufs_lock);
	if (fs->fs_readonly == 0) {
		fs->fs_clean_flag = (fs->fs_state_flags & (FSF_UNCLEAN | FSF_NEEDS_FSCK)) ? 0 : 1;
		if ((error = ffs_sbupdate(ump, 1, 0)) != 0) {
			fs->fs_clean_flag = 0;
			return error;
		}
	}
	g_topology_lock();
	g_vfs_close(ump->consumer, td);
	g_topology_unlock();
	vrele(ump->devvp);
	mtx_destroy(&ump->ufs_lock);
	free(ump->summary, M_UFSMNT);
	free(ump->fs, M_UFSMNT);
	free(ump, M_UFSMNT);
	mp->mnt_data = nullptr;
	MNT_ILOCK(mp);
	mp->mnt_flag &= ~MF_LOCAL;
	MNT_IUNLOCK(mp);
	return 0;
}

static int ufs_root(struct mount *mp, int flags, struct vnode **vpp, struct thread *td)
{
	struct vnode *vp;
	int error = ffs_vgetf(mp, UFS_ROOTINO, flags, &vp, td);
	if (error != 0)
		return error;
	if (vp->v_type != VDIR) {
		vput(vp);
		return EIO;
	}
	vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

static int ffs_statfs(struct mount *mp, struct statfs *sbp, struct thread *)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	sbp->f_version = STATFS_VERSION;
	sbp->f_bsize = (uint64_t)fs->fs_fragsize;
	sbp->f_iosize = (uint64_t)fs->fs_blocksize;
	sbp->f_blocks = (uint64_t)fs->fs_data_frags;
	mtx_lock(&ump->ufs_lock);
	int64_t pending = fs->fs_pending_blocks >> fs->fs_db_shift;
	int64_t freefrags = fs->fs_totals[FS_TOTAL_NBFREE] * fs->fs_fragsperblock + fs->fs_totals[FS_TOTAL_NFFREE] + pending;
	sbp->f_bfree = (uint64_t)freefrags;
	sbp->f_bavail = (fs->fs_totals[FS_TOTAL_NBFREE] << fs->fs_fpb_shift) + fs->fs_totals[FS_TOTAL_NFFREE] + pending -
	    fs->fs_data_frags * fs->fs_reserve_pct / 100;
	sbp->f_files = (uint64_t)((int64_t)fs->fs_ngroups * fs->fs_inodes_per_group - 2);
	sbp->f_ffree = fs->fs_totals[FS_TOTAL_NIFREE] + fs->fs_pending_inodes;
	mtx_unlock(&ump->ufs_lock);
	sbp->f_namemax = UFS_MAXNAMLEN;
	return 0;
}

// The device's dirty buffers through its own fsync; a write that failed
// leaves them dirty and the flush answers EIO.
int ffs_syncdev(struct ufsmount *ump, int waitfor, struct thread *td)
{
	struct vnode *devvp = ump->devvp;
	vn_lock(devvp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int error = VOP_FSYNC(devvp, waitfor, td);
	VOP_UNLOCK(devvp, 0, td);
	return error != 0 ? EIO : 0;
}

static bool ffs_sync_wanted(struct vnode *vp)
{
	if ((vp->v_iflag & VI_DOOMED) || vp->v_type == VNON || vp->v_data == nullptr)
		return false;
	const struct inode *ip = VTOI(vp);
	return (ip->inode_flags & (INO_ACCESSED | INO_CHANGED | INO_UPDATED | INO_MODIFIED)) != 0 ||
	    vp->v_bufobj.bo_dirty.bv_cnt > 0;
}

// Writes what is dirty: the inodes that changed, the device's delayed
// buffers unless lazy (the device has its own turn on the syncer's wheel),
// then the superblock when its counters moved. Waiting, passes repeat while
// they find soft-update work; suspending, until a pass ends with nothing
// dirty, no dependency live and nothing begun since its counts were taken.
int ffs_sync(struct mount *mp, int waitfor, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	if (fs->fs_readonly) {
		if (fs->fs_dirty) {
			printf("fs = %s\n", fs->fs_last_mount);
			panic("ffs_sync: rofs mod");
		}
		return 0;
	}
	bool suspend = waitfor == MNT_SUSPEND;
	if (suspend)
		waitfor = MNT_WAIT;
	u_int lockreq = LK_EXCLUSIVE | LK_INTERLOCK | (waitfor != MNT_WAIT ? LK_NOWAIT : 0);
	struct vnode *devvp = ump->devvp;
	struct bufobj *bo = &devvp->v_bufobj;
	int error = 0, passes = 0;
	bool suspended = false;
	struct vnode *mvp;
	MNT_ILOCK(mp);
	// Suspending: no new secondary writes while the passes run.
	if (suspend)
		mp->mnt_kern_flag |= MKF_SUSPEND2;
loop:
	// Something keeps redirtying the file system: the suspension fails
	// rather than spinning.
	if (++passes > 50 && suspend) {
		MNT_IUNLOCK(mp);
		return EBUSY;
	}
	int secwrites = mp->mnt_secondary_writes, sectotal = mp->mnt_secondary_accwrites;
	MNT_IUNLOCK(mp);
	int live, total;
	softdep_get_depcounts(mp, &live, &total);
	MNT_ILOCK(mp);
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		if (!ffs_sync_wanted(vp)) {
			VI_UNLOCK(vp);
			continue;
		}
		MNT_IUNLOCK(mp);
		int e = vget(vp, (int)lockreq, td);
		if (e == 0) {
			if ((e = ffs_syncvnode(vp, waitfor)) != 0)
				error = e;
			vput(vp);
		}
		MNT_ILOCK(mp);
		if (e == ENOENT || e == ENOLCK) {
			__mnt_vnode_markerfree(&mvp, mp);
			goto loop;
		}
	}
	MNT_IUNLOCK(mp);
	if (waitfor == MNT_WAIT) {
		int count = 0;
		int e = softdep_flushworklist(mp, &count, td);
		if (e != 0)
			error = e;
		if (error == 0 && count > 0 && passes < 50) {
			MNT_ILOCK(mp);
			goto loop;
		}
	}
	if (waitfor != MNT_LAZY && (bo->bo_numoutput > 0 || bo->bo_dirty.bv_cnt > 0)) {
		int e = ffs_syncdev(ump, waitfor, td);
		if (e != 0)
			error = e;
		else if (waitfor == MNT_WAIT && error == 0 && passes < 50) {
			MNT_ILOCK(mp);
			goto loop;
		}
	} else if (suspend && error == 0) {
		VI_LOCK(devvp);
		if (softdep_check_suspend(mp, devvp, live, total, secwrites, sectotal) != 0) {
			// Woken by the end of a secondary write, or more to do.
			if (mp->mnt_secondary_writes == 0 && passes > 1)
				(void)msleep(&mp->mnt_secondary_writes, MNT_MTX(mp), PUSER - 1, "suspwt", hz / 10 + 1);
			goto loop;
		}
		mp->mnt_kern_flag |= MKF_SUSPEND2 | MKF_SUSPENDED;
		MNT_IUNLOCK(mp);
		suspended = true;
	}
	if (fs->fs_dirty) {
		int e = ffs_sbupdate(ump, waitfor == MNT_WAIT ? 1 : 0, suspended);
		if (e != 0)
			error = e;
	}
	return error;
}

static int ffs_vget(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp)
{
	return ffs_vgetf(mp, ino, flags, vpp, curthread);
}

static enum vtype ufs_vtype(uint16_t mode)
{
	switch (mode & UFS_IFMT) {
	case 0x1000: return VFIFO;
	case 0x2000: return VCHR;
	case 0x4000: return VDIR;
	case 0x6000: return VBLK;
	case 0x8000: return VREG;
	case 0xa000: return VLNK;
	case 0xc000: return VSOCK;
	default: return VBAD;
	}
}

// A vnode found in the hash whose inode was refused when it was read stays
// refused.
static int ffs_vget_bad(struct vnode **vpp, int error)
{
	if (error == 0 && *vpp != nullptr && (*vpp)->v_type == VBAD) {
		vput(*vpp);
		*vpp = nullptr;
		return EIO;
	}
	return error;
}

// How an inode's reading is judged: a lookup's as a file, a fresh
// allocation's not yet, a file handle's as a file unless it is free.
enum ffs_vget_how { VGET_FILE, VGET_FRESH, VGET_HANDLE };

// The vnode of inode ino, read from its inode block the first time.
static int ffs_vget_common(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp, struct thread *td,
    enum ffs_vget_how how)
{
	bool fresh = how == VGET_FRESH;
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	*vpp = nullptr;
	if (ino < UFS_ROOTINO || (int64_t)ino >= ump->total_inodes)
		return EIO;
	int error = vfs_hash_get(mp, ino, flags, td, vpp, nullptr, nullptr);
	if (error != 0 || *vpp != nullptr)
		return ffs_vget_bad(vpp, error);
	size_t dsize = ump->fstype == 1 ? sizeof(dinode_v1) : sizeof(dinode_v2);
	struct inode *ip = (struct inode *)uma_zalloc(uma_inode, M_WAITOK | M_ZERO);
	ip->ufsmount = ump;
	ip->dinode.any = uma_zalloc(ump->fstype == 1 ? uma_ufs1 : uma_ufs2, M_WAITOK | M_ZERO);
	struct vnode *vp;
	if ((error = getnewvnode("ufs", mp, ump->fstype == 1 ? &ffs_vnodeops1 : &ffs_vnodeops2, &vp)) != 0) {
		ffs_ifree(ump, ip);
		return error;
	}
	ip->vnode = vp;
	ip->fs = fs;
	ip->number = ino;
	vp->v_data = ip;
	struct vnode *nvp;
	error = vfs_hash_insert(vp, ino, flags, td, &nvp, nullptr, nullptr);
	if (error != 0 || nvp != nullptr) {
		*vpp = nvp;
		return ffs_vget_bad(vpp, error);
	}
	struct buf *bp;
	error = bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, ino)), fs->fs_blocksize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		vput(vp);
		return error;
	}
	bcopy(bp->b_data + ino_in_block(fs, ino) * dsize, ip->dinode.any, dsize);
	brelse(bp);
	if (ump->fstype == 1) {
		struct dinode_v1 *d = ip->dinode.v1;
		ip->mode = d->dino_mode;
		ip->nlink = d->dino_nlink;
		ip->size = d->dino_size;
		ip->file_flags = d->dino_flags;
		ip->gen = d->dino_gen;
		ip->uid = fs->fs_v1_inode_format < 2 ? d->dino_v1_uid16 : d->dino_uid;
		ip->gid = fs->fs_v1_inode_format < 2 ? d->dino_v1_gid16 : d->dino_gid;
	} else {
		struct dinode_v2 *d = ip->dinode.v2;
		ip->mode = d->dino_mode;
		ip->nlink = d->dino_nlink;
		ip->size = d->dino_size;
		ip->file_flags = d->dino_flags;
		ip->gen = d->dino_gen;
		ip->uid = d->dino_uid;
		ip->gid = d->dino_gid;
	}
	if (mp->mnt_flag & MF_SOFTDEP)
		softdep_load_inodeblock(ip);
	else
		ip->effnlink = ip->nlink;
	vp->v_type = ufs_vtype(ip->mode);
	// A handle may name a free inode: no file, and nothing left in the
	// hash that a later allocation of the number would take for one.
	if (how == VGET_HANDLE && ip->mode == 0) {
		vp->v_type = VNON;
		vgone(vp);
		vput(vp);
		return ESTALE;
	}
	// An inode that is not a file, or says it is larger than the file system
	// allows, is not handed out. A directory has no holes, so one larger than
	// the whole file system is damage: every look-up would walk its size.
	if (!fresh && (vp->v_type == VBAD || ip->nlink <= 0 || ip->size > fs->fs_max_filesize ||
	    (vp->v_type == VDIR && (ip->size % DIRBLKSIZ != 0 ||
	    ip->size > (uint64_t)fs->fs_total_frags * (uint64_t)fs->fs_fragsize)))) {
		printf("%s: bad inode %u\n", fs->fs_last_mount, ino);
		vp->v_type = VBAD;
		vput(vp);
		return EIO;
	}
	if (!fresh && ip->gen == 0) {
		ip->gen = (int64_t)(arc4random() / 2 + 1);
		if ((mp->mnt_flag & MF_RDONLY) == 0) {
			ip->inode_flags |= INO_MODIFIED;
			if (ump->fstype == 1)
				ip->dinode.v1->dino_gen = (int32_t)ip->gen;
			else
				ip->dinode.v2->dino_gen = (int32_t)ip->gen;
		}
	}
	if (vp->v_type == VFIFO)
		vp->v_op = ump->fstype == 1 ? &ffs_fifoops1 : &ffs_fifoops2;
	ip->modrev = init_va_filerev();
	if (ino == UFS_ROOTINO)
		vp->v_vflag |= VV_ROOT;
	*vpp = vp;
	return 0;
}

int ffs_vgetf(struct mount *mp, uint32_t ino, int flags, struct vnode **vpp, struct thread *td)
{
	return ffs_vget_common(mp, ino, flags, vpp, td, VGET_FILE);
}

int ffs_vget_fresh(struct mount *mp, uint32_t ino, struct vnode **vpp, struct thread *td)
{
	return ffs_vget_common(mp, ino, (int)LK_EXCLUSIVE, vpp, td, VGET_FRESH);
}

// A file handle's vnode, locked: ESTALE once the inode was freed or
// reused (another generation) or has no links left.
static int ufs_fhtovp(struct mount *mp, const struct ufid *ufhp, struct vnode **vpp)
{
	struct vnode *nvp;
	int error = ffs_vget_common(mp, ufhp->ufid_ino, (int)LK_EXCLUSIVE, &nvp, curthread, VGET_HANDLE);
	if (error != 0) {
		*vpp = nullptr;
		return error;
	}
	struct inode *ip = VTOI(nvp);
	if (ip->mode == 0 || ip->gen != (int64_t)(int32_t)ufhp->ufid_gen || ip->effnlink <= 0) {
		vput(nvp);
		*vpp = nullptr;
		return ESTALE;
	}
	*vpp = nvp;
	vnode_create_vobject_off(nvp, (int64_t)ip->size, curthread);
	return 0;
}

static int ffs_fhtovp(struct mount *mp, void *fhp, struct vnode **vpp)
{
	struct ufid ufh;
	memcpy(&ufh, fhp, sizeof(ufh));
	superblock *fs = VFSTOUFS(mp)->fs;
	if (ufh.ufid_ino < UFS_ROOTINO || (int64_t)ufh.ufid_ino >= (int64_t)fs->fs_inodes_per_group * fs->fs_ngroups)
		return ESTALE;
	return ufs_fhtovp(mp, &ufh, vpp);
}

static int ffs_vptofh(struct vnode *vp, void *fhp)
{
	struct inode *ip = VTOI(vp);
	struct ufid ufh = {};
	ufh.ufid_len = sizeof(ufh);
	ufh.ufid_ino = ip->number;
	ufh.ufid_gen = (uint32_t)ip->gen;
	memcpy(fhp, &ufh, sizeof(ufh));
	return 0;
}

void ffs_ifree(struct ufsmount *ump, struct inode *ip)
{
	if (ip->dinode.any != nullptr)
		uma_zfree(ump->fstype == 1 ? uma_ufs1 : uma_ufs2, ip->dinode.any);
	uma_zfree(uma_inode, ip);
}

static int ufs_init(struct vfsconf *) { return 0; }
static int ufs_uninit(struct vfsconf *) { return 0; }

static int ffs_init(struct vfsconf *vfsp)
{
	uma_inode = uma_zcreate("FFS inode", sizeof(struct inode), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_ufs1 = uma_zcreate("FFS1 dinode", sizeof(dinode_v1), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_ufs2 = uma_zcreate("FFS2 dinode", sizeof(dinode_v2), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	softdep_initialize();
	return ufs_init(vfsp);
}

static int ffs_uninit(struct vfsconf *vfsp)
{
	int error = ufs_uninit(vfsp);
	softdep_uninitialize();
	uma_zdestroy(uma_inode);
	uma_zdestroy(uma_ufs1);
	uma_zdestroy(uma_ufs2);
	return error;
}

// The quota routines are a library no one calls: UFS offers no quota
// control.
static int ufs_quotactl(struct mount *, int, uid_t, void *, struct thread *)
{
	return EOPNOTSUPP;
}

// UFS keeps no per-mount attribute backing files: the default control.
static int ffs_extattrctl(struct mount *mp, int cmd, struct vnode *filename_vp, int attrnamespace,
    const char *attrname, struct thread *td)
{
	return vfs_stdextattrctl(mp, cmd, filename_vp, attrnamespace, attrname, td);
}

static struct vfsops ufs_vfsops = {
	ffs_mount, ffs_cmount, ffs_unmount, ufs_root, ufs_quotactl, ffs_statfs, ffs_sync, ffs_vget, ffs_fhtovp,
	nullptr, ffs_vptofh, ffs_init, ffs_uninit, ffs_extattrctl, nullptr,
};

static struct vfsconf ufs_vfsconf = {VFS_VERSION, "ufs", &ufs_vfsops, -1, 0, 0, nullptr, {}};
static moduledata_t ufs_mod = {"ufs", vfs_modevent, &ufs_vfsconf};
DECLARE_MODULE(ufs, ufs_mod, SI_SUB_VFS, SI_ORDER_MIDDLE);
