// Daemon route requests: the one place where daemons' routes enter the
// kernel. Checks rights and route types, obtains the next hop by its type
// (resolving a unicast gateway through the table), builds the route and
// adds or replaces it. Interface routes go to the family on the unit.
#include "sys/net/if/if_stack.h"
#include "sys/net/route/route.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/net/route/rt_cos.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/net/route/rt_oam.h"
#include "sys/net/route/rtresolve.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vlan.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct mofrr_stats_t mofrr_stats;
int mofrr_debug;
int (*rt_request_vpls_update_hook)(struct rtb *, int, struct rtentry *, struct rtentry *);
SYSCTL_INT(_net, OID_AUTO, mofrr_debug, CTLFLAG_RW, &mofrr_debug, 0, "Log MoFRR route requests");

struct rnh_t *(*rt_ndproxy_recv_nh)(const struct rtentry *rt);
int (*rt_ndproxy_handler)(struct rtentry *, struct rtentry *, int, struct rtb *, const uint8_t *, uint32_t,
    uint16_t);

int rt_request_af_specific_update(struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt)
{
	if (rtb->rtb_af == 50 && rt_request_vpls_update_hook)
		return rt_request_vpls_update_hook(rtb, op, rt, old_rt);
	return 0;
}

namespace {
// Families whose every route keeps its data, registered by the family.
uint64_t rt_data_families[4];
} // namespace

void rt_table_keeps_data(uint8_t af)
{
	rt_data_families[af / 64] |= 1ull << (af % 64);
}

namespace {

bool op_ok(int scope, int op)
{
	// without a routing-socket layer to vouch for the requester: refused
	return rt_rts_hooks.rtcb_op_ok(scope, op);
}

bool sync_ok(struct rtentry *rt, int op)
{
	return rt_rts_hooks.rtcb_sync_op_ok(rt_get_scope(rt), op, rt, 2);
}

bool filters_pass(struct rtentry *rt)
{
	return rt_rts_hooks.filter_sync(rt, 2);
}

// The VLAN-member and spanning-tree state tables: their routes' values
// are their data, whatever their next hop.
bool rt_af_keeps_data(uint8_t af)
{
	return af == AF_VMEMBER || af == AF_SPAN || (rt_data_families[af / 64] >> (af % 64)) & 1;
}

// A message names a route's data by its kind only: the route of the
// prefix, type and owner whose data is of that kind, whatever its type word.
struct rtentry *find_with_data(struct rtb *rtb, const struct rt_req *req)
{
	struct rtentry *r = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, 0, 0, 0, 0);
	for (; r != nullptr; r = r->rt_next)
		if (r->rt_type == req->type && r->rt_owner == req->owner && r->rt_qual != nullptr &&
		    r->rt_qual->rq_key1 == req->key1)
			return r;
	return nullptr;
}

iff_proc_t iff_slot(const struct iff_t *iff, int slot)
{
	return iff && iff->iff_procs ? iff->iff_procs->slot[slot] : nullptr;
}

bool iff_resolves(const struct iff_t *iff)
{
	return (iff->iff_flags & (1ull << 29)) || iff_slot(iff, IFF_PROC_RESOLVE) != nullptr;
}

int family_nh(struct rtb *rtb, struct iff_t *iff, uint8_t type, uint16_t nh_flags, uint32_t value,
    const uint8_t *gw, uint32_t index, uint32_t ifl_index, uint8_t sel, const void *members,
    const uint8_t *tag, struct rnh_t **out)
{
	iff_proc_t p = iff_slot(iff, IFF_PROC_NHREQUEST);
	if (p == nullptr)
		return EOPNOTSUPP;
	struct rt_iff_nhreq_args a = { rtb, type, nh_flags, value, gw, index, ifl_index, sel, members,
		tag, out };
	return p(iff, &a, 0);
}

struct rtb *iff_table(struct iff_t *iff)
{
	if (iff->iff_rtbid != RTB_ID_NONE)
		return rt_table_get(iff->iff_af, iff->iff_rtbid);
	return lr_get_default_rtb(iff->iff_ifl ? iff->iff_ifl->ifl_lrid : 0, iff->iff_af);
}

// A replica makes no public next hop of its own numbering: the master
// names every one it sends.
bool unnamed_on_replica(const struct iff_t *iff, uint32_t index)
{
	return iff != nullptr && rt_iff_scope(iff) == RNH_SCOPE_PUBLIC &&
	    rnh_replica_index_check(index, RNH_SCOPE_PUBLIC, "rt_nhfind", iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0) != 0;
}

// Gateway match in a table: the interface route that covers the gateway
// gives the next hop, or asks its family to resolve it.
int nhfind_match(struct rtb *rtb, struct iff_t *iff, uint32_t ifl_index, const uint8_t *gw,
    uint16_t nh_flags, uint32_t index, uint8_t sel, const uint8_t *tag, struct rnh_t **out)
{
	const struct route_procs *rp = rtb->rtb_procs;
	uint32_t off = rp ? rp->addr_offset : 2, maxp = rp && rp->max_plen ? rp->max_plen : 32;
	if (gw[0] <= off || sel != 0)
		return EINVAL;
	uint32_t plen = 8 * (gw[0] - off);
	if (plen > maxp)
		plen = maxp;
	struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_IF, (uint16_t)plen, gw + off, ifl_index);
	if (rt == nullptr) {
		if (iff && iff_slot(iff, IFF_PROC_NHREQUEST) && iff_resolves(iff))
			return unnamed_on_replica(iff, index) ? EINVAL : family_nh(rtb, iff, RNH_UNICAST, nh_flags, 0, gw, index, ifl_index, 0, nullptr,
			    tag, out);
		return ENOENT;
	}
	struct rnh_t *n = rt->rt_nh;
	if (n == nullptr)
		return ENOENT;
	if (n->rnh_type == RNH_RESOLVE || (tag && rnh_compare_tag(n, tag) != 0)) {
		iff_proc_t p = iff_slot(n->rnh_iff, IFF_PROC_RESOLVE);
		if (p == nullptr)
			return ENOENT;
		// A replica makes the gateway's next hop under the master's index.
		if (rnh_is_replicated() && index != 0 && (*out = rnh_lookup_check(index)) != nullptr)
			return 0;
		if (unnamed_on_replica(n->rnh_iff, index))
			return EINVAL;
		struct rt_iff_resolve_args a = { rtb, n, (uint16_t)plen, gw + off, out, tag,
			rnh_is_replicated() ? index : 0 };
		return p(n->rnh_iff, &a, 0);
	}
	switch (n->rnh_type) {
	case RNH_DISCARD:
	case RNH_LOCAL:
		if (rt->rt_plen != plen)
			return ENOENT;
		if (rt->rt_attr & RTA_BLOCK_USER)
			return EINVAL;
		break;
	case RNH_UNICAST:
	case RNH_INDR:
	case RNH_HOLD:
		break;
	case 9:
		if (!rnh_is_replicated())
			return ENOENT;
		n = rnh_lookup_check(index);
		if (n == nullptr)
			return ENOENT;
		break;
	default:
		return ENOENT;
	}
	*out = n;
	return 0;
}

} // namespace

