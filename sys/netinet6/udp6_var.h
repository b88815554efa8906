#ifndef _NETINET6_UDP6_VAR_H_
#define _NETINET6_UDP6_VAR_H_

// UDP over IPv6: the protocol input, the user requests of IPv6 UDP
// sockets (which also carry IPv4 through IPv4-mapped addresses) and the
// send path. The blocks share udbinfo with IPv4.
#include "sys/netinet6/in6_pcb.h"
#include "sys/netinet6/ip6_var.h"

struct pr_usrreqs;

extern struct pr_usrreqs udp6_usrreqs;
int udp6_input(struct mbuf **mp, int *offp, int proto);
void udp6_ctlinput(int cmd, struct sockaddr *sa, void *d);

#endif
