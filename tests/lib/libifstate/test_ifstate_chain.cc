// The ifstate chain through its library interface: change order, add/delete
// cancelling, parents first, release after the last consumer, catching up,
// client numbers and the out-of-memory paths, in array and shared form.
#include "lib/libifstate/rtsock_ifstate.h"
#include "lib/libifstate/rtsock_shared_bitvector.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/lib/libifstate/ifs_test_type.h"

using namespace ifst;

namespace {

tclient clients[130];

bool told(const tclient &tc, int i, int op, int id)
{
	return i < tc.nevents && tc.events[i].op == op && tc.events[i].id == id;
}

// Each case runs in array form and in shared form.
void chain_order_and_move(int shared)
{
	setup(shared);
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_DEV)), 0);
	obj *a = make(T_DEV, 1), *b = make(T_DEV, 2), *c = make(T_DEV, 3);
	KT_ASSERT_EQ(add(a), 0);
	KT_ASSERT_EQ(add(b), 0);
	KT_ASSERT_EQ(add(c), 0);
	KT_EXPECT_EQ(tc.wakeups, 1);   // woken once, when it got a position
	KT_ASSERT_EQ(change(a), 0);    // a moves behind c
	int ids[8];
	KT_ASSERT_EQ(chain_ids(ids, 8), 3);
	KT_EXPECT_EQ(ids[0], 2);
	KT_EXPECT_EQ(ids[1], 3);
	KT_EXPECT_EQ(ids[2], 1);
	KT_ASSERT_EQ(drain(&tc), 3);
	KT_EXPECT_TRUE(told(tc, 0, 1, 2));
	KT_EXPECT_TRUE(told(tc, 1, 1, 3));
	// Added and changed before it was read: one message, the latest state.
	KT_EXPECT_TRUE(told(tc, 2, 1, 1));
	KT_EXPECT_EQ(tc.events[2].version, 2);
	KT_EXPECT_EQ(tc.cl->rts_ifcl_ifs, nullptr);
	KT_EXPECT_EQ(tc.cl->rts_ifcl_count, rtsock_ifstates_count);
	KT_ASSERT_EQ(change(b), 0);
	KT_ASSERT_EQ(drain(&tc), 1);
	KT_EXPECT_TRUE(told(tc, 3, 2, 2));
}

} // namespace

KTEST(IfstateChain, ChangeOrderArrays) { chain_order_and_move(0); }
KTEST(IfstateChain, ChangeOrderShared) { chain_order_and_move(1); }

namespace {

void add_delete_invisible(int shared)
{
	setup(shared);
	tclient &slow = clients[0], &fast = clients[1];
	KT_ASSERT_EQ(open(&slow, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&fast, bit(T_DEV)), 0);
	obj *keep = make(T_DEV, 1), *gone = make(T_DEV, 2);
	KT_ASSERT_EQ(add(keep), 0);
	KT_ASSERT_EQ(add(gone), 0);
	KT_ASSERT_EQ(drain(&fast), 2);
	KT_ASSERT_EQ(del(gone), 0);
	// fast was told of the add, so it is told of the delete; slow never
	// learns the object existed.
	KT_ASSERT_EQ(drain(&slow), 1);
	KT_EXPECT_TRUE(told(slow, 0, 1, 1));
	KT_EXPECT_EQ(records_freed, 0);   // fast still owes the delete
	KT_ASSERT_EQ(drain(&fast), 1);
	KT_EXPECT_TRUE(told(fast, 2, 3, 2));
	KT_EXPECT_EQ(records_freed, 1);
	KT_EXPECT_EQ(chain_length(), 1);
	KT_EXPECT_EQ(rts_ifs_stats.orphans, 0u);
	KT_EXPECT_EQ(rts_ifs_stats.owned, 1u);

	// Nobody to tell: the delete frees the record at once.
	obj *quiet = make(T_DEV, 3);
	KT_ASSERT_EQ(add(quiet), 0);
	KT_ASSERT_EQ(del(quiet), 0);
	KT_EXPECT_EQ(records_freed, 2);
	KT_ASSERT_EQ(drain(&slow), 0);
	KT_ASSERT_EQ(drain(&fast), 0);
	KT_EXPECT_EQ(chain_length(), 1);
}

} // namespace

