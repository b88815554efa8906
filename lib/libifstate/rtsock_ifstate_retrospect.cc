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
	if (m != nullptr && m->get_handle != nullptr) {
		if (auto *l = static_cast<rts_substruct_head *>(m->get_handle(r, IFS_HANDLE_SUBSTRUCT)))
			for (rts_substruct_node *node = l->first; node != nullptr; node = node->next) {
				// A node that follows its record waits for the record alone.
				if (!node->live || !node->masks_set || node->follows_owner)
					continue;
				if (ifs_mask_set(type, &node->masks[IFS_OP_ADD], n) != 0)
					error = ENOBUFS;
			}
	}
	uint32_t nflags = rts_ifstate_registry[type].nflags;
	if (nflags != 0) {
		if (m == nullptr || m->get_handle == nullptr)
			panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(type)", __FILE__, __LINE__);
		auto *h = static_cast<rts_ifstate_flags_handle *>(m->get_handle(r, IFS_HANDLE_FLAGS));
		if (h != nullptr && h->summary != 0)
			for (uint32_t i = 0; i < nflags && i < 32; i++)
				if (((h->summary >> i) & 1) && ifs_mask_set(type, &h->masks[i], n) != 0)
					error = ENOBUFS;
	}
	if (m != nullptr && m->retrospect != nullptr)
		m->retrospect(1, r->rts_ifs_ptr, &r->rts_ifs_ident, cl);
	return error;
}

void expect_ack(rts_ifstate *r, rts_ifstate_client *cl, int row)
{
	if ((cl->rts_ifcl_flags & IFCL_FLAG_ACK) && rts_ifstate_hooks.set_ack_expected != nullptr &&
	    rts_ifstate_ops_per_client(r, row, cl->rts_ifcl_num))
		rts_ifstate_hooks.set_ack_expected(r, cl, 0);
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
		uint32_t type = r->rts_ifs_ident.ifs_type;
		const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
		if (rts_ifstate_client_takes(client, type) && rts_ifstate_op_ok(client, r, 0) > 0) {
			if (r->rts_ifs_ptr != nullptr) {
				if (mark_live(r, client, m) != 0)
					error = ENOBUFS;
				expect_ack(r, client, IFS_OP_ADD);
			} else if (with_deletes) {
				if (ifs_mask_set(type, &r->rts_ifs_ops[IFS_OP_DEL], client->rts_ifcl_num) != 0)
					error = ENOBUFS;
				if (m != nullptr && m->retrospect != nullptr)
					m->retrospect(3, r->rts_ifs_ptr, &r->rts_ifs_ident, client);
				expect_ack(r, client, IFS_OP_DEL);
			} else {
				continue;
			}
			if (first == nullptr && rts_ifstate_ops(r, client) != 0)
				first = r;
		} else if (type == IFS_TYPE_KSYNC && r->rts_ifs_ptr != nullptr && first != nullptr) {
			if (ifs_mask_set(type, &r->rts_ifs_ops[IFS_OP_ADD], client->rts_ifcl_num) != 0)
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
