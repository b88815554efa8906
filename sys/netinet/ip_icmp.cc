// ICMP for IPv4: echo, timestamp and address-mask requests are answered,
// errors are handed to the transports' control input, redirects applied
// when the system does not forward, and the errors the stack asks for are
// built here. Every message the system sends passes one token bucket.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/pcpu.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Received messages and locally raised errors take two paths that meet at the rate limiter.
// icmp_input checks length, sender and checksum, then gives the mbuf away by type: to a transport
// and the raw sockets, to the raw sockets alone, or to reflect, which turns the request itself
// into its reply. icmp_error decides whether a packet may draw an error at all, and send_error
// then builds that error in a fresh cluster. Both senders ask icmp_overrate first and find their
// routing table from the packet's receive index, so that index has to be read before it is
// overwritten. Source-route options are walked through option_at, whether they are being checked,
// reversed or turned into an error's return path.
struct icmpstat_t icmpstat;
// Counted in seconds' worth of tokens, not in messages: the bucket holds icmptokenrate times this,
// so 1000 and 5 allow 5000 saved tokens.
int icmpbucketsize = 5;
int icmptokenrate = 1000;
int icmpbmcastecho = 1;
int icmpmaskrepl = 0;
int log_redirect = 0;
int drop_redirect = 0;
// Optional. A return of 0 means the hook has taken the mbuf, -1 lets normal input go on, and any
// other value has the packet counted and dropped.
int (*icmp_platform_input_hook)(struct mbuf *m, int type);

