// Sub-structures: small dependent items on a list hanging off their owner's
// record, each with its own add, change and delete masks.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/errno.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Keeps the dependent items of a record and tells clients about them. A request lists a node under
// its owner and marks the interested clients in its add, change or delete mask; an update reports
// the marks to one client and clears them; a release frees nodes that nobody waits for. Operations
// are numbered 1 for add, 2 for change and 3 for delete. A completed request ends by trying to
// release the owner, which can come back into rts_ifstate_substruct_release, so node and owner may
// both be gone when it returns.
rts_substruct_head *list_of(rts_ifstate *r, bool must)
{
	if (must && !rts_ifstate_has_handle(r->rts_ifs_ident.ifs_type))
		panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(ifstype) != NULL", __FILE__,
		    __LINE__);
	return rts_substruct_list(r);
}

// last holds the address of the final next pointer, so the store through it links the node without
// a separate case for an empty list.
void append(rts_substruct_head *l, rts_substruct_node *node)
{
	node->next = nullptr;
	node->prev = l->last;
	*l->last = node;
	l->last = &node->next;
}

void unlink(rts_substruct_head *l, rts_substruct_node *node)
{
	if (node->next != nullptr)
		node->next->prev = node->prev;
	else
		l->last = node->prev;
	*node->prev = node->next;
	// A null prev means "not on a list"; the request and the change of parent both test for it.
	node->next = nullptr;
	node->prev = nullptr;
}

// A node whose masks were never set up has nobody waiting for it.
bool pending(uint32_t type, const rts_substruct_node *node)
{
	if (!node->masks_set)
		return false;
	for (int i = 0; i < 3; i++)
		if (ifs_mask_any(type, &node->masks[i]))
			return true;
	return false;
}

void release_masks(uint32_t type, rts_substruct_node *node)
{
	if (!node->masks_set)
		return;
	for (int i = 0; i < 3; i++)
		ifs_mask_release(type, &node->masks[i]);
	// Cleared so that a second call does not release the masks twice.
	node->masks_set = 0;
}

} // namespace

