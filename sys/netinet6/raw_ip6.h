#ifndef _NETINET6_RAW_IP6_H_
#define _NETINET6_RAW_IP6_H_

// Raw IPv6 sockets: their statistics, options and entry points. They
// share ripcbinfo and its list with the raw IPv4 sockets.
#include "sys/netinet6/in6_pcb.h"

struct pr_usrreqs;
struct sockopt;

// rip6stat words (net.inet6.ip6.rip6stats).
#include "sys/sys/abi/rip6stat.def"
static_assert(sizeof(struct rip6stat_t) == 56);
extern struct rip6stat_t rip6stat;

// Options: the ICMPv6 type filter (level 58) and the PIM filter.
#define RAW6_SOCKOPT(name, value) inline constexpr int name = value;
#include "sys/sys/abi/inet.def"
inline constexpr int ICMP6_FILTER_LEN = 32;

extern struct pr_usrreqs rip6_usrreqs;
int rip6_input(struct mbuf **mp, int *offp, int proto);
int rip6_ctloutput(struct socket *so, struct sockopt *sopt);
int icmp6_ctloutput(struct socket *so, struct sockopt *sopt);
// An ICMPv6 message the ICMPv6 input did not consume: to the raw ICMPv6
// sockets, else freed (m consumed).
void icmp6_rip6_input(struct mbuf *m, int off);

#endif
