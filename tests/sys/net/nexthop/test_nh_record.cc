// Next-hop record and life cycle, adders, label tags and the shared
// processing of next hops several daemons hold.
#include "sys/mbuf.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/vm/uma.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/nh_fixture.h"

using namespace nhtest;

namespace {

struct rnh_t *attached(uint32_t size = sizeof(struct rnh_t), uint32_t index = 0, int scope = 0)
{
	struct rnh_t *nh = rnh_alloc2(size, index, scope);
	if (nh) {
		nh->rnh_type = RNH_UNICAST;
		rnh_attach(nh);
	}
	return nh;
}

const struct rnh_msg no_items = {};

struct rnh_iff_link *link_of_test(struct rnh_t *nh)
{
	return reinterpret_cast<struct rnh_iff_link *>(nh + 1);
}

} // namespace

KTEST(NhRecord, AllocScopesAndFreeze)
{
	install();
	struct { int scope; uint32_t kflags; uint32_t lo, hi; } cases[] = {
		{ RNH_SCOPE_PUBLIC, 0, nhid_get_public_base(), nhid_get_extended_base() },
		{ RNH_SCOPE_PRIVATE, RNHKF_PRIVATE, 16, nhid_get_public_base() },
		{ RNH_SCOPE_PRIVATE_IRI, RNHKF_PRIVATE, 16, nhid_get_public_base() },
	};
	for (auto &c : cases) {
		struct rnh_t *nh = rnh_alloc2(0, 0, c.scope);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_kflags, c.kflags);
		KT_EXPECT_GE(nh->rnh_index, c.lo);
		KT_EXPECT_LT(nh->rnh_index, c.hi);
		KT_EXPECT_TRUE(nhid_lookup_idx(nh->rnh_index) == nh);
		rnh_free(nh);
	}
	uint32_t before = rnhtable->maxentry;
	rnh_freeze();
	KT_EXPECT_TRUE(rnh_alloc(sizeof(struct rnh_t)) == nullptr);
	rnh_unfreeze();
	KT_EXPECT_EQ(rnhtable->maxentry, before);
	// A given index that is taken.
	struct rnh_t *a = rnh_alloc2(0, 4000, 0);
	KT_ASSERT_TRUE(a != nullptr);
	KT_EXPECT_TRUE(rnh_alloc2(0, 4000, 0) == nullptr);
	// No index is allocated while a get is being served.
	rec.cb.rtcb_op = RNH_OP_GET;
	KT_EXPECT_EQ(rnh_index_alloc(a, 0, NHID_RANGE_REGULAR), EINVAL);
	rec.cb.rtcb_op = 0;
}

KTEST(NhRecord, TaggedAllocation)
{
	install();
	uint32_t need = sizeof(struct rnh_t) + RNH_TAG_SIZE;
	KT_EXPECT_TRUE(rnh_alloc2_with_tag(need - 1, 0, 0, 1) == nullptr);
	struct rnh_t *nh = rnh_alloc2_with_tag(need + 16, 0, 0, 1);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_GE(nh->rnh_index, nhid_get_extended_base());
	KT_EXPECT_TRUE(nh->rnh_kflags & RNHKF_IS_TAG);
	KT_EXPECT_FALSE(rnh_has_valid_tag(nh));
	// A tag with label op 3 and one 8-byte entry; its data lands in the record.
	uint8_t labels[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	uint8_t tag[RNH_TAG_SIZE] = {};
	tag[RNH_TAG_OP] = 3;
	tag[RNH_TAG_COUNTS] = 0x01;
	le32enc(tag + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)labels);
	KT_ASSERT_EQ(rnh_set_tag(nh, tag, need), 0);
	KT_EXPECT_TRUE(rnh_has_valid_tag(nh));
	KT_EXPECT_EQ(rnh_compare_tag(nh, tag), 0);
	KT_EXPECT_EQ(memcmp(reinterpret_cast<uint8_t *>(nh) + need, labels, 8), 0);
	labels[7] = 9;
	KT_EXPECT_EQ(rnh_compare_tag(nh, tag), 1);
	// Label data that would run past the record is refused.
	tag[RNH_TAG_COUNTS] = 0x03;
	KT_EXPECT_EQ(rnh_set_tag(nh, tag, need), EINVAL);
	tag[RNH_TAG_COUNTS] = 0x01;
	tag[RNH_TAG_OP] = 14;
	KT_ASSERT_EQ(rnh_set_tag(nh, tag, need), 0);
	KT_EXPECT_FALSE(rnh_has_valid_tag(nh));
	struct rnh_t *plain = attached();
	KT_EXPECT_EQ(rnh_compare_tag(plain, tag), 1);
	KT_EXPECT_TRUE(rnh_get_tag(plain) == null_tag);
	// Hold next hops need the home check unless the tag is valid.
	struct rnh_t *hold = rnh_alloc2_with_tag(need + 16, 0, 0, 0);
	KT_ASSERT_TRUE(hold != nullptr);
	hold->rnh_type = RNH_HOLD;
	rnh_attach(hold);
	KT_EXPECT_TRUE(hold->rnh_kflags & RNHKF_HOME_CHECK);
	KT_EXPECT_TRUE(rnh_needs_home_check(hold));
	tag[RNH_TAG_OP] = 1;
	rnh_set_tag(hold, tag, need);
	KT_EXPECT_FALSE(rnh_needs_home_check(hold));
	KT_EXPECT_TRUE(rnh_get_forwarding_nh(plain, 0) == plain);
	KT_EXPECT_TRUE(rnh_get_forwarding_nh(plain, 6) == nullptr);
}

