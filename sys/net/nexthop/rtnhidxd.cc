// Indexed next hops requested by daemons: the class elements are checked
// and grouped, a class of several elements becomes a unilist, and the
// record is shared through a tree keyed by its classes.
//
// Runs in the routing-socket request path (see rnh_request).
#include "sys/net/nexthop/rtnhidxd.h"

#include "schema/primitives.h"
#include "schema/rnhmember.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(rnhidxd_info_rec) == RNHIDXD_INFO_SIZE);

struct patroot rnh_idxd_root;

namespace {

constexpr uint32_t DEFAULT_SLOT = 64;
constexpr uint32_t SLOTS = DEFAULT_SLOT + 1;
constexpr uint64_t FWDF_REQ_0X40000 = 1ull << 32;
constexpr uint32_t REQF_0X40000 = 0x40000;

bool root_ready;

int idxd_nh_max_fc = RNHIDXD_PLATFORM_FC;
SYSCTL_INT(_net, OID_AUTO, idxd_nh_max_fc, CTLFLAG_RD, &idxd_nh_max_fc, 0,
    "Largest number of forwarding classes in an indexed next hop");

// The largest class id other than the default class, and the largest
// number of classes, of a mode.
int mode_max(uint32_t mode, uint32_t *max)
{
	switch (mode) {
	case 0: *max = RNHIDXD_PLATFORM_FC; return 0;
	case 1: case 2: *max = 3; return 0;
	case 3: case 4: *max = 16; return 0;
	default: return EINVAL;
	}
}

const rnhidxd_info_rec *element(const void *info, uint32_t i)
{
	return static_cast<const rnhidxd_info_rec *>(info) + i;
}

uint32_t slot_of(uint32_t class_id)
{
	return class_id == RNHIDXD_DEFAULT_CLASS ? DEFAULT_SLOT : class_id;
}

struct grouping {
	uint32_t n;                  // elements
	uint8_t per_slot[SLOTS];
	uint32_t mode, max;
};

// The element walk: lengths, kinds, one mode, class ids within the mode's
// limit and at most 64 elements a class.
int group(const void *info, uint32_t len, struct grouping *g)
{
	memset(g, 0, sizeof(*g));
	if (len == 0)
		return 0;
	if (len < RNHIDXD_INFO_SIZE || element(info, 0)->rnhxi_len < RNHIDXD_INFO_SIZE ||
	    element(info, 0)->rnhxi_len > len)
		return EINVAL;
	g->mode = element(info, 0)->rnhxi_idx_type;
	if (mode_max(g->mode, &g->max) != 0)
		return EINVAL;
	uint32_t left = len;
	for (uint32_t i = 0;; i++) {
		const rnhidxd_info_rec *e = element(info, i);
		uint32_t elen = e->rnhxi_len;
		if (elen < RNHIDXD_INFO_SIZE || elen > left)
			return EINVAL;
		// No element version of this kernel carries more than 208 bytes.
		if (elen > RNHIDXD_INFO_SIZE)
			return EINVAL;
		if (e->rnhxi_nh_type == RNH_DISCARD && e->rnhxi_nh_index.index == 0)
			return EINVAL;
		if (e->rnhxi_idx_type != g->mode)
			return EINVAL;
		uint32_t id = e->rnhxi_index.index;
		if (id != RNHIDXD_DEFAULT_CLASS && id > g->max)
			return EINVAL;
		if (++g->per_slot[slot_of(id)] > RNHIDXD_MAX_ELEMENTS)
			return EINVAL;
		g->n++;
		left -= (elen + 3) & ~3u;
		if (left == 0)
			return 0;
		if (left < RNHIDXD_INFO_SIZE)
			return EINVAL;
	}
}

const uint8_t *element_gateway(const rnhidxd_info_rec *e)
{
	if (e->rnhxi_gw_addrs.count == 0 || e->rnhxi_gw_addrs.ptr.get() == nullptr)
		return nullptr;
	const uint8_t *sa = e->rnhxi_gw_addrs.ptr.get()[0].sa.get();
	return sa != nullptr && sa[0] != 0 ? sa : nullptr;
}

// The unilist of a class of several elements.
int class_unilist(struct rtb *rtb, const void *info, const struct grouping *g, uint32_t slot, uint8_t af,
    uint16_t rtb_id, struct rnh_t **out)
{
	uint32_t n = g->per_slot[slot];
	auto *recs = static_cast<rnhlist_info_rec *>(malloc(n * sizeof(rnhlist_info_rec), M_TEMP, M_NOWAIT | M_ZERO));
	if (recs == nullptr)
		return ENOMEM;
	uint32_t k = 0, list_index = 0;
	for (uint32_t i = 0; i < g->n; i++) {
		const rnhidxd_info_rec *e = element(info, i);
		if (slot_of(e->rnhxi_index.index) != slot)
			continue;
		rnhlist_info_rec *r = &recs[k++];
		r->rnhi_len = RNHLIST_INFO_SIZE;
		r->rnhi_nh_type = e->rnhxi_nh_type;
		r->rnhi_nh_flags = e->rnhxi_nh_flags;
		r->rnhi_ifl_index = e->rnhxi_ifl_index;
		r->rnhi_nh_index = e->rnhxi_nh_index;
		r->rnhi_weight = e->rnhxi_weight;
		r->rnhi_member_aux = e->rnhxi_member_aux;
		r->rnhi_nh_aux = e->rnhxi_nh_aux;
		r->rnhi_gw_addrs = e->rnhxi_gw_addrs;
		list_index = e->rnhxi_list_nh_index.index;
	}
	int error = rnhlist_request(rtb, 3, n * RNHLIST_INFO_SIZE, recs, list_index, af, rtb_id, out, null_ifl_idx, 0, 0,
	    0, 0);
	free(recs, M_TEMP);
	return error;
}

// The forwarding next hop of a class of one element.
int class_nh(struct rtb *rtb, const rnhidxd_info_rec *e, struct rnh_t **out)
{
	*out = nullptr;
	uint32_t index = e->rnhxi_nh_index.index;
	if (index != 0 && e->rnhxi_len == RNHIDXD_INFO_SIZE && (*out = rnh_lookup_check(index)) != nullptr)
		return 0;
	if (e->rnhxi_nh_type == RNH_DISCARD)
		return ENOENT;
	struct rnhlist_member_req r = { index, false, e->rnhxi_ifl_index.index, element_gateway(e), e->rnhxi_nh_flags };
	int error = rnhlist_member_find(rtb, &r, out);
	if (error == 0 && *out == nullptr)
		error = ENOENT;
	return error;
}

void insert_sorted(struct rnh_idxd_t *x, uint32_t class_id, struct rnh_t *nh, uint16_t weight)
{
	uint32_t i = x->rnhx_count;
	while (i > 0 && (x->rnhx_class[i - 1] > class_id ||
			    (x->rnhx_class[i - 1] == class_id && x->rnhx_ent[i - 1].nh->rnh_index > nh->rnh_index))) {
		x->rnhx_class[i] = x->rnhx_class[i - 1];
		x->rnhx_ent[i] = x->rnhx_ent[i - 1];
		i--;
	}
	x->rnhx_class[i] = class_id;
	x->rnhx_ent[i] = { nh, weight };
	x->rnhx_count++;
}

void make_key(struct rnh_idxd_t *x)
{
	memset(x->rnhx_key, 0, sizeof(x->rnhx_key));
	be64enc(x->rnhx_key, x->rnhx_count);
	for (uint32_t i = 0; i < x->rnhx_count; i++)
		be64enc(x->rnhx_key + 8 * (i + 1), (uint64_t)x->rnhx_class[i] << 32 | x->rnhx_ent[i].nh->rnh_index);
	x->rnhx_keyp = x->rnhx_key;
}

struct rnh_idxd_t *tree_find(const struct rnh_idxd_t *x)
{
	struct patnode_ext *n = patricia_get_ext(&rnh_idxd_root, RNHIDXD_KEY_LEN, x->rnhx_key);
	return n != nullptr ? reinterpret_cast<struct rnh_idxd_t *>(reinterpret_cast<char *>(n) -
					__builtin_offsetof(struct rnh_idxd_t, rnhx_node))
			    : nullptr;
}

int idxd_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	struct rnh_idxd_t *x = rnhidxd_of(nh);
	for (uint32_t i = 0; x != nullptr && i < x->rnhx_count; i++) {
		int r = fn(x->rnhx_ent[i].nh, arg);
		if (r != 0)
			return r;
	}
	return 0;
}

} // namespace

