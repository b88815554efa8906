// Ifstate clients: numbers, interests, positions.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// All guarded by Giant.
struct rts_ifstate_client *rts_ifs_client_head;
// Counts the clients linked on rts_ifs_client_head. Open raises it after linking and close lowers
// it after unlinking.
uint32_t ifstate_clients_count;
// Indexed by client type, with ifstate_max_client_types slots. A null slot means the type is not
// registered, and open panics on it.
const struct rts_ifstate_client_methods **client_methods;
// One bit per client number in use, kept in the mask form of IFS_RESERVED_SLOT. Open takes the bit
// before the client exists, so each later failure in open has to give it back.
union rts_client_mask rts_clients_reserved;

namespace {

// Bit t stands for type t, so low 0x1 with high 0x1 means types 0 and 32. The cast comes before
// the shift because shifting a 32-bit value by 32 is undefined.
uint64_t interest_of(uint32_t low, uint32_t high) { return (uint64_t)high << 32 | low; }

// Sets or clears the client's bit in the registry interest mask of every
// type in set; inline types have no bit above 63.
int registry_interest(const rts_ifstate_client *cl, uint64_t set, bool on)
{
	int error = 0;
	// The second bound keeps the shift below the width of set.
	for (uint32_t t = 0; t < ifstate_num_types && t < 64; t++) {
		if (!((set >> t) & 1))
			continue;
		if (ifs_mask_is_inline(t) && cl->rts_ifcl_num > 63)
			continue;
		union rts_client_mask *m = &rts_ifstate_registry[t].interest;
		// A failure does not end the loop. When clearing, the remaining types still lose the bit;
		// when setting, the caller learns of the error and can clear the whole set again.
		int e = on ? ifs_mask_set(t, m, cl->rts_ifcl_num) : ifs_mask_clear(t, m, cl->rts_ifcl_num);
		if (e != 0)
			error = e;
	}
	return error;
}

void release_number(uint32_t n)
{
	// Open records no bit for a number above 63 when this mask is inline, so there is nothing to
	// clear.
	if (ifs_mask_is_inline(IFS_RESERVED_SLOT) && n > 63)
		return;
	if (ifs_mask_clear(IFS_RESERVED_SLOT, &rts_clients_reserved, n) != 0)
		log(LOG_ERR, "%s: client number %u stays reserved\n", "rts_ifstate_client_close", n);
}

// Clears the client's bits on every sub-structure node of the record;
// true when it had any.
bool drop_substruct_bits(rts_ifstate *r, const rts_ifstate_client *cl)
{
	uint32_t t = r->rts_ifs_ident.ifs_type;
	if (!rts_ifstate_has_handle(t))
		return false;
	rts_substruct_head *l = rts_substruct_list(r);
	if (l == nullptr)
		return false;
	bool had = false;
	for (rts_substruct_node *node = l->first; node != nullptr; node = node->next) {
		if (!node->masks_set)
			continue;
		for (int i = 0; i < 3; i++)
			if (ifs_mask_test(t, &node->masks[i], cl->rts_ifcl_num)) {
				(void)ifs_mask_clear(t, &node->masks[i], cl->rts_ifcl_num);
				// Set only when a bit was really there, so the caller attempts a release just for
				// records this client was holding up.
				had = true;
			}
	}
	return had;
}

// A closed client is told of nothing more: the nodes it had still to read
// wait for it no longer, and those no one else waits for are released (their
// owners' completions run). The record after the one released is held, as
// a release may take its owner along.
void release_substructs_of(const rts_ifstate_client *cl)
{
	rts_ifstate *r = rts_ifstate_head;
	bool held = false;
	while (r != nullptr) {
		bool had = drop_substruct_bits(r, cl);
		// Read before r can be released below, as r may be gone by the end of this round.
		rts_ifstate *n = r->rts_ifs_next;
		if (n != nullptr)
			rts_ifstate_increment_client_refcount(n);
		// Drops the hold that the previous round took on r. The first record was reached without
		// one, hence the held flag.
		if (held)
			rts_ifstate_drop_hold(r);
		// The second case covers a record whose object is already detached and whose count is now
		// zero: our own hold may have been the last thing keeping it.
		if (had || (held && r->rts_ifs_ptr == nullptr && r->rts_ifs_refcnt == 0))
			(void)rts_ifstate_try_release(r);
		r = n;
		held = true;
	}
}

} // namespace

// Must run once for each type before the first open of that type; registering a type twice panics.
void rts_ifstate_client_type_register(uint32_t type, const struct rts_ifstate_client_methods *methods)
{
	if (type >= ifstate_max_client_types || client_methods[type] != nullptr)
		panic("%s : Invalid client type %d\n", "rts_ifstate_client_type_register", (int)type);
	client_methods[type] = methods;
}

