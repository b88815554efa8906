#ifndef _TESTS_SYS_KERN_TEST_MBUF_UTIL_H_
#define _TESTS_SYS_KERN_TEST_MBUF_UTIL_H_

// Helpers of the mbuf tests: chains built from a flat reference buffer with
// a chosen layout, and byte-exact comparison of a chain with a reference.
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace mbt {

// One mbuf of a layout: kind 'p' plain, 'c' from the packet zone, 'k' with a
// standard cluster attached; lead bytes are left unused in front of the data.
struct seg {
	char kind;
	int len;
	int lead;
};

inline constexpr int REF_SIZE = 20000;

// The reference pattern: byte i of every test packet.
static inline uint8_t ref_byte(int i) { return (uint8_t)(i * 7 + (i >> 8) + 3); }

static inline void ref_fill(uint8_t *buf, int n, int from = 0)
{
	for (int i = 0; i < n; i++)
		buf[i] = ref_byte(from + i);
}

// A packet (header on the first mbuf) with the reference bytes laid out as
// the segments say.
static inline struct mbuf *build(const seg *segs, int nsegs, bool pkthdr = true)
{
	struct mbuf *top = nullptr, *last = nullptr;
	int off = 0;
	for (int i = 0; i < nsegs; i++) {
		uint32_t flags = (i == 0 && pkthdr) ? M_PKTHDR : 0;
		struct mbuf *m = segs[i].kind == 'c' ? m_getcl(M_NOWAIT, MT_DATA, (int)flags)
						     : m_get_flags(M_NOWAIT, MT_DATA, (int)flags);
		if (m != nullptr && segs[i].kind == 'k') {
			m_clget(m, M_NOWAIT);
			if (!(m->m_flags & M_EXT)) {
				m_free(m);
				m = nullptr;
			}
		}
		if (m == nullptr) {
			m_freem(top);
			return nullptr;
		}
		m->m_data += segs[i].lead;
		m->m_len = segs[i].len;
		for (int j = 0; j < segs[i].len; j++)
			m->m_data[j] = (char)ref_byte(off + j);
		off += segs[i].len;
		if (last != nullptr)
			last->m_next = m;
		else
			top = m;
		last = m;
	}
	if (pkthdr && top != nullptr)
		top->m_pkthdr.len = off;
	return top;
}

static inline int count(const struct mbuf *m)
{
	int n = 0;
	for (; m != nullptr; m = m->m_next)
		n++;
	return n;
}

// The chain holds exactly the reference bytes [from, from + len).
static inline bool same(const struct mbuf *m, int from, int len)
{
	int off = 0;
	for (; m != nullptr; m = m->m_next) {
		for (int j = 0; j < m->m_len; j++)
			if ((uint8_t)m->m_data[j] != ref_byte(from + off + j))
				return false;
		off += m->m_len;
	}
	return off == len;
}

// Text the kernel message buffer received since seq.
static inline void log_since(u_int seq, char *buf, int size)
{
	int n = 0, r;
	while (n < size - 1 && (r = msgbuf_peekbytes(msgbufp, buf + n, size - 1 - n, &seq)) > 0)
		n += r;
	buf[n] = '\0';
}

static inline int occurrences(const char *hay, const char *needle)
{
	int n = 0;
	size_t l = strlen(needle);
	for (const char *p = hay; (p = strstr(p, needle)) != nullptr; p += l)
		n++;
	return n;
}

} // namespace mbt

#endif
