// Index tables: the allocation orders, categories and marks of itable16, the
// windows of itable32, and randomized runs against a flat array model.
#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"

namespace {

// Entries are addresses of these (any word below 4 GiB would do).
uint32_t objs[4096];
void *obj(uint32_t i) { return &objs[i % 4096]; }

itable16 *make16(uint32_t nres, uint32_t npriv, uint32_t nlocal, uint32_t grow)
{
	itable_params p = { nres, npriv, nlocal, grow, 0 };
	return itable16_create(&p);
}

} // namespace

// Unpacked tables allocate past the highest index in use, packed ones the
// lowest free index; both start after the reserved range.
KTEST(Itable16, AllocationOrders)
{
	for (int packed = 0; packed < 2; packed++) {
		itable16 *t = make16(1, 0, 0, 1);
		KT_ASSERT_TRUE(t != nullptr);
		itable16_set_packed(t, (uint32_t)packed);
		uint16_t idx;
		for (uint16_t want = 1; want <= 3; want++) {
			KT_ASSERT_EQ(itable16_alloc(t, obj(want), &idx, ITABLE_PUBLIC), 0);
			KT_EXPECT_EQ(idx, want);
		}
		uint16_t two = 2;
		itable16_remove(t, &two);
		KT_ASSERT_EQ(itable16_alloc(t, obj(9), &idx, ITABLE_PUBLIC), 0);
		KT_EXPECT_EQ(idx, packed ? 2 : 4);
		KT_EXPECT_EQ(itable16_lookup(t, &idx), obj(9));
		// The reserved index is handed out once.
		KT_ASSERT_EQ(itable16_alloc(t, obj(7), &idx, ITABLE_RESERVED), 0);
		KT_EXPECT_EQ(idx, 0);
		KT_EXPECT_EQ(itable16_alloc(t, obj(7), &idx, ITABLE_RESERVED), ENOMEM);
		KT_EXPECT_EQ(itable16_alloc(t, obj(7), &idx, 3), EINVAL);
		KT_EXPECT_EQ(itable16_destroy(t), 4u);
	}
}

// Invalid markers occupy their index without being found, and cannot be
// overwritten by an insert.
KTEST(Itable16, InvalidEntries)
{
	itable16 *t = make16(1, 0, 0, 1);
	uint16_t i5 = 5, i6 = 6, idx;
	KT_EXPECT_EQ(itable16_invalidate(t, &i6), 0);     // empty: no-op
	KT_EXPECT_EQ(itable16_lookup_including_invalid(t, &i6), nullptr);
	KT_EXPECT_EQ(t->maxentry, 0u);
	KT_ASSERT_EQ(itable16_insert(t, obj(5), &i5), 0);
	KT_EXPECT_EQ(itable16_invalidate(t, &i5), 0);
	KT_EXPECT_EQ(itable16_lookup(t, &i5), nullptr);
	KT_EXPECT_EQ((uintptr_t)itable16_lookup_including_invalid(t, &i5), (uintptr_t)ITABLE_INVALID);
	KT_EXPECT_EQ(itable16_insert(t, obj(1), &i5), ENOMEM);
	KT_EXPECT_EQ(itable16_getnext(t, nullptr, &idx, ITABLE_MASK_ALL), nullptr);
	// Never allocated again, packed or not.
	itable16_set_packed(t, 1);
	for (int i = 0; i < 10; i++) {
		KT_ASSERT_EQ(itable16_alloc(t, obj(i), &idx, ITABLE_PUBLIC), 0);
		KT_EXPECT_NE(idx, 5);
	}
	itable16_remove(t, &i5);
	KT_EXPECT_EQ(itable16_insert(t, obj(1), &i5), 0);
	itable16_destroy(t);

	// With a mask clearing the low byte, 256 words are markers.
	itable_params p = { 0, 0, 0, 1, 0xffffff00 };
	t = itable16_create_with_invalid_mask(&p);
	KT_ASSERT_TRUE(t != nullptr);
	static const struct {
		uint32_t word;
		bool live;
	} words[] = { { 0x3fffff00, false }, { 0x3fffff7f, false }, { 0x3fffffff, false },
		{ 0x3ffffeff, true }, { 0x7fffff00, true } };
	for (uint16_t i = 0; i < 5; i++) {
		KT_ASSERT_EQ(itable16_insert(t, obj(i), &i), 0);
		itable16_replace(t, &i, (void *)(uintptr_t)words[i].word);
		KT_EXPECT_EQ(itable16_lookup(t, &i) != nullptr, words[i].live);
	}
	itable16_destroy(t);
	p.invalid_mask = 0xfffffe00;
	KT_EXPECT_EQ(itable16_create_with_invalid_mask(&p), nullptr);
}

