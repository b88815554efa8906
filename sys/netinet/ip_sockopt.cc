// The IPv4 socket options of level 0 shared by UDP, TCP and raw sockets:
// saved IP options, TOS and TTL, the multicast sending interface, TTL and
// loopback, group memberships (kept per socket in blocks of slots), and
// the flags the output and receive paths read.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_mcast.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/proc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Serves get and set requests that ip_ctloutput passes to setopt and getopt, with the results kept
// in the socket's inpcb under its lock. Simple flags go through one table, while other options
// have their own cases. Multicast requests first resolve an address or index to a logical unit,
// then either store it for ip_output or join and leave a group. Each membership is a group entry
// held in a slot of a chain of blocks; the ip_mship functions keep that chain and take a family
// description, so they are not tied to IPv4.
MALLOC_DEFINE(M_IPMOPTS, "ip_moptions", "IPv4 socket memberships");

namespace {

constexpr size_t IP_OPTIONS_MAX = 232;
constexpr uint8_t NH_LOCAL = 8;

// The flag options: option number, flag word, bit.
enum flag_word { FW_FIRST, FW_THIRD };
// Set and get both look options up here before their switch statements, so a new plain flag needs
// just a row.
const struct flag_opt {
	int name;
	flag_word word;
	uint32_t bit;
} flag_opts[] = {
	{ IP_RECVOPTS, FW_FIRST, INP_RECVOPTS },
	{ IP_RECVRETOPTS, FW_FIRST, INP_RECVRETOPTS },
	{ IP_RECVDSTADDR, FW_FIRST, INP_RECVDSTADDR },
	{ IP_RECVIF, FW_FIRST, INP_RECVIF },
	{ IP_DONTFRAG, FW_FIRST, INP_DONTFRAG },
	{ IP_RECVRTBL, FW_FIRST, INP_ANYTABLE },
	{ IP_IIF_CHECK, FW_FIRST, INP_IIF_RESTRICT },
	{ IP_L3_OUTPUT, FW_FIRST, INP_L3_OUTPUT },
	{ IP_RECVTOS, FW_FIRST, INP_RECVTOS },
	{ IP_RECVL2IFL, FW_FIRST, INP_RECVL2IFL },
	{ IP_RECVL2SRC, FW_THIRD, INP_RECVL2SRC },
	{ IP_RECVPPP, FW_THIRD, INP_RECVPPP },
	{ IP_PFE_MARK, FW_THIRD, INP_PFE_MARK },
	{ IP_RECVTAG107, FW_THIRD, INP_RECVTAG107 },
};

const struct flag_opt *flag_opt_of(int name)
{
	for (const auto &f : flag_opts)
		if (f.name == name)
			return &f;
	return nullptr;
}

uint32_t *flag_word_of(struct inpcb *inp, flag_word w) { return w == FW_FIRST ? &inp->inp_flags : &inp->inp_flags3; }

// The routing table the socket's addresses are resolved in; callers here must allow for null.
struct rtb *socket_rtb(const struct inpcb *inp) { return in_rtb_lookup(AF_INET_FAMILY, inp, 0, 0, 0); }

// The unit of the first route of the chain that names one, when it is an
// interface route on a usable unit.
struct ifl_t *route_unit(struct rtentry *rt)
{
	for (; rt != nullptr; rt = rt->rt_next) {
		// Routes without an owning unit are skipped, but the first one that has an owner decides:
		// if its type or unit does not qualify, later routes are not tried.
		if (rt->rt_owner == 0)
			continue;
		struct ifl_t *ifl = ifl_get_by_index(rt->rt_owner);
		return rt->rt_type >= 7 && rt->rt_type <= 12 && in_mcast_usable(ifl) ? ifl : nullptr;
	}
	return nullptr;
}

bool local_in(const struct rtb *rtb, struct in_addr a)
{
	// The lookup takes the address in host byte order, while sockets hand it over in network
	// order.
	return rtb != nullptr && in_nhlocal_find(rtb->rtb_id, be32dec(&a)) != nullptr;
}

// Chooses the sending unit from an interface address. An address of this system is stored with its
// unit; any other is only used to find the unit. On failure the earlier choice stays.
int set_mcast_if(struct inpcb *inp, struct in_addr a)
{
	// The zero address clears the choice. null_ifl_idx, not 0, is the "none" that ip_output tests
	// for before it applies the unit to a group packet.
	if (a.s_addr == 0) {
		inp->inp_mcast_addr = 0;
		inp->inp_mcast_ifl = null_ifl_idx;
		return 0;
	}
	struct rtb *rtb = socket_rtb(inp);
	if (rtb == nullptr)
		return EADDRNOTAVAIL;
	if (local_in(rtb, a)) {
		// Several routes may exist for the address; the one wanted has a local next hop and a
		// usable unit. If none qualifies, the interface lookup below still gets its turn.
		for (struct rtentry *rt = ip_rtfind(a, 0, 0, 0, 0, rtb); rt != nullptr; rt = rt->rt_next) {
			struct ifl_t *ifl = rt->rt_owner != 0 ? ifl_get_by_index(rt->rt_owner) : nullptr;
			if (ifl != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == NH_LOCAL && in_mcast_usable(ifl)) {
				inp->inp_mcast_addr = a.s_addr;
				inp->inp_mcast_ifl = ifl->ifl_index;
				return 0;
			}
		}
	}
	struct ifl_t *ifl = route_unit(in_src_rtlookup(IP_MATCH_IF, a, 0, rtb, 0));
	if (ifl == nullptr)
		return EADDRNOTAVAIL;
	// The address given is not recorded on this path, so reading IP_MULTICAST_IF back gives 0
	// although a unit is set.
	inp->inp_mcast_addr = 0;
	inp->inp_mcast_ifl = ifl->ifl_index;
	return 0;
}

// Sets unit and source address as a pair. Nothing is stored until both checks have passed, so a
// refused request leaves the old pair in place.
int set_mcast_unit_addr(struct inpcb *inp, uint32_t ifl_index, struct in_addr a)
{
	struct ifl_t *ifl = ifl_index != 0 ? ifl_get_by_index(ifl_index) : nullptr;
	if (ifl_index != 0 && !in_mcast_usable(ifl))
		return EADDRNOTAVAIL;
	if (a.s_addr != 0) {
		// The address must be local in the table of the unit's own IPv4 family, which need not be
		// the socket's table.
		struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
		if (!local_in(ip_iff_rtb(iff), a))
			return EADDRNOTAVAIL;
	}
	inp->inp_mcast_addr = a.s_addr;
	inp->inp_mcast_ifl = ifl_index != 0 ? ifl_index : null_ifl_idx;
	return 0;
}

// The unit a join or leave by interface address names (0: none).
int unit_of_ifaddr(struct inpcb *inp, struct in_addr ifaddr, uint32_t *ifl_index)
{
	*ifl_index = 0;
	// Not an error here: the unit stays 0, and join and leave then refuse it with EADDRNOTAVAIL.
	if (ifaddr.s_addr == 0)
		return 0;
	struct ifl_t *ifl = route_unit(ip_rtmatch(IP_MATCH_IF, ifaddr, 0, socket_rtb(inp)));
	if (ifl == nullptr)
		return EADDRNOTAVAIL;
	*ifl_index = ifl->ifl_index;
	return 0;
}

// Unless the next hops are replicated, each family passes; otherwise one of the bits in 0x60 must
// be set.
bool family_flags_ok(const struct iff_t *iff) { return !rnh_is_replicated() || (iff->iff_kflags & 0x60) != 0; }

void leave_entry(void *e) { in_remgroup(static_cast<struct in_mgentry *>(e)); }

// What the shared membership code needs for IPv4. The log switch is held by address, so turning it
// on or off takes effect at once.
const struct ip_mship_family ip_mships = {
	"IPV4", "ip_setmoptions", "ip_freemoptions", &ipv4_mgroup_logs, leave_entry, M_IPMOPTS,
};

void log_join_error(struct in_addr group, uint32_t ifl_index, int error)
{
	// Copied into bytes so that the address prints in its usual order whatever the machine's byte
	// order.
	uint8_t g[4];
	memcpy(g, &group, 4);
	log(LOG_ERR, "%s: IPV4 MG %c ADD ERROR! on grp=%d.%d.%d.%d proc=%s,%d iflidx=%d error=%d\n", "ip_setmoptions",
	    in_mgroup_role(), g[0], g[1], g[2], g[3], in_cur_comm(), in_cur_pid(), (int)ifl_index, error);
}

int join(struct inpcb *inp, struct in_addr group, uint32_t ifl_index)
{
	// Without a unit the group would go to the logical router's default
	// multicast family, which this kernel's tables do not record.
	struct ifl_t *ifl = ifl_index != 0 ? ifl_get_by_index(ifl_index) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (iff == nullptr || !in_mcast_usable(ifl))
		return EADDRNOTAVAIL;
	if (!family_flags_ok(iff))
		return ENOENT;
	// Looks for an existing entry of this group on this unit, to catch a second join by the same
	// socket before in_addgroup is called. Another socket's membership leads to the same entry but
	// is not in this chain, so it does not block the join.
	struct in_mgentry *e = in_mgroup_entry(in_mgroup_lookup(ip_iff_rtb(iff), group), ifl->ifl_index);
	struct ip_mship *blk = nullptr;
	if (e != nullptr && ip_mship_slot(static_cast<struct ip_mship *>(inp->inp_moptions), e, &blk) != nullptr)
		return EADDRINUSE;
	int error = in_addgroup(group, ifl->ifl_index, &e);
	if (error != 0)
		return error;
	// The join has already been made; if no slot can be had it must be undone, or the group would
	// stay joined with no socket to leave it.
	if ((error = ip_mship_store(&ip_mships, &inp->inp_moptions, e)) != 0)
		in_remgroup(e);
	return error;
}

// Drops one membership of this socket. The group and entry are only looked up, and the request is
// refused unless the entry is in the socket's own chain, so one socket cannot end another's
// membership.
int leave(struct inpcb *inp, struct in_addr group, uint32_t ifl_index)
{
	auto *chain = static_cast<struct ip_mship *>(inp->inp_moptions);
	if (chain == nullptr || ifl_index == 0)
		return EADDRNOTAVAIL;
	// The table comes from the unit's multicast record rather than its address family, so a leave
	// still works when the family is no longer found; the flag check below is skipped in that
	// case.
	struct in_ifmulti *inm = in_ifmulti_find(ifl_index);
	struct rtb *rtb = inm != nullptr ? rt_table_get(AF_INET_FAMILY, inm->inm_rtbid) : nullptr;
	struct in_mgroup_nh *g = rtb != nullptr ? in_mgroup_lookup(rtb, group) : nullptr;
	if (g == nullptr)
		return EADDRNOTAVAIL;
	struct ip_mship *blk = nullptr;
	void **slot = ip_mship_slot(chain, in_mgroup_entry(g, ifl_index), &blk);
	if (slot == nullptr)
		return EADDRNOTAVAIL;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, AF_INET_FAMILY) : nullptr;
	if (iff != nullptr && !family_flags_ok(iff))
		return ENOENT;
	// blk and slot must not be used after this, as the block may have been freed.
	ip_mship_release(&ip_mships, &inp->inp_moptions, blk, slot);
	return 0;
}

