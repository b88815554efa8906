// Product information (hw.product): the product type, FPC slots and model
// of the routing engine's board, and the platform predicates the rest of
// the kernel asks about the product.
#include "platform/ztseries/sys/platform.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

SYSCTL_NODE(_hw, OID_AUTO, product, CTLFLAG_RW, nullptr, "PFE subsystem");

uint32_t qzv_product_type;
int qzv_router_max_fpc_slots;
int qzv_router_max_pfe_per_fpc;
int qzv_router_max_lcc_slots;
int qzv_chassis_max_fpc_slots;
int qzv_max_aggregate_links;
int qzv_max_aggregate_links_per_bundle;
uint64_t qzv_max_aggregate_bandwidth;
char qzv_product_model[64];
uint8_t qzv_base_hw_addr[6];
int qzv_hw_addr_count;
int qzv_product_revision;
int qzv_kmirrord_live_core_min_space = 512000;

namespace {
int32_t max_ifstate_clients;   // the ifstate chain's client limit, as last published (an integer node)
int override_ports_per_lc, override_lcs_per_nic;
int yxr_simulation, wsvxnle_simulation, yseries_hsl2_mode, yseries_l2_rel, torbel_simulation, solvane_simulation;
int yseries_simulation, brastomel_simulation, simulation;
int product_series = 1;
uint8_t all_slot_serialid[2560];
uint8_t all_member_model[40];
uint8_t system_mac_base[6];
} // namespace

void qzv_update_max_ifstate_clients(uint32_t clients) { max_ifstate_clients = (int32_t)clients; }

static void qzv_set_prodinfo(void *)
{
	qzv_router_max_fpc_slots = 8;
	qzv_router_max_pfe_per_fpc = 2;
	qzv_chassis_max_fpc_slots = 8;
	qzv_max_aggregate_links = 8;
	qzv_max_aggregate_links_per_bundle = 8;
	qzv_max_aggregate_bandwidth = (uint64_t)37 << 32 | 0x12f78000u;
	if (wpf != nullptr && wpf->funcs->set_prodinfo != nullptr)
		wpf->funcs->set_prodinfo();
	else
		qzv_hook_missing("platform_set_prodinfo");
	whost_default_capabilities_setup();
	if (wpf != nullptr)
		wpf->props = platf_prop_init(wpf->props);
}
SYSINIT(qzv_set_prodinfo, SI_SUB_CONFIGURE, SI_ORDER_MIDDLE, qzv_set_prodinfo, nullptr);

// The product line's boards by RE type.
struct zt_product {
	uint32_t re_type;
	uint32_t product_type;
	int fpc_slots;
	const char *model;
};
static const struct zt_product zt_products[] = {
	{67, 75, 4, "zt1100-24t-4g"}, {68, 76, 4, "zt1100-24p-4g"}, {69, 77, 4, "zt1100-48t-4g"},
	{70, 78, 4, "zt1100-48p-4g"}, {121, 109, 4, "zt1100-24t-dc-4g"}, {122, 107, 4, "zt1100-c-12t-2g"},
	{123, 119, 4, "zt1100-c-12p-2g"}, {115, 112, 16, "zt1400-24t"}, {116, 113, 16, "zt1400-24p"},
	{117, 114, 16, "zt1400-48t"}, {118, 115, 16, "zt1400-48p"}, {119, 116, 16, "zt1400-24t-dc"},
	{120, 117, 16, "zt1400-48t-bf"},
};

void platform_set_prodinfo(void)
{
	const struct zt_product *found = nullptr;
	for (const struct zt_product &p : zt_products)
		if (p.re_type == qzv_re_type)
			found = &p;
	if (found != nullptr) {
		qzv_product_type = found->product_type;
		qzv_chassis_max_fpc_slots = found->fpc_slots;
		qzv_router_max_fpc_slots = found->fpc_slots;
		strlcpy(qzv_product_model, found->model, sizeof(qzv_product_model));
	} else {
		printf("***retype %d\n", (int)qzv_re_type);
	}
	// A stack in fabric mode counts its members' slots as one chassis.
	if (qzv_vc_get_fabric_mode() != 0) {
		qzv_vc_set_scale(1);
		qzv_vc_set_max_members(VC_MAX_MEMBERS_LARGE);
		qzv_chassis_max_fpc_slots = VC_MAX_MEMBERS_LARGE;
		qzv_router_max_fpc_slots = VC_MAX_MEMBERS_LARGE;
	}
	qzv_update_system_state1("platform_set_prodinfo");
	rts_ifstate_tracerec_max = (int)(vm_kmem_size / 6144);
	qzv_kmirrord_live_core_min_space = 0;
}

static int product_type_in(const uint32_t *list, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (list[i] == qzv_product_type)
			return 1;
	return 0;
}

int qzv_lcs_per_nic(void)
{
	if (override_lcs_per_nic != 0)
		return override_lcs_per_nic;
	return wpf != nullptr ? wpf->counts[1] : 0;
}

int qzv_ports_per_lc(void)
{
	if (override_ports_per_lc != 0)
		return override_ports_per_lc;
	return wpf != nullptr ? wpf->counts[0] : 0;
}

