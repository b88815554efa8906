// The VPLS instances' lists of active families with the callbacks that
// hear of them, and the bridge tag or VXLAN VLAN insertion that
// an instance, a family or an IRB unit's bridge domain carries.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/net/tree/itable.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Keeps, for each VPLS instance, a linked list of its families and tells registered callbacks
// about changes to it; separate lookups find the tag data that applies. A family reaches its list
// through iff_rtbid, the routing table and that table's aux record, and a non-null viff_rtb_prevp
// marks it as linked. Adds and deletes change the list first and then run through one shared
// callback table.
struct ifl_record_cb {
	vpls_ifl_record_cb_t fn;
	void *arg;
};
// Filled only by loadable modules.
struct ifl_record_cb virc_data[VPLS_IFL_RECORD_CB_SLOTS];

} // namespace

// Matches by fn alone, so a second add with a different arg gets EEXIST and a delete ignores arg.
// A delete with a null fn ends in ENOENT.
int vpls_register_ifl_record_cb(vpls_ifl_record_cb_t fn, void *arg, int op)
{
	if (op != VPLS_AUX_ADD && op != VPLS_AUX_DELETE)
		return EINVAL;
	int at = -1, free_slot = -1;
	for (int i = 0; i < VPLS_IFL_RECORD_CB_SLOTS; i++) {
		if (virc_data[i].fn == fn && fn != nullptr)
			at = i;
		else if (virc_data[i].fn == nullptr)
			free_slot = i;   // the highest free one
	}
	if (op == VPLS_AUX_DELETE) {
		if (at < 0)
			return ENOENT;
		virc_data[at] = {};
		return 0;
	}
	if (fn == nullptr)
		return EINVAL;
	if (at >= 0)
		return EEXIST;
	if (free_slot < 0)
		return ENOMEM;
	// Slots fill from the top: with four empty ones the first callback lands in 3 and the second
	// in 2, while the notifying loop runs upwards, so the later one is called first.
	virc_data[free_slot] = { fn, arg };
	return 0;
}

void vpls_iff_aux_rtb_list_update(struct vpls_iff_aux *aux, int op)
{
	struct iff_t *iff = aux->viff_iff;
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_VPLS, iff->iff_rtbid) : nullptr;
	struct vpls_rtb_aux *ra = vpls_rtb_aux_of(rtb);
	// A daemon may name an instance that is not there (yet): such a family
	// is on no list, which is no reason to stop the system.
	if (ra == nullptr) {
		if (op == VPLS_AUX_ADD)
			log(LOG_ERR, "%s: no VPLS instance %u for ifl index %u\n", "vpls_iff_aux_rtb_list_update",
			    iff != nullptr ? (unsigned)iff->iff_rtbid : 0u, (unsigned)aux->viff_ifl_index);
		if (op == VPLS_AUX_ADD || op == VPLS_AUX_DELETE)
			return;
	}
	switch (op) {
	case VPLS_AUX_ADD:
		// Already linked: linking it again would cut the list behind it.
		if (aux->viff_rtb_prevp != nullptr)
			return;
		aux->viff_rtb_next = nullptr;
		aux->viff_rtb_prevp = ra->rtb_vpls_ifl_lastp;
		*ra->rtb_vpls_ifl_lastp = aux;
		ra->rtb_vpls_ifl_lastp = &aux->viff_rtb_next;
		break;
	case VPLS_AUX_DELETE:
		if (aux->viff_rtb_prevp == nullptr)
			return;
		// viff_rtb_prevp addresses whichever pointer leads here, so the head needs no special
		// case. With A then B, removing B moves the tail to &A->viff_rtb_next and then clears that
		// pointer.
		if (aux->viff_rtb_next != nullptr)
			aux->viff_rtb_next->viff_rtb_prevp = aux->viff_rtb_prevp;
		else
			ra->rtb_vpls_ifl_lastp = aux->viff_rtb_prevp;
		*aux->viff_rtb_prevp = aux->viff_rtb_next;
		aux->viff_rtb_next = nullptr;
		aux->viff_rtb_prevp = nullptr;
		break;
	default:
		log(LOG_ERR, "%s:Called with invalid op %d\n", "vpls_iff_aux_rtb_list_update", op);
		return;
	}
	// Reached only after a real change: on an add the family is already linked, on a delete
	// already unlinked.
	for (const struct ifl_record_cb &c : virc_data)
		if (c.fn != nullptr)
			c.fn(rtb, iff, op, c.arg);
}

// Returns -1 for an unknown instance, 1 when a nonzero result from fn ended the walk, and 0 at the
// end of the list.
int vpls_walk_rt_inst_ifls(uint16_t tid, int which, int (*fn)(struct ifl_t *, void *), void *arg)
{
	struct vpls_rtb_aux *ra = get_vpls_rtb_aux(tid);
	if (ra == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "Invalid rtb id %u; no such VPLS route table\n", (unsigned)tid);
		return -1;
	}
	for (struct vpls_iff_aux *a = ra->rtb_vpls_ifl_list, *next; a != nullptr && fn != nullptr; a = next) {
		next = a->viff_rtb_next;   // fn may take the family off the list
		const int want = a->viff_not_ve ? VPLS_WALK_CE : VPLS_WALK_VE;
		struct ifl_t *ifl = a->viff_iff != nullptr ? a->viff_iff->iff_ifl : nullptr;
		if ((which & want) && ifl != nullptr && fn(ifl, arg) != 0)
			return 1;
	}
	return 0;
}

const uint16_t *vpls_get_bridge_vtag_from_rtb(const struct rtb *rtb, int *kind)
{
	struct vpls_rtb_aux *a = vpls_rtb_aux_of(const_cast<struct rtb *>(rtb));
	if (a == nullptr || !(rtb->rtb_options & (RTB_OPT_VTAG_KIND1 | RTB_OPT_VTAG_KIND2)))
		return nullptr;
	if (kind != nullptr)
		*kind = (rtb->rtb_options & RTB_OPT_VTAG_KIND1) ? 1 : 2;
	return a->rtb_vpls_vtag;
}

const uint16_t *vpls_get_bridge_vtag_from_iff(const struct iff_t *iff, int *kind)
{
	if (iff == nullptr || iff->iff_af != AF_VPLS)
		return nullptr;
	return vpls_get_bridge_vtag_from_rtb(rt_table_get(AF_VPLS, iff->iff_rtbid), kind);
}

// Hands out a pointer into the bridge domain itself, not a copy, so it must not outlive that
// domain.
const uint8_t *vpls_get_vxlan_vlan_insertion_from_irb(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype != IRB_PORTTYPE)
		return nullptr;
	const uint16_t bd = irb_ifl_get_bd(ifl);
	const struct bridge_domain *d = bd != IRB_BD_NONE ? bd_lookup_index(bd) : nullptr;
	return d != nullptr ? &d->bd_vxlan_vlan_insertion : nullptr;
}