namespace {

constexpr int ICMP_DEF_RATE = 1000, ICMP_DEF_BUCKET = 5;
constexpr int ICMP_MAXCODE_UNREACH = 15;
constexpr int ICMP_LABEL_QUOTE = 128;
constexpr int IP_ROUTETOIF = 0x10;
constexpr uint8_t ICMP_ERR_TTL = 255, ICMP_REDIRECT_TTL = 1;
constexpr uint32_t INADDR_BCAST = 0xffffffffu;

// Shared by replies and errors, so a flood of one uses up the allowance of the other.
// icmp_timestamp is the time of the last refill, not of the last message.
int32_t icmp_tokens;
struct timeval icmp_timestamp;

// Must stay in strictly falling order and end in 0, because ip_next_mtu scans down it and stops at
// the zero.
const int32_t mtutab[] = { 65535, 32000, 17914, 8166, 4352, 2002, 1492, 1280, 1006, 508, 296, 68, 0 };

uint32_t addr_of(const struct in_addr &a) { return be32dec(&a); }
bool class_d(const struct in_addr &a) { return (addr_of(a) >> 28) == 0xe; }
struct in_addr in_of(uint32_t host)
{
	struct in_addr a;
	be32enc(&a, host);
	return a;
}

// The table comes from the interface the packet arrived on. Callers have to allow for a null
// result.
struct rtb *rcv_rtb(const struct mbuf *m)
{
	struct ifl_t *rifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *iff = rifl != nullptr ? iff_find(rifl, AF_INET_FAMILY) : nullptr;
	return ip_iff_rtb(iff);
}

bool local_in(struct rtb *rtb, struct in_addr a)
{
	return rtb != nullptr && in_nhlocal_find(rtb->rtb_id, addr_of(a)) != nullptr;
}

// The interface address behind an interface route's next hop: the
// subnet's record of a resolve next hop, or the record an ARP entry keeps
// (taken only when it is one of the family's own).
struct ifa_t *route_ifa(const struct rtentry *rt)
{
	const struct rnh_t *nh = rt->rt_nh;
	struct ifa_t *ifa = in_nh_ifa(nh);
	if (ifa != nullptr || nh == nullptr || !RNH_IS_ARP(nh->rnh_type) || nh->rnh_iff == nullptr ||
	    nh->rnh_iff->iff_af != AF_INET_FAMILY)
		return ifa;
	// The record is compared by address with the family's own list and is not read until it
	// matches, since an ARP next hop's rnh_llinfo need not be an interface address.
	for (struct ifa_t *e = nh->rnh_iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e == nh->rnh_llinfo)
			return e;
	return nullptr;
}

// Raw sockets get what ICMP itself does not consume.
void to_raw(struct mbuf *m) { rip_input(m, ip_hl_bytes(mtod(m, struct ip *))); }

void set_cksum(struct mbuf *m, int off, int len)
{
	auto *icp = reinterpret_cast<struct icmp_hdr *>(mtod(m, uint8_t *) + off);
	// The field lies inside the range being summed, so it has to be zero while the sum is taken.
	icp->icmp_cksum[0] = icp->icmp_cksum[1] = 0;
	be16enc(icp->icmp_cksum, in_cksum_mbuf(m, off, len));
}

void sockaddr_of(struct sockaddr_in *sin, struct in_addr a)
{
	memset(sin, 0, sizeof(*sin));
	sin->sin_len = sizeof(*sin);
	sin->sin_family = AF_INET;
	sin->sin_addr = a;
}

// Answers the request in m (type already changed) back to its sender.
// `rt` is the route a mask request was found on (the reply leaves there).
void reflect(struct mbuf *m, int hlen, uint8_t type, struct rtentry *mask_rt)
{
	// Both counters step before the bucket is asked, so they include replies that are dropped just
	// below.
	icmpstat.c[ICMPS_REFLECT]++;
	icmpstat.c[ICMPS_OUTHIST + type]++;
	if (icmp_overrate()) {
		icmpstat.c[ICMPS_OVERRATE]++;
		m_freem(m);
		return;
	}
	// This must come before rcvidx is replaced further down, because the table is derived from it.
	struct rtb *rtb = rcv_rtb(m);
	struct ifl_t *lu = rtb != nullptr ? ifl_local_find(rtb->rtb_id) : nullptr;
	if (lu == nullptr) {
		icmpstat.c[ICMPS_NOLOCAL]++;
		m_freem(m);
		return;
	}
	uint32_t rcvidx = m->m_pkthdr.rcvidx;
	m->m_pkthdr.fwdidx = rcvidx;
	// From here the packet counts as originated by the table's local interface; the real arrival
	// interface lives on in fwdidx.
	m->m_pkthdr.rcvidx = lu->ifl_index;
	// The request may have come as a link broadcast, and the reply must not carry that mark along.
	m->m_flags &= ~M_L2_BCAST;
	struct ip *ip = mtod(m, struct ip *);
	bool mask = type == ICMP_MASKREPLY;
	// Saved first, because the next line overwrites ip_dst, and the request's destination is the
	// preferred source of the reply.
	struct in_addr src = ip->ip_dst;
	ip->ip_dst = mask ? in_of(INADDR_BCAST) : ip->ip_src;
	struct rtentry *rt = nullptr;
	struct rtentry *own = in_src_rtlookup(IP_MATCH_HEAD, src, 0, rtb, 1);
	struct rnh_t *own_nh = ip_route_final_nh(own, rtb);
	// The request was sent to an address of ours, so the reply comes from that same address.
	// Otherwise, as with a broadcast or group request, a source has to be chosen, since such an
	// address cannot be one.
	if (local_in(rtb, src) || (own_nh != nullptr && own_nh->rnh_type == IN_NH_LOCAL)) {
		ip->ip_ttl = mask ? 1 : (uint8_t)ip_defttl;
		rt = mask ? mask_rt : nullptr;
	} else if (mask) {
		// a broadcast request: answered from the address toward the sender
		src = in_of(in_primary(rtb, ip_route_final_nh(mask_rt, rtb), 0, 0, 0));
		ip->ip_ttl = 1;
		rt = mask_rt;
	} else {
		rt = in_src_rtlookup(IP_MATCH_FWD, ip->ip_dst, 0, rtb, 0);
		if (rt == nullptr) {
			icmpstat.c[ICMPS_NOROUTE]++;
			m_freem(m);
			return;
		}
		// The route may have been found in another table than the one searched. The source address
		// and the output must then both use the route's own table.
		struct rtb *rt_table = rt_table_get(AF_INET_FAMILY, rt->rt_table_id);
		if (rt_table != nullptr)
			rtb = rt_table;
		src = in_of(in_primary(rtb, ip_route_final_nh(rt, rtb), 0, 0, 0));
		ip->ip_ttl = (uint8_t)ip_defttl;
	}
	ip->ip_src = src;
	if (hlen > (int)sizeof(struct ip)) {
		struct ipoption_rec o;
		o.ipopt_len = (uint16_t)(hlen - sizeof(struct ip));
		uint8_t *opts = mtod(m, uint8_t *) + sizeof(struct ip);
		ip_invertoptions(&o, opts);
		// Suppose S sent through A and B, and the option lists A, B. After the inversion
		// ipopt_first points at B's slot; B becomes ip_dst and S takes the slot, so the reply
		// visits B, then A, then S.
		if (o.ipopt_first != 0 && o.ipopt_first + 4 <= o.ipopt_len) {
			// the reply goes to the first hop of the reversed route
			struct in_addr hop;
			memcpy(&hop, opts + o.ipopt_first, 4);
			memcpy(opts + o.ipopt_first, &ip->ip_dst, 4);
			ip->ip_dst = hop;
			// Any route found above led to the old destination, so ip_output has to look up the
			// new one.
			rt = nullptr;
		}
	}
	ip_output(m, rtb, rt, mask ? IP_ROUTETOIF : 0, nullptr);
}

// The control command an error gives the transport, or -1 for a bad code.
int ctl_command(uint8_t type, uint8_t code)
{
	switch (type) {
	case ICMP_UNREACH:
		if (code > ICMP_MAXCODE_UNREACH)
			return -1;
		if (code == 2 || code == 3)
			return PRC_UNREACH_PORT;
		if (code == ICMP_UNREACH_NEEDFRAG)
			return PRC_MSGSIZE;
		if (code == 9 || code == 10 || code == 13)
			return PRC_UNREACH_ADMIN_PROHIB;
		// The remaining codes map by offset, so the PRC commands from PRC_UNREACH_NET on must keep
		// the order of the ICMP codes.
		return PRC_UNREACH_NET + code;
	case ICMP_SOURCEQUENCH:
		return code == 0 ? PRC_QUENCH : -1;
	case ICMP_TIMXCEED:
		return code <= 1 ? PRC_TIMXCEED_INTRANS + code : -1;
	case ICMP_PARAMPROB:
		return code <= 1 ? PRC_PARAMPROB : -1;
	default:
		return -1;
	}
}

// An error or redirect must quote a whole IP header and 8 bytes after it.
bool quote_ok(const struct icmp_hdr *icp, int icmplen)
{
	// Tested first, so that the quoted header's length byte is known to be present before it is
	// read.
	if (icmplen < ICMP_ADVLENMIN)
		return false;
	auto *q = reinterpret_cast<const struct ip *>(icp + 1);
	int qhl = ip_hl_bytes(q);
	// The 16 is the 8-byte ICMP header plus the 8 bytes behind the quoted header. A 20-byte quoted
	// header therefore needs 36 bytes and a 60-byte one needs 76.
	return qhl >= (int)sizeof(struct ip) && icmplen >= qhl + 16;
}

void notify(struct mbuf *m, struct icmp_hdr *icp, int icmplen, struct rtb *rtb)
{
	int cmd = ctl_command(icp->icmp_type, icp->icmp_code);
	if (cmd < 0) {
		icmpstat.c[ICMPS_BADCODE]++;
		to_raw(m);
		return;
	}
	if (!quote_ok(icp, icmplen)) {
		icmpstat.c[ICMPS_BADLEN]++;
		m_freem(m);
		return;
	}
	// The transports read 8 bytes behind the quoted header, options and
	// all: those bytes must lie in the first buffer.
	const int at = (int)(reinterpret_cast<uint8_t *>(icp) - mtod(m, uint8_t *));
	// icmp_input only made room for a quoted header without options. With a 20-byte outer header
	// and a 24-byte quoted one, this asks for 20 + 8 + 24 + 8 = 60 bytes.
	const int need = at + ICMP_MINLEN + ip_hl_bytes(reinterpret_cast<const struct ip *>(icp + 1)) + 8;
	if (m->m_len < need) {
		if ((m = m_pullup(m, need)) == nullptr) {
			icmpstat.c[ICMPS_TOOSHORT]++;
			return;
		}
		// The pullup may have moved the data, so the old pointer is dead and is rebuilt from the
		// saved offset.
		icp = reinterpret_cast<struct icmp_hdr *>(mtod(m, uint8_t *) + at);
	}
	auto *q = reinterpret_cast<const struct ip *>(icp + 1);
	// A packet sent to a group or to everyone belongs to no single connection, so the transport is
	// not told; raw sockets still get the message.
	if (class_d(q->ip_dst) || addr_of(q->ip_dst) == INADDR_BCAST) {
		icmpstat.c[ICMPS_BADCODE]++;
	} else {
		struct protosw *pr = &inetsw[ip_protox[q->ip_p]];
		if (pr->pr_ctlinput != nullptr) {
			struct sockaddr_in sin;
			sockaddr_of(&sin, q->ip_dst);
			// The MTU bytes are passed along for every error type, but they mean something only
			// when the command is PRC_MSGSIZE.
			struct icmp_ctlparam p = { q, rtb, be16dec(icp->icmp_hun.ih_pmtu.ipm_nextmtu) };
			pr->pr_ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&sin), &p);
		}
	}
	to_raw(m);
}

