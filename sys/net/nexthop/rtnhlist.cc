// Unilist next hops requested by daemons: the member list is checked,
// every member found or made, and the record shared through a tree keyed
// by the member list. A freed unilist moves to the deleted tree and stays
// there until its ifstate record is released; the master refuses an
// identical unilist meanwhile, as engines may still hold the old one.
//
// Runs in the routing-socket request path (see rnh_request).
#include "sys/net/nexthop/rtnhlist.h"

#include "machine/cpufunc.h"
#include "schema/rnhmember.h"
#include "sys/net/nexthop/rnh_table.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

static_assert(sizeof(rnhlist_info_rec) == RNHLIST_INFO_SIZE);

struct patroot rnhlist_root, rnhlist_deleted_root;
uint8_t rnhlist_root_initialized;

uint32_t rnhlist_key_len(uint32_t nhops)
{
	return (uint32_t)(sizeof(struct rnhlist_key_head) + (nhops + 1) * sizeof(struct rnhlist_member));
}

struct rnh_list_t *rnhlist_from_patnode_ext(struct patnode_ext *node)
{
	return node != nullptr ? reinterpret_cast<struct rnh_list_t *>(reinterpret_cast<char *>(node) -
				     __builtin_offsetof(struct rnh_list_t, rnhl_node))
			       : nullptr;
}

namespace {

bool member_kind_ok(uint8_t kind)
{
	switch (kind) {
	case RNH_UNICAST: case RNH_UNILIST: case RNH_INDR: case RNH_HOLD: case RNH_CONTAINER: case 15:
	case RNH_SERVICE: case RNH_COMPOSITE:
		return true;
	default:
		return false;
	}
}

bool found_kind_taken(uint8_t kind)
{
	switch (kind) {
	case RNH_DISCARD: case RNH_UNICAST: case RNH_UNILIST: case RNH_INDR: case RNH_HOLD: case RNH_CONTAINER:
	case RNH_SERVICE: case RNH_COMPOSITE:
		return true;
	default:
		return false;
	}
}

struct list_count {
	uint32_t n, active;
};

// The element walk: every element's length and kind, the member count and
// the active ones. Elements sit 196 bytes apart whatever their length.
int check_elements(const uint8_t *info, uint32_t len, struct list_count *c)
{
	*c = {};
	if (len == 0)
		return 0;
	const auto *e = reinterpret_cast<const rnhlist_info_rec *>(info);
	if (e->rnhi_len > len)
		return EINVAL;
	uint32_t left = len;
	for (;;) {
		uint32_t elen = e->rnhi_len;
		if (elen == 0 || elen > left)
			return EINVAL;
		if (e->rnhi_nh_type == RNH_DISCARD) {
			if (e->rnhi_nh_index.index == 0 || elen != RNHLIST_INFO_SIZE)
				return EINVAL;
		} else if (!member_kind_ok(e->rnhi_nh_type)) {
			return EINVAL;
		}
		// No element version of this kernel carries more than 196 bytes.
		if (elen > RNHLIST_INFO_SIZE)
			return EINVAL;
		left -= elen;
		c->n++;
		if (!(e->rnhi_uflags & RNHLIST_MF_NOT_CANDIDATE))
			c->active++;
		if (left == 0)
			return 0;
		if (c->n > RNHLIST_MAX_NHOPS)
			return 0;   // the count check answers
		// Shorter elements still sit 196 bytes apart: the next one must
		// lie wholly inside the list.
		if ((uint64_t)(c->n + 1) * RNHLIST_INFO_SIZE > len)
			return EINVAL;
		e++;
		if (e->rnhi_len > left)
			return EINVAL;
	}
}

bool private_refused(const struct rnh_t *m)
{
	return rnh_is_private(m) && !route_private_rnh && m->rnh_af != 55;
}

const uint8_t *element_gateway(const rnhlist_info_rec *e)
{
	if (e->rnhi_gw_addrs.count == 0 || e->rnhi_gw_addrs.ptr.get() == nullptr)
		return nullptr;
	const uint8_t *sa = e->rnhi_gw_addrs.ptr.get()[0].sa.get();
	return sa != nullptr && sa[0] != 0 ? sa : nullptr;
}

} // namespace

