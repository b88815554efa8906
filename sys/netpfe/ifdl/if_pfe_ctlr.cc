// Media up and down of a controller reported by a forwarding engine: the
// channel devices below a controller follow it down, and come back up with
// it unless they went down on their own. A child with a hold time for the
// change waits for its own report. The forwarding-side down of a
// controller reaches every device below it.
//
// Locks: Giant (the peer message dispatcher).
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/netpfe/ifdl/if_pfe.h"

#include "sys/net/if/if.h"

namespace {

inline constexpr uint32_t IFD_DOWN = 0x1;
inline constexpr uint16_t IFD_ST_MEDIA_DOWN = 0x8;

bool is_controller(const struct ifd_t *ifd) { return ifd != nullptr && ifd->ifd_media.ifm_link == IFD_LINK_APS_CONTROLLER; }

bool ifd_up(const struct ifd_t *ifd)
{
	return (ifd->ifd_flags & IFD_DOWN) == 0 && (ifd->ifd_devflags & IFD_ST_MEDIA_DOWN) == 0;
}

inline constexpr int HOLD_UP = 0, HOLD_DOWN = 1;

void if_pfe_ctlr_do_mdown(void *arg, struct ifd_t *child)
{
	if (!ifd_up(child) || child->ifd_media.ifm_hold[HOLD_DOWN] != 0)
		return;
	child->ifd_flags |= IFD_DOWN;
	child->ifd_devflags |= IFD_ST_MEDIA_DOWN;
	peer_set_ifd_mstate_peer(child, static_cast<struct pfe_peer_t *>(arg), 0);
	ifd_change(child, 0x2);
}

void if_pfe_ctlr_do_mup(void *arg, struct ifd_t *child)
{
	if ((child->ifd_devflags & IFD_ST_OWN_DOWN) != 0 || child->ifd_media.ifm_hold[HOLD_UP] != 0)
		return;
	if (child->ifd_parent != nullptr && !ifd_up(child->ifd_parent))
		return;
	child->ifd_flags &= ~IFD_DOWN;
	child->ifd_devflags &= (uint16_t)~IFD_ST_MEDIA_DOWN;
	peer_set_ifd_mstate_peer(child, static_cast<struct pfe_peer_t *>(arg), 0);
	ifd_change(child, 0x2);
}

} // namespace

void if_pfe_ctlr_mdown(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (ifd == nullptr)
		return;
	if (is_controller(ifd->ifd_parent))
		ifd->ifd_devflags |= IFD_ST_OWN_DOWN;
	if (is_controller(ifd) && (ifd->ifd_parent == nullptr || ifd_up(ifd->ifd_parent)))
		ifd_ifh_walk(ifd, if_pfe_ctlr_do_mdown, peer);
}

void if_pfe_ctlr_mup(struct ifd_t *ifd, struct pfe_peer_t *peer)
{
	if (is_controller(ifd))
		ifd_ifh_walk(ifd, if_pfe_ctlr_do_mup, peer);
}

void if_pfe_ctlr_ifd_iffdown(struct ifd_t *ifd, int up)
{
	if (ifd == nullptr)
		return;
	(void)if_pfe_handle_ifd_iffdown(ifd, up);
	ifd_ifh_walk(
	    ifd,
	    [](void *arg, struct ifd_t *child) {
		    (void)if_pfe_handle_ifd_iffdown(child, *static_cast<int *>(arg));
		    ifd_change(child, 0x2);
	    },
	    &up);
}
