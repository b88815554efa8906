// A route's ifstate record keeps its acknowledgement mask and sub-structure
// list in a side record only while they hold something: taken when the route
// is queued for acknowledging engines or given a delayed unreference, given
// back at the last acknowledgement. A take that fails refuses the daemon's
// add or change with ENOBUFS and leaves the table, the engines and the
// readers as they were. Other records short of memory are left unmade.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netrtsock/rt/rtsock_rt.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_acks.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace {

constexpr uint32_t NET10_1 = 0x0a010000, NET10_2 = 0x0a020000, NET10_3 = 0x0a030000;

kta::standin engines[2];

uint32_t setup_unit(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	return nhfamily::test_unit("ge-0/0/0");
}

// Two acknowledging stand-in engines in place of the peer manager's.
void open_engines(void)
{
	mtx_lock(&Giant);
	for (uint32_t t = 1; t < 4; t++) {
		client_methods[t] = nullptr;
		rts_ifstate_client_type_register(t, &kta::peer_client_methods);
	}
	for (int i = 0; i < 2; i++)
		(void)kta::peer_open(&engines[i], 10, (uint32_t)i);
	mtx_unlock(&Giant);
}

void close_engines(void)
{
	mtx_lock(&Giant);
	for (auto &e : engines)
		kta::peer_close(&e);
	mtx_unlock(&Giant);
}

// Records each engine takes now.
int engines_take(void)
{
	mtx_lock(&Giant);
	int n = 0;
	for (auto &e : engines)
		n += kta::proxy(&e);
	mtx_unlock(&Giant);
	return n;
}

// Engines take everything and acknowledge until their proposals stand
// after all of it.
void engines_ack(void)
{
	mtx_lock(&Giant);
	for (int round = 0; round < 3; round++) {
		for (auto &e : engines) {
			kta::proxy(&e);
			if (e.peer.pfe_commit_proposal_ifstate->rts_ifs_prev != nullptr)
				kta::ack(&e);
		}
		kta::run_ticks(hz / 5);
	}
	mtx_unlock(&Giant);
}

int send_route(struct socket *so, uint8_t op, uint32_t a, uint32_t ifl, const uint8_t *gw)
{
	ktrt::req r;
	ktrt::req_init(&r, op, a, 16, ifl, gw);
	return ktrt::send(so, &r);
}

struct rtentry *route_of(uint32_t a)
{
	struct rtb *t = rt_table_get(2, 0);
	uint8_t p[4] = { (uint8_t)(a >> 24), (uint8_t)(a >> 16), (uint8_t)(a >> 8), (uint8_t)a };
	return t->rtb_ops->rn_find(t, 16, p, 0, 0, 0, 0);
}

struct rts_ifstate *record_of(uint32_t a)
{
	struct rtentry *rt = route_of(a);
	return rt != nullptr ? static_cast<struct rts_ifstate *>(rt->rt_ifstate) : nullptr;
}

bool owes(struct rts_ifstate *ifs, const kta::standin &e)
{
	union rts_client_mask *m = rts_ifstate_ack_mask(ifs);
	return m != nullptr && ifs_mask_test(IFS_TYPE_ROUTE, m, e.peer.pfe_ifclient->rts_ifcl_num);
}

// Messages a daemon reading the ifstate stream is handed now.
int drain(struct socket *reader)
{
	static uint8_t buf[4096];
	int n = 0;
	while (kt_rts_read(reader, buf, sizeof(buf)) > 0)
		n++;
	return n;
}

struct socket *ifstate_reader(void)
{
	struct socket *so = kt_rts_socket();
	(void)kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE);
	(void)kt_rts_setflags(so, 1ull << 6 | 1ull << 7);
	return so;
}

} // namespace

