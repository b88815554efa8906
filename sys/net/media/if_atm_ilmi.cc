// The internal unit 32767 of an ATM port: the ILMI circuit (VPI 0,
// VCI 16) that its address names, open while the address's information
// asks for ILMI, and the F4 OAM circuits of the port's virtual paths.
//
// Locks: Giant (the interface model).
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_IFLOGICAL);

namespace {

constexpr uint8_t SDL_TYPE_ATM = 37;
constexpr uint32_t SDL_TYPE_AT = 8, SDL_NLEN_AT = 9, SDL_ALEN_AT = 10, SDL_DATA_AT = 12;
constexpr uint32_t ADDR_MIN = 4, ADDR_MAX = 4 + VPCI_INFO_LEN;
constexpr uint8_t ENCAPS_DEFAULT = 4;
constexpr uint32_t IFL_CHG_ILMI = 0x2;

bool trunk_port(const struct ifd_t *ifd) { return ifd->ifd_atm->aifd_vcmode == 4 || ifd->ifd_atm->aifd_vcmode == 8; }

// The address is one the internal unit can take.
bool addr_ok(const uint8_t *sa)
{
	if (sa == nullptr || sa[0] < SDL_DATA_AT || sa[0] > ATM_SDL_LEN)
		return false;
	const uint32_t alen = sa[SDL_ALEN_AT];
	return sa[SDL_TYPE_AT] == SDL_TYPE_ATM && alen >= ADDR_MIN && alen <= ADDR_MAX &&
	    SDL_DATA_AT + sa[SDL_NLEN_AT] + alen <= sa[0];
}

int addr_check(struct ifd_t *ifd, const uint8_t *sa, const char *fn)
{
	if (sa == nullptr) {
		log(LOG_ERR, "%s: No ILMI vci information\n", fn);
		return EINVAL;
	}
	if (!addr_ok(sa)) {
		log(LOG_WARNING, "%s: sdl address length %d is wrong", ifd->ifd_name, sa[0] > SDL_ALEN_AT ? (int)sa[SDL_ALEN_AT] : 0);
		return EINVAL;
	}
	return 0;
}

// The address's VPCI (network order) and, when it carries one, its
// information.
uint32_t addr_nvpci(const uint8_t *sa)
{
	uint32_t v = 0;
	memcpy(&v, sa + SDL_DATA_AT + sa[SDL_NLEN_AT], 4);
	return v;
}

// The information's flag word, when the address carries all of it (its
// first four bytes after the VPCI): its offset in the address, else 0.
uint32_t flags_at(const uint8_t *sa)
{
	const uint32_t at = SDL_DATA_AT + sa[SDL_NLEN_AT] + 4;
	return sa[SDL_ALEN_AT] >= 8 && at + 4 <= sa[0] ? at : 0;
}

uint32_t info_flags(const uint8_t *sa)
{
	uint32_t f = 0;
	if (const uint32_t at = flags_at(sa))
		memcpy(&f, sa + at, sizeof(f));
	return f;
}

void set_info_flags(uint8_t *sa, uint32_t f)
{
	if (const uint32_t at = flags_at(sa))
		memcpy(sa + at, &f, sizeof(f));
}

void release(struct atm_ifl *u)
{
	free(u->aux, M_IFLOGICAL);
	free(u->sdl, M_IFLOGICAL);
	free(u, M_IFLOGICAL);
}

void log_vp(struct ifd_t *ifd, const struct atm_vp *vp, bool named)
{
	if (named)
		log(LOG_DEBUG, "%s: vpi=%d oam=0x%p shape=0x%p flags=0x%x vcicnt=%d\n", ifd->ifd_name, (int)vp->vpi,
		    (void *)vp->oam, (void *)vp->shape, (unsigned)vp->flags, (int)vp->vcicnt);
	else
		log(LOG_DEBUG, "vpi=%d oam=0x%p shape=0x%p flags=0x%x vcicnt=%d\n", (int)vp->vpi, (void *)vp->oam,
		    (void *)vp->shape, (unsigned)vp->flags, (int)vp->vcicnt);
}

int f4ilmi_add(struct ifd_t *ifd, struct ifl_config_arg *arg)
{
	const struct ifl_req *lr = arg != nullptr ? arg->lreq : nullptr;
	if (lr == nullptr)
		return EINVAL;
	if (int e = addr_check(ifd, lr->lladdr, "atm_f4ilmi_ifl_add"))
		return e;
	auto *u = static_cast<struct atm_ifl *>(malloc(sizeof(struct atm_ifl), M_IFLOGICAL, M_WAITOK | M_ZERO));
	u->aux = malloc(ATM_AUX_LEN, M_IFLOGICAL, M_WAITOK | M_ZERO);
	u->sdl = static_cast<uint8_t *>(malloc(ATM_SDL_LEN, M_IFLOGICAL, M_WAITOK | M_ZERO));
	u->ifl.ifl_subunit = lr->unit;
	u->ifl.ifl_flags = lr->ifl_flags;
	u->unit_byte = 1;
	const uint8_t encaps = lr->linkparams != nullptr && lr->linkparams_len > 5 ? lr->linkparams[5] : 0;
	u->ifl.ifl_encaps = encaps != 0 ? encaps : ENCAPS_DEFAULT;
	u->ifl.ifl_linktype = lr->linkparams != nullptr && lr->linkparams_len > 4 ? lr->linkparams[4] : 0;
	u->ifl.ifl_snmp_id = lr->snmp_id;
	u->ifl.ifl_aux_id = lr->aux_id;
	memcpy(u->sdl, lr->lladdr, lr->lladdr[0]);
	if (atm_issu_state >= 49 && atm_issu_state <= 191)
		u->sdl[SDL_ALEN_AT] = (uint8_t)ADDR_MAX;
	vpci_info mode = {};
	mode.vc_flags = info_flags(u->sdl);
	if (int e = atm_check_ifd_mode(ifd, flags_at(u->sdl) != 0 ? &mode : nullptr)) {
		release(u);
		return e;
	}
	if (ifl_attach(ifd, &u->ifl, IFL_PFE_ID_UNKNOWN, 0) != 0) {
		release(u);
		return ENOMEM;
	}
	(void)atm_ilmivc_add(&u->ifl);
	if (!trunk_port(ifd)) {
		log(LOG_DEBUG, "%s: vpi_list:\n", ifd->ifd_name);
		for (struct atm_vp *vp = atmvp_findnext(ifd, nullptr); vp != nullptr; vp = atmvp_findnext(ifd, vp)) {
			log_vp(ifd, vp, false);
			if (vp->f4vc != nullptr || vp->vpi == ATMVP_PSEUDO)
				continue;
			int e = atm_add_f4_vci(ifd, &u->ifl, vp);
			if (e == 0) {
				ifvp_changed(&vp->vp);
				continue;
			}
			log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atm_f4ilmi_ifl_add", ifd->ifd_name,
			    (int)vp->vpi, 4, e);
			if (e != EEXIST) {
				(void)atm_f4ilmi_ifl_delete(ifd, &u->ifl, nullptr);
				return e;
			}
		}
	}
	arg->result = &u->ifl;
	return 0;
}

