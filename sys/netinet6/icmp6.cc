// ICMPv6: input and its dispatch, errors with their validity checks and
// the token-bucket rate limiter, reflection, path-MTU updates from packet
// too big, and neighbour solicitation and advertisement input and output.
#include "sys/netinet6/raw_ip6.h"
#include "sys/mbuf.h"
#include "sys/net/netisr.h"
#include "sys/net/rnh.h"
#include "sys/net/route.h"
#include "sys/net/rtresolve.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/netinet6/nd6_snd.h"
#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

// Receives, answers and originates ICMPv6 messages. icmp6_input verifies the checksum and
// dispatches on the type: a case that returns has handed the packet on, while one that breaks with
// a packet leaves it to the raw sockets. icmp6_error puts a header in front of the offending
// packet and, like an echo reply, leaves through icmp6_reflect, which swaps the addresses and
// computes the checksum. Neighbour discovery handlers copy what they need, release the message,
// then update the cache or send through nd_send. Error senders and these handlers own the packet
// they are given. One token bucket limits errors, echo replies and redirects together.
struct icmp6stat_t icmp6stat;

namespace {

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

// Outgoing messages are counted in a block that starts at ICMP6S_OUT and is indexed by type.
void icmp6_out_count(uint8_t type) { icmp6stat.c[ICMP6S_OUT + type]++; }

void set_cksum(struct mbuf *m, int off, int len)
{
	// The checksum field must be zero while the sum is taken, and the addresses must already be
	// final, because the pseudo-header covers them. m_copyback does the writing, so the field may
	// lie beyond the first buffer.
	uint8_t zero[2] = {};
	m_copyback(m, off + 2, 2, zero);
	uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, off, len);
	uint8_t b[2] = { (uint8_t)(s >> 8), (uint8_t)s };
	m_copyback(m, off + 2, 2, b);
}

// A new packet of an IPv6 header and len bytes of ICMPv6 message.
struct mbuf *icmp6_build(const struct in6_addr *src, const struct in6_addr *dst, int len, uint8_t hlim)
{
	// The message has to fit a single header buffer; callers turn the null into ENOBUFS.
	int total = (int)sizeof(struct ip6_hdr) + len;
	if (total > MHLEN)
		return nullptr;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	// Placing the bytes at the end of the buffer leaves room in front for a link header.
	m_align(m, total);
	m->m_len = m->m_pkthdr.len = total;
	// Cleared in full, so callers fill in only the fields that are not zero.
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
	// A group's MAC follows from its address, so mac is ignored for a group. Without either, the
	// route lookup of ip6_output finds the way.
	const struct in6_addr *dst = &hdr(m)->ip6_dst;
	if (in6_is_multicast(dst)) {
		uint8_t g[6];
		in6_multicast_mac(dst, g);
		return in6_ether_output_to(iff, m, g);
	}
	if (mac != nullptr)
		return in6_ether_output_to(iff, m, mac);
	return ip6_output(m, nullptr, rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid), nullptr, 0, nullptr);
}

// A solicitation or advertisement leaves past the family's output filter
// (a reject answered the packet: it is gone).
int nd_send(struct iff_t *iff, struct mbuf *m, const uint8_t *mac)
{
	uint32_t filter = 0;
	if (in6_dfw_output_filter(iff, &filter)) {
		// After a reject the filter has used up the packet; other refusals leave it to be freed
		// here. ECANCELED tells a policer's drop from a filter's.
		int v = in6_dfw_match(filter, m, iff, nullptr, 1, 0, 0);
		if (v == DFW_REJECT)
			return EACCES;
		if (v != DFW_ACCEPT) {
			m_freem(m);
			return v == DFW_POLICED ? ECANCELED : EACCES;
		}
	}
	return send_on(iff, m, mac);
}

// The solicitor's link-layer address option of a message (null when none
// or not an Ethernet address).
const uint8_t *lladdr_of(const struct nd_opt_hdr *o)
{
	// The option length counts 8-byte units, so 1 means two header bytes and a 6-byte MAC. The
	// result points into the packet and is lost with it.
	return o != nullptr && o->nd_opt_len == 1 ? reinterpret_cast<const struct nd_opt_lladdr *>(o)->addr : nullptr;
}

// fmt needs exactly one %s, which prints nothing for a null address. Logging comes before the
// release, so the address may still lie in the packet.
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
	// Frees nothing: icmp6_input still offers a refused message to the raw sockets.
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
	// The parsed options point into the packet, so opts can be used only until m is released.
	nd6_option_init(start, len, opts);
	if (nd6_options(opts) == 0)
		return true;
	if (nd6_debug)
		log(LOG_INFO, "%s: invalid ND option, ignored\n", who);
	m_freem(m);
	return false;
}

} // namespace

int icmp6tokenrate = 1000;
// The bucket holds this many seconds' worth of tokens: 1000 a second times 5 allows a burst of
// 5000.
int icmp6bucketsize = 5;
int icmp6_tokens;
struct timeval icmp6_timestamp;

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int ICMP6_ERRLEN = HDR + (int)sizeof(struct icmp6_hdr);
// With 40 + 8 bytes of headers, 1280 - 48 = 1232 bytes of the offending packet can be quoted.
constexpr int ICMP6_MAXQUOTE = 1280 - ICMP6_ERRLEN;

struct iff_t *rcv_family(const struct mbuf *m) { return iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx); }

// Falls back to table 0 when the receiving unit has no INET6 family.
uint16_t rcv_rtbid(const struct mbuf *m)
{
	struct iff_t *iff = rcv_family(m);
	return iff != nullptr ? iff->iff_rtbid : 0;
}

// An error message must quote the offending fixed header.
bool quotes_header(const struct mbuf *m, int len)
{
	// The 8-byte ICMPv6 header and the quoted 40 bytes make 48.
	if (len >= (int)sizeof(struct icmp6_hdr) + HDR)
		return true;
	icmp6stat.c[ICMP6S_TOO_SHORT]++;
	(void)m;
	return false;
}

// The quoted protocol's control input hears of an error (cmd, the
// transport notification); the packet stays the caller's.
void icmp6_notify(struct mbuf *m, int off, int cmd)
{
	int len = m->m_pkthdr.len - off;
	if (len < (int)sizeof(struct icmp6_hdr) + HDR) {
		icmp6stat.c[ICMP6S_TOO_SHORT]++;
		return;
	}
	struct ip6ctlparam ctl = {};
	ctl.ip6c_m = m;
	int inner = off + (int)sizeof(struct icmp6_hdr);
	// Copied out, since the message may run over several buffers and only its ICMPv6 header is
	// known to be contiguous.
	m_copydata(m, off, (int)sizeof(ctl.ip6c_icmp6), &ctl.ip6c_icmp6);
	m_copydata(m, inner, HDR, &ctl.ip6c_ip6);
	int nxt = ctl.ip6c_ip6.ip6_nxt;
	// nxt starts as the protocol in the quoted fixed header, because ip6_lasthdr writes it only
	// after a step. Past any quoted extension headers it names the upper protocol, whose control
	// input is chosen below.
	int upper = ip6_lasthdr(m, inner, IPPROTO_IPV6, &nxt);
	if (upper < 0)
		return;
	ctl.ip6c_off = upper;
	ctl.ip6c_src.sin6_len = sizeof(ctl.ip6c_src);
	ctl.ip6c_src.sin6_family = AF_INET6_FAMILY;
	ctl.ip6c_src.sin6_addr = ctl.ip6c_ip6.ip6_src;
	ctl.ip6c_finaldst = ctl.ip6c_ip6.ip6_dst;
	// The low 20 bits of the first word are the flow label; version and traffic class are masked
	// off.
	ctl.ip6c_flowlabel = be32dec(ctl.ip6c_ip6.ip6_vfc) & 0x000fffff;
	ctl.ip6c_rtbid = rcv_rtbid(m);
	struct sockaddr_in6 dst = {};
	dst.sin6_len = sizeof(dst);
	dst.sin6_family = AF_INET6_FAMILY;
	dst.sin6_addr = ctl.ip6c_finaldst;
	const struct protosw *pr = &inet6sw[ip6_protox[(uint8_t)nxt]];
	if (pr->pr_ctlinput != nullptr)
		pr->pr_ctlinput(cmd, reinterpret_cast<struct sockaddr *>(&dst), &ctl);
}

