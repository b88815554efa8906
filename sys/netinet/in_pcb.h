#ifndef _NETINET_IN_PCB_H_
#define _NETINET_IN_PCB_H_

// The part of an Internet protocol control block that the cloned-route
// cache reads and keeps: the cached clone and the links of the list of
// blocks sharing it, and what decides how the clone is made.
#include "sys/sys/types.h"

struct rtentry;

struct inpcb {
	struct inpcb *inp_rtnext;          // next block on the clone's list
	struct inpcb **inp_rtprev;         // the link that points here
	struct rtentry *inp_rt;            // the cached clone, null when none
	uint32_t inp_bound_ifl;            // unit the socket is bound to, 0 when none
	uint32_t inp_ip6_outifl;           // IPv6 outgoing unit of the block's options, 0 when none
	uint8_t inp_dontroute;             // the socket's do-not-route option
};

#endif
