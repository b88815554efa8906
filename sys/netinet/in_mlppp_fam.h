#ifndef _NETINET_IN_MLPPP_FAM_H_
#define _NETINET_IN_MLPPP_FAM_H_
// What the inet and inet6 families of multilink PPP bundles
// (sys/netinet/in_mlppp.cc) and of MFR bundle units (sys/netinet/in_mfr.cc)
// do alike: no link header, every packet handed whole to one of the bundle
// device driver's two entry points, one unnumbered next hop a family.
#include "sys/sys/types.h"

struct iff_t;
struct mbuf;
struct rnh_t;
struct in_tun_ops;

// The label layer's side of the inet families of bundles (filled by
// sys/nettag at start-up; null: a label request is refused).
struct in_ml_tag_hooks {
	int (*mfr_nhresolve)(struct iff_t *iff, void *args, uint32_t v);
	int (*mfr_nhrequest)(void *ctx, struct rnh_t *ip, struct rnh_t **out, const uint8_t *tag);
	void (*mfr_nhfree)(struct rnh_t *nh);
	void (*mlppp_nhfree)(struct rnh_t *nh);
};
extern struct in_ml_tag_hooks in_ml_tag_hooks;

// Output of a bundle family's next hop: the device or unit down
// (ENETDOWN), the device quenched (ENOBUFS, counted), a forwarded packet
// the forwarding check takes (0), else to the entry point of the unit's
// kind with (flags, word); l25: a multilink PPP bundle's layer-2.5 tag.
// The packet is always consumed.
int ml_fam_unicast(struct rnh_t *nh, struct mbuf *m, int flags, uint32_t word, bool l25);
// Multicast output: the family or the device down, or quenched, as above;
// else to the entry point with (flags, word).
int ml_fam_multicast(struct iff_t *iff, void *args, int flags, uint32_t word, bool l25);
// The family's unnumbered next hop (made on first use with ops' output
// and scope): a flag byte EINVAL, a kind other than unicast 0 and none;
// the label request is not looked at.
int ml_fam_unnum(struct iff_t *iff, void *args, const struct in_tun_ops *ops);
// The labelled tail of an inet request: the family's next hop *a->out
// handed to fn with the label request (EOPNOTSUPP when fn is null).
int ml_fam_label_tail(void *args, int e, int (*fn)(void *, struct rnh_t *, struct rnh_t **, const uint8_t *));
// Slot 7: a label next hop to fn, any other one released as the family's.
int ml_fam_nhfree(struct rnh_t *nh, void (*fn)(struct rnh_t *));
struct ifl_t;
// The unit's MTU (the bundle's link MTU, else its device's) less n.
uint32_t ml_fam_unit_mtu_less(const struct ifl_t *ifl, uint32_t n);

// The inet address requests of both kinds: never a change (EOPNOTSUPP);
// a destination profile kept as a PPP unit keeps it when the kind has one
// (keeps_profile) and the unit has PPP state, else refused; the rest is
// the point-to-point tunnels' request with ops.
int ml_fam_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops, bool keeps_profile);
// The inet6 address requests of both kinds (sys/netinet6/in6_mlppp.cc):
// a request that carries a destination profile is refused (EINVAL), the
// rest is the point-to-point tunnels' request with ops.
int in6_ml_ifarequest(struct iff_t *iff, void *varg, uint32_t op, const struct in_tun_ops *ops);

// A family change of either kind: an MTU of 1 to 63 refused, the
// settable flags and the MTU apply_mtu gives set, filters copied; the
// family announced when anything (or the indicator) changed.
struct ifl_t;
struct iff_req;
struct iffilter_rec;
int ml_fam_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    uint32_t indicator, void (*apply_mtu)(struct iff_t *, struct ifl_t *, uint32_t));
// The settable flags of a family request (the family-down bit a
// replica's only).
uint64_t ml_fam_flag_mask(void);
// The inet6 family's own next hop goes with it, and the label next hops
// made over it; the record freed with its filters.
void ml_fam_release6(struct iff_t *iff);
void ml_fam_free(struct iff_t *f);

// The slots of the two kinds' tables.
int in_mlppp_unnum_nexthop(struct iff_t *iff, void *args, uint32_t);
int in_mlppp_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_mlppp_moutput(struct iff_t *iff, void *args, uint32_t);
int in_mlppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int in6_mlppp_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int in_mlppp_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in6_mlppp_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in_mlppp_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes);
int in6_mlppp_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes);
int in_mlppp_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int in_mfr_unnum_nexthop(struct iff_t *iff, void *args, uint32_t);
int in_mfr_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_mfr_moutput(struct iff_t *iff, void *args, uint32_t);
int in_mfr_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int in6_mfr_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
int in_mfr_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in6_mfr_nhfree(struct iff_t *iff, void *nh, uint32_t);
int in_mfr_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes);
int in6_mfr_ifchange(struct iff_t *iff, void *args, uint32_t unit_changes);
int in_mfr_nhresolve(struct iff_t *iff, void *args, uint32_t v);

// The output routines of the two kinds' next hops.
int in_mlppp_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in6_mlppp_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in_mfr_rnhoutput(struct rnh_t *nh, void *m, int flags);
int in6_mfr_rnhoutput(struct rnh_t *nh, void *m, int flags);

#endif
