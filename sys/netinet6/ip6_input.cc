// The IPv6 domain and input path: every received packet is checked,
// looked up in the route table of its receiving family and given its next
// hop; packets without extension headers go to the dispatch protocol
// (ip6intr), the others through the rate-limited options queue, whose
// handler walks their headers. Local next hops deliver through ip6_input
// and the protocol switch; the others forward after ip6_forward_check.
#include "sys/mbuf.h"
#include "sys/net/tunnel/if_ipip.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/netisr.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rtresolve.h"
#include "sys/net/if/if_stats.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_mcast.h"
#include "sys/netinet6/ip6_mnh.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/raw_ip6.h"
#include "sys/netinet6/tcp6_var.h"
#include "sys/netinet6/udp6_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/interrupt.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

struct ip6stat_t ip6stat;
int ip6_defhlim = 64;
int ip6_hlim_zero_reject = 1;
int allow_v4mapped_packets = 0;
int ip6_hdrnestlimit = 50;
struct ip_inq ip6_optionsQ;
struct ip_inq ip6mismatch_Q;

namespace {

void ip6_init(void);
void ip6intr(struct mbuf *m);

} // namespace

// Its wake-ups are rate limited; the two further limits are the dispatcher's.
struct netisr_handler ip6_nh = {
	"ip6", ip6intr, nullptr, nullptr, nullptr, NETISR_IPV6, 1000, NETISR_POLICY_FLOW, { 0 }, { nullptr },
	NETISR_FLAG_RATELIMIT, { 0, 1000000 }, 500,
};

namespace {

constexpr int IPV6_OPTION_RATE = 10000;
// Mismatches told to the daemons a second; the rest are only freed.
constexpr int IPV6_MISMATCH_RATE = 10;
// The family flag that forbids redirects out of it.
constexpr uint64_t IFF6_NO_REDIRECTS = 0x2;
// What an error about a forwarded packet quotes at most.
constexpr int IP6_ERR_QUOTE = 1232;
constexpr int NHIDX_WORD = 0;
constexpr int HDR = (int)sizeof(struct ip6_hdr);

void *ip6opt_ih;
void *ip6mismatch_ih;
// Drops of packets the dispatcher refused.
uint32_t ip6intr_drops;

int route6_input(struct mbuf **mp, int *offp, int proto);

} // namespace

extern struct domain inet6domain;

// The protocol switch; ip6_inputs holds each row's input routine (the
// IPv6 routines take the offset and give back the next header).
struct protosw inet6sw[] = {
	{ 0, &inet6domain, IPPROTO_IPV6, 0, nullptr, nullptr, nullptr, nullptr, nullptr, ip6_init, nullptr, nullptr,
	    nullptr, &nousrreqs },
	{ SOCK_RAW, &inet6domain, IPPROTO_ICMPV6, PR_ATOMIC | PR_ADDR | PR_LASTHDR, nullptr, nullptr, nullptr,
	    rip6_ctloutput, nullptr, nullptr, nullptr, nullptr, nullptr, &rip6_usrreqs },
	{ 0, &inet6domain, IPPROTO_DSTOPTS, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, &nousrreqs },
	{ 0, &inet6domain, IPPROTO_FRAGMENT, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    frag6_slowtimo, frag6_drain, &nousrreqs },
	{ 0, &inet6domain, IPPROTO_ROUTING, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, &nousrreqs },
	{ SOCK_DGRAM, &inet6domain, IPPROTO_UDP, PR_ATOMIC | PR_ADDR, nullptr, nullptr, udp6_ctlinput, udp_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &udp6_usrreqs },
	{ SOCK_STREAM, &inet6domain, IPPROTO_TCP, PR_CONNREQUIRED | PR_WANTRCVD | PR_IMPLOPCL, nullptr, nullptr,
	    tcp6_ctlinput, tcp_ctloutput, nullptr, nullptr, nullptr, nullptr, tcp_drain, &tcp6_usrreqs },
	// IP-IP over IPv6: the tunnel units' decapsulation routes, else raw sockets.
	{ SOCK_RAW, &inet6domain, IPIP_INNER_IP4, PR_ATOMIC | PR_ADDR, nullptr, nullptr, ipip6_ctlinput, rip6_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &rip6_usrreqs },
	{ SOCK_RAW, &inet6domain, IPIP_INNER_IP6, PR_ATOMIC | PR_ADDR, nullptr, nullptr, ipip6_ctlinput, rip6_ctloutput,
	    nullptr, nullptr, nullptr, nullptr, nullptr, &rip6_usrreqs },
	{ 0, &inet6domain, IPPROTO_AH, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, &nousrreqs },
	{ 0, &inet6domain, IPPROTO_ESP, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	    nullptr, &nousrreqs },
	// Raw sockets of any other protocol; unknown next headers land here.
	{ SOCK_RAW, &inet6domain, 0, PR_ATOMIC | PR_ADDR, nullptr, nullptr, nullptr, rip6_ctloutput, nullptr, nullptr,
	    nullptr, nullptr, nullptr, &rip6_usrreqs },
};
constexpr int INET6SW_ROWS = (int)(sizeof(inet6sw) / sizeof(inet6sw[0]));
constexpr int INET6SW_RAW = INET6SW_ROWS - 1;
ip6_input_t *const ip6_inputs[INET6SW_ROWS] = { nullptr, icmp6_proto_input, dest6_input, frag6_input, route6_input,
	udp6_input, tcp6_input, ipip_ip6_input, ipip_ip6_input, ah6_input, esp6_input, rip6_input };
