// VLAN channels of Ethernet units to the forwarding engines: before a
// tagged unit reaches an engine, the engine learns its VLAN tags and the
// channel the device's VLAN tree holds for them; the VLAN records queued
// on the unit follow on its changes.
//
// Locks: Giant, like the rest of the interface download.
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_vlan_wire.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/media/if_ether.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_ge.h"
#include "sys/netpfe/ifmedia/if_pfe_ge_ifl.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/netrtsock/if/rtsock_if_ifstate.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint8_t IFD_MEDIA_ETHER = 3;
bool traced(const struct ifd_t *ifd) { return ifd != nullptr && (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG) != 0; }

const char *name_of(const struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_name : "NONE"; }

// The message of one VLAN command: the tag fields, channel and, for the
// queued-unit commands, the unit index and the further tags.
int vlan_ioctl_send(struct pfe_peer_t *peer, const struct vlan_ioctl_rec &r)
{
	struct if_msg_vlan_ioctl_arg a = {};
	for (uint32_t i = 0; i < 3; i++)
		a.tag[i] = r.tags[i];
	a.channel = r.channel;
	if (if_pfe_need_qifl_ipc(r.cmd)) {
		a.ifl_index = r.ifl_index;
		for (uint32_t i = 0; i < 3; i++)
			a.qtag[i] = r.tags[3 + i];
	}
	uint8_t arg[IF_PFE_IOCTL_PAYLOAD] = {};
	memcpy(arg, &a, sizeof(a));
	return if_msg_ifd_ioctl_send(peer, r.ifd_index, r.slot_key, r.class_mask, r.cmd, arg);
}

// The port's card context keeps this engine from the port.
bool card_refuses(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, if_pfe_ifd_pic_slot(ifd));
	return pc != nullptr && pc->peer_filter != nullptr && pc->peer_filter(peer) == 0;
}

int queued_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs, bool send)
{
	if (peer->pfe_ifclient == nullptr || ifs == nullptr)
		return 0;
	rts_subs_update_t fn = [](void *cookie, struct rts_substruct_node *node, int) {
		auto *peer = static_cast<struct pfe_peer_t *>(cookie);
		auto *r = reinterpret_cast<struct vlan_ioctl_rec *>(node);
		// A record outlives its unit: its port's card context decides.
		struct ifd_t *ifd = ifd_get_by_index(r->ifd_index);
		if (ifd != nullptr && card_refuses(ifd, peer))
			return 0;
		return if_msg_vlan_ioctl_update(peer, r);
	};
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, VLAN_IOCTL_SUBS_KIND, send ? fn : nullptr);
}

// The VLAN channel of a tagged unit, sent fresh to a peer new to it.
int vlan_unit_add(struct pfe_peer_t *peer, struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifl->ifl_vtag == nullptr)
		return EINVAL;
	uint16_t chan = ether_vid_find(ifd, ifl->ifl_vtag);
	if (chan == ETHER_VID_CHAN_NONE) {
		log(LOG_ERR, "%s: %s: The channel returned from ether_vid_find was -1 (not found)\n",
		    "if_msg_send_vlan_ioctl", name_of(ifd));
		return EINVAL;
	}
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	const uint8_t *words[VLAN_IOCTL_TAGS] = { vt->outer_vid, vt->inner_vid, vt->word2, vt->native_vid, vt->word4,
		vt->outer_tpid };
	struct vlan_ioctl_rec r = {};
	r.slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	r.class_mask = get_peer_class_mask(ifd, nullptr);
	r.cmd = if_pfe_remap_cmd(ifd, IF_MSG_IOCTL_ADD);
	r.ifd_index = ifd->ifd_index;
	for (uint32_t i = 0; i < VLAN_IOCTL_TAGS; i++)
		r.tags[i] = be16dec(words[i]);
	// The card's context may add bits of its own; the field is 16 bits.
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, if_pfe_ifd_pic_slot(ifd));
	r.channel = (chan | (pc != nullptr && pc->chan_base != nullptr ? pc->chan_base(ifd) : 0)) & 0xffffu;
	r.ifl_index = ifl->ifl_index;
	return vlan_ioctl_send(peer, r);
}