void redirect(struct mbuf *m, struct icmp_hdr *icp, int icmplen, struct rtb *rtb)
{
	struct ip *ip = mtod(m, struct ip *);
	auto *q = reinterpret_cast<const struct ip *>(icp + 1);
	// Logging stands apart from acting: a redirect is logged even if it is then ignored or
	// refused, as long as the quoted destination is there to print.
	if (log_redirect && icmplen >= ICMP_MINLEN + (int)sizeof(struct ip)) {
		uint32_t s = addr_of(ip->ip_src), d = addr_of(q->ip_dst), g = addr_of(icp->icmp_hun.ih_gwaddr);
		printf("icmp redirect from %d.%d.%d.%d: %d.%d.%d.%d => %d.%d.%d.%d\n", s >> 24, (s >> 16) & 0xff,
		    (s >> 8) & 0xff, s & 0xff, d >> 24, (d >> 16) & 0xff, (d >> 8) & 0xff, d & 0xff, g >> 24,
		    (g >> 16) & 0xff, (g >> 8) & 0xff, g & 0xff);
	}
	if (!drop_redirect && !ipforwarding) {
		if (icp->icmp_code > 3) {
			icmpstat.c[ICMPS_BADCODE]++;
		} else if (!quote_ok(icp, icmplen)) {
			icmpstat.c[ICMPS_BADLEN]++;
		} else if (rtb != nullptr) {
			struct sockaddr_in gw, sender;
			sockaddr_of(&gw, icp->icmp_hun.ih_gwaddr);
			sockaddr_of(&sender, ip->ip_src);
			// The prefix length is 32, so only a route for the one quoted host changes, even when
			// the code speaks of a whole network.
			rt_redirect(rtb, 32, reinterpret_cast<const uint8_t *>(&q->ip_dst), m->m_pkthdr.rcvidx,
			    reinterpret_cast<const uint8_t *>(&gw), reinterpret_cast<const uint8_t *>(&sender));
		}
	}
	to_raw(m);
}

// The limited broadcast, or an address whose route ends in a broadcast
// next hop (a subnet's broadcast address).
bool ip_bcast_dst(struct rtb *rtb, struct in_addr dst)
{
	if (addr_of(dst) == INADDR_BCAST)
		return true;
	struct rtentry *rt = in_src_rtlookup(IP_MATCH_HEAD, dst, 0, rtb, 0);
	struct rnh_t *nh = ip_route_final_nh(rt, rtb);
	return nh != nullptr && nh->rnh_type == IN_NH_BCAST;
}

// A request to a broadcast or group address while those go unanswered:
// counted and left to raw sockets.
bool bmcast_refused(struct mbuf *m, int counter)
{
	// True means the mbuf has been handed over, and the caller must return without touching it.
	if (icmpbmcastecho || !((m->m_flags & M_L2_BCAST) || class_d(mtod(m, const struct ip *)->ip_dst)))
		return false;
	icmpstat.c[counter]++;
	to_raw(m);
	return true;
}

// One step of a walk over IP options: the option at off and its length
// (a no-operation is one byte); the end of the list, or an option whose
// length does not fit what is left, ends the walk.
enum { OPT_ONE, OPT_END, OPT_BAD };
// optlen is written only when OPT_ONE is returned, so a walker has to leave its loop on the other
// results before using it.
int option_at(const uint8_t *cp, int off, int len, int *optlen)
{
	if (cp[off] == IPOPT_EOL)
		return OPT_END;
	if (cp[off] == IPOPT_NOP) {
		*optlen = 1;
		return OPT_ONE;
	}
	// The length byte counts the type and itself, so the minimum of 2 also makes each step
	// advance. With 4 bytes left, a length of 7 ends the walk as OPT_BAD.
	int left = len - off;
	if (left < 2 || cp[off + 1] < 2 || cp[off + 1] > left)
		return OPT_BAD;
	*optlen = cp[off + 1];
	return OPT_ONE;
}

