#ifndef _NETINET6_IN6_TUNNEL_H_
#define _NETINET6_IN6_TUNNEL_H_
// The inet6 families of point-to-point tunnel units (GRE, IP-IP): their
// address requests and the template in front of each packet. Each kind
// gives its unicast output and the forwarding flags of its next hops.
#include "sys/netinet/in_tunnel.h"
#include "sys/sys/types.h"

struct iff_t;
struct mbuf;
struct rtb;
struct in_tun_ops;

// Slot 6: address requests in the family's table (null: ENOENT).
int in6_tun_ifarequest(struct iff_t *iff, struct rtb *rtb, void *varg, uint32_t op, const struct in_tun_ops *ops);
// in6_tun_encap and in6_tun_tclass: sys/netinet/in_tunnel.h, which the
// multicast tunnels of sys/netinet call too.

#endif
