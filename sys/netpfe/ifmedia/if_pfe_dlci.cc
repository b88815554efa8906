// DLCI channel requests and their messages to the forwarding engines.
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"

#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe_mpt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t IFD_CHANGE_IOCTL = 0x10;
constexpr uint32_t PIC_GEN_SCHED_CMD = 0x1;
constexpr uint32_t TRACE_IOCTL = 0x1;
// Recorded when the request is queued and read when it completes, so the completion follows the
// device's scheduling as it was then, even if that has changed since.
constexpr uint8_t SUBS_F_SCHEDULED = 0x1;

// The message's values in host order, filled either from a stored request or from a DLCI's present
// state, so that both senders share one encoder.
struct dlci_msg {
	uint16_t ifd_index;
	uint8_t cmd;
	uint16_t dlci;
	uint16_t encaps;
	uint32_t l1index;
	uint32_t chan;
	uint32_t ifl_index;
	uint8_t slot_key;
	uint8_t class_mask;
};

uint16_t dlci_low16(uint32_t key) { return (uint16_t)(fr_dlci_num(key) & 0xFFFF); }

uint16_t unit_encaps(const struct ifl_t *ifl) { return ifl->ifl_encaps; }

// 0 when the peer has no use for it, 12 without a body, else the send's.
int send_dlci_msg(struct pfe_peer_t *peer, const struct dlci_msg &m)
{
	// A peer that needs no message counts as success, so callers looping over peers carry on.
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, m.slot_key, 0, m.class_mask))
		return 0;
	auto *b = static_cast<struct if_msg_dlci_ioctl_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, sizeof(struct if_msg_dlci_ioctl_body)));
	if (b == nullptr)
		return ENOMEM;
	// The pads and the tail are never written below, so this is what makes them go out as zero; so
	// does w24 for a command without an L1 index.
	bzero(b, sizeof(*b));
	be32enc(b->ifd_index, m.ifd_index);
	b->cmd = m.cmd;
	b->four = 4;
	be16enc(b->dlci, m.dlci);
	be16enc(b->encaps, m.encaps);
	// The L1 index takes the first word and pushes the other two along. Command 3 sends w16 = L1
	// index, w20 = channel, w24 = unit index; command 1 sends w16 = channel, w20 = unit index and
	// leaves w24 at 0.
	if (if_pfe_need_qifl_ipc(m.cmd)) {
		be32enc(b->w16, m.l1index);
		be32enc(b->w20, m.chan);
		be32enc(b->w24, m.ifl_index);
	} else {
		be32enc(b->w16, m.chan);
		be32enc(b->w20, m.ifl_index);
	}
	return peer_send(peer, b);
}

bool traced(const struct ifd_t *ifd) { return (if_pfe_trace_flags(ifd) & TRACE_IOCTL) != 0; }

