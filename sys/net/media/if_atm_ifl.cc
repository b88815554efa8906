// ATM units: the unit record, the address that carries its circuit, the
// circuit made through the action of the unit's kind; and the families'
// dispatch.
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/if/if_stack.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint8_t SDL_TYPE_ATM = 37;
constexpr uint32_t SDL_TYPE_AT = 8;
constexpr uint32_t SDL_NLEN_AT = 9;
constexpr uint32_t SDL_ALEN_AT = 10;
constexpr uint32_t SDL_DATA_AT = 12;
constexpr uint32_t ADDR_MIN = 4;
constexpr uint32_t ADDR_MAX = 4 + VPCI_INFO_LEN;
constexpr uint32_t IFL_CHG_FLAGS = 0x2;
constexpr uint32_t IFL_CHG_STATE = 0x1;

// A request's address taken apart: its VPCI (network order) and its
// information (zero-filled past what the address carries), none below 5
// bytes.
struct atm_addr {
	const uint8_t *sa;
	uint32_t alen;
	uint32_t nvpci;
	bool has_info;
	vpci_info info;
};

int addr_parse(struct ifd_t *ifd, const uint8_t *sa, struct atm_addr *out)
{
	out->sa = sa;
	uint32_t len = sa[0], alen = len > SDL_ALEN_AT ? sa[SDL_ALEN_AT] : 0;
	uint32_t nlen = len > SDL_NLEN_AT ? sa[SDL_NLEN_AT] : 0;
	if (len < SDL_DATA_AT || sa[SDL_TYPE_AT] != SDL_TYPE_ATM || alen < ADDR_MIN || alen > ADDR_MAX ||
	    SDL_DATA_AT + nlen + alen > len || SDL_DATA_AT + nlen + alen > ATM_SDL_LEN) {
		log(LOG_WARNING, "%s: sdl address length %d no less than %u\n", ifd->ifd_name, (int)alen, ADDR_MIN);
		return EINVAL;
	}
	const uint8_t *a = sa + SDL_DATA_AT + nlen;
	memcpy(&out->nvpci, a, 4);
	out->alen = alen;
	memset(&out->info, 0, sizeof(out->info));
	out->has_info = alen >= 5;
	if (out->has_info)
		memcpy(&out->info, a + 4, alen - 4);
	return 0;
}

void release(struct atm_ifl *u)
{
	uppp_ifl_detach(&u->ifl);
	if (u->aux != nullptr)
		free(u->aux, M_IFLOGICAL);
	if (u->sdl != nullptr)
		free(u->sdl, M_IFLOGICAL);
	free(u, M_IFLOGICAL);
}

uint8_t encaps_of(const struct ifl_req *lr)
{
	return lr->linkparams != nullptr && lr->linkparams_len > 5 && lr->linkparams[5] != 0 ? lr->linkparams[5]
											   : ATM_ENCAPS_SNAP;
}

// The circuit information's shaping and cell-bundle values (step 8 of an add).
int info_check(struct ifd_t *ifd, struct atm_ifl *u, vpci_info *vi)
{
	if (vi->shape.tos == 1 && vi->shape.attr1 != vi->shape.sustain)
		return EINVAL;
	if (vi->shape.tos == 0)
		vi->shape.attr1 = vi->shape.sustain = 0;
	const bool cell_mode = (u->vc_mode & 0x7) == 2 || (u->vc_mode & 0x7) == 4;
	if (vi->cell_bundle_size != 0) {
		if (cell_mode)
			u->cb_size = vi->cell_bundle_size;
		else
			log(LOG_WARNING, "%s: %s.%d cell bundle size is valid for L2 circuit cell mode only\n", "atm_iflconfig",
			    ifd->ifd_name, (int)u->ifl.ifl_subunit);
	}
	if (vi->cell_bundle_timeout != 0) {
		if (cell_mode)
			u->cb_timeout = vi->cell_bundle_timeout;
		else
			log(LOG_WARNING, "%s: %s.%d cell bundle timeout is valid for L2 circuit cell mode only\n",
			    "atm_iflconfig", ifd->ifd_name, (int)u->ifl.ifl_subunit);
	}
	return 0;
}

