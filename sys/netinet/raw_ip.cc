// Raw IPv4 sockets: whole IP packets for routing and control daemons.
// Input goes to every matching raw socket (protocol, addresses, the
// routing-table rule, the PIM message class); output builds the header or
// takes the sender's.
#include "sys/netinet/raw_ip.h"

#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_control.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/udp_var.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/jail.h"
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
#include "sys/sys/ucred.h"
#include "sys/vm/uma.h"

// Keeps the table of raw IPv4 control blocks and moves whole packets between their sockets and the
// IP layer. On input a packet is offered to the listed blocks under the table's read lock;
// matching blocks before the last get copies and the last gets the packet itself. On output the
// destination comes from the connection or the call, the header is built or verified, source and
// route are found, and ip_output takes over. Bind, connect and disconnect change addresses that
// input matching reads, so they write-lock the table first and the block second.
struct inpcbinfo ripcbinfo;
struct inpcbhead ripcb;
// Buffer limits handed to in_pcb_attach for a new socket. They are read at attach time, so a later
// change leaves sockets already open as they are.
u_long rip_sendspace = 8192;
u_long rip_recvspace = 8192;
// Moves in step with INP_RECV_ALL: rip_ctloutput raises or lowers the count when the flag changes,
// and rip_detach lowers it for a socket that still has the flag. Both hold the table's write lock.
uint16_t ip_recv_all[256];
ip_ra_handler_t *ip_recv_ra_pkt[256];

namespace {

constexpr int IP_RAWOUTPUT = 0x2;
// Same bit as SO_DONTROUTE, so rip_output can pass the socket option straight into its flags and
// test it under this name.
constexpr int IP_ROUTETOIF = 0x10;


// Whether the PIM filter of a block refuses the packet.
bool pim_refused(const struct inpcb *inp, const struct mbuf *m, int hlen)
{
	// With neither bit set there is no filter, and a packet with nothing behind its IP header has
	// no message type to judge. Both cases pass.
	uint32_t f = inp->inp_flags3 & (INP_PIM_HELLO | INP_PIM_OTHER);
	if (f == 0 || m->m_pkthdr.len <= hlen)
		return false;
	uint8_t first = 0;
	m_copydata(m, hlen, 1, &first);
	// The low four bits of the first PIM byte are the message type, and type 0 is Hello. A first
	// byte of 0x20 therefore needs INP_PIM_HELLO to pass, while 0x23 needs INP_PIM_OTHER.
	bool hello = (first & 0x0f) == 0;
	return hello ? !(f & INP_PIM_HELLO) : !(f & INP_PIM_OTHER);
}

// Appends m (whole IP packet) to the block's socket; false when it was
// refused (m freed and counted).
bool rip_append(struct inpcb *inp, struct mbuf *m, const struct sockaddr_in *from)
{
	struct socket *so = inp->inp_socket;
	// The receive options the socket asked for ride along.
	struct mbuf *control = nullptr;
	// Gathered before the buffer lock is taken. The chain may stay null, which is why the failure
	// path tests it before freeing.
	ip_savecontrol(inp, &control, mtod(m, const struct ip *), m);
	parse_mtag_to_cmsg(m, &control);
	SOCKBUF_LOCK(&so->so_rcv);
	// Address, packet and control go in as one record or not at all. On a zero return nothing was
	// queued, so both chains are still ours to free.
	if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, control) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		ipstat.c[IPS_SBFULL]++;
		return false;
	}
	// Wakes the readers and gives up the buffer lock, so this path has no unlock of its own.
	sorwakeup_locked(so);
	return true;
}

// Whether the block's SA bindings let the packet in.
bool rip_ipsec_ok(const struct inpcb *inp, struct mbuf *m)
{
	return ipsec_is_inbound_hdr_valid(m, inp->inp_socket, in_pcb_packet_rtbl(m)) != 0;
}

} // namespace

