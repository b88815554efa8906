#ifndef _NETINET6_IP6_MNH_H_
#define _NETINET6_IP6_MNH_H_

// IPv6 multicast next hops (kind 10, over an interface list) and
// multicast composites (kind 24): the table layer's entry points for IPv6
// and the replicated outputs, which share IPv4's core. A packet longer
// than the smallest member MTU is answered with packet too big instead of
// being sent.
#include "sys/sys/types.h"

struct mbuf;
struct rnh_t;

// The packet tag that forces the main member list.
inline constexpr int IP6_MNH_MAIN_LIST_TAG = 79;

struct rnh_t *ip6_getmnh(uint32_t index);
int ip6_mnhrequest(uint32_t index, int info_kind, void *info, struct rnh_t **out, uint8_t lr);
void ip6_mnhfree(struct rnh_t *nh);
// The output flags are IPv4's (IP_MOUT_*).
int ip6_multirt_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
int ip6_mc_comp_output_flags(struct rnh_t *nh, struct mbuf *m, int flags);
int ip6_multirt_output(struct rnh_t *nh, void *m, int flags);
int ip6_mc_comp_output(struct rnh_t *nh, void *m, int flags);

#endif