namespace {

int nhfind(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gw, uint16_t nh_flags, uint32_t index,
    uint8_t sel, const uint8_t *tag, struct rnh_t **out, const uint8_t *link_rec);

} // namespace

int rt_nhfind(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gw, uint16_t nh_flags,
    uint32_t index, struct rnh_t **out)
{
	return nhfind(rtb, ifl_index, gw, nh_flags, index, 0, nullptr, out, nullptr);
}

int rt_nhfind_tag(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gw, uint16_t nh_flags, uint32_t index,
    const uint8_t *tag, struct rnh_t **out)
{
	return nhfind(rtb, ifl_index, gw, nh_flags, index, 0, tag, out, nullptr);
}

namespace {

// The unicast next hop for a gateway; a request's selector goes to the
// family and forbids the table match. A label record makes a labelled next
// hop: one without the same labels is not reused.
int nhfind(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gw, uint16_t nh_flags, uint32_t index,
    uint8_t sel, const uint8_t *tag, struct rnh_t **out, const uint8_t *link_rec)
{
	constexpr uint8_t AF_SNPA = 13;
	*out = nullptr;
	const uint8_t gwaf = gw ? gw[1] : 0;
	struct iff_t *iff = nullptr;
	if (rtb && ifl_index == 0) {
		if (gw && (gwaf < 1 || gwaf > RT_AF_MAX || gw[0] > 2))
			return nhfind_match(rtb, nullptr, 0, gw, nh_flags, index, sel, tag, out);
	} else if (gw && gwaf == AF_SNPA && rtb != nullptr) {
		// a neighbour's link-level address names no family of its own:
		// the table's family on the unit makes the next hop
		iff = iff_get_by_index(rtb->rtb_af, ifl_index);
		link_rec = gw;
	} else if (gw && gwaf >= 1 && gwaf <= RT_AF_MAX) {
		iff = iff_get_by_index(gwaf, ifl_index);
		if (gw[0] > 2) {
			struct rtb *t = iff ? iff_table(iff) : nullptr;
			if (t == nullptr)
				return ENOENT;
			return nhfind_match(t, iff, ifl_index, gw, nh_flags, index, sel, tag, out);
		}
	}
	// the family on the unit makes the next hop
	if (!rnh_is_replicated() && index) {
		*out = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
		return *out ? 0 : ENOENT;
	}
	if (iff == nullptr && rtb)
		iff = iff_get_by_index(rtb->rtb_af, ifl_index);
	if (iff == nullptr)
		return ENOENT;
	if (unnamed_on_replica(iff, index))
		return EINVAL;
	if (rnh_is_replicated() && ifl_index && index) {
		if ((*out = rnh_lookup_check(index)) != nullptr)
			return 0;
		if (nh_flags & 0x2)
			return rnh_alloc_dead_nexthop(rtb ? rtb->rtb_id : 0, index, out);
	}
	int e = family_nh(rtb, iff, RNH_UNICAST, nh_flags, 0, link_rec ? link_rec : gw && gw[0] > 2 ? gw : nullptr,
	    index, ifl_index, sel, nullptr, tag, out);
	if (e == 0 && rnh_is_replicated() && index && *out && (*out)->rnh_index != index) {
		rnh_nbr_hooks.re_msg_replication_info(1);
		panic("%s: rt_nhfind() found an nh different from that onmaster %u: \n", "rt_nhfind", index);
	}
	return e;
}

} // namespace

struct rnh_t *rnh_lookup_check(uint32_t index)
{
	auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(index));
	if (nh && rnh_is_replicated() && (nh->rnh_kflags & RNHKF_MASTER_DELETED)) {
		rnh_nbr_hooks.re_msg_replication_info(1);
		panic("%s: Attempt to access nh that is deleted on master.nhindex %u: \n", "rnh_lookup_check",
		    index);
	}
	return nh;
}

int rnh_lookup_chk_nhtype(uint32_t index, uint8_t type, struct rnh_t **out)
{
	struct rnh_t *nh = rnh_lookup_check(index);
	*out = nullptr;
	if (nh == nullptr)
		return ENOENT;
	if (type == RNH_UNICAST) {
		uint8_t t = nh->rnh_type;
		if (t != RNH_UNICAST && t != RNH_HOLD && t != RNH_DISCARD && t != RNH_LOCAL && t != RNH_SERVICE)
			return EINVAL;
	} else if (nh->rnh_type != type) {
		return EINVAL;
	}
	*out = nh;
	return 0;
}