int rnhlist_member_find(struct rtb *rtb, const struct rnhlist_member_req *e, struct rnh_t **out)
{
	*out = nullptr;
	uint32_t index = e->index;
	if (index != 0 && e->full_length) {
		struct rnh_t *m = rnh_lookup_check(index);
		if (m != nullptr && found_kind_taken(m->rnh_type)) {
			if (m->rnh_type == RNH_INDR && (m->rnh_kflags & RNHKF_OWNER_DELETED))
				return ENOENT;
			if (private_refused(m)) {
				log(LOG_ERR, "%s: Attempt to point to private nexthop %d\n", "rnhlist_request",
				    (int)index);
				return EPERM;
			}
			*out = m;
			return 0;
		}
	}
	if (index == 0 && e->gateway == nullptr && e->ifl_index == 0)
		return 0;   // nothing names a member
	struct rnh_t *m = nullptr;
	int error = rt_nhfind(rtb, e->ifl_index, e->gateway, e->flags, index, &m);
	if (error != 0)
		return error;
	if (m != nullptr && private_refused(m))
		return EPERM;
	*out = m;
	return 0;
}

namespace {

int take_member(struct rtb *rtb, const rnhlist_info_rec *e, struct rnh_t **out)
{
	struct rnhlist_member_req r = { e->rnhi_nh_index.index, e->rnhi_len == RNHLIST_INFO_SIZE,
		e->rnhi_ifl_index.index, element_gateway(e), e->rnhi_nh_flags };
	return rnhlist_member_find(rtb, &r, out);
}

} // namespace

struct iff_t *rnh_local_iff(struct rtb *rtb, uint8_t af, uint16_t rtb_id, uint32_t req_flags, bool *table_unit)
{
	*table_unit = false;
	if (af == 50 || (req_flags & RNHLIST_REQF_LOCAL_VPN)) {
		if (rtb == nullptr || ifd_local == nullptr)
			return nullptr;
		struct ifl_t *ifl = ifl_find(ifd_local, rtb_id);
		struct iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
		*table_unit = iff != nullptr;
		return iff;
	}
	return af >= 1 && af <= 80 ? iff_get_by_index(af, 0) : nullptr;
}

namespace {

void roots_init(void)
{
	patricia_root_init_ext(&rnhlist_root, true, rnhlist_key_len(0), 0);
	patricia_root_init_ext(&rnhlist_deleted_root, true, rnhlist_key_len(0), 0);
	rnhlist_root_initialized = 1;
}

struct rnh_list_t *tree_get(struct patroot *root, const struct rnh_list_t *l)
{
	return rnhlist_from_patnode_ext(patricia_get_ext(root, rnhlist_key_len(l->rnhl_nhops), l->rnhl_keyp));
}

// Whether a deleted unilist with l's key still names l's members: none of
// them was released and another next hop made at its address since.
bool names_the_same(const struct rnh_list_t *gone, const struct rnh_list_t *l)
{
	if (gone->rnhl_gone_index == nullptr)
		return true;
	const struct rnhlist_member *mem = rnhlist_members(l);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		if (mem[i].nh->rnh_index != gone->rnhl_gone_index[i])
			return false;
	return true;
}

void release_record(struct rnh_list_t *l)
{
	if (l->rnhl_gone_index != nullptr)
		free(l->rnhl_gone_index, M_RTNEXTHOP);
	free(l, M_RTNEXTHOP);
}

// A request that fails: members it found or made that nothing holds go.
void discard_new(struct rnh_list_t *l)
{
	struct rnh_t *mem[RNHLIST_MAX_NHOPS];
	uint32_t n = l->rnhl_nhops;
	for (uint32_t i = 0; i < n; i++)
		mem[i] = rnhlist_members(l)[i].nh;
	release_record(l);
	rnh_release_unheld_all(mem, n);
}

uint8_t item_byte(const struct rnh_msg *msg, uint32_t id)
{
	const struct rnh_msg_item *it = msg != nullptr ? rnh_msg_find(msg, id) : nullptr;
	return it != nullptr ? (uint8_t)it->value : 0;
}

} // namespace

