// Multicast next hops (kind 10): the shared record per (family, interface
// list, layer-2 flag), its children, the make-before-break replacement and
// its two acknowledgements, and the engines' view of a replica.
//
// Locks: none of its own (routing-socket request and ifstate
// acknowledgement paths, Giant). The old record's reference is dropped
// with interrupts disabled: packet paths read it.
#include "sys/net/nexthop/mnh.h"

#include "machine/cpufunc.h"
#include "sys/kernel.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint32_t mnh_stats[MNH_STATS];
int platform_has_mcast_ext;

namespace {

enum {
	ST_STANDBYS = 0, ST_CHANGE_ACKS = 1, ST_INDIRECT_ACKS = 2, ST_REFUSED_PENDING = 3, ST_MADE_PENDING = 4,
	ST_LINKED_PENDING = 6, ST_LINKED_ACTIVATING = 7, ST_SWITCHED = 9, ST_NO_INDIRECT = 10, ST_ACKS_KIND0 = 11,
	ST_ACKS_KIND1 = 12, ST_RESTART_CHANGE_ACK = 13, ST_RESTART_INDIRECT_ACK = 14, ST_FLIGHT_REPLAYED = 15,
	ST_FLIGHT_QUEUED = 16, ST_FLIGHT_DROPPED = 17, ST_FLIGHT_REPLAYS = 18, ST_MEMBER_REPLACE = 19,
	ST_MEMBER_REPLACE_OWNER = 20, ST_MEMBER_NOT_FOUND = 21,
};

// Tables of the active records by list index: IPv4, IPv4 layer-2, IPv6.
enum { TBL_INET, TBL_INET_L2, TBL_INET6, TBL_COUNT };
struct itable32 *mnh_tables[TBL_COUNT];
constexpr uint16_t TBL_LIST_KIND[TBL_COUNT] = { 0, 5, 2 };

struct itable32 *table(int t, bool create)
{
	if (mnh_tables[t] == nullptr && create) {
		struct itable_params p = { 1, 0, 0, 0, 0 };
		mnh_tables[t] = itable32_create(&p);
	}
	return mnh_tables[t];
}

int table_of(uint8_t af, bool l2)
{
	return af == AF_INET6 ? TBL_INET6 : l2 ? TBL_INET_L2 : TBL_INET;
}

void assert_af(uint8_t af)
{
	if (af != AF_INET && af != AF_INET6)
		panic("Assertion %s failed!", "af == AF_INET || af == AF_INET6");
}

bool kernel_allocated(const struct rnh_t *nh)
{
	return (nh->rnh_flags & RNHF_RELEASED) != 0;
}

void release_if_unheld(struct rnh_t *nh)
{
	if (nh != nullptr && nh->rnh_refcnt == 0 && kernel_allocated(nh))
		rnh_noref(nh);
}

// The indirect next hop's reference on a replaced record.
void drop_indirect_ref(struct rnh_t *old)
{
	if (old == nullptr)
		return;
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	if (old->rnh_refcnt != 0)
		old->rnh_refcnt--;
	uint32_t left = old->rnh_refcnt;
	restore_interrupts(s);
	if (left == 0 && kernel_allocated(old))
		rnh_noref(old);
}

// Children the list's aggregates need: their largest count of up links,
// doubled (at least 2) with the multicast extension.
int32_t children_needed(const struct iflist *l)
{
	uint32_t most = 0;
	for (uint32_t i = 0; i < l->count; i++) {
		struct ifl_t *ifl = ifl_get_by_index(l->members[i]);
		if (ifl == nullptr || !is_aggregate_ifl(ifl))
			continue;
		uint64_t links = 0;
		uint32_t count = 0;
		uint32_t n = rnh_nbr_hooks.agg_num_child_links(ifl, &links, &count, 0);
		if (n > most)
			most = n;
	}
	if (platform_has_mcast_ext)
		most = most == 0 ? 2 : most * 2;
	if (most > (uint32_t)MAX_MNH_CHILDREN)
		panic("Assertion %s failed!", "count <= MAX_MNH_CHILDREN");
	return (int32_t)most;
}

// A replica's child takes the master's index from the request: entries 7
// to 71 for children 0 to 64, 76 on for the rest (72 to 75 carry other
// data).
uint32_t child_index(struct rnh_mnh_t *m, int32_t i, int32_t count)
{
	if (!rnh_is_replicated())
		return 0;
	struct rnh_rtcb *cb = rnh_addi_current();
	uint32_t e = (uint32_t)i + (i <= 64 ? 7u : 11u);
	uint32_t index = cb != nullptr && e < RTCB_ADDI_ENTRIES ? cb->rtcb_addi[e].value : 0;
	if (index == 0)
		log(LOG_ERR, "%s: mnh idx %u, af %u, NULL rnh_ext_index, qualifying data %u, %u, %p\n", "mnh_child_alloc",
		    m->mnh_nh.rnh_index, (unsigned)m->mnh_nh.rnh_af, (unsigned)i, (unsigned)count, (void *)cb);
	return index;
}

void free_children(struct rnh_mnh_t *m)
{
	for (int32_t i = 0; i < m->mnh_nchildren; i++) {
		if (m->mnh_children[i] != nullptr)
			rnh_free(m->mnh_children[i]);
		m->mnh_children[i] = nullptr;
	}
	m->mnh_nchildren = 0;
}

struct rnh_mnh_t *mnh_nhalloc(uint32_t index, bool insert, uint8_t lr, struct iflist *l, int tbl,
    rnh_output_t output, uint8_t af, int32_t min_children)
{
	auto *m = reinterpret_cast<struct rnh_mnh_t *>(rnh_alloc2(sizeof(struct rnh_mnh_t), index, RNH_SCOPE_PUBLIC));
	if (m == nullptr)
		return nullptr;
	struct rnh_t *nh = &m->mnh_nh;
	nh->rnh_type = RNH_MULTIRT;
	nh->rnh_nhfree = mnh_mnhfree;
	nh->rnh_af = af;
	int32_t count = children_needed(l);
	assert_af(af);
	if (count != 0 || platform_has_mcast_ext) {
		if (count < min_children)
			count = min_children > MAX_MNH_CHILDREN ? MAX_MNH_CHILDREN : min_children;
	}
	for (int32_t i = 0; i < count; i++) {
		uint32_t ci = child_index(m, i, count);
		struct rnh_t *c = rnh_is_replicated() && ci == 0 ? nullptr
								: rnh_alloc2(sizeof(struct rnh_t), ci, RNH_SCOPE_PUBLIC);
		if (c == nullptr) {
			free_children(m);
			rnh_free(nh);
			return nullptr;
		}
		m->mnh_children[m->mnh_nchildren++] = c;
	}
	if (insert) {
		struct itable32 *t = table(tbl, true);
		if (t == nullptr || itable32_insert(t, nh, &l->index) != 0) {
			free_children(m);
			rnh_free(nh);
			return nullptr;
		}
	}
	nh->rnh_output = output;
	nh->rnh_lr_id = lr;
	rnh_bind_local_family(nh, lr, af);
	nh->rnh_flags = RNHF_RELEASED;
	m->mnh_list = l;
	l->refcount++;
	assert_af(af);
	for (int32_t i = 0; i < m->mnh_nchildren; i++) {
		struct rnh_t *c = m->mnh_children[i];
		c->rnh_output = output;
		c->rnh_rtb_index = nh->rnh_rtb_index;
		c->rnh_iff = nh->rnh_iff;
		c->rnh_af = af;
		c->rnh_type = RNH_MNH_CHILD;
		c->rnh_flags = 0;
	}
	return m;
}

void link(struct rnh_mnh_t *a, struct rnh_mnh_t *b)
{
	a->mnh_linked = &b->mnh_nh;
	b->mnh_linked = &a->mnh_nh;
}

void make_standby(struct rnh_mnh_t *s, const struct rnh_mnh_t *active, bool l2)
{
	s->mnh_nh.rnh_kflags |= MNH_KF_NOT_FORWARDING;
	s->mnh_state = MNH_STANDBY | (l2 ? MNH_L2 : 0);
	if (l2)
		s->mnh_nh.rnh_uflags |= MNH_UF_L2;
	(void)active;
}

} // namespace

