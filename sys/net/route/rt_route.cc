// Routes: the record, its creation, replacement, retyping, deletion and
// release, the listener reports every change makes, and the platform
// hooks in front of the table's back end.
#include "sys/net/route/route.h"
#include "sys/net/hook_noop.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/rt_cos.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/route/rtresolve.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if.h"
#include "sys/net/if/iflist.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/endian.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/vm/vm_kern.h"

MALLOC_DEFINE(M_RTDATA, "rtdata", "route data");

namespace {

void report_rtb(int, struct rtb *) {}
void report_rt(int, struct rtb *, struct rtentry *, struct rtentry *) {}
void report_rtc(int, struct rtb *, struct rtentry *) {}
void report_ifrtb(int, uint8_t, uint32_t, struct rtb *) {}
void change_rtb(struct rtb *) {}
int attach_rt(struct rtentry *, uint8_t, int) { return 0; }
// Without records the replaced route keeps no record for the new one.
int change_rt(struct rtentry *rt, struct rtentry *old_rt, int)
{
	if (old_rt != nullptr && old_rt != rt)
		old_rt->rt_ifstate = nullptr;
	return 0;
}
void detach_rt(struct rtentry *rt, int) { rt->rt_ifstate = nullptr; }
int refuse_op(int, int) { return 0; }
int refuse_sync_op(int, int, struct rtentry *, int) { return 0; }
int pass_filters(struct rtentry *, int) { return 1; }
void count_routes(int) {}
void report_ifdest(int, struct iff_t *, struct ifa_t *) {}
void mark_selective(struct rtentry *, int) {}
struct rt_replay_marker *no_marker(struct rtentry *) { return nullptr; }
void report_mgr(int, uint8_t, struct rtentry *) {}
int change_for_type(struct rtentry *, uint32_t) { return 0; }
int no_vrrp_state(uint8_t *, uint8_t *) { return EINVAL; }
int attach_rtb(struct rtb *) { return 0; }
// No ifstate layer: no one to wait for, the replay ends at once.
int replay_done_at_once(struct rtentry *, struct rt_replay_marker *m)
{
	rt_table_replay_op_done(m, 0);
	return 0;
}

// What runs without the routing-socket layer: nothing is reported, nobody
// vouches for a requester, the filters pass.
constexpr struct rt_rts_ops rt_rts_noops = {
	.rtbreport = report_rtb,
	.rtreport = report_rt,
	.rtifreport = report_rt,
	.rtcreport = report_rtc,
	.ifrtbreport = report_ifrtb,
	.rtb_ifstate_attach = attach_rtb,
	.rtb_ifstate_change = change_rtb,
	.rt_ifstate_attach = attach_rt,
	.rt_ifstate_change = change_rt,
	.rt_ifstate_detach = detach_rt,
	.rtcb_op_ok = refuse_op,
	.rtcb_sync_op_ok = refuse_sync_op,
	.filter_sync = pass_filters,
	.route_count = count_routes,
	.ifdest_report = report_ifdest,
	.rt_ifstate_selective_change = mark_selective,
	.rt_replay_marker_find = no_marker,
	.rt_replay_marker_submit = replay_done_at_once,
	.mgrreport = report_mgr,
	.rt_ifstate_change_for_type = change_for_type,
	.vrrp_state_of_request = no_vrrp_state,
};

} // namespace

struct rt_rts_ops rt_rts_hooks = rt_rts_noops;
namespace {
// Without a platform the routes go to the table unmarked.
int no_platform_add(struct rtb *, struct rtentry *) { return 0; }
int no_platform_change(struct rtb *, struct rtentry *, struct rtentry *) { return 0; }
void no_platform_delete(struct rtb *, struct rtentry *) {}
} // namespace
struct rt_platform_ops rt_platform_hooks = {no_platform_add, no_platform_change, no_platform_delete};

// The protocol a platform that takes the routes marks them with.
uint8_t rt_platform_proto(const struct rtb *rtb)
{
	return rtb->rtb_af == 28 ? 6 : rtb->rtb_af == 37 ? 5 : 2;
}
int rts_rtblisteners, rts_rtlisteners, rts_rtiflisteners, rts_rtclisteners, rts_ifrtblisteners;

