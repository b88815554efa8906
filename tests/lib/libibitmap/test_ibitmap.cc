// Index bitmaps: the summary invariant under random operations against a
// flat bitmap model (lowest-free choice, counts), reservations, allocation
// in two maps at once and from pools.
#include "lib/libibitmap/ibitmap.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

namespace {

// Every summary bit equals "the word below is full"; l2 bits past the end of
// a 16384-index map stay set.
bool summaries_ok(const ibitmap *b)
{
	for (uint32_t w = 0; w < b->size / 32; w++)
		if (((b->l1[w >> 5] >> (w & 31)) & 1) != (b->l0[w] == 0xffffffff))
			return false;
	for (uint32_t w = 0; w < b->size / 1024; w++)
		if (((b->l2[w >> 5] >> (w & 31)) & 1) != (b->l1[w] == 0xffffffff))
			return false;
	if (b->size == 16384 && (b->l2[0] >> 16) != 0xffff)
		return false;
	return true;
}

uint8_t model[65536];

int model_lowest_free(uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (!model[i])
			return (int)i;
	return -1;
}

} // namespace

KTEST(Ibitmap, CreateSizes)
{
	static const struct {
		uint32_t size;
		bool ok;
	} sizes[] = { { 0, false }, { 8192, false }, { 20000, false }, { 16384, true },
		{ 32768, true }, { 65536, true }, { 1u << 20, true } };
	for (const auto &c : sizes) {
		ibitmap *b = ibitmap_create(c.size, 0);
		if ((b != nullptr) != c.ok)
			ktest_fail(__FILE__, __LINE__, "ibitmap_create(%u)", c.size);
		if (b) {
			KT_EXPECT_TRUE(summaries_ok(b));
			KT_EXPECT_EQ(b->used, 0u);
		}
		ibitmap_free(b);
	}
	ibitmap *b = ibitmap_create(16384, 0);
	KT_EXPECT_EQ(b->l2[0], 0xffff0000u);
	ibitmap_free(b);
	ibitmap_free(nullptr);

	b = ibitmap_create(65536, 100);
	KT_EXPECT_EQ(ibitmap_alloc_index(b), 100);
	KT_EXPECT_EQ(b->used, 1u);
	KT_EXPECT_EQ(is_ibitmap_set(b, 99), 1);
	ibitmap_free(b);
}

// Lowest free first, across bytes, words and groups; freeing a full word or
// group clears the summaries above it.
KTEST(Ibitmap, LowestFreeAndSummaries)
{
	ibitmap *b = ibitmap_create(32768, 0);
	for (int i = 0; i < 8; i++)
		KT_ASSERT_EQ(ibitmap_alloc_index(b), i);
	KT_EXPECT_EQ(ibitmap_alloc_index(b), 8);
	for (int i = 9; i < 1024; i++)
		KT_ASSERT_EQ(ibitmap_alloc_index(b), i);
	KT_EXPECT_EQ(b->l2[0] & 1, 1u);          // the first group is full
	KT_EXPECT_EQ(ibitmap_free_index(b, 40), 0);
	KT_EXPECT_EQ(b->l2[0] & 1, 0u);
	KT_EXPECT_EQ(b->l1[0] & 2, 0u);
	KT_EXPECT_TRUE(summaries_ok(b));
	KT_EXPECT_EQ(ibitmap_free_index(b, 40), -1);   // double free
	KT_EXPECT_EQ(ibitmap_set(b, 41), -1);          // already in use
	KT_EXPECT_EQ(ibitmap_alloc_index(b), 40);
	KT_EXPECT_EQ(ibitmap_alloc_index(b), 1024);
	KT_EXPECT_EQ(b->used, 1025u);
	KT_EXPECT_EQ(ibitmap_set(b, 32768), -1);
	KT_EXPECT_EQ(ibitmap_free_index(b, 40000), -1);
	ibitmap_free(b);
}