// Queues the request on the device's record: an add for the engines to
// learn, or a delete whose completion frees the channel.
int queue_request(struct ifd_t *ifd, struct ifl_t *ifl, int op, uint32_t key, uint32_t chan)
{
	auto *s = static_cast<struct if_pfe_dlci_subs *>(
	    malloc(sizeof(struct if_pfe_dlci_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	const bool sched = if_pfe_ifl_queued(ifd) != 0;
	s->node.kind = IF_PFE_DLCI_SUBS_KIND;
	s->node.rts_subs_op_done = if_msg_dlci_ioctl_op_done;
	s->node.release_when_live = 1;
	// Only a delete is not live. The flag also picks the operation used below: 1 for an add or an
	// index request, 3 for a delete, and 3 is what makes the completion free the channel.
	s->node.live = op != IF_MSG_IOCTL_DELETE;
	// Indexes and plain values are kept, not pointers to the device or unit: the completion may
	// run after either is gone, and it looks the device up again by index.
	s->ifd_index = ifd->ifd_index;
	s->ifl_index = ifl->ifl_index;
	s->unit_chan = ifl->ifl_channel;
	s->encaps = unit_encaps(ifl);
	s->dlci = dlci_low16(key);
	s->l1index = if_get_dlcivlan_l1index(ifl);
	s->chan = chan;
	s->slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	// The command is settled now, so a peer served later gets the form that fitted the device when
	// the request was made.
	s->cmd = if_pfe_remap_cmd(ifd, op);
	s->flags = sched ? SUBS_F_SCHEDULED : 0;
	s->class_mask = get_peer_class_mask(ifd, nullptr);
	ifd_change(ifd, IFD_CHANGE_IOCTL);
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (ifs == nullptr) {
		// Nobody follows the device: the request is over at once.
		if_msg_dlci_ioctl_op_done(&s->node, s->node.live ? 1 : 3, 0);
		free(s, M_IFSTATE);
		return 0;
	}
	int e = rts_ifstate_substruct_request(ifs, &s->node, s->node.live ? 1 : 3);
	// A refused request was not taken over, so it is freed here. After success the ifstate library
	// owns it and it must not be freed in this function.
	if (e != 0) {
		free(s, M_IFSTATE);
		return e;
	}
	if_pfe_subs_only_peers_wait(ifs, &s->node);
	return 0;
}

int resync_one(struct ifd_t *ifd, void *peer, struct dlci_node *n, int op)
{
	return if_msg_send_dlci_ioctl(ifd, peer, n, op);
}

} // namespace

// Tells which body layout a command uses. It has to include each queued command if_pfe_remap_cmd
// can return (3 and 4); otherwise the L1 index would be left out and the words after it would
// shift.
bool if_pfe_need_qifl_ipc(uint8_t cmd) { return cmd == 3 || cmd == 4 || cmd == 32 || cmd == 33; }

uint8_t if_pfe_remap_cmd(const struct ifd_t *ifd, int op)
{
	// Either side of the "or" is enough: a queued device whose PIC slot has the scheduler flag, or
	// a device the legality check accepts. An add then becomes 3 instead of 1 and a delete 4
	// instead of 2, while an index request stays 5 either way.
	const bool queued = (if_pfe_ifl_queued(ifd) &&
				(attrib_pic_get_generic_flags(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd)) &
				    PIC_GEN_SCHED_CMD)) ||
	    if_pfe_check_if_msg_ioctl_qifl_legal(ifd);
	switch (op) {
	case IF_MSG_IOCTL_ADD:
		return queued ? DLCI_CMD_QADD : DLCI_CMD_ADD;
	case IF_MSG_IOCTL_DELETE:
		return queued ? DLCI_CMD_QDELETE : DLCI_CMD_DELETE;
	case IF_MSG_IOCTL_INDEX:
		return DLCI_CMD_INDEX;
	default:
		return 0;
	}
}

// Fails with EINVAL on a null request and leaves the outputs untouched. The channel pointer handed
// back is the requester's own storage and may be null, so callers test it before reading or
// writing through it.
int if_pfe_dlci_index(const void *request, uint16_t *dlci, uint32_t *address, uint16_t **channel)
{
	const auto *r = static_cast<const struct fr_dlci_req *>(request);
	if (r == nullptr)
		return EINVAL;
	*dlci = dlci_low16(r->key);
	*address = r->key;
	*channel = r->chan;
	return 0;
}

int if_msg_dlci_ioctl(struct ifl_t *ifl, int op, uint32_t, void *request)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || op < IF_MSG_IOCTL_ADD || op > IF_MSG_IOCTL_ROOM)
		return EINVAL;
	uint16_t dlci = 0;
	uint32_t key = 0;
	uint16_t *chanp = nullptr;
	// When this is set, the DLCI map is bypassed and the unit's own channel is used as the DLCI's
	// channel.
	const bool pic_ops = if_pfe_check_if_chan_op_needed(ifd) != 0;
	const bool sched = if_pfe_ifl_queued(ifd) != 0;
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	uint32_t chan = 0;
	switch (op) {
	case IF_MSG_IOCTL_ADD: {
		if (int e = if_pfe_dlci_index(request, &dlci, &key, &chanp))
			return e;
		// The requester's channel, or 0 without one, goes into the map call, which may replace it;
		// the result is written back at the end of the case.
		chan = chanp != nullptr ? *chanp : 0;
		if (!pic_ops) {
			if (int e = if_pfe_chan_map(ifd, IFC_MAP, dlci, &chan, nullptr, 0))
				return e;
		}
		if (sched || pic_ops) {
			uint32_t uc = ifl->ifl_channel;
			if (int e = if_pfe_chan_op(ifd, 1, &uc)) {
				// Undoes the mapping made just above. No engine has heard of this DLCI, so release
				// and clear can follow each other at once, whereas a delete leaves the clear to
				// its completion.
				if (!pic_ops) {
					(void)if_pfe_chan_map(ifd, IFC_RELEASE, dlci, &chan, nullptr, 0);
					if (ifc != nullptr)
						(void)if_pfe_chan_map(ifd, IFC_CLEAR, dlci, &chan, ifc->bitmap, ifc->size);
				}
				return e;
			}
			if (pic_ops)
				chan = ifl->ifl_channel;
		}
		if (chanp != nullptr)
			*chanp = (uint16_t)chan;
		break;
	}
	case IF_MSG_IOCTL_DELETE: {
		if (int e = if_pfe_dlci_index(request, &dlci, &key, &chanp))
			return e;
		chan = chanp != nullptr ? *chanp : 0;
		if (!pic_ops) {
			// First half of giving a channel back. The bitmap bit is cleared in
			// if_msg_dlci_ioctl_op_done, after the engines have dealt with the delete, so the
			// channel is not reused while one may still hold the old DLCI.
			if (int e = if_pfe_chan_map(ifd, IFC_RELEASE, dlci, &chan, nullptr, 0))
				return e;
		}
		if (sched || pic_ops) {
			uint32_t uc = ifl->ifl_channel;
			if (int e = if_pfe_chan_op(ifd, 255, &uc))
				return e;
			if (pic_ops)
				chan = ifl->ifl_channel;
		}
		if (chanp != nullptr)
			*chanp = (uint16_t)chan;
		break;
	}
	// A lookup in the kernel's own state: it returns here, so nothing is queued for the engines.
	case IF_MSG_IOCTL_CHAN_FIND: {
		if (int e = if_pfe_dlci_index(request, &dlci, &key, &chanp))
			return e;
		if (chanp != nullptr)
			*chanp = fr_dlci_get_chan(ifd, key);
		return 0;
	}
	// Maps and releases nothing; it just decodes the request and goes on to queue a message with
	// the channel given.
	case IF_MSG_IOCTL_INDEX:
		if (int e = if_pfe_dlci_index(request, &dlci, &key, &chanp))
			return e;
		chan = chanp != nullptr ? *chanp : 0;
		break;
	case IF_MSG_IOCTL_ROOM: {
		uint32_t c = 0;
		int e = if_pfe_chan_map(ifd, IFC_ROOM, 0, &c, nullptr, 0);
		if (e == EINVAL)
			log(LOG_WARNING, "%s: EINVAL from chan_map. ifd=%s op=%d !!\n", "if_msg_dlci_ioctl", ifd->ifd_name, 5);
		return e;
	}
	}
	// A context without the kernel bitmap flag ends here, with the channel work done and no
	// message queued. A device with no context at all goes on.
	if (ifc != nullptr && !(ifc->flags & IFC_F_KERNEL_BITMAP))
		return 0;
	if (traced(ifd))
		log(LOG_DEBUG, "if_msg_ioctl_t(%s #%d) op %d\n", ifd->ifd_name, (int)ifd->ifd_index, op);
	// The presence test applies to unscheduled devices only; a scheduled one queues its request
	// whatever that test would say.
	if ((!sched && if_pfe_msg_ifd_present(ifd) != 0) || request == nullptr)
		return 0;
	return queue_request(ifd, ifl, op, key, chan);
}

