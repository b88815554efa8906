// ATM units as container links: a member unit stands for its parent unit
// in the container, whose families send over the up member's circuit. The
// container code binds and releases members around these hooks; the
// families of the parent follow the up member's cookie and channel. Also
// the hand-over of a configured OAM circuit to the port's OAM list and the
// tunnel state of PPP units the PPP support carries in a tunnel.
//
// Locks: Giant (the interface model).
#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/syslog.h"

struct atm_cont_hooks atm_cont_hooks;
atm_tunnel_update_fn atm_update_tunnel_mode_func;

namespace {

constexpr uint32_t IFD_OAM_OFF = 0x10000;
constexpr uint32_t PARENT_CHG_BRIDGED = 8;
constexpr uint32_t IFL_NOCHAN = 0x40;
constexpr uint8_t FAM_INET = 2, FAM_INET6 = 28, FAM_CCC = 40, FAM_TCC = 47, FAM_VPLS = 50;
constexpr uint32_t IFD_CHG_MEDIA = 4;

struct ifl_t *parent_of(struct ifl_t *ifl)
{
	return atm_cont_hooks.parent != nullptr && ifl != nullptr ? atm_cont_hooks.parent(ifl) : nullptr;
}

uint8_t link_of(const struct ifl_t *ifl)
{
	return ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_link : 0;
}

// Bridged and VPLS units, and units of the bridged port kinds; never the
// internal unit.
bool bridged_like(const struct ifl_t *ifl)
{
	if (ifl->ifl_subunit == ATM_F4ILMI_UNIT)
		return false;
	return ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC || ifl->ifl_encaps == ATM_ENCAPS_VPLS || link_of(ifl) == 46 ||
	    link_of(ifl) == 33;
}

bool p2p(const struct ifl_t *ifl) { return (ifl->ifl_flags & ATM_IFL_P2P) != 0; }

int parent_change(struct iff_t *f, uint32_t bits, uint32_t link)
{
	if (f->iff_procs == nullptr || f->iff_procs->slot[IFFP_IFCHANGE] == nullptr)
		return 0;
	struct atm_parent_change_args a = { { bits }, link };
	return f->iff_procs->slot[IFFP_IFCHANGE](f, &a, 2);
}

using mpt_op = int (*)(struct iff_t *, struct ifl_t *, int);

// The multipoint circuits of each IP family of the parent; the last
// result.
int parent_mpt(struct ifl_t *parent, struct ifl_t *member, int op, mpt_op v4, mpt_op v6)
{
	int result = 0;
	for (struct iff_t *f = parent->ifl_family; f != nullptr; f = f->iff_next) {
		mpt_op fn = f->iff_af == FAM_INET ? v4 : f->iff_af == FAM_INET6 ? v6 : nullptr;
		if (fn != nullptr)
			result = fn(f, member, op);
	}
	return result;
}

} // namespace

bool atm_is_container_ifd(const struct ifd_t *ifd) { return ifd != nullptr && (ifd->ifd_kflags & IFD_KF_AGGREGATE); }

bool atm_ifl_is_cont_link(const struct ifl_t *ifl)
{
	const struct iff_t *f = ifl != nullptr ? ifl->ifl_family : nullptr;
	return f != nullptr && (f->iff_af == ATM_AF_CONT || f->iff_af == ATM_AF_CONT_B);
}

int if_atm_agg_link_pre_op(struct ifl_t *ifl, int op)
{
	if (!atm_ifl_is_cont_link(ifl) || p2p(ifl) || bridged_like(ifl))
		return 0;
	struct ifl_t *parent = parent_of(ifl);
	if (parent == nullptr)
		return 0;
	return parent_mpt(parent, ifl, op, atm_cont_hooks.mpt_pre_op, atm_cont_hooks.mpt6_pre_op);
}

int if_atm_agg_link_post_op(struct ifl_t *ifl, int op)
{
	if (!atm_ifl_is_cont_link(ifl))
		return 0;
	struct ifl_t *parent = parent_of(ifl);
	struct ifd_t *cont = parent != nullptr ? parent->ifl_dev : nullptr;
	struct ifd_t *md = ifl->ifl_dev;
	if (cont != nullptr && md != nullptr) {
		// the container's own lower nibble stays
		cont->ifd_media.ifm_opt = md->ifd_media.ifm_opt;
		cont->ifd_media.ifm_mode = (uint8_t)((md->ifd_media.ifm_mode & 0xf0) | (cont->ifd_media.ifm_mode & 0x0f));
		ifd_change(cont, IFD_CHG_MEDIA);
	}
	iff_change(ifl->ifl_family);
	if (p2p(ifl) || bridged_like(ifl)) {
		if_pfe_atm_update_parent_rewrite_data(ifl);
		return 0;
	}
	if (atm_is_rep() || parent == nullptr)
		return 0;
	return parent_mpt(parent, ifl, op, atm_cont_hooks.mpt_post_op, atm_cont_hooks.mpt6_post_op);
}

