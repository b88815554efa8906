// The inet and inet6 families of multilink bundle units: multilink PPP
// bundles (and the multilink Frame Relay bundles the same bundle code
// serves) and the units of MFR bundle devices. A bundle is point to
// point: one unnumbered next hop, each address with its peer prefix. No
// link header is put on here: every packet goes whole to the bundle
// device driver's output entry point, which frames and spreads it over
// the member links. The driver installs these configurations.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint8_t AF_IN = 2, AF_IN6 = 28;
constexpr uint64_t IFF_MASK = 0xD17E41FE29FFF93Bull, IFF_MASK_REP = 0xD17E41FE29FFF93Full;
constexpr uint64_t IFF_F_DOWN = 0x4;
constexpr uint32_t IFD_DOWN_BITS = 0x1 | 0x2 | 0x8, IFL_DOWN_BITS = 0x1 | 0x2, IFD_F_NOBUFS = 0x200;
constexpr uint32_t IFL_CHG_MTU = 0x8;
constexpr uint32_t MLPPP_HDR = 4, MFR_HDR = 8, MLPPP_DEFAULT_MTU = 1500;
constexpr uint16_t PT_L25_BUNDLE = 146;
constexpr int MTAG_LAYER25 = 108;
constexpr int MTAG_LAYER25_LEN = 8;

bool replica() { return if_platform()->is_rep != 0; }
uint64_t flag_mask() { return replica() ? IFF_MASK_REP : IFF_MASK; }

// A multilink PPP bundle whose PPP the user-space support negotiates.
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

// A multilink PPP bundle on a device of type 146 hands its packets on
// without a link header, the unit named in a layer-2.5 tag for the host
// path; a packet whose tag cannot be had still goes, untagged.
void l25_mark(struct iff_t *iff, struct mbuf *m)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *d = ifl->ifl_dev;
	if (d == nullptr || d->ifd_media.ifm_porttype != PT_L25_BUNDLE || ifl->ifl_encaps != ML_ENCAPS_MLPPP ||
	    is_mfr_bundle_ifl(ifl))
		return;
	m->m_flags |= TTP_MF_L3;
	struct m_tag *t = m_tag_find(m, MTAG_LAYER25, nullptr);
	if (t == nullptr) {
		t = m_tag_alloc(MTAG_ABI_COMPAT, MTAG_LAYER25, MTAG_LAYER25_LEN, M_NOWAIT);
		if (t == nullptr)
			return;
		m_tag_prepend(m, t);
	} else if (t->m_tag_len < MTAG_LAYER25_LEN) {
		return;
	}
	const struct ml_bundle *b = ml_bundle_of(ifl);
	const uint32_t word[2] = { ifl->ifl_index, b != nullptr ? b->l25_word : 0 };
	memcpy(m_tag_data(t), word, sizeof(word));
}

// Which of the driver's entry points takes the unit's packets; none
// while no driver registered one.
int to_driver(struct iff_t *iff, struct mbuf *m, int flags, uint32_t word)
{
	struct ifd_t *d = iff->iff_ifl->ifl_dev;
	const struct ml_driver_hooks *h = d != nullptr && d->ifd_ml != nullptr ? d->ifd_ml->hooks : nullptr;
	auto out = h == nullptr ? nullptr : is_mfr_bundle_ifl(iff->iff_ifl) ? h->mfr_output : h->mlppp_output;
	if (out == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return out(iff, m, flags, word);
}

// Device or unit down, or the device out of buffers: the packet freed.
int refuse(struct iff_t *iff, struct mbuf *m, bool unit_too)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *d = ifl != nullptr ? ifl->ifl_dev : nullptr;
	int e = 0;
	if (d == nullptr || (d->ifd_flags & IFD_DOWN_BITS) || (unit_too && (ifl->ifl_flags & IFL_DOWN_BITS)) ||
	    (!unit_too && (iff->iff_flags & IFF_F_DOWN)))
		e = ENETDOWN;
	else if (d->ifd_flags & IFD_F_NOBUFS) {
		if (d->ifd_ml != nullptr)
			d->ifd_ml->out_drops++;
		e = ENOBUFS;
	}
	if (e != 0)
		m_freem(m);
	return e;
}

int rnhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	if (int e = refuse(iff, m, true))
		return e;
	const bool v6 = iff->iff_af == AF_IN6;
	if (flags & RNH_OUT_FORWARD) {
		if (v6 ? !ip6_forward_check(nh, m, 1, nullptr) : ip_forward(nh, m) == 0)
			return 0;
	}
	l25_mark(iff, m);
	return to_driver(iff, m, flags, v6 ? 0 : (uint32_t)flags);
}

int moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (iff == nullptr || a == nullptr || a->m == nullptr)
		return EINVAL;
	if (int e = refuse(iff, a->m, false))
		return e;
	const bool v6 = iff->iff_af == AF_IN6;
	if (is_mfr_bundle_ifl(iff->iff_ifl))
		return to_driver(iff, a->m, 0, v6 ? 0 : 2);
	l25_mark(iff, a->m);
	return to_driver(iff, a->m, 2, 0);
}

// a multilink PPP bundle's addresses keep flag 0x10 as a PPP unit's do
const struct in_tun_ops ml4_ops = { .output = rnhoutput, .af = AF_IN, .ifa_add_mask = 0x4D13 };
const struct in_tun_ops mfr4_ops = { .output = rnhoutput, .af = AF_IN };
const struct in_tun_ops ml6_ops = { rnhoutput, nullptr, false, AF_IN6 };   // its next hops

int nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (iff == nullptr || a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	if (a->nh_flags & 0xff)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return 0;
	const uint8_t *tag = a->tag;
	struct rnh_t **out = a->out;
	if (int e = in_tun_nhrequest(iff, args, iff->iff_af == AF_IN6 ? &ml6_ops : &ml4_ops); e != 0 || tag == nullptr)
		return e;
	// a label request rides on the bundle's one next hop, as on a single
	// PPP link (inet6's: in6_mlppp_unnum_nexthop)
	struct rnh_t *ip = *out;
	*out = nullptr;
	if (iff->iff_af != AF_IN || sppp_family_hooks.tag_nhrequest == nullptr)
		return EOPNOTSUPP;
	return sppp_family_hooks.tag_nhrequest(ip, tag, out);
}

int nhfree(struct iff_t *, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh != nullptr && rnh_has_valid_tag(nh) && sppp_family_hooks.tag_nhfree != nullptr) {
		sppp_family_hooks.tag_nhfree(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

// A labelled route over the bundle: the label layer's resolver (inet only).
int nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	if (iff == nullptr || iff->iff_af != AF_IN || sppp_family_hooks.tag_nhresolve == nullptr)
		return EOPNOTSUPP;
	return sppp_family_hooks.tag_nhresolve(iff, args, v);
}

int ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr)
		return EINVAL;
	// a bundle's addresses are added and deleted, never changed
	if (op == IFR_CHANGE)
		return EOPNOTSUPP;
	if (iff->iff_af == AF_IN6)
		return in6_ml_ifarequest(iff, varg, op);
	// a multilink PPP bundle keeps the destination profile a request
	// carries, as a PPP unit does
	const bool mfr = is_mfr_bundle_ifl(iff->iff_ifl);
	const bool ppp = !mfr && uppp_ifl_of(iff->iff_ifl) != nullptr;
	return in_sppp_profile_ifarequest(iff, varg, op, mfr ? &mfr4_ops : &ml4_ops, ppp, ppp);
}

// The bundle's MTU changed: a multilink PPP family is lowered to it less
// the link header, never raised; an MFR family follows it.
int ifchange(struct iff_t *iff, void *, uint32_t unit_changes)
{
	if (!(unit_changes & IFL_CHG_MTU))
		return 0;
	struct ifl_t *ifl = iff->iff_ifl;
	if (is_mfr_bundle_ifl(ifl)) {
		iff->iff_mtu = less(unit_mtu(ifl), MFR_HDR);
		iff_change(iff);
		return 0;
	}
	const uint32_t mtu = less(unit_mtu(ifl), MLPPP_HDR);
	if (mtu < iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

// One set of routines serves the four tables: they tell the kinds apart
// by the unit and the family.
constexpr struct iff_procs_t ml_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, nhresolve }, { IFFP_NHREQUEST, nhrequest }, { IFFP_MOUTPUT, moutput }, { IFFP_IFAREQUEST, ifarequest },
	{ IFFP_NHFREE, nhfree }, { IFFP_IFCHANGE, ifchange },
});

