#ifndef _TESTS_SYS_NETPFE_PFE_CAPTURE_H_
#define _TESTS_SYS_NETPFE_PFE_CAPTURE_H_

// A capturing transport for peers made in the test: every inner message a
// peer writes is kept whole, with the listener slot and the index of the
// peer that wrote it.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

namespace pfecap {

struct cmsg {
	int slot;
	int peer;
	uint16_t type, subtype, length;
	uint8_t body[1600];
};
struct capture {
	int n;
	cmsg m[32];
};
inline capture cap;

inline int cap_xmit(struct pfe_peer_t *peer, struct mbuf *m)
{
	static uint8_t rec[1 << 15];
	int len = m_length(m, nullptr);
	if (len > (int)sizeof(rec))
		len = sizeof(rec);
	m_copydata(m, 0, len, rec);
	m_freem(m);
	for (int off = 8; off + 8 <= len && cap.n < 32;) {
		cmsg &c = cap.m[cap.n++];
		c.slot = peer_index(peer);
		c.peer = (int)peer->pfe_index;
		c.type = be16dec(rec + off);
		c.subtype = be16dec(rec + off + 2);
		c.length = be16dec(rec + off + 4);
		int n = c.length < sizeof(c.body) ? c.length : (int)sizeof(c.body);
		if (off + 8 + n > len)
			n = len - off - 8;
		bzero(c.body, sizeof(c.body));
		memcpy(c.body, rec + off + 8, n);
		off += 8 + c.length;
	}
	return 0;
}

} // namespace pfecap

#endif
