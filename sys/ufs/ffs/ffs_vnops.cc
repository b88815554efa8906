// FFS file reads and writes, block-at-offset for directories, fsync.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/mount.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/signal.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/fs.h"
#include "ufs/ffs/softdep.h"
#include "ufs/ufs/inode.h"
#include "sys/malloc.h"
#include "vm/vm_page.h"
#include "vm/vnode_pager.h"
#include "vm/swap_pager.h"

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

// The file's block lbn for a sequential reader: the blocks it will want
// next are read in the same transfer or ahead, clustered unless the mount
// says not; the last block and holes as a plain read.
static int ffs_readblk_seq(struct vnode *vp, int64_t lbn, long totread, int seqcount, struct buf **bpp)
{
	struct inode *ip = VTOI(vp);
	const superblock *fs = ip->fs;
	int64_t bsize = fs->fs_blocksize;
	// A snapshot's reads go one block at a time: its copies' buffers
	// carry its mark only where its own code reads them.
	if ((uint64_t)((lbn + 1) * bsize) >= ip->size || (ip->file_flags & SF_SNAPSHOT))
		return ffs_readblk(vp, lbn, bpp);
	int64_t frag;
	int error = ufs_bmaparray(vp, lbn, &frag);
	if (error != 0 || frag == 0)
		return ffs_readblk(vp, lbn, bpp);
	struct vnode *devvp = ip->ufsmount->devvp;
	struct buf *bp;
	if ((vp->v_mount->mnt_flag & MF_NOCLUSTERR) == 0) {
		error = cluster_read(vp, ip->size, lbn, (long)bsize, nullptr, totread, seqcount, &bp);
	} else if (seqcount > 1) {
		int64_t next;
		int64_t ra = 0;
		int rasize = (int)block_size_at(fs, ip->size, lbn + 1);
		if (ufs_bmaparray(vp, lbn + 1, &next) == 0 && next != 0)
			ra = frag_to_sector(fs, next);
		error = ra != 0 ? breadn(devvp, frag_to_sector(fs, frag), (int)bsize, &ra, &rasize, 1, nullptr, &bp)
				: bread(devvp, frag_to_sector(fs, frag), (int)bsize, nullptr, &bp);
	} else {
		error = bread(devvp, frag_to_sector(fs, frag), (int)bsize, nullptr, &bp);
	}
	if (error != 0) {
		brelse(bp);
		*bpp = nullptr;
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

// Data moves between the caller and a block through a copy of the block's
// bytes, so that no buffer is held while the caller's memory faults (its
// page may be this file's, read through this very block); the copy is also
// where the file's resident pages meet the disk's bytes.
MALLOC_DEFINE(M_FFSBOUNCE, "ffs bounce", "FFS block copies");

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
	int seqcount = ap->a_ioflag >> IO_SEQSHIFT;
	char *tmp = (char *)malloc((size_t)fs->fs_blocksize, M_FFSBOUNCE, M_WAITOK);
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
		if ((error = ffs_readblk_seq(vp, lbn, (long)(off + uio->uio_resid), seqcount, &bp)) != 0)
			break;
		bcopy(bp->b_data + off, tmp, (size_t)xfer);
		brelse(bp);
		// Pages a mapping changed are newer than the disk.
		vnode_pager_copy_out(vp, uio->uio_offset, tmp, (int)xfer);
		error = uiomove(tmp, (int)xfer, uio);
		if (error != 0)
			break;
	}
	free(tmp, M_FFSBOUNCE);
	if ((error == 0 || uio->uio_resid != orig) && (vp->v_mount->mnt_flag & MF_NOATIME) == 0)
		ip->inode_flags |= INO_ACCESSED;
	return error;
}

