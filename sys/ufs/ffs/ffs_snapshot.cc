// Snapshots: taken by a mount update (the file made, the groups' headers,
// superblock and summaries copied under a write suspension, the file's own
// blocks freed in its copied maps and listed past its image), read through
// their block maps (see ufs_bmap.cc), kept frozen while active (a write of
// the device first copies the old block into every snapshot sharing it, a
// freed block goes to a snapshot sharing it), made active again at mount,
// and turned back into plain files when they go.
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/lockmgr.h"
#include "sys/priority.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "geom/geom.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

MALLOC_DECLARE(M_UFSMNT);

static int snapdebug = 0;
SYSCTL_INT(_debug, OID_AUTO, snapdebug, CTLFLAG_RW, &snapdebug, 0, "");
static int collectsnapstats = 0;
SYSCTL_INT(_debug, OID_AUTO, collectsnapstats, CTLFLAG_RW, &collectsnapstats, 0, "");

// Blocks of the file system's image, the size of a snapshot file's image.
static int64_t snap_image_blocks(const superblock *fs)
{
	return (fs->fs_total_frags + fs->fs_fragsperblock - 1) / fs->fs_fragsperblock;
}

// A marker, or the file system's own block, is no block of the snapshot's.
// The markers are 1 and 2 whatever the fragments per block.
static bool snap_marker(const struct ufsmount *ump, int64_t p)
{
	return p == SNAPBLK_NOCOPY || p == SNAPBLK_SNAPSHOT || (p > 0 && p < (int64_t)ump->seqinc);
}

// Removes slot i of the superblock's list: later slots move down, the last
// used one is cleared.
static void snap_list_remove(struct ufsmount *ump, int i)
{
	superblock *fs = ump->fs;
	mtx_lock(&ump->ufs_lock);
	for (; i < FSMAXSNAP - 1 && fs->fs_snapshot_inos[i] != 0; i++)
		fs->fs_snapshot_inos[i] = fs->fs_snapshot_inos[i + 1];
	fs->fs_snapshot_inos[FSMAXSNAP - 1] = 0;
	if (i < FSMAXSNAP)
		fs->fs_snapshot_inos[i] = 0;
	fs->fs_dirty = 1;
	mtx_unlock(&ump->ufs_lock);
}

// The level-0 indirect block of the file over logical block lbn, 0 when
// there is none or the chain leaves the file system's data.
static int64_t snap_indir_frag(struct inode *ip, int64_t lbn)
{
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	int64_t b, count, P = ump->nindir;
	int level = ufs_indir_level(P, lbn, &b, &count);
	if (level == UFS_NIADDR)
		return 0;
	int64_t addr = ip_ib(ip, level);
	for (int l = level; l >= 1; l--) {
		if (!ffs_frag_run_ok(fs, addr, fs->fs_fragsperblock))
			return 0;
		count /= P;
		int64_t idx = (b / count) % P;
		struct buf *bp;
		if (bread(ump->devvp, frag_to_sector(fs, addr), fs->fs_blocksize, nullptr, &bp) != 0) {
			brelse(bp);
			return 0;
		}
		addr = ump->fstype == 1 ? ((const int32_t *)bp->b_data)[idx] : ((const int64_t *)bp->b_data)[idx];
		brelse(bp);
	}
	return ffs_frag_run_ok(fs, addr, fs->fs_fragsperblock) ? addr : 0;
}

// ---- taking a snapshot.

// The snapshot's own blocks: their writes copy nothing into the snapshots.
static int snap_bwrite(struct buf *bp)
{
	bp->b_flags |= B_SNAPOWN;
	return bwrite(bp);
}
static void snap_bawrite(struct buf *bp)
{
	bp->b_flags |= B_SNAPOWN;
	bawrite(bp);
}
static void snap_bdwrite(struct buf *bp)
{
	bp->b_flags |= B_SNAPOWN;
	bdwrite(bp);
}

// The active snapshots of one device. snap_lock serializes every change of
// their block maps (copies, claims, removal); the device vnode's interlock
// guards the list and the block list.
struct snapdata {
	TAILQ_HEAD(, inode) snap_head;   // oldest first
	int64_t snap_listsize;           // entries of snap_blklist, entry 0 included
	int64_t *snap_blklist;           // the newest snapshot's own blocks, ascending from entry 1
	struct lockmgr_lock snap_lock;
};

static int dopersistence = 0;
SYSCTL_INT(_debug, OID_AUTO, dopersistence, CTLFLAG_RW, &dopersistence, 0, "");

static struct snapdata *snapdata_of(struct vnode *devvp)
{
	return devvp->v_rdev == nullptr ? nullptr : (struct snapdata *)devvp->v_rdev->cdev_snapdata;
}

// The device's snapshot data, made on first use; returned with the
// device vnode's interlock held.
static struct snapdata *snapdata_get(struct vnode *devvp)
{
	VI_LOCK(devvp);
	struct snapdata *sn = snapdata_of(devvp);
	if (sn != nullptr)
		return sn;
	VI_UNLOCK(devvp);
	struct snapdata *n = (struct snapdata *)malloc(sizeof(*n), M_UFSMNT, M_WAITOK | M_ZERO);
	TAILQ_INIT(&n->snap_head);
	lockinit(&n->snap_lock, PVFS, "snaplk", hz / 20 + 1, (int)(LK_CANRECURSE | LK_NOSHARE));
	VI_LOCK(devvp);
	if ((sn = snapdata_of(devvp)) == nullptr) {
		devvp->v_rdev->cdev_snapdata = n;
		return n;
	}
	lockdestroy(&n->snap_lock);
	free(n, M_UFSMNT);
	return sn;
}

// Takes snap_lock; null (and nothing held) when the snapshots went while
// it was waited for.
static struct snapdata *snap_lock_take(struct vnode *devvp)
{
	for (;;) {
		VI_LOCK(devvp);
		struct snapdata *sn = snapdata_of(devvp);
		if (sn == nullptr) {
			VI_UNLOCK(devvp);
			return nullptr;
		}
		if (lockmgr(&sn->snap_lock, LK_EXCLUSIVE | LK_INTERLOCK | LK_SLEEPFAIL, VI_MTX(devvp), curthread) == 0)
			return sn;
	}
}

static void snap_lock_drop(struct snapdata *sn)
{
	lockmgr(&sn->snap_lock, LK_RELEASE, nullptr, curthread);
}

// The last snapshot went: the device has no snapshot data any more.
// Called with the interlock held, which it drops; no snap_lock held.
static void snapdata_free(struct vnode *devvp, struct snapdata *sn)
{
	devvp->v_rdev->cdev_snapdata = nullptr;
	devvp->v_vflag &= ~VV_COWCHECK;
	int64_t *list = sn->snap_blklist;
	sn->snap_blklist = nullptr;
	sn->snap_listsize = 0;
	// Waiters wake to find the data gone.
	lockmgr(&sn->snap_lock, LK_DRAIN | LK_INTERLOCK, VI_MTX(devvp), curthread);
	lockmgr(&sn->snap_lock, LK_RELEASE, nullptr, curthread);
	lockdestroy(&sn->snap_lock);
	free(sn, M_UFSMNT);
	free(list, M_UFSMNT);
}

// Installs a block list (entry 0 its count) on the device, freeing the old.
static void snap_install_list(struct vnode *devvp, struct snapdata *sn, int64_t *list)
{
	VI_LOCK(devvp);
	int64_t *old = sn->snap_blklist;
	sn->snap_blklist = list;
	sn->snap_listsize = list[0];
	VI_UNLOCK(devvp);
	free(old, M_UFSMNT);
}

// Sorts entries [1, n) of a block list and drops repeats: the new count.
static int64_t snap_sort_list(int64_t *list, int64_t n)
{
	for (int64_t i = 2; i < n; i++) {
		int64_t v = list[i], j = i;
		for (; j > 1 && list[j - 1] > v; j--)
			list[j] = list[j - 1];
		list[j] = v;
	}
	int64_t c = n > 1 ? 2 : n;
	for (int64_t i = 2; i < n; i++)
		if (list[i] != list[c - 1])
			list[c++] = list[i];
	return c;
}

// The list every device with snapshots starts from: the superblock,
// summary and group headers, whose writes the newest snapshot has copies
// for. Sorted: the search halves it.
static int64_t *snap_prelim_list(const struct ufsmount *ump)
{
	const superblock *fs = ump->fs;
	int64_t bsize = fs->fs_blocksize;
	int64_t sumblocks = ((int64_t)fs->fs_summary_size + bsize - 1) / bsize;
	int64_t n = 1 + 1 + sumblocks + fs->fs_ngroups;
	int64_t *list = (int64_t *)malloc((size_t)n * sizeof(int64_t), M_UFSMNT, M_WAITOK);
	int64_t c = 1;
	list[c++] = ump->sbloc_found >> fs->fs_block_shift;
	for (int64_t i = 0; i < sumblocks; i++)
		list[c++] = (fs->fs_summary_frag >> fs->fs_fpb_shift) + i;
	for (int64_t g = 0; g < fs->fs_ngroups; g++)
		list[c++] = group_header_frag(fs, g) >> fs->fs_fpb_shift;
	list[0] = c = snap_sort_list(list, c);
	return list;
}

// The kernel's credential: the snapshot's own allocations are the file
// system's, not the caller's.
static struct ucred *kcred() { return proc0.p_ucred; }

static int64_t snap_ind_get(const struct inode *ip, const void *base, int64_t i)
{
	return ip_ufs1(ip) ? ((const int32_t *)base)[i] : ((const int64_t *)base)[i];
}
static void snap_ind_set(const struct inode *ip, void *base, int64_t i, int64_t v)
{
	if (ip_ufs1(ip))
		((int32_t *)base)[i] = (int32_t)v;
	else
		((int64_t *)base)[i] = v;
}

