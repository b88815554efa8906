// The bound on delayed next-hop releases still waiting for slow ifstate
// clients; the route veto refuses writes once it is reached.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/sysctl.h"

uint32_t rt_nh_max_delayed_unrefs = 40000;   // Giant

SYSCTL_UINT(_net, OID_AUTO, rt_nh_max_delayed_unrefs, CTLFLAG_RW, &rt_nh_max_delayed_unrefs, 0,
    "Maximum pending nexthop unrefs");
