// The MPLS family on multilink bundle units (multilink PPP bundles and the
// units of MFR bundle devices), for the bundle device's driver to install:
// the family record with its maximum labels and the MTU of the kind, and
// label next hops over the bundle's inet next hop (the PPP resolver's),
// whose packets tag_send hands to the driver's entry point.
#include "sys/nettag/tag.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/netinet/in_mlppp_fam.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

constexpr uint32_t IFL_CHG_MTU = 0x8;
constexpr uint32_t MLPPP_DEFAULT_MTU = 1500, MFR_HDR = 8, MFR_CAP = 4470;

bool mfr_unit(const struct ifl_t *ifl) { return ifl != nullptr && is_mfr_bundle_ifd(ifl->ifl_dev); }
bool uppp_bundle(const struct ifl_t *ifl)
{
	const struct ml_bundle *b = ml_bundle_of(ifl);
	return b != nullptr && b->bundle_type == ML_BUNDLE_MLPPP;
}

uint32_t unit_mtu(const struct ifl_t *ifl)
{
	const struct ml_bundle *b = ml_bundle_of(ifl);
	if (b != nullptr)
		return b->link_mtu;
	return ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
}

// v less the labels' room, when it leaves more than the room.
uint32_t less_labels(uint32_t v, uint32_t labels) { return v > 4 * labels ? v - 4 * labels : v; }

uint32_t labels_of(struct iff_t *f) { return (uint32_t)tag_common_get_max_labels(f, nullptr, 0); }

// An MFR family: capped at the unit's MTU less 8, else that less the
// labels' room; never above 4470 less the room. A multilink PPP family:
// through the bundle's limits, 1500 less the room when none is asked for.
void apply_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	const uint32_t labels = labels_of(f);
	if (mfr_unit(ifl)) {
		const uint32_t room = unit_mtu(ifl) > MFR_HDR ? unit_mtu(ifl) - MFR_HDR : 0;
		uint32_t mtu = requested != 0 ? (requested < room ? requested : room) : less_labels(room, labels);
		const uint32_t cap = less_labels(MFR_CAP, labels);
		f->iff_mtu = mtu < cap ? mtu : cap;
		return;
	}
	ml_set_family_mtu(f, ifl, requested != 0 ? requested : less_labels(MLPPP_DEFAULT_MTU, labels), f->iff_flags);
}


bool ppp_bundle(struct ifl_t *ifl) { return !mfr_unit(ifl) && uppp_bundle(ifl); }



// The MTU floor holds for a change only, after the point-change rule.
int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	if (r->mtu >= 1 && r->mtu <= 63)
		return EINVAL;
	const bool lchanged = tag_change_common_max_labels(iff, r->items, r->nitems) != 0;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint32_t was_mtu = iff->iff_mtu;
	const uint64_t was_flags = iff->iff_flags;
	const uint64_t mask = tag_iff_flag_mask();
	iff->iff_flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	apply_mtu(iff, ifl, r->mtu);
	if (!lchanged && !fchanged && indicator == 0 && iff->iff_mtu == was_mtu && iff->iff_flags == was_flags)
		return 0;
	iff_change(iff);
	return 0;
}

const struct iff_procs_t *mlppp_procs(struct ifl_t *);
const struct iff_procs_t *mfr_procs(struct ifl_t *);

constexpr struct uppp_fam_ops mlppp_fam = tag_uppp_fam_ops(ppp_bundle, mlppp_procs, apply_mtu, family_change),
				mfr_fam = tag_uppp_fam_ops(ppp_bundle, mfr_procs, apply_mtu, family_change);

// Slot 1: the PPP resolver's label next hop over the bundle's inet next
// hop; none back is ENOMEM.
int ml_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	auto *a = static_cast<struct rt_iff_resolve_args *>(args);
	const int e = tag_p2p_nhresolve(iff, args, v);
	return e == 0 && a != nullptr && a->out != nullptr && *a->out == nullptr ? ENOMEM : e;
}

