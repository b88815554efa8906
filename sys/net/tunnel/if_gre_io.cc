// GRE packets of the routing engine: the tunnel output that completes the
// outer IPv4 and GRE headers and sends through the destination's clone
// route, the input that checks and strips them and hands the inner packet
// to the unit's family, ICMP path-MTU reports, and the encapsulation
// string of GRE next hops.
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Carries GRE packets in both directions for the routing engine. On output, gre_ifoutput gives
// tun_output a context and complete_one, and complete fills in the outer headers that the unit's
// template left open. On input, gre_input finds the decapsulation route, whose next hop leads to
// gre_l2input; that checks and strips the headers and picks the inner protocol's input. The input
// functions take over the mbuf, so a caller must not touch it afterwards.
int gre_pmtu_discovery = 1;
SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 47, gre, CTLFLAG_RW, nullptr, "GRE");
SYSCTL_INT(_net_inet_gre, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &gre_pmtu_discovery, 0,
    "Enable GRE Path MTU Discovery");

namespace {

constexpr uint32_t IP_HDRLEN = 20;
constexpr uint32_t GRE_PMTU_MIN = 100;

struct gre_ifd *dev_of(struct gre_ifl *u) { return reinterpret_cast<struct gre_ifd *>(u->ifl.ifl_dev); }

// Completes one packet's outer headers in place (the template is at the
// front); ENOBUFS when its headers cannot be made contiguous.
int complete(struct gre_ifl *u, struct mbuf **mp, uint16_t proto, uint8_t first, uint8_t tos)
{
	struct mbuf *m = *mp;
	// m_pullup may replace the head of the chain, so the new pointer also goes back through mp. On
	// failure it has freed the chain and *mp is null.
	if (m->m_len < u->hdrlen && (m = *mp = m_pullup(m, u->hdrlen)) == nullptr)
		return ENOBUFS;
	uint8_t *p = mtod(m, uint8_t *);
	auto *ip = reinterpret_cast<struct ip *>(p);
	be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	// A datagram that may be fragmented needs an id of its own for reassembly; with DF set the
	// template's 0 stays.
	if (!(be16dec(&ip->ip_off) & IP_DF))
		be16enc(&ip->ip_id, ip_next_id());
	if (u->tos_copy)
		ip->ip_tos = tos;
	// The field must be 0 while the sum is taken, and length, id and TOS must already be final
	// because the sum covers them.
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_buf(p, (ip->ip_vhl & 0xf) * 4));
	auto *g = reinterpret_cast<struct gre_hdr *>(p + IP_HDRLEN);
	g->gre_flags = first;
	be16enc(&g->gre_proto, proto);
	// An outgoing keepalive is recognised by its inner packet: a 20-byte IPv4 header with protocol
	// 47, then a GRE header whose protocol field, at 20 + 2, is 0.
	if (proto == GRE_PROTO_IP && (u->ka.flags & GRE_KA_ENABLED) && m->m_pkthdr.len >= (int)u->hdrlen + 24) {
		uint8_t inner[24];
		m_copydata(m, u->hdrlen, 24, inner);
		if (inner[9] == 47 && (inner[0] & 0xf) == 5 && be16dec(inner + 22) == 0)
			u->ka.tx++;
	}
	// The option words follow in the order checksum, key, sequence. With all three they lie at 24,
	// 28 and 32, and the headers end at 36.
	uint32_t off = IP_HDRLEN + 4;
	if (u->opts & GRE_F_CSUM) {
		memset(p + off, 0, 4);
		off += 4;
	}
	if (u->opts & GRE_F_KEY) {
		be32enc(p + off, u->key);
		off += 4;
	}
	if (u->opts & GRE_F_SEQ) {
		be32enc(p + off, u->seq++);
		off += 4;
	}
	// Taken last, since it covers the key, the sequence number and the payload; its own word was
	// zeroed above.
	if (u->opts & GRE_F_CSUM)
		be16enc(p + IP_HDRLEN + 4, in_cksum_mbuf(m, IP_HDRLEN, m->m_pkthdr.len - (int)IP_HDRLEN));
	return 0;
}

struct out_ctx {
	struct gre_ifl *u;
	uint16_t proto;
	uint8_t first, tos;
};