// Delivers m, whose IP header is hlen bytes long, and consumes it on every path. The table stays
// read-locked for the whole walk, so blocks cannot leave the list while last still points at one
// of them.
void rip_input(struct mbuf *m, int hlen)
{
	struct ip *ip = mtod(m, struct ip *);
	uint16_t rtbl = in_pcb_packet_rtbl(m);
	struct sockaddr_in from = {};
	from.sin_len = sizeof(from);
	from.sin_family = AF_INET;
	from.sin_addr = ip->ip_src;
	struct inpcb *last = nullptr, *inp;
	INP_INFO_RLOCK(&ripcbinfo);
	LIST_FOREACH(inp, &ripcb, inp_list) {
		// A block without a socket has no buffer to append to, and the credential check further
		// down reads through inp_socket without testing it again.
		if (inp->inp_socket == nullptr || !(inp->inp_vflag & INP_IPV4))
			continue;
		// Protocol 0 on the block is a wildcard and takes packets of every protocol; the zero
		// addresses below work the same way.
		if (inp->inp_ip_p != 0 && inp->inp_ip_p != ip->ip_p)
			continue;
		if (ip->ip_p == IPPROTO_PIM && pim_refused(inp, m, hlen))
			continue;
		if (inp->inp_laddr.s_addr != 0 && inp->inp_laddr.s_addr != ip->ip_dst.s_addr)
			continue;
		if (inp->inp_faddr.s_addr != 0 && inp->inp_faddr.s_addr != ip->ip_src.s_addr)
			continue;
		if (!match_inp_rtbl_index(AF_INET_FAMILY, inp, rtbl, MATCH_RTB_ID, 0))
			continue;
		struct ucred *cr = inp->inp_socket->so_cred;
		// A jailed socket sees only packets sent to its jail's address. pr_ip is kept in host
		// order, hence the conversion of the header's address.
		if (cr != nullptr && jailed(cr) && cr->cr_prison != nullptr &&
		    cr->cr_prison->pr_ip != be32toh_k(ip->ip_dst.s_addr))
			continue;
		INP_RLOCK(inp);
		// Delivery runs one match behind the walk. With matches A, B and C, A gets a copy when B
		// is found, B gets one when C is found, and C takes the original after the loop. One copy
		// is saved, and a packet with a single taker is never copied.
		if (last != nullptr) {
			if (rip_ipsec_ok(last, m)) {
				// If no copy can be had, this one socket misses the packet and the walk goes on.
				if (struct mbuf *c = m_copypacket(m, M_NOWAIT))
					(void)rip_append(last, c, &from);
			}
			INP_RUNLOCK(last);
		}
		last = inp;
	}
	if (last != nullptr) {
		// A last taker that listens to all protocols does not count as a handler for this one, so
		// the packet is still counted as having no protocol, although it is delivered.
		if (last->inp_ip_p == 0)
			ipstat.c[IPS_NOPROTO]++;
		if (rip_ipsec_ok(last, m))
			(void)rip_append(last, m, &from);
		else
			m_freem(m);
		INP_RUNLOCK(last);
	} else {
		m_freem(m);
		ipstat.c[IPS_NOPROTO]++;
		// Takes back the delivery count for a packet that no raw socket matched.
		ipstat.c[IPS_DELIVERED]--;
	}
	INP_INFO_RUNLOCK(&ripcbinfo);
}

// ---------------------------------------------------------------------
// Output.

