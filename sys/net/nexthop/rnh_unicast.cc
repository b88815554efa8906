// Unicast and discard next hops requested by daemons. The unicast next hop
// itself is found or made by the route table (and the family below it);
// this finishes the record, records the adder's hold and follows the
// replica's variants (containers, aggregates, the master's discards).
//
// Runs in the routing-socket request path (see rnh_request).
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

int rtnh_lrid_validate = 1;
SYSCTL_INT(_net, OID_AUTO, rtnh_lrid_validate, CTLFLAG_RW, &rtnh_lrid_validate, 0,
    "route-nh input msg lr-id validation");

namespace {

constexpr uint32_t PERSONALITY_PRODUCTS[] = { 21, 33, 48, 88, 89, 120, 121, 122, 123, 128, 137, 138,
	152, 166, 170 };

bool personality(void)
{
	bool listed = false;
	for (uint32_t p : PERSONALITY_PRODUCTS)
		listed |= p == qzv_product_type;
	return listed && wpf && wpf->funcs && wpf->funcs->ifl_personality == 1;
}

bool sid_of(const struct rnh_msg *msg, uint32_t *sid)
{
	return rnh_kind_hooks.get_nh_oam_sid(sid, msg) && *sid;
}

int sid_handler(int op, struct rnh_t *nh, uint32_t sid, uint32_t adder)
{
	return rnh_kind_hooks.rnh_sid_handler(op, nh, sid, adder);
}

int subnh_change(struct rnh_t *nh, const struct rnh_msg *msg, bool *has_slot)
{
	*has_slot = rnh_iff_has_subnh_change(nh->rnh_iff);
	return *has_slot ? rnh_kind_hooks.iff_subnh_change(nh, msg) : 0;
}

void apply_uflags(struct rnh_t *nh, uint32_t uf)
{
	nh->rnh_uflags = (nh->rnh_uflags & ~RNHUF_COPY_400) | (uf & RNHUF_COPY_400);
	if (uf & RNHUF_GROUP)
		nh->rnh_uflags |= uf & RNHUF_GROUP;
	else
		nh->rnh_uflags &= ~RNHUF_GROUP;
}

bool is_pime(const struct rnh_t *nh)
{
	const struct iff_t *iff = nh->rnh_iff;
	const struct ifl_t *ifl = iff ? iff->iff_ifl : nullptr;
	return ifl && ifl->ifl_dev && strncmp(ifl->ifl_dev->ifd_name, "pime", 4) == 0;
}

int unicast_add(struct rnh_unicast_args *a)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	bool rep = rnh_is_replicated();
	if (rtnh_lrid_validate && cb && (cb->rtcb_flags & RTCB_F_LRID_VALIDATE)) {
		struct ifl_t *ifl = ifl_get_by_index(a->ifl_index);
		if (ifl && ifl->ifl_lrid != a->lr_id) {
			struct thread *td = curthread;
			log(LOG_ERR,
			    "%s lr_id mismatch passed nh lr_id = %d existing ifl lr-id = %d intf = %s.%d proc = %s\n",
			    __func__, a->lr_id, ifl->ifl_lrid, ifl->ifl_dev ? ifl->ifl_dev->ifd_name : "",
			    (int)ifl->ifl_subunit, td && td->td_proc ? td->td_proc->p_comm : "");
			return ENOENT;
		}
	}
	if (rep) {
		if (a->agg_member) {
			if (a->result)
				*a->result = nullptr;
			return rnh_kind_hooks.rnhagg_request
			    ? rnh_kind_hooks.rnhagg_request(1, a->index, a->agg_index, a->ifl_index, a->agg_member)
			    : EOPNOTSUPP;
		}
		if (a->msg && (a->msg->flags & RNH_MSGF_CONT)) {
			int r = rnh_kind_hooks.rnh_cont_request
			    ? rnh_kind_hooks.rnh_cont_request(1, a->ifl_index, a->index, a->msg, a->sec_ifl)
			    : EOPNOTSUPP;
			if (r)
				return r;
			if (!(a->msg->flags & (RNH_MSGF_REPL | RNH_MSGF_0X8))) {
				*a->result = nullptr;
				return 0;
			}
		}
	}
	int r = rnh_kind_hooks.rt_nhfind_params(a->rtb_index, a->af, a);
	if (r)
		return r;
	struct rnh_t *nh = *a->result;
	if (nh == nullptr)
		return ENOENT;
	nh->rnh_lr_id = a->lr_id;
	apply_uflags(nh, a->uflags);
	if (rep && a->req && (a->req->rnh_req_kflags & RNHKF_AF_FIXED))
		nh->rnh_kflags |= RNHKF_AF_FIXED;
	r = rnh_dc_post_add_processing(a->adder, nh, a->msg, rep ? 0 : 1);
	if (r != 0 && r != EACCES)
		return r;
	if (r == 0) {
		bool slot;
		subnh_change(nh, a->msg, &slot);
	}
	uint32_t sid;
	if (sid_of(a->msg, &sid)) {
		int s = sid_handler(1, nh, sid, a->adder);
		if (s)
			return s;
	}
	return r;
}

