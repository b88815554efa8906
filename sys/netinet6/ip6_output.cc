// IPv6 output: the route and next hop of a locally sent packet, its
// checks, and the services the media output procedures use: the path MTU
// of a destination and fragmentation with the link header in front of
// every fragment.
#include "sys/mbuf.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/net/route/rt_cos.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int ip6_pmtu_discovery = 1;
int ip6_defmcasthlim = 1;

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int IPV6_MAXPACKET = 65535;

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

bool private_table(uint16_t tid) { return tid == 1 || tid == 2 || tid == 36735; }

int fail(struct mbuf *m, int counter, int err)
{
	if (counter >= 0)
		ip6stat.c[counter]++;
	m_freem(m);
	return err;
}

// The host record path-MTU discovery keeps for a destination, or null.
struct rtentry *host_record(struct rtb *rtb, const struct in6_addr *dst)
{
	struct rtentry *rt = ip6_rtfind(dst, RTT_CLONE, 0, RMX_KIND_SOCKET, 0, rtb);
	return rt_metrics(rt) != nullptr ? rt : nullptr;
}

// Bytes of an extension header as the sender gave it: (second byte + 1) x 8.
int ext_bytes(const uint8_t *h) { return h != nullptr ? (h[1] + 1) * 8 : 0; }

// The sender's extension headers in the order they leave, and the next
// header that names each.
constexpr int NEXT = 4;
constexpr uint8_t ext_proto[NEXT] = { IPPROTO_HOPOPTS, IPPROTO_DSTOPTS, IPPROTO_ROUTING, IPPROTO_DSTOPTS };
constexpr int EXT_RTHDR = 2;

// IPsec output failed and took the packet. The caller hears every error:
// a packet dropped is never reported sent.
int ipsec6_output_error(int e)
{
	if (e == EHOSTUNREACH)
		ip6stat.c[IP6S_NOROUTE]++;
	else if (e != EMSGSIZE && e != ENOMEM && e != ENETUNREACH && e != ENOBUFS)
		log(LOG_ERR, "ip6_output (ipsec): error code %d\n", e);
	return e;
}

void ext_sources(const struct ip6_pktopts *o, const uint8_t *src[NEXT])
{
	src[0] = o->ip6po_hbh;
	// Options for the routing header's hops only go with one.
	src[1] = o->ip6po_rthdr != nullptr ? o->ip6po_dest1 : nullptr;
	src[2] = o->ip6po_rthdr;
	src[3] = o->ip6po_dest2;
}

void free_exts(struct mbuf *ext[NEXT])
{
	for (int i = 0; i < NEXT; i++)
		if (ext[i] != nullptr)
			m_freem(ext[i]);
}

// Type 0: the packet goes to the first listed address; the rest move up
// and the final destination is listed last.
int route_by_rthdr(struct ip6_hdr *ip6, struct mbuf *rm)
{
	uint8_t *p = mtod(rm, uint8_t *);
	auto *rh = reinterpret_cast<struct ip6_rthdr *>(p);
	if (rh->ip6r_type != 0)
		return EINVAL;
	int n = rh->ip6r_segleft;
	constexpr int LIST = 8;   // the addresses follow 4 reserved bytes
	if (n == 0)
		return 0;
	if (LIST + n * (int)sizeof(struct in6_addr) > rm->m_len)
		return EINVAL;
	uint8_t *list = p + LIST;
	struct in6_addr final = ip6->ip6_dst;
	memcpy(&ip6->ip6_dst, list, sizeof(struct in6_addr));
	memmove(list, list + sizeof(struct in6_addr), (size_t)(n - 1) * sizeof(struct in6_addr));
	memcpy(list + (size_t)(n - 1) * sizeof(struct in6_addr), &final, sizeof(struct in6_addr));
	return 0;
}

constexpr int PACKET_TAG_LT_EXEMPT = 31, PACKET_TAG_DSCP = 63;

// The traffic class takes the DSCP, the ECN bits become 0.
void write_dscp(struct ip6_hdr *ip6, uint8_t dscp)
{
	uint32_t flow = be32dec(ip6->ip6_vfc);
	flow = (flow & ~0x0ff00000u) | ((uint32_t)(dscp & 0x3f) << 22);
	be32enc(ip6->ip6_vfc, flow);
}

constexpr uint32_t IFL_LOOPBACK_UNIT = 0x8;
// Family flag bits 2 and 3: the family cannot send.
constexpr uint64_t IFF_F_HARD_DOWN = 0x4, IFF_F_LINK_DOWN = 0x8;

bool in6_is_ifacelocal_mcast(const struct in6_addr *a) { return in6_is_multicast(a) && (a->s6_addr[1] & 0x0f) == 1; }

struct ifl_t *loopback_unit(void)
{
	struct ifd_t *lo = if_loop_device();
	return lo != nullptr ? ifl_find(lo, 0) : nullptr;
}

bool is_loopback_unit(const struct ifl_t *ifl)
{
	return (ifl->ifl_flags & IFL_LOOPBACK_UNIT) || (ifl->ifl_dev != nullptr && ifl->ifl_dev == if_loop_device());
}

