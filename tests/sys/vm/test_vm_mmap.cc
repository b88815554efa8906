// The kernel's mapping entries: vm_mmap's handle types and upper limit,
// vm_mmap_pusage without the process's limits, a device's mapping.
#include "sys/errno.h"
#include "sys/mman.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sysent.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"

KTEST(VmMmap, HandleTypesAndTheUpperUserAddress)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	struct proc *p = curthread->td_proc;
	struct vmspace *vm = p->p_vmspace;
	uvaddr_t top = p->p_sysent->sv_maxusermap;
	int dummy;
	uvaddr_t a = 0x20000000;
	// Anonymous memory takes no handle; unknown types map nothing.
	KT_EXPECT_EQ(vm_mmap(vm, &a, PAGE_SIZE, PROT_READ, PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE, OBJT_DEFAULT, &dummy, 0),
	    EINVAL);
	KT_EXPECT_EQ(vm_mmap(vm, &a, PAGE_SIZE, PROT_READ, PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE, OBJT_SWAP, nullptr, 0),
	    EINVAL);
	KT_EXPECT_EQ(vm_mmap(vm, &a, 0, PROT_READ, PROT_ALL_BITS, MAP_ANON, OBJT_DEFAULT, nullptr, 0), 0);
	// Placed past the upper user address: taken back.
	a = top;
	KT_EXPECT_EQ(vm_mmap(vm, &a, PAGE_SIZE, PROT_READ, PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE, OBJT_DEFAULT, nullptr, 0),
	    ENOMEM);
	KT_EXPECT_TRUE(vm_map_lookup_entry(vm, top) == nullptr);
	// The module entry keeps it, and ignores the address-space limit.
	struct rlimit old = p->p_limit->pl_rlimit[RLIMIT_VMEM];
	p->p_limit->pl_rlimit[RLIMIT_VMEM].rlim_cur = (int64_t)vm->vm_size;
	a = top;
	KT_EXPECT_EQ(vm_mmap_pusage(vm, &a, PAGE_SIZE, PROT_READ, PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE, OBJT_DEFAULT,
	                 nullptr, 0),
	    0);
	KT_EXPECT_EQ(a, top);
	uvaddr_t b = 0x20000000;
	KT_EXPECT_EQ(vm_mmap(vm, &b, PAGE_SIZE, PROT_READ, PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE, OBJT_DEFAULT, nullptr, 0),
	    ENOMEM);
	p->p_limit->pl_rlimit[RLIMIT_VMEM] = old;
	KT_EXPECT_TRUE(vm_map_lookup_entry(vm, top) != nullptr);
	KT_EXPECT_EQ(vm_map_unmap(vm, top, PAGE_SIZE), 0);
	// A reserved-pool mapping larger than the pool fails before anything
	// is mapped.
	a = 0x20000000;
	KT_EXPECT_EQ(vm_mmap(vm, &a, ((uint64_t)vm_phys_contig_count + 1) * PAGE_SIZE, PROT_READ | PROT_WRITE,
	                 PROT_ALL_BITS, MAP_ANON | MAP_PRIVATE | MAP_RESERVED_POOL, OBJT_DEFAULT, nullptr, 0),
	    ENOMEM);
	KT_EXPECT_TRUE(vm_map_lookup_entry(vm, a) == nullptr);
}
