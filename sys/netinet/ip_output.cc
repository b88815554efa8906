// IPv4 output of locally originated packets: table, route and next hop are
// chosen here and the next hop's output routine sends the packet on.
#include "machine/in_cksum.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_vnode.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/systm.h"

bool ip_vnode_checked_nh(struct rnh_t *nh)
{
	if (nh->rnh_type < 2 || nh->rnh_type > 5)
		return false;
	struct rnh_t *f = nh->rnh_type == RNH_INDR ? rnhindr_get_fwdnh(nh) : nullptr;
	return f == nullptr || f->rnh_type != RNH_MULTIRT;
}

namespace {

constexpr int IP_RAWOUTPUT = 0x2;

int no_route(struct mbuf *m)
{
	ipstat.c[IPS_NOROUTE]++;
	m_freem(m);
	return EHOSTUNREACH;
}

} // namespace

int ip_output(struct mbuf *m, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb)
{
	if (m == nullptr)
		return EINVAL;
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr)
		return ENOBUFS;
	struct ip *ip = mtod(m, struct ip *);
	int hlen = ip_hl_bytes(ip);
	if (hlen < (int)sizeof(struct ip) || hlen > m->m_len) {
		m_freem(m);
		return EINVAL;
	}
	if (rtb == nullptr)
		rtb = rt != nullptr ? rt_table_get(AF_INET_FAMILY, rt->rt_table_id) : rt_table_get(AF_INET_FAMILY, 0);
	if (int e = in_dfw_loop_output(rtb, m); e != 0)
		return e;
	// The engines' tag; it goes with the packet whatever becomes of it.
	if (ip_output_platform_dependent_pfe_tag_handler != nullptr)
		(void)ip_output_platform_dependent_pfe_tag_handler(m, rtb, rt, flags, pcb, AF_INET);
	if (!(flags & IP_RAWOUTPUT)) {
		be16enc(&ip->ip_id, ip_next_id());
	}
	// A group packet of a socket leaves by the socket's multicast unit.
	auto *inp = static_cast<const struct inpcb *>(pcb);
	if (inp != nullptr && (inp->inp_flags2 & (INP_REFLECT_SET | INP_REFLECT_LEARNT))) {
		m->m_pkthdr.flowid = inp->inp_flowid;
		m->m_flags |= M_FLOWID;
	}
	if (inp != nullptr && inp->inp_mcast_ifl != null_ifl_idx && m->m_pkthdr.fwdidx == 0 &&
	    (be32dec(&ip->ip_dst) >> 28) == 0xe)
		m->m_pkthdr.fwdidx = inp->inp_mcast_ifl;
	// A sender naming the layer-2 destination needs no route: the packet
	// leaves by its unit's raw output.
	struct m_tag *l2 = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_L2ADDR, nullptr);
	if (rt == nullptr && l2 == nullptr) {
		rt = ip_rtlookup(IP_MATCH_FWD, ip, 0, m->m_len >= hlen + 4, rtb);
		if (rt == nullptr)
			return no_route(m);
	}
	// The header lies whole in the first buffer (checked above): a plain
	// header is five words, one with options a buffer's sum.
	ip->ip_sum = 0;
	uint16_t sum = hlen == (int)sizeof(struct ip) ? in_cksum_hdr(ip) : in_cksum_buf(ip, hlen);
	be16enc(&ip->ip_sum, sum);
	ipstat.c[IPS_LOCALOUT]++;
	if (l2 != nullptr) {
		int e = ip_l2addr_output(iff_get_by_index(AF_INET_FAMILY, m->m_pkthdr.fwdidx), m, l2);
		if (e == EHOSTUNREACH)
			ipstat.c[IPS_NOROUTE]++;
		return e;
	}
	struct rnh_t *nh = rt->rt_nh;
	if (rt->rt_flags & RTF_RESOLVE_FWD) {
		struct rnh_t *f = rt_get_final_nexthop(rt, 0, 0, rtb, 1);
		nh = f != nullptr && f->rnh_type == RNH_COMPOSITE ? rt->rt_nh : f;
	}
	// Table next hops: at most RT_TABLE_NH_DEPTH of them are followed.
	for (int i = 0; nh != nullptr && nh->rnh_type == RNH_TABLE && i < RT_TABLE_NH_DEPTH; i++) {
		struct rtb *next = rnh_table_target(nh);
		struct rtentry *r = next != nullptr ? ip_rtmatch(IP_MATCH_FWD, ip->ip_dst, null_ifl_idx, next) : nullptr;
		if (r == nullptr)
			return no_route(m);
		nh = r->rt_nh;
		rtb = next;
	}
	if (nh == nullptr || nh->rnh_output == nullptr)
		return no_route(m);
	if (nh->rnh_type == IN_NH_LOCAL && m->m_pkthdr.rcvidx == 0) {
		struct ifl_t *lu = ifl_local_find(nh->rnh_rtb_index);
		if (lu == nullptr) {
			ipstat.c[IPS_NOROUTE]++;
			m_freem(m);
			return ENOENT;
		}
		m->m_pkthdr.rcvidx = lu->ifl_index;
	}
	if ((rtb->rtb_flags & RTBF_VNODE) && ip_vnode_checked_nh(nh)) {
		if (int v = vn_output_proc(rtb, nh, m, 1); v != 0) {
			m_freem(m);
			return v;
		}
	}
	// A socket (or TCP time-wait record) with SA bindings: its packet
	// leaves through the SA its binding names, in clear only where the
	// bindings allow it.
	int is_tw = 0;
	if (void *rec = ipsec_get_gen_so_from_mbuf(m, &is_tw)) {
		ipsec_set_gen_so_in_mbuf(m, nullptr, is_tw);
		void *tree = is_tw ? tcp_tw_sainfo(rec) : static_cast<struct socket *>(rec)->so_sainfo;
		int allowed = 1;
		struct ipsec_sadb_entry *sa = ipsec_find_sa_in_so_gen(tree,
		    reinterpret_cast<const uint8_t *>(&ip->ip_src), reinterpret_cast<const uint8_t *>(&ip->ip_dst),
		    m->m_pkthdr.fwdidx, rtb->rtb_id, AF_INET, &allowed);
		if (!allowed) {
			m_freem(m);
			return ECONNREFUSED;
		}
		if (sa != nullptr) {
			int ie = ipsec4_output(&m, nullptr, sa, nullptr);
			if (ie != 0) {
				if (ie == EHOSTUNREACH)
					ipstat.c[IPS_NOROUTE]++;
				return ie;
			}
		}
	}
	int e = nh->rnh_output(nh, m, RNH_OUT_LOCAL);
	if (e == EHOSTUNREACH)
		ipstat.c[IPS_NOROUTE]++;
	return e;
}
