// Composite next-hop requests: the items of an add or change, their checks,
// the add that builds the record and references its components, the change
// that swaps them, and the delete that drops the requester's reference.
//
// Runs in the routing-socket writer's thread under Giant, like every
// next-hop request.
#include "sys/net/composite/rnh_comp.h"

#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rt_tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t RNHUF_EXTENDED = 0x2;
constexpr uint32_t RNHUF_SCOPE = 0x4;
constexpr uint32_t KF_FROM_ADDER1_DROP = 0x44;
constexpr uint32_t KF_REQUEST_BITS = 0x80 | RNHKF_COMP_PAIRED | 0x10000000;   // standby, paired, deactivated
constexpr uint16_t TABLE_NONE = 0xffff;

// The items of one request, pointing into the request's message.
struct comp_items {
	struct rnh_comp_parms p;
	uint16_t func, filter;
	uint32_t hkey;
	bool has_ifl;
	uint32_t ifl;
	struct comp_token_item tokens;   // the master's token list (replica)
	bool tok_pending;                // the master's token update is still to come
	bool has_der_pending, der_pending;   // likewise its derived update
	uint32_t linked;                 // a standby's active next hop
	uint32_t vmenh_member;           // a VM host composite's member from its route
	uint8_t *tag;                    // the label record (M_TEMP), the caller's to free
	bool has_label_space;
	uint64_t label_space;
};

const struct rnh_msg_item *first_of(const struct rnh_msg *msg, uint32_t id, bool *seen)
{
	for (uint32_t i = 0; i < msg->nitems; i++)
		if (msg->items[i].id == id) {
			*seen = true;
			return &msg->items[i];
		}
	return nullptr;
}

// The label record of a tagged composite: from the message form when its
// operation is 1 to 13, else from the fixed form when its operation is 1
// to 9; the composite bit set. 0 without either.
int take_tag(const struct rnh_msg *msg, struct comp_items *c)
{
	bool seen = false;
	const struct rnh_msg_item *it = first_of(msg, NHC_ITEM_MSG_TAGP, &seen);
	if (it != nullptr && it->data != nullptr && it->len == sizeof(msg_tagp_rec)) {
		const auto *mt = static_cast<const msg_tagp_rec *>(it->data);
		if (mt->tag.tagt_opcode >= 1 && mt->tag.tagt_opcode <= 13)
			if (int error = rt_tag_from_list(mt, &c->tag); error != 0)
				return error;
	}
	it = c->tag == nullptr ? first_of(msg, NHC_ITEM_TAGP, &seen) : nullptr;
	if (it != nullptr && it->data != nullptr && it->len == RT_TAG_LEGACY_SIZE) {
		const auto *b = static_cast<const uint8_t *>(it->data);
		if (b[0] >= 1 && b[0] <= 9 && (c->tag = rt_tag_from_legacy(b)) == nullptr)
			return ENOMEM;
	}
	if (c->tag == nullptr)
		return 0;
	le32enc(c->tag, le32dec(c->tag) | NHC_TAGT_F_COMP);
	if (debug_rnh_comp) {
		const uint8_t *t = c->tag;
		log(LOG_DEBUG,
		    "Composite tag is present:tagt_opcode %u\n, tagt_offset %u\n, tagt_flags %u\ntagt_selfID %u\n, "
		    "tagt_parentID %u\ntagt_mtu %u\n,  tagt_label_count %u\ntagt_policer_count %u\n",
		    t[RNH_TAG_OP], t[RNH_TAG_OP + 1], le32dec(t), le32dec(t + 4), le32dec(t + 8), le32dec(t + 12),
		    t[RNH_TAG_COUNTS] & 0xfu, (unsigned)t[RNH_TAG_COUNTS] >> 4);
		const uint8_t *e = t + RNH_TAG_SIZE;
		for (uint32_t i = 0; i < (t[RNH_TAG_COUNTS] & 0xfu); i++, e += 8)
			log(LOG_DEBUG,
			    "Composite tag is present: label %u: \n, label_cos_action %u\n, label_cos_value %u\nlabel_ttl_action "
			    "%u\n, label_proto %u\nlabel_attributes %u\n, label %u\n",
			    i, le32dec(e) & 0xf, (le32dec(e) >> 4) & 0xff, e[4] & 0x7u, (unsigned)e[4] >> 3, e[5] & 0x1fu,
			    le32dec(e) >> 12);
	}
	return 0;
}

// A counted list item: data holds aux 32-bit values.
bool list_of(const struct rnh_msg_item *it, const uint32_t **ids, uint32_t *count)
{
	if (it == nullptr)
		return false;
	*ids = static_cast<const uint32_t *>(it->data);
	*count = it->data != nullptr ? it->aux : 0;
	return true;
}

