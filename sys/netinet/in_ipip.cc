// The inet family of IP-IP units: its MTU under the tunnel's, its one
// next hop, its decapsulation route, its addresses, the host output that
// puts the unit's outer header template in front and hands the packet to
// the tunnel output, the rewrite strings and the input of decapsulated
// packets. Also the protocol-4 input of IPv4 carriers and their ICMP
// path-MTU reports.
#include "sys/net/if/if_family.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int ipip_pmtu_discovery = 1;
SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 4, ipip, CTLFLAG_RW, nullptr, "IPIP");
SYSCTL_INT(_net_inet_ipip, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ipip_pmtu_discovery, 0,
    "Enable IPIP Path MTU Discovery");

namespace {

constexpr uint64_t IFF_F_MCAST_ONLY = 0x10;
constexpr uint32_t IPIP_PMTU_MIN = 88;
constexpr int OUT_F_MCAST = 2;

struct ipip_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? ipip_unit(iff->iff_ifl) : nullptr; }

struct rtb *table_of(const struct iff_t *iff) { return rt_table_get(AF_INET_FAMILY, iff->iff_rtbid); }

// The template in front (fragments each with a copy), then the tunnel.
int ipip_send(struct iff_t *iff, struct ipip_ifl *u, struct mbuf *m, int frag_flags)
{
	const uint8_t tos = m->m_len > 1 ? mtod(m, const struct ip *)->ip_tos : 0;
	struct mbuf *list = nullptr;
	if (int e = in_tun_encap(iff, m, frag_flags, u->hdrlen, u->hdr, &list); e != 0 || list == nullptr)
		return e;
	return ipip_ifoutput(u, list, IPIP_INNER_IP4, tos);
}

// A transit packet from one of the table's own addresses, or (over an
// IPv4 carrier) from the tunnel's far end, would only come back.
bool looped(struct iff_t *iff, const struct ipip_ifl *u, struct mbuf *m)
{
	if (m->m_len < (int)sizeof(struct ip))
		return false;
	const struct in_addr src = mtod(m, const struct ip *)->ip_src;
	if (u->carrier == IPIP_CARRIER4 && memcmp(&src, u->hdr + offsetof(struct ip, ip_dst), 4) == 0)
		return true;
	struct rtb *rtb = table_of(iff);
	struct rtentry *rt = rtb != nullptr ? ip_rtmatch(IP_MATCH_FWD, src, 0, rtb) : nullptr;
	struct rnh_t *fin = rt != nullptr ? ip_route_final_nh(rt, rtb) : nullptr;
	return fin != nullptr && fin->rnh_type == IN_NH_LOCAL;
}

void host_unreach(struct mbuf *m) { (void)icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_HOST, 0, 0, nullptr, 0); }

int in_ipip_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct ipip_ifl *u = unit_of(iff);
	if (u == nullptr || ipip_fam_down(u) || !(flags & RNH_OUT_FORWARD)) {
		if (int e = ipip_fam_refuse(u, m))
			return e;
		return ipip_send(iff, u, m, flags);
	}
	// A transit packet reaches the tunnel from the dispatcher, not through
	// forwarding's queue (the family's next hop does not forward): its
	// forwarding checks run here. A looped one goes silently; one the
	// tunnel cannot carry is reported to its sender.
	if (ipip_fam_transit_taken(u, m, looped(iff, u, m), host_unreach) || ip_forward(nh, m) == 0)
		return 0;
	return ipip_send(iff, u, m, flags);
}

const struct in_tun_ops in_ipip_ops = { in_ipip_output, nullptr, false };

int in_ipip_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	struct ipip_ifl *u = unit_of(iff);
	if (u != nullptr && !ipip_fam_down(u) && u->carrier == IPIP_CARRIER4 && m->m_len >= (int)sizeof(struct ip) &&
	    memcmp(&mtod(m, const struct ip *)->ip_src, u->hdr + offsetof(struct ip, ip_dst), 4) == 0) {
		ipip_dev(u)->looped++;
		m_freem(m);
		return 0;
	}
	if (int e = ipip_fam_refuse(u, m))
		return e;
	return ipip_send(iff, u, m, OUT_F_MCAST);
}

// The family's next hop, made on first use; with a label request the
// label layer's next hop over it.
int in_ipip_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return unit_of(iff) != nullptr ? in_tun_tag_nhrequest(iff, args, &in_ipip_ops, &ipip_tag_hooks) : EINVAL;
}

int in_ipip_nhfree(struct iff_t *iff, void *nhp, uint32_t)
{
	return in_tun_tag_nhfree(iff, static_cast<struct rnh_t *>(nhp), &ipip_tag_hooks, ipip_fam_nhfree);
}

int in_ipip_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in_tun_ifarequest(iff, unit_of(iff) != nullptr ? table_of(iff) : nullptr, varg, op, &in_ipip_ops);
}

