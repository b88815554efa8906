// The IPv6 side of the internet control blocks: binding (with the rules
// that let an IPv6 wildcard share a port with IPv4 blocks), automatic
// ports, connecting with source selection, the lookups, notification, the
// hop limit and the IPv6 socket addresses.
#include "sys/netinet6/in6_pcb.h"
#include "sys/sys/endian.h"

#include "platform/ztseries/sys/platform_props.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_rmx.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/ucred.h"

MALLOC_DECLARE(M_PCB);

int ip6_v6only;
int ip6_auto_flowlabel = 1;

const uint8_t inet6ctlerrmap[22] = {
	0, 0, 0, 0, 0, EMSGSIZE, EHOSTDOWN, EHOSTUNREACH, EHOSTUNREACH, EHOSTUNREACH, ECONNREFUSED, ECONNREFUSED,
	EMSGSIZE, EHOSTUNREACH, 0, 0, 0, 0, 0, 0, ENOPROTOOPT, ECONNREFUSED,
};

extern struct inpcbinfo udbinfo;

namespace {

const struct in6_addr zero6 = {};

uint32_t last32(const uint8_t *a) { return he32dec(a + 12); }

bool unspec(const uint8_t *a) { return memcmp(a, zero6.s6_addr, 16) == 0; }

uint32_t reuse_bits(const struct socket *so) { return so->so_options & (SO_REUSEADDR | SO_REUSEPORT); }

struct inpcbport *port_record(struct inpcbinfo *pcbinfo, uint16_t lport)
{
	struct inpcbporthead *porthash = &pcbinfo->ipi_porthashbase[lport & pcbinfo->ipi_porthashmask];
	struct inpcbport *phd;
	LIST_FOREACH(phd, porthash, phd_hash) {
		if (phd->phd_port == lport)
			return phd;
	}
	return nullptr;
}

bool rule6(const struct inpcb *inp, uint16_t rtbl, int type, uint8_t lrid)
{
	return match_inp_rtbl_index(AF_INET6_FAMILY, inp, rtbl, type, lrid) != 0;
}

// Whether a non-:: unicast address is one of this system's own in the
// block's table.
int local_address_check(struct inpcb *inp, const struct in6_addr *a)
{
	struct rtb *rtb = in_rtb_lookup(AF_INET6_FAMILY, inp, 0, 0, 0);
	if (rtb == nullptr)
		return EADDRNOTAVAIL;
	struct rtentry *rt = ip6_rtmatch(IP6_MATCH_HEAD, a, 0, rtb);
	if (rt == nullptr || rt->rt_nh == nullptr)
		return EADDRNOTAVAIL;
	struct rnh_t *nh = rt->rt_nh;
	if (nh->rnh_type == RNH_LOCAL) {
		rt = ip6_rtmatch(IP6_MATCH_IF_BCAST, a, 0, rtb);
		if (rt == nullptr || rt->rt_nh == nullptr)
			return EADDRNOTAVAIL;
		nh = rt->rt_nh;
	}
	if (nh->rnh_type != IN_NH_LOCAL && !(nh->rnh_type >= 11 && nh->rnh_type <= 14))
		return EADDRNOTAVAIL;
	return 0;
}

// The reuse bits a block found on the port had: its time-wait record's
// for a block in time-wait.
uint32_t holder_options(const struct inpcb *t)
{
	if (t->inp_vflag & INP_TIMEWAIT) {
		const auto *tw = static_cast<const struct tcptw *>(t->inp_ppcb);
		return tw != nullptr ? tw->tw_so_options : 0;
	}
	return t->inp_socket != nullptr ? t->inp_socket->so_options : 0;
}

uid_t owner_uid(const struct inpcb *t)
{
	return t->inp_socket != nullptr && t->inp_socket->so_cred != nullptr ? t->inp_socket->so_cred->cr_uid : 0;
}

// The conflict checks of a bind to an explicit port: 0, or EADDRINUSE.
int port_conflicts(struct inpcb *inp, const struct in6_addr *a, uint16_t lport, struct ucred *cred,
    uint32_t reuse)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	struct socket *so = inp->inp_socket;
	uint16_t rtbl = in_pcb_bind_rtbl(inp);
	uint8_t lrid = in_pcb_lrid(inp);
	int wild = reuse_bits(so) == 0;
	bool v6only = (inp->inp_flags & IN6P_IPV6_V6ONLY) != 0;
	bool any = in6_is_unspecified(a);
	if (cred != nullptr && cred->cr_uid != 0 && !in6_is_multicast(a)) {
		// Another user's socket keeps its port.
		struct inpcb *t = in6_pcblookup_local(pcbinfo, a, lport, rtbl, lrid, 1);
		if (t != nullptr && !(t->inp_vflag & INP_TIMEWAIT) &&
		    (so->so_type != SOCK_STREAM || unspec(t->in6p_faddr)) &&
		    (!any || !unspec(t->in6p_laddr) || t->inp_socket == nullptr ||
			!(t->inp_socket->so_options & SO_REUSEPORT)) &&
		    owner_uid(t) != cred->cr_uid)
			return EADDRINUSE;
		if (!v6only && any) {
			struct inpcb *t4 = in_pcblookup_local(pcbinfo, in_addr{ 0 }, lport, rtbl, lrid, 1);
			if (t4 != nullptr && !(t4->inp_vflag & INP_TIMEWAIT) &&
			    (so->so_type != SOCK_STREAM || t4->inp_faddr.s_addr == 0) && owner_uid(t4) != cred->cr_uid)
				return EADDRINUSE;
		}
	}
	struct inpcb *t = in6_pcblookup_local(pcbinfo, a, lport, rtbl, lrid, wild);
	if (t != nullptr && (reuse & holder_options(t)) == 0)
		return EADDRINUSE;
	if (!v6only && any) {
		struct inpcb *t4 = in_pcblookup_local(pcbinfo, in_addr{ 0 }, lport, rtbl, lrid, wild);
		if (t4 != nullptr && (reuse & holder_options(t4)) == 0) {
			bool same = (t4->inp_vflag & INP_TIMEWAIT)
			    ? (t4->inp_vflag & INP_IPV6PROTO) == (inp->inp_vflag & INP_IPV6PROTO)
			    : (t4->inp_vflag & INP_IPV6PROTO) != 0;
			if (t4->inp_laddr.s_addr != 0 || same)
				return EADDRINUSE;
		}
	}
	return 0;
}

