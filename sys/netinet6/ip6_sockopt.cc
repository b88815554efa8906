// The IPv6 socket options of level 41 shared by UDP, TCP and raw
// sockets: hop limits, the multicast unit, hops and loop, group
// memberships (kept per socket in blocks of slots), the receive flags,
// the sticky packet options and the system's own options; and the raw
// sockets' checksum offset.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/ip6_pktopts.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/priv.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

// Serves get and set calls on IPv6 options against the socket's control block. ip6_ctloutput picks
// setopt or getopt, which sort a name by the flag_opts table and the name predicates, and that
// decides the size of its value and where it is kept. Memberships go through membership to join or
// leave and hang off in6p_moptions, while sticky options hang off in6p_outputopts; ip6_pcb_release
// frees both. In setopt and getopt, user memory is copied in before the block's lock is taken and
// copied out after it is dropped, since such a copy may sleep.
MALLOC_DEFINE(M_IP6MOPTS, "ip6_moptions", "IPv6 socket memberships");

// Gates the log lines in membership, and is also handed by address to the shared membership code
// through ip6_mships.
unsigned ipv6_mgroup_logs;
// One counter for each protocol number, so an index has to fit eight bits. setopt raises and
// lowers it for the older hop-by-hop option.
uint16_t ip6_recv_hopopts[256];

SYSCTL_UINT(_debug, OID_AUTO, ipv6_mgroup_logs, CTLFLAG_RW, &ipv6_mgroup_logs, 0,
    "Indicates disable(0)/enable(1) of ipv6 mgroup NH related logs. \n");

