// Interface-list next hops (kind 19): daemon requests, the kernel's next
// hop of a shared list, release, and the fast-reroute helpers that the
// multicast packet path asks.
//
// Locks: none (routing-socket request path or Giant).
#include "sys/net/nexthop/rnh_iflt.h"

#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// The kernel's next hops of shared lists, by list index, one table a kind.
struct itable32 *iflt_nh_table[IFLT_KINDS];

// A kind's table is made on the first request with create set. Null can therefore mean a kind out
// of range, a table not made yet or a failed creation, and callers must test for it.
struct itable32 *nh_table(uint16_t kind, bool create)
{
	if (kind >= IFLT_KINDS)
		return nullptr;
	if (iflt_nh_table[kind] == nullptr && create) {
		struct itable_params p = { 1, 0, 0, 0, 0 };
		iflt_nh_table[kind] = itable32_create(&p);
	}
	return iflt_nh_table[kind];
}

// Two consecutive kinds count as fast-reroute. The second one also ranks its elements by outer
// label, see iflt_get_primary_ifl.
bool is_frr(const struct iflist *l)
{
	return l->kind == IFLT_FRR_FIRST || l->kind == IFLT_FRR_FIRST + 1;
}

// Keeps the list pointer and the index word in the next hop in step, with 0 standing for no list.
// It neither takes nor drops a list reference; that is left to the callers.
void install(struct rnh_iflt_t *x, struct iflist *l)
{
	x->rnhl_list = l;
	x->rnhl_nh.rnh_kind_words[0] = l != nullptr ? l->index : 0;
}

bool same_list(const struct iflist *a, const struct iflist *b)
{
	if (a->count != b->count || a->kind != b->kind)
		return false;
	// A list with elements never equals one without. The counts are known to match here, so one
	// length serves both sides of the compare.
	if (a->elems != nullptr || b->elems != nullptr)
		return a->elems != nullptr && b->elems != nullptr &&
		    memcmp(a->elems, b->elems, a->count * sizeof(struct iflist_frr_elem)) == 0;
	return memcmp(a->members, b->members, a->count * sizeof(uint32_t)) == 0;
}

int frr_opaque(struct rnh_iflt_t *x, const struct rnh_msg *msg)
{
	const struct rnh_msg_item *it = msg != nullptr ? rnh_msg_find(msg, RNH_ITEM_FRR_OPAQUE) : nullptr;
	// Missing opaque data is not an error: the next hop is made without it and the case is
	// counted.
	if (it == nullptr || it->data == nullptr || it->len == 0) {
		if (mofrr_debug)
			log(LOG_DEBUG, "%s:No opaque info in RNH\n", "rnh_iflt_add");
		mofrr_stats.nh_no_opaque++;
		return 0;
	}
	// The length is kept in 16 bits: 65535 still fits, while 65536 would be stored as 0.
	if (it->len > 0xffff)
		return EINVAL;
	x->rnhl_opaque = malloc(it->len, M_IFLIST, M_WAITOK);
	if (x->rnhl_opaque == nullptr)
		return ENOMEM;
	memcpy(x->rnhl_opaque, it->data, it->len);
	x->rnhl_opaque_len = (uint16_t)it->len;
	mofrr_stats.nh_adds++;
	return 0;
}