uint8_t ip6_protox[256];

// The tables of the family are made through the route-table requests, not
// by the domain: attaching makes nothing.
int in6_inithead(void **, int) { return 1; }

struct domain inet6domain = {
	AF_INET6_FAMILY, "internet6", nullptr, nullptr, nullptr, nullptr, inet6sw, &inet6sw[INET6SW_ROWS], nullptr,
	in6_inithead, nullptr, 64, 28, nullptr, nullptr,
};
DOMAIN_SET(inet6);

namespace {

bool started;

void ip6_init(void)
{
	if (started)
		return;
	started = true;
	// Unknown next headers go to the raw sockets.
	for (int p = 0; p < 256; p++)
		ip6_protox[p] = (uint8_t)INET6SW_RAW;
	for (int i = 1; i < INET6SW_RAW; i++)
		ip6_protox[(uint8_t)inet6sw[i].pr_protocol] = (uint8_t)i;
	ip6_optionsQ.ifq_maxlen = 200;
	ip6_optionsQ.ifq_maxbytes = 200000;
	mtx_init(&ip6_optionsQ.ifq_mtx, "ip6_optionsQ", nullptr, MTX_DEF);
	ip6mismatch_Q.ifq_maxlen = 200;
	ip6mismatch_Q.ifq_maxbytes = 200000;
	mtx_init(&ip6mismatch_Q.ifq_mtx, "ip6mismatch_Q", nullptr, MTX_DEF);
	frag6_init();
	icmp6_init();
	mnh_output_register(AF_INET6_FAMILY, ip6_multirt_output);
	rnh_comp_mcast_output_register(AF_INET6_FAMILY, ip6_mc_comp_output);
	netisr_register(&ip6_nh);
	if (swi_add(nullptr, "ip6opt", swi_ip6opt, nullptr, 3, 0, &ip6opt_ih) != 0)
		panic("Could not start IPv6 options handling thread");
	if (swi_add(nullptr, "ip6mismatch", swi_ip6mismatch, nullptr, 4, 0, &ip6mismatch_ih) != 0)
		panic("Could not start IPv6 mismatch handling thread");
}

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

bool private_table(uint16_t tid) { return tid == 1 || tid == 2 || tid == 36735 || tid == 36736; }

bool is_exthdr(int nxt)
{
	return nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_FRAGMENT || nxt == IPPROTO_ESP ||
	    nxt == IPPROTO_AH || nxt == IPPROTO_DSTOPTS;
}

bool v4mapped(const struct in6_addr *a)
{
	for (int i = 0; i < 10; i++)
		if (a->s6_addr[i] != 0)
			return false;
	return a->s6_addr[10] == 0xff && a->s6_addr[11] == 0xff;
}

struct iff_t *rcv_family(const struct mbuf *m) { return iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx); }

struct rnh_t *packet_nh(const struct mbuf *m) { return static_cast<struct rnh_t *>(nhid_lookup_idx(ip6_nhidx(m))); }

bool nh_deleted(const struct rnh_t *nh) { return (nh->rnh_flags & 0x2) != 0; }

