// Resolve next hops and their holds: the request checks, the hold queue
// limits, resolution by the real next hop (queued packets leave through
// it), and expiry ordered by one callout.
#include "sys/net/route/rtresolve.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/proc.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/rt_fixture.h"

using namespace rttest;

namespace {

struct resolver_log {
	int calls, goes;
	uint32_t last_unit;
	uint16_t last_plen;
};
resolver_log RL;

int test_resolver(void *, struct rnh_t *, uint32_t in_unit, uint16_t plen, const uint8_t *key, struct rtentry **result)
{
	if (key == nullptr) {
		RL.goes++;
		return 0;
	}
	RL.calls++;
	RL.last_unit = in_unit;
	RL.last_plen = plen;
	if (result != nullptr)
		*result = nullptr;
	return 0;
}

// Packets that leave through the real next hop.
int sent;
int count_output(struct rnh_t *, void *m, int flags)
{
	sent++;
	m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

struct setup {
	struct rtb *t;
	struct ifl_t *unit;
};

setup make()
{
	install();
	memset(&RL, 0, sizeof(RL));
	sent = 0;
	setup s;
	s.t = rt_table_get(2, 0);
	struct ifd_t *d = iftest::new_ifd("ge-0/0/1");
	ifd_attach(d);
	s.unit = iftest::new_ifl(5);
	ifl_attach(d, s.unit, 0, 0);
	struct iff_t *iff = iftest::new_iff(2);
	iff->iff_rtbid = 0;
	iff_attach(s.unit, iff);
	return s;
}

struct params {
	uint8_t b[RTR_PARAMS_LEN];
	params(uint16_t plen, uint8_t max, uint8_t time)
	{
		le16enc(b, plen);
		b[2] = max;
		b[3] = time;
	}
};

struct rtentry *resolve_route(const setup &s, uint32_t net, uint8_t max, uint8_t time)
{
	v4 p(net);
	params pr(32, max, time);
	return rtr_add(s.t, 24, p.b, RTT_USER, s.unit->ifl_index, 0, nullptr, pr.b, test_resolver, nullptr);
}

// An IPv4 packet to dst received on unit.
struct mbuf *packet(uint32_t dst, uint32_t unit = 0)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 20;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, 20);
	p[0] = 0x45;
	be32enc(p + 16, dst);
	m->m_pkthdr.rcvidx = unit;
	return m;
}

struct rnh_hold_t *hold_at(const setup &s, uint32_t dst)
{
	v4 k(dst);
	struct rtentry *rt = s.t->rtb_ops->rn_find(s.t, 32, k.b, 0, 0, 0, 0);
	return rt != nullptr ? rtr_hold_of(rt->rt_nh) : nullptr;
}

} // namespace

// A route request's resolve next hop: selector 2 and a host length longer
// than the route's; the next hop goes with its last route.
KTEST(RtResolve, NextHopRequestChecksSelectorAndHostLength)
{
	setup s = make();
	struct {
		const char *what;
		uint8_t sel;
		uint16_t host, plen;
		int want;
	} cases[] = {
		{"another selector", 1, 32, 24, EINVAL},
		{"host length of the route's", 2, 24, 24, EINVAL},
		{"host length shorter", 2, 16, 24, EINVAL},
		{"host length past the family's", 2, 33, 24, EINVAL},
		{"host routes of a /24", 2, 32, 24, 0},
	};
	for (auto &c : cases) {
		params pr(c.host, 2, 5);
		struct rtr_param_block blk = {};
		memcpy(blk.params, pr.b, RTR_PARAMS_LEN);
		blk.resolver = test_resolver;
		struct rnh_t *nh = nullptr;
		int e = rtr_nhrequest(s.t, c.plen, 0, RNH_RESOLVE, 0, 0, 0, c.sel, &blk, &nh);
		KT_EXPECT_EQ(e, c.want);
		if (e != c.want)
			printf("case: %s (got %d)\n", c.what, e);
		if (e != 0)
			continue;
		struct rnh_resolve_t *r = rtr_of(nh);
		KT_ASSERT_TRUE(r != nullptr);
		KT_EXPECT_EQ(r->rtr_params.plen, 32);
		KT_EXPECT_EQ(r->rtr_params.hold_max, 2);
		KT_EXPECT_EQ(r->rtr_params.hold_time, 5);
		KT_EXPECT_TRUE(r->rtr_resolver == test_resolver);
		KT_EXPECT_EQ(nh->rnh_flags & 4, 4);
		uint32_t index = nh->rnh_index;
		// Its route's last reference takes it along.
		v4 p(0xc0a80000);
		struct rtentry *rt = rt_add(s.t, 24, p.b, 0, RTT_USER, 0, 0, nh, nullptr);
		KT_ASSERT_TRUE(rt != nullptr);
		rt_delete(s.t, rt);
		KT_EXPECT_TRUE(nhid_lookup_idx(index) == nullptr);
	}
}