// The destination an error is about: the quoted fixed header's, the
// quoted headers being passed over on the way to the upper protocol.
void packet_too_big(struct mbuf *m, int off, const struct icmp6_hdr *ic)
{
	struct in6_addr dst;
	// The destination sits 24 bytes into the quoted fixed header, so behind the 8-byte ICMPv6
	// header it is at off + 32. The four data bytes of this message hold the MTU.
	m_copydata(m, off + (int)sizeof(*ic) + 24, 16, &dst);
	icmp6_mtudisc_update(&dst, be32dec(ic->icmp6_data), m->m_pkthdr.rcvidx);
}

// Whether an ND message is whole in the first buffer (the ND input
// routines read it in place); false with the packet gone.
bool nd_contiguous(struct mbuf **mp, int off, int len)
{
	if ((*mp)->m_len >= off + len)
		return true;
	// A message too large for one buffer is still there and is freed here; a failed m_pullup has
	// already freed it and left null.
	if (off + len > MHLEN || (*mp = m_pullup(*mp, off + len)) == nullptr) {
		if (*mp != nullptr)
			m_freem(*mp);
		*mp = nullptr;
		return false;
	}
	return true;
}

void echo_reply(struct mbuf *m, int off, int len)
{
	// The request is turned round in place, so its identifier, sequence number and data go back
	// unchanged. The header must be contiguous, which icmp6_input has ensured; icmp6_reflect
	// computes the new checksum.
	auto *ic = reinterpret_cast<struct icmp6_hdr *>(mtod(m, uint8_t *) + off);
	ic->icmp6_type = ICMP6_ECHO_REPLY;
	ic->icmp6_code = 0;
	(void)len;
	icmp6stat.c[ICMP6S_REFLECTED]++;
	icmp6_out_count(ICMP6_ECHO_REPLY);
	icmp6_reflect(m, off);
}

} // namespace

int ipv6_icmp_redirects = 1;

namespace {

// Redirects fit the minimum MTU.
constexpr int REDIRECT_MAX = 1280;

void rd_debug(const char *fmt, const struct in6_addr *a)
{
	// fmt starts with a %s for the function name; an address may follow as the second argument.
	if (nd6_debug)
		log(LOG_DEBUG, fmt, "icmp6_redirect_output", a != nullptr ? ip6_sprintf(a) : "");
}

} // namespace

// Tells a sender on iff of a better first hop for the destination of m0, and consumes m0. The
// target is the destination itself when that is the next hop, otherwise the router's link-local
// address.
void icmp6_redirect_output(struct mbuf *m0, struct rnh_t *nh, struct iff_t *iff)
{
	// Slot 11 is the one icmp6_errcount gives a redirect. It counts calls, including those that
	// end up sending nothing.
	icmp6stat.c[ICMP6S_OUT_ERR + 11]++;
	if (m0 == nullptr)
		return;
	if (!ip6_forwarding || nh == nullptr || iff == nullptr || m0->m_len < HDR) {
		m_freem(m0);
		return;
	}
	const struct ip6_hdr *in = hdr(m0);
	const char *why = nullptr;
	const struct in6_addr *about = nullptr;
	// A redirect concerns nodes on the same link, so the sender must be a neighbour there. The
	// tests below keep the first reason found for the debug log.
	if (!nd6_is_addr_neighbor(&in->ip6_src, iff, nullptr)) {
		why = "%s: %s in not a neighbour\n";
		about = &in->ip6_src;
	} else if (in6_is_multicast(&in->ip6_dst)) {
		why = "%s: %s is a multicast destination\n";
		about = &in->ip6_dst;
	} else if (in6_ether_mac(iff) == nullptr) {
		why = "%s: Media is not ETHER type\n";
	}
	// Hosts accept a redirect only from a router's link-local address, so without one nothing is
	// sent.
	const struct in6_addr *src = in6_get_linklocal(iff);
	struct ndnh *nn = nd6_is_entry(nh) ? ndnh_of(nh) : nullptr;
	const struct in6_addr *target = nullptr;
	if (why == nullptr && nn != nullptr) {
		if (in6_equal(&nn->nn_sin6.sin6_addr, &in->ip6_dst)) {
			target = &in->ip6_dst;      // on the sender's link itself
		} else if (!nn->nn_isrouter) {
			why = "%s: %s is not a router\n";
			about = &nn->nn_sin6.sin6_addr;
		} else if (!in6_is_linklocal(&nn->nn_sin6.sin6_addr)) {
			why = "%s: address of router %s is not link local\n";
			about = &nn->nn_sin6.sin6_addr;
		} else {
			target = &nn->nn_sin6.sin6_addr;
		}
	}
	// A next hop that is not a neighbour entry leaves target null, so past this point nn is valid.
	if (why != nullptr || target == nullptr || src == nullptr) {
		if (why != nullptr)
			rd_debug(why, about);
		m_freem(m0);
		return;
	}
	if (icmp6_overrate()) {
		icmp6stat.c[ICMP6S_RATE_LIMITED]++;
		m_freem(m0);
		return;
	}
	bool tlla = nn->nn_have_mac;
	// With the address option the fixed part is 40 + 40 + 8 = 88 bytes, which leaves 1280 - 88 - 8
	// = 1184 to quote.
	int fixed = HDR + (int)sizeof(struct nd_redirect) + (tlla ? (int)sizeof(struct nd_opt_lladdr) : 0);
	// the redirected header: as much of the packet as fits, in 8-byte units
	int room = REDIRECT_MAX - fixed - (int)sizeof(struct nd_opt_rd_hdr);
	int quote = m0->m_pkthdr.len < room ? m0->m_pkthdr.len : room;
	// Option lengths count 8-byte units, so a packet of 100 bytes is quoted as 96; a quote of 0
	// drops the option.
	quote &= ~7;
	bool with_rd = quote > 0;
	int total = fixed + (with_rd ? (int)sizeof(struct nd_opt_rd_hdr) + quote : 0);
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
	if (m == nullptr) {
		m_freem(m0);
		return;
	}
	m->m_len = m->m_pkthdr.len = total;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)total);
	struct ip6_hdr *ip6 = hdr(m);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, (uint16_t)(total - HDR));
	ip6->ip6_nxt = IPPROTO_ICMPV6;
	// Receivers take 255 as proof that no router has forwarded the message, the same test
	// nd6_ns_input_from makes.
	ip6->ip6_hlim = 255;
	ip6->ip6_src = *src;
	ip6->ip6_dst = in->ip6_src;
	auto *rd = reinterpret_cast<struct nd_redirect *>(p + HDR);
	rd->nd_rd_hdr.icmp6_type = ND_REDIRECT;
	rd->nd_rd_target = *target;
	rd->nd_rd_dst = in->ip6_dst;
	int off = HDR + (int)sizeof(struct nd_redirect);
	if (tlla) {
		auto *o = reinterpret_cast<struct nd_opt_lladdr *>(p + off);
		o->hdr.nd_opt_type = ND_OPT_TARGET_LINKADDR;
		o->hdr.nd_opt_len = 1;
		memcpy(o->addr, nn->nn_mac, 6);
		off += (int)sizeof(struct nd_opt_lladdr);
	}
	if (with_rd) {
		auto *o = reinterpret_cast<struct nd_opt_rd_hdr *>(p + off);
		o->hdr.nd_opt_type = ND_OPT_REDIRECTED_HEADER;
		// The option's own 8 bytes count too: a quote of 96 gives (8 + 96) / 8 = 13.
		o->hdr.nd_opt_len = (uint8_t)((sizeof(struct nd_opt_rd_hdr) + (size_t)quote) / 8);
		m_copydata(m0, 0, quote, p + off + (int)sizeof(struct nd_opt_rd_hdr));
	}
	// Both in and the quote read m0, so it can go only now.
	m_freem(m0);
	set_cksum(m, HDR, total - HDR);
	icmp6_out_count(ND_REDIRECT);
	(void)ip6_output(m, nullptr, rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid), nullptr, 0, nullptr);
}

