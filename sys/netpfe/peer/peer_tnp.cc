// What the chassis transport asks of the engine peers (tnp_pfe_hooks):
// the answering peer of a type and index, the bundle unit a member's
// packets belong to, and the windows' switch-over on an address change.
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/nettnp/tnp_var.h"

namespace {

// The "Online" management state (pfe_mgmt_state_strings).
constexpr uint32_t PEER_ONLINE = 3;

bool peer_online(uint16_t vksid, uint32_t type, uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_lookup_vks(vksid, type, index);
	return p != nullptr && p->pfe_mgmt_state == PEER_ONLINE;
}

} // namespace

const struct tnp_pfe_hooks_t tnp_pfe_hooks = {
	.active_addr = pfe_peer_active_get_addr_vks,
	.online = peer_online,
	.type_exists = peer_type_exists_vks_any,
	.ae_input_unit = if_pfe_ae_input_unit,
	.set_switchover = pfe_peer_win_rtt_peer_set_switchover,
};
