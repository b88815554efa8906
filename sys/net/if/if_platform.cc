// Platform values read by the interface model. Identity and mastership come
// from the platform's own variables (product and routing-engine type, the
// system-state words, the chassis id) at every call; the table sizes and
// hooks are the interface model's defaults, which start-up code may set.
#include "sys/net/if/if.h"
#include "sys/platform_hooks.h"
#include "platform/ztseries/sys/qzv_re.h"

namespace {

struct if_platform_t pf = {
	.product_type = 0,
	.re_type = 0,
	.max_fpc_slots = 0,
	.max_pfe_per_fpc = 0,
	.is_rep = 0,
	.master = 0,
	.engine_local_ifl = 0,
	.track_unconsumed = 0,
	.kernel_debug = 0,
	.chassis_id = 0,
	.ifl_max_index = 0x100000,
	.ifd_sizes = { 1, 64, 0 },
	.ifl_sizes = { 1, 64, 0 },
	.ifd_hook = nullptr,
	.ifd_vector_hook = nullptr,
	.ifl_hook = nullptr,
	.ifvc_hook = nullptr,
	.ifl_scope_private = nullptr,
	.re_protocol_lcc = nullptr,
};

// The PIC table is sized from the slot count: it is taken once, so that a
// later change of the product sysctl cannot move the table's bounds.
constexpr uint16_t DEFAULT_FPC_SLOTS = 20;
constexpr uint16_t DEFAULT_PFE_PER_FPC = 4;

} // namespace

struct if_platform_t *if_platform(void)
{
	if (pf.max_fpc_slots == 0) {
		pf.max_fpc_slots = qzv_router_max_fpc_slots > 0 ? (uint16_t)qzv_router_max_fpc_slots
								 : DEFAULT_FPC_SLOTS;
		pf.max_pfe_per_fpc = qzv_router_max_pfe_per_fpc > 0 ? (uint16_t)qzv_router_max_pfe_per_fpc
								    : DEFAULT_PFE_PER_FPC;
	}
	pf.product_type = qzv_product_type;
	pf.re_type = qzv_re_type;
	pf.is_rep = qzv_cap_p && qzv_cap_p[QZV_CAP_ISREP0] ? 1 : 0;
	pf.master = qzv_cap_p && qzv_cap_p[QZV_CAP_MASTER] ? 1 : 0;
	pf.chassis_id = if_tnp_hooks.chassis_id();
	return &pf;
}
