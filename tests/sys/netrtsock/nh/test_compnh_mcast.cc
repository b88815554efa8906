// Multicast composites beneath indirect next hops, as a daemon asks for
// them on the routing socket: one composite per component list, the
// make-before-break replacement driven by the two acknowledgements, the
// changes that come meanwhile, and the parts the composite keeps (local
// replication list, child count, MTU, the walk of a paired list).
#include "sys/net/fab_mc_grp.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/mnh.h"
#include "sys/net/composite/rnh_comp_pending.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/net/composite/rnh_mc_comp.h"
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_ack.h"
#include "sys/netrtsock/nh/rtsock_nhc.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/netrtsock/rt/rtsock_fmgrp.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_compnh.h"

using namespace ktcomp;

namespace {

constexpr uint8_t GW3[8] = {8, 2, 0, 0, 10, 0, 0, 3};

struct mfix {
	fixture f;
	uint32_t c;
};

mfix mc_setup()
{
	mfix m;
	m.f = setup();
	ktnh::req r;
	ktnh::req_init(&r, RTM_ADD, 0, m.f.ifl, GW3);
	if (ktnh::send(m.f.so, &r) != 0)
		panic("third test next hop not made");
	m.c = index_of(GW3);
	return m;
}

// The indirect next hops over multicast composites, newest last.
uint32_t last_mc_indirect(void)
{
	uint32_t prev = 0, i, found = 0;
	const uint32_t *p = nullptr;
	while (auto *nh = static_cast<struct rnh_t *>(nhid_getnext_idx(p, &i, NHID_RANGE_ANY))) {
		if (nh->rnh_type == RNH_INDR && rnh_mc_comp_of(rnhindr_get_fwdnh(nh)) != nullptr)
			found = i;
		prev = i;
		p = &prev;
	}
	return found;
}

struct rnh_t *fwd_of(uint32_t indr) { return rnhindr_get_fwdnh(nh_at(indr)); }
uint16_t state_of(struct rnh_t *nh) { return rnh_mc_comp_of(nh)->state; }
struct rnh_t *linked_of(struct rnh_t *nh) { return rnh_mc_comp_of(nh)->linked; }

} // namespace

// Requests with one component list share one composite and its indirect
// next hop; the same members in another order are another list; the last
// indirect's delete takes the composite and its hold on the members.
KTEST(McComp, OneCompositePerComponentList)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c}, cba[] = {m.c, m.f.b, m.f.a};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	uint32_t i1 = last_mc_indirect();
	KT_ASSERT_TRUE(i1 != 0);
	struct rnh_t *x = fwd_of(i1);
	KT_EXPECT_EQ(state_of(x), MCC_ACTIVE);
	KT_EXPECT_EQ(x->rnh_refcnt, 1u);   // its indirect's only
	KT_EXPECT_TRUE(rnh_mc_comp_get_indr_nh(x) == nh_at(i1));
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == x);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 2u);

	// The same list again: the existing indirect next hop is the answer.
	KT_EXPECT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), EACCES);
	KT_EXPECT_EQ(last_mc_indirect(), i1);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 2u);

	// Another order is another list, another composite.
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, cba, 3), 0);
	uint32_t i2 = last_mc_indirect();
	KT_ASSERT_TRUE(i2 != 0 && i2 != i1);
	KT_EXPECT_TRUE(fwd_of(i2) != x);
	KT_EXPECT_TRUE(mc_lookup(cba, 3) == fwd_of(i2));
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 3u);

	uint32_t xi = x->rnh_index;
	KT_ASSERT_EQ(indr_delete(m.f.so, i1), 0);
	KT_EXPECT_TRUE(nh_at(xi) == nullptr || nh_at(xi)->rnh_type != RNH_COMPOSITE);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == nullptr);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 2u);
	KT_ASSERT_EQ(indr_delete(m.f.so, i2), 0);
	KT_EXPECT_TRUE(mc_lookup(cba, 3) == nullptr);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 1u);
	KT_EXPECT_EQ(nh_at(m.c)->rnh_refcnt, 1u);
	soclose(m.f.so);
}

