// Block allocator: tree shapes, first-fit allocation, frees, fills and
// resizing against a per-block model, and the double-free panics.
#include "sys/sys/blist.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

bool model[1100];   // true: free

// The lowest run of count free blocks inside one 32-block leaf.
daddr_t model_alloc(int64_t blocks, int64_t count)
{
	for (int64_t leaf = 0; leaf < blocks; leaf += 32) {
		for (int64_t j = 0; j + count <= 32 && leaf + j + count <= blocks; j++) {
			bool ok = true;
			for (int64_t k = 0; k < count && ok; k++)
				ok = model[leaf + j + k];
			if (ok)
				return leaf + j;
		}
	}
	return SWAPBLK_NONE;
}

int64_t model_free_count(int64_t blocks)
{
	int64_t n = 0;
	for (int64_t i = 0; i < blocks; i++)
		n += model[i];
	return n;
}

} // namespace

KTEST(Blist, Shapes)
{
	blist *b = blist_create(1);
	KT_EXPECT_EQ(b->radix, 32);
	KT_EXPECT_EQ(b->skip, 0);
	KT_EXPECT_EQ(b->rootblks, 1);
	KT_EXPECT_EQ(b->free, 0);
	blist_destroy(b);
	b = blist_create(33);
	KT_EXPECT_EQ(b->radix, 512);
	KT_EXPECT_EQ(b->skip, 16);
	KT_EXPECT_EQ(b->rootblks, 4);                 // root, two leaves, terminator
	KT_EXPECT_EQ(b->root[3].hint, -1);
	blist_destroy(b);
	b = blist_create(8192);
	KT_EXPECT_EQ(b->skip, 272);
	blist_destroy(b);
}

KTEST(Blist, AllocFreeAndFill)
{
	blist *b = blist_create(512);
	blist_free(b, 0, 64);
	KT_EXPECT_EQ(b->free, 64);
	KT_EXPECT_EQ(blist_alloc(b, 32), 0);
	KT_EXPECT_EQ(blist_alloc(b, 32), 32);
	KT_EXPECT_EQ(blist_alloc(b, 32), SWAPBLK_NONE);
	KT_EXPECT_EQ(b->free, 0);
	// A leaf with blocks 0-3 and 8-15 free: five go at 8.
	blist_free(b, 64, 4);
	blist_free(b, 72, 8);
	KT_EXPECT_EQ(blist_alloc(b, 5), 72);
	KT_EXPECT_EQ(blist_alloc(nullptr, 1), SWAPBLK_NONE);
	// Fill a range holding ten free blocks.
	blist_free(b, 200, 10);
	int64_t before = b->free;
	KT_EXPECT_EQ(blist_fill(b, 190, 30), 10);
	KT_EXPECT_EQ(b->free, before - 10);
	KT_EXPECT_EQ(blist_alloc(b, 1), 64);
	blist_destroy(b);
}

// Random frees of allocated runs, allocations of 1 to 32 blocks and fills
// over 1000 blocks: every answer and the free count match the model.
KTEST(Blist, RandomOpsAgainstModel)
{
	const int64_t blocks = 1000;
	blist *b = blist_create(blocks);
	for (int64_t i = 0; i < blocks; i++)
		model[i] = false;
	uint32_t x = 7;
	for (int step = 0; step < 6000; step++) {
		x = x * 1103515245 + 12345;
		uint32_t op = (x >> 16) % 10;
		x = x * 1103515245 + 12345;
		int64_t start = (x >> 8) % blocks;
		x = x * 1103515245 + 12345;
		int64_t len = 1 + (x >> 8) % (op < 4 ? 96 : 32);
		if (start + len > blocks)
			len = blocks - start;
		if (op < 4) {
			bool all_used = true;
			for (int64_t i = start; i < start + len; i++)
				all_used &= !model[i];
			if (!all_used)
				continue;
			blist_free(b, start, len);
			for (int64_t i = start; i < start + len; i++)
				model[i] = true;
		} else if (op < 9) {
			daddr_t want = model_alloc(blocks, len);
			KT_ASSERT_EQ(blist_alloc(b, len), want);
			if (want != SWAPBLK_NONE)
				for (int64_t i = want; i < want + len; i++)
					model[i] = false;
		} else {
			int64_t want = 0;
			for (int64_t i = start; i < start + len; i++) {
				want += model[i];
				model[i] = false;
			}
			KT_ASSERT_EQ(blist_fill(b, start, len), want);
		}
		KT_ASSERT_EQ(b->free, model_free_count(blocks));
	}
	// Resize keeps every free block and frees the added range on request.
	blist_resize(&b, 1100, 1);
	for (int64_t i = blocks; i < 1100; i++)
		model[i] = true;
	KT_EXPECT_EQ(b->free, model_free_count(1100));
	for (int64_t i = 0; i < 1100; i++) {
		if (model[i]) {
			KT_ASSERT_EQ(blist_fill(b, i, 1), 1);
		}
	}
	KT_EXPECT_EQ(b->free, 0);
	blist_destroy(b);
}

KTEST_BOOT(Blist, DoubleFreePanics, { nullptr, {}, "blst_radix_free: freeing free block" })
{
	blist *b = blist_create(512);
	blist_free(b, 10, 5);
	blist_free(b, 12, 1);
}

KTEST_BOOT(Blist, AllocationTooLargePanics, { nullptr, {}, "blist_meta_alloc: allocation too large" })
{
	blist *b = blist_create(512);
	blist_free(b, 0, 512);
	blist_alloc(b, 33);
}
