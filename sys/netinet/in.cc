// IPv4 interface addresses: the check of requested addresses, the ordered
// address list of a family with the preferred address of each subnet run,
// the family's and the table's primary address, and source selection.
#include "schema/ifa.h"
#include "sys/net/if/if_ifamsg.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_IFADDR, "ifaddr", "interface addresses");

struct sockaddr_in dum_sin_default_local = { sizeof(struct sockaddr_in), AF_INET_FAMILY, 0, { 0 }, {} };
int ip_local_address_selection = 1;

namespace {

struct in_rtb_state *in_rtb_states;

uint32_t mask_of(uint16_t bits) { return bits == 0 ? 0 : bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits); }

bool bad_unicast(uint32_t a) { return IN_MULTICAST(a) || a == INADDR_BROADCAST; }

struct rnh_t *nh_of(const struct ifa_t *ifa, int slot) { return static_cast<struct rnh_t *>(ifa->ifa_nh[slot]); }

// Key order: local, then destination (absent before present), four
// unsigned bytes each; then the table id.
int cmp_part(bool ha, uint32_t a, bool hb, uint32_t b)
{
	if (ha != hb)
		return ha ? 1 : -1;
	return a == b ? 0 : a < b ? -1 : 1;
}

int key_cmp(bool hl, uint32_t l, bool hd, uint32_t d, const struct ifa_t *e)
{
	uint32_t el = 0, ed = 0;
	uint16_t ep = 0;
	bool ehl = in_ifa_local(e, &el), ehd = in_ifa_dest(e, &ed, &ep);
	int c = cmp_part(hl, l, ehl, el);
	return c != 0 ? c : cmp_part(hd, d, ehd, ed);
}

int ifa_cmp(const struct ifa_t *a, const struct ifa_t *b)
{
	uint32_t l = 0, d = 0;
	uint16_t p = 0;
	bool hl = in_ifa_local(a, &l), hd = in_ifa_dest(a, &d, &p);
	int c = key_cmp(hl, l, hd, d, b);
	if (c != 0)
		return c;
	return a->ifa_rtbid == b->ifa_rtbid ? 0 : a->ifa_rtbid < b->ifa_rtbid ? -1 : 1;
}

bool same_run(const struct ifa_t *a, const struct ifa_t *b)
{
	return nh_of(a, IFA_NH_DEST) != nullptr && nh_of(a, IFA_NH_DEST) == nh_of(b, IFA_NH_DEST) &&
	    a->ifa_rtbid == b->ifa_rtbid;
}

bool has_dest(const struct ifa_t *ifa) { return nh_of(ifa, IFA_NH_DEST) != nullptr; }

bool is_lo127(const struct ifa_t *ifa)
{
	uint32_t l;
	return in_iff_on_lodev(ifa->ifa_iff) && in_ifa_local(ifa, &l) && (l >> 24) == 127;
}

// The address the subnet's destination next hop records: its socket
// address is that address's local one.
struct ifa_t *dest_recorded(const struct ifa_t *ifa)
{
	struct rnh_t *d = nh_of(ifa, IFA_NH_DEST);
	return d != nullptr ? in_nh_ifa(d) : nullptr;
}

struct ifa_t *run_holder(struct ifa_t *head)
{
	for (struct ifa_t *e = head; e != nullptr; e = e->ifa_next)
		if (same_run(e, head) && (e->ifa_flags & IFAF_CURRENT_PREFERRED))
			return e;
	return nullptr;
}

// Up to three other addresses whose flags changed, reported once each.
struct changed_set {
	struct ifa_t *a[4];
	int n;
	void add(struct ifa_t *x, const struct ifa_t *self)
	{
		if (x == nullptr || x == self)
			return;
		for (int i = 0; i < n; i++)
			if (a[i] == x)
				return;
		if (n < 4)
			a[n++] = x;
	}
	void report()
	{
		for (int i = 0; i < n; i++)
			ifa_changed_secondary(a[i]);
	}
};

void move_preferred(struct ifa_t *from, struct ifa_t *to, changed_set &ch)
{
	if (from == to)
		return;
	if (from != nullptr) {
		from->ifa_flags &= (uint16_t)~IFAF_CURRENT_PREFERRED;
		ch.add(from, to);
	}
	if (to != nullptr)
		to->ifa_flags |= IFAF_CURRENT_PREFERRED;
}

bool dev_indexed(const struct ifa_t *ifa)
{
	const struct iff_t *f = ifa->ifa_iff;
	return f != nullptr && f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr && f->iff_ifl->ifl_dev->ifd_index != 0;
}

