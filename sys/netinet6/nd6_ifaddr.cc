// A unit's new station address: the neighbours hear it in an unsolicited
// advertisement of each usable address, and the resolved entries, whose
// link header takes the port's address as its source, are told again to
// the engines and the clients.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/netinet6/nd6.h"

extern int ip6_unsolicited_na;   // nd6_dad.cc

void nd6_ifaddrchange(struct iff_t *iff)
{
	if (iff == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return;
	for (struct ndnh *nn = nd6_first_entry(); nn != nullptr; nn = nn->nn_next) {
		struct rnh_t *nh = &nn->nn_rnh;
		if (nh->rnh_iff != iff || nh->rnh_type != RNH_UNICAST || !nn->nn_have_mac)
			continue;
		iff_proc_t fn = iff->iff_procs != nullptr && !(iff->iff_procs->flags & IFFP_F_IPV4_LINK)
		    ? iff->iff_procs->slot[IFFP6_DRIVER_NH]
		    : nullptr;
		if (fn != nullptr)
			(void)fn(iff, nh, 2);
		rnh_selective_change(nh, ifstate_all_clients_mask);
	}
	if (!ip6_unsolicited_na)
		return;
	for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
		struct in6_ifa *ia = ifatoia6(e);
		if (ia->ia6_state & (IN6A_TENTATIVE | IN6A_DUPLICATED))
			continue;
		(void)nd6_na_output(iff, &in6addr_linklocal_allnodes, &ia->ia6_addr,
		    (uint8_t)(ND_NA_FLAG_OVERRIDE | (ip6_forwarding ? ND_NA_FLAG_ROUTER : 0)), true, nullptr, nullptr);
	}
}
