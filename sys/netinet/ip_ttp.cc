// TTP over IPv4: the chassis transport's host packets wrapped in an IPv4
// header and routed in an internal table, and their unwrapping on input
// from units of the internal tables.
#include "sys/netinet/ip_ttp.h"

#include "platform/ztseries/sys/platform_props.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

int ip_deftos;
uint32_t (*tnp_local_addr_to_ipv4_callback)(void);
uint32_t (*tnp_chassis_server_to_ipv4_callback)(void);
int (*ip_ttp_local_output_hook)(struct mbuf *m);

namespace {
void ttp_no_transport(struct mbuf *m, uint32_t) { m_freem(m); }
} // namespace

void (*ip_ttp_deliver_hook)(struct mbuf *m, uint32_t src) = ttp_no_transport;

namespace {

constexpr int IP_RAWOUTPUT = 0x2;
constexpr int MATCH_IF = 3;
constexpr uint16_t TTP_TABLE_DEFAULT = 1, TTP_TABLE_3 = 36735, TTP_TABLE_4 = 36736;

bool ttp_table(uint16_t tid) { return tid == TTP_TABLE_DEFAULT || tid == TTP_TABLE_3 || tid == TTP_TABLE_4; }

int failed(struct mbuf *m, int error)
{
	if (m != nullptr)
		m_freem(m);
	ipstat.c[IPS_TTP_OUT_FAILED]++;
	return error;
}

} // namespace

// The platform's hooks answer, for every table; without them the chassis
// transport's callbacks. Both give the address in network order; callers
// here compare host-order destinations.
uint32_t get_iri_ipv4_local_addr(uint16_t)
{
	const struct platform_props *p = wpf != nullptr ? wpf->props : nullptr;
	uint32_t v = p != nullptr && p->iri_local_addr_hook != nullptr ? p->iri_local_addr_hook()
	    : tnp_local_addr_to_ipv4_callback != nullptr                ? tnp_local_addr_to_ipv4_callback()
									: 0;
	return be32dec(&v);
}

uint32_t get_iri_ipv4_chassis_server(uint16_t)
{
	const struct platform_props *p = wpf != nullptr ? wpf->props : nullptr;
	uint32_t v = p != nullptr && p->iri_chassis_server_hook != nullptr ? p->iri_chassis_server_hook()
	    : tnp_chassis_server_to_ipv4_callback != nullptr                ? tnp_chassis_server_to_ipv4_callback()
									    : 0;
	return be32dec(&v);
}

bool (*ip_ttp_iri_is_local_hook)(uint32_t addr);

bool iri_ipv4_addr_is_local(uint32_t addr, struct mbuf *, uint16_t tid)
{
	if (addr == 0)
		return false;
	if (ip_ttp_iri_is_local_hook != nullptr)
		return ip_ttp_iri_is_local_hook(addr);
	return addr == get_iri_ipv4_local_addr(tid) || addr == get_iri_ipv4_chassis_server(tid);
}