// One automatic-port candidate: true when free (stored and hashed, or
// *error set when hashing failed).
bool try_port(struct inpcb *inp, int port, uint16_t rtbl, uint8_t lrid, int wild, int *error)
{
	uint16_t lport = htobe16_k((uint16_t)port);
	if (in6_pcblookup_local(inp->inp_pcbinfo, in6p_laddr6(inp), lport, rtbl, lrid, wild) != nullptr)
		return false;
	inp->inp_lport = lport;
	if (in_pcbinshash(inp) != 0) {
		memset(inp->in6p_laddr, 0, 16);
		inp->inp_lport = 0;
		*error = EAGAIN;
	}
	return true;
}

// The preferred source of the family a send leaves by.
bool family_source(struct iff_t *iff, const struct in6_addr *dst, struct in6_addr *out)
{
	return iff != nullptr && iff->iff_af == AF_INET6_FAMILY && in6_getsrc(iff, dst, out);
}

} // namespace

void in6_pcb_detach_free(struct inpcb *inp)
{
	if (inp->inp_flags & IN6P_HOPOPTS) {
		ip6_recv_hopopts[inp->inp_ip_p]--;
		inp->inp_flags &= ~IN6P_HOPOPTS;
	}
	in_pcb_detach_free(inp);
}

// ---------------------------------------------------------------------
// Binding.

int in6_pcbsetport(struct in6_addr *laddr, struct inpcb *inp, struct ucred *cred)
{
	struct inpcbinfo *pcbinfo = inp->inp_pcbinfo;
	struct socket *so = inp->inp_socket;
	inp->inp_flags |= INP_ANONPORT;
	int first, last;
	uint16_t *lastport;
	if (inp->inp_flags & INP_HIGHPORT) {
		first = ipport_hifirstauto;
		last = ipport_hilastauto;
		lastport = &pcbinfo->ipi_lasthi;
	} else if (inp->inp_flags & INP_LOWPORT) {
		if (int error = priv_check_cred(cred, PRIV_NET_CONTROL, 0))
			return error;
		first = ipport_lowfirstauto;
		last = ipport_lowlastauto;
		lastport = &pcbinfo->ipi_lastlow;
	} else {
		first = ipport_firstauto;
		last = ipport_lastauto;
		lastport = &pcbinfo->ipi_lastport;
	}
	memcpy(inp->in6p_laddr, laddr->s6_addr, 16);
	int wild = reuse_bits(so) == 0;
	uint16_t rtbl = in_pcb_bind_rtbl(inp);
	uint8_t lrid = in_pcb_lrid(inp);
	int error = 0;
	auto found = [&](int port) {
		if (!try_port(inp, port, rtbl, lrid, wild, &error))
			return false;
		*lastport = (uint16_t)port;
		return true;
	};
	if (first != last) {
		if (first > last) {
			int start = first - (int)(arc4random() % (uint32_t)(first - last));
			for (int p = start - 1; p >= last; p--)
				if (found(p))
					return error;
			if (found(start))
				return error;
			if (start != first) {
				for (int p = start + 1; p <= first; p++)
					if (found(p))
						return error;
			}
		} else {
			int start = first + (int)(arc4random() % (uint32_t)(last - first));
			for (int p = start + 1; p <= last; p++)
				if (found(p))
					return error;
			if (found(start))
				return error;
			for (int p = first + 1; p <= last; p++)
				if (found(p))
					return error;
			if (found(first))
				return error;
		}
	}
	memset(inp->in6p_laddr, 0, 16);
	return EADDRNOTAVAIL;
}

