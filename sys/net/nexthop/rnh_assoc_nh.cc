// Token counts and derived-next-hop counts kept up the member chains of
// next hops: every member registers its immediate parent on its event, in
// a preparation pass that takes all memory and a commit pass that cannot
// fail for lack of it; a member whose count changes calls its parents,
// which recount and call theirs.
//
// Runs in the request path or the delayed-execution process under Giant.
#include "sys/net/nexthop/rnh_assoc.h"
#include "sys/net/composite/rnh_comp_delayed.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/composite/rnh_comp.h"
#include "sys/net/hook_noop.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/route/route.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {
// Sets the count to 0 and succeeds, so the code that calls num_derived_nhs does so without testing
// it for null.
int no_derived_nhs(struct rnh_t *, uint32_t *out)
{
	*out = 0;
	return 0;
}
constexpr struct rnh_assoc_ops rnh_assoc_noops = {0, 0, 0, 0, 0, 0, no_derived_nhs, false};
} // namespace

struct rnh_assoc_ops rnh_assoc_hooks = rnh_assoc_noops;

// A null argument puts the no-op table back. The table is copied by value, and derived_counts is
// worked out here from num_derived_nhs, so whatever the caller stored in that field is
// overwritten.
void rnh_assoc_ops_register(const struct rnh_assoc_ops *ops)
{
	struct rnh_assoc_ops h = ops != nullptr ? *ops : rnh_assoc_noops;
	// A table copied from the current one carries the no-op: it counts nothing.
	h.derived_counts = h.num_derived_nhs != nullptr && h.num_derived_nhs != no_derived_nhs;
	hooks_or_noops(h, rnh_assoc_noops, &rnh_assoc_ops::num_derived_nhs);
	rnh_assoc_hooks = h;
}

