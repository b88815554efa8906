#ifndef _SYS_INDEX_BUCKET_H_
#define _SYS_INDEX_BUCKET_H_

// A fixed range of indexes handed out lowest first from a bitmap.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

inline constexpr uint32_t INDEX_BUCKET_MAGIC = 0x48934290;

struct index_bucket {
	uint32_t magic;       // INDEX_BUCKET_MAGIC while valid
	uint32_t count;
	uint32_t base;
	uint32_t bitmap[];    // set bit: free; index base + 32w + p is bit p from the top of word w
};

MALLOC_DECLARE(M_INDEXBUCKET);

struct index_bucket *index_bucket_init(uint32_t base, uint32_t count);
void index_bucket_destroy(struct index_bucket *bucket);
uint32_t index_bucket_get(struct index_bucket *bucket);
int index_bucket_get_specific(struct index_bucket *bucket, uint32_t index);
int index_bucket_return(struct index_bucket *bucket, uint32_t index);

#endif
