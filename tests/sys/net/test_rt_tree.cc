// The prefix tree behind route tables: longest-prefix lookups against a
// reference model, chains of one prefix, ordered walks and clone wiring.
#include "sys/sys/endian.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

struct model_pfx {
	uint32_t addr;
	uint16_t len;
	struct rtentry *rt;
};

uint32_t mask(uint16_t len) { return len ? ~0u << (32 - len) : 0; }

// The longest model prefix covering a (the table's default route when none).
int model_match(const model_pfx *m, int n, uint32_t a)
{
	int best = -1;
	for (int i = 0; i < n; i++)
		if (m[i].rt && (a & mask(m[i].len)) == m[i].addr && (best < 0 || m[i].len > m[best].len))
			best = i;
	return best;
}

bool same_prefix(const struct rtentry *rt, uint32_t a, uint16_t len)
{
	v4 p(a);
	return rt->rt_plen == len && memcmp(rt_key(rt), p.b, (len + 7) / 8) == 0;
}

} // namespace

KTEST(RtTree, LongestPrefixAgainstModel)
{
	install();
	struct rtb *t = new_table("lpm");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	const uint32_t base_prefixes = t->rtb_prefixes;
	static model_pfx m[700];
	int n = 0;
	struct rng r = { 0x2545f4914f6cdd1dull };
	// Prefixes cluster under a few first bytes so that they nest.
	while (n < 700) {
		uint16_t len = (uint16_t)(1 + r.below(32));
		uint32_t a = (ip(10 + (int)r.below(3), 0, 0, 0) | (r.next() & 0x00ffffff)) & mask(len);
		bool dup = false;
		for (int i = 0; i < n; i++)
			dup |= m[i].addr == a && m[i].len == len;
		if (dup)
			continue;
		m[n].addr = a;
		m[n].len = len;
		m[n].rt = add(t, a, len, nh);
		KT_ASSERT_TRUE(m[n].rt != nullptr);
		n++;
	}
	KT_EXPECT_EQ(t->rtb_prefixes, base_prefixes + 700);
	auto check = [&](int probes) {
		int bad = 0;
		for (int i = 0; i < probes; i++) {
			uint32_t a = (i & 1) ? m[r.below((uint32_t)n)].addr | (r.next() & 0xff) : r.next();
			int want = model_match(m, n, a);
			struct rtentry *got = lookup(t, a);
			if (want < 0)
				bad += !(got && got->rt_plen == 0);
			else
				bad += !(got && same_prefix(got, m[want].addr, m[want].len));
		}
		return bad;
	};
	KT_EXPECT_EQ(check(4000), 0);
	// Every stored prefix is found exactly and matched by its own address.
	for (int i = 0; i < n; i++) {
		KT_EXPECT_TRUE(find(t, m[i].addr, m[i].len) == m[i].rt);
		v4 p(m[i].addr);
		KT_EXPECT_TRUE(t->rtb_ops->rn_match(t, RN_MATCH_HEAD, m[i].len, p.b, 0) == m[i].rt);
	}
	// Delete half, in random order, then check again.
	for (int i = 0; i < n; i++) {
		if (r.below(2)) {
			rt_delete(t, m[i].rt);
			m[i].rt = nullptr;
		}
	}
	KT_EXPECT_EQ(check(4000), 0);
	int left = 0;
	for (int i = 0; i < n; i++) {
		left += m[i].rt != nullptr;
		if (m[i].rt == nullptr)
			KT_EXPECT_TRUE(find(t, m[i].addr, m[i].len) == nullptr);
	}
	KT_EXPECT_EQ(t->rtb_prefixes, base_prefixes + (uint32_t)left);

	// Table order: get-next visits every route once, prefixes ascending,
	// and find-next from any route gives the same successor.
	int seen = 0;
	bool ordered = true, same_next = true;
	struct rtentry *prev = nullptr;
	for (struct rtentry *x = t->rtb_ops->rn_getnext(t, nullptr, 0); x; x = t->rtb_ops->rn_getnext(t, x, 0)) {
		if (prev && prev->rt_plen && x->rt_plen) {
			uint32_t pa = be32dec(rt_key(prev)), xa = be32dec(rt_key(x));
			ordered &= pa < xa || (pa == xa && prev->rt_plen < x->rt_plen) ||
			    ((xa & mask(prev->rt_plen)) == pa);
		}
		if (prev) {
			struct rtentry *fn = t->rtb_ops->rn_findnext(t, prev->rt_plen, rt_key(prev), 14, 0, 0, 0);
			same_next &= fn == x;
		}
		prev = x;
		seen++;
	}
	KT_EXPECT_EQ((uint32_t)seen, t->rtb_routes);
	KT_EXPECT_TRUE(ordered);
	KT_EXPECT_TRUE(same_next);
	// Everything goes; the tree keeps only its top node.
	for (int i = 0; i < n; i++)
		if (m[i].rt)
			rt_delete(t, m[i].rt);
	KT_EXPECT_EQ(t->rtb_prefixes, base_prefixes);
	KT_EXPECT_EQ(t->rtb_plain_nodes, 0u);
	rnh_ref_drop(nh);
}

