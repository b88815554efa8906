// Buffer I/O of NFS files: blocks of the mount's I/O size in the buffer
// cache, read ahead and written behind by the I/O daemons, written
// unstably and committed later; and the pager's page-in and page-out,
// which go to the server straight from the pages.
#include <climits>

#include "machine/sf_buf.h"
#include "sys/buf.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/ioflag.h"
#include "sys/malloc.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/nfsclient/nfs.h"
#include "nfsclient/nfsm_subs.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vm/swap_pager.h"
#include "vm/vm_object.h"
#include "vm/vm_page.h"
#include "vm/vm_pager.h"
#include "vm/vnode_pager.h"

MALLOC_DEFINE(M_NFSDIRECTIO, "NFS DirectIO", "NFS Direct IO async write state");

// The physical buffers this client may hold for asynchronous direct writes.
int nfs_pbuf_freecnt = -1;

static int nfs_bwrite(struct buf *bp);
int nfs_writebp(struct buf *bp, int force, struct thread *td);

// The buffer write and the directory invalidation are the same for every
// version; the calls on the wire are each version's own.
const struct nfs_rpcops nfs_rpcops = {nfs_readrpc, nfs_writerpc, nfs_writebp, nfs_readlinkrpc, nfs_invaldir, nfs_commit};
const struct nfs_rpcops nfs4_rpcops = {nfs4_readrpc, nfs4_writerpc, nfs_writebp, nfs4_readlinkrpc, nfs_invaldir,
	nfs4_commit};

struct buf_ops buf_ops_nfs = {"buf_ops_nfs", nfs_bwrite, bufstrategy, bufsync};
// Version 4 writes its buffers the same way; its table is named apart.
struct buf_ops buf_ops_nfs4 = {"buf_ops_nfs4", nfs_bwrite, bufstrategy, bufsync};

enum { NFSV3WRITE_UNSTABLE = 0, NFSV3WRITE_FILESYNC = 2 };

static inline int64_t idx_to_off(uint64_t pindex) { return (int64_t)(pindex * PAGE_SIZE); }

static int nfs_biosize(struct vnode *vp)
{
	return nfs_iosize(VFSTONFS(vp->v_mount));
}

struct buf *nfs_getcacheblk(struct vnode *vp, int64_t bn, int size, struct thread *td)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	int biosize = nfs_biosize(vp);
	if (vp->v_type == VREG)
		vp->v_bufobj.bo_bsize = biosize;
	struct buf *bp;
	if (nmp->nm_flags & NFSMNT_INT) {
		bp = getblk(vp, bn, size, PCATCH, 0, 0);
		while (bp == nullptr) {
			if (nfs_sigintr(nmp, nullptr, td) != 0)
				return nullptr;
			bp = getblk(vp, bn, size, 0, 2 * hz, 0);
		}
	} else {
		bp = getblk(vp, bn, size, 0, 0, 0);
	}
	if (bp != nullptr && vp->v_type == VREG)
		bp->b_blkno = bn * (biosize / DEV_BSIZE_BUF);
	return bp;
}

// Clears needs-commit on every delayed write of the mount: after the
// server's verifier changed they must be written again.
void nfs_clearcommit(struct mount *mp)
{
	for (int i = 0; i < nbuf; i++) {
		struct buf *bp = &buf[i];
		struct vnode *vp = __atomic_load_n(&bp->b_vp, __ATOMIC_RELAXED);
		if (vp == nullptr || vp->v_mount != mp)
			continue;
		if ((bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) == (B_DELWRI | B_NEEDCOMMIT) && BUF_REFCNT(bp) == 0)
			bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
	}
}