// The unit the sender names for a group's packet (a packet-info unit in
// the options first), or null.
struct ifl_t *multicast_unit(struct mbuf *m, const struct ip6_pktopts *opt)
{
	uint32_t idx = m->m_pkthdr.fwdidx;
	if (opt != nullptr && opt->ip6po_pktinfo != nullptr && opt->ip6po_pktinfo->ipi6_ifindex != 0)
		idx = opt->ip6po_pktinfo->ipi6_ifindex;
	return idx != 0 ? ifl_get_by_index(idx) : nullptr;
}

// Without one, the unit of the group's route.
struct ifl_t *group_route_unit(struct mbuf *m, struct rtb *rtb)
{
	struct rtentry *rt = ip6_rtlookup(IP6_MATCH_FWD, hdr(m), 0, rtb);
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

// A socket asking for its hop limit to go into label paths marks its
// packets once.
void tag_propagate_hlim(struct mbuf *m, const struct inpcb *inp)
{
	if (inp == nullptr || inp->inp_socket == nullptr || !(inp->inp_socket->so_options & SO_FLAG200000) ||
	    m_tag_find(m, PACKET_TAG_KEEP_TTL, nullptr) != nullptr)
		return;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_KEEP_TTL, 1, M_NOWAIT);
	if (t == nullptr) {
		log(LOG_ERR, "%s: PROPAGATE_TTL tag alloc failed for packet\n", "ip6_output");
		return;
	}
	*static_cast<uint8_t *>(m_tag_data(t)) = 0;
	m_tag_prepend(m, t);
}

// A sender that names the link address goes straight to its family's link
// output: a group packet through the sender's unit (the one chosen for
// it), with no address; a unicast one with its next hop's.
int direct_output(struct mbuf *m, struct iff_t *iff, struct rnh_t *nh)
{
	struct iffp6_ndoutput_args a = { nullptr, m, 0, nullptr, &hdr(m)->ip6_dst };
	if (!(m->m_flags & M_MCAST6)) {
		// a subnet's next hop stands for the neighbour's entry
		struct ndnh *nn = nh != nullptr && nd6_is_entry(nh) ? ndnh_of(nh) : nd6_lookup(iff, a.dst);
		if (nn != nullptr && nn->nn_have_mac) {
			a.lladdr_len = ETHER_ADDR_LEN;
			a.lladdr = nn->nn_mac;
		}
	}
	a.ifl = iff->iff_ifl;
	iff_proc_t out = iffp6_slot(iff, IFFP6_NDOUTPUT);
	// a unicast packet goes only to a neighbour already met
	if (out == nullptr || (!(m->m_flags & M_MCAST6) && a.lladdr == nullptr)) {
		m_freem(m);
		ip6stat.c[IP6S_NOROUTE]++;
		return EHOSTUNREACH;
	}
	int e = out(iff, &a, 0);
	if (e == EHOSTUNREACH)
		ip6stat.c[IP6S_NOROUTE]++;
	return e;
}

// The sender's hop-by-hop options are checked as a receiver would check
// them; a refused option has consumed the packet.
int hopopts_output(struct mbuf *m, const struct mbuf *hbh, const struct iff_t *iff)
{
	m->m_flags |= M_LOOP6;
	m->m_pkthdr.rcvidx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : null_ifl_idx;
	int rtalert = -1;
	uint32_t jumbo = 0;
	if (ip6_process_hopopts(m, mtod(hbh, const uint8_t *) + 2, hbh->m_len - 2, &rtalert, &jumbo) < 0)
		return EINVAL;
	m->m_flags &= ~M_LOOP6;
	m->m_pkthdr.rcvidx = null_ifl_idx;
	return 0;
}

// With secure neighbour discovery, router and neighbour messages an ICMPv6
// socket sends from no address or an autogenerated one go to the daemon
// to be signed; true when it has the packet.
bool secure_nd_output(struct mbuf *m, const struct inpcb *inp, struct iff_t *iff, const struct rnh_t *nh)
{
	if (inp == nullptr || inp->inp_ip_p != IPPROTO_ICMPV6 || nd6_secure_mode == 0)
		return false;
	const struct in6_addr src = hdr(m)->ip6_src;
	if (!in6_is_unspecified(&src) && !nd6_snd_is_autogenerated(iff, &src))
		return false;
	int nxt = -1;
	int off = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
	uint8_t type = 0;
	if (off < 0 || nxt != IPPROTO_ICMPV6 || off >= m->m_pkthdr.len)
		return false;
	m_copydata(m, off, 1, &type);
	if (type < ND_ROUTER_SOLICIT || type > ND_REDIRECT)
		return false;
	const struct in6_ifa *ia = in6_ifa_of(iff, &src);
	m->m_pkthdr.rcvidx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : null_ifl_idx;
	// A group's message has no next hop: the daemon sends it to the
	// group's address.
	uint8_t g[6];
	if (nh == nullptr)
		in6_multicast_mac(&hdr(m)->ip6_dst, g);
	(void)nd6_sendto_daemon(m, (uint32_t)off, ND6_SND_F_OUT | (nh != nullptr ? ND6_SND_F_NHIDX : 0),
	    nh == nullptr ? 6 : 0, nh == nullptr ? g : nullptr, nh, ia != nullptr ? ia->ia6_snd_params : nullptr,
	    null_ifl_idx, nullptr);
	return true;
}

