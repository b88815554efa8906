// Composites kept consistent while their parts change: the pending list of
// composites whose derived next hops must be redone once this engine is
// master, derived updates, and the delayed release that holds a changed
// composite's old lists until every ifstate client has consumed the change.
//
// Runs under Giant (the drain takes it itself).
#include "sys/net/composite/rnh_comp_pending.h"

#include "sys/net/composite/rnh_comp.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_token.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/sched.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct rnh_comp_pending_list rnh_comp_pending_list;
int (*rnh_comp_substruct_request)(struct rnh_t *nh, struct rnhc_substr *rec, int op);
int (*rnh_comp_derived_alloc_fn)(int op, struct rnh_t *nh, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int (*wpf_derived_nh_alloc)(int op, struct rnh_t *nh, const struct rnh_comp_block *master_list, int *present,
    uint32_t minimum);
int (*rnh_comp_platform_change_fn)(void *req, struct rnh_t *nh);
struct rnhc_stats rnhc_stats;

namespace {

void release_parts(struct rnhc_substr *r);
void drop_composite(void *arg, int);

constexpr int DRAIN_REST_AFTER = 100;   // ticks
constexpr int DRAIN_REST = 50;

bool is_comp(const struct rnh_t *nh) { return nh != nullptr && nh->rnh_type == RNH_COMPOSITE; }
struct rnh_comp_base *base(struct rnh_t *nh) { return rnh_comp_get_variable_loc_start(nh); }

void log_ids(const char *head, const struct rnh_comp_block *l)
{
	if (l == nullptr)
		return;
	log(LOG_DEBUG, "%s", head);
	for (uint32_t i = 0; i < l->count; i++)
		log(LOG_DEBUG, "%u, ", rnh_comp_ids(l)[i]);
	log(LOG_DEBUG, "\n");
}

void release_ids(struct rnh_comp_block *l)
{
	if (l == nullptr)
		return;
	if (nh_comp_subnh_ref(0, nullptr, l->count, rnh_comp_ids(l)) != 0)
		panic("Assertion %s failed!", "!error");
	free(l, M_RTNEXTHOP);
}

// The checks both list operations start with, each logged.
bool list_args_ok(const struct rnh_comp_pending_list *list, const struct rnh_t *nh, const char *fn, const char *no_list)
{
	if (list == nullptr) {
		log(LOG_ERR, no_list, fn);
		return false;
	}
	if (nh == nullptr) {
		log(LOG_ERR, "%s: rnh is null\n", fn);
		return false;
	}
	if (!is_comp(nh)) {
		log(LOG_ERR, "%s: rnh is not composite: %d\n", fn, nh->rnh_type);
		return false;
	}
	return true;
}

bool pointer_pairs()
{
	constexpr uint8_t both = TOKMODE_PAIR | TOKMODE_POINTER;
	return (rnh_comp_token_hooks.mode & both) == both;
}

void hold_token_members(const struct comp_token_list *t)
{
	const struct comp_token_entry *e = ctl_entries(t);
	for (uint32_t i = 0; i < t->count; i++) {
		auto *m = e[i].tok_idx != 0 ? static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].cont_idx)) : nullptr;
		if (m != nullptr)
			rnh_ref_take(m);
	}
}

} // namespace

int rnh_comp_list_add(struct rnh_comp_pending_list *list, struct rnh_t *nh)
{
	const char *fn = "rnh_comp_list_add";
	if (!list_args_ok(list, nh, fn, "%s: list head is null\n"))
		return EINVAL;
	struct rnh_comp_base *b = base(nh);
	if (b->comp_next != nullptr || list->tail == nh) {
		log(LOG_ERR, "%s: rnh is already in a list\n", fn);
		return EINVAL;
	}
	if (b->comp_prev != nullptr) {
		log(LOG_ERR, "%s: rnh's comp_prev is not null\n", fn);
		return EINVAL;
	}
	if (list->tail != nullptr) {
		if (!is_comp(list->tail)) {
			log(LOG_ERR, "%s: tail rnh is not composite: %d\n", fn, list->tail->rnh_type);
			return EINVAL;
		}
		base(list->tail)->comp_next = nh;
		b->comp_prev = list->tail;
		list->tail = nh;
	} else {
		if (list->head != nullptr) {
			log(LOG_ERR, "%s: head is not null while tail is null\n", fn);
			return EINVAL;
		}
		if (list->count != 0) {
			log(LOG_ERR, "%s: incorrect count: %d\n", fn, (int)list->count);
			return EINVAL;
		}
		list->head = list->tail = nh;
	}
	list->count++;
	return 0;
}

