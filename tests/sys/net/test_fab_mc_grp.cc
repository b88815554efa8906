// Fabric multicast groups: one per index, found by membership in any order,
// shorter memberships first, the daemon's delete of a group others still
// use, and requests the daemon may not make.
#include "sys/net/fab_mc_grp.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

struct fab_mc_grp_req req(uint16_t index, const uint16_t *m, uint32_t n, uint32_t flags = FMGRP_F_BY_MEMBERS)
{
	return {index, flags, m, n};
}

// The group the membership index orders first.
struct fab_mc_grp *first_by_members()
{
	struct hbt_node *n = fmgrp_sorted_list_hbt_root;
	while (n != nullptr && hbt_left(n) != nullptr)
		n = hbt_left(n);
	return n == nullptr ? nullptr
			    : reinterpret_cast<struct fab_mc_grp *>(
				  reinterpret_cast<uintptr_t>(n) - offsetof(struct fab_mc_grp, fmg_sl_node));
}

} // namespace

KTEST(FabMcGrp, MembershipInAnyOrder)
{
	const uint16_t a[] = {5, 3, 9}, b[] = {9, 5, 3}, sorted[] = {3, 5, 9};
	struct fab_mc_grp *g = nullptr, *found = nullptr;
	struct fab_mc_grp_req r = req(10, a, 3);
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r, &g), 0);
	KT_EXPECT_EQ(g->fmg_refcnt, 1u);
	KT_EXPECT_EQ(g->fmg_sorted_len, 6);
	KT_EXPECT_EQ(memcmp(g->fmg_sorted, sorted, 6), 0);
	KT_EXPECT_EQ(memcmp(g->fmg_list, a, 6), 0);
	KT_ASSERT_EQ(fab_mc_grp_get_by_sl(sorted, 6, &found), 0);
	KT_EXPECT_EQ(found, g);
	// The same members in another order are the same group: a second
	// group of them is refused.
	struct fab_mc_grp *other = nullptr;
	r = req(11, b, 3);
	KT_EXPECT_EQ(fab_mc_grp_mproc_add_req(&r, &other), EEXIST);
	KT_EXPECT_EQ(fab_mc_grp_get_req(11, &other), ENOENT);
	// An existing index: refused, no reference taken.
	r = req(10, b, 2);
	KT_EXPECT_EQ(fab_mc_grp_mproc_add_req(&r, &other), EEXIST);
	KT_EXPECT_EQ(g->fmg_refcnt, 1u);

	// Two members order before three whatever the values.
	const uint16_t big[] = {60000, 60001};
	r = req(12, big, 2);
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r, &other), 0);
	KT_EXPECT_EQ(first_by_members(), other);
	// Next by index.
	KT_ASSERT_EQ(fab_mc_grp_getnext_req(10, &found), 0);
	KT_EXPECT_EQ(found->fmg_index, 12);
	KT_EXPECT_EQ(fab_mc_grp_getnext_req(12, &found), ENOENT);

	// A change to no members leaves no lists.
	r = req(12, nullptr, 0, 0);
	KT_ASSERT_EQ(fab_mc_grp_mproc_change_req(&r, &found), 0);
	KT_EXPECT_TRUE(found->fmg_sorted == nullptr && found->fmg_list == nullptr);
	KT_EXPECT_EQ(found->fmg_sorted_len, 0);
	KT_EXPECT_EQ(found->fmg_list_len, 0);
	KT_EXPECT_EQ(fab_mc_grp_get_by_sl(big, 4, &found), ENOENT);
	// A change to another group's members is refused; to its own, taken.
	r = req(12, b, 3);
	KT_EXPECT_EQ(fab_mc_grp_mproc_change_req(&r, &found), EEXIST);
	r = req(10, b, 3);
	KT_ASSERT_EQ(fab_mc_grp_mproc_change_req(&r, &found), 0);
	KT_EXPECT_EQ(memcmp(found->fmg_list, b, 6), 0);
	KT_ASSERT_EQ(fab_mc_grp_get_by_sl(sorted, 6, &found), 0);
	KT_EXPECT_EQ(found->fmg_index, 10);

	r = req(12, nullptr, 0);
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), 0);
	r = req(10, nullptr, 0);
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), 0);
	KT_EXPECT_EQ(fab_mc_grp_get_req(10, &found), ENOENT);
	KT_EXPECT_EQ(fab_mc_grp_get_by_sl(sorted, 6, &found), ENOENT);
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), EEXIST);
	KT_EXPECT_EQ(fab_mc_grp_delete_req(10), ENOENT);
}

// A group the token methods still hold outlives the daemon's delete, out
// of the membership index and marked; their release removes it.
KTEST(FabMcGrp, DaemonDeleteOfAGroupInUse)
{
	const uint16_t m[] = {7, 1};
	struct fab_mc_grp *g = nullptr, *found = nullptr;
	struct fab_mc_grp_req r = req(20, m, 2);
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r, &g), 0);
	g->fmg_refcnt++;   // a token method's reference
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), 0);
	KT_ASSERT_EQ(fab_mc_grp_get_req(20, &found), 0);
	KT_EXPECT_TRUE(found->fmg_flags & FMGRP_F_DEAD);
	KT_EXPECT_FALSE(found->fmg_flags & FMGRP_F_BY_MEMBERS);
	const uint16_t sorted[] = {1, 7};
	KT_EXPECT_EQ(fab_mc_grp_get_by_sl(sorted, 4, &found), ENOENT);
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), EPERM);
	// A new group of the same members may now be made.
	struct fab_mc_grp *again = nullptr;
	struct fab_mc_grp_req r2 = req(21, m, 2);
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r2, &again), 0);
	KT_EXPECT_EQ(fab_mc_grp_delete_req(20), 0);
	KT_EXPECT_EQ(fab_mc_grp_get_req(20, &found), ENOENT);
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r2), 0);
	// More members than the lengths carry, or a count without members.
	struct fab_mc_grp_req bad[] = {{30, 1, m, FMGRP_MAX_MEMBERS + 1}, {31, 1, nullptr, 2}};
	for (const struct fab_mc_grp_req &b : bad) {
		KT_EXPECT_EQ(fab_mc_grp_mproc_add_req(&b, &found), EINVAL);
		KT_EXPECT_EQ(fab_mc_grp_get_req(b.index, &found), ENOENT);
	}
	KT_EXPECT_TRUE(fmgrp_idx_hbt_root == nullptr);
	KT_EXPECT_TRUE(fmgrp_sorted_list_hbt_root == nullptr);
}

// A delete of a group that nothing holds any more is refused, not fatal:
// the request comes from a daemon or the master.
KTEST(FabMcGrp, DeleteOfAnUnheldGroupIsRefused)
{
	const uint16_t m[] = {3};
	struct fab_mc_grp *g = nullptr;
	struct fab_mc_grp_req r = req(40, m, 1);
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r, &g), 0);
	g->fmg_refcnt = 0;
	KT_EXPECT_EQ(fab_mc_grp_mproc_delete_req(&r), EINVAL);
	KT_ASSERT_EQ(fab_mc_grp_get_req(40, &g), 0);
	KT_EXPECT_EQ(fab_mc_grp_delete_req(40), 0);
}
