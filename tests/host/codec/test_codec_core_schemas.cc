// Field-level cases of the configuration-blob, synchronisation, card,
// option, injection and system messages: where short and long values
// land, what a run of repeated ids fills, and the order the encoder keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/codec/codec_util.h"

namespace {

// Builds element streams by hand, decodes them through the schema tables and compares the
// resulting records, presence maps and encodings with expected values. The builder and its byte
// helpers supply the input, and decode_tlv runs the decoder, checks that the whole input was
// consumed and hands back a typed view of the caller's record. Some cases then encode that record
// again or decode a second form of it. Blocks the decoder takes come from a low_arena, so a record
// must be released before the arena's live count can be checked.
struct tlv_buf {
	std::vector<uint8_t> b;

	tlv_buf &word(uint32_t w)
	{
		for (int i = 0; i < 4; i++)
			b.push_back((uint8_t)(w >> (8 * i)));
		return *this;
	}
	// One element: [id][length][value][padding to 4].
	tlv_buf &elem(uint32_t id, std::vector<uint8_t> v)
	{
		// The length word counts the value alone, without its padding: id 14 with 34 12 becomes 0e
		// 00 00 00, 02 00 00 00, 34 12 00 00, or 12 bytes with a length of 2.
		word(id).word((uint32_t)v.size());
		b.insert(b.end(), v.begin(), v.end());
		// Padding goes by the size of the whole buffer, which equals padding the value only
		// because the element started on a multiple of 4.
		while (b.size() % 4)
			b.push_back(0);
		return *this;
	}
	// The nested buffer is already padded, so here the inner padding does count towards the outer
	// length.
	tlv_buf &elem(uint32_t id, const tlv_buf &nested) { return elem(id, nested.b); }
	uint32_t len() const { return (uint32_t)b.size(); }
};

std::vector<uint8_t> le32(uint32_t w)
{
	return { (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)(w >> 24) };
}

// Consecutive byte values show which input byte landed where. Starting at 1 keeps copied bytes
// distinct from zero fill, until the value wraps past 255.
std::vector<uint8_t> seq(uint8_t first, size_t n)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(first + i);
	return v;
}

// The result points into rec, so it is valid only as long as rec is. A wrong byte count is
// recorded but does not stop the caller: the ASSERT macros return void and can't be used in a
// function with a result.
template <typename R> R *decode_tlv(any_record &rec, const idl_schema *s, const tlv_buf &in,
    low_arena &arena, bool with_map = true)
{
	EXPECT_EQ(codec_decode(s, GV_TLV, rec.rec(), with_map ? rec.map() : nullptr, in.b.data(), in.len(),
	    &arena), (int32_t)in.len());
	return (R *)rec.rec();
}

TEST(CoreSchemas, BlobMessageTakesId14AnywhereAndWritesItBetween7And8)
{
	tlv_buf in_order, swapped;
	in_order.elem(7, { 5 }).elem(14, { 0x34, 0x12 }).elem(8, le32(0x402));
	swapped.elem(8, le32(0x402)).elem(7, { 5 }).elem(14, { 0x34, 0x12 });
	low_arena arena;
	any_record a(&idl_schema_gencfg_msg), b(&idl_schema_gencfg_msg);
	auto *ra = decode_tlv<gencfg_msg_rec>(a, &idl_schema_gencfg_msg, in_order, arena);
	auto *rb = decode_tlv<gencfg_msg_rec>(b, &idl_schema_gencfg_msg, swapped, arena);
	// Comparing raw memory takes in any padding between fields too, so the order of arrival may
	// leave no trace anywhere in the record.
	EXPECT_EQ(memcmp(ra, rb, sizeof(gencfg_msg_rec)), 0);
	EXPECT_EQ(memcmp(a.map(), b.map(), sizeof(gencfg_msg_map)), 0);
	EXPECT_EQ(rb->v14, 0x1234);
	EXPECT_EQ(rb->gm_flags, 0x402u);

	std::vector<uint8_t> out(in_order.len());
	// Encoding the record that was read from the swapped input must still give the 7, 14, 8 order:
	// three elements of 12 bytes, 36 in all.
	ASSERT_EQ(codec_encode(&idl_schema_gencfg_msg, GV_TLV, rb, b.map(), out.data(), (uint32_t)out.size()),
	    in_order.len());
	EXPECT_EQ(out, in_order.b);
	codec_release(&idl_schema_gencfg_msg, GV_TLV, ra, a.map(), &arena);
	codec_release(&idl_schema_gencfg_msg, GV_TLV, rb, b.map(), &arena);
}

