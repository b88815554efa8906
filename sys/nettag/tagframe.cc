// The MPLS family on label-switched interface (lsi) units:
// the family record with its maximum labels, and the MTU rules of such
// units. Labelled packets reach these units from label input, not through
// the family; its table holds only the maximum-labels slot.
#include "sys/nettag/tag.h"

#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/errno.h"

namespace {

constexpr uint32_t LSI_MTU_CAP = 4470;

// A unit number above 0x7fff names no label-switched unit the family can
// be on.
int lsi_check(const struct ifl_t *ifl) { return ifl->ifl_subunit > 0x7fff ? EOPNOTSUPP : 0; }

// The device MTU, capped at 4470 less the room of the labels, unless an MTU
// within the device's was asked for.
uint32_t lsi_mtu(const struct ifl_t *ifl, uint32_t mtu, uint64_t, uint32_t labels, bool add)
{
	const uint32_t dev = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0xffffffffu;
	const uint32_t room = 4 * labels < LSI_MTU_CAP ? LSI_MTU_CAP - 4 * labels : 0;
	const uint32_t capped = dev < room ? dev : room;
	if (add)
		return mtu != 0 ? (mtu < dev ? mtu : dev) : capped;
	return mtu == 0 || mtu > dev ? capped : mtu;
}

const struct tag_family_rules lsi_rules = { &tag_lsi_procs, lsi_check, lsi_mtu };

} // namespace

constinit const struct iff_procs_t tag_lsi_procs = iff_procs_make(0, {
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

int tag_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    const void *items, uint32_t nitems, struct iff_t **result)
{
	return tag_family_iffconfig(&lsi_rules, ifl, iff, op, mtu, flags, rtbid, items, nitems, result);
}
