#ifndef _NET_PATRICIA_H_
#define _NET_PATRICIA_H_

// Patricia tree: an intrusive index over fixed-length byte keys. The owner
// embeds a patnode; the tree only links nodes, it never allocates them.
//
// Bit positions are (byte index << 8) | (~bit mask & 0xff), so they grow with
// the bit's place in the key; a key length of n bytes is ((n - 1) << 8) | 0xff.
#include "sys/sys/types.h"

inline constexpr uint32_t PAT_NOBIT = 0;
inline constexpr uint32_t PAT_MAXKEY = 256;        // plain tree
inline constexpr uint32_t PAT_MAXKEY_EXT = 2048;   // extended tree

struct patnode {
	uint16_t length;          // key length in position form; 0: unset
	uint16_t bit;             // bit tested as an inner node
	struct patnode *left;     // bit clear
	struct patnode *right;    // bit set
	// the key (or a pointer to it) follows
};

struct patnode_ext {
	uint32_t length;
	uint32_t bit;
	struct patnode_ext *left;
	struct patnode_ext *right;
};

struct patroot {
	struct patnode *root;     // top node (a patnode_ext in an extended tree)
	uint16_t key_bytes;       // default key length
	uint8_t key_offset;       // key position behind the node's fixed fields
	uint8_t key_is_ptr;       // the word behind the node points at the key
};

// Owner record from an embedded node: PATNODE_TO_STRUCT(fn, struct foo, node)
// defines  struct foo *fn(struct patnode *).
#define PATNODE_TO_STRUCT(procname, structname, fieldname)                    \
	static inline structname *procname(struct patnode *ptr)                \
	{                                                                      \
		return ptr ? (structname *)((char *)ptr -                      \
		    __builtin_offsetof(structname, fieldname)) : nullptr;      \
	}

static inline bool patricia_isempty(const struct patroot *root) { return root->root == nullptr; }

struct patroot *patricia_root_init(struct patroot *root, bool key_is_ptr, uint16_t klen, uint8_t offset);
void patricia_root_delete(struct patroot *root);
void patricia_node_init_length(struct patnode *node, uint16_t key_bytes);
bool patricia_add(struct patroot *root, struct patnode *node);
bool patricia_delete(struct patroot *root, struct patnode *node);
struct patnode *patricia_get(struct patroot *root, uint16_t klen, const void *key);
struct patnode *patricia_getnext(struct patroot *root, uint16_t klen, const void *key, bool eq);
struct patnode *patricia_find_next(struct patroot *root, struct patnode *node);
struct patnode *patricia_find_prev(struct patroot *root, struct patnode *node);
struct patnode *patricia_subtree_match(struct patroot *root, uint16_t prefix_bits, const void *prefix);
struct patnode *patricia_subtree_next(struct patroot *root, struct patnode *node, uint16_t prefix_bits);
struct patnode *patricia_name_match(struct patroot *root, uint16_t nlen, const void *name);
bool patricia_node_in_tree(const struct patnode *node);

struct patroot *patricia_root_init_ext(struct patroot *root, bool key_is_ptr, uint32_t klen, uint8_t offset);
void patricia_root_delete_ext(struct patroot *root);
void patricia_node_init_length_ext(struct patnode_ext *node, uint32_t key_bytes);
bool patricia_add_ext(struct patroot *root, struct patnode_ext *node);
bool patricia_delete_ext(struct patroot *root, struct patnode_ext *node);
struct patnode_ext *patricia_get_ext(struct patroot *root, uint32_t klen, const void *key);
struct patnode_ext *patricia_getnext_ext(struct patroot *root, uint32_t klen, const void *key, bool eq);

// The key bytes of a node of this tree.
const uint8_t *patricia_key(const struct patroot *root, const struct patnode *node);

#endif