// A node that only branches takes the smaller size class; when a prefix
// lands on such a node it grows into a carrying node in place, both
// subtrees and the lookups under it kept.
KTEST(RtTree, BranchNodesTakeTheSmallerClass)
{
	install();
	struct rtb *t = new_table("branch");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	const uint64_t plain = malloc_size_in_bucket(RN_PLAIN_SIZE), carrying = malloc_size_in_bucket(sizeof(struct rnode));
	KT_ASSERT_TRUE(plain < carrying);
	const uint64_t mem0 = malloc_type_inuse(M_RNODE);
	const uint32_t plain0 = t->rtb_plain_nodes, attach0 = t->rtb_attach_nodes;
	// the node memory is what the two kinds of node take
	auto nodes_mem = [&] {
		return (uint64_t)(t->rtb_plain_nodes - plain0) * plain + (uint64_t)(t->rtb_attach_nodes - attach0) * carrying;
	};
	// two /24s under one branch at bit 23
	struct rtentry *a = add(t, ip(10, 0, 0, 0), 24, nh), *b = add(t, ip(10, 0, 1, 0), 24, nh);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	const uint32_t branches = t->rtb_plain_nodes;
	KT_EXPECT_TRUE(branches > plain0);
	KT_EXPECT_EQ(t->rtb_attach_nodes, attach0 + 2);
	KT_EXPECT_EQ(malloc_type_inuse(M_RNODE) - mem0, nodes_mem());
	// the /23 is that branch's own prefix
	struct rtentry *c = add(t, ip(10, 0, 0, 0), 23, nh);
	KT_ASSERT_TRUE(c != nullptr);
	KT_EXPECT_EQ(t->rtb_plain_nodes, branches - 1);
	KT_EXPECT_EQ(t->rtb_attach_nodes, attach0 + 3);
	KT_EXPECT_EQ(malloc_type_inuse(M_RNODE) - mem0, nodes_mem());
	KT_EXPECT_TRUE(lookup(t, ip(10, 0, 0, 5)) == a);
	KT_EXPECT_TRUE(lookup(t, ip(10, 0, 1, 5)) == b);
	KT_EXPECT_TRUE(find(t, ip(10, 0, 0, 0), 23) == c);
	rt_delete(t, b);
	KT_EXPECT_TRUE(lookup(t, ip(10, 0, 1, 5)) == c);
	KT_EXPECT_TRUE(lookup(t, ip(10, 0, 0, 5)) == a);
	rt_delete(t, a);
	rt_delete(t, c);
	KT_EXPECT_EQ(malloc_type_inuse(M_RNODE), mem0);
	rnh_ref_drop(nh);
}

