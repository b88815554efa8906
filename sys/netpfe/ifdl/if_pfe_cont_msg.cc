// Activation of the members of container bundles at the forwarding
// engines. A member link of a container bundle carries no traffic until
// every peer holds the children of the bundle's next hops on it; the
// container next-hop code then marks the member's first family ready, and
// from then on each peer is told whether the member unit and its device
// are active in the bundle (IF management 178 to 181), again whenever
// they change.
//
// Locks: Giant (the peer update slots).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifmedia/if_pfe_ci.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"

namespace {

constexpr uint32_t CONT_MEMBER_DOWN = 0x0b;   // unit and device flags: down

// Whether the peer's client has had the add of an object's record.
bool peer_has_seen(void *record, struct pfe_peer_t *peer)
{
	auto *ifs = static_cast<struct rts_ifstate *>(record);
	return ifs != nullptr && peer->pfe_ifclient != nullptr && rts_ifstate_client_seen_add(ifs, peer->pfe_ifclient) == 1;
}

int cont_msg(struct pfe_peer_t *peer, uint16_t subtype, uint32_t bundle, uint32_t member)
{
	if (!peer_need_send(peer, IPC_MSG_TYPE_IFM, subtype, 255, 0, 0))
		return 0;
	auto *b = static_cast<struct if_msg_cont_activate_body *>(
	    peer_build_ipc(peer, IPC_MSG_TYPE_IFM, subtype, sizeof(struct if_msg_cont_activate_body)));
	if (b == nullptr)
		return ENOMEM;
	be32enc(b->bundle, bundle);
	be32enc(b->member, member);
	return peer_send(peer, b);
}

// The bundle unit of a member unit, when the bundle is a container one.
struct ifl_t *cont_bundle_unit(struct ifl_t *member)
{
	uint32_t link = 0;
	struct agg_bundle *b = if_pfe_agg_bundle_of_member(member, &link);
	return b != nullptr && b->ifl != nullptr && is_container_ifl(b->ifl) ? b->ifl : nullptr;
}

} // namespace

int if_pfe_cont_ifl_activate_op(struct ifl_t *member, struct pfe_peer_t *peer, int flags)
{
	if (member == nullptr || peer == nullptr || member->ifl_family == nullptr ||
	    (member->ifl_family->iff_flags & IFF_CONT_READY) == 0)
		return 0;
	struct ifl_t *bundle = cont_bundle_unit(member);
	if (bundle == nullptr || bundle->ifl_ifstate == nullptr)
		return 0;
	if ((flags & IF_PFE_CONT_SEEN) != 0 && !peer_has_seen(bundle->ifl_ifstate, peer))
		return 0;
	uint16_t subtype = (member->ifl_flags & CONT_MEMBER_DOWN) != 0 ? IF_MSG_CONT_IFL_INACTIVE : IF_MSG_CONT_IFL_ACTIVE;
	return cont_msg(peer, subtype, bundle->ifl_index, member->ifl_index);
}

namespace {

bool ae_kind(uint16_t type) { return type == 187 || type == 29 || type == 104 || type == 162; }

} // namespace

int if_pfe_cont_ifd_activate_op(struct ifd_t *member, struct pfe_peer_t *peer)
{
	if (member == nullptr || peer == nullptr)
		return 0;
	struct ifd_t *bundle = if_pfe_cont_bundle_of_member(member);
	if (bundle == nullptr || !peer_has_seen(member->ifd_ifstate, peer))
		return 0;
	// Aggregated-Ethernet bundles also ask their link's own state.
	bool down = (member->ifd_flags & CONT_MEMBER_DOWN) != 0 ||
	    (ae_kind(bundle->ifd_media.ifm_porttype) && !ae_check_if_link_up(member));
	int e = cont_msg(peer, down ? IF_MSG_CONT_IFD_INACTIVE : IF_MSG_CONT_IFD_ACTIVE, bundle->ifd_index,
	    member->ifd_index);
	return e != 0 ? e : if_pfe_cont_send_nexthop_weights(member, peer);
}

int if_pfe_cont_ciff_change(struct iff_t *family, struct pfe_peer_t *peer)
{
	return family != nullptr ? if_pfe_cont_ifl_activate_op(family->iff_ifl, peer, IF_PFE_CONT_SEEN) : 0;
}