struct rnh_mnh_t *mnh_of(struct rnh_t *nh)
{
	return rnh_kind_record<struct rnh_mnh_t>(nh, RNH_MULTIRT, mnh_mnhfree);
}

const struct rnh_mnh_t *mnh_of(const struct rnh_t *nh)
{
	return mnh_of(const_cast<struct rnh_t *>(nh));
}

int mnh_iflist_kind(uint8_t af, uint32_t flags)
{
	if (af == AF_INET6)
		return TBL_LIST_KIND[TBL_INET6];
	if (af == AF_INET)
		return TBL_LIST_KIND[(flags & MNH_INFO_L2) ? TBL_INET_L2 : TBL_INET];
	return -1;
}

int mnh_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr,
    rnh_output_t output, uint8_t af)
{
	assert_af(af);
	*out = nullptr;
	auto *mi = info_kind == 1 ? static_cast<struct mnh_info *>(info) : nullptr;
	struct iflist *l = mi != nullptr ? mi->list : nullptr;
	if (l != nullptr && !iflt_engines_take(l->count))
		return E2BIG;
	bool l2 = af == AF_INET && mi != nullptr && (mi->flags & MNH_INFO_L2);
	int tbl = table_of(af, l2);
	if (info_kind == 0) {
		if (index == 0)
			return EINVAL;
		struct rnh_t *nh = rnh_lookup_check(index);
		if (nh == nullptr || nh->rnh_type != RNH_MULTIRT || nh->rnh_output != output)
			return EDESTADDRREQ;
		*out = nh;
		return 0;
	}
	if (info_kind != 1 || l == nullptr)
		return EINVAL;
	// The list must be of the table's kind: its index is the table's key.
	if (l->kind != TBL_LIST_KIND[tbl])
		return EINVAL;
	struct itable32 *t = table(tbl, false);
	auto *found = t != nullptr ? static_cast<struct rnh_t *>(itable32_lookup(t, &l->index)) : nullptr;
	if (found == nullptr) {
		struct rnh_mnh_t *m = mnh_nhalloc(index, true, lr, l, tbl, output, af, 0);
		if (m == nullptr)
			return ENOMEM;
		m->mnh_state = MNH_ACTIVE | (l2 ? MNH_L2 : 0);
		if (l2)
			m->mnh_nh.rnh_uflags |= MNH_UF_L2;
		rnh_attach(&m->mnh_nh);
		mnh_inform(&m->mnh_nh, nullptr, 0);
		*out = &m->mnh_nh;
		return 0;
	}
	if (!rnh_is_replicated()) {
		*out = found;   // shared
		return 0;
	}
	if (index != 0) {
		if (auto *named = static_cast<struct rnh_t *>(nhid_lookup_idx(index))) {
			*out = named;
			return 0;
		}
	}
	struct rnh_mnh_t *cur = mnh_of(found);
	struct rnh_mnh_t *s = mnh_nhalloc(index, false, lr, l, tbl, output, af, cur != nullptr ? cur->mnh_nchildren : 0);
	if (s == nullptr)
		return ENOMEM;
	if (cur != nullptr)
		link(s, cur);
	make_standby(s, cur, l2);
	rnh_attach(&s->mnh_nh);
	s->mnh_nh.rnh_pfe = 1;
	*out = &s->mnh_nh;
	return 0;
}

