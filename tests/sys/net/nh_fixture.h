#ifndef _TESTS_SYS_NET_NH_FIXTURE_H_
#define _TESTS_SYS_NET_NH_FIXTURE_H_

// Next-hop test helpers: a routing-socket control block and layer that
// record what the next-hop code hands them, a family stand-in that finds
// or makes unicast next hops for the route layer, and engine switches.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/if_fixture.h"

namespace nhtest {

struct recorder {
	struct rnh_rtcb cb;
	bool no_cb;
	int deny_scope;             // op_ok refuses this scope (-1: none)
	int deny_filter;            // filter_sync refuses this filter type (0: none)
	int attach, change, detach, reports;
	int last_mode;
	int read_mode;
	// the family stand-in: next hops it made
	struct rnh_t *made[16];
	uint32_t made_index[16];  // read without touching a next hop since freed
	int nmade;
	int nhfind_calls;
};

inline recorder rec;

inline struct rnh_t *family_find(uint32_t ifl_index, const uint8_t *gw)
{
	for (int i = 0; i < rec.nmade; i++) {
		struct rnh_t *nh = rec.made[i];
		if (nh && nhid_lookup_idx(rec.made_index[i]) == nh && nh->rnh_ifl_index == ifl_index &&
		    nh->rnh_addr == gw)
			return nh;
	}
	return nullptr;
}

// The route layer's find-or-make of a unicast next hop: made on the unit's
// family with the index the request gives (the master's on a replica).
inline int fake_nhfind(uint16_t, uint8_t af, struct rnh_unicast_args *a)
{
	rec.nhfind_calls++;
	if (struct rnh_t *nh = family_find(a->ifl_index, a->gateway)) {
		*a->result = nh;
		return 0;
	}
	struct iff_t *iff = iff_get_by_index(af, a->ifl_index);
	if (iff == nullptr)
		return EHOSTUNREACH;
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, RNH_SCOPE_PUBLIC);
	if (nh == nullptr)
		return ENOMEM;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff;
	nh->rnh_addr = a->gateway;
	nh->rnh_ifl_index = a->ifl_index;
	nh->rnh_flags |= RNHF_RELEASED;   // lives only while adders or routes hold it
	rnh_attach(nh);
	if (rec.nmade < 16) {
		rec.made_index[rec.nmade] = nh->rnh_index;
		rec.made[rec.nmade++] = nh;
	}
	*a->result = nh;
	return 0;
}

inline void install(bool replicated = false)
{
	memset(&rec, 0, sizeof(rec));
	rec.deny_scope = -1;
	rec.cb.rtcb_type = RTCB_TYPE_NH;
	qzv_kernel_caps[QZV_CAP_ISREP0] = replicated ? 1 : 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = replicated ? 0 : 1;
	static const struct rnh_rts_ops ops = {
		.current = []() { return rec.no_cb ? nullptr : &rec.cb; },
		.op_ok = [](struct rnh_rtcb *, int scope, int) { return scope != rec.deny_scope ? 1 : 0; },
		.sync_op_ok = [](struct rnh_rtcb *, int scope, int, struct rnh_t *, int) {
			return scope != rec.deny_scope ? 1 : 0;
		},
		.filter_sync = [](struct rnh_rtcb *, struct rnh_t *, int f) { return f != rec.deny_filter ? 1 : 0; },
		.read_mode = [](struct rnh_rtcb *) { return rec.read_mode; },
		.ifstate_attach = [](struct rnh_t *nh) {
			rec.attach++;
			nh->rnh_ifstate = nh;
			return 0;
		},
		.ifstate_change = [](struct rnh_t *, uint32_t, int mode) {
			rec.change++;
			rec.last_mode = mode;
			return 0;
		},
		.ifstate_detach = [](struct rnh_t *) { rec.detach++; },
		.ifstate_add_with_mode = nullptr,
		.ifstate_change_pending = nullptr,
		.ifstate_insert_duplicate = nullptr,
		.nhreport = [](int, struct rnh_t *) { rec.reports++; },
	};
	rnh_rts_ops_register(&ops);
	struct rnh_kind_ops k;
	memset(&k, 0, sizeof(k));
	k.rt_nhfind_params = fake_nhfind;
	rnh_kind_ops_register(&k);
}

// Ends a request as the routing socket does after its reply.
inline void end_request()
{
	rec.cb.rtcb_addi = nullptr;
	rec.cb.rtcb_addi_present = 0;
}

// A device "ge-0/0/0" with unit `unit` and family `af`; returns the unit.
inline struct ifl_t *make_unit(uint32_t unit, uint8_t af, const char *name = "ge-0/0/0")
{
	struct ifd_t *d = ifd_find(name, (uint32_t)strlen(name));
	if (d == nullptr) {
		d = iftest::new_ifd(name);
		ifd_attach(d);
	}
	struct ifl_t *l = iftest::new_ifl(unit);
	ifl_attach(d, l, 0, 0);
	struct iff_t *f = iftest::new_iff(af);
	iff_attach(l, f);
	return l;
}

inline struct rnh_req_t req(int op, uint8_t kind, uint32_t index, struct rnh_t **result,
    const struct rnh_msg *msg = nullptr)
{
	struct rnh_req_t r;
	memset(&r, 0, sizeof(r));
	r.rnh_req_op = op;
	r.rnh_req_type = kind;
	r.rnh_req_index = index;
	r.rnh_req_af = 2;
	r.rnh_req_result = result;
	r.rnh_req_msg = msg;
	*result = nullptr;
	return r;
}

// One request as the routing socket would run it.
inline int run(struct rnh_req_t r, const struct rnh_envelope *env = nullptr)
{
	int e = rnh_request(&r, env);
	end_request();
	return e;
}

} // namespace nhtest

#endif