uint32_t ifl_index_of(const struct ifa_t *ifa)
{
	return ifa->ifa_iff != nullptr && ifa->ifa_iff->iff_ifl != nullptr ? ifa->ifa_iff->iff_ifl->ifl_index : 0;
}

void set_table_primary(struct in_rtb_state *t, struct ifa_t *ifa, changed_set &ch, const struct ifa_t *self)
{
	if (t->primary != nullptr && t->primary != ifa) {
		t->primary->ifa_flags &= (uint16_t)~IFAF_TABLE_PRIMARY;
		ch.add(t->primary, self);
	}
	t->primary = ifa;
	uint32_t l = 0;
	if (ifa != nullptr) {
		ifa->ifa_flags |= IFAF_TABLE_PRIMARY;
		(void)in_ifa_local(ifa, &l);
		t->primary_on_lo = in_iff_on_lodev(ifa->ifa_iff);
	} else {
		t->primary_on_lo = 0;
	}
	t->def_local = l;
	if (t->rtbid == 0)
		be32enc(&dum_sin_default_local.sin_addr.s_addr, l);
}

// The first eligible address of the family, preferring IFAF_PRIMARY ones
// when asked; loopback 127 addresses are never primary.
struct ifa_t *choose_primary(struct iff_t *iff, bool want_primary_flag)
{
	struct ifa_t *first = nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		if (!in_ifa_eligible(e) || is_lo127(e))
			continue;
		if (!want_primary_flag || (e->ifa_flags & IFAF_PRIMARY))
			return e;
		if (first == nullptr)
			first = e;
	}
	return want_primary_flag ? first : nullptr;
}

// A new table primary once the old one went: the family's, the loopback
// family's, else the first indexed family of the table.
struct ifa_t *table_fallback(struct in_rtb_state *t, struct iff_t *iff)
{
	if (iff->iff_primary_ifa != nullptr)
		return iff->iff_primary_ifa;
	if (t->loop_iff != nullptr && t->loop_iff->iff_primary_ifa != nullptr)
		return t->loop_iff->iff_primary_ifa;
	for (uint32_t idx = 1; idx <= if_platform()->ifl_max_index && idx != 0; idx++) {
		struct iff_t *f = iff_get_by_index(AF_INET_FAMILY, idx);
		if (f == nullptr || f == iff || f->iff_rtbid != t->rtbid || f->iff_primary_ifa == nullptr)
			continue;
		if (f->iff_ifl != nullptr && f->iff_ifl->ifl_dev != nullptr && f->iff_ifl->ifl_dev->ifd_index != 0)
			return f->iff_primary_ifa;
	}
	return nullptr;
}

void primary_lost(struct iff_t *iff, struct ifa_t *old, struct ifa_t *neu, changed_set &ch, const struct ifa_t *self)
{
	old->ifa_flags &= (uint16_t)~IFAF_CURRENT_PRIMARY;
	ch.add(old, self);
	iff->iff_primary_ifa = neu;
	if (neu != nullptr) {
		neu->ifa_flags |= IFAF_CURRENT_PRIMARY;
		ch.add(neu, self);
	}
	struct in_rtb_state *t = in_rtb_state_get(iff->iff_rtbid, false);
	if (t != nullptr && t->primary == old)
		set_table_primary(t, neu != nullptr ? neu : table_fallback(t, iff), ch, self);
}

} // namespace

struct in_rtb_state *in_rtb_state_get(uint16_t rtbid, bool create)
{
	for (struct in_rtb_state *t = in_rtb_states; t != nullptr; t = t->next)
		if (t->rtbid == rtbid)
			return t;
	if (!create)
		return nullptr;
	auto *t = static_cast<struct in_rtb_state *>(malloc(sizeof(struct in_rtb_state), M_IFADDR, M_NOWAIT | M_ZERO));
	if (t == nullptr)
		return nullptr;
	t->rtbid = rtbid;
	patricia_root_init(&t->lnh_root, false, 4, 0);
	t->next = in_rtb_states;
	in_rtb_states = t;
	return t;
}

bool in_ifa_local(const struct ifa_t *ifa, uint32_t *addr)
{
	const struct rnh_t *nh = nh_of(ifa, IFA_NH_LOCAL);
	if (nh == nullptr || nh->rnh_addr == nullptr)
		return false;
	*addr = be32dec(nh->rnh_addr + 4);
	return true;
}

