// Operation bits and the operations around them: what a client is told of
// an add and a delete both pending, copies of rows, repositioning behind an
// unconsumed object, acknowledgement requests, forced release, removing
// interests and the mask form conversion.
#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/lib/libifstate/ifs_test_type.h"

using namespace ifst;

namespace {

tclient clients[8];

} // namespace

KTEST(IfstateOps, AddAndDeletePending)
{
	struct {
		uint32_t client_type;
		uint32_t client_flags;
		uint16_t record_flags;
		int ops;
	} cases[] = {
		{IFSTATE_CLIENT_USER_DAEMON, 0, IFS_F_PFE_DEL_WINS | IFS_F_RE_DEL_WINS, 0},
		{IFSTATE_CLIENT_USER_DAEMON, IFCL_FLAG_DEL_WINS_RTS, 0, IFS_OPS_DEL},
		{IFSTATE_CLIENT_PFE_PEER, 0, 0, 0},
		{IFSTATE_CLIENT_PFE_PEER, 0, IFS_F_PFE_DEL_WINS, IFS_OPS_DEL},
		{IFSTATE_CLIENT_PFE_PEER, 0, IFS_F_RE_DEL_WINS, 0},
		{IFSTATE_CLIENT_PFE_PEER, IFCL_FLAG_DEL_WINS, 0, IFS_OPS_DEL},
		{IFSTATE_CLIENT_RE_PEER, 0, IFS_F_RE_DEL_WINS, IFS_OPS_DEL},
		{IFSTATE_CLIENT_RE_PEER, 0, IFS_F_PFE_DEL_WINS, 0},
		{IFSTATE_CLIENT_PIC_PEER, 0, IFS_F_PFE_DEL_WINS | IFS_F_RE_DEL_WINS, 0},
	};
	setup();
	obj *o = make(T_DEV, 1);
	KT_ASSERT_EQ(add(o), 0);
	for (auto &c : cases) {
		tclient tc = {};
		KT_ASSERT_EQ(open(&tc, bit(T_DEV), 0, c.client_type), 0);
		tc.cl->rts_ifcl_flags |= c.client_flags;
		o->ifs->rts_ifs_ident.ifs_flags = c.record_flags;
		KT_ASSERT_EQ(rts_ifstate_op_set(o->ifs, tc.cl, IFS_OP_ADD), 0);
		KT_ASSERT_EQ(rts_ifstate_op_set(o->ifs, tc.cl, IFS_OP_DEL), 0);
		KT_EXPECT_EQ(rts_ifstate_ops(o->ifs, tc.cl), c.ops);
		KT_EXPECT_EQ(rts_ifsops_to_op(o->ifs->rts_ifs_ops, tc.cl, T_DEV), 3);
		KT_EXPECT_EQ(rts_ifstate_del_pending(o->ifs, tc.cl), 0);
		rts_ifstate_clear_ops(o->ifs, tc.cl);
		rts_ifstate_client_close(tc.cl);
	}
}

