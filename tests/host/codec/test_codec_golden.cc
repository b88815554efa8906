// The byte examples of the codec rules, decoded and re-encoded, with every
// allocation refused in turn and every short output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/host/codec/codec_util.h"
#include "tests/host/codec/golden_vectors.h"

void PrintTo(const golden_vector &gv, std::ostream *os)
{
	*os << gv.what;
}

namespace {

class golden : public ::testing::TestWithParam<golden_vector> {};

std::string vector_name(const ::testing::TestParamInfo<golden_vector> &info)
{
	return std::to_string(info.index);
}

TEST_P(golden, decodes_to_the_stated_result)
{
	const golden_vector &gv = GetParam();
	SCOPED_TRACE(gv.what);
	low_arena arena;
	any_record rec(gv.schema);

	int32_t r = codec_decode(gv.schema, gv.form, rec.rec(), nullptr, gv.bytes, gv.len, &arena);
	EXPECT_EQ(r, gv.result);
	codec_release(gv.schema, gv.form, rec.rec(), nullptr, &arena);
	EXPECT_EQ(arena.live(), 0u) << "release left blocks behind";

	if (gv.form == GV_TLV) {
		// With a map the first occurrence wins, so a stream that fails only
		// on a repetition decodes; every other result is the same.
		arena.reset();
		int32_t rm = codec_decode(gv.schema, gv.form, rec.rec(), rec.map(), gv.bytes, gv.len, &arena);
		if (gv.result != -1) {
			EXPECT_EQ(rm, gv.result);
		}
		codec_release(gv.schema, gv.form, rec.rec(), rec.map(), &arena);
		EXPECT_EQ(arena.live(), 0u);
	}
}

// Vectors that are exactly what the encoder writes.
class canonical : public golden {};

std::vector<golden_vector> canonical_vectors()
{
	std::vector<golden_vector> v;
	for (const golden_vector &gv : golden_vectors)
		if (gv.canonical)
			v.push_back(gv);
	return v;
}

TEST_P(canonical, bytes_come_back_from_the_encoder)
{
	const golden_vector &gv = GetParam();
	SCOPED_TRACE(gv.what);
	low_arena arena;
	any_record rec(gv.schema);
	ASSERT_EQ(codec_decode(gv.schema, gv.form, rec.rec(), nullptr, gv.bytes, gv.len, &arena),
	    (int32_t)gv.len);

	EXPECT_EQ(codec_encode(gv.schema, gv.form, rec.rec(), nullptr, nullptr, 0), gv.len);
	// Every buffer length: nothing past it is touched, what is written is
	// the golden prefix, and the result is always the full length.
	std::vector<uint8_t> out(gv.len + 16);
	for (uint32_t L = 0; L <= gv.len + 8; L++) {
		memset(out.data(), 0xEE, out.size());
		uint32_t n = codec_encode(gv.schema, gv.form, rec.rec(), nullptr, out.data(), L);
		ASSERT_EQ(n, gv.len) << "buffer " << L;
		for (uint32_t i = L; i < out.size(); i++)
			ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written past a buffer of " << L;
		for (uint32_t i = 0; i < L && i < gv.len; i++) {
			if (out[i] != 0xEE) {
				ASSERT_EQ(out[i], gv.bytes[i]) << "byte " << i << ", buffer " << L;
			}
		}
	}
	memset(out.data(), 0xEE, out.size());
	codec_encode(gv.schema, gv.form, rec.rec(), nullptr, out.data(), gv.len);
	EXPECT_EQ(hex(out.data(), gv.len), hex(gv.bytes, gv.len));
	codec_release(gv.schema, gv.form, rec.rec(), nullptr, &arena);
	EXPECT_EQ(arena.live(), 0u);
}

TEST_P(golden, refused_allocations_fail_cleanly)
{
	const golden_vector &gv = GetParam();
	SCOPED_TRACE(gv.what);
	low_arena arena;
	any_record rec(gv.schema);
	codec_decode(gv.schema, gv.form, rec.rec(), rec.map_for(gv.form), gv.bytes, gv.len, &arena);
	unsigned calls = arena.calls();
	codec_release(gv.schema, gv.form, rec.rec(), rec.map_for(gv.form), &arena);

	for (unsigned k = 1; k <= calls; k++) {
		arena.reset();
		arena.fail_at(k);
		int32_t r = codec_decode(gv.schema, gv.form, rec.rec(), rec.map_for(gv.form),
		    gv.bytes, gv.len, &arena);
		EXPECT_EQ(r, IDL_ENOMEM) << "allocation " << k << " refused";
		codec_release(gv.schema, gv.form, rec.rec(), rec.map_for(gv.form), &arena);
		EXPECT_EQ(arena.live(), 0u) << "allocation " << k << " refused";
	}

	// Without a callback a decoder that needs memory says so.
	if (calls != 0 && gv.schema->owns) {
		EXPECT_EQ(codec_decode(gv.schema, gv.form, rec.rec(), rec.map_for(gv.form),
		    gv.bytes, gv.len, nullptr), IDL_ENOMEM);
	}
}

INSTANTIATE_TEST_SUITE_P(codec, golden, ::testing::ValuesIn(golden_vectors), vector_name);
INSTANTIATE_TEST_SUITE_P(codec, canonical, ::testing::ValuesIn(canonical_vectors()), vector_name);

}  // namespace