// Where an error about a source-routed packet goes: the last recorded
// address not local in the table, with the reversed route before it.
struct err_route {
	struct in_addr dst;
	int kind;
	uint8_t opt[IP_MAX_OPTLEN];   // NOP, type, length, pointer, addresses
	int optlen;
};

void error_route(const uint8_t *hdr, int hlen, uint8_t type, struct rtb *rtb, struct err_route *er)
{
	auto *ip = reinterpret_cast<const struct ip *>(hdr);
	er->dst = ip->ip_src;
	er->kind = type == ICMP_REDIRECT ? IP_MATCH_IF : IP_MATCH_FWD;
	er->optlen = 0;
	// A redirect is meant for the directly attached sender, so recorded hops play no part in it.
	if (type == ICMP_REDIRECT)
		return;
	const uint8_t *cp = hdr + sizeof(struct ip);
	int cnt = hlen - (int)sizeof(struct ip);
	for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
		if (option_at(cp, 0, cnt, &optlen) != OPT_ONE)
			break;
		uint8_t opt = cp[0];
		if ((opt != IPOPT_LSRR && opt != IPOPT_SSRR) || optlen <= 6)
			continue;
		int ptr = cp[IPOPT_OFFSET];
		// The pointer comes from the packet. It is held to the option's end and rounded down to an
		// address boundary, so no address outside the option is read.
		if (ptr > optlen + 1)
			ptr = optlen + 1;
		// Pointers count from 1 and the first address is at 4, so 4 means nothing has been
		// recorded and 12 means two addresses have.
		ptr &= ~3;
		if (ptr <= 7)
			return;
		// recorded addresses are those before the pointer (from byte 3)
		int n = (ptr - IPOPT_MINOFF) / 4;
		int last = -1;
		for (int i = n - 1; i >= 0; i--) {
			struct in_addr a;
			memcpy(&a, cp + 3 + 4 * i, 4);
			if (!local_in(rtb, a)) {
				last = i;
				break;
			}
		}
		if (last < 0)
			return;   // every hop is ours: straight back to the source
		memcpy(&er->dst, cp + 3 + 4 * last, 4);
		// A strict route allows no routers between its hops, so the hop must be reachable directly
		// through an interface.
		if (opt == IPOPT_SSRR)
			er->kind = IP_MATCH_IF;
		// Suppose S's packet recorded A, B, C and C is ours. Then last is 1, the error goes to B,
		// and the option becomes NOP, type, 11, 4, A, S, which is 12 bytes. The leading NOP keeps
		// the length a multiple of 4. Nine addresses are the most a header can hold, and they fill
		// opt exactly.
		int addrs = last + 1;   // reversed hops before it, then the source
		er->opt[0] = IPOPT_NOP;
		er->opt[1] = opt;
		er->opt[2] = (uint8_t)(3 + 4 * addrs);
		er->opt[3] = IPOPT_MINOFF;
		for (int i = 0; i < last; i++)
			memcpy(er->opt + 4 + 4 * i, cp + 3 + 4 * (last - 1 - i), 4);
		memcpy(er->opt + 4 + 4 * last, &ip->ip_src, 4);
		er->optlen = 4 + 4 * addrs;
		return;
	}
}

bool usable_route(const struct rtentry *rt)
{
	// This relies on the RTT_IF to RTT_IFDEST_DOWN values being contiguous; such routes pass
	// without a look at their next hop.
	if (rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN)
		return true;
	const struct rnh_t *nh = rt->rt_nh;
	if (nh == nullptr)
		return false;
	return (nh->rnh_type >= 2 && nh->rnh_type <= 7) || rnh_is_composition_chain_nh(nh);
}

