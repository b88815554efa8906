// Raw IPv6 sockets: the packets of a protocol to every matching socket
// (protocol, addresses, the routing-table rule, the checksum a socket asks
// to check, the ICMPv6 type and PIM filters), and sends with the IPv6
// header built and the checksum filled where the socket asks for it.
#include "sys/netinet6/raw_ip6.h"

#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/ipsec/ipsec_sainfo.h"
#include "sys/netinet/raw_ip.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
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

// Moves packets between the IPv6 layer and raw sockets, whose blocks hang on the ripcb list under
// ripcbinfo's lock. Inbound, rip6_input and icmp6_rip6_input both call rip6_deliver, which tests
// each block and passes the packet to rip6_append. Outbound, rip6_send settles the destination and
// rip6_output builds the header, fills the checksum and calls ip6_output. The user requests and
// socket options set the block fields that those two paths read. Where both locks are needed, the
// list lock is taken before the block's lock.
MALLOC_DECLARE(M_PCB);

struct rip6stat_t rip6stat;

namespace {

constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int IPV6_RAWOUTPUT = 0x8;

struct ip6_hdr *hdr(struct mbuf *m) { return mtod(m, struct ip6_hdr *); }

bool unspec(const uint8_t *a)
{
	static const uint8_t zero[16] = {};
	return memcmp(a, zero, 16) == 0;
}

// Whether the socket's filters refuse the message at off.
bool filtered(const struct inpcb *inp, const struct mbuf *m, int off, int proto)
{
	// A message with no bytes past off has no type to test, so no filter refuses it.
	if (m->m_pkthdr.len <= off)
		return false;
	uint8_t first = 0;
	m_copydata(m, off, 1, &first);
	if (proto == IPPROTO_ICMPV6 && inp->in6p_icmp6filt != nullptr) {
		const auto *f = static_cast<const uint8_t *>(inp->in6p_icmp6filt);
		// One bit for each ICMPv6 type, set meaning pass. Type 135 is looked up in byte 16 (135 >>
		// 3), bit 7 (135 & 7).
		return !(f[first >> 3] & (1u << (first & 7)));
	}
	if (proto == IPPROTO_PIM) {
		uint32_t want = inp->inp_flags3 & (INP_PIM_HELLO | INP_PIM_OTHER);
		if (want == 0)
			return false;
		// The low four bits of the first byte are the PIM type, and 0 is Hello. A first byte of
		// 0x20 needs INP_PIM_HELLO, while 0x23 needs INP_PIM_OTHER; with neither flag set, the
		// check above has already let everything pass.
		return (first & 0x0f) == 0 ? !(want & INP_PIM_HELLO) : !(want & INP_PIM_OTHER);
	}
	return false;
}

// Appends the upper-layer part of m (from off) to the block's socket; m
// is consumed.
void rip6_append(struct inpcb *inp, struct mbuf *m, int off, const struct sockaddr_in6 *from)
{
	struct socket *so = inp->inp_socket;
	struct mbuf *control = nullptr;
	// Control messages are made from the packet's headers, so this must come before m_adj cuts
	// them off.
	if ((inp->inp_flags & INP_CONTROLOPTS) || (inp->inp_flags3 & (IN6P3_RECVTAG54 | IN6P3_RECVTAG107)) ||
	    (so->so_options & SO_TIMESTAMP))
		ip6_savecontrol(inp, m, &control);
	parse_mtag_to_cmsg(m, &control);
	m_adj(m, off);
	SOCKBUF_LOCK(&so->so_rcv);
	// A zero return means the buffer had no room and took neither chain, so both are freed here
	// and the loss is counted.
	if (sbappendaddr_locked(&so->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, control) == 0) {
		SOCKBUF_UNLOCK(&so->so_rcv);
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		rip6stat.c[RIP6S_FULLSOCK]++;
		return;
	}
	// Releases the receive buffer's lock itself, which is why this path has no unlock of its own.
	sorwakeup_locked(so);
}

// The result also tells who owns the packet: after RIP6_NOMATCH the caller still does, after the
// other two it is gone and must not be touched.
enum rip6_delivery { RIP6_NOMATCH, RIP6_DELIVERED, RIP6_REFUSED };

// Whether the block's SA bindings let the packet in.
bool rip6_ipsec_ok(const struct inpcb *inp, struct mbuf *m)
{
	return ipsec_is_inbound_hdr_valid(m, inp->inp_socket, inp->inp_rtbl_idx) != 0;
}

// Delivery to every matching raw socket. No match leaves m untouched; a
// last match whose bindings refuse the packet frees it.
rip6_delivery rip6_deliver(struct mbuf *m, int off, int proto)
{
	rip6stat.c[RIP6S_IPACKETS]++;
	const struct ip6_hdr *ip6 = hdr(m);
	uint16_t rtbl = in6_pcb_packet_rtbl(m);
	struct sockaddr_in6 from;
	init_sin6(&from, m);
	int len = m->m_pkthdr.len - off;
	struct inpcb *last = nullptr, *inp;
	INP_INFO_RLOCK(&ripcbinfo);
	// Each match is held in last until the next one turns up. Only then does the earlier socket
	// get a copy, so the final match can take m itself: with three matches, two copies are made.
	// It also keeps m and the ip6 pointer valid for the whole walk.
	LIST_FOREACH(inp, &ripcb, inp_list) {
		if (inp->inp_socket == nullptr || !(inp->inp_vflag & INP_IPV6))
			continue;
		// A block with protocol 0 takes packets of every protocol.
		if (inp->inp_ip_p != 0 && inp->inp_ip_p != proto)
			continue;
		// An unspecified address in the block is a wildcard; a set one must equal the packet's
		// destination here, and its source in the next test.
		if (!unspec(inp->in6p_laddr) && memcmp(inp->in6p_laddr, ip6->ip6_dst.s6_addr, 16) != 0)
			continue;
		if (!unspec(inp->in6p_faddr) && memcmp(inp->in6p_faddr, ip6->ip6_src.s6_addr, 16) != 0)
			continue;
		if (!match_inp_rtbl_index(AF_INET6_FAMILY, inp, rtbl, MATCH_RTB_ID, 0))
			continue;
		if (filtered(inp, m, off, proto))
			continue;
		// -1 means the socket asked for no check. Over an intact message the sum, stored checksum
		// included, comes to 0. A bad one is refused for this socket only, and the walk goes on.
		if (inp->in6p_cksum != -1) {
			rip6stat.c[RIP6S_ISUM]++;
			if (in6_cksum(m, (uint8_t)proto, off, len) != 0) {
				rip6stat.c[RIP6S_BADSUM]++;
				continue;
			}
		}
		INP_RLOCK(inp);
		if (last != nullptr) {
			if (rip6_ipsec_ok(last, m)) {
				// When no copy can be made, this socket misses the packet and the others are still
				// served.
				if (struct mbuf *c = m_copypacket(m, M_NOWAIT))
					rip6_append(last, c, off, &from);
			}
			INP_RUNLOCK(last);
		}
		last = inp;
	}
	// The result reflects the final match alone; earlier sockets may have received copies even
	// when it is RIP6_REFUSED.
	rip6_delivery r = RIP6_NOMATCH;
	if (last != nullptr) {
		if (rip6_ipsec_ok(last, m)) {
			rip6_append(last, m, off, &from);
			r = RIP6_DELIVERED;
		} else {
			m_freem(m);
			r = RIP6_REFUSED;
		}
		INP_RUNLOCK(last);
	}
	INP_INFO_RUNLOCK(&ripcbinfo);
	return r;
}

} // namespace

