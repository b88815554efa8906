// Multicast composite next hops: the multicast part of the record, the
// indexes that let requests with one component list share one composite,
// the make-before-break replacement with its two acknowledgements, the
// platform's tokens, output, MTU and the walk of a paired list.
#include "sys/net/composite/rnh_mc_comp.h"

#include "sys/net/if/hw_token.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct hbt_node *v4_rnh_mc_comp_nhlist_hbt_root, *v6_rnh_mc_comp_nhlist_hbt_root;
struct hbt_node *v4_rnh_mc_comp_nh_hbt_root, *v6_rnh_mc_comp_nh_hbt_root;
int rnh_mc_comp_debug;   // Giant
const int *rnh_mc_comp_mbb_ack_disable;

SYSCTL_DECL(_net);
SYSCTL_INT(_net, OID_AUTO, rnh_mc_comp_debug, CTLFLAG_RW, &rnh_mc_comp_debug, 0,
    "Multicast composite next-hop debug level");

namespace {

// The counters of the multicast next hops, in their numbering.
enum {
	ST_STANDBYS = 0, ST_CHANGE_ACKS = 1, ST_INDIRECT_ACKS = 2, ST_REFUSED_PENDING = 3, ST_MADE_PENDING = 4,
	ST_ACTIVATING_PENDING = 5, ST_OTHER_PENDING = 6, ST_SWITCHED = 9, ST_NO_INDIRECT = 10, ST_ACKS_KIND0 = 11,
	ST_ACKS_KIND1 = 12, ST_RESTART_CHANGE_ACK = 13, ST_RESTART_INDIRECT_ACK = 14,
};

constexpr uint16_t MCC_CLEARED_ON_STANDBY = MCC_ACTIVE | MCC_CHANGE_PENDING | MCC_CHANGE_UNDER_WAY | MCC_ACTIVATING |
    MCC_ACK_EXPECTED;

#define MCC_DEBUG(...)                         \
	do {                                   \
		if (rnh_mc_comp_debug)         \
			log(LOG_DEBUG, __VA_ARGS__); \
	} while (0)

void assert_af(uint8_t af, const char *assertion)
{
	if (af != AF_INET && af != AF_INET6)
		panic("Assertion %s failed!", assertion);
}

struct hbt_node **list_root(uint8_t af)
{
	return af == AF_INET6 ? &v6_rnh_mc_comp_nhlist_hbt_root : &v4_rnh_mc_comp_nhlist_hbt_root;
}

struct hbt_node **idx_root(uint8_t af)
{
	return af == AF_INET6 ? &v6_rnh_mc_comp_nh_hbt_root : &v4_rnh_mc_comp_nh_hbt_root;
}

struct rnh_mc_comp_hnode *of_list(const struct hbt_node *n)
{
	return reinterpret_cast<struct rnh_mc_comp_hnode *>(
	    reinterpret_cast<uintptr_t>(n) - offsetof(struct rnh_mc_comp_hnode, list_link));
}

struct rnh_mc_comp_hnode *of_idx(const struct hbt_node *n)
{
	return reinterpret_cast<struct rnh_mc_comp_hnode *>(
	    reinterpret_cast<uintptr_t>(n) - offsetof(struct rnh_mc_comp_hnode, idx_link));
}

struct list_key {
	const uint32_t *ids;
	uint32_t count;
};

// The shorter list first; equal lengths by the first differing entry,
// ordered by the signed difference.
int rnh_mc_complist_hbt_cmpfnt(const void *key, const struct hbt_node *n)
{
	const auto *k = static_cast<const struct list_key *>(key);
	const struct rnh_comp_block *l = of_list(n)->list;
	uint32_t count = l != nullptr ? l->count : 0;
	if (k->count != count)
		return k->count < count ? -1 : 1;
	for (uint32_t i = 0; i < count; i++) {
		int32_t d = (int32_t)(k->ids[i] - rnh_comp_ids(l)[i]);
		if (d != 0)
			return d < 0 ? -1 : 1;
	}
	return 0;
}

int rnh_mc_comp_cnh_hbt_cmpfnt(const void *key, const struct hbt_node *n)
{
	uint32_t a = *static_cast<const uint32_t *>(key), b = of_idx(n)->index;
	return a < b ? -1 : a > b ? 1 : 0;
}

// The insertion keys are the nodes themselves.
int list_insert_cmp(const void *key, const struct hbt_node *n)
{
	const struct rnh_comp_block *l = of_list(static_cast<const struct hbt_node *>(key))->list;
	struct list_key k = {l != nullptr ? rnh_comp_ids(l) : nullptr, l != nullptr ? l->count : 0};
	return rnh_mc_complist_hbt_cmpfnt(&k, n);
}

int idx_insert_cmp(const void *key, const struct hbt_node *n)
{
	return rnh_mc_comp_cnh_hbt_cmpfnt(&of_idx(static_cast<const struct hbt_node *>(key))->index, n);
}

// A record nothing holds any more goes (kernel-allocated ones only).
void release_if_unheld(struct rnh_t *nh) { rnh_release_unheld(nh); }

// The indirect next hop's reference on a replaced record.
void drop_indirect_ref(struct rnh_t *old) { rnh_ref_drop(old); }

// A former active record: out of the pair, not forwarding.
void deactivate(struct rnh_t *nh, struct rnh_mc_comp_part *m)
{
	m->linked = nullptr;
	m->indr = nullptr;
	m->state |= MCC_DEACTIVATED;
	nh->rnh_kflags |= MCC_KF_DEACTIVATED;
}

bool ignored_ack(int value) { return rnh_mc_comp_mbb_ack_disable != nullptr && *rnh_mc_comp_mbb_ack_disable == value; }

} // namespace