struct rnh_t *mnh_getmnh(uint32_t key, uint8_t af, int which)
{
	auto look = [&](int t) -> struct rnh_t * {
		struct itable32 *x = table(t, false);
		return x != nullptr ? static_cast<struct rnh_t *>(itable32_lookup(x, &key)) : nullptr;
	};
	if (af == AF_INET6)
		return look(TBL_INET6);
	if (af != AF_INET)
		return nullptr;
	if (which == 1)
		return look(TBL_INET_L2);
	if (which == 2) {
		struct rnh_t *nh = look(TBL_INET);
		return nh != nullptr ? nh : look(TBL_INET_L2);
	}
	return look(TBL_INET);
}

struct rnh_t *mnh_getinh(uint32_t key, uint8_t af)
{
	return mnh_get_indr_nh(mnh_getmnh(key, af, 0));
}

void mnh_mnhfree(struct rnh_t *nh)
{
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		panic("Assertion %s failed!", "rnh->rnh_type == RNH_MULTIRT");
	assert_af(nh->rnh_af);
	struct rnh_mnh_t *linked = mnh_of(m->mnh_linked);
	bool standby = (m->mnh_state & MNH_STANDBY) != 0;
	if (m->mnh_state & MNH_ACTIVE)
		mnh_inform(nh, nullptr, 1);
	// An activating record still holds the indirect's reference on the
	// record it replaces.
	if ((m->mnh_state & MNH_ACTIVATING) && linked != nullptr) {
		mnh_inform(&linked->mnh_nh, nullptr, 1);
		if (linked->mnh_linked == nh)
			linked->mnh_linked = nullptr;
		m->mnh_linked = nullptr;
		drop_indirect_ref(&linked->mnh_nh);
		linked = nullptr;
	}
	if (linked != nullptr) {
		if (linked->mnh_linked == nh)
			linked->mnh_linked = nullptr;
		m->mnh_linked = nullptr;
		if (!standby)
			release_if_unheld(&linked->mnh_nh);
	}
	struct iflist *l = m->mnh_list;   // still named while the delete is recorded
	int tbl = table_of(nh->rnh_af, (m->mnh_state & MNH_L2) != 0);
	if (!standby && l != nullptr) {
		struct itable32 *t = table(tbl, false);
		uint32_t key = l->index;
		if (t != nullptr && itable32_lookup(t, &key) == nh)
			itable32_remove(t, &key);
	}
	free_children(m);
	rnh_free(nh);   // and the table reference
	if (l != nullptr)
		iflt_free(l, l->kind);
}