KTEST(IfstateChain, AddDeleteInvisibleArrays) { add_delete_invisible(0); }
KTEST(IfstateChain, AddDeleteInvisibleShared) { add_delete_invisible(1); }

KTEST(IfstateChain, ParentsFirst)
{
	setup();
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_ROUTE) | bit(T_NH)), 0);
	KT_EXPECT_EQ(tc.cl->rts_ifcl_num, 62u);   // inline types: numbered from 62
	obj *nh = make(T_NH, 10), *rt = make(T_ROUTE, 20, nh), *rt2 = make(T_ROUTE, 21, nh);
	KT_ASSERT_EQ(add(nh), 0);
	KT_ASSERT_EQ(add(rt), 0);
	KT_ASSERT_EQ(add(rt2), 0);
	KT_ASSERT_EQ(drain(&tc), 3);
	// The next hop changes after its route: it now stands behind the route,
	// yet the client is told of it first.
	KT_ASSERT_EQ(change(rt), 0);
	KT_ASSERT_EQ(change(nh), 0);
	int ids[4];
	KT_ASSERT_EQ(chain_ids(ids, 4), 3);
	KT_EXPECT_EQ(ids[1], 20);
	KT_EXPECT_EQ(ids[2], 10);
	KT_ASSERT_EQ(drain(&tc), 2);
	KT_EXPECT_TRUE(told(tc, 3, 2, 10));
	KT_EXPECT_TRUE(told(tc, 4, 2, 20));
	KT_EXPECT_EQ(tc.cl->rts_ifcl_ifs, nullptr);
	// A client opened later with catch-up also gets the parent first.
	tclient &late = clients[1];
	KT_ASSERT_EQ(change(rt2), 0);
	KT_ASSERT_EQ(change(nh), 0);
	KT_ASSERT_EQ(open(&late, bit(T_ROUTE) | bit(T_NH), 1), 0);
	KT_ASSERT_EQ(drain(&late), 3);
	KT_EXPECT_TRUE(told(late, 0, 1, 10) || told(late, 1, 1, 10));
	KT_EXPECT_FALSE(told(late, 0, 1, 20) || told(late, 0, 1, 21));
}

KTEST_BOOT(IfstateChain, DependencyCycleIsFatal, {nullptr, {}, "rts_ifstate_chk_if_interesting_int:ifstate=*"})
{
	setup();
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_ROUTE) | bit(T_NH)), 0);
	obj *a = make(T_NH, 1), *b = make(T_NH, 2);
	a->parent = b;
	b->parent = a;
	KT_ASSERT_EQ(add(a), 0);
	KT_ASSERT_EQ(add(b), 0);
	drain(&tc);
}

KTEST(IfstateChain, OwnerDeleteCoversDependents)
{
	setup();
	tclient &plain = clients[0], &suppress = clients[1];
	KT_ASSERT_EQ(open(&plain, bit(T_DEV) | bit(T_UNIT)), 0);
	KT_ASSERT_EQ(open(&suppress, bit(T_DEV) | bit(T_UNIT), 0, IFSTATE_CLIENT_USER_DAEMON, 1), 0);
	obj *dev = make(T_DEV, 1), *unit = make(T_UNIT, 2, dev);
	KT_ASSERT_EQ(add(dev), 0);
	KT_ASSERT_EQ(add(unit), 0);
	KT_ASSERT_EQ(drain(&plain), 2);
	KT_ASSERT_EQ(drain(&suppress), 2);
	KT_ASSERT_EQ(del(unit), 0);
	KT_ASSERT_EQ(del(dev), 0);
	// The unit's delete holds the device's record.
	KT_ASSERT_EQ(drain(&plain), 2);
	KT_EXPECT_TRUE(told(plain, 2, 3, 2));
	KT_EXPECT_TRUE(told(plain, 3, 3, 1));
	KT_EXPECT_EQ(records_freed, 0);
	KT_ASSERT_EQ(drain(&suppress), 1);
	KT_EXPECT_TRUE(told(suppress, 2, 3, 1));
	// Both freed in one release once the last one is consumed.
	KT_EXPECT_EQ(records_freed, 2);
	KT_EXPECT_EQ(chain_length(), 0);
}

