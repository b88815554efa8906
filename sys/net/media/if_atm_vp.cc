// ATM virtual paths: a device's paths by VPI, the circuits of each path,
// and the F4 OAM circuit (VCI 4 on the internal unit) of each path.
#include "schema/ifvp.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DECLARE(M_IFSTAT);

namespace {

PATNODE_TO_STRUCT(vp_of_node, struct atm_vp, node)

constexpr uint32_t VP_OAM_LEN = 4;
constexpr uint32_t VP_STATS_LEN = 44;
constexpr uint16_t VC_PASSIVE = 0x4;

struct patroot *tree(struct ifd_t *ifd, bool make)
{
	struct aifd_t *a = ifd != nullptr ? ifd->ifd_atm : nullptr;
	if (a == nullptr)
		return nullptr;
	if (!a->aifd_vptree_made) {
		if (!make)
			return nullptr;
		patricia_root_init(&a->aifd_vptree, false, 2, 0);
		a->aifd_vptree_made = true;
	}
	return &a->aifd_vptree;
}

struct atm_vp *lookup(struct ifd_t *ifd, uint32_t vpi)
{
	struct patroot *t = tree(ifd, false);
	if (t == nullptr || vpi > 0xffff)
		return nullptr;
	uint8_t k[2];
	be16enc(k, (uint16_t)vpi);
	return vp_of_node(patricia_get(t, 2, k));
}

struct ifl_t *internal_unit(struct ifd_t *ifd) { return ifl_find(ifd, ATM_F4ILMI_UNIT); }

bool oam_kind(uint16_t f) { return (f & (VP_OAM | VP_PASSIVE_OAM)) != 0; }
bool f4_kind(uint16_t f) { return !(f & (VP_NO_F4_A | VP_NO_F4_B)); }

// The F4 circuit's VPCI: the low 8 bits of the VPI and VCI 4.
uint32_t f4_vpci(const struct atm_vp *vp) { return (uint32_t)(vp->vpi & 0xff) << 16 | 4; }

void free_vp(struct atm_vp *vp)
{
	if (vp->oam != nullptr)
		free(vp->oam, M_DEVBUF);
	if (vp->shape != nullptr)
		free(vp->shape, M_DEVBUF);
	for (void *&s : vp->stats) {
		if (s != nullptr)
			free(s, M_IFSTAT);
		s = nullptr;
	}
	free(vp, M_DEVBUF);
}

// The path's F4 circuit information: its OAM settings, passive or not.
void f4_info(const struct atm_vp *vp, vpci_info *vi)
{
	memset(vi, 0, sizeof(*vi));
	if (oam_kind(vp->flags) && vp->oam != nullptr) {
		vi->oam = *vp->oam;
		if (vp->flags & VP_PASSIVE_OAM)
			vi->attr2 |= VC_PASSIVE;
	}
}

int atmvp_add(struct ifd_t *ifd, const struct atm_vp_config *cfg, struct atm_vp **out)
{
	*out = nullptr;
	if (lookup(ifd, cfg->vpi) != nullptr) {
		log(LOG_DEBUG, "%s: vpi(%d) already added\n", "atmvp_add", (int)cfg->vpi);
		return EEXIST;
	}
	if ((cfg->flags & VP_OAM) && (cfg->flags & VP_PASSIVE_OAM)) {
		log(LOG_ERR, "%s: vpi %d - oam and passive-oam cannot be enabled at the same time\n", "atmvp_add",
		    (int)cfg->vpi);
		return EINVAL;
	}
	auto *vp = static_cast<struct atm_vp *>(malloc(sizeof(struct atm_vp), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (vp == nullptr)
		return ENOMEM;
	vp->vpi = cfg->vpi;
	vp->vp.ifvp_num = cfg->vpi;
	vp->flags = (uint16_t)(cfg->flags | VP_UP);
	if (oam_kind(cfg->flags)) {
		vp->oam = static_cast<vpci_oam *>(malloc(VP_OAM_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (vp->oam == nullptr) {
			free_vp(vp);
			return ENOMEM;
		}
		if (cfg->oam != nullptr)
			memcpy(vp->oam, cfg->oam, VP_OAM_LEN);
	}
	if (cfg->flags & VP_SHAPED) {
		vp->shape = static_cast<uint8_t *>(malloc(VPCI_SHAPE_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (vp->shape == nullptr) {
			free_vp(vp);
			return ENOMEM;
		}
		if (cfg->shape != nullptr)
			memcpy(vp->shape, cfg->shape, VPCI_SHAPE_LEN);
	}
	vp->stats[0] = malloc(VP_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
	vp->stats[1] = malloc(VP_STATS_LEN, M_IFSTAT, M_NOWAIT | M_ZERO);
	be16enc(vp->key, vp->vpi);
	patricia_node_init_length(&vp->node, 2);
	if (!patricia_add(tree(ifd, true), &vp->node))
		panic("atmvp_add: vpi %d twice in the tree", (int)vp->vpi);
	log(LOG_DEBUG, "%s: VPI(%d) added to the vptree (atmvp=%p)\n", "atmvp_add", (int)vp->vpi, (void *)vp);
	vp->vp.ifd = ifd;
	if (vp->vpi != ATMVP_PSEUDO) {
		if (struct ifl_t *ifl = internal_unit(ifd); ifl != nullptr) {
			if (int e = atm_add_f4_vci(ifd, ifl, vp))
				log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atmvp_add", ifd->ifd_name,
				    (int)vp->vpi, 4, e);
		}
		ifvp_attached(&vp->vp);
	}
	*out = vp;
	return 0;
}

int atmvp_change(struct ifd_t *ifd, const struct atm_vp_config *cfg, struct atm_vp *vp)
{
	if ((cfg->flags & VP_OAM) && (cfg->flags & VP_PASSIVE_OAM)) {
		log(LOG_ERR, "%s: vpi %d - oam and passive-oam cannot be enabled at the same time\n", "atmvp_change",
		    (int)vp->vpi);
		return EINVAL;
	}
	struct ifl_t *ifl = internal_unit(ifd);
	if ((cfg->flags ^ vp->flags) & VP_NO_F4_A) {
		if (cfg->flags & VP_NO_F4_A) {
			if (ifl != nullptr)
				atm_delete_f4_vci(ifd, ifl, vp);
			vp->flags |= VP_NO_F4_A;
		} else {
			vp->flags &= ~VP_NO_F4_A;
			if (ifl != nullptr)
				if (int e = atm_add_f4_vci(ifd, ifl, vp))
					log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atmvp_change",
					    ifd->ifd_name, (int)vp->vpi, 4, e);
		}
	}
	// Shaping is kept as configured.
	if (cfg->flags & VP_SHAPED) {
		if (vp->shape == nullptr) {
			vp->shape = static_cast<uint8_t *>(malloc(VPCI_SHAPE_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
			if (vp->shape == nullptr)
				return ENOMEM;
		}
		if (cfg->shape != nullptr)
			memcpy(vp->shape, cfg->shape, VPCI_SHAPE_LEN);
		vp->flags |= VP_SHAPED;
	} else if (vp->shape != nullptr) {
		free(vp->shape, M_DEVBUF);
		vp->shape = nullptr;
		vp->flags &= ~VP_SHAPED;
	}
	const uint16_t oam_bits = VP_OAM | VP_PASSIVE_OAM;
	const bool had_loopback = (vp->flags & VP_OAM) != 0;
	if (vp->oam != nullptr) {
		if (oam_kind(cfg->flags)) {
			if (cfg->oam != nullptr)
				memcpy(vp->oam, cfg->oam, VP_OAM_LEN);
			vp->flags = (uint16_t)((vp->flags & ~oam_bits) | (cfg->flags & oam_bits));
		} else {
			vp->flags &= ~oam_bits;
			free(vp->oam, M_DEVBUF);
			vp->oam = nullptr;
		}
		// Loopback switched off: the path is up again ("Oam-period deleted:").
		if (had_loopback && !(vp->flags & VP_OAM))
			vp->flags |= VP_UP;
	} else if (oam_kind(cfg->flags)) {
		vp->oam = static_cast<vpci_oam *>(malloc(VP_OAM_LEN, M_DEVBUF, M_NOWAIT | M_ZERO));
		if (vp->oam == nullptr)
			return ENOMEM;
		if (cfg->oam != nullptr)
			memcpy(vp->oam, cfg->oam, VP_OAM_LEN);
		vp->flags |= (uint16_t)(cfg->flags & oam_bits);
	} else if (!atm_is_rep()) {
		return 0;
	}
	if (ifl != nullptr && f4_kind(vp->flags)) {
		if (atm_is_rep() && vp->f4vc == nullptr) {
			int e = atm_add_f4_vci(ifd, ifl, vp);
			if (e != 0 && e != EEXIST) {
				log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d add failed error=%d\n", "atmvp_change", ifd->ifd_name,
				    (int)vp->vpi, 4, e);
				return e;
			}
		}
		if (int e = atm_change_f4_vci(ifd, ifl, vp))
			log(LOG_WARNING, "%s: (%s)F4 OAM vci %d.%d change failed error=%d\n", "atmvp_change", ifd->ifd_name,
			    (int)vp->vpi, 4, e);
	}
	ifvp_changed(&vp->vp);
	return 0;
}

int atmvp_delete(struct ifd_t *ifd, struct atm_vp *vp)
{
	struct patroot *t = tree(ifd, false);
	if (vp->vpi != ATMVP_PSEUDO) {
		if (struct ifl_t *ifl = internal_unit(ifd); ifl != nullptr)
			atm_delete_f4_vci(ifd, ifl, vp);
		ifvp_detaching(&vp->vp);
	}
	if (vp->vp.ifvp_ifstate != nullptr)
		if_rts_hooks.ifvp_ifstate_detach(&vp->vp);
	// The path's circuits stay on their units without a path.
	for (struct vpci_node *c = vp->avpi_vcilist, *next; c != nullptr; c = next) {
		next = c->dn_vpnext;
		c->dn_vpnext = nullptr;
	}
	if (t == nullptr || !patricia_delete(t, &vp->node))
		panic("atmvp_delete: vpi %d not in the tree", (int)vp->vpi);
	log(LOG_DEBUG, "%s: removing  vpi=%d\n", "atmvp_delete", (int)vp->vpi);
	free_vp(vp);
	return 0;
}

} // namespace

struct atm_vp *atmvp_find(struct ifd_t *ifd, uint32_t vpi) { return lookup(ifd, vpi); }
struct atm_vp *atmvp_get(struct ifd_t *ifd, uint16_t vpi) { return lookup(ifd, vpi); }

struct atm_vp *atmvp_getnext(struct ifd_t *ifd, uint32_t vpi)
{
	struct patroot *t = tree(ifd, false);
	if (t == nullptr) {
		log(LOG_DEBUG, "%s: (%s) ifd vptree not initialized\n", "atmvp_getnext", ifd != nullptr ? ifd->ifd_name : "");
		return nullptr;
	}
	if (vpi > 0xffff)
		return nullptr;
	uint8_t k[2];
	be16enc(k, (uint16_t)vpi);
	return vp_of_node(patricia_getnext(t, 2, k, false));
}

struct atm_vp *atmvp_findnext(struct ifd_t *ifd, struct atm_vp *vp)
{
	struct patroot *t = tree(ifd, false);
	if (t == nullptr) {
		log(LOG_DEBUG, "%s: (%s) ifd vptree not initialized\n", "atmvp_findnext", ifd != nullptr ? ifd->ifd_name : "");
		return nullptr;
	}
	return vp_of_node(patricia_find_next(t, vp != nullptr ? &vp->node : nullptr));
}

void atmvp_walk(struct ifd_t *ifd, void (*fn)(void *, struct atm_vp *), void *arg)
{
	if (tree(ifd, false) == nullptr)
		return;
	struct atm_vp *next;
	for (struct atm_vp *vp = atmvp_findnext(ifd, nullptr); vp != nullptr; vp = next) {
		next = atmvp_findnext(ifd, vp);
		fn(arg, vp);
	}
}

bool atmvp_any(struct ifd_t *ifd)
{
	struct patroot *t = tree(ifd, false);
	return t != nullptr && !patricia_isempty(t);
}

void atmvp_delete_all(struct ifd_t *ifd)
{
	atmvp_walk(ifd, [](void *d, struct atm_vp *vp) { (void)atmvp_delete(static_cast<struct ifd_t *>(d), vp); }, ifd);
}

int atmvp_add_vc(struct ifd_t *ifd, struct vpci_node *vc)
{
	const uint32_t vpci = vc->dn_vc.ifvc_vcdlci;
	struct atm_vp *vp = lookup(ifd, atm_vpi(vpci));
	if (vp == nullptr) {
		log(LOG_ERR, "%s: VPI %d not found : Can not add vci %d\n", ifd->ifd_name, (int)atm_vpi(vpci),
		    (int)atm_vci(vpci));
		return EINVAL;
	}
	vc->dn_vpnext = vp->avpi_vcilist;
	vp->avpi_vcilist = vc;
	vp->vcicnt++;
	log(LOG_DEBUG, "%s: VCI %d.%d added to avpi_vcilist vcicnt=%d\n", ifd->ifd_name, (int)atm_vpi(vpci),
	    (int)atm_vci(vpci), (int)vp->vcicnt);
	return 0;
}

int atmvp_delete_vc(struct ifd_t *ifd, struct vpci_node *vc)
{
	const uint32_t vpci = vc->dn_vc.ifvc_vcdlci;
	struct atm_vp *vp = lookup(ifd, atm_vpi(vpci));
	if (vp == nullptr) {
		log(LOG_ERR, "%s: VPI %d not found : Can not delete vci %d\n", ifd->ifd_name, (int)atm_vpi(vpci),
		    (int)atm_vci(vpci));
		return EINVAL;
	}
	for (struct vpci_node **pp = &vp->avpi_vcilist; *pp != nullptr; pp = &(*pp)->dn_vpnext) {
		if (*pp == vc) {
			*pp = vc->dn_vpnext;
			vc->dn_vpnext = nullptr;
			vp->vcicnt--;
			log(LOG_DEBUG, "%s: VCI %d.%d deleted from avpi_vcilist vcicnt=%d\n", ifd->ifd_name,
			    (int)atm_vpi(vpci), (int)atm_vci(vpci), (int)vp->vcicnt);
			break;
		}
	}
	return 0;
}

struct vpci_node *atmvp_findvci(struct ifd_t *ifd, uint32_t vpci)
{
	struct atm_vp *vp = lookup(ifd, atm_vpi(vpci));
	if (vp == nullptr) {
		log(LOG_DEBUG, "%s: (%s) vpi %d not found\n", "atmvp_findvci", ifd != nullptr ? ifd->ifd_name : "",
		    (int)atm_vpi(vpci));
		return nullptr;
	}
	for (struct vpci_node *c = vp->avpi_vcilist; c != nullptr; c = c->dn_vpnext)
		if (atm_vci(c->dn_vc.ifvc_vcdlci) == atm_vci(vpci))
			return c;
	return nullptr;
}

int atm_add_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp)
{
	if ((vp->flags & (VP_NO_F4_A | VP_NO_F4_B | VP_NO_F4)) || (atm_unit(ifl)->vc_mode & 0x7) || vp->f4vc != nullptr)
		return 0;
	vpci_info vi;
	f4_info(vp, &vi);
	struct atm_ifl *u = atm_unit(ifl);
	const uint32_t nvpci = htobe32_k(f4_vpci(vp));
	struct vpci_node *vc = nullptr;
	uint32_t cookie = u->cookie;
	int e = atm_vpci_add(ifl, &vc, nvpci, &cookie, oam_kind(vp->flags) ? &vi : nullptr);
	if (e != 0 || vc == nullptr) {
		log(LOG_DEBUG, "%s: atm_vpci_add failed error=%d\n", "atm_add_f4_vci", e);
		return e != 0 ? e : EEXIST;
	}
	log(LOG_DEBUG, "%s: F4 vpci(0x%x) added cookie=0x%x\n", "atm_add_f4_vci", f4_vpci(vp), cookie);
	ifvc_attached(&vc->dn_vc);
	struct aifd_t *a = ifd->ifd_atm;
	if (a->ops->vpci_action != nullptr) {
		if (int r = a->ops->vpci_action(ifl, ifd, nvpci, &cookie, vc->dn_info, vc, ATM_SEND_MPT_ADD)) {
			log(LOG_DEBUG, "%s: atm_vpci_action failed error=%d\n", "atm_add_f4_vci", r);
			atm_vpci_delete(ifl, cookie);
			return r;
		}
	}
	vp->f4vc = vc;
	vp->f4_present = 1;
	log(LOG_DEBUG, "%s: ifvc(%p num=%#x vcdlci=%#x) added to vpi_vcilist vcicnt=%d\n", "atm_add_f4_vci", (void *)vc,
	    vc->dn_vc.ifvc_num, vc->dn_vc.ifvc_vcdlci, (int)vp->vcicnt);
	return 0;
}

int atm_change_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp)
{
	(void)ifd;
	if (vp->f4vc == nullptr) {
		log(LOG_WARNING, "%s: F4 VC not added for VPI %u\n", "atm_change_f4_vci", (unsigned)vp->vpi);
		return ENOENT;
	}
	log(LOG_DEBUG, "%s: vpci=0x%x ch_handl=%d cookie=0x%x\n", "atm_change_f4_vci", vp->f4vc->dn_vc.ifvc_vcdlci,
	    (int)atm_unit(ifl)->chan_handle, vp->f4vc->dn_cookie);
	vpci_info vi;
	f4_info(vp, &vi);
	int e = atm_vpci_info_change(ifl, vp->f4vc->dn_cookie, htobe32_k(vp->f4vc->dn_vc.ifvc_vcdlci), &vi);
	if (e != 0) {
		log(LOG_DEBUG, "%s: atm_vpci_change failed error=%d\n", "atm_change_f4_vci", e);
		return e;
	}
	log(LOG_DEBUG, "%s: F4 vci(%d.%d) changed cookie=0x%x\n", "atm_change_f4_vci", (int)vp->vpi, 4,
	    vp->f4vc->dn_cookie);
	log(LOG_DEBUG, "%s: oamtime=%d upcnt=%d downcnt=%d\n", "atm_change_f4_vci", (int)vi.oam.oam_period,
	    (int)vi.oam.up_count, (int)vi.oam.down_count);
	return 0;
}

void atm_delete_f4_vci(struct ifd_t *ifd, struct ifl_t *ifl, struct atm_vp *vp)
{
	struct vpci_node *vc = vp->f4vc;
	if (vc == nullptr)
		return;
	uint32_t cookie = vc->dn_cookie;
	struct aifd_t *a = ifd->ifd_atm;
	if (a->ops->vpci_action != nullptr)
		(void)a->ops->vpci_action(ifl, ifd, htobe32_k(vc->dn_vc.ifvc_vcdlci), &cookie, nullptr, vc, ATM_SEND_MPT_DELETE);
	atm_vpci_delete(ifl, cookie);
	vp->f4vc = nullptr;
	vp->f4_present = 0;
	log(LOG_DEBUG, "%s: F4 OAM VCI deleted from vpi %d vcicnt %d cookie=%d\n", "atm_delete_f4_vci", (int)vp->vpi,
	    (int)vp->vcicnt, (int)cookie);
}

int atm_vpconfig(struct ifd_t *ifd, int op, const struct atm_vp_config *cfg, struct atm_vp **out)
{
	struct atm_vp *vp = nullptr;
	switch (op) {
	case IFR_CHANGE:
		vp = lookup(ifd, cfg->vpi);
		if (vp == nullptr) {
			log(LOG_DEBUG, "%s: vpi(%d) not found\n", "atm_vpconfig", (int)cfg->vpi);
			return ENODEV;
		}
		if (int e = atmvp_change(ifd, cfg, vp))
			return e;
		*out = vp;
		if_rts_hooks.ifvp_ifstate_change(&vp->vp);
		return 0;
	case IFR_ADD:
		if (int e = atmvp_add(ifd, cfg, &vp))
			return e;
		(void)if_rts_hooks.ifvp_ifstate_attach(&vp->vp);
		*out = vp;
		return 0;
	case IFR_DELETE:
		vp = lookup(ifd, cfg->vpi);
		if (vp == nullptr) {
			log(LOG_DEBUG, "%s: vpi(%d) not found\n", "atm_vpconfig", (int)cfg->vpi);
			return ENODEV;
		}
		return atmvp_delete(ifd, vp);
	default:
		log(LOG_WARNING, "%s: Invalid operation (%d)\n", "atm_vpconfig", op);
		return EINVAL;
	}
}

int atmvp_request(struct ifd_t *ifd, int op, uint32_t vpi, int flag, struct atm_vp **out)
{
	struct atm_vp *vp = nullptr;
	switch (op) {
	case IFR_GET:
		vp = lookup(ifd, vpi);
		if (vp != nullptr && vp->vpi == ATMVP_PSEUDO && flag != 2)
			vp = nullptr;
		break;
	case IFR_GETNEXT:
		vp = (int32_t)vpi < 0 ? atmvp_findnext(ifd, nullptr) : atmvp_getnext(ifd, vpi);
		if (vp != nullptr && vp->vpi == ATMVP_PSEUDO && flag != 2)
			vp = atmvp_findnext(ifd, vp);
		break;
	case 6:
		vp = lookup(ifd, vpi);
		break;
	default:
		break;
	}
	if (vp == nullptr) {
		log(LOG_DEBUG, "%s: vpi (%d) not found, operation: %d\n", "atmvp_request", (int)vpi, op);
		*out = nullptr;
		return ENOENT;
	}
	*out = vp;
	return 0;
}

int atm_vpinfo(struct ifd_t *ifd, struct ifvp_t **out, void *arg, int op, int32_t selector, int *count, int *error)
{
	*out = nullptr;
	int result = 0;
	if (op == IFR_ADD || op == IFR_CHANGE || op == IFR_DELETE) {
		const auto *m = static_cast<const struct ifvp_msg_args *>(arg);
		struct atm_vp_config cfg = { (uint16_t)selector, 0, nullptr, nullptr };
		if (m != nullptr)
			cfg = { m->vpi, m->vp_flags, m->shape, m->oam };
		struct atm_vp *vp = nullptr;
		result = atm_vpconfig(ifd, op, &cfg, &vp);
		if (vp != nullptr && result == 0)
			*out = &vp->vp;
	} else if (op == IFR_GET && selector < 0) {
		// "Is there any path": the caller walks on.
		if (count != nullptr)
			*count = 2;
	} else {
		const auto *m = static_cast<const struct ifvp_msg_args *>(arg);
		const int flag = m != nullptr ? m->query_mode : 2;
		struct atm_vp *vp = nullptr;
		result = atmvp_request(ifd, op == IFR_CLEAR ? IFR_GET : op, (uint32_t)selector, flag, &vp);
		if (vp != nullptr) {
			if (op == IFR_CLEAR && vp->stats[0] != nullptr && vp->stats[1] != nullptr)
				memcpy(vp->stats[1], vp->stats[0], VP_STATS_LEN);
			*out = &vp->vp;
		}
	}
	if (error != nullptr)
		*error = result;
	return 0;
}

void atm_vpstats(struct ifd_t *ifd, struct ifvp_t *ivp, void *msg, uint16_t selector)
{
	(void)ifd;
	auto *vp = reinterpret_cast<struct atm_vp *>(ivp);
	auto *m = static_cast<ifvp_msg_rec *>(msg);
	m->vp_flags = vp->flags;
	if ((vp->flags & VP_SHAPED) && vp->shape != nullptr) {
		memcpy(&m->shape, vp->shape, VPCI_SHAPE_LEN);
		m->shape_len = VPCI_SHAPE_LEN;
	}
	if (oam_kind(vp->flags) && vp->oam != nullptr) {
		memcpy(&m->oam, vp->oam, VP_OAM_LEN);
		m->oam_len = VP_OAM_LEN;
	}
	if (selector == 0) {
		if (oam_kind(vp->flags) && vp->f4vc != nullptr) {
			static_assert(sizeof(m->oam_stats) == sizeof(vp->f4vc->dn_oam_stats));
			memcpy(&m->oam_stats, vp->f4vc->dn_oam_stats, sizeof(m->oam_stats));
			m->oam_stats_len = sizeof(m->oam_stats);
		}
		if (vp->stats[0] != nullptr && vp->stats[1] != nullptr) {
			static_assert(sizeof(m->traffic_stats) == VP_STATS_LEN);
			memcpy(&m->traffic_stats, vp->stats[0], VP_STATS_LEN);
			memcpy(&m->attr23, vp->stats[1], VP_STATS_LEN);
			m->traffic_stats_len = VP_STATS_LEN;
		}
	}
}
