// Next-hop, next-hop statistics and route messages, their member records
// and the label templates, through the codecs inside the booted kernel.
#include "lib/libidl/rnh_info_fixup.h"
#include "schema/info.h"
#include "schema/rnh_info.h"
#include "schema/rnhmember.h"
#include "schema/rnhmsg.h"
#include "schema/rtmsg.h"
#include "schema/tagp.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"

namespace {

uint8_t buf[8192];
uint8_t in[4096];
uint8_t zero_rec[1024];

// Element ids of a TLV stream, in order; returns how many.
uint32_t ids_of(const uint8_t *b, uint32_t n, uint32_t *ids, uint32_t max)
{
	uint32_t k = 0;
	for (uint32_t p = 0; p + 8 <= n && k < max; p += 8 + ((kt_le32(b + p + 4) + 3) & ~3u))
		ids[k++] = kt_le32(b + p);
	return k;
}

template <size_t N> bool ids_are(const uint8_t *b, uint32_t n, const uint32_t (&want)[N])
{
	uint32_t got[64];
	if (ids_of(b, n, got, 64) != N)
		return false;
	for (size_t i = 0; i < N; i++)
		if (got[i] != want[i])
			return false;
	return true;
}

}  // namespace

KTEST(RnhMsg, SizesAndDeclarationOrder)
{
	static const struct { const idl_schema *s; uint32_t rec, map; } sizes[] = {
		{ &idl_schema_rnh_msg, 716, 632 }, { &idl_schema_rnhs_msg, 216, 136 },
		{ &idl_schema_rt_msg, 228, 132 }, { &idl_schema_rnhlist_info, 196, 120 },
		{ &idl_schema_rnhidxd_info, 208, 128 }, { &idl_schema_rnh_sample_list_info, 144, 108 },
		{ &idl_schema_rnh_flood_info, 168, 120 }, { &idl_schema_tagp, 76, 44 },
		{ &idl_schema_msg_tagp, 36, 24 }, { &idl_schema_rnh_info, 20, 16 },
	};
	for (const auto &z : sizes) {
		KT_EXPECT_EQ(z.s->rec_size, z.rec);
		KT_EXPECT_EQ(z.s->map_size, z.map);
	}
	// Every field of an all-zero record, in declaration order.
	bzero(zero_rec, sizeof(zero_rec));
	uint32_t n = idl_tlv_encode(&idl_schema_rt_msg, zero_rec, nullptr, buf, sizeof(buf));
	static const uint32_t rt_order[] = { 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17,
		41, 18, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 30, 32, 33, 34, 35, 36, 37, 38, 40 };
	KT_EXPECT_TRUE(ids_are(buf, n, rt_order));
	n = idl_tlv_encode(&idl_schema_rnhlist_info, zero_rec, nullptr, buf, sizeof(buf));
	static const uint32_t list_order[] = { 1, 2, 3, 4, 5, 6, 7, 13, 8, 9, 10, 12, 14, 15, 20, 21,
		16, 17, 18, 22, 23, 24 };
	KT_EXPECT_TRUE(ids_are(buf, n, list_order));
	n = idl_tlv_encode(&idl_schema_rnh_flood_info, zero_rec, nullptr, buf, sizeof(buf));
	static const uint32_t flood_order[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 10, 11, 12, 13, 16 };
	KT_EXPECT_TRUE(ids_are(buf, n, flood_order));
	n = idl_tlv_encode(&idl_schema_rnhs_msg, zero_rec, nullptr, buf, sizeof(buf));
	static const uint32_t stats_order[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 15, 19, 16,
		17, 18 };
	KT_EXPECT_TRUE(ids_are(buf, n, stats_order));
}

