// Radix tree with instances: randomized adds and deletes of nested prefixes
// against a list model (exact, longest-prefix and bounded matches, tree
// order, parents, subtrees) with a full invariant check, and the edge cases.
#include "sys/net/tree/radix.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "sys/sys/endian.h"
#include "tests/ktest_model.h"

namespace {

// Exercises the radix tree by comparing its answers with expected nodes, using 32-bit keys for
// most tests and 128-bit ones at the extreme lengths. Each tree node sits inside a route next to
// its key bytes, so converting a node back to its route reaches the key. The random test mirrors
// every add and delete in a flat membership array, and linear scans over that pool yield the
// expected result of each query. A recursive checker periodically walks the tree's own links and
// recounts what the root claims to hold. The remaining tests build small trees from a second
// static array, where each expectation depends on the adds and deletes before it.
struct route {
	struct radix_node node;
	uint8_t key[16];
};
RADIXNODE_TO_STRUCT(route_of, struct route, node)

uint32_t mask32(uint32_t len) { return len == 0 ? 0 : ~0u << (32 - len); }

// Assembles the first four key bytes big-endian, so comparing the numbers compares prefixes from
// their first bit on: bytes 10, 1, 0, 0 give 0x0a010000.
uint32_t key32(const radix_node *n)
{
	const uint8_t *k = route_of(const_cast<radix_node *>(n))->key;
	return (uint32_t)k[0] << 24 | k[1] << 16 | k[2] << 8 | k[3];
}

// Tree order of two prefixes: by the first differing bit, else shorter first.
int order(uint32_t k1, uint32_t l1, uint32_t k2, uint32_t l2)
{
	// Only the bits both prefixes have are compared. For 10/8 and 10.1/16, m is 8, both sides mask
	// to 0x0a000000, and the tie puts the /8 first. Instances play no part, so 0 means the same
	// prefix.
	uint32_t m = l1 < l2 ? l1 : l2;
	uint32_t a = k1 & mask32(m), b = k2 & mask32(m);
	if (a != b)
		return a < b ? -1 : 1;
	return l1 < l2 ? -1 : l1 > l2 ? 1 : 0;
}

// The XOR leaves the differing bits and the mask drops those past len, so length 0 covers every
// probe.
bool covers(uint32_t k, uint32_t len, uint32_t probe) { return ((k ^ probe) & mask32(len)) == 0; }

// Invariant check: parents, flags, bit order, attachments, instance chains,
// and agreement of every subtree on the bits before its node's bit.
struct checker {
	// Chain heads in the order visited. A subtree's heads are therefore one contiguous range,
	// which lets inode() check a side or a whole subtree by index.
	radix_node *seen[1024];
	int n, inodes, att, entries;
	bool ok;

	void fail(const char *what)
	{
		// Only the first broken rule is printed, since later ones often follow from it; ok stays
		// false until the next run().
		if (ok)
			printf("radix invariant: %s\n", what);
		ok = false;
	}

	// Checks the instances of one prefix: same parent, same key and length, strictly rising
	// instance numbers. Only the head goes into seen, as the others must share its prefix.
	void chain(radix_node *head, radix_inode *parent)
	{
		if (n < 1024)
			seen[n++] = head;
		for (radix_node *c = head; c; c = c->rn_next) {
			entries++;
			if (c->rn_parent != parent)
				fail("chain parent");
			if (c->rn_next && c->rn_next->rn_instance <= c->rn_instance)
				fail("chain order");
			if (c->rn_length != head->rn_length || key32(c) != key32(head))
				fail("chain prefix");
		}
	}

