// Shared processing of next hops that several daemons add (unicast,
// unilist, indexed, discard, table, li): the adder's hold on add and
// delete, and the family, unit and forwarding-engine hints of a message.
//
// Locks: none (routing-socket request path); holds are counted with
// interrupts disabled.
#include "sys/errno.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/syslog.h"
#include "sys/systm.h"

namespace {

bool public_nh(const struct rnh_t *nh)
{
	return rnh_get_scope(nh) == RNH_SCOPE_PUBLIC;
}

void announce_all(struct rnh_t *nh)
{
	rnh_rts_hooks.ifstate_change(nh, ifstate_all_clients_mask, 0);
}

int msg_fixup(struct rnh_t *nh, const struct rnh_msg *msg, uint8_t pfe, int flag)
{
	return fixup_nh_af_iflidx_and_pfe_idl(nh, msg->items, msg->nitems, RNH_ITEM_AF, RNH_ITEM_IFL,
	    pfe, flag);
}

} // namespace

// Records who holds the next hop. In the local case each adder takes one reference and sets its
// bit; for a public next hop on a replicated system the whole adder set comes from the message and
// no reference is taken here.
int rnh_dc_post_add_processing(uint32_t adder, struct rnh_t *nh, const struct rnh_msg *msg,
    int fixup)
{
	if (nh == nullptr || msg == nullptr) {
		log(LOG_ERR, "%s: Bad input parameter, adder_id='%u', nh='%p', reqinfo='%p'", __func__,
		    adder, (void *)nh, (const void *)msg);
		return EINVAL;
	}
	bool rep = rnh_is_replicated();
	if (!rep || !public_nh(nh)) {
		// Adder ids beyond the 64 the pattern holds could take a reference
		// that no delete can find again.
		if (adder > 63)
			return EINVAL;
		// A second add by the same adder is refused, so an adder holds at most one reference, the
		// one its delete drops.
		if (is_nh_adder(nh, adder))
			return EACCES;
		rnh_ref_take(nh);
		set_nh_adder(nh, adder, 1);
		nh->rnh_kflags |= RNHKF_ADDERS;
		if (public_nh(nh))
			announce_all(nh);
	} else {
		uint64_t adders;
		if (get_nh_adders(&adders, msg)) {
			nh->rnh_kflags |= RNHKF_ADDERS;
			update_nh_adders(nh, adders, 1);
		}
	}
	// The engine hint is 1 only when the next hop has adders; if just its family was fixed, 0 is
	// passed and its engine is left alone.
	if (nh->rnh_kflags & (RNHKF_ADDERS | RNHKF_AF_FIXED))
		return msg_fixup(nh, msg, (nh->rnh_kflags & RNHKF_ADDERS) ? 1 : 0, fixup);
	return 0;
}

int rnh_dc_kind_request(struct rnh_req_t *req, struct rnh_t *existing,
    int (*add)(struct rnh_req_t *, struct rnh_t **))
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	switch (req->rnh_req_op) {
	case RNH_OP_CHANGE:
		// A change is accepted only for an existing next hop that is not private, on a replicated
		// system.
		if (rnh_is_replicated() && existing != nullptr && !rnh_is_private(existing))
			return rnh_dc_change_processing(existing, msg, 1);
		return EOPNOTSUPP;
	case RNH_OP_DELETE:
		return rnh_dc_delete_processing(req->rnh_req_adder, existing);
	case RNH_OP_ADD:
		break;
	default:
		return EOPNOTSUPP;
	}
	struct rnh_t *nh = nullptr;
	int error = add(req, &nh);
	*req->rnh_req_result = nh;
	if (error != 0 || nh == nullptr)
		return error;
	nh->rnh_lr_id = msg != nullptr ? msg->lr_id : 0;
	return rnh_dc_post_add_processing(req->rnh_req_adder, nh, msg, 1);
}

int rnh_dc_change_processing(struct rnh_t *nh, const struct rnh_msg *msg, int fixup)
{
	if (nh == nullptr || msg == nullptr) {
		log(LOG_ERR, "%s: Bad input parameter, nh='%p', reqinfo='%p'", __func__, (void *)nh,
		    (const void *)msg);
		return EINVAL;
	}
	uint64_t adders;
	// A change replaces the adder set from the message but takes no reference.
	if (rnh_is_replicated() && public_nh(nh) && get_nh_adders(&adders, msg)) {
		nh->rnh_kflags |= RNHKF_ADDERS;
		update_nh_adders(nh, adders, 1);
	}
	if (nh->rnh_kflags & (RNHKF_ADDERS | RNHKF_AF_FIXED))
		return msg_fixup(nh, msg, nh->rnh_pfe, fixup);
	return 0;
}

