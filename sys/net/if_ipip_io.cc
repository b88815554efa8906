// IP-IP packets of the routing engine: the tunnel output that completes
// the outer IPv4 or IPv6 header and sends through the destination's clone
// route, the input of the decapsulating next hop that strips it and hands
// the inner packet to the unit's family, and the encapsulation string of
// IP-IP next hops.
#include "sys/net/if_ipip.h"

#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_TEMP);

namespace {

void drop_chain(struct ipip_ifl *u, struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		ipip_dev(u)->oerrors++;
		m = next;
	}
}

// Completes one packet's outer header in place (the template is at the
// front); ENOBUFS when it cannot be made contiguous.
int complete(struct ipip_ifl *u, struct mbuf **mp, uint8_t proto, uint8_t tos)
{
	struct mbuf *m = *mp;
	if (m->m_len < u->hdrlen && (m = *mp = m_pullup(m, u->hdrlen)) == nullptr)
		return ENOBUFS;
	if (u->carrier == IPIP_CARRIER6) {
		auto *ip6 = mtod(m, struct ip6_hdr *);
		be16enc(ip6->ip6_plen, (uint16_t)(m->m_pkthdr.len - (int)sizeof(struct ip6_hdr)));
		ip6->ip6_nxt = proto;
		// the traffic class straddles the first two bytes
		ip6->ip6_vfc[0] |= (uint8_t)(tos >> 4);
		ip6->ip6_vfc[1] |= (uint8_t)(tos << 4);
		return 0;
	}
	auto *ip = mtod(m, struct ip *);
	ip->ip_p = proto;
	ip->ip_tos = tos;
	be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	if (!(be16dec(&ip->ip_off) & IP_DF))
		be16enc(&ip->ip_id, ip_next_id());
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_buf(ip, sizeof(struct ip)));
	return 0;
}

// The next-hop layer's counters (the route's statistics words).
void nh_count(struct rnh_t *nh, uint32_t bytes)
{
	struct rtentry *rt = nh != nullptr ? nh->rnh_rt : nullptr;
	if (rt == nullptr || !(rt->rt_flags & RTF_STATS))
		return;
	uint32_t *s = rt_stats(rt);
	uint64_t b = ((uint64_t)s[1] << 32 | s[0]) + bytes, p = ((uint64_t)s[3] << 32 | s[2]) + 1;
	s[0] = (uint32_t)b;
	s[1] = (uint32_t)(b >> 32);
	s[2] = (uint32_t)p;
	s[3] = (uint32_t)(p >> 32);
}

// Counts a malformed outer packet on the device and drops it.
int in_error(struct ipip_ifl *u, struct mbuf *m)
{
	ipip_dev(u)->ierrors++;
	m_freem(m);
	return EMSGSIZE;
}

} // namespace

int ipip_ifoutput(struct ipip_ifl *u, struct mbuf *m, uint8_t proto, uint8_t tos)
{
	if (++u->reentry > 1) {
		log(LOG_ERR, "%s: recursive call. Loop in tunnel %s.%u ifl index %u\n", "ipip_ifoutput",
		    u->ifl.ifl_dev->ifd_name, u->ifl.ifl_subunit, u->ifl.ifl_index);
		u->tun.iftun_notify(&u->tun, IFTUN_NO_MTU, IFTUN_LOOPED);
		u->reentry = 0;
		drop_chain(u, m);
		return ELOOP;
	}
	int result = 0;
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if ((result = complete(u, &m, proto, tos)) != 0) {
			ipip_dev(u)->oerrors++;
			drop_chain(u, next);
			break;
		}
		const uint32_t len = (uint32_t)m->m_pkthdr.len;
		u->out_bytes += len;
		u->out_pkts++;
		ipip_dev(u)->out_bytes += len;
		ipip_dev(u)->out_pkts++;
		struct rnh_t *nh = if_tunnel_clone_nh(&u->tun);
		if (nh == nullptr || nh->rnh_output == nullptr) {
			m_freem(m);
			ipip_dev(u)->oerrors++;
			drop_chain(u, next);
			result = EHOSTUNREACH;
			break;
		}
		m->m_pkthdr.fwdidx = u->ifl.ifl_index;
		nh_count(nh, len);
		if ((result = nh->rnh_output(nh, m)) != 0) {
			ipip_dev(u)->oerrors++;
			drop_chain(u, next);
			break;
		}
		m = next;
	}
	u->reentry = 0;
	return result;
}