void if_msg_dlci_ioctl_op_done(struct rts_substruct_node *node, int op, int force)
{
	// The cast holds because the node is the first member of the request.
	auto *s = reinterpret_cast<struct if_pfe_dlci_subs *>(node);
	// A forced completion is treated like a vanished device: the lookup is skipped and no channel
	// is given back.
	struct ifd_t *ifd = force ? nullptr : ifd_get_by_index(s->ifd_index);
	if (ifd == nullptr) {
		// The device went with every DLCI of it: nothing to give back.
		log(LOG_DEBUG, "%s op=%d ifd_deleted=%d\n", "if_msg_dlci_ioctl_op_done", op, 1);
		return;
	}
	// Adds and index requests need nothing on completion; their channel stays in use.
	if (op != 3)
		return;
	struct if_pfe_ifc *ifc = if_pfe_ifc_of(ifd);
	if (ifc == nullptr)
		return;
	uint32_t chan = s->chan;
	// The unit's channel operation follows only if the bitmap was cleared and the device was
	// scheduled at queue time. It uses the unit channel saved in the request, since the unit
	// itself may be gone.
	if (if_pfe_chan_map(ifd, IFC_CLEAR, s->dlci, &chan, ifc->bitmap, ifc->size) == 0 &&
	    (s->flags & SUBS_F_SCHEDULED)) {
		uint32_t uc = s->unit_chan;
		(void)if_pfe_chan_op(ifd, 2, &uc);
	}
}

