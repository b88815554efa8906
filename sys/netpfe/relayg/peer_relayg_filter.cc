// What of a relay group's output each member gets: the filter stack that
// narrows the group peer's messages to some members, the relay prefix a
// message carries while relaying, and the member mask of a connection
// that the relay socket puts in front of a message.
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Keeps a stack of member bitmaps for a relay group and combines the top one with the prefix in
// front of a message into the mask of members a connection delivers to. A caller opens a filter
// with peer_relayg_filter_start, sends, and closes it with peer_relayg_filter_end; the depth noted
// beforehand lets peer_relayg_check_filter_end close one that was left open. The prefix belongs to
// a single message, while the stack applies to whatever is masked as long as it is open.
// peer_relayg_conn_member_mask joins the two, so a member must pass both.
struct peer_relayg *group_of(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = peer_relayg_from_peer(peer);
	if (g == nullptr)
		panic("peer_relayg != NULL");
	return g;
}

// Bits run connection by connection, as peer_relayg_conn_member_mask expects when it reads eight
// bytes at offset k * 8. With 64 members a connection, k = 2 and i = 5 give n = 133, which is bit
// 5 of byte 16.
void set_bit(uint8_t *map, uint32_t k, uint32_t i)
{
	uint32_t n = k * MAX_MEMBERS_PER_RELAYG_CONN + i;
	map[n >> 3] |= (uint8_t)(1u << (n & 7));
}

} // namespace

void peer_relayg_filter_start(uint32_t type, struct pfe_peer_t *peer, const uint8_t *bits, uint32_t index)
{
	struct peer_relayg *g = group_of(peer);
	if ((g->prg_flags & PRG_FILTER_VALID) != 0) {
		// Depth is the index of the top filter: 0 with one open, 1 with two. Checking before the
		// increment keeps that index inside prg_filter.
		if (g->prg_filter_depth + 1u >= RELAYG_MAX_FILTERS)
			panic("depth < RELAYG_MAX_FILTERS");
		g->prg_filter_depth++;
	} else if (g->prg_filter_depth != 0) {
		panic("peer_relayg->prg_filter_depth == 0");
	}
	uint8_t *map = g->prg_filter[g->prg_filter_depth];
	bzero(map, sizeof(g->prg_filter[0]));
	// Type 0 with any index means the caller supplies the map itself; a null map leaves it all
	// zero, so no member passes until the filter ends.
	if (index == RELAYG_ANY_INDEX && type == 0) {
		if (bits != nullptr)
			memcpy(map, bits, sizeof(g->prg_filter[0]));
	} else {
		if (type >= PFE_PEER_TYPE_MAX)
			panic("filter on peer type %u", type);
		for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++) {
			if (g->prg_conn_info[k].prg_conn_socket == nullptr)
				continue;
			for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
				struct pfe_peer_t *m = g->prg_conn_info[k].prg_conn_members[i];
				if (m != nullptr && m->pfe_type == type && (index == RELAYG_ANY_INDEX || m->pfe_index == index))
					set_bit(map, k, i);
			}
		}
	}
	g->prg_flags |= PRG_FILTER_VALID;
	if (g->prg_filter_depth > 0) {
		const uint8_t *below = g->prg_filter[g->prg_filter_depth - 1];
		// The new map is cut to what the one below allows, so the top map alone stands for the
		// whole stack and an inner filter cannot bring back a member an outer one excluded.
		for (uint32_t b = 0; b < sizeof(g->prg_filter[0]); b++)
			map[b] &= below[b];
	}
}

void peer_relayg_filter_end(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = group_of(peer);
	if ((g->prg_flags & PRG_FILTER_VALID) == 0)
		panic("peer_relayg->prg_flags & PRG_FILTER_VALID");
	if (g->prg_filter_depth >= RELAYG_MAX_FILTERS)
		panic("peer_relayg->prg_filter_depth < RELAYG_MAX_FILTERS");
	if (g->prg_filter_depth == 0)
		g->prg_flags &= (uint16_t)~PRG_FILTER_VALID;
	else
		g->prg_filter_depth--;
}

// Depth 0 stands both for no filter and for one: what callers note is the
// number of filters open, so that one a callee left open can be told from
// none.
uint32_t peer_relayg_get_filter_depth(struct pfe_peer_t *peer)
{
	struct peer_relayg *g = group_of(peer);
	return (g->prg_flags & PRG_FILTER_VALID) != 0 ? g->prg_filter_depth + 1u : 0;
}

void peer_relayg_check_filter_end(struct pfe_peer_t *peer, uint32_t depth)
{
	uint32_t now = peer_relayg_get_filter_depth(peer);
	if (now == depth)
		return;
	// Exactly one filter too many is closed here: with 1 noted, 2 open is put right, while 0 or 3
	// panics.
	if (now != depth + 1)
		panic("peer_relayg->prg_filter_depth == (orig_depth + 1)");
	peer_relayg_filter_end(peer);
}

