// The IPv6 domain and the small packet path neighbour discovery needs:
// frames from Ethernet units are checked and, when addressed to this
// system (one of its addresses, all-nodes or a solicited-node group of
// one), queued to the IPv6 dispatch protocol; ICMPv6 answers echo
// requests and hands solicitations and advertisements to neighbour
// discovery. Transit packets, extension headers and fragments are not
// handled here: such packets are counted and dropped.
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/net/rtresolve.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

struct icmp6stat_t icmp6stat;
struct ip6stat_t ip6stat;
int ip6_defhlim = 64;

namespace {

void ip6_init(void);
void ip6intr(struct mbuf *m);

// Its wake-ups are rate limited; the two further limits are the dispatcher's.
struct netisr_handler ip6_nh = {
	"ip6", ip6intr, nullptr, nullptr, nullptr, NETISR_IPV6, 1000, NETISR_POLICY_FLOW, { 0 }, { nullptr },
	NETISR_FLAG_RATELIMIT, { 0, 1000000 }, 500,
};

} // namespace

extern struct domain inet6domain;

struct protosw inet6sw[] = {
	{ 0, &inet6domain, 41, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ip6_init, nullptr, nullptr, nullptr,
	    &nousrreqs },
};

struct domain inet6domain = {
	AF_INET6_FAMILY, "internet6", nullptr, nullptr, nullptr, nullptr, inet6sw, &inet6sw[1], nullptr, nullptr,
	nullptr, 64, 28, nullptr, nullptr,
};
DOMAIN_SET(inet6);

namespace {

bool started;

void ip6_init(void)
{
	if (started)
		return;
	started = true;
	netisr_register(&ip6_nh);
}

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

// A group this system listens to on the family: all-nodes, or the
// solicited-node group of one of its addresses.
bool listens(struct iff_t *iff, const struct in6_addr *g)
{
	if (in6_equal(g, &in6addr_linklocal_allnodes))
		return true;
	if (!in6_is_solicited_node(g))
		return false;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_LOCAL] != nullptr && memcmp(ifatoia6(e)->ia6_addr.s6_addr + 13, g->s6_addr + 13, 3) == 0)
			return true;
	return false;
}

void ip6intr(struct mbuf *m)
{
	if (m != nullptr)
		(void)ip6_input(nullptr, m);
}

void icmp6_out_count(uint8_t type) { icmp6stat.c[ICMP6S_OUT + type]++; }

void set_cksum(struct mbuf *m, int off, int len)
{
	uint8_t zero[2] = {};
	m_copyback(m, off + 2, 2, zero);
	uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, off, len);
	uint8_t b[2] = { (uint8_t)(s >> 8), (uint8_t)s };
	m_copyback(m, off + 2, 2, b);
}

// A new packet of an IPv6 header and len bytes of ICMPv6 message.
struct mbuf *icmp6_build(const struct in6_addr *src, const struct in6_addr *dst, int len, uint8_t hlim)
{
	int total = (int)sizeof(struct ip6_hdr) + len;
	if (total > MHLEN)
		return nullptr;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m_align(m, total);
	m->m_len = m->m_pkthdr.len = total;
	memset(mtod(m, uint8_t *), 0, (size_t)total);
	struct ip6_hdr *ip6 = hdr(m);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)len);
	ip6->ip6_nxt = IPPROTO_ICMPV6;
	ip6->ip6_hlim = hlim;
	ip6->ip6_src = *src;
	ip6->ip6_dst = *dst;
	return m;
}

// Sends a locally built packet: to a group's MAC, to a MAC given, or
// through the family's table.
int send_on(struct iff_t *iff, struct mbuf *m, const uint8_t *mac)
{
	const struct in6_addr *dst = &hdr(m)->ip6_dst;
	if (in6_is_multicast(dst)) {
		uint8_t g[6];
		in6_multicast_mac(dst, g);
		return in6_ether_output_to(iff, m, g);
	}
	if (mac != nullptr)
		return in6_ether_output_to(iff, m, mac);
	return ip6_output(m, iff->iff_rtbid);
}

