// IPv6 interface addresses: the address check, the ordered address list
// of a family with its primary mark, the request decoding, the local next
// hops shared per address and table, and source selection.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "schema/ifinfo.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Holds each inet6 family's addresses in a sorted list and keeps two choices over it: the family's
// primary and the routing table's primary, whose address is the table's default source.
// in6_ifareq_decode turns a request into a plain record; in6_ifaadd and in6_ifadelete then change
// the list and finish in set_primary, which renews the family mark first and the table mark after
// it. Local next hops live in one global list with reference counts, taken by in6_nhlocal and
// dropped by in6_nhfree. in6_getsrc and in6_primary read those lists and marks to choose a source,
// so a list change has to end in set_primary.
struct in6_addr special_linklocal;
// Nonzero lets in6_getsrc fall back on a deprecated address when no other address of the family
// reaches the destination's scope.
int ip6_use_deprecated = 1;
// Follows the default address of table 0: set_table_primary rewrites it on each move of that
// table's primary, and it is :: while there is none.
struct sockaddr_in6 dum_sin6_default_local = { sizeof(struct sockaddr_in6), AF_INET6_FAMILY, 0, 0, {}, 0 };

namespace {

// A local next hop: the common part, its socket address, the table's
// address record of the local family and the owners.
struct in6_nhlocal_t {
	// Has to stay the first member: as_local and in6_nhlocal cast between rnh_t and this record.
	struct rnh_t lnh;
	struct sockaddr_in6 lnh_sin6;
	// Made and freed together with the next hop. Its IFA_NH_LOCAL slot points back here, and
	// in6_nhfree panics when the two disagree.
	struct in6_ifa *lnh_ifa;
	struct in6_nhlocal_t *lnh_next;    // every local next hop of the family
	// Starts at 1; in6_nhlocal adds one per further taker, and the in6_nhfree that finds 1 tears
	// the record down.
	uint32_t lnh_refs;
	uint32_t lnh_magic;                // IN6_NHLOCAL_MAGIC while on the list
};

constexpr uint32_t IN6_NHLOCAL_MAGIC = 0x6c6f6336;

// One list for all tables, newest first and in no address order, so lookups compare the table
// index too and ordered walks have to scan it whole.
struct in6_nhlocal_t *locals;

// Known by its mark, not by its kind or family: a composite's hints may
// retag a member's family, and the daemon's delete may turn it into a
// discard, and the record must still be found and freed as ours.
struct in6_nhlocal_t *as_local(struct rnh_t *nh)
{
	// The size is tested before the mark is read, because lnh_magic lies beyond the end of a plain
	// rnh_t.
	if (nh == nullptr || nh->rnh_size < sizeof(struct in6_nhlocal_t))
		return nullptr;
	auto *l = reinterpret_cast<struct in6_nhlocal_t *>(nh);
	return l->lnh_magic == IN6_NHLOCAL_MAGIC ? l : nullptr;
}

// The next hop slot, not the address bytes, tells whether a record has a local address;
// in6_ifagetnext fills the slot of its search key for this reason.
bool has_local(const struct ifa_t *ifa) { return ifa->ifa_nh[IFA_NH_LOCAL] != nullptr; }

// Eligible for a mark: not a virtual address that may not be chosen.
bool eligible(const struct ifa_t *ifa)
{
	return !(ifa->ifa_flags & IFAF_VIRTUAL) || (ifa->ifa_flags & IFAF_VIRTUAL_SELECTABLE);
}

// List order: by local address (none first), then destination (none first).
int ifa_cmp(const struct in6_ifa *a, const struct in6_ifa *b)
{
	bool la = has_local(&a->ia6_ifa), lb = has_local(&b->ia6_ifa);
	if (la != lb)
		return la ? 1 : -1;
	// Addresses are in network byte order, so memcmp gives numeric order: 2001:db8::1 sorts before
	// 2001:db8::5, and both before fe80::1.
	if (int c = memcmp(&a->ia6_addr, &b->ia6_addr, 16))
		return c;
	if ((a->ia6_dlen != 0) != (b->ia6_dlen != 0))
		return a->ia6_dlen != 0 ? 1 : -1;
	if (int c = memcmp(&a->ia6_dst, &b->ia6_dst, 16))
		return c;
	// The last tie-break: 2001:db8::/32 comes before 2001:db8::/64. A result of 0 means the same
	// address and destination, which in6_ifaadd treats as a duplicate.
	return (int)a->ia6_dlen - (int)b->ia6_dlen;
}

// A family with nothing but link-local or loopback addresses therefore has no primary, and
// iff_primary_ifa stays null.
bool primary_candidate(const struct in6_ifa *ia)
{
	return eligible(&ia->ia6_ifa) && has_local(&ia->ia6_ifa) && !in6_is_linklocal(&ia->ia6_addr) &&
	    !in6_is_loopback(&ia->ia6_addr);
}

// The family primary by the invariant: the first candidate with
// IFAF_PRIMARY, else the first candidate.
struct ifa_t *choose_primary(struct iff_t *iff)
{
	struct ifa_t *first = nullptr;
	// The list is sorted, so the default is the lowest candidate. With 2001:db8::1 and
	// 2001:db8::5, ::1 is chosen, unless ::5 alone carries IFAF_PRIMARY; the walk goes on past the
	// first candidate to find such a mark.
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		if (!primary_candidate(ifatoia6(e)))
			continue;
		if (e->ifa_flags & IFAF_PRIMARY)
			return e;
		if (first == nullptr)
			first = e;
	}
	return first;
}

struct in6_rtb_ctx *ctx_of(const struct iff_t *iff)
{
	return in6_rtb_ctx_of(rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid));
}

// Gives 0 for a record without a family or unit, which compares as the lowest index in
// consider_table_primary.
uint32_t ifl_index_of(const struct ifa_t *ifa)
{
	const struct iff_t *f = ifa->ifa_iff;
	return f != nullptr && f->iff_ifl != nullptr ? f->iff_ifl->ifl_index : 0;
}