// Bytes of the device read around the buffer cache, so that no buffer the
// caller holds is waited for; what lies past the medium (the file system's
// last block may be partial) reads as zeros.
static int snap_dev_read(struct ufsmount *ump, int64_t off, int64_t len, void *dst)
{
	bzero(dst, (size_t)len);
	int64_t n = off >= ump->mediasize ? 0 : len < ump->mediasize - off ? len : ump->mediasize - off;
	n &= ~(int64_t)511;
	if (n <= 0)
		return 0;
	int error = 0;
	void *data = g_read_data(ump->consumer, (off_t)off, (off_t)n, &error);
	if (data == nullptr)
		return error != 0 ? error : EIO;
	bcopy(data, dst, (size_t)n);
	free(data, M_GEOM);
	return 0;
}

// Block lbn of the file system as the device holds it.
static int readblock(struct vnode *vp, struct buf *bp, int64_t lbn)
{
	return snap_dev_read(VTOI(vp)->ufsmount, lbn * VTOI(vp)->fs->fs_blocksize, bp->b_bcount, bp->b_data);
}

// The snapshot's pointer for logical block lbn: in its inode below the
// direct blocks, else in its level-0 indirect block (*ibpp, locked; the
// caller writes or releases it). The indirect blocks were all made when
// the file was sized.
static int snap_ptr(struct vnode *vp, int64_t lbn, struct buf **ibpp, int64_t *val)
{
	struct inode *ip = VTOI(vp);
	*ibpp = nullptr;
	if (lbn < UFS_NDADDR) {
		*val = ip_db(ip, (int)lbn);
		return 0;
	}
	int error = ffs_balloc(vp, lbn * ip->fs->fs_blocksize, ip->fs->fs_blocksize, kcred(), BA_METAONLY, ibpp);
	if (error != 0)
		return error;
	*val = snap_ind_get(ip, (*ibpp)->b_data, (lbn - UFS_NDADDR) % (int64_t)ip->ufsmount->nindir);
	return 0;
}

static void snap_ptr_set(struct vnode *vp, int64_t lbn, struct buf *ibp, int64_t v)
{
	struct inode *ip = VTOI(vp);
	if (ibp == nullptr) {
		ip_set_db(ip, (int)lbn, v);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	} else
		snap_ind_set(ip, ibp->b_data, (lbn - UFS_NDADDR) % (int64_t)ip->ufsmount->nindir, v);
}

// The snapshot's buffer of a block it has its own copy of. A marker where
// a copy should be (a free map calling the block free) is refused: the
// buffer would lie over the start of the disk.
static int snap_copy_buf(struct vnode *vp, int64_t lbn, bool read, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	*bpp = nullptr;
	struct buf *ibp;
	int64_t v;
	int error = snap_ptr(vp, lbn, &ibp, &v);
	if (ibp != nullptr)
		brelse(ibp);
	if (error != 0)
		return error;
	if (v != 0 && (v < fs->fs_fragsperblock || !ffs_frag_run_ok(fs, v, fs->fs_fragsperblock)))
		return EIO;
	return ffs_balloc(vp, lbn * fs->fs_blocksize, fs->fs_blocksize, kcred(), read ? BA_CLRBUF : 0, bpp);
}

// Copies group g's header into the snapshot and marks the blocks the
// group had free as never to be copied; a block marked so and in use
// since is shared again. Pass 1 runs with writes going on (the group's
// bit says the copy still holds), pass 2 under the suspension.
static int cgaccount(int64_t g, struct vnode *vp, int pass)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	int64_t fpb = fs->fs_fragsperblock, bsize = fs->fs_blocksize, P = ump->nindir;
	struct buf *cbp;
	int error = bread(ump->devvp, frag_to_sector(fs, group_header_frag(fs, g)), fs->fs_cg_size, nullptr, &cbp);
	if (error != 0) {
		brelse(cbp);
		return error;
	}
	if (!ffs_cg_ok(fs, (const cg_header *)cbp->b_data, g, fs->fs_cg_size)) {
		brelse(cbp);
		return EIO;
	}
	// Set while the header's buffer is held: a change after this copy
	// clears it again.
	mtx_lock(&ump->ufs_lock);
	if (ump->active_groups != nullptr)
		setbit(ump->active_groups, g);
	mtx_unlock(&ump->ufs_lock);
	uint32_t susp = pass == 2 ? B_VALIDSUSPWRT : 0;
	struct buf *bp;
	if ((error = snap_copy_buf(vp, group_header_frag(fs, g) >> fs->fs_fpb_shift, false, &bp)) != 0) {
		brelse(cbp);
		return error;
	}
	bcopy(cbp->b_data, bp->b_data, (size_t)fs->fs_cg_size);
	if (fs->fs_cg_size < bsize)
		bzero(bp->b_data + fs->fs_cg_size, (size_t)(bsize - fs->fs_cg_size));
	brelse(cbp);
	bp->b_flags |= susp;
	const cg_header *cgp = (const cg_header *)bp->b_data;
	const uint8_t *map = (const uint8_t *)cgp + cgp->cg_blkmap_off;
	int64_t blocks = snap_image_blocks(fs);
	int64_t len = (fs->fs_frags_per_group + fpb - 1) / fpb;
	int64_t base = g * fs->fs_frags_per_group / fpb;
	if (base + len >= blocks)
		len = blocks - base - 1;
	struct buf *ibp = nullptr;
	int64_t ibase = -1;
	for (int64_t loc = 0; loc < len && error == 0; loc++) {
		int64_t lbn = base + loc;
		bool freeblk = true;
		for (int64_t f = loc * fpb; f < loc * fpb + fpb && freeblk; f++)
			freeblk = (map[f / 8] & (1 << (f % 8))) != 0;
		int64_t v;
		if (lbn < UFS_NDADDR) {
			v = ip_db(ip, (int)lbn);
		} else {
			if (ibp == nullptr || (lbn - UFS_NDADDR) / P != ibase) {
				if (ibp != nullptr)
					snap_bawrite(ibp);
				if ((error = snap_ptr(vp, lbn, &ibp, &v)) != 0)
					break;
				ibase = (lbn - UFS_NDADDR) / P;
				ibp->b_flags |= susp;
			}
			v = snap_ind_get(ip, ibp->b_data, (lbn - UFS_NDADDR) % P);
		}
		int64_t nv = v;
		if (freeblk && v == 0)
			nv = SNAPBLK_NOCOPY;
		else if (!freeblk && v == SNAPBLK_NOCOPY)
			nv = 0;
		if (nv != v)
			snap_ptr_set(vp, lbn, lbn < UFS_NDADDR ? nullptr : ibp, nv);
	}
	if (ibp != nullptr)
		snap_bawrite(ibp);
	snap_bawrite(bp);
	return error;
}

// The copied maps of the snapshot being made: the blocks it uses itself
// are free in its view. The superblock and summary copies are the
// caller's, written once the walk is done.
struct snap_maps {
	struct vnode *vp;
	superblock *sb;
	uint8_t *sum;
	int64_t sum_off;  // byte of the summary area inside sum
	int64_t *list;
	int64_t count, size;
	struct inode *xp;  // the inode whose pointers are walked
	int64_t marker;    // what its blocks become in the snapshot's map
	const struct snap_acct *acct;
};

// The accounting family: each walks a run of block pointers of m->xp
// (lblkno the logical block of the first, -1 for indirect blocks) and acts
// on the snapshot being made; one member per pointer width.
template <class T> using acct_fn = int (*)(struct snap_maps *m, const T *first, const T *last, int64_t lblkno);
struct snap_acct {
	acct_fn<int32_t> ufs1;
	acct_fn<int64_t> ufs2;
};

// The free runs shorter than a block inside block b of a group's map,
// counted into its fragment-run summary with sign cnt.
static void snap_fragacct(const superblock *fs, cg_header *cgp, const uint8_t *map, int64_t b, int cnt)
{
	int run = 0;
	for (int64_t i = 0; i <= fs->fs_fragsperblock; i++) {
		if (i < fs->fs_fragsperblock && (map[(b + i) / 8] & (1 << ((b + i) % 8)))) {
			run++;
			continue;
		}
		if (run > 0 && run < fs->fs_fragsperblock)
			cgp->cg_frag_runs[run] += cnt;
		run = 0;
	}
}

// The snapshot's copy of group g's header, checked.
static int snap_copy_cg(struct snap_maps *m, int64_t g, struct buf **bpp)
{
	const superblock *fs = VTOI(m->vp)->fs;
	int error = snap_copy_buf(m->vp, group_header_frag(fs, g) >> fs->fs_fpb_shift, true, bpp);
	if (error != 0) {
		if (*bpp != nullptr)
			brelse(*bpp);
		*bpp = nullptr;
		return error;
	}
	if (!ffs_cg_ok(fs, (const cg_header *)(*bpp)->b_data, g, fs->fs_cg_size)) {
		brelse(*bpp);
		*bpp = nullptr;
		return EIO;
	}
	return 0;
}

static void snap_copy_count(struct snap_maps *m, int64_t g, int ndir, int nbfree, int nifree, int nffree)
{
	superblock *c = m->sb;
	c->fs_totals[FS_TOTAL_NDIR] += ndir;
	c->fs_totals[FS_TOTAL_NBFREE] += nbfree;
	c->fs_totals[FS_TOTAL_NIFREE] += nifree;
	c->fs_totals[FS_TOTAL_NFFREE] += nffree;
	if (c->fs_magic_number == UFS1_MAGIC)
		for (int i = 0; i < 4; i++)
			c->fs_v1_totals[i] = (int32_t)c->fs_totals[i];
	int64_t at = m->sum_off + g * (int64_t)sizeof(group_summary);
	group_summary cs;
	bcopy(m->sum + at, &cs, sizeof(cs));
	cs.cs_ndir += ndir;
	cs.cs_nbfree += nbfree;
	cs.cs_nifree += nifree;
	cs.cs_nffree += nffree;
	bcopy(&cs, m->sum + at, sizeof(cs));
}

