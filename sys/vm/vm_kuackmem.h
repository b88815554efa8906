#ifndef _VM_VM_KUACKMEM_H_
#define _VM_VM_KUACKMEM_H_

// The pages of a process's kernel-user acknowledgement area: wired kernel
// memory the kernel writes, entered read-only page by page at the top of
// user space (above the stack), never an entry of the address map. The
// acknowledgement code owns the area's contents and its bookkeeping.
#include "sys/sys/types.h"
#include "sys/vm/vm_map.h"

struct proc;

// Wired, zeroed kernel memory for an area of len bytes; 0 when none.
vm_offset_t kuackmem_alloc(vm_size_t len);
void kuackmem_free(vm_offset_t kva, vm_size_t len);
// The address an area takes in a process of the native vector.
uvaddr_t kuackmem_user_address(struct proc *p);
// Enters each page of [kva, kva + len) at uva in the process's tables, read-only.
void kuackmem_attach(struct proc *p, vm_offset_t kva, uvaddr_t uva, vm_size_t len);
// Enters the process's area again where it was attached, when the
// process still needs acknowledgements (after user mappings over it were
// removed).
void kuackmem_reattach(struct proc *p);
// Removes [uva, uva + len) from the space's tables.
void kuackmem_unmap(struct vmspace *vm, uvaddr_t uva, vm_size_t len);
// Whether the space's tables have a page at uva.
bool kuackmem_mapped(struct vmspace *vm, uvaddr_t uva);

#endif
