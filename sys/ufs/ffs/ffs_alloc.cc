// Where new blocks, fragment runs and inodes of a UFS file system go, and
// how they come back: the group maps, the fragment-run and cluster
// summaries, and the three copies of the free counts (group header, summary
// area, superblock totals) kept in step.
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/ucred.h"
#include "sys/vfs_syscalls.h"
#include "sys/vnode.h"
#include "sys/abi/fsck.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"

static inline uint8_t *cg_inosused(cg_header *cgp) { return (uint8_t *)cgp + cgp->cg_inomap_off; }
static inline uint8_t *cg_blksfree(cg_header *cgp) { return (uint8_t *)cgp + cgp->cg_blkmap_off; }
static inline uint8_t *cg_clustersfree(cg_header *cgp) { return (uint8_t *)cgp + cgp->cg_clustermap_off; }
static inline int32_t *cg_clustersum(cg_header *cgp) { return (int32_t *)((uint8_t *)cgp + cgp->cg_clustersum_off); }

// The fragments of block h (a block number in the group) in a
// free-fragment map: the mount admits 1, 2, 4 or 8 a block.
static uint8_t blk_mask(const superblock *fs, int64_t h, int64_t *byte, const char *who)
{
	switch (fs->fs_fragsperblock) {
	case 8: *byte = h; return 0xff;
	case 4: *byte = h >> 1; return (uint8_t)(0x0f << ((h & 0x1) << 2));
	case 2: *byte = h >> 2; return (uint8_t)(0x03 << ((h & 0x3) << 1));
	case 1: *byte = h >> 3; return (uint8_t)(0x01 << (h & 0x7));
	default: panic("%s", who);
	}
}

void ffs_setblock(const superblock *fs, uint8_t *map, int64_t h)
{
	int64_t at;
	uint8_t m = blk_mask(fs, h, &at, "ffs_setblock");
	map[at] |= m;
}

void ffs_clrblock(const superblock *fs, uint8_t *map, int64_t h)
{
	int64_t at;
	uint8_t m = blk_mask(fs, h, &at, "ffs_clrblock");
	map[at] &= (uint8_t)~m;
}

bool ffs_isblock(const superblock *fs, const uint8_t *map, int64_t h)
{
	int64_t at;
	uint8_t m = blk_mask(fs, h, &at, "ffs_isblock");
	return (map[at] & m) == m;
}

bool ffs_isfreeblock(const superblock *fs, const uint8_t *map, int64_t h)
{
	int64_t at;
	uint8_t m = blk_mask(fs, h, &at, "ffs_isfreeblock");
	return (map[at] & m) == 0;
}

// Every fragment of block b (in fragments from the group's base) free,
// or every one in use.
static bool blk_isfree(const superblock *fs, const uint8_t *map, int64_t b)
{
	return ffs_isblock(fs, map, b / fs->fs_fragsperblock);
}
static bool blk_isused(const superblock *fs, const uint8_t *map, int64_t b)
{
	return ffs_isfreeblock(fs, map, b / fs->fs_fragsperblock);
}

// Counts the free runs shorter than a block inside block b into the
// group's fragment-run summary, with sign cnt.
static void ffs_fragacct(const superblock *fs, cg_header *cgp, int64_t b, int cnt)
{
	const uint8_t *map = cg_blksfree(cgp);
	int run = 0;
	for (int i = 0; i <= fs->fs_fragsperblock; i++) {
		if (i < fs->fs_fragsperblock && isset(map, b + i)) {
			run++;
			continue;
		}
		if (run > 0 && run < fs->fs_fragsperblock)
			cgp->cg_frag_runs[run] += cnt;
		run = 0;
	}
}

// Block blkno of the group freed (cnt 1) or taken (-1) in its cluster map
// and run counts: the longest free run left, 0 without clusters.
int32_t ffs_clusteracct_cg(const superblock *fs, cg_header *cgp, int64_t blkno, int cnt)
{
	if (fs->fs_cluster_max <= 0)
		return 0;
	uint8_t *freemap = cg_clustersfree(cgp);
	if (cnt > 0)
		setbit(freemap, blkno);
	else
		clrbit(freemap, blkno);
	int64_t forw = 0, back = 0;
	for (int64_t i = blkno + 1; i < cgp->cg_cluster_blocks && forw < fs->fs_cluster_max && isset(freemap, i); i++)
		forw++;
	for (int64_t i = blkno - 1; i >= 0 && back < fs->fs_cluster_max && isset(freemap, i); i--)
		back++;
	int32_t *sump = cg_clustersum(cgp);
	int64_t total = back + forw + 1;
	if (total > fs->fs_cluster_max)
		total = fs->fs_cluster_max;
	sump[total] += cnt;
	if (back > 0)
		sump[back] -= cnt;
	if (forw > 0)
		sump[forw] -= cnt;
	int32_t best = 0;
	for (int32_t i = fs->fs_cluster_max; i > 0; i--)
		if (sump[i] > 0) {
			best = i;
			break;
		}
	return best;
}

static void ffs_clusteracct(struct ufsmount *ump, cg_header *cgp, int64_t g, int64_t blkno, int cnt)
{
	int32_t best = ffs_clusteracct_cg(ump->fs, cgp, blkno, cnt);
	if (ump->fs->fs_cluster_max > 0 && ump->max_cluster != nullptr)
		ump->max_cluster[g] = best;
}

// A group header read from a disk is outside input: every offset the
// allocator follows must lie inside it.
bool ffs_cg_ok(const superblock *fs, const cg_header *cgp, int64_t g, int size)
{
	if (cgp->cg_magic_number != CG_MAGIC || cgp->cg_index != g)
		return false;
	if (cgp->cg_ndata <= 0 || cgp->cg_ndata > fs->fs_frags_per_group ||
	    group_base(fs, g) + cgp->cg_ndata > fs->fs_total_frags)
		return false;
	auto inside = [&](int32_t off, int64_t len) { return off >= (int32_t)sizeof(cg_header) && len <= size - off; };
	if (!inside(cgp->cg_inomap_off, (fs->fs_inodes_per_group + 7) / 8) ||
	    !inside(cgp->cg_blkmap_off, (fs->fs_frags_per_group + 7) / 8))
		return false;
	if (cgp->cg_inode_rotor < 0 || cgp->cg_inode_rotor >= fs->fs_inodes_per_group || cgp->cg_frag_rotor < 0 ||
	    cgp->cg_frag_rotor >= fs->fs_frags_per_group || cgp->cg_block_rotor < 0 ||
	    cgp->cg_block_rotor >= fs->fs_frags_per_group)
		return false;
	if (fs->fs_cluster_max > 0) {
		int64_t nblk = fs->fs_frags_per_group / fs->fs_fragsperblock;
		if (cgp->cg_cluster_blocks < 0 || cgp->cg_cluster_blocks > nblk ||
		    !inside(cgp->cg_clustersum_off, 4 * ((int64_t)fs->fs_cluster_max + 1)) ||
		    (cgp->cg_clustersum_off & 3) != 0 || !inside(cgp->cg_clustermap_off, (nblk + 7) / 8))
			return false;
	}
	if (fs->fs_magic_number == UFS2_MAGIC &&
	    (cgp->cg_inode_count != fs->fs_inodes_per_group || cgp->cg_inited_inodes < 0 ||
		cgp->cg_inited_inodes > cgp->cg_inode_count))
		return false;
	return true;
}