	void inode(radix_inode *x, radix_inode *parent)
	{
		inodes++;
		if (x->ri_parent != parent)
			fail("inode parent");
		// Bits must strictly increase on the way down, because a child can only part on a bit its
		// parent has not yet tested.
		if (parent && x->ri_bit <= parent->ri_bit)
			fail("bit order");
		// Taken before the attachment is recorded, so the range from start covers the attachment
		// as well as both sides.
		int start = n;
		bool has_att = x->ri_flags & RADIX_ATTACH;
		radix_node *a = has_att ? ((radix_inode_attach *)x)->ri_attached : nullptr;
		if (has_att) {
			att++;
			// An attached prefix ends exactly where the node tests: a /8 with longer prefixes
			// below it hangs on a node with bit 8.
			if (a->rn_length != x->ri_bit)
				fail("attachment length");
			chain(a, x);
		}
		int real = 0;
		for (int s = 0; s < 2; s++) {
			uint16_t ef = s ? RADIX_RIGHT_ENTRY : RADIX_LEFT_ENTRY;
			uint16_t af = s ? RADIX_RIGHT_ATTACH : RADIX_LEFT_ATTACH;
			void *c = s ? x->ri_right : x->ri_left;
			int from = n;
			// A side with nothing more specific points back at the node's own attachment. It is
			// skipped below because that prefix has no bit at this position, so the side test
			// would mean nothing for it.
			if (x->ri_flags & af) {
				if (!has_att || c != a || (x->ri_flags & ef))
					fail("attach slot");
				continue;
			}
			real++;
			if (x->ri_flags & ef) {
				radix_node *e = (radix_node *)c;
				// An entry needs more bits than ri_bit, or it would have no bit to choose its side
				// by.
				if (e->rn_length <= x->ri_bit)
					fail("child entry length");
				chain(e, x);
			} else {
				inode((radix_inode *)c, x);
			}
			// Every head found below this side must have the matching bit. For bit 8 the shift is
			// 23: 0x0a800000 yields 1 and belongs right, 0x0a010000 yields 0 and belongs left.
			for (int i = from; i < n; i++)
				if (((key32(seen[i]) >> (31 - x->ri_bit)) & 1) != (uint32_t)s)
					fail("side bit");
		}
		// A node earns its place by parting two children, or by carrying an attachment with at
		// least one child below it.
		if (real == 0 || (real == 1 && !has_att))
			fail("node with too little below");
		for (int i = start + 1; i < n; i++)
			if (!covers(key32(seen[start]), x->ri_bit, key32(seen[i])))
				fail("subtree prefix");
	}

	bool run(radix_root *r)
	{
		n = inodes = att = entries = 0;
		ok = true;
		// An empty tree must also have zero counters; nothing is printed for this case.
		if (r->rr_top == nullptr)
			return r->rr_entries == 0 && r->rr_inodes == 0;
		// The top pointer is untyped, and the inode count tells what it is: with no inodes, the
		// whole tree is a single chain without a parent.
		if (r->rr_inodes == 0)
			chain((radix_node *)r->rr_top, nullptr);
		else
			inode((radix_inode *)r->rr_top, nullptr);
		if (entries != (int)r->rr_entries || inodes != (int)r->rr_inodes ||
		    att != (int)r->rr_attach_inodes)
			fail("counts");
		return ok;
	}
};

// Slots may repeat a prefix and instance; of such duplicates only one can be in the tree at a
// time.
route pool[600];
bool in_tree[600];
checker chk;

// Model queries over the pool.
route *model_head(uint32_t k, uint32_t len)
{
	// The lowest instance wins because the tree keeps it at the head of the chain.
	route *best = nullptr;
	for (int i = 0; i < 600; i++)
		if (in_tree[i] && pool[i].node.rn_length == len && key32(&pool[i].node) == (k & mask32(len)) &&
		    (!best || pool[i].node.rn_instance < best->node.rn_instance))
			best = &pool[i];
	return best;
}

// Longest stored prefix of length <= len covering probe; with an instance.
route *model_match(uint32_t probe, uint32_t len, int instance)
{
	// A negative instance accepts all of them. Otherwise the filter comes before the length
	// comparison, so a longer prefix lacking the instance gives way to a shorter one that has it.
	route *best = nullptr;
	for (int i = 0; i < 600; i++) {
		radix_node *e = &pool[i].node;
		if (!in_tree[i] || e->rn_length > len || !covers(key32(e), e->rn_length, probe))
			continue;
		if (instance >= 0 && e->rn_instance != instance)
			continue;
		if (!best || e->rn_length > best->node.rn_length ||
		    (e->rn_length == best->node.rn_length && e->rn_instance < best->node.rn_instance))
			best = &pool[i];
	}
	return best;
}

// First head strictly after (k, len) in tree order, optionally only
// prefixes longer than len inside it.
route *model_after(uint32_t k, uint32_t len, bool inside)
{
	// Keeps the smallest candidate beyond the given prefix, breaking ties by lowest instance so
	// that the result is a chain head. The given prefix need not be stored.
	route *best = nullptr;
	for (int i = 0; i < 600; i++) {
		radix_node *e = &pool[i].node;
		if (!in_tree[i] || order(key32(e), e->rn_length, k, len) <= 0)
			continue;
		if (inside && (e->rn_length <= len || !covers(k, len, key32(e))))
			continue;
		if (!best || order(key32(e), e->rn_length, key32(&best->node), best->node.rn_length) < 0 ||
		    (order(key32(e), e->rn_length, key32(&best->node), best->node.rn_length) == 0 &&
			e->rn_instance < best->node.rn_instance))
			best = &pool[i];
	}
	return best;
}

radix_node *nodeof(route *r) { return r ? &r->node : nullptr; }

} // namespace

