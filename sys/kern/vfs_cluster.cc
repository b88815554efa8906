// Clustered reads and writes: runs of blocks contiguous on the device go
// as one transfer of a pager buffer, whose completion finishes each of the
// component buffers the cache knows.
//
// The window has no second mapping of a page, so a cluster's bytes pass
// through a kernel run of its own: written components are copied in before
// the transfer, read ones copied out (around the pages already valid) when
// it completes.
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

MALLOC_DEFINE(M_SEGMENT, "cluster_save buffer", "cluster_save buffer");

int read_max = 8;
SYSCTL_INT(_vfs, OID_AUTO, read_max, CTLFLAG_RW, &read_max, 0, "Cluster read-ahead max block count");
int write_behind = 1;
SYSCTL_INT(_vfs, OID_AUTO, write_behind, CTLFLAG_RW, &write_behind, 0,
    "Cluster write-behind; 0: disable, 1: enable, 2: backed off");

namespace {

// The run behind a cluster: its largest transfer plus the first
// component's offset in its page.
constexpr vm_size_t CLUSTER_RUN = MAXPHYS + PAGE_SIZE;

int cluster_iosize_max(struct vnode *vp)
{
	int m = vp->v_mount != nullptr ? vp->v_mount->mnt_iosize_max : 0;
	if (m <= 0 || m > BUF_MAXPAGES * (int)PAGE_SIZE)
		m = BUF_MAXPAGES * (int)PAGE_SIZE;
	return m;
}

int vop_bmap_run(struct vnode *vp, int64_t lbn, int64_t *bnp, int *runp)
{
	struct vop_bmap_args a = {&vop_bmap_desc, vp, lbn, nullptr, bnp, runp, nullptr};
	return VOP_BMAP_AP(&a);
}

// Where a file's blocks are cached. A file system whose block map names
// another buffer object (UFS: the device's) keeps them as that object's
// buffers keyed by device block; otherwise they are the file's own,
// keyed by logical block, and its strategy maps them.
struct cluster_src {
	struct vnode *vp;    // the file: block map and write state
	struct vnode *bvp;   // whose buffers
	bool bydev;
};

cluster_src cluster_src_of(struct vnode *vp)
{
	struct bufobj *bo = nullptr;
	struct vop_bmap_args a = {&vop_bmap_desc, vp, 0, &bo, nullptr, nullptr, nullptr};
	if (VOP_BMAP_AP(&a) != 0 || bo == nullptr || bo == &vp->v_bufobj || bo->bo_vnode == nullptr)
		return {vp, vp, false};
	return {vp, bo->bo_vnode, true};
}

// The buffer of logical block lbn at device block blkno.
struct buf *cl_getblk(const cluster_src &src, int64_t lbn, int64_t blkno, long size, int flags)
{
	return getblk(src.bvp, src.bydev ? blkno : lbn, (int)size, 0, 0, flags);
}

// The cached buffer of lbn (device block blkno), under the buffers'
// vnode interlock.
struct buf *cl_incore(const cluster_src &src, int64_t lbn, int64_t blkno)
{
	return gbincore(&src.bvp->v_bufobj, src.bydev ? blkno : lbn);
}

// The device block of lbn (-1 for a hole or a failure); keyed by device
// block, nothing is cached without one.
int64_t cl_blkno(const cluster_src &src, int64_t lbn)
{
	int64_t blkno = -1;
	if (src.bydev && vop_bmap_run(src.vp, lbn, &blkno, nullptr) != 0)
		return -1;
	return src.bydev ? blkno : lbn;
}

void cluster_run_attach(struct buf *cbp, struct buf *first)
{
	cbp->b_run = kmem_malloc(kernel_map, CLUSTER_RUN, M_WAITOK);
	cbp->b_data = (char *)cbp->b_run + (first->b_fileoffset & PAGE_MASK);
}

void cluster_run_free(struct buf *cbp)
{
	if (cbp->b_run != 0)
		kmem_free(kernel_map, cbp->b_run, CLUSTER_RUN);
	cbp->b_run = 0;
}

bool page_in_list(struct buf *cbp, struct vm_page *m)
{
	return cbp->b_npages > 0 && cbp->b_pages[cbp->b_npages - 1] == m;
}

// Starts I/O on the component's pages and adds them to the cluster, each
// page once.
void cluster_take_pages(struct buf *cbp, struct buf *tbp, bool bogus_valid)
{
	struct vm_object *obj = (struct vm_object *)tbp->b_bufobj->bo_object;
	mtx_lock(&vm_page_queue_mtx);
	for (int j = 0; j < tbp->b_npages; j++) {
		struct vm_page *m = tbp->b_pages[j];
		vm_object_pip_add(obj, 1);
		vm_page_io_start(m);
		if (!page_in_list(cbp, m) && cbp->b_npages < BUF_MAXPAGES)
			cbp->b_pages[cbp->b_npages++] = m;
		if (bogus_valid && m->valid == VM_PAGE_BITS_ALL)
			tbp->b_pages[j] = bogus_page;
	}
	mtx_unlock(&vm_page_queue_mtx);
}

// The component's bytes from the cluster's run, leaving out the pages the
// read went around.
void cluster_copy_out(struct buf *cbp, struct buf *tbp, long at)
{
	long off = (long)(tbp->b_fileoffset & PAGE_MASK);
	for (int j = 0; j < tbp->b_npages; j++) {
		if (tbp->b_pages[j] == bogus_page)
			continue;
		long from = (long)j * (long)PAGE_SIZE - off;
		long to = from + (long)PAGE_SIZE;
		if (from < 0)
			from = 0;
		if (to > tbp->b_bcount)
			to = tbp->b_bcount;
		if (to > from)
			memcpy(tbp->b_data + from, cbp->b_data + at + from, (size_t)(to - from));
	}
}

void cluster_setup(struct buf *cbp, struct vnode *vp, struct buf *first, uint32_t flags)
{
	cbp->b_flags |= flags;
	cbp->b_donefn = cluster_callback;
	cbp->b_blkno = first->b_blkno;
	cbp->b_lblkno = first->b_lblkno;
	cbp->b_fileoffset = first->b_fileoffset;
	cbp->b_bcount = cbp->b_bufsize = 0;
	cbp->b_npages = 0;
	TAILQ_INIT(&cbp->b_cluster);
	cluster_run_attach(cbp, first);
	pbgetvp(vp, cbp);
}

// The cluster's pages are its components' pages; its run must hold them.
void cluster_map(struct buf *cbp, const char *panicmsg)
{
	if (cbp->b_bufsize > cbp->b_kvasize)
		panic(panicmsg, cbp->b_bufsize, cbp->b_kvasize);
	cbp->b_kvasize = (int)cbp->b_bufsize;
}

void cluster_start_io(struct buf *bp)
{
	if (!(bp->b_flags & B_CLUSTER))
		vfs_busy_pages(bp, 0);
	bp->b_flags &= ~B_INVAL;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	if ((bp->b_flags & B_ASYNC) || bp->b_donefn != nullptr)
		BUF_KERNPROC(bp);
	bp->b_diskoffset = bp->b_blkno * DEV_BSIZE_BUF;
	bp->b_bufobj->bo_ops->bop_strategy(bp->b_bufobj, bp);
	struct thread *td = curthread;
	if (td != nullptr && !(td->td_flags & TDF_IDLETD) && td->td_proc != nullptr && td->td_proc->p_stats != nullptr)
		td->td_proc->p_stats->p_ru.ru_inblock++;
}

bool bo_bkgrd_running(struct buf *bp)
{
	return (bp->b_objflags & BV_BKGRDINPROG) != 0;
}

} // namespace