// Returns true when the message must not be sent; false means one token has been taken. Tokens are
// added for whole seconds only, so calls within a second draw on what is left.
bool icmp6_overrate(void)
{
	struct timeval now;
	getmicrouptime(&now);
	long elapsed = (long)(now.tv_sec - icmp6_timestamp.tv_sec);
	// From 1.9 s to 3.1 s the seconds differ by 2, but the smaller fraction takes one back,
	// leaving 1 elapsed second.
	if (now.tv_usec < icmp6_timestamp.tv_usec)
		elapsed--;
	if (icmp6tokenrate <= 0) {
		log(LOG_EMERG, "icmp6.tokenrate: proc %d tried to use zero value, set default\n", 0);
		icmp6tokenrate = 1000;
	}
	if (icmp6bucketsize <= 0) {
		log(LOG_EMERG, "icmp6.bucketsize: proc %d tried to use zero value, set default\n", 0);
		icmp6bucketsize = 5;
	}
	// Computed in 64 bits, because the product of the two settings can exceed an int.
	int64_t cap = (int64_t)icmp6tokenrate * icmp6bucketsize;
	int64_t tokens = icmp6_tokens;
	if (elapsed > 0) {
		tokens += (int64_t)icmp6tokenrate * elapsed;
		// Moved only when tokens were added. If each call moved it, frequent calls would keep the
		// elapsed time at 0 and the bucket would never refill.
		icmp6_timestamp = now;
	}
	if (tokens > cap)
		tokens = cap;
	if (tokens < 1) {
		icmp6_tokens = (int)tokens;
		return true;
	}
	icmp6_tokens = (int)(tokens - 1);
	return false;
}

void icmp6_errcount(struct icmp6stat_t *st, uint8_t type, uint8_t code)
{
	// Slots 0 to 4 are the unreachable codes, 5 too big, 6 and 7 time exceeded, 8 to 10 parameter
	// problem, 11 redirect and 12 the rest. Parameter problem code 2 lands in 8 + 2 = 10.
	int kind = 12;
	if (type == ICMP6_DST_UNREACH && code <= 4)
		kind = code;
	else if (type == ICMP6_PACKET_TOO_BIG)
		kind = 5;
	else if (type == ICMP6_TIME_EXCEEDED && code <= 1)
		kind = 6 + code;
	else if (type == ICMP6_PARAM_PROB && code <= 2)
		kind = 8 + code;
	else if (type == ND_REDIRECT)
		kind = 11;
	st->c[ICMP6S_OUT_ERR + kind]++;
}

// Decides whether an error may be sent about m; after false, m has been freed. The token is taken
// last, so a packet refused by an earlier rule costs none.
bool icmp6_pkt_valid(struct mbuf *m, uint8_t type, uint8_t code)
{
	icmp6stat.c[ICMP6S_ERR_CALLS]++;
	icmp6_errcount(&icmp6stat, type, code);
	if (m->m_len < HDR) {
		m_freem(m);
		return false;
	}
	struct ip6_hdr *ip6 = hdr(m);
	// Errors about a group packet could come from many receivers at once. Only too big, which path
	// MTU discovery needs, and the report of an unknown option may be sent; ip6_unknown_opt relies
	// on the second.
	bool group = (m->m_flags & M_MCAST6) || in6_is_multicast(&ip6->ip6_dst);
	if (group && !(type == ICMP6_PACKET_TOO_BIG || (type == ICMP6_PARAM_PROB && code == ICMP6_PARAMPROB_OPTION))) {
		m_freem(m);
		return false;
	}
	// An error needs one remote node to go to, so an unspecified or group source is refused, and
	// so is an address of this system in the receiving table.
	if (in6_is_unspecified(&ip6->ip6_src) || in6_is_multicast(&ip6->ip6_src) ||
	    in6_nhlocal_find(rcv_rtbid(m), &ip6->ip6_src) != nullptr) {
		m_freem(m);
		return false;
	}
	int nxt = ip6->ip6_nxt;
	// Errors about errors could go back and forth without end. Types below ICMP6_ECHO_REQUEST are
	// errors; a redirect counts as one here, and so does a message cut off before its type byte.
	int off = ip6_lasthdr(m, 0, IPPROTO_IPV6, &nxt);
	if (off >= 0 && nxt == IPPROTO_ICMPV6) {
		uint8_t t = 0;
		if (off + 1 <= m->m_pkthdr.len)
			m_copydata(m, off, 1, &t);
		if (off + 1 > m->m_pkthdr.len || t < ICMP6_ECHO_REQUEST || t == ND_REDIRECT) {
			icmp6stat.c[ICMP6S_ERR_ABOUT_ERROR]++;
			m_freem(m);
			return false;
		}
	}
	if (icmp6_overrate()) {
		icmp6stat.c[ICMP6S_RATE_LIMITED]++;
		m_freem(m);
		return false;
	}
	return true;
}

