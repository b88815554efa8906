// The inet6 family of synchronous serial units: the unicast and multicast
// outputs of each framing and the address requests (no destination
// profile); the rest is the inet family's (sys/netinet/in_sppp.cc).
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint8_t AF_IN6 = 28;
const uint8_t cisco_ip6_header[] = { 0x0f, 0x00, 0x86, 0xdd };
const uint8_t cisco_ip6_mcast_header[] = { 0x8f, 0x00, 0x86, 0xdd };

// Fragments when the path asks for them or the packet exceeds its MTU,
// each with the header; else the header in front.
int send6(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t hlen)
{
	struct ifl_t *ifl = iff->iff_ifl;
	uint8_t must = 0;
	const uint32_t mtu = ip6_getpmtu(iff, m, &must);
	if (must || mtu < (uint32_t)m->m_pkthdr.len) {
		struct mbuf *list = nullptr;
		if (int e = ip6_fragment(m, mtu, (uint8_t)hlen, hdr, &list))
			return e;
		for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
			p->m_pkthdr.fwdidx = ifl->ifl_index;
		return ip6_flush(list, 0, sppp_fam_device_send, ifl->ifl_dev);
	}
	if ((m = ip_link_prepend(m, (int)hlen, hdr)) == nullptr)
		return ENOBUFS;
	m->m_nextpkt = nullptr;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	return sppp_fam_device_send(ifl->ifl_dev, m);
}

int output6(struct rnh_t *nh, struct mbuf *m, int flags, bool ppp)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = sppp_fam_refuse(iff, m))
		return e;
	if ((flags & RNH_OUT_FORWARD) && !ip6_forward_check(nh, m, 1, nullptr))
		return 0;
	uint8_t consumed = 0;
	if (int e = ip6_output_features(iff, m, flags & 0xff, &consumed); e != 0 || consumed)
		return e;
	const uint8_t *h = cisco_ip6_header;
	const uint32_t n = ppp ? in6_sppp_get_ppp_header(iff->iff_ifl, &h) : sizeof(cisco_ip6_header);
	return send6(iff, m, h, n);
}

int any_output6(struct rnh_t *nh, void *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (iff == nullptr) {
		m_freem(static_cast<struct mbuf *>(m));
		return ENETDOWN;
	}
	return output6(nh, static_cast<struct mbuf *>(m), flags, !is_cisco_ifl(iff->iff_ifl));
}

const struct in_tun_ops sppp6_ops = { any_output6, nullptr, false, AF_IN6 };

} // namespace

int in6_sppp_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return output6(nh, static_cast<struct mbuf *>(m), flags, true);
}

int in6_ciscohdlc_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return output6(nh, static_cast<struct mbuf *>(m), flags, false);
}

int in6_sppp_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (int e = sppp_fam_refuse(iff, m))
		return e;
	uint8_t consumed = 0;
	if (int e = ip6_output_features(iff, m, 0, &consumed); e != 0 || consumed)
		return e;
	const uint8_t *h = cisco_ip6_mcast_header;
	const uint32_t n =
	    !is_cisco_ifl(iff->iff_ifl) ? in6_sppp_get_ppp_header(iff->iff_ifl, &h) : sizeof(cisco_ip6_mcast_header);
	return send6(iff, m, h, n);
}

int in6_sppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (iff == nullptr || arg == nullptr || arg->req == nullptr)
		return EINVAL;
	// IPv6 keeps no destination profile.
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	if (m != nullptr && (m->ppp_data.len != 0 || m->ppp_data.ptr))
		return EINVAL;
	return in6_tun_ifarequest(iff, rt_table_get(AF_IN6, iff->iff_rtbid), varg, op, &sppp6_ops);
}