// A written block goes out: at once when the caller waits, soon when memory
// or dirty buffers are short or asked so, otherwise later, so that the next
// small write to the block merges. A block written to its end joins the
// file's write cluster (a run contiguous on the disk goes as one transfer)
// unless the mount says not.
static int ffs_write_buf(struct vnode *vp, struct buf *bp, int64_t lbn, int ioflag, bool ends_block)
{
	if (ioflag & IO_SYNC)
		return bwrite(bp);
	if (buf_page_count_severe() || buf_dirty_count_severe() || (ioflag & IO_ASYNC)) {
		bp->b_flags |= B_CLUSTEROK;
		bawrite(bp);
	} else if (ends_block) {
		if (vp->v_mount->mnt_flag & MF_NOCLUSTERW)
			bawrite(bp);
		else {
			bp->b_flags |= B_CLUSTEROK;
			cluster_write_at(vp, bp, lbn, VTOI(vp)->size, ioflag >> IO_SEQSHIFT);
		}
	} else {
		bp->b_flags |= B_CLUSTEROK;
		if (ioflag & IO_DIRECT)
			bawrite(bp);
		else
			bdwrite(bp);
	}
	return 0;
}

// Writes through the block allocator, one file-system block at a time.
int ffs_write(void *v)
{
	struct vop_write_args *ap = (struct vop_write_args *)v;
	struct vnode *vp = ap->a_vp;
	struct uio *uio = ap->a_uio;
	int ioflag = ap->a_ioflag;
	struct inode *ip = VTOI(vp);
	superblock *fs = ip->fs;
	if (vp->v_type != VREG && vp->v_type != VLNK)
		return EOPNOTSUPP;
	if (vp->v_type == VREG) {
		if (ioflag & IO_APPEND)
			uio->uio_offset = (int64_t)ip->size;
		if ((ip->file_flags & SF_APPEND_ANY) && (uint64_t)uio->uio_offset != ip->size)
			return EPERM;
	}
	if (uio->uio_offset < 0)
		return EINVAL;
	if (uio->uio_resid == 0)
		return 0;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > fs->fs_max_filesize)
		return EFBIG;
	struct thread *td = uio->uio_td;
	if (vp->v_type == VREG && td != nullptr && td->td_proc != nullptr) {
		struct proc *p = td->td_proc;
		PROC_LOCK(p);
		if (uio->uio_offset + uio->uio_resid > lim_cur(p, RLIMIT_FSIZE)) {
			psignal(p, SIGXFSZ);
			PROC_UNLOCK(p);
			return EFBIG;
		}
		PROC_UNLOCK(p);
	}
	int64_t resid = uio->uio_resid;
	uint64_t osize = ip->size;
	int error = 0;
	// Kernel memory does not fault (the page daemon writes pages back
	// from it, and must not wait for memory here).
	char *tmp = uio->uio_segflg == UIO_USERSPACE ? (char *)malloc((size_t)fs->fs_blocksize, M_FFSBOUNCE, M_WAITOK)
						     : nullptr;
	while (uio->uio_resid > 0) {
		int64_t off = offset_in_block(fs, uio->uio_offset);
		int64_t xfer = fs->fs_blocksize - off;
		if (xfer > uio->uio_resid)
			xfer = uio->uio_resid;
		if ((uint64_t)(uio->uio_offset + xfer) > ip->size)
			vnode_pager_setsize(vp, uio->uio_offset + xfer);
		if (tmp != nullptr && (error = uio_peek(uio, tmp, xfer)) != 0)
			break;
		int seq = ioflag >> IO_SEQSHIFT;
		int flags = (xfer < fs->fs_blocksize ? BA_CLRBUF : 0) | (seq > BA_SEQMAX ? BA_SEQMAX : seq) << BA_SEQSHIFT;
		struct buf *bp;
		if ((error = ffs_balloc(vp, uio->uio_offset, (int)xfer, ap->a_cred, flags, &bp)) != 0)
			break;
		if ((uint64_t)(uio->uio_offset + xfer) > ip->size)
			ip_set_size(ip, (uint64_t)(uio->uio_offset + xfer));
		int64_t at = uio->uio_offset;
		if (tmp != nullptr) {
			bcopy(tmp, bp->b_data + off, (size_t)xfer);
			uio_skip(uio, xfer);
		} else {
			error = uiomove(bp->b_data + off, (int)xfer, uio);
		}
		// The file's resident pages show what was written.
		if (error == 0)
			vnode_pager_copy_in(vp, at, bp->b_data + off, (int)xfer);
		int werr = ffs_write_buf(vp, bp, lbn_of_offset(fs, at), ioflag, off + xfer == fs->fs_blocksize);
		if (error == 0)
			error = werr;
		ip->inode_flags |= INO_CHANGED | INO_UPDATED;
		if (error != 0)
			break;
	}
	if (tmp != nullptr)
		free(tmp, M_FFSBOUNCE);
	// Written by someone else than the superuser: the set-id bits go.
	if (resid > uio->uio_resid && ap->a_cred != nullptr && suser_cred(ap->a_cred, PRIV_ALLOWJAIL) != 0)
		ip_set_mode(ip, ip->mode & ~(04000 | 02000));
	if (error != 0 && (ioflag & IO_UNIT)) {
		(void)ffs_truncate(vp, (int64_t)osize, ioflag & IO_SYNC, ap->a_cred);
		uio->uio_offset -= resid - uio->uio_resid;
		uio->uio_resid = resid;
	} else if (error != 0 && ip->size != osize && (uint64_t)uio->uio_offset < ip->size)
		// A block allocated past what was written: the size is what was.
		ip_set_size(ip, (uint64_t)uio->uio_offset > osize ? (uint64_t)uio->uio_offset : osize);
	// Waited for only when asked: otherwise the inode block goes out with
	// the data, delayed.
	int uerr = ffs_update(vp, error == 0 && (ioflag & IO_SYNC) && resid > uio->uio_resid ? 1 : 0);
	return error != 0 ? error : uerr;
}

