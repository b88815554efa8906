// Snapshot files found on the disk: read through their block maps (see
// ufs_bmap.cc), dropped from the superblock's list when they are not
// snapshots, and turned back into plain files when they go, so that their
// marker pointers are never freed as blocks. Taking a snapshot and keeping
// one up to date as the file system changes (copy-on-write) are not built.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

static int snapdebug = 0;
SYSCTL_INT(_debug, OID_AUTO, snapdebug, CTLFLAG_RW, &snapdebug, 0, "");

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

// Turns a snapshot file back into a plain one before its blocks go: the
// markers become holes, the copies and claimed blocks stay for the
// truncation to free. No snapshot is ever active here, so none is offered
// a claimed block.
void ffs_snapremove(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	struct ufsmount *ump = ip->ufsmount;
	const superblock *fs = ip->fs;
	for (int n = 1; n < UFS_NDADDR; n++)
		if (snap_marker(ump, ip_db(ip, n)))
			ip_set_db(ip, n, 0);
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
			if (!snap_marker(ump, p))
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

// The snapshot's last name went: it leaves the superblock's list.
void ffs_snapgone(struct inode *ip)
{
	if (snapdebug)
		printf("ffs_snapgone: lost snapshot vnode %d\n", (int)ip->number);
	struct ufsmount *ump = ip->ufsmount;
	for (int i = 0; i < FSMAXSNAP && ump->fs->fs_snapshot_inos[i] != 0; i++) {
		if ((uint32_t)ump->fs->fs_snapshot_inos[i] == ip->number) {
			snap_list_remove(ump, i);
			return;
		}
	}
}

// At a read-write mount: the superblock's list keeps only snapshots of
// the current format. The entries are the disk's: each names an inode
// checked by vget, and only a regular file passes as a snapshot.
void ffs_snapshot_mount(struct mount *mp)
{
	struct ufsmount *ump = VFSTOUFS(mp);
	superblock *fs = ump->fs;
	struct thread *td = curthread;
	mp->mnt_stat.f_iosize = (uint64_t)fs->fs_blocksize;
	uint64_t image = (uint64_t)snap_image_blocks(fs) * (uint64_t)fs->fs_blocksize;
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
		vput(vp);
		if (why != nullptr) {
			printf("ffs_snapshot_mount: %s inode %d\n", why, ino);
			snap_list_remove(ump, slot);
			continue;
		}
		slot++;
	}
}