void rt_rts_ops_register(const struct rt_rts_ops *ops)
{
	if (ops == nullptr) {
		rt_rts_hooks = rt_rts_noops;
		return;
	}
	struct rt_rts_ops h = *ops;
	const struct rt_rts_ops &n = rt_rts_noops;
	h.rtb_held = ops->rtb_ifstate_attach != nullptr;
	hook_or_noop(h.rtb_ifstate_attach, n.rtb_ifstate_attach);
	hook_or_noop(h.rtbreport, n.rtbreport);
	hook_or_noop(h.rtreport, n.rtreport);
	hook_or_noop(h.rtifreport, n.rtifreport);
	hook_or_noop(h.rtcreport, n.rtcreport);
	hook_or_noop(h.ifrtbreport, n.ifrtbreport);
	hook_or_noop(h.rtb_ifstate_change, n.rtb_ifstate_change);
	hook_or_noop(h.rt_ifstate_attach, n.rt_ifstate_attach);
	hook_or_noop(h.rt_ifstate_change, n.rt_ifstate_change);
	hook_or_noop(h.rt_ifstate_detach, n.rt_ifstate_detach);
	hook_or_noop(h.rtcb_op_ok, n.rtcb_op_ok);
	hook_or_noop(h.rtcb_sync_op_ok, n.rtcb_sync_op_ok);
	hook_or_noop(h.filter_sync, n.filter_sync);
	hook_or_noop(h.route_count, n.route_count);
	hook_or_noop(h.rt_replay_marker_submit, n.rt_replay_marker_submit);
	hook_or_noop(h.ifdest_report, n.ifdest_report);
	hook_or_noop(h.rt_ifstate_selective_change, n.rt_ifstate_selective_change);
	hook_or_noop(h.rt_replay_marker_find, n.rt_replay_marker_find);
	hook_or_noop(h.mgrreport, n.mgrreport);
	hook_or_noop(h.rt_ifstate_change_for_type, n.rt_ifstate_change_for_type);
	hook_or_noop(h.vrrp_state_of_request, n.vrrp_state_of_request);
	rt_rts_hooks = h;
}

void rt_nh_unref(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	uint32_t before = nh->rnh_refcnt;
	rnh_ref_drop(nh);
	rnh_chk_unref_kernel_alloc_nh(before, nh);
}

void rt_report(int op, struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt)
{
	uint8_t t = rt->rt_type;
	if (t == RTT_IFDEST || t == RTT_IFDEST_DOWN) {
		if (rts_rtiflisteners)
			rt_rts_hooks.rtifreport(op, rtb, rt, old_rt);
	} else if (t > RTT_IFDEST_DOWN) {
		if (op != RT_OP_CHANGE && rts_rtclisteners)
			rt_rts_hooks.rtcreport(op, rtb, rt);
	} else if (t <= 4 || t == RTT_IF || t == RTT_IF_DOWN) {
		if (rts_rtlisteners)
			rt_rts_hooks.rtreport(op, rtb, rt, old_rt);
	}
}

static void ifstate_attach(struct rtb *rtb, struct rtentry *rt)
{
	rt_rts_hooks.rt_ifstate_attach(rt, rtb->rtb_af, 0);
}

static void ifstate_change(struct rtentry *rt, struct rtentry *old_rt)
{
	rt_rts_hooks.rt_ifstate_change(rt, old_rt, 0);
}

static void ifstate_detach(struct rtentry *rt)
{
	rt_rts_hooks.rt_ifstate_detach(rt, 0);
}

struct rtentry *rt_alloc(uint16_t plen, const uint8_t *prefix, uint8_t type, uint32_t owner,
    uint32_t flags, struct rnh_t *nh, struct rt_qual *qual)
{
	uint32_t words = rt_prefix_words(plen);
	if (flags & RTF_STATS)
		words += RT_STATS_WORDS;
	size_t size = sizeof(struct rtentry) + (words - 1) * sizeof(uint32_t);
	auto *rt = static_cast<struct rtentry *>(malloc(size, M_RTABLE, M_NOWAIT | M_ZERO));
	if (rt == nullptr)
		return nullptr;
	rt->rt_plen = plen;
	rt->rt_type = type;
	rt->rt_owner = owner;
	rt->rt_flags = flags;
	if (plen && prefix) {
		uint32_t bytes = (plen + 7u) / 8u;
		memcpy(rt->rt_prefix, prefix, bytes);
		if (plen & 7)
			((uint8_t *)rt->rt_prefix)[bytes - 1] &= (uint8_t)(0xff << (8 - (plen & 7)));
	}
	rt->rt_nh = nh;
	if (nh)
		rnh_ref_take(nh);
	rt->rt_qual = qual;
	if (qual)
		qual->rq_rt = rt;
	return rt;
}