// One prefix, several routes: ordered by type; the head is what lookups
// see, and an even-typed head hides the prefix from forwarding.
KTEST(RtTree, ChainOfOnePrefix)
{
	install();
	struct rtb *t = new_table("chain");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *a = plain_nh(), *b = plain_nh(), *c = plain_nh();
	struct rtentry *r8 = add(t, ip(10, 0, 0, 0), 8, a);
	struct rtentry *r3 = add(t, ip(10, 1, 0, 0), 16, b, RTT_REDIRECT);
	struct rtentry *r1 = add(t, ip(10, 1, 0, 0), 16, c, RTT_USER);
	KT_ASSERT_TRUE(r8 && r3 && r1);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16) == r1);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16, RTT_REDIRECT) == r3);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16, (RTT_REDIRECT << 4) | 9) == r3);
	KT_EXPECT_TRUE(r1->rt_next == r3 && rt_first(r3) == r1);
	KT_EXPECT_TRUE(lookup(t, ip(10, 1, 2, 3)) == r1);
	// Deleting the head makes the follower the head.
	rt_delete(t, r1);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16) == r3);
	KT_EXPECT_TRUE(lookup(t, ip(10, 1, 2, 3)) == r3);
	// An even-typed head: the lookup falls back to the enclosing /8.
	struct rtentry *r2 = add(t, ip(10, 1, 0, 0), 16, c, RTT_NOCLONE);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16) == r2);
	KT_EXPECT_TRUE(lookup(t, ip(10, 1, 2, 3)) == r8);
	KT_EXPECT_TRUE(lookup(t, ip(11, 0, 0, 1))->rt_plen == 0);   // the default route
	KT_EXPECT_TRUE(lookup(t, ip(11, 0, 0, 1))->rt_nh == t->rtb_discard_nh);
	// Prefix bits past the length are cleared.
	v4 odd(ip(10, 255, 255, 255));
	struct rtentry *r9 = rt_add(t, 9, odd.b, 0, RTT_USER, 0, 0, a, nullptr);
	KT_ASSERT_TRUE(r9 != nullptr);
	KT_EXPECT_EQ(rt_key(r9)[1], 0x80);
	KT_EXPECT_EQ(rt_key(r9)[2], 0);
}

// Walks: with a start route only the more specific prefixes; walk type 6
// visits clones only, and what the callback does never ends a walk.
KTEST(RtTree, Walks)
{
	install();
	struct rtb *t = new_table("walks");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *nh = plain_nh();
	struct rtentry *p16 = add(t, ip(10, 1, 0, 0), 16, nh);
	add(t, ip(10, 1, 1, 0), 24, nh);
	add(t, ip(10, 1, 2, 0), 24, nh);
	add(t, ip(10, 2, 0, 0), 16, nh);
	v4 h(ip(10, 1, 1, 9));
	struct rtentry *cl = rt_clone_add(t, 32, h.b, RTT_CLONE, 0, nullptr);
	KT_ASSERT_TRUE(cl != nullptr);
	struct acc { int n; struct rtentry *seen[16]; } w = {};
	auto cb = [](void *arg, struct rtentry *rt) {
		auto *x = static_cast<struct acc *>(arg);
		if (x->n < 16)
			x->seen[x->n++] = rt;
	};
	t->rtb_ops->rn_walk(t, p16, RN_WALK_HEADS, 0, 0, cb, &w, 0);
	KT_EXPECT_EQ(w.n, 3);   // the two /24 and the clone, not the /16 itself
	w.n = 0;
	t->rtb_ops->rn_walk(t, nullptr, RN_WALK_CLONES, 0, 0, cb, &w, 0);
	KT_EXPECT_EQ(w.n, 1);
	KT_EXPECT_TRUE(w.seen[0] == cl);
	w.n = 0;
	struct rtentry *leaf = find(t, ip(10, 2, 0, 0), 16);
	t->rtb_ops->rn_walk(t, leaf, RN_WALK_HEADS, 0, 0, cb, &w, 0);
	KT_EXPECT_EQ(w.n, 0);
	t->rtb_ops->rn_walk(t, leaf, RN_WALK_HEADS, 0, 0, cb, &w, 1);
	KT_EXPECT_EQ(w.n, 1);
	// A walk whose callback deletes what it visits still visits everything.
	struct ctx { struct rtb *t; int n; } c = { t, 0 };
	t->rtb_ops->rn_walk(t, p16, RN_WALK_ALL, 0, 0, [](void *arg, struct rtentry *rt) {
		auto *x = static_cast<struct ctx *>(arg);
		x->n++;
		rt_delete(x->t, rt);
	}, &c, 0);
	KT_EXPECT_EQ(c.n, 3);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 1, 0), 24) == nullptr);
	KT_EXPECT_TRUE(find(t, ip(10, 1, 0, 0), 16) == p16);
}

