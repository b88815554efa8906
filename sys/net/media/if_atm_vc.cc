// ATM circuits: made, changed and deleted for their units, bandwidth
// booked, entered into the VPCI tree, the unit's circuit tree, the
// ifstate chain and their path.
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DECLARE(M_RNODE);

namespace {

void oversubscribed(struct ifl_t *ifl, const struct aifd_t *a, uint64_t booked, uint32_t sustain)
{
	if (booked + sustain > (uint64_t)a->aifd_availbw)
		log(LOG_WARNING, "(%s.%d) Bandwidth oversubscribed:  availbw=%u subscribedbw=%llu sustain=%d \n",
		    ifl->ifl_dev->ifd_name, (int)ifl->ifl_subunit, a->aifd_availbw, (unsigned long long)booked,
		    (int)sustain);
}

// A circuit that asks for loopback supervision gets its OAM record; one
// that no longer asks gives it up and counts as up again.
void oam_configure(struct ifd_t *ifd, struct vpci_node *n, const vpci_info *vi, bool wanted)
{
	if (!atm_oaminit_done) {
		if (wanted)
			log(LOG_WARNING, "OAM is not initialised \n");
		return;
	}
	if (wanted) {
		const struct atm_oam_config cfg = { vi->oam.oam_period, vi->oam.up_count, vi->oam.down_count };
		if (if_oam_init(ifd, n, n->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP) != 0)
			log(LOG_WARNING, "%s: %s.%d vci %d.%d: no memory for OAM\n", "atm_vpci_add", ifd->ifd_name,
			    (int)n->dn_ifl->ifl_subunit, (int)(atm_vpi(n->dn_vc.ifvc_vcdlci) & 0xff),
			    (int)atm_vci(n->dn_vc.ifvc_vcdlci));
	} else if (atm_oam_of(n) != nullptr && atm_oam_of(n)->vci_oam != nullptr) {
		if_free_vpci_oam(n, ifd);
		atm_oam_handle_disable(ifd, n);
	}
}

bool oam_wanted(const struct aifd_t *a, const vpci_info *vi) { return (a->aifd_oam & 1) && vi != nullptr && vi->oam.oam_period != 0; }

} // namespace

void if_free_vpci_node(struct vpci_node *vc)
{
	if (vc == nullptr)
		return;
	atm_rem_from_pending_op_queue(vc);
	if_free_vpci_oam(vc, vc->dn_ifl != nullptr ? vc->dn_ifl->ifl_dev : nullptr);
	if (vc->dn_info != nullptr)
		free(vc->dn_info, M_DEVBUF);
	free(vc, M_RNODE);
}

