#ifndef _FUZZ_KFUZZ_RTSOCK_H_
#define _FUZZ_KFUZZ_RTSOCK_H_

// A plain routing-socket message written through the send path, as one
// buffer or (split) its 24-byte header in the first and the rest behind.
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

// A request as a daemon writes it, which must come back as 0 or an errno
// with the request state cleared and no buffer left behind once its
// answers are read away.
static inline void kfuzz_rts_request(struct socket *so, const uint8_t *msg, uint32_t n, const char *who)
{
	routecb_t *rtcb = sotortcb(so);
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	int error = kfuzz_rts_send(so, msg, n, false);
	if (error < 0 || error > 200)
		panic("%s: result %d", who, error);
	if (current_rtcb != nullptr || rtcb->rtcb_request != nullptr)
		panic("%s: request state left behind", who);
	sbflush(&so->so_rcv);
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("%s: buffers leaked (%u/%u mbufs, %u/%u clusters)", who, mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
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

#endif
