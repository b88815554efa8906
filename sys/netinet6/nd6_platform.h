#ifndef _NETINET6_ND6_PLATFORM_H_
#define _NETINET6_ND6_PLATFORM_H_

// What neighbour discovery asks of the platform's hook table: each hook is
// optional, and an absent one means the platform takes no part.
#include "sys/sys/types.h"

struct mbuf;
struct rtb;
struct rnh_t;
struct rtentry;
struct in6_addr;

// The offload query: -1 without the hook, else its answer (non-zero: the
// platform handles secure ND and host learning itself).
int nd6_offload(void);
// The host-packet diversion: -1 not taken (also without the hook), 0 the
// hook owns the packet, other: the packet is to be dropped.
int nd6_host_divert(struct mbuf *m);
// Another route for an advertisement's target, or null.
struct rtentry *nd6_route_subst(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl_index, const struct in6_addr *target);
// Whether the platform runs in fabric mode.
bool nd6_fabric_mode(void);
// Ports of this device type learn no hosts while the platform's offload
// query answers 0.
inline constexpr uint16_t ND6_PORTTYPE_HOST_LEARNT = 104;

#endif