int complete_one(void *ctx, struct mbuf **mp)
{
	auto *c = static_cast<struct out_ctx *>(ctx);
	return complete(c->u, mp, c->proto, c->first, c->tos);
}

// Counts an input error on the device and drops the packet.
int in_error(struct gre_ifl *u, struct mbuf *m, int err, bool length)
{
	if (length)
		dev_of(u)->ierr_len++;
	else
		dev_of(u)->ierr_hdr++;
	m_freem(m);
	return err;
}

} // namespace

int gre_ifoutput(struct gre_ifl *u, struct mbuf *m, uint16_t proto, uint8_t recursion, uint8_t tos)
{
	uint8_t first = u->hdr[IP_HDRLEN];
	// The recursion value can only drop below the template's: with 3 in the template, a caller's 1
	// gives 1 and a caller's 5 leaves 3.
	if ((recursion & GRE_RECUR_MASK) < (first & GRE_RECUR_MASK))
		first = (uint8_t)((first & ~GRE_RECUR_MASK) | (recursion & GRE_RECUR_MASK));
	struct out_ctx c = { u, proto, first, tos };
	struct gre_ifd *d = dev_of(u);
	const struct tun_out_counters n = { &u->out_bytes, &u->out_pkts, &d->out_bytes, &d->out_pkts, &d->oerrors };
	return tun_output(&u->ifl, &u->tun, &u->reentry, "gre_ifoutput",
	    "%s: recursive call. Loop in tunnel %s.%u ifl index %u.\n", m, complete_one, &c, &n);
}

int gre_l2input(struct ifl_t *ifl, struct mbuf *m)
{
	struct gre_ifl *u = gre_unit(ifl);
	if (m == nullptr)
		return 0;
	if (u == nullptr) {
		ipstat.c[IPS_NOFAMILY]++;
		m_freem(m);
		return 0;
	}
	int hlen = 0;
	if (int e = tun_l2_check(&m, &hlen); e != 0 || m == nullptr)
		return e;
	u->in_bytes += (uint32_t)m->m_pkthdr.len;
	u->in_pkts++;
	if (m->m_pkthdr.len < hlen + 4)
		return in_error(u, m, EMSGSIZE, true);
	if (m->m_len < hlen + 4 && (m = m_pullup(m, hlen + 4)) == nullptr)
		return EMSGSIZE;
	// Copied out because m_adj strips the header below while its protocol is still needed.
	struct gre_hdr g;
	memcpy(&g, mtod(m, uint8_t *) + hlen, sizeof(g));
	if ((g.gre_ver & GRE_VER_MASK) != 0 || (g.gre_flags & (GRE_F_ROUTING | GRE_F_SSR)))
		return in_error(u, m, EOPNOTSUPP, false);
	// Summed with the checksum field in place, an intact packet gives 0.
	if ((g.gre_flags & GRE_F_CSUM) && in_cksum_mbuf(m, hlen, m->m_pkthdr.len - hlen) != 0)
		return in_error(u, m, EINVAL, false);
	const int glen = 4 + ((g.gre_flags & GRE_F_CSUM) ? 4 : 0) + ((g.gre_flags & GRE_F_KEY) ? 4 : 0) +
	    ((g.gre_flags & GRE_F_SEQ) ? 4 : 0);
	// A packet that ends right after its GRE header is refused too. Flags 0xb0 give glen 16, so
	// after a 20-byte outer header at least 37 bytes are needed.
	if (m->m_pkthdr.len <= hlen + glen)
		return in_error(u, m, EMSGSIZE, true);
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	m_adj(m, hlen + glen);
	uint16_t proto = be16dec(&g.gre_proto);
	if (proto == GRE_PROTO_KEEPALIVE) {
		u->ka.rx++;
		proto = GRE_PROTO_IP;
	}
	// labelled packets go to the label input through the unit's MPLS family
	if (proto == GRE_PROTO_MPLS) {
		if (gre_tag_hooks.input == nullptr || iff_find(&u->ifl, AF_MPLS_FAMILY) == nullptr) {
			u->unhandled++;
			m_freem(m);
			return EPROTONOSUPPORT;
		}
		gre_tag_hooks.input(m);
		return 0;
	}
	// ISO PDUs go to the ISO family's input, through the queue of its daemons
	if (proto == GRE_PROTO_ISO) {
		struct iff_t *iso = gre_iso_hooks.input != nullptr ? iff_find(&u->ifl, AF_ISO) : nullptr;
		if (iso == nullptr) {
			u->unhandled++;
			m_freem(m);
			return EPROTONOSUPPORT;
		}
		return gre_iso_hooks.input(iso, m);
	}
	const uint8_t af = proto == GRE_PROTO_IP ? AF_INET_FAMILY : proto == GRE_PROTO_IP6 ? AF_INET6_FAMILY : 0;
	struct iff_t *fam = af != 0 ? iff_find(&u->ifl, af) : nullptr;
	if (fam == nullptr) {
		u->unhandled++;
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	(void)(af == AF_INET_FAMILY ? ingre_input(fam, m) : in6_gre_input(fam, m));
	return 0;
}

void gre_input(struct mbuf *m, int off)
{
	if (m == nullptr)
		return;
	if (m->m_len < off && (m = m_pullup(m, off)) == nullptr)
		return;
	const struct ip *ip = mtod(m, const struct ip *);
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (rcv == nullptr) {
		m_freem(m);
		return;
	}
	struct rtb *rtb = nullptr;
	// A packet received on a GRE unit is looked up in that unit's destination table, any other in
	// the table of the receiving unit's inet family. Without a table it falls through to
	// rip_input.
	if (rcv->ifl_linktype == IFL_LT_GRE) {
		struct gre_ifl *u = gre_unit(rcv);
		rtb = rcv->ifl_dev != nullptr && rcv->ifl_dev->ifd_media.ifm_link == 12 ? u->dst_rtb : nullptr;
	} else if (struct iff_t *f = iff_find(rcv, AF_INET_FAMILY)) {
		rtb = rt_table_get(AF_INET_FAMILY, f->iff_rtbid);
	}
	if (rtb != nullptr && rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_find != nullptr) {
		// the decapsulation routes hold (local, remote, 47): the packet's
		// destination, then its source
		uint8_t key[9];
		memcpy(key, &ip->ip_dst, 4);
		memcpy(key + 4, &ip->ip_src, 4);
		key[8] = 47;
		// The first route of the right type with a usable next hop takes the packet, so the loop
		// must not go on after the output call.
		for (struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 72, key, 0, 0, 0, 0); rt != nullptr; rt = rt->rt_next) {
			if (rt->rt_type != RTT_IFDEST || rt->rt_nh == nullptr || rt->rt_nh->rnh_output == nullptr)
				continue;
			tun_nh_count(rt->rt_nh, (uint32_t)m->m_pkthdr.len);
			(void)rt->rt_nh->rnh_output(rt->rt_nh, m, 0);
			return;
		}
	}
	rip_input(m, off);
}

