// Fabric bundles ("fab" or "swfab" followed by the bundle number): the
// aggregated-Ethernet bundle joining the two chassis of a cluster, which
// keeps a record of the remote chassis (item 202, eight octets the
// sending daemon lays out) and replicates it to the forwarding engines as
// IF management 174, by a change record on the bundle's ifstate.
//
// Locks: Giant (the interface requests and the peers' updates).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_ae_var.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_fab.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/module.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

struct fab_ifd {
	struct ae_ifd ae;
	uint8_t fab_remote_chassis[FAB_REMOTE_CHASSIS_LEN];
};

constexpr uint16_t FAB_PORTTYPE = 104, SWFAB_PORTTYPE = 162;

} // namespace

extern const struct ae_ifd_ops fab_ae_ifd_ops;

namespace {

struct fab_ifd *fab_of(struct ifd_t *ifd)
{
	struct ae_ifd *d = ae_ifd_of(ifd);
	return d != nullptr && (d->aeifd_flavour & AE_FLAVOUR_FAB) != 0 && d->aeops == &fab_ae_ifd_ops
	    ? reinterpret_cast<struct fab_ifd *>(d)
	    : nullptr;
}

} // namespace

int if_msg_fab_remote_chas_chg_request(struct ifd_t *bundle, const uint8_t *information)
{
	auto *ifs = bundle != nullptr ? static_cast<struct rts_ifstate *>(bundle->ifd_ifstate) : nullptr;
	if (bundle == nullptr || information == nullptr)
		return EINVAL;
	// No record: nobody follows the device yet, and its replay makes one.
	if (ifs == nullptr || rts_substruct_list(ifs) == nullptr)
		return 0;
	auto *c = static_cast<struct fab_chas_chg *>(malloc(sizeof(struct fab_chas_chg), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (c == nullptr)
		return ENOMEM;
	c->node.kind = FAB_CHAS_SUBS_KIND;
	c->node.live = 1;
	c->node.release_when_live = 1;
	c->node.engines_only = 1;   // the daemons hear it in the device's information
	c->op = 1;
	c->owner = ifs;
	c->ifd_index = (uint16_t)bundle->ifd_index;
	memcpy(c->info, information, FAB_REMOTE_CHASSIS_LEN);
	if (int e = rts_ifstate_substruct_request(ifs, &c->node, 1); e != 0) {
		free(c, M_IFSTATE);
		return e;
	}
	return 0;
}

int if_msg_fab_remote_chas_update(struct pfe_peer_t *peer, const struct fab_chas_chg *c)
{
	if (peer == nullptr || c == nullptr)
		return EINVAL;
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_FAB_REMOTE_CHAS, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct if_msg_fab_chas_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_FAB_REMOTE_CHAS, sizeof(struct if_msg_fab_chas_body)));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, 255, (uint8_t)(1u << peer->pfe_class), 2);
	be32enc(b->ifd_index, c->ifd_index);
	memcpy(b->info, c->info, FAB_REMOTE_CHASSIS_LEN);
	int e = peer_send(peer, b);
	int f = peer_flush(peer);
	return e != 0 ? e : f;
}

const uint8_t *if_pfe_fab_remote_chassis(struct ifd_t *bundle)
{
	struct fab_ifd *f = fab_of(bundle);
	return f != nullptr ? f->fab_remote_chassis : nullptr;
}

