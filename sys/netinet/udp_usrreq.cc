// UDP over IPv4: the protocol input with its length and checksum checks,
// delivery to the sockets of a port (one through the PCB groups, every
// sharing socket for the OAM server ports and the shared-delivery mode),
// the send path, the user requests, the socket options and the list export.
#include "sys/netinet/udp_var.h"

#include "machine/in_cksum.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_control.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/jail.h"
#include "sys/sys/ucred.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/uma.h"

struct udpstat_t udpstat;
struct inpcbinfo udbinfo;
struct inpcbhead udb;
u_long udp_sendspace = 9216;
u_long udp_recvspace = 42080;
int udpcksum = 1;
int udp_blackhole;
int udp_log_in_vain;
const struct udp_rxhold_ops *udp_rxhold;
int udp_rxhold_held;

namespace {

constexpr uint8_t NH_MULTICAST = 10, NH_BCAST = 11, NH_MCAST_RE = 12;


// The MPLS OAM server ports: every socket sharing one gets each request.
bool oam_server_port(uint16_t port_n)
{
	uint16_t p = be16toh_k(port_n);
	return p == 3503 || p == 49154 || p == 49155;
}

// Hands the datagram (IP header at the front, off bytes long) to the
// block's socket; m is consumed either way.
void udp_append(struct inpcb *inp, struct mbuf *m, int off, const struct sockaddr_in *from)
{
	struct socket *so = inp->inp_socket;
	if (so == nullptr || !ipsec_is_inbound_hdr_valid(m, so, inp->inp_rtbl_idx)) {
		m_freem(m);
		return;
	}
	struct mbuf *control = nullptr;
	// An IPv6 socket hears IPv4 senders as IPv4-mapped addresses; the
	// IPv4 receive options are not its own.
	struct sockaddr_in6 mapped;
	const struct sockaddr *src = reinterpret_cast<const struct sockaddr *>(from);
	if (inp->inp_vflag & INP_IPV6) {
		in6_sin_2_v4mapsin6(from, &mapped);
		src = reinterpret_cast<const struct sockaddr *>(&mapped);
		// The IPv6 receive options that mean nothing for IPv4 sit out.
		constexpr uint32_t V6_ONLY_OPTS = IN6P_HOPOPTS | IN6P_DSTOPTS | IN6P_RTHDR | IN6P_TCLASS | IN6P_AUTOFLOWLABEL;
		if ((inp->inp_flags & INP_CONTROLOPTS) || (so->so_options & SO_TIMESTAMP)) {
			uint32_t saved = inp->inp_flags;
			inp->inp_flags &= ~V6_ONLY_OPTS;
			ip6_savecontrol(inp, m, &control);
			inp->inp_flags = saved;
		}
	} else {
		ip_savecontrol(inp, &control, mtod(m, const struct ip *), m);
	}
	parse_mtag_to_cmsg(m, &control);
	if (!(inp->inp_flags & INP_UDP_RECVHDR))
		m_adj(m, off + (int)sizeof(struct udphdr));
	SOCKBUF_LOCK(&so->so_rcv);
	if (sbappendaddr_locked(&so->so_rcv, src, m, control) == 0) {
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

} // namespace

// A read tells a watching controller that its socket has room again; one
// whose reader keeps up lets a held controller go before its tick is out.
int udp_soreceive(struct socket *so, struct sockaddr **psa, struct uio *uio, struct mbuf **mp0, struct mbuf **controlp,
    int *flagsp)
{
	int error = soreceive(so, psa, uio, mp0, controlp, flagsp);
	if (udp_rxhold_held != 0 && udp_rxhold != nullptr) {
		struct sockbuf *sb = &so->so_rcv;
		SOCKBUF_LOCK(sb);
		bool half = sb->sb_cc <= sb->sb_hiwat / 2 && sb->sb_mbcnt <= sb->sb_mbmax / 2;
		SOCKBUF_UNLOCK(sb);
		udp_rxhold->read(so, half);
	}
	return error;
}

namespace {

// The walk of the OAM server ports (every candidate but the last gets a
// copy, the last the datagram itself, and a candidate that does not share
// the port ends the walk) and of the shared-delivery mode (every sharing
// socket gets a copy). Returns the number of candidates; m is consumed.
int deliver_all(struct mbuf *m, const struct ip *iph, int off, const struct udphdr *uh,
    const struct sockaddr_in *from, uint16_t rtbl, bool oam)
{
	struct in_addr src = iph->ip_src, dst = iph->ip_dst;
	struct inpcb *last = nullptr, *inp;
	int n = 0;
	INP_INFO_RLOCK(&udbinfo);
	LIST_FOREACH(inp, &udb, inp_list) {
		if (inp->inp_lport != uh->uh_dport || inp->inp_socket == nullptr)
			continue;
		if (oam ? (inp->inp_vflag & (INP_IPV6 | INP_IPV6PROTO)) != 0 : !(inp->inp_vflag & INP_IPV4))
			continue;
		if (inp->inp_laddr.s_addr != 0 && inp->inp_laddr.s_addr != dst.s_addr)
			continue;
		if (inp->inp_faddr.s_addr != 0 && inp->inp_faddr.s_addr != src.s_addr)
			continue;
		if (oam && inp->inp_fport != 0 && inp->inp_fport != uh->uh_sport)
			continue;
		bool shares = (inp->inp_socket->so_options & (SO_REUSEADDR | SO_REUSEPORT)) != 0;
		if (!oam) {
			if (!shares)
				continue;
			INP_WLOCK(inp);
			struct mbuf *c = m_copypacket(m, M_NOWAIT);
			if (c != nullptr)
				udp_append(inp, c, off, from);
			INP_WUNLOCK(inp);
			n++;
			continue;
		}
		if (!match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl, MATCH_RTB_ID, 0)) {
			log(LOG_DEBUG, "udp_input: rttable-mismatch\n");
			continue;
		}
		INP_WLOCK(inp);
		n++;
		if (last != nullptr) {
			struct mbuf *c = m_copypacket(m, M_NOWAIT);
			if (c != nullptr)
				udp_append(last, c, off, from);
			INP_WUNLOCK(last);
		}
		last = inp;
		if (!shares)
			break;
	}
	if (last != nullptr) {
		udp_append(last, m, off, from);
		INP_WUNLOCK(last);
		m = nullptr;
	}
	INP_INFO_RUNLOCK(&udbinfo);
	if (m != nullptr)
		m_freem(m);
	return n;
}

} // namespace

int (*udp_tunnel_input)(struct mbuf *m, int off);

void in_dotted(char *buf, size_t n, struct in_addr a)
{
	uint32_t v = be32toh_k(a.s_addr);
	snprintf(buf, n, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

bool in_packet_bmcast(const struct mbuf *m, const struct ip *ip)
{
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(ip_nhidx(m)));
	if (nh != nullptr && (nh->rnh_type == NH_MULTICAST || nh->rnh_type == NH_BCAST || nh->rnh_type == NH_MCAST_RE))
		return true;
	return in_mcast_or_bcast(ip->ip_dst.s_addr);
}

uint16_t in_pseudo_cksum(const struct mbuf *m, int off, int len, struct in_addr src, struct in_addr dst,
    uint8_t proto)
{
	// The pseudo-header's words seed the data's sum (a buffer of its own
	// and a second pass cost as much as the datagram's 64 bytes).
	uint32_t s = be32toh_k(src.s_addr), d = be32toh_k(dst.s_addr);
	uint32_t seed = (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + proto + (uint16_t)len;
	return in_checksum(m, len, off, seed);
}

void udp_input(struct mbuf *m, int off)
{
	udpstat.c[UDPS_IPACKETS]++;
	int want = off + (int)sizeof(struct udphdr);
	if (m->m_pkthdr.len < want) {
		udpstat.c[UDPS_HDROPS]++;
		m_freem(m);
		return;
	}
	if (m->m_len < want && (m = m_pullup(m, want)) == nullptr) {
		udpstat.c[UDPS_HDROPS]++;
		return;
	}
	struct ip *ip = mtod(m, struct ip *);
	struct udphdr uh;
	memcpy(&uh, mtod(m, uint8_t *) + off, sizeof(uh));
	if (uh.uh_dport == 0) {
		m_freem(m);
		return;
	}
	struct sockaddr_in from = {};
	from.sin_len = sizeof(from);
	from.sin_family = AF_INET;
	from.sin_addr = ip->ip_src;
	from.sin_port = uh.uh_sport;
	int ulen = be16dec(&uh.uh_ulen);
	if (ulen < (int)sizeof(struct udphdr)) {
		m_freem(m);
		return;
	}
	int iplen = be16dec(&ip->ip_len);
	int payload = iplen - off;
	if (ulen > payload || iplen > m->m_pkthdr.len) {
		udpstat.c[UDPS_BADLEN]++;
		m_freem(m);
		return;
	}
	if (ulen < payload) {
		m_adj(m, ulen - payload);
		be16enc(&ip->ip_len, (uint16_t)(off + ulen));
	}
	if (uh.uh_sum != 0 && in_pseudo_cksum(m, off, ulen, ip->ip_src, ip->ip_dst, IPPROTO_UDP) != 0) {
		udpstat.c[UDPS_BADSUM]++;
		m_freem(m);
		return;
	}
	uint16_t rtbl = in_pcb_packet_rtbl(m);
	if (oam_server_port(uh.uh_dport)) {
		if (deliver_all(m, ip, off, &uh, &from, rtbl, true) == 0)
			udpstat.c[UDPS_NOPORTBCAST]++;
		return;
	}
	struct inpcb *inp = in_pcblookup_group(&udbinfo, ip->ip_src, uh.uh_sport, ip->ip_dst, uh.uh_dport, rtbl,
	    INPLOOKUP_WILDCARD | INPLOOKUP_WLOCKPCB);
	if (inp == nullptr) {
		if (udp_tunnel_input != nullptr && udp_tunnel_input(m, off) != 0)
			return;
		if (udp_log_in_vain) {
			char d[16], s[16];
			in_dotted(d, sizeof(d), ip->ip_dst);
			in_dotted(s, sizeof(s), ip->ip_src);
			log(LOG_INFO, "Connection attempt to UDP %s:%d from %s:%d\n", d, be16toh_k(uh.uh_dport), s,
			    be16toh_k(uh.uh_sport));
		}
		udpstat.c[UDPS_NOPORT]++;
		if (in_packet_bmcast(m, ip)) {
			udpstat.c[UDPS_NOPORTBCAST]++;
			m_freem(m);
			return;
		}
		if (udp_blackhole) {
			m_freem(m);
			return;
		}
		icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_PORT, 0, 0, nullptr, 0);
		return;
	}
	if (inp->inp_flags3 & INP_UDP_DELIVER_ALL) {
		INP_WUNLOCK(inp);
		(void)deliver_all(m, ip, off, &uh, &from, rtbl, false);
		return;
	}
	if (!in_pcb_iif_ok(inp, m, rtbl, ip->ip_src)) {
		ipstat.c[IPS_IFMISMATCH]++;
		INP_WUNLOCK(inp);
		m_freem(m);
		return;
	}
	if (inp->inp_ip_minttl != 0 && ip->ip_ttl < inp->inp_ip_minttl) {
		INP_WUNLOCK(inp);
		m_freem(m);
		return;
	}
	udp_append(inp, m, off, &from);
	INP_WUNLOCK(inp);
}

int udp_recv_ra_pkt(struct mbuf **mp, int off)
{
	struct mbuf *m = *mp;
	int want = off + (int)sizeof(struct udphdr);
	if (m->m_pkthdr.len < want || (m->m_len < want && (m = m_pullup(m, want)) == nullptr)) {
		if (m != nullptr)
			m_freem(m);
		*mp = nullptr;
		udpstat.c[UDPS_HDROPS]++;
		return 0;
	}
	*mp = m;
	uint16_t port = be16dec(mtod(m, uint8_t *) + off + 2);
	return port == 3784 || port == 3503;
}

// ---------------------------------------------------------------------
// Errors from ICMP.

struct inpcb *udp_notify(struct inpcb *inp, int error)
{
	struct socket *so = inp->inp_socket;
	so->so_error = (uint16_t)error;
	sorwakeup(so);
	sowwakeup(so);
	return inp;
}

void udp_ctlinput(int cmd, struct sockaddr *sa, void *vip)
{
	if (sa == nullptr || sa->sa_family != AF_INET || sa->sa_len != sizeof(struct sockaddr_in))
		return;
	struct in_addr faddr = reinterpret_cast<struct sockaddr_in *>(sa)->sin_addr;
	if (faddr.s_addr == 0)
		return;
	if (cmd == PRC_HOSTDEAD) {
		in_pcbnotifyall(&udbinfo, faddr, inetctlerrmap[cmd], udp_notify);
		return;
	}
	if (cmd < 0 || cmd >= PRC_NCMDS || inetctlerrmap[cmd] == 0)
		return;
	const struct ip *ip = vip != nullptr ? static_cast<const struct icmp_ctlparam *>(vip)->ic_ip : nullptr;
	if (ip == nullptr) {
		in_pcbnotifyall(&udbinfo, faddr, inetctlerrmap[cmd], udp_notify);
		return;
	}
	struct udphdr uh;
	memcpy(&uh, reinterpret_cast<const uint8_t *>(ip) + ip_hl_bytes(ip), sizeof(uh));
	INP_INFO_RLOCK(&udbinfo);
	struct inpcb *inp = in_pcblookup_hash(&udbinfo, faddr, uh.uh_dport, ip->ip_src, uh.uh_sport, 0, 0);
	if (inp != nullptr) {
		INP_RLOCK(inp);
		if (inp->inp_socket != nullptr)
			udp_notify(inp, inetctlerrmap[cmd]);
		INP_RUNLOCK(inp);
	}
	INP_INFO_RUNLOCK(&udbinfo);
}

// ---------------------------------------------------------------------
// Sending.

namespace {

int udp_send(struct socket *so, int, struct mbuf *m, struct sockaddr *addr, struct mbuf *control, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	int error = 0;
	bool info_locked = false;
	struct rtentry *rt = nullptr;
	struct rtb *rtb = nullptr;
	struct in_addr dst = {}, src = {};
	uint16_t dport = 0, sport = 0;
	int len = m->m_pkthdr.len;
	struct ip_sendctl sc = {};
	uint8_t l2block[IP_L2ADDR_LEN];
	bool l2 = false;
	int oam_room = 0;
	if (inp == nullptr) {
		error = EINVAL;
		goto release;
	}
	// The destination first, then the control messages.
	if (addr != nullptr) {
		auto *sin = reinterpret_cast<struct sockaddr_in *>(addr);
		if (inp->inp_faddr.s_addr != 0) {
			error = EISCONN;
			goto release;
		}
		if (addr->sa_len < sizeof(struct sockaddr_in)) {
			error = EINVAL;
			goto release;
		}
		if (addr->sa_family != AF_INET) {
			error = EAFNOSUPPORT;
			goto release;
		}
		if (sin->sin_port == 0 || sin->sin_addr.s_addr == 0) {
			error = EADDRNOTAVAIL;
			goto release;
		}
		dst = sin->sin_addr;
		dport = sin->sin_port;
		(void)prison_remote_ip(in_pcb_cred(so, td), 0, &dst.s_addr);
	} else if (inp->inp_faddr.s_addr == 0) {
		error = ENOTCONN;
		goto release;
	}
	// Control messages steer the send: its table, unit and source.
	if (control != nullptr) {
		struct ip_sendctl_in how = { so, 0, 0 };
		error = ip_parsecontrol(control, &how, &sc);
		if (error == 0)
			error = parse_cmsg_to_mtag(control, m, sc.pfe_rec, (int)so->so_options);
		// The layer-2 block outlives the control messages.
		if (error == 0 && sc.l2addr != nullptr) {
			memcpy(l2block, sc.l2addr, sizeof(l2block));
			l2 = true;
		}
		m_freem(control);
		control = nullptr;
		// Label-stack transmission is not carried (as raw sockets): sent as
		// plain IP it would go where the sender did not ask.
		if (error == 0 && sc.pfe_rec != nullptr)
			error = EOPNOTSUPP;
		if (error != 0)
			goto release;
	}
	// A VPLS OAM datagram goes into its bridge domain, which must exist.
	if (sc.oam_set && (oam_room = ip_vpls_oam_hooks.link_hdr_len(sc.oam.table)) < 0) {
		error = ENETDOWN;
		goto release;
	}
	// The hashes may change under an implicit bind or a source message. A
	// bound socket's port stays: its sends leave the table's lock alone
	// (looked at again under the block's lock, which a bind also takes).
	if (sc.src_set || (addr != nullptr && inp->inp_lport == 0)) {
		INP_INFO_WLOCK(&udbinfo);
		info_locked = true;
	}
	INP_WLOCK(inp);
	if (addr != nullptr && inp->inp_lport == 0 && !info_locked) {
		INP_WUNLOCK(inp);
		INP_INFO_WLOCK(&udbinfo);
		info_locked = true;
		INP_WLOCK(inp);
	}
	{
		// The options go behind the IP header: the message's, else the
		// socket's.
		const struct ipoption_rec *opts = in_pcb_sendopts(inp, &sc);
		int optlen = opts != nullptr ? opts->ipopt_len : 0;
		// Every datagram, with its link header, fits an IPv4 packet.
		if (len + (int)sizeof(struct udpiphdr) + optlen + oam_room > IP_MAXPACKET) {
			error = EMSGSIZE;
			goto unlock;
		}
		if (l2 && (sc.out_ifl != 0 ? sc.out_ifl : inp->inp_ifl_idx) == 0) {
			log(LOG_NOTICE, "l2addr is specified without ifl index\n");
			error = EINVAL;
			goto unlock;
		}
		if ((error = in_pcb_prepend(&m, (int)sizeof(struct udpiphdr) + optlen)) != 0)
			goto unlock;
		// A layer-2 destination routes to the unit, as do-not-route does.
		bool dontroute = (so->so_options & SO_DONTROUTE) != 0 || l2;
		bool mcast;
		uint32_t ifl = sc.out_ifl != 0 ? sc.out_ifl : inp->inp_ifl_idx;
		// A table index names its table, whatever unit the send goes by.
		rtb = sc.table_set ? rt_table_get(AF_INET, (uint16_t)sc.table) : in_rtb_lookup(AF_INET, inp, ifl, 0, 0);
		// A do-not-route send with a route-lookup address goes by that
		// address's route.
		struct in_addr via = { sc.val111 };
		const struct in_addr *viap = dontroute && sc.val111_set ? &via : nullptr;
		if (addr != nullptr) {
			if (inp->inp_lport == 0) {
				if ((error = in_pcbbind(inp, nullptr, in_pcb_cred(so, td))) != 0)
					goto unlock;
				in_pcbgroup_update(inp);
			}
			uint32_t a = 0;
			// The bound address, else the message's, else one chosen by
			// the route.
			if (inp->inp_laddr.s_addr != 0) {
				a = inp->inp_laddr.s_addr;
			} else if (sc.src_set && sc.src.s_addr != 0) {
				a = sc.src.s_addr;
			} else if (sc.oam_set) {
				// the domain's table holds no IPv4 route or address to
				// choose a source by
				error = in_mcast_or_bcast(dst.s_addr) ? EADDRNOTAVAIL : EHOSTUNREACH;
				goto unlock;
			} else if ((error = in_pcb_source(inp, rtb, dst, ifl, dontroute, true, &rt, &a, viap)) != 0) {
				goto unlock;
			}
			src.s_addr = a;
			mcast = in_mcast_or_bcast(dst.s_addr) ||
			    (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type >= 10 && rt->rt_nh->rnh_type <= 14);
		} else {
			dst = inp->inp_faddr;
			dport = inp->inp_fport;
			src = sc.src_set && sc.src.s_addr != 0 ? sc.src : inp->inp_laddr;
			mcast = in_mcast_or_bcast(dst.s_addr);
		}
		if (viap != nullptr && !sc.oam_set && rt == nullptr && !l2 && (rt = in_pcb_via_route(rtb, via, ifl)) == nullptr) {
			error = EHOSTUNREACH;
			goto unlock;
		}
		// Message 127 names the source port of this datagram alone.
		sport = sc.val127_set ? htobe16_k(sc.val127) : inp->inp_lport;
		if (info_locked) {
			INP_INFO_WUNLOCK(&udbinfo);
			info_locked = false;
		}
		auto *iph = mtod(m, struct ip *);
		auto *uh = reinterpret_cast<struct udphdr *>(mtod(m, uint8_t *) + sizeof(struct ip) + optlen);
		memset(iph, 0, sizeof(*iph));
		memset(uh, 0, sizeof(*uh));
		iph->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
		iph->ip_tos = inp->inp_ip_tos;
		be16enc(&iph->ip_len, (uint16_t)(len + sizeof(struct udpiphdr)));
		be16enc(&iph->ip_off, (inp->inp_flags & INP_DONTFRAG) ? IP_DF : 0);
		iph->ip_ttl = sc.val116 != 0 ? sc.val116 : mcast ? inp->inp_ip_mttl : inp->inp_ip_ttl;
		iph->ip_p = IPPROTO_UDP;
		iph->ip_src = src;
		iph->ip_dst = dst;
		uh->uh_sport = sport;
		uh->uh_dport = dport;
		be16enc(&uh->uh_ulen, (uint16_t)(len + sizeof(struct udphdr)));
		if (udpcksum) {
			// The final destination, not a first hop, is in the sum.
			uint16_t sum = in_pseudo_cksum(m, (int)sizeof(struct ip) + optlen, len + (int)sizeof(struct udphdr), src,
			    dst, IPPROTO_UDP);
			be16enc(&uh->uh_sum, sum == 0 ? 0xffff : sum);
		}
		if (opts != nullptr && in_pcb_putopts(m, opts))
			rt = nullptr;
		udpstat.c[UDPS_OPACKETS]++;
		if (iph->ip_tos >= 192)
			m->m_flags |= M_CONTROL;
		if (sc.out_ifl != 0 || l2)
			m->m_pkthdr.fwdidx = ifl;
		if (l2 && (error = ip_tag_l2addr(m, l2block)) != 0) {
			log(LOG_ERR, "ERROR: Cannot get L2addr Tag\n");
			goto unlock;
		}
		// A socket with SA bindings names itself to IPv4 output.
		if (!ipsec_set_so_in_mbuf(m, so)) {
			error = ENOMEM;
			goto unlock;
		}
		INP_WUNLOCK(inp);
		// The packet leaves without the block's lock.
		if (sc.oam_set)
			return ip_vpls_oam_hooks.output(m, sc.oam.word, sc.oam.table, sc.oam.l2);
		return ip_output(m, rtb, rt, (int)(so->so_options & (SO_DONTROUTE | SO_BROADCAST)) | (l2 ? SO_DONTROUTE : 0),
		    inp);
	}
unlock:
	INP_WUNLOCK(inp);
	if (info_locked)
		INP_INFO_WUNLOCK(&udbinfo);
release:
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

// ---------------------------------------------------------------------
// User requests.

int udp_attach(struct socket *so, int, struct thread *)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	return in_pcb_attach(so, &udbinfo, udp_sendspace, udp_recvspace, 0);
}

int udp_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int error = in_pcbbind(inp, nam, in_pcb_cred(so, td));
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

int udp_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int error;
	if (inp->inp_faddr.s_addr != 0) {
		error = EISCONN;
	} else {
		// A jailed sender's loopback destination is its jail's address.
		struct sockaddr_in jto;
		if (nam->sa_family == AF_INET && nam->sa_len >= sizeof(jto)) {
			memcpy(&jto, nam, sizeof(jto));
			if (prison_remote_ip(in_pcb_cred(so, td), 0, &jto.sin_addr.s_addr))
				nam = reinterpret_cast<struct sockaddr *>(&jto);
		}
		error = in_pcbconnect(inp, nam, in_pcb_cred(so, td));
		if (error == 0)
			soisconnected(so);
	}
	in_pcbgroup_update(inp);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

void udp_disconnect_locked(struct inpcb *inp)
{
	in_pcbdisconnect(inp);
	inp->inp_laddr.s_addr = 0;
	in_pcbgroup_update(inp);
}

int udp_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	int error = 0;
	if (inp->inp_faddr.s_addr == 0) {
		error = ENOTCONN;
	} else {
		udp_disconnect_locked(inp);
		SOCK_LOCK(so);
		so->so_state &= ~SS_ISCONNECTED;
		SOCK_UNLOCK(so);
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
	return error;
}

// Close and abort forget the peer; close also brings the groups up to
// date.
void udp_drop_peer(struct socket *so, bool regroup)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	if (inp->inp_faddr.s_addr != 0) {
		if (regroup) {
			udp_disconnect_locked(inp);
			in_pcbgroup_remove(inp);
		} else {
			in_pcbdisconnect(inp);
			inp->inp_laddr.s_addr = 0;
		}
		soisdisconnected(so);
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&udbinfo);
}

void udp_close(struct socket *so) { udp_drop_peer(so, true); }
void udp_abort(struct socket *so) { udp_drop_peer(so, false); }

void udp_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&udbinfo);
	INP_WLOCK(inp);
	in_pcb_detach_free(inp);
}

