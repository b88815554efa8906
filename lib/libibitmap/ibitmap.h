#ifndef _LIBIBITMAP_IBITMAP_H_
#define _LIBIBITMAP_IBITMAP_H_

// Index bitmap allocator: one bit per index of a power-of-two space, with
// full-markers per 32 and per 1024 indexes so that a search skips full
// regions. Allocation always returns the lowest free index searched.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

inline constexpr uint32_t IBITMAP_MIN_SIZE = 16384;

struct ibitmap {
	uint32_t size;      // number of indexes
	uint32_t used;      // indexes set or allocated (reserved ones not counted)
	uint32_t *l0;       // size / 32 words: index in use
	uint32_t *l1;       // size / 1024 words: l0 word full
	uint32_t *l2;       // size / 32768 words (at least 1): l1 word full
};

MALLOC_DECLARE(M_IBITMAP);

struct ibitmap *ibitmap_create(uint32_t size, uint32_t reserved);
void ibitmap_free(struct ibitmap *bitmap);
int is_ibitmap_set(const struct ibitmap *bitmap, uint32_t index);
int ibitmap_set(struct ibitmap *bitmap, uint32_t index);
int ibitmap_free_index(struct ibitmap *bitmap, uint32_t index);
int ibitmap_reserve(struct ibitmap *bitmap, uint32_t first, uint32_t last);
int ibitmap_alloc_index(struct ibitmap *bitmap);
int ibitmap_alloc_index_with_dep(struct ibitmap *bitmap, struct ibitmap *dependency);
int ibitmap_alloc_index_from_pool(struct ibitmap *local, struct ibitmap *global, uint32_t pool,
    uint32_t *index, int strict);
int ibitmap_sync_maps(struct ibitmap *destination, const struct ibitmap *source);

#endif
