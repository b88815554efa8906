// Page faults as a program of the running process takes them: the one-byte
// touch of pipe writes and raw I/O, the process's fault counts, entries
// whose faults map nothing; user wiring past the protection, the
// contiguous pool's failures, and faults that slept while the map changed.
#include "sys/errno.h"
#include "sys/kthread.h"
#include "sys/vm/vm_object.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"

KTEST(VmFault, QuickTouchReadsOrWritesBackOneByte)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uvaddr_t rw, ro;
	KT_ASSERT_EQ(hosted_user_alloc(PAGE_SIZE, &rw), 0);
	KT_ASSERT_EQ(hosted_user_alloc(PAGE_SIZE, &ro), 0);
	KT_ASSERT_EQ(subyte(rw + 5, 0x7b), 0);
	KT_ASSERT_EQ(subyte(ro + 5, 0x3c), 0);
	struct vmspace *vm = curthread->td_proc->p_vmspace;
	KT_ASSERT_EQ(vm_map_protect(vm, ro, ro + PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
	KT_EXPECT_EQ(vm_fault_quick(rw + 5, VM_PROT_READ), 0x7b);
	KT_EXPECT_EQ(vm_fault_quick(rw + 5, VM_PROT_RW), 0);
	KT_EXPECT_EQ(fubyte(rw + 5), 0x7b);
	KT_EXPECT_EQ(vm_fault_quick(ro + 5, VM_PROT_READ), 0x3c);
	// A write to a read-only page faults and leaves the byte.
	KT_EXPECT_TRUE(vm_fault_quick(ro + 5, VM_PROT_RW) < 0);
	KT_EXPECT_EQ(fubyte(ro + 5), 0x3c);
	// Nothing mapped: a fault either way.
	KT_EXPECT_TRUE(vm_fault_quick(0x7f000000, VM_PROT_READ) < 0);
}

// A first touch of anonymous memory is a minor fault of the process; a
// fault of another space counts for nobody here.
KTEST(VmFault, FaultsCountInTheRunningProcesssUsage)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	struct proc *p = curthread->td_proc;
	uvaddr_t va;
	KT_ASSERT_EQ(vm_map_anon_find(p->p_vmspace, 0x200000, 4 * PAGE_SIZE, VM_PROT_RW, &va), 0);
	long min0 = p->p_stats->p_ru.ru_minflt, maj0 = p->p_stats->p_ru.ru_majflt;
	for (int i = 0; i < 4; i++)
		KT_ASSERT_EQ(vm_fault(p->p_vmspace, va + i * PAGE_SIZE, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(p->p_stats->p_ru.ru_minflt - min0, 4);
	KT_EXPECT_EQ(p->p_stats->p_ru.ru_majflt, maj0);
	struct vmspace *other = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(other != nullptr);
	KT_ASSERT_EQ(vm_map_anon(other, 0x300000, PAGE_SIZE, VM_PROT_RW), 0);
	KT_EXPECT_EQ(vm_fault(other, 0x300000, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(p->p_stats->p_ru.ru_minflt - min0, 4);
	vmspace_free(other);
}

// An entry whose faults are ignored: the fault succeeds, nothing is mapped
// and no page is taken.
KTEST(VmFault, IgnoredFaultsMapNothing)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	KT_ASSERT_EQ(vm_map_anon(vm, 0x400000, PAGE_SIZE, VM_PROT_RW), 0);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, 0x400000);
	KT_ASSERT_TRUE(e != nullptr);
	e->eflags |= MAP_ENTRY_FAULTS_IGNORED;
	KT_EXPECT_EQ(vm_fault(vm, 0x400000, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, 0x400000), (vm_paddr_t)0);
	KT_EXPECT_TRUE(e->object == nullptr);
	e->eflags &= ~MAP_ENTRY_FAULTS_IGNORED;
	KT_EXPECT_EQ(vm_fault(vm, 0x400000, VM_PROT_WRITE, 0), KERN_SUCCESS);
	KT_EXPECT_TRUE(pmap_extract(&vm->vm_pmap, 0x400000) != 0);
	vmspace_free(vm);
}

// A user wiring of a mapping without access goes as far as its maximum
// protection allows: the page is wired, and the entry can never be made
// writable afterwards. A reservation (maximum none) allows nothing.
KTEST(VmFault, UserWiringGoesAsFarAsTheMaximum)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	uvaddr_t none = 0x400000, resv = 0x500000;
	KT_ASSERT_EQ(vm_map_find(vm, &none, PAGE_SIZE, false, VM_PROT_NONE, VM_PROT_ALL, 0), KERN_SUCCESS);
	KT_ASSERT_EQ(vm_map_find(vm, &resv, PAGE_SIZE, false, VM_PROT_NONE, VM_PROT_NONE, 0), KERN_SUCCESS);
	// A kernel wiring gets no such allowance.
	KT_EXPECT_EQ(vm_map_wire(vm, none, none + PAGE_SIZE, 0), KERN_PROTECTION_FAILURE);
	KT_EXPECT_EQ(vm_map_wire(vm, none, none + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_SUCCESS);
	KT_EXPECT_TRUE(pmap_extract(&vm->vm_pmap, none) != 0);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, none);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->max_protection & VM_PROT_WRITE, 0);
	KT_EXPECT_EQ(vm_map_protect(vm, none, none + PAGE_SIZE, VM_PROT_RW, false), KERN_PROTECTION_FAILURE);
	KT_EXPECT_EQ(vm_map_wire(vm, resv, resv + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_PROTECTION_FAILURE);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, resv), (vm_paddr_t)0);
	KT_EXPECT_EQ(vm_map_unwire(vm, none, none + PAGE_SIZE, VM_MAP_WIRE_USER), KERN_SUCCESS);
	vmspace_free(vm);
}