TEST(CoreSchemas, PeerMaskFillsTheWordsItIsGiven)
{
	struct {
		size_t bytes;
		uint32_t want[4];
	} cases[] = {
		{ 8, { 0x2000000, 1, 0, 0 } },
		{ 16, { 0x2000000, 1, 2, 3 } },
		{ 20, { 0x2000000, 1, 2, 3 } },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		std::vector<uint8_t> v;
		for (uint32_t w : { 0x2000000u, 1u, 2u, 3u, 4u })
			for (uint8_t x : le32(w))
				v.push_back(x);
		// The five words make 20 bytes, which this cuts to 8 or 16 or leaves whole. At 20 the
		// fifth word has no place in the mask, yet decode_tlv still expects it to be consumed.
		v.resize(c.bytes);
		tlv_buf in;
		in.elem(1, v);
		low_arena arena;
		any_record rec(&idl_schema_gencfg_type_peer_mask);
		auto *r = decode_tlv<gencfg_type_peer_mask_rec>(rec, &idl_schema_gencfg_type_peer_mask, in, arena);
		for (int w = 0; w < 4; w++)
			EXPECT_EQ(r->mask[w], c.want[w]) << "word " << w;
	}
}

TEST(CoreSchemas, ShortValuesOfAnyWidthAreZeroExtendedAndCountAsPresent)
{
	low_arena arena;
	{
		tlv_buf in;
		in.elem(4, le32(0x89abcdef));
		any_record rec(&idl_schema_ksync_msg);
		auto *r = decode_tlv<ksync_msg_rec>(rec, &idl_schema_ksync_msg, in, arena);
		uint64_t cookie = r->cp_cookie;
		EXPECT_EQ(cookie, 0x89abcdefull);
		EXPECT_TRUE(idl_map_isset(rec.map(), ksync_msg_map::has_cp_cookie));
		// The map is what tells a field that was not sent from one sent as zero.
		EXPECT_FALSE(idl_map_isset(rec.map(), ksync_msg_map::has_seqno));
	}
	{
		tlv_buf in;
		// Seven bytes are not read as a partial number: the field stays 0 although the bytes are
		// 01 to 07, and it still counts as present.
		in.elem(3, seq(1, 7));
		any_record rec(&idl_schema_ksync);
		auto *r = decode_tlv<ksync_rec>(rec, &idl_schema_ksync, in, arena);
		EXPECT_EQ(r->v3, 0u);
		EXPECT_TRUE(idl_map_isset(rec.map(), ksync_map::has_v3));
	}
	{
		tlv_buf in;
		in.elem(8, le32(0x1234));
		any_record rec(&idl_schema_pic_msg);
		auto *r = decode_tlv<pic_msg_rec>(rec, &idl_schema_pic_msg, in, arena);
		uint64_t v8 = r->v8;   // records are 4-byte aligned: no reference to a 64-bit field
		EXPECT_EQ(v8, 0x1234u);
	}
	{
		tlv_buf in;
		// The opposite case, a value longer than the field: of the words 3 and 4 only the first
		// reaches peer_unit.
		in.elem(1, { 3, 0, 0, 0, 4, 0, 0, 0 });
		any_record rec(&idl_schema_ltif_peer_ifl_subunit_struct);
		EXPECT_EQ(decode_tlv<ltif_peer_ifl_subunit_struct_rec>(rec, &idl_schema_ltif_peer_ifl_subunit_struct,
		    in, arena)->peer_unit, 3u);
	}
}

tlv_buf subgroup(uint8_t name_first, uint8_t option)
{
	std::vector<uint8_t> name(65, 0);
	name[0] = name_first;
	tlv_buf sg;
	sg.elem(1, name).elem(2, { option });
	return sg;
}

// Id 2 between two elements of id 15 ends the run. Without a map nothing records that a run was
// already taken, so the next one starts over at subgroup 0: 'c' replaces 'a' while 'b' stays.
TEST(CoreSchemas, BundleSubgroupsFillFromARunOfElements)
{
	struct {
		const char *what;
		std::vector<std::pair<uint32_t, tlv_buf>> elems;
		bool with_map;
		uint8_t want0, want1;
	} cases[] = {
		{ "one element fills subgroup 0", { { 15, subgroup('a', 1) } }, true, 'a', 0 },
		{ "a third element is consumed and ignored",
		  { { 15, subgroup('a', 1) }, { 15, subgroup('b', 2) }, { 15, subgroup('c', 3) } }, true, 'a', 'b' },
		{ "a later run is ignored with a map",
		  { { 15, subgroup('a', 1) }, { 15, subgroup('b', 2) }, { 2, tlv_buf{ { 1 } } }, { 15, subgroup('c', 3) } },
		  true, 'a', 'b' },
		{ "a later run fills from subgroup 0 again without a map",
		  { { 15, subgroup('a', 1) }, { 15, subgroup('b', 2) }, { 2, tlv_buf{ { 1 } } }, { 15, subgroup('c', 3) } },
		  false, 'c', 'b' },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		tlv_buf in;
		for (auto &e : c.elems)
			in.elem(e.first, e.second);
		low_arena arena;
		any_record rec(&idl_schema_agg_parent_options);
		auto *r = decode_tlv<agg_parent_options_rec>(rec, &idl_schema_agg_parent_options, in, arena, c.with_map);
		EXPECT_EQ((uint8_t)r->subgroups[0].name[0], c.want0);
		EXPECT_EQ((uint8_t)r->subgroups[1].name[0], c.want1);
		if (c.want1 == 0) {
			EXPECT_EQ(r->subgroups[1].option, 0);
		}
	}
}

