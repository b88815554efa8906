// UDP over IPv6: the input with its length and checksum checks, delivery
// through the PCB groups (every matching socket for a group address), the
// send path, and the user requests of IPv6 UDP sockets, which hand
// IPv4-mapped traffic to the IPv4 requests.
#include "sys/netinet6/udp6_var.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr uint32_t UDP_LOCK_OPTIONS = SO_DONTROUTE | SO_BROADCAST;

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

bool unspec(const uint8_t *a)
{
	static const uint8_t zero[16] = {};
	return memcmp(a, zero, 16) == 0;
}

bool v4only(const struct inpcb *inp) { return (inp->inp_vflag & (INP_IPV4 | INP_IPV6)) == INP_IPV4; }

// A local address an IPv4 send may go with: ::, IPv4-mapped, or the IPv4
// address of a block bound or connected as IPv4.
bool laddr_carries_v4(const struct inpcb *inp)
{
	return unspec(inp->in6p_laddr) || in6_is_v4mapped(in6p_laddr6(inp)) || v4only(inp);
}

// Hands the datagram (IPv6 header at the front, UDP header at off) to the
// block's socket; m is consumed either way.
void udp6_append(struct inpcb *inp, struct mbuf *m, int off, const struct sockaddr_in6 *from)
{
	struct socket *so = inp->inp_socket;
	// Through the SA the socket's binding names, or in clear where it may.
	if (so == nullptr || !ipsec_is_inbound_hdr_valid(m, so, inp->inp_rtbl_idx)) {
		m_freem(m);
		return;
	}
	struct mbuf *control = nullptr;
	if ((inp->inp_flags & INP_CONTROLOPTS) || (inp->inp_flags3 & (IN6P3_RECVTAG54 | IN6P3_RECVTAG107)) ||
	    (so->so_options & SO_TIMESTAMP))
		ip6_savecontrol(inp, m, &control);
	parse_mtag_to_cmsg(m, &control);
	if (inp->inp_flags & INP_UDP_RECVHDR) {
		// The extension headers go; the fixed header moves up to the UDP
		// header.
		if (off > HDR) {
			uint8_t fixed[HDR];
			m_copydata(m, 0, HDR, fixed);
			reinterpret_cast<struct ip6_hdr *>(fixed)->ip6_nxt = IPPROTO_UDP;
			m_adj(m, off);
			if ((m = ip_link_prepend(m, HDR, fixed)) == nullptr) {
				if (control != nullptr)
					m_freem(control);
				return;
			}
		}
	} else {
		m_adj(m, off + (int)sizeof(struct udphdr));
	}
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, control) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		if (control != nullptr)
			m_freem(control);
		udpstat.c[UDPS_FULLSOCK]++;
		// Before the packet goes: it names the controller that took it in.
		if (udp_rxhold != nullptr)
			udp_rxhold->full(so, m);
		m_freem(m);
		return;
	}
	sorwakeup_locked(so);
}

// A group datagram goes to every matching socket: copies to the earlier
// ones, the datagram itself to the last; a socket that does not share
// its port ends the walk, and one that checks the receiving unit drops a
// datagram whose source fails it. False when none matched (m untouched).
bool deliver_group(struct mbuf *m, int off, const struct udphdr *uh, const struct sockaddr_in6 *from,
    uint16_t rtbl)
{
	const struct ip6_hdr *ip6 = hdr(m);
	struct inpcb *last = nullptr, *inp;
	bool break_with_drop = false;
	INP_INFO_RLOCK(&udbinfo);
	LIST_FOREACH(inp, &udb, inp_list) {
		if (!(inp->inp_vflag & INP_IPV6) || inp->inp_lport != uh->uh_dport || inp->inp_socket == nullptr)
			continue;
		if (!unspec(inp->in6p_laddr) && memcmp(inp->in6p_laddr, ip6->ip6_dst.s6_addr, 16) != 0)
			continue;
		if (!unspec(inp->in6p_faddr) &&
		    (memcmp(inp->in6p_faddr, ip6->ip6_src.s6_addr, 16) != 0 || inp->inp_fport != uh->uh_sport))
			continue;
		if (!match_inp_rtbl_index(AF_INET6_FAMILY, inp, rtbl, MATCH_RTB_ID, 0))
			continue;
		// A socket that checks the receiving unit ends the walk when the
		// source fails it: the datagram is dropped.
		if (!in6_pcb_iif_ok(inp, m, rtbl, &ip6->ip6_src)) {
			ip6stat.c[IP6S_IFMISMATCH]++;
			break_with_drop = true;
			break;
		}
		if (last != nullptr) {
			if (struct mbuf *c = m_copypacket(m, M_NOWAIT)) {
				INP_RLOCK(last);
				udp6_append(last, c, off, from);
				INP_RUNLOCK(last);
			}
		}
		last = inp;
		if (!(inp->inp_socket->so_options & (SO_REUSEADDR | SO_REUSEPORT)))
			break;
	}
	if (break_with_drop) {
		INP_INFO_RUNLOCK(&udbinfo);
		m_freem(m);
		return true;
	}
	if (last != nullptr) {
		INP_RLOCK(last);
		udp6_append(last, m, off, from);
		INP_RUNLOCK(last);
	}
	INP_INFO_RUNLOCK(&udbinfo);
	return last != nullptr;
}

} // namespace