int take_items(const struct rnh_req_t *req, struct comp_items *c)
{
	memset(c, 0, sizeof(*c));
	const struct rnh_msg *msg = req->rnh_req_msg;
	if (msg == nullptr || msg->items == nullptr || msg->nitems == 0)
		return EINVAL;
	bool seen = false;
	const struct rnh_msg_item *it;
	if (int error = take_tag(msg, c); error != 0)
		return error;
	if ((it = first_of(msg, NHC_ITEM_LABEL_SPACE, &seen)) != nullptr) {
		c->has_label_space = true;
		c->label_space = it->value;
	}
	struct rnh_comp_parms *p = &c->p;
	p->has_nh_list = list_of(first_of(msg, NHC_ITEM_NH_LIST, &seen), &p->nh_ids, &p->num_nhs);
	p->has_derived = list_of(first_of(msg, NHC_ITEM_DERIVED, &seen), &p->derived, &p->num_derived);
	p->has_derived_tokens =
	    list_of(first_of(msg, NHC_ITEM_DERIVED_TOKENS, &seen), &p->derived_tokens, &p->num_derived_tokens);
	p->has_protected = list_of(first_of(msg, NHC_ITEM_PROTECTED, &seen), &p->protected_pfe, &p->num_protected);
	if ((it = first_of(msg, NHC_ITEM_FUNC, &seen)) != nullptr) {
		c->func = (uint16_t)it->value;
		p->func = &c->func;
	}
	if ((it = first_of(msg, NHC_ITEM_FILTER, &seen)) != nullptr) {
		c->filter = (uint16_t)it->value;
		p->filter_idx = &c->filter;
	}
	if ((it = first_of(msg, NHC_ITEM_HKEY, &seen)) != nullptr) {
		c->hkey = (uint32_t)it->value;
		p->hkey = &c->hkey;
	}
	if ((it = first_of(msg, NHC_ITEM_OPAQUE, &seen)) != nullptr) {
		p->has_opaque = true;
		p->opaque = static_cast<const uint8_t *>(it->data);
		p->opaque_len = it->data != nullptr ? it->len : 0;
	}
	if ((it = first_of(msg, NHC_ITEM_POLICER, &seen)) != nullptr) {
		// aux entries were sent; data holds at most the eight kept.
		p->has_policers = true;
		p->policers = static_cast<const uint8_t *>(it->data);
		p->num_policers = it->aux;
		if (p->num_policers <= NHC_MAX_POLICERS && it->len < p->num_policers * NHC_POLICER_SIZE)
			return EINVAL;
	}
	if ((it = first_of(msg, NHC_ITEM_EVH_REWRITE, &seen)) != nullptr) {
		if (it->data == nullptr || it->len != NHC_EVH_REWRITE_SIZE)
			return EINVAL;
		p->evh_rewrite = static_cast<const uint8_t *>(it->data);
	}
	if ((it = first_of(msg, NHC_ITEM_VXLAN, &seen)) != nullptr) {
		if (it->data == nullptr || it->len != NHC_VXLAN_SIZE)
			return EINVAL;
		p->vxlan = static_cast<const uint8_t *>(it->data);
	}
	if ((it = first_of(msg, NHC_ITEM_VXLAN_LBNH, &seen)) != nullptr) {
		const auto *lb = static_cast<const struct rnh_comp_vxlan_lb *>(it->data);
		if (lb == nullptr || it->len != sizeof(*lb) || lb->lb_len > NHC_VXLAN_LB_MAX ||
		    (lb->lb_len != 0 && lb->lb_data == nullptr))
			return EINVAL;
		p->vxlan_lb = lb;
	}
	if ((it = first_of(msg, NHC_ITEM_IFL, &seen)) != nullptr) {
		c->has_ifl = true;
		c->ifl = (uint32_t)it->value;
	}
	if ((it = first_of(msg, NHC_ITEM_TOK_PENDING, &seen)) != nullptr)
		c->tok_pending = it->value != 0;
	if ((it = first_of(msg, NHC_ITEM_LINKED, &seen)) != nullptr)
		c->linked = (uint32_t)it->value;
	if ((it = first_of(msg, NHC_ITEM_DERIVED_PENDING, &seen)) != nullptr) {
		c->has_der_pending = true;
		c->der_pending = it->value != 0;
	}
	// The token list is the master's to send: a daemon's is refused.
	if ((it = first_of(msg, NHC_ITEM_TOKEN_LIST, &seen)) != nullptr) {
		if (!rnh_is_replicated() || req->rnh_req_adder != 1)
			return EINVAL;
		c->tokens.present = true;
		c->tokens.entries = static_cast<const struct comp_token_entry *>(it->data);
		c->tokens.count = it->data != nullptr ? it->aux : 0;
		if (c->tokens.count > NHC_MAX_WALK || it->len < c->tokens.count * sizeof(struct comp_token_entry))
			return EINVAL;
	}
	// A list the forwarding engines' 16-bit counts and lengths can carry.
	if ((p->has_nh_list && p->num_nhs > NHC_MAX_NHS) || (p->has_derived && p->num_derived > NHC_MAX_NHS) ||
	    (p->has_derived_tokens && p->num_derived_tokens > NHC_MAX_NHS) ||
	    (p->has_protected && p->num_protected > NHC_MAX_NHS) || (p->has_opaque && p->opaque_len > RNH_OPAQUE_MAX)) {
		log(LOG_ERR, "%s: too many entries in a composite item\n", "rnh_comp_request");
		return EINVAL;
	}
	if (p->has_nh_list && (p->num_nhs == 0 || p->nh_ids == nullptr))
		return EINVAL;
	return 0;
}

// The family of the composite: the named unit's, else that of the local
// unit of its table.
int find_iff(const struct rnh_req_t *req, uint8_t af, struct iff_t **out)
{
	*out = nullptr;
	struct ifl_t *ifl = req->rnh_req_ifl_index != null_ifl_idx ? ifl_get_by_index(req->rnh_req_ifl_index) : nullptr;
	if (ifl != nullptr && af != 0 && ifl->ifl_dev != nullptr) {
		if (af > 80)
			return EINVAL;
		*out = iff_find(ifl, af);
		return *out != nullptr ? 0 : ENOENT;
	}
	struct ifl_t *local = ifl_local_find(req->rnh_req_rtb_index);
	*out = local != nullptr && af != 0 ? iff_find(local, af) : nullptr;
	if (*out == nullptr && req->rnh_req_rtb_index != TABLE_NONE && af != 0)
		return ENOENT;
	return 0;
}

