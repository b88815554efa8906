// Resolve next hops: made for subnet routes by interface-address code
// and by daemons' route requests, asked for a destination by the packet
// path or by a forwarding engine, replaced on the host route when the
// resolver installs the real next hop, and deleted with their route.
#include "sys/net/route/rtresolve.h"

#include "sys/net/if/hw_token.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"

uint32_t rtr_stats[RTR_STAT_WORDS];        // Giant
unsigned int rtr_resolve_cnt;              // Giant
unsigned int rtr_hold_discard;             // Giant
namespace {
// Empty defaults, so rtr_clone_change and rtr_route_free can call through the table without
// testing a slot.
void rtr_no_resolved(struct rtentry *, struct rnh_t *, struct rnh_t *, uint32_t) {}
void rtr_no_route_gone(struct rtentry *) {}
} // namespace
struct rtr_rts_ops rtr_rts_hooks = {rtr_no_resolved, rtr_no_route_gone};

SYSCTL_UINT(_net, OID_AUTO, rtr_resolve_cnt, CTLFLAG_RD, &rtr_resolve_cnt, 0, "get resolve count");
SYSCTL_UINT(_net, OID_AUTO, rtr_hold_discard, CTLFLAG_RD, &rtr_hold_discard, 0, "get hold nh drop");

namespace {

constexpr uint16_t RTR_NHREQ_FLAGS = 4;    // released with its last route
constexpr uint8_t RTR_DEFAULT_HOLD_TIME = 10;

// Its address also marks the record: rtr_of accepts a next hop only when this is its output
// function. The caller's flags are replaced by 0, so rtr_output searches the table before it asks
// the resolver.
int resolve_output(struct rnh_t *nh, void *m, int flags)
{
	return rtr_output(nh, m, 0);
}

// The first match wins: family 55 in table 36735 is private even when the interface is also
// flagged chassis-local.
int scope_of(const struct iff_t *iff)
{
	if (iff->iff_kflags & IFF_KF_PRIVATE)
		return RNH_SCOPE_PRIVATE;
	if (iff->iff_af == 55 &&
	    (iff->iff_rtbid == 1 || iff->iff_rtbid == 2 || iff->iff_rtbid == 36735 || iff->iff_rtbid == 36736))
		return RNH_SCOPE_PRIVATE;
	if (iff->iff_kflags & IFF_KF_CHASSIS_LOCAL)
		return RNH_SCOPE_CHASSIS_LOCAL;
	return RNH_SCOPE_PUBLIC;
}

// Bytes 20 00 05 0a (hex) give a host length of 32, five queued packets and ten seconds.
struct rtr_parameters params_of(const uint8_t *p)
{
	struct rtr_parameters r;
	r.plen = le16dec(p);
	r.hold_max = p[2];
	r.hold_time = p[3];
	return r;
}

// Also tests the allocation slot, so that rtr_add can call it directly after a true result.
bool needs_hw_token(struct rnh_t *nh)
{
	return hw_token_procs != nullptr && hw_token_procs->rnh_needs_hw_token != nullptr &&
	    hw_token_procs->rnh_needs_hw_token(nh) != 0 && hw_token_procs->rnh_uc_alloc_hw_token != nullptr;
}

} // namespace

struct rnh_resolve_t *rtr_of(struct rnh_t *nh)
{
	// Only records made here: other code may set the kind on a plain record.
	return nh != nullptr && nh->rnh_type == RNH_RESOLVE && nh->rnh_output == resolve_output
	    ? reinterpret_cast<struct rnh_resolve_t *>(nh)
	    : nullptr;
}

struct rnh_hold_t *rtr_hold_of(struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_type == RNH_HOLD && nh->rnh_output == rtr_hold_output
	    ? reinterpret_cast<struct rnh_hold_t *>(nh)
	    : nullptr;
}

// Looks at the first byte only, whatever the family, so an IPv6 key starting with ff counts too.
// The result only selects which events reach rtr_stats; it does not steer forwarding.
bool rtr_key_is_mcast(const uint8_t *key)
{
	return key != nullptr && ((key[0] >= 224 && key[0] <= 239) || key[0] == 255);
}

// Shared by rtr_nhrequest and rtr_add. The address is kept as a pointer, not copied here. The kind
// word is built after a zero hold time has been replaced: length 32, limit 5 and time 0 become
// 0x0a050020.
struct rnh_t *rtr_nhalloc(struct rtb *rtb, struct iff_t *iff, const uint8_t *addr, uint32_t index, uint16_t flags,
    const uint8_t *params, rtr_resolver_t resolver, void *udata)
{
	if (rtb == nullptr || iff == nullptr || params == nullptr)
		return nullptr;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_resolve_t), index, scope_of(iff));
	if (nh == nullptr)
		return nullptr;
	auto *r = reinterpret_cast<struct rnh_resolve_t *>(nh);
	r->rtr_params = params_of(params);
	// A hold that expires at once would make every resolution in vain.
	if (r->rtr_params.hold_time == 0)
		r->rtr_params.hold_time = RTR_DEFAULT_HOLD_TIME;
	r->rtr_resolver = resolver;
	r->rtr_udata = udata;
	r->rtr_rtb = rtb;
	nh->rnh_output = resolve_output;
	nh->rnh_iff = iff;
	nh->rnh_llinfo = const_cast<uint8_t *>(addr);
	nh->rnh_type = RNH_RESOLVE;
	nh->rnh_rtb_index = rtb->rtb_id;
	nh->rnh_flags = flags;
	// The download's view of the parameters: host prefix length first.
	nh->rnh_kind_words[0] = (uint32_t)r->rtr_params.plen | (uint32_t)r->rtr_params.hold_max << 16 |
	    (uint32_t)r->rtr_params.hold_time << 24;
	rnh_mark_pfe(nh);
	rnh_attach(nh);
	return nh;
}