// Frees nfr fragments from b in the snapshot's copied maps: a whole block,
// or a file's tail inside one.
static int snap_copy_free_frags(struct snap_maps *m, int64_t b, int64_t nfr)
{
	struct inode *ip = VTOI(m->vp);
	const superblock *fs = ip->fs;
	int64_t fpb = fs->fs_fragsperblock;
	if (b < 0 || nfr <= 0 || nfr > fpb || (b % fpb) + nfr > fpb || b + nfr > fs->fs_total_frags)
		return EIO;
	int64_t g = frag_to_group(fs, b);
	struct buf *bp;
	int error = snap_copy_cg(m, g, &bp);
	if (error != 0)
		return error;
	cg_header *cgp = (cg_header *)bp->b_data;
	uint8_t *map = (uint8_t *)cgp + cgp->cg_blkmap_off;
	int64_t rel = b - group_base(fs, g), blk = rel / fpb * fpb;
	// Only space wholly in use is given back: a block allocated after the
	// maps were copied is free there.
	for (int64_t f = rel; f < rel + nfr; f++) {
		if (map[f / 8] & (1 << (f % 8))) {
			brelse(bp);
			return 0;
		}
	}
	snap_fragacct(fs, cgp, map, blk, -1);
	for (int64_t f = rel; f < rel + nfr; f++)
		map[f / 8] |= (uint8_t)(1 << (f % 8));
	snap_fragacct(fs, cgp, map, blk, 1);
	bool whole = true;
	for (int64_t f = blk; f < blk + fpb && whole; f++)
		whole = (map[f / 8] & (1 << (f % 8))) != 0;
	int nbfree = 0, nffree = (int)nfr;
	if (whole) {
		// The block is whole again: a free block, not fragments.
		nbfree = 1;
		nffree -= (int)fpb;
		(void)ffs_clusteracct_cg(fs, cgp, blk / fpb, 1);
	}
	cgp->cg_totals.cs_nbfree += nbfree;
	cgp->cg_totals.cs_nffree += nffree;
	snap_bawrite(bp);
	snap_copy_count(m, g, 0, nbfree, 0, nffree);
	return 0;
}

static int snap_copy_free(struct snap_maps *m, int64_t b)
{
	const superblock *fs = VTOI(m->vp)->fs;
	if (b % fs->fs_fragsperblock != 0)
		return EIO;
	return snap_copy_free_frags(m, b, fs->fs_fragsperblock);
}

// Frees the inode in the snapshot's copied maps (one free there stays so).
static int snap_copy_freefile(struct snap_maps *m, uint32_t ino, int mode)
{
	const superblock *fs = VTOI(m->vp)->fs;
	int64_t g = ino_to_group(fs, ino);
	struct buf *bp;
	int error = snap_copy_cg(m, g, &bp);
	if (error != 0)
		return error;
	cg_header *cgp = (cg_header *)bp->b_data;
	int64_t idx = ino % (uint32_t)fs->fs_inodes_per_group;
	if (cgp->cg_inomap_off < (int32_t)sizeof(cg_header) ||
	    (int64_t)cgp->cg_inomap_off + (fs->fs_inodes_per_group + 7) / 8 > fs->fs_cg_size) {
		brelse(bp);
		return EIO;
	}
	uint8_t *map = (uint8_t *)cgp + cgp->cg_inomap_off;
	if ((map[idx / 8] & (1 << (idx % 8))) == 0) {
		brelse(bp);
		return 0;
	}
	map[idx / 8] &= (uint8_t)~(1 << (idx % 8));
	if (idx < cgp->cg_inode_rotor)
		cgp->cg_inode_rotor = (int32_t)idx;
	int ndir = (mode & UFS_IFMT) == UFS_IFDIR ? -1 : 0;
	cgp->cg_totals.cs_nifree++;
	cgp->cg_totals.cs_ndir += ndir;
	snap_bawrite(bp);
	snap_copy_count(m, g, ndir, 0, 1, 0);
	return 0;
}

// One pointer of the snapshot's own map: its logical block (-1 for an
// indirect block) joins the list, its block is freed in the copied maps.
static int mapacct_one(struct snap_maps *m, int64_t lbn, int64_t b)
{
	if (b == 0 || b == SNAPBLK_NOCOPY)
		return 0;
	const superblock *fs = VTOI(m->vp)->fs;
	if (lbn >= 0 && m->marker == SNAPBLK_SNAPSHOT && b != SNAPBLK_SNAPSHOT) {
		if (m->count >= m->size) {
			printf("ffs_snapshot: list too small\n");
			return EIO;
		}
		m->list[m->count++] = lbn;
	}
	if (b == SNAPBLK_SNAPSHOT)
		b = lbn << fs->fs_fpb_shift;
	return snap_copy_free(m, b);
}

// One pointer of another file: the new snapshot keeps no copy of the
// block it names (the file is emptied in the new one's view).
static int snapacct_one(struct snap_maps *m, int64_t b, const char *who)
{
	const superblock *fs = VTOI(m->vp)->fs;
	if (b <= SNAPBLK_SNAPSHOT)
		return 0;
	int64_t t = b >> fs->fs_fpb_shift;
	if (b >= fs->fs_total_frags || t >= snap_image_blocks(fs)) {
		printf("%s: bad block %jd of inode %u\n", who, (intmax_t)b, m->xp->number);
		return EIO;
	}
	struct buf *ibp;
	int64_t v;
	int error = snap_ptr(m->vp, t, &ibp, &v);
	if (error != 0)
		return error;
	// A block allocated to the new snapshot after the older one took it
	// back is free in the new one's maps: it stays so.
	if (v == SNAPBLK_NOCOPY && m->marker == SNAPBLK_SNAPSHOT) {
		if (ibp != nullptr)
			brelse(ibp);
		return 0;
	}
	// A copy of its own where another file has the block: the image is
	// not one this code made; refused rather than the copy lost.
	if (v != 0) {
		if (ibp != nullptr)
			brelse(ibp);
		printf("%s: bad block %jd of inode %u\n", who, (intmax_t)b, m->xp->number);
		return EIO;
	}
	snap_ptr_set(m->vp, t, ibp, m->marker);
	if (ibp != nullptr)
		snap_bdwrite(ibp);
	return 0;
}

// What the two formats differ in: the width of a block pointer, the
// dinode, and the names the family's messages go by.
template <class T> struct snap_fmt;
template <> struct snap_fmt<int32_t> {
	using dinode = dinode_v1;
	static constexpr const char *snapacct = "snapacct_ufs1", *indiracct = "indiracct_ufs1";
	static const dinode *of(const struct inode *ip) { return ip->dinode.v1; }
	static acct_fn<int32_t> fn(const struct snap_acct *a) { return a->ufs1; }
};
template <> struct snap_fmt<int64_t> {
	using dinode = dinode_v2;
	static constexpr const char *snapacct = "snapacct_ufs2", *indiracct = "indiracct_ufs2";
	static const dinode *of(const struct inode *ip) { return ip->dinode.v2; }
	static acct_fn<int64_t> fn(const struct snap_acct *a) { return a->ufs2; }
};

template <class T> static int snapacct_run(struct snap_maps *m, const T *p, const T *last)
{
	int error = 0;
	for (; p < last && error == 0; p++)
		error = snapacct_one(m, *p, snap_fmt<T>::snapacct);
	return error;
}

template <class T> static int mapacct_run(struct snap_maps *m, const T *p, const T *last, int64_t lblkno)
{
	int error = 0;
	for (; p < last && error == 0; p++, lblkno += lblkno == -1 ? 0 : 1)
		error = mapacct_one(m, lblkno, *p);
	return error;
}

static int snapacct_ufs1(struct snap_maps *m, const int32_t *p, const int32_t *last, int64_t)
{
	return snapacct_run(m, p, last);
}
static int snapacct_ufs2(struct snap_maps *m, const int64_t *p, const int64_t *last, int64_t)
{
	return snapacct_run(m, p, last);
}
static int mapacct_ufs1(struct snap_maps *m, const int32_t *p, const int32_t *last, int64_t lblkno)
{
	return mapacct_run(m, p, last, lblkno);
}
static int mapacct_ufs2(struct snap_maps *m, const int64_t *p, const int64_t *last, int64_t lblkno)
{
	return mapacct_run(m, p, last, lblkno);
}
// A file unlinked while open: its blocks are neither copied nor kept by
// the snapshot, and freed in its copied maps.
static int fullacct_ufs1(struct snap_maps *m, const int32_t *p, const int32_t *last, int64_t lblkno)
{
	int error = snapacct_run(m, p, last);
	return error != 0 ? error : mapacct_run(m, p, last, lblkno);
}
static int fullacct_ufs2(struct snap_maps *m, const int64_t *p, const int64_t *last, int64_t lblkno)
{
	int error = snapacct_run(m, p, last);
	return error != 0 ? error : mapacct_run(m, p, last, lblkno);
}

static const struct snap_acct snapacct = {snapacct_ufs1, snapacct_ufs2};
static const struct snap_acct mapacct = {mapacct_ufs1, mapacct_ufs2};
static const struct snap_acct fullacct = {fullacct_ufs1, fullacct_ufs2};

static int indiracct_ufs1(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks);
static int indiracct_ufs2(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks);
template <class T>
static int indiracct_of(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks)
{
	if constexpr (sizeof(T) == sizeof(int32_t))
		return indiracct_ufs1(m, level, blkno, lbn, rlbn, remblks, blocks);
	else
		return indiracct_ufs2(m, level, blkno, lbn, rlbn, remblks, blocks);
}