// The solicitor's link-layer address option of a message (null when none
// or not an Ethernet address).
const uint8_t *lladdr_of(const struct nd_opt_hdr *o)
{
	return o != nullptr && o->nd_opt_len == 1 ? reinterpret_cast<const struct nd_opt_lladdr *>(o)->addr : nullptr;
}

void bad(struct mbuf *m, int counter, const char *fmt, const struct in6_addr *a)
{
	if (nd6_debug)
		log(LOG_INFO, fmt, a != nullptr ? ip6_sprintf(a) : "");
	icmp6stat.c[counter]++;
	m_freem(m);
}

// A message of code 0 and at least min bytes; anything else is counted.
bool code_and_length_ok(const struct icmp6_hdr *ic, int len, int min)
{
	if (ic->icmp6_code != 0) {
		icmp6stat.c[ICMP6S_BAD_CODE]++;
		return false;
	}
	if (len < min) {
		icmp6stat.c[ICMP6S_BAD_LEN]++;
		return false;
	}
	return true;
}

// The options after a solicitation or advertisement; a list that does not
// parse releases the message (the parser counted it).
bool message_options(struct mbuf *m, const void *start, int len, const char *who, struct nd6_opts *opts)
{
	nd6_option_init(start, len, opts);
	if (nd6_options(opts) == 0)
		return true;
	if (nd6_debug)
		log(LOG_INFO, "%s: invalid ND option, ignored\n", who);
	m_freem(m);
	return false;
}

} // namespace

int ip6_recv_input(struct mbuf *m)
{
	ip6stat.c[IP6S_TOTAL]++;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
	if (iff == nullptr) {
		ip6stat.c[IP6S_NOFAMILY]++;
		m_freem(m);
		return 0;
	}
	if (m->m_pkthdr.len < (int)sizeof(struct ip6_hdr) ||
	    (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, (int)sizeof(struct ip6_hdr))) == nullptr)) {
		ip6stat.c[IP6S_TOOSHORT]++;
		if (m != nullptr)
			m_freem(m);
		return 0;
	}
	struct ip6_hdr *ip6 = hdr(m);
	if ((ip6->ip6_vfc[0] & 0xf0) != 0x60) {
		ip6stat.c[IP6S_BADVERS]++;
		m_freem(m);
		return 0;
	}
	int plen = be16dec(ip6->ip6_plen);
	if (m->m_pkthdr.len < (int)sizeof(struct ip6_hdr) + plen) {
		ip6stat.c[IP6S_TOOSHORT]++;
		m_freem(m);
		return 0;
	}
	// Link padding beyond the payload goes.
	if (m->m_pkthdr.len > (int)sizeof(struct ip6_hdr) + plen)
		m_adj(m, (int)sizeof(struct ip6_hdr) + plen - m->m_pkthdr.len);
	bool mine = in6_is_multicast(&ip6->ip6_dst) ? listens(iff, &ip6->ip6_dst)
						   : in6_nhlocal_find(iff->iff_rtbid, &ip6->ip6_dst) != nullptr;
	if (!mine || in6_is_multicast(&ip6->ip6_src)) {
		ip6stat.c[IP6S_NOTLOCAL]++;
		m_freem(m);
		return 0;
	}
	netisr_dispatch(NETISR_IPV6, m);
	return 0;
}

int ip6_input(struct rnh_t *, void *vm)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	struct ip6_hdr *ip6 = hdr(m);
	ip6stat.c[IP6S_DELIVERED]++;
	if (ip6->ip6_nxt != IPPROTO_ICMPV6) {
		m_freem(m);
		return 0;
	}
	icmp6_input(m, (int)sizeof(struct ip6_hdr));
	return 0;
}