// The table primary moves to ia (none: the default local address is ::);
// the one that loses the mark is reported unless it is going.
void set_table_primary(struct in6_rtb_ctx *t, uint16_t tid, struct in6_ifa *ia, const struct ifa_t *going)
{
	struct in6_ifa *old = t->primary;
	if (old != nullptr && old != ia) {
		old->ia6_ifa.ifa_flags &= (uint16_t)~IFAF_TABLE_PRIMARY;
		// A record being unlinked loses its mark silently, since its removal is announced by
		// in6_ifadelete through ifa_detaching.
		if (&old->ia6_ifa != going)
			ifa_changed_secondary(&old->ia6_ifa);
	}
	t->primary = ia;
	// Cached for consider_table_primary, which does not let another unit's family take the mark
	// from a loopback holder by index.
	t->primary_on_lo = ia != nullptr && in_iff_on_lodev(ia->ia6_ifa.ifa_iff);
	// Cleared before the test, so that a null ia leaves :: as the default address.
	t->defaddr.sin6_addr = {};
	if (ia != nullptr) {
		ia->ia6_ifa.ifa_flags |= IFAF_TABLE_PRIMARY;
		t->defaddr.sin6_addr = ia->ia6_addr;
	}
	if (tid == 0)
		dum_sin6_default_local.sin6_addr = t->defaddr.sin6_addr;
}

// A new family primary may take over the table's: always from none, on
// the loopback device or from its own family; never from a loopback
// one; else when its unit's index is not above the holder's.
void consider_table_primary(struct iff_t *iff, struct ifa_t *now)
{
	struct in6_rtb_ctx *t = ctx_of(iff);
	if (t == nullptr)
		return;
	struct in6_ifa *tp = t->primary;
	// With the holder on unit index 70, a new primary on unit 65 or 70 takes over and one on unit
	// 80 does not. The test for the same family comes before the loopback test, so a family can
	// always replace its own record.
	bool take = tp == nullptr || in_iff_on_lodev(iff) || tp->ia6_ifa.ifa_iff == iff ||
	    (!t->primary_on_lo && ifl_index_of(now) <= ifl_index_of(&tp->ia6_ifa));
	if (take)
		set_table_primary(t, iff->iff_rtbid, ifatoia6(now), nullptr);
}

// After the table primary lost its mark: the family's primary, else the
// first family of the table in unit order whose device has an index.
struct in6_ifa *table_fallback(struct iff_t *iff)
{
	// set_primary has stored the family's new primary by now, so a replacement in the same family
	// wins over other units.
	if (iff->iff_primary_ifa != nullptr)
		return ifatoia6(iff->iff_primary_ifa);
	// The test for idx != 0 ends the loop when the largest index is the top of the 32-bit range
	// and the counter wraps.
	for (uint32_t idx = 1; idx <= if_platform()->ifl_max_index && idx != 0; idx++) {
		struct iff_t *f = iff_get_by_index(AF_INET6_FAMILY, idx);
		if (f == nullptr || f == iff || f->iff_rtbid != iff->iff_rtbid || f->iff_primary_ifa == nullptr)
			continue;
		if (f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr && f->iff_ifl->ifl_dev->ifd_index != 0)
			return ifatoia6(f->iff_primary_ifa);
	}
	return nullptr;
}

// The family primary by the invariant; the table primary follows a
// family primary that changed. going: the record being unlinked.
void set_primary(struct iff_t *iff, const struct ifa_t *going = nullptr)
{
	// Recomputes from the whole list, so calling it again with nothing changed moves no mark and
	// sends no report.
	struct ifa_t *now = choose_primary(iff), *old = iff->iff_primary_ifa;
	if (now != old) {
		if (old != nullptr) {
			old->ifa_flags &= (uint16_t)~IFAF_CURRENT_PRIMARY;
			ifa_changed_secondary(old);
		}
		if (now != nullptr)
			now->ifa_flags |= IFAF_CURRENT_PRIMARY;
		// Stored before the table step, because table_fallback reads it.
		iff->iff_primary_ifa = now;
	}
	struct in6_rtb_ctx *t = ctx_of(iff);
	if (t == nullptr)
		return;
	const struct ifa_t *tp = t->primary != nullptr ? &t->primary->ia6_ifa : nullptr;
	// The table primary is replaced only if this family held it and the record lost its place.
	// in6_ifadelete clears iff_primary_ifa beforehand, which leaves old null, so a deleted holder
	// is recognised by going alone.
	if (tp != nullptr && tp->ifa_iff == iff && (tp == going || tp == old) && tp != now)
		set_table_primary(t, iff->iff_rtbid, table_fallback(iff), going);
	else if (now != nullptr && now != old)
		consider_table_primary(iff, now);
}

// The inet6 family on the table's local unit, which will own the table's local next hops; null
// when either is absent, and in6_nhlocal then fails with ENOENT.
struct iff_t *local_family(uint16_t tid)
{
	struct ifl_t *l = ifl_local_find(tid);
	return l != nullptr ? iff_find(l, AF_INET6_FAMILY) : nullptr;
}

// Table next hops followed in a row at most.
constexpr int IN6_TABLE_HOPS = 16;
constexpr uint8_t MPLS_FAMILY = 37;

// Next hops whose sends take the table's default local address: not the
// delivering and group kinds, not an indirect one over a multicast next
// hop, not a multicast route's resolve next hop.
bool forwarding_nh(struct rnh_t *nh)
{
	if (nh->rnh_type >= IN_NH_LOCAL && nh->rnh_type <= 14)
		return false;
	if (nh->rnh_type == RNH_INDR) {
		struct rnh_t *f = rnhindr_get_fwdnh(nh);
		if (f != nullptr && f->rnh_type == RNH_MULTIRT)
			return false;
	}
	// The first key byte is fully significant only from /8 on, so ff00::/8 and longer multicast
	// routes are excluded while a resolve next hop on ::/0 still counts as forwarding.
	if (nh->rnh_type == RNH_RESOLVE && nh->rnh_rt != nullptr && nh->rnh_rt->rt_plen >= 8 &&
	    rt_key(nh->rnh_rt)[0] == 0xff)
		return false;
	return true;
}

