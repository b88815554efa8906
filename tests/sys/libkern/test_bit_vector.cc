// Bit vectors: growth, limits, lowest clear bit and copies, against a flat
// model.
#include "sys/sys/bit_vector.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

KTEST(BitVector, GrowthAndQueries)
{
	bit_vector *v = bit_vector_init(0);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(bit_vector_isclear(v), 1);
	KT_EXPECT_EQ(bit_vector_ffr(v), 0u);
	KT_EXPECT_EQ(bit_vector_set(&v, 100), 0);
	KT_EXPECT_EQ(v->bytes, 16u);
	KT_EXPECT_TRUE(bit_vector_isset(v, 100) != 0);
	KT_EXPECT_EQ(bit_vector_isset(v, 200), 0);
	KT_EXPECT_EQ(bit_vector_isclear(v), 0);
	KT_EXPECT_EQ(bit_vector_reset(&v, 100), 0);
	KT_EXPECT_EQ(bit_vector_isclear(v), 1);
	KT_EXPECT_EQ(bit_vector_reset(&v, 5000), 0);    // not stored: nothing to do
	for (uint32_t i = 0; i < 40; i++)
		bit_vector_set(&v, i);
	KT_EXPECT_EQ(bit_vector_ffr(v), 40u);
	for (uint32_t i = 40; i < 128; i++)
		bit_vector_set(&v, i);
	KT_EXPECT_EQ(bit_vector_ffr(v), 128u);           // past the stored bytes
	bit_vector *c = nullptr;
	KT_ASSERT_EQ(bit_vector_copy(v, &c), 0);
	bit_vector_reset_all(&v);
	KT_EXPECT_EQ(v->bytes, 0u);
	KT_EXPECT_EQ(bit_vector_isset(v, 3), 0);
	KT_EXPECT_TRUE(bit_vector_isset(c, 127) != 0);
	KT_EXPECT_EQ(bit_vector_ffr(c), 128u);
	bit_vector_free(v);
	bit_vector_free(c);

	bit_vector *m = bit_vector_init(64);
	KT_EXPECT_EQ(bit_vector_set(&m, 64), 1);
	KT_EXPECT_EQ(bit_vector_reset(&m, 64), 1);
	KT_EXPECT_EQ(bit_vector_set(&m, 63), 0);
	bit_vector_free(m);
}

KTEST(BitVector, RandomAgainstModel)
{
	static bool model[700];
	bit_vector *v = bit_vector_init(0);
	uint32_t x = 1;
	for (int step = 0; step < 5000; step++) {
		x = x * 1664525 + 1013904223;
		uint32_t bit = (x >> 8) % 700;
		if ((x >> 4) & 1) {
			KT_ASSERT_EQ(bit_vector_set(&v, bit), 0);
			model[bit] = true;
		} else {
			KT_ASSERT_EQ(bit_vector_reset(&v, bit), 0);
			model[bit] = false;
		}
		// Bits past the stored bytes are clear, so the first clear bit of
		// the model is the answer.
		uint32_t want = 0;
		while (want < 700 && model[want])
			want++;
		KT_ASSERT_EQ(bit_vector_ffr(v), want);
		KT_ASSERT_EQ((bit_vector_isset(v, bit) != 0), model[bit]);
	}
	bit_vector_free(v);
}