int atm_vpci_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t nvpci, uint32_t *cookie, const vpci_info *info)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct aifd_t *a = ifd->ifd_atm;
	struct atm_ifl *u = atm_unit(ifl);
	const uint32_t vpci = be32toh_k(nvpci);
	const bool trunk = atm_trunk(info);
	if (atm_has_cap(ifd, ATM_CAP_MODE8)) {
		if (a->aifd_vcmark != 0 || (info != nullptr && (info->vc_flags & VI_MARK)))
			u->vc_mode |= 0x08;
		else
			u->vc_mode &= ~0x08;
	}
	const bool cos = info != nullptr && (info->vc_flags & VI_COS);
	if (atm_has_cap(ifd, ATM_CAP_EXT)) {
		if (!trunk) {
			if (atmvp_findvci(ifd, vpci) != nullptr)
				return EEXIST;
			if (cos && (u->vc_mode & 0x7)) {
				log(LOG_ERR, "%s: %s.%d CoS is not supported with L2 circuit mode\n", __func__, ifd->ifd_name,
				    (int)ifl->ifl_subunit);
				return EINVAL;
			}
		}
	} else if (cos) {
		log(LOG_ERR, "%s: %s.%d CoS is not supported on Yoxa PIC\n", __func__, ifd->ifd_name, (int)ifl->ifl_subunit);
		return EINVAL;
	}
	auto *n = static_cast<struct vpci_node *>(malloc(sizeof(struct vpci_node), M_RNODE, M_NOWAIT | M_ZERO));
	if (n == nullptr) {
		log(LOG_WARNING, "atm_vpci_add: out of memory \n");
		return ENOMEM;
	}
	bool book = false;
	if (info != nullptr) {
		n->dn_info = static_cast<vpci_info *>(malloc(VPCI_INFO_LEN, M_DEVBUF, M_NOWAIT));
		if (n->dn_info == nullptr) {
			log(LOG_WARNING, "%s: out of memory \n", __func__);
			free(n, M_RNODE);
			return ENOMEM;
		}
		memcpy(n->dn_info, info, VPCI_INFO_LEN);
		if (info->shape.tos != 0) {
			book = true;
			oversubscribed(ifl, a, a->aifd_subscrbw, info->shape.sustain);
		}
		if (info->vc_flags & VI_ALARM_COUNT)
			n->dn_vc.ifvc_flags |= VC_ALARM_COUNT;
		if (info->vc_flags & VI_INARP)
			n->dn_vc.ifvc_flags |= VC_INARP;
		if (info->vc_flags & VI_MODE10)
			u->vc_mode = 0x10;
		if (trunk)
			n->dn_vc.ifvc_flags |= VC_TRUNK;
	}
	if (ifl->ifl_subunit == ATM_F4ILMI_UNIT && (atm_vpi(vpci) & 0xff) == 0 && atm_vci(vpci) == 16)
		n->dn_vc.ifvc_flags |= VC_ILMI;
	else if ((atm_vci(vpci) == 3 || atm_vci(vpci) == 4) && !trunk)
		n->vn_chan_flag |= ATM_F4_CHAN;
	if (a->ops->vpci_action != nullptr) {
		int r = a->ops->vpci_action(ifl, ifd, nvpci, cookie, n->dn_info, n, VPCI_ADD);
		if (r == VPCI_ACTION_PENDING)
			n->dn_vc.ifvc_flags |= VC_OPEN_PENDING;
		else if (r != 0 && r != EADDRINUSE) {
			if_free_vpci_node(n);
			return r;
		}
	} else {
		*cookie = nvpci;
	}
	const uint32_t key = atm_key_of(ifd, ifl, *cookie);
	if (struct vpci_node *c = atm_tree_lookup(ifd, key); c != nullptr) {
		int r;
		if (c->dn_ifl == ifl) {
			if (c->dn_refcnt >= 255) {
				log(LOG_WARNING, "%s: ERANGE: refcnt=%d\n", __func__, (int)c->dn_refcnt);
				r = ERANGE;
			} else {
				r = c->dn_refcnt++;
			}
		} else {
			log(LOG_WARNING, "%s: %s.%d request vpci %d key %d in use by %s.%d\n", __func__, ifd->ifd_name,
			    (int)ifl->ifl_subunit, (int)vpci, (int)key, ifd->ifd_name, (int)c->dn_ifl->ifl_subunit);
			r = EADDRINUSE;
		}
		if_free_vpci_node(n);
		return r;
	}
	n->dn_vc.ifvc_flags |= VC_UP;
	n->dn_refcnt = 1;
	n->dn_key = key;
	n->dn_ifl = ifl;
	n->dn_cookie = *cookie;
	n->dn_vc.ifvc_vcdlci = vpci;
	u->upvcs++;
	if (book) {
		a->aifd_subscrbw += info->shape.sustain;
		n->dn_subscr = info->shape.sustain;
		n->dn_vc.ifvc_flags |= VC_SUBSCRIBED;
	}
	atm_tree_insert(ifd, n, key);
	uint32_t index;
	if (atm_has_cap(ifd, ATM_CAP_EXT)) {
		index = n->dn_vcindex;
		if (cos) {
			n->dn_vc.ifvc_flags |= VC_COS;
			if (info->vc_flags & VI_COS8)
				n->dn_vc.ifvc_flags |= VC_COS8;
		}
	} else if (a->ops->vpci_action != nullptr) {
		uint32_t idx = nvpci;
		(void)a->ops->vpci_action(ifl, ifd, nvpci, &idx, nullptr, n, VPCI_INDEX);
		index = idx;
	} else {
		index = vpci;
	}
	// a driver's index already in the unit's table would corrupt it
	if (ifvc_find(ifl, index) != nullptr) {
		log(LOG_WARNING, "%s: %s.%d circuit index %u in use\n", __func__, ifd->ifd_name, (int)ifl->ifl_subunit, index);
		if (a->ops->vpci_action != nullptr) {
			uint32_t c = n->dn_cookie;
			(void)a->ops->vpci_action(ifl, ifd, nvpci, &c, nullptr, n, VPCI_DELETE);
		}
		(void)atm_tree_remove(ifd, key, ifl);
		u->upvcs--;
		a->aifd_subscrbw -= n->dn_subscr;
		if_free_vpci_node(n);
		return EADDRINUSE;
	}
	n->dn_vcindex = (uint16_t)index;
	ifvc_add(ifl, &n->dn_vc, index);
	if (auto h = if_platform()->ifvc_hook)
		(void)h(&n->dn_vc, 1);
	(void)if_rts_hooks.ifvc_ifstate_attach(&n->dn_vc);
	if (atm_vc_in_paths(a))
		(void)atmvp_add_vc(ifd, n);
	if (oam_wanted(a, info))
		oam_configure(ifd, n, info, true);
	if (out != nullptr)
		*out = n;
	return 0;
}