// An address that may be a source towards dst: ready, of a scope not
// below dst's.
const struct in6_addr *usable(const struct in6_ifa *ia, const struct in6_addr *dst)
{
	// Tentative and duplicated addresses are refused, deprecated ones are not. A null dst skips
	// the scope test; a link-local address is refused for a global dst.
	if (ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED))
		return nullptr;
	if (dst != nullptr && scope6_in6_cmp_scope(&ia->ia6_addr, dst) < 0)
		return nullptr;
	return &ia->ia6_addr;
}

// Zeroes the address first, so an absent prefix yields length 0 and ::, the form that the rest of
// the code reads as "not given".
bool take_prefix(const prefix_rec &p, uint16_t *len, struct in6_addr *a)
{
	*a = {};
	return ifa_msg_prefix(p, 128, a->s6_addr, 16, len);
}

void mask_to(struct in6_addr *a, uint16_t len)
{
	for (int i = 0; i < 16; i++) {
		// keep is the number of prefix bits left for this byte. For len 60, byte 6 has 12 and
		// stays whole, byte 7 has 4 and is masked with 0xf0, and byte 8 has -4 and becomes 0.
		int keep = (int)len - 8 * i;
		a->s6_addr[i] &= keep >= 8 ? 0xff : keep <= 0 ? 0 : (uint8_t)(0xff << (8 - keep));
	}
}

} // namespace

// May return null, as the allocation does not wait. The zeroed record starts with no next hops,
// group or state bits.
struct in6_ifa *in6_ifa_alloc(void)
{
	return static_cast<struct in6_ifa *>(malloc(sizeof(struct in6_ifa), M_IFADDR, M_NOWAIT | M_ZERO));
}

// Accepts null. The two side buffers belong to the record and go with it; the next hops in ifa_nh
// are not released here and have to be dealt with by the caller.
void in6_ifa_free(struct in6_ifa *ia)
{
	if (ia != nullptr && ia->ia6_snd_params != nullptr)
		free(ia->ia6_snd_params, M_RTDATA);
	if (ia != nullptr && ia->ia6_vmac != nullptr)
		free(ia->ia6_vmac, M_RTDATA);
	free(ia, M_IFADDR);
}

// MAC 00:11:22:33:44:55 gives fe80::211:22ff:fe33:4455: ff:fe goes between the two halves of the
// MAC, and 0x02 is set in its first byte.
void in6_linklocal_from_mac(const uint8_t mac[6], struct in6_addr *out)
{
	*out = {};
	out->s6_addr[0] = 0xfe;
	out->s6_addr[1] = 0x80;
	out->s6_addr[8] = (uint8_t)(mac[0] | 0x02);
	out->s6_addr[9] = mac[1];
	out->s6_addr[10] = mac[2];
	out->s6_addr[11] = 0xff;
	out->s6_addr[12] = 0xfe;
	out->s6_addr[13] = mac[3];
	out->s6_addr[14] = mac[4];
	out->s6_addr[15] = mac[5];
}

// A length of 0 means that the address was not given. Returns 0 when the pair fits the interface
// class, EDESTADDRREQ when a needed address is missing and EADDRNOTAVAIL when one is unfit.
// existing is the record being changed, or null for an add.
int in6_chkaddrs(int ifclass, const struct in6_ifa *existing, uint16_t subnet_len, uint16_t dlen,
    const struct in6_addr *dst, uint16_t llen, const struct in6_addr *local, int allow_loopback)
{
	if (llen != 0) {
		// A local address is a host address, so its length has to be 128; the prefix length
		// belongs to dst.
		if (llen != 128 || in6_is_unspecified(local) || in6_is_multicast(local) ||
		    (in6_is_loopback(local) && !allow_loopback))
			return EADDRNOTAVAIL;
	}
	if (dlen != 0) {
		// The all-zero address is refused only at full length, so ::/0 passes this step and is
		// left to the class rules below.
		if (dlen > 128 || in6_is_multicast(dst) ||
		    (dlen == 128 && (in6_is_unspecified(dst) || in6_is_loopback(dst))))
			return EADDRNOTAVAIL;
	}
	bool existing_dst = existing != nullptr && existing->ia6_dlen != 0;
	switch (ifclass) {
	case IN6_IFCLASS_BCAST:
		if (llen == 0 || dlen == 0)
			return EDESTADDRREQ;
		// The destination is the on-link prefix and has to cover the local address: 2001:db8::1
		// fits 2001:db8::/64 but not 2001:db8:0:1::/64.
		if (dlen == 128 || (subnet_len != 0 && subnet_len != dlen) || !in6_prefix_match(local, dst, dlen))
			return EADDRNOTAVAIL;
		// A change may not alter the prefix length of an address that has one.
		if (existing_dst && existing->ia6_dlen != dlen)
			return EADDRNOTAVAIL;
		return 0;
	case IN6_IFCLASS_P2P: {
		if (dlen > 0 && dlen < 128) {
			// A point-to-point prefix may have no bits below its length: 2001:db8::1/64 masks to
			// 2001:db8::, differs from what was given and is refused.
			struct in6_addr m = *dst;
			mask_to(&m, dlen);
			if (!in6_equal(&m, dst) || (llen != 0 && !in6_prefix_match(local, dst, dlen)))
				return EADDRNOTAVAIL;
		}
		if (llen == 0 && dlen == 0)
			return EDESTADDRREQ;
		// Both ends are known and a real subnet length was given, so the two have to lie in one
		// subnet of that length.
		if (subnet_len != 0 && subnet_len != 128 && llen != 0 && dlen != 0 &&
		    !in6_prefix_match(local, dst, subnet_len))
			return EADDRNOTAVAIL;
		if (existing_dst && dlen != 0 && existing->ia6_dlen != dlen)
			return EADDRNOTAVAIL;
		return 0;
	}
	case IN6_IFCLASS_HOST:
		if (dlen != 0 && dlen != 128)
			return EADDRNOTAVAIL;
		if (llen == 0 && dlen == 0)
			return EDESTADDRREQ;
		// A host address is its own destination, so when both are given they have to be equal.
		if (llen != 0 && dlen != 0 && !in6_equal(local, dst))
			return EADDRNOTAVAIL;
		return 0;
	default:
		panic("in6_chkaddrs bad ifclass");
	}
}

