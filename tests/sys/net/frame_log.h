#ifndef _TESTS_SYS_NET_FRAME_LOG_H_
#define _TESTS_SYS_NET_FRAME_LOG_H_

// The frames a test device was given, in order: the first N, each cut to
// MAX bytes (len keeps the whole length).
#include "sys/sys/mbuf.h"

template <int N, int MAX> struct frame_log {
	struct frame {
		int len;
		uint8_t b[MAX];
	};
	frame frames[N];
	int nframes;

	// The device's output: keeps a copy and frees the chain.
	void keep(struct mbuf *m)
	{
		if (nframes < N) {
			frame &f = frames[nframes++];
			f.len = m->m_pkthdr.len;
			m_copydata(m, 0, f.len < MAX ? f.len : MAX, f.b);
		}
		m_freem(m);
	}
};

#endif