namespace {

int substruct_request(struct rts_ifstate *ifs, struct rts_substruct_node *node, int op)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	if (!rts_ifstate_has_handle(type))
		panic("Assertion %s (file %s, line %d) failed!", "RTS_IFS_GET_HANDLE(ifstype) != NULL", __FILE__,
		    __LINE__);
	int error;
	rts_substruct_head *l = rts_substruct_list_take(ifs, &error);
	if (error != 0)
		return error;
	if (!node->masks_set && !node->follows_owner) {
		// All three or none: a node that cannot have its masks is refused.
		for (int i = 0; i < 3; i++)
			if (ifs_mask_init(type, &node->masks[i]) != 0) {
				// If the third mask fails, the first two are given back and masks_set stays 0, so
				// a later request starts afresh.
				for (int j = 0; j < i; j++)
					ifs_mask_release(type, &node->masks[j]);
				return ENOBUFS;
			}
		node->masks_set = 1;
	}
	// No list and no error: the node may have gained masks, but it is not linked and the owner is
	// not tried for release.
	if (l == nullptr)
		return 0;
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "%s: ifs = %p ifss = %p node = %p op = %d\n", "rts_ifstate_substruct_request", ifs, l,
		    node, op);
	const union rts_client_mask *interest = &rts_ifstate_registry[type].interest;
	// Read before any append, which would set prev. Only an add insists on an unlisted node; a
	// change or delete may be the first request a node sees.
	bool listed = node->prev != nullptr;
	if (op == 1 && listed)
		panic("Assertion %s (file %s, line %d) failed!", "node->list.tqe_prev == NULL", __FILE__, __LINE__);
	if (node->follows_owner) {
		// No client is marked on the node: it waits for its owner's record.
		if (!listed)
			append(l, node);
		if (op == 3)
			node->live = 0;
	} else if (op == 1) {
		// The mask is filled before the node is linked, so a failed add leaves the list as it was.
		if (ifs_mask_assign(type, &node->masks[IFS_OP_ADD], interest) != 0)
			return ENOBUFS;
		append(l, node);
	} else if (op == 2) {
		if (ifs_mask_assign(type, &node->masks[IFS_OP_CHG], interest) != 0)
			return ENOBUFS;
		if (!listed)
			append(l, node);
	} else if (op == 3) {
		if (ifs_mask_assign(type, &node->masks[IFS_OP_DEL], interest) != 0)
			return ENOBUFS;
		if (listed) {
			// delete = interest XOR pending add: a client never told of
			// the add is not told of the delete.
			uint64_t add[IFS_MASK_MAX_WORDS], del[IFS_MASK_MAX_WORDS];
			ifs_mask_read(type, &node->masks[IFS_OP_ADD], add);
			ifs_mask_read(type, &node->masks[IFS_OP_DEL], del);
			// Example: interest in clients 1, 2 and 3 is 0b1110 and client 2 still has its add
			// pending, 0b0100. The result 0b1010 tells clients 1 and 3 of the delete, and client 2
			// hears of neither.
			uint64_t want[IFS_MASK_MAX_WORDS] = {};
			for (uint32_t i = 0; i < ifs_mask_words(); i++)
				want[i] = del[i] ^ add[i];
			union rts_client_mask fresh;
			if (ifs_mask_init(type, &fresh) != 0)
				return ENOBUFS;
			if (ifs_mask_or(type, &fresh, want) != 0) {
				ifs_mask_release(type, &fresh);
				return ENOBUFS;
			}
			ifs_mask_release(type, &node->masks[IFS_OP_DEL]);
			// A plain copy hands the mask over to the node, so fresh must not be released
			// afterwards.
			node->masks[IFS_OP_DEL] = fresh;
			ifs_mask_clear_all(type, &node->masks[IFS_OP_ADD]);
			ifs_mask_clear_all(type, &node->masks[IFS_OP_CHG]);
		} else {
			append(l, node);
		}
		// From here a release may free the node as soon as no mask has a bit left.
		node->live = 0;
	}
	// Before the release: a node only daemons were marked on goes now.
	if (node->engines_only)
		rts_ifstate_substruct_pass_over_daemons(type, node);
	rts_ifstate_try_release(ifs);
	return 0;
}

} // namespace

int rts_ifstate_substruct_request(struct rts_ifstate *ifs, struct rts_substruct_node *node, int op)
{
	int error = substruct_request(ifs, node, op);
	// Every error return comes before the owner's release is tried, so ifs is still there to trim.
	if (error != 0)
		rts_ifstate_parts_trim(ifs);   // a list taken for a refused node goes back
	return error;
}

void rts_ifstate_substruct_pass_over_daemons(uint32_t type, struct rts_substruct_node *node)
{
	if (!node->masks_set)
		return;
	for (rts_ifstate_client *cl = rts_ifs_client_head; cl != nullptr; cl = cl->rts_ifcl_next)
		if (cl->rts_ifcl_type == IFSTATE_CLIENT_USER_DAEMON)
			for (int i = 0; i < 3; i++)
				(void)ifs_mask_clear(type, &node->masks[i], cl->rts_ifcl_num);
}

// Tells one client of the nodes of one kind. A nonzero result from update ends the pass with that
// node's marks still set, while earlier nodes are already cleared, so the next call resumes at the
// node that failed.
int rts_ifstate_substruct_update(struct rts_ifstate_client *client, void *cookie, struct rts_ifstate *ifs,
    uint8_t kind, rts_subs_update_t update)
{
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	if (!rts_ifstate_has_handle(type)) {
		log(LOG_WARNING, "substruc update is passed an ifstype %d which does not have proper handle", (int)type);
		return 0;
	}
	rts_substruct_head *l = list_of(ifs, false);
	if (l == nullptr)
		return 0;
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "%s: client = %p ifs = %p ifss = %p \n", "rts_ifstate_substruct_update", client, ifs, l);
	// The next link is read after the callback, so update must not free the node it is given.
	for (rts_substruct_node *node = l->first; node != nullptr; node = node->next) {
		if (node->kind != kind)
			continue;
		int op = rts_ifsops_to_op(node->masks, client, type);
		if (op == 0)
			continue;
		if (rts_ifstate_trace_enabled)
			log(LOG_DEBUG, "%s: Calling rts_subs_update for node %p op %d\n", "rts_ifstate_substruct_update",
			    node, op);
		if (update != nullptr) {
			int r = update(cookie, node, op);
			if (r != 0)
				return r;
		}
		// All three bits go at once: one call to update settles whatever was pending for this
		// client. With a null update the marks are dropped silently.
		for (int i = 0; i < 3; i++)
			ifs_mask_clear(type, &node->masks[i], client->rts_ifcl_num);
	}
	return 0;
}

