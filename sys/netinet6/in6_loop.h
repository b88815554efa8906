#ifndef _NETINET6_IN6_LOOP_H_
#define _NETINET6_IN6_LOOP_H_

// The IPv6 family of loopback units: a procedure table whose only work is
// addresses.
#include "sys/net/if/if.h"

extern const struct iff_procs_t in6_loop_procs;

int in6_loop_ifarequest(struct iff_t *iff, void *arg, uint32_t op);

#endif
