// Sample next-hop output and member choice on a record outside the tree:
// every member gets its own packet, a failing member does not stop the
// others, and the member with the smallest MTU is found.
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "tests/ktest.h"

namespace {

struct seen {
	struct mbuf *pkt[RNH_SAMPLE_MAX];
	int32_t len[RNH_SAMPLE_MAX];
	uint32_t n;
};
seen got;

// Members take what they are given, as family outputs do.
int take(struct rnh_t *nh, void *m, int flags)
{
	auto *p = static_cast<struct mbuf *>(m);
	got.pkt[got.n] = p;
	got.len[got.n++] = p->m_pkthdr.len;
	m_freem(p);
	return nh->rnh_index == 101 ? EHOSTUNREACH : 0;
}

struct test_sample {
	struct rnh_sample_t s;
	struct rnh_t members[3];
	struct iff_t iffs[3];

	explicit test_sample(const uint32_t (&mtus)[3])
	{
		memset(this, 0, sizeof(*this));
		s.rnhs_nh.rnh_type = RNH_SAMPLE;
		for (uint32_t i = 0; i < 3; i++) {
			members[i].rnh_type = RNH_UNICAST;
			members[i].rnh_index = 100 + i;
			members[i].rnh_output = take;
			members[i].rnh_iff = &iffs[i];
			iffs[i].iff_mtu = mtus[i];
			s.rnhs_members[i] = &members[i];
		}
		s.rnhs_count = 3;
	}
};

} // namespace

KTEST(RnhSample, EveryMemberGetsItsOwnCopyAndAFailureDoesNotStopTheRest)
{
	test_sample t({ 1500, 1500, 1500 });
	got = {};
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_len = m->m_pkthdr.len = 60;
	// The second member fails: the third is still served, and the result
	// says one failed.
	KT_EXPECT_EQ(rnh_sample_output(&t.s.rnhs_nh, m, RNH_OUT_LOCAL), EINVAL);
	KT_ASSERT_EQ(got.n, 3u);
	for (uint32_t i = 0; i < 3; i++)
		KT_EXPECT_EQ(got.len[i], 60);
	KT_EXPECT_TRUE(got.pkt[0] != got.pkt[1] && got.pkt[1] != got.pkt[2] && got.pkt[0] != got.pkt[2]);

	// Without a failing member the result is 0.
	t.members[1].rnh_index = 150;
	got = {};
	m = m_gethdr(M_NOWAIT, MT_DATA);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_len = m->m_pkthdr.len = 20;
	KT_EXPECT_EQ(rnh_sample_output(&t.s.rnhs_nh, m, RNH_OUT_LOCAL), 0);
	KT_EXPECT_EQ(got.n, 3u);
}

KTEST(RnhSample, SmallestMtuMember)
{
	struct {
		uint32_t mtus[3];
		uint32_t want;   // member index
	} cases[] = {
		{ { 1500, 1400, 9000 }, 101 },
		{ { 1400, 1400, 1300 }, 102 },
		{ { 0, 1500, 1600 }, 101 },   // an MTU of 0 is always replaced
		{ { 1400, 1500, 1400 }, 100 }, // the first of equals
	};
	for (const auto &c : cases) {
		test_sample t(c.mtus);
		struct rnh_t *r = rnh_sample_get_minmtu_rnh(&t.s.rnhs_nh, nullptr);
		KT_ASSERT_TRUE(r != nullptr);
		KT_EXPECT_EQ(r->rnh_index, c.want);
	}
	// Not a sample next hop, or one without members: none.
	test_sample t({ 1500, 1500, 1500 });
	KT_EXPECT_TRUE(rnh_sample_get_minmtu_rnh(&t.members[0], nullptr) == nullptr);
	t.s.rnhs_count = 0;
	KT_EXPECT_TRUE(rnh_sample_get_minmtu_rnh(&t.s.rnhs_nh, nullptr) == nullptr);
}
