// IP-IP packets of the routing engine: the tunnel output that completes
// the outer IPv4 or IPv6 header and sends through the destination's clone
// route, the input of the decapsulating next hop that strips it and hands
// the inner packet to the unit's family, and the encapsulation string of
// IP-IP next hops.
#include "sys/net/tunnel/if_ipip.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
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

struct out_ctx {
	struct ipip_ifl *u;
	uint8_t proto, tos;
};

int complete_one(void *ctx, struct mbuf **mp)
{
	auto *c = static_cast<struct out_ctx *>(ctx);
	return complete(c->u, mp, c->proto, c->tos);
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
	struct out_ctx c = { u, proto, tos };
	struct ipip_ifd *d = ipip_dev(u);
	const struct tun_out_counters n = { &u->out_bytes, &u->out_pkts, &d->out_bytes, &d->out_pkts, &d->oerrors };
	return tun_output(&u->ifl, &u->tun, &u->reentry, "ipip_ifoutput",
	    "%s: recursive call. Loop in tunnel %s.%u ifl index %u\n", m, complete_one, &c, &n);
}

int ipip_nhinput(struct rnh_t *nh, void *vm, int flags)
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
	if (proto == IPIP_INNER_MPLS && ipip_tag_hooks.input != nullptr && iff_find(&u->ifl, AF_MPLS_FAMILY) != nullptr) {
		ipip_tag_hooks.input(m);
		return 0;
	}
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