TEST(CoreSchemas, BundleEncodingAlwaysCarriesBothSubgroups)
{
	agg_parent_options_rec r{};
	memcpy(r.subgroups[0].name, "sg", 3);
	std::vector<uint8_t> out(1024);
	uint32_t n = codec_encode(&idl_schema_agg_parent_options, GV_TLV, &r, nullptr, out.data(), (uint32_t)out.size());
	// The walk below indexes out up to n, so it must not start with a larger n.
	ASSERT_LE(n, out.size());
	unsigned runs = 0;
	for (uint32_t off = 0; off + 8 <= n;) {
		uint32_t id, len;
		memcpy(&id, &out[off], 4);
		memcpy(&len, &out[off + 4], 4);
		if (id == 15) {
			// The name takes 8 + 65 + 3 bytes of padding and the option 8 + 1 + 3, so 76 + 12 =
			// 88, even for the subgroup left all zero.
			EXPECT_EQ(len, 88u);
			runs++;
		}
		// Steps over the head and the padded value; a length of 1 advances 12 bytes, one of 88
		// advances 96.
		off += 8 + ((len + 3) & ~3u);
	}
	EXPECT_EQ(runs, 2u);
}

TEST(CoreSchemas, FixedArraysTakeWhatFitsOfTheirValue)
{
	struct {
		size_t bytes;
		size_t filled;
	} cases[] = { { 10, 10 }, { 65, 65 }, { 70, 65 } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		tlv_buf in;
		in.elem(4, seq(1, c.bytes));
		low_arena arena;
		any_record rec(&idl_schema_agg_opt);
		auto *r = decode_tlv<agg_opt_rec>(rec, &idl_schema_agg_opt, in, arena);
		for (size_t i = 0; i < sizeof(r->lp_subgroup); i++)
			ASSERT_EQ(r->lp_subgroup[i], i < c.filled ? (uint8_t)(1 + i) : 0) << "byte " << i;
		// Neither the arrival of the array nor the 5 bytes beyond its 65 may touch this separate
		// field.
		EXPECT_EQ(r->lp_subgroup_set, 0);
	}
}

TEST(CoreSchemas, OptionalBytesAreAllocatedOnlyWhereTheFormSaysSo)
{
	low_arena arena;
	tlv_buf in;
	in.elem(1, { 1 }).elem(3, le32(3)).elem(5, le32(5));
	any_record t(&idl_schema_rts_pktinject_tx_params);
	auto *rt = decode_tlv<rts_pktinject_tx_params_rec>(t, &idl_schema_rts_pktinject_tx_params, in, arena);
	EXPECT_FALSE(rt->p2);
	EXPECT_FALSE(rt->p4);
	EXPECT_EQ(arena.calls(), 0u);

	// The image always holds both bytes, so its decoder always allocates.
	std::vector<uint8_t> img(16);
	// The two null pointers are written as zero bytes, which is why they come back below as
	// allocated zeros and not as absent. This must run before rt is released.
	ASSERT_EQ(codec_encode(&idl_schema_rts_pktinject_tx_params, GV_IDR, rt, nullptr, img.data(), 16), 16u);
	any_record i(&idl_schema_rts_pktinject_tx_params);
	ASSERT_EQ(codec_decode(&idl_schema_rts_pktinject_tx_params, GV_IDR, i.rec(), nullptr, img.data(), 16, &arena), 16);
	auto *ri = (rts_pktinject_tx_params_rec *)i.rec();
	ASSERT_TRUE(ri->p2);
	ASSERT_TRUE(ri->p4);
	EXPECT_EQ(*ri->p2.get(), 0);
	EXPECT_EQ(*ri->p4.get(), 0);
	EXPECT_EQ(ri->p5, 5u);
	// Each record is released under the form that decoded it, and rt with the map it was decoded
	// with.
	codec_release(&idl_schema_rts_pktinject_tx_params, GV_IDR, ri, nullptr, &arena);
	codec_release(&idl_schema_rts_pktinject_tx_params, GV_TLV, rt, t.map(), &arena);
	EXPECT_EQ(arena.live(), 0u);
}