// The header of group g, checked; nullptr (and a line) when it is not one.
static struct buf *cg_read(struct ufsmount *ump, int64_t g)
{
	superblock *fs = ump->fs;
	int size = (int)frag_roundup(fs, fs->fs_cg_size);
	struct buf *bp;
	if (bread(ump->devvp, frag_to_sector(fs, group_header_frag(fs, g)), size, nullptr, &bp) != 0) {
		brelse(bp);
		return nullptr;
	}
	if (!ffs_cg_ok(fs, (cg_header *)bp->b_data, g, fs->fs_cg_size)) {
		printf("%s: bad cylinder group %jd\n", fs->fs_last_mount, (intmax_t)g);
		brelse(bp);
		return nullptr;
	}
	cg_header *cgp = (cg_header *)bp->b_data;
	cgp->cg_v1_time = (int32_t)time_second;
	if (fs->fs_magic_number == UFS2_MAGIC)
		cgp->cg_write_time = time_second;
	// Changed often: its writes go from a copy (ffs_bufwrite).
	bp->b_listflags |= BX_BKGRDWRITE;
	return bp;
}

// The header of group g when its summary shows room for the request.
template <typename F> static struct buf *cg_read_if(struct ufsmount *ump, int64_t g, F room)
{
	mtx_lock(&ump->ufs_lock);
	bool ok = room(ump->summary[g]);
	mtx_unlock(&ump->ufs_lock);
	return ok ? cg_read(ump, g) : nullptr;
}

// Applies a change of the free counts to the group, its summary and the
// totals.
static void cg_count(struct ufsmount *ump, cg_header *cgp, int64_t g, int ndir, int nbfree, int nifree, int nffree)
{
	superblock *fs = ump->fs;
	cgp->cg_totals.cs_ndir += ndir;
	cgp->cg_totals.cs_nbfree += nbfree;
	cgp->cg_totals.cs_nifree += nifree;
	cgp->cg_totals.cs_nffree += nffree;
	mtx_lock(&ump->ufs_lock);
	group_summary *cs = &ump->summary[g];
	cs->cs_ndir += ndir;
	cs->cs_nbfree += nbfree;
	cs->cs_nifree += nifree;
	cs->cs_nffree += nffree;
	fs->fs_totals[FS_TOTAL_NDIR] += ndir;
	fs->fs_totals[FS_TOTAL_NBFREE] += nbfree;
	fs->fs_totals[FS_TOTAL_NIFREE] += nifree;
	fs->fs_totals[FS_TOTAL_NFFREE] += nffree;
	fs->fs_dirty = 1;
	// A snapshot being taken copies the group again.
	if (ump->active_groups != nullptr)
		clrbit(ump->active_groups, g);
	mtx_unlock(&ump->ufs_lock);
}

void ffs_fserr(superblock *fs, uint32_t ino, const char *msg)
{
	struct thread *td = curthread;
	struct proc *p = td != nullptr ? td->td_proc : nullptr;
	log(LOG_ERR, "pid %d (%s), uid %d inumber %d on %s: %s\n", p != nullptr ? p->p_pid : 0,
	    p != nullptr ? p->p_comm : "", td != nullptr && td->td_ucred != nullptr ? (int)td->td_ucred->cr_uid : 0,
	    (int)ino, fs->fs_last_mount, msg);
}

// The first free run of exactly len fragments, bounded by fragments in use
// or the block's edges, inside the block at f (relative to the group).
static int64_t blk_run(const superblock *fs, const uint8_t *map, int64_t f, int len)
{
	for (int i = 0; i < fs->fs_fragsperblock;) {
		if (!isset(map, f + i)) {
			i++;
			continue;
		}
		int j = i;
		while (j < fs->fs_fragsperblock && isset(map, f + j))
			j++;
		if (j - i == len)
			return f + i;
		i = j;
	}
	return -1;
}

// A free run of exactly len fragments in the group's map, searched a byte
// (one or more blocks) at a time from the preference, or from the fragment
// rotor without one, to the map's end and round again; its first fragment
// relative to the group, or -1 when the map holds none (the summaries
// promised one: the map is damaged, and the group is passed over).
static int64_t ffs_mapsearch(const superblock *fs, cg_header *cgp, int64_t pref, int len)
{
	const uint8_t *map = cg_blksfree(cgp);
	int64_t fpb = fs->fs_fragsperblock;
	int64_t bytes = (fs->fs_frags_per_group + 7) / 8;
	int64_t start = (pref != 0 ? pref % fs->fs_frags_per_group : cgp->cg_frag_rotor) / 8;
	auto has = [&](int64_t byte) {
		for (int64_t f = byte * 8; f < byte * 8 + 8; f += fpb)
			if (blk_run(fs, map, f, len) >= 0)
				return true;
		return false;
	};
	int64_t loc = -1;
	for (int64_t i = start; i < bytes && loc < 0; i++)
		if (has(i))
			loc = i;
	for (int64_t i = 0; i <= start && i < bytes && loc < 0; i++)
		if (has(i))
			loc = i;
	if (loc < 0) {
		printf("start = %d, len = %d, fs = %s\n", (int)start, len, fs->fs_last_mount);
		ffs_fserr((superblock *)fs, 0, "ffs_alloccg: map corrupted");
		return -1;
	}
	cgp->cg_frag_rotor = (int32_t)(loc * 8);
	for (int64_t f = loc * 8; f < loc * 8 + 8; f += fpb) {
		int64_t at = blk_run(fs, map, f, len);
		if (at >= 0)
			return at;
	}
	return -1;
}

// A whole free block of the group: the preference's when free, else the
// next from the block rotor (or the preference's place); the first fragment
// relative to the group, or -1.
static int64_t ffs_alloccgblk(struct ufsmount *ump, cg_header *cgp, int64_t g, int64_t pref)
{
	superblock *fs = ump->fs;
	uint8_t *map = cg_blksfree(cgp);
	int64_t fpb = fs->fs_fragsperblock, ndata = cgp->cg_ndata;
	int64_t found = -1, from = cgp->cg_block_rotor;
	if (pref != 0 && frag_to_group(fs, pref) == g) {
		int64_t b = (pref - group_base(fs, g)) / fpb * fpb;
		if (b + fpb <= ndata && blk_isfree(fs, map, b))
			found = b;
		from = b;
	}
	if (found < 0) {
		if ((found = ffs_mapsearch(fs, cgp, from, (int)fpb)) < 0)
			return -1;
		cgp->cg_block_rotor = (int32_t)found;
	}
	ffs_clrblock(fs, map, found / fpb);
	ffs_clusteracct(ump, cgp, g, found / fpb, -1);
	cg_count(ump, cgp, g, 0, -1, 0, 0);
	return found;
}