// Attach numbers and announces; detach with references leaves a discard
// that keeps its index and remembers what it was.
KTEST(NhRecord, AttachAndDetach)
{
	install();
	struct ifl_t *l = make_unit(3, 2);
	struct rnh_t *nh = rnh_alloc2(0, 0, 0);
	KT_ASSERT_TRUE(nh != nullptr);
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_iff = iff_find(l, 2);
	uint32_t gen = rnh_generation;
	rnh_attach(nh);
	KT_EXPECT_EQ(nh->rnh_gen, gen);
	KT_EXPECT_EQ(rnh_generation, gen + 1);
	KT_EXPECT_EQ(nh->rnh_af, 2);
	KT_EXPECT_EQ(nh->rnh_type_reported, RNH_UNICAST);
	KT_EXPECT_EQ(rec.attach, 1);
	KT_EXPECT_EQ(rec.reports, 0);   // no listeners
	rts_nhlisteners = 1;
	rnh_ref_take(nh);
	uint32_t idx = nh->rnh_index;
	rnh_detach(nh);
	rts_nhlisteners = 0;
	KT_EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
	KT_EXPECT_EQ(nh->rnh_flags, RNHF_DETACHED);
	KT_EXPECT_TRUE(nh->rnh_output == ifoutput_discard);
	// A packet sent to the detached next hop is freed, not leaked.
	int mbufs = uma_zone_get_cur(zone_mbuf);
	KT_EXPECT_EQ(nh->rnh_output(nh, m_gethdr(M_WAITOK, MT_DATA), RNH_OUT_LOCAL), EHOSTUNREACH);
	KT_EXPECT_EQ(uma_zone_get_cur(zone_mbuf), mbufs);
	KT_EXPECT_TRUE(nh->rnh_iff == nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(idx) == nh);
	KT_EXPECT_EQ(rec.reports, 1);
	KT_ASSERT_TRUE(nh->rnh_opaque != nullptr);
	KT_EXPECT_EQ(nh->rnh_opaque->type, RNH_OPAQUE_DISCARD);
	auto *saved = reinterpret_cast<struct rnh_saved_discard *>(nh->rnh_opaque);
	KT_EXPECT_EQ(saved->af, 2);
	KT_EXPECT_EQ(saved->type, RNH_UNICAST);
	KT_EXPECT_STREQ(saved->ifd_name, "ge-0/0/0");
	KT_EXPECT_EQ(saved->ifl_index, l->ifl_index);
	// The last reference frees it; its index keeps the deleted marker until
	// the ifstate record goes, and is then free for reuse.
	rnh_ref_drop(nh);
	KT_EXPECT_EQ(rec.detach, 1);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
	struct rnh_t *other = rnh_alloc2(0, 0, 0);
	KT_ASSERT_TRUE(other != nullptr);
	KT_EXPECT_NE(other->rnh_index, idx);
	KT_EXPECT_TRUE(rnh_alloc2(0, idx, 0) == nullptr);
	rnh_ifstate_freed(idx, nullptr);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)0);
	struct rnh_t *reuse = rnh_alloc2(0, idx, 0);
	KT_ASSERT_TRUE(reuse != nullptr);
	// A later notice for the same index leaves the new owner alone.
	rnh_ifstate_freed(idx, nullptr);
	KT_EXPECT_TRUE(nhid_lookup_idx(idx) == reuse);
}

