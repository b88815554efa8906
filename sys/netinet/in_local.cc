// Local next hops of IPv4: one per address value and route table, shared
// by every interface address with that value and counted by its owners;
// each stands on a host route of the table and carries an address record
// of the table's local family. Also the output routines of receive and
// reject next hops.
#include "sys/mbuf.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Keeps at most one local next hop for an address value in a table's tree, and delivers, drops or
// answers packets that reach receive and reject next hops. in_nhlocal_generic looks the address up
// in the tree and either adds an owner to what it finds or builds next hop, address record, host
// route and tree entry together. in_nhfree gives one reference back, and the last one takes the
// whole set down. The receive routines end in in_local_deliver, while the reject ones turn a
// received packet into an ICMP error. in_src_rtlookup stands apart and follows next hops that lead
// from one route table to another.
MALLOC_DEFINE(M_IFA_LIST, "ifa_list", "owners of local next hops");

uint64_t in_local_delivered;

namespace {

// A null owner is allowed: it marks a holder that is no interface address, which
// in_nhlocal_local_owned looks for.
struct ifa_list {
	struct ifa_t *owner;
	struct ifa_list *next;
};

} // namespace

struct in_nhlocal_t {
	// Must stay the first member: as_local and in_nhlocal_generic cast between the common next hop
	// and this structure.
	struct rnh_t lnh;
	struct sockaddr_in lnh_sin;
	struct patnode lnh_node;           // in the table's local next-hop tree
	uint8_t lnh_key[4];                // follows the node
	struct in_ifaddr *lnh_ifa;         // the internal address record
	struct ifa_list *lnh_owners;
	// Starts at 1 and grows by one with each sharer; in_nhfree tears the next hop down when it is
	// called with fewer than 2 left.
	uint32_t lnh_refs;
};

namespace {

PATNODE_TO_STRUCT(node_to_lnh, struct in_nhlocal_t, lnh_node)

struct in_nhlocal_t *as_local(struct rnh_t *nh)
{
	// The size is tested as well as the type, so a next hop allocated smaller is not read past its
	// end.
	return nh != nullptr && nh->rnh_type == IN_NH_LOCAL && nh->rnh_size >= sizeof(struct in_nhlocal_t)
	    ? reinterpret_cast<struct in_nhlocal_t *>(nh)
	    : nullptr;
}

// Most significant byte first, the order the tree and the route table share: 0x0a000001 becomes 0a
// 00 00 01, that is 10.0.0.1.
void key_of(uint32_t addr, uint8_t key[4]) { be32enc(key, addr); }

struct iff_t *local_family(uint16_t tid)
{
	struct ifl_t *l = ifl_local_find(tid);
	return l != nullptr ? iff_find(l, AF_INET_FAMILY) : nullptr;
}

void owners_free(struct in_nhlocal_t *l)
{
	while (l->lnh_owners != nullptr) {
		struct ifa_list *e = l->lnh_owners;
		l->lnh_owners = e->next;
		free(e, M_IFA_LIST);
	}
}

// The output routine a local next hop gets from in_nhlocal: the packet is
// delivered to this system.
int local_output(struct rnh_t *nh, void *m, int flags) { return in_local_deliver(nh, m, flags); }

} // namespace

int in_local_deliver(struct rnh_t *nh, void *m, int flags)
{
	if (m == nullptr)
		return 0;
	in_local_delivered++;
	return ip_input(nh, m, flags);
}

int in_nh_scope(const struct iff_t *iff, int class3)
{
	return class3 ? RNH_SCOPE_PRIVATE_IRI : rt_iff_scope(iff);
}

int in_nhlocal(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner, int class3)
{
	return in_nhlocal_generic(addr, iff, out, owner, null_ifl_idx, local_output, 0, IN_RTF_LOCAL, class3);
}

