// Height-balanced trees: signs, threads and order under random inserts and
// deletes against a sorted-array model, and the orders the edge cases name.
#include "sys/sys/hbt.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

namespace {

struct rec {
	struct hbt_node node;
	int32_t key;
	bool in;
};

rec *rec_of(const hbt_node *n) { return (rec *)n; }

int cmp_node(const void *key, const hbt_node *n)
{
	int32_t a = rec_of(static_cast<const hbt_node *>(key))->key, b = rec_of(n)->key;
	return a < b ? -1 : a > b;
}

int cmp_int(const void *key, const hbt_node *n)
{
	int32_t a = *static_cast<const int32_t *>(key), b = rec_of(n)->key;
	return a < b ? -1 : a > b;
}

rec recs[1500];

// In-order through threads must give exactly the keys in tree[] order.
int walk_count(hbt_node *top, int32_t *keys, int n)
{
	int i = 0;
	int32_t prev = INT32_MIN;
	for (hbt_node *x = hbt_iterate_next(top, nullptr); x; x = hbt_iterate_next(top, x)) {
		if (i >= n || rec_of(x)->key <= prev || (keys && keys[i] != rec_of(x)->key))
			return -1;
		prev = rec_of(x)->key;
		i++;
	}
	return i;
}

sorted_model<int32_t, 1500> model;

} // namespace

// Scattered keys, and dense keys taken mostly in order, which make the
// rotations on the way down chain through long zig-zags.
KTEST(Hbt, RandomOpsAgainstModel)
{
	static const struct {
		uint64_t seed;
		uint32_t mul;     // key of record i: i * mul % 100000
		bool ordered;     // pick records in a moving window
	} runs[] = { { 3, 2654435761u, false }, { 17, 1, true }, { 5, 7, false } };
	for (const auto &run : runs) {
		hbt_node *top = nullptr;
		rng r = { run.seed };
		for (int i = 0; i < 1500; i++) {
			recs[i] = {};
			recs[i].key = (int32_t)((uint32_t)i * run.mul % 100000);
		}
		model.n = 0;
		for (int step = 0; step < 12000; step++) {
			uint32_t pick = run.ordered ? (uint32_t)(step / 8 + r.below(64)) % 1500 : r.below(1500);
			rec *p = &recs[pick];
			if (!p->in && r.below(5) < 3) {
				KT_ASSERT_EQ(hbt_insert(&top, &p->node, cmp_node), 1);
				p->in = true;
				model.insert(p->key);
			} else if (p->in) {
				hbt_delete(&top, &p->node, cmp_node);
				p->in = false;
				KT_ASSERT_EQ(p->node.left, 0u);
				KT_ASSERT_EQ(p->node.right, 0u);
				model.erase(p->key);
			} else {
				// A second record with an existing key is refused.
				static rec dup;
				dup = {};
				dup.key = model.k[model.n ? r.below((uint32_t)model.n) : 0];
				if (model.n)
					KT_ASSERT_EQ(hbt_insert(&top, &dup.node, cmp_node), 0);
			}
			if (top)
				hbt_validate(top);
			int32_t probe = (int32_t)r.below(100010);
			int i = model.lower_bound(probe);
			bool eq = i < model.n && model.k[i] == probe;
			hbt_node *lk = hbt_lookup(top, &probe, cmp_int);
			KT_EXPECT_EQ(lk ? rec_of(lk)->key : -1, eq ? probe : -1);
			hbt_node *nx = hbt_getnext(top, &probe, cmp_int);
			int ni = eq ? i + 1 : i;
			KT_EXPECT_EQ(nx ? rec_of(nx)->key : -1, ni < model.n ? model.k[ni] : -1);
			hbt_node *ge = hbt_getnext_or_equal(top, &probe, cmp_int);
			KT_EXPECT_EQ(ge ? rec_of(ge)->key : -1, i < model.n ? model.k[i] : -1);
			hbt_node *mx = hbt_max_element(top);
			KT_EXPECT_EQ(mx ? rec_of(mx)->key : -1, model.n ? model.k[model.n - 1] : -1);
			KT_ASSERT_EQ(walk_count(top, model.k, model.n), model.n);
		}
	}
}