KTEST(IfstateOps, OverallAndCopies)
{
	setup();
	tclient &a = clients[0], &b = clients[1], &peer = clients[2];
	KT_ASSERT_EQ(open(&a, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&b, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&peer, bit(T_DEV), 0, IFSTATE_CLIENT_PFE_PEER), 0);
	obj *x = make(T_DEV, 1), *y = make(T_DEV, 2);
	KT_ASSERT_EQ(add(x), 0);
	KT_ASSERT_EQ(add(y), 0);
	KT_ASSERT_EQ(drain(&a), 2);
	KT_ASSERT_EQ(drain(&peer), 2);
	// Only b still has x's add: excluding b leaves nothing.
	KT_EXPECT_EQ(rts_ifstate_ops_overall(x->ifs, IFS_OP_ADD, b.cl->rts_ifcl_num, ifstate_all_clients_mask), 0);
	KT_EXPECT_EQ(rts_ifstate_ops_overall(x->ifs, IFS_OP_ADD, a.cl->rts_ifcl_num, ifstate_all_clients_mask), 1);
	KT_EXPECT_EQ(rts_ifstate_ops_overall(x->ifs, IFS_OP_ADD, a.cl->rts_ifcl_num, 1u << IFSTATE_CLIENT_PFE_PEER),
	    0);
	// copy_ops: an add for every client not in mask_a-and-not-mask_b.
	union rts_client_mask ma, mb;
	KT_ASSERT_EQ(ifs_mask_init(T_DEV, &ma), 0);
	KT_ASSERT_EQ(ifs_mask_init(T_DEV, &mb), 0);
	ifs_mask_set(T_DEV, &ma, a.cl->rts_ifcl_num);
	ifs_mask_set(T_DEV, &ma, peer.cl->rts_ifcl_num);
	ifs_mask_set(T_DEV, &mb, peer.cl->rts_ifcl_num);
	rts_ifstate_clear_ops(y->ifs, b.cl);
	KT_ASSERT_EQ(rts_ifstate_copy_ops(ma, mb, y->ifs, ifstate_all_clients_mask, T_DEV), 0);
	KT_EXPECT_EQ(rts_ifstate_ops(y->ifs, a.cl), 0);
	KT_EXPECT_EQ(rts_ifstate_ops(y->ifs, b.cl), IFS_OPS_ADD);
	KT_EXPECT_EQ(rts_ifstate_ops(y->ifs, peer.cl), IFS_OPS_ADD);
	ifs_mask_release(T_DEV, &ma);
	ifs_mask_release(T_DEV, &mb);
	// A union of rows: x gets y's adds.
	KT_ASSERT_EQ(rts_ifstate_copy_ifstate_ops(x->ifs, y->ifs, IFS_OP_ADD, ifstate_all_clients_mask), 0);
	KT_EXPECT_EQ(rts_ifstate_ops(x->ifs, peer.cl), IFS_OPS_ADD);
	KT_EXPECT_EQ(rts_ifstate_ops(x->ifs, b.cl), IFS_OPS_ADD);
	KT_EXPECT_EQ(rts_ifstate_ops(x->ifs, a.cl), 0);
}

KTEST(IfstateConsume, RepositionBehindUnconsumed)
{
	setup();
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_ROUTE) | bit(T_NH)), 0);
	obj *nh = make(T_NH, 1), *rt = make(T_ROUTE, 2, nh), *other = make(T_NH, 3);
	KT_ASSERT_EQ(add(nh), 0);
	KT_ASSERT_EQ(drain(&tc), 1);
	KT_ASSERT_EQ(add(rt), 0);
	KT_ASSERT_EQ(change(nh), 0);
	KT_ASSERT_EQ(add(other), 0);
	// The route stands first; its next hop is pending and marked
	// unconsumed: the route goes to the tail, the client goes on.
	nh->ifs->rts_ifs_ident.ifs_flags |= IFS_F_UNCONSUMED;
	uint32_t seq = rtsock_ifstates_count;
	KT_ASSERT_EQ(drain(&tc, 1), 1);
	int ids[4];
	KT_ASSERT_EQ(chain_ids(ids, 4), 3);
	KT_EXPECT_EQ(ids[2], 2);
	KT_EXPECT_NE(rt->ifs->rts_ifs_ident.ifs_flags & IFS_F_REPOSITIONED, 0);
	KT_EXPECT_EQ(rt->ifs->rts_ifs_ident.ifs_flags & IFS_F_UNCONSUMED, 0);
	KT_EXPECT_EQ(rts_ifs_stats.repositions, 1u);
	KT_EXPECT_EQ(rtsock_ifstates_count, seq);
	KT_EXPECT_EQ(rts_ifs_rep_stats.max_repositions, 1u);
	KT_EXPECT_EQ(tc.events[1].id, 1);   // the next hop, no longer marked
	KT_ASSERT_EQ(drain(&tc), 2);
	KT_EXPECT_EQ(tc.events[2].id, 3);
	KT_EXPECT_EQ(tc.events[3].id, 2);
}

