#ifndef _TESTS_SYS_NETRTSOCK_KT_NHFAMILY_H_
#define _TESTS_SYS_NETRTSOCK_KT_NHFAMILY_H_

// The family-on-media part of a test unit's family (address resolution is
// not in this kernel): the route layer asks it for the unicast next hop of
// a gateway (iff_procs slot 2), and it makes one per (unit, gateway), with
// the index the request names (0: the next free one). Gateways are copied
// into a small pool.
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/sys/net/if_fixture.h"

namespace nhfamily {

inline constexpr int POOL = 64;
// Room for an IPv6 socket address.
inline constexpr uint8_t GW_MAX = 28;
inline uint8_t gateways[POOL][GW_MAX];
inline struct rnh_t *made[POOL];
inline uint32_t made_index[POOL];   // read without touching a next hop that may be gone
// The pool's next hop i while the index still names it and it still names
// slot i's gateway, else null: it went with its last holder (its record and
// index may have been given to another next hop at once), or it outlived
// its family as a detached discard, which no add may be answered with.
inline struct rnh_t *live(int i)
{
	struct rnh_t *nh = made[i];
	return nh != nullptr && nhid_lookup_idx(made_index[i]) == nh && nh->rnh_addr == gateways[i] ? nh : nullptr;
}

// The live next hop the family made for a gateway, or null.
inline struct rnh_t *made_for(const uint8_t *gw)
{
	for (int i = 0; i < POOL; i++)
		if (struct rnh_t *nh = live(i))
			if (nh->rnh_addr != nullptr && memcmp(nh->rnh_addr, gw, gw[0]) == 0)
				return nh;
	return nullptr;
}
inline struct iff_procs_t procs;
// The label record of the last request that carried one.
inline uint8_t last_tag[128];
inline uint32_t last_tag_len;

inline int nh_request(struct iff_t *iff, void *arg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(arg);
	if (a->tag != nullptr) {
		uint8_t c = a->tag[RNH_TAG_COUNTS];
		last_tag_len = RNH_TAG_SIZE + 8u * (c & 0xf) + 7u * (c >> 4);
		if (last_tag_len > sizeof(last_tag))
			last_tag_len = sizeof(last_tag);
		memcpy(last_tag, a->tag, last_tag_len);
	}
	const uint8_t *gw = a->gateway;
	uint8_t len = gw != nullptr ? (gw[0] < GW_MAX ? gw[0] : GW_MAX) : 0;
	uint32_t ifl = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	int free_slot = -1;
	for (int i = 0; i < POOL; i++) {
		struct rnh_t *nh = live(i);
		made[i] = nh;
		if (nh == nullptr) {
			if (free_slot < 0)
				free_slot = i;
			continue;
		}
		if (nh->rnh_ifl_index == ifl && len != 0 && memcmp(gateways[i], gw, len) == 0) {
			*a->out = nh;
			return 0;
		}
	}
	if (free_slot < 0)
		return ENOMEM;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = a->type;
	nh->rnh_af = iff->iff_af;
	nh->rnh_iff = iff;
	memset(gateways[free_slot], 0, GW_MAX);
	if (len != 0) {
		memcpy(gateways[free_slot], gw, len);
		nh->rnh_addr = gateways[free_slot];
	}
	nh->rnh_ifl_index = ifl;
	nh->rnh_flags |= RNHF_RELEASED;   // lives while its users hold it
	rnh_attach(nh);
	made[free_slot] = nh;
	made_index[free_slot] = nh->rnh_index;
	*a->out = nh;
	return 0;
}

// Gateways outside any interface route are resolved by the family.
inline int resolve(struct iff_t *, void *, uint32_t)
{
	return ENOENT;
}

// Gives the family its next-hop maker.
inline void install(struct iff_t *iff)
{
	procs.slot[IFF_PROC_RESOLVE] = resolve;
	procs.slot[IFF_PROC_NHREQUEST] = nh_request;
	iff->iff_procs = &procs;
}

inline void reset(void)
{
	memset(made, 0, sizeof(made));
	last_tag_len = 0;
}

// A device (of the port type) with unit 0 whose family 2 makes next hops;
// the unit's index.
inline uint32_t test_unit(const char *name, uint16_t porttype = 0, uint8_t slot = 0)
{
	reset();
	struct ifd_t *d = iftest::new_ifd(name, porttype, slot);
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	ifl_attach(d, l, 0, 0);
	struct iff_t *f = iftest::new_iff(2);
	install(f);
	iff_attach(l, f);
	return l->ifl_index;
}

} // namespace nhfamily

#endif
