#ifndef _NETBRIDGE_DHCPV6_SNOOP_H_
#define _NETBRIDGE_DHCPV6_SNOOP_H_

// The DHCP- and DHCPv6-snooping route tables (families 61 and 80).
#include "sys/sys/types.h"

struct rtb;
struct iff_t;
struct iff_procs_t;

inline constexpr uint8_t AF_DHCPSNOOP = 61, AF_DHCPV6SNOOP = 80;
struct route_procs;

extern const struct iff_procs_t dhcpv6_snoop_null_procs;
void dhcpv6_snoop_init(void);
// Table add (1) and delete (3): a table goes only with nothing but its
// default route left and no reference (EBUSY otherwise).
int dhcpv6_snoop_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t type);
// Kind 0 gives the table's permanent discard next hop; others EINVAL.
int dhcpv6_snoop_nhrequest(struct iff_t *iff, void *args, uint32_t value);

extern const struct iff_procs_t dhcp_snoop_null_procs;
void dhcp_snoop_init(void);
// Table add (1): the table's local unit must have the family; other
// operations do nothing.
int dhcp_snoop_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t type);
int dhcp_snoop_nhrequest(struct iff_t *iff, void *args, uint32_t value);

// A snooping table's add: the local family of its id takes the family's
// procedures, the table its discard next hop, default route and procs.
int snoop_table_add(struct rtb *rtb, uint8_t af, const struct iff_procs_t *null_procs, const struct route_procs *procs,
    uint8_t type, const char *who);

#endif
