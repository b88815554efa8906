// Replies of statistics requests that a line-card chassis makes for the
// master routing engine are forwarded to it before they are used here.
// This board is never a line-card chassis: no request is a relay request,
// so a reply is only ever used locally.
#include "sys/netpfe/stats/pfestat.h"

#include "sys/sys/endian.h"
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
	// No path to a master routing engine exists here; the fields are left
	// as they came so the local handling sees the reply unchanged.
	if (pfestat_log_enabled > 2) {
		const struct pfe_ipc_hdr *h = pfe_msg_hdr(msg);
		log(LOG_DEBUG, "pfestat: relay req id %d relay_id %d ipc_type %d  subtype %d peer %d glob peer %d\n", r->id,
		    r->relay_id, h->type, h->subtype, slot, (int)pfestat_list_idx_to_unique_idx((uint32_t)slot));
	}
	(void)peer_field;
}
