// The ifstate chain's start-up, type registry, statistics and scope rules.
#include "lib/libifstate/rtsock_ifstate.h"

#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// All guarded by Giant.
klink32<struct rts_ifstate> rts_ifstate_head;
// Holds the address of the link that ends the chain. While the chain is empty that is the head
// itself, so head and tail have to be reset together.
klink32<struct rts_ifstate> *rts_ifstate_tail = &rts_ifstate_head;
uint32_t rtsock_ifstates_count;
uint32_t ifstate_num_types;
uint32_t ifstate_max_client_types;
uint32_t ifstate_all_clients_mask;
struct rts_ifstate_registry_entry *rts_ifstate_registry;
struct rts_ifs_stats_t rts_ifs_stats;
struct rts_ifs_rep_stats_t rts_ifs_rep_stats;
// One bit per type slot whose masks are a single inline word: 0x60 sets bits 5 and 6,
// IFS_TYPE_ROUTE and IFS_TYPE_NEXTHOP. ifs_mask_is_inline ignores it while the shared form is on.
uint64_t rts_ifstate_alloc_registry = 0x60;
int rts_shared_bitvector_ifstate_infra;
// Sizes the array form of a mask: (127 + 1) / 64 = 2 words, which is all the room ifs_mask_saved
// has.
uint32_t ifs_max_clients = 127;
uint32_t max_peer_listeners;
int ifs_client_full_tst_enabled;
int rts_ifs_client_ack_enabled = 1;
int rts_ifs_client_async_wakeup;
int ifs_reposition_enabled = 1;
int rts_ifstate_trace_enabled;
int rts_ifstate_dump_in_progress;
uint32_t rts_ifsds_stats[5];   // during a dump: opens, closes, get-next calls, enqueues, vetoes
int32_t rts_ifstate_walk_inprogress;
int32_t rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
int peer_unconsumed_ifstate_max_cnt = 2000;

SYSCTL_INT(_net, OID_AUTO, ifs_reposition_enabled, CTLFLAG_RW, &ifs_reposition_enabled, 0,
    "Enable/disable reposition of unconsumed object dependent ifstate");
SYSCTL_INT(_net, OID_AUTO, ifs_unconsumed_max_count, CTLFLAG_RW, &peer_unconsumed_ifstate_max_cnt, 0,
    "Check the max count for unconsumed obj default 2000");

struct rts_ifstate_kern_hooks rts_ifstate_hooks;

void *rts_ifstate_malloc(size_t size, struct malloc_type *type)
{
	// The countdown fires once. Set to 2, it lets two calls through (2 to 1, 1 to 0), fails the
	// third and is left at -1, which turns it off again.
	if (rts_ifstate_alloc_fail_after >= 0 && rts_ifstate_alloc_fail_after-- == 0)
		return nullptr;
	// M_NOWAIT means this can return null under memory pressure, so callers have to check.
	return malloc(size, type, M_NOWAIT | M_ZERO);
}

// The environment (registry, per-type counters) is the kernel glue's:
// rts_ifs_env_init.

void rts_ifstate_init(uint32_t num_types, uint32_t max_client_types)
{
	ifstate_num_types = num_types;
	ifstate_max_client_types = max_client_types;
	// A shift by 32 would be undefined for a 32-bit word, hence the separate case. Four client
	// types give 0xf.
	ifstate_all_clients_mask = max_client_types >= 32 ? 0xffffffffu : (1u << max_client_types) - 1;
	rts_ifstate_head = nullptr;
	rts_ifstate_tail = &rts_ifstate_head;
	rts_ifs_client_head = nullptr;
	// The environment first: shared mode needs the all-zeros node for the
	// reserved numbers mask.
	rts_ifs_stats = {};
	rts_ifs_rep_stats = {};
	// Has to follow the clearing of rts_ifs_stats, which also nulls the per-type counter pointers
	// set up here.
	rts_ifs_env_init();
	// Slot 55 has no bit in the default 0x60 registry, so this mask is not inline and can hold
	// client numbers above 63.
	if (ifs_mask_init(IFS_RESERVED_SLOT, &rts_clients_reserved) != 0)
		panic("%s No memory!\n", "rts_ifstate_init");
	// The table comes back zero-filled, so a client type reads as null until its methods are
	// registered.
	client_methods = static_cast<const rts_ifstate_client_methods **>(
	    rts_ifstate_malloc(max_client_types * sizeof(*client_methods), M_IFSTATE));
	if (client_methods == nullptr)
		panic("%s No memory!\n", "rts_ifstate_init");
}

// Null covers a type out of range, a registry not yet set up and a type nobody registered; callers
// test for it before using a method.
const struct rts_ifstate_methods *rts_ifstate_type_methods(uint32_t type)
{
	if (type >= ifstate_num_types || rts_ifstate_registry == nullptr)
		return nullptr;
	return rts_ifstate_registry[type].methods;
}

