// Send masks: which peers want a message of a type and subtype, by the
// receive modes each peer announced.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"
#include "sys/netpfe/relayg/peer_relayg.h"

#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Answers, peer by peer, whether a message is wanted: the mode byte the peer announced gives yes
// or no outright, or leaves it to the slot and class in the send context. peer_send_mask drops
// some types and passes the rest to peer_send_mask_common. The mask builders walk pfe_listeners,
// whose array index is also the bit number in the mask. Given a record, slot_mask then leaves out
// peers in Resync that still have it pending, or reports that the caller must wait.
static constexpr uint8_t RCV_NEVER = 0, RCV_OWN_SLOT = 1, RCV_SLOT_OR_ANY = 2, RCV_SLOT_SET = 3, RCV_ALWAYS = 4;

static uint8_t rcv_mode(const struct pfe_peer_t *peer, uint32_t type, uint32_t subtype)
{
	// Type 3 has a row of its own with its own bound, so it must be tested before the general
	// table. Subtypes past either bound read as RCV_NEVER.
	if (type == 3)
		return subtype < PFE_RCV_IFM_NSUBTYPES ? peer->pfe_rcv.pfe_rcv_modes_ifm[subtype] : RCV_NEVER;
	if (type >= PFE_IPC_NTYPES || subtype >= PFE_RCV_NSUBTYPES)
		return RCV_NEVER;
	return peer->pfe_rcv.pfe_rcv_modes[type][subtype];
}

static uint32_t own_slot(const struct pfe_peer_t *peer)
{
	return peer->pfe_class == PFE_PEER_CLASS_PIC ? peer->pfe_index : peer->pfe_slot;
}

static bool class_named(const struct pfe_peer_t *peer, const struct peer_send_ctx *ctx)
{
	// The bound keeps the shift inside an eight-bit mask. Class 2, for example, needs bit 0x04.
	return peer->pfe_class < 8 && (ctx->class_mask & (1u << peer->pfe_class)) != 0;
}

bool peer_send_mask_common(uint32_t type, uint32_t subtype, struct pfe_peer_t *peer, const struct peer_send_ctx *ctx)
{
	if (peer == nullptr || peer == ctx->skip_peer)
		return false;
	// VKS_ANY on either side matches everything; otherwise the two ids must be equal.
	if (pfe_vks_enabled() && peer->pfe_vksid != ctx->vksid && peer->pfe_vksid != VKS_ANY && ctx->vksid != VKS_ANY)
		return false;
	// The casts make 0x10003 count as type 3, the same reading the switch in peer_send_mask uses.
	switch (rcv_mode(peer, (uint16_t)type, (uint16_t)subtype)) {
	case RCV_ALWAYS:
		return true;
	case RCV_OWN_SLOT:
		// slot_restrict plays no part here, unlike in the next two modes.
		return class_named(peer, ctx) && ctx->slot == own_slot(peer);
	case RCV_SLOT_OR_ANY:
		if (!ctx->slot_restrict)
			return true;
		// An own slot of 255 takes every slot. With ctx->slot 4, peers at 4 and 255 pass and one
		// at 5 does not.
		return class_named(peer, ctx) && (own_slot(peer) == 255 || ctx->slot == own_slot(peer));
	case RCV_SLOT_SET: {
		if (!ctx->slot_restrict)
			return true;
		// A shift by 32 or more is undefined, so high slots, 255 among them, are turned away
		// first.
		if (!class_named(peer, ctx) || ctx->slot >= 32)
			return false;
		// The peer's own callback wins over the mask it announced. A set of 0x14 admits slots 2
		// and 4.
		uint32_t set = peer->pfe_ops != nullptr && peer->pfe_ops->slot_set != nullptr
		    ? peer->pfe_ops->slot_set((uint16_t)type, (uint16_t)subtype, peer)
		    : peer->pfe_rcv.pfe_slot_mask;
		return (set & (1u << ctx->slot)) != 0;
	}
	default:
		return false;
	}
}

bool peer_send_mask(uint32_t type, uint32_t subtype, struct pfe_peer_t *peer, const struct peer_send_ctx *ctx)
{
	switch ((uint16_t)type) {
	case 0: case 1: case 2: case 4: case 5: case 7: case 8: case 32:
		return false;
	default:
		return peer_send_mask_common(type, subtype, peer, ctx);
	}
}

bool peer_need_send(struct pfe_peer_t *peer, uint32_t type, uint32_t subtype, uint32_t slot, uint8_t slot_restrict,
    uint8_t class_mask)
{
	// Using the peer's own vksid makes the vks test pass. A null peer gets as far as the mask
	// test, which answers false.
	struct peer_send_ctx ctx = {peer, nullptr, (uint16_t)(slot & 0xff), slot_restrict, class_mask,
		peer != nullptr ? peer->pfe_vksid : VKS_ANY};
	return peer_send_mask(type, subtype, peer, &ctx);
}

uint8_t num_peers_interested_in_msg(uint32_t type, uint32_t subtype, struct pfe_peer_t **peers_out, uint32_t max)
{
	max = (uint8_t)max;
	uint32_t n = 0;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr || !if_pfe_state_active(p))
			continue;
		// Slot 255 without restriction or class: the two slot modes answer yes, while RCV_OWN_SLOT
		// answers no because no class is named.
		struct peer_send_ctx ctx = {nullptr, nullptr, 255, 0, 0, p->pfe_vksid};
		if (!peer_send_mask(type, subtype, p, &ctx))
			continue;
		// n keeps counting after the array is full, so the result can exceed the number of entries
		// stored.
		if (peers_out != nullptr && n < max)
			peers_out[n] = p;
		n++;
	}
	return (uint8_t)n;
}

