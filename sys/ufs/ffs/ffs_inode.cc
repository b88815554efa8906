// Writing inodes back, allocating the blocks a write reaches (direct,
// fragment runs, up to three levels of indirect blocks) and releasing them
// again when a file shrinks.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "vm/vnode_pager.h"

void ufs_itimes(struct vnode *vp)
{
	struct inode *ip = VTOI(vp);
	if ((ip->inode_flags & (INO_ACCESSED | INO_CHANGED | INO_UPDATED)) == 0)
		return;
	// A device's times are written lazily: they change with every use.
	if ((vp->v_type == VCHR || vp->v_type == VBLK) && (ip->fs->fs_state_flags & FSF_SOFTDEP) == 0)
		ip->inode_flags |= INO_LAZYMOD;
	else
		ip->inode_flags |= INO_MODIFIED;
	if ((vp->v_mount->mnt_flag & MF_RDONLY) == 0) {
		struct timespec ts;
		vfs_timestamp(&ts);
		if (ip->inode_flags & INO_UPDATED)
			ip->modrev++;
		if (ip_ufs1(ip)) {
			dinode_v1 *d = ip->dinode.v1;
			if (ip->inode_flags & INO_ACCESSED)
				d->dino_atime = {(int32_t)ts.tv_sec, (int32_t)ts.tv_nsec};
			if (ip->inode_flags & INO_UPDATED)
				d->dino_mtime = {(int32_t)ts.tv_sec, (int32_t)ts.tv_nsec};
			if (ip->inode_flags & INO_CHANGED)
				d->dino_ctime = {(int32_t)ts.tv_sec, (int32_t)ts.tv_nsec};
		} else {
			dinode_v2 *d = ip->dinode.v2;
			if (ip->inode_flags & INO_ACCESSED) {
				d->dino_atime = ts.tv_sec;
				d->dino_atime_nsec = (int32_t)ts.tv_nsec;
			}
			if (ip->inode_flags & INO_UPDATED) {
				d->dino_mtime = ts.tv_sec;
				d->dino_mtime_nsec = (int32_t)ts.tv_nsec;
			}
			if (ip->inode_flags & INO_CHANGED) {
				d->dino_ctime = ts.tv_sec;
				d->dino_ctime_nsec = (int32_t)ts.tv_nsec;
			}
		}
	}
	ip->inode_flags &= ~(INO_ACCESSED | INO_CHANGED | INO_UPDATED);
}

