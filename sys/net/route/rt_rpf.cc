// Reverse-path information of routes: for a route out of a unit whose
// family asks for reverse-path checks, the interface-list next hop of the
// RPF list that holds that unit, as the route's rt_nhiflist. On a replica
// the list and its next hop take the master's indexes.
//
// Locks: none (routing-socket and interface-configuration paths, Giant).
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh_iflt.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Request types whose additional information carries the two indexes,
// and where: {type, list entry}; the next-hop list index follows it.
struct addi_place {
	uint8_t type;
	uint32_t entry;
};
constexpr addi_place PLACES[] = { { 7, 3 }, { 8, 4 }, { 2, 4 } };

void build(struct rtb *rtb, struct rtentry *rt)
{
	uint32_t key = rt->rt_owner;
	uint32_t li, ni;
	rt_rpf_get_ifle_nhlist_index(rt, &li, &ni);
	bool rep = rnh_is_replicated();
	if (rep && li == 0 && ni == 0) {
		log(LOG_ERR, "%s:Backup could not install RPF check for ifindex=%d, Got ifle_index 0 nhlist_index 0 \n",
		    "rt_rpf_info_update_work", (int)key);
		return;
	}
	struct iflist *l = nullptr;
	int e = iflt_find(nullptr, &key, 1, nullptr, IFLT_RPF, &l, li);
	if (e != 0) {
		log(LOG_ERR, "%s:iflt_find failed for ifindex=%d, ifle_index=%d err = %d\n", "rt_rpf_info_update_work",
		    (int)key, (int)li, e);
		return;
	}
	struct rnh_t *nh = nullptr;
	e = iflt_nhrequest(ni, 1, l, &nh, rtb->rtb_lrid);
	if (rep && (li == 0 || ni == 0))
		log(LOG_INFO, "%s: Replicate got iflist %d nhlist %d  allocated iflist %d nhlist %d caller %#lx\n",
		    "rt_rpf_info_update_work", (int)li, (int)ni, (int)l->index, nh != nullptr ? (int)nh->rnh_index : 0,
		    (unsigned long)(uintptr_t)__builtin_return_address(0));
	uint32_t list_index = l->index;
	iflt_free(l, IFLT_RPF);   // the find's reference; the next hop holds its own
	if (e != 0 || nh == nullptr) {
		log(LOG_ERR, "%s:iflt_nhrequest failed for ifindex=%d, ifle_index=%d, nhlist_index=%d err=%d\n",
		    "rt_rpf_info_update_work", (int)key, (int)list_index, (int)ni, e);
		return;
	}
	rnh_ref_take(nh);
	rt->rt_nhiflist = nh;
}

} // namespace

void rt_rpf_get_ifle_nhlist_index(const struct rtentry *, uint32_t *list_index, uint32_t *nhlist_index)
{
	*list_index = 0;
	*nhlist_index = 0;
	struct rnh_rtcb *cb = rnh_addi_request();
	if (cb == nullptr)
		return;
	for (const addi_place &p : PLACES) {
		if (cb->rtcb_type != p.type)
			continue;
		if (cb->rtcb_addi == nullptr)
			panic("assertion \"addi && current_rtcb->rtcb_type == %d\" failed", (int)p.type);
		*list_index = cb->rtcb_addi[p.entry].value;
		*nhlist_index = cb->rtcb_addi[p.entry + 1].value;
		return;
	}
	log(LOG_DEBUG, "%s: Came in %d context, returning iflist, nhlist as 0\n", "rt_rpf_get_ifle_nhlist_index",
	    (int)cb->rtcb_type);
}

void (*rt_rpf_delay_unref)(void *ifstate, struct rnh_t *nh);

namespace {

struct dep_walk {
	struct rtentry *start;
	int op;
	void *ifstate;
};

void rt_rpf_info_update_if_rt(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct dep_walk *>(arg);
	if (rt == w->start || rt->rt_nh == nullptr || rt->rt_nh->rnh_iff == nullptr)
		return;
	rt_rpf_info_update_work(w->op, rt, rt->rt_nh->rnh_iff->iff_af, 1, w->ifstate);
}

} // namespace