// Links the record in and returns it if it became preferred, else null. Its addresses and next
// hops have to be filled in before the call, as the sort order, the group and the marks are taken
// from them. The caller also has to rule out duplicates, because one panics here.
struct ifa_t *in6_ifaadd(struct iff_t *iff, struct ifa_t *ifa)
{
	struct in6_ifa *ia = ifatoia6(ifa);
	ifa->ifa_iff = iff;
	ifa->ifa_rtbid = iff->iff_rtbid;
	struct ifa_t **pp = &iff->iff_addrs;
	struct in6_ifa *group = nullptr;
	while (*pp != nullptr) {
		struct in6_ifa *e = ifatoia6(*pp);
		int c = ifa_cmp(ia, e);
		if (c == 0)
			panic("in6_ifaadd duplicate");
		if (c < 0)
			break;
		// Records that share a destination next hop form a group; the first sharer met on the walk
		// gives the new record its group.
		if (group == nullptr && ifa->ifa_nh[IFA_NH_DEST] != nullptr && e->ia6_ifa.ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST])
			group = e;
		pp = &(*pp)->ifa_next;
	}
	ifa->ifa_next = *pp;
	*pp = ifa;
	struct ifa_t *result = nullptr;
	if (group == nullptr) {
		ia->ia6_group = ia;
		// A record that starts a group becomes its preferred one if it has a destination and may
		// be chosen.
		if (ia->ia6_dlen != 0 && eligible(ifa)) {
			ifa->ifa_flags |= IFAF_CURRENT_PREFERRED;
			result = ifa;
		}
	} else {
		// Points straight at the head, so a group is one level deep and members can be compared by
		// this pointer alone.
		ia->ia6_group = group->ia6_group != nullptr ? group->ia6_group : group;
	}
	// Runs after the record is linked, since choose_primary looks only at the list; the attach
	// notice comes after that, with the marks settled.
	set_primary(iff);
	ifa_attached(ifa);
	return result;
}

// Re-evaluates the marks after a change of flags. A record without a local address or with a
// link-local one cannot be primary, so it needs no new choice. The result is null in every case.
struct ifa_t *in6_ifachangef(struct iff_t *iff, struct ifa_t *ifa)
{
	if (!has_local(ifa))
		return nullptr;
	if (!in6_is_linklocal(&ifatoia6(ifa)->ia6_addr))
		set_primary(iff);
	return nullptr;
}

// Unlinks the record and returns the one that inherited its preferred mark, or null if none did or
// it was not on the list. The record and its next hops are not freed, so they remain the caller's.
struct ifa_t *in6_ifadelete(struct iff_t *iff, struct ifa_t *ifa)
{
	struct ifa_t **pp = &iff->iff_addrs;
	while (*pp != nullptr && *pp != ifa)
		pp = &(*pp)->ifa_next;
	if (*pp == nullptr)
		return nullptr;
	// Called while the record is still linked and carries its marks.
	ifa_detaching(ifa);
	*pp = ifa->ifa_next;
	ifa->ifa_next = nullptr;
	struct ifa_t *result = nullptr;
	struct in6_ifa *ia = ifatoia6(ifa);
	// The run's head and its preferred mark pass to the first remaining member.
	struct in6_ifa *new_head = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *m = ifatoia6(e);
		if (m->ia6_group != ia->ia6_group && m->ia6_group != ia)
			continue;
		// In a group A, B, C headed by A, removing A makes B the head and points C at B, while
		// removing B leaves A as the head.
		if (new_head == nullptr)
			new_head = ia->ia6_group == ia ? m : ia->ia6_group;
		m->ia6_group = new_head;
		if ((ifa->ifa_flags & IFAF_CURRENT_PREFERRED) && result == nullptr && eligible(e) && has_local(e)) {
			e->ifa_flags |= IFAF_CURRENT_PREFERRED;
			result = e;
		}
	}
	// Cleared here so that set_primary does not take the departing record for an old primary and
	// report it as changed.
	if (iff->iff_primary_ifa == ifa) {
		ifa->ifa_flags &= (uint16_t)~IFAF_CURRENT_PRIMARY;
		iff->iff_primary_ifa = nullptr;
	}
	set_primary(iff, ifa);
	return result;
}

namespace {

// A family on the ifd_local device is looked up through the table's local next hops instead of its
// own address list.
bool on_local_dev(const struct iff_t *iff)
{
	return iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr && iff->iff_ifl->ifl_dev == ifd_local;
}

} // namespace

// Local next hops exist for full addresses only, so a length other than 128 finds nothing.
struct ifa_t *in6_local_ifaget(uint16_t rtbid, const struct in6_addr *local, uint16_t llen)
{
	if (llen != 128)
		return nullptr;
	struct in6_nhlocal_t *l = as_local(in6_nhlocal_find(rtbid, local));
	return l != nullptr && l->lnh_ifa != nullptr ? &l->lnh_ifa->ia6_ifa : nullptr;
}