int udp6_input(struct mbuf **mp, int *offp, int)
{
	struct mbuf *m = *mp;
	int off = *offp;
	*mp = nullptr;
	int want = off + (int)sizeof(struct udphdr);
	if (m->m_pkthdr.len < want) {
		ip6stat.c[IP6S_TOOSHORT]++;
		udpstat.c[UDPS_HDROPS]++;
		m_freem(m);
		return IP6_GONE;
	}
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		ip6stat.c[IP6S_EXTHDRTOOLONG]++;
		udpstat.c[UDPS_HDROPS]++;
		return IP6_GONE;
	}
	udpstat.c[UDPS_IPACKETS]++;
	struct udphdr uh;
	memcpy(&uh, mtod(m, uint8_t *) + off, sizeof(uh));
	int ulen = be16dec(&uh.uh_ulen);
	int plen = be16dec(hdr(m)->ip6_plen) + HDR - off;
	if (ulen != plen || off + ulen > m->m_pkthdr.len) {
		udpstat.c[UDPS_BADLEN]++;
		m_freem(m);
		return IP6_GONE;
	}
	// IPv6 has no datagrams without a checksum.
	if (uh.uh_sum == 0) {
		udpstat.c[UDPS_NOSUM]++;
		m_freem(m);
		return IP6_GONE;
	}
	if (in6_cksum(m, IPPROTO_UDP, off, ulen) != 0) {
		udpstat.c[UDPS_BADSUM]++;
		m_freem(m);
		return IP6_GONE;
	}
	uint16_t rtbl = in6_pcb_packet_rtbl(m);
	struct sockaddr_in6 from;
	init_sin6(&from, m);
	from.sin6_port = uh.uh_sport;
	const struct ip6_hdr *ip6 = hdr(m);
	if (in6_is_multicast(&ip6->ip6_dst)) {
		if (!deliver_group(m, off, &uh, &from, rtbl)) {
			udpstat.c[UDPS_NOPORT]++;
			udpstat.c[UDPS_NOPORTMCAST]++;
			m_freem(m);
			return IP6_GONE;
		}
		return IP6_DONE;
	}
	struct inpcb *inp = in6_pcblookup_group(&udbinfo, &ip6->ip6_src, uh.uh_sport, &ip6->ip6_dst, uh.uh_dport, rtbl,
	    INPLOOKUP_WILDCARD | INPLOOKUP_WLOCKPCB);
	if (inp != nullptr) {
		if (!in6_pcb_iif_ok(inp, m, rtbl, &ip6->ip6_src)) {
			ip6stat.c[IP6S_IFMISMATCH]++;
			INP_WUNLOCK(inp);
			m_freem(m);
			return IP6_GONE;
		}
		udp6_append(inp, m, off, &from);
		INP_WUNLOCK(inp);
		return IP6_DONE;
	}
	if (udp_log_in_vain) {
		char d[48], s[48];
		snprintf(d, sizeof(d), "%s", ip6_sprintf(&ip6->ip6_dst));
		snprintf(s, sizeof(s), "%s", ip6_sprintf(&ip6->ip6_src));
		log(LOG_INFO, "Connection attempt to UDP [%s]:%d from [%s]:%d\n", d, be16toh_k(uh.uh_dport), s,
		    be16toh_k(uh.uh_sport));
	}
	udpstat.c[UDPS_NOPORT]++;
	if (m->m_flags & M_MCAST6) {
		printf("UDP6: M_BMCAST is set in a unicast packet.\n");
		udpstat.c[UDPS_NOPORTMCAST]++;
		m_freem(m);
		return IP6_GONE;
	}
	icmp6_error(m, ICMP6_DST_UNREACH, 4, 0);
	return IP6_GONE;
}

