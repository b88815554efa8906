// Cell-relay cross-connect circuits (a whole port, a whole virtual path)
// and VLAN cross-connect circuits. The port driver makes their node and,
// on ports with feature 0x40, enters it into the VPCI tree while it
// carries out the action; here the node is finished (its information, its
// booked bandwidth, the unit's circuit tree, the ifstate chain) or torn
// down. A port without that feature keeps such circuits to itself.
//
// Locks: Giant (the interface model).
#include "sys/net/if/if.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

MALLOC_DECLARE(M_DEVBUF);

namespace {

constexpr uint32_t DOWN = 0x0002;
constexpr uint16_t VC_DISABLED = 0x2000;

using drv_action = int (*)(struct ifl_t *, struct ifd_t *, uint32_t, uint32_t *, const vpci_info *,
    struct vpci_node *, int);

drv_action action_of(struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	return ifd != nullptr && ifd->ifd_atm != nullptr && ifd->ifd_atm->ops != nullptr ? ifd->ifd_atm->ops->vpci_action
											    : nullptr;
}

bool drv_xc(struct ifl_t *ifl) { return (ifl->ifl_dev->ifd_atm->aifd_features & ATM_FEAT_DRV_XC) != 0; }

const char *dname(struct ifl_t *ifl) { return ifl->ifl_dev->ifd_name; }

// How the operations tell their story.
struct cr_kind {
	int add, del;
	bool vlan;
};
constexpr cr_kind PORT = { VPCI_CRPORT_ADD, VPCI_CRPORT_DELETE, false };
constexpr cr_kind PATH = { VPCI_CRPATH_ADD, VPCI_CRPATH_DELETE, false };
constexpr cr_kind VLAN = { VPCI_VLAN_ADD, VPCI_VLAN_DELETE, true };

void oversubscribed(struct ifl_t *ifl, const cr_kind &k, const struct aifd_t *a, uint32_t sustain)
{
	if (a->aifd_subscrbw + sustain <= (uint64_t)a->aifd_availbw)
		return;
	if (k.vlan)
		log(LOG_WARNING, "%s: IFL %s.%d: Bandwidth oversubscribed: aifd_availbw %u, aifd_subscrbw %llu, v_sustain %d\n",
		    "atm_vlan_vci_ccc_ifl_add", dname(ifl), (int)ifl->ifl_subunit, a->aifd_availbw,
		    (unsigned long long)a->aifd_subscrbw, (int)sustain);
	else
		log(LOG_WARNING, "(%s.%d) Bandwidth oversubscribed:  availbw=%u subscribedbw=%llu sustain=%d \n", dname(ifl),
		    (int)ifl->ifl_subunit, a->aifd_availbw, (unsigned long long)a->aifd_subscrbw, (int)sustain);
}

int cr_add(const cr_kind &k, const char *fn, struct ifl_t *ifl, struct vpci_node **out, uint32_t nvpci,
    uint32_t *cookie, const vpci_info *info)
{
	drv_action act = action_of(ifl);
	if (k.vlan) {
		log(LOG_DEBUG, "%s: IFL %s.%u: vpci 0x%x, cookie %8D\n", fn, dname(ifl), ifl->ifl_subunit,
		    (unsigned)be32toh_k(nvpci), reinterpret_cast<const uint8_t *>(cookie), ":");
		if (act == nullptr) {
			log(LOG_WARNING, "%s: IFL %s.%u: VPCI action handler is NULL\n", fn, dname(ifl), ifl->ifl_subunit);
			return EINVAL;
		}
		if (info == nullptr) {
			log(LOG_WARNING, "%s: IFL %s.%u: VPCI information is NULL\n", fn, dname(ifl), ifl->ifl_subunit);
			return EINVAL;
		}
	} else {
		if (act == nullptr)
			return -1;
		if (k.add == VPCI_CRPATH_ADD && info == nullptr) {
			log(LOG_ERR, "%s: vinfo is NULL\n", fn);
			return -1;
		}
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	int r = act(ifl, ifd, k.add == VPCI_CRPORT_ADD ? 0 : nvpci, cookie, k.add == VPCI_CRPORT_ADD ? nullptr : info,
	    nullptr, k.add);
	if (r != 0 && r != VPCI_ACTION_PENDING) {
		if (k.vlan)
			log(LOG_WARNING, "%s: IFL %s.%u: VPCI action handling failed with error %d\n", fn, dname(ifl),
			    ifl->ifl_subunit, r);
		return r;
	}
	if (!k.vlan && !drv_xc(ifl))
		return 0;
	struct vpci_node *n = vpci_node_from_vpci_tree(ifl, *cookie);
	if (n == nullptr) {
		if (k.vlan) {
			log(LOG_WARNING, "%s: IFL %s.%u: Couldn't find the VPCI node\n", fn, dname(ifl), ifl->ifl_subunit);
			return ENOENT;
		}
		log(LOG_ERR, "%s: vpci_node not found\n", fn);
		return -1;
	}
	if (r == VPCI_ACTION_PENDING)
		n->dn_vc.ifvc_flags |= VC_OPEN_PENDING;
	struct aifd_t *a = ifd->ifd_atm;
	if (k.add != VPCI_CRPORT_ADD && info != nullptr) {
		n->dn_info = static_cast<vpci_info *>(malloc(VPCI_INFO_LEN, M_DEVBUF, M_NOWAIT));
		if (n->dn_info == nullptr) {
			if (k.vlan)
				log(LOG_WARNING, "%s: IFL %s.%u: Couldn't allocate memory for VPCI information\n", fn, dname(ifl),
				    ifl->ifl_subunit);
			else
				log(LOG_WARNING, "%s: out of memory \n", fn);
			(void)atm_delete_vci_from_ifd(ifl, *cookie);
			if_free_vpci_node(n);
			return k.vlan ? ENOMEM : -1;
		}
		memcpy(n->dn_info, info, VPCI_INFO_LEN);
		if (info->shape.tos != 0) {
			oversubscribed(ifl, k, a, info->shape.sustain);
			a->aifd_subscrbw += info->shape.sustain;
			n->dn_subscr = info->shape.sustain;
			n->dn_vc.ifvc_flags |= VC_SUBSCRIBED;
		}
	}
	ifvc_add(ifl, &n->dn_vc, n->dn_vcindex);
	if (auto h = if_platform()->ifvc_hook)
		(void)h(&n->dn_vc, 1);
	(void)if_rts_hooks.ifvc_ifstate_attach(&n->dn_vc);
	if (out != nullptr)
		*out = n;
	return 0;
}

int cr_delete(const cr_kind &k, const char *fn, struct ifl_t *ifl, uint32_t nvpci, uint32_t *cookie)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t c = cookie != nullptr ? *cookie : 0;
	if (k.vlan)
		log(LOG_DEBUG, "%s: IFL %s.%u: vpci 0x%x, cookie %8D\n", fn, dname(ifl), ifl->ifl_subunit,
		    (unsigned)be32toh_k(nvpci), reinterpret_cast<const uint8_t *>(&c), ":");
	else if (k.del == VPCI_CRPATH_DELETE)
		log(LOG_DEBUG, "in atm_crvpi_delete: cookie=0x%x unit=%d vpci=0x%x\n", c, (int)ifl->ifl_subunit,
		    (unsigned)be32toh_k(nvpci));
	else
		log(LOG_DEBUG, "cookie=0x%x unit=%d, %s\n", c, (int)ifl->ifl_subunit, fn);
	drv_action act = action_of(ifl);
	const bool xc = k.vlan || drv_xc(ifl);
	int r = 0;
	if (act == nullptr) {
		if (k.vlan) {
			log(LOG_WARNING, "%s: IFL %s.%u: VPCI action handler is NULL\n", fn, dname(ifl), ifl->ifl_subunit);
			return EINVAL;
		}
		log(LOG_DEBUG, k.del == VPCI_CRPATH_DELETE ? "no vpci_action\n" : "no vpci_action, %s\n", fn);
		r = -1;
	} else {
		struct vpci_node *own = xc ? vpci_node_from_vpci_tree(ifl, atm_unit(ifl)->chan_handle) : nullptr;
		const bool disabled = own != nullptr && (own->dn_vc.ifvc_flags & VC_DISABLED) != 0;
		if (((ifd->ifd_flags | ifl->ifl_flags) & DOWN) == 0 || disabled) {
			r = act(ifl, ifd, k.del == VPCI_CRPORT_DELETE ? 0 : nvpci, &atm_unit(ifl)->chan_handle, nullptr, nullptr,
			    k.del);
			if (r != 0 && k.vlan)
				log(LOG_WARNING, "%s: IFL %s.%u: VPCI action handling failed with error %d\n", fn, dname(ifl),
				    ifl->ifl_subunit, r);
		} else if (k.vlan) {
			log(LOG_DEBUG, "%s: IFL %s.%u: VPCI action handler NOT called - ifd_flags 0x%x, ifl_flags 0x%x, vci_disable %d\n",
			    fn, dname(ifl), ifl->ifl_subunit, ifd->ifd_flags, ifl->ifl_flags, disabled ? 1 : 0);
		} else if (k.del == VPCI_CRPATH_DELETE) {
			log(LOG_DEBUG, "ifd/ifl flags down: vpci_action NOT called\n");
		} else {
			log(LOG_DEBUG, "ifd/ifl flags down: vpci_action NOT called, %s\n", fn);
		}
	}
	if (xc) {
		if (struct vpci_node *n = atm_delete_vci_from_ifd(ifl, c)) {
			if (k.del != VPCI_CRPORT_DELETE && (n->dn_vc.ifvc_flags & VC_SUBSCRIBED)) {
				struct aifd_t *a = ifd->ifd_atm;
				a->aifd_subscrbw = a->aifd_subscrbw >= n->dn_subscr ? a->aifd_subscrbw - n->dn_subscr : 0;
			}
			ifvc_detaching(&n->dn_vc);
			ifvc_remove(&n->dn_vc);
			if_free_vpci_node(n);
		}
	} else {
		// the index comes back once every client has seen the unit go
		if (const uint16_t index = (uint16_t)((be32toh_k(c) >> 16) & 0x1fff); index != 0)
			(void)atm_delayed_clear_vcindex(ifl, index);
	}
	return r;
}

} // namespace