void if_pfe_atm_update_parent_rewrite_data(struct ifl_t *ifl)
{
	if (!atm_ifl_is_cont_link(ifl) || atm_cont_hooks.get_up == nullptr)
		return;
	struct ifl_t *parent = parent_of(ifl);
	if (parent == nullptr)
		return;
	struct ifd_t *upd = nullptr;
	struct ifl_t *upl = nullptr;
	atm_cont_hooks.get_up(parent->ifl_dev, parent, &upd, &upl);
	if (upd == nullptr || upl == nullptr)
		return;
	log(LOG_DEBUG, "%s: Updating parent nexthop for child %s\n", "if_pfe_atm_update_parent_rewrite_data",
	    upd->ifd_name);
	if (atm_ifl_is_ccc_tcc_vpls(ifl)) {
		for (struct iff_t *f = parent->ifl_family; f != nullptr; f = f->iff_next) {
			if ((f->iff_af == FAM_CCC || f->iff_af == FAM_TCC) && f->iff_nh != nullptr)
				(void)rnh_selective_change(f->iff_nh, ifstate_all_clients_mask);
			else if (f->iff_af == FAM_VPLS)
				(void)parent_change(f, 0, 0);
		}
	} else {
		// the up unit is an ATM unit only on an ATM member
		const bool atm_up = upd->ifd_atm != nullptr;
		const struct atm_ifl *u = atm_up ? atm_unit(upl) : nullptr;
		if (struct atm_parent_rw *rw =
			atm_cont_hooks.parent_rw != nullptr ? atm_cont_hooks.parent_rw(parent) : nullptr) {
			rw->cookie = u != nullptr ? u->cookie : 0;
			if ((upl->ifl_flags & IFL_NOCHAN) == 0)
				rw->chan_handle = u != nullptr ? u->chan_handle : 0;
		}
		const bool bl = bridged_like(parent);
		uint32_t bits = 0, link = ATM_F4ILMI_UNIT;
		if (parent->ifl_subunit != ATM_F4ILMI_UNIT) {
			bits = bl ? PARENT_CHG_BRIDGED : 0;
			link = parent->ifl_encaps == ATM_ENCAPS_ETHER_LLC || parent->ifl_encaps == ATM_ENCAPS_VPLS
			    ? parent->ifl_encaps
			    : link_of(parent);
		}
		for (struct iff_t *f = parent->ifl_family; f != nullptr; f = f->iff_next)
			if (!bl || f->iff_af == FAM_INET)
				(void)parent_change(f, bits, link);
	}
	if ((p2p(ifl) || bridged_like(ifl)) && upd->ifd_atm != nullptr && atm_unit(upl)->chan_handle != 0)
		if_atm_add_to_oam_list(upd, vpci_node_from_vpci_tree(upl, atm_unit(upl)->chan_handle));
}

void if_atm_add_to_oam_list(struct ifd_t *ifd, struct vpci_node *vc)
{
	if (ifd == nullptr || vc == nullptr || (ifd->ifd_flags & IFD_OAM_OFF) != 0 || ifd->ifd_atm == nullptr ||
	    ifd->ifd_atm->ops == nullptr || ifd->ifd_atm->ops->aifd_oam_list_add == nullptr)
		return;
	const struct atm_vc_oam *o = atm_oam_of(vc);
	if (o == nullptr || o->vci_oam == nullptr || o->on_q != OAM_Q_NONE)
		return;
	(void)ifd->ifd_atm->ops->aifd_oam_list_add(vc, 1, 1);
}

void if_set_atm_tunnel_update_func(atm_tunnel_update_fn fn) { atm_update_tunnel_mode_func = fn; }

namespace {

const struct atm_tunnel_rec *tunnel_of(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_atm == nullptr)
		return nullptr;
	const uint8_t e = ifl->ifl_encaps;
	if (e != ATM_ENCAPS_PPP_VCMUX && e != ATM_ENCAPS_PPP_LLC && e != ATM_ENCAPS_MLPPP)
		return nullptr;
	return atm_unit(ifl)->tunnel;
}

} // namespace

void atm_get_tunnel_state(struct ifl_t *ifl, struct atm_tunnel_state *out)
{
	const struct atm_tunnel_rec *t = tunnel_of(ifl);
	if (t == nullptr || out == nullptr)
		return;
	out->tunneled = 1;
	out->a = t->a;
	memcpy(out->b, t->b, sizeof(out->b));
	out->c = t->c;
	memcpy(out->d, t->d, sizeof(out->d));
}

int atm_is_ifl_tunneled(struct ifl_t *ifl) { return tunnel_of(ifl) != nullptr ? 1 : 0; }
