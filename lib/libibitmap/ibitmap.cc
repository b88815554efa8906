// Index bitmap allocator. Invariant: a summary bit is set exactly when the
// word it stands for is all ones; with 16384 indexes the single l2 word's
// bits 16 to 31 stay set so the space never looks free beyond its end.
#include "lib/libibitmap/ibitmap.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_IBITMAP, "ibitmap", "index bitmaps");

namespace {

constexpr uint32_t FULL = 0xffffffff;

uint32_t l1_words(uint32_t size) { return size / 1024; }
uint32_t l2_words(uint32_t size) { return size / 32768 ? size / 32768 : 1; }

// The lowest clear bit of a word, -1 when it is all ones.
int lowest_clear(uint32_t w) { return w == FULL ? -1 : __builtin_ctz(~w); }

void mark(ibitmap *b, uint32_t i)
{
	uint32_t w0 = i >> 5, w1 = i >> 10, w2 = i >> 15;
	b->l0[w0] |= 1u << (i & 31);
	if (b->l0[w0] != FULL)
		return;
	b->l1[w1] |= 1u << (w0 & 31);
	if (b->l1[w1] == FULL)
		b->l2[w2] |= 1u << (w1 & 31);
}

void unmark(ibitmap *b, uint32_t i)
{
	uint32_t w0 = i >> 5, w1 = i >> 10, w2 = i >> 15;
	if (b->l0[w0] == FULL) {
		if (b->l1[w1] == FULL)
			b->l2[w2] &= ~(1u << (w1 & 31));
		b->l1[w1] &= ~(1u << (w0 & 31));
	}
	b->l0[w0] &= ~(1u << (i & 31));
}

// A whole l0 word becomes full.
void fill_word(ibitmap *b, uint32_t w0)
{
	b->l0[w0] = FULL;
	uint32_t w1 = w0 >> 5;
	b->l1[w1] |= 1u << (w0 & 31);
	if (b->l1[w1] == FULL)
		b->l2[w1 >> 5] |= 1u << (w1 & 31);
}

void mark_range(ibitmap *b, uint32_t first, uint32_t last)
{
	for (uint32_t i = first;; i++) {
		mark(b, i);
		if (i == last)
			break;
	}
}

// Below an l1 word whose summary is clear in the combination: the first l0
// word free in the combination of (a, b), translated by the two offsets
// (in l0 words) of the second map. Returns the first map's index or -1.
int64_t descend(ibitmap *a, uint32_t a1, ibitmap *b, uint32_t b1)
{
	uint32_t c1 = a->l1[a1] | b->l1[b1];
	while (c1 != FULL) {
		int t = lowest_clear(c1);
		c1 |= 1u << t;
		uint32_t a0 = a1 * 32 + (uint32_t)t, b0 = b1 * 32 + (uint32_t)t;
		uint32_t c0 = a->l0[a0] | b->l0[b0];
		int m = lowest_clear(c0);
		if (m >= 0)
			return (int64_t)a0 * 32 + m;
	}
	return -1;
}

} // namespace