// Limits: inserts at or past maxindex, maxindex never below the non-public
// ranges, a range set added above the used indexes, chassis-local sizing.
KTEST(Itable16, LimitsAndRanges)
{
	itable16 *t = make16(4, 4, 8, 1);
	uint16_t i = 16, idx;
	itable16_set_maxindex(t, 10);
	KT_EXPECT_EQ(itable16_get_maxindex(t), 16u);
	KT_EXPECT_EQ(itable16_insert(t, obj(1), &i), EINVAL);
	i = 15;
	KT_EXPECT_EQ(itable16_insert(t, obj(1), &i), 0);
	// The public range is now empty: public allocation fails, local works.
	KT_EXPECT_EQ(itable16_alloc(t, obj(2), &idx, ITABLE_PUBLIC), ENOMEM);
	KT_ASSERT_EQ(itable16_alloc(t, obj(2), &idx, ITABLE_CHASSIS_LOCAL), 0);
	KT_EXPECT_EQ(itable16_category(t, idx), ITABLE_CHASSIS_LOCAL);
	itable16_destroy(t);

	// A second range set at 1000 with one reserved index.
	t = make16(0, 0, 0, 1);
	itable_params counts = { 1, 0, 0, 0, 0 };
	KT_ASSERT_EQ(itable16_add_range(t, 1000, &counts), 0);
	KT_EXPECT_EQ(itable16_category(t, 1000), ITABLE_RESERVED);
	KT_EXPECT_EQ(itable16_category(t, 999), ITABLE_PUBLIC);
	for (uint32_t want = 0; want < 1002; want++) {
		if (want == 1000)
			continue;
		KT_ASSERT_EQ(itable16_alloc(t, obj(want), &idx, ITABLE_PUBLIC), 0);
		KT_ASSERT_EQ(idx, want);
	}
	KT_EXPECT_EQ(itable16_add_range(t, 500, &counts), EINVAL);    // below used indexes
	KT_EXPECT_EQ(itable16_add_range(t, 3000, &counts), 1);        // no free range set
	itable_params zero = {};
	KT_EXPECT_EQ(itable16_add_range(t, 3000, &zero), 1);
	itable16_destroy(t);

	t = make16(2, 3, 0, 1);
	KT_EXPECT_EQ(itable16_set_chassis_local(t, 10), 0);
	KT_EXPECT_EQ(itable16_set_chassis_local(t, 10), EEXIST);
	KT_ASSERT_EQ(itable16_alloc(t, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 15);
	KT_ASSERT_EQ(itable16_alloc(t, obj(1), &idx, ITABLE_CHASSIS_LOCAL), 0);
	KT_EXPECT_EQ(idx, 5);
	itable16_destroy(t);
	t = make16(2, 3, 0, 1);
	i = 7;
	itable16_insert(t, obj(1), &i);
	KT_EXPECT_EQ(itable16_set_chassis_local(t, 10), ENOSPC);   // in use above private
	itable16_destroy(t);
}

// Walks by category mask; mask 5 never yields private indexes even when the
// reserved part ends in a block that was never created.
KTEST(Itable16, WalkMasks)
{
	itable16 *t = make16(100, 200, 50, 1);
	static const uint16_t used[] = { 0, 99, 100, 299, 300, 349, 350, 5000 };
	for (uint16_t u : used)
		KT_ASSERT_EQ(itable16_insert(t, obj(u), &u), 0);
	uint16_t none = 150;
	itable16_remove(t, &none);
	static const struct {
		uint32_t mask;
		uint16_t want[8];
		int n;
	} cases[] = {
		{ ITABLE_MASK_ALL, { 0, 99, 100, 299, 300, 349, 350, 5000 }, 8 },
		{ ITABLE_MASK_PRIVATE, { 0, 99, 100, 299 }, 4 },
		{ ITABLE_MASK_CHASSIS_LOCAL, { 0, 99, 300, 349 }, 4 },
		{ 7, {}, 0 },
	};
	for (const auto &c : cases) {
		uint16_t idx;
		int n = 0;
		for (void *e = itable16_getnext(t, nullptr, &idx, c.mask); e;
		     e = itable16_getnext(t, &idx, &idx, c.mask)) {
			if (n >= c.n || idx != c.want[n] || e != obj(idx))
				ktest_fail(__FILE__, __LINE__, "mask %u item %d index %u", c.mask, n, idx);
			n++;
		}
		if (n != c.n)
			ktest_fail(__FILE__, __LINE__, "mask %u: %d entries, want %d", c.mask, n, c.n);
	}
	itable16_destroy(t);

	// Reserved part ending inside a missing block, private entries after it.
	t = make16(10, 200, 5, 0);
	uint16_t p = 150, l = 212;
	itable16_insert(t, obj(p), &p);
	itable16_insert(t, obj(l), &l);
	uint16_t idx;
	KT_EXPECT_EQ(itable16_getnext(t, nullptr, &idx, ITABLE_MASK_CHASSIS_LOCAL), obj(212));
	KT_EXPECT_EQ(idx, 212);
	itable16_destroy(t);
}

// Reference tables keep indexes of another table from being reused.
KTEST(Itable16, DependencyTable)
{
	itable16 *t = make16(1, 0, 0, 1), *dep = make16(1, 0, 0, 1);
	uint16_t idx, three = 3;
	for (int i = 0; i < 4; i++)
		itable16_alloc(t, obj(i), &idx, ITABLE_PUBLIC);
	KT_EXPECT_EQ(itable16_reference_dep(dep, &three), 0);
	KT_EXPECT_EQ(itable16_reference_dep(dep, &three), 0);
	KT_EXPECT_EQ((uintptr_t)itable16_lookup(dep, &three), 2u);
	itable16_remove(t, &three);
	itable16_set_packed(t, 1);
	KT_ASSERT_EQ(itable16_alloc_with_dep(t, dep, obj(8), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 5);
	KT_EXPECT_EQ(itable16_dereference_dep(dep, &three), 0);
	KT_EXPECT_EQ(itable16_dereference_dep(dep, &three), 0);
	KT_EXPECT_EQ(itable16_lookup(dep, &three), nullptr);
	// A count never wraps below zero.
	KT_EXPECT_EQ(itable16_dereference_dep(dep, &three), ENOENT);
	KT_EXPECT_EQ(itable16_lookup(dep, &three), nullptr);
	KT_ASSERT_EQ(itable16_alloc_with_dep(t, dep, obj(9), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 3);
	itable16_destroy(t);
	itable16_destroy(dep);
}

namespace {

uint32_t model16[2048];

int model_category_lowest_free(const itable16 *t, uint8_t c, uint32_t end)
{
	for (uint32_t i = 0; i < end; i++)
		if (model16[i] == 0 && itable16_category(t, i) == c)
			return (int)i;
	return -1;
}

int model_category_tail(const itable16 *t, uint8_t c, uint32_t end)
{
	int hi = -1;
	for (uint32_t i = 0; i < end; i++)
		if (model16[i] != 0 && itable16_category(t, i) == c)
			hi = (int)i;
	uint32_t i = (uint32_t)(hi + 1);
	for (; i < end; i++)
		if (itable16_category(t, i) == c)
			return model16[i] == 0 ? (int)i : -1;
	return -1;
}

} // namespace

// Random allocations, inserts and removals in a 2000-index table with all
// four categories, packed and unpacked: the allocator's choice (past the
// category's highest used index, else the lowest free; packed: the lowest
// free) and every lookup and walk agree with a flat array.
KTEST(Itable16, RandomOpsAgainstModel)
{
	static const uint8_t cats[] = { ITABLE_RESERVED, ITABLE_PRIVATE, ITABLE_CHASSIS_LOCAL,
		ITABLE_PUBLIC, ITABLE_PUBLIC, ITABLE_PUBLIC };
	for (int packed = 0; packed < 2; packed++) {
		const uint32_t end = 2000;
		itable16 *t = make16(8, 40, 100, 1);
		itable16_set_maxindex(t, end);
		itable16_set_packed(t, (uint32_t)packed);
		memset(model16, 0, sizeof(model16));
		rng r = { 1234u + (uint64_t)packed };
		int live = 0;
		for (int step = 0; step < 5000; step++) {
			uint32_t op = r.below(10);
			if (op < 5) {
				uint8_t c = cats[r.below(sizeof(cats))];
				int want = packed ? model_category_lowest_free(t, c, end)
						  : model_category_tail(t, c, end);
				if (!packed && want < 0)
					want = model_category_lowest_free(t, c, end);
				uint16_t idx;
				int err = itable16_alloc(t, obj(step), &idx, c);
				if (want < 0) {
					KT_ASSERT_EQ(err, ENOMEM);
				} else {
					KT_ASSERT_EQ(err, 0);
					KT_ASSERT_EQ((int)idx, want);
					model16[idx] = (uint32_t)(uintptr_t)obj(step);
					live++;
				}
			} else if (op < 6) {
				uint16_t i = (uint16_t)r.below(end + 10);
				int err = itable16_insert(t, obj(step), &i);
				if (i >= end) {
					KT_EXPECT_EQ(err, EINVAL);
				} else {
					KT_ASSERT_EQ(err, 0);
					live += model16[i] == 0;
					model16[i] = (uint32_t)(uintptr_t)obj(step);
				}
			} else if (op < 9) {
				uint16_t i = (uint16_t)r.below(end);
				if (model16[i] == 0 && live > 0 && r.below(4) != 0)
					continue;
				itable16_remove(t, &i);
				live -= model16[i] != 0;
				model16[i] = 0;
			} else {
				uint16_t i = (uint16_t)r.below(end);
				KT_EXPECT_EQ((uint32_t)(uintptr_t)itable16_lookup(t, &i), model16[i]);
			}
			uint32_t hi = 0;
			for (uint32_t i = 0; i < end; i++)
				if (model16[i])
					hi = i + 1;
			KT_ASSERT_EQ(t->maxentry, hi);
		}
		uint16_t idx;
		int n = 0;
		for (void *e = itable16_getnext(t, nullptr, &idx, ITABLE_MASK_ALL); e;
		     e = itable16_getnext(t, &idx, &idx, ITABLE_MASK_ALL)) {
			KT_ASSERT_EQ((uint32_t)(uintptr_t)e, model16[idx]);
			n++;
		}
		KT_EXPECT_EQ(n, live);
		// Fill every public index, then the space is full.
		int free_public = 0;
		for (uint32_t i = 0; i < end; i++)
			free_public += model16[i] == 0 && itable16_category(t, i) == ITABLE_PUBLIC;
		for (int i = 0; i < free_public; i++)
			KT_ASSERT_EQ(itable16_alloc(t, obj(i), &idx, ITABLE_PUBLIC), 0);
		KT_EXPECT_EQ(itable16_alloc(t, obj(1), &idx, ITABLE_PUBLIC), ENOMEM);
		itable16_destroy(t);
	}
}

namespace {

itable32 *make32(uint32_t nres, uint32_t npriv, uint32_t nlocal)
{
	itable_params p = { nres, npriv, nlocal, 1, 0 };
	return itable32_create(&p);
}

int lower_count(const itable32 *t)
{
	int n = 0;
	uint16_t h;
	for (void *e = itable16_getnext(t->directory, nullptr, &h, ITABLE_MASK_ALL); e;
	     e = itable16_getnext(t->directory, &h, &h, ITABLE_MASK_ALL))
		n++;
	return n;
}

} // namespace

// Lookups never create lower tables; removing the highest index drops the
// empty lower tables at the top.
KTEST(Itable32, WindowsAndLookups)
{
	itable32 *t = make32(1, 0, 0);
	KT_ASSERT_TRUE(t != nullptr);
	uint32_t far = 0x12345678, idx;
	KT_EXPECT_EQ(itable32_lookup(t, &far), nullptr);
	KT_EXPECT_EQ(lower_count(t), 0);
	KT_EXPECT_EQ(itable32_lookup(nullptr, &far), nullptr);
	static const uint32_t at[] = { 7, 70000, 0x00030001, 0x12345678, 0xfffffffe };
	for (uint32_t a : at)
		KT_ASSERT_EQ(itable32_insert(t, obj(a), &a), 0);
	for (uint32_t a : at)
		KT_EXPECT_EQ(itable32_lookup(t, &a), obj(a));
	KT_EXPECT_EQ(lower_count(t), 5);
	KT_EXPECT_EQ(t->maxentry, 0xffffffffu);
	int n = 0;
	for (void *e = itable32_getnext(t, nullptr, &idx, ITABLE_MASK_ALL); e;
	     e = itable32_getnext(t, &idx, &idx, ITABLE_MASK_ALL)) {
		KT_ASSERT_TRUE(n < 5);
		KT_EXPECT_EQ(idx, at[n]);
		n++;
	}
	KT_EXPECT_EQ(n, 5);
	// Remove from the top: the emptied windows go away.
	itable32_remove(t, &at[4]);
	KT_EXPECT_EQ(t->maxentry, 0x12345679u);
	KT_EXPECT_EQ(lower_count(t), 4);
	itable32_remove(t, &at[2]);                       // not the highest
	KT_EXPECT_EQ(lower_count(t), 4);
	itable32_remove(t, &at[3]);
	KT_EXPECT_EQ(t->maxentry, 70001u);
	KT_EXPECT_EQ(lower_count(t), 2);
	// Public allocation continues past the highest index in use.
	KT_ASSERT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 70001u);
	KT_EXPECT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_RESERVED), EINVAL);
	KT_EXPECT_EQ(itable32_destroy(t), 3u);
}

