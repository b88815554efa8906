#ifndef _NETINET6_RAW_IP6_H_
#define _NETINET6_RAW_IP6_H_

// Raw IPv6 sockets: their statistics, options and entry points. They
// share ripcbinfo and its list with the raw IPv4 sockets.
#include "sys/netinet6/in6_pcb.h"

struct pr_usrreqs;
struct sockopt;

// rip6stat words (net.inet6.ip6.rip6stats).
inline constexpr int RIP6S_IPACKETS = 0;
inline constexpr int RIP6S_ISUM = 1;
inline constexpr int RIP6S_BADSUM = 2;
inline constexpr int RIP6S_NOSOCK = 3;
inline constexpr int RIP6S_NOSOCKMCAST = 4;
inline constexpr int RIP6S_FULLSOCK = 5;
inline constexpr int RIP6S_OPACKETS = 6;
struct rip6stat_t {
	uint64_t c[7];
};
static_assert(sizeof(struct rip6stat_t) == 56);
extern struct rip6stat_t rip6stat;

// Options: the ICMPv6 type filter (level 58) and the PIM filter.
inline constexpr int ICMP6_FILTER = 18;
inline constexpr int IPV6_PIM_FILTER = 77;
inline constexpr int ICMP6_FILTER_LEN = 32;

extern struct pr_usrreqs rip6_usrreqs;
int rip6_input(struct mbuf **mp, int *offp, int proto);
int rip6_ctloutput(struct socket *so, struct sockopt *sopt);
int icmp6_ctloutput(struct socket *so, struct sockopt *sopt);
// An ICMPv6 message the ICMPv6 input did not consume: to the raw ICMPv6
// sockets, else freed (m consumed).
void icmp6_rip6_input(struct mbuf *m, int off);

#endif
