// Composite next hops: the composite part of the record, its accessors and
// predicates, the copy of a request's items into it, the references it
// holds on its components, the member walks, the resolution through nested
// compositions, the list comparisons of changes, and its free procedure.
// Packet output is rnh_comp_output.cc's.
#include "sys/net/composite/rnh_comp.h"

#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/composite/rnh_mc_comp.h"

#include "machine/cpufunc.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rnh_comp_tag_procs_t rnh_comp_tag_procs;   // set once at start-up
void (*rnh_comp_gen_tags)(const uint8_t *, struct rnh_comp_tag_entry *, uint32_t *, uint64_t *);
int debug_rnh_comp;      // Giant
int rnh_comp_type = 2;   // Giant
uint32_t comp_tag_nh_reqs;

SYSCTL_DECL(_net);
SYSCTL_INT(_net, OID_AUTO, rnh_comp_debug, CTLFLAG_RW, &debug_rnh_comp, 0, "Composite next-hop debug level");
SYSCTL_INT(_net, OID_AUTO, rnh_comp_type, CTLFLAG_RW, &rnh_comp_type, 0, "Composite next-hop features");
SYSCTL_UINT(_net, OID_AUTO, comp_tag_nh_reqs, CTLFLAG_RD, &comp_tag_nh_reqs, 0, "Live tagged composite next hops");

