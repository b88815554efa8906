// The platform's say in neighbour discovery, read from its hook table.
#include "sys/netinet6/nd6_platform.h"

#include "platform/ztseries/sys/platform_props.h"

int nd6_offload(void)
{
	return wpf != nullptr && wpf->nd_offload != nullptr ? wpf->nd_offload() : -1;
}

int nd6_host_divert(struct mbuf *m)
{
	return wpf != nullptr && wpf->host_pkt_divert != nullptr ? wpf->host_pkt_divert(m) : -1;
}

struct rtentry *nd6_route_subst(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl_index, const struct in6_addr *target)
{
	return wpf != nullptr && wpf->nd_route_subst != nullptr ? wpf->nd_route_subst(rtb, nh, ifl_index, target)
								 : nullptr;
}

bool nd6_fabric_mode(void)
{
	return wpf != nullptr && (wpf->nd_flags & WPF_ND_FABRIC) != 0;
}