void udp6_ctlinput(int cmd, struct sockaddr *sa, void *d)
{
	if (sa == nullptr || sa->sa_family != AF_INET6_FAMILY || sa->sa_len != sizeof(struct sockaddr_in6))
		return;
	if (cmd < 0 || cmd >= PRC_NCMDS)
		return;
	const auto *ctl = static_cast<const struct ip6ctlparam *>(d);
	// The route's path MTU is the ICMPv6 input's to lower; the sockets
	// that asked hear the new value.
	uint32_t mtu = 0;
	if (cmd == PRC_MSGSIZE) {
		if (ctl == nullptr || !ip6_pmtu_discovery)
			return;
		mtu = be32dec(ctl->ip6c_icmp6.icmp6_data);
		if (mtu == 0)
			return;
	}
	if (cmd == PRC_HOSTDEAD || (cmd >= 14 && cmd <= 17) || ctl == nullptr) {
		in6_pcbnotify(&udbinfo, sa, 0, nullptr, 0, cmd, nullptr, udp_notify);
		return;
	}
	if (inet6ctlerrmap[cmd] == 0)
		return;
	// The ports of the quoted datagram.
	if (ctl->ip6c_m->m_pkthdr.len < ctl->ip6c_off + 4)
		return;
	uint16_t ports[2];
	m_copydata(ctl->ip6c_m, ctl->ip6c_off, 4, ports);
	in6_pcbnotify(&udbinfo, sa, ports[1], reinterpret_cast<const struct sockaddr *>(&ctl->ip6c_src), ports[0], cmd,
	    cmd == PRC_MSGSIZE ? &mtu : nullptr, udp_notify);
}

// ---------------------------------------------------------------------
// Sending.

