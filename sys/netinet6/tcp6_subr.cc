// TCP over IPv6: the protocol-switch entries (input and ICMPv6 errors),
// the hand-off of built segments to IPv6 output, the reset sender's IPv6
// half and the IPv6 segment-size default. The state machine, the SYN cache
// and the timers are TCP's own, shared with IPv4.
#include "sys/netinet6/tcp6_var.h"

#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int tcp_v6mssdflt = 1024;

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);

// An IPv4 address inside an IPv6 one: compatible (96 zero bits) or mapped.
bool v4compat(const struct in6_addr *a)
{
	for (int i = 0; i < 12; i++)
		if (a->s6_addr[i] != 0)
			return false;
	uint32_t v = be32dec(a->s6_addr + 12);
	return v != 0 && v != 1;
}

bool v4_group(const struct in6_addr *a) { return (a->s6_addr[12] & 0xf0) == 0xe0; }

// The unit a packet leaves by toward dst in rtb, for the hop limit.
uint32_t out_ifl(struct rtb *rtb, const struct in6_addr *dst)
{
	struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_FWD, dst, 0, rtb) : nullptr;
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr || rt->rt_nh->rnh_iff->iff_ifl == nullptr)
		return 0;
	return rt->rt_nh->rnh_iff->iff_ifl->ifl_index;
}

} // namespace

bool tcp6_bad_address(const struct mbuf *m, const struct ip6_hdr *ip6)
{
	const struct in6_addr *s = &ip6->ip6_src, *d = &ip6->ip6_dst;
	if ((m->m_flags & M_MCAST6) || in6_is_multicast(s) || in6_is_multicast(d) || in6_is_unspecified(s) ||
	    in6_is_unspecified(d))
		return true;
	if ((v4compat(s) && v4_group(s)) || (v4compat(d) && v4_group(d)))
		return true;
	if (v4compat(d) && be32dec(d->s6_addr + 12) == 0xffffffffu)
		return true;
	if ((in6_is_v4mapped(s) && v4_group(s)) || (in6_is_v4mapped(d) && v4_group(d)))
		return true;
	return false;
}

void tcp_src_text(const void *ip, char *buf, size_t len)
{
	if (tcp_hdr_is6(ip))
		snprintf(buf, len, "%s", ip6_sprintf(&static_cast<const struct ip6_hdr *>(ip)->ip6_src));
	else
		in_dotted(buf, len, static_cast<const struct ip *>(ip)->ip_src);
}

void tcp_pcb_addr_text(const struct inpcb *inp, bool local, char *buf, size_t len)
{
	if (tcp_pcb_is6(inp))
		snprintf(buf, len, "%s", ip6_sprintf(local ? in6p_laddr6(inp) : in6p_faddr6(inp)));
	else
		in_dotted(buf, len, local ? inp->inp_laddr : inp->inp_faddr);
}

void tcp_log_composite_nh(const struct inpcb *inp, const char *fn)
{
	char l[48], f[48];
	tcp_pcb_addr_text(inp, true, l, sizeof(l));
	tcp_pcb_addr_text(inp, false, f, sizeof(f));
	log(LOG_DEBUG,
	    "%s: The route for this connection (%s:%d - %s:%d) is pointing to composite NH which doesn't "
	    "support RE traffic, So, packets will be dropped in the IP layer\n",
	    fn, l, be16toh_k(inp->inp_lport), f, be16toh_k(inp->inp_fport));
}

int tcp6_send(struct mbuf *m, struct inpcb *inp, int tcplen, struct rtb *rtb, int flags)
{
	auto *ip6 = mtod(m, struct ip6_hdr *);
	auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + HDR);
	be16enc(ip6->ip6_plen, (uint16_t)tcplen);
	ip6->ip6_nxt = IPPROTO_TCP;
	th->th_sum = 0;
	be16enc(&th->th_sum, in6_cksum(m, IPPROTO_TCP, HDR, tcplen));
	// The unit the sender named (a pinned connection's), else the
	// socket's, else the route's.
	uint32_t ifl = m->m_pkthdr.fwdidx != null_ifl_idx		? m->m_pkthdr.fwdidx :
	    inp != nullptr && inp->inp_ifl_idx != null_ifl_idx ? inp->inp_ifl_idx :
								 out_ifl(rtb, &ip6->ip6_dst);
	ip6->ip6_hlim = (uint8_t)in6_selecthlim(inp, ifl);
	m->m_pkthdr.rcvidx = null_ifl_idx;
	void *opts = inp != nullptr ? inp->in6p_outputopts : nullptr;
	// The cached route is the path's MTU record; output routes itself.
	return ip6_output(m, opts, rtb, nullptr, flags, inp);
}

void tcp6_nud_hint(const struct inpcb *inp)
{
	if (inp != nullptr && tcp_pcb_is6(inp) && inp->inp_rt != nullptr)
		nd6_nud_hint(inp->inp_rt, nullptr, 0);
}