int nfs_doio(struct vnode *vp, struct buf *bp, struct ucred *cred, struct thread *td)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	int error = 0;
	bp->b_flags &= ~B_INVAL;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	struct iovec io;
	struct uio uio = {&io, 1, 0, 0, UIO_SYSSPACE, UIO_READ, td};
	if (bp->b_iocmd == BIO_IOCMD_READ) {
		io.iov_base = bp->b_data;
		io.iov_len = (uint32_t)bp->b_bcount;
		uio.uio_resid = (int32_t)bp->b_bcount;
		if (vp->v_type == VREG) {
			uio.uio_offset = bp->b_blkno * DEV_BSIZE_BUF;
			NFSSTAT_INC(10);
			error = NFS_RPCOPS(vp)->nr_readrpc(vp, &uio, cred);
			if (error == 0 && uio.uio_resid > 0) {
				// Past the server's end of file: zeros, and the block is whole.
				long got = bp->b_bcount - uio.uio_resid;
				bzero(bp->b_data + got, (size_t)uio.uio_resid);
				uio.uio_resid = 0;
			}
		} else if (vp->v_type == VLNK) {
			uio.uio_offset = 0;
			error = NFS_RPCOPS(vp)->nr_readlinkrpc(vp, &uio, cred);
		} else if (vp->v_type == VDIR && bp->b_bcount != NFS_DIRBLKSIZ) {
			// A block of the type the node had before the server changed it.
			error = EIO;
		} else if (vp->v_type == VDIR) {
			NFSSTAT_INC(NFSSTATS_DIRIOS);
			uio.uio_offset = bp->b_lblkno * NFS_DIRBLKSIZ;
			bool plus = (nmp->nm_flags & (NFSMNT_NFSV3 | NFSMNT_RDIRPLUS)) == (NFSMNT_NFSV3 | NFSMNT_RDIRPLUS);
			if (plus) {
				error = nfs_readdirplusrpc(vp, &uio, cred);
				// The server has no READDIRPLUS: the mount lists plainly from now.
				if (error == NFSERR_NOTSUPP) {
					nmp->nm_flags &= ~NFSMNT_RDIRPLUS;
					plus = false;
				}
			}
			if (!plus)
				error = nfs_readdirrpc(vp, &uio, cred);
			// Nothing past the directory's end: the block is not kept.
			if (error == 0 && uio.uio_resid == bp->b_bcount)
				bp->b_flags |= B_INVAL;
		} else {
			// Nothing was read: the block must not pass for data.
			printf("nfs_doio:  type %x unexpected\n", vp->v_type);
			error = EIO;
		}
		if (error != 0) {
			bp->b_iostatus |= BIO_IOERROR;
			bp->b_error = error;
		}
		if (vp->v_type == VDIR && error == 0) {
			// Whole: zeros after the records, which every chunk up to the
			// last holds (nfs_dirvalid finds their end). The buffer may be
			// gone once completed when it was read ahead.
			bzero(bp->b_data + (bp->b_bcount - uio.uio_resid), (size_t)uio.uio_resid);
			bp->b_resid = 0;
			bufdone(bp);
			return 0;
		}
		if (vp->v_type == VLNK && error == 0) {
			// The block is whole (zeros after the text); the residual
			// left after the completion tells the text's length.
			bzero(bp->b_data + (bp->b_bcount - uio.uio_resid), (size_t)uio.uio_resid);
			bp->b_resid = 0;
			bufdone(bp);
			bp->b_resid = uio.uio_resid;
			return 0;
		}
		bp->b_resid = uio.uio_resid;
		bufdone(bp);
		return error;
	}
	int64_t boff = bp->b_blkno * DEV_BSIZE_BUF;
	if ((bp->b_flags & B_NEEDCOMMIT) && bp->b_dirtyhi > bp->b_dirtylo) {
		error = NFS_RPCOPS(vp)->nr_commit(vp, (uint64_t)(boff + bp->b_dirtylo), (uint32_t)(bp->b_dirtyhi - bp->b_dirtylo),
		    bp->b_writecred, td);
		if (error == 0) {
			bp->b_dirtylo = bp->b_dirtyhi = 0;
			bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
			bp->b_resid = 0;
			bufdone(bp);
			return 0;
		}
		if (error == NFSERR_STALEWRITEVERF)
			nfs_clearcommit(vp->v_mount);
		bp->b_flags &= ~B_NEEDCOMMIT;
	}
	if ((uint64_t)(boff + bp->b_dirtyhi) > np->n_filesize)
		bp->b_dirtyhi = (int)((int64_t)np->n_filesize - boff);
	if (bp->b_dirtyhi <= bp->b_dirtylo) {
		bp->b_dirtylo = bp->b_dirtyhi = 0;
		bp->b_resid = 0;
		bufdone(bp);
		return 0;
	}
	int len = bp->b_dirtyhi - bp->b_dirtylo;
	io.iov_base = bp->b_data + bp->b_dirtylo;
	io.iov_len = (uint32_t)len;
	uio.uio_resid = len;
	uio.uio_offset = boff + bp->b_dirtylo;
	uio.uio_rw = UIO_WRITE;
	NFSSTAT_INC(11);
	int iomode = (bp->b_flags & (B_ASYNC | B_NEEDCOMMIT | B_NOCACHE | B_CLUSTER)) == B_ASYNC
	    ? NFSV3WRITE_UNSTABLE : NFSV3WRITE_FILESYNC;
	int must_commit = 0;
	error = NFS_RPCOPS(vp)->nr_writerpc(vp, &uio, bp->b_writecred, &iomode, &must_commit);
	if (error == 0 && iomode == NFSV3WRITE_UNSTABLE && (nmp->nm_flags & NFSMNT_NFSV3)) {
		bp->b_flags |= B_NEEDCOMMIT;
		if (bp->b_dirtylo == 0 && bp->b_dirtyhi == bp->b_bcount)
			bp->b_flags |= B_CLUSTEROK;
	} else {
		bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
	}
	if (error == EINTR || error == EIO || error == ETIMEDOUT || (error == 0 && (bp->b_flags & B_NEEDCOMMIT))) {
		// Kept for a later write or commit.
		bp->b_flags &= ~(B_INVAL | B_NOCACHE);
		if (!(bp->b_flags & B_PAGING)) {
			bdirty(bp);
			bp->b_flags &= ~B_DONE;
		}
		if (error != 0 && !(bp->b_flags & B_ASYNC))
			bp->b_flags |= B_EINTR;
	} else if (error != 0) {
		bp->b_iostatus |= BIO_IOERROR;
		bp->b_error = np->n_writeerr = error;
		np->n_flags |= NWRITEERR;
		bp->b_dirtylo = bp->b_dirtyhi = 0;
	} else {
		bp->b_dirtylo = bp->b_dirtyhi = 0;
	}
	bp->b_resid = 0;
	if (must_commit)
		nfs_clearcommit(vp->v_mount);
	bufdone(bp);
	return error;
}

int nfs_asyncio(struct nfsmount *nmp, struct buf *bp, struct ucred *cred, struct thread *td)
{
	mtx_lock(&Giant);
	if ((bp->b_flags & B_NEEDCOMMIT) && bp->b_iocmd == BIO_IOCMD_WRITE && nmp->nm_bufqiods > (int)nfs_numasync / 2) {
		mtx_unlock(&Giant);
		return EIO;
	}
	int slpflag = (nmp->nm_flags & NFSMNT_INT) ? PCATCH : 0;
	int slptimeo = 0;
again:
	int iod = -1;
	for (int i = 0; i < (int)nfs_numasync + 1 && i < NFS_MAXASYNCDAEMON; i++)
		if (nfs_iodwant[i] == 1) {
			iod = i;
			break;
		}
	if (iod < 0)
		iod = nfs_nfsiodnew(1);
	if (iod >= 0) {
		nfs_iodwant[iod] = 0;
		if (nfs_iodmount[iod] != nmp) {
			nfs_iodmount[iod] = nmp;
			nmp->nm_bufqiods++;
		}
		wakeup(&nfs_iodwant[iod]);
	}
	if (iod < 0 && nmp->nm_bufqiods == 0) {
		mtx_unlock(&Giant);
		return EIO;
	}
	while (nmp->nm_bufqlen >= 2 * nfs_numasync) {
		nmp->nm_bufqwant = 1;
		int error = tsleep(&nmp->nm_bufq, slpflag | PRIBIO, "nfsaio", slptimeo);
		if (error != 0) {
			int e2 = nfs_sigintr(nmp, nullptr, td);
			if (e2 != 0) {
				mtx_unlock(&Giant);
				return e2;
			}
			if (slpflag == PCATCH) {
				slpflag = 0;
				slptimeo = 2 * hz;
			}
		}
		if (nmp->nm_bufqiods == 0)
			goto again;
	}
	if (bp->b_iocmd == BIO_IOCMD_READ) {
		if (bp->b_readcred == nullptr && cred != nullptr)
			bp->b_readcred = crhold(cred);
	} else if (bp->b_writecred == nullptr && cred != nullptr) {
		bp->b_writecred = crhold(cred);
	}
	if (bp->b_flags & B_REMFREE)
		bremfreef(bp);
	BUF_KERNPROC(bp);
	TAILQ_INSERT_TAIL(&nmp->nm_bufq, bp, b_queuelink);
	nmp->nm_bufqlen++;
	mtx_unlock(&Giant);
	return 0;
}

int nfs_strategy(void *v)
{
	struct vop_strategy_args *ap = (struct vop_strategy_args *)v;
	struct buf *bp = ap->a_bp;
	struct ucred *cr = bp->b_iocmd == BIO_IOCMD_READ ? bp->b_readcred : bp->b_writecred;
	if ((bp->b_flags & B_ASYNC) && nfs_asyncio(VFSTONFS(ap->a_vp->v_mount), bp, nullptr, nullptr) == 0)
		return 0;
	struct thread *td = (bp->b_flags & B_ASYNC) ? nullptr : curthread;
	(void)nfs_doio(ap->a_vp, bp, cr != nullptr ? cr : curthread->td_ucred, td);
	return 0;
}

