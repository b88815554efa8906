// Patricia tree: randomized operations against a sorted-array model with a
// full shape check, and the edge cases of prefixes, names and lengths.
#include "sys/net/tree/patricia.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "sys/sys/endian.h"
#include "tests/ktest_model.h"

namespace {

struct rec4 {
	struct patnode node;
	uint8_t key[4];
};
PATNODE_TO_STRUCT(rec4_of, struct rec4, node)

struct recv {
	struct patnode node;
	uint8_t key[24];
};

// Shape check: every node is a leaf exactly once, tested bits grow along
// downward links, and each leaf's key agrees with the turns that lead to it.
struct shape {
	const patroot *root;
	uint32_t path_bit[300];
	uint8_t path_dir[300];
	int depth;
	int leaves;
	int nobit;
	bool ok;

	bool key_bit(const patnode *n, uint32_t bit)
	{
		const uint8_t *k = patricia_key(root, n);
		return bit < n->length && (k[bit >> 8] & ~bit & 0xff);
	}

	void leaf(const patnode *n)
	{
		leaves++;
		for (int i = 0; i < depth; i++)
			if (key_bit(n, path_bit[i]) != (bool)path_dir[i])
				ok = false;
	}

	void visit(const patnode *n)
	{
		if (depth >= 300) {
			ok = false;
			return;
		}
		for (int dir = 0; dir < 2; dir++) {
			const patnode *c = dir ? n->right : n->left;
			path_bit[depth] = n->bit;
			path_dir[depth] = (uint8_t)dir;
			depth++;
			if (c->bit > n->bit)
				visit(c);
			else
				leaf(c);
			depth--;
		}
	}

	int run()
	{
		depth = leaves = nobit = 0;
		ok = true;
		const patnode *t = root->root;
		if (t == nullptr)
			return 0;
		if (t->bit == PAT_NOBIT) {
			ok = t->left == t && t->right == t;
			return 1;
		}
		visit(t);
		return ok ? leaves : -1;
	}
};

// The model: a sorted array of 32-bit keys.
using model = sorted_model<uint32_t, 4096>;

rec4 pool[1024];
rec4 spare;
model m;

} // namespace

// Random adds, deletes and lookups over clustered 32-bit keys, checked after
// every step against the model: membership, in-order walks both ways,
// next-key searches and the tree's shape.
KTEST(Patricia, RandomOpsAgainstModel)
{
	patroot root;
	KT_ASSERT_EQ(patricia_root_init(&root, false, 4, 0), &root);
	rng r = { 0x9e3779b97f4a7c15ull };
	m.n = 0;
	for (int i = 0; i < 1024; i++) {
		// Keys share long runs of bits so the tree gets deep.
		uint32_t v = (i & 0x3f) << 20 | (uint32_t)(i >> 6) << 3 | (i % 3);
		patricia_node_init_length(&pool[i].node, 0);
		be32enc(pool[i].key, v ^ 0xa5000000);
	}
	shape sh = { &root };
	for (int step = 0; step < 6000; step++) {
		rec4 *p = &pool[r.below(1024)];
		uint32_t v = be32dec(p->key);
		uint32_t op = r.below(10);
		if (op < 5) {
			bool in = patricia_node_in_tree(&p->node);
			KT_EXPECT_EQ(in, m.has(v));
			if (!in) {
				KT_ASSERT_TRUE(patricia_add(&root, &p->node));
				m.insert(v);
			} else {
				// A second record with the same key is refused.
				patricia_node_init_length(&spare.node, 0);
				memcpy(spare.key, p->key, 4);
				KT_EXPECT_FALSE(patricia_add(&root, &spare.node));
				KT_EXPECT_FALSE(patricia_node_in_tree(&spare.node));
			}
		} else if (op < 8) {
			bool in = m.has(v);
			KT_ASSERT_EQ(patricia_delete(&root, &p->node), in);
			if (in)
				m.erase(v);
			KT_EXPECT_FALSE(patricia_node_in_tree(&p->node));
		} else {
			uint8_t k[4];
			be32enc(k, v);
			patnode *got = patricia_get(&root, 4, k);
			KT_EXPECT_EQ(got != nullptr, m.has(v));
			if (got)
				KT_EXPECT_EQ(rec4_of(got), p);
		}
		// Next-key searches for a random probe, with and without equality.
		uint32_t probe = r.next() & 1 ? v + (r.below(5) - 2) : (r.next() ^ 0xa5000000);
		uint8_t pk[4];
		be32enc(pk, probe);
		int i = m.lower_bound(probe);
		patnode *ge = patricia_getnext(&root, 4, pk, true);
		patnode *gt = patricia_getnext(&root, 4, pk, false);
		int j = (i < m.n && m.k[i] == probe) ? i + 1 : i;
		KT_EXPECT_EQ(ge ? be32dec(rec4_of(ge)->key) : 0u, i < m.n ? m.k[i] : 0u);
		KT_EXPECT_EQ(gt ? be32dec(rec4_of(gt)->key) : 0u, j < m.n ? m.k[j] : 0u);
		KT_EXPECT_EQ(ge == nullptr, i >= m.n);
		KT_EXPECT_EQ(gt == nullptr, j >= m.n);
		if (step % 200 == 0 || ktest_failures) {
			KT_ASSERT_EQ(sh.run(), m.n);
			int n = 0;
			for (patnode *x = patricia_find_next(&root, nullptr); x; x = patricia_find_next(&root, x)) {
				KT_ASSERT_TRUE(n < m.n);
				KT_ASSERT_EQ(be32dec(rec4_of(x)->key), m.k[n]);
				n++;
			}
			KT_ASSERT_EQ(n, m.n);
			for (patnode *x = patricia_find_prev(&root, nullptr); x; x = patricia_find_prev(&root, x)) {
				n--;
				KT_ASSERT_EQ(be32dec(rec4_of(x)->key), m.k[n]);
			}
			KT_ASSERT_EQ(n, 0);
		}
	}
	// Empty the tree the way owners do.
	for (patnode *x; (x = patricia_find_next(&root, nullptr)) != nullptr;)
		KT_ASSERT_TRUE(patricia_delete(&root, x));
	KT_EXPECT_TRUE(patricia_isempty(&root));
}

