// FFS file reads, block-at-offset for directories, the vnode vector.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

// Reads logical block lbn of the file; a hole comes back zeroed.
static int ffs_readblk(struct vnode *vp, int64_t lbn, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	int size = (int)block_size_at(fs, ip->size, lbn);
	int64_t frag;
	*bpp = nullptr;
	int error = ufs_bmaparray(vp, lbn, &frag);
	if (error != 0) {
		if (error == EIO)
			printf("%s: bad block map, ino %u, block %jd\n", fs->fs_last_mount, ip->number, (intmax_t)lbn);
		return error;
	}
	struct buf *bp;
	if (frag == 0) {
		bp = geteblk(size);
		bzero(bp->b_data, (size_t)size);
		*bpp = bp;
		return 0;
	}
	error = bread(ip->ufsmount->devvp, frag_to_sector(fs, frag), size, nullptr, &bp);
	if (error != 0) {
		brelse(bp);
		return error;
	}
	*bpp = bp;
	return 0;
}

int ffs_blkatoff(struct vnode *vp, int64_t offset, char **res, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	struct buf *bp;
	int error = ffs_readblk(vp, lbn_of_offset(ip->fs, offset), &bp);
	if (error != 0) {
		*bpp = nullptr;
		return error;
	}
	if (res != nullptr)
		*res = bp->b_data + offset_in_block(ip->fs, offset);
	*bpp = bp;
	return 0;
}

int ffs_read(void *v)
{
	struct vop_read_args *ap = (struct vop_read_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset < ip->size && (uint64_t)uio->uio_offset >= fs->fs_max_filesize)
		return EOVERFLOW;
	int error = 0;
	int64_t orig = uio->uio_resid;
	while (uio->uio_resid > 0 && (uint64_t)uio->uio_offset < ip->size) {
		int64_t lbn = lbn_of_offset(fs, uio->uio_offset);
		int64_t off = offset_in_block(fs, uio->uio_offset);
		int64_t size = block_size_at(fs, ip->size, lbn);
		int64_t xfer = fs->fs_blocksize - off;
		if (xfer > uio->uio_resid)
			xfer = uio->uio_resid;
		if (xfer > (int64_t)(ip->size - (uint64_t)uio->uio_offset))
			xfer = (int64_t)(ip->size - (uint64_t)uio->uio_offset);
		if (xfer > size - off)
			xfer = size - off;
		if (xfer <= 0)
			break;
		struct buf *bp;
		if ((error = ffs_readblk(vp, lbn, &bp)) != 0)
			break;
		error = uiomove(bp->b_data + off, (int)xfer, uio);
		brelse(bp);
		if (error != 0)
			break;
	}
	if ((error == 0 || uio->uio_resid != orig) && (vp->v_mount->mnt_flag & MF_NOATIME) == 0)
		ip->inode_flags |= INO_ACCESSED;
	return error;
}