struct ifa_t *in6_local_ifagetnext(uint16_t rtbid, const struct in6_addr *local, uint16_t llen)
{
	// the table's local addresses in address order: the least above the key
	struct in6_nhlocal_t *best = nullptr;
	// Scans the whole list for the smallest address above the key. With ::1, 2001:db8::1 and
	// fe80::1 in the table, the key 2001:db8::1 gives fe80::1, and a length of 0 starts at ::1.
	for (struct in6_nhlocal_t *l = locals; l != nullptr; l = l->lnh_next) {
		if (l->lnh.rnh_rtb_index != rtbid || l->lnh_ifa == nullptr)
			continue;
		const struct in6_addr *a = &l->lnh_sin6.sin6_addr;
		if (llen != 0 && memcmp(a, local, 16) <= 0)
			continue;
		if (best == nullptr || memcmp(a, &best->lnh_sin6.sin6_addr, 16) < 0)
			best = l;
	}
	return best != nullptr ? &best->lnh_ifa->ia6_ifa : nullptr;
}

int in6_ifalrequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr)
		return EINVAL;
	struct in6_ifareq r;
	// Decoding comes first: it refuses a null varg, which is read right after, and clears the old
	// result.
	if (int err = in6_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	if (op != IFR_GET && op != IFR_GETNEXT)
		return EOPNOTSUPP;
	arg->result = op == IFR_GET ? in6_local_ifaget(iff->iff_rtbid, &r.local, r.llen)
				    : in6_local_ifagetnext(iff->iff_rtbid, &r.local, r.llen);
	return arg->result != nullptr ? 0 : ENOENT;
}

// Looks up by local address, by destination, or by both. A local length below 128 matches as a
// prefix, and the first fit in list order wins. With both lengths 0 it finds the first record that
// has no local address.
struct ifa_t *in6_ifaget(struct iff_t *iff, const struct in6_addr *dst, uint16_t dlen, const struct in6_addr *local,
    uint16_t llen)
{
	if (iff == nullptr || dlen > 128 || llen > 128)
		return nullptr;
	if (on_local_dev(iff))
		return in6_local_ifaget(iff->iff_rtbid, local, llen);
	if (llen == 0 && dlen != 0) {
		// the address whose route leads there on the unit, else the primary
		struct ifl_t *ifl = iff->iff_ifl;
		struct rtentry *rt = in6_src_rtlookup(IP6_MATCH_IF, dst, ifl != nullptr ? ifl->ifl_index : 0,
		    rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid), 1);
		// The route's next hop is compared with both slots, so a route to the address itself and
		// one to its prefix each lead to the record. Without a match the family primary is
		// returned, which may be null.
		for (struct ifa_t *e = iff->iff_addrs; rt != nullptr && rt->rt_nh != nullptr && e != nullptr; e = e->ifa_next)
			if (e->ifa_nh[IFA_NH_LOCAL] == rt->rt_nh || e->ifa_nh[IFA_NH_DEST] == rt->rt_nh)
				return e;
		return iff->iff_primary_ifa;
	}
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *ia = ifatoia6(e);
		if (llen == 0 ? has_local(e) : !has_local(e) || !in6_prefix_match(&ia->ia6_addr, local, llen))
			continue;
		if (dlen != 0 && (ia->ia6_dlen == 0 || !in6_prefix_match(&ia->ia6_dst, dst, dlen)))
			continue;
		return e;
	}
	return nullptr;
}

// dst may be null here because in6_ifaget does not read it when its length is 0.
int in6_addr_scope_check(const struct in6_addr *a, struct iff_t *iff)
{
	return iff != nullptr && in6_ifaget(iff, nullptr, 0, a, 128) != nullptr ? 1 : 0;
}

struct ifa_t *in6_ifagetnext(struct iff_t *iff, const struct in6_addr *dst, uint16_t dlen,
    const struct in6_addr *local, uint16_t llen)
{
	if (iff == nullptr)
		return nullptr;
	if (on_local_dev(iff))
		return in6_local_ifagetnext(iff->iff_rtbid, local, llen);
	if (dlen == 0 && llen == 0)
		return iff->iff_addrs;
	struct in6_ifa key = {};
	key.ia6_addr = *local;
	key.ia6_dst = *dst;
	key.ia6_dlen = dlen;
	// Only whether this slot is null matters to ifa_cmp; the key's own address serves as a
	// non-null value and is not followed.
	key.ia6_ifa.ifa_nh[IFA_NH_LOCAL] = llen != 0 ? &key : nullptr;
	// Stops at the first record not below the key and steps over an exact match. If the key's
	// record was deleted between two calls, the walk goes on with the next larger one.
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (ifa_cmp(ifatoia6(e), &key) >= 0)
			return ifa_cmp(ifatoia6(e), &key) == 0 ? e->ifa_next : e;
	return nullptr;
}

// The result points into the address record, so it is good only as long as the record is.
// Tentative and duplicated addresses are passed over.
const struct in6_addr *in6_get_linklocal(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *ia = ifatoia6(e);
		if (has_local(e) && in6_is_linklocal(&ia->ia6_addr) && !(ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED)))
			return &ia->ia6_addr;
	}
	return nullptr;
}

// Exact match on the local address whatever its state, so tentative and duplicated addresses are
// found as well.
struct in6_ifa *in6_ifa_of(struct iff_t *iff, const struct in6_addr *a)
{
	if (iff == nullptr)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (has_local(e) && in6_equal(&ifatoia6(e)->ia6_addr, a))
			return ifatoia6(e);
	return nullptr;
}

// An op other than IFR_GET is treated as a get-next.
int in6_ifareq_lookup(struct iff_t *iff, const struct in6_ifareq *r, struct ifa_op_arg *arg, uint32_t op)
{
	struct ifa_t *ifa = op == IFR_GET ? in6_ifaget(iff, &r->dst, r->dlen, &r->local, r->llen)
					  : in6_ifagetnext(iff, &r->dst, r->dlen, &r->local, r->llen);
	arg->result = ifa;
	return ifa != nullptr ? 0 : ENOENT;
}