// iff supplies only the route table and the scope; the next hop and its record belong to the
// table's local family. *out is null on any error after the first test. When the address already
// has a next hop, the output, flags, scope and ifl_index of this call are not applied: those of
// the first request stay.
int in_nhlocal_generic(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner,
    uint32_t ifl_index, in_output_t output, uint16_t nh_flags, uint32_t rt_flags, int class3)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (iff == nullptr)
		return ENOENT;
	uint16_t tid = iff->iff_rtbid;
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, tid);
	if (rtb == nullptr)
		return ENOENT;
	struct in_rtb_state *t = in_rtb_state_get(tid, true);
	if (t == nullptr)
		return ENOMEM;
	uint8_t key[4];
	key_of(addr, key);

	// Shared: one more owner.
	if (struct in_nhlocal_t *l = node_to_lnh(patricia_get(&t->lnh_root, 4, key))) {
		// Allocated before the count moves, so a failure leaves the shared next hop as it was.
		auto *e = static_cast<struct ifa_list *>(malloc(sizeof(struct ifa_list), M_IFA_LIST, M_NOWAIT | M_ZERO));
		if (e == nullptr)
			return ENOMEM;
		e->owner = owner;
		e->next = l->lnh_owners;
		l->lnh_owners = e;
		l->lnh_refs++;
		*out = &l->lnh;
		return 0;
	}

	struct iff_t *lf = local_family(tid);
	if (lf == nullptr) {
		log(LOG_ERR, "%s(): local iff not found for route table %u\n", "in_nhlocal_generic", (unsigned)tid);
		return ENOENT;
	}
	struct in_ifaddr *rec = in_ifaddr_alloc(lf);
	auto *ow = static_cast<struct ifa_list *>(malloc(sizeof(struct ifa_list), M_IFA_LIST, M_NOWAIT | M_ZERO));
	// The next hop is allocated last and only if both others exist, so one null test covers three
	// failures and the cleanup has no next hop to undo.
	struct rnh_t *nh = rec != nullptr && ow != nullptr
	    ? rnh_alloc2(sizeof(struct in_nhlocal_t), ifa_addi_nhindex(IFA_NH_LOCAL), in_nh_scope(iff, class3))
	    : nullptr;
	if (nh == nullptr) {
		free(rec, M_IFADDR);
		free(ow, M_IFA_LIST);
		return ENOMEM;
	}
	auto *l = reinterpret_cast<struct in_nhlocal_t *>(nh);
	nh->rnh_type = IN_NH_LOCAL;
	nh->rnh_af = AF_INET_FAMILY;
	nh->rnh_iff = lf;
	nh->rnh_output = output;
	nh->rnh_flags = nh_flags;
	nh->rnh_rtb_index = tid;
	nh->rnh_ifl_index = ifl_index;
	l->lnh_sin.sin_len = sizeof(struct sockaddr_in);
	l->lnh_sin.sin_family = AF_INET_FAMILY;
	memcpy(&l->lnh_sin.sin_addr, key, 4);
	// Points into the next hop itself, so the socket address lives exactly as long as its user.
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&l->lnh_sin);
	memcpy(l->lnh_key, key, 4);
	l->lnh_ifa = rec;
	l->lnh_refs = 1;
	// Record and next hop point at each other; in_nhfree panics when this back pointer no longer
	// matches.
	rec->ia_ifa.ifa_nh[IFA_NH_LOCAL] = nh;
	rec->ia_ifa.ifa_rtbid = tid;
	rec->ia_plen = 32;
	nh->rnh_llinfo = &rec->ia_ifa;

	// Until the attach succeeds the next hop is released with rnh_free; after it, in_nh_route_drop
	// has to undo it.
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		free(rec, M_IFADDR);
		free(ow, M_IFA_LIST);
		return ENOMEM;
	}
	nh->rnh_rt = rt_add(rtb, 32, key, 0, RTT_IF, ifl_index, rt_flags, nh, nullptr);
	// The node needs its key length, 4 bytes, before it can be added. If the route failed, the
	// test below stops before patricia_add.
	patricia_node_init_length(&l->lnh_node, 4);
	if (nh->rnh_rt == nullptr || !patricia_add(&t->lnh_root, &l->lnh_node)) {
		in_nh_route_drop(rtb, nh);
		free(rec, M_IFADDR);
		free(ow, M_IFA_LIST);
		return ENOMEM;
	}
	// Linked only once nothing can fail any more, which is why the error paths above free ow
	// directly.
	ow->owner = owner;
	l->lnh_owners = ow;
	(void)in_ifaadd(lf, &rec->ia_ifa);
	ifal_attached(&rec->ia_ifa);
	*out = nh;
	return 0;
}