// A group this system listens to on the family: all-nodes, or the
// solicited-node group of one of its addresses, of the subnet-router
// anycast address of one of its prefixes, or of an address it answers
// for on another node's behalf (the group's receive route on the unit).
bool listens(struct iff_t *iff, const struct in6_addr *g)
{
	if (in6_equal(g, &in6addr_linklocal_allnodes))
		return true;
	if (!in6_is_solicited_node(g))
		return false;
	if (struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid)) {
		struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 128, g->s6_addr, RTT_IF,
		    iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0, 0, 0);
		if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_RECV)
			return true;
	}
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *ia = ifatoia6(e);
		if (e->ifa_nh[IFA_NH_LOCAL] == nullptr)
			continue;
		bool anycast = ia->ia6_dlen != 0 && ia->ia6_dlen <= IN6_ANYCAST_MAX_PLEN;
		if (memcmp(ia->ia6_addr.s6_addr + 13, g->s6_addr + 13, 3) == 0 ||
		    (anycast && memcmp(ia->ia6_dst.s6_addr + 13, g->s6_addr + 13, 3) == 0))
			return true;
	}
	return false;
}

// The local next hop that delivers the family's group traffic: that of
// any of its addresses (all of them deliver through ip6_input).
struct rnh_t *group_nh(struct iff_t *iff)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_LOCAL] != nullptr)
			return static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_LOCAL]);
	return nullptr;
}

bool local_nh(const struct rnh_t *nh) { return nh->rnh_type == IN_NH_LOCAL && nh->rnh_output == ip6_input; }

// Hands a packet to its next hop: local next hops deliver, the others
// forward once the forwarding check allows it.
void nh_dispatch(struct rnh_t *nh, struct mbuf *m)
{
	if (local_nh(nh) || nh->rnh_type == IN6_NH_MGROUP) {
		(void)nh->rnh_output(nh, m, 0);
		return;
	}
	// drops, refusals and deliveries are no forwarding
	bool no_forward = nh->rnh_type == RNH_DISCARD || nh->rnh_type == IN_NH_REJECT || nh->rnh_type == IN_NH_REJECT_ADMIN ||
	    nh->rnh_type == IN_NH_RECV;
	if (!no_forward && !rnh_is_private(nh)) {
		ip6stat.c[IP6S_FWDPKTS]++;
		ip6stat.c[IP6S_FWDBYTES] += (uint64_t)m->m_pkthdr.len;
	}
	if (!no_forward && !ip6_forward_check(nh, m, 1, nullptr))
		return;
	if (nh->rnh_type == RNH_RESOLVE)
		(void)rtr_output(nh, m, 1);
	else
		(void)nh->rnh_output(nh, m, RNH_OUT_FORWARD);
}

// A packet its route did not expect on the unit it came in on: the
// daemons hear of it from the mismatch queue's handler.
int mismatch_enqueue(struct mbuf *m)
{
	mtx_lock(&ip6mismatch_Q.ifq_mtx);
	if (ip6mismatch_Q.ifq_len >= ip6mismatch_Q.ifq_maxlen ||
	    ip6mismatch_Q.ifq_bytes + (uint32_t)m->m_pkthdr.len > ip6mismatch_Q.ifq_maxbytes) {
		ip6mismatch_Q.ifq_drops++;
		mtx_unlock(&ip6mismatch_Q.ifq_mtx);
		m_freem(m);
		return -1;
	}
	ip_inq_put_locked(&ip6mismatch_Q, m);
	mtx_unlock(&ip6mismatch_Q.ifq_mtx);
	if (netisr_direct)
		swi_ip6mismatch(nullptr);
	else if (ip6mismatch_ih != nullptr)
		swi_sched(ip6mismatch_ih, 0);
	return 1;
}