int rnhidxd_request(uint16_t rtb_id, uint8_t sel, uint32_t len, const void *info, uint32_t index, uint8_t af,
    struct rnh_t **result, uint32_t req_flags)
{
	struct rtb *rtb = af >= 1 && af <= RT_AF_MAX ? rt_table_get(af, rtb_id) : nullptr;
	if (rtb == nullptr && af == 2)
		rtb = rt_table_get(2, 0);
	if (rtb == nullptr)
		return ENOPROTOOPT;
	if (sel != 4 || (info == nullptr && len != 0))
		return EINVAL;
	struct grouping g;
	if (group(info, len, &g) != 0)
		return EINVAL;
	uint32_t classes = 0;
	for (uint32_t s = 0; s < SLOTS; s++)
		classes += g.per_slot[s] != 0;
	if (g.per_slot[DEFAULT_SLOT] == 0 && (g.mode == 0 ? classes != g.max : classes > g.max))
		return EINVAL;
	if (classes < 2)
		return EINVAL;
	if (classes > g.max || classes > RNHIDXD_MAX_CLASSES)
		return E2BIG;

	struct rnh_t *lists[SLOTS] = {};
	int error = 0;
	for (uint32_t s = 0; s < SLOTS && error == 0; s++)
		if (g.per_slot[s] > 1)
			error = class_unilist(rtb, info, &g, s, af, rtb_id, &lists[s]);
	auto *x = error == 0
	    ? static_cast<struct rnh_idxd_t *>(malloc(sizeof(struct rnh_idxd_t), M_RTNEXTHOP, M_NOWAIT | M_ZERO))
	    : nullptr;
	if (error == 0 && (x == nullptr || rnh_frozen))
		error = ENOMEM;
	for (uint32_t s = 0; s < SLOTS && error == 0; s++) {
		if (g.per_slot[s] == 0)
			continue;
		const rnhidxd_info_rec *first = nullptr;
		for (uint32_t i = 0; i < g.n && first == nullptr; i++)
			if (slot_of(element(info, i)->rnhxi_index.index) == s)
				first = element(info, i);
		struct rnh_t *nh = lists[s];
		if (nh == nullptr)
			error = class_nh(rtb, first, &nh);
		if (error == 0)
			error = rnh_nest_check("rnhidxd_request", rnh_nest_depth(nh) + 1);
		if (error == 0) {
			insert_sorted(x, first->rnhxi_index.index, nh, first->rnhxi_weight);
			if (rnh_nest_depth(nh) + 1 > x->rnhx_depth)
				x->rnhx_depth = (uint8_t)(rnh_nest_depth(nh) + 1);
		}
	}
	struct rnh_idxd_t *same = nullptr;
	if (error == 0) {
		x->rnhx_mode = (uint8_t)g.mode;
		make_key(x);
		if (!root_ready) {
			patricia_root_init_ext(&rnh_idxd_root, true, RNHIDXD_KEY_LEN, 0);
			root_ready = true;
		}
		same = tree_find(x);
		if (same != nullptr && (same->rnhx_nh.rnh_kflags & RNHKF_OWNER_DELETED))
			error = EBUSY;
	}
	if (error == 0 && same == nullptr)
		error = rnh_index_alloc(&x->rnhx_nh, index, NHID_RANGE_REGULAR);
	if (error != 0 || same != nullptr) {
		if (x != nullptr)
			free(x, M_RTNEXTHOP);
		rnh_release_unheld_all(lists, SLOTS);
		*result = same != nullptr && error == 0 ? &same->rnhx_nh : nullptr;
		return error;
	}
	struct rnh_t *nh = &x->rnhx_nh;
	patricia_node_init_length_ext(&x->rnhx_node, RNHIDXD_KEY_LEN);
	if (!patricia_add_ext(&rnh_idxd_root, &x->rnhx_node))
		panic("%s: unable to add to tree", "rnhidxd_request");
	nh->rnh_size = sizeof(struct rnh_idxd_t);
	nh->rnh_type = RNH_INDEXED;
	nh->rnh_flags = RNHF_RELEASED;
	nh->rnh_output = rnhidxd_output;
	nh->rnh_nhfree = rnhidxd_free;
	nh->rnh_rtb_index = rtb_id;
	struct ifl_t *ifl = ifd_local != nullptr ? ifl_find(ifd_local, rtb_id) : nullptr;
	nh->rnh_iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	// The reference is given back by table id: take it only on that table,
	// not on the default one that stands in for a missing table.
	if (nh->rnh_iff != nullptr && rtb->rtb_id == rtb_id) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	if (req_flags & REQF_0X40000)
		nh->rnh_fwd_flags |= FWDF_REQ_0X40000;
	for (uint32_t i = 0; i < x->rnhx_count; i++)
		rnh_ref_take(x->rnhx_ent[i].nh);
	rnh_attach(nh);
	*result = nh;
	return 0;
}

