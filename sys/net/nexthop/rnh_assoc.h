#ifndef _NET_RNH_ASSOC_H_
#define _NET_RNH_ASSOC_H_

// Associations: an owner (a next hop or a logical unit) keeps, per event
// type, a hash set of parents that are called back when the owner's value
// changes. They are made in two passes: a preparation pass that takes all
// memory, then a commit pass that cannot fail for lack of it.
//
// Locks: none of their own (request path or the delayed-execution process,
// under Giant).
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_ASSOC);

inline constexpr uint32_t ASSOC_EVENT_DERIVED_NHS = 1;
inline constexpr uint32_t ASSOC_EVENT_MEMBER_CHANGE = 2;
inline constexpr uint32_t ASSOC_EVENT_TOKENS = 3;
inline constexpr uint32_t ASSOC_HASH_DEFAULT = 4;
inline constexpr uint32_t ASSOC_HASH_INDIRECT = 1024;
inline constexpr uint32_t ASSOC_MODE_PREP = 0x1;

// (parent, owner, event type, event value)
typedef int (*assoc_callback_t)(void *, void *, uint32_t, uint32_t);

struct assoc_parent_t;

struct assoc_event_t {
	struct assoc_event_t *next;        // the owner's next event
	void *owner;
	uint32_t value;
	uint32_t type;
	uint32_t hash_size;                // a power of two
	struct assoc_parent_t **hash;
};

struct assoc_parent_t {
	struct assoc_parent_t *next;       // same bucket
	void *parent;                      // also the hash key
	assoc_callback_t callback;
	struct assoc_event_t *event;
};

// Buffers the preparation pass takes for the commit pass.
struct assoc_arg_t {
	uint32_t mode;                     // ASSOC_MODE_PREP: preparation pass
	struct assoc_event_t *ev_head, *ev_tail;
	struct assoc_parent_t *par_head, *par_tail;
};

int assoc_attach(struct assoc_event_t **head, void *owner, uint32_t type, void *new_parent, void *old_parent,
    assoc_callback_t callback, int notify_new, int notify_old, struct assoc_event_t **out, struct assoc_arg_t *arg,
    uint32_t hash_size);
struct assoc_event_t *assoc_lookup_event(struct assoc_event_t *const *head, uint32_t type);
struct assoc_parent_t *assoc_lookup_parent(const struct assoc_event_t *ev, const void *parent);
bool assoc_event_empty(const struct assoc_event_t *ev);
uint32_t assoc_parent_hash(const void *key, uint32_t size);
int assoc_add_event(struct assoc_event_t **head, void *owner, uint32_t type, struct assoc_event_t **out,
    uint32_t hash_size, struct assoc_arg_t *arg);
int assoc_add_parent(struct assoc_event_t *ev, void *parent, assoc_callback_t callback, struct assoc_arg_t *arg);
int assoc_delete_event(struct assoc_event_t **head, uint32_t type);
int assoc_delete_parent(struct assoc_event_t *ev, const void *parent);
void assoc_delete_event_all(struct assoc_event_t **head);
int assoc_callback(struct assoc_event_t *const *head, uint32_t type);
void assoc_arg_free(struct assoc_arg_t *arg);

// Token counts of next hops: a unicast next hop on a device with a port
// type takes one; a list or composite the sum over its members, where a
// member that counts its own (event 3) gives that count.
struct rnh_t;
uint32_t rnh_unicast_find_token_num(const struct rnh_t *nh);
int rnh_find_token_num(struct rnh_t *nh, uint32_t *out);

// The platform's part in the counts and the composites' queues. Empty
// slots: the platform counts no derived next hops, keeps no token lists;
// registration fills an empty count with one that counts none and records
// in `derived_counts` whether the platform gave its own.
struct rnh_assoc_ops {
	int token_lists;              // composites of the chain function keep token lists
	int unicast_tokens;           // unicast next hops count their own tokens
	int derived_by_property;      // multicast composites may ask for derived next hops
	int has_token_table;          // the platform's token methods exist
	int container_tokens;         // next hops on container units count container tokens
	int container_token_release;  // a member family's going gives its links' tokens back
	int (*num_derived_nhs)(struct rnh_t *, uint32_t *out);
	bool derived_counts;          // set by registration
};
extern struct rnh_assoc_ops rnh_assoc_hooks;
void rnh_assoc_ops_register(const struct rnh_assoc_ops *ops);

// The associations of a next hop and its members: each member takes its
// immediate parent on its event (3 tokens, 1 derived next hops); *count
// receives the top's count. Termination removes the parents down the chain.
bool rnh_is_token_list_assoc_needed(struct rnh_t *nh);
int rnh_token_list_assoc_create(struct rnh_t *nh, uint32_t *count);
int rnh_token_list_assoc_terminate(struct rnh_t *nh);
int rnh_token_list_callback(void *parent, void *owner, uint32_t type, uint32_t value);
bool rnh_is_derived_nhs_assoc_needed(struct rnh_t *nh);
int rnh_derived_nhs_assoc_create(struct rnh_t *nh, uint32_t *count);
int rnh_derived_nhs_assoc_terminate(struct rnh_t *nh);
int rnh_derived_nhs_callback(void *parent, void *owner, uint32_t type, uint32_t value);
int rnh_find_num_derived_nhs(struct rnh_t *nh, uint32_t *out);
int rnh_derived_nhs_find_max(struct rnh_t *nh, uint32_t *out);
int rnh_comp_update_derived_nhs_for_event(struct rnh_t *nh);
// A detached unicast next hop leaves its aggregate's member-change event.
int rnh_assoc_terminate_on_rnh_detach(struct rnh_t *nh);
// An aggregate's member links changed: its member-change parents recount.
struct ifl_t;
void ifl_assoc_member_change(struct ifl_t *agg);

#endif
