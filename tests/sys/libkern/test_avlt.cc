// AVL tables: balance and order of randomly filled tables, refreshing of
// existing entries through fill, and release of every entry.
#include "sys/sys/avlt.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

struct stat_entry {
	// Must stay the first member: the callbacks and tests cast between the header's address and
	// the whole entry.
	struct avlt_entry hdr;
	uint32_t key;
	uint32_t fills;
};

stat_entry pool[600];
// Releasing an entry does not return its slot. Each test rewinds next_free to 0, so slots are
// reused only after the previous table has been emptied.
int allocs, releases, fills, next_free;
bool fail_alloc;

int st_compare(const avlt_entry *e, const void *key)
{
	uint32_t a = *static_cast<const uint32_t *>(key), b = ((const stat_entry *)e)->key;
	// Comparing avoids the wraparound of an unsigned subtraction: 1 against 2 gives -1, not a huge
	// positive value.
	return a < b ? -1 : a > b;
}

void st_fill(avlt_entry *e, const void *key, void *)
{
	stat_entry *s = (stat_entry *)e;
	s->key = *static_cast<const uint32_t *>(key);
	s->fills++;
	fills++;
}

avlt_entry *st_alloc(void *)
{
	if (fail_alloc || next_free >= 600)
		return nullptr;
	allocs++;
	stat_entry *s = &pool[next_free++];
	*s = {};
	s->hdr.first = (avlt_entry *)0x1;   // the table must clear its header
	s->hdr.balance = 5;
	return &s->hdr;
}

void st_release(avlt_entry *, void *) { releases++; }

void setup(avlt_desc *d)
{
	d->compare = st_compare;
	d->fill = st_fill;
	d->allocate = st_alloc;
	d->release = st_release;
}

void setup_incomplete(avlt_desc *d) { d->compare = st_compare; }

// Height, checking balance fields and order; -1 when broken.
int height(const avlt_entry *e, int64_t lo, int64_t hi)
{
	if (e == nullptr)
		return 0;
	// Widened to signed 64 bits so that k - 1 for key 0 is -1, an empty range, instead of
	// wrapping.
	int64_t k = ((const stat_entry *)e)->key;
	if (k < lo || k > hi)
		return -1;
	// Each side gets a range without k, so a duplicate fails as well as a misplaced key. Root 500
	// in 0..999 leaves 0..499 and 501..999.
	int a = height(e->first, lo, k - 1), b = height(e->second, k + 1, hi);
	if (a < 0 || b < 0 || b - a != e->balance)
		return -1;
	return 1 + (a > b ? a : b);
}

} // namespace

KTEST(Avlt, RandomFillStaysBalanced)
{
	avlt_desc *d = avlt_init_desc(setup);
	KT_ASSERT_TRUE(d != nullptr);
	allocs = releases = fills = next_free = 0;
	uint32_t x = 12345;
	int distinct = 0;
	static bool seen[1000];
	for (int i = 0; i < 1500; i++) {
		x = x * 1103515245 + 12345;
		uint32_t key = (x >> 8) % 1000;
		// After 500 distinct keys only repeats go through, which exercises refreshing and keeps
		// the 600-slot pool from running out.
		if (!seen[key] && distinct >= 500)
			continue;
		distinct += !seen[key];
		seen[key] = true;
		KT_ASSERT_EQ(avlt_lookup_and_add_entry(d, &key), 0);
		KT_ASSERT_TRUE(height(d->root, 0, 999) >= 0);
		avlt_entry *e = avlt_lookup_entry(d, &key);
		KT_ASSERT_TRUE(e != nullptr);
		KT_EXPECT_EQ(((stat_entry *)e)->key, key);
	}
	KT_EXPECT_EQ(allocs, distinct);
	int h = height(d->root, 0, 999);
	// log2(500) is about 8.97, so the bound is about 13.9, rounded down to 13.
	KT_EXPECT_TRUE(h > 0 && h <= 13);    // 1.44 log2(500) + 1
	for (uint32_t k = 0; k < 1000; k++)
		KT_EXPECT_EQ(avlt_lookup_entry(d, &k) != nullptr, seen[k]);
	avlt_remove_all_entries(d);
	KT_EXPECT_EQ(releases, distinct);
	KT_EXPECT_EQ(d->root, nullptr);
}

KTEST(Avlt, RefreshAllocFailureAndSetup)
{
	KT_EXPECT_EQ(avlt_init_desc(nullptr), nullptr);
	KT_EXPECT_EQ(avlt_init_desc(setup_incomplete), nullptr);
	KT_EXPECT_EQ(avlt_lookup_entry(nullptr, nullptr), nullptr);
	avlt_desc *d = avlt_init_desc(setup);
	allocs = releases = fills = next_free = 0;
	uint32_t k = 7;
	avlt_lookup_and_add_entry(d, &k);
	avlt_lookup_and_add_entry(d, &k);
	KT_EXPECT_EQ(allocs, 1);
	// The second add finds key 7 and fills it again without allocating.
	KT_EXPECT_EQ(fills, 2);
	avlt_entry *e = avlt_lookup_entry(d, &k);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(((stat_entry *)e)->fills, 2u);
	KT_EXPECT_EQ(e->first, nullptr);
	KT_EXPECT_EQ(e->balance, 0);
	// A failed allocation adds nothing and leaves the table intact.
	fail_alloc = true;
	uint32_t k2 = 8;
	// The result is 0 even here, so only the lookup shows that nothing was added.
	KT_EXPECT_EQ(avlt_lookup_and_add_entry(d, &k2), 0);
	KT_EXPECT_EQ(avlt_lookup_entry(d, &k2), nullptr);
	fail_alloc = false;
	avlt_remove_all_entries(d);
	KT_EXPECT_EQ(releases, 1);
}