KTEST(RtSideRecord, TheAckMaskComesWithTheEnginesQueueingAndGoesWithTheirAcks)
{
	uint32_t ifl = setup_unit();
	open_engines();
	struct socket *so = kt_rts_socket();
	// The next hops are made and held by the engines: later routes cost
	// their own records alone.
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, ifl, ktnh::GW1), 0);
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_3, ifl, ktnh::GW2), 0);
	engines_ack();
	const uint64_t before = malloc_type_inuse(M_IFSTATE);

	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_2, ifl, ktnh::GW1), 0);
	struct rts_ifstate *ifs = record_of(NET10_2);
	KT_ASSERT_TRUE(ifs != nullptr);
	KT_EXPECT_TRUE(ifs->rts_ifs_own.get() != nullptr);
	for (auto &e : engines)
		KT_EXPECT_TRUE(owes(ifs, e));
	KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE) - before, 64u + 32u);
	engines_ack();
	KT_EXPECT_TRUE(ifs->rts_ifs_own.get() == nullptr);
	KT_EXPECT_TRUE(rts_ifstate_ack_mask(ifs) == nullptr);
	KT_EXPECT_TRUE(rts_substruct_list(ifs) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE) - before, 64u);

	// A change to another next hop: the record moves to the new route
	// object and holds the old next hop on its list until the engines
	// have read the change; both parts go with the acknowledgements.
	KT_ASSERT_EQ(send_route(so, RTM_CHANGE, NET10_2, ifl, ktnh::GW2), 0);
	KT_ASSERT_TRUE(record_of(NET10_2) == ifs);
	KT_ASSERT_TRUE(rts_substruct_list(ifs) != nullptr);
	KT_EXPECT_TRUE(rts_substruct_list(ifs)->first != nullptr);
	for (auto &e : engines)
		KT_EXPECT_TRUE(owes(ifs, e));
	engines_ack();
	KT_EXPECT_TRUE(ifs->rts_ifs_own.get() == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE) - before, 64u);

	// The delete's identity sits aside until the engines have read it;
	// then every byte of the route's is back.
	KT_ASSERT_EQ(send_route(so, RTM_DELETE, NET10_2, ifl, ktnh::GW2), 0);
	KT_EXPECT_TRUE(route_of(NET10_2) == nullptr);
	engines_ack();
	KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE), before);
	soclose(so);
	close_engines();
}

// Allocation failure at each of a daemon's add and change: either the
// request is refused with ENOBUFS and nothing of it is left (the table,
// the bytes, what an engine or an ifstate reader is handed), or it stands
// and each engine takes it and owes its acknowledgement.
KTEST(RtSideRecord, AFailedTakeRefusesTheRequestAndLeavesEveryPeerAsItWas)
{
	uint32_t ifl = setup_unit();
	open_engines();
	struct socket *so = kt_rts_socket();
	struct socket *reader = ifstate_reader();
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_1, ifl, ktnh::GW1), 0);
	KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_3, ifl, ktnh::GW2), 0);
	engines_ack();
	drain(reader);
	struct nh_case {
		uint8_t op;
		const uint8_t *gw;
	};
	const nh_case cases[] = { { RTM_ADD, ktnh::GW1 }, { RTM_CHANGE, ktnh::GW2 } };
	for (const nh_case &c : cases) {
		int refused = 0, held = 0;
		for (int after = 0; after < 4; after++) {
			if (c.op == RTM_CHANGE) {
				// the route to change, as every peer has it
				if (route_of(NET10_2) == nullptr)
					KT_ASSERT_EQ(send_route(so, RTM_ADD, NET10_2, ifl, ktnh::GW1), 0);
				engines_ack();
				drain(reader);
			}
			struct rtentry *was = route_of(NET10_2);
			struct rnh_t *was_nh = was != nullptr ? was->rt_nh : nullptr;
			const uint64_t bytes = malloc_type_inuse(M_IFSTATE);
			const uint32_t records = rtsock_ifstates_count;
			const uint32_t owned = rts_ifs_stats.owned, orphans = rts_ifs_stats.orphans;
			rts_ifstate_alloc_fail_after = after;
			int e = send_route(so, c.op, NET10_2, ifl, c.gw);
			rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
			if (e != 0) {
				KT_EXPECT_EQ(e, ENOBUFS);
				KT_EXPECT_TRUE(route_of(NET10_2) == was);
				if (was != nullptr)
					KT_EXPECT_TRUE(was->rt_nh == was_nh);
				KT_EXPECT_EQ(malloc_type_inuse(M_IFSTATE), bytes);
				KT_EXPECT_EQ(rtsock_ifstates_count, records);
				KT_EXPECT_EQ(rts_ifs_stats.owned, owned);
				KT_EXPECT_EQ(rts_ifs_stats.orphans, orphans);
				KT_EXPECT_EQ(engines_take(), 0);
				KT_EXPECT_EQ(drain(reader), 0);
				refused++;
			} else {
				struct rts_ifstate *ifs = record_of(NET10_2);
				KT_ASSERT_TRUE(ifs != nullptr);
				for (auto &eng : engines)
					KT_EXPECT_TRUE(owes(ifs, eng));
				KT_EXPECT_GT(engines_take(), 0);
				KT_EXPECT_GT(drain(reader), 0);
				held++;
			}
			// back to no such route for the next add
			if (c.op == RTM_ADD && route_of(NET10_2) != nullptr) {
				KT_ASSERT_EQ(send_route(so, RTM_DELETE, NET10_2, ifl, ktnh::GW1), 0);
				engines_ack();
				drain(reader);
			}
			if (c.op == RTM_CHANGE && route_of(NET10_2) != nullptr && route_of(NET10_2)->rt_nh != was_nh) {
				KT_ASSERT_EQ(send_route(so, RTM_CHANGE, NET10_2, ifl, ktnh::GW1), 0);
				engines_ack();
				drain(reader);
			}
		}
		KT_EXPECT_GT(refused, 0);
		KT_EXPECT_GT(held, 0);
	}
	soclose(reader);
	soclose(so);
	close_engines();
}