int in6_pcbbind(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	struct socket *so = inp->inp_socket;
	if (inp->inp_lport != 0 || !unspec(inp->in6p_laddr))
		return EINVAL;
	struct in6_addr a = {};
	uint16_t lport = 0;
	uint32_t reuse = so->so_options & SO_REUSEPORT;
	if (nam != nullptr) {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
		if (nam->sa_len != sizeof(struct sockaddr_in6))
			return EINVAL;
		if (nam->sa_family != AF_INET6_FAMILY)
			return EAFNOSUPPORT;
		sin6->sin6_scope_id = 0;
		a = sin6->sin6_addr;
		lport = sin6->sin6_port;
		if (in6_is_multicast(&a)) {
			if (so->so_options & SO_REUSEADDR)
				reuse = SO_REUSEADDR | SO_REUSEPORT;
		} else if (!in6_is_unspecified(&a)) {
			if (int error = local_address_check(inp, &a))
				return error;
		}
	}
	if (lport != 0) {
		if (be16toh_k(lport) < 1024 && priv_check_cred(cred, PRIV_NETINET_RESERVEDPORT, 0) != 0)
			return EACCES;
		if (int error = port_conflicts(inp, &a, lport, cred, reuse))
			return error;
		memcpy(inp->in6p_laddr, a.s6_addr, 16);
		inp->inp_lport = lport;
		if (in_pcbinshash(inp) != 0) {
			memset(inp->in6p_laddr, 0, 16);
			inp->inp_lport = 0;
			return EAGAIN;
		}
		return 0;
	}
	return in6_pcbsetport(&a, inp, cred);
}

// ---------------------------------------------------------------------
// Connecting.

namespace {

// The route's destination, masked to its prefix, is the address.
bool route_reaches(const struct rtentry *rt, const struct in6_addr &a)
{
	uint8_t key[16] = {};
	int plen = rt->rt_plen < 128 ? rt->rt_plen : 128;
	memcpy(key, rt_key(rt), (size_t)(plen + 7) / 8);
	if (plen % 8 != 0)
		key[plen / 8] &= (uint8_t)(0xff << (8 - plen % 8));
	return memcmp(key, a.s6_addr, 16) == 0;
}

} // namespace

int in6_pcbladdr(struct inpcb *inp, struct sockaddr *nam, struct in6_addr *src)
{
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	if (nam->sa_len != sizeof(struct sockaddr_in6))
		return EINVAL;
	if (nam->sa_family != AF_INET6_FAMILY)
		return EAFNOSUPPORT;
	if (sin6->sin6_port == 0)
		return EADDRNOTAVAIL;
	struct socket *so = inp->inp_socket;
	// A route kept for another destination must not carry this one.
	if (inp->inp_rt != nullptr && ((so->so_options & SO_DONTROUTE) || !route_reaches(inp->inp_rt, sin6->sin6_addr)))
		in_rtfree(inp, 0);
	// TCP routes its destination before choosing a source.
	if (so->so_proto != nullptr && so->so_proto->pr_protocol == IPPROTO_TCP && inp->inp_rt == nullptr &&
	    !(inp->inp_flags3 & INP_NO_RTLOOKUP)) {
		uint32_t chosen = inp->inp_ppcb != nullptr ? intotcpcb(inp)->t_ifl_index : 0;
		if (in_rtlookup(inp, nam, in_rtb_lookup(AF_INET6_FAMILY, inp, inp->inp_ifl_idx, 0, chosen), nullptr) ==
		    nullptr)
			return EHOSTUNREACH;
	}
	int error = 0;
	if (in6_selectsrc(sin6, inp, nullptr, &error, inp->inp_rtbl_idx, src) == nullptr)
		return error != 0 ? error : EADDRNOTAVAIL;
	return 0;
}