// A hold time of 0 is stored as 10 seconds; the host length must exceed
// the route's.
KTEST(RtResolve, HoldTimeZeroBecomesTen)
{
	setup s = make();
	struct rtentry *rt = resolve_route(s, 0x0a010100, 3, 0);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_resolve_t *r = rtr_of(rt->rt_nh);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->rtr_params.hold_time, 10);
	KT_EXPECT_TRUE(rt->rt_nh->rnh_rt == rt);
	rtr_user_delete(rt);
	KT_EXPECT_EQ(RL.goes, 1);
	rtr_delete(s.t, rt);
	v4 p(0x0a010100);
	KT_EXPECT_TRUE(s.t->rtb_ops->rn_find(s.t, 24, p.b, 0, 0, 0, 0) == nullptr);
}

// Limit 0 drops every packet for the destination and counts each; limit
// 3 keeps the last three of four.
KTEST(RtResolve, HoldQueueLimits)
{
	setup s = make();
	struct rtentry *none = resolve_route(s, 0x0a020200, 0, 30);
	struct rtentry *three = resolve_route(s, 0x0a030300, 3, 30);
	KT_ASSERT_TRUE(none != nullptr && three != nullptr);
	unsigned discards = rtr_hold_discard, resolves = rtr_resolve_cnt;
	for (int i = 0; i < 3; i++) {
		struct rtentry *rt = s.t->rtb_ops->rn_match(s.t, RN_MATCH_FWD, 32, v4(0x0a020207).b, 0);
		KT_ASSERT_TRUE(rt != nullptr);
		rt->rt_nh->rnh_output(rt->rt_nh, packet(0x0a020207, s.unit->ifl_index), RNH_OUT_LOCAL);
	}
	KT_EXPECT_EQ(rtr_hold_discard, discards + 3);
	struct rnh_hold_t *h0 = hold_at(s, 0x0a020207);
	KT_ASSERT_TRUE(h0 != nullptr);
	KT_EXPECT_EQ(h0->hold_count, 0);
	// One resolution made the hold; the rest met it.
	KT_EXPECT_EQ(rtr_resolve_cnt, resolves + 1);
	KT_EXPECT_EQ(RL.last_unit, s.unit->ifl_index);
	KT_EXPECT_EQ(RL.last_plen, 32);

	discards = rtr_hold_discard;
	struct mbuf *first = packet(0x0a030309);
	rtr_output(three->rt_nh, first, 0);
	struct rnh_hold_t *h = hold_at(s, 0x0a030309);
	KT_ASSERT_TRUE(h != nullptr);
	KT_EXPECT_TRUE(h->hold_head == first);
	for (int i = 0; i < 3; i++) {
		struct rtentry *rt = s.t->rtb_ops->rn_match(s.t, RN_MATCH_FWD, 32, v4(0x0a030309).b, 0);
		KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh == &h->common);
		rt->rt_nh->rnh_output(rt->rt_nh, packet(0x0a030309), RNH_OUT_LOCAL);
	}
	KT_EXPECT_EQ(h->hold_count, 3);
	KT_EXPECT_EQ(rtr_hold_discard, discards + 1);
	KT_EXPECT_TRUE(h->hold_head != first);

	// The real next hop on the host route: the hold is replaced and the
	// three queued packets leave through it.
	struct rnh_t *real = plain_nh(RNH_UNICAST);
	real->rnh_output = count_output;
	uint32_t hold_index = h->common.rnh_index;
	struct rtentry *host = rt_add(s.t, 32, v4(0x0a030309).b, 0, RTT_USER, 0, 0, real, nullptr);
	KT_ASSERT_TRUE(host != nullptr);
	KT_EXPECT_EQ(sent, 3);
	KT_EXPECT_TRUE(hold_at(s, 0x0a030309) == nullptr);
	// Detached: gone, or kept as a discard until the engines are told.
	auto *gone = static_cast<struct rnh_t *>(nhid_lookup_idx(hold_index));
	KT_EXPECT_TRUE(gone == nullptr || gone->rnh_type == RNH_DISCARD);
	KT_EXPECT_TRUE(s.t->rtb_ops->rn_match(s.t, RN_MATCH_FWD, 32, v4(0x0a030309).b, 0) == host);
	// A covering resolve route never replaces a hold.
	KT_EXPECT_EQ(rtr_clone_change(s.t, RT_OP_CHANGE, h0->hold_rt, none->rt_nh), 1);
	rt_delete(s.t, host);
	rtr_delete_before_timeout(nullptr, h0->hold_rt);
	KT_EXPECT_TRUE(hold_at(s, 0x0a020207) == nullptr);
	rtr_delete(s.t, none);
	rtr_delete(s.t, three);
}