int udp_shutdown(struct socket *so) { return in_pcb_shutdown(so); }

int udp_pcblist(SYSCTL_HANDLER_ARGS)
{
	if (req->oldptr != nullptr) {
		int error = sysctl_wire_old_buffer(req, (size_t)udbinfo.ipi_count * XINPCB_LEN + 48);
		if (error != 0)
			return error;
	}
	return in_pcblist_export(&udbinfo, req);
}

// The credential of the socket of a connection, to a privileged caller
// that may see that socket: the local and then the foreign IPv4 address
// come as new data.
int udp_getcred(SYSCTL_HANDLER_ARGS)
{
	if (req->td == nullptr || priv_check_cred(req->td->td_ucred, PRIV_NET_CONTROL, 0) != 0)
		return EPERM;
	struct sockaddr_in addrs[2];
	if (int error = SYSCTL_IN(req, addrs, sizeof(addrs)))
		return error;
	INP_INFO_RLOCK(&udbinfo);
	struct inpcb *inp = in_pcblookup_hash(&udbinfo, addrs[1].sin_addr, addrs[1].sin_port, addrs[0].sin_addr,
	    addrs[0].sin_port, 0, 0);
	return in_pcb_getcred_out(&udbinfo, inp, req);
}

int udp_inpcb_init(void *mem, int, int)
{
	rw_init_flags(&static_cast<struct inpcb *>(mem)->inp_lock, "udpinp", 17);
	return 0;
}

