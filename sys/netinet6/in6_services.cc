// IPv6 on services units: the IPv4 services family's record and next-hop
// request (unit 0's unnumbered next hop with the family, service next hops
// for flag byte 5; no L2TP next hop, none on the control unit). The
// services header of IPv6 is not made here yet: no rewrite.
#include "sys/netinet/in_services.h"
#include "sys/net/tunnel/if_services.h"

#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/syslog.h"

constinit const struct iff_procs_t in6_services_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in_services_nhrequest }, { IFFP_NHFREE, in_services_nhfree },
});

int in6_services_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	return in_services_family_config(ifl, iff, op, varg, 28);
}

int ipv6_services_resend_rewrite_information(void *, struct iff_t *iff)
{
	if (iff != nullptr && iff->iff_nh != nullptr)
		(void)rnh_selective_change(iff->iff_nh, ifstate_all_clients_mask);
	else
		log(LOG_DEBUG, "%s:%d nexthop missing for the family", "ipv6_services_resend_rewrite_information", __LINE__);
	return 0;
}