// The inet6 family's own next hop goes with it, and the label next hops
// made over it.
void release6(struct iff_t *iff)
{
	in6_tag_nhdelete(iff);
	rnh_iff_own_nh_release(iff);
}

} // namespace

int in6_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(nhrequest, iff, args, in6_if_tag_nhrequest);
}

int in6_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(nhrequest, iff, args, in6_if_tag_nhrequest);
}

namespace {

constexpr struct iff_procs_t ml6_procs(iff_proc_t request)
{
	return iff_procs_make(0, {
	    { IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, request }, { IFFP_MOUTPUT, moutput },
	    { IFFP_IFAREQUEST, ifarequest }, { IFFP_NHFREE, nhfree }, { IFFP_IFCHANGE, ifchange },
	});
}

} // namespace

int ml_fam_rnhoutput(struct rnh_t *nh, void *m, int flags) { return rnhoutput(nh, m, flags); }

constinit const struct iff_procs_t in_mlppp_procs = ml_procs;
constinit const struct iff_procs_t in6_mlppp_procs = ml6_procs(in6_mlppp_unnum_nexthop);
constinit const struct iff_procs_t in_mfr_procs = ml_procs;
constinit const struct iff_procs_t in6_mfr_procs = ml6_procs(in6_mfr_unnum_nexthop);

namespace {

// The MTU a configuration asks for: an MFR family's under the unit's
// MTU less 8; a multilink PPP family's through the bundle's limits.
void apply_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	if (is_mfr_bundle_ifl(ifl)) {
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

// A multilink PPP bundle's PPP the user-space support negotiates; an MFR
// unit's is not PPP.
bool ppp_bundle(struct ifl_t *ifl) { return !is_mfr_bundle_ifl(ifl) && uppp_bundle(ifl); }

const struct iff_procs_t *procs4(struct ifl_t *ifl) { return is_mfr_bundle_ifl(ifl) ? &in_mfr_procs : &in_mlppp_procs; }
const struct iff_procs_t *procs6(struct ifl_t *ifl) { return is_mfr_bundle_ifl(ifl) ? &in6_mfr_procs : &in6_mlppp_procs; }

uint64_t add_flags(uint64_t requested) { return requested & flag_mask(); }

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	if (r->mtu >= 1 && r->mtu <= 63)
		return EINVAL;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint64_t mask = flag_mask();
	const uint64_t flags = (iff->iff_flags & ~mask) | (r->iff_flags & mask);
	const uint32_t was_mtu = iff->iff_mtu;
	const uint64_t was_flags = iff->iff_flags;
	iff->iff_flags = flags;
	apply_mtu(iff, ifl, r->mtu);
	if (!fchanged && indicator == 0 && iff->iff_mtu == was_mtu && iff->iff_flags == was_flags)
		return 0;
	iff_change(iff);
	return 0;
}

// The MTU floor holds for a change only, after the point-change rule.
constexpr struct uppp_fam_ops make_ops(uint8_t af)
{
	struct uppp_fam_ops o = {};
	o.af = af;
	// down until the PPP support opens the bundle's protocol
	o.starts_down = true;
	o.dialer_starts_up = true;
	o.ppp_unit = ppp_bundle;
	o.procs = af == AF_IN6 ? procs6 : procs4;
	o.add_flags = add_flags;
	o.add_mtu = apply_mtu;
	o.change = family_change;
	o.release = af == AF_IN6 ? release6 : rnh_iff_own_nh_release;
	o.free = family_free;
	return o;
}

constexpr struct uppp_fam_ops ml4_fam = make_ops(AF_IN), ml6_fam = make_ops(AF_IN6);

} // namespace

int in_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&ml4_fam, ifl, iff, op, varg);
}

int in6_mlppp_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&ml6_fam, ifl, iff, op, varg);
}

int in_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&ml4_fam, ifl, iff, op, varg);
}

int in6_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&ml6_fam, ifl, iff, op, varg);
}
