// The splay tree of an address map's entries with its free-space
// annotations, shared by process maps and the kernel's maps.
#include "sys/systm.h"
#include "sys/vm/vm_map_tree.h"

static inline bool tree_header(const struct vm_map_tree *t, const struct vm_map_entry *e) { return e == t->header; }

// Free bytes from e's end to the next entry, or to the map's end.
static inline uint32_t entry_gap(const struct vm_map_tree *t, const struct vm_map_entry *e)
{
	uint64_t next = tree_header(t, e->next) ? t->max : e->next->start;
	return (uint32_t)(next - e->end);
}

static inline uint32_t subtree_max_free(const struct vm_map_entry *e)
{
	uint32_t m = e->adj_free;
	if (e->left != nullptr && e->left->max_free > m)
		m = e->left->max_free;
	if (e->right != nullptr && e->right->max_free > m)
		m = e->right->max_free;
	return m;
}

static inline void entry_set_max_free(struct vm_map_entry *e) { e->max_free = subtree_max_free(e); }

struct vm_map_entry *vm_map_entry_splay(uint64_t va, struct vm_map_entry *root)
{
	if (root == nullptr)
		return nullptr;
	// Nodes passed on the way down, below va chained through right, above
	// it through left; each keeps its other subtree.
	struct vm_map_entry *llist = nullptr, *rlist = nullptr, *y;
	for (;;) {
		if (va < root->start) {
			if ((y = root->left) == nullptr)
				break;
			if (va < y->start && y->left != nullptr) {
				root->left = y->right;
				y->right = root;
				entry_set_max_free(root);
				root = y;
				y = root->left;
			}
			root->left = rlist;
			rlist = root;
			root = y;
		} else if (va >= root->end) {
			if ((y = root->right) == nullptr)
				break;
			if (va >= y->end && y->right != nullptr) {
				root->right = y->left;
				y->left = root;
				entry_set_max_free(root);
				root = y;
				y = root->right;
			}
			root->right = llist;
			llist = root;
			root = y;
		} else {
			break;
		}
	}
	struct vm_map_entry *left = root->left, *right = root->right;
	while (llist != nullptr) {
		y = llist->right;
		llist->right = left;
		entry_set_max_free(llist);
		left = llist;
		llist = y;
	}
	while (rlist != nullptr) {
		y = rlist->left;
		rlist->left = right;
		entry_set_max_free(rlist);
		right = rlist;
		rlist = y;
	}
	root->left = left;
	root->right = right;
	entry_set_max_free(root);
	return root;
}

bool vm_map_tree_lookup(const struct vm_map_tree *t, uint64_t va, struct vm_map_entry **ep)
{
	struct vm_map_entry *r = *t->root = vm_map_entry_splay(va, *t->root);
	if (r == nullptr) {
		*ep = t->header;
		return false;
	}
	if (va < r->start) {
		*ep = r->prev;
		return false;
	}
	*ep = r;
	return va < r->end;
}

void vm_map_entry_resize_free(const struct vm_map_tree *t, struct vm_map_entry *e)
{
	if (e != *t->root)
		*t->root = vm_map_entry_splay(e->start, *t->root);
	e->adj_free = entry_gap(t, e);
	entry_set_max_free(e);
}

void vm_map_entry_link(const struct vm_map_tree *t, struct vm_map_entry *after, struct vm_map_entry *e)
{
	e->prev = after;
	e->next = after->next;
	after->next->prev = e;
	after->next = e;
	(*t->nentries)++;
	if (tree_header(t, after)) {
		e->left = nullptr;
		e->right = *t->root;
	} else {
		if (after != *t->root)
			*t->root = vm_map_entry_splay(after->start, *t->root);
		e->left = after;
		e->right = after->right;
		after->right = nullptr;
		after->adj_free = (uint32_t)(e->start - after->end);
		entry_set_max_free(after);
	}
	e->adj_free = entry_gap(t, e);
	entry_set_max_free(e);
	*t->root = e;
}

