// The family steps point-to-point media build from their own MTU rule.
#pragma once

#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netiso/iso_var.h"

// A medium's MTU rule (the unit, the requested MTU, the family's flags,
// whether for an add; an error, or the MTU) makes its add's MTU and its
// family change.
using iso_family_mtu_fn = int (*)(struct ifl_t *, uint32_t, uint64_t, bool, uint32_t *);
template <iso_family_mtu_fn family_mtu>
void iso_media_add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	uint32_t mtu = 0;
	(void)family_mtu(ifl, requested, f->iff_flags, true, &mtu);
	f->iff_mtu = mtu;
}
template <iso_family_mtu_fn family_mtu>
int iso_media_family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r,
    const struct iffilter_rec *filters, uint32_t indicator)
{
	const uint64_t flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
	uint32_t mtu = 0;
	if (int e = family_mtu(ifl, r->mtu, flags, false, &mtu))
		return e;
	return iso_media_change(iff, mtu, flags, filters, indicator);
}