// The shape of the smallest trees and the bit-position encoding.
KTEST(Patricia, OneNodeTreeAndPositions)
{
	patroot root;
	patricia_root_init(&root, false, 4, 0);
	rec4 a, b;
	patricia_node_init_length(&a.node, 0);
	KT_EXPECT_EQ(a.node.length, 0);
	be32enc(a.key, 0x80000000);
	KT_ASSERT_TRUE(patricia_add(&root, &a.node));
	KT_EXPECT_EQ(a.node.length, 0x3ff);      // 4 bytes in position form
	KT_EXPECT_EQ(a.node.bit, PAT_NOBIT);
	KT_EXPECT_EQ(a.node.left, &a.node);
	KT_EXPECT_EQ(a.node.right, &a.node);
	KT_EXPECT_EQ(patricia_find_next(&root, nullptr), &a.node);
	KT_EXPECT_EQ(patricia_find_prev(&root, nullptr), &a.node);
	KT_EXPECT_EQ(patricia_find_next(&root, &a.node), nullptr);

	// Keys differing in the very first bit: the new top tests bit 0 of byte 0.
	patricia_node_init_length(&b.node, 4);
	be32enc(b.key, 0x00000000);
	KT_ASSERT_TRUE(patricia_add(&root, &b.node));
	KT_EXPECT_EQ(root.root, &b.node);
	KT_EXPECT_EQ(b.node.bit, 0x7f);
	KT_EXPECT_EQ(patricia_find_next(&root, nullptr), &b.node);
	KT_EXPECT_EQ(patricia_find_next(&root, &b.node), &a.node);

	// Deleting the inner node hands its place to the other.
	KT_EXPECT_TRUE(patricia_delete(&root, &b.node));
	KT_EXPECT_EQ(root.root, &a.node);
	KT_EXPECT_EQ(a.node.bit, PAT_NOBIT);
	KT_EXPECT_FALSE(patricia_node_in_tree(&b.node));
	KT_EXPECT_FALSE(patricia_delete(&root, &b.node));
	KT_EXPECT_TRUE(patricia_delete(&root, &a.node));
	KT_EXPECT_TRUE(patricia_isempty(&root));
	KT_EXPECT_FALSE(patricia_delete(&root, &a.node));
	KT_EXPECT_EQ(patricia_find_next(&root, nullptr), nullptr);
	// A deleted node goes back in.
	KT_EXPECT_TRUE(patricia_add(&root, &a.node));
	KT_EXPECT_EQ(patricia_get(&root, 4, a.key), &a.node);
}

namespace {

recv vrec[16];

patnode *addv(patroot *root, int i, const char *key, uint16_t len)
{
	patricia_node_init_length(&vrec[i].node, len);
	memset(vrec[i].key, 0, sizeof(vrec[i].key));
	memcpy(vrec[i].key, key, len);
	return patricia_add(root, &vrec[i].node) ? &vrec[i].node : nullptr;
}

} // namespace

