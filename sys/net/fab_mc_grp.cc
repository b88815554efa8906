// Fabric multicast groups: records in two indexes (by group index, and by
// membership for groups that ask for it), the daemon's add, change and
// delete, and the lookups of the fabric token methods.
#include "sys/net/fab_mc_grp.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_FAB_MC_GRP, "fab_mc_grp", "fabric multicast groups");

// Both trees start out empty as null roots. The index tree holds each group from add until delete;
// the membership tree holds just those whose flags carry FMGRP_F_BY_MEMBERS.
struct hbt_node *fmgrp_idx_hbt_root, *fmgrp_sorted_list_hbt_root;
namespace {
// These stand in until other hooks are set, so add, change and delete call through the table
// without testing for null.
int fmgrp_no_attach(struct fab_mc_grp *) { return 0; }
void fmgrp_no_ifstate(struct fab_mc_grp *) {}
} // namespace
struct fab_mc_grp_ifstate_ops fab_mc_grp_ifstate_hooks = {fmgrp_no_attach, fmgrp_no_ifstate, fmgrp_no_ifstate};

namespace {

struct fab_mc_grp *of_idx(const struct hbt_node *n)
{
	// A node is embedded in its group, so taking the member's offset from the node's address gives
	// the record. Each tree needs its own converter, as the two nodes sit at different offsets.
	return reinterpret_cast<struct fab_mc_grp *>(
	    reinterpret_cast<uintptr_t>(n) - offsetof(struct fab_mc_grp, fmg_idx_node));
}

struct fab_mc_grp *of_sl(const struct hbt_node *n)
{
	return reinterpret_cast<struct fab_mc_grp *>(
	    reinterpret_cast<uintptr_t>(n) - offsetof(struct fab_mc_grp, fmg_sl_node));
}

// Keys are group records (a node's own, or one made for a lookup).
int fmgrp_idx_hbt_cmpfnt(const void *key, const struct hbt_node *n)
{
	uint16_t a = static_cast<const struct fab_mc_grp *>(key)->fmg_index, b = of_idx(n)->fmg_index;
	return a < b ? -1 : a > b ? 1 : 0;
}

// The shorter list first; equal lengths byte by byte.
int fmgrp_sorted_list_hbt_cmpfnt(const void *key, const struct hbt_node *n)
{
	const auto *a = static_cast<const struct fab_mc_grp *>(key);
	const struct fab_mc_grp *b = of_sl(n);
	// Lengths are in bytes: the one-member list {9} (2 bytes) comes before {1, 2} (4 bytes),
	// whatever the values.
	if (a->fmg_sorted_len != b->fmg_sorted_len)
		return a->fmg_sorted_len < b->fmg_sorted_len ? -1 : 1;
	// Empty lists have null pointers, which must not reach memcmp. Two empty lists compare equal,
	// so the membership tree can hold one empty group at most.
	if (a->fmg_sorted_len == 0)
		return 0;
	// This orders by bytes in memory, not by member value. That is enough for a search tree, which
	// needs one consistent order and equality for equal lists.
	return memcmp(a->fmg_sorted, b->fmg_sorted, a->fmg_sorted_len);
}

// The insertion keys are the nodes themselves: translate them.
int idx_insert_cmp(const void *key, const struct hbt_node *n)
{
	// Insertion and deletion hand over a tree node as the key, while lookups hand over a group
	// record; mixing up the two comparison functions would read the key at the wrong offset.
	return fmgrp_idx_hbt_cmpfnt(of_idx(static_cast<const struct hbt_node *>(key)), n);
}
int sl_insert_cmp(const void *key, const struct hbt_node *n)
{
	return fmgrp_sorted_list_hbt_cmpfnt(of_sl(static_cast<const struct hbt_node *>(key)), n);
}

// Moves a[root] down until no child is larger. Both subtrees below root must already be heaps, and
// only the first n elements take part.
void sift(uint16_t *a, uint32_t root, uint32_t n)
{
	for (;;) {
		uint32_t c = 2 * root + 1;
		if (c >= n)
			return;
		// The larger child has to move up, or it would end up below its smaller sibling; the first
		// test covers a last parent with one child.
		if (c + 1 < n && a[c + 1] > a[c])
			c++;
		if (a[root] >= a[c])
			return;
		uint16_t t = a[root];
		a[root] = a[c];
		a[c] = t;
		root = c;
	}
}

// Ascending, in place.
void fab_mc_grp_sort(uint16_t *a, uint32_t n)
{
	// Elements from n / 2 on have no children, so building the heap starts just before them. With
	// n of 0 or 1 neither loop runs.
	for (uint32_t i = n / 2; i-- > 0;)
		sift(a, i, n);
	// Each round moves the largest remaining value behind the shrinking heap: {3, 1, 2} becomes
	// {2, 1, 3}, then {1, 2, 3}.
	for (uint32_t end = n; end-- > 1;) {
		uint16_t t = a[0];
		a[0] = a[end];
		a[end] = t;
		sift(a, 0, end);
	}
}

uint16_t *copy_of(const uint16_t *src, uint16_t len)
{
	// len counts bytes, not members. An empty list is kept as null rather than as an empty
	// allocation.
	if (len == 0)
		return nullptr;
	auto *p = static_cast<uint16_t *>(malloc(len, M_FAB_MC_GRP, M_WAITOK | M_ZERO));
	memcpy(p, src, len);
	return p;
}

void enter_members(struct fab_mc_grp *g, int line, const char *fn)
{
	// A second group with the same membership stops the system here, so daemon requests are
	// checked in daemon_copies first. The flag is set only once the node is in the tree.
	if (hbt_insert(&fmgrp_sorted_list_hbt_root, &g->fmg_sl_node, sl_insert_cmp) == 0)
		panic("%s:%d node %p, index %d with sorted list %p exists in HBT\n", fn, line, g, g->fmg_index,
		    g->fmg_sorted);
	g->fmg_flags |= FMGRP_F_BY_MEMBERS;
}

void leave_members(struct fab_mc_grp *g)
{
	if (!(g->fmg_flags & FMGRP_F_BY_MEMBERS))
		return;
	// The deletion finds the node by comparing members, so fmg_sorted must still hold the list it
	// was inserted with.
	hbt_delete(&fmgrp_sorted_list_hbt_root, &g->fmg_sl_node, sl_insert_cmp);
	g->fmg_flags &= ~FMGRP_F_BY_MEMBERS;
}

// The two copies of a daemon's members: ascending and as given.
bool copies(const struct fab_mc_grp_req *req, uint16_t **sorted, uint16_t **list, uint16_t *len)
{
	*sorted = *list = nullptr;
	*len = 0;
	// The limit keeps the byte length within 16 bits: 0x7fff members take 0xfffe bytes, while
	// 0x8000 would need 0x10000. A refusal comes before any allocation and leaves both pointers
	// null.
	if (req->count > FMGRP_MAX_MEMBERS || (req->count > 0 && req->members == nullptr))
		return false;
	*len = (uint16_t)(req->count * 2);
	if (req->count == 0)
		return true;
	*sorted = static_cast<uint16_t *>(malloc(*len, M_FAB_MC_GRP, M_WAITOK | M_ZERO));
	*list = static_cast<uint16_t *>(malloc(*len, M_FAB_MC_GRP, M_WAITOK | M_ZERO));
	memcpy(*sorted, req->members, *len);
	memcpy(*list, req->members, *len);
	// Sorting makes {7, 3} and {3, 7} one membership key; the other copy keeps the request's
	// order.
	fab_mc_grp_sort(*sorted, req->count);
	return true;
}

void free_copies(uint16_t *sorted, uint16_t *list)
{
	if (sorted != nullptr)
		free(sorted, M_FAB_MC_GRP);
	if (list != nullptr)
		free(list, M_FAB_MC_GRP);
}

// A stored list takes the new members: in place when the length stays.
void replace(uint16_t **stored, uint16_t *stored_len, const uint16_t *src, uint16_t len)
{
	// A changed length frees the old list and takes a fresh copy; a new length of 0 leaves null.
	// Equal nonzero lengths mean that a buffer of the right size is already there.
	if (len != *stored_len) {
		if (*stored != nullptr)
			free(*stored, M_FAB_MC_GRP);
		*stored = copy_of(src, len);
	} else if (len != 0) {
		memcpy(*stored, src, len);
	}
	*stored_len = len;
}

} // namespace

