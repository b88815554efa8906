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

// 0 while kernel memory is plentiful, else ENOBUFS or ENOMEM: asked before
// a cloned route (ARP and neighbour entries, route clones) is made.
int vm_map_veto(void);
void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size);

// Carves a submap of size bytes out of parent; kmem_malloc on it fails once
// the submap's pages are all handed out.
struct vm_map *kmem_suballoc(struct vm_map *parent, vm_offset_t *min, vm_offset_t *max, vm_size_t size);
void vm_map_set_system(struct vm_map *map);
vm_size_t vm_map_size(const struct vm_map *map);    // bytes the map may hold
vm_size_t vm_map_used(const struct vm_map *map);    // bytes handed out
void vm_map_bounds(const struct vm_map *map, vm_offset_t *min, vm_offset_t *max);

// Below this many free pages the zones' caches stop growing.
extern u_int vm_page_free_min;

struct vm_object;
extern struct vm_object *kmem_object;    // the object of kernel-map pages

// Pages reserved for the zone allocator's start-up (tunable vm.boot_pages).
extern int boot_pages;

// Kernel memory is ready once the page array is.
void vm_kmem_init(void);

// The page records (a slab's pages carry PG_SLAB, the slab header in the
// object field and, for malloc's zones, the zone as a 32-bit address).
#include "sys/vm/vm_page.h"

// Physical address of a kernel address of the window, 0 outside the pages
// that have records.
static inline vm_paddr_t pmap_kextract(vm_offset_t va)
{
	if (va < KERNBASE || va - KERNBASE >= (vm_offset_t)MAX_WINDOW_MB << 20)
		return 0;
	return (vm_paddr_t)(va - KERNBASE);
}

// User memory. User address spaces arrive with the system-call bridge;
// until then no user address is accessible.
inline constexpr int VM_PROT_READ = 0x01;
inline constexpr int VM_PROT_WRITE = 0x02;
inline constexpr int VM_PROT_EXECUTE = 0x04;
int useracc(uvaddr_t addr, size_t len, int rw);
// Wires [addr, addr + len) of the current space: EINVAL when the range
// wraps, ENOMEM past RLIMIT_MEMLOCK, EFAULT for a page not mapped.
int vslock(uvaddr_t addr, size_t len);
void vsunlock(uvaddr_t addr, size_t len);

#endif