namespace {

// A mask of two bits: rnh_is_derived_nhs_assoc_needed accepts a table that has either of them, not
// just one that has both.
constexpr uint32_t VPLS_TABLE_FLAGS = 0x10001;

struct assoc_event_t **head_of(struct rnh_t *nh)
{
	return reinterpret_cast<struct assoc_event_t **>(&nh->rnh_assoc);
}

// A null result is how the code below tells that a next hop is not registered for this type of
// event.
struct assoc_event_t *event_of(struct rnh_t *nh, uint32_t type)
{
	return assoc_lookup_event(head_of(nh), type);
}

struct assoc_event_t **unit_head(struct ifl_t *ifl)
{
	return reinterpret_cast<struct assoc_event_t **>(&ifl->ifl_assoc);
}

// The unit whose member changes a unicast next hop hears: the physical
// unit of an aggregate.
struct ifl_t *member_change_unit(const struct rnh_t *nh)
{
	struct ifl_t *ifl = nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
	// Null tells the callers that there is no aggregate to hear: the next hop has no unit, or its
	// unit is not an aggregate.
	if (ifl == nullptr || !is_aggregate_ifl(ifl))
		return nullptr;
	struct ifl_t *phy = ifl_get_phy_ifl(ifl);
	// Without a physical unit the aggregate's own unit carries the event. ifl_assoc_member_change
	// falls back in the same way; the two must agree, or the event would be raised on a unit where
	// no next hop registered.
	return phy != nullptr ? phy : ifl;
}

bool is_unicast(const struct rnh_t *nh)
{
	return nh->rnh_type == RNH_UNICAST || nh->rnh_type == RNH_HOLD;
}

// These kinds take their count from their members, so the creation callbacks go down into them and
// the count callbacks recount them.
bool is_list(const struct rnh_t *nh)
{
	return nh->rnh_type == RNH_UNILIST || nh->rnh_type == RNH_INDEXED || nh->rnh_type == RNH_INDR ||
	    nh->rnh_type == RNH_COMPOSITE;
}

uint32_t hash_for(const struct rnh_t *nh)
{
	return nh->rnh_type == RNH_INDR ? ASSOC_HASH_INDIRECT : ASSOC_HASH_DEFAULT;
}

// What a walk carries: the buffers, the accumulated value, the error.
struct walk {
	struct assoc_arg_t *arg;
	// Set by the next hop at the top of the walk; the members keep their counts on their own
	// events.
	uint32_t value;
	// Holds the errno of the callback that stopped the walk. two_pass prefers it to the result of
	// the traversal, which it can only turn into EINVAL.
	int error;
};

bool prep(const struct walk *w)
{
	return (w->arg->mode & ASSOC_MODE_PREP) != 0;
}

// A callback's stop with an error.
int stop(struct walk *w, int error)
{
	w->error = error;
	return 1;
}

// The member takes its parent on its event, with the count as value in the
// commit pass; the top only collects the count.
int register_member(struct rnh_t *nh, struct rnh_t *parent, struct walk *w, uint32_t type, assoc_callback_t cb,
    uint32_t count, const char *who)
{
	// The top has no parent to register here. two_pass takes the count from the walk and stores it
	// on the top's event if it has one, as it does when it is itself a member of another next hop.
	if (parent == nullptr) {
		w->value = count;
		return 0;
	}
	struct assoc_event_t *ev = nullptr;
	// The event belongs to the member and the parent is what it calls: when the member's count
	// changes, cb runs with the parent as its first argument.
	int r = assoc_attach(head_of(nh), nh, type, parent, nullptr, cb, 0, 0, &ev, w->arg, hash_for(nh));
	if (r != 0)
		return stop(w, r);
	// The preparation pass only puts buffers aside, so no event is expected yet and there is
	// nowhere to store a count.
	if (prep(w))
		return 0;
	if (ev == nullptr) {
		log(LOG_ERR, "%s: assoc_attach didn't return event\n", who);
		return stop(w, ENOENT);
	}
	// The parent's post callback runs later and may read this value to work out its own count, so
	// it has to be stored before this one returns.
	ev->value = count;
	return 0;
}

// A member registered already takes the new parent alone.
int add_parent(struct rnh_t *nh, struct rnh_t *parent, struct walk *w, uint32_t type, assoc_callback_t cb, const char *who)
{
	// No event is asked for, because the count already stored on it still holds for the new
	// parent.
	int r = assoc_attach(head_of(nh), nh, type, parent, nullptr, cb, 0, 0, nullptr, w->arg, hash_for(nh));
	if (r != 0) {
		log(LOG_ERR, "%s: Failed to add parent.\n", who);
		return stop(w, r);
	}
	// 2 keeps the walk out of this next hop's members: they were registered with it as their
	// parent when it got its event.
	return 2;
}

// The two passes of a creation; the count in *out.
int two_pass(struct rnh_t *nh, uint32_t type, int (*pre)(struct rnh_t *, void *, void *),
    int (*post)(struct rnh_t *, void *, void *), uint32_t *out, const char *who)
{
	struct assoc_arg_t arg = {};
	struct walk w = { &arg, 0, 0 };
	// In this mode assoc_attach collects its buffers in arg without registering. A failure here
	// therefore leaves the associations as they were, and freeing arg undoes the pass.
	arg.mode = ASSOC_MODE_PREP;
	int r = rnh_traversal(nh, nullptr, &w, pre, post);
	if (r != 0 || w.error != 0) {
		// An error from a callback wins over the traversal's own result. If assoc_attach fails
		// with ENOMEM, the callback returns 1 and the caller gets ENOMEM, not 1.
		r = w.error != 0 ? w.error : EINVAL;
		log(LOG_ERR, "%s: association preparation failed: %d\n", who, r);
		assoc_arg_free(&arg);
		return r;
	}
	// The second pass makes the same walk and uses up the buffers gathered in arg, so arg must be
	// carried over, not cleared, between the two.
	arg.mode = 0;
	w.value = 0;
	r = rnh_traversal(nh, nullptr, &w, pre, post);
	if (r != 0 || w.error != 0) {
		r = w.error != 0 ? w.error : EINVAL;
		log(LOG_ERR, "%s: association setup failed: %d\n", who, r);
		assoc_arg_free(&arg);
		return r;
	}
	// Buffers left over mean that the preparation pass counted on more than the commit pass used;
	// they are freed below and the creation still succeeds.
	if (arg.ev_head != nullptr)
		log(LOG_DEBUG, "%s: unused assoc event buffer\n", who);
	if (arg.par_head != nullptr)
		log(LOG_DEBUG, "%s: unused assoc parent buffer\n", who);
	assoc_arg_free(&arg);
	// The top has an event of its own only when other next hops hold it as a member; their later
	// recounts read the value stored here.
	if (struct assoc_event_t *ev = event_of(nh, type))
		ev->value = w.value;
	if (out != nullptr)
		*out = w.value;
	return 0;
}

// A unicast next hop no longer hears its aggregate's member changes.
void leave_member_change(struct rnh_t *nh, const char *who, const char *fmt)
{
	struct ifl_t *phy = member_change_unit(nh);
	struct assoc_event_t *ev = phy != nullptr ? assoc_lookup_event(unit_head(phy), ASSOC_EVENT_MEMBER_CHANGE) : nullptr;
	// Not being registered is no error, so this can be called for a unicast next hop whether or
	// not it ever joined an aggregate.
	if (ev == nullptr || assoc_lookup_parent(ev, nh) == nullptr)
		return;
	struct assoc_arg_t commit = {};
	// The next hop goes in the fifth argument, the parent to drop, with none to add in the fourth.
	// On the unit's event the next hop plays the parent's part.
	int r = assoc_attach(unit_head(phy), phy, ASSOC_EVENT_MEMBER_CHANGE, nullptr, nh, nullptr, 0, 0, nullptr, &commit,
	    ASSOC_HASH_DEFAULT);
	if (r != 0)
		log(LOG_WARNING, fmt, who, r);
}

// A member loses its parent; the walk goes into its members only when no
// other parent keeps it and it heads no association of its own.
struct term_walk {
	uint32_t type;
	// The flag that marks a next hop as head of an association of this type: RNHKF_TOKEN_ASSOC or
	// RNHKF_DERIVED_ASSOC.
	uint32_t own_flag;
	int error;
};

int terminate_pre(struct rnh_t *nh, void *parent_arg, void *out)
{
	auto *w = static_cast<struct term_walk *>(out);
	auto *parent = static_cast<struct rnh_t *>(parent_arg);
	// The top next hop loses no parent; the walk goes straight on to its members, which lose the
	// top.
	if (parent == nullptr)
		return 0;
	// A next hop without the event was not registered under this parent, so there is nothing to
	// drop here or below it.
	if (event_of(nh, w->type) == nullptr)
		return 2;
	struct assoc_arg_t commit = {};
	int r = assoc_attach(head_of(nh), nh, w->type, nullptr, parent, nullptr, 0, 0, nullptr, &commit, hash_for(nh));
	if (r != 0) {
		w->error = r;
		return 1;
	}
	// An event still present means that another parent remains. With composites C1 and C2 both
	// holding list L, ending C1 drops C1 from L and stops there, so L's members go on reporting to
	// L for C2. A next hop with its own flag likewise still needs its members.
	if (event_of(nh, w->type) != nullptr || (nh->rnh_kflags & w->own_flag))
		return 2;
	// With its derived count event gone, the next hop must leave the aggregate too, or
	// rnh_derived_nhs_callback would answer the next member change with EINVAL.
	if (w->type == ASSOC_EVENT_DERIVED_NHS && is_unicast(nh))
		leave_member_change(nh, "rnh_derived_nhs_assoc_terminate_pre", "%s: ifd_assoc_attach failed.\n");
	return 0;
}

int rnh_token_list_assoc_terminate_pre(struct rnh_t *nh, void *parent, void *out)
{
	return terminate_pre(nh, parent, out);
}

int rnh_derived_nhs_assoc_terminate_pre(struct rnh_t *nh, void *parent, void *out)
{
	return terminate_pre(nh, parent, out);
}

int terminate(struct rnh_t *nh, uint32_t type, uint32_t own_flag, const char *who)
{
	if (nh == nullptr)
		return EINVAL;
	struct term_walk w = { type, own_flag, 0 };
	// Both callbacks do the same work, since terminate_pre takes the event type from the walk.
	int r = rnh_traversal(nh, nullptr, &w,
	    type == ASSOC_EVENT_TOKENS ? rnh_token_list_assoc_terminate_pre : rnh_derived_nhs_assoc_terminate_pre, nullptr);
	if (r != 0) {
		r = w.error != 0 ? w.error : EINVAL;
		log(LOG_ERR, "%s: association termination failed: %d\n", who, r);
		return r;
	}
	return 0;
}

// ---- token counts

uint32_t unicast_tokens(const struct rnh_t *nh)
{
	// Without the platform hook a unicast next hop counts as one token.
	return rnh_assoc_hooks.unicast_tokens ? rnh_unicast_find_token_num(nh) : 1;
}

int rnh_token_list_assoc_create_pre(struct rnh_t *nh, void *parent, void *out)
{
	auto *w = static_cast<struct walk *>(out);
	// The top, and members not yet registered, are walked in full and registered by the post
	// callback.
	if (parent == nullptr || event_of(nh, ASSOC_EVENT_TOKENS) == nullptr)
		return 0;
	return add_parent(nh, static_cast<struct rnh_t *>(parent), w, ASSOC_EVENT_TOKENS, rnh_token_list_callback,
	    "rnh_token_list_assoc_create_pre");
}

int rnh_token_list_assoc_create_post(struct rnh_t *nh, void *parent, void *out)
{
	auto *w = static_cast<struct walk *>(out);
	uint32_t count = 0;
	if (is_list(nh)) {
		if (!prep(w)) {
			// The members' post callbacks have already run in this pass, so their counts are in
			// place before the list is counted.
			int r = rnh_find_token_num(nh, &count);
			if (r != 0) {
				log(LOG_ERR, "%s: find token number failed: %d\n", "rnh_token_list_assoc_create_post", r);
				return stop(w, r);
			}
		}
	} else if (is_unicast(nh) && rnh_assoc_hooks.unicast_tokens) {
		if (!prep(w))
			count = rnh_unicast_find_token_num(nh);
	} else {
		// Other kinds are not registered, nor are unicast next hops when the platform has no token
		// count of its own for them: without the hook their count is fixed at 1 and has no changes
		// to report.
		return 0;
	}
	return register_member(nh, static_cast<struct rnh_t *>(parent), w, ASSOC_EVENT_TOKENS, rnh_token_list_callback,
	    count, "rnh_token_list_assoc_create_post");
}

// ---- derived next hops

int platform_derived(struct rnh_t *nh, uint32_t *out)
{
	*out = 0;
	return rnh_assoc_hooks.num_derived_nhs(nh, out);
}

struct ifl_t *unit_of(const struct rnh_t *nh)
{
	return nh->rnh_iff != nullptr ? nh->rnh_iff->iff_ifl : nullptr;
}

int rnh_derived_nhs_assoc_create_pre(struct rnh_t *nh, void *parent, void *out)
{
	auto *w = static_cast<struct walk *>(out);
	if (parent != nullptr && event_of(nh, ASSOC_EVENT_DERIVED_NHS) != nullptr)
		return add_parent(nh, static_cast<struct rnh_t *>(parent), w, ASSOC_EVENT_DERIVED_NHS, rnh_derived_nhs_callback,
		    "rnh_derived_nhs_assoc_create_pre");
	if (is_list(nh))
		return 0;
	// 3 ends the descent at a unicast next hop but still leaves it to the post callback, which
	// registers it; 2 passes over the remaining kinds, for which that callback has nothing to do.
	return is_unicast(nh) ? 3 : 2;
}

int rnh_derived_nhs_assoc_create_post(struct rnh_t *nh, void *parent, void *out)
{
	auto *w = static_cast<struct walk *>(out);
	uint32_t count = 0;
	if (is_list(nh)) {
		if (!prep(w)) {
			// Reads the values that this commit pass has just stored on the members' events. In
			// the preparation pass those are not there yet, so the count stays 0.
			int r = rnh_derived_nhs_find_max(nh, &count);
			if (r != 0) {
				log(LOG_ERR, "%s: rnh_derived_nhs_find_max failed: %d\n", "rnh_derived_nhs_assoc_create_post", r);
				return stop(w, r);
			}
		}
	} else if (is_unicast(nh)) {
		struct ifl_t *phy = member_change_unit(nh);
		// A unicast next hop that is not on an aggregate gets no event, and
		// rnh_derived_nhs_find_num passes over it.
		if (phy == nullptr)
			return 0;
		// The next hop registers twice: here on the unit, to hear of member changes, and below on
		// its own event, to pass the new count up to its parent.
		int r = assoc_attach(unit_head(phy), phy, ASSOC_EVENT_MEMBER_CHANGE, nh, nullptr, rnh_derived_nhs_callback, 0,
		    0, nullptr, w->arg, ASSOC_HASH_DEFAULT);
		if (r != 0) {
			log(LOG_ERR, "%s: assoc_attach for ifl failed: %d\n", "rnh_derived_nhs_assoc_create_post", r);
			return stop(w, r);
		}
		if (!prep(w)) {
			int r = platform_derived(nh, &count);
			if (r != 0) {
				log(LOG_ERR, "%s: wpfnet_rnh_num_derived_nhs failed: %d\n", "rnh_derived_nhs_assoc_create_post", r);
				return stop(w, r);
			}
		}
	} else {
		return 0;
	}
	return register_member(nh, static_cast<struct rnh_t *>(parent), w, ASSOC_EVENT_DERIVED_NHS,
	    rnh_derived_nhs_callback, count, "rnh_derived_nhs_assoc_create_post");
}

// The largest event-1 value of the next hop's members.
int rnh_derived_nhs_find_num(struct rnh_t *nh, void *parent, void *out)
{
	// The top itself is not counted; only its members' events are compared.
	if (parent == nullptr)
		return 0;
	auto *max = static_cast<uint32_t *>(out);
	if (struct assoc_event_t *ev = event_of(nh, ASSOC_EVENT_DERIVED_NHS))
		if (ev->value > *max)
			*max = ev->value;
	// The walk stops at immediate members because their values already cover what lies below them.
	// Members with values 2 and 5 and one without an event give 5.
	return 2;
}

// The largest count the platform gives any next hop of the walk.
int rnh_find_num_derived_nhs_pre(struct rnh_t *nh, void *, void *out)
{
	uint32_t n = 0;
	// Asks the platform directly instead of reading events, so it also works for next hops with no
	// association. A next hop for which the hook fails is left out of the maximum.
	if (rnh_assoc_hooks.num_derived_nhs(nh, &n) == 0 && n > *static_cast<uint32_t *>(out))
		*static_cast<uint32_t *>(out) = n;
	return 0;
}

// A composite whose count changed waits for the delayed-execution process.
void queue_comp(struct rnh_t *nh, bool tokens)
{
	if (rnh_comp_queue_append(tokens ? &token_comp_queue : &derived_comp_queue, nh) == 0)
		delayed_exec_kick();
}

} // namespace

