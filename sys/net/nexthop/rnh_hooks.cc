// Registration points of the next-hop code: the routing socket, the other
// next-hop kinds and route layer, the forwarding-engine download and the
// neighbouring subsystems. Until their owners register, the routing-socket
// slots and the kind table's notices are no-ops (rights checks refuse,
// notices are dropped) and the other slots empty: kind requests are refused.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/libkern.h"
#include "sys/net/hook_noop.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/errno.h"

namespace {

struct rnh_rtcb *no_rtcb(void) { return nullptr; }
int refuse(struct rnh_rtcb *, int, int) { return 0; }
int refuse_sync(struct rnh_rtcb *, int, int, struct rnh_t *, int) { return 0; }
int refuse_filter(struct rnh_rtcb *, struct rnh_t *, int) { return 0; }
int any_range(struct rnh_rtcb *) { return 0; }
// No ifstate layer: the next hop is only marked attached.
int attach(struct rnh_t *nh)
{
	nh->rnh_ifstate = nh;
	return 0;
}
int change(struct rnh_t *, uint32_t, int) { return 0; }
void detach(struct rnh_t *) {}
int add_with_mode(struct rnh_t *, int, int) { return 0; }
int nothing_pending(struct rnh_t *) { return 0; }
int no_duplicate(struct rnh_t *) { return ENOMEM; }
void no_report(int, struct rnh_t *) {}
int no_ifaddr(const uint8_t **, uint32_t *) { return 0; }
uint32_t no_rewrite(const uint8_t **) { return 0; }
void no_trace(const char *) {}

// What runs without the routing socket: no request has a socket behind
// it, so every rights check refuses; no record is kept or reported, and
// nothing holds a deleted next hop for the clients.
constexpr struct rnh_rts_ops rnh_rts_noops = {
	.current = no_rtcb,
	.op_ok = refuse,
	.sync_op_ok = refuse_sync,
	.filter_sync = refuse_filter,
	.read_mode = any_range,
	.ifstate_attach = attach,
	.ifstate_change = change,
	.ifstate_detach = detach,
	.ifstate_add_with_mode = add_with_mode,
	.ifstate_change_pending = nothing_pending,
	.ifstate_insert_duplicate = no_duplicate,
	.nhreport = no_report,
	.ifaddr_nh = no_ifaddr,
	.ifaddr_rt = no_ifaddr,
	.rewrite_nh = no_rewrite,
	.trace = no_trace,
	.ifstate_held = false,
};

void no_pre_op(struct rnh_t *, int) {}
int no_mac_move(uint32_t, uint32_t) { return 0; }
void no_interest(struct rnh_t *, int) {}
int not_agg_child(struct rnh_t *) { return 0; }
void no_cnh_pfe(struct rnh_t *, uint8_t) {}
void no_rusage(struct rnh_t *, int) {}
void no_backup_invalidate(uint32_t, int) {}
void no_backup_in_use(uint32_t) {}
void no_assoc_event(struct rnh_t *, int, int) {}
void no_table_unref(uint16_t, uint8_t) {}
void no_tag_record(struct rnh_t *) {}
void no_token_release(uint32_t, uint32_t, int) {}
// Without the OAM code no message names a session id.
int no_oam_sid(uint32_t *, const struct rnh_msg *) { return 0; }
int no_sid_handler(int, struct rnh_t *, uint32_t, uint32_t) { return 0; }
int no_sid_support(void) { return 0; }
// Without the association and composite code a next hop is in no
// association or pending list; without a family release it is freed.
int no_assoc_op(struct rnh_t *) { return 0; }
int free_at_once(struct rnh_t *nh)
{
	rnh_free(nh);
	return 0;
}
// No kind looks unicast next hops up by parameters of its own.
int no_nhfind_params(uint16_t, uint8_t, struct rnh_unicast_args *) { return EOPNOTSUPP; }
// Without the indirect kind no next hop keeps a version id.
uint32_t *no_version_id(struct rnh_t *) { return nullptr; }
// Without the engines' download: the scope asked, the flags a next hop has,
// and no kept discard next hops.
int scope_as_asked(uint16_t, uint8_t, uint32_t, const uint8_t *, uint8_t, const uint8_t *, int *) { return 0; }
int no_cont_discard(int, uint32_t, const struct rnh_msg *, int) { return 0; }
uint64_t flags_as_they_are(struct rnh_t *nh, uint32_t, uint8_t) { return nh->rnh_fwd_flags; }

// The notices of the kind table, which nobody need hear: no-ops until
// their owners register. The kinds' own procedures and walks stay empty,
// since an empty one refuses the request or skips the walk.
constexpr struct rnh_kind_ops rnh_kind_noops = {
	.rt_nhfind_params = no_nhfind_params,
	.get_rt_unicast_request_scope = scope_as_asked,
	.rnh_cont_discard_nh_request = no_cont_discard,
	.get_nh_oam_sid = no_oam_sid,
	.rnh_sid_handler = no_sid_handler,
	.rnh_sid_supported = no_sid_support,
	.rt_pfe_get_nh_flags = flags_as_they_are,
	.rt_pfe_nh_ifstate_pre_op = no_pre_op,
	.rnh_cont_is_mac_move_detected = no_mac_move,
	.rt_pfe_set_rnh_interesting = no_interest,
	.rt_pfe_agg_child_nh = not_agg_child,
	.rt_pfe_agg_cnh_set_pfe = no_cnh_pfe,
	.rnh_rusage_update = no_rusage,
	.nhack_backup_idx_invalidate = no_backup_invalidate,
	.nhack_backup_idx_in_use = no_backup_in_use,
	.comp_pending_list_remove = no_assoc_op,
	.derived_nhs_assoc_terminate = no_assoc_op,
	.token_list_assoc_terminate = no_assoc_op,
	.assoc_delete_event_all = no_assoc_event,
	.assoc_terminate_on_detach = no_assoc_op,
	.rt_table_unref = no_table_unref,
	.tag_nh_iff_record_allocation = no_tag_record,
	.tag_nh_iff_record_delete_nh = no_tag_record,
	.indr_version_id = no_version_id,
	.hw_token_release = no_token_release,
	.iff_nh_release = free_at_once,
	// only families whose table fills the sub-next-hop slot reach it
	.iff_subnh_change = rnh_subnh_change_request,
};

} // namespace