namespace {

constexpr int TCP_PROTO = 6;

// The receive flags: option number, flag word, bit, privileged.
enum flag_word { FW_FIRST, FW_THIRD };
// A row here is enough to make an option work: is_int_opt, setopt and getopt all find it through
// flag_opt_of. A bit means something only together with its word, as the two words are separate
// fields of the control block.
const struct flag_opt {
	int name;
	flag_word word;
	uint32_t bit;
	// Tested when the option is set; getopt returns the bit without asking for privilege.
	bool priv;
} flag_opts[] = {
	{ IPV6_RECVPKTINFO, FW_FIRST, IN6P_PKTINFO, false },
	{ IPV6_RECVHOPLIMIT, FW_FIRST, IN6P_HOPLIMIT, false },
	{ IPV6_RECVRTHDR, FW_FIRST, IN6P_RTHDR, false },
	{ IPV6_RECVHOPOPTS, FW_FIRST, IN6P_HOPOPTS, true },
	{ IPV6_RECVDSTOPTS, FW_FIRST, IN6P_DSTOPTS, true },
	{ IPV6_RECVRTHDRDSTOPTS, FW_FIRST, IN6P_RTHDRDSTOPTS, true },
	{ IPV6_RECVPATHMTU, FW_FIRST, IN6P_MTU, false },
	{ IPV6_RECVTCLASS, FW_FIRST, IN6P_TCLASS, false },
	{ IPV6_AUTOFLOWLABEL, FW_FIRST, IN6P_AUTOFLOWLABEL, false },
	{ IPV6_RECVRTBL, FW_FIRST, IN6P_RECVRTBL, false },
	{ IPV6_IIF_CHECK, FW_FIRST, INP_IIF_RESTRICT, false },
	{ IPV6_RECVNXTHDR, FW_FIRST, IN6P_RECVNXTHDR, false },
	{ IPV6_RECVTAG54, FW_THIRD, IN6P3_RECVTAG54, false },
	{ IPV6_PFE_MARK, FW_THIRD, IN6P3_PFE_MARK, false },
	{ IPV6_RECVTAG32, FW_FIRST, IN6P_RECVTAG32, false },
	{ IPV6_RECVTAG107, FW_THIRD, IN6P3_RECVTAG107, false },
};

// A null result is the callers' test that a name is not a plain flag, so they go on to their other
// cases.
const struct flag_opt *flag_opt_of(int name)
{
	for (const auto &f : flag_opts)
		if (f.name == name)
			return &f;
	return nullptr;
}

// The pointer leads into the control block itself, so it is used with the block's lock held.
uint32_t *flag_word_of(struct inpcb *inp, flag_word w) { return w == FW_FIRST ? &inp->inp_flags : &inp->inp_flags3; }

// The mask may hold several bits, which then change together. With a word of 7 and a mask of 6,
// off gives 1 and on gives 7.
void set_flag(uint32_t *w, uint32_t bit, bool on) { *w = on ? *w | bit : *w & ~bit; }

// Names the options that setopt stores through ip6_pcbopt. A name added here counts as a buffer
// option unless is_sticky_buffer excludes it.
bool is_sticky(int name)
{
	switch (name) {
	case IPV6_RTHDRDSTOPTS:
	case IPV6_USE_MIN_MTU:
	case IPV6_PKTINFO:
	case IPV6_NEXTHOP:
	case IPV6_HOPOPTS:
	case IPV6_DSTOPTS:
	case IPV6_RTHDR:
	case IPV6_TCLASS:
	case IPV6_DONTFRAG:
	case IPV6_PREFER_TEMPADDR:
		return true;
	default:
		return false;
	}
}

// The sticky options given as buffers, not integers.
bool is_sticky_buffer(int name) { return is_sticky(name) && name != IPV6_USE_MIN_MTU && name != IPV6_TCLASS &&
	name != IPV6_DONTFRAG && name != IPV6_PREFER_TEMPADDR; }

// Refused while the socket uses the older option form.
bool newer_form_only(int name)
{
	switch (name) {
	case IPV6_RECVPKTINFO:
	case IPV6_RECVHOPLIMIT:
	case IPV6_RECVRTHDR:
	case IPV6_RECVHOPOPTS:
	case IPV6_RECVDSTOPTS:
	case IPV6_RECVRTHDRDSTOPTS:
	case IPV6_HOPLIMIT:
	case IPV6_RECVTCLASS:
		return true;
	default:
		// The integer sticky options give false here, so they stay usable on a socket that has
		// switched to the older form.
		return is_sticky_buffer(name);
	}
}

// Decides which names setopt reads as a 4-byte integer. A new case in its switch must be listed
// here too, or setopt answers ENOPROTOOPT before it gets there. The range test takes in every
// number from IPV6_2292PKTINFO to IPV6_2292RTHDR.
bool is_int_opt(int name)
{
	return flag_opt_of(name) != nullptr || (is_sticky(name) && !is_sticky_buffer(name)) ||
	    (name >= IPV6_2292PKTINFO && name <= IPV6_2292RTHDR) ||
	    name == IPV6_UNICAST_HOPS || name == IPV6_MULTICAST_IF || name == IPV6_MULTICAST_HOPS ||
	    name == IPV6_MULTICAST_LOOP || name == IPV6_PORTRANGE || name == IPV6_V6ONLY || name == IPV6_HOPLIMIT ||
	    name == IPV6_UNIT || name == IPV6_RTBL_INDEX || name == IPV6_FLOWLABEL || name == IPV6_TRAFFIC_CLASS;
}

// priv_check returns 0 when the privilege is granted. A request without a thread counts as
// unprivileged.
bool privileged(const struct sockopt *sopt)
{
	return sopt->sopt_td != nullptr && priv_check(sopt->sopt_td, PRIV_NET_CONTROL) == 0;
}

// Gives 0 for a socket without a protocol entry, so callers need no null test of their own.
int proto_of(const struct socket *so) { return so->so_proto != nullptr ? so->so_proto->pr_protocol : 0; }

struct ip_mship *chain_of(struct inpcb *inp) { return static_cast<struct ip_mship *>(inp->in6p_moptions); }

// The family's flags matter only when rnh_is_replicated says so; otherwise any family passes.
bool family_flags_ok(const struct iff_t *iff) { return !rnh_is_replicated() || (iff->iff_kflags & 0x60) != 0; }

// Adapts in6_remgroup to the untyped entries that the shared membership code keeps in its slots.
void leave_entry(void *e) { in6_remgroup(static_cast<struct in6_multi *>(e)); }

// Passed with each store, release and free, so the shared code leaves groups and allocates blocks
// in the IPv6 way.
const struct ip_mship_family ip6_mships = {
	"IPV6", "ip6_setmoptions", "ip6_freemoptions", &ipv6_mgroup_logs, leave_entry, M_IP6MOPTS,
};

// The unspecified address passes with privilege and gives EACCES without it. Any other address
// must be multicast: ff02::1 gives 0 and 2001:db8::1 gives EINVAL.
int group_check(const struct in6_addr *g, bool priv)
{
	if (in6_is_unspecified(g))
		return priv ? 0 : EACCES;
	return in6_is_multicast(g) ? 0 : EINVAL;
}

void log_join_error(const struct ipv6_mreq *r, int error)
{
	const uint8_t *g = r->ipv6mr_multiaddr.s6_addr;
	log(LOG_ERR,
	    "%s: IPV6 MG %c ADD ERROR! grp=%02x%02x:%02x%02x %02x%02x:%02x%02x %02x%02x:%02x%02x %02x%02x:%02x%02x "
	    "proc=%s,%d iflidx=%d error=%d\n",
	    "ip6_setmoptions", in_mgroup_role(), g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11],
	    g[12], g[13], g[14], g[15], in_cur_comm(), in_cur_pid(), (int)r->ipv6mr_interface, error);
}