int rnh_dc_delete_processing(uint32_t adder, struct rnh_t *nh)
{
	if (nh == nullptr)
		return EINVAL;
	if (rnh_is_replicated() && public_nh(nh)) {
		// While adders are recorded, the delete just empties the set. Without them it is accepted
		// only for a next hop already marked released, which goes to rnh_noref once its count is
		// 0.
		if (nh->rnh_kflags & RNHKF_ADDERS) {
			update_nh_adders(nh, 0, 1);
			return 0;
		}
		if (!(nh->rnh_flags & RNHF_RELEASED))
			return EOPNOTSUPP;
		if (nh->rnh_refcnt == 0)
			rnh_noref(nh);
		return 0;
	}
	// An adder can give back only its own hold; a repeated delete finds the bit clear and gets
	// EPERM.
	if (!is_nh_adder(nh, adder))
		return EPERM;
	clear_nh_adder(nh, adder, 1);
	if (public_nh(nh)) {
		// RNHKF_DUP_QUEUED keeps a second duplicate from being queued. A failed insert is logged
		// and the delete goes on.
		if (rnh_is_global_master() && nh->rnh_type == RNH_DISCARD &&
		    !(nh->rnh_kflags & RNHKF_DUP_QUEUED) && rts_ifstate_dup_nh &&
		    rnh_rts_hooks.ifstate_change_pending(nh)) {
			log(LOG_INFO, "DUP_NH: Enabling duplicate NH %s \n", "rts_create_duplicate_ifstate");
			if (rnh_rts_hooks.ifstate_insert_duplicate(nh) == 0)
				nh->rnh_kflags |= RNHKF_DUP_QUEUED;
			else
				log(LOG_ERR, "DUP_NH_INFRA: Unable to allocate memory %s\n",
				    "rts_insert_duplicate_ifstate");
		}
		announce_all(nh);
	}
	// The reference is dropped last, as the announcement above still uses the next hop.
	rnh_ref_drop(nh);
	return 0;
}

int fixup_nh_af_iflidx_and_pfe_idl(struct rnh_t *nh, const struct rnh_msg_item *items,
    uint32_t count, uint32_t af_id, uint32_t ifl_id, uint8_t pfe, int fixup)
{
	bool have_af = false;
	uint8_t af = 0;
	uint32_t ifl = null_ifl_idx;
	// If an id occurs twice in the message, the later item wins.
	for (uint32_t i = 0; items && i < count; i++) {
		if (items[i].id == af_id) {
			have_af = true;
			af = (uint8_t)items[i].value;
		} else if (items[i].id == ifl_id) {
			ifl = (uint32_t)items[i].value;
		}
	}
	if (have_af && (nh->rnh_uflags & RNHUF_IGNORE_HINTS)) {
		have_af = false;
		af = 0;
		ifl = null_ifl_idx;
	} else if (have_af) {
		if (fixup)
			nh->rnh_kflags |= RNHKF_AF_FIXED;
		// The walk below does not change the family of a next hop with RNHUF_AF_FIXED, so a new
		// family for the top one is applied here.
		if ((nh->rnh_uflags & RNHUF_AF_FIXED) && af != nh->rnh_af) {
			nh->rnh_af = af;
			rnh_selective_change(nh, ifstate_all_clients_mask);
		}
	}
	// With no family, no unit and engine 0 there is nothing to hand down, so the walk is skipped.
	// Engine 1 alone is enough to start it.
	if (!have_af && pfe == 0 && ifl == null_ifl_idx)
		return 0;
	struct rnh_pfe_info hint = { 0, have_af ? af : (uint8_t)0, ifl, pfe, 0 };
	int r = rnh_traverse(nh, &hint, [](struct rnh_t *m, void *h) {
		return rnh_set_af_flags_and_pfe(m, h);
	});
	return r ? EINVAL : 0;
}

int rnh_set_af_flags_and_pfe(struct rnh_t *nh, void *arg)
{
	auto *hint = static_cast<struct rnh_pfe_info *>(arg);
	if (nh == nullptr || hint == nullptr)
		return EINVAL;
	uint8_t af = hint->af;
	uint32_t ifl = hint->ifl_index;
	// Tested again for each next hop visited, since a member can refuse hints that its parent
	// accepts.
	if (nh->rnh_uflags & RNHUF_IGNORE_HINTS) {
		af = 0;
		ifl = null_ifl_idx;
	}
	bool changed = false;
	if (af != 0 && af != nh->rnh_af && !(nh->rnh_uflags & RNHUF_AF_FIXED)) {
		nh->rnh_af = af;
		changed = true;
	}
	if (ifl != null_ifl_idx && ifl != nh->rnh_ifl_index) {
		nh->rnh_ifl_index = ifl;
		changed = true;
	}
	// Must follow the two updates above, because the flags are computed from the new unit index
	// and family.
	if (uint64_t f = rnh_kind_hooks.rt_pfe_get_nh_flags(nh, nh->rnh_ifl_index, nh->rnh_af); f != nh->rnh_fwd_flags) {
		nh->rnh_fwd_flags = f;
		changed = true;
	}
	if (changed)
		announce_all(nh);
	if (hint->pfe)
		return rnh_set_pfe(nh, hint);
	return 0;
}

int rnh_set_pfe(struct rnh_t *nh, const struct rnh_pfe_info *hint)
{
	if (nh == nullptr && hint == nullptr)
		return EINVAL;
	// The first engine set stays: once rnh_pfe is nonzero, later hints change nothing and return
	// 0.
	if (nh == nullptr || hint == nullptr || hint->pfe == 0 || nh->rnh_pfe != 0)
		return 0;
	nh->rnh_pfe = hint->pfe;
	// Without interface state there is nothing to announce, so recording the engine is enough.
	if (nh->rnh_ifstate == nullptr)
		return 0;
	bool child = rnh_kind_hooks.rt_pfe_agg_child_nh(nh) != 0;
	// An aggregate's child next hop neither passes the engine on nor is announced to all clients;
	// it only gets its state added.
	if (!child)
		rnh_kind_hooks.rt_pfe_agg_cnh_set_pfe(nh, hint->pfe);
	rnh_rts_hooks.ifstate_add_with_mode(nh, 6, 12);
	if (!child)
		announce_all(nh);
	return 0;
}
