// Height-balanced tree. Insertion and deletion rebalance on the one way down
// (every rotation keeps the height of the subtree it is made in), so the way
// back up along the recorded path only changes signs. No recursion, no
// allocation; rotations rewrite threads so that every node without a right
// child threads to its successor again.
#include "sys/sys/hbt.h"

#include "sys/sys/systm.h"

namespace {

constexpr bool FALSE = false;

using hbt_dir = enum hbt_sign;   // HBT_PLUS right, HBT_MINUS left

uint32_t word(const hbt_node *n)
{
	uintptr_t v = (uintptr_t)n;
	VASSERT(v <= UINT32_MAX && (v & 3) == 0);
	return (uint32_t)v;
}

hbt_node *ptr(uint32_t w) { return (hbt_node *)(uintptr_t)(w & ~3u); }
hbt_node *left(const hbt_node *n) { return ptr(n->left); }
hbt_node *rchild(const hbt_node *n) { return (n->right & 1) ? nullptr : ptr(n->right); }
hbt_node *thread(const hbt_node *n) { return (n->right & 1) ? ptr(n->right) : nullptr; }
void set_sign(hbt_node *n, enum hbt_sign s) { n->left = (n->left & ~3u) | s; }
void set_left(hbt_node *n, hbt_node *c) { n->left = (c ? word(c) : 0) | (n->left & 3); }
void set_rchild(hbt_node *n, hbt_node *c) { n->right = word(c); }
void set_thread(hbt_node *n, hbt_node *succ) { n->right = succ ? word(succ) | 1 : 0; }
hbt_dir dir_of(int res) { return res < 0 ? HBT_MINUS : HBT_PLUS; }

// The real child toward dir, or null.
hbt_node *hbt_descendent(const hbt_node *node, hbt_dir dir) { return dir == HBT_MINUS ? left(node) : rchild(node); }

// Hang c (or nothing) as the child toward dir; an empty right side threads
// to succ.
void set_child(hbt_node *n, hbt_dir dir, hbt_node *c, hbt_node *succ)
{
	if (dir == HBT_MINUS)
		set_left(n, c);
	else if (c)
		set_rchild(n, c);
	else
		set_thread(n, succ);
}

hbt_node *leftmost(hbt_node *n)
{
	while (hbt_node *l = left(n))
		n = l;
	return n;
}

hbt_node *rightmost(hbt_node *n)
{
	while (hbt_node *r = rchild(n))
		n = r;
	return n;
}

// Heights relative to a node of height 0: the side toward dir is one lower
// than the node, or two when the node tilts away from it.
int side_height(const hbt_node *n, int h, hbt_dir dir) { return h - 1 - (hbt_sign(n) == hbt_sign_inv(dir)); }
int max(int a, int b) { return a > b ? a : b; }

// Sign of n from the heights of its sides toward dir and away from it.
void sign_from(hbt_node *n, hbt_dir dir, int hdir, int hother)
{
	set_sign(n, hdir == hother ? HBT_EQUAL : hdir > hother ? dir : hbt_sign_inv(dir));
}

// Lower x into its side d and raise its child c on the other side; the
// signs before must be true ones. Returns c.
hbt_node *rotate1(hbt_node *x, hbt_dir d)
{
	hbt_dir o = hbt_sign_inv(d);
	hbt_node *c = hbt_descendent(x, o), *b = hbt_descendent(c, d);
	int hc = side_height(x, 0, o), ha = side_height(x, 0, d);
	int hb = side_height(c, hc, d), hcc = side_height(c, hc, o);
	if (d == HBT_PLUS) {
		// c was x's left: x's predecessor is now the last of b, or c.
		set_left(x, b);
		set_rchild(c, x);
	} else {
		set_child(x, HBT_PLUS, b, c);
		set_left(c, x);
	}
	sign_from(x, d, ha, hb);
	sign_from(c, d, 1 + max(ha, hb), hcc);
	return c;
}

// Lower x into its side d and raise g, the child toward d of x's child c
// on the other side. Returns g.
hbt_node *rotate2(hbt_node *x, hbt_dir d)
{
	hbt_dir o = hbt_sign_inv(d);
	hbt_node *c = hbt_descendent(x, o), *g = hbt_descendent(c, d);
	int hc = side_height(x, 0, o), ha = side_height(x, 0, d);
	int hg = side_height(c, hc, d), hcc = side_height(c, hc, o);
	int hgd = side_height(g, hg, d), hgo = side_height(g, hg, o);
	hbt_node *gd = hbt_descendent(g, d), *go = hbt_descendent(g, o);
	if (d == HBT_PLUS) {
		// x > g > c: x takes g's right side, c its left.
		set_left(x, gd);
		set_child(c, HBT_PLUS, go, g);
		set_left(g, c);
		set_rchild(g, x);
	} else {
		// c > g > x.
		set_child(x, HBT_PLUS, gd, g);
		set_left(c, go);
		set_left(g, x);
		set_rchild(g, c);
	}
	sign_from(x, d, ha, hgd);
	sign_from(c, o, hcc, hgo);
	sign_from(g, d, 1 + max(ha, hgd), 1 + max(hcc, hgo));
	return g;
}

struct hbt_path {
	hbt_node *n[HBT_MAXDEPTH];
	hbt_dir d[HBT_MAXDEPTH];
	int len;

