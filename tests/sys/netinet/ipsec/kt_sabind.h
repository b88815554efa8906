#ifndef _TESTS_SYS_NETINET_IPSEC_KT_SABIND_H_
#define _TESTS_SYS_NETINET_IPSEC_KT_SABIND_H_

// SAs of the kernel SA database by name, and socket bindings to them.
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/libkern.h"

namespace kt_sabind {

inline const uint8_t PEER[4] = { 192, 0, 2, 2 };

// An SA of the database: outbound (dir 2) or inbound (dir 1), ESP.
inline int sa_add(const char *name, uint16_t dir, uint32_t spi)
{
	struct ipsec_sadb_req r;
	memset(&r, 0, sizeof(r));
	r.satype = 1;
	r.mode = IPSEC_SADB_MODE_TRANSPORT;
	r.dir = dir;
	r.proto = 50;
	r.spi = spi;
	struct ipsec_sadb_entry *out = nullptr;
	return ipsec_sadb_request(IPSEC_SADB_OP_ADD, 0, (uint16_t)strlen(name), name, &r, &out);
}

inline int sa_delete(const char *name, uint16_t dir, uint32_t spi)
{
	struct ipsec_sadb_req r;
	memset(&r, 0, sizeof(r));
	r.dir = dir;
	r.spi = spi;
	struct ipsec_sadb_entry *out = nullptr;
	return ipsec_sadb_request(IPSEC_SADB_OP_DELETE, 0, (uint16_t)strlen(name), name, &r, &out);
}

inline struct ipsec_sadb_entry *sa_find(const char *name, uint8_t dir, uint32_t spi)
{
	struct ipsec_sadb_req r;
	memset(&r, 0, sizeof(r));
	r.dir = dir;
	r.spi = spi;
	struct ipsec_sadb_entry *out = nullptr;
	ipsec_sadb_request(IPSEC_SADB_OP_GET, 0, (uint16_t)strlen(name), name, &r, &out);
	return out;
}

// The option on a socket: a binding of the peer address to name.
inline int bind_sa(struct socket *so, uint16_t op, uint16_t flags, const char *name, const uint8_t *peer = PEER, size_t peer_len = 4)
{
	struct ipsec_sainfo_req r;
	memset(&r, 0, sizeof(r));
	r.op = op;
	r.flags = flags;
	if (peer != nullptr)
		memcpy(r.key.addr, peer, peer_len);
	if (name != nullptr)
		strlcpy(r.sa_name, name, sizeof(r.sa_name));
	return ipsec_set_sainfo_in_sock(so, &r);
}

// An IPv6 packet of plen payload bytes (zero) of protocol nxt.
inline struct mbuf *packet6(const uint8_t *src, const uint8_t *dst, uint8_t nxt, int plen = 8)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40 + plen;
	memset(mtod(m, uint8_t *), 0, (size_t)m->m_len);
	struct ip6_hdr *ip6 = mtod(m, struct ip6_hdr *);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)plen);
	ip6->ip6_nxt = nxt;
	ip6->ip6_hlim = 64;
	memcpy(&ip6->ip6_src, src, 16);
	memcpy(&ip6->ip6_dst, dst, 16);
	return m;
}

} // namespace kt_sabind

#endif