// Consumes m, which becomes the quoted body of the error. param fills the four bytes behind the
// checksum; for a parameter problem it is the offset of the offending byte.
void icmp6_error(struct mbuf *m, uint8_t type, uint8_t code, uint32_t param)
{
	// The fixed header first in one buffer, for the checks to read.
	if (m->m_len < HDR && m->m_pkthdr.len >= HDR && (m = m_pullup(m, HDR)) == nullptr)
		return;
	if (!icmp6_pkt_valid(m, type, code))
		return;
	// The error fits in the minimum MTU.
	if (m->m_pkthdr.len > ICMP6_MAXQUOTE)
		m_adj(m, ICMP6_MAXQUOTE - m->m_pkthdr.len);
	// The addresses are copied as they stand, because icmp6_reflect does the swap. They have to be
	// read before the prepend, which may change the first buffer.
	uint8_t head[ICMP6_ERRLEN] = {};
	const struct ip6_hdr *old = hdr(m);
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(head);
	ip6->ip6_nxt = IPPROTO_ICMPV6;
	ip6->ip6_src = old->ip6_src;
	ip6->ip6_dst = old->ip6_dst;
	auto *ic = reinterpret_cast<struct icmp6_hdr *>(head + HDR);
	ic->icmp6_type = type;
	ic->icmp6_code = code;
	be32enc(ic->icmp6_data, param);
	// The error goes to a single node, so it must not inherit the group flag of the packet it
	// quotes.
	m->m_flags &= ~M_MCAST6;
	if ((m = ip_link_prepend(m, ICMP6_ERRLEN, head)) == nullptr) {
		log(LOG_DEBUG, "ENOBUFS in icmp6_error %d\n", __LINE__);
		return;
	}
	icmp6_out_count(type);
	icmp6_reflect(m, HDR);
}

// Sends the message at off back to the packet's source and consumes m. The type and code must
// already be those of the answer.
void icmp6_reflect(struct mbuf *m, int off)
{
	if (icmp6_overrate()) {
		icmp6stat.c[ICMP6S_RATE_LIMITED]++;
		m_freem(m);
		return;
	}
	if (off < HDR) {
		log(LOG_DEBUG, "sanity fail: off=%lx, sizeof(ip6)=%lx in %s:%d\n", (unsigned long)off,
		    (unsigned long)HDR, __FILE__, __LINE__);
		m_freem(m);
		return;
	}
	if (off > HDR) {
		// The extension headers before the message go.
		uint8_t fixed[HDR];
		// With 8 bytes of options off is 48: all 48 bytes are cut, and the saved 40 bytes of fixed
		// header go back in front.
		m_copydata(m, 0, HDR, fixed);
		m_adj(m, off);
		if ((m = ip_link_prepend(m, HDR, fixed)) == nullptr)
			return;
	}
	if (m->m_len < ICMP6_ERRLEN && (m = m_pullup(m, ICMP6_ERRLEN)) == nullptr)
		return;
	struct ip6_hdr *ip6 = hdr(m);
	ip6->ip6_nxt = IPPROTO_ICMPV6;
	// Saved before the swap, because the choice of source below needs the address the packet was
	// sent to.
	struct in6_addr old_dst = ip6->ip6_dst;
	ip6->ip6_dst = ip6->ip6_src;
	struct iff_t *iff = rcv_family(m);
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	struct ifl_t *local = rtb != nullptr ? ifl_local_find(iff->iff_rtbid) : nullptr;
	if (local == nullptr) {
		m_freem(m);
		return;
	}
	// The receiving unit becomes the outgoing one, and the table's local unit takes its place. iff
	// had to be looked up before this, since rcv_family reads rcvidx.
	m->m_pkthdr.fwdidx = m->m_pkthdr.rcvidx;
	m->m_pkthdr.rcvidx = local->ifl_index;
	struct in6_addr src;
	// The answer comes from the address that was asked when it is ours and ready. For a group, or
	// a packet that was only passing through, in6_getsrc picks the source.
	if (!in6_is_multicast(&old_dst) && in6_nhlocal_find(iff->iff_rtbid, &old_dst) != nullptr &&
	    in6_addr_is_ready(iff, &old_dst)) {
		src = old_dst;
	} else if (!in6_getsrc(iff, &ip6->ip6_dst, &src)) {
		log(LOG_DEBUG, "icmp6_reflect: source can't be determined: dst=%s\n", ip6_sprintf(&ip6->ip6_dst));
		m_freem(m);
		return;
	}
	ip6->ip6_src = src;
	// Sets version 6 in the upper half of the byte and keeps the traffic-class bits in the lower
	// half.
	ip6->ip6_vfc[0] = (uint8_t)((ip6->ip6_vfc[0] & 0x0f) | 0x60);
	const struct nd_ifinfo *ndi = nd6_ifinfo(iff);
	// The family's own hop limit, which a router advertisement may have set, goes before the
	// global default.
	ip6->ip6_hlim = ndi != nullptr ? ndi->chlim : (uint8_t)ip6_defhlim;
	int len = m->m_pkthdr.len - HDR;
	be16enc(ip6->ip6_plen, (uint16_t)len);
	set_cksum(m, HDR, len);
	m->m_flags &= ~M_MCAST6;
	(void)ip6_output(m, nullptr, rtb, nullptr, 0, nullptr);
}

void icmp6_mtudisc_update(const struct in6_addr *dst, uint32_t mtu, uint32_t rcvidx)
{
	if (!ip6_pmtu_discovery || mtu < 56)
		return;
	struct iff_t *in = iff_get_by_index(AF_INET6_FAMILY, rcvidx);
	struct rtb *rtb = in != nullptr ? rt_table_get(AF_INET6_FAMILY, in->iff_rtbid) : nullptr;
	if (rtb == nullptr)
		return;
	// No socket keeps host records yet: the record is made here.
	struct sockaddr_in6 sin = {};
	sin.sin6_len = sizeof(sin);
	sin.sin6_family = AF_INET6_FAMILY;
	sin.sin6_addr = *dst;
	// The route towards dst tells which family the host record belongs to; without a usable next
	// hop it is the receiving one.
	struct rtentry *route = ip6_rtmatch(IP6_MATCH_FWD, dst, 0, rtb);
	struct iff_t *out = route != nullptr && route->rt_nh != nullptr && route->rt_nh->rnh_iff != nullptr
	    ? route->rt_nh->rnh_iff
	    : in;
	struct rtentry *rt = in_rtlookup(nullptr, reinterpret_cast<const struct sockaddr *>(&sin), rtb, out);
	if (rt != nullptr && in6_adjust_mtu(rt, &mtu, 0)) {
		icmp6stat.c[ICMP6S_PMTU_CHANGES]++;
		log(LOG_NOTICE, "MTU for %s reduced to %u\n", ip6_sprintf(dst), mtu);
	}
}

void icmp6_init(void) { mld6_init(); }

int icmp6_proto_input(struct mbuf **mp, int *offp, int)
{
	struct mbuf *m = *mp;
	*mp = nullptr;
	// A message too short for its header skips the check, so that icmp6_input can count it as too
	// short.
	if (m->m_pkthdr.len - *offp >= (int)sizeof(struct icmp6_hdr) &&
	    ip6_exthdr_check(&m, *offp, (int)sizeof(struct icmp6_hdr)) != 0)
		return IP6_GONE;
	icmp6_input(m, *offp);
	return IP6_DONE;
}

