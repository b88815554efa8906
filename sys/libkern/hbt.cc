// Height-balanced tree. Insertion and deletion record the path from the top
// in a fixed stack (no recursion, no allocation) and restore the balance on
// the way back up; rotations rewrite threads so that every node without a
// right child threads to its successor again.
#include "sys/sys/hbt.h"

#include "sys/sys/systm.h"

namespace {

constexpr bool FALSE = false;
constexpr int L = -1, R = 1;

using node = hbt_node;

uint32_t word(const node *n)
{
	uintptr_t v = (uintptr_t)n;
	VASSERT(v <= UINT32_MAX && (v & 3) == 0);
	return (uint32_t)v;
}

node *ptr(uint32_t w) { return (node *)(uintptr_t)(w & ~3u); }

int bal(const node *n)
{
	uint32_t s = n->left & 3;
	return s == HBT_PLUS ? 1 : s == HBT_MINUS ? -1 : 0;
}

void set_bal(node *n, int b) { n->left = (n->left & ~3u) | (b > 0 ? HBT_PLUS : b < 0 ? HBT_MINUS : HBT_EQUAL); }
node *left(const node *n) { return ptr(n->left); }
node *rchild(const node *n) { return (n->right & 1) ? nullptr : ptr(n->right); }
node *thread(const node *n) { return (n->right & 1) ? ptr(n->right) : nullptr; }
void set_left(node *n, node *c) { n->left = (c ? word(c) : 0) | (n->left & 3); }
void set_rchild(node *n, node *c) { n->right = word(c); }
void set_thread(node *n, node *succ) { n->right = succ ? word(succ) | 1 : 0; }
node *child(const node *n, int d) { return d < 0 ? left(n) : rchild(n); }

node *leftmost(node *n)
{
	while (node *l = left(n))
		n = l;
	return n;
}

node *rightmost(node *n)
{
	while (node *r = rchild(n))
		n = r;
	return n;
}

// Raise the right child.
node *rotate_left(node *x)
{
	node *c = rchild(x), *b = left(c);
	if (b)
		set_rchild(x, b);
	else
		set_thread(x, c);
	set_left(c, x);
	return c;
}

// Raise the left child.
node *rotate_right(node *x)
{
	node *c = left(x), *b = rchild(c);
	set_left(x, b);
	set_rchild(c, x);
	return c;
}

// Raise a's child on side t.
node *single(node *a, int t) { return t > 0 ? rotate_left(a) : rotate_right(a); }

// Raise the grandchild g (a's child c on side t, then c's child on -t).
node *twice(node *a, int t)
{
	node *c = child(a, t), *g = child(c, -t);
	int bg = bal(g);
	if (t > 0) {
		set_rchild(a, rotate_right(c));
		rotate_left(a);
	} else {
		set_left(a, rotate_left(c));
		rotate_right(a);
	}
	set_bal(a, bg == t ? -t : 0);
	set_bal(c, bg == -t ? t : 0);
	set_bal(g, 0);
	return g;
}

struct path {
	node *n[HBT_MAXDEPTH];
	int d[HBT_MAXDEPTH];
	int len;

