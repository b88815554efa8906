#ifndef _VM_VM_CONTIG_H_
#define _VM_VM_CONTIG_H_

// Physically contiguous kernel memory for DMA: a run of pages inside
// [low, high), starting on alignment, not crossing boundary (both powers of
// two, boundary 0 for none), wired and mapped in the kernel map. The address
// handed back is the window's, as kmem_malloc's.
#include "sys/types.h"
#include "sys/vm/vm_page.h"

struct malloc_type;
struct vm_page;

// The malloc type is charged the rounded size. Flags: M_NOWAIT, M_ZERO.
void *contigmalloc(unsigned long size, struct malloc_type *type, int flags, vm_paddr_t low, vm_paddr_t high,
    unsigned long alignment, unsigned long boundary);
void contigfree(void *addr, unsigned long size, struct malloc_type *type);

// The first record of a run of npages taken off the free lists, or null.
struct vm_page *vm_page_alloc_contig(u_long npages, vm_paddr_t low, vm_paddr_t high, u_long alignment,
    u_long boundary);
// Gives every page of a run back to the free lists.
void vm_page_release_contig(struct vm_page *first, u_long npages);
void vm_page_release_contigl(struct vm_page *first, u_long npages);

// vm.old_contigmalloc: the older search, which launders the paging queues
// whole and tries again.
extern int vm_old_contigmalloc;
// Page queues locked: 0 (the page went to the cache or was written), EBUSY
// (it was busy and was waited for) or EAGAIN (not now).
int vm_contig_launder_page(struct vm_page *m);
// Whether one page of the queue was laundered.
bool vm_contig_launder(int queue);

#endif