int in6_pcbconnect(struct inpcb *inp, struct sockaddr *nam, struct ucred *cred)
{
	struct in6_addr src;
	if (int error = in6_pcbladdr(inp, nam, &src))
		return error;
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(nam);
	bool bound = !unspec(inp->in6p_laddr);
	const struct in6_addr *laddr = bound ? in6p_laddr6(inp) : &src;
	if (in6_pcblookup_hash(inp->inp_pcbinfo, &sin6->sin6_addr, sin6->sin6_port, laddr, inp->inp_lport,
		in_pcb_bind_rtbl(inp), 0) != nullptr)
		return EADDRINUSE;
	if (!bound) {
		if (inp->inp_lport == 0) {
			if (int error = in6_pcbbind(inp, nullptr, cred))
				return error;
		}
		memcpy(inp->in6p_laddr, src.s6_addr, 16);
	}
	memcpy(inp->in6p_faddr, sin6->sin6_addr.s6_addr, 16);
	inp->inp_fport = sin6->sin6_port;
	inp->inp_flow &= ~htobe32_k(IPV6_FLOWLABEL_MASK);
	if (inp->inp_flags & IN6P_AUTOFLOWLABEL)
		inp->inp_flow |= htobe32_k(ip6_randomflowlabel());
	in_pcbrehash(inp);
	return 0;
}

void in6_pcbdisconnect(struct inpcb *inp)
{
	if (inp->inp_rt != nullptr)
		in_rtfree(inp, 0);
	memset(inp->in6p_faddr, 0, 16);
	inp->inp_fport = 0;
	inp->inp_flow &= ~htobe32_k(IPV6_FLOWLABEL_MASK);
	in_pcbrehash(inp);
}

// ---------------------------------------------------------------------
// Lookups.

struct inpcb *in6_pcblookup_local(struct inpcbinfo *pcbinfo, const struct in6_addr *laddr, uint16_t lport,
    uint16_t rtbl_idx, uint8_t lrid, int wild_okay)
{
	if (!wild_okay) {
		struct inpcbhead *head = &pcbinfo->ipi_hashbase[in_pcb_hashkey(0, lport, 0, pcbinfo->ipi_hashmask)];
		struct inpcb *inp;
		LIST_FOREACH(inp, head, inp_hash) {
			if (!(inp->inp_vflag & INP_IPV6))
				continue;
			if (unspec(inp->in6p_faddr) && memcmp(inp->in6p_laddr, laddr->s6_addr, 16) == 0 &&
			    inp->inp_lport == lport && rule6(inp, rtbl_idx, MATCH_LR_ID, lrid))
				return inp;
		}
		return nullptr;
	}
	struct inpcbport *phd = port_record(pcbinfo, lport);
	if (phd == nullptr)
		return nullptr;
	struct inpcb *match = nullptr, *inp;
	int matchwild = 3;
	bool any = in6_is_unspecified(laddr);
	LIST_FOREACH(inp, &phd->phd_pcblist, inp_portlist) {
		if (!(inp->inp_vflag & INP_IPV6))
			continue;
		int wildcard = unspec(inp->in6p_faddr) ? 0 : 1;
		if (!unspec(inp->in6p_laddr)) {
			if (any)
				wildcard++;
			else if (memcmp(inp->in6p_laddr, laddr->s6_addr, 16) != 0)
				continue;
		} else if (!any) {
			wildcard++;
		}
		if (wildcard < matchwild && rule6(inp, rtbl_idx, MATCH_LR_ID, lrid)) {
			match = inp;
			matchwild = wildcard;
			if (matchwild == 0)
				break;
		}
	}
	return match;
}

struct inpcb *in6_pcblookup_hash(struct inpcbinfo *pcbinfo, const struct in6_addr *faddr, uint16_t fport,
    const struct in6_addr *laddr, uint16_t lport, uint16_t rtbl_idx, int flags)
{
	struct inpcbhead *head =
	    &pcbinfo->ipi_hashbase[in_pcb_hashkey(last32(faddr->s6_addr), lport, fport, pcbinfo->ipi_hashmask)];
	struct inpcb *inp;
	LIST_FOREACH(inp, head, inp_hash) {
		if (!(inp->inp_vflag & INP_IPV6))
			continue;
		if (memcmp(inp->in6p_faddr, faddr->s6_addr, 16) == 0 && memcmp(inp->in6p_laddr, laddr->s6_addr, 16) == 0 &&
		    inp->inp_fport == fport && inp->inp_lport == lport && rule6(inp, rtbl_idx, MATCH_RTB_ID, 0))
			return inp;
	}
	if (!(flags & INPLOOKUP_WILDCARD))
		return nullptr;
	struct inpcb *wild = nullptr;
	head = &pcbinfo->ipi_hashbase[in_pcb_hashkey(0, lport, 0, pcbinfo->ipi_hashmask)];
	LIST_FOREACH(inp, head, inp_hash) {
		if (!(inp->inp_vflag & INP_IPV6) || !unspec(inp->in6p_faddr) || inp->inp_lport != lport ||
		    !rule6(inp, rtbl_idx, MATCH_RTB_ID, 0))
			continue;
		if (memcmp(inp->in6p_laddr, laddr->s6_addr, 16) == 0)
			return inp;
		if (unspec(inp->in6p_laddr))
			wild = inp;
	}
	return wild;
}