void atm_set_ifvc_state(struct ifd_t *ifd, uint32_t vpi, struct vpci_node *vc, uint32_t vpci)
{
	(void)vpci;
	struct aifd_t *a = ifd->ifd_atm;
	if (!atm_has_cap(ifd, ATM_CAP_VP_STATE) || a->aifd_vcmode == 4 || a->aifd_vcmode == 8 || atm_is_rep())
		return;
	struct atm_vp *vp = atmvp_find(ifd, vpi);
	if (vp != nullptr && !(vp->flags & VP_UP) && (vc->dn_vc.ifvc_flags & VC_UP)) {
		// The path is down: so is the circuit (the OAM down with reason 16).
		vc->dn_vc.ifvc_flags &= ~VC_UP;
		if (atm_unit(vc->dn_ifl)->upvcs > 0)
			atm_unit(vc->dn_ifl)->upvcs--;
		ifvc_changed(&vc->dn_vc);
	}
}

void atm_copy_vci_info(const vpci_info *nw, vpci_info *stored)
{
	vpci_info v;
	memcpy(&v, nw, VPCI_INFO_LEN);
	if ((stored->attr3 & VI_EPD_PRESENT) && v.attr9 == 0) {
		v.attr9 = stored->attr9;
		v.attr3 |= VI_EPD_PRESENT;
	}
	if (v.vc_flags & VI_COS) {
		const int n = (v.vc_flags & VI_COS8) ? 8 : 4;
		memcpy(v.cos, stored->cos, n * sizeof(vpci_cos_rec));
	}
	memcpy(stored, &v, VPCI_INFO_LEN);
}

int atm_vpci_info_change(struct ifl_t *ifl, uint32_t cookie, uint32_t nvpci, const vpci_info *info)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct aifd_t *a = ifd->ifd_atm;
	if (a->ops->vpci_action == nullptr)
		return ENODEV;
	const uint32_t vpci = be32toh_k(nvpci);
	const uint32_t key = atm_key_of(ifd, ifl, cookie);
	log(LOG_DEBUG, "%s: after key_from: cookie=%x key=%x\n", __func__, cookie, key);
	struct vpci_node *n = atm_tree_lookup(ifd, key);
	if (n == nullptr || n->dn_ifl != ifl) {
		log(LOG_WARNING, "atm_vpci_info_change: VPI=%d VCI=%d not found\n", (int)atm_vpi(vpci), (int)atm_vci(vpci));
		return EINVAL;
	}
	if (n->dn_vc.ifvc_vcdlci != vpci) {
		log(LOG_WARNING, "atm_vpci_info_change: vpcis do not match nvpci=0x%x ovpci=0x%x\n", vpci,
		    n->dn_vc.ifvc_vcdlci);
		return ENODEV;
	}
	vpci_info *old = n->dn_info;
	if (old != nullptr && old->shape.tos != info->shape.tos) {
		log(LOG_WARNING, "atm_vpci_info_change:TOS do not match: oldtos=%d newtos=%d\n", (int)old->shape.tos,
		    (int)info->shape.tos);
		return EINVAL;
	}
	if (old == nullptr && info->shape.tos != 0) {
		log(LOG_WARNING, "atm_vpci_info_change:TOS change- catastrophic ntos=%d otos=%d\n", (int)info->shape.tos, 0);
		return EINVAL;
	}
	bool reshape = false;
	if (old != nullptr) {
		const vpci_shape &o = old->shape, &w = info->shape;
		reshape = old->attr8 != info->attr8 ||
		    (w.tos != 0 &&
			(o.attr1 != w.attr1 || o.sustain != w.sustain || o.attr3 != w.attr3 || o.attr4 != w.attr4 ||
			    o.attr7 != w.attr7));
		if (reshape)
			oversubscribed(ifl, a, a->aifd_subscrbw - n->dn_subscr, w.sustain);
	}
	n->dn_vc.ifvc_flags &= ~(VC_ALARM_COUNT | VC_INARP);
	if (info->vc_flags & VI_ALARM_COUNT)
		n->dn_vc.ifvc_flags |= VC_ALARM_COUNT;
	if (info->vc_flags & VI_INARP)
		n->dn_vc.ifvc_flags |= VC_INARP;
	int result = 0;
	bool copied = false;
	if (reshape) {
		result = a->ops->vpci_action(ifl, ifd, nvpci, &cookie, info, n, VPCI_CHANGE);
		if (result == 0) {
			if (n->dn_vc.ifvc_flags & VC_SUBSCRIBED) {
				a->aifd_subscrbw = a->aifd_subscrbw - n->dn_subscr + info->shape.sustain;
				n->dn_subscr = info->shape.sustain;
			}
			atm_copy_vci_info(info, old);
			copied = true;
		}
	}
	if (!copied) {
		if (old != nullptr) {
			atm_copy_vci_info(info, old);
		} else {
			n->dn_info = static_cast<vpci_info *>(malloc(VPCI_INFO_LEN, M_DEVBUF, M_NOWAIT));
			if (n->dn_info != nullptr)
				memcpy(n->dn_info, info, VPCI_INFO_LEN);
		}
	}
	oam_configure(ifd, n, info, oam_wanted(a, info));
	ifvc_changed(&n->dn_vc);
	return result;
}