// Bad multicast requests are refused with nothing made: a member that does
// not exist, a composite of another family, a daemon's standby naming a
// next hop that is not a multicast composite.
KTEST(McComp, BadRequestsAreRefused)
{
	mfix m = mc_setup();
	uint32_t missing[] = {m.f.a, 0xFFFF0u};
	KT_EXPECT_EQ(indr_add(m.f.so, m.f.ifl, missing, 2), ENOENT);
	// Not a multicast function: no other composite is made beneath an
	// indirect next hop here.
	uint32_t ab[] = {m.f.a, m.f.b};
	KT_EXPECT_EQ(indr_add(m.f.so, m.f.ifl, ab, 2, NHC_FUNC_CHAIN), EOPNOTSUPP);
	KT_EXPECT_EQ(last_mc_indirect(), 0u);
	KT_EXPECT_EQ(last_composite(), 0u);

	// The kernel's own standby request must name an active multicast
	// composite.
	struct rnh_msg_item items[3] = {{NHC_ITEM_FUNC, 0, NHC_FUNC_MCAST, 0, nullptr}, {NHC_ITEM_NH_LIST, 8, 0, 2, ab},
		{NHC_ITEM_LINKED, 0, m.f.a, 0, nullptr}};
	struct rnh_msg msg = {0, 0, 3, items};
	struct rnh_t *out = nullptr;
	struct rnh_req_t req = {};
	req.rnh_req_op = RNH_OP_ADD;
	req.rnh_req_type = RNH_COMPOSITE;
	req.rnh_req_af = AF_INET;
	req.rnh_req_ifl_index = m.f.ifl;
	req.rnh_req_kflags = MCC_KF_STANDBY;
	req.rnh_req_adder = 1;
	req.rnh_req_msg = &msg;
	req.rnh_req_result = &out;
	KT_EXPECT_EQ(rnh_comp_request(&req, nullptr), EINVAL);
	KT_EXPECT_EQ(last_composite(), 0u);
	// A multicast composite of a family without multicast.
	req.rnh_req_kflags = 0;
	req.rnh_req_af = 37;
	KT_EXPECT_EQ(rnh_comp_request(&req, nullptr), EINVAL);
	KT_EXPECT_EQ(last_composite(), 0u);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 1u);
	soclose(m.f.so);
}

// A replacement: the standby is asked for with a fresh index and stays out
// of the index; the indirect next hop is switched to it only once the
// peers acknowledged it, and the old one goes only once the switch was
// acknowledged too. An indirect acknowledgement reaching a standby never
// switched in changes nothing.
KTEST(McComp, ReplacementWaitsForBothAcknowledgements)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	uint32_t indr = last_mc_indirect();
	struct rnh_t *x = fwd_of(indr);
	uint32_t xi = x->rnh_index;

	rnh_mc_comp_change(x);
	struct rnh_t *s = linked_of(x);
	KT_ASSERT_TRUE(s != nullptr && s != x);
	KT_EXPECT_TRUE(linked_of(s) == x);
	KT_EXPECT_EQ(state_of(x), MCC_ACTIVE | MCC_CHANGE_UNDER_WAY);
	KT_EXPECT_EQ(state_of(s), MCC_STANDBY | MCC_ACK_EXPECTED);
	KT_EXPECT_TRUE((s->rnh_kflags & MCC_KF_STANDBY) != 0);
	KT_EXPECT_EQ(s->rnh_pfe, 1);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(s)->count, 3u);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == x);
	KT_EXPECT_TRUE(fwd_of(indr) == x);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 3u);   // held by both records

	rnh_mc_comp_ifstate_nh_ack(s, 1);
	KT_EXPECT_TRUE(fwd_of(indr) == x);
	KT_EXPECT_EQ(state_of(s), MCC_STANDBY | MCC_ACK_EXPECTED);

	rnh_mc_comp_ifstate_nh_ack(s, 0);
	KT_EXPECT_TRUE(fwd_of(indr) == s);
	KT_EXPECT_EQ(state_of(s), MCC_ACTIVATING | MCC_ACK_EXPECTED);
	KT_EXPECT_EQ(state_of(x), MCC_STANDBY | MCC_DEACTIVATED);
	KT_EXPECT_TRUE((x->rnh_kflags & MCC_KF_DEACTIVATED) != 0);
	KT_EXPECT_TRUE((s->rnh_kflags & MCC_KF_STANDBY) == 0);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == s);
	KT_EXPECT_TRUE(rnh_mc_comp_get_indr_nh(s) == nh_at(indr));
	// The old one is still held for the peers that forward through it.
	KT_EXPECT_TRUE(nh_at(xi) == x);
	KT_EXPECT_EQ(x->rnh_refcnt, 1u);
	// A second change acknowledgement is not expected and does nothing.
	rnh_mc_comp_ifstate_nh_ack(x, 0);
	KT_EXPECT_TRUE(fwd_of(indr) == s);

	rnh_mc_comp_ifstate_nh_ack(s, 1);
	KT_EXPECT_EQ(state_of(s), MCC_ACTIVE);
	KT_EXPECT_TRUE(linked_of(s) == nullptr);
	KT_EXPECT_TRUE(nh_at(xi) == nullptr || nh_at(xi) != x);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 2u);
	KT_EXPECT_EQ(s->rnh_refcnt, 1u);

	KT_ASSERT_EQ(indr_delete(m.f.so, indr), 0);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == nullptr);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 1u);
	soclose(m.f.so);
}

