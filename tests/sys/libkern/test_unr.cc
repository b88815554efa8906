// Unit numbers: lowest free first, exhaustion, and random frees and
// allocations against a flat model with the run list kept compact.
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "sys/sys/unr.h"
#include "tests/ktest.h"

KTEST(Unr, SmallRange)
{
	unrhdr *uh = new_unrhdr(10, 20, nullptr);
	for (uint32_t i = 10; i <= 20; i++)
		KT_ASSERT_EQ(alloc_unr(uh), i);
	KT_EXPECT_EQ(alloc_unr(uh), 4294967295u);
	free_unr(uh, 15);
	KT_EXPECT_EQ(alloc_unr(uh), 15u);
	free_unr(uh, 20);
	free_unr(uh, 10);
	KT_EXPECT_EQ(alloc_unr(uh), 10u);
	KT_EXPECT_EQ(alloc_unr(uh), 20u);
	KT_EXPECT_EQ(uh->busy, 11u);
	for (uint32_t i = 10; i <= 20; i++)
		free_unr(uh, i);
	KT_EXPECT_EQ(uh->busy, 0u);
	KT_EXPECT_EQ(uh->alloc, 0u);
	KT_EXPECT_EQ(uh->first, 0u);
	KT_EXPECT_EQ(uh->last, 11u);
	// Numbers outside the range or not allocated change nothing.
	free_unr(uh, 5);
	free_unr(uh, 12);
	KT_EXPECT_EQ(uh->busy, 0u);
	delete_unrhdr(uh);
}

KTEST(Unr, RandomAgainstModel)
{
	static bool used[3000];
	struct mtx m;
	mtx_init(&m, "test units", nullptr, MTX_DEF);
	unrhdr *uh = new_unrhdr(100, 3099, &m);
	uint32_t x = 99, busy = 0;
	for (int step = 0; step < 20000; step++) {
		x = x * 1664525 + 1013904223;
		if ((x >> 20) % 3 != 0) {
			uint32_t want = 0;
			while (want < 3000 && used[want])
				want++;
			uint32_t got = alloc_unr(uh);
			KT_ASSERT_EQ(got, want < 3000 ? want + 100 : 4294967295u);
			if (want < 3000) {
				used[want] = true;
				busy++;
			}
		} else {
			uint32_t i = (x >> 8) % 3000;
			free_unr(uh, i + 100);
			busy -= used[i];
			used[i] = false;
		}
		KT_ASSERT_EQ(uh->busy, busy);
		// The list describes the numbers between first and last exactly.
		uint32_t n = uh->first, runs = 0;
		for (uint32_t i = 0; i < uh->first; i++)
			KT_ASSERT_TRUE(used[i]);
		unr *u;
		void *prev_kind = (void *)1;
		TAILQ_FOREACH(u, &uh->head, list) {
			KT_ASSERT_TRUE(u->len > 0 && u->ptr != prev_kind);   // merged neighbours
			for (uint32_t i = 0; i < u->len; i++)
				KT_ASSERT_EQ(used[n + i], u->ptr != nullptr);
			prev_kind = u->ptr;
			n += u->len;
			runs++;
		}
		KT_ASSERT_EQ(n + uh->last, 3000u);
		KT_ASSERT_EQ(uh->alloc, runs);
	}
	for (uint32_t i = 0; i < 3000; i++)
		if (used[i])
			free_unr(uh, i + 100);
	KT_EXPECT_EQ(uh->alloc, 0u);
	delete_unrhdr(uh);
}