// More than a question: the answer is also written into rnh_kflags, where terminate_pre and the
// token callback read it later.
bool rnh_is_token_list_assoc_needed(struct rnh_t *nh)
{
	bool needed = nh != nullptr && nh->rnh_type == RNH_COMPOSITE && rnh_comp_get_func(nh) == NHC_FUNC_CHAIN &&
	    rnh_assoc_hooks.token_lists;
	if (nh != nullptr) {
		if (needed)
			nh->rnh_kflags |= RNHKF_TOKEN_ASSOC;
		else
			nh->rnh_kflags &= ~RNHKF_TOKEN_ASSOC;
	}
	return needed;
}

int rnh_token_list_assoc_create(struct rnh_t *nh, uint32_t *count)
{
	if (count != nullptr)
		*count = 0;
	if (nh == nullptr)
		return EINVAL;
	// The test for need comes first, so the flag is brought up to date even when nothing is
	// created. A next hop that needs no association of its own but is a member of one still gets
	// its members registered.
	if (!rnh_is_token_list_assoc_needed(nh) && event_of(nh, ASSOC_EVENT_TOKENS) == nullptr)
		return 0;
	return two_pass(nh, ASSOC_EVENT_TOKENS, rnh_token_list_assoc_create_pre, rnh_token_list_assoc_create_post, count, "rnh_token_list_assoc_create");
}