// size bytes (fragments, or a whole block) in group g; the fragment, or 0.
// With dep the bitmap write is delayed and the pointer that claims the
// block waits for it (soft updates); otherwise the map is written now.
static int64_t ffs_alloccg(struct ufsmount *ump, int64_t g, int64_t pref, int size, bool dep)
{
	superblock *fs = ump->fs;
	int64_t fpb = fs->fs_fragsperblock;
	int n = (int)frags_of_size(fs, size);
	struct buf *bp = cg_read_if(ump, g, [&](const group_summary &cs) {
		return cs.cs_nbfree > 0 || (n < fpb && cs.cs_nffree >= n);
	});
	if (bp == nullptr)
		return 0;
	cg_header *cgp = (cg_header *)bp->b_data;
	uint8_t *map = cg_blksfree(cgp);
	int64_t got = -1;
	if (n >= fpb) {
		if (cgp->cg_totals.cs_nbfree > 0)
			got = ffs_alloccgblk(ump, cgp, g, pref);
	} else {
		// The shortest run length the group's summary has, n or longer
		// and shorter than a block; a run of it from the rotor.
		int64_t best = -1;
		int k = n;
		while (k < fpb && cgp->cg_frag_runs[k] == 0)
			k++;
		if (k < fpb && (best = ffs_mapsearch(fs, cgp, pref, k)) < 0) {
			brelse(bp);
			return 0;
		}
		if (best >= 0) {
			int64_t b = best / fpb * fpb;
			ffs_fragacct(fs, cgp, b, -1);
			for (int i = 0; i < n; i++)
				clrbit(map, best + i);
			ffs_fragacct(fs, cgp, b, 1);
			cg_count(ump, cgp, g, 0, 0, 0, -n);
			got = best;
		} else if (cgp->cg_totals.cs_nbfree > 0) {
			// Split a whole block: the rest are free fragments.
			int64_t b = ffs_alloccgblk(ump, cgp, g, pref);
			if (b >= 0) {
				for (int64_t i = n; i < fpb; i++)
					setbit(map, b + i);
				cgp->cg_frag_runs[fpb - n]++;
				cg_count(ump, cgp, g, 0, 0, 0, (int)(fpb - n));
				got = b;
			}
		}
	}
	if (got < 0) {
		brelse(bp);
		return 0;
	}
	if (dep) {
		softdep_setup_blkmapdep(bp, ump->mountp, group_base(fs, g) + got);
		bdwrite(bp);
	} else
		bwrite(bp);
	return group_base(fs, g) + got;
}

// Tries the preferred group, then a quadratic rehash, then every group.
template <typename F> static int64_t ffs_hashalloc(const superblock *fs, int64_t cg, F alloc)
{
	int64_t G = fs->fs_ngroups;
	int64_t r = alloc(cg, true);
	if (r != 0)
		return r;
	int64_t c = cg;
	for (int64_t step = 1; step < G; step *= 2) {
		c = (c + step) % G;
		if ((r = alloc(c, false)) != 0)
			return r;
	}
	if (G > 2) {
		c = (cg + 2) % G;
		for (int64_t i = 2; i < G; i++) {
			if ((r = alloc(c, false)) != 0)
				return r;
			c = (c + 1) % G;
		}
	}
	return 0;
}

// Whether an unprivileged credential may still take frags fragments.
static bool ffs_reserve_ok(const superblock *fs, struct ucred *cred, int64_t frags)
{
	if (cred == nullptr || suser_cred(cred, PRIV_ALLOWJAIL) == 0)
		return true;
	int64_t avail = fs->fs_totals[FS_TOTAL_NBFREE] * fs->fs_fragsperblock + fs->fs_totals[FS_TOTAL_NFFREE] -
	    fs->fs_data_frags * fs->fs_reserve_pct / 100;
	return avail - frags >= 0;
}

static struct timeval full_last, refull_last, noino_last;
static const struct timeval once_a_second = {1, 0};

static int ffs_nospace(struct inode *ip, struct timeval *last)
{
	if (ratecheck(last, &once_a_second)) {
		ffs_fserr(ip->fs, ip->number, "filesystem full");
		uprintf("\n%s: write failed, filesystem is full\n", ip->fs->fs_last_mount);
	}
	return ENOSPC;
}

