// Unilist member choice: candidates by weight and member flags, the
// destination hash with and without a table seed, the smallest MTU, the
// member walks.
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

struct member_spec {
	uint16_t weight;
	uint8_t flags;
};

struct specs {
	member_spec m[3];
	uint32_t n;
};

// A unilist record outside the trees over n plain members.
struct test_list {
	alignas(8) uint8_t store[sizeof(struct rnh_list_t) + 8 * sizeof(struct rnhlist_member)];
	struct rnh_t members[7];
	struct iff_t iffs[7];
	struct rnh_list_t *l;

	explicit test_list(const specs &sp)
	{
		memset(store, 0, sizeof(store));
		memset(members, 0, sizeof(members));
		memset(iffs, 0, sizeof(iffs));
		l = reinterpret_cast<struct rnh_list_t *>(store);
		l->rnhl_nh.rnh_type = RNH_UNILIST;
		l->rnhl_nh.rnh_index = 9000;
		uint32_t i = 0;
		for (uint32_t k = 0; k < sp.n; k++) {
			const member_spec &s = sp.m[k];
			members[i].rnh_type = RNH_UNICAST;
			members[i].rnh_index = 100 + i;
			members[i].rnh_iff = &iffs[i];
			iffs[i].iff_mtu = 1500;
			rnhlist_members(l)[i] = { &members[i], s.weight, 0, s.flags, {} };
			i++;
		}
		l->rnhl_nhops = (uint16_t)i;
	}
	struct rnh_t *nh() { return &l->rnhl_nh; }
	uint32_t which(const struct rnh_t *m) const { return m ? m->rnh_index - 100 : 99; }
};

// A route of a prefix (bytes, length) and flags.
struct test_route {
	alignas(8) uint8_t store[sizeof(struct rtentry) + 16];
	struct rtentry *rt;
	// 10.1.2.0/24
	explicit test_route(uint32_t flags)
	{
		memset(store, 0, sizeof(store));
		rt = reinterpret_cast<struct rtentry *>(store);
		rt->rt_plen = 24;
		rt->rt_flags = flags;
		uint8_t *k = reinterpret_cast<uint8_t *>(rt->rt_prefix);
		k[0] = 10, k[1] = 1, k[2] = 2;
	}
};

} // namespace

KTEST(RnhList, CrcTablesOfTheTwoPolynomials)
{
	struct { uint8_t b; uint16_t t1, t2; } cases[] = {
		{ 0, 0, 0 }, { 1, 0x38C8, 0x22AF }, { 255, 0xC018, 0xECFE },
	};
	for (const auto &c : cases) {
		uint16_t a = 1, b = 1;
		KT_EXPECT_EQ(poly_table(c.b, &a, &b), c.b);
		KT_EXPECT_EQ(a, c.t1);
		KT_EXPECT_EQ(b, c.t2);
	}
}

KTEST(RnhList, CandidatesAreTheLightestUnmarkedMembers)
{
	struct {
		specs sp;
		uint16_t low;
		uint32_t count;
		uint32_t only;   // the one candidate, 99 when several or none
	} cases[] = {
		{ { { { 10, 0 }, { 10, 0 }, { 20, 0 } }, 3 }, 10, 2, 99 },
		{ { { { 10, 1 }, { 10, 1 }, { 20, 0 } }, 3 }, 20, 1, 2 },
		{ { { { 0, 0 }, { 5, 0 }, { 0, 1 } }, 3 }, 0, 2, 99 },   // weight 0: every unmarked member
		{ { { { 3, 1 }, { 4, 1 } }, 2 }, 0, 0, 99 },
	};
	for (const auto &c : cases) {
		test_list t(c.sp);
		uint16_t low = 7;
		uint32_t count = 7;
		rnhlist_get_low_weights(t.nh(), &low, &count);
		KT_EXPECT_EQ(low, c.low);
		KT_EXPECT_EQ(count, c.count);
		// Per packet, only candidates carry traffic; without one the
		// first member does.
		bool seen[3] = {};
		for (int i = 0; i < 200; i++) {
			uint32_t w = t.which(rnhlist_get_fwd_nh(t.nh()));
			KT_ASSERT_TRUE(w < 3);
			seen[w] = true;
		}
		const struct rnhlist_member *mem = rnhlist_members(t.l);
		for (uint32_t i = 0; i < t.l->rnhl_nhops; i++) {
			bool cand = !(mem[i].flags & 1) && (c.low == 0 || mem[i].weight == c.low);
			if (c.count == 0)
				cand = i == 0;
			KT_EXPECT_EQ(seen[i], cand);
		}
		if (c.only != 99) {
			test_route r(0x10);
			KT_EXPECT_EQ(t.which(rnhlist_get_final_nh(r.rt, t.nh(), nullptr, nullptr)), c.only);
		}
	}
	test_list empty(specs{ {}, 0 });
	KT_EXPECT_TRUE(rnhlist_get_fwd_nh(empty.nh()) == nullptr);
	test_route r(0x10);
	KT_EXPECT_TRUE(rnhlist_get_final_nh(r.rt, empty.nh(), nullptr, nullptr) == nullptr);
}

