// The forwarding engines a next hop's unit lives on, for the next-hop
// code's make-before-break lists.
//
// Locks: Giant (routing-socket requests).
#include "sys/netpfe/ifdl/if_pfe_fpc.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_fmbb.h"
#include "sys/netpfe/ifmedia/if_pfe_agg.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

// Port types of devices that are not an engine's ports.
constexpr uint16_t ENGINELESS_PORTS[] = { 0, 29, 30, 37, 79, 80, 97, 104, 106, 107, 108, 116, 126, 129, 132, 141, 142,
	143, 144, 153, 160, 162, 163, 164, 184, 187, 188, 189, 190, 192, 204 };
constexpr uint8_t LINK_NO_ENGINE = 70;
// In ifm_fpc_slot this value marks a device with no card slot, so it must be ruled out before the
// slot is used as an engine number.
constexpr uint8_t FPC_NONE = 255;

struct ifl_t *unit_of(const struct rnh_t *nh) { return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr; }

// The next-hop code reaches rnh_get_pfe_id through this pointer, which is set once at system
// initialisation.
void if_pfe_fpc_init(void *) { rnh_pfe_id_fn = rnh_get_pfe_id; }

} // namespace

uint32_t if_pfe_fpc_engine_of(const struct ifd_t *ifd) { return ifd->ifd_media.ifm_fpc_slot; }

bool if_pfe_fpc_engineless(const struct ifd_t *ifd)
{
	if (ifd->ifd_media.ifm_fpc_slot == FPC_NONE || ifd->ifd_media.ifm_link == LINK_NO_ENGINE)
		return true;
	for (uint16_t p : ENGINELESS_PORTS)
		if (ifd->ifd_media.ifm_porttype == p)
			return true;
	// A device without a PIC record counts as having an engine once the slot, link and port tests
	// have passed.
	return ifd->ifd_pic != nullptr && attrib_pic_is_pfe_based(ifd->ifd_pic) != 0;
}

int rnh_get_pfe_id(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count)
{
	if (nh == nullptr || nh->rnh_iff == nullptr || ids == nullptr || cap == 0 || count == nullptr)
		return EINVAL;
	struct ifl_t *unit = unit_of(nh);
	struct ifd_t *dev = unit != nullptr ? unit->ifl_dev : nullptr;
	if (dev == nullptr)
		return EINVAL;
	// Bundles branch off before the engineless test, because their engines come from the member
	// links and not from the bundle device.
	bool bundle = is_aggregate_ifl(unit);
	if (!bundle) {
		if (if_pfe_fpc_engineless(dev))
			return EOPNOTSUPP;
		ids[0] = if_pfe_fpc_engine_of(dev);
		*count = 1;
		return 0;
	}
	// Checked before any write: four child links with cap 2 fail here, leaving ids and count
	// untouched.
	if (agg_num_child_links(unit) > cap)
		return EOVERFLOW;
	struct agg_bundle *b = if_pfe_agg_get_bundle(unit);
	uint32_t n = 0;
	// Empty slots are skipped, so members in slots 0 and 3, both on card 2, give ids {2, 2} and
	// count 2. A missing bundle record gives count 0 and still succeeds.
	for (uint32_t i = 0; b != nullptr && i < AGG_MAX_LINKS; i++) {
		struct ifl_t *m = agg_get_member(b, i);
		if (m != nullptr && m->ifl_dev != nullptr && n < cap)
			ids[n++] = if_pfe_fpc_engine_of(m->ifl_dev);
	}
	*count = n;
	return 0;
}

SYSINIT(if_pfe_fpc, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, if_pfe_fpc_init, nullptr);
