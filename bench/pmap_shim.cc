// Kernel side of bench_pmap: the page loops, and one user page entered and
// removed through the physical map.
#include "machine/pmap.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

static struct vm_page *bench_page[2];
static struct vmspace *bench_vm;

extern "C" {
void *kbench_page(int i)
{
	if (bench_page[i] == nullptr)
		bench_page[i] = vm_page_alloc(nullptr, (uint64_t)i, VM_ALLOC_SYSTEM | VM_ALLOC_NOOBJ | VM_ALLOC_WIRED);
	return (void *)phystov_direct(bench_page[i]->phys_addr);
}
void kbench_bzero_page(void *p) { bzero_page(p); }
void kbench_bcopy_page(const void *s, void *d) { bcopy_page(s, d); }

void kbench_enter_remove(void)
{
	if (bench_vm == nullptr)
		bench_vm = vmspace_alloc(M_WAITOK);
	kbench_page(0);
	pmap_enter(&bench_vm->vm_pmap, 0x10000000, bench_page[0], VM_PROT_READ | VM_PROT_WRITE, false);
	pmap_remove(&bench_vm->vm_pmap, 0x10000000, 0x10001000);
}
}