int unicast_change(struct rnh_unicast_args *a)
{
	struct rnh_t *nh = a->existing;
	if (nh == nullptr)
		return 0;
	bool rep = rnh_is_replicated();
	int r = 0;
	uint32_t before = nh->rnh_uflags;
	apply_uflags(nh, a->uflags);
	nh->rnh_uflags = (nh->rnh_uflags & ~RNHUF_IGNORE_HINTS) | (a->uflags & RNHUF_IGNORE_HINTS);
	if ((before ^ nh->rnh_uflags) & RNHUF_IGNORE_HINTS)
		rnh_selective_change(nh, ifstate_all_clients_mask);
	do {
		uint32_t hw = a->req ? a->req->rnh_req_hw_id : 0;
		if (rep && (is_pime(nh) || (a->uflags & RNHUF_HWID)) && nh->rnh_hw_id != hw) {
			uint32_t id = 0;
			r = rnh_kind_hooks.rnh_mc_uc_token_alloc_rep
			    ? rnh_kind_hooks.rnh_mc_uc_token_alloc_rep(nh, &id)
			    : EOPNOTSUPP;
			if (r)
				break;
			nh->rnh_hw_id = id;
			rnh_selective_change(nh, ifstate_all_clients_mask);
		}
		uint32_t sid;
		if (sid_of(a->msg, &sid) && (r = sid_handler(2, nh, sid, a->adder)) != 0)
			break;
		bool slot;
		r = subnh_change(nh, a->msg, &slot);
		if (slot) {
			if (r || rnh_is_private(nh) || !rep)
				break;
		}
		if (personality() && (nh->rnh_uflags & RNHUF_GROUP) && a->sec_ifl != nh->rnh_sec_ifl_index) {
			nh->rnh_sec_ifl_index = a->sec_ifl;
			rnh_selective_change(nh, ifstate_all_clients_mask);
			r = 0;
			break;
		}
		if (!rep || rnh_is_private(nh)) {
			r = 0;
			break;
		}
		struct ifl_t *ifl = nh->rnh_iff ? nh->rnh_iff->iff_ifl : nullptr;
		if (a->msg && (a->msg->flags & RNH_MSGF_CONT) && ifl) {
			r = rnh_kind_hooks.rnh_cont_request
			    ? rnh_kind_hooks.rnh_cont_request(2, ifl->ifl_index, nh->rnh_index, a->msg, a->sec_ifl)
			    : EOPNOTSUPP;
			if (r)
				break;
			if (!(a->msg->flags & RNH_MSGF_REPL)) {
				r = 0;
				break;
			}
		}
		nh->rnh_lr_id = a->lr_id;
		if (a->req && (a->req->rnh_req_kflags & RNHKF_AF_FIXED))
			nh->rnh_kflags |= RNHKF_AF_FIXED;
		r = rnh_dc_change_processing(nh, a->msg, 0);
	} while (0);
	nh->rnh_uflags = (nh->rnh_uflags & ~RNHUF_REPORTED_200) | (a->uflags & RNHUF_REPORTED_200);
	return r;
}

// Adder 1's own hold on the last reference goes with the last other hold.
// Whether adder 1 holds it is read before the other hold is dropped: that
// drop may free a next hop adder 1 does not hold.
bool adder1_holds(struct rnh_t *nh, uint32_t adder)
{
	return !rnh_is_replicated() && adder != 1 && is_nh_adder(nh, 1);
}