// The entries of one indirect block of the walked inode at a level: lbn
// its logical number, rlbn the first data block under it, blocks what
// each entry maps (1 at level 0).
template <class T>
static int indiracct(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks)
{
	struct inode *ip = m->xp;
	const superblock *fs = ip->fs;
	int64_t P = ip->ufsmount->nindir, bsize = fs->fs_blocksize;
	const char *who = snap_fmt<T>::indiracct;
	if (blkno == 0) {
		if (m->marker == SNAPBLK_NOCOPY)
			return 0;
		// A snapshot has every indirect block it needs.
		printf("%s: missing indir of inode %u\n", who, ip->number);
		return EIO;
	}
	struct indir_step path[UFS_NIADDR + 2];
	int steps;
	int error = ufs_getlbns(ip->vnode, rlbn, path, &steps);
	if (error != 0)
		return error;
	if (steps < 2 || path[steps - 1 - level].step_lbn != lbn) {
		printf("%s: botched params\n", who);
		return EIO;
	}
	if (blkno <= SNAPBLK_SNAPSHOT || !ffs_frag_run_ok(fs, blkno, fs->fs_fragsperblock)) {
		printf("%s: bad indir %jd of inode %u\n", who, (intmax_t)blkno, ip->number);
		return EIO;
	}
	struct buf *bp;
	if ((error = bread(ip->ufsmount->devvp, frag_to_sector(fs, blkno), (int)bsize, nullptr, &bp)) != 0) {
		brelse(bp);
		return error;
	}
	int64_t last = (remblks + blocks - 1) / blocks;
	if (last > P)
		last = P;
	T *bap = (T *)malloc((size_t)last * sizeof(T), M_DEVBUF, M_WAITOK);
	bcopy(bp->b_data, bap, (size_t)last * sizeof(T));
	brelse(bp);
	error = snap_fmt<T>::fn(m->acct)(m, bap, bap + last, level == 0 ? rlbn : -1);
	int64_t sub = blocks / P;
	lbn++;
	for (int64_t i = 0; level > 0 && i < last && error == 0; i++) {
		error = indiracct_of<T>(m, level - 1, bap[i], lbn, rlbn, remblks, sub);
		rlbn += blocks;
		lbn -= blocks;
		remblks -= blocks;
	}
	free(bap, M_DEVBUF);
	return error;
}

static int indiracct_ufs1(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks)
{
	return indiracct<int32_t>(m, level, blkno, lbn, rlbn, remblks, blocks);
}
static int indiracct_ufs2(struct snap_maps *m, int level, int64_t blkno, int64_t lbn, int64_t rlbn, int64_t remblks,
    int64_t blocks)
{
	return indiracct<int64_t>(m, level, blkno, lbn, rlbn, remblks, blocks);
}

// A file taken out of the new snapshot's view: its inode in the new one's
// copy of the inode block emptied (a snapshot's name stays, a plain empty
// file), then the accounting applied to each of its pointers: for the new
// snapshot itself its blocks are freed in the copied maps and listed, for
// an older one they are marked as a snapshot's.
template <class T> static int expunge(struct snap_maps *m)
{
	using fmt = snap_fmt<T>;
	struct vnode *vp = m->vp;
	struct inode *ip = m->xp;
	const superblock *fs = ip->fs;
	struct thread *td = curthread;
	int64_t bsize = fs->fs_blocksize, P = ip->ufsmount->nindir;
	int64_t lbn = ino_to_frag(fs, ip->number) >> fs->fs_fpb_shift;
	struct buf *ibp;
	int64_t v;
	int cow = td->td_pflags & TDP_COWINPROGRESS;
	td->td_pflags |= TDP_COWINPROGRESS;
	int error = snap_ptr(vp, lbn, &ibp, &v);
	td->td_pflags = (td->td_pflags & ~TDP_COWINPROGRESS) | cow;
	if (ibp != nullptr)
		brelse(ibp);
	if (error != 0)
		return error;
	struct buf *bp;
	if ((error = snap_copy_buf(vp, lbn, v != 0, &bp)) != 0) {
		if (bp != nullptr)
			brelse(bp);
		return error;
	}
	if (v == 0 && (error = readblock(vp, bp, lbn)) != 0) {
		brelse(bp);
		return error;
	}
	auto *dp = (typename fmt::dinode *)(bp->b_data + (size_t)ino_in_block(fs, ip->number) * sizeof(typename fmt::dinode));
	if (m->marker == SNAPBLK_NOCOPY)
		dp->dino_mode = 0;
	dp->dino_size = 0;
	dp->dino_blocks = 0;
	dp->dino_flags &= ~SF_SNAPSHOT;
	bzero(dp->dino_direct, sizeof(dp->dino_direct));
	bzero(dp->dino_indirect, sizeof(dp->dino_indirect));
	snap_bdwrite(bp);
	acct_fn<T> acct = fmt::fn(m->acct);
	// The inode's pointers as they stand (the walk changes only the
	// snapshot's map).
	T db[UFS_NDADDR], ib[UFS_NIADDR];
	bcopy(fmt::of(ip)->dino_direct, db, sizeof(db));
	bcopy(fmt::of(ip)->dino_indirect, ib, sizeof(ib));
	if ((error = acct(m, db, db + UFS_NDADDR, 0)) != 0 || (error = acct(m, ib, ib + UFS_NIADDR, -1)) != 0)
		return error;
	int64_t remain = (int64_t)((ip->size + (uint64_t)bsize - 1) / (uint64_t)bsize) - UFS_NDADDR;
	int64_t blocks = 1, ilbn = -UFS_NDADDR, rlbn = UFS_NDADDR;
	for (int l = 0; l < UFS_NIADDR && error == 0 && remain > 0; l++) {
		error = indiracct_of<T>(m, l, ib[l], ilbn, rlbn, remain, blocks);
		blocks *= P;
		ilbn -= blocks + 1;
		remain -= blocks;
		rlbn += blocks;
	}
	return error;
}

static int expunge_ufs1(struct snap_maps *m) { return expunge<int32_t>(m); }
static int expunge_ufs2(struct snap_maps *m) { return expunge<int64_t>(m); }

static int snap_expunge(struct snap_maps *m, const struct snap_acct *acct)
{
	m->acct = acct;
	return ip_ufs1(m->xp) ? expunge_ufs1(m) : expunge_ufs2(m);
}

// One open file with no name left leaves the new snapshot's view: its
// inode and its blocks are free in the copied maps. A fragment tail is
// freed as such, its pointer out of the walk meanwhile.
static int snap_expunge_file(struct snap_maps *m, struct inode *xp)
{
	const superblock *fs = xp->fs;
	int64_t bsize = fs->fs_blocksize;
	int error = 0;
	if (ffs_checkfreefile(xp->fs, m->vp, xp->number))
		return 0;
	int64_t loc = (int64_t)((xp->size + (uint64_t)bsize - 1) / (uint64_t)bsize) - 1, tail = 0;
	if (loc >= 0 && loc < UFS_NDADDR) {
		int64_t len = (int64_t)(xp->size & (uint64_t)fs->fs_qblock_mask);
		len = (len + fs->fs_fragsize - 1) / fs->fs_fragsize * fs->fs_fragsize;
		int64_t b = ip_db(xp, (int)loc);
		if (len != 0 && len < bsize && b > SNAPBLK_SNAPSHOT) {
			if ((error = snap_copy_free_frags(m, b, len / fs->fs_fragsize)) != 0)
				return error;
			tail = b;
			ip_set_db(xp, (int)loc, 0);
		}
	}
	m->xp = xp;
	error = snap_expunge(m, &fullacct);
	if (tail != 0)
		ip_set_db(xp, (int)loc, tail);
	if (error == 0)
		error = snap_copy_freefile(m, xp->number, xp->mode);
	return error;
}

// The critical phase's walk of the mount's vnodes for open unlinked files;
// *count grows by one for each expunged (each may add to the block list).
static int snap_expunge_unlinked(struct snap_maps *m, int64_t *count)
{
	struct vnode *svp = m->vp;
	struct mount *mp = svp->v_mount;
	struct thread *td = curthread;
	struct vnode *mvp = nullptr;
	int error = 0;
	MNT_ILOCK(mp);
restart:
	for (struct vnode *xvp = __mnt_vnode_first(&mvp, mp); xvp != nullptr && error == 0;
	     xvp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(xvp);
		if ((xvp->v_iflag & VI_DOOMED) || xvp->v_type == VNON || xvp == svp || xvp->v_data == nullptr ||
		    (xvp->v_usecount == 0 && (xvp->v_iflag & (VI_INACTIVEDUE | VI_INACTIVATING)) == 0) ||
		    (VTOI(xvp)->file_flags & SF_SNAPSHOT)) {
			VI_UNLOCK(xvp);
			continue;
		}
		MNT_IUNLOCK(mp);
		vholdl(xvp);
		if (vn_lock(xvp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td) != 0) {
			vdrop(xvp);
			MNT_ILOCK(mp);
			__mnt_vnode_markerfree(&mvp, mp);
			goto restart;
		}
		VI_LOCK(xvp);
		bool idle = xvp->v_usecount == 0 && (xvp->v_iflag & (VI_INACTIVEDUE | VI_INACTIVATING)) == 0;
		VI_UNLOCK(xvp);
		struct vattr va;
		if (!idle && !(VOP_GETATTR(xvp, &va, td->td_ucred, td) == 0 && va.va_nlink > 0)) {
			if (snapdebug)
				vn_printf(xvp, "ffs_snapshot: busy vnode ");
			if ((error = snap_expunge_file(m, VTOI(xvp))) == 0)
				(*count)++;
		}
		VOP_UNLOCK(xvp, 0, td);
		vdrop(xvp);
		MNT_ILOCK(mp);
	}
	__mnt_vnode_markerfree(&mvp, mp);
	MNT_IUNLOCK(mp);
	return error;
}