// Builds the client in steps: number, memory, registry bits, list entry, then the type's open
// method and the replay of existing state. Until it is on the list a failure is undone by hand;
// after that rts_ifstate_client_close does it. Returns EAGAIN when no number is free and ENOMEM
// when memory or a mask bit cannot be had.
int rts_ifstate_client_open(struct rts_ifstate_client **owner, uint32_t type, uint32_t interest_low,
    uint32_t interest_high, uint8_t suppress_del, uint8_t retrospect, uint8_t ack, uint8_t low_number,
    const char *name, uint16_t vksid)
{
	NET_ASSERT_GIANT();
	if (type >= ifstate_max_client_types)
		panic("%s: Invalid client type %d\n", "rts_ifstate_client_open", (int)type);
	if (client_methods[type] == nullptr)
		panic("%s: Client type has not been registered yet!\n", "rts_ifstate_client_open");
	uint64_t interest = interest_of(interest_low, interest_high);

	bool wants_inline = false;
	for (uint32_t t = 0; t < 55 && t < 64; t++)
		if (((interest >> t) & 1) && ((rts_ifstate_alloc_registry >> t) & 1))
			wants_inline = true;
	// The search goes downward and takes the first free number: with ifs_max_clients 128 and 127
	// and 126 reserved, the client becomes 125. Starting at 62 instead keeps the number within the
	// 64 bits of an inline mask.
	int start = (int)ifs_max_clients - 1;
	if (rts_ifstate_alloc_registry != 0 &&
	    (wants_inline || (type == IFSTATE_CLIENT_USER_DAEMON && low_number)))
		start = 62;
	int num = -1;
	for (int n = start; n >= 0; n--) {
		// Number 63 is passed over even when it is free.
		if (n == 63 || ifs_mask_test(IFS_RESERVED_SLOT, &rts_clients_reserved, (uint32_t)n))
			continue;
		num = n;
		break;
	}
	if (num < 0)
		return EAGAIN;
	bool inline_reserved = ifs_mask_is_inline(IFS_RESERVED_SLOT);
	if (!(inline_reserved && num > 63) &&
	    ifs_mask_set(IFS_RESERVED_SLOT, &rts_clients_reserved, (uint32_t)num) != 0)
		return ENOMEM;
	// With this switch on, open answers as if no number were left, after giving back the one it
	// just took.
	if (ifs_client_full_tst_enabled) {
		release_number((uint32_t)num);
		return EAGAIN;
	}
	// The flags are only ORed into further down, so this memory has to come back zeroed.
	auto *cl = static_cast<rts_ifstate_client *>(rts_ifstate_malloc(sizeof(rts_ifstate_client), M_IFSTATE));
	if (cl == nullptr) {
		release_number((uint32_t)num);
		return ENOMEM;
	}
	// Close writes null through this pointer, so the owner's field must outlive the client.
	cl->rts_ifcl_owner = owner;
	*owner = cl;
	cl->rts_ifcl_num = (uint32_t)num;
	cl->rts_ifcl_interest = interest;
	cl->rts_ifcl_suppress_del = suppress_del;
	cl->rts_ifcl_retrospect = retrospect;
	cl->rts_ifcl_type = type;
	cl->rts_ifcl_vksid = vksid;
	if (name != nullptr)
		strlcpy(cl->rts_ifcl_name, name, sizeof(cl->rts_ifcl_name));
	sx_init(&cl->rts_ifcl_walk_lock, "ifstate walk sx lock");
	// Done before the client is linked, so a failure here has no list or count to repair.
	if (registry_interest(cl, interest, true) != 0) {
		// A shared interest mask could not take the bit: undo the open.
		registry_interest(cl, interest, false);
		sx_destroy(&cl->rts_ifcl_walk_lock);
		*owner = nullptr;
		free(cl, M_IFSTATE);
		release_number((uint32_t)num);
		return ENOMEM;
	}

	// rts_ifcl_prev holds the address of whichever pointer leads to this client, the head or the
	// previous client's next field. Close can then unlink it without treating the head as a
	// special case.
	cl->rts_ifcl_next = rts_ifs_client_head;
	if (rts_ifs_client_head != nullptr)
		rts_ifs_client_head->rts_ifcl_prev = &cl->rts_ifcl_next;
	rts_ifs_client_head = cl;
	cl->rts_ifcl_prev = &rts_ifs_client_head;
	ifstate_clients_count++;
	// Only a warning, the open goes on: with a maximum of 64 it is logged from the 61st client up.
	if (ifstate_clients_count >= ifs_max_clients - 3)
		log(LOG_WARNING,
		    "%s:Number of ifstate clients have reached threshold,current = %3d maximum = %3d ",
		    "rts_ifstate_client_open", (int)ifstate_clients_count, (int)ifs_max_clients);

	if (ack && rts_ifs_client_ack_enabled) {
		cl->rts_ifcl_flags |= IFCL_FLAG_ACK;
		// Without vks each acknowledging client gets the count flag; with it, only those whose
		// vksid is 0xffff or 1. Enqueue uses the flag to count records outside the client's vksid
		// interest against it.
		bool vks = rts_ifstate_hooks.vks_enabled != nullptr && rts_ifstate_hooks.vks_enabled();
		if (!vks || vksid == 0xffff || vksid == 1)
			cl->rts_ifcl_flags |= IFCL_FLAG_VKS_COUNT;
	}
	if (client_methods[type]->open != nullptr)
		client_methods[type]->open(owner, &cl->rts_ifcl_interest);
	if (retrospect) {
		// The client is already linked and may hold bits and a position, so a failed replay needs
		// the full close.
		if (rts_ifstate_retrospective(rts_ifstate_head, nullptr, cl, 0) != 0) {
			// A client that would miss part of the state is not opened,
			// and what it was already expected to acknowledge holds nothing.
			if (rts_ifstate_hooks.clear_client_ack != nullptr)
				rts_ifstate_hooks.clear_client_ack(cl, nullptr, 1);
			rts_ifstate_client_close(cl);
			return ENOMEM;
		}
		cl->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
	} else {
		// Without a replay the client starts level with the chain: its count equals the total, and
		// with no position the next record queued at the tail that it takes becomes its first.
		cl->rts_ifcl_count = rtsock_ifstates_count;
	}
	if (rts_ifstate_dump_in_progress)
		log(LOG_DEBUG, "IFS_OPEN:Opened client=%p,num=%d\n", cl, (int)cl->rts_ifcl_num);
	return 0;
}

