// IPv4 options of received packets, processed off the driver's thread by
// the "ipopt" software interrupt at a bounded rate: source routes, record
// route, timestamps and router alert, then the packet goes on to its next
// hop (or to local input when a router alert asks for it).
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Drains option_Q in swi_ipopt and takes each packet through process_one, which spends a unit of
// the ration, pulls the whole header into the first buffer and walks its options. The option
// handlers share one struct walk: they edit the header in place, may swap the packet's next hop,
// and either let the walk go on or answer the packet with an ICMP error. A changed header gets a
// new checksum before pass_on hands the packet to local input or to its next hop. The reference on
// the next hop is held across all of this and dropped once at the end.
int ip_doopts = 1;
// Gates source routes that reach this system while it is the current destination;
// ip_acceptsourceroute is tested afterwards, for routes that end here.
int ip_dosourceroute = 0;
int ip_acceptsourceroute = 0;
int ip_rr = 1;
int ip_ts = 1;
int ip_option_rate = 10000;

namespace {

constexpr int IP_MINHLEN = 20;
constexpr int RECV_NH_SLOT = 2, DISCARD_NH_SLOT = 3;
constexpr uint8_t ICMP_UNREACH_SRCFAIL = 5;
constexpr uint8_t TS_TIME = 0, TS_ADDR_TIME = 1, TS_PRESPEC = 3;

// Packets still allowed in the current interval. Refilled by swi_ipopt and spent in process_one.
int32_t ration;
time_t last_ration_time;
bool ration_granted;

// The flag each recognised option sets in the packet.
const struct {
	uint8_t opt;
	uint32_t flag;
} opt_flags[] = {
	{ IPOPT_LSRR, IPOPT_F_LSRR }, { IPOPT_SSRR, IPOPT_F_SSRR }, { IPOPT_RR, IPOPT_F_RR }, { IPOPT_TS, IPOPT_F_TS },
	{ IPOPT_RA, IPOPT_F_RA }, { IPOPT_SECURITY, IPOPT_F_SECURITY }, { IPOPT_SATID, IPOPT_F_SATID },
};

struct rnh_t *perm_nh(const struct mbuf *m, int slot)
{
	struct rtb *rtb = ip_iff_rtb(ip_rcv_family(m));
	return rtb != nullptr ? *rtb_perm_nh_slot(rtb, slot) : nullptr;
}

// A range test on the type number, so it depends on how the next-hop types are numbered. It is
// wider than IN_NH_LOCAL, which source_route tests on its own.
bool delivers_locally(const struct rnh_t *nh) { return nh->rnh_type >= 8 && nh->rnh_type <= 14; }

// The packet now belongs to nh: its reference moves with it.
void switch_nh(struct mbuf *m, struct rnh_t **cur, struct rnh_t *nh)
{
	// Taking the new reference before dropping the old one keeps the next hop alive when both are
	// the same.
	rnh_ref_take(nh);
	rnh_ref_drop(*cur);
	*cur = nh;
	// The packet carries the index and the walk the pointer; both have to change together.
	ip_nhidx_set(m, nh->rnh_index);
}

enum walk_result { WALK_ON, WALK_ANSWERED, WALK_GONE };

// State of one packet's walk. After an answer m is null, while nh still holds a reference that
// process_one must drop.
struct walk {
	struct mbuf *m;
	struct rnh_t *nh;        // the packet's next hop (its reference is held)
	struct rtb *rtb;
	// The header was edited, so process_one has to compute its checksum again.
	bool changed;
	bool ra_local;
	bool ra_ask;             // a router alert of value 0 no raw socket takes
};

// Ends the walk with an ICMP error. The packet goes to icmp_error, and m is cleared so that
// nothing later touches it.
int answer(struct walk *w, int type, int code, uint32_t param)
{
	ipstat.c[IPS_BADOPTIONS]++;
	icmp_error(w->m, type, code, param, 0, nullptr, 0);
	w->m = nullptr;
	return WALK_ANSWERED;
}

// The parameter is the offset of the offending byte from the start of the IP header: a bad pointer
// byte in an option at offset 0 is reported as 20 + 2 = 22.
int bad_option(struct walk *w, int off) { return answer(w, ICMP_PARAMPROB, 0, (uint32_t)(IP_MINHLEN + off)); }

// The address of the interface a packet to this next hop leaves by.
uint32_t out_address(struct walk *w, struct rnh_t *nh)
{
	uint32_t a = in_primary(w->rtb, nh, 0, 0, 0);
	uint32_t n;
	// Encoded to network byte order, so callers can copy the value straight into the option.
	be32enc(&n, a);
	return n;
}

int source_route(struct walk *w, uint8_t *cp, int off, int optlen, bool strict)
{
	struct ip *ip = mtod(w->m, struct ip *);
	if (optlen < IPOPT_OFFSET + 1)
		return bad_option(w, off + 1);
	int ptr = cp[off + IPOPT_OFFSET];
	if (ptr < IPOPT_MINOFF)
		return bad_option(w, off + IPOPT_OFFSET);
	// The pointer counts from 1, so optlen + 1 is legal and means that the route is used up; the
	// loop below then does not run.
	if (ptr > optlen + 1)
		return bad_option(w, off + IPOPT_OFFSET);
	bool mcast = (be32dec(&ip->ip_dst) >> 28) == 0xe;
	if (!delivers_locally(w->nh) && !strict && !mcast) {
		// not for us: it travels by its destination
		return WALK_ON;
	}
	// A strict route away from its listed hop, or a group destination that is not ours, also ends
	// here with "source route failed".
	if (w->nh->rnh_type != IN_NH_LOCAL || !ip_dosourceroute)
		return answer(w, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0);
	// Consumes addresses as long as they are this system's own, and stops at the first hop
	// elsewhere. With optlen 11 and pointer 4 there are two slots: if the first is ours the
	// pointer becomes 8, the second is taken, and at 12 the loop ends.
	while (ptr + 3 <= optlen) {
		struct in_addr next;
		memcpy(&next, cp + off + ptr - 1, 4);
		if ((be32dec(&next) >> 28) == 0xe)
			return answer(w, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0);
		struct rtentry *rt = ip_rtmatch(strict ? IP_MATCH_IF : IP_MATCH_FWD, next, 0, w->rtb);
		struct rnh_t *nh = ip_route_final_nh(rt, w->rtb);
		if (nh == nullptr)
			return answer(w, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0);
		// The slot just used is overwritten with our address: the one the packet was sent to when
		// the hop is local, else that of the outgoing interface. It must be read before ip_dst is
		// replaced below.
		uint32_t rec = nh->rnh_type == IN_NH_LOCAL ? ip->ip_dst.s_addr : out_address(w, nh);
		memcpy(cp + off + ptr - 1, &rec, 4);
		ip->ip_dst = next;
		ptr += 4;
		cp[off + IPOPT_OFFSET] = (uint8_t)ptr;
		w->changed = true;
		switch_nh(w->m, &w->nh, nh);
		if (nh->rnh_type != IN_NH_LOCAL)
			break;
	}
	// Reached with a local next hop when the route ends at this system, which needs
	// ip_acceptsourceroute. A packet that leaves for another hop passes without it.
	if (w->nh->rnh_type != IN_NH_LOCAL || ip_acceptsourceroute) {
		ipstat.c[strict ? IPS_SSRR : IPS_LSRR]++;
		return WALK_ON;
	}
	return answer(w, ICMP_UNREACH, ICMP_UNREACH_SRCFAIL, 0);
}

int record_route(struct walk *w, uint8_t *cp, int off, int optlen)
{
	if (optlen < IPOPT_OFFSET + 1)
		return bad_option(w, off + 1);
	int ptr = cp[off + IPOPT_OFFSET];
	if (ptr < IPOPT_MINOFF || ptr > optlen + 1)
		return bad_option(w, off + IPOPT_OFFSET);
	// With optlen 7 and pointer 4 the one slot fits (4 + 3 = 7); the pointer then becomes 8, and
	// the next router finds the option full.
	if (ptr + 3 > optlen)
		return WALK_ON;   // full: passed on as it is
	uint32_t a = out_address(w, w->nh);
	memcpy(cp + off + ptr - 1, &a, 4);
	cp[off + IPOPT_OFFSET] = (uint8_t)(ptr + 4);
	w->changed = true;
	ipstat.c[IPS_RR]++;
	return WALK_ON;
}

int timestamp(struct walk *w, uint8_t *cp, int off, int optlen)
{
	// Four bytes precede the data: type, length, pointer, and a byte with the overflow count above
	// the flag. Hence the smallest pointer is 5.
	if (optlen < 4)
		return bad_option(w, off + 1);
	int ptr = cp[off + IPOPT_OFFSET];
	if (ptr < 5 || ptr > optlen + 1)
		return bad_option(w, off + IPOPT_OFFSET);
	uint8_t flag = cp[off + 3] & 0x0f;
	int oflw = cp[off + 3] >> 4;
	if (flag != TS_TIME && flag != TS_ADDR_TIME && flag != TS_PRESPEC)
		return bad_option(w, off + 3);
	int need = flag == TS_TIME ? 4 : 8;
	// No room for another entry: the overflow count goes up instead. It has four bits, so a count
	// already at 15 cannot rise and the packet is answered as bad.
	if (ptr + need - 1 > optlen) {
		if (++oflw > 15)
			return bad_option(w, off + 3);
		cp[off + 3] = (uint8_t)(oflw << 4 | flag);
		w->changed = true;
		return WALK_ON;
	}
	uint32_t t = iptime();
	if (flag == TS_TIME) {
		memcpy(cp + off + ptr - 1, &t, 4);
		ptr += 4;
		ipstat.c[IPS_TS]++;
	} else if (flag == TS_ADDR_TIME) {
		uint32_t a = out_address(w, w->nh);
		memcpy(cp + off + ptr - 1, &a, 4);
		// The time follows the address: with pointer 5 the address fills option bytes 4 to 7 and
		// the time bytes 8 to 11.
		memcpy(cp + off + ptr + 3, &t, 4);
		ptr += 8;
		ipstat.c[IPS_TSADDR]++;
	} else {
		// each pair whose address is ours takes the time, while they match
		while (ptr + 7 <= optlen) {
			struct in_addr a;
			memcpy(&a, cp + off + ptr - 1, 4);
			// The sender listed the addresses in order, so the first one that is not ours ends the
			// filling and the pointer stays on it for a later system.
			if (w->rtb == nullptr || in_nhlocal_find(w->rtb->rtb_id, be32dec(&a)) == nullptr)
				break;
			memcpy(cp + off + ptr + 3, &t, 4);
			ptr += 8;
		}
		ipstat.c[IPS_TSPRESPEC]++;
	}
	cp[off + IPOPT_OFFSET] = (uint8_t)ptr;
	w->changed = true;
	return WALK_ON;
}

int router_alert(struct walk *w, uint8_t *cp, int off, int optlen)
{
	if (optlen != 4)
		return bad_option(w, off + 1);
	ipstat.c[IPS_RA]++;
	uint8_t proto = mtod(w->m, struct ip *)->ip_p;
	// Only alert value 0 can bring the packet to local input. When ip_recv_all has no entry for
	// the protocol, the decision is left to the protocol's handler after the walk.
	if (be16dec(cp + off + 2) == 0 && ip_recv_all[proto] != 0)
		w->ra_local = true;
	else if (be16dec(cp + off + 2) == 0)
		w->ra_ask = true;
	return WALK_ON;
}

// Walks the options of the packet's header in place.
int walk_options(struct walk *w, int hlen)
{
	// This pointer is used for the whole walk, so a handler called from here must not move the
	// header; process_one has made it contiguous.
	uint8_t *cp = mtod(w->m, uint8_t *) + IP_MINHLEN;
	int cnt = hlen - IP_MINHLEN;
	bool seen_sr = false, seen_rr = false, seen_ts = false;
	for (int off = 0, optlen = 1; off < cnt; off += optlen) {
		uint8_t opt = cp[off];
		if (opt == IPOPT_EOL)
			break;
		if (opt == IPOPT_NOP) {
			// The loop advances by optlen, so a one-byte option must reset the length left by the
			// option before it.
			optlen = 1;
			continue;
		}
		if (cnt - off < 2)
			return bad_option(w, off);
		optlen = cp[off + 1];
		// A length below 2 would not cover its own type and length bytes, and 0 would keep the
		// loop in place. One past the end would let handlers write beyond the header.
		if (optlen < 2 || optlen > cnt - off)
			return bad_option(w, off + 1);
		int r = WALK_ON;
		switch (opt) {
		case IPOPT_LSRR:
		case IPOPT_SSRR:
			if (seen_sr)
				return bad_option(w, off);
			seen_sr = true;
			r = source_route(w, cp, off, optlen, opt == IPOPT_SSRR);
			break;
		case IPOPT_RR:
			// A disabled option is stepped over unchanged, and repeats of it are not refused.
			if (!ip_rr)
				break;
			if (seen_rr)
				return bad_option(w, off);
			seen_rr = true;
			r = record_route(w, cp, off, optlen);
			break;
		case IPOPT_TS:
			if (!ip_ts)
				break;
			if (seen_ts)
				return bad_option(w, off);
			seen_ts = true;
			r = timestamp(w, cp, off, optlen);
			break;
		case IPOPT_RA:
			r = router_alert(w, cp, off, optlen);
			break;
		default:
			break;
		}
		if (r != WALK_ON)
			return r;
	}
	return WALK_ON;
}

// The packet continues: to local input when a router alert asks for it,
// else through its next hop.
void pass_on(struct walk *w, bool nothing_done)
{
	struct mbuf *m = w->m;
	// Only the packet's index moves to the receive next hop; w->nh keeps its reference, which
	// process_one drops.
	if (w->ra_local) {
		struct rnh_t *recv = perm_nh(m, RECV_NH_SLOT);
		if (recv == nullptr) {
			m_freem(m);
			return;
		}
		ip_nhidx_set(m, recv->rnh_index);
		ip_input(recv, m, 0);
		return;
	}
	if (nothing_done)
		ipstat.c[IPS_NOOPT]++;
	struct rnh_t *nh = w->nh;
	if (!delivers_locally(nh) && nh->rnh_type != IN_NH_DISCARD && nh->rnh_type != IN_NH_REJECT &&
	    nh->rnh_type != IN_NH_REJECT_ADMIN) {
		ipstat.c[IPS_OPTFWD]++;
		ipstat.c[IPS_OPTFWDBYTES] += (uint32_t)m->m_pkthdr.len;
	}
	ip_nh_input_output(nh, m);
}

void process_one(struct mbuf *m)
{
	struct walk w = {};
	w.m = m;
	w.nh = static_cast<struct rnh_t *>(nhid_lookup_idx(ip_nhidx(m)));
	if (w.nh == nullptr) {
		m_freem(m);
		return;
	}
	if (ration <= 0) {
		ipstat.c[IPS_OPTRATE]++;
		ration--;
		m_freem(m);
		rnh_ref_drop(w.nh);
		return;
	}
	// Spent before the header is looked at, so packets that turn out to be malformed or without
	// options count against the rate too.
	ration--;
	if (w.nh->rnh_flags & 0x2) {
		ipstat.c[IPS_NOTRE]++;
		struct rnh_t *d = perm_nh(m, DISCARD_NH_SLOT);
		if (d == nullptr) {
			rnh_ref_drop(w.nh);
			m_freem(m);
			return;
		}
		switch_nh(m, &w.nh, d);
	}
	struct rnh_t *held = nullptr;
	// ip_doopts of 2 answers the packet as administratively prohibited, 1 walks the options, and 0
	// passes the packet on with its options untouched.
	if (ip_doopts == 2) {
		ipstat.c[IPS_BADOPTIONS]++;
		icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_FILTER_PROHIB, 0, 0, nullptr, 0);
		rnh_ref_drop(w.nh);
		return;
	}
	// m and w.m are set together because m_pullup may return another buffer, or null after freeing
	// the chain.
	if (m->m_len < IP_MINHLEN && (w.m = m = m_pullup(m, IP_MINHLEN)) == nullptr) {
		rnh_ref_drop(w.nh);
		return;
	}
	int hlen = ip_hl_bytes(mtod(m, struct ip *));
	if (m->m_len < hlen && (w.m = m = m_pullup(m, hlen)) == nullptr) {
		rnh_ref_drop(w.nh);
		return;
	}
	w.rtb = ip_iff_rtb(ip_rcv_family(m));
	bool nothing = hlen == IP_MINHLEN || mtod(m, uint8_t *)[IP_MINHLEN] == IPOPT_EOL;
	if (ip_doopts == 1 && !nothing) {
		if (walk_options(&w, hlen) != WALK_ON) {
			rnh_ref_drop(w.nh);
			return;
		}
		if (w.changed) {
			struct ip *ip = mtod(w.m, struct ip *);
			// The sum covers its own field, which must be zero while it is computed.
			ip->ip_sum = 0;
			be16enc(&ip->ip_sum, in_cksum_mbuf(w.m, 0, hlen));
		}
	}
	// The protocol's handler decides once the walk is done (it may pull
	// the packet up or consume it).
	if (w.ra_ask && !w.ra_local) {
		uint8_t proto = mtod(w.m, struct ip *)->ip_p;
		if (ip_recv_ra_pkt[proto] != nullptr) {
			// The handler gets the address of w.m and may replace or consume the packet, so from
			// here on the local m may be stale and w.m is the one to use.
			int mine = ip_recv_ra_pkt[proto](&w.m, hlen, proto);
			if (w.m == nullptr) {
				rnh_ref_drop(w.nh);
				return;
			}
			w.ra_local = mine != 0;
		}
	}
	// the reference stays until the packet has gone on
	held = w.nh;
	pass_on(&w, nothing);
	rnh_ref_drop(held);
}

} // namespace