// An engine's request: the host length must be the route's; the hold
// route is returned, and a second request gets the same route.
KTEST(RtResolve, EngineRequestMakesOneHold)
{
	setup s = make();
	struct rtentry *rt = resolve_route(s, 0x0a040400, 2, 30);
	KT_ASSERT_TRUE(rt != nullptr);
	uint8_t key[4];
	be32enc(key, 0x0a040411);
	KT_EXPECT_TRUE(rtr_resolve(rt->rt_nh, key, 24, 0) == nullptr);
	struct rtentry *host = rtr_resolve(rt->rt_nh, key, 32, 7);
	KT_ASSERT_TRUE(host != nullptr);
	KT_EXPECT_EQ(host->rt_type, RTT_CLONE);
	KT_EXPECT_EQ(host->rt_nh->rnh_type, RNH_HOLD);
	KT_EXPECT_EQ(RL.last_unit, 7u);
	KT_EXPECT_TRUE(rtr_resolve(rt->rt_nh, key, 32, 7) == host);
	// Outside the subnet another route answers: no hold is made for it.
	be32enc(key, 0x0b000001);
	struct rtentry *other = rtr_resolve(rt->rt_nh, key, 32, 7);
	KT_EXPECT_TRUE(other == nullptr || other->rt_nh == nullptr || other->rt_nh->rnh_type != RNH_HOLD);
	// The resolve route deleted with its hold: the hold goes too.
	uint32_t hold_index = host->rt_nh->rnh_index;
	rtr_delete(s.t, rt);
	be32enc(key, 0x0a040411);
	KT_EXPECT_TRUE(hold_at(s, 0x0a040411) == nullptr);
	auto *gone = static_cast<struct rnh_t *>(nhid_lookup_idx(hold_index));
	KT_EXPECT_TRUE(gone == nullptr || gone->rnh_type == RNH_DISCARD);
	KT_EXPECT_TRUE(rtr_timeout_list == nullptr);
}

// Two holds of 4 and 1 seconds expire in the order 1, 4 from one callout,
// re-armed for the earlier one.
KTEST(RtResolve, TwoExpiriesOrderedByOneCallout)
{
	setup s = make();
	struct rtentry *slow = resolve_route(s, 0x0a050500, 2, 4);
	struct rtentry *fast = resolve_route(s, 0x0a060600, 2, 1);
	KT_ASSERT_TRUE(slow != nullptr && fast != nullptr);
	uint8_t a[4], b[4];
	be32enc(a, 0x0a050505);
	be32enc(b, 0x0a060606);
	struct rtentry *ha = rtr_resolve(slow->rt_nh, a, 32, 0);
	struct rtentry *hb = rtr_resolve(fast->rt_nh, b, 32, 0);
	KT_ASSERT_TRUE(ha != nullptr && hb != nullptr);
	struct rnh_hold_t *first = rtr_timeout_list;
	KT_ASSERT_TRUE(first != nullptr);
	KT_EXPECT_TRUE(first->hold_rt == hb);
	KT_EXPECT_TRUE(first->hold_next != nullptr && first->hold_next->hold_rt == ha);
	KT_EXPECT_EQ(rtr_timeout_time, first->hold_expire);
	bool fast_gone = false, order_ok = false;
	for (int i = 0; i < 80; i++) {
		pause("kt_rtr", hz / 10);
		bool a_held = hold_at(s, 0x0a050505) != nullptr, b_held = hold_at(s, 0x0a060606) != nullptr;
		if (!b_held && !fast_gone) {
			fast_gone = true;
			order_ok = a_held;
		}
		if (!a_held && !b_held)
			break;
	}
	KT_EXPECT_TRUE(fast_gone);
	KT_EXPECT_TRUE(order_ok);
	KT_EXPECT_TRUE(hold_at(s, 0x0a050505) == nullptr);
	KT_EXPECT_TRUE(rtr_timeout_list == nullptr);
	KT_EXPECT_EQ(rtr_timeout_time, 0u);
	rtr_delete(s.t, slow);
	rtr_delete(s.t, fast);
}