int rnh_token_list_assoc_terminate(struct rnh_t *nh)
{
	return terminate(nh, ASSOC_EVENT_TOKENS, RNHKF_TOKEN_ASSOC, "rnh_token_list_assoc_terminate");
}

// Called through a changed member's event for a parent registered on it. It recounts the parent
// from scratch, so the value passed in is ignored.
int rnh_token_list_callback(void *parent_p, void *, uint32_t type, uint32_t)
{
	auto *parent = static_cast<struct rnh_t *>(parent_p);
	if (type != ASSOC_EVENT_TOKENS) {
		log(LOG_ERR, "%s: unknown event type: %d\n", "rnh_token_list_callback", (int)type);
		return EINVAL;
	}
	uint32_t count = 0;
	if (is_unicast(parent)) {
		count = unicast_tokens(parent);
	} else if (is_list(parent)) {
		int r = rnh_find_token_num(parent, &count);
		if (r != 0) {
			log(LOG_ERR, "%s: find token number failed: %d\n", "rnh_token_list_callback", r);
			return r;
		}
	}
	// Only a composite that heads its own association is queued; one that is merely a member just
	// passes the change up.
	if (parent->rnh_type == RNH_COMPOSITE && (parent->rnh_kflags & RNHKF_TOKEN_ASSOC))
		queue_comp(parent, true);
	if (struct assoc_event_t *ev = event_of(parent, ASSOC_EVENT_TOKENS)) {
		// Stored before the parents are called, because they read it when they recount. The chain
		// of calls ends at a next hop that has no event.
		ev->value = count;
		assoc_callback(head_of(parent), ASSOC_EVENT_TOKENS);
	}
	return 0;
}