namespace {

int idxd_add(struct rnh_req_t *req, struct rnh_t **nh)
{
	int error = rnhidxd_request(req->rnh_req_rtb_index, req->rnh_req_info_sel, req->rnh_req_info_len,
	    req->rnh_req_info, req->rnh_req_index, req->rnh_req_af, nh, req->rnh_req_uflags);
	if (error == 0 && *nh != nullptr)
		(*nh)->rnh_uflags |= req->rnh_req_uflags;
	return error;
}

} // namespace

int rnh_idxd_handle_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	return rnh_dc_kind_request(req, existing, idxd_add);
}

void rnhidxd_free(struct rnh_t *nh)
{
	nh->rnh_kflags |= RNHKF_OWNER_DELETED;
	// The record stays in the tree until its ifstate record goes; without
	// an ifstate layer that is now. Nothing here touches it afterwards.
	if (!rnh_rts_hooks.ifstate_held) {
		rnh_delete(nh);
		rnhidxd_rm_node_and_free(nh);
		return;
	}
	rnh_delete(nh);
}

void rnhidxd_rm_node_and_free(struct rnh_t *nh)
{
	struct rnh_idxd_t *x = rnhidxd_of(nh);
	if (x == nullptr)
		panic("rnhidxd_rm_node_and_free got wrong rnh type.");
	if (!root_ready)
		panic("rnhidxd_free no tree");
	if (tree_find(x) != x || !patricia_delete_ext(&rnh_idxd_root, &x->rnhx_node))
		panic("rnhidxd_rm_node_and_free not in tree");
	for (uint32_t i = 0; i < x->rnhx_count; i++)
		rnh_ref_drop(x->rnhx_ent[i].nh);
	free(x, M_RTNEXTHOP);
}