// Consumes m. The ICMPv6 header is made contiguous first, because the type, code and data are read
// in place.
void icmp6_input(struct mbuf *m, int off)
{
	int len = m->m_pkthdr.len - off;
	if (len < (int)sizeof(struct icmp6_hdr)) {
		icmp6stat.c[ICMP6S_TOO_SHORT]++;
		m_freem(m);
		return;
	}
	if (m->m_len < off + (int)sizeof(struct icmp6_hdr) && ip6_exthdr_check(&m, off, (int)sizeof(struct icmp6_hdr)))
		return;
	// Summed together with its checksum field, a correct message gives 0.
	if (uint16_t s = in6_cksum(m, IPPROTO_ICMPV6, off, len)) {
		if (nd6_debug)
			log(LOG_ERR, "ICMP6 checksum error(%d|%x) %s\n", mtod(m, uint8_t *)[off], s,
			    ip6_sprintf(&hdr(m)->ip6_src));
		icmp6stat.c[ICMP6S_BAD_CKSUM]++;
		m_freem(m);
		return;
	}
	// ic points into the packet and must not be used once nd_contiguous may have moved the
	// message.
	auto *ic = reinterpret_cast<struct icmp6_hdr *>(mtod(m, uint8_t *) + off);
	uint8_t type = ic->icmp6_type, code = ic->icmp6_code;
	icmp6stat.c[ICMP6S_IN + type]++;
	switch (type) {
	case ICMP6_DST_UNREACH:
	case ICMP6_TIME_EXCEEDED:
	case ICMP6_PARAM_PROB: {
		// The codes each error type has, and the notifications they are.
		static const int8_t unreach[] = { PRC_UNREACH_NET, 10, PRC_PARAMPROB, PRC_HOSTDEAD, PRC_UNREACH_PORT };
		static const int8_t exceeded[] = { PRC_TIMXCEED_INTRANS, 19 };
		static const int8_t problem[] = { PRC_PARAMPROB, 10, PRC_PARAMPROB };
		// The last valid index of each table, which keeps the lookups in range: an unreachable
		// with code 5 is counted and not looked up.
		uint8_t last = type == ICMP6_DST_UNREACH ? 4 : type == ICMP6_TIME_EXCEEDED ? 1 : 2;
		if (code > last)
			icmp6stat.c[ICMP6S_BAD_CODE]++;
		else if (quotes_header(m, len))
			icmp6_notify(m, off, type == ICMP6_DST_UNREACH ? unreach[code]
					: type == ICMP6_TIME_EXCEEDED   ? exceeded[code]
									: problem[code]);
		break;
	}
	case ICMP6_PACKET_TOO_BIG:
		if (quotes_header(m, len)) {
			// The path MTU is recorded before the transport is told, so that a transport looking
			// it up can find the new value.
			packet_too_big(m, off, ic);
			icmp6_notify(m, off, PRC_MSGSIZE);
		}
		break;
	case ICMP6_ECHO_REQUEST:
		// An unexpected code gets no reply, but the message still reaches the raw sockets.
		if (code != 0) {
			icmp6stat.c[ICMP6S_BAD_CODE]++;
			break;
		}
		echo_reply(m, off, len);
		return;
	case ICMP6_ECHO_REPLY:
	case 140:
		if (code != 0)
			icmp6stat.c[ICMP6S_BAD_CODE]++;
		break;
	case 130:
	case 131:
	case 143:
	case 206:
		// Short messages are counted and kept from mld6_input, then go to the raw sockets.
		if (len < 24) {
			icmp6stat.c[ICMP6S_BAD_LEN]++;
			break;
		}
		mld6_input(m, off);
		return;
	case 132:
		if (len < 24)
			icmp6stat.c[ICMP6S_BAD_LEN]++;
		break;
	case ND_ROUTER_SOLICIT:
		// The length test leaves the packet alone, so a refused message reaches the raw sockets.
		// When nd_contiguous fails, m is null and the test behind the switch skips them.
		if (!code_and_length_ok(ic, len, (int)sizeof(struct icmp6_hdr)) || !nd_contiguous(&m, off, len))
			break;
		nd6_rs_input(m, off, len);
		return;
	case ND_ROUTER_ADVERT:
		if (!code_and_length_ok(ic, len, (int)sizeof(struct nd_router_advert)) || !nd_contiguous(&m, off, len))
			break;
		nd6_ra_input(m, off, len);
		return;
	case ND_NEIGHBOR_SOLICIT:
		if (!code_and_length_ok(ic, len, (int)sizeof(struct nd_neighbor_msg)) || !nd_contiguous(&m, off, len))
			break;
		nd6_ns_input(m, off, len);
		return;
	case ND_NEIGHBOR_ADVERT: {
		if (!code_and_length_ok(ic, len, (int)sizeof(struct nd_neighbor_msg)))
			break;
		// nd6_na_input uses iff without a null test, so the family has to be found here.
		struct iff_t *iff = rcv_family(m);
		if (iff == nullptr) {
			log(LOG_ERR, "%s: pkt received on ifl %u with no INET6 family", "icmp6_input", m->m_pkthdr.rcvidx);
			break;
		}
		if (!nd_contiguous(&m, off, len))
			return;
		nd6_na_input(iff, m, off, len);
		return;
	}
	case ND_REDIRECT:
		break;
	case 138:
		if (code > 1)
			icmp6stat.c[ICMP6S_BAD_CODE]++;
		else if (len < 16)
			icmp6stat.c[ICMP6S_BAD_LEN]++;
		break;
	case 139:
	case 148:
	case 149:
	case 200:
	case 201:
		break;
	default:
		if (nd6_debug)
			log(LOG_DEBUG, "icmp6_input: unknown type %d(src=%s, dst=%s, ifid=%d)\n", type,
			    ip6_sprintf(&hdr(m)->ip6_src), ip6_sprintf(&hdr(m)->ip6_dst), (int)m->m_pkthdr.rcvidx);
		// Types below 128 are errors, so the quoted protocol hears even of one that is unknown
		// here.
		if (type < 128 && quotes_header(m, len))
			icmp6_notify(m, off, PRC_NCMDS);
		break;
	}
	// The raw ICMPv6 sockets take the rest.
	if (m != nullptr)
		icmp6_rip6_input(m, off);
}

namespace {

// Works on a copy, so a read or a failed write leaves the setting alone. A written 0 becomes the
// default, since a rate or bucket of 0 would let nothing out.
int sctl_icmp6_setting(SYSCTL_HANDLER_ARGS, int *var, int dflt, const char *name)
{
	int v = *var;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v == 0) {
		log(LOG_EMERG, "%s: proc %d (%s) tried to set to zero, using default\n", name, 0, "");
		v = dflt;
	}
	*var = v;
	return 0;
}

int sctl_icmp6_bucketsize(SYSCTL_HANDLER_ARGS)
{
	return sctl_icmp6_setting(oidp, arg1, arg2, req, &icmp6bucketsize, 5, "icmp6.bucketsize");
}

int sctl_icmp6_tokenrate(SYSCTL_HANDLER_ARGS)
{
	return sctl_icmp6_setting(oidp, arg1, arg2, req, &icmp6tokenrate, 1000, "icmp6.tokenrate");
}

} // namespace

SYSCTL_DECL(_net_inet6_icmp6);
SYSCTL_PROC(_net_inet6_icmp6, OID_AUTO, bucketsize, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_icmp6_bucketsize,
    "I", "");
SYSCTL_PROC(_net_inet6_icmp6, OID_AUTO, tokenrate, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sctl_icmp6_tokenrate, "I",
    "");


// ---- Solicitations and advertisements ----