// The components are finished one by one, each with the cluster's error
// or, past what the device moved, EIO.
void cluster_callback(struct buf *cbp)
{
	int error = 0;
	if (cbp->b_iostatus & BIO_IOERROR)
		error = cbp->b_error != 0 ? cbp->b_error : EIO;
	bool read = cbp->b_iocmd == BIO_IOCMD_READ;
	// A transfer the device cut short (a block map from a damaged disk
	// pointing past its end) moved only its first bytes: the components
	// past them failed, and the run's bytes there are not the disk's.
	long moved = cbp->b_bcount - cbp->b_resid;
	if (moved < 0 || moved > cbp->b_bcount)
		moved = 0;
	long at = 0;
	struct buf *tbp, *nbp;
	for (tbp = TAILQ_FIRST(&cbp->b_cluster); tbp != nullptr; tbp = nbp) {
		nbp = TAILQ_NEXT(tbp, b_clusterlink);
		int terror = error != 0 ? error : at + tbp->b_bcount > moved ? EIO : 0;
		if (terror != 0) {
			tbp->b_iostatus |= BIO_IOERROR;
			tbp->b_error = terror;
		} else {
			if (read)
				cluster_copy_out(cbp, tbp, at);
			tbp->b_dirtylo = tbp->b_dirtyhi = 0;
			tbp->b_flags &= ~B_INVAL;
			tbp->b_iostatus &= (uint8_t)~BIO_IOERROR;
			if (tbp->b_flags & B_DIRECT)
				tbp->b_flags |= B_RELBUF;
		}
		at += tbp->b_bcount;
		tbp->b_resid = 0;
		bufdone(tbp);
	}
	cbp->b_npages = 0;
	cluster_run_free(cbp);
	pbrelvp(cbp);
	relpbuf(cbp, &cluster_pbuf_freecnt);
}