// An entry backed by the contiguous pool gets an object marked for it at
// its first fault, and a fault the pool cannot serve fails at once
// instead of waiting for the page daemon.
KTEST(VmFault, AContiguousPoolFaultFailsAtOnce)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	uvaddr_t va = 0x400000;
	KT_ASSERT_EQ(vm_map_find(vm, &va, PAGE_SIZE, false, VM_PROT_RW, VM_PROT_ALL, MAP_ENTRY_PHYS_CONTIG),
	    KERN_SUCCESS);
	if (vm_phys_contig_count == 0) {
		KT_EXPECT_EQ(vm_fault(vm, va, VM_PROT_WRITE, 0), KERN_FAILURE);
		KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, va), (vm_paddr_t)0);
	} else {
		KT_EXPECT_EQ(vm_fault(vm, va, VM_PROT_WRITE, 0), KERN_SUCCESS);
	}
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	KT_ASSERT_TRUE(e != nullptr && e->object != nullptr);
	KT_EXPECT_TRUE((e->object->flags & OBJ_PHYS_CONTIG) != 0);
	vmspace_free(vm);
}

namespace {
struct busy_fault {
	struct vmspace *vm;
	uvaddr_t va;
	int rv = -1;
	bool done = false;
};

void busy_fault_main(void *arg)
{
	auto *f = static_cast<busy_fault *>(arg);
	f->rv = vm_fault(f->vm, f->va, VM_PROT_READ, 0);
	f->done = true;
	wakeup(f);
	kthread_exit(0);
}
}   // namespace

