#ifndef _LIBIFSTATE_RTSOCK_IFSTATE_H_
#define _LIBIFSTATE_RTSOCK_IFSTATE_H_

// The ifstate chain: one ordered record of every change of a replicated
// object, marked per client until each client has consumed it.
//
// Locking: everything here (the chain, the records, the client list, the
// registry and the shared mask tree) is guarded by Giant, held by the
// callers; a walk also holds the walking client's walk lock.
#include "sys/sys/kptr32.h"
#include "sys/sys/malloc.h"
#include "sys/sys/sx.h"
#include "sys/sys/types.h"

struct ifs_client_mask;

// A client mask: one bit per client number, in one of three forms fixed at
// start-up (shared node, inline word, array of words).
union rts_client_mask {
	uint64_t inl;                    // inline form: clients 0..63
	uint64_t *arr;                   // array form: ifs_mask_words() words
	struct ifs_client_mask *node;    // shared form
};
static_assert(sizeof(union rts_client_mask) == 8);

inline constexpr uint32_t IFS_MASK_MAX_WORDS = 2;

inline constexpr int IFS_OP_ADD = 0;     // rows of rts_ifs_ops
inline constexpr int IFS_OP_CHG = 1;
inline constexpr int IFS_OP_DEL = 2;

// rts_ifstate_ops() bits
inline constexpr int IFS_OPS_ADD = 1;
inline constexpr int IFS_OPS_CHG = 2;
inline constexpr int IFS_OPS_DEL = 4;

// ifs_flags
inline constexpr uint16_t IFS_F_PRIVATE = 0x0001;
inline constexpr uint16_t IFS_F_SLAVE_SEEN = 0x0002;
inline constexpr uint16_t IFS_F_DELETING = 0x0004;
inline constexpr uint16_t IFS_F_PFE_DEL_WINS = 0x0008;
inline constexpr uint16_t IFS_F_RELEASING = 0x0010;
inline constexpr uint16_t IFS_F_RE_DEL_WINS = 0x0020;
inline constexpr uint16_t IFS_F_RELAYG_DEP = 0x0100;
inline constexpr uint16_t IFS_F_CHASSIS_LOCAL = 0x0200;
inline constexpr uint16_t IFS_F_VISITING = 0x0400;
inline constexpr uint16_t RTS_IFSTATE_ID_PENDING_DEL = 0x0800;
inline constexpr uint16_t IFS_F_DUP_DEPEND = 0x1000;
inline constexpr uint16_t IFS_F_UNCONSUMED = 0x2000;
inline constexpr uint16_t IFS_F_REPOSITIONED = 0x4000;

inline constexpr uint32_t IFS_REF_CLIENT_MASK = 0xfff;
inline constexpr uint32_t IFS_REF_CHILD_ONE = 0x1000;

inline constexpr uint8_t IFS_TYPE_ROUTE = 5;
inline constexpr uint8_t IFS_TYPE_NEXTHOP = 6;
inline constexpr uint8_t IFS_TYPE_COMMIT = 26;
inline constexpr uint8_t IFS_TYPE_COMMIT_PROPOSAL = 27;
inline constexpr uint8_t IFS_TYPE_KSYNC = 35;
inline constexpr uint8_t IFS_TYPE_NOTIFY = 52;
inline constexpr uint8_t IFS_TYPE_MARKER = 53;

struct rts_ifstate_ident {
	uint8_t ifs_type;
	uint8_t ifs_rtsid;      // sender socket of the latest change (stamped by the type)
	uint16_t ifs_flags;
	uint32_t ifs_pid;       // process of the latest change, 0 when none
	uint32_t ack_offset;    // kernel-user acknowledgement entry, 0 when none
};

// Every replicated object has one, so its links are 32-bit words (kernel
// records lie below 4 GiB).
struct rts_ifstate {
	klink32<struct rts_ifstate> rts_ifs_next;
	klink32<klink32<struct rts_ifstate>> rts_ifs_prev; // null while not in the chain
	klink32<struct rts_ifstate *> rts_ifs_ptr;         // the owner's ifstate field; null for an orphan
	uint32_t rts_ifs_refcnt;              // bits 0-11 clients, 12-31 children
	union rts_client_mask rts_ifs_ops[3]; // add, change, delete
	struct rts_ifstate_ident rts_ifs_ident;
	// The type's own word, in what would be padding before the 8-aligned
	// mask; the library never reads or writes it (a route keeps its side
	// record's link here).
	klink32<void> rts_ifs_own;
	union rts_client_mask rts_ifs_interest; // clients the gate has accepted
};
static_assert(offsetof(struct rts_ifstate, rts_ifs_own) == 52 && sizeof(struct rts_ifstate) == 64);