// The older snapshots of the superblock's list leave the new one's view.
static int snap_expunge_older(struct snap_maps *m, int slot)
{
	struct inode *ip = VTOI(m->vp);
	struct ufsmount *ump = ip->ufsmount;
	struct thread *td = curthread;
	int error = 0;
	for (int i = 0; i < FSMAXSNAP && error == 0; i++) {
		int32_t ino = ump->fs->fs_snapshot_inos[i];
		if (ino == 0)
			break;
		if (i == slot || (uint32_t)ino == ip->number)
			continue;
		struct vnode *xvp;
		if ((error = ffs_vgetf(ip->vnode->v_mount, (uint32_t)ino, (int)LK_EXCLUSIVE, &xvp, td)) != 0)
			break;
		if (xvp->v_type == VREG && (VTOI(xvp)->file_flags & SF_SNAPSHOT)) {
			m->xp = VTOI(xvp);
			error = snap_expunge(m, &snapacct);
		}
		vput(xvp);
	}
	return error;
}

// Writes bytes at off of the snapshot file through its own blocks.
static int snap_write(struct vnode *vp, int64_t off, const void *src, int64_t len)
{
	struct inode *ip = VTOI(vp);
	int64_t bsize = ip->fs->fs_blocksize;
	const char *p = (const char *)src;
	while (len > 0) {
		int64_t boff = off % bsize, n = bsize - boff < len ? bsize - boff : len;
		struct buf *bp;
		int error = ffs_balloc(vp, off, (int)n, kcred(), BA_CLRBUF, &bp);
		if (error != 0)
			return error;
		bcopy(p, bp->b_data + boff, (size_t)n);
		if ((uint64_t)(off + n) > ip->size) {
			ip_set_size(ip, (uint64_t)(off + n));
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		}
		if ((error = snap_bwrite(bp)) != 0)
			return error;
		off += n;
		p += n;
		len -= n;
	}
	return 0;
}

// Sizes the new file to the image: its last block, every indirect block,
// and its own blocks for the superblock, summaries and group headers.
static int snap_size(struct vnode *vp, struct ucred *cred)
{
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	struct ufsmount *ump = ip->ufsmount;
	int64_t bsize = fs->fs_blocksize, P = ump->nindir, blocks = snap_image_blocks(fs);
	struct buf *bp;
	int error = ffs_balloc(vp, (blocks - 1) * bsize, (int)bsize, cred, 0, &bp);
	if (error != 0)
		return error;
	ip_set_size(ip, (uint64_t)(blocks * bsize));
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	if ((error = readblock(vp, bp, blocks - 1)) != 0) {
		brelse(bp);
		return error;
	}
	snap_bawrite(bp);
	// The indirect blocks reach past the image over the room its block
	// list may take, so that writing the list needs none.
	int64_t listmax = fs->fs_ngroups + ((int64_t)fs->fs_summary_size + bsize - 1) / bsize + 23;
	int64_t end = blocks + (listmax * (int64_t)sizeof(int64_t) + bsize - 1) / bsize;
	for (int64_t lbn = UFS_NDADDR; lbn < end; lbn += P) {
		if ((error = ffs_balloc(vp, lbn * bsize, (int)bsize, cred, BA_METAONLY, &bp)) != 0)
			return error;
		snap_bawrite(bp);
	}
	int64_t sumblocks = ((int64_t)fs->fs_summary_size + bsize - 1) / bsize;
	for (int64_t i = -1; i < sumblocks + fs->fs_ngroups; i++) {
		int64_t lbn = i < 0 ? ump->sbloc_found >> fs->fs_block_shift
		    : i < sumblocks ? (fs->fs_summary_frag >> fs->fs_fpb_shift) + i
		    : group_header_frag(fs, i - sumblocks) >> fs->fs_fpb_shift;
		if (lbn >= blocks)
			return EIO;
		if ((error = ffs_balloc(vp, lbn * bsize, (int)bsize, cred, 0, &bp)) != 0)
			return error;
		snap_bawrite(bp);
	}
	return 0;
}

// Ends the critical phase's copies: the superblock and the summary area
// as they stand now, into the snapshot's blocks for them (not yet written:
// the self-expunge still changes them).
struct snap_copies {
	uint8_t *sb;      // fs_sb_size bytes
	uint8_t *sum;     // the summary area's whole blocks
	int64_t sum_len;
	int64_t sum_off;  // byte of the summaries inside sum
};

static void snap_copies_free(struct snap_copies *c)
{
	free(c->sb, M_DEVBUF);
	free(c->sum, M_DEVBUF);
	c->sb = c->sum = nullptr;
}

static int snap_copy_super(struct vnode *vp, struct snap_copies *cp)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	int64_t bsize = fs->fs_blocksize;
	cp->sb = (uint8_t *)malloc((size_t)fs->fs_sb_size, M_DEVBUF, M_WAITOK | M_ZERO);
	bcopy(fs, cp->sb, (size_t)fs->fs_sb_size);
	superblock *c = (superblock *)cp->sb;
	if (c->fs_magic_number == UFS1_MAGIC) {
		c->fs_v1_time = (int32_t)time_second;
		for (int i = 0; i < 4; i++)
			c->fs_v1_totals[i] = (int32_t)c->fs_totals[i];
		c->fs_max_filesize = (uint64_t)ump->savedmaxfilesize;
	}
	c->fs_write_time = time_second;
	c->fs_dirty = 0;
	c->fs_readonly = 0;
	if ((c->fs_state_flags & (FSF_UNCLEAN | FSF_NEEDS_FSCK)) == 0)
		c->fs_clean_flag = 1;
	// The summary area's blocks as the device has them, the summaries as
	// memory has them.
	int64_t first = fs->fs_summary_frag >> fs->fs_fpb_shift;
	int64_t sumblocks = (((fs->fs_summary_frag & (fs->fs_fragsperblock - 1)) * fs->fs_fragsize) +
	    (int64_t)fs->fs_summary_size + bsize - 1) / bsize;
	cp->sum_len = sumblocks * bsize;
	cp->sum = (uint8_t *)malloc((size_t)cp->sum_len, M_DEVBUF, M_WAITOK | M_ZERO);
	int error = snap_dev_read(ump, first * bsize, cp->sum_len, cp->sum);
	if (error != 0)
		return error;
	cp->sum_off = (fs->fs_summary_frag - (first << fs->fs_fpb_shift)) * fs->fs_fragsize;
	size_t have = (size_t)fs->fs_ngroups * sizeof(group_summary);
	bzero(cp->sum + cp->sum_off, (size_t)fs->fs_summary_size);
	bcopy(ump->summary, cp->sum + cp->sum_off, have < (size_t)fs->fs_summary_size ? have : (size_t)fs->fs_summary_size);
	return 0;
}

static int snap_put_copies(struct vnode *vp, const struct snap_copies *cp)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	int64_t bsize = fs->fs_blocksize;
	int64_t first = fs->fs_summary_frag >> fs->fs_fpb_shift;
	struct buf *bp;
	int error;
	for (int64_t i = 0; i < cp->sum_len / bsize; i++) {
		if ((error = snap_copy_buf(vp, first + i, false, &bp)) != 0)
			return error;
		bcopy(cp->sum + i * bsize, bp->b_data, (size_t)bsize);
		if ((error = snap_bwrite(bp)) != 0)
			return error;
	}
	// The superblock's block last: it may share a block with the summaries.
	int64_t lbn = ump->sbloc_found >> fs->fs_block_shift, off = ump->sbloc_found & fs->fs_qblock_mask;
	if ((error = snap_copy_buf(vp, lbn, true, &bp)) != 0)
		return error;
	int64_t end = off + SBLOCKSIZE < bsize ? off + SBLOCKSIZE : bsize, n = fs->fs_sb_size;
	if (off + n > bsize) {
		brelse(bp);
		return EIO;
	}
	bcopy(cp->sb, bp->b_data + off, (size_t)n);
	if (off + n < end)
		bzero(bp->b_data + off + n, (size_t)(end - off - n));
	return snap_bwrite(bp);
}

// The inactivations the suspension put off (files whose last use went
// meanwhile), run now that writes are allowed again.
static void snap_owed_inactive(struct mount *mp, struct thread *td)
{
	struct mount *wmp = mp;
	if (vn_start_secondary_write(nullptr, &wmp, V_WAIT) != 0)
		return;
	struct vnode *mvp;
	MNT_ILOCK(mp);
	for (struct vnode *vp = __mnt_vnode_first(&mvp, mp); vp != nullptr; vp = __mnt_vnode_next(&mvp, mp)) {
		VI_LOCK(vp);
		if ((vp->v_iflag & (VI_INACTIVEDUE | VI_DOOMED)) != VI_INACTIVEDUE || vp->v_usecount != 0 ||
		    vp->v_type == VNON) {
			VI_UNLOCK(vp);
			continue;
		}
		MNT_IUNLOCK(mp);
		vholdl(vp);
		if (vn_lock(vp, (int)(LK_EXCLUSIVE | LK_INTERLOCK), td) == 0) {
			VI_LOCK(vp);
			if ((vp->v_iflag & VI_INACTIVEDUE) && vp->v_usecount == 0) {
				vp->v_iflag = (vp->v_iflag & ~VI_INACTIVEDUE) | VI_INACTIVATING;
				VI_UNLOCK(vp);
				VOP_INACTIVE(vp, td);
				VI_LOCK(vp);
				vp->v_iflag &= ~VI_INACTIVATING;
			}
			VI_UNLOCK(vp);
			VOP_UNLOCK(vp, 0, td);
		}
		vdrop(vp);
		MNT_ILOCK(mp);
	}
	MNT_IUNLOCK(mp);
	vn_finished_secondary_write(wmp);
}

static void snap_attach(struct inode *ip);

void (*ffs_snapshot_between_passes)(struct mount *mp);