int qzv_max_fes_per_nic(void)
{
	static const uint32_t four_fes[] = {21, 33};
	if (product_type_in(four_fes, sizeof(four_fes) / sizeof(four_fes[0])))
		return 4;
	return (yseries_simulation & 1) ? 4 : 0;
}

int qzv_yseries_simulation(void) { return yseries_simulation; }

int qzv_ifd_max_mtu_multi_stream(void) { return qzv_product_type == 6 || qzv_product_type == 9 ? 4500 : 9192; }
int qzv_product_has_lc(void) { return wpf != nullptr ? wpf->counts[2] : 0; }
int qzv_is_chassis_scc(void) { return qzv_product_type == 10; }
int qzv_is_chassis_sfc(void) { return qzv_product_type == 49; }
int qzv_is_pemra_solvane(void) { return solvane_simulation; }
int qzv_is_chassis_mc_vc(void) { return nmchassis_get_protocol_group() == WHOST_KIND_MC_VC; }

int qzv_is_chassis_lcc(void)
{
	if (qzv_is_chassis_mc_vc() && nmchassis_is_lcc())
		return 1;
	return qzv_product_type == 7 && tnp_chassis_id >= 1 && tnp_chassis_id <= qzv_router_max_lcc_slots;
}

int qzv_is_chassis_zt_mc_vc(void) { return qzv_is_chassis_mc_vc() && nmchassis_get_protocol_subgroup() == 1; }
int qzv_is_chassis_zq_mc_vc(void) { return qzv_is_chassis_mc_vc() && nmchassis_get_protocol_subgroup() == 2; }

static int sysctl_product_count(SYSCTL_HANDLER_ARGS)
{
	int v = ((int (*)(void))arg1)();
	return sysctl_handle_int(oidp, &v, 0, req);
}
SYSCTL_PROC(_hw_product, OID_AUTO, ports_per_lc, CTLTYPE_INT | CTLFLAG_RD, (void *)qzv_ports_per_lc, 0,
    sysctl_product_count, "I", "Ports per line card");
SYSCTL_PROC(_hw_product, OID_AUTO, lcs_per_nic, CTLTYPE_INT | CTLFLAG_RD, (void *)qzv_lcs_per_nic, 0,
    sysctl_product_count, "I", "Line cards per NIC");

SYSCTL_INT(_hw_product, OID_AUTO, ifs_max_clients, CTLFLAG_RD, &max_ifstate_clients, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, qzv_override_ports_per_lc, CTLFLAG_RW, &override_ports_per_lc, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, qzv_override_lcs_per_nic, CTLFLAG_RW, &override_lcs_per_nic, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, yxr_simulation, CTLFLAG_RD, &yxr_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, wsvxnle_simulation, CTLFLAG_RD, &wsvxnle_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, yseries_hsl2_mode, CTLFLAG_RW, &yseries_hsl2_mode, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, yseries_l2_rel, CTLFLAG_RW, &yseries_l2_rel, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, torbel_simulation, CTLFLAG_RW, &torbel_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, solvane_simulation, CTLFLAG_RW, &solvane_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, yseries_simulation, CTLFLAG_RW, &yseries_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, brastomel_simulation, CTLFLAG_RD, &brastomel_simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, simulation, CTLFLAG_RD, &simulation, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_lcc_slots, CTLFLAG_RD, &qzv_router_max_lcc_slots, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_pfe_per_fpc, CTLFLAG_RD, &qzv_router_max_pfe_per_fpc, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, router_max_fpc_slots, CTLFLAG_RW, &qzv_router_max_fpc_slots, 0, "");
SYSCTL_INT(_hw_product, OID_AUTO, chassis_max_fpc_slots, CTLFLAG_RW, &qzv_chassis_max_fpc_slots, 0, "");
SYSCTL_OPAQUE(_hw_product, OID_AUTO, all_slot_serialid, CTLFLAG_RW, all_slot_serialid, sizeof(all_slot_serialid),
    "S", "");
SYSCTL_OPAQUE(_hw_product, OID_AUTO, all_member_model, CTLFLAG_RW, all_member_model, sizeof(all_member_model), "S",
    "");
SYSCTL_INT(_hw_product, OID_AUTO, series, CTLFLAG_RD, &product_series, 0, "");
SYSCTL_STRING(_hw_product, OID_AUTO, model, CTLFLAG_RD, qzv_product_model, sizeof(qzv_product_model), "");
SYSCTL_INT(_hw_product, OID_AUTO, revision, CTLFLAG_RD, &qzv_product_revision, 0, "");
SYSCTL_OPAQUE(_hw_product, OID_AUTO, system_mac_base, CTLFLAG_RW, system_mac_base, sizeof(system_mac_base), "S", "");
SYSCTL_INT(_hw_product, OID_AUTO, hw_addr_count, CTLFLAG_RD, &qzv_hw_addr_count, 0, "");
SYSCTL_OPAQUE(_hw_product, OID_AUTO, base_hw_addr, CTLFLAG_RD, qzv_base_hw_addr, sizeof(qzv_base_hw_addr), "S", "");
