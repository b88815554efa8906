#ifndef _FUZZ_KFUZZ_RTSOCK_H_
#define _FUZZ_KFUZZ_RTSOCK_H_

// A plain routing-socket message written through the send path, as one
// buffer or (split) its 24-byte header in the first and the rest behind.
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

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

#endif
