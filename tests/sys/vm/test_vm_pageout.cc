// The page daemon: its thresholds, laundering anonymous memory to swap and
// reading it back under real shortage, and swapoff of a full device.
#include "sys/msgbuf.h"
#include "sys/vm/vm_pageout.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/vm/kt_swap.h"
#include "tests/sys/vm/kt_wait.h"

namespace {

struct thresholds {
	u_int page_count, free_count;
	int cluster;
	u_int free_min, free_reserved, free_severe, free_target, cache_min, cache_max, inactive_target;
};

// The page's byte: compressible sectors, so the swap unit keeps only a
// value per sector however much is paged out.
inline uint8_t page_byte(uint64_t i) { return (uint8_t)(i * 7 + 3); }

} // namespace

KTEST(PageDaemon, ThresholdsFollowMemory)
{
	const thresholds cases[] = {
		// 1500 pages: clusters of 8, v_free_min = 4 + (1500 - 1024) / 200 + reserved.
		{1500, 1400, 8, 6 + 75, 34 + 8 + 32 + 1, 3 + 75, 2 * 81 + 75, 0, 0, 350},
		// 2048 free: no cache targets, a quarter of the free pages inactive.
		{20000, 2048, 16, 98 + 108, 34 + 16 + 32 + 26, 49 + 108, 2 * 206 + 108, 0, 0, 512},
		// 2049: cache targets from the free target, the inactive one (780)
		// capped at a third of the free pages.
		{20000, 2049, 16, 206, 108, 157, 520, 520, 1040, 683},
		// Above 6144 free pages the free target takes four minimums.
		{20000, 6145, 16, 206, 108, 157, 4 * 206 + 108, 932, 1864, 1398},
	};
	struct vmmeter saved = cnt;
	int saved_ppc = vm_pageout_page_count;
	for (const auto &c : cases) {
		cnt.v_page_count = c.page_count;
		cnt.v_free_count = c.free_count;
		vm_pageout_thresholds();
		struct vmmeter got = cnt;
		int ppc = vm_pageout_page_count;
		cnt = saved;
		vm_pageout_page_count = saved_ppc;
		KT_EXPECT_EQ(ppc, c.cluster);
		KT_EXPECT_EQ(got.v_free_reserved, c.free_reserved);
		KT_EXPECT_EQ(got.v_free_min, c.free_min);
		KT_EXPECT_EQ(got.v_free_severe, c.free_severe);
		KT_EXPECT_EQ(got.v_free_target, c.free_target);
		KT_EXPECT_EQ(got.v_cache_min, c.cache_min);
		KT_EXPECT_EQ(got.v_cache_max, c.cache_max);
		KT_EXPECT_EQ(got.v_inactive_target, c.inactive_target);
		KT_EXPECT_EQ(got.v_pageout_free_min, 34u);
		KT_EXPECT_EQ(got.v_interrupt_free_min, 2u);
	}
}

// Anonymous memory half again the board's pages: the daemon pages it out
// and faults bring it back, every page as written; swapoff refuses while
// memory cannot hold the device's pages and brings them all back once it
// can.
KTEST_BOOT(PageDaemon, AnonymousMemoryBeyondTheBoardPagesOutAndBack, {nullptr, {}, nullptr, 64})
{
	struct swap_device *sp = kt_swapon(2 * (uint64_t)cnt.v_page_count, MDO_COMPRESS);
	KT_ASSERT_TRUE(sp != nullptr);
	struct g_consumer *cp = (struct g_consumer *)sp->sw_id;
	uint64_t npages = (uint64_t)cnt.v_page_count * 3 / 2;
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t base = 0;
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x10000000, (size_t)(npages * PAGE_SIZE), VM_PROT_RW, &base), 0);
	u_int outs = cnt.v_swappgsout, ins = cnt.v_swappgsin;
	for (uint64_t i = 0; i < npages; i++) {
		void *p = pmap_user_translate(vm, (uvaddr_t)(base + i * PAGE_SIZE), VM_PROT_WRITE);
		KT_ASSERT_TRUE(p != nullptr);
		memset(p, page_byte(i), PAGE_SIZE);
	}
	KT_EXPECT_GT(cnt.v_swappgsout - outs, 0u);
	auto verify = [&](uint64_t from, uint64_t to) {
		uint64_t bad = 0;
		for (uint64_t i = from; i < to; i++) {
			const uint8_t *p = (const uint8_t *)pmap_user_translate(vm, (uvaddr_t)(base + i * PAGE_SIZE), VM_PROT_READ);
			if (p == nullptr) {
				bad++;
				continue;
			}
			for (u_int j = 0; j < PAGE_SIZE; j++)
				if (p[j] != page_byte(i)) {
					bad++;
					break;
				}
		}
		return bad;
	};
	KT_EXPECT_EQ(verify(0, npages), 0u);
	KT_EXPECT_GT(cnt.v_swappgsin - ins, 0u);
	KT_EXPECT_GT(cnt.v_pdwakeups, 0u);
	// Too much to bring back: nothing changes.
	KT_EXPECT_GT(sp->sw_used, 0);
	KT_EXPECT_EQ(swapoff_provider(cp->provider), ENOMEM);
	KT_EXPECT_EQ(nswapdev, 1);
	// With a third of it gone, the rest comes back into memory.
	uint64_t keep = (uint64_t)cnt.v_page_count / 3;
	KT_ASSERT_EQ(vm_map_unmap(vm, (uvaddr_t)(base + keep * PAGE_SIZE), (size_t)((npages - keep) * PAGE_SIZE)), 0);
	KT_ASSERT_EQ(swapoff_provider(cp->provider), 0);
	KT_EXPECT_EQ(nswapdev, 0);
	KT_EXPECT_EQ(cur_swap_used, 0);
	KT_EXPECT_EQ(verify(0, keep), 0u);
	vmspace_free(vm);
}

// The physical map running short of mapping records has the next scan take
// the mappings of the pages nobody holds, with one warning.
KTEST_BOOT(PageDaemon, ShortMappingRecordsAreCollected, {nullptr, {}, nullptr, 64})
{
	struct vmspace *vm = vmspace_alloc(M_WAITOK);
	uvaddr_t va = 0;
	KT_ASSERT_EQ(vm_map_anon_find(vm, 0x10000000, PAGE_SIZE, VM_PROT_RW, &va), 0);
	KT_ASSERT_TRUE(pmap_user_translate(vm, va, VM_PROT_WRITE) != nullptr);
	struct vm_map_entry *e = vm_map_lookup_entry(vm, va);
	KT_ASSERT_TRUE(e != nullptr && e->object != nullptr);
	struct vm_page *m = vm_page_lookup(e->object, e->offset);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_TRUE(pmap_page_exists_quick(&vm->vm_pmap, m));
	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = msgbufp->write_seq;
	pmap_pagedaemon_waken = 1;
	pagedaemon_wakeup();
	KT_ASSERT_TRUE(kt_until([] { return pmap_pagedaemon_waken == 0; }, 60));
	KT_EXPECT_FALSE(pmap_page_exists_quick(&vm->vm_pmap, m));
	char raw[2048];
	kt_msgbuf_since(seq, raw, sizeof(raw));
	KT_EXPECT_TRUE(strstr(raw, "pmap_collect (0x1): collecting pv entries -- suggest increasing vm.pmap.shpgperproc") !=
	    nullptr);
	// The page itself is still there: the next touch maps it again.
	const uint8_t *p = (const uint8_t *)pmap_user_translate(vm, va, VM_PROT_READ);
	KT_EXPECT_TRUE(p != nullptr);
	kt_klog_close(fd);
	vmspace_free(vm);
}
