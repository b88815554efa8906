// Consumption: which record a client is told next (parents first), and
// disposing of what it was told.
#include "lib/libifstate/rtsock_ifstate.h"

#include "sys/sys/kernel.h"
#include "sys/sys/mutex.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Only a pending add makes the record a candidate; a change or delete alone does not.
constexpr int MODE_ADDS_ONLY = 1;
// Gives up at once when the record itself has nothing for the client, without looking at its
// parents.
constexpr int MODE_SELF_PENDING = 2;
// Answers for the record alone and does not ask for a parent.
constexpr int MODE_NO_PARENTS = 4;

} // namespace

// Picks what the client must be told before it can move past ifs: a parent that is still due, ifs
// itself, or null for nothing. It leaves the client's position alone.
struct rts_ifstate *rts_ifstate_chk_if_interesting_int(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int mode)
{
	if (ifs == nullptr)
		return nullptr;
	// The flag is set while get_parent runs, so a dependency loop that comes back to this record
	// panics instead of recursing without end.
	if (ifs->rts_ifs_ident.ifs_flags & IFS_F_VISITING)
		panic("%s:ifstate=0x%p already in dependency chain!\n", "rts_ifstate_chk_if_interesting_int", ifs);
	uint32_t type = ifs->rts_ifs_ident.ifs_type;
	int ops = rts_ifstate_ops(ifs, client);
	bool pending = rts_ifstate_client_takes(client, type) && ops != 0 &&
	    (!(mode & MODE_ADDS_ONLY) || (ops & IFS_OPS_ADD));
	// In mode 3 a record with only a change stops here; in mode 1 it goes on, as a parent may
	// still have an add to tell.
	if (!pending && (mode & (MODE_SELF_PENDING | MODE_NO_PARENTS)))
		return nullptr;
	rts_ifstate *candidate = pending ? ifs : nullptr;
	const rts_ifstate_methods *m = rts_ifstate_type_methods(type);
	if (m == nullptr)
		return candidate;
	// Parents are not looked up for a delete; the only question is whether the owner's own delete
	// already covers it.
	if (ops & IFS_OPS_DEL) {
		if (candidate == nullptr)
			return nullptr;
		if (client->rts_ifcl_suppress_del && m->get_suppress != nullptr) {
			rts_ifstate *owner = m->get_suppress(&ifs->rts_ifs_ident);
			if (owner != nullptr && (rts_ifstate_ops(owner, client) & IFS_OPS_DEL))
				return nullptr;   // the owner's delete covers this one
		}
		return ifs;
	}
	if (mode & MODE_NO_PARENTS)
		return candidate;
	rts_ifstate *parent = nullptr;
	ifs->rts_ifs_ident.ifs_flags |= IFS_F_VISITING;
	if (m->get_parent != nullptr)
		parent = m->get_parent(client, ifs->rts_ifs_ptr);
	ifs->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_VISITING;
	// The parent goes out first while the client stays on ifs. Once the parent is disposed of, the
	// next look at ifs finds it no longer due and returns ifs.
	if (parent != nullptr)
		return parent;
	if (candidate == nullptr)
		return nullptr;
	if ((ifs->rts_ifs_ident.ifs_flags & IFS_F_DUP_DEPEND) && rts_ifstate_hooks.duplicate_depend != nullptr) {
		// The client's bits on this record are cleared first, and whatever record the hook hands
		// back is returned in its place.
		rts_ifstate_clear_ops(ifs, client);
		return rts_ifstate_hooks.duplicate_depend(ifs);
	}
	return ifs;
}

// Requires ifs itself to be pending, and may answer with one of its parents.
struct rts_ifstate *rts_ifstate_chk_if_interesting(struct rts_ifstate_client *client, struct rts_ifstate *ifs,
    int adds_only)
{
	return rts_ifstate_chk_if_interesting_int(client, ifs, adds_only ? 3 : 2);
}

// Also looks for a due parent when ifs itself has nothing pending.
struct rts_ifstate *rts_ifstate_chk_if_interesting_recurse(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int adds_only)
{
	return rts_ifstate_chk_if_interesting_int(client, ifs, adds_only ? 1 : 0);
}