struct ibitmap *ibitmap_create(uint32_t size, uint32_t reserved)
{
	if (size < IBITMAP_MIN_SIZE || (size & (size - 1)) != 0)
		return nullptr;
	ibitmap *b = static_cast<ibitmap *>(malloc(sizeof(*b), M_IBITMAP, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return nullptr;
	b->size = size;
	b->l0 = static_cast<uint32_t *>(malloc(size / 32 * 4, M_IBITMAP, M_NOWAIT | M_ZERO));
	b->l1 = static_cast<uint32_t *>(malloc(l1_words(size) * 4, M_IBITMAP, M_NOWAIT | M_ZERO));
	b->l2 = static_cast<uint32_t *>(malloc(l2_words(size) * 4, M_IBITMAP, M_NOWAIT | M_ZERO));
	if (b->l0 == nullptr || b->l1 == nullptr || b->l2 == nullptr) {
		ibitmap_free(b);
		return nullptr;
	}
	if (size < 32768)
		b->l2[0] = ~0u << (size / 1024);
	if (reserved > size)
		reserved = size;
	if (reserved)
		ibitmap_reserve(b, 0, reserved - 1);
	return b;
}

void ibitmap_free(struct ibitmap *b)
{
	if (b == nullptr)
		return;
	if (b->l0)
		free(b->l0, M_IBITMAP);
	if (b->l1)
		free(b->l1, M_IBITMAP);
	if (b->l2)
		free(b->l2, M_IBITMAP);
	free(b, M_IBITMAP);
}

int is_ibitmap_set(const struct ibitmap *b, uint32_t i)
{
	if (i >= b->size)
		return 0;
	return (b->l0[i >> 5] >> (i & 31)) & 1;
}

int ibitmap_set(struct ibitmap *b, uint32_t i)
{
	if (i >= b->size || is_ibitmap_set(b, i))
		return -1;
	mark(b, i);
	b->used++;
	return 0;
}

int ibitmap_free_index(struct ibitmap *b, uint32_t i)
{
	if (i >= b->size || !is_ibitmap_set(b, i))
		return -1;
	unmark(b, i);
	b->used--;
	return 0;
}

int ibitmap_reserve(struct ibitmap *b, uint32_t first, uint32_t last)
{
	if (last < first || last >= b->size)
		return -1;
	if (first == last) {
		mark(b, first);
		return 0;
	}
	uint32_t i = first;
	if (i & 31) {
		uint32_t end = (i | 31) < last ? (i | 31) : last;
		mark_range(b, i, end);
		if (end == last)
			return 0;
		i = end + 1;
	}
	// Whole words up to the word holding last.
	for (; (i >> 5) < (last >> 5); i += 32)
		fill_word(b, i >> 5);
	mark_range(b, i, last);
	return 0;
}

int ibitmap_alloc_index(struct ibitmap *b)
{
	uint32_t n2 = l2_words(b->size);
	for (uint32_t w2 = 0; w2 < n2; w2++) {
		int j = lowest_clear(b->l2[w2]);
		if (j < 0)
			continue;
		uint32_t w1 = w2 * 32 + (uint32_t)j;
		int l1 = lowest_clear(b->l1[w1]);
		VASSERT(l1 != -1);
		uint32_t w0 = w1 * 32 + (uint32_t)l1;
		int l0 = lowest_clear(b->l0[w0]);
		VASSERT(l0 != -1);
		uint32_t idx = w0 * 32 + (uint32_t)l0;
		mark(b, idx);
		b->used++;
		return (int)idx;
	}
	return -1;
}

int ibitmap_alloc_index_with_dep(struct ibitmap *b, struct ibitmap *dep)
{
	uint32_t n2 = l2_words(b->size < dep->size ? b->size : dep->size);
	for (uint32_t w2 = 0; w2 < n2; w2++) {
		uint32_t exhausted = 0;
		for (;;) {
			uint32_t comb = b->l2[w2] | dep->l2[w2] | exhausted;
			int j = lowest_clear(comb);
			if (j < 0)
				break;
			uint32_t w1 = w2 * 32 + (uint32_t)j;
			int64_t idx = descend(b, w1, dep, w1);
			if (idx >= 0) {
				mark(b, (uint32_t)idx);
				mark(dep, (uint32_t)idx);
				b->used++;
				dep->used++;
				return (int)idx;
			}
			exhausted |= 1u << j;
		}
	}
	return -1;
}

namespace {

// One pool: global indexes [start, start + L) over local indexes [0, L).
bool search_pool(ibitmap *local, ibitmap *global, uint32_t start, uint32_t *index)
{
	uint32_t L = local->size;
	uint32_t g2 = start >> 15;
	uint32_t shift = (start >> 10) & 31;     // non-zero only when L is 16384
	uint32_t below = shift ? (1u << shift) - 1 : 0;
	uint32_t n2 = l2_words(L);
	uint32_t start1 = start >> 10;
	for (uint32_t k = 0; k < n2; k++) {
		uint32_t lw = (local->l2[k] << shift) | below;
		uint32_t exhausted = 0;
		for (;;) {
			uint32_t comb = lw | global->l2[g2 + k] | exhausted;
			int j = lowest_clear(comb);
			if (j < 0)
				break;
			uint32_t gw1 = (g2 + k) * 32 + (uint32_t)j;
			int64_t g = descend(global, gw1, local, gw1 - start1);
			if (g >= 0) {
				uint32_t gi = (uint32_t)g, li = gi - start;
				mark(global, gi);
				mark(local, li);
				global->used++;
				local->used++;
				*index = gi;
				return true;
			}
			exhausted |= 1u << j;
		}
	}
	return false;
}

} // namespace

int ibitmap_alloc_index_from_pool(struct ibitmap *local, struct ibitmap *global, uint32_t pool,
    uint32_t *index, int strict)
{
	if (local->size > global->size)
		return EINVAL;
	uint32_t pools = global->size / local->size;
	pool %= pools;
	for (uint32_t n = 0; n < pools; n++) {
		uint32_t p = (pool + n) % pools;
		if (search_pool(local, global, p * local->size, index))
			return 0;
		if (strict) {
			printf("Failed to allocate global index \n");
			return ENOMEM;
		}
	}
	return ENOMEM;
}

int ibitmap_sync_maps(struct ibitmap *dst, const struct ibitmap *src)
{
	if (dst->used != 0 || dst->size < src->size)
		return -1;
	memcpy(dst->l0, src->l0, src->size / 32 * 4);
	memcpy(dst->l1, src->l1, l1_words(src->size) * 4);
	if (src->size < 32768 && dst->size > src->size) {
		// The source's end-of-space bits are not the destination's: keep
		// only the bits of the l1 words the source has.
		uint32_t own = (1u << (src->size / 1024)) - 1;
		dst->l2[0] = (dst->l2[0] & ~own) | (src->l2[0] & own);
	} else {
		memcpy(dst->l2, src->l2, l2_words(src->size) * 4);
	}
	dst->used = src->used;
	return 0;
}