int iflt_add(struct rnh_req_t *req, struct iflist **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return EINVAL;
	struct iflist *l = *slot;
	if ((req->rnh_req_uflags & RNH_UF_IFLIST_OWN) && !iflt_engines_take(l->count))
		return E2BIG;
	auto *x = reinterpret_cast<struct rnh_iflt_t *>(
	    rnh_alloc2(sizeof(struct rnh_iflt_t), req->rnh_req_index, RNH_SCOPE_PUBLIC));
	if (x == nullptr)
		return ENOMEM;
	struct rnh_t *nh = &x->rnhl_nh;
	const struct rnh_msg *msg = req->rnh_req_msg;
	if (is_frr(l)) {
		int error = frr_opaque(x, msg);
		if (error != 0) {
			// The list is still in the caller's slot and no opaque buffer is held when frr_opaque
			// fails, so the bare next hop is all there is to free.
			rnh_free(nh);
			return error;
		}
	}
	uint8_t lr = msg != nullptr ? msg->lr_id : 0;
	nh->rnh_af = req->rnh_req_af;
	rnh_bind_local_family(nh, lr, req->rnh_req_af);
	nh->rnh_type = RNH_IFLIST;
	nh->rnh_flags = req->rnh_req_flags | RNHF_RELEASED;
	nh->rnh_uflags = req->rnh_req_uflags;
	nh->rnh_lr_id = lr;
	nh->rnh_output = discard_output;
	nh->rnh_nhfree = iflt_nhfree;
	// Ownership moves from the slot to the next hop without a new list reference. Clearing the
	// slot afterwards keeps the caller from releasing a list that is now in use. No error return
	// may follow this point.
	install(x, l);
	*slot = nullptr;
	rnh_ref_take(nh);   // the creation reference, dropped by the delete
	rnh_attach(nh);
	*req->rnh_req_result = nh;
	return 0;
}

int iflt_change(struct rnh_req_t *req, struct rnh_t *existing, struct iflist **slot)
{
	struct rnh_iflt_t *x = rnh_iflt_of(existing);
	// A next hop whose owner already deleted it may live on through other references, but it takes
	// no more changes.
	if (x == nullptr || (existing->rnh_kflags & RNHKF_OWNER_DELETED))
		return ENOENT;
	if (req->rnh_req_msg == nullptr || slot == nullptr || *slot == nullptr)
		return EINVAL;
	struct iflist *l = *slot;
	if (is_frr(l))
		mofrr_stats.nh_changes++;
	// For an equal list the next hop keeps the one it has, the new copy is released and no change
	// is announced.
	if (x->rnhl_list != nullptr && same_list(x->rnhl_list, l)) {
		iflt_release(l);
	} else {
		struct iflist *old = x->rnhl_list;
		install(x, l);
		// The old list is released after the change has been announced with the new one in place,
		// so the next hop never names a released list.
		rnh_selective_change(existing, ifstate_all_clients_mask);
		iflt_release(old);
	}
	*slot = nullptr;
	*req->rnh_req_result = existing;
	return 0;
}

bool index_in_use(uint16_t kind, uint32_t index)
{
	return iflt_getnh(index, kind) != nullptr;
}

uint32_t rpf_nh_id(uint32_t index)
{
	struct rnh_t *nh = iflt_getnh(index, IFLT_RPF);
	return nh != nullptr ? nh->rnh_index : 0;
}

// Null for a list that is not fast-reroute, which tells the caller to read the plain members
// instead.
const struct iflist_frr_elem *frr_elems(const struct rnh_t *nh)
{
	const struct iflist *l = rnh_iflt_list(nh);
	return l != nullptr && is_frr(l) ? l->elems : nullptr;
}

} // namespace

void rnh_bind_local_family(struct rnh_t *nh, uint8_t lr, uint8_t af)
{
	uint16_t id = lr_get_default_rtb_id(lr, af);
	struct ifl_t *ifl = ifd_local != nullptr ? ifl_find(ifd_local, id) : nullptr;
	struct iff_t *iff = ifl != nullptr ? iff_find(ifl, af) : nullptr;
	// The table id is recorded even when the unit or family turns out to be missing.
	nh->rnh_rtb_index = id;
	if (iff == nullptr)
		return;
	nh->rnh_iff = iff;
	if (struct rtb *rtb = rt_table_get(af, id)) {
		rtb->rtb_refcnt++;
		// The flag records that a table reference was taken, so it is set only together with the
		// count.
		nh->rnh_kflags |= RNHKF_RTB_REF;
	}
}

struct rnh_iflt_t *rnh_iflt_of(struct rnh_t *nh)
{
	return rnh_kind_record<struct rnh_iflt_t>(nh, RNH_IFLIST, iflt_nhfree);
}

const struct rnh_iflt_t *rnh_iflt_of(const struct rnh_t *nh)
{
	return rnh_iflt_of(const_cast<struct rnh_t *>(nh));
}