struct fab_mc_grp *fab_mc_grp_alloc(void)
{
	// Zeroed memory gives null lists, no flags and a reference count of 0.
	return static_cast<struct fab_mc_grp *>(malloc(sizeof(struct fab_mc_grp), M_FAB_MC_GRP, M_WAITOK | M_ZERO));
}

void fab_mc_grp_free(struct fab_mc_grp *g)
{
	// Only memory is released here: the group must already be out of both trees, or they would
	// keep pointing at it.
	free_copies(g->fmg_sorted, g->fmg_list);
	free(g, M_FAB_MC_GRP);
}

int fab_mc_grp_get_req(uint16_t index, struct fab_mc_grp **out)
{
	struct fab_mc_grp key = {};
	key.fmg_index = index;
	struct hbt_node *n = hbt_lookup(fmgrp_idx_hbt_root, &key, fmgrp_idx_hbt_cmpfnt);
	*out = n != nullptr ? of_idx(n) : nullptr;
	return n != nullptr ? 0 : ENOENT;
}

int fab_mc_grp_getnext_req(uint16_t index, struct fab_mc_grp **out)
{
	struct fab_mc_grp key = {};
	key.fmg_index = index;
	struct hbt_node *n = hbt_getnext(fmgrp_idx_hbt_root, &key, fmgrp_idx_hbt_cmpfnt);
	*out = n != nullptr ? of_idx(n) : nullptr;
	return n != nullptr ? 0 : ENOENT;
}