int ip_ttp_output(struct mbuf *m, uint32_t dst, uint16_t tid)
{
	if (m == nullptr)
		return failed(nullptr, EINVAL);
	if (tid == 0)
		tid = TTP_TABLE_DEFAULT;
	if (struct m_tag *t = m_tag_locate(m, 0, PACKET_TAG_TTP_RTB, nullptr)) {
		if (t->m_tag_len >= sizeof(uint32_t)) {
			uint32_t v;
			memcpy(&v, m_tag_data(t), sizeof(v));
			tid = (uint16_t)v;
		}
		m_tag_delete(m, t);
	}
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, tid);
	if (rtb == nullptr)
		return failed(m, EINVAL);
	if ((uint32_t)m->m_pkthdr.len + sizeof(struct ip) > IP_MAXPACKET)
		return failed(m, EMSGSIZE);
	uint32_t payload = (uint32_t)m->m_pkthdr.len;
	m = m_prepend(m, (int)sizeof(struct ip), M_NOWAIT);
	if (m == nullptr)
		return failed(nullptr, ENOBUFS);
	m->m_pkthdr.len = (int32_t)(payload + sizeof(struct ip));
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr)
		return failed(nullptr, ENOBUFS);
	struct in_addr d;
	be32enc(&d, dst);
	struct rtentry *rt = in_src_rtlookup(MATCH_IF, d, null_ifl_idx, rtb, 0);
	struct rnh_t *nh = rt != nullptr ? ip_route_final_nh(rt, rtb) : nullptr;
	if (nh == nullptr)
		return failed(m, EHOSTUNREACH);
	uint32_t src = in_primary(rtb, nh, null_ifl_idx, null_ifl_idx, 0);
	if (src == 0)
		return failed(m, EADDRNOTAVAIL);
	auto *ip = mtod(m, struct ip *);
	memset(ip, 0, sizeof(*ip));
	ip->ip_vhl = 0x45;
	ip->ip_tos = (uint8_t)ip_deftos;
	be16enc(&ip->ip_len, (uint16_t)(payload + sizeof(struct ip)));
	be16enc(&ip->ip_id, ip_next_id());
	ip->ip_ttl = (uint8_t)ip_defttl;
	ip->ip_p = IPPROTO_TTP;
	be32enc(&ip->ip_src, src);
	be32enc(&ip->ip_dst, dst);
	be16enc(&ip->ip_sum, in_cksum_buf(ip, sizeof(*ip)));
	m->m_pkthdr.rcvidx = null_ifl_idx;
	// only a platform sends to the internal addresses themselves
	int error;
	if (iri_ipv4_addr_is_local(dst, m, tid)) {
		if (ip_ttp_local_output_hook == nullptr)
			return failed(m, EINVAL);
		error = ip_ttp_local_output_hook(m);
	} else {
		error = ip_output(m, rtb, rt, IP_RAWOUTPUT, nullptr);
	}
	ipstat.c[error == 0 ? IPS_TTP_OUT : IPS_TTP_OUT_FAILED]++;
	return error;
}

void ip_ttp_input(struct mbuf *m, int)
{
	if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr) {
		ipstat.c[IPS_TTP_IN_REFUSED]++;
		return;
	}
	const struct ip *ip = mtod(m, const struct ip *);
	struct iff_t *iff = ip_rcv_family(m);
	if (ip->ip_p != IPPROTO_TTP || iff == nullptr || !ttp_table(iff->iff_rtbid)) {
		ipstat.c[IPS_TTP_IN_REFUSED]++;
		m_freem(m);
		return;
	}
	uint32_t src = be32dec(&ip->ip_src);
	m_adj(m, (int)sizeof(struct ip));
	ipstat.c[IPS_TTP_IN]++;
	ip_ttp_deliver_hook(m, src);
}

namespace {

int sysctl_iri_ipv4_local_addr(SYSCTL_HANDLER_ARGS)
{
	uint16_t tid = TTP_TABLE_DEFAULT;
	if (req->newptr != nullptr) {
		int error = SYSCTL_IN(req, &tid, sizeof(tid));
		if (error != 0)
			return error;
		if (tid != TTP_TABLE_DEFAULT && tid != TTP_TABLE_3)
			return 0;
	}
	uint32_t a = get_iri_ipv4_local_addr(tid);
	return SYSCTL_OUT(req, &a, sizeof(a));
}

int sysctl_ip_control_plane(SYSCTL_HANDLER_ARGS)
{
	// no platform of this kernel has a separate control plane
	uint32_t v = 0;
	return SYSCTL_OUT(req, &v, sizeof(v));
}

} // namespace

SYSCTL_DECL(_net_inet);
SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, tos, CTLFLAG_RW, &ip_deftos, 0, "");
SYSCTL_PROC(_net_inet, OID_AUTO, iri_ipv4_local_addr, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0,
    sysctl_iri_ipv4_local_addr, "IU", "The routing engine's address on the internal routing interface");
SYSCTL_PROC(_net_inet, OID_AUTO, ip_control_plane, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_ip_control_plane, "I",
    "The platform's control-plane flag");
