#ifndef _FUZZ_KFUZZ_FRAME_H_
#define _FUZZ_KFUZZ_FRAME_H_

// A received frame of the kernel targets: a record in one buffer, or with
// its first buffer cut to `first` bytes and the rest in a second one (a
// cluster when it needs one); null when buffers are short.
#include "sys/mbuf.h"
#include "sys/systm.h"

static inline struct mbuf *kfuzz_frame(const uint8_t *rec, size_t len, size_t first, uint32_t unit)
{
	if (first >= len || len - first > MCLBYTES)
		return m_devget((char *)rec, (int)len, 0, unit, nullptr);
	struct mbuf *m = m_devget((char *)rec, (int)first, 0, unit, nullptr);
	struct mbuf *rest = m != nullptr ? m_get(M_NOWAIT, MT_DATA) : nullptr;
	if (rest != nullptr && len - first > MLEN)
		m_clget(rest, M_NOWAIT);
	if (rest == nullptr || (len - first > MLEN && !(rest->m_flags & M_EXT))) {
		if (rest != nullptr)
			m_free(rest);
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	memcpy(mtod(rest, uint8_t *), rec + first, len - first);
	rest->m_len = (int)(len - first);
	m->m_next = rest;
	m->m_pkthdr.len = (int)len;
	return m;
}

#endif