KTEST(IfstateConsume, RepositionSwitchedOffBySysctl)
{
	setup();
	int off = 0, value = -1;
	size_t len = sizeof(value);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.ifs_reposition_enabled", nullptr, nullptr, &off, sizeof(off),
			 nullptr, 0),
	    0);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.ifs_reposition_enabled", &value, &len, nullptr, 0, nullptr, 0),
	    0);
	KT_EXPECT_EQ(value, 0);
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_ROUTE) | bit(T_NH)), 0);
	obj *nh = make(T_NH, 1), *rt = make(T_ROUTE, 2, nh);
	KT_ASSERT_EQ(add(nh), 0);
	KT_ASSERT_EQ(drain(&tc), 1);
	KT_ASSERT_EQ(add(rt), 0);
	KT_ASSERT_EQ(change(nh), 0);
	nh->ifs->rts_ifs_ident.ifs_flags |= IFS_F_UNCONSUMED;
	// Parents first all the same, and nothing moves.
	KT_ASSERT_EQ(drain(&tc), 2);
	KT_EXPECT_EQ(tc.events[1].id, 1);
	KT_EXPECT_EQ(tc.events[2].id, 2);
	KT_EXPECT_EQ(rts_ifs_stats.repositions, 0u);
}

namespace {

int acks_expected;
int count_ack(struct rts_ifstate *, struct rts_ifstate_client *, int) { return acks_expected++, 0; }

} // namespace

KTEST(IfstateRecord, AckRequestSetsNoChange)
{
	setup();
	rts_ifstate_hooks.set_ack_expected = count_ack;
	tclient &plain = clients[0], &acker = clients[1];
	KT_ASSERT_EQ(open(&plain, bit(T_DEV)), 0);
	KT_ASSERT_EQ(rts_ifstate_client_open(&acker.cl, IFSTATE_CLIENT_PFE_PEER, (uint32_t)bit(T_DEV), 0, 0, 0, 1, 0,
			 "pfe", 0xffff),
	    0);
	KT_EXPECT_NE(acker.cl->rts_ifcl_flags & IFCL_FLAG_ACK, 0u);
	obj *o = make(T_DEV, 1);
	KT_ASSERT_EQ(add(o), 0);
	KT_EXPECT_EQ(acks_expected, 1);
	KT_ASSERT_EQ(drain(&plain), 1);
	KT_ASSERT_EQ(drain(&acker), 1);
	KT_ASSERT_EQ(rts_ifstate_selective_ack_request(o->ifs, nullptr, ifstate_all_clients_mask), 0);
	KT_EXPECT_EQ(acks_expected, 2);
	KT_EXPECT_EQ(plain.cl->rts_ifcl_ifs, nullptr);
	KT_EXPECT_EQ(acker.cl->rts_ifcl_ifs, o->ifs);
	KT_EXPECT_EQ(rts_ifstate_ops(o->ifs, acker.cl), 0);
	rts_ifstate_hooks.set_ack_expected = nullptr;
}

KTEST(IfstateRelease, ForcedFreeAdvancesClients)
{
	setup();
	tclient &a = clients[0], &b = clients[1];
	KT_ASSERT_EQ(open(&a, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&b, bit(T_DEV)), 0);
	obj *x = make(T_DEV, 1), *y = make(T_DEV, 2);
	KT_ASSERT_EQ(add(x), 0);
	KT_ASSERT_EQ(add(y), 0);
	rts_ifstate *r = x->ifs;
	// An orphan nobody has consumed yet, with a walk standing on it.
	r->rts_ifs_ptr = nullptr;
	x->ifs = nullptr;
	rts_ifs_stats.owned--;
	rts_ifs_stats.orphans++;
	rts_ifs_stats.owned_per_type[T_DEV]--;
	rts_ifs_stats.orphans_per_type[T_DEV]++;
	rts_ifstate_walk_init(a.cl, r);
	KT_ASSERT_EQ(rts_ifstate_walk_get_next(a.cl), r);
	KT_EXPECT_EQ(rts_ifstate_client_refs(r), 3u);
	rts_ifstate_free(r);
	KT_EXPECT_EQ(records_freed, 1);
	KT_EXPECT_EQ(a.cl->rts_ifcl_ifs, y->ifs);
	KT_EXPECT_EQ(b.cl->rts_ifcl_ifs, y->ifs);
	KT_EXPECT_EQ(chain_length(), 1);
	a.cl->rts_ifcl_walk_curr = nullptr;   // its reference went with the record
	rts_ifstate_walk_done(a.cl);
}