struct rnh_t *rtnhidxd_get_default_fwd_nh(const struct rtentry *rt, struct rnh_t *nh, const struct rtb *rtb)
{
	struct rnh_idxd_t *x = rnhidxd_of(nh);
	if (x == nullptr || x->rnhx_count == 0)
		return nullptr;
	struct rnh_t *d = x->rnhx_ent[x->rnhx_count - 1].nh;
	if (d == nullptr)
		panic("%s: Index nexthop has no default forwarding nexthop", "rtnhidxd_get_default_fwd_nh");
	return d->rnh_type == RNH_UNILIST ? rnhlist_get_final_nh(rt, d, nullptr, rtb) : d;
}

int rnhidxd_output(struct rnh_t *nh, void *m, int flags)
{
	struct rnh_idxd_t *x = rnhidxd_of(nh);
	if (x == nullptr || x->rnhx_count == 0)
		return ifoutput_discard(nh, m, flags);
	struct rnh_t *c = x->rnhx_ent[random() % x->rnhx_count].nh;
	return c != nullptr && c->rnh_output != nullptr ? c->rnh_output(c, m, flags) : ifoutput_discard(nh, m, flags);
}

int rtnhidxd_traverse(struct rnh_t *nh, void *arg, int (*cb)(struct rnh_t *, void *))
{
	struct rnh_idxd_t *x = rnhidxd_of(nh);
	if (x == nullptr)
		return EINVAL;
	for (uint32_t i = 0; i < x->rnhx_count; i++)
		if (rnh_traverse(x->rnhx_ent[i].nh, arg, cb) != 0)
			return EINVAL;
	return 0;
}

namespace {

void rtnhidxd_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_INDEXED] = rnh_idxd_handle_request;
	rnh_kind_hooks.members_walk_kind[RNH_INDEXED] = idxd_members_walk;
}

} // namespace

SYSINIT(rtnhidxd, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtnhidxd_sysinit, nullptr);