// Changes that come during a replacement: while the standby is asked for,
// a change is made pending and, at the change acknowledgement, restarts
// from the old record with a new standby (the stale one goes); while the
// new record is activating, it waits for the indirect acknowledgement.
// With the peers' acknowledgement switch set, the acknowledgement of that
// kind is ignored.
KTEST(McComp, ChangesDuringAReplacement)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	uint32_t indr = last_mc_indirect();
	struct rnh_t *x = fwd_of(indr);

	rnh_mc_comp_change(x);
	struct rnh_t *s1 = linked_of(x);
	uint32_t s1i = s1->rnh_index;
	rnh_mc_comp_change(x);
	KT_EXPECT_EQ(state_of(x), MCC_ACTIVE | MCC_CHANGE_UNDER_WAY | MCC_CHANGE_PENDING);
	rnh_mc_comp_change(x);   // already pending: nothing more
	KT_EXPECT_TRUE(linked_of(x) == s1);

	rnh_mc_comp_ifstate_nh_ack(s1, 0);
	KT_EXPECT_TRUE(fwd_of(indr) == x);
	KT_EXPECT_TRUE(nh_at(s1i) == nullptr || nh_at(s1i) != s1);
	struct rnh_t *s2 = linked_of(x);
	KT_ASSERT_TRUE(s2 != nullptr);
	KT_EXPECT_EQ(state_of(x), MCC_ACTIVE | MCC_CHANGE_UNDER_WAY);
	KT_EXPECT_EQ(state_of(s2), MCC_STANDBY | MCC_ACK_EXPECTED);

	rts_ifs_mbb_ack_disable = 1;
	rnh_mc_comp_ifstate_nh_ack(s2, 0);
	KT_EXPECT_TRUE(fwd_of(indr) == x);
	rts_ifs_mbb_ack_disable = 0;
	rnh_mc_comp_ifstate_nh_ack(s2, 0);
	KT_ASSERT_TRUE(fwd_of(indr) == s2);

	// Activating: the change waits for the indirect acknowledgement, then
	// starts from the new record.
	rnh_mc_comp_change(s2);
	KT_EXPECT_EQ(state_of(s2), MCC_ACTIVATING | MCC_ACK_EXPECTED | MCC_CHANGE_PENDING);
	KT_EXPECT_TRUE(linked_of(s2) == x);
	rts_ifs_mbb_ack_disable = 2;
	rnh_mc_comp_ifstate_nh_ack(s2, 1);
	KT_EXPECT_TRUE(linked_of(s2) == x);
	rts_ifs_mbb_ack_disable = 0;
	rnh_mc_comp_ifstate_nh_ack(s2, 1);
	// a new standby: x is gone by now, so s3 may well sit in its memory
	struct rnh_t *s3 = linked_of(s2);
	KT_ASSERT_TRUE(s3 != nullptr && s3 != s2);
	KT_EXPECT_EQ(state_of(s2), MCC_ACTIVE | MCC_CHANGE_UNDER_WAY);
	KT_EXPECT_EQ(state_of(s3), MCC_STANDBY | MCC_ACK_EXPECTED);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 3u);   // s2 and s3: x went

	// The indirect's delete during the replacement: both records go.
	uint32_t s3i = s3->rnh_index;
	KT_ASSERT_EQ(indr_delete(m.f.so, indr), 0);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == nullptr);
	KT_EXPECT_TRUE(nh_at(s3i) == nullptr || nh_at(s3i)->rnh_type != RNH_COMPOSITE);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 1u);
	soclose(m.f.so);
}

