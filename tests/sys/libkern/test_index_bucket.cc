// Index buckets: lowest first, specific takes and returns, bounds, and a
// range starting at 0.
#include "sys/sys/errno.h"
#include "sys/sys/index_bucket.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

KTEST(IndexBucket, GetReturnAndBounds)
{
	index_bucket *b = index_bucket_init(100, 40);
	KT_ASSERT_TRUE(b != nullptr);
	for (uint32_t i = 100; i < 140; i++)
		KT_ASSERT_EQ(index_bucket_get(b), i);
	KT_EXPECT_EQ(index_bucket_get(b), 0u);
	KT_EXPECT_EQ(index_bucket_return(b, 105), 0);
	KT_EXPECT_EQ(index_bucket_get(b), 105u);
	KT_EXPECT_EQ(index_bucket_return(b, 140), EINVAL);
	KT_EXPECT_EQ(index_bucket_return(b, 99), EINVAL);
	KT_EXPECT_EQ(index_bucket_return(b, 105), 0);
	KT_EXPECT_EQ(index_bucket_return(b, 105), ENOENT);
	KT_EXPECT_EQ(index_bucket_get_specific(b, 105), 0);
	KT_EXPECT_EQ(index_bucket_get_specific(b, 105), EEXIST);
	KT_EXPECT_EQ(index_bucket_get_specific(b, 140), EINVAL);
	index_bucket_destroy(b);

	KT_EXPECT_EQ(index_bucket_init(0xfffffff0u, 0x20), nullptr);
	KT_EXPECT_EQ(index_bucket_get(nullptr), 0u);
	KT_EXPECT_EQ(index_bucket_get_specific(nullptr, 1), EINVAL);
	index_bucket_destroy(nullptr);

	// Words past the count stay taken; taking out of order keeps the order.
	b = index_bucket_init(1000, 70);
	KT_EXPECT_EQ(index_bucket_get_specific(b, 1000), 0);
	KT_EXPECT_EQ(index_bucket_get_specific(b, 1033), 0);
	int n = 0;
	uint32_t prev = 0;
	for (uint32_t i; (i = index_bucket_get(b)) != 0; n++) {
		KT_ASSERT_TRUE(i > prev && i < 1070 && i != 1033);
		prev = i;
	}
	KT_EXPECT_EQ(n, 68);
	index_bucket_destroy(b);
}

// With base 0 a get never answers index 0, which would read as "full".
KTEST(IndexBucket, RangeFromZero)
{
	index_bucket *b = index_bucket_init(0, 3);
	KT_EXPECT_EQ(index_bucket_get(b), 1u);
	KT_EXPECT_EQ(index_bucket_get(b), 2u);
	KT_EXPECT_EQ(index_bucket_get(b), 0u);       // full
	KT_EXPECT_EQ(index_bucket_get_specific(b, 0), 0);
	KT_EXPECT_EQ(index_bucket_return(b, 0), 0);
	index_bucket_destroy(b);
}