const struct iflist *rnh_iflt_list(const struct rnh_t *nh)
{
	const struct rnh_iflt_t *x = rnh_iflt_of(nh);
	return x != nullptr ? x->rnhl_list : nullptr;
}

int rnh_iflt_request(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req == nullptr)
		return EINVAL;
	auto **slot = static_cast<struct iflist **>(req->rnh_req_info);
	switch (req->rnh_req_op) {
	case RNH_OP_ADD:
		return iflt_add(req, slot);
	case RNH_OP_CHANGE:
		if (existing == nullptr)
			return ENOENT;
		return iflt_change(req, existing, slot);
	case RNH_OP_DELETE:
		if (existing == nullptr)
			return ENOENT;
		return rnh_owner_delete(existing, nullptr);
	default:
		return EOPNOTSUPP;
	}
}

int iflt_nhrequest(uint32_t index, int create, struct iflist *list, struct rnh_t **out, uint8_t lr)
{
	*out = nullptr;
	if (create == 1) {
		if (list == nullptr || list->kind >= IFLT_KINDS)
			return EINVAL;
		// A repeated request for the same list gets the next hop already in the table, and no list
		// reference is added.
		if (struct rnh_t *nh = iflt_getnh(list->index, list->kind)) {
			*out = nh;
			return 0;
		}
		struct itable32 *t = nh_table(list->kind, true);
		if (t == nullptr)
			return ENOMEM;
		auto *x = reinterpret_cast<struct rnh_iflt_t *>(
		    rnh_alloc2(sizeof(struct rnh_iflt_t), index, RNH_SCOPE_PUBLIC));
		if (x == nullptr)
			return ENOMEM;
		struct rnh_t *nh = &x->rnhl_nh;
		nh->rnh_type = RNH_IFLIST;
		nh->rnh_nhfree = iflt_nhfree;
		// Insertion can fail, so it comes before the list reference and the attach; on error only
		// the next hop has to be undone.
		int error = itable32_insert(t, nh, &list->index);
		if (error != 0) {
			rnh_free(nh);
			return error;
		}
		nh->rnh_output = discard_output;
		nh->rnh_af = AF_INET;
		rnh_bind_local_family(nh, lr, AF_INET);
		nh->rnh_flags = RNHF_RELEASED;
		// This reference belongs to the next hop and is given back by the iflt_release in
		// iflt_nhfree.
		list->refcount++;
		install(x, list);
		rnh_attach(nh);
		*out = nh;
		return 0;
	}
	if (create == 0 && index != 0) {
		struct rnh_t *nh = rnh_lookup_check(index);
		// Both ways of making these next hops set discard_output, so another output function marks
		// a next hop this code did not make.
		if (nh == nullptr || nh->rnh_type != RNH_IFLIST || nh->rnh_output != discard_output)
			return EDESTADDRREQ;
		*out = nh;
		return 0;
	}
	return EINVAL;
}

// Lookup never creates a table, so an unused or out-of-range kind simply yields null.
struct rnh_t *iflt_getnh(uint32_t list_index, uint16_t kind)
{
	struct itable32 *t = nh_table(kind, false);
	return t != nullptr ? static_cast<struct rnh_t *>(itable32_lookup(t, &list_index)) : nullptr;
}

void iflt_nhfree(struct rnh_t *nh)
{
	struct rnh_iflt_t *x = rnh_iflt_of(nh);
	if (x == nullptr) {
		rnh_free(nh);
		return;
	}
	if (x->rnhl_opaque != nullptr)
		free(x->rnhl_opaque, M_IFLIST);
	x->rnhl_opaque = nullptr;
	struct iflist *l = x->rnhl_list;   // still named while the delete is recorded
	if (l != nullptr && l->kind < IFLT_KINDS) {
		struct itable32 *t = nh_table(l->kind, false);
		uint32_t key = l->index;
		// Next hops made by daemons are not entered in the table, yet their list may have the same
		// kind and index as an entry. The compare keeps their release from removing the kernel's
		// next hop.
		if (t != nullptr && itable32_lookup(t, &key) == nh)
			itable32_remove(t, &key);
	}
	rnh_free(nh);   // and the table reference
	// The record is gone by now, so the list is reached through the local pointer. Its kind must
	// be read before the release below, which may free it.
	if (l != nullptr && is_frr(l))
		mofrr_stats.nh_released++;
	iflt_release(l);
}