int rip_output(struct mbuf *m, struct socket *so, uint32_t dst_n, struct mbuf *control)
{
	struct inpcb *inp = sotoinpcb(so);
	// SO_DONTROUTE and INP_SO_RTB_SRCADDR travel to ip_output as they are, and broadcast is always
	// permitted on a raw socket.
	int error = 0, flags = (int)(so->so_options & (SO_DONTROUTE | INP_SO_RTB_SRCADDR)) | SO_BROADCAST;
	struct rtentry *rt = nullptr;
	struct in_addr dst = { dst_n };
	bool mcast = in_mcast_or_bcast(dst_n);
	struct rtb *rtb = nullptr;
	struct ip *ip;
	struct ip_sendctl sc = {};
	bool first_hop = false;
	// Held until header, source and tags are complete, because options, addresses and TTLs are
	// read from the block along the way. Both the normal path and the error path release it.
	INP_RLOCK(inp);
	uint32_t ifl = inp->inp_ifl_idx;
	// Control messages steer the send: tags, table, unit, source, TTL.
	if (control != nullptr) {
		struct ip_sendctl_in how = { so, 0, 1 };
		if ((error = parse_cmsg_to_mtag(control, m, usp_cmsg_labels(control), (int)so->so_options)) != 0 || (error = ip_parsecontrol(control, &how, &sc)) != 0)
			goto bad;
		if (sc.pfe_rec != nullptr) {
			// label-stack transmission is not carried: no label output
			// exists to take it
			error = EOPNOTSUPP;
			goto bad;
		}
		if (sc.out_ifl != 0)
			ifl = sc.out_ifl;
		if (sc.l2addr != nullptr) {
			// A link-layer destination means nothing without the interface it is on. With one, the
			// send is treated as do-not-route.
			if (ifl == 0) {
				log(LOG_NOTICE, "l2addr is specified without ifl index\n");
				error = EINVAL;
				goto bad;
			}
			flags |= IP_ROUTETOIF;
		}
	}
	// A named table holds over the unit's; a destination unit names its
	// own table (none when it has no IPv4 family).
	if (sc.table_set) {
		rtb = rt_table_get(AF_INET_FAMILY, (uint16_t)sc.table);
	} else if (sc.rcv_ifl != 0) {
		struct iff_t *iff = iff_get_by_index(AF_INET_FAMILY, sc.rcv_ifl);
		rtb = iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
	} else {
		rtb = in_rtb_lookup(AF_INET, inp, ifl, 0, 0);
	}
	if (inp->inp_flags & INP_HDRINCL) {
		if (m->m_pkthdr.len > IP_MAXPACKET) {
			error = EMSGSIZE;
			goto bad;
		}
		// A failed m_pullup has already freed the chain and leaves m null, so the error path must
		// test m before freeing it.
		if (m->m_len < (int)sizeof(struct ip) && (m = m_pullup(m, (int)sizeof(struct ip))) == nullptr) {
			error = EINVAL;
			goto bad;
		}
		ip = mtod(m, struct ip *);
		int plen = m->m_pkthdr.len;
		// A sender may have written the length and offset in little-endian order. For a 60-byte
		// packet the bytes 3c 00 read as 15360 in network order but as 60 in little-endian, so
		// both fields are turned round. A length that already matches in network order is left
		// alone.
		if (be16dec(&ip->ip_len) != plen && le16dec(&ip->ip_len) == plen) {
			be16enc(&ip->ip_len, le16dec(&ip->ip_len));
			be16enc(&ip->ip_off, le16dec(&ip->ip_off));
		}
		int hl = ip_hl_bytes(ip);
		int tl = be16dec(&ip->ip_len);
		// Holds 20 <= header length <= total length <= packet length, so that later steps can rely
		// on the header's own figures.
		if (hl < (int)sizeof(struct ip) || tl > plen || tl < hl) {
			error = EINVAL;
			goto bad;
		}
		// Options may run into the next buffer: the output path reads the
		// whole header from the first.
		if (hl > m->m_len) {
			if ((m = m_pullup(m, hl)) == nullptr) {
				error = ENOBUFS;
				goto bad;
			}
			ip = mtod(m, struct ip *);
		}
		// A packet for a destination unit goes in as the sender made it.
		if (ip->ip_id == 0 && sc.rcv_ifl == 0)
			be16enc(&ip->ip_id, ip_next_id());
		flags |= IP_RAWOUTPUT;
		ipstat.c[IPS_RAWOUT]++;
		// The socket's destination routes the packet: a resolve route
		// to it puts it in the header.
		if (dst.s_addr != 0 && dst.s_addr != ip->ip_dst.s_addr) {
			// The lookup uses the address given to the send, not the one in the header. The route
			// found also goes down to ip_output, so it steers the packet even where the header
			// keeps its own destination.
			rt = ip_rtmatch((flags & IP_ROUTETOIF) ? IP_MATCH_IF_BCAST : IP_MATCH_FWD, dst, ifl, rtb);
			if (rt == nullptr) {
				error = EHOSTUNREACH;
				goto bad;
			}
			if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE)
				ip->ip_dst = dst;
		}
	} else {
		// Only counts the outgoing ICMP type. Payloads under four bytes skip the count and are
		// still sent.
		if (inp->inp_ip_p == IPPROTO_ICMP && m->m_pkthdr.len >= 4) {
			if (m->m_len < 4 && (m = m_pullup(m, 4)) == nullptr) {
				error = ENOBUFS;
				goto bad;
			}
			uint8_t type = *mtod(m, uint8_t *);
			if (type < ICMP_MAXTYPE)
				icmpstat.c[ICMPS_OUTHIST + type]++;
		}
		int len = m->m_pkthdr.len;
		const struct ipoption_rec *opts = in_pcb_sendopts(inp, &sc);
		// The total length is 16 bits: a longer packet cannot be framed.
		if (len + (int)sizeof(struct ip) + (opts != nullptr ? opts->ipopt_len : 0) > IP_MAXPACKET) {
			error = EMSGSIZE;
			goto bad;
		}
		// Makes room for header and options in one step. It may put a new buffer in front, so ip
		// is taken from m only afterwards.
		if ((error = in_pcb_prepend(&m, (int)sizeof(struct ip) + (opts != nullptr ? opts->ipopt_len : 0))) != 0)
			goto bad;
		ip = mtod(m, struct ip *);
		memset(ip, 0, sizeof(*ip));
		ip->ip_vhl = (IPVERSION << 4) | (sizeof(struct ip) >> 2);
		ip->ip_tos = inp->inp_ip_tos;
		// Covers the fixed header and the payload; the options are not in this figure, and
		// in_pcb_putopts runs after it.
		be16enc(&ip->ip_len, (uint16_t)(len + sizeof(struct ip)));
		be16enc(&ip->ip_off, (inp->inp_flags & INP_DONTFRAG) ? IP_DF : 0);
		ip->ip_p = inp->inp_ip_p;
		// A TTL from the control data wins, then the multicast TTL for a group or broadcast
		// destination, then the unicast one. A zero there counts as not given.
		ip->ip_ttl = sc.val116 != 0 ? sc.val116 : mcast ? inp->inp_ip_mttl : inp->inp_ip_ttl;
		ip->ip_dst = dst;
		// When this comes out true, the route found for the destination is not handed to
		// ip_output, which then gets a null route.
		first_hop = opts != nullptr && in_pcb_putopts(m, opts);
	}
	// A source is chosen for headers built here and for a sender's header that left it zero. A
	// bound local address takes precedence over one from the control data, because the latter is
	// used only while inp_laddr is zero.
	if (!(inp->inp_flags & INP_HDRINCL) || ip->ip_src.s_addr == 0) {
		uint32_t a = 0;
		bool dontroute = (flags & IP_ROUTETOIF) != 0;
		// A route-lookup address names the route of a do-not-route send.
		struct in_addr via = { sc.val111 };
		if (inp->inp_laddr.s_addr == 0 && sc.src_set && sc.src.s_addr != 0)
			a = sc.src.s_addr;
		else if ((error = in_pcb_source(inp, rtb, ip->ip_dst, ifl, dontroute, false, &rt, &a,
			      dontroute && sc.val111_set ? &via : nullptr)) != 0)
			goto bad;
		ip->ip_src.s_addr = a;
	}
	// Routing and control traffic keeps its priority on the way out.
	if (ip->ip_tos >= 192)
		m->m_flags |= M_CONTROL;
	// The packet records the unit a sender named; a layer-2 destination
	// rides in its tag.
	if (sc.out_ifl != 0 || sc.l2addr != nullptr)
		m->m_pkthdr.fwdidx = ifl;
	if (sc.rcv_ifl != 0)
		m->m_pkthdr.rcvidx = sc.rcv_ifl;
	if (sc.l2addr != nullptr && (error = ip_tag_l2addr(m, sc.l2addr)) != 0) {
		log(LOG_ERR, "ERROR : Cannot get L2addr Tag \n");
		goto bad;
	}
	// A socket with SA bindings names itself to IPv4 output.
	if (!ipsec_set_so_in_mbuf(m, so)) {
		error = ENOMEM;
		goto bad;
	}
	// A socket asking for its TTL to go into label paths marks its
	// packets once; without the mark the send still goes.
	if ((so->so_options & SO_FLAG200000) && m_tag_find(m, PACKET_TAG_KEEP_TTL, nullptr) == nullptr) {
		if (struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_KEEP_TTL, 1, M_NOWAIT)) {
			*static_cast<uint8_t *>(m_tag_data(t)) = 0;
			m_tag_prepend(m, t);
		} else {
			log(LOG_ERR, "%s: PROPAGATE_TTL tag alloc failed for packet\n", "rip_output");
		}
	}
	if (control != nullptr) {
		m_freem(control);
		control = nullptr;
	}
	// The block is unlocked before the packet goes down; from here on the packet belongs to the
	// output routine.
	INP_RUNLOCK(inp);
	// a VPLS OAM packet goes into its bridge domain, not to a route
	if (sc.oam_set)
		return ip_vpls_oam_hooks.output(m, sc.oam.word, sc.oam.table, sc.oam.l2);
	return ip_output(m, rtb, first_hop ? nullptr : rt, flags, inp);