int nfs_writebp(struct buf *bp, int force, struct thread *td)
{
	(void)force;
	(void)td;
	if (BUF_REFCNT(bp) == 0 && panicstr == nullptr)
		panic("bwrite: buffer is not locked???");
	if (bp->b_flags & B_INVAL) {
		brelse(bp);
		return 0;
	}
	uint32_t oldflags = bp->b_flags;
	bp->b_flags |= B_CACHE;
	bundirty(bp);
	bp->b_flags &= ~B_DONE;
	bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
	bp->b_iocmd = BIO_IOCMD_WRITE;
	bufobj_wref(bp->b_bufobj);
	count_block(true);
	vfs_busy_pages(bp, 1);
	if (oldflags & B_ASYNC)
		BUF_KERNPROC(bp);
	bp->b_diskoffset = bp->b_blkno * DEV_BSIZE_BUF;
	struct vop_strategy_args a = {&vop_strategy_desc, bp->b_vp, bp};
	nfs_strategy(&a);
	if (!(oldflags & B_ASYNC)) {
		int rtval = bufwait(bp);
		brelse(bp);
		return rtval;
	}
	return 0;
}

static int nfs_bwrite(struct buf *bp)
{
	return NFS_RPCOPS(bp->b_vp)->nr_writebp(bp, 1, curthread);
}

int nfs_vinvalbuf(struct vnode *vp, int flags, struct thread *td, int intrflg)
{
	if (vp->v_iflag & VI_DOOMED)
		return 0;
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	int slpflag = 0, slptimeo = 0;
	if (intrflg && (nmp->nm_flags & NFSMNT_INT))
		slpflag = PCATCH;
	int error;
	while ((error = bufobj_invalbuf(&vp->v_bufobj, flags, td, slpflag, slptimeo)) != 0) {
		if (intrflg) {
			int e2 = nfs_sigintr(nmp, nullptr, td);
			if (e2 != 0)
				return e2;
		}
		if (slpflag == PCATCH) {
			slpflag = 0;
			slptimeo = 2 * hz;
		}
	}
	VTONFS(vp)->n_flags &= ~NMODIFIED;
	return 0;
}

// Every delayed write of the node to the server, then one COMMIT for
// what went unstably; a verifier that changed on the way sends the data
// again, stably.
// Commits the range the committable buffers cover, with their write
// credential; when they carry different ones, each buffer's range with its
// own, stopping at the first error. The vnode lock keeps the set still.
static int nfs_commitbufs(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	struct bufobj *bo = &vp->v_bufobj;
	struct range { int64_t off; uint32_t len; struct ucred *cred; };
	struct range small[20];
	struct range *list = small;
	int cap = 20;
	mtx_lock(bo->bo_mtx);
	int want = 0;
	struct buf *bp;
	TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink)
		if ((bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) == (B_DELWRI | B_NEEDCOMMIT))
			want++;
	mtx_unlock(bo->bo_mtx);
	// Up to 20 on the stack; more in a list taken without sleeping, or in
	// rounds of 20 when none is to be had. Every committable buffer is
	// covered when this returns: the caller takes them all as committed.
	if (want > cap) {
		struct range *big = (struct range *)malloc(sizeof(struct range) * (size_t)want, M_TEMP, M_NOWAIT);
		if (big != nullptr) {
			list = big;
			cap = want;
		}
	}
	int error = 0;
	for (int skip = 0; error == 0; skip += cap) {
		int n = 0, seen = 0;
		int64_t lo = INT64_MAX, hi = 0;
		bool samecred = true;
		mtx_lock(bo->bo_mtx);
		TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
			if ((bp->b_flags & (B_DELWRI | B_NEEDCOMMIT)) != (B_DELWRI | B_NEEDCOMMIT) ||
			    bp->b_dirtyhi <= bp->b_dirtylo)
				continue;
			if (seen++ < skip)
				continue;
			if (n == cap)
				break;
			int64_t off = bp->b_blkno * DEV_BSIZE_BUF + bp->b_dirtylo;
			int64_t end = bp->b_blkno * DEV_BSIZE_BUF + bp->b_dirtyhi;
			struct ucred *cr = bp->b_writecred != nullptr ? bp->b_writecred : cred;
			if (n > 0 && cr != list[0].cred)
				samecred = false;
			list[n++] = {off, (uint32_t)(end - off), crhold(cr)};
			lo = off < lo ? off : lo;
			hi = end > hi ? end : hi;
		}
		mtx_unlock(bo->bo_mtx);
		if (n == 0)
			break;
		if (samecred) {
			// A range past what a count holds runs to the end of the file (0).
			uint64_t len = (uint64_t)(hi - lo);
			error = NFS_RPCOPS(vp)->nr_commit(vp, (uint64_t)lo, len > UINT32_MAX ? 0 : (uint32_t)len, list[0].cred,
			    td);
		} else {
			for (int i = 0; i < n; i++)
				if ((error = NFS_RPCOPS(vp)->nr_commit(vp, (uint64_t)list[i].off, list[i].len, list[i].cred, td)) !=
				    0)
					break;
		}
		for (int i = 0; i < n; i++)
			crfree(list[i].cred);
		if (n < cap)
			break;
	}
	if (list != small)
		free(list, M_TEMP);
	return error;
}