int get_rt_unicast_request_scope(struct rtb *rtb, uint32_t ifl_index, const uint8_t *gw)
{
	if (rtb->rtb_id == 36735)
		return RNH_SCOPE_CHASSIS_LOCAL;
	if (ifl_index) {
		struct iff_t *iff = iff_get_by_index(rtb->rtb_af, ifl_index);
		return iff ? rt_iff_scope(iff) : RNH_SCOPE_PUBLIC;
	}
	if (gw && gw[0] > 2 && rtb->rtb_procs && gw[0] > rtb->rtb_procs->addr_offset) {
		uint32_t plen = 8 * (gw[0] - rtb->rtb_procs->addr_offset);
		if (plen > rtb->rtb_procs->max_plen)
			plen = rtb->rtb_procs->max_plen;
		struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_HEAD, (uint16_t)plen,
		    gw + rtb->rtb_procs->addr_offset, 0);
		return rt_get_scope(rt);
	}
	return RNH_SCOPE_PUBLIC;
}

namespace {

// A container next hop: the one of the host route for the gateway in the
// table of the next-hop unit's family.
int container_nh(struct rtb *rtb, const struct rt_req *req, struct rnh_t **out)
{
	const uint8_t *gw = req->gateway;
	if (gw == nullptr || gw[0] < 3 || gw[1] != rtb->rtb_af)
		return EINVAL;
	struct iff_t *iff = iff_get_by_index(rtb->rtb_af, req->nh_ifl_index);
	struct rtb *t = iff && iff->iff_rtbid != RTB_ID_NONE ? rt_table_get(rtb->rtb_af, iff->iff_rtbid) : nullptr;
	if (t == nullptr)
		return ENOENT;
	uint32_t off = t->rtb_procs ? t->rtb_procs->addr_offset : 2;
	if (off >= gw[0])
		return EINVAL;
	uint32_t plen = 8 * (gw[0] - off);
	if (plen > rtb_max_plen(t))
		plen = rtb_max_plen(t);
	struct rtentry *rt = t->rtb_ops->rn_find(t, (uint16_t)plen, gw + off, 0, 0, 0, 0);
	if (rt == nullptr || rt->rt_nh == nullptr || rt->rt_nh->rnh_type != RNH_CONTAINER)
		return ENOENT;
	*out = rt->rt_nh;
	return 0;
}

// The next hop a request names, by its type. A reference is taken on it.
int request_nh(struct rtb *rtb, struct rt_req *req, const uint8_t *tag, const void *members,
    struct rnh_t **out, bool *table_by_obj)
{
	*out = nullptr;
	struct rnh_t *nh = nullptr;
	int e = 0;
	if ((req->flags & 0x8000) && decoupled_rtnh_supported(req->nh_type)) {
		if (req->nh_index == 0)
			return EINVAL;
		e = rnh_lookup_chk_nhtype(req->nh_index, req->nh_type, &nh);
		if (e)
			return e;
		if (nh->rnh_kflags & RNHKF_OWNER_DELETED)
			return ENOENT;
	} else {
		switch (req->nh_type) {
		case 0: case 1: case 9: case 11: case 12: case 14: case 16: {
			uint32_t unit = (req->flags & RTF_RECV_TAG) ? 0 : req->nh_ifl_index;
			struct iff_t *iff;
			if (rtb->rtb_af == 80 || rtb->rtb_af == 50) {
				// these families make their next hops on the table's own unit
				struct ifl_t *l = ifl_local_find(rtb->rtb_id);
				iff = l ? iff_find(l, rtb->rtb_af) : nullptr;
				unit = l ? l->ifl_index : unit;
			} else {
				iff = iff_get_by_index(rtb->rtb_af, unit);
			}
			if (iff == nullptr)
				return ENOENT;
			if (iff_slot(iff, IFF_PROC_NHREQUEST) == nullptr ||
			    (iff->iff_af == 28 && is_ether_ifd_from_iff(iff)))
				return EOPNOTSUPP;
			if (!op_ok(rt_iff_scope(iff), RT_OP_ADD))
				return ENOENT;
			if (rnh_is_replicated() && (req->nh_flags & 0x2))
				e = rnh_alloc_dead_nexthop(rtb->rtb_id, req->nh_index, &nh);
			else
				e = family_nh(rtb, iff, req->nh_type, req->nh_flags, 0, req->gateway, req->nh_index,
				    unit, req->selector, members, tag, &nh);
			break;
		}
		case RNH_UNICAST:
			e = nhfind(rtb, req->nh_ifl_index, req->gateway, req->nh_flags, req->nh_index, req->selector,
			    tag, &nh, nullptr);
			break;
		case RNH_INDR: case RNH_SAMPLE: case RNH_SERVICE: case RNH_COMPOSITE: case RNH_LE:
			if (req->nh_index == 0)
				return ENOENT;
			e = rnh_lookup_chk_nhtype(req->nh_index, req->nh_type, &nh);
			if (e)
				return e;
			if (nh->rnh_type == RNH_INDR && !op_ok(rnh_get_scope(nh), RT_OP_ADD))
				return ENOENT;
			if (nh->rnh_kflags & RNHKF_OWNER_DELETED)
				return ENOENT;
			break;
		case RNH_TABLE:
			if (req->nh_index) {
				nh = static_cast<struct rnh_t *>(nhid_lookup_idx(req->nh_index));
				if (nh == nullptr)
					return EINVAL;
			} else {
				// the family whose table the next hop leads into
				struct iff_t *iff = nullptr;
				uint32_t unit = 0;
				if (const struct rnh_msg_item *o = rnh_msg_find(req->objects, RT_OBJ_TABLE_AF)) {
					struct ifl_t *l = ifl_get_by_index(req->nh_ifl_index);
					if (l == nullptr || l->ifl_dev != ifd_local)
						return ENOENT;
					iff = iff_find(l, (uint8_t)o->value);
					unit = req->nh_ifl_index;
					*table_by_obj = true;
				} else if (req->table_af) {
					struct ifl_t *l = ifl_local_find(rtb->rtb_id);
					iff = l ? iff_find(l, (uint8_t)req->table_af) : nullptr;
					unit = l ? l->ifl_index : 0;
				} else {
					iff = iff_get_by_index(rtb->rtb_af, 0);
				}
				if (iff == nullptr)
					return ENOENT;
				e = family_nh(rtb, iff, RNH_TABLE, req->nh_flags, 0, nullptr, 0, unit, 0, nullptr,
				    nullptr, &nh);
				if (e)
					return e;
			}
			if (rnh_table_target(nh) == rtb &&
			    !(rtb->rtb_af == 37 && (rtb->rtb_flags & RTBF_SELF_TABLE_NH)))
				return EINVAL;
			break;
		case RNH_HOLD: case 13:
			return EPERM;
		case RNH_CONTAINER:
			e = container_nh(rtb, req, &nh);
			break;
		case RNH_RESOLVE:
			e = rtr_nhrequest(rtb, req->plen, 0, req->nh_type, 0, 0, req->nh_index, req->selector, members, &nh);
			break;
		case RNH_UNILIST: case RNH_INDEXED:
			// list and indexed kinds make their next hops in their own
			// code, which is not here yet
			return EOPNOTSUPP;
		default:
			return EINVAL;
		}
	}
	if (e)
		return e;
	if (nh == nullptr)
		return ENOENT;
	*out = nh;
	return 0;
}

// The two IP families never share a next hop: the family hint below would
// rewrite the next hop's family under the routes of its own family (a
// table's built-in next hops among them). A table next hop asked for by its
// family leads into another family's table by design.
bool nh_family_fits(const struct rtb *rtb, const struct rt_req *req, const struct rnh_t *nh)
{
	auto ip = [](uint8_t af) { return af == AF_INET || af == AF_INET6; };
	uint8_t af = nh->rnh_af ? nh->rnh_af : nh->rnh_iff ? nh->rnh_iff->iff_af : 0;
	if (req->nh_type == RNH_TABLE && req->nh_index == 0)
		return true;
	return !(ip(af) && ip(rtb->rtb_af) && af != rtb->rtb_af);
}

// Family, unit and forwarding-engine hints for a next hop that no adder
// holds: the message's, else the table's family for the whole next hop.
int nh_hints(struct rtb *rtb, struct rtentry *rt, struct rnh_t *nh, const struct rnh_msg *objs)
{
	if (rnh_msg_find(objs, RT_OBJ_NH_HINTS)) {
		int e = fixup_nh_af_iflidx_and_pfe_idl(nh, objs->items, objs->nitems, RT_OBJ_NH_HINTS,
		    RT_OBJ_NH_HINTS2, 0, 0);
		if (e == 0)
			rt->rt_attr |= RTA_NH_HINTS;
		return e;
	}
	struct rnh_pfe_info hint = {};
	hint.af = rtb->rtb_af;
	hint.ifl_index = null_ifl_idx;
	return rnh_traverse(nh, &hint, rnh_set_af_flags_and_pfe) ? EINVAL : 0;
}

// A request that fails after the references were taken gives them back.
void undo_other_refs(struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt)
{
	rt_other_refs_sender = 0;
	if (rt_do_other_refs(rtb, old_rt, rt) != 0 && debug_rt_prefix_ifl_idx_ref)
		log(LOG_DEBUG, "%s: undo rt other refs failed\n", "rt_request");
}

int ndproxy_follow_up(struct rtentry *old_rt, struct rtentry *new_rt, int op, struct rtb *rtb, const struct rt_req *req)
{
	return rt_ndproxy_handler(old_rt, new_rt, op, rtb, req->prefix, req->owner, (uint16_t)(req->flags & 0xffff));
}

int request_delete(struct rtb *rtb, struct rt_req *req, struct rtentry *old_rt, bool ndproxy)
{
	if (old_rt == nullptr)
		return ENOENT;
	if (old_rt->rt_flags & RTF_MOFRR)
		mofrr_stats.deletes++;
	if (old_rt->rt_type > 3 && !(old_rt->rt_flags & RTF_KERNEL_TYPE_OK))
		return EPERM;
	if (!sync_ok(old_rt, RT_OP_DELETE))
		return ENOENT;
	if (old_rt->rt_nh != nullptr && old_rt->rt_nh->rnh_type == RNH_RESOLVE)
		rtr_user_delete(old_rt);
	if (rtb->rtb_procs && rtb->rtb_procs->rt_update) {
		int e = rtb->rtb_procs->rt_update(rtb, RT_OP_DELETE, old_rt, nullptr, 0);
		if (e)
			return e;
	}
	old_rt->rt_flags = (old_rt->rt_flags & ~0x4000u) | (req->flags & 0x4000u);
	rt_request_af_specific_update(rtb, RT_OP_DELETE, old_rt, nullptr);
	rt_rts_hooks.route_count(-1);
	if (ndproxy)
		(void)ndproxy_follow_up(old_rt, nullptr, RT_OP_DELETE, rtb, req);
	rt_delete(rtb, old_rt);
	return 0;
}

uint32_t index_of(const struct rnh_t *nh) { return nh != nullptr ? nh->rnh_index : 0; }

// A change of a multicast composite route that re-expands the route where
// it stands: one a daemon marks (selector 12, its extra next hops in
// members), or on a mirroring engine one whose master moved the route's
// forwarding or waiting next hop. Without such a route, selector 12 is
// ENOENT.
int change_in_place(struct rtb *rtb, const struct rt_req *req, struct rtentry *old_rt, const void *members,
    struct rtentry **out, bool *in_place)
{
	*in_place = false;
	bool expands = old_rt != nullptr && old_rt->rt_nh != nullptr && rt_irb_nh_expands(old_rt->rt_nh);
	bool moved = expands && rnh_is_replicated() && old_rt->rt_owner == req->owner &&
	    index_of(old_rt->rt_nh) == req->nh_index &&
	    (req->fwd_index != index_of(old_rt->rt_fwdnh) || req->iflist_index != index_of(old_rt->rt_nhiflist));
	if (!expands || (req->selector != RT_EXPAND_EXTRA && !moved))
		return req->selector == RT_EXPAND_EXTRA ? ENOENT : 0;
	*in_place = true;
	if ((old_rt->rt_flags ^ req->flags) & RTF_MC_COMP_KEEP) {
		old_rt->rt_flags ^= RTF_MC_COMP_KEEP;
		rt_rts_hooks.rt_ifstate_change(old_rt, old_rt, 0);
	}
	if (!op_ok(RNH_SCOPE_PUBLIC, RT_OP_CHANGE))
		return ENOENT;
	*out = old_rt;
	const auto *extra = req->selector == RT_EXPAND_EXTRA ? static_cast<const struct rt_irb_extra *>(members) : nullptr;
	return rt_expand_comp_oif(RNH_OP_CHANGE, rtb, old_rt, req->fwd_index, req->selector, extra, nullptr,
	    req->iflist_index);
}

int request_add(struct rtb *rtb, int op, struct rt_req *req, struct rnh_t *rpf_nh,
    struct rtentry *old_rt, bool ndproxy, struct rtentry **out, const uint8_t *tag, const void *members)
{
	int e;
	if (req->flags & RTF_MOFRR) {
		struct rnh_t *r = rnh_lookup_check(req->rpf_index);
		if (r == nullptr) {
			mofrr_stats.rpf_not_found++;
			if (mofrr_debug)
				log(LOG_ERR, "%s: RPF nh index %u not found\n", "rt_request", req->rpf_index);
			return EINVAL;
		}
		if (r->rnh_type != RNH_IFLIST) {
			mofrr_stats.rpf_bad_type++;
			if (mofrr_debug)
				log(LOG_ERR, "%s:incoming rnh type %d invalid\n", "rt_request", r->rnh_type);
			return EINVAL;
		}
		if (op == RT_OP_ADD || op == RT_OP_ADD_GET) {
			mofrr_stats.adds++;
		} else if (op == RT_OP_CHANGE) {
			if (old_rt == nullptr) {
				mofrr_stats.change_no_old++;
				if (mofrr_debug)
					log(LOG_ERR, "%s: rt_old not found in rt change req\n", "rt_request");
				return ENOENT;
			}
			mofrr_stats.changes++;
		}
	}
	if ((op == RT_OP_CHANGE || op == RT_OP_CHANGE_GET) && is_mc_comp_enabled()) {
		bool in_place;
		if ((e = change_in_place(rtb, req, old_rt, members, out, &in_place)) != 0 || in_place)
			return e;
	}
	if (req->type == 0)
		return EINVAL;
	if (req->type == RTT_NOCLONE && req->nh_type > RNH_LOCAL)
		return EINVAL;
	if (req->type == RTT_REDIRECT && !(rtb->rtb_af == 50 && rnh_is_replicated()))
		return EPERM;
	if ((req->flags & RTF_RECV_TAG) &&
	    !(rtb->rtb_af == 37 && (req->nh_type == 9 || (rnh_is_replicated() && (req->nh_flags & 0x2)))))
		return EINVAL;
	if (old_rt) {
		uint8_t limit = (rtb->rtb_flags & RTBF_NO_REDIRECT) ? 3 : 4;
		if (!(req->flags & RTF_KERNEL_TYPE_OK) && old_rt->rt_type >= limit)
			old_rt = nullptr;
		else if ((old_rt->rt_flags ^ req->flags) & RTF_KERNEL_TYPE_OK)
			return EINVAL;
	}
	switch (req->nh_type) {
	case 3: case 4: case 7: case 15: case 20: case 22:
		if (!op_ok(RNH_SCOPE_PUBLIC, op))
			return ENOENT;
		break;
	case RNH_UNICAST:
		if (!op_ok(get_rt_unicast_request_scope(rtb, req->nh_ifl_index, req->gateway), op))
			return ENOENT;
		break;
	default:
		break;
	}
	struct rnh_t *nh = nullptr;
	bool table_by_obj = false;
	e = request_nh(rtb, req, tag, members, &nh, &table_by_obj);
	if (e)
		return e;
	// A resolve next hop made for this request goes with its last route:
	// held here, it also goes when the request fails before a route has it.
	struct resolve_hold {
		struct rnh_t *nh;
		~resolve_hold()
		{
			if (nh != nullptr)
				rnh_ref_drop(nh);
		}
	} made = { nh->rnh_type == RNH_RESOLVE && (nh->rnh_flags & RNHF_RELEASED) ? nh : nullptr };
	if (made.nh != nullptr)
		rnh_ref_take(made.nh);
	if (!nh_family_fits(rtb, req, nh))
		return EINVAL;
	// an interface route that blocks daemons' routes of its prefix
	struct rtentry *ifr = rtb->rtb_ops->rn_match(rtb, RN_MATCH_IF, req->plen, req->prefix, RN_NO_OWNER);
	if (ifr && ifr->rt_plen == req->plen && (ifr->rt_attr & RTA_BLOCK_USER))
		return EINVAL;

