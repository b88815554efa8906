// Multilink Frame Relay bundle links as the link reports reach them. A
// link device's hard-down bit follows an engine's up report; its link
// state then reaches the bundle link of its unit 0. No multilink family
// is configurable on a unit here, so no unit is a joined bundle link and
// the state stops at the device.
//
// Locks: Giant (the peer message dispatcher).
#include "sys/net/media/if_mfr.h"

#include "sys/net/if/if.h"
#include "sys/sys/syslog.h"

namespace {

inline constexpr uint32_t IFD_HARD_DOWN = 0x1, IFD_DISABLED = 0x2;

// The bundle links on a device: those of its units that joined an MFR
// or end-to-end multilink bundle through their multilink family. That
// family is not configurable here yet, so no unit has joined and there is
// no link state to hand on.
void mfr_bl_linkstate_child_ifd_change(struct ifd_t *) {}

} // namespace

bool is_mfr_link_ifd(const struct ifd_t *ifd)
{
	return ifd != nullptr && ifd->ifd_media.ifm_link == IFD_LINK_MFR && ifd->ifd_media.ifm_type != IFD_TYPE_MFR_BUNDLE;
}

void mfr_bl_linkstate_ifd_change(struct ifd_t *ifd)
{
	if (ifd == nullptr)
		return;
	if (ifd->ifd_media.ifm_link != IFD_LINK_CHANNELISED) {
		mfr_bl_linkstate_child_ifd_change(ifd);
		return;
	}
	ifd_ifh_walk(ifd, [](void *, struct ifd_t *child) { mfr_bl_linkstate_child_ifd_change(child); }, nullptr);
}

void mfr_bl_ifd_change(struct ifd_t *ifd, uint32_t flags, uint32_t oflags)
{
	if (!is_mfr_link_ifd(ifd)) {
		if (ifd != nullptr)
			log(LOG_DEBUG, "%s: Ignoring the change on the IFD %s", __func__, ifd->ifd_name);
		return;
	}
	if (flags == 1)
		ifd->ifd_flags &= ~IFD_HARD_DOWN;
	if (((ifd->ifd_flags ^ oflags) & (IFD_HARD_DOWN | IFD_DISABLED)) != 0)
		mfr_bl_linkstate_ifd_change(ifd);
}
