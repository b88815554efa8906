// Red-black trees: colour, balance and order under random operations against
// a sorted-array model; duplicates, walks, release order and root allocation.
#include "sys/sys/libkern.h"
#include "sys/sys/redblack.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

namespace {

// The node must stay the first member, because item_of() turns a node pointer straight into an
// item pointer. The tag tells items with equal keys apart.
struct item {
	struct redblack_node node;
	int32_t key;
	int32_t tag;
};

item *item_of(redblack_node *n) { return reinterpret_cast<item *>(n); }

// Takes pointers to the keys themselves, not to nodes, so one function serves insertion, lookups
// by a plain int32_t and the checks below. It compares instead of subtracting, which could
// overflow.
int cmp_int(const void *a, const void *b)
{
	int32_t x = *static_cast<const int32_t *>(a), y = *static_cast<const int32_t *>(b);
	return x < y ? -1 : x > y;
}

// Black height of the subtree, -1 when a rule is broken.
int check(redblack_root *r, redblack_node *n, redblack_node *parent, int *height, int *count)
{
	// The sentinel stands for a missing child: height 0 and one black level. Its parent is left
	// unchecked.
	if (n == &r->sentinel) {
		*height = 0;
		return 1;
	}
	(*count)++;
	if (n->parent != parent)
		return -1;
	if (n->colour == REDBLACK_RED &&
	    (n->left->colour == REDBLACK_RED || n->right->colour == REDBLACK_RED))
		return -1;
	// Only direct neighbours are compared, so 12 as right child of 5 under a top of 10 would pass
	// here; the in-order walk against the model catches that. Equal keys pass on either side,
	// which lets trees with duplicates use the same check.
	if (n->left != &r->sentinel && cmp_int(&item_of(n->left)->key, &item_of(n)->key) > 0)
		return -1;
	if (n->right != &r->sentinel && cmp_int(&item_of(n->right)->key, &item_of(n)->key) < 0)
		return -1;
	int hl, hr;
	int bl = check(r, n->left, n, &hl, count);
	int br = check(r, n->right, n, &hr, count);
	if (bl < 0 || br < 0 || bl != br)
		return -1;
	*height = 1 + (hl > hr ? hl : hr);
	// The sentinel's level is included: a lone black node gives 1 + 1 = 2, and a red node adds
	// nothing.
	return bl + (n->colour == REDBLACK_BLACK);
}

// Returns the node count, or -1 when the tree breaks a rule.
int validate(redblack_root *r, int *height = nullptr, int *black = nullptr)
{
	// Checked before the descent, since check() reads colours through the sentinel and ends its
	// recursion there.
	if (r->sentinel.left != &r->sentinel || r->sentinel.right != &r->sentinel ||
	    r->sentinel.colour != REDBLACK_BLACK)
		return -1;
	// The top node has a null parent, not the sentinel, which is why check() is started with
	// nullptr.
	if (r->top != &r->sentinel && (r->top->colour != REDBLACK_BLACK || r->top->parent != nullptr))
		return -1;
	int h, count = 0;
	int b = check(r, r->top, nullptr, &h, &count);
	if (b < 0)
		return -1;
	if (height)
		*height = h;
	if (black)
		*black = b;
	return count;
}

item items[2048];
sorted_model<int32_t, 2048> model;

} // namespace