// Runs with the control block write-locked. All refusals come before in6_addgroup, so up to that
// call there is nothing to undo.
int join(struct inpcb *inp, const struct ipv6_mreq *r, bool priv)
{
	if (int error = group_check(&r->ipv6mr_multiaddr, priv))
		return error;
	// Without a unit the group would go to the logical router's default
	// multicast family, which this kernel's tables do not record.
	if (r->ipv6mr_interface == 0)
		return EADDRNOTAVAIL;
	struct ifl_t *ifl = ifl_get_by_index(r->ipv6mr_interface);
	if (ifl == nullptr)
		return ENXIO;
	struct iff_t *iff = iff_find(ifl, AF_INET6_FAMILY);
	if (iff == nullptr || !in_mcast_usable(ifl))
		return EADDRNOTAVAIL;
	if (!family_flags_ok(iff))
		return ENOENT;
	// A socket holds a group at most once per unit, and a second join gives EADDRINUSE. Other
	// sockets may join the same group, as in6_addgroup counts repeated joins.
	struct in6_multi *e = in6_multi_find(ifl->ifl_index, &r->ipv6mr_multiaddr);
	struct ip_mship *blk = nullptr;
	if (ip_mship_slot(chain_of(inp), e, &blk) != nullptr)
		return EADDRINUSE;
	if (int error = in6_addgroup(&r->ipv6mr_multiaddr, ifl->ifl_index, &e))
		return error;
	int error = ip_mship_store(&ip6_mships, &inp->in6p_moptions, e);
	// Without a slot the socket could never leave the group, so the join just counted is given
	// back.
	if (error != 0)
		in6_remgroup(e);
	return error;
}

// Runs with the control block write-locked. A group that this socket did not join gives
// EADDRNOTAVAIL, even when another socket holds it on the same unit.
int leave(struct inpcb *inp, const struct ipv6_mreq *r, bool priv)
{
	if (chain_of(inp) == nullptr)
		return EADDRNOTAVAIL;
	if (int error = group_check(&r->ipv6mr_multiaddr, priv))
		return error;
	uint32_t idx = r->ipv6mr_interface;
	if (idx == 0 || !in6_multi_recorded(idx))
		return EADDRNOTAVAIL;
	struct ip_mship *blk = nullptr;
	void **slot = ip_mship_slot(chain_of(inp), in6_multi_find(idx, &r->ipv6mr_multiaddr), &blk);
	if (slot == nullptr)
		return EADDRNOTAVAIL;
	struct iff_t *iff = iff_get_by_index(AF_INET6_FAMILY, idx);
	// The flags are tested only while the unit still has an IPv6 family; when that is gone the
	// membership can still be released.
	if (iff != nullptr && !family_flags_ok(iff))
		return ENOENT;
	ip_mship_release(&ip6_mships, &inp->in6p_moptions, blk, slot);
	return 0;
}

