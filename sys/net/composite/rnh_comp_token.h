#ifndef _NET_RNH_COMP_TOKEN_H_
#define _NET_RNH_COMP_TOKEN_H_

// Token lists of composite next hops: one entry per forwarding next hop the
// members reach, with the hardware token the platform gave it in this
// composite and the member it is reached through. The master allocates the
// tokens; a replica takes the master's from the request so that both
// program the same state. Also the dummy token hooks, which use next-hop
// indexes as tokens.
//
// Locks: Giant, like every composite request.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

struct rnh_comp_block;

struct __attribute__((packed)) comp_token_entry {
	uint32_t fwdnh_idx;   // the forwarding next hop reached
	uint32_t tok_idx;     // its token in this composite; 0: cleared by a delta
	uint32_t cont_idx;    // the member it is reached through
};
static_assert(sizeof(struct comp_token_entry) == 12);

// The entries follow the head in one block.
struct comp_token_list {
	uint16_t reserved;
	uint16_t count;
};
static_assert(sizeof(struct comp_token_list) == 4);
inline struct comp_token_entry *ctl_entries(struct comp_token_list *l)
{
	return reinterpret_cast<struct comp_token_entry *>(l + 1);
}
inline const struct comp_token_entry *ctl_entries(const struct comp_token_list *l)
{
	return reinterpret_cast<const struct comp_token_entry *>(l + 1);
}
struct comp_token_list *comp_token_list_alloc(uint32_t count);

// Token-mode bits of the platform.
inline constexpr uint8_t TOKMODE_ENGINE_LIST = 0x04;   // engines get the list
inline constexpr uint8_t TOKMODE_POINTER = 0x08;       // the container word is the member itself
inline constexpr uint8_t TOKMODE_PAIR = 0x10;          // hooks keep their own references

inline constexpr uint32_t WPF_TOKEN_ALLOC_NEW = 0x1;
inline constexpr uint32_t WPF_TOKEN_ANNOUNCE = 0x2;    // answer: announce the composite again

// The platform's token interface. The container is the member next hop in
// pair mode, else null. Registration fills the slots a platform leaves
// empty with no-ops (the token stays the next hop's index) and records in
// `tokens` and `derived` whether it gave member or derived tokens.
struct rnh_comp_token_ops {
	uint8_t mode;
	int (*token_alloc)(struct rnh_t *cnh, struct rnh_t *cont, uint32_t *token, uint32_t *flags);
	int (*token_free)(struct rnh_t *cnh, struct rnh_t *cont, uint32_t token, uint32_t *flags);
	// Derived tokens: passed (the master's, on a replica; on the master
	// only its count counts) and the result as a counted block of 32-bit
	// tokens (M_RTNEXTHOP) that the free hook releases.
	int (*derived_token_alloc)(struct rnh_t *cnh, const uint32_t *passed, uint32_t npassed, struct rnh_comp_block **out);
	int (*derived_token_free)(struct rnh_t *cnh, struct rnh_comp_block *tokens);
	bool tokens;    // set by registration: the platform allocates member tokens
	bool derived;   // set by registration: it allocates derived tokens
};
extern struct rnh_comp_token_ops rnh_comp_token_hooks;
// Null: no platform tokens.
void rnh_comp_token_ops_register(const struct rnh_comp_token_ops *ops);
// Announces a composite again to every ifstate client (a hook asked for it).
void rnh_comp_token_announce(struct rnh_t *nh);

// The token-list item of a request (replica): entries in order.
struct comp_token_item {
	const struct comp_token_entry *entries;
	uint32_t count;
	bool present;
};

extern uint32_t rnh_comp_num_of_tokens;

// The token list of a composite on a platform with tokens: the master's
// from the forwarding next hops the members reach, a replica's from the
// master's item. The old list, when given, lends the tokens that stay (and
// is emptied when the master keeps it whole).
int rnh_comp_build_token_list(struct rnh_t *nh, const struct comp_token_item *item, struct comp_token_list **old);
int rnh_token_list_fill_fwdnh_index(struct rnh_t *nh, uint32_t capacity, struct comp_token_list *list);
int rnh_comp_update_token_list(struct rnh_t *nh, const struct comp_token_item *request, struct comp_token_list **new_list,
    struct comp_token_list **old_list, uint32_t count);
int rnh_token_list_fill_token(struct rnh_t *nh, const struct comp_token_item *request, struct comp_token_list *new_list,
    const struct comp_token_list *old_list, bool positional);
int rnh_comp_create_delta_token_list(const struct comp_token_list *new_list, struct comp_token_list *old_list,
    uint32_t *remaining);
void rnh_comp_token_list_release(struct rnh_t *nh, struct comp_token_list *list, const struct comp_token_list *kept);
int is_diff_token_list(const struct comp_token_item *request, const struct comp_token_list *new_list,
    const struct comp_token_list *old_list);

// Dummy hooks: tokens are next-hop indexes. The dummy keeps a forwarding
// next hop's tokens on its rnh_token_list (network order).
inline constexpr uint32_t DUMMY_TOKENS_MAX = 128;
int dummy_token_init(struct rnh_t *fnh, uint32_t token_len, uint32_t passed);
int dummy_token_alloc(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t *token, uint32_t *flags);
int dummy_token_free(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t token, uint32_t *flags);
int dummy_token_destroy(struct rnh_t *fnh);
int dummy_derived_token_alloc(struct rnh_t *cnh, const uint32_t *passed, uint32_t npassed, struct rnh_comp_block **out);
int dummy_derived_token_free(struct rnh_t *cnh, struct rnh_comp_block *tokens);
int token_alloc_nhidx(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t *token, uint32_t *flags);
int token_release_nhidx(struct rnh_t *cnh, struct rnh_t *fnh, uint32_t token);

#endif
