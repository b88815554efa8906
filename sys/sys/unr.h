#ifndef _SYS_UNR_H_
#define _SYS_UNR_H_

// Unit-number allocator: single numbers from [low, high], lowest free first.
// Numbers allocated contiguously from low and free contiguously up to high
// are kept as two counts; the rest as a list of runs of free or allocated
// numbers.
#include "sys/sys/malloc.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

struct mtx;
struct unrhdr;

// A run of 'len' numbers: ptr null for free ones, the header for allocated.
struct unr {
	TAILQ_ENTRY(unr) list;
	uint32_t len;
	void *ptr;
};

TAILQ_HEAD(unrhd, unr);

struct unrhdr {
	struct unrhd head;
	uint32_t low;
	uint32_t high;
	uint32_t busy;       // numbers allocated
	uint32_t alloc;      // run elements allocated
	uint32_t first;      // allocated contiguously from low, not on the list
	uint32_t last;       // free contiguously up to high, not on the list
	struct mtx *mtx;
};

inline constexpr uint32_t UNR_NONE = 0xffffffff;

MALLOC_DECLARE(M_UNIT);

struct unrhdr *new_unrhdr(uint32_t low, uint32_t high, struct mtx *mutex);
void delete_unrhdr(struct unrhdr *uh);
uint32_t alloc_unr(struct unrhdr *uh);
uint32_t alloc_unrl(struct unrhdr *uh);
void free_unr(struct unrhdr *uh, uint32_t item);

#endif