void *rts_ifstate_part(const struct rts_ifstate_parts &parts, struct rts_ifstate *ifs, int which)
{
	switch (which) {
	case IFS_HANDLE_FLAGS:
		return parts.flags;
	case IFS_HANDLE_SUBSTRUCT:
		return parts.substruct;
	case IFS_HANDLE_ACKMASK:
		return parts.ackmask;
	case IFS_HANDLE_LRID:
		return parts.lrid != nullptr ? parts.lrid(ifs) : nullptr;
	case IFS_HANDLE_SUBSTRUCT_TAKE:
		// A type without a take callback keeps the part in place, so the plain pointer already
		// serves for a write.
		return parts.take != nullptr ? parts.take(ifs, IFS_HANDLE_SUBSTRUCT) : parts.substruct;
	case IFS_HANDLE_ACKMASK_TAKE:
		return parts.take != nullptr ? parts.take(ifs, IFS_HANDLE_ACKMASK) : parts.ackmask;
	case IFS_HANDLE_TRIM:
		if (parts.trim != nullptr)
			parts.trim(ifs);
		return nullptr;
	default:
		return nullptr;
	}
}

// Speaks for the type only: a record of it may still keep no part of a given kind.
int rts_ifstate_has_handle(uint32_t type)
{
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
	return m != nullptr && m->get_handle != nullptr;
}

namespace {

void *handle_of(struct rts_ifstate *ifs, int which)
{
	const rts_ifstate_methods *m = rts_ifstate_type_methods(ifs->rts_ifs_ident.ifs_type);
	return m != nullptr && m->get_handle != nullptr ? m->get_handle(ifs, which) : nullptr;
}

} // namespace

struct rts_ifstate_flags_handle *rts_ifstate_flags_of(struct rts_ifstate *ifs)
{
	return static_cast<rts_ifstate_flags_handle *>(handle_of(ifs, IFS_HANDLE_FLAGS));
}

struct rts_substruct_head *rts_substruct_list(struct rts_ifstate *ifs)
{
	return static_cast<rts_substruct_head *>(handle_of(ifs, IFS_HANDLE_SUBSTRUCT));
}

union rts_client_mask *rts_ifstate_ack_mask(struct rts_ifstate *ifs)
{
	return static_cast<union rts_client_mask *>(handle_of(ifs, IFS_HANDLE_ACKMASK));
}

// Only the address matters: it marks a failed allocation apart from null, which means no such
// part.
char rts_ifstate_part_nomem;

namespace {

// A type whose get_handle knows no take selector keeps the part in place.
void *take_of(struct rts_ifstate *ifs, int take, int plain, int *error)
{
	*error = 0;
	void *p = handle_of(ifs, take);
	// Tested before anything is returned, since callers would otherwise cast the marker to a list
	// or mask and write through it.
	if (p == IFS_PART_NOMEM) {
		*error = ENOBUFS;
		return nullptr;
	}
	return p != nullptr ? p : handle_of(ifs, plain);
}

} // namespace

struct rts_substruct_head *rts_substruct_list_take(struct rts_ifstate *ifs, int *error)
{
	return static_cast<rts_substruct_head *>(take_of(ifs, IFS_HANDLE_SUBSTRUCT_TAKE, IFS_HANDLE_SUBSTRUCT, error));
}

union rts_client_mask *rts_ifstate_ack_mask_take(struct rts_ifstate *ifs, int *error)
{
	return static_cast<union rts_client_mask *>(take_of(ifs, IFS_HANDLE_ACKMASK_TAKE, IFS_HANDLE_ACKMASK, error));
}

void rts_ifstate_parts_trim(struct rts_ifstate *ifs)
{
	(void)handle_of(ifs, IFS_HANDLE_TRIM);
}

// A return of 0 with a null mask means the type keeps no ack mask; restore and forget then do
// nothing.
int rts_ifstate_ack_save(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	int error;
	s->mask = rts_ifstate_ack_mask_take(ifs, &error);
	if (s->mask == nullptr)
		return error;
	// Read before the step sets bits, so that restore can tell whether the step itself took the
	// mask's reference.
	s->was_any = ifs_mask_any(type, s->mask);
	ifs_mask_save(type, s->mask, &s->bits);
	return 0;
}

void rts_ifstate_ack_restore(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s)
{
	if (s->mask == nullptr)
		return;
	// The emptiness test must come before ifs_mask_restore overwrites the step's bits. The
	// subtraction stays in the low 12 bits, leaving the child count alone: 0x3002 becomes 0x3001.
	// No release is attempted, so ifs stays valid for the trim below.
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	// The mask's one reference was taken when it went from empty to not.
	if (!s->was_any && ifs_mask_any(type, s->mask))
		ifs->rts_ifs_refcnt = (ifs->rts_ifs_refcnt & ~IFS_REF_CLIENT_MASK) |
		    ((ifs->rts_ifs_refcnt - 1) & IFS_REF_CLIENT_MASK);
	ifs_mask_restore(type, s->mask, &s->bits);
	s->mask = nullptr;
	// A mask taken for the step and left empty goes back.
	if (!s->was_any)
		rts_ifstate_parts_trim(ifs);
}