// The parts a composite keeps: container members and members on
// PIM-encapsulation units make the local replication list; the child count
// is 2 with the multicast extension and none without; the MTU is the
// resolved member's family's; a paired list is walked pair by pair.
KTEST(McComp, ProcessingMtuAndPairedWalk)
{
	mfix m = mc_setup();
	uint32_t ab[] = {m.f.a, m.f.b};
	platform_has_mcast_ext = 1;
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, ab, 2), 0);
	platform_has_mcast_ext = 0;
	struct rnh_t *x = fwd_of(last_mc_indirect());
	KT_EXPECT_EQ(rnh_mc_comp_of(x)->child_count, 2u);
	KT_EXPECT_TRUE(rnh_mc_comp_of(x)->local_list == nullptr);
	nh_at(m.f.b)->rnh_iff->iff_mtu = 1400;
	KT_EXPECT_EQ(rnh_mc_comp_minmtu(x), 1400u);
	KT_EXPECT_EQ(rnh_mc_comp_minmtu(nh_at(m.f.a)), 0u);

	// A member made a container: the next composite replicates to it
	// locally.
	uint8_t kind = nh_at(m.c)->rnh_type;
	nh_at(m.c)->rnh_type = RNH_CONTAINER;
	uint32_t ac[] = {m.f.a, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, ac, 2), 0);
	struct rnh_t *y = fwd_of(last_mc_indirect());
	nh_at(m.c)->rnh_type = kind;
	const struct mc_local_list *ll = rnh_mc_comp_of(y)->local_list;
	KT_ASSERT_TRUE(ll != nullptr);
	KT_EXPECT_EQ(ll->count, 1u);
	KT_EXPECT_EQ(ll->ids[0], m.c);
	KT_EXPECT_EQ(rnh_mc_comp_of(y)->child_count, 0u);

	// A paired list {a, b | c, indirect}: the first pair walks a, the
	// second the indirect next hop paired with b.
	uint32_t indr = last_mc_indirect();
	struct rnh_comp_block pl = {nullptr, 4};
	uint32_t ids[4] = {m.f.a, m.f.b, m.c, indr};
	pl.elems = ids;
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(x);
	struct rnh_comp_block *saved = b->rnh_comp_nh_list;
	b->rnh_comp_nh_list = &pl;
	struct seen {
		uint32_t n, ids[4];
	} w = {};
	auto record = [](struct rnh_t *nh, void *a) {
		auto *s = static_cast<struct seen *>(a);
		s->ids[s->n++] = nh->rnh_index;
		return 0;
	};
	KT_EXPECT_EQ(rnh_mc_comp_paired_list_traversal(x, record, &w), 0);
	KT_ASSERT_EQ(w.n, 2u);
	KT_EXPECT_EQ(w.ids[0], m.f.a);
	KT_EXPECT_EQ(w.ids[1], indr);
	ids[2] = 0xFFFF0u;   // a paired entry that does not exist
	w.n = 0;
	KT_EXPECT_EQ(rnh_mc_comp_paired_list_traversal(x, record, &w), ENOENT);
	KT_EXPECT_EQ(w.n, 0u);
	b->rnh_comp_nh_list = saved;
	soclose(m.f.so);
}