// The route of a received packet; 0 and the next hop (its index stored in
// the packet), 1 with the packet handed to the mismatch queue, or -1 with
// the packet dropped.
int calculate_route(struct mbuf *m, struct iff_t *iff, struct rnh_t **out, struct rtb *table = nullptr)
{
	struct ip6_hdr *ip6 = hdr(m);
	struct rnh_t *nh = nullptr;
	if (m_tag_locate(m, MTAG_ABI_COMPAT, IP_TAG_TO_LOCAL, nullptr) != nullptr) {
		// host-bound: the table's own stack, whatever the destination
		struct rtb *rtb = ip_iff_rtb(iff);
		nh = rtb != nullptr ? rtb->rtb_input_nh : nullptr;
	} else if (in6_is_multicast(&ip6->ip6_dst)) {
		// the system's own groups, else the group route, whose next hop
		// delivers to the interfaces that joined
		if (listens(iff, &ip6->ip6_dst))
			nh = group_nh(iff);
		else if (struct in6_mgroup_nh *g = in6_mgroup_lookup(ip_iff_rtb(iff), &ip6->ip6_dst))
			nh = &g->gnh;
	} else {
		struct rtb *rtb = table != nullptr ? table : ip_iff_rtb(iff);
		struct rtentry *rt =
		    rtb != nullptr ? ip6_rtlookup(IP6_MATCH_FWD, ip6, 0, rtb) : nullptr;
		// a route bound to another incoming unit
		if (rt != nullptr && (rt->rt_flags & RTF_OWNER_MATCH) && rt->rt_owner != m->m_pkthdr.rcvidx)
			return mismatch_enqueue(m);
		nh = rt != nullptr ? rt->rt_nh : nullptr;
	}
	if (nh == nullptr || nh->rnh_output == nullptr) {
		ip6stat.c[IP6S_NOROUTE]++;
		m_freem(m);
		return -1;
	}
	if (nh_deleted(nh)) {
		ip6stat.c[IP6S_NHMISSING]++;
		m_freem(m);
		return -1;
	}
	ip6_nhidx_set(m, nh->rnh_index);
	*out = nh;
	return 0;
}

void drop(struct mbuf *m, int counter)
{
	ip6stat.c[counter]++;
	m_freem(m);
}

// Queues a packet that holds a reference on nh: the options queue for an
// extension header first, the dispatcher otherwise.
int enqueue(struct mbuf *m, struct rnh_t *nh)
{
	rnh_ref_take(nh);
	struct ip_inq *q = is_exthdr(hdr(m)->ip6_nxt) ? &ip6_optionsQ : nullptr;
	int e = ip6_NQ(m, q);
	if (e != 0) {
		if (q != nullptr)
			q->ifq_drops++;
		else
			ip6intr_drops++;
		rnh_ref_drop(nh);
	}
	return e;
}

// The next hop a queued packet holds; null when it is gone or being
// deleted, the packet then dropped and the reference released.
struct rnh_t *queued_nh(struct mbuf *m)
{
	struct rnh_t *nh = packet_nh(m);
	if (nh != nullptr && !nh_deleted(nh))
		return nh;
	drop(m, IP6S_NHMISSING);
	if (nh != nullptr)
		rnh_ref_drop(nh);
	return nullptr;
}

void ip6intr(struct mbuf *m)
{
	if (m == nullptr)
		return;
	struct rnh_t *nh = queued_nh(m);
	if (nh == nullptr)
		return;
	nh_dispatch(nh, m);
	rnh_ref_drop(nh);
}

// The router-alert value and jumbo length of a packet's hop-by-hop
// header, which directly follows the fixed header; false when the packet
// is gone.
bool hopopts(struct mbuf **mp, int *off, int *nxt)
{
	int len = ip6_exthdr_whole(mp, HDR);
	if (len < 0)
		return false;
	struct mbuf *m = *mp;
	const uint8_t *h = mtod(m, uint8_t *) + HDR;
	int rtalert = -1;
	uint32_t jumbo = 0;
	if (ip6_process_hopopts(m, h + 2, len - 2, &rtalert, &jumbo) < 0) {
		*mp = nullptr;
		return false;
	}
	if (be16dec(hdr(m)->ip6_plen) == 0) {
		if (jumbo == 0) {
			ip6stat.c[IP6S_BADOPTIONS]++;
			icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, 4);
			*mp = nullptr;
			return false;
		}
		// A jumbogram's length comes from its option.
		if ((uint64_t)jumbo + HDR > (uint64_t)m->m_pkthdr.len) {
			drop(m, IP6S_TOOSHORT);
			*mp = nullptr;
			return false;
		}
		if ((uint64_t)m->m_pkthdr.len > (uint64_t)jumbo + HDR)
			m_adj(m, (int)((uint64_t)jumbo + HDR - (uint64_t)m->m_pkthdr.len));
	}
	*nxt = h[0];
	*off = HDR + len;
	return true;
}