// Unlike the update, this clears no marks and also passes on nodes with op 0. Without a client, op
// only tells live nodes (1) from deleted ones (3). If stop is zero, the results of fn are ignored.
int rts_ifstate_substruct_list_walk(struct rts_ifstate_client *client, struct rts_ifstate *ifs, uint8_t kind,
    rts_subs_walk_t fn, uint8_t stop)
{
	rts_substruct_head *l = list_of(ifs, true);
	if (fn == nullptr || l == nullptr)
		return 0;
	for (rts_substruct_node *node = l->first; node != nullptr; node = node->next) {
		if (node->kind != kind)
			continue;
		int op = client != nullptr ? rts_ifsops_to_op(node->masks, client, ifs->rts_ifs_ident.ifs_type)
					   : (node->live ? 1 : 3);
		int r = fn(client, node, op);
		if (r != 0 && stop)
			return r;
	}
	return 0;
}

void rts_ifstate_substruct_release(struct rts_substruct_head *list, int force, uint32_t type)
{
	if (rts_ifstate_trace_enabled)
		log(LOG_DEBUG, "%s: ifss = %p\n", "rts_ifstate_substruct_release", list);
	for (rts_substruct_node *node = list->first, *next; node != nullptr; node = next) {
		// Saved first, since the node may be freed below.
		next = node->next;
		// A node some client has still to be told of stays, whatever
		// the order in which its owner's record and it were changed.
		if (!force && pending(type, node))
			continue;
		if (node->rts_subs_op_done != nullptr) {
			if (rts_ifstate_trace_enabled)
				log(LOG_DEBUG, "%s: Calling rts_subs_op_done for node %p \n",
				    "rts_ifstate_substruct_release", node);
			// This also runs for a live node that the next test keeps, so the callback can be
			// called again on later passes.
			node->rts_subs_op_done(node, node->live ? 1 : 3, force);
		}
		if (node->live && !force && !node->release_when_live)
			continue;
		if (rts_ifstate_dump_in_progress)
			log(LOG_DEBUG, "IFS_SUBS_REL:ifss=%p,next=%p,prev=%p\n", node, node->next, node->prev);
		// Off the list before its memory goes; nodes must have been allocated with the M_IFSTATE
		// type, as they are freed with it.
		unlink(list, node);
		release_masks(type, node);
		free(node, M_IFSTATE);
	}
}

// Moves a node to another record with its masks and marks untouched. Returns -1, with the node
// where it was, if the new record has no list or the node is listed but the old record has none.
int rts_ifstate_substruct_replace_parent(struct rts_ifstate *old_ifs, struct rts_substruct_node *node,
    struct rts_ifstate *new_ifs)
{
	int error;
	rts_substruct_head *from = list_of(old_ifs, true);
	(void)list_of(new_ifs, true);
	rts_substruct_head *to = rts_substruct_list_take(new_ifs, &error);
	if (to == nullptr || (node->prev != nullptr && from == nullptr))
		return -1;
	if (node->prev != nullptr)
		unlink(from, node);
	append(to, node);
	// The old record's list may have just lost its last node.
	rts_ifstate_parts_trim(old_ifs);
	rts_ifstate_try_release(new_ifs);
	return 0;
}