int rnh_comp_list_remove(struct rnh_comp_pending_list *list, struct rnh_t *nh)
{
	const char *fn = "rnh_comp_list_remove";
	if (!list_args_ok(list, nh, fn, "%s: list is null\n"))
		return EINVAL;
	struct rnh_comp_base *b = base(nh);
	struct rnh_t *next = b->comp_next, *prev = b->comp_prev;
	if (next != nullptr && !is_comp(next)) {
		log(LOG_ERR, "%s: next rnh is not composite: %d\n", fn, next->rnh_type);
		return EINVAL;
	}
	if (list->head == nh) {
		list->head = next;
		if (next == nullptr) {
			if (list->tail != nh) {
				log(LOG_ERR, "%s: tail not point at the only element\n", fn);
				return EINVAL;
			}
			list->tail = nullptr;
			if (list->count != 1)
				log(LOG_ERR, "%s: incorrect count: %d\n", fn, (int)list->count);
		} else {
			base(next)->comp_prev = nullptr;
		}
	} else {
		if (prev == nullptr) {
			log(LOG_ERR, next != nullptr ? "%s: no prev rnh\n" : "%s: not in the list\n", fn);
			return EINVAL;
		}
		if (!is_comp(prev)) {
			log(LOG_ERR, "%s: prev rnh is not composite: %d\n", fn, prev->rnh_type);
			return EINVAL;
		}
		base(prev)->comp_next = next;
		if (next != nullptr) {
			base(next)->comp_prev = prev;
		} else {
			if (list->tail != nh)
				log(LOG_ERR, "%s: incorrect tail\n", fn);
			list->tail = prev;
		}
	}
	b->comp_next = b->comp_prev = nullptr;
	if (list->count > 0)
		list->count--;
	return 0;
}

int rnh_comp_pending_list_add(struct rnh_t *nh)
{
	int error = rnh_comp_list_add(&rnh_comp_pending_list, nh);
	if (error == 0)
		nh->rnh_kflags |= RNHKF_COMP_PENDING;
	return error;
}

int rnh_comp_pending_list_remove(struct rnh_t *nh)
{
	int error = rnh_comp_list_remove(&rnh_comp_pending_list, nh);
	if (error == 0)
		nh->rnh_kflags &= ~RNHKF_COMP_PENDING;
	return error;
}