// Picks the element with the lowest weight; ties go to the lower outer label (second fast-reroute
// kind only), then to the lower interface index. With weight, label and index of (1, 300, 7), (1,
// 200, 9) and (2, 100, 3), the second kind gives 9 and the first kind gives 7.
int iflt_get_primary_ifl(const struct rnh_t *nh, uint32_t *ifl_index)
{
	if (nh == nullptr || nh->rnh_type != RNH_IFLIST) {
		mofrr_stats.nh_bad_type++;
		if (mofrr_debug)
			log(LOG_ERR, "%s:incoming rnh type %d invalid\n", "iflt_get_primary_ifl", nh ? nh->rnh_type : -1);
		return EINVAL;
	}
	const struct iflist *l = rnh_iflt_list(nh);
	if (l == nullptr || !is_frr(l) || l->elems == nullptr || l->count == 0) {
		log(LOG_ERR, "%s:incoming list type %hu invalid\n", "iflt_get_primary_ifl",
		    (unsigned short)(l != nullptr ? l->kind : 0xffff));
		mofrr_stats.nh_bad_list++;
		return EINVAL;
	}
	bool by_label = l->kind == IFLT_FRR_FIRST + 1;
	const struct iflist_frr_elem *best = &l->elems[0];
	// Element 0 is the starting best, which the check for a zero count above makes valid.
	for (uint32_t i = 1; i < l->count; i++) {
		const struct iflist_frr_elem *e = &l->elems[i];
		if (e->weight != best->weight) {
			if (e->weight < best->weight)
				best = e;
			continue;
		}
		if (by_label && e->outer_label != best->outer_label) {
			if (e->outer_label < best->outer_label)
				best = e;
			continue;
		}
		if (e->ifl_index < best->ifl_index)
			best = e;
	}
	*ifl_index = best->ifl_index;
	return 0;
}

// Returns 1 only for an interface-list next hop that does not hold the interface; another type or
// a null next hop gives 0. With members 4 and 9, interface 9 returns 0 and interface 5 returns 1.
// A next hop without a list counts as a mismatch.
int iflt_check_frr_ifl_mismatch(const struct rnh_t *nh, uint32_t ifl_index)
{
	if (nh == nullptr || nh->rnh_type != RNH_IFLIST) {
		if (mofrr_debug)
			log(LOG_DEBUG, "%s: expected nh type %d, got %d\n", "iflt_check_frr_ifl_mismatch", RNH_IFLIST,
			    nh ? nh->rnh_type : -1);
		return 0;
	}
	const struct iflist *l = rnh_iflt_list(nh);
	const struct iflist_frr_elem *e = frr_elems(nh);
	for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
		if ((e != nullptr ? e[i].ifl_index : l->members[i]) == ifl_index) {
			if (mofrr_debug)
				log(LOG_DEBUG, "%s:incoming ifl %u match found\n", "iflt_check_frr_ifl_mismatch", ifl_index);
			return 0;
		}
	}
	mofrr_stats.nh_mismatch++;
	if (mofrr_debug)
		log(LOG_DEBUG, "%s:incoming ifl %u has a mismatch\n", "iflt_check_frr_ifl_mismatch", ifl_index);
	return 1;
}

namespace {

void rnh_iflt_sysinit(void *)
{
	rnh_kind_hooks.kind_request[RNH_IFLIST] = rnh_iflt_request;
	// Static storage keeps the registered address valid after this function returns.
	static const struct iflist_nh_ops ops = { index_in_use, rpf_nh_id };
	iflist_nh_ops_register(&ops);
}

} // namespace

SYSINIT(rnh_iflt, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_iflt_sysinit, nullptr);
