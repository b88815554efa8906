#ifndef _TESTS_SYS_KERN_KT_UIO_H_
#define _TESTS_SYS_KERN_KT_UIO_H_

// One kernel-space buffer as a transfer request of the current thread.
#include "sys/proc.h"
#include "sys/uio.h"

static inline void kt_sysuio(struct uio *uio, struct iovec *iov, void *buf, size_t len, enum uio_rw rw)
{
	*iov = {buf, (uint32_t)len};
	*uio = {};
	uio->uio_iov = iov;
	uio->uio_iovcnt = 1;
	uio->uio_resid = (int32_t)len;
	uio->uio_segflg = UIO_SYSSPACE;
	uio->uio_rw = rw;
	uio->uio_td = curthread;
}

#endif