void rt_free(struct rtentry *rt)
{
	if (rt->rt_ifstate != nullptr)
		panic("Assertion %s (file %s, line %d) failed!", "rt->rt_ifstate == NULL", __FILE__, __LINE__);
	if (rt->rt_qual) {
		rt->rt_qual->rq_rt = nullptr;
		if (rt->rt_qual->rq_key1 == RT_QUAL_OPAQUE)
			free(rt->rt_qual, M_RTDATA);
		rt->rt_qual = nullptr;
	}
	// Every path that deletes a resolve route ends here, also those that
	// skip the resolver (table flush, interface removal).
	if (rt->rt_nh != nullptr && rt->rt_nh->rnh_type == RNH_RESOLVE)
		rtr_route_free(rt);
	rt_cos_delete_rtdata(rt);
	rt_nh_unref(rt->rt_nh);
	rt->rt_nh = nullptr;
	// A route waiting on an indirect next hop holds no reference on it:
	// it leaves the acknowledgement list (for one over a multicast next
	// hop the two slots swap roles).
	struct rnh_t *f = rnhindr_get_fwdnh(rt->rt_nhiflist);
	if (f != nullptr && f->rnh_type == RNH_COMPOSITE)
		rt_irb_indr_set_mcrt(rt->rt_nhiflist, rt, 0);
	else
		rt_nh_unref(rt->rt_nhiflist);
	f = rnhindr_get_fwdnh(rt->rt_fwdnh);
	if (f != nullptr && f->rnh_type == RNH_MULTIRT)
		rt_irb_indr_set_mcrt(rt->rt_fwdnh, rt, 0);
	else
		rt_nh_unref(rt->rt_fwdnh);
	if ((rt->rt_flags & (RTF_MOFRR | RTF_PIM_BIDIR)) && rt->rt_type != RTT_CLONE)
		rt_nh_unref(rt_clone_tun_loop_nh_of(rt));
	rt_extra_free(rt);
	free(rt, M_RTABLE);
}

struct rt_extra *rt_extra_get(struct rtentry *rt)
{
	if (rt->rt_extra == nullptr)
		rt->rt_extra = static_cast<struct rt_extra *>(malloc(sizeof(struct rt_extra), M_RTABLE, M_NOWAIT | M_ZERO));
	return rt->rt_extra;
}

void rt_extra_free(struct rtentry *rt)
{
	if (rt->rt_extra != nullptr)
		free(rt->rt_extra.get(), M_RTABLE);
	rt->rt_extra = nullptr;
}

namespace {

// Stores a field of the route's rt_extra; zero needs no record.
template <typename F> int set_extra(struct rtentry *rt, bool zero, F store)
{
	if (zero && rt->rt_extra == nullptr)
		return 0;
	struct rt_extra *x = rt_extra_get(rt);
	if (x == nullptr)
		return ENOMEM;
	store(x);
	return 0;
}

} // namespace

int rt_set_cos(struct rtentry *rt, void *cos)
{
	return set_extra(rt, cos == nullptr, [&](struct rt_extra *x) { x->rx_cos = cos; });
}

int rt_set_clone_tun_loop_nh(struct rtentry *rt, struct rnh_t *nh)
{
	return set_extra(rt, nh == nullptr, [&](struct rt_extra *x) { x->rx_clone_tun_loop_nh = nh; });
}

int rt_set_value(struct rtentry *rt, uint32_t value)
{
	return set_extra(rt, value == 0, [&](struct rt_extra *x) { x->rx_value = value; });
}

int rt_set_aux2(struct rtentry *rt, uint16_t aux2)
{
	return set_extra(rt, aux2 == 0, [&](struct rt_extra *x) { x->rx_aux2 = aux2; });
}

int rtb_rt_add(struct rtb *rtb, struct rtentry *rt)
{
	if (int e = rt_platform_hooks.rt_add(rtb, rt); e != 0) {
		log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_add", e);
		return e;
	}
	return rtb->rtb_ops->rn_add(rtb, rt);
}

