#ifndef _VM_PHYS_PAGER_H_
#define _VM_PHYS_PAGER_H_

// The pager of physical objects: zero-filled pages that stay resident and
// unmanaged. Its page-out slot is never to be called.
#include "sys/types.h"

struct vm_object;
struct vm_page;

// The has-page answer is the page's place in its aligned group of pages.
inline constexpr uint64_t PHYS_CLUSTER_PAGES = 1024;

void phys_pager_init(void);
// A new physical object without a handle; with one, the object of that
// handle (grown when the range is larger) or a new one on the list. None
// for an offset that is not page-aligned.
struct vm_object *phys_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void phys_pager_dealloc(struct vm_object *object);
int phys_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void phys_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
bool phys_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);

#endif