// The value must be exactly one ipv6_mreq. It is copied in and the privilege settled before the
// lock is taken, and logging waits until the lock is dropped.
int membership(struct inpcb *inp, struct sockopt *sopt)
{
	struct ipv6_mreq r = {};
	if (sopt->sopt_valsize != sizeof(r))
		return EINVAL;
	if (int error = sooptcopyin(sopt, &r, sizeof(r), sizeof(r)))
		return error;
	bool priv = privileged(sopt);
	bool add = sopt->sopt_name == IPV6_JOIN_GROUP;
	// One hold of the lock covers both the search for a duplicate and the store, so two joins on
	// the same socket cannot both miss each other.
	INP_WLOCK(inp);
	int error = add ? join(inp, &r, priv) : leave(inp, &r, priv);
	INP_WUNLOCK(inp);
	if (error != 0 && ipv6_mgroup_logs) {
		if (add)
			log_join_error(&r, error);
		log(LOG_ERR, "%s: IPV6 MG - opt=%d error=%d\n", "ip6_setmoptions", sopt->sopt_name, error);
	}
	return error;
}

// Option 25: the value is a control-message buffer replacing the sticky
// options.
int set_whole_sticky(struct inpcb *inp, struct sockopt *sopt)
{
	// The buffer has to lie contiguous in a single mbuf, so one cluster is the upper limit.
	if (sopt->sopt_valsize > MCLBYTES)
		return EINVAL;
	struct mbuf *m = sopt->sopt_valsize > MLEN ? m_getcl(M_WAITOK, MT_DATA, 0) : m_get(M_WAITOK, MT_DATA);
	if (m == nullptr)
		return ENOBUFS;
	size_t n = sopt->sopt_valsize;
	int error = sooptcopyin(sopt, mtod(m, uint8_t *), n, n);
	if (error != 0) {
		m_freem(m);
		return error;
	}
	m->m_len = (int)n;
	INP_WLOCK(inp);
	auto *opt = static_cast<struct ip6_pktopts *>(inp->in6p_outputopts);
	// The old options are detached and cleared before the new ones are parsed, so a buffer that
	// fails to parse leaves the socket with no sticky options, not with the old ones. The
	// structure itself is used again when there is one.
	inp->in6p_outputopts = nullptr;
	if (opt != nullptr)
		ip6_clearpktopts(opt, -1);
	// An empty buffer is the way to remove the sticky options altogether.
	if (n == 0) {
		ip6_freepcbopts(opt);
	} else {
		if (opt == nullptr)
			opt = static_cast<struct ip6_pktopts *>(malloc(sizeof(*opt), M_IP6OPT, M_WAITOK | M_ZERO));
		error = ip6_setpktopts(m, opt, nullptr, privileged(sopt), proto_of(inp->inp_socket), nullptr, inp);
		// The options are attached only after a full parse. On failure they are freed while
		// in6p_outputopts is still null, so the socket never points at half-filled options.
		if (error == 0)
			inp->in6p_outputopts = opt;
		else
			ip6_freepcbopts(opt);
	}
	INP_WUNLOCK(inp);
	m_freem(m);
	return error;
}

// The stored word is in network byte order. Read as a number, its low 20 bits are the flow label
// and the 8 bits above them the traffic class: 0x02e12345 holds class 0x2e and label 0x12345.
uint32_t flow_word(const struct inpcb *inp) { return be32dec(&inp->inp_flow); }

void set_flow_word(struct inpcb *inp, uint32_t w) { be32enc(&inp->inp_flow, w); }

