// Reverse-path information of routes: for a route out of a unit whose
// family asks for reverse-path checks, the interface-list next hop of the
// RPF list that holds that unit, as the route's rt_nhiflist. On a replica
// the list and its next hop take the master's indexes.
//
// Locks: none (routing-socket and interface-configuration paths, Giant).
#include "sys/net/iflist.h"
#include "sys/net/rnh_iflt.h"
#include "sys/net/route.h"
#include "sys/sys/errno.h"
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

void rt_rpf_info_update_work(int op, struct rtentry *rt, uint8_t af, int notify, void *)
{
	struct rtb *rtb = rt_table_get(af, rt->rt_table_id);
	if (rtb == nullptr)
		return;
	if (op == 3) {
		struct rnh_t *nh = rt->rt_nhiflist;
		rt->rt_nhiflist = nullptr;
		if (nh != nullptr)
			rnh_ref_drop(nh);
	} else if (rt->rt_nhiflist == nullptr) {
		build(rtb, rt);
	}
	if (!notify)
		return;
	if (iff_get_by_index(af, rt->rt_owner) == nullptr)
		return;
	rt_report(RT_OP_CHANGE, rtb, rt, rt);
	if (rt_rts_hooks.rt_ifstate_change)
		rt_rts_hooks.rt_ifstate_change(rt, rt, 0);
}

void rt_rpf_info_update(int op, struct rtentry *rt, uint8_t af, int notify)
{
	rt_rpf_info_update_work(op, rt, af, notify, nullptr);
}