// Private and chassis-local ranges that span windows; allocation stops at
// the last window holding the category, and walks by mask cross windows.
KTEST(Itable32, CategoriesAcrossWindows)
{
	itable32 *t = make32(1, 70000, 0);
	KT_EXPECT_EQ(it32_private_max_low_table(t), 1u);
	KT_EXPECT_EQ(itable32_set_chassis_local(t, 10), ENOSPC);   // past the first window
	uint32_t idx, prev = 0;
	int n = 0;
	for (;;) {
		int err = itable32_alloc(t, obj(n), &idx, ITABLE_PRIVATE);
		if (err != 0) {
			KT_EXPECT_EQ(err, ENOMEM);
			break;
		}
		KT_ASSERT_EQ(idx, n == 0 ? 1u : prev + 1);
		prev = idx;
		n++;
	}
	KT_EXPECT_EQ(n, 70000);
	KT_EXPECT_EQ(prev, 70000u);
	KT_EXPECT_EQ(lower_count(t), 2);                  // no table past the private part
	KT_ASSERT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 70001u);
	uint32_t res = 0;
	KT_ASSERT_EQ(itable32_insert(t, obj(0), &res), 0);
	n = 0;
	for (void *e = itable32_getnext(t, nullptr, &idx, ITABLE_MASK_PRIVATE); e;
	     e = itable32_getnext(t, &idx, &idx, ITABLE_MASK_PRIVATE))
		n++;
	KT_EXPECT_EQ(n, 70001);
	itable32_destroy(t);

	// Chassis-local indexes in the first window.
	t = make32(2, 3, 0);
	KT_ASSERT_EQ(itable32_set_chassis_local(t, 4), 0);
	KT_ASSERT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_CHASSIS_LOCAL), 0);
	KT_EXPECT_EQ(idx, 5u);
	KT_ASSERT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 9u);
	KT_EXPECT_EQ(itable32_set_chassis_local(t, 4), EEXIST);
	itable32_destroy(t);
}

