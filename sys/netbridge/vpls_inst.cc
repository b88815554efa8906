// Reading the VPLS instances: their aux records in table-id order, the
// families of an instance, and the bridge tag or VXLAN VLAN insertion that
// an instance, a family or an IRB unit's bridge domain carries.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/net/tree/itable.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The first instance with its aux record above prev (null: from the first).
struct vpls_rtb_aux *aux_after(const uint16_t *prev)
{
	struct itable16 *list = rt_table_list[AF_VPLS];
	uint16_t at = prev != nullptr ? *prev : 0, out = 0;
	const uint16_t *p = prev;
	for (void *e; list != nullptr && (e = itable16_getnext(list, p, &out, ITABLE_MASK_ALL)) != nullptr;) {
		if (struct vpls_rtb_aux *a = vpls_rtb_aux_of(static_cast<struct rtb *>(e)))
			return a;
		at = out;
		p = &at;
	}
	return nullptr;
}

struct inst_walk {
	uint16_t tid;
	int which;
	int (*fn)(struct ifl_t *, void *);
	void *arg;
};

int inst_walk_one(struct vpls_iff_aux *a, void *v)
{
	auto *w = static_cast<struct inst_walk *>(v);
	struct iff_t *iff = a->viff_iff;
	if (iff == nullptr || iff->iff_rtbid != w->tid || iff->iff_ifl == nullptr)
		return 0;
	const int want = a->viff_not_ve ? VPLS_WALK_CE : VPLS_WALK_VE;
	if (!(w->which & want))
		return 0;
	return w->fn(iff->iff_ifl, w->arg) != 0 ? 1 : 0;
}

} // namespace

struct vpls_rtb_aux *vpls_get_rtb_aux_least(void) { return aux_after(nullptr); }

struct vpls_rtb_aux *vpls_get_rtb_aux_next(struct vpls_rtb_aux *aux)
{
	if (aux == nullptr || aux->vpls_rtb == nullptr)
		return nullptr;
	const uint16_t id = aux->vpls_rtb->rtb_id;
	return aux_after(&id);
}

int vpls_walk_rt_inst_ifls(uint16_t tid, int which, int (*fn)(struct ifl_t *, void *), void *arg)
{
	if (get_vpls_rtb_aux(tid) == nullptr) {
		if (vpls_debug)
			log(LOG_DEBUG, "Invalid rtb id %u; no such VPLS route table\n", (unsigned)tid);
		return -1;
	}
	if (fn == nullptr)
		return 0;
	struct inst_walk w = { tid, which, fn, arg };
	return vpls_iff_aux_table_walk(inst_walk_one, &w) != 0 ? 1 : 0;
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

const uint8_t *vpls_get_vxlan_vlan_insertion_from_irb(const struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_media.ifm_porttype != IRB_PORTTYPE)
		return nullptr;
	const uint16_t bd = irb_ifl_get_bd(ifl);
	const struct bridge_domain *d = bd != IRB_BD_NONE ? bd_lookup_index(bd) : nullptr;
	return d != nullptr ? &d->bd_vxlan_vlan_insertion : nullptr;
}