	struct rt_qual *qual = nullptr;
	if (req->key1 == RT_QUAL_OPAQUE && (req->nh_type == 9 || rt_af_keeps_data(rtb->rtb_af))) {
		e = rt_route_opaque(req, &qual);
		if (e)
			return e;
	}
	struct rtentry *rt = rt_alloc(req->plen, req->prefix, req->type, req->owner,
	    req->flags & ~RTF_NOT_CARRIED, nh, qual);
	if (rt == nullptr) {
		if (qual)
			free(qual, M_RTDATA);
		return ENOMEM;
	}
	if (!(nh->rnh_kflags & RNHKF_ADDERS)) {
		e = nh_hints(rtb, rt, nh, req->objects);
		if (e == 0)
			e = rt_nh_opaque(nh, rnh_msg_find(req->objects, RT_OBJ_NH_OPAQUE));
		if (e) {
			rt_free(rt);
			return e;
		}
	}
	if (rpf_nh) {
		rnh_ref_take(rpf_nh);
		rt->rt_nhiflist = rpf_nh;
	}
	if (req->flags & (RTF_MOFRR | RTF_PIM_BIDIR)) {
		struct rnh_t *r = rnh_lookup_check(req->rpf_index);
		if (r == nullptr) {
			rt_free(rt);
			return EINVAL;
		}
		if (rt_set_clone_tun_loop_nh(rt, r) != 0) {
			rt_free(rt);
			return ENOMEM;
		}
		rnh_ref_take(r);
	}
	if (table_by_obj)
		rt->rt_attr |= RTA_TABLE_BY_AF;
	rt->rt_aux1 = req->aux1;
	if (rt_set_aux2(rt, req->aux2) != 0) {
		rt_free(rt);
		return ENOMEM;
	}
	if (req->cos && (e = rt_cos_add_rtdata(rt, req->cos)) != 0) {
		rt_free(rt);
		return e;
	}
	if (is_mc_comp_enabled() && rt_irb_expansion_enabled() && rt_irb_nh_expands(nh)) {
		e = rt_expand_comp_oif(RNH_OP_ADD, rtb, rt, req->fwd_index, req->selector, nullptr, old_rt, req->iflist_index);
		if (e) {
			log(LOG_ERR, "comp_oif add failed: %d, rt pr_len = %d\n", e, (int)rt->rt_plen);
			rt_free(rt);
			return e;
		}
	}
	if (rtb->rtb_procs && rtb->rtb_procs->rt_update) {
		e = rtb->rtb_procs->rt_update(rtb, old_rt ? RT_OP_CHANGE : RT_OP_ADD, rt, old_rt, 0);
		if (e) {
			rt_free(rt);
			return e;
		}
	}
	rt_other_refs_sender = req->sender;
	e = rt_do_other_refs(rtb, rt, old_rt);
	rt_other_refs_sender = 0;
	if (e) {
		if (debug_rt_prefix_ifl_idx_ref)
			log(LOG_DEBUG, "%s: rt other refs failed %d\n", "rt_request", e);
		if (rtb->rtb_procs && rtb->rtb_procs->rt_update)
			rtb->rtb_procs->rt_update(rtb, old_rt ? RT_OP_CHANGE : RT_OP_ADD, rt, old_rt, 1);
		rt_free(rt);
		return e;
	}
	if (ndproxy && (e = ndproxy_follow_up(old_rt, rt, op, rtb, req)) != 0) {
		undo_other_refs(rtb, rt, old_rt);
		if (rtb->rtb_procs && rtb->rtb_procs->rt_update)
			rtb->rtb_procs->rt_update(rtb, old_rt ? RT_OP_CHANGE : RT_OP_ADD, rt, old_rt, 1);
		rt_free(rt);
		return e;
	}
	bool replaced = false;
	// A replaced resolve route's holds go before the tree changes; its
	// resolver forgets it only once the change stands, so a change undone
	// leaves the route known to its resolver (and its owner's close).
	bool forget_old = old_rt && old_rt->rt_nh && old_rt->rt_nh->rnh_type == RNH_RESOLVE && filters_pass(rt);
	if (forget_old)
		rtr_holds_flush(rtr_of(old_rt->rt_nh));
	if (old_rt) {
		if (!filters_pass(rt)) {
			e = ENOENT;
		} else if (rt_is_private(old_rt) != rt_is_private(rt) || (old_rt->rt_attr & RTA_DEL_ADD)) {
			// not a change after all: the delete gives back what the old
			// route held, and the new one takes its own as an add
			(void)rt_do_other_refs(rtb, old_rt, rt);
			if (forget_old)
				rtr_user_delete(old_rt);
			rt_delete(rtb, old_rt);
			old_rt = nullptr;
			(void)rt_do_other_refs(rtb, rt, nullptr);
			e = rtb_rt_add(rtb, rt);
		} else {
			e = rtb_rt_change(rtb, old_rt, rt);
			replaced = e == 0;
		}
	} else if (!filters_pass(rt)) {
		e = EPERM;
	} else {
		e = rtb_rt_add(rtb, rt);
		if (e == 0)
			rt_rts_hooks.route_count(1);
	}
	if (e) {
		undo_other_refs(rtb, rt, old_rt);
		if (rtb->rtb_procs && rtb->rtb_procs->rt_update)
			rtb->rtb_procs->rt_update(rtb, old_rt ? RT_OP_CHANGE : RT_OP_ADD, rt, old_rt, 1);
		rt_free(rt);
		return e;
	}
	struct rtentry *resolver_was = nh->rnh_type == RNH_RESOLVE ? nh->rnh_rt : nullptr;
	if (nh->rnh_type == RNH_RESOLVE)
		nh->rnh_rt = rt;
	// A change the clients' records could not take is undone, table first,
	// and the requester told ENOBUFS: the engines never learn of it.
	if (replaced) {
		rt_report(RT_OP_CHANGE, rtb, rt, old_rt);
		rt_request_af_specific_update(rtb, RT_OP_CHANGE, rt, old_rt);
		if (rt_rts_hooks.rt_ifstate_change(rt, old_rt, RT_IFS_MAY_REFUSE) != 0) {
			// the tree goes back even where the platform refuses (logged)
			if (rtb_rt_change(rtb, rt, old_rt) != 0)
				rtb->rtb_ops->rn_change(rtb, rt, old_rt);
			if (nh->rnh_type == RNH_RESOLVE)
				nh->rnh_rt = resolver_was;
			rt_report(RT_OP_CHANGE, rtb, old_rt, rt);
			rt_request_af_specific_update(rtb, RT_OP_CHANGE, old_rt, rt);
			undo_other_refs(rtb, rt, old_rt);
			if (rtb->rtb_procs && rtb->rtb_procs->rt_update)
				rtb->rtb_procs->rt_update(rtb, RT_OP_CHANGE, rt, old_rt, 1);
			rt_free(rt);
			return ENOBUFS;
		}
		if (forget_old)
			rtr_user_delete(old_rt);
		old_rt->rt_ifstate = nullptr;
		rt_free(old_rt);
	} else {
		rt_report(RT_OP_ADD, rtb, rt, nullptr);
		rt_request_af_specific_update(rtb, RT_OP_ADD, rt, nullptr);
		if (rt_rts_hooks.rt_ifstate_attach(rt, rtb->rtb_af, RT_IFS_MAY_REFUSE) != 0) {
			// deleted as a daemon's delete would: no record, so no client
			// hears of it beyond the reports of its add
			if (rtb->rtb_procs && rtb->rtb_procs->rt_update)
				rtb->rtb_procs->rt_update(rtb, RT_OP_DELETE, rt, nullptr, 0);
			rt_request_af_specific_update(rtb, RT_OP_DELETE, rt, nullptr);
			rt_rts_hooks.route_count(-1);
			if (nh->rnh_type == RNH_RESOLVE)
				nh->rnh_rt = resolver_was;
			rt_delete(rtb, rt);
			return ENOBUFS;
		}
	}
	*out = rt;
	return 0;
}

} // namespace