int rnh_comp_update_derived_nhs(struct rnh_t *nh, uint32_t max)
{
	if (!is_comp(nh))
		return EINVAL;
	if (rnh_is_composition_mcast(nh)) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "invoking MBB on composite nh %d\n", (int)nh->rnh_index);
		// The master redoes its make-before-break cycle at once; a
		// replica waits until it is master.
		if (!rnh_is_replicated()) {
			rnh_mc_comp_change(nh);
			return 0;
		}
		if (nh->rnh_kflags & (RNHKF_COMP_PENDING | RNHKF_MC_COMP_EXEMPT))
			return 0;
		int error = rnh_comp_pending_list_add(nh);
		if (error != 0)
			log(LOG_ERR, "%s: pending list add failed for rnh %d\n", "rnh_comp_update_derived_nhs", (int)nh->rnh_index);
		return error;
	}
	struct rnh_comp_base *b = base(nh);
	if (rnh_comp_derived_alloc_fn == nullptr)
		return 0;
	struct rnh_comp_rederived was = {b->rnh_comp_derived_nh_list, b->rnh_comp_derived_tokens, false};
	// The old list stays held until the clients have read the new one.
	b->rnh_comp_derived_nh_list = nullptr;
	int failed = 0;
	int error = rnh_comp_rederive(nh, max, nullptr, 0, &was, &failed);
	if (error != 0) {
		log(LOG_ERR, failed == 2 ? "%s: wpf_derived_token_alloc failed: %d\n" : "%s: rnh_comp_alloc_derived_nh failed: %d\n",
		    "rnh_comp_update_derived_nhs", error);
		return error;
	}
	if (was.old_list != nullptr || b->rnh_comp_derived_nh_list != nullptr || was.tokens)
		rnh_selective_change(nh, ifstate_all_clients_mask);
	struct rnh_comp_block *old_tokens = was.tokens ? was.old_tokens : nullptr;
	if ((was.old_list != nullptr || old_tokens != nullptr) &&
	    rnh_comp_delay_unref(nh, 2, was.old_list, nullptr, nullptr, old_tokens) != 0)
		panic("Assertion %s failed!", "!error");
	return 0;
}

int rnh_comp_rederive(struct rnh_t *nh, uint32_t max, const uint32_t *master_tokens, uint32_t nmaster_tokens,
    struct rnh_comp_rederived *was, int *failed)
{
	struct rnh_comp_base *b = base(nh);
	was->tokens = false;
	*failed = 0;
	bool rep = rnh_is_replicated();
	// Without the platform's allocation there are none: a replica's copy
	// of the master's list is not held, so it goes.
	if (rnh_comp_derived_alloc_fn == nullptr) {
		if (rep)
			rnh_comp_derived_list_clear(nh);
		return 0;
	}
	const struct rnh_comp_block *master = rep ? b->rnh_comp_derived_nh_list : nullptr;
	int present = 0;
	int error = rnh_comp_derived_alloc_fn(RNH_OP_CHANGE, nh, master, &present, max);
	if (error != 0) {
		// A failed allocation holds none; the master's copy is not held.
		if (b->rnh_comp_derived_nh_list != nullptr && b->rnh_comp_derived_nh_list == master)
			rnh_comp_derived_list_clear(nh);
		b->rnh_comp_derived_nh_list = was->old_list;
		*failed = 1;
		return error;
	}
	struct rnh_comp_block *fresh = b->rnh_comp_derived_nh_list;
	if ((present != 0) != (fresh != nullptr))
		panic("Assertion %s failed!", "(!derived_nh_required && !rnh_comp_base->rnh_comp_derived_nh_list) || "
		      "(derived_nh_required && rnh_comp_base->rnh_comp_derived_nh_list)");
	if (rnh_comp_token_hooks.derived) {
		struct rnh_comp_block *t = nullptr;
		error = rep ? rnh_comp_token_hooks.derived_token_alloc(nh, master_tokens, nmaster_tokens, &t)
			    : rnh_comp_token_hooks.derived_token_alloc(nh, nullptr, max, &t);
		if (error != 0) {
			if (fresh != nullptr)
				release_ids(fresh);
			b->rnh_comp_derived_nh_list = was->old_list;
			*failed = 2;
			return error;
		}
		b->rnh_comp_derived_tokens = t;
		was->tokens = true;
	}
	rnh_comp_parents_adjust(fresh, 1);
	rnh_comp_parents_adjust(was->old_list, -1);
	return 0;
}

void rnh_comp_rederive_undo(struct rnh_t *nh, const struct rnh_comp_rederived *was)
{
	struct rnh_comp_base *b = base(nh);
	struct rnh_comp_block *fresh = b->rnh_comp_derived_nh_list;
	if (fresh == was->old_list && !was->tokens)
		return;
	rnh_comp_parents_adjust(fresh, -1);
	rnh_comp_parents_adjust(was->old_list, 1);
	if (fresh != was->old_list)
		release_ids(fresh);
	b->rnh_comp_derived_nh_list = was->old_list;
	if (was->tokens) {
		if (struct rnh_comp_block *t = b->rnh_comp_derived_tokens; t != nullptr && t != was->old_tokens &&
		    rnh_comp_token_hooks.derived_token_free(nh, t) != 0)
			log(LOG_ERR, "%s: wpf_derived_token_free failed\n", "rnh_comp_request");
		b->rnh_comp_derived_tokens = was->old_tokens;
	}
}

