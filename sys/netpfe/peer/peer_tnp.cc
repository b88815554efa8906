// What the chassis transport asks of the engine peers (tnp_pfe_hooks):
// the answering peer of a type and index, the bundle unit a member's
// packets belong to, the windows' switch-over on an address change, and
// the trim of a device's host frames its driver asks for, whether a
// unit's family is ready.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_tap.h"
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

bool input_trim(struct ifd_t *ifd, int kind, int *n)
{
	const struct ifd_pfe *rec = ifd != nullptr ? ifd->ifd_pfe : nullptr;
	if (rec == nullptr || rec->driver == nullptr || rec->driver->input_trim == nullptr)
		return false;
	*n = rec->driver->input_trim(ifd, kind);
	return true;
}

// A unit's family record is ready once it has one; the first family of a
// container bundle's member link only once the engines hold every child
// next hop of the link.
bool family_ready(struct ifl_t *ifl)
{
	if (ifl == nullptr || ifl->ifl_family == nullptr)
		return false;
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(ifl, &link);
	if (b == nullptr || b->ifl == nullptr || !is_container_ifl(b->ifl))
		return true;
	return (ifl->ifl_family->iff_flags & IFF_CONT_READY) != 0;
}

} // namespace

const struct tnp_pfe_hooks_t tnp_pfe_hooks = {
	.active_addr = pfe_peer_active_get_addr_vks,
	.online = peer_online,
	.type_exists = peer_type_exists_vks_any,
	.ae_input_unit = if_pfe_ae_input_unit,
	.set_switchover = pfe_peer_win_rtt_peer_set_switchover,
	.input_trim = input_trim,
	.family_ready = family_ready,
	.tap_input = if_pfe_tap_input,
};