int tcp6_sendreset(struct mbuf *m, int iphlen)
{
	if (iphlen < HDR || m->m_pkthdr.len < iphlen + (int)sizeof(struct tcphdr) ||
	    (m->m_len < iphlen + (int)sizeof(struct tcphdr) &&
		(m = m_pullup(m, iphlen + (int)sizeof(struct tcphdr))) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		tcpstat.c[TCPS_RCVSHORT]++;
		return 0;
	}
	auto *ip6 = mtod(m, struct ip6_hdr *);
	int plen = be16dec(ip6->ip6_plen) + HDR;
	int tcplen = plen - iphlen;
	if (tcplen < (int)sizeof(struct tcphdr) || plen > m->m_pkthdr.len) {
		tcpstat.c[TCPS_RCVSHORT]++;
		m_freem(m);
		return 0;
	}
	// The extension headers go: the fixed header moves up to the TCP one.
	if (iphlen > HDR) {
		memmove(mtod(m, uint8_t *) + iphlen - HDR, ip6, HDR);
		m_adj(m, iphlen - HDR);
		ip6 = mtod(m, struct ip6_hdr *);
		ip6->ip6_nxt = IPPROTO_TCP;
		be16enc(ip6->ip6_plen, (uint16_t)tcplen);
		iphlen = HDR;
	}
	if (tcp6_bad_address(m, ip6)) {
		m_freem(m);
		return 0;
	}
	auto *th = reinterpret_cast<struct tcphdr *>(mtod(m, uint8_t *) + iphlen);
	int off = th_off_bytes(th);
	if (off < (int)sizeof(struct tcphdr) || off > tcplen) {
		tcpstat.c[TCPS_RCVBADOFF]++;
		m_freem(m);
		return 0;
	}
	return tcp_reset_segment(m, ip6, th, tcplen - off);
}

namespace {

bool realign(struct mbuf *m)
{
	uintptr_t mis = reinterpret_cast<uintptr_t>(mtod(m, uint8_t *)) & 3;
	if (mis == 0)
		return true;
	if (m_leadingspace(m) >= (int)mis) {
		memmove(m->m_data - mis, m->m_data, (size_t)m->m_len);
		m->m_data -= mis;
		return true;
	}
	int up = 4 - (int)mis;
	if (m_trailingspace(m) >= up) {
		memmove(m->m_data + up, m->m_data, (size_t)m->m_len);
		m->m_data += up;
		return true;
	}
	return false;
}

} // namespace

int tcp6_input(struct mbuf **mp, int *offp, int)
{
	struct mbuf *m = *mp;
	int off = *offp;
	*mp = nullptr;
	if (m->m_pkthdr.len < off + (int)sizeof(struct tcphdr)) {
		ip6stat.c[IP6S_TOOSHORT]++;
		m_freem(m);
		return IP6_GONE;
	}
	if (ip6_exthdr_check(&m, off, (int)sizeof(struct tcphdr)) != 0)
		return IP6_GONE;
	// A link header of 14 bytes leaves the TCP header off its word
	// boundary, where the header's words cannot be read: the first buffer's
	// bytes move to one (the headers stay in that buffer, as IPv6 wants).
	if (!realign(m)) {
		ip6stat.c[IP6S_EXTHDRTOOLONG]++;
		m_freem(m);
		return IP6_GONE;
	}
	tcp_input(m, off);
	return IP6_DONE;
}

void tcp6_ctlinput(int cmd, struct sockaddr *sa, void *d)
{
	if (sa == nullptr || sa->sa_family != AF_INET6_FAMILY || sa->sa_len != sizeof(struct sockaddr_in6))
		return;
	if (cmd < 0 || cmd >= PRC_NCMDS)
		return;
	const auto *ctl = static_cast<const struct ip6ctlparam *>(d);
	const auto *dst = reinterpret_cast<const struct sockaddr_in6 *>(sa);
	struct inpcb *(*notify)(struct inpcb *, int) = tcp_notify;
	if (cmd == PRC_MSGSIZE) {
		// ICMPv6 input lowered the destination's host record already; the
		// connections recompute their segment size from it.
		if (!ip6_pmtu_discovery && !tcp_path_mtu_discovery)
			return;
		if (ctl == nullptr)
			return;
		uint32_t mtu = be32dec(ctl->ip6c_icmp6.icmp6_data);
		if (mtu == 0)
			return;
		struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, ctl->ip6c_rtbid);
		struct rtentry *rt = rtb != nullptr ? ip6_rtfind(&dst->sin6_addr, RTT_CLONE, 0, RMX_KIND_SOCKET, 0, rtb)
						    : nullptr;
		if (rt != nullptr && in6_adjust_mtu(rt, &mtu, 0))
			log(LOG_NOTICE, "MTU for %s reduced to %u\n", ip6_sprintf(&dst->sin6_addr), mtu);
		notify = tcp_mtudisc;
	} else if (cmd == PRC_QUENCH) {
		return;
	} else if (!(cmd >= 14 && cmd <= 17) && inet6ctlerrmap[cmd] == 0) {
		return;
	} else if (tcp_icmp_may_rst && ctl != nullptr &&
	    (cmd == PRC_UNREACH_PORT || cmd == PRC_UNREACH_ADMIN_PROHIB || cmd == PRC_TIMXCEED_INTRANS)) {
		// as for IPv4: such an answer to our SYN ends the connect
		notify = tcp_drop_syn_sent;
	}
	if (ctl == nullptr) {
		in6_pcbnotify(&tcbinfo, sa, 0, nullptr, 0, cmd, nullptr, notify);
		return;
	}
	// The ports and sequence number of the quoted segment.
	if (ctl->ip6c_m->m_pkthdr.len < ctl->ip6c_off + 8)
		return;
	struct tcphdr th = {};
	m_copydata(ctl->ip6c_m, ctl->ip6c_off, 8, &th);
	const struct in6_addr *src = &ctl->ip6c_src.sin6_addr;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp =
	    in6_pcblookup_hash(&tcbinfo, &dst->sin6_addr, th.th_dport, src, th.th_sport, ctl->ip6c_rtbid, 0);
	// A half-open connection of a listener has no block of its own: the
	// error about its SYN+ACK finds none and is ignored here, so the SYN
	// cache hears only of errors quoting an established connection's pair.
	if (inp == nullptr) {
		INP_INFO_RUNLOCK(&tcbinfo);
		tcpstat.c[TCPS_ICMP_IGNORED]++;
		return;
	}
	INP_RLOCK(inp);
	struct tcpcb *tp = intotcpcb(inp);
	if ((inp->inp_vflag & (INP_TIMEWAIT | INP_DROPPED)) || tp == nullptr) {
		INP_RUNLOCK(inp);
		INP_INFO_RUNLOCK(&tcbinfo);
		return;
	}
	tcp_seq seq = be32dec(&th.th_seq);
	bool in_window = SEQ_GEQ(seq, tp->snd_una) && SEQ_LT(seq, tp->snd_nxt);
	INP_RUNLOCK(inp);
	INP_INFO_RUNLOCK(&tcbinfo);
	if (!in_window) {
		tcpstat.c[TCPS_ICMP_IGNORED]++;
		return;
	}
	in6_pcbnotify(&tcbinfo, sa, th.th_dport, reinterpret_cast<const struct sockaddr *>(&ctl->ip6c_src), th.th_sport,
	    cmd, nullptr, notify);
	struct sc_conninfo inc = {};
	inc.inc_isipv6 = 1;
	inc.inc_fport = th.th_dport;
	inc.inc_lport = th.th_sport;
	memcpy(inc.inc_faddr, dst->sin6_addr.s6_addr, 16);
	memcpy(inc.inc_laddr, src->s6_addr, 16);
	inc.inc_rtbl = 0xffff;
	INP_INFO_WLOCK(&tcbinfo);
	syncache_unreach(&inc, &th);
	INP_INFO_WUNLOCK(&tcbinfo);
}