// One packet of the options queue.
void options_packet(struct mbuf *m, int *ration)
{
	struct rnh_t *nh = queued_nh(m);
	if (nh == nullptr)
		return;
	if ((*ration)-- <= 0) {
		drop(m, IP6S_OPTRATE);
		rnh_ref_drop(nh);
		return;
	}
	struct rnh_t *held = nh;
	do {
		if (ip6_exthdr_check(&m, 0, HDR) != 0)
			break;
		int off = HDR, nxt = hdr(m)->ip6_nxt, prev_type = IPPROTO_IPV6, prev_off = 0;
		if (nxt == IPPROTO_HOPOPTS) {
			if (!hopopts(&m, &off, &nxt))
				break;
			prev_type = IPPROTO_HOPOPTS;
			prev_off = HDR;
		}
		if (process_ipv6_headers(&nh, &m, nxt, &off, 1, prev_type, prev_off) < 0 || m == nullptr)
			break;
		int walk = HDR, last = 0;
		nxt = hdr(m)->ip6_nxt;
		if (adjust_pkt_for_hdrs(&m, &walk, &last, &nxt, nullptr) < 0)
			break;
		nh_dispatch(nh, m);
	} while (false);
	if (nh != held)
		rnh_ref_drop(nh);
	rnh_ref_drop(held);
}

} // namespace

uint32_t ip6_nhidx(const struct mbuf *m) { return m->m_pkthdr.proto[NHIDX_WORD]; }
void ip6_nhidx_set(struct mbuf *m, uint32_t idx) { m->m_pkthdr.proto[NHIDX_WORD] = idx; }

int ip6_NQ(struct mbuf *m, struct ip_inq *q)
{
	if (q == nullptr)
		return netisr_dispatch(NETISR_IPV6, m);
	mtx_lock(&q->ifq_mtx);
	if (q->ifq_len >= q->ifq_maxlen || q->ifq_bytes + (uint32_t)m->m_pkthdr.len > q->ifq_maxbytes) {
		mtx_unlock(&q->ifq_mtx);
		m_freem(m);
		return ENOSPC;
	}
	ip_inq_put_locked(q, m);
	mtx_unlock(&q->ifq_mtx);
	// A dispatcher in direct mode has the caller do the handler's work.
	if (netisr_direct)
		swi_ip6opt(nullptr);
	else if (ip6opt_ih != nullptr)
		swi_sched(ip6opt_ih, 0);
	return 0;
}

namespace {

// A handler's ration: back to rate once a whole second has passed since
// the last refill.
void ration_refill(struct timeval *refilled, int *ration, int rate)
{
	struct timeval now;
	getmicrouptime(&now);
	if (now.tv_sec - refilled->tv_sec > 1 || (now.tv_sec - refilled->tv_sec == 1 && now.tv_usec >= refilled->tv_usec) ||
	    (refilled->tv_sec == 0 && refilled->tv_usec == 0)) {
		*ration = rate;
		*refilled = now;
	}
}

} // namespace

void swi_ip6opt(void *)
{
	static struct timeval refilled;
	static int ration;
	ration_refill(&refilled, &ration, IPV6_OPTION_RATE);
	for (;;) {
		mtx_lock(&ip6_optionsQ.ifq_mtx);
		struct mbuf *m = ip6_optionsQ.ifq_head;
		if (m != nullptr) {
			ip6_optionsQ.ifq_head = m->m_nextpkt;
			if (ip6_optionsQ.ifq_head == nullptr)
				ip6_optionsQ.ifq_tail = nullptr;
			m->m_nextpkt = nullptr;
			ip6_optionsQ.ifq_len--;
			if ((int32_t)(ip6_optionsQ.ifq_bytes -= (uint32_t)m->m_pkthdr.len) < 0)
				printf("ifq_len? %d\n", (int)ip6_optionsQ.ifq_bytes);
		}
		mtx_unlock(&ip6_optionsQ.ifq_mtx);
		if (m == nullptr)
			return;
		options_packet(m, &ration);
	}
}

// At most IPV6_MISMATCH_RATE mismatches a second are told; every one is
// freed.
void swi_ip6mismatch(void *)
{
	static struct timeval refilled;
	static int ration;
	ration_refill(&refilled, &ration, IPV6_MISMATCH_RATE);
	while (struct mbuf *m = ip_inq_dequeue(&ip6mismatch_Q)) {
		if (ration-- > 0)
			(void)if_mismatch_notify(AF_INET6_FAMILY, m);
		m_freem(m);
	}
}