KTEST_BOOT(IfstateRelease, RefcountBelowZeroIsFatal, {nullptr, {}, "ifstate client refcount is zero"})
{
	setup();
	obj *o = make(T_DEV, 1);
	KT_ASSERT_EQ(add(o), 0);
	rts_ifstate_decrement_client_refcount(o->ifs);
}

KTEST(IfstateClients, DelInterestingDropsPending)
{
	setup();
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_DEV) | bit(T_UNIT)), 0);
	obj *d = make(T_DEV, 1), *u = make(T_UNIT, 2), *d2 = make(T_DEV, 3);
	KT_ASSERT_EQ(add(d), 0);
	KT_ASSERT_EQ(add(u), 0);
	KT_ASSERT_EQ(add(d2), 0);
	rts_ifstate_del_interesting(tc.cl, (uint32_t)bit(T_DEV), 0);
	KT_EXPECT_EQ(tc.cl->rts_ifcl_interest, bit(T_UNIT));
	KT_EXPECT_FALSE(ifs_mask_test(T_DEV, &rts_ifstate_registry[T_DEV].interest, tc.cl->rts_ifcl_num));
	KT_EXPECT_EQ(rts_ifstate_walk_inprogress, 0);
	KT_ASSERT_EQ(drain(&tc), 1);
	KT_EXPECT_EQ(tc.events[0].id, 2);
	KT_ASSERT_EQ(change(d), 0);
	KT_EXPECT_EQ(drain(&tc), 0);
}

KTEST(IfstateFixup, SharedToArraysKeepsWorking)
{
	setup(1);
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_DEV) | bit(T_NH)), 0);
	obj *d = make(T_DEV, 1), *nh = make(T_NH, 2);
	KT_ASSERT_EQ(add(d), 0);
	KT_ASSERT_EQ(add(nh), 0);
	KT_ASSERT_EQ(drain(&tc), 2);
	rts_ifstate_client_close(tc.cl);
	rts_ifstate_alloc_fail_after = 3;
	KT_EXPECT_EQ(rts_ifstate_fixup(127, 0, 1), ENOBUFS);   // nothing changed
	KT_EXPECT_EQ(rts_shared_bitvector_ifstate_infra, 1);
	KT_EXPECT_EQ(d->ifs->rts_ifs_ops[0].node, all_zero_shared_bitmask_node);
	rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
	KT_ASSERT_EQ(rts_ifstate_fixup(127, 0, 1), 0);
	KT_EXPECT_EQ(rts_shared_bitvector_ifstate_infra, 0);
	KT_EXPECT_EQ(walk_rbtree_all_nodes(), 0u);
	KT_EXPECT_EQ(nh->ifs->rts_ifs_ops[0].inl, 0u);   // next hops keep inline masks
	KT_ASSERT_NE(d->ifs->rts_ifs_ops[0].arr, nullptr);
	KT_ASSERT_EQ(open(&tc, bit(T_DEV) | bit(T_NH)), 0);
	KT_ASSERT_EQ(change(d), 0);
	KT_ASSERT_EQ(change(nh), 0);
	KT_EXPECT_EQ(drain(&tc), 2);
}

KTEST_BOOT(IfstateFixup, ClientPresentIsFatal, {nullptr, {}, "Client Present during ifstate fixup"})
{
	setup();
	KT_ASSERT_EQ(open(&clients[0], bit(T_DEV)), 0);
	rts_ifstate_fixup(63, 0, 0);
}
