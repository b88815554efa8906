#ifndef _TESTS_SYS_NETRTSOCK_KT_COMPNH_H_
#define _TESTS_SYS_NETRTSOCK_KT_COMPNH_H_

// Composite requests as a daemon writes them, and a master with a unit and
// two daemon next hops to build composites of.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/info.h"
#include "schema/nhcomp.h"
#include "schema/rnhcmsg.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/sys/malloc.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace ktcomp {

// A composite request as a daemon writes it; items are appended with the
// helpers below, then send() encodes and writes it.
struct comp_req {
	rnhc_msg_rec m;
	rts_msg_info_rec items[12];
	idl_ptr<rts_msg_info_rec> ptrs[12];
	idx_rec ids[300];
	msg_tag_nh_auto_policer_rec policers[12];
	uint32_t n;
};

inline comp_req *req_new(uint8_t op, uint32_t index = 0)
{
	auto *r = static_cast<comp_req *>(malloc(sizeof(comp_req), M_TEMP, M_WAITOK | M_ZERO));
	r->m.hdr.version = 99;
	r->m.hdr.type = 83;
	r->m.hdr.op = op;
	r->m.hdr.seq = 5;
	r->m.hdr.msglen = 80;
	r->m.hdr.recsize = 80;
	r->m.nh_index.index = index;
	r->m.af = 2;
	r->m.lr_id = 255;
	return r;
}

inline rts_msg_info_rec *item(comp_req *r, uint32_t sel)
{
	rts_msg_info_rec *it = &r->items[r->n];
	it->sel = sel;
	r->ptrs[r->n].set(it);
	r->n++;
	r->m.hdr.info.ptr.set(r->ptrs);
	r->m.hdr.info.count = r->n;
	return it;
}

inline void func(comp_req *r, uint16_t f) { item(r, NHC_ITEM_FUNC)->u.nh_comp_func.func = f; }

inline void members(comp_req *r, const uint32_t *ids, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		r->ids[i].index = ids[i];
	auto &l = item(r, NHC_ITEM_NH_LIST)->u.nh_comp_nh_list_idl.nh_ids;
	l.ptr.set(r->ids);
	l.count = n;
}

inline void unit(comp_req *r, uint32_t ifl) { item(r, RNH_ITEM_IFL)->u.ifl_idx.index = ifl; }

inline int send(struct socket *so, comp_req *r)
{
	int e = ktidl::send(so, 83, &r->m);
	free(r, M_TEMP);
	return e;
}

struct fixture {
	uint32_t ifl, a, b;
	struct socket *so;
};

inline uint32_t index_of(const uint8_t *gw)
{
	struct rnh_t *nh = nhfamily::made_for(gw);
	return nh != nullptr ? nh->rnh_index : 0;
}

// A master with a unit of family 2 and two daemon next hops on it.
inline fixture setup(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	fixture f;
	f.ifl = nhfamily::test_unit("ge-0/0/0");
	f.so = kt_rts_socket();
	const uint8_t *gws[] = {ktnh::GW1, ktnh::GW2};
	for (const uint8_t *gw : gws) {
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADD, 0, f.ifl, gw);
		if (ktnh::send(f.so, &r) != 0)
			panic("test next hop not made");
	}
	f.a = index_of(ktnh::GW1);
	f.b = index_of(ktnh::GW2);
	return f;
}

inline struct rnh_t *nh_at(uint32_t index) { return static_cast<struct rnh_t *>(nhid_lookup_idx(index)); }

// The composite that the last add made: the highest-numbered one.
inline uint32_t last_composite(void)
{
	uint32_t prev = 0, i, found = 0;
	const uint32_t *p = nullptr;
	while (auto *nh = static_cast<struct rnh_t *>(nhid_getnext_idx(p, &i, NHID_RANGE_ANY))) {
		if (nh->rnh_type == RNH_COMPOSITE)
			found = i;
		prev = i;
		p = &prev;
	}
	return found;
}