// Clears *mp at once, because the packet is consumed on every path: by a socket, by a free here,
// or by icmp6_error.
int rip6_input(struct mbuf **mp, int *offp, int proto)
{
	struct mbuf *m = *mp;
	*mp = nullptr;
	switch (rip6_deliver(m, *offp, proto)) {
	case RIP6_DELIVERED:
		return IP6_DONE;
	case RIP6_REFUSED:
		return IP6_GONE;
	case RIP6_NOMATCH:
		break;
	}
	// Nobody took it: the input counts it delivered when this returns.
	ip6stat.c[IP6S_DELIVERED]--;
	if (proto == 0) {
		m_freem(m);
		return IP6_DONE;
	}
	rip6stat.c[RIP6S_NOSOCK]++;
	if (in6_is_multicast(&hdr(m)->ip6_dst))
		rip6stat.c[RIP6S_NOSOCKMCAST]++;
	// This protocol number says that nothing follows the header, so the sender is owed no error.
	if (proto == IPPROTO_NONE) {
		m_freem(m);
		return IP6_DONE;
	}
	// Nobody speaks the protocol: point at the header that named it. The
	// IPv6 input counts such packets with its bad options.
	ip6stat.c[IP6S_BADOPTIONS]++;
	const uint8_t *prev = ip6_get_prevhdr(m, *offp);
	// The offset of the next-header field that named the protocol. With no extension headers it is
	// 6, its place in the fixed IPv6 header; with one extension header it is 40, the first byte
	// after that fixed header.
	uint32_t at = prev != nullptr ? (uint32_t)(prev - mtod(m, const uint8_t *)) : 6;
	icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_NEXTHEADER, at);
	return IP6_DONE;
}

