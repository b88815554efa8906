#ifndef _VM_DEVICE_PAGER_H_
#define _VM_DEVICE_PAGER_H_

// The pager of character devices' mappings: fictitious pages at the
// physical addresses the device's mmap routine gives. Its page-out slot is
// never to be called.
#include "sys/types.h"

struct vm_object;
struct vm_page;

void dev_pager_init(void);
// The object of the device (a struct cdev) grown to cover [offset, offset
// + size), or a new one on the list; none for an offset that is not
// page-aligned, a device that is gone or one refusing a page of the range
// for prot.
struct vm_object *dev_pager_alloc(void *handle, uint64_t size, int prot, uint64_t offset);
void dev_pager_dealloc(struct vm_object *object);
int dev_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage);
void dev_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals);
bool dev_pager_haspage(struct vm_object *object, uint64_t pindex, int *before, int *after);

#endif