// A unicast packet whose packet-info names another unit than its route's
// leaves by that unit's own match of the destination: false when there is
// none.
bool pktinfo_route(const struct ip6_pktopts *opt, struct rtentry **rt, const struct in6_addr *dst)
{
	uint32_t want = opt != nullptr && opt->ip6po_pktinfo != nullptr ? opt->ip6po_pktinfo->ipi6_ifindex : 0;
	const struct iff_t *iff = (*rt)->rt_nh != nullptr ? (*rt)->rt_nh->rnh_iff : nullptr;
	if (want == 0 || (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_index == want) ||
	    (iff != nullptr && (iff->iff_flags & IFF_F_LINK_DOWN)))
		return true;
	struct iff_t *named = iff_get_by_index(AF_INET6_FAMILY, want);
	*rt = named != nullptr ? ip6_rtmatch(IP6_MATCH_FWD, dst, want, rt_table_get(AF_INET6_FAMILY, named->iff_rtbid))
			       : nullptr;
	return *rt != nullptr;
}

// Output flag asking for the unit's own routes only, as for a
// link-local destination (a socket's SO_DONTROUTE passes it).
constexpr int IP6_OUT_SCOPED = SO_DONTROUTE;
// Media and device types whose families make their own neighbours.
constexpr uint8_t MEDIA_OWN_NEIGHBOURS = 26;
constexpr uint16_t PORT_OWN_NEIGHBOURS = 146;

bool makes_own_neighbours(const struct iff_t *f)
{
	const struct ifd_t *d = f->iff_ifl != nullptr ? f->iff_ifl->ifl_dev : nullptr;
	if (d != nullptr && (d->ifd_media.ifm_type == MEDIA_OWN_NEIGHBOURS || d->ifd_media.ifm_porttype == PORT_OWN_NEIGHBOURS))
		return true;
	// A replica takes its neighbours from the master, but for a family of
	// a private unit, which the master does not replicate.
	return (f->iff_flags & IFF_F_UNNUMBERED) && (!rnh_is_replicated() || (f->iff_kflags & IFF_KF_PRIVATE));
}

// A scoped destination with no route on the sender's unit: a family that
// makes its own neighbours is asked for one; null when there is none.
struct rnh_t *neighbour_on_unit(uint32_t unit, const struct in6_addr *dst)
{
	struct iff_t *f = unit != null_ifl_idx ? iff_get_by_index(AF_INET6_FAMILY, unit) : nullptr;
	iff_proc_t req = f != nullptr ? iffp_slot(f, IFFP_NHREQUEST) : nullptr;
	if (req == nullptr || !makes_own_neighbours(f))
		return nullptr;
	struct sockaddr_in6 sa = {};
	sa.sin6_len = sizeof(sa);
	sa.sin6_family = AF_INET6_FAMILY;
	sa.sin6_addr = *dst;
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = { rt_table_get(AF_INET6_FAMILY, f->iff_rtbid), RNH_UNICAST, 0, 0,
		reinterpret_cast<const uint8_t *>(&sa), 0, unit, 0, nullptr, nullptr, &nh };
	return req(f, &a, 0) == 0 ? nh : nullptr;
}

// A counting route match and the next hop a packet leaves by hear of it.
void count_route(struct rtentry *rt, int len)
{
	if (rt == nullptr || !(rt->rt_flags & RTF_STATS))
		return;
	uint32_t *s = rt_stats(rt);
	uint64_t bytes = ((uint64_t)s[1] << 32 | s[0]) + (uint64_t)len;
	uint64_t pkts = ((uint64_t)s[3] << 32 | s[2]) + 1;
	s[0] = (uint32_t)bytes;
	s[1] = (uint32_t)(bytes >> 32);
	s[2] = (uint32_t)pkts;
	s[3] = (uint32_t)(pkts >> 32);
}

void free_list(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *next = m->m_nextpkt;
		m_freem(m);
		m = next;
	}
}

} // namespace

int ip6_optlen(const struct inpcb *inp)
{
	auto *o = inp != nullptr ? static_cast<const struct ip6_pktopts *>(inp->in6p_outputopts) : nullptr;
	if (o == nullptr)
		return 0;
	const uint8_t *src[NEXT];
	ext_sources(o, src);
	int len = 0;
	for (int i = 0; i < NEXT; i++)
		len += ext_bytes(src[i]);
	return len;
}

