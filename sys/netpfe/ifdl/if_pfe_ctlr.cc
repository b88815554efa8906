// Media up and down of a controller reported by a forwarding engine: the
// channel devices below a controller follow it down, and come back up with
// it unless they went down on their own. No hold time is kept for a
// device here, so none delays a child.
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

void if_pfe_ctlr_do_mdown(void *arg, struct ifd_t *child)
{
	if (!ifd_up(child))
		return;
	child->ifd_flags |= IFD_DOWN;
	child->ifd_devflags |= IFD_ST_MEDIA_DOWN;
	peer_set_ifd_mstate_peer(child, static_cast<struct pfe_peer_t *>(arg), 0);
	ifd_change(child, 0x2);
}

void if_pfe_ctlr_do_mup(void *arg, struct ifd_t *child)
{
	if ((child->ifd_devflags & IFD_ST_OWN_DOWN) != 0)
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