// The packet n is only read here; freeing it is left to icmp_error. A non-zero return means the
// error was not sent, or is what ip_output reported.
int send_error(struct mbuf *n, const uint8_t *hdr, int hlen, int type, int code, uint32_t param, int flags,
    const uint8_t *label, int label_len)
{
	auto *oip = reinterpret_cast<const struct ip *>(hdr);
	struct rtb *rtb = rcv_rtb(n);
	// Addressed to us (directly or through a table next hop)?
	struct in_addr ours = {};
	bool have_ours = false;
	if (local_in(rtb, oip->ip_dst)) {
		ours = oip->ip_dst;
		have_ours = true;
	} else {
		struct rtentry *d = in_src_rtlookup(IP_MATCH_HEAD, oip->ip_dst, 0, rtb, 0);
		struct rnh_t *dnh = d != nullptr ? d->rt_nh : nullptr;
		struct rtb *target = dnh != nullptr && dnh->rnh_type == RNH_TABLE ? rnh_table_target(dnh) : nullptr;
		if (target != nullptr && local_in(target, oip->ip_dst)) {
			ours = oip->ip_dst;
			have_ours = true;
			// The address belongs to the table the next hop points into, so the route lookup and
			// the source choice below move to that table as well.
			rtb = target;
		} else if (flags & ICMP_ERR_LOCALONLY) {
			return EHOSTUNREACH;
		}
	}
	// The token is spent before the route and size checks, so an error that fails further down
	// still counts against the rate.
	if (icmp_overrate()) {
		icmpstat.c[ICMPS_OVERRATE]++;
		return ENOBUFS;
	}
	icmpstat.c[ICMPS_ERROR]++;
	struct err_route er;
	error_route(hdr, hlen, (uint8_t)type, rtb, &er);
	if (addr_of(er.dst) == 0)
		return EHOSTUNREACH;
	// an error about a labelled packet may go by the route the label layer
	// picks, or back along the label-switched path
	struct rtentry *tag_ip = nullptr, *tag_rt = nullptr;
	uint32_t tag_ifl = 0;
	if (label_len > 0 && icmp_tag_route != nullptr)
		(void)icmp_tag_route(n, er.dst, oip->ip_dst, label, label_len, &tag_ifl, &tag_ip, &tag_rt);
	struct rtentry *rt = tag_ip != nullptr ? tag_ip : in_src_rtlookup(er.kind, er.dst, n->m_pkthdr.rcvidx, rtb, 0);
	// A label route is enough by itself; the IP route matters only when there is none.
	if (tag_rt == nullptr && (rt == nullptr || !usable_route(rt)))
		return EHOSTUNREACH;
	int iplen = be16dec(&oip->ip_len);
	// The quote is the header plus 8 bytes, or the whole packet if that is shorter: with a 20-byte
	// header, a 1500-byte packet gives 28 and a 24-byte packet gives 24.
	int want = hlen + 8 < iplen ? hlen + 8 : iplen;
	if (want < (int)sizeof(struct ip))
		return EINVAL;
	int avail = n->m_pkthdr.len;
	// A labelled quote has a fixed size so that the label data starts at a known offset. If only
	// 100 bytes are available, the other 28 stay zero from the memset below.
	int quote = label_len > 0 ? ICMP_LABEL_QUOTE : (want < avail ? want : avail);
	int ohl = (int)sizeof(struct ip) + er.optlen;
	int total = ohl + ICMP_MINLEN + quote + (label_len > 0 ? label_len : 0);
	if (total > MCLBYTES)
		return EMSGSIZE;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	m_clget(m, M_NOWAIT);
	if (!(m->m_flags & M_EXT)) {
		m_freem(m);
		return ENOBUFS;
	}
	// laid out at the end of the cluster, on a word boundary (a quote cut
	// short by the packet's end leaves the total odd)
	m->m_data += (MCLBYTES - total) & ~3;
	m->m_len = m->m_pkthdr.len = total;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, total);
	uint8_t *q = p + ohl + ICMP_MINLEN;
	m_copydata(n, 0, quote < avail ? quote : avail, q);
	if (label_len > 0)
		memcpy(q + quote, label, label_len);
	auto *icp = reinterpret_cast<struct icmp_hdr *>(p + ohl);
	icp->icmp_type = (uint8_t)type;
	icp->icmp_code = (uint8_t)code;
	// A redirect's gateway is copied as it stands, so the caller passes it in network order,
	// whereas an MTU is passed in host order and converted here.
	if (type == ICMP_REDIRECT)
		memcpy(icp->icmp_hun.ih_word, &param, 4);
	else if (type == ICMP_UNREACH && code == ICMP_UNREACH_NEEDFRAG)
		be16enc(icp->icmp_hun.ih_pmtu.ipm_nextmtu, (uint16_t)param);
	else if (type == ICMP_PARAMPROB)
		icp->icmp_hun.ih_pptr.ipp_ptr = (uint8_t)param;
	icmpstat.c[ICMPS_OUTHIST + type]++;
	// This has to follow the last write to the ICMP part, because the sum covers the header, the
	// quote and the label data.
	set_cksum(m, ohl, total - ohl);
	auto *ip = reinterpret_cast<struct ip *>(p);
	ip->ip_vhl = (uint8_t)((IPVERSION << 4) | (ohl >> 2));
	ip->ip_tos = oip->ip_tos;
	be16enc(&ip->ip_len, (uint16_t)total);
	be16enc(&ip->ip_off, IP_DF);
	ip->ip_ttl = type == ICMP_REDIRECT ? ICMP_REDIRECT_TTL : ICMP_ERR_TTL;
	ip->ip_p = IPPROTO_ICMP;
	ip->ip_dst = er.dst;
	if (er.optlen > 0)
		memcpy(p + sizeof(struct ip), er.opt, er.optlen);
	m->m_pkthdr.fwdidx = n->m_pkthdr.rcvidx;
	m->m_pkthdr.rcvidx = 0;
	// Answering from the address the packet was sent to lets the sender recognise the error;
	// ICMP_ERR_IFSRC asks for an interface address instead.
	if (have_ours && !(flags & ICMP_ERR_IFSRC)) {
		ip->ip_src = ours;
	} else {
		bool by_nh = rt != nullptr && rt->rt_type >= RTT_IF && rt->rt_type <= RTT_IFDEST_DOWN &&
		    type != ICMP_TIMXCEED;
		ip->ip_src = in_of(in_primary(rtb, by_nh ? ip_route_final_nh(rt, rtb) : nullptr, 0, 0, 0));
	}
	if (tag_rt != nullptr) {
		// the IPv4 header is whole: the label path sends it as it is
		be16enc(&ip->ip_id, ip_next_id());
		// The id is filled in before the sum, which covers it. This path does not go through
		// ip_output, so the packet is counted as local output here, and 0 is returned because the
		// hook reports nothing.
		ip->ip_sum = 0;
		be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, ohl));
		ipstat.c[IPS_LOCALOUT]++;
		icmp_tag_send(m, tag_rt, label, label_len);
		return 0;
	}
	return ip_output(m, rtb, rt, 0, nullptr);
}

} // namespace