int rtb_rt_change(struct rtb *rtb, struct rtentry *old_rt, struct rtentry *new_rt)
{
	if (int e = rt_platform_hooks.rt_change(rtb, old_rt, new_rt); e != 0) {
		log(LOG_ERR, "%s: PDK failed: %d\n", "rtb_rt_change", e);
		return e;
	}
	rtb->rtb_ops->rn_change(rtb, old_rt, new_rt);
	return 0;
}

void rtb_rt_delete(struct rtb *rtb, struct rtentry *rt)
{
	rt_platform_hooks.rt_delete(rtb, rt);
	rtb->rtb_ops->rn_delete(rtb, rt);
}

struct rtentry *rt_add(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint32_t value,
    uint8_t type, uint32_t owner_index, uint32_t flags, struct rnh_t *nh, struct rt_qual *qual)
{
	struct rtentry *rt = rt_alloc(plen, prefix, type, owner_index, flags, nh, qual);
	if (rt == nullptr)
		return nullptr;
	if (rt_set_value(rt, value) != 0) {
		rt_free(rt);
		return nullptr;
	}
	struct iff_t *owner = iff_get_by_index(rtb->rtb_af, owner_index);
	if (owner != nullptr && (owner->iff_flags & IFF_F_RPF_CHECK)) {
		rt->rt_table_id = rtb->rtb_id;
		rt_rpf_info_update(1, rt, rtb->rtb_af, 0);
	}
	if (rtb_rt_add(rtb, rt) != 0) {
		rt_free(rt);
		return nullptr;
	}
	// what rt_delete gives back, the kernel's own routes take too
	if (int e = rt_do_other_refs(rtb, rt, nullptr); e != 0 && debug_rt_prefix_ifl_idx_ref)
		log(LOG_DEBUG, "%s: rt other refs failed %d\n", "rt_add", e);
	rt_report(RT_OP_ADD, rtb, rt, nullptr);
	ifstate_attach(rtb, rt);
	return rt;
}

struct rtentry *rt_change(struct rtb *rtb, struct rtentry *rt, struct rnh_t *nh)
{
	if (rt->rt_type > RTT_IFDEST_DOWN)
		panic("rt_change: just changed a clone!");
	struct rt_qual *q = rt->rt_qual;
	struct rtentry *copy = rt_alloc(rt->rt_plen, rt_key(rt), rt->rt_type, rt->rt_owner,
	    rt->rt_flags & ~RTF_NOT_CARRIED, nh, nullptr);
	if (copy == nullptr)
		return nullptr;
	if (rt->rt_flags & RTF_STATS)
		memcpy(rt_stats(copy), rt_stats(rt), RT_STATS_WORDS * sizeof(uint32_t));
	copy->rt_attr = rt->rt_attr;
	if (rt_set_value(copy, rt_value_of(rt)) != 0 || rt_set_aux2(copy, rt_aux2_of(rt)) != 0) {
		rt_free(copy);
		return nullptr;
	}
	copy->rt_aux1 = rt->rt_aux1;
	// the qualifier moves with the route (it orders the chain)
	copy->rt_qual = q;
	if (rt->rt_nhiflist != nullptr && rt->rt_nhiflist->rnh_type == RNH_IFLIST) {
		copy->rt_table_id = rtb->rtb_id;
		rt_rpf_info_update(1, copy, rtb->rtb_af, 0);
	}
	if (rtb_rt_change(rtb, rt, copy) != 0) {
		copy->rt_qual = nullptr;
		rt_free(copy);
		return nullptr;
	}
	rt->rt_qual = nullptr;
	if (q)
		q->rq_rt = copy;
	if (int e = rt_do_other_refs(rtb, copy, rt); e != 0 && debug_rt_prefix_ifl_idx_ref)
		log(LOG_DEBUG, "%s: rt other refs failed %d\n", "rt_change", e);
	if (rt->rt_nh && rt->rt_nh->rnh_rt == rt && nh)
		nh->rnh_rt = copy;
	if (rt->rt_nh && rt->rt_nh->rnh_rt == rt)
		rt->rt_nh->rnh_rt = nullptr;
	rt_report(RT_OP_CHANGE, rtb, copy, rt);
	ifstate_change(copy, rt);
	rt->rt_ifstate = nullptr;
	rt_free(rt);
	return copy;
}

