// Contiguous memory out of a run of dirty pages: laundering writes them to
// swap or to their disk, then the run is taken.
#include "sys/buf.h"
#include "sys/geom/geom.h"
#include "sys/malloc.h"
#include "sys/vm/vm_contig.h"
#include "sys/vm/vm_pageout.h"
#include "tests/ktest.h"

#include <initializer_list>
#include "tests/sys/vm/kt_swap.h"

namespace {

constexpr int NPAGES = 32;

int set_old_search(int on)
{
	return kernel_sysctlbyname(curthread, "vm.old_contigmalloc", nullptr, nullptr, &on, sizeof(on), nullptr, 0);
}

// Two pages of obj next to each other in memory: the lower one's index in
// m, or -1.
int adjacent_pair(struct vm_page **m, int n)
{
	for (int i = 0; i < n; i++)
		for (int j = 0; j < n; j++)
			if (m[j] == m[i] + 1 && m[j]->phys_addr == m[i]->phys_addr + PAGE_SIZE)
				return i;
	return -1;
}

} // namespace

// Either search: the newer one launders the run's own pages in its second
// pass, the older one the paging queues whole.
KTEST(ContigMalloc, ADirtyAnonymousRunGoesToSwapAndIsTaken)
{
	KT_ASSERT_TRUE(kt_swapon(256) != nullptr);
	for (int old : {0, 1}) {
		struct vm_object *obj = kt_anon_object(NPAGES);
		KT_ASSERT_TRUE(obj != nullptr);
		struct vm_page *m[NPAGES];
		for (int i = 0; i < NPAGES; i++) {
			m[i] = kt_filled_page(obj, (uint64_t)i, 0x100u * (uint32_t)(i + 1));
			KT_ASSERT_TRUE(m[i] != nullptr);
		}
		int lo = adjacent_pair(m, NPAGES);
		KT_ASSERT_TRUE(lo >= 0);
		int hi = -1;
		for (int j = 0; j < NPAGES; j++)
			if (m[j] == m[lo] + 1)
				hi = j;
		vm_paddr_t p = m[lo]->phys_addr;
		KT_EXPECT_EQ(m[lo]->queue, (uint16_t)PQ_ACTIVE);
		KT_ASSERT_EQ(set_old_search(old), 0);
		u_int outs = cnt.v_swappgsout;
		uint64_t inuse = malloc_type_inuse(M_DEVBUF);
		void *va = contigmalloc(2 * PAGE_SIZE, M_DEVBUF, M_NOWAIT | M_ZERO, p, p + 2 * PAGE_SIZE, PAGE_SIZE, 0);
		KT_EXPECT_EQ(set_old_search(0), 0);
		KT_ASSERT_TRUE(va != nullptr);
		KT_EXPECT_TRUE((vm_offset_t)va == phystov_direct(p));
		KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF) - inuse, (uint64_t)2 * PAGE_SIZE);
		KT_EXPECT_TRUE(cnt.v_swappgsout - outs >= 2u);
		const uint32_t *w = (const uint32_t *)va;
		bool zero = true;
		for (u_int i = 0; i < 2 * PAGE_SIZE / 4; i++)
			zero = zero && w[i] == 0;
		KT_EXPECT_TRUE(zero);
		// Both left the object, their bytes on swap.
		const int pair[] = {lo, hi};
		for (int k : pair) {
			KT_EXPECT_TRUE(vm_page_lookup(obj, (uint64_t)k) == nullptr);
			KT_EXPECT_TRUE(swp_pager_meta_ctl(obj, (uint64_t)k, SWM_LOOKUP) >= 0);
			struct vm_page *back = vm_page_alloc(obj, (uint64_t)k, VM_ALLOC_NORMAL);
			KT_ASSERT_TRUE(back != nullptr);
			back->flags &= (uint16_t)~PG_ZERO;
			KT_ASSERT_EQ(swap_pager_getpages(obj, &back, 1, 0), VM_PAGER_OK);
			KT_EXPECT_TRUE(kt_page_holds(back, 0x100u * (uint32_t)(k + 1)));
			kt_page_drop(back);
		}
		contigfree(va, 2 * PAGE_SIZE, M_DEVBUF);
		KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), inuse);
		vm_object_release(obj);
	}
}

// A device's pages dirtied in place: the laundering writes the object out
// to the disk, then the run is free to take.
KTEST(ContigMalloc, TheOldSearchWritesADirtyVnodeRunToItsDisk)
{
	kt_md d;
	KT_ASSERT_EQ(kt_md_setup(d, NPAGES * PAGE_SIZE, true), 0);
	struct vm_object *obj = d.vp->v_object;
	KT_ASSERT_TRUE(obj != nullptr);
	struct vm_page *m[NPAGES];
	for (int i = 0; i < NPAGES; i++) {
		struct buf *bp;
		KT_ASSERT_EQ(bread(d.vp, i * (int)(PAGE_SIZE / 512), PAGE_SIZE, nullptr, &bp), 0);
		// Out of the buffer: the pages go to the paging queues.
		bp->b_flags |= B_RELBUF;
		brelse(bp);
		m[i] = vm_page_lookup(obj, (uint64_t)i);
		KT_ASSERT_TRUE(m[i] != nullptr);
		KT_EXPECT_EQ(m[i]->wire_count, 0u);
		memset((char *)phystov_direct(m[i]->phys_addr), 0x40 + i, PAGE_SIZE);
		mtx_lock(&vm_page_queue_mtx);
		vm_page_dirty(m[i]);
		mtx_unlock(&vm_page_queue_mtx);
	}
	vm_object_set_writeable_dirty(obj);
	int lo = adjacent_pair(m, NPAGES);
	KT_ASSERT_TRUE(lo >= 0);
	int hi = -1;
	for (int j = 0; j < NPAGES; j++)
		if (m[j] == m[lo] + 1)
			hi = j;
	vm_paddr_t p = m[lo]->phys_addr;
	KT_ASSERT_EQ(set_old_search(1), 0);
	void *va = contigmalloc(2 * PAGE_SIZE, M_DEVBUF, M_NOWAIT, p, p + 2 * PAGE_SIZE, PAGE_SIZE, 0);
	KT_EXPECT_EQ(set_old_search(0), 0);
	KT_ASSERT_TRUE(va != nullptr);
	KT_EXPECT_TRUE((vm_offset_t)va == phystov_direct(p));
	const int pair[] = {lo, hi};
	for (int k : pair) {
		KT_EXPECT_TRUE(vm_page_lookup(obj, (uint64_t)k) == nullptr);
		int error;
		auto *sector = (unsigned char *)g_read_data(d.cp, (off_t)k * PAGE_SIZE, 512, &error);
		KT_ASSERT_TRUE(sector != nullptr);
		bool all = true;
		for (int i = 0; i < 512; i++)
			all = all && sector[i] == (unsigned char)(0x40 + k);
		KT_EXPECT_TRUE(all);
		free(sector, M_GEOM);
	}
	contigfree(va, 2 * PAGE_SIZE, M_DEVBUF);
}