// Fills *out from the request message. vmac and snd_params are borrowed pointers into the
// request's data, so the request has to outlive the use of *out. After an error *out may be partly
// filled.
int in6_ifareq_decode(void *varg, uint32_t op, struct in6_ifareq *out)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	*out = {};
	if (arg == nullptr || arg->req == nullptr)
		return EINVAL;
	arg->result = nullptr;
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	// A get-next without an address starts the walk from the beginning with an all-zero key; other
	// operations need one.
	if (m == nullptr)
		return op == IFR_GETNEXT ? 0 : EINVAL;
	if (m->v17.len != 0)
		return EINVAL;
	// A link-layer address (a virtual MAC) comes with its length in bits,
	// and no more bytes than the length.
	out->vmac_len = m->v6;
	if (m->ppp_data.len != 0) {
		// A length of 48 bits allows at most (48 + 7) / 8 = 6 bytes, so 7 are refused, as are
		// bytes sent with a length of 0.
		if (m->v6 == 0 || m->ppp_data.len > (m->v6 + 7u) / 8u || !m->ppp_data.ptr)
			return EINVAL;
		out->vmac = m->ppp_data.ptr.get();
	}
	// A full-length virtual MAC has to bring all its bytes; other lengths may come with fewer or
	// none.
	if (m->v6 == IN6_VMAC_BITS && m->ppp_data.len * 8 != IN6_VMAC_BITS)
		return EINVAL;
	uint16_t blen = 0;
	struct in6_addr b;
	// The broadcast prefix has to decode too, but must be empty, since IPv6 has no broadcast
	// addresses.
	if (!take_prefix(m->local, &out->llen, &out->local) || !take_prefix(m->dst, &out->dlen, &out->dst) ||
	    !take_prefix(m->bcast, &blen, &b) || blen != 0)
		return EINVAL;
	// Host bits are dropped from the destination, so 2001:db8::1/64 becomes 2001:db8::/64. The
	// local address keeps its bits.
	mask_to(&out->dst, out->dlen);
	out->flags = (uint16_t)arg->req->flags;
	// the first of each secure-ND item (the records the items were decoded into)
	for (uint32_t i = 0; arg->req->items != nullptr && i < arg->req->nitems; i++) {
		const struct if_info_item &it = arg->req->items[i];
		if (it.data == nullptr)
			continue;
		if (it.type == IN6_TLV_SND_COLLISION && !out->has_collision) {
			out->has_collision = true;
			out->collision = static_cast<const ifatlv_col_rec *>(it.data)->count;
		} else if (it.type == IN6_TLV_SND_PARAMS && out->snd_params == nullptr) {
			out->snd_params = static_cast<const ifatlv_cga_modifier_rec *>(it.data)->modifier;
		}
	}
	return 0;
}

// ---- Local next hops ----

uint32_t in6_nhlocal_refs(const struct rnh_t *nh)
{
	const struct in6_nhlocal_t *l = as_local(const_cast<struct rnh_t *>(nh));
	return l != nullptr ? l->lnh_refs : 0;
}

// Takes no reference; a caller that keeps the next hop has to go through in6_nhlocal.
struct rnh_t *in6_nhlocal_find(uint16_t rtbid, const struct in6_addr *a)
{
	for (struct in6_nhlocal_t *l = locals; l != nullptr; l = l->lnh_next)
		if (l->lnh.rnh_rtb_index == rtbid && in6_equal(&l->lnh_sin6.sin6_addr, a))
			return &l->lnh;
	return nullptr;
}

// Gives the table's one local next hop for the address with a reference for the caller, making it
// on first use. Each success has to be paired with one in6_nhfree. On failure *out is null, and
// what was built so far is undone.
int in6_nhlocal(const struct in6_addr *a, struct iff_t *iff, struct rnh_t **out, struct ifa_t *, int chassis_local)
{
	if (out == nullptr)
		return EINVAL;
	*out = nullptr;
	if (iff == nullptr)
		return ENOENT;
	uint16_t tid = iff->iff_rtbid;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, tid);
	if (rtb == nullptr)
		return ENOENT;
	if (struct rnh_t *nh = in6_nhlocal_find(tid, a)) {
		as_local(nh)->lnh_refs++;
		*out = nh;
		return 0;
	}
	struct iff_t *lf = local_family(tid);
	if (lf == nullptr) {
		log(LOG_ERR, "%s(): local iff not found for route table %u\n", "in6_nhlocal_generic", (unsigned)tid);
		return ENOENT;
	}
	int scope = chassis_local ? RNH_SCOPE_PRIVATE_IRI : rt_iff_scope(iff);
	// The management port's own link-local address is public in every
	// ordinary table.
	if (in6_equal(a, &special_linklocal) && !in6_is_unspecified(a))
		scope = RNH_SCOPE_PUBLIC;
	struct in6_ifa *rec = in6_ifa_alloc();
	// A replica takes the index the master gave this address's local next hop.
	struct rnh_t *nh =
	    rec != nullptr ? rnh_alloc2(sizeof(struct in6_nhlocal_t), ifa_addi_nhindex(IFA_NH_LOCAL), scope) : nullptr;
	if (nh == nullptr) {
		if (rec != nullptr)
			in6_ifa_free(rec);
		return ENOMEM;
	}
	auto *l = reinterpret_cast<struct in6_nhlocal_t *>(nh);
	nh->rnh_type = IN_NH_LOCAL;
	nh->rnh_af = AF_INET6_FAMILY;
	nh->rnh_iff = lf;
	// Sending through this next hop hands the packet to the IPv6 input, which is how it is
	// delivered locally.
	nh->rnh_output = ip6_input;
	nh->rnh_rtb_index = tid;
	nh->rnh_ifl_index = null_ifl_idx;
	l->lnh_sin6.sin6_len = sizeof(struct sockaddr_in6);
	l->lnh_sin6.sin6_family = AF_INET6_FAMILY;
	l->lnh_sin6.sin6_addr = *a;
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&l->lnh_sin6);
	l->lnh_ifa = rec;
	l->lnh_refs = 1;
	rec->ia6_ifa.ifa_iff = lf;
	rec->ia6_ifa.ifa_nh[IFA_NH_LOCAL] = nh;
	rec->ia6_ifa.ifa_rtbid = tid;
	rec->ia6_addr = *a;
	nh->rnh_llinfo = &rec->ia6_ifa;
	if (rnh_attach(nh) != 0) {
		rnh_free(nh);
		in6_ifa_free(rec);
		return ENOMEM;
	}
	// The /128 route is what makes lookups in the table reach this next hop.
	nh->rnh_rt = rt_add(rtb, 128, a->s6_addr, 0, RTT_IF, null_ifl_idx, IN6_RTF_LOCAL, nh, nullptr);
	if (nh->rnh_rt == nullptr) {
		// The reference is held across the detach, so the next hop stays valid until the drop, as
		// in in6_nhfree.
		rnh_ref_take(nh);
		rnh_detach(nh);
		rnh_ref_drop(nh);
		in6_ifa_free(rec);
		return ENOMEM;
	}
	// The mark goes on together with the list entry, after the last step that can fail. in6_nhfree
	// relies on this pairing and panics on a marked record that is not listed.
	l->lnh_magic = IN6_NHLOCAL_MAGIC;
	l->lnh_next = locals;
	locals = l;
	ifal_attached(&rec->ia6_ifa);
	*out = nh;
	return 0;
}