void gre_ctlinput(int cmd, struct sockaddr *sa, void *arg) { in_tunnel_ctlinput(cmd, sa, arg, gre_pmtu_discovery != 0, GRE_PMTU_MIN); }

int gre_rnh_getrewrite(const struct rnh_t *nh, int kind, const uint8_t **out, uint16_t proto)
{
	// One static buffer serves every call, so a returned string holds only until the next one. Its
	// 40 bytes fit the largest case: 4 of cookies, 20 of IPv4 and 16 of GRE.
	static uint8_t my_rewrite[40];
	static uint8_t *rewrite_ptr;
	if (out != nullptr)
		*out = nullptr;
	if (nh == nullptr || kind == 1 || kind == 3 || (kind == 2 && nh->rnh_type != RNH_UNICAST))
		return 0;
	struct gre_ifl *u = nh->rnh_iff != nullptr ? gre_unit(nh->rnh_iff->iff_ifl) : nullptr;
	if (u == nullptr || u->hdrlen == 0)
		return 0;
	rewrite_ptr = my_rewrite;
	uint32_t n = 0;
	if (kind == 2) {
		be16enc(rewrite_ptr, u->tun.iftun_decap_cookie);
		be16enc(rewrite_ptr + 2, u->tun.iftun_encap_cookie);
		n = 4;
	}
	memcpy(rewrite_ptr + n, u->hdr, u->hdrlen);
	be16enc(rewrite_ptr + n + IP_HDRLEN + 2, proto);
	if (out != nullptr)
		*out = rewrite_ptr;
	return (int)(n + u->hdrlen);
}