// A resolve next hop of a table other than the default holds the table: a
// table deleted under it stays, deleted, until the next hop goes, and then
// goes with it (its id free again).
KTEST(RtResolve, DeletedTableGoesWithItsLastNextHop)
{
	[[maybe_unused]] setup s = make();
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.rt_table_unref = rt_table_nh_unref;
	rnh_kind_ops_register(&k);
	struct rtb *t = new_table("rr-held");
	KT_ASSERT_TRUE(t != nullptr);
	uint16_t id = t->rtb_id;
	uint32_t refs = t->rtb_refcnt;
	params pr(32, 2, 5);
	struct rtr_param_block blk = {};
	memcpy(blk.params, pr.b, RTR_PARAMS_LEN);
	blk.resolver = test_resolver;
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(rtr_nhrequest(t, 24, 0, RNH_RESOLVE, 0, 0, 0, 2, &blk, &nh), 0);
	KT_EXPECT_EQ(t->rtb_refcnt, refs + 1);
	KT_EXPECT_TRUE((nh->rnh_kflags & RNHKF_RTB_REF) != 0);
	v4 p(0xc0a80000);
	struct rtentry *rt = rt_add(t, 24, p.b, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	KT_EXPECT_EQ(delete_table(t), EBUSY);
	KT_ASSERT_TRUE(rt_table_get(2, id) == t);
	KT_EXPECT_TRUE((t->rtb_flags & RTBF_DELETED) != 0);
	// The route's delete takes the next hop and the table along.
	rt_delete(t, rt);
	KT_EXPECT_TRUE(rt_table_get(2, id) == nullptr);
	struct rtb *again = new_table("rr-again", 2, id);
	KT_ASSERT_TRUE(again != nullptr);
	KT_EXPECT_EQ(delete_table(again), 0);
}

// A flood of new destinations: a resolve next hop keeps at most its share
// of holds, each past it dropped and counted (the resolver is still asked);
// a hold that goes makes room for the next destination.
KTEST(RtResolve, AFloodOfDestinationsIsBounded)
{
	setup s = make();
	v4 p(0x0a100000);
	params pr(32, 1, 30);
	struct rtentry *rt = rtr_add(s.t, 16, p.b, RTT_USER, s.unit->ifl_index, 0, nullptr, pr.b, test_resolver, nullptr);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_resolve_t *r = rtr_of(rt->rt_nh);
	KT_ASSERT_TRUE(r != nullptr);
	uint32_t all = rtr_nholds;
	unsigned discards = rtr_hold_discard;
	const uint32_t N = RTR_HOLDS_PER_RESOLVE + 100;
	uint32_t mbufs = mbstat.m_mbufs;
	for (uint32_t i = 0; i < N; i++)
		rtr_output(rt->rt_nh, packet(0x0a100000 + i + 1), 0);
	KT_EXPECT_EQ(r->rtr_nholds, RTR_HOLDS_PER_RESOLVE);
	KT_EXPECT_EQ(rtr_nholds, all + RTR_HOLDS_PER_RESOLVE);
	KT_EXPECT_EQ(rtr_hold_discard, discards + 100);
	KT_EXPECT_EQ(RL.calls, (int)N);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs + RTR_HOLDS_PER_RESOLVE);
	KT_EXPECT_TRUE(hold_at(s, 0x0a100000 + N) == nullptr);
	// One hold goes early: the next new destination is held again.
	struct rnh_hold_t *h = hold_at(s, 0x0a100001);
	KT_ASSERT_TRUE(h != nullptr);
	rtr_delete_before_timeout(nullptr, h->hold_rt);
	KT_EXPECT_EQ(r->rtr_nholds, RTR_HOLDS_PER_RESOLVE - 1);
	rtr_output(rt->rt_nh, packet(0x0a100000 + N), 0);
	KT_EXPECT_TRUE(hold_at(s, 0x0a100000 + N) != nullptr);
	KT_EXPECT_EQ(rtr_hold_discard, discards + 100);
	// The resolve route leaves with all its holds and their packets.
	rtr_delete(s.t, rt);
	KT_EXPECT_EQ(rtr_nholds, all);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
}