void vm_map_entry_unlink(const struct vm_map_tree *t, struct vm_map_entry *e)
{
	if (e != *t->root)
		*t->root = vm_map_entry_splay(e->start, *t->root);
	struct vm_map_entry *root;
	if (e->left != nullptr) {
		// The entry before e, with no right subtree, takes e's place.
		root = vm_map_entry_splay(e->start, e->left);
		root->right = e->right;
		root->adj_free = (uint32_t)((tree_header(t, e->next) ? t->max : e->next->start) - root->end);
		entry_set_max_free(root);
	} else {
		root = e->right;
	}
	*t->root = root;
	e->prev->next = e->next;
	e->next->prev = e->prev;
	(*t->nentries)--;
}

int vm_map_tree_findspace(const struct vm_map_tree *t, uint64_t start, uint64_t length, uint64_t *addrp)
{
	if (start < t->min)
		start = t->min;
	if (start + length > t->max || start + length < start)
		return 1;
	struct vm_map_entry *r = *t->root = vm_map_entry_splay(start, *t->root);
	if (r == nullptr || start + length <= r->start) {
		*addrp = start;
		return 0;
	}
	uint64_t st = start > r->end ? start : r->end;
	if ((uint64_t)r->end + r->adj_free >= st + length) {
		*addrp = st;
		return 0;
	}
	// The lowest hole big enough above the root.
	struct vm_map_entry *e = r->right;
	if (e == nullptr || e->max_free < length)
		return 1;
	for (;;) {
		if (e->left != nullptr && e->left->max_free >= length) {
			e = e->left;
		} else if (e->adj_free >= length) {
			*addrp = e->end;
			return 0;
		} else if ((e = e->right) == nullptr) {
			panic("vm_map_findspace: max_free corrupt");
		}
	}
}

// In-order walk of the tree against the ring, without recursion (a tree
// of sequential inserts is a chain as long as the map, deeper than a kernel
// stack): each subtree's last node points back for the walk's time
// (threading), and every thread is gone again when the walk ends. A walk
// longer than a tree of nentries nodes can take means a cycle.
static bool tree_in_order(const struct vm_map_tree *t, const char **whyp)
{
	const char *why = nullptr;
	struct vm_map_entry *ring = t->header->next, *n = *t->root;
	const u_int limit = 4 * *t->nentries + 4;
	u_int steps = 0;
	while (n != nullptr) {
		if (++steps > limit) {
			*whyp = "the tree has a cycle";
			return false;
		}
		struct vm_map_entry *visit = nullptr;
		if (n->left == nullptr) {
			visit = n;
		} else {
			struct vm_map_entry *p = n->left;
			while (p->right != nullptr && p->right != n) {
				p = p->right;
				if (++steps > limit) {
					*whyp = "the tree has a cycle";
					return false;
				}
			}
			if (p->right == nullptr) {
				p->right = n;
				n = n->left;
				continue;
			}
			p->right = nullptr;
			visit = n;
		}
		if (why == nullptr) {
			if (visit != ring)
				why = "the tree's order is not the ring's";
			else if (visit->adj_free != entry_gap(t, visit))
				why = "an entry's adj_free is not its gap";
			else
				ring = ring->next;
		}
		n = visit->right;
	}
	if (why == nullptr && !tree_header(t, ring))
		why = "the ring has entries the tree lacks";
	if (why != nullptr) {
		*whyp = why;
		return false;
	}
	return true;
}

bool vm_map_tree_verify(const struct vm_map_tree *t, const char **whyp)
{
	// The ring first: a tree check over a broken ring could run off it.
	u_int n = 0;
	uint64_t low = t->min;
	for (const struct vm_map_entry *e = t->header->next; !tree_header(t, e); e = e->next) {
		if (++n > *t->nentries || e->next->prev != e) {
			*whyp = "the ring is not the map's entries";
			return false;
		}
		if (e->start >= e->end || e->start < low || e->end > t->max) {
			*whyp = "the entries are not sorted, disjoint and inside the map";
			return false;
		}
		low = e->end;
	}
	if (n != *t->nentries) {
		*whyp = "the ring is not the map's entries";
		return false;
	}
	if (!tree_in_order(t, whyp))
		return false;
	// The tree is the ring's entries: each node's max_free right for its
	// children's makes every one its subtree's largest gap.
	for (const struct vm_map_entry *e = t->header->next; !tree_header(t, e); e = e->next)
		if (e->max_free != subtree_max_free(e)) {
			*whyp = "an entry's max_free is not its subtree's largest gap";
			return false;
		}
	return true;
}