int ffs_snapshot(struct mount *mp, const char *path)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	struct thread *td = curthread;
	struct ucred *cred = td->td_ucred;
	if (fs->fs_readonly)
		return EROFS;
	uint32_t saved_flags = mp->mnt_flag;
	int slot;
	mtx_lock(&ump->ufs_lock);
	for (slot = 0; slot < FSMAXSNAP && fs->fs_snapshot_inos[slot] != 0; slot++)
		;
	mtx_unlock(&ump->ufs_lock);
	if (slot == FSMAXSNAP)
		return ENOSPC;
	struct mount *wrtmp;
	struct nameidata nd;
	int error;
	for (;;) {
		NDINIT(&nd, NAMEI_CREATE, LOCKDIR | MPSAFELOOKUP, UIO_SYSSPACE, path, td);
		if ((error = namei(&nd)) != 0)
			return error;
		int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
		bool exists = nd.ni_vp != nullptr, other = nd.ni_dvp->v_mount != mp;
		if (exists || other || vn_start_write(nd.ni_dvp, &wrtmp, V_NOWAIT) != 0) {
			NDFREE(&nd, NDFREE_PATHBUFONLY);
			if (nd.ni_dvp == nd.ni_vp)
				vrele(nd.ni_dvp);
			else
				vput(nd.ni_dvp);
			if (nd.ni_vp != nullptr)
				vrele(nd.ni_vp);
			VFS_UNLOCK_GIANT(vfslocked);
			if (exists)
				return EEXIST;
			if (other)
				return EXDEV;
			if ((error = vn_start_write(nullptr, &wrtmp, V_XSLEEP | PCATCH)) != 0)
				return error;
			continue;
		}
		struct vattr va;
		vattr_null(&va);
		va.va_type = VREG;
		va.va_mode = 0400;
		va.va_vaflags |= VA_EXCLUSIVE;
		VOP_LEASE(nd.ni_dvp, td, cred, LEASE_WRITE);
		error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		vput(nd.ni_dvp);
		VFS_UNLOCK_GIANT(vfslocked);
		if (error != 0) {
			vn_finished_write(wrtmp);
			return error;
		}
		break;
	}
	struct vnode *vp = nd.ni_vp;
	struct inode *ip = VTOI(vp);
	ip->inode_flags |= INO_SNAPBUILD;
	struct snap_copies copies = {};
	struct timeval start = {};
	bool suspended = false;
	int64_t unlinked = 0;
	uint8_t *groups = nullptr;
	long redo = 0;
	int saved_nice = 0;
	if ((error = snap_size(vp, cred)) != 0)
		goto out;
	ip_set_flags(ip, ip->file_flags | SF_SNAPSHOT);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	if ((error = ffs_syncvnode(vp, MNT_WAIT)) != 0)
		goto out;
	// Pass 1, writes running: every group header; those changed meanwhile
	// are copied again under the suspension.
	groups = (uint8_t *)malloc((size_t)(fs->fs_ngroups + 7) / 8, M_DEVBUF, M_WAITOK | M_ZERO);
	mtx_lock(&ump->ufs_lock);
	ump->active_groups = groups;
	mtx_unlock(&ump->ufs_lock);
	for (int64_t g = 0; g < fs->fs_ngroups && error == 0; g++)
		error = cgaccount(g, vp, 1);
	if (error != 0)
		goto out;
	VOP_UNLOCK(vp, 0, td);
	// A niced caller would hold the suspended file system the longer.
	PROC_LOCK(td->td_proc);
	mtx_lock_spin(&sched_lock);
	if (td->td_proc->p_nice > 0) {
		saved_nice = td->td_proc->p_nice;
		sched_nice(td->td_proc, 0);
	}
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(td->td_proc);
	if (ffs_snapshot_between_passes != nullptr)
		ffs_snapshot_between_passes(mp);
	// The critical phase: no writer may change a group between its copy
	// and the superblock's.
	for (;;) {
		vn_finished_write(wrtmp);
		if ((error = vfs_write_suspend(vp->v_mount)) != 0) {
			(void)vn_start_write(nullptr, &wrtmp, V_WAIT);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
			goto out;
		}
		if (mp->mnt_kern_flag & MKF_SUSPENDED)
			break;
		(void)vn_start_write(nullptr, &wrtmp, V_WAIT);
	}
	suspended = true;
	vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	if (collectsnapstats)
		microuptime(&start);
	for (int64_t g = 0; g < fs->fs_ngroups && error == 0; g++) {
		mtx_lock(&ump->ufs_lock);
		bool kept = isset(groups, g);
		mtx_unlock(&ump->ufs_lock);
		if (kept)
			continue;
		redo++;
		error = cgaccount(g, vp, 2);
	}
	if (error == 0)
		error = snap_copy_super(vp, &copies);
	if (error == 0) {
		// The expunge below allocates and writes; new writers stay held.
		MNT_ILOCK(mp);
		mp->mnt_kern_flag &= ~MKF_SUSPENDED;
		MNT_IUNLOCK(mp);
		struct snap_maps um = {};
		um.vp = vp;
		um.sb = (superblock *)copies.sb;
		um.sum = copies.sum;
		um.sum_off = copies.sum_off;
		um.marker = SNAPBLK_NOCOPY;
		error = snap_expunge_unlinked(&um, &unlinked);
	}
	if (error == 0) {
		mtx_lock(&ump->ufs_lock);
		fs->fs_snapshot_inos[slot] = (int32_t)ip->number;
		fs->fs_dirty = 1;
		mtx_unlock(&ump->ufs_lock);
		// Active from here on: every write copies first.
		snap_attach(ip);
	}
	vfs_write_resume(vp->v_mount);
	(void)vn_start_write(nullptr, &wrtmp, V_WAIT);
	suspended = false;
	if (collectsnapstats && start.tv_sec != 0) {
		struct timeval end;
		microuptime(&end);
		int64_t us = (int64_t)(end.tv_sec - start.tv_sec) * 1000000 + (end.tv_usec - start.tv_usec);
		printf("%s: suspended %ld.%03ld sec, redo %ld of %d\n", mp->mnt_stat.f_mntonname, (long)(us / 1000000),
		    (long)(us % 1000000 / 1000), (long)redo, fs->fs_ngroups);
	}
	if (error != 0)
		goto out;
	// Completion, writes running again: the snapshot leaves its own view
	// and its list goes past its image.
	{
		struct snap_maps m = {};
		m.vp = vp;
		m.sb = (superblock *)copies.sb;
		m.sum = copies.sum;
		m.sum_off = copies.sum_off;
		m.size = fs->fs_ngroups + ((int64_t)fs->fs_summary_size + fs->fs_blocksize - 1) / fs->fs_blocksize + 23 +
		    unlinked;
		m.list = (int64_t *)malloc((size_t)m.size * sizeof(int64_t), M_DEVBUF, M_WAITOK | M_ZERO);
		m.count = 1;
		m.marker = SNAPBLK_SNAPSHOT;
		// Copies made meanwhile would race the expunges.
		struct snapdata *sn = snap_lock_take(ump->devvp);
		int npr = td->td_pflags & TDP_NORUNNINGBUF;
		td->td_pflags |= TDP_NORUNNINGBUF;
		error = snap_expunge_older(&m, slot);
		m.xp = ip;
		if (error == 0)
			error = snap_expunge(&m, &mapacct);
		if (error == 0) {
			m.list[0] = m.count;
			error = snap_write(vp, (int64_t)ip->size, m.list, m.count * (int64_t)sizeof(int64_t));
		}
		if (error == 0)
			error = snap_put_copies(vp, &copies);
		if (error == 0 && sn != nullptr) {
			int64_t *list = (int64_t *)malloc((size_t)m.count * sizeof(int64_t), M_UFSMNT, M_WAITOK);
			bcopy(m.list, list, (size_t)m.count * sizeof(int64_t));
			list[0] = snap_sort_list(list, m.count);
			snap_install_list(ump->devvp, sn, list);
		}
		free(m.list, M_DEVBUF);
		td->td_pflags = (td->td_pflags & ~TDP_NORUNNINGBUF) | npr;
		if (sn != nullptr)
			snap_lock_drop(sn);
		if (error == 0) {
			// A write of the block holding the snapshot's inode that is
			// under way elsewhere ends before the snapshot is used.
			struct buf *ibp;
			VOP_UNLOCK(vp, 0, td);
			(void)bread(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, ip->number)), (int)fs->fs_blocksize, nullptr,
			    &ibp);
			brelse(ibp);
			vn_lock(vp, (int)(LK_EXCLUSIVE | LK_RETRY), td);
		}
		if (error != 0) {
			mtx_lock(&ump->ufs_lock);
			for (int i = 0; i < FSMAXSNAP; i++)
				if (fs->fs_snapshot_inos[i] == (int32_t)ip->number) {
					mtx_unlock(&ump->ufs_lock);
					snap_list_remove(ump, i);
					mtx_lock(&ump->ufs_lock);
					break;
				}
			mtx_unlock(&ump->ufs_lock);
		}
	}
out:
	snap_copies_free(&copies);
	if (suspended) {
		vfs_write_resume(vp->v_mount);
		(void)vn_start_write(nullptr, &wrtmp, V_WAIT);
	}
	if (saved_nice > 0) {
		PROC_LOCK(td->td_proc);
		mtx_lock_spin(&sched_lock);
		sched_nice(td->td_proc, saved_nice);
		mtx_unlock_spin(&sched_lock);
		PROC_UNLOCK(td->td_proc);
	}
	mtx_lock(&ump->ufs_lock);
	ump->active_groups = nullptr;
	mtx_unlock(&ump->ufs_lock);
	free(groups, M_DEVBUF);
	MNT_ILOCK(mp);
	mp->mnt_flag = saved_flags;
	MNT_IUNLOCK(mp);
	ip->inode_flags &= ~INO_SNAPBUILD;
	// A failed snapshot stays an empty file (its markers go with the
	// snapshot flag, in the truncation).
	if (error != 0)
		(void)ffs_truncate(vp, 0, 0, cred);
	int e = ffs_syncvnode(vp, MNT_WAIT);
	if (error == 0)
		error = e;
	// An active snapshot keeps its reference until its last name goes.
	if (VTOI(vp)->snap_link.tqe_prev != nullptr)
		VOP_UNLOCK(vp, 0, td);
	else
		vput(vp);
	vn_finished_write(wrtmp);
	snap_owed_inactive(mp, td);
	return error;
}

