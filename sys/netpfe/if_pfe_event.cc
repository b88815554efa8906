// Device events of the interface download: a device withdrawn from the
// forwarding side when its engine goes away or a daemon asks for it.
#include "sys/netpfe/if_pfe.h"

#include "sys/net/if.h"

namespace {

inline constexpr uint16_t IFD_DEVF_PRESENT = 0x1;
inline constexpr uint32_t IFD_F_DOWN = 0x1;
inline constexpr uint32_t IFD_CHANGE_REMOVE = 0x4002;

bool virtual_porttype(uint16_t pt)
{
	switch (pt) {
	case 29: case 30: case 37: case 79: case 80: case 97: case 104: case 106: case 107: case 108:
	case 116: case 126: case 129: case 132: case 141: case 142: case 153: case 160: case 162:
	case 163: case 164: case 184: case 187: case 190: case 192: case 204:
		return true;
	default:
		return false;
	}
}

} // namespace

void if_pfe_ifd_remove(struct ifd_t *ifd, int force)
{
	if (ifd == nullptr || ifd->ifd_index == 0)
		return;
	uint16_t pt = ifd->ifd_media.ifm_porttype;
	if (pt == 0 || pt == 67 || (!force && virtual_porttype(pt)))
		return;
	ifd->ifd_devflags &= (uint16_t)~IFD_DEVF_PRESENT;
	ifd->ifd_flags |= IFD_F_DOWN;
	ifd_change(ifd, IFD_CHANGE_REMOVE);
}

void if_pfe_disconnect_fpc(void *arg, struct ifd_t *ifd)
{
	const uint8_t *slot = static_cast<const uint8_t *>(arg);
	if (slot != nullptr && ifd != nullptr && ifd->ifd_media.ifm_fpc_slot == *slot)
		if_pfe_ifd_remove(ifd, 0);
}

void if_pfe_disconnect_walker(void *arg, struct ifd_t *ifd)
{
	(void)arg;
	if_pfe_ifd_remove(ifd, 0);
}

void if_pfe_disconnect_all(void)
{
	ifd_walk(if_pfe_disconnect_walker, nullptr);
}