KTEST(RnhList, DestinationHash)
{
	test_list t(specs{ { { 0, 0 }, { 0, 0 } }, 2 });
	// Seed 0: (0xA0 ^ 0x10 ^ 0x20) * 257 = 0x9090, and (2 * 0x9090) >> 16 = 1.
	test_route r(0x10);
	KT_EXPECT_EQ(t.which(rnhlist_get_final_nh(r.rt, t.nh(), nullptr, nullptr)), 1u);
	// Asking whether several candidates exist: a route without flag 0x10
	// takes candidate 0 unhashed.
	int several = -1;
	test_route plain(0);
	KT_EXPECT_EQ(t.which(rnhlist_get_final_nh(plain.rt, t.nh(), &several, nullptr)), 0u);
	KT_EXPECT_EQ(several, 1);
	several = -1;
	KT_EXPECT_EQ(t.which(rnhlist_get_final_nh(r.rt, t.nh(), &several, nullptr)), 1u);
	KT_EXPECT_EQ(several, 1);

	// With a seed the same destination keeps its member; over many seeds
	// both members are chosen.
	struct rtb tb;
	memset(&tb, 0, sizeof(tb));
	bool seen[2] = {};
	for (uint16_t seed = 1; seed <= 64; seed++) {
		tb.rtb_lb_hash_seed = seed;
		uint32_t first = t.which(rnhlist_get_final_nh(r.rt, t.nh(), nullptr, &tb));
		KT_ASSERT_TRUE(first < 2);
		KT_EXPECT_EQ(t.which(rnhlist_get_final_nh(r.rt, t.nh(), nullptr, &tb)), first);
		seen[first] = true;
	}
	KT_EXPECT_TRUE(seen[0] && seen[1]);
}

KTEST(RnhList, SmallestMtuAndWalks)
{
	test_list t(specs{ { { 10, 0 }, { 10, 1 }, { 20, 0 } }, 3 });
	t.iffs[0].iff_mtu = 1500;
	t.iffs[1].iff_mtu = 1400;   // marked, still of the lowest weight
	t.iffs[2].iff_mtu = 1000;   // heavier: not looked at
	KT_EXPECT_EQ(t.which(rnhlist_get_minmtu_rnh(t.nh(), nullptr)), 1u);
	struct rnh_t other;
	memset(&other, 0, sizeof(other));
	other.rnh_type = RNH_UNICAST;
	KT_EXPECT_TRUE(rnhlist_get_minmtu_rnh(&other, nullptr) == &other);
	// Two candidates: no aggregate children.
	test_list two(specs{ { { 0, 0 }, { 0, 0 } }, 2 });
	KT_EXPECT_EQ(rnh_list_get_max_agg_children(two.nh()), 0u);

	uint32_t visited = 0;
	KT_EXPECT_EQ(rtnhlist_traverse(t.nh(), &visited,
			 [](struct rnh_t *, void *a) {
				 ++*static_cast<uint32_t *>(a);
				 return 0;
			 }),
	    0);
	KT_EXPECT_EQ(visited, 3u);
	KT_EXPECT_EQ(rtnhlist_traverse(t.nh(), nullptr,
			 [](struct rnh_t *m, void *) { return m->rnh_index == 101 ? 5 : 0; }),
	    EINVAL);
	KT_EXPECT_EQ(rtnhlist_traverse(&other, nullptr, [](struct rnh_t *, void *) { return 0; }), EINVAL);
}

// Member records sit 196 bytes apart whatever length they claim: records
// that claim less never lead the walk past the list.
KTEST(RnhList, ShortMemberRecordsStayInsideTheList)
{
	struct {
		uint16_t len0, len1;
		uint32_t list_len;
		int error;
	} cases[] = {
		{ 100, 100, 2 * RNHLIST_INFO_SIZE, EINVAL },   // a third record would lie past the list
		{ 196, 0, 2 * RNHLIST_INFO_SIZE, EINVAL },     // a record of no length
		{ 196, 197, 2 * RNHLIST_INFO_SIZE, EINVAL },   // past what remains
		{ 196, 196, 2 * RNHLIST_INFO_SIZE + 4, EINVAL },
	};
	for (const auto &c : cases) {
		// The list at the very end of its allocation.
		auto *recs = static_cast<uint8_t *>(malloc(c.list_len, M_TEMP, M_WAITOK | M_ZERO));
		uint8_t *first = recs + c.list_len - 2 * RNHLIST_INFO_SIZE;
		memcpy(first, &c.len0, 2);
		memcpy(first + RNHLIST_INFO_SIZE, &c.len1, 2);
		first[2] = first[RNHLIST_INFO_SIZE + 2] = RNH_UNICAST;
		struct rnh_t *out = nullptr;
		KT_EXPECT_EQ(rnhlist_request(nullptr, 3, c.list_len, first, 0, 2, 0, &out, 0, 0, 0, 0, 0), c.error);
		KT_EXPECT_TRUE(out == nullptr);
		free(recs, M_TEMP);
	}
}