namespace {

// Item 202: a changed record is kept, reported and sent to the engines.
int fab_ifdconfig_tlv(uint32_t type, struct ifd_t *bundle, const uint8_t *tlv, const struct if_info_item *item)
{
	if (type != FAB_ITEM_REMOTE_CHASSIS)
		return 0;
	struct fab_ifd *f = fab_of(bundle);
	const uint8_t *v = nullptr;
	uint32_t len = 0;
	if_pfe_tlv_value(tlv, item, &v, &len);
	if (f == nullptr || v == nullptr || len < FAB_REMOTE_CHASSIS_LEN)
		return 0;
	if (memcmp(v, f->fab_remote_chassis, FAB_REMOTE_CHASSIS_LEN) == 0)
		return 0;
	memcpy(f->fab_remote_chassis, v, FAB_REMOTE_CHASSIS_LEN);
	ifd_change(bundle, 16);
	if (int e = if_msg_fab_remote_chas_chg_request(bundle, f->fab_remote_chassis); e != 0) {
		log(LOG_ERR, "%s: Error in Remote chassis change request %d\n", bundle->ifd_name, e);
		return e;
	}
	return 0;
}

// Item 202 in the device's information (fab only).
uint32_t fab_devinfo(struct ifd_t *bundle, uint8_t *area)
{
	struct fab_ifd *f = fab_of(bundle);
	if (f == nullptr || bundle->ifd_media.ifm_porttype != FAB_PORTTYPE)
		return 0;
	if (area != nullptr) {
		struct fab_item_tlv t = {};
		t.type = FAB_ITEM_REMOTE_CHASSIS;
		t.len = sizeof(t);
		memcpy(t.info, f->fab_remote_chassis, FAB_REMOTE_CHASSIS_LEN);
		memcpy(area, &t, sizeof(t));
	}
	return sizeof(struct fab_item_tlv);
}

int fab_send_one(void *cookie, struct rts_substruct_node *node, int)
{
	return if_msg_fab_remote_chas_update(static_cast<struct pfe_peer_t *>(cookie),
	    reinterpret_cast<const struct fab_chas_chg *>(node));
}

// The device replayed to a peer: a peer new to it hears the record as it
// stands (the change records are gone once every peer of their time read
// them), then any peer the change records it has not read.
int fab_ifdupdate(struct ifd_t *bundle, struct pfe_peer_t *peer, bool fresh)
{
	struct fab_ifd *f = fab_of(bundle);
	const uint16_t pt = bundle != nullptr ? bundle->ifd_media.ifm_porttype : 0;
	if (f == nullptr || peer == nullptr || (pt != FAB_PORTTYPE && pt != SWFAB_PORTTYPE))
		return 0;
	static const uint8_t none[FAB_REMOTE_CHASSIS_LEN] = {};
	if (fresh && memcmp(f->fab_remote_chassis, none, sizeof(none)) != 0) {
		struct fab_chas_chg now = {};
		now.op = 1;
		now.ifd_index = (uint16_t)bundle->ifd_index;
		memcpy(now.info, f->fab_remote_chassis, FAB_REMOTE_CHASSIS_LEN);
		if (int e = if_msg_fab_remote_chas_update(peer, &now); e != 0)
			return e;
	}
	auto *ifs = static_cast<struct rts_ifstate *>(bundle->ifd_ifstate);
	if (ifs == nullptr || peer->pfe_ifclient == nullptr)
		return 0;
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, FAB_CHAS_SUBS_KIND, fab_send_one);
}

int fab_ifd_update(struct ifd_t *ifd, void *peer, int op)
{
	return fab_ifdupdate(ifd, static_cast<struct pfe_peer_t *>(peer), op == 1);
}

int fab_ifdupdate_slot(struct ifd_t *ifd, struct pfe_peer_t *peer) { return fab_ifdupdate(ifd, peer, false); }

int fab_ifd_add(const char *name, uint32_t len, void *varg)
{
	auto *f = static_cast<struct fab_ifd *>(malloc(sizeof(struct fab_ifd), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	f->ae.ifd.ifd_lag_ops = &fab_lag_ifd_ops;
	f->ae.aeops = &fab_ae_ifd_ops;
	f->ae.aeifd_flavour = AE_FLAVOUR_FAB;   // the add's own items may carry the record
	int err = ae_generic_ifd_add(&f->ae, name, len, varg);
	if (err != 0)
		return err;
	f->ae.ifd.ifd_update = fab_ifd_update;
	return 0;
}

struct ifd_add_entry ifd_fab_add, ifd_swfab_add;

int fab_initialize(void)
{
	strlcpy(ifd_fab_add.name, "fab", sizeof(ifd_fab_add.name));
	ifd_fab_add.add = fab_ifd_add;
	ifd_add_register(&ifd_fab_add);
	strlcpy(ifd_swfab_add.name, "swfab", sizeof(ifd_swfab_add.name));
	ifd_swfab_add.add = fab_ifd_add;
	ifd_add_register(&ifd_swfab_add);
	return 0;
}

} // namespace

const struct ae_ifd_ops fab_ae_ifd_ops = {
	.ifdconfig_tlv = fab_ifdconfig_tlv,
	.devinfo = fab_devinfo,
	.ifdupdate = fab_ifdupdate_slot,
};

int if_fab_modevent(struct module *, int event, void *arg) { return modevent_load_once("if_fab", event, arg); }
moduledata_t if_fab_mod = { "if_fab", if_fab_modevent, reinterpret_cast<void *>(fab_initialize) };
DECLARE_MODULE(if_fab, if_fab_mod, 0x7000000, 0xfffffff);