// Drops one reference and ignores next hops that are not local ones. After two in6_nhlocal calls
// for one address, the first call here leaves a count of 1 and the second removes the route, the
// record and the next hop.
void in6_nhfree(struct rnh_t *nh, struct iff_t *)
{
	struct in6_nhlocal_t *l = as_local(nh);
	if (l == nullptr)
		return;
	if (l->lnh_refs > 1) {
		l->lnh_refs--;
		return;
	}
	struct in6_ifa *rec = l->lnh_ifa;
	if (rec == nullptr || rec->ia6_ifa.ifa_nh[IFA_NH_LOCAL] != nh)
		panic("in6_nhfree()- ifa/rnh mismatch?");
	ifal_detaching(&rec->ia6_ifa);
	struct in6_nhlocal_t **pp = &locals;
	while (*pp != nullptr && *pp != l)
		pp = &(*pp)->lnh_next;
	if (*pp == nullptr)
		panic("in6_nhfree not in tree");
	*pp = l->lnh_next;
	// Cleared before the route goes, so that a nested call for the same next hop finds no mark and
	// returns at once.
	l->lnh_magic = 0;
	struct rtb *rtb = rt_table_get(AF_INET6_FAMILY, nh->rnh_rtb_index);
	rnh_ref_take(nh);
	if (rtb != nullptr && nh->rnh_rt != nullptr)
		rt_delete(rtb, nh->rnh_rt);
	nh->rnh_rt = nullptr;
	// Freed after the route is deleted, while the extra reference still holds the next hop for the
	// detach below.
	in6_ifa_free(rec);
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

// ---- Source selection ----

bool in6_getsrc(struct iff_t *iff, const struct in6_addr *dst, struct in6_addr *out)
{
	int d = in6_addrscope(dst);
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return false;
	const struct in6_ifa *best = nullptr, *deprecated = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct in6_ifa *ia = ifatoia6(e);
		if (!has_local(e) || (ia->ia6_state & (IN6A_ANYCAST | IN6A_TENTATIVE | IN6A_DUPLICATED | IN6A_DETACHED)))
			continue;
		if (ia->ia6_state & IN6A_DEPRECATED) {
			if (ip6_use_deprecated)
				deprecated = ia;
			continue;
		}
		// The first ready address is taken whatever its scope; the rules below let later ones
		// displace it.
		if (best == nullptr) {
			best = ia;
			continue;
		}
		if (in6_is_multicast(&ia->ia6_addr))
			continue;
		if (in6_equal(&ia->ia6_addr, dst)) {
			best = ia;
			break;
		}
		int s = in6_addrscope(&ia->ia6_addr), b = in6_addrscope(&best->ia6_addr);
		// Scope decides first. For a global dst, a link-local best gives way at once to a global
		// address, and a global best is not displaced by a link-local one. When both reach the
		// scope, or neither does, the choice falls to the prefix match.
		if (b >= d ? s < d : s >= d) {
			if (b < d)
				best = ia;
			continue;
		}
		// For 2001:db8:1::9, the address 2001:db8:1::1 shares 124 leading bits and 2001:db8:2::1
		// only 46, so the first wins. Equal matches keep the earlier address in the list.
		if (in6_matchlen(&ia->ia6_addr, dst) > in6_matchlen(&best->ia6_addr, dst))
			best = ia;
	}
	// Fallback order when no ready address reaches the scope: a deprecated address of the family,
	// then the table's default address, then failure with the no-source counter raised.
	if (best == nullptr || in6_addrscope(&best->ia6_addr) < d) {
		if (deprecated == nullptr) {
			const struct in6_addr *def = in6_default_local(rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid));
			if (def != nullptr && !in6_is_unspecified(def)) {
				*out = *def;
				return true;
			}
			ip6stat.c[IP6S_NOSRC]++;
			return false;
		}
		best = deprecated;
	}
	*out = best->ia6_addr;
	return true;
}

struct in6_rtb_ctx *in6_rtb_ctx_of(const struct rtb *rtb)
{
	// The family is checked before the cast, because rtb_af_data has this type only in an inet6
	// table.
	return rtb != nullptr && rtb->rtb_af == AF_INET6_FAMILY ? static_cast<struct in6_rtb_ctx *>(rtb->rtb_af_data)
								: nullptr;
}