namespace {

// A solicitation for target from src to d; a probe (unspecified source)
// carries no link-layer address.
int ns_send(struct iff_t *iff, const struct in6_addr *src, const struct in6_addr *d, const struct in6_addr *target,
    const uint8_t *dst_mac)
{
	// With the address option the message is 24 + 8 = 32 bytes, for a probe 24. A family without a
	// MAC leaves the option out too.
	const uint8_t *own = in6_is_unspecified(src) ? nullptr : in6_ether_mac(iff);
	int len = (int)sizeof(struct nd_neighbor_msg) + (own != nullptr ? (int)sizeof(struct nd_opt_lladdr) : 0);
	struct mbuf *m = icmp6_build(src, d, len, 255);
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
	return nd_send(iff, m, dst_mac);
}

} // namespace

// Without unicast or without dst, the solicitation goes to the solicited-node group of target, and
// its MAC is derived from the group instead of dst_mac.
int nd6_ns_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, bool unicast,
    const uint8_t *dst_mac)
{
	if (iff == nullptr || target == nullptr)
		return EINVAL;
	struct in6_addr d;
	if (unicast && dst != nullptr)
		d = *dst;
	else
		in6_solicited_node(target, &d);
	struct in6_addr src = {};
	if (!in6_getsrc(iff, target, &src))
		return EADDRNOTAVAIL;
	return ns_send(iff, &src, &d, target, unicast ? dst_mac : nullptr);
}

// Asks whether another node holds target. The address on trial may not be used yet, so the source
// is unspecified.
int nd6_ns_output_dad(struct iff_t *iff, const struct in6_addr *target)
{
	if (iff == nullptr || target == nullptr)
		return EINVAL;
	struct in6_addr d, none = {};
	in6_solicited_node(target, &d);
	return ns_send(iff, &none, &d, target, nullptr);
}

// The target is also the source address. proxy replaces the unit's own MAC inside the option only;
// where the packet goes is up to dst and dst_mac.
int nd6_na_output(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target, uint8_t flags,
    bool include_tlla, const uint8_t *proxy, const uint8_t *dst_mac)
{
	const uint8_t *own = in6_ether_mac(iff);
	if (own == nullptr)
		include_tlla = false;
	// A target without its link-layer address cannot claim the cache.
	if (!include_tlla)
		flags &= (uint8_t)~ND_NA_FLAG_OVERRIDE;
	int len = (int)sizeof(struct nd_neighbor_msg) + (include_tlla ? (int)sizeof(struct nd_opt_lladdr) : 0);
	struct mbuf *m = icmp6_build(target, dst, len, 255);
	if (m == nullptr)
		return ENOBUFS;
	auto *na = reinterpret_cast<struct nd_neighbor_msg *>(mtod(m, uint8_t *) + sizeof(struct ip6_hdr));
	na->nd_hdr.icmp6_type = ND_NEIGHBOR_ADVERT;
	// The flags are the first of the four bytes behind the checksum, where nd6_na_input_from reads
	// them.
	na->nd_hdr.icmp6_data[0] = flags;
	na->nd_target = *target;
	if (include_tlla) {
		auto *o = reinterpret_cast<struct nd_opt_lladdr *>(na + 1);
		o->hdr.nd_opt_type = ND_OPT_TARGET_LINKADDR;
		o->hdr.nd_opt_len = 1;
		memcpy(o->addr, proxy != nullptr ? proxy : own, 6);
	}
	set_cksum(m, (int)sizeof(struct ip6_hdr), len);
	icmp6_out_count(ND_NEIGHBOR_ADVERT);
	return nd_send(iff, m, dst_mac);
}

namespace {

// An advertisement sent a little later: answers for anycast targets are
// spread so that the members of a group do not all answer at once. The
// family is found again by its unit when the timer fires, so a family
// deleted meanwhile is never used.
struct anycast_delay {
	uint32_t ad_ifl_index;
	struct in6_addr ad_dst;
	struct in6_addr ad_target;
	uint32_t ad_flags;
	uint32_t ad_include_tlla;
	uint32_t ad_has_proxy;
	uint8_t ad_proxy[6];
	uint8_t ad_has_l2;
	uint8_t ad_l2[6];
	// The timer is part of the record, so the record must live until the timer has fired.
	struct callout ad_timer;
};

// Records waiting for their timers: a flood of solicitations for anycast
// targets holds no more than this.
constexpr int ANYCAST_DELAY_MAX = 256;
// Raised when a timer is armed and lowered when it fires.
int anycast_delay_pending;

} // namespace

void anycast_delay_do_timeout(void *arg)
{
	auto *ad = static_cast<struct anycast_delay *>(arg);
	// Lowered whether or not the family still exists, just as the record is freed on both paths.
	anycast_delay_pending--;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, ad->ad_ifl_index);
	if (iff == nullptr) {
		if (nd6_debug)
			log(LOG_ERR, "anycast_delay_do_timeout: No iff for NA\n");
	} else {
		(void)nd6_na_output(iff, &ad->ad_dst, &ad->ad_target, (uint8_t)ad->ad_flags, ad->ad_include_tlla != 0,
		    ad->ad_has_proxy ? ad->ad_proxy : nullptr, ad->ad_has_l2 ? ad->ad_l2 : nullptr);
	}
	free(ad, M_TEMP);
}

namespace {

// Sends the advertisement after 0 to 999 ticks; none when no record can
// be had.
void nd6_na_output_delayed(struct iff_t *iff, const struct in6_addr *dst, const struct in6_addr *target,
    uint8_t flags, bool include_tlla, const uint8_t *l2)
{
	if (iff->iff_ifl == nullptr || anycast_delay_pending >= ANYCAST_DELAY_MAX)
		return;
	// Cleared memory leaves ad_has_l2 at 0, which makes the answer take the route lookup instead
	// of a given MAC.
	auto *ad = static_cast<struct anycast_delay *>(malloc(sizeof(struct anycast_delay), M_TEMP, M_NOWAIT | M_ZERO));
	if (ad == nullptr)
		return;
	anycast_delay_pending++;
	ad->ad_ifl_index = iff->iff_ifl->ifl_index;
	ad->ad_dst = *dst;
	ad->ad_target = *target;
	ad->ad_flags = flags;
	ad->ad_include_tlla = include_tlla ? 1 : 0;
	// Copied, because nd6_ns_input_from keeps the MAC in a local array that is gone when the timer
	// fires.
	if (l2 != nullptr) {
		ad->ad_has_l2 = 1;
		memcpy(ad->ad_l2, l2, 6);
	}
	wcallout_init(&ad->ad_timer);
	callout_reset(&ad->ad_timer, (int)(random() % 1000), anycast_delay_do_timeout, ad);
}

// A target this system answers for without owning it as an address: the
// subnet-router anycast address of one of the family's prefixes (a /128
// receive next hop on the unit). The family's address on that prefix is
// returned, whose state decides as for an address of its own.
struct in6_ifa *anycast_owner(struct iff_t *iff, const struct in6_addr *target)
{
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid);
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	// Only an exact /128 with a receive next hop counts; a shorter prefix covering the target does
	// not make this system answer for it.
	struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_IF, target, ifl, rtb) : nullptr;
	if (rt == nullptr || rt->rt_plen != 128 || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != IN_NH_RECV)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		// A prefix length of 0 would match whatever target is asked for, so such addresses are
		// passed over.
		if (e->ifa_nh[IFA_NH_LOCAL] != nullptr && ia->ia6_dlen != 0 &&
		    in6_prefix_match(&ia->ia6_dst, target, ia->ia6_dlen))
			return ia;
	}
	return nullptr;
}