// Shared failure exit, entered with the block locked. It frees whatever of m and control is left,
// so callers must not touch either after a failed send.
bad:
	INP_RUNLOCK(inp);
	if (error == EHOSTUNREACH)
		ipstat.c[IPS_NOROUTE]++;
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

// ---------------------------------------------------------------------
// Socket options.

int rip_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (sopt->sopt_level != IPPROTO_IP)
		return EINVAL;
	int optval = 0, error = 0;
	if (sopt->sopt_dir == SOPT_GET) {
		INP_RLOCK(inp);
		switch (sopt->sopt_name) {
		case IP_HDRINCL:
			// Returns the flag bit itself rather than 1, so a reader should test for non-zero.
			optval = (int)(inp->inp_flags & INP_HDRINCL);
			break;
		case IP_RECV_ALL:
			optval = (int)(inp->inp_flags & INP_RECV_ALL);
			break;
		case IP_PIM_FILTER:
			optval = (int)(inp->inp_flags3 & (INP_PIM_HELLO | INP_PIM_OTHER));
			break;
		default:
			INP_RUNLOCK(inp);
			return ip_ctloutput(so, sopt);
		}
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &optval, sizeof(optval));
	}
	if (sopt->sopt_dir != SOPT_SET)
		return 0;
	if (sopt->sopt_name != IP_HDRINCL && sopt->sopt_name != IP_RECV_ALL && sopt->sopt_name != IP_PIM_FILTER)
		return ip_ctloutput(so, sopt);
	// Copied in before the locks are taken, since reading user memory may fault and sleep.
	if ((error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval))) != 0)
		return error;
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	switch (sopt->sopt_name) {
	case IP_HDRINCL:
		if (optval)
			inp->inp_flags |= INP_HDRINCL;
		else
			inp->inp_flags &= ~INP_HDRINCL;
		break;
	case IP_RECV_ALL: {
		// The count moves only when the flag really changes. Setting the option twice raises it
		// once, which keeps it equal to the number of flagged sockets.
		bool had = (inp->inp_flags & INP_RECV_ALL) != 0;
		if (optval && !had) {
			inp->inp_flags |= INP_RECV_ALL;
			ip_recv_all[inp->inp_ip_p]++;
		} else if (!optval && had) {
			inp->inp_flags &= ~INP_RECV_ALL;
			ip_recv_all[inp->inp_ip_p]--;
		}
		break;
	}
	// Zero removes the filter and one bit selects one class. A value with both bits set is refused
	// with EINVAL, and a socket of another protocol gets EOPNOTSUPP.
	case IP_PIM_FILTER:
		// Only the two filter bits are taken: the other bits of a value
		// between them belong to no filter.
		if (inp->inp_ip_p != IPPROTO_PIM)
			error = EOPNOTSUPP;
		else if (optval != 0 && optval != (int)INP_PIM_HELLO && optval != (int)INP_PIM_OTHER)
			error = EINVAL;
		else
			inp->inp_flags3 = (inp->inp_flags3 & ~(INP_PIM_HELLO | INP_PIM_OTHER)) | (uint32_t)optval;
		break;
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return error;
}