// Keys of several lengths: whole-byte prefixes are refused, a stored key that
// extends the search key counts as larger, and names match by prefix.
KTEST(Patricia, VariableLengthKeysAndNames)
{
	patroot root;
	patricia_root_init(&root, false, 0, 0);
	KT_ASSERT_TRUE(addv(&root, 0, "mn", 2) != nullptr);
	KT_EXPECT_TRUE(addv(&root, 1, "mno", 3) == nullptr);     // "mn" is a prefix
	KT_EXPECT_TRUE(addv(&root, 1, "mn", 2) == nullptr);      // equal
	KT_EXPECT_TRUE(addv(&root, 1, "m", 1) == nullptr);       // prefix of "mn"
	KT_EXPECT_EQ(shape{ &root }.run(), 1);
	KT_EXPECT_TRUE(patricia_delete(&root, &vrec[0].node));

	// Names stored with their NUL.
	KT_ASSERT_TRUE(addv(&root, 0, "mno", 4) != nullptr);
	KT_ASSERT_TRUE(addv(&root, 1, "ge-0/0/0", 9) != nullptr);
	KT_ASSERT_TRUE(addv(&root, 2, "xe", 3) != nullptr);
	KT_ASSERT_TRUE(addv(&root, 3, "lo0", 4) != nullptr);
	KT_EXPECT_EQ(shape{ &root }.run(), 4);
	static const struct {
		const char *name;
		int len;
		int want;   // vrec index, -1 none
	} names[] = {
		{ "mnop", 4, 0 }, { "mno", 4, 0 }, { "mno", 3, 0 }, { "mn", 3, -1 },
		{ "ge-0/0/0.5", 11, 1 }, { "ge-0/0/", 8, -1 }, { "xe-1/2/3", 9, 2 },
		{ "lo0", 4, 3 }, { "lo", 3, -1 }, { "a", 2, -1 }, { "", 1, -1 },
	};
	for (const auto &c : names) {
		patnode *got = patricia_name_match(&root, (uint16_t)c.len, c.name);
		patnode *want = c.want < 0 ? nullptr : &vrec[c.want].node;
		if (got != want)
			ktest_fail(__FILE__, __LINE__, "name match \"%s\" (%d)", c.name, c.len);
	}

	// Ordering across lengths: "ge-0/0/0\0" < "lo0\0" < "mno\0" < "xe\0".
	KT_EXPECT_EQ(patricia_getnext(&root, 0, "", false), &vrec[1].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 2, "ge", false), &vrec[1].node);  // extends "ge"
	KT_EXPECT_EQ(patricia_getnext(&root, 9, "ge-0/0/0", true), &vrec[1].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 9, "ge-0/0/0", false), &vrec[3].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 2, "lz", false), &vrec[0].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 5, "mno\0a", false), &vrec[2].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 3, "xe", true), &vrec[2].node);
	KT_EXPECT_EQ(patricia_getnext(&root, 3, "xe", false), nullptr);
	KT_EXPECT_EQ(patricia_getnext(&root, 1, "y", false), nullptr);
	KT_EXPECT_EQ(patricia_get(&root, 4, "mno"), &vrec[0].node);
	KT_EXPECT_EQ(patricia_get(&root, 3, "mno"), nullptr);   // length must match too
}

