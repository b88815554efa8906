// Growable tables (M_GTABLE). A column is one zeroed block: the element area,
// padded to a multiple of 4 bytes, then the occupancy bitmap of
// colsize / 32 + 1 words (bit p mod 32 of word p / 32 set while position p
// holds an element). Every allocation is non-sleeping.
#include "sys/sys/gtable.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_GTABLE, "gtable", "growable tables");

namespace {

uint64_t area_bytes(const gtable *t) { return ((uint64_t)t->gt_colsize * t->gt_elemsize + 3) & ~(uint64_t)3; }

uint32_t bitmap_words(const gtable *t) { return t->gt_colsize / 32u + 1u; }

uint32_t capacity(const gtable *t) { return (uint32_t)t->gt_ncols * t->gt_colsize; }

bool in_range(const gtable *t, int index) { return index >= 0 && (uint32_t)index < capacity(t); }

uint8_t *column(const gtable *t, uint32_t col) { return static_cast<uint8_t *>(t->gt_cols[col]); }

uint32_t *bitmap(const gtable *t, uint8_t *col) { return reinterpret_cast<uint32_t *>(col + area_bytes(t)); }

bool occupied(const gtable *t, uint8_t *col, uint32_t pos)
{
	return (bitmap(t, col)[pos / 32] >> (pos % 32)) & 1u;
}

bool column_empty(const gtable *t, uint8_t *col)
{
	const uint32_t *bits = bitmap(t, col);
	for (uint32_t w = 0; w < bitmap_words(t); w++)
		if (bits[w] != 0)
			return false;
	return true;
}

uint8_t *element(const gtable *t, uint8_t *col, uint32_t pos) { return col + (size_t)pos * t->gt_elemsize; }

// The column of a store, allocated when absent; null when memory is short.
uint8_t *column_for_store(gtable *t, uint32_t c)
{
	if (t->gt_cols[c] != nullptr)
		return column(t, c);
	// The element size is a full 32-bit word: a size no address space can
	// hold is refused here rather than wrapped.
	uint64_t bytes = area_bytes(t) + (uint64_t)bitmap_words(t) * 4;
	void *p = bytes > (uint64_t)(size_t)-1 ? nullptr : malloc((size_t)bytes, M_GTABLE, M_NOWAIT | M_ZERO);
	if (p == nullptr) {
		log(LOG_ERR, "No Memory to allocated column\n");
		return nullptr;
	}
	t->gt_cols[c] = p;
	return static_cast<uint8_t *>(p);
}

void store(gtable *t, uint8_t *col, uint32_t pos, const void *in)
{
	memcpy(element(t, col, pos), in, t->gt_elemsize);
	bitmap(t, col)[pos / 32] |= 1u << (pos % 32);
}

// Assign and insert-at: range, column and (when asked) the free position.
int store_at(gtable *t, int index, const void *in, bool must_be_free)
{
	if (t == nullptr || !in_range(t, index))
		return EINVAL;
	uint32_t c = (uint32_t)index / t->gt_colsize, pos = (uint32_t)index % t->gt_colsize;
	if (must_be_free && t->gt_cols[c] != nullptr && occupied(t, column(t, c), pos))
		return EINVAL;
	uint8_t *col = column_for_store(t, c);
	if (col == nullptr)
		return ENOMEM;
	store(t, col, pos, in);
	return 0;
}

} // namespace

int gtable_init(struct gtable *t, uint16_t ncols, uint16_t colsize, uint32_t elemsize)
{
	if (t->gt_ncols != 0 || t->gt_colsize != 0 || t->gt_elemsize != 0 || t->gt_cols != nullptr) {
		log(LOG_ERR, "head value was not NULL, hence calling gtable_destroy\n");
		gtable_destroy(t);
		return ENOMEM;
	}
	void **cols = static_cast<void **>(malloc(sizeof(void *) * (ncols ? ncols : 1), M_GTABLE, M_NOWAIT | M_ZERO));
	if (cols == nullptr)
		return ENOMEM;
	t->gt_ncols = ncols;
	t->gt_colsize = colsize;
	t->gt_elemsize = elemsize;
	t->gt_cols = cols;
	return 0;
}