// The order matters: bits, position and sub-structure waits are cleared while the number still
// belongs to this client, then it is unlinked, and the number is given back after that. A later
// client with the same number would otherwise inherit its bits.
void rts_ifstate_client_close(struct rts_ifstate_client *client)
{
	NET_ASSERT_GIANT();
	if (rts_ifstate_dump_in_progress)
		log(LOG_DEBUG, "IFS_CLOSE:Closing client=%p,num=%d\n", client, (int)client->rts_ifcl_num);
	// Clears the bit for all 64 possible types, without relying on what rts_ifcl_interest holds
	// now.
	registry_interest(client, ~0ull, false);
	if (rts_ifstate_client_takes(client, IFS_TYPE_COMMIT_PROPOSAL) &&
	    rts_ifstate_hooks.clear_all_commit_proposal_ops != nullptr)
		rts_ifstate_hooks.clear_all_commit_proposal_ops(client);
	if (client_methods[client->rts_ifcl_type]->close != nullptr)
		client_methods[client->rts_ifcl_type]->close(client->rts_ifcl_owner);
	// Each step clears the client's bits on its current record and moves its hold along, until it
	// falls off the end and the position is null.
	while (client->rts_ifcl_ifs != nullptr)
		rts_ifstate_advance_client(client);
	if (client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON)
		for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
			ifs_mask_clear(r->rts_ifs_ident.ifs_type, &r->rts_ifs_interest, client->rts_ifcl_num);
	release_substructs_of(client);
	// Both walk cursors must be empty, because the walk lock and the client itself go away next.
	VASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next);
	sx_destroy(&client->rts_ifcl_walk_lock);
	if (client->rts_ifcl_next != nullptr)
		client->rts_ifcl_next->rts_ifcl_prev = client->rts_ifcl_prev;
	*client->rts_ifcl_prev = client->rts_ifcl_next;
	release_number(client->rts_ifcl_num);
	*client->rts_ifcl_owner = nullptr;
	ifstate_clients_count--;
	if (rts_ifstate_hooks.relayg_undo_rts_veto != nullptr)
		rts_ifstate_hooks.relayg_undo_rts_veto();
	free(client, M_IFSTATE);
}

// A flag named in both masks ends up clear, since disable is applied last. With acknowledgement
// switched off globally the ack flags cannot be turned on here, but they can still be turned off.
void rts_ifstate_client_update_flags(struct rts_ifstate_client *client, uint32_t enable, uint32_t disable)
{
	VASSERT(!((enable | disable) & ~IFCL_FLAG_MASK));
	if (!rts_ifs_client_ack_enabled)
		enable &= ~(IFCL_FLAG_ACK | IFCL_FLAG_DEL_WINS);
	client->rts_ifcl_flags = (client->rts_ifcl_flags | enable) & ~disable;
}

void rts_ifstate_client_suppress_del(struct rts_ifstate_client *client, uint8_t value)
{
	client->rts_ifcl_suppress_del = value;
}

// Adds to the interest and leaves other types alone. Records already on the chain are not
// replayed; a null client is accepted and does nothing.
int rts_ifstate_set_interesting(struct rts_ifstate_client *client, uint32_t low, uint32_t high)
{
	if (client == nullptr)
		return 0;
	uint64_t set = interest_of(low, high);
	client->rts_ifcl_interest |= set;
	return registry_interest(client, set, true);
}