KTEST(Redblack, RandomOpsAgainstModel)
{
	redblack_root root;
	KT_ASSERT_EQ(talvo_redblack_root_init(&root, 0, 0, 0), &root);
	rng r = { 5 };
	for (int i = 0; i < 2048; i++) {
		// 37 is odd and so shares no factor with 2048: the keys are a permutation of -1000..1047
		// without repeats. Item 56 gets 2072 % 2048 - 1000 = -976.
		items[i].key = (int32_t)(i * 37 % 2048) - 1000;
		// The loop below asks whether a node is in the tree before that node has ever been added,
		// so its links must be set up first.
		talvo_redblack_node_init(&root, &items[i].node);
	}
	// The model is shared static storage, so it is emptied to match the new root.
	model.n = 0;
	for (int step = 0; step < 8000; step++) {
		item *it = &items[r.below(2048)];
		int at = model.lower_bound(it->key);
		// Keys are unique per item, so finding the key in the model means that this very node is
		// in the tree.
		bool in = at < model.n && model.k[at] == it->key;
		KT_ASSERT_EQ(talvo_redblack_node_in_tree(&root, &it->node), (int)in);
		if (r.below(2) == 0) {
			KT_ASSERT_EQ(talvo_redblack_add(&root, &it->node, cmp_int), in ? 0 : 1);
			if (!in) {
				model.insert(it->key);
			}
		} else if (in) {
			KT_ASSERT_EQ(talvo_redblack_delete(&root, &it->node), 1);
			model.erase(it->key);
			KT_EXPECT_FALSE(talvo_redblack_node_in_tree(&root, &it->node));
			KT_EXPECT_EQ(it->node.left, &root.sentinel);
		}
		// Probes run from -1030 to 1069, past both ends of the key range, so lookups with no
		// answer occur too. INT32_MIN stands for "none" below, as no key reaches it.
		int32_t probe = (int32_t)r.below(2100) - 1030;
		int i = model.lower_bound(probe);
		bool eq = i < model.n && model.k[i] == probe;
		redblack_node *g = talvo_redblack_get(&root, &probe, cmp_int);
		KT_EXPECT_EQ(g ? item_of(g)->key : INT32_MIN, eq ? probe : INT32_MIN);
		redblack_node *leq = talvo_redblack_get_leq(&root, &probe, cmp_int);
		// With keys 5 and 9 and probe 7, lower_bound gives 1: the less-or-equal answer is index 0
		// and the next key is index 1. Index -1 means no key is low enough.
		int li = eq ? i : i - 1;
		KT_EXPECT_EQ(leq ? item_of(leq)->key : INT32_MIN, li >= 0 ? model.k[li] : INT32_MIN);
		redblack_node *nx = talvo_redblack_getnext(&root, &probe, 0, cmp_int);
		// A third argument of 0 asks for a strictly greater key, so an exact match is stepped
		// over; 1 accepts the match itself.
		int ni = eq ? i + 1 : i;
		KT_EXPECT_EQ(nx ? item_of(nx)->key : INT32_MIN, ni < model.n ? model.k[ni] : INT32_MIN);
		redblack_node *ge = talvo_redblack_getnext(&root, &probe, 1, cmp_int);
		KT_EXPECT_EQ(ge ? item_of(ge)->key : INT32_MIN, i < model.n ? model.k[i] : INT32_MIN);
		// The full check is costly, so it runs every 250 steps, but on each step once a failure
		// has been recorded.
		if (step % 250 == 0 || ktest_failures) {
			int h, b;
			KT_ASSERT_EQ(validate(&root, &h, &b), model.n);
			KT_ASSERT_TRUE(h <= 2 * b);
			int n = 0;
			for (redblack_node *x = talvo_redblack_find_next(&root, nullptr); x;
			     x = talvo_redblack_find_next(&root, x))
				KT_ASSERT_EQ(item_of(x)->key, model.k[n++]);
			KT_ASSERT_EQ(n, model.n);
			// n still holds the node count from the forward walk, so the pre-decrement compares
			// from the last model key downwards.
			for (redblack_node *x = talvo_redblack_find_prev(&root, nullptr); x;
			     x = talvo_redblack_find_prev(&root, x))
				KT_ASSERT_EQ(item_of(x)->key, model.k[--n]);
		}
	}
}