void rnh_mc_comp_count(int which)
{
	if (which >= 0 && which < MNH_STATS)
		mnh_stats[which]++;
}

struct rnh_mc_comp_part *rnh_mc_comp_of(const struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE || nh->rnh_nhfree != rnh_mc_comp_free ||
	    nh->rnh_size < sizeof(struct rnh_mc_comp_rec))
		return nullptr;
	return reinterpret_cast<struct rnh_mc_comp_part *>(rnh_comp_get_variable_loc_start(nh) + 1);
}

bool is_mc_comp_enabled(void) { return (rnh_comp_type & 0x2) != 0; }
void rnh_mc_disable_comp(void) { rnh_comp_type &= ~0x2; }

// ---- Indexes ----

struct rnh_t *rnh_mc_comp_get(uint8_t af, const struct rnh_comp_parms *p)
{
	if (p == nullptr || p->func == nullptr || *p->func != NHC_FUNC_MCAST || !p->has_nh_list || p->num_nhs == 0)
		return nullptr;
	assert_af(af, "af == AF_INET || af == AF_INET6");
	struct list_key k = {p->nh_ids, p->num_nhs};
	struct hbt_node *n = hbt_lookup(*list_root(af), &k, rnh_mc_complist_hbt_cmpfnt);
	return n != nullptr ? static_cast<struct rnh_t *>(nhid_lookup_idx(of_list(n)->index)) : nullptr;
}

void rnh_mc_insert_cnh_hnode(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr || (nh->rnh_kflags & MCC_KF_STANDBY) || (nh->rnh_uflags & MCC_UF_NO_LIST) || m->hnode != nullptr)
		return;
	assert_af(nh->rnh_af, "rnh->rnh_af == AF_INET || rnh->rnh_af == AF_INET6");
	// A replica takes what its master names: a record the master replaced
	// without telling leaves the index to this one.
	if (rnh_is_replicated()) {
		const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
		struct list_key k = {l != nullptr ? rnh_comp_ids(l) : nullptr, l != nullptr ? l->count : 0};
		if (struct hbt_node *n = hbt_lookup(*list_root(nh->rnh_af), &k, rnh_mc_complist_hbt_cmpfnt)) {
			auto *other = static_cast<struct rnh_t *>(nhid_lookup_idx(of_list(n)->index));
			log(LOG_ERR, "%s: nh %u takes the list of nh %u\n", "rnh_mc_comp_hnode_alloc", nh->rnh_index,
			    of_list(n)->index);
			if (rnh_mc_comp_of(other) != nullptr && rnh_mc_comp_of(other)->hnode == of_list(n))
				rnh_mc_delete_cnh_hnode(other);
		}
	}
	auto *h = static_cast<struct rnh_mc_comp_hnode *>(
	    malloc(sizeof(struct rnh_mc_comp_hnode), M_RTNEXTHOP, M_WAITOK | M_ZERO));
	h->list = rnh_comp_get_nh_list(nh);
	h->index = nh->rnh_index;
	if (hbt_insert(idx_root(nh->rnh_af), &h->idx_link, idx_insert_cmp) == 0)
		panic("%s: node with NH %u exists in cnh HBT\n", "rnh_mc_comp_hnode_alloc", nh->rnh_index);
	if (hbt_insert(list_root(nh->rnh_af), &h->list_link, list_insert_cmp) == 0)
		panic("%s: node with NH %u exists in complist HBT\n", "rnh_mc_comp_hnode_alloc", nh->rnh_index);
	m->hnode = h;
}

