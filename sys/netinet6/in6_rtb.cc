// The IPv6 part of every route table of family 28: the permanent next
// hops, the default-address record, the default and permanent routes and
// the route procedures; the built-in tables at start-up; the next hops a
// table hands out.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/netinet6/in6_mcast.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_mnh.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

int ip6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out);

const struct route_procs ip6_route_procs = {
	ip6_ifmulticast, in6_mgroup_proc, ip6_prefix, ip6_getnh, rtb_tlv_info, nullptr, nullptr,
	(uint16_t)__builtin_offsetof(struct sockaddr_in6, sin6_addr), 128, nullptr, nullptr,
};

int in6_nhrequest(struct iff_t *iff, void *arg, uint32_t);
int ip6_nhfree(struct iff_t *iff, void *arg, uint32_t flags);

// The procedures of a table's local family that has none of its own. Its
// group next hops have their own release, the rest go as IPv4's local
// family's do.
constinit const struct iff_procs_t ip6null_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, in6_nhrequest }, { IFFP_IFAREQUEST, in6_ifalrequest },
	{ IFFP_NHFREE, ip6_nhfree },
});

namespace {

// Outputs of the permanent next hops in slot order (IPv6 has no broadcast
// one).
const rnh_output_t perm_output[RTB_PERM_NHS] = {
	in6_mcast_output, nullptr, in6_recv_output, discard_output,
	in6_mdiscard_output, in6_reject_output, ip6_input, in6_reject_output,
};

// ::/128 always; the group routes on tables that carry multicast routes.
constexpr struct ip_perm_route ip6_perm_routes[3] = {
	{ {}, 128, 3 },
	{ { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, 128, 0 },
	{ { 0xff }, 8, 4 },
};

// Kind 12 is what this system's table requests give IPv6 tables.
constexpr int8_t ip6_table_kinds[4] = { 0, -2, 12, 16 };

constexpr struct ip_builtin_table ip6_rtb[4] = {
	{ 0, "default", false, 0 },
	{ 1, "__corvant_private1__", true, 0 },
	{ 2, "__corvant_private2__", false, 0 },
	{ 36735, "__corvant_private3__", true, 4 },
};

const struct ip_rtb_family ip6_family = {
	AF_INET6_FAMILY, "ip6_rttable_op", "%s: %d routes left in table %s after clone removal; permanent routes: %d\n",
	ip6_table_kinds, 4, perm_output, ip6_perm_routes, 1, 3, sizeof(struct in6_rtb_ctx), &ip6_route_procs,
	&ip6null_procs, ip6_getnh, "ip6_getnh", ip6_multirt_output,
};

int ip6_rttable_op(struct rtb *rtb, int op, uint8_t flags, uint8_t def_nh_type)
{
	switch (op) {
	case IF_OP_ADD:
		return ip_rttable_family_add(&ip6_family, rtb, flags, def_nh_type);
	case IF_OP_DELETE:
		// The table's per-peer TCP segment sizes go with it.
		(void)tcpmss_rtb_aux_delete(rtb->rtb_lrid, 28, rtb->rtb_name);
		return ip_rttable_family_delete(&ip6_family, rtb);
	default:
		return EOPNOTSUPP;
	}
}

void ip6_tables_sysinit(void *)
{
	if (rt_table_ops[AF_INET6_FAMILY].alloc)
		return;
	rt_table_register(AF_INET6_FAMILY, rt_table_alloc, ip6_rttable_op, nullptr, nullptr);
	ip_rtb_add_builtins(AF_INET6_FAMILY, 12, ip6_rtb, 4, "ip6_init");
}

} // namespace

int ip6_getnh(struct rtb *rtb, uint8_t type, uint32_t index, uint16_t tid, struct rnh_t **out)
{
	return ip_rtb_getnh(&ip6_family, rtb, type, index, tid, out);
}

int ip6_nhfree(struct iff_t *iff, void *arg, uint32_t flags)
{
	auto *nh = static_cast<struct rnh_t *>(arg);
	if (nh->rnh_type == IN6_NH_MGROUP) {
		in6_mgroup_free(nh);
		return 0;
	}
	return ip_nhfree(iff, arg, flags);
}

// Multicast next hops go to ip6_mnhrequest's table (their output
// ip6_multirt_output), interface lists to theirs.
int in6_nhrequest(struct iff_t *iff, void *arg, uint32_t) { return ip_rtb_nhrequest(&ip6_family, iff, arg); }

SYSINIT(ip6_tables, SI_SUB_CONFIGURE_POST, SI_ORDER_MIDDLE, ip6_tables_sysinit, nullptr);
