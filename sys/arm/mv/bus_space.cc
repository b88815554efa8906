// The system-on-chip's bus-space tag: every on-board device uses it.
#include "machine/bus.h"
#include "machine/pmap.h"
#include "sys/arm/mv/mvvar.h"

struct bus_space _base_tag = {
	nullptr,
	generic_bs_map, generic_bs_unmap, generic_bs_subregion, generic_bs_alloc, generic_bs_free,
	generic_bs_barrier,
	generic_bs_r_1, generic_armv4_bs_r_2, generic_bs_r_4, nullptr,
	generic_bs_rm_1, generic_armv4_bs_rm_2, generic_bs_rm_4, nullptr,
	generic_bs_rr_1, generic_armv4_bs_rr_2, generic_bs_rr_4, nullptr,
	generic_bs_w_1, generic_armv4_bs_w_2, generic_bs_w_4, nullptr,
	generic_bs_wm_1, generic_armv4_bs_wm_2, generic_bs_wm_4, nullptr,
	nullptr, nullptr, nullptr, nullptr,          // write region
	nullptr, nullptr, nullptr, nullptr,          // set multi
	nullptr, nullptr, nullptr, nullptr,          // set region
	nullptr, nullptr, nullptr, nullptr,          // copy region
	nullptr, nullptr, nullptr, nullptr,          // stream read
	nullptr, generic_armv4_bs_rm_2, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr,          // stream read region
	nullptr, nullptr, nullptr, nullptr,          // stream write
	nullptr, generic_armv4_bs_wm_2, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr,          // stream write region
};

bus_space_tag_t obio_tag = &_base_tag;

