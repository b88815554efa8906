// The ISO family on multilink bundle units: multilink PPP bundles and the
// units of MFR bundle devices, for the bundle device's driver to install.
// One unnumbered next hop; no link header here: a PDU goes whole to the
// driver's multilink Frame Relay entry point on an MFR bundle unit, to its
// multilink PPP one otherwise. Received PDUs come through the bundle's
// input to the ES-IS queue.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint32_t IFL_CHG_MTU = 0x8;
constexpr uint32_t MLPPP_HDR = 4, MFR_HDR = 8, MLPPP_DEFAULT_MTU = 1500;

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

uint32_t less(uint32_t v, uint32_t n) { return v > n ? v - n : 0; }

// Slot 14: the PDU whole to the bundle driver's multilink Frame Relay
// output on an MFR bundle unit, else to its multilink PPP output; a
// multilink PPP family takes only bundles of its encapsulations.
int ml_output(struct iff_t *iff, void *varg, bool mlppp)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	const bool mfr = mfr_unit(ifl);
	if (d == nullptr || (mlppp && ifl->ifl_encaps != ML_ENCAPS_MLPPP && ifl->ifl_encaps != ML_ENCAPS_MLFR)) {
		m_freem(a->m);
		return EDESTADDRREQ;
	}
	const struct ml_driver_hooks *h = d->ifd_ml != nullptr ? d->ifd_ml->hooks : nullptr;
	auto out = h == nullptr ? nullptr : mfr ? h->mfr_output : h->mlppp_output;
	if (out == nullptr) {
		m_freem(a->m);
		return ENETDOWN;
	}
	return out(iff, a->m, 0, 0);
}

int iso_mlppp_output(struct iff_t *iff, void *varg, uint32_t) { return ml_output(iff, varg, true); }
int iso_mfr_output(struct iff_t *iff, void *varg, uint32_t) { return ml_output(iff, varg, false); }

int ml_rnhoutput(struct rnh_t *nh, void *vm, int flags, iff_proc_t output)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff;
	if (int e = iso_p2p_output_gate(nh, m, flags, nullptr, &iff); e != ISO_OUT_SEND)
		return e;
	struct iso_output_args a = { iff->iff_ifl, m, nullptr };
	return output(iff, &a, 0);
}

int iso_mlppp_rnhoutput(struct rnh_t *nh, void *vm, int flags) { return ml_rnhoutput(nh, vm, flags, iso_mlppp_output); }
int iso_mfr_rnhoutput(struct rnh_t *nh, void *vm, int flags) { return ml_rnhoutput(nh, vm, flags, iso_mfr_output); }

const struct in_tun_ops iso_mlppp_ops = { iso_mlppp_rnhoutput, nullptr, false, AF_ISO_FAMILY };
const struct in_tun_ops iso_mfr_ops = { iso_mfr_rnhoutput, nullptr, false, AF_ISO_FAMILY };

int unnum_nexthop(struct iff_t *iff, void *args, const struct in_tun_ops *ops)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	return iso_unit_nhrequest(iff, args, ops);
}

// The bundle's one next hop, or a label next hop over it.
int iso_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t) { return unnum_nexthop(iff, args, &iso_mlppp_ops); }
int iso_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t) { return unnum_nexthop(iff, args, &iso_mfr_ops); }

int iso_mlppp_nhfree(struct iff_t *iff, void *nhp, uint32_t v) { return iso_unit_nhfree(iff, nhp, v); }
int iso_mfr_nhfree(struct iff_t *iff, void *nhp, uint32_t v) { return iso_unit_nhfree(iff, nhp, v); }