// The bundle's MTU changed: a multilink PPP family is lowered to it less
// the labels' room and 4, an MFR family follows it less 8 and the room.
int ml_ifchange(struct iff_t *iff, uint32_t bits)
{
	if (!(bits & IFL_CHG_MTU))
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	const uint32_t labels = labels_of(iff);
	if (mfr_unit(ifl)) {
		iff->iff_mtu = less_labels(unit_mtu(ifl) > MFR_HDR ? unit_mtu(ifl) - MFR_HDR : 0, labels);
		iff_change(iff);
		return 0;
	}
	const uint32_t room = 4 * labels + 4;
	const uint32_t mtu = unit_mtu(ifl) > room ? unit_mtu(ifl) - room : 0;
	if (mtu < iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

} // namespace

int tag_mfr_nhrequest(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return tag_pppnhrequest(ctx, ip, out, tag);
}

int tag_mlppp_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return ml_nhresolve(iff, args, v);
}
int tag_mfr_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return ml_nhresolve(iff, args, v);
}
// Slot 2: the table's own next hops, else the inet family's request.
int tag_mlppp_nhR(struct iff_t *iff, void *args, uint32_t v) { return tag_pppnhR(iff, args, v); }
int tag_mfr_nhR(struct iff_t *iff, void *args, uint32_t v) { return tag_pppnhR(iff, args, v); }
int tag_mlppp_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }
int tag_mfr_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return tag_nhfree(iff, nh, v); }
int tag_mlppp_ifchange(struct iff_t *iff, void *, uint32_t bits) { return ml_ifchange(iff, bits); }
int tag_mfr_ifchange(struct iff_t *iff, void *, uint32_t bits) { return ml_ifchange(iff, bits); }
int tag_mlppp_get_max_labels(struct iff_t *iff, void *p, uint32_t v) { return tag_common_get_max_labels(iff, p, v); }
int tag_change_mlppp_max_labels(struct iff_t *iff, const struct iff_req *r, int *changed)
{
	return tag_change_max_labels_req(iff, r, changed);
}
int tag_mlppp_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b) { return tag_common_iffinfo(op, iff, b); }

constinit const struct iff_procs_t tag_mlpppprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_mlppp_nhresolve }, { IFFP_NHREQUEST, tag_mlppp_nhR }, { IFFP_NHFREE, tag_mlppp_nhfree },
	{ IFFP_IFCHANGE, tag_mlppp_ifchange }, { IFFP_GET_MAX_LABELS, tag_mlppp_get_max_labels },
});
constinit const struct iff_procs_t tag_mfrprocs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, tag_mfr_nhresolve }, { IFFP_NHREQUEST, tag_mfr_nhR }, { IFFP_NHFREE, tag_mfr_nhfree },
	{ IFFP_IFCHANGE, tag_mfr_ifchange }, { IFFP_GET_MAX_LABELS, tag_common_get_max_labels },
});

namespace {

const struct iff_procs_t *mlppp_procs(struct ifl_t *) { return &tag_mlpppprocs; }
const struct iff_procs_t *mfr_procs(struct ifl_t *) { return &tag_mfrprocs; }

} // namespace

int tag_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mlppp_fam, ifl, iff, op, varg);
}

int tag_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mfr_fam, ifl, iff, op, varg);
}

namespace {

void labelled_nhfree(struct rnh_t *nh) { tag_nhfree1(nh); }

// The inet families of bundles reach the label layer through these.
void tag_ml_sysinit(void *)
{
	in_ml_tag_hooks.mfr_nhresolve = tag_mfr_nhresolve;
	in_ml_tag_hooks.mfr_nhrequest = tag_mfr_nhrequest;
	in_ml_tag_hooks.mfr_nhfree = labelled_nhfree;
	in_ml_tag_hooks.mlppp_nhfree = labelled_nhfree;
}

} // namespace

SYSINIT(tag_ml, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tag_ml_sysinit, nullptr);
