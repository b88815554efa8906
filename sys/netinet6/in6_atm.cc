// The inet6 family of point-to-point ATM units: inet's slots, IPv6's
// address requests; Ethernet-over-ATM units' is in6_atm_eoa.cc.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_tag6.h"
#include "sys/netinet6/in6_tunnel.h"
#include "sys/sys/errno.h"

namespace {

int ifarequest6(struct iff_t *iff, void *varg, uint32_t op)
{
	return in6_tun_ifarequest(iff, in_atm_table(iff), varg, op, in_atm_ops6);
}

} // namespace

int in6_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	return in6_if_tag_nhrequest_by(in_atm_nhrequest, iff, args, in6_atm_tag_nhrequest);
}

namespace {

constinit const struct iff_procs_t in6_atm_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in6_atm_tag_nhresolve }, { IFFP_NHREQUEST, in6_atm_nhrequest }, { IFFP_MOUTPUT, in_atm_moutput },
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
	if (op == IFR_ADD && !in_atm_unit_ok(ifl))
		return EOPNOTSUPP;
	if (op == IFR_DELETE && iff != nullptr && atm_tag_hooks.nhdelete != nullptr)
		atm_tag_hooks.nhdelete(iff);
	return in_tun_family_config(&atm6_kind, ifl, iff, op, varg, AF_INET6_FAMILY);
}