KTEST(IfstateChain, CloseConsumesAndFrees)
{
	setup();
	tclient &a = clients[0], &b = clients[1];
	KT_ASSERT_EQ(open(&a, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&b, bit(T_DEV)), 0);
	obj *d1 = make(T_DEV, 1), *d2 = make(T_DEV, 2);
	KT_ASSERT_EQ(add(d1), 0);
	KT_ASSERT_EQ(add(d2), 0);
	KT_ASSERT_EQ(drain(&a), 2);
	KT_ASSERT_EQ(drain(&b), 2);
	KT_ASSERT_EQ(del(d1), 0);
	KT_ASSERT_EQ(del(d2), 0);
	KT_ASSERT_EQ(drain(&a), 2);
	KT_EXPECT_EQ(records_freed, 0);
	uint32_t num = b.cl->rts_ifcl_num;
	rts_ifstate_client_close(b.cl);
	KT_EXPECT_EQ(b.cl, nullptr);
	KT_EXPECT_EQ(records_freed, 2);
	KT_EXPECT_EQ(chain_length(), 0);
	KT_EXPECT_FALSE(ifs_mask_test(IFS_RESERVED_SLOT, &rts_clients_reserved, num));
	KT_EXPECT_EQ(ifstate_clients_count, 1u);
}

namespace {

void client_numbers(int shared)
{
	setup(shared);
	// 126 numbers: 0..126 without 63, handed out from the top.
	for (int i = 0; i < 126; i++) {
		KT_ASSERT_EQ(open(&clients[i], bit(T_DEV)), 0);
		uint32_t want = i < 63 ? 126u - (uint32_t)i : 62u - (uint32_t)(i - 63);
		KT_ASSERT_EQ(clients[i].cl->rts_ifcl_num, want);
	}
	KT_EXPECT_EQ(open(&clients[126], bit(T_DEV)), EAGAIN);
	KT_EXPECT_EQ(clients[126].cl, nullptr);
	KT_EXPECT_EQ(ifstate_clients_count, 126u);
	rts_ifstate_client_close(clients[0].cl);
	KT_ASSERT_EQ(open(&clients[0], bit(T_DEV)), 0);
	KT_EXPECT_EQ(clients[0].cl->rts_ifcl_num, 126u);
}

} // namespace

KTEST(IfstateClients, Numbers126Arrays) { client_numbers(0); }
KTEST(IfstateClients, Numbers126Shared) { client_numbers(1); }

KTEST(IfstateClients, RouteInterestLimit)
{
	setup();
	// Clients that take routes or next hops get 62 downward: 63 of them.
	for (int i = 0; i < 63; i++) {
		KT_ASSERT_EQ(open(&clients[i], i % 2 ? bit(T_ROUTE) : bit(T_NH)), 0);
		KT_ASSERT_EQ(clients[i].cl->rts_ifcl_num, 62u - (uint32_t)i);
	}
	KT_EXPECT_EQ(open(&clients[63], bit(T_ROUTE)), EAGAIN);
	// Others still get the high numbers.
	KT_ASSERT_EQ(open(&clients[63], bit(T_DEV)), 0);
	KT_EXPECT_EQ(clients[63].cl->rts_ifcl_num, 126u);
	// A high-numbered client that later takes routes is never handed one,
	// and a route record holds no bit above 63.
	KT_ASSERT_EQ(rts_ifstate_set_interesting(clients[63].cl, (uint32_t)bit(T_ROUTE), 0), 0);
	obj *nh = make(T_NH, 1), *rt = make(T_ROUTE, 2, nh);
	KT_ASSERT_EQ(add(nh), 0);
	KT_ASSERT_EQ(add(rt), 0);
	KT_EXPECT_EQ(rts_ifstate_ops(rt->ifs, clients[63].cl), 0);
	KT_EXPECT_EQ(drain(&clients[63]), 0);
	KT_EXPECT_EQ(drain(&clients[1]), 1);   // a route client
	KT_EXPECT_EQ(drain(&clients[0]), 1);   // a next-hop client
}

