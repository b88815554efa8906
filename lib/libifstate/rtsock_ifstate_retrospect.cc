// Catching a client up: every existing record it takes is marked for it as
// an add (or an orphan's delete), in chain order.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/errno.h"
#include "sys/sys/systm.h"

namespace {

int mark_live(rts_ifstate *r, rts_ifstate_client *cl, const rts_ifstate_methods *m)
{
	uint32_t type = r->rts_ifs_ident.ifs_type, n = cl->rts_ifcl_num;
	int error = ifs_mask_set(type, &r->rts_ifs_ops[IFS_OP_ADD], n);
	if (rts_substruct_head *l = rts_substruct_list(r))
		for (rts_substruct_node *node = l->first; node != nullptr; node = node->next) {
			// A node that follows its record waits for the record alone.
			if (!node->live || !node->masks_set || node->follows_owner ||
			    (node->engines_only && cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON))
				continue;
			if (ifs_mask_set(type, &node->masks[IFS_OP_ADD], n) != 0)
				error = ENOBUFS;
		}
	uint32_t nflags = rts_ifstate_registry[type].nflags;
	if (nflags != 0) {
		if (!rts_ifstate_has_handle(type))
			panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(type)", __FILE__, __LINE__);
		rts_ifstate_flags_handle *h = rts_ifstate_flags_of(r);
		if (h != nullptr && h->summary != 0)
			for (uint32_t i = 0; i < nflags && i < 32; i++)
				if (((h->summary >> i) & 1) && ifs_mask_set(type, &h->masks[i], n) != 0)
					error = ENOBUFS;
	}
	if (m != nullptr && m->retrospect != nullptr)
		m->retrospect(1, r->rts_ifs_ptr, &r->rts_ifs_ident, cl);
	return error;
}

bool acknowledges(const rts_ifstate_client *cl)
{
	return (cl->rts_ifcl_flags & IFCL_FLAG_ACK) && rts_ifstate_hooks.set_ack_expected != nullptr;
}

// The client's bit in r's ack mask goes in before r is marked for it, so a
// bit that cannot be had leaves r unmarked (the walk reports the miss)
// rather than handed over with nothing to wait for.
bool expect_ack(rts_ifstate *r, rts_ifstate_client *cl, rts_ifstate_ack_saved *before)
{
	before->mask = nullptr;
	if (!acknowledges(cl))
		return true;
	if (rts_ifstate_ack_save(r, before) != 0)
		return false;
	if (rts_ifstate_hooks.set_ack_expected(r, cl, 0) == 0)
		return true;
	rts_ifstate_ack_restore(r, before);
	return false;
}

// After the marking: the bit stays only when the client has the row's bit.
void settle_ack(rts_ifstate *r, rts_ifstate_client *cl, int row, rts_ifstate_ack_saved *before)
{
	if (acknowledges(cl) && rts_ifstate_ops_per_client(r, row, cl->rts_ifcl_num))
		rts_ifstate_ack_forget(r, before);
	else
		rts_ifstate_ack_restore(r, before);
}

// Marks r for the client as a catch-up does: a live record as an add, an
// orphan as a delete when asked. False when the client is not told of r.
bool catch_up_one(rts_ifstate *r, rts_ifstate_client *cl, int with_deletes, int *error)
{
	uint32_t type = r->rts_ifs_ident.ifs_type;
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
	if (!rts_ifstate_client_takes(cl, type) || rts_ifstate_op_ok(cl, r, 0) <= 0)
		return false;
	if (r->rts_ifs_ptr == nullptr && !with_deletes)
		return false;
	rts_ifstate_ack_saved before = {};
	if (!expect_ack(r, cl, &before)) {
		*error = ENOBUFS;
		return false;
	}
	if (r->rts_ifs_ptr != nullptr) {
		if (mark_live(r, cl, m) != 0)
			*error = ENOBUFS;
		settle_ack(r, cl, IFS_OP_ADD, &before);
		return true;
	}
	if (ifs_mask_set(type, &r->rts_ifs_ops[IFS_OP_DEL], cl->rts_ifcl_num) != 0)
		*error = ENOBUFS;
	if (m != nullptr && m->retrospect != nullptr)
		m->retrospect(3, r->rts_ifs_ptr, &r->rts_ifs_ident, cl);
	settle_ack(r, cl, IFS_OP_DEL, &before);
	return true;
}

} // namespace

// Returns 0, or ENOBUFS when some mark could not be made (shared masks out
// of memory): the client then misses those records, and the caller learns so.
int rts_ifstate_retrospective(struct rts_ifstate *start, struct rts_ifstate *end,
    struct rts_ifstate_client *client, int with_deletes)
{
	rts_ifstate *first = nullptr;
	int error = 0;
	for (rts_ifstate *r = start; r != nullptr && r != end; r = r->rts_ifs_next) {
		if (rts_ifstate *n = r->rts_ifs_next) {
			rts_ifstate_prefetch(n);
			rts_ifstate_prefetch_record(n->rts_ifs_next);
		}
		if (catch_up_one(r, client, with_deletes, &error)) {
			if (first == nullptr && rts_ifstate_ops(r, client) != 0)
				first = r;
		} else if (r->rts_ifs_ident.ifs_type == IFS_TYPE_KSYNC && r->rts_ifs_ptr != nullptr && first != nullptr) {
			if (ifs_mask_set(IFS_TYPE_KSYNC, &r->rts_ifs_ops[IFS_OP_ADD], client->rts_ifcl_num) != 0)
				error = ENOBUFS;
		}
	}
	if (client->rts_ifcl_ifs != nullptr)
		rts_ifstate_drop_hold(client->rts_ifcl_ifs);
	client->rts_ifcl_ifs = first;
	if (first != nullptr)
		rts_ifstate_increment_client_refcount(first);
	return error;
}

// An open client that was caught up at its open and has just come to take
// more types is caught up on those too: their live records become adds for
// it, and its position moves back to the first of them when that stands
// before it. What it already had pending keeps its place.
int rts_ifstate_retrospective_types(struct rts_ifstate_client *client, uint64_t types)
{
	rts_ifstate *pos = client->rts_ifcl_ifs, *first = nullptr;
	bool ahead = true, first_ahead = false;   // still before the position
	int error = 0;
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next) {
		if (r == pos)
			ahead = false;
		uint32_t type = r->rts_ifs_ident.ifs_type;
		if (type >= 64 || ((types >> type) & 1) == 0 || !catch_up_one(r, client, 0, &error))
			continue;
		if (first == nullptr && rts_ifstate_ops(r, client) != 0) {
			first = r;
			first_ahead = ahead;
		}
	}
	if (first == nullptr)
		return error;
	if (pos == nullptr || first_ahead) {
		rts_ifstate_increment_client_refcount(first);
		client->rts_ifcl_ifs = first;
		if (pos != nullptr)
			rts_ifstate_decrement_client_refcount(pos);
	}
	client->rts_ifcl_flags |= IFCL_FLAG_WAKEUP_PENDING;
	return error;
}