KTEST(RnhMsg, MemberIndexesAreAlwaysAll128)
{
	static rnh_msg_rec m;
	static rnh_msg_map map;
	bzero(&m, sizeof(m));
	bzero(&map, sizeof(map));
	idl_map_set(&map, rnh_msg_map::has_member_nh_indexes);
	m.member_nh_indexes[0].index = 5;
	m.member_nh_indexes[127].index = 9;
	// Each entry follows its own map: empty entries, but all 128.
	uint32_t n = tlv_encode_rnh_msg_0(&m, &map, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 128u * 8);
	uint32_t ids[130];
	KT_ASSERT_EQ(ids_of(buf, n, ids, 130), 128u);
	KT_EXPECT_EQ(ids[127], 30u);
	for (uint32_t i = 0; i < 128; i++)
		idl_map_set(&map.member_nh_indexes[i], nh_idx_map::has_index);
	n = tlv_encode_rnh_msg_0(&m, &map, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 128u * 20);
	KT_EXPECT_EQ(kt_le32(buf), 30u);
	KT_EXPECT_EQ(kt_le32(buf + 16), 5u);
	KT_EXPECT_EQ(kt_le32(buf + 127 * 20 + 16), 9u);

	// 130 records with id 30: the first 128 fill the array, the other two
	// are consumed.
	for (uint32_t i = 0; i < 130; i++) {
		uint32_t rec[5] = { 30, 12, 1, 4, 1000 + i };
		__builtin_memcpy(in + 20 * i, rec, 20);
	}
	kmem_count c = {};
	static rnh_msg_rec got;
	KT_ASSERT_EQ(tlv_decode_rnh_msg_0(&got, nullptr, in, 130 * 20, kt_alloc, &c), 130 * 20);
	KT_EXPECT_EQ(got.member_nh_indexes[0].index, 1000u);
	KT_EXPECT_EQ(got.member_nh_indexes[127].index, 1127u);
	KT_EXPECT_EQ(got.member_count, 0u);
	tlv_release_rnh_msg_0(&got, nullptr, kt_free, &c);
	KT_EXPECT_EQ(c.live, 0);
}

KTEST(RnhMsg, WidthRulesOfTheMessages)
{
	// Any-width fields: 1 byte zero-extended, 8 bytes cut, 3 bytes read as
	// 0 yet present; plain 64-bit counters need all 8 bytes.
	static const struct {
		const idl_schema *s;
		uint32_t w[4];
		uint32_t n;
		uint32_t off;   // of the field in the record
		uint32_t size;
		uint64_t want;  // -1: malformed
	} cases[] = {
		{ &idl_schema_rnh_msg, { 8, 1, 0xf1 }, 12, 54, 2, 0xf1 },
		{ &idl_schema_rnh_msg, { 8, 8, 0x1234abcd, 0xffffffff }, 16, 54, 2, 0xabcd },
		{ &idl_schema_rnh_msg, { 8, 3, 0xffffff }, 12, 54, 2, 0 },
		{ &idl_schema_rnh_msg, { 26, 8, 0x11223344, 0x55667788 }, 16, 144, 4, 0x11223344 },
		{ &idl_schema_rnh_msg, { 2, 4, 0x89abcdef }, 12, 32, 8, 0x89abcdef },
		{ &idl_schema_rnh_msg, { 5, 2, 0x7777 }, 12, 48, 4, (uint64_t)-1 },
		{ &idl_schema_rt_msg, { 2, 1, 0x9c }, 12, 32, 8, 0x9c },
		{ &idl_schema_rt_msg, { 7, 3, 0xffffff }, 12, 46, 2, 0 },
		{ &idl_schema_rt_msg, { 8, 4, 0x1 }, 12, 0, 0, 0 },      // no id 8: skipped
		{ &idl_schema_rnhs_msg, { 4, 4, 0x1 }, 12, 40, 8, (uint64_t)-1 },
		{ &idl_schema_rnh_flood_info, { 13, 4, 0xfedcba98 }, 12, 148, 8, 0xfedcba98 },
		{ &idl_schema_rnh_flood_info, { 13, 5, 0xffffffff, 0xff }, 16, 148, 8, 0 },
		{ &idl_schema_rnhidxd_info, { 15, 4, 0x1 }, 12, 160, 8, (uint64_t)-1 },
	};
	static uint8_t rec[1024];
	static uint8_t map[1024];
	for (const auto &k : cases) {
		__builtin_memcpy(in, k.w, k.n);
		kmem_count c = {};
		int32_t r = idl_tlv_decode(k.s, rec, map, in, k.n, kt_alloc, &c);
		if (k.want == (uint64_t)-1) {
			KT_EXPECT_EQ(r, IDL_EMALFORMED);
		} else {
			KT_EXPECT_EQ(r, (int32_t)k.n);
			uint64_t v = 0;
			__builtin_memcpy(&v, rec + k.off, k.size);
			KT_EXPECT_EQ(v, k.want);
		}
		idl_tlv_release(k.s, rec, map, kt_free, &c);
		KT_EXPECT_EQ(c.live, 0);
	}
}

