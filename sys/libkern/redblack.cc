// Red-black tree over caller-embedded nodes, with one black sentinel per
// root standing for every missing child. The top node has a null parent.
#include "sys/sys/redblack.h"

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

// Keeps caller-owned nodes in key order, with the key found in the memory behind each node. Adding
// links a red node at the bottom and repairs colours upwards; deleting relinks nodes and repairs
// from the gap. Both keep two rules: a red node has no red child, and each path down from a node
// to the sentinel passes equally many black nodes. Lookups, stepping and walks rely on the order
// alone, so one tree needs the same comparison throughout. No lock is taken here; callers must
// serialise changes to a tree.
MALLOC_DEFINE(M_IFSTATE, "ifstate", "interface state");

namespace {

using node = redblack_node;
using root_t = redblack_root;

// One pair for all roots, null until a caller sets it or the first root is initialised.
redblack_root_alloc_t root_alloc;
redblack_root_free_t root_free;

root_t *default_alloc(void)
{
	return static_cast<root_t *>(malloc(sizeof(root_t), M_IFSTATE, M_NOWAIT | M_ZERO));
}

void default_free(root_t *r) { free(r, M_IFSTATE); }

// The sentinel lies inside the root and nodes point at it, so a root must not move in memory while
// it holds nodes.
node *nil(root_t *r) { return &r->sentinel; }

// The key starts key_offset bytes after the node itself or, for an indirect tree, key_offset bytes
// into the object whose address is stored right after the node.
const void *key_of(const root_t *r, const node *n)
{
	const uint8_t *p = reinterpret_cast<const uint8_t *>(n + 1);
	if (r->indirect)
		p = *reinterpret_cast<const uint8_t *const *>(p);
	return p + r->key_offset;
}

// Changes only the downward link; the caller sets nw's parent.
void set_child(root_t *r, node *parent, node *old, node *nw)
{
	if (parent == nullptr)
		r->top = nw;
	else if (parent->left == old)
		parent->left = nw;
	else
		parent->right = nw;
}

// x must have a real right child. With x = 10, its right child 20 and that one's left child 15, 20
// moves up, 10 becomes its left child and 15 the right child of 10, so the order is kept.
void rotate_left(root_t *r, node *x)
{
	node *y = x->right;
	x->right = y->left;
	// The sentinel stands in many places at once, so a rotation leaves its parent alone.
	if (y->left != nil(r))
		y->left->parent = x;
	y->parent = x->parent;
	// Must come before x->parent is overwritten below, as it needs the old parent.
	set_child(r, x->parent, x, y);
	y->left = x;
	x->parent = y;
}

void rotate_right(root_t *r, node *x)
{
	node *y = x->left;
	x->left = y->right;
	if (y->right != nil(r))
		y->right->parent = x;
	y->parent = x->parent;
	set_child(r, x->parent, x, y);
	y->right = x;
	x->parent = y;
}

node *minimum(root_t *r, node *n)
{
	while (n->left != nil(r))
		n = n->left;
	return n;
}

node *maximum(root_t *r, node *n)
{
	while (n->right != nil(r))
		n = n->right;
	return n;
}

node *successor(root_t *r, node *n)
{
	if (n->right != nil(r))
		return minimum(r, n->right);
	node *p = n->parent;
	// Climbs while coming from a right child; the first ancestor reached from its left is next.
	// Past the last node p ends as null.
	while (p && n == p->right) {
		n = p;
		p = p->parent;
	}
	return p;
}

node *predecessor(root_t *r, node *n)
{
	if (n->left != nil(r))
		return maximum(r, n->left);
	node *p = n->parent;
	while (p && n == p->left) {
		n = p;
		p = p->parent;
	}
	return p;
}

// Puts v where u was; v may be the sentinel, whose parent is then set too.
void transplant(root_t *r, node *u, node *v)
{
	set_child(r, u->parent, u, v);
	// Set even for the sentinel, because delete_fixup finds its starting parent through x->parent.
	v->parent = u->parent;
}

// Paths through x are one black node short. Each round either mends this near x or passes the
// shortage up to the parent.
void delete_fixup(root_t *r, node *x)
{
	while (x != r->top && x->colour == REDBLACK_BLACK) {
		node *p = x->parent;
		if (x == p->left) {
			// The sibling is a real node: its side has one black node more than x's, so it cannot
			// be empty.
			node *w = p->right;
			// A red sibling is rotated above p, which gives x a black sibling for the cases below.
			if (w->colour == REDBLACK_RED) {
				w->colour = REDBLACK_BLACK;
				p->colour = REDBLACK_RED;
				rotate_left(r, p);
				w = p->right;
			}
			// Reddening the sibling makes both sides equally short, so the shortage moves up to p.
			// If p is red the loop ends and p is painted black.
			if (w->left->colour == REDBLACK_BLACK && w->right->colour == REDBLACK_BLACK) {
				w->colour = REDBLACK_RED;
				x = p;
			} else {
				// Only the near nephew is red: rotate it outwards so that the far one is red, as
				// the last step needs.
				if (w->right->colour == REDBLACK_BLACK) {
					w->left->colour = REDBLACK_BLACK;
					w->colour = REDBLACK_RED;
					rotate_right(r, w);
					w = p->right;
				}
				w->colour = p->colour;
				p->colour = REDBLACK_BLACK;
				w->right->colour = REDBLACK_BLACK;
				rotate_left(r, p);
				// The shortage is mended; moving x to the top ends the loop.
				x = r->top;
			}
		} else {
			// The mirror image of the branch above.
			node *w = p->left;
			if (w->colour == REDBLACK_RED) {
				w->colour = REDBLACK_BLACK;
				p->colour = REDBLACK_RED;
				rotate_right(r, p);
				w = p->left;
			}
			if (w->right->colour == REDBLACK_BLACK && w->left->colour == REDBLACK_BLACK) {
				w->colour = REDBLACK_RED;
				x = p;
			} else {
				if (w->left->colour == REDBLACK_BLACK) {
					w->right->colour = REDBLACK_BLACK;
					w->colour = REDBLACK_RED;
					rotate_left(r, w);
					w = p->left;
				}
				w->colour = p->colour;
				p->colour = REDBLACK_BLACK;
				w->left->colour = REDBLACK_BLACK;
				rotate_right(r, p);
				x = r->top;
			}
		}
	}
	x->colour = REDBLACK_BLACK;
}

// Returns -1 once fn gives a negative value, else 0. A link of n is read after fn returns, so fn
// must not free or delete the node it is given.
int walk_in(root_t *r, node *n, redblack_walk_t fn, void *arg, bool backwards)
{
	if (n == nil(r))
		return 0;
	if (walk_in(r, backwards ? n->right : n->left, fn, arg, backwards) < 0)
		return -1;
	if (fn(n, arg) < 0)
		return -1;
	return walk_in(r, backwards ? n->left : n->right, fn, arg, backwards);
}

void free_in(root_t *r, node *n, redblack_release_t release)
{
	if (n == nil(r))
		return;
	// Children go first, since release may free the memory that holds n's links.
	free_in(r, n->left, release);
	free_in(r, n->right, release);
	release(n);
}

void dump_in(void *arg, root_t *r, node *n, redblack_printer_t printer, int depth)
{
	if (n == nil(r))
		return;
	// Larger keys come first, so output indented by depth shows the tree lying on its side.
	dump_in(arg, r, n->right, printer, depth + 1);
	printer(arg, n, depth);
	dump_in(arg, r, n->left, printer, depth + 1);
}

} // namespace