void in_nh_route_drop(struct rtb *rtb, struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	rnh_ref_take(nh);
	if (nh->rnh_rt != nullptr)
		rt_delete(rtb, nh->rnh_rt);
	nh->rnh_rt = nullptr;
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

namespace {

constexpr int IN_NEIGHBOUR_BATCH = 64;

struct neighbour_walk {
	struct iff_t *iff;
	bool (*is_entry)(const struct rnh_t *);
	struct rtentry *rts[IN_NEIGHBOUR_BATCH];
	int n;
};

// An entry of the family's unit, by its own host route (one route an
// entry), that no daemon holds.
void collect_neighbour(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct neighbour_walk *>(arg);
	struct rnh_t *nh = rt->rt_nh;
	if (w->n < IN_NEIGHBOUR_BATCH && nh != nullptr && nh->rnh_rt == rt && nh->rnh_iff == w->iff && w->is_entry(nh) &&
	    count_nh_adders(nh) == 0)
		w->rts[w->n++] = rt;
}

} // namespace

void in_subnet_neighbours_free(struct rtb *rtb, struct rtentry *subnet, struct iff_t *iff,
    bool (*is_entry)(const struct rnh_t *), void (*free_entry)(void *, struct rtentry *))
{
	if (rtb == nullptr || rtb->rtb_ops == nullptr || subnet == nullptr)
		return;
	// Routes are collected first: freeing one changes the tree the walk is
	// on. A freed entry's host route is gone, so each pass finds new ones.
	struct rnh_t *last = nullptr;
	for (;;) {
		struct neighbour_walk w = {};
		w.iff = iff;
		w.is_entry = is_entry;
		rtb->rtb_ops->rn_walk(rtb, subnet, RN_WALK_ALL, RN_NO_OWNER, 0, collect_neighbour, &w, 0);
		if (w.n == 0 || w.rts[0]->rt_nh == last)
			return;
		last = w.rts[w.n - 1]->rt_nh;
		for (int i = 0; i < w.n; i++)
			free_entry(nullptr, w.rts[i]);
		if (w.n < IN_NEIGHBOUR_BATCH)
			return;
	}
}

struct ifa_t *in_ifa_find_local(struct iff_t *iff, uint32_t local)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		uint32_t l;
		if (in_ifa_local(e, &l) && l == local)
			return e;
	}
	return nullptr;
}

bool in_ifa_dest(const struct ifa_t *ifa, uint32_t *net, uint16_t *plen)
{
	struct ifa_prefix p;
	if (!ifa_prefix_get(ifa, IFA_NH_DEST, &p))
		return false;
	uint8_t b[4] = {};
	memcpy(b, p.addr, (p.plen + 7u) / 8u > 4 ? 4 : (p.plen + 7u) / 8u);
	*net = be32dec(b) & mask_of(p.plen);
	*plen = p.plen;
	return true;
}

struct ifa_t *in_ifa_subnet_of(struct iff_t *iff, uint32_t addr, const struct ifa_t *skip)
{
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		uint32_t net;
		uint16_t len;
		if (e != skip && in_ifa_dest(e, &net, &len) && len != 0 && len < 32 && (addr & ~(0xffffffffu >> len)) == net)
			return e;
	}
	return nullptr;
}

bool in_ifa_eligible(const struct ifa_t *ifa)
{
	if (nh_of(ifa, IFA_NH_LOCAL) == nullptr)
		return false;
	return !(ifa->ifa_flags & IFAF_VIRTUAL) || (ifa->ifa_flags & IFAF_VIRTUAL_SELECTABLE);
}

bool in_iff_on_lodev(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr &&
	    strcmp(iff->iff_ifl->ifl_dev->ifd_name, "lo0") == 0;
}

void in_dest_record(struct ifa_t *ifa, struct ifa_t *rec)
{
	struct rnh_t *d = nh_of(ifa, IFA_NH_DEST);
	struct rnh_t *l = rec != nullptr ? nh_of(rec, IFA_NH_LOCAL) : nullptr;
	if (d != nullptr && l != nullptr)
		d->rnh_llinfo = const_cast<uint8_t *>(l->rnh_addr);
}

struct ifa_t *in_nh_ifa(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || nh->rnh_iff->iff_af != AF_INET_FAMILY)
		return nullptr;
	if (nh->rnh_type == IN_NH_LOCAL)
		return static_cast<struct ifa_t *>(nh->rnh_llinfo);
	if (nh->rnh_type != RNH_RESOLVE || nh->rnh_llinfo == nullptr)
		return nullptr;
	for (struct ifa_t *e = nh->rnh_iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		const struct rnh_t *l = nh_of(e, IFA_NH_LOCAL);
		if (nh_of(e, IFA_NH_DEST) == nh && l != nullptr && l->rnh_addr == nh->rnh_llinfo)
			return e;
	}
	return nullptr;
}

