// Kernel side of bench_vm: a space of many entries, one-page maps without
// a hint in it, and touch loops that fault pages in.
#include "sys/malloc.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

static struct vmspace *crowded, *touched;
static constexpr uvaddr_t BASE = 0x00400000;

extern "C" {
// n one-page entries packed from the bottom of user space, protections
// alternating so that none merge: the first hole lies above all of them.
void kbench_vm_crowd(int n)
{
	if (crowded != nullptr)
		vmspace_free(crowded);
	crowded = vmspace_alloc(M_WAITOK);
	for (int i = 0; i < n; i++) {
		uvaddr_t a = BASE + (uvaddr_t)i * PAGE_SIZE;
		int prot = i % 2 ? VM_PROT_READ : VM_PROT_RW;
		if (vm_map_find(crowded, &a, PAGE_SIZE, false, prot, VM_PROT_ALL, 0) != KERN_SUCCESS)
			panic("kbench_vm_crowd: entry %d", i);
	}
}

void kbench_vm_map_unmap(void)
{
	uvaddr_t a = 0;
	if (vm_map_find(crowded, &a, PAGE_SIZE, true, VM_PROT_RW, VM_PROT_ALL, 0) != KERN_SUCCESS)
		panic("kbench_vm_map_unmap: no space");
	vm_map_delete(crowded, a, a + PAGE_SIZE);
}

// Maps npages, writes each once (one zero-fill fault a page), unmaps.
void kbench_vm_zero_fill(int npages)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t a = BASE;
	if (vm_map_find(vm, &a, (uint64_t)npages * PAGE_SIZE, false, VM_PROT_RW, VM_PROT_ALL, 0) != KERN_SUCCESS)
		panic("kbench_vm_zero_fill: map");
	for (int i = 0; i < npages; i++)
		if (vm_fault(vm, a + (uvaddr_t)i * PAGE_SIZE, VM_PROT_WRITE, 0) != KERN_SUCCESS)
			panic("kbench_vm_zero_fill: fault");
	vmspace_free(vm);
}

// A forked copy of a space of npages written pages, each page written in
// the copy (one copy-on-write fault a page), then the copy freed.
void kbench_vm_cow(int npages)
{
	if (touched == nullptr) {
		touched = vmspace_alloc(M_WAITOK);
		uvaddr_t a = BASE;
		if (vm_map_find(touched, &a, (uint64_t)npages * PAGE_SIZE, false, VM_PROT_RW, VM_PROT_ALL, 0) !=
		    KERN_SUCCESS)
			panic("kbench_vm_cow: map");
		for (int i = 0; i < npages; i++)
			if (vm_fault(touched, a + (uvaddr_t)i * PAGE_SIZE, VM_PROT_WRITE, 0) != KERN_SUCCESS)
				panic("kbench_vm_cow: touch");
	}
	struct vmspace *child = vmspace_fork(touched, M_WAITOK);
	for (int i = 0; i < npages; i++)
		if (vm_fault(child, BASE + (uvaddr_t)i * PAGE_SIZE, VM_PROT_WRITE, 0) != KERN_SUCCESS)
			panic("kbench_vm_cow: fault");
	vmspace_free(child);
}
}
