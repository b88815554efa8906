// A routing-socket request passed on to several peers at once: encoded
// once, sent to every peer that serves it and has room, and flushed.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/stats/pfestat.h"

#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"

// Inside an upgrade's TLV window both engines read TLV; otherwise IDR.
static bool stats_tlv_window(void) { return rts_upgrade_state >= 64 && rts_upgrade_state <= 191; }

// Each encoder runs twice, first without a buffer to learn the length and then into the message
// body. The caller's mask is initialised here and narrowed by keep. A request that no peer is left
// to take also returns 0, so only the mask tells it from one that was sent.
int peer_send_multi_stats_idl(struct rts_idl_head *head, uint16_t type, uint16_t subtype, uint32_t slot,
    uint8_t class_mask, struct pfestat_mask *mask, struct rts_ifstate *record,
    bool (*keep)(const struct pfe_peer_t *peer))
{
	if (head == nullptr || mask == nullptr)
		return EINVAL;
	// Read once, so that both encoding passes and the header flag agree even if the upgrade state
	// moves in between.
	const bool tlv = stats_tlv_window();
	const rts_msg_map *map = head->has_map ? &head->map : nullptr;
	uint32_t len = tlv ? tlv_encode_rts_msg_0(&head->msg, map, nullptr, 0) : idr_encode_rts_msg_0(&head->msg, nullptr, 0);
	uint32_t bits = pfe_stat_get_max_peer();
	// At least 64 bits: a maximum of 10 gives 64, one of 200 gives 200.
	pfestat_mask_init(mask, bits > 64 ? bits : 64);
	int error = peer_get_multi_stats_ifs_mask(type, subtype, slot, class_mask, mask, record);
	if (error != 0)
		return error;
	for (uint32_t i = 0; keep != nullptr && i < mask->nbits; i++) {
		struct pfe_peer_t *p = pfestat_mask_test(mask, i) ? pfe_listener_index_to_peer((int)i) : nullptr;
		if (p != nullptr && !keep(p))
			pfestat_mask_clear(mask, i);
	}
	if (pfestat_mask_empty(mask))
		return 0;
	error = peer_stats_writeable(mask);
	// Callers get the same ENOMEM for peers without room as for a message that could not be built.
	if (error == EAGAIN)
		return ENOMEM;
	if (error != 0)
		return error;
	void *body = len != 0 ? peer_build_ipc_stats_msg(type, subtype, len, slot, mask) : nullptr;
	if (body == nullptr)
		return ENOMEM;
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&head->msg, map, body, len) : idr_encode_rts_msg_0(&head->msg, body, len);
	// The body was sized by the first pass, so the second must give the same length. Until
	// peer_send_multi the body belongs to this function, which therefore frees it here.
	if (n != len) {
		log(LOG_ERR, "%s: Message encoding Failed\n", "peer_send_multi_stats_idl");
		peer_free_ipc(body);
		return ENOMEM;
	}
	if (tlv)
		peer_ipc_hdr(nullptr, body)->flags |= IPC_FLAGS_TLV;
	error = peer_send_multi(mask, body);
	if (error == 0)
		error = peer_flush_multi(mask);
	return error;
}