KTEST(Ibitmap, Reserve)
{
	ibitmap *b = ibitmap_create(16384, 0);
	KT_EXPECT_EQ(ibitmap_reserve(b, 5, 10), 0);
	for (uint32_t i = 0; i < 16; i++)
		KT_EXPECT_EQ(is_ibitmap_set(b, i), (i >= 5 && i <= 10) ? 1 : 0);
	KT_EXPECT_EQ(b->used, 0u);
	KT_EXPECT_EQ(ibitmap_reserve(b, 10, 5), -1);
	KT_EXPECT_EQ(ibitmap_reserve(b, 0, 16384), -1);
	// Ranges starting and ending inside words, spanning whole groups.
	KT_EXPECT_EQ(ibitmap_reserve(b, 30, 2100), 0);
	KT_EXPECT_TRUE(summaries_ok(b));
	KT_EXPECT_EQ(is_ibitmap_set(b, 29), 0);
	KT_EXPECT_EQ(is_ibitmap_set(b, 2100), 1);
	KT_EXPECT_EQ(is_ibitmap_set(b, 2101), 0);
	KT_EXPECT_EQ(ibitmap_reserve(b, 0, 16383), 0);
	KT_EXPECT_TRUE(summaries_ok(b));
	KT_EXPECT_EQ(ibitmap_alloc_index(b), -1);
	KT_EXPECT_EQ(b->used, 0u);
	ibitmap_free(b);
}

// Random sets, frees and allocations: the allocator's choice, the used count
// and the summaries agree with a flat model after every step.
KTEST(Ibitmap, RandomOpsAgainstModel)
{
	const uint32_t size = 65536;
	ibitmap *b = ibitmap_create(size, 37);
	memset(model, 0, sizeof(model));
	for (int i = 0; i < 37; i++)
		model[i] = 2;     // reserved
	uint32_t used = 0;
	rng r = { 99 };
	for (int step = 0; step < 40000; step++) {
		uint32_t op = r.below(10);
		// Work near a moving hot spot so words and groups fill and drain.
		uint32_t i = ((uint32_t)step * 7 + r.below(3000)) % size;
		if (op < 4) {
			int want = model_lowest_free(size);
			int got = ibitmap_alloc_index(b);
			KT_ASSERT_EQ(got, want);
			if (got >= 0) {
				model[got] = 1;
				used++;
			}
		} else if (op < 6) {
			KT_ASSERT_EQ(ibitmap_set(b, i), model[i] ? -1 : 0);
			if (!model[i]) {
				model[i] = 1;
				used++;
			}
		} else {
			int want = model[i] ? 0 : -1;
			if (model[i] == 2)
				continue;     // reserved indexes are not handed back
			KT_ASSERT_EQ(ibitmap_free_index(b, i), want);
			if (model[i]) {
				model[i] = 0;
				used--;
			}
		}
		KT_ASSERT_EQ(b->used, used);
		if (step % 1000 == 0) {
			KT_ASSERT_TRUE(summaries_ok(b));
			for (uint32_t j = 0; j < size; j++)
				KT_ASSERT_EQ(is_ibitmap_set(b, j), model[j] ? 1 : 0);
		}
	}
	// Fill the rest: every index comes out once, in order, then -1.
	for (uint32_t j = 0; j < size; j++) {
		if (!model[j]) {
			KT_ASSERT_EQ(ibitmap_alloc_index(b), (int)j);
			model[j] = 1;
		}
	}
	KT_EXPECT_EQ(ibitmap_alloc_index(b), -1);
	KT_EXPECT_TRUE(summaries_ok(b));
	ibitmap_free(b);
}

