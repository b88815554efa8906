// Walks: one client visits the chain from a start record to the end while
// records come and go; the current record is held by a client reference,
// the next one is moved on by rts_ifstate_delink when it leaves.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"

void rts_ifstate_walk_init(struct rts_ifstate_client *client, struct rts_ifstate *start)
{
	NET_ASSERT_GIANT();
	sx_xlock(&client->rts_ifcl_walk_lock);
	VASSERT(!client->rts_ifcl_walk_curr && !client->rts_ifcl_walk_next);
	client->rts_ifcl_walk_curr = nullptr;
	client->rts_ifcl_walk_next = start;
	rts_ifstate_walk_inprogress++;
}

struct rts_ifstate *rts_ifstate_walk_get_next(struct rts_ifstate_client *client)
{
	if (rts_ifstate *cur = client->rts_ifcl_walk_curr) {
		client->rts_ifcl_walk_curr = nullptr;
		rts_ifstate_decrement_client_refcount(cur);
	}
	// Read after the drop: releasing the current record may free the next.
	rts_ifstate *next = client->rts_ifcl_walk_next;
	if (next == nullptr)
		return nullptr;
	rts_ifstate_increment_client_refcount(next);
	client->rts_ifcl_walk_curr = next;
	client->rts_ifcl_walk_next = next->rts_ifs_next;
	if (rts_ifstate *after = next->rts_ifs_next) {
		rts_ifstate_prefetch(after);
		rts_ifstate_prefetch_record(after->rts_ifs_next);
	}
	return next;
}

void rts_ifstate_walk_done(struct rts_ifstate_client *client)
{
	if (rts_ifstate *cur = client->rts_ifcl_walk_curr) {
		client->rts_ifcl_walk_curr = nullptr;
		rts_ifstate_decrement_client_refcount(cur);
	}
	client->rts_ifcl_walk_next = nullptr;
	VASSERT(rts_ifstate_walk_inprogress > 0);
	rts_ifstate_walk_inprogress--;
	sx_xunlock(&client->rts_ifcl_walk_lock);
}
