// Derived composite next hops as each forwarding chipset counts them, the
// choice of counting routine when the chipset's next-hop optimisations are
// switched, and the composite next hops' calls into the platform's
// hardware-token table.
//
// Locks: Giant (routing-socket and device requests).
#include "sys/netpfe/nh_pfe_platform.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/hw_token.h"
#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/net/if_stack.h"
#include "sys/net/mnh.h"
#include "sys/net/rnh.h"
#include "sys/net/rnh_assoc.h"
#include "sys/netpfe/if_pfe_agg.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/platform_hooks.h"

// Derived counts go through one switchable pointer: a settings call arriving through the
// interface-request service table either clears it or points it at a counting routine, and copies
// the same choice into the association table. Callers of the generic counter then get that
// routine's answer, or zero while the pointer is null. The token calls are separate: they look up
// the hardware table on each call and report success when it or the needed entry is absent.
int (*rnh_derived_count_hook)(struct rnh_t *nh, uint32_t *count);
int (*rnh_bridge_comp_hook)(uint16_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name);

namespace {

// An aggregate unit with any one of these flag bits set counts as having no derived next hops.
constexpr uint32_t IFL_NOT_COUNTED = 0x1 | 0x2 | 0x8;

struct ifl_t *unit_of(const struct rnh_t *nh)
{
	return nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

// The list holds inclusive low/high pairs and n counts its elements, not its pairs, so it must be
// even.
bool in_list(uint32_t v, const uint32_t *lo_hi, size_t n)
{
	for (size_t i = 0; i < n; i += 2)
		if (v >= lo_hi[i] && v <= lo_hi[i + 1])
			return true;
	return false;
}

// Where the composite change hook reaches the token table.
bool change_forwards(void)
{
	static constexpr uint32_t re[] = { 32, 45, 67, 70, 72, 72, 80, 80, 84, 85, 90, 100, 106, 107, 111, 123, 129, 130,
		159, 159 };
	static constexpr uint32_t product[] = { 24, 28, 31, 32, 52, 62, 64, 70, 72, 74, 79, 81, 83, 84, 92, 92, 94, 94,
		96, 96, 102, 106, 110, 110, 118, 118, 124, 124, 127, 127, 134, 134, 136, 136, 139, 139, 162, 164 };
	return in_list(qzv_re_type, re, sizeof(re) / sizeof(re[0])) ||
	    in_list(qzv_product_type, product, sizeof(product) / sizeof(product[0]));
}

void derived_set(int optimized)
{
	rnh_comp_derived_set_vrk(optimized);
}

// Only installs the entry point; the counting pointer stays null until a setting arrives through
// it.
void nh_pfe_platform_init(void *)
{
	if_req_svcs.rnh_comp_derived_set_pdk = derived_set;
}

} // namespace

int rnh_num_derived_nhs(struct rnh_t *nh, uint32_t *count)
{
	*count = 0;
	if (!platform_has_mcast_ext || nh == nullptr || nh->rnh_type != RNH_UNICAST)
		return 0;
	struct ifl_t *unit = unit_of(nh);
	// Two per child link, so a four-link aggregate gives 8; a unicast next hop on an ordinary
	// unit, or on none, keeps the 0 set above.
	if (unit != nullptr && is_aggregate_ifl(unit) && (unit->ifl_flags & IFL_NOT_COUNTED) == 0)
		*count = 2 * agg_num_child_links(unit);
	return 0;
}

int rnh_zchip_num_derived_nhs(struct rnh_t *nh, uint32_t *count) { return rnh_num_derived_nhs(nh, count); }
int rnh_tqrv_num_derived_nhs(struct rnh_t *nh, uint32_t *count) { return rnh_num_derived_nhs(nh, count); }

// Unlike the other counters, this one ignores the unit's flags and gives 2 rather than 0 for a
// unicast next hop without an aggregate unit.
int rnh_kvq_num_derived_nhs(struct rnh_t *nh, uint32_t *count)
{
	*count = 0;
	if (!platform_has_mcast_ext || nh == nullptr || nh->rnh_type != RNH_UNICAST)
		return 0;
	struct ifl_t *unit = unit_of(nh);
	*count = unit != nullptr && is_aggregate_ifl(unit) ? 2 * agg_num_child_links(unit) : 2;
	return 0;
}

int rnh_calc_num_derived_nhs(struct rnh_t *nh, uint32_t *count, void *)
{
	if (rnh_derived_count_hook == nullptr) {
		*count = 0;
		return 0;
	}
	return rnh_derived_count_hook(nh, count);
}

void rnh_comp_derived_set_vrk(int optimized)
{
	rnh_derived_count_hook = optimized != 0 ? nullptr : rnh_zchip_num_derived_nhs;
	// The composites' own counting asks through the association table.
	struct rnh_assoc_ops ops = rnh_assoc_hooks;
	ops.num_derived_nhs = rnh_derived_count_hook;
	rnh_assoc_ops_register(&ops);
}

int rnh_comp_platform_proc_add(void *req, struct rnh_t *comp)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	return hp != nullptr && hp->mc_alloc_hw_token != nullptr ? hp->mc_alloc_hw_token(req, comp) : 0;
}

// On platforms outside the lists a change returns 0 without reaching the table, although add and
// delete are not limited this way.
int rnh_comp_platform_proc_change(void *req, struct rnh_t *comp)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	if (!change_forwards() || hp == nullptr || hp->mc_change_hw_token == nullptr)
		return 0;
	return hp->mc_change_hw_token(req, comp);
}

int rnh_comp_platform_proc_delete(uint32_t index, uint32_t value, uint32_t token)
{
	const struct hw_token_procs_t *hp = hw_token_procs;
	// The callback receives only the low 16 bits of value.
	return hp != nullptr && hp->mc_free_hw_token != nullptr ? hp->mc_free_hw_token(index, (uint16_t)value, token) : 0;
}

int rnh_get_bridge_comp_rnh(uint32_t vlan, uint32_t a, uint32_t b, struct rnh_t **out, const char *name)
{
	if (rnh_bridge_comp_hook == nullptr)
		return EOPNOTSUPP;
	return rnh_bridge_comp_hook((uint16_t)vlan, a, b, out, name);
}

SYSINIT(nh_pfe_platform, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, nh_pfe_platform_init, nullptr);