int f4ilmi_change(struct ifd_t *ifd, struct ifl_t *ifl, const struct ifl_req *lr)
{
	struct atm_ifl *u = atm_unit(ifl);
	if (lr == nullptr)
		return EINVAL;
	if (int e = addr_check(ifd, lr->lladdr, "atm_f4ilmi_ifl_change"))
		return e;
	if (u->sdl == nullptr)
		return EINVAL;
	const uint32_t old_vpci = be32toh_k(addr_nvpci(u->sdl)), new_vpci = be32toh_k(addr_nvpci(lr->lladdr));
	if (old_vpci != new_vpci) {
		log(LOG_ERR, "%s: ILMI vci info(old=%d new=%d) changed\n", ifd->ifd_name, (int)old_vpci, (int)new_vpci);
		return EINVAL;
	}
	const bool has_old = flags_at(u->sdl) != 0, has_new = flags_at(lr->lladdr) != 0;
	const bool was = (info_flags(u->sdl) & VI_ILMI) != 0, now = (info_flags(lr->lladdr) & VI_ILMI) != 0;
	if (!has_old && !has_new) {
		log(LOG_DEBUG, "%s: No change: Ilmi flag not set\n", ifd->ifd_name);
	} else if (was && now) {
		log(LOG_DEBUG, "%s: No change: Ilmi flag set in both old and new\n", ifd->ifd_name);
	} else if (was) {
		(void)atm_ilmivc_delete(ifl);
		set_info_flags(u->sdl, info_flags(u->sdl) & ~VI_ILMI);
		ifl_change(ifl, IFL_CHG_ILMI);
	} else if (now) {
		// a stored address without information has no flag to keep: it
		// takes the new one, which the circuit is opened from
		if (!has_old) {
			memset(u->sdl, 0, ATM_SDL_LEN);
			memcpy(u->sdl, lr->lladdr, lr->lladdr[0]);
		} else {
			set_info_flags(u->sdl, info_flags(u->sdl) | VI_ILMI);
		}
		(void)atm_ilmivc_add(ifl);
		ifl_change(ifl, IFL_CHG_ILMI);
	} else {
		log(LOG_DEBUG, "%s: No change: Ilmi flag not set in both old and new\n", ifd->ifd_name);
	}
	return 0;
}

} // namespace

