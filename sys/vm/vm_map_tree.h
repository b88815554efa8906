#ifndef _VM_VM_MAP_TREE_H_
#define _VM_VM_MAP_TREE_H_

// The entries of an address map, user or kernel, as a sorted ring closed by
// the map's header and a splay tree by address whose nodes carry the free
// space after each entry (adj_free) and the largest such space in their
// subtree (max_free): lookups and the search for a hole need not walk the
// ring, and recently used entries stay near the root.
//
// A map hands its parts over as a vm_map_tree built on the caller's stack;
// the map's lock covers every call.
#include "sys/types.h"
#include "sys/vm/vm_map.h"

struct vm_map_tree {
	struct vm_map_entry *header;     // the ring's head, never in the tree
	struct vm_map_entry **root;      // null when the map is empty
	u_int *nentries;
	uint64_t min, max;               // the map's range; the last entry's free space runs to max
};

// Top-down splay for va: the new root is the entry holding va, else the
// last one visited (the entry ending at or before va or the one after it).
struct vm_map_entry *vm_map_entry_splay(uint64_t va, struct vm_map_entry *root);
// Whether an entry holds va; *ep is that entry, else the one before va
// (the header when none is).
bool vm_map_tree_lookup(const struct vm_map_tree *t, uint64_t va, struct vm_map_entry **ep);
// Links e, whose range lies in the hole after `after`, into ring and tree.
void vm_map_entry_link(const struct vm_map_tree *t, struct vm_map_entry *after, struct vm_map_entry *e);
void vm_map_entry_unlink(const struct vm_map_tree *t, struct vm_map_entry *e);
// e's free space after a change of its end or of its next entry's start.
void vm_map_entry_resize_free(const struct vm_map_tree *t, struct vm_map_entry *e);
// First fit of length bytes at or above start (not below the map's min):
// 0 and *addrp, 1 when there is none.
int vm_map_tree_findspace(const struct vm_map_tree *t, uint64_t start, uint64_t length, uint64_t *addrp);
// Whether the tree holds the ring's entries in order, sorted, disjoint and
// inside the map, with every adj_free and max_free right; on a mismatch
// *whyp names it. Changes nothing.
bool vm_map_tree_verify(const struct vm_map_tree *t, const char **whyp);

#endif