int rnhlist_request(struct rtb *rtb, uint8_t sel, uint32_t len, const void *info, uint32_t index,
    uint8_t af, uint16_t rtb_id, struct rnh_t **result, uint32_t sec_ifl, uint8_t nh_flags,
    uint32_t req_flags, uint8_t key_flags, uint32_t adder)
{
	(void)adder;
	if (sel != 3 || (info == nullptr && len != 0))
		return EINVAL;
	struct list_count c;
	if (check_elements(static_cast<const uint8_t *>(info), len, &c) != 0)
		return EINVAL;
	bool vpn = (req_flags & RNHLIST_REQF_LOCAL_VPN) != 0;
	if (c.n < 2 && !vpn)
		return EINVAL;
	if (c.n > RNHLIST_MAX_NHOPS)
		return E2BIG;
	if ((nh_flags & 1) && c.n != 2)
		return EINVAL;
	if (c.active == 0 && !vpn)
		return EINVAL;
	if (rnh_frozen)
		return ENOMEM;

	uint32_t size = (uint32_t)(sizeof(struct rnh_list_t) + (c.n + 1) * sizeof(struct rnhlist_member));
	auto *l = static_cast<struct rnh_list_t *>(malloc(size, M_RTNEXTHOP, M_NOWAIT | M_ZERO));
	if (l == nullptr)
		return ENOMEM;
	l->rnhl_nh.rnh_size = size;
	l->rnhl_keyp = reinterpret_cast<const uint8_t *>(&l->rnhl_key);
	struct rnhlist_member *mem = rnhlist_members(l);
	const auto *e = static_cast<const rnhlist_info_rec *>(info);
	for (uint32_t i = 0; i < c.n; i++, e++) {
		struct rnh_t *m = nullptr;
		int error = take_member(rtb, e, &m);
		if (error != 0) {
			discard_new(l);
			return error;
		}
		if (m == nullptr) {
			log(LOG_ERR, "Unilist request error, pointing to invalid nexthop %d\n", (int)e->rnhi_nh_index.index);
			discard_new(l);
			return ENOENT;
		}
		mem[l->rnhl_nhops] = { m, e->rnhi_weight, e->rnhi_member_aux, (uint8_t)e->rnhi_uflags, {} };
		l->rnhl_nhops++;
		uint32_t d = rnh_nest_depth(m) + 1;
		if (rnh_nest_check("rnhlist_request", d) != 0) {
			discard_new(l);
			return EINVAL;
		}
		if (d > l->rnhl_depth)
			l->rnhl_depth = (uint8_t)d;
	}
	if (l->rnhl_depth == 0)
		l->rnhl_depth = 1;
	l->rnhl_key.sec_ifl = sec_ifl;
	l->rnhl_key.key_flags = key_flags;
	struct rnh_t *nh = &l->rnhl_nh;
	if (nh_flags & 1)
		nh->rnh_fwd_flags |= RNHLIST_FWDF_PAIR;
	if (req_flags & RNHLIST_REQF_0X80000)
		nh->rnh_fwd_flags |= RNHLIST_FWDF_0X80000;

	if (!rnhlist_root_initialized) {
		roots_init();
	} else {
		struct rnh_list_t *gone = rnh_is_global_master() ? tree_get(&rnhlist_deleted_root, l) : nullptr;
		if (gone != nullptr && names_the_same(gone, l)) {
			log(LOG_DEBUG,
			    "Unlist request: unilist(nh index = %d) found on the rnhlist_deleted_root patnode, hence returning \n",
			    (int)gone->rnhl_nh.rnh_index);
			*result = nullptr;
			discard_new(l);
			return EBUSY;
		}
		struct rnh_list_t *same = tree_get(&rnhlist_root, l);
		if (same != nullptr) {
			release_record(l);
			if (rnh_is_replicated() && index != 0 && index != same->rnhl_nh.rnh_index) {
				rnh_nbr_hooks.re_msg_replication_info(1);
				log(LOG_ERR, "%s: unilist mismatch %d %d\n", "rnhlist_request", (int)index,
				    (int)same->rnhl_nh.rnh_index);
				return EINVAL;
			}
			*result = &same->rnhl_nh;
			return 0;
		}
	}

	bool table_unit;
	struct iff_t *iff = rnh_local_iff(rtb, af, rtb_id, req_flags, &table_unit);
	if (iff == nullptr) {
		log(LOG_ERR, "Unlist request: local iff not found for rtb_id=%d af=%d\n", af == 50 ? (int)rtb_id : 0,
		    (int)af);
		discard_new(l);
		return EINVAL;
	}
	int error = rnh_index_alloc(nh, index, NHID_RANGE_EXTENDED);
	if (error != 0) {
		discard_new(l);
		return error;
	}
	if (table_unit) {
		rtb->rtb_refcnt++;
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
	patricia_node_init_length_ext(&l->rnhl_node, rnhlist_key_len(l->rnhl_nhops));
	if (!patricia_add_ext(&rnhlist_root, &l->rnhl_node))
		panic("rnhlist_request unable to add to tree");
	nh->rnh_type = RNH_UNILIST;
	nh->rnh_flags = RNHF_RELEASED;
	nh->rnh_af = 0;
	nh->rnh_rtb_index = rtb_id;
	nh->rnh_iff = iff;
	nh->rnh_output = rnhlist_output;
	nh->rnh_nhfree = rnhlist_free;
	if (vpn) {
		nh->rnh_uflags |= req_flags;
		nh->rnh_kflags |= RNHKF_ADDERS;
	}
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		rnh_ref_take(mem[i].nh);
	rnh_attach(nh);
	*result = nh;
	return 0;
}

namespace {

int unilist_add(struct rnh_req_t *req, struct rnh_t **nh)
{
	const struct rnh_msg *msg = req->rnh_req_msg;
	uint8_t af = req->rnh_req_af;
	struct rtb *rtb = af >= 1 && af <= RT_AF_MAX ? rt_table_get(af, req->rnh_req_rtb_index) : nullptr;
	const struct rnh_msg_item *sec = msg != nullptr ? rnh_msg_find(msg, RNH_ITEM_SEC_IFL) : nullptr;
	return rnhlist_request(rtb, req->rnh_req_info_sel, req->rnh_req_info_len, req->rnh_req_info,
	    req->rnh_req_index, af, req->rnh_req_rtb_index, nh, sec != nullptr ? (uint32_t)sec->value : 0,
	    item_byte(msg, RNH_ITEM_NH_FLAGS), req->rnh_req_uflags, item_byte(msg, RNH_ITEM_KEY_FLAGS),
	    req->rnh_req_adder);
}

} // namespace

int rnh_unilist_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	return rnh_dc_kind_request(req, existing, unilist_add);
}

