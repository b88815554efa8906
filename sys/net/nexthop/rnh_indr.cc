// Indirect next hops requested by daemons: the request describes the
// forwarding next hop beneath, which is found or made through its kind's
// owner (the route table for unicast, the unilist code for lists). A
// change that replaces the forwarding next hop reaches every reader before
// the old forwarding next hop is released.
//
// Runs in the routing-socket request path (see rnh_request).
#include "sys/net/nexthop/rnh_indr.h"

#include "schema/primitives.h"
#include "schema/rnh_info.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

void (*rnhindr_delay_unref)(struct rnh_t *indr, struct rnh_t *old);

int debug_indr_nh;
SYSCTL_INT(_net, OID_AUTO, debug_indr_nh, CTLFLAG_RW, &debug_indr_nh, 0, "Debug indirect next hops");

namespace {

// Bits 0 to 4 of a next hop's 16-bit flags are the kernel's.
constexpr uint16_t KERNEL_FLAG_BITS = 0x1f;

bool af_ok(uint8_t af)
{
	return af >= 1 && af <= 80;
}

struct rtb *table_of(const struct rnh_req_t *req)
{
	return af_ok(req->rnh_req_af) ? rt_table_get(req->rnh_req_af, req->rnh_req_rtb_index) : nullptr;
}

const struct rnh_msg_item *item(const struct rnh_req_t *req, uint32_t id)
{
	return req->rnh_req_msg != nullptr ? rnh_msg_find(req->rnh_req_msg, id) : nullptr;
}

// The index a request names for a unicast forwarding next hop: the single
// entry of an index-list part.
int named_index(const struct rnh_req_t *req, uint32_t *index)
{
	*index = 0;
	if (req->rnh_req_info_sel != 10 || req->rnh_req_info_len == 0)
		return 0;
	const auto *l = static_cast<const nh_idx_list_info_rec *>(req->rnh_req_info);
	if (l == nullptr || l->nh_indexes.count != 1 || l->nh_indexes.ptr.get() == nullptr)
		return EINVAL;
	*index = l->nh_indexes.ptr.get()[0].index;
	return 0;
}

// The request's opaque data into a private copy; *made tells whether one
// was made.
int copy_opaque(struct rnh_indr_t *x, const struct rnh_req_t *req, bool *made)
{
	*made = false;
	const struct rnh_msg_item *it = item(req, RNH_ITEM_OPAQUE);
	if (it == nullptr || it->data == nullptr || it->len == 0)
		return 0;
	if (it->len > RNH_OPAQUE_MAX)
		return E2BIG;
	x->rnhi_opaque = static_cast<uint8_t *>(malloc(it->len, M_RTNEXTHOP, M_NOWAIT));
	if (x->rnhi_opaque == nullptr)
		return ENOMEM;
	memcpy(x->rnhi_opaque, it->data, it->len);
	x->rnhi_opaque_len = (uint16_t)it->len;
	*made = true;
	return 0;
}

int take_no_create(struct rnh_indr_t *x, const struct rnh_req_t *req)
{
	const struct rnh_msg_item *it = item(req, RNH_ITEM_NO_FWDNH_CREATE);
	if (it == nullptr)
		return 0;
	if (x->rnhi_no_create == nullptr) {
		x->rnhi_no_create = static_cast<uint8_t *>(malloc(1, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
		if (x->rnhi_no_create == nullptr) {
			log(LOG_ERR, "%s(%d) error: %d, errmsg: %s\n", "rnhindr_get_nh_indr_tlv_decouple", 102, ENOMEM,
			    "MALLOC failure");
			return ENOMEM;
		}
	}
	*x->rnhi_no_create |= (uint8_t)(it->value & 3);
	return 0;
}

void release_copies(struct rnh_indr_t *x)
{
	if (x->rnhi_opaque != nullptr)
		free(x->rnhi_opaque, M_RTNEXTHOP);
	if (x->rnhi_no_create != nullptr)
		free(x->rnhi_no_create, M_RTNEXTHOP);
	x->rnhi_opaque = nullptr;
	x->rnhi_opaque_len = 0;
	x->rnhi_no_create = nullptr;
}

int set_pfe_walk(struct rnh_t *nh)
{
	struct rnh_pfe_info hint = { 0, 0, null_ifl_idx, 1, 0 };
	return rnh_traverse(nh, &hint, [](struct rnh_t *m, void *h) {
		return rnh_set_pfe(m, static_cast<const struct rnh_pfe_info *>(h));
	});
}

// A multicast next hop is shared: a second indirect next hop over one that
// already has one is refused on the master, and the existing one is
// handed back (EACCES) unless its owner deleted it. 0: make a new one.
bool is_multi(const struct rnh_t *fwd)
{
	return fwd != nullptr && (fwd->rnh_type == RNH_MULTIRT || rnh_is_composition_mcast(fwd));
}

struct rnh_t *multi_indr(const struct rnh_t *fwd)
{
	return fwd->rnh_type == RNH_MULTIRT ? mnh_get_indr_nh(fwd) : rnh_mc_comp_get_indr_nh(fwd);
}

bool multi_mbb(const struct rnh_t *fwd)
{
	return fwd->rnh_type == RNH_MULTIRT ? mnh_is_mbb_in_progress(fwd) : rnh_mc_comp_is_mbb_in_progress(fwd);
}

int shared_multirt(struct rnh_t *fwd, struct rnh_req_t *req)
{
	log(LOG_DEBUG, "%s: Attempt to add new indirect pointing to existing multirt nh %d\n", "rnhindr_add",
	    (int)fwd->rnh_index);
	struct rnh_t *old = multi_indr(fwd);
	bool master = !rnh_is_replicated();
	if (old == nullptr) {
		log(LOG_DEBUG, "%s: Attempt to add indirect pointing to existing multirt nh %d if it lost the indr.\n",
		    "rnhindr_add", (int)fwd->rnh_index);
		return master ? EBUSY : 0;
	}
	if (master && multi_mbb(fwd)) {
		log(LOG_DEBUG, "%s: mbb in progress on nh %d retry\n", "rnhindr_add", (int)fwd->rnh_index);
		*req->rnh_req_result = nullptr;
		return EBUSY;
	}
	log(LOG_DEBUG, "%s: Old Indirect %d, flag 0x%x, create anew if in DELETED state\n", "rnhindr_add",
	    (int)old->rnh_index, old->rnh_kflags);
	if (master && !(old->rnh_kflags & RNHKF_OWNER_DELETED)) {
		*req->rnh_req_result = old;
		return EACCES;
	}
	return 0;
}

int indr_add(struct rnh_req_t *req)
{
	if (!af_ok(req->rnh_req_af))
		return EINVAL;
	struct rtb *rtb = table_of(req);
	if (rnh_frozen)
		return ENOMEM;
	auto *x = static_cast<struct rnh_indr_t *>(malloc(sizeof(struct rnh_indr_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (x == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &x->rnhi_nh;
	nh->rnh_size = sizeof(struct rnh_indr_t);
	nh->rnh_type = RNH_INDR;
	bool made;
	int error = copy_opaque(x, req, &made);
	const struct rnh_msg_item *tgt = item(req, RNH_ITEM_TARGET_TABLE);
	req->rnh_req_tgt_rtb_index = tgt != nullptr ? (uint16_t)tgt->value : 0;
	if (error == 0)
		error = take_no_create(x, req);
	struct rnh_t *fwd = nullptr;
	if (error == 0)
		error = rnhindr_get_nhs(rtb, req, nullptr, &fwd);
	if (error == 0 && is_multi(fwd) && fwd->rnh_refcnt != 0) {
		error = shared_multirt(fwd, req);
		if (error != 0) {
			release_copies(x);
			free(x, M_RTNEXTHOP);
			return error;
		}
	}
	if (error == 0)
		error = rnh_nest_check("rnhindr_add", rnh_nest_depth(fwd) + 1);
	uint32_t vid;
	if (error == 0 && extract_nh_version_id_from_msg(&vid, req->rnh_req_msg))
		error = rnh_vid_processing(nh, vid, 1, 1);
	if (error == 0)
		error = rnh_index_alloc(nh, req->rnh_req_index, rnh_get_nhid_range(fwd));
	bool table_unit = false;
	struct iff_t *iff = nullptr;
	if (error == 0 && (iff = rnh_local_iff(rtb, req->rnh_req_af, req->rnh_req_rtb_index, req->rnh_req_uflags, &table_unit)) == nullptr) {
		log(LOG_ERR, "%s: local iff not found for rtb_id=%d af=%d\n", "rnhindr_add", (int)req->rnh_req_rtb_index,
		    (int)req->rnh_req_af);
		if (nh->rnh_index != 0 && nhid_lookup_idx(nh->rnh_index) == nh)
			nhid_remove_idx(nh->rnh_index);
		error = EINVAL;
	}
	if (error != 0) {
		release_copies(x);
		free(x, M_RTNEXTHOP);
		rnh_release_unheld(fwd);
		return error;
	}
	if (table_unit) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	nh->rnh_flags = (uint16_t)((req->rnh_req_flags & ~KERNEL_FLAG_BITS) | RNHF_RELEASED);
	nh->rnh_uflags = req->rnh_req_uflags;
	nh->rnh_lr_id = req->rnh_req_msg != nullptr ? req->rnh_req_msg->lr_id : 0;
	nh->rnh_rtb_index = req->rnh_req_rtb_index;
	nh->rnh_iff = iff;
	nh->rnh_output = rnhindr_output;
	nh->rnh_nhfree = rnhindr_free;
	if (rnh_is_private(fwd))
		nh->rnh_kflags |= RNHKF_PRIVATE;
	rnhindr_set_fwdnh(nh, fwd);
	x->rnhi_depth = rnh_nest_depth(fwd) + 1;
	rnh_ref_take(nh);   // the creation reference, dropped by the delete
	rnh_attach(nh);
	if (req->rnh_req_pfe)
		set_pfe_walk(nh);
	*req->rnh_req_result = nh;
	if (rnh_is_replicated() && (nh->rnh_uflags & RNHUF_LOC_VPN))
		rnh_table_loc_vpn_process_indirect_add(nh, req->rnh_req_msg);
	return 0;
}

// The associations of an indirect next hop whose forwarding next hop is
// replaced: ended over the old chain, made again over the new one.
void assoc_switch(struct rnh_t *nh, bool create)
{
	const char *who = "rnhindr_change";
	int r;
	uint32_t n;
	if (!create) {
		if ((r = rnh_derived_nhs_assoc_terminate(nh)) != 0)
			log(LOG_ERR, "%s: assoc termination failed: %d\n", who, r);
		if ((r = rnh_token_list_assoc_terminate(nh)) != 0)
			log(LOG_ERR, "%s: token list assoc termination failed: %d\n", who, r);
		return;
	}
	if ((r = rnh_derived_nhs_assoc_create(nh, &n)) != 0)
		log(LOG_ERR, "%s: assoc creation failed: %d\n", who, r);
	if ((r = rnh_token_list_assoc_create(nh, &n)) != 0)
		log(LOG_ERR, "%s: token list assoc creation failed: %d\n", who, r);
}

int indr_change(struct rnh_req_t *req, struct rnh_t *nh)
{
	struct rnh_indr_t *x = rnhindr_of(nh);
	if (!af_ok(req->rnh_req_af))
		return EINVAL;
	if (x == nullptr || (nh->rnh_kflags & RNHKF_OWNER_DELETED))
		return ENOENT;
	int changes = 0;
	uint16_t flags = (uint16_t)((nh->rnh_flags & KERNEL_FLAG_BITS) | (req->rnh_req_flags & ~KERNEL_FLAG_BITS));
	bool flags_changed = flags != nh->rnh_flags;
	bool opaque_made = false;
	if (x->rnhi_opaque == nullptr) {
		int r = copy_opaque(x, req, &opaque_made);
		if (r != 0)
			return r;
		changes += opaque_made;
	}
	const struct rnh_msg_item *tgt = item(req, RNH_ITEM_TARGET_TABLE);
	if (tgt != nullptr) {
		req->rnh_req_tgt_rtb_index = (uint16_t)tgt->value;
		changes++;
	} else if (x->rnhi_fwdnh != nullptr && x->rnhi_fwdnh->rnh_type == RNH_TABLE) {
		req->rnh_req_tgt_rtb_index = x->rnhi_fwdnh->rnh_rtb_index;
	}
	if (take_no_create(x, req) != 0) {
		*req->rnh_req_result = nh;
		return 0;
	}
	struct rnh_t *fwd = nullptr;
	auto undo = [&](int error) {
		if (fwd != x->rnhi_fwdnh)
			rnh_release_unheld(fwd);
		if (opaque_made) {
			free(x->rnhi_opaque, M_RTNEXTHOP);
			x->rnhi_opaque = nullptr;
			x->rnhi_opaque_len = 0;
		}
		return error;
	};
	int error = rnhindr_get_nhs(table_of(req), req, nh, &fwd);
	if (error != 0)
		return undo(error);
	struct rnh_t *old = nullptr;
	if (fwd != x->rnhi_fwdnh) {
		if (rnh_is_private(fwd) != rnh_is_private(nh))
			return undo(EPERM);
		// The new chain must not lead back here, nor too deep.
		if (rnh_nest_check("rnhindr_change", rnh_nest_depth(fwd) + 1) != 0 ||
		    rnh_traverse(fwd, nh, rnhindr_dup_check) != 0)
			return undo(EINVAL);
		uint32_t old_depth = x->rnhi_depth;
		// The counts above follow the new chain: the old one's members
		// lose this next hop as their parent, the new one's gain it.
		assoc_switch(nh, false);
		old = rnhindr_set_fwdnh(nh, fwd);
		x->rnhi_depth = rnh_nest_depth(fwd) + 1;
		struct rnh_pfe_info hint = { 0, 0, null_ifl_idx, nh->rnh_pfe, 0 };
		if (rnh_traverse(fwd, &hint, rnh_set_af_flags_and_pfe) != 0) {
			rnhindr_set_fwdnh(nh, old);
			rnh_ref_drop(old);   // the second hold set_fwdnh took
			rnh_ref_drop(fwd);
			fwd = old;           // released already
			x->rnhi_depth = old_depth;
			assoc_switch(nh, true);
			return undo(EINVAL);
		}
		assoc_switch(nh, true);
		changes++;
	}
	uint32_t vid = 0;
	bool has_vid = extract_nh_version_id_from_msg(&vid, req->rnh_req_msg) && vid != x->rnhi_version_id;
	if (has_vid)
		changes++;
	if (flags_changed) {
		nh->rnh_flags = flags;
		changes++;
	}
	if (changes != 0) {
		if (has_vid && (error = rnh_vid_processing(nh, vid, 0, 0)) != 0)
			return undo(error);
		rnh_selective_change(nh, ifstate_all_clients_mask);
		if (old != nullptr && (nh->rnh_uflags & RNHUF_LOC_VPN))
			rnh_table_loc_vpn_indirect_fwd_replaced(nh, old);
		if (old != nullptr) {
			if (rnhindr_delay_unref != nullptr)
				rnhindr_delay_unref(nh, old);
			else
				rnh_ref_drop(old);
		}
	}
	*req->rnh_req_result = nh;
	return 0;
}

int indr_delete(struct rnh_req_t *req, struct rnh_t *nh)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (nh == nullptr || !rnh_rts_hooks.op_ok(cb, rnh_get_scope(nh), RNH_OP_DELETE))
		return ENOENT;
	if (nh->rnh_kflags & RNHKF_OWNER_DELETED)
		return rnh_is_replicated() ? 0 : ENOENT;
	// The kernel's own reference of a route's expansion is not a daemon's
	// to drop: its routes hold it and release it.
	if (!rnh_is_replicated() && (nh->rnh_kflags & RNHKF_KERNEL_ALLOC)) {
		log(LOG_ERR, "%s: nh %u is the kernel's\n", "rnhindr_delete", nh->rnh_index);
		return EPERM;
	}
	// A replica gives the children's uses back once, with the first delete.
	if (rnh_is_replicated() && (nh->rnh_uflags & RNHUF_LOC_VPN))
		rnh_table_loc_vpn_process_indirect_delete(nh);
	nh->rnh_kflags |= RNHKF_OWNER_DELETED;
	rnh_selective_change(nh, 3);
	(void)req;
	rnh_ref_drop(nh);
	return 0;
}

int indr_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	struct rnh_indr_t *x = rnhindr_of(nh);
	return x != nullptr && x->rnhi_fwdnh != nullptr ? fn(x->rnhi_fwdnh, arg) : 0;
}

uint32_t *indr_version_id(struct rnh_t *nh)
{
	struct rnh_indr_t *x = rnhindr_of(nh);
	return x != nullptr ? &x->rnhi_version_id : nullptr;
}

} // namespace

int rnhindr_get_ucst_fwd_nhs(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t **out)
{
	*out = nullptr;
	uint32_t index;
	if (named_index(req, &index) != 0)
		return EINVAL;
	// A replica makes the gateway's next hop under the master's index.
	if (index == 0 && rnh_is_replicated())
		index = req->rnh_req_fwd_index;
	int error = rt_nhfind(rtb, req->rnh_req_ifl_index, req->rnh_req_gateway, req->rnh_req_flags, index, out);
	// An indirect next hop its owner deleted takes no new users.
	if (error == 0 && *out != nullptr && (*out)->rnh_type == RNH_INDR && ((*out)->rnh_kflags & RNHKF_OWNER_DELETED)) {
		*out = nullptr;
		return ENOENT;
	}
	return error;
}

// A multicast forwarding next hop comes from the family of the request's
// unit, with the list the message handler found.
static int multirt_fwd_nh(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t **out)
{
	uint8_t af = req->rnh_req_af;
	struct iff_t *iff = af >= 1 && af <= IF_AF_MAX ? iff_get_by_index(af, req->rnh_req_ifl_index) : nullptr;
	if (iff == nullptr)
		return ENOENT;
	iff_proc_t p = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_NHREQUEST] : nullptr;
	if (p == nullptr)
		return EOPNOTSUPP;
	uint32_t index = 0;
	rnh_addi_get_nhindex(nullptr, &index);
	struct rt_iff_nhreq_args a = { rtb, RNH_MULTIRT, req->rnh_req_flags, 0, req->rnh_req_gateway, index,
		req->rnh_req_ifl_index, req->rnh_req_info_sel, req->rnh_req_info, req->rnh_req_tag, out };
	return p(iff, &a, 0);
}

// A table forwarding next hop is the target table's own, made by the
// family of the target table's local unit (or, without a target, of the
// family's default table).
static int table_fwd_nh(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t **out)
{
	uint8_t af = req->rnh_req_af;
	if (af < 1 || af > RT_AF_MAX)
		return ENOENT;
	uint16_t tid = req->rnh_req_tgt_rtb_index;
	struct iff_t *iff = nullptr;
	if (tid != 0) {
		struct ifl_t *ifl = ifd_local != nullptr ? ifl_find(ifd_local, tid) : nullptr;
		iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	} else {
		tid = rt_table_default[af] != nullptr ? rt_table_default[af]->rtb_id : 0;
		iff = iff_get_by_index(af, tid);
	}
	if (iff == nullptr)
		return ENOENT;
	iff_proc_t p = iff->iff_procs != nullptr ? iff->iff_procs->slot[IFFP_NHREQUEST] : nullptr;
	if (p == nullptr)
		return EOPNOTSUPP;
	struct rt_iff_nhreq_args a = { rtb, RNH_TABLE, req->rnh_req_flags, 0, nullptr, 0, tid, req->rnh_req_info_sel,
		req->rnh_req_info, req->rnh_req_tag, out };
	return p(iff, &a, 0);
}

// A multicast composite forwarding next hop: the composite request of the
// same items, as an add (the index a replica's master chose); the one of
// a running replacement is not to be replaced again.
static int comp_fwd_nh(struct rnh_req_t *req, struct rnh_t *existing, struct rnh_t **out)
{
	const struct rnh_msg_item *f = item(req, NHC_ITEM_FUNC);
	// Other composites are not made beneath an indirect next hop here.
	if (f == nullptr || f->value != NHC_FUNC_MCAST)
		return EOPNOTSUPP;
	if (req->rnh_req_op == RNH_OP_CHANGE) {
		if (existing == nullptr)
			return ENOENT;
		struct rnh_t *cur = rnhindr_get_fwdnh(existing);
		// One that carries a make-before-break list is changed where it
		// stands, under its own index.
		if (rnh_comp_is_fmbb(cur, 2)) {
			struct rnh_req_t c = *req;
			c.rnh_req_type = RNH_COMPOSITE;
			c.rnh_req_index = cur->rnh_index;
			c.rnh_req_result = out;
			return rnh_comp_request(&c, cur);
		}
		if (!rnh_is_replicated() && rnh_mc_comp_is_mbb_in_progress(cur)) {
			log(LOG_DEBUG, "%s: mbb in progress on nh %d retry\n", "rnhindr_get_comp_fwd_nhs", (int)cur->rnh_index);
			return EBUSY;
		}
	}
	struct rnh_req_t c = *req;
	c.rnh_req_op = RNH_OP_ADD;
	c.rnh_req_type = RNH_COMPOSITE;
	c.rnh_req_index = 0;
	// Only the kernel's own requests ask for a paired list.
	c.rnh_req_kflags = req->rnh_req_adder == 1 ? (req->rnh_req_kflags & RNHKF_COMP_PAIRED) : 0;
	rnh_addi_get_nhindex(nullptr, &c.rnh_req_index);
	c.rnh_req_result = out;
	return rnh_comp_request(&c, nullptr);
}

int rnhindr_get_nhs(struct rtb *rtb, struct rnh_req_t *req, struct rnh_t *existing, struct rnh_t **out)
{
	*out = nullptr;
	if (req == nullptr)
		return EINVAL;
	uint8_t kind = req->rnh_req_fwd_type;
	int scope = RNH_SCOPE_PUBLIC;
	if (kind == RNH_UNICAST && rtb != nullptr)
		scope = get_rt_unicast_request_scope(rtb, req->rnh_req_ifl_index, req->rnh_req_gateway);
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (!rnh_rts_hooks.op_ok(cb, scope, RNH_OP_ADD))
		return ENOENT;
	int error;
	switch (kind) {
	case RNH_UNICAST:
		error = rnhindr_get_ucst_fwd_nhs(rtb, req, out);
		break;
	case RNH_UNILIST: {
		const struct rnh_msg_item *f = item(req, RNH_ITEM_NH_FLAGS), *k = item(req, RNH_ITEM_KEY_FLAGS);
		// A replica's nested unilist takes the master's index.
		uint32_t index = 0;
		rnh_addi_get_nhindex(nullptr, &index);
		error = rnhlist_request(rtb, req->rnh_req_info_sel, req->rnh_req_info_len, req->rnh_req_info, index,
		    req->rnh_req_af, req->rnh_req_rtb_index, out, 0, f != nullptr ? (uint8_t)f->value : 0,
		    req->rnh_req_uflags, k != nullptr ? (uint8_t)k->value : 0, req->rnh_req_adder);
		break;
	}
	case RNH_MULTIRT:
		error = multirt_fwd_nh(rtb, req, out);
		break;
	case RNH_TABLE:
		error = table_fwd_nh(rtb, req, out);
		break;
	case RNH_COMPOSITE:
		error = comp_fwd_nh(req, existing, out);
		break;
	case RNH_DISCARD: case RNH_LOCAL: case 9: case RNH_PLATFORM: case 12: case 14: case 16:
	case RNH_INDEXED:
		// Kinds whose forwarding next hops this kernel does not make
		// beneath an indirect next hop.
		return EOPNOTSUPP;
	default:
		return EINVAL;
	}
	if (error != 0)
		return error;
	if (*out == nullptr) {
		log(LOG_ERR, "%s: Forwarding nexthop (%d) creation failed\n", "rnhindr_get_nhs", (int)kind);
		return ENOENT;
	}
	return 0;
}

struct rnh_t *rnhindr_set_fwdnh(struct rnh_t *indr, struct rnh_t *fwd)
{
	struct rnh_indr_t *x = rnhindr_of(indr);
	struct rnh_t *old = x->rnhi_fwdnh;
	if (fwd != nullptr)
		rnh_ref_take(fwd);
	x->rnhi_fwdnh = fwd;
	indr->rnh_subnh_index = fwd != nullptr ? fwd->rnh_index : 0;
	if (fwd != nullptr && fwd->rnh_type == RNH_MULTIRT)
		mnh_set_active(fwd, indr);
	// A composite the indirect next hop left no longer forwards for it.
	if (old != fwd && rnh_mc_comp_get_indr_nh(old) == indr)
		rnh_mc_comp_set_active(old, nullptr);
	if (struct rnh_mc_comp_part *m = rnh_mc_comp_of(fwd)) {
		// A replica's deactivated standby stays inactive.
		if (rnh_is_replicated() && (m->state & MCC_STANDBY) && (fwd->rnh_kflags & MCC_KF_DEACTIVATED))
			m->indr = indr;
		else
			rnh_mc_comp_set_active(fwd, indr);
	}
	return old;
}

struct rnh_t *rnhindr_get_fwdnh(struct rnh_t *nh)
{
	struct rnh_indr_t *x = rnhindr_of(nh);
	return x != nullptr ? x->rnhi_fwdnh : nullptr;
}

void rnhindr_free(struct rnh_t *nh)
{
	struct rnh_indr_t *x = rnhindr_of(nh);
	release_copies(x);
	rnh_delete(nh);
	// Routes still waiting for it forget it (their slot says which).
	rt_irb_mcrt_info_free(nh);
	// Nothing waits for this one's acknowledgement any more.
	if (mnh_get_indr_nh(x->rnhi_fwdnh) == nh || rnh_mc_comp_get_indr_nh(x->rnhi_fwdnh) == nh)
		set_indr_exp_ack(nh, 0);
	struct rnh_t *fwd = x->rnhi_fwdnh;
	x->rnhi_fwdnh = nullptr;
	// A multicast next hop that points back here forgets this indirect.
	if (mnh_get_indr_nh(fwd) == nh)
		mnh_set_active(fwd, nullptr);
	if (rnh_mc_comp_get_indr_nh(fwd) == nh)
		rnh_mc_comp_set_active(fwd, nullptr);
	if (fwd != nullptr)
		rnh_ref_drop(fwd);
	free(x, M_RTNEXTHOP);
}

bool is_indr_need_ack(const struct rnh_t *nh)
{
	struct rnh_t *fwd = rnhindr_get_fwdnh(const_cast<struct rnh_t *>(nh));
	return is_indr_mnh_ack(fwd) || is_indr_composite_ack(fwd);
}

void set_indr_exp_ack(struct rnh_t *nh, int on)
{
	struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
	set_indr_mnh_ack(fwd, on);
	set_indr_composite_ack(fwd, on);
}

int rnhindr_output(struct rnh_t *nh, void *m, int flags)
{
	struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
	if (fwd == nullptr || fwd->rnh_output == nullptr)
		return ifoutput_discard(nh, m, flags);
	return fwd->rnh_output(fwd, m, flags);
}

struct rnh_t *rnhindr_get_minmtu_rnh(struct rnh_t *nh, int *depth)
{
	struct rnh_t *fwd = rnhindr_get_fwdnh(nh);
	if (fwd == nullptr)
		return nh;
	if (depth != nullptr && ++*depth > (int)RNH_INDR_MAX_DEPTH)
		return nh;
	if (fwd->rnh_type == RNH_INDR)
		return rnhindr_get_minmtu_rnh(fwd, depth);
	if (fwd->rnh_type == RNH_UNILIST)
		return rnhlist_get_minmtu_rnh(fwd, depth);
	return fwd;
}

int rnhindr_dup_check(struct rnh_t *nh, void *indr)
{
	return nh == nullptr || nh == indr ? EINVAL : 0;
}

int rnhindr_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req == nullptr)
		return EINVAL;
	switch (req->rnh_req_op) {
	case RNH_OP_ADD:
		return indr_add(req);
	case RNH_OP_CHANGE:
		return indr_change(req, existing);
	case RNH_OP_DELETE:
		return indr_delete(req, existing);
	default:
		return EOPNOTSUPP;
	}
}

namespace {

void rnh_indr_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_INDR] = rnhindr_request;
	rnh_kind_hooks.members_walk_kind[RNH_INDR] = indr_members_walk;
	rnh_kind_hooks.indr_version_id = indr_version_id;
}

} // namespace

SYSINIT(rnh_indr, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_indr_sysinit, nullptr);