// The lowest index free in both maps, over the range both cover.
KTEST(Ibitmap, AllocWithDependency)
{
	ibitmap *a = ibitmap_create(65536, 0), *d = ibitmap_create(16384, 0);
	ibitmap_reserve(a, 0, 1023);
	ibitmap_reserve(d, 1024, 2047);
	ibitmap_set(a, 2048);
	ibitmap_set(d, 2049);
	KT_EXPECT_EQ(ibitmap_alloc_index_with_dep(a, d), 2050);
	KT_EXPECT_EQ(is_ibitmap_set(a, 2050) + is_ibitmap_set(d, 2050), 2);
	KT_EXPECT_EQ(a->used, 2u);
	KT_EXPECT_EQ(d->used, 2u);
	// Exhausted in combination only above 16384 of the larger map: none.
	ibitmap_reserve(d, 0, 16383);
	KT_EXPECT_EQ(ibitmap_alloc_index_with_dep(a, d), -1);
	ibitmap_free(a);
	ibitmap_free(d);

	// Interleaved occupancy: each map full where the other is free.
	a = ibitmap_create(32768, 0);
	d = ibitmap_create(32768, 0);
	for (uint32_t i = 0; i < 32768; i++)
		ibitmap_set((i / 32) % 2 ? a : d, i);
	KT_EXPECT_EQ(ibitmap_alloc_index_with_dep(a, d), -1);
	ibitmap_free_index(a, 32767 - 31);
	ibitmap_free_index(d, 32767 - 31);
	KT_EXPECT_EQ(ibitmap_alloc_index_with_dep(a, d), (int)(32767 - 31));
	ibitmap_free(a);
	ibitmap_free(d);
}

// Pools of a global space: each global index's position in its pool must be
// free in the local map; a full pool passes the search on unless strict.
KTEST(Ibitmap, AllocFromPool)
{
	ibitmap *local = ibitmap_create(16384, 0), *global = ibitmap_create(65536, 0);
	ibitmap_reserve(local, 0, 99);
	uint32_t idx;
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 3, &idx, 1), 0);
	KT_EXPECT_EQ(idx, 49152u + 100);
	KT_EXPECT_EQ(is_ibitmap_set(local, 100), 1);
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 7, &idx, 1), 0);  // 7 mod 4
	KT_EXPECT_EQ(idx, 49152u + 101);
	// A pool starting mid-word of the global summary (pool 1 at 16384).
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 1, &idx, 1), 0);
	KT_EXPECT_EQ(idx, 16384u + 102);
	KT_EXPECT_TRUE(summaries_ok(local) && summaries_ok(global));
	// Fill pool 1 in the global map: strict fails, otherwise pool 2.
	ibitmap_reserve(global, 16384, 32767);
	KT_EXPECT_EQ(ibitmap_alloc_index_from_pool(local, global, 1, &idx, 1), ENOMEM);
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 1, &idx, 0), 0);
	KT_EXPECT_EQ(idx, 32768u + 103);
	ibitmap_reserve(global, 32768, 65535);
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 1, &idx, 0), 0);
	KT_EXPECT_EQ(idx, 104u);                  // wrapped to pool 0
	ibitmap_reserve(global, 0, 16383);
	KT_EXPECT_EQ(ibitmap_alloc_index_from_pool(local, global, 1, &idx, 0), ENOMEM);
	KT_EXPECT_EQ(ibitmap_alloc_index_from_pool(global, local, 0, &idx, 0), EINVAL);
	ibitmap_free(local);
	ibitmap_free(global);

	// Larger pools: the local map's words pair with the pool's words.
	local = ibitmap_create(32768, 0);
	global = ibitmap_create(131072, 0);
	ibitmap_reserve(local, 0, 32000);
	ibitmap_set(global, 65536 + 32001);
	KT_ASSERT_EQ(ibitmap_alloc_index_from_pool(local, global, 2, &idx, 1), 0);
	KT_EXPECT_EQ(idx, 65536u + 32002);
	ibitmap_free(local);
	ibitmap_free(global);
}

KTEST(Ibitmap, SyncMaps)
{
	ibitmap *src = ibitmap_create(16384, 10), *dst = ibitmap_create(65536, 0);
	ibitmap_alloc_index(src);
	KT_ASSERT_EQ(ibitmap_sync_maps(dst, src), 0);
	KT_EXPECT_EQ(dst->used, 1u);
	KT_EXPECT_EQ(is_ibitmap_set(dst, 10), 1);
	// The source's end-of-space markers do not fill the larger map.
	KT_EXPECT_TRUE(summaries_ok(dst));
	KT_EXPECT_EQ(ibitmap_set(dst, 20000), 0);
	KT_EXPECT_EQ(ibitmap_sync_maps(dst, src), -1);     // destination in use
	KT_EXPECT_EQ(ibitmap_sync_maps(src, dst), -1);     // destination smaller
	ibitmap_free(src);
	ibitmap_free(dst);
}
