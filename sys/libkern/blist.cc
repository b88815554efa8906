// Block allocator. A node entirely free does not keep its children up to
// date; they are given a full state before anything looks below it.
#include "sys/sys/blist.h"

#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_SWAP, "SWAP", "swap space allocator");

namespace {

using node = blist_node;
constexpr uint64_t ALL = 0xffffffffull;

uint64_t run_mask(int64_t first, int64_t count)
{
	uint64_t m = count >= 32 ? ALL : ((1ull << count) - 1);
	return (m << first) & ALL;
}

// Slots a subtree uses (with a terminator slot where children stop); with
// a null scan only counts.
int64_t init(node *scan, int64_t radix, int64_t skip, int64_t count)
{
	if (scan)
		*scan = { 0, 0 };
	if (radix == BLIST_BMAP_RADIX)
		return 1;
	int64_t next_skip = skip / BLIST_META_RADIX, child = radix / BLIST_META_RADIX, used = 1;
	for (int64_t i = 0; i < BLIST_META_RADIX; i++) {
		int64_t idx = 1 + i * next_skip;
		if (count <= 0) {
			if (scan)
				scan[idx] = { 0, -1 };
			used = idx + 1;
			break;
		}
		int64_t c = count < child ? count : child;
		used = idx + init(scan ? scan + idx : nullptr, child, next_skip - 1, c);
		count -= c;
	}
	return used;
}

void expand(node *scan, int64_t child, int64_t skip)
{
	int64_t next_skip = skip / BLIST_META_RADIX;
	for (int64_t i = 1; i <= skip; i += next_skip) {
		if (scan[i].hint == -1)
			break;
		if (next_skip == 1)
			scan[i] = { ALL, BLIST_BMAP_RADIX };
		else
			scan[i] = { (uint64_t)child, child };
	}
}

daddr_t leaf_alloc(node *scan, daddr_t blk, int64_t count)
{
	uint64_t bits = scan->u & ALL;
	if (bits == 0) {
		scan->hint = 0;
		return SWAPBLK_NONE;
	}
	if (count == 1) {
		int r = __builtin_ctzll(bits);
		scan->u &= ~(1ull << r);
		return blk + r;
	}
	if (count <= BLIST_BMAP_RADIX) {
		for (int64_t j = 0; j <= BLIST_BMAP_RADIX - count; j++) {
			uint64_t m = run_mask(j, count);
			if ((bits & m) == m) {
				scan->u &= ~m;
				return blk + j;
			}
		}
	}
	scan->hint = count - 1;
	return SWAPBLK_NONE;
}

daddr_t meta_alloc(node *scan, daddr_t blk, int64_t count, int64_t radix, int64_t skip)
{
	if (scan->u == 0) {
		scan->hint = count;
		return SWAPBLK_NONE;
	}
	int64_t child = radix / BLIST_META_RADIX, next_skip = skip / BLIST_META_RADIX;
	if (scan->u == (uint64_t)radix)
		expand(scan, child, skip);
	if (count > child)
		panic("blist_meta_alloc: allocation too large");
	for (int64_t i = 1; i <= skip; i += next_skip, blk += child) {
		if (scan[i].hint == -1)
			break;
		if (count > scan[i].hint)
			continue;
		daddr_t r = next_skip == 1 ? leaf_alloc(&scan[i], blk, count)
					   : meta_alloc(&scan[i], blk, count, child, next_skip - 1);
		if (r != SWAPBLK_NONE) {
			scan->u -= (uint64_t)count;
			if (scan->hint > (int64_t)scan->u)
				scan->hint = (int64_t)scan->u;
			return r;
		}
	}
	if (scan->hint >= count)
		scan->hint = count - 1;
	return SWAPBLK_NONE;
}

void leaf_free(node *scan, daddr_t blk, int64_t count)
{
	uint64_t m = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
	if (scan->u & m)
		panic("blst_radix_free: freeing free block");
	scan->u |= m;
	scan->hint = BLIST_BMAP_RADIX;
}

void meta_free(node *scan, daddr_t freeblk, int64_t count, int64_t radix, int64_t skip, daddr_t blk)
{
	int64_t child = radix / BLIST_META_RADIX, next_skip = skip / BLIST_META_RADIX;
	if (scan->u == 0) {
		// Nothing was free: the children's states are stale, make them empty.
		scan->u = (uint64_t)count;
		scan->hint = count;
		if (count != radix) {
			for (int64_t i = 1; i <= skip; i += next_skip) {
				if (scan[i].hint == -1)
					break;
				scan[i] = { 0, 0 };
			}
		}
	} else {
		scan->u += (uint64_t)count;
	}
	if (scan->u == (uint64_t)radix)
		return;
	if (scan->u > (uint64_t)radix)
		panic("blst_meta_free: freeing already free blocks (%lld) %lld/%lld", (long long)count,
		    (long long)scan->u, (long long)radix);
	int64_t i = (freeblk - blk) / child;
	blk += i * child;
	i = i * next_skip + 1;
	while (i <= skip && blk < freeblk + count) {
		int64_t v = blk + child - freeblk;
		if (v > count)
			v = count;
		if (scan[i].hint == -1)
			panic("blst_meta_free: freeing unexpected range");
		if (next_skip == 1)
			leaf_free(&scan[i], freeblk, v);
		else
			meta_free(&scan[i], freeblk, v, child, next_skip - 1, blk);
		if (scan->hint < scan[i].hint)
			scan->hint = scan[i].hint;
		count -= v;
		freeblk += v;
		blk += child;
		i += next_skip;
	}
}

int64_t leaf_fill(node *scan, daddr_t blk, int64_t count)
{
	uint64_t m = run_mask(blk & (BLIST_BMAP_RADIX - 1), count);
	int64_t n = __builtin_popcountll(scan->u & m);
	scan->u &= ~m;
	return n;
}

int64_t meta_fill(node *scan, daddr_t allocblk, int64_t count, int64_t radix, int64_t skip, daddr_t blk)
{
	if (count == radix || scan->u == 0) {
		int64_t n = (int64_t)scan->u;
		scan->u = 0;
		scan->hint = count;
		return n;
	}
	int64_t child = radix / BLIST_META_RADIX, next_skip = skip / BLIST_META_RADIX;
	if (scan->u == (uint64_t)radix)
		expand(scan, child, skip);
	if (count > child)
		panic("blist_meta_fill: allocation too large");
	int64_t i = (allocblk - blk) / child, n = 0;
	blk += i * child;
	i = i * next_skip + 1;
	while (i <= skip && blk < allocblk + count) {
		int64_t v = blk + child - allocblk;
		if (v > count)
			v = count;
		if (scan[i].hint == -1)
			panic("blst_meta_fill: filling unexpected range");
		n += next_skip == 1 ? leaf_fill(&scan[i], allocblk, v)
				    : meta_fill(&scan[i], allocblk, v, child, next_skip - 1, blk);
		count -= v;
		allocblk += v;
		blk += child;
		i += next_skip;
	}
	scan->u -= (uint64_t)n;
	return n;
}

void copy(node *scan, daddr_t blk, int64_t radix, int64_t skip, blist *dest, int64_t count)
{
	if (radix == BLIST_BMAP_RADIX) {
		uint64_t v = scan->u & ALL;
		if (v == ALL) {
			blist_free(dest, blk, count);
		} else if (v != 0) {
			for (int64_t i = 0; i < BLIST_BMAP_RADIX && i < count; i++)
				if (v & (1ull << i))
					blist_free(dest, blk + i, 1);
		}
		return;
	}
	if (scan->u == 0)
		return;
	if (scan->u == (uint64_t)radix) {
		blist_free(dest, blk, count);
		return;
	}
	int64_t child = radix / BLIST_META_RADIX, next_skip = skip / BLIST_META_RADIX;
	for (int64_t i = 1; count > 0 && i <= skip; i += next_skip, blk += child) {
		if (scan[i].hint == -1)
			break;
		int64_t c = count < child ? count : child;
		copy(&scan[i], blk, child, next_skip - 1, dest, c);
		count -= c;
	}
}

} // namespace