void f4_add_one(void *arg, struct atm_vp *vp)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	if (vp->vpi == ATMVP_PSEUDO)
		return;
	if (int e = atm_add_f4_vci(ifl->ifl_dev, ifl, vp))
		log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atm_iflconfig", ifl->ifl_dev->ifd_name,
		    (int)vp->vpi, 4, e);
}

void f4_delete_one(void *arg, struct atm_vp *vp)
{
	auto *ifl = static_cast<struct ifl_t *>(arg);
	atm_delete_f4_vci(ifl->ifl_dev, ifl, vp);
}

int unit_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg->lreq;
	struct aifd_t *a = ifd->ifd_atm;
	if (ifl_find(ifd, lr->unit) != nullptr)
		return EEXIST;
	const uint32_t flags = lr->ifl_flags & (atm_is_rep() ? ATM_IFL_FLAGS_REP : ATM_IFL_FLAGS);
	const int hdrlen = a->ops->aifd_hdr_len(ifd);
	if (lr->unit == ATM_F4ILMI_UNIT && a->ops->aifd_f4ilmi_op != nullptr)
		return a->ops->aifd_f4ilmi_op(ifd, nullptr, 0, arg, 1);
	if ((flags & ATM_IFL_P2P) && (flags & ATM_IFL_NOVC)) {
		log(LOG_WARNING, "%s: flags p2p+nomulti\n", ifd->ifd_name);
		return EINVAL;
	}
	const uint8_t encaps = encaps_of(lr);
	const bool link8 = ifd->ifd_media.ifm_link == 8;
	if (link8 && (flags & ATM_IFL_P2P) && lr->lladdr == nullptr && encaps != ATM_ENCAPS_CCC_CELL) {
		log(LOG_WARNING, "%s: p2p dest address required\n", ifd->ifd_name);
		return EDESTADDRREQ;
	}
	struct atm_addr addr = {};
	if (lr->lladdr != nullptr) {
		if (int e = addr_parse(ifd, lr->lladdr, &addr))
			return e;
	} else if (!(flags & ATM_IFL_NOVC) && link8 && encaps != ATM_ENCAPS_CCC_CELL) {
		log(LOG_WARNING, "%s: multi address required\n", ifd->ifd_name);
		return EDESTADDRREQ;
	}
	auto *u = static_cast<struct atm_ifl *>(malloc(sizeof(struct atm_ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
	if (u == nullptr)
		return ENOMEM;
	// PPP over AAL5: the unit's PPP record, which the daemon's records open
	if (atm_ppp_encaps(encaps) && uppp_ifl_attach(&u->ifl) != 0) {
		free(u, M_IFLOGICAL);
		return ENOMEM;
	}
	u->ifl.ifl_subunit = lr->unit;
	u->ifl.ifl_flags = flags;
	u->ifl.ifl_encaps = encaps;
	u->unit_byte = 1;
	u->ifl.ifl_linktype = lr->linkparams != nullptr && lr->linkparams_len > 4 ? lr->linkparams[4] : 0;
	u->ifl.ifl_snmp_id = lr->snmp_id;
	u->ifl.ifl_aux_id = lr->aux_id;
	if (encaps == ATM_ENCAPS_CCC_CELL && (a->aifd_vcmode == 1 || a->aifd_vcmode == 4 || a->aifd_vcmode == 8)) {
		u->cb_size = a->aifd_cbsize != 0 ? a->aifd_cbsize : 1;
		u->cb_timeout = a->aifd_cbtimeout != 0 ? a->aifd_cbtimeout : 125;
		u->vc_mode = a->aifd_vcmode == 1 ? 2 : 4;
	}
	if (a->aifd_vcmode == 2)
		u->vc_mode = 1;
	u->aux = malloc(ATM_AUX_LEN, M_IFLOGICAL, M_WAITOK | M_ZERO);
	const bool with_vc = lr->lladdr != nullptr && !(flags & ATM_IFL_NOVC);
	if (with_vc) {
		if (addr.has_info) {
			if (int e = info_check(ifd, u, &addr.info)) {
				release(u);
				return e;
			}
		}
		u->sdl = static_cast<uint8_t *>(malloc(ATM_SDL_LEN, M_IFLOGICAL, M_WAITOK | M_ZERO));
		if (u->sdl == nullptr) {
			release(u);
			return ENOMEM;
		}
		// The record's own length may run past the address: the copy keeps
		// what fits.
		memcpy(u->sdl, lr->lladdr, lr->lladdr[0] < ATM_SDL_LEN ? lr->lladdr[0] : ATM_SDL_LEN);
		if (atm_issu_state >= 49 && atm_issu_state <= 191)
			u->sdl[SDL_ALEN_AT] = (uint8_t)ADDR_MAX;
	}
	int action = 0;
	if (with_vc) {
		const vpci_info *vi = addr.has_info ? &addr.info : nullptr;
		if (encaps == ATM_ENCAPS_CCC_CELL && vi != nullptr && (vi->vc_flags & VI_CR_PATH)) {
			u->vc_kind = 1;
			action = VPCI_CRPATH_ADD;
		} else if (encaps == ATM_ENCAPS_VLAN_CCC) {
			u->vc_kind = 6;
			action = VPCI_VLAN_ADD;
		} else if (encaps == ATM_ENCAPS_CCC_CELL) {
			if (int e = atm_check_ifd_mode(ifd, vi)) {
				release(u);
				return e;
			}
			u->vc_kind = vi != nullptr && (vi->vc_flags & VI_TRUNK_A) ? 3 : vi != nullptr && (vi->vc_flags & VI_TRUNK_B) ? 5 : 2;
			action = VPCI_ADD;
		} else {
			u->vc_kind = 0;
			action = VPCI_ADD;
		}
	} else if (encaps == ATM_ENCAPS_CCC_CELL) {
		u->vc_kind = 4;
		action = VPCI_CRPORT_ADD;
	}
	// The unit's circuit tree is made by the attach, so the unit goes first.
	if (int e = ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0)) {
		log(LOG_WARNING, "%s: %s.%d failed to attach ifl\n", "atm_iflconfig", ifd->ifd_name, (int)lr->unit);
		release(u);
		return e;
	}
	if (atm_ppp_encaps(encaps)) {
		if (int e = uppp_ifl_add_handle_tlvs(&u->ifl, arg->req)) {
			uppp_ifl_cleanup(&u->ifl);
			ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
			release(u);
			return e;
		}
	}
	struct vpci_node *vc = nullptr;
	if (action != 0) {
		const vpci_info *vi = addr.has_info ? &addr.info : nullptr;
		int e = atm_config_action(&u->ifl, &vc, with_vc ? addr.nvpci : 0, &u->cookie, vi, action);
		if (e != 0) {
			ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
			release(u);
			return e;
		}
		u->chan_handle = u->cookie;
		u->rwlen = (uint8_t)hdrlen;
		uint8_t rw[8] = {};
		memcpy(rw, &u->cookie, 4);
		log(LOG_DEBUG, "atm_iflconfig: rxcookie=0x%x anhrwlen=%d anhrw_data=%8D\n", u->cookie, hdrlen, rw, " ");
		if (with_vc && atm_has_cap(ifd, ATM_CAP_EPD))
			atm_ifl_update_sdl_epd(&u->ifl);
		if (vc != nullptr && !(flags & (ATM_IFL_P2P | ATM_IFL_NOVC)))
			vc->dn_vc.ifvc_flags |= VC_MULTIPOINT;
	}
	if (encaps == ATM_ENCAPS_CCC_CELL)
		(void)a->ops->aifd_key_from(ifd, &u->ifl, nullptr, &u->cookie, 14, nullptr);
	if (atm_has_cap(ifd, ATM_CAP_REPL) && !atm_is_rep()) {
		const bool kind = (flags & ATM_IFL_P2P) ||
		    (lr->unit != ATM_F4ILMI_UNIT &&
			(encaps == ATM_ENCAPS_ETHER_LLC || encaps == ATM_ENCAPS_VPLS || ifd->ifd_media.ifm_link == 46 ||
			    ifd->ifd_media.ifm_link == 33));
		if (kind && !(vc != nullptr && (vc->dn_vc.ifvc_flags & VC_OPEN_PENDING)) &&
		    !(u->ifl.ifl_flags & ATM_IFL_NOTREADY)) {
			u->ifl.ifl_flags |= ATM_IFL_NOTREADY;
			ifl_change(&u->ifl, IFL_CHG_FLAGS | IFL_CHG_STATE);
		}
	}
	if (vc != nullptr) {
		ifvc_attached(&vc->dn_vc);
		atm_set_ifvc_state(ifd, atm_vpi(be32toh_k(addr.nvpci)), vc, be32toh_k(addr.nvpci));
	}
	// The internal unit carries the F4 circuit of every path.
	if (lr->unit == ATM_F4ILMI_UNIT)
		atmvp_walk(ifd, f4_add_one, &u->ifl);
	arg->result = &u->ifl;
	return 0;
}

int unit_change(struct ifd_t *ifd, struct atm_ifl *u, const struct ifl_config_arg *arg)
{
	struct aifd_t *a = ifd->ifd_atm;
	const struct ifl_req *lr = arg->lreq;
	uint32_t what = 0;
	if (atm_ppp_encaps(u->ifl.ifl_encaps)) {
		if (int e = uppp_ifl_change(&u->ifl, arg->req, lr, &what))
			return e;
		// a point change carries the PPP records only
		if (lr->flags & IFLR_F_POINTCHANGE) {
			if (what != 0)
				ifl_change(&u->ifl, what);
			return 0;
		}
	}
	if (u->ifl.ifl_subunit == ATM_F4ILMI_UNIT && a->ops->aifd_f4ilmi_op != nullptr) {
		int e = a->ops->aifd_f4ilmi_op(ifd, &u->ifl, 0, const_cast<struct ifl_req *>(lr), 3);
		if (e != 0)
			log(LOG_ERR, "%s: %s ifl=%p err=%d (returned from atm_f4ilmi_ifl_change)\n", "atm_iflconfig",
			    ifd->ifd_name, (void *)&u->ifl, e);
		return e;
	}
	const uint32_t mask = atm_is_rep() ? ATM_IFL_FLAGS_REP : ATM_IFL_FLAGS;
	// a replica's cross-connect unit takes the master's status with its circuit
	if (atm_is_rep() && atm_ifl_is_ccc_tcc_vpls(&u->ifl))
		atm_ifl_ccc_status_change(ifd, &u->ifl, (lr->ifl_flags & ATM_IFL_CCCDOWN) != 0);
	const uint32_t flags = (u->ifl.ifl_flags & ~mask) | (lr->ifl_flags & mask);
	const uint32_t shape = ATM_IFL_P2P | ATM_IFL_NOVC;
	if ((flags & shape) == shape)
		return EINVAL;
	if (((flags ^ u->ifl.ifl_flags) & shape) && u->ifl.ifl_family != nullptr)
		return EINVAL;
	if ((u->ifl.ifl_flags & ATM_IFL_NOVC) && !(flags & ATM_IFL_NOVC) && lr->lladdr == nullptr)
		return EDESTADDRREQ;
	if (atm_ppp_encaps(u->ifl.ifl_encaps))
		sppp_ifl_change_common(&u->ifl, flags, &what);
	if (flags != u->ifl.ifl_flags) {
		const bool down_changed = ((flags ^ u->ifl.ifl_flags) & ATM_IFL_DOWN) != 0;
		u->ifl.ifl_flags = flags;
		what |= IFL_CHG_FLAGS;
		if (down_changed && a->ops->aifd_ifl_state != nullptr && !atm_ppp_encaps(u->ifl.ifl_encaps))
			(void)a->ops->aifd_ifl_state(ifd, &u->ifl, (flags & ATM_IFL_DOWN) != 0);
	}
	if (lr->lladdr != nullptr && !(u->ifl.ifl_flags & ATM_IFL_NOVC) && u->vc_kind != 4 &&
	    ((a->aifd_features & ATM_FEAT_DRV_XC) || u->vc_kind != 1)) {
		struct atm_addr addr = {};
		if (int e = addr_parse(ifd, lr->lladdr, &addr))
			return e;
		// A unit that never had a circuit takes none by a change: the
		// circuit's change finds none.
		if (int e = atm_vpci_info_change(&u->ifl, u->chan_handle, addr.nvpci, &addr.info))
			return e;
		if (u->sdl != nullptr && SDL_DATA_AT + u->sdl[SDL_NLEN_AT] + 4 + VPCI_INFO_LEN <= ATM_SDL_LEN)
			memcpy(u->sdl + SDL_DATA_AT + u->sdl[SDL_NLEN_AT] + 4, &addr.info, VPCI_INFO_LEN);
		what |= IFL_CHG_FLAGS;
	}
	if (what != 0)
		ifl_change(&u->ifl, what);
	return 0;
}

int unit_delete(struct ifd_t *ifd, struct atm_ifl *u)
{
	struct aifd_t *a = ifd->ifd_atm;
	if (u->ifl.ifl_family != nullptr)
		return EISCONN;
	if (u->ifl.ifl_subunit == ATM_F4ILMI_UNIT && a->ops->aifd_f4ilmi_op != nullptr)
		return a->ops->aifd_f4ilmi_op(ifd, &u->ifl, 0, nullptr, 2);
	if (u->ifl.ifl_subunit == ATM_F4ILMI_UNIT)
		atmvp_walk(ifd, f4_delete_one, &u->ifl);
	if (!(u->ifl.ifl_flags & ATM_IFL_NOVC) && u->rwlen > 3) {
		uint32_t nvpci = 0;
		if (u->sdl != nullptr)
			memcpy(&nvpci, u->sdl + SDL_DATA_AT + u->sdl[SDL_NLEN_AT], 4);
		int action = VPCI_DELETE;
		if (u->ifl.ifl_encaps == ATM_ENCAPS_CCC_CELL && u->sdl != nullptr && u->vc_kind == 1)
			action = VPCI_CRPATH_DELETE;
		else if (u->ifl.ifl_encaps == ATM_ENCAPS_VLAN_CCC)
			action = VPCI_VLAN_DELETE;
		else if (u->ifl.ifl_encaps == ATM_ENCAPS_CCC_CELL && u->sdl == nullptr)
			action = VPCI_CRPORT_DELETE;
		else if (atm_ppp_encaps(u->ifl.ifl_encaps))
			sppp_ifl_delete_common(&u->ifl);
		(void)atm_config_action(&u->ifl, nullptr, nvpci, &u->chan_handle, nullptr, action);
	}
	uppp_ifl_cleanup(&u->ifl);
	ifl_detach(&u->ifl, IFL_PFE_ID_UNKNOWN, 0);
	release(u);
	return 0;
}

} // namespace

