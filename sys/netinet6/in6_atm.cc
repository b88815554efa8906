// The inet6 family of point-to-point ATM units: inet's slots, IPv6's
// address requests; Ethernet-over-ATM units' is in6_atm_eoa.cc.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/sys/errno.h"

namespace {

// A multipoint unit's subnet rejects; its last address takes the hosts
// under it, with their circuits.
int ifarequest6(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & ATM_IFL_P2P))
		return in6_tun_ifarequest(iff, in_atm_table(iff), varg, op, in_atm_ops6);
	struct in6_ifareq r;
	if (op == IFR_DELETE && in6_ifareq_decode(varg, op, &r) == 0 && r.dlen != 0) {
		struct ifa_t *ifa = in6_ifaget(iff, &r.dst, r.dlen, &r.local, r.llen);
		bool shared = false;
		for (struct ifa_t *e = iff->iff_addrs; ifa != nullptr && e != nullptr; e = e->ifa_next)
			shared |= e != ifa && e->ifa_nh[IFA_NH_DEST] == ifa->ifa_nh[IFA_NH_DEST];
		if (ifa != nullptr && !shared)
			in_atm_mpt_subnet_gone(iff, in_atm_table(iff), r.dst.s6_addr, r.dlen);
	}
	return in6_tun_ifarequest(iff, in_atm_table(iff), varg, op, in_atm_mp_ops6);
}

} // namespace

int in6_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(in_atm_nhrequest, iff, args, in6_atm_tag_nhrequest);
}

namespace {

constinit const struct iff_procs_t in6_atm_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_atm_tag_nhresolve }, { IFFP_NHREQUEST, in6_atm_nhrequest }, { IFFP_RTREQUEST, in_atm_rtrequest },
	{ IFFP_MOUTPUT, in_atm_moutput },
	{ IFFP_IFAREQUEST, ifarequest6 },
	{ IFFP_NHFREE, in_atm_nhfree }, { IFFP_GETREWRITE, in_atm_getrewrite },
});

const struct in_tun_family_kind atm6_kind = { nullptr, &in6_atm_procs, in_atm_add_mtu, false };

} // namespace

int in6_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	if (iff != nullptr ? iff->iff_procs == &in6_atm_ether_linkprocs
			   : ifl != nullptr && ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC)
		return in6_atm_eoa_iffconfig(ifl, iff, op, varg);
	// multipoint units too: each host over a circuit of its own
	if (op == IFR_ADD && !in_atm_encap_ok(ifl))
		return EOPNOTSUPP;
	if (op == IFR_DELETE && iff != nullptr) {
		if (atm_tag_hooks.nhdelete != nullptr)
			atm_tag_hooks.nhdelete(iff);
		in_atm_mpt_flush(iff);
	}
	return in_tun_family_config(&atm6_kind, ifl, iff, op, varg, AF_INET6_FAMILY);
}