namespace {

bool is_comp(const struct rnh_t *nh) { return nh != nullptr && nh->rnh_type == RNH_COMPOSITE; }

// Tagged composites keep the label part between the common part and the
// composite part.
constexpr uint32_t TAGGED_START = (uint32_t)sizeof(struct rnh_t) + RNH_TAG_PART_SIZE;
static_assert(TAGGED_START % 8 == 0);

struct rnh_comp_block *block_alloc(uint32_t count, uint32_t elem_size)
{
	uint32_t bytes = count * elem_size;
	auto *b = static_cast<struct rnh_comp_block *>(
	    malloc(sizeof(struct rnh_comp_block) + (bytes ? bytes : 1), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return nullptr;
	b->elems = b + 1;
	b->count = count;
	return b;
}

struct rnh_comp_block *block_copy(const void *src, uint32_t count, uint32_t elem_size)
{
	struct rnh_comp_block *b = block_alloc(count, elem_size);
	if (b != nullptr && count != 0)
		memcpy(b->elems, src, (size_t)count * elem_size);
	return b;
}

template <typename T> T *scalar_copy(const T *src)
{
	auto *p = static_cast<T *>(malloc(sizeof(T), M_RTNEXTHOP, M_NOWAIT));
	if (p != nullptr)
		*p = *src;
	return p;
}

void block_free(struct rnh_comp_block *b, const char *assertion)
{
	if (b == nullptr)
		return;
	if (b->count == 0 && assertion != nullptr)
		panic("Assertion %s failed!", assertion);
	free(b, M_RTNEXTHOP);
}

void ptr_free(void *p)
{
	if (p != nullptr)
		free(p, M_RTNEXTHOP);
}

// The parameter copies of one request (or of a record being freed).
struct comp_copies {
	uint16_t *func;
	struct rnh_comp_block *nh_list, *derived, *derived_tokens, *opaque, *policers, *protected_pfe;
	uint16_t *filter_idx;
	uint32_t *hkey;
	uint8_t *evh;
	uint8_t *vxlan;
	struct rnh_comp_vxlan_lb *vxlan_lb;
};

void copies_free(struct comp_copies *c)
{
	ptr_free(c->func);
	block_free(c->nh_list, "comp_nh_list->num_nhs");
	block_free(c->opaque, "comp_opaque_data->nhc_opaque_data_len");
	block_free(c->derived, "comp_deriv_nh_list->num_derived_nh_idx");
	block_free(c->protected_pfe, "protected_pfe->num_ids");
	block_free(c->derived_tokens, nullptr);
	block_free(c->policers, nullptr);
	ptr_free(c->filter_idx);
	ptr_free(c->hkey);
	ptr_free(c->evh);
	ptr_free(c->vxlan);
	ptr_free(c->vxlan_lb);
	memset(c, 0, sizeof(*c));
}

bool kernel_managed(uint16_t func) { return func == NHC_FUNC_KERNEL3 || func == NHC_FUNC_KERNEL4; }

uint8_t *bytes_copy(const void *src, uint32_t n)
{
	auto *p = static_cast<uint8_t *>(malloc(n, M_RTNEXTHOP, M_NOWAIT));
	if (p != nullptr)
		memcpy(p, src, n);
	return p;
}

// One allocation: the record, then its bytes.
struct rnh_comp_vxlan_lb *vxlan_lb_copy(const struct rnh_comp_vxlan_lb *src)
{
	auto *r = static_cast<struct rnh_comp_vxlan_lb *>(
	    malloc(sizeof(struct rnh_comp_vxlan_lb) + src->lb_len, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (r == nullptr)
		return nullptr;
	*r = *src;
	r->lb_data = reinterpret_cast<const uint8_t *>(r + 1);
	if (src->lb_len != 0)
		memcpy(r + 1, src->lb_data, src->lb_len);
	return r;
}

} // namespace

// ---- Accessors ----

struct rnh_comp_base *rnh_comp_get_variable_loc_start(const struct rnh_t *nh)
{
	auto *p = reinterpret_cast<uint8_t *>(const_cast<struct rnh_t *>(nh));
	if (rnh_has_valid_tag(nh))
		return reinterpret_cast<struct rnh_comp_base *>(p + TAGGED_START);
	return &reinterpret_cast<struct rnh_comp_rec *>(p)->comp;
}

void rnh_comp_get_variable_token_list(const struct rnh_t *nh, struct comp_token_list **out)
{
	*out = rnh_comp_get_variable_loc_start(nh)->rnh_comp_token_list;
}

uint16_t rnh_comp_get_func(const struct rnh_t *nh)
{
	if (!is_comp(nh))
		return 0;
	const uint16_t *f = rnh_comp_get_variable_loc_start(nh)->rnh_comp_func;
	return f != nullptr ? *f : 0;
}

uint8_t rnh_comp_get_nhsubtype(const struct rnh_t *nh)
{
	return is_comp(nh) ? rnh_comp_get_variable_loc_start(nh)->rnh_comp_subtype : 0;
}

struct rnh_comp_block *rnh_comp_get_nh_list(const struct rnh_t *nh)
{
	return is_comp(nh) ? rnh_comp_get_variable_loc_start(nh)->rnh_comp_nh_list : nullptr;
}

uint32_t rnh_comp_get_derived_num_nhs(const struct rnh_t *nh)
{
	if (!is_comp(nh))
		return 0;
	const struct rnh_comp_block *d = rnh_comp_get_variable_loc_start(nh)->rnh_comp_derived_nh_list;
	return d != nullptr ? d->count : 0;
}

struct rnh_t *rnh_comp_get_nth_component(const struct rnh_t *nh, uint32_t n)
{
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	if (l == nullptr || n >= l->count)
		return nullptr;
	return static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[n]));
}

uint32_t rnh_comp_get_vxlan_rvtep_ifl_index(const struct rnh_t *nh)
{
	if (rnh_comp_get_func(nh) != NHC_FUNC_VXLAN)
		return 0;
	const uint8_t *v = rnh_comp_get_variable_loc_start(nh)->rnh_comp_vxlan;
	return v != nullptr ? le32dec(v + NHC_VXLAN_RVTEP) : 0;
}

bool rnh_is_composition_chain_nh(const struct rnh_t *nh) { return rnh_comp_get_func(nh) == NHC_FUNC_CHAIN; }
bool rnh_is_composition_mcast(const struct rnh_t *nh) { return rnh_comp_get_func(nh) == NHC_FUNC_MCAST; }
bool rnh_is_composite_zvf_forward(const struct rnh_t *nh) { return rnh_comp_get_func(nh) == NHC_FUNC_ZVF_FORWARD; }
bool rnh_comp_is_kernel_managed(const struct rnh_t *nh) { return kernel_managed(rnh_comp_get_func(nh)); }

bool rnh_sends_on(const struct rnh_t *nh)
{
	if (nh == nullptr)
		return false;
	if (rnh_is_composition_chain_nh(nh))
		return true;
	if (nh->rnh_type < RNH_UNICAST || nh->rnh_type > RNH_RESOLVE)
		return false;
	if (nh->rnh_type == RNH_INDR) {
		struct rnh_t *f = rnh_get_forwarding_nh(const_cast<struct rnh_t *>(nh), 0);
		return f == nullptr || f->rnh_type != RNH_MULTIRT;
	}
	return true;
}

// ---- Copying a request's items ----

int check_nh_ids(const uint32_t *ids, uint32_t count)
{
	for (uint32_t i = 0; i < count; i++) {
		if (nhid_lookup_idx(ids[i]) == nullptr) {
			log(LOG_ERR, "%s: Nexthop %d is not found\n", "check_nh_ids", (int)ids[i]);
			return ENOENT;
		}
	}
	return 0;
}

int rnh_comp_setup_parms(int, struct rnh_t *nh, const struct rnh_comp_parms *p)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	struct comp_copies c;
	memset(&c, 0, sizeof(c));
	int error = 0;
	if (p->has_policers && p->num_policers > NHC_MAX_POLICERS) {
		log(LOG_ERR, "policer count %d is greater than max supported forwarding class %d\n", (int)p->num_policers,
		    (int)NHC_MAX_POLICERS);
		return EOPNOTSUPP;
	}
	if ((p->func && (c.func = scalar_copy(p->func)) == nullptr) ||
	    (p->has_nh_list && (c.nh_list = block_copy(p->nh_ids, p->num_nhs, 4)) == nullptr) ||
	    (p->has_derived && (c.derived = block_copy(p->derived, p->num_derived, 4)) == nullptr) ||
	    (p->has_derived_tokens && (c.derived_tokens = block_copy(p->derived_tokens, p->num_derived_tokens, 4)) == nullptr) ||
	    (p->has_opaque && p->opaque_len != 0 && (c.opaque = block_copy(p->opaque, p->opaque_len, 1)) == nullptr) ||
	    (p->filter_idx && (c.filter_idx = scalar_copy(p->filter_idx)) == nullptr) ||
	    (p->has_policers && (c.policers = block_copy(p->policers, p->num_policers, NHC_POLICER_SIZE)) == nullptr) ||
	    (p->has_protected && (c.protected_pfe = block_copy(p->protected_pfe, p->num_protected, 4)) == nullptr) ||
	    (p->hkey && (c.hkey = scalar_copy(p->hkey)) == nullptr)) {
		error = ENOMEM;
	} else if ((p->evh_rewrite && (c.evh = bytes_copy(p->evh_rewrite, NHC_EVH_REWRITE_SIZE)) == nullptr) ||
	    (p->vxlan && (c.vxlan = bytes_copy(p->vxlan, NHC_VXLAN_SIZE)) == nullptr) ||
	    (p->vxlan_lb && (c.vxlan_lb = vxlan_lb_copy(p->vxlan_lb)) == nullptr)) {
		error = ENOMEM;
	}
	if (error == 0 && p->hkey && debug_rnh_comp)
		log(LOG_DEBUG, "%s: nh_comp_lag_hkey = %p\n", "rnh_comp_setup_parms", (void *)c.hkey);
	if (error == 0 && c.policers != nullptr && debug_rnh_comp) {
		const uint8_t *e = static_cast<const uint8_t *>(c.policers->elems);
		for (uint32_t i = 0; i < c.policers->count; i++, e += NHC_POLICER_SIZE)
			log(LOG_DEBUG, "Src bw %d bw_hi %d action %d dst bw %d bw_hi %d action %d\n",
			    (int)le32dec(p->policers + i * NHC_POLICER_SIZE), p->policers[i * NHC_POLICER_SIZE + 4],
			    p->policers[i * NHC_POLICER_SIZE + 5], (int)le32dec(e), e[4], e[5]);
	}
	// Empty lists are no lists: a stored list always has members.
	if (error == 0 && c.nh_list != nullptr && c.nh_list->count == 0)
		error = EINVAL;
	if (error == 0 && c.derived != nullptr && c.derived->count == 0) {
		block_free(c.derived, nullptr);
		c.derived = nullptr;
	}
	if (error == 0 && c.protected_pfe != nullptr && c.protected_pfe->count == 0) {
		block_free(c.protected_pfe, nullptr);
		c.protected_pfe = nullptr;
	}
	if (error == 0 && c.nh_list != nullptr) {
		const uint16_t *func = c.func != nullptr ? c.func : b->rnh_comp_func;
		if (func == nullptr)
			error = EINVAL;
		else if (!kernel_managed(*func))
			error = check_nh_ids(rnh_comp_ids(c.nh_list), c.nh_list->count);
	}
	if (error != 0) {
		copies_free(&c);
		return error;
	}
	// The fields replaced are the caller's to free (it still needs the old
	// lists to move references).
	if (c.func) b->rnh_comp_func = c.func;
	if (c.nh_list) b->rnh_comp_nh_list = c.nh_list;
	if (c.derived) b->rnh_comp_derived_nh_list = c.derived;
	if (c.derived_tokens) b->rnh_comp_derived_tokens = c.derived_tokens;
	if (p->has_opaque) b->rnh_comp_opaque_data = c.opaque;
	if (c.filter_idx) b->rnh_comp_filter_idx = c.filter_idx;
	if (c.policers) b->rnh_comp_auto_policer = c.policers;
	if (c.protected_pfe) b->rnh_comp_protected_pfe = c.protected_pfe;
	if (c.hkey) b->rnh_comp_mc_lag_hkey = c.hkey;
	if (c.evh) b->rnh_comp_evh_rewrite = c.evh;
	if (c.vxlan) b->rnh_comp_vxlan = c.vxlan;
	if (c.vxlan_lb) b->rnh_comp_vxlan_lbnh = c.vxlan_lb;
	return 0;
}

// ---- Walk weights ----

namespace {

uint64_t member_weight(uint32_t index)
{
	auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (m == nullptr || m->rnh_type != RNH_COMPOSITE)
		return 1;
	uint32_t w = rnh_comp_get_variable_loc_start(m)->rnh_comp_weight;
	return w != 0 ? w : 1;
}

} // namespace

uint32_t rnh_comp_walk_weight(uint16_t func, const uint32_t *ids, uint32_t n, const struct rnh_comp_block *derived)
{
	if (kernel_managed(func))
		return 1;
	uint64_t w = 1;
	for (uint32_t i = 0; i < n && w <= NHC_MAX_WALK; i++)
		w += member_weight(ids[i]);
	for (uint32_t i = 0; derived != nullptr && i < derived->count && w <= NHC_MAX_WALK; i++)
		w += member_weight(rnh_comp_ids(derived)[i]);
	return w > NHC_MAX_WALK ? NHC_MAX_WALK + 1 : (uint32_t)w;
}

void rnh_comp_parents_adjust(const struct rnh_comp_block *l, int delta)
{
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
		if (m == nullptr || m->rnh_type != RNH_COMPOSITE)
			continue;
		uint32_t &p = rnh_comp_get_variable_loc_start(m)->rnh_comp_parents;
		p = delta > 0 ? p + 1 : p != 0 ? p - 1 : 0;
	}
}