void atm_vpci_delete(struct ifl_t *ifl, uint32_t cookie)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct aifd_t *a = ifd->ifd_atm;
	const uint32_t key = atm_key_of(ifd, ifl, cookie);
	log(LOG_DEBUG, "%s: after key_from: cookie=0x%x key=0x%x\n", __func__, cookie, key);
	struct vpci_node *n = atm_tree_lookup(ifd, key);
	if (n == nullptr || n->dn_ifl != ifl)
		return;
	log(LOG_DEBUG, "%s: vcnum=0x%x vcdlci=0x%x\n", __func__, n->dn_cookie, n->dn_vc.ifvc_vcdlci);
	if (n->dn_vc.ifvc_flags & VC_UP) {
		struct atm_ifl *u = atm_unit(ifl);
		if (u->upvcs > 0)
			u->upvcs--;
		n->dn_vc.ifvc_flags &= ~VC_UP;
		n->dn_downsince = (uint32_t)time_second;
	}
	if (--n->dn_refcnt > 0)
		return;
	a->aifd_subscrbw -= n->dn_subscr;
	if (a->ops->vpci_action != nullptr) {
		uint32_t c = n->dn_cookie;
		(void)a->ops->vpci_action(ifl, ifd, htobe32_k(n->dn_vc.ifvc_vcdlci), &c, nullptr, n, VPCI_DELETE);
	}
	(void)atm_tree_remove(ifd, key, ifl);
	ifvc_detaching(&n->dn_vc);
	ifvc_remove(&n->dn_vc);
	if (atm_vc_in_paths(a))
		(void)atmvp_delete_vc(ifd, n);
	if (!(ifl->ifl_flags & ATM_IFL_P2P))
		ifvc_free_stats(&n->dn_vc);
	if_free_vpci_node(n);
}

int atm_vcconfig(struct ifl_t *ifl, struct vpci_node *vc, int op, const uint16_t *flags)
{
	(void)op;
	if (!atm_is_rep() || vc == nullptr || flags == nullptr)
		return 0;
	const uint16_t f = *flags;
	if (f & VC_OPEN_PENDING) {
		vc->dn_vc.ifvc_flags |= VC_OPEN_PENDING;
	} else {
		vc->dn_vc.ifvc_flags &= ~VC_OPEN_PENDING;
		if ((f ^ vc->dn_vc.ifvc_flags) & VC_UP)
			log(LOG_DEBUG, "%s: (%s)OAM vpci %d state %s oam_state %d\n", __func__, ifl->ifl_dev->ifd_name,
			    (int)vc->dn_vc.ifvc_vcdlci, (f & VC_UP) ? "active" : "inactive", 0);
		else
			log(LOG_DEBUG, "%s: (%s)No OAM change for vpci %d master 0x%x backup 0x%x\n", __func__,
			    ifl->ifl_dev->ifd_name, (int)vc->dn_vc.ifvc_vcdlci, f, vc->dn_vc.ifvc_flags);
	}
	vc->dn_vc.ifvc_flags = f;
	return 0;
}