KTEST(IfstateClients, FullTestSettingAndThreshold)
{
	setup();
	ifs_client_full_tst_enabled = 1;
	KT_EXPECT_EQ(open(&clients[0], bit(T_DEV)), EAGAIN);
	KT_EXPECT_FALSE(ifs_mask_any(IFS_RESERVED_SLOT, &rts_clients_reserved));
	ifs_client_full_tst_enabled = 0;
	rts_ifs_client_ack_enabled = 0;
	KT_ASSERT_EQ(open(&clients[0], bit(T_DEV)), 0);
	rts_ifstate_client_update_flags(clients[0].cl, IFCL_FLAG_ACK, 0);
	KT_EXPECT_EQ(clients[0].cl->rts_ifcl_flags & IFCL_FLAG_ACK, 0u);
}

KTEST(IfstateRegistry, RegisterLimits)
{
	setup();
	static const rts_ifstate_methods a = {}, b = {};
	KT_EXPECT_EQ(rts_ifstate_register(54, &a, 0), 0);
	KT_EXPECT_EQ(rts_ifstate_register(55, &a, 0), EINVAL);
	KT_EXPECT_EQ(rts_ifstate_register(53, nullptr, 0), EINVAL);
	KT_EXPECT_EQ(rts_ifstate_register(54, &b, 0), EBUSY);
	KT_EXPECT_EQ(rts_ifstate_registry[54].methods, &a);
	KT_EXPECT_EQ(ifstate_all_clients_mask, 0xfu);
	KT_EXPECT_EQ(rts_ifstate_get_scope(0x201), 1);
	KT_EXPECT_EQ(rts_ifstate_get_scope(0x200), 2);
	rts_ifstate r = {};
	r.rts_ifs_refcnt = 3 * IFS_REF_CHILD_ONE + IFS_REF_CLIENT_MASK;
	rts_ifstate_increment_client_refcount(&r);   // wraps within 12 bits
	KT_EXPECT_EQ(r.rts_ifs_refcnt, 3 * IFS_REF_CHILD_ONE);
}

KTEST(IfstateChain, RetrospectHandsExistingInOrder)
{
	setup();
	tclient &first = clients[0];
	KT_ASSERT_EQ(open(&first, bit(T_DEV) | bit(T_UNIT)), 0);
	obj *objs[10];
	for (int i = 0; i < 10; i++) {
		objs[i] = make(i % 3 == 0 ? T_DEV : T_UNIT, i);
		KT_ASSERT_EQ(add(objs[i]), 0);
	}
	KT_ASSERT_EQ(drain(&first), 10);
	KT_ASSERT_EQ(del(objs[3]), 0);   // an orphan waiting for first
	KT_ASSERT_EQ(change(objs[0]), 0);
	tclient &late = clients[1];
	KT_ASSERT_EQ(open(&late, bit(T_DEV), 1), 0);
	KT_EXPECT_NE(late.cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP_PENDING, 0u);
	// Devices 6, 9, then 0 (moved to the tail); the orphan is not told.
	KT_ASSERT_EQ(drain(&late), 3);
	KT_EXPECT_TRUE(told(late, 0, 1, 6));
	KT_EXPECT_TRUE(told(late, 1, 1, 9));
	KT_EXPECT_TRUE(told(late, 2, 1, 0));
	tclient &empty = clients[2];
	KT_ASSERT_EQ(open(&empty, bit(T_NH), 1), 0);
	KT_EXPECT_EQ(empty.cl->rts_ifcl_ifs, nullptr);
}

