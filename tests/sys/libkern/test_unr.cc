// Unit numbers: lowest free first, exhaustion, bitmap packing where numbers
// are fragmented, and random frees and allocations against a flat model with
// every rule of the compact list checked after each step.
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "sys/sys/unr.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

#include <initializer_list>

namespace {

bool bit(const unrb *ub, uint32_t i) { return (ub->map[i / 8] >> (i % 8)) & 1; }

uint32_t score(const unrhdr *uh, const unr *u) { return 1 + (unr_bitmap(uh, u) != nullptr); }

// Checks the list against used[0..n) and returns the number of failures
// seen; every rule the allocator keeps after a change is checked here.
int check(const unrhdr *uh, const bool *used, uint32_t n, uint64_t mem_base)
{
	int bad = 0;
	uint64_t pos = uh->first, busy = 0;
	uint32_t elems = 0;
	for (uint64_t i = 0; i < uh->first; i++)
		bad += !used[i];
	busy += uh->first;
	const unr *prev = nullptr;
	for (const unr *u = unr_first(uh); u; u = unr_next(u)) {
		elems++;
		bad += u->len == 0;
		if (const unrb *ub = unr_bitmap(uh, u)) {
			elems++;
			uint32_t b = 0;
			bad += u->len > UNR_NBITS;
			for (uint32_t i = 0; i < u->len && i < UNR_NBITS; i++) {
				bad += bit(ub, i) != used[pos + i];
				b += bit(ub, i);
			}
			bad += b != ub->busy || b == 0 || b == u->len;
			busy += b;
		} else {
			for (uint32_t i = 0; i < u->len; i++)
				bad += used[pos + i] != unr_is_alloc(uh, u);
			bad += prev && prev->ptr == u->ptr;   // merged neighbours
			busy += unr_is_alloc(uh, u) ? u->len : 0;
		}
		prev = u;
		pos += u->len;
	}
	const unr *h = unr_first(uh);
	bad += h && unr_is_alloc(uh, h);
	bad += prev && unr_is_free(prev);
	for (uint64_t i = pos; i < n; i++)
		bad += used[i];
	bad += pos + uh->last != n;
	bad += busy != uh->busy;
	bad += elems != uh->alloc;
	bad += malloc_type_inuse(M_UNIT) - mem_base != (uint64_t)uh->alloc * sizeof(unr);
	// Nothing left that is worth packing.
	for (const unr *u = unr_first(uh); u; u = unr_next(u)) {
		if (u->len >= UNR_NBITS)
			continue;
		uint32_t s = score(uh, u), len = u->len;
		for (const unr *v = unr_next(u); v && len + v->len <= UNR_NBITS; v = unr_next(v)) {
			s += score(uh, v);
			len += v->len;
		}
		bad += s >= 3;
	}
	return bad;
}

} // namespace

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

// Headers that reach the top of the 32-bit range, the whole range among
// them (2^32 numbers): counted right from the start, handed out and taken
// back at both ends of what is allocated, and exhausted without a count
// going wrong when every number is out.
KTEST(Unr, RangesToTheTopCountEveryNumber)
{
	const struct {
		uint32_t low, high;
	} cases[] = { { 0, 0xffffffff }, { 0xffffff00, 0xffffffff }, { 0x80000000, 0xffffffff } };
	for (const auto &c : cases) {
		const uint64_t count = (uint64_t)c.high - c.low + 1, n = count < 256 ? count : 256;
		unrhdr *uh = new_unrhdr(c.low, c.high, nullptr);
		KT_EXPECT_EQ(uh->first, 0u);
		KT_EXPECT_EQ(uh->last, count);
		for (uint64_t i = 0; i < n; i++)
			KT_ASSERT_EQ(alloc_unr(uh), (uint32_t)(c.low + i));
		KT_EXPECT_EQ(uh->busy, n);
		KT_EXPECT_EQ(uh->last, count - n);
		if (n == count) {
			KT_EXPECT_EQ(alloc_unr(uh), UNR_NONE);
		} else {
			// Not allocated: the top number changes nothing.
			free_unr(uh, c.high);
		}
		KT_EXPECT_EQ(uh->busy, n);
		const uint32_t top = (uint32_t)(c.low + n - 1);
		free_unr(uh, top);
		free_unr(uh, c.low);
		free_unr(uh, c.low + 2);
		KT_EXPECT_EQ(uh->busy, n - 3);
		KT_EXPECT_EQ(alloc_unr(uh), c.low);
		KT_EXPECT_EQ(alloc_unr(uh), c.low + 2);
		KT_EXPECT_EQ(alloc_unr(uh), top);
		for (uint64_t i = 0; i < n; i++)
			free_unr(uh, (uint32_t)(c.low + i));
		KT_EXPECT_EQ(uh->busy, 0u);
		KT_EXPECT_EQ(uh->alloc, 0u);
		KT_EXPECT_EQ(uh->first + uh->last, count);
		delete_unrhdr(uh);
	}
}