int in_ipip_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr || (kind != 0 && kind != 2))
		return 0;
	const uint8_t *s = nullptr;
	const int n = ipip_getrewrite(unit_of(a->nh->rnh_iff), (int)kind, &s, IPIP_INNER_IP4);
	if (n > 0 && a->buf != nullptr && s != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

// A labelled route over the tunnel: the label layer's resolver.
int in_ipip_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return ipip_tag_hooks.nhresolve != nullptr ? ipip_tag_hooks.nhresolve(iff, args, v) : EOPNOTSUPP;
}

} // namespace

int in_ipip_config_mtu(struct ifl_t *ifl, struct iff_t *iff, uint32_t requested)
{
	return ipip_fam_config_mtu(ifl, iff, requested);
}

int in_ipip_ifchange(struct iff_t *iff, void *args, uint32_t bits) { return ipip_fam_ifchange(iff, args, bits); }

namespace {

constinit const struct iff_procs_t in_ipip_iffprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_ipip_nhresolve }, { IFFP_NHREQUEST, in_ipip_nhrequest }, { IFFP_MOUTPUT, in_ipip_moutput },
	{ IFFP_IFAREQUEST, in_ipip_ifarequest }, { IFFP_NHFREE, in_ipip_nhfree },
	{ IFFP_GETREWRITE, in_ipip_getrewrite }, { IFFP_IFCHANGE, in_ipip_ifchange },
});

} // namespace

int in_ipip_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return ipip_fam_config(ifl, iff, op, varg, AF_INET_FAMILY, &in_ipip_iffprocs, in_ipip_config_mtu);
}

int in_ipip_input(struct iff_t *iff, struct mbuf *m)
{
	if (iff->iff_flags & IFF_F_MCAST_ONLY) {
		if (m->m_len < (int)sizeof(struct ip) &&
		    (m = m_pullup(m, m->m_pkthdr.len < 24 ? m->m_pkthdr.len : 24)) == nullptr)
			return 0;
		if (m->m_len < (int)sizeof(struct ip) || (be32dec(&mtod(m, const struct ip *)->ip_dst) >> 28) != 0xe) {
			if (struct ipip_ifl *u = unit_of(iff))
				ipip_dev(u)->ierrors++;
			m_freem(m);
			return 0;
		}
	}
	return ip_recv_input(m);
}

// Protocols 4, 41 and 137 of an IPv4 carrier: the unit's decapsulation route
// for (packet destination, packet source, protocol), else raw sockets.
void ipip_input(struct mbuf *m, int off)
{
	if (m == nullptr)
		return;
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, sizeof(struct ip))) == nullptr)
		return;
	const struct ip *ip = mtod(m, const struct ip *);
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct rtb *rtb = nullptr;
	if (rcv != nullptr && rcv->ifl_linktype == IFL_LT_IPIP)
		rtb = ipip_unit(rcv)->dst_rtb;
	else if (struct iff_t *f = rcv != nullptr ? iff_find(rcv, AF_INET_FAMILY) : nullptr)
		rtb = rt_table_get(AF_INET_FAMILY, f->iff_rtbid);
	if (rtb != nullptr && rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_find != nullptr) {
		// the routes hold (local, remote, protocol): the packet's
		// destination comes first
		uint8_t key[9];
		memcpy(key, &ip->ip_dst, 4);
		memcpy(key + 4, &ip->ip_src, 4);
		key[8] = ip->ip_p;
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

void ipip_ctlinput(int cmd, struct sockaddr *sa, void *arg)
{
	in_tunnel_ctlinput(cmd, sa, arg, ipip_pmtu_discovery != 0, IPIP_PMTU_MIN);
}

namespace {

// The routing engine's own ports take IP-IP packets for it directly, with
// no forwarding engine to run the decapsulation lookup: IPv4 (protocol 4),
// IPv6 (41) and MPLS (137) inside IPv4.
struct protosw ipip_protosw[] = {
	{ SOCK_RAW, nullptr, IPIP_INNER_IP4, PR_ATOMIC | PR_ADDR, ipip_input, nullptr, ipip_ctlinput, rip_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, nullptr, IPIP_INNER_IP6, PR_ATOMIC | PR_ADDR, ipip_input, nullptr, ipip_ctlinput, rip_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
	{ SOCK_RAW, nullptr, IPIP_INNER_MPLS, PR_ATOMIC | PR_ADDR, ipip_input, nullptr, ipip_ctlinput, rip_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &rip_usrreqs },
};

void ipip_proto_init(void *)
{
	for (struct protosw &p : ipip_protosw) {
		if (pf_proto_register(AF_INET, &p) != 0)
			continue;
		if (struct protosw *pr = pffindproto(AF_INET, p.pr_protocol, SOCK_RAW))
			ip_protox[(uint8_t)p.pr_protocol] = (uint8_t)(pr - inetsw);
	}
}

} // namespace

SYSINIT(ipip_proto, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ipip_proto_init, nullptr);