void mnh_change(uint32_t index)
{
	if (index == 0 || rnh_is_replicated())
		return;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (rnh_mc_comp_of(nh) != nullptr) {
		rnh_mc_comp_change(nh);
		return;
	}
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr || m->mnh_indr == nullptr)
		return;
	struct rnh_mnh_t *linked = mnh_of(m->mnh_linked);
	if (m->mnh_state & MNH_CHANGE_PENDING) {
		mnh_stats[ST_REFUSED_PENDING]++;
		return;
	}
	if (m->mnh_state & MNH_CHANGE_UNDER_WAY) {
		m->mnh_state |= MNH_CHANGE_PENDING;
		mnh_stats[ST_MADE_PENDING]++;
		return;
	}
	if (linked != nullptr && (linked->mnh_state & MNH_CHANGE_PENDING)) {
		mnh_stats[ST_LINKED_PENDING]++;
		return;
	}
	if (linked != nullptr && (linked->mnh_state & MNH_ACTIVATING)) {
		linked->mnh_state |= MNH_CHANGE_PENDING;
		mnh_stats[ST_LINKED_ACTIVATING]++;
		return;
	}
	m->mnh_state |= MNH_CHANGE_UNDER_WAY;
	bool l2 = (m->mnh_state & MNH_L2) != 0;
	uint8_t lr = nh->rnh_iff != nullptr && nh->rnh_iff->iff_ifl != nullptr ? nh->rnh_iff->iff_ifl->ifl_lrid : 255;
	struct rnh_mnh_t *s = mnh_nhalloc(0, false, lr, m->mnh_list, table_of(nh->rnh_af, l2), nh->rnh_output,
	    nh->rnh_af, m->mnh_nchildren);
	if (s == nullptr) {
		log(LOG_ERR, "mnh_nhalloc failed in mnh_change()\n");
		m->mnh_state &= (uint16_t)~MNH_CHANGE_UNDER_WAY;
		return;
	}
	link(s, m);
	make_standby(s, m, l2);
	s->mnh_acks = 0;
	s->mnh_state |= MNH_ACK_EXPECTED;
	s->mnh_nh.rnh_pfe = 1;
	rnh_attach(&s->mnh_nh);
	mnh_stats[ST_STANDBYS]++;
}

void mnh_change_ack(struct rnh_t *nh)
{
	if (rnh_is_replicated())
		return;
	mnh_stats[ST_CHANGE_ACKS]++;
	struct rnh_mnh_t *s = mnh_of(nh);
	if (s == nullptr)
		return;
	struct rnh_mnh_t *old = mnh_of(s->mnh_linked);
	if (old == nullptr)
		panic("%s: change ack for nh %u without linked nh", "mnh_change_ack", nh->rnh_index);
	const uint16_t either = MNH_ACTIVE | MNH_STANDBY;
	if (!(old->mnh_state & either)) {
		log(LOG_DEBUG,
		    "%s: old nh %d is not in active or standby state current state %#x new nh id %d current state %#x\n",
		    "mnh_change_ack", (int)old->mnh_nh.rnh_index, old->mnh_state, (int)nh->rnh_index, s->mnh_state);
		return;
	}
	if (!(s->mnh_state & either)) {
		log(LOG_DEBUG, "%s: nh %d is not in active or standby state current state %#x old nh id %d old state %#x\n",
		    "mnh_change_ack", (int)nh->rnh_index, s->mnh_state, (int)old->mnh_nh.rnh_index, old->mnh_state);
		return;
	}
	s->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;
	if (old->mnh_state & MNH_CHANGE_PENDING) {
		// A newer change came meanwhile: this standby is already stale.
		old->mnh_state &= (uint16_t)~(MNH_CHANGE_PENDING | MNH_CHANGE_UNDER_WAY | MNH_ACK_EXPECTED);
		mnh_stats[ST_RESTART_CHANGE_ACK]++;
		old->mnh_linked = nullptr;
		s->mnh_linked = nullptr;
		mnh_change(old->mnh_nh.rnh_index);
		rnh_release_unheld(nh);
		return;
	}
	struct rnh_t *indr = old->mnh_indr;
	if (indr == nullptr) {
		mnh_stats[ST_NO_INDIRECT]++;
		release_if_unheld(&old->mnh_nh);
		return;
	}
	rnhindr_set_fwdnh(indr, nh);   // the old record keeps the indirect's reference until the next ack
	old->mnh_state = (uint16_t)((old->mnh_state &
				       ~(MNH_ACTIVE | MNH_CHANGE_PENDING | MNH_CHANGE_UNDER_WAY | MNH_ACTIVATING |
					   MNH_ACK_EXPECTED)) |
	    MNH_STANDBY);
	if (struct itable32 *t = table(table_of(nh->rnh_af, (s->mnh_state & MNH_L2) != 0), false))
		itable32_replace(t, &s->mnh_list->index, nh);
	nh->rnh_kflags &= ~MNH_KF_NOT_FORWARDING;
	old->mnh_nh.rnh_kflags |= MNH_KF_NOT_FORWARDING;
	s->mnh_state = (uint16_t)((s->mnh_state & ~MNH_STANDBY) | MNH_ACTIVATING | MNH_ACK_EXPECTED);
	s->mnh_acks = 0;
	rnh_selective_change(indr, ifstate_all_clients_mask);
	mnh_stats[ST_SWITCHED]++;
}

void mnh_indirect_ack(struct rnh_t *nh)
{
	if (rnh_is_replicated())
		return;
	mnh_stats[ST_INDIRECT_ACKS]++;
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		return;
	// Only a record the indirect next hop was switched to may take over:
	// a standby that did so would release the record still forwarding.
	if (!(m->mnh_state & (MNH_ACTIVE | MNH_ACTIVATING))) {
		log(LOG_DEBUG, "%s: nh %d is not activating, state %#x\n", "mnh_indirect_ack", (int)nh->rnh_index,
		    m->mnh_state);
		return;
	}
	m->mnh_state &= (uint16_t)~MNH_ACK_EXPECTED;
	if (m->mnh_state & MNH_ACTIVE)
		return;
	m->mnh_state = (uint16_t)((m->mnh_state & ~MNH_ACTIVATING) | MNH_ACTIVE);
	struct rnh_mnh_t *old = mnh_of(m->mnh_linked);
	mnh_inform(nh, m->mnh_linked, 0);
	m->mnh_linked = nullptr;
	if (old != nullptr) {
		if (old->mnh_linked == nh)
			old->mnh_linked = nullptr;
		drop_indirect_ref(&old->mnh_nh);
	}
	if (m->mnh_state & MNH_CHANGE_PENDING) {
		m->mnh_state &= (uint16_t)~MNH_CHANGE_PENDING;
		mnh_stats[ST_RESTART_INDIRECT_ACK]++;
		mnh_change(nh->rnh_index);
	}
}

