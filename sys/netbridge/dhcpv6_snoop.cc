// The DHCPv6-snooping route tables (family 80): each table owns a
// permanent discard next hop and a default route to it; the snooping
// daemon's routes come and go through the ordinary route messages, and a
// table goes only once nothing but its default route is left.
#include "sys/netbridge/dhcpv6_snoop.h"

#include "sys/net/if.h"
#include "sys/net/route.h"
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

const struct iff_procs_t dhcpv6_snoop_null_procs = { 0, { [0] = nullptr, [IFFP_NHRESOLVE] = nullptr,
							    [IFFP_NHREQUEST] = dhcpv6_snoop_nhrequest } };

int dhcpv6_snoop_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t type)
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
	struct ifl_t *l = ifl_local_find(rtb->rtb_id);
	if (l == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local ifl\n", who, rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	struct iff_t *iff = iff_find(l, AF_DHCPV6SNOOP);
	if (iff == nullptr) {
		log(LOG_ERR, "%s(): adding a route-table %u (%s) without a local family\n", who, rtb->rtb_id, rtb->rtb_name);
		return EINVAL;
	}
	iff->iff_procs = &dhcpv6_snoop_null_procs;
	(void)flags;
	return bridge_table_setup(rtb, op, type, &dhcpv6_snoop_route_procs, false, who);
}

void dhcpv6_snoop_init(void)
{
	rt_table_register(AF_DHCPV6SNOOP, rt_table_alloc, dhcpv6_snoop_rttable_op, nullptr, nullptr);
}

namespace {

void dhcpv6_snoop_sysinit(void *) { dhcpv6_snoop_init(); }

} // namespace

SYSINIT(dhcpv6_snoop, SI_SUB_CONFIGURE, SI_ORDER_FIRST, dhcpv6_snoop_sysinit, nullptr);