struct rnh_t *alloc_record(const struct rnh_req_t *req, uint32_t size, int *error)
{
	*error = ENOMEM;
	if (req->rnh_req_uflags & RNHUF_EXTENDED) {
		auto *nh = static_cast<struct rnh_t *>(malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (nh == nullptr)
			return nullptr;
		nh->rnh_size = size;
		if ((*error = rnh_index_alloc(nh, req->rnh_req_index, NHID_RANGE_EXTENDED)) != 0) {
			free(nh, M_RTNEXTHOP);
			return nullptr;
		}
		return nh;
	}
	int scope = (req->rnh_req_uflags & RNHUF_SCOPE) ? RNH_SCOPE_PRIVATE : RNH_SCOPE_PUBLIC;
	return rnh_alloc2(size, req->rnh_req_index, scope);
}

// A composite that never held its members: its copies and the record go.
// A tagged composite given up: the label layer lets go of its key.
void untag(struct rnh_t *nh, uint32_t first)
{
	if (!rnh_has_valid_tag(nh))
		return;
	rnh_comp_tag_delete(nh, first);
	if (comp_tag_nh_reqs != 0)
		comp_tag_nh_reqs--;
}

uint32_t first_of_list(const struct rnh_comp_block *l) { return l != nullptr && l->count != 0 ? rnh_comp_ids(l)[0] : 0; }

void discard_unreferenced(struct rnh_t *nh)
{
	rnh_mc_comp_release_resource(nh);
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	untag(nh, first_of_list(b->rnh_comp_nh_list));
	struct rnh_comp_block *blocks[] = {b->rnh_comp_nh_list, b->rnh_comp_derived_nh_list, b->rnh_comp_derived_tokens,
		b->rnh_comp_opaque_data, b->rnh_comp_auto_policer, b->rnh_comp_protected_pfe};
	for (struct rnh_comp_block *x : blocks)
		if (x != nullptr)
			free(x, M_RTNEXTHOP);
	void *ptrs[] = {b->rnh_comp_func, b->rnh_comp_filter_idx, b->rnh_comp_mc_lag_hkey, b->rnh_comp_evh_rewrite,
		b->rnh_comp_vxlan, b->rnh_comp_vxlan_lbnh};
	for (void *x : ptrs)
		if (x != nullptr)
			free(x, M_RTNEXTHOP);
	nh->rnh_nhfree = nullptr;
	rnh_free(nh);
}

// A multicast composite is shared: 0 with *found the answer, or null to
// make a new one (*active the standby's linked record); else an errno.
int mc_lookup(const struct rnh_req_t *req, const struct comp_items *c, uint8_t af, struct rnh_t **found,
    struct rnh_t **active)
{
	*found = *active = nullptr;
	if (af != AF_INET && af != AF_INET6) {
		log(LOG_ERR, "%s: multicast composite of family %d\n", "rnh_comp_request", (int)af);
		return EINVAL;
	}
	if (req->rnh_req_index != 0) {
		if (auto *at = static_cast<struct rnh_t *>(nhid_lookup_idx(req->rnh_req_index))) {
			if (rnh_mc_comp_of(at) == nullptr)
				return EEXIST;
			if (debug_rnh_comp)
				log(LOG_DEBUG, "nexthop id %d of type %d already exists\n", (int)at->rnh_index,
				    (int)at->rnh_type);
			*found = at;
			return 0;
		}
	}
	bool rep = rnh_is_replicated();
	// Only the kernel's own requests (and the master's, on a replica) make
	// standbys: a daemon's standby bit is not one of the bits it may set.
	if (req->rnh_req_adder == 1 && (req->rnh_req_kflags & MCC_KF_STANDBY)) {
		if (rep && (req->rnh_req_kflags & MCC_KF_DEACTIVATED)) {
			if (debug_rnh_comp)
				log(LOG_DEBUG, "%s: standby ADD req with deactivated flag for nh id %u\n", "rnh_comp_request",
				    req->rnh_req_index);
			return 0;
		}
		auto *a = static_cast<struct rnh_t *>(nhid_lookup_idx(c->linked));
		struct rnh_mc_comp_part *am = rnh_mc_comp_of(a);
		if (c->linked == 0 || am == nullptr || am->linked != nullptr) {
			log(LOG_ERR, "%s no linked active nh %d for standby nh id %d\n", "rnh_comp_request", (int)c->linked,
			    (int)req->rnh_req_index);
			return EINVAL;
		}
		*active = a;
		return 0;
	}
	if (req->rnh_req_uflags & MCC_UF_NO_LIST)
		return 0;
	struct rnh_t *eq = rnh_mc_comp_get(af, &c->p);
	if (eq == nullptr)
		return 0;
	if (rep && req->rnh_req_index != 0 && eq->rnh_index != req->rnh_req_index) {
		// The master made another one: this index holds it from now on.
		rnh_mc_delete_cnh_hnode(eq);
		return 0;
	}
	*found = eq;
	return 0;
}

// The derived next hops of a new composite: the association gives how many
// its members ask for, the forwarding-engine layer makes them (or, on a
// replica, those the master listed) and holds each once. A failure leaves
// none held and the list cleared.
int add_derived(struct rnh_t *nh)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	const struct rnh_comp_block *master = b->rnh_comp_derived_nh_list;
	uint32_t max = 0;
	int error;
	if (rnh_is_derived_nhs_assoc_needed(nh) && (error = rnh_derived_nhs_assoc_create(nh, &max)) != 0) {
		log(LOG_ERR, "%s: RTM_ADD assoc create failed: %d\n", "rnh_comp_request", error);
		rnh_comp_derived_list_clear(nh);
		return error;
	}
	if (!(nh->rnh_kflags & RNHKF_DERIVED_ASSOC) && rnh_is_composition_mcast(nh) && rnh_assoc_hooks.derived_counts &&
	    wpf_derived_nh_alloc != nullptr && (error = rnh_find_num_derived_nhs(nh, &max)) != 0) {
		log(LOG_ERR, "%s: RTM_ADD rnh_find_num_derived_nhs failed: %d\n", "rnh_comp_request", error);
		rnh_comp_derived_list_clear(nh);
		return error;
	}
	int present = 0;
	if (rnh_comp_derived_alloc_fn == nullptr)
		rnh_comp_derived_list_clear(nh);
	else if ((error = rnh_comp_derived_alloc_fn(RNH_OP_ADD, nh, master, &present, max)) != 0) {
		if (master != nullptr && b->rnh_comp_derived_nh_list == master)
			rnh_comp_derived_list_clear(nh);
		if ((nh->rnh_kflags & RNHKF_DERIVED_ASSOC) && rnh_derived_nhs_assoc_terminate(nh) != 0)
			log(LOG_WARNING, "%s: derived nh assoc termination failed: %d\n", "rnh_comp_request", error);
		return error;
	}
	if ((present != 0) != (b->rnh_comp_derived_nh_list != nullptr))
		panic("Assertion %s failed!", "(!derived_nh_required && !rnh_comp_base->rnh_comp_derived_nh_list) || "
		      "(derived_nh_required && rnh_comp_base->rnh_comp_derived_nh_list)");
	return 0;
}

// The make-before-break list of a new multicast composite: the master
// lists the engines of its members (none when an engine cannot be told)
// and copies the protected engines; a replica takes the master's list.
int add_fmbb(struct rnh_t *nh, const struct rnh_req_t *req, bool rep)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	if (rep)
		return fmbb_replicate(&b->rnh_comp_fmbb, req->rnh_req_msg->items, req->rnh_req_msg->nitems);
	int error = fmbb_create(nh, &b->rnh_comp_fmbb);
	if (error == EOPNOTSUPP)
		return 0;
	if (error == 0 && b->rnh_comp_protected_pfe == nullptr)
		error = protected_pfe_create(&b->rnh_comp_protected_pfe);
	return error;
}

