// Growable tables: lowest-free insertion, column allocation and release,
// iteration across absent columns, the error results, and a randomized run
// against a flat model.
#include "sys/msgbuf.h"
#include "sys/sys/errno.h"
#include "sys/sys/gtable.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

namespace {

int count_in(const char *text, const char *what)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, what)) != nullptr; p += strlen(what))
		n++;
	return n;
}

// What the kernel logs from construction on (the log device is held open
// so that log records reach the message buffer).
struct log_since {
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	char buf[8192];
	~log_since()
	{
		if (fd >= 0)
			kt_klog_close(fd);
	}
	const char *text()
	{
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return buf;
	}
};

int columns_held(const gtable &t)
{
	int n = 0;
	for (int c = 0; c < t.gt_ncols; c++)
		n += t.gt_cols[c] != nullptr;
	return n;
}

} // namespace

KTEST(Gtable, InsertTakesLowestFreeAndColumnsComeAndGo)
{
	const uint64_t base = malloc_type_inuse(M_GTABLE);
	gtable t{};
	KT_ASSERT_EQ(gtable_init(&t, 8, 8, sizeof(void *)), 0);
	KT_EXPECT_EQ(columns_held(t), 0);
	static int objs[64];
	for (int i = 0; i < 64; i++) {
		void *p = &objs[i];
		int at = -1;
		KT_ASSERT_EQ(gtable_insert(&t, &at, &p), 0);
		KT_EXPECT_EQ(at, i);
	}
	KT_EXPECT_EQ(columns_held(t), 8);
	void *extra = &objs[0];
	int at = -1;
	KT_EXPECT_EQ(gtable_insert(&t, &at, &extra), GTABLE_NOENT);   // full
	KT_EXPECT_EQ(gtable_remove(&t, 1), 0);
	KT_EXPECT_EQ(gtable_remove(&t, 1), EINVAL);                   // already empty
	KT_ASSERT_EQ(gtable_insert(&t, &at, &extra), 0);
	KT_EXPECT_EQ(at, 1);

	// Emptying column 2 (indexes 16..23) releases it: its indexes read as
	// absent, not out of range, and a store there brings it back.
	for (int i = 16; i < 24; i++)
		KT_ASSERT_EQ(gtable_remove(&t, i), 0);
	KT_EXPECT_TRUE(t.gt_cols[2] == nullptr);
	void *out = nullptr;
	for (int i = 16; i < 24; i++)
		KT_EXPECT_EQ(gtable_get(&t, i, &out), GTABLE_NOENT);
	KT_EXPECT_EQ(gtable_remove(&t, 20), EINVAL);
	KT_ASSERT_EQ(gtable_insert(&t, &at, &extra), 0);
	KT_EXPECT_EQ(at, 16);
	KT_ASSERT_EQ(gtable_get(&t, 63, &out), 0);
	KT_EXPECT_TRUE(out == &objs[63]);

	for (int i = 0; i < 64; i++)
		gtable_remove(&t, i);
	KT_EXPECT_EQ(columns_held(t), 0);
	KT_EXPECT_EQ(gtable_destroy(&t), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_GTABLE), base);
}