// Returns 1 when the message must not be sent, and 0 after taking one token for it.
int icmp_overrate(void)
{
	struct timeval now;
	microtime(&now);
	long elapsed = (long)(now.tv_sec - icmp_timestamp.tv_sec);
	// Only whole seconds count: from 10.9 to 12.1 the seconds differ by 2, but the borrow makes it
	// 1.
	if (now.tv_usec < icmp_timestamp.tv_usec)
		elapsed--;
	if (icmptokenrate == 0) {
		log(0, "icmp.tokenrate: proc %d tried to use zero value, set default\n", in_cur_pid());
		icmptokenrate = ICMP_DEF_RATE;
	}
	if (icmpbucketsize == 0) {
		log(0, "icmp.bucketsize: proc %d tried to use zero value, set default\n", in_cur_pid());
		icmpbucketsize = ICMP_DEF_BUCKET;
	}
	uint64_t cap = (uint64_t)(uint32_t)icmptokenrate * (uint32_t)icmpbucketsize;
	// The sum is done in 64 bits because the idle time can be very long. icmp_timestamp starts at
	// zero, so with a set clock the first call fills the bucket to its cap.
	int64_t t = (int64_t)icmp_tokens + (elapsed > 0 ? (int64_t)(uint32_t)icmptokenrate * elapsed : 0);
	if (t < 0 || (uint64_t)t > cap)
		t = t < 0 ? t : (int64_t)cap;
	if (t > INT32_MAX)
		t = INT32_MAX;
	icmp_tokens = (int32_t)t;
	// The stamp moves only when a refill was credited. Moving it on every call would keep the
	// elapsed time below a second under steady traffic, and the bucket would never refill.
	if (elapsed > 0)
		icmp_timestamp = now;
	if (icmp_tokens <= 0)
		return 1;
	icmp_tokens--;
	return 0;
}

// Left null when no label layer is present. send_error tests only this pointer and calls
// icmp_tag_send whenever a tag route comes back, so both must be installed together.
int (*icmp_tag_route)(struct mbuf *, struct in_addr, struct in_addr, const uint8_t *, int, uint32_t *,
    struct rtentry **, struct rtentry **);
void (*icmp_tag_send)(struct mbuf *, struct rtentry *, const uint8_t *, int);

// Takes over n and frees it whether or not an error goes out, unless ICMP_ERR_KEEP is set. Packets
// that may not draw an error return EINVAL.
int icmp_error(struct mbuf *n, int type, int code, uint32_t param, int flags, const uint8_t *label, int label_len)
{
	if (n == nullptr)
		return EINVAL;
	// The type later indexes the output histogram, so a bad one is treated as a bug in the caller.
	if (type < 0 || type > ICMP_MAXTYPE)
		panic("icmp_error");
	if (label == nullptr || label_len < 0)
		label_len = 0;
	int e = EINVAL;
	// The header is read from a copy: the caller may keep the packet.
	uint8_t hdr[sizeof(struct ip) + IP_MAX_OPTLEN];
	auto *oip = reinterpret_cast<const struct ip *>(hdr);
	int hlen = 0;
	struct rtb *rtb = rcv_rtb(n);
	struct in_rtb_state *ts = rtb != nullptr ? in_rtb_state_get(rtb->rtb_id, false) : nullptr;
	if (!(n->m_flags & M_PKTHDR) || n->m_pkthdr.len < (int)sizeof(struct ip) || ts == nullptr ||
	    ts->def_local == 0)
		goto done;
	// Two copies are needed: the fixed 20 bytes give the real header length, and once that is
	// checked the options are fetched too.
	m_copydata(n, 0, sizeof(struct ip), hdr);
	hlen = ip_hl_bytes(oip);
	if (hlen < (int)sizeof(struct ip) || hlen > n->m_pkthdr.len)
		goto done;
	m_copydata(n, 0, hlen, hdr);
	// A non-zero fragment offset also stops here, so only a first fragment can draw an error;
	// later ones do not carry the transport header that the quote is meant to show.
	if ((n->m_flags & M_L2_BCAST) || class_d(oip->ip_src) || class_d(oip->ip_dst) ||
	    addr_of(oip->ip_src) == INADDR_BCAST || (be16dec(&oip->ip_off) & (IP_OFFMASK | IP_RF)))
		goto done;
	// Nor about an IP broadcast that came in a unicast frame: one packet
	// must not draw an answer from every router that takes it.
	if (ip_bcast_dst(rtb, oip->ip_dst))
		goto done;
	if (oip->ip_p == IPPROTO_ICMP) {
		// never an error about an error
		// the type may lie past the first buffer, which can end at the header
		uint8_t t = 0xff;
		if (n->m_pkthdr.len > hlen)
			m_copydata(n, hlen, 1, &t);
		bool info = t == ICMP_ECHOREPLY || t == ICMP_ECHO || t == ICMP_ROUTERADVERT ||
		    t == ICMP_ROUTERSOLICIT || (t >= ICMP_TSTAMP && t <= ICMP_MASKREPLY);
		if (!info) {
			icmpstat.c[ICMPS_OLDICMP]++;
			goto done;
		}
	}
	e = send_error(n, hdr, hlen, type, code, param, flags, label, label_len);
done:
	if (!(flags & ICMP_ERR_KEEP))
		m_freem(n);
	return e;
}