int gtable_destroy(struct gtable *t)
{
	if (t == nullptr)
		return EINVAL;
	if (t->gt_cols != nullptr) {
		for (uint32_t c = 0; c < t->gt_ncols; c++) {
			if (t->gt_cols[c] == nullptr)
				continue;
			for (uint32_t pos = 0; pos < t->gt_colsize && t->gt_cols[c] != nullptr; pos++) {
				if (!occupied(t, column(t, c), pos))
					continue;
				int index = (int)(c * t->gt_colsize + pos);
				gtable_remove(t, index);
				log(LOG_ERR, "gtable destroy was invoked even before clearing up column %d \n", index);
			}
		}
	}
	void **cols = t->gt_cols;
	*t = gtable{};
	free(cols, M_GTABLE);
	return 0;
}

int gtable_get(struct gtable *t, int index, void *out)
{
	if (t == nullptr || !in_range(t, index))
		return EINVAL;
	uint32_t c = (uint32_t)index / t->gt_colsize, pos = (uint32_t)index % t->gt_colsize;
	uint8_t *col = column(t, c);
	if (col == nullptr || !occupied(t, col, pos))
		return GTABLE_NOENT;
	memcpy(out, element(t, col, pos), t->gt_elemsize);
	return 0;
}

int gtable_get_next(struct gtable *t, int *cursor, void *out)
{
	if (out == nullptr)
		return GTABLE_NOENT;
	if (t == nullptr)
		return EINVAL;
	if (*cursor < 0)
		*cursor = 0;
	else
		++*cursor;
	if (!in_range(t, *cursor))
		return EINVAL;
	for (uint32_t i = (uint32_t)*cursor; i < capacity(t);) {
		uint32_t c = i / t->gt_colsize, pos = i % t->gt_colsize;
		uint8_t *col = column(t, c);
		if (col == nullptr) {
			i = (c + 1) * t->gt_colsize;
			continue;
		}
		if (occupied(t, col, pos)) {
			memcpy(out, element(t, col, pos), t->gt_elemsize);
			*cursor = (int)i;
			return 0;
		}
		i++;
	}
	return GTABLE_NOENT;
}

int gtable_assign(struct gtable *t, int index, const void *in) { return store_at(t, index, in, false); }

int gtable_insert_at(struct gtable *t, int index, const void *in) { return store_at(t, index, in, true); }

int gtable_insert(struct gtable *t, int *index, const void *in)
{
	if (t == nullptr)
		return EINVAL;
	if (capacity(t) == 0)
		return GTABLE_NOENT;
	// Only the first bitmap word is searched: a column holds at most 32.
	uint32_t searched = t->gt_colsize < 32 ? t->gt_colsize : 32;
	for (uint32_t c = 0; c < t->gt_ncols; c++) {
		uint32_t pos = 0;
		if (t->gt_cols[c] != nullptr) {
			uint32_t word = bitmap(t, column(t, c))[0];
			while (pos < searched && ((word >> pos) & 1u))
				pos++;
			if (pos == searched)
				continue;
		}
		uint8_t *col = column_for_store(t, c);
		if (col == nullptr)
			return ENOMEM;
		store(t, col, pos, in);
		*index = (int)(c * t->gt_colsize + pos);
		return 0;
	}
	return GTABLE_NOENT;
}

int gtable_remove(struct gtable *t, int index)
{
	if (t == nullptr || !in_range(t, index))
		return EINVAL;
	uint32_t c = (uint32_t)index / t->gt_colsize, pos = (uint32_t)index % t->gt_colsize;
	uint8_t *col = column(t, c);
	if (col == nullptr || !occupied(t, col, pos))
		return EINVAL;
	memset(element(t, col, pos), 0, t->gt_elemsize);
	bitmap(t, col)[pos / 32] &= ~(1u << (pos % 32));
	if (column_empty(t, col)) {
		free(col, M_GTABLE);
		t->gt_cols[c] = nullptr;
	}
	return 0;
}

int gtable_remove_by_compare(struct gtable *t) { return t == nullptr ? EINVAL : GTABLE_NOENT; }
