// The cross-connect-down status of an ATM cross-connect unit's circuit, as
// the engines report it (or a replica's unit change carries it): the
// circuit and the unit marked, and on the way down the circuit handed to
// OAM, which tells the far end.
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t IFL_CCCDOWN = 0x1000;
constexpr uint32_t IFL_CHG_FLAGS = 0x1;
constexpr uint8_t ENCAPS_VLAN_CCC = 72;
constexpr int OAM_RECORD_ONLY = 1;

const char *dname(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : ""; }

void log_report(const struct ifd_t *ifd, const struct ifl_t *ifl, const struct vpci_node *vc, const char *what)
{
	const uint32_t vpci = vc->dn_vc.ifvc_vcdlci;
	const int vpi = (int)(vpci >> 16), vci = (int)(vpci & 0xffff);
	const int unit = (int)ifl->ifl_subunit;
	switch (atm_unit(const_cast<struct ifl_t *>(ifl))->vc_kind) {
	case 3:
	case 5:
		log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (trunk=%d)\n", dname(ifd), unit, what,
		    (int)((vpci >> 16) & 0xff));
		break;
	case 1:
		log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d)\n", dname(ifd), unit, what,
		    vpi);
		break;
	case 4:
		log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status \n", dname(ifd), unit, what);
		break;
	case 6:
		// VLAN cross-connect circuits keep no range here: the one VCI
		log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d vci range=%d..%d)\n",
		    dname(ifd), unit, what, vpi, vci, vci);
		break;
	default:
		log(LOG_WARNING, "(%s.%d) received CCC status, %s CCC-Down status for (vpi=%d vci=%d)\n", dname(ifd), unit,
		    what, vpi, vci);
		break;
	}
}

void unit_mark(struct ifl_t *ifl, bool down)
{
	if (down)
		ifl->ifl_flags |= IFL_CCCDOWN;
	else
		ifl->ifl_flags &= ~IFL_CCCDOWN;
	ifl_change(ifl, IFL_CHG_FLAGS);
}

} // namespace

namespace {

// Whether the set's OAM handling reached the OAM handler (the paired link
// follows only then).
bool oam_handle(struct ifd_t *ifd, struct ifl_t *ifl, struct vpci_node *vc)
{
	if (ifl->ifl_encaps == ENCAPS_VLAN_CCC) {
		log(LOG_DEBUG, "%s: IFL %s.%u: Skipping the OAM handling\n", "atm_ifl_ccc_status_change", dname(ifd),
		    ifl->ifl_subunit);
		return false;
	}
	if (!atm_oaminit_done) {
		log(LOG_ERR, "OAM is not initialised \n");
		return false;
	}
	if (vc->oam == nullptr && if_oam_init(ifd, vc, vc->dn_vc.ifvc_vcdlci, nullptr, OAM_RECORD_ONLY) != 0)
		return false;
	const struct atm_vc_oam *o = atm_oam_of(vc);
	const uint8_t s = o != nullptr ? o->oam_state : OAM_STATE_NONE;
	if ((vc->dn_vc.ifvc_flags & VC_OPEN_PENDING) || s == OAM_STATE_AIS || s == OAM_STATE_RDI ||
	    s == OAM_STATE_CCC_RDI)
		return false;
	if_atm_ccc_oam_handler(ifl, vc);
	return true;
}

void vc_mark(struct vpci_node *vc, bool down)
{
	if (down)
		vc->dn_vc.ifvc_flags |= VC_CCC_DOWN;
	else
		vc->dn_vc.ifvc_flags &= (uint16_t)~VC_CCC_DOWN;
	ifvc_changed(&vc->dn_vc);
}

struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	struct vpci_node *vc = ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_atm != nullptr
	    ? vpci_node_from_vpci_tree(ifl, atm_unit(ifl)->chan_handle)
	    : nullptr;
	if (vc == nullptr)
		log(LOG_INFO, "%s: IFL not found\n", "atm_ifl_ccc_status_change");
	return vc;
}

} // namespace

void atm_ifl_ccc_status_change(struct ifd_t *ifd, struct ifl_t *ifl, bool set)
{
	if (ifd == nullptr || ifl == nullptr)
		return;
	// A container's report is about its up member's circuit (and its
	// pair's); any other unit is its own up unit.
	struct ifd_t *upd = ifd;
	struct ifl_t *upl = ifl;
	struct ifd_t *pd = nullptr;
	struct ifl_t *pl = nullptr;
	const bool cont = atm_is_container_ifd(ifd);
	if (cont) {
		upd = nullptr;
		upl = nullptr;
		if (atm_cont_hooks.get_up != nullptr)
			atm_cont_hooks.get_up(ifd, ifl, &upd, &upl);
		if (upd == nullptr || upl == nullptr)
			return;
		const uint8_t link = ifd->ifd_media.ifm_link;
		const bool bridged = ifl->ifl_subunit != ATM_F4ILMI_UNIT &&
		    (ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC || ifl->ifl_encaps == ATM_ENCAPS_VPLS || link == 46 || link == 33);
		if (!bridged && atm_cont_hooks.get_paired != nullptr)
			atm_cont_hooks.get_paired(ifd, ifl, upd, upl, &pd, &pl);
		if (pl == nullptr || pd == nullptr || pd->ifd_atm == nullptr)
			pd = nullptr, pl = nullptr;
	}
	if (upd->ifd_atm == nullptr || upd->ifd_atm->ops == nullptr || upd->ifd_atm->ops->vpci_action == nullptr)
		return;
	struct vpci_node *vc = unit_vc(upl);
	if (vc == nullptr)
		return;
	if (!set) {
		if (vc->dn_vc.ifvc_flags & VC_CCC_DOWN)
			log_report(upd, upl, vc, "clearing");
		vc_mark(vc, false);
		unit_mark(ifl, false);
		if (cont)
			unit_mark(upl, false);
	} else {
		if (vc->dn_vc.ifvc_flags & VC_CCC_DOWN)
			return;
		log_report(upd, upl, vc, "setting");
		vc_mark(vc, true);
		unit_mark(ifl, true);
		if (cont)
			unit_mark(upl, true);
		if (!oam_handle(upd, upl, vc))
			return;
	}
	if (pl == nullptr)
		return;
	struct vpci_node *pvc = unit_vc(pl);
	if (pvc == nullptr)
		return;
	if (!set) {
		vc_mark(pvc, false);
		unit_mark(pl, false);
		return;
	}
	if (pvc->dn_vc.ifvc_flags & VC_CCC_DOWN)
		return;
	vc_mark(pvc, true);
	unit_mark(pl, true);
	(void)oam_handle(pd, pl, pvc);
}

void if_pfe_atm_ifd_iffdown(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	// The port's driver hears each unit with the device's forwarding-side
	// state; a container link's parent follows its up member again.
	const struct atm_drv_ops *ops = ifd->ifd_atm != nullptr ? ifd->ifd_atm->ops : nullptr;
	const int down = (ifd->ifd_flags & ATM_IFD_IFFDOWN) != 0;
	for (struct ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl)) {
		if (ops != nullptr && ops->aifd_ifl_state != nullptr)
			(void)ops->aifd_ifl_state(ifd, ifl, down);
		if (atm_ifl_is_cont_link(ifl))
			if_pfe_atm_update_parent_rewrite_data(ifl);
	}
	ifd_change(ifd, ATM_IFD_CHANGE_FLAGS);
}
