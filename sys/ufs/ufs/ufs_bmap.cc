// Logical blocks of a file to fragments on the disk, through the direct
// pointers and up to three levels of indirect blocks.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

// A pointer read from an inode or an indirect block names frags fragments
// that must lie inside the file system.
static bool ufs_addr_ok(const superblock *fs, int64_t addr, int64_t bytes)
{
	return addr >= 0 && addr <= fs->fs_total_frags && (bytes >> fs->fs_frag_shift) <= fs->fs_total_frags - addr;
}

static int64_t ufs_ptr(const struct inode *ip, const void *base, int64_t i)
{
	if (ip->ufsmount->fstype == 1)
		return ((const int32_t *)base)[i];
	return ((const int64_t *)base)[i];
}

// A snapshot file's pointer: 0 shares the file system's own block at the
// same place, a marker (1, 2, or below one block's fragments) reads as
// zeros (0), anything else is the snapshot's copy.
static int ufs_snap_frag(const struct inode *ip, int64_t lbn, int64_t a, int64_t *frag)
{
	const superblock *fs = ip->fs;
	int64_t spb = ip->ufsmount->seqinc;
	*frag = 0;
	if (a == SNAPBLK_NOCOPY || a == SNAPBLK_SNAPSHOT || (a > 0 && a < spb))
		return 0;
	if (a == 0) {
		if (lbn < fs->fs_total_frags / spb)
			*frag = lbn * spb;
		return 0;
	}
	if (!ufs_addr_ok(fs, a, fs->fs_blocksize))
		return EIO;
	*frag = a;
	return 0;
}

// The path to logical block lbn (or, negative, to an indirect block) as
// the logical numbers of the indirect blocks on the way and the entries
// taken in them: at most UFS_NIADDR + 1 steps, none for a direct block.
int ufs_getlbns(struct vnode *vp, int64_t lbn, struct indir_step *path, int *steps)
{
	int64_t P = VTOI(vp)->ufsmount->nindir;
	int64_t b = lbn < 0 ? -lbn : lbn;
	*steps = 0;
	if (b < UFS_NDADDR)
		return 0;
	int64_t count = 1;
	int i;
	for (i = UFS_NIADDR, b -= UFS_NDADDR;; i--, b -= count) {
		if (i == 0)
			return EFBIG;
		count *= P;
		if (b < count)
			break;
	}
	int64_t m = lbn >= 0 ? -(lbn - b + UFS_NIADDR - i) : -(-lbn - b + UFS_NIADDR - i);
	int n = 0;
	path[n++] = {m, UFS_NIADDR - i, 0};
	for (; i <= UFS_NIADDR; i++) {
		if (m == lbn)
			break;
		count /= P;
		int64_t off = (b / count) % P;
		path[n++] = {m, (int32_t)off, 0};
		m -= off * count - 1;
	}
	*steps = n;
	return 0;
}

// Fragment address of logical block lbn (0 for a hole); EIO when a pointer
// on the way points outside the file system, EFBIG beyond the triple level.
int ufs_bmaparray(struct vnode *vp, int64_t lbn, int64_t *frag)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	*frag = 0;
	if (lbn < 0)
		return EFBIG;
	int64_t bsize = fs->fs_blocksize;
	const void *direct = ump->fstype == 1 ? (const void *)ip->dinode.v1->dino_direct : ip->dinode.v2->dino_direct;
	const void *indirect =
	    ump->fstype == 1 ? (const void *)ip->dinode.v1->dino_indirect : ip->dinode.v2->dino_indirect;
	if (lbn < UFS_NDADDR) {
		int64_t a = ufs_ptr(ip, direct, lbn);
		if (ip->file_flags & SF_SNAPSHOT)
			return ufs_snap_frag(ip, lbn, a, frag);
		if (!ufs_addr_ok(fs, a, block_size_at(fs, ip->size, lbn)))
			return EIO;
		*frag = a;
		return 0;
	}
	// Which level, and the index path below it.
	int64_t b, count, P = ump->nindir;
	int level = ufs_indir_level(P, lbn, &b, &count);
	if (level == UFS_NIADDR)
		return EFBIG;
	int64_t addr = ufs_ptr(ip, indirect, level);
	for (int l = level; l >= 0; l--) {
		if (addr == 0)
			return (ip->file_flags & SF_SNAPSHOT) ? ufs_snap_frag(ip, lbn, 0, frag) : 0;
		if (!ufs_addr_ok(fs, addr, bsize))
			return EIO;
		count /= P;
		int64_t idx = (b / count) % P;
		struct buf *bp;
		int error = bread(ump->devvp, frag_to_sector(fs, addr), (int)bsize, nullptr, &bp);
		if (error != 0) {
			brelse(bp);
			return error;
		}
		addr = ufs_ptr(ip, bp->b_data, idx);
		brelse(bp);
	}
	if (ip->file_flags & SF_SNAPSHOT)
		return ufs_snap_frag(ip, lbn, addr, frag);
	if (!ufs_addr_ok(fs, addr, bsize))
		return EIO;
	*frag = addr;
	return 0;
}

// The block-map operation: device block (512 bytes) of logical block a_bn,
// -1 for a hole, and how many blocks after and before it follow on the
// disk (no further than one transfer's worth or the file's end).
int ufs_bmap(void *v)
{
	struct vop_bmap_args *ap = (struct vop_bmap_args *)v;
	struct vnode *vp = ap->a_vp;
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	if (ap->a_bop != nullptr)
		*ap->a_bop = ip->ufsmount->dev_bufobj;
	if (ap->a_bnp == nullptr)
		return 0;
	if (ap->a_runp != nullptr)
		*ap->a_runp = 0;
	if (ap->a_runb != nullptr)
		*ap->a_runb = 0;
	int64_t frag;
	int error = ufs_bmaparray(vp, ap->a_bn, &frag);
	if (error != 0)
		return error;
	if (frag == 0) {
		*ap->a_bnp = -1;
		return 0;
	}
	*ap->a_bnp = frag_to_sector(fs, frag);
	int64_t maxrun = UFS_MAXRUN_BYTES / fs->fs_blocksize - 1;
	int64_t lastlbn = ip->size == 0 ? 0 : lbn_of_offset(fs, (int64_t)ip->size - 1);
	int64_t next;
	if (ap->a_runp != nullptr) {
		int n = 0;
		// A short last block is a fragment run of its own.
		while (n < maxrun && ap->a_bn + n + 1 <= lastlbn &&
		       block_size_at(fs, ip->size, ap->a_bn + n + 1) == fs->fs_blocksize &&
		       ufs_bmaparray(vp, ap->a_bn + n + 1, &next) == 0 &&
		       next == frag + (int64_t)(n + 1) * fs->fs_fragsperblock)
			n++;
		*ap->a_runp = n;
	}
	if (ap->a_runb != nullptr) {
		int n = 0;
		while (n < maxrun && ap->a_bn - n - 1 >= 0 && ufs_bmaparray(vp, ap->a_bn - n - 1, &next) == 0 &&
		       next != 0 && next == frag - (int64_t)(n + 1) * fs->fs_fragsperblock)
			n++;
		*ap->a_runb = n;
	}
	return 0;
}