// A daemon's resolve route changed into a plain one: where the engines'
// record refuses the change, the resolve route stands as it was, still its
// owner's (its resolver knows it), so the owner's close takes it away.
KTEST(RtSideRecord, ARefusedChangeOfAResolveRouteLeavesItItsOwners)
{
	uint32_t ifl = setup_unit();
	open_engines();
	int refused = 0, held = 0;
	for (int after = 0; after < 4; after++) {
		struct socket *so = kt_rts_socket(2);   // a resolver is of the route's family
		ktrt::req r;
		ktrt::req_resolve_init(&r, RTM_ADD, NET10_2, 16, ifl);
		KT_ASSERT_EQ(ktrt::send(so, &r), 0);
		engines_ack();
		struct rtentry *was = route_of(NET10_2);
		KT_ASSERT_TRUE(was != nullptr && was->rt_nh->rnh_type == RNH_RESOLVE);
		rts_ifstate_alloc_fail_after = after;
		int e = send_route(so, RTM_CHANGE, NET10_2, ifl, ktnh::GW1);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		struct rtentry *now = route_of(NET10_2);
		KT_ASSERT_TRUE(now != nullptr);
		int owned = 0;
		rtcb_route_t *rr;
		LIST_FOREACH(rr, &sotortcb(so)->rtcb_routes, rr_link)
			owned += rr->rr_route == now;
		if (e != 0) {
			KT_EXPECT_EQ(e, ENOBUFS);
			KT_EXPECT_TRUE(now == was && now->rt_nh->rnh_type == RNH_RESOLVE);
			KT_EXPECT_EQ(owned, 1);
			refused++;
		} else {
			// a plain route is no socket's to take at its close
			KT_EXPECT_EQ(now->rt_nh->rnh_type, RNH_UNICAST);
			KT_EXPECT_EQ(send_route(so, RTM_DELETE, NET10_2, ifl, ktnh::GW1), 0);
			held++;
		}
		soclose(so);
		KT_EXPECT_TRUE(route_of(NET10_2) == nullptr);
		engines_ack();
	}
	KT_EXPECT_GT(refused, 0);
	KT_EXPECT_GT(held, 0);
	close_engines();
}

// An object whose record's acknowledgement mask cannot be had gets no
// record: chained without it, the engines' queueing set their bits through
// a null mask. Whichever allocation fails, the object is either recorded
// whole (the engines owe it) or not at all.
KTEST(IfstateNoMemory, ARecordWithoutItsAckMaskIsNeverChained)
{
	(void)setup_unit();
	open_engines();
	KT_ASSERT_TRUE(rts_ifstate_type_methods(IFS_TYPE_STP) != nullptr);
	mtx_lock(&Giant);
	for (auto &e : engines)
		KT_ASSERT_EQ(rts_ifstate_set_interesting(e.peer.pfe_ifclient, 0, 1u << (IFS_TYPE_STP - 32)), 0);
	mtx_unlock(&Giant);
	int none = 0, whole = 0;
	for (int after = 0; after < 16 && whole == 0; after++) {
		struct stp_forw_state s = {};
		s.stp_index = 7;
		const uint32_t records = rtsock_ifstates_count;
		rts_ifstate_alloc_fail_after = after;
		mtx_lock(&Giant);
		rts_stp_ifstate_attach(&s);
		mtx_unlock(&Giant);
		rts_ifstate_alloc_fail_after = RTS_IFSTATE_ALLOC_NEVER_FAILS;
		if (s.ifstate == nullptr) {
			KT_EXPECT_EQ(rtsock_ifstates_count, records);
			none++;
			continue;
		}
		union rts_client_mask *m = rts_ifstate_ack_mask(s.ifstate);
		KT_ASSERT_TRUE(m != nullptr);
		for (auto &e : engines)
			KT_EXPECT_TRUE(ifs_mask_test(IFS_TYPE_STP, m, e.peer.pfe_ifclient->rts_ifcl_num));
		whole++;
		mtx_lock(&Giant);
		rts_stp_ifstate_detach(&s);
		mtx_unlock(&Giant);
		engines_ack();
	}
	KT_EXPECT_GT(none, 0);
	KT_EXPECT_GT(whole, 0);
	close_engines();
}