struct rnh_rts_ops rnh_rts_hooks = rnh_rts_noops;
struct rnh_kind_ops rnh_kind_hooks = rnh_kind_noops;

namespace {
struct rnh_t *no_l2nh(struct rnh_t *) { return nullptr; }
void no_replication_info(int) {}
// Without the aggregates' count a unit has no member links to count.
uint32_t no_child_links(struct ifl_t *, uint64_t *, uint32_t *, int) { return 0; }
constexpr struct rnh_nbr_ops rnh_nbr_noops = {no_child_links, no_l2nh, no_replication_info, false};
} // namespace

struct rnh_nbr_ops rnh_nbr_hooks = rnh_nbr_noops;

// Next-hop listeners of the routing socket; reports are built only while
// it is non-zero.
int rts_nhlisteners;
// Duplicate ifstate records of deleted discard next hops.
int rts_ifstate_dup_nh;

void rnh_rts_ops_register(const struct rnh_rts_ops *ops)
{
	if (ops == nullptr) {
		rnh_rts_hooks = rnh_rts_noops;
		return;
	}
	struct rnh_rts_ops h = *ops;
	const struct rnh_rts_ops &n = rnh_rts_noops;
	h.ifstate_held = ops->ifstate_detach != nullptr;
	hook_or_noop(h.ifstate_detach, n.ifstate_detach);
	hook_or_noop(h.current, n.current);
	hook_or_noop(h.op_ok, n.op_ok);
	hook_or_noop(h.sync_op_ok, n.sync_op_ok);
	hook_or_noop(h.filter_sync, n.filter_sync);
	hook_or_noop(h.read_mode, n.read_mode);
	hook_or_noop(h.ifstate_attach, n.ifstate_attach);
	hook_or_noop(h.ifstate_change, n.ifstate_change);
	hook_or_noop(h.ifstate_add_with_mode, n.ifstate_add_with_mode);
	hook_or_noop(h.ifstate_change_pending, n.ifstate_change_pending);
	hook_or_noop(h.ifstate_insert_duplicate, n.ifstate_insert_duplicate);
	hook_or_noop(h.nhreport, n.nhreport);
	hook_or_noop(h.ifaddr_nh, n.ifaddr_nh);
	hook_or_noop(h.ifaddr_rt, n.ifaddr_rt);
	hook_or_noop(h.rewrite_nh, n.rewrite_nh);
	hook_or_noop(h.trace, n.trace);
	rnh_rts_hooks = h;
}