KTEST(RnhMsg, NextHopWithListMembersThroughTheEnvelope)
{
	static rnh_msg_rec m;
	static rnhlist_info_rec members[2];
	static msg_tag_label_rec labels[2];
	static msg_tag_nh_auto_policer_rec pol;
	bzero(&m, sizeof(m));
	bzero(members, sizeof(members));
	bzero(labels, sizeof(labels));
	bzero(&pol, sizeof(pol));
	m.hdr.version = 109;
	m.hdr.type = 10;
	m.nh_index.index = 4242;
	m.nh_type = 3;
	m.nh_info.sel = 3;
	m.nh_info.u.rnh_info_unilist.members.ptr.set(members);
	m.nh_info.u.rnh_info_unilist.members.count = 2;
	m.nh_info_len = 2 * 196;
	for (int i = 0; i < 2; i++) {
		members[i].rnhi_len = 196;
		members[i].rnhi_nh_index.index = 100 + i;
		members[i].rnhi_weight = (uint16_t)(10 * (i + 1));
	}
	msg_tag_label_set_label(&labels[0], 0xfffff);
	msg_tag_label_set_label_cos_value(&labels[0], 0xa5);
	msg_tag_label_set_label(&labels[1], 17);
	msg_tag_label_set_label_attributes(&labels[1], 0x1f);
	members[1].rnhi_tag.tag.tagt_opcode = 4;
	members[1].rnhi_tag.tag.labels.ptr.set(labels);
	members[1].rnhi_tag.tag.labels.count = 2;
	pol.policer_bw = 0x01020304;
	pol.policer_class = 7;
	members[1].rnhi_tag.policers.ptr.set(&pol);
	members[1].rnhi_tag.policers.count = 1;
	m.member_nh_indexes[3].index = 77;
	m.member_count = 4;
	m.pfe_flags = 0x8000000000000001ull;

	for (int tlv = 0; tlv < 2; tlv++) {
		kt_envelope e(tlv);
		KT_ASSERT_TRUE(e.through(10, &m, buf, sizeof(buf)));
		const rnh_msg_rec *got = e.member<rnh_msg_rec>();
		KT_EXPECT_EQ(got->nh_index.index, 4242u);
		KT_EXPECT_EQ(got->member_nh_indexes[3].index, 77u);
		KT_EXPECT_EQ(uint64_t{got->pfe_flags}, 0x8000000000000001ull);
		KT_ASSERT_EQ(got->nh_info.sel, 3u);
		const idl_list<rnhlist_info_rec> &ml = got->nh_info.u.rnh_info_unilist.members;
		KT_ASSERT_EQ(ml.count, 2u);
		const rnhlist_info_rec &m1 = ml.ptr.get()[1];
		KT_EXPECT_EQ(m1.rnhi_nh_index.index, 101u);
		KT_EXPECT_EQ(m1.rnhi_weight, 20);
		KT_EXPECT_EQ(m1.rnhi_tag.tag.tagt_opcode, 4);
		KT_ASSERT_EQ(m1.rnhi_tag.tag.labels.count, 2u);
		const msg_tag_label_rec *gl = m1.rnhi_tag.tag.labels.ptr.get();
		KT_EXPECT_EQ(msg_tag_label_label(&gl[0]), 0xfffffu);
		KT_EXPECT_EQ(msg_tag_label_label_cos_value(&gl[0]), 0xa5u);
		KT_EXPECT_EQ(msg_tag_label_label(&gl[1]), 17u);
		KT_EXPECT_EQ(msg_tag_label_label_attributes(&gl[1]), 0x1fu);
		KT_EXPECT_EQ(bcmp(&gl[0], &labels[0], sizeof(labels[0])), 0);
		KT_ASSERT_EQ(m1.rnhi_tag.policers.count, 1u);
		KT_EXPECT_EQ(m1.rnhi_tag.policers.ptr.get()->policer_bw, 0x01020304u);
		KT_EXPECT_EQ(m1.rnhi_tag.policers.ptr.get()->policer_class, 7);
		e.release();
		KT_EXPECT_EQ(e.c.live, 0);
	}
}