int nfs_flushbufs(struct vnode *vp, struct ucred *cred, struct thread *td)
{
	struct bufobj *bo = &vp->v_bufobj;
	for (int pass = 0; pass < 3; pass++) {
		// Write what is dirty and not yet sent (unstably in the daemons);
		// each buffer once a pass, so that one the server keeps failing
		// does not hold the flush.
		mtx_lock(bo->bo_mtx);
		int budget = bo->bo_dirty.bv_cnt;
		mtx_unlock(bo->bo_mtx);
		for (; budget > 0; budget--) {
			struct buf *bp = nullptr;
			mtx_lock(bo->bo_mtx);
			TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
				if (bp->b_flags & B_NEEDCOMMIT)
					continue;
				if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0)
					break;
			}
			mtx_unlock(bo->bo_mtx);
			if (bp == nullptr)
				break;
			bremfree(bp);
			if (pass == 0)
				bp->b_flags |= B_ASYNC;
			else
				bp->b_flags &= ~B_ASYNC;
			(void)bwrite(bp);
		}
		mtx_lock(bo->bo_mtx);
		(void)bufobj_wwait(bo, 0, 0);
		bool any = false;
		struct buf *bp;
		TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink)
			if (bp->b_flags & B_NEEDCOMMIT)
				any = true;
		mtx_unlock(bo->bo_mtx);
		struct nfsnode *np = VTONFS(vp);
		if (!any && !(np->n_flags & NMODIFIED))
			return 0;
		int error = 0;
		if (VFSTONFS(vp->v_mount)->nm_flags & NFSMNT_NFSV3) {
			// Pages written out unstably are in no buffer: the whole file then.
			error = (np->n_pgunstable || !any) ? NFS_RPCOPS(vp)->nr_commit(vp, 0, 0, cred, td) : nfs_commitbufs(vp, cred, td);
			if (error == 0)
				np->n_pgunstable = false;
		}
		if (error == NFSERR_STALEWRITEVERF) {
			nfs_clearcommit(vp->v_mount);
			if (!any) {
				// Only pages went unstably, and they are not held here.
				return EIO;
			}
			continue;
		}
		if (error == 0 && !any) {
			np->n_flags &= ~NMODIFIED;
			return 0;
		}
		// Committed (or the commit failed: then each buffer tries its own).
		for (;;) {
			mtx_lock(bo->bo_mtx);
			TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink) {
				if (!(bp->b_flags & B_NEEDCOMMIT))
					continue;
				if (BUF_LOCK(bp, LK_EXCLUSIVE | LK_NOWAIT, nullptr) == 0)
					break;
			}
			mtx_unlock(bo->bo_mtx);
			if (bp == nullptr)
				break;
			bremfree(bp);
			if (error == 0) {
				bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
				bp->b_dirtylo = bp->b_dirtyhi = 0;
				bundirty(bp);
				brelse(bp);
			} else {
				bp->b_flags &= ~B_ASYNC;
				(void)bwrite(bp);
			}
		}
		if (error != 0 && error != NFSERR_STALEWRITEVERF)
			return error;
		mtx_lock(bo->bo_mtx);
		bool left = !TAILQ_EMPTY(&bo->bo_dirty.bv_hd);
		mtx_unlock(bo->bo_mtx);
		if (!left) {
			np->n_flags &= ~NMODIFIED;
			return 0;
		}
	}
	// Still dirty after writing everything stably: the server refuses it.
	return EIO;
}

// A server that keeps calling fresh cookies stale would have the listing
// start over for ever.
inline constexpr int NFS_MAXDIRRESTART = 16;

// Reads directory blocks 0 to lbn again after the server refused a cookie;
// the wanted block (or the empty one the stream ends in) comes back in *bpp,
// null when the read ends at the directory's end.
static int nfs_dirrestart(struct vnode *vp, int64_t lbn, struct ucred *cred, struct thread *td, struct buf **bpp)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	*bpp = nullptr;
	NFS_RPCOPS(vp)->nr_invaldir(vp);
	int error = nfs_vinvalbuf(vp, 0, td, 1);
	for (int64_t i = 0; i <= lbn && error == 0; i++) {
		if (np->n_direof > 0 && (uint64_t)i * NFS_DIRBLKSIZ >= np->n_direof)
			return 0;
		struct buf *bp = nfs_getcacheblk(vp, i, NFS_DIRBLKSIZ, td);
		if (bp == nullptr) {
			error = nfs_sigintr(nmp, nullptr, td);
			return error != 0 ? error : EINTR;
		}
		if (!(bp->b_flags & B_CACHE)) {
			bp->b_iocmd = BIO_IOCMD_READ;
			vfs_busy_pages(bp, 0);
			error = nfs_doio(vp, bp, cred, td);
			if (error == 0 && vp->v_type != VDIR)
				error = ESTALE;
			if (error == 0 && (bp->b_flags & B_INVAL)) {
				*bpp = bp;
				return 0;
			}
		}
		if (error != 0 || i < lbn) {
			if (error != 0)
				bp->b_flags |= B_INVAL;
			brelse(bp);
		} else
			*bpp = bp;
	}
	return error;
}

// The bytes of a directory block that hold records: every 512-byte chunk
// up to the last is filled (its last record stretched to its end), so the
// first chunk that begins with no record ends them.
static int nfs_dirvalid(const struct buf *bp)
{
	for (int at = 0; at < NFS_DIRBLKSIZ; at += 512) {
		const struct dirent *dp = (const struct dirent *)(bp->b_data + at);
		if (dp->d_reclen == 0)
			return at;
	}
	return NFS_DIRBLKSIZ;
}

// Directory blocks: 4096 bytes of local records each, filled by READDIR or
// READDIRPLUS from the cookie their block starts at.
static int nfs_bioread_dir(struct vnode *vp, struct uio *uio, struct ucred *cred)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct thread *td = uio->uio_td;
	int error = 0;
	int n;
	do {
		NFSSTAT_INC(NFSSTATS_DIRREADS);
		// A reply on the way may have given the node another type.
		if (vp->v_type != VDIR)
			return ESTALE;
		if (np->n_direof > 0 && (uint64_t)uio->uio_offset >= np->n_direof)
			return 0;
		int64_t lbn = uio->uio_offset / NFS_DIRBLKSIZ;
		int on = (int)(uio->uio_offset % NFS_DIRBLKSIZ);
		struct buf *bp = nfs_getcacheblk(vp, lbn, NFS_DIRBLKSIZ, td);
		if (bp == nullptr) {
			error = nfs_sigintr(nmp, nullptr, td);
			return error != 0 ? error : EINTR;
		}
		if (!(bp->b_flags & B_CACHE)) {
			bp->b_iocmd = BIO_IOCMD_READ;
			vfs_busy_pages(bp, 0);
			error = nfs_doio(vp, bp, cred, td);
			if (error == 0 && vp->v_type != VDIR)
				error = ESTALE;
			if (error != 0) {
				bp->b_flags |= B_INVAL;
				brelse(bp);
				bp = nullptr;
			}
			// The directory changed on the server: its stream starts over.
			for (int restarts = 0; error == NFSERR_BAD_COOKIE; restarts++) {
				if (restarts == NFS_MAXDIRRESTART)
					return EIO;
				error = nfs_dirrestart(vp, lbn, cred, td, &bp);
			}
			if (error != 0)
				return error;
			if (bp == nullptr)
				return 0;
		}
		// Read ahead the next block while this one is copied out.
		if (nmp->nm_rablocks > 0 && !(bp->b_flags & B_INVAL) &&
		    (np->n_direof == 0 || (uint64_t)(lbn + 1) * NFS_DIRBLKSIZ < np->n_direof) &&
		    incore(&vp->v_bufobj, lbn + 1) == nullptr) {
			struct buf *rabp = nfs_getcacheblk(vp, lbn + 1, NFS_DIRBLKSIZ, td);
			if (rabp != nullptr) {
				if (!(rabp->b_flags & (B_CACHE | B_DELWRI))) {
					rabp->b_flags |= B_ASYNC;
					rabp->b_iocmd = BIO_IOCMD_READ;
					vfs_busy_pages(rabp, 0);
					if (nfs_asyncio(nmp, rabp, cred, td) != 0) {
						rabp->b_flags |= B_INVAL;
						rabp->b_iostatus |= BIO_IOERROR;
						vfs_unbusy_pages(rabp);
						brelse(rabp);
					}
				} else
					brelse(rabp);
			}
		}
		// Only what the block holds, and nothing past the directory's end.
		n = nfs_dirvalid(bp) - on;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		if (np->n_direof > 0 && (int64_t)n > (int64_t)np->n_direof - uio->uio_offset)
			n = (int)((int64_t)np->n_direof - uio->uio_offset);
		if (n > 0)
			error = uiomove(bp->b_data + on, n, uio);
		brelse(bp);
	} while (error == 0 && uio->uio_resid > 0 && n > 0);
	return error;
}