int fab_mc_grp_get_by_index(uint32_t index, struct fab_mc_grp **out)
{
	return fab_mc_grp_get_req((uint16_t)index, out);
}

int fab_mc_grp_get_by_sl(const uint16_t *sorted, uint16_t len, struct fab_mc_grp **out)
{
	struct fab_mc_grp key = {};
	// The key is only read by the comparison, which is why the const can be cast away. The caller
	// must pass an ascending list with its length in bytes; null looks up the empty membership.
	key.fmg_sorted = const_cast<uint16_t *>(sorted);
	key.fmg_sorted_len = sorted != nullptr ? len : 0;
	struct hbt_node *n = hbt_lookup(fmgrp_sorted_list_hbt_root, &key, fmgrp_sorted_list_hbt_cmpfnt);
	*out = n != nullptr ? of_sl(n) : nullptr;
	return n != nullptr ? 0 : ENOENT;
}

int fab_mc_grp_add_req(const uint16_t *sorted, uint16_t sorted_len, const uint16_t *list, uint16_t len, uint16_t index,
    bool by_members, uint32_t flags, struct fab_mc_grp **out)
{
	struct fab_mc_grp *g;
	// A taken index changes nothing: the caller gets the existing group along with EEXIST.
	if (fab_mc_grp_get_req(index, &g) == 0) {
		*out = g;
		return EEXIST;
	}
	g = fab_mc_grp_alloc();
	g->fmg_sorted = copy_of(sorted, sorted_len);
	// Pointer and length are kept in step, so a null list has length 0 and the comparison does not
	// read through it.
	g->fmg_sorted_len = g->fmg_sorted != nullptr ? sorted_len : 0;
	g->fmg_list = copy_of(list, len);
	g->fmg_list_len = g->fmg_list != nullptr ? len : 0;
	g->fmg_index = index;
	// The caller's membership bit is dropped, because that bit must tell whether the node really
	// is in the tree; enter_members sets it.
	g->fmg_flags = flags & ~FMGRP_F_BY_MEMBERS;
	if (by_members)
		enter_members(g, 171, "fab_mc_grp_add_req");
	if (hbt_insert(&fmgrp_idx_hbt_root, &g->fmg_idx_node, idx_insert_cmp) == 0)
		panic("%s:%d node %p with fmgrp %d exists in HBT\r\n", "fab_mc_grp_add_req", 182, g, index);
	fab_mc_grp_ifstate_hooks.attach(g);
	*out = g;
	return 0;
}

int fab_mc_grp_change_req(const uint16_t *sorted, uint16_t sorted_len, const uint16_t *list, uint16_t len,
    uint16_t index, bool by_members, uint32_t flags, struct fab_mc_grp **out)
{
	struct fab_mc_grp *g;
	// An unknown index is fatal here, so the daemon's path looks the group up before calling.
	if (fab_mc_grp_get_req(index, &g) != 0)
		panic("%s:%d cant find node with index %d\r\n", "fab_mc_grp_change_req", 213, index);
	// The order matters: out of the membership tree under the old list, then the new list, then
	// back in. Replacing the list first would change the key of a linked node.
	leave_members(g);
	replace(&g->fmg_sorted, &g->fmg_sorted_len, sorted, sorted != nullptr ? sorted_len : 0);
	replace(&g->fmg_list, &g->fmg_list_len, list, list != nullptr ? len : 0);
	g->fmg_flags = flags & ~FMGRP_F_BY_MEMBERS;
	if (by_members)
		enter_members(g, 280, "fab_mc_grp_change_req");
	fab_mc_grp_ifstate_hooks.change(g);
	*out = g;
	return 0;
}

int fab_mc_grp_delete_req(uint16_t index)
{
	struct fab_mc_grp *g;
	if (fab_mc_grp_get_req(index, &g) != 0)
		return ENOENT;
	// The group leaves both trees before the detach hook runs and its memory goes. The reference
	// count is not looked at here; that is the caller's part.
	leave_members(g);
	hbt_delete(&fmgrp_idx_hbt_root, &g->fmg_idx_node, idx_insert_cmp);
	fab_mc_grp_ifstate_hooks.detach(g);
	fab_mc_grp_free(g);
	return 0;
}