namespace {

bool nh_from_family(uint8_t type)
{
	return type <= 1 || type == 9 || type == 11 || type == 12 || type == 14 || type == 16;
}

// The request information and the replicated-token fields of a request
// that changes routes; both live only while the request runs.
struct rnh_rtcb *request_info_attach(int op, const struct rt_req *req,
    const struct rnh_envelope *objs)
{
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (cb == nullptr)
		return nullptr;
	if (cb->rtcb_addi != nullptr)
		panic("assertion \"current_rtcb->rtcb_addi == NULL\" failed");
	rt_addi_attach(objs, RTCB_ADDI_ENTRIES, RTCB_TYPE_ROUTE);
	if (req->aux_value)
		rt_addi_record(ADDI_AUX, req->aux_value);
	if (req->hw_value)
		rt_addi_record(ADDI_HW_ID, req->hw_value);
	if (!rnh_is_replicated())
		return cb;
	if (req->nh_index)
		rt_addi_record(ADDI_NHINDEX_FIRST, req->nh_index);
	cb->rtcb_tok_index = req->nh_index;
	cb->rtcb_tok_len = req->tok_len;
	cb->rtcb_tok = req->tok_len ? req->tok : nullptr;
	cb->rtcb_subnh_index = cb->rtcb_subnh_len = 0;
	cb->rtcb_subnh_tok = nullptr;
	if (op == RT_OP_ADD) {
		if (const struct rnh_msg_item *t = rnh_msg_find(req->objects, RT_OBJ_SUBNH_TOKENS)) {
			cb->rtcb_subnh_tok = t->data;
			cb->rtcb_subnh_len = t->len;
			cb->rtcb_subnh_index = t->aux;
		}
		if (nh_from_family(req->nh_type)) {
			cb->rtcb_tok_hint_word = 0xffffffff;
			cb->rtcb_tok_hint_val = 0;
			if (const struct rnh_msg_item *h = rnh_msg_find(req->objects, RT_OBJ_TOKEN_HINT)) {
				cb->rtcb_tok_hint_word = (uint32_t)h->value;
				cb->rtcb_tok_hint_val = (uint8_t)h->aux;
			}
		}
	}
	return cb;
}

void request_info_detach(struct rnh_rtcb *cb)
{
	if (cb == nullptr)
		return;
	rt_addi_detach(cb);
	cb->rtcb_tok_index = cb->rtcb_tok_len = 0;
	cb->rtcb_tok = nullptr;
	cb->rtcb_subnh_index = cb->rtcb_subnh_len = 0;
	cb->rtcb_subnh_tok = nullptr;
}

} // namespace