uint16_t in6_pcb_packet_rtbl(const struct mbuf *m)
{
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, m->m_pkthdr.rcvidx);
	struct rtb *rtb = iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
	return rtb != nullptr ? rtb->rtb_id : MATCH_ANY_ROUTE_TABLE;
}

bool in6_pcb_iif_ok(const struct inpcb *inp, const struct mbuf *m, uint16_t rtbl, const struct in6_addr *src)
{
	if (!ip_iif_restrict || rtbl == MATCH_ANY_ROUTE_TABLE || !(inp->inp_flags & INP_IIF_RESTRICT))
		return true;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, rtbl);
	return rtb != nullptr && ip6_rtmatch(IP6_MATCH_IF, src, m->m_pkthdr.rcvidx, rtb) != nullptr;
}

// ---------------------------------------------------------------------
// Notification.

void in6_pcbnotify(struct inpcbinfo *pcbinfo, const struct sockaddr *dst, uint16_t fport,
    const struct sockaddr *src, uint16_t lport, int cmd, void *cmdarg, struct inpcb *(*notify)(struct inpcb *, int))
{
	if (cmd < 0 || cmd >= PRC_NCMDS || dst == nullptr || dst->sa_family != AF_INET6_FAMILY ||
	    dst->sa_len != sizeof(struct sockaddr_in6))
		return;
	const auto *d = reinterpret_cast<const struct sockaddr_in6 *>(dst);
	if (in6_is_unspecified(&d->sin6_addr))
		return;
	// Redirects change nothing here.
	if (cmd >= 14 && cmd <= 17)
		return;
	struct sockaddr_in6 s = {};
	if (src != nullptr && src->sa_family == AF_INET6_FAMILY && src->sa_len == sizeof(s))
		memcpy(&s, src, sizeof(s));
	if (cmd == PRC_HOSTDEAD) {
		memset(&s.sin6_addr, 0, sizeof(s.sin6_addr));
		fport = lport = 0;
	}
	int error = inet6ctlerrmap[cmd];
	INP_INFO_WLOCK(pcbinfo);
	struct inpcb *inp, *next;
	LIST_FOREACH_SAFE(inp, pcbinfo->ipi_listhead, inp_list, next) {
		INP_WLOCK(inp);
		if (!(inp->inp_vflag & INP_IPV6)) {
			INP_WUNLOCK(inp);
			continue;
		}
		if (cmd == PRC_MSGSIZE && (inp->inp_flags & IN6P_MTU) &&
		    (unspec(inp->in6p_faddr) || memcmp(inp->in6p_faddr, d->sin6_addr.s6_addr, 16) == 0))
			ip6_notify_pmtu(inp, d, static_cast<const uint32_t *>(cmdarg));
		bool flowmatch = s.sin6_flowinfo != 0 && fport == 0 && lport == 0 && inp->inp_socket != nullptr &&
		    (inp->inp_flow & htobe32_k(IPV6_FLOWLABEL_MASK)) == (s.sin6_flowinfo & htobe32_k(IPV6_FLOWLABEL_MASK)) &&
		    memcmp(inp->in6p_laddr, s.sin6_addr.s6_addr, 16) == 0;
		bool tuplematch = memcmp(inp->in6p_faddr, d->sin6_addr.s6_addr, 16) == 0 && inp->inp_socket != nullptr &&
		    (lport == 0 || inp->inp_lport == lport) &&
		    (in6_is_unspecified(&s.sin6_addr) || memcmp(inp->in6p_laddr, s.sin6_addr.s6_addr, 16) == 0) &&
		    (fport == 0 || inp->inp_fport == fport);
		if (!flowmatch && !tuplematch) {
			INP_WUNLOCK(inp);
			continue;
		}
		if (notify(inp, error) != nullptr)
			INP_WUNLOCK(inp);
	}
	INP_INFO_WUNLOCK(pcbinfo);
}

// ---------------------------------------------------------------------
// Sending: source address, hop limit, outgoing unit.