// ---- Component references ----

int nh_comp_subnh_ref(uint32_t add_count, const uint32_t *add_ids, uint32_t del_count, const uint32_t *del_ids)
{
	for (uint32_t i = 0; i < add_count; i++) {
		auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(add_ids[i]));
		if (m == nullptr) {
			// Nothing of this call stays taken.
			for (uint32_t j = 0; j < i; j++)
				rnh_ref_drop(static_cast<struct rnh_t *>(nhid_lookup_idx(add_ids[j])));
			return ENOENT;
		}
		rnh_ref_take(m);
	}
	for (uint32_t i = 0; i < del_count; i++) {
		auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(del_ids[i]));
		if (m == nullptr)
			panic("%s: member %u of a composite vanished", "nh_comp_subnh_ref", del_ids[i]);
		// A member an adder still holds keeps the adder's reference: only
		// the adder's own delete releases it.
		rnh_ref_drop(m);
	}
	return 0;
}

// ---- Member walks ----

namespace {

// fn on every component, then every derived next hop; 2 for a missing one.
int members(const struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	const struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	const struct rnh_comp_block *lists[2] = {b->rnh_comp_nh_list, b->rnh_comp_derived_nh_list};
	// A paired list's halves are walked as pairs.
	if (nh->rnh_kflags & RNHKF_COMP_PAIRED) {
		if (int r = rnh_mc_comp_paired_list_traversal(nh, fn, arg); r != 0)
			return r;
		lists[0] = nullptr;
	}
	for (const struct rnh_comp_block *l : lists) {
		for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
			auto *m = static_cast<struct rnh_t *>(nhid_lookup_idx(rnh_comp_ids(l)[i]));
			if (m == nullptr)
				return ENOENT;
			int r = fn(m, arg);
			if (r != 0)
				return r;
		}
	}
	return 0;
}

} // namespace