struct blist *blist_create(daddr_t blocks)
{
	int64_t radix = BLIST_BMAP_RADIX, skip = 0;
	while (radix < blocks) {
		radix *= BLIST_META_RADIX;
		skip = (skip + 1) * BLIST_META_RADIX;
	}
	blist *bl = static_cast<blist *>(malloc(sizeof(*bl), M_SWAP, M_WAITOK | M_ZERO));
	if (bl == nullptr)
		return nullptr;
	bl->blocks = blocks;
	bl->radix = radix;
	bl->skip = skip;
	bl->rootblks = init(nullptr, radix, skip, blocks);
	bl->root = static_cast<node *>(malloc(sizeof(node) * (size_t)bl->rootblks, M_SWAP, M_WAITOK));
	if (bl->root == nullptr) {
		free(bl, M_SWAP);
		return nullptr;
	}
	init(bl->root, radix, skip, blocks);
	return bl;
}

void blist_destroy(struct blist *bl)
{
	if (bl == nullptr)
		return;
	free(bl->root, M_SWAP);
	free(bl, M_SWAP);
}

daddr_t blist_alloc(struct blist *bl, daddr_t count)
{
	if (bl == nullptr || count <= 0)
		return SWAPBLK_NONE;
	daddr_t blk = bl->radix == BLIST_BMAP_RADIX ? leaf_alloc(bl->root, 0, count)
						   : meta_alloc(bl->root, 0, count, bl->radix, bl->skip);
	if (blk != SWAPBLK_NONE)
		bl->free -= count;
	return blk;
}

void blist_free(struct blist *bl, daddr_t blk, daddr_t count)
{
	if (bl == nullptr || count <= 0)
		return;
	if (bl->radix == BLIST_BMAP_RADIX)
		leaf_free(bl->root, blk, count);
	else
		meta_free(bl->root, blk, count, bl->radix, bl->skip, 0);
	bl->free += count;
}

daddr_t blist_fill(struct blist *bl, daddr_t blk, daddr_t count)
{
	if (bl == nullptr || count <= 0)
		return 0;
	daddr_t n = bl->radix == BLIST_BMAP_RADIX ? leaf_fill(bl->root, blk, count)
						 : meta_fill(bl->root, blk, count, bl->radix, bl->skip, 0);
	bl->free -= n;
	return n;
}

void blist_resize(struct blist **pbl, daddr_t count, int freenew)
{
	blist *old = *pbl, *nw = blist_create(count);
	if (nw == nullptr)
		return;
	daddr_t keep = count < old->blocks ? count : old->blocks;
	copy(old->root, 0, old->radix, old->skip, nw, keep);
	if (freenew && count > old->blocks)
		blist_free(nw, old->blocks, count - old->blocks);
	blist_destroy(old);
	*pbl = nw;
}
