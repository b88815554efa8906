// Replies of statistics requests that a line-card chassis makes for the
// master routing engine are forwarded to it before they are used here: a
// copy with the master's request id and the peer's chassis-wide index.
#include "sys/netpfe/stats/pfestat.h"

#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/nettnp/rdp.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint32_t (*list_idx_to_unique_idx)(uint32_t slot);

uint32_t pfestat_list_idx_to_unique_idx(uint32_t slot)
{
	return list_idx_to_unique_idx != nullptr ? list_idx_to_unique_idx(slot) : slot;
}

void pfestat_msg_relay(uint8_t *id_field, uint8_t *peer_field, int slot, uint8_t *msg)
{
	struct pfestat_req *r = nullptr;
	if (pfestat_req_get(be16dec(id_field), &r) != 0 || (r->cflags & PFESTAT_CF_RELAY) == 0)
		return;
	const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
	if (pfestat_log_enabled > 2)
		log(LOG_DEBUG, "pfestat: relay req id %d relay_id %d ipc_type %d  subtype %d peer %d glob peer %d\n", r->id,
		    r->relay_id, h->type, h->subtype, slot, (int)pfestat_list_idx_to_unique_idx((uint32_t)slot));
	// Without a path to a master (no chassis above this one) there is
	// nobody to relay to: the reply is only used here.
	if (replication_sock == nullptr)
		return;
	// The two fields must lie in the message: the copy is stamped there.
	const size_t total = sizeof(*h) + h->length;
	const uintptr_t base = (uintptr_t)msg, id_at = (uintptr_t)id_field - base, peer_at = (uintptr_t)peer_field - base;
	if ((uintptr_t)id_field < base || (uintptr_t)peer_field < base || id_at + 2 > total || peer_at + 2 > total) {
		log(LOG_ERR, "%s: req id %d: id or peer field outside the message\n", "pfestat_msg_relay", r->id);
		return;
	}
	auto *copy = static_cast<uint8_t *>(malloc(total, M_TEMP, M_NOWAIT));
	if (copy == nullptr) {
		log(LOG_ERR, "%s: req id %d: no memory for the relayed reply\n", "pfestat_msg_relay", r->id);
		return;
	}
	memcpy(copy, msg, total);
	be16enc(copy + id_at, r->relay_id);
	be16enc(copy + peer_at, (uint16_t)pfestat_list_idx_to_unique_idx((uint32_t)slot));
	(void)if_pfe_message_forward_to_scc(pfe_index_to_peer(slot), copy);
	free(copy, M_TEMP);
}