int comp_add(struct rnh_req_t *req, struct comp_items &c)
{
	int error = take_items(req, &c);
	if (error != 0)
		return error;
	if (c.p.func == nullptr)
		return EINVAL;
	bool mcast = c.func == NHC_FUNC_MCAST;
	struct rnh_t *active = nullptr;
	uint8_t af = req->rnh_req_af_override != 0 ? req->rnh_req_af_override : req->rnh_req_af;
	if (mcast) {
		struct rnh_t *found;
		if (!c.p.has_nh_list && !(req->rnh_req_uflags & MCC_UF_NO_LIST))
			return EINVAL;
		if ((error = mc_lookup(req, &c, af, &found, &active)) != 0)
			return error;
		if (found != nullptr) {
			*req->rnh_req_result = found;
			return 0;
		}
	}
	bool kernel = c.func == NHC_FUNC_KERNEL3 || c.func == NHC_FUNC_KERNEL4;
	if (c.p.has_nh_list && !kernel && check_nh_ids(c.p.nh_ids, c.p.num_nhs) != 0) {
		log(LOG_ERR, "%s: Composite nexthop add failed because one of the member nexthops is not valid\n",
		    "rnh_comp_request");
		return ENOENT;
	}
	// Derived next hops and tokens are the master's own: only its kernel
	// adder may name them.
	bool rep = rnh_is_replicated();
	if (!rep && (c.p.has_derived || c.p.has_derived_tokens) && req->rnh_req_adder != 1)
		return EINVAL;
	if (debug_rnh_comp && c.p.has_nh_list) {
		log(LOG_DEBUG, "num_nhs is %u\n", c.p.num_nhs);
		for (uint32_t i = 0; i < c.p.num_nhs; i++)
			log(LOG_DEBUG, "%u, ", c.p.nh_ids[i]);
	}
	struct rnh_comp_block given_derived = {const_cast<uint32_t *>(c.p.derived), c.p.num_derived};
	uint32_t weight = rnh_comp_walk_weight(c.func, c.p.has_nh_list ? c.p.nh_ids : nullptr, c.p.num_nhs,
	    c.p.has_derived ? &given_derived : nullptr);
	if (weight > NHC_MAX_WALK) {
		log(LOG_ERR, "%s: composite nexthop members reach more than %u next hops\n", "rnh_comp_request",
		    NHC_MAX_WALK);
		return EINVAL;
	}
	struct iff_t *iff;
	if ((error = find_iff(req, af, &iff)) != 0)
		return error;
	struct rnh_t *nh;
	const uint32_t first = c.p.has_nh_list ? c.p.nh_ids[0] : 0;
	if (c.tag != nullptr) {
		// The label layer makes the record, or has one of this key.
		if (rnh_comp_tag_procs.alloc == nullptr)
			return EOPNOTSUPP;
		comp_tag_nh_reqs++;
		if (rep)
			(void)rnh_addi_set_nhindex(req->rnh_req_index, 0);
		struct rnh_t *old = nullptr;
		nh = nullptr;
		uint32_t size = (uint32_t)(sizeof(struct rnh_comp_base) + (mcast ? sizeof(struct rnh_mc_comp_part) : 0));
		error = rnh_comp_tag_procs.alloc(c.tag, req->rnh_req_uflags, iff, first, c.label_space, size, &old, &nh);
		if (error == 0 && old == nullptr && nh == nullptr)
			error = ENOMEM;
		if (error != 0 || old != nullptr) {
			comp_tag_nh_reqs--;
			if (error != 0)
				return error;
			if (debug_rnh_comp)
				log(LOG_DEBUG, "%s: Found old_nh with index %d\n", "rnh_comp_request", (int)old->rnh_index);
			*req->rnh_req_result = old;
			return (old->rnh_kflags & RNHKF_OWNER_DELETED) ? EEXIST : 0;
		}
	} else if ((nh = alloc_record(req, mcast ? sizeof(struct rnh_mc_comp_rec) : sizeof(struct rnh_comp_rec), &error)) ==
	    nullptr) {
		return error;
	}

	nh->rnh_output = rnh_comp_output;
	nh->rnh_nhfree = mcast ? rnh_mc_comp_free : rnh_comp_free;
	nh->rnh_type = RNH_COMPOSITE;
	nh->rnh_flags = (uint16_t)((req->rnh_req_flags & ~0x1fu) | RNHF_RELEASED);
	nh->rnh_uflags = req->rnh_req_uflags;
	nh->rnh_lr_id = req->rnh_req_msg->lr_id;
	// Only the request bits a composite request names: a request may not
	// set the kernel's own bookkeeping flags (table references, queues).
	nh->rnh_kflags |= req->rnh_req_adder == 1 ? (req->rnh_req_kflags & ~KF_FROM_ADDER1_DROP & KF_REQUEST_BITS)
						  : (req->rnh_req_kflags & RNHKF_COMP_PAIRED);
	if (rep)
		nh->rnh_hw_id = req->rnh_req_hw_id;
	nh->rnh_rtb_index = req->rnh_req_rtb_index;
	nh->rnh_af = af;
	nh->rnh_iff = iff;
	if (c.has_ifl && c.func == NHC_FUNC_CHAIN)
		nh->rnh_ifl_index = c.ifl;
	else if (iff != nullptr && iff->iff_ifl != nullptr)
		nh->rnh_ifl_index = iff->iff_ifl->ifl_index;

	if ((error = rnh_comp_setup_parms(RNH_OP_ADD, nh, &c.p)) != 0) {
		untag(nh, first);
		rnh_free(nh);
		return error;
	}
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	b->rnh_comp_subtype = req->rnh_req_subtype;
	if (mcast && rnh_comp_is_fmbb(nh, 1) && (error = add_fmbb(nh, req, rep)) != 0) {
		log(LOG_ERR, "%s: make-before-break list of nh %u failed: %d\n", "rnh_comp_request", nh->rnh_index, error);
		fmbb_free_blks(b->rnh_comp_fmbb);
		b->rnh_comp_fmbb = nullptr;
		discard_unreferenced(nh);
		return error;
	}
	// The requester's reference (a multicast composite is held by its
	// indirect next hops only), then one on every component.
	if (mcast && (error = rnh_mc_comp_proc(nh)) != 0) {
		discard_unreferenced(nh);
		return error;
	}
	if (!mcast)
		rnh_ref_take(nh);
	const struct rnh_comp_block *l = b->rnh_comp_nh_list;
	if (!kernel && l != nullptr && (error = nh_comp_subnh_ref(l->count, rnh_comp_ids(l), 0, nullptr)) != 0) {
		discard_unreferenced(nh);
		return error;
	}
	if ((error = add_derived(nh)) != 0) {
		if (!kernel && l != nullptr)
			nh_comp_subnh_ref(0, nullptr, l->count, rnh_comp_ids(l));
		discard_unreferenced(nh);
		return error;
	}
	const struct rnh_comp_block *d = b->rnh_comp_derived_nh_list;
	b->rnh_comp_weight = weight;
	if (!kernel) {
		rnh_comp_parents_adjust(l, 1);
		rnh_comp_parents_adjust(d, 1);
	}
	if ((error = rnh_comp_build_token_list(nh, &c.tokens, nullptr)) != 0) {
		log(LOG_ERR, "%s: failed in token list update: %d\n", "rnh_comp_request", error);
		if (!kernel) {
			rnh_comp_parents_adjust(l, -1);
			rnh_comp_parents_adjust(d, -1);
			if (l != nullptr)
				nh_comp_subnh_ref(0, nullptr, l->count, rnh_comp_ids(l));
		}
		if (d != nullptr)
			nh_comp_subnh_ref(0, nullptr, d->count, rnh_comp_ids(d));
		discard_unreferenced(nh);
		return error;
	}
	if (mcast)
		rnh_mc_setup_state(active, nh, req);
	rnh_attach(nh);
	// The attach takes the family of the unit; a composite keeps the one
	// its request named.
	if (af != 0)
		nh->rnh_af = af;
	if (mcast)
		rnh_mc_insert_cnh_hnode(nh);
	if (c.has_ifl && c.func == NHC_FUNC_CHAIN)
		nh->rnh_fwd_flags = rnh_kind_hooks.rt_pfe_get_nh_flags(nh, c.ifl, nh->rnh_af);
	// A replica redoes the tokens the master is still to send once it is
	// master itself.
	if (rep && c.tok_pending)
		rnh_comp_queue_append(&token_comp_queue, nh);
	if (rep && wpf_derived_nh_alloc != nullptr && c.der_pending)
		rnh_comp_queue_append(&derived_comp_queue, nh);
	rnh_selective_change(nh, ifstate_all_clients_mask);
	if ((error = rnh_comp_send(nh->rnh_index, RNH_OP_ADD)) != 0 && error != ENOENT)
		panic("%s(): returns unexpected err = %d\n", "rnh_comp_request", error);
	*req->rnh_req_result = nh;
	return 0;
}

// A make-before-break composite's list after a change of its members.
// The master appends the added members' engines as an addition section,
// or, when members only went, checks whether a fresh list would differ;
// either outcome may call for a replacement (reoptimize). A replica takes
// the master's list when members were added. A failure leaves the list as
// it was.
int fmbb_change(struct rnh_t *nh, const struct rnh_req_t *req, bool rep, const uint32_t *added, uint32_t nadded,
    uint32_t ndeleted, bool *reoptimize)
{
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	if (rep) {
		if (nadded == 0)
			return 0;
		struct fmbb_blk *copy = nullptr;
		int error = fmbb_replicate(&copy, req->rnh_req_msg->items, req->rnh_req_msg->nitems);
		if (error != 0)
			return error;
		fmbb_free_blks(b->rnh_comp_fmbb);
		b->rnh_comp_fmbb = copy;
		return 0;
	}
	*reoptimize = false;
	struct fmbb_blk *tail;
	uint8_t *tail_end, adds;
	fmbb_blk_save(b->rnh_comp_fmbb, &tail, &tail_end, &adds);
	int error = 0;
	if (nadded != 0) {
		int recorded = 0;
		error = fmbb_fast_update(nh, added, nadded, b->rnh_comp_fmbb, &recorded);
		if (error == EOPNOTSUPP)
			*reoptimize = true, error = 0;
		if (error != 0)
			return error;
		if (recorded)
			*reoptimize = true;
	} else if (ndeleted != 0) {
		struct fmbb_blk *fresh = nullptr;
		error = fmbb_create(nh, &fresh);
		if (error == EOPNOTSUPP) {
			*reoptimize = true;
		} else if (error != 0) {
			fmbb_blk_restore(b->rnh_comp_fmbb, tail, tail_end, adds);
			return error;
		} else if (fmbb_blk_size(fresh) != fmbb_blk_size(b->rnh_comp_fmbb)) {
			*reoptimize = true;
		}
		fmbb_free_blks(fresh);
	}
	if (debug_rnh_comp > 1) {
		struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
		log(LOG_DEBUG, "fmbb rnh %u inh %u #add %d #del %d reoptimize %d", nh->rnh_index,
		    m != nullptr && m->indr != nullptr ? m->indr->rnh_index : 0, (int)nadded, (int)ndeleted, (int)*reoptimize);
	}
	return 0;
}

