// Home forwarding engines of next hops: a peer is sent a unicast next hop
// only after the engine that owns the next hop's interface (its home) has
// it, so the two never disagree about a next hop the home has not
// programmed. Peers waiting for each other in a ring would never proceed;
// the wait chain is walked first and a ring is broken by proceeding.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

int rnh_home_fpc_deadlock_detect = 1;   // Giant
int rnh_ucast_pause_int = 5;            // ticks
int rnh_lcc_ucast_pause_int = 10;       // ticks
struct pfe_peer_t *(*rt_pfe_nh_home_peer)(uint32_t type, uint32_t slot, uint16_t vksid);
struct pfe_peer_t *(*rt_pfe_nh_home_peer_lcc)(uint32_t type, uint32_t slot, uint16_t vksid);

SYSCTL_INT(_net, OID_AUTO, rnh_home_fpc_deadlock_detect, CTLFLAG_RW, &rnh_home_fpc_deadlock_detect, 0, "");
SYSCTL_INT(_net, OID_AUTO, rnh_unicast_pause_interval, CTLFLAG_RW, &rnh_ucast_pause_int, 0, "");
SYSCTL_INT(_net, OID_AUTO, rnh_lcc_unicast_pause_interval, CTLFLAG_RW, &rnh_lcc_ucast_pause_int, 0, "");

namespace {

constexpr uint32_t LCC_PEER_TYPE = 12;

// Devices carry no stack domain in this kernel: any domain matches.
uint16_t ifd_get_vksid(const struct ifd_t *) { return VKS_ANY; }

const struct ifd_t *ifd_of(const struct rnh_t *nh)
{
	if (nh->rnh_iff == nullptr || nh->rnh_iff->iff_ifl == nullptr)
		return nullptr;
	return nh->rnh_iff->iff_ifl->ifl_dev;
}

bool slot_in_range(const struct ifd_t *ifd)
{
	return ifd != nullptr && (int)ifd->ifd_media.ifm_fpc_slot < qzv_router_max_fpc_slots;
}

// A wait pointer may outlive the peer it names; only peers still in the
// listener table are followed.
bool is_live_peer(const struct pfe_peer_t *p)
{
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++)
		if (pfe_listeners[i] == p)
			return true;
	return false;
}

// True when following the wait pointers from home leads back to peer, or
// runs out of steps before the chain ends: waiting then could never end.
bool would_deadlock(const struct pfe_peer_t *peer, const struct pfe_peer_t *home, const char *fn, const char *first)
{
	const struct pfe_peer_t *p = home;
	// As many links as there can be peer listeners.
	uint32_t steps = max_peer_listeners != 0 ? max_peer_listeners : 127;
	for (uint32_t left = steps; left > 0; left--) {
		if (p == peer) {
			log(LOG_WARNING, first, fn);
			return true;
		}
		p = p->pfe_nh_wait;
		if (p == nullptr || !is_live_peer(p))
			return false;
	}
	log(LOG_WARNING, "%s-2: Not waiting for home fpc", fn);
	return true;
}

} // namespace

int rt_pfe_nh_home_fpc_check(struct pfe_peer_t *peer, const struct rnh_t *nh, const struct ifd_t *ifd)
{
	peer->pfe_nh_wait = nullptr;
	if (!rnh_needs_home_check(nh) || !peertype_is_capab(peer->pfe_type, PEERTYPE_CAP_NH_HOME) ||
	    !slot_in_range(ifd))
		return 0;
	if (rt_pfe_nh_home_peer == nullptr)
		return 0;
	struct pfe_peer_t *home = rt_pfe_nh_home_peer(peer->pfe_type, ifd->ifd_media.ifm_fpc_slot, ifd_get_vksid(ifd));
	if (home == nullptr || home->pfe_mgmt_state == PFE_MGMT_CLOSED || home == peer || rt_pfe_has_nh(home, nh))
		return 0;
	if (rnh_home_fpc_deadlock_detect &&
	    would_deadlock(peer, home, "rt_pfe_nh_home_fpc_check", "%s-1: Not waiting for home peer"))
		return 0;
	peer->pfe_nh_wait = home;
	peer_set_pause_retry(peer, (uint32_t)rnh_ucast_pause_int);
	return EWOULDBLOCK;
}

int rt_pfe_nh_home_lcc_check(struct pfe_peer_t *peer, const struct rnh_t *nh)
{
	peer->pfe_nh_wait = nullptr;
	const struct ifd_t *ifd = ifd_of(nh);
	if (peer->pfe_type != LCC_PEER_TYPE || !slot_in_range(ifd))
		return 0;
	uint32_t slot = ifd->ifd_media.ifm_fpc_slot;
	struct pfe_peer_t *home = rt_pfe_nh_home_peer_lcc != nullptr
	    ? rt_pfe_nh_home_peer_lcc(peer->pfe_type, slot, peer->pfe_vksid)
	    : peer_type_slot_to_peer(peer->pfe_type, slot, peer->pfe_vksid);
	if (home == nullptr)
		return 0;
	if (home == peer) {
		rt_pfe_set_has_nh(peer, nh);
		return 0;
	}
	if (rt_pfe_has_nh(home, nh)) {
		if (rt_pfe_has_nh(peer, nh))
			return 0;
		rt_pfe_set_has_nh(peer, nh);
		if (rnh_lcc_ucast_pause_int != 0) {
			peer_set_pause_retry(peer, (uint32_t)rnh_lcc_ucast_pause_int);
			return EWOULDBLOCK;
		}
		return 0;
	}
	if (rnh_home_fpc_deadlock_detect &&
	    would_deadlock(peer, home, "rt_pfe_nh_home_lcc_check", "%s-1: Not waiting for home fpc"))
		return 0;
	peer->pfe_nh_wait = home;
	peer_set_pause_retry(peer, 1);
	return EWOULDBLOCK;
}
