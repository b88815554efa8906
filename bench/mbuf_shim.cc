// Kernel side of bench_mbuf: mbuf and cluster allocation and chain copies,
// behind names of their own.
#include "sys/kernel.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" {
void *kbench_mbuf_get(void) { return m_get(M_NOWAIT, MT_DATA); }
void *kbench_mbuf_gethdr(void) { return m_gethdr(M_NOWAIT, MT_DATA); }
void *kbench_mbuf_getcl(void) { return m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR); }
void kbench_mbuf_free(void *m) { m_freem((struct mbuf *)m); }

// A packet of len bytes: in plain mbufs, or in clusters.
void *kbench_mbuf_chain(unsigned len, int clusters)
{
	static char data[MJUM16BYTES];
	struct mbuf *m;

	if (!clusters) {
		m = m_gethdr(M_WAITOK, MT_DATA);
		m_append(m, (int)len, data);
		return m;
	}
	struct mbuf *top = nullptr, *last = nullptr;
	for (unsigned done = 0; done < len || top == nullptr;) {
		m = m_getcl(M_WAITOK, MT_DATA, top == nullptr ? (int)M_PKTHDR : 0);
		m->m_len = (int)imin((int)(len - done), MCLBYTES);
		done += (unsigned)m->m_len;
		if (last != nullptr)
			last->m_next = m;
		else
			top = m;
		last = m;
	}
	top->m_pkthdr.len = (int)len;
	return top;
}

void *kbench_mbuf_copym(void *m) { return m_copym((struct mbuf *)m, 0, M_COPYALL, M_NOWAIT); }
void *kbench_mbuf_dup(void *m) { return m_dup((struct mbuf *)m, M_NOWAIT); }
}