// The order of the tests matters: memberships and buffer options have sizes of their own and must
// return before the 4-byte check that the remaining options share.
int setopt(struct inpcb *inp, struct sockopt *sopt)
{
	int name = sopt->sopt_name;
	struct socket *so = inp->inp_socket;
	if (newer_form_only(name) && (inp->inp_flags & IN6P_RFC2292))
		return EINVAL;
	if (name == IPV6_JOIN_GROUP || name == IPV6_LEAVE_GROUP)
		return membership(inp, sopt);
	if (name == IPV6_2292PKTOPTIONS)
		return set_whole_sticky(inp, sopt);
	if (is_sticky_buffer(name)) {
		// Bounds the copy into the stack buffer below.
		if (sopt->sopt_valsize > IP6_STICKY_MAX)
			return EINVAL;
		uint8_t buf[IP6_STICKY_MAX];
		size_t n = sopt->sopt_valsize;
		if (int error = sooptcopyin(sopt, buf, n, n))
			return error;
		INP_WLOCK(inp);
		int error = ip6_pcbopt(name, buf, (int)n, reinterpret_cast<struct ip6_pktopts **>(&inp->in6p_outputopts),
		    privileged(sopt), proto_of(so));
		INP_WUNLOCK(inp);
		return error;
	}
	if (!is_int_opt(name))
		return ENOPROTOOPT;
	if (sopt->sopt_valsize != 4)
		return EINVAL;
	int32_t v = 0;
	if (int error = sooptcopyin(sopt, &v, 4, 4))
		return error;
	bool priv = privileged(sopt);
	if (const struct flag_opt *f = flag_opt_of(name)) {
		if (f->priv && !priv)
			return EPERM;
		// On TCP the option is accepted without effect: the bit is not stored, so a later get does
		// not show it.
		if (name == IPV6_RECVPATHMTU && proto_of(so) == TCP_PROTO)
			return 0;
		INP_WLOCK(inp);
		set_flag(flag_word_of(inp, f->word), f->bit, v != 0);
		INP_WUNLOCK(inp);
		return 0;
	}
	// Only the integer sticky options get this far, as the buffer ones have returned above.
	if (is_sticky(name)) {
		INP_WLOCK(inp);
		int error = ip6_pcbopt(name, reinterpret_cast<const uint8_t *>(&v), 4,
		    reinterpret_cast<struct ip6_pktopts **>(&inp->in6p_outputopts), priv, proto_of(so));
		INP_WUNLOCK(inp);
		return error;
	}
	int error = 0;
	INP_WLOCK(inp);
	switch (name) {
	case IPV6_UNICAST_HOPS:
		if (v < -1 || v > 255) {
			error = EINVAL;
			break;
		}
		// The IPv6 field keeps -1 as its mark for the default, but the IPv4 TTL is a plain byte
		// and needs a real number. So -1 stores -1 and ip_defttl, while 64 stores 64 in both.
		inp->in6p_hops = (int16_t)v;
		if (inp->inp_vflag & INP_IPV4)
			inp->inp_ip_ttl = (uint8_t)(v == -1 ? ip_defttl : v);
		break;
	case IPV6_MULTICAST_IF: {
		// Zero clears the chosen unit and needs no lookup.
		struct ifl_t *ifl = v != 0 ? ifl_get_by_index((uint32_t)v) : nullptr;
		if (v != 0 && !in_mcast_usable(ifl)) {
			error = EADDRNOTAVAIL;
			break;
		}
		inp->inp_mcast_ifl = (uint32_t)v;
		break;
	}
	case IPV6_MULTICAST_HOPS:
		// A byte cannot hold -1, so the present default is stored in its place, and a later change
		// of ip6_defmcasthlim does not reach this socket.
		if (v < -1 || v > 255)
			error = EINVAL;
		else
			inp->in6p_optbytes[1] = (uint8_t)(v == -1 ? ip6_defmcasthlim : v);
		break;
	case IPV6_MULTICAST_LOOP:
		if (v != 0 && v != 1)
			error = EINVAL;
		else
			set_flag(&inp->inp_flags, INP_MCAST_LOOP, v != 0);
		break;
	case IPV6_PORTRANGE:
		if (v < 0 || v > 2) {
			error = EINVAL;
			break;
		}
		// Both bits are cleared first so that they are never set together: 1 selects the high
		// range, 2 the low range and 0 neither.
		inp->inp_flags &= ~(INP_HIGHPORT | INP_LOWPORT);
		inp->inp_flags |= v == 1 ? INP_HIGHPORT : v == 2 ? INP_LOWPORT : 0;
		break;
	case IPV6_2292PKTINFO:
	case IPV6_2292HOPLIMIT:
	case IPV6_2292RTHDR:
		// Using an older option, even to turn it off, moves the socket to the older form. From
		// then on setopt and getopt answer EINVAL for the names in newer_form_only.
		inp->inp_flags |= IN6P_RFC2292;
		set_flag(&inp->inp_flags,
		    name == IPV6_2292PKTINFO ? IN6P_PKTINFO : name == IPV6_2292HOPLIMIT ? IN6P_HOPLIMIT : IN6P_RTHDR, v != 0);
		break;
	case IPV6_2292NEXTHOP:
		error = ENOPROTOOPT;
		break;
	case IPV6_2292HOPOPTS: {
		if (!priv) {
			error = EPERM;
			break;
		}
		// One router-alert receiver more or less for the protocol.
		uint16_t &n = ip6_recv_hopopts[(uint8_t)proto_of(so)];
		// Turning the option off at zero leaves the counter there, where a decrement would wrap it
		// to 65535.
		if (v != 0)
			n++;
		else if (n != 0)
			n--;
		inp->inp_flags |= IN6P_RFC2292;
		set_flag(&inp->inp_flags, IN6P_HOPOPTS, v != 0);
		break;
	}
	case IPV6_2292DSTOPTS:
		if (!priv) {
			error = EPERM;
			break;
		}
		inp->inp_flags |= IN6P_RFC2292;
		// The older option stands for both newer destination-option flags, so it sets and clears
		// the two together.
		set_flag(&inp->inp_flags, IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS, v != 0);
		break;
	case IPV6_V6ONLY: {
		static const uint8_t zero[16] = {};
		// The choice is open only before the socket is bound, that is with no local port and an
		// all-zero local address.
		if (inp->inp_lport != 0 || memcmp(inp->in6p_laddr, zero, 16) != 0) {
			error = EINVAL;
			break;
		}
		set_flag(&inp->inp_flags, IN6P_IPV6_V6ONLY, v != 0);
		// The IPv4 bit is the reverse of the option. IPV6_UNICAST_HOPS reads it to decide whether
		// to set the IPv4 TTL as well.
		inp->inp_vflag = v != 0 ? inp->inp_vflag & ~INP_IPV4 : inp->inp_vflag | INP_IPV4;
		break;
	}
	case IPV6_HOPLIMIT:
		error = ENOPROTOOPT;
		break;
	case IPV6_UNIT:
		// Shares its field with IPV6_MULTICAST_IF, so whichever of the two is set last wins.
		if (v < 0)
			error = EINVAL;
		else
			inp->inp_mcast_ifl = (uint32_t)v;
		break;
	case IPV6_RTBL_INDEX:
		if (v < 0) {
			error = EINVAL;
			break;
		}
		inp->inp_rtbl_idx = (uint16_t)v;
		// Index 0 can be chosen too, so this bit is what tells a chosen table from none.
		inp->inp_flags3 |= INP_RTBL_SET;
		break;
	case IPV6_FLOWLABEL:
		// The label has 20 bits, so 0xfffff is the largest value. The mask keeps the traffic
		// class: label 1 turns 0x02e12345 into 0x02e00001.
		if (v < 0 || v >= (1 << 20))
			error = EINVAL;
		else
			set_flow_word(inp, (flow_word(inp) & 0x0ff00000u) | (uint32_t)v);
		break;
	case IPV6_TRAFFIC_CLASS:
		// The reverse of the case above: the label stays and the class moves up 20 bits, so 0x2e
		// becomes 0x02e00000.
		if (v < 0 || v > 255)
			error = EINVAL;
		else
			set_flow_word(inp, (flow_word(inp) & 0x000fffffu) | (uint32_t)v << 20);
		break;
	default:
		error = ENOPROTOOPT;
		break;
	}
	INP_WUNLOCK(inp);
	return error;
}