static int request_modify(struct rtb *rtb, int op, struct rt_req *req, struct rnh_t *rpf_nh,
    struct rtentry **out, const uint8_t *tag, const void *members);

int rt_request(struct rtb *rtb, int op, struct rt_req *req, struct rnh_t *rpf_nh,
    struct rtentry **out, const uint8_t *tag, const void *members, const struct rnh_envelope *objs)
{
	NET_ASSERT_GIANT();
	struct rtentry *dummy;
	if (out == nullptr)
		out = &dummy;
	*out = nullptr;
	if (op == RT_OP_GET) {
		struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, req->type, req->owner,
		    req->key1, 0);
		if (rt == nullptr && req->key1 == RT_QUAL_OPAQUE)
			rt = find_with_data(rtb, req);
		if (rt == nullptr || !sync_ok(rt, op))
			return ENOENT;
		*out = rt;
		return 0;
	}
	if (op == RT_OP_GETNEXT) {
		// Routes that keep data are ordered by its kind too: the position
		// is after the named kind, or after every kind when none is named,
		// so a walk never finds the route it asked after again.
		uint16_t k2 = 0;
		if (req->key1 == RT_QUAL_OPAQUE)
			k2 = rt_req_data_kind(req) ? rt_req_data_kind(req) : 0xffff;
		*out = rt_rtcb_getnext_rt(rtb, req->plen, req->prefix, req->type, req->owner, req->key1, k2);
		return *out ? 0 : ENOENT;
	}
	struct rnh_rtcb *cb = request_info_attach(op, req, objs);
	int e = request_modify(rtb, op, req, rpf_nh, out, tag, members);
	request_info_detach(cb);
	return e;
}