KTEST(Redblack, AscendingInsertStaysBalanced)
{
	redblack_root root;
	talvo_redblack_root_init(&root, 0, 0, 0);
	for (int i = 0; i < 1000; i++) {
		items[i].key = i + 1;
		KT_ASSERT_EQ(talvo_redblack_add(&root, &items[i].node, cmp_int), 1);
	}
	int h, b;
	KT_ASSERT_EQ(validate(&root, &h, &b), 1000);
	KT_EXPECT_TRUE(h <= 2 * b);
	// A red-black tree of n nodes is at most 2 * log2(n + 1) high, about 19.9 for 1000, whereas an
	// unbalanced ascending insert would give a chain of 1000.
	KT_EXPECT_TRUE(h <= 20);
	int32_t small = 0, big = 5000, last = 1000;
	KT_EXPECT_EQ(talvo_redblack_get_leq(&root, &small, cmp_int), nullptr);
	KT_EXPECT_EQ(talvo_redblack_get_leq(&root, &big, cmp_int), &items[999].node);
	KT_EXPECT_EQ(talvo_redblack_getnext(&root, &last, 0, cmp_int), nullptr);
	KT_EXPECT_EQ(talvo_redblack_getnext(&root, &small, 0, cmp_int), &items[0].node);
	// An equal key is refused and changes nothing.
	items[1000].key = 500;
	KT_EXPECT_EQ(talvo_redblack_add(&root, &items[1000].node, cmp_int), 0);
	KT_EXPECT_EQ(validate(&root), 1000);
	// Delete in an order that exercises every fix-up case.
	for (int i = 0; i < 1000; i++) {
		// 389 and 1000 share no factor, so each item is deleted exactly once, in the order 0, 389,
		// 778, 167 and so on.
		int j = (i * 389) % 1000;
		KT_ASSERT_EQ(talvo_redblack_delete(&root, &items[j].node), 1);
		if (i % 50 == 0)
			KT_ASSERT_EQ(validate(&root), 999 - i);
	}
	KT_EXPECT_EQ(root.top, &root.sentinel);
	// items[0] was the first one deleted; deleting it again reports 0.
	KT_EXPECT_EQ(talvo_redblack_delete(&root, &items[0].node), 0);
	KT_EXPECT_EQ(talvo_redblack_find_next(&root, nullptr), nullptr);
	KT_EXPECT_EQ(talvo_redblack_getnext(&root, &small, 0, cmp_int), nullptr);
}

// Equal keys with duplicates allowed: the newest comes first.
KTEST(Redblack, Duplicates)
{
	redblack_root root;
	talvo_redblack_root_init(&root, 0, 0, 1);
	for (int i = 0; i < 6; i++) {
		items[i].key = i < 3 ? 7 : 3;
		items[i].tag = i;
		KT_ASSERT_EQ(talvo_redblack_add(&root, &items[i].node, cmp_int), 1);
	}
	// Tags 0 to 2 have key 7 and tags 3 to 5 have key 3. The lower key comes first, and within a
	// key the latest insertion leads.
	static const int order[] = { 5, 4, 3, 2, 1, 0 };
	int n = 0;
	for (redblack_node *x = talvo_redblack_find_next(&root, nullptr); x; x = talvo_redblack_find_next(&root, x))
		KT_EXPECT_EQ(item_of(x)->tag, order[n++]);
	KT_EXPECT_EQ(n, 6);
	KT_EXPECT_EQ(validate(&root), 6);
	// The only node: deleting it empties the tree.
	redblack_root one;
	talvo_redblack_root_init(&one, 0, 0, 0);
	// Whatever key items[10] still holds will do, as a tree of one node compares it with nothing.
	talvo_redblack_add(&one, &items[10].node, cmp_int);
	KT_EXPECT_EQ(talvo_redblack_delete(&one, &items[10].node), 1);
	KT_EXPECT_EQ(one.top, &one.sentinel);
	KT_EXPECT_FALSE(talvo_redblack_node_in_tree(&one, &items[10].node));
}

namespace {

int visits[16], nvisits;

// Records the key and returns -1 once the count in arg is reached, which ends the walk and becomes
// its result. nvisits has to be reset before each walk.
int visit(redblack_node *n, void *arg)
{
	visits[nvisits++] = item_of(n)->key;
	return nvisits == *static_cast<int *>(arg) ? -1 : 0;
}

int released[16], nreleased;
redblack_root *release_root;
void release(redblack_node *n)
{
	// Children go first: neither child may still be unreleased.
	redblack_node *children[2] = { n->left, n->right };
	// Child keys are read after the children were released, which works because release() only
	// records and the items are static. Matching by key needs unique keys.
	for (redblack_node *c : children) {
		if (c == &release_root->sentinel)
			continue;
		bool seen = false;
		for (int i = 0; i < nreleased; i++)
			seen |= released[i] == item_of(c)->key;
		if (!seen)
			ktest_fail(__FILE__, __LINE__, "parent %d released before child", item_of(n)->key);
	}
	released[nreleased++] = item_of(n)->key;
}

int dumped[16][2], ndumped;
void printer(void *arg, redblack_node *n, int depth)
{
	dumped[ndumped][0] = item_of(n)->key;
	dumped[ndumped++][1] = depth;
	(void)arg;
}

} // namespace