// The channel a stacked unit has on the unit below it, sent fresh to a
// peer new to it (nothing without one). A bundle member's own unit of that
// number stands for the bundle's.
int stacked_unit_add(struct pfe_peer_t *peer, struct ifd_t *ifd, struct ifl_t *ifl)
{
	struct ifl_t *bottom = ifl_get_phy_ifl(ifl);
	if (bottom != nullptr && bottom->ifl_dev != ifd)
		bottom = ifl_find(ifd, bottom->ifl_subunit);
	if (bottom == nullptr)
		return 0;
	const uint32_t chan = if_pfe_get_stackifl_channel(bottom, ifl);
	if (chan == 0)
		return 0;
	struct vlan_ioctl_rec r = {};
	r.slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	r.class_mask = get_peer_class_mask(ifd, nullptr);
	r.cmd = GE_VLAN_CMD_STACKED;
	r.ifd_index = ifd->ifd_index;
	r.channel = chan;
	r.ifl_index = ifl->ifl_index;
	return vlan_ioctl_send(peer, r);
}

// The tag fields of a key node's unit (all 0 without tags).
void tags_of(const struct ether_vlan_node *vn, uint16_t *out)
{
	const auto *vt = vn != nullptr ? reinterpret_cast<const struct ether_vtag *>(vn->vn_vtag) : nullptr;
	if (vt == nullptr)
		return;
	const uint8_t *words[VLAN_IOCTL_TAGS] = { vt->outer_vid, vt->inner_vid, vt->word2, vt->native_vid, vt->word4,
		vt->outer_tpid };
	for (uint32_t i = 0; i < VLAN_IOCTL_TAGS; i++)
		out[i] = be16dec(words[i]);
}

constexpr uint32_t IFL_F_CHAN_KEY1 = 0x820000;   // the unit's channel key is 1
constexpr uint32_t IFC_CTX_ALARM = 0x2000;
constexpr uint32_t GE_ATTR_ALARM = 106;
constexpr uint32_t GE_CONTROL_UNIT = 0x7fff;

// Queues a channel record on the owning unit's record (op 1 an add, 3 a
// delete); a unit nobody follows yet is done with it at once (an engine
// that hears of the unit later gets the fresh command).
int chan_rec_queue(struct ifl_t *owner, struct vlan_ioctl_rec *r, int op)
{
	auto *ifs = static_cast<struct rts_ifstate *>(owner->ifl_ifstate);
	const bool listed = r->node.prev != nullptr;
	if (ifs == nullptr) {
		if (!listed) {
			if_msg_vlan_ioctl_op_done(&r->node, op, 0);
			free(r, M_IFSTATE);
		}
		return 0;
	}
	if (op == 3)
		r->node.live = 0;
	int e = rts_ifstate_substruct_request(ifs, &r->node, op);
	if (e != 0) {
		if (!listed) {
			if (r->vlan != nullptr)
				r->vlan->vn_chanrec = nullptr;
			free(r, M_IFSTATE);
		}
		return e;
	}
	if_pfe_subs_only_peers_wait(ifs, &r->node);
	return 0;
}

// Port types whose unit without a VLAN is given its rewrite rather than a
// channel.
bool novlan_rewrite_port(uint16_t pt)
{
	return pt == 119 || pt == 120 || (pt >= 137 && pt <= 139) || pt == 171 || pt == 172 || (pt >= 193 && pt <= 195);
}

// Port types that keep no rewrite of a unit's own.
bool rewrite_skipped(uint16_t pt)
{
	static const uint16_t skipped[] = { 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
		153, 160, 162, 163, 164, 184, 187, 190, 192, 204 };
	for (uint16_t t : skipped)
		if (t == pt)
			return true;
	return false;
}