int atm_crport_add(struct ifl_t *ifl, uint32_t *cookie)
{
	return ifl != nullptr && cookie != nullptr ? cr_add(PORT, "atm_crport_add", ifl, nullptr, 0, cookie, nullptr)
						   : EINVAL;
}

int atm_crport_delete(struct ifl_t *ifl, uint32_t *cookie)
{
	return ifl != nullptr ? cr_delete(PORT, "atm_crport_delete", ifl, 0, cookie) : EINVAL;
}

int atm_crvpi_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t nvpci, uint32_t *cookie, const vpci_info *info)
{
	return ifl != nullptr && cookie != nullptr ? cr_add(PATH, "atm_crvpi_add", ifl, out, nvpci, cookie, info) : EINVAL;
}

int atm_crvpi_delete(struct ifl_t *ifl, uint32_t nvpci, uint32_t *cookie)
{
	return ifl != nullptr ? cr_delete(PATH, "atm_crvpi_delete", ifl, nvpci, cookie) : EINVAL;
}

int atm_vlan_vci_ccc_ifl_add(struct ifl_t *ifl, struct vpci_node **out, uint32_t nvpci, uint32_t *cookie,
    const vpci_info *info)
{
	return ifl != nullptr && cookie != nullptr
	    ? cr_add(VLAN, "atm_vlan_vci_ccc_ifl_add", ifl, out, nvpci, cookie, info)
	    : EINVAL;
}

int atm_vlan_vci_ccc_ifl_delete(struct ifl_t *ifl, uint32_t nvpci, uint32_t *cookie)
{
	return ifl != nullptr ? cr_delete(VLAN, "atm_vlan_vci_ccc_ifl_delete", ifl, nvpci, cookie) : EINVAL;
}