struct assoc_event_t **assoc_head(struct rnh_t *nh)
{
	return reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc);
}

void free_if_replaced(void *old, const void *now)
{
	if (old != nullptr && old != now)
		free(old, M_RTNEXTHOP);
}

// A failed change: the copies this request made go and the kept values
// come back.
void undo_parms(struct rnh_comp_base *b, const struct rnh_comp_base *before)
{
	free_if_replaced(b->rnh_comp_func, before->rnh_comp_func);
	free_if_replaced(b->rnh_comp_nh_list, before->rnh_comp_nh_list);
	free_if_replaced(b->rnh_comp_derived_nh_list, before->rnh_comp_derived_nh_list);
	free_if_replaced(b->rnh_comp_derived_tokens, before->rnh_comp_derived_tokens);
	free_if_replaced(b->rnh_comp_opaque_data, before->rnh_comp_opaque_data);
	free_if_replaced(b->rnh_comp_filter_idx, before->rnh_comp_filter_idx);
	free_if_replaced(b->rnh_comp_auto_policer, before->rnh_comp_auto_policer);
	free_if_replaced(b->rnh_comp_protected_pfe, before->rnh_comp_protected_pfe);
	free_if_replaced(b->rnh_comp_mc_lag_hkey, before->rnh_comp_mc_lag_hkey);
	free_if_replaced(b->rnh_comp_evh_rewrite, before->rnh_comp_evh_rewrite);
	free_if_replaced(b->rnh_comp_vxlan, before->rnh_comp_vxlan);
	free_if_replaced(b->rnh_comp_vxlan_lbnh, before->rnh_comp_vxlan_lbnh);
	*b = *before;
}

// A VM host composite's member on the master: the next hop of the route
// of its VXLAN record's destination and source in the record's IPv4
// table, when the request names no members. No table or route: nothing.
int rnh_comp_update_vmenh(struct comp_items *c)
{
	if (rnh_is_replicated())
		return 0;
	const uint8_t *x = c->p.vxlan;
	if (x == nullptr) {
		log(LOG_ERR, "%s: Null vxlan tlv\n", "rnh_comp_update_vmenh");
		return EINVAL;
	}
	const uint32_t sip = le32dec(x + NHC_VXLAN_SIP), dip = le32dec(x + NHC_VXLAN_DIP);
	const uint16_t idx = (uint16_t)le32dec(x);
	struct rtb *rtb = rt_table_get(AF_INET, idx);
	if (rtb == nullptr) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s: rtb not found idx: %d\n", "rnh_comp_update_vmenh", (int)idx);
		return 0;
	}
	uint8_t key[8];
	be32enc(key, dip);
	be32enc(key + 4, sip);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 64, key, 0, 0, 0, 0);
	struct rnh_t *nh = rt != nullptr ? static_cast<struct rnh_t *>(rt->rt_nh) : nullptr;
	if (rt == nullptr) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s: route not found sip:  %08x dip: %08x\n", "rnh_comp_update_vmenh", sip, dip);
		return 0;
	}
	// The route record keeps no alternate next hop: its own one is the
	// member.
	if (nh != nullptr && !c->p.has_nh_list) {
		c->vmenh_member = nh->rnh_index;
		c->p.nh_ids = &c->vmenh_member;
		c->p.num_nhs = 1;
		c->p.has_nh_list = true;
		if (debug_rnh_comp)
			log(LOG_DEBUG, "%s: sip: %08x dip: %08x alt_nhindex: %d rt_nhindex: %d\n", "rnh_comp_update_vmenh", sip,
			    dip, 0, (int)nh->rnh_index);
	}
	return 0;
}

// A change of a tagged composite may restate its label record and label
// space, not change them, and keeps its first component.
int tag_change_check(const struct comp_items &c, const struct rnh_t *nh)
{
	const bool tagged = rnh_has_valid_tag(nh);
	if (c.tag != nullptr && (!tagged || rnh_compare_tag(nh, c.tag) != 0))
		return EINVAL;
	if (c.has_label_space) {
		if (!tagged) {
			log(LOG_ERR, "%s: got label space id but no tag\n", "rnh_comp_request");
			return EINVAL;
		}
		if (rnh_comp_tag_procs.label_space == nullptr || rnh_comp_tag_procs.label_space(nh) != c.label_space) {
			log(LOG_ERR, "%s: attemp to change label space id\n", "rnh_comp_request");
			return EINVAL;
		}
	}
	if (!tagged)
		return 0;
	const struct rnh_comp_block *old = rnh_comp_get_nh_list(nh);
	if ((old != nullptr) != c.p.has_nh_list)
		return EINVAL;
	if (old != nullptr && (c.p.num_nhs == 0 || rnh_comp_ids(old)[0] != c.p.nh_ids[0])) {
		log(LOG_ERR, "%s: Attempt to changefirst child of compositetag nh %d\n", "rnh_comp_request",
		    (int)nh->rnh_index);
		return EINVAL;
	}
	return 0;
}