// A channel taken by a step that then failed: no engine heard of it, so
// its count and its bit go at once.
void chan_unmap(struct ifd_t *ifd, uint32_t key, uint32_t chan)
{
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	(void)if_pfe_chan_map(ifd, IFC_RELEASE, key, &chan, nullptr, 0);
	if (ifc != nullptr)
		(void)if_pfe_chan_map(ifd, IFC_CLEAR, key, &chan, ifc->bitmap, ifc->size);
}

// A refused stacked step leaves the channel and the record as they were.
void chan_rec_undo(struct ifd_t *ifd, struct vlan_ioctl_rec *r, bool fresh, bool add, uint32_t key, uint32_t chan,
    struct ifl_t *ifl)
{
	if (fresh)
		free(r, M_IFSTATE);
	if (add && ifl->ifl_subunit != GE_CONTROL_UNIT)
		chan_unmap(ifd, key, chan);
}

// The stacked unit's record waits on its owner's ifstate record; with no
// record to wait on it is done at once.
void vid_pifl_queue(struct ifl_t *owner, struct vid_pifl_rec *sr)
{
	auto *ifs = static_cast<struct rts_ifstate *>(owner->ifl_ifstate);
	if (ifs == nullptr || rts_ifstate_substruct_request(ifs, &sr->node, 1) != 0)
		free(sr, M_IFSTATE);
}

} // namespace

int if_pfe_ge_vlan_chan(struct ifl_t *ifl, int op, uint32_t flag, struct ether_vlan_chan_req *req)
{
	// Only the Ethernet driver's ports: other devices' contexts take other
	// requests.
	struct ifd_t *ifd = ifl != nullptr ? ifl_get_phy_ifd(ifl) : nullptr;
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	if (ifc == nullptr || ifc->hook == nullptr || if_pfe_ge_softc_of(ifd) == nullptr)
		return 0;
	// The flag is the request's context mask: a VLAN's is no alarm's.
	return ifc->hook(ifl, op, flag, req);
}