int ffs_alloc(struct inode *ip, int64_t lbn, int64_t pref, int size, struct ucred *cred, int64_t *bnp)
{
	struct ufsmount *ump = ip->ufsmount;
	superblock *fs = ump->fs;
	*bnp = 0;
	// A file's blocks (the extended-attribute area's at negative numbers)
	// are ordered by dependencies.
	bool dep = (ip->vnode->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	if (pref >= fs->fs_total_frags || pref < 0)
		pref = 0;
	int64_t bno = 0;
	// Out of space once, with freed blocks still pending: soft updates
	// are asked to let some come free, and the search goes again.
	for (bool retried = false;; retried = true) {
		mtx_lock(&ump->ufs_lock);
		bool none = (size == fs->fs_blocksize && fs->fs_totals[FS_TOTAL_NBFREE] == 0) ||
		    !ffs_reserve_ok(fs, cred, frags_of_size(fs, size));
		mtx_unlock(&ump->ufs_lock);
		if (!none) {
			int64_t cg = pref != 0 ? frag_to_group(fs, pref) : ino_to_group(fs, ip->number);
			bno = ffs_hashalloc(fs, cg,
			    [&](int64_t g, bool first) { return ffs_alloccg(ump, g, first ? pref : 0, size, dep); });
			if (bno != 0)
				break;
		}
		if (retried || !dep || fs->fs_pending_blocks <= 0)
			return ffs_nospace(ip, &full_last);
		mtx_lock(&ump->ufs_lock);
		(void)softdep_request_cleanup(fs, ip->vnode);
		mtx_unlock(&ump->ufs_lock);
	}
	ip_set_blocks(ip, ip_blocks(ip) + size / 512);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	*bnp = bno;
	return 0;
}

// Grows the run at bprev from osize to nsize bytes: in place when the
// fragments behind it are free, else into a new run the data is copied to.
int ffs_realloccg(struct inode *ip, int64_t lbn, int64_t bprev, int64_t pref, int osize, int nsize,
    struct ucred *cred, int64_t *bnp)
{
	struct ufsmount *ump = ip->ufsmount;
	superblock *fs = ump->fs;
	*bnp = 0;
	mtx_lock(&ump->ufs_lock);
	bool ok = ffs_reserve_ok(fs, cred, frags_of_size(fs, nsize - osize));
	mtx_unlock(&ump->ufs_lock);
	if (!ok)
		return ffs_nospace(ip, &refull_last);
	// Runs grow only in direct blocks and the extended-attribute area
	// (lbn -1 - i for its block i).
	bool softdep = (ip->vnode->v_mount->mnt_flag & MF_SOFTDEP) && lbn < UFS_NDADDR;
	auto setup = [&](int64_t nb, struct buf *bp) {
		if (lbn < 0)
			softdep_setup_allocext(ip, -1 - lbn, nb, bprev, nsize, osize, bp);
		else
			softdep_setup_allocdirect(ip, lbn, nb, bprev, nsize, osize, bp);
	};
	int64_t g = frag_to_group(fs, bprev);
	int64_t rel = bprev - group_base(fs, g);
	int64_t fpb = fs->fs_fragsperblock;
	int64_t ofr = frags_of_size(fs, osize), nfr = frags_of_size(fs, nsize);
	if (rel % fpb + nfr <= fpb) {
		struct buf *bp = cg_read(ump, g);
		if (bp != nullptr) {
			cg_header *cgp = (cg_header *)bp->b_data;
			uint8_t *map = cg_blksfree(cgp);
			bool free = rel + nfr <= cgp->cg_ndata;
			for (int64_t i = ofr; free && i < nfr; i++)
				free = isset(map, rel + i);
			if (free) {
				int64_t b = rel / fpb * fpb;
				ffs_fragacct(fs, cgp, b, -1);
				for (int64_t i = ofr; i < nfr; i++)
					clrbit(map, rel + i);
				ffs_fragacct(fs, cgp, b, 1);
				cg_count(ump, cgp, g, 0, 0, 0, (int)-(nfr - ofr));
				ip_set_blocks(ip, ip_blocks(ip) + (nsize - osize) / 512);
				ip->inode_flags |= INO_CHANGED | INO_UPDATED;
				*bnp = bprev;
				if (!softdep) {
					bwrite(bp);
					return 0;
				}
				softdep_setup_blkmapdep(bp, ump->mountp, bprev);
				bdwrite(bp);
				struct buf *dbp;
				int error = bread(ump->devvp, frag_to_sector(fs, bprev), nsize, nullptr, &dbp);
				if (error != 0) {
					// The run stays grown; nothing will claim the map's change.
					brelse(dbp);
					softdep_forget_newblk(fs, bprev);
					return 0;
				}
				setup(bprev, dbp);
				bdwrite(dbp);
				return 0;
			}
			brelse(bp);
		}
	}
	// Moving: a whole block when optimising for time (the run grows in
	// place next time), the new size when optimising for space; the
	// choice flips with fragmentation.
	int request = nsize;
	mtx_lock(&ump->ufs_lock);
	if (fs->fs_optimise == FS_OPTSPACE) {
		if (fs->fs_reserve_pct > 5 &&
		    fs->fs_totals[FS_TOTAL_NFFREE] <= fs->fs_data_frags * fs->fs_reserve_pct / 200) {
			fs->fs_optimise = FS_OPTTIME;
			fs->fs_dirty = 1;
			log(LOG_NOTICE, "%s: optimization changed from SPACE to TIME\n", fs->fs_last_mount);
		}
	} else {
		request = (int)fs->fs_blocksize;
		if (fs->fs_totals[FS_TOTAL_NFFREE] >= fs->fs_data_frags * (fs->fs_reserve_pct - 2) / 100) {
			fs->fs_optimise = FS_OPTSPACE;
			fs->fs_dirty = 1;
			log(LOG_NOTICE, "%s: optimization changed from TIME to SPACE\n", fs->fs_last_mount);
		}
	}
	mtx_unlock(&ump->ufs_lock);
	int64_t bno;
	int error = ffs_alloc(ip, lbn, pref, request, cred, &bno);
	if (error != 0)
		return error;
	if (request > nsize) {
		// The surplus behind the new run goes back at once.
		ffs_blkfree(ump, bno + frags_of_size(fs, nsize), request - nsize, ip->number);
		ip_set_blocks(ip, ip_blocks(ip) - (request - nsize) / 512);
	}
	// Moves the data; the old place's buffer goes so that nothing stale
	// of it is written later.
	struct buf *obp;
	if ((error = bread(ump->devvp, frag_to_sector(fs, bprev), osize, nullptr, &obp)) != 0) {
		brelse(obp);
		if (softdep)
			softdep_forget_newblk(fs, bno);
		ffs_blkfree(ump, bno, nsize, ip->number);
		ip_set_blocks(ip, ip_blocks(ip) - nsize / 512);
		return error;
	}
	struct buf *nbp = getblk(ump->devvp, frag_to_sector(fs, bno), nsize, 0, 0, 0);
	bcopy(obp->b_data, nbp->b_data, (size_t)osize);
	bzero(nbp->b_data + osize, (size_t)(nsize - osize));
	if (softdep) {
		// The old run is freed once the inode naming the new one is on
		// disk; a write it still waits for goes first. A directory's
		// entry records move with its contents.
		if (!LIST_EMPTY(&obp->b_deps))
			softdep_move_dirdeps(obp, nbp);
		if (!LIST_EMPTY(&obp->b_deps))
			(void)bwrite(obp);
		else {
			obp->b_flags |= B_INVAL | B_NOCACHE;
			brelse(obp);
		}
		setup(bno, nbp);
		bdwrite(nbp);
		ip_set_blocks(ip, ip_blocks(ip) - osize / 512);
		*bnp = bno;
		return 0;
	}
	obp->b_flags |= B_INVAL | B_NOCACHE;
	brelse(obp);
	if ((error = bwrite(nbp)) != 0) {
		ffs_blkfree(ump, bno, nsize, ip->number);
		ip_set_blocks(ip, ip_blocks(ip) - nsize / 512);
		return error;
	}
	ffs_blkfree(ump, bprev, osize, ip->number);
	ip_set_blocks(ip, ip_blocks(ip) - osize / 512);
	*bnp = bno;
	return 0;
}

// Where block lbn of the file should go: behind the previous block of its
// map (prev, 0 for none), in the inode's group for the first blocks, else
// in a group with room.
static int64_t ffs_blkpref(struct inode *ip, int64_t lbn, int indx, int64_t prev)
{
	superblock *fs = ip->fs;
	if (indx % fs->fs_max_run_per_group != 0 && prev != 0)
		return prev + fs->fs_fragsperblock;
	if (lbn < UFS_NDADDR + fs->fs_ptrs_per_block)
		return group_base(fs, ino_to_group(fs, ip->number)) + fs->fs_fragsperblock;
	struct ufsmount *ump = ip->ufsmount;
	int64_t G = fs->fs_ngroups;
	int64_t start = (indx == 0 || prev == 0) ? ino_to_group(fs, ip->number) + lbn / fs->fs_max_run_per_group
						   : frag_to_group(fs, prev) + 1;
	start %= G;
	mtx_lock(&ump->ufs_lock);
	int64_t avg = fs->fs_totals[FS_TOTAL_NBFREE] / G;
	for (int64_t i = 0; i < G; i++) {
		int64_t g = (start + i) % G;
		if (ump->summary[g].cs_nbfree >= avg) {
			fs->fs_group_rotor = (int32_t)g;
			mtx_unlock(&ump->ufs_lock);
			return group_base(fs, g) + fs->fs_fragsperblock;
		}
	}
	mtx_unlock(&ump->ufs_lock);
	return 0;
}

int64_t ffs_blkpref_ufs1(struct inode *ip, int64_t lbn, int indx, const int32_t *bap)
{
	return ffs_blkpref(ip, lbn, indx, bap != nullptr && indx > 0 ? (int64_t)bap[indx - 1] : 0);
}

int64_t ffs_blkpref_ufs2(struct inode *ip, int64_t lbn, int indx, const int64_t *bap)
{
	return ffs_blkpref(ip, lbn, indx, bap != nullptr && indx > 0 ? bap[indx - 1] : 0);
}

// Data buffers sit on the device at their fragment's sector: a delayed one
// over space being freed would land later on whatever takes the space next,
// and a cached one would be read as the new owner's. Each buffer starting
// in the block and reaching into [bno, bno + nfr) goes, written first when
// it is dirty and also holds fragments that stay in use.
static void ffs_blkfree_bufs(struct ufsmount *ump, int64_t bno, int64_t nfr)
{
	superblock *fs = ump->fs;
	struct vnode *devvp = ump->devvp;
	struct bufobj *bo = &devvp->v_bufobj;
	for (int64_t f = bno / fs->fs_fragsperblock * fs->fs_fragsperblock; f < bno + nfr; f++) {
		int64_t sector = frag_to_sector(fs, f);
		// A write that failed leaves the buffer dirty: it goes the second time.
		bool written = false;
		for (;;) {
			VI_LOCK(devvp);
			struct buf *bp = gbincore(bo, sector);
			if (bp == nullptr) {
				VI_UNLOCK(devvp);
				break;
			}
			int64_t end = f + (bp->b_bcount + fs->fs_fragsize - 1) / fs->fs_fragsize;
			if (end <= bno) {
				VI_UNLOCK(devvp);
				break;
			}
			if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_SLEEPFAIL | LK_INTERLOCK, VI_MTX(devvp)) != 0)
				continue;
			bremfree(bp);
			bool partial = f < bno || end > bno + nfr;
			if (!LIST_EMPTY(&bp->b_deps)) {
				(void)bwrite(bp);
				continue;
			}
			if ((bp->b_flags & B_DELWRI) && partial && !written) {
				(void)bwrite(bp);
				written = true;
				continue;
			}
			bp->b_flags |= B_INVAL | B_NOCACHE;
			brelse(bp);
			break;
		}
	}
}