// A never-attached next hop gives its index back at once.
KTEST(NhRecord, FreeUnattached)
{
	install();
	struct rnh_t *nh = rnh_alloc2(0, 0, 0);
	KT_ASSERT_TRUE(nh != nullptr);
	uint32_t idx = nh->rnh_index;
	rnh_free(nh);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)0);
	KT_EXPECT_EQ(rec.detach, 0);
}

// A replica parks unreferenced public next hops until the master deletes
// them; it takes the master's generation.
KTEST(NhRecord, ReplicaParksAndTakesGeneration)
{
	install(true);
	rec.cb.rtcb_addi = rec.cb.rtcb_addi_store;
	rec.cb.rtcb_addi[ADDI_GEN] = { 2, ADDI_GEN, 500 };
	rnh_generation = 10;
	struct rnh_t *nh = attached(sizeof(struct rnh_t), 7000);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_EQ(nh->rnh_index, 7000u);
	KT_EXPECT_EQ(nh->rnh_gen, 500u);
	KT_EXPECT_GE(rnh_generation, 500u);
	end_request();
	rnh_detach(nh);
	KT_EXPECT_TRUE(itable32_lookup(rnhnoreftable, &nh->rnh_index) == nh);
	KT_EXPECT_EQ(nh->rnh_type, RNH_DISCARD);
	itable32_remove(rnhnoreftable, &nh->rnh_index);
	nh->rnh_flags |= RNHF_RELEASED;
	rnh_noref(nh);
	KT_EXPECT_TRUE(itable32_lookup(rnhnoreftable, &nh->rnh_index) == nh);
	KT_EXPECT_TRUE(nhid_lookup_idx(7000) == nh);
	// A new reference takes it out of the table again.
	rnh_ref_take(nh);
	KT_EXPECT_TRUE(itable32_lookup(rnhnoreftable, &nh->rnh_index) == nullptr);
	nh->rnh_kflags |= RNHKF_MASTER_DELETED;
	rnh_ref_drop(nh);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(7000), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
	// A private next hop is never parked.
	struct rnh_t *p = attached(sizeof(struct rnh_t), 0, RNH_SCOPE_PRIVATE);
	KT_ASSERT_TRUE(p != nullptr);
	uint32_t pidx = p->rnh_index;
	rnh_detach(p);
	KT_EXPECT_TRUE(nhid_lookup_idx(pidx) == nullptr);
	// Dead next hops stand in for what the master has and we do not.
	struct rnh_t *dead = nullptr;
	KT_ASSERT_EQ(rnh_alloc_dead_nexthop(3, 7100, &dead), 0);
	KT_EXPECT_EQ(dead->rnh_index, 7100u);
	KT_EXPECT_EQ(dead->rnh_type, RNH_DISCARD);
	KT_EXPECT_EQ(dead->rnh_flags, RNHF_DETACHED);
	KT_EXPECT_EQ(dead->rnh_rtb_index, 3);
	struct rnh_t *again = nullptr;
	KT_ASSERT_EQ(rnh_alloc_dead_nexthop(3, 7100, &again), 0);
	KT_EXPECT_TRUE(again == dead);
}

KTEST(NhRecord, WalkAndTraverse)
{
	install();
	struct rnh_t *a = attached(), *b = attached(), *c = attached(sizeof(struct rnh_t), 0,
	    RNH_SCOPE_PRIVATE);
	struct acc { int n; struct rnh_t *seen[8]; } w = {};
	auto cb = [](void *arg, struct rnh_t *nh) {
		auto *x = static_cast<struct acc *>(arg);
		if (nh->rnh_iff == nullptr)   // not one of the start-up's route-table next hops
			x->seen[x->n++] = nh;
		return 0;
	};
	KT_EXPECT_EQ(rnh_walk(cb, NHID_RANGE_PUBLIC, &w), 0);
	KT_EXPECT_EQ(w.n, 2);
	KT_EXPECT_TRUE(w.seen[0] == a && w.seen[1] == b);
	w.n = 0;
	KT_EXPECT_EQ(rnh_walk(cb, NHID_RANGE_PRIVATE, &w), 0);
	KT_EXPECT_EQ(w.n, 1);
	KT_EXPECT_TRUE(w.seen[0] == c);
	KT_EXPECT_EQ(rnh_walk([](void *, struct rnh_t *) { return 5; }, NHID_RANGE_ANY, nullptr), 5);
	KT_EXPECT_EQ(rnh_traverse(nullptr, nullptr, [](struct rnh_t *, void *) { return 0; }), EINVAL);
	KT_EXPECT_EQ(rnh_traverse(a, nullptr, [](struct rnh_t *, void *) { return 9; }), 9);
}