// A smaller bundle MTU, less the bundle's header, lowers the family's,
// never raises it.
int ml_ifchange(struct iff_t *iff, uint32_t unit_changes, uint32_t hdr)
{
	if (!(unit_changes & IFL_CHG_MTU))
		return 0;
	const uint32_t mtu = less(unit_mtu(iff->iff_ifl), hdr);
	if (mtu < iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int iso_mlppp_ifchange(struct iff_t *iff, void *, uint32_t unit_changes)
{
	return ml_ifchange(iff, unit_changes, mfr_unit(iff->iff_ifl) ? MFR_HDR : MLPPP_HDR);
}

int iso_mfr_ifchange(struct iff_t *iff, void *, uint32_t unit_changes) { return ml_ifchange(iff, unit_changes, MFR_HDR); }

constexpr struct iff_procs_t make_procs(iff_proc_t request, iff_proc_t nhfree, iff_proc_t ifchange, iff_proc_t output)
{
	struct iff_procs_t p = {};
	p.slot[IFFP_NHREQUEST] = request;
	p.slot[IFFP_IFAREQUEST] = iso_ifarequest;
	p.slot[IFFP_NHFREE] = nhfree;
	p.slot[IFFP_MFILTER] = iso_mfilter;
	p.slot[IFFP_IFCHANGE] = ifchange;
	p.slot[ISOFP_OUTPUT] = output;
	return p;
}


// The MTU a configuration asks for: an MFR family's capped at the unit's
// less 8; a multilink PPP family's through the bundle's limits.
void apply_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	if (mfr_unit(ifl)) {
		const uint32_t room = less(unit_mtu(ifl), MFR_HDR);
		f->iff_mtu = requested != 0 && requested < room ? requested : room;
		return;
	}
	ml_set_family_mtu(f, ifl, requested != 0 ? requested : MLPPP_DEFAULT_MTU, f->iff_flags);
}

void family_free(struct iff_t *f)
{
	iff_free_filter(f);
	free(f, M_IFFAMILY);
}

bool ppp_bundle(struct ifl_t *ifl) { return !mfr_unit(ifl) && uppp_bundle(ifl); }

// every multilink PPP bundle hands its PPP options on
bool options_bundle(struct ifl_t *ifl) { return !mfr_unit(ifl) && ml_bundle_of(ifl) != nullptr; }

int add_check(struct ifl_t *ifl, const struct iff_req *)
{
	return iff_find(ifl, AF_ISO_FAMILY) != nullptr ? EISCONN : 0;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint32_t was_mtu = iff->iff_mtu;
	const uint64_t was_flags = iff->iff_flags;
	iff->iff_flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
	apply_mtu(iff, ifl, r->mtu);
	if (!fchanged && indicator == 0 && iff->iff_mtu == was_mtu && iff->iff_flags == was_flags)
		return 0;
	iff_change(iff);
	return 0;
}

const struct iff_procs_t *mlppp_procs(struct ifl_t *);
const struct iff_procs_t *mfr_procs(struct ifl_t *);

constexpr struct uppp_fam_ops make_ops(const struct iff_procs_t *(*procs)(struct ifl_t *))
{
	struct uppp_fam_ops o = {};
	o.af = AF_ISO_FAMILY;
	o.delete_needs_no_addrs = true;
	o.ppp_unit = ppp_bundle;
	o.options_unit = options_bundle;
	o.add_check = add_check;
	o.procs = procs;
	o.add_flags = iff_flags_settable;
	o.add_mtu = apply_mtu;
	o.change = family_change;
	o.release = iso_unit_release;
	o.free = family_free;
	return o;
}

constexpr struct uppp_fam_ops mlppp_fam = make_ops(mlppp_procs), mfr_fam = make_ops(mfr_procs);

} // namespace

constinit const struct iff_procs_t iso_mlppp_linkprocs =
    make_procs(iso_mlppp_unnum_nexthop, iso_mlppp_nhfree, iso_mlppp_ifchange, iso_mlppp_output);
constinit const struct iff_procs_t iso_mfr_linkprocs =
    make_procs(iso_mfr_unnum_nexthop, iso_mfr_nhfree, iso_mfr_ifchange, iso_mfr_output);

namespace {

const struct iff_procs_t *mlppp_procs(struct ifl_t *) { return &iso_mlppp_linkprocs; }
const struct iff_procs_t *mfr_procs(struct ifl_t *) { return &iso_mfr_linkprocs; }

} // namespace

int iso_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mlppp_fam, ifl, iff, op, varg);
}

int iso_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mfr_fam, ifl, iff, op, varg);
}
