// The DHCP- and DHCPv6-snooping route tables (families 61 and 80): each
// table owns a permanent discard next hop and a default route to it; the
// snooping daemons' routes come and go through the ordinary route
// messages. A DHCPv6 table goes only once nothing but its default route is
// left; the DHCP family's table 0 is made at start-up.
#include "sys/netbridge/dhcpv6_snoop.h"

#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_table.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

const struct route_procs dhcpv6_snoop_route_procs = {};

} // namespace

int dhcpv6_snoop_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, AF_DHCPV6SNOOP);
}

constinit const struct iff_procs_t dhcpv6_snoop_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, dhcpv6_snoop_nhrequest },
});

int snoop_table_add(struct rtb *rtb, uint8_t, const struct iff_procs_t *null_procs, const struct route_procs *procs,
    uint8_t type, const char *who)
{
	return bridge_table_setup(rtb, IF_OP_ADD, type, procs, null_procs, false, who);
}

int dhcpv6_snoop_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	const char *who = "dhcpv6_snoop_rttable_op";
	if (op == IF_OP_DELETE) {
		if (rtb->rtb_routes == 1 && rtb->rtb_refcnt == 0)
			return 0;
		log(LOG_INFO, "%s(): AF_DHCPV6SNOOP route table still has %d routes ref:%d\n", who, (int)rtb->rtb_routes,
		    (int)rtb->rtb_refcnt);
		return EBUSY;
	}
	if (op != IF_OP_ADD)
		return 0;
	return snoop_table_add(rtb, AF_DHCPV6SNOOP, &dhcpv6_snoop_null_procs, &dhcpv6_snoop_route_procs, type, who);
}

// ---- DHCP snooping (family 61): the same tables, table 0 made at start-up

namespace {

const struct route_procs dhcp_snoop_route_procs = {};

} // namespace

int dhcp_snoop_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	return rt_table_perm_nhrequest(iff, varg, AF_DHCPSNOOP);
}

constinit const struct iff_procs_t dhcp_snoop_null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, dhcp_snoop_nhrequest },
});

int dhcp_snoop_rttable_op(struct rtb *rtb, int op, uint8_t, uint8_t type)
{
	if (op != IF_OP_ADD)
		return 0;
	return snoop_table_add(rtb, AF_DHCPSNOOP, &dhcp_snoop_null_procs, &dhcp_snoop_route_procs, type,
	    "dhcp_snoop_rttable_op");
}

void dhcp_snoop_init(void) { bridge_table_family_init(AF_DHCPSNOOP, dhcp_snoop_rttable_op, "dhcp_snoop_init"); }

void dhcpv6_snoop_init(void)
{
	rt_table_register(AF_DHCPV6SNOOP, rt_table_alloc, dhcpv6_snoop_rttable_op, nullptr, nullptr);
}

namespace {

void dhcpv6_snoop_sysinit(void *) { dhcpv6_snoop_init(); }

void dhcp_snoop_sysinit(void *) { dhcp_snoop_init(); }

} // namespace

SYSINIT(dhcpv6_snoop, SI_SUB_CONFIGURE, SI_ORDER_FIRST, dhcpv6_snoop_sysinit, nullptr);
SYSINIT(dhcp_snoop, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, dhcp_snoop_sysinit, nullptr);