// Equal adder sets share one element; the last user frees it.
KTEST(NhAdders, PatternsShared)
{
	install();
	struct rnh_t *a = attached(), *b = attached();
	set_nh_adder(a, 3, 1);
	set_nh_adder(a, 5, 1);
	set_nh_adder(b, 5, 1);
	set_nh_adder(b, 3, 1);
	KT_EXPECT_EQ(a->rnh_adder_pattern, b->rnh_adder_pattern);
	KT_EXPECT_EQ(rnh_adder_pattern_refcnt(a->rnh_adder_pattern), 2u);
	KT_EXPECT_EQ(rnh_get_pattern_from_idx(a->rnh_adder_pattern), (1ull << 3) | (1ull << 5));
	KT_EXPECT_EQ(count_nh_adders(a), 2u);
	KT_EXPECT_TRUE(is_nh_adder(a, 5));
	KT_EXPECT_FALSE(is_nh_adder(a, 4));
	KT_EXPECT_EQ(count_nh_adders_in_pattern(~0ull), 64u);
	uint16_t shared = a->rnh_adder_pattern;
	clear_nh_adder(a, 3, 1);
	clear_nh_adder(a, 5, 1);
	KT_EXPECT_EQ(a->rnh_adder_pattern, 0);
	KT_EXPECT_EQ(rnh_adder_pattern_refcnt(shared), 1u);
	rnh_free(b);   // drops its pattern
	KT_EXPECT_EQ(rnh_adder_pattern_refcnt(shared), 0u);
	KT_EXPECT_EQ(rnh_get_pattern_from_idx(shared), 0ull);
	KT_EXPECT_EQ(rnh_update_adder_pattern_refcnt(0, 1), EINVAL);
	KT_EXPECT_EQ(rnh_update_adder_pattern_refcnt(shared, 1), ENOENT);
	KT_EXPECT_EQ(set_nh_adder(a, 64, 1), EINVAL);
}

// A replica follows the master's adder set with its references.
KTEST(NhAdders, ReplicaUpdate)
{
	install(true);
	struct rnh_t *nh = attached(sizeof(struct rnh_t), 9000);
	KT_ASSERT_TRUE(nh != nullptr);
	update_nh_adders(nh, (1ull << 1) | (1ull << 2), 1);
	KT_EXPECT_EQ(nh->rnh_refcnt, 2u);
	update_nh_adders(nh, (1ull << 2) | (1ull << 7), 1);
	KT_EXPECT_EQ(nh->rnh_refcnt, 2u);
	KT_EXPECT_EQ(rec.last_mode, 3);
	KT_EXPECT_TRUE(is_nh_adder(nh, 7));
	nh->rnh_flags |= RNHF_RELEASED;
	nh->rnh_kflags |= RNHKF_MASTER_DELETED;
	update_nh_adders(nh, 0, 1);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(9000), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
}

// The shared add, change and delete processing of decoupled next hops.
KTEST(NhShared, AdderHolds)
{
	install();
	struct rnh_t *nh = attached();
	nh->rnh_flags |= RNHF_RELEASED;
	uint32_t idx = nh->rnh_index;
	KT_EXPECT_EQ(rnh_dc_post_add_processing(3, nullptr, &no_items, 1), EINVAL);
	KT_EXPECT_EQ(rnh_dc_post_add_processing(64, nh, &no_items, 1), EINVAL);
	KT_EXPECT_EQ(nh->rnh_refcnt, 0u);
	KT_EXPECT_EQ(rnh_dc_post_add_processing(3, nh, &no_items, 1), 0);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	KT_EXPECT_TRUE(nh->rnh_kflags & RNHKF_ADDERS);
	KT_EXPECT_EQ(nh->rnh_pfe, 1);   // the adder's hold sets the forwarding engine
	KT_EXPECT_EQ(rnh_dc_post_add_processing(3, nh, &no_items, 1), EACCES);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	KT_EXPECT_EQ(rnh_dc_delete_processing(4, nh), EPERM);
	KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
	KT_EXPECT_EQ(rnh_dc_delete_processing(3, nh), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(idx), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));
}