struct rts_ifstate_client;

// The nine methods of an ifstate type, in slot order; a null slot is a
// type without that method. field is the owner's ifstate field (null for
// an orphan, whose identity then holds what is left of the object).
struct rts_ifstate_methods {
	// Queues the record's message for op (1 add, 2 change, 3 delete) to
	// the routing-socket client behind owner: 0, an errno, or
	// IFS_ASYNC_NOTHING when the record holds nothing for that client.
	int (*asyncmsg)(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
	    struct rts_ifstate **field);
	// The record the client must be told of first (one it depends on and
	// has not yet seen), or null.
	struct rts_ifstate *(*get_parent)(struct rts_ifstate_client *client, struct rts_ifstate **field);
	// The record whose delete covers this one's (a reference is taken on
	// it while this one goes), or null.
	struct rts_ifstate *(*get_suppress)(struct rts_ifstate_ident *ident);
	// Frees the record, once no client and no child holds it.
	void (*ifstate_free)(struct rts_ifstate *ifs);
	// Writes the record's info into buffer (the size only when buffer is
	// null); returns its size in bytes.
	int (*ifstate_info)(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);
	// Told that op was just marked for the client, so that the type can
	// clear what that client is not to see.
	void (*retrospect)(int op, struct rts_ifstate **field, struct rts_ifstate_ident *ident,
	    struct rts_ifstate_client *client);
	// The record's part named by which (an IFS_HANDLE_*), or null when the
	// type keeps none: one rts_ifstate_part call over the type's parts.
	void *(*get_handle)(struct rts_ifstate *ifs, int which);
	// One log line of the record into buffer (len bytes, terminated).
	void (*log)(struct rts_ifstate *ifs, const char *tag, char *buffer, int len, int detailed);
	// The object the clients' filters test and its filter kind, or null.
	void *(*filter_object)(struct rts_ifstate *ifs, int *kind_out);
};

// asyncmsg's answer for a record that holds nothing for the client: the
// client has consumed it all the same and reads on.
inline constexpr int IFS_ASYNC_NOTHING = -1;

inline constexpr int IFS_HANDLE_FLAGS = 0;
inline constexpr int IFS_HANDLE_SUBSTRUCT = 1;
inline constexpr int IFS_HANDLE_ACKMASK = 2;
inline constexpr int IFS_HANDLE_LRID = 3;
// The sub-structure list or the ack mask for a write: made first when the
// type keeps it aside and the record has none yet (IFS_PART_NOMEM: it could
// not be), else what IFS_HANDLE_SUBSTRUCT or IFS_HANDLE_ACKMASK names.
inline constexpr int IFS_HANDLE_SUBSTRUCT_TAKE = 4;
inline constexpr int IFS_HANDLE_ACKMASK_TAKE = 5;
// Gives back the parts kept aside that hold nothing; names no part.
inline constexpr int IFS_HANDLE_TRIM = 6;
extern char rts_ifstate_part_nomem;
#define IFS_PART_NOMEM (static_cast<void *>(&rts_ifstate_part_nomem))

struct rts_ifstate_flags_handle;
struct rts_substruct_head;

// The parts of one record, one per IFS_HANDLE_* kind (null: the record keeps
// none). The logical-router id lives in the object, or in its delete
// identity once the object is gone, so it is read only when asked for.
struct rts_ifstate_parts {
	struct rts_ifstate_flags_handle *flags;
	struct rts_substruct_head *substruct;
	union rts_client_mask *ackmask;
	uint8_t *(*lrid)(struct rts_ifstate *ifs);
	// A type keeping the list or the mask aside: makes the part of the
	// kind (IFS_HANDLE_SUBSTRUCT or IFS_HANDLE_ACKMASK), IFS_PART_NOMEM
	// when it cannot; and gives back what holds nothing.
	void *(*take)(struct rts_ifstate *ifs, int which);
	void (*trim)(struct rts_ifstate *ifs);
};