int in_chkaddrs(int ifclass, const struct in_ifaddr *subnet, uint16_t plen, const struct in_addrs *a,
    uint32_t *bcast_out, uint32_t *net_out)
{
	if ((a->llen != 0 && a->llen != 32) || a->dlen > 32 || (a->blen != 0 && a->blen != 32))
		return EADDRNOTAVAIL;
	bool hl = a->llen != 0, hd = a->dlen != 0, hb = a->blen != 0;
	if ((hl && bad_unicast(a->local)) || (hd && bad_unicast(a->dst)))
		return EADDRNOTAVAIL;
	uint32_t d = a->dlen, L = a->local, D = a->dst, B = a->bcast, m = mask_of(a->dlen);
	uint32_t rb = 0, rn = 0;
	uint32_t sub_net = 0;
	uint16_t sub_len = 0;
	// A subnet address without destination has one of 0 bits.
	if (subnet == nullptr || !in_ifa_dest(&subnet->ia_ifa, &sub_net, &sub_len))
		sub_len = 0;
	switch (ifclass) {
	case IN_IFCLASS_BCAST:
		if (!hl || !hd)
			return EDESTADDRREQ;
		if (d >= 32 || (plen != 0 && plen != d) || (L & m) != (D & m))
			return EADDRNOTAVAIL;
		if (d == 31 && hb)
			return EADDRNOTAVAIL;
		if (d != 31 && (L == (L & m) || L == (L | ~m)))
			return EADDRNOTAVAIL;
		if (subnet != nullptr && sub_len != d)
			return EADDRNOTAVAIL;
		if (!hb) {
			rb = (D & m) | ~m;
			rn = D & m;
		} else {
			if (B != (D & m) && B != ((D & m) | ~m) && B != INADDR_BROADCAST)
				return EADDRNOTAVAIL;
			rb = B;
			rn = B ^ ~m;
		}
		break;
	case IN_IFCLASS_P2P:
		if (d >= 1 && d <= 30) {
			if (L == D || (D & ~m) != 0 || L == (D | ~m) || (L & m) != D)
				return EADDRNOTAVAIL;
		} else {
			m = 0;
		}
		if (!hl && !hd)
			return EDESTADDRREQ;
		if (plen != 0 && plen != 32 && hl && hd && (L & mask_of(plen)) != (D & mask_of(plen)))
			return EADDRNOTAVAIL;
		if (subnet != nullptr && sub_len != d)
			return EADDRNOTAVAIL;
		if (hb) {
			if (B != D && B != (D | ~m))
				return EADDRNOTAVAIL;
			rb = B;
			rn = ~m ^ B;
		}
		break;
	case IN_IFCLASS_HOST:
		if (hb || (d != 0 && d != 32))
			return EADDRNOTAVAIL;
		if (!hl && !hd)
			return EDESTADDRREQ;
		if (hl && hd && L != D)
			return EADDRNOTAVAIL;
		break;
	default:
		panic("in_chkaddrs bad ifclass");
	}
	if (bcast_out != nullptr)
		*bcast_out = rb;
	if (net_out != nullptr)
		*net_out = rn;
	return 0;
}

struct ifa_t *in_ifaget(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen)
{
	if (iff == nullptr)
		return nullptr;
	if (dlen > 32)
		return nullptr;
	if (dlen != 0 && llen == 0) {
		// The address behind the route to the destination, else the primary.
		struct rtb *rtb = rt_table_get(AF_INET_FAMILY, iff->iff_rtbid);
		if (rtb != nullptr && rtb->rtb_ops != nullptr) {
			uint8_t key[4] = { (uint8_t)(dst >> 24), (uint8_t)(dst >> 16), (uint8_t)(dst >> 8), (uint8_t)dst };
			struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, dlen, key, RN_NO_OWNER);
			if (struct ifa_t *rec = rt != nullptr ? in_nh_ifa(rt->rt_nh) : nullptr)
				return rec;
		}
		return iff->iff_primary_ifa;
	}
	return in_ifafind(iff, dst, dlen, local, llen);
}