void mnh_ifstate_nh_ack(struct rnh_t *nh, int kind)
{
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		return;
	// Routes waiting on the indirect next hop switch over first.
	if (kind == 1 && (m->mnh_state & MNH_IRB_INDR_ACK))
		rt_irb_indr_ack(m->mnh_indr);
	if (!(m->mnh_state & MNH_ACK_EXPECTED))
		return;
	m->mnh_acks++;
	if (kind == 0) {
		mnh_stats[ST_ACKS_KIND0]++;
		mnh_change_ack(nh);
	} else if (kind == 1) {
		mnh_stats[ST_ACKS_KIND1]++;
		mnh_indirect_ack(nh);
	}
}

void mnh_set_active(struct rnh_t *nh, struct rnh_t *indr)
{
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		return;
	m->mnh_indr = indr;
	if (!rnh_is_replicated() || !(m->mnh_state & MNH_STANDBY))
		return;
	m->mnh_state = (uint16_t)((m->mnh_state & (MNH_L2 | MNH_IRB_INDR_ACK)) | MNH_ACTIVE);
	nh->rnh_kflags &= ~MNH_KF_NOT_FORWARDING;
	struct rnh_mnh_t *old = mnh_of(m->mnh_linked);
	mnh_inform(nh, m->mnh_linked, 0);
	if (old != nullptr) {
		old->mnh_state = MNH_STANDBY;
		old->mnh_nh.rnh_kflags |= MNH_KF_NOT_FORWARDING;
		old->mnh_linked = nullptr;
	}
	if (struct itable32 *t = table(table_of(nh->rnh_af, (m->mnh_state & MNH_L2) != 0), true)) {
		if (itable32_lookup(t, &m->mnh_list->index) != nullptr)
			itable32_replace(t, &m->mnh_list->index, nh);
		else
			itable32_insert(t, nh, &m->mnh_list->index);
	}
	m->mnh_linked = nullptr;
}

uint32_t mnh_minmtu(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr || m->mnh_list == nullptr || nh->rnh_af < 1 || nh->rnh_af > 80)
		return 0;
	uint32_t mtu = 0;
	for (uint32_t i = 0; i < m->mnh_list->count; i++) {
		struct iff_t *iff = iff_get_by_index(nh->rnh_af, m->mnh_list->members[i]);
		if (iff == nullptr)
			continue;
		if (mtu == 0 || (iff->iff_mtu != 0 && iff->iff_mtu < mtu))
			mtu = iff->iff_mtu;
	}
	return mtu;
}

bool mnh_is_mbb_in_progress(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	return m != nullptr && m->mnh_linked != nullptr;
}

const struct iflist *mnh_iflist(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	return m != nullptr ? m->mnh_list : nullptr;
}

const struct iflist *mnh_iflist_own(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr || m->mnh_list == nullptr)
		return nullptr;
	struct rnh_t *holder = mnh_getmnh(m->mnh_list->index, nh->rnh_af, (m->mnh_state & MNH_L2) ? 1 : 0);
	return holder == nullptr || holder == nh ? m->mnh_list : nullptr;
}

struct rnh_t *mnh_get_indr_nh(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	return m != nullptr ? m->mnh_indr : nullptr;
}

void set_indr_mnh_ack(struct rnh_t *nh, int on)
{
	struct rnh_mnh_t *m = mnh_of(nh);
	if (m == nullptr)
		return;
	if (on)
		m->mnh_state |= MNH_IRB_INDR_ACK;
	else
		m->mnh_state &= (uint16_t)~MNH_IRB_INDR_ACK;
}

bool is_indr_mnh_ack(const struct rnh_t *nh)
{
	const struct rnh_mnh_t *m = mnh_of(nh);
	return m != nullptr && (m->mnh_state & MNH_IRB_INDR_ACK) != 0;
}

namespace {
mnh_output_t family_output[2];
int family_slot(uint8_t af) { return af == AF_INET ? 0 : af == AF_INET6 ? 1 : -1; }
} // namespace

void mnh_output_register(uint8_t af, mnh_output_t output)
{
	if (int k = family_slot(af); k >= 0)
		family_output[k] = output;
}

mnh_output_t mnh_family_output(uint8_t af)
{
	int k = family_slot(af);
	return k >= 0 && family_output[k] != nullptr ? family_output[k] : mnh_output;
}

