// What a relay group's peer owes, handed to another group's peer as a
// split or a merge does: the destination continues from the source's
// place, takes every record the source had still to take exactly once,
// and owes the acknowledgements the source owed.
#include "sys/netrtsock/cfg/rtsock_relayg.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"

using namespace kta;

namespace {

constexpr int N = 6;
standin src, dst;
robj *objs[N];

// The route records the peer's proxy takes now, by id, in order.
int take_routes(standin *s, int *ids, int max, int stop_after = -1)
{
	rts_ifstate_client *cl = s->peer.pfe_ifclient;
	int n = 0;
	for (rts_ifstate *r = rts_ifstate_get_next(cl); r != nullptr; r = rts_ifstate_get_next(cl)) {
		bool route = r->rts_ifs_ident.ifs_type == T_RT;
		if (route && n < max)
			ids[n] = reinterpret_cast<rrec *>(r)->id;
		if (r->rts_ifs_ident.ifs_type == IFS_TYPE_COMMIT_PROPOSAL && r == s->peer.pfe_commit_proposal_ifstate) {
			s->cookie = rts_cp(r)->cookie;
			s->seq = rts_cp(r)->seq;
		}
		rts_ifstate_dispose(r, cl);
		if (route && ++n == stop_after)
			break;
	}
	return n;
}

// Runs the peer's cycle until it has acknowledged everything so far.
void settle(standin *s)
{
	for (int round = 0; round < 3; round++) {
		proxy(s);
		if (s->peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr &&
		    s->seq == rts_cp(s->peer.pfe_commit_proposal_ifstate)->seq)
			ack(s);
		run_ticks(hz / 5);
	}
}

} // namespace

KTEST(RelayGroupOwed, DestinationTakesWhatTheSourceStillOwedOnceAndOwesItsAcks)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&src, 31, 0), 0);
	KT_ASSERT_EQ(peer_open(&dst, 31, 1), 0);
	for (int i = 0; i < N; i++)
		objs[i] = add(i);
	// The source has taken two records and not acknowledged them; the
	// destination is up to date with nothing owed.
	int ids[16];
	KT_ASSERT_EQ(take_routes(&src, ids, 16, 2), 2);
	settle(&dst);
	for (int i = 0; i < N; i++)
		KT_EXPECT_FALSE(owes(objs[i]->ifs, &dst));
	rts_ifstate_client *a = src.peer.pfe_ifclient, *b = dst.peer.pfe_ifclient;

	rts_relayg_take_position(a, b);
	KT_ASSERT_EQ(rts_relayg_clone_owed(b->rts_ifcl_ifs, src.peer.pfe_commit_ifstate, a, b, 0), 0);
	for (int i = 0; i < N; i++) {
		KT_EXPECT_EQ(owes(objs[i]->ifs, &dst), owes(objs[i]->ifs, &src));
		KT_EXPECT_EQ(rts_ifstate_ops_per_client(objs[i]->ifs, IFS_OP_ADD, b->rts_ifcl_num),
		    rts_ifstate_ops_per_client(objs[i]->ifs, IFS_OP_ADD, a->rts_ifcl_num));
	}
	KT_EXPECT_TRUE(owes(objs[0]->ifs, &dst));

	// Both take the same rest, each record once; nothing taken before.
	int from_src[16], from_dst[16];
	int ns = take_routes(&src, from_src, 16), nd = take_routes(&dst, from_dst, 16);
	KT_ASSERT_EQ(ns, N - 2);
	KT_ASSERT_EQ(nd, ns);
	for (int i = 0; i < nd; i++) {
		KT_EXPECT_EQ(from_dst[i], from_src[i]);
		KT_EXPECT_EQ(from_dst[i], i + 2);
	}
	KT_EXPECT_EQ(take_routes(&dst, from_dst, 16), 0);

	// The source leaves: the deleted records live until the destination
	// has acknowledged them.
	peer_close(&src);
	for (int i = 0; i < N; i++)
		del(objs[i]);
	proxy(&dst);
	KT_EXPECT_EQ(freed, 0);
	settle(&dst);
	KT_EXPECT_EQ(freed, N);
	KT_EXPECT_EQ(freed_twice, 0);
	peer_close(&dst);
}

// A bit the source does not have is not cloned; records before the start
// are left alone.
KTEST(RelayGroupOwed, NothingBeforeTheStartOrUnsetIsCloned)
{
	giant_held g;
	setup();
	KT_ASSERT_EQ(peer_open(&src, 31, 0), 0);
	KT_ASSERT_EQ(peer_open(&dst, 31, 1), 0);
	static robj *later[N];
	for (int i = 0; i < N; i++)
		objs[i] = add(i);
	settle(&src);
	settle(&dst);
	rts_ifstate_client *a = src.peer.pfe_ifclient, *b = dst.peer.pfe_ifclient;
	KT_ASSERT_EQ(rts_relayg_clone_owed(objs[0]->ifs, nullptr, a, b, 0), 0);
	for (int i = 0; i < N; i++) {
		KT_EXPECT_FALSE(owes(objs[i]->ifs, &dst));
		KT_EXPECT_EQ(rts_ifstate_ops_per_client(objs[i]->ifs, IFS_OP_ADD, b->rts_ifcl_num), 0);
	}
	// New records the source owes; the destination has taken them.
	for (int i = 0; i < N; i++)
		later[i] = add(N + i);
	settle(&dst);
	KT_ASSERT_EQ(rts_relayg_clone_owed(later[3]->ifs, nullptr, a, b, 0), 0);
	for (int i = 0; i < N; i++) {
		KT_EXPECT_TRUE(owes(later[i]->ifs, &src));
		KT_EXPECT_EQ(owes(later[i]->ifs, &dst), i >= 3);
		KT_EXPECT_EQ(rts_ifstate_ops_per_client(later[i]->ifs, IFS_OP_ADD, b->rts_ifcl_num) != 0, i >= 3);
	}
	KT_EXPECT_EQ(rts_relayg_clone_owed(objs[0]->ifs, nullptr, nullptr, b, 0), EINVAL);
	peer_close(&src);
	peer_close(&dst);
	for (int i = 0; i < N; i++) {
		del(objs[i]);
		del(later[i]);
	}
	KT_EXPECT_EQ(freed, 2 * N);
}

// The split states: splitting, and resynchronising after it.
KTEST(RelayGroupOwed, SplitStates)
{
	static peer_relayg from, to;
	from = {};
	to = {};
	KT_EXPECT_EQ(rts_relayg_involved_in_split(&from), 0);
	KT_EXPECT_EQ(rts_relayg_involved_in_split(nullptr), 0);
	from.prg_flags = PRG_SPLITTING;
	KT_EXPECT_EQ(rts_relayg_involved_in_split(&from), 1);
	KT_EXPECT_EQ(is_relayg_post_split_resync(&from), 0);
	to.prg_flags = PRG_SPLIT_RESYNC;
	KT_EXPECT_EQ(rts_relayg_involved_in_split(&to), 1);
	KT_EXPECT_EQ(is_relayg_post_split_resync(&to), 1);
	KT_EXPECT_EQ(is_relayg_post_split_resync(nullptr), 0);
}