// Six bytes hold one whole word and the two left over are dropped. The list takes a single
// allocation whatever its count, and with no words its pointer stays null.
TEST(CoreSchemas, WordListsCountWholeWordsAndAnEmptyOneAllocatesNothing)
{
	struct {
		size_t bytes;
		uint32_t count;
	} cases[] = { { 6, 1 }, { 0, 0 }, { 12, 3 } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		tlv_buf in;
		in.elem(11, seq(1, c.bytes));
		low_arena arena;
		any_record rec(&idl_schema_rts_sysconf_msg);
		auto *r = decode_tlv<rts_sysconf_msg_rec>(rec, &idl_schema_rts_sysconf_msg, in, arena);
		EXPECT_EQ(r->v11.count, c.count);
		EXPECT_EQ(bool(r->v11.ptr), c.count != 0);
		EXPECT_EQ(arena.calls(), c.count ? 1u : 0u);
		if (c.count) {
			EXPECT_EQ(r->v11.ptr.get()[0], 0x04030201u);
		}
		codec_release(&idl_schema_rts_sysconf_msg, GV_TLV, r, rec.map(), &arena);
		EXPECT_EQ(arena.live(), 0u);
	}
}

TEST(CoreSchemas, StatisticsCountersAndPeerCloseTime)
{
	tlv_buf secs;
	secs.elem(1, le32(30));
	tlv_buf in;
	std::vector<uint8_t> ctr = seq(1, 12);
	// The counter gets 12 bytes and keeps the first 8, lowest byte first. The nested time carries
	// only its seconds, so tv_usec must read 0.
	in.elem(31, ctr).elem(32, secs).elem(33, seq(0x10, 8));
	low_arena arena;
	any_record rec(&idl_schema_sysstats_msg);
	auto *r = decode_tlv<sysstats_msg_rec>(rec, &idl_schema_sysstats_msg, in, arena);
	EXPECT_EQ(r->c27, 0x0807060504030201ull);
	EXPECT_EQ(r->last_close.tv_sec, 30u);
	EXPECT_EQ(r->last_close.tv_usec, 0u);
	EXPECT_EQ(r->cookie, 0x1716151413121110ull);
	EXPECT_EQ(r->c1, 0u);
}

// Every single-byte option: [1][1][value][0 0 0] in TLV, [value][0 0 0] as
// an image, and an image of 3 bytes is refused.
TEST(CoreSchemas, SingleByteOptionsInBothForms)
{
	const idl_schema *schemas[] = {
		&idl_schema_pictlv_app_mode, &idl_schema_pictlv_presence, &idl_schema_pictlv_pic_bounce,
		&idl_schema_pictlv_other_options, &idl_schema_if_pfe_container_options,
		&idl_schema_if_proxy_arp_options_msg, &idl_schema_if_mpls_max_labels_info,
		&idl_schema_if_arp_resp_options_msg, &idl_schema_if_lt_options_tlv,
		&idl_schema_if_ifl_l3mcast_conf_status,
	};
	const uint8_t tlv[] = { 1, 0, 0, 0, 1, 0, 0, 0, 0x5c, 0, 0, 0 };
	const uint8_t img[] = { 0x5c, 0, 0, 0 };
	for (const idl_schema *s : schemas) {
		SCOPED_TRACE(s->name);
		low_arena arena;
		for (gv_form f : { GV_TLV, GV_IDR }) {
			const uint8_t *bytes = f == GV_TLV ? tlv : img;
			uint32_t len = f == GV_TLV ? sizeof(tlv) : sizeof(img);
			any_record rec(s);
			ASSERT_EQ(codec_decode(s, f, rec.rec(), rec.map_for(f), bytes, len, &arena), (int32_t)len);
			// Reading the first byte of the record works for every schema listed because each
			// keeps its option at offset 0.
			EXPECT_EQ(*(const uint8_t *)rec.rec(), 0x5c);
			std::vector<uint8_t> out(len);
			ASSERT_EQ(codec_encode(s, f, rec.rec(), nullptr, out.data(), len), len);
			EXPECT_EQ(memcmp(out.data(), bytes, len), 0);
		}
		any_record rec(s);
		// The three bytes still include the option itself; only padding is cut off, and that alone
		// must fail the decode.
		EXPECT_EQ(codec_decode(s, GV_IDR, rec.rec(), nullptr, img, 3, &arena), -1);
	}
}

} // namespace
