// The MPLS family on Frame Relay units: the family record with its maximum
// labels and an MTU under the unit's link overhead and the labels' room,
// the PPP support's change and delete steps on PPP over Frame Relay units,
// and its information reply. Labelled frames reach the label layer through
// the media's input once the family is there. Label next hops over the
// unit's inet next hops are not built: the table asks the generic ones.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/malloc.h"

namespace {

constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
constexpr uint64_t IFF_F_EXPLICIT_MTU = 0x800;

bool replica() { return if_platform()->is_rep != 0; }
uint64_t flag_mask() { return replica() ? IFF_MASK_REP : IFF_MASK; }

struct fr_ifl *unit_of(struct ifl_t *ifl) { return reinterpret_cast<struct fr_ifl *>(ifl); }

uint32_t dev_mtu(const struct ifl_t *ifl) { return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0; }

bool ppp_unit(struct ifl_t *ifl) { return ifl->ifl_encaps == FR_ENCAPS_PPP && uppp_ifl_of(ifl) != nullptr; }

// The add hands no PPP options on: only change and delete take the PPP steps.
bool no_options(struct ifl_t *) { return false; }

// The link overhead: 8 and the Q.922 address the unit keeps.
uint32_t overhead(struct ifl_t *ifl)
{
	const uint32_t key = unit_of(ifl)->fr_dlci;
	return 8 + (key != 0 ? fr_dlci_alen(key) : 4);
}

uint32_t labels_of(struct iff_t *f) { return (uint32_t)tag_common_get_max_labels(f, nullptr, 0); }

// The MTU a request leaves: the one asked for (on a change of a PPP unit
// without one and not configured, the negotiated MRU), else the device's
// under the overhead, less the labels' room where that leaves more. E2BIG
// when it does not fit the device with the overhead.
int family_mtu(struct ifl_t *ifl, uint32_t requested, uint64_t flags, uint32_t labels, bool add, uint32_t *mtu)
{
	uint32_t m = requested;
	if (m == 0 && !add && ifl->ifl_encaps == FR_ENCAPS_PPP && !(flags & IFF_F_EXPLICIT_MTU))
		if (const struct uppp_ifl *u = uppp_ifl_of(ifl); u != nullptr)
			m = u->ppp_mtu;
	const uint32_t d = dev_mtu(ifl), h = overhead(ifl);
	if (m == 0) {
		const uint32_t room = d > h ? d - h : 0;
		m = room > 4 * labels ? room - 4 * labels : room;
	}
	if ((uint64_t)m + h > d)
		return E2BIG;
	*mtu = m;
	return 0;
}

// Refused before anything is made: an MTU that does not fit.
int add_check(struct ifl_t *ifl, const struct iff_req *r)
{
	uint32_t mtu = 0;
	return family_mtu(ifl, r->mtu, 0, 0, true, &mtu);
}

const struct iff_procs_t *procs(struct ifl_t *) { return &tag_frameprocs; }

uint64_t add_flags(uint64_t requested) { return requested & flag_mask(); }

int media_alloc(struct iff_t *f, const struct iff_req *r) { return tag_common_media_alloc(f, r->items, r->nitems); }

void add_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	uint32_t mtu = 0;
	(void)family_mtu(ifl, requested, f->iff_flags, labels_of(f), true, &mtu);
	f->iff_mtu = mtu;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	const bool lchanged = tag_change_common_max_labels(iff, r->items, r->nitems) != 0;
	const uint64_t mask = flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	uint32_t mtu = 0;
	if (int e = family_mtu(ifl, r->mtu, flags, labels_of(iff), false, &mtu))
		return e;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	if (!lchanged && !fchanged && indicator == 0 && mtu == iff->iff_mtu && flags == iff->iff_flags)
		return 0;
	return tag_iffchange(iff, mtu, (uint32_t)flags, (uint32_t)(flags >> 32));
}

void family_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f->iff_media, M_IFFAMILY);
	free(f, M_IFFAMILY);
}

constexpr struct uppp_fam_ops make_ops()
{
	struct uppp_fam_ops o = {};
	o.af = AF_MPLS_FAMILY;
	// down until the PPP support opens MPLSCP
	o.starts_down = true;
	o.ppp_unit = ppp_unit;
	o.options_unit = no_options;
	o.add_check = add_check;
	o.media_alloc = media_alloc;
	o.procs = procs;
	o.add_flags = add_flags;
	o.add_mtu = add_mtu;
	o.change = family_change;
	o.release = tag_iff_nhdelete;
	o.free = family_free;
	return o;
}

constexpr struct uppp_fam_ops tag_fr_fam = make_ops();

int tag_fr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&tag_fr_fam, ifl, iff, op, varg);
}

int tag_frame_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }

void tag_fr_sysinit(void *)
{
	fr_family_hooks.tag_iffconfig = tag_fr_iffconfig;
	fr_family_hooks.tag_iffinfo = tag_common_iffinfo;
}

} // namespace

constinit const struct iff_procs_t tag_frameprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, tag_nhrequest }, { IFFP_NHFREE, tag_frame_nhfree },
	{ IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

SYSINIT(tag_fr, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_fr_sysinit, nullptr);