// A clone follows the nearest clonable route above it and moves when
// routes come and go above it.
KTEST(RtTree, ClonesFollowTheirParent)
{
	install();
	struct rtb *t = new_table("clones");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *n24 = plain_nh(), *n28 = plain_nh(), *n24b = plain_nh();
	struct rtentry *p24 = add(t, ip(10, 1, 1, 0), 24, n24);
	v4 h(ip(10, 1, 1, 5));
	struct rtentry *cl = rt_clone_add(t, 32, h.b, RTT_CLONE, 0, nullptr);
	KT_ASSERT_TRUE(cl != nullptr);
	KT_EXPECT_TRUE(cl->rt_nh == n24);
	KT_EXPECT_EQ(cl->rt_clone_refs, 1u);
	KT_EXPECT_EQ(p24->rt_clone_refs, 1u);
	struct rtentry *p28 = add(t, ip(10, 1, 1, 0), 28, n28);
	KT_EXPECT_TRUE(cl->rt_nh == n28);
	KT_EXPECT_EQ(p24->rt_clone_refs, 0u);
	KT_EXPECT_EQ(p28->rt_clone_refs, 1u);
	rt_delete(t, p28);
	KT_EXPECT_TRUE(cl->rt_nh == n24);
	KT_EXPECT_EQ(p24->rt_clone_refs, 1u);
	// Replacing the parent in place hands its clones to the replacement.
	struct rtentry *p24b = rt_change(t, p24, n24b);
	KT_ASSERT_TRUE(p24b != nullptr);
	KT_EXPECT_TRUE(cl->rt_nh == n24b);
	KT_EXPECT_EQ(p24b->rt_clone_refs, 1u);
	// An interface route retyped down is no parent any more: the clone
	// goes to the default route.
	rt_delete(t, p24b);
	struct rtentry *ifr = add(t, ip(10, 1, 0, 0), 16, n24, RTT_IF, 7);
	KT_EXPECT_TRUE(cl->rt_nh == n24);
	rt_retype(t, ifr, RTT_IF_DOWN);
	KT_EXPECT_TRUE(cl->rt_nh == t->rtb_discard_nh);
	KT_EXPECT_EQ(ifr->rt_clone_refs, 0u);
	rt_retype(t, ifr, RTT_IF);
	KT_EXPECT_TRUE(cl->rt_nh == n24);
	// Deleting a wired clone releases its count on the parent.
	rt_delete(t, cl);
	KT_EXPECT_EQ(ifr->rt_clone_refs, 0u);
	KT_EXPECT_EQ(t->rtb_clones, 0u);
}

// An interface clone follows the interface route of its own unit only.
KTEST(RtTree, InterfaceClonesKeepToTheirUnit)
{
	install();
	struct rtb *t = new_table("ifclones");
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *na = plain_nh(), *nb = plain_nh();
	add(t, ip(10, 3, 0, 0), 16, na, RTT_IF, 5);
	struct rtentry *b = add(t, ip(10, 3, 3, 0), 24, nb, RTT_IF, 6);
	v4 h(ip(10, 3, 3, 3));
	struct rtentry *ic = rt_clone_add(t, 32, h.b, RTT_IFCLONE, 5, nullptr);
	KT_ASSERT_TRUE(ic != nullptr);
	KT_EXPECT_TRUE(ic->rt_nh == na);   // unit 6's /24 is not its parent
	KT_EXPECT_EQ(b->rt_clone_refs, 0u);
	struct rtentry *a24 = add(t, ip(10, 3, 3, 0), 24, nb, RTT_IF, 5);
	KT_EXPECT_TRUE(ic->rt_nh == nb);
	KT_EXPECT_EQ(a24->rt_clone_refs, 1u);
}