const struct in6_addr *in6_selectsrc(const struct sockaddr_in6 *dstsock, struct inpcb *inp,
    const struct ip6_pktopts *opts, int *error, uint16_t rtbl_idx, struct in6_addr *out)
{
	const struct in6_addr *dst = &dstsock->sin6_addr;
	*error = 0;
	if (!unspec(inp->in6p_laddr)) {
		*out = *in6p_laddr6(inp);
		return out;
	}
	if (opts == nullptr)
		opts = static_cast<const struct ip6_pktopts *>(inp->in6p_outputopts);
	uint32_t ifl = inp->inp_ifl_idx;
	int dscope = in6_addrscope(dst);
	struct socket *so = inp->inp_socket;
	bool dontroute = so != nullptr && (so->so_options & SO_DONTROUTE) != 0;
	// A packet-info address is taken when it is one of ours of wide
	// enough scope; else its unit chooses.
	if (opts != nullptr && opts->ip6po_pktinfo != nullptr) {
		const struct in6_pktinfo *pi = opts->ip6po_pktinfo;
		if (!in6_is_unspecified(&pi->ipi6_addr)) {
			struct rtb *rtb = in_rtb_lookup(AF_INET6_FAMILY, inp, ifl, rtbl_idx, 0);
			struct rtentry *rt = rtb != nullptr ? ip6_rtmatch(IP6_MATCH_FWD, &pi->ipi6_addr, 0, rtb) : nullptr;
			if (rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == IN_NH_LOCAL &&
			    in6_addrscope(&pi->ipi6_addr) >= dscope) {
				*out = pi->ipi6_addr;
				return out;
			}
		}
		if (pi->ipi6_ifindex != 0) {
			if (family_source(iff_get_by_index(AF_INET6_FAMILY, pi->ipi6_ifindex), dst, out))
				return out;
			*error = EADDRNOTAVAIL;
			return nullptr;
		}
	}
	if ((in6_is_linklocal(dst) || in6_is_multicast(dst)) && ifl != 0) {
		struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, ifl);
		if (iff == nullptr) {
			*error = ENXIO;
			return nullptr;
		}
		if (!family_source(iff, dst, out)) {
			*error = EADDRNOTAVAIL;
			return nullptr;
		}
		return out;
	}
	// An interface-local group without a unit is the loopback unit's.
	if (in6_is_multicast(dst) && (dst->s6_addr[1] & 0x0f) == 1) {
		struct ifd_t *lo = if_loop_device();
		struct ifl_t *l = lo != nullptr ? ifl_find(lo, 0) : nullptr;
		if (struct iff_t *iff = l != nullptr ? iff_find(l, AF_INET6_FAMILY) : nullptr) {
			if (!family_source(iff, dst, out)) {
				*error = EADDRNOTAVAIL;
				return nullptr;
			}
			return out;
		}
	}
	// A connection that chose its outgoing unit finds its table there.
	uint32_t chosen = 0;
	if (so != nullptr && so->so_proto != nullptr && so->so_proto->pr_protocol == IPPROTO_TCP && inp->inp_ppcb != nullptr)
		chosen = intotcpcb(inp)->t_ifl_index;
	struct rtb *rtb = in_rtb_lookup(AF_INET6_FAMILY, inp, ifl, rtbl_idx, chosen);
	struct rnh_t *nh = nullptr;
	struct rtentry *rt = nullptr;
	const struct in6_addr *src = nullptr;
	if (in6_is_multicast(dst) && ifl == 0) {
		// a group is sent on the table's own unit (logical router 0's
		// default table's without one)
		struct rtb *own = rtb != nullptr ? rtb : lr_get_default_rtb(0, AF_INET6_FAMILY);
		struct iff_t *primary = own != nullptr ? own->rtb_ifprimary : nullptr;
		if (primary != nullptr && primary->iff_ifl != nullptr)
			ifl = inp->inp_ifl_idx = primary->iff_ifl->ifl_index;
	}
	if (!in6_is_multicast(dst) && so != nullptr && (so->so_options & INP_SO_RTB_SRCADDR)) {
		// the table's own address, whatever the route
		if (rtb == nullptr) {
			*error = EADDRNOTAVAIL;
			return nullptr;
		}
		src = in6_default_local(rtb);
	} else {
		if (!in6_is_multicast(dst)) {
			rt = inp->inp_rt;
			if (rt == nullptr && rtb != nullptr)
				rt = ip6_rtmatch(dontroute || in6_is_linklocal(dst) ? IP6_MATCH_IF_BCAST : IP6_MATCH_FWD, dst,
				    ifl, rtb);
			if (rt != nullptr) {
				nh = rt_get_final_nexthop(rt, 1, 1, rtb, 0);
				// A table next hop sends the lookup on to its table.
				for (int hops = 0; nh != nullptr && nh->rnh_type == RNH_TABLE; hops++) {
					struct rtb *next = rnh_table_target(nh);
					rt = hops < RT_TABLE_NH_DEPTH && next != nullptr
					    ? ip6_rtmatch(IP6_MATCH_FWD, dst, ifl, next)
					    : nullptr;
					if (rt == nullptr || rt->rt_nh == nullptr) {
						*error = EHOSTUNREACH;
						return nullptr;
					}
					rtb = next;
					nh = rt_get_final_nexthop(rt, 1, 1, rtb, 0);
				}
			}
		}
		src = in6_primary(rtb, nh, ifl, 0, dontroute, dst);
		// the platform may choose otherwise
		if (wpf != nullptr && wpf->in6_src_select != nullptr)
			(void)wpf->in6_src_select(rt, rtb, nh, dst, &src);
	}
	if (src == nullptr) {
		*error = EADDRNOTAVAIL;
		return nullptr;
	}
	*out = *src;
	if (in6_is_unspecified(out) || (in6_addrscope(out) < dscope && in6_is_linklocal(out))) {
		*error = EHOSTUNREACH;
		return nullptr;
	}
	return out;
}