void icmp_input(struct mbuf *m, int hlen)
{
	struct ip *ip = mtod(m, struct ip *);
	int iplen = be16dec(&ip->ip_len);
	int icmplen = iplen - hlen;
	if (m->m_pkthdr.len < iplen || icmplen < ICMP_MINLEN) {
		icmpstat.c[ICMPS_TOOSHORT]++;
		m_freem(m);
		return;
	}
	// The pullup covers the ICMP header and an option-free quoted header with its 8 bytes, or the
	// whole packet if it is shorter, so the handlers can read those fields directly.
	int want = iplen < hlen + ICMP_ADVLENMIN ? iplen : hlen + ICMP_ADVLENMIN;
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		icmpstat.c[ICMPS_TOOSHORT]++;
		return;
	}
	ip = mtod(m, struct ip *);
	uint32_t s = addr_of(ip->ip_src);
	if (s == 0 || s == INADDR_BCAST) {
		icmpstat.c[ICMPS_BADADDR]++;
		m_freem(m);
		return;
	}
	// Summing a message with its checksum field in place gives zero when it is intact.
	if (in_cksum_mbuf(m, hlen, icmplen) != 0) {
		icmpstat.c[ICMPS_CHECKSUM]++;
		m_freem(m);
		return;
	}
	auto *icp = reinterpret_cast<struct icmp_hdr *>(mtod(m, uint8_t *) + hlen);
	uint8_t type = icp->icmp_type;
	if (icmp_platform_input_hook != nullptr &&
	    (type == ICMP_ECHOREPLY || type == ICMP_UNREACH || type == ICMP_ECHO || type == ICMP_TIMXCEED)) {
		int r = icmp_platform_input_hook(m, type);
		if (r == 0)
			return;
		if (r != -1) {
			icmpstat.c[ICMPS_HOOKDROP]++;
			m_freem(m);
			return;
		}
	}
	struct rtb *rtb = rcv_rtb(m);
	// Larger types would index past the histogram, so they leave before it is touched.
	if (type > ICMP_MAXTYPE) {
		to_raw(m);
		return;
	}
	icmpstat.c[ICMPS_INHIST + type]++;
	switch (type) {
	case ICMP_UNREACH:
	case ICMP_SOURCEQUENCH:
	case ICMP_TIMXCEED:
	case ICMP_PARAMPROB:
		notify(m, icp, icmplen, rtb);
		return;
	case ICMP_REDIRECT:
		redirect(m, icp, icmplen, rtb);
		return;
	case ICMP_ECHO: {
		if (bmcast_refused(m, ICMPS_BMCASTECHO))
			return;
		icp->icmp_type = ICMP_ECHOREPLY;
		// Incremental update: the type word went down by 0x0800.
		uint32_t sum = be16dec(icp->icmp_cksum) + 0x0800u;
		// The carry is folded back in, as one's complement addition requires: 0xfa00 + 0x0800 =
		// 0x10200 becomes 0x0201. One fold is enough, since the largest sum is 0x107ff.
		sum = (sum & 0xffff) + (sum >> 16);
		be16enc(icp->icmp_cksum, (uint16_t)sum);
		reflect(m, hlen, ICMP_ECHOREPLY, nullptr);
		return;
	}
	case ICMP_TSTAMP: {
		if (bmcast_refused(m, ICMPS_BMCASTTSTAMP))
			return;
		if (icmplen < ICMP_TSLEN) {
			icmpstat.c[ICMPS_BADLEN]++;
			to_raw(m);
			return;
		}
		// The early pullup need not reach the timestamps. On failure the mbuf is already gone, so
		// there is nothing to free.
		if (m->m_len < hlen + ICMP_TSLEN && (m = m_pullup(m, hlen + ICMP_TSLEN)) == nullptr)
			return;
		icp = reinterpret_cast<struct icmp_hdr *>(mtod(m, uint8_t *) + hlen);
		icp->icmp_type = ICMP_TSTAMPREPLY;
		uint32_t now = iptime();   // already in network order
		uint8_t *ts = reinterpret_cast<uint8_t *>(icp + 1);
		// The sender's own timestamp in the first word is left alone; the receive and transmit
		// times get the same value.
		memcpy(ts + 4, &now, 4);
		memcpy(ts + 8, &now, 4);
		set_cksum(m, hlen, icmplen);
		reflect(m, hlen, ICMP_TSTAMPREPLY, nullptr);
		return;
	}
	case ICMP_MASKREQ: {
		if (!icmpmaskrepl || icmplen < ICMP_MASKLEN) {
			to_raw(m);
			return;
		}
		// Looking up the sender on the arrival interface finds the subnet it is attached to, and
		// that subnet's prefix gives the mask.
		struct rtentry *rt = in_src_rtlookup(IP_MATCH_IF, ip->ip_src, m->m_pkthdr.rcvidx, rtb, 0);
		struct ifa_t *ifa = rt != nullptr ? route_ifa(rt) : nullptr;
		uint32_t net = 0;
		uint16_t plen = 0;
		if (ifa == nullptr || !in_ifa_dest(ifa, &net, &plen) || plen == 0 || plen > 32) {
			to_raw(m);
			return;
		}
		icp->icmp_type = ICMP_MASKREPLY;
		// A prefix of 20 shifts to 0x00000fff and inverts to 0xfffff000. 32 is handled apart
		// because shifting a 32-bit value by 32 is undefined.
		be32enc(icp + 1, plen == 32 ? 0xffffffffu : ~(0xffffffffu >> plen));
		set_cksum(m, hlen, icmplen);
		reflect(m, hlen, ICMP_MASKREPLY, rt);
		return;
	}
	default:
		to_raw(m);
		return;
	}
}

uint32_t iptime(void)
{
	struct timeval tv;
	getmicrotime(&tv);
	// Milliseconds since midnight UTC, at most 86399999; 01:00:00.5 gives 3600500.
	uint32_t t = (uint32_t)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
	uint32_t out;
	be32enc(&out, t);
	return out;
}

// A dir of zero or more asks for the next plateau down, a negative one for the next up. From 1500
// these are 1492 and 2002; from 1492 they are 1280 and 2002.
int ip_next_mtu(int mtu, int dir)
{
	int i = 0;
	for (; mtutab[i] != 0 && mtu < mtutab[i]; i++)
		;
	if (dir >= 0) {
		// the first plateau below: skip an exact match
		if (mtutab[i] == mtu)
			i++;
		return mtutab[i];
	}
	// In this case and the next the scan stopped at index 0, so both are settled before i - 1 is
	// used.
	if (mtu > mtutab[0])
		return 0;
	if (mtu == mtutab[0])
		return mtutab[0];
	// mtutab[i] <= mtu < mtutab[i - 1]
	return mtutab[i - 1];
}