void ip_optflags_set(struct mbuf *m, uint32_t flags) { m->m_pkthdr.proto[IP_OPTFLAGS_WORD] = flags; }

uint32_t ip_optflags(const struct mbuf *m) { return m->m_pkthdr.proto[IP_OPTFLAGS_WORD]; }

// Reports which known options a header carries without changing the packet. It works on a copy, so
// the header may be spread over several buffers. A malformed option ends the scan and the flags
// found so far are returned.
uint32_t ip_options_seen(const struct mbuf *m, int hlen)
{
	uint8_t opts[IP_MAX_OPTLEN];
	int cnt = hlen - IP_MINHLEN;
	if (cnt <= 0 || cnt > IP_MAX_OPTLEN || m->m_pkthdr.len < hlen)
		return 0;
	m_copydata(m, IP_MINHLEN, cnt, opts);
	uint32_t f = 0;
	for (int off = 0, optlen = 1; off < cnt; off += optlen) {
		uint8_t opt = opts[off];
		if (opt == IPOPT_EOL)
			break;
		if (opt == IPOPT_NOP) {
			optlen = 1;
			continue;
		}
		if (cnt - off < 2 || opts[off + 1] < 2 || opts[off + 1] > cnt - off)
			break;
		optlen = opts[off + 1];
		for (const auto &k : opt_flags)
			if (k.opt == opt)
				f |= k.flag;
	}
	return f;
}