// The port's and the circuit's trunk modes agree.
int atm_check_ifd_mode(struct ifd_t *ifd, const vpci_info *vi)
{
	const uint8_t nib = ifd->ifd_atm->aifd_vcmode;
	const uint32_t f = vi != nullptr ? vi->vc_flags : 0;
	bool ok;
	const char *msg;
	if (nib == 4 || nib == 8) {
		ok = (f & (nib == 4 ? VI_TRUNK_A : VI_TRUNK_B)) != 0;
		msg = "%s: (%s) ifd(Trunk) and VCI(non-Trunk) modes not in sync\n";
	} else {
		ok = !(f & (VI_TRUNK_A | VI_TRUNK_B));
		msg = "%s: (%s) ifd(non-Trunk) and VCI(Trunk) modes not in sync\n";
	}
	if (!ok)
		log(LOG_DEBUG, msg, "atm_check_ifd_mode", ifd->ifd_name);
	return ok ? 0 : EPROTONOSUPPORT;
}

bool atm_ifl_is_ccc_tcc_vpls(const struct ifl_t *ifl)
{
	switch (ifl->ifl_encaps) {
	case 9: case 32: case 35: case 43: case 53: case 56: case 72:
		return true;
	default:
		return false;
	}
}

void atm_ifl_update_sdl_epd(struct ifl_t *ifl)
{
	struct atm_ifl *u = atm_unit(ifl);
	struct vpci_node *vc = vpci_node_from_vpci_tree(ifl, u->chan_handle);
	if (vc == nullptr || vc->dn_info == nullptr || !(vc->dn_info->attr3 & VI_EPD_PRESENT) || u->sdl == nullptr)
		return;
	auto *vi = reinterpret_cast<vpci_info *>(u->sdl + SDL_DATA_AT + u->sdl[SDL_NLEN_AT] + 4);
	if (SDL_DATA_AT + u->sdl[SDL_NLEN_AT] + 4 + VPCI_INFO_LEN > ATM_SDL_LEN)
		return;
	vpci_info v;
	memcpy(&v, vi, sizeof(v));
	v.attr3 |= VI_EPD_PRESENT;
	v.attr9 = vc->dn_info->attr9;
	memcpy(vi, &v, sizeof(v));
}