void rnh_comp_drain_pending_list(void)
{
	mtx_lock(&Giant);
	int start = ticks;
	while (rnh_is_global_master() && rnh_comp_pending_list.head != nullptr) {
		struct rnh_t *nh = rnh_comp_pending_list.head;
		int error = rnh_comp_pending_list_remove(nh);
		if (error != 0) {
			log(LOG_ERR, "%s: rnh_comp_pending_list_remove failed: %d\n", "rnh_comp_drain_pending_list", error);
			break;
		}
		rnh_comp_queue_remove(&derived_comp_queue, nh);
		// A multicast composite the replica queued is replaced now.
		struct rnh_mc_comp_part *m = rnh_mc_comp_of(nh);
		if (m != nullptr && !(m->state & MCC_STANDBY))
			rnh_mc_comp_change(nh);
		if (!rnh_is_composition_mcast(nh) && (nh->rnh_kflags & RNHKF_DERIVED_ASSOC) &&
		    (error = rnh_comp_update_derived_nhs(nh, rnh_comp_get_derived_num_nhs(nh))) != 0)
			log(LOG_ERR, "%s: rnh_comp_update_derived_nh failed: %d\n", "rnh_comp_drain_pending_list", error);
		// A caller that already held Giant keeps it: no rest then.
		if (ticks - start >= DRAIN_REST_AFTER && sched_runnable() && !mtx_recursed(&Giant)) {
			mtx_unlock(&Giant);
			pause("rnh_comp_drain_pending", DRAIN_REST);
			mtx_lock(&Giant);
			start = ticks;
		}
	}
	mtx_unlock(&Giant);
}

void rnh_comp_handle_pending_list(void) { rnh_comp_drain_pending_list(); }

int rnh_comp_delay_unref(struct rnh_t *nh, int op, struct rnh_comp_block *old_derived, struct rnh_comp_block *old_nh_list,
    struct comp_token_list *old_token_list, struct rnh_comp_block *old_derived_tokens)
{
	if (!is_comp(nh))
		return EINVAL;
	if (old_derived == nullptr && old_nh_list == nullptr && old_token_list == nullptr && old_derived_tokens == nullptr)
		panic("Assertion %s failed!", "rnhc_substr->rnhc_deriv_list || rnhc_substr->rnhc_nh_list || "
		      "rnhc_substr->rnhc_token_list || rnhc_substr->rnhc_deriv_tokens");
	if (debug_rnh_comp) {
		log(LOG_DEBUG, "Delaying unref of NH %u\n", nh->rnh_index);
		log_ids("derived NH list: ", old_derived);
		log_ids("NH list: ", old_nh_list);
		if (old_token_list != nullptr)
			log(LOG_DEBUG, "Token list\n");
	}
	auto *r = static_cast<struct rnhc_substr *>(malloc(sizeof(struct rnhc_substr), M_TEMP, M_WAITOK | M_ZERO));
	r->rnhc_deriv_list = old_derived;
	r->rnhc_nh_list = old_nh_list;
	r->rnhc_token_list = old_token_list;
	r->rnhc_nh = nh;
	r->rnhc_deriv_tokens = old_derived_tokens;
	// With member tokens handed to the platform, the members the old
	// entries name must outlive the release.
	if (old_token_list != nullptr && pointer_pairs()) {
		hold_token_members(old_token_list);
		r->rnhc_members_held = true;
	}
	// The composite itself outlives the record: its free would otherwise
	// release what the record still holds.
	rnh_ref_take(nh);
	rnhc_stats.requested++;
	if (rnh_comp_substruct_request == nullptr || rnh_comp_substruct_request(nh, r, op) != 0) {
		// No record to wait on: no client can read the change, so
		// nothing waits for the old parts.
		rnhc_stats.unqueued++;
		release_parts(r);
		drop_composite(r, 0);
	}
	return 0;
}