void rnh_mc_delete_cnh_hnode(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr || (nh->rnh_uflags & MCC_UF_NO_LIST))
		return;
	assert_af(nh->rnh_af, "rnh->rnh_af == AF_INET || rnh->rnh_af == AF_INET6");
	struct rnh_mc_comp_hnode *h = m->hnode;
	if (h == nullptr) {
		MCC_DEBUG("%s node deletion failed for nh id %d\n", "rnh_mc_comp_hnode_free", (int)nh->rnh_index);
		return;
	}
	hbt_delete(idx_root(nh->rnh_af), &h->idx_link, idx_insert_cmp);
	hbt_delete(list_root(nh->rnh_af), &h->list_link, list_insert_cmp);
	free(h, M_RTNEXTHOP);
	m->hnode = nullptr;
}

// ---- Creation ----

void rnh_mc_setup_state(struct rnh_t *active, struct rnh_t *nh, const struct rnh_req_t *req)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		return;
	struct rnh_mc_comp_part *a = rnh_mc_comp_of(active);
	if (a != nullptr) {
		MCC_DEBUG("%s setting standby nh id %d for active nd id %d\n", "rnh_mc_setup_state", (int)nh->rnh_index,
		    (int)active->rnh_index);
		m->linked = active;
		a->linked = nh;
		nh->rnh_kflags |= MCC_KF_STANDBY;
		m->state = MCC_STANDBY;
		nh->rnh_pfe = 1;
		return;
	}
	const uint32_t both = MCC_KF_STANDBY | MCC_KF_DEACTIVATED;
	if (rnh_is_replicated() && req != nullptr && (req->rnh_req_kflags & both) == both) {
		MCC_DEBUG("%s setting standby nh id %u as deactivated\n", "rnh_mc_setup_state", nh->rnh_index);
		m->linked = nullptr;
		m->indr = nullptr;
		m->state = MCC_STANDBY | MCC_DEACTIVATED;
		nh->rnh_kflags |= both;
		return;
	}
	MCC_DEBUG("%s setting active nh id %d\n", "rnh_mc_setup_state", (int)nh->rnh_index);
	m->state = MCC_ACTIVE;
}

namespace {

// What a component proposes as the composite's child count.
uint32_t children_of(struct rnh_t *c)
{
	switch (c->rnh_type) {
	case RNH_UNICAST:
		return 2 * rnh_ucast_get_agg_children_count(c);
	case RNH_UNILIST:
		return 2 * rnh_list_get_max_agg_children(c);
	case RNH_COMPOSITE:
		return rnh_is_composition_mcast(c) ? rnh_comp_get_derived_num_nhs(c) : 0;
	case RNH_INDR: {
		struct rnh_t *f = rnhindr_get_fwdnh(c);
		if (f == nullptr)
			return 0;
		if (f->rnh_type == RNH_UNICAST)
			return 2 * rnh_ucast_get_agg_children_count(f);
		if (f->rnh_type == RNH_UNILIST)
			return 2 * rnh_list_get_max_agg_children(f);
		if (const struct rnh_mnh_t *x = mnh_of(f))
			return (uint32_t)x->mnh_nchildren;
		return rnh_is_composition_mcast(f) ? rnh_comp_get_derived_num_nhs(f) : 0;
	}
	default:
		return 0;
	}
}

bool is_local(const struct rnh_t *c)
{
	return c->rnh_type == RNH_CONTAINER || (c->rnh_iff != nullptr && is_pime_interface(c->rnh_iff));
}

} // namespace