// A caught-up client that comes to take a type later is told of that
// type's records too, in chain order with what it still has pending, each
// once: its position moves back to the first of them, not past it.
KTEST(IfstateChain, WideningACaughtUpClientCatchesUpTheNewType)
{
	struct widen_case {
		uint32_t types[4];    // the chain, ids 0..3
		int drained;          // records told before the widening
		int told[4];          // the ids told afterwards, in order (-1: none)
	} cases[] = {
		// The first unit stands before the position (device 2).
		{ { T_DEV, T_UNIT, T_DEV, T_UNIT }, 1, { 1, 2, 3, -1 } },
		// All units stand after the position (device 0).
		{ { T_DEV, T_DEV, T_UNIT, T_UNIT }, 0, { 0, 1, 2, 3 } },
		// Nothing pending: the units alone.
		{ { T_UNIT, T_DEV, T_UNIT, T_DEV }, 2, { 0, 2, -1, -1 } },
	};
	for (const widen_case &c : cases) {
		setup();
		for (int i = 0; i < 4; i++)
			KT_ASSERT_EQ(add(make(c.types[i], i)), 0);
		tclient &late = clients[0];
		KT_ASSERT_EQ(open(&late, bit(T_DEV), 1), 0);
		KT_ASSERT_EQ(drain(&late, c.drained), c.drained);
		late.nevents = 0;
		KT_ASSERT_EQ(rts_ifstate_set_interesting(late.cl, (uint32_t)bit(T_UNIT), 0), 0);
		KT_ASSERT_EQ(rts_ifstate_retrospective_types(late.cl, bit(T_UNIT)), 0);
		int n = 0;
		while (n < 4 && c.told[n] >= 0)
			n++;
		KT_EXPECT_EQ(drain(&late), n);
		for (int i = 0; i < n; i++)
			KT_EXPECT_TRUE(told(late, i, 1, c.told[i]));
	}
}

KTEST(IfstateChain, WalkSurvivesFreedNext)
{
	setup();
	tclient &tc = clients[0], &other = clients[1];
	KT_ASSERT_EQ(open(&tc, bit(T_DEV)), 0);
	KT_ASSERT_EQ(open(&other, bit(T_DEV)), 0);
	obj *a = make(T_DEV, 1), *b = make(T_DEV, 2), *c = make(T_DEV, 3);
	KT_ASSERT_EQ(add(a), 0);
	KT_ASSERT_EQ(add(b), 0);
	KT_ASSERT_EQ(add(c), 0);
	KT_ASSERT_EQ(drain(&tc), 3);
	KT_ASSERT_EQ(drain(&other), 3);
	rts_ifstate_walk_init(tc.cl, rts_ifstate_head);
	rts_ifstate *cur = rts_ifstate_walk_get_next(tc.cl);
	KT_ASSERT_EQ(reinterpret_cast<rec *>(cur)->id, 1);
	KT_EXPECT_EQ(rts_ifstate_client_refs(cur), 1u);
	// The next record leaves the chain while the walk stands before it.
	rts_ifstate_client_close(other.cl);
	KT_ASSERT_EQ(del(b), 0);   // only tc is left to tell
	KT_ASSERT_EQ(drain(&tc), 1);
	KT_EXPECT_EQ(records_freed, 1);
	rts_ifstate *next = rts_ifstate_walk_get_next(tc.cl);
	KT_ASSERT_NE(next, nullptr);
	KT_EXPECT_EQ(reinterpret_cast<rec *>(next)->id, 3);
	KT_EXPECT_EQ(rts_ifstate_walk_get_next(tc.cl), nullptr);
	rts_ifstate_walk_done(tc.cl);
	KT_EXPECT_EQ(rts_ifstate_walk_inprogress, 0);
	KT_EXPECT_EQ(rts_ifstate_client_refs(c->ifs), 0u);
}