	void push(hbt_node *x, hbt_dir dir)
	{
		VASSERT(len < HBT_MAXDEPTH);
		n[len] = x;
		d[len] = dir;
		len++;
	}
};

// Point the link that led to old, path entry i, (from the recorded node
// before it, or the tree pointer) at x.
void relink_at(hbt_node **tree, const hbt_path &p, int i, hbt_node *old, hbt_node *x)
{
	if (i == 0) {
		*tree = x;
		return;
	}
	hbt_node *node = p.n[i - 1], *desc = old;
	if (p.d[i - 1] == HBT_MINUS) {
		VASSERT(hbt_descendent(node, HBT_MINUS) == desc);
		set_left(node, x);
	} else {
		VASSERT(hbt_descendent(node, HBT_PLUS) == desc);
		set_rchild(node, x);
	}
}

// The same for a node just below the last recorded one.
void relink(hbt_node **tree, const hbt_path &p, hbt_node *old, hbt_node *x) { relink_at(tree, p, p.len, old, x); }

// Insertion's sign pass: the subtree below each recorded node grew.
void hbt_signal_increase(hbt_path &p)
{
	for (int i = p.len - 1; i >= 0; i--) {
		hbt_node *node = p.n[i];
		enum hbt_sign dir = p.d[i], sign = hbt_sign(node);
		VASSERT(sign != dir);
		sign = (enum hbt_sign)((sign + dir) & 3);
		set_sign(node, sign);
		if (sign == HBT_EQUAL)
			break;
	}
}

// Deletion's sign pass: the subtree of node i toward dir became lower.
void hbt_signal_decrease(hbt_path &p, int i, enum hbt_sign dir)
{
	hbt_node *node = p.n[i];
	enum hbt_sign sign = hbt_sign(node);
	VASSERT(sign != hbt_sign_inv(dir));
	sign = (enum hbt_sign)((sign - dir) & 3);
	set_sign(node, sign);
	while (sign == HBT_EQUAL && --i >= 0) {
		node = p.n[i];
		dir = p.d[i];
		enum hbt_sign invdir = hbt_sign_inv(dir);
		sign = hbt_sign(node);
		VASSERT(sign != invdir);
		sign = (enum hbt_sign)((sign - dir) & 3);
		set_sign(node, sign);
	}
}

// Node n, tilted away from the descent toward d, is rotated so that the
// side toward d may become lower; records the raised node, then n.
void hbt_delete_balance(hbt_node **tree, hbt_path &p, hbt_node *n, hbt_dir d)
{
	hbt_dir o = hbt_sign_inv(d);
	for (;;) {
		hbt_node *s = hbt_descendent(n, o);
		if (hbt_sign(s) != d) {
			hbt_node *top = rotate1(n, d);
			relink(tree, p, n, top);
			p.push(top, d);
			p.push(n, d);
			return;
		}
		hbt_node *gchild = hbt_descendent(s, d);
		VASSERT(gchild);
		if (hbt_sign(gchild) != o) {
			hbt_node *top = rotate2(n, d);
			relink(tree, p, n, top);
			p.push(top, d);
			p.push(n, d);
			return;
		}
		// Straighten the zig-zag below s first: each member tilts toward
		// its own link, the links alternating d, o, d, ...
		hbt_node *chain[HBT_MAXDEPTH];
		hbt_dir link[HBT_MAXDEPTH];
		int k = 1;
		chain[0] = s;
		link[0] = d;
		chain[1] = gchild;
		link[1] = o;
		for (;;) {
			hbt_node *c = hbt_descendent(chain[k], link[k]);
			if (c == nullptr || hbt_sign(c) != hbt_sign_inv(link[k]) || k + 1 >= HBT_MAXDEPTH)
				break;
			chain[k + 1] = c;
			link[k + 1] = hbt_sign_inv(link[k]);
			k++;
		}
		for (int i = k - 1; i >= 0; i--) {
			hbt_node *x = chain[i], *parent = i ? chain[i - 1] : n;
			hbt_dir pl = i ? link[i - 1] : o, inv = hbt_sign_inv(link[i]);
			hbt_node *c = hbt_descendent(x, link[i]);
			hbt_node *top = hbt_sign(c) == inv ? rotate2(x, inv) : rotate1(x, inv);
			if (pl == HBT_MINUS)
				set_left(parent, top);
			else
				set_rchild(parent, top);
		}
	}
}

} // namespace

