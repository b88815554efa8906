// The acknowledgement area's pages in a process's physical map.
#include "sys/vm/vm_kuackmem.h"

#include "machine/armuser.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"

vm_offset_t kuackmem_alloc(vm_size_t len) { return kmem_malloc(kernel_map, len, M_WAITOK | M_ZERO); }

void kuackmem_free(vm_offset_t kva, vm_size_t len) { kmem_free(kernel_map, kva, len); }

uvaddr_t kuackmem_user_address(struct proc *) { return USRSTACK; }

void kuackmem_attach(struct proc *p, vm_offset_t kva, uvaddr_t uva, vm_size_t len)
{
	if (uva == 0)
		panic("kuackmem_attach: va NULL!!");
	for (vm_size_t off = 0; off < len; off += PAGE_SIZE)
		pmap_enter(&p->p_vmspace->vm_pmap, uva + off, PHYS_TO_VM_PAGE(vtophys_direct(kva + off)), VM_PROT_READ,
		    false);
}

void kuackmem_unmap(struct vmspace *vm, uvaddr_t uva, vm_size_t len) { pmap_remove(&vm->vm_pmap, uva, uva + len); }

bool kuackmem_mapped(struct vmspace *vm, uvaddr_t uva) { return pmap_extract(&vm->vm_pmap, uva) != 0; }