int atm_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *argp)
{
	auto *arg = static_cast<struct ifl_config_arg *>(argp);
	if (ifd == nullptr || ifd->ifd_atm == nullptr)
		return EINVAL;
	if (ifl != nullptr && ifl_is_stacked(ifl)) {
		if (arg != nullptr)
			arg->result = ifl;
		return 0;
	}
	switch (op) {
	case IFR_ADD:
		return arg != nullptr && arg->lreq != nullptr ? unit_add(ifd, arg) : EINVAL;
	case IFR_CHANGE:
		if (ifl == nullptr || arg == nullptr || arg->lreq == nullptr)
			return EINVAL;
		return unit_change(ifd, atm_unit(ifl), arg);
	case IFR_DELETE:
		return ifl != nullptr ? unit_delete(ifd, atm_unit(ifl)) : EINVAL;
	case 4:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

struct atm_ccc_hooks atm_ccc_hooks;
struct atm_tag_hooks atm_tag_hooks;
struct atm_vpls_hooks atm_vpls_hooks;
struct atm_iso_hooks atm_iso_hooks;

int atm_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *argp)
{
	auto *arg = static_cast<struct iff_config_arg *>(argp);
	const uint8_t af = iff != nullptr ? iff->iff_af : arg != nullptr && arg->freq != nullptr ? arg->freq->af : 0;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : arg != nullptr ? arg->ifl : nullptr;
	if (ifl == nullptr || arg == nullptr)
		return EINVAL;
	switch (af) {
	case 43:
		if (ifl->ifl_encaps != ATM_ENCAPS_MLPPP)
			return EINVAL;
		return ml_atm_iffconfig(ifl, iff, op, argp);
	case 2:
	case 28:
		if (int e = af == 2 ? in_atm_iffconfig(ifl, iff, op, argp) : in6_atm_iffconfig(ifl, iff, op, argp);
		    e != EOPNOTSUPP)
			return e;
		// multipoint units and encapsulations without a routed form
		log(LOG_ERR, "%s: family %u on this ATM unit is not supported here\n",
		    ifd != nullptr ? ifd->ifd_name : "", (unsigned)af);
		return EOPNOTSUPP;
	case 40: case 47:
		if (atm_ccc_hooks.iffconfig != nullptr)
			return atm_ccc_hooks.iffconfig(ifl, iff, op, argp);
		goto unsupported;
	case 50:
		if (atm_vpls_hooks.iffconfig != nullptr)
			return atm_vpls_hooks.iffconfig(ifl, iff, op, argp);
		goto unsupported;
	case 37:
		if (atm_tag_hooks.iffconfig != nullptr)
			return atm_tag_hooks.iffconfig(ifl, iff, op, argp);
		goto unsupported;
	case ATM_AF_CONT: case ATM_AF_CONT_B:
		if (atm_cont_hooks.iffconfig != nullptr)
			return atm_cont_hooks.iffconfig(ifl, iff, op, argp);
		goto unsupported;
	case 7:
		if (atm_iso_hooks.iffconfig != nullptr)
			return atm_iso_hooks.iffconfig(ifl, iff, op, argp);
		goto unsupported;
	case 69:
	unsupported:
		// The families on ATM units (their rewrites and next hops over
		// circuits) are not carried by this system.
		log(LOG_ERR, "%s: family %u on ATM units is not supported here\n", ifd != nullptr ? ifd->ifd_name : "",
		    (unsigned)af);
		return EOPNOTSUPP;
	default:
		return EPFNOSUPPORT;
	}
}