// A connection's credential asked by its two IPv6 addresses; an
// IPv4-mapped pair names an IPv4 connection.
int tcp6_getcred(SYSCTL_HANDLER_ARGS)
{
	if (req->td == nullptr || priv_check_cred(req->td->td_ucred, PRIV_NET_CONTROL, 0) != 0)
		return EPERM;
	struct sockaddr_in6 addrs[2];
	if (int error = SYSCTL_IN(req, addrs, sizeof(addrs)))
		return error;
	bool mapped = in6_is_v4mapped(&addrs[0].sin6_addr);
	if (mapped && !in6_is_v4mapped(&addrs[1].sin6_addr))
		return EINVAL;
	INP_INFO_RLOCK(&tcbinfo);
	struct inpcb *inp;
	if (mapped) {
		struct in_addr l, f;
		memcpy(&l, addrs[0].sin6_addr.s6_addr + 12, 4);
		memcpy(&f, addrs[1].sin6_addr.s6_addr + 12, 4);
		inp = in_pcblookup_hash(&tcbinfo, f, addrs[1].sin6_port, l, addrs[0].sin6_port, 0, 0);
	} else {
		inp = in6_pcblookup_hash(&tcbinfo, &addrs[1].sin6_addr, addrs[1].sin6_port, &addrs[0].sin6_addr,
		    addrs[0].sin6_port, 0, 0);
	}
	return in_pcb_getcred_out(&tcbinfo, inp, req);
}

SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, IPPROTO_TCP, tcp6, CTLFLAG_RW, nullptr, "TCP6");
SYSCTL_PROC(_net_inet6_tcp6, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, tcp6_getcred, "S,xucred",
    "Get the xucred of a TCP6 connection");

SYSCTL_DECL(_net_inet_tcp);
SYSCTL_INT(_net_inet_tcp, OID_AUTO, v6mssdflt, CTLFLAG_RW, &tcp_v6mssdflt, 0,
    "Default TCP Maximum Segment Size for IPv6");