int in6_selecthlim(const struct inpcb *inp, uint32_t ifl_idx)
{
	if (inp != nullptr && inp->in6p_hops >= 0)
		return inp->in6p_hops;
	struct iff_t *iff = ifl_idx != 0 ? iff_get_by_index(AF_INET6_FAMILY, ifl_idx) : nullptr;
	// The family's own limit holds where neighbour discovery runs; the
	// default one gives way to the configured one.
	const struct nd_ifinfo *ndi = iff != nullptr && nd6_runs_on(iff->iff_ifl) ? nd6_ifinfo(iff) : nullptr;
	if (ndi == nullptr || ndi->chlim == 0)
		return ip6_defhlim;
	return ndi->chlim == 64 ? (uint8_t)ndi->chlim_cfg : ndi->chlim;
}

void in6_pcb_header(struct ip6_hdr *ip6, const struct inpcb *inp, const struct ip6_pktopts *opts, uint8_t nxt,
    const struct in6_addr *src, const struct in6_addr *dst, uint32_t ifl, int plen)
{
	uint32_t flow = (be32toh_k(inp->inp_flow) & ~IPV6_VERSION_MASK) | 0x60000000u;
	if (opts != nullptr && opts->ip6po_tclass >= 0)
		flow = (flow & ~0x0ff00000u) | ((uint32_t)opts->ip6po_tclass << 20);
	be32enc(ip6->ip6_vfc, flow);
	be16enc(ip6->ip6_plen, plen <= 0xffff ? (uint16_t)plen : 0);
	ip6->ip6_nxt = nxt;
	ip6->ip6_src = *src;
	ip6->ip6_dst = *dst;
	if (in6_is_multicast(dst))
		ip6->ip6_hlim = inp->in6p_optbytes[1] != 0 ? inp->in6p_optbytes[1] : (uint8_t)ip6_defmcasthlim;
	else
		ip6->ip6_hlim = (uint8_t)in6_selecthlim(inp, ifl);
	if (opts != nullptr && opts->ip6po_hlim >= 0)
		ip6->ip6_hlim = (uint8_t)opts->ip6po_hlim;
}

uint32_t in6_get_dstif(const struct ip6_pktopts *opts, const struct in6_addr *dst, const struct inpcb *inp)
{
	if (opts != nullptr && opts->ip6po_pktinfo != nullptr && opts->ip6po_pktinfo->ipi6_ifindex != 0)
		return opts->ip6po_pktinfo->ipi6_ifindex;
	if (in6_is_multicast(dst) && inp->inp_mcast_ifl != 0)
		return inp->inp_mcast_ifl;
	return inp->inp_ifl_idx;
}

// ---------------------------------------------------------------------
// Socket addresses.

struct sockaddr *in6_sockaddr(uint16_t port, const struct in6_addr *addr)
{
	auto *sin6 =
	    static_cast<struct sockaddr_in6 *>(malloc(sizeof(struct sockaddr_in6), M_SONAME, M_WAITOK | M_ZERO));
	sin6->sin6_len = sizeof(*sin6);
	sin6->sin6_family = AF_INET6_FAMILY;
	sin6->sin6_port = port;
	sin6->sin6_addr = *addr;
	return reinterpret_cast<struct sockaddr *>(sin6);
}