void icmp6_input(struct mbuf *m, int off)
{
	int len = m->m_pkthdr.len - off;
	if (len < (int)sizeof(struct icmp6_hdr)) {
		icmp6stat.c[ICMP6S_TOO_SHORT]++;
		m_freem(m);
		return;
	}
	// The whole message in the first buffer: the checks below read it in place.
	if (m->m_len < off + len && (m = m_pullup(m, off + len)) == nullptr)
		return;
	if (in6_cksum(m, IPPROTO_ICMPV6, off, len) != 0) {
		icmp6stat.c[ICMP6S_BAD_CKSUM]++;
		m_freem(m);
		return;
	}
	auto *ic = reinterpret_cast<struct icmp6_hdr *>(mtod(m, uint8_t *) + off);
	icmp6stat.c[ICMP6S_IN + ic->icmp6_type]++;
	switch (ic->icmp6_type) {
	case ICMP6_ECHO_REQUEST: {
		if (!code_and_length_ok(ic, len, (int)sizeof(struct icmp6_hdr)))
			break;
		// The request becomes its reply, from the address it was sent to.
		struct ip6_hdr *ip6 = hdr(m);
		if (in6_is_multicast(&ip6->ip6_dst))
			break;
		struct in6_addr src = ip6->ip6_src;
		ip6->ip6_src = ip6->ip6_dst;
		ip6->ip6_dst = src;
		ip6->ip6_hlim = (uint8_t)ip6_defhlim;
		ic->icmp6_type = ICMP6_ECHO_REPLY;
		set_cksum(m, off, len);
		icmp6stat.c[ICMP6S_REFLECTED]++;
		icmp6_out_count(ICMP6_ECHO_REPLY);
		struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
		m->m_pkthdr.rcvidx = 0;
		(void)ip6_output(m, iff != nullptr ? iff->iff_rtbid : 0);
		return;
	}
	case ND_NEIGHBOR_SOLICIT:
		if (!code_and_length_ok(ic, len, (int)sizeof(struct nd_neighbor_msg)))
			break;
		nd6_ns_input(m, off, len);
		return;
	case ND_NEIGHBOR_ADVERT: {
		if (!code_and_length_ok(ic, len, (int)sizeof(struct nd_neighbor_msg)))
			break;
		struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
		if (iff == nullptr) {
			log(LOG_ERR, "%s: pkt received on ifl %u with no INET6 family", "icmp6_input", m->m_pkthdr.rcvidx);
			break;
		}
		nd6_na_input(iff, m, off, len);
		return;
	}
	default:
		break;
	}
	m_freem(m);
}

void icmp6_error(struct mbuf *m, uint8_t type, uint8_t code, uint32_t param)
{
	icmp6stat.c[ICMP6S_ERR_CALLS]++;
	int kind = type == 1 && code <= 4 ? code : type == 2 ? 5 : type == 3 && code <= 1 ? 6 + code : 12;
	icmp6stat.c[ICMP6S_OUT_ERR + kind]++;
	if (m->m_len < (int)sizeof(struct ip6_hdr) && (m = m_pullup(m, (int)sizeof(struct ip6_hdr))) == nullptr)
		return;
	struct ip6_hdr *ip6 = hdr(m);
	struct in6_addr src = ip6->ip6_src, dst = ip6->ip6_dst;
	uint16_t rtbid = 0;
	if (struct iff_t *in = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx))
		rtbid = in->iff_rtbid;
	// Never about a group's packet, to nobody, to a group, or to this system.
	if (in6_is_multicast(&dst) || in6_is_unspecified(&src) || in6_is_multicast(&src) ||
	    in6_nhlocal_find(rtbid, &src) != nullptr) {
		m_freem(m);
		return;
	}
	if (ip6->ip6_nxt == IPPROTO_ICMPV6 && m->m_pkthdr.len >= (int)sizeof(struct ip6_hdr) + 1) {
		uint8_t t;
		m_copydata(m, (int)sizeof(struct ip6_hdr), 1, &t);
		if (t < 128 || t == 137) {
			icmp6stat.c[ICMP6S_ERR_ABOUT_ERROR]++;
			m_freem(m);
			return;
		}
	}
	// The error carries what fits in the minimum MTU.
	int quoted = m->m_pkthdr.len > 1232 ? 1232 : m->m_pkthdr.len;
	int len = (int)sizeof(struct icmp6_hdr) + quoted;
	struct mbuf *e = m_gethdr(M_NOWAIT, MT_DATA);
	if (e != nullptr && len + (int)sizeof(struct ip6_hdr) > MHLEN) {
		m_freem(e);
		e = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	}
	if (e == nullptr) {
		m_freem(m);
		return;
	}
	int total = (int)sizeof(struct ip6_hdr) + len;
	e->m_len = e->m_pkthdr.len = total;
	uint8_t *p = mtod(e, uint8_t *);
	memset(p, 0, sizeof(struct ip6_hdr) + sizeof(struct icmp6_hdr));
	m_copydata(m, 0, quoted, p + sizeof(struct ip6_hdr) + sizeof(struct icmp6_hdr));
	m_freem(m);
	auto *ip = reinterpret_cast<struct ip6_hdr *>(p);
	ip->ip6_vfc[0] = 0x60;
	be16enc(ip->ip6_plen, (uint16_t)len);
	ip->ip6_nxt = IPPROTO_ICMPV6;
	ip->ip6_hlim = (uint8_t)ip6_defhlim;
	ip->ip6_dst = src;
	auto *ic = reinterpret_cast<struct icmp6_hdr *>(p + sizeof(struct ip6_hdr));
	ic->icmp6_type = type;
	ic->icmp6_code = code;
	be32enc(ic->icmp6_data, param);
	// From the address the offending packet was sent to when it is ours,
	// else by source selection on the way out.
	if (in6_nhlocal_find(rtbid, &dst) != nullptr)
		ip->ip6_src = dst;
	icmp6_out_count(type);
	(void)ip6_output(e, rtbid);
}

