#ifndef _SYS_BLIST_H_
#define _SYS_BLIST_H_

// Radix-tree block allocator: runs of consecutive block numbers from a large
// space. Leaves are 32-block bitmaps (set bit: free); inner nodes have 16
// children and remember their free count and the largest run worth trying.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

typedef int64_t daddr_t;

inline constexpr daddr_t SWAPBLK_NONE = (daddr_t)1 << 31;
inline constexpr int64_t BLIST_BMAP_RADIX = 32;
inline constexpr int64_t BLIST_META_RADIX = 16;

struct blist_node {
	uint64_t u;        // leaf: bitmap (low 32 bits); inner: free blocks below
	int64_t hint;      // largest run that may be found below; -1: terminator
};

struct blist {
	daddr_t blocks;
	daddr_t radix;
	daddr_t skip;
	daddr_t free;
	struct blist_node *root;   // pre-order node array
	daddr_t rootblks;          // nodes allocated
};

MALLOC_DECLARE(M_SWAP);

struct blist *blist_create(daddr_t blocks);
void blist_destroy(struct blist *bl);
daddr_t blist_alloc(struct blist *bl, daddr_t count);
void blist_free(struct blist *bl, daddr_t block, daddr_t count);
daddr_t blist_fill(struct blist *bl, daddr_t block, daddr_t count);
void blist_resize(struct blist **pbl, daddr_t count, int freenew);

#endif
