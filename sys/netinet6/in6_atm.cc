// The inet6 family of routed ATM units: inet's record, rewrite and
// outputs with IPv6's headers (no decapsulation next hop, no form of
// encapsulation 61), IPv6's address requests; Ethernet-over-ATM units'
// is in6_atm_eoa.cc.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet6/in6_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/sys/errno.h"

namespace {

bool forward6(struct rnh_t *nh, struct mbuf *m) { return ip6_forward_check(nh, m, 1, nullptr); }

} // namespace

constinit const struct in_atm_v6_ops in_atm_v6 = { forward6, ip6_output_features, ip6_getpmtu, ip6_fragment, ip6_flush };

int in6_atm_setrewrite(struct ifl_t *ifl, uint8_t *rw) { return atm_build_rewrite(ifl, rw, true); }

uint32_t in6_atm_getrewrite_len(struct ifl_t *ifl) { return atm_rewrite_len(ifl, true); }

int in6_atm_output(struct rnh_t *nh, void *m, int flags) { return in_atm_output(nh, m, flags); }

void in6_atm_ifinit(struct iff_t *iff) { in_atm_ifinit(iff); }

namespace {

// An address whose /128 destination is routed already, or whose local
// address is (a host route that does not send), clashes.
int add_clash(struct iff_t *iff, const struct in6_ifareq *r)
{
	struct rtb *rtb = in_atm_table(iff);
	const uint32_t index = iff->iff_ifl->ifl_index;
	if (rtb == nullptr)
		return EINVAL;
	if (r->dlen == 128 && ip6_rtfind(&r->dst, 0xa7, index, 0, 0, rtb) != nullptr)
		return EADDRINUSE;
	if (r->llen == 0 || r->dlen == 0)
		return 0;
	struct rtentry *cover = ip6_rtmatch(IP6_MATCH_IF, &r->local, index, rtb);
	if (cover != nullptr && cover->rt_plen == 128 && (cover->rt_nh == nullptr || cover->rt_nh->rnh_type != RNH_UNICAST))
		return EADDRINUSE;
	return 0;
}

// A delete of no address is refused (EINVAL), as inet's is.
int delete_refused(uint32_t op, int e) { return op == IFR_DELETE && e == ENOENT ? EINVAL : e; }

} // namespace

// Add, delete, get and get-next only; a request naming a link-layer
// address is malformed here. A multipoint unit's subnet rejects; its
// last address takes the hosts under it, with their circuits.
int in6_atm_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (op != IFR_ADD && op != IFR_DELETE && op != IFR_GET && op != IFR_GETNEXT)
		return EOPNOTSUPP;
	if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EINVAL;
	struct in6_ifareq r;
	if (op == IFR_ADD) {
		if (int e = in6_ifareq_decode(varg, op, &r))
			return e;
		if (r.vmac_len != 0)
			return EINVAL;
		if (int e = add_clash(iff, &r))
			return e;
	}
	if (iff->iff_ifl->ifl_flags & ATM_IFL_P2P)
		return delete_refused(op, in6_tun_ifarequest(iff, in_atm_table(iff), varg, op, in_atm_ops6));
	if (op == IFR_DELETE && in6_ifareq_decode(varg, op, &r) == 0 && r.dlen != 0) {
		struct ifa_t *ifa = in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen);
		bool shared = false;
		for (struct ifa_t *e = iff->iff_addrs; ifa != nullptr && e != nullptr; e = e->ifa_next)
			shared |= e != ifa && e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST];
		if (ifa != nullptr && !shared)
			in_atm_mpt_subnet_gone(iff, in_atm_table(iff), r.dst.s6_addr, r.dlen);
	}
	return delete_refused(op, in6_tun_ifarequest(iff, in_atm_table(iff), varg, op, in_atm_mp_ops6));
}

int in6_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(in_atm_nhrequest, iff, args, in6_atm_tag_nhrequest);
}

int in6_atm_rtrequest(struct iff_t *iff, void *args, uint32_t v) { return in_atm_rtrequest(iff, args, v); }
void in6_atm_tag_nh_rw_update(struct rnh_t *lnh) { in_atm_tag_nh_rw_update(lnh); }
int in6_atm_moutput(struct iff_t *iff, void *args, uint32_t v) { return in_atm_moutput(iff, args, v); }
int in6_atm_nhfree(struct iff_t *iff, void *nh, uint32_t v) { return in_atm_nhfree(iff, nh, v); }
int in6_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind) { return in_atm_getrewrite(iff, args, kind); }
int in6_atm_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	return atm_family_ifchange(iff, args, unit_bits);
}

constinit const struct iff_procs_t in6_atm_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_atm_tag_nhresolve }, { IFFP_NHREQUEST, in6_atm_nhrequest },
	{ IFFP_RTREQUEST, in6_atm_rtrequest }, { IFFP_MOUTPUT, in6_atm_moutput },
	{ IFFP_IFAREQUEST, in6_atm_ifarequest }, { IFFP_NHFREE, in6_atm_nhfree },
	{ IFFP_GETREWRITE, in6_atm_getrewrite }, { IFFP_IFCHANGE, in6_atm_ifchange },
});

int in6_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (iff != nullptr ? iff->iff_procs == &in6_atm_ether_linkprocs
			   : ifl != nullptr && ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC)
		return in6_atm_eoa_iffconfig(ifl, iff, op, varg);
	return atm_family_config(ifl, iff, op, varg, AF_INET6_FAMILY);
}