// Makes the next hop alone; the caller adds the route. The host length must exceed the subnet's
// and fit the family: a /24 with host length 32 passes, with 24 it gets EINVAL. On an error *out
// stays null.
int rtr_nhrequest(struct rtb *rtb, uint16_t plen, uint32_t, uint8_t kind, uint32_t, uint32_t, uint32_t index,
    uint8_t sel, const void *params, struct rnh_t **out)
{
	*out = nullptr;
	const auto *blk = static_cast<const struct rtr_param_block *>(params);
	if (sel != 2 || blk == nullptr || params_of(blk->params).plen <= plen || params_of(blk->params).plen > rtb_max_plen(rtb))
		return EINVAL;
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	struct iff_t *iff = l != nullptr ? iff_find(l, rtb->rtb_af) : nullptr;
	if (iff == nullptr)
		return ENOPROTOOPT;
	// A replicated request that names an index already in use by the same kind and table gets that
	// record back, with no second allocation and no further table reference.
	if (rnh_is_replicated() && index != 0) {
		struct rnh_t *nh = rnh_lookup_check(index);
		if (nh != nullptr && nh->rnh_type == kind && nh->rnh_rtb_index == rtb->rtb_id) {
			*out = nh;
			return 0;
		}
	}
	struct rnh_t *nh = rtr_nhalloc(rtb, iff, nullptr, index, RTR_NHREQ_FLAGS, blk->params, blk->resolver, blk->udata);
	if (nh == nullptr)
		return ENOMEM;
	// The flag records that this next hop holds a table reference. Table 0 gets neither the
	// reference nor the flag.
	if (rtb->rtb_id != 0) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	*out = nh;
	return 0;
}

// Makes the next hop and its route in one step and returns the route, or null with nothing left
// allocated.
struct rtentry *rtr_add(struct rtb *rtb, uint16_t plen, const uint8_t *key, uint8_t type, uint32_t ifl_index,
    uint16_t flags, const uint8_t *addr, const uint8_t *params, rtr_resolver_t resolver, void *udata)
{
	if (rtb == nullptr || params == nullptr || rtb->rtb_af < 1 || rtb->rtb_af > RT_AF_MAX)
		return nullptr;
	struct iff_t *iff = iff_get_by_index(rtb->rtb_af, ifl_index);
	if (iff == nullptr)
		return nullptr;
	// A caller must have checked the lengths: what rtr_nhrequest refuses with EINVAL stops the
	// system here.
	if (params_of(params).plen <= plen)
		panic("rtr_add parameter plen");
	uint32_t index = 0;
	struct rnh_rtcb *cb = rnh_current_rtcb();
	if (rnh_is_replicated() && cb != nullptr && cb->rtcb_addi != nullptr) {
		if (cb->rtcb_type != 8)
			panic("assertion \"addi && current_rtcb->rtcb_type == 8\" failed");
		index = cb->rtcb_addi[ADDI_NHINDEX_FIRST].value;
	} else {
		// An address request: the subnet's next hop is the address's first.
		index = ifa_addi_nhindex(IFA_NH_DEST);
	}
	struct rnh_t *nh = rtr_nhalloc(rtb, iff, addr, index, flags, params, resolver, udata);
	if (nh == nullptr)
		return nullptr;
	struct rtentry *rt = rt_add(rtb, plen, key, 0, type, ifl_index, 0, nh, nullptr);
	// The next hop has no route yet, so it is freed directly.
	if (rt == nullptr) {
		rnh_free(nh);
		return nullptr;
	}
	nh->rnh_rt = rt;
	// Next hops without flag 4 are announced to all clients here and detached explicitly in
	// rtr_delete; flagged ones leave with their last route.
	if (!(flags & RTR_NHREQ_FLAGS))
		rnh_selective_change(nh, ifstate_all_clients_mask);
	// A failed token allocation does not fail the route. rnh_hw_id is then left as it was, and
	// rtr_delete gives back only a nonzero one.
	uint32_t token = 0;
	if (needs_hw_token(nh) && hw_token_procs->rnh_uc_alloc_hw_token(nh, &token, 0) == 0)
		nh->rnh_hw_id = token;
	return rt;
}

