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

// Prefixes hang in the sides of the nodes above them; a node exists only
// where prefixes part (a plain node, the smaller class) or where a prefix
// has more specific ones below it (an attaching node). Each add takes at
// most one node and every delete gives back what its add took.
KTEST(RtTree, PrefixesHangInSidesOfTheirNode)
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
	auto nodes_mem = [&] {
		return (uint64_t)(t->rtb_plain_nodes - plain0) * plain + (uint64_t)(t->rtb_attach_nodes - attach0) * carrying;
	};
	struct {
		uint32_t a;
		uint16_t len;
		uint32_t plain, attach;   // node counts once it is in
	} steps[] = {
		{ ip(198, 51, 100, 0), 24, 0, 0 },    // the top's free side
		{ ip(198, 51, 101, 0), 24, 1, 0 },    // parts from the first at bit 23
		{ ip(198, 51, 100, 0), 23, 0, 1 },    // that branch's own prefix
		{ ip(198, 51, 100, 128), 25, 0, 2 },  // below the first /24, which gets a node
		{ ip(198, 51, 0, 0), 16, 0, 3 },      // above them all
		{ ip(198, 128, 0, 0), 9, 1, 3 },      // parts from the /16 at bit 8
		{ ip(10, 0, 0, 0), 24, 2, 3 },        // parts from the table's 0.0.0.0/32 at bit 4
	};
	struct rtentry *rt[7];
	for (size_t i = 0; i < 7; i++) {
		rt[i] = add(t, steps[i].a, steps[i].len, nh);
		KT_ASSERT_TRUE(rt[i] != nullptr);
		KT_EXPECT_EQ(t->rtb_plain_nodes - plain0, steps[i].plain);
		KT_EXPECT_EQ(t->rtb_attach_nodes - attach0, steps[i].attach);
		KT_EXPECT_EQ(malloc_type_inuse(M_RNODE) - mem0, nodes_mem());
		KT_EXPECT_TRUE(rt_first(rt[i]) == rt[i]);
	}
	KT_EXPECT_TRUE(lookup(t, ip(198, 51, 100, 5)) == rt[0]);
	KT_EXPECT_TRUE(lookup(t, ip(198, 51, 100, 200)) == rt[3]);
	KT_EXPECT_TRUE(lookup(t, ip(198, 51, 101, 5)) == rt[1]);
	KT_EXPECT_TRUE(lookup(t, ip(198, 51, 102, 5)) == rt[4]);
	KT_EXPECT_TRUE(lookup(t, ip(198, 128, 0, 1)) == rt[5]);
	KT_EXPECT_TRUE(lookup(t, ip(10, 0, 0, 1)) == rt[6]);
	KT_EXPECT_TRUE(lookup(t, ip(198, 52, 0, 1))->rt_plen == 0);
	KT_EXPECT_TRUE(find(t, ip(198, 51, 100, 0), 23) == rt[2]);
	// deleting in the reverse order walks the counts back
	for (int i = 6; i > 0; i--) {
		rt_delete(t, rt[i]);
		KT_EXPECT_EQ(t->rtb_plain_nodes - plain0, steps[i - 1].plain);
		KT_EXPECT_EQ(t->rtb_attach_nodes - attach0, steps[i - 1].attach);
		KT_EXPECT_EQ(malloc_type_inuse(M_RNODE) - mem0, nodes_mem());
	}
	KT_EXPECT_TRUE(lookup(t, ip(198, 51, 100, 5)) == rt[0]);
	rt_delete(t, rt[0]);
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

namespace {

// A table's prefixes kept in table order (a prefix before the ones below
// it, then by the first differing bit), against which every answer and
// the node counts are checked.
struct tree_model {
	struct item {
		uint8_t key[16];
		uint16_t len;
		struct rtentry *rt;
		bool fixed;   // there before the test; never deleted
	};
	static constexpr int MAX = 2500;
	item v[MAX];
	int n = 0;