int rnh_comp_traverse(struct rnh_t *nh, void *arg, int (*fn)(struct rnh_t *, void *))
{
	if (!is_comp(nh) || rnh_comp_get_variable_loc_start(nh)->rnh_comp_func == nullptr)
		return EINVAL;
	if (rnh_comp_is_kernel_managed(nh))
		return 0;
	struct walk {
		void *arg;
		int (*fn)(struct rnh_t *, void *);
	} w = {arg, fn};
	return members(nh, [](struct rnh_t *m, void *a) {
		auto *w = static_cast<struct walk *>(a);
		return rnh_traverse(m, w->arg, w->fn);
	}, &w);
}

namespace {

// The walk the general traversals take over a composite's members.
int comp_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	if (!is_comp(nh) || rnh_comp_get_variable_loc_start(nh)->rnh_comp_func == nullptr ||
	    rnh_comp_is_kernel_managed(nh))
		return 0;
	return members(nh, fn, arg);
}

} // namespace

int rnh_comp_send(uint32_t index, int op)
{
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (!is_comp(nh))
		return EINVAL;
	if (op != RNH_OP_ADD && op != RNH_OP_CHANGE)
		return EOPNOTSUPP;
	if (op == RNH_OP_CHANGE && nh->rnh_ifstate == nullptr)
		panic("Assertion %s failed!", "rnh_glob->rnh_ifstate");
	struct rnh_pfe_info hint;
	memset(&hint, 0, sizeof(hint));
	hint.pfe = 1;
	if (nh->rnh_uflags & RNHUF_IGNORE_HINTS) {
		hint.ifl_index = null_ifl_idx;
		return rnh_comp_traverse(nh, &hint, [](struct rnh_t *m, void *a) {
			return rnh_set_pfe(m, static_cast<const struct rnh_pfe_info *>(a));
		});
	}
	hint.af = nh->rnh_af;
	hint.ifl_index = nh->rnh_ifl_index;
	return rnh_comp_traverse(nh, &hint, rnh_set_af_flags_and_pfe);
}

