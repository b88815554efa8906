// IP-IP over IPv6 carriers: the input of next headers 4 and 41 that finds
// the unit's decapsulation route, the ICMPv6 packet-too-big reports about
// tunnel packets, and the input of decapsulated IPv6 packets.
#include "sys/net/if_ipip.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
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

} // namespace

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
			(void)rt->rt_nh->rnh_output(rt->rt_nh, m);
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
