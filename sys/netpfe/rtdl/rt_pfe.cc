// The route download module: starts the download at boot, decides which
// families and next hops the engines receive, names the protocol code of
// every family, fills the route, table and next-hop slots of the peer
// update vectors, and installs the routing-socket veto (rt_pfe_veto.cc).
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netpfe/peer/pfe_modevent.h"
#include "sys/netpfe/rtdl/rt_pfe_ana.h"
#include "sys/netpfe/rtdl/rt_pfe_dl_wire.h"
#include "sys/netpfe/rtdl/rt_pfe_nh_cont_backup.h"

#include "sys/netrtsock/bridge/rtsock_vlan.h"

#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/iflist.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/netrtsock/rt/rtsock_rtcos_ifstate.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/module.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/netpfe/feat/aggr_pfe.h"

SYSCTL_DECL(_net_pfe);

unsigned long rt_pfe_veto_max_routes;      // routing-socket serialisation
unsigned long rt_veto_cluster_threshold;   // clusters; 0: no cluster check
bool (*rt_pfe_platform_iso)(void);

SYSCTL_ULONG(_net, OID_AUTO, rt_pfe_veto_max_routes, CTLFLAG_RW, &rt_pfe_veto_max_routes, 0,
    "Maximum number of routes possible");

namespace {

struct af_row {
	uint8_t af, proto;
	const char *name;
};

constexpr af_row af_rows[] = {
	{2, 2, "IPv4"}, {7, 10, "ISO"}, {28, 6, "IPv6"}, {37, 5, "MPLS"}, {38, 1, "TNP"}, {40, 14, "Unknown"},
	{43, 1, "MLPPP"}, {44, 1, "MLFR"}, {45, 1, "AENET"}, {47, 23, "Unknown"}, {50, 27, "VPLS"}, {51, 36, "Unknown"},
	{52, 1, "RLSQ"}, {54, 39, "Unknown"}, {55, RT_PROTO_BRIDGE, "BRIDGE"}, {56, RT_PROTO_VLAN_MEMBERS, "VLAN-MEMBERS"}, {57, 45, "Unknown"},
	{60, RT_PROTO_MSTI, "MSTI"}, {61, 44, "DHCP-SNOOPING"}, {62, 1, "RMS"}, {63, 49, "FIBRE-CHANNEL"},
	{64, 50, "FC-FABRIC-MEMBERS"}, {65, 46, "ZVF-MULTICAST_ROOT"}, {66, 47, "ZVF-MULTICAST-REPLICATION"},
	{67, 51, "ZVFABRIC"}, {69, 52, "PPPOE"}, {72, 1, "AMS"}, {74, 55, "Unknown"}, {75, 54, "Unknown"},
	{80, 56, "DHCPv6-SNOOPING"},
};

const af_row *af_lookup(int family)
{
	for (const auto &r : af_rows)
		if (r.af == (uint8_t)family)
			return &r;
	return nullptr;
}

constexpr uint8_t interesting_afs[] = {2, 28, 37, 40, 43, 47, 50, 55, 56, 57, 60, 61, 63, 64, 65, 66, 67, 69, 74, 75, 80};

int sysctl_rt_veto_cluster_threshold(SYSCTL_HANDLER_ARGS)
{
	unsigned long n = nmbclusters > 0 ? (unsigned long)nmbclusters : 1;
	unsigned long percent = rt_veto_cluster_threshold * 100 / n;
	int error = sysctl_handle_long(oidp, &percent, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (percent == 0)
		return 0;   // zero is taken and changes nothing
	if (percent > 100)
		return EINVAL;
	rt_veto_cluster_threshold = percent * n / 100;
	return 0;
}
SYSCTL_PROC(_net_pfe, OID_AUTO, rt_veto_cluster_threshold, CTLTYPE_ULONG | CTLFLAG_RW, nullptr, 0,
    sysctl_rt_veto_cluster_threshold, "LU", "");

} // namespace

int rt_pfe_af_interesting(int family)
{
	uint8_t af = (uint8_t)family;
	if (af == 7)
		return rt_pfe_platform_iso != nullptr && rt_pfe_platform_iso() ? 1 : 0;
	for (uint8_t a : interesting_afs)
		if (a == af)
			return 1;
	return 0;
}

int rt_pfe_nhtype_interesting(int kind) { return (uint8_t)kind == 16 ? 0 : 1; }

int rt_pfe_rnh_interesing_for_pfe(const struct rnh_t *nh)
{
	if (nh == nullptr || !rt_pfe_nhtype_interesting(nh->rnh_type))
		return 0;
	uint8_t af = nh->rnh_af;
	if (af == 0 && nh->rnh_iff != nullptr)
		af = nh->rnh_iff->iff_af;
	if (af == 0)
		return 1;
	if (af > 80)
		return 0;
	return rt_pfe_af_interesting(af);
}

uint8_t rt_pfe_af_to_proto(int family)
{
	const af_row *r = af_lookup(family);
	return r != nullptr ? r->proto : 1;
}

const char *rt_pfe_af_to_string(int family)
{
	const af_row *r = af_lookup(family);
	return r != nullptr ? r->name : "Unknown";
}

void rt_pfe_set_rnh_interesting(struct rnh_t *nh, int flag)
{
	if (nh == nullptr || nh->rnh_pfe != 0)
		return;
	if (flag != 0) {
		nh->rnh_pfe = 1;
		return;
	}
	switch (nh->rnh_type) {
	case RNH_UNICAST:
		if (nh->rnh_iff != nullptr && nh->rnh_iff->iff_af == 50)
			nh->rnh_pfe = 1;
		break;
	case 15: case 19: case 20: case 28: case 29: case 30: case 31:
		nh->rnh_pfe = 1;
		break;
	case 22:
		// Its members and the next hop it rests on go to the engines too.
		for (uint32_t i = 0; struct rnh_t *m = rnh_service_member(nh, i); i++)
			m->rnh_pfe = 1;
		nh->rnh_pfe = 1;
		break;
	case 18: case 24:
		nh->rnh_pfe = 1;
		break;
	default:
		break;
	}
}

unsigned long rt_pfe_compute_max_routes(void)
{
	unsigned long cost = malloc_size_in_bucket(20) + malloc_size_in_bucket(72) + malloc_size_in_bucket(64) +
	    malloc_size_in_bucket(32) + malloc_size_in_bucket(40);
	if (ifs_max_clients > 63 && (rts_ifstate_alloc_registry & 0x20) == 0) {
		unsigned long n = (ifs_max_clients + 1) / 64;
		cost += 2 * malloc_size_in_bucket(n * 8) + malloc_size_in_bucket(n * 24);
	}
	if (cost == 0)
		return 0;
	return (vm_kmem_size - vm_kmem_size / 8) / cost;
}

namespace {

uint64_t nh_flags_hook(struct rnh_t *nh, uint32_t ifl_index, uint8_t af) { return rt_pfe_get_nh_flags(nh, ifl_index, af); }

} // namespace

int rt_pfe_init(int)
{
	rt_pfe_veto_max_routes = rt_pfe_compute_max_routes();
	pfe_peer_update_vector[4] = rtb_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_ROUTE] = rt_pfe_prefix_update;
	pfe_peer_update_vector[IFS_TYPE_NEXTHOP] = rt_pfe_nh_update;
	pfe_peer_update_vector[IFS_TYPE_VLAN] = rt_pfe_vlan_update;
	pfe_peer_update_vector[IFS_TYPE_RT_COS] = rtcos_pfe_update;
	pfe_peer_update_vector[IFS_TYPE_NTBL] = rt_class_pfe_update;
	re_peer_update_vector[IFS_TYPE_RT_COS] = rtcos_re_update;
	pfe_peer_update_vector[ANALYZER_PFE_IFS_TYPE] = analyzer_pfe_update;
	pfe_peer_msg_register(PFE_MSG_TYPE_NHDB, rt_pfe_nh_msg_handler);
	pfe_peer_msg_register(PFE_MSG_TYPE_RT, rt_pfe_prefix_msg_handler);
	rnh_kind_hooks.rt_pfe_set_rnh_interesting = rt_pfe_set_rnh_interesting;
	rnh_kind_hooks.rt_pfe_get_nh_flags = nh_flags_hook;
	rnh_kind_hooks.rt_pfe_nh_ifstate_pre_op = [](struct rnh_t *nh, int op) { rt_pfe_nh_ifstate_pre_op(op, nh); };
	rnh_kind_hooks.rnh_cont_is_mac_move_detected = rnh_cont_is_mac_move_detected;
	rnh_kind_hooks.rt_pfe_agg_child_nh = [](struct rnh_t *nh) { return rt_pfe_agg_child_nh(nh); };
	rts_veto = rt_pfe_veto;
	rts_rt_elect_hook = rt_pfe_prefix_proc_compute;
	rt_veto_cluster_pressure = rt_pfe_cluster_pressure;
	rts_services.nh_get_stats = rt_pfe_nh_get_stats;
	pfe_aggr_init();
	rt_pfe_agg_slave_update_ifl_fn = rt_pfe_agg_slave_update_ifl;
	rt_pfe_agg_slave_update_iff_fn = rt_pfe_agg_slave_update_iff;
	for (uint32_t af = 1; af <= RT_AF_MAX; af++)
		if (rt_pfe_af_interesting((int)af))
			rt_table_register_stats((uint8_t)af, rt_pfe_prefix_get_stats);
	return 0;
}

int rt_pfe_attach(void)
{
	int error = rt_pfe_init(0);
	iflt_engines_check = rt_pfe_can_send_num_ifls;
	return error;
}

int rt_pfe_modevent(struct module *, int event, void *argument)
{
	return pfe_modevent_load_once("rt_pfe", event, argument);
}

namespace {

moduledata_t rt_pfe_mod = {"rt_pfe", rt_pfe_modevent, reinterpret_cast<void *>(rt_pfe_attach)};

} // namespace

// Last of its level: the peer manager's vectors are registered by then.
DECLARE_MODULE(rt_pfe, rt_pfe_mod, SI_SUB_PSEUDO, SI_ORDER_ANY);