// Each return after the lock is taken drops it before copying out, so values go first into v or a
// local buffer. A new case must do the same.
int getopt(struct inpcb *inp, struct sockopt *sopt)
{
	int name = sopt->sopt_name;
	if (newer_form_only(name) && (inp->inp_flags & IN6P_RFC2292))
		return EINVAL;
	INP_RLOCK(inp);
	// Valid only while the lock is held, since a set may free these options.
	const auto *opt = static_cast<const struct ip6_pktopts *>(inp->in6p_outputopts);
	int32_t v = 0;
	if (const struct flag_opt *f = flag_opt_of(name)) {
		v = (*flag_word_of(inp, f->word) & f->bit) != 0;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &v, 4);
	}
	if (is_sticky_buffer(name)) {
		uint8_t buf[IP6_STICKY_MAX];
		size_t n = 0;
		const uint8_t *h = nullptr;
		if (name == IPV6_PKTINFO) {
			// This option has an answer of fixed size, all zeros when no packet information is
			// set. The other buffer options answer with no bytes instead.
			memset(buf, 0, sizeof(struct in6_pktinfo));
			if (opt != nullptr && opt->ip6po_pktinfo != nullptr)
				memcpy(buf, opt->ip6po_pktinfo, sizeof(struct in6_pktinfo));
			n = sizeof(struct in6_pktinfo);
		} else if (name == IPV6_NEXTHOP) {
			if (opt != nullptr && opt->ip6po_nexthop != nullptr) {
				// The next hop is stored as a socket address, whose first byte is its own length.
				n = opt->ip6po_nexthop[0];
				memcpy(buf, opt->ip6po_nexthop, n);
			}
		} else if (opt != nullptr) {
			h = name == IPV6_HOPOPTS ? opt->ip6po_hbh
			    : name == IPV6_RTHDRDSTOPTS ? opt->ip6po_dest1
			    : name == IPV6_DSTOPTS      ? opt->ip6po_dest2
			                                : opt->ip6po_rthdr;
			if (h != nullptr) {
				// The length byte of an extension header counts units of 8 bytes beyond the first
				// 8, so 0 means 8 bytes and 2 means 24.
				n = ((size_t)h[1] + 1) * 8;
				memcpy(buf, h, n);
			}
		}
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, buf, n);
	}
	int error = 0;
	switch (name) {
	case IPV6_UNICAST_HOPS:
		v = inp->in6p_hops;
		break;
	case IPV6_MULTICAST_IF:
		v = (int32_t)inp->inp_mcast_ifl;
		break;
	case IPV6_MULTICAST_HOPS:
		v = inp->in6p_optbytes[1] != 0 ? inp->in6p_optbytes[1] : ip6_defmcasthlim;
		break;
	case IPV6_MULTICAST_LOOP:
		v = (inp->inp_flags & INP_MCAST_LOOP) != 0;
		break;
	case IPV6_JOIN_GROUP:
	case IPV6_LEAVE_GROUP:
		error = EOPNOTSUPP;
		break;
	case IPV6_PORTRANGE:
		v = (inp->inp_flags & INP_HIGHPORT) ? 1 : (inp->inp_flags & INP_LOWPORT) ? 2 : 0;
		break;
	case IPV6_2292PKTINFO:
		v = (inp->inp_flags & IN6P_PKTINFO) != 0;
		break;
	case IPV6_2292HOPLIMIT:
		v = (inp->inp_flags & IN6P_HOPLIMIT) != 0;
		break;
	case IPV6_2292HOPOPTS:
		v = (inp->inp_flags & IN6P_HOPOPTS) != 0;
		break;
	case IPV6_2292DSTOPTS:
		// Either bit is enough, because the newer options can set one without the other.
		v = (inp->inp_flags & (IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS)) != 0;
		break;
	case IPV6_2292RTHDR:
		v = (inp->inp_flags & IN6P_RTHDR) != 0;
		break;
	case IPV6_2292PKTOPTIONS:
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, nullptr, 0);
	case IPV6_V6ONLY:
		v = (inp->inp_flags & IN6P_IPV6_V6ONLY) != 0;
		break;
	case IPV6_USE_MIN_MTU:
		v = opt != nullptr ? opt->ip6po_minmtu : -1;
		break;
	case IPV6_TCLASS:
		// A stored -1 means no class was chosen, and callers see that as 0.
		v = opt != nullptr && opt->ip6po_tclass != -1 ? opt->ip6po_tclass : 0;
		break;
	case IPV6_DONTFRAG:
		v = opt != nullptr && (opt->ip6po_flags & IP6PO_DONTFRAG) != 0;
		break;
	case IPV6_PREFER_TEMPADDR:
		v = opt != nullptr ? opt->ip6po_prefer_tempaddr : -1;
		break;
	case IPV6_UNIT: {
		// This value and the table index are copied out as 2 bytes, so they return here and not
		// through the 4-byte copy at the end.
		uint16_t low = (uint16_t)inp->inp_mcast_ifl;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &low, 2);
	}
	case IPV6_RTBL_INDEX: {
		uint16_t t = inp->inp_rtbl_idx;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &t, 2);
	}
	case IPV6_FLOWLABEL:
		v = (int32_t)(flow_word(inp) & 0xfffffu);
		break;
	case IPV6_TRAFFIC_CLASS:
		v = (int32_t)((flow_word(inp) >> 20) & 0xffu);
		break;
	default:
		error = ENOPROTOOPT;
		break;
	}
	INP_RUNLOCK(inp);
	if (error != 0)
		return error;
	return sooptcopyout(sopt, &v, 4);
}

} // namespace

