#ifndef _SYS_REDBLACK_H_
#define _SYS_REDBLACK_H_

// Intrusive red-black tree. The caller embeds a redblack_node at the start
// of its record and says where the key lies behind it; the library never
// allocates nodes and never copies keys.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

inline constexpr uint8_t REDBLACK_BLACK = 0;
inline constexpr uint8_t REDBLACK_RED = 1;

struct redblack_node {
	struct redblack_node *left;     // or the root's sentinel
	struct redblack_node *right;
	struct redblack_node *parent;   // null for the top node and outside a tree
	uint8_t colour;
	// the caller's record data follows
};

struct redblack_root {
	struct redblack_node *top;      // the sentinel when empty
	struct redblack_node sentinel;  // every missing child; black
	uint8_t key_offset;             // key position behind the node (or behind the pointer there)
	uint8_t indirect;               // the word behind the node points at the key
	uint8_t duplicates;             // equal keys may be inserted
};

typedef int (*redblack_compare_t)(const void *a, const void *b);
typedef int (*redblack_walk_t)(struct redblack_node *node, void *arg);
typedef void (*redblack_release_t)(struct redblack_node *node);
typedef void (*redblack_printer_t)(void *arg, struct redblack_node *node, int depth);
typedef struct redblack_root *(*redblack_root_alloc_t)(void);
typedef void (*redblack_root_free_t)(struct redblack_root *root);

// Memory of the interface-state records (roots allocated by default).
MALLOC_DECLARE(M_IFSTATE);

void talvo_redblack_set_allocator(redblack_root_alloc_t allocate, redblack_root_free_t release);
struct redblack_root *talvo_redblack_root_init(struct redblack_root *root, int indirect,
    uint8_t key_offset, int duplicates);
void talvo_redblack_root_delete(struct redblack_root *root);
void talvo_redblack_node_init(struct redblack_root *root, struct redblack_node *node);
int talvo_redblack_node_in_tree(struct redblack_root *root, struct redblack_node *node);
int talvo_redblack_add(struct redblack_root *root, struct redblack_node *node, redblack_compare_t compare);
int talvo_redblack_delete(struct redblack_root *root, struct redblack_node *node);
struct redblack_node *talvo_redblack_get(struct redblack_root *root, const void *key,
    redblack_compare_t compare);
struct redblack_node *talvo_redblack_get_leq(struct redblack_root *root, const void *key,
    redblack_compare_t compare);
struct redblack_node *talvo_redblack_getnext(struct redblack_root *root, const void *key, int flag,
    redblack_compare_t compare);
struct redblack_node *talvo_redblack_find_next(struct redblack_root *root, struct redblack_node *node);
struct redblack_node *talvo_redblack_find_prev(struct redblack_root *root, struct redblack_node *node);
int talvo_redblack_walk(struct redblack_root *root, redblack_walk_t fn, void *arg);
int talvo_redblack_walk_backwards(struct redblack_root *root, redblack_walk_t fn, void *arg);
void talvo_redblack_free(struct redblack_root *root, redblack_release_t release);
void talvo_redblack_dump(void *arg, struct redblack_root *root, redblack_printer_t printer, int depth);

// The key of a node of this tree.
const void *talvo_redblack_key(const struct redblack_root *root, const struct redblack_node *node);

#endif
