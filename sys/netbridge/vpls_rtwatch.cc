// The VPLS route watcher: the label route of a pseudowire (keyed by the
// index of its pseudowire-facing unit) decides where the MACs learnt on
// that unit are sent; MAC routes of VPLS instances keep the counts of
// user-space learning.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/sys/endian.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t AF_MPLS_TABLE = 37;
constexpr uint32_t RTF_PSEUDOWIRE = 0x20;   // on label routes: keyed by a unit index
constexpr uint32_t RTF_LEARNT_REMOTE = 0x10;
constexpr uint32_t RTF_VXLAN = 0x1000000;     // with RTF_PSEUDOWIRE: a VXLAN endpoint unit's route
constexpr uint16_t TOKEN_PLEN = 25;
constexpr int OP_ADD = 1, OP_CHANGE = 2, OP_DELETE = 3;

void count(int i) { vpls_stat.c[i]++; }

// Falls back to a fixed text because the callers print the result with %s, which must not be
// handed a null pointer.
const char *err_text(int e)
{
	const char *t = sysabi::errno_text(e);
	return t != nullptr ? t : "Unknown error";
}

// Label operations that send over a pseudowire: push 1-5 labels, swap and push.
bool pushes_labels(const struct rnh_t *nh)
{
	if (nh == nullptr || !rnh_has_valid_tag(nh))
		return false;
	const uint8_t *tag = rnh_get_tag(nh);
	if (tag == nullptr)
		return false;
	// The operation byte alone decides. Operations 5, 8 and 9, like others not listed, answer
	// false, and the caller then ignores the route.
	switch (tag[RNH_TAG_OP]) {
	case 2: case 3: case 4: case 6: case 7: case 10: case 11: case 12: case 13: return true;
	default: return false;
	}
}

// The MACs learnt behind a unit whose route went.
void forget_learnt(struct iff_t *iff)
{
	// A table with its aux record has the unit's MACs deleted. A live table without one is counted
	// as an error; a table that is gone or already marked deleted is passed over silently.
	struct rtb *vt = rt_table_get(AF_VPLS, iff->iff_rtbid);
	if (vpls_rtb_aux_of(vt) != nullptr)
		(void)vpls_learn_iff_delete(iff);
	else if (vt != nullptr && !(vt->rtb_flags & RTBF_DELETED))
		count(vs_no_rtb_aux);
}