KTEST(Radix, RandomOpsAgainstModel)
{
	radix_root root;
	KT_ASSERT_EQ(radix_init_root(&root, 0, 0), &root);
	static const uint32_t bases[] = { 0x0a000000, 0x0a010000, 0x0a0100c0, 0xc0a80000, 0x80000000,
		0x00000000, 0xffffff00, 0x0a800000 };
	// Lengths sit on and beside byte boundaries, plus both extremes, 0 and 32.
	static const uint8_t lens[] = { 0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 30, 31, 32 };
	rng r = { 0xfeedface };
	for (int i = 0; i < 600; i++) {
		uint32_t len = lens[r.below(sizeof(lens))];
		// Disturbing only the low 8 or 16 bits keeps keys clustered so that they nest; the mask
		// then clears bits past the length.
		uint32_t k = (bases[r.below(8)] ^ (r.next() & (r.below(2) ? 0xff : 0xffff))) & mask32(len);
		radix_node_init(&pool[i].node, (uint16_t)len, (uint16_t)r.below(4));
		memset(pool[i].key, 0, sizeof(pool[i].key));
		be32enc(pool[i].key, k);
		in_tree[i] = false;
	}
	int live = 0;
	for (int step = 0; step < 3000; step++) {
		int i = (int)r.below(600);
		route *p = &pool[i];
		// A free slot is left alone about one time in three, so the queries below also run against
		// an unchanged tree.
		if (!in_tree[i] && r.below(3) != 0) {
			// Has to be asked before the add, since another slot may already hold this prefix and
			// instance, and then EEXIST is expected.
			radix_node *same = radix_get_instance(&root, p->node.rn_length, p->key, p->node.rn_instance);
			int err = radix_add(&root, &p->node);
			KT_ASSERT_EQ(err, same ? EEXIST : 0);
			if (err == 0) {
				in_tree[i] = true;
				live++;
			}
		} else if (in_tree[i]) {
			radix_delete(&root, &p->node);
			in_tree[i] = false;
			live--;
			KT_EXPECT_EQ(p->node.rn_parent, nullptr);
			KT_EXPECT_EQ(p->node.rn_next, nullptr);
		}
		// Half the probes differ from this slot's key in the low ten bits at most, which makes
		// matches on long prefixes likely.
		uint32_t probe = r.below(2) ? key32(&p->node) ^ (r.next() & 0x3ff) : r.next();
		uint32_t plen = lens[r.below(sizeof(lens))];
		uint8_t pk[16] = {};
		be32enc(pk, probe);
		KT_EXPECT_EQ(radix_get(&root, p->node.rn_length, p->key),
		    nodeof(model_head(key32(&p->node), p->node.rn_length)));
		KT_EXPECT_EQ(radix_lookup(&root, pk), nodeof(model_match(probe, 32, -1)));
		KT_EXPECT_EQ(radix_match(&root, (uint16_t)plen, pk), nodeof(model_match(probe, plen, -1)));
		KT_EXPECT_EQ(radix_match_instance(&root, (uint16_t)plen, pk, 2),
		    nodeof(model_match(probe, plen, 2)));
		KT_EXPECT_EQ(radix_getnext(&root, (uint16_t)plen, pk), nodeof(model_after(probe & mask32(plen), plen, false)));
		KT_EXPECT_EQ(radix_subtree_match(&root, (uint16_t)plen, pk),
		    nodeof(model_after(probe & mask32(plen), plen, true)));
		if (in_tree[i]) {
			radix_node *head = nodeof(model_head(key32(&p->node), p->node.rn_length));
			radix_node *par = radix_find_parent(&root, &p->node);
			// A chain member behind the head has the head as parent. A head has the longest
			// shorter prefix covering it, hence the bound of length minus one; length 0 is split
			// off because that subtraction would wrap.
			if (head != &p->node)
				KT_EXPECT_EQ(par, head);
			else if (p->node.rn_length > 0)
				KT_EXPECT_EQ(par, nodeof(model_match(key32(&p->node), p->node.rn_length - 1u, -1)));
			else
				KT_EXPECT_EQ(par, nullptr);
		}
		// The full walks run every hundredth step, and on every step once a failure has been
		// counted, to stop close to its cause.
		if (step % 100 == 0 || ktest_failures) {
			KT_ASSERT_TRUE(chk.run(&root));
			KT_ASSERT_EQ((int)root.rr_entries, live);
			// Tree order both ways over every instance.
			int n = 0;
			radix_node *prev = nullptr;
			for (radix_node *x = radix_find_next_instance(&root, nullptr); x;
			     x = radix_find_next_instance(&root, x)) {
				if (prev) {
					int o = order(key32(prev), prev->rn_length, key32(x), x->rn_length);
					KT_ASSERT_TRUE(o < 0 || (o == 0 && prev->rn_instance < x->rn_instance));
				}
				prev = x;
				n++;
			}
			KT_ASSERT_EQ(n, live);
			// Counting n back down shows the reverse walk visits as many nodes as the forward one;
			// the check for a negative n ends a walk that would loop.
			for (radix_node *x = radix_find_prev_instance(&root, nullptr); x;
			     x = radix_find_prev_instance(&root, x)) {
				n--;
				KT_ASSERT_TRUE(n >= 0);
			}
			KT_ASSERT_EQ(n, 0);
			int heads = 0;
			for (radix_node *x = radix_find_next(&root, nullptr); x; x = radix_find_next(&root, x))
				heads++;
			for (radix_node *x = radix_find_prev(&root, nullptr); x; x = radix_find_prev(&root, x))
				heads--;
			KT_ASSERT_EQ(heads, 0);
		}
	}
	for (int i = 0; i < 600; i++)
		if (in_tree[i])
			radix_delete(&root, &pool[i].node);
	KT_EXPECT_EQ(root.rr_top, nullptr);
	KT_EXPECT_EQ(root.rr_inodes, 0u);
	radix_mem_free(&root);
}