// In order and in reverse, through every step; heights stay logarithmic.
KTEST(Hbt, SequentialInsertAndDelete)
{
	for (int pass = 0; pass < 2; pass++) {
		hbt_node *top = nullptr;
		for (int i = 0; i < 100; i++) {
			recs[i] = {};
			recs[i].key = i + 1;
			KT_ASSERT_EQ(hbt_insert(&top, &recs[i].node, cmp_node), 1);
			KT_ASSERT_TRUE(hbt_validate(top) <= 9);
			KT_ASSERT_EQ(walk_count(top, nullptr, 1000), i + 1);
		}
		int32_t k = 15;
		rec other = {};
		other.key = 15;
		KT_EXPECT_EQ(hbt_insert(&top, &other.node, cmp_node), 0);
		KT_EXPECT_EQ(walk_count(top, nullptr, 1000), 100);
		KT_EXPECT_EQ(hbt_lookup(top, &k, cmp_int), &recs[14].node);
		k = 100;
		KT_EXPECT_EQ(hbt_getnext(top, &k, cmp_int), nullptr);
		for (int i = 0; i < 100; i++) {
			rec *p = &recs[pass ? 99 - i : i];
			hbt_delete(&top, &p->node, cmp_node);
			KT_ASSERT_EQ(p->node.left | p->node.right, 0u);
			if (top)
				hbt_validate(top);
			KT_ASSERT_EQ(walk_count(top, nullptr, 1000), 99 - i);
		}
		KT_EXPECT_EQ(top, nullptr);
	}
}

KTEST(Hbt, NextKeysAndReplacement)
{
	hbt_node *top = nullptr;
	static const int32_t keys[] = { 10, 20, 30 };
	for (int i = 0; i < 3; i++) {
		recs[i] = {};
		recs[i].key = keys[i];
		hbt_insert(&top, &recs[i].node, cmp_node);
	}
	int32_t k = 15;
	KT_EXPECT_EQ(hbt_getnext_or_equal(top, &k, cmp_int), &recs[1].node);
	KT_EXPECT_EQ(hbt_getnext(top, &k, cmp_int), &recs[1].node);
	k = 20;
	KT_EXPECT_EQ(hbt_getnext(top, &k, cmp_int), &recs[2].node);
	KT_EXPECT_EQ(hbt_getnext_or_equal(top, &k, cmp_int), &recs[1].node);
	// The balanced top with two children is replaced by its predecessor.
	KT_ASSERT_EQ(top, &recs[1].node);
	KT_EXPECT_EQ(hbt_sign(top), HBT_EQUAL);
	hbt_delete(&top, &recs[1].node, cmp_node);
	KT_EXPECT_EQ(top, &recs[0].node);
	KT_EXPECT_EQ(hbt_sign(top), HBT_PLUS);
	hbt_validate(top);
	// The predecessor now threads past the deleted node.
	KT_EXPECT_EQ(hbt_iterate_next(top, &recs[0].node), &recs[2].node);
	KT_EXPECT_EQ(hbt_iterate_next(top, &recs[2].node), nullptr);
	KT_EXPECT_EQ(hbt_iterate_next(nullptr, nullptr), nullptr);
}

// Rebalancing happens on the way down: a refused insertion keeps the
// rotation it made before it met the equal key, and the tree stays valid.
KTEST(Hbt, RefusedInsertKeepsRotation)
{
	hbt_node *top = nullptr;
	static const int32_t keys[] = { 2, 1, 4, 3, 5 };
	for (int i = 0; i < 5; i++) {
		recs[i] = {};
		recs[i].key = keys[i];
		KT_ASSERT_EQ(hbt_insert(&top, &recs[i].node, cmp_node), 1);
	}
	KT_ASSERT_EQ(top, &recs[0].node);
	KT_EXPECT_EQ(hbt_sign(top), HBT_PLUS);
	rec dup = {};
	dup.key = 5;
	KT_EXPECT_EQ(hbt_insert(&top, &dup.node, cmp_node), 0);
	KT_EXPECT_EQ(top, &recs[2].node);
	KT_EXPECT_EQ(hbt_sign(top), HBT_MINUS);
	KT_EXPECT_EQ(hbt_validate(top), 3);
	static const int32_t order[] = { 1, 2, 3, 4, 5 };
	KT_EXPECT_EQ(walk_count(top, (int32_t *)order, 5), 5);
}

namespace {

void two_nodes(hbt_node **top)
{
	*top = nullptr;
	for (int i = 0; i < 2; i++) {
		recs[i] = {};
		recs[i].key = 10 * (i + 1);
		hbt_insert(top, &recs[i].node, cmp_node);
	}
}

} // namespace

// Deleting a node that is not in the tree is a caller error.
KTEST_BOOT(Hbt, DeleteMissingNodeAsserts, { nullptr, {}, "Assertion desc (file *" })
{
	hbt_node *top;
	two_nodes(&top);
	rec other = {};
	other.key = 30;
	hbt_delete(&top, &other.node, cmp_node);
}

KTEST_BOOT(Hbt, DeleteOtherNodeOfEqualKeyAsserts, { nullptr, {}, "Assertion res (file *" })
{
	hbt_node *top;
	two_nodes(&top);
	rec other = {};
	other.key = 20;
	hbt_delete(&top, &other.node, cmp_node);
}

KTEST_BOOT(Hbt, ValidateCatchesWrongSign, { nullptr, {}, "Assertion hbt_sign(node) == HBT_PLUS (file *" })
{
	hbt_node *top;
	two_nodes(&top);
	top->left = (top->left & ~3u) | HBT_MINUS;
	hbt_validate(top);
}