namespace {

// The send of an IPv6 datagram, with the info and block write locks held;
// releases both, the packet and the control messages.
int udp6_output(struct inpcb *inp, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *td)
{
	struct socket *so = inp->inp_socket;
	struct ip6_pktopts opt;
	bool have_opt = false;
	struct ip6_sendsel sel = {};
	struct in6_addr src = {}, dst = {};
	uint16_t dport = 0;
	int error = 0;
	const struct ip6_pktopts *optp = static_cast<const struct ip6_pktopts *>(inp->in6p_outputopts);
	int priv = td != nullptr && priv_check_cred(td->td_ucred, PRIV_NET_CONTROL, 0) == 0;
	if (control != nullptr) {
		sel.dst_multicast = addr != nullptr && in6_is_multicast(&reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_addr);
		if ((error = parse_cmsg_to_mtag(control, m, nullptr, (int)so->so_options)) != 0)
			goto release;
		have_opt = true;
		error = ip6_setpktopts(control, &opt, optp, priv, IPPROTO_UDP, &sel, inp);
		if (error != 0)
			goto release;
		optp = &opt;
	}
	if ((error = ip6_sendsel_check(&sel)) != 0)
		goto release;
	if (addr != nullptr) {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(addr);
		if (sin6->sin6_port == 0) {
			error = EADDRNOTAVAIL;
			goto release;
		}
		if (!unspec(inp->in6p_faddr)) {
			error = EISCONN;
			goto release;
		}
		if (in6_is_v4mapped(&sin6->sin6_addr)) {
			error = (inp->inp_flags & IN6P_IPV6_V6ONLY) || !laddr_carries_v4(inp) ? EINVAL : EAFNOSUPPORT;
			goto release;
		}
		// A socket bound to an IPv4 address sends no IPv6.
		if (!(inp->inp_vflag & INP_IPV6)) {
			error = EINVAL;
			goto release;
		}
		dst = sin6->sin6_addr;
		dport = sin6->sin6_port;
		if (sel.src_given) {
			src = sel.src;
		} else if (in6_selectsrc(sin6, inp, optp, &error, sel.rtbl_count != 0 ? sel.rtbl : 0, &src) == nullptr) {
			if (error == 0)
				error = EADDRNOTAVAIL;
			goto release;
		}
		if (inp->inp_lport == 0) {
			struct in6_addr own = *in6p_laddr6(inp);
			if ((error = in6_pcbsetport(&own, inp, in_pcb_cred(so, td))) != 0)
				goto release;
			in_pcbgroup_update(inp);
		}
	} else {
		if (unspec(inp->in6p_faddr)) {
			error = ENOTCONN;
			goto release;
		}
		if (in6_is_v4mapped(in6p_faddr6(inp)) && (inp->inp_flags & IN6P_IPV6_V6ONLY)) {
			log(LOG_INFO, "udp6_output: IPV6_V6ONLY option was set for a connected socket\n");
			error = EINVAL;
			goto release;
		}
		dst = *in6p_faddr6(inp);
		dport = inp->inp_fport;
		src = sel.src_given ? sel.src : *in6p_laddr6(inp);
	}
	{
		int plen = m->m_pkthdr.len;
		if ((error = in_pcb_prepend(&m, HDR + (int)sizeof(struct udphdr))) != 0)
			goto release;
		int ulen = plen + (int)sizeof(struct udphdr);
		uint32_t ifl = sel.ifl_given ? sel.ifl : in6_get_dstif(optp, &dst, inp);
		in6_pcb_header(hdr(m), inp, optp, IPPROTO_UDP, &src, &dst, ifl, ulen);
		auto *uh = reinterpret_cast<struct udphdr *>(mtod(m, uint8_t *) + HDR);
		uh->uh_sport = inp->inp_lport;
		uh->uh_dport = dport;
		be16enc(&uh->uh_ulen, ulen <= 0xffff ? (uint16_t)ulen : 0);
		uh->uh_sum = 0;
		uint16_t sum = in6_cksum(m, IPPROTO_UDP, HDR, ulen);
		be16enc(&uh->uh_sum, sum == 0 ? 0xffff : sum);
		// A socket with SA bindings names itself to IPv6 output.
		if (!ipsec_set_so_in_mbuf(m, so)) {
			error = ENOMEM;
			goto release;
		}
		udpstat.c[UDPS_OPACKETS]++;
		if (((be32dec(hdr(m)->ip6_vfc) >> 20) & 0xff) >= 192)
			m->m_flags |= M_CONTROL;
		if (in6_is_multicast(&dst))
			m->m_pkthdr.fwdidx = ifl;
		if ((error = ip6_sendsel_tag(&sel, m)) != 0)
			goto release;
		struct rtb *rtb = sel.rtbl_count != 0 ? rt_table_get(AF_INET6_FAMILY, sel.rtbl)
						      : in_rtb_lookup(AF_INET6_FAMILY, inp, ifl, 0, 0);
		INP_WUNLOCK(inp);
		INP_INFO_WUNLOCK(&udbinfo);
		// The packet leaves without the locks.
		error = ip6_output(m, const_cast<struct ip6_pktopts *>(optp), rtb, nullptr,
		    (int)(so->so_options & UDP_LOCK_OPTIONS), inp);
		if (have_opt)
			ip6_clearpktopts(&opt, -1);
		if (control != nullptr)
			m_freem(control);
		return error;
	}
release:
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	if (have_opt)
		ip6_clearpktopts(&opt, -1);
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

int udp6_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr, struct mbuf *control,
    struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	int error = 0;
	if (inp == nullptr) {
		error = EINVAL;
	} else if (addr != nullptr && addr->sa_len != sizeof(struct sockaddr_in6)) {
		error = EINVAL;
	} else if (addr != nullptr && addr->sa_family != AF_INET6_FAMILY) {
		error = EAFNOSUPPORT;
	}
	if (error == 0 && !(inp->inp_flags & IN6P_IPV6_V6ONLY)) {
		bool to4 = addr != nullptr ? in6_is_v4mapped(&reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_addr)
					   : v4only(inp);
		if (to4) {
			if (!laddr_carries_v4(inp)) {
				error = EINVAL;
			} else {
				if (addr != nullptr)
					in6_sin6_2_sin_in_sock(addr);
				return udp_usrreqs.pru_send(so, flags, m, addr, control, td);
			}
		}
	}
	if (error != 0) {
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return error;
	}
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	return udp6_output(inp, m, addr, control, td);
}

// ---------------------------------------------------------------------
// User requests.

int udp6_attach(struct socket *so, int proto, struct thread *)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		if (int error = soreserve(so, (uint32_t)udp_sendspace, (uint32_t)udp_recvspace))
			return error;
	}
	INP_INFO_WLOCK(&udbinfo);
	int error = in_pcballoc(so, &udbinfo);
	if (error == 0) {
		struct inpcb *inp = sotoinpcb(so);
		inp->inp_vflag |= INP_IPV6;
		if (!(inp->inp_flags & IN6P_IPV6_V6ONLY))
			inp->inp_vflag |= INP_IPV4;
		inp->in6p_hops = -1;
		inp->in6p_cksum = -1;
		inp->inp_ip_p = (uint8_t)proto;
		inp->inp_ip_ttl = (uint8_t)ip_defttl;
		INP_WUNLOCK(inp);
	}
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

