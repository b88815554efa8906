#ifndef _TESTS_SYS_NETPFE_PFE_CAPTURE_H_
#define _TESTS_SYS_NETPFE_PFE_CAPTURE_H_

// A capturing transport for peers made in the test: every inner message a
// peer writes is kept whole, with the listener slot and the index of the
// peer that wrote it.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

#include <initializer_list>

namespace pfecap {

struct cmsg {
	int slot;
	int peer;
	uint16_t type, subtype, length;
	uint8_t body[1600];
};
struct capture {
	int n;
	cmsg m[64];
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
	for (int off = 8; off + 8 <= len && cap.n < (int)(sizeof(cap.m) / sizeof(cap.m[0]));) {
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

// A captured body as hex (its first 1024 bytes; one static buffer).
inline const char *hex_of(const uint8_t *b, uint32_t n)
{
	static char s[2 * 1024 + 1];
	const uint32_t k = n < 1024 ? n : 1024;
	for (uint32_t i = 0; i < k; i++)
		snprintf(s + 2 * i, 3, "%02x", b[i]);
	s[2 * k] = 0;
	return s;
}

// The engine of type 5 and the index, found or made, of class PFE, its
// writes captured.
inline struct pfe_peer_t *cap_engine(uint32_t index)
{
	struct pfe_peer_t *p = pfe_listener_find_by_type(5, index, 0);
	if (p == nullptr)
		p = pfe_peer_alloc(nullptr, 5, index, 0x200 + index, 1, 0, 0, 0);
	p->pfe_type = 5;
	p->pfe_index = index;
	p->pfe_class = PFE_PEER_CLASS_PFE;
	p->pfe_xmit = cap_xmit;
	return p;
}

// A peer of class PFE at slot `slot`, online, whose writes are captured,
// taking the IF-management subtypes given.
inline struct pfe_peer_t *capture_peer(uint32_t slot, std::initializer_list<uint16_t> subtypes)
{
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = cap_engine(slot);
	for (uint16_t st : subtypes)
		p->pfe_rcv.pfe_rcv_modes_ifm[st] = 4;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	cap.n = 0;
	return p;
}

} // namespace pfecap

#endif
