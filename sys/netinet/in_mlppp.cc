// The inet and inet6 families of multilink PPP bundle units (and of the
// multilink Frame Relay bundles the same bundle code serves). A bundle is
// point to point: one unnumbered next hop, each address with its peer
// prefix. No link header is put on here: every packet goes whole to the
// bundle device driver's output entry point, which frames and spreads it
// over the member links. The driver installs these configurations.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/media/if_uppp_fam.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_mlppp_fam.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

namespace {

constexpr uint8_t AF_IN = 2, AF_IN6 = 28;
constexpr uint32_t IFL_CHG_MTU = 0x8;
constexpr uint32_t MLPPP_HDR = 4, MLPPP_DEFAULT_MTU = 1500;


// A multilink PPP bundle whose PPP the user-space support negotiates (link
// type 15); a multilink Frame Relay bundle's is not PPP.
bool ppp_bundle(struct ifl_t *ifl)
{
	const struct ml_bundle *b = ml_bundle_of(ifl);
	return b != nullptr && b->bundle_type == ML_BUNDLE_MLPPP;
}

// inet numbers its next hops in the public range; inet6 in its table's.
// A bundle's addresses keep flag 0x10 as a PPP unit's do.
const struct in_tun_ops ml4_ops = {
	.output = in_mlppp_rnhoutput, .af = AF_IN, .ifa_add_mask = 0x4D13, .public_scope = true,
};
const struct in_tun_ops ml6_ops = { .output = in6_mlppp_rnhoutput, .af = AF_IN6, .who = "in6_mlppp_ifarequest" };

int mlppp_tag_request(void *, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return sppp_family_hooks.tag_nhrequest != nullptr ? sppp_family_hooks.tag_nhrequest(ip, tag, out) : EOPNOTSUPP;
}

} // namespace

int in_mlppp_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return ml_fam_unicast(nh, static_cast<struct mbuf *>(m), flags, (uint32_t)flags, true);
}

int in6_mlppp_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return ml_fam_unicast(nh, static_cast<struct mbuf *>(m), flags, 0, true);
}

int in_mlppp_moutput(struct iff_t *iff, void *args, uint32_t) { return ml_fam_multicast(iff, args, 2, 0, true); }
int in6_mlppp_moutput(struct iff_t *iff, void *args, uint32_t) { return ml_fam_multicast(iff, args, 2, 0, true); }

int in_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return ml_fam_label_tail(args, ml_fam_unnum(iff, args, &ml4_ops), mlppp_tag_request);
}

int in6_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return ml_fam_label_tail(args, ml_fam_unnum(iff, args, &ml6_ops), in6_tag_hooks.if_nhrequest);
}

int in_mlppp_nhfree(struct iff_t *, void *nh, uint32_t)
{
	return ml_fam_nhfree(static_cast<struct rnh_t *>(nh), in_ml_tag_hooks.mlppp_nhfree);
}

int in6_mlppp_nhfree(struct iff_t *, void *nh, uint32_t)
{
	return ml_fam_nhfree(static_cast<struct rnh_t *>(nh), in6_tag_hooks.nhfree);
}

// A labelled route over the bundle: the PPP resolver's.
int in_mlppp_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return sppp_family_hooks.tag_nhresolve != nullptr ? sppp_family_hooks.tag_nhresolve(iff, args, v) : EOPNOTSUPP;
}

// A bundle keeps the destination profile a request carries, as a PPP
// unit does; its addresses are added and deleted, never changed.
int in_mlppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return ml_fam_ifarequest(iff, varg, op, &ml4_ops, true);
}

int in6_mlppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in6_ml_ifarequest(iff, varg, op, &ml6_ops);
}

// The bundle's MTU changed: the family is lowered to it less 4, never
// raised.
int in_mlppp_ifchange(struct iff_t *iff, void *, uint32_t unit_changes)
{
	if (!(unit_changes & IFL_CHG_MTU))
		return 0;
	const uint32_t mtu = ml_fam_unit_mtu_less(iff->iff_ifl, MLPPP_HDR);
	if (mtu < iff->iff_mtu) {
		iff->iff_mtu = mtu;
		iff_change(iff);
	}
	return 0;
}

int in6_mlppp_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes)
{
	return in_mlppp_ifchange(iff, args, unit_changes);
}

constinit const struct iff_procs_t in_mlppp_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_mlppp_nhresolve }, { IFFP_NHREQUEST, in_mlppp_unnum_nexthop },
	{ IFFP_MOUTPUT, in_mlppp_moutput }, { IFFP_IFAREQUEST, in_mlppp_ifarequest }, { IFFP_NHFREE, in_mlppp_nhfree },
	{ IFFP_IFCHANGE, in_mlppp_ifchange },
});
constinit const struct iff_procs_t in6_mlppp_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, in6_mlppp_unnum_nexthop },
	{ IFFP_MOUTPUT, in6_mlppp_moutput }, { IFFP_IFAREQUEST, in6_mlppp_ifarequest }, { IFFP_NHFREE, in6_mlppp_nhfree },
	{ IFFP_IFCHANGE, in6_mlppp_ifchange },
});

namespace {

// Through the bundle's limits (the remote MRRU, or the Frame Relay
// bundle's MTU less 4); 1500 when none is asked for.
void apply_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	ml_set_family_mtu(f, ifl, requested != 0 ? requested : MLPPP_DEFAULT_MTU, f->iff_flags);
}


const struct iff_procs_t *procs4(struct ifl_t *) { return &in_mlppp_procs; }
const struct iff_procs_t *procs6(struct ifl_t *) { return &in6_mlppp_procs; }

uint64_t add_flags(uint64_t requested) { return requested & ml_fam_flag_mask(); }



// The MTU floor holds for a change only, after the point-change rule.
int change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator)
{
	return ml_fam_change(ifl, iff, r, filters, indicator, apply_mtu);
}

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
	o.change = change;
	o.release = af == AF_IN6 ? ml_fam_release6 : rnh_iff_own_nh_release;
	o.free = ml_fam_free;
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