// ---------------------------------------------------------------------
// User requests.

namespace {

int rip_attach(struct socket *so, int proto, struct thread *td)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	struct ucred *cred = in_pcb_cred(so, td);
	if (cred != nullptr && jailed(cred) && !jail_allow_raw_sockets)
		return EPERM;
	int error = priv_check_cred(cred, PRIV_NETINET_RAW, 0);
	if (error != 0)
		return error;
	// The range is checked on the int, before the cast below narrows it to eight bits.
	if (proto < 0 || proto >= IPPROTO_MAX)
		return EPROTONOSUPPORT;
	return in_pcb_attach(so, &ripcbinfo, rip_sendspace, rip_recvspace, (uint8_t)proto);
}

void rip_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	// Table before block, as elsewhere here. Neither lock is released in this function after the
	// block is handed to in_pcb_detach_free.
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	if (inp->inp_flags & INP_RECV_ALL) {
		ip_recv_all[inp->inp_ip_p]--;
		inp->inp_flags &= ~INP_RECV_ALL;
	}
	in_pcb_detach_free(inp);
}

// Bind and connect: the checks, then the local or the foreign address.
int rip_setaddr(struct socket *so, struct sockaddr *nam, bool foreign)
{
	struct inpcb *inp = sotoinpcb(so);
	// The length must match exactly, and it is tested before the family is read.
	if (nam == nullptr || nam->sa_len != sizeof(struct sockaddr_in))
		return EINVAL;
	if (nam->sa_family != AF_INET)
		return EAFNOSUPPORT;
	if (inp == nullptr)
		return EINVAL;
	struct in_addr a = reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr;
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	if (foreign) {
		// Input matching compares this with a packet's source, so connecting also narrows what the
		// socket receives.
		inp->inp_faddr = a;
		soisconnected(so);
	} else {
		inp->inp_laddr = a;
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return 0;
}

int rip_bind(struct socket *so, struct sockaddr *nam, struct thread *) { return rip_setaddr(so, nam, false); }
int rip_connect(struct socket *so, struct sockaddr *nam, struct thread *) { return rip_setaddr(so, nam, true); }

// A zero foreign address matches every source again. The connected state goes last, under the
// socket's own lock, after the block locks are released.
void rip_dodisconnect(struct socket *so, struct inpcb *inp)
{
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	inp->inp_faddr.s_addr = 0;
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	SOCK_LOCK(so);
	so->so_state &= ~SS_ISCONNECTED;
	SOCK_UNLOCK(so);
}

int rip_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (!(so->so_state & SS_ISCONNECTED))
		return ENOTCONN;
	rip_dodisconnect(so, inp);
	return 0;
}

