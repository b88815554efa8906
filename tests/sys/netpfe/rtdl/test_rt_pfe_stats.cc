// Next-hop statistics requests to engines in listener slots: the request
// is cut into fragments for the engines that hold the next hops, the
// replies add up over fragments and engines, the last one ends the request,
// and a reply that would write past the request's array, names a fragment
// the request never sent, or comes from an engine that owes nothing
// changes nothing.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/nh_stats_rig.h"

namespace {

using nhsr::entry;

constexpr uint32_t BASE = 5000;
struct rnh_t nhs[120];

// n next hops from BASE, held by the engines given; their indexes.
uint32_t *held_by(uint32_t n, struct pfe_peer_t *p, struct pfe_peer_t *q = nullptr)
{
	static uint32_t idx[120];
	for (uint32_t i = 0; i < n; i++) {
		nhsr::make_nh(&nhs[i], BASE + i);
		nhsr::hold(p, &nhs[i]);
		if (q != nullptr)
			nhsr::hold(q, &nhs[i]);
		idx[i] = BASE + i;
	}
	return idx;
}

} // namespace

KTEST(RtPfeNhStats, DetailForAHundredNextHopsGoesAsFragmentsOf58And42)
{
	nhsr::start();
	struct pfe_peer_t *p = nhsr::engine(1), *q = nhsr::engine(2);
	uint32_t *idx = held_by(100, p, q);
	KT_ASSERT_EQ(rt_pfe_nh_stats_per_frag(1), 58u);
	KT_ASSERT_EQ(nhsr::ask(100, idx, RT_PFE_NH_STATS_DETAIL), 0);
	nhsr::sent_log &l = nhsr::log_of();
	KT_ASSERT_EQ(l.n, 4);   // two fragments to each engine
	for (int i = 0; i < l.n; i++) {
		const nhsr::sent &s = l.s[i];
		KT_EXPECT_EQ(s.n, s.seq == 1 ? 58 : 42);
		KT_EXPECT_EQ(s.first, s.seq == 1 ? BASE : BASE + 58);
		KT_EXPECT_EQ(s.flags, 0);   // per next hop, no clear
		KT_EXPECT_EQ(s.id, l.s[0].id);
	}
	struct rt_pfe_nh_stats_req *r = rt_pfe_nh_stats_req_get(l.s[0].id);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->nfrags, 2);
	KT_EXPECT_EQ(r->count, 100);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhStats, TotalsOnlyAndClearGoInTheFlags)
{
	nhsr::start();
	struct pfe_peer_t *p = nhsr::engine(1);
	uint32_t *idx = held_by(3, p);
	KT_ASSERT_EQ(nhsr::ask(3, idx, 0, RT_PFE_NH_STATS_OP_CLEAR), 0);
	nhsr::sent_log &l = nhsr::log_of();
	KT_ASSERT_EQ(l.n, 1);
	KT_EXPECT_EQ(l.s[0].n, 3);
	KT_EXPECT_EQ(l.s[0].flags, 0x1 | 0x2);
	KT_EXPECT_EQ(l.s[0].seq, 1u);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhStats, RequestsTheEnginesCannotAnswerAlikeAreRefused)
{
	nhsr::start();
	struct pfe_peer_t *p = nhsr::engine(1), *q = nhsr::engine(2);
	uint32_t *idx = held_by(3, p, q);
	// The third next hop only at one engine: another set would answer.
	struct rnh_t lone;
	nhsr::make_nh(&lone, BASE + 50);
	nhsr::hold(p, &lone);
	uint32_t mixed[3] = {idx[0], idx[1], BASE + 50};
	KT_EXPECT_EQ(nhsr::ask(3, mixed, 0), ENOMEM);
	// One that is gone.
	uint32_t gone[2] = {idx[0], BASE + 77};
	KT_EXPECT_EQ(nhsr::ask(2, gone, 0), ENOENT);
	// A first next hop that is neither unicast nor indirect.
	struct rnh_t comp;
	nhsr::make_nh(&comp, BASE + 60, RNH_COMPOSITE);
	nhsr::hold(p, &comp);
	nhsr::hold(q, &comp);
	uint32_t c[1] = {BASE + 60};
	KT_EXPECT_EQ(nhsr::ask(1, c, 0), EINVAL);
	// Outside a routing-socket request.
	KT_EXPECT_EQ(rt_pfe_nh_get_stats(nullptr, 1, 1, &nhs[0], idx, 0, 0, 0, 4), EINVAL);
	KT_EXPECT_EQ(rt_pfe_nh_get_stats(nullptr, 1, 1, nullptr, idx, 0, 0, 0, 4), ENOENT);
	// Nothing was sent, nothing is outstanding.
	KT_EXPECT_EQ(nhsr::log_of().n, 0);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhStats, RepliesSumOverFragmentsAndEnginesUntilTheLast)
{
	nhsr::start();
	struct pfe_peer_t *p = nhsr::engine(1), *q = nhsr::engine(2);
	uint32_t per = rt_pfe_nh_stats_per_frag(1);
	uint32_t *idx = held_by(per + 2, p, q);
	KT_ASSERT_EQ(nhsr::ask((uint16_t)(per + 2), idx, RT_PFE_NH_STATS_DETAIL), 0);
	uint16_t id = nhsr::log_of().s[0].id;
	struct rt_pfe_nh_stats_req *r = rt_pfe_nh_stats_req_get(id);
	KT_ASSERT_TRUE(r != nullptr);
	KT_ASSERT_EQ(r->nfrags, 2);
	// More entries than fragment 1 has next hops, though the array has room.
	static entry big[64];
	KT_EXPECT_EQ(nhsr::reply(p, id, 1, big, per + 1, 1, 1), EINVAL);
	KT_EXPECT_EQ(r->replies, 0u);
	entry f1[2] = {{BASE, 7, 10, 20}, {0, 9, 99, 99}};   // index 0 is skipped
	entry f2[2] = {{BASE + per, 8, 1, 2}, {BASE + per + 1, 8, 3, 4}};
	KT_EXPECT_EQ(nhsr::reply(p, id, 1, f1, 2, 1000, 2000), 0);
	KT_EXPECT_EQ(nhsr::reply(q, id, 1, f1, 1, 5, 6), 0);
	// The same engine's fragment twice would count twice.
	KT_EXPECT_EQ(nhsr::reply(q, id, 1, f1, 1, 5, 6), ENOENT);
	KT_EXPECT_EQ(nhsr::reply(p, id, 2, f2, 2, 1, 1, 87), 0);
	KT_EXPECT_EQ(r->total1, 1006u);
	KT_EXPECT_EQ(r->total2, 2007u);
	KT_EXPECT_EQ(r->error, 87);
	KT_EXPECT_EQ(r->per_nh[0].index, BASE);
	KT_EXPECT_EQ(r->per_nh[0].value, 7);
	KT_EXPECT_EQ(r->per_nh[0].a, 20u);
	KT_EXPECT_EQ(r->per_nh[0].b, 40u);
	KT_EXPECT_EQ(r->per_nh[1].index, 0u);
	KT_EXPECT_EQ(r->per_nh[per].index, BASE + per);
	KT_EXPECT_EQ(r->per_nh[per + 1].b, 4u);
	KT_EXPECT_EQ(r->replies, 3u);
	// The last engine's last fragment ends the request.
	KT_EXPECT_EQ(nhsr::reply(q, id, 2, f2, 2, 1, 1), 0);
	KT_EXPECT_TRUE(rt_pfe_nh_stats_req_get(id) == nullptr);
	KT_EXPECT_EQ(nhsr::reply(q, id, 2, f2, 2, 1, 1), ENOENT);
	mtx_unlock(&Giant);
}