// Change the pair only while no allocated roots exist, as they are released through whichever
// function is set at that time.
void talvo_redblack_set_allocator(redblack_root_alloc_t allocate, redblack_root_free_t release)
{
	root_alloc = allocate;
	root_free = release;
}

struct redblack_root *talvo_redblack_root_init(struct redblack_root *root, int indirect,
    uint8_t key_offset, int duplicates)
{
	// If either function is missing, both are replaced, so that the two match.
	if (root_alloc == nullptr || root_free == nullptr)
		talvo_redblack_set_allocator(default_alloc, default_free);
	if (root == nullptr) {
		root = root_alloc();
		if (root == nullptr)
			return nullptr;
	}
	// The sentinel is its own child and black, so colour checks on missing children need no null
	// tests.
	root->sentinel.left = root->sentinel.right = &root->sentinel;
	root->sentinel.parent = nullptr;
	root->sentinel.colour = REDBLACK_BLACK;
	root->top = &root->sentinel;
	root->key_offset = key_offset;
	root->indirect = indirect ? 1 : 0;
	root->duplicates = duplicates ? 1 : 0;
	return root;
}

// Frees the root only, not its nodes. Meant for a root that init allocated, not for caller
// storage.
void talvo_redblack_root_delete(struct redblack_root *root)
{
	if (root && root_free)
		root_free(root);
}