void rnhlist_free(struct rnh_t *nh)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (!rnhlist_root_initialized)
		panic("%s:rnhlist_root not initialized\n", "rnhlist_free");
	if (l == nullptr)
		panic("%s: not a unilist\n", "rnhlist_free");
	if (!patricia_delete_ext(&rnhlist_root, &l->rnhl_node))
		panic("%s:NH%d doex not eixst in rnhlist_root\n", "rnhlist_free", (int)nh->rnh_index);
	patricia_node_init_length_ext(&l->rnhl_node, rnhlist_key_len(l->rnhl_nhops));
	struct rnh_list_t *head = tree_get(&rnhlist_deleted_root, l);
	if (head == nullptr) {
		if (!patricia_add_ext(&rnhlist_deleted_root, &l->rnhl_node))
			panic("rnhlist_free unable to add unilist(index = %d)to treernhlist_deleted_root",
			    (int)nh->rnh_index);
	} else if (head->rnhl_nh.rnh_index == nh->rnh_index) {
		panic("rnhlist_free: matching unilist found with nhidx %d\n", (int)nh->rnh_index);
	} else {
		l->rnhl_deleted_next = head->rnhl_deleted_next;
		head->rnhl_deleted_next = l;
	}
	// The record must outlive the member releases below even when the
	// delete releases its ifstate record at once.
	l->rnhl_freeing = 1;
	rnh_delete(nh);
	struct rnhlist_member *mem = rnhlist_members(l);
	l->rnhl_gone_index = static_cast<uint32_t *>(malloc(l->rnhl_nhops * sizeof(uint32_t) + 1, M_RTNEXTHOP, M_NOWAIT));
	for (uint32_t i = 0; l->rnhl_gone_index != nullptr && i < l->rnhl_nhops; i++)
		l->rnhl_gone_index[i] = mem[i].nh->rnh_index;
	for (uint32_t i = 0; i < l->rnhl_nhops; i++)
		rnh_ref_drop(mem[i].nh);
	l->rnhl_freeing = 0;
	if (l->rnhl_remove_pending || !rnh_rts_hooks.ifstate_held)
		rnhlist_rm_node_and_free(nh);
}