KTEST(Gtable, ErrorResults)
{
	gtable t{};
	KT_ASSERT_EQ(gtable_init(&t, 2, 7, 2), 0);   // 14 elements of 16 bits
	uint16_t v = 0xbeef, w = 0x1234, out = 0;
	int at = 0, cursor = -1;
	struct {
		const char *what;
		int got, want;
	} cases[] = {
		{"get, no table", gtable_get(nullptr, 0, &out), EINVAL},
		{"get, negative", gtable_get(&t, -1, &out), EINVAL},
		{"get, past capacity", gtable_get(&t, 14, &out), EINVAL},
		{"get, absent column", gtable_get(&t, 13, &out), GTABLE_NOENT},
		{"assign, no table", gtable_assign(nullptr, 0, &v), EINVAL},
		{"assign, past capacity", gtable_assign(&t, 14, &v), EINVAL},
		{"assign, negative", gtable_assign(&t, -3, &v), EINVAL},
		{"insert_at, past capacity", gtable_insert_at(&t, 99, &v), EINVAL},
		{"insert, no table", gtable_insert(nullptr, &at, &v), EINVAL},
		{"remove, no table", gtable_remove(nullptr, 0), EINVAL},
		{"remove, past capacity", gtable_remove(&t, 14), EINVAL},
		{"remove, absent column", gtable_remove(&t, 3), EINVAL},
		{"get_next, no out", gtable_get_next(&t, &cursor, nullptr), GTABLE_NOENT},
		{"get_next, no table", gtable_get_next(nullptr, &cursor, &out), EINVAL},
		{"remove_by_compare, no table", gtable_remove_by_compare(nullptr), EINVAL},
		{"remove_by_compare", gtable_remove_by_compare(&t), GTABLE_NOENT},
		{"destroy, no table", gtable_destroy(nullptr), EINVAL},
	};
	for (auto &c : cases)
		if (c.got != c.want)
			ktest_fail(__FILE__, __LINE__, "%s: %d, expected %d", c.what, c.got, c.want);

	// insert_at refuses an occupied position and keeps its element;
	// assign replaces it.
	KT_ASSERT_EQ(gtable_insert_at(&t, 9, &v), 0);
	KT_EXPECT_EQ(gtable_insert_at(&t, 9, &w), EINVAL);
	KT_ASSERT_EQ(gtable_get(&t, 9, &out), 0);
	KT_EXPECT_EQ(out, 0xbeef);
	KT_ASSERT_EQ(gtable_assign(&t, 9, &w), 0);
	KT_ASSERT_EQ(gtable_get(&t, 9, &out), 0);
	KT_EXPECT_EQ(out, 0x1234);
	KT_EXPECT_EQ(gtable_get(&t, 8, &out), GTABLE_NOENT);   // same column, empty slot
	KT_EXPECT_EQ(gtable_remove(&t, 9), 0);
	KT_EXPECT_EQ(gtable_destroy(&t), 0);

	gtable none{};
	KT_ASSERT_EQ(gtable_init(&none, 0, 8, 4), 0);
	KT_EXPECT_EQ(gtable_insert(&none, &at, &v), GTABLE_NOENT);
	cursor = -1;
	KT_EXPECT_EQ(gtable_get_next(&none, &cursor, &out), EINVAL);
	KT_EXPECT_EQ(gtable_destroy(&none), 0);
}

KTEST(Gtable, IterationSkipsAbsentColumnsAndEndsAtTheLastIndex)
{
	gtable t{};
	KT_ASSERT_EQ(gtable_init(&t, 8, 8, 4), 0);
	uint32_t out = 0;
	int cursor = -1;
	KT_EXPECT_EQ(gtable_get_next(&t, &cursor, &out), GTABLE_NOENT);   // empty
	KT_EXPECT_EQ(cursor, 0);

	const int at[] = {3, 4, 40, 63};
	for (int i : at) {
		uint32_t v = 1000u + (uint32_t)i;
		KT_ASSERT_EQ(gtable_assign(&t, i, &v), 0);
	}
	KT_EXPECT_EQ(columns_held(t), 3);
	int seen[8], n = 0, r;
	for (cursor = -1; (r = gtable_get_next(&t, &cursor, &out)) == 0 && n < 8;) {
		KT_EXPECT_EQ(out, 1000u + (uint32_t)cursor);
		seen[n++] = cursor;
	}
	KT_EXPECT_EQ(r, EINVAL);   // the element at the last index ends the walk past the end
	KT_ASSERT_EQ(n, 4);
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(seen[i], at[i]);

	// Without the last index the walk ends with "none left".
	KT_ASSERT_EQ(gtable_remove(&t, 63), 0);
	n = 0;
	for (cursor = -1; (r = gtable_get_next(&t, &cursor, &out)) == 0;)
		n++;
	KT_EXPECT_EQ(n, 3);
	KT_EXPECT_EQ(r, GTABLE_NOENT);
	for (int i = 0; i < 3; i++)
		gtable_remove(&t, at[i]);
	gtable_destroy(&t);
}