int if_msg_dlci_ioctl_update(struct pfe_peer_t *peer, struct if_pfe_dlci_subs *s)
{
	if (peer == nullptr || s == nullptr)
		return EINVAL;
	// Filled by position, so the order must match the fields of dlci_msg; several neighbours are
	// integers that would swap without a compile error.
	struct dlci_msg m = { s->ifd_index, s->cmd, s->dlci, s->encaps, s->l1index, s->chan, s->ifl_index, s->slot_key,
		s->class_mask };
	int e = send_dlci_msg(peer, m);
	// The acknowledgement is asked for only after success; a failed send returns its errno without
	// it.
	if (e == 0)
		peer_set_ack_required(peer);
	return e;
}

// Builds the message from the DLCI as it is now, not from a queued request, and asks for no
// acknowledgement. The unit is required because the encapsulation, L1 index and unit index come
// from it.
int if_msg_send_dlci_ioctl(struct ifd_t *ifd, void *peerp, struct dlci_node *n, int op)
{
	auto *peer = static_cast<struct pfe_peer_t *>(peerp);
	if (ifd == nullptr || peer == nullptr || n == nullptr || n->dn_ifl == nullptr)
		return EINVAL;
	struct dlci_msg m = {};
	m.ifd_index = ifd->ifd_index;
	m.cmd = if_pfe_remap_cmd(ifd, op);
	m.dlci = dlci_low16(n->dn_dlci);
	m.encaps = unit_encaps(n->dn_ifl);
	m.l1index = if_get_dlcivlan_l1index(n->dn_ifl);
	m.chan = n->dn_chan;
	m.ifl_index = n->dn_ifl->ifl_index;
	m.slot_key = (uint8_t)get_peer_index_by_pic_type(ifd);
	m.class_mask = get_peer_class_mask(ifd, nullptr);
	return send_dlci_msg(peer, m);
}

