#ifndef _NETRTSOCK_RTSOCK_SHARED_BITVECTOR_H_
#define _NETRTSOCK_RTSOCK_SHARED_BITVECTOR_H_

// Shared client masks: every distinct mask is one reference-counted node in
// a tree ordered by contents, so equal masks are stored once. Nodes never
// change once in the tree; a field that needs other contents moves to
// another node. Everything here is guarded by Giant (held by the callers).
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/sys/redblack.h"

struct ifs_client_mask {
	struct redblack_node rb;
	uint64_t *bits;        // ifs_mask_words() words; bit n is bit n%64 of word n/64
	uint32_t refcnt;       // mask fields referring to the node
	uint16_t nbits;        // bits set: the first sort key
};

extern struct redblack_root *client_mask_rb_tree;
extern struct ifs_client_mask *all_zero_shared_bitmask_node;
extern uint32_t rbtree_node_count;

struct redblack_root *kern_rb_root_alloc(void);
void kern_rb_root_free(struct redblack_root *root);
int rts_shared_bitvector_init(void);

// The bit operations return 0, or ENOBUFS when the wanted contents needed a
// node that could not be allocated (the field then keeps its old node).
int ifs_client_bit_set_node(union rts_client_mask *field, uint16_t n);
int ifs_client_bit_clear_node(union rts_client_mask *field, uint16_t n);
int ifs_client_bit_toggle_node(union rts_client_mask *field, uint16_t n);
void ifs_client_bit_clear_all_node(union rts_client_mask *field);
int set_the_mass_client_bit(const uint64_t *bits, union rts_client_mask *field);
struct ifs_client_mask *client_mask_lookup_and_create(const union rts_client_mask *field, uint16_t n,
    const uint64_t *bits, int op);
void client_mask_del_ref(struct ifs_client_mask *node);
struct ifs_client_mask *create_all_zeros_node(void);
int ifs_client_test_all_bit(const union rts_client_mask *field);
int ifs_client_test_bit_node(const union rts_client_mask *field, uint32_t n);
uint16_t calculate_bit_set(const uint64_t *bits);
int memcmp_uin64(const uint64_t *a, const uint64_t *b, uint32_t count);
int rts_shared_bitvector_add_compare(const void *a, const void *b);
int rts_shared_bitvector_set_compare(const void *a, const void *b);
int rts_shared_bitvector_clear_compare(const void *a, const void *b);
uint32_t walk_rbtree_all_nodes(void);

#endif
