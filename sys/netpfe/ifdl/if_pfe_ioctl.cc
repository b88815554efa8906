// Device ioctls for the forwarding engines: queued on the device's ifstate
// record and sent once to every peer that followed the device when the
// ioctl was made.
#include "sys/netpfe/ifdl/if_pfe_ioctl.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"

#include "sys/net/if/if.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

inline constexpr uint32_t IFD_CHANGE_IOCTL = 16;

// The fixed fields of each kind, as body offsets; a zero ends a list.
struct ioctl_conv_row {
	uint8_t kinds[4];
	uint8_t u16_at[16];
	uint8_t u32_at[3];
};
const ioctl_conv_row ioctl_conv[] = {
	{ { 1, 2, 5 }, { 8, 10, 12, 14 }, { 16, 20 } },
	{ { 3, 4, 32, 33 }, { 8, 10, 12, 14, 28, 30, 32 }, { 16, 20, 24 } },
	{ { 8 }, { 12, 14, 16, 18 }, { 8 } },
	{ { 9 }, { 8, 10, 14, 16, 22, 24, 26 }, { 28, 32 } },
	{ { 10 }, { 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38 }, {} },
};

// The counted kinds: a u32 at 8, a count byte at 12, then entries of u16s.
struct ioctl_list_row {
	uint8_t kind;
	uint8_t entry_len;
	uint8_t u16_per_entry;
};
const ioctl_list_row ioctl_lists[] = {
	{ 30, 6, 2 },
	{ 31, 10, 4 },
};
inline constexpr uint32_t IOCTL_LIST_COUNT_AT = 12;
inline constexpr uint32_t IOCTL_LIST_FIRST = 14;

bool has_kind(const uint8_t *kinds, size_t n, uint8_t kind)
{
	for (size_t i = 0; i < n && kinds[i] != 0; i++)
		if (kinds[i] == kind)
			return true;
	return false;
}

// A host-order field of 2 or 4 bytes to network order, when in the body.
void hton_at(uint8_t *body, uint32_t at, uint32_t width)
{
	if (at + width > IF_MSG_IFD_IOCTL_LEN)
		return;
	uint32_t v32 = 0;
	uint16_t v16 = 0;
	if (width == 2) {
		memcpy(&v16, body + at, 2);
		be16enc(body + at, v16);
	} else {
		memcpy(&v32, body + at, 4);
		be32enc(body + at, v32);
	}
}

}  // namespace

int if_msg_ifd_ioctl_send(struct pfe_peer_t *peer, uint16_t ifd_index, uint32_t slot, uint8_t class_mask,
    uint8_t cmd, const uint8_t *payload)
{
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, slot, 0, class_mask))
		return 0;
	auto *b = static_cast<struct if_msg_ifd_ioctl_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, IF_MSG_IFD_IOCTL_LEN));
	if (b == nullptr)
		return ENOMEM;
	(void)peer_build_ipc_relayg_filter(peer, b, slot, class_mask, 1);
	bzero(b, IF_MSG_IFD_IOCTL_LEN);
	be32enc(&b->ifd_index, ifd_index);
	b->kind = cmd;
	b->four = 4;
	memcpy(b->payload, payload, IF_PFE_IOCTL_PAYLOAD);
	if_msg_ifd_ioctl_hton(b);
	return peer_send(peer, b);
}

void if_pfe_subs_only_peers_wait(struct rts_ifstate *ifs, struct rts_substruct_node *node)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	// A delete's bits too: a channel record's delete gives the channel back
	// only once no one waits for it.
	for (struct rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr && node->masks_set; cl = cl->rts_ifcl_next)
		if (cl->rts_ifcl_type != IFSTATE_CLIENT_PFE_PEER && cl->rts_ifcl_type != IFSTATE_CLIENT_PIC_PEER)
			for (int row = IFS_OP_ADD; row <= IFS_OP_DEL; row++)
				(void)ifs_mask_clear(type, &node->masks[row], cl->rts_ifcl_num);
	(void)rts_ifstate_try_release(ifs);
}

