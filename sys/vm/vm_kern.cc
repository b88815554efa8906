// Kernel memory: runs of wired pages for the kernel's allocators, taken
// from the page queues. Kernel addresses are the window's, so a run of
// pages is physically contiguous: one page comes from vm_page_alloc, a
// longer run from vm_page_alloc_run.
#include "machine/machdep.h"
#include "machine/pmap.h"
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
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"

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

static struct vm_object kmem_object_store;
struct vm_object *kmem_object = &kmem_object_store;

u_int vm_page_free_min;
static bool kmem_ready;

void vm_kmem_init(void)
{
	vm_page_free_min = cnt.v_page_count / 512 + 4;
	kmem_ready = true;
}

// npages wired, contiguous pages; 0 when there is no such run.
static vm_offset_t provider_take(u_int npages, int flags)
{
	int req = (flags & M_USERESERVE) ? VM_ALLOC_INTERRUPT : VM_ALLOC_SYSTEM;
	// Kernel pages have no object: successive pages take successive
	// colours, as an object's pages would, so that single pages are taken
	// low in memory side by side instead of a hole every 32 pages.
	static uint32_t next_color;
	struct vm_page *m;
	if (npages == 1) {
		m = vm_page_alloc(nullptr, next_color++, req | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
		if (m != nullptr)
			m->flags &= (uint16_t)~PG_ZERO;
	} else
		m = vm_page_alloc_run(npages, 1, req | VM_ALLOC_WIRED);
	return m != nullptr ? phystov_direct(m->phys_addr) : 0;
}

static vm_offset_t kmem_take(struct vm_map *map, vm_size_t bytes, u_int npages, int flags)
{
	if (map->size != 0 && map->used + bytes > map->size)
		return 0;
	return provider_take(npages, flags);
}

vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags)
{
	if (!kmem_ready)
		panic("kmem_malloc: called before the page array");
	vm_size_t bytes = round_page(size);
	u_int npages = (u_int)(bytes / PAGE_SIZE);
	vm_offset_t va;
	while ((va = kmem_take(map, bytes, npages, flags)) == 0) {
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
		struct vm_page *m = PHYS_TO_VM_PAGE(vtophys_direct(va) + j * PAGE_SIZE);
		m->object = nullptr;
		m->zone = 0;
	}
	if (flags & M_ZERO)
		bzero((void *)va, bytes);
	return va;
}

int vm_map_veto(void)
{
	if (cnt.v_free_count + cnt.v_cache_count < cnt.v_free_severe)
		return ENOBUFS;
	const unsigned long size = vm_kmem_size;
	auto below = [&](unsigned long part, unsigned long cap) {
		return (unsigned long)vm_kmem_map_free < (size / part < cap ? size / part : cap);
	};
	if (below(32, 0xa00000))
		return ENOBUFS;
	if (below(16, 0x1400000))
		return ENOMEM;
	return 0;
}

void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size)
{
	u_int npages = (u_int)(round_page(size) / PAGE_SIZE);
	for (u_int j = 0; j < npages; j++) {
		struct vm_page *m = PHYS_TO_VM_PAGE(vtophys_direct(addr) + j * PAGE_SIZE);
		KASSERT(m != nullptr && m->wire_count == 1, ("kmem_free: page %#x not kernel memory",
		    (unsigned)(vtophys_direct(addr) + j * PAGE_SIZE)));
		vm_page_free_kernel(m);
	}
	vm_size_t bytes = (vm_size_t)npages * PAGE_SIZE;
	map->used = map->used >= bytes ? map->used - bytes : 0;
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

// A map without a limit of its own spans the whole window.
void vm_map_bounds(const struct vm_map *map, vm_offset_t *min, vm_offset_t *max)
{
	*min = KERNBASE;
	*max = KERNBASE + (map->size != 0 ? map->size : (vm_offset_t)Maxmem * PAGE_SIZE);
}
vm_size_t vm_map_used(const struct vm_map *map) { return map->used; }