struct hbt_node *hbt_left(const struct hbt_node *n) { return left(n); }
struct hbt_node *hbt_right(const struct hbt_node *n) { return rchild(n); }

int hbt_insert(struct hbt_node **tree, struct hbt_node *z, hbt_compare_t compare)
{
	z->left = z->right = 0;
	if (*tree == nullptr) {
		*tree = z;
		return 1;
	}
	hbt_path p;
	p.len = 0;
	hbt_node *x = *tree, *succ = nullptr, *hang = nullptr;
	hbt_dir hang_dir = HBT_EQUAL;
	while (hang == nullptr) {
		int res = compare(z, x);
		if (res == 0)
			return 0;
		hbt_dir b = dir_of(res), ob = hbt_sign_inv(b);
		if (b == HBT_MINUS)
			succ = x;
		hbt_node *q = hbt_descendent(x, b);
		if (q == nullptr) {
			p.push(x, b);
			hang = x;
			hang_dir = b;
			break;
		}
		if (hbt_sign(x) != b || hbt_sign(q) != HBT_EQUAL) {
			p.push(x, b);
			x = q;
			continue;
		}
		// q's side may grow under x, already higher there: rebalance first.
		res = compare(z, q);
		if (res == 0)
			return 0;
		if (res < 0)
			succ = q;
		hbt_node *next, *parent;
		hbt_dir nd;
		if (dir_of(res) == b) {
			hbt_node *top = rotate1(x, ob);
			relink(tree, p, x, top);
			parent = q;
			nd = b;
		} else {
			hbt_node *r = hbt_descendent(q, ob);
			if (r == nullptr) {
				// x, q and z become a balanced three with z on top.
				set_child(q, ob, z, nullptr);
				set_thread(z, succ);
				rotate2(x, ob);
				relink(tree, p, x, z);
				set_sign(x, HBT_EQUAL);
				set_sign(q, HBT_EQUAL);
				set_sign(z, HBT_EQUAL);
				return 1;
			}
			if (hbt_sign(r) != HBT_EQUAL) {
				// r's subtree cannot grow: go on without rotating.
				p.push(x, b);
				p.push(q, ob);
				x = r;
				continue;
			}
			rotate2(x, ob);
			relink(tree, p, x, r);
			res = compare(z, r);
			if (res == 0)
				return 0;
			if (res < 0)
				succ = r;
			p.push(r, dir_of(res));
			if (dir_of(res) == ob) {
				parent = x;
				nd = b;
			} else {
				parent = q;
				nd = ob;
			}
		}
		p.push(parent, nd);
		next = hbt_descendent(parent, nd);
		if (next == nullptr) {
			hang = parent;
			hang_dir = nd;
		}
		x = next;
	}
	set_thread(z, succ);
	set_child(hang, hang_dir, z, nullptr);
	hbt_signal_increase(p);
	*tree = p.n[0];
	return 1;
}