// Takes over m in every case: rip6_deliver consumes it unless nothing matched, and then it is
// freed here.
void icmp6_rip6_input(struct mbuf *m, int off)
{
	// The ICMPv6 input has taken care of the message: an unclaimed one is
	// no protocol error.
	if (rip6_deliver(m, off, IPPROTO_ICMPV6) == RIP6_NOMATCH)
		m_freem(m);
}

// ---------------------------------------------------------------------
// Output.

namespace {

// The send of a raw IPv6 packet; takes the block's lock and releases it,
// the packet and the control messages.
int rip6_output(struct mbuf *m, struct socket *so, const struct sockaddr_in6 *dstsock, struct mbuf *control)
{
	struct inpcb *inp = sotoinpcb(so);
	struct ip6_pktopts opt;
	bool have_opt = false;
	struct ip6_sendsel sel = {};
	int error = 0, flags = (int)(so->so_options & (SO_DONTROUTE | INP_SO_RTB_SRCADDR)) | IPV6_RAWOUTPUT;
	const struct in6_addr dst = dstsock->sin6_addr;
	struct in6_addr src = {};
	uint8_t type = 0;
	bool icmp6 = inp->inp_ip_p == IPPROTO_ICMPV6;
	INP_WLOCK(inp);
	// The socket's own options apply unless control messages come with this send; then opt, built
	// with these as its base, takes their place.
	const struct ip6_pktopts *optp = static_cast<const struct ip6_pktopts *>(inp->in6p_outputopts);
	if (control != nullptr) {
		int priv = so->so_cred != nullptr && so->so_cred->cr_uid == 0;
		sel.dst_multicast = in6_is_multicast(&dst);
		if ((error = parse_cmsg_to_mtag(control, m, nullptr, (int)so->so_options)) != 0)
			goto bad;
		// Set before the call so that the error path also clears options that were only partly
		// filled in.
		have_opt = true;
		if ((error = ip6_setpktopts(control, &opt, optp, priv, inp->inp_ip_p, &sel, inp)) != 0)
			goto bad;
		optp = &opt;
	}
	if (icmp6) {
		if (m->m_pkthdr.len < (int)sizeof(struct icmp6_hdr) ||
		    (m->m_len < (int)sizeof(struct icmp6_hdr) && (m = m_pullup(m, (int)sizeof(struct icmp6_hdr))) == nullptr)) {
			// The two failures differ in what is left. A packet that is too short is still there
			// and gives EINVAL; a failed m_pullup has freed it and returned null, giving ENOBUFS,
			// and bad then skips the free.
			error = m == nullptr ? ENOBUFS : EINVAL;
			goto bad;
		}
		// Read now for the counter below: once the IPv6 header is prepended, the first byte is no
		// longer the ICMPv6 type.
		type = *mtod(m, uint8_t *);
	}
	{
		// The length is taken before the header goes on, so it covers the payload only. The braces
		// around this part let the earlier jumps to bad pass its initialised variables, which C++
		// would otherwise reject.
		int plen = m->m_pkthdr.len;
		if ((error = in_pcb_prepend(&m, HDR)) != 0)
			goto bad;
		// A source named in the control messages wins; otherwise one is selected for the
		// destination.
		if (sel.src_given) {
			src = sel.src;
		} else if (in6_selectsrc(dstsock, inp, optp, &error, sel.rtbl_count != 0 ? sel.rtbl : 0, &src) == nullptr) {
			if (error == 0)
				error = EADDRNOTAVAIL;
			goto bad;
		}
		uint32_t ifl = sel.ifl_given ? sel.ifl : in6_get_dstif(optp, &dst, inp);
		in6_pcb_header(hdr(m), inp, optp, inp->inp_ip_p, &src, &dst, ifl, plen);
		// ICMPv6 has its checksum at byte 2 whatever the socket asked for. Other protocols use the
		// socket's offset, where -1 means none. An offset of 6 needs a payload of at least 8
		// bytes.
		int at = icmp6 ? 2 : inp->in6p_cksum;
		if (at != -1) {
			// The two checksum bytes must lie inside the payload.
			if (at < 0 || plen < at + 2) {
				error = EINVAL;
				goto bad;
			}
			// The field must be zero while the sum is taken, as the sum covers it. m_copyback is
			// used because the two bytes may lie in different mbufs.
			uint8_t zero[2] = {};
			m_copyback(m, HDR + at, 2, zero);
			uint16_t sum = in6_cksum(m, inp->inp_ip_p, HDR, plen);
			// High byte first: a sum of 0x1234 is stored as 0x12, 0x34.
			uint8_t b[2] = { (uint8_t)(sum >> 8), (uint8_t)sum };
			m_copyback(m, HDR + at, 2, b);
		}
		if ((error = ip6_sendsel_check(&sel)) != 0)
			goto bad;
		if (in6_is_multicast(&dst))
			m->m_pkthdr.fwdidx = ifl;
		if ((error = ip6_sendsel_tag(&sel, m)) != 0)
			goto bad;
		// A routing table named in the control messages goes before the one the socket would use.
		struct rtb *rtb = sel.rtbl_count != 0 ? rt_table_get(AF_INET6_FAMILY, sel.rtbl)
						      : in_rtb_lookup(AF_INET6_FAMILY, inp, ifl, 0, 0);
		// A socket with SA bindings names itself to IPv6 output.
		if (!ipsec_set_so_in_mbuf(m, so)) {
			error = ENOMEM;
			goto bad;
		}
		if (icmp6)
			icmp6stat.c[ICMP6S_OUT + type]++;
		else
			rip6stat.c[RIP6S_OPACKETS]++;
		// Released before the packet leaves, since a looped-back packet can reach rip6_deliver,
		// which locks matching blocks.
		INP_WUNLOCK(inp);
		// ip6_output takes over the packet whether or not it succeeds, so only the options and
		// control messages are released afterwards.
		error = ip6_output(m, const_cast<struct ip6_pktopts *>(optp), rtb, nullptr, flags, inp);
		if (have_opt)
			ip6_clearpktopts(&opt, -1);
		if (control != nullptr)
			m_freem(control);
		return error;
	}
// Errors from before the hand-over end here with the block still locked and the packet, if any is
// left, still owned.
bad:
	INP_WUNLOCK(inp);
	if (error == EHOSTUNREACH)
		ip6stat.c[IP6S_NOROUTE]++;
	if (have_opt)
		ip6_clearpktopts(&opt, -1);
	if (m != nullptr)
		m_freem(m);
	if (control != nullptr)
		m_freem(control);
	return error;
}

// Consumes m and control on every path, either at the common error exit or through rip6_output.
int rip6_send(struct socket *so, int, struct mbuf *m, struct sockaddr *nam, struct mbuf *control, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	struct sockaddr_in6 dst = {};
	int error = 0;
	// Holds the peer address steady while it is copied, as rip6_connect and rip6_disconnect change
	// it under this same lock.
	INP_INFO_WLOCK(&ripcbinfo);
	if (inp == nullptr) {
		error = EINVAL;
	} else if (so->so_state & SS_ISCONNECTED) {
		// A connected socket sends to its stored peer, so naming a destination as well is an
		// error.
		if (nam != nullptr)
			error = EISCONN;
		dst.sin6_len = sizeof(dst);
		dst.sin6_family = AF_INET6_FAMILY;
		memcpy(dst.sin6_addr.s6_addr, inp->in6p_faddr, 16);
	} else if (nam == nullptr) {
		error = ENOTCONN;
	} else if (nam->sa_len != sizeof(struct sockaddr_in6)) {
		error = EINVAL;
	} else {
		memcpy(&dst, nam, sizeof(dst));
		if (dst.sin6_family == 0) {
			log(LOG_INFO, "rip6 SEND: address family is unspec. Assume AF_INET6\n");
			dst.sin6_family = AF_INET6_FAMILY;
		} else if (dst.sin6_family != AF_INET6_FAMILY) {
			error = EAFNOSUPPORT;
		}
	}
	if (error != 0) {
		INP_INFO_WUNLOCK(&ripcbinfo);
		m_freem(m);
		if (control != nullptr)
			m_freem(control);
		return error;
	}
	// The list lock is not held while the packet leaves: a packet looped
	// back to this system comes to the raw sockets again.
	INP_INFO_WUNLOCK(&ripcbinfo);
	return rip6_output(m, so, &dst, control);
}

// ---------------------------------------------------------------------
// User requests.

int rip6_attach(struct socket *so, int proto, struct thread *td)
{
	if (sotoinpcb(so) != nullptr)
		return EINVAL;
	// Without a thread there are no credentials to check, and the privilege test is skipped.
	if (td != nullptr) {
		if (int error = priv_check_cred(td->td_ucred, PRIV_NETINET_RAW, 0))
			return error;
	}
	if (proto < 0 || proto >= IPPROTO_MAX)
		return EPROTONOSUPPORT;
	if (int error = soreserve(so, (uint32_t)rip_sendspace, (uint32_t)rip_recvspace))
		return error;
	// Allocated before any lock is taken or block made, so a failure here leaves no block to undo.
	auto *filt = static_cast<uint8_t *>(malloc(ICMP6_FILTER_LEN, M_PCB, M_NOWAIT));
	if (filt == nullptr)
		return ENOMEM;
	// All bits set lets every ICMPv6 type through until the socket installs a filter of its own.
	memset(filt, 0xff, ICMP6_FILTER_LEN);
	INP_INFO_WLOCK(&ripcbinfo);
	int error = in_pcballoc(so, &ripcbinfo);
	if (error != 0) {
		INP_INFO_WUNLOCK(&ripcbinfo);
		free(filt, M_PCB);
		return error;
	}
	struct inpcb *inp = sotoinpcb(so);
	inp->inp_vflag |= INP_IPV6;
	// -1 marks both fields as not set. For in6p_cksum, 0 could not serve, since it is a valid
	// offset.
	inp->in6p_hops = -1;
	inp->in6p_cksum = -1;
	inp->inp_ip_p = (uint8_t)proto;
	inp->in6p_icmp6filt = filt;
	// in_pcballoc returns with the new block locked, so there is no matching lock call here.
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return 0;
}

void rip6_detach(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return;
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	// The filter belongs to the block and is freed under both locks, so no delivery can be reading
	// it. Both locks are still held when in6_pcb_detach_free is called.
	free(inp->in6p_icmp6filt, M_PCB);
	inp->in6p_icmp6filt = nullptr;
	in6_pcb_detach_free(inp);
}

// Stores the address that rip6_deliver compares with a packet's destination. Binding to the
// unspecified address makes the socket match any destination.
int rip6_bind(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	if (nam == nullptr || nam->sa_len != sizeof(struct sockaddr_in6))
		return EINVAL;
	if (nam->sa_family != AF_INET6_FAMILY)
		return EADDRNOTAVAIL;
	if (inp == nullptr)
		return EINVAL;
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	memcpy(inp->in6p_laddr, reinterpret_cast<struct sockaddr_in6 *>(nam)->sin6_addr.s6_addr, 16);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return 0;
}

int rip6_connect(struct socket *so, struct sockaddr *nam, struct thread *)
{
	struct inpcb *inp = sotoinpcb(so);
	if (nam == nullptr || nam->sa_len != sizeof(struct sockaddr_in6))
		return EINVAL;
	if (nam->sa_family != AF_INET6_FAMILY)
		return EAFNOSUPPORT;
	if (inp == nullptr)
		return EINVAL;
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	int error = 0;
	struct in6_addr src;
	// The block changes only once a source is found, so a failed connect leaves the old addresses
	// in place. Afterwards the socket receives only packets from this peer to the chosen source
	// address.
	if (in6_selectsrc(sin6, inp, nullptr, &error, inp->inp_rtbl_idx, &src) == nullptr) {
		if (error == 0)
			error = EADDRNOTAVAIL;
	} else {
		memcpy(inp->in6p_faddr, sin6->sin6_addr.s6_addr, 16);
		memcpy(inp->in6p_laddr, src.s6_addr, 16);
		soisconnected(so);
	}
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	return error;
}

int rip6_disconnect(struct socket *so)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (!(so->so_state & SS_ISCONNECTED))
		return ENOTCONN;
	INP_INFO_WLOCK(&ripcbinfo);
	INP_WLOCK(inp);
	// A zero peer is the wildcard again, so packets from any source match. The local address stays
	// as bind or connect left it.
	memset(inp->in6p_faddr, 0, 16);
	INP_WUNLOCK(inp);
	INP_INFO_WUNLOCK(&ripcbinfo);
	// The socket stays usable: only its peer goes.
	SOCK_LOCK(so);
	so->so_state &= ~SS_ISCONNECTED;
	SOCK_UNLOCK(so);
	return 0;
}