void rts_ifstate_clear_interesting(struct rts_ifstate_client *client)
{
	if (client == nullptr)
		return;
	client->rts_ifcl_interest = 0;
	registry_interest(client, ~0ull, false);
}

// Withdraws a daemon's interest in the types in set and disposes of the records of those types
// from its position on.
void rts_ifstate_del_interesting(struct rts_ifstate_client *client, uint32_t low, uint32_t high)
{
	VASSERT(client->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON);
	uint64_t set = interest_of(low, high);
	registry_interest(client, set, false);
	rts_ifstate_walk_init(client, client->rts_ifcl_ifs);
	for (rts_ifstate *r; (r = rts_ifstate_walk_get_next(client)) != nullptr;) {
		uint32_t t = r->rts_ifs_ident.ifs_type;
		if (rts_ifstate_vks_interesting(rts_ifstate_vksid(r), client) && rts_ifstate_client_takes(client, t) &&
		    t < 64 && ((set >> t) & 1))
			rts_ifstate_dispose(r, client);
	}
	rts_ifstate_walk_done(client);
	// Cleared only after the walk, which asks rts_ifstate_client_takes about the interest being
	// withdrawn.
	client->rts_ifcl_interest &= ~set;
}

void rts_ifstate_client_wakeup(struct rts_ifstate_client *client)
{
	const rts_ifstate_client_methods *m = client_methods[client->rts_ifcl_type];
	if (m != nullptr && m->wakeup != nullptr)
		m->wakeup(client->rts_ifcl_owner);
}

void rts_ifstate_advance_client(struct rts_ifstate_client *client)
{
	if (client->rts_ifcl_ifs == nullptr)
		return;
	// Must come before the nudge, which drops the client's hold on this record and may let it go.
	rts_ifstate_clear_ops(client->rts_ifcl_ifs, client);
	rts_ifstate_nudge_client(client, 1);
}

namespace {

bool any_add_or_change(rts_ifstate *r)
{
	uint32_t t = r->rts_ifs_ident.ifs_type;
	return ifs_mask_any(t, &r->rts_ifs_ops[IFS_OP_ADD]) || ifs_mask_any(t, &r->rts_ifs_ops[IFS_OP_CHG]);
}

} // namespace

// Moves the client to the next record it should be told of, clearing its bits on those it skips.
// On a chain A, B, C with the client on A and B of no interest, it returns C and the count rises
// by 2. Null means the end was reached and the position is empty, which lets enqueue position the
// client again.
struct rts_ifstate *rts_ifstate_nudge_client(struct rts_ifstate_client *client, int consumed)
{
	while (rts_ifstate *p = client->rts_ifcl_ifs) {
		rts_ifstate *n = p->rts_ifs_next;
		// The next record is held before the current one is let go, so the position does not point
		// at a record without a reference.
		if (n != nullptr)
			rts_ifstate_increment_client_refcount(n);
		client->rts_ifcl_ifs = n;
		// A count of 1 means this client is the last one on the record. The hook runs before the
		// decrement, while the record is still held.
		if (consumed && rts_ifstate_client_refs(p) == 1 && !any_add_or_change(p) &&
		    rts_ifstate_hooks.ack_notify != nullptr)
			rts_ifstate_hooks.ack_notify(p);
		rts_ifstate_decrement_client_refcount(p);
		client->rts_ifcl_count++;
		if (n == nullptr) {
			// At the end the client has passed everything, so its count is set level with the
			// total.
			client->rts_ifcl_count = rtsock_ifstates_count;
			return nullptr;
		}
		if (rts_ifstate_client_takes(client, n->rts_ifs_ident.ifs_type) && rts_ifstate_op_ok(client, n, 0) > 0)
			return n;
		rts_ifstate_clear_ops(n, client);
	}
	return nullptr;
}

// Returns 1 when no add is pending for this client, which also holds for one that was not given
// the add at all.
int rts_ifstate_client_seen_add(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	uint32_t t = ifs->rts_ifs_ident.ifs_type;
	if (!ifs_mask_any(t, &ifs->rts_ifs_ops[IFS_OP_ADD]))
		return 1;
	return !ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_ADD], client->rts_ifcl_num);
}

int rtsock_get_slave_client_num(uint32_t *out)
{
	rts_ifstate_client *slave = rts_ifstate_hooks.slave_client != nullptr ? rts_ifstate_hooks.slave_client(0)
									      : nullptr;
	// Returns 0 and leaves *out alone when there is no slave client or nowhere to store the
	// number.
	if (slave == nullptr || out == nullptr)
		return 0;
	*out = slave->rts_ifcl_num;
	return 1;
}
