// Route replay in the ifstate chain: a replayed route is queued again for
// the selected clients, and a table's replay marker hangs on the record of
// its default route until every client has read that record.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t MASK_DAEMONS = 1u << IFSTATE_CLIENT_USER_DAEMON;
constexpr uint32_t MASK_PEERS = 1u << IFSTATE_CLIENT_PFE_PEER | 1u << IFSTATE_CLIENT_PIC_PEER;
constexpr int SEL_DAEMONS_TOO = 13;

// The chain's node for a marker; the chain frees the node, the marker goes
// with its completion.
struct marker_node {
	struct rts_substruct_node node;   // first: the chain hands this back
	struct rt_replay_marker *m;
};

struct rts_ifstate *ifs_of(struct rtentry *rt)
{
	auto *ifs = static_cast<struct rts_ifstate *>(rt->rt_ifstate);
	return ifs != nullptr && ifs->rts_ifs_ptr != nullptr ? ifs : nullptr;
}

struct marker_node *node_of(struct rtentry *rt)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	struct rts_substruct_head *l = ifs != nullptr ? rts_substruct_list(ifs) : nullptr;
	for (struct rts_substruct_node *n = l != nullptr ? l->first : nullptr; n != nullptr; n = n->next)
		if (n->kind == RT_REPLAY_MARKER_KIND && reinterpret_cast<struct marker_node *>(n)->m != nullptr)
			return reinterpret_cast<struct marker_node *>(n);
	return nullptr;
}

// A route deleted before every client read it ends the marker as deleted.
void marker_op_done(struct rts_substruct_node *n, int op, int force)
{
	auto *mn = reinterpret_cast<struct marker_node *>(n);
	struct rt_replay_marker *m = mn->m;
	if (m == nullptr)
		return;
	mn->m = nullptr;
	m->done(m, op == 3 || force);
}

} // namespace

void rts_rt_replay_change(struct rtentry *rt, int selection)
{
	uint32_t mask = MASK_PEERS;
	if (selection == SEL_DAEMONS_TOO)
		mask |= MASK_DAEMONS;
	if (ifs_of(rt) != nullptr)
		rts_rt_ifstate_change_for_typemask(rt, mask);
}

struct rt_replay_marker *rts_rt_replay_marker_find(struct rtentry *rt)
{
	struct marker_node *mn = node_of(rt);
	return mn != nullptr ? mn->m : nullptr;
}

int rts_rt_replay_marker_submit(struct rtentry *rt, struct rt_replay_marker *m)
{
	struct rts_ifstate *ifs = ifs_of(rt);
	if (ifs == nullptr) {
		// no record: no client to wait for
		m->done(m, 0);
		return 0;
	}
	struct marker_node *mn = node_of(rt);
	if (mn == nullptr || mn->m != m) {
		mn = static_cast<struct marker_node *>(malloc(sizeof(struct marker_node), M_IFSTATE, M_NOWAIT | M_ZERO));
		if (mn == nullptr)
			return ENOMEM;
		rts_subs_node_follow_owner(&mn->node, RT_REPLAY_MARKER_KIND, marker_op_done);
		mn->m = m;
	}
	// The marker waits for the record itself: it completes when no client
	// has anything of the record left to read (at once when none has).
	int error = rts_ifstate_substruct_request(ifs, &mn->node, 2);
	if (error != 0 && mn->node.prev == nullptr)
		free(mn, M_IFSTATE);   // never listed: the marker is the caller's again
	return error;
}