int ip6_recv_input(struct mbuf *m)
{
	ip6stat.c[IP6S_TOTAL]++;
	struct iff_t *iff = rcv_family(m);
	if (iff == nullptr) {
		drop(m, IP6S_NOROUTE);
		return 0;
	}
	if (!(iff->iff_kflags & IFF_KF_PRIVATE) && !private_table(iff->iff_rtbid))
		ip6stat.c[IP6S_PUBLIC]++;
	if (m->m_pkthdr.len < HDR) {
		drop(m, IP6S_TOOSMALL);
		return 0;
	}
	if (m->m_len < 60) {
		int want = m->m_pkthdr.len < 60 ? m->m_pkthdr.len : 60;
		if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
			ip6stat.c[IP6S_TOOSMALL]++;
			return 0;
		}
	}
	struct ip6_hdr *ip6 = hdr(m);
	if ((ip6->ip6_vfc[0] & 0xf0) != 0x60) {
		drop(m, IP6S_BADVERS);
		return 0;
	}
	int plen = be16dec(ip6->ip6_plen);
	if (plen > m->m_pkthdr.len - HDR) {
		drop(m, IP6S_TOOSHORT);
		return 0;
	}
	// Link padding goes; a jumbogram keeps its length for the hop-by-hop
	// header to tell.
	if (m->m_pkthdr.len > HDR + plen && !(plen == 0 && ip6->ip6_nxt == IPPROTO_HOPOPTS))
		m_adj(m, HDR + plen - m->m_pkthdr.len);
	if (ip6->ip6_hlim == 0 && ip6_hlim_zero_reject) {
		icmp6_error(m, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
		return 0;
	}
	ip6stat.c[IP6S_NXTHIST + ip6->ip6_nxt]++;
	if ((in6_is_multicast(&ip6->ip6_src) && ip6->ip6_nxt != IPPROTO_ICMPV6) || in6_is_unspecified(&ip6->ip6_dst) ||
	    in6_is_loopback(&ip6->ip6_src) || in6_is_loopback(&ip6->ip6_dst) ||
	    (!allow_v4mapped_packets && (v4mapped(&ip6->ip6_src) || v4mapped(&ip6->ip6_dst)))) {
		drop(m, IP6S_BADSCOPE);
		return 0;
	}
	// Another node's link-local address is no business of this one.
	if (in6_is_linklocal(&ip6->ip6_dst) && !in6_addr_scope_check(&ip6->ip6_dst, iff)) {
		drop(m, IP6S_NOROUTE);
		return 0;
	}
	// The family's input filter, where the kernel applies it; a reroute
	// to a table by name looks the packet up there.
	uint32_t filter = 0;
	struct rtb *table = nullptr;
	if (in6_filters_apply(iff, ip6->ip6_hlim) && in_dfw_input_filter(iff, &filter)) {
		struct dfw_ri_out ri = {};
		int v = in6_dfw_match(filter, m, iff, &ri, 0, 1, 1);
		if (v == DFW_REJECT)
			return 0;
		if (v == DFW_REROUTE)
			table = in_dfw_reroute_table(&ri, AF_INET6_FAMILY);
		if (v != DFW_ACCEPT && table == nullptr) {
			m_freem(m);
			return 0;
		}
	}
	struct rnh_t *nh = nullptr;
	if (calculate_route(m, iff, &nh, table) != 0)
		return 0;
	(void)enqueue(m, nh);
	return 0;
}

int ip6_input(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return 0;
	struct iff_t *iff = rcv_family(m);
	if (iff == nullptr || (iff->iff_flags & 0xc) != 0) {
		m_freem(m);
		return EADDRNOTAVAIL;
	}
	if (m->m_len < HDR) {
		if (m->m_next == nullptr) {
			drop(m, IP6S_TOOSHORT);
			return 0;
		}
		if (!(m->m_flags & M_LOOP6)) {
			drop(m, IP6S_EXTHDRTOOLONG);
			return 0;
		}
		if ((m = m_pullup(m, HDR)) == nullptr) {
			ip6stat.c[IP6S_EXTHDRTOOLONG]++;
			return 0;
		}
	}
	if (!in6_is_multicast(&hdr(m)->ip6_dst) && !in6_addr_is_ready(iff, &hdr(m)->ip6_dst)) {
		m_freem(m);
		return EADDRNOTAVAIL;
	}
	int off = HDR, last_off = 0, nxt = hdr(m)->ip6_nxt, last_type = IPPROTO_IPV6;
	if (adjust_pkt_for_hdrs(&m, &off, &last_off, &nxt, &last_type) < 0)
		return EMSGSIZE;
	int n = process_ipv6_headers(&nh, &m, nxt, &off, 0, last_type, last_off);
	if (n >= 1) {
		ip6stat.c[IP6S_DELIVERED]++;
	} else if (n == 0) {
		ip6stat.c[IP6S_NOUPPER]++;
		if (m != nullptr)
			m_freem(m);
	}
	return 0;
}