void pseudowire_route(struct rtb *rtb, int op, struct rtentry *rt)
{
	// A 32-bit key is the unit index in network order: bytes 00 00 01 02 give 258. Another key
	// length gives -1, and a key with the top bit set turns negative; like index 0, both fail the
	// test below and count as no family.
	int32_t ifl_index = rt->rt_plen == 32 ? (int32_t)be32dec(rt_key(rt)) : -1;
	// Tested before anything is counted or logged, so ordinary label routes leave no trace. It
	// applies to deletes too: the route's next hop must still resolve to a pushing one for the
	// teardown below to run.
	if (!pushes_labels(rt_get_final_nexthop(rt, 1, 0, rtb, 0)))
		return;
	struct iff_t *iff = ifl_index > 0 ? vpls_iff_of_index((uint32_t)ifl_index) : nullptr;
	if (iff == nullptr) {
		count(vs_no_iff);
		return;
	}
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup((uint32_t)ifl_index);
	if (aux == nullptr) {
		log(LOG_ERR, "%s(): could not find iff-aux data when processing route\n", "vpls_route_watcher");
		return;
	}
	if (aux->viff_not_ve) {
		log(LOG_ERR, "%s(): processing route with non-VE ifl\n", "vpls_route_watcher");
		return;
	}
	if (op == OP_ADD || op == OP_CHANGE) {
		// The next hop goes on the unit first; if that fails, the token route, learnt MACs and IRB
		// are left as they were. The token call is then made with 1 for an add, or with 2 for a
		// change, falling back to 1 on ENOENT.
		if (vpls_iff_set_interface_nh(aux, rt->rt_nh, rt->rt_flags) != 0) {
			log(LOG_ERR, "%s:Failed to set rnh for ifl %d\n", "vpls_route_watcher", (int)ifl_index);
			return;
		}
		// the port's token now leads over the new pseudowire
		if (op == OP_ADD || vpls_if_aux_token_ucast_rt_op(iff, 2) == ENOENT)
			(void)vpls_if_aux_token_ucast_rt_op(iff, 1);
		// Only a change repoints MACs already learnt, and not where the instance has hardware
		// learning. The two returns here also skip the IRB and membership reports below; a missing
		// instance record is only counted.
		if (op == OP_CHANGE) {
			struct rtb *vt = rt_table_get(AF_VPLS, iff->iff_rtbid);
			if (vt == nullptr) {
				count(vs_no_rtb);
				return;
			}
			if (iff->iff_ifl == nullptr) {
				count(vs_no_ifl);
				return;
			}
			struct vpls_rtb_aux *ra = vpls_rtb_aux_of(vt);
			if (ra == nullptr)
				count(vs_no_rtb_aux);
			else if (!(ra->rtb_vpls_flags & RTB_VPLS_HW_LEARNING))
				(void)vpls_change_iff_learnt_routes(aux, rt->rt_nh, rt->rt_flags);
		}
		irb_mpls_route_watcher(aux, op);
		if (iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev == get_lsi_ifd())
			(void)lsi_report_membership_change(iff->iff_ifl, op);
		else if (iff->iff_ifl != nullptr && vt_unit(iff->iff_ifl) != nullptr)
			(void)vpn_tun_report_membership_change(iff->iff_ifl, op);
		return;
	}
	// delete: the MACs learnt over the pseudowire go with it
	if (int e = vpls_if_aux_token_ucast_rt_op(iff, 3))
		log(LOG_ERR, "%s:(): error %s while deleting token unicast CE route for ifl %d\n", "vpls_route_watcher",
		    err_text(e), (int)ifl_index);
	// IRB hears of the delete before the next hop is cleared, and of an add or change after it is
	// set. If clearing fails, the learnt MACs stay.
	irb_mpls_route_watcher(aux, op);
	if (vpls_iff_set_interface_nh(aux, nullptr, 0) != 0) {
		log(LOG_ERR, "%s:Failed to set NULL for ifl %d\n", "vpls_route_watcher", (int)ifl_index);
		return;
	}
	forget_learnt(iff);
}

// A VXLAN tunnel endpoint's route in a VPLS table: the MACs learnt behind
// the endpoint unit it names go where it goes.
void vxlan_route(int op, struct rtentry *rt)
{
	// Unlike a label route, the unit comes from the route's owner field, not from its key.
	const uint32_t ifl_index = rt->rt_owner;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	if (ifl == nullptr || ifl->ifl_linktype != VPLS_IFL_LT_VTEP) {
		log(LOG_ERR, "%s(): IFL %d is not a VTEP IFL when processing vxlan route\n", "vpls_route_watcher",
		    (int)ifl_index);
		return;
	}
	struct iff_t *iff = iff_find(ifl, AF_VPLS);
	if (iff == nullptr) {
		count(vs_no_iff);
		return;
	}
	if (vpls_iff_aux_lookup(ifl_index) == nullptr) {
		log(LOG_ERR, "%s(): could not find iff-aux data when processing vxlan route\n", "vpls_route_watcher");
		return;
	}
	if (op == OP_ADD || op == OP_CHANGE) {
		if (vpls_iff_set_vtep_venh(ifl_index, rt->rt_nh) != 0) {
			log(LOG_ERR, "%s:Failed to set rnh for ifl %d - vxlan\n", "vpls_route_watcher", (int)ifl_index);
			return;
		}
		if (op == OP_ADD || vpls_if_aux_token_ucast_rt_op(iff, 2) == ENOENT)
			(void)vpls_if_aux_token_ucast_rt_op(iff, 1);
		// Nothing here repoints learnt MAC routes or tells IRB, unlike a change of a label route.
		return;
	}
	// A failure here is only logged; the next hop and the learnt MACs still go.
	if (int e = vpls_if_aux_token_ucast_rt_op(iff, 3))
		log(LOG_ERR, "%s:(): error %s while deleting token unicast CE route for ifl %d - vxlan\n",
		    "vpls_route_watcher", err_text(e), (int)ifl_index);
	if (vpls_iff_set_vtep_venh(ifl_index, nullptr) != 0) {
		log(LOG_ERR, "%s:Failed to set NULL for ifl %d - vxlan\n", "vpls_route_watcher", (int)ifl_index);
		return;
	}
	forget_learnt(iff);
}

} // namespace