void talvo_redblack_node_init(struct redblack_root *root, struct redblack_node *n)
{
	n->left = n->right = nil(root);
	n->parent = nullptr;
	n->colour = REDBLACK_BLACK;
}

int talvo_redblack_node_in_tree(struct redblack_root *root, struct redblack_node *n)
{
	// Only the top node has a null parent while linked. No search is made, so n must have been
	// initialised, and a node below the top of another tree also answers yes.
	return n->parent != nullptr || root->top == n;
}

const void *talvo_redblack_key(const struct redblack_root *root, const struct redblack_node *n)
{
	return key_of(root, n);
}

int talvo_redblack_add(struct redblack_root *r, struct redblack_node *z, redblack_compare_t compare)
{
	if (r->top == nil(r)) {
		talvo_redblack_node_init(r, z);
		r->top = z;
		return 1;
	}
	const void *k = key_of(r, z);
	node *p = r->top;
	int c;
	for (;;) {
		c = compare(k, key_of(r, p));
		if (c == 0 && !r->duplicates)
			return 0;
		// Equal keys go left, so a new duplicate comes before the older ones in order.
		node *next = c > 0 ? p->right : p->left;
		if (next == nil(r))
			break;
		p = next;
	}
	// Initialised only now: a refused node keeps its links.
	talvo_redblack_node_init(r, z);
	z->parent = p;
	if (c > 0)
		p->right = z;
	else
		p->left = z;
	// A red node leaves the black counts unchanged; only two reds in a row can now be wrong.
	z->colour = REDBLACK_RED;

	while (z != r->top && z->parent->colour == REDBLACK_RED) {
		// g exists: a red parent is not the top, which is black.
		node *zp = z->parent, *g = zp->parent;
		if (zp == g->left) {
			node *u = g->right;
			if (u->colour == REDBLACK_RED) {
				zp->colour = u->colour = REDBLACK_BLACK;
				g->colour = REDBLACK_RED;
				z = g;
				continue;
			}
			// An inner grandchild is first turned outwards. Adding 30, 10, 20 rotates 20 above 10,
			// then above 30, ending with a black 20 over red 10 and 30.
			if (z == zp->right) {
				z = zp;
				rotate_left(r, z);
				zp = z->parent;
			}
			zp->colour = REDBLACK_BLACK;
			g->colour = REDBLACK_RED;
			rotate_right(r, g);
		} else {
			node *u = g->left;
			if (u->colour == REDBLACK_RED) {
				zp->colour = u->colour = REDBLACK_BLACK;
				g->colour = REDBLACK_RED;
				z = g;
				continue;
			}
			if (z == zp->left) {
				z = zp;
				rotate_right(r, z);
				zp = z->parent;
			}
			zp->colour = REDBLACK_BLACK;
			g->colour = REDBLACK_RED;
			rotate_left(r, g);
		}
	}
	// The recolouring may have reddened the top; blackening it adds one to every path alike.
	r->top->colour = REDBLACK_BLACK;
	return 1;
}

