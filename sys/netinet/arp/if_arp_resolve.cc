// The resolver of the subnets' resolve next hops on Ethernet: a packet for
// a neighbour without an entry clones one that holds the packet and asks
// for the neighbour's address.
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"

namespace {

int arp_subnet_resolver(void *, struct rnh_t *rnh, uint32_t, uint16_t plen, const uint8_t *key,
    struct rtentry **result)
{
	// Only host keys name a neighbour; anything else would be a fault upstream.
	if (plen != 32 || key == nullptr || rnh == nullptr)
		return EINVAL;
	return arp_resolve(nullptr, rnh, plen, key, result);
}

void arp_resolver_sysinit(void *) { arp_resolve_hook = arp_subnet_resolver; }

} // namespace

SYSINIT(arp_resolver, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, arp_resolver_sysinit, nullptr);