// On a replica the master's choices arrive as requests: a standby marked
// deactivated is made unlinked and out of the index (state 0x110); an add
// at an index that holds a multicast composite returns that one; pointing
// an indirect next hop at a linked standby makes it the active record and
// its partner a deactivated standby.
KTEST(McComp, ReplicaFollowsTheMastersRecords)
{
	mfix m = mc_setup();
	uint32_t ab[] = {m.f.a, m.f.b};
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	auto request = [&](uint32_t index, uint32_t kflags, uint32_t linked, struct rnh_t **out) {
		struct rnh_msg_item items[3] = {{NHC_ITEM_FUNC, 0, NHC_FUNC_MCAST, 0, nullptr},
			{NHC_ITEM_NH_LIST, 8, 0, 2, ab}, {NHC_ITEM_LINKED, 0, linked, 0, nullptr}};
		struct rnh_msg msg = {0, RNH_MSGF_REPL, (uint8_t)(linked != 0 ? 3 : 2), items};
		struct rnh_req_t req = {};
		req.rnh_req_op = RNH_OP_ADD;
		req.rnh_req_type = RNH_COMPOSITE;
		req.rnh_req_index = index;
		req.rnh_req_af = AF_INET;
		req.rnh_req_ifl_index = m.f.ifl;
		req.rnh_req_kflags = kflags;
		req.rnh_req_adder = 1;
		req.rnh_req_msg = &msg;
		req.rnh_req_result = out;
		*out = nullptr;
		return rnh_comp_request(&req, nullptr);
	};
	struct rnh_t *d = nullptr, *x = nullptr, *again = nullptr, *s = nullptr;
	KT_ASSERT_EQ(request(0x1F100, MCC_KF_STANDBY | MCC_KF_DEACTIVATED, 0, &d), 0);
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(state_of(d), MCC_STANDBY | MCC_DEACTIVATED);
	KT_EXPECT_TRUE(linked_of(d) == nullptr);
	KT_EXPECT_TRUE(mc_lookup(ab, 2) == nullptr);

	KT_ASSERT_EQ(request(0x1F101, 0, 0, &x), 0);
	KT_EXPECT_EQ(state_of(x), MCC_ACTIVE);
	KT_EXPECT_TRUE(mc_lookup(ab, 2) == x);
	KT_ASSERT_EQ(request(0x1F101, 0, 0, &again), 0);
	KT_EXPECT_TRUE(again == x);
	// The master made another one of the list: it takes the index over.
	struct rnh_t *y = nullptr;
	KT_ASSERT_EQ(request(0x1F103, 0, 0, &y), 0);
	KT_EXPECT_TRUE(y != x && mc_lookup(ab, 2) == y);

	KT_ASSERT_EQ(request(0x1F102, MCC_KF_STANDBY, x->rnh_index, &s), 0);
	KT_EXPECT_EQ(state_of(s), MCC_STANDBY);
	KT_EXPECT_TRUE(linked_of(s) == x && linked_of(x) == s);
	rnh_mc_comp_set_active(s, nh_at(m.f.a));
	KT_EXPECT_EQ(state_of(s), MCC_ACTIVE);
	KT_EXPECT_TRUE((s->rnh_kflags & MCC_KF_STANDBY) == 0);
	KT_EXPECT_EQ(state_of(x), MCC_STANDBY | MCC_DEACTIVATED);
	KT_EXPECT_TRUE((x->rnh_kflags & MCC_KF_DEACTIVATED) != 0);
	KT_EXPECT_TRUE(linked_of(s) == nullptr && linked_of(x) == nullptr);
	// The switched-in standby takes the list from y as well.
	KT_EXPECT_TRUE(mc_lookup(ab, 2) == s);
	rnh_mc_comp_set_active(s, nullptr);

	// The master's deletes of the unheld records are taken (a replica
	// parks what it releases until the master's own delete).
	struct rnh_t *all[] = {d, x, y, s};
	for (struct rnh_t *nh : all) {
		struct rnh_t *out = nullptr;
		struct rnh_req_t del = {};
		del.rnh_req_op = RNH_OP_DELETE;
		del.rnh_req_result = &out;
		KT_EXPECT_EQ(rnh_comp_request(&del, nh), 0);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	soclose(m.f.so);
}

// What starts a replacement: the multicast next hops' change by index, a
// derived update on the master, and on a replica the pending list, which
// is drained (and the replacement started) once the replica is master.
KTEST(McComp, ChangesStartFromTheMulticastAndDerivedPaths)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	uint32_t indr = last_mc_indirect();
	struct rnh_t *x = fwd_of(indr);

	mnh_change(x->rnh_index);
	struct rnh_t *s1 = linked_of(x);
	KT_ASSERT_TRUE(s1 != nullptr);
	rnh_mc_comp_ifstate_nh_ack(s1, 0);
	rnh_mc_comp_ifstate_nh_ack(s1, 1);
	KT_ASSERT_TRUE(fwd_of(indr) == s1);
	KT_EXPECT_EQ(state_of(s1), MCC_ACTIVE);

	KT_EXPECT_EQ(rnh_comp_update_derived_nhs(s1, 0), 0);
	struct rnh_t *s2 = linked_of(s1);
	KT_ASSERT_TRUE(s2 != nullptr);
	rnh_mc_comp_ifstate_nh_ack(s2, 0);
	rnh_mc_comp_ifstate_nh_ack(s2, 1);
	KT_ASSERT_TRUE(fwd_of(indr) == s2);

	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 0;
	KT_EXPECT_EQ(rnh_comp_update_derived_nhs(s2, 0), 0);
	KT_EXPECT_TRUE((s2->rnh_kflags & RNHKF_COMP_PENDING) != 0);
	KT_EXPECT_TRUE(linked_of(s2) == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	rnh_comp_drain_pending_list();
	KT_EXPECT_TRUE((s2->rnh_kflags & RNHKF_COMP_PENDING) == 0);
	KT_EXPECT_TRUE(linked_of(s2) != nullptr);
	KT_EXPECT_EQ(state_of(s2), MCC_ACTIVE | MCC_CHANGE_UNDER_WAY);

	KT_ASSERT_EQ(indr_delete(m.f.so, indr), 0);
	KT_EXPECT_TRUE(mc_lookup(abc, 3) == nullptr);
	KT_EXPECT_EQ(nh_at(m.f.a)->rnh_refcnt, 1u);
	soclose(m.f.so);
}

// The standby is asked for with the active's own parts: its components,
// filter and the hash key of its bundle balancing.
KTEST(McComp, TheStandbyTakesTheActivesParts)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	struct rnh_t *x = fwd_of(last_mc_indirect());
	struct rnh_comp_base *b = rnh_comp_get_variable_loc_start(x);
	KT_ASSERT_TRUE(b->rnh_comp_mc_lag_hkey == nullptr);
	b->rnh_comp_mc_lag_hkey = static_cast<uint32_t *>(malloc(sizeof(uint32_t), M_RTNEXTHOP, M_WAITOK));
	*b->rnh_comp_mc_lag_hkey = 0x5eed;

	rnh_mc_comp_change(x);
	struct rnh_t *s = linked_of(x);
	KT_ASSERT_TRUE(s != nullptr && s != x);
	KT_EXPECT_EQ(rnh_comp_get_func(s), NHC_FUNC_MCAST);
	KT_EXPECT_EQ(rnh_comp_get_nh_list(s)->count, 3u);
	const uint32_t *hk = rnh_comp_get_variable_loc_start(s)->rnh_comp_mc_lag_hkey;
	KT_ASSERT_TRUE(hk != nullptr);
	KT_EXPECT_EQ(*hk, 0x5eedu);
	// Each record's message names the other, as the backup's standby
	// request needs.
	struct rnh_t *pair[][2] = {{s, x}, {x, s}};
	for (auto &pr : pair) {
		rnhc_msg_rec msg = {};
		struct mbuf *chain = nullptr;
		KT_ASSERT_EQ(rnh_comp_prep_rtsock(RTM_ADD, pr[0], &msg, &chain), 0);
		const rts_msg_info_rec *li = ktnh::item(&msg, NHC_ITEM_LINKED);
		KT_ASSERT_TRUE(li != nullptr);
		KT_EXPECT_EQ(li->u.nh_comp_linked_nh_id_idl.linked_nh_id.index, pr[1]->rnh_index);
		m_freem(chain);
	}
	soclose(m.f.so);
}

