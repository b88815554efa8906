// Sample next-hop output and member choice on a record outside the tree:
// every member gets its own packet, a failing member does not stop the
// others, and the member with the smallest MTU is found.
#include "sys/net/nexthop/rnh_sample.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "schema/rnhmember.h"
#include "sys/sys/endian.h"
#include "sys/sys/malloc.h"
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

KTEST(RnhSample, EachMemberCountsWhatItWasGivenAndEmptySlotsAreSkipped)
{
	test_sample t({ 1500, 1500, 1500 });
	t.s.rnhs_members[1] = nullptr;
	got = {};
	const int32_t lens[] = { 60, 1000 };
	for (int32_t len : lens) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		m->m_len = m->m_pkthdr.len = len;
		// The failing member 101 is out of the set: nothing fails.
		KT_EXPECT_EQ(rnh_sample_output(&t.s.rnhs_nh, m, RNH_OUT_LOCAL), 0);
	}
	KT_EXPECT_EQ(got.n, 4u);
	const uint32_t served[] = { 0, 2 };
	for (uint32_t i : served) {
		KT_EXPECT_EQ(t.members[i].rnh_pkts, 2u);
		KT_EXPECT_EQ(t.members[i].rnh_bytes, 1060u);
	}
	KT_EXPECT_EQ(t.members[1].rnh_pkts, 0u);
	KT_EXPECT_EQ(t.members[1].rnh_bytes, 0u);
}