int ip6_copyexthdr(struct mbuf **mp, const uint8_t *h, int len)
{
	*mp = nullptr;
	if (len < 0 || len > MCLBYTES)
		return ENOBUFS;
	struct mbuf *m = len > MLEN ? m_getcl(M_NOWAIT, MT_DATA, 0) : m_get(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	if (h != nullptr)
		memcpy(mtod(m, uint8_t *), h, (size_t)len);
	m->m_len = len;
	*mp = m;
	return 0;
}

int ip6_insert_jumbo(struct mbuf **hbh, int *plen)
{
	// A new header is its 2 bytes and the option; an old one grows by a
	// 2-byte pad and the option, so the option's value stays 4n+2 aligned.
	constexpr int GROW = 8, MAXHDR = 256 * 8;
	const struct mbuf *old = *hbh;
	int at = old != nullptr ? old->m_len + 2 : 2;
	int len = old != nullptr ? old->m_len + GROW : GROW;
	if (len > MAXHDR)
		return EMSGSIZE;
	struct mbuf *n = nullptr;
	if (ip6_copyexthdr(&n, nullptr, len) != 0)
		return ENOBUFS;
	uint8_t *p = mtod(n, uint8_t *);
	memset(p, 0, (size_t)len);
	if (old != nullptr) {
		memcpy(p, mtod(old, const uint8_t *), (size_t)old->m_len);
		p[old->m_len] = IP6OPT_PADN;
	}
	p[1] = (uint8_t)(len / 8 - 1);
	*plen += GROW;
	p[at] = IP6OPT_JUMBO;
	p[at + 1] = IP6OPT_JUMBO_LEN - 2;
	be32enc(p + at + 2, (uint32_t)*plen);
	if (old != nullptr)
		m_freem(*hbh);
	*hbh = n;
	return 0;
}

int ip6_splithdr(struct mbuf *m, struct mbuf **mp)
{
	*mp = m;
	if (m->m_len <= HDR)
		return 0;
	(void)mbuf_throttle(M_NOWAIT, MT_DATA);
	struct mbuf *mh = m_gethdr(M_NOWAIT, MT_DATA);
	if (mh == nullptr) {
		m_freem(m);
		*mp = nullptr;
		return ENOBUFS;
	}
	m_move_pkthdr(mh, m);
	// At the end of the buffer: the room before it is for link headers.
	mh->m_data = mh->m_pktdat + MHLEN - HDR;
	memcpy(mtod(mh, uint8_t *), mtod(m, uint8_t *), HDR);
	mh->m_len = HDR;
	m->m_data += HDR;
	m->m_len -= HDR;
	mh->m_next = m;
	*mp = mh;
	return 0;
}

void set_local_traffic_ip6_dscp_bits(struct mbuf *m, struct ip6_hdr *ip6, const struct inpcb *inp)
{
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_DSCP, nullptr); t != nullptr && t->m_tag_len >= 1) {
		write_dscp(ip6, *static_cast<const uint8_t *>(m_tag_data(t)));
		return;
	}
	int dscp = -1;
	if ((cos_lt_feature_status & 1) && m_tag_find(m, PACKET_TAG_LT_EXEMPT, nullptr) == nullptr)
		dscp = cos_lt_dscp & 0x3f;
	if (inp != nullptr && (inp->inp_flags3 & INP_DSCP_SET))
		dscp = inp->inp_dscp & 0x3f;
	if (dscp >= 0)
		write_dscp(ip6, (uint8_t)dscp);
}

void set_ip6_dscp_ecn_bits(struct mbuf *m, struct ip6_hdr *ip6, const struct inpcb *inp, const struct ip6_pktopts *opt)
{
	set_local_traffic_ip6_dscp_bits(m, ip6, inp);
	if (opt == nullptr || opt->ip6po_tclass < 1)
		return;
	uint32_t flow = be32dec(ip6->ip6_vfc);
	uint32_t tc = (flow >> 20) & 0xff, want = (uint32_t)opt->ip6po_tclass & 0xff;
	if ((tc & 0xfc) == 0)
		tc |= want & 0xfc;
	if ((tc & 0x3) == 0)
		tc |= want & 0x3;
	be32enc(ip6->ip6_vfc, (flow & ~0x0ff00000u) | (tc << 20));
}