int if_msg_ge_ioctl(struct ifl_t *ifl, int op, uint32_t mask, void *request)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl_get_phy_ifd(ifl) : nullptr;
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	if (ifc == nullptr)
		return EINVAL;
	if ((ifc->flags & mask) == IFC_CTX_ALARM) {
		const uint8_t on = request != nullptr ? *static_cast<const uint8_t *>(request) : 0;
		if (traced(ifd))
			log(LOG_DEBUG, "if_msg_alarm_ioctl(%s #%d) op %d onoff %d\n", ifd->ifd_name, (int)ifd->ifd_index, op,
			    (int)on);
		if (op != 32)
			return EINVAL;
		return if_msg_set_pass_thru(ifd, GE_ATTR_ALARM, on, GE_PASS_THRU_BOOLEAN);
	}
	if (!(ifc->flags & (IFC_F_KERNEL_BITMAP | IFC_F_MEDIA_1000)))
		return 0;
	auto *req = static_cast<struct ether_vlan_chan_req *>(request);
	if (req == nullptr || req->chan == nullptr)
		return EINVAL;
	struct ether_vlan_node *vn = req->node;
	// A unit stacked on this one owns the VLAN it was given.
	struct ifl_t *owner = vn != nullptr && vn->vn_ifl != nullptr ? vn->vn_ifl : ifl;
	const uint32_t vid = req->key;
	const bool novlan = (vid & 0xffff) == ETHER_VID_NONE;
	const struct if_pfe_pic_context *pc = if_pfe_ifd_pic_context(ifd, if_pfe_ifd_pic_slot(ifd));
	const uint32_t base = pc != nullptr && pc->chan_base != nullptr ? pc->chan_base(ifd) : 0;
	if (op == IF_MSG_IOCTL_CHAN_FIND) {
		uint32_t chan = ifl->ifl_channel;
		if (ifl_is_ether_vlan(ifl) && ifl->ifl_vtag != nullptr) {
			uint16_t c = ether_vid_find(ifd, ifl->ifl_vtag);
			if (c == ETHER_VID_CHAN_NONE) {
				log(LOG_ERR, "%s: %s: The channel returned from ether_vid_find was -1 (not found)\n",
				    "if_msg_vlan_ioctl", ifd->ifd_name);
				return EINVAL;
			}
			chan = c;
		}
		*req->chan = chan | base;
		return 0;
	}
	if (op != IF_MSG_IOCTL_ADD && op != IF_MSG_IOCTL_DELETE)
		return EOPNOTSUPP;
	const bool add = op == IF_MSG_IOCTL_ADD;
	if (novlan) {
		// A unit without a VLAN of its own: the ports that keep a rewrite
		// per unit are given its rewrite, the others want a channel of its
		// own only where its queues are scheduled apart.
		if (novlan_rewrite_port(ifd->ifd_media.ifm_porttype))
			return if_msg_vlan_update_ge_ifl_config(ifd, ifl, owner, add ? 1 : 2, request);
		if (!if_pfe_ifl_queued(ifd))
			return 0;
		if (ifl->ifl_channel == 0 && qzv_kernel_caps[QZV_CAP_MASTER] != 0)
			return 0;
	}
	const uint32_t key = (ifl->ifl_flags & IFL_F_CHAN_KEY1) ? 1 : (vid & 0xffff);
	uint32_t chan = *req->chan;
	// The control unit keeps its channel; no card here has the channel
	// hooks of its own that it would take one from.
	if (ifl->ifl_subunit != GE_CONTROL_UNIT) {
		if (int e = if_pfe_chan_map(ifd, add ? IFC_MAP : IFC_RELEASE, key, &chan, nullptr, 0))
			return e;
	}
	*req->chan = chan;
	auto *r = vn != nullptr && !novlan ? static_cast<struct vlan_ioctl_rec *>(vn->vn_chanrec) : nullptr;
	const bool fresh = r == nullptr;
	if (fresh) {
		r = static_cast<struct vlan_ioctl_rec *>(malloc(sizeof(struct vlan_ioctl_rec), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (r == nullptr) {
			if (add && ifl->ifl_subunit != GE_CONTROL_UNIT)
				chan_unmap(ifd, key, chan);
			return ENOMEM;
		}
		r->node.kind = VLAN_IOCTL_SUBS_KIND;
		r->node.live = 1;
		r->node.release_when_live = 1;
		r->node.rts_subs_op_done = if_msg_vlan_ioctl_op_done;
		r->chcount = ifc->ifc_chcount;
		r->mask = mask;
		if (!novlan)
			tags_of(vn, r->tags);
	}
	struct vid_pifl_rec *sr = nullptr;
	if (owner != ifl) {
		if (add && !novlan) {
			sr = static_cast<struct vid_pifl_rec *>(malloc(sizeof(struct vid_pifl_rec), M_IFSTATE, M_NOWAIT | M_ZERO));
			if (sr == nullptr) {
				chan_rec_undo(ifd, r, fresh, add, key, chan, ifl);
				return ENOMEM;
			}
			sr->node.kind = VID_PIFL_SUBS_KIND;
			sr->node.live = 1;
			sr->node.release_when_live = 1;
			sr->node.follows_owner = 1;
			sr->node.rts_subs_op_done = if_msg_vid_pifl_op_done;
			sr->vlan = vn;
			sr->ifd_index = ifd->ifd_index;
			sr->ifd_gen = ifd->ifd_gen;
			sr->ifl_index = owner->ifl_index;
			sr->under_index = ifl->ifl_index;
		}
		if (int e = if_msg_vlan_update_ge_ifl_config(ifd, ifl, owner, add ? 1 : 2, request)) {
			free(sr, M_IFSTATE);
			chan_rec_undo(ifd, r, fresh, add, key, chan, ifl);
			return e;
		}
	}
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_vlan_ioctl(%s #%d) op %d\n", ifd->ifd_name, (int)ifd->ifd_index, op);
	r->ifd_index = ifd->ifd_index;
	r->ifd_gen = ifd->ifd_gen;
	r->vid = vid;
	r->channel = chan;
	r->chan_base = chan | base;
	r->slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	r->class_mask = get_peer_class_mask(ifd, nullptr);
	r->porttype = ifd->ifd_media.ifm_porttype;
	r->ifl_index = ifl->ifl_index;
	if (novlan) {
		memset(r->tags, 0, sizeof(r->tags));
		r->cmd = add ? GE_VLAN_CMD_NOVLAN_ADD : GE_VLAN_CMD_NOVLAN_DEL;
	} else {
		r->cmd = if_pfe_remap_cmd(ifd, op);
	}
	// The key node goes with a delete: the record forgets it. A channel
	// without a VLAN has no key node that outlives the call.
	r->vlan = add && !novlan ? vn : nullptr;
	if (vn != nullptr && !novlan)
		vn->vn_chanrec = add ? r : nullptr;
	ifl_change(owner, 128);
	int e = chan_rec_queue(owner, r, add ? 1 : 3);
	if (sr != nullptr)
		vid_pifl_queue(owner, sr);
	return e;
}

int if_msg_vlan_update_ge_ifl_config(struct ifd_t *ifd, struct ifl_t *ifl, struct ifl_t *owner, int op, void *)
{
	if (ifd == nullptr || owner == nullptr)
		return EINVAL;
	(void)ifl;
	if (rewrite_skipped(ifd->ifd_media.ifm_porttype) || ifd->ifd_setrewrite == nullptr)
		return 0;
	const char *oname = owner->ifl_dev != nullptr ? owner->ifl_dev->ifd_name : "NONE";
	int err = 0;
	if (op == 1) {
		struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(owner, 1, &err);
		if (cfg == nullptr) {
			log(LOG_DEBUG, "%s:%d ifl(%s.%u): ifl_config not found.\n", __func__, __LINE__, oname,
			    (unsigned)owner->ifl_subunit);
			return err;
		}
		err = ifd->ifd_setrewrite(owner, 0, cfg->rewrite, cfg->rewrite2);
		if (err != 0)
			log(LOG_WARNING, "ifl(%s.%u): ifd %s ifd_setrewrite() call failed with error %d \n", oname,
			    (unsigned)owner->ifl_subunit, ifd->ifd_name, err);
		return err;
	}
	if (op == 2) {
		struct ge_ifl_config *cfg = if_pfe_get_ge_ifl_config(owner, 0, &err);
		if (cfg == nullptr) {
			log(LOG_DEBUG, "%s:%d ifl(%s.%u): ifl_config not found (%d).\n", __func__, __LINE__, oname,
			    (unsigned)owner->ifl_subunit, err);
			return 0;
		}
		if_pfe_ge_ifl_config_free(owner);
		return 0;
	}
	return 0;
}

void if_msg_vid_pifl_op_done(struct rts_substruct_node *, int, int) {}

void if_msg_vlan_ioctl_op_done(struct rts_substruct_node *node, int op, int)
{
	auto *r = reinterpret_cast<struct vlan_ioctl_rec *>(node);
	if (op == 1) {
		if (r->vlan != nullptr && r->vlan->vn_chanrec == r)
			r->vlan->vn_chanrec = nullptr;
		r->vlan = nullptr;
		return;
	}
	if (op != 3)
		return;
	// The channel belongs to the port it was taken from: a port made
	// again since has its own map.
	struct ifd_t *ifd = ifd_get_by_index(r->ifd_index);
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	if (ifd == nullptr || ifd->ifd_gen != r->ifd_gen || ifc == nullptr)
		return;
	uint32_t chan = r->channel;
	(void)if_pfe_chan_map(ifd, IFC_CLEAR, r->vid > ETHER_VID_NONE ? 1 : r->vid, &chan, ifc->bitmap, ifc->size);
}

bool if_pfe_ge_alarm_capable(const struct ifd_t *ifd)
{
	const struct if_pfe_ifc *ifc = ifd != nullptr ? if_pfe_ifc_of(ifd) : nullptr;
	return ifc != nullptr && (ifc->flags & IFC_CTX_ALARM) != 0;
}

bool if_pfe_ge_vlan_ioctl_capable(const struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_media.ifm_type != IFD_MEDIA_ETHER)
		return false;
	struct attrib_value a = {};
	if (attrib_pic_get(pic_pfe_get_id(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)), ATTRIB_PIC_ETHER_GENERIC,
	        &a) != 0 ||
	    a.bytes == nullptr || a.len < sizeof(struct attrib_pic_ether_generic))
		return false;
	struct attrib_pic_ether_generic pa;
	memcpy(&pa, a.bytes, sizeof(pa));
	return (pa.switch_caps & GE_ESWCAP_VLAN_IOCTL) != 0;
}