int rnh_comp_delay_unref_token(struct rnh_t *nh, struct comp_token_list *old)
{
	if (old == nullptr || old->count == 0) {
		if (old != nullptr)
			free(old, M_RTNEXTHOP);
		return 0;
	}
	struct comp_token_list *now = base(nh)->rnh_comp_token_list;
	if (now != nullptr && now->count > 0) {
		uint32_t remaining = old->count;
		int error = rnh_comp_create_delta_token_list(now, old, &remaining);
		if (error != 0)
			panic("%s: unexpected return err(%d)\n", "rnh_comp_delay_unref_token", error);
		if (remaining == 0) {
			free(old, M_RTNEXTHOP);
			return 0;
		}
	}
	return rnh_comp_delay_unref(nh, 2, nullptr, nullptr, old, nullptr);
}

namespace {

void release_parts(struct rnhc_substr *r)
{
	struct rnh_t *nh = r->rnhc_nh;
	if (r->rnhc_deriv_list != nullptr) {
		if (debug_rnh_comp)
			log_ids("Delay-unref-callback der-NHs: ", r->rnhc_deriv_list);
		release_ids(r->rnhc_deriv_list);
	}
	if (r->rnhc_nh_list != nullptr) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "Delay-unref-callback %d NH list: ", (int)r->rnhc_nh_list->count);
		release_ids(r->rnhc_nh_list);
	}
	if (struct comp_token_list *t = r->rnhc_token_list) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "Delay-unref-callback token list.");
		// The members the record held go after the tokens.
		struct rnh_t **held = nullptr;
		uint32_t n = 0;
		if (r->rnhc_members_held && t->count > 0) {
			held = static_cast<struct rnh_t **>(malloc(t->count * sizeof(*held), M_TEMP, M_WAITOK));
			const struct comp_token_entry *e = ctl_entries(t);
			for (uint32_t i = 0; i < t->count; i++)
				if (e[i].tok_idx != 0)
					held[n++] = static_cast<struct rnh_t *>(nhid_lookup_idx(e[i].cont_idx));
		}
		rnh_comp_token_list_release(nh, t, nullptr);
		for (uint32_t i = 0; i < n; i++)
			if (held[i] != nullptr)
				rnh_ref_drop(held[i]);
		if (held != nullptr)
			free(held, M_TEMP);
	}
	if (struct rnh_comp_block *t = r->rnhc_deriv_tokens) {
		if (debug_rnh_comp)
			log(LOG_DEBUG, "Delay-unref-callback derived tokens: num=%d ", (int)t->count);
		if (rnh_comp_token_hooks.derived_token_free(nh, t) != 0) {
			panic("Assertion %s failed!", "!error");
		}
	}
	rnhc_stats.completed++;
}

void drop_composite(void *arg, int)
{
	auto *r = static_cast<struct rnhc_substr *>(arg);
	struct rnh_t *nh = r->rnhc_nh;
	free(r, M_TEMP);
	rnh_ref_drop(nh);
}

} // namespace

void rnh_comp_substruct_free(struct rnhc_substr *r)
{
	release_parts(r);
	// The chain is walking the composite's own record: its last reference
	// goes from a task, so that its free cannot release that record under
	// the walk.
	if (r->rnhc_nh->rnh_refcnt <= 1) {
		TASK_INIT(&r->rnhc_task, 0, drop_composite, r);
		taskqueue_enqueue(taskqueue_swi_giant, &r->rnhc_task);
		return;
	}
	drop_composite(r, 0);
}

namespace {

void rnh_comp_pending_sysinit(void *)
{
	rnh_kind_hooks.comp_pending_list_remove = rnh_comp_pending_list_remove;
}

} // namespace

SYSINIT(rnh_comp_pending, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_comp_pending_sysinit, nullptr);