// Prefix iteration: the first key whose leading bits match, then the rest
// until the first key outside the prefix. Lengths of 12, 32 and 128 bits over
// 16-byte keys; 0 bits is no prefix.
KTEST(Patricia, SubtreeMatchAtPrefixLengths)
{
	static const uint8_t keys[][16] = {
		{ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
		{ 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 },
		{ 0x20, 0x01, 0x0d, 0xb9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
		{ 0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
		{ 0x20, 0x0f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
		{ 0x20, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
		{ 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
	};
	patroot root;
	patricia_root_init(&root, false, 16, 0);
	for (int i = 0; i < 7; i++) {
		patricia_node_init_length(&vrec[i].node, 0);
		memcpy(vrec[i].key, keys[i], 16);
		KT_ASSERT_TRUE(patricia_add(&root, &vrec[i].node));
	}
	static const struct {
		uint16_t bits;
		int first, count;
	} cases[] = {
		{ 12, 0, 5 },    // 0x200/12: every 2001..200f key, not 2010
		{ 32, 0, 2 },    // 2001:db8::/32
		{ 128, 1, 1 },   // the whole key
		{ 8, 0, 6 },
		{ 1, 0, 6 },     // top bit clear
	};
	for (const auto &c : cases) {
		const uint8_t *q = keys[c.first];
		patnode *x = patricia_subtree_match(&root, c.bits, q);
		int n = 0;
		for (; x; x = patricia_subtree_next(&root, x, c.bits)) {
			if (x != &vrec[c.first + n].node)
				ktest_fail(__FILE__, __LINE__, "prefix /%d item %d", c.bits, n);
			n++;
		}
		if (n != c.count)
			ktest_fail(__FILE__, __LINE__, "prefix /%d: %d keys, want %d", c.bits, n, c.count);
	}
	static const uint8_t none[16] = { 0x20, 0x01, 0x0d, 0xb7 };
	KT_EXPECT_EQ(patricia_subtree_match(&root, 32, none), nullptr);
	KT_EXPECT_EQ(patricia_subtree_match(&root, 0, keys[0]), nullptr);
}

// The key may live behind a pointer stored after the node.
KTEST(Patricia, KeyBehindPointer)
{
	struct prec {
		struct patnode node;
		const uint8_t *keyp;
	};
	static uint8_t bytes[3][6] = {
		{ 9, 9, 1, 2, 3, 4 }, { 9, 9, 1, 2, 3, 5 }, { 9, 9, 0, 0, 0, 1 },
	};
	static prec recs[3];
	patroot root;
	patricia_root_init(&root, true, 4, 2);   // skip two bytes behind the pointer
	for (int i = 0; i < 3; i++) {
		patricia_node_init_length(&recs[i].node, 0);
		recs[i].keyp = bytes[i];
		KT_ASSERT_TRUE(patricia_add(&root, &recs[i].node));
	}
	static const uint8_t k1[4] = { 1, 2, 3, 5 };
	KT_EXPECT_EQ(patricia_get(&root, 4, k1), &recs[1].node);
	KT_EXPECT_EQ(patricia_find_next(&root, nullptr), &recs[2].node);
	// Re-keying: delete, change the bytes, add again.
	KT_ASSERT_TRUE(patricia_delete(&root, &recs[1].node));
	bytes[1][5] = 0;
	KT_ASSERT_TRUE(patricia_add(&root, &recs[1].node));
	KT_EXPECT_EQ(patricia_get(&root, 4, k1), nullptr);
	KT_EXPECT_EQ(patricia_find_prev(&root, nullptr), &recs[0].node);
}

namespace {

struct recx {
	struct patnode_ext node;
	uint8_t key[600];
};
recx xrec[64];

} // namespace

// The extended tree with 600-byte keys that differ only near their end.
KTEST(Patricia, ExtendedLongKeys)
{
	patroot *root = patricia_root_init_ext(nullptr, false, 600, 0);
	KT_ASSERT_TRUE(root != nullptr);
	rng r = { 42 };
	int order[64];
	for (int i = 0; i < 64; i++) {
		memset(xrec[i].key, 0x5a, sizeof(xrec[i].key));
		xrec[i].key[590] = (uint8_t)(i * 4);    // ascending with i
		xrec[i].key[599] = (uint8_t)r.next();
		patricia_node_init_length_ext(&xrec[i].node, 0);
		order[i] = i;
	}
	for (int i = 63; i > 0; i--) {
		int j = (int)r.below((uint32_t)i + 1);
		int t = order[i];
		order[i] = order[j];
		order[j] = t;
	}
	for (int i = 0; i < 64; i++)
		KT_ASSERT_TRUE(patricia_add_ext(root, &xrec[order[i]].node));
	KT_EXPECT_EQ(xrec[0].node.length, 599u * 256 + 255);
	for (int i = 0; i < 64; i++) {
		KT_EXPECT_EQ(patricia_get_ext(root, 600, xrec[i].key), &xrec[i].node);
		patnode_ext *nx = patricia_getnext_ext(root, 600, xrec[i].key, false);
		KT_EXPECT_EQ(nx, i < 63 ? &xrec[i + 1].node : nullptr);
	}
	for (int i = 0; i < 64; i += 2)
		KT_ASSERT_TRUE(patricia_delete_ext(root, &xrec[order[i]].node));
	for (int i = 0; i < 64; i++) {
		bool in = false;
		for (int j = 1; j < 64; j += 2)
			in |= order[j] == i;
		KT_EXPECT_EQ(patricia_get_ext(root, 600, xrec[i].key) != nullptr, in);
	}
	for (int i = 1; i < 64; i += 2)
		KT_ASSERT_TRUE(patricia_delete_ext(root, &xrec[order[i]].node));
	patricia_root_delete_ext(root);
}