void rt_delete(struct rtb *rtb, struct rtentry *rt)
{
	rt_report(RT_OP_DELETE, rtb, rt, nullptr);
	ifstate_detach(rt);
	if (int e = rt_do_other_refs(rtb, nullptr, rt); e != 0 && debug_rt_prefix_ifl_idx_ref)
		log(LOG_DEBUG, "%s: rt_do_other_refs failed %d\n", "rt_delete", e);
	rtb_rt_delete(rtb, rt);
	bool held = (rtb->rtb_flags & RTBF_HELD) != 0;
	rtb->rtb_flags |= RTBF_HELD;
	if (rt->rt_nh && rt->rt_nh->rnh_rt == rt)
		rt->rt_nh->rnh_rt = nullptr;
	if (is_mc_comp_enabled() && rt_irb_nh_expands(rt->rt_nh))
		rt_expand_comp_oif(RNH_OP_DELETE, rtb, rt, 0, 0, nullptr, nullptr, 0);
	if (rtb->rtb_procs && rtb->rtb_procs->rt_free)
		rtb->rtb_procs->rt_free(rtb, rt);
	rt->rt_ifstate = nullptr;
	rt_free(rt);
	if (!held) {
		rtb->rtb_flags &= (uint16_t)~RTBF_HELD;
		nuke_rtb_if_required(rtb);
	}
}

void rt_retype(struct rtb *rtb, struct rtentry *rt, uint8_t type)
{
	if (rt->rt_type == type)
		return;
	rtb->rtb_ops->rn_retype(rtb, rt, type);
	rt_report(RT_OP_CHANGE, rtb, rt, rt);
	ifstate_change(rt, rt);
}

void rt_change_ifdest_state(void *arg, struct rtentry *rt)
{
	auto *rec = static_cast<struct rt_ifdest_rec *>(arg);
	bool down = rec->state & 1;
	uint8_t t;
	if (rt->rt_type == RTT_IF || rt->rt_type == RTT_IF_DOWN)
		t = down ? RTT_IF_DOWN : RTT_IF;
	else
		t = down ? RTT_IFDEST_DOWN : RTT_IFDEST;
	rt_retype(rec->rtb, rt, t);
}

struct rtentry *rt_clone_add(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, struct rt_qual *qual)
{
	if (vm_map_veto() != 0)
		return nullptr;
	struct rtentry *rt = rt_alloc(plen, prefix, type, owner, 0, nullptr, qual);
	if (rt == nullptr)
		return nullptr;
	if (rtb_rt_add(rtb, rt) != 0) {
		rt_free(rt);
		return nullptr;
	}
	if (rt->rt_ifstate == nullptr)
		ifstate_attach(rtb, rt);
	return rt;
}

int rt_clone_change(struct rtb *rtb, struct rtentry *clone, struct rnh_t *nh)
{
	int op = clone->rt_nh == nullptr ? RT_OP_ADD : nh ? RT_OP_CHANGE : RT_OP_DELETE;
	if (clone->rt_qual && clone->rt_qual->rq_change &&
	    clone->rt_qual->rq_change(rtb, op, clone, nh) != 0)
		return 0;
	rt_clone_change_rnh(rtb, clone, nh, op);
	return 0;
}

void rt_clone_change_rnh(struct rtb *rtb, struct rtentry *clone, struct rnh_t *nh, int op)
{
	if (clone->rt_nh == nh)
		return;
	struct rnh_t *old_nh = clone->rt_nh;
	if (nh)
		rnh_ref_take(nh);
	clone->rt_nh = nh;
	rt_nh_unref(old_nh);
	if (rts_rtclisteners)
		rt_rts_hooks.rtcreport(op, rtb, clone);
	if (clone->rt_ifstate == nullptr)
		return;
	if (op == RT_OP_CHANGE)
		ifstate_change(clone, clone);
	else if (op == RT_OP_DELETE)
		ifstate_detach(clone);
}

void rt_change_flags(struct rtentry *rt, uint32_t flags)
{
	if (rt)
		rt->rt_flags = flags;
}

void rt_change_ifindex(struct rtentry *rt, uint32_t ifl_index)
{
	if (rt)
		rt->rt_owner = ifl_index;
}

bool rt_route_is_multicast(uint8_t af, const struct rtentry *rt)
{
	const uint8_t first = rt_key(rt)[0];
	if (af == 2)
		return rt->rt_plen > 4 && (first & 0xf0) == 0xe0;
	if (af == 28)
		return rt->rt_plen > 8 && first == 0xff;
	return false;
}