// A null socket gives a null control block, which is refused together with a wrong level, so
// setopt and getopt can rely on inp.
int ip6_ctloutput(struct socket *so, struct sockopt *sopt)
{
	if (sopt == nullptr) {
		log(LOG_ERR, "%s: arg soopt is NULL", "ip6_ctloutput");
		return EINVAL;
	}
	struct inpcb *inp = so != nullptr ? sotoinpcb(so) : nullptr;
	if (sopt->sopt_level != IPPROTO_IPV6_LEVEL || inp == nullptr)
		return EINVAL;
	if (sopt->sopt_dir == SOPT_SET)
		return setopt(inp, sopt);
	if (sopt->sopt_dir == SOPT_GET)
		return getopt(inp, sopt);
	return 0;
}

int ip6_raw_ctloutput(struct socket *so, struct sockopt *sopt)
{
	if (sopt == nullptr)
		panic("ip6_raw_ctloutput: arg soopt is NULL");
	struct inpcb *inp = so != nullptr ? sotoinpcb(so) : nullptr;
	if (sopt->sopt_level != IPPROTO_IPV6_LEVEL || inp == nullptr)
		return EINVAL;
	if (sopt->sopt_name != IPV6_CHECKSUM)
		return ENOPROTOOPT;
	bool icmp6 = proto_of(so) == IPPROTO_ICMPV6;
	if (sopt->sopt_dir == SOPT_SET) {
		int32_t v = 0;
		if (sopt->sopt_valsize != 4)
			return EINVAL;
		if (int error = sooptcopyin(sopt, &v, 4, 4))
			return error;
		// The checksum is a 16-bit field and must start at an even offset: 4 is accepted, 3 is
		// refused.
		if ((v & 1) != 0)
			return EINVAL;
		// The checksum of ICMPv6 sits at offset 2 by definition. Setting 2 succeeds without
		// storing anything, and other values are refused.
		if (icmp6)
			return v == 2 ? 0 : EINVAL;
		inp->in6p_cksum = v;
		return 0;
	}
	if (sopt->sopt_dir == SOPT_GET) {
		// ICMPv6 sockets answer with the constant, as setting the option never stores it for them.
		int32_t v = icmp6 ? 2 : inp->in6p_cksum;
		return sooptcopyout(sopt, &v, 4);
	}
	return EINVAL;
}

void ip6_freemoptions(struct ip_mship *chain) { ip_mship_free(&ip6_mships, chain); }

// Frees everything the options hung on the control block. Each pointer is cleared after its free,
// so a later look through inp does not reach released memory.
void ip6_pcb_release(struct inpcb *inp)
{
	ip6_freemoptions(chain_of(inp));
	inp->in6p_moptions = nullptr;
	ip6_freepcbopts(static_cast<struct ip6_pktopts *>(inp->in6p_outputopts));
	inp->in6p_outputopts = nullptr;
}