KTEST(IfstateSharedMasks, EqualMasksShareOneNode)
{
	setup(1);
	uint32_t base = walk_rbtree_all_nodes();
	union rts_client_mask f1, f2;
	KT_ASSERT_EQ(ifs_mask_init(1, &f1), 0);
	KT_ASSERT_EQ(ifs_mask_init(1, &f2), 0);
	KT_ASSERT_EQ(ifs_client_bit_set_node(&f1, 5), 0);
	KT_ASSERT_EQ(ifs_client_bit_set_node(&f2, 5), 0);
	KT_EXPECT_EQ(f1.node, f2.node);
	KT_EXPECT_EQ(f1.node->refcnt, 2u);
	KT_EXPECT_EQ(walk_rbtree_all_nodes(), base + 1);
	// Setting a bit already set allocates nothing.
	rts_ifstate_alloc_fail_after = 0;
	KT_EXPECT_EQ(ifs_client_bit_set_node(&f1, 5), 0);
	rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
	KT_ASSERT_EQ(ifs_client_bit_clear_node(&f1, 5), 0);
	KT_EXPECT_EQ(f1.node, all_zero_shared_bitmask_node);
	KT_EXPECT_EQ(f2.node->refcnt, 1u);
	KT_EXPECT_EQ(ifs_client_test_all_bit(&f1), 0);
	ifs_mask_release(1, &f2);
	KT_EXPECT_EQ(walk_rbtree_all_nodes(), base);

	// Records whose masks are equal share them too.
	tclient &tc = clients[0];
	KT_ASSERT_EQ(open(&tc, bit(T_DEV)), 0);
	obj *a = make(T_DEV, 1), *b = make(T_DEV, 2);
	KT_ASSERT_EQ(add(a), 0);
	KT_ASSERT_EQ(add(b), 0);
	KT_EXPECT_EQ(a->ifs->rts_ifs_ops[IFS_OP_ADD].node, b->ifs->rts_ifs_ops[IFS_OP_ADD].node);
	KT_EXPECT_EQ(a->ifs->rts_ifs_ops[IFS_OP_CHG].node, all_zero_shared_bitmask_node);
}

namespace {

struct in_order {
	struct ifs_client_mask *nodes[8];
	int n;
};

int collect(redblack_node *node, void *arg)
{
	auto *o = static_cast<in_order *>(arg);
	o->nodes[o->n++] = reinterpret_cast<ifs_client_mask *>(node);
	return 0;
}

} // namespace

KTEST(IfstateSharedMasks, OrderByCountThenWords)
{
	setup(1);
	uint64_t two[2] = {0x3, 0}, hi[2] = {0x2, 0}, up[2] = {0, 1}, lo[2] = {0x1, 0};
	const uint64_t *arrays[4] = {two, hi, up, lo};
	struct ifs_client_mask *nodes[4];
	for (int i = 0; i < 4; i++)
		KT_ASSERT_NE(nodes[i] = client_mask_lookup_and_create(nullptr, 0, arrays[i], 2), nullptr);
	in_order o = {};
	talvo_redblack_walk(client_mask_rb_tree, collect, &o);
	KT_ASSERT_EQ(o.n, 5);
	KT_EXPECT_EQ(o.nodes[0], all_zero_shared_bitmask_node);
	// One bit each, word 0 decides first: {0, 1}, {1, 0}, {2, 0}; then two bits.
	KT_EXPECT_EQ(o.nodes[1], nodes[2]);
	KT_EXPECT_EQ(o.nodes[2], nodes[3]);
	KT_EXPECT_EQ(o.nodes[3], nodes[1]);
	KT_EXPECT_EQ(o.nodes[4], nodes[0]);
	KT_EXPECT_EQ(client_mask_lookup_and_create(nullptr, 0, lo, 2), nodes[3]);
	KT_EXPECT_EQ(nodes[3]->refcnt, 2u);
	client_mask_del_ref(nodes[3]);
	for (int i = 0; i < 4; i++)
		client_mask_del_ref(nodes[i]);
	KT_EXPECT_EQ(walk_rbtree_all_nodes(), 1u);
}