void rnh_kind_ops_register(const struct rnh_kind_ops *ops)
{
	if (ops == nullptr) {
		rnh_kind_hooks = rnh_kind_noops;
		return;
	}
	struct rnh_kind_ops h = *ops;
	const struct rnh_kind_ops &n = rnh_kind_noops;
	hook_or_noop(h.rt_pfe_nh_ifstate_pre_op, n.rt_pfe_nh_ifstate_pre_op);
	hook_or_noop(h.rnh_cont_is_mac_move_detected, n.rnh_cont_is_mac_move_detected);
	hook_or_noop(h.rt_pfe_set_rnh_interesting, n.rt_pfe_set_rnh_interesting);
	hook_or_noop(h.rt_pfe_agg_child_nh, n.rt_pfe_agg_child_nh);
	hook_or_noop(h.rt_pfe_agg_cnh_set_pfe, n.rt_pfe_agg_cnh_set_pfe);
	hook_or_noop(h.rnh_rusage_update, n.rnh_rusage_update);
	hook_or_noop(h.nhack_backup_idx_invalidate, n.nhack_backup_idx_invalidate);
	hook_or_noop(h.nhack_backup_idx_in_use, n.nhack_backup_idx_in_use);
	hook_or_noop(h.assoc_delete_event_all, n.assoc_delete_event_all);
	hook_or_noop(h.rt_table_unref, n.rt_table_unref);
	hook_or_noop(h.tag_nh_iff_record_allocation, n.tag_nh_iff_record_allocation);
	hook_or_noop(h.tag_nh_iff_record_delete_nh, n.tag_nh_iff_record_delete_nh);
	hook_or_noop(h.hw_token_release, n.hw_token_release);
	hooks_or_noops(h, n, &rnh_kind_ops::get_nh_oam_sid, &rnh_kind_ops::rnh_sid_handler,
	    &rnh_kind_ops::rnh_sid_supported, &rnh_kind_ops::get_rt_unicast_request_scope,
	    &rnh_kind_ops::rnh_cont_discard_nh_request, &rnh_kind_ops::rt_pfe_get_nh_flags,
	    &rnh_kind_ops::rt_nhfind_params, &rnh_kind_ops::indr_version_id, &rnh_kind_ops::comp_pending_list_remove,
	    &rnh_kind_ops::derived_nhs_assoc_terminate, &rnh_kind_ops::token_list_assoc_terminate,
	    &rnh_kind_ops::assoc_terminate_on_detach, &rnh_kind_ops::iff_nh_release);
	rnh_kind_hooks = h;
}

void rnh_nbr_ops_register(const struct rnh_nbr_ops *ops)
{
	struct rnh_nbr_ops h = ops != nullptr ? *ops : rnh_nbr_noops;
	h.aggregates = ops != nullptr && ops->agg_num_child_links != nullptr;
	hooks_or_noops(h, rnh_nbr_noops, &rnh_nbr_ops::agg_num_child_links, &rnh_nbr_ops::bridge_l2nhfind,
	    &rnh_nbr_ops::re_msg_replication_info);
	rnh_nbr_hooks = h;
}

bool rnh_is_replicated(void)
{
	return qzv_kernel_caps[QZV_CAP_ISREP0] != 0;
}

bool rnh_is_global_master(void)
{
	return qzv_kernel_caps[QZV_CAP_GLOB_MASTER] != 0;
}

struct rnh_rtcb *rnh_current_rtcb(void)
{
	return rnh_rts_hooks.current();
}

const struct rnh_msg_item *rnh_msg_find(const struct rnh_msg *msg, uint32_t id)
{
	if (msg == nullptr || msg->items == nullptr)
		return nullptr;
	for (uint32_t i = 0; i < msg->nitems; i++)
		if (msg->items[i].id == id)
			return &msg->items[i];
	return nullptr;
}

namespace {
// The table's defaults until the platform table exists (tests that run
// without start-up): reserved block 320, private area 192.
struct rnh_platform_t pf_values = {
	.nres = 320,
	.npriv = 192,
	.maxidx = 0,
	.extended_base = 0,
	.ext_top_guard = 0,
	.token_init = nullptr,
};
} // namespace

// The next-hop index space as the platform table sizes it: the reserved
// block, the private area and the next-hop index limit.
struct rnh_platform_t *rnh_platform(void)
{
	if (wpf != nullptr && wpf->props != nullptr) {
		const struct platform_props *p = wpf->props;
		pf_values.nres = p->reserved_nh_block;
		pf_values.npriv = p->reserved_nh_area;
		pf_values.maxidx = p->nh_index_limit;
	}
	return &pf_values;
}