// Every change of the entries raises the map's timestamp; a fault that
// slept on a busy page looks the address up again: a range unmapped
// meanwhile is gone for it, and its object lives until the fault lets go.
KTEST(VmFault, AFaultThatSleptLooksTheMapUpAgain)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	uvaddr_t va = 0x400000, other = 0x500000;
	KT_ASSERT_EQ(vm_map_anon(vm, va, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_map_anon(vm, other, 2 * PAGE_SIZE, VM_PROT_RW), 0);
	u_int ts = vm->vm_timestamp;
	KT_EXPECT_EQ(vm_map_protect(vm, other + PAGE_SIZE, other + 2 * PAGE_SIZE, VM_PROT_READ, false), KERN_SUCCESS);
	KT_EXPECT_NE(vm->vm_timestamp, ts);
	KT_ASSERT_EQ(vm_fault(vm, va, VM_PROT_WRITE, 0), KERN_SUCCESS);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	KT_ASSERT_TRUE(e != nullptr && e->object != nullptr);
	struct vm_object *obj = e->object;
	struct vm_page *m = vm_page_lookup(obj, e->offset);
	KT_ASSERT_TRUE(m != nullptr);
	mtx_lock(&vm_page_queue_mtx);
	m->busy++;
	mtx_unlock(&vm_page_queue_mtx);
	pmap_remove(&vm->vm_pmap, va, va + PAGE_SIZE);
	busy_fault f{vm, va};
	struct proc *p;
	KT_ASSERT_EQ(kthread_create(busy_fault_main, &f, &p, 0, 0, "busyflt"), 0);
	for (int i = 0; i < 50 && !f.done && obj->paging_in_progress == 0; i++)
		pause("bflt", 1);
	KT_EXPECT_FALSE(f.done);
	KT_EXPECT_EQ(obj->paging_in_progress, 1);
	// Unbusied without a wakeup: the fault sleeps on until its timeout,
	// by when the range is gone.
	mtx_lock(&vm_page_queue_mtx);
	m->busy--;
	mtx_unlock(&vm_page_queue_mtx);
	ts = vm->vm_timestamp;
	KT_EXPECT_EQ(vm_map_unmap(vm, va, PAGE_SIZE), 0);
	KT_EXPECT_NE(vm->vm_timestamp, ts);
	// The fault's own reference keeps the object.
	KT_EXPECT_EQ(obj->ref_count, 1);
	for (int i = 0; i < 100 && !f.done; i++)
		tsleep(&f, PZERO, "bfltw", hz / 10);
	KT_EXPECT_TRUE(f.done);
	KT_EXPECT_EQ(f.rv, KERN_INVALID_ADDRESS);
	KT_EXPECT_EQ(pmap_extract(&vm->vm_pmap, va), (vm_paddr_t)0);
	KT_EXPECT_EQ(vm_fault(vm, other, VM_PROT_WRITE, 0), KERN_SUCCESS);
	vmspace_free(vm);
}

// A page lent out copy-on-write (a socket sending it without a copy): a
// write fault gives the object a page of its own with the same bytes, and
// the lent page keeps what was lent.
KTEST(VmFault, AWriteToALentPageTakesACopyFirst)
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	KT_ASSERT_TRUE(vm != nullptr);
	uvaddr_t va = 0x400000;
	KT_ASSERT_EQ(vm_map_anon(vm, va, PAGE_SIZE, VM_PROT_RW), 0);
	KT_ASSERT_EQ(vm_fault(vm, va, VM_PROT_WRITE, 0), KERN_SUCCESS);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	KT_ASSERT_TRUE(e != nullptr && e->object != nullptr);
	struct vm_page *lent = vm_page_lookup(e->object, e->offset);
	KT_ASSERT_TRUE(lent != nullptr);
	uint8_t *kva = (uint8_t *)pmap_user_translate_quick(vm, va, VM_PROT_READ);
	KT_ASSERT_TRUE(kva != nullptr);
	kva[10] = 0x5a;
	mtx_lock(&vm_page_queue_mtx);
	vm_page_wire(lent);
	vm_page_cowsetup(lent);
	mtx_unlock(&vm_page_queue_mtx);
	KT_EXPECT_TRUE(pmap_user_translate_quick(vm, va, VM_PROT_WRITE) == nullptr);
	KT_ASSERT_EQ(vm_fault(vm, va, VM_PROT_WRITE, 0), KERN_SUCCESS);
	struct vm_page *own = vm_page_lookup(e->object, e->offset);
	KT_ASSERT_TRUE(own != nullptr);
	KT_EXPECT_TRUE(own != lent);
	uint8_t *w = (uint8_t *)pmap_user_translate_quick(vm, va, VM_PROT_WRITE);
	KT_ASSERT_TRUE(w != nullptr);
	KT_EXPECT_EQ(w[10], 0x5a);
	w[10] = 0x77;
	KT_EXPECT_EQ(kva[10], 0x5a);
	// The loan comes back: the lent page is nobody's now.
	mtx_lock(&vm_page_queue_mtx);
	vm_page_cowclear(lent);
	vm_page_unwire(lent, 0);
	if (lent->object == nullptr && lent->wire_count == 0)
		vm_page_free(lent);
	mtx_unlock(&vm_page_queue_mtx);
	vmspace_free(vm);
}