int atm_config_action(struct ifl_t *ifl, struct vpci_node **out, uint32_t vpci, uint32_t *cookie,
    const vpci_info *info, int action)
{
	switch (action) {
	case VPCI_ADD:
		return atm_vpci_add(ifl, out, vpci, cookie, info);
	case VPCI_DELETE:
		if (cookie != nullptr)
			atm_vpci_delete(ifl, *cookie);
		return 0;
	case VPCI_CRPORT_ADD:
		return atm_crport_add(ifl, cookie);
	case VPCI_CRPORT_DELETE:
		return atm_crport_delete(ifl, cookie);
	case VPCI_CRPATH_ADD:
		return atm_crvpi_add(ifl, out, vpci, cookie, info);
	case VPCI_CRPATH_DELETE:
		return atm_crvpi_delete(ifl, vpci, cookie);
	case VPCI_VLAN_ADD:
		return atm_vlan_vci_ccc_ifl_add(ifl, out, vpci, cookie, info);
	case VPCI_VLAN_DELETE:
		return atm_vlan_vci_ccc_ifl_delete(ifl, vpci, cookie);
	default:
		return 0;
	}
}

void atm_vpci_reconfigure_shaping(struct ifd_t *ifd)
{
	struct aifd_t *a = ifd->ifd_atm;
	if (a == nullptr || !(a->aifd_features & ATM_FEAT_RESHAPE) || a->ops->vpci_action == nullptr)
		return;
	for (struct ifl_t *ifl = ifl_findnext(ifd, nullptr); ifl != nullptr; ifl = ifl_findnext(ifd, ifl)) {
		for (struct ifvc_t *vc = ifvc_findnext(ifl, nullptr); vc != nullptr; vc = ifvc_findnext(ifl, vc)) {
			auto *n = reinterpret_cast<struct vpci_node *>(vc);
			if (n->dn_info == nullptr || n->dn_info->shape.tos < 1 || n->dn_info->shape.tos > 3)
				continue;
			(void)a->ops->vpci_action(ifl, ifd, htobe32_k(vc->ifvc_vcdlci), &atm_unit(ifl)->cookie, n->dn_info, n,
			    VPCI_CHANGE);
		}
	}
}

// ---- The device's circuit hooks ----

int atm_vcmap(struct ifl_t *ifl, uint32_t kind, int32_t *selector, int op, void *arg)
{
	(void)arg;
	struct ifd_t *ifd = ifl->ifl_dev;
	struct aifd_t *a = ifd->ifd_atm;
	if (a == nullptr)
		return ENOENT;
	if (op == 1 || op == 2) {
		if (a->ops->vpci_action == nullptr)
			return 0;
		uint32_t idx = htobe32_k((uint32_t)*selector);
		if (a->ops->vpci_action(ifl, ifd, idx, &idx, nullptr, nullptr, VPCI_INDEX) != 0 ||
		    ifvc_get(ifl, idx) == nullptr) {
			log(LOG_WARNING, "%s(%s): vcn NULL for vci 0x%x\n", "atm_vcinfo", ifd->ifd_name, (unsigned)*selector);
			return ENOENT;
		}
		const uint16_t flags = (uint16_t)kind;
		return atm_vcconfig(ifl, reinterpret_cast<struct vpci_node *>(ifvc_get(ifl, idx)), op, &flags);
	}
	if (op == 3)
		return EOPNOTSUPP;
	if (a->ops->vpci_action == nullptr)
		return ENOENT;
	uint32_t idx = htobe32_k((uint32_t)*selector);
	if (int e = a->ops->vpci_action(ifl, ifd, idx, &idx, nullptr, nullptr, VPCI_INDEX))
		return e;
	*selector = (int32_t)idx;
	return 0;
}

int atm_vcget(struct ifl_t *, int, struct ifvc_t *, uint32_t) { return 0; }