int mnh_output(struct rnh_t *, void *m, int flags)
{
	// Replication to the members is the engines' work; a packet the
	// kernel itself sends this way is not copied.
	if (m != nullptr)
		m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

// ---- member lists

namespace {

constexpr uint8_t ENCAPS_UNDERLYING = 63;
constexpr uint32_t IFL_DOWN_BITS = 0x1 | 0x2 | 0x8;   // ifl_flags: no link counts as up   // a unit whose members are those of the unit below

void mnh_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void mnh_trace(const char *format, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, format);
	vsnprintf(buf, sizeof(buf), format, ap);
	va_end(ap);
	rnh_rts_hooks.trace(buf);
}

uint32_t nh_index(const struct rnh_t *nh) { return nh != nullptr ? nh->rnh_index : 0; }
uint32_t ifl_index(const struct ifl_t *ifl) { return ifl != nullptr ? ifl->ifl_index : 0; }

// A member still in the middle of its own replacement (it or its linked
// record pending, under way or activating).
bool member_in_change(const struct rnh_t *nh)
{
	if (const struct rnh_mnh_t *m = mnh_of(nh)) {
		const struct rnh_mnh_t *l = mnh_of(m->mnh_linked);
		return (m->mnh_state & MNH_IN_CHANGE) != 0 || (l != nullptr && (l->mnh_state & MNH_IN_CHANGE) != 0);
	}
	if (const struct rnh_mc_comp_part *c = rnh_mc_comp_of(nh)) {
		const uint16_t in_change = MCC_CHANGE_PENDING | MCC_CHANGE_UNDER_WAY | MCC_ACTIVATING;
		const struct rnh_mc_comp_part *l = rnh_mc_comp_of(c->linked);
		return (c->state & in_change) != 0 || (l != nullptr && (l->state & in_change) != 0);
	}
	return false;
}

void append(struct mnh_head *head, struct mnh_entry *e)
{
	e->next = nullptr;
	e->prevp = head->lastp;
	*head->lastp = e;
	head->lastp = &e->next;
}

void unlink_entry(struct mnh_head *head, struct mnh_entry *e)
{
	if (e->next != nullptr)
		e->next->prevp = e->prevp;
	else
		head->lastp = e->prevp;
	*e->prevp = e->next;
}

struct mnh_flight {
	struct mnh_flight *next;
	struct mnh_flight **prevp;
	struct mnh_head *head;
};
struct mnh_flight *mnh_flight_list;

void flight_unlink(struct mnh_flight *f)
{
	if (f->next != nullptr)
		f->next->prevp = f->prevp;
	*f->prevp = f->next;
}

// The IRB unit of a binding reports with the list of the binding's bridge
// domain (the unit's own index names a VLAN entry here, not the domain).
int irb_propagate(ifbd_t *b, void *)
{
	struct ifl_t *irb = b->ifbd_irb_ifl != 0 ? ifl_get_by_index(b->ifbd_irb_ifl) : nullptr;
	if (irb != nullptr && irb_is_irb_ifl(irb) && b->ifbd_bd != nullptr)
		(void)mnh_report_membership_change(irb, &b->ifbd_bd->bd_mnh, 0, 0);
	return 0;
}

// An in-change member left over by the former master's cycle: it starts
// afresh once this engine is master.
void clear_in_change(struct rnh_t *nh, struct ifl_t *owner)
{
	struct rnh_t *linked = nullptr;
	if (struct rnh_mnh_t *m = mnh_of(nh)) {
		m->mnh_state &= (uint16_t)~(MNH_CHANGE_PENDING | MNH_CHANGE_UNDER_WAY | MNH_ACK_EXPECTED);
		if (struct rnh_mnh_t *l = mnh_of(m->mnh_linked))
			l->mnh_state &=
			    (uint16_t)~(MNH_CHANGE_PENDING | MNH_CHANGE_UNDER_WAY | MNH_ACK_EXPECTED | MNH_ACTIVATING);
		linked = m->mnh_linked;
	} else if (struct rnh_mc_comp_part *c = rnh_mc_comp_of(nh)) {
		c->state &= (uint16_t)~(MCC_CHANGE_PENDING | MCC_CHANGE_UNDER_WAY | MCC_ACK_EXPECTED);
		if (struct rnh_mc_comp_part *l = rnh_mc_comp_of(c->linked))
			l->state &= (uint16_t)~(MCC_CHANGE_PENDING | MCC_CHANGE_UNDER_WAY | MCC_ACK_EXPECTED | MCC_ACTIVATING);
		linked = c->linked;
	} else {
		panic("%s: Got nexthop type %d id %d. Expecting multicast composite or multirt nexthop", "mnh_in_flight",
		    nh != nullptr ? (int)nh->rnh_type : -1, (int)nh_index(nh));
	}
	mnh_trace("%s: active %d standby %d ifl %d\n", "mnh_in_flight", (int)nh_index(nh), (int)nh_index(linked),
	    (int)ifl_index(owner));
	release_if_unheld(linked);
}

} // namespace

void mnh_init(struct mnh_head *head)
{
	head->first = nullptr;
	head->lastp = &head->first;
	head->owner = nullptr;
}