// With user-space learning every MAC route counts on its unit's family.
void vpls_mac_learn_watcher(int op, struct rtentry *rt, struct rtentry *old_rt)
{
	if (!vpls_user_learning_on)
		return;
	struct vpls_iff_aux *now = vpls_iff_aux_lookup(rt->rt_owner);
	if (op == OP_ADD && now != nullptr)
		now->viff_num_user_learnt++;
	else if (op == OP_DELETE && now != nullptr)
		now->viff_num_user_learnt--;
	else if (op == OP_CHANGE && old_rt != nullptr && old_rt->rt_owner != rt->rt_owner) {
		// A move takes one from the old unit and gives one to the new: counts of 5 and 2 become 4
		// and 3. A side without an aux record is skipped, and a change that keeps the owner counts
		// nothing.
		if (struct vpls_iff_aux *was = vpls_iff_aux_lookup(old_rt->rt_owner))
			was->viff_num_user_learnt--;
		if (now != nullptr)
			now->viff_num_user_learnt++;
	}
}

// Moves one learnt address to another next hop. An entry without a route, or whose table can't be
// found, is left alone and returns 0.
int change_learn_l2addr(struct vpls_learnt_addr *le, struct rnh_t *nh, uint32_t flags)
{
	struct rtentry *rt = le->le_rt;
	if (rt == nullptr)
		return 0;
	struct rtb *rtb = rt_table_get(AF_VPLS, rt->rt_table_id);
	if (rtb == nullptr) {
		// The route's own table id found nothing, so the table of the learning unit's family is
		// tried.
		struct iff_t *iff = vpls_iff_of_index(le->le_ifl_index);
		rtb = iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtbid) : nullptr;
	}
	if (rtb == nullptr)
		return 0;
	// Set before the next hops are compared, so a change of this flag alone still reaches the
	// route. It also stands if the change of next hop then fails.
	if (flags & RTF_LEARNT_REMOTE)
		rt->rt_flags |= RTF_LEARNT_REMOTE;
	else
		rt->rt_flags &= ~RTF_LEARNT_REMOTE;
	if (rt->rt_nh == nh)
		return 0;
	struct rtentry *changed = rt_change(rtb, rt, nh);
	if (changed == nullptr)
		return ENOMEM;
	// The entry must follow the route that rt_change returned, as it may not be the one passed in.
	// On failure the old pointer is kept.
	le->le_rt = changed;
	return 0;
}

// One failure doesn't stop the walk: if the second of three addresses gives ENOMEM, the third is
// still moved and ENOMEM is returned. With several failures the last one is reported.
int vpls_change_iff_learnt_routes(struct vpls_iff_aux *aux, struct rnh_t *nh, uint32_t flags)
{
	int error = 0;
	for (struct vpls_learnt_addr *le = aux->viff_learnt_first; le != nullptr; le = le->le_next)
		if (int e = change_learn_l2addr(le, nh, flags))
			error = e;
	return error;
}

void vpls_route_watcher(void *, struct rtb *rtb, int op, struct rtentry *rt, struct rtentry *old_rt, const uint8_t *)
{
	if (op < OP_ADD || op > OP_DELETE) {
		log(LOG_ERR, "%s(): Unhandled op %u\n", "vpls_route_watcher", (unsigned)op);
		return;
	}
	if (rtb == nullptr || rt == nullptr)
		return;
	if (rtb->rtb_af == AF_MPLS_TABLE && (rt->rt_flags & RTF_PSEUDOWIRE)) {
		pseudowire_route(rtb, op, rt);
		return;
	}
	// Both bits are needed. A VPLS route with only the pseudowire bit falls through to the next
	// test and is dropped there, along with token routes, so that neither is counted as a MAC.
	if (rtb->rtb_af == AF_VPLS && (rt->rt_flags & RTF_PSEUDOWIRE) && (rt->rt_flags & RTF_VXLAN)) {
		vxlan_route(op, rt);
		return;
	}
	if (rtb->rtb_af != AF_VPLS || (rt->rt_flags & RTF_PSEUDOWIRE) || rt->rt_plen == TOKEN_PLEN)
		return;
	// a MAC route: IRB follows its neighbours' moves, learning its counts
	irb_route_watcher(op, rt);
	vpls_mac_learn_watcher(op, rt, old_rt);
}