KTEST(Redblack, WalksReleaseAndDump)
{
	redblack_root root;
	talvo_redblack_root_init(&root, 0, 0, 0);
	for (int i = 0; i < 7; i++) {
		items[i].key = i * 10;
		talvo_redblack_add(&root, &items[i].node, cmp_int);
	}
	int stop = 3;
	nvisits = 0;
	KT_EXPECT_EQ(talvo_redblack_walk(&root, visit, &stop), -1);
	KT_EXPECT_EQ(nvisits, 3);
	KT_EXPECT_EQ(visits[2], 20);
	// More than the seven nodes, so visit() never stops the walk and the result is 0.
	stop = 100;
	nvisits = 0;
	KT_EXPECT_EQ(talvo_redblack_walk_backwards(&root, visit, &stop), 0);
	KT_EXPECT_EQ(nvisits, 7);
	KT_EXPECT_EQ(visits[0], 60);
	ndumped = 0;
	talvo_redblack_dump(nullptr, &root, printer, 2);
	KT_EXPECT_EQ(ndumped, 7);
	KT_EXPECT_EQ(dumped[0][0], 60);               // right subtree first
	// The depth passed to the dump is that of the top node; the others must be reported deeper.
	for (int i = 0; i < 7; i++) {
		if (dumped[i][0] == item_of(root.top)->key)
			KT_EXPECT_EQ(dumped[i][1], 2);
		else
			KT_EXPECT_GT(dumped[i][1], 2);
	}
	// release() compares children with this root's sentinel, so it must be set before the free.
	release_root = &root;
	nreleased = 0;
	talvo_redblack_free(&root, release);
	KT_EXPECT_EQ(nreleased, 7);
	redblack_root empty;
	talvo_redblack_root_init(&empty, 0, 0, 0);
	KT_EXPECT_EQ(talvo_redblack_walk(&empty, visit, &stop), 0);
}

namespace {

struct ind_item {
	struct redblack_node node;
	// Sits directly behind the node, where an indirect tree expects its key pointer; the root's
	// offset applies to the memory pointed at, not to this struct.
	const int32_t *keyp;
};

int root_allocs, root_frees;
redblack_root spare_root;
redblack_root *counting_alloc(void)
{
	root_allocs++;
	return &spare_root;
}
void counting_free(redblack_root *) { root_frees++; }

} // namespace

// Keys behind a pointer, at an offset; root allocation through callbacks.
KTEST(Redblack, IndirectKeysAndAllocator)
{
	// A null root makes init allocate one. The key is reached through a pointer, 4 bytes in, so it
	// is the second int32_t of a pair.
	redblack_root *root = talvo_redblack_root_init(nullptr, 1, 4, 0);
	KT_ASSERT_TRUE(root != nullptr);
	// The leading 99s are decoys: if the offset were ignored, the second add would see an equal
	// key and be refused.
	static const int32_t keys[3][2] = { { 99, 3 }, { 99, 1 }, { 99, 2 } };
	static ind_item it[3];
	for (int i = 0; i < 3; i++) {
		it[i].keyp = keys[i];
		KT_ASSERT_EQ(talvo_redblack_add(root, &it[i].node, cmp_int), 1);
	}
	int32_t two = 2;
	KT_EXPECT_EQ(talvo_redblack_get(root, &two, cmp_int), &it[2].node);
	KT_EXPECT_EQ(talvo_redblack_find_next(root, nullptr), &it[1].node);
	KT_EXPECT_EQ(talvo_redblack_key(root, &it[0].node), &keys[0][1]);
	// Must come before the allocator is switched, or counting_free() would receive a root that
	// counting_alloc() never handed out.
	talvo_redblack_root_delete(root);

	talvo_redblack_set_allocator(counting_alloc, counting_free);
	root = talvo_redblack_root_init(nullptr, 0, 0, 0);
	KT_EXPECT_EQ(root, &spare_root);
	talvo_redblack_root_delete(root);
	KT_EXPECT_EQ(root_allocs, 1);
	KT_EXPECT_EQ(root_frees, 1);
}