void swi_ipopt(void *)
{
	// The ration is reset, not added to, so unused units do not carry over. ration_granted makes
	// the first run refill even when the uptime is still 0. The refill happens before the queue is
	// drained: with 10000 units and 12000 packets waiting, the last 2000 are dropped in
	// process_one.
	if (!ration_granted || time_uptime - last_ration_time >= 1) {
		ration = ip_option_rate;
		last_ration_time = time_uptime;
		ration_granted = true;
	}
	struct mbuf *m;
	while ((m = ip_inq_dequeue(&option_Q)) != nullptr)
		process_one(m);
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, process_options, CTLFLAG_RW, &ip_doopts, 0,
    "Enable IP options processing ([LS]SRR, RR, TS)");
SYSCTL_INT(_net_inet_ip, OID_AUTO, sourceroute, CTLFLAG_RW, &ip_dosourceroute, 0,
    "Enable forwarding source routed IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, accept_sourceroute, CTLFLAG_RW, &ip_acceptsourceroute, 0,
    "Enable accepting source routed IP packets");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_rr, CTLFLAG_RW, &ip_rr, 0, "Enable/Disable the IP record route option");
SYSCTL_INT(_net_inet_ip, OID_AUTO, ip_ts, CTLFLAG_RW, &ip_ts, 0, "Enable/Disable the IP time stamp option");
SYSCTL_INT(_net_inet_ip, OID_AUTO, option_rate, CTLFLAG_RW, &ip_option_rate, 0,
    "Maximum number of option packets processed per second");
