// Index buckets. A get answers 0 for "none"; in a bucket whose range starts
// at 0 the index 0 is therefore never handed out by a get (only taken by
// name), so that a full bucket cannot pass for a successful get.
#include "sys/sys/index_bucket.h"

#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

MALLOC_DEFINE(M_INDEXBUCKET, "idxbucket", "index buckets");

namespace {

bool valid(const index_bucket *b) { return b && b->magic == INDEX_BUCKET_MAGIC; }
uint32_t bit_of(uint32_t pos) { return 0x80000000u >> (pos & 31); }

} // namespace

struct index_bucket *index_bucket_init(uint32_t base, uint32_t count)
{
	if ((uint64_t)base + count > UINT32_MAX)
		return nullptr;
	uint32_t words = (count + 31) / 32;
	index_bucket *b = static_cast<index_bucket *>(
	    malloc(sizeof(*b) + (size_t)words * 4, M_INDEXBUCKET, M_NOWAIT | M_ZERO));
	if (b == nullptr)
		return nullptr;
	b->magic = INDEX_BUCKET_MAGIC;
	b->count = count;
	b->base = base;
	for (uint32_t w = 0; w < words; w++) {
		uint32_t n = count - w * 32;
		b->bitmap[w] = n >= 32 ? 0xffffffffu : ~(0xffffffffu >> n);
	}
	return b;
}

void index_bucket_destroy(struct index_bucket *b)
{
	if (!valid(b))
		return;
	b->magic = 0;
	free(b, M_INDEXBUCKET);
}

uint32_t index_bucket_get(struct index_bucket *b)
{
	if (!valid(b))
		return 0;
	uint32_t words = (b->count + 31) / 32;
	for (uint32_t w = 0; w < words; w++) {
		uint32_t bits = b->bitmap[w];
		if (w == 0 && b->base == 0)
			bits &= 0x7fffffff;
		if (bits == 0)
			continue;
		uint32_t pos = (uint32_t)__builtin_clz(bits);
		b->bitmap[w] &= ~bit_of(pos);
		return b->base + w * 32 + pos;
	}
	return 0;
}

int index_bucket_get_specific(struct index_bucket *b, uint32_t index)
{
	if (!valid(b) || index < b->base || index - b->base >= b->count)
		return EINVAL;
	uint32_t off = index - b->base;
	uint32_t &w = b->bitmap[off / 32];
	if (!(w & bit_of(off)))
		return EEXIST;
	w &= ~bit_of(off);
	return 0;
}

int index_bucket_return(struct index_bucket *b, uint32_t index)
{
	if (!valid(b) || index < b->base || index - b->base >= b->count)
		return EINVAL;
	uint32_t off = index - b->base;
	uint32_t &w = b->bitmap[off / 32];
	if (w & bit_of(off))
		return ENOENT;
	w |= bit_of(off);
	return 0;
}