// Returns size bytes at bno to their group. A fragment outside the file
// system, or space already free (a damaged map), is reported and left
// alone rather than counted twice.
void ffs_blkfree(struct ufsmount *ump, int64_t bno, int64_t size, uint32_t ino)
{
	superblock *fs = ump->fs;
	int64_t fpb = fs->fs_fragsperblock;
	int64_t nfr = frags_of_size(fs, size);
	int64_t g = bno >= 0 ? frag_to_group(fs, bno) : -1;
	if (bno <= 0 || bno + nfr > fs->fs_total_frags || g >= fs->fs_ngroups || nfr <= 0 || nfr > fpb ||
	    (bno % fpb) + nfr > fpb) {
		printf("bad block %jd, ino %lu\n", (intmax_t)bno, (u_long)ino);
		ffs_fserr(fs, ino, "bad block");
		return;
	}
	ffs_blkfree_bufs(ump, bno, nfr);
	// A snapshot still sharing the space takes it (or a copy of it) first.
	if ((ump->devvp->v_vflag & VV_COWCHECK) && ffs_snapblkfree(fs, ump->devvp, bno, (long)size, ino) != 0)
		return;
	struct buf *bp = cg_read(ump, g);
	if (bp == nullptr)
		return;
	cg_header *cgp = (cg_header *)bp->b_data;
	uint8_t *map = cg_blksfree(cgp);
	int64_t rel = bno - group_base(fs, g);
	if (rel + nfr > cgp->cg_ndata) {
		printf("bad block %jd, ino %lu\n", (intmax_t)bno, (u_long)ino);
		brelse(bp);
		return;
	}
	if (nfr == fpb) {
		if (!blk_isused(fs, map, rel)) {
			printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->dev), (intmax_t)bno, fs->fs_last_mount);
			ffs_fserr(fs, ino, "freeing free block");
			brelse(bp);
			return;
		}
		ffs_setblock(fs, map, rel / fpb);
		ffs_clusteracct(ump, cgp, g, rel / fpb, 1);
		cg_count(ump, cgp, g, 0, 1, 0, 0);
	} else {
		for (int64_t i = 0; i < nfr; i++)
			if (isset(map, rel + i)) {
				printf("dev = %s, block = %jd, fs = %s\n", devtoname(ump->dev), (intmax_t)(bno + i),
				    fs->fs_last_mount);
				ffs_fserr(fs, ino, "freeing free frag");
				brelse(bp);
				return;
			}
		int64_t b = rel / fpb * fpb;
		ffs_fragacct(fs, cgp, b, -1);
		for (int64_t i = 0; i < nfr; i++)
			setbit(map, rel + i);
		int freed = (int)nfr;
		ffs_fragacct(fs, cgp, b, 1);
		if (blk_isfree(fs, map, b)) {
			// The block is whole again: a free block, not fragments.
			cg_count(ump, cgp, g, 0, 1, 0, freed - (int)fpb);
			ffs_clusteracct(ump, cgp, g, b / fpb, 1);
		} else
			cg_count(ump, cgp, g, 0, 0, 0, freed);
	}
	bwrite(bp);
}