// The part of kind which among a record's parts: the whole of a type's
// get_handle.
void *rts_ifstate_part(const struct rts_ifstate_parts &parts, struct rts_ifstate *ifs, int which);

struct rts_ifstate_registry_entry {
	const struct rts_ifstate_methods *methods;  // null: not registered
	uint8_t nflags;                             // flag masks in the flags handle
	union rts_client_mask interest;             // clients taking this type
};

// A type's flags handle: a summary word, then nflags client masks.
struct rts_ifstate_flags_handle {
	uint32_t summary;
	union rts_client_mask masks[];
};

// Client types and their methods.
inline constexpr uint32_t IFSTATE_CLIENT_USER_DAEMON = 0;
inline constexpr uint32_t IFSTATE_CLIENT_RE_PEER = 1;
inline constexpr uint32_t IFSTATE_CLIENT_PFE_PEER = 2;
inline constexpr uint32_t IFSTATE_CLIENT_PIC_PEER = 3;

struct rts_ifstate_client_methods {
	void (*wakeup)(struct rts_ifstate_client **owner);
	void (*open)(struct rts_ifstate_client **owner, uint64_t *interest);
	void (*close)(struct rts_ifstate_client **owner);
};

inline constexpr uint32_t IFCL_FLAG_NEW_STATE = 0x001;
inline constexpr uint32_t IFCL_FLAG_ACK = 0x002;
inline constexpr uint32_t IFCL_FLAG_DEL_WINS = 0x004;
inline constexpr uint32_t IFCL_FLAG_RTSOCK = 0x008;
inline constexpr uint32_t IFCL_FLAG_SLAVE_ENQ = 0x030;
inline constexpr uint32_t IFCL_FLAG_WAKEUP_PENDING = 0x040;
inline constexpr uint32_t IFCL_FLAG_WKUPD_QUEUED = 0x080;
inline constexpr uint32_t IFCL_FLAG_VKS_COUNT = 0x100;
inline constexpr uint32_t IFCL_FLAG_DEL_WINS_RTS = 0x200;
inline constexpr uint32_t IFCL_FLAG_MASK = 0x137;

struct rts_ifstate_client {
	struct rts_ifstate_client *rts_ifcl_next;
	struct rts_ifstate_client **rts_ifcl_prev;
	struct rts_ifstate_client **rts_ifcl_owner;
	uint32_t rts_ifcl_num;
	struct rts_ifstate *rts_ifcl_ifs;     // position: holds one client reference
	uint8_t rts_ifcl_suppress_del;
	uint8_t rts_ifcl_retrospect;
	uint32_t rts_ifcl_type;
	uint64_t rts_ifcl_interest;
	char rts_ifcl_name[20];
	uint32_t rts_ifcl_flags;
	uint32_t rts_ifcl_count;
	uint16_t rts_ifcl_vksid;
	struct rts_ifstate *rts_ifcl_walk_curr;   // walk_lock
	struct rts_ifstate *rts_ifcl_walk_next;   // walk_lock; moved on by delink
	struct rts_ifstate *rts_ifcl_walk_start;  // walk_lock; moved on by delink
	struct sx rts_ifcl_walk_lock;
};

// Sub-structures of a record (get_handle(record, 1)).
struct rts_substruct_node;
typedef void (*rts_subs_op_done_t)(struct rts_substruct_node *node, int op, int force);
typedef int (*rts_subs_update_t)(void *cookie, struct rts_substruct_node *node, int op);
typedef int (*rts_subs_walk_t)(struct rts_ifstate_client *client, struct rts_substruct_node *node, int op);

struct rts_substruct_node {
	klink32<struct rts_substruct_node> next;
	klink32<klink32<struct rts_substruct_node>> prev; // null while on no list
	union rts_client_mask masks[3];       // add, change, delete
	uint8_t kind;
	uint8_t release_when_live;
	uint32_t live;
	rts_subs_op_done_t rts_subs_op_done;
	uint8_t masks_set;                    // the three masks are set up
	// Completes when nothing of its owner's record is left to read: no
	// client is ever marked on the node itself (nor by a catch-up).
	uint8_t follows_owner;
	// Only the engines' clients are marked (by a request or a catch-up):
	// the daemons hear what it carries in its owner's own message and never
	// read the node, which would wait on them for as long as they stay open.
	uint8_t engines_only;
};

