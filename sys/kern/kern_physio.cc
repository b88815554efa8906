// Raw device I/O: a transfer straight between the caller's pages and the
// device, one pager buffer for the whole request, cut into pieces no larger
// than the device's largest single transfer and the buffer's window.
#include "sys/bio.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_pager.h"

// Runs one synchronous transfer at a time: each pass fills the single buffer from the current
// iovec, maps the pages if they are user memory, hands the buffer to dev_strategy and sleeps until
// it is done. The bytes moved then come off the iovec and uio_resid and advance uio_offset, so
// these show the progress even when an error is returned. The process is held from before the
// first transfer until the buffer is released.
int physio(struct cdev *dev, struct uio *uio, int)
{
	struct proc *p = curthread->td_proc;
	if (p != nullptr) {
		PROC_LOCK(p);
		p->p_lock++;
		PROC_UNLOCK(p);
	}
	struct buf *bp = getpbuf(nullptr);
	char *sa = bp->b_data;
	int error = 0;
	if (dev->si_iosize_max < PAGE_SIZE) {
		log(LOG_DEBUG, "%s si_iosize_max=%d, using DFLTPHYS.\n", devtoname(dev), (int)dev->si_iosize_max);
		dev->si_iosize_max = DFLTPHYS;
	}
	bool reading = uio->uio_rw == UIO_READ;
	for (int i = 0; i < uio->uio_iovcnt && error == 0; i++) {
		struct iovec *iov = &uio->uio_iov[i];
		while (iov->iov_len > 0) {
			bp->b_flags = 0;
			bp->b_iostatus = 0;
			bp->b_error = 0;
			bp->b_resid = 0;
			bp->b_iocmd = reading ? BIO_IOCMD_READ : BIO_IOCMD_WRITE;
			bp->b_donefn = bdone;
			bp->b_data = (char *)iov->iov_base;
			bp->b_bcount = (long)iov->iov_len;
			bp->b_diskoffset = uio->uio_offset;
			bp->b_fileoffset = uio->uio_offset;
			bp->b_blkno = (int64_t)((uint64_t)uio->uio_offset >> 9);
			bp->b_savedata = sa;
			if ((uint64_t)bp->b_bcount > dev->si_iosize_max)
				bp->b_bcount = (long)dev->si_iosize_max;
			size_t inpage = (size_t)((uintptr_t)bp->b_data & PAGE_MASK);
			// Data starting inside a page can touch one page more than its length needs. With
			// 4096-byte pages, a 65536-byte window and an offset of 512, the count drops to 61440,
			// and 512 + 61440 fits.
			if ((uint64_t)bp->b_bcount + inpage > (uint64_t)bp->b_kvasize) {
				bp->b_bcount = bp->b_kvasize;
				if (inpage != 0)
					bp->b_bcount -= PAGE_SIZE;
			}
			bp->b_bufsize = bp->b_bcount;
			bool user = uio->uio_segflg == UIO_USERSPACE;
			if (user && vmapbuf(bp) < 0) {
				error = EFAULT;
				break;
			}
			dev_strategy(dev, bp);
			bwait(bp, PRIBIO, reading ? "physrd" : "physwr");
			if (user)
				vunmapbuf(bp);
			long done = bp->b_bcount - bp->b_resid;
			if (done < 0 || done > bp->b_bcount)
				done = 0;
			bool failed = (bp->b_iostatus & BIO_IOERROR) != 0;
			// Nothing moved and no error: stop and return 0 with uio_resid left over, since
			// another pass would ask for the same bytes again.
			if (done == 0 && !failed)
				goto end;
			iov->iov_len -= (size_t)done;
			iov->iov_base = (char *)iov->iov_base + done;
			uio->uio_resid -= (int32_t)done;
			uio->uio_offset += done;
			if (failed) {
				error = bp->b_error != 0 ? bp->b_error : EIO;
				break;
			}
		}
	}
end:
	relpbuf(bp, nullptr);
	if (p != nullptr) {
		PROC_LOCK(p);
		if (--p->p_lock == 0 && (p->p_flag & P_WEXIT))
			wakeup(&p->p_lock);
		PROC_UNLOCK(p);
	}
	return error;
}