static int request_modify(struct rtb *rtb, int op, struct rt_req *req, struct rnh_t *rpf_nh,
    struct rtentry **out, const uint8_t *tag, const void *members)
{
	// Interface routes and static neighbour entries belong to the family.
	bool if_path = req->type >= RTT_IF && req->type <= RTT_IFDEST_DOWN;
	if (req->selector == 8) {
		struct iff_t *iff = iff_get_by_index(rtb->rtb_af, req->nh_ifl_index);
		if (iff && iff_resolves(iff)) {
			if (req->nh_type == RNH_UNICAST && op != RT_OP_DELETE)
				if_path = true;
		} else if (iff == nullptr && req->gateway == nullptr) {
			return EINVAL;
		}
	}
	if (if_path && !(req->flags & RTF_KERNEL_TYPE_OK)) {
		struct iff_t *iff = iff_get_by_index(rtb->rtb_af, req->nh_ifl_index);
		if (iff == nullptr)
			return ENOENT;
		if (!op_ok(rt_iff_scope(iff), op))
			return ENOENT;
		iff_proc_t p = iff_slot(iff, IFF_PROC_RTREQUEST);
		if (p == nullptr)
			return EOPNOTSUPP;
		struct rt_iff_route_args a = { rtb, op, req->plen, req->prefix, req->type, req->nh_ifl_index,
			req->nh_type, req->nh_flags, req->gateway, out, req->nh_index,
			(uint16_t)(req->flags & 0xffff) };
		int e = p(iff, &a, 0);
		// A static neighbour, or any interface route a mirroring engine is
		// given, joins the OAM session its message names.
		uint32_t sid = 0;
		if (e == 0 && *out != nullptr && (*out)->rt_nh != nullptr && (req->selector == 8 || rnh_is_replicated()) &&
		    get_rt_oam_sid(&sid, req->objects))
			e = rnh_sid_handler(op, (*out)->rt_nh, sid, req->adder, 0, 0);
		return e;
	}
	if (req->type >= 3 && !(req->flags & RTF_KERNEL_TYPE_OK) &&
	    !(req->type == RTT_REDIRECT && !(rtb->rtb_flags & RTBF_NO_REDIRECT)))
		return (req->type == 3 || req->type == RTT_CLONE || req->type == RTT_IFCLONE) ? EPERM : EINVAL;
	if (rtb->rtb_af == 28 && (req->flags & RTF_NDPROXY) && req->type <= 2)
		return EOPNOTSUPP;
	if ((req->flags & RTF_PIM_BIDIR) && (req->flags & RTF_MOFRR)) {
		log(LOG_ERR, "%s: Error : enabling MOFRR and PIM BIDIR on rt, flags = 0x%x \n", "rt_request",
		    req->flags);
		return EOPNOTSUPP;
	}
	struct rtentry *old_rt = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, 0, 0, 0, 0);
	// A route of the prefix that carries neighbour discovery's proxy record
	// is the one the request is about; discovery hears of it.
	bool ndproxy = false;
	if (rtb->rtb_af == 28 && req->type <= 2 && rt_ndproxy_handler != nullptr) {
		struct rtentry *p = rtb->rtb_ops->rn_find(rtb, req->plen, req->prefix, req->type, req->owner,
		    RT_QUAL_NDPROXY, 0);
		if (p != nullptr && (p->rt_flags & RTF_NDPROXY) && p->rt_qual != nullptr &&
		    p->rt_qual->rq_key1 == RT_QUAL_NDPROXY) {
			old_rt = p;
			ndproxy = true;
		}
	}
	switch (op) {
	case RT_OP_DELETE:
		return request_delete(rtb, req, old_rt, ndproxy);
	case RT_OP_ADD:
	case RT_OP_CHANGE:
	case RT_OP_ADD_GET:
	case RT_OP_CHANGE_GET:
		return request_add(rtb, op, req, rpf_nh, old_rt, ndproxy, out, tag, members);
	default:
		return EOPNOTSUPP;
	}
}