KTEST(RtPfeNhStats, BadRepliesChangeNothing)
{
	nhsr::start();
	struct pfe_peer_t *p = nhsr::engine(1), *stranger = nhsr::engine(3);
	uint32_t *idx = held_by(2, p);
	KT_ASSERT_EQ(nhsr::ask(2, idx, RT_PFE_NH_STATS_DETAIL), 0);
	uint16_t id = nhsr::log_of().s[0].id;
	struct rt_pfe_nh_stats_req *r = rt_pfe_nh_stats_req_get(id);
	KT_ASSERT_TRUE(r != nullptr);
	entry e[4] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {3, 1, 1, 1}, {4, 1, 1, 1}};
	struct {
		const char *what;
		struct pfe_peer_t *from;
		uint16_t id;
		uint32_t seq, n, claimed;
		int result;
	} cases[] = {
		{"more entries than the request has next hops", p, id, 1, 3, 0, EINVAL},
		{"more entries than the body holds", p, id, 1, 1, 40, EINVAL},
		{"fragment 0", p, id, 0, 1, 0, 0},
		{"a fragment the request never sent", p, id, 2, 1, 0, 0},
		{"an unknown request", p, (uint16_t)(id + 7), 1, 1, 0, ENOENT},
		{"an engine that was not asked", stranger, id, 1, 1, 0, ENOENT},
	};
	for (auto &c : cases) {
		int got = nhsr::reply(c.from, c.id, c.seq, e, c.n, 50, 60, 0, c.claimed);
		KT_EXPECT_EQ(got, c.result);
		if (got != c.result)
			printf("case: %s (got %d)\n", c.what, got);
	}
	KT_EXPECT_EQ(r->total1, 0u);
	KT_EXPECT_EQ(r->total2, 0u);
	KT_EXPECT_EQ(r->replies, 0u);
	KT_EXPECT_EQ(r->per_nh[0].index, 0u);
	KT_EXPECT_EQ(r->per_nh[1].index, 0u);
	KT_EXPECT_TRUE(rt_pfe_nh_stats_req_get(id) == r);
	mtx_unlock(&Giant);
}