// A file's blocks are buffers of the device, at their sectors: a waiting
// flush writes the device's dirty buffers, then the inode after the data it
// maps. Not waiting, the device is left to its own turn on the syncer's
// wheel and the inode block is written delayed.
int ffs_syncvnode(struct vnode *vp, int waitfor)
{
	struct inode *ip = VTOI(vp);
	int error = 0;
	if (waitfor == MNT_WAIT && !ip->fs->fs_readonly) {
		error = ffs_syncdev(ip->ufsmount, MNT_WAIT, curthread);
		// Under soft updates that pass may have put blocks out rolled
		// back: what they wait for is written, then the device again.
		if (error == 0 && (vp->v_mount->mnt_flag & MF_SOFTDEP) && (error = softdep_sync_metadata(vp)) == 0)
			error = ffs_syncdev(ip->ufsmount, MNT_WAIT, curthread);
	}
	int e = ffs_update(vp, waitfor == MNT_WAIT ? 1 : 0);
	return error != 0 ? error : e;
}

int ffs_fsync(void *v)
{
	struct vop_fsync_args *ap = (struct vop_fsync_args *)v;
	int error = ffs_syncvnode(ap->a_vp, ap->a_waitfor);
	if (error == 0 && ap->a_waitfor == MNT_WAIT && (ap->a_vp->v_mount->mnt_flag & MF_SOFTDEP) &&
	    !VTOI(ap->a_vp)->fs->fs_readonly)
		error = softdep_fsync(ap->a_vp);
	return error;
}

// Page-in: a page with any valid part is taken as it is, its invalid parts
// zeroed; otherwise the generic reader does the work.
int ffs_getpages(void *v)
{
	struct vop_getpages_args *ap = (struct vop_getpages_args *)v;
	struct vm_page **m = (struct vm_page **)ap->a_m;
	int pcount = (int)(round_page((uint64_t)ap->a_count) / PAGE_SIZE);
	struct vm_page *mreq = m[ap->a_reqpage];
	if (mreq->valid != 0) {
		mtx_lock(&vm_page_queue_mtx);
		if (mreq->valid != VM_PAGE_BITS_ALL)
			vm_page_zero_invalid(mreq, true);
		for (int i = 0; i < pcount; i++)
			if (i != ap->a_reqpage)
				vm_page_free(m[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return VM_PAGER_OK;
	}
	return vnode_pager_generic_getpages(ap->a_vp, m, ap->a_count, ap->a_reqpage);
}