// Secure mode's say over a received ND message: a secured one goes to the
// daemon, which writes it back; in mode 2 an unsecured one for an
// autogenerated address of the family is dropped, and so is one sent to a
// group, for a solicitation or advertisement when its target is such an
// address (router messages have no target: null). true when the message
// is no longer the caller's.
bool secure_hand_off(struct mbuf *m, int off, struct iff_t *iff, const struct in6_addr &dst,
    const struct in6_addr *target, const struct nd6_opts &opts)
{
	if (nd6_secure_mode == 0)
		return false;
	// Tested before the mode, so a secured message goes to the daemon in both mode 2 and the other
	// nonzero modes.
	if (opts.secured) {
		(void)nd6_sendto_daemon(m, (uint32_t)off, ND6_SND_F_IN, 0, nullptr, nullptr, nullptr, 0, nullptr);
		return true;
	}
	if (nd6_secure_mode == 2 &&
	    ((in6_is_multicast(&dst) && (target == nullptr || nd6_snd_is_autogenerated(iff, target))) ||
				       nd6_snd_is_autogenerated(iff, &dst))) {
		m_freem(m);
		return true;
	}
	return false;
}

} // namespace

void nd6_ns_input(struct mbuf *m, int off, int len) { nd6_ns_input_from(m, off, len, 0); }

// Consumes a solicitation and answers it when this system holds or stands in for the target.
// from_daemon is nonzero for a message the daemon wrote back; it skips the hand-off, which would
// otherwise send the message round again.
void nd6_ns_input_from(struct mbuf *m, int off, int len, int from_daemon)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
	struct ip6_hdr *ip6 = hdr(m);
	// Copied, because the packet is freed before the answer is built.
	struct in6_addr src = ip6->ip6_src, dst = ip6->ip6_dst;
	const auto *ns = reinterpret_cast<const struct nd_neighbor_msg *>(mtod(m, uint8_t *) + off);
	struct in6_addr target = ns->nd_target;
	if (iff == nullptr || !in6_ether_family(iff)) {
		m_freem(m);
		return;
	}
	// Each router lowers the hop limit, so only a sender on this link can arrive with 255.
	if (ip6->ip6_hlim != 255) {
		if (nd6_debug)
			log(LOG_ERR, "nd6_ns_input: invalid hlim (%d) from %s to %s on %s\n", ip6->ip6_hlim, ip6_sprintf(&src),
			    ip6_sprintf(&dst), iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "");
		bad(m, ICMP6S_BAD_NS, "nd6_ns_input: src=%s\n", &src);
		return;
	}
	// An unspecified source marks a duplicate address probe. It must go to a solicited-node group
	// and, as tested further down, carry no link-layer address.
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
	// Secured messages are the daemon's to check; it writes them back.
	if (!from_daemon && secure_hand_off(m, off, iff, dst, &target, opts))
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
	// A solicitor that multicasts must supply its MAC, so that the answer does not need a
	// solicitation of its own.
	if (!dad && in6_is_multicast(&dst) && opts.opt[ND_OPT_SOURCE_LINKADDR] == nullptr) {
		bad(m, ICMP6S_BAD_NS,
		    "nd6_ns_input: bad NS packet (link-layer address option is must with multicast destination)%s\n", nullptr);
		return;
	}
	// Looks for a reason to answer in this order: an own address, an anycast prefix, a proxy MAC,
	// a proxy route. Each is tried only when the ones before it found nothing.
	struct in6_ifa *owned = in6_ifa_of(iff, &target);
	bool delayed = owned != nullptr && (owned->ia6_state & IN6A_ANYCAST);
	// Sets owned as well as delayed, so the address found on the anycast prefix has its state
	// tested below like an own one.
	if (owned == nullptr)
		delayed = (owned = anycast_owner(iff, &target)) != nullptr;
	// Answered on another node's behalf: a local-MAC or proxy entry's MAC.
	uint8_t proxy_mac[6];
	const uint8_t *proxy = owned == nullptr && nd6_proxy_mac(iff, &target, proxy_mac) ? proxy_mac : nullptr;
	// Under a proxy route: answered later with the unit's own MAC.
	bool route_proxy = owned == nullptr && proxy == nullptr && nd6_ndproxy_route(iff, &target);
	delayed |= route_proxy;
	// An address on trial or found duplicated must not be defended. A probe for one on trial is
	// reported to the detection instead, since the other node wants the same address.
	if ((owned == nullptr && proxy == nullptr && !route_proxy) ||
	    (owned != nullptr && (owned->ia6_state & (IN6A_DUPLICATED | IN6A_TENTATIVE)))) {
		// Another node probing an address still on trial holds it too.
		if (owned != nullptr && (owned->ia6_state & IN6A_TENTATIVE) && dad)
			nd6_dad_ns_input(owned);
		if (owned != nullptr && nd6_debug)
			log(LOG_DEBUG, "Dropped NS. ifa %s is marked tentative\n", ip6_sprintf(&target));
		m_freem(m);
		return;
	}
	uint8_t router = ip6_forwarding ? ND_NA_FLAG_ROUTER : 0;
	bool mcast = in6_is_multicast(&dst);
	// Has to be read while m still exists.
	const uint32_t l2ifl = nd6_rcv_l2ifl(iff, m);
	m_freem(m);
	// The prober has no address yet, so the answer goes to all nodes and is not marked as
	// solicited.
	if (dad) {
		(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &target,
		    (uint8_t)(router | (mcast && !delayed ? ND_NA_FLAG_OVERRIDE : 0)), mcast, proxy, nullptr);
		return;
	}
	// Learning the solicitor makes the host route the answer leaves by; a
	// solicitor off every subnet of the family is answered at its MAC.
	bool direct = false;
	bool refused = false;
	if (struct ndnh *nn = nd6_cache_lladdr(iff, &src, lladdr, ND_NEIGHBOR_SOLICIT, opts.secured, &refused)) {
		nd6_set_l2ifl(nn, l2ifl);
	} else {
		// A solicitor that was refused, or that has neither a MAC nor a cache entry, gets no
		// answer.
		if (refused || (lladdr == nullptr && nd6_lookup(iff, &src) == nullptr))
			return;
		// With a MAC but no entry the answer goes straight to that MAC, past the routing table.
		direct = lladdr != nullptr;
	}
	// Answers for anycast targets never override another member's.
	if (delayed)
		nd6_na_output_delayed(iff, &src, &target, (uint8_t)(ND_NA_FLAG_SOLICITED | router), mcast,
		    direct ? mac : nullptr);
	else
		(void)nd6_na_output(iff, &src, &target,
		    (uint8_t)(ND_NA_FLAG_SOLICITED | router | (mcast ? ND_NA_FLAG_OVERRIDE : 0)), mcast || proxy != nullptr,
		    proxy, direct ? mac : nullptr);
}

void nd6_na_input(struct iff_t *iff, struct mbuf *m, int off, int len) { nd6_na_input_from(iff, m, off, len, 0); }

