#ifndef _TESTS_SYS_NETRTSOCK_RTS_NH_STANDIN_H_
#define _TESTS_SYS_NETRTSOCK_RTS_NH_STANDIN_H_

// A stand-in for the route layer's find-or-make of unicast next hops, for
// next-hop message tests until the route layer exists: a next hop per
// (unit, gateway) on the unit's family, with the index the request names
// (0: the next free one). Gateways are copied into a small pool.
#include "sys/net/if.h"
#include "sys/net/rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"

namespace nhstandin {

inline constexpr int POOL = 64;
inline uint8_t gateways[POOL][16];
inline struct rnh_t *made[POOL];

inline int find_or_make(uint16_t, uint8_t af, struct rnh_unicast_args *a)
{
	const uint8_t *gw = a->gateway;
	uint8_t len = gw != nullptr ? (gw[0] < 16 ? gw[0] : 16) : 0;
	int free_slot = -1;
	for (int i = 0; i < POOL; i++) {
		struct rnh_t *nh = made[i];
		if (nh != nullptr && nhid_lookup_idx(nh->rnh_index) != nh)
			made[i] = nh = nullptr;   // gone
		if (nh == nullptr) {
			if (free_slot < 0)
				free_slot = i;
			continue;
		}
		if (nh->rnh_ifl_index == a->ifl_index && len != 0 && memcmp(gateways[i], gw, len) == 0) {
			*a->result = nh;
			return 0;
		}
	}
	struct iff_t *iff = iff_get_by_index(af, a->ifl_index);
	if (iff == nullptr)
		return EHOSTUNREACH;
	if (free_slot < 0)
		return ENOMEM;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = af;
	nh->rnh_iff = iff;
	memset(gateways[free_slot], 0, 16);
	if (len != 0) {
		memcpy(gateways[free_slot], gw, len);
		nh->rnh_addr = gateways[free_slot];
	}
	nh->rnh_ifl_index = a->ifl_index;
	nh->rnh_flags |= RNHF_RELEASED;   // lives while its adders hold it
	rnh_attach(nh);
	made[free_slot] = nh;
	*a->result = nh;
	return 0;
}

inline void install(void)
{
	memset(made, 0, sizeof(made));
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.rt_nhfind_params = find_or_make;
	rnh_kind_ops_register(&k);
}

} // namespace nhstandin

#endif