struct ifa_t *in_ifafind(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen)
{
	if (iff == nullptr || dlen > 32)
		return nullptr;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		uint32_t el = 0, ed = 0;
		uint16_t ep = 0;
		bool hl = in_ifa_local(e, &el), hd = in_ifa_dest(e, &ed, &ep);
		if (hl != (llen != 0) || (hl && el != local))
			continue;
		if (hd != (dlen != 0) || (hd && ed != (dst & mask_of(dlen))))
			continue;
		return e;
	}
	return nullptr;
}

struct ifa_t *in_ifagetnext(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen)
{
	if (iff == nullptr)
		return nullptr;
	if (dlen == 0 && llen == 0)
		return iff->iff_addrs;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next)
		if (key_cmp(llen != 0, local, dlen != 0, dst & mask_of(dlen), e) <= 0)
			return e->ifa_next;
	return nullptr;
}

struct in_ifaddr *in_ifaddr_alloc(struct iff_t *iff)
{
	auto *ia = static_cast<struct in_ifaddr *>(malloc(sizeof(struct in_ifaddr), M_IFADDR, M_NOWAIT | M_ZERO));
	if (ia != nullptr) {
		ia->ia_ifa.ifa_iff = iff;
		ia->ia_vrrp_state = 4;
	}
	return ia;
}

struct ifa_t *in_ifaadd(struct iff_t *iff, struct ifa_t *ifa)
{
	struct in_ifaddr *ia = ifatoia(ifa);
	changed_set ch = {};
	ifa->ifa_iff = iff;
	ifa->ifa_rtbid = iff->iff_rtbid;
	bool lo127 = is_lo127(ifa);

	// Link before the first greater entry; note the run's members.
	struct ifa_t **pp = &iff->iff_addrs, *before = nullptr;
	while (*pp != nullptr) {
		int c = ifa_cmp(ifa, *pp);
		if (c == 0)
			panic("in_ifaadd duplicate");
		if (c < 0)
			break;
		if (before == nullptr && same_run(*pp, ifa))
			before = *pp;
		pp = &(*pp)->ifa_next;
	}
	ifa->ifa_next = *pp;
	*pp = ifa;
	struct ifa_t *after = nullptr;
	for (struct ifa_t *e = ifa->ifa_next; e != nullptr && after == nullptr; e = e->ifa_next)
		if (same_run(e, ifa))
			after = e;

	struct ifa_t *result = nullptr;
	bool dest = has_dest(ifa), pref = (ifa->ifa_flags & IFAF_PREFERRED) != 0;
	if (before == nullptr && after == nullptr) {
		ia->ia_subnet = ia;
		if (dest && in_ifa_eligible(ifa)) {
			ifa->ifa_flags |= IFAF_CURRENT_PREFERRED;
			result = ifa;
		}
	} else if (before != nullptr) {
		struct in_ifaddr *head = ifatoia(before)->ia_subnet != nullptr ? ifatoia(before)->ia_subnet : ifatoia(before);
		ia->ia_subnet = head;
		struct ifa_t *holder = run_holder(&head->ia_ifa);
		struct ifa_t *rec = dest_recorded(ifa);
		bool rec_ok = rec != nullptr && in_ifa_eligible(rec);
		if (dest && pref && !(head->ia_ifa.ifa_flags & IFAF_PREFERRED)) {
			if (holder != nullptr || !rec_ok) {
				move_preferred(holder, ifa, ch);
				result = ifa;
			} else {
				result = &head->ia_ifa;
			}
		} else if (!rec_ok) {
			move_preferred(holder, ifa, ch);
			result = ifa;
		}
	} else {
		// First of the run: heads every following member.
		ia->ia_subnet = ia;
		struct ifa_t *holder = nullptr;
		for (struct ifa_t *e = after; e != nullptr; e = e->ifa_next)
			if (same_run(e, ifa)) {
				ifatoia(e)->ia_subnet = ia;
				if (e->ifa_flags & IFAF_CURRENT_PREFERRED)
					holder = e;
			}
		if (dest && (pref || (in_ifa_eligible(ifa) && (holder == nullptr || !(holder->ifa_flags & IFAF_PREFERRED))))) {
			move_preferred(holder, ifa, ch);
			result = ifa;
		} else {
			result = holder;
		}
	}
	if (result != nullptr && !in_ifa_eligible(result))
		result = nullptr;