int mnh_attach(struct mnh_head *head, struct ifl_t *unit, struct rnh_t *new_nh, struct rnh_t *old_nh)
{
	if (head == nullptr)
		return EINVAL;
	if (head->lastp == nullptr)   // a zeroed record's head
		head->lastp = &head->first;
	if (old_nh == nullptr) {
		mnh_trace("%s: adding new %d , ifl %d\n", "mnh_attach", (int)nh_index(new_nh), (int)ifl_index(unit));
		if (new_nh == nullptr)
			return 0;
		if (head->first != nullptr) {
			auto *last = reinterpret_cast<struct mnh_entry *>(
			    reinterpret_cast<char *>(head->lastp) - offsetof(struct mnh_entry, next));
			if (last->nh == new_nh)
				return 0;
		}
		auto *e = static_cast<struct mnh_entry *>(malloc(sizeof(struct mnh_entry), M_DEVBUF, M_WAITOK | M_ZERO));
		if (e == nullptr)
			return ENOMEM;
		e->nh = new_nh;
		append(head, e);
		head->owner = unit;
		return 0;
	}
	mnh_stats[ST_MEMBER_REPLACE]++;
	bool replicated = rnh_is_replicated();
	struct ifl_t *owner = head->owner;
	bool owner_walk = !replicated && owner != nullptr && (owner->ifl_kflags & IFL_KF_MNH_CHANGE) != 0;
	bool others_in_change = false;
	struct mnh_entry *found = nullptr;
	if (owner_walk)
		mnh_stats[ST_MEMBER_REPLACE_OWNER]++;
	for (struct mnh_entry *e = head->first; e != nullptr; e = e->next) {
		if (found == nullptr && e->nh == old_nh) {
			found = e;
			if (!owner_walk)
				break;
		} else if (owner_walk && member_in_change(e->nh)) {
			others_in_change = true;
		}
	}
	if (found == nullptr) {
		mnh_stats[ST_MEMBER_NOT_FOUND]++;
		return 0;
	}
	struct ifl_t *shown = replicated ? unit : owner;
	unlink_entry(head, found);
	if (new_nh != nullptr) {
		mnh_trace("%s: replacing old %d with new %d, ifl %d\n", "mnh_attach", (int)nh_index(old_nh),
		    (int)nh_index(new_nh), (int)ifl_index(shown));
		found->nh = new_nh;
		append(head, found);
	} else {
		mnh_trace("%s: removing old %d, ifl %d\n", "mnh_attach", (int)nh_index(old_nh), (int)ifl_index(shown));
		free(found, M_DEVBUF);
	}
	// The owner's change goes out once, after its last replacement.
	if (owner_walk && !others_in_change) {
		owner->ifl_kflags &= (uint16_t)~IFL_KF_MNH_CHANGE;
		ifl_change(owner, 1);
	}
	return 0;
}

void mnh_inform(struct rnh_t *nh, struct rnh_t *other, int remove)
{
	if (is_mc_comp_enabled())
		return;
	const struct iflist *l = mnh_iflist(nh != nullptr ? nh : other);
	if (l == nullptr)
		return;
	for (uint32_t i = 0; i < l->count; i++) {
		struct ifl_t *ifl = ifl_get_by_index(l->members[i]);
		if (ifl != nullptr && ifl->ifl_encaps == ENCAPS_UNDERLYING)
			ifl = ifl_get_uifl(ifl);
		if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_mnh_attach == nullptr)
			continue;
		uint8_t scratch[108] = {};
		if (!remove) {
			ifl->ifl_dev->ifd_mnh_attach(ifl, scratch, nh, other);
			continue;
		}
		if (nh != nullptr)
			ifl->ifl_dev->ifd_mnh_attach(ifl, scratch, nullptr, nh);
		if (other != nullptr) {
			bzero(scratch, sizeof(scratch));
			ifl->ifl_dev->ifd_mnh_attach(ifl, scratch, nullptr, other);
		}
	}
}