// A range set added at a window boundary reaches existing lower tables.
KTEST(Itable32, AddRangeIntoExistingWindows)
{
	itable32 *t = make32(0, 0, 0);
	uint32_t idx, low = 5;
	itable32_insert(t, obj(5), &low);
	uint32_t up = 0x20000;
	itable32_replace(t, &up, nullptr);                // creates window 2 (empty)
	itable_params counts = { 0, 65536 + 10, 0, 0, 0 };
	KT_ASSERT_EQ(itable32_add_range(t, 0x1fff0, &counts), 0);
	uint16_t two = 2;
	itable16 *w2 = (itable16 *)itable16_lookup(t->directory, &two);
	KT_ASSERT_TRUE(w2 != nullptr);
	KT_EXPECT_EQ(itable16_category(w2, 0), ITABLE_PRIVATE);
	int n = 0;
	while (itable32_alloc(t, obj(n), &idx, ITABLE_PRIVATE) == 0) {
		KT_ASSERT_EQ(idx, 0x1fff0u + (uint32_t)n);
		n++;
	}
	KT_EXPECT_EQ(n, 65546);
	itable32_destroy(t);
}

// Reference tables across windows, including a window the referenced table
// never had.
KTEST(Itable32, DependencyAcrossWindows)
{
	itable32 *t = make32(1, 0, 0), *dep = make32(0, 0, 0);
	itable32_set_packed(t, 1);
	uint32_t idx, r1 = 1, r2 = 2, far = 0x50001;
	KT_EXPECT_EQ(itable32_reference_dep(dep, &r1), 0);
	KT_EXPECT_EQ(itable32_reference_dep(dep, &far), 0);   // recorded, lower created
	KT_EXPECT_EQ((uintptr_t)itable32_lookup(dep, &far), 1u);
	KT_ASSERT_EQ(itable32_alloc_with_dep(t, dep, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 2u);
	KT_EXPECT_EQ(itable32_dereference_dep(dep, &r1), 0);
	KT_EXPECT_EQ(itable32_dereference_dep(dep, &r2), ENOENT);
	KT_ASSERT_EQ(itable32_alloc_with_dep(t, dep, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 1u);
	KT_EXPECT_EQ(itable32_reference_dep(nullptr, &r1), ENOENT);
	itable32_destroy(t);
	itable32_destroy(dep);
}

// A table limited by maxindex: windows past it do not exist, and allocation
// wraps to earlier windows instead of failing while they have room.
KTEST(Itable32, MaxindexLimitsAndWraps)
{
	itable32 *t = make32(1, 0, 0);
	itable32_set_maxindex(t, 100000);
	uint32_t idx, i = 100001, top = 100000;
	KT_EXPECT_EQ(itable32_insert(t, obj(1), &i), EINVAL);
	KT_EXPECT_EQ(itable32_insert(t, obj(1), &top), 0);
	uint32_t hole = 10;
	uint32_t n = 0;
	while (itable32_alloc(t, obj(n), &idx, ITABLE_PUBLIC) == 0)
		n++;
	KT_EXPECT_EQ(n, 99999u);                       // 1..99999; 100000 was inserted
	itable32_remove(t, &hole);
	KT_ASSERT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 10u);
	KT_EXPECT_EQ(itable32_alloc(t, obj(1), &idx, ITABLE_PUBLIC), ENOMEM);
	KT_EXPECT_EQ(itable32_alloc_lower(t, 2), nullptr);
	itable32_destroy(t);
}

// The mark saturates at the top of the index space; removing the index
// below the last one must leave it saturated, not wrapped to 0.
KTEST(Itable32, MarkAtTopOfSpace)
{
	itable32 *t = make32(1, 0, 0);
	uint32_t last = 0xffffffff, below = 0xfffffffe, low = 5, idx;
	KT_ASSERT_EQ(itable32_insert(t, obj(1), &low), 0);
	KT_ASSERT_EQ(itable32_insert(t, obj(2), &below), 0);
	KT_ASSERT_EQ(itable32_insert(t, obj(3), &last), 0);
	KT_EXPECT_EQ(t->maxentry, 0xffffffffu);
	itable32_remove(t, &below);
	KT_EXPECT_EQ(t->maxentry, 0xffffffffu);
	KT_EXPECT_EQ(itable32_lookup(t, &last), obj(3));
	KT_EXPECT_EQ(itable32_lookup(t, &low), obj(1));
	KT_EXPECT_EQ(lower_count(t), 2);
	// Removing the last index itself lowers the mark to the window below.
	itable32_remove(t, &last);
	KT_EXPECT_EQ(t->maxentry, 6u);
	KT_EXPECT_EQ(lower_count(t), 1);
	KT_ASSERT_EQ(itable32_alloc(t, obj(4), &idx, ITABLE_PUBLIC), 0);
	KT_EXPECT_EQ(idx, 6u);
	itable32_destroy(t);
}

namespace {

struct kv {
	uint32_t idx, word;
};
kv model32[1500];
int nmodel32;

int find32(uint32_t idx)
{
	for (int i = 0; i < nmodel32; i++)
		if (model32[i].idx == idx)
			return i;
	return -1;
}

} // namespace

// Random inserts, removals and lookups over a few windows, against a list.
KTEST(Itable32, RandomOpsAgainstModel)
{
	itable32 *t = make32(1, 0, 0);
	rng r = { 77 };
	nmodel32 = 0;
	static const uint32_t windows[] = { 0, 1, 7, 0x8000, 0xffff };
	for (int step = 0; step < 4000; step++) {
		uint32_t idx = windows[r.below(5)] << 16 | r.below(300) * 211 % 65536;
		int at = find32(idx);
		uint32_t op = r.below(3);
		if (op == 0 && nmodel32 < 1500) {
			KT_ASSERT_EQ(itable32_insert(t, obj(step), &idx), 0);
			uint32_t w = (uint32_t)(uintptr_t)obj(step);
			if (at < 0)
				model32[nmodel32++] = { idx, w };
			else
				model32[at].word = w;
		} else if (op == 1) {
			itable32_remove(t, &idx);
			if (at >= 0)
				model32[at] = model32[--nmodel32];
		}
		at = find32(idx);
		KT_EXPECT_EQ((uint32_t)(uintptr_t)itable32_lookup(t, &idx), at >= 0 ? model32[at].word : 0u);
		uint32_t hi = 0;
		for (int i = 0; i < nmodel32; i++)
			if (model32[i].idx + 1 > hi)
				hi = model32[i].idx + 1;
		KT_ASSERT_EQ(t->maxentry, hi);
	}
	uint32_t idx, prev = 0;
	int n = 0;
	for (void *e = itable32_getnext(t, nullptr, &idx, ITABLE_MASK_ALL); e;
	     e = itable32_getnext(t, &idx, &idx, ITABLE_MASK_ALL)) {
		int at = find32(idx);
		KT_ASSERT_TRUE(at >= 0);
		KT_EXPECT_EQ((uint32_t)(uintptr_t)e, model32[at].word);
		KT_EXPECT_TRUE(n == 0 || idx > prev);
		prev = idx;
		n++;
	}
	KT_EXPECT_EQ(n, nmodel32);
	KT_EXPECT_EQ(itable32_destroy(t), (uint32_t)nmodel32);
}
