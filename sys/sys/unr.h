#ifndef _SYS_UNR_H_
#define _SYS_UNR_H_

// Unit-number allocator: single numbers from [low, high], lowest free first.
// Numbers allocated contiguously from low and free contiguously up to high
// are kept as two counts; the rest as a list of elements, each a run of free
// or allocated numbers or a bitmap block where numbers are fragmented.
// Links are 32-bit kernel addresses, so an element is the machine's 16 bytes
// and its memory can hold a bitmap block in its place.
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

struct mtx;
struct unrhdr;

// 'len' numbers: ptr 0 a free run, the header an allocated run, anything
// else the bitmap block that describes them.
struct unr {
	uint32_t next;
	uint32_t prev;
	uint32_t len;
	uint32_t ptr;
};
static_assert(sizeof(struct unr) == 16, "run element is four words");

// Bitmap block: bit i (byte i / 8, least significant first) set when
// allocated.
inline constexpr uint32_t UNR_NBITS = 120;
struct unrb {
	uint8_t busy;
	uint8_t map[UNR_NBITS / 8];
};
static_assert(sizeof(struct unrb) == 16, "bitmap block is four words");
static_assert(sizeof(struct unrb) <= sizeof(struct unr), "a run element can become a bitmap");

struct unrhd {
	uint32_t first;
	uint32_t last;
};

// The counts of numbers are 64 bits wide: a header over the whole 32-bit
// range holds 2^32 of them. A list element never does (the counts outside
// the list take the runs at both ends), so its length stays 32 bits.
struct unrhdr {
	struct unrhd head;
	uint32_t low;
	uint32_t high;
	uint64_t busy;       // numbers allocated
	uint32_t alloc;      // run elements and bitmap blocks allocated
	uint64_t first;      // allocated contiguously from low, not on the list
	uint64_t last;       // free contiguously up to high, not on the list
	struct mtx *mtx;
};

// No number left. In a header whose high is this value it is also the last
// number, so such a caller tells the two apart by the header's busy count.
inline constexpr uint32_t UNR_NONE = 0xffffffff;

// Walking the list.
static inline struct unr *unr_first(const struct unrhdr *uh) { return (struct unr *)(uintptr_t)uh->head.first; }
static inline struct unr *unr_next(const struct unr *u) { return (struct unr *)(uintptr_t)u->next; }
static inline bool unr_is_free(const struct unr *u) { return u->ptr == 0; }
static inline bool unr_is_alloc(const struct unrhdr *uh, const struct unr *u) { return u->ptr == (uint32_t)(uintptr_t)uh; }
static inline struct unrb *unr_bitmap(const struct unrhdr *uh, const struct unr *u)
{
	return unr_is_free(u) || unr_is_alloc(uh, u) ? nullptr : (struct unrb *)(uintptr_t)u->ptr;
}

MALLOC_DECLARE(M_UNIT);

struct unrhdr *new_unrhdr(uint32_t low, uint32_t high, struct mtx *mutex);
void delete_unrhdr(struct unrhdr *uh);
uint32_t alloc_unr(struct unrhdr *uh);
uint32_t alloc_unrl(struct unrhdr *uh);
void free_unr(struct unrhdr *uh, uint32_t item);

#endif