// ---- Resolution ----

struct rnh_t *rnh_comp_get_fwding_nh(struct rnh_t *nh, int depth)
{
	if (!rnh_is_composition_chain_nh(nh))
		return nullptr;
	if (depth > 5) {
		log(LOG_ERR, "%s(): Too many composition levels found at NH idx %u, type %u\n", "rnh_comp_get_fwding_nh",
		    nh->rnh_index, (unsigned)nh->rnh_type);
		return nullptr;
	}
	const struct rnh_comp_block *l = rnh_comp_get_nh_list(nh);
	if (l == nullptr)
		return nullptr;
	struct rnh_t *last = rnh_comp_get_nth_component(nh, l->count - 1);
	if (last == nullptr)
		return nullptr;
	if (last->rnh_type == RNH_COMPOSITE) {
		if (rnh_comp_get_variable_loc_start(last)->rnh_comp_func == nullptr)
			panic("Assertion %s failed!", "comp_func");
		return rnh_comp_get_fwding_nh(last, depth + 1);
	}
	return rnh_get_forwarding_nh(last, 0);
}

// ---- List comparisons ----

int is_diff_nhids(const struct rnh_comp_block *a, const struct rnh_comp_block *b, int type)
{
	if (a == b)
		return 0;
	if (a == nullptr || b == nullptr)
		return 1;
	if (type != 0 && type != 1)
		panic("%s(): Unknown next hop list type %u.\n", "is_diff_nhids", (unsigned)type);
	if (a->count != b->count)
		return 1;
	for (uint32_t i = 0; i < a->count; i++)
		if (rnh_comp_ids(a)[i] != rnh_comp_ids(b)[i])
			return 1;
	return 0;
}