int ipip_nhinput(struct rnh_t *nh, void *vm)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct ipip_ifl *u = ipip_nh_owner(nh);
	if (m == nullptr)
		return 0;
	if (u == nullptr) {
		m_freem(m);
		return EAFNOSUPPORT;
	}
	uint8_t proto;
	int off;
	if (u->carrier == IPIP_CARRIER6) {
		if (m->m_pkthdr.len < (int)sizeof(struct ip6_hdr) ||
		    (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)) {
			if (m != nullptr)
				m_freem(m);
			ipip_dev(u)->ierrors++;
			return EMSGSIZE;
		}
		const struct ip6_hdr *ip6 = mtod(m, const struct ip6_hdr *);
		const int total = (int)sizeof(struct ip6_hdr) + be16dec(ip6->ip6_plen);
		if (total > m->m_pkthdr.len)
			return in_error(u, m);
		if (total < m->m_pkthdr.len)
			m_adj(m, total - m->m_pkthdr.len);
		proto = ip6->ip6_nxt;
		off = (int)sizeof(struct ip6_hdr);
		if (proto == IPPROTO_FRAGMENT) {
			const int r = frag6_input(&m, &off, proto);
			if (r == IP6_KEPT) {
				u->in_pkts++;
				return 0;
			}
			if (r == IP6_GONE || m == nullptr)
				return IP6_GONE;
			proto = (uint8_t)r;
		}
	} else {
		if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, sizeof(struct ip))) == nullptr) {
			ipip_dev(u)->ierrors++;
			return EMSGSIZE;
		}
		const struct ip *ip = mtod(m, const struct ip *);
		off = (ip->ip_vhl & 0xf) * 4;
		const int total = be16dec(&ip->ip_len);
		if (off < (int)sizeof(struct ip) || total < off || total > m->m_pkthdr.len)
			return in_error(u, m);
		if (total < m->m_pkthdr.len)
			m_adj(m, total - m->m_pkthdr.len);
		if (m->m_len < off && (m = m_pullup(m, off)) == nullptr) {
			ipip_dev(u)->ierrors++;
			return EMSGSIZE;
		}
		ip = mtod(m, const struct ip *);
		if (be16dec(&ip->ip_off) & (IP_MF | IP_OFFMASK)) {
			if ((m = ip_reass(m, off)) == nullptr)
				return 0;
			ip = mtod(m, const struct ip *);
			off = (ip->ip_vhl & 0xf) * 4;
		}
		proto = ip->ip_p;
	}
	if (m->m_pkthdr.len < off)
		return in_error(u, m);
	m_adj(m, off);
	u->in_bytes += (uint32_t)m->m_pkthdr.len;
	u->in_pkts++;
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	struct iff_t *fam = proto == IPIP_INNER_IP4   ? iff_find(&u->ifl, AF_INET_FAMILY)
	    : proto == IPIP_INNER_IP6		       ? iff_find(&u->ifl, AF_INET6_FAMILY)
						       : nullptr;
	if (fam == nullptr) {
		u->unhandled++;
		m_freem(m);
		return EAFNOSUPPORT;
	}
	if (proto == IPIP_INNER_IP4)
		(void)in_ipip_input(fam, m);
	else
		(void)in6_ipip_input(fam, m);
	return 0;
}

int ipip_getrewrite(struct ipip_ifl *u, int kind, const uint8_t **out, uint8_t proto)
{
	static uint8_t *l2_rewrite_bytes;
	if (u == nullptr || (u->carrier != IPIP_CARRIER4 && u->carrier != IPIP_CARRIER6))
		return 0;
	if (kind == 0) {
		*out = u->hdr;
		return 0;
	}
	if (kind != 2)
		return 0;
	if (l2_rewrite_bytes != nullptr)
		free(l2_rewrite_bytes, M_TEMP);
	const uint32_t n = u->hdrlen + 4u;
	if ((l2_rewrite_bytes = static_cast<uint8_t *>(malloc(n, M_TEMP, M_NOWAIT))) == nullptr) {
		*out = nullptr;
		return 0;
	}
	be16enc(l2_rewrite_bytes, u->tun.iftun_decap_cookie);
	be16enc(l2_rewrite_bytes + 2, u->tun.iftun_encap_cookie);
	memcpy(l2_rewrite_bytes + 4, u->hdr, u->hdrlen);
	if (u->carrier == IPIP_CARRIER6)
		reinterpret_cast<struct ip6_hdr *>(l2_rewrite_bytes + 4)->ip6_nxt = proto;
	else
		reinterpret_cast<struct ip *>(l2_rewrite_bytes + 4)->ip_p = proto;
	*out = l2_rewrite_bytes;
	return (int)n;
}