KTEST(Gtable, ColumnLayoutAndBitmapWords)
{
	// Bytes: a column of 8 is 8 element bytes then one bitmap word.
	gtable b{};
	KT_ASSERT_EQ(gtable_init(&b, 2, 8, 1), 0);
	for (int i = 0; i < 8; i += 2) {
		uint8_t v = (uint8_t)(0xa0 + i);
		KT_ASSERT_EQ(gtable_assign(&b, i, &v), 0);
	}
	const uint8_t *col = static_cast<const uint8_t *>(b.gt_cols[0]);
	KT_EXPECT_EQ(col[0], 0xa0);
	KT_EXPECT_EQ(col[1], 0);
	KT_EXPECT_EQ(col[6], 0xa6);
	uint32_t word;
	memcpy(&word, col + 8, 4);
	KT_EXPECT_EQ(word, 0x55u);
	for (int i = 0; i < 8; i += 2)
		gtable_remove(&b, i);
	gtable_destroy(&b);

	// A column of 32 has two bitmap words; filling it sends the next insert
	// to the following column, and the second word stays clear.
	gtable w{};
	KT_ASSERT_EQ(gtable_init(&w, 2, 32, 1), 0);
	for (int i = 0; i < 33; i++) {
		uint8_t v = (uint8_t)i;
		int at = -1;
		KT_ASSERT_EQ(gtable_insert(&w, &at, &v), 0);
		KT_EXPECT_EQ(at, i);
	}
	col = static_cast<const uint8_t *>(w.gt_cols[0]);
	uint32_t words[2];
	memcpy(words, col + 32, 8);
	KT_EXPECT_EQ(words[0], 0xffffffffu);
	KT_EXPECT_EQ(words[1], 0u);
	KT_EXPECT_TRUE(w.gt_cols[1] != nullptr);
	uint8_t out = 0;
	KT_ASSERT_EQ(gtable_get(&w, 32, &out), 0);
	KT_EXPECT_EQ(out, 32);
	for (int i = 0; i < 33; i++)
		gtable_remove(&w, i);
	gtable_destroy(&w);
}

KTEST(Gtable, DirtyHeaderAndLeftoverElements)
{
	const uint64_t base = malloc_type_inuse(M_GTABLE);
	gtable t{};
	KT_ASSERT_EQ(gtable_init(&t, 4, 8, 4), 0);
	uint32_t v = 7;
	KT_ASSERT_EQ(gtable_assign(&t, 5, &v), 0);
	KT_ASSERT_EQ(gtable_assign(&t, 30, &v), 0);

	// A second init on a live table empties it and fails; the header is
	// then clean and the next init succeeds.
	log_since log;
	KT_EXPECT_EQ(gtable_init(&t, 4, 8, 4), ENOMEM);
	KT_EXPECT_EQ(t.gt_ncols, 0);
	KT_EXPECT_EQ(t.gt_colsize, 0);
	KT_EXPECT_EQ(t.gt_elemsize, 0u);
	KT_EXPECT_TRUE(t.gt_cols == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_GTABLE), base);
	const char *text = log.text();
	KT_EXPECT_EQ(count_in(text, "head value was not NULL, hence calling gtable_destroy"), 1);
	KT_EXPECT_EQ(count_in(text, "gtable destroy was invoked even before clearing up column 5 "), 1);
	KT_EXPECT_EQ(count_in(text, "gtable destroy was invoked even before clearing up column 30 "), 1);
	KT_EXPECT_EQ(count_in(text, "gtable destroy was invoked even before clearing up column"), 2);
	KT_ASSERT_EQ(gtable_init(&t, 4, 8, 4), 0);
	KT_EXPECT_EQ(gtable_destroy(&t), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_GTABLE), base);
}