int comp_change(struct rnh_req_t *req, struct rnh_t *nh, struct comp_items &c)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	int error = take_items(req, &c);
	if (error != 0)
		return error;
	if ((error = tag_change_check(c, nh)) != 0)
		return error;
	if (c.p.func != nullptr && c.func == NHC_FUNC_VMHOST && (error = rnh_comp_update_vmenh(&c)) != 0) {
		log(LOG_ERR, "%s - rnh_comp_update_vmenh failed err: %d\n", "rnh_comp_request", error);
		return error;
	}
	// Kernel-managed composites are the kernel's; derived next hops and
	// tokens are the master's own: only a replica takes them from it.
	bool rep = rnh_is_replicated();
	if (rnh_comp_is_kernel_managed(nh) || (!rep && (c.p.has_derived || c.p.has_derived_tokens)))
		return EINVAL;
	// A multicast composite is replaced by a standby, never changed in
	// place, unless it carries a make-before-break list: then the engines
	// are told of the added members' engines first. Without one the master
	// refuses the change and a replica keeps the composite as it is; a
	// replica's deactivated standby is not changed either.
	bool fmbb = false;
	if ((c.p.func != nullptr && c.func == NHC_FUNC_MCAST) || rnh_mc_comp_of(nh) != nullptr) {
		if (!rnh_comp_is_fmbb(nh, 2)) {
			if (!rep)
				return EOPNOTSUPP;
			*req->rnh_req_result = nh;
			return 0;
		}
		if (rep && (nh->rnh_kflags & 0x10000000) && (nh->rnh_kflags & MCC_KF_STANDBY)) {
			if (debug_rnh_comp)
				log(LOG_DEBUG, "%s: Standby: no FMBB fast update, nh %d (kflags %x)\n", "rnh_comp_request",
				    (int)nh->rnh_index, nh->rnh_kflags);
			*req->rnh_req_result = nh;
			return 0;
		}
		if (rep && debug_rnh_comp)
			log(LOG_DEBUG, "%s: FMBB fast update on backup, nh %d kflags (%x)\n", "rnh_comp_request",
			    (int)nh->rnh_index, nh->rnh_kflags);
		// Its record is a multicast one: it stays a multicast composite.
		if (c.p.func != nullptr && c.func != NHC_FUNC_MCAST)
			return EINVAL;
		fmbb = true;
	}
	// Turning into a kernel-managed composite would leave its members
	// referenced by nothing that releases them.
	if (c.p.func != nullptr && (c.func == NHC_FUNC_KERNEL3 || c.func == NHC_FUNC_KERNEL4))
		return EINVAL;
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(nh);
	struct rnh_comp_block *old_list = b->rnh_comp_nh_list;
	struct rnh_comp_block given = {const_cast<uint32_t *>(c.p.nh_ids), c.p.num_nhs};
	bool changed = is_diff_nhids(c.p.has_nh_list ? &given : nullptr, old_list, 0) != 0;
	if (!changed)
		c.p.has_nh_list = false;
	// A composite may not hold itself. One that others hold may not grow:
	// their walks stay bounded, and it cannot come to hold one of them.
	for (uint32_t i = 0; c.p.has_nh_list && i < c.p.num_nhs; i++) {
		if (c.p.nh_ids[i] == nh->rnh_index) {
			log(LOG_ERR, "%s: composite nexthop %u would hold itself\n", "rnh_comp_request", nh->rnh_index);
			return EINVAL;
		}
	}
	const struct rnh_comp_block *now_list = changed ? (c.p.has_nh_list ? &given : nullptr) : old_list;
	uint16_t new_func = c.p.func != nullptr ? c.func : rnh_comp_get_func(nh);
	uint32_t weight = rnh_comp_walk_weight(new_func, now_list ? rnh_comp_ids(now_list) : nullptr,
	    now_list ? now_list->count : 0, b->rnh_comp_derived_nh_list);
	if (weight > NHC_MAX_WALK || (b->rnh_comp_parents != 0 && weight > b->rnh_comp_weight)) {
		log(LOG_ERR, "%s: composite nexthop %u may not grow to %u\n", "rnh_comp_request", nh->rnh_index, weight);
		return EINVAL;
	}
	// A multicast composite needs members, and the sharing index finds it
	// by them: a change may not make it a second one of another's list.
	struct rnh_mc_comp_part *mc = rnh_mc_comp_of(nh);
	if (fmbb && changed && (now_list == nullptr || now_list->count == 0) && !(nh->rnh_uflags & MCC_UF_NO_LIST)) {
		log(LOG_ERR, "%s(): no component list forNH idx %u, type %u\n", "rnh_comp_request", nh->rnh_index,
		    (unsigned)nh->rnh_type);
		return EINVAL;
	}
	if (fmbb && changed && mc != nullptr && mc->hnode != nullptr && now_list != nullptr && now_list->count != 0) {
		const uint16_t fn = NHC_FUNC_MCAST;
		struct rnh_comp_parms key = {};
		key.func = &fn;
		key.nh_ids = rnh_comp_ids(now_list);
		key.num_nhs = now_list->count;
		key.has_nh_list = true;
		struct rnh_t *other = rnh_mc_comp_get(nh->rnh_af, &key);
		if (other != nullptr && other != nh) {
			log(LOG_ERR, "%s: composite nexthop %u would take the members of nh %u\n", "rnh_comp_request",
			    nh->rnh_index, other->rnh_index);
			return EEXIST;
		}
	}
	// The members a make-before-break list gains and loses.
	uint32_t *added = nullptr, *deleted = nullptr, nadded = 0, ndeleted = 0;
	if (fmbb && changed) {
		uint32_t cap = (now_list ? now_list->count : 0) + (old_list ? old_list->count : 0) + 1;
		added = static_cast<uint32_t *>(malloc(cap * sizeof(uint32_t), M_TEMP, M_NOWAIT));
		if (added == nullptr) {
			log(LOG_ERR, "%s: malloc for added_nhs failed\n", "rnh_comp_request");
			return ENOMEM;
		}
		deleted = static_cast<uint32_t *>(malloc(cap * sizeof(uint32_t), M_TEMP, M_NOWAIT));
		if (deleted == nullptr) {
			log(LOG_ERR, "%s: malloc for deleted_nhs failed\n", "rnh_comp_request");
			free(added, M_TEMP);
			return ENOMEM;
		}
		nadded = uniq_nhids(old_list, now_list, added, cap);
		ndeleted = uniq_nhids(now_list, old_list, deleted, cap);
	}
	struct mc_ids_holder {
		uint32_t *a, *d;
		~mc_ids_holder()
		{
			if (a != nullptr)
				free(a, M_TEMP);
			if (d != nullptr)
				free(d, M_TEMP);
		}
	} ids_holder = {added, deleted};
	// A replica whose token list is the master's same one keeps it.
	struct comp_token_list *old_tokens = b->rnh_comp_token_list;
	bool tokens_differ = !rep ? changed : is_diff_token_list(&c.tokens, nullptr, old_tokens) != 0;
	// New members or a new function call for new derived next hops; a
	// replica takes the master's, so only a different list of them does.
	bool rederive = (changed && !fmbb) || (c.p.func != nullptr && c.func != rnh_comp_get_func(nh));
	bool derived_differ = false;
	if (rep) {
		struct rnh_comp_block given_derived = {const_cast<uint32_t *>(c.p.derived), c.p.num_derived};
		struct rnh_comp_block given_dtokens = {const_cast<uint32_t *>(c.p.derived_tokens), c.p.num_derived_tokens};
		derived_differ = is_diff_nhids(c.p.has_derived ? &given_derived : nullptr, b->rnh_comp_derived_nh_list, 0) != 0;
		rederive = derived_differ;
		if (!derived_differ)
			c.p.has_derived = false;
		if (c.p.has_derived_tokens && is_diff_nhids(&given_dtokens, b->rnh_comp_derived_tokens, 0) == 0)
			c.p.has_derived_tokens = false;
	}
	// The platform's derived-token hook makes a replica's tokens from the
	// master's item: the item is not copied then.
	const uint32_t *master_dtokens = c.p.derived_tokens;
	uint32_t nmaster_dtokens = c.p.has_derived_tokens ? c.p.num_derived_tokens : 0;
	if (rnh_comp_token_hooks.derived)
		c.p.has_derived_tokens = false;
	// The associations hang on the old members: they go before the list
	// does, and the master keeps the count they gave.
	uint32_t old_max = 0;
	if (changed) {
		if (!rep && (error = rnh_derived_nhs_find_max(nh, &old_max)) != 0)
			log(LOG_ERR, "%s: max derived NH calcuation upon component change failed: %d\n", "rnh_comp_request",
			    error);
		if ((error = rnh_derived_nhs_assoc_terminate(nh)) != 0)
			log(LOG_ERR, "%s: assoc termination upon component change failed: %d\n", "rnh_comp_request", error);
		if ((error = rnh_token_list_assoc_terminate(nh)) != 0)
			log(LOG_ERR, "%s: token list assoc termination upon component change failed: %d\n", "rnh_comp_request",
			    error);
	}
	if (rep && tokens_differ && !changed && (error = rnh_token_list_assoc_terminate(nh)) != 0)
		log(LOG_ERR, "%s: token list assoc termination upon component change failed: %d\n", "rnh_comp_request", error);
	struct rnh_comp_base before = *b;
	uint32_t before_kflags = nh->rnh_kflags;
	// A failed change puts the associations back over the kept members.
	auto reassociate = [&]() {
		nh->rnh_kflags = before_kflags;
		if ((before_kflags & RNHKF_DERIVED_ASSOC) || assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_DERIVED_NHS))
			rnh_derived_nhs_assoc_create(nh, nullptr);
		if ((before_kflags & RNHKF_TOKEN_ASSOC) || assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_TOKENS))
			rnh_token_list_assoc_create(nh, nullptr);
	};
	if ((error = rnh_comp_setup_parms(RNH_OP_CHANGE, nh, &c.p)) != 0) {
		if (changed)
			reassociate();
		return error;
	}
	if (changed && !c.p.has_nh_list)
		b->rnh_comp_nh_list = nullptr;   // no list given: no components
	// The new members are held at once; the old ones only go once every
	// client has seen the change.
	if (changed && b->rnh_comp_nh_list != nullptr &&
	    (error = nh_comp_subnh_ref(b->rnh_comp_nh_list->count, rnh_comp_ids(b->rnh_comp_nh_list), 0, nullptr)) != 0) {
		undo_parms(b, &before);
		if (changed)
			reassociate();
		return error;
	}
	struct rnh_comp_rederived was = {before.rnh_comp_derived_nh_list, before.rnh_comp_derived_tokens, false};
	bool rederived = false;
	auto undo = [&]() {
		if (rederived)
			rnh_comp_rederive_undo(nh, &was);
		if (changed && b->rnh_comp_nh_list != nullptr)
			nh_comp_subnh_ref(0, nullptr, b->rnh_comp_nh_list->count, rnh_comp_ids(b->rnh_comp_nh_list));
		undo_parms(b, &before);
		if (changed || rederived)
			reassociate();
	};
	// The derived association over the new members; the master keeps its
	// derived next hops when their count stays, a replica when the
	// master's list does.
	if (rederive || changed) {
		uint32_t new_max = 0;
		if (rnh_is_derived_nhs_assoc_needed(nh) || assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_DERIVED_NHS)) {
			if ((error = rnh_derived_nhs_assoc_create(nh, &new_max)) != 0) {
				log(LOG_ERR, "%s: RTM_CHANGE assoc create failed: %d\n", "rnh_comp_request", error);
				undo();
				return error;
			}
			if ((!rep && new_max == old_max) || (rep && !derived_differ))
				rederive = false;
		} else if ((error = rnh_derived_nhs_assoc_terminate(nh)) != 0) {
			log(LOG_ERR, "%s: RTM_CHANGE assoc termination failed: %d\n", "rnh_comp_request", error);
		}
		if (rnh_is_token_list_assoc_needed(nh) || assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_TOKENS)) {
			if ((error = rnh_token_list_assoc_create(nh, nullptr)) != 0) {
				log(LOG_ERR, "%s: RTM_CHANGE token assoc create failed: %d\n", "rnh_comp_request", error);
				undo();
				return error;
			}
		} else if ((error = rnh_token_list_assoc_terminate(nh)) != 0) {
			log(LOG_ERR, "%s: RTM_CHANGE token assoc termination failed: %d\n", "rnh_comp_request", error);
		}
		if (rederive) {
			// The master's old list stays held for the delayed release; a
			// replica's derived list is the master's copy from the request.
			if (b->rnh_comp_derived_nh_list == before.rnh_comp_derived_nh_list)
				b->rnh_comp_derived_nh_list = nullptr;
			int failed = 0;
			if ((error = rnh_comp_rederive(nh, new_max, master_dtokens, nmaster_dtokens, &was, &failed)) != 0) {
				log(LOG_ERR, failed == 2 ? "%s: RTM_CHANGE wpf_derived_token_alloc failed: %d\n"
							 : "%s: RTM_CHANGE rnh_comp_alloc_derived_nh failed: %d\n",
				    "rnh_comp_request", error);
				undo();
				return error;
			}
			rederived = true;
		}
	}
	if (rnh_comp_platform_change_fn != nullptr) {
		struct hw_mc_req mreq = {};
		mreq.flags = (uint16_t)req->rnh_req_flags;
		mreq.mc_token = req->rnh_req_hw_id;
		if ((error = rnh_comp_platform_change_fn(&mreq, nh)) != 0) {
			log(LOG_ERR, "%s: token change failed for nh %d (err %d)\n", "rnh_comp_request", (int)nh->rnh_index,
			    error);
			undo();
			return error;
		}
	}
	bool reoptimize = false;
	if (fmbb && (error = fmbb_change(nh, req, rep, added, nadded, ndeleted, &reoptimize)) != 0) {
		undo();
		return error;
	}
	struct comp_token_list *built = nullptr;
	if (tokens_differ) {
		b->rnh_comp_token_list = nullptr;
		struct comp_token_list *lend = old_tokens;
		if ((error = rnh_comp_build_token_list(nh, &c.tokens, &lend)) != 0) {
			log(LOG_ERR, "%s: RTM_CHANGE failed in token list update: %d\n", "rnh_comp_request", error);
			undo();
			return error;
		}
		built = b->rnh_comp_token_list;
		// The master's unchanged set kept the old list itself.
		if (lend == nullptr)
			old_tokens = nullptr;
	}
	if (rep)
		nh->rnh_hw_id = req->rnh_req_hw_id;
	if (c.has_ifl && rnh_comp_get_func(nh) == NHC_FUNC_CHAIN && c.ifl != nh->rnh_ifl_index) {
		nh->rnh_ifl_index = c.ifl;
		nh->rnh_fwd_flags = rnh_kind_hooks.rt_pfe_get_nh_flags(nh, c.ifl, nh->rnh_af);
	}
	if (changed) {
		rnh_comp_parents_adjust(b->rnh_comp_nh_list, 1);
		rnh_comp_parents_adjust(old_list, -1);
	}
	b->rnh_comp_weight = weight;
	if (rep && c.tok_pending)
		rnh_comp_queue_append(&token_comp_queue, nh);
	else if (rep)
		rnh_comp_queue_remove(&token_comp_queue, nh);
	// A replica follows the master's derived queue.
	if (rep && wpf_derived_nh_alloc != nullptr && c.der_pending) {
		if (!rnh_comp_queued(&derived_comp_queue, nh)) {
			log(LOG_ERR, "%s: composite nexthop %u out of sync with master (not in derived update pending list)\n",
			    "rnh_comp_request", nh->rnh_index);
			rnh_comp_queue_append(&derived_comp_queue, nh);
		}
	} else if (rep && wpf_derived_nh_alloc != nullptr) {
		rnh_comp_queue_remove(&derived_comp_queue, nh);
	}
	// The index keys a listed composite by its new members (the old list
	// is released later).
	if (fmbb && changed && mc != nullptr && mc->hnode != nullptr) {
		rnh_mc_delete_cnh_hnode(nh);
		rnh_mc_insert_cnh_hnode(nh);
	}
	rnh_selective_change(nh, ifstate_all_clients_mask);
	if ((error = rnh_comp_send(nh->rnh_index, RNH_OP_CHANGE)) != 0 && error != ENOENT)
		panic("%s(): returns unexpected err = %d\n", "rnh_comp_request", error);
	// Of the old token list only the entries the new one no longer uses
	// are released.
	if (built != nullptr && old_tokens != nullptr) {
		uint32_t remaining = old_tokens->count;
		if ((error = rnh_comp_create_delta_token_list(built, old_tokens, &remaining)) != 0)
			panic("%s: unexpected return err(%d)\n", "rnh_comp_request", error);
		if (remaining == 0) {
			free(old_tokens, M_RTNEXTHOP);
			old_tokens = nullptr;
		}
	} else if (!tokens_differ) {
		old_tokens = nullptr;
	}
	// The replaced derived next hops and tokens go with the old members,
	// once every client has read the change.
	struct rnh_comp_block *released = changed ? old_list : nullptr;
	struct rnh_comp_block *old_derived = rederived && was.old_list != b->rnh_comp_derived_nh_list ? was.old_list : nullptr;
	struct rnh_comp_block *old_dtokens =
	    rederived && was.tokens && was.old_tokens != b->rnh_comp_derived_tokens ? was.old_tokens : nullptr;
	if ((released != nullptr || old_tokens != nullptr || old_derived != nullptr || old_dtokens != nullptr) &&
	    rnh_comp_delay_unref(nh, RNH_OP_CHANGE, old_derived, released, old_tokens, old_dtokens) != 0)
		panic("Assertion %s failed!", "!err");
	free_if_replaced(before.rnh_comp_func, b->rnh_comp_func);
	if (!rederived) {
		free_if_replaced(before.rnh_comp_derived_nh_list, b->rnh_comp_derived_nh_list);
		free_if_replaced(before.rnh_comp_derived_tokens, b->rnh_comp_derived_tokens);
	} else if (!was.tokens) {
		free_if_replaced(before.rnh_comp_derived_tokens, b->rnh_comp_derived_tokens);
	}
	free_if_replaced(before.rnh_comp_opaque_data, b->rnh_comp_opaque_data);
	free_if_replaced(before.rnh_comp_filter_idx, b->rnh_comp_filter_idx);
	free_if_replaced(before.rnh_comp_auto_policer, b->rnh_comp_auto_policer);
	free_if_replaced(before.rnh_comp_protected_pfe, b->rnh_comp_protected_pfe);
	free_if_replaced(before.rnh_comp_mc_lag_hkey, b->rnh_comp_mc_lag_hkey);
	free_if_replaced(before.rnh_comp_evh_rewrite, b->rnh_comp_evh_rewrite);
	free_if_replaced(before.rnh_comp_vxlan, b->rnh_comp_vxlan);
	free_if_replaced(before.rnh_comp_vxlan_lbnh, b->rnh_comp_vxlan_lbnh);
	*req->rnh_req_result = nh;
	// Parents counting through this composite recount over its new members.
	if (changed && assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_DERIVED_NHS) != nullptr)
		assoc_callback(assoc_head(nh), ASSOC_EVENT_DERIVED_NHS);
	if (changed && assoc_lookup_event(assoc_head(nh), ASSOC_EVENT_TOKENS) != nullptr)
		assoc_callback(assoc_head(nh), ASSOC_EVENT_TOKENS);
	if (reoptimize)
		rnh_mc_comp_change(nh);
	return 0;
}