// Holes one apart pack into one bitmap carried by the elements already
// there; filling the holes turns it back into part of first.
KTEST(Unr, FragmentsBecomeOneBitmap)
{
	uint64_t base = malloc_type_inuse(M_UNIT);
	unrhdr *uh = new_unrhdr(0, 999, nullptr);
	uint64_t mem = malloc_type_inuse(M_UNIT);
	for (uint32_t i = 0; i < 20; i++)
		alloc_unr(uh);
	free_unr(uh, 1);
	// A free run of one and an allocated run of 18: not worth a bitmap.
	KT_EXPECT_EQ(uh->alloc, 2u);
	KT_EXPECT_EQ(unr_bitmap(uh, unr_first(uh)), nullptr);
	free_unr(uh, 3);
	unr *u = unr_first(uh);
	KT_ASSERT_TRUE(u != nullptr);
	unrb *ub = unr_bitmap(uh, u);
	KT_ASSERT_TRUE(ub != nullptr);
	KT_EXPECT_EQ(unr_next(u), nullptr);
	KT_EXPECT_EQ(u->len, 19u);
	KT_EXPECT_EQ(ub->busy, 17u);
	KT_EXPECT_EQ(uh->first, 1u);
	KT_EXPECT_EQ(uh->alloc, 2u);   // the element and its block
	static bool used[1000];
	for (uint32_t i = 0; i < 20; i++)
		used[i] = i != 1 && i != 3;
	KT_EXPECT_EQ(check(uh, used, 1000, mem), 0);
	// Allocation from a bitmap hands out the lowest hole; a full bitmap at
	// the head becomes part of first and its memory goes back.
	KT_EXPECT_EQ(alloc_unr(uh), 1u);
	KT_EXPECT_EQ(alloc_unr(uh), 3u);
	KT_EXPECT_EQ(malloc_type_inuse(M_UNIT), mem);
	KT_EXPECT_EQ(unr_first(uh), nullptr);
	KT_EXPECT_EQ(uh->first, 20u);
	KT_EXPECT_EQ(uh->alloc, 0u);
	KT_EXPECT_EQ(alloc_unr(uh), 20u);
	for (uint32_t i = 0; i <= 20; i++)
		free_unr(uh, i);
	KT_EXPECT_EQ(uh->alloc, 0u);
	KT_EXPECT_EQ(uh->last, 1000u);
	delete_unrhdr(uh);
	KT_EXPECT_EQ(malloc_type_inuse(M_UNIT), base);
}

// A bitmap whose numbers all become free turns into a free run at the tail
// and folds into last.
KTEST(Unr, BitmapEmptiesIntoLast)
{
	unrhdr *uh = new_unrhdr(0, 99, nullptr);
	for (uint32_t i = 0; i < 10; i++)
		alloc_unr(uh);
	for (uint32_t i : { 1u, 3u, 5u })
		free_unr(uh, i);
	KT_ASSERT_TRUE(unr_first(uh) && unr_bitmap(uh, unr_first(uh)));
	for (uint32_t i : { 9u, 8u, 7u, 6u, 4u, 2u })
		free_unr(uh, i);
	KT_EXPECT_EQ(unr_first(uh), nullptr);
	KT_EXPECT_EQ(uh->first, 1u);
	KT_EXPECT_EQ(uh->last, 99u);
	KT_EXPECT_EQ(uh->alloc, 0u);
	free_unr(uh, 0);
	delete_unrhdr(uh);
}

KTEST(Unr, RandomAgainstModel)
{
	static bool used[3000];
	struct mtx m;
	mtx_init(&m, "test units", nullptr, MTX_DEF);
	// Phases of different density: mostly allocating, balanced, mostly
	// freeing, so runs, bitmaps and both ends all see use.
	static const uint32_t alloc_in_8[] = { 6, 4, 2, 5, 3 };
	unrhdr *uh = new_unrhdr(100, 3099, &m);
	uint64_t mem = malloc_type_inuse(M_UNIT);
	rng r = { 99 };
	uint32_t busy = 0, max_alloc = 0;
	for (uint32_t phase = 0; phase < 5; phase++) {
		for (int step = 0; step < 6000; step++) {
			if (r.next() % 8 < alloc_in_8[phase]) {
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
				// Frees cluster near the low end, where the list lives.
				uint32_t i = r.next() % (r.next() % 4 ? 400 : 3000);
				free_unr(uh, i + 100);
				busy -= used[i];
				used[i] = false;
			}
			KT_ASSERT_EQ(uh->busy, busy);
			if (uh->alloc > max_alloc)
				max_alloc = uh->alloc;
			KT_ASSERT_EQ(check(uh, used, 3000, mem), 0);
		}
	}
	KT_EXPECT_TRUE(max_alloc > 4);
	for (uint32_t i = 0; i < 3000; i++)
		if (used[i])
			free_unr(uh, i + 100);
	KT_EXPECT_EQ(uh->alloc, 0u);
	KT_EXPECT_EQ(uh->last, 3000u);
	delete_unrhdr(uh);
	mtx_destroy(&m);
}