int setopt(struct inpcb *inp, struct sockopt *sopt)
{
	int name = sopt->sopt_name;
	int error = 0;
	if (const struct flag_opt *f = flag_opt_of(name)) {
		int32_t v = 0;
		// Exactly four bytes are required, and they are copied in before the lock is taken.
		if ((error = sooptcopyin(sopt, &v, 4, 4)) != 0)
			return error;
		INP_WLOCK(inp);
		uint32_t *w = flag_word_of(inp, f->word);
		*w = v != 0 ? *w | f->bit : *w & ~f->bit;
		INP_WUNLOCK(inp);
		return 0;
	}
	switch (name) {
	case IP_OPTIONS:
	// Two forms of the same setting: IP_OPTIONS takes the bare option bytes, IP_RETOPTS a record
	// whose 4-byte head holds the length.
	case IP_RETOPTS: {
		struct ipoption_rec rec = {};
		size_t n = sopt->sopt_valsize;
		uint8_t buf[IP_OPTIONS_MAX];
		if (n > IP_OPTIONS_MAX)
			return EMSGSIZE;
		if (name == IP_RETOPTS) {
			if (n < 4 || n > 4 + IP_MAX_OPTLEN)
				return EINVAL;
			if ((error = sooptcopyin(sopt, &rec, n, n)) != 0)
				return error;
			// The length inside the record must fit what was passed: a record claiming 8 option
			// bytes needs at least 12.
			if ((size_t)rec.ipopt_len + 4 > n)
				return EINVAL;
		} else {
			if ((error = sooptcopyin(sopt, buf, n, 0)) != 0)
				return error;
			if (n > IP_MAX_OPTLEN)
				return EINVAL;
			rec.ipopt_len = (uint16_t)n;
			memcpy(rec.ipopt_list, buf, n);
		}
		// An empty list skips the check and clears the saved options.
		if (rec.ipopt_len != 0 && (error = ip_checkoptions(&rec, nullptr)) != 0)
			return error;
		INP_WLOCK(inp);
		// The old buffer is either reused or freed by this call, so its result must replace the
		// pointer even when it is null.
		inp->inp_options = ip_saveoptions(inp->inp_options, M_NOWAIT, &rec, nullptr, 0);
		// Null is also the normal result of clearing, so only a non-empty list makes it a failure.
		if (rec.ipopt_len != 0 && inp->inp_options == nullptr)
			error = ENOBUFS;
		INP_WUNLOCK(inp);
		return error;
	}
	case IP_TOS:
	case IP_TTL:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_PORTRANGE:
	case IP_MULTICAST_UNIT:
	case IP_CONNMARK:
	case IP_DEFSRC: {
		int32_t v = 0;
		if ((error = sooptcopyin(sopt, &v, 4, 4)) != 0)
			return error;
		INP_WLOCK(inp);
		switch (name) {
		case IP_TOS:
			inp->inp_ip_tos = (uint8_t)v;
			break;
		case IP_TTL:
			if (v == 0)
				error = EINVAL;
			else
				inp->inp_ip_ttl = (uint8_t)v;
			break;
		case IP_MULTICAST_TTL:
			// Zero is stored as 1, whereas IP_TTL refuses zero.
			inp->inp_ip_mttl = v == 0 ? 1 : (uint8_t)v;
			break;
		case IP_MULTICAST_LOOP:
			inp->inp_flags = v != 0 ? inp->inp_flags | INP_MCAST_LOOP : inp->inp_flags & ~INP_MCAST_LOOP;
			break;
		case IP_PORTRANGE:
			if (v < 0 || v > 2) {
				error = EINVAL;
				break;
			}
			// Both bits are cleared first so that they are never set together: 1 selects the high
			// range, 2 the low one, and 0 leaves neither.
			inp->inp_flags &= ~(INP_HIGHPORT | INP_LOWPORT);
			inp->inp_flags |= v == 1 ? INP_HIGHPORT : v == 2 ? INP_LOWPORT : 0;
			break;
		case IP_MULTICAST_UNIT:
			inp->inp_mcast_ifl = (uint32_t)v;
			break;
		case IP_CONNMARK:
			if (v < 0) {
				error = EINVAL;
				break;
			}
			inp->inp_connmark = (uint16_t)v;
			inp->inp_connmark_set = 1;
			break;
		case IP_DEFSRC:
			inp->inp_flags = v != 0 ? inp->inp_flags | INP_DEFSRC : inp->inp_flags & ~INP_DEFSRC;
			break;
		}
		INP_WUNLOCK(inp);
		return error;
	}
	case IP_MULTICAST_IF: {
		struct in_addr a = {};
		if ((error = sooptcopyin(sopt, &a, 4, 4)) != 0)
			return error;
		INP_WLOCK(inp);
		error = set_mcast_if(inp, a);
		INP_WUNLOCK(inp);
		return error;
	}
	case IP_MULTICAST_IFUNIT: {
		struct {
			struct in_addr a;
			uint32_t ifl;
		} r = {};
		if ((error = sooptcopyin(sopt, &r, 8, 8)) != 0)
			return error;
		INP_WLOCK(inp);
		error = set_mcast_unit_addr(inp, r.ifl, r.a);
		INP_WUNLOCK(inp);
		return error;
	}
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
	case IP_ADD_MEMBERSHIP_UNIT:
	case IP_DROP_MEMBERSHIP_UNIT: {
		struct {
			struct in_addr group;
			uint32_t where;   // an interface address or a unit index
		} r = {};
		if ((error = sooptcopyin(sopt, &r, 8, 8)) != 0)
			return error;
		bool by_unit = name == IP_ADD_MEMBERSHIP_UNIT || name == IP_DROP_MEMBERSHIP_UNIT;
		bool add = name == IP_ADD_MEMBERSHIP || name == IP_ADD_MEMBERSHIP_UNIT;
		INP_WLOCK(inp);
		uint32_t ifl = r.where;
		// The same 4 bytes are an interface address or a unit index depending on the option, so
		// the address form has to be turned into an index first.
		if (!by_unit) {
			struct in_addr ifaddr;
			ifaddr.s_addr = r.where;
			error = unit_of_ifaddr(inp, ifaddr, &ifl);
		}
		if (error == 0)
			error = add ? join(inp, r.group, ifl) : leave(inp, r.group, ifl);
		INP_WUNLOCK(inp);
		// Logged after the lock is released. ifl is 0 here when the interface address led to no
		// unit.
		if (error != 0 && add)
			log_join_error(r.group, ifl, error);
		if (error != 0 && by_unit && ipv4_mgroup_logs)
			log(LOG_ERR, "%s: IPV4 MG - opt=%d error=%d\n", "ip_setmoptions", name, error);
		return error;
	}
	case IP_MULTICAST_VIF:
		return EOPNOTSUPP;
	default:
		return ENOPROTOOPT;
	}
}