int ffs_update(struct vnode *vp, int waitfor)
{
	struct inode *ip = VTOI(vp);
	ufs_itimes(vp);
	if (waitfor == 0 && (ip->inode_flags & INO_MODIFIED) == 0)
		return 0;
	ip->inode_flags &= ~INO_MODIFIED;
	superblock *fs = ip->fs;
	if (fs->fs_readonly)
		return 0;
	if (ip_ufs1(ip) && fs->fs_v1_inode_format < 2) {
		ip->dinode.v1->dino_v1_uid16 = (uint16_t)ip->uid;
		ip->dinode.v1->dino_v1_gid16 = (uint16_t)ip->gid;
	}
	struct buf *bp;
	int error = bread(ip->ufsmount->devvp, frag_to_sector(fs, ino_to_frag(fs, ip->number)), fs->fs_blocksize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	size_t dsize = ip_ufs1(ip) ? sizeof(dinode_v1) : sizeof(dinode_v2);
	bcopy(ip->dinode.any, bp->b_data + ino_in_block(fs, ip->number) * dsize, dsize);
	if (vp->v_mount->mnt_flag & MF_SOFTDEP)
		softdep_update_inodeblock(ip, bp, waitfor);
	if ((waitfor && (vp->v_mount->mnt_flag & MF_ASYNC) == 0) || buf_page_count_severe() || buf_dirty_count_severe())
		return bwrite(bp);
	if (bp->b_bufsize == fs->fs_blocksize)
		bp->b_flags |= B_CLUSTEROK;
	bdwrite(bp);
	return 0;
}

static int64_t ind_ptr(const struct inode *ip, const void *base, int64_t i)
{
	return ip_ufs1(ip) ? ((const int32_t *)base)[i] : ((const int64_t *)base)[i];
}
static void ind_set(const struct inode *ip, void *base, int64_t i, int64_t v)
{
	if (ip_ufs1(ip))
		((int32_t *)base)[i] = (int32_t)v;
	else
		((int64_t *)base)[i] = v;
}

// A block pointer found on the disk names a whole block inside the file
// system, on a block boundary and clear of the groups' own areas (boot
// blocks, superblock copies, headers, inode blocks): an indirect block is
// held while the allocator reads its group's header, and a buffer this
// thread holds cannot be locked again.
bool ffs_frag_run_ok(const superblock *fs, int64_t a, int64_t nfrags)
{
	int64_t fpb = fs->fs_fragsperblock;
	if (nfrags <= 0 || nfrags > fpb || a <= 0 || a > fs->fs_total_frags - nfrags || a % fpb + nfrags > fpb)
		return false;
	// A staggered group's areas may reach past the next group's base.
	int64_t g = frag_to_group(fs, a);
	for (int64_t c = g > 0 ? g - 1 : 0; c <= g && c < fs->fs_ngroups; c++) {
		int64_t lo = c == 0 ? 0 : group_sbcopy_frag(fs, c), hi = group_start(fs, c) + fs->fs_datablk_off;
		if (a + nfrags > lo && a < hi)
			return false;
	}
	return true;
}

static bool blk_ptr_ok(const superblock *fs, int64_t a)
{
	return a % fs->fs_fragsperblock == 0 && ffs_frag_run_ok(fs, a, fs->fs_fragsperblock);
}

// A fresh block for the file that a damaged free map says is free while
// the file holds it as the indirect block being walked: it stays in use,
// uncounted a second time.
static int ffs_offered_held(struct inode *ip, int64_t bno)
{
	if (ip->vnode->v_mount->mnt_flag & MF_SOFTDEP)
		softdep_forget_newblk(ip->fs, bno);
	ffs_fserr(ip->fs, ip->number, "free map offers a block in use");
	printf("%s: bad block map, ino %u, block %jd\n", ip->fs->fs_last_mount, ip->number, (intmax_t)bno);
	ip_set_blocks(ip, ip_blocks(ip) - ip->fs->fs_blocksize / 512);
	return EIO;
}

// A new zeroed block of metadata, written before anything points at it;
// held is the block the caller holds (0 for none).
// A buffer of a snapshot's own block carries the mark while cached (the
// block's buffers go when it is freed): its writes copy nothing into the
// snapshots.
static struct buf *snap_own(const struct inode *ip, struct buf *bp)
{
	if (bp != nullptr && ((ip->file_flags & SF_SNAPSHOT) || (ip->inode_flags & INO_SNAPBUILD)))
		bp->b_flags |= B_SNAPOWN;
	return bp;
}
static int snap_bread(const struct inode *ip, struct vnode *devvp, int64_t blkno, int size, struct buf **bpp)
{
	int error = bread(devvp, blkno, size, nullptr, bpp);
	if (error == 0)
		snap_own(ip, *bpp);
	return error;
}

// An existing whole block read before it is partly overwritten: for a
// sequential writer (its count in bits 24..30 of the flags) through the
// clustered reader, so that the blocks it will write next come in the same
// transfer, unless the mount says not. A snapshot's blocks carry its mark,
// so they are read one at a time.
static int ffs_balloc_read(struct inode *ip, int64_t lbn, int64_t addr, int size, int flags, struct buf **bpp)
{
	const superblock *fs = ip->fs;
	int seq = (flags >> BA_SEQSHIFT) & BA_SEQMAX;
	struct vnode *vp = ip->vnode;
	if (seq != 0 && size == fs->fs_blocksize && lbn >= 0 && (vp->v_mount->mnt_flag & MF_NOCLUSTERR) == 0 &&
	    !(ip->file_flags & SF_SNAPSHOT) && !(ip->inode_flags & INO_SNAPBUILD))
		return cluster_read(vp, ip->size, lbn, size, nullptr, 65536, seq, bpp);
	return snap_bread(ip, ip->ufsmount->devvp, frag_to_sector(fs, addr), size, bpp);
}

// *bnp stays 0 unless the block is the file's (kept even when its write
// fails, for the caller to undo).
static int ffs_new_indir(struct inode *ip, int64_t lbn, int64_t pref, struct ucred *cred, int64_t *bnp, int64_t held)
{
	superblock *fs = ip->fs;
	*bnp = 0;
	int64_t bn;
	int error = ffs_alloc(ip, lbn, pref, fs->fs_blocksize, cred, &bn);
	if (error != 0)
		return error;
	if (bn == held)
		return ffs_offered_held(ip, bn);
	*bnp = bn;
	struct buf *bp = snap_own(ip, getblk(ip->ufsmount->devvp, frag_to_sector(fs, *bnp), fs->fs_blocksize, 0, 0, 0));
	bzero(bp->b_data, (size_t)fs->fs_blocksize);
	return bwrite(snap_own(ip, bp));
}

// What one block allocation has taken so far, for the undo of a later
// failure: the blocks, and the one pointer that hooks them to the file
// (an inode pointer, or the first entry set in an indirect block above).
struct balloc_undo {
	int64_t blk[UFS_NIADDR + 1];
	int n;
	int ib_level;
	int64_t entry_blk, entry_idx;
};

// Leaves the file as it was before the call: the new blocks unhooked
// (the file synced before and after, so that no dependency and no pointer
// on disk still names them), uncounted and free. Returns error.
static int ffs_balloc_undo(struct inode *ip, struct balloc_undo *u, int flags, int error)
{
	if (u->n == 0)
		return error;
	struct vnode *vp = ip->vnode;
	superblock *fs = ip->fs;
	struct vnode *devvp = ip->ufsmount->devvp;
	int bsize = (int)fs->fs_blocksize;
	(void)ffs_syncvnode(vp, MNT_WAIT);
	for (int i = 0; i < u->n; i++) {
		struct buf *bp = getblk(devvp, frag_to_sector(fs, u->blk[i]), bsize, 0, 0, GETBLK_NOCREATE);
		if (bp != nullptr) {
			bp->b_flags |= B_INVAL | B_RELBUF;
			bp->b_flags &= ~B_ASYNC;
			brelse(bp);
		}
	}
	if (u->ib_level >= 0) {
		ip_set_ib(ip, u->ib_level, 0);
	} else if (u->entry_idx >= 0) {
		struct buf *ibp;
		int e = snap_bread(ip, devvp, frag_to_sector(fs, u->entry_blk), bsize, &ibp);
		if (e != 0)
			panic("Could not unwind indirect block, error %d", e);
		ind_set(ip, ibp->b_data, u->entry_idx, 0);
		if (flags & IO_SYNC)
			(void)bwrite(snap_own(ip, ibp));
		else {
			ibp->b_flags |= B_CLUSTEROK;
			bdwrite(snap_own(ip, ibp));
		}
	}
	ip_set_blocks(ip, ip_blocks(ip) - (int64_t)u->n * bsize / 512);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	(void)ffs_syncvnode(vp, MNT_WAIT);
	for (int i = 0; i < u->n; i++)
		ffs_blkfree(ip->ufsmount, u->blk[i], bsize, ip->number);
	return error;
}

// The preference for entry indx of a block map (the inode's direct array,
// an indirect block's entries, the extended-attribute pointers; null for
// none), by the file's format.
static int64_t balloc_pref(struct inode *ip, int64_t lbn, int indx, const void *map)
{
	if (ip_ufs1(ip))
		return ffs_blkpref_ufs1(ip, lbn, indx, static_cast<const int32_t *>(map));
	return ffs_blkpref_ufs2(ip, lbn, indx, static_cast<const int64_t *>(map));
}

static const void *direct_map(const struct inode *ip)
{
	if (ip_ufs1(ip))
		return ip->dinode.v1->dino_direct;
	return ip->dinode.v2->dino_direct;
}

// The buffer of the block of the file holding offset off, allocated (and
// zeroed) for size bytes from there when missing; with BA_CLRBUF an
// existing block is read first. The buffer is of the device, at the
// block's place, sized as the file's block there will be.
static int ffs_balloc_data(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	superblock *fs = ip->fs;
	struct vnode *devvp = ip->ufsmount->devvp;
	int64_t bsize = fs->fs_blocksize;
	int64_t lbn = lbn_of_offset(fs, off);
	int64_t boff = offset_in_block(fs, off);
	*bpp = nullptr;
	if (boff + size > bsize)
		return EINVAL;
	if (lbn < 0)
		return EFBIG;
	int error;
	int64_t nb;
	// A small file's last fragment run becomes a whole block before the
	// file grows past it.
	int64_t lastlbn = lbn_of_offset(fs, (int64_t)ip->size);
	if (lastlbn < UFS_NDADDR && lastlbn < lbn && (nb = ip_db(ip, (int)lastlbn)) != 0) {
		int osize = (int)block_size_at(fs, ip->size, lastlbn);
		if (osize < bsize) {
			error = ffs_realloccg(ip, lastlbn, nb, balloc_pref(ip, lastlbn, (int)lastlbn, direct_map(ip)), osize, (int)bsize, cred, &nb);
			if (error != 0)
				return error;
			ip_set_db(ip, (int)lastlbn, nb);
			ip_set_size(ip, (uint64_t)((lastlbn + 1) * bsize));
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		}
	}
	struct buf *bp;
	if (lbn < UFS_NDADDR && (flags & BA_METAONLY))
		return EINVAL;
	if (lbn < UFS_NDADDR) {
		nb = ip_db(ip, (int)lbn);
		bool whole = ip->size >= (uint64_t)((lbn + 1) * bsize);
		int nsize = whole ? (int)bsize : (int)frag_roundup(fs, boff + size);
		if (nb != 0) {
			int osize = whole ? (int)bsize : (int)block_size_at(fs, ip->size, lbn);
			if (nsize <= osize) {
				if (flags & BA_CLRBUF) {
					if ((error = ffs_balloc_read(ip, lbn, nb, osize, flags, &bp)) != 0) {
						brelse(bp);
						return error;
					}
				} else
					bp = snap_own(ip, getblk(devvp, frag_to_sector(fs, nb), osize, 0, 0, 0));
				*bpp = bp;
				return 0;
			}
			int64_t nnb;
			error = ffs_realloccg(ip, lbn, nb, balloc_pref(ip, lbn, (int)lbn, direct_map(ip)),
			    osize, nsize, cred, &nnb);
			if (error != 0)
				return error;
			ip_set_db(ip, (int)lbn, nnb);
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
			if ((error = snap_bread(ip, devvp, frag_to_sector(fs, nnb), nsize, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			*bpp = bp;
			return 0;
		}
		int64_t pref = balloc_pref(ip, lbn, (int)lbn, direct_map(ip));
		if ((error = ffs_alloc(ip, lbn, pref, nsize, cred, &nb)) != 0)
			return error;
		ip_set_db(ip, (int)lbn, nb);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		bp = snap_own(ip, getblk(devvp, frag_to_sector(fs, nb), nsize, 0, 0, 0));
		bzero(bp->b_data, (size_t)nsize);
		if (vp->v_mount->mnt_flag & MF_SOFTDEP) {
			// The pointer waits for this block: it must be written
			// whatever the caller does with it.
			softdep_setup_allocdirect(ip, lbn, nb, 0, nsize, 0, bp);
			bdirty(bp);
		}
		*bpp = bp;
		return 0;
	}
	// Which indirect level, and the index at each step down.
	int64_t P = fs->fs_ptrs_per_block, b, count;
	int level = ufs_indir_level(P, lbn, &b, &count);
	if (level == UFS_NIADDR)
		return EFBIG;
	// A failure after an allocation undoes the call's allocations.
	// Under soft updates each new block is written delayed and the
	// pointers to it wait for it (and for its map); otherwise it is
	// written before anything points at it.
	bool softdep = (vp->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	struct balloc_undo u = {};
	u.ib_level = -1;
	u.entry_idx = -1;
	auto undo = [&](int e) { return ffs_balloc_undo(ip, &u, flags, e); };
	int64_t addr = ip_ib(ip, level);
	if (addr == 0 && softdep) {
		if ((error = ffs_alloc(ip, lbn, balloc_pref(ip, lbn, 0, nullptr), (int)bsize, cred, &addr)) != 0)
			return error;
		u.blk[u.n++] = addr;
		struct buf *nbp = snap_own(ip, getblk(devvp, frag_to_sector(fs, addr), (int)bsize, 0, 0, 0));
		bzero(nbp->b_data, (size_t)bsize);
		softdep_setup_allocdirect(ip, UFS_NDADDR + level, addr, 0, bsize, 0, nbp);
		bdwrite(snap_own(ip, nbp));
		ip_set_ib(ip, level, addr);
		u.ib_level = level;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	} else if (addr == 0) {
		error = ffs_new_indir(ip, lbn, balloc_pref(ip, lbn, 0, nullptr), cred, &addr, 0);
		if (addr != 0)
			u.blk[u.n++] = addr;
		if (error != 0)
			return undo(error);
		ip_set_ib(ip, level, addr);
		u.ib_level = level;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		// Inside a snapshot's copy the inode block's write would have to
		// be copied from within the copy: it goes later, with the inode.
		if (!(curthread->td_pflags & TDP_COWINPROGRESS) && (error = ffs_update(vp, 1)) != 0)
			return undo(error);
	}
	// The first entry this call sets, when no inode pointer was.
	auto hooked = [&](int64_t blk, int64_t idx) {
		if (u.ib_level < 0 && u.entry_idx < 0) {
			u.entry_blk = blk;
			u.entry_idx = idx;
		}
	};
	for (int l = level; l >= 0; l--) {
		if (!blk_ptr_ok(fs, addr))
			return undo(EIO);
		count /= P;
		int64_t idx = (b / count) % P;
		struct buf *ibp;
		if ((error = snap_bread(ip, devvp, frag_to_sector(fs, addr), (int)bsize, &ibp)) != 0) {
			brelse(ibp);
			return undo(error);
		}
		if (l == 0 && (flags & BA_METAONLY)) {
			*bpp = ibp;
			return 0;
		}
		int64_t next = ind_ptr(ip, ibp->b_data, idx);
		if (next != 0) {
			brelse(ibp);
			addr = next;
			continue;
		}
		// Indirect blocks go where the file's first one would; data
		// behind the entry before it.
		int64_t pref = l > 0 ? balloc_pref(ip, lbn, 0, nullptr) : balloc_pref(ip, lbn, (int)idx, ibp->b_data);
		if (softdep) {
			if ((error = ffs_alloc(ip, lbn, pref, (int)bsize, cred, &next)) == 0 && next == addr)
				error = ffs_offered_held(ip, next);
			if (error != 0) {
				brelse(ibp);
				return undo(error);
			}
			u.blk[u.n++] = next;
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
			struct buf *nbp = snap_own(ip, getblk(devvp, frag_to_sector(fs, next), (int)bsize, 0, 0, 0));
			bzero(nbp->b_data, (size_t)bsize);
			if (l > 0) {
				softdep_setup_allocindir_meta(nbp, ip, ibp, (int)idx, next);
				bdwrite(snap_own(ip, nbp));
			} else {
				softdep_setup_allocindir_page(ip, lbn, nbp, (int)idx, next, 0, ibp);
				// The pointer waits for this block: it must be
				// written whatever the caller does with it.
				bdirty(nbp);
			}
			ind_set(ip, ibp->b_data, idx, next);
			hooked(addr, idx);
			bdwrite(snap_own(ip, ibp));
			if (l == 0) {
				*bpp = nbp;
				return 0;
			}
			addr = next;
			continue;
		}
		if (l > 0) {
			error = ffs_new_indir(ip, lbn, pref, cred, &next, addr);
			if (next != 0)
				u.blk[u.n++] = next;
		} else if ((error = ffs_alloc(ip, lbn, pref, (int)bsize, cred, &next)) == 0) {
			if (next == addr)
				error = ffs_offered_held(ip, next);
			else
				u.blk[u.n++] = next;
		}
		if (error != 0) {
			brelse(ibp);
			return undo(error);
		}
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (l == 0) {
			// The data block is zeroed before it is reachable.
			bp = snap_own(ip, getblk(devvp, frag_to_sector(fs, next), (int)bsize, 0, 0, 0));
			bzero(bp->b_data, (size_t)bsize);
			if ((error = bwrite(snap_own(ip, bp))) != 0) {
				brelse(ibp);
				return undo(error);
			}
		}
		ind_set(ip, ibp->b_data, idx, next);
		hooked(addr, idx);
		if ((error = bwrite(snap_own(ip, ibp))) != 0)
			return undo(error);
		addr = next;
	}
	if (!blk_ptr_ok(fs, addr))
		return undo(EIO);
	if (flags & BA_CLRBUF) {
		if ((error = ffs_balloc_read(ip, lbn, addr, (int)bsize, flags, &bp)) != 0) {
			brelse(bp);
			return undo(error);
		}
	} else
		bp = snap_own(ip, getblk(devvp, frag_to_sector(fs, addr), (int)bsize, 0, 0, 0));
	*bpp = bp;
	return 0;
}

// Block lbn (0 or 1) of a UFS2 file's extended-attribute area, cached
// under -1 - lbn, handled as a direct block of a file of the area's size:
// a partial last block becomes whole before the area grows past it. The
// buffer carries the alternate-data mark.
static int ffs_balloc_ext(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	superblock *fs = ip->fs;
	dinode_v2 *dp = ip->dinode.v2;
	struct vnode *devvp = ip->ufsmount->devvp;
	int64_t bsize = fs->fs_blocksize;
	int64_t lbn = lbn_of_offset(fs, off);
	int64_t boff = offset_in_block(fs, off);
	*bpp = nullptr;
	if (boff + size > bsize || (flags & BA_METAONLY))
		return EINVAL;
	if (lbn < 0 || lbn >= UFS_NXADDR)
		return EFBIG;
	int error;
	uint64_t extsize = dp->dino_extsize > 0 ? (uint64_t)dp->dino_extsize : 0;
	int64_t last = lbn_of_offset(fs, (int64_t)extsize);
	if (last < lbn && last < UFS_NXADDR && dp->dino_extblocks[last] != 0) {
		int osize = (int)block_size_at(fs, extsize, last);
		if (osize > 0 && osize < bsize) {
			int64_t nb;
			error = ffs_realloccg(ip, -1 - last, dp->dino_extblocks[last],
			    balloc_pref(ip, -1 - last, (int)last, dp->dino_extblocks), osize, (int)bsize, cred, &nb);
			if (error != 0)
				return error;
			dp->dino_extblocks[last] = nb;
			dp->dino_extsize = (int32_t)((last + 1) * bsize);
			extsize = (uint64_t)dp->dino_extsize;
			ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		}
	}
	struct buf *bp;
	int64_t nb = dp->dino_extblocks[lbn];
	bool whole = extsize >= (uint64_t)((lbn + 1) * bsize);
	int nsize = whole ? (int)bsize : (int)frag_roundup(fs, boff + size);
	if (nb != 0) {
		int osize = whole ? (int)bsize : (int)block_size_at(fs, extsize, lbn);
		if (nsize <= osize) {
			if (flags & BA_CLRBUF) {
				if ((error = bread(devvp, frag_to_sector(fs, nb), osize, nullptr, &bp)) != 0) {
					brelse(bp);
					return error;
				}
			} else
				bp = getblk(devvp, frag_to_sector(fs, nb), osize, 0, 0, 0);
			bp->b_listflags |= BX_ALTDATA;
			*bpp = bp;
			return 0;
		}
		int64_t nnb;
		error = ffs_realloccg(ip, -1 - lbn, nb, balloc_pref(ip, -1 - lbn, (int)lbn, dp->dino_extblocks), osize,
		    nsize, cred, &nnb);
		if (error != 0)
			return error;
		dp->dino_extblocks[lbn] = nnb;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if ((error = bread(devvp, frag_to_sector(fs, nnb), nsize, nullptr, &bp)) != 0) {
			brelse(bp);
			return error;
		}
		bp->b_listflags |= BX_ALTDATA;
		*bpp = bp;
		return 0;
	}
	if ((error = ffs_alloc(ip, -1 - lbn, balloc_pref(ip, -1 - lbn, (int)lbn, dp->dino_extblocks), nsize, cred,
	         &nb)) != 0)
		return error;
	dp->dino_extblocks[lbn] = nb;
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	bp = getblk(devvp, frag_to_sector(fs, nb), nsize, 0, 0, 0);
	bzero(bp->b_data, (size_t)nsize);
	bp->b_listflags |= BX_ALTDATA;
	if (vp->v_mount->mnt_flag & MF_SOFTDEP) {
		// The pointer waits for this block: it must be written whatever
		// the caller does with it.
		softdep_setup_allocext(ip, lbn, nb, 0, nsize, 0, bp);
		bdirty(bp);
	}
	*bpp = bp;
	return 0;
}

int ffs_balloc_ufs1(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp)
{
	*bpp = nullptr;
	if (flags & IO_EXT)
		return EOPNOTSUPP;
	return ffs_balloc_data(vp, off, size, cred, flags, bpp);
}

int ffs_balloc_ufs2(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp)
{
	if (flags & IO_EXT)
		return ffs_balloc_ext(vp, off, size, cred, flags, bpp);
	return ffs_balloc_data(vp, off, size, cred, flags, bpp);
}

int ffs_balloc(struct vnode *vp, int64_t off, int size, struct ucred *cred, int flags, struct buf **bpp)
{
	struct ufsmount *ump = VTOI(vp)->ufsmount;
	if (ump->balloc != nullptr)
		return ump->balloc(vp, off, size, cred, flags, bpp);
	return ump->fstype == 1 ? ffs_balloc_ufs1(vp, off, size, cred, flags, bpp)
				: ffs_balloc_ufs2(vp, off, size, cred, flags, bpp);
}

// How far one truncation walks: a file holds no more blocks than its file
// system, however its indirect blocks point (a damaged image may point
// many entries at one block, each again at it).
struct indir_walk {
	int64_t budget;            // block pointers still to follow
	int64_t held[UFS_NIADDR];  // the indirect blocks above, their buffers held
	int nheld;
	// Under soft updates the space goes back only once the inode that no
	// longer points at it is on disk: the runs wait here.
	bool deferring;
	struct { int64_t bno, size; } *defer;
	int ndefer, maxdefer;
};

MALLOC_DEFINE(M_FFSTRUNC, "ffs trunc", "FFS runs a truncation frees");

static void walk_blkfree(struct indir_walk *w, struct ufsmount *ump, int64_t bno, int64_t size, uint32_t ino)
{
	if (!w->deferring) {
		ffs_blkfree(ump, bno, size, ino);
		return;
	}
	if (w->ndefer == w->maxdefer) {
		int n = w->maxdefer == 0 ? 64 : w->maxdefer * 2;
		auto *d = (decltype(w->defer))malloc((size_t)n * sizeof(*w->defer), M_FFSTRUNC, M_WAITOK);
		if (w->ndefer != 0)
			memcpy(d, w->defer, (size_t)w->ndefer * sizeof(*w->defer));
		free(w->defer, M_FFSTRUNC);
		w->defer = d;
		w->maxdefer = n;
	}
	w->defer[w->ndefer].bno = bno;
	w->defer[w->ndefer].size = size;
	w->ndefer++;
}

// Releases what the indirect block at addr (of the given level, its first
// entry mapping logical block first) holds past logical block last; true
// when nothing is left in it. Sectors released are added to *freed.
static int ffs_indirtrunc(struct inode *ip, int64_t addr, int level, int64_t first, int64_t last, int64_t *freed,
    bool *empty, struct indir_walk *w)
{
	superblock *fs = ip->fs;
	struct ufsmount *ump = ip->ufsmount;
	int64_t P = fs->fs_ptrs_per_block, bsize = fs->fs_blocksize;
	*empty = false;
	if (!blk_ptr_ok(fs, addr)) {
		printf("bad block %jd, ino %lu\n", (intmax_t)addr, (u_long)ip->number);
		ffs_fserr(fs, ip->number, "bad block");
		return EIO;
	}
	int64_t factor = 1;
	for (int i = 0; i < level; i++)
		factor *= P;
	struct buf *bp;
	int error = bread(ump->devvp, frag_to_sector(fs, addr), (int)bsize, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	w->held[w->nheld++] = addr;
	bool dirty = false, any = false;
	for (int64_t i = 0; i < P; i++) {
		int64_t child = ind_ptr(ip, bp->b_data, i);
		if (child == 0)
			continue;
		int64_t lo = first + i * factor, hi = lo + factor - 1;
		if (hi <= last) {
			any = true;
			continue;
		}
		// A block this walk holds, one outside the data, or more blocks
		// than the file system has: damage, left as it is.
		bool loop = false;
		for (int h = 0; h < w->nheld; h++)
			loop = loop || w->held[h] == child;
		if (loop || !blk_ptr_ok(fs, child) || --w->budget < 0) {
			if (error == 0) {
				printf("bad block %jd, ino %lu\n", (intmax_t)child, (u_long)ip->number);
				ffs_fserr(fs, ip->number, "bad block");
				error = EIO;
			}
			any = true;
			if (w->budget < 0)
				break;
			continue;
		}
		bool child_empty = true;
		if (level > 0) {
			int e = ffs_indirtrunc(ip, child, level - 1, lo, last, freed, &child_empty, w);
			if (e != 0 && error == 0)
				error = e;
			if (e != 0)
				child_empty = false;
		}
		if (child_empty) {
			walk_blkfree(w, ump, child, bsize, ip->number);
			*freed += bsize / 512;
			ind_set(ip, bp->b_data, i, 0);
			dirty = true;
		} else
			any = true;
	}
	w->nheld--;
	*empty = !any;
	if (dirty && !*empty) {
		int e = bwrite(bp);
		if (e != 0 && error == 0)
			error = e;
	} else {
		// A record left on it goes with its next write; the block's
		// release writes it first.
		if (*empty && LIST_EMPTY(&bp->b_deps))
			bp->b_flags |= B_INVAL | B_NOCACHE;
		brelse(bp);
	}
	return error;
}

int ffs_truncate(struct vnode *vp, int64_t length, int flags, struct ucred *cred)
{
	struct inode *ip = VTOI(vp);
	superblock *fs = ip->fs;
	struct ufsmount *ump = ip->ufsmount;
	if (length < 0)
		return EINVAL;
	if ((uint64_t)length > fs->fs_max_filesize)
		return EFBIG;
	if (fs->fs_readonly)
		return EROFS;
	// Its markers must not be freed as blocks.
	if (ip->file_flags & SF_SNAPSHOT)
		ffs_snapremove(vp);
	int64_t bsize = fs->fs_blocksize;
	if (vp->v_type == VLNK && ((int64_t)ip->size < vp->v_mount->mnt_maxsymlinklen || ip_blocks(ip) == 0)) {
		size_t area = ip_ufs1(ip) ? sizeof(dinode_v1::dino_direct) + sizeof(dinode_v1::dino_indirect)
					  : sizeof(dinode_v2::dino_direct) + sizeof(dinode_v2::dino_indirect);
		char *text = ip_ufs1(ip) ? (char *)ip->dinode.v1->dino_direct : (char *)ip->dinode.v2->dino_direct;
		bzero(text, ip->size < area ? (size_t)ip->size : area);
		ip_set_size(ip, 0);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return ffs_update(vp, 1);
	}
	if ((uint64_t)length == ip->size) {
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return ffs_update(vp, 0);
	}
	struct buf *bp;
	int error;
	if ((uint64_t)length > ip->size) {
		vnode_pager_setsize(vp, length);
		if ((error = ffs_balloc(vp, length - 1, 1, cred, flags | BA_CLRBUF, &bp)) != 0)
			return error;
		ip_set_size(ip, (uint64_t)length);
		if ((error = bwrite(bp)) != 0)
			return error;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return ffs_update(vp, 1);
	}
	bool softdep = (vp->v_mount->mnt_flag & MF_SOFTDEP) != 0;
	// Emptied without waiting: the blocks go once the inode that no longer
	// names them is on disk (at once when it never was).
	if (softdep && length == 0 && vp->v_type != VDIR && !softdep_slowdown(vp)) {
		softdep_setup_freeblocks(ip, 0, SD_FREE_DATA);
		vnode_pager_setsize(vp, 0);
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		return ffs_update(vp, 0);
	}
	// A directory's blocks may hold entries whose records wait on other
	// writes: they are settled first, as are pointers still waiting.
	if (softdep && (vp->v_type == VDIR || softdep_inode_pending(ip)) && (error = ffs_syncvnode(vp, MNT_WAIT)) != 0)
		return error;
	int64_t oblks = ip_blocks(ip);
	uint64_t osize = ip->size;
	int64_t freed = 0;
	error = 0;
	struct indir_walk walk = {};
	walk.budget = fs->fs_total_frags / fs->fs_fragsperblock;
	walk.deferring = softdep;
	// The kept part of the last block: its tail zeroed, a direct block's
	// fragments behind it released.
	int64_t boff = offset_in_block(fs, length);
	if (boff != 0) {
		int64_t lbn = lbn_of_offset(fs, length);
		int64_t frag = 0;
		if ((error = ufs_bmaparray(vp, lbn, &frag)) != 0)
			return error;
		if (frag != 0) {
			int oldspace = (int)block_size_at(fs, osize, lbn);
			if ((error = bread(ump->devvp, frag_to_sector(fs, frag), oldspace, nullptr, &bp)) != 0) {
				brelse(bp);
				return error;
			}
			bzero(bp->b_data + boff, (size_t)(oldspace - boff));
			if ((error = bwrite(bp)) != 0)
				return error;
			if (lbn < UFS_NDADDR) {
				int newspace = (int)block_size_at(fs, (uint64_t)length, lbn);
				if (oldspace > newspace) {
					walk_blkfree(&walk, ump, frag + frags_of_size(fs, newspace), oldspace - newspace, ip->number);
					freed += (oldspace - newspace) / 512;
				}
			}
		}
	}
	int64_t lastblock = lbn_of_offset(fs, length + bsize - 1) - 1;
	int64_t oblocks = (int64_t)((osize + (uint64_t)bsize - 1) / (uint64_t)bsize);
	for (int64_t i = UFS_NDADDR - 1; i > lastblock; i--) {
		int64_t a = ip_db(ip, (int)i);
		if (a == 0 || i >= oblocks)
			continue;
		int64_t sz = block_size_at(fs, osize, i);
		walk_blkfree(&walk, ump, a, sz, ip->number);
		freed += sz / 512;
		ip_set_db(ip, (int)i, 0);
	}
	int64_t P = fs->fs_ptrs_per_block, first = UFS_NDADDR, span = 1;
	for (int level = 0; level < UFS_NIADDR; level++) {
		span *= P;
		int64_t a = ip_ib(ip, level);
		if (a != 0 && first < oblocks && first + span - 1 > lastblock) {
			bool empty = false;
			int e = ffs_indirtrunc(ip, a, level, first, lastblock, &freed, &empty, &walk);
			if (e != 0 && error == 0)
				error = e;
			if (e == 0 && empty) {
				walk_blkfree(&walk, ump, a, bsize, ip->number);
				freed += bsize / 512;
				ip_set_ib(ip, level, 0);
			}
		}
		first += span;
	}
	vnode_pager_setsize(vp, length);
	ip_set_size(ip, (uint64_t)length);
	ip_set_blocks(ip, ip_blocks(ip) - freed);
	ip->inode_flags |= INO_CHANGED | INO_UPDATED;
	// Space an unlinked file counted as on its way back comes back here.
	if (softdep && (ip->inode_flags & INO_SPACECOUNTED)) {
		softdep_unpend_blocks(ump, oblks - ip_blocks(ip));
	}
	int e = ffs_update(vp, 1);
	// An inode not written may still point at the runs: they stay lost.
	for (int i = 0; e == 0 && i < walk.ndefer; i++)
		ffs_blkfree(ump, walk.defer[i].bno, walk.defer[i].size, ip->number);
	free(walk.defer, M_FFSTRUNC);
	return error != 0 ? error : e;
}
