// The prefix tree behind every route table: a path-compressed binary tree
// of prefixes whose nodes either carry a prefix (its chain of routes hangs
// on the node) or only branch. Routes of one prefix form a chain sorted by
// type, owner and qualifier keys; only the head is seen by lookups.
//
// Clones (type 13) follow the nearest clonable route above them and
// interface clones (type 14) the nearest interface route of their own unit.
// One rule serves wiring and rewiring alike: scan the clone's own chain
// from its head, then the chains of ever shorter enclosing prefixes, and
// take the first route that qualifies.
#include "sys/net/route.h"
#include "sys/net/rt_irb_mnh.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"

// Stores, finds and walks the routes of a table in a binary tree, reached through rn_ops once
// rn_init has made the top node. Descents test one key bit per node and skip the bits between, so
// a prefix node's key has to be compared before its routes count as a match. Adding, deleting,
// changing or retyping a route also moves the clones that depend on it and keeps the reference
// counts of their parents. Those operations raise rtb_rcache_gen, which makes the first-byte cache
// used by rn_lookup_op stale. No lock is taken here, so callers must keep changes and readers
// apart.
MALLOC_DEFINE(M_RCACHE, "rcache", "route first-byte cache");

uint32_t rn_alloc_failed;

namespace {

// Bit 0 is the top bit of the first byte: for a key starting with 10 (00001010), bits 4 and 6 are
// 1.
inline int key_bit(const uint8_t *key, uint32_t i) { return (key[i >> 3] >> (7 - (i & 7))) & 1; }

// Equal leading bits of a and b, at most max.
uint32_t common_bits(const uint8_t *a, const uint8_t *b, uint32_t max)
{
	// Whole bytes are compared first, then the first differing or partial byte. For 10.1 and 10.3
	// with max 16, the first byte gives 8, the second differs by 2, whose highest set bit is 6
	// places in, so the result is 14.
	uint32_t i = 0;
	while (i + 8 <= max && a[i >> 3] == b[i >> 3])
		i += 8;
	// Leaves before the next byte is read, which may lie past the end of the key.
	if (i >= max)
		return max;
	uint8_t x = a[i >> 3] ^ b[i >> 3];
	// __builtin_clz is undefined for zero, so an equal partial byte counts as 8 and the return
	// clips it to max.
	uint32_t n = x ? (uint32_t)__builtin_clz((unsigned)x) - 24 : 8;
	i += n;
	return i < max ? i : max;
}

inline bool prefix_match(const uint8_t *prefix, const uint8_t *key, uint32_t bits)
{
	return common_bits(prefix, key, bits) == bits;
}

// A route of the node's subtree: its keys share the node's first rn_bit bits.
struct rtentry *rn_ref_route(struct rnode *n)
{
	// Needs a route somewhere below n. A branch-only node satisfies this through its children, but
	// an empty top node does not, so callers test for that first.
	while (rn_head(n) == nullptr)
		n = n->rn_child[0] ? n->rn_child[0] : n->rn_child[1];
	return rn_head(n);
}

// A node that is to carry a prefix (attached, with no head yet), or one
// that only branches, without the head field.
struct rnode *rn_new(struct rtb *rtb, uint16_t bit, bool attached)
{
	// The short form has no room for rn_attached, so RN_HEAD_FIELD must be set before anyone
	// stores a route on the node. M_ZERO leaves parent and children null for the caller to link.
	auto *n = static_cast<struct rnode *>(
	    malloc(attached ? sizeof(struct rnode) : RN_PLAIN_SIZE, M_RNODE, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	n->rn_bit = bit;
	if (attached) {
		n->rn_flags = RN_ATTACHED | RN_HEAD_FIELD;
		rtb->rtb_attach_nodes++;
	} else {
		rtb->rtb_plain_nodes++;
	}
	return n;
}

void rn_put(struct rtb *rtb, struct rnode *n)
{
	// The counter is chosen by the node's present state, so RN_ATTACHED has to agree with what was
	// counted before the node is freed.
	if (rn_head(n) || (n->rn_flags & RN_ATTACHED))
		rtb->rtb_attach_nodes--;
	else
		rtb->rtb_plain_nodes--;
	free(n, M_RNODE);
}

void rn_replace_child(struct rtb *rtb, struct rnode *parent, struct rnode *old_n, struct rnode *new_n)
{
	// A null parent means old_n is the top. new_n may be null, which cuts the branch off.
	if (parent == nullptr) {
		rtb->rtb_tree = new_n;
	} else if (parent->rn_child[0] == old_n) {
		parent->rn_child[0] = new_n;
	} else if (parent->rn_child[1] == old_n) {
		parent->rn_child[1] = new_n;
	} else {
		panic("rn_delete not on node");
	}
	if (new_n)
		new_n->rn_parent = parent;
}

// A branch-only node that is to carry a prefix: a copy with the head field
// takes its place (null when there is no memory; the tree is unchanged).
struct rnode *rn_widen(struct rtb *rtb, struct rnode *n)
{
	// A node that once carried a prefix keeps its head field after losing its routes and can be
	// used again as it is.
	if (n->rn_flags & RN_HEAD_FIELD)
		return n;
	auto *w = static_cast<struct rnode *>(malloc(sizeof(struct rnode), M_RNODE, M_NOWAIT | M_ZERO));
	if (w == nullptr)
		return nullptr;
	// Only the short size is copied, since n is no larger; the zeroed rest gives an empty chain.
	// RN_ATTACHED and the node counters are left to rn_add_op.
	memcpy(w, n, RN_PLAIN_SIZE);
	w->rn_flags |= RN_HEAD_FIELD;
	rn_replace_child(rtb, n->rn_parent, n, w);
	for (struct rnode *c : w->rn_child)
		if (c != nullptr)
			c->rn_parent = w;
	free(n, M_RNODE);
	return w;
}

// Preorder successor of n inside the subtree of limit (null: whole tree).
struct rnode *rn_succ(struct rnode *n, struct rnode *limit)
{
	if (n->rn_child[0])
		return n->rn_child[0];
	if (n->rn_child[1])
		return n->rn_child[1];
	// Climbs until some ancestor was entered from its 0 side and has a 1 side still to visit.
	// Stopping at limit keeps the walk from leaving the subtree.
	while (n != limit && n->rn_parent) {
		struct rnode *p = n->rn_parent;
		if (p->rn_child[0] == n && p->rn_child[1])
			return p->rn_child[1];
		n = p;
	}
	return nullptr;
}

// Skips branch-only nodes.
struct rnode *rn_next_attached(struct rnode *n, struct rnode *limit)
{
	do
		n = rn_succ(n, limit);
	while (n && rn_head(n) == nullptr);
	return n;
}

// Unlike rn_next_attached, this may return n itself.
struct rnode *rn_first_attached(struct rnode *n)
{
	if (n == nullptr || rn_head(n))
		return n;
	return rn_next_attached(n, n);
}

// Chain order: type, owner, then qualifier keys (no qualifier first).
int rt_chain_cmp(const struct rtentry *a, const struct rtentry *b)
{
	if (a->rt_type != b->rt_type)
		return a->rt_type < b->rt_type ? -1 : 1;
	if (a->rt_owner != b->rt_owner)
		return a->rt_owner < b->rt_owner ? -1 : 1;
	if ((a->rt_qual == nullptr) != (b->rt_qual == nullptr))
		return a->rt_qual == nullptr ? -1 : 1;
	if (a->rt_qual == nullptr)
		return 0;
	if (a->rt_qual->rq_key1 != b->rt_qual->rq_key1)
		return a->rt_qual->rq_key1 < b->rt_qual->rq_key1 ? -1 : 1;
	if (a->rt_qual->rq_key2 != b->rt_qual->rq_key2)
		return a->rt_qual->rq_key2 < b->rt_qual->rq_key2 ? -1 : 1;
	return 0;
}

void chain_insert(struct rnode *n, struct rtentry *rt)
{
	struct rtentry **pp = &n->rn_attached;
	// Stops at the first entry that is not smaller, so a route equal to one in the chain goes in
	// front of it.
	while (*pp && rt_chain_cmp(rt, *pp) > 0)
		pp = &(*pp)->rt_next;
	rt->rt_next = *pp;
	*pp = rt;
	rt->rt_rnode = n;
}

void chain_unlink(struct rnode *n, struct rtentry *rt)
{
	struct rtentry **pp = &n->rn_attached;
	while (*pp && *pp != rt)
		pp = &(*pp)->rt_next;
	// rt_rnode is left set: rn_remove clears it, while rn_retype_op puts the route back on the
	// same node.
	if (*pp == nullptr)
		panic("rn_delete not in list");
	*pp = rt->rt_next;
	rt->rt_next = nullptr;
}

// Deepest prefix node that matches key over its length, with length at
// most len; null when even the top carries no prefix.
struct rnode *rn_best(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	struct rnode *n = rtb->rtb_tree, *best = nullptr;
	while (n && n->rn_bit <= len) {
		if (rn_head(n)) {
			// A mismatch ends the descent, because everything deeper shares the bits that failed.
			// Branch-only nodes go unchecked; the next prefix node covers their bits too.
			if (!prefix_match(rt_key(rn_head(n)), key, n->rn_bit))
				break;
			best = n;
		}
		// Stops before testing bit len, which for a full-length key would lie past its last byte.
		if (n->rn_bit == len)
			break;
		n = n->rn_child[key_bit(key, n->rn_bit)];
	}
	return best;
}

struct rnode *rn_up(struct rnode *n)
{
	for (n = n->rn_parent; n && rn_head(n) == nullptr; n = n->rn_parent)
		;
	return n;
}

struct rnode *rn_exact(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	struct rnode *n = rtb->rtb_tree;
	// Goes by single bits without comparing, so the node reached may belong to another prefix of
	// the same length; the one comparison at the end settles it.
	while (n && n->rn_bit < len)
		n = n->rn_child[key_bit(key, n->rn_bit)];
	if (n == nullptr || n->rn_bit != len || rn_head(n) == nullptr)
		return nullptr;
	return prefix_match(rt_key(rn_head(n)), key, len) ? n : nullptr;
}

inline bool is_if_type(uint8_t t) { return t >= RTT_IF && t <= RTT_IFDEST_DOWN; }

// ---- clone wiring ----

// The parent the rule gives clone c, with route `from` seen as `to`
// (to null: as absent).
struct rtentry *clone_parent(struct rtb *rtb, struct rtentry *c, struct rtentry *from,
    struct rtentry *to)
{
	// The tree is never altered to ask "what if": from and to only change how one route is seen.
	// With from null the rule runs on the tree as it stands. The clone must still be on its node,
	// since the search starts there.
	for (struct rnode *n = c->rt_rnode; n; n = rn_up(n)) {
		for (struct rtentry *r = rn_head(n); r; r = r->rt_next) {
			struct rtentry *v = (r == from) ? to : r;
			if (v == nullptr || v == c)
				continue;
			if (c->rt_type == RTT_CLONE) {
				if (rt_is_clonable(rtb, v))
					return v;
			} else {
				// The chain is sorted by type, so nothing after this entry can be an interface
				// route; the search moves to the next shorter prefix.
				if (v->rt_type >= RTT_CLONE)
					break;
				// An interface clone with owner 0 accepts an interface route of any unit.
				if (is_if_type(v->rt_type) && (c->rt_owner == 0 || v->rt_owner == c->rt_owner))
					return v;
			}
		}
	}
	return nullptr;
}

struct rnh_t *clone_fallback_nh(struct rtb *rtb)
{
	// Stays null when the table has no getnh procedure.
	struct rnh_t *nh = nullptr;
	if (rtb->rtb_procs && rtb->rtb_procs->getnh)
		rtb->rtb_procs->getnh(rtb, RNH_LOCAL, 0, 0, &nh);
	return nh;
}

// Moves clone c from parent o to parent n, either of which may be null. rt_clone_refs means two
// things: on a parent it counts the clones following it, on a clone it is 1 while it has a parent
// and 0 while it uses the fallback next hop.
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

// Re-points the clones of kind `type` in the subtree of node n after route
// rt was added (it is in the tree), before it is deleted, or after it
// replaced old_rt in place.
void rewire(struct rtb *rtb, struct rnode *top, uint8_t type, struct rtentry *rt,
    struct rtentry *old_rt, rewire_mode mode)
{
	for (struct rnode *n = top; n; n = rn_next_attached(n, top)) {
		struct rtentry *next;
		for (struct rtentry *c = rn_head(n); c; c = next) {
			next = c->rt_next;
			if (c->rt_type != type || c == rt)
				continue;
			struct rtentry *o, *p;
			switch (mode) {
			case REWIRE_ADDED:
				// Before the addition rt was absent, so it is hidden to find the old parent.
				o = clone_parent(rtb, c, rt, nullptr);
				p = clone_parent(rtb, c, nullptr, nullptr);
				break;
			case REWIRE_DELETING:
				// Here rt is still in the tree, so the present parent comes first and the future
				// one is found by hiding rt.
				o = clone_parent(rtb, c, nullptr, nullptr);
				p = clone_parent(rtb, c, rt, nullptr);
				break;
			default:
				// The new route already has the old one's place in the chain, so showing old_rt
				// there gives the parent as it was before.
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
	struct rnode *n = rt->rt_rnode;
	// The clone counters spare tables without clones the subtree walk. The old route is tested as
	// well, since clones must also leave a route whose replacement no longer qualifies.
	if (rtb->rtb_clones && (rt_is_clonable(rtb, rt) || (old_rt && rt_is_clonable(rtb, old_rt))))
		rewire(rtb, n, RTT_CLONE, rt, old_rt, mode);
	if (rtb->rtb_ifclones && (is_if_type(rt->rt_type) || (old_rt && is_if_type(old_rt->rt_type))))
		rewire(rtb, n, RTT_IFCLONE, rt, old_rt, mode);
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

int rn_add_op(struct rtb *rtb, struct rtentry *rt)
{
	// One increment makes all cached slots stale, because each remembers the generation it was
	// filled under.
	rtb->rtb_rcache_gen++;
	rt->rt_clone_refs = 0;
	const uint32_t len = rt->rt_plen;
	const uint8_t *key = rt_key(rt);
	struct rnode *n = rtb->rtb_tree;
	while (n->rn_bit < len) {
		struct rnode *c = n->rn_child[key_bit(key, n->rn_bit)];
		if (c == nullptr)
			break;
		n = c;
	}
	struct rnode *target;
	if (rn_head(n) == nullptr && n->rn_child[0] == nullptr && n->rn_child[1] == nullptr) {
		// an empty top node
		target = n;
	} else {
		// The descent skipped bits, so the key is now compared with a real route below n. d is the
		// number of leading bits they truly share, at most the shorter of the two lengths.
		struct rtentry *ref = rn_ref_route(n);
		uint32_t lim = len < ref->rt_plen ? len : ref->rt_plen;
		uint32_t d = common_bits(key, rt_key(ref), lim);
		struct rnode *p = n;
		// Climbs back to the deepest node that lies wholly within the shared bits; the new prefix
		// belongs on it or directly below it.
		while (p->rn_bit > d)
			p = p->rn_parent;
		// The prefix has a node already, either with routes or as a bare branch that must first
		// get a head field.
		if (p->rn_bit == len) {
			if ((target = rn_widen(rtb, p)) == nullptr)
				return ENOMEM;
		} else {
			int b = key_bit(key, p->rn_bit);
			struct rnode *c = p->rn_child[b];
			if (c == nullptr) {
				struct rnode *leaf = rn_new(rtb, (uint16_t)len, true);
				if (leaf == nullptr)
					return ENOMEM;
				leaf->rn_parent = p;
				p->rn_child[b] = leaf;
				target = leaf;
			} else if (d == len) {
				// the new prefix encloses c's subtree
				struct rnode *nn = rn_new(rtb, (uint16_t)len, true);
				if (nn == nullptr)
					return ENOMEM;
				rn_replace_child(rtb, p, c, nn);
				nn->rn_child[key_bit(rt_key(rn_ref_route(c)), len)] = c;
				c->rn_parent = nn;
				target = nn;
			} else {
				if (c->rn_bit == d)
					panic("rn_add dup rnode");
				struct rnode *br = rn_new(rtb, (uint16_t)d, false);
				// Both nodes are allocated before either is linked, so running out of memory
				// leaves the tree as it was.
				struct rnode *leaf = br ? rn_new(rtb, (uint16_t)len, true) : nullptr;
				if (leaf == nullptr) {
					if (br)
						rn_put(rtb, br);
					return ENOMEM;
				}
				rn_replace_child(rtb, p, c, br);
				int side = key_bit(key, d);
				br->rn_child[side] = leaf;
				br->rn_child[1 - side] = c;
				leaf->rn_parent = br;
				c->rn_parent = br;
				target = leaf;
			}
		}
	}
	if (rn_head(target) == nullptr) {
		rtb->rtb_prefixes++;
		// A widened or reused branch is still counted as plain; a fresh node was flagged and
		// counted by rn_new.
		if (!(target->rn_flags & RN_ATTACHED)) {
			target->rn_flags |= RN_ATTACHED;
			rtb->rtb_plain_nodes--;
			rtb->rtb_attach_nodes++;
		}
	}
	// The route must be in its chain and counted before the wiring below, which searches from
	// rt_rnode and compares the tree with and without the route.
	chain_insert(target, rt);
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
	// The parent is not stored but found again by the rule, so the route must still be in the
	// tree. This works only because changes to possible parents rewire their clones at once.
	struct rtentry *p = clone_parent(rtb, rt, nullptr, nullptr);
	if (p == nullptr)
		panic(rt->rt_type == RTT_CLONE ? "rn_clone_unwire no clone parent"
					       : "rn_clone_unwire no ifclone parent");
	if (p->rt_clone_refs == 0)
		panic("rn_clone_unwire parent unreferenced");
	p->rt_clone_refs--;
	rt->rt_clone_refs = 0;
}

// Takes the route out of its node's chain and removes the node when it
// no longer carries anything.
void rn_remove(struct rtb *rtb, struct rtentry *rt)
{
	struct rnode *n = rt->rt_rnode;
	if (n == nullptr)
		panic("rn_delete not on node");
	chain_unlink(n, rt);
	rt->rt_rnode = nullptr;
	count_route(rtb, rt, -1);
	if (rn_head(n))
		return;
	rtb->rtb_prefixes--;
	if (n == rtb->rtb_tree)
		return;   // the top node stays
	// Cleared now so that rn_put, if it follows, takes the node off the plain count to which it
	// has just been moved.
	n->rn_flags &= (uint16_t)~RN_ATTACHED;
	rtb->rtb_attach_nodes--;
	rtb->rtb_plain_nodes++;
	int kids = (n->rn_child[0] != nullptr) + (n->rn_child[1] != nullptr);
	// With two children the node is still needed as a branch.
	if (kids == 2)
		return;
	struct rnode *parent = n->rn_parent;
	struct rnode *kid = n->rn_child[0] ? n->rn_child[0] : n->rn_child[1];
	rn_replace_child(rtb, parent, n, kid);
	rn_put(rtb, n);
	if (kid == nullptr && parent && parent != rtb->rtb_tree && rn_head(parent) == nullptr) {
		// a branch left with one side goes too
		struct rnode *other = parent->rn_child[0] ? parent->rn_child[0] : parent->rn_child[1];
		rn_replace_child(rtb, parent->rn_parent, parent, other);
		rn_put(rtb, parent);
	}
}

void rn_delete_op(struct rtb *rtb, struct rtentry *rt)
{
	rtb->rtb_rcache_gen++;
	if (rt->rt_rnode == nullptr)
		panic("rn_delete not on node");
	// Wiring is undone while the route is still on its node, because both paths search from there.
	// The route itself is not freed; it stays with the caller.
	if (rt->rt_type == RTT_CLONE || rt->rt_type == RTT_IFCLONE)
		rn_unwire_clone(rtb, rt);
	else
		rewire_for(rtb, rt, nullptr, REWIRE_DELETING);
	rn_remove(rtb, rt);
}

void rn_change_op(struct rtb *rtb, struct rtentry *old_rt, struct rtentry *new_rt)
{
	rtb->rtb_rcache_gen++;
	// Above type 3 the new route is added before the old one goes, so clones can pass directly
	// between them and the prefix node is not torn down and rebuilt in between.
	if (old_rt->rt_type > 3 || new_rt->rt_type > 3) {
		if (rn_add_op(rtb, new_rt) != 0)
			panic("rn_change add failed");
		rn_delete_op(rtb, old_rt);
		return;
	}
	struct rnode *n = old_rt->rt_rnode;
	if (n == nullptr)
		panic("rn_change not found");
	// The new route takes the old one's link without any comparison of prefix or order, so the
	// caller must pass routes that belong in the same place. The route counters stay as they are.
	struct rtentry **pp = &n->rn_attached;
	while (*pp && *pp != old_rt)
		pp = &(*pp)->rt_next;
	if (*pp == nullptr)
		panic("rn_change not first");
	*pp = new_rt;
	new_rt->rt_next = old_rt->rt_next;
	new_rt->rt_rnode = n;
	new_rt->rt_clone_refs = old_rt->rt_clone_refs;
	old_rt->rt_next = nullptr;
	old_rt->rt_rnode = nullptr;
	place(rtb, new_rt);
	// the clones that followed the old route follow its replacement
	new_rt->rt_clone_refs = 0;
	if (rtb->rtb_clones && (old_rt->rt_clone_refs || rt_is_clonable(rtb, new_rt) ||
	    rt_is_clonable(rtb, old_rt)))
		rewire(rtb, n, RTT_CLONE, new_rt, old_rt, REWIRE_REPLACED);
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
	// The chain is sorted by type, so the type may change only while the route is out of it.
	// rn_remove is not used, as it could free the node that the route returns to.
	chain_unlink(n, rt);
	rt->rt_type = type;
	chain_insert(n, rt);
	rewire_for(rtb, rt, nullptr, REWIRE_ADDED);
}

struct rtentry *rn_find_op(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t sel,
    uint32_t owner, uint16_t k1, uint16_t k2)
{
	struct rnode *n = rn_exact(rtb, plen, prefix);
	if (n == nullptr)
		return nullptr;
	if (sel == 0)
		return rn_head(n);
	for (struct rtentry *r = rn_head(n); r; r = r->rt_next) {
		// A selector of 15 or more holds two types, one in each half: 0x21 accepts type 1 or type
		// 2.
		bool t = sel < 15 ? r->rt_type == sel : (r->rt_type == (sel & 0xf) || r->rt_type == (sel >> 4));
		if (!t || r->rt_owner != owner)
			continue;
		// A route without a qualifier answers to keys 0 and 0.
		if (r->rt_qual ? (r->rt_qual->rq_key1 == k1 && r->rt_qual->rq_key2 == k2) : (k1 == 0 && k2 == 0))
			return r;
	}
	return nullptr;
}

// First prefix node after (len, key) in table order.
struct rnode *rn_after(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	struct rnode *n = rtb->rtb_tree, *cand = nullptr;
	if (n && rn_head(n) == nullptr && n->rn_child[0] == nullptr && n->rn_child[1] == nullptr)
		return nullptr;
	// Table order puts a prefix before those inside it, and the 0 side before the 1 side. cand
	// holds the start of the nearest 1 side passed on the way down, the answer when nothing later
	// turns up deeper. The given prefix need not exist.
	while (n) {
		struct rtentry *ref = rn_ref_route(n);
		uint32_t lim = n->rn_bit < len ? n->rn_bit : len;
		uint32_t d = common_bits(rt_key(ref), key, lim);
		// The subtree parts from the key at bit d. If the key has 0 there, the whole subtree comes
		// later and its first prefix is the answer; if it has 1, the subtree comes earlier.
		if (d < lim)
			return key_bit(key, d) == 0 ? rn_first_attached(n) : cand;
		// All of this subtree lies inside the given prefix, so it follows directly.
		if (n->rn_bit > len)
			return rn_first_attached(n);
		if (n->rn_bit == len) {
			struct rnode *x = rn_next_attached(n, n);
			return x ? x : cand;
		}
		int b = key_bit(key, n->rn_bit);
		if (b == 0 && n->rn_child[1])
			cand = rn_first_attached(n->rn_child[1]);
		n = n->rn_child[b];
	}
	return cand;
}

struct rtentry *rn_findnext_op(struct rtb *rtb, uint16_t plen, const uint8_t *prefix, uint8_t type,
    uint32_t owner, uint16_t k1, uint16_t k2)
{
	struct rnode *n = rn_exact(rtb, plen, prefix);
	if (n && type < 14) {
		// A stand-alone entry marks the position in chain order, so the search can go on even if
		// the route last returned is gone.
		struct rtentry pos;
		struct rt_qual q = { nullptr, nullptr, k1, k2 };
		memset(&pos, 0, sizeof(pos));
		pos.rt_type = type;
		pos.rt_owner = owner;
		pos.rt_qual = (k1 || k2) ? &q : nullptr;
		for (struct rtentry *r = rn_head(n); r; r = r->rt_next)
			if (rt_chain_cmp(r, &pos) > 0)
				return r;
	}
	struct rnode *x = rn_after(rtb, plen, prefix);
	return x ? rn_head(x) : nullptr;
}

struct rtentry *rn_getnext_op(struct rtb *rtb, struct rtentry *rt, int whole)
{
	if (rt == nullptr) {
		struct rnode *f = rn_first_attached(rtb->rtb_tree);
		return f ? rn_head(f) : nullptr;
	}
	// With whole set, the rest of the chain is skipped and the next prefix's head is returned.
	if (!whole && rt->rt_next)
		return rt->rt_next;
	struct rnode *x = rn_next_attached(rt->rt_rnode, nullptr);
	return x ? rn_head(x) : nullptr;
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
		// Routes with owner 0 also pass here, although a particular owner was asked for.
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

void walk_node(struct rtb *rtb, struct rnode *n, int type, uint32_t owner, uint32_t nhf,
    void (*cb)(void *, struct rtentry *), void *arg)
{
	struct rtentry *next;
	for (struct rtentry *r = rn_head(n); r; r = next) {
		// Read before the callback, since unlinking a route clears its rt_next.
		next = r->rt_next;
		if (walk_pass(rtb, type, r, r == rn_head(n), owner, nhf))
			cb(arg, r);
		if (type != RN_WALK_ALL && type < RN_WALK_IF && r == rn_head(n))
			break;
	}
}

void rn_walk_op(struct rtb *rtb, struct rtentry *start, int type, uint32_t owner, uint32_t nhf,
    void (*cb)(void *, struct rtentry *), void *arg, int flag)
{
	struct rnode *top = start ? start->rt_rnode : rtb->rtb_tree;
	if (top == nullptr)
		return;
	// With a start route only the prefixes below its node are walked, not its own. If there are
	// none, flag asks for its own node instead.
	struct rnode *n = start ? rn_next_attached(top, top) : rn_first_attached(top);
	if (start && n == nullptr) {
		if (flag)
			walk_node(rtb, top, type, owner, nhf, cb, arg);
		return;
	}
	// When the callback deletes only the route it is given, at most n and a branch-only parent are
	// freed; next carries a prefix, so it stays valid.
	while (n) {
		// the callback may delete what it is given; find the next first
		struct rnode *next = rn_next_attached(n, start ? top : nullptr);
		walk_node(rtb, n, type, owner, nhf, cb, arg);
		n = next;
	}
}

struct rtentry *rn_match_op(struct rtb *rtb, int type, uint16_t len, const uint8_t *key, uint32_t owner)
{
	// Starts at the longest match and falls back to shorter prefixes until one meets the condition
	// for type. Most conditions look only at the head; the interface ones search the whole chain.
	for (struct rnode *n = rn_best(rtb, len, key); n; n = rn_up(n)) {
		struct rtentry *h = rn_head(n);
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

void rn_free_node(struct rtb *rtb, struct rnode *n, void (*cb)(void *, struct rtentry *), void *arg)
{
	if (n == nullptr)
		return;
	struct rtentry *next;
	// Routes are detached before the callback gets them, so it may free them.
	for (struct rtentry *r = rn_head(n); r; r = next) {
		next = r->rt_next;
		r->rt_rnode = nullptr;
		r->rt_next = nullptr;
		if (cb)
			cb(arg, r);
	}
	// Children go before their parent. The depth of the recursion is limited by the key length,
	// since a child tests a later bit than its parent.
	rn_free_node(rtb, n->rn_child[0], cb, arg);
	rn_free_node(rtb, n->rn_child[1], cb, arg);
	free(n, M_RNODE);
}

void rn_free_op(struct rtb *rtb, void (*cb)(void *, struct rtentry *), void *arg)
{
	struct rnode *top = rtb->rtb_tree;
	// The tree and the cache are taken off the table before any callback runs, so a lookup made
	// from one finds an empty table.
	rtb->rtb_tree = nullptr;
	if (rtb->rtb_rcache) {
		free(rtb->rtb_rcache, M_RCACHE);
		rtb->rtb_rcache = nullptr;
	}
	rn_free_node(rtb, top, cb, arg);
	rtb->rtb_plain_nodes = rtb->rtb_attach_nodes = 0;
	rtb->rtb_prefixes = rtb->rtb_routes = rtb->rtb_clones = rtb->rtb_ifclones = 0;
}


// Descent over the first byte only: nodes above bit 8 test bits of it.
void rcache_fill(struct rtb *rtb, struct rcache_slot *s, uint8_t byte)
{
	const uint8_t key[1] = { byte };
	struct rnode *n = rtb->rtb_tree;
	struct rtentry *best = nullptr;
	while (n && n->rn_bit < 8) {
		if (struct rtentry *h = rn_head(n)) {
			// A mismatch leaves no node to go on from, so the slot holds just the best route found
			// so far.
			if (!prefix_match(rt_key(h), key, n->rn_bit)) {
				n = nullptr;
				break;
			}
			if (h->rt_type & 1)
				best = h;
		}
		n = n->rn_child[key_bit(key, n->rn_bit)];
	}
	s->node = n;
	s->route = best;
	s->gen = rtb->rtb_rcache_gen;
}

// The longest prefix of the full key whose head is a forwarding route.
// With a cache the descent starts below the first byte.
struct rtentry *rn_lookup_op(struct rtb *rtb, const uint8_t *key)
{
	const uint32_t len = rtb_max_plen(rtb);
	struct rnode *n = rtb->rtb_tree;
	struct rtentry *best = nullptr;
	if (rtb->rtb_rcache && len >= 8) {
		struct rcache_slot *s = &rtb->rtb_rcache[key[0]];
		if (s->gen != rtb->rtb_rcache_gen)
			rcache_fill(rtb, s, key[0]);
		n = s->node;
		best = s->route;
	}
	while (n && n->rn_bit <= len) {
		if (struct rtentry *h = rn_head(n)) {
			if (!prefix_match(rt_key(h), key, n->rn_bit))
				break;
			// Forwarding routes have odd types. Only the head counts: if its type is even, the
			// shorter match found earlier stands.
			if (h->rt_type & 1)
				best = h;
		}
		if (n->rn_bit == len)
			break;
		n = n->rn_child[key_bit(key, n->rn_bit)];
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
	// Without procedures this gives 0, where rtb_max_plen falls back to 32.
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
	// rtb_tree is set only once all allocations have worked, so on failure def still belongs to
	// the caller. def must be a zero-length route and no clone: it goes straight onto the top node
	// and the clone counters start at 0.
	struct rnode *top = rn_new(rtb, 0, true);
	if (top == nullptr)
		return ENOMEM;
	top->rn_attached = def;
	if (flags & 1) {
		rtb->rtb_rcache = static_cast<struct rcache_slot *>(
		    malloc(256 * sizeof(struct rcache_slot), M_RCACHE, M_NOWAIT | M_ZERO));
		if (rtb->rtb_rcache == nullptr) {
			free(top, M_RNODE);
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

struct rnode *rn_best_node(struct rtb *rtb, uint32_t len, const uint8_t *key)
{
	return rtb->rtb_tree ? rn_best(rtb, len, key) : nullptr;
}

struct rnode *rn_up_node(struct rnode *n)
{
	return rn_up(n);
}

bool rt_is_clonable(struct rtb *rtb, struct rtentry *rt)
{
	// A table's own procedure decides alone when there is one; the type test below is the default.
	if (rtb && rtb->rtb_procs && rtb->rtb_procs->rt_clonable)
		return rtb->rtb_procs->rt_clonable(rtb, rt) != 0;
	return rt->rt_type < 10 && rt->rt_type != RTT_NOCLONE;
}

struct rtentry *rt_first(struct rtentry *rt)
{
	return rt && rt->rt_rnode ? rn_head(rt->rt_rnode) : nullptr;
}

uint8_t rtb_get_def_rt_nh_type(struct rtb *rtb)
{
	if (rtb->rtb_tree == nullptr)
		return RNH_LOCAL;
	// The first permanent route on the top node decides, and it must have length 0 and a next hop;
	// otherwise the answer is RNH_LOCAL.
	for (struct rtentry *r = rn_head(rtb->rtb_tree); r; r = r->rt_next)
		if (r->rt_type == RTT_PERM)
			return r->rt_nh && r->rt_plen == 0 ? r->rt_nh->rnh_type : RNH_LOCAL;
	return RNH_LOCAL;
}

void rn_clone_wire(struct rtb *rtb, struct rtentry *clone, struct rnode *)
{
	struct rtentry *p = clone_parent(rtb, clone, nullptr, nullptr);
	// A clone that brings its own next hop keeps it unless its qualifier has rq_change set. The
	// parent is counted either way, so that rn_unwire_clone can later release it.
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
