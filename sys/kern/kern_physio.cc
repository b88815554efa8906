// Raw device I/O: a transfer cut into pieces no larger than the node's
// largest single transfer, each a block request through the switch's
// strategy routine, bounced through kernel memory.
#include "sys/bio.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/uio.h"

MALLOC_DEFINE(M_PHYSIO, "physio", "Raw device I/O buffers");

int physio(struct cdev *dev, struct uio *uio, int)
{
	if (dev->si_devsw->d_strategy == nullptr)
		return ENODEV;
	uint32_t maxio = dev->si_iosize_max != 0 ? dev->si_iosize_max : DFLTPHYS;
	char *buf = (char *)malloc(maxio, M_PHYSIO, M_WAITOK);
	int error = 0;
	while (uio->uio_resid > 0 && error == 0) {
		uint32_t n = (uint32_t)uio->uio_resid < maxio ? (uint32_t)uio->uio_resid : maxio;
		struct bio *bp = (struct bio *)malloc(sizeof(*bp), M_PHYSIO, M_WAITOK | M_ZERO);
		bp->bio_cmd = uio->uio_rw == UIO_READ ? BIO_READ : BIO_WRITE;
		bp->bio_dev = dev;
		bp->bio_offset = uio->uio_offset;
		bp->bio_bcount = n;
		bp->bio_length = n;
		bp->bio_data = buf;
		if (bp->bio_cmd == BIO_WRITE) {
			// The offset the uio has moved past is the request's.
			error = uiomove(buf, (int)n, uio);
			if (error != 0) {
				free(bp, M_PHYSIO);
				break;
			}
		}
		dev->si_devsw->d_strategy(bp);
		error = biowait(bp, "physstr");
		uint32_t done = n - bp->bio_resid;
		if (done > n)
			done = 0;
		free(bp, M_PHYSIO);
		if (uio->uio_rw == UIO_READ) {
			int e = uiomove(buf, (int)done, uio);
			if (error == 0)
				error = e;
		}
		if (done < n)
			break;
	}
	free(buf, M_PHYSIO);
	return error;
}