// Like its token counterpart, this also sets or clears the flag, in RNHKF_DERIVED_ASSOC.
bool rnh_is_derived_nhs_assoc_needed(struct rnh_t *nh)
{
	bool needed = false;
	if (nh != nullptr && nh->rnh_type == RNH_COMPOSITE) {
		uint16_t func = rnh_comp_get_func(nh);
		uint8_t sub = rnh_comp_get_nhsubtype(nh);
		bool hook = rnh_assoc_hooks.derived_counts;
		if ((func == NHC_FUNC_PLATFORM1 || func == NHC_FUNC_PLATFORM2) && hook) {
			// Subtypes 2 and 6 qualify at once, while subtype 1 depends on its route table: it
			// must have a reserved id or one of the VPLS flag bits. A missing table is logged and
			// leaves the answer false.
			if (sub == 2 || sub == 6) {
				needed = true;
			} else if (sub == 1) {
				struct rtb *vpls = rt_table_get(50, nh->rnh_rtb_index);
				if (vpls == nullptr)
					log(LOG_ERR, "%s: no route table for VPLS table ID %u\n", "rnh_is_derived_nhs_assoc_needed",
					    nh->rnh_rtb_index);
				else
					needed = rt_table_id_reserved(vpls->rtb_id) || (vpls->rtb_flags & VPLS_TABLE_FLAGS);
			}
		} else if (func == NHC_FUNC_MCAST) {
			// Either side is enough. With a token table present and derived_by_property false, the
			// answer is false whatever the next hop's own flags say.
			needed = (!rnh_assoc_hooks.has_token_table && hook) ||
			    (rnh_assoc_hooks.derived_by_property && ((nh->rnh_kflags & 0x20000) || (nh->rnh_uflags & 0x1)));
		}
	}
	if (nh != nullptr) {
		if (needed)
			nh->rnh_kflags |= RNHKF_DERIVED_ASSOC;
		else
			nh->rnh_kflags &= ~RNHKF_DERIVED_ASSOC;
	}
	return needed;
}