	// Family primary.
	bool became_primary = false;
	if (!lo127 && in_ifa_eligible(ifa)) {
		struct ifa_t *cur = iff->iff_primary_ifa;
		bool win;
		if (cur == nullptr) {
			win = true;
		} else if ((ifa->ifa_flags & IFAF_PRIMARY) != (cur->ifa_flags & IFAF_PRIMARY)) {
			win = (ifa->ifa_flags & IFAF_PRIMARY) != 0;
		} else {
			uint32_t nl = 0, cl = 0, nd = 0, cd = 0;
			uint16_t np = 0, cp = 0;
			(void)in_ifa_local(ifa, &nl);
			(void)in_ifa_local(cur, &cl);
			if (nl != cl)
				win = nl < cl;
			else
				win = in_ifa_dest(cur, &cd, &cp) && (!in_ifa_dest(ifa, &nd, &np) || nd < cd);
		}
		if (win) {
			if (cur != nullptr) {
				cur->ifa_flags &= (uint16_t)~IFAF_CURRENT_PRIMARY;
				ch.add(cur, ifa);
			}
			ifa->ifa_flags |= IFAF_CURRENT_PRIMARY;
			iff->iff_primary_ifa = ifa;
			became_primary = true;
		}
	}

	// Table primary.
	struct in_rtb_state *t = became_primary ? in_rtb_state_get(iff->iff_rtbid, true) : nullptr;
	if (t != nullptr) {
		struct ifa_t *tp = t->primary;
		bool keep = !in_iff_on_lodev(iff) && tp != nullptr && tp->ifa_iff != iff &&
		    (t->primary_on_lo || tp->ifa_iff == t->loop_iff ||
			(iff != t->loop_iff && ifl_index_of(tp) < ifl_index_of(ifa)));
		if (!keep)
			set_table_primary(t, ifa, ch, ifa);
	}

	(void)in_unnum_donor_ifa_op(IF_OP_ADD, iff, ifa);
	ch.report();
	if (dev_indexed(ifa))
		ifa_attached(ifa);
	return result;
}

struct ifa_t *in_ifachangef(struct iff_t *iff, struct ifa_t *ifa)
{
	if (nh_of(ifa, IFA_NH_LOCAL) == nullptr)
		return nullptr;
	changed_set ch = {};
	struct ifa_t *result = nullptr;
	struct in_ifaddr *head = ifatoia(ifa)->ia_subnet;
	if (head != nullptr && has_dest(&head->ia_ifa)) {
		struct ifa_t *best = nullptr, *holder = nullptr;
		for (struct ifa_t *e = &head->ia_ifa; e != nullptr; e = e->ifa_next) {
			if (!same_run(e, &head->ia_ifa))
				continue;
			if (e->ifa_flags & IFAF_CURRENT_PREFERRED)
				holder = e;
			if (!in_ifa_eligible(e))
				continue;
			if (best == nullptr || ((e->ifa_flags & IFAF_PREFERRED) && !(best->ifa_flags & IFAF_PREFERRED)))
				best = e;
		}
		if (holder != nullptr && best != nullptr && best != holder) {
			move_preferred(holder, best, ch);
			ch.add(best, ifa);
			result = best;
		}
	}
	bool cur = iff->iff_primary_ifa == ifa, flagged = (ifa->ifa_flags & IFAF_PRIMARY) != 0;
	if (((cur && !flagged) || (!cur && flagged)) && !is_lo127(ifa)) {
		struct ifa_t *neu = choose_primary(iff, true);
		struct ifa_t *old = iff->iff_primary_ifa;
		if (neu != old) {
			if (old != nullptr) {
				primary_lost(iff, old, neu, ch, ifa);
			} else {
				iff->iff_primary_ifa = neu;
				neu->ifa_flags |= IFAF_CURRENT_PRIMARY;
			}
		}
	}
	(void)in_unnum_donor_ifa_op(IF_OP_CHANGE, iff, ifa);
	ch.report();
	return result;
}

struct ifa_t *in_ifadelete(struct iff_t *iff, struct ifa_t *ifa)
{
	struct ifa_t **pp = &iff->iff_addrs;
	while (*pp != nullptr && *pp != ifa)
		pp = &(*pp)->ifa_next;
	if (*pp == nullptr)
		return nullptr;
	if (dev_indexed(ifa))
		ifa_detaching(ifa);
	*pp = ifa->ifa_next;
	ifa->ifa_next = nullptr;
	changed_set ch = {};
	struct ifa_t *result = nullptr;