int ip6_output(struct mbuf *m, uint16_t rtbid)
{
	if (m == nullptr)
		return EINVAL;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, rtbid);
	struct ip6_hdr *ip6 = hdr(m);
	struct rtentry *rt = rtb != nullptr ? rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, 128, ip6->ip6_dst.s6_addr, 0) : nullptr;
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (nh == nullptr || nh->rnh_output == nullptr) {
		ip6stat.c[IP6S_NOROUTE]++;
		m_freem(m);
		return EHOSTUNREACH;
	}
	if (in6_is_unspecified(&ip6->ip6_src)) {
		struct in6_addr s;
		if (!in6_getsrc(nh->rnh_iff, &ip6->ip6_dst, &s)) {
			m_freem(m);
			return EADDRNOTAVAIL;
		}
		ip6->ip6_src = s;
		if (ip6->ip6_nxt == IPPROTO_ICMPV6)
			set_cksum(m, (int)sizeof(struct ip6_hdr), m->m_pkthdr.len - (int)sizeof(struct ip6_hdr));
	}
	ip6stat.c[IP6S_LOCALOUT]++;
	if (nh->rnh_type == RNH_RESOLVE)
		return rtr_output(nh, m, 2);
	return nh->rnh_output(nh, m);
}

// ---- Solicitations and advertisements ----

int nd6_ns_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, bool unicast,
    const uint8_t *dst_mac)
{
	if (iff == nullptr || target == nullptr)
		return EINVAL;
	const uint8_t *own = in6_ether_mac(iff);
	struct in6_addr d;
	if (unicast && dst != nullptr)
		d = *dst;
	else
		in6_solicited_node(target, &d);
	struct in6_addr src = {};
	if (!in6_getsrc(iff, target, &src))
		return EADDRNOTAVAIL;
	int len = (int)sizeof(struct nd_neighbor_msg) + (own != nullptr ? (int)sizeof(struct nd_opt_lladdr) : 0);
	struct mbuf *m = icmp6_build(&src, &d, len, 255);
	if (m == nullptr)
		return ENOBUFS;
	auto *ns = reinterpret_cast<struct nd_neighbor_msg *>(mtod(m, uint8_t *) + sizeof(struct ip6_hdr));
	ns->nd_hdr.icmp6_type = ND_NEIGHBOR_SOLICIT;
	ns->nd_target = *target;
	if (own != nullptr) {
		auto *o = reinterpret_cast<struct nd_opt_lladdr *>(ns + 1);
		o->hdr.nd_opt_type = ND_OPT_SOURCE_LINKADDR;
		o->hdr.nd_opt_len = 1;
		memcpy(o->addr, own, 6);
	}
	set_cksum(m, (int)sizeof(struct ip6_hdr), len);
	icmp6_out_count(ND_NEIGHBOR_SOLICIT);
	return send_on(iff, m, unicast ? dst_mac : nullptr);
}