// Closing and aborting only mark the socket disconnected; the block and its filter live until
// rip6_detach.
void rip6_close(struct socket *so) { soisdisconnected(so); }
void rip6_abort(struct socket *so) { soisdisconnected(so); }
// Without a block there is nothing to shut: EINVAL rather than a fault.
int rip6_shutdown(struct socket *so) { return in_pcb_shutdown(so); }

int rip6stats(SYSCTL_HANDLER_ARGS) { return SYSCTL_OUT(req, &rip6stat, sizeof(rip6stat)); }

} // namespace

// ---------------------------------------------------------------------
// Socket options.

int icmp6_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr || sopt->sopt_level != IPPROTO_ICMPV6)
		return EINVAL;
	if (sopt->sopt_name != ICMP6_FILTER)
		return ENOPROTOOPT;
	if (inp->in6p_icmp6filt == nullptr)
		return EINVAL;
	// A local buffer keeps the copies from and to the caller outside the block lock, since they
	// may fault. A failed copy in leaves the old filter whole.
	uint8_t f[ICMP6_FILTER_LEN];
	if (sopt->sopt_dir == SOPT_SET) {
		if (int error = sooptcopyin(sopt, f, sizeof(f), sizeof(f)))
			return error;
		INP_WLOCK(inp);
		memcpy(inp->in6p_icmp6filt, f, sizeof(f));
		INP_WUNLOCK(inp);
		return 0;
	}
	if (sopt->sopt_dir != SOPT_GET)
		return 0;
	INP_RLOCK(inp);
	memcpy(f, inp->in6p_icmp6filt, sizeof(f));
	INP_RUNLOCK(inp);
	return sooptcopyout(sopt, f, sizeof(f));
}

