// IPv6's side of multicast next hops: its entry points into the table
// layer's multicast next hops and its replicated outputs over IPv4's
// core. IPv6 routers do not fragment, so a packet longer than the
// smallest member MTU is answered with packet too big; transit packets
// passed the forwarding check on input.
#include "sys/netinet6/ip6_mnh.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/netinet/ip_mnh.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

// What a packet too big quotes.
constexpr int TOO_BIG_QUOTE = 1232;
constexpr uint32_t MEMBER_MTU_START = 9192;

// Upper-layer packets take the secondary list; packets whose first header
// after the fixed one is an extension header, a tunnel or ICMPv6 do not.
bool ipv6_secondary_ok(const struct mbuf *m)
{
	if (m->m_len < (int)sizeof(struct ip6_hdr))
		return false;
	switch (mtod(m, const struct ip6_hdr *)->ip6_nxt) {
	case IPPROTO_HOPOPTS:
	case IPPROTO_IPV6:
	case IPPROTO_ROUTING:
	case IPPROTO_FRAGMENT:
	case IPPROTO_ESP:
	case IPPROTO_AH:
	case IPPROTO_ICMPV6:
	case IPPROTO_DSTOPTS:
		return false;
	default:
		return true;
	}
}

void ipv6_count_drop(void) { ip6stat.c[IP6S_ODROPPED]++; }

int ipv6_too_big(struct mbuf *m, uint32_t mtu)
{
	int len = m->m_pkthdr.len < TOO_BIG_QUOTE ? m->m_pkthdr.len : TOO_BIG_QUOTE;
	struct mbuf *c = m_copym(m, 0, len, M_NOWAIT);
	if (c == nullptr) {
		log(LOG_ERR, "%s: Unable to get mbuf for ICMP6_PACKET_TOO_BIG\n", "ip6_multirt_output");
		return 0;
	}
	icmp6_error(c, ICMP6_PACKET_TOO_BIG, 0, mtu);
	return EMSGSIZE;
}

const struct ip_mnh_family ipv6_mnh = {
	AF_INET6_FAMILY, (int)sizeof(struct ip6_hdr), ipv6_secondary_ok, ipv6_count_drop, nullptr, ip6_local_input, true,
	ipv6_too_big, MEMBER_MTU_START,
};

// The flags of a packet given none; the main-list tag is taken off and
// forces the main list.
int flags_of(struct mbuf *m)
{
	int flags = ip_mnh_flags_of(m);
	if (struct m_tag *t = m_tag_find(m, IP6_MNH_MAIN_LIST_TAG, nullptr)) {
		m_tag_delete(m, t);
		flags |= IP_MOUT_NO_SECONDARY;
	}
	return flags;
}

} // namespace

struct rnh_t *ip6_getmnh(uint32_t index) { return mnh_getmnh(index, AF_INET6_FAMILY, 2); }

int ip6_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr)
{
	return mnh_mnhrequest(index, info_kind, info, out, lr, ip6_multirt_output, AF_INET6_FAMILY);
}

void ip6_mnhfree(struct rnh_t *nh) { mnh_mnhfree(nh); }

int ip6_multirt_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	return ip_mnh_replicate(&ipv6_mnh, nh, m, flags);
}

int ip6_mc_comp_output_flags(struct rnh_t *nh, struct mbuf *m, int flags)
{
	return ip_mnh_comp_replicate(&ipv6_mnh, nh, m, flags);
}

int ip6_multirt_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip6_multirt_output_flags(nh, m, flags_of(m)) : 0;
}

int ip6_mc_comp_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	return m != nullptr ? ip6_mc_comp_output_flags(nh, m, flags_of(m)) : 0;
}