int comp_delete(struct rnh_req_t *req, struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE)
		return EINVAL;
	if (rnh_comp_is_kernel_managed(nh))
		return EINVAL;
	(void)req;
	// Its indirect next hops hold a multicast composite: a delete only
	// lets a replica's unheld one go.
	if (rnh_mc_comp_of(nh) != nullptr) {
		if (rnh_is_replicated() && nh->rnh_refcnt == 0 && (nh->rnh_flags & RNHF_RELEASED))
			rnh_noref(nh);
		return 0;
	}
	return rnh_owner_delete(nh, nullptr);
}

} // namespace

uint8_t rnh_comp_prep_tlv_reqinfo(const struct rnh_comp_parms *p, uint32_t linked, struct rnh_msg_item *items)
{
	uint8_t n = 0;
	auto next = [&](uint32_t id) -> struct rnh_msg_item & {
		struct rnh_msg_item &it = items[n++];
		memset(&it, 0, sizeof(it));
		it.id = id;
		return it;
	};
	if (p->func != nullptr)
		next(NHC_ITEM_FUNC).value = *p->func;
	auto list = [&](uint32_t id, const uint32_t *ids, uint32_t count) {
		struct rnh_msg_item &it = next(id);
		it.data = ids;
		it.aux = count;
		it.len = count * 4;
	};
	if (p->has_nh_list)
		list(NHC_ITEM_NH_LIST, p->nh_ids, p->num_nhs);
	if (p->has_derived)
		list(NHC_ITEM_DERIVED, p->derived, p->num_derived);
	if (p->filter_idx != nullptr)
		next(NHC_ITEM_FILTER).value = *p->filter_idx;
	if (p->has_opaque) {
		struct rnh_msg_item &it = next(NHC_ITEM_OPAQUE);
		it.data = p->opaque;
		it.len = p->opaque_len;
	}
	if (p->has_policers) {
		struct rnh_msg_item &it = next(NHC_ITEM_POLICER);
		it.data = p->policers;
		it.aux = p->num_policers;
		it.len = p->num_policers * NHC_POLICER_SIZE;
	}
	if (linked != 0)
		next(NHC_ITEM_LINKED).value = linked;
	if (p->hkey != nullptr)
		next(NHC_ITEM_HKEY).value = *p->hkey;
	if (p->vxlan != nullptr) {
		struct rnh_msg_item &it = next(NHC_ITEM_VXLAN);
		it.data = p->vxlan;
		it.len = NHC_VXLAN_SIZE;
	}
	if (p->vxlan_lb != nullptr) {
		struct rnh_msg_item &it = next(NHC_ITEM_VXLAN_LBNH);
		it.data = p->vxlan_lb;
		it.len = sizeof(*p->vxlan_lb);
	}
	return n;
}

int rnh_comp_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	struct comp_items c;
	int error;
	switch (req->rnh_req_op) {
	case RNH_OP_ADD:
	case RNH_OP_CHANGE:
		// The label record take_items may build is freed here, whatever
		// the request's outcome.
		c.tag = nullptr;
		error = req->rnh_req_op == RNH_OP_ADD ? comp_add(req, c) : comp_change(req, existing, c);
		if (c.tag != nullptr)
			free(c.tag, M_TEMP);
		return error;
	case RNH_OP_DELETE:
		return comp_delete(req, existing);
	default:
		// Get and get-next are the request layer's.
		return EOPNOTSUPP;
	}
}