void in_nhfree(struct rnh_t *nh, struct iff_t *iff, const struct ifa_t *owner)
{
	struct in_nhlocal_t *l = as_local(nh);
	if (l == nullptr)
		return;
	if (l->lnh_refs < 2) {
		struct in_ifaddr *rec = l->lnh_ifa;
		// Checked before anything is taken apart, as a wrong record freed here would belong to
		// some other next hop.
		if (rec == nullptr || rec->ia_ifa.ifa_nh[IFA_NH_LOCAL] != nh)
			panic("in_nhfree()- ifa/rnh mismatch?");
		ifal_detaching(&rec->ia_ifa);
		struct rtb *rtb = rt_table_get(AF_INET_FAMILY, nh->rnh_rtb_index);
		struct in_rtb_state *t = in_rtb_state_get(nh->rnh_rtb_index, false);
		if (rtb == nullptr || t == nullptr)
			panic("rtb");
		// Out of the tree first, so that in_nhlocal_find cannot return a next hop that is being
		// dismantled.
		if (!patricia_delete(&t->lnh_root, &l->lnh_node))
			panic("in_nhfree not in tree");
		if (rec->ia_ifa.ifa_iff != nullptr)
			(void)in_ifadelete(rec->ia_ifa.ifa_iff, &rec->ia_ifa);
		// Both pointers to the record are cleared before it is freed, because the next hop itself
		// is let go only at the end.
		l->lnh_ifa = nullptr;
		nh->rnh_llinfo = nullptr;
		free(rec, M_IFADDR);
		// l is the same memory as nh, so its owner list and count are dealt with before
		// in_nh_route_drop lets go of it.
		owners_free(l);
		l->lnh_refs = 0;
		in_nh_route_drop(rtb, nh);
		return;
	}
	l->lnh_refs--;
	// Walking by the address of the link unlinks the head like any other entry. An entry with a
	// null owner goes only when iff is the next hop's own local family.
	for (struct ifa_list **pp = &l->lnh_owners; *pp != nullptr; pp = &(*pp)->next) {
		struct ifa_list *e = *pp;
		// Its own entry: another address of the same family may share the
		// value, and an owner that went is never read.
		if (e->owner == owner && (owner != nullptr || iff == nh->rnh_iff)) {
			*pp = e->next;
			free(e, M_IFA_LIST);
			// One call gives back one reference, so one entry goes even if the same owner is
			// listed twice.
			break;
		}
	}
}

bool in_nhlocal_local_owned(const struct rnh_t *nh)
{
	const struct in_nhlocal_t *l = as_local(const_cast<struct rnh_t *>(nh));
	if (l == nullptr)
		return false;
	for (const struct ifa_list *e = l->lnh_owners; e != nullptr; e = e->next)
		if (e->owner == nullptr)
			return true;
	return false;
}

uint32_t in_nhlocal_refs(const struct rnh_t *nh)
{
	const struct in_nhlocal_t *l = as_local(const_cast<struct rnh_t *>(nh));
	return l != nullptr ? l->lnh_refs : 0;
}

// Takes no reference: the result is good only while some owner still holds the next hop.
struct rnh_t *in_nhlocal_find(uint16_t rtbid, uint32_t addr)
{
	struct in_rtb_state *t = in_rtb_state_get(rtbid, false);
	uint8_t key[4];
	key_of(addr, key);
	struct in_nhlocal_t *l = t != nullptr ? node_to_lnh(patricia_get(&t->lnh_root, 4, key)) : nullptr;
	return l != nullptr ? &l->lnh : nullptr;
}