	static int bit(const uint8_t *k, uint32_t i) { return (k[i >> 3] >> (7 - (i & 7))) & 1; }
	static uint32_t common(const uint8_t *a, const uint8_t *b, uint32_t max)
	{
		uint32_t i = 0;
		while (i < max && bit(a, i) == bit(b, i))
			i++;
		return i;
	}
	static int cmp(const uint8_t *ak, uint32_t al, const uint8_t *bk, uint32_t bl)
	{
		uint32_t m = al < bl ? al : bl, d = common(ak, bk, m);
		if (d < m)
			return bit(ak, d) ? 1 : -1;
		return al < bl ? -1 : al > bl ? 1 : 0;
	}
	static bool covers(const item &p, const uint8_t *k, uint32_t len)
	{
		return p.len <= len && common(p.key, k, p.len) == p.len;
	}
	int lower(const uint8_t *k, uint32_t len) const
	{
		int lo = 0, hi = n;
		while (lo < hi) {
			int mid = (lo + hi) / 2;
			if (cmp(v[mid].key, v[mid].len, k, len) < 0)
				lo = mid + 1;
			else
				hi = mid;
		}
		return lo;
	}
	bool has(const uint8_t *k, uint32_t len) const
	{
		int i = lower(k, len);
		return i < n && cmp(v[i].key, v[i].len, k, len) == 0;
	}
	void insert(const uint8_t *k, uint32_t len, struct rtentry *rt, bool fixed)
	{
		int i = lower(k, len);
		memmove(&v[i + 1], &v[i], (size_t)(n - i) * sizeof(item));
		memset(&v[i], 0, sizeof(item));
		memcpy(v[i].key, k, (len + 7) / 8);
		v[i].len = (uint16_t)len;
		v[i].rt = rt;
		v[i].fixed = fixed;
		n++;
	}
	void erase(int i)
	{
		memmove(&v[i], &v[i + 1], (size_t)(n - i - 1) * sizeof(item));
		n--;
	}
	// The longest prefix of at most len bits covering k, or -1.
	int best(const uint8_t *k, uint32_t len) const
	{
		int b = -1;
		for (int i = 0; i < n; i++)
			if (covers(v[i], k, len) && (b < 0 || v[i].len > v[b].len))
				b = i;
		return b;
	}
	bool within(int i, int j) const { return v[j].len > v[i].len && covers(v[i], v[j].key, v[j].len); }
	// Nodes the rules imply: an attaching node for the top and for every
	// prefix with more specific ones; a plain node wherever two
	// neighbours in table order part and no prefix sits.
	void nodes(uint32_t *plain, uint32_t *attach) const
	{
		*plain = 0;
		*attach = 1;
		for (int i = 0; i + 1 < n; i++) {
			if (within(i, i + 1)) {
				*attach += v[i].len > 0;
				continue;
			}
			uint32_t m = v[i].len < v[i + 1].len ? v[i].len : v[i + 1].len;
			uint32_t d = common(v[i].key, v[i + 1].key, m);
			uint8_t x[16] = {};
			for (uint32_t b = 0; b < d; b++)
				x[b >> 3] |= (uint8_t)(bit(v[i].key, b) << (7 - (b & 7)));
			*plain += d > 0 && !has(x, d);
		}
	}
};

struct walk_log {
	struct rtentry *seen[tree_model::MAX];
	int n;
};

void mask_key(uint8_t *k, uint32_t len, uint32_t bytes)
{
	for (uint32_t b = len; b < bytes * 8; b++)
		k[b >> 3] &= (uint8_t)~(0x80 >> (b & 7));
}

// Random adds and deletes of nesting prefixes, each check comparing the
// tree with the model: longest match, lookups, exact finds, get-next and
// find-next order, walks below a prefix, the node counters and the node
// memory.
void run_model(uint8_t af, uint32_t bytes, uint64_t seed)
{
	install();
	struct rtb *t = new_table(af == 2 ? "model4" : "model6", af);
	KT_ASSERT_TRUE(t != nullptr);
	struct rnh_t *nh = plain_nh();
	rnh_ref_take(nh);
	static tree_model m;
	m.n = 0;
	for (struct rtentry *x = t->rtb_ops->rn_getnext(t, nullptr, 1); x; x = t->rtb_ops->rn_getnext(t, x, 1))
		m.insert(rt_key(x), x->rt_plen, x, true);
	const uint32_t maxlen = bytes * 8;
	const uint64_t plain_sz = malloc_size_in_bucket(RN_PLAIN_SIZE), att_sz = malloc_size_in_bucket(sizeof(struct rnode));
	uint32_t p0, a0;
	m.nodes(&p0, &a0);
	KT_EXPECT_EQ(t->rtb_plain_nodes, p0);
	KT_EXPECT_EQ(t->rtb_attach_nodes, a0);
	const uint64_t mem0 = malloc_type_inuse(M_RNODE) - p0 * plain_sz - a0 * att_sz;
	struct rng r = { seed };
	static walk_log wl;
	int bad_match = 0, bad_lookup = 0, bad_find = 0, bad_order = 0, bad_next = 0, bad_walk = 0, bad_count = 0;
	auto rand_key = [&](uint8_t *k) {
		memset(k, 0, 16);
		if (m.n > 1 && r.below(4) != 0) {
			// near a stored prefix: under it, beside it or above it
			const tree_model::item &p = m.v[r.below((uint32_t)m.n)];
			memcpy(k, p.key, 16);
			for (uint32_t b = p.len; b < maxlen; b++)
				if (r.below(2))
					k[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
			if (p.len > 0 && r.below(3) == 0)
				k[(p.len - 1) >> 3] ^= (uint8_t)(0x80 >> ((p.len - 1) & 7));
		} else {
			k[0] = af == 2 ? (uint8_t)(10 + r.below(3)) : 0x20;
			if (af != 2) {
				k[1] = 0x01;
				k[2] = 0x0d;
				k[3] = 0xb8;
			}
			for (uint32_t b = af == 2 ? 8 : 32; b < maxlen; b++)
				if (r.below(2))
					k[b >> 3] |= (uint8_t)(0x80 >> (b & 7));
		}
	};
	auto check = [&] {
		uint32_t pl, at;
		m.nodes(&pl, &at);
		bad_count += t->rtb_plain_nodes != pl || t->rtb_attach_nodes != at || t->rtb_prefixes != (uint32_t)m.n ||
		    malloc_type_inuse(M_RNODE) - mem0 != pl * plain_sz + at * att_sz;
		// get-next visits the model's prefixes in its order
		int i = 0;
		for (struct rtentry *x = t->rtb_ops->rn_getnext(t, nullptr, 1); x; x = t->rtb_ops->rn_getnext(t, x, 1), i++)
			bad_order += i >= m.n || m.v[i].rt != x;
		bad_order += i != m.n;
		for (int j = 0; j < m.n; j++) {
			const tree_model::item &p = m.v[j];
			bad_find += t->rtb_ops->rn_find(t, p.len, p.key, 0, 0, 0, 0) != p.rt;
			bad_match += t->rtb_ops->rn_match(t, RN_MATCH_HEAD, p.len, p.key, 0) != p.rt;
		}
		for (int probe = 0; probe < 300; probe++) {
			uint8_t k[16];
			rand_key(k);
			uint32_t len = r.below(maxlen + 1);
			int b = m.best(k, len);
			bad_match += t->rtb_ops->rn_match(t, RN_MATCH_HEAD, (uint16_t)len, k, 0) != (b < 0 ? nullptr : m.v[b].rt);
			int f = m.best(k, maxlen);
			bad_lookup += t->rtb_ops->rn_lookup(t, k) != (f < 0 ? nullptr : m.v[f].rt);
			uint8_t pk[16];
			memcpy(pk, k, 16);
			mask_key(pk, len, 16);
			if (!m.has(pk, len))
				bad_find += t->rtb_ops->rn_find(t, (uint16_t)len, pk, 0, 0, 0, 0) != nullptr;
			int nx = m.lower(pk, len);
			if (nx < m.n && tree_model::cmp(m.v[nx].key, m.v[nx].len, pk, len) == 0)
				nx++;
			bad_next += t->rtb_ops->rn_findnext(t, (uint16_t)len, pk, 14, 0, 0, 0) != (nx < m.n ? m.v[nx].rt : nullptr);
		}
		// a walk below a stored prefix: the more specific ones, in order,
		// or the prefix alone when there are none
		for (int w = 0; w < 20 && m.n > 0; w++) {
			int s = (int)r.below((uint32_t)m.n);
			wl.n = 0;
			t->rtb_ops->rn_walk(t, m.v[s].rt, RN_WALK_HEADS, RN_NO_OWNER, 0,
			    [](void *arg, struct rtentry *x) {
				    auto *l = static_cast<walk_log *>(arg);
				    if (l->n < tree_model::MAX)
					    l->seen[l->n++] = x;
			    },
			    &wl, 1);
			int e = 0;
			for (int j = s + 1; j < m.n && m.within(s, j); j++, e++)
				bad_walk += e >= wl.n || wl.seen[e] != m.v[j].rt;
			if (e == 0)
				bad_walk += wl.n != 1 || wl.seen[0] != m.v[s].rt;
			else
				bad_walk += wl.n != e;
		}
	};
	for (int op = 0; op < 6000; op++) {
		if (m.n < 40 || r.below(10) < 6) {
			uint8_t k[16];
			rand_key(k);
			uint32_t len = 1 + r.below(maxlen);
			mask_key(k, len, 16);
			if (m.n >= tree_model::MAX - 1 || m.has(k, len))
				continue;
			struct rtentry *rt = rt_add(t, (uint16_t)len, k, 0, RTT_USER, 0, 0, nh, nullptr);
			if (rt != nullptr)
				m.insert(k, len, rt, false);
		} else {
			int i = (int)r.below((uint32_t)m.n);
			if (m.v[i].fixed)
				continue;
			rt_delete(t, m.v[i].rt);
			m.erase(i);
		}
		if (op % 500 == 499)
			check();
	}
	// and everything goes again
	for (int i = m.n - 1; i >= 0; i--)
		if (!m.v[i].fixed) {
			rt_delete(t, m.v[i].rt);
			m.erase(i);
			if (m.n % 300 == 0)
				check();
		}
	check();
	KT_EXPECT_EQ(bad_count, 0);
	KT_EXPECT_EQ(bad_order, 0);
	KT_EXPECT_EQ(bad_find, 0);
	KT_EXPECT_EQ(bad_match, 0);
	KT_EXPECT_EQ(bad_lookup, 0);
	KT_EXPECT_EQ(bad_next, 0);
	KT_EXPECT_EQ(bad_walk, 0);
	KT_EXPECT_EQ(t->rtb_plain_nodes, p0);
	KT_EXPECT_EQ(t->rtb_attach_nodes, a0);
	rnh_ref_drop(nh);
}

} // namespace

KTEST(RtTree, RandomIpv4AgainstModel)
{
	run_model(2, 4, 0x9e3779b97f4a7c15ull);
}

KTEST(RtTree, RandomIpv6AgainstModel)
{
	run_model(28, 16, 0x2545f4914f6cdd1dull);
}