void hbt_delete(struct hbt_node **tree, struct hbt_node *dnode, hbt_compare_t compare)
{
	hbt_path p;
	p.len = 0;
	hbt_node *desc = *tree;
	for (;;) {
		VASSERT(desc);
		if (desc == dnode)
			break;
		int res = compare(dnode, desc);
		VASSERT(res);
		hbt_dir s = dir_of(res);
		hbt_node *c = hbt_descendent(desc, s);
		bool stays = c && hbt_sign(c) == HBT_EQUAL && (left(c) || rchild(c));
		if (hbt_sign(desc) == hbt_sign_inv(s) && !stays)
			hbt_delete_balance(tree, p, desc, s);
		else
			p.push(desc, s);
		desc = hbt_descendent(desc, s);
	}
	int at = p.len;   // D's place on the path
	hbt_node *l = left(dnode), *r = rchild(dnode);
	if (l == nullptr && r == nullptr) {
		if (at == 0) {
			*tree = nullptr;
		} else {
			hbt_node *parent = p.n[at - 1];
			set_child(parent, p.d[at - 1], nullptr, thread(dnode));
		}
		dnode->left = dnode->right = 0;
		if (at > 0) {
			hbt_signal_decrease(p, at - 1, p.d[at - 1]);
			*tree = p.n[0];
		}
		return;
	}

	// The neighbour on D's higher side (the left one when balanced)
	// replaces it; the way there rebalances as the way to D did.
	hbt_dir side = hbt_sign(dnode) == HBT_PLUS ? HBT_PLUS : HBT_MINUS, nd = hbt_sign_inv(side);
	p.push(dnode, side);
	hbt_node *x = hbt_descendent(dnode, side);
	while (hbt_descendent(x, nd)) {
		if (hbt_sign(x) == side)
			hbt_delete_balance(tree, p, x, nd);
		else
			p.push(x, nd);
		x = hbt_descendent(x, nd);
	}
	hbt_node *q = p.n[p.len - 1];
	hbt_dir qd = p.d[p.len - 1];
	hbt_node *rc = hbt_descendent(x, side);   // the replacement's only possible child
	if (side == HBT_MINUS) {
		// The predecessor: its parent now threads to it, in D's place.
		set_child(q, qd, rc, x);
	} else {
		// The successor: D's predecessor threads to it.
		if (qd == HBT_PLUS)
			q->right = x->right;
		else
			set_left(q, rc);
		if (hbt_node *dl = left(dnode))
			set_thread(rightmost(dl), x);
	}
	x->left = dnode->left;
	x->right = dnode->right;
	relink_at(tree, p, at, dnode, x);
	p.n[at] = x;
	dnode->left = dnode->right = 0;
	hbt_signal_decrease(p, p.len - 1, qd);
	*tree = p.n[0];
}

struct hbt_node *hbt_lookup(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	hbt_node *x = top;
	while (x) {
		int c = compare(key, x);
		if (c == 0)
			return x;
		x = hbt_descendent(x, dir_of(c));
	}
	return nullptr;
}

struct hbt_node *hbt_getnext(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	hbt_node *x = top, *after = nullptr;
	while (x) {
		int c = compare(key, x);
		if (c == 0) {
			hbt_node *r = rchild(x);
			return r ? leftmost(r) : after;
		}
		if (c < 0)
			after = x;
		x = hbt_descendent(x, dir_of(c));
	}
	return after;
}

struct hbt_node *hbt_getnext_or_equal(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	hbt_node *x = top, *after = nullptr;
	while (x) {
		int c = compare(key, x);
		if (c == 0)
			return x;
		if (c < 0)
			after = x;
		x = hbt_descendent(x, dir_of(c));
	}
	return after;
}

struct hbt_node *hbt_iterate_next(struct hbt_node *top, struct hbt_node *n)
{
	if (n == nullptr)
		return top ? leftmost(top) : nullptr;
	hbt_node *r = rchild(n);
	return r ? leftmost(r) : thread(n);
}

struct hbt_node *hbt_max_element(struct hbt_node *top) { return top ? rightmost(top) : nullptr; }

int hbt_validate(struct hbt_node *node)
{
	hbt_node *l = left(node), *r = rchild(node);
	if (l == nullptr && r == nullptr) {
		VASSERT(hbt_sign(node) == HBT_EQUAL);
		return 1;
	}
	int hl = l ? hbt_validate(l) : 0, hr = r ? hbt_validate(r) : 0;
	if (hl == hr)
		VASSERT(hbt_sign(node) == HBT_EQUAL);
	else if (hl == hr + 1)
		VASSERT(hbt_sign(node) == HBT_MINUS);
	else if (hr == hl + 1)
		VASSERT(hbt_sign(node) == HBT_PLUS);
	else
		VASSERT(FALSE);
	return (hl > hr ? hl : hr) + 1;
}