// The next-hop layer finds or makes a daemon's unicast next hops here.
namespace {

// Families whose next hops keep the daemon's raw link-layer data: the
// family gets it as an address record {length, family, data}.
constexpr uint8_t AF_L2_RAW_A = 55, AF_L2_RAW_B = 63;

int tableless_nh(uint8_t af, struct rnh_unicast_args *a)
{
	*a->result = nullptr;
	struct iff_t *iff = iff_get_by_index(af, a->ifl_index);
	if (iff == nullptr)
		return ENOENT;
	if (unnamed_on_replica(iff, a->index))
		return EINVAL;
	if (rnh_is_replicated() && a->index != 0 && (*a->result = rnh_lookup_check(a->index)) != nullptr)
		return 0;
	return family_nh(nullptr, iff, RNH_UNICAST, a->req_flags, 0, nullptr, a->index, a->ifl_index, 0, nullptr, a->tag,
	    a->result);
}

int rt_nhfind_params(uint16_t tid, uint8_t af, struct rnh_unicast_args *a)
{
	struct rtb *rtb = af >= 1 && af <= RT_AF_MAX ? rt_table_get(af, tid) : nullptr;
	const struct rnh_req_t *r = a->req;
	uint8_t rec[256];
	const uint8_t *link_rec = nullptr;
	if ((af == AF_L2_RAW_A || af == AF_L2_RAW_B) && r != nullptr && r->rnh_req_raw != nullptr &&
	    r->rnh_req_raw_len != 0) {
		if (r->rnh_req_raw_len > 0xff - 2)
			return EINVAL;
		rec[0] = (uint8_t)(r->rnh_req_raw_len + 2);
		rec[1] = af;
		memcpy(rec + 2, r->rnh_req_raw, r->rnh_req_raw_len);
		link_rec = rec;
	}
	// A family that keeps no route table (the cross-connect's) makes the
	// next hops of its unit itself.
	if (rtb == nullptr && a->gateway == nullptr && a->ifl_index != 0 && af >= 1 && af <= RT_AF_MAX &&
	    rt_table_default[af] == nullptr)
		return tableless_nh(af, a);
	return nhfind(rtb, a->ifl_index, a->gateway, a->req_flags, a->index, 0, nullptr, a->result, link_rec);
}

void rt_nhfind_sysinit(void *)
{
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.rt_nhfind_params = rt_nhfind_params;
	rnh_kind_ops_register(&k);
}

} // namespace

SYSINIT(rt_nhfind, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rt_nhfind_sysinit, nullptr);