uint32_t pfe_peer_count_nexthop_interests(void)
{
	uint32_t n = 0;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p != nullptr && p->pfe_class != PFE_PEER_CLASS_PIC && (p->pfe_ifs_interests & (1ull << 6)) != 0)
			n++;
	}
	return n;
}

bool peer_receives_ifl(const struct pfe_peer_t *peer)
{
	return rcv_mode(peer, 3, 23) != RCV_NEVER || rcv_mode(peer, 3, 31) != RCV_NEVER || rcv_mode(peer, 3, 24) != RCV_NEVER;
}

// ---- Masks over all peers ----

uint32_t pfe_stat_get_max_peer(void) { return max_listeners; }

int peer_get_send_mask(uint32_t type, uint32_t subtype, const struct peer_send_ctx *ctx, struct pfestat_mask *mask)
{
	// A peer named in the context is the sole candidate. Bits are only added, so the caller must
	// hand in a prepared mask.
	if (ctx->peer != nullptr) {
		if (if_pfe_state_active(ctx->peer) && peer_send_mask(type, subtype, ctx->peer, ctx))
			pfestat_mask_set(mask, (uint32_t)peer_index(ctx->peer));
		return 0;
	}
	for (uint32_t i = 0; pfe_listeners != nullptr && i < pfe_stat_get_max_peer(); i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// A group is reached through its members' slots.
		if (p != nullptr && if_pfe_state_active(p) && !peer_is_relayg(p) && peer_send_mask(type, subtype, p, ctx))
			pfestat_mask_set(mask, i);
	}
	return 0;
}

void peer_update_mask_need_send_ifd_ipc(struct pfestat_mask *mask, struct ifd_t *ifd)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < pfe_stat_get_max_peer(); i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		// A peer without the callback keeps its bit; only a callback that returns false clears
		// one.
		if (!pfestat_mask_test(mask, i) || p == nullptr || peer_is_relayg(p) || p->pfe_ops == nullptr ||
		    p->pfe_ops->ifd_stats == nullptr)
			continue;
		if (!p->pfe_ops->ifd_stats(p, ifd))
			pfestat_mask_clear(mask, i);
	}
}

// Peers that still have the record pending: one in Resync is left out (it
// gets the state anyway), any other makes the request wait (35).
int peer_clients_seen_add_skip_resync(const struct pfestat_mask *mask, struct rts_ifstate *record,
    struct pfestat_mask *out)
{
	*out = *mask;
	for (uint32_t i = 0; pfe_listeners != nullptr && i < mask->nbits && i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (!pfestat_mask_test(mask, i) || p == nullptr || peer_is_relayg(p))
			continue;
		// A member's records are its group's client's.
		struct pfe_peer_t *c = peer_is_relayg_member(p) ? peer_relayg_from_member(p) : p;
		if (c == nullptr || c->pfe_ifclient == nullptr)
			continue;
		// Zero means nothing is pending for this client, so the peer stays in the mask.
		if (rts_ifstate_ops(record, c->pfe_ifclient) == 0)
			continue;
		// The state tested is the member's own, even where the client is its group's. With peers
		// 1, 4 and 6 in the mask and the record pending for 4 in Resync, out holds 1 and 6.
		if (p->pfe_mgmt_state == PFE_MGMT_RESYNC)
			pfestat_mask_clear(out, i);
		else
			return EAGAIN;
	}
	return 0;
}

static int slot_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t restrict_, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record)
{
	if (mask == nullptr)
		panic("mask_ptr");
	*mask = pfestat_mask_for_peers();
	struct peer_send_ctx ctx = {nullptr, nullptr, (uint16_t)slot, restrict_, class_mask,
		record != nullptr ? rts_ifstate_vksid(record) : (uint16_t)0};
	peer_get_send_mask(type, subtype, &ctx, mask);
	if (record == nullptr)
		return 0;
	struct pfestat_mask out;
	int error = peer_clients_seen_add_skip_resync(mask, record, &out);
	// On EAGAIN the caller's mask stays as peer_get_send_mask built it, and the half-finished out
	// is dropped.
	if (error == 0)
		*mask = out;
	return error;
}

int peer_get_multi_slot_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record)
{
	return slot_mask(type, subtype, slot, 0, class_mask, mask, record);
}

int peer_get_slot_sync_send_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record)
{
	return slot_mask(type, subtype, slot, 1, class_mask, mask, record);
}

int peer_get_multi_stats_ifs_mask(uint32_t type, uint32_t subtype, uint32_t slot, uint8_t class_mask,
    struct pfestat_mask *mask, struct rts_ifstate *record)
{
	int error = slot_mask(type, subtype, slot, slot != 255, class_mask, mask, record);
	// Resync peers are cleared here even when no record was given, which slot_mask alone does not
	// do.
	for (uint32_t i = 0; pfe_listeners != nullptr && i < mask->nbits && i < max_listeners; i++)
		if (pfe_listeners[i] != nullptr && pfe_listeners[i]->pfe_mgmt_state == PFE_MGMT_RESYNC)
			pfestat_mask_clear(mask, i);
	return error;
}