void in6_sin_2_v4mapsin6(const struct sockaddr_in *sin, struct sockaddr_in6 *sin6)
{
	memset(sin6, 0, sizeof(*sin6));
	sin6->sin6_len = sizeof(*sin6);
	sin6->sin6_family = AF_INET6_FAMILY;
	sin6->sin6_port = sin->sin_port;
	sin6->sin6_addr.s6_addr[10] = 0xff;
	sin6->sin6_addr.s6_addr[11] = 0xff;
	memcpy(sin6->sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
}

void in6_sin6_2_sin(struct sockaddr_in *sin, const struct sockaddr_in6 *sin6)
{
	memset(sin, 0, sizeof(*sin));
	sin->sin_len = sizeof(*sin);
	sin->sin_family = AF_INET;
	sin->sin_port = sin6->sin6_port;
	memcpy(&sin->sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
}

void in6_sin_2_v4mapsin6_in_sock(struct sockaddr **nam)
{
	auto *sin6 =
	    static_cast<struct sockaddr_in6 *>(malloc(sizeof(struct sockaddr_in6), M_SONAME, M_WAITOK | M_ZERO));
	in6_sin_2_v4mapsin6(reinterpret_cast<const struct sockaddr_in *>(*nam), sin6);
	free(*nam, M_SONAME);
	*nam = reinterpret_cast<struct sockaddr *>(sin6);
}

struct sockaddr *in6_v4mapsin6_sockaddr(uint16_t port, const struct in_addr *addr)
{
	auto *sin = static_cast<struct sockaddr_in *>(malloc(sizeof(struct sockaddr_in), M_SONAME, M_WAITOK | M_ZERO));
	sin->sin_len = sizeof(*sin);
	sin->sin_family = AF_INET;
	sin->sin_port = port;
	sin->sin_addr = *addr;
	auto *nam = reinterpret_cast<struct sockaddr *>(sin);
	in6_sin_2_v4mapsin6_in_sock(&nam);
	return nam;
}

// The IPv4 form is shorter than the IPv6 one, so the conversion fits in place.
void in6_sin6_2_sin_in_sock(struct sockaddr *nam)
{
	struct sockaddr_in sin;
	in6_sin6_2_sin(&sin, reinterpret_cast<const struct sockaddr_in6 *>(nam));
	memcpy(nam, &sin, sizeof(sin));
}

namespace {

int pcb_sockaddr6(struct socket *so, struct sockaddr **nam, bool peer)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	INP_RLOCK(inp);
	uint16_t port = peer ? inp->inp_fport : inp->inp_lport;
	struct in6_addr a = peer ? *in6p_faddr6(inp) : *in6p_laddr6(inp);
	INP_RUNLOCK(inp);
	*nam = in6_sockaddr(port, &a);
	return 0;
}

int mapped(struct socket *so, struct sockaddr **nam, bool peer)
{
	struct inpcb *inp = sotoinpcb(so);
	if (inp == nullptr)
		return EINVAL;
	if ((inp->inp_vflag & (INP_IPV4 | INP_IPV6)) == INP_IPV4) {
		INP_RLOCK(inp);
		uint16_t port = peer ? inp->inp_fport : inp->inp_lport;
		struct in_addr a = peer ? inp->inp_faddr : inp->inp_laddr;
		INP_RUNLOCK(inp);
		*nam = in6_v4mapsin6_sockaddr(port, &a);
		return 0;
	}
	return pcb_sockaddr6(so, nam, peer);
}

} // namespace

int in6_getsockaddr(struct socket *so, struct sockaddr **nam) { return pcb_sockaddr6(so, nam, false); }
int in6_getpeeraddr(struct socket *so, struct sockaddr **nam) { return pcb_sockaddr6(so, nam, true); }
int in6_mapped_sockaddr(struct socket *so, struct sockaddr **nam) { return mapped(so, nam, false); }
int in6_mapped_peeraddr(struct socket *so, struct sockaddr **nam) { return mapped(so, nam, true); }

void init_sin6(struct sockaddr_in6 *sin6, const struct mbuf *m)
{
	memset(sin6, 0, sizeof(*sin6));
	sin6->sin6_len = sizeof(*sin6);
	sin6->sin6_family = AF_INET6_FAMILY;
	sin6->sin6_addr = mtod(m, const struct ip6_hdr *)->ip6_src;
	const struct in6_addr *a = &sin6->sin6_addr;
	if (in6_is_linklocal(a) || (in6_is_multicast(a) && (a->s6_addr[1] & 0x0f) == 2))
		sin6->sin6_scope_id = m->m_pkthdr.rcvidx;
}

SYSCTL_DECL(_net_inet6_ip6);
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, v6only, CTLFLAG_RW, &ip6_v6only, 0, "");
SYSCTL_INT(_net_inet6_ip6, OID_AUTO, auto_flowlabel, CTLFLAG_RW, &ip6_auto_flowlabel, 0, "");