int ip6_local_input(struct mbuf *m, struct rnh_t *nh)
{
	if (nh == nullptr) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	// The table's loopback unit counts the packet both ways, and its
	// listeners, else the loopback device's, see it.
	struct iff_t *lo = in6_loop_family(rt_table_get(AF_INET6_FAMILY, nh->rnh_rtb_index));
	struct ifl_t *lo_ifl = lo != nullptr ? lo->iff_ifl : nullptr;
	const uint32_t len = (uint32_t)m->m_pkthdr.len;
	ifl_count_traffic(lo_ifl, true, len);
	ifl_count_traffic(lo_ifl, false, len);
	ip6_nhidx_set(m, nh->rnh_index);
	m->m_flags |= M_LOOP6;
	bpf_mtap_word(bpf_if_of(lo_ifl, if_loop_device()), m, 6, BPF_DIR_IN | BPF_DIR_NOL2, "ip6_local_input");
	return enqueue(m, nh);
}

int process_ipv6_headers(struct rnh_t **nhp, struct mbuf **mp, int nxt, int *offp, int mode, int prev_type,
    int prev_off)
{
	if (nxt == IPPROTO_NONE) {
		if (prev_type == IPPROTO_IPV6 && mode == 0) {
			m_freem(*mp);
			*mp = nullptr;
		}
		return 0;
	}
	int count = 0;
	struct rnh_t *const given = *nhp;
	for (;;) {
		if (mode == 1 && !is_exthdr(nxt))
			return count;
		count++;
		if (ip6_hdrnestlimit != 0 && count > ip6_hdrnestlimit) {
			drop(*mp, IP6S_TOOMANYHDR);
			*mp = nullptr;
			return -1;
		}
		if ((*mp)->m_pkthdr.len < *offp) {
			drop(*mp, IP6S_TOOSHORT);
			*mp = nullptr;
			return -1;
		}
		struct rnh_t *nh = *nhp;
		uint8_t t = nh->rnh_type;
		bool all = t == IN_NH_LOCAL || t == IN_NH_RECV || t == 10 || t == 12 || t == 13;
		if (!all && nxt != IPPROTO_HOPOPTS)
			return count;
		ip6_input_t *input = ip6_inputs[ip6_protox[nxt]];
		if (input == nullptr || nxt == IPPROTO_HOPOPTS) {
			ip6stat.c[IP6S_BADOPTIONS]++;
			icmp6_error(*mp, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER,
			    (uint32_t)(prev_off + (prev_type == IPPROTO_IPV6 ? 6 : 0)));
			*mp = nullptr;
			return -1;
		}
		prev_off = *offp;
		prev_type = nxt;
		int r = input(mp, offp, nxt);
		if (r == IP6_GONE || r == IP6_KEPT || *mp == nullptr) {
			*mp = nullptr;
			return -1;
		}
		if (nxt == IPPROTO_ROUTING) {
			// The destination may have changed.
			struct iff_t *iff = rcv_family(*mp);
			struct rnh_t *again = nullptr;
			if (iff == nullptr) {
				drop(*mp, IP6S_NOROUTE);
				*mp = nullptr;
				return -1;
			}
			if (calculate_route(*mp, iff, &again) != 0) {
				*mp = nullptr;
				return -1;
			}
			// The caller holds the given next hop; one taken here is
			// held until the caller drops it.
			if (again != *nhp) {
				rnh_ref_take(again);
				if (*nhp != given)
					rnh_ref_drop(*nhp);
				*nhp = again;
			}
		}
		if (r == IP6_DONE)
			return count;
		nxt = r;
		if (nxt == IPPROTO_NONE)
			return count;
	}
}