// Answers with ifs or null, and not with a parent.
struct rts_ifstate *rts_ifstate_chk_if_interesting_no_recurse(struct rts_ifstate_client *client,
    struct rts_ifstate *ifs, int adds_only)
{
	return rts_ifstate_chk_if_interesting_int(client, ifs, adds_only ? 5 : 4);
}

// Returns the next record to tell the client, or null when it has read everything. The bits stay
// set until the caller passes the record to rts_ifstate_dispose; calling again without that would
// find the same record.
struct rts_ifstate *rts_ifstate_get_next(struct rts_ifstate_client *client)
{
	NET_ASSERT_GIANT();
	int start = ticks;
	if (client == nullptr)
		return nullptr;
	uint64_t repositions = 0;
	while (rts_ifstate *p = client->rts_ifcl_ifs) {
		rts_ifstate *r = rts_ifstate_chk_if_interesting(client, p, 0);
		if (r == nullptr) {
			rts_ifstate_advance_client(client);
			continue;
		}
		// The client may not be told of r, so its bits there are dropped and p is looked at again.
		// If r was a parent, p itself can be next.
		if (rts_ifstate_op_ok(client, r, 0) <= 0) {
			if (ifs_reposition_enabled)
				r->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_UNCONSUMED;
			rts_ifstate_dispose(r, client);
			continue;
		}
		if (ifs_reposition_enabled && (r->rts_ifs_ident.ifs_flags & IFS_F_UNCONSUMED)) {
			// Behind an object a peer has not consumed: the dependent
			// goes to the tail and the client carries on after it.
			p->rts_ifs_ident.ifs_flags |= IFS_F_UNCONSUMED;
			// Keeps p alive while it is off the chain; the dequeue may give up the client's own
			// reference to it.
			rts_ifstate_increment_client_refcount(p);
			rts_ifstate_dequeue(p);
			rts_ifstate_drop_hold(p);
			rts_ifstate_enqueue_at_tail(p);
			p->rts_ifs_ident.ifs_flags |= IFS_F_REPOSITIONED;
			p->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_UNCONSUMED;
			if (rts_ifstate_trace_enabled)
				log(LOG_DEBUG,
				    "%s: Dependency leads to the unconsumed object,repositioning dependent ifstate = "
				    "%p, unconsumedifstate = %p by client num = %u (%s) \n",
				    "rts_ifstate_get_next", p, r, client->rts_ifcl_num, client->rts_ifcl_name);
			// Cleared so that one marking of r moves a dependent once and the loop does not keep
			// repositioning for it.
			r->rts_ifs_ident.ifs_flags &= (uint16_t)~IFS_F_UNCONSUMED;
			repositions++;
			continue;
		}
		int took = ticks - start;
		if (took > 200)
			log(LOG_DEBUG, "%s: ifstates reposition loop ran for %d ticks\n", "rts_ifstate_get_next", took);
		// The sign is tested before the cast, as a negative difference would turn into a huge
		// maximum.
		if (took > 0 && (uint32_t)took > rts_ifs_rep_stats.max_ticks)
			rts_ifs_rep_stats.max_ticks = (uint32_t)took;
		if (repositions > rts_ifs_rep_stats.max_repositions)
			rts_ifs_rep_stats.max_repositions = repositions;
		// The client takes r now and the record after it next.
		if (rts_ifstate *n = r->rts_ifs_next) {
			rts_ifstate_prefetch(n);
			rts_ifstate_prefetch_record(n->rts_ifs_next);
		}
		return r;
	}
	return nullptr;
}

// Marks ifs as told to this client. If it is the client's position the client moves on; otherwise,
// as with a parent told ahead of its dependent, only the bits go and the position stays. The
// record may be released here, so the caller must not use it afterwards.
void rts_ifstate_dispose(struct rts_ifstate *ifs, struct rts_ifstate_client *client)
{
	if (ifs == client->rts_ifcl_ifs) {
		rts_ifstate_advance_client(client);
		return;
	}
	rts_ifstate_clear_ops(ifs, client);
	// One reference left with this client's bits gone: the hook is told before the release is
	// tried, while the record still exists.
	if (rts_ifstate_client_refs(ifs) == 1 && rts_ifstate_hooks.ack_notify != nullptr)
		rts_ifstate_hooks.ack_notify(ifs);
	rts_ifstate_try_release(ifs);
}