// ---- route-based references

int debug_rt_prefix_ifl_idx_ref;
uint32_t rt_other_refs_sender;
SYSCTL_INT(_net, OID_AUTO, debug_rt_prefix_ifl_idx_ref, CTLFLAG_RW, &debug_rt_prefix_ifl_idx_ref, 0,
    "Log the unit references of routes");

namespace {

uint32_t prefix_index(const struct rtentry *rt) { return be32dec(rt_key(rt)); }

} // namespace

bool rt_ifl_index_frees_on_last_ref(void)
{
	return wpf != nullptr && wpf->props != nullptr && (wpf->props->flags[3] & 0x20) != 0;
}

int rt_prefix_ifl_index_ref(struct rtb *rtb, uint32_t index, uint16_t plen, int ref)
{
	if (index == 0 || index == 0xffffffffu)
		return 0;
	if (debug_rt_prefix_ifl_idx_ref) {
		struct ifl_t *ifl = ifl_get_by_index(index);
		log(LOG_DEBUG,
		    "%s(): %s on iflidx %d,ifl=%s.%d,rt_plen=%d,rtb_idx=%d,rtb_af=%d,rtb_name=%s,curr_ref_cnt=%d\n",
		    "rt_prefix_ifl_index_ref", ref ? "ref" : "unref", (int)index,
		    ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : "NONE",
		    ifl != nullptr ? (int)ifl->ifl_subunit : 0, (int)plen, (int)rtb->rtb_id, (int)rtb->rtb_af, rtb->rtb_name,
		    (int)ifl_index_refs(index));
	}
	if (ref) {
		// only an index the manager gave out is counted
		int e = ifl_index_ref(index);
		return e < 0 ? 0 : e;
	}
	if (ifl_index_refs(index) == 0)
		return 0;
	ifl_index_unref(index, rt_ifl_index_frees_on_last_ref());
	return 0;
}

int generic_rt_prefix_ifl_ref(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt)
{
	if (new_rt != nullptr && old_rt == nullptr)
		return rt_prefix_ifl_index_ref(rtb, prefix_index(new_rt), new_rt->rt_plen, 1);
	if (new_rt == nullptr && old_rt != nullptr)
		return rt_prefix_ifl_index_ref(rtb, prefix_index(old_rt), old_rt->rt_plen, 0);
	if (new_rt != nullptr && prefix_index(new_rt) != prefix_index(old_rt))
		log(LOG_INFO, "%s: ref unref non-null but prefix's are different %d %d\n", "generic_rt_prefix_ifl_ref",
		    (int)prefix_index(new_rt), (int)prefix_index(old_rt));
	return 0;
}

int rt_do_other_refs(struct rtb *rtb, struct rtentry *new_rt, struct rtentry *old_rt)
{
	if (rtb == nullptr || (new_rt == nullptr && old_rt == nullptr))
		return 0;
	const struct rtentry *rt = new_rt != nullptr ? new_rt : old_rt;
	if (rtb->rtb_af == AF_MPLS_FAMILY) {
		bool token = vpls_is_vpls_token_route(new_rt, old_rt);
		if (debug_rt_prefix_ifl_idx_ref)
			log(LOG_DEBUG, "%s: %s plen %d af AF_TAG proto %d is_vpls_token %d\n", "generic_do_rt_based_refs",
			    new_rt != nullptr && old_rt == nullptr ? "ref"
			    : new_rt == nullptr			     ? "unref"
								     : "undef",
			    (int)rt->rt_plen, (int)rt->rt_proto, token ? 1 : 0);
		if (!token && rt->rt_plen == 32)
			return generic_rt_prefix_ifl_ref(rtb, new_rt, old_rt);
		return 0;
	}
	if (rtb->rtb_af == AF_VPLS)
		return vpls_do_rt_based_refs(rtb, new_rt, old_rt);
	if (rtb->rtb_af == AF_INET && (rtb->rtb_options & RTB_OPT_BD_ROUTES))
		return do_rt_based_refs(new_rt, old_rt);
	if (debug_rt_prefix_ifl_idx_ref)
		log(LOG_DEBUG, "%s:%d Unknown AF %d for route ifl ref\n", "rt_do_other_refs", __LINE__, (int)rtb->rtb_af);
	return 0;
}