// An inode of group g: the preferred one when free, else the next from the
// rotor; 0 when the group has none.
static int64_t ffs_nodealloccg(struct ufsmount *ump, struct inode *pip, int64_t g, int64_t pref, int mode)
{
	superblock *fs = ump->fs;
	struct buf *bp = cg_read_if(ump, g, [](const group_summary &cs) { return cs.cs_nifree > 0; });
	if (bp == nullptr)
		return 0;
	cg_header *cgp = (cg_header *)bp->b_data;
	if (cgp->cg_totals.cs_nifree <= 0) {
		brelse(bp);
		return 0;
	}
	uint8_t *map = cg_inosused(cgp);
	int64_t ipg = fs->fs_inodes_per_group;
	int64_t idx = -1;
	if (pref != 0 && !isset(map, pref % ipg))
		idx = pref % ipg;
	for (int64_t n = 0, i = cgp->cg_inode_rotor; idx < 0 && n < ipg; n++, i = (i + 1) % ipg)
		if (!isset(map, i) && (g != 0 || i >= (int64_t)UFS_ROOTINO))
			idx = i;
	if (idx < 0) {
		printf("cg = %d, irotor = %ld, fs = %s\n", (int)g, (long)cgp->cg_inode_rotor, fs->fs_last_mount);
		brelse(bp);
		return 0;
	}
	bool softdep = (pip->vnode->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	if (softdep && softdep_setup_inomapdep(bp, pip, (uint32_t)(g * ipg + idx)) != 0) {
		printf("mode = 0%o, inum = %lu, fs = %s\n", mode, (u_long)(g * ipg + idx), fs->fs_last_mount);
		ffs_fserr(fs, (uint32_t)(g * ipg + idx), "free map offers an inode in use");
		brelse(bp);
		return 0;
	}
	cgp->cg_inode_rotor = (int32_t)idx;
	// UFS2 inode blocks are set up as allocation reaches them.
	int64_t ipb = fs->fs_inodes_per_block;
	while (fs->fs_magic_number == UFS2_MAGIC && idx >= cgp->cg_inited_inodes &&
	    cgp->cg_inited_inodes < cgp->cg_inode_count) {
		uint32_t first = (uint32_t)(g * ipg + cgp->cg_inited_inodes);
		struct buf *ibp = getblk(ump->devvp, frag_to_sector(fs, ino_to_frag(fs, first)), fs->fs_blocksize, 0, 0, 0);
		bzero(ibp->b_data, (size_t)fs->fs_blocksize);
		for (int64_t i = 0; i < ipb; i++)
			((dinode_v2 *)ibp->b_data)[i].dino_gen = (int32_t)(arc4random() / 2 + 1);
		bwrite(ibp);
		cgp->cg_inited_inodes += (int32_t)ipb;
	}
	setbit(map, idx);
	bool dir = (mode & UFS_IFMT) == UFS_IFDIR;
	cg_count(ump, cgp, g, dir ? 1 : 0, 0, -1, 0);
	if (softdep)
		bdwrite(bp);
	else
		bwrite(bp);
	return g * ipg + idx;
}

// The first inode of the group for a new directory. Directories at the
// top spread to the groups with the fewest; below it they stay with their
// parent, a few in a row (maxcontigdirs), while the group keeps room for
// the files they will hold.
static int64_t ffs_dirpref(struct ufsmount *ump, struct inode *pip)
{
	superblock *fs = ump->fs;
	uint32_t G = (uint32_t)fs->fs_ngroups, ipg = (uint32_t)fs->fs_inodes_per_group;
	uint32_t avgifree = (uint32_t)(fs->fs_totals[FS_TOTAL_NIFREE] / G);
	uint32_t avgbfree = (uint32_t)(fs->fs_totals[FS_TOTAL_NBFREE] / G);
	uint32_t avgndir = (uint32_t)(fs->fs_totals[FS_TOTAL_NDIR] / G);
	auto scan = [&](uint32_t from, auto ok) -> int64_t {
		for (uint32_t i = 0; i < G; i++) {
			uint32_t g = (from + i) % G;
			if (ok(g, ump->summary[g]))
				return g;
		}
		return -1;
	};
	if (pip->number == UFS_ROOTINO) {
		uint32_t prefcg = arc4random() % G, mincg = prefcg, minndir = ipg;
		scan(prefcg, [&](uint32_t g, const group_summary &cs) {
			if ((uint32_t)cs.cs_ndir < minndir && (uint32_t)cs.cs_nifree >= avgifree &&
			    (uint32_t)cs.cs_nbfree >= avgbfree) {
				mincg = g;
				minndir = (uint32_t)cs.cs_ndir;
			}
			return false;
		});
		return (int64_t)mincg * ipg;
	}
	uint32_t maxndir = avgndir + ipg / 16 < ipg ? avgndir + ipg / 16 : ipg;
	uint32_t minifree = avgifree - avgifree / 4, minbfree = avgbfree - avgbfree / 4;
	if (minifree < 1)
		minifree = 1;
	if (minbfree < 1)
		minbfree = 1;
	uint32_t cgsize = (uint32_t)fs->fs_fragsize * (uint32_t)fs->fs_frags_per_group;
	uint32_t dirsize = (uint32_t)fs->fs_avg_filesize * (uint32_t)fs->fs_avg_files_per_dir;
	if (avgndir != 0) {
		uint32_t cur = (cgsize - avgbfree * (uint32_t)fs->fs_blocksize) / avgndir;
		if (dirsize < cur)
			dirsize = cur;
	}
	// Averages from the disk may leave no divisor: one directory at a time.
	uint32_t maxcontigdirs = dirsize == 0 ? 0 : avgbfree * (uint32_t)fs->fs_blocksize / dirsize;
	if (maxcontigdirs > 255)
		maxcontigdirs = 255;
	if (fs->fs_avg_files_per_dir > 0 && maxcontigdirs > ipg / (uint32_t)fs->fs_avg_files_per_dir)
		maxcontigdirs = ipg / (uint32_t)fs->fs_avg_files_per_dir;
	if (maxcontigdirs == 0)
		maxcontigdirs = 1;
	uint32_t prefcg = (uint32_t)ino_to_group(fs, pip->number);
	int64_t g = scan(prefcg, [&](uint32_t c, const group_summary &cs) {
		return (uint32_t)cs.cs_ndir < maxndir && (uint32_t)cs.cs_nifree >= minifree &&
		    (uint32_t)cs.cs_nbfree >= minbfree && ump->dircount[c] < maxcontigdirs;
	});
	if (g < 0)
		g = scan(prefcg, [&](uint32_t, const group_summary &cs) { return (uint32_t)cs.cs_nifree >= avgifree; });
	return (g < 0 ? (int64_t)prefcg : g) * ipg;
}

int ffs_valloc(struct vnode *pvp, int mode, struct ucred *, struct vnode **vpp)
{
	struct inode *pip = VTOI(pvp);
	struct ufsmount *ump = pip->ufsmount;
	superblock *fs = ump->fs;
	*vpp = nullptr;
	mtx_lock(&ump->ufs_lock);
	bool none = fs->fs_totals[FS_TOTAL_NIFREE] <= 0;
	int64_t ipref = 0;
	if (!none) {
		ipref = (mode & UFS_IFMT) == UFS_IFDIR ? ffs_dirpref(ump, pip) : pip->number;
		if (ipref >= ump->total_inodes)
			ipref = 0;
		int64_t g = ino_to_group(fs, (uint32_t)ipref);
		if ((mode & UFS_IFMT) == UFS_IFDIR) {
			if (ump->dircount[g] < 255)
				ump->dircount[g]++;
		} else if (ump->dircount[g] > 0)
			ump->dircount[g]--;
	}
	mtx_unlock(&ump->ufs_lock);
	int64_t ino = none ? 0
			   : ffs_hashalloc(fs, ino_to_group(fs, (uint32_t)ipref), [&](int64_t g, bool first) {
				     return ffs_nodealloccg(ump, pip, g, first ? ipref : 0, mode);
			     });
	if (ino == 0) {
		if (ratecheck(&noino_last, &once_a_second)) {
			ffs_fserr(fs, pip->number, "out of inodes");
			uprintf("\n%s: create/symlink failed, no inodes free\n", fs->fs_last_mount);
		}
		return ENOSPC;
	}
	// A damaged map may offer the directory being added to, whose vnode
	// the caller holds locked: its vnode would be waited for by ourselves.
	if ((uint32_t)ino == pip->number) {
		// The map's bit stays set (the inode is in use); the record of
		// its allocation goes.
		if (pvp->v_mount->mnt_flag & MF_SOFTDEP)
			(void)softdep_inode_free_ok(ump, (uint32_t)ino);
		printf("mode = 0%o, inum = %lu, fs = %s\n", pip->mode, (u_long)ino, fs->fs_last_mount);
		return EIO;
	}
	struct vnode *vp;
	int error = ffs_vget_fresh(pvp->v_mount, (uint32_t)ino, &vp, curthread);
	if (error != 0) {
		ffs_vfree(pvp, (uint32_t)ino, mode);
		return error;
	}
	struct inode *ip = VTOI(vp);
	if (ip->mode != 0) {
		// The map said free, the inode is in use: the map is damaged.
		printf("mode = 0%o, inum = %lu, fs = %s\n", ip->mode, (u_long)ino, fs->fs_last_mount);
		if (pvp->v_mount->mnt_flag & MF_SOFTDEP)
			(void)softdep_inode_free_ok(ump, (uint32_t)ino);
		vput(vp);
		return EIO;
	}
	if (ip_blocks(ip) != 0 && (fs->fs_state_flags & FSF_UNCLEAN) == 0)
		printf("free inode %s/%lu had %ld blocks\n", fs->fs_last_mount, (u_long)ino, (long)ip_blocks(ip));
	int32_t gen = ip_ufs1(ip) ? ip->dinode.v1->dino_gen : ip->dinode.v2->dino_gen;
	if (gen == 0 || gen + 1 == 0)
		gen = (int32_t)(arc4random() / 2 + 1);
	else
		gen++;
	// A fresh inode starts from nothing but its generation.
	bzero(ip->dinode.any, ip_ufs1(ip) ? sizeof(dinode_v1) : sizeof(dinode_v2));
	if (ip_ufs1(ip))
		ip->dinode.v1->dino_gen = gen;
	else {
		ip->dinode.v2->dino_gen = gen;
		ip->dinode.v2->dino_birthtime = time_second;
	}
	ip->gen = gen;
	ip->mode = 0;
	ip->nlink = 0;
	ip->effnlink = 0;
	ip->size = 0;
	ip->file_flags = 0;
	ip->inode_flags = 0;
	vp->v_type = VNON;
	*vpp = vp;
	return 0;
}

int ffs_vfree(struct vnode *pvp, uint32_t ino, int mode)
{
	if (pvp->v_mount->mnt_flag & MF_SOFTDEP) {
		softdep_freefile(pvp, ino, mode);
		return 0;
	}
	return ffs_freefile(VTOI(pvp)->ufsmount, ino, mode);
}

int ffs_freefile(struct ufsmount *ump, uint32_t ino, int mode)
{
	superblock *fs = ump->fs;
	if ((int64_t)ino >= ump->total_inodes)
		return EIO;
	// An inode whose records still wait on writes stays in use: lost, not
	// handed out twice.
	if ((ump->mountp->mnt_flag & MF_SOFTDEP) && !softdep_inode_free_ok(ump, ino))
		return 0;
	int64_t g = ino_to_group(fs, ino);
	struct buf *bp = cg_read(ump, g);
	if (bp == nullptr)
		return EIO;
	cg_header *cgp = (cg_header *)bp->b_data;
	uint8_t *map = cg_inosused(cgp);
	int64_t idx = ino % (uint32_t)fs->fs_inodes_per_group;
	if (!isset(map, idx)) {
		printf("dev = %s, ino = %u, fs = %s\n", devtoname(ump->dev), ino, fs->fs_last_mount);
		ffs_fserr(fs, ino, "freeing free inode");
		brelse(bp);
		return EIO;
	}
	clrbit(map, idx);
	if (idx < cgp->cg_inode_rotor)
		cgp->cg_inode_rotor = (int32_t)idx;
	bool dir = (mode & UFS_IFMT) == UFS_IFDIR;
	cg_count(ump, cgp, g, dir ? -1 : 0, 0, 1, 0);
	bwrite(bp);
	return 0;
}

// Whether inode ino is free in the device's maps or, given a snapshot,
// in its copy of the group: 1 also when the group cannot be read (the
// caller then leaves the inode alone), 0 when it is in use.
int ffs_checkfreefile(superblock *fs, struct vnode *vp, uint32_t ino)
{
	if (fs->fs_inodes_per_group <= 0 || (int64_t)ino >= (int64_t)fs->fs_ngroups * fs->fs_inodes_per_group)
		return 1;
	int64_t g = ino_to_group(fs, ino), frag = group_header_frag(fs, g);
	struct vnode *devvp = vp;
	int size = (int)frag_roundup(fs, fs->fs_cg_size);
	if (vp->v_type == VREG) {
		// A snapshot holds its copy at the start of its block for the header.
		struct inode *ip = VTOI(vp);
		if ((ip->file_flags & SF_SNAPSHOT) == 0 || ufs_bmaparray(vp, frag >> fs->fs_fpb_shift, &frag) != 0 ||
		    frag == 0)
			return 1;
		devvp = ip->ufsmount->devvp;
		size = (int)fs->fs_blocksize;
	}
	struct buf *bp;
	if (bread(devvp, frag_to_sector(fs, frag), size, nullptr, &bp) != 0) {
		brelse(bp);
		return 1;
	}
	cg_header *cgp = (cg_header *)bp->b_data;
	int free = 1;
	if (ffs_cg_ok(fs, cgp, g, fs->fs_cg_size))
		free = isset(cg_inosused(cgp), ino % (uint32_t)fs->fs_inodes_per_group) ? 0 : 1;
	brelse(bp);
	return free;
}

// ---- repairs of a mounted file system by a checking tool.

SYSCTL_DECL(_vfs_ffs);

// An inode of the mount, locked, for a repair to change.
static int fsck_vget(struct mount *mp, int64_t ino, struct thread *td, struct vnode **vpp)
{
	if (ino < (int64_t)UFS_ROOTINO || ino >= VFSTOUFS(mp)->total_inodes)
		return EINVAL;
	return ffs_vgetf(mp, (uint32_t)ino, (int)LK_EXCLUSIVE, vpp, td);
}

static int fsck_apply(struct mount *mp, int number, const struct fsck_cmd *cmd, struct thread *td)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	struct vnode *vp;
	int error = 0;
	switch (number) {
	case FFS_ADJ_REFCNT:
	case FFS_ADJ_BLKCNT: {
		if ((error = fsck_vget(mp, cmd->cmd_value, td, &vp)) != 0)
			return error;
		struct inode *ip = VTOI(vp);
		if (number == FFS_ADJ_REFCNT) {
			// The count is 16 bits on disk; a wrapped one would part
			// the effective count from it.
			int64_t n = (int64_t)ip->nlink + cmd->cmd_count;
			if (n < 0 || n > INT16_MAX || (int64_t)ip->effnlink + cmd->cmd_count < 0) {
				vput(vp);
				return EINVAL;
			}
			ip_add_nlink(ip, (int)cmd->cmd_count);
			ip->inode_flags |= INO_CHANGED;
			if (mp->mnt_flag & MF_SOFTDEP)
				softdep_change_linkcnt(ip);
		} else {
			ip_set_blocks(ip, ip_blocks(ip) + cmd->cmd_count);
			ip->inode_flags |= INO_CHANGED;
		}
		vput(vp);
		return 0;
	}
	case FFS_BLK_FREE: {
		// In pieces inside one block each; the range stops at the file
		// system's end (ffs_blkfree reports what lies past it).
		int64_t fpb = fs->fs_fragsperblock;
		int64_t at = cmd->cmd_value, left = cmd->cmd_count;
		while (left > 0) {
			int64_t room = fpb - (at % fpb + fpb) % fpb, n = left < room ? left : room;
			ffs_blkfree(ump, at, n * fs->fs_fragsize, UFS_ROOTINO);
			if (at < 0 || at >= fs->fs_total_frags)
				break;
			at += n;
			left -= n;
		}
		return 0;
	}
	case FFS_DIR_FREE:
	case FFS_FILE_FREE: {
		int mode = number == FFS_DIR_FREE ? UFS_IFDIR : UFS_IFREG;
		for (int64_t i = 0; i < cmd->cmd_count && error == 0; i++) {
			int64_t ino = cmd->cmd_value + i;
			error = ino < 0 || ino >= ump->total_inodes ? EINVAL : ffs_freefile(ump, (uint32_t)ino, mode);
		}
		return error;
	}
	case FFS_SET_FLAGS:
		mtx_lock(&ump->ufs_lock);
		if (cmd->cmd_count > 0)
			fs->fs_state_flags |= (int32_t)cmd->cmd_value;
		else
			fs->fs_state_flags &= ~(int32_t)cmd->cmd_value;
		fs->fs_dirty = 1;
		mtx_unlock(&ump->ufs_lock);
		return 0;
	case FFS_ADJ_NDIR:
	case FFS_ADJ_NBFREE:
	case FFS_ADJ_NIFREE:
	case FFS_ADJ_NFFREE:
	case FFS_ADJ_NUMCLUSTERS: {
		static const int which[] = { FS_TOTAL_NDIR, FS_TOTAL_NBFREE, FS_TOTAL_NIFREE, FS_TOTAL_NFFREE,
			FS_TOTAL_NUMCLUSTERS };
		mtx_lock(&ump->ufs_lock);
		fs->fs_totals[which[number - FFS_ADJ_NDIR]] += cmd->cmd_value;
		fs->fs_dirty = 1;
		mtx_unlock(&ump->ufs_lock);
		return 0;
	}
	}
	return EINVAL;
}