int rnh_derived_nhs_assoc_create(struct rnh_t *nh, uint32_t *count)
{
	if (count != nullptr)
		*count = 0;
	if (nh == nullptr)
		return EINVAL;
	if (!rnh_is_derived_nhs_assoc_needed(nh) && event_of(nh, ASSOC_EVENT_DERIVED_NHS) == nullptr)
		return 0;
	return two_pass(nh, ASSOC_EVENT_DERIVED_NHS, rnh_derived_nhs_assoc_create_pre, rnh_derived_nhs_assoc_create_post, count,
	    "rnh_derived_nhs_assoc_create");
}

int rnh_derived_nhs_assoc_terminate(struct rnh_t *nh)
{
	return terminate(nh, ASSOC_EVENT_DERIVED_NHS, RNHKF_DERIVED_ASSOC, "rnh_derived_nhs_assoc_terminate");
}

int rnh_derived_nhs_find_max(struct rnh_t *nh, uint32_t *out)
{
	*out = 0;
	if (nh == nullptr)
		return EINVAL;
	int r = rnh_traversal(nh, nullptr, out, rnh_derived_nhs_find_num, nullptr);
	return r == 0 ? 0 : EINVAL;
}

int rnh_find_num_derived_nhs(struct rnh_t *nh, uint32_t *out)
{
	*out = 0;
	if (nh == nullptr)
		return EINVAL;
	// Without platform counts the walk could only yield 0, so it is left out and 0 is returned as
	// a success.
	if (!rnh_assoc_hooks.derived_counts)
		return 0;
	int r = rnh_traversal(nh, nullptr, out, rnh_find_num_derived_nhs_pre, nullptr);
	return r == 0 ? 0 : EINVAL;
}

