// The prefix tree behind every route table: a path-compressed binary tree
// of prefixes. A prefix with nothing more specific hangs in a side of the
// node above it; nodes exist only where prefixes part (plain nodes) or
// where a prefix has more specific ones below it (attaching nodes, whose
// bit is the prefix's length), so adding a route takes at most one node.
// Routes of one prefix form a chain sorted by type, owner and qualifier
// keys; only the head is linked into the tree and seen by lookups.
//
// Clones (type 13) follow the nearest clonable route above them and
// interface clones (type 14) the nearest interface route of their own unit.
// One rule serves wiring and rewiring alike: scan the clone's own chain
// from its head, then the chains of ever shorter enclosing prefixes, and
// take the first route that qualifies.
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rt_irb_mnh.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_RCACHE, "rcache", "route first-byte cache");

uint32_t rn_alloc_failed;

namespace {

inline int key_bit(const uint8_t *key, uint32_t i) { return (key[i >> 3] >> (7 - (i & 7))) & 1; }

// Equal leading bits of a and b, at most max.
uint32_t common_bits(const uint8_t *a, const uint8_t *b, uint32_t max)
{
	uint32_t i = 0;
	while (i + 8 <= max && a[i >> 3] == b[i >> 3])
		i += 8;
	if (i >= max)
		return max;
	uint8_t x = a[i >> 3] ^ b[i >> 3];
	uint32_t n = x ? (uint32_t)__builtin_clz((unsigned)x) - 24 : 8;
	i += n;
	return i < max ? i : max;
}

inline bool prefix_match(const uint8_t *prefix, const uint8_t *key, uint32_t bits)
{
	return common_bits(prefix, key, bits) == bits;
}

inline uint16_t rt_flag(int s) { return s ? RN_RRT : RN_LRT; }
inline uint16_t att_flag(int s) { return s ? RN_RATT : RN_LATT; }
inline bool side_rt(const struct rnode *n, int s) { return (n->rn_flags & rt_flag(s)) != 0; }
inline bool side_att(const struct rnode *n, int s) { return (n->rn_flags & att_flag(s)) != 0; }
inline bool side_node(const struct rnode *n, int s) { return !(n->rn_flags & (rt_flag(s) | att_flag(s))); }

// Where a route's prefix sits on its node: 0 attached, 1 left, 2 right.
int rt_slot(const struct rtentry *rt)
{
	const struct rnode *n = rt->rt_rnode;
	return rt->rt_plen == n->rn_bit ? 0 : 1 + key_bit(rt_key(rt), n->rn_bit);
}

struct rtentry *slot_head(const struct rnode *n, int k)
{
	if (k == 0)
		return rn_head(n);
	return side_rt(n, k - 1) ? n->rn_child[k - 1].rt : nullptr;
}

// The attached head also stands in the sides it fills.
void set_head(struct rnode *n, int k, struct rtentry *h)
{
	if (k != 0) {
		n->rn_child[k - 1].rt = h;
		return;
	}
	n->rn_attached = h;
	for (int s = 0; s < 2; s++)
		if (side_att(n, s))
			n->rn_child[s].rt = h;
}

void chain_home(struct rtentry *h, struct rnode *n)
{
	for (; h; h = h->rt_next)
		h->rt_rnode = n;
}

void put_route(struct rnode *n, int s, struct rtentry *h)
{
	n->rn_flags = (uint16_t)((n->rn_flags & ~att_flag(s)) | rt_flag(s));
	n->rn_child[s].rt = h;
	chain_home(h, n);
}

void put_node(struct rnode *n, int s, struct rnode *c)
{
	n->rn_flags &= (uint16_t)~(rt_flag(s) | att_flag(s));
	n->rn_child[s].node = c;
	c->rn_parent = n;
}

void put_att(struct rnode *n, int s)
{
	n->rn_flags = (uint16_t)((n->rn_flags & ~rt_flag(s)) | att_flag(s));
	n->rn_child[s].rt = n->rn_attached;
}

// Moves what side s of `from` holds (a route or a node) into side t of `to`.
void move_side(struct rnode *from, int s, struct rnode *to, int t)
{
	if (side_rt(from, s))
		put_route(to, t, from->rn_child[s].rt);
	else
		put_node(to, t, from->rn_child[s].node);
}

int side_of(const struct rnode *p, const struct rnode *c)
{
	return side_node(p, 1) && p->rn_child[1].node == c ? 1 : 0;
}

struct rnode *rn_new(struct rtb *rtb, uint32_t bit, bool attaching)
{
	auto *n = static_cast<struct rnode *>(
	    malloc(attaching ? sizeof(struct rnode) : RN_PLAIN_SIZE, M_RNODE, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	n->rn_bit = (uint16_t)bit;
	if (attaching) {
		n->rn_flags = RN_HEAD_FIELD;
		rtb->rtb_attach_nodes++;
	} else {
		rtb->rtb_plain_nodes++;
	}
	return n;
}

void rn_put(struct rtb *rtb, struct rnode *n)
{
	if (n->rn_flags & RN_HEAD_FIELD)
		rtb->rtb_attach_nodes--;
	else
		rtb->rtb_plain_nodes--;
	free(n, M_RNODE);
}

// A route of the node's subtree (its keys share the node's first rn_bit
// bits); null only for an empty top.
struct rtentry *rn_ref(const struct rnode *n)
{
	for (;;) {
		if (struct rtentry *h = rn_head(n))
			return h;
		int s = side_att(n, 0) ? 1 : 0;
		if (side_att(n, s))
			return nullptr;
		if (side_rt(n, s))
			return n->rn_child[s].rt;
		n = n->rn_child[s].node;
	}
}

// The prefix after position (n, k) in table order: a node's attached
// prefix, then its left side, then its right side.
struct rtentry *rn_next_pos(const struct rnode *n, int k)
{
	for (;;) {
		if (++k == 3) {
			const struct rnode *p = n->rn_parent;
			if (p == nullptr)
				return nullptr;
			k = 1 + side_of(p, n);
			n = p;
			continue;
		}
		int s = k - 1;
		if (side_rt(n, s))
			return n->rn_child[s].rt;
		if (side_att(n, s))
			continue;
		n = n->rn_child[s].node;
		k = 0;
		if (struct rtentry *h = rn_head(n))
			return h;
	}
}

struct rtentry *rn_next_head(const struct rtentry *rt) { return rn_next_pos(rt->rt_rnode, rt_slot(rt)); }

struct rtentry *rn_subtree_first(const struct rnode *n)
{
	struct rtentry *h = rn_head(n);
	return h ? h : rn_next_pos(n, 0);
}

// Chain order: type, owner, then qualifier keys (no qualifier first), of a
// route against a position.
int chain_cmp_pos(const struct rtentry *a, uint8_t type, uint32_t owner, const struct rt_qual *q)
{
	if (a->rt_type != type)
		return a->rt_type < type ? -1 : 1;
	if (a->rt_owner != owner)
		return a->rt_owner < owner ? -1 : 1;
	if ((a->rt_qual == nullptr) != (q == nullptr))
		return a->rt_qual == nullptr ? -1 : 1;
	if (q == nullptr)
		return 0;
	if (a->rt_qual->rq_key1 != q->rq_key1)
		return a->rt_qual->rq_key1 < q->rq_key1 ? -1 : 1;
	if (a->rt_qual->rq_key2 != q->rq_key2)
		return a->rt_qual->rq_key2 < q->rq_key2 ? -1 : 1;
	return 0;
}

int rt_chain_cmp(const struct rtentry *a, const struct rtentry *b)
{
	return chain_cmp_pos(a, b->rt_type, b->rt_owner, b->rt_qual);
}

void chain_insert(struct rnode *n, int k, struct rtentry *rt)
{
	klink32<struct rtentry> h, *pp = &h;
	h = slot_head(n, k);
	while (*pp && rt_chain_cmp(rt, *pp) > 0)
		pp = &(*pp)->rt_next;
	rt->rt_next = *pp;
	*pp = rt;
	rt->rt_rnode = n;
	set_head(n, k, h);
}

// Returns the chain's new head (null when it is empty).
struct rtentry *chain_unlink(struct rnode *n, int k, struct rtentry *rt, const char *missing)
{
	klink32<struct rtentry> h, *pp = &h;
	h = slot_head(n, k);
	while (*pp && *pp != rt)
		pp = &(*pp)->rt_next;
	if (*pp == nullptr)
		panic("%s", missing);
	*pp = rt->rt_next;
	rt->rt_next = nullptr;
	set_head(n, k, h);
	return h;
}

// Head of the longest prefix of at most len bits covering key.
struct rtentry *rn_best(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	const struct rnode *n = rtb->rtb_tree;
	struct rtentry *best = nullptr;
	while (n->rn_bit <= len) {
		if (struct rtentry *h = rn_head(n)) {
			if (!prefix_match(rt_key(h), key, n->rn_bit))
				break;
			best = h;
		}
		if (n->rn_bit == len)
			break;
		int s = key_bit(key, n->rn_bit);
		if (side_rt(n, s)) {
			struct rtentry *r = n->rn_child[s].rt;
			if (r->rt_plen <= len && prefix_match(rt_key(r), key, r->rt_plen))
				best = r;
			break;
		}
		if (side_att(n, s))
			break;
		n = n->rn_child[s].node;
	}
	return best;
}

struct rtentry *rn_up(const struct rtentry *h)
{
	const struct rnode *n = h->rt_rnode;
	if (rt_slot(h) != 0 && rn_head(n))
		return rn_head(n);
	for (n = n->rn_parent; n && rn_head(n) == nullptr; n = n->rn_parent)
		;
	return n ? rn_head(n) : nullptr;
}

struct rtentry *rn_exact(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	const struct rnode *n = rtb->rtb_tree;
	while (n->rn_bit < len) {
		int s = key_bit(key, n->rn_bit);
		if (side_rt(n, s)) {
			struct rtentry *r = n->rn_child[s].rt;
			return r->rt_plen == len && prefix_match(rt_key(r), key, len) ? r : nullptr;
		}
		if (side_att(n, s))
			return nullptr;
		n = n->rn_child[s].node;
	}
	struct rtentry *h = rn_head(n);
	return n->rn_bit == len && h && prefix_match(rt_key(h), key, len) ? h : nullptr;
}

// Table order of (len, key) against a stored prefix.
int order_cmp(uint32_t len, const uint8_t *key, const struct rtentry *r)
{
	uint32_t m = len < r->rt_plen ? len : r->rt_plen;
	uint32_t d = common_bits(key, rt_key(r), m);
	if (d < m)
		return key_bit(key, d) ? 1 : -1;
	return len < r->rt_plen ? -1 : len > r->rt_plen ? 1 : 0;
}

// Head of the first prefix after (len, key) in table order.
struct rtentry *rn_after(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	const struct rnode *n = rtb->rtb_tree;
	for (;;) {
		uint32_t b = n->rn_bit, lim = b < len ? b : len;
		if (lim > 0) {
			uint32_t d = common_bits(rt_key(rn_ref(n)), key, lim);
			if (d < lim)
				return key_bit(key, d) == 0 ? rn_subtree_first(n) : rn_next_pos(n, 2);
		}
		if (b > len)
			return rn_subtree_first(n);
		if (b == len)
			return rn_next_pos(n, 0);
		int s = key_bit(key, b);
		if (side_rt(n, s)) {
			struct rtentry *r = n->rn_child[s].rt;
			return order_cmp(len, key, r) < 0 ? r : rn_next_pos(n, 1 + s);
		}
		if (side_att(n, s))
			return rn_next_pos(n, 1 + s);
		n = n->rn_child[s].node;
	}
}

// r is more specific than the prefix (len, key).
inline bool rn_within(const struct rtentry *r, uint32_t len, const uint8_t *key)
{
	return r->rt_plen > len && prefix_match(rt_key(r), key, len);
}

inline bool is_if_type(uint8_t t) { return t >= RTT_IF && t <= RTT_IFDEST_DOWN; }

// ---- clone wiring ----

// The parent the rule gives clone c, with route `from` seen as `to`
// (to null: as absent).
struct rtentry *clone_parent(struct rtb *rtb, struct rtentry *c, struct rtentry *from,
    struct rtentry *to)
{
	for (struct rtentry *h = rt_first(c); h; h = rn_up(h)) {
		for (struct rtentry *r = h; r; r = r->rt_next) {
			struct rtentry *v = (r == from) ? to : r;
			if (v == nullptr || v == c)
				continue;
			if (c->rt_type == RTT_CLONE) {
				if (rt_is_clonable(rtb, v))
					return v;
			} else {
				if (v->rt_type >= RTT_CLONE)
					break;
				if (is_if_type(v->rt_type) && (c->rt_owner == 0 || v->rt_owner == c->rt_owner))
					return v;
			}
		}
	}
	return nullptr;
}

struct rnh_t *clone_fallback_nh(struct rtb *rtb)
{
	struct rnh_t *nh = nullptr;
	if (rtb->rtb_procs && rtb->rtb_procs->getnh)
		rtb->rtb_procs->getnh(rtb, RNH_LOCAL, 0, 0, &nh);
	return nh;
}

void clone_move(struct rtb *rtb, struct rtentry *c, struct rtentry *o, struct rtentry *n)
{
	if (o == n)
		return;
	if (o && o->rt_clone_refs)
		o->rt_clone_refs--;
	if (n) {
		n->rt_clone_refs++;
		c->rt_clone_refs = 1;
		rt_clone_change(rtb, c, n->rt_nh);
	} else {
		c->rt_clone_refs = 0;
		rt_clone_change(rtb, c, clone_fallback_nh(rtb));
	}
}

enum rewire_mode { REWIRE_ADDED, REWIRE_DELETING, REWIRE_REPLACED };

// Re-points the clones of kind `type` of rt's prefix and the prefixes
// below it after rt was added (it is in the tree), before it is deleted,
// or after it replaced old_rt in place.
void rewire(struct rtb *rtb, uint8_t type, struct rtentry *rt, struct rtentry *old_rt, rewire_mode mode)
{
	const uint32_t len = rt->rt_plen;
	const uint8_t *key = rt_key(rt);
	const struct rtentry *own = rt_first(rt);
	for (struct rtentry *h = rt_first(rt); h; h = rn_next_head(h)) {
		if (h != own && !rn_within(h, len, key))
			break;
		struct rtentry *next;
		for (struct rtentry *c = h; c; c = next) {
			next = c->rt_next;
			if (c->rt_type != type || c == rt)
				continue;
			struct rtentry *o, *p;
			switch (mode) {
			case REWIRE_ADDED:
				o = clone_parent(rtb, c, rt, nullptr);
				p = clone_parent(rtb, c, nullptr, nullptr);
				break;
			case REWIRE_DELETING:
				o = clone_parent(rtb, c, nullptr, nullptr);
				p = clone_parent(rtb, c, rt, nullptr);
				break;
			default:
				o = clone_parent(rtb, c, rt, old_rt);
				p = clone_parent(rtb, c, nullptr, nullptr);
				break;
			}
			clone_move(rtb, c, o, p);
		}
	}
}

void rewire_for(struct rtb *rtb, struct rtentry *rt, struct rtentry *old_rt, rewire_mode mode)
{
	if (rtb->rtb_clones && (rt_is_clonable(rtb, rt) || (old_rt && rt_is_clonable(rtb, old_rt))))
		rewire(rtb, RTT_CLONE, rt, old_rt, mode);
	if (rtb->rtb_ifclones && (is_if_type(rt->rt_type) || (old_rt && is_if_type(old_rt->rt_type))))
		rewire(rtb, RTT_IFCLONE, rt, old_rt, mode);
}

void count_route(struct rtb *rtb, const struct rtentry *rt, int d)
{
	rtb->rtb_routes += d;
	if (rt->rt_type == RTT_CLONE)
		rtb->rtb_clones += d;
	else if (rt->rt_type == RTT_IFCLONE)
		rtb->rtb_ifclones += d;
}

void place(struct rtb *rtb, struct rtentry *rt)
{
	rt->rt_table_id = rtb->rtb_id;
	rt->rt_lrid = rtb->rtb_lrid;
}

// ---- operations ----

// Hangs rt in the tree: into the chain of its prefix, as a new route in a
// side, or on the one new node the change needs.
int rn_insert(struct rtb *rtb, struct rtentry *rt)
{
	const uint32_t len = rt->rt_plen;
	const uint8_t *key = rt_key(rt);
	struct rnode *n = rtb->rtb_tree;
	struct rtentry *ref;
	int s;
	for (;;) {
		if (n->rn_bit >= len) {
			s = -1;
			ref = rn_ref(n);
			break;
		}
		s = key_bit(key, n->rn_bit);
		if (side_rt(n, s)) {
			ref = n->rn_child[s].rt;
			break;
		}
		if (side_att(n, s)) {
			ref = n->rn_attached;
			break;
		}
		n = n->rn_child[s].node;
	}
	// an empty top stands for the length-0 prefix
	const uint32_t rlen = ref ? ref->rt_plen : 0;
	const uint32_t d = ref ? common_bits(key, rt_key(ref), len < rlen ? len : rlen) : 0;
	rt->rt_next = nullptr;
	if (d == len && d == rlen) {
		// same prefix
		struct rnode *home = ref ? ref->rt_rnode : n;
		int k = ref ? rt_slot(ref) : 0;
		if (ref == nullptr)
			rtb->rtb_prefixes++;
		chain_insert(home, k, rt);
		return 0;
	}
	if (d < len && d < rlen) {
		// the prefixes part at bit d: a plain node there
		struct rnode *x = nullptr;
		for (struct rnode *p = n; p && p->rn_bit > d; p = p->rn_parent)
			x = p;
		if ((x ? x->rn_parent->rn_bit : n->rn_bit) == d)
			panic("rn_add dup rnode");
		struct rnode *m = rn_new(rtb, d, false);
		if (m == nullptr)
			return ENOMEM;
		int ks = key_bit(key, d);
		if (x) {
			struct rnode *p = x->rn_parent;
			int xs = side_of(p, x);
			put_node(m, 1 - ks, x);
			put_node(p, xs, m);
		} else {
			put_route(m, 1 - ks, n->rn_child[s].rt);
			put_node(n, s, m);
		}
		put_route(m, ks, rt);
	} else if (d == rlen) {
		// ref's prefix encloses the new one
		if (side_att(n, s)) {
			put_route(n, s, rt);
		} else {
			// ref hung in n's side: it gets a node of its own
			struct rnode *a = rn_new(rtb, rlen, true);
			if (a == nullptr)
				return ENOMEM;
			int ns = key_bit(key, rlen);
			a->rn_flags |= RN_ATTACHED;
			a->rn_attached = ref;
			chain_home(ref, a);
			put_node(n, s, a);
			put_att(a, 1 - ns);
			put_route(a, ns, rt);
		}
	} else if (s < 0 && n->rn_bit == len) {
		// the new prefix is the one of an existing node
		if (n->rn_flags & RN_HEAD_FIELD) {
			// the top, or a node left without its prefix
			n->rn_flags |= RN_ATTACHED;
			set_head(n, 0, rt);
			rt->rt_rnode = n;
		} else {
			struct rnode *a = rn_new(rtb, len, true);
			if (a == nullptr)
				return ENOMEM;
			struct rnode *p = n->rn_parent;
			int ns = side_of(p, n);
			a->rn_flags |= RN_ATTACHED;
			a->rn_attached = rt;
			rt->rt_rnode = a;
			move_side(n, 0, a, 0);
			move_side(n, 1, a, 1);
			put_node(p, ns, a);
			rn_put(rtb, n);
		}
	} else {
		// the new prefix encloses ref's: a node above ref's subtree
		struct rnode *a = rn_new(rtb, len, true);
		if (a == nullptr)
			return ENOMEM;
		int rs = key_bit(rt_key(ref), len);
		a->rn_flags |= RN_ATTACHED;
		a->rn_attached = rt;
		rt->rt_rnode = a;
		if (s < 0) {
			struct rnode *p = n->rn_parent;
			int xs = side_of(p, n);
			put_node(a, rs, n);
			put_node(p, xs, a);
		} else {
			put_route(a, rs, ref);
			put_node(n, s, a);
		}
		put_att(a, 1 - rs);
	}
	rtb->rtb_prefixes++;
	return 0;
}

int rn_add_op(struct rtb *rtb, struct rtentry *rt)
{
	rtb->rtb_rcache_gen++;
	rt->rt_clone_refs = 0;
	if (int e = rn_insert(rtb, rt); e != 0)
		return e;
	count_route(rtb, rt, 1);
	place(rtb, rt);
	if (rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE)
		rn_clone_wire(rtb, rt, nullptr);
	else
		rewire_for(rtb, rt, nullptr, REWIRE_ADDED);
	return 0;
}

void rn_unwire_clone(struct rtb *rtb, struct rtentry *rt)
{
	if ((rt->rt_type != RTT_CLONE && rt->rt_type != RTT_IFCLONE) || rt->rt_clone_refs == 0)
		return;
	struct rtentry *p = clone_parent(rtb, rt, nullptr, nullptr);
	if (p == nullptr)
		panic(rt->rt_type == RTT_CLONE ? "rn_clone_unwire no clone parent"
					       : "rn_clone_unwire no ifclone parent");
	if (p->rt_clone_refs == 0)
		panic("rn_clone_unwire parent unreferenced");
	p->rt_clone_refs--;
	rt->rt_clone_refs = 0;
}

// Takes the route out of its chain; the prefix's last route takes the
// prefix out of the tree, freeing the node that no longer has a use.
void rn_remove(struct rtb *rtb, struct rtentry *rt)
{
	struct rnode *n = rt->rt_rnode;
	int k = rt_slot(rt);
	if (slot_head(n, k) == nullptr)
		panic("rn_delete not on node");
	struct rtentry *h = chain_unlink(n, k, rt, "rn_delete not in list");
	rt->rt_rnode = nullptr;
	count_route(rtb, rt, -1);
	if (h)
		return;
	rtb->rtb_prefixes--;
	struct rnode *p = n->rn_parent;
	if (k == 0) {
		if (p == nullptr)
			return;   // the top node stays
		int ps = side_of(p, n);
		if (!side_att(n, 0) && !side_att(n, 1)) {
			// still a branch: a plain copy takes its place
			struct rnode *c = rn_new(rtb, n->rn_bit, false);
			if (c == nullptr) {
				n->rn_flags &= (uint16_t)~RN_ATTACHED;
				n->rn_attached = nullptr;
				rn_alloc_failed++;
				return;
			}
			move_side(n, 0, c, 0);
			move_side(n, 1, c, 1);
			put_node(p, ps, c);
		} else {
			move_side(n, side_att(n, 0) ? 1 : 0, p, ps);
		}
		rn_put(rtb, n);
		return;
	}
	int s = k - 1;
	bool attached = (n->rn_flags & RN_ATTACHED) != 0;
	if (p == nullptr || (attached && !side_att(n, 1 - s))) {
		put_att(n, s);
		return;
	}
	int ps = side_of(p, n);
	if (attached)
		put_route(p, ps, n->rn_attached);
	else
		move_side(n, 1 - s, p, ps);
	rn_put(rtb, n);
}

void rn_delete_op(struct rtb *rtb, struct rtentry *rt)
{
	rtb->rtb_rcache_gen++;
	if (rt->rt_rnode == nullptr)
		panic("rn_delete not on node");
	if (rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE)
		rn_unwire_clone(rtb, rt);
	else
		rewire_for(rtb, rt, nullptr, REWIRE_DELETING);
	rn_remove(rtb, rt);
}

void rn_change_op(struct rtb *rtb, struct rtentry *old_rt, struct rtentry *new_rt)
{
	rtb->rtb_rcache_gen++;
	if (old_rt->rt_type > 3 || new_rt->rt_type > 3) {
		if (rn_add_op(rtb, new_rt) != 0)
			panic("rn_change add failed");
		rn_delete_op(rtb, old_rt);
		return;
	}
	struct rnode *n = old_rt->rt_rnode;
	if (n == nullptr)
		panic("rn_change not found");
	int k = rt_slot(old_rt);
	klink32<struct rtentry> h, *pp = &h;
	h = slot_head(n, k);
	if (h == nullptr)
		panic("rn_change not found");
	while (*pp && *pp != old_rt)
		pp = &(*pp)->rt_next;
	if (*pp == nullptr)
		panic("rn_change not first");
	*pp = new_rt;
	new_rt->rt_next = old_rt->rt_next;
	new_rt->rt_rnode = n;
	set_head(n, k, h);
	old_rt->rt_next = nullptr;
	old_rt->rt_rnode = nullptr;
	place(rtb, new_rt);
	// the clones that followed the old route follow its replacement
	new_rt->rt_clone_refs = 0;
	if (rtb->rtb_clones && (old_rt->rt_clone_refs || rt_is_clonable(rtb, new_rt) ||
	    rt_is_clonable(rtb, old_rt)))
		rewire(rtb, RTT_CLONE, new_rt, old_rt, REWIRE_REPLACED);
	old_rt->rt_clone_refs = 0;
}

void rn_retype_op(struct rtb *rtb, struct rtentry *rt, uint8_t type)
{
	rtb->rtb_rcache_gen++;
	if (!is_if_type(rt->rt_type) || !is_if_type(type))
		panic("rn_retype inappropriate type(s)");
	struct rnode *n = rt->rt_rnode;
	if (n == nullptr)
		panic("rn_retype route not found");
	// clones leave the route under its old type and find it again under
	// the new one
	rewire_for(rtb, rt, nullptr, REWIRE_DELETING);
	int k = rt_slot(rt);
	chain_unlink(n, k, rt, "rn_retype route not found");
	rt->rt_type = type;
	chain_insert(n, k, rt);
	rewire_for(rtb, rt, nullptr, REWIRE_ADDED);
}

struct rtentry *rn_find_op(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t sel,
    uint32_t owner, uint16_t k1, uint16_t k2)
{
	struct rtentry *h = rn_exact(rtb, plen, prefix);
	if (h == nullptr || sel == 0)
		return h;
	for (struct rtentry *r = h; r; r = r->rt_next) {
		bool t = sel < 15 ? r->rt_type == sel : (r->rt_type == (sel & 0xf) || r->rt_type == (sel >> 4));
		if (!t || r->rt_owner != owner)
			continue;
		if (r->rt_qual ? (r->rt_qual->rq_key1 == k1 && r->rt_qual->rq_key2 == k2) : (k1 == 0 && k2 == 0))
			return r;
	}
	return nullptr;
}

struct rtentry *rn_findnext_op(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, uint16_t k1, uint16_t k2)
{
	struct rtentry *h = rn_exact(rtb, plen, prefix);
	if (h && type < 14) {
		// A position, not a route: its qualifier stays a plain pointer.
		struct rt_qual q = { nullptr, nullptr, k1, k2 };
		for (struct rtentry *r = h; r; r = r->rt_next)
			if (chain_cmp_pos(r, type, owner, (k1 || k2) ? &q : nullptr) > 0)
				return r;
	}
	return rn_after(rtb, plen, prefix);
}

struct rtentry *rn_getnext_op(struct rtb *rtb, struct rtentry *rt, int whole)
{
	if (rt == nullptr)
		return rn_subtree_first(rtb->rtb_tree);
	if (!whole && rt->rt_next)
		return rt->rt_next;
	return rn_next_head(rt);
}

bool walk_pass(struct rtb *rtb, int type, struct rtentry *r, bool head, uint32_t owner, uint32_t nhf)
{
	switch (type) {
	case RN_WALK_HEADS:
		return head;
	case RN_WALK_FWD:
		return head && (r->rt_type & 1);
	case RN_WALK_CLONABLE:
		return head && rt_is_clonable(rtb, r);
	case RN_WALK_IF:
	case RN_WALK_IF_BCAST:
		if (is_if_type(r->rt_type) && (nhf == 0 || (r->rt_nh && r->rt_nh->rnh_ifl_index == nhf)) &&
		    (owner == RN_NO_OWNER || r->rt_owner == owner))
			return true;
		return type == RN_WALK_IF_BCAST && r->rt_nh &&
		    (r->rt_nh->rnh_type == 11 || r->rt_nh->rnh_type == 12) &&
		    (owner == RN_NO_OWNER || r->rt_owner == 0 || r->rt_owner == owner);
	case RN_WALK_ALL:
		return true;
	case RN_WALK_CLONES:
		return r->rt_type == RTT_CLONE ||
		    (r->rt_type == RTT_IFCLONE && (owner == RN_NO_OWNER || r->rt_owner == owner));
	default:
		return false;
	}
}

void walk_chain(struct rtb *rtb, struct rtentry *h, int type, uint32_t owner, uint32_t nhf,
    void (*cb)(void *, struct rtentry *), void *arg)
{
	struct rtentry *next;
	for (struct rtentry *r = h; r; r = next) {
		next = r->rt_next;
		if (walk_pass(rtb, type, r, r == h, owner, nhf))
			cb(arg, r);
		if (type != RN_WALK_ALL && type < RN_WALK_IF && r == h)
			break;
	}
}

void rn_walk_op(struct rtb *rtb, struct rtentry *start, int type, uint32_t owner, uint32_t nhf,
    void (*cb)(void *, struct rtentry *), void *arg, int flag)
{
	if (rtb->rtb_tree == nullptr)
		return;
	// the callback may delete what it is given, the start route too: keep
	// its prefix and find each next prefix first
	uint32_t slen = 0;
	uint32_t kbuf[16] = {};
	const uint8_t *skey = reinterpret_cast<const uint8_t *>(kbuf);
	struct rtentry *h;
	if (start) {
		struct rtentry *sh = rt_first(start);
		if (sh == nullptr)
			return;
		slen = start->rt_plen;
		if (rt_prefix_words((uint16_t)slen) <= 16)
			memcpy(kbuf, start->rt_prefix, rt_prefix_words((uint16_t)slen) * 4);
		else
			skey = rt_key(start);
		h = rn_next_head(sh);
		if (h == nullptr || !rn_within(h, slen, skey)) {
			if (flag)
				walk_chain(rtb, sh, type, owner, nhf, cb, arg);
			return;
		}
	} else {
		h = rn_subtree_first(rtb->rtb_tree);
	}
	while (h) {
		struct rtentry *next = rn_next_head(h);
		if (next && start && !rn_within(next, slen, skey))
			next = nullptr;
		walk_chain(rtb, h, type, owner, nhf, cb, arg);
		h = next;
	}
}

struct rtentry *rn_match_op(struct rtb *rtb, int type, uint16_t len, const uint8_t *key, uint32_t owner)
{
	for (struct rtentry *h = rn_best(rtb, len, key); h; h = rn_up(h)) {
		switch (type) {
		case 0:
		case 4:
			return h;
		case RN_MATCH_FWD:
			if (h->rt_type & 1)
				return h;
			break;
		case RN_MATCH_CLONABLE:
			if (rt_is_clonable(rtb, h))
				return h;
			break;
		case RN_MATCH_IF:
		case RN_MATCH_IF_BCAST:
			for (struct rtentry *r = h; r; r = r->rt_next) {
				if (is_if_type(r->rt_type) && (owner == RN_NO_OWNER || r->rt_owner == owner))
					return r;
				if (type == RN_MATCH_IF_BCAST && r->rt_nh && r->rt_nh->rnh_type >= 11 &&
				    r->rt_nh->rnh_type <= 14 &&
				    (owner == RN_NO_OWNER || r->rt_owner == 0 || r->rt_owner == owner))
					return r;
			}
			break;
		case RN_MATCH_USER:
			if (h->rt_type <= 2)
				return h;
			break;
		default:
			return nullptr;
		}
	}
	return nullptr;
}

void free_chain(struct rtentry *h, void (*cb)(void *, struct rtentry *), void *arg)
{
	struct rtentry *next;
	for (struct rtentry *r = h; r; r = next) {
		next = r->rt_next;
		r->rt_rnode = nullptr;
		r->rt_next = nullptr;
		if (cb)
			cb(arg, r);
	}
}

void rn_free_node(struct rnode *n, void (*cb)(void *, struct rtentry *), void *arg)
{
	free_chain(rn_head(n), cb, arg);
	for (int s = 0; s < 2; s++)
		if (side_rt(n, s))
			free_chain(n->rn_child[s].rt, cb, arg);
	for (int s = 0; s < 2; s++)
		if (side_node(n, s))
			rn_free_node(n->rn_child[s].node, cb, arg);
	free(n, M_RNODE);
}

void rn_free_op(struct rtb *rtb, void (*cb)(void *, struct rtentry *), void *arg)
{
	struct rnode *top = rtb->rtb_tree;
	rtb->rtb_tree = nullptr;
	if (rtb->rtb_rcache) {
		free(rtb->rtb_rcache, M_RCACHE);
		rtb->rtb_rcache = nullptr;
	}
	if (top)
		rn_free_node(top, cb, arg);
	rtb->rtb_plain_nodes = rtb->rtb_attach_nodes = 0;
	rtb->rtb_prefixes = rtb->rtb_routes = rtb->rtb_clones = rtb->rtb_ifclones = 0;
}

// The longest forwarding prefix of at most 8 bits on a first byte's path,
// and the first node there that tests a later bit (the descent goes on from
// it; null when the path ends in the first byte).
void rcache_fill(struct rtb *rtb, struct rcache_slot *slot, uint8_t byte)
{
	const uint8_t key[1] = { byte };
	const struct rnode *n = rtb->rtb_tree;
	struct rtentry *best = nullptr;
	slot->node = nullptr;
	for (;;) {
		if (n->rn_bit >= 8) {
			slot->node = const_cast<struct rnode *>(n);
			break;
		}
		if (struct rtentry *h = rn_head(n)) {
			if (!prefix_match(rt_key(h), key, n->rn_bit))
				break;
			if (h->rt_type & 1)
				best = h;
		}
		int s = key_bit(key, n->rn_bit);
		if (side_rt(n, s)) {
			struct rtentry *r = n->rn_child[s].rt;
			if (r->rt_plen <= 8 && (r->rt_type & 1) && prefix_match(rt_key(r), key, r->rt_plen))
				best = r;
			break;
		}
		if (side_att(n, s))
			break;
		n = n->rn_child[s].node;
	}
	slot->route = best;
	slot->gen = rtb->rtb_rcache_gen;
}

// The longest prefix of the full key whose head is a forwarding route.
// With a cache the descent starts below the first byte, or at the node
// holding the slot's route when the path ends in the first byte.
struct rtentry *rn_lookup_op(struct rtb *rtb, const uint8_t *key)
{
	const uint32_t len = rtb_max_plen(rtb);
	const struct rnode *n = rtb->rtb_tree;
	struct rtentry *best = nullptr;
	if (rtb->rtb_rcache && len >= 8) {
		struct rcache_slot *slot = &rtb->rtb_rcache[key[0]];
		if (slot->gen != rtb->rtb_rcache_gen)
			rcache_fill(rtb, slot, key[0]);
		best = slot->route;
		n = slot->node ? slot->node : best ? best->rt_rnode : n;
	}
	// a prefix met again on the way down is no longer than best
	auto better = [&](struct rtentry *r) { return (r->rt_type & 1) && (!best || r->rt_plen > best->rt_plen); };
	while (n->rn_bit <= len) {
		if (struct rtentry *h = rn_head(n)) {
			if (!prefix_match(rt_key(h), key, n->rn_bit))
				break;
			if (better(h))
				best = h;
		}
		if (n->rn_bit == len)
			break;
		int s = key_bit(key, n->rn_bit);
		if (side_rt(n, s)) {
			struct rtentry *r = n->rn_child[s].rt;
			if (r->rt_plen <= len && better(r) && prefix_match(rt_key(r), key, r->rt_plen))
				best = r;
			break;
		}
		if (side_att(n, s))
			break;
		n = n->rn_child[s].node;
	}
	return best;
}

} // namespace

uint32_t rtb_max_plen(const struct rtb *rtb)
{
	return rtb->rtb_procs && rtb->rtb_procs->max_plen ? rtb->rtb_procs->max_plen : 32;
}

uint32_t rtb_max_key_plen(const struct rtb *rtb)
{
	if (rtb->rtb_options & RTB_OPT_BRIDGE) {
		if (rtb->rtb_af == AF_INET)
			return RTB_BRIDGE_KEY_PLEN;
		if (rtb->rtb_af == AF_INET6)
			return RTB_BRIDGE6_KEY_PLEN;
	}
	return rtb->rtb_procs != nullptr ? rtb->rtb_procs->max_plen : 0;
}

const struct rn_table_ops rn_ops = {
	rn_find_op, rn_findnext_op, rn_getnext_op, rn_walk_op, rn_match_op, rn_add_op,
	rn_delete_op, rn_change_op, rn_retype_op, rn_free_op, rn_lookup_op,
};

int rn_init(struct rtb *rtb, int flags, struct rtentry *def)
{
	rtb->rtb_plain_nodes = 0;
	rtb->rtb_attach_nodes = 0;
	struct rnode *top = rn_new(rtb, 0, true);
	if (top == nullptr)
		return ENOMEM;
	// the default route fills both sides while nothing else is there
	top->rn_flags |= RN_ATTACHED;
	top->rn_attached = def;
	put_att(top, 0);
	put_att(top, 1);
	if (flags & 1) {
		rtb->rtb_rcache = static_cast<struct rcache_slot *>(
		    malloc(256 * sizeof(struct rcache_slot), M_RCACHE, M_NOWAIT | M_ZERO));
		if (rtb->rtb_rcache == nullptr) {
			free(top, M_RNODE);
			rtb->rtb_attach_nodes = 0;
			return ENOMEM;
		}
		// every slot is refilled on first use
		rtb->rtb_rcache_gen = 1;
	}
	rtb->rtb_tree = top;
	rtb->rtb_ops = &rn_ops;
	rtb->rtb_prefixes = def ? 1 : 0;
	rtb->rtb_routes = def ? 1 : 0;
	rtb->rtb_clones = 0;
	rtb->rtb_ifclones = 0;
	rtb->rtb_attach_nodes = 1;
	if (def) {
		def->rt_rnode = top;
		def->rt_next = nullptr;
		def->rt_clone_refs = 0;
		place(rtb, def);
	}
	return 0;
}

struct rtentry *rn_best_head(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	return rtb->rtb_tree ? rn_best(rtb, len, key) : nullptr;
}

struct rtentry *rn_up_head(struct rtentry *head)
{
	return head && head->rt_rnode ? rn_up(head) : nullptr;
}

bool rt_is_clonable(struct rtb *rtb, struct rtentry *rt)
{
	if (rtb && rtb->rtb_procs && rtb->rtb_procs->rt_clonable)
		return rtb->rtb_procs->rt_clonable(rtb, rt) != 0;
	return rt->rt_type < 10 && rt->rt_type != RTT_NOCLONE;
}

struct rtentry *rt_first(struct rtentry *rt)
{
	return rt && rt->rt_rnode ? slot_head(rt->rt_rnode, rt_slot(rt)) : nullptr;
}

uint8_t rtb_get_def_rt_nh_type(struct rtb *rtb)
{
	if (rtb->rtb_tree == nullptr)
		return RNH_LOCAL;
	for (struct rtentry *r = rn_head(rtb->rtb_tree); r; r = r->rt_next)
		if (r->rt_type == RTT_PERM)
			return r->rt_nh && r->rt_plen == 0 ? r->rt_nh->rnh_type : RNH_LOCAL;
	return RNH_LOCAL;
}

void rn_clone_wire(struct rtb *rtb, struct rtentry *clone, struct rnode *)
{
	struct rtentry *p = clone_parent(rtb, clone, nullptr, nullptr);
	bool keep = clone->rt_nh != nullptr &&
	    !(clone->rt_qual != nullptr && clone->rt_qual->rq_change != nullptr);
	if (p) {
		p->rt_clone_refs++;
		clone->rt_clone_refs = 1;
		if (!keep)
			rt_clone_change(rtb, clone, p->rt_nh);
	} else {
		clone->rt_clone_refs = 0;
		if (!keep)
			rt_clone_change(rtb, clone, clone_fallback_nh(rtb));
	}
}