int rnh_mc_comp_proc(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		return EINVAL;
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	if (l == nullptr || l->count == 0) {
		if (nh->rnh_uflags & MCC_UF_NO_LIST)
			return 0;
		log(LOG_ERR, "%s(): no component list forNH idx %u, type %u\n", "rnh_mc_comp_proc", nh->rnh_index,
		    (unsigned)nh->rnh_type);
		return EINVAL;
	}
	int error = rnh_mc_comp_platform_proc(1, nh);
	if (error != 0)
		return error;
	if (rnh_mc_comp_debug) {
		log(LOG_DEBUG, "%s: Comp list: num_nhs - %d: list  = ", "rnh_mc_comp_proc", (int)l->count);
		for (uint32_t i = 0; i < l->count; i++)
			log(LOG_DEBUG, "%d ", (int)rnh_comp_ids(l)[i]);
		log(LOG_DEBUG, "\n");
	}
	uint32_t local = 0, most = 0;
	for (uint32_t i = 0; i < l->count; i++) {
		auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
		if (c == nullptr)
			return EINVAL;
		if (is_local(c)) {
			local++;
			continue;
		}
		if (platform_has_mcast_ext) {
			uint32_t p = children_of(c);
			if (p > most)
				most = p;
		}
	}
	if (platform_has_mcast_ext) {
		if (most > MAX_MCNH_CHILDREN)
			panic("Assertion %s failed!", "total_child <= MAX_MCNH_CHILDREN");
		m->child_count = most == 0 ? 2 : most;
	} else {
		m->child_count = 0;
	}
	if (local != 0) {
		auto *ll = static_cast<struct mc_local_list *>(
		    malloc(sizeof(struct mc_local_list) + local * sizeof(uint32_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (ll == nullptr)
			return ENOMEM;
		for (uint32_t i = 0; i < l->count; i++) {
			auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
			if (is_local(c))
				ll->ids[ll->count++] = c->rnh_index;
		}
		m->local_list = ll;
	}
	return 0;
}

int rnh_mc_comp_platform_proc(int op, struct rnh_t *nh)
{
	const struct hw_token_procs_t *t = hw_token_procs;
	if (t == nullptr)
		return 0;
	if (op != 1)
		return EOPNOTSUPP;
	if (!(nh->rnh_kflags & RNHKF_COMP_PAIRED) && !(nh->rnh_uflags & MCC_UF_TOKENS))
		return 0;
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	if (!rnh_is_replicated() && l != nullptr) {
		for (uint32_t i = 0; i < l->count / 2; i++) {
			struct rnh_t *c = rnh_lookup_check(rnh_comp_ids(l)[i]);
			if (c == nullptr)
				return ENOENT;
			if ((c->rnh_uflags & MCC_UF_HW_ID) && c->rnh_hw_id == 0 && t->l3mc_uc_hw_token_alloc != nullptr) {
				int error = t->l3mc_uc_hw_token_alloc(c, &c->rnh_hw_id);
				if (error != 0) {
					log(LOG_ERR, "%s: rnh index %d token alloc failed: err = %d\n",
					    "rnh_mc_comp_platform_proc_add", (int)nh->rnh_index, error);
					return error;
				}
				rnh_selective_change(c, ifstate_all_clients_mask);
			}
		}
	}
	if (t->fabric_mc_grp_alloc != nullptr) {
		int error = t->fabric_mc_grp_alloc(nullptr, nh);
		if (error != 0) {
			log(LOG_ERR, "%s: rnh index %d mgr_alloc failed: err = %d\n", "rnh_mc_comp_platform_proc_add",
			    (int)nh->rnh_index, error);
			return error;
		}
	}
	return 0;
}

int rnh_mc_uc_token_alloc_rep(struct rnh_t *nh, uint32_t *out)
{
	if (!rnh_is_replicated())
		return 0;
	struct rnh_rtcb *cb = rnh_addi_current();
	if (cb == nullptr)
		return 0;
	constexpr uint32_t UC_TOKEN_ENTRY = 73;
	if (cb->rtcb_addi[UC_TOKEN_ENTRY].value == 0 || hw_token_procs == nullptr ||
	    hw_token_procs->l3mc_uc_hw_token_alloc == nullptr)
		return 0;
	int error = hw_token_procs->l3mc_uc_hw_token_alloc(nh, out);
	if (error != 0)
		log(LOG_ERR, "%s:  uc token for nhindex %d failed: err = %d\n", "rnh_mc_uc_token_alloc_rep",
		    (int)nh->rnh_index, error);
	return error;
}

// ---- Replacement ----

namespace {

// The standby of an active record, asked of the composite request as the
// kernel's own add: the active's items, a fresh index, its linked id.
int request_standby(struct rnh_t *active, struct rnh_t **out)
{
	const struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(active);
	struct rnh_comp_parms p = {};
	const uint16_t func = NHC_FUNC_MCAST;
	p.func = &func;
	if (const struct rnh_comp_block *l = b->rnh_comp_nh_list) {
		p.has_nh_list = true;
		p.nh_ids = rnh_comp_ids(l);
		p.num_nhs = l->count;
	}
	if (const struct rnh_comp_block *o = b->rnh_comp_opaque_data) {
		p.has_opaque = true;
		p.opaque = static_cast<const uint8_t *>(o->elems);
		p.opaque_len = o->count;
	}
	p.filter_idx = b->rnh_comp_filter_idx;
	if (const struct rnh_comp_block *pol = b->rnh_comp_auto_policer) {
		p.has_policers = true;
		p.policers = static_cast<const uint8_t *>(pol->elems);
		p.num_policers = pol->count;
	}
	p.hkey = b->rnh_comp_mc_lag_hkey;
	struct rnh_msg_item items[RNH_COMP_REQINFO_ITEMS];
	uint8_t n = rnh_comp_prep_tlv_reqinfo(&p, active->rnh_index, items);
	struct rnh_msg msg = {active->rnh_lr_id, 0, n, items};
	struct rnh_req_t req;
	memset(&req, 0, sizeof(req));
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_subtype = b->rnh_comp_subtype;
	req.rnh_req_af = active->rnh_af;
	req.rnh_req_rtb_index = active->rnh_rtb_index;
	req.rnh_req_uflags = active->rnh_uflags;
	req.rnh_req_flags = active->rnh_flags;
	req.rnh_req_kflags = MCC_KF_STANDBY | (active->rnh_kflags & RNHKF_COMP_PAIRED);
	req.rnh_req_ifl_index = active->rnh_iff != nullptr && active->rnh_iff->iff_ifl != nullptr
	    ? active->rnh_iff->iff_ifl->ifl_index : null_ifl_idx;
	req.rnh_req_adder = 1;   // made inside the kernel: its kernel flags apply
	req.rnh_req_result = out;
	req.rnh_req_msg = &msg;
	return rnh_comp_request(&req, nullptr);
}

} // namespace

void rnh_mc_comp_change(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr || rnh_is_replicated())
		return;
	MCC_DEBUG("%s changing nh id %d\n", "rnh_mc_comp_change", (int)nh->rnh_index);
	if (m->state & MCC_STANDBY)
		return;
	if (m->indr == nullptr) {
		log(LOG_ERR, "No indirect nh for nh id %d\n", (int)nh->rnh_index);
		return;
	}
	if (m->state & MCC_CHANGE_PENDING) {
		rnh_mc_comp_count((m->state & MCC_ACTIVATING) ? ST_OTHER_PENDING : ST_REFUSED_PENDING);
		return;
	}
	if (m->state & MCC_CHANGE_UNDER_WAY) {
		rnh_mc_comp_count(ST_MADE_PENDING);
		m->state |= MCC_CHANGE_PENDING;
		return;
	}
	if (m->state & MCC_ACTIVATING) {
		rnh_mc_comp_count(ST_ACTIVATING_PENDING);
		m->state |= MCC_CHANGE_PENDING;
		return;
	}
	if (m->linked != nullptr)
		panic("%s: There's already a standby nh.\n", "rnh_mc_comp_change");
	m->state |= MCC_CHANGE_UNDER_WAY;
	struct rnh_t *s = nullptr;
	int error = request_standby(nh, &s);
	struct rnh_mc_comp_part *sm = rnh_mc_comp_of(s);
	if (error == 0 && (sm == nullptr || sm->linked != nh))
		error = EINVAL;   // an equal standby can only be a broken index
	if (error != 0) {
		m->state = MCC_ACTIVE;
		log(LOG_ERR, "%s: standby next add failed for active nh %d err %d\n", "rnh_mc_comp_change",
		    (int)nh->rnh_index, error);
		return;
	}
	s->rnh_ifl_index = nh->rnh_ifl_index;
	sm->acks = 0;
	sm->state |= MCC_ACK_EXPECTED;
	MCC_DEBUG("%s allocated standby nh id %d uflags %#x kflags %#x\n", "rnh_mc_comp_change", (int)s->rnh_index,
	    nh->rnh_uflags, nh->rnh_kflags);
	rnh_mc_comp_count(ST_STANDBYS);
}

namespace {

void rnh_mc_comp_change_ack(struct rnh_t *nh, struct rnh_mc_comp_part *sm)
{
	MCC_DEBUG("%s ack received for nh id %d\n", "rnh_mc_comp_change_ack", (int)nh->rnh_index);
	struct rnh_t *old = sm->linked;
	struct rnh_mc_comp_part *om = rnh_mc_comp_of(old);
	if (om == nullptr)
		panic("%s: Ack processing failed. No active nh for standby nh id:%d\n", "rnh_mc_comp_change_ack",
		    (int)nh->rnh_index);
	const uint16_t either = MCC_ACTIVE | MCC_STANDBY;
	if (!(om->state & either)) {
		MCC_DEBUG("%s: old nh %d is not in active or standby state current state %#x new nh id %d current state %#x\n",
		    "rnh_mc_comp_change_ack", (int)old->rnh_index, om->state, (int)nh->rnh_index, sm->state);
		return;
	}
	if (!(sm->state & either)) {
		MCC_DEBUG("%s: new nh %d is not in active or standby state current state %#x old nh id %d old state %#x\n",
		    "rnh_mc_comp_change_ack", (int)nh->rnh_index, sm->state, (int)old->rnh_index, om->state);
		return;
	}
	sm->state &= (uint16_t)~MCC_ACK_EXPECTED;
	if (om->state & MCC_CHANGE_PENDING) {
		// A newer change came meanwhile: this standby is stale already.
		om->state &= (uint16_t)~(MCC_CHANGE_PENDING | MCC_CHANGE_UNDER_WAY | MCC_ACK_EXPECTED);
		MCC_DEBUG("%s kicking of another change as pending was set for nh id %d\n", "rnh_mc_comp_change_ack",
		    (int)old->rnh_index);
		rnh_mc_comp_count(ST_RESTART_CHANGE_ACK);
		om->linked = nullptr;
		sm->linked = nullptr;
		rnh_mc_comp_change(old);
		release_if_unheld(nh);
		return;
	}
	om->state = (uint16_t)((om->state & ~MCC_CLEARED_ON_STANDBY) | MCC_STANDBY);
	struct rnh_t *indr = om->indr;
	bool reassoc = false;
	if (indr != nullptr && indr->rnh_ifstate != nullptr) {
		int r;
		if ((r = rnh_derived_nhs_assoc_terminate(indr)) != 0)
			log(LOG_ERR, "%s: assoc termination failed: %d\n", "rnh_mc_comp_change_ack", r);
		rnhindr_set_fwdnh(indr, nh);   // the old keeps the indirect's reference until the next ack
		uint32_t count = 0;
		if ((r = rnh_derived_nhs_assoc_create(indr, &count)) != 0)
			log(LOG_ERR, "%s: assoc creation failed: %d\n", "rnh_mc_comp_change_ack", r);
		reassoc = r == 0;
	} else {
		om->indr = nullptr;
	}
	(void)reassoc;
	nh->rnh_kflags &= ~MCC_KF_STANDBY;
	old->rnh_kflags |= MCC_KF_STANDBY;
	sm->state = (uint16_t)((sm->state & ~MCC_STANDBY) | MCC_ACTIVATING);
	sm->acks = 0;
	rnh_mc_delete_cnh_hnode(old);
	rnh_mc_insert_cnh_hnode(nh);
	deactivate(old, om);
	if (sm->indr != nullptr) {
		MCC_DEBUG("%s activated standby nh id %d made nh id %d standby indirect nh id %d\n", "rnh_mc_comp_change_ack",
		    (int)nh->rnh_index, (int)old->rnh_index, (int)sm->indr->rnh_index);
		sm->state |= MCC_ACK_EXPECTED;
		rnh_selective_change(sm->indr, ifstate_all_clients_mask);
		rnh_mc_comp_count(ST_SWITCHED);
		return;
	}
	log(LOG_ERR, "%s: No indirect nh for activated nh id %d standby nh id %d\n", "rnh_mc_comp_change_ack",
	    (int)nh->rnh_index, (int)old->rnh_index);
	rnh_mc_comp_count(ST_NO_INDIRECT);
	sm->linked = nullptr;
	release_if_unheld(nh);
	release_if_unheld(old);
}

void rnh_mc_comp_indirect_ack(struct rnh_t *nh, struct rnh_mc_comp_part *m)
{
	m->state &= (uint16_t)~MCC_ACK_EXPECTED;
	if (m->state & MCC_ACTIVE)
		return;
	m->state = (uint16_t)((m->state & ~MCC_ACTIVATING) | MCC_ACTIVE);
	MCC_DEBUG("%s got indirect ack for fwd nh %d", "rnh_mc_comp_indirect_ack", (int)nh->rnh_index);
	if (struct rnh_t *old = m->linked) {
		MCC_DEBUG(" linked nh %d, ref count = %u", (int)old->rnh_index, old->rnh_refcnt);
		if (struct rnh_mc_comp_part *om = rnh_mc_comp_of(old))
			deactivate(old, om);
		m->linked = nullptr;
		drop_indirect_ref(old);
	}
	MCC_DEBUG("\n");
	m->linked = nullptr;
	if (m->state & MCC_CHANGE_PENDING) {
		m->state &= (uint16_t)~MCC_CHANGE_PENDING;
		rnh_mc_comp_count(ST_RESTART_INDIRECT_ACK);
		rnh_mc_comp_change(nh);
	}
}

} // namespace

void rnh_mc_comp_ifstate_nh_ack(struct rnh_t *nh, int kind)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		return;
	// Routes waiting on the indirect next hop switch over first.
	if (kind == 1 && (m->state & MCC_IRB_INDR_ACK))
		rt_irb_indr_ack(m->indr);
	if (!(m->state & MCC_ACK_EXPECTED))
		return;
	m->acks++;
	if (kind == 0) {
		if (ignored_ack(1))
			return;
		rnh_mc_comp_count(ST_ACKS_KIND0);
		if (rnh_is_replicated())
			return;
		rnh_mc_comp_count(ST_CHANGE_ACKS);
		// Only a standby waits for this one.
		if (!(m->state & MCC_STANDBY) || m->linked == nullptr)
			return;
		rnh_mc_comp_change_ack(nh, m);
	} else if (kind == 1) {
		if (ignored_ack(2))
			return;
		rnh_mc_comp_count(ST_ACKS_KIND1);
		if (rnh_is_replicated())
			return;
		rnh_mc_comp_count(ST_INDIRECT_ACKS);
		// A standby never switched in may not take over.
		if (!(m->state & (MCC_ACTIVE | MCC_ACTIVATING)))
			return;
		rnh_mc_comp_indirect_ack(nh, m);
	}
}

void rnh_mc_comp_set_active(struct rnh_t *nh, struct rnh_t *indr)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		return;
	MCC_DEBUG("%s setting fwdn nh id %d for indr id %d\n", "rnh_mc_comp_set_active", (int)nh->rnh_index,
	    indr != nullptr ? (int)indr->rnh_index : 0);
	m->indr = indr;
	if (!rnh_is_replicated() || indr == nullptr || !(m->state & MCC_STANDBY))
		return;
	m->state = (uint16_t)((m->state & MCC_IRB_INDR_ACK) | MCC_ACTIVE);
	nh->rnh_kflags &= ~MCC_KF_STANDBY;
	struct rnh_t *old = m->linked;
	if (struct rnh_mc_comp_part *om = rnh_mc_comp_of(old)) {
		om->state = MCC_STANDBY;
		old->rnh_kflags |= MCC_KF_STANDBY;
		rnh_mc_delete_cnh_hnode(old);
		deactivate(old, om);
	}
	rnh_mc_insert_cnh_hnode(nh);
	m->linked = nullptr;
}

