// A small page provider over the memory window: hands out runs of free pages
// from the ranges the machine start-up left in phys_avail. It stands where
// the page allocator and kernel memory map will be, behind their interface:
// kmem_malloc/kmem_free on a map, kmem_suballoc, page records with an object
// field and flags, and the boot pages handed to the zone allocator.
#include "machine/machdep.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"

struct vm_map {
	vm_size_t size;        // 0: no limit of its own
	vm_size_t used;
	int system_map;
	int waiters;           // allocations sleeping for room
};
static struct vm_map kernel_map_store;
static struct vm_map kmem_map_store;
struct vm_map *kernel_map = &kernel_map_store;
// Until the kernel-memory start-up carves it, the kernel memory map is the
// kernel map itself.
struct vm_map *kmem_map = &kernel_map_store;

struct vm_object {
	int unused;
};
static struct vm_object kmem_object_store;
struct vm_object *kmem_object = &kmem_object_store;

u_int vm_page_free_count;
u_int vm_page_total_count;
u_int vm_page_free_min;

int boot_pages = 48;
TUNABLE_INT("vm.boot_pages", &boot_pages);

static constexpr u_int MAXPAGES = vm_page_array_size;
static uint64_t page_used[MAXPAGES / 64];     // 1 = not available
struct vm_page vm_page_array[MAXPAGES];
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

// Takes npages contiguous pages: first fit from the hint, then from the start.
static vm_offset_t provider_take(u_int npages)
{
	if (npages == 0 || npages > vm_page_free_count)
		return 0;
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
				return KERNBASE + (vm_offset_t)first * PAGE_SIZE;
			}
		}
	}
	return 0;
}

void vm_page_provider_init(void)
{
	for (u_int i = 0; i < MAXPAGES / 64; i++)
		page_used[i] = ~0ull;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		vm_paddr_t pa = (vm_paddr_t)round_page(phys_avail[i]);
		for (; pa + PAGE_SIZE <= phys_avail[i + 1]; pa += PAGE_SIZE) {
			u_int pg = pa / PAGE_SIZE;
			if (pg >= MAXPAGES)
				break;
			pg_set(pg, false);
			vm_page_free_count++;
			vm_page_total_count++;
		}
	}
	vm_page_free_min = vm_page_total_count / 512 + 4;
	provider_ready = true;

	// The zone allocator's boot pages, zeroed, taken before anything else.
	if (boot_pages < 1)
		boot_pages = 1;
	vm_offset_t bootmem = provider_take((u_int)boot_pages);
	if (bootmem == 0)
		panic("vm_page_provider_init: no room for %d boot pages", boot_pages);
	bzero((void *)bootmem, (size_t)boot_pages * PAGE_SIZE);
	uma_startup((void *)bootmem, boot_pages);
}

static vm_offset_t kmem_take(struct vm_map *map, vm_size_t bytes, u_int npages)
{
	if (map->size != 0 && map->used + bytes > map->size)
		return 0;
	return provider_take(npages);
}

vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags)
{
	if (!provider_ready)
		panic("kmem_malloc: called before the page provider");
	vm_size_t bytes = round_page(size);
	u_int npages = (u_int)(bytes / PAGE_SIZE);
	vm_offset_t va;
	while ((va = kmem_take(map, bytes, npages)) == 0) {
		// A caller that may sleep waits for room, as the zones' own
		// limits make it wait; a request the map can never hold fails.
		if ((flags & M_NOWAIT) || (map->size != 0 && bytes > map->size))
			return 0;
		// At start-up nothing would ever give pages back.
		if (cold)
			panic("kmem_malloc(%ju): kmem_map too small: %ju total allocated", (uintmax_t)size,
			    (uintmax_t)map->used);
		vm_kmemd_reclaim_now();
		map->waiters++;
		tsleep(map, PVM, "kmemwait", hz / 10 > 0 ? hz / 10 : 1);
		map->waiters--;
	}
	map->used += bytes;
	for (u_int j = 0; j < npages; j++) {
		struct vm_page *m = &vm_page_array[(va - KERNBASE) / PAGE_SIZE + j];
		m->object = map == kmem_map ? kmem_object : nullptr;
		m->flags = 0;
		m->zone = 0;
	}
	if (flags & M_ZERO)
		bzero((void *)va, bytes);
	return va;
}

void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size)
{
	u_int first = (u_int)((addr - KERNBASE) / PAGE_SIZE);
	u_int npages = (u_int)(round_page(size) / PAGE_SIZE);
	for (u_int j = first; j < first + npages; j++) {
		KASSERT(pg_used(j), ("kmem_free: page %u is free", j));
		pg_set(j, false);
		vm_page_array[j].object = nullptr;
		vm_page_array[j].flags = 0;
		vm_page_array[j].zone = 0;
	}
	vm_page_free_count += npages;
	vm_size_t bytes = (vm_size_t)npages * PAGE_SIZE;
	map->used = map->used >= bytes ? map->used - bytes : 0;
	if (first < page_hint)
		page_hint = first;
	if (map->waiters > 0)
		wakeup(map);
}

struct vm_map *kmem_suballoc(struct vm_map *parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size)
{
	// Pages already handed out through the parent stay with it.
	struct vm_map *map = &kmem_map_store;
	map->size = round_page(size);
	map->used = 0;
	*min = KERNBASE;
	*max = KERNBASE + map->size;
	return map;
}

void vm_map_set_system(struct vm_map *map) { map->system_map = 1; }
vm_size_t vm_map_size(const struct vm_map *map) { return map->size; }
vm_size_t vm_map_used(const struct vm_map *map) { return map->used; }