// Reads run blocks from lbn (device block blkno) as one transfer when it
// can; bp, when given, is the caller's buffer and the first component.
static struct buf *cluster_rbuild(const cluster_src &src, uint64_t filesize, int64_t lbn, int64_t blkno, long size,
    int run, struct buf *fbp)
{
	struct vnode *vp = src.bvp;
	while (run > 1 && (uint64_t)size * (uint64_t)(lbn + run) > filesize)
		--run;
	struct buf *bp;
	if (fbp != nullptr) {
		bp = fbp;
		bp->b_iocmd = BIO_IOCMD_READ;
	} else {
		bp = cl_getblk(src, lbn, blkno, size, 0);
		if (bp->b_flags & B_CACHE)
			return bp;
		bp->b_flags |= B_ASYNC | B_RAM;
		bp->b_iocmd = BIO_IOCMD_READ;
	}
	bp->b_blkno = blkno;
	if ((bp->b_flags & B_MALLOC) || !(bp->b_flags & B_VMIO) || run <= 1)
		return bp;
	struct buf *cbp = trypbuf(&cluster_pbuf_freecnt);
	if (cbp == nullptr)
		return bp;
	cluster_setup(cbp, vp, bp, B_ASYNC | B_CLUSTER | B_VMIO);
	cbp->b_iocmd = BIO_IOCMD_READ;
	int maxio = cluster_iosize_max(src.vp);
	long inc = size / DEV_BSIZE_BUF;
	int64_t bn = blkno;
	for (int i = 0; i < run; i++, bn += inc) {
		struct buf *tbp;
		if (i == 0)
			tbp = bp;
		else {
			long pages = (long)round_page((vm_size_t)size) / (long)PAGE_SIZE;
			if ((cbp->b_npages + pages) * (long)PAGE_SIZE > maxio)
				break;
			tbp = cl_getblk(src, lbn + i, bn, size, GETBLK_NOWAIT);
			if (tbp == nullptr)
				break;
			VI_LOCK(vp);
			if (bo_bkgrd_running(tbp) || (tbp->b_flags & B_CACHE) || !(tbp->b_flags & B_VMIO)) {
				VI_UNLOCK(vp);
				bqrelse(tbp);
				break;
			}
			VI_UNLOCK(vp);
			bool valid = false;
			mtx_lock(&vm_page_queue_mtx);
			for (int j = 0; j < tbp->b_npages; j++)
				if (tbp->b_pages[j]->valid != 0)
					valid = true;
			mtx_unlock(&vm_page_queue_mtx);
			if (valid || tbp->b_bcount != size) {
				bqrelse(tbp);
				break;
			}
			if ((fbp != nullptr && i == 1) || i == run - 1)
				tbp->b_flags |= B_RAM;
			tbp->b_flags |= B_ASYNC;
			tbp->b_iocmd = BIO_IOCMD_READ;
			if (tbp->b_blkno == tbp->b_lblkno)
				tbp->b_blkno = bn;
			else if (tbp->b_blkno != bn) {
				brelse(tbp);
				break;
			}
		}
		BUF_KERNPROC(tbp);
		TAILQ_INSERT_TAIL(&cbp->b_cluster, tbp, b_clusterlink);
		cluster_take_pages(cbp, tbp, true);
		if (tbp->b_bcount != size)
			printf("warning: tbp->b_bcount wrong %ld vs %ld\n", tbp->b_bcount, size);
		if (tbp->b_bufsize != size)
			printf("warning: tbp->b_bufsize wrong %ld vs %ld\n", tbp->b_bufsize, size);
		cbp->b_bcount += size;
		cbp->b_bufsize += size;
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int j = 0; j < cbp->b_npages; j++)
		if (cbp->b_pages[j]->valid == VM_PAGE_BITS_ALL)
			cbp->b_pages[j] = bogus_page;
	mtx_unlock(&vm_page_queue_mtx);
	cluster_map(cbp, "cluster_rbuild: b_bufsize(%ld) > b_kvasize(%d)\n");
	return cbp;
}