namespace {

// In shared form a mask of tc alone must be new to the tree: the gate
// keeps the second client, which takes the same type, out of the records.
struct rts_ifstate_client *refused;
int gate_refusing(struct rts_ifstate_client *cl, struct rts_ifstate *ifs, int)
{
	return cl != refused && rts_ifstate_client_takes(cl, ifs->rts_ifs_ident.ifs_type);
}

} // namespace

// Out of memory: the change is refused with ENOBUFS and the chain is left
// as it was (array form: the masks of a new record; shared form: a node).
KTEST(IfstateChain, AllocationFailureRefusesCleanly)
{
	for (int shared = 0; shared <= 1; shared++) {
		setup(shared);
		memset(clients, 0, sizeof(clients));
		tclient &tc = clients[0], &other = clients[1];
		KT_ASSERT_EQ(open(&tc, bit(T_DEV)), 0);
		KT_ASSERT_EQ(open(&other, bit(T_DEV)), 0);
		refused = other.cl;
		rts_ifstate_hooks.op_ok = gate_refusing;
		obj *a = make(T_DEV, 1), *b = make(T_DEV, 2);
		KT_ASSERT_EQ(add(a), 0);
		KT_ASSERT_EQ(drain(&tc), 1);   // no mask with tc's bit is left
		uint32_t count = rts_ifs_stats.owned;
		rts_ifstate_alloc_fail_after = 0;
		KT_EXPECT_EQ(add(b), ENOBUFS);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		KT_EXPECT_EQ(b->ifs, nullptr);
		KT_EXPECT_EQ(chain_length(), 1);
		KT_EXPECT_EQ(rts_ifs_stats.owned, count);
		KT_ASSERT_EQ(add(b), 0);
		KT_ASSERT_EQ(drain(&tc), 1);
		if (shared) {
			// The change needs a node with tc's bit in the change row:
			// refused, and tc is not told.
			rts_ifstate_alloc_fail_after = 0;
			KT_EXPECT_EQ(change(a), ENOBUFS);
			KT_EXPECT_EQ(rts_ifstate_ops(a->ifs, tc.cl), 0);
			rts_ifstate_alloc_fail_after = 0;
			KT_EXPECT_EQ(del(a), ENOBUFS);
			rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
			KT_EXPECT_EQ(a->ifs->rts_ifs_ident.ifs_flags & IFS_F_DELETING, 0);
			KT_EXPECT_NE(a->ifs->rts_ifs_ptr, nullptr);
			KT_EXPECT_EQ(drain(&tc), 0);
			KT_ASSERT_EQ(del(a), 0);
			KT_ASSERT_EQ(drain(&tc), 1);
			KT_EXPECT_TRUE(told(tc, 2, 3, 1));
			KT_EXPECT_EQ(records_freed, 1);
		}
		rts_ifstate_client_close(tc.cl);
		rts_ifstate_client_close(other.cl);
		rts_ifstate_hooks.op_ok = nullptr;
	}
}

namespace {

int done_calls;
void op_done(rts_substruct_node *, int op, int) { done_calls += op == 3; }

rts_substruct_node *new_node(uint8_t kind)
{
	auto *n = static_cast<rts_substruct_node *>(malloc(sizeof(rts_substruct_node), M_IFSTATE, M_WAITOK | M_ZERO));
	n->kind = kind;
	n->live = 1;
	n->rts_subs_op_done = op_done;
	return n;
}

struct seen {
	int ops[8];
	int n;
};

int record_update(void *cookie, rts_substruct_node *, int op)
{
	auto *s = static_cast<seen *>(cookie);
	s->ops[s->n++] = op;
	return 0;
}

} // namespace

