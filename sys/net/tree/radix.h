#ifndef _NET_RADIX_H_
#define _NET_RADIX_H_

// Radix tree of prefixes with instances. Entries (radix_node) are embedded
// in their owners; inner nodes are the tree's own. One prefix may be stored
// several times under different instance numbers, chained by ascending
// instance; only the chain's head is linked into the tree.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct radix_inode;

struct radix_node {
	uint16_t rn_length;             // prefix length in bits
	uint16_t rn_instance;
	struct radix_node *rn_next;     // same prefix, next larger instance
	struct radix_inode *rn_parent;  // inner node holding the chain
	// the key (or a pointer to it) follows
};

// Inner node flags.
inline constexpr uint16_t RADIX_ATTACH = 0x01;        // carries an attached entry
inline constexpr uint16_t RADIX_LEFT_ENTRY = 0x02;    // left child is an entry
inline constexpr uint16_t RADIX_LEFT_ATTACH = 0x04;   // left slot holds the attachment
inline constexpr uint16_t RADIX_RIGHT_ENTRY = 0x08;
inline constexpr uint16_t RADIX_RIGHT_ATTACH = 0x10;

struct radix_inode {
	struct radix_inode *ri_parent;
	void *ri_left;                  // inner node or entry (flags say which)
	void *ri_right;
	uint16_t ri_bit;                // bit tested
	uint16_t ri_flags;
};

struct radix_inode_attach {
	struct radix_inode ri_node;
	struct radix_node *ri_attached; // prefix of length ri_bit
};

struct radix_root {
	void *rr_top;                   // inner node, or the single entry
	uint16_t rr_key_is_ptr;
	uint16_t rr_key_offset;
	uint32_t rr_entries;
	uint32_t rr_inodes;
	uint32_t rr_attach_inodes;
	struct radix_inode *rr_spare;
	struct radix_inode_attach *rr_spare_attach;
};

MALLOC_DECLARE(M_RNODE);

// Owner record from an embedded entry.
#define RADIXNODE_TO_STRUCT(procname, structname, fieldname)                  \
	static inline structname *procname(struct radix_node *ptr)             \
	{                                                                      \
		return ptr ? (structname *)((char *)ptr -                      \
		    __builtin_offsetof(structname, fieldname)) : nullptr;      \
	}

struct radix_root *radix_init_root(struct radix_root *root, int key_is_ptr, uint16_t key_offset);
void radix_delete_root(struct radix_root *root);
int radix_mem_alloc(struct radix_root *root, int flags);
void radix_mem_free(struct radix_root *root);
void radix_node_init(struct radix_node *node, uint16_t length, uint16_t instance);
int radix_add(struct radix_root *root, struct radix_node *node);
void radix_delete(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_get(struct radix_root *root, uint16_t length, const void *key);
struct radix_node *radix_get_instance(struct radix_root *root, uint16_t length, const void *key,
    uint16_t instance);
struct radix_node *radix_lookup(struct radix_root *root, const void *key);
struct radix_node *radix_match(struct radix_root *root, uint16_t length, const void *key);
struct radix_node *radix_match_instance(struct radix_root *root, uint16_t length, const void *key,
    uint16_t instance);
struct radix_node *radix_find_next(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_find_next_instance(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_find_prev(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_find_prev_instance(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_getnext(struct radix_root *root, uint16_t length, const void *key);
struct radix_node *radix_getnext_instance(struct radix_root *root, uint16_t length, const void *key,
    uint16_t instance);
struct radix_node *radix_find_parent(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_find_parent_instance(struct radix_root *root, struct radix_node *node,
    uint16_t instance);
struct radix_node *radix_subtree_match(struct radix_root *root, uint16_t length, const void *key);
struct radix_node *radix_subtree_first(struct radix_root *root, struct radix_node *node);
struct radix_node *radix_subtree_next(struct radix_root *root, struct radix_node *node, uint16_t length);
struct radix_node *radix_subtree_prune(struct radix_root *root, struct radix_node *node, uint16_t length);

// The key bytes of an entry of this tree.
const uint8_t *radix_key(const struct radix_root *root, const struct radix_node *node);

#endif
