#ifndef _NETBRIDGE_DHCPV6_SNOOP_H_
#define _NETBRIDGE_DHCPV6_SNOOP_H_

// The DHCPv6-snooping route tables (family 80).
#include "sys/sys/types.h"

struct rtb;
struct iff_t;
struct iff_procs_t;

inline constexpr uint8_t AF_DHCPV6SNOOP = 80;

extern const struct iff_procs_t dhcpv6_snoop_null_procs;
void dhcpv6_snoop_init(void);
// Table add (1) and delete (3): a table goes only with nothing but its
// default route left and no reference (EBUSY otherwise).
int dhcpv6_snoop_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t type);
// Kind 0 gives the table's permanent discard next hop; others EINVAL.
int dhcpv6_snoop_nhrequest(struct iff_t *iff, void *args, uint32_t value);

#endif