namespace {

route rt[16];

// Reinitializes slot i before adding it, so the slot must not be linked in a tree still in use.
// Any error comes back as null.
radix_node *add(radix_root *root, int i, uint32_t k, uint16_t len, uint16_t inst = 0)
{
	radix_node_init(&rt[i].node, len, inst);
	memset(rt[i].key, 0, sizeof(rt[i].key));
	be32enc(rt[i].key, k);
	return radix_add(root, &rt[i].node) == 0 ? &rt[i].node : nullptr;
}

} // namespace

KTEST(Radix, InstancesAndShape)
{
	radix_root *root = radix_init_root(nullptr, 0, 0);
	KT_ASSERT_TRUE(root != nullptr);
	KT_ASSERT_TRUE(add(root, 0, 0x0a000000, 8, 5) != nullptr);
	KT_EXPECT_EQ(root->rr_top, &rt[0].node);
	KT_EXPECT_EQ(root->rr_inodes, 0u);
	KT_ASSERT_TRUE(add(root, 1, 0x0a000000, 8, 2) != nullptr);
	KT_ASSERT_TRUE(add(root, 2, 0x0a000000, 8, 9) != nullptr);
	KT_EXPECT_TRUE(add(root, 3, 0x0a000000, 8, 5) == nullptr);
	// The slot was initialized by the refused add, so adding it directly exposes the error code
	// that add() hides.
	KT_EXPECT_EQ(radix_add(root, &rt[3].node), EEXIST);
	KT_EXPECT_EQ(root->rr_top, &rt[1].node);     // the lowest instance heads the chain
	KT_EXPECT_EQ(rt[1].node.rn_next, &rt[0].node);
	KT_EXPECT_EQ(rt[0].node.rn_next, &rt[2].node);
	KT_EXPECT_EQ(radix_get_instance(root, 8, rt[0].key, 9), &rt[2].node);
	KT_EXPECT_EQ(radix_find_parent(root, &rt[2].node), &rt[1].node);
	KT_EXPECT_EQ(radix_find_prev_instance(root, &rt[2].node), &rt[0].node);

	// A different key: one inner node.
	KT_ASSERT_TRUE(add(root, 4, 0xc0000000, 8) != nullptr);
	// 0x0a begins with bit 0 and 0xc0 with bit 1, so the two prefixes part at bit 0 under a single
	// node.
	KT_EXPECT_EQ(root->rr_inodes, 1u);
	KT_EXPECT_EQ(radix_getnext_instance(root, 8, rt[0].key, 5), &rt[2].node);
	// Instance 9 is the last in its chain, so the search moves on to the next prefix.
	KT_EXPECT_EQ(radix_getnext_instance(root, 8, rt[0].key, 9), &rt[4].node);
	KT_EXPECT_EQ(radix_find_next_instance(root, &rt[2].node), &rt[4].node);

	// A more specific prefix below 10/8 makes it an attachment.
	KT_ASSERT_TRUE(add(root, 5, 0x0a010000, 16) != nullptr);
	KT_EXPECT_EQ(radix_subtree_first(root, &rt[1].node), &rt[5].node);
	KT_EXPECT_EQ(radix_subtree_first(root, &rt[5].node), nullptr);
	KT_EXPECT_EQ(radix_find_parent(root, &rt[5].node), &rt[1].node);
	KT_EXPECT_EQ(radix_find_parent_instance(root, &rt[5].node, 9), &rt[2].node);
	// 10/8 holds instances 2, 5 and 9 only, and no other prefix covers the /16.
	KT_EXPECT_EQ(radix_find_parent_instance(root, &rt[5].node, 7), nullptr);
	KT_ASSERT_TRUE(chk.run(root));

	// Deleting the head hands the chain to the next instance.
	radix_delete(root, &rt[1].node);
	KT_EXPECT_EQ(radix_get(root, 8, rt[0].key), &rt[0].node);
	KT_EXPECT_EQ(radix_find_parent(root, &rt[5].node), &rt[0].node);
	KT_ASSERT_TRUE(chk.run(root));
	radix_delete(root, &rt[0].node);
	radix_delete(root, &rt[2].node);
	KT_EXPECT_EQ(radix_get(root, 8, rt[0].key), nullptr);
	KT_ASSERT_TRUE(chk.run(root));
	radix_delete(root, &rt[4].node);
	radix_delete(root, &rt[5].node);
	KT_EXPECT_EQ(root->rr_top, nullptr);
	KT_EXPECT_EQ(radix_mem_alloc(root, M_WAITOK), 0);
	radix_delete_root(root);
}