int cluster_read(struct vnode *vp, uint64_t filesize, int64_t lblkno, long size, struct ucred *cred, long totread,
    int seqcount, struct buf **bpp)
{
	if (size <= 0 || lblkno < 0)
		return EINVAL;
	cluster_src src = cluster_src_of(vp);
	int racluster = cluster_iosize_max(vp) / (int)size;
	if (racluster < 1)
		racluster = 1;
	int64_t maxra = seqcount;
	if (maxra > read_max)
		maxra = read_max;
	if (maxra > nbuf / 8)
		maxra = nbuf / 8;
	if ((uint64_t)(lblkno + maxra + 1) * (uint64_t)size > filesize)
		maxra = (int64_t)(filesize / (uint64_t)size) - lblkno;

	int64_t reqblk = cl_blkno(src, lblkno);
	if (reqblk == -1) {
		// A hole of a file kept on the device reads as zeros.
		struct buf *zbp = geteblk((int)size);
		bzero(zbp->b_data, (size_t)size);
		*bpp = zbp;
		return 0;
	}
	struct buf *bp = cl_getblk(src, lblkno, reqblk, size, 0);
	*bpp = bp;
	struct buf *reqbp = nullptr;
	// The file offset of the block: a device buffer's is the disk's.
	uint64_t foff = src.bydev ? (uint64_t)lblkno * (uint64_t)size : (uint64_t)bp->b_fileoffset;
	int64_t lblkno_next;
	int error = 0;
	if (bp->b_flags & B_CACHE) {
		if (seqcount == 0 || !(bp->b_flags & B_RAM))
			return 0;
		bp->b_flags &= ~B_RAM;
		if (maxra < 2)
			return 0;
		struct vnode *bvp = src.bvp;
		int64_t i;
		for (i = 1; i < maxra; i++) {
			// The map may read indirect blocks: not under the interlock.
			int64_t rblk = cl_blkno(src, lblkno + i);
			if (rblk == -1)
				break;
			VI_LOCK(bvp);
			struct buf *rbp = cl_incore(src, lblkno + i, rblk);
			if (rbp == nullptr || (rbp->b_flags & B_INVAL)) {
				VI_UNLOCK(bvp);
				break;
			}
			if ((i % racluster) == racluster - 1 || i == maxra - 1) {
				if (BUF_LOCK(rbp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0) {
					rbp->b_flags |= B_RAM;
					BUF_UNLOCK(rbp);
				}
			}
			VI_UNLOCK(bvp);
		}
		if (i >= maxra)
			return 0;
		lblkno_next = lblkno + i;
	} else {
		if (foff >= filesize)
			totread = 0;
		else if ((uint64_t)totread > filesize - foff)
			totread = (long)(filesize - foff);
		long nblks = (totread + size - 1) / size;
		if (nblks > racluster)
			nblks = racluster;
		int ncontig = 0;
		int64_t blkno = -1;
		if (nblks >= 2) {
			if (vop_bmap_run(vp, lblkno, &blkno, &ncontig) != 0 || blkno == -1)
				ncontig = 0;
		}
		if (ncontig > 0) {
			ncontig = (int)imin(ncontig + 1, (int)nblks);
			bp = cluster_rbuild(src, filesize, lblkno, blkno, size, ncontig, bp);
			lblkno_next = lblkno + bp->b_bufsize / size;
		} else {
			bp->b_flags |= B_RAM;
			bp->b_iocmd = BIO_IOCMD_READ;
			lblkno_next = lblkno + 1;
		}
		if (bp->b_readcred == nullptr && cred != nullptr && !(bp->b_flags & B_CLUSTER))
			bp->b_readcred = crhold(cred);
		cluster_start_io(bp);
		// The caller waits on its own buffer, which the cluster completes.
		reqbp = *bpp;
	}

	while (lblkno_next < lblkno + maxra) {
		int64_t blkno;
		int ncontig = 0;
		error = vop_bmap_run(vp, lblkno_next, &blkno, &ncontig);
		if (error != 0 || blkno == -1)
			break;
		struct buf *rbp;
		if (ncontig > 0) {
			ncontig = imin(ncontig + 1, racluster);
			rbp = cluster_rbuild(src, filesize, lblkno_next, blkno, size, ncontig, nullptr);
			lblkno_next += rbp->b_bufsize / size;
		} else {
			rbp = cl_getblk(src, lblkno_next, blkno, size, 0);
			lblkno_next += 1;
			rbp->b_flags |= B_ASYNC | B_RAM;
			rbp->b_iocmd = BIO_IOCMD_READ;
			rbp->b_blkno = blkno;
		}
		if (rbp->b_flags & B_DELWRI) {
			bqrelse(rbp);
			continue;
		}
		if (rbp->b_flags & B_CACHE) {
			rbp->b_flags &= ~B_ASYNC;
			bqrelse(rbp);
			continue;
		}
		cluster_start_io(rbp);
	}
	if (reqbp != nullptr)
		return bufwait(reqbp);
	return error;
}

// Writes the delayed-write buffers of start .. start + len - 1, in
// clusters where the blocks allow; the bytes queued.
int cluster_wbuild(struct vnode *fvp, long size, int64_t start_lbn, int len)
{
	int totalwritten = 0;
	int maxio = cluster_iosize_max(fvp);
	cluster_src src = cluster_src_of(fvp);
	struct vnode *vp = src.bvp;
	while (len > 0) {
		int64_t blkno = cl_blkno(src, start_lbn);
		if (blkno == -1) {
			++start_lbn;
			--len;
			continue;
		}
		VI_LOCK(vp);
		struct buf *tbp = cl_incore(src, start_lbn, blkno);
		if (tbp == nullptr || bo_bkgrd_running(tbp)) {
			VI_UNLOCK(vp);
			++start_lbn;
			--len;
			continue;
		}
		if (BUF_LOCK(tbp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, VI_MTX(vp)) != 0) {
			++start_lbn;
			--len;
			continue;
		}
		if ((tbp->b_flags & (B_INVAL | B_DELWRI)) != B_DELWRI) {
			BUF_UNLOCK(tbp);
			++start_lbn;
			--len;
			continue;
		}
		bremfree(tbp);
		tbp->b_flags &= ~B_DONE;
		struct buf *cbp = nullptr;
		// A buffer with write dependencies goes alone: its hooks run on it.
		if ((tbp->b_flags & (B_CLUSTEROK | B_MALLOC | B_VMIO)) == (B_CLUSTEROK | B_VMIO) &&
		    tbp->b_bcount == tbp->b_bufsize && tbp->b_bcount == size && len > 1 && LIST_EMPTY(&tbp->b_deps))
			cbp = getpbuf(&cluster_pbuf_freecnt);
		if (cbp == nullptr) {
			totalwritten += (int)tbp->b_bufsize;
			bawrite(tbp);
			++start_lbn;
			--len;
			continue;
		}
		cluster_setup(cbp, vp, tbp, B_CLUSTER | (tbp->b_flags & (B_VMIO | B_NEEDCOMMIT)));
		if (tbp->b_writecred != nullptr)
			cbp->b_writecred = crhold(tbp->b_writecred);
		int i;
		for (i = 0; i < len; ++i, ++start_lbn) {
			if (i != 0) {
				// Keyed by device block, the next one is only ever the
				// block behind the last.
				int64_t nblk = src.bydev ? cbp->b_blkno + (int64_t)i * (size / DEV_BSIZE_BUF) : start_lbn;
				if (src.bydev && cl_blkno(src, start_lbn) != nblk)
					break;
				VI_LOCK(vp);
				if ((tbp = cl_incore(src, start_lbn, nblk)) == nullptr || bo_bkgrd_running(tbp)) {
					VI_UNLOCK(vp);
					break;
				}
				if (BUF_LOCK(tbp, LK_EXCLUSIVE | LK_NOWAIT | LK_INTERLOCK, VI_MTX(vp)) != 0)
					break;
				long pages = (long)round_page((vm_size_t)size) / (long)PAGE_SIZE;
				if ((tbp->b_flags & (B_VMIO | B_CLUSTEROK | B_INVAL | B_DELWRI | B_NEEDCOMMIT)) !=
				        (B_DELWRI | B_CLUSTEROK | (cbp->b_flags & (B_VMIO | B_NEEDCOMMIT))) ||
				    (tbp->b_flags & B_MALLOC) || tbp->b_writecred != cbp->b_writecred || !LIST_EMPTY(&tbp->b_deps) ||
				    tbp->b_bcount != size || tbp->b_bufsize != size ||
				    cbp->b_blkno + (int64_t)i * (size / DEV_BSIZE_BUF) != tbp->b_blkno ||
				    cbp->b_npages + pages > maxio / (long)PAGE_SIZE) {
					BUF_UNLOCK(tbp);
					break;
				}
				bremfree(tbp);
				tbp->b_flags &= ~B_DONE;
			}
			if (tbp->b_flags & B_VMIO) {
				if (i != 0) {
					bool busy = false;
					mtx_lock(&vm_page_queue_mtx);
					for (int j = 0; j < tbp->b_npages; j++)
						if ((tbp->b_pages[j]->flags & PG_BUSY) || tbp->b_pages[j]->busy != 0)
							busy = true;
					mtx_unlock(&vm_page_queue_mtx);
					if (busy) {
						bqrelse(tbp);
						break;
					}
				}
				cluster_take_pages(cbp, tbp, false);
			}
			memcpy(cbp->b_data + cbp->b_bufsize, tbp->b_data, (size_t)size);
			cbp->b_bcount += size;
			cbp->b_bufsize += size;
			bundirty(tbp);
			tbp->b_flags &= ~B_DONE;
			tbp->b_iostatus &= (uint8_t)~BIO_IOERROR;
			tbp->b_flags |= B_ASYNC;
			tbp->b_iocmd = BIO_IOCMD_WRITE;
			reassignbuf(tbp);
			bufobj_wref(tbp->b_bufobj);
			BUF_KERNPROC(tbp);
			TAILQ_INSERT_TAIL(&cbp->b_cluster, tbp, b_clusterlink);
		}
		cluster_map(cbp, "cluster_wbuild: b_bufsize(%ld) > b_kvasize(%d)\n");
		totalwritten += (int)cbp->b_bufsize;
		cbp->b_dirtylo = 0;
		cbp->b_dirtyhi = (int)cbp->b_bufsize;
		bawrite(cbp);
		len -= i;
	}
	return totalwritten;
}

namespace {

void cluster_write_behind(struct vnode *vp, long size, int64_t start, int len)
{
	if (write_behind == 1)
		(void)cluster_wbuild(vp, size, start, len);
	else if (write_behind == 2 && start >= len)
		(void)cluster_wbuild(vp, size, start - len, len);
}

// The open cluster's buffers and bp, mapped, for the file system to place
// together; null when one of them cannot be read.
struct cluster_save *cluster_collectbufs(struct vnode *vp, struct buf *last_bp)
{
	cluster_src src = cluster_src_of(vp);
	int len = (int)(vp->v_lastw - vp->v_cstart + 1);
	struct cluster_save *buflist = (struct cluster_save *)malloc(
	    sizeof(struct buf *) * (size_t)(len + 1) + sizeof(*buflist), M_SEGMENT, M_WAITOK | M_ZERO);
	buflist->bs_nchildren = 0;
	buflist->bs_children = (struct buf **)(buflist + 1);
	for (int64_t lbn = vp->v_cstart, i = 0; i < len; lbn++, i++) {
		struct buf *bp = nullptr;
		int64_t key = src.bydev ? cl_blkno(src, lbn) : lbn;
		if (key == -1 || bread(src.bvp, key, (int)last_bp->b_bcount, nullptr, &bp) != 0) {
			if (bp != nullptr)
				brelse(bp);
			for (int j = 0; j < buflist->bs_nchildren; j++)
				brelse(buflist->bs_children[j]);
			free(buflist, M_SEGMENT);
			return nullptr;
		}
		buflist->bs_children[i] = bp;
		buflist->bs_nchildren++;
		// A device buffer sits at its block already.
		if (!src.bydev && bp->b_blkno == bp->b_lblkno)
			(void)vop_bmap_run(vp, bp->b_lblkno, &bp->b_blkno, nullptr);
	}
	buflist->bs_children[buflist->bs_nchildren++] = last_bp;
	if (!src.bydev && last_bp->b_blkno == last_bp->b_lblkno)
		(void)vop_bmap_run(vp, last_bp->b_lblkno, &last_bp->b_blkno, nullptr);
	return buflist;
}

} // namespace

void cluster_write(struct vnode *vp, struct buf *bp, uint64_t filesize, int seqcount)
{
	cluster_write_at(vp, bp, bp->b_lblkno, filesize, seqcount);
}

void cluster_write_at(struct vnode *vp, struct buf *bp, int64_t lbn, uint64_t filesize, int seqcount)
{
	bool bydev = bp->b_vp != vp;
	int async;
	long lblocksize;
	if (vp->v_type == VREG && vp->v_mount != nullptr) {
		async = (vp->v_mount->mnt_flag & MF_ASYNC) != 0;
		lblocksize = (long)vp->v_mount->mnt_stat.f_iosize;
	} else {
		async = 0;
		lblocksize = bp->b_bufsize;
	}
	if (lblocksize <= 0)
		lblocksize = bp->b_bufsize > 0 ? bp->b_bufsize : DEV_BSIZE_BUF;
	// A device buffer's offset is the disk's.
	uint64_t foff = bydev ? (uint64_t)lbn * (uint64_t)lblocksize : (uint64_t)bp->b_fileoffset;
	if (lbn == 0)
		vp->v_lasta = vp->v_clen = vp->v_cstart = vp->v_lastw = 0;

	if (vp->v_clen == 0 || lbn != vp->v_lastw + 1 || bp->b_blkno != vp->v_lasta + lblocksize / DEV_BSIZE_BUF) {
		int maxclen = cluster_iosize_max(vp) / (int)lblocksize - 1;
		if (vp->v_clen != 0) {
			int cursize = (int)(vp->v_lastw - vp->v_cstart + 1);
			if (foff + (uint64_t)lblocksize != filesize || lbn != vp->v_lastw + 1 ||
			    vp->v_clen <= cursize) {
				if (!async && seqcount > 0)
					cluster_write_behind(vp, lblocksize, vp->v_cstart, cursize);
			} else {
				struct cluster_save *buflist = cluster_collectbufs(vp, bp);
				int rc = ENOSPC;
				if (buflist != nullptr) {
					struct vop_reallocblks_args a = {&vop_reallocblks_desc, vp, buflist};
					rc = VOP_REALLOCBLKS_AP(&a);
				}
				if (buflist != nullptr && rc == 0) {
					for (int i = 0; i < buflist->bs_nchildren; i++)
						bdwrite(buflist->bs_children[i]);
					free(buflist, M_SEGMENT);
					vp->v_lastw = lbn;
					vp->v_lasta = bp->b_blkno;
					return;
				}
				if (buflist != nullptr) {
					for (int i = 0; i < buflist->bs_nchildren - 1; i++)
						brelse(buflist->bs_children[i]);
					free(buflist, M_SEGMENT);
				}
				if (seqcount > 1)
					cluster_write_behind(vp, lblocksize, vp->v_cstart, cursize);
			}
		}
		if (vp->v_type == VREG && foff + (uint64_t)lblocksize != filesize && (bydev || bp->b_blkno == bp->b_lblkno)) {
			int run = 0;
			int64_t blkno = -1;
			int error = vop_bmap_run(vp, lbn, &blkno, &run);
			// A device buffer sits at its block already.
			if (!bydev)
				bp->b_blkno = blkno;
			if (error != 0 || blkno == -1) {
				bawrite(bp);
				vp->v_clen = 0;
				vp->v_lasta = bp->b_blkno;
				vp->v_cstart = lbn + 1;
				vp->v_lastw = lbn;
				return;
			}
			maxclen = run;
		}
		vp->v_clen = maxclen;
		if (!async && maxclen == 0) {
			vp->v_cstart = lbn + 1;
			bawrite(bp);
		} else {
			vp->v_cstart = lbn;
			bdwrite(bp);
		}
	} else if (lbn == vp->v_cstart + vp->v_clen) {
		// The cluster is full: write it behind.
		bdwrite(bp);
		if (seqcount > 1)
			cluster_write_behind(vp, lblocksize, vp->v_cstart, vp->v_clen + 1);
		vp->v_clen = 0;
		vp->v_cstart = lbn + 1;
	} else if (buf_page_count_severe()) {
		bawrite(bp);
	} else {
		bdwrite(bp);
	}
	vp->v_lastw = lbn;
	vp->v_lasta = bp->b_blkno;
}