int udp6_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	uint8_t vflag = inp->inp_vflag;
	inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV4) | INP_IPV6);
	int error;
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	bool whole = nam != nullptr && nam->sa_len == sizeof(struct sockaddr_in6) && nam->sa_family == AF_INET6_FAMILY;
	if (!(inp->inp_flags & IN6P_IPV6_V6ONLY) && whole && in6_is_v4mapped(&sin6->sin6_addr)) {
		struct sockaddr_in6 copy = *sin6;
		in6_sin6_2_sin_in_sock(reinterpret_cast<struct sockaddr *>(&copy));
		inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV6) | INP_IPV4);
		error = in_pcbbind(inp, reinterpret_cast<struct sockaddr *>(&copy), in_pcb_cred(so, td));
	} else {
		if (!(inp->inp_flags & IN6P_IPV6_V6ONLY) && (nam == nullptr || (whole && in6_is_unspecified(&sin6->sin6_addr))))
			inp->inp_vflag |= INP_IPV4;
		error = in6_pcbbind(inp, nam, in_pcb_cred(so, td));
	}
	// A refused bind leaves the socket as it was.
	if (error != 0)
		inp->inp_vflag = vflag;
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

int udp6_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr || nam == nullptr || nam->sa_len != sizeof(struct sockaddr_in6))
		return EINVAL;
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int error;
	bool v6only = (inp->inp_flags & IN6P_IPV6_V6ONLY) != 0;
	if (v6only || nam->sa_family != AF_INET6_FAMILY || !in6_is_v4mapped(&sin6->sin6_addr)) {
		if (!unspec(inp->in6p_faddr)) {
			error = EISCONN;
		} else if (!(inp->inp_vflag & INP_IPV6)) {
			// Bound to an IPv4 address: no IPv6 peer.
			error = EINVAL;
		} else if ((error = in6_pcbconnect(inp, nam, in_pcb_cred(so, td))) == 0) {
			if (!v6only)
				inp->inp_vflag = (uint8_t)((inp->inp_vflag & ~INP_IPV4) | INP_IPV6);
			soisconnected(so);
		}
	} else if (inp->inp_faddr.s_addr != 0) {
		error = EISCONN;
	} else if (!laddr_carries_v4(inp)) {
		// The IPv6 local address cannot send IPv4.
		error = EINVAL;
	} else {
		struct sockaddr_in6 copy = *sin6;
		in6_sin6_2_sin_in_sock(reinterpret_cast<struct sockaddr *>(&copy));
		uint8_t vflag = inp->inp_vflag;
		inp->inp_vflag = (uint8_t)((vflag & ~INP_IPV6) | INP_IPV4);
		error = in_pcbconnect(inp, reinterpret_cast<struct sockaddr *>(&copy), in_pcb_cred(so, td));
		if (error == 0)
			soisconnected(so);
		else
			inp->inp_vflag = vflag;
	}
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

// Forgets the IPv6 peer (the block stays bound to its port).
void drop_peer6(struct socket *so, struct inpcb *inp, bool mark_disconnected)
{
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	if (!unspec(inp->in6p_faddr)) {
		in6_pcbdisconnect(inp);
		memset(inp->in6p_laddr, 0, 16);
		in_pcbgroup_update(inp);
		if (mark_disconnected) {
			soisdisconnected(so);
		} else {
			SOCK_LOCK(so);
			so->so_state &= ~SS_ISCONNECTED;
			SOCK_UNLOCK(so);
		}
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
}

int udp6_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (inp->inp_vflag & INP_IPV4)
		return udp_usrreqs.pru_disconnect(so);
	drop_peer6(so, inp, false);
	return 0;
}

void udp6_close(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	if (inp->inp_vflag & INP_IPV4) {
		(void)udp_usrreqs.pru_disconnect(so);
		return;
	}
	drop_peer6(so, inp, true);
}

void udp6_abort(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	if (inp->inp_vflag & INP_IPV4) {
		udp_usrreqs.pru_abort(so);
		return;
	}
	drop_peer6(so, inp, true);
}

void udp6_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	in6_pcb_detach_free(inp);
}

} // namespace

struct pr_usrreqs udp6_usrreqs = {
	.pru_leading = {},
	.pru_abort = udp6_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = udp6_attach,
	.pru_bind = udp6_bind,
	.pru_connect = udp6_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = udp6_detach,
	.pru_disconnect = udp6_disconnect,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = in6_mapped_peeraddr,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = udp6_send,
	.pru_sense = nullptr,
	.pru_shutdown = in_pcb_shutdown,
	.pru_sockaddr = in6_mapped_sockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = udp_soreceive,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = udp6_close,
};