// Lookups start below the first byte through the table's cache: every add,
// delete and change of a short prefix (and of the tree under it) must show
// in the very next lookup. Short prefixes, even-typed heads and long
// prefixes are mixed, each step checked against the model.
KTEST(RtTree, FirstByteCacheFollowsEveryChange)
{
	install();
	// the default table keeps the cache; its permanent routes other than
	// the default go so that only the model's prefixes forward
	struct rtb *t = rt_table_get(2, 0);
	KT_ASSERT_TRUE(t != nullptr && t->rtb_rcache != nullptr);
	const struct { uint32_t a; uint16_t len; } perm[4] = { { ip(0, 0, 0, 0), 32 },
		{ ip(224, 0, 0, 0), 4 }, { ip(224, 0, 0, 1), 32 }, { ip(255, 255, 255, 255), 32 } };
	for (const auto &p : perm) {
		struct rtentry *rt = find(t, p.a, p.len);
		KT_ASSERT_TRUE(rt != nullptr);
		rt_delete(t, rt);
	}
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	static model_pfx m[300];
	static struct rtentry *hidden[300];     // even-typed heads in front
	int n = 0, bad = 0;
	struct rng r = { 0x9e3779b97f4a7c15ull };
	auto probe = [&](uint32_t a) {
		// an even-typed head hides its prefix from forwarding
		int best = -1;
		for (int i = 0; i < n; i++)
			if (m[i].rt && !hidden[i] && (a & mask(m[i].len)) == m[i].addr &&
			    (best < 0 || m[i].len > m[best].len))
				best = i;
		struct rtentry *got = lookup(t, a);
		return best < 0 ? !(got && got->rt_plen == 0) : !(got && same_prefix(got, m[best].addr, m[best].len));
	};
	for (int step = 0; step < 1500; step++) {
		uint32_t a = (uint32_t)(r.below(4) << 30) | (r.next() & 0x3fffffff);
		int op = (int)r.below(10);
		if (op < 5 && n < 300) {
			uint16_t len = (uint16_t)(r.below(3) ? 1 + r.below(8) : 9 + r.below(24));
			a &= mask(len);
			bool dup = false;
			for (int i = 0; i < n; i++)
				dup |= m[i].rt && m[i].addr == a && m[i].len == len;
			if (!dup) {
				m[n] = { a, len, add(t, a, len, nh) };
				hidden[n] = nullptr;
				KT_ASSERT_TRUE(m[n].rt != nullptr);
				n++;
			}
		} else if (op < 8 && n) {
			int i = (int)r.below((uint32_t)n);
			if (m[i].rt) {
				if (hidden[i]) {
					rt_delete(t, hidden[i]);
					hidden[i] = nullptr;
				}
				rt_delete(t, m[i].rt);
				m[i].rt = nullptr;
			}
		} else if (n) {
			int i = (int)r.below((uint32_t)n);
			if (m[i].rt && !hidden[i])
				hidden[i] = add(t, m[i].addr, m[i].len, nh, 0);
			else if (hidden[i]) {
				rt_delete(t, hidden[i]);
				hidden[i] = nullptr;
			}
		}
		bad += probe(a);
		bad += probe(r.next());
		if (n)
			bad += probe(m[r.below((uint32_t)n)].addr | (r.next() & 0xffff));
	}
	KT_EXPECT_EQ(bad, 0);
	for (int i = 0; i < n; i++) {
		if (hidden[i])
			rt_delete(t, hidden[i]);
		if (m[i].rt)
			rt_delete(t, m[i].rt);
	}
	KT_EXPECT_TRUE(lookup(t, ip(10, 1, 2, 3)) != nullptr && lookup(t, ip(10, 1, 2, 3))->rt_plen == 0);
	rnh_ref_drop(nh);
}