namespace {

// The copies of a daemon's request. Two groups of one membership would make
// the index ambiguous: the second (other than self) is refused, not a stop
// of the system.
int daemon_copies(const struct fab_mc_grp_req *req, const struct fab_mc_grp *self, const char *fn, uint16_t **sorted,
    uint16_t **list, uint16_t *len, bool *by_members)
{
	if (!copies(req, sorted, list, len))
		return EINVAL;
	*by_members = (req->flags & FMGRP_F_BY_MEMBERS) != 0;
	struct fab_mc_grp *same;
	// For a change, self is the group being changed, so keeping its own membership is no conflict.
	// An add passes null, so a match with any group is refused.
	if (*by_members && fab_mc_grp_get_by_sl(*sorted, *len, &same) == 0 && same != self) {
		log(LOG_ERR, "%s: fmgrp %d has the members of fmgrp %d\n", fn, req->index, same->fmg_index);
		// On an error the copies are gone already; callers free them only after a return of 0.
		free_copies(*sorted, *list);
		return EEXIST;
	}
	return 0;
}

} // namespace

int fab_mc_grp_mproc_add_req(const struct fab_mc_grp_req *req, struct fab_mc_grp **out)
{
	struct fab_mc_grp *g;
	*out = nullptr;
	if (fab_mc_grp_get_req(req->index, &g) == 0) {
		log(LOG_ERR, "%s:%d fmgrp %d exists in HBT\n", "fab_mc_grp_mproc_add_req", 420, req->index);
		return EEXIST;
	}
	uint16_t *sorted, *list, len;
	bool by_members;
	int error = daemon_copies(req, nullptr, "fab_mc_grp_mproc_add_req", &sorted, &list, &len, &by_members);
	if (error != 0)
		return error;
	error = fab_mc_grp_add_req(sorted, len, list, len, req->index, by_members, req->flags, &g);
	if (error == 0) {
		// The daemon's own reference, taken from 0 to 1, is the one fab_mc_grp_mproc_delete_req
		// later drops.
		g->fmg_refcnt++;
		*out = g;
	}
	// The group has its own copies by now, so these go whether the add succeeded or not.
	free_copies(sorted, list);
	return error;
}

int fab_mc_grp_mproc_change_req(const struct fab_mc_grp_req *req, struct fab_mc_grp **out)
{
	struct fab_mc_grp *g;
	*out = nullptr;
	if (fab_mc_grp_get_req(req->index, &g) != 0) {
		log(LOG_ERR, "%s:%d fmgrp %d not in HBT\n", "fab_mc_grp_mproc_change_req", 479, req->index);
		return EEXIST;
	}
	uint16_t *sorted, *list, len;
	bool by_members;
	int error = daemon_copies(req, g, "fab_mc_grp_mproc_change_req", &sorted, &list, &len, &by_members);
	if (error != 0)
		return error;
	error = fab_mc_grp_change_req(sorted, len, list, len, req->index, by_members, req->flags, &g);
	if (error == 0)
		*out = g;
	free_copies(sorted, list);
	return error;
}

int fab_mc_grp_mproc_delete_req(const struct fab_mc_grp_req *req)
{
	struct fab_mc_grp *g;
	if (fab_mc_grp_get_req(req->index, &g) != 0) {
		log(LOG_ERR, "%s:%d fmgrp %d not in HBT\n", "fab_mc_grp_mproc_delete_req", 534, req->index);
		return EEXIST;
	}
	// A group nothing holds cannot lose a holder: refused, not fatal, as
	// the request comes from outside.
	if (g->fmg_refcnt == 0) {
		log(LOG_ERR, "%s: no refcnt for fmgrp %p index %u\n", "fab_mc_grp_mproc_delete_req", g, g->fmg_index);
		return EINVAL;
	}
	// The daemon has one reference to give up. Without this test a repeated delete would drop one
	// that belongs to another holder.
	if (g->fmg_flags & FMGRP_F_DEAD) {
		log(LOG_ERR, "%s: fmgrp %d already dead, flags %x\n", "fab_mc_grp_mproc_delete_req", g->fmg_index,
		    g->fmg_flags);
		return EPERM;
	}
	// With a count of 1 the group is deleted at once. With 2 it drops to 1, and the group stays in
	// the index tree marked dead.
	if (--g->fmg_refcnt == 0)
		return fab_mc_grp_delete_req(g->fmg_index);
	// A dead group gives up its membership key, so a new group may take the same members. Its
	// index stays occupied, and an add with that index is still refused.
	leave_members(g);
	g->fmg_flags |= FMGRP_F_DEAD;
	return 0;
}