int talvo_redblack_delete(struct redblack_root *r, struct redblack_node *z)
{
	if (r->top == nil(r) || !talvo_redblack_node_in_tree(r, z))
		return 0;
	node *y = z, *x;
	uint8_t lost = y->colour;
	if (z->left == nil(r)) {
		x = z->right;
		transplant(r, z, z->right);
	} else if (z->right == nil(r)) {
		x = z->left;
		transplant(r, z, z->left);
	} else {
		// With two children, the successor y takes z's place. It has no left child, so it is
		// easily unhooked. Nodes are relinked, not copied, so callers' pointers to other nodes
		// stay good.
		y = minimum(r, z->right);
		lost = y->colour;
		x = y->right;
		if (y->parent == z) {
			// Matters when x is the sentinel, whose parent would otherwise not be y.
			x->parent = y;
		} else {
			transplant(r, y, y->right);
			y->right = z->right;
			y->right->parent = y;
		}
		transplant(r, z, y);
		y->left = z->left;
		y->left->parent = y;
		// With z's colour, y leaves the counts at its new place unchanged; only its old place can
		// be short of a black node.
		y->colour = z->colour;
	}
	if (lost == REDBLACK_BLACK)
		delete_fixup(r, x);
	// Clears the parent lent to the sentinel for the repair.
	r->sentinel.parent = nullptr;
	r->sentinel.colour = REDBLACK_BLACK;
	talvo_redblack_node_init(r, z);
	return 1;
}

// Among duplicates this returns the one met first on the way down, not necessarily the first in
// order.
struct redblack_node *talvo_redblack_get(struct redblack_root *r, const void *key, redblack_compare_t compare)
{
	node *n = r->top;
	while (n != nil(r)) {
		int c = compare(key, key_of(r, n));
		if (c == 0)
			return n;
		n = c > 0 ? n->right : n->left;
	}
	return nullptr;
}

struct redblack_node *talvo_redblack_get_leq(struct redblack_root *r, const void *key,
    redblack_compare_t compare)
{
	node *n = r->top, *best = nullptr;
	while (n != nil(r)) {
		int c = compare(key, key_of(r, n));
		if (c == 0)
			return n;
		if (c > 0) {
			// The best so far; anything better lies to its right. With 10, 20, 30 and key 25, 20
			// is noted, 30 is too large, and 20 is returned.
			best = n;
			n = n->right;
		} else {
			n = n->left;
		}
	}
	return best;
}

// With the flag set: the first node at or after the key.
struct redblack_node *talvo_redblack_getnext(struct redblack_root *r, const void *key, int flag,
    redblack_compare_t compare)
{
	if (r->top == nil(r))
		return nullptr;
	node *n = talvo_redblack_get_leq(r, key, compare);
	if (n && flag && compare(key, key_of(r, n)) == 0)
		return n;
	// With 10, 20, 30: key 20 gives 30 without the flag, key 5 gives 10, and key 30 gives null.
	return n ? successor(r, n) : minimum(r, r->top);
}

struct redblack_node *talvo_redblack_find_next(struct redblack_root *r, struct redblack_node *n)
{
	if (r->top == nil(r))
		return nullptr;
	// Null both starts and ends an iteration, so passing the final null back in begins again at
	// the smallest.
	return n ? successor(r, n) : minimum(r, r->top);
}

struct redblack_node *talvo_redblack_find_prev(struct redblack_root *r, struct redblack_node *n)
{
	if (r->top == nil(r))
		return nullptr;
	return n ? predecessor(r, n) : maximum(r, r->top);
}

int talvo_redblack_walk(struct redblack_root *r, redblack_walk_t fn, void *arg)
{
	return walk_in(r, r->top, fn, arg, false);
}

int talvo_redblack_walk_backwards(struct redblack_root *r, redblack_walk_t fn, void *arg)
{
	return walk_in(r, r->top, fn, arg, true);
}

// The root's top still points at a released node afterwards, so initialise the root again before
// reusing it.
void talvo_redblack_free(struct redblack_root *r, redblack_release_t release)
{
	free_in(r, r->top, release);
}

void talvo_redblack_dump(void *arg, struct redblack_root *r, redblack_printer_t printer, int depth)
{
	dump_in(arg, r, r->top, printer, depth);
}