int nd6_na_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, uint8_t flags,
    bool include_tlla, const uint8_t *dst_mac)
{
	const uint8_t *own = in6_ether_mac(iff);
	if (own == nullptr)
		include_tlla = false;
	int len = (int)sizeof(struct nd_neighbor_msg) + (include_tlla ? (int)sizeof(struct nd_opt_lladdr) : 0);
	struct mbuf *m = icmp6_build(target, dst, len, 255);
	if (m == nullptr)
		return ENOBUFS;
	auto *na = reinterpret_cast<struct nd_neighbor_msg *>(mtod(m, uint8_t *) + sizeof(struct ip6_hdr));
	na->nd_hdr.icmp6_type = ND_NEIGHBOR_ADVERT;
	na->nd_hdr.icmp6_data[0] = flags;
	na->nd_target = *target;
	if (include_tlla) {
		auto *o = reinterpret_cast<struct nd_opt_lladdr *>(na + 1);
		o->hdr.nd_opt_type = ND_OPT_TARGET_LINKADDR;
		o->hdr.nd_opt_len = 1;
		memcpy(o->addr, own, 6);
	}
	set_cksum(m, (int)sizeof(struct ip6_hdr), len);
	icmp6_out_count(ND_NEIGHBOR_ADVERT);
	return send_on(iff, m, dst_mac);
}

void nd6_ns_input(struct mbuf *m, int off, int len)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
	struct ip6_hdr *ip6 = hdr(m);
	struct in6_addr src = ip6->ip6_src, dst = ip6->ip6_dst;
	const auto *ns = reinterpret_cast<const struct nd_neighbor_msg *>(mtod(m, uint8_t *) + off);
	struct in6_addr target = ns->nd_target;
	if (iff == nullptr || !in6_ether_family(iff)) {
		m_freem(m);
		return;
	}
	if (ip6->ip6_hlim != 255) {
		if (nd6_debug)
			log(LOG_ERR, "nd6_ns_input: invalid hlim (%d) from %s to %s on %s\n", ip6->ip6_hlim, ip6_sprintf(&src),
			    ip6_sprintf(&dst), iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "");
		bad(m, ICMP6S_BAD_NS, "nd6_ns_input: src=%s\n", &src);
		return;
	}
	bool dad = in6_is_unspecified(&src);
	if (dad && !in6_is_solicited_node(&dst)) {
		bad(m, ICMP6S_BAD_NS, "nd6_ns_input: bad DAD packet (wrong ip6 dst)%s\n", nullptr);
		return;
	}
	if (in6_is_multicast(&target)) {
		bad(m, ICMP6S_BAD_NS, "nd6_ns_input: bad NS target (multicast) %s\n", &target);
		return;
	}
	struct nd6_opts opts;
	if (!message_options(m, ns + 1, len - (int)sizeof(*ns), "nd6_ns_input", &opts))
		return;
	// The option lives in the packet, which goes before the answer.
	uint8_t mac[6];
	const uint8_t *lladdr = lladdr_of(opts.opt[ND_OPT_SOURCE_LINKADDR]);
	if (lladdr != nullptr) {
		memcpy(mac, lladdr, 6);
		lladdr = mac;
	}
	if (dad && opts.opt[ND_OPT_SOURCE_LINKADDR] != nullptr) {
		bad(m, ICMP6S_BAD_NS, "nd6_ns_input: bad DAD packet (link-layer address option)%s\n", nullptr);
		return;
	}
	if (!dad && in6_is_multicast(&dst) && opts.opt[ND_OPT_SOURCE_LINKADDR] == nullptr) {
		bad(m, ICMP6S_BAD_NS,
		    "nd6_ns_input: bad NS packet (link-layer address option is must with multicast destination)%s\n", nullptr);
		return;
	}
	struct in6_ifa *owned = in6_ifa_of(iff, &target);
	if (owned == nullptr || (owned->ia6_state & (IN6A_DUPLICATED | IN6A_TENTATIVE))) {
		m_freem(m);
		return;
	}
	uint8_t router = ip6_forwarding ? ND_NA_FLAG_ROUTER : 0;
	bool mcast = in6_is_multicast(&dst);
	m_freem(m);
	if (dad) {
		(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &target,
		    (uint8_t)(router | (mcast ? ND_NA_FLAG_OVERRIDE : 0)), mcast, nullptr);
		return;
	}
	// Learning the solicitor makes the host route the answer leaves by; a
	// solicitor off every subnet of the family is answered at its MAC.
	bool direct = false;
	if (nd6_cache_lladdr(iff, &src, lladdr, ND_NEIGHBOR_SOLICIT) == nullptr) {
		if (lladdr == nullptr && nd6_lookup(iff, &src) == nullptr)
			return;
		direct = lladdr != nullptr;
	}
	(void)nd6_na_output(iff, &src, &target,
	    (uint8_t)(ND_NA_FLAG_SOLICITED | router | (mcast ? ND_NA_FLAG_OVERRIDE : 0)), mcast, direct ? mac : nullptr);
}