// A next hop's information block (the ifstate trace body) is sized by its
// kind: an indirect next hop's adds its version id, a multicast
// composite's its component indexes and their count; a unicast next
// hop's is the common block.
KTEST(McComp, InformationBlocksBySize)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	struct rnh_t *indr = nh_at(last_mc_indirect());
	struct rnh_t *x = rnhindr_get_fwdnh(indr);
	auto *b = static_cast<struct rts_rnh_info_members *>(malloc(sizeof(struct rts_rnh_info_members), M_TEMP,
	    M_WAITOK | M_ZERO));
	auto *xi = static_cast<struct rts_ifstate *>(x->rnh_ifstate);
	KT_ASSERT_EQ(rts_ifstate_info(xi, nullptr), 576);
	KT_ASSERT_EQ(rts_ifstate_info(xi, b), 576);
	KT_EXPECT_EQ(b->base.kind, RNH_COMPOSITE);
	KT_EXPECT_EQ(b->base.index, x->rnh_index);
	KT_EXPECT_EQ(b->count, 3u);
	for (uint32_t i = 0; i < 3; i++)
		KT_EXPECT_EQ(b->members[i], abc[i]);
	KT_EXPECT_EQ(b->members[3], 0u);
	// The block is packed: a reader's buffer at an odd address gets the
	// same members.
	auto *raw = static_cast<uint8_t *>(malloc(sizeof(struct rts_rnh_info_members) + 1, M_TEMP, M_WAITOK | M_ZERO));
	auto *ub = reinterpret_cast<struct rts_rnh_info_members *>(raw + 1);
	KT_ASSERT_EQ(rts_ifstate_info(xi, ub), 576);
	// Read by value: the checks take references, which want alignment.
	uint32_t got[4], count = ub->count;
	for (uint32_t i = 0; i < 4; i++)
		got[i] = ub->members[i];
	free(raw, M_TEMP);
	KT_EXPECT_EQ(count, 3u);
	for (uint32_t i = 0; i < 3; i++)
		KT_EXPECT_EQ(got[i], abc[i]);
	KT_EXPECT_EQ(got[3], 0u);

	auto *ii = static_cast<struct rts_ifstate *>(indr->rnh_ifstate);
	KT_ASSERT_EQ(rts_ifstate_info(ii, nullptr), 64);
	KT_ASSERT_EQ(rts_ifstate_info(ii, b), 64);
	const uint32_t *v = get_version_id_from_rnh(indr);
	KT_EXPECT_EQ(reinterpret_cast<struct rts_rnh_info_indr *>(b)->version, v != nullptr ? *v : 0u);
	KT_EXPECT_EQ(b->base.kind, RNH_INDR);

	KT_EXPECT_EQ(rts_ifstate_info(static_cast<struct rts_ifstate *>(nh_at(m.f.a)->rnh_ifstate), nullptr), 60);
	free(b, M_TEMP);
	soclose(m.f.so);
}