KTEST(NhShared, FamilyAndEngineHints)
{
	install();
	struct rnh_msg_item items[] = {
		{ RNH_ITEM_AF, 0, 28, 0, nullptr },
		{ RNH_ITEM_IFL, 0, 77, 0, nullptr },
	};
	struct rnh_t *nh = attached();
	nh->rnh_af = 2;
	KT_EXPECT_EQ(fixup_nh_af_iflidx_and_pfe_idl(nh, items, 2, RNH_ITEM_AF, RNH_ITEM_IFL, 0, 1), 0);
	KT_EXPECT_EQ(nh->rnh_af, 28);
	KT_EXPECT_EQ(nh->rnh_ifl_index, 77u);
	KT_EXPECT_TRUE(nh->rnh_kflags & RNHKF_AF_FIXED);
	// Hints are ignored when the daemon says so.
	struct rnh_t *ign = attached();
	ign->rnh_af = 2;
	ign->rnh_uflags = RNHUF_IGNORE_HINTS;
	KT_EXPECT_EQ(fixup_nh_af_iflidx_and_pfe_idl(ign, items, 2, RNH_ITEM_AF, RNH_ITEM_IFL, 0, 1), 0);
	KT_EXPECT_EQ(ign->rnh_af, 2);
	KT_EXPECT_EQ(ign->rnh_ifl_index, 0u);
	KT_EXPECT_FALSE(ign->rnh_kflags & RNHKF_AF_FIXED);
	// The forwarding engine is set once.
	struct rnh_pfe_info h1 = { 0, 0, 0, 1, 0 }, h2 = { 0, 0, 0, 2, 0 };
	KT_EXPECT_EQ(rnh_set_pfe(nh, &h1), 0);
	KT_EXPECT_EQ(rnh_set_pfe(nh, &h2), 0);
	KT_EXPECT_EQ(nh->rnh_pfe, 1);
	KT_EXPECT_EQ(rnh_set_pfe(nullptr, nullptr), EINVAL);
}

// A family that goes away tells every next hop listed on it.
KTEST(NhRecord, FamilyListsFollowDetach)
{
	install();
	struct ifl_t *l = make_unit(2, 2);
	struct iff_t *f = iff_find(l, 2);
	static int told;
	told = 0;
	struct rnh_t *nhs[3];
	for (auto &nh : nhs) {
		nh = rnh_alloc2(sizeof(struct rnh_t) + sizeof(struct rnh_iff_link), 0, 0);
		nh->rnh_iff = f;
		link_of_test(nh)->deleted = [](struct rnh_t *) { told++; };
		KT_ASSERT_EQ(rnh_iff_add_nh(nh), 0);
	}
	struct rnh_iff_node *n = rnh_iff_find_list(l->ifl_index, 2);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_TRUE(rnh_iff_list_head(n) == nhs[2]);
	rnh_iff_delete_nh(nhs[1]);
	KT_EXPECT_TRUE(link_of_test(nhs[2])->next == nhs[0]);
	struct rnh_t *bare = rnh_alloc2(sizeof(struct rnh_t) + sizeof(struct rnh_iff_link), 0, 0);
	KT_EXPECT_EQ(rnh_iff_add_nh(bare), EINVAL);
	iff_detach(f);
	KT_EXPECT_EQ(told, 2);
	KT_EXPECT_TRUE(rnh_iff_find_list(l->ifl_index, 2) == nullptr);
}

