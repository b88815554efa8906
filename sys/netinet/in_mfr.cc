// The inet and inet6 families of the units of multilink Frame Relay bundle
// devices. A unit is point to point: one unnumbered next hop, each address
// with its peer prefix. The bundle device's driver frames every packet and
// spreads it over the member links, so no link header and no rewrite are
// kept here; it installs these configurations. An MFR unit runs no PPP.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ml.h"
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
constexpr uint32_t MFR_HDR = 8;


// inet's unnumbered next hop is numbered in its table's range, its
// destination next hops and all of inet6's in the public one.
const struct in_tun_ops mfr4_ops = { .output = in_mfr_rnhoutput, .af = AF_IN };
const struct in_tun_ops mfr4_addr_ops = {
	.output = in_mfr_rnhoutput, .af = AF_IN, .ifa_add_mask = 0x4D03, .public_scope = true,
};
const struct in_tun_ops mfr6_ops = { .output = in6_mfr_rnhoutput, .af = AF_IN6, .public_scope = true };

int mfr_tag_request(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag)
{
	return in_ml_tag_hooks.mfr_nhrequest != nullptr ? in_ml_tag_hooks.mfr_nhrequest(ctx, ip, out, tag) : EOPNOTSUPP;
}

} // namespace

int in_mfr_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return ml_fam_unicast(nh, static_cast<struct mbuf *>(m), flags, (uint32_t)flags, false);
}

int in6_mfr_rnhoutput(struct rnh_t *nh, void *m, int flags)
{
	return ml_fam_unicast(nh, static_cast<struct mbuf *>(m), flags, 0, false);
}

int in_mfr_moutput(struct iff_t *iff, void *args, uint32_t) { return ml_fam_multicast(iff, args, 0, 2, false); }
int in6_mfr_moutput(struct iff_t *iff, void *args, uint32_t) { return ml_fam_multicast(iff, args, 0, 0, false); }

int in_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return ml_fam_label_tail(args, ml_fam_unnum(iff, args, &mfr4_ops), mfr_tag_request);
}

int in6_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t)
{
	return ml_fam_label_tail(args, ml_fam_unnum(iff, args, &mfr6_ops), in6_tag_hooks.if_nhrequest);
}

int in_mfr_nhfree(struct iff_t *, void *nh, uint32_t)
{
	return ml_fam_nhfree(static_cast<struct rnh_t *>(nh), in_ml_tag_hooks.mfr_nhfree);
}

int in6_mfr_nhfree(struct iff_t *, void *nh, uint32_t)
{
	return ml_fam_nhfree(static_cast<struct rnh_t *>(nh), in6_tag_hooks.nhfree);
}

// A labelled route over the unit: the label layer's MFR resolver.
int in_mfr_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return in_ml_tag_hooks.mfr_nhresolve != nullptr ? in_ml_tag_hooks.mfr_nhresolve(iff, args, v) : EOPNOTSUPP;
}

// An MFR unit keeps no destination profile: a request that carries one
// is refused; its addresses are added and deleted, never changed.
int in_mfr_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return ml_fam_ifarequest(iff, varg, op, &mfr4_addr_ops, false);
}

int in6_mfr_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	return in6_ml_ifarequest(iff, varg, op, &mfr6_ops);
}

// The unit's MTU changed: the family follows it less 8, up or down.
int in_mfr_ifchange(struct iff_t *iff, void *, uint32_t unit_changes)
{
	if (unit_changes & IFL_CHG_MTU) {
		iff->iff_mtu = ml_fam_unit_mtu_less(iff->iff_ifl, MFR_HDR);
		iff_change(iff);
	}
	return 0;
}

int in6_mfr_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes)
{
	return in_mfr_ifchange(iff, args, unit_changes);
}

constinit const struct iff_procs_t in_mfr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_mfr_nhresolve }, { IFFP_NHREQUEST, in_mfr_unnum_nexthop }, { IFFP_MOUTPUT, in_mfr_moutput },
	{ IFFP_IFAREQUEST, in_mfr_ifarequest }, { IFFP_NHFREE, in_mfr_nhfree }, { IFFP_IFCHANGE, in_mfr_ifchange },
});
constinit const struct iff_procs_t in6_mfr_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_if_tag_nhresolve }, { IFFP_NHREQUEST, in6_mfr_unnum_nexthop },
	{ IFFP_MOUTPUT, in6_mfr_moutput }, { IFFP_IFAREQUEST, in6_mfr_ifarequest }, { IFFP_NHFREE, in6_mfr_nhfree },
	{ IFFP_IFCHANGE, in6_mfr_ifchange },
});

namespace {

// The unit's MTU less 8, or the smaller MTU asked for.
void apply_mtu(struct iff_t *f, struct ifl_t *ifl, uint32_t requested)
{
	const uint32_t room = ml_fam_unit_mtu_less(ifl, MFR_HDR);
	f->iff_mtu = requested != 0 && requested < room ? requested : room;
}


bool no_ppp(struct ifl_t *) { return false; }
const struct iff_procs_t *procs4(struct ifl_t *) { return &in_mfr_procs; }
const struct iff_procs_t *procs6(struct ifl_t *) { return &in6_mfr_procs; }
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
	o.ppp_unit = no_ppp;
	o.procs = af == AF_IN6 ? procs6 : procs4;
	o.add_flags = add_flags;
	o.add_mtu = apply_mtu;
	o.change = change;
	o.release = af == AF_IN6 ? ml_fam_release6 : rnh_iff_own_nh_release;
	o.free = ml_fam_free;
	return o;
}

constexpr struct uppp_fam_ops mfr4_fam = make_ops(AF_IN), mfr6_fam = make_ops(AF_IN6);

} // namespace

int in_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mfr4_fam, ifl, iff, op, varg);
}

int in6_mfr_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return uppp_fam_config(&mfr6_fam, ifl, iff, op, varg);
}