int ip6_output(struct mbuf *m, void *opts, struct rtb *rtb, struct rtentry *rt, int flags, void *pcb)
{
	if (m == nullptr)
		return EINVAL;
	if (m->m_len < HDR && (m = m_pullup(m, HDR)) == nullptr)
		return ENOBUFS;
	if (rtb == nullptr)
		rtb = rt_table_get(AF_INET6_FAMILY, 0);
	if (rtb == nullptr)
		return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
	auto *opt = static_cast<const struct ip6_pktopts *>(opts);
	auto *inp = static_cast<const struct inpcb *>(pcb);
	tag_propagate_hlim(m, inp);
	// Each of the sender's extension headers in a buffer of its own, so
	// that the routing header can be rewritten and the sticky ones stay.
	// A socket (or TCP time-wait record) with SA bindings: its packet
	// leaves through the SA its binding names, in clear only where the
	// bindings allow it.
	struct ipsec_sadb_entry *sa = nullptr;
	int is_tw = 0;
	if (void *rec = ipsec_get_gen_so_from_mbuf(m, &is_tw)) {
		ipsec_set_gen_so_in_mbuf(m, nullptr, is_tw);
		void *tree = is_tw ? tcp_tw_sainfo(rec) : static_cast<struct socket *>(rec)->so_sainfo;
		int allowed = 1;
		const struct ip6_hdr *h = hdr(m);
		sa = ipsec_find_sa_in_so_gen(tree, reinterpret_cast<const uint8_t *>(&h->ip6_src),
		    reinterpret_cast<const uint8_t *>(&h->ip6_dst), m->m_pkthdr.fwdidx, rtb->rtb_id, AF_INET6, &allowed);
		if (!allowed) {
			m_freem(m);
			return ECONNREFUSED;
		}
	}
	struct mbuf *ext[NEXT] = {};
	int extlen = 0;
	if (opt != nullptr) {
		const uint8_t *src[NEXT];
		ext_sources(opt, src);
		for (int i = 0; i < NEXT; i++) {
			if (src[i] == nullptr)
				continue;
			if (ip6_copyexthdr(&ext[i], src[i], ext_bytes(src[i])) != 0) {
				free_exts(ext);
				return fail(m, -1, ENOBUFS);
			}
			extlen += ext[i]->m_len;
		}
	}
	int plen = m->m_pkthdr.len + extlen - HDR;
	const bool jumbo = plen > IPV6_MAXPACKET;
	if ((extlen != 0 || sa != nullptr || jumbo) && ip6_splithdr(m, &m) != 0) {
		free_exts(ext);
		return ENOBUFS;
	}
	// A jumbogram says its length in its hop-by-hop header; it is refused
	// below all the same: no jumbogram leaves this system.
	if (jumbo) {
		if (int e = ip6_insert_jumbo(&ext[0], &plen); e != 0) {
			free_exts(ext);
			return fail(m, -1, e);
		}
	}
	struct ip6_hdr *ip6 = hdr(m);
	be16enc(ip6->ip6_plen, jumbo ? 0 : (uint16_t)plen);
	// The engines' tag; it goes with the packet whatever becomes of it.
	if (ip_output_platform_dependent_pfe_tag_handler != nullptr)
		(void)ip_output_platform_dependent_pfe_tag_handler(m, rtb, rt, flags, pcb, AF_INET6);
	set_ip6_dscp_ecn_bits(m, ip6, inp, opt);
	// Linked behind the fixed header, the last first: each takes over the
	// next header before it.
	for (int i = NEXT - 1; i >= 0; i--) {
		if (ext[i] == nullptr)
			continue;
		mtod(ext[i], struct ip6_ext *)->ip6e_nxt = ip6->ip6_nxt;
		ip6->ip6_nxt = ext_proto[i];
		ext[i]->m_next = m->m_next;
		m->m_next = ext[i];
		m->m_pkthdr.len += ext[i]->m_len;
	}
	if (sa != nullptr && sa->sadbe_mode != IPSEC_SADB_MODE_TUNNEL) {
		// Behind the last unfragmentable header; the ICV sees the routing
		// header as it arrives, its segments all visited.
		struct mbuf *mprev = m;
		uint8_t *nexthdrp = &ip6->ip6_nxt;
		for (int i = 0; i <= EXT_RTHDR; i++)
			if (ext[i] != nullptr) {
				mprev = ext[i];
				nexthdrp = &mtod(ext[i], struct ip6_ext *)->ip6e_nxt;
			}
		uint8_t *segleft = ext[EXT_RTHDR] != nullptr ? mtod(ext[EXT_RTHDR], uint8_t *) + 3 : nullptr;
		const uint8_t saved = segleft != nullptr ? *segleft : 0;
		if (segleft != nullptr)
			*segleft = 0;
		struct ipsec6_out_state state = { m, nullptr, nullptr };
		int tun = 0;
		int e = ipsec6_output_trans(&state, nexthdrp, mprev, sa, flags, &tun);
		if (e != 0)
			return ipsec6_output_error(e);
		m = state.m;
		if (segleft != nullptr)
			*segleft = saved;
		ip6 = hdr(m);
	}
	if (ext[EXT_RTHDR] != nullptr && route_by_rthdr(ip6, ext[EXT_RTHDR]) != 0)
		return fail(m, -1, EINVAL);
	if ((in6_is_unspecified(&ip6->ip6_src) && !(flags & IPV6_UNSPECSRC)) || in6_is_multicast(&ip6->ip6_src))
		return fail(m, IP6S_BADSCOPE, EOPNOTSUPP);
	if (int e = in6_dfw_loop_output(rtb, m); e != 0)
		return e;
	ip6 = hdr(m);
	if (sa != nullptr && sa->sadbe_mode == IPSEC_SADB_MODE_TUNNEL) {
		struct ipsec6_out_state state = { m, nullptr, nullptr };
		if (int e = ipsec6_output_tunnel(&state, sa, flags); e != 0)
			return ipsec6_output_error(e);
		m = state.m;
		ip6 = hdr(m);
		rt = nullptr;
	}
	ip6stat.c[IP6S_LOCALOUT]++;
	struct rnh_t *nh = nullptr;
	struct iff_t *iff = nullptr;
	// A sender naming the layer-2 destination needs no route: the packet
	// leaves by its unit's raw output.
	struct m_tag *l2 = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_L2ADDR, nullptr);
	if (in6_is_multicast(&ip6->ip6_dst)) {
		m->m_flags |= M_MCAST6;
		struct ifl_t *ifl = multicast_unit(m, opt);
		if (in6_is_ifacelocal_mcast(&ip6->ip6_dst)) {
			// Interface-local groups never leave the node.
			if (ifl != nullptr && !is_loopback_unit(ifl)) {
				ip6stat.c[IP6S_BADSCOPE]++;
				return fail(m, IP6S_NOROUTE, ENETUNREACH);
			}
			ifl = loopback_unit();
		} else if (ifl == nullptr) {
			ifl = group_route_unit(m, rtb);
		}
		if (ifl == nullptr)
			return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
		// a unit or device marked unusable for groups sends none
		if (!in_mcast_usable(ifl))
			return fail(m, IP6S_NOROUTE, ENETUNREACH);
		// Nothing is sent at hop limit 0, nor on the loopback unit.
		if (ip6->ip6_hlim == 0 || is_loopback_unit(ifl)) {
			m_freem(m);
			return 0;
		}
		iff = iff_find(ifl, AF_INET6_FAMILY);
		if (iff == nullptr)
			return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
	} else {
		m->m_flags &= ~M_MCAST6;
		if (l2 != nullptr) {
			// the route's family, else the sender's unit's
			struct rnh_t *r = rt != nullptr ? rt->rt_nh : nullptr;
			iff = r != nullptr ? r->rnh_iff : iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.fwdidx);
		} else {
			// Link-local destinations are the sender's unit's.
			bool scoped = (flags & IP6_OUT_SCOPED) || in6_is_linklocal(&ip6->ip6_dst);
			if (rt == nullptr) {
				rt = ip6_rtlookup(scoped ? IP6_MATCH_IF_BCAST : IP6_MATCH_FWD, ip6, m->m_pkthdr.fwdidx, rtb);
				if (rt == nullptr && scoped && (nh = neighbour_on_unit(m->m_pkthdr.fwdidx, &ip6->ip6_dst)) == nullptr)
					return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
			}
			if (nh == nullptr && (rt == nullptr || !pktinfo_route(opt, &rt, &ip6->ip6_dst)))
				return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
			if (nh == nullptr)
				nh = rt->rt_nh;
			// A table next hop sends the lookup on to its table, at
			// most RT_TABLE_NH_DEPTH of them.
			for (int hops = 0; nh != nullptr && nh->rnh_type == RNH_TABLE; hops++) {
				struct rtb *next = hops < RT_TABLE_NH_DEPTH ? rnh_table_target(nh) : nullptr;
				struct rtentry *r =
				    next != nullptr ? ip6_rtmatch(IP6_MATCH_FWD, &ip6->ip6_dst, null_ifl_idx, next) : nullptr;
				nh = r != nullptr ? r->rt_nh : nullptr;
			}
			if (nh == nullptr || nh->rnh_output == nullptr)
				return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
			iff = nh->rnh_iff;
		}
		if (iff == nullptr)
			return fail(m, IP6S_NOROUTE, EHOSTUNREACH);
	}
	if (iff->iff_flags & (IFF_F_HARD_DOWN | IFF_F_LINK_DOWN))
		return fail(m, -1, ENETDOWN);
	if (!in6_is_unspecified(&ip6->ip6_src) && !in6_addr_is_ready(iff, &ip6->ip6_src))
		return fail(m, -1, EADDRNOTAVAIL);
	if (ext[0] != nullptr)
		if (int e = hopopts_output(m, ext[0], iff); e != 0)
			return e;
	count_route(rt, m->m_pkthdr.len);
	if ((iff->iff_mtu != 0 && iff->iff_mtu < IN6_MIN_MTU) || be16dec(ip6->ip6_plen) == 0)
		return fail(m, -1, EMSGSIZE);
	// A sender that forbids fragments is told what the path cannot carry.
	if (opt != nullptr && (opt->ip6po_flags & IP6PO_DONTFRAG)) {
		uint8_t atomic = 0;
		if (ip6_getpmtu(iff, m, &atomic) < (uint32_t)m->m_pkthdr.len)
			return fail(m, -1, EMSGSIZE);
	}
	if (l2 != nullptr) {
		int e = ip_l2addr_output(iff, m, l2);
		if (e == EHOSTUNREACH)
			ip6stat.c[IP6S_NOROUTE]++;
		return e;
	}
	// The family's output filter, where the kernel applies it.
	uint32_t filter = 0;
	if (in6_filters_apply(iff, ip6->ip6_hlim) && in6_dfw_output_filter(iff, &filter)) {
		int v = in6_dfw_match(filter, m, iff, nullptr, 1, 0, 0);
		if (v == DFW_REJECT)
			return 0;
		if (v != DFW_ACCEPT) {
			m_freem(m);
			return v == DFW_POLICED ? ECANCELED : EACCES;
		}
		ip6 = hdr(m);
	}
	if (nh != nullptr) {
		nh->rnh_pkts++;
		nh->rnh_bytes += (uint64_t)m->m_pkthdr.len;
	}
	if (nh != nullptr && nh->rnh_type == IN_NH_LOCAL && nh->rnh_output == ip6_input) {
		if (m->m_pkthdr.rcvidx == 0) {
			struct ifl_t *l = ifl_local_find(nh->rnh_rtb_index);
			if (l == nullptr)
				return fail(m, IP6S_NOROUTE, ENOENT);
			m->m_pkthdr.rcvidx = l->ifl_index;
		}
		return ip6_local_input(m, nh);
	}
	if (secure_nd_output(m, inp, iff, nh))
		return 0;
	if (opt != nullptr && (opt->ip6po_flags & IP6PO_L2DIRECT))
		return direct_output(m, iff, nh);
	if (nh == nullptr) {
		uint8_t g[6];
		in6_multicast_mac(&ip6->ip6_dst, g);
		return in6_ether_output_to(iff, m, g);
	}
	if (!rnh_is_private(nh) && nh->rnh_type != RNH_DISCARD && nh->rnh_type != IN_NH_REJECT) {
		ip6stat.c[IP6S_FWDPKTS]++;
		ip6stat.c[IP6S_FWDBYTES] += (uint64_t)m->m_pkthdr.len;
	}
	int e = nh->rnh_type == RNH_RESOLVE ? rtr_output(nh, m, 2) : nd6_output(iff, nh, m, RNH_OUT_LOCAL);
	if (e == EHOSTUNREACH)
		ip6stat.c[IP6S_NOROUTE]++;
	return e;
}