// Points into the table's context, so the value follows later moves of the primary. It may be ::,
// which callers have to test for.
const struct in6_addr *in6_default_local(const struct rtb *rtb)
{
	struct in6_rtb_ctx *t = in6_rtb_ctx_of(rtb);
	return t != nullptr ? &t->defaddr.sin6_addr : nullptr;
}

struct in6_ifa *in6_nh_ifa(struct rnh_t *nh)
{
	if (nh == nullptr)
		return nullptr;
	// Tried before the family check, because a local next hop may have had its family changed.
	if (struct in6_nhlocal_t *l = as_local(nh))
		return l->lnh_ifa;
	if (nh->rnh_af != AF_INET6_FAMILY)
		return nullptr;
	if (nh->rnh_type != RNH_RESOLVE || nh->rnh_iff == nullptr)
		return nullptr;
	// Several addresses may share one resolve next hop; the first in list order that has a local
	// address is its owner here.
	for (struct ifa_t *e = nh->rnh_iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (e->ifa_nh[IFA_NH_DEST] == nh && has_local(e))
			return ifatoia6(e);
	return nullptr;
}

namespace {

// A family's primary address when it is ready and its scope reaches dst's.
const struct in6_addr *usable_primary(const struct iff_t *iff, const struct in6_addr *dst)
{
	const struct ifa_t *p = iff != nullptr ? iff->iff_primary_ifa : nullptr;
	return p != nullptr ? usable(ifatoia6(p), dst) : nullptr;
}

} // namespace

const struct in6_addr *in6_primary(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl_a, uint32_t ifl_b, int skip,
    const struct in6_addr *dst)
{
	const struct in6_addr *def = in6_default_local(rtb);
	// With local address selection on, forwarding next hops take the table's default without
	// looking at dst; it may be null or :: then.
	if (rtb != nullptr && nh != nullptr && !skip && ip_local_address_selection && forwarding_nh(nh))
		return def;
	// From here the order is the unit ifl_a, the next hop's own address, its family's primary, the
	// unit ifl_b and last the table default.
	if (const struct in6_addr *a = usable_primary(iff_get_by_index(AF_INET6_FAMILY, ifl_a), dst))
		return a;
	struct iff_t *f = nh != nullptr ? nh->rnh_iff : nullptr;
	// The next hop's addresses count only if its family belongs to the table asked about.
	if (rtb != nullptr && f != nullptr && f->iff_rtbid == rtb->rtb_id) {
		if (struct in6_ifa *own = in6_nh_ifa(nh))
			if (const struct in6_addr *a = usable(own, dst))
				return a;
		if (f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != ifd_local) {
			if (const struct in6_addr *a = usable_primary(f, dst))
				return a;
			// An MPLS family has no IPv6 address of its own, so the inet6 family on the same unit
			// supplies one.
			if (f->iff_af == MPLS_FAMILY)
				if (const struct in6_addr *a = usable_primary(iff_find(f->iff_ifl, AF_INET6_FAMILY), dst))
					return a;
		}
	}
	if (const struct in6_addr *a = usable_primary(iff_get_by_index(AF_INET6_FAMILY, ifl_b), dst))
		return a;
	return def;
}

struct rtentry *in6_src_rtlookup(int mode, const struct in6_addr *a, uint32_t ifl, struct rtb *rtb, int follow)
{
	struct rtentry *first = rtb != nullptr ? ip6_rtmatch(mode, a, ifl, rtb) : nullptr;
	struct rtentry *rt = first;
	struct rtb *at = rtb;
	for (int hops = 0; rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_TABLE; hops++) {
		struct rtb *next = rnh_table_target(rt->rt_nh);
		// A table that points at itself ends the search at once. Longer loops end by count: 16
		// table hops are followed and a 17th gives null.
		if (next == nullptr || next == at || hops == IN6_TABLE_HOPS)
			return nullptr;
		at = next;
		rt = ip6_rtmatch(mode, a, ifl, at);
	}
	if (rt == nullptr || !follow || rt->rt_nh == nullptr)
		return rt;
	const struct iff_t *f = rt->rt_nh->rnh_iff;
	// With follow set, a route that ends on a family of another table is replaced by the first
	// match in the starting table.
	return f != nullptr && rtb != nullptr && f->iff_rtbid != rtb->rtb_id ? first : rt;
}

// The management port's link-local address: fe80::/64 with an identifier
// from its MAC (the universal bit set, not inverted); zeros without the
// port or when the system state does not ask for it.
void in6_special_linklocal_init(void)
{
	// Zeroed first, so each early return leaves ::, which in6_nhlocal does not treat as the
	// management port's address.
	special_linklocal = {};
	if (!qzv_kernel_caps[QZV_CAP_ALWAYS])
		return;
	struct ifd_t *ifd = ifd_find("fxp0", 4);
	const struct ether_dev *ed = ifd != nullptr ? ether_dev_of(ifd) : nullptr;
	if (ed == nullptr)
		return;
	in6_linklocal_from_mac(ed->ed_mac, &special_linklocal);
}

namespace {

void in6_sys_init(void *) { in6_special_linklocal_init(); }

} // namespace

// A local next hop made before this runs gets its ordinary scope, as special_linklocal is still ::
// and the scope is set at creation.
SYSINIT(in6_sys_init, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, in6_sys_init, nullptr);

SYSCTL_DECL(_net_inet6_ip6);
// Read-only and exported as the raw 16 address bytes, so a reader sees the current default of
// table 0.
SYSCTL_OPAQUE(_net_inet6_ip6, OID_AUTO, system_default_address, CTLFLAG_RD, &dum_sin6_default_local.sin6_addr,
    sizeof(struct in6_addr), "S,in6_addr", "IPv6 default address");