// The lookup without a packet, as opposed to rtr_output. It returns the route that now covers the
// key, the resolver's own result, or the host route of a new hold. Null means a wrong length, no
// route, a refusing resolver or no hold.
struct rtentry *rtr_resolve(struct rnh_t *rnh, const uint8_t *key, uint16_t plen, uint32_t in_unit)
{
	struct rnh_resolve_t *r = rtr_of(rnh);
	if (r == nullptr || key == nullptr)
		return nullptr;
	bool mc = rtr_key_is_mcast(key);
	if (plen != r->rtr_params.plen) {
		if (mc)
			rtr_stats[RTR_STAT_BAD_PLEN]++;
		return nullptr;
	}
	struct rtb *rtb = r->rtr_rtb;
	struct rtentry *rt = rtb->rtb_ops->rn_match(rtb, RN_MATCH_FWD, plen, key, 0);
	if (rt == nullptr) {
		if (mc)
			rtr_stats[RTR_STAT_NO_ROUTE]++;
		return nullptr;
	}
	if (rt->rt_nh != rnh)
		return rt;   // a host route (held or resolved) or a more specific route
	struct rtentry *res = nullptr;
	// Any errno ends the attempt before a hold is made, and the attempt is not counted in
	// rtr_resolve_cnt.
	if (r->rtr_resolver != nullptr && r->rtr_resolver(r->rtr_udata, rnh, in_unit, plen, key, &res) != 0)
		return nullptr;
	rtr_resolve_cnt++;
	if (res != nullptr)
		return res;
	// With no packet the hold starts with an empty queue; later packets reach it through
	// rtr_hold_output.
	struct rnh_hold_t *h = rtr_hold_create(r, key, in_unit, nullptr);
	return h != nullptr ? h->hold_rt : nullptr;
}

// Reached through rtr_data, which rtr_hold_create passes with each host route. Returns 0 when the
// route is not over a hold, 1 when the hold stays, and 2 when the host route and its hold have
// been removed in favour of nh.
int rtr_clone_change(struct rtb *rtb, int, struct rtentry *host_rt, struct rnh_t *nh)
{
	struct rnh_hold_t *h = rtr_hold_of(host_rt->rt_nh);
	if (h == nullptr)
		return 0;
	// Wiring the host route while it is made, or a covering resolve route.
	if (h->hold_rt != host_rt || (nh != nullptr && nh->rnh_type == RNH_RESOLVE))
		return 1;
	if (rtr_key_is_mcast(rt_key(host_rt)))
		rtr_stats[RTR_STAT_REPLACED]++;
	// Runs before the deletion below, because the hook is handed both the host route and the hold.
	if (nh != nullptr)
		rtr_rts_hooks.resolved(host_rt, &h->common, nh, h->hold_rnh->common.rnh_index);
	// Cleared before rt_delete: a nested call for this route then fails the hold_rt test above and
	// returns 1 instead of releasing the hold twice.
	h->hold_rt = nullptr;
	rt_delete(rtb, host_rt);
	rtr_timeout_unlink(h);
	// Queued packets leave through nh in arrival order; with a null nh they are dropped and
	// counted.
	rtr_hold_release(h, nh);
	return 2;
}

// Routes over other next hops are simply deleted. For a resolve route the holds go first, then the
// route, then the hardware token.
void rtr_delete(struct rtb *rtb, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	if (rtr_of(nh) == nullptr) {
		if (rt != nullptr)
			rt_delete(rtb, rt);
		return;
	}
	uint16_t flags = nh->rnh_flags;
	// Keeps the record alive past rt_delete, since the token release and the detach below still
	// use it.
	rnh_ref_take(nh);
	rtr_holds_flush(rtr_of(nh));
	rt_delete(rtb, rt);
	if (nh->rnh_hw_id != 0 && hw_token_procs != nullptr && hw_token_procs->rnh_uc_free_hw_token != nullptr) {
		hw_token_procs->rnh_uc_free_hw_token(nh);
		nh->rnh_hw_id = 0;
	}
	if (!(flags & RTR_NHREQ_FLAGS))
		rnh_detach(nh);
	rnh_ref_drop(nh);
}

// Does not delete the route itself; it only clears what depends on it and tells the resolver.
void rtr_user_delete(struct rtentry *rt)
{
	struct rnh_resolve_t *r = rtr_of(rt != nullptr ? rt->rt_nh : nullptr);
	if (r == nullptr)
		return;
	// The route goes or is replaced: its holds go first.
	rtr_holds_flush(r);
	// Both the key and the result pointer are null here, so a resolver has to test the key before
	// it uses either.
	if (r->rtr_resolver != nullptr)
		r->rtr_resolver(r->rtr_udata, &r->common, null_ifl_idx, 0, nullptr, nullptr);
}

// The resolver stays in place and from then on is called with null user data. Without replication
// nothing changes.
void rtr_detach_nh_ident(struct rtentry *rt)
{
	struct rnh_resolve_t *r = rtr_of(rt != nullptr ? rt->rt_nh : nullptr);
	if (r != nullptr && rnh_is_replicated())
		r->rtr_udata = nullptr;
}

void rtr_route_free(struct rtentry *rt)
{
	rtr_rts_hooks.route_gone(rt);
}