uint32_t ip6_getpmtu(struct iff_t *iff, struct mbuf *m, uint8_t *atomic)
{
	*atomic = 0;
	if (!ip6_pmtu_discovery)
		return IN6_MIN_MTU;
	if (iff == nullptr) {
		log(LOG_ERR, "%s: Failed to fetch rtb\n", "ip6_getpmtu");
		return IN6_MIN_MTU;
	}
	uint32_t mtu = iff->iff_mtu;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid);
	if (rtb == nullptr) {
		log(LOG_ERR, "%s: Failed to fetch rtb\n", "ip6_getpmtu");
		return mtu;
	}
	if (private_table(iff->iff_rtbid) || m->m_len < HDR)
		return mtu;
	const struct in6_addr dst = hdr(m)->ip6_dst;
	struct rtentry *rt = host_record(rtb, &dst);
	// Most destinations have no record: the family's MTU, quietly.
	if (rt == nullptr)
		return mtu;
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_LOCAL)
		return mtu;
	struct rt_metrics_t *r = rt_metrics(rt);
	uint32_t stored = r->rmx_mtu;
	if (stored > mtu) {
		uint32_t lower = mtu;
		if (in6_adjust_mtu(rt, &lower, 1)) {
			log(LOG_INFO, "MTU for %s reduced to %u\n", ip6_sprintf(&dst), lower);
			if (iff->iff_ifl != nullptr)
				log(LOG_DEBUG, "MTU for %s reduced from %lu to %u on ifl idx %x\n", ip6_sprintf(&dst),
				    (unsigned long)stored, lower, iff->iff_ifl->ifl_index);
			stored = lower;
		}
	}
	if (r->rmx_flags & RMXF_ATOMIC_FRAG)
		*atomic = 1;
	r->rmx_basemtu = mtu > IN6_MIN_MTU ? mtu : IN6_MIN_MTU;
	if (stored == 0) {
		log(LOG_WARNING, "%s: Invalid Stored MTU", "ip6_getpmtu");
		return mtu;
	}
	return stored;
}