// Next hops that are not on a family list but still name a family that
// is detached let go of it: one that is held becomes a detached discard
// still found by its index, one that nothing holds keeps its record and
// drops what it sends; a next hop of another family keeps its own.
KTEST(NhRecord, DetachedFamilyIsNamedByNoNextHop)
{
	install();
	struct ifl_t *l = make_unit(2, 2);
	struct ifl_t *other = make_unit(3, 2);
	struct iff_t *f = iff_find(l, 2), *g = iff_find(other, 2);
	struct rnh_t *held = attached(), *unheld = attached(), *kept = attached();
	KT_ASSERT_TRUE(held != nullptr && unheld != nullptr && kept != nullptr);
	held->rnh_iff = unheld->rnh_iff = f;
	kept->rnh_iff = g;
	rnh_ref_take(held);
	iff_detach(f);
	KT_EXPECT_TRUE(held->rnh_iff == nullptr);
	KT_EXPECT_EQ(held->rnh_type, RNH_DISCARD);
	KT_EXPECT_TRUE((held->rnh_flags & RNHF_DETACHED) != 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(held->rnh_index) == held);
	KT_EXPECT_TRUE(unheld->rnh_iff == nullptr);
	KT_EXPECT_TRUE(unheld->rnh_output == ifoutput_discard);
	KT_EXPECT_TRUE(nhid_lookup_idx(unheld->rnh_index) == unheld);
	KT_EXPECT_TRUE(kept->rnh_iff == g);
	KT_EXPECT_EQ(kept->rnh_type, RNH_UNICAST);
	kept->rnh_iff = nullptr;
	rnh_detach(kept);
	rnh_detach(unheld);
	rnh_ref_drop(held);
}

// Traversals see each member with its parent as argument and stop where
// a callback says so.
KTEST(NhRecord, Traversal)
{
	install();
	static struct rnh_t *list, *m1, *m2;
	list = attached();
	list->rnh_type = RNH_UNILIST;
	m1 = attached();
	m2 = attached();
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.members_walk = [](struct rnh_t *nh, int (*fn)(struct rnh_t *, void *), void *arg) {
		if (nh != list)
			return 0;
		int r = fn(m1, arg);
		return r ? r : fn(m2, arg);
	};
	rnh_kind_ops_register(&k);
	struct seen { int n; struct rnh_t *nh[8]; void *arg[8]; int post; } s = {};
	auto pre = [](struct rnh_t *nh, void *arg, void *out) {
		auto *x = static_cast<struct seen *>(out);
		x->nh[x->n] = nh;
		x->arg[x->n++] = arg;
		return nh == m2 ? 4 : 0;
	};
	auto post = [](struct rnh_t *, void *, void *out) {
		static_cast<struct seen *>(out)->post++;
		return 0;
	};
	KT_EXPECT_EQ(rnh_traversal(list, &s, &s, pre, post), 4);
	KT_EXPECT_EQ(s.n, 3);
	KT_EXPECT_TRUE(s.nh[0] == list && s.arg[0] == &s);
	KT_EXPECT_TRUE(s.nh[1] == m1 && s.arg[1] == list);
	KT_EXPECT_TRUE(s.nh[2] == m2 && s.arg[2] == list);
	KT_EXPECT_EQ(s.post, 1);   // m1's post; the walk ended at m2
	// 3 skips the members but runs post; 2 ends without post.
	struct seen t = {};
	KT_EXPECT_EQ(rnh_traversal(list, &t, &t, [](struct rnh_t *nh, void *, void *out) {
		static_cast<struct seen *>(out)->n++;
		return 3;
	}, post), 0);
	KT_EXPECT_EQ(t.n, 1);
	KT_EXPECT_EQ(t.post, 1);
	struct seen u = {};
	KT_EXPECT_EQ(rnh_traversal(list, &u, &u, [](struct rnh_t *, void *, void *) { return 2; }, post), 0);
	KT_EXPECT_EQ(u.post, 0);
	// rnh_traverse visits the members too.
	int count = 0;
	KT_EXPECT_EQ(rnh_traverse(list, &count, [](struct rnh_t *, void *c) {
		++*static_cast<int *>(c);
		return 0;
	}), 0);
	KT_EXPECT_EQ(count, 3);
}

// Request information carries the master's indexes to next hops that the
// layers below make inside a request, only on a replica.
KTEST(NhRecord, RequestIndexes)
{
	install(true);
	uint32_t first = 1, second = 1;
	KT_EXPECT_EQ(rnh_addi_set_nhindex(5, 6), -1);   // no request in progress
	rec.cb.rtcb_addi = rec.cb.rtcb_addi_store;
	rec.cb.rtcb_addi_present = 1;
	KT_ASSERT_EQ(rnh_addi_set_nhindex(5, 6), 0);
	KT_ASSERT_EQ(rnh_addi_get_nhindex(&second, &first), 0);
	KT_EXPECT_EQ(first, 5u);
	KT_EXPECT_EQ(second, 6u);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_ASSERT_EQ(rnh_addi_get_nhindex(&second, &first), 0);
	KT_EXPECT_EQ(first, 0u);
	KT_EXPECT_EQ(second, 0u);
	end_request();
}
