#ifndef _NET_IFLIST_H_
#define _NET_IFLIST_H_

// Interface lists: sorted sets of unit indexes that routes and next hops
// name as a whole. Lists of one kind with the same members are shared
// (one more reference), each shared list has an index in its kind's
// table, and a list holds a reference on every member unit index so that
// the index is not handed to another unit while the list lives.
#include "sys/net/tree/itable.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct mbuf;

MALLOC_DECLARE(M_IFLIST);

inline constexpr uint16_t IFLT_KINDS = 6;        // shared and indexed: 0 to 5
inline constexpr uint16_t IFLT_PRIVATE = 6;      // neither shared nor indexed
inline constexpr uint16_t IFLT_RPF = 1;          // RPF lists of routes
inline constexpr uint16_t IFLT_FRR_FIRST = 7;    // fast-reroute lists: 7 to 10
inline constexpr uint16_t IFLT_FRR_LAST = 10;

struct iflist_frr_elem {
	uint32_t ifl_index;
	uint32_t word;                 // carried unchanged
	uint32_t outer_label;
	uint32_t inner_label;
	uint16_t weight;
	uint16_t flags;
};
static_assert(sizeof(struct iflist_frr_elem) == 20);

struct iflist {
	struct iflist *left, *right;   // the kind's lists, in member order
	uint32_t *sub;                 // count, then members whose device has port type 0; null none
	uint32_t test_mask;
	uint32_t test_pos;
	uint32_t refcount;
	uint32_t index;
	uint16_t count;
	uint16_t kind;
	struct iflist_frr_elem *elems;     // a fast-reroute list's elements (then no members)
	uint32_t members[];                // count members, ascending, no duplicates
};

// The next-hop side of a kind's list indexes: whether a next hop still
// uses an index, and the identifier of the interface-list next hop of an
// RPF list. Empty slots are filled with the defaults: none uses it, no
// identifier.
struct iflist_nh_ops {
	bool (*index_in_use)(uint16_t kind, uint32_t index);
	uint32_t (*rpf_nh_id)(uint32_t index);
};
extern struct iflist_nh_ops iflist_nh_hooks;
void iflist_nh_ops_register(const struct iflist_nh_ops *ops);
// Releases a list index of its kind's table: only marked invalid while a
// next hop of the kind's owner still uses it (the multicast next hops for
// kinds 0, 2 and 5, the interface-list next hops for 1, 3 and 4), so that
// it is not handed out again. Any other kind is fatal.
void iflist_table_index_free(uint16_t kind, uint32_t index);

// Members from the plain array (len members) or from the chain at *off
// (len bytes); requested index 0 allocates one.
int iflt_find(struct mbuf *m, const uint32_t *array, uint32_t len, const uint32_t *off, uint16_t kind,
    struct iflist **out, uint32_t index);
void iflt_free(struct iflist *l, uint16_t kind);
// Whether the forwarding engines take a list message of n units (the
// engine download sets the check; without one any).
extern int (*iflt_engines_check)(uint32_t n);
bool iflt_engines_take(uint32_t n);
// Drops a holder's list of any kind: shared lists lose one reference,
// private and fast-reroute lists are freed.
void iflt_release(struct iflist *l);
int iflt_rpf_ifindex_get(uint32_t ifl_index, uint32_t *list_index, uint32_t *nh_id);
int iflt_alloc_frr_list(const struct iflist_frr_elem *elems, uint16_t kind, uint32_t count, struct iflist **out);
void iflt_print_rpf_element(const struct iflist_frr_elem *e);
int iflist_cmp(const void *a, const void *b, bool *equal);
// Holds on a unit index in the index manager: a held index is not handed
// to another unit; the last release of an index whose unit went frees it
// (unless free_unowned is false). A hold is taken only on an index that
// has a unit: 0, -1 when it has none, else the table's errno.
int ifl_index_ref(uint32_t idx);
void ifl_index_unref(uint32_t idx, bool free_unowned = true);
uint32_t ifl_index_refs(uint32_t idx);
// The list of a kind's table by its index, or null.
struct iflist *iflt_lookup(uint16_t kind, uint32_t index);

#endif
