#ifndef _SYS_HBT_H_
#define _SYS_HBT_H_

// Height-balanced (AVL) tree, intrusive and right-threaded: a node is two
// 32-bit words in the caller's record. The first is the left child with the
// balance sign in its two low bits; the second is the right child, or with
// bit 0 set a thread to the in-order successor (0 for the last node). In-order
// walks need neither parent pointers nor a stack.
#include "sys/sys/types.h"

struct hbt_node {
	uint32_t left;    // left child | sign
	uint32_t right;   // right child, or successor | 1, or 0
};

enum hbt_sign : uint32_t {
	HBT_EQUAL = 0,    // subtrees of equal height
	HBT_PLUS = 1,     // right subtree one higher; also "right"
	HBT_MINUS = 3,    // left subtree one higher; also "left"
};

// Insertion and deletion keep the path from the top in a fixed stack.
inline constexpr int HBT_MAXDEPTH = 32;

// compare(key, node): negative when the key orders before the node's key.
typedef int (*hbt_compare_t)(const void *key, const struct hbt_node *node);

static inline enum hbt_sign hbt_sign(const struct hbt_node *n) { return (enum hbt_sign)(n->left & 3); }
static inline enum hbt_sign hbt_sign_inv(enum hbt_sign s) { return (enum hbt_sign)((4 - s) & 3); }

int hbt_insert(struct hbt_node **tree, struct hbt_node *node, hbt_compare_t compare);
void hbt_delete(struct hbt_node **tree, struct hbt_node *node, hbt_compare_t compare);
struct hbt_node *hbt_lookup(struct hbt_node *top, const void *key, hbt_compare_t compare);
struct hbt_node *hbt_getnext(struct hbt_node *top, const void *key, hbt_compare_t compare);
struct hbt_node *hbt_getnext_or_equal(struct hbt_node *top, const void *key, hbt_compare_t compare);
struct hbt_node *hbt_iterate_next(struct hbt_node *top, struct hbt_node *node);
struct hbt_node *hbt_max_element(struct hbt_node *top);
int hbt_validate(struct hbt_node *node);

// Child links (null when missing; the right one never yields a thread).
struct hbt_node *hbt_left(const struct hbt_node *n);
struct hbt_node *hbt_right(const struct hbt_node *n);

#endif