KTEST(IfstateSubstruct, AddThenDeleteTellsNothing)
{
	setup();
	tclient &early = clients[0];
	KT_ASSERT_EQ(open(&early, bit(T_DEV)), 0);
	obj *dev = make(T_DEV, 1);
	KT_ASSERT_EQ(add(dev), 0);
	rts_substruct_node *told_node = new_node(7), *quick = new_node(7);
	KT_ASSERT_EQ(rts_ifstate_substruct_request(dev->ifs, told_node, 1), 0);
	KT_ASSERT_EQ(change(dev), 0);
	seen s = {};
	KT_ASSERT_EQ(rts_ifstate_substruct_update(early.cl, &s, dev->ifs, 7, record_update), 0);
	KT_ASSERT_EQ(s.n, 1);
	KT_EXPECT_EQ(s.ops[0], 1);
	KT_ASSERT_EQ(drain(&early), 1);
	// quick is added and deleted before the client visits: nothing to tell;
	// told_node's delete is told.
	KT_ASSERT_EQ(rts_ifstate_substruct_request(dev->ifs, quick, 1), 0);
	KT_ASSERT_EQ(rts_ifstate_substruct_request(dev->ifs, quick, 3), 0);
	KT_ASSERT_EQ(rts_ifstate_substruct_request(dev->ifs, told_node, 3), 0);
	KT_EXPECT_EQ(done_calls, 1);
	KT_EXPECT_EQ(reinterpret_cast<rec *>(dev->ifs)->subs.first, told_node);
	KT_ASSERT_EQ(change(dev), 0);
	s = {};
	KT_ASSERT_EQ(rts_ifstate_substruct_update(early.cl, &s, dev->ifs, 7, record_update), 0);
	KT_ASSERT_EQ(s.n, 1);
	KT_EXPECT_EQ(s.ops[0], 3);
	KT_ASSERT_EQ(drain(&early), 1);
	// Nothing pending on the record: the deleted nodes are released, the
	// one still to be told of only after it was told.
	KT_EXPECT_EQ(done_calls, 2);
	auto *r = reinterpret_cast<rec *>(dev->ifs);
	KT_EXPECT_EQ(r->subs.first, nullptr);
}

KTEST(IfstateClients, OpenOutOfMemoryLeavesNothing)
{
	setup(1);
	KT_ASSERT_EQ(open(&clients[0], bit(T_DEV)), 0);
	obj *d = make(T_DEV, 1);
	KT_ASSERT_EQ(add(d), 0);
	KT_ASSERT_EQ(drain(&clients[0]), 1);
	uint32_t nodes = walk_rbtree_all_nodes();
	// The client itself, then the interest mask {0, new} or the catch-up's
	// {new} node cannot be had.
	for (int32_t after = 0; after < 4; after++) {
		rts_ifstate_alloc_fail_after = after;
		int error = open(&clients[1], bit(T_DEV), 1);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (error == 0) {
			KT_EXPECT_EQ(rts_ifstate_ops(d->ifs, clients[1].cl), IFS_OPS_ADD);
			rts_ifstate_client_close(clients[1].cl);
			continue;
		}
		KT_EXPECT_EQ(error, ENOMEM);
		KT_EXPECT_EQ(clients[1].cl, nullptr);
		KT_EXPECT_EQ(ifstate_clients_count, 1u);
		KT_EXPECT_EQ(walk_rbtree_all_nodes(), nodes);
		KT_EXPECT_EQ(rts_ifstate_client_refs(d->ifs), 0u);
	}
	KT_ASSERT_EQ(open(&clients[1], bit(T_DEV)), 0);
	KT_EXPECT_EQ(clients[1].cl->rts_ifcl_num, 125u);
}
