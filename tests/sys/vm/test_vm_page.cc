// Page records: block bits, the request classes at the reserve, holds,
// runs of pages, and queue counts that add up to the managed pages.
#include "machine/pmap.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

namespace {

struct vm_page *take(int req) { return vm_page_alloc(nullptr, 0, req | VM_ALLOC_NOOBJ); }

void give_back(struct vm_page *m)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_free(m);
	mtx_unlock(&vm_page_queue_mtx);
}

u_int queued(void)
{
	return cnt.v_free_count + cnt.v_active_count + cnt.v_inactive_count + cnt.v_cache_count + cnt.v_wire_count;
}

} // namespace

KTEST(VmPage, BlockBits)
{
	static const struct {
		int base, size, bits;
	} cases[] = {
		{0, 4096, 255}, {511, 2, 3}, {4095, 1, 128}, {0, 0, 0}, {1000, 0, 0}, {512, 512, 2}, {0, 513, 3},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(vm_page_bits(c.base, c.size), c.bits);
}

KTEST(VmPage, RequestClassesAtTheReserve)
{
	u_int reserved = cnt.v_free_reserved, intr_min = cnt.v_interrupt_free_min;
	int deficit = vm_pageout_deficit;
	KT_ASSERT_EQ(cnt.v_cache_count, 0u);
	// Exactly the reserve free: a normal request finds the cache empty and
	// fails, counting the deficit.
	cnt.v_free_reserved = cnt.v_free_count;
	KT_EXPECT_TRUE(take(VM_ALLOC_NORMAL) == nullptr);
	KT_EXPECT_EQ(vm_pageout_deficit, deficit + 1);
	// A system request takes a page while free pages exceed the interrupt
	// minimum.
	cnt.v_free_reserved = cnt.v_free_count;
	struct vm_page *s = take(VM_ALLOC_SYSTEM);
	KT_EXPECT_TRUE(s != nullptr);
	cnt.v_free_reserved = cnt.v_free_count;
	cnt.v_interrupt_free_min = cnt.v_free_count;
	KT_EXPECT_TRUE(take(VM_ALLOC_SYSTEM) == nullptr);
	// An interrupt request takes any free page.
	struct vm_page *i = take(VM_ALLOC_INTERRUPT);
	KT_EXPECT_TRUE(i != nullptr);
	cnt.v_free_reserved = reserved;
	cnt.v_interrupt_free_min = intr_min;
	vm_pageout_deficit = deficit;
	if (s != nullptr)
		give_back(s);
	if (i != nullptr)
		give_back(i);
}

KTEST(VmPage, HeldPageWaitsOnTheHoldQueue)
{
	struct vm_page *m = take(VM_ALLOC_SYSTEM);
	KT_ASSERT_TRUE(m != nullptr);
	u_int active = cnt.v_active_count;
	mtx_lock(&vm_page_queue_mtx);
	vm_page_hold(m);
	vm_page_free(m);
	KT_EXPECT_EQ(m->queue, PQ_HOLD);
	KT_EXPECT_EQ(cnt.v_active_count, active + 1);
	vm_page_unhold(m);
	KT_EXPECT_TRUE(vm_page_in_free(m));
	KT_EXPECT_EQ(cnt.v_active_count, active);
	mtx_unlock(&vm_page_queue_mtx);
}

KTEST(VmPage, QueuesAddUpAcrossAllocations)
{
	KT_EXPECT_EQ(queued(), cnt.v_page_count);
	u_int free0 = cnt.v_free_count;
	// Kernel memory is wired pages, a run of them contiguous.
	vm_offset_t one = kmem_malloc(kernel_map, PAGE_SIZE, M_WAITOK);
	vm_offset_t run = kmem_malloc(kernel_map, 33 * PAGE_SIZE, M_WAITOK);
	KT_ASSERT_TRUE(one != 0 && run != 0);
	KT_EXPECT_EQ(cnt.v_free_count, free0 - 34);
	KT_EXPECT_EQ(queued(), cnt.v_page_count);
	for (int j = 0; j < 33; j++) {
		struct vm_page *m = PHYS_TO_VM_PAGE(vtophys_direct(run) + j * PAGE_SIZE);
		KT_EXPECT_EQ(m->wire_count, 1);
		KT_EXPECT_EQ(m->queue, PQ_NONE);
	}
	kmem_free(kernel_map, one, PAGE_SIZE);
	kmem_free(kernel_map, run, 33 * PAGE_SIZE);
	KT_EXPECT_EQ(cnt.v_free_count, free0);
	KT_EXPECT_EQ(queued(), cnt.v_page_count);
}

KTEST(VmPage, RecordsNameTheirFrames)
{
	// The page array covers the ranges the start-up left: every record
	// of a managed page names its own frame.
	for (long i = 0; i < vm_page_array_size; i += 997) {
		struct vm_page *m = &vm_page_array[i];
		if (m->phys_addr != 0)
			KT_EXPECT_EQ(PHYS_TO_VM_PAGE(m->phys_addr), m);
	}
}

KTEST_BOOT(VmPage, FreeingAFreePagePanics, {nullptr, {}, "vm_page_free: freeing free page"})
{
	struct vm_page *m = take(VM_ALLOC_SYSTEM);
	give_back(m);
	give_back(m);
}