int drop_adder1(struct rnh_t *nh, bool a1)
{
	if (a1 && nh->rnh_refcnt == 1)
		return rnh_dc_delete_processing(1, nh);
	return 0;
}

int unicast_delete(struct rnh_unicast_args *a)
{
	struct rnh_t *nh = a->existing;
	uint32_t ifl = null_ifl_idx;
	if (nh && nh->rnh_iff && nh->rnh_iff->iff_ifl)
		ifl = nh->rnh_iff->iff_ifl->ifl_index;
	if (rnh_is_replicated() && a->agg_member)
		return rnh_kind_hooks.rnhagg_request
		    ? rnh_kind_hooks.rnhagg_request(3, a->index, a->agg_index, ifl, a->agg_member)
		    : EOPNOTSUPP;
	if (nh == nullptr)
		return 0;
	if (rnh_kind_hooks.rnh_sid_supported())
		sid_handler(3, nh, 0, a->adder);
	bool a1 = adder1_holds(nh, a->adder);
	int r = rnh_dc_delete_processing(a->adder, nh);
	if (r)
		return r;
	return drop_adder1(nh, a1);
}

} // namespace

int rnh_unicast_request(struct rnh_unicast_args *a)
{
	int scope = RNH_SCOPE_PUBLIC;
	rnh_kind_hooks.get_rt_unicast_request_scope(a->rtb_index, a->af, a->ifl_index, a->gateway, a->info_sel, a->tag,
	    &scope);
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (!rnh_rts_hooks.op_ok(cb, scope, a->op))
		return ENOENT;
	switch (a->op) {
	case RNH_OP_ADD: return unicast_add(a);
	case RNH_OP_CHANGE: return unicast_change(a);
	case RNH_OP_DELETE: return unicast_delete(a);
	default: return EOPNOTSUPP;
	}
}

int rnh_discard_request(int op, uint16_t rtb, uint8_t, uint32_t adder, uint32_t index,
    uint16_t req_flags, struct rnh_t *existing, struct rnh_t **result, const struct rnh_msg *msg,
    int cont_discard)
{
	bool rep_discard = rnh_is_replicated() && (req_flags & RNH_REQF_DISCARD);
	switch (op) {
	case RNH_OP_ADD: {
		if (!rep_discard)
			return EOPNOTSUPP;
		if (cont_discard)
			rnh_kind_hooks.rnh_cont_discard_nh_request(1, index, msg, 0);
		int r = rnh_alloc_dead_nexthop(rtb, index, result);
		if (r)
			return r;
		r = rnh_dc_post_add_processing(adder, *result, msg, 1);
		if (r != 0 && r != EACCES)
			return r;
		uint32_t sid;
		if (sid_of(msg, &sid)) {
			int s = sid_handler(1, *result, sid, adder);
			if (s)
				return s;
		}
		return r;
	}
	case RNH_OP_CHANGE:
		if (!rep_discard)
			return EOPNOTSUPP;
		if (cont_discard)
			rnh_kind_hooks.rnh_cont_discard_nh_request(2, index, msg, 1);
		return rnh_dc_change_processing(existing, msg, 1);
	case RNH_OP_DELETE: {
		if (cont_discard)
			rnh_kind_hooks.rnh_cont_discard_nh_request(3, index, msg, 1);
		if (existing == nullptr)
			return 0;
		bool a1 = adder1_holds(existing, adder);
		int r = rnh_dc_delete_processing(adder, existing);
		if (r)
			return r;
		drop_adder1(existing, a1);
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

uint32_t rnh_ucast_get_agg_children_count(struct rnh_t *nh)
{
	if (nh == nullptr || nh->rnh_type != RNH_UNICAST || nh->rnh_iff == nullptr)
		return 0;
	struct ifl_t *ifl = nh->rnh_iff->iff_ifl;
	if (ifl == nullptr || !is_aggregate_ifl(ifl))
		return 0;
	uint64_t links = 0;
	uint32_t count = 0;
	return rnh_nbr_hooks.agg_num_child_links(ifl, &links, &count, 0);
}
