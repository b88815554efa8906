#ifndef _FUZZ_KFUZZ_RTSOCK_H_
#define _FUZZ_KFUZZ_RTSOCK_H_

// A plain routing-socket message written through the send path, as one
// buffer or (split) its 24-byte header in the first and the rest behind.
#include "sys/endian.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/uio.h"

static inline int kfuzz_rts_send(struct socket *so, const uint8_t *msg, size_t size, bool split)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = split ? RTS_HDRLEN : size;
	if (!m_append(m, (int)first, msg))
		panic("kfuzz_rts_send: no buffers");
	if (first < size) {
		struct mbuf *tail = m_get(M_WAITOK, MT_DATA);
		tail->m_len = 0;
		if (!m_append(tail, (int)(size - first), msg + first))
			panic("kfuzz_rts_send: no buffers");
		m->m_next = tail;
		m->m_pkthdr.len = (int32_t)size;
	}
	return so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, curthread);
}

// One routing socket a target keeps from input to input.
static inline struct socket *kfuzz_rts_socket(const char *who)
{
	struct socket *so = nullptr;
	if (socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, curthread->td_ucred, curthread) != 0)
		panic("%s: no routing socket", who);
	return so;
}

// A routing-socket option set as a daemon sets it; 0 or the errno.
static inline int kfuzz_rts_setopt(struct socket *so, int name, const void *val, size_t len)
{
	struct sockopt sopt = {};
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = AF_ROUTE;
	sopt.sopt_name = name;
	sopt.sopt_val = const_cast<void *>(val);
	sopt.sopt_valsize = len;
	return sosetopt(so, &sopt);
}

// What a socket holds, read as a daemon reads it (an ifstate reader's
// messages are built as they are read), up to 64 reads.
static inline void kfuzz_rts_drain(struct socket *so)
{
	static uint8_t buf[4096];
	for (int i = 0; i < 64; i++) {
		struct iovec iov = { buf, sizeof(buf) };
		struct uio uio = {};
		uio.uio_iov = &iov;
		uio.uio_iovcnt = 1;
		uio.uio_resid = sizeof(buf);
		uio.uio_segflg = UIO_SYSSPACE;
		uio.uio_rw = UIO_READ;
		uio.uio_td = curthread;
		int flags = MSG_DONTWAIT;
		if (so->so_proto->pr_usrreqs->pru_soreceive(so, nullptr, &uio, nullptr, nullptr, &flags) != 0 ||
		    uio.uio_resid == (ssize_t)sizeof(buf))
			break;
	}
}

// A feature target's input, [mode][message bytes] of at most max bytes in
// all: the message copied into buf (room bytes, zero past the message) and
// its size in *len. False when the input is no such message (shorter than
// the mode and a plain header, or longer than max).
static inline bool kfuzz_rts_msg_input(const uint8_t *data, size_t size, size_t max, uint8_t *buf, size_t room,
    uint8_t *mode, size_t *len)
{
	if (size < 1 + RTS_HDRLEN || size > max || size - 1 > room)
		return false;
	*mode = data[0];
	*len = size - 1;
	memcpy(buf, data + 1, *len);
	memset(buf + *len, 0, room - *len);
	return true;
}

// The plain header of a feature target's message: its type, no encoded
// envelope and, when with_len, the input's own length.
static inline void kfuzz_rts_msg_head(uint8_t *msg, uint8_t type, size_t len, bool with_len)
{
	msg[RTS_HDR_TYPE] = type;
	le32enc(msg + RTS_HDR_RESERVED, 0);
	if (with_len)
		le32enc(msg + RTS_HDR_LEN, (uint32_t)len);
}

// A daemon's socket set to read the ifstate stream of the topics given.
static inline void kfuzz_rts_stream_reader(struct socket *so, uint64_t flags, const char *who)
{
	uint8_t mode[4], f[8];
	le32enc(mode, RTS_ASYNC_IFSTATE);
	le64enc(f, flags);
	if (kfuzz_rts_setopt(so, ROUTE_ASYNC_MODE, mode, 4) != 0 || kfuzz_rts_setopt(so, ROUTE_FLAGS, f, 8) != 0)
		panic("%s: stream reader", who);
	kfuzz_rts_drain(so);
}

// A subscriber of the topics given.
static inline void kfuzz_rts_subscriber(struct socket *so, uint64_t flags, const char *who)
{
	uint8_t f[8];
	le64enc(f, flags);
	if (kfuzz_rts_setopt(so, ROUTE_FLAGS, f, 8) != 0)
		panic("%s: subscriber", who);
}

// The buffers in use, to be the same once an input's answers are read away.
struct kfuzz_mbuf_count {
	uint32_t mbufs, clusters;
};

static inline struct kfuzz_mbuf_count kfuzz_mbufs_now(void)
{
	return { mbstat.m_mbufs, mbstat.m_mclusts };
}

static inline void kfuzz_mbufs_same(struct kfuzz_mbuf_count was, const char *who)
{
	if (mbstat.m_mbufs != was.mbufs || mbstat.m_mclusts != was.clusters)
		panic("%s: buffers leaked (%u/%u mbufs, %u/%u clusters)", who, was.mbufs, mbstat.m_mbufs, was.clusters,
		    mbstat.m_mclusts);
}

// A daemon's request, which must come back as 0 or an errno with the
// request state cleared; its result.
static inline int kfuzz_rts_checked_send(struct socket *so, const uint8_t *msg, size_t size, bool split,
    const char *who)
{
	routecb_t *rtcb = sotortcb(so);
	int error = kfuzz_rts_send(so, msg, size, split);
	if (error < 0 || error > 200)
		panic("%s: result %d", who, error);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("%s: request state left behind", who);
	return error;
}

// A request as a daemon writes it, which must come back as 0 or an errno
// with the request state cleared and no buffer left behind once its
// answers are read away.
static inline void kfuzz_rts_request(struct socket *so, const uint8_t *msg, uint32_t n, const char *who)
{
	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(so, msg, n, false, who);
	sbflush(&so->so_rcv);
	kfuzz_mbufs_same(was, who);
}

#endif