struct rts_substruct_head {
	klink32<struct rts_substruct_node> first;
	klink32<klink32<struct rts_substruct_node>> last;
};

struct rts_ifs_stats_t {
	uint32_t owned;
	uint32_t orphans;
	uint32_t *owned_per_type;
	uint32_t *orphans_per_type;
	uint16_t commits;
	uint16_t markers;
	uint32_t repositions;
};

struct rts_ifs_rep_stats_t {
	uint32_t max_ticks;
	uint64_t max_repositions;
};

// Hooks to the kernel glue and to the later acknowledgement, commit and peer
// layers. A null hook does nothing (the gate's default is below).
struct rts_ifstate_kern_hooks {
	int (*op_ok)(struct rts_ifstate_client *client, struct rts_ifstate *ifs, int op);
	void (*ack_notify)(struct rts_ifstate *ifs);
	// 0, or ENOBUFS when the client's bit could not be had (nothing changed).
	int (*set_ack_expected)(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int warn);
	void (*client_has_new_state)(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
	void (*set_slave_ack_ptr)(struct rts_ifstate *ifs);
	int (*is_slave_next_ack_ptr)(struct rts_ifstate *ifs);
	void (*advance_slave_ack_ptr)(struct rts_ifstate *ifs, uint16_t vksid);
	struct rts_ifstate_client *(*slave_client)(uint16_t vksid);
	void (*clear_all_commit_proposal_ops)(struct rts_ifstate_client *client);
	void (*relayg_undo_rts_veto)(void);
	int (*count_unconsumed)(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
	void (*cp_enqueue)(int why);
	void (*log_producer)(int op, struct rts_ifstate_ident *ident, const char *what, uintptr_t arg);
	void (*kuackmem_ifstate_delete)(struct rts_ifstate *ifs);
	// Drops every acknowledgement a client owes (rts_ifstate_clear_client_ack).
	void (*clear_client_ack)(struct rts_ifstate_client *client, struct rts_ifstate *start, int clear_ops);
	struct rts_ifstate *(*duplicate_depend)(struct rts_ifstate *ifs);
	int (*vks_enabled)(void);
	void (*marker_count)(struct rts_ifstate *ifs);   // a record was linked at the tail
	void (*marker_due)(void);                        // after an append at the tail
	void (*requeued)(struct rts_ifstate *ifs);        // a queued record changed again, before it moves
};
extern struct rts_ifstate_kern_hooks rts_ifstate_hooks;

MALLOC_DECLARE(M_IFSTATE);
MALLOC_DECLARE(M_SHARED_BITVECTOR);

// Chain and library state.
extern klink32<struct rts_ifstate> rts_ifstate_head;
extern klink32<struct rts_ifstate> *rts_ifstate_tail;
extern uint32_t rtsock_ifstates_count;
extern uint32_t ifstate_num_types;
extern uint32_t ifstate_max_client_types;
extern uint32_t ifstate_all_clients_mask;
extern struct rts_ifstate_registry_entry *rts_ifstate_registry;
extern struct rts_ifs_stats_t rts_ifs_stats;
extern struct rts_ifs_rep_stats_t rts_ifs_rep_stats;
extern uint64_t rts_ifstate_alloc_registry;
extern int rts_shared_bitvector_ifstate_infra;
extern uint32_t ifs_max_clients;
extern uint32_t max_peer_listeners;
extern int ifs_client_full_tst_enabled;
extern int rts_ifs_client_ack_enabled;
extern int rts_ifs_client_async_wakeup;
extern int ifs_reposition_enabled;
extern int peer_unconsumed_ifstate_max_cnt;   // a peer's unconsumed records before it is over its limit
extern int rts_ifstate_trace_enabled;
extern int rts_ifstate_dump_in_progress;
extern uint32_t rts_ifsds_stats[5];
extern int32_t rts_ifstate_walk_inprogress;

extern struct rts_ifstate_client *rts_ifs_client_head;
extern uint32_t ifstate_clients_count;
extern const struct rts_ifstate_client_methods **client_methods;
extern union rts_client_mask rts_clients_reserved;

// Fails the next allocation of the library after this many succeed
// (RTS_IFSTATE_ALLOC_NEVER_FAILS: never); the tests' way to reach the
// out-of-memory paths.
inline constexpr int32_t RTS_IFSTATE_ALLOC_NEVER_FAILS = -1;
extern int32_t rts_ifstate_alloc_fail_after;
// Zero-filled, no-sleep allocation of the library (and of its shared masks).
void *rts_ifstate_malloc(size_t size, struct malloc_type *type);

// Start-up, registry, statistics, scope (rtsock_ifstate.cc).
void rts_ifstate_init(uint32_t num_types, uint32_t max_client_types);
int rts_ifs_env_init(void);
int rts_ifstate_register(uint32_t type, const struct rts_ifstate_methods *methods, uint32_t nflags);
int rts_ifstate_info(struct rts_ifstate *ifs, void *buffer);
int rts_ifstate_asyncmsg(void *ctx, struct rts_ifstate *ifs, struct rts_ifstate_client *client);
void rts_ifstate_update_stats(struct rts_ifstate *ifs, int added);
int rts_ifstate_is_private(const struct rts_ifstate_ident *ident);
int rts_ifstate_is_chassis_local(const struct rts_ifstate_ident *ident);
int rts_ifstate_get_scope(uint16_t flags);
// Asked of every client for every record a write queues: inline.
inline uint16_t rts_ifstate_vksid(const struct rts_ifstate *ifs)
{
	return (ifs->rts_ifs_ident.ifs_flags & IFS_F_CHASSIS_LOCAL) ? 1 : 0;
}
inline int rts_ifstate_vks_interesting(uint16_t vksid, const struct rts_ifstate_client *client)
{
	if (rts_ifstate_hooks.vks_enabled == nullptr || !rts_ifstate_hooks.vks_enabled())
		return 1;
	return client->rts_ifcl_vksid == vksid || vksid == 0xffff || client->rts_ifcl_vksid == 0xffff;
}
const struct rts_ifstate_methods *rts_ifstate_type_methods(uint32_t type);

// A record's parts through its type's get_handle, typed: null when the type
// has no get_handle or the record keeps no such part.
int rts_ifstate_has_handle(uint32_t type);
struct rts_ifstate_flags_handle *rts_ifstate_flags_of(struct rts_ifstate *ifs);
struct rts_substruct_head *rts_substruct_list(struct rts_ifstate *ifs);
union rts_client_mask *rts_ifstate_ack_mask(struct rts_ifstate *ifs);
const uint8_t *rts_ifstate_lrid_of(struct rts_ifstate *ifs);
// The same for a write (the part made when kept aside): null with *error
// 0 when the type keeps none, null with ENOBUFS when it could not be made.
struct rts_substruct_head *rts_substruct_list_take(struct rts_ifstate *ifs, int *error);
union rts_client_mask *rts_ifstate_ack_mask_take(struct rts_ifstate *ifs, int *error);
// Gives back the record's side parts that hold nothing (IFS_HANDLE_TRIM).
void rts_ifstate_parts_trim(struct rts_ifstate *ifs);

// Masks in the three forms (rtsock_ifstate_mask.cc). A form is chosen by an
// ifstate type slot (55: the reserved client numbers mask).
inline constexpr uint32_t IFS_RESERVED_SLOT = 55;
inline uint32_t ifs_mask_words(void) { return (ifs_max_clients + 1) / 64; }
inline int ifs_mask_is_inline(uint32_t slot)
{
	return !rts_shared_bitvector_ifstate_infra && slot < 64 && ((rts_ifstate_alloc_registry >> slot) & 1);
}
int ifs_mask_init(uint32_t slot, union rts_client_mask *m);
void ifs_mask_release(uint32_t slot, union rts_client_mask *m);
int ifs_mask_set(uint32_t slot, union rts_client_mask *m, uint32_t n);
int ifs_mask_toggle(uint32_t slot, union rts_client_mask *m, uint32_t n);
int ifs_mask_clear_all(uint32_t slot, union rts_client_mask *m);
// The shared and array forms of the three below.
int ifs_mask_test_other(uint32_t slot, const union rts_client_mask *m, uint32_t n);
int ifs_mask_clear_other(uint32_t slot, union rts_client_mask *m, uint32_t n);
int ifs_mask_any_other(uint32_t slot, const union rts_client_mask *m);

// The inline form at the call: every queueing, gate and delivery asks a few
// masks of every client, over a hundred calls a route add.
inline bool ifs_mask_inline_form(uint32_t slot) { return ifs_mask_is_inline(slot) != 0; }
inline int ifs_mask_test(uint32_t slot, const union rts_client_mask *m, uint32_t n)
{
	if (ifs_mask_inline_form(slot))
		return n < 64 ? (int)((m->inl >> n) & 1) : 0;
	if (!rts_shared_bitvector_ifstate_infra) {
		if (m->arr == nullptr || n >= 64 * ifs_mask_words())
			return 0;
		return (int)((m->arr[n / 64] >> (n % 64)) & 1);
	}
	return ifs_mask_test_other(slot, m, n);
}
inline int ifs_mask_clear(uint32_t slot, union rts_client_mask *m, uint32_t n)
{
	if (ifs_mask_inline_form(slot)) {
		if (n < 64)
			m->inl &= ~(1ull << n);
		return 0;
	}
	return ifs_mask_clear_other(slot, m, n);
}
inline int ifs_mask_any(uint32_t slot, const union rts_client_mask *m)
{
	if (ifs_mask_inline_form(slot))
		return m->inl != 0;
	return ifs_mask_any_other(slot, m);
}
void ifs_mask_read(uint32_t slot, const union rts_client_mask *m, uint64_t *words);
int ifs_mask_or(uint32_t slot, union rts_client_mask *m, const uint64_t *words);
int ifs_mask_assign(uint32_t slot, union rts_client_mask *dst, const union rts_client_mask *src);

// A mask's contents kept aside so that a step failing half-way can put them
// back without allocating (shared form: a reference to the old node).
// Every save ends in exactly one restore or forget.
struct ifs_mask_saved {
	struct ifs_client_mask *node;
	uint64_t words[IFS_MASK_MAX_WORDS];
};
void ifs_mask_save(uint32_t slot, const union rts_client_mask *m, struct ifs_mask_saved *s);
void ifs_mask_restore(uint32_t slot, union rts_client_mask *m, struct ifs_mask_saved *s);
void ifs_mask_forget(uint32_t slot, struct ifs_mask_saved *s);

// A record's acknowledgement state (its ack mask and the reference the mask
// holds) around a step that sets several clients' bits: put back as it was
// when a later bit cannot be had, so no client is left half-expected.
struct rts_ifstate_ack_saved {
	union rts_client_mask *mask;   // null: the record has no ack mask
	struct ifs_mask_saved bits;
	int was_any;
};
// Takes the mask first: ENOBUFS when it could not be had (nothing saved).
int rts_ifstate_ack_save(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s);
void rts_ifstate_ack_restore(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s);
void rts_ifstate_ack_forget(struct rts_ifstate *ifs, struct rts_ifstate_ack_saved *s);

// Clients (rtsock_ifstate_client.cc).
void rts_ifstate_client_type_register(uint32_t type, const struct rts_ifstate_client_methods *methods);
int rts_ifstate_client_open(struct rts_ifstate_client **owner, uint32_t type, uint32_t interest_low,
    uint32_t interest_high, uint8_t suppress_del, uint8_t retrospect, uint8_t ack,
    uint8_t low_number, const char *name, uint16_t vksid);
void rts_ifstate_client_close(struct rts_ifstate_client *client);
void rts_ifstate_client_update_flags(struct rts_ifstate_client *client, uint32_t enable, uint32_t disable);
void rts_ifstate_client_suppress_del(struct rts_ifstate_client *client, uint8_t value);
int rts_ifstate_set_interesting(struct rts_ifstate_client *client, uint32_t low, uint32_t high);
void rts_ifstate_clear_interesting(struct rts_ifstate_client *client);
void rts_ifstate_del_interesting(struct rts_ifstate_client *client, uint32_t low, uint32_t high);
void rts_ifstate_client_wakeup(struct rts_ifstate_client *client);
void rts_ifstate_advance_client(struct rts_ifstate_client *client);
struct rts_ifstate *rts_ifstate_nudge_client(struct rts_ifstate_client *client, int consumed);
int rts_ifstate_client_seen_add(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
inline int rts_ifstate_client_takes(const struct rts_ifstate_client *client, uint32_t type)
{
	return type < 64 && ((client->rts_ifcl_interest >> type) & 1);
}
int rtsock_get_slave_client_num(uint32_t *out);

// Operation bits (rtsock_ifstate_ops.cc).
int rts_ifstate_ops(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
int rts_ifsops_to_op(const union rts_client_mask *masks, struct rts_ifstate_client *client, uint32_t type);
int rts_ifstate_ops_per_client(struct rts_ifstate *ifs, int row, uint32_t n);
int rts_ifstate_del_pending(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
int rts_ifstate_ops_overall(struct rts_ifstate *ifs, int row, uint32_t n, uint32_t typemask);
uint32_t rts_ifstate_flags_get(struct rts_ifstate_client *client, struct rts_ifstate *ifs);
int rts_ifstate_op_set(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int row);
int rts_ifstate_op_clear(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int row);
void rts_ifstate_clear_ops(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
void rts_ifstate_flags_unset_interesting(struct rts_ifstate_client *client, struct rts_ifstate *ifs,
    uint32_t bits);
void rts_ifstate_selective_clear_ops(struct rts_ifstate *ifs, uint32_t typemask);
int rts_ifstate_interest_mask(uint32_t type, uint32_t typemask, union rts_client_mask *field);
int rts_ifstate_copy_ifstate_ops(struct rts_ifstate *dst, struct rts_ifstate *src, int row, uint32_t typemask);
int rts_ifstate_copy_interesting(struct rts_ifstate *src, struct rts_ifstate *dst);
int rts_ifstate_copy_ops(union rts_client_mask mask_a, union rts_client_mask mask_b, struct rts_ifstate *ifs,
    uint32_t typemask, uint32_t mask_type);
int rts_ifstate_selective_flags_set_interesting(struct rts_ifstate_flags_handle *handle, uint32_t n,
    uint32_t bits, uint32_t type, uint32_t typemask);
void rts_ifstate_selective_flags_unset_interesting(struct rts_ifstate_flags_handle *handle, uint32_t n,
    uint32_t bits, uint32_t type);
int rts_ifstate_typemask_selects(uint32_t typemask, const struct rts_ifstate_client *client);

// Recording (rtsock_ifstate_enqueue.cc). Each returns 0, or ENOBUFS when
// the change could not be recorded (nothing of it is then left behind).
int rts_ifstate_new(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint16_t flags, int mode);
int rts_ifstate_new_with_client_mask(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint16_t flags, int mode, uint32_t typemask);
int rts_ifstate_selective_add_with_mode(struct rts_ifstate *ifs, uint32_t type, struct rts_ifstate **field,
    struct rts_ifstate_ident **ident_out, uint32_t typemask, int is_new, uint16_t flags, int mode);
int rts_ifstate_chg(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out, uint32_t flagbits);
int rts_ifstate_selective_ack_request(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out,
    uint32_t typemask);
int rts_ifstate_selective_chg_int(struct rts_ifstate *ifs, struct rts_ifstate_ident **ident_out,
    uint32_t typemask, uint32_t flagbits, uint32_t itype, int noset);
int rts_ifstate_selective_del(struct rts_ifstate *ifs, uint32_t typemask, uint8_t orphan);
int rts_ifstate_enqueue(struct rts_ifstate *ifs, int row, int placement, struct rts_ifstate *anchor);
int rts_ifstate_selective_enqueue_int(struct rts_ifstate *ifs, int row, uint32_t typemask, uint32_t itype,
    int placement, struct rts_ifstate *anchor, int noset);
void rts_ifstate_enqueue_at_tail(struct rts_ifstate *ifs);
void rts_ifstate_enqueue_after(struct rts_ifstate *ifs, struct rts_ifstate *anchor);
void rts_ifstate_replace_parent(struct rts_ifstate *ifs, struct rts_ifstate **field);
int rts_ifstate_set_ack_expected_for_clients(struct rts_ifstate *ifs);

// Sub-structures and catching up (rtsock_ifstate_substruct.cc,
// rtsock_ifstate_retrospect.cc).
int rts_ifstate_substruct_request(struct rts_ifstate *ifs, struct rts_substruct_node *node, int op);
// Takes the daemons' bits off a node of a record of the type.
void rts_ifstate_substruct_pass_over_daemons(uint32_t type, struct rts_substruct_node *node);
int rts_ifstate_substruct_update(struct rts_ifstate_client *client, void *cookie, struct rts_ifstate *ifs,
    uint8_t kind, rts_subs_update_t update);
int rts_ifstate_substruct_list_walk(struct rts_ifstate_client *client, struct rts_ifstate *ifs, uint8_t kind,
    rts_subs_walk_t fn, uint8_t stop);
void rts_ifstate_substruct_release(struct rts_substruct_head *list, int force, uint32_t type);
int rts_ifstate_substruct_replace_parent(struct rts_ifstate *old_ifs, struct rts_substruct_node *node,
    struct rts_ifstate *new_ifs);
int rts_ifstate_retrospective(struct rts_ifstate *start, struct rts_ifstate *end,
    struct rts_ifstate_client *client, int with_deletes);
int rts_ifstate_retrospective_types(struct rts_ifstate_client *client, uint64_t types);

// Consumption, walks and release (rtsock_ifstate_consume.cc,
// rtsock_ifstate_release.cc, rtsock_ifstate_walk.cc).
struct rts_ifstate *rts_ifstate_chk_if_interesting_int(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int mode);
struct rts_ifstate *rts_ifstate_chk_if_interesting(struct rts_ifstate_client *client, struct rts_ifstate *ifs,
    int adds_only);
struct rts_ifstate *rts_ifstate_chk_if_interesting_recurse(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int adds_only);
struct rts_ifstate *rts_ifstate_chk_if_interesting_no_recurse(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int adds_only);
struct rts_ifstate *rts_ifstate_get_next(struct rts_ifstate_client *client);
void rts_ifstate_dispose(struct rts_ifstate *ifs, struct rts_ifstate_client *client);
void rts_ifstate_walk_init(struct rts_ifstate_client *client, struct rts_ifstate *start);
struct rts_ifstate *rts_ifstate_walk_get_next(struct rts_ifstate_client *client);
void rts_ifstate_walk_done(struct rts_ifstate_client *client);
void rts_ifstate_dequeue(struct rts_ifstate *ifs);
void rts_ifstate_delink(struct rts_ifstate *ifs);
struct rts_ifstate *rts_ifstate_try_release(struct rts_ifstate *ifs);
void rts_ifstate_free(struct rts_ifstate *ifs);
void rts_ifstate_increment_client_refcount(struct rts_ifstate *ifs);
struct rts_ifstate *rts_ifstate_decrement_client_refcount(struct rts_ifstate *ifs);
int rts_ifstate_fixup(uint32_t max_clients, uint32_t max_peer_listeners, int to_arrays);

// Delivery gate: the kernel glue's hook, else the library's default (the
// client takes the type, and clients above 62 get no inline-type records).
int rts_ifstate_op_ok(struct rts_ifstate_client *client, struct rts_ifstate *ifs, int op);

// A walk about to take ifs next: its record and the owner's lines about
// the ifstate field (an object's links to what it rests on come before
// it) are asked for ahead. The chain's records and their objects are
// scattered past the caches, and a walk that waits for each line in turn
// spends most of its time waiting.
static inline void rts_ifstate_prefetch(const struct rts_ifstate *ifs)
{
	if (ifs == nullptr)
		return;
	__builtin_prefetch(ifs, 1);
	if (struct rts_ifstate **field = ifs->rts_ifs_ptr.get()) {
		__builtin_prefetch(field);
		__builtin_prefetch(reinterpret_cast<const char *>(field) - 64);
	}
}

// Only the record (its own line may not be there yet).
static inline void rts_ifstate_prefetch_record(const struct rts_ifstate *ifs)
{
	if (ifs != nullptr)
		__builtin_prefetch(ifs, 1);
}

static inline uint32_t rts_ifstate_client_refs(const struct rts_ifstate *ifs)
{
	return ifs->rts_ifs_refcnt & IFS_REF_CLIENT_MASK;
}

// A producer step for the debug log and trace records (nothing until that
// layer fills its hook).
static inline void rts_ifstate_trace_producer(int op, struct rts_ifstate *ifs, const char *what, uintptr_t arg)
{
	if (rts_ifstate_hooks.log_producer != nullptr)
		rts_ifstate_hooks.log_producer(op, &ifs->rts_ifs_ident, what, arg);
}

// Client count - 1 within its 12 bits, without a release attempt (the end of
// a short hold).
static inline void rts_ifstate_drop_hold(struct rts_ifstate *ifs)
{
	ifs->rts_ifs_refcnt = (ifs->rts_ifs_refcnt & ~IFS_REF_CLIENT_MASK) |
	    ((ifs->rts_ifs_refcnt - 1) & IFS_REF_CLIENT_MASK);
}

#endif
