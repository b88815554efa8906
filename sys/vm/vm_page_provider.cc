// A small page provider over the memory window: hands out runs of free pages
// from the ranges the machine start-up left in phys_avail. It stands where
// the page allocator and kernel memory map will be, behind their interface.
#include "sys/arm/include/machdep.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

struct vm_map {
	int unused;
};
static struct vm_map kmem_map_store;
struct vm_map *kmem_map = &kmem_map_store;
struct vm_map *kernel_map = &kmem_map_store;

u_int vm_page_free_count;
u_int vm_page_total_count;

static constexpr u_int MAXPAGES = (1024u << 20) / PAGE_SIZE;   // 1 GiB of RAM at most
static uint64_t page_used[MAXPAGES / 64];     // 1 = not available
static u_int page_hint;
static bool provider_ready;

static inline bool pg_used(u_int i) { return page_used[i / 64] & (1ull << (i % 64)); }
static inline void pg_set(u_int i, bool used)
{
	if (used)
		page_used[i / 64] |= 1ull << (i % 64);
	else
		page_used[i / 64] &= ~(1ull << (i % 64));
}

void vm_page_provider_init(void)
{
	for (u_int i = 0; i < MAXPAGES / 64; i++)
		page_used[i] = ~0ull;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		for (vm_paddr_t pa = (vm_paddr_t)round_page(phys_avail[i]); pa + PAGE_SIZE <= phys_avail[i + 1]; pa += PAGE_SIZE) {
			u_int pg = pa / PAGE_SIZE;
			if (pg >= MAXPAGES)
				break;
			pg_set(pg, false);
			vm_page_free_count++;
			vm_page_total_count++;
		}
	}
	provider_ready = true;
}

vm_offset_t kmem_malloc(struct vm_map *, vm_size_t size, int flags)
{
	if (!provider_ready)
		panic("kmem_malloc: called before the page provider");
	u_int npages = (u_int)(round_page(size) / PAGE_SIZE);
	if (npages == 0 || npages > vm_page_free_count)
		return 0;
	// First fit from the hint, then from the start.
	for (int pass = 0; pass < 2; pass++) {
		u_int start = pass == 0 ? page_hint : 0;
		u_int run = 0;
		for (u_int i = start; i < MAXPAGES; i++) {
			if (pg_used(i)) {
				run = 0;
				continue;
			}
			if (++run == npages) {
				u_int first = i + 1 - npages;
				for (u_int j = first; j <= i; j++)
					pg_set(j, true);
				vm_page_free_count -= npages;
				page_hint = i + 1;
				vm_offset_t va = KERNBASE + (vm_offset_t)first * PAGE_SIZE;
				if (flags & M_ZERO)
					bzero((void *)va, (size_t)npages * PAGE_SIZE);
				return va;
			}
		}
	}
	return 0;
}

void kmem_free(struct vm_map *, vm_offset_t addr, vm_size_t size)
{
	u_int first = (u_int)((addr - KERNBASE) / PAGE_SIZE);
	u_int npages = (u_int)(round_page(size) / PAGE_SIZE);
	for (u_int j = first; j < first + npages; j++) {
		KASSERT(pg_used(j), ("kmem_free: page %u is free", j));
		pg_set(j, false);
	}
	vm_page_free_count += npages;
	if (first < page_hint)
		page_hint = first;
}
