// The byte-order helpers, as host code sees them: fixed byte patterns in
// both orders, at an odd offset so nothing leans on alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "sys/sys/endian.h"

namespace {

// Pins the decoders and the encoders separately to one shared byte pattern, then runs them against
// each other over boundary values. The fixed pattern is needed because a round trip alone would
// still pass if both halves used the same wrong byte order.
const uint8_t pattern[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

TEST(Endian, DecodesKnownBytes)
{
	uint8_t buf[9] = {};
	memcpy(buf + 1, pattern, 8);
	const uint8_t *p = buf + 1;
	EXPECT_EQ(le16dec(p), 0x2301u);
	EXPECT_EQ(le32dec(p), 0x67452301u);
	EXPECT_EQ(le64dec(p), 0xefcdab8967452301ull);
	EXPECT_EQ(be16dec(p), 0x0123u);
	EXPECT_EQ(be32dec(p), 0x01234567u);
	EXPECT_EQ(be64dec(p), 0x0123456789abcdefull);
}

TEST(Endian, EncodesKnownBytesAndNothingElse)
{
	struct {
		const char *name;
		// Captureless lambdas convert to this plain pointer, so encoders of different value widths
		// share one table.
		void (*enc)(uint8_t *);
		size_t n;
	} cases[] = {
		{"le16", [](uint8_t *p) { le16enc(p, 0x2301); }, 2},
		{"le32", [](uint8_t *p) { le32enc(p, 0x67452301); }, 4},
		{"le64", [](uint8_t *p) { le64enc(p, 0xefcdab8967452301ull); }, 8},
		{"be16", [](uint8_t *p) { be16enc(p, 0x0123); }, 2},
		{"be32", [](uint8_t *p) { be32enc(p, 0x01234567); }, 4},
		{"be64", [](uint8_t *p) { be64enc(p, 0x0123456789abcdefull); }, 8},
	};
	for (auto &c : cases) {
		// Room for the widest encoding, 8 bytes, plus a guard byte on each side. For le16, n is 2,
		// so buf[1] and buf[2] change while buf[0] and buf[3] must keep 0x5a.
		uint8_t buf[10];
		memset(buf, 0x5a, sizeof(buf));
		c.enc(buf + 1);
		EXPECT_EQ(buf[0], 0x5a) << c.name;
		EXPECT_EQ(buf[1 + c.n], 0x5a) << c.name;
		// Each value is chosen to encode to the pattern's leading bytes.
		for (size_t i = 0; i < c.n; i++)
			EXPECT_EQ(buf[1 + i], pattern[i]) << c.name << " byte " << i;
	}
}

TEST(Endian, RoundTripsEdgeValues)
{
	// Top-bit and all-ones values expose sign extension while bytes are joined: 0x80 must not come
	// back as 0xff80.
	const uint64_t values[] = {0, 1, 0x80, 0xff, 0x8000, 0xffff, 0x80000000u, 0xffffffffu,
		0x8000000000000000ull, ~0ull};
	for (uint64_t v : values) {
		uint8_t b[8];
		// The casts keep only the low bits, so 0x80000000 is tested as 0 here and in full at the
		// wider sizes.
		le16enc(b, (uint16_t)v);
		EXPECT_EQ(le16dec(b), (uint16_t)v);
		be16enc(b, (uint16_t)v);
		EXPECT_EQ(be16dec(b), (uint16_t)v);
		le32enc(b, (uint32_t)v);
		EXPECT_EQ(le32dec(b), (uint32_t)v);
		be32enc(b, (uint32_t)v);
		EXPECT_EQ(be32dec(b), (uint32_t)v);
		le64enc(b, v);
		EXPECT_EQ(le64dec(b), v);
		be64enc(b, v);
		EXPECT_EQ(be64dec(b), v);
	}
}

}