KTEST(Gtable, ColumnThatCannotBeAllocatedLeavesTheTableAlone)
{
	// Elements of 1 GB: a column of 32 is more than kernel memory can give,
	// and the stores fail without sleeping.
	gtable t{};
	KT_ASSERT_EQ(gtable_init(&t, 2, 32, 0x40000000u), 0);
	static uint8_t big[1];   // never read: the column is refused first
	int at = -1;
	log_since log;
	KT_EXPECT_EQ(gtable_assign(&t, 3, big), ENOMEM);
	KT_EXPECT_EQ(gtable_insert_at(&t, 40, big), ENOMEM);
	KT_EXPECT_EQ(gtable_insert(&t, &at, big), ENOMEM);
	KT_EXPECT_EQ(at, -1);
	KT_EXPECT_EQ(columns_held(t), 0);
	KT_EXPECT_EQ(count_in(log.text(), "No Memory to allocated column"), 3);
	uint8_t out;
	KT_EXPECT_EQ(gtable_get(&t, 3, &out), GTABLE_NOENT);
	KT_EXPECT_EQ(gtable_destroy(&t), 0);
}

KTEST(Gtable, RandomizedAgainstAFlatModel)
{
	const uint64_t base = malloc_type_inuse(M_GTABLE);
	rng r{0x6a7ab1e5};
	for (int shape = 0; shape < 4; shape++) {
		const uint16_t ncols = (uint16_t)(1 + r.below(9)), colsize = (uint16_t)(1 + r.below(32));
		const int cap = ncols * colsize;
		gtable t{};
		KT_ASSERT_EQ(gtable_init(&t, ncols, colsize, 4), 0);
		uint32_t model[9 * 32];
		bool has[9 * 32] = {};
		for (int step = 0; step < 3000; step++) {
			int i = (int)r.below((uint32_t)cap + 2) - 1;   // -1 and cap are out of range
			uint32_t v = r.next(), out = 0;
			bool in = i >= 0 && i < cap;
			switch (r.below(5)) {
			case 0: {
				KT_ASSERT_EQ(gtable_assign(&t, i, &v), in ? 0 : EINVAL);
				if (in)
					model[i] = v, has[i] = true;
				break;
			}
			case 1: {
				KT_ASSERT_EQ(gtable_insert_at(&t, i, &v), in && !has[i] ? 0 : EINVAL);
				if (in && !has[i])
					model[i] = v, has[i] = true;
				break;
			}
			case 2: {
				int lowest = 0;
				while (lowest < cap && has[lowest])
					lowest++;
				int at = -1;
				KT_ASSERT_EQ(gtable_insert(&t, &at, &v), lowest < cap ? 0 : GTABLE_NOENT);
				if (lowest < cap) {
					KT_ASSERT_EQ(at, lowest);
					model[at] = v, has[at] = true;
				}
				break;
			}
			case 3:
				KT_ASSERT_EQ(gtable_remove(&t, i), in && has[i] ? 0 : EINVAL);
				if (in)
					has[i] = false;
				break;
			default:
				KT_ASSERT_EQ(gtable_get(&t, i, &out), !in ? EINVAL : has[i] ? 0 : GTABLE_NOENT);
				if (in && has[i])
					KT_ASSERT_EQ(out, model[i]);
			}
			// Columns are held exactly while they hold something.
			for (int c = 0; c < ncols; c++) {
				bool any = false;
				for (int p = 0; p < colsize; p++)
					any |= has[c * colsize + p];
				KT_ASSERT_EQ(t.gt_cols[c] != nullptr, any);
			}
		}
		int cursor = -1, expect = 0, rc;
		uint32_t out;
		while ((rc = gtable_get_next(&t, &cursor, &out)) == 0) {
			while (!has[expect])
				expect++;
			KT_ASSERT_EQ(cursor, expect);
			KT_ASSERT_EQ(out, model[expect]);
			expect++;
		}
		while (expect < cap && !has[expect])
			expect++;
		KT_EXPECT_EQ(expect, cap);   // every element was walked
		for (int i = 0; i < cap; i++)
			if (has[i])
				gtable_remove(&t, i);
		gtable_destroy(&t);
	}
	KT_EXPECT_EQ(malloc_type_inuse(M_GTABLE), base);
}