int atm_ilmivc_add(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct atm_ifl *u = atm_unit(ifl);
	if ((u->vc_mode & 0x7) != 0 && !trunk_port(ifd))
		return 0;
	if (u->sdl == nullptr || flags_at(u->sdl) == 0)
		return 1;
	if (!(info_flags(u->sdl) & VI_ILMI))
		return 0;
	const uint32_t nvpci = addr_nvpci(u->sdl), vpci = be32toh_k(nvpci);
	if (!trunk_port(ifd) && atmvp_findvci(ifd, vpci) != nullptr)
		return 0;
	uint32_t cookie = 0;
	struct vpci_node *vc = nullptr;
	if (int e = atm_vpci_add(ifl, &vc, nvpci, &cookie, nullptr))
		return e;
	u->chan_handle = cookie;
	log(LOG_DEBUG, "%s: (%s) Adding ilmi vpci 0x%x cookie=0x%x\n", "atm_ilmivc_add", ifd->ifd_name, vpci, cookie);
	if (vc != nullptr)
		ifvc_attached(&vc->dn_vc);
	const struct atm_drv_ops *o = ifd->ifd_atm->ops;
	if (o->vpci_action == nullptr)
		return 0;
	int r = o->vpci_action(ifl, ifd, nvpci, &u->chan_handle, nullptr, vc, ATM_SEND_MPT_ADD);
	if (r != 0) {
		log(LOG_DEBUG, "%s: ATM_SEND_MPT_ADD failed error=%d\n", "atm_ilmivc_add", r);
		atm_vpci_delete(ifl, cookie);
		u->chan_handle = 0;
	}
	return r;
}

int atm_ilmivc_delete(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct atm_ifl *u = atm_unit(ifl);
	if (u->sdl == nullptr)
		return 1;
	const uint32_t nvpci = addr_nvpci(u->sdl), vpci = be32toh_k(nvpci);
	const bool there = atmvp_findvci(ifd, vpci) != nullptr || (trunk_port(ifd) && u->chan_handle != 0) ||
	    (u->chan_handle != 0 && vpci_node_from_vpci_tree(ifl, u->chan_handle) != nullptr);
	if (!there) {
		log(LOG_DEBUG, "%s: (%s) vpci 0x%x (cookie=0x%x) not found\n", "atm_ilmivc_delete", ifd->ifd_name, vpci,
		    u->chan_handle);
		return 1;
	}
	log(LOG_DEBUG, "%s: (%s) Deleting ilmi vpci 0x%x cookie=0x%x\n", "atm_ilmivc_delete", ifd->ifd_name, vpci,
	    u->chan_handle);
	const struct atm_drv_ops *o = ifd->ifd_atm->ops;
	int r = o->vpci_action != nullptr ? o->vpci_action(ifl, ifd, nvpci, &u->chan_handle, nullptr, nullptr, ATM_SEND_MPT_DELETE)
					  : 0;
	atm_vpci_delete(ifl, u->chan_handle);
	u->chan_handle = 0;
	return r;
}

int atm_f4ilmi_ifl_delete(struct ifd_t *ifd, struct ifl_t *ifl, void *)
{
	(void)atm_ilmivc_delete(ifl);
	for (struct atm_vp *vp = atmvp_findnext(ifd, nullptr); vp != nullptr; vp = atmvp_findnext(ifd, vp)) {
		log_vp(ifd, vp, true);
		if (vp->vpi != ATMVP_PSEUDO && vp->f4vc != nullptr)
			atm_delete_f4_vci(ifd, ifl, vp);
	}
	ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
	release(atm_unit(ifl));
	log(LOG_DEBUG, "%s: Deleted ILMI/F4 ifl\n", ifd->ifd_name);
	return 0;
}

int atm_f4ilmi_ifl_action(struct ifd_t *ifd, struct ifl_t *ifl, int, void *req, int op)
{
	if (ifd == nullptr || ifd->ifd_atm == nullptr)
		return EINVAL;
	switch (op) {
	case 1:
		return f4ilmi_add(ifd, static_cast<struct ifl_config_arg *>(req));
	case 2:
		return ifl != nullptr ? atm_f4ilmi_ifl_delete(ifd, ifl, req) : EINVAL;
	case 3:
		return ifl != nullptr ? f4ilmi_change(ifd, ifl, static_cast<const struct ifl_req *>(req)) : EINVAL;
	default:
		return 0;
	}
}
