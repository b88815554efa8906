// a * b / d with products past 64 bits: the two-word route the board's
// 32-bit processor takes gives what 128-bit arithmetic gives, rounded down
// and up, and a quotient past 64 bits saturates.
#include "sys/sys/muldiv.h"
#include "tests/ktest.h"

KTEST(Muldiv, ProductsPastSixtyFourBits)
{
	constexpr uint64_t M = UINT64_MAX;
	struct {
		uint64_t a, b, d;
		uint64_t down, up;
	} cases[] = {
		{0, 0, 1, 0, 0},
		{7, 3, 2, 10, 11},
		{1000000, 200000000, 1000000000, 200000, 200000},
		// nanoseconds of a long uptime in 200 MHz ticks and back
		{1ull << 62, 200000000, 1000000000, 922337203685477580ull, 922337203685477581ull},
		{922337203685477581ull, 1000000000, 200000000, 4611686018427387905ull, 4611686018427387905ull},
		{M, M, M, M, M},
		{M, 2, 3, 12297829382473034410ull, 12297829382473034410ull},
		{M, M, 1ull << 63, M, M},                    // quotient past 64 bits
		{1ull << 32, 1ull << 32, 1, M, M},           // exactly 2^64: past too
		{(1ull << 32) - 1, (1ull << 32) + 1, 1, M, M},   // 2^64 - 1: just fits
		{5, 5, 0, M, M},                             // no divisor
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(muldiv64_words(c.a, c.b, c.d, false), c.down);
		KT_EXPECT_EQ(muldiv64_words(c.a, c.b, c.d, true), c.up);
		KT_EXPECT_EQ(muldiv64(c.a, c.b, c.d), c.down);
		KT_EXPECT_EQ(muldiv64_up(c.a, c.b, c.d), c.up);
	}
}