int in_recv_output(struct rnh_t *nh, void *m, int flags)
{
	if (m == nullptr)
		return EADDRNOTAVAIL;
	// Bit 0 marks a packet that was received. Without it the packet is freed here and the caller
	// gets the error.
	if (!(flags & 1)) {
		m_freem(static_cast<struct mbuf *>(m));
		return EADDRNOTAVAIL;
	}
	return in_local_deliver(nh, m, flags);
}

int in_recv_nh_output(struct rnh_t *nh, void *m, int flags)
{
	// The caller's flags are ignored: a nonzero receive index gives 1, anything else 2. A null
	// packet also gives 2 and is caught by in_recv_output.
	auto *mb = static_cast<struct mbuf *>(m);
	return in_recv_output(nh, m, mb != nullptr && mb->m_pkthdr.rcvidx != 0 ? 1 : 2);
}

int in_reject_nh_output(struct rnh_t *nh, void *m, int flags)
{
	auto *mb = static_cast<struct mbuf *>(m);
	return in_reject_output(nh, m, mb != nullptr && mb->m_pkthdr.rcvidx != 0 ? 1 : 2);
}

int in_reject_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	if (m == nullptr)
		return EHOSTUNREACH;
	uint8_t ttl = 0;
	// No ICMP error for a packet of this system's own, a link-layer broadcast or one too short for
	// an IP header; these are only freed.
	if (!(flags & 1) || (m->m_flags & M_L2_BCAST) || m->m_pkthdr.len < (int)sizeof(struct ip)) {
		m_freem(m);
		return EHOSTUNREACH;
	}
	// Copied out rather than read in place, since the length test covers the whole packet and not
	// its first mbuf.
	m_copydata(m, __builtin_offsetof(struct ip, ip_ttl), 1, &ttl);
	// An expiring packet is reported as such before the reject counts: TTL 1 gives time exceeded,
	// TTL 2 gives unreachable.
	if (ttl < 2)
		icmp_error(m, ICMP_TIMXCEED, ICMP_TIMXCEED_INTRANS, 0, 0, nullptr, 0);
	else
		icmp_error(m, ICMP_UNREACH,
		    nh != nullptr && nh->rnh_type == IN_NH_REJECT_ADMIN ? ICMP_UNREACH_FILTER_PROHIB : ICMP_UNREACH_HOST, 0,
		    0, nullptr, 0);
	return EHOSTUNREACH;
}

// Returns the first match whose next hop is not a table. With stay set, a result reached through
// another table counts only if its interface belongs to rtb; otherwise the route in rtb that led
// away is returned. For example, if rtb 0 points to table 5 and the match there leaves by an
// interface of table 5, stay gives table 0's route.
struct rtentry *in_src_rtlookup(int mode, struct in_addr addr, uint32_t ifl_index, struct rtb *rtb, int stay)
{
	struct rtb *cur = rtb;
	struct rtentry *first = nullptr;
	// The bound ends loops over several tables, such as A to B to A, which the same-table test
	// below does not see; the result is then null.
	for (int round = 0; round < IN_SRC_RTLOOKUP_ROUNDS && cur != nullptr; round++) {
		struct rtentry *rt = ip_rtmatch(mode, addr, ifl_index, cur);
		if (rt == nullptr)
			return nullptr;
		struct rnh_t *nh = rt->rt_nh;
		if (nh == nullptr || nh->rnh_type != RNH_TABLE) {
			if (!stay || nh == nullptr || first == nullptr)
				return rt;
			struct rtb *fam = nh->rnh_iff != nullptr ? ip_iff_rtb(nh->rnh_iff) : cur;
			return fam != nullptr && fam != rtb ? first : rt;
		}
		if (first == nullptr)
			first = rt;
		struct rtb *next = rnh_table_target(nh);
		if (next == cur) {
			uint32_t a = be32dec(&addr);
			log(LOG_ERR, "%s(): table nexthop for %u.%u.%u.%u pointing to same table (id %u)\n", "in_src_rtlookup",
			    a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, rtb != nullptr ? (unsigned)rtb->rtb_id : 0u);
			return nullptr;
		}
		cur = next;
	}
	return nullptr;
}