int ip6_fragment(struct mbuf *m, uint32_t mtu, uint8_t hdrlen, const uint8_t *lhdr, struct mbuf **list)
{
	*list = nullptr;
	int total = m->m_pkthdr.len;
	if (total < HDR) {
		m_freem(m);
		return EINVAL;
	}
	// The unfragmentable part: the fixed header and the hop-by-hop,
	// destination-options and routing headers behind it.
	int unfrag = HDR, last_nxt_at = 6;
	uint8_t nxt = 0;
	m_copydata(m, 6, 1, &nxt);
	while ((nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_DSTOPTS || nxt == IPPROTO_ROUTING) && unfrag + 2 <= total) {
		struct ip6_ext e;
		m_copydata(m, unfrag, 2, &e);
		int len = (e.ip6e_len + 1) * 8;
		if (unfrag + len > total)
			break;
		last_nxt_at = unfrag;
		unfrag += len;
		nxt = e.ip6e_nxt;
	}
	uint32_t room = mtu < 65535 ? mtu : 65535;
	int size = (int)room - unfrag - (int)sizeof(struct ip6_frag);
	size = size > 0 ? size & ~7 : 0;
	ip6stat.c[IP6S_FRAGMENTED]++;
	if (size <= 7) {
		ip6stat.c[IP6S_CANTFRAG]++;
		m_freem(m);
		return EMSGSIZE;
	}
	uint32_t ident = ip6_randomid();
	struct mbuf *first = nullptr, *last = nullptr;
	for (int off = 0; unfrag + off < total; off += size) {
		int len = total - unfrag - off < size ? total - unfrag - off : size;
		bool more = unfrag + off + len < total;
		int lead = hdrlen + unfrag + (int)sizeof(struct ip6_frag);
		if (lead > MCLBYTES) {
			free_list(first);
			m_freem(m);
			return EMSGSIZE;
		}
		struct mbuf *f = lead <= MHLEN ? m_gethdr(M_NOWAIT, MT_DATA) : m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
		struct mbuf *data = f != nullptr ? m_copym(m, unfrag + off, len, M_NOWAIT) : nullptr;
		if (f == nullptr || data == nullptr) {
			if (f != nullptr)
				m_freem(f);
			ip6stat.c[IP6S_ODROPPED]++;
			free_list(first);
			m_freem(m);
			return ENOBUFS;
		}
		uint8_t *p = mtod(f, uint8_t *);
		memcpy(p, lhdr, hdrlen);
		m_copydata(m, 0, unfrag, p + hdrlen);
		p[hdrlen + last_nxt_at] = IPPROTO_FRAGMENT;
		be16enc(p + hdrlen + 4, (uint16_t)(unfrag - HDR + (int)sizeof(struct ip6_frag) + len));
		auto *fh = reinterpret_cast<struct ip6_frag *>(p + hdrlen + unfrag);
		fh->ip6f_nxt = nxt;
		fh->ip6f_reserved = 0;
		be16enc(fh->ip6f_offlg, (uint16_t)(off | (more ? IP6F_MORE_FRAG : 0)));
		be32enc(fh->ip6f_ident, ident);
		f->m_len = lead;
		f->m_next = data;
		f->m_pkthdr.len = lead + len;
		f->m_flags |= m->m_flags & M_COPYFLAGS & ~M_RDONLY;
		f->m_pkthdr.rcvidx = m->m_pkthdr.rcvidx;
		f->m_pkthdr.fwdidx = m->m_pkthdr.fwdidx;
		ip6_nhidx_set(f, ip6_nhidx(m));
		ip6stat.c[IP6S_OFRAGMENTS]++;
		if (last != nullptr)
			last->m_nextpkt = f;
		else
			first = f;
		last = f;
	}
	// every fragment carries the engines' tag of the packet, with its own length
	if (ip_fragment_platform_dependent_pfe_tag_handler != nullptr) {
		struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_PFE_META, nullptr);
		bool whole = t != nullptr && t->m_tag_len >= (int)sizeof(struct pfe_tag);
		ip_fragment_platform_dependent_pfe_tag_handler(first, hdrlen, AF_INET6, whole ? m_tag_data(t) : nullptr);
	}
	m_freem(m);
	*list = first;
	return 0;
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, path_mtu_discovery, CTLFLAG_RW, &ip6_pmtu_discovery, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, defmcasthlim, CTLFLAG_RW, &ip6_defmcasthlim, 0, "");

