#ifndef _VM_VM_KERN_H_
#define _VM_VM_KERN_H_

// Kernel memory: whole pages for the kernel's allocators.
#include "machine/vmparam.h"
#include "sys/param.h"
#include "sys/types.h"

struct vm_map;
extern struct vm_map *kmem_map;
extern struct vm_map *kernel_map;

vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags);
void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size);

// Carves a submap of size bytes out of parent; kmem_malloc on it fails once
// the submap's pages are all handed out.
struct vm_map *kmem_suballoc(struct vm_map *parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size);
void vm_map_set_system(struct vm_map *map);
vm_size_t vm_map_size(const struct vm_map *map);    // bytes the map may hold
vm_size_t vm_map_used(const struct vm_map *map);    // bytes handed out

// Page counts of the provider.
extern u_int vm_page_free_count;
extern u_int vm_page_total_count;
extern u_int vm_page_free_min;    // below this, caches stop growing

void vm_page_provider_init(void);

// Page records: the fields the zone allocator and malloc use. A page that
// holds a slab has PG_SLAB set and its object field points to the slab; a
// page of a malloc zone's slab also names (32-bit address) the zone its
// items go back to, so that free reaches the zone's cache in one step.
struct vm_object;
struct vm_page {
	void *object;
	uint16_t flags;
	uint16_t pad;
	uint32_t zone;
};
inline constexpr uint16_t PG_SLAB = 0x2000;

extern struct vm_object *kmem_object;    // the object of kernel-map pages

// The page records of the memory window, one per page.
extern struct vm_page vm_page_array[];
inline constexpr u_int vm_page_array_size = (MAX_WINDOW_MB << 20) / PAGE_SIZE;

// Physical address of a kernel address, 0 when it is not mapped.
static inline vm_paddr_t pmap_kextract(vm_offset_t va)
{
	if (va < KERNBASE || va - KERNBASE >= (vm_offset_t)vm_page_array_size * PAGE_SIZE)
		return 0;
	return (vm_paddr_t)(va - KERNBASE);
}

// The page record of a physical address, or null.
static inline struct vm_page *PHYS_TO_VM_PAGE(vm_paddr_t pa)
{
	u_int pg = pa / PAGE_SIZE;
	return pg < vm_page_array_size ? &vm_page_array[pg] : nullptr;
}

// Pages reserved for the zone allocator's start-up (tunable vm.boot_pages).
extern int boot_pages;

// User memory. User address spaces arrive with the system-call bridge;
// until then no user address is accessible.
inline constexpr int VM_PROT_READ = 0x01;
inline constexpr int VM_PROT_WRITE = 0x02;
int useracc(uvaddr_t addr, size_t len, int rw);
int vslock(uvaddr_t addr, size_t len);
void vsunlock(uvaddr_t addr, size_t len);

#endif