void rnh_mc_comp_release_resource(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m != nullptr && m->local_list != nullptr) {
		free(m->local_list, M_RTNEXTHOP);
		m->local_list = nullptr;
	}
}

void rnh_mc_comp_free(struct rnh_t *nh)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		panic("Assertion %s failed!", "rnh_is_composition_mcast(rnh)");
	MCC_DEBUG("%s freeing nh id %d\n", "rnh_mc_comp_free", (int)nh->rnh_index);
	// An activating record still holds the indirect's reference on the
	// record it replaces.
	if ((m->state & MCC_ACTIVATING) && !(m->state & MCC_STANDBY) && m->linked != nullptr) {
		struct rnh_t *l = m->linked;
		MCC_DEBUG("%s freeing linked nh id %d\n", "rnh_mc_comp_free", (int)l->rnh_index);
		m->linked = nullptr;
		if (struct rnh_mc_comp_part *lm = rnh_mc_comp_of(l); lm != nullptr && lm->linked == nh)
			lm->linked = nullptr;
		drop_indirect_ref(l);
	}
	if (struct rnh_t *l = m->linked) {
		struct rnh_mc_comp_part *lm = rnh_mc_comp_of(l);
		m->linked = nullptr;
		if (!(m->state & MCC_STANDBY)) {
			if (lm != nullptr)
				lm->linked = nullptr;
			release_if_unheld(l);
		} else if (lm != nullptr && lm->linked == nh) {
			lm->linked = nullptr;
			// The active's change is over: its standby is gone.
			lm->state &= (uint16_t)~(MCC_CHANGE_UNDER_WAY | MCC_CHANGE_PENDING);
		}
	}
	rnh_comp_free(nh);
}