int nfs_bioread(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct thread *td = uio->uio_td;
	if (uio->uio_resid == 0)
		return 0;
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((nmp->nm_flags & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		(void)nfs_fsinfo(nmp, vp, cred, td);
	if (vp->v_type != VDIR && (uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	// Direct I/O: straight from the server, past the cache.
	if (nfs_directio_enable && (ioflag & IO_DIRECT) && vp->v_type == VREG)
		return NFS_RPCOPS(vp)->nr_readrpc(vp, uio, cred);
	int biosize = nfs_biosize(vp);
	int seqcount = (int)((ioflag >> IO_SEQSHIFT) * biosize / 16384);
	struct vattr va;
	int error;
	// The attributes fetched below may give the node another type (a
	// handle the server reused): what the caller asked of the old one
	// (a listing, a file's bytes) is not answered from the new one.
	enum vtype type = vp->v_type;
	// The server's data changed under the cache: drop it.
	if (np->n_flags & NMODIFIED) {
		// A directory changed here: its blocks and cookies no longer
		// describe the server's.
		if (vp->v_type == VDIR) {
			NFS_RPCOPS(vp)->nr_invaldir(vp);
			if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0)
				return error;
		}
		np->n_attrtime = 0;
		if ((error = VOP_GETATTR(vp, &va, cred, td)) != 0)
			return error;
		np->n_datamtime.tv_sec = va.va_mtime.tv_sec;
		np->n_datamtime.tv_nsec = va.va_mtime.tv_nsec;
	} else {
		if ((error = VOP_GETATTR(vp, &va, cred, td)) != 0)
			return error;
		if ((np->n_flags & NSIZECHANGED) || va.va_mtime.tv_sec != np->n_datamtime.tv_sec ||
		    va.va_mtime.tv_nsec != np->n_datamtime.tv_nsec) {
			if (vp->v_type == VDIR)
				NFS_RPCOPS(vp)->nr_invaldir(vp);
			if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0)
				return error;
			np->n_datamtime.tv_sec = va.va_mtime.tv_sec;
			np->n_datamtime.tv_nsec = va.va_mtime.tv_nsec;
			np->n_flags &= ~NSIZECHANGED;
		}
	}
	if (vp->v_type != type)
		return ESTALE;
	if (vp->v_type == VLNK) {
		// One block, read whole at once.
		NFSSTAT_INC(14);
		struct buf *bp = nfs_getcacheblk(vp, 0, NFS_LNKBLKSIZE, td);
		if (bp == nullptr) {
			error = nfs_sigintr(nmp, nullptr, td);
			return error != 0 ? error : EINTR;
		}
		if (!(bp->b_flags & B_CACHE)) {
			bp->b_iocmd = BIO_IOCMD_READ;
			vfs_busy_pages(bp, 0);
			error = nfs_doio(vp, bp, cred, td);
			if (error != 0) {
				bp->b_iostatus |= BIO_IOERROR;
				brelse(bp);
				return error;
			}
		}
		long n = NFS_LNKBLKSIZE - bp->b_resid;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		if (n > 0)
			error = uiomove(bp->b_data, (int)n, uio);
		brelse(bp);
		return error;
	}
	if (vp->v_type == VDIR)
		return nfs_bioread_dir(vp, uio, cred);
	if (vp->v_type != VREG) {
		printf(" nfs_bioread: type %x unexpected\n", vp->v_type);
		return 0;
	}
	int n = 0;
	do {
		NFSSTAT_INC(8);
		int64_t lbn = uio->uio_offset / biosize;
		int on = (int)(uio->uio_offset % biosize);
		if (nmp->nm_rablocks > 0 && lbn == np->n_ra_expect) {
			int ra = seqcount < nmp->nm_rablocks ? seqcount : nmp->nm_rablocks;
			for (int nra = 1; nra <= ra; nra++) {
				int64_t rabn = lbn + nra;
				if ((uint64_t)rabn * (uint64_t)biosize >= np->n_filesize)
					break;
				if (incore(&vp->v_bufobj, rabn) != nullptr)
					continue;
				// The last block at its length, as the reader will ask for it.
				uint64_t rest = np->n_filesize - (uint64_t)rabn * (uint64_t)biosize;
				int rabsize = rest < (uint64_t)biosize ? (int)rest : biosize;
				struct buf *rabp = nfs_getcacheblk(vp, rabn, rabsize, td);
				if (rabp == nullptr)
					break;
				if (!(rabp->b_flags & (B_CACHE | B_DELWRI))) {
					rabp->b_flags |= B_ASYNC;
					rabp->b_iocmd = BIO_IOCMD_READ;
					vfs_busy_pages(rabp, 0);
					if (nfs_asyncio(nmp, rabp, cred, td) != 0) {
						rabp->b_flags |= B_INVAL;
						rabp->b_iostatus |= BIO_IOERROR;
						vfs_unbusy_pages(rabp);
						brelse(rabp);
						break;
					}
				} else {
					brelse(rabp);
				}
			}
			np->n_ra_expect = lbn + 1;
		}
		int bcount = biosize;
		if ((uint64_t)lbn * (uint64_t)biosize >= np->n_filesize)
			bcount = 0;
		else if ((uint64_t)(lbn + 1) * (uint64_t)biosize > np->n_filesize)
			bcount = (int)(np->n_filesize - (uint64_t)lbn * (uint64_t)biosize);
		if (bcount == 0)
			break;
		struct buf *bp = nfs_getcacheblk(vp, lbn, bcount, td);
		if (bp == nullptr) {
			error = nfs_sigintr(nmp, nullptr, td);
			return error != 0 ? error : EINTR;
		}
		if (!(bp->b_flags & B_CACHE)) {
			bp->b_iocmd = BIO_IOCMD_READ;
			vfs_busy_pages(bp, 0);
			error = nfs_doio(vp, bp, cred, td);
			if (error != 0) {
				brelse(bp);
				return error;
			}
		}
		n = 0;
		if (on < bcount) {
			n = bcount - on;
			if (n > uio->uio_resid)
				n = uio->uio_resid;
		}
		if (n > 0)
			error = uiomove(bp->b_data + on, n, uio);
		brelse(bp);
	} while (error == 0 && uio->uio_resid > 0 && n > 0);
	return error;
}

// An asynchronous direct write's own copy of the caller's data: one
// segment, handed to an I/O daemon on a physical buffer.
struct nfs_dio {
	struct uio uio;
	struct iovec iov;
	char *data;
};

static void nfs_dio_free(struct nfs_dio *d)
{
	free(d->data, M_NFSDIRECTIO);
	free(d, M_NFSDIRECTIO);
}

void nfs_doio_directwrite(struct buf *bp)
{
	auto *d = (struct nfs_dio *)bp->b_callerdata;
	struct vnode *vp = bp->b_vp;
	int iomode = NFSV3WRITE_FILESYNC;
	int must_commit = 0;
	// Nobody waits for the result: the writer has gone on.
	(void)NFS_RPCOPS(vp)->nr_writerpc(vp, &d->uio, bp->b_writecred, &iomode, &must_commit);
	if (must_commit)
		nfs_clearcommit(vp->v_mount);
	nfs_dio_free(d);
	bp->b_callerdata = nullptr;
	bp->b_vp = nullptr;
	vdrop(vp);
	relpbuf(bp, &nfs_pbuf_freecnt);
}

// One block of an asynchronous direct write queued for the daemons; the
// caller's request advances past it. Its error when it could not be.
static int nfs_directio_queue(struct vnode *vp, struct uio *uio, size_t n, struct ucred *cred)
{
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct buf *bp = getpbuf(&nfs_pbuf_freecnt);
	auto *d = (struct nfs_dio *)malloc(sizeof(struct nfs_dio), M_NFSDIRECTIO, M_WAITOK | M_ZERO);
	d->data = (char *)malloc(n, M_NFSDIRECTIO, M_WAITOK);
	int64_t off = uio->uio_offset;
	// uiomove honours whether the caller's data is in user or system space.
	int error = uiomove(d->data, (int)n, uio);
	if (error != 0) {
		nfs_dio_free(d);
		relpbuf(bp, &nfs_pbuf_freecnt);
		return error;
	}
	d->iov.iov_base = d->data;
	d->iov.iov_len = (uint32_t)n;
	d->uio.uio_iov = &d->iov;
	d->uio.uio_iovcnt = 1;
	d->uio.uio_offset = off;
	d->uio.uio_resid = (int32_t)n;
	d->uio.uio_segflg = UIO_SYSSPACE;
	d->uio.uio_rw = UIO_WRITE;
	d->uio.uio_td = nullptr;
	bp->b_flags |= B_DIRECT;
	bp->b_iocmd = BIO_IOCMD_WRITE;
	bp->b_writecred = crhold(cred);
	bp->b_callerdata = d;
	bp->b_bcount = (long)n;
	vhold(vp);
	bp->b_vp = vp;
	error = nfs_asyncio(nmp, bp, nullptr, uio->uio_td);
	if (error != 0) {
		// Not queued: the bytes go back to the caller's request (the
		// copy took them from its current segment, which it leaves).
		uio->uio_offset = off;
		uio->uio_resid += (int32_t)n;
		uio->uio_iov->iov_base = (char *)uio->uio_iov->iov_base - n;
		uio->uio_iov->iov_len += (uint32_t)n;
		nfs_dio_free(d);
		bp->b_callerdata = nullptr;
		bp->b_vp = nullptr;
		vdrop(vp);
		relpbuf(bp, &nfs_pbuf_freecnt);
	}
	return error;
}

// Direct writes go to the server stably, a write size at a time; the cache
// is not used. Without IO_SYNC each block is copied and written by an I/O
// daemon while the caller goes on; a block the daemons refuse is written
// here, as are the rest.
static int nfs_directio_write(struct vnode *vp, struct uio *uio, struct ucred *cred, int ioflag)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	int error = 0;
	if (!(ioflag & IO_SYNC)) {
		while (uio->uio_resid > 0) {
			size_t n = (size_t)uio->uio_resid;
			if (n > (size_t)nmp->nm_wsize)
				n = (size_t)nmp->nm_wsize;
			if (n > uio->uio_iov->iov_len)
				n = uio->uio_iov->iov_len;
			if (n == 0) {
				uio->uio_iov++;
				uio->uio_iovcnt--;
				continue;
			}
			error = nfs_directio_queue(vp, uio, n, cred);
			if ((uint64_t)uio->uio_offset > np->n_filesize) {
				np->n_filesize = (uint64_t)uio->uio_offset;
				vnode_pager_setsize(vp, (int64_t)np->n_filesize);
			}
			if (error == EINTR)
				return error;
			if (error != 0)
				break;
		}
		if (uio->uio_resid == 0)
			return 0;
	}
	int iomode = NFSV3WRITE_FILESYNC;
	int must_commit = 0;
	error = NFS_RPCOPS(vp)->nr_writerpc(vp, uio, cred, &iomode, &must_commit);
	if (must_commit)
		nfs_clearcommit(vp->v_mount);
	if ((uint64_t)uio->uio_offset > np->n_filesize) {
		np->n_filesize = (uint64_t)uio->uio_offset;
		vnode_pager_setsize(vp, (int64_t)np->n_filesize);
	}
	return error;
}

int nfs_biowrite(struct vnode *vp, struct uio *uio, int ioflag, struct ucred *cred)
{
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct thread *td = uio->uio_td;
	int error;
	if (vp->v_type != VREG)
		return EIO;
	if (np->n_flags & NWRITEERR) {
		np->n_flags &= ~NWRITEERR;
		return np->n_writeerr;
	}
	if ((nmp->nm_flags & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		(void)nfs_fsinfo(nmp, vp, cred, td);
	if ((ioflag & (IO_APPEND | IO_SYNC)) && (np->n_flags & NMODIFIED)) {
		np->n_attrtime = 0;
		if ((error = nfs_flushbufs(vp, cred, td)) != 0)
			return error;
		if ((error = nfs_vinvalbuf(vp, V_SAVE, td, 1)) != 0)
			return error;
	}
restart:
	if (ioflag & IO_APPEND) {
		np->n_attrtime = 0;
		if ((error = nfs_getattr_rpc(vp, cred, td)) != 0)
			return error;
		uio->uio_offset = (int64_t)np->n_filesize;
	}
	if (uio->uio_offset < 0)
		return EINVAL;
	if ((uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > nmp->nm_maxoffset)
		return EFBIG;
	if (uio->uio_resid == 0)
		return 0;
	if (nfs_directio_enable && (ioflag & IO_DIRECT))
		return nfs_directio_write(vp, uio, cred, ioflag);
	if (td != nullptr && td->td_proc != nullptr &&
	    (uint64_t)uio->uio_offset + (uint64_t)uio->uio_resid > (uint64_t)lim_cur(td->td_proc, RLIMIT_FSIZE)) {
		psignal(td->td_proc, SIGXFSZ);
		return EFBIG;
	}
	if (!(ioflag & IO_SYNC)) {
		if (uio->uio_resid > nmp->nm_commitlimit) {
			if (ioflag & IO_NDELAY)
				return EAGAIN;
			ioflag |= IO_SYNC;
		} else if (np->n_flags & NMODIFIED) {
			// Too much already waits for a commit: commit it first.
			int64_t wouldcommit = uio->uio_resid;
			struct bufobj *bo = &vp->v_bufobj;
			mtx_lock(bo->bo_mtx);
			struct buf *bp;
			TAILQ_FOREACH(bp, &bo->bo_dirty.bv_hd, b_objlink)
				if (bp->b_flags & B_NEEDCOMMIT)
					wouldcommit += bp->b_bcount;
			mtx_unlock(bo->bo_mtx);
			if (wouldcommit > nmp->nm_commitlimit) {
				np->n_attrtime = 0;
				if ((error = nfs_flushbufs(vp, cred, td)) != 0)
					return error;
				goto restart;
			}
		}
	}
	int biosize = nfs_biosize(vp);
	int n;
	do {
		NFSSTAT_INC(9);
		int64_t lbn = uio->uio_offset / biosize;
		int on = (int)(uio->uio_offset % biosize);
		n = biosize - on;
		if (n > uio->uio_resid)
			n = uio->uio_resid;
		struct buf *bp;
		uint64_t bstart = (uint64_t)lbn * (uint64_t)biosize;
		if ((uint64_t)uio->uio_offset == np->n_filesize && n > 0) {
			bp = nfs_getcacheblk(vp, lbn, on, td);
			if (bp != nullptr) {
				uint32_t save = bp->b_flags & B_CACHE;
				np->n_filesize = (uint64_t)uio->uio_offset + (uint64_t)n;
				np->n_flags |= NMODIFIED;
				vnode_pager_setsize(vp, (int64_t)np->n_filesize);
				allocbuf(bp, on + n);
				bp->b_flags |= save;
			}
		} else {
			int bcount = on + n;
			if (bstart + (uint64_t)biosize < np->n_filesize)
				bcount = biosize;
			else if (bstart + (uint64_t)bcount < np->n_filesize)
				bcount = (int)(np->n_filesize - bstart);
			bp = nfs_getcacheblk(vp, lbn, bcount, td);
			if ((uint64_t)uio->uio_offset + (uint64_t)n > np->n_filesize) {
				np->n_filesize = (uint64_t)uio->uio_offset + (uint64_t)n;
				np->n_flags |= NMODIFIED;
				vnode_pager_setsize(vp, (int64_t)np->n_filesize);
			}
		}
		if (bp == nullptr) {
			error = nfs_sigintr(nmp, nullptr, td);
			return error != 0 ? error : EINTR;
		}
		if (on == 0 && n == bp->b_bcount) {
			bp->b_flags |= B_CACHE;
			bp->b_flags &= ~B_INVAL;
			bp->b_iostatus &= (uint8_t)~BIO_IOERROR;
		}
		if (!(bp->b_flags & B_CACHE)) {
			// Part of a block the client does not hold: read it first.
			bp->b_iocmd = BIO_IOCMD_READ;
			vfs_busy_pages(bp, 0);
			error = nfs_doio(vp, bp, cred, td);
			if (error != 0) {
				brelse(bp);
				return error;
			}
		}
		if (bp->b_writecred == nullptr)
			bp->b_writecred = crhold(cred);
		np->n_flags |= NMODIFIED;
		if (bp->b_dirtyhi > bp->b_bcount) {
			printf("NFS append race @%lx:%d\n", (long)bp->b_blkno * DEV_BSIZE_BUF,
			    bp->b_dirtyhi - (int)bp->b_bcount);
			bp->b_dirtyhi = (int)bp->b_bcount;
		}
		if (bp->b_dirtylo >= bp->b_dirtyhi)
			bp->b_dirtylo = bp->b_dirtyhi = 0;
		// One dirty range per block: a gap to it sends the old one first.
		if (bp->b_dirtyhi > 0 && (on > bp->b_dirtyhi || on + n < bp->b_dirtylo)) {
			// Any failure ends the write: a block the server keeps
			// refusing would be taken again and again.
			if ((error = bwrite(bp)) != 0)
				return error;
			goto restart_block;
		}
		error = uiomove(bp->b_data + on, n, uio);
		bp->b_flags &= ~(B_NEEDCOMMIT | B_CLUSTEROK);
		if (error != 0) {
			bp->b_iostatus |= BIO_IOERROR;
			brelse(bp);
			return error;
		}
		if (n > 0) {
			if (bp->b_dirtyhi > 0) {
				bp->b_dirtylo = on < bp->b_dirtylo ? on : bp->b_dirtylo;
				bp->b_dirtyhi = on + n > bp->b_dirtyhi ? on + n : bp->b_dirtyhi;
			} else {
				bp->b_dirtylo = on;
				bp->b_dirtyhi = on + n;
			}
			vfs_bio_set_validclean(bp, on, n);
		}
		if (ioflag & IO_SYNC) {
			if (ioflag & IO_INVAL)
				bp->b_flags |= B_NOCACHE;
			if ((error = bwrite(bp)) != 0)
				return error;
		} else if (on + n == biosize) {
			bp->b_flags |= B_ASYNC;
			(void)bwrite(bp);
		} else {
			bdwrite(bp);
		}
		continue;
	restart_block:
		n = 1;   // the same block again
	} while (uio->uio_resid > 0 && n > 0);
	return 0;
}

// Page-in: the pages are read from the server as one range, straight
// into the pages (the buffers of the file share them, so none is used).
int nfs_getpages(void *v)
{
	struct vop_getpages_args *ap = (struct vop_getpages_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vm_page **pages = (struct vm_page **)ap->a_m;
	int npages = ap->a_count / PAGE_SIZE;
	int reqpage = ap->a_reqpage;
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct vm_object *object = vp->v_object;
	if (object == nullptr) {
		printf("nfs_getpages: called with non-merged cache vnode??\n");
		return VM_PAGER_ERROR;
	}
	if (!nfs_directio_allow_mmap && (VTONFS(vp)->n_flags & NNONCACHE) && vp->v_type == VREG) {
		printf("nfs_getpages: called on non-cacheable vnode??\n");
		return VM_PAGER_ERROR;
	}
	struct thread *td = curthread;
	struct ucred *cred = td->td_ucred;
	if ((nmp->nm_flags & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		(void)nfs_fsinfo(nmp, vp, cred, td);
	mtx_lock(&vm_page_queue_mtx);
	if (pages[reqpage]->valid != 0) {
		for (int i = 0; i < npages; i++)
			if (i != reqpage)
				vm_page_free(pages[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return VM_PAGER_OK;
	}
	mtx_unlock(&vm_page_queue_mtx);
	if (npages > BUF_MAXPAGES) {
		// More than one transfer holds: the wanted page alone.
		mtx_lock(&vm_page_queue_mtx);
		for (int i = 0; i < npages; i++)
			if (i != reqpage)
				vm_page_free(pages[i]);
		mtx_unlock(&vm_page_queue_mtx);
		pages += reqpage;
		npages = 1;
		reqpage = 0;
	}
	struct sf_buf *sfs[BUF_MAXPAGES];
	struct iovec iov[BUF_MAXPAGES];
	for (int i = 0; i < npages; i++) {
		sfs[i] = sf_buf_alloc(pages[i], 0);
		iov[i].iov_base = sf_buf_data(sfs[i]);
		iov[i].iov_len = PAGE_SIZE;
	}
	int count = npages * (int)PAGE_SIZE;
	struct uio uio = {iov, npages, idx_to_off(pages[0]->pindex), count, UIO_SYSSPACE, UIO_READ, td};
	cnt.v_vnodein++;
	cnt.v_vnodepgsin += (u_int)npages;
	int error = NFS_RPCOPS(vp)->nr_readrpc(vp, &uio, cred);
	int got = count - uio.uio_resid;
	for (int i = 0; i < npages; i++) {
		int have = got - i * (int)PAGE_SIZE;
		if (have > 0 && have < (int)PAGE_SIZE)
			bzero((char *)iov[i].iov_base + have, PAGE_SIZE - (size_t)have);
		sf_buf_free(sfs[i]);
	}
	mtx_lock(&vm_page_queue_mtx);
	if (error != 0 && got == 0) {
		printf("nfs_getpages: error %d\n", error);
		for (int i = 0; i < npages; i++)
			if (i != reqpage)
				vm_page_free(pages[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return VM_PAGER_ERROR;
	}
	for (int i = 0; i < npages; i++) {
		struct vm_page *m = pages[i];
		int have = got - i * (int)PAGE_SIZE;
		if (have >= (int)PAGE_SIZE) {
			m->valid = VM_PAGE_BITS_ALL;
			vm_page_clear_dirty(m, 0, PAGE_SIZE);
		} else if (have > 0) {
			vm_page_set_validclean(m, 0, have);
		}
		if (i == reqpage)
			continue;
		if (error != 0 || m->valid == 0) {
			vm_page_free(m);
			continue;
		}
		if (m->flags & PG_WANTED)
			vm_page_activate(m);
		else
			vm_page_deactivate(m);
		vm_page_wakeup(m);
	}
	mtx_unlock(&vm_page_queue_mtx);
	return VM_PAGER_OK;
}

// Page-out: the pages go to the server straight from memory, no further
// than the file's end.
int nfs_putpages(void *v)
{
	struct vop_putpages_args *ap = (struct vop_putpages_args *)v;
	struct vnode *vp = ap->a_vp;
	struct vm_page **pages = (struct vm_page **)ap->a_m;
	int npages = ap->a_count / PAGE_SIZE;
	int *rtvals = ap->a_rtvals;
	struct nfsnode *np = VTONFS(vp);
	struct nfsmount *nmp = VFSTONFS(vp->v_mount);
	struct thread *td = curthread;
	struct ucred *cred = td->td_ucred;
	if ((nmp->nm_flags & NFSMNT_NFSV3) && !(nmp->nm_state & NFSSTA_GOTFSINFO))
		(void)nfs_fsinfo(nmp, vp, cred, td);
	if (!nfs_directio_allow_mmap && (np->n_flags & NNONCACHE) && vp->v_type == VREG)
		printf("nfs_putpages: called on noncache-able vnode??\n");
	for (int i = 0; i < npages; i++)
		rtvals[i] = VM_PAGER_AGAIN;
	if (npages > BUF_MAXPAGES)
		npages = BUF_MAXPAGES;
	int64_t offset = idx_to_off(pages[0]->pindex);
	int count = npages * (int)PAGE_SIZE;
	if ((uint64_t)offset + (uint64_t)count > np->n_filesize)
		count = np->n_filesize > (uint64_t)offset ? (int)(np->n_filesize - (uint64_t)offset) : 0;
	if (count == 0)
		return rtvals[0];
	int used = (int)((count + (int)PAGE_SIZE - 1) / (int)PAGE_SIZE);
	struct sf_buf *sfs[BUF_MAXPAGES];
	struct iovec iov[BUF_MAXPAGES];
	for (int i = 0; i < used; i++) {
		sfs[i] = sf_buf_alloc(pages[i], 0);
		iov[i].iov_base = sf_buf_data(sfs[i]);
		iov[i].iov_len = i == used - 1 ? (uint32_t)(count - i * (int)PAGE_SIZE) : PAGE_SIZE;
	}
	struct uio uio = {iov, used, offset, count, UIO_SYSSPACE, UIO_WRITE, td};
	cnt.v_vnodeout++;
	cnt.v_vnodepgsout += (u_int)used;
	int iomode = (ap->a_sync & VM_PAGER_PUT_SYNC) ? NFSV3WRITE_FILESYNC : NFSV3WRITE_UNSTABLE;
	int must_commit = 0;
	int error = NFS_RPCOPS(vp)->nr_writerpc(vp, &uio, cred, &iomode, &must_commit);
	for (int i = 0; i < used; i++)
		sf_buf_free(sfs[i]);
	if (error == 0) {
		if (iomode != NFSV3WRITE_FILESYNC) {
			np->n_flags |= NMODIFIED;
			np->n_pgunstable = true;
		}
		int written = count - uio.uio_resid;
		int done = (written + (int)PAGE_SIZE - 1) / (int)PAGE_SIZE;
		mtx_lock(&vm_page_queue_mtx);
		for (int i = 0; i < done; i++) {
			rtvals[i] = VM_PAGER_OK;
			pmap_clear_modify(pages[i]);
			vm_page_clear_dirty(pages[i], 0, PAGE_SIZE);
		}
		mtx_unlock(&vm_page_queue_mtx);
		if (must_commit)
			nfs_clearcommit(vp->v_mount);
	}
	return rtvals[0];
}