// Bounded matches never return a longer prefix; subtree matches skip the
// prefix itself; subtree walks stop at its end.
KTEST(Radix, MatchAndSubtrees)
{
	radix_root root;
	radix_init_root(&root, 0, 0);
	add(&root, 0, 0x0a000000, 8);
	add(&root, 1, 0x0a010100, 24);
	add(&root, 2, 0x0a010200, 24);
	add(&root, 3, 0x0a020000, 16);
	add(&root, 4, 0x0b000000, 8);
	uint8_t k[4];
	be32enc(k, 0x0a010101);
	// The /24 covers the key but exceeds the bound of 16, leaving 10/8.
	KT_EXPECT_EQ(radix_match(&root, 16, k), &rt[0].node);
	KT_EXPECT_EQ(radix_match(&root, 24, k), &rt[1].node);
	KT_EXPECT_EQ(radix_lookup(&root, k), &rt[1].node);
	KT_EXPECT_EQ(radix_subtree_match(&root, 8, k), &rt[1].node);
	KT_EXPECT_EQ(radix_subtree_match(&root, 24, k), nullptr);
	KT_EXPECT_EQ(radix_subtree_next(&root, &rt[1].node, 8), &rt[2].node);
	KT_EXPECT_EQ(radix_subtree_next(&root, &rt[2].node, 8), &rt[3].node);
	KT_EXPECT_EQ(radix_subtree_next(&root, &rt[3].node, 8), nullptr);
	KT_EXPECT_EQ(radix_subtree_next(&root, &rt[1].node, 16), &rt[2].node);
	// The last argument bounds the walk to the node's first 16 bits. 10.1/16 itself is not stored,
	// yet the walk ends before 10.2/16.
	KT_EXPECT_EQ(radix_subtree_next(&root, &rt[2].node, 16), nullptr);
	// Pruning at 10/8 skips all three prefixes below it and lands on 11/8.
	KT_EXPECT_EQ(radix_subtree_prune(&root, &rt[0].node, 0), &rt[4].node);
	KT_EXPECT_EQ(radix_subtree_prune(&root, &rt[1].node, 8), &rt[2].node);
	be32enc(k, 0x0c000000);
	KT_EXPECT_EQ(radix_lookup(&root, k), nullptr);
	KT_EXPECT_EQ(radix_getnext(&root, 8, k), nullptr);
	be32enc(k, 0x0a000000);
	KT_EXPECT_EQ(radix_getnext(&root, 8, k), &rt[1].node);
	KT_EXPECT_EQ(radix_getnext(&root, 0, k), &rt[0].node);
}

