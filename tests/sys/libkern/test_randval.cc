// Bounded random values: the seed step, bounds and the extreme arguments.
#include "sys/sys/randval.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

KTEST(Randval, SeedStepAndBounds)
{
	randval_seed = 1;
	KT_EXPECT_EQ(randlog2(0), 0u);
	KT_EXPECT_EQ(randval_seed, 797259822u);          // advanced all the same
	KT_EXPECT_EQ(randlog2(-3), 0u);
	uint32_t s = randval_seed * 797259821u + 1;
	KT_EXPECT_EQ(randlog2(32), s);
	s = s * 797259821u + 1;
	KT_EXPECT_EQ(randlog2(5), s >> 27);
	for (int i = 0; i < 1000; i++)
		KT_ASSERT_EQ(randval(1), 0u);
	static const uint32_t bounds[] = { 2, 3, 1000, 65535, 65536, 65537, 1000000, 0x7fffffff,
		0xffffffff };
	for (uint32_t n : bounds) {
		uint32_t hi = 0;
		for (int i = 0; i < 2000; i++) {
			uint32_t v = randval(n);
			KT_ASSERT_TRUE(v < n);
			hi = v > hi ? v : hi;
		}
		// The values spread over the range, not just its bottom.
		KT_EXPECT_TRUE(hi >= n / 2);
	}
	// Below 65536 the result is the exact upper half of seed * bound.
	randval_seed = 0x12345678;
	uint32_t next = 0x12345678u * 797259821u + 1;
	KT_EXPECT_EQ(randval(60000), (uint32_t)(((uint64_t)next * 60000) >> 32));
}