int getopt(struct inpcb *inp, struct sockopt *sopt)
{
	int name = sopt->sopt_name;
	if (const struct flag_opt *f = flag_opt_of(name)) {
		INP_RLOCK(inp);
		int32_t v = (*flag_word_of(inp, f->word) & f->bit) != 0;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &v, 4);
	}
	// Cases that answer with their own size release this lock and return by themselves; the rest
	// break out to the common release and a 4-byte answer.
	INP_RLOCK(inp);
	int32_t v = 0;
	uint8_t b = 0;
	int error = 0;
	switch (name) {
	case IP_OPTIONS:
	case IP_RETOPTS: {
		uint8_t rec[4 + IP_MAX_OPTLEN] = {};
		size_t n = 0;
		if (inp->inp_options != nullptr) {
			n = (size_t)inp->inp_options->m_len;
			// Bounds the copy by the local buffer, whatever length the saved options have.
			if (n > sizeof(rec))
				n = sizeof(rec);
			memcpy(rec, mtod(inp->inp_options, uint8_t *), n);
		}
		INP_RUNLOCK(inp);
		// With nothing saved, IP_RETOPTS gives four zero bytes, a record of length 0, and
		// IP_OPTIONS gives no bytes at all.
		if (name == IP_RETOPTS)
			return sooptcopyout(sopt, rec, n != 0 ? n : 4);
		return sooptcopyout(sopt, rec + 4, n > 4 ? n - 4 : 0);
	}
	case IP_TOS:
		v = inp->inp_ip_tos;
		break;
	case IP_TTL:
		v = inp->inp_ip_ttl;
		break;
	case IP_MULTICAST_TTL:
		// The multicast TTL and loopback are returned as one byte, although setting them takes
		// four.
		b = inp->inp_ip_mttl;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &b, 1);
	case IP_MULTICAST_LOOP:
		b = (inp->inp_flags & INP_MCAST_LOOP) != 0;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &b, 1);
	case IP_MULTICAST_IF: {
		uint32_t a = inp->inp_mcast_addr;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &a, 4);
	}
	case IP_MULTICAST_IFUNIT: {
		uint32_t r[2] = { inp->inp_mcast_addr, inp->inp_mcast_ifl };
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, r, 8);
	}
	case IP_MULTICAST_UNIT: {
		uint16_t low = (uint16_t)inp->inp_mcast_ifl;
		INP_RUNLOCK(inp);
		return sooptcopyout(sopt, &low, 2);
	}
	case IP_PORTRANGE:
		v = (inp->inp_flags & INP_HIGHPORT) ? 1 : (inp->inp_flags & INP_LOWPORT) ? 2 : 0;
		break;
	case IP_CONNMARK:
		v = inp->inp_connmark;
		break;
	case IP_ADD_MEMBERSHIP:
	case IP_DROP_MEMBERSHIP:
	case IP_ADD_MEMBERSHIP_UNIT:
	case IP_DROP_MEMBERSHIP_UNIT:
		error = EOPNOTSUPP;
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