namespace {

// An error about a packet that was to be forwarded; the destination it
// quotes may be the caller's.
void forward_error(struct mbuf *m, const struct in6_addr *quoted, uint8_t type, uint8_t code, uint32_t param)
{
	if (quoted != nullptr)
		hdr(m)->ip6_dst = *quoted;
	icmp6_error(m, type, code, param);
}

} // namespace

uint8_t ip6_platform_drop_redirected;

bool ip6_forward_check(struct rnh_t *nh, struct mbuf *m, int decrement, const struct in6_addr *quoted)
{
	struct ip6_hdr *ip6 = hdr(m);
	if (!ip6_forwarding) {
		m_freem(m);
		return false;
	}
	if (in6_is_unspecified(&ip6->ip6_src)) {
		drop(m, IP6S_CANTFORWARD);
		return false;
	}
	if (ip6->ip6_hlim <= 1) {
		forward_error(m, quoted, ICMP6_TIME_EXCEEDED, ICMP6_TIME_EXCEED_TRANSIT, 0);
		return false;
	}
	if (decrement)
		ip6->ip6_hlim--;
	struct iff_t *out = nh->rnh_iff;
	if (out != nullptr && out->iff_mtu != 0 && (uint32_t)m->m_pkthdr.len > out->iff_mtu) {
		uint32_t mtu = out->iff_mtu < IN6_MIN_MTU ? IN6_MIN_MTU : out->iff_mtu;
		forward_error(m, quoted, ICMP6_PACKET_TOO_BIG, 0, mtu);
		return false;
	}
	// Back out of the link it came in on, through a neighbour, from a
	// neighbour: the sender learns the better first hop.
	if (out != nullptr && out->iff_ifl != nullptr && out->iff_ifl->ifl_index == m->m_pkthdr.rcvidx &&
	    nd6_is_entry(nh) && nd6_is_addr_neighbor(&ip6->ip6_src, out, nullptr)) {
		if (ipv6_icmp_redirects && !(out->iff_flags & IFF6_NO_REDIRECTS)) {
			int len = m->m_pkthdr.len < IP6_ERR_QUOTE ? m->m_pkthdr.len : IP6_ERR_QUOTE;
			icmp6_redirect_output(m_copym(m, 0, len, M_NOWAIT), nh, out);
		}
		// Platforms whose engines forward the packet themselves want it
		// gone once the sender has been told.
		if (ip6_platform_drop_redirected) {
			m_freem(m);
			return false;
		}
	}
	return true;
}

namespace {

// Routing headers: one whose segments are all done is passed over; one
// that would send the packet on draws the parameter problem about its
// type, since no routing type is processed here.
int route6_input(struct mbuf **mp, int *offp, int)
{
	// A packet its auxiliary record marks as refused for routing headers.
	if (const uint8_t *aux = static_cast<const uint8_t *>(ip6_findaux(*mp))) {
		uint32_t w;
		memcpy(&w, aux, sizeof(w));
		if (w & 1) {
			ip6stat.c[IP6S_BADOPTIONS]++;
			m_freem(*mp);
			*mp = nullptr;
			return IP6_DONE;
		}
	}
	if (ip6_exthdr_check(mp, *offp, (int)sizeof(struct ip6_rthdr)) != 0)
		return IP6_GONE;
	const auto *rh = reinterpret_cast<const struct ip6_rthdr *>(mtod(*mp, uint8_t *) + *offp);
	int len = (rh->ip6r_len + 1) * 8;
	if (rh->ip6r_segleft != 0) {
		ip6stat.c[IP6S_BADOPTIONS]++;
		icmp6_error(*mp, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER, (uint32_t)(*offp + 2));
		*mp = nullptr;
		return IP6_GONE;
	}
	int nxt = rh->ip6r_nxt;
	*offp += len;
	return nxt;
}

} // namespace

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_OPAQUE(_net_inet6_ip6, OID_AUTO, stats, CTLFLAG_RD, &ip6stat, sizeof(ip6stat), "S,ip6stat", "IPv6 statistics");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, hlim, CTLFLAG_RW, &ip6_defhlim, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ipv6forwarding, CTLFLAG_RW, &ip6_forwarding, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, use_deprecated, CTLFLAG_RW, &ip6_use_deprecated, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, ip6_hlim_zero_reject, CTLFLAG_RW, &ip6_hlim_zero_reject, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, allow_v4mapped_packets, CTLFLAG_RW, &allow_v4mapped_packets, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, hdrnestlimit, CTLFLAG_RW, &ip6_hdrnestlimit, 0, "");
