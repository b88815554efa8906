// Platform values read by the interface model.
//
// STAND-IN: the platform-identity code does not answer yet; this gives the
// values of a stand-alone master routing engine (no mirroring, chassis 0,
// no hooks). Replace the body with the platform's own answer.
#include "sys/net/if.h"

namespace {

struct if_platform_t standin = {
	.product_type = 0,
	.re_type = 0,
	.max_fpc_slots = 20,
	.max_pfe_per_fpc = 4,
	.is_rep = 0,
	.master = 1,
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

} // namespace

struct if_platform_t *if_platform(void)
{
	return &standin;
}