// The eleven repair nodes, told apart by their number. Writing is the
// superuser's, as for every writable node.
static int sysctl_ffs_fsck(SYSCTL_HANDLER_ARGS)
{
	struct fsck_cmd cmd;
	if (req->newlen > sizeof(cmd))
		return EBADRPC;
	bzero(&cmd, sizeof(cmd));
	int error = SYSCTL_IN(req, &cmd, sizeof(cmd));
	if (error != 0)
		return error;
	if (cmd.cmd_version != FSCK_RECORD_VERSION)
		return ERPCMISMATCH;
	struct thread *td = curthread;
	struct file *fp;
	if ((error = getvnode(td->td_proc->p_fd, cmd.cmd_fd, &fp)) != 0)
		return error;
	struct mount *mp = nullptr;
	vn_start_write(fp->vnode, &mp, V_WAIT);
	if (mp == nullptr || strncmp(mp->mnt_stat.f_fstypename, "ufs", MFSNAMELEN) != 0)
		error = EINVAL;
	else if (mp->mnt_flag & MF_RDONLY)
		error = EROFS;
	else
		error = fsck_apply(mp, oidp->oid_number, &cmd, td);
	fdrop(fp, td);
	vn_finished_write(mp);
	return error;
}

SYSCTL_PROC(_vfs_ffs, FFS_ADJ_REFCNT, adjrefcnt, CTLFLAG_WR | CTLTYPE_STRUCT, nullptr, 0, sysctl_ffs_fsck, "S,fsck",
    "Adjust Inode Reference Count");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_BLKCNT, adjblkcnt, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust Inode Used Blocks Count");
SYSCTL_NODE(_vfs_ffs, FFS_BLK_FREE, freeblks, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of Blocks");
SYSCTL_NODE(_vfs_ffs, FFS_DIR_FREE, freedirs, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of Directory Inodes");
SYSCTL_NODE(_vfs_ffs, FFS_FILE_FREE, freefiles, CTLFLAG_WR, sysctl_ffs_fsck, "Free Range of File Inodes");
SYSCTL_NODE(_vfs_ffs, FFS_SET_FLAGS, setflags, CTLFLAG_WR, sysctl_ffs_fsck, "Change Filesystem Flags");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NDIR, adjndir, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of directories");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NBFREE, adjnbfree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free blocks");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NIFREE, adjnifree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free inodes");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NFFREE, adjnffree, CTLFLAG_WR, sysctl_ffs_fsck, "Adjust number of free frags");
SYSCTL_NODE(_vfs_ffs, FFS_ADJ_NUMCLUSTERS, adjnumclusters, CTLFLAG_WR, sysctl_ffs_fsck,
    "Adjust number of free clusters");
