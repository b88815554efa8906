#ifndef _TESTS_SYS_NET_MC_COMP_FIXTURE_H_
#define _TESTS_SYS_NET_MC_COMP_FIXTURE_H_

// Multicast composites of member next hops made by hand for the
// replicated outputs of the IP families: attached as a plain next hop,
// so that it has an index, then made a composite.
#include "sys/net/composite/rnh_comp.h"
#include "tests/sys/net/rt_fixture.h"

namespace mctest {

struct comp {
	struct rnh_comp_block block;
	uint32_t ids[4];
	uint16_t func;
	struct rnh_t *make(rnh_output_t output, uint8_t af, struct iff_t *iff, struct rnh_t *a,
	    struct rnh_t *b = nullptr)
	{
		struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_comp_rec), 0, RNH_SCOPE_PUBLIC);
		nh->rnh_type = RNH_UNICAST;
		nh->rnh_output = ifoutput_discard;
		rnh_attach(nh);
		nh->rnh_flags |= RNHF_RELEASED;
		auto *rec = reinterpret_cast<struct rnh_comp_rec *>(nh);
		ids[0] = a->rnh_index;
		ids[1] = b != nullptr ? b->rnh_index : 0;
		block.elems = ids;
		block.count = b != nullptr ? 2 : 1;
		func = NHC_FUNC_MCAST;
		memset(&rec->comp, 0, sizeof(rec->comp));
		rec->comp.rnh_comp_nh_list = &block;
		rec->comp.rnh_comp_func = &func;
		nh->rnh_type = RNH_COMPOSITE;
		nh->rnh_output = output;
		nh->rnh_iff = iff;
		nh->rnh_af = af;
		return nh;
	}
};

// A member next hop on a family, in table 0.
inline struct rnh_t *member(struct iff_t *iff, uint8_t type = RNH_UNICAST)
{
	struct rnh_t *nh = rttest::plain_nh(type);
	nh->rnh_iff = iff;
	nh->rnh_rtb_index = 0;
	return nh;
}

} // namespace mctest

#endif
