#ifndef _NET_RNH_COMP_PENDING_H_
#define _NET_RNH_COMP_PENDING_H_

// The composite pending list, derived updates and the delayed release of
// a changed composite's old parts.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/taskqueue.h"
#include "sys/sys/types.h"

struct rnh_comp_block;
struct comp_token_list;

// Composites linked through comp_next and comp_prev of their composite
// part; a member carries RNHKF_COMP_PENDING.
struct rnh_comp_pending_list {
	struct rnh_t *head, *tail;
	uint32_t count;
};
extern struct rnh_comp_pending_list rnh_comp_pending_list;

int rnh_comp_list_add(struct rnh_comp_pending_list *list, struct rnh_t *nh);
int rnh_comp_list_remove(struct rnh_comp_pending_list *list, struct rnh_t *nh);
int rnh_comp_pending_list_add(struct rnh_t *nh);
int rnh_comp_pending_list_remove(struct rnh_t *nh);
void rnh_comp_drain_pending_list(void);
void rnh_comp_handle_pending_list(void);
int rnh_comp_update_derived_nhs(struct rnh_t *nh, uint32_t max);

// The derived next hops (and, with the platform's hook, derived tokens)
// made anew for a composite whose derived list is null or, on a replica,
// the master's list just copied from its request. The master asks for
// max; a replica passes the master's derived tokens. The old list and
// tokens are the caller's, kept in *was until the clients have read the
// change, or put back by rnh_comp_rederive_undo. *failed says which step
// failed: 1 the derived next hops, 2 the derived tokens.
struct rnh_comp_rederived {
	struct rnh_comp_block *old_list, *old_tokens;
	bool tokens;   // the derived tokens were redone
};
int rnh_comp_rederive(struct rnh_t *nh, uint32_t max, const uint32_t *master_tokens, uint32_t nmaster_tokens,
    struct rnh_comp_rederived *was, int *failed);
void rnh_comp_rederive_undo(struct rnh_t *nh, const struct rnh_comp_rederived *was);
// The platform's token work for a changed composite (null: none).
extern int (*rnh_comp_platform_change_fn)(void *req, struct rnh_t *nh);
// The forwarding-engine layer's derived next-hop allocation (op 1 add, 2
// update): it makes or references the composite's derived next hops, each
// then held once by the composite, and leaves the derived list installed
// or cleared; *present says which. master_list is the list the master's
// request carried (null on the master's own work). Null: no composite has
// derived next hops.
extern int (*rnh_comp_derived_alloc_fn)(int op, struct rnh_t *nh, const struct rnh_comp_block *master_list,
    int *present, uint32_t minimum);
// The platform's own derived-allocation method (null by default); the
// allocation above hands every composite to it when set.
extern int (*wpf_derived_nh_alloc)(int op, struct rnh_t *nh, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
// Frees a derived list the composite holds no references through (the
// copy of a request's item) and clears it.
void rnh_comp_derived_list_clear(struct rnh_t *nh);

// The old parts of one change; at least one is present. The composite is
// held while the record waits.
struct rnhc_substr {
	struct rnh_comp_block *rnhc_deriv_list;
	struct rnh_comp_block *rnhc_nh_list;
	struct comp_token_list *rnhc_token_list;
	struct rnh_t *rnhc_nh;
	struct rnh_comp_block *rnhc_deriv_tokens;
	struct task rnhc_task;   // drops the composite outside the chain's walk
	bool rnhc_members_held;  // the token entries' members hold a reference each
};

struct rnhc_stats {
	uint32_t requested;   // delayed releases
	uint32_t unqueued;    // released at once: no ifstate record to wait on
	uint32_t completed;
};
extern struct rnhc_stats rnhc_stats;

int rnh_comp_delay_unref(struct rnh_t *nh, int op, struct rnh_comp_block *old_derived, struct rnh_comp_block *old_nh_list,
    struct comp_token_list *old_token_list, struct rnh_comp_block *old_derived_tokens);
int rnh_comp_delay_unref_token(struct rnh_t *nh, struct comp_token_list *old);
void rnh_comp_substruct_free(struct rnhc_substr *rec);
// Hangs the record behind the composite's ifstate record, to be released
// (rnh_comp_substruct_free) once every client has consumed it: 0, or an
// errno when there is no record to wait on. The routing socket sets it.
extern int (*rnh_comp_substruct_request)(struct rnh_t *nh, struct rnhc_substr *rec, int op);

#endif