// Longest-prefix matches at the extreme lengths: a default route (/0)
// matches everything, host routes (/32, /128) only themselves.
KTEST(Radix, LongestPrefixAtZeroAndFullLength)
{
	static const uint8_t v6net[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	static const uint8_t v6host[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	// Ends in 3 where the host ends in 1, so the two share 126 bits and only a /128 tells them
	// apart.
	static const uint8_t v6near[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3 };
	static const uint8_t v6far[16] = { 0xfe, 0x80 };
	radix_root root;
	radix_init_root(&root, 0, 0);
	radix_node_init(&rt[0].node, 0, 0);
	memset(rt[0].key, 0, 16);
	KT_ASSERT_EQ(radix_add(&root, &rt[0].node), 0);
	KT_EXPECT_EQ(radix_lookup(&root, v6far), &rt[0].node);
	radix_node_init(&rt[1].node, 32, 0);
	memcpy(rt[1].key, v6net, 16);
	radix_node_init(&rt[2].node, 128, 0);
	memcpy(rt[2].key, v6host, 16);
	// The host goes in before the /32, so the /32 has to be placed above an entry already there.
	KT_ASSERT_EQ(radix_add(&root, &rt[2].node), 0);
	KT_ASSERT_EQ(radix_add(&root, &rt[1].node), 0);
	KT_EXPECT_EQ(radix_lookup(&root, v6host), &rt[2].node);
	KT_EXPECT_EQ(radix_lookup(&root, v6near), &rt[1].node);
	KT_EXPECT_EQ(radix_lookup(&root, v6far), &rt[0].node);
	KT_EXPECT_EQ(radix_match(&root, 127, v6host), &rt[1].node);
	KT_EXPECT_EQ(radix_match(&root, 31, v6host), &rt[0].node);
	KT_EXPECT_EQ(radix_match(&root, 0, v6host), &rt[0].node);
	KT_EXPECT_EQ(radix_get(&root, 128, v6host), &rt[2].node);
	KT_EXPECT_EQ(radix_get(&root, 128, v6near), nullptr);
	KT_EXPECT_EQ(radix_find_parent(&root, &rt[2].node), &rt[1].node);
	KT_EXPECT_EQ(radix_find_parent(&root, &rt[1].node), &rt[0].node);
	KT_EXPECT_EQ(radix_find_parent(&root, &rt[0].node), nullptr);
	radix_delete(&root, &rt[1].node);
	KT_EXPECT_EQ(radix_lookup(&root, v6near), &rt[0].node);
	radix_delete(&root, &rt[0].node);
	KT_EXPECT_EQ(radix_lookup(&root, v6near), nullptr);
	KT_EXPECT_EQ(radix_lookup(&root, v6host), &rt[2].node);

	// IPv4 /0 and /32.
	radix_root r4;
	radix_init_root(&r4, 0, 0);
	add(&r4, 3, 0, 0);
	add(&r4, 4, 0xc0000201, 32);
	uint8_t k[4];
	be32enc(k, 0xc0000201);
	KT_EXPECT_EQ(radix_lookup(&r4, k), &rt[4].node);
	// Differs from the host route in the last bit alone, so only the /0 is left to match.
	be32enc(k, 0xc0000200);
	KT_EXPECT_EQ(radix_lookup(&r4, k), &rt[3].node);
}

// The root still holds one entry when it is deleted, and the test expects the panic with this
// text.
KTEST_BOOT(Radix, DeleteRootWithEntriesPanics, { nullptr, {}, "radix_delete_root not free" })
{
	radix_root *root = radix_init_root(nullptr, 0, 0);
	add(root, 0, 0x0a000000, 8);
	radix_delete_root(root);
}