void udp_zone_change(void *) { uma_zone_set_max(udbinfo.ipi_zone, maxsockets); }

int udp_ra_handler(struct mbuf **mp, int hlen, int) { return udp_recv_ra_pkt(mp, hlen); }

} // namespace

int udp_ctloutput(struct socket *so, struct sockopt *sopt)
{
	INP_INFO_RLOCK(&udbinfo);
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr) {
		INP_INFO_RUNLOCK(&udbinfo);
		return ECONNRESET;
	}
	INP_WLOCK(inp);
	INP_INFO_RUNLOCK(&udbinfo);
	int error = 0;
	if (sopt->sopt_level != IPPROTO_UDP) {
		bool v6 = (inp->inp_vflag & INP_IPV6PROTO) != 0;
		INP_WUNLOCK(inp);
		return v6 ? ip6_ctloutput(so, sopt) : ip_ctloutput(so, sopt);
	}
	int optval = 0;
	switch (sopt->sopt_dir) {
	case SOPT_SET:
		INP_WUNLOCK(inp);
		error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval));
		if (error != 0)
			return error;
		INP_WLOCK(inp);
		switch (sopt->sopt_name) {
		case UDP_OPT_RECVHDR:
			if (optval)
				inp->inp_flags |= INP_UDP_RECVHDR;
			else
				inp->inp_flags &= ~INP_UDP_RECVHDR;
			break;
		case UDP_OPT_DELIVER_ALL:
			if (optval)
				inp->inp_flags3 |= INP_UDP_DELIVER_ALL;
			else
				inp->inp_flags3 &= ~INP_UDP_DELIVER_ALL;
			break;
		default:
			error = ENOPROTOOPT;
			break;
		}
		INP_WUNLOCK(inp);
		return error;
	case SOPT_GET:
		if (sopt->sopt_name != UDP_OPT_RECVHDR) {
			INP_WUNLOCK(inp);
			return ENOPROTOOPT;
		}
		optval = (int)(inp->inp_flags & INP_UDP_RECVHDR);
		INP_WUNLOCK(inp);
		return sooptcopyout(sopt, &optval, sizeof(optval));
	default:
		INP_WUNLOCK(inp);
		return 0;
	}
}

