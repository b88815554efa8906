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

// The acknowledgement code's answer: whether the process has an area.
int proc_needs_ack(struct proc *p);

// Where each area is entered: a removal of user mappings over it (a
// mapping placed past the upper user address and taken back) enters it
// again. Guarded by Giant, as the areas are.
namespace {
struct kuack_attached {
	struct proc *p;             // null: slot unused
	struct vmspace *vm;
	vm_offset_t kva;
	uvaddr_t uva;
	vm_size_t len;
};
kuack_attached attached[64];
}   // namespace

vm_offset_t kuackmem_alloc(vm_size_t len) { return kmem_malloc(kernel_map, len, M_WAITOK | M_ZERO); }

void kuackmem_free(vm_offset_t kva, vm_size_t len)
{
	for (kuack_attached &a : attached)
		if (a.p != nullptr && a.kva == kva)
			a = kuack_attached{};
	kmem_free(kernel_map, kva, len);
}

uvaddr_t kuackmem_user_address(struct proc *) { return USRSTACK; }

void kuackmem_attach(struct proc *p, vm_offset_t kva, uvaddr_t uva, vm_size_t len)
{
	if (uva == 0)
		panic("kuackmem_attach: va NULL!!");
	if (len == 0)
		return;
	kuack_attached *slot = nullptr;
	for (kuack_attached &a : attached)
		if (a.p == p || (slot == nullptr && a.p == nullptr))
			slot = &a;
	if (slot != nullptr)
		*slot = kuack_attached{p, p->p_vmspace, kva, uva, len};
	for (vm_size_t off = 0; off < len; off += PAGE_SIZE)
		pmap_enter(&p->p_vmspace->vm_pmap, uva + off, PHYS_TO_VM_PAGE(vtophys_direct(kva + off)), VM_PROT_READ,
		    false);
}

void kuackmem_unmap(struct vmspace *vm, uvaddr_t uva, vm_size_t len) { pmap_remove(&vm->vm_pmap, uva, uva + len); }

bool kuackmem_mapped(struct vmspace *vm, uvaddr_t uva) { return pmap_extract(&vm->vm_pmap, uva) != 0; }

void kuackmem_reattach(struct proc *p)
{
	if (p == nullptr || !proc_needs_ack(p))
		return;
	for (kuack_attached &a : attached)
		if (a.p == p && a.vm == p->p_vmspace) {
			for (vm_size_t off = 0; off < a.len; off += PAGE_SIZE)
				pmap_enter(&a.vm->vm_pmap, a.uva + off, PHYS_TO_VM_PAGE(vtophys_direct(a.kva + off)),
				    VM_PROT_READ, false);
			return;
		}
}