KTEST(RnhMsg, FixedLabelTemplate)
{
	// The labels travel unpacked: 20 bits in a word each.
	static tagp_rec t;
	bzero(&t, sizeof(t));
	t.tag.tagt_opcode = 8;
	tag_int_set_label1(&t.tag, 100);
	tag_int_set_label2(&t.tag, 0xabcde);
	tag_int_set_label3(&t.tag, 0x12345);
	tag_int_set_label_proto(&t.tag, 0xf);
	tag_int_set_label_cos_action(&t.tag, 3);
	t.tag.tagt_mtu = 1500;
	t.policers[7].policer_action = 2;
	// Bytes 4 to 11 hold one 64-bit bit string.
	uint64_t packed = 0;
	__builtin_memcpy(&packed, (const uint8_t *)&t.tag + 4, 8);
	KT_EXPECT_EQ(packed, 100ull | 0xabcdeull << 20 | 0x12345ull << 40 | 0xfull << 60);

	KT_ASSERT_EQ(idr_encode_tagp_0(&t, buf, sizeof(buf)), 104u);
	KT_EXPECT_EQ(kt_le32(buf + 8), 100u);
	KT_EXPECT_EQ(kt_le32(buf + 12), 0xabcdeu);
	KT_EXPECT_EQ(kt_le32(buf + 16), 0x12345u);
	KT_EXPECT_EQ(buf[20], 0xf);
	KT_EXPECT_EQ(buf[2], 3);
	KT_EXPECT_EQ(buf[40 + 7 * 8 + 5], 2);
	tagp_rec back;
	KT_ASSERT_EQ(idr_decode_tagp_0(&back, buf, 104), 104);
	KT_EXPECT_EQ(bcmp(&back, &t, sizeof(t)), 0);

	// TLV: eight slots always; a ninth id-2 element is consumed and ignored.
	uint32_t n = tlv_encode_tagp_0(&t, nullptr, buf, sizeof(buf));
	uint32_t ids[32];
	uint32_t k = ids_of(buf, n, ids, 32);
	KT_ASSERT_EQ(k, 9u);
	for (uint32_t i = 1; i < 9; i++)
		KT_EXPECT_EQ(ids[i], 2u);
	uint32_t slot = 8 + kt_le32(buf + n - 44 + 4);
	KT_ASSERT_EQ(slot, 44u);
	__builtin_memcpy(in, buf, n);
	__builtin_memcpy(in + n, buf + n - slot, slot);   // one more slot
	KT_ASSERT_EQ(tlv_decode_tagp_0(&back, nullptr, in, n + slot), (int32_t)(n + slot));
	KT_EXPECT_EQ(tag_int_label2(&back.tag), 0xabcdeu);
	KT_EXPECT_EQ(back.policers[7].policer_action, 2);

	// A 20-bit label needs its 4 bytes and keeps only its 20 bits.
	static const uint32_t lbl3[] = { 6, 3, 0x123456 };
	static const uint32_t lbl_wide[] = { 6, 4, 0xfff12345 };
	tag_int_rec ti;
	KT_EXPECT_EQ(tlv_decode_tag_int_0(&ti, nullptr, lbl3, sizeof(lbl3)), IDL_EMALFORMED);
	KT_ASSERT_EQ(tlv_decode_tag_int_0(&ti, nullptr, lbl_wide, sizeof(lbl_wide)), 12);
	KT_EXPECT_EQ(tag_int_label1(&ti), 0x12345u);
	KT_EXPECT_EQ(tag_int_label2(&ti), 0u);
}

KTEST(RnhMsg, MemberLengthOfListRequests)
{
	static rnhlist_info_rec list[3];
	static rnhidxd_info_rec leaves[2];
	static const struct {
		uint32_t sel, n;
		uint16_t size;
		uint32_t info_len;
		bool ok;
		uint32_t len_after, quotient;
		uint16_t size_after;
	} cases[] = {
		{ 3, 3, 200, 600, true, 588, 3, 196 },
		{ 3, 3, 196, 400, false, 400, 2, 196 },
		{ 3, 3, 0, 400, true, 400, 3, 0 },        // no size word: nothing checked
		{ 3, 3, 196, 0, true, 0, 3, 196 },        // no length: nothing checked
		{ 4, 2, 100, 200, true, 416, 2, 208 },
		{ 4, 2, 208, 208, false, 208, 1, 208 },
		{ 1, 0, 0, 12, true, 12, 0, 0 },          // other selectors pass
	};
	for (const auto &c : cases) {
		rnh_info_rec info;
		bzero(&info, sizeof(info));
		info.sel = c.sel;
		bzero(list, sizeof(list));
		bzero(leaves, sizeof(leaves));
		for (uint32_t i = 0; i < 3; i++)
			list[i].rnhi_len = c.size;
		for (uint32_t i = 0; i < 2; i++)
			leaves[i].rnhxi_len = c.size;
		if (c.sel == 3) {
			info.u.rnh_info_unilist.members.ptr.set(list);
			info.u.rnh_info_unilist.members.count = c.n;
		} else if (c.sel == 4) {
			info.u.rnh_info_idxd.members.ptr.set(leaves);
			info.u.rnh_info_idxd.members.count = c.n;
		}
		uint32_t len = c.info_len, count, quotient;
		KT_EXPECT_EQ(rnh_info_fixup(&info, &len, &count, &quotient), c.ok);
		KT_EXPECT_EQ(len, c.len_after);
		KT_EXPECT_EQ(quotient, c.quotient);
		KT_EXPECT_EQ(c.sel == 4 ? leaves[1].rnhxi_len : list[2].rnhi_len, c.size_after);
	}
}