void udp_init(void)
{
	in_pcbinfo_init(&udbinfo, "udp", &udb, 16, 16, "udp_inpcb", udp_inpcb_init, nullptr, 0x20, 16, "udppcbgroup");
	udbinfo.ipi_groupkey = IPI_GROUPKEY_UDP;
	ip_recv_ra_pkt[IPPROTO_UDP] = udp_ra_handler;
	EVENTHANDLER_REGISTER(maxsockets_change, udp_zone_change, nullptr, 10000);
	ipport_tick_start();
}

struct pr_usrreqs udp_usrreqs = {
	.pru_leading = {},
	.pru_abort = udp_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = udp_attach,
	.pru_bind = udp_bind,
	.pru_connect = udp_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = in_control,
	.pru_detach = udp_detach,
	.pru_disconnect = udp_disconnect,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = in_getpeeraddr,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = udp_send,
	.pru_sense = nullptr,
	.pru_shutdown = udp_shutdown,
	.pru_sockaddr = in_getsockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = udp_soreceive,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = udp_close,
};

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_UDP, udp, CTLFLAG_RW, nullptr, "UDP");
SYSCTL_INT(_net_inet_udp, 1, checksum, CTLFLAG_RW, &udpcksum, 0, "");
SYSCTL_OPAQUE(_net_inet_udp, 2, stats, CTLFLAG_RW, &udpstat, sizeof(udpstat), "S,udpstat", "UDP statistics");
SYSCTL_ULONG(_net_inet_udp, 3, maxdgram, CTLFLAG_RW, &udp_sendspace, 0, "Maximum outgoing UDP datagram size");
SYSCTL_PROC(_net_inet_udp, 4, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, udp_pcblist, "S,xinpcb",
    "List of active UDP sockets");
SYSCTL_PROC(_net_inet_udp, OID_AUTO, getcred, CTLTYPE_OPAQUE | CTLFLAG_RW, nullptr, 0, udp_getcred, "S,xucred",
    "Get the xucred of a UDP connection");
SYSCTL_ULONG(_net_inet_udp, OID_AUTO, recvspace, CTLFLAG_RW, &udp_recvspace, 0,
    "Maximum space for incoming UDP datagrams");
SYSCTL_INT(_net_inet_udp, OID_AUTO, udp_blackhole, CTLFLAG_RW, &udp_blackhole, 0,
    "Do not send port unreachables for refused connects");
SYSCTL_INT(_net_inet_udp, OID_AUTO, log_in_vain, CTLFLAG_RW, &udp_log_in_vain, 0, "Log all incoming UDP packets");
