// The inet6 family of IP-IP units (over either carrier): its MTU under
// the tunnel's, its one next hop, its decapsulation route, its addresses,
// the host output that puts the unit's outer header template in front and
// hands the packet to the tunnel output, the rewrite strings and the input
// of decapsulated IPv6 packets. Also the next-header 4 and 41 input of
// IPv6 carriers and their ICMPv6 packet-too-big reports.
#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint64_t IFF_F_MCAST_ONLY = 0x10;
constexpr uint32_t IPIP_PMTU_MIN = 88;
constexpr uint16_t KEY6_BITS = 264;

struct ipip_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? ipip_unit(iff->iff_ifl) : nullptr; }

struct rtb *table_of(const struct iff_t *iff) { return rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid); }

// The template in front (fragments each with a copy), then the tunnel.
int ipip6_send(struct iff_t *iff, struct ipip_ifl *u, struct mbuf *m, uint8_t tc)
{
	struct mbuf *list = nullptr;
	if (int e = in6_tun_encap(iff, m, u->hdrlen, u->hdr, &list))
		return e;
	return ipip_ifoutput(u, list, IPIP_INNER_IP6, tc);
}

int in6_ipip_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ipip_ifl *u = unit_of(iff);
	if (int e = ipip_fam_refuse(u, m))
		return e;
	return ipip6_send(iff, u, m, in6_tun_tclass(m));
}

const struct in_tun_ops in6_ipip_ops = { in6_ipip_output, nullptr, false, AF_INET6_FAMILY };

int in6_ipip_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct ipip_ifl *u = unit_of(iff);
	if (int e = ipip_fam_refuse(u, a->m))
		return e;
	return ipip6_send(iff, u, a->m, 0);
}

int family_nh(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? in_tun_nhrequest(iff, args, &in6_ipip_ops) : EINVAL;
}

int in6_ipip_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(family_nh, iff, args, in6_if_tag_nhrequest);
}

// A label next hop the label layer made over the family's next hop.
int in6_ipip_nhfree(struct iff_t *iff, void *nh, uint32_t v)
{
	return in6_tag_nhfree(static_cast<struct rnh_t *>(nh)) ? 0 : ipip_fam_nhfree(iff, nh, v);
}

int in6_ipip_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in6_tun_ifarequest(iff, unit_of(iff) != nullptr ? table_of(iff) : nullptr, varg, op, &in6_ipip_ops);
}

int in6_ipip_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || (kind != 0 && kind != 2))
		return 0;
	const uint8_t *s = nullptr;
	const int n = ipip_getrewrite(unit_of(a->nh->rnh_iff), (int)kind, &s, IPIP_INNER_IP6);
	if (n > 0 && a->buf != nullptr && s != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

} // namespace

int in6_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested)
{
	return ipip_fam_config_mtu(ifl, iff, requested);
}

int in6_ipip_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return ipip_fam_ifchange(iff, args, bits); }

namespace {

constinit const struct iff_procs_t in6_ipip_iffprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, in6_ipip_nhrequest },
	{ IFFP_MOUTPUT, in6_ipip_moutput }, { IFFP_IFAREQUEST, in6_ipip_ifarequest }, { IFFP_NHFREE, in6_ipip_nhfree },
	{ IFFP_GETREWRITE, in6_ipip_getrewrite }, { IFFP_IFCHANGE, in6_ipip_ifchange },
});

} // namespace

int in6_ipip_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (op == IFR_DELETE)
		in6_tag_nhdelete(iff);
	return ipip_fam_config(ifl, iff, op, varg, AF_INET6_FAMILY, &in6_ipip_iffprocs, in6_ipip_config_mtu);
}

int in6_ipip_input(struct iff_t *iff, struct mbuf *m)
{
	if (iff->iff_flags & IFF_F_MCAST_ONLY) {
		if (m->m_len < (int)sizeof(struct ip6_hdr) &&
		    (m = m_pullup(m, m->m_pkthdr.len < 44 ? m->m_pkthdr.len : 44)) == nullptr)
			return 0;
		if (m->m_len < (int)sizeof(struct ip6_hdr) || mtod(m, const struct ip6_hdr *)->ip6_dst.s6_addr[0] != 0xff) {
			if (struct ipip_ifl *u = ipip_unit(iff->iff_ifl))
				ipip_dev(u)->ierrors++;
			m_freem(m);
			return 0;
		}
	}
	return ip6_recv_input(m);
}

int ipip_ip6_input(struct mbuf **mp, int *offp, int proto)
{
	struct mbuf *m = *mp;
	if (m->m_len < (int)sizeof(struct ip6_hdr) && (m = *mp = m_pullup(m, sizeof(struct ip6_hdr))) == nullptr)
		return IP6_GONE;
	const struct ip6_hdr *ip6 = mtod(m, const struct ip6_hdr *);
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct rtb *rtb = nullptr;
	if (rcv != nullptr && rcv->ifl_linktype == IFL_LT_IPIP6)
		rtb = ipip_unit(rcv)->dst_rtb;
	else if (struct iff_t *f = rcv != nullptr ? iff_find(rcv, AF_INET6_FAMILY) : nullptr)
		rtb = rt_table_get(AF_INET6_FAMILY, f->iff_rtbid);
	if (rtb != nullptr && rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_find != nullptr) {
		// the routes hold (local, remote, next header): the packet's
		// destination comes first
		uint8_t key[33];
		memcpy(key, &ip6->ip6_dst, 16);
		memcpy(key + 16, &ip6->ip6_src, 16);
		key[32] = (uint8_t)proto;
		for (struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, KEY6_BITS, key, 0, 0, 0, 0); rt != nullptr;
		     rt = rt->rt_next) {
			if (rt->rt_type != RTT_IFDEST || rt->rt_nh == nullptr || rt->rt_nh->rnh_output == nullptr)
				continue;
			*mp = nullptr;
			tun_nh_count(rt->rt_nh, (uint32_t)m->m_pkthdr.len);
			(void)rt->rt_nh->rnh_output(rt->rt_nh, m, 0);
			return IP6_GONE;
		}
	}
	return rip6_input(mp, offp, proto);
}

void ipip6_ctlinput(int cmd, struct sockaddr *sa, void *arg)
{
	const auto *p = static_cast<const struct ip6ctlparam *>(arg);
	if (cmd != PRC_MSGSIZE || !ipip_pmtu_discovery || p == nullptr || sa == nullptr || sa->sa_family != AF_INET6_FAMILY)
		return;
	uint32_t mtu = be32dec(p->ip6c_icmp6.icmp6_data);
	if (mtu == 0)
		return;
	if (mtu < IPIP_PMTU_MIN)
		mtu = IPIP_PMTU_MIN;
	const struct in6_addr dst = reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, p->ip6c_rtbid);
	if (rtb == nullptr)
		return;
	struct rtentry *rt = ip6_rtfind(&dst, RTT_CLONE, 0, IFTUN_KIND_DEST, 0, rtb);
	if (in_tunnel_report_dest(rt) == nullptr)
		return;
	log(LOG_NOTICE, "MTU for %s reduced to %d\n", ip6_sprintf(&dst), (int)mtu);
	if_tunnel_pmtu(rt, mtu);
}