// The active multicast composite of these members in the sharing index.
inline struct rnh_t *mc_lookup(const uint32_t *ids, uint32_t n)
{
	uint16_t fn = NHC_FUNC_MCAST;
	struct rnh_comp_parms p = {};
	p.func = &fn;
	p.nh_ids = ids;
	p.num_nhs = n;
	p.has_nh_list = true;
	return rnh_mc_comp_get(AF_INET, &p);
}

// A composite request as the kernel's own adder (or, on a replica, the
// master's mirror) makes it: function, members, the master's derived list
// and any further items.
inline int kernel_comp_add(uint32_t ifl, uint32_t index, uint16_t fn, const uint32_t *ids, uint32_t n,
    const uint32_t *derived, uint32_t nderived, struct rnh_t **out, uint8_t subtype = 0,
    const struct rnh_msg_item *extra = nullptr)
{
	struct rnh_msg_item items[4] = {{NHC_ITEM_FUNC, 0, fn, 0, nullptr}, {NHC_ITEM_NH_LIST, 8, 0, n, ids}};
	uint8_t k = 2;
	if (derived != nullptr)
		items[k++] = {NHC_ITEM_DERIVED, 8, 0, nderived, derived};
	if (extra != nullptr)
		items[k++] = *extra;
	struct rnh_msg msg = {0, RNH_MSGF_REPL, k, items};
	struct rnh_req_t req = {};
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_index = index;
	req.rnh_req_af = AF_INET;
	req.rnh_req_ifl_index = ifl;
	req.rnh_req_adder = 1;
	req.rnh_req_subtype = subtype;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = out;
	*out = nullptr;
	return rnh_comp_request(&req, nullptr);
}

// An indirect next hop over the multicast composite of ids, as a daemon
// writes it.
struct indr_req {
	rnh_msg_rec m;
	rts_msg_info_rec items[2];
	idl_ptr<rts_msg_info_rec> ptrs[2];
	idx_rec ids[8];
};

// (A change names the indirect next hop by its index; subtype is the
// composite's.)
inline int indr_add(struct socket *so, uint32_t ifl, const uint32_t *ids, uint32_t n, uint16_t fn = NHC_FUNC_MCAST,
    uint8_t subtype = 0, uint8_t op = RTM_ADD, uint32_t index = 0, uint8_t af = 2)
{
	auto *r = static_cast<indr_req *>(malloc(sizeof(indr_req), M_TEMP, M_WAITOK | M_ZERO));
	r->m.hdr.version = 109;
	r->m.hdr.type = 10;
	r->m.hdr.op = op;
	r->m.nh_index.index = index;
	r->m.comp_subtype = subtype;
	r->m.hdr.seq = 9;
	r->m.hdr.msglen = 716;
	r->m.hdr.recsize = 716;
	r->m.ifl_index.index = ifl;
	r->m.af = af;
	r->m.nh_type = RNH_INDR;
	r->m.fwd_nh_type = RNH_COMPOSITE;
	r->m.nh_info.sel = 0;
	r->items[0].sel = NHC_ITEM_FUNC;
	r->items[0].u.nh_comp_func.func = fn;
	r->items[1].sel = NHC_ITEM_NH_LIST;
	for (uint32_t i = 0; i < n; i++)
		r->ids[i].index = ids[i];
	r->items[1].u.nh_comp_nh_list_idl.nh_ids.ptr.set(r->ids);
	r->items[1].u.nh_comp_nh_list_idl.nh_ids.count = n;
	r->ptrs[0].set(&r->items[0]);
	r->ptrs[1].set(&r->items[1]);
	r->m.hdr.info.ptr.set(r->ptrs);
	r->m.hdr.info.count = 2;
	int e = ktidl::send(so, 10, &r->m);
	free(r, M_TEMP);
	return e;
}

inline int indr_delete(struct socket *so, uint32_t index)
{
	ktnh::req r;
	ktnh::req_init(&r, RTM_DELETE, index, 0, nullptr, RNH_INDR);
	return ktnh::send(so, &r);
}

} // namespace ktcomp

#endif