int if_msg_vlan_ioctl_update(struct pfe_peer_t *peer, struct vlan_ioctl_rec *rec)
{
	if (peer == nullptr || rec == nullptr || rec->node.kind != VLAN_IOCTL_SUBS_KIND)
		return EINVAL;
	if (rec->flags & VLAN_IOCTL_F_SKIP)
		return 0;
	int e = vlan_ioctl_send(peer, *rec);
	if (e == 0)
		peer_set_ack_required(peer);
	return e;
}

int if_pfe_ge_vlan_ifd_update(int op, struct ifd_t *ifd, struct ifl_t *ifl, struct pfe_peer_t *peer, void *ifsp)
{
	if (peer == nullptr)
		return 0;
	if (ifd != nullptr) {
		if (if_pfe_msg_ifd_is_suppressed(static_cast<const struct rts_ifstate *>(ifd->ifd_ifstate), peer)) {
			if (traced(ifd))
				log(LOG_DEBUG, "%s: operation %d suppressedpeer:%p (peer_index:%d) ifd name %s index %d\n", __func__,
				    op, static_cast<void *>(peer), (int)peer->pfe_index, ifd->ifd_name, (int)ifd->ifd_index);
			return 0;
		}
	}
	if (op == 3) {
		int e = queued_update(peer, static_cast<struct rts_ifstate *>(ifsp), true);
		if (e != 0)
			log(LOG_ERR, "%s: error in ether_vlan_update %x for if=%s,subunit=%d\n", __func__, (unsigned)e,
			    name_of(ifl != nullptr ? ifl->ifl_dev : ifd), ifl != nullptr ? (int)ifl->ifl_subunit : -1);
		return e;
	}
	if ((op != 1 && op != 2) || ifl == nullptr)
		return 0;
	if (ifd == nullptr)
		ifd = ifl->ifl_dev;
	if (!if_pfe_ge_vlan_ioctl_capable(ifd) || card_refuses(ifd, peer))
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(ifl->ifl_ifstate);
	int e = 0;
	if (op == 2) {
		e = queued_update(peer, ifs, true);
	} else {
		// A fresh command stands for every record queued before it.
		(void)queued_update(peer, ifs, false);
		if (ifl_is_ether_vlan(ifl) && ifd->ifd_vid_tree.key_bytes != 0 && !patricia_isempty(&ifd->ifd_vid_tree))
			e = vlan_unit_add(peer, ifd, ifl);
		else if (ifl_is_stacked(ifl))
			e = stacked_unit_add(peer, ifd, ifl);
	}
	if (e != 0 && traced(ifd))
		log(LOG_ERR, "%s: vlan update ret %x\n", __func__, (unsigned)e);
	return e;
}

uint32_t if_pfe_get_stackifl_channel(struct ifl_t *bottom, struct ifl_t *stacked)
{
	struct ifd_t *dev = stacked != nullptr ? stacked->ifl_dev : nullptr;
	// Only the Ethernet driver's step answers this query.
	if (bottom == nullptr || dev == nullptr || dev->ifd_iflpostconfig != if_pfe_ge_iflpostconfig)
		return 0;
	struct ge_ifl_query q = {};
	q.sub = GE_IFL_QUERY_CHANNEL;
	if (dev->ifd_iflpostconfig(dev, stacked, IFR_GET, &q) != 0)
		return 0;
	return q.channel & 0xffffu;
}