KTEST(RnhSample, AMemberIsJudgedByTheNextHopItResolvesTo)
{
	// Member 0 is an indirect next hop forwarding to a next hop of MTU
	// 1200: that one is chosen over member 1 (1400) and member 2 (1500).
	test_sample t({ 9000, 1400, 1500 });
	struct rnh_indr_t indr;
	memset(&indr, 0, sizeof(indr));
	struct rnh_t fwd;
	struct iff_t fwd_iff;
	memset(&fwd, 0, sizeof(fwd));
	memset(&fwd_iff, 0, sizeof(fwd_iff));
	fwd.rnh_type = RNH_UNICAST;
	fwd.rnh_index = 200;
	fwd_iff.iff_mtu = 1200;
	fwd.rnh_iff = &fwd_iff;
	indr.rnhi_nh.rnh_type = RNH_INDR;
	indr.rnhi_nh.rnh_index = 100;
	indr.rnhi_nh.rnh_iff = &t.iffs[0];
	indr.rnhi_fwdnh = &fwd;
	t.s.rnhs_members[0] = &indr.rnhi_nh;
	int depth = 0;
	struct rnh_t *r = rnh_sample_get_minmtu_rnh(&t.s.rnhs_nh, &depth);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(r->rnh_index, 200u);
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

namespace {

struct sample_tag_case {
	const char *what;
	uint8_t legacy_op;
	uint8_t prepared_op;
	uint32_t labels;   // entries in the record (0: no record)
	uint32_t first_label;
};

} // namespace

KTEST(RnhSample, ADescribedMemberTakesItsLabelRecordFromThePreparedRecordElseItsOperation)
{
	const sample_tag_case cases[] = {
		{ "no label operation", 0, 0, 0, 0 },
		{ "operation 8 pops with the all-ones label", 8, 0, 1, 0xfffff },
		{ "operation 4 pushes three labels", 4, 0, 3, 100 },
		{ "operation 10 is not a legacy operation", 10, 0, 0, 0 },
		{ "the prepared record wins", 4, 2, 1, 777 },
	};
	for (const auto &c : cases) {
		rnh_sample_list_info_rec e;
		memset(&e, 0, sizeof(e));
		e.rsli_tag_legacy.tag.tagt_opcode = c.legacy_op;
		tag_int_set_label1(&e.rsli_tag_legacy.tag, 100);
		tag_int_set_label2(&e.rsli_tag_legacy.tag, 200);
		tag_int_set_label3(&e.rsli_tag_legacy.tag, 300);
		tag_int_set_label_proto(&e.rsli_tag_legacy.tag, 5);
		e.rsli_tag_legacy.tag.label_cos_value = 0x21;
		// one policer slot in use, slot 3
		e.rsli_tag_legacy.policers[3].policer_action = 2;
		e.rsli_tag_legacy.policers[3].policer_bw = 5000;
		msg_tag_label_rec lab;
		memset(&lab, 0, sizeof(lab));
		msg_tag_label_set_label(&lab, 777);
		e.rsli_tag.tag.tagt_opcode = c.prepared_op;
		e.rsli_tag.tag.labels.ptr.set(&lab);
		e.rsli_tag.tag.labels.count = 1;
		uint8_t *t = nullptr;
		KT_ASSERT_EQ(rnh_sample_member_tag(&e, &t), 0);
		if (c.labels == 0) {
			KT_EXPECT_TRUE(t == nullptr);
			free(t, M_TEMP);
			continue;
		}
		KT_ASSERT_TRUE(t != nullptr);
		uint8_t counts = t[RNH_TAG_COUNTS];
		KT_EXPECT_EQ(counts & 0xfu, c.labels);
		const uint8_t *ent = t + RNH_TAG_SIZE;
		KT_EXPECT_EQ(le32dec(ent) >> 12, c.first_label);
		if (c.prepared_op == 0) {
			KT_EXPECT_EQ(t[RNH_TAG_OP], c.legacy_op);
			KT_EXPECT_EQ(counts >> 4, 1);   // the used policer slot
			// the cos value in bits 4-11; the protocol only in the last entry
			KT_EXPECT_EQ((le32dec(ent) >> 4) & 0xffu, 0x21u);
			KT_EXPECT_EQ(ent[8 * (c.labels - 1) + 4] >> 3, 5);
			const uint8_t *pol = ent + 8 * c.labels;
			KT_EXPECT_EQ(le32dec(pol), 5000u);
			KT_EXPECT_EQ(pol[5], 2u);
			KT_EXPECT_EQ(pol[6], 3u);
		} else {
			KT_EXPECT_EQ(t[RNH_TAG_OP], c.prepared_op);
		}
		free(t, M_TEMP);
	}
}

// The record counts labels and policers in 4 bits: a prepared record of
// more than 15 of either is refused (17 would otherwise count as 1), and a
// sample request naming one is refused before any member is looked for.
KTEST(RnhSample, APreparedRecordTooLongToCountIsRefused)
{
	static msg_tag_label_rec labs[17];
	static msg_tag_nh_auto_policer_rec pols[17];
	memset(labs, 0, sizeof(labs));
	memset(pols, 0, sizeof(pols));
	for (uint32_t i = 0; i < 17; i++)
		msg_tag_label_set_label(&labs[i], 1000 + i);
	const struct {
		uint32_t labels, policers;
		int error;
	} cases[] = {
		{ 15, 15, 0 }, { 16, 0, EINVAL }, { 17, 0, EINVAL }, { 0, 16, EINVAL }, { 3, 17, EINVAL },
	};
	for (const auto &c : cases) {
		rnh_sample_list_info_rec e[2];
		memset(e, 0, sizeof(e));
		for (uint32_t k = 0; k < 2; k++) {
			e[k].rsli_len = RNH_SAMPLE_INFO_SIZE;
			e[k].rsli_nh_type = RNH_SAMPLE_DESCRIBED;
			e[k].rsli_nh_index.index = 900001 + k;   // no such next hop
		}
		msg_tagp_rec &tp = e[1].rsli_tag;
		tp.tag.tagt_opcode = 4;
		tp.tag.labels.ptr.set(labs);
		tp.tag.labels.count = c.labels;
		tp.policers.ptr.set(pols);
		tp.policers.count = c.policers;
		uint8_t *t = nullptr;
		KT_EXPECT_EQ(rnh_sample_member_tag(&e[1], &t), c.error);
		if (c.error != 0) {
			KT_EXPECT_TRUE(t == nullptr);
			struct rnh_t *out = nullptr;
			KT_EXPECT_EQ(rnh_sample_request(RNH_OP_ADD, nullptr, 0, RNH_SAMPLE_INFO_SEL, sizeof(e), e, 0, 2, 0,
					 nullptr, 0, &out),
			    EINVAL);
			KT_EXPECT_TRUE(out == nullptr);
			continue;
		}
		KT_ASSERT_TRUE(t != nullptr);
		KT_EXPECT_EQ(t[RNH_TAG_COUNTS], 0xffu);
		KT_EXPECT_EQ(le32dec(t + RNH_TAG_SIZE + 8 * 14) >> 12, 1014u);
		free(t, M_TEMP);
	}
}
