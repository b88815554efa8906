// Page faults as a program of the running process takes them: the one-byte
// touch of pipe writes and raw I/O, the process's fault counts, and entries
// whose faults map nothing.
#include "sys/errno.h"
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