void if_msg_ifd_ioctl_hton(struct if_msg_ifd_ioctl_body *body)
{
	uint8_t *b = reinterpret_cast<uint8_t *>(body);
	for (const ioctl_conv_row &r : ioctl_conv) {
		if (!has_kind(r.kinds, sizeof(r.kinds), body->kind))
			continue;
		for (uint8_t at : r.u16_at)
			if (at != 0)
				hton_at(b, at, 2);
		for (uint8_t at : r.u32_at)
			if (at != 0)
				hton_at(b, at, 4);
		return;
	}
	for (const ioctl_list_row &r : ioctl_lists) {
		if (r.kind != body->kind)
			continue;
		hton_at(b, 8, 4);
		// The count is the media's; entries past the body are not there.
		uint32_t n = b[IOCTL_LIST_COUNT_AT];
		for (uint32_t i = 0; i < n; i++) {
			uint32_t at = IOCTL_LIST_FIRST + i * r.entry_len;
			if (at + 2u * r.u16_per_entry > IF_MSG_IFD_IOCTL_LEN)
				break;
			for (uint32_t k = 0; k < r.u16_per_entry; k++)
				hton_at(b, at + 2 * k, 2);
		}
		return;
	}
}

int if_msg_input_if_ioctl_request(struct ifd_t *ifd, uint8_t kind, const uint8_t *payload)
{
	if (ifd == nullptr || payload == nullptr)
		return EINVAL;
	auto *s = static_cast<struct if_pfe_ioctl_subs *>(
	    malloc(sizeof(struct if_pfe_ioctl_subs), M_IFSTATE, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	s->node.kind = IF_PFE_IOCTL_SUBS_KIND;
	s->node.live = 1;
	s->node.release_when_live = 1;   // gone once every peer has had it
	s->fpc_slot = ifd->ifd_media.ifm_fpc_slot;
	s->pic_slot = (uint8_t)if_pfe_ifd_pic_slot(ifd);
	s->porttype = ifd->ifd_media.ifm_porttype;
	s->ifd_index = ifd->ifd_index;
	s->kind = kind;
	memcpy(s->payload, payload, IF_PFE_IOCTL_PAYLOAD);
	ifd_change(ifd, IFD_CHANGE_IOCTL);
	auto *ifs = static_cast<struct rts_ifstate *>(ifd->ifd_ifstate);
	// Without a record no peer follows the device: nobody to tell.
	int e = ifs != nullptr ? rts_ifstate_substruct_request(ifs, &s->node, 1) : ENOENT;
	if (e == 0)
		if_pfe_subs_only_peers_wait(ifs, &s->node);
	else
		free(s, M_IFSTATE);
	return e == ENOENT ? 0 : e;
}

int if_msg_input_if_ioctl_update(struct pfe_peer_t *peer, struct if_pfe_ioctl_subs *entry)
{
	if (peer == nullptr || entry == nullptr)
		return EINVAL;
	uint32_t slot = peer->pfe_class == PFE_PEER_CLASS_PIC ? (uint32_t)entry->fpc_slot << 2 | entry->pic_slot
							      : entry->fpc_slot;
	struct ifd_t *ifd = ifd_get_by_index(entry->ifd_index);
	if (ifd == nullptr) {
		// The record outlived its device: nothing left to tell the peer.
		log(LOG_ERR, "%s: no device with index %u\n", __func__, (unsigned)entry->ifd_index);
		return 0;
	}
	int e = if_msg_ifd_ioctl_send(peer, ifd->ifd_index, slot, get_peer_class_mask(ifd, nullptr), entry->kind, entry->payload);
	return e != 0 ? e : peer_flush(peer);
}

int if_msg_esw_ioctl_send(struct pfe_peer_t *peer, struct ifd_t *ifd, uint8_t cmd, const uint8_t *arg)
{
	if (peer == nullptr || ifd == nullptr || arg == nullptr)
		return EINVAL;
	return if_msg_ifd_ioctl_send(peer, ifd->ifd_index, get_peer_index_by_pic_type(ifd), get_peer_class_mask(ifd, nullptr), cmd, arg);
}

namespace {

int ioctl_queue_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs, bool send)
{
	if (peer == nullptr || peer->pfe_ifclient == nullptr || ifs == nullptr)
		return 0;
	rts_subs_update_t fn = [](void *cookie, struct rts_substruct_node *node, int) {
		return if_msg_input_if_ioctl_update(static_cast<struct pfe_peer_t *>(cookie),
		    reinterpret_cast<struct if_pfe_ioctl_subs *>(node));
	};
	int e = rts_ifstate_substruct_update(peer->pfe_ifclient, peer, ifs, IF_PFE_IOCTL_SUBS_KIND, send ? fn : nullptr);
	// An ioctl every peer has had is over: a later peer's catch-up skips it
	// and it goes with the device record's next release.
	struct rts_substruct_head *l = rts_substruct_list(ifs);
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	for (struct rts_substruct_node *n = l != nullptr ? l->first : nullptr; n != nullptr; n = n->next)
		if (n->kind == IF_PFE_IOCTL_SUBS_KIND && n->live && !ifs_mask_any(type, &n->masks[IFS_OP_ADD]))
			n->live = 0;
	return e;
}

} // namespace

int if_pfe_ifd_ioctl_update(struct pfe_peer_t *peer, struct rts_ifstate *ifs) { return ioctl_queue_update(peer, ifs, true); }

int if_pfe_ifd_ioctl_consume(struct pfe_peer_t *peer, struct rts_ifstate *ifs)
{
	return ioctl_queue_update(peer, ifs, false);
}

int if_msg_ifd_ppp_ioctl_update(struct ifl_t *ifl, int, struct pfe_peer_t *peer)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return EINVAL;
	const uint32_t slot = get_peer_index_by_pic_type(ifd);
	const uint8_t class_mask = get_peer_class_mask(ifd, nullptr);
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, IF_MSG_IFD_IOCTL, slot, 0, class_mask))
		return 0;
	struct if_pfe_ppp_ioctl p = {};
	p.ifl_index = ifl->ifl_index;
	p.encaps = ifl->ifl_encaps;
	p.twelve = 12;
	p.channel = ifd->ifd_chan;
	p.options = (uint16_t)(((ifl->ifl_flags & IF_PFE_IFL_PPP_OPT1) ? 0x1 : 0) |
	    ((ifl->ifl_flags & IF_PFE_IFL_PPP_OPT2) ? 0x2 : 0));
	uint8_t payload[IF_PFE_IOCTL_PAYLOAD] = {};
	memcpy(payload, &p, sizeof(p));
	if (if_pfe_trace_flags(ifd) & IF_PFE_TRACE_CONFIG)
		log(LOG_DEBUG, "PPP ioctl on (%s.%d) - flags 0x%x \n", ifd->ifd_name, (int)ifl->ifl_subunit, (unsigned)p.options);
	int e = if_msg_ifd_ioctl_send(peer, ifd->ifd_index, slot, class_mask, IF_PFE_IOCTL_PPP, payload);
	if (e == 0)
		peer_set_ack_required(peer);
	return e;
}

int if_pfe_ctlr_dlci0_dummy_delete(struct pfe_peer_t *peer, struct rts_substruct_node *)
{
	// The engines free the DLCI 0 channel with the controller's delete:
	// this peer only has to acknowledge that it got that far.
	if (peer != nullptr)
		peer_set_ack_required(peer);
	return 0;
}

int if_pfe_chan_ifd_ifl_pfe_update(struct ifl_t *ifl, void *peer, int op)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || peer == nullptr)
		return EINVAL;
	switch (ifd->ifd_media.ifm_link) {
	case 4: case 9: case 17: case 27:
		return if_msg_ifd_ppp_ioctl_update(ifl, op, static_cast<struct pfe_peer_t *>(peer));
	default:
		return 0;
	}
}