uint32_t uniq_nhids(const struct rnh_comp_block *a, const struct rnh_comp_block *b, uint32_t *out, uint32_t cap)
{
	uint32_t n = 0;
	for (uint32_t i = 0; b != nullptr && i < b->count; i++) {
		bool found = false;
		for (uint32_t j = 0; a != nullptr && j < a->count && !found; j++)
			found = rnh_comp_ids(a)[j] == rnh_comp_ids(b)[i];
		if (!found && n < cap)
			out[n++] = rnh_comp_ids(b)[i];
	}
	return n;
}

void rnh_comp_derived_list_clear(struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	if (b->rnh_comp_derived_nh_list != nullptr)
		free(b->rnh_comp_derived_nh_list, M_RTNEXTHOP);
	b->rnh_comp_derived_nh_list = nullptr;
}

// ---- Freeing ----

void rnh_comp_tag_delete(struct rnh_t *nh, uint32_t first)
{
	if (rnh_comp_tag_procs.release != nullptr && rnh_has_valid_tag(nh))
		rnh_comp_tag_procs.release(nh, first);
}

void rnh_comp_free(struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	if (rnh_has_valid_tag(nh)) {
		const struct rnh_comp_block *l = b->rnh_comp_nh_list;
		uint32_t first = l != nullptr && l->count != 0 ? rnh_comp_ids(l)[0] : 0;
		rnh_comp_tag_delete(nh, first);
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s: Deleted tag nh with index %u rnh_index_e %u, filterid %u\n", "rnh_comp_free",
			    nh->rnh_index, nh->rnh_index, 0u);
		if (comp_tag_nh_reqs != 0)
			comp_tag_nh_reqs--;
	}
	rnh_comp_queues_leave(nh);
	rnh_mc_delete_cnh_hnode(nh);
	rnh_mc_comp_release_resource(nh);
	rnh_delete(nh);
	// The tokens go while the members they name are still held.
	rnh_comp_token_list_release(nh, b->rnh_comp_token_list, nullptr);
	b->rnh_comp_token_list = nullptr;
	if (b->rnh_comp_func != nullptr && !kernel_managed(*b->rnh_comp_func)) {
		rnh_comp_parents_adjust(b->rnh_comp_nh_list, -1);
		rnh_comp_parents_adjust(b->rnh_comp_derived_nh_list, -1);
		const struct rnh_comp_block *l = b->rnh_comp_nh_list, *d = b->rnh_comp_derived_nh_list;
		if (nh_comp_subnh_ref(0, nullptr, l ? l->count : 0, l ? rnh_comp_ids(l) : nullptr) != 0 ||
		    nh_comp_subnh_ref(0, nullptr, d ? d->count : 0, d ? rnh_comp_ids(d) : nullptr) != 0)
			panic("Assertion %s failed!", "!err");
	}
	struct comp_copies c = {b->rnh_comp_func, b->rnh_comp_nh_list, b->rnh_comp_derived_nh_list,
		b->rnh_comp_derived_tokens, b->rnh_comp_opaque_data, b->rnh_comp_auto_policer, b->rnh_comp_protected_pfe,
		b->rnh_comp_filter_idx, b->rnh_comp_mc_lag_hkey, b->rnh_comp_evh_rewrite, b->rnh_comp_vxlan,
		b->rnh_comp_vxlan_lbnh};
	copies_free(&c);
	fmbb_free_blks(b->rnh_comp_fmbb);
	free(nh, M_RTNEXTHOP);
}

namespace {

void rnh_comp_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_COMPOSITE] = rnh_comp_request;
	if (rnh_kind_hooks.members_walk == nullptr)
		rnh_kind_hooks.members_walk = comp_members_walk;
}

} // namespace

SYSINIT(rnh_comp, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_comp_sysinit, nullptr);