int rnh_derived_nhs_callback(void *parent_p, void *, uint32_t type, uint32_t value)
{
	const char *who = "rnh_derived_nhs_callback";
	auto *parent = static_cast<struct rnh_t *>(parent_p);
	uint32_t count = 0;
	int r;
	// The parent here is a unicast next hop that registered itself on the aggregate's unit, not a
	// list holding a member.
	if (type == ASSOC_EVENT_MEMBER_CHANGE) {
		if (!is_unicast(parent)) {
			log(LOG_ERR, "%s: ASSOC_EVENT_MEMBER_CHANGE unexpected rnh typ: %d\n", who, parent->rnh_type);
			return EINVAL;
		}
		struct ifl_t *ifl = unit_of(parent);
		if (ifl != nullptr && is_aggregate_ifl(ifl)) {
			if (event_of(parent, ASSOC_EVENT_DERIVED_NHS) == nullptr) {
				log(LOG_ERR, "%s: ASSOC_EVENT_MEMBER_CHANGE not registered.\n", who);
				return EINVAL;
			}
			if ((r = platform_derived(parent, &count)) != 0) {
				log(LOG_ERR, "%s: wpfnet_rnh_num_derived_nhs failed: %d\n", who, r);
				return r;
			}
		}
	} else if (type == ASSOC_EVENT_DERIVED_NHS) {
		if (parent->rnh_type == RNH_UNILIST || parent->rnh_type == RNH_COMPOSITE) {
			// The new value alone is not enough, since the largest member may have shrunk. If
			// members hold 4 and 2 and the 4 becomes 1, the maximum is now 2, not 1.
			if ((r = rnh_derived_nhs_find_max(parent, &count)) != 0) {
				log(LOG_ERR, parent->rnh_type == RNH_UNILIST ? "%s: rnh_derived_nhs_find_max failed for unilist: %d\n"
									     : "%s: rnh_derived_nhs_find_max failed for composite: %d\n",
				    who, r);
				return r;
			}
		} else if (parent->rnh_type == RNH_INDEXED || parent->rnh_type == RNH_INDR) {
			// These kinds take over the reported value as it stands, without looking at their
			// members again.
			count = value;
		}
		if (parent->rnh_type == RNH_COMPOSITE && (parent->rnh_kflags & RNHKF_DERIVED_ASSOC)) {
			// On a replicated system a multicast composite is updated at once and then queued like
			// the others.
			if (rnh_is_replicated() && rnh_comp_get_func(parent) == NHC_FUNC_MCAST)
				rnh_comp_update_derived_nhs_for_event(parent);
			queue_comp(parent, false);
		}
	} else {
		log(LOG_ERR, "%s: unknown event type: %d\n", who, (int)type);
		return EINVAL;
	}
	if (struct assoc_event_t *ev = event_of(parent, ASSOC_EVENT_DERIVED_NHS)) {
		ev->value = count;
		assoc_callback(head_of(parent), ASSOC_EVENT_DERIVED_NHS);
	}
	return 0;
}

