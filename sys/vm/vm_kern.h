#ifndef _VM_VM_KERN_H_
#define _VM_VM_KERN_H_

// Kernel memory: whole pages for the kernel's allocators.
#include "sys/types.h"

struct vm_map;
extern struct vm_map *kmem_map;
extern struct vm_map *kernel_map;

vm_offset_t kmem_malloc(struct vm_map *map, vm_size_t size, int flags);
void kmem_free(struct vm_map *map, vm_offset_t addr, vm_size_t size);

// Page counts of the provider.
extern u_int vm_page_free_count;
extern u_int vm_page_total_count;

void vm_page_provider_init(void);

#endif