int rip6_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if (sopt->sopt_level == IPPROTO_ICMPV6)
		return icmp6_ctloutput(so, sopt);
	if (sopt->sopt_level != IPPROTO_IPV6_LEVEL)
		return EINVAL;
	// IPV6_CHECKSUM is handled apart and other options go to the general IPv6 code, so what
	// follows deals with IPV6_PIM_FILTER alone.
	if (sopt->sopt_name == IPV6_CHECKSUM)
		return ip6_raw_ctloutput(so, sopt);
	if (sopt->sopt_name != IPV6_PIM_FILTER)
		return ip6_ctloutput(so, sopt);
	int optval = 0;
	if (sopt->sopt_dir == SOPT_GET) {
		INP_RLOCK(inp);
		optval = (int)(inp->inp_flags3 & (INP_PIM_HELLO | INP_PIM_OTHER));
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &optval, sizeof(optval));
	}
	if (sopt->sopt_dir != SOPT_SET)
		return 0;
	if (int error = sooptcopyin(sopt, &optval, sizeof(optval), sizeof(optval)))
		return error;
	// Setting the filter needs a PIM socket; reading it does not.
	if (inp->inp_ip_p != IPPROTO_PIM)
		return EOPNOTSUPP;
	// As at level 0: only the two filter values and none.
	if (optval != 0 && optval != (int)INP_PIM_HELLO && optval != (int)INP_PIM_OTHER)
		return EINVAL;
	INP_WLOCK(inp);
	// Replaces both filter bits and keeps the other flags. Setting INP_PIM_OTHER after
	// INP_PIM_HELLO turns Hellos off, and 0 removes the filter.
	inp->inp_flags3 = (inp->inp_flags3 & ~(INP_PIM_HELLO | INP_PIM_OTHER)) | (uint32_t)optval;
	INP_WUNLOCK(inp);
	return 0;
}

// The socket layer's entry points for raw IPv6. pru_attach has to come first, because it makes the
// block the other requests work on; the notsupp entries stand for operations a raw socket does not
// offer.
struct pr_usrreqs rip6_usrreqs = {
	.pru_leading = {},
	.pru_abort = rip6_abort,
	.pru_accept = pru_accept_notsupp,
	.pru_attach = rip6_attach,
	.pru_bind = rip6_bind,
	.pru_connect = rip6_connect,
	.pru_connect2 = pru_connect2_notsupp,
	.pru_control = pru_control_notsupp,
	.pru_detach = rip6_detach,
	.pru_disconnect = rip6_disconnect,
	.pru_listen = pru_listen_notsupp,
	.pru_peeraddr = in6_getpeeraddr,
	.pru_rcvd = pru_rcvd_notsupp,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = rip6_send,
	.pru_sense = nullptr,
	.pru_shutdown = rip6_shutdown,
	.pru_sockaddr = in6_getsockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = in_pcbsosetlabel,
	.pru_close = rip6_close,
};

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_PROC(_net_inet6_ip6, OID_AUTO, rip6stats, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, rip6stats, "S,rip6stat",
    "Raw IP6 statistics");