// Consumes an advertisement and passes it to the cache entry of its target. A target without an
// entry is ignored, so an advertisement alone creates none.
void nd6_na_input_from(struct iff_t *iff, struct mbuf *m, int off, int len, int from_daemon)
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
	// A solicited advertisement goes to the node that asked, so a group destination contradicts
	// the flag.
	if ((flags & ND_NA_FLAG_SOLICITED) && in6_is_multicast(&dst)) {
		bad(m, ICMP6S_BAD_NA, "nd6_na_input: a solicited adv is multicasted%s\n", nullptr);
		return;
	}
	struct nd6_opts opts;
	if (!message_options(m, na + 1, len - (int)sizeof(*na), "nd6_na_input", &opts))
		return;
	if (!from_daemon && secure_hand_off(m, off, iff, dst, &target, opts))
		return;
	const uint8_t *tlla = lladdr_of(opts.opt[ND_OPT_TARGET_LINKADDR]);
	uint8_t mac[6];
	// The MAC has to be copied before the packet goes. Afterwards tlla serves only to tell whether
	// there was one, and the bytes are read from mac.
	if (tlla != nullptr)
		memcpy(mac, tlla, 6);
	const uint32_t l2ifl = nd6_rcv_l2ifl(iff, m);
	m_freem(m);
	// Another node claims one of ours: an address still on trial is
	// duplicated, one in use stays.
	if (struct in6_ifa *owned = in6_ifa_of(iff, &target)) {
		if (owned->ia6_state & IN6A_TENTATIVE)
			nd6_dad_na_input(owned);
		return;
	}
	struct ndnh *nn = nd6_lookup(iff, &target);
	if (nn == nullptr || nn->nn_rnh.rnh_type == RNH_DISCARD)
		return;
	nd6_na_update(nn, tlla != nullptr ? mac : nullptr, flags);
	nd6_set_l2ifl(nn, l2ifl);
}

namespace {

// A router message of a family on Ethernet with the hop limit of its
// link; otherwise it is released (counted in counter when the hop limit
// is wrong) and null returned.
struct iff_t *router_msg_family(struct mbuf *m, int counter, const char *who)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
	if (iff == nullptr || !in6_ether_family(iff)) {
		m_freem(m);
		return nullptr;
	}
	struct ip6_hdr *ip6 = hdr(m);
	if (ip6->ip6_hlim != 255) {
		if (nd6_debug)
			log(LOG_ERR, "%s: invalid hlim (%d) from %s to %s on %s\n", who, ip6->ip6_hlim,
			    ip6_sprintf(&ip6->ip6_src), ip6_sprintf(&ip6->ip6_dst),
			    iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr ? iff->iff_ifl->ifl_dev->ifd_name : "");
		icmp6stat.c[counter]++;
		m_freem(m);
		return nullptr;
	}
	return iff;
}

// The sender's link-layer address of a router message, copied out of the
// packet (which is then released) into mac; null when it had none.
const uint8_t *sender_mac(struct mbuf *m, const struct nd6_opts *opts, uint8_t mac[6])
{
	// Looked up before the release; the caller gets its own array back and never a pointer into
	// the packet.
	const uint8_t *l = lladdr_of(opts->opt[ND_OPT_SOURCE_LINKADDR]);
	if (l != nullptr)
		memcpy(mac, l, 6);
	m_freem(m);
	return l != nullptr ? mac : nullptr;
}

} // namespace

void nd6_rs_input(struct mbuf *m, int off, int len) { nd6_rs_input_from(m, off, len, 0); }

// Learns the soliciting host as a neighbour and consumes the message; no advertisement is sent
// from here.
void nd6_rs_input_from(struct mbuf *m, int off, int len, int from_daemon)
{
	struct iff_t *iff = router_msg_family(m, ICMP6S_BAD_RS, "nd6_rs_input");
	if (iff == nullptr)
		return;
	struct in6_addr src = hdr(m)->ip6_src;
	// A solicitor without an address has nothing it could be entered under.
	if (in6_is_unspecified(&src)) {
		m_freem(m);
		return;
	}
	struct nd6_opts opts;
	if (!message_options(m, mtod(m, uint8_t *) + off + sizeof(struct icmp6_hdr), len - (int)sizeof(struct icmp6_hdr),
	        "nd6_rs_input", &opts))
		return;
	if (!from_daemon && secure_hand_off(m, off, iff, hdr(m)->ip6_dst, nullptr, opts))
		return;
	uint8_t mac[6];
	const uint8_t *l = sender_mac(m, &opts, mac);
	(void)nd6_cache_lladdr(iff, &src, l, ND_ROUTER_SOLICIT, opts.secured);
}

void nd6_ra_input(struct mbuf *m, int off, int len) { nd6_ra_input_from(m, off, len, 0); }

// Consumes an advertisement, takes over the link parameters it states and marks its sender as a
// router.
void nd6_ra_input_from(struct mbuf *m, int off, int len, int from_daemon)
{
	struct iff_t *iff = router_msg_family(m, ICMP6S_BAD_RA, "nd6_ra_input");
	if (iff == nullptr)
		return;
	struct in6_addr src = hdr(m)->ip6_src;
	// A router is known by its link-local address, and icmp6_redirect_output can name it only by
	// such a one.
	if (!in6_is_linklocal(&src)) {
		bad(m, ICMP6S_BAD_RA, "nd6_ra_input: src %s is not link-local\n", &src);
		return;
	}
	const auto *ra = reinterpret_cast<const struct nd_router_advert *>(mtod(m, uint8_t *) + off);
	uint8_t chlim = ra->nd_ra_hdr.icmp6_data[0];
	uint32_t reachable = be32dec(ra->nd_ra_reachable), retrans = be32dec(ra->nd_ra_retransmit);
	struct nd6_opts opts;
	if (!message_options(m, ra + 1, len - (int)sizeof(*ra), "nd6_ra_input", &opts))
		return;
	// Comes before any parameter is applied, so a secured advertisement changes nothing until the
	// daemon has written it back.
	if (!from_daemon && secure_hand_off(m, off, iff, hdr(m)->ip6_dst, nullptr, opts))
		return;
	if (struct nd_ifinfo *ndi = nd6_ifinfo(iff)) {
		// Zero means the router states no value, and anything above 3600000 ms, one hour, is
		// ignored. An unchanged value neither recomputes the reachable time nor restarts its
		// interval.
		if (reachable != 0 && reachable <= 3600000 && reachable != ndi->basereachable) {
			ndi->basereachable = reachable;
			ndi->reachable = nd6_compute_reachable(reachable);
			ndi->recalctm = (uint32_t)nd6_recalc_reachtm_interval;
		}
		// From here on icmp6_reflect puts this hop limit on answers leaving through the family; 0
		// leaves the old one.
		if (chlim != 0)
			ndi->chlim = chlim;
		if (retrans != 0)
			ndi->retrans = retrans;
	}
	uint8_t mac[6];
	const uint8_t *l = sender_mac(m, &opts, mac);
	// icmp6_redirect_output names a neighbour as a better router only when this mark is set.
	if (struct ndnh *nn = nd6_cache_lladdr(iff, &src, l, ND_ROUTER_ADVERT, opts.secured))
		nn->nn_isrouter = 1;
}

SYSCTL_DECL(_net_inet6_icmp6);
SYSCTL_INT(_net_inet6_icmp6, OID_AUTO, redirect, CTLFLAG_RW, &ipv6_icmp_redirects, 0, "");
// The counters are exported as one block, so their order and size are part of what a reader of
// this node depends on.
SYSCTL_OPAQUE(_net_inet6_icmp6, OID_AUTO, stats, CTLFLAG_RD, &icmp6stat, sizeof(icmp6stat), "S,icmp6stat",
    "ICMPv6 statistics");
