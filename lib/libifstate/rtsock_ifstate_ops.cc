// Per-client operation bits, interest masks and change flags.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Answers which operations and flags are pending for a client on a record, and sets, clears or
// copies those bits for one client or a selected group. Single-client calls go straight to the
// mask functions with the record's type as the slot. Group calls that add bits walk the list at
// rts_ifs_client_head, collect client numbers in a word array on the stack and merge it with
// ifs_mask_or, so a mask is updated once rather than per client. The copy functions merge into the
// destination and leave bits already there.
uint32_t type_of(const rts_ifstate *r) { return r->rts_ifs_ident.ifs_type; }

// There is no range check: n must be below 64 * IFS_MASK_MAX_WORDS. For n = 100 this sets bit 36
// of word 1.
void set_word_bit(uint64_t *words, uint32_t n) { words[n / 64] |= 1ull << (n % 64); }
bool word_bit(const uint64_t *words, uint32_t n) { return (words[n / 64] >> (n % 64)) & 1; }

// An inline mask has no bit for clients above 63 (the gate never hands such
// a client an inline-type record).
bool holds(uint32_t type, uint32_t n) { return !(ifs_mask_is_inline(type) && n > 63); }

// count is written on every returning path, and is 0 for a type outside the registry. Callers test
// the returned pointer, since null means there are no flag masks to visit.
rts_ifstate_flags_handle *flags_handle(rts_ifstate *r, uint32_t *count)
{
	uint32_t t = type_of(r);
	*count = t < ifstate_num_types ? rts_ifstate_registry[t].nflags : 0;
	if (*count == 0)
		return nullptr;
	if (!rts_ifstate_has_handle(t))
		panic("RTS_IFS_GET_HANDLE(ifstype)");
	return rts_ifstate_flags_of(r);
}

} // namespace

int rts_ifstate_typemask_selects(uint32_t typemask, const struct rts_ifstate_client *client)
{
	// A mask of 0x6 selects client types 1 and 2. Types from 32 up have no bit and match only
	// through ifstate_all_clients_mask; the range test also keeps the shift defined.
	return typemask == ifstate_all_clients_mask || (client->rts_ifcl_type < 32 &&
	    ((typemask >> client->rts_ifcl_type) & 1));
}

int rts_ifstate_ops(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	uint32_t t = type_of(ifs), n = client->rts_ifcl_num;
	int a = ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_ADD], n);
	int c = ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_CHG], n);
	int d = ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_DEL], n);
	if (a && d) {
		// Added and deleted before the client learnt of it: usually nothing.
		if (client->rts_ifcl_flags & (IFCL_FLAG_DEL_WINS | IFCL_FLAG_DEL_WINS_RTS))
			return IFS_OPS_DEL;
		// For the two peer types the record's own flag decides whether the delete is still
		// reported. A pending change is dropped from the answer in this branch, and the bits
		// themselves stay set.
		if (client->rts_ifcl_type == IFSTATE_CLIENT_PFE_PEER)
			return (ifs->rts_ifs_ident.ifs_flags & IFS_F_PFE_DEL_WINS) ? IFS_OPS_DEL : 0;
		if (client->rts_ifcl_type == IFSTATE_CLIENT_RE_PEER)
			return (ifs->rts_ifs_ident.ifs_flags & IFS_F_RE_DEL_WINS) ? IFS_OPS_DEL : 0;
		return 0;
	}
	// The sum is a bit code: add and change together give 3, change and delete give 6.
	return a + 2 * c + 4 * d;
}

// Returns a single operation number, with delete ahead of add and add ahead of change. Here 3
// means delete, whereas in rts_ifstate_ops it means add plus change, so the two results must not
// be mixed.
int rts_ifsops_to_op(const union rts_client_mask *masks, struct rts_ifstate_client *client, uint32_t type)
{
	uint32_t n = client->rts_ifcl_num;
	if (ifs_mask_test(type, &masks[IFS_OP_DEL], n))
		return 3;
	if (ifs_mask_test(type, &masks[IFS_OP_ADD], n))
		return 1;
	if (ifs_mask_test(type, &masks[IFS_OP_CHG], n))
		return 2;
	return 0;
}

int rts_ifstate_ops_per_client(struct rts_ifstate *ifs, int row, uint32_t n)
{
	return ifs_mask_test(type_of(ifs), &ifs->rts_ifs_ops[row], n);
}

