#ifndef _SYS_MEM_MGR_H_
#define _SYS_MEM_MGR_H_

// Memory managers: stores that keep an opaque byte string for a client and
// give it back, behind one table of operations. 0 keeps it in one kernel
// allocation, 1 in wired pages of a physical-memory object, packed into
// size-class slots, outside the kernel map.
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct mem_mgr {
	// Stores len bytes; the handle is null when nothing was stored.
	int (*write)(const void *src, void **handle, uint32_t len, struct malloc_type *type);
	int (*del)(void *handle, uint32_t len, struct malloc_type *type, const struct mem_mgr *mgr);
	// A cookie for reading from the start; 0 is a failure.
	uintptr_t (*read_init)(void *handle);
	// The next len bytes; the cookie advances (or is used up: 0).
	int (*read)(uintptr_t *cookie, void *dst, uint32_t len);
	// The bytes of backing storage a string of len bytes occupies.
	uint32_t (*size)(uint32_t len);
};
extern const struct mem_mgr default_mem_mgr, phys_mem_mgr;
// By allocation type: 0 default, 1 physical (types above use 0).
extern const struct mem_mgr *const mem_mgr_table[2];

// The physical manager's pages: one record per page of its object.
struct phys_page_info {
	uint32_t index;                             // page of phys_mem_allocator
	uint64_t freemap;                           // bit k set: slot k free
	LIST_ENTRY(phys_page_info) link;            // its class's list, or a spare list
};
LIST_HEAD(phys_page_list, phys_page_info);

// A slot class: pages cut into slots of one size.
struct phys_page_class {
	uint16_t size;
	struct phys_page_list partial;              // pages with a free slot
	struct phys_page_list full;
};
inline constexpr int PHYS_MEM_NCLASSES = 8;
inline constexpr uint32_t PHYS_MEM_PAGE = 4096;
// Released pages stay wired for reuse while they amount to less than this.
inline constexpr uint32_t PHYS_MEM_RETAIN_BYTES = 0x9fffff;

struct vm_object;
extern struct vm_object *phys_mem_allocator;
extern struct phys_page_class page_array[PHYS_MEM_NCLASSES];
extern uint32_t phys_mem_retained;              // pages on the retained list

// Start-up: the object, sized by the machine's memory, and the classes.
void phys_mem_alloc_init(void *);
int phys_mem_write(const void *src, void **handle, uint32_t len, struct malloc_type *type);
int phys_mem_delete(void *handle, uint32_t len, struct malloc_type *type, const struct mem_mgr *mgr);
uintptr_t phys_mem_read_cookie_init(void *handle);
int phys_mem_read(uintptr_t *cookie, void *dst, uint32_t len);
uint32_t phys_mem_size(uint32_t len);

#endif