// Stores the options as a record in a single buffer and returns the buffer to keep. It takes over
// m: an empty or too long list frees it and returns null, otherwise it is overwritten and
// returned. opts, when given, supplies the option bytes in place of the record's own list.
struct mbuf *ip_saveoptions(struct mbuf *m, int how, const struct ipoption_rec *rec, const uint8_t *opts, int invert)
{
	if (rec->ipopt_len == 0) {
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	if (rec->ipopt_len > IP_MAX_OPTLEN) {
		if (m != nullptr)
			m_freem(m);
		return nullptr;
	}
	if (m == nullptr) {
		m = m_get(M_NOWAIT, MT_DATA);
		// Tried again with the caller's flags only if those allow waiting.
		if (m == nullptr && !(how & M_NOWAIT))
			m = m_get(how, MT_DATA);
		if (m == nullptr)
			return nullptr;
	}
	struct ipoption_rec *o = mtod(m, struct ipoption_rec *);
	o->ipopt_len = rec->ipopt_len;
	o->ipopt_first = rec->ipopt_first;
	memcpy(o->ipopt_list, opts != nullptr ? opts : rec->ipopt_list, rec->ipopt_len);
	// The stored length includes the 4-byte head, which getopt strips for IP_OPTIONS: 8 option
	// bytes give 12.
	m->m_len = rec->ipopt_len + 4;
	if (invert)
		ip_invertoptions(o, nullptr);
	return m;
}

void **ip_mship_slot(struct ip_mship *chain, const void *e, struct ip_mship **blk)
{
	// A null slot means free, so searching for null would wrongly find a hole. Callers rely on
	// this when they pass the result of a failed entry lookup.
	if (e == nullptr)
		return nullptr;
	for (struct ip_mship *b = chain; b != nullptr; b = b->ims_next)
		for (int i = 0; i < b->ims_nslots; i++)
			if (b->ims_slot[i] == e) {
				*blk = b;
				return &b->ims_slot[i];
			}
	return nullptr;
}

// Puts an entry into the first block with room, or into a new block at the head of the chain. The
// caller has already joined the group and must undo that if this fails.
int ip_mship_store(const struct ip_mship_family *f, void **chainp, void *e)
{
	auto *chain = static_cast<struct ip_mship *>(*chainp);
	struct ip_mship *b = chain;
	while (b != nullptr && b->ims_nmembers >= IP_MSHIP_SLOTS)
		b = b->ims_next;
	if (b == nullptr) {
		b = static_cast<struct ip_mship *>(malloc(sizeof(*b), f->mtype, M_NOWAIT | M_ZERO));
		if (b == nullptr)
			b = static_cast<struct ip_mship *>(malloc(sizeof(*b), f->mtype, M_WAITOK | M_ZERO));
		if (b == nullptr)
			return ENOBUFS;
		b->ims_next = chain;
		*chainp = b;
	}
	int at = -1;
	// ims_nslots is one past the highest slot in use and ims_nmembers counts the filled ones. When
	// equal there are no holes and the entry goes at the end; with 3 slots and 2 members one of
	// the first three is free and is reused.
	if (b->ims_nslots == b->ims_nmembers) {
		at = b->ims_nslots++;
	} else {
		for (int i = 0; i < b->ims_nslots && at < 0; i++)
			if (b->ims_slot[i] == nullptr)
				at = i;
		// The counts promised a hole but none was found, so the block's bookkeeping is broken.
		if (at < 0)
			panic("%s add group", f->setfn);
	}
	b->ims_slot[at] = e;
	b->ims_nmembers++;
	if (*f->logs)
		log(LOG_DEBUG, "%s: %s MG - ADD n_membership=%d", f->setfn, f->tag, b->ims_nmembers);
	return 0;
}

// Leaves the group first, while the slot still holds the entry, then clears the slot.
void ip_mship_release(const struct ip_mship_family *f, void **chainp, struct ip_mship *b, void **slot)
{
	f->leave(*slot);
	*slot = nullptr;
	b->ims_nmembers--;
	// Trailing holes are trimmed to keep ims_nslots one past the last filled slot. With slots A,
	// empty, C, releasing C takes the count from 3 to 1.
	while (b->ims_nslots > 0 && b->ims_slot[b->ims_nslots - 1] == nullptr)
		b->ims_nslots--;
	if (*f->logs)
		log(LOG_DEBUG, "%s: %s MG - DROP n_membership=%d\n", f->setfn, f->tag, b->ims_nmembers);
	if (b->ims_nslots != 0)
		return;
	// No slots left means no members left: the block is unlinked through the pointer that leads to
	// it, which may be the chain head itself, and then freed.
	for (auto **pp = reinterpret_cast<struct ip_mship **>(chainp); *pp != nullptr; pp = &(*pp)->ims_next)
		if (*pp == b) {
			*pp = b->ims_next;
			break;
		}
	free(b, f->mtype);
}

// Leaves every group still held and frees all blocks. The caller's chain pointer is not cleared,
// so it must not be used again.
void ip_mship_free(const struct ip_mship_family *f, struct ip_mship *chain)
{
	while (chain != nullptr) {
		struct ip_mship *b = chain;
		// The next block is read before this one is freed.
		chain = b->ims_next;
		if (*f->logs)
			log(LOG_DEBUG, "%s: %s MG %c DROP proc=%s,%d max_members=%d n_members=%d\n", f->freefn, f->tag,
			    in_mgroup_role(), in_cur_comm(), in_cur_pid(), b->ims_nslots, b->ims_nmembers);
		for (int i = 0; i < b->ims_nslots; i++)
			if (b->ims_slot[i] != nullptr)
				f->leave(b->ims_slot[i]);
		free(b, f->mtype);
	}
}

void ip_freemoptions(struct ip_mship *chain) { ip_mship_free(&ip_mships, chain); }

// Entry point for level 0 options. A request that is neither a get nor a set succeeds without
// doing anything.
int ip_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct inpcb *inp = sotoinpcb(so);
	if (sopt->sopt_level != IPPROTO_IP || inp == nullptr)
		return EINVAL;
	if (sopt->sopt_dir == SOPT_SET)
		return setopt(inp, sopt);
	if (sopt->sopt_dir == SOPT_GET)
		return getopt(inp, sopt);
	return 0;
}