	struct in_ifaddr *ia = ifatoia(ifa);
	bool held = (ifa->ifa_flags & IFAF_CURRENT_PREFERRED) != 0;
	if (has_dest(ifa)) {
		struct ifa_t *first = nullptr, *pref = nullptr, *eligible = nullptr;
		struct in_ifaddr *head = ia->ia_subnet == ia ? nullptr : ia->ia_subnet;
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
			if (!same_run(e, ifa))
				continue;
			if (first == nullptr)
				first = e;
			if (pref == nullptr && nh_of(e, IFA_NH_LOCAL) != nullptr && (e->ifa_flags & IFAF_PREFERRED) &&
			    in_ifa_eligible(e))
				pref = e;
			if (eligible == nullptr && in_ifa_eligible(e))
				eligible = e;
		}
		if (ia->ia_subnet == ia && first != nullptr)
			for (struct ifa_t *e = first; e != nullptr; e = e->ifa_next)
				if (same_run(e, ifa))
					ifatoia(e)->ia_subnet = ifatoia(first);
		(void)head;
		if (held) {
			ifa->ifa_flags &= (uint16_t)~IFAF_CURRENT_PREFERRED;
			result = pref != nullptr ? pref : eligible;
			if (result != nullptr) {
				result->ifa_flags |= IFAF_CURRENT_PREFERRED;
				ch.add(result, ifa);
			}
		}
	}

	if (iff->iff_primary_ifa == ifa) {
		struct ifa_t *neu = choose_primary(iff, (ifa->ifa_flags & IFAF_PRIMARY) != 0);
		if (neu == nullptr)
			neu = choose_primary(iff, false);
		primary_lost(iff, ifa, neu, ch, ifa);
	} else {
		struct in_rtb_state *t = in_rtb_state_get(iff->iff_rtbid, false);
		if (t != nullptr && t->primary == ifa)
			set_table_primary(t, table_fallback(t, iff), ch, ifa);
	}
	ifa->ifa_flags &= (uint16_t)~IFAF_TABLE_PRIMARY;
	(void)in_unnum_donor_ifa_op(IF_OP_DELETE, iff, ifa);
	ch.report();
	return result;
}

// The address operation goes on whatever the unnumbered layer answers.
int in_unnum_donor_ifa_op(int op, struct iff_t *iff, struct ifa_t *ifa)
{
	if (!(iff->iff_kflags & IFF_UNNUM_DONOR))
		return 0;
	int e = iff_unnum_donor_ifa_op(op, iff, ifa);
	if (e != 0 && e != EINVAL) {
		const char *t = sysabi::errno_text(e);
		log(LOG_ERR, "%s(): error from iff_unnum_donor_ifa_op, op %u: %s\n", "in_unnum_donor_ifa_op", (unsigned)op,
		    t != nullptr ? t : "Unknown error");
	}
	return e;
}

uint32_t in_primary(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl1, uint32_t ifl2, int skip_local)
{
	struct in_rtb_state *t = rtb != nullptr ? in_rtb_state_get(rtb->rtb_id, false) : nullptr;
	uint32_t l = 0;
	if (nh != nullptr && t != nullptr && !skip_local && ip_local_address_selection && t->def_local != 0 &&
	    !(nh->rnh_type >= 8 && nh->rnh_type <= 14))
		return t->def_local;
	auto primary_of = [&](uint32_t idx) -> uint32_t {
		struct iff_t *f = iff_get_by_index(AF_INET_FAMILY, idx);
		uint32_t a = 0;
		if (f != nullptr && f->iff_primary_ifa != nullptr)
			(void)in_ifa_local(f->iff_primary_ifa, &a);
		return a;
	};
	if (ifl1 != 0 && (l = primary_of(ifl1)) != 0)
		return l;
	if (nh != nullptr && nh->rnh_iff != nullptr && (rtb == nullptr || nh->rnh_iff->iff_rtbid == rtb->rtb_id)) {
		struct ifa_t *rec = in_nh_ifa(nh);
		if (rec != nullptr && in_ifa_local(rec, &l))
			return l;
		if (nh->rnh_type != RNH_COMPOSITE && nh->rnh_iff->iff_primary_ifa != nullptr &&
		    in_ifa_local(nh->rnh_iff->iff_primary_ifa, &l))
			return l;
	}
	if (ifl2 != 0 && (l = primary_of(ifl2)) != 0)
		return l;
	return t != nullptr ? t->def_local : 0;
}

// ---------------------------------------------------------------------
// Address requests as the routing socket hands them over.

namespace {

// A prefix of the message as a host-order IPv4 value; false when it does
// not fit.
bool take(const prefix_rec &p, uint16_t *len, uint32_t *val)
{
	uint8_t b[4];
	if (!ifa_msg_prefix(p, 32, b, sizeof(b), len))
		return false;
	*val = be32dec(b);
	return true;
}

} // namespace