void nd6_na_input(struct iff_t *iff, struct mbuf *m, int off, int len)
{
	struct ip6_hdr *ip6 = hdr(m);
	struct in6_addr src = ip6->ip6_src, dst = ip6->ip6_dst;
	const auto *na = reinterpret_cast<const struct nd_neighbor_msg *>(mtod(m, uint8_t *) + off);
	struct in6_addr target = na->nd_target;
	uint8_t flags = na->nd_hdr.icmp6_data[0];
	if (!in6_ether_family(iff)) {
		m_freem(m);
		return;
	}
	if (ip6->ip6_hlim != 255) {
		if (nd6_debug)
			log(LOG_ERR, "nd6_na_input: invalid hlim (%d) from %s to %s on %s\n", ip6->ip6_hlim, ip6_sprintf(&src),
			    ip6_sprintf(&dst), iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "");
		icmp6stat.c[ICMP6S_BAD_NA]++;
		m_freem(m);
		return;
	}
	if (in6_is_multicast(&target)) {
		bad(m, ICMP6S_BAD_NA, "nd6_na_input: invalid target address %s\n", &target);
		return;
	}
	if ((flags & ND_NA_FLAG_SOLICITED) && in6_is_multicast(&dst)) {
		bad(m, ICMP6S_BAD_NA, "nd6_na_input: a solicited adv is multicasted%s\n", nullptr);
		return;
	}
	struct nd6_opts opts;
	if (!message_options(m, na + 1, len - (int)sizeof(*na), "nd6_na_input", &opts))
		return;
	const uint8_t *tlla = lladdr_of(opts.opt[ND_OPT_TARGET_LINKADDR]);
	uint8_t mac[6];
	if (tlla != nullptr)
		memcpy(mac, tlla, 6);
	m_freem(m);
	// Another node claims one of ours: nothing of ours changes.
	if (in6_ifa_of(iff, &target) != nullptr)
		return;
	struct ndnh *nn = nd6_lookup(iff, &target);
	if (nn == nullptr || nn->nn_rnh.rnh_type == RNH_DISCARD)
		return;
	nd6_na_update(nn, tlla != nullptr ? mac : nullptr, flags);
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_DECL(_net_inet6_icmp6);
SYSCTL_OPAQUE(_net_inet6_icmp6, OID_AUTO, stats, CTLFLAG_RD, &icmp6stat, sizeof(icmp6stat), "S,icmp6stat",
    "ICMPv6 statistics");
SYSCTL_OPAQUE(_net_inet6_ip6, OID_AUTO, stats, CTLFLAG_RD, &ip6stat, sizeof(ip6stat), "S,ip6stat", "IPv6 statistics");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, hlim, CTLFLAG_RW, &ip6_defhlim, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ipv6forwarding, CTLFLAG_RW, &ip6_forwarding, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, use_deprecated, CTLFLAG_RW, &ip6_use_deprecated, 0, "");