void rnhlist_rm_node_and_free(struct rnh_t *nh)
{
	if (nh == nullptr)
		panic("rnhlist_rm_node_and_free nexthop NULL");
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		panic("rnhlist_rm_node_and_free improper unilist");
	if (!rnhlist_root_initialized)
		panic("rnhlist_rm_node_and_free no list");
	if (l->rnhl_freeing) {
		l->rnhl_remove_pending = 1;
		return;
	}
	struct rnh_list_t *head = tree_get(&rnhlist_deleted_root, l);
	if (head == l) {
		if (!patricia_delete_ext(&rnhlist_deleted_root, &l->rnhl_node))
			panic("rnhlist_rm_node_and_free: unilist not in tree nhidx = %d\n", (int)nh->rnh_index);
		struct rnh_list_t *next = l->rnhl_deleted_next;
		if (next != nullptr) {
			patricia_node_init_length_ext(&next->rnhl_node, rnhlist_key_len(next->rnhl_nhops));
			if (!patricia_add_ext(&rnhlist_deleted_root, &next->rnhl_node))
				panic("rnhlist_rm_node_and_free: unable to add unilist(index = %d)to tree rnhlist_deleted_root\n",
				    (int)next->rnhl_nh.rnh_index);
		}
	} else {
		struct rnh_list_t *p = head;
		while (p != nullptr && p->rnhl_deleted_next != l)
			p = p->rnhl_deleted_next;
		if (p == nullptr)
			panic("rnhlist_rm_node_and_free: (nh index = %d) is not found on the tree\n", (int)nh->rnh_index);
		p->rnhl_deleted_next = l->rnhl_deleted_next;
	}
	release_record(l);
	rnh_table_loc_vpn_unilist_gone();
}

int rnhlist_members_walk(struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg)
{
	struct rnh_list_t *l = rnhlist_of(nh);
	if (l == nullptr)
		return 0;
	struct rnhlist_member *mem = rnhlist_members(l);
	for (uint32_t i = 0; i < l->rnhl_nhops; i++) {
		int r = fn(mem[i].nh, arg);
		if (r != 0)
			return r;
	}
	return 0;
}

namespace {

void rtnhlist_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_UNILIST] = rnh_unilist_request;
	rnh_kind_hooks.members_walk_kind[RNH_UNILIST] = rnhlist_members_walk;
}

} // namespace

SYSINIT(rtnhlist, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rtnhlist_sysinit, nullptr);