// Close only undoes the connection; the block itself stays until rip_detach.
void rip_close(struct socket *so)
{
	if (struct inpcb *inp = sotoinpcb(so))
		rip_dodisconnect(so, inp);
}

void rip_abort(struct socket *so)
{
	if (struct inpcb *inp = sotoinpcb(so))
		rip_dodisconnect(so, inp);
}

int rip_shutdown(struct socket *so) { return in_pcb_shutdown(so); }

int rip_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	uint32_t dst;
	int error = 0;
	// Picks the destination: a connected socket uses its peer and refuses an address, an
	// unconnected one needs an address. No path reaches rip_output with dst unset.
	if (inp == nullptr) {
		error = EINVAL;
	} else if (so->so_state & SS_ISCONNECTED) {
		if (nam != nullptr)
			error = EISCONN;
		dst = inp->inp_faddr.s_addr;
	} else if (nam == nullptr) {
		error = ENOTCONN;
	} else if (nam->sa_len < sizeof(struct sockaddr_in)) {
		error = EINVAL;
	} else {
		dst = reinterpret_cast<struct sockaddr_in *>(nam)->sin_addr.s_addr;
	}
	if (error != 0) {
		// A refused send still consumes both chains, as rip_output does on its own failures.
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return error;
	}
	return rip_output(m, so, dst, control);
}

int rip_pcblist(SYSCTL_HANDLER_ARGS) { return in_pcblist_export(&ripcbinfo, req); }

int rip_inpcb_init(void *mem, int, int)
{
	rw_init_flags(&static_cast<struct inpcb *>(mem)->inp_lock, "rawinp", 17);
	return 0;
}

// Runs when the system's socket limit changes and moves the block zone's limit with it.
void rip_zone_change(void *) { uma_zone_set_max(ripcbinfo.ipi_zone, maxsockets); }

} // namespace

void rip_init(void)
{
	// Must run before the first attach, which allocates from this table. Blocks get their lock
	// through rip_inpcb_init.
	in_pcbinfo_init(&ripcbinfo, "rip", &ripcb, 1, 1, "ripcb", rip_inpcb_init, nullptr, 0x20, 0, nullptr);
	EVENTHANDLER_REGISTER(maxsockets_change, rip_zone_change, nullptr, 10000);
}

// Connects the socket layer to the functions above. Listening, accepting and pairing have no
// meaning for raw sockets and go to the notsupp entries.
struct pr_usrreqs rip_usrreqs = {
	.pru_leading = {},
	.pru_abort = rip_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = rip_attach,
	.pru_bind = rip_bind,
	.pru_connect = rip_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = in_control,
	.pru_detach = rip_detach,
	.pru_disconnect = rip_disconnect,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = in_getpeeraddr,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = rip_send,
	.pru_sense = nullptr,
	.pru_shutdown = rip_shutdown,
	.pru_sockaddr = in_getsockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = rip_close,
};

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, IPPROTO_RAW, raw, CTLFLAG_RW, nullptr, "RAW");
SYSCTL_ULONG(_net_inet_raw, OID_AUTO, sendspace, CTLFLAG_RW, &rip_sendspace, 0,
    "Maximum outgoing raw IP datagram size");
SYSCTL_ULONG(_net_inet_raw, OID_AUTO, recvspace, CTLFLAG_RW, &rip_recvspace, 0,
    "Maximum space for incoming raw IP datagrams");
SYSCTL_PROC(_net_inet_raw, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, rip_pcblist, "S,xinpcb",
    "List of active raw IP sockets");