// ---- Output, MTU, walks ----

int rnh_mc_comp_output(struct rnh_t *nh, void *m)
{
	const struct iff_t *iff = nh->rnh_iff;
	if (iff == nullptr) {
		log(LOG_ERR, "%s: No family context for multicast composite nh %u\n", "rnh_mc_comp_output", nh->rnh_index);
		if (m != nullptr)
			m_freem(static_cast<struct mbuf *>(m));
		return ENOENT;
	}
	uint8_t af = iff->iff_af;
	if (af != AF_INET && af != AF_INET6) {
		log(LOG_ERR, "%s: Unsupported family %u for multicast composite nh %u\n", "rnh_mc_comp_output", (unsigned)af,
		    nh->rnh_index);
		if (m != nullptr)
			m_freem(static_cast<struct mbuf *>(m));
		return EOPNOTSUPP;
	}
	return rnh_comp_mcast_send(af, nh, m);
}

struct rnh_t *rnh_mc_comp_minmtu_rnh(struct rnh_t *nh, int *depth)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return nh;
	if (depth != nullptr && ++*depth > 4)
		return nh;
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	if (!rnh_is_composition_mcast(nh) || l == nullptr)
		return nh;
	struct rnh_t *found = nullptr;
	for (uint32_t i = 0; i < l->count; i++) {
		auto *c = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
		if (c == nullptr)
			continue;
		struct rnh_t *r = c;
		if (c->rnh_type == RNH_COMPOSITE)
			r = rnh_mc_comp_minmtu_rnh(c, depth);
		else if (c->rnh_type == RNH_INDR)
			r = rnhindr_get_minmtu_rnh(c, depth);
		if (r != nullptr && r->rnh_iff != nullptr)
			found = r;
	}
	return found != nullptr ? found : nh;
}