void rt_rpf_info_update_work(int op, struct rtentry *rt, uint8_t af, int notify, void *ifstate)
{
	struct rtb *rtb = rt_table_get(af, rt->rt_table_id);
	if (rtb == nullptr)
		return;
	if (op == 3) {
		// Only an interface list is the reverse-path one: an IRB
		// multicast route's waiting indirect next hop is not its to drop.
		struct rnh_t *nh = rt->rt_nhiflist;
		if (nh != nullptr && nh->rnh_type != RNH_IFLIST)
			nh = nullptr;
		else
			rt->rt_nhiflist = nullptr;
		// With the family's record the reference goes once every client
		// has read the change; without it at once.
		if (nh != nullptr && ifstate != nullptr && rt_rpf_delay_unref != nullptr)
			rt_rpf_delay_unref(ifstate, nh);
		else if (nh != nullptr)
			rnh_ref_drop(nh);
	} else if (rt->rt_nhiflist == nullptr) {
		build(rtb, rt);
	}
	if (!notify)
		return;
	if (iff_get_by_index(af, rt->rt_owner) == nullptr)
		return;
	// The interface routes beneath it that the same unit owns follow it.
	struct dep_walk w = {rt, op, ifstate};
	if (rtb->rtb_ops != nullptr && rtb->rtb_ops->rn_walk != nullptr)
		rtb->rtb_ops->rn_walk(rtb, rt, RN_WALK_IF, rt->rt_owner, 0, rt_rpf_info_update_if_rt, &w, 0);
	rt_report(RT_OP_CHANGE, rtb, rt, rt);
	rt_rts_hooks.rt_ifstate_change(rt, rt, 0);
}

void rt_rpf_info_update(int op, struct rtentry *rt, uint8_t af, int notify)
{
	void *ifstate = nullptr;
	if (op == 3) {
		struct iff_t *iff = iff_get_by_index(af, rt->rt_owner);
		ifstate = iff != nullptr ? iff->iff_ifstate : nullptr;
	}
	rt_rpf_info_update_work(op, rt, af, notify, ifstate);
}

namespace {

// The unit's interface routes, counted, then gathered: the updates report
// and may walk the table themselves.
struct unit_walk {
	uint32_t owner;
	struct rtentry **found;
	uint32_t n, cap;
};

void collect_unit_route(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct unit_walk *>(arg);
	if (rt->rt_owner != w->owner)
		return;
	if (w->found != nullptr && w->n < w->cap)
		w->found[w->n] = rt;
	w->n++;
}

} // namespace

int iff_rpfcheck(int event, struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || (event != 1 && event != 2 && event != 3))
		return EINVAL;
	uint8_t af = iff->iff_af;
	struct rtb *rtb = rt_table_get(af, iff->iff_rtbid);
	if (rtb == nullptr || rtb->rtb_ops == nullptr || rtb->rtb_ops->rn_walk == nullptr)
		return 0;
	struct unit_walk w = {iff->iff_ifl->ifl_index, nullptr, 0, 0};
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_IF, w.owner, 0, collect_unit_route, &w, 0);
	if (w.n == 0)
		return 0;
	w.cap = w.n;
	w.n = 0;
	w.found = static_cast<struct rtentry **>(malloc(w.cap * sizeof(struct rtentry *), M_TEMP, M_WAITOK));
	rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_IF, w.owner, 0, collect_unit_route, &w, 0);
	uint32_t n = w.n < w.cap ? w.n : w.cap;
	// A refresh builds what is missing, as a registration does.
	int op = event == 3 ? 3 : 1;
	for (uint32_t i = 0; i < n; i++)
		rt_rpf_info_update(op, w.found[i], af, 1);
	free(w.found, M_TEMP);
	return 0;
}

namespace {

void rpfcheck_hook(struct iff_t *iff, int event) { (void)iff_rpfcheck(event, iff); }

void rt_rpf_sysinit(void *)
{
	if_req_svcs.iff_rpfcheck = rpfcheck_hook;
}

} // namespace

SYSINIT(rt_rpf, SI_SUB_CONFIGURE, SI_ORDER_ANY, rt_rpf_sysinit, nullptr);