int in_ifareq_decode(void *varg, uint32_t op, struct in_ifareq *out)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	*out = {};
	out->op = (int)op;
	if (arg == nullptr || arg->req == nullptr)
		return EINVAL;
	arg->result = nullptr;
	const auto *m = static_cast<const ifa_msg_rec *>(arg->req->addr);
	if (m == nullptr)
		return (op == IFR_GETNEXT) ? 0 : EINVAL;
	// A profile or a second link address belongs to point-to-point media.
	if (m->ppp_data.len != 0 || m->v17.len != 0)
		return EINVAL;
	if (!take(m->local, &out->a.llen, &out->a.local) || !take(m->dst, &out->a.dlen, &out->a.dst) ||
	    !take(m->bcast, &out->a.blen, &out->a.bcast))
		return EINVAL;
	out->a.dst &= mask_of(out->a.dlen);
	// A host address (no subnet) is configured with prefix length 32.
	out->plen = (out->a.dlen == 0 || out->a.dlen == 32) ? 32 : 0;
	out->flags = (uint16_t)arg->req->flags;
	return 0;
}

int in_ifalrequest(struct iff_t *iff, void *varg, uint32_t op)
{
	struct in_ifareq r;
	if (iff == nullptr)
		return EINVAL;
	if (int err = in_ifareq_decode(varg, op, &r))
		return err;
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	// The local family's addresses are host addresses: a destination that
	// is the address itself names no subnet.
	if (r.a.dlen == 32 && r.a.llen != 0 && r.a.dst == r.a.local) {
		r.a.dlen = 0;
		r.a.dst = 0;
	}
	log(LOG_DEBUG, "%s: %s op %d local %p/%d\n", "in_ifalrequest", iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr
	    ? iff->iff_ifl->ifl_dev->ifd_name : "", (int)op, (void *)(uintptr_t)r.a.local, (int)r.a.llen);
	switch (op) {
	case IFR_ADD: {
		if (in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen) != nullptr)
			return EEXIST;
		struct in_ifaddr *first = iff->iff_addrs != nullptr ? ifatoia(iff->iff_addrs) : nullptr;
		if (int err = in_chkaddrs(IN_IFCLASS_P2P, first, r.plen, &r.a, nullptr, nullptr)) {
			log(LOG_INFO, "%s: in_chkaddrs() local %p/%d: %d", "in_ifalrequest", (void *)(uintptr_t)r.a.local,
			    (int)r.a.llen, err);
			return err;
		}
		// The next hop links its own record into this family; that record
		// is the answer.
		struct rnh_t *nh = nullptr;
		if (r.a.llen == 0)
			return 0;
		if (int err = in_nhlocal(r.a.local, iff, &nh, nullptr, 0))
			return err;
		arg->result = static_cast<struct ifa_t *>(nh->rnh_llinfo);
		return 0;
	}
	case IFR_DELETE: {
		struct ifa_t *ifa = in_ifafind(iff, r.a.dst, r.a.dlen, r.a.local, r.a.llen);
		if (ifa == nullptr || ifa->ifa_nh[IFA_NH_LOCAL] == nullptr)
			return ENOENT;
		// The local next hop of an interface's address goes with that
		// address: only what this family's own requests added is theirs.
		auto *nh = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]);
		if (!in_nhlocal_local_owned(nh))
			return EBUSY;
		in_nhfree(nh, iff, nullptr);
		return 0;
	}
	case IFR_GET:
	case IFR_GETNEXT:
		return in_ifareq_lookup(iff, &r, arg);
	default:
		return EOPNOTSUPP;
	}
}

uint8_t in_socktrim(uint8_t *mask_sa)
{
	uint8_t len = 0;
	for (int i = 4; i < 8; i++)
		if (mask_sa[i] != 0)
			len = (uint8_t)(i + 1);
	mask_sa[0] = len;
	return len;
}

int in_ifareq_lookup(struct iff_t *iff, const struct in_ifareq *r, void *varg)
{
	auto *arg = static_cast<struct ifa_op_arg *>(varg);
	struct ifa_t *ifa = r->op == IFR_GET ? in_ifaget(iff, r->a.dst, r->a.dlen, r->a.local, r->a.llen)
					     : in_ifagetnext(iff, r->a.dst, r->a.dlen, r->a.local, r->a.llen);
	arg->result = ifa;
	return ifa != nullptr ? 0 : ENOENT;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, local_address_selection, CTLFLAG_RW, &ip_local_address_selection, 0,
    "Sources of forwarded-path sends are the table's default local address");
