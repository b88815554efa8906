/*
 * Wraps kernel buffers in the sockopt and uio structures that sosetopt, sogetopt and the
 * protocol's own receive routine take. The fixed-width setters encode their value little-endian
 * and go through the general setter. No state is kept between calls.
 */
#ifndef _TESTS_SYS_NETRTSOCK_KT_RTS_STREAM_H_
#define _TESTS_SYS_NETRTSOCK_KT_RTS_STREAM_H_

// Socket options and receives of routing sockets as a daemon makes them.
#include "sys/endian.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/protosw.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/uio.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

static inline int kt_rts_setopt(struct socket *so, int name, const void *val, size_t len, int level = AF_ROUTE)
{
	struct sockopt sopt = {};
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = level;
	sopt.sopt_name = name;
	// The field is not const because a get writes through it, as in kt_rts_getopt.
	sopt.sopt_val = const_cast<void *>(val);
	sopt.sopt_valsize = len;
	return sosetopt(so, &sopt);
}

static inline int kt_rts_setopt32(struct socket *so, int name, uint32_t v)
{
	uint8_t b[4];
	// Fixes the byte order whatever the host's: 0x01020304 is passed as 04 03 02 01.
	le32enc(b, v);
	return kt_rts_setopt(so, name, b, 4);
}

static inline int kt_rts_setflags(struct socket *so, uint64_t flags)
{
	uint8_t b[8];
	le64enc(b, flags);
	return kt_rts_setopt(so, ROUTE_FLAGS, b, 8);
}

// Returns only the error; a length left in sopt_valsize is lost with the local sopt.
static inline int kt_rts_getopt(struct socket *so, int name, void *val, size_t len)
{
	struct sockopt sopt = {};
	sopt.sopt_dir = SOPT_GET;
	sopt.sopt_level = AF_ROUTE;
	sopt.sopt_name = name;
	sopt.sopt_val = val;
	sopt.sopt_valsize = len;
	return sogetopt(so, &sopt);
}

// One receive through the family's receive routine, without waiting: the
// record's length, or minus the error.
static inline int kt_rts_read(struct socket *so, uint8_t *buf, int size)
{
	struct iovec iov = {buf, (uint32_t)size};
	struct uio uio = {};
	uio.uio_iov = &iov;
	uio.uio_iovcnt = 1;
	uio.uio_offset = 0;
	uio.uio_resid = size;
	// buf is a kernel address, so the copy must not treat it as user memory.
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	uio.uio_td = curthread;
	int flags = MSG_DONTWAIT;
	int error = so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
	// uio_resid falls as bytes are copied: size 4096 with 4000 left gives 96.
	return error != 0 ? -error : size - uio.uio_resid;
}

#endif