uint32_t rnh_mc_comp_minmtu(struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return 0;
	// Bounded: nested composites resolve at most four deep.
	int depth = 0;
	struct rnh_t *r = rnh_mc_comp_minmtu_rnh(nh, &depth);
	return r != nullptr && r->rnh_iff != nullptr ? r->rnh_iff->iff_mtu : 0;
}

int rnh_mc_comp_paired_list_traversal(const struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	uint32_t n = l != nullptr ? l->count / 2 : 0;
	int r = 0;
	for (uint32_t i = 0; i < n; i++) {
		auto *p = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
		if (p == nullptr) {
			log(LOG_ERR, "%s: rnh_lookup failed for index %u\n", "rnh_mc_comp_paired_list_traversal",
			    rnh_comp_ids(l)[i]);
			return ENOENT;
		}
		auto *q = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[n + i]));
		if (q == nullptr) {
			log(LOG_ERR, "%s: paired nh does not exist for rnh %d at ix %d in paired list\n",
			    "rnh_mc_comp_paired_list_traversal", (int)nh->rnh_index, (int)i);
			return ENOENT;
		}
		if ((r = fn(q->rnh_type == RNH_INDR ? q : p, arg)) != 0)
			return r;
	}
	return r;
}

bool rnh_mc_comp_is_mbb_in_progress(const struct rnh_t *nh)
{
	const struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	return m != nullptr && m->linked != nullptr;
}

bool is_indr_composite_ack(const struct rnh_t *nh)
{
	const struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	return m != nullptr && (m->state & MCC_IRB_INDR_ACK) != 0;
}

void set_indr_composite_ack(struct rnh_t *nh, int on)
{
	struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	if (m == nullptr)
		return;
	if (on)
		m->state |= MCC_IRB_INDR_ACK;
	else
		m->state &= (uint16_t)~MCC_IRB_INDR_ACK;
}

struct rnh_t *rnh_mc_comp_get_indr_nh(const struct rnh_t *nh)
{
	const struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
	return m != nullptr ? m->indr : nullptr;
}