int rnh_comp_update_derived_nhs_for_event(struct rnh_t *nh)
{
	const char *who = "rnh_comp_update_derived_nhs_for_event";
	if (nh == nullptr || nh->rnh_type != RNH_COMPOSITE) {
		log(LOG_ERR, "%s: did not receive a composite nexthop\n", who);
		return EINVAL;
	}
	uint32_t max = 0;
	int r = rnh_derived_nhs_find_max(nh, &max);
	if (r != 0) {
		log(LOG_ERR, "%s: rnh_derived_nhs_find_max failed for composite: %d\n", who, r);
		return r;
	}
	// The maximum comes from the members' events, not from the composite's own, so this can run
	// before the callback has stored the new count there. A composite without the flag is left
	// unchanged and 0 is returned.
	if ((nh->rnh_kflags & RNHKF_DERIVED_ASSOC) && (r = rnh_comp_update_derived_nhs(nh, max)) != 0) {
		log(LOG_ERR, "%s: rnh_comp_update_derived_nh failed: %d\n", who, r);
		return r;
	}
	return 0;
}

int rnh_assoc_terminate_on_rnh_detach(struct rnh_t *nh)
{
	// The unit's event holds a pointer to the next hop, so it has to be taken off before the next
	// hop goes away, or a later member change would still call it.
	if (nh != nullptr && is_unicast(nh))
		leave_member_change(nh, "rnh_assoc_terminate_on_rnh_detach", "%s: assoc_attach failed: %d\n");
	return 0;
}

void ifl_assoc_member_change(struct ifl_t *agg)
{
	// Picks the unit as member_change_unit does: the physical one if there is one, otherwise the
	// aggregate itself. A null aggregate does nothing.
	struct ifl_t *phy = agg != nullptr ? ifl_get_phy_ifl(agg) : nullptr;
	if (phy == nullptr)
		phy = agg;
	if (phy != nullptr)
		assoc_callback(unit_head(phy), ASSOC_EVENT_MEMBER_CHANGE);
}

namespace {

void rnh_assoc_nh_sysinit(void *)
{
	rnh_kind_hooks.token_list_assoc_terminate = rnh_token_list_assoc_terminate;
	rnh_kind_hooks.derived_nhs_assoc_terminate = rnh_derived_nhs_assoc_terminate;
	rnh_kind_hooks.assoc_terminate_on_detach = rnh_assoc_terminate_on_rnh_detach;
}

} // namespace

// SI_ORDER_ANY places the hook setup at the end of its subsystem's start-up steps.
SYSINIT(rnh_assoc_nh, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rnh_assoc_nh_sysinit, nullptr);