	void push(node *x, int dir)
	{
		VASSERT(len < HBT_MAXDEPTH);
		n[len] = x;
		d[len] = dir;
		len++;
	}
};

// Point the link to path entry i at x.
void relink(node **tree, const path &p, int i, node *x)
{
	if (i == 0) {
		*tree = x;
		return;
	}
	node *parent = p.n[i - 1];
	if (p.d[i - 1] < 0)
		set_left(parent, x);
	else
		set_rchild(parent, x);
}

// After the subtree on side d[i] of n[i] lost one level.
void shrink(node **tree, path &p, int i)
{
	for (; i >= 0; i--) {
		node *a = p.n[i];
		int s = p.d[i], b = bal(a);
		if (b == 0) {
			set_bal(a, -s);
			return;
		}
		if (b == s) {
			set_bal(a, 0);
			continue;
		}
		node *c = child(a, -s);
		int bc = bal(c);
		node *top;
		if (bc == 0) {
			top = single(a, -s);
			set_bal(a, -s);
			set_bal(c, s);
			relink(tree, p, i, top);
			return;
		}
		if (bc == -s) {
			top = single(a, -s);
			set_bal(a, 0);
			set_bal(c, 0);
		} else {
			top = twice(a, -s);
		}
		relink(tree, p, i, top);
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
	path p;
	p.len = 0;
	node *x = *tree;
	for (;;) {
		int c = compare(z, x);
		if (c == 0)
			return 0;
		int d = c < 0 ? L : R;
		p.push(x, d);
		node *next = child(x, d);
		if (next) {
			x = next;
			continue;
		}
		if (d == L) {
			set_left(x, z);
			set_thread(z, x);
		} else {
			z->right = x->right;      // inherits x's successor
			set_rchild(x, z);
		}
		break;
	}
	for (int i = p.len - 1; i >= 0; i--) {
		node *a = p.n[i];
		int s = p.d[i], b = bal(a);
		if (b == 0) {
			set_bal(a, s);
			continue;
		}
		if (b == -s) {
			set_bal(a, 0);
			break;
		}
		node *c = child(a, s), *top;
		if (bal(c) == s) {
			top = single(a, s);
			set_bal(a, 0);
			set_bal(c, 0);
		} else {
			top = twice(a, s);
		}
		relink(tree, p, i, top);
		break;
	}
	return 1;
}

void hbt_delete(struct hbt_node **tree, struct hbt_node *dnode, hbt_compare_t compare)
{
	path p;
	p.len = 0;
	node *desc = *tree;
	VASSERT(desc);
	while (desc != dnode) {
		int res = compare(dnode, desc);
		VASSERT(res);
		int d = res < 0 ? L : R;
		p.push(desc, d);
		desc = child(desc, d);
		VASSERT(desc);
	}
	int at = p.len;   // D's place on the path
	node *l = left(dnode), *r = rchild(dnode);

	if (l == nullptr || r == nullptr) {
		// At most one child (a leaf, in a balanced tree) takes D's place.
		node *c = l ? l : r;
		if (c == l && l)
			l->right = dnode->right;          // l threaded to D; now to D's successor
		if (at == 0) {
			*tree = c;
		} else {
			node *parent = p.n[at - 1];
			if (p.d[at - 1] < 0)
				set_left(parent, c);
			else if (c)
				set_rchild(parent, c);
			else
				parent->right = dnode->right;   // D's thread
		}
		dnode->left = dnode->right = 0;
		shrink(tree, p, at - 1);
		return;
	}

	// Two children: the neighbour on D's higher side replaces it.
	int side = bal(dnode) > 0 ? R : L;
	p.push(dnode, side);
	node *x = child(dnode, side);
	while (child(x, -side)) {
		p.push(x, -side);
		x = child(x, -side);
	}
	node *q = p.n[p.len - 1];
	int qd = p.d[p.len - 1];
	node *c = child(x, side);     // the replacement's only possible child
	if (side == L) {
		// x is the predecessor: no right child; its thread leads to D.
		if (c)
			c->right = x->right;
		if (qd < 0)
			set_left(q, c);
		else if (c)
			set_rchild(q, c);
		else
			q->right = x->right;
	} else {
		// x is the successor: no left child.
		if (qd < 0)
			set_left(q, c);
		else if (c)
			set_rchild(q, c);
		else
			q->right = x->right;
	}
	// x takes D's place, children, sign and thread.
	x->left = dnode->left;
	x->right = dnode->right;
	p.n[at] = x;
	relink(tree, p, at, x);
	dnode->left = dnode->right = 0;
	// The last node of the left subtree threaded to D: now to x.
	if (node *lx = left(x)) {
		node *m = rightmost(lx);
		if (thread(m) == dnode)
			set_thread(m, x);
	}
	shrink(tree, p, p.len - 1);
}

struct hbt_node *hbt_lookup(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	node *x = top;
	while (x) {
		int c = compare(key, x);
		if (c == 0)
			return x;
		x = child(x, c < 0 ? L : R);
	}
	return nullptr;
}

struct hbt_node *hbt_getnext(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	node *x = top, *after = nullptr;
	while (x) {
		int c = compare(key, x);
		if (c == 0) {
			node *r = rchild(x);
			return r ? leftmost(r) : after;
		}
		if (c < 0) {
			after = x;
			x = left(x);
		} else {
			x = rchild(x);
		}
	}
	return after;
}

struct hbt_node *hbt_getnext_or_equal(struct hbt_node *top, const void *key, hbt_compare_t compare)
{
	node *x = top, *after = nullptr;
	while (x) {
		int c = compare(key, x);
		if (c == 0)
			return x;
		if (c < 0) {
			after = x;
			x = left(x);
		} else {
			x = rchild(x);
		}
	}
	return after;
}

struct hbt_node *hbt_iterate_next(struct hbt_node *top, struct hbt_node *n)
{
	if (n == nullptr)
		return top ? leftmost(top) : nullptr;
	node *r = rchild(n);
	return r ? leftmost(r) : thread(n);
}

struct hbt_node *hbt_max_element(struct hbt_node *top) { return top ? rightmost(top) : nullptr; }

int hbt_validate(struct hbt_node *n)
{
	node *l = left(n), *r = rchild(n);
	if (l == nullptr && r == nullptr) {
		VASSERT(hbt_sign(n) == HBT_EQUAL);
		return 1;
	}
	int hl = l ? hbt_validate(l) : 0, hr = r ? hbt_validate(r) : 0;
	if (hl == hr)
		VASSERT(hbt_sign(n) == HBT_EQUAL);
	else if (hl == hr + 1)
		VASSERT(hbt_sign(n) == HBT_MINUS);
	else if (hr == hl + 1)
		VASSERT(hbt_sign(n) == HBT_PLUS);
	else
		VASSERT(FALSE);
	return (hl > hr ? hl : hr) + 1;
}