int if_msg_dlci_map_ifdupdate(struct ifd_t *ifd, struct pfe_peer_t *peer, int mode)
{
	if (ifd == nullptr || peer == nullptr || if_pfe_ifc_of(ifd) == nullptr || ifd->ifd_fr == nullptr)
		return 0;
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	if (peer->pfe_ifclient == nullptr || ifs == nullptr)
		return 0;
	// The order matters: if the resync fails, its error returns before the queued changes are
	// passed over with the null callback.
	if (mode == 1) {
		// A peer new to the device hears every DLCI it has now, and none of
		// the changes that led there.
		if (int e = fr_dlci_resync(ifd, peer, resync_one))
			return e;
		return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_DLCI_SUBS_KIND, nullptr);
	}
	if (int e = rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_DLCI_SUBS_KIND,
	        [](void *cookie, struct rts_substruct_node *node, int) {
		        // The cookie is the peer given as the second argument. The cast to the DLCI
		        // request relies on the kind asked for, as other kinds have other records behind
		        // the node.
		        return if_msg_dlci_ioctl_update(static_cast<struct pfe_peer_t *>(cookie),
			    reinterpret_cast<struct if_pfe_dlci_subs *>(node));
	        }))
		return e;
	// A removed scheduler's DLCI 0 group waits for the peer's acknowledgement.
	return rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_DLCI0_SUBS_KIND,
	    [](void *cookie, struct rts_substruct_node *node, int) {
		    return if_pfe_ctlr_dlci0_dummy_delete(static_cast<struct pfe_peer_t *>(cookie), node);
	    });
}

int if_pfe_dlci_chan_linfo(int op, struct ifl_t *ifl, struct iff_info_builder *b)
{
	if (ifl == nullptr || b == nullptr || b->kind != IFF_INFO_ITEMS)
		return 0;
	// The download's items come first, and for op 3 they are all that is reported.
	if (int e = if_pfe_linfo_items(op, ifl, b))
		return e;
	if (op == 3)
		return 0;
	struct ifd_t *ifd = ifl->ifl_dev;
	const struct fr_ifl *u = fr_ifl_of(ifl);
	const struct if_pfe_ifc *ifc = ifd != nullptr ? if_pfe_ifc_of(ifd) : nullptr;
	if (u == nullptr || ifc == nullptr || ifc->hook == nullptr)
		return 0;
	uint16_t chan = 0;
	struct fr_dlci_req r = { u->fr_dlci, &chan, nullptr };
	// The hook writes through the pointer in the request. If it fails, the error is logged but the
	// entry is still added with whatever chan holds, which is 0 if nothing was written.
	if (ifc->hook(ifl, IF_MSG_IOCTL_CHAN_FIND, 0, &r) != 0)
		log(LOG_ERR, "%s: IF_MSG_IOCTL_CHAN_FIND failed for ifl(%u) - %p dlci %d\n", "if_pfe_dlci_chan_linfo",
		    (unsigned)ifl->ifl_index, (void *)ifl, (int)dlci_low16(u->fr_dlci));
	const struct if_obj_entry e = { 4, 2, chan };
	if (int err = if_obj_index_item(b, &e, 1))
		return err;
	return if_pfe_scheduled_dlci_info(ifl, b);
}

int if_pfe_dlci_ifd_init(struct ifd_t *ifd)
{
	if (ifd == nullptr || ifd->ifd_pfe == nullptr)
		return EINVAL;
	// Must come first: the hooks and flags set below live in the state it allocates.
	if (int e = fr_alloc_ifd_state(ifd))
		return e;
	ifd->ifd_fr->dlci_hook = if_msg_dlci_ioctl;
	ifd->ifd_fr->mpt_hook = if_pfe_mpt_send_msg;
	// Both information routines are set only where none is present, so a choice made earlier by
	// the device's media is kept.
	if (ifd->ifd_iflinfo == nullptr)
		ifd->ifd_iflinfo = if_pfe_linfo;
	if (ifd->ifd_iflitems == nullptr)
		ifd->ifd_iflitems = if_pfe_dlci_chan_linfo;
	ifd->ifd_fr->pic_fr_flags = attrib_pic_get_fr_flags(ifd->ifd_media.ifm_fpc_slot, if_pfe_ifd_pic_slot(ifd));
	// The kernel keeps the channels of a device no media gave a context.
	if (if_pfe_ifc_of(ifd) == nullptr)
		return if_pfe_alloc_ifc(ifd, IFC_ALLOC_CHANNELISED, if_msg_dlci_ioctl);
	return 0;
}