// Ends a save whose step succeeded: the new bits stay and only the saved copy is given up.
void rts_ifstate_ack_forget(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s)
{
	if (s->mask != nullptr) {
		ifs_mask_forget(ifs->rts_ifs_ident.ifs_type, &s->bits);
		// The step may have set no bit at all, in which case a mask made by the save is given
		// back.
		if (!ifs_mask_any(ifs->rts_ifs_ident.ifs_type, s->mask))
			rts_ifstate_parts_trim(ifs);
	}
	s->mask = nullptr;
}

const uint8_t *rts_ifstate_lrid_of(struct rts_ifstate *ifs)
{
	return static_cast<const uint8_t *>(handle_of(ifs, IFS_HANDLE_LRID));
}

int rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *methods, uint32_t nflags)
{
	// Cut to 8 bits before the range check, so 0x105 registers as type 5.
	type &= 0xff;
	if (methods == nullptr || type >= ifstate_num_types)
		return EINVAL;
	// The first registration stands. The table is stored by pointer, so it has to outlive the
	// registry.
	if (rts_ifstate_registry[type].methods != nullptr)
		return EBUSY;
	rts_ifstate_registry[type].methods = methods;
	rts_ifstate_registry[type].nflags = (uint8_t)nflags;
	return 0;
}

int rts_ifstate_info(struct rts_ifstate *ifs, void *buffer)
{
	const rts_ifstate_methods *m = rts_ifstate_type_methods(ifs->rts_ifs_ident.ifs_type);
	if (m == nullptr || m->ifstate_info == nullptr)
		return 0;
	return m->ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, buffer);
}

int rts_ifstate_asyncmsg(void *, struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	int op = rts_ifsops_to_op(ifs->rts_ifs_ops, client, ifs->rts_ifs_ident.ifs_type);
	// Nothing is marked for this client, so no message is queued, yet the answer is the same 0 as
	// for success.
	if (op == 0)
		return 0;
	const rts_ifstate_methods *m = rts_ifstate_type_methods(ifs->rts_ifs_ident.ifs_type);
	if (m == nullptr)
		return EINVAL;
	// A kind with no message for daemons (the class-of-service global
	// parameters) is passed over, not retried: the reader's stream would
	// stop at it for good.
	if (m->asyncmsg == nullptr)
		return IFS_ASYNC_NOTHING;
	return m->asyncmsg(op, &ifs->rts_ifs_ident, client->rts_ifcl_owner, ifs->rts_ifs_ptr);
}

void rts_ifstate_update_stats(struct rts_ifstate *ifs, int added)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	// Converted to unsigned, -1 wraps to a decrement: 5 + 0xffffffff = 4.
	int d = added ? 1 : -1;
	if (type == IFS_TYPE_COMMIT || type == IFS_TYPE_COMMIT_PROPOSAL) {
		rts_ifs_stats.commits = (uint16_t)(rts_ifs_stats.commits + d);
		return;
	}
	// Judged by the owner pointer at the time of the call. A record turning into an orphan has to
	// be taken off before the pointer is cleared and added after, or the two totals drift.
	bool orphan = ifs->rts_ifs_ptr == nullptr;
	uint32_t &total = orphan ? rts_ifs_stats.orphans : rts_ifs_stats.owned;
	total += (uint32_t)d;
	uint32_t *per = orphan ? rts_ifs_stats.orphans_per_type : rts_ifs_stats.owned_per_type;
	if (per != nullptr && type < ifstate_num_types)
		per[type] += (uint32_t)d;
}

int rts_ifstate_is_private(const struct rts_ifstate_ident *ident)
{
	return ident == nullptr ? 1 : (ident->ifs_flags & IFS_F_PRIVATE) != 0;
}

int rts_ifstate_is_chassis_local(const struct rts_ifstate_ident *ident)
{
	return ident == nullptr ? 1 : (ident->ifs_flags & IFS_F_CHASSIS_LOCAL) != 0;
}

int rts_ifstate_get_scope(uint16_t flags)
{
	// Private wins when both flags are set: 0x0201 gives 1, 0x0200 gives 2, neither gives 0.
	if (flags & IFS_F_PRIVATE)
		return 1;
	return (flags & IFS_F_CHASSIS_LOCAL) ? 2 : 0;
}

int rts_ifstate_op_ok(struct rts_ifstate_client *client, struct rts_ifstate *ifs, int op)
{
	// An installed hook decides alone; the inline-mask limit and the interest test below are then
	// skipped.
	if (rts_ifstate_hooks.op_ok != nullptr)
		return rts_ifstate_hooks.op_ok(client, ifs, op);
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	// Inline masks have no bit above 63: no client of any type numbered
	// above 62 is handed such a record.
	if (ifs_mask_is_inline(type) && client->rts_ifcl_num > 62)
		return 0;
	// The default gate ignores op and goes by the client's 64-bit interest word, so types from 64
	// up are refused.
	return rts_ifstate_client_takes(client, type);
}
