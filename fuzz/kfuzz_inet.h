#ifndef _FUZZ_KFUZZ_INET_H_
#define _FUZZ_KFUZZ_INET_H_

// The IPv4 packets the transport fuzz targets feed their input routines: a
// well-formed 20-byte header (as IPv4 input hands packets on) in a buffer
// of its own, received on unit rcvidx, and the input's bytes behind it.
#include "sys/mbuf.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"

static inline struct mbuf *kfuzz_ipv4_packet(uint8_t proto, uint32_t src, uint32_t dst, uint32_t rcvidx,
    const uint8_t *rec, size_t len)
{
	uint8_t ipb[sizeof(struct ip)] = {};
	auto *ip = reinterpret_cast<struct ip *>(ipb);
	ip->ip_vhl = 0x45;
	be16enc(&ip->ip_len, (uint16_t)(sizeof(struct ip) + len));
	ip->ip_ttl = 64;
	ip->ip_p = proto;
	ip->ip_src.s_addr = htobe32_k(src);
	ip->ip_dst.s_addr = htobe32_k(dst);
	be16enc(&ip->ip_sum, in_cksum_buf(ipb, sizeof(ipb)));
	struct mbuf *m = m_devget((char *)ipb, (int)sizeof(ipb), 0, rcvidx, nullptr);
	if (m == nullptr)
		return nullptr;
	if (len > 0) {
		struct mbuf *rest = m_getm(nullptr, (int)len, M_NOWAIT, MT_DATA);
		if (rest == nullptr) {
			m_freem(m);
			return nullptr;
		}
		m_copyback(rest, 0, (int)len, rec);
		m->m_next = rest;
		m->m_pkthdr.len += (int)len;
	}
	return m;
}

#endif