// ---- Outputs of the receive, reject and prohibit next hops ----

namespace {

constexpr uint64_t IFF_F_RECV_ANY_UNIT = 1ull << 31;
constexpr uint32_t RTF_RECV_ANY_UNIT = 0x200;

bool delivers_here(const struct rnh_t *nh)
{
	return nh != nullptr && (nh->rnh_type == IN_NH_RECV || nh->rnh_type == 11 || nh->rnh_type == 12);
}

} // namespace

int in6_reject_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	// only received packets are answered, and never group ones
	if (m->m_pkthdr.rcvidx == 0 || (m->m_flags & M_MCAST6) || m->m_pkthdr.len < HDR ||
	    (m->m_len < HDR && (m = m_pullup(m, HDR)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		return EHOSTUNREACH;
	}
	if (hdr(m)->ip6_hlim <= 1)
		icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
	else
		icmp6_error(m, ICMP6_DST_UNREACH,
		    nh->rnh_type == IN_NH_REJECT_ADMIN ? ICMP6_DST_UNREACH_ADMIN : ICMP6_DST_UNREACH_ADDR, 0);
	return EHOSTUNREACH;
}

int in6_recv_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EADDRNOTAVAIL;
	uint32_t rcv = m->m_pkthdr.rcvidx;
	if (rcv == 0) {
		m_freem(m);
		return EADDRNOTAVAIL;
	}
	struct rtentry *rt = nh->rnh_rt;
	if (rt == nullptr || rt->rt_owner == 0 || rt->rt_owner == rcv)
		return ip6_input(nh, m, 0);
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, rcv);
	bool any_unit = iff != nullptr && (iff->iff_flags & IFF_F_RECV_ANY_UNIT);
	if (any_unit && (rt->rt_flags & RTF_RECV_ANY_UNIT))
		return ip6_input(nh, m, 0);
	// another route of the prefix: on the receiving unit, or one any unit
	// may receive on, or on an unnumbered family's donor
	uint32_t donor = iff != nullptr && (iff->iff_flags & IFF_F_UNNUMBERED) && iff->iff_unnum != nullptr
	    ? iff->iff_unnum->iff_un_donor_idx
	    : 0;
	struct rtentry *head = rt_first(rt);
	for (struct rtentry *r = head; r != nullptr; r = r->rt_next) {
		if (r->rt_owner == rcv && delivers_here(r->rt_nh))
			return ip6_input(r->rt_nh, m, 0);
		if (any_unit && (r->rt_flags & RTF_RECV_ANY_UNIT) && r->rt_nh != nullptr && r->rt_nh->rnh_type == IN_NH_RECV)
			return ip6_input(nh, m, 0);
	}
	for (struct rtentry *r = donor != 0 ? head : nullptr; r != nullptr; r = r->rt_next)
		if (r->rt_owner == donor && r->rt_nh != nullptr && r->rt_nh->rnh_type == IN_NH_RECV)
			return ip6_input(r->rt_nh, m, 0);
	m_freem(m);
	return EHOSTUNREACH;
}

int ip6_flush(struct mbuf *list, int adjust, int (*send)(void *arg, struct mbuf *m), void *arg)
{
	return ip_flush(list, adjust, send, arg);
}