int peer_relayg_slot_owner(uint32_t slot, struct pfe_peer_t *peer, int any, struct pfe_peer_t **member)
{
	if (member != nullptr)
		*member = nullptr;
	if (!peer_is_relayg(peer))
		return 0;
	struct peer_relayg *g = peer->pfe_prg_relayg;
	for (struct prg_conn_info &c : g->prg_conn_info) {
		if (c.prg_conn_state != PRG_CONN_DOWN && c.prg_conn_state != PRG_CONN_ONLINE)
			continue;
		for (struct pfe_peer_t *m : c.prg_conn_members) {
			if (m == nullptr)
				continue;
			uint32_t own = m->pfe_class == PFE_PEER_CLASS_PIC ? m->pfe_index : m->pfe_slot;
			// With any set, a member whose own number is 255 matches whichever slot was asked for;
			// the first match in connection order wins.
			if (own == slot || (any && own == 255)) {
				if (member != nullptr)
					*member = m;
				return 1;
			}
		}
	}
	return 0;
}

struct peer_relay_prefix *peer_relay_prefix_of(void *body)
{
	if (!pfe_relay_enabled() || body == nullptr)
		return nullptr;
	// The prefix sits directly in front of the IPC header, so body must be the start of a message
	// body with room for both before it.
	return reinterpret_cast<struct peer_relay_prefix *>(static_cast<uint8_t *>(body) - PFE_IPC_HDR_LEN -
	    PFE_IPC_RELAY_PREFIX_LEN);
}

bool peer_build_ipc_relayg_filter(struct pfe_peer_t *peer, void *body, uint32_t slot, uint8_t class_mask, uint32_t kind)
{
	struct peer_relay_prefix *pre = peer_relay_prefix_of(body);
	if (!peer_is_relayg(peer) || pre == nullptr)
		return false;
	pre->kind = kind;
	pre->u.slot.slot = slot & 0xffff;
	pre->u.slot.class_mask = class_mask;
	return true;
}

void peer_relayg_update_filter_bitmask(struct pfe_peer_t *peer, uint32_t slot, void *body)
{
	struct peer_relay_prefix *pre = peer_relay_prefix_of(body);
	struct pfe_peer_t *m = nullptr;
	if (pre == nullptr || !peer_relayg_slot_owner(slot, peer, 0, &m))
		return;
	int bit = peer_relayg_member_cp_ack_bit(m);
	if (bit < 0)
		return;
	pre->kind = PEER_RELAY_FILTER_MEMBERS;
	// Bits add up over calls, so several slots can be named one after the other; ack bit 10 sets
	// 0x04 in byte 1.
	pre->u.members[bit >> 3] |= (uint8_t)(1u << (bit & 7));
}

int peer_relayg_conn_member_mask(struct peer_relayg *g, uint32_t k, const struct peer_relay_prefix *pre,
    uint16_t type, uint16_t subtype, uint8_t mask[8])
{
	bzero(mask, 8);
	if (k >= RELAYG_MAX_CONNS)
		return 0;
	struct prg_conn_info *c = &g->prg_conn_info[k];
	int n = 0;
	for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
		struct pfe_peer_t *m = c->prg_conn_members[i];
		if (m == nullptr)
			continue;
		bool take;
		switch (pre->kind) {
		case PEER_RELAY_FILTER_NONE: take = peer_need_send(m, type, subtype, 255, 0, 0); break;
		case PEER_RELAY_FILTER_SLOT:
			take = peer_need_send(m, type, subtype, pre->u.slot.slot, 0, pre->u.slot.class_mask);
			break;
		case PEER_RELAY_FILTER_SLOT_ANY:
			take = peer_need_send(m, type, subtype, pre->u.slot.slot, 1, pre->u.slot.class_mask);
			break;
		case PEER_RELAY_FILTER_MEMBERS: {
			int bit = peer_relayg_member_cp_ack_bit(m);
			take = bit >= 0 && (pre->u.members[bit >> 3] >> (bit & 7) & 1) != 0;
			break;
		}
		default:
			// The prefix is the kernel's own; an unknown kind is its fault.
			panic("unknown filter %d\n", (int)pre->kind);
		}
		if (take)
			mask[m->prg_conn_member_idx >> 3] |= (uint8_t)(1u << (m->prg_conn_member_idx & 7));
	}
	if ((g->prg_flags & PRG_FILTER_VALID) != 0) {
		const uint8_t *f = g->prg_filter[g->prg_filter_depth] + k * 8;
		for (int b = 0; b < 8; b++)
			mask[b] &= f[b];
	}
	for (int b = 0; b < 8; b++)
		n += mask[b] != 0;
	return n != 0;
}