// ---- keeping snapshots frozen.

// Whether the newest snapshot holds its own copy of block lbn already
// (searched under the device vnode's interlock).
static bool snap_listed(const struct snapdata *sn, int64_t lbn)
{
	int64_t lo = 1, hi = sn->snap_listsize - 1;
	if (sn->snap_blklist == nullptr)
		return false;
	while (lo <= hi) {
		int64_t mid = lo + (hi - lo) / 2;
		int64_t v = sn->snap_blklist[mid];
		if (v == lbn)
			return true;
		if (v < lbn)
			lo = mid + 1;
		else
			hi = mid - 1;
	}
	return false;
}

// A copy written into a snapshot: waited for when the snapshot must
// survive a crash at once.
static void snap_put_copy(struct vnode *vp, struct buf *bp, bool *async)
{
	if (dopersistence && VTOI(vp)->effnlink > 0) {
		(void)snap_bwrite(bp);
		(void)ffs_update(vp, 1);
	} else {
		snap_bawrite(bp);
		*async = true;
	}
}

// Copies block lbn's old contents into every snapshot still sharing it;
// one device read serves them all. Under snap_lock.
static int snap_cow_block(struct snapdata *sn, int64_t lbn, struct buf *bp, bool *async)
{
	struct thread *td = curthread;
	struct buf *saved = nullptr;
	int error = 0;
	struct inode *ip;
	TAILQ_FOREACH(ip, &sn->snap_head, snap_link) {
		struct vnode *vp = ip->vnode;
		const superblock *fs = ip->fs;
		if (lbn < 0 || lbn >= snap_image_blocks(fs))
			continue;
		struct buf *ibp;
		int64_t v;
		td->td_pflags |= TDP_COWINPROGRESS;
		error = snap_ptr(vp, lbn, &ibp, &v);
		td->td_pflags &= ~TDP_COWINPROGRESS;
		if (ibp != nullptr)
			brelse(ibp);
		if (error != 0)
			break;
		if (v != 0)
			continue;
		struct buf *cbp;
		td->td_pflags |= TDP_COWINPROGRESS;
		error = ffs_balloc(vp, lbn * fs->fs_blocksize, fs->fs_blocksize, kcred(), 0, &cbp);
		td->td_pflags &= ~TDP_COWINPROGRESS;
		if (error != 0)
			break;
		if (snapdebug) {
			printf("Copyonwrite: snapino %d lbn %jd for ", (int)ip->number, (intmax_t)lbn);
			printf("fs metadata");
			printf(" lblkno %jd to blkno %jd\n", (intmax_t)(bp->b_blkno >> fs->fs_db_shift >> fs->fs_fpb_shift),
			    (intmax_t)(cbp->b_blkno >> fs->fs_db_shift));
		}
		if (saved != nullptr) {
			bcopy(saved->b_data, cbp->b_data, (size_t)fs->fs_blocksize);
			snap_put_copy(vp, cbp, async);
			continue;
		}
		if ((error = readblock(vp, cbp, lbn)) != 0) {
			bzero(cbp->b_data, (size_t)fs->fs_blocksize);
			snap_put_copy(vp, cbp, async);
			break;
		}
		saved = cbp;
		saved->b_callerdata = vp;
	}
	if (saved != nullptr)
		snap_put_copy((struct vnode *)saved->b_callerdata, saved, async);
	return error;
}

int ffs_copyonwrite(struct vnode *devvp, struct buf *bp)
{
	struct thread *td = curthread;
	if (bp->b_flags & B_SNAPOWN)
		return 0;
	VI_LOCK(devvp);
	struct snapdata *sn = snapdata_of(devvp);
	if (sn == nullptr || TAILQ_EMPTY(&sn->snap_head)) {
		VI_UNLOCK(devvp);
		return 0;
	}
	const superblock *fs = TAILQ_FIRST(&sn->snap_head)->fs;
	int64_t first = (bp->b_blkno >> fs->fs_db_shift) >> fs->fs_fpb_shift;
	int64_t last = ((bp->b_blkno + (bp->b_bcount > 0 ? (bp->b_bcount - 1) / DEV_BSIZE_BUF : 0)) >> fs->fs_db_shift) >>
	    fs->fs_fpb_shift;
	bool need = false;
	for (int64_t lbn = first; lbn <= last && !need; lbn++)
		need = !snap_listed(sn, lbn);
	VI_UNLOCK(devvp);
	if (!need)
		return 0;
	// A shared block written from inside a snapshot's own allocation
	// (none is: the blocks those write are listed or the snapshot's) could
	// not be copied without waiting for the buffers that allocation holds;
	// failing a metadata write would damage the live file system instead.
	if (td->td_pflags & TDP_COWINPROGRESS) {
		printf("ffs_copyonwrite: recursive call\n");
		return 0;
	}
	// The buffer holds no running space while it waits for the lock.
	long space = bp->b_runningspace;
	runningbufwakeup(bp);
	int saved = td->td_pflags & TDP_NORUNNINGBUF;
	int error = 0;
	bool async = false;
	if ((sn = snap_lock_take(devvp)) != nullptr) {
		td->td_pflags |= TDP_NORUNNINGBUF;
		for (int64_t lbn = first; lbn <= last && error == 0; lbn++) {
			VI_LOCK(devvp);
			bool listed = snap_listed(sn, lbn);
			VI_UNLOCK(devvp);
			if (!listed)
				error = snap_cow_block(sn, lbn, bp, &async);
		}
		snap_lock_drop(sn);
		td->td_pflags = (td->td_pflags & ~TDP_NORUNNINGBUF) | saved;
		if (async && saved == 0)
			waitrunningbufspace();
	}
	bp->b_runningspace = space;
	__atomic_add_fetch(&runningbufspace, (int)space, __ATOMIC_RELAXED);
	return error;
}

int ffs_snapblkfree(struct superblock *fs, struct vnode *devvp, int64_t bno, long size, uint32_t inum)
{
	struct thread *td = curthread;
	int64_t lbn = bno >> fs->fs_fpb_shift, bsize = fs->fs_blocksize;
	struct snapdata *sn = snap_lock_take(devvp);
	if (sn == nullptr)
		return 0;
	int saved = td->td_pflags & (TDP_COWINPROGRESS | TDP_NORUNNINGBUF);
	td->td_pflags |= TDP_COWINPROGRESS | TDP_NORUNNINGBUF;
	struct buf *kept = nullptr;
	struct vnode *keptvp = nullptr;
	bool async = false, claimed = false;
	int error = 0;
	struct inode *ip;
	TAILQ_FOREACH(ip, &sn->snap_head, snap_link) {
		struct vnode *vp = ip->vnode;
		if (lbn < 0 || lbn >= snap_image_blocks(fs))
			break;
		struct buf *ibp;
		int64_t v;
		if ((error = snap_ptr(vp, lbn, &ibp, &v)) != 0) {
			if (ibp != nullptr)
				brelse(ibp);
			break;
		}
		if (v == SNAPBLK_SNAPSHOT) {
			// A snapshot's block leaving: no longer one this snapshot
			// keeps out of its view.
			if (kept != nullptr)
				printf("snapblkfree: inconsistent block type\n");
			snap_ptr_set(vp, lbn, ibp, SNAPBLK_NOCOPY);
			if (ibp != nullptr)
				snap_bdwrite(ibp);
			continue;
		}
		if (v != 0) {
			if (ibp != nullptr)
				brelse(ibp);
			continue;
		}
		if (size == bsize && kept == nullptr) {
			if (snapdebug)
				printf("%s %d lbn %jd from inum %d\n", "Grabonremove: snapino", (int)ip->number, (intmax_t)lbn,
				    (int)inum);
			snap_ptr_set(vp, lbn, ibp, bno);
			if (ibp != nullptr)
				snap_bdwrite(ibp);
			ip_set_blocks(ip, ip_blocks(ip) + size / 512);
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
			claimed = true;
			break;
		}
		if (ibp != nullptr)
			brelse(ibp);
		struct buf *cbp;
		if ((error = ffs_balloc(vp, lbn * bsize, (int)bsize, kcred(), 0, &cbp)) != 0)
			break;
		if (snapdebug)
			printf("%s%d lbn %jd %s %d size %ld to blkno %jd\n", "Copyonremove: snapino ", (int)ip->number,
			    (intmax_t)lbn, "for inum", (int)inum, size, (intmax_t)(cbp->b_blkno >> fs->fs_db_shift));
		if (kept != nullptr) {
			bcopy(kept->b_data, cbp->b_data, (size_t)bsize);
			snap_put_copy(vp, cbp, &async);
			continue;
		}
		if ((error = readblock(vp, cbp, lbn)) != 0) {
			bzero(cbp->b_data, (size_t)bsize);
			snap_put_copy(vp, cbp, &async);
			break;
		}
		kept = cbp;
		keptvp = vp;
	}
	if (kept != nullptr)
		snap_put_copy(keptvp, kept, &async);
	td->td_pflags = (td->td_pflags & ~(TDP_COWINPROGRESS | TDP_NORUNNINGBUF)) | saved;
	snap_lock_drop(sn);
	return claimed ? 1 : error;
}

// Takes the snapshot off the device's list; the last one frees the
// device's snapshot data.
static void snap_detach(struct inode *ip)
{
	struct vnode *devvp = ip->ufsmount->devvp;
	struct snapdata *sn = snap_lock_take(devvp);
	if (sn == nullptr)
		return;
	VI_LOCK(devvp);
	if (ip->snap_link.tqe_prev != nullptr) {
		TAILQ_REMOVE(&sn->snap_head, ip, snap_link);
		ip->snap_link.tqe_prev = nullptr;
	}
	VI_UNLOCK(devvp);
	snap_lock_drop(sn);
	// A snapshot made meanwhile keeps the data.
	VI_LOCK(devvp);
	if (snapdata_of(devvp) == sn && TAILQ_EMPTY(&sn->snap_head))
		snapdata_free(devvp, sn);
	else
		VI_UNLOCK(devvp);
}

