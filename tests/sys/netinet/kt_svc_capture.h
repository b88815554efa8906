#ifndef _TESTS_SYS_NETINET_KT_SVC_CAPTURE_H_
#define _TESTS_SYS_NETINET_KT_SVC_CAPTURE_H_
// What a services-kind unit's device is handed (the output routine a test
// puts in the device's place keeps up to eight packets) and the IPv4
// packets the tests send: 20 bytes of header from 192.0.2.1 to 192.0.2.9,
// UDP, then a counting payload.
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"

namespace svctest {

inline struct mbuf *sent[8];
inline int nsent;

inline int capture(struct ifd_t *, struct mbuf *m)
{
	if (nsent < 8)
		sent[nsent++] = m;
	else
		m_freem(m);
	return 0;
}

inline void clear()
{
	for (int i = 0; i < nsent; i++)
		m_freem(sent[i]);
	nsent = 0;
}

inline struct mbuf *ip4(int len, uint8_t ttl = 64)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m_align(m, 20);
	m->m_len = 20;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 20);
	p[0] = 0x45;
	be16enc(p + 2, (uint16_t)len);
	p[8] = ttl;
	p[9] = 17;
	be32enc(p + 12, 0xc0000201);
	be32enc(p + 16, 0xc0000209);
	m->m_pkthdr.len = 20;
	for (int i = 0; i < len - 20; i++) {
		uint8_t c = (uint8_t)i;
		m_append(m, 1, &c);
	}
	m->m_pkthdr.len = len;
	return m;
}

} // namespace svctest

#endif
