// Round trips of every schema the build knows, in both encodings, with and
// without presence maps, from records built at random.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/codec/codec_util.h"
#include "tests/host/codec/record_gen.h"

namespace {

struct roundtrip_case {
	const idl_registry_entry *entry;
	gv_form form;
	bool with_map;
};

void PrintTo(const roundtrip_case &c, std::ostream *os)
{
	*os << c.entry->name << (c.form == GV_TLV ? " tlv" : " idr") << (c.with_map ? " map" : "");
}

std::vector<roundtrip_case> all_cases()
{
	std::vector<roundtrip_case> v;
	for (uint32_t i = 0; i < idl_registry_count; i++) {
		v.push_back({ &idl_registry[i], GV_TLV, true });
		v.push_back({ &idl_registry[i], GV_TLV, false });
		v.push_back({ &idl_registry[i], GV_IDR, false });
	}
	return v;
}

class roundtrip : public ::testing::TestWithParam<roundtrip_case> {};

// One low region for the arena decodes, what the last one used refilled
// with garbage before the next.
idl_arena &garbage_arena()
{
	static low_arena region_mem(32u << 20);
	static idl_arena a = { (uint8_t *)region_mem.alloc(16u << 20), 0, 16u << 20, nullptr, nullptr };
	memset(a.base, 0xA5, a.top);
	a.top = 0;
	return a;
}

TEST_P(roundtrip, decoded_record_is_what_was_encoded)
{
	const roundtrip_case &c = GetParam();
	const idl_schema *s = c.entry->schema;
	low_arena arena;
	for (uint32_t seed = 1; seed <= 60; seed++) {
		arena.reset();
		record_gen gen(arena, seed * 7919 + (uint32_t)c.form);
		std::vector<uint8_t> rec(s->rec_size), map(s->map_size + 4);
		gen.fill(s, rec.data(), c.with_map ? map.data() : nullptr);
		const uint8_t *m = c.with_map ? map.data() : nullptr;

		uint32_t n = codec_encode(s, c.form, rec.data(), m, nullptr, 0);
		std::vector<uint8_t> buf(n + 1, 0xEE);
		ASSERT_EQ(codec_encode(s, c.form, rec.data(), m, buf.data(), n), n) << "seed " << seed;
		ASSERT_EQ(buf[n], 0xEE) << "seed " << seed;
		EXPECT_EQ(n % 4, 0u);
		{
			// The generated encoder writes the generic one's bytes, in
			// buffers that hold it and in buffers cut short anywhere.
			if (s->kind == IDL_S_RECORD) {
				EXPECT_NE(c.form == GV_TLV ? (void *)s->tlv_enc : (void *)s->idr_enc, nullptr);
			}
			for (uint32_t cut : { n, n - 1, n / 2, n / 3 + 1, 13u, 12u, 9u, 5u, 1u, 0u }) {
				if (cut > n)
					continue;
				std::vector<uint8_t> a(n + 1, 0xEE), b(n + 1, 0xEE);
				ASSERT_EQ(codec_encode(s, c.form, rec.data(), m, a.data(), cut),
				    codec_encode_generic(s, c.form, rec.data(), m, b.data(), cut)) << "seed " << seed;
				ASSERT_EQ(a, b) << "seed " << seed << " cut " << cut;
			}
			// So do the decoders, on the bytes whole, cut short, and with
			// one byte changed (ids, lengths and values alike).
			if (s->kind != IDL_S_EXTERN) {
				EXPECT_NE(c.form == GV_TLV ? (void *)s->tlv_dec : (void *)s->idr_dec, nullptr);
			}
			for (uint32_t cut : { n, n - 1, n / 2, n / 3 + 1, 13u, 12u, 9u, 5u, 1u, 0u })
				if (cut <= n)
					expect_decoders_agree(s, c.form, buf.data(), cut, c.with_map, &arena,
					    "seed " + std::to_string(seed) + " cut " + std::to_string(cut));
			struct { uint32_t at; uint8_t x; } flips[] = {
				{ 0, 0x01 }, { 4, 0x01 }, { 4, 0x80 }, { 5, 0x01 }, { 8, 0xFF },
				{ 12, 0x02 }, { 16, 0x04 }, { n / 2, 0x01 }, { n / 2 + 4, 0x10 }, { n - 4, 0xFF },
			};
			for (auto fl : flips) {
				if (fl.at >= n)
					continue;
				std::vector<uint8_t> bad(buf.begin(), buf.begin() + n);
				bad[fl.at] ^= fl.x;
				expect_decoders_agree(s, c.form, bad.data(), n, c.with_map, &arena,
				    "seed " + std::to_string(seed) + " byte " + std::to_string(fl.at));
			}
		}

		unsigned built = arena.live();
		any_record got(s);
		int32_t r = codec_decode(s, c.form, got.rec(), c.form == GV_TLV ? got.map() : nullptr,
		    buf.data(), n, &arena);
		ASSERT_EQ(r, (int32_t)n) << "seed " << seed << ": " << hex(buf.data(), n);
		std::string d = record_gen::diff(s, rec.data(), m, (const uint8_t *)got.rec(), s->name);
		EXPECT_EQ(d, "") << "seed " << seed << ": " << hex(buf.data(), n);

		// The decoded record encodes to the same bytes (no map: every
		// field it holds).
		if (!c.with_map) {
			std::vector<uint8_t> again(n + 8);
			EXPECT_EQ(codec_encode(s, c.form, got.rec(), nullptr, again.data(), again.size()), n);
			EXPECT_EQ(memcmp(again.data(), buf.data(), n), 0)
			    << "seed " << seed << ": " << hex(again.data(), n) << " against " << hex(buf.data(), n);
		}
		// Into an arena that the decoders carve themselves, its memory
		// garbage as a reused region's is: the same record, and with its
		// map the same encoding as the callbacks' decode.
		idl_arena &ia = garbage_arena();
		any_record in_arena(s);
		void *am = c.form == GV_TLV ? in_arena.map() : nullptr;
		r = c.form == GV_TLV ? idl_tlv_decode(s, in_arena.rec(), am, buf.data(), n, idl_arena_alloc, &ia) :
				       idl_idr_decode(s, in_arena.rec(), buf.data(), n, idl_arena_alloc, &ia);
		ASSERT_EQ(r, (int32_t)n) << "seed " << seed << " (arena): " << hex(buf.data(), n);
		d = record_gen::diff(s, rec.data(), m, (const uint8_t *)in_arena.rec(), s->name);
		EXPECT_EQ(d, "") << "seed " << seed << " (arena): " << hex(buf.data(), n);
		uint32_t en = codec_encode(s, c.form, got.rec(), c.form == GV_TLV ? got.map() : nullptr, nullptr, 0);
		std::vector<uint8_t> e1(en), e2(en);
		codec_encode(s, c.form, got.rec(), c.form == GV_TLV ? got.map() : nullptr, e1.data(), en);
		EXPECT_EQ(codec_encode(s, c.form, in_arena.rec(), am, e2.data(), en), en) << "seed " << seed << " (arena)";
		EXPECT_EQ(e1, e2) << "seed " << seed << " (arena)";
		// An arena too small for the record hands the rest to its callback.
		{
			static low_arena spill(64u << 20);
			spill.reset();
			idl_arena &small = garbage_arena();
			small.size = n / 4;
			small.more = low_arena::alloc_cb;
			small.more_arg = &spill;
			any_record split(s);
			void *sm = c.form == GV_TLV ? split.map() : nullptr;
			r = c.form == GV_TLV ? idl_tlv_decode(s, split.rec(), sm, buf.data(), n, idl_arena_alloc, &small) :
					       idl_idr_decode(s, split.rec(), buf.data(), n, idl_arena_alloc, &small);
			small.size = 16u << 20;
			small.more = nullptr;
			small.more_arg = nullptr;
			ASSERT_EQ(r, (int32_t)n) << "seed " << seed << " (small arena)";
			std::vector<uint8_t> e3(en);
			EXPECT_EQ(codec_encode(s, c.form, split.rec(), sm, e3.data(), en), en) << "seed " << seed;
			EXPECT_EQ(e1, e3) << "seed " << seed << " (small arena)";
		}

		codec_release(s, c.form, got.rec(), c.form == GV_TLV ? got.map() : nullptr, &arena);
		EXPECT_EQ(arena.live(), built) << "seed " << seed << ": release left blocks behind";
	}
}

INSTANTIATE_TEST_SUITE_P(codec, roundtrip, ::testing::ValuesIn(all_cases()),
    [](const ::testing::TestParamInfo<roundtrip_case> &info) {
	    return std::string(info.param.entry->name) + (info.param.form == GV_TLV ? "_tlv" : "_idr") +
		(info.param.with_map ? "_map" : "");
    });

}  // namespace