// The delete-wins flags are not consulted, so with both bits set this gives 0 even where
// rts_ifstate_ops reports a delete.
int rts_ifstate_del_pending(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	uint32_t t = type_of(ifs), n = client->rts_ifcl_num;
	return ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_DEL], n) && !ifs_mask_test(t, &ifs->rts_ifs_ops[IFS_OP_ADD], n);
}

// Works on a stack copy: nothing to allocate, so nothing can fail.
int rts_ifstate_ops_overall(struct rts_ifstate *ifs, int row, uint32_t n, uint32_t typemask)
{
	uint64_t rest[IFS_MASK_MAX_WORDS];
	ifs_mask_read(type_of(ifs), &ifs->rts_ifs_ops[row], rest);
	// Leaves client n out of the question. If clients 3 and 5 are pending and n is 3, bit 5
	// remains and the row still counts as pending.
	if (n < 64 * ifs_mask_words())
		rest[n / 64] &= ~(1ull << (n % 64));
	bool any = false;
	for (uint32_t i = 0; i < ifs_mask_words(); i++)
		any |= rest[i] != 0;
	if (!any)
		return 0;
	if (typemask == ifstate_all_clients_mask)
		return 1;
	// The row holds client numbers only, so matching a type mask needs the walk over the clients.
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_typemask_selects(typemask, cl) && cl->rts_ifcl_num < 64 * ifs_mask_words() &&
		    word_bit(rest, cl->rts_ifcl_num))
			return 1;
	return 0;
}

uint32_t rts_ifstate_flags_get(struct rts_ifstate_client *client, struct rts_ifstate *ifs)
{
	uint32_t count;
	rts_ifstate_flags_handle *h = flags_handle(ifs, &count);
	if (h == nullptr)
		return 0;
	uint32_t bits = 0;
	// Mask i becomes bit i of the result, so a client present in masks 0 and 3 gets 0x9. The limit
	// of 32 is the width of that result.
	for (uint32_t i = 0; i < count && i < 32; i++)
		if (ifs_mask_test(type_of(ifs), &h->masks[i], client->rts_ifcl_num))
			bits |= 1u << i;
	return bits;
}

int rts_ifstate_op_set(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int row)
{
	return ifs_mask_set(type_of(ifs), &ifs->rts_ifs_ops[row], client->rts_ifcl_num);
}

int rts_ifstate_op_clear(struct rts_ifstate *ifs, struct rts_ifstate_client *client, int row)
{
	return ifs_mask_clear(type_of(ifs), &ifs->rts_ifs_ops[row], client->rts_ifcl_num);
}

void rts_ifstate_clear_ops(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	// A row that fails to clear is logged and the loop goes on, so the remaining rows and the
	// flags are still dealt with.
	for (int row = IFS_OP_ADD; row <= IFS_OP_DEL; row++)
		if (rts_ifstate_op_clear(ifs, client, row) != 0)
			log(LOG_ERR, "%s: ifstate %p keeps client %u pending\n", "rts_ifstate_clear_ops", ifs,
			    client->rts_ifcl_num);
	rts_ifstate_flags_unset_interesting(client, ifs, ~0u);
}

void rts_ifstate_flags_unset_interesting(struct rts_ifstate_client *client, struct rts_ifstate *ifs, uint32_t bits)
{
	uint32_t count;
	rts_ifstate_flags_handle *h = flags_handle(ifs, &count);
	if (h == nullptr)
		return;
	for (uint32_t i = 0; i < count && i < 32; i++)
		if ((bits >> i) & 1)
			ifs_mask_clear(type_of(ifs), &h->masks[i], client->rts_ifcl_num);
}

void rts_ifstate_selective_clear_ops(struct rts_ifstate *ifs, uint32_t typemask)
{
	// A record pending for nobody, of a type without flag masks, has
	// nothing to clear for any client (a fresh route's engines' rows).
	uint32_t t = type_of(ifs);
	// The range test must come first because it guards the registry index. Types with flag masks
	// skip this shortcut, as a flag bit may be set while the three rows are empty.
	if ((t >= ifstate_num_types || rts_ifstate_registry[t].nflags == 0) &&
	    !ifs_mask_any(t, &ifs->rts_ifs_ops[IFS_OP_ADD]) && !ifs_mask_any(t, &ifs->rts_ifs_ops[IFS_OP_CHG]) &&
	    !ifs_mask_any(t, &ifs->rts_ifs_ops[IFS_OP_DEL]))
		return;
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_typemask_selects(typemask, cl))
			rts_ifstate_clear_ops(ifs, cl);
}