int mnh_report_membership_change(struct ifl_t *unit, struct mnh_head *head, int in_flight, uint32_t flags)
{
	if (unit == nullptr)
		return 0;
	// The associations live on the physical unit of an aggregate.
	struct ifl_t *phy = ifl_get_phy_ifl(unit);
	if (phy == nullptr)
		phy = unit;
	if (unit->ifl_assoc != nullptr || phy->ifl_assoc != nullptr) {
		if (is_aggregate_ifl(unit) && rnh_nbr_hooks.aggregates) {
			uint64_t links = 0;
			uint32_t count = 0;
			(void)rnh_nbr_hooks.agg_num_child_links(unit, &links, &count, 0);
			if (unit->ifl_flags & IFL_DOWN_BITS)
				links = 0;
			if (links != phy->ifl_mnh_links) {
				phy->ifl_mnh_links = links;
				ifl_assoc_member_change(unit);
			}
		} else {
			// Without the bundle's link set every report counts as a change.
			ifl_assoc_member_change(unit);
		}
	}
	bool replicated = rnh_is_replicated();
	if (replicated && (flags & 0x1))
		return 0;
	(void)mnh_report_membership_change_on_parent_ifl(unit);
	if (head == nullptr)
		return 0;
	if (!replicated) {
		bool started = false;
		for (struct mnh_entry *e = head->first, *next; e != nullptr; e = next) {
			next = e->next;   // a replacement may move entries
			if (e->nh == nullptr || e->nh->rnh_iff == nullptr)
				continue;
			mnh_change(e->nh->rnh_index);
			started = true;
		}
		if (started) {
			unit->ifl_kflags |= IFL_KF_MNH_CHANGE;
			ifl_change(unit, 1);
		}
		return 0;
	}
	if (in_flight && !(unit->ifl_kflags & IFL_KF_MNH_CHANGE)) {
		unit->ifl_kflags |= IFL_KF_MNH_CHANGE;
		if (!rnh_is_replicated())
			panic("Assertion %s failed!", "IS_REPLICATED()");
		auto *f = static_cast<struct mnh_flight *>(malloc(sizeof(struct mnh_flight), M_DEVBUF, M_WAITOK | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->head = head;
		f->next = mnh_flight_list;
		f->prevp = &mnh_flight_list;
		if (mnh_flight_list != nullptr)
			mnh_flight_list->prevp = &f->next;
		mnh_flight_list = f;
		mnh_stats[ST_FLIGHT_QUEUED]++;
	} else if (!in_flight && (unit->ifl_kflags & IFL_KF_MNH_CHANGE)) {
		unit->ifl_kflags &= (uint16_t)~IFL_KF_MNH_CHANGE;
		mnh_dequeue_in_flight(head);
	}
	return 0;
}

int mnh_report_membership_change_on_parent_ifl(struct ifl_t *unit)
{
	struct vpls_iff_aux *aux = unit != nullptr ? vpls_iff_aux_lookup(unit->ifl_index) : nullptr;
	if (aux != nullptr)
		(void)vpls_ifbd_auxtree_walk(aux, irb_propagate, nullptr);
	return 0;
}

void mnh_dequeue_in_flight(struct mnh_head *head)
{
	for (struct mnh_flight *f = mnh_flight_list; f != nullptr; f = f->next) {
		if (f->head != head)
			continue;
		flight_unlink(f);
		free(f, M_DEVBUF);
		mnh_stats[ST_FLIGHT_DROPPED]++;
		return;
	}
}

void mnh_in_flight(void)
{
	mnh_stats[ST_FLIGHT_REPLAYS]++;
	while (struct mnh_flight *f = mnh_flight_list) {
		flight_unlink(f);
		struct mnh_head *head = f->head;
		free(f, M_DEVBUF);
		for (struct mnh_entry *e = head->first; e != nullptr; e = e->next)
			clear_in_change(e->nh, head->owner);
		mnh_stats[ST_FLIGHT_REPLAYED]++;
		if (head->owner != nullptr) {
			// The flag marked the queued node; as master it marks the
			// replacements this report starts.
			head->owner->ifl_kflags &= (uint16_t)~IFL_KF_MNH_CHANGE;
			(void)mnh_report_membership_change(head->owner, head, 0, 0);
		}
	}
}

void mnh_handle_in_flight(void)
{
	mnh_in_flight();
	rt_irb_ack_in_flight();
}

void mnh_ifl_cleanup(struct mnh_head *head)
{
	if (head == nullptr)
		return;
	if (rnh_is_replicated())
		mnh_dequeue_in_flight(head);
	while (struct mnh_entry *e = head->first) {
		unlink_entry(head, e);
		free(e, M_DEVBUF);
	}
	mnh_init(head);
}

uint32_t mnh_flight_count(void)
{
	uint32_t n = 0;
	for (const struct mnh_flight *f = mnh_flight_list; f != nullptr; f = f->next)
		n++;
	return n;
}

namespace {

// Debug switches: a written next-hop index gets the acknowledgement of
// that kind; a read does nothing.
int sysctl_mnh_ack(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx((uint32_t)v));
	if (mnh_of(nh) == nullptr)
		return 0;
	if (arg2 == 0)
		mnh_change_ack(nh);
	else
		mnh_indirect_ack(nh);
	return 0;
}

int sysctl_mnh_in_flight(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mnh_in_flight();
	return 0;
}

int sysctl_mnh_member_change(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	(void)ifl_get_by_index((uint32_t)v);
	return 0;
}

} // namespace

SYSCTL_DECL(_debug);
SYSCTL_NODE(_debug, OID_AUTO, net, CTLFLAG_RW, nullptr, "Network debugging");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_change_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mnh_ack, "I",
    "Test - Generate a multicast change ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_indirect_ack, CTLTYPE_INT | CTLFLAG_RW, nullptr, 1, sysctl_mnh_ack, "I",
    "Test - Generate a multicast indirect ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_in_flight, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mnh_in_flight, "I",
    "Test - Generate a multicast indirect ack");
SYSCTL_PROC(_debug_net, OID_AUTO, mnh_member_change, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_mnh_member_change,
    "I", "Test - membership change");