// Offers a block the snapshot claimed to the remaining snapshots: true
// when one took it.
static bool snap_offer(struct inode *ip, int64_t p)
{
	const superblock *fs = ip->fs;
	if (!(ip->ufsmount->devvp->v_vflag & VV_COWCHECK) ||
	    ffs_snapblkfree(ip->fs, ip->ufsmount->devvp, p, fs->fs_blocksize, ip->number) == 0)
		return false;
	ip_set_blocks(ip, ip_blocks(ip) - fs->fs_blocksize / 512);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	return true;
}

// Turns a snapshot file back into a plain one before its blocks go: it
// leaves the device's list, its markers become holes, the blocks it
// claimed go to the other snapshots first; copies and claimed blocks left
// are the truncation's to free.
void ffs_snapremove(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	if (ip->snap_link.tqe_prev != nullptr)
		snap_detach(ip);
	int64_t fpbshift = fs->fs_fpb_shift;
	for (int n = 1; n < UFS_NDADDR; n++) {
		int64_t p = ip_db(ip, n);
		if (snap_marker(ump, p) || (p == ((int64_t)n << fpbshift) && snap_offer(ip, p))) {
			ip_set_db(ip, n, 0);
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		}
	}
	int64_t P = ump->nindir, bsize = fs->fs_blocksize;
	int64_t nblocks = (int64_t)((ip->size + (uint64_t)bsize - 1) / (uint64_t)bsize);
	for (int64_t lbn = UFS_NDADDR; lbn < nblocks; lbn += P) {
		int64_t ind = snap_indir_frag(ip, lbn);
		if (ind == 0)
			continue;
		struct buf *bp;
		if (bread(ump->devvp, frag_to_sector(fs, ind), (int)bsize, nullptr, &bp) != 0) {
			brelse(bp);
			continue;
		}
		bool changed = false;
		for (int64_t k = 0; k < P; k++) {
			int64_t p = ump->fstype == 1 ? ((int32_t *)bp->b_data)[k] : ((int64_t *)bp->b_data)[k];
			if (!snap_marker(ump, p) && !(p == ((lbn + k) << fpbshift) && snap_offer(ip, p)))
				continue;
			if (ump->fstype == 1)
				((int32_t *)bp->b_data)[k] = 0;
			else
				((int64_t *)bp->b_data)[k] = 0;
			changed = true;
		}
		if (changed)
			(void)bwrite(bp);
		else
			brelse(bp);
	}
	ip_set_flags(ip, ip->file_flags & ~SF_SNAPSHOT);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
}

// The snapshot's last name went: it leaves the superblock's list, and an
// active one gives up the reference it was kept by.
void ffs_snapgone(struct inode *ip)
{
	if (ip->snap_link.tqe_prev != nullptr)
		vrele(ip->vnode);
	else if (snapdebug)
		printf("ffs_snapgone: lost snapshot vnode %d\n", (int)ip->number);
	struct ufsmount *ump = ip->ufsmount;
	for (int i = 0; i < FSMAXSNAP && ump->fs->fs_snapshot_inos[i] != 0; i++) {
		if ((uint32_t)ump->fs->fs_snapshot_inos[i] == ip->number) {
			snap_list_remove(ump, i);
			return;
		}
	}
}

// Puts an active snapshot on the device's list (the newest last); its
// vnode stays referenced until its last name goes or the unmount.
static void snap_attach(struct inode *ip)
{
	struct vnode *devvp = ip->ufsmount->devvp;
	struct snapdata *sn = snapdata_get(devvp);
	VI_UNLOCK(devvp);
	if (snap_lock_take(devvp) != sn) {
		// Not reached: nothing frees the data of a mount being changed.
		return;
	}
	// The first snapshot of the device starts with the list of the blocks
	// it has copies of whatever else it holds (their writes come from
	// inside its own allocations).
	int64_t *list = sn->snap_blklist == nullptr ? snap_prelim_list(ip->ufsmount) : nullptr;
	VI_LOCK(devvp);
	if (ip->snap_link.tqe_prev == nullptr)
		TAILQ_INSERT_TAIL(&sn->snap_head, ip, snap_link);
	else
		printf("ffs_snapshot: %d already on list\n", (int)ip->number);
	devvp->v_vflag |= VV_COWCHECK;
	VI_UNLOCK(devvp);
	if (list != nullptr)
		snap_install_list(devvp, sn, list);
	snap_lock_drop(sn);
	ip->vnode->v_vflag |= VV_SYSTEM;
}

// The newest snapshot's block list as its file holds it past the image,
// checked: a count inside the file, entries ascending inside the image.
// Null when it cannot be used.
static int64_t *snap_read_list(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	struct thread *td = curthread;
	int64_t image = snap_image_blocks(fs) * fs->fs_blocksize;
	int64_t count = 0;
	int resid = 0;
	int error = vn_rdwr(UIO_READ, vp, &count, (int)sizeof(count), (off_t)image, UIO_SYSSPACE, IO_NODELOCKED, kcred(),
	    nullptr, &resid, td);
	if (error == 0 && resid != 0)
		error = EIO;
	if (error != 0) {
		printf("ffs_snapshot_mount: read_1 failed %d\n", error);
		return nullptr;
	}
	int64_t room = ((int64_t)ip->size - image) / (int64_t)sizeof(int64_t);
	if (count < 1 || count > room || count > (int64_t)(64 << 20) / (int64_t)sizeof(int64_t)) {
		printf("ffs_snapshot_mount: read_2 failed %d\n", EINVAL);
		return nullptr;
	}
	int64_t *list = (int64_t *)malloc((size_t)count * sizeof(int64_t), M_UFSMNT, M_WAITOK);
	error = vn_rdwr(UIO_READ, vp, list, (int)(count * (int64_t)sizeof(int64_t)), (off_t)image, UIO_SYSSPACE,
	    IO_NODELOCKED, kcred(), nullptr, &resid, td);
	if (error == 0 && (resid != 0 || list[0] != count))
		error = EINVAL;
	for (int64_t i = 1; i < count && error == 0; i++)
		if (list[i] < 0 || list[i] >= snap_image_blocks(fs) || (i > 1 && list[i] <= list[i - 1]))
			error = EINVAL;
	if (error != 0) {
		printf("ffs_snapshot_mount: read_2 failed %d\n", error);
		free(list, M_UFSMNT);
		return nullptr;
	}
	return list;
}

// At a read-write mount: the superblock's list keeps only snapshots of
// the current format, and those left are made active again. The entries
// are the disk's: each names an inode checked by vget, and only a regular
// file passes as a snapshot.
void ffs_snapshot_mount(struct mount *mp)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	struct thread *td = curthread;
	mp->mnt_stat.f_iosize = (uint64_t)fs->fs_blocksize;
	uint64_t image = (uint64_t)snap_image_blocks(fs) * (uint64_t)fs->fs_blocksize;
	struct vnode *newest = nullptr;
	for (int slot = 0; slot < FSMAXSNAP && fs->fs_snapshot_inos[slot] != 0;) {
		int32_t ino = fs->fs_snapshot_inos[slot];
		struct vnode *vp;
		int error = ffs_vgetf(mp, (uint32_t)ino, (int)LK_EXCLUSIVE, &vp, td);
		if (error != 0) {
			printf("ffs_snapshot_mount: vget failed %d\n", error);
			slot++;
			continue;
		}
		struct inode *ip = VTOI(vp);
		const char *why = nullptr;
		if (!(ip->file_flags & SF_SNAPSHOT) || vp->v_type != VREG) {
			why = "non-snapshot";
		} else if (ip->size == image) {
			why = "old format snapshot";
			(void)ffs_truncate(vp, 0, 0, td->td_ucred);
			(void)ffs_syncvnode(vp, MNT_WAIT);
		}
		if (why != nullptr) {
			vput(vp);
			printf("ffs_snapshot_mount: %s inode %d\n", why, ino);
			snap_list_remove(ump, slot);
			continue;
		}
		if (ip->snap_link.tqe_prev != nullptr) {
			// Listed twice: the second entry goes.
			printf("ffs_snapshot_mount: %d already on list\n", ino);
			vput(vp);
			snap_list_remove(ump, slot);
			continue;
		}
		snap_attach(ip);
		VOP_UNLOCK(vp, 0, td);
		newest = vp;
		slot++;
	}
	if (newest == nullptr)
		return;
	vn_lock(newest, (int)(LK_EXCLUSIVE | LK_RETRY), td);
	int64_t *list = snap_read_list(newest);
	VOP_UNLOCK(newest, 0, td);
	// Without its list the newest snapshot still has its own copies of
	// the superblock, summaries and group headers.
	if (list == nullptr)
		list = snap_prelim_list(ump);
	struct snapdata *sn = snapdata_of(ump->devvp);
	if (sn != nullptr)
		snap_install_list(ump->devvp, sn, list);
	else
		free(list, M_UFSMNT);
}

// At unmount (or a change to read-only): the snapshots leave the device's
// list and give up the references they were kept by.
void ffs_snapshot_unmount(struct mount *mp)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	struct vnode *devvp = ump->devvp;
	VI_LOCK(devvp);
	struct snapdata *sn = snapdata_of(devvp);
	if (sn == nullptr) {
		devvp->v_vflag &= ~VV_COWCHECK;
		VI_UNLOCK(devvp);
		return;
	}
	struct inode *ip;
	while ((ip = TAILQ_FIRST(&sn->snap_head)) != nullptr) {
		TAILQ_REMOVE(&sn->snap_head, ip, snap_link);
		ip->snap_link.tqe_prev = nullptr;
		if (ip->effnlink > 0) {
			VI_UNLOCK(devvp);
			vrele(ip->vnode);
			VI_LOCK(devvp);
		}
	}
	snapdata_free(devvp, sn);
}