int rts_ifstate_interest_mask(uint32_t type, uint32_t typemask, union rts_client_mask *field)
{
	uint64_t add[IFS_MASK_MAX_WORDS] = {};
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_client_takes(cl, type) && rts_ifstate_typemask_selects(typemask, cl) &&
		    holds(type, cl->rts_ifcl_num))
			set_word_bit(add, cl->rts_ifcl_num);
	return ifs_mask_or(type, field, add);
}

// The records may differ in type, so each mask is read or written with its own record's slot.
// Client 70 is left out when dst is inline, since ifs_mask_or would panic on it.
int rts_ifstate_copy_ifstate_ops(struct rts_ifstate *dst, struct rts_ifstate *src, int row, uint32_t typemask)
{
	if (dst == nullptr || src == nullptr)
		return 0;
	uint64_t add[IFS_MASK_MAX_WORDS] = {};
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_typemask_selects(typemask, cl) &&
		    ifs_mask_test(type_of(src), &src->rts_ifs_ops[row], cl->rts_ifcl_num) &&
		    holds(type_of(dst), cl->rts_ifcl_num))
			set_word_bit(add, cl->rts_ifcl_num);
	return ifs_mask_or(type_of(dst), &dst->rts_ifs_ops[row], add);
}

// The source comes first here, the reverse of rts_ifstate_copy_ifstate_ops.
int rts_ifstate_copy_interesting(struct rts_ifstate *src, struct rts_ifstate *dst)
{
	uint64_t add[IFS_MASK_MAX_WORDS] = {};
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (ifs_mask_test(type_of(src), &src->rts_ifs_interest, cl->rts_ifcl_num) &&
		    holds(type_of(dst), cl->rts_ifcl_num))
			set_word_bit(add, cl->rts_ifcl_num);
	return ifs_mask_or(type_of(dst), &dst->rts_ifs_interest, add);
}

int rts_ifstate_copy_ops(union rts_client_mask mask_a, union rts_client_mask mask_b, struct rts_ifstate *ifs,
    uint32_t typemask, uint32_t mask_type)
{
	uint64_t add[IFS_MASK_MAX_WORDS] = {};
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next) {
		if (!rts_ifstate_typemask_selects(typemask, cl) || !rts_ifstate_client_takes(cl, type_of(ifs)) ||
		    rts_ifstate_op_ok(cl, ifs, 0) <= 0 || !holds(type_of(ifs), cl->rts_ifcl_num))
			continue;
		uint32_t n = cl->rts_ifcl_num;
		// Skips a client that is in mask_a but not in mask_b. With mask_a {1, 2} and mask_b {2},
		// client 1 is passed over while clients 2 and 3 get the add bit.
		if (ifs_mask_test(mask_type, &mask_a, n) && !ifs_mask_test(mask_type, &mask_b, n))
			continue;
		set_word_bit(add, n);
	}
	return ifs_mask_or(type_of(ifs), &ifs->rts_ifs_ops[IFS_OP_ADD], add);
}

int rts_ifstate_selective_flags_set_interesting(struct rts_ifstate_flags_handle *handle, uint32_t n,
    uint32_t bits, uint32_t type, uint32_t typemask)
{
	uint64_t tmp[IFS_MASK_MAX_WORDS] = {};
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (rts_ifstate_client_takes(cl, type) && rts_ifstate_typemask_selects(typemask, cl) &&
		    cl->rts_ifcl_num < ifs_max_clients && holds(type, cl->rts_ifcl_num))
			set_word_bit(tmp, cl->rts_ifcl_num);
	// The summary takes the bits before the masks are updated, so it keeps them even if an update
	// below fails.
	handle->summary |= bits;
	int error = 0;
	for (uint32_t i = 0; i < n && i < 32; i++)
		if ((bits >> i) & 1) {
			// One failure does not stop the loop, and the last error is returned. A nonzero result
			// can therefore leave some masks already updated.
			int e = ifs_mask_or(type, &handle->masks[i], tmp);
			if (e != 0)
				error = e;
		}
	return error;
}

// Empties the chosen masks for all clients at once, unlike rts_ifstate_flags_unset_interesting,
// which removes one client. The summary is left as it was.
void rts_ifstate_selective_flags_unset_interesting(struct rts_ifstate_flags_handle *handle, uint32_t n,
    uint32_t bits, uint32_t type)
{
	for (uint32_t i = 0; i < n && i < 32; i++)
		if ((bits >> i) & 1)
			ifs_mask_clear_all(type, &handle->masks[i]);
}