namespace {
struct fab_mc_grp *platform_group;

// A reader from now on (everything before it is read): its client, null
// when it could not be made.
struct rts_ifstate_client *reader(struct socket **so)
{
	*so = kt_rts_socket();
	if (kt_rts_setopt32(*so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || kt_rts_setflags(*so, 0xff) != 0)
		return nullptr;
	return sotortcb(*so)->rtcb_client;
}
void *group_of(struct rnh_t *) { return platform_group; }
} // namespace

// A composite waits for the fabric group the platform's token table keeps
// for it (a pending change of it goes first), and for nothing of the kind
// without that method.
KTEST(CompNhDepend, ThePlatformsFabricGroupGoesFirst)
{
	fixture f = setup();
	uint32_t ab[] = {f.a, f.b};
	struct rnh_t *c = nullptr;
	KT_ASSERT_EQ(kernel_comp_add(f.ifl, 0, NHC_FUNC_PLATFORM1, ab, 2, nullptr, 0, &c), 0);
	uint16_t m[] = {1, 2}, m2[] = {1, 3};
	struct fab_mc_grp_req r = {40, FMGRP_F_BY_MEMBERS, m, 2};
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&r, &platform_group), 0);
	KT_ASSERT_TRUE(platform_group->fmg_ifstate != nullptr);
	struct socket *so = nullptr;
	struct rts_ifstate_client *cl = reader(&so);
	KT_ASSERT_TRUE(cl != nullptr);
	cl->rts_ifcl_interest |= 1ull << IFS_TYPE_FMGRP;
	const struct rts_ifstate_methods *nm = rts_ifstate_type_methods(IFS_TYPE_NEXTHOP);
	auto **field = reinterpret_cast<struct rts_ifstate **>(&c->rnh_ifstate);
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	r = {40, FMGRP_F_BY_MEMBERS, m2, 2};
	struct fab_mc_grp *g = nullptr;
	KT_ASSERT_EQ(fab_mc_grp_mproc_change_req(&r, &g), 0);
	KT_ASSERT_TRUE(g == platform_group);

	const struct hw_token_procs_t *saved = hw_token_procs;
	static struct hw_token_procs_t t;
	bzero(&t, sizeof(t));
	hw_token_procs = &t;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	t.fabric_mc_grp_get = group_of;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == static_cast<struct rts_ifstate *>(platform_group->fmg_ifstate));
	hw_token_procs = saved;
	soclose(so);
	soclose(f.so);
}