// Checks options without changing them and returns 0 or EINVAL. A non-zero ipopt_first is the
// offset of the address used as first hop.
int ip_checkoptions(struct ipoption_rec *o, uint8_t *opts)
{
	uint8_t *cp = opts != nullptr ? opts : o->ipopt_list;
	int len = o->ipopt_len, first = o->ipopt_first;
	if (len == 0)
		return first == 0 ? 0 : EINVAL;
	if (len % 4 != 0 || len > IP_MAX_OPTLEN)
		return EINVAL;
	if (first != 0 && first + 4 > len)
		return EINVAL;
	bool have_sr = false;
	for (int off = 0, optlen; off < len; off += optlen) {
		int w = option_at(cp, off, len, &optlen);
		if (w == OPT_END)
			break;
		if (w == OPT_BAD)
			return EINVAL;
		uint8_t opt = cp[off];
		if (opt == IPOPT_RR) {
			if (optlen < 3 || cp[off + IPOPT_OFFSET] <= 3)
				return EINVAL;
		} else if (opt == IPOPT_LSRR || opt == IPOPT_SSRR) {
			if (have_sr || optlen < 3)
				return EINVAL;
			have_sr = true;
			int ptr = cp[off + IPOPT_OFFSET];
			// The route must be unused, with its pointer at the first address and whole addresses
			// up to its end. Length 11 with pointer 4 leaves 8 bytes, two hops; length 3 with
			// pointer 4 is an empty route.
			if (ptr < IPOPT_MINOFF || ptr > 7 || ptr > optlen + 1 || (optlen + 1 - ptr) % 4 != 0)
				return EINVAL;
			bool hops = ptr <= optlen;
			if (hops) {
				// The first hop sits in the option's last slot, which is where ip_invertoptions
				// puts it.
				int last = off + optlen - 4;
				if (first != 0 && first != last)
					return EINVAL;
			} else if (first != 0) {
				return EINVAL;
			}
		}
	}
	return 0;
}

// Rewrites the options in place and leaves ipopt_first at 0 when there is no address to return
// through.
int ip_invertoptions(struct ipoption_rec *o, uint8_t *opts)
{
	uint8_t *cp = opts != nullptr ? opts : o->ipopt_list;
	int len = o->ipopt_len;
	o->ipopt_first = 0;
	for (int off = 0, optlen; off < len; off += optlen) {
		if (option_at(cp, off, len, &optlen) != OPT_ONE)
			break;
		uint8_t opt = cp[off];
		if ((opt != IPOPT_LSRR && opt != IPOPT_SSRR) || optlen < 3)
			continue;
		// Spare bytes are skipped at the front so the addresses end with the option: length 12
		// gives start 4, pointer 5 and two addresses.
		int start = 3 + (optlen - 3) % 4;
		int n = (optlen - start) / 4;
		cp[off + IPOPT_OFFSET] = (uint8_t)(start + 1);
		if (n == 0)
			continue;
		o->ipopt_first = (uint16_t)(off + start + 4 * (n - 1));
		// the addresses before the last are reversed
		uint8_t *a = cp + off + start;
		// The last address stays put as the coming first hop; A, B, C, D becomes C, B, A, D.
		for (int i = 0, j = n - 2; i < j; i++, j--) {
			uint8_t tmp[4];
			memcpy(tmp, a + 4 * i, 4);
			memcpy(a + 4 * i, a + 4 * j, 4);
			memcpy(a + 4 * j, tmp, 4);
		}
	}
	return 0;
}

namespace {

int sctl_default_on_zero(SYSCTL_HANDLER_ARGS, int *var, int dflt, const char *name)
{
	// The handler works on a copy, so a read or a failed write leaves the setting as it was.
	int v = *var;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	// A rate or bucket of zero would stop all ICMP output, so zero selects the default.
	// icmp_overrate repeats the test when it uses the values.
	if (v == 0) {
		log(0, "%s: proc %d (%s) tried to set to zero, using default\n", name, in_cur_pid(), in_cur_comm());
		v = dflt;
	}
	*var = v;
	return 0;
}

} // namespace

int sctl_bucketsize(SYSCTL_HANDLER_ARGS)
{
	return sctl_default_on_zero(oidp, arg1, arg2, req, &icmpbucketsize, ICMP_DEF_BUCKET, "icmp.bucketsize");
}

int sctl_tokenrate(SYSCTL_HANDLER_ARGS)
{
	return sctl_default_on_zero(oidp, arg1, arg2, req, &icmptokenrate, ICMP_DEF_RATE, "icmp.tokenrate");
}

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, 1, icmp, CTLFLAG_RW, nullptr, "ICMP");
SYSCTL_OPAQUE(_net_inet_icmp, OID_AUTO, stats, CTLFLAG_RD, &icmpstat, sizeof(icmpstat), "S,icmpstat", "");
// The two limiter settings go through handlers that catch zero; the switches after them are plain
// integers that take any value.
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, bucketsize, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_bucketsize, "I", "");
SYSCTL_PROC(_net_inet_icmp, OID_AUTO, tokenrate, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_tokenrate, "I", "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, bmcastecho, CTLFLAG_RW, &icmpbmcastecho, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, log_redirect, CTLFLAG_RW, &log_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, drop_redirect, CTLFLAG_RW, &drop_redirect, 0, "");
SYSCTL_INT(_net_inet_icmp, OID_AUTO, maskrepl, CTLFLAG_RW, &icmpmaskrepl, 0, "Reply to ICMP Address Mask Request packets.");