// A multicast composite being replaced or activated waits for the add of the
// other record of its pair; once the pair is undone, for nothing of the kind.
KTEST(CompNhDepend, AMulticastCompositeWaitsForTheOtherRecordOfItsPair)
{
	mfix m = mc_setup();
	uint32_t abc[] = {m.f.a, m.f.b, m.c};
	KT_ASSERT_EQ(indr_add(m.f.so, m.f.ifl, abc, 3), 0);
	struct rnh_t *x = fwd_of(last_mc_indirect());
	struct socket *so = nullptr;
	struct rts_ifstate_client *cl = reader(&so);
	KT_ASSERT_TRUE(cl != nullptr);
	// The other record stands on a record made after the reader, whose
	// add is still to read.
	cl->rts_ifcl_interest |= 1ull << IFS_TYPE_FMGRP;
	uint16_t gm[] = {1, 2};
	struct fab_mc_grp_req gr = {41, FMGRP_F_BY_MEMBERS, gm, 2};
	struct fab_mc_grp *g = nullptr;
	KT_ASSERT_EQ(fab_mc_grp_mproc_add_req(&gr, &g), 0);
	auto *pending = static_cast<struct rts_ifstate *>(g->fmg_ifstate);
	KT_ASSERT_TRUE(pending != nullptr && (rts_ifstate_ops(pending, cl) & 1) != 0);
	static struct rnh_t other;
	other.rnh_ifstate = pending;
	other.rnh_index = 77;
	const struct rts_ifstate_methods *nm = rts_ifstate_type_methods(IFS_TYPE_NEXTHOP);
	auto **field = reinterpret_cast<struct rts_ifstate **>(&x->rnh_ifstate);
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	struct rnh_mc_comp_part *mc = rnh_mc_comp_of(x);
	uint16_t state = mc->state;
	mc->linked = &other;
	const uint16_t states[] = {MCC_ACTIVE, MCC_CHANGE_UNDER_WAY, MCC_ACTIVATING};
	for (uint16_t st : states) {
		mc->state = st;
		KT_EXPECT_TRUE(nm->get_parent(cl, field) == pending);
	}
	mc->state = MCC_STANDBY | MCC_DEACTIVATED;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	mc->state = state;
	mc->linked = nullptr;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	soclose(so);
	soclose(m.f.so);
}

// A unicast next hop on a unit of the virtual device type 163 waits for the
// family of its second unit; on another device the second unit is not
// waited for.
KTEST(NhDepend, AUnicastNextHopOverTheVirtualDeviceWaitsForItsSecondUnitsFamily)
{
	fixture f = setup();
	struct rnh_t *a = nh_at(f.a);
	struct socket *so = nullptr;
	struct rts_ifstate_client *cl = reader(&so);
	KT_ASSERT_TRUE(cl != nullptr);
	// The second unit comes after the reader: its adds are still to read.
	struct ifd_t *d = iftest::new_ifd("ge-0/0/1", 0, 0);
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	KT_ASSERT_EQ(ifl_attach(d, l, 0, 0), 0);
	struct iff_t *sf = iftest::new_iff(2);
	nhfamily::install(sf);
	KT_ASSERT_EQ(iff_attach(l, sf), 0);
	const struct rts_ifstate_methods *nm = rts_ifstate_type_methods(IFS_TYPE_NEXTHOP);
	auto **field = reinterpret_cast<struct rts_ifstate **>(&a->rnh_ifstate);
	a->rnh_sec_ifl_index = l->ifl_index;
	KT_EXPECT_TRUE(nm->get_parent(cl, field) == nullptr);
	struct ifd_t *own = a->rnh_iff->iff_ifl->ifl_dev;
	uint16_t pt = own->ifd_media.ifm_porttype;
	own->ifd_media.ifm_porttype = 163;
	struct rts_ifstate *p = nm->get_parent(cl, field);
	KT_EXPECT_TRUE(p != nullptr && (p == sf->iff_ifstate || p == l->ifl_ifstate || p == d->ifd_ifstate));
	own->ifd_media.ifm_porttype = pt;
	a->rnh_sec_ifl_index = 0;
	soclose(so);
	soclose(f.so);
}
