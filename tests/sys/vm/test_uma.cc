// The zone allocator through its interface: keg sizing, the allocation and
// release paths, limits, constructors, secondary zones, reclaim, reference
// counts and the reports.
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_dbg.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "machine/pmap.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "sys/sys/endian.h"

namespace {

struct sizing_case {
	uint32_t size;
	int align;
	uint32_t flags;
	uint32_t rsize;
	int ipers;
	int ppera;
	bool offpage;
	bool hash;
};

const sizing_case sizing_cases[] = {
	{ 1, 3, 0, 16, 203, 1, false, false },
	{ 16, 3, 0, 16, 203, 1, false, false },
	{ 100, 31, 0, 128, 30, 1, false, false },
	{ 400, 3, 0, 400, 10, 1, false, false },
	{ 449, 3, 0, 452, 9, 1, true, true },
	{ 512, 3, 0, 512, 8, 1, true, true },
	{ 1400, 3, 0, 1400, 2, 1, false, false },
	{ 2000, 3, 0, 2000, 2, 1, false, false },
	{ 2048, 3, 0, 2048, 2, 1, true, true },
	{ 4064, 3, 0, 4064, 1, 1, false, false },
	{ 4065, 3, 0, 4065, 1, 1, true, true },
	{ 4097, 3, 0, 4097, 1, 2, true, true },
	{ 4097, 3, UMAZ_PAGETAG, 4097, 1, 2, true, false },
};

KTEST(Uma, KegSizing)
{
	KT_EXPECT_EQ(uma_max_ipers, 9);
	KT_EXPECT_EQ(uma_max_ipers_ref, 9);
	for (const sizing_case &c : sizing_cases) {
		uma_zone_t z = uma_zcreate("sizing", c.size, nullptr, nullptr, nullptr, nullptr, c.align, c.flags);
		KT_ASSERT_TRUE(z != nullptr);
		uma_keg_t k = z->uz_keg;
		printf("size %u align %d\n", c.size, c.align);
		KT_EXPECT_EQ(k->uk_rsize, c.rsize);
		KT_EXPECT_EQ((int)k->uk_ipers, c.ipers);
		KT_EXPECT_EQ((int)k->uk_ppera, c.ppera);
		KT_EXPECT_EQ((k->uk_flags & UMAZ_OFFPAGE) != 0, c.offpage);
		KT_EXPECT_EQ((k->uk_flags & UMAZ_HASH) != 0, c.hash);
		// Every item of a slab is usable and distinct, and frees come back.
		void *items[8];
		int n = c.ipers < 8 ? c.ipers + 1 : 8;
		for (int i = 0; i < n; i++) {
			items[i] = uma_zalloc(z, M_WAITOK);
			KT_ASSERT_TRUE(items[i] != nullptr);
			memset(items[i], 0xa5, c.size);
			for (int j = 0; j < i; j++)
				KT_EXPECT_NE(items[i], items[j]);
		}
		for (int i = 0; i < n; i++)
			uma_zfree(z, items[i]);
		KT_EXPECT_EQ(uma_zone_get_cur(z), 0);
		uma_zdestroy(z);
	}
}

// The check that an address starts an item, made by a multiply instead of
// a division, agrees with the division at every offset of a slab and past
// it, for every keg shape, the malloc classes' among them.
KTEST(Uma, ItemStartsAtEveryMultipleOnly)
{
	const uint32_t extra_sizes[] = { 48, 80, 120, 176, 208, 232, 240, 248, 296, 1024, 4096 };
	auto check = [](uint32_t size, int align, uint32_t flags) {
		uma_zone_t z = uma_zcreate("itemstart", size, nullptr, nullptr, nullptr, nullptr, align, flags);
		KT_ASSERT_TRUE(z != nullptr);
		uma_keg_t k = z->uz_keg;
		int bad = 0;
		for (uint32_t off = 0; off < (uint32_t)k->uk_ppera * PAGE_SIZE + 64; off++) {
			bool want = off % k->uk_rsize == 0 && off / k->uk_rsize < k->uk_ipers;
			if (keg_item_start(k, off) != want && bad++ == 0)
				printf("size %u: offset %u %s\n", size, off, want ? "refused" : "taken");
		}
		KT_EXPECT_EQ(bad, 0);
		uma_zdestroy(z);
	};
	for (const sizing_case &c : sizing_cases)
		check(c.size, c.align, c.flags);
	for (uint32_t size : extra_sizes)
		check(size, 3, UMAZ_PAGETAG);
}

// free finds a malloc keg's zone through the page of the item; when the
// keg's first zone goes and a second one keeps the keg, the pages name
// that one, not the zone that is gone.
MALLOC_DEFINE(M_KTESTUMA, "ktestuma", "zone allocator tests");
KTEST(Uma, MallocKegOutlivesItsFirstZone)
{
	uma_zone_t master = uma_zcreate("mmaster", 96, nullptr, nullptr, nullptr, nullptr, 3, UMAZ_PAGETAG);
	uma_zone_t second = uma_zsecond_create("msecond", nullptr, nullptr, nullptr, nullptr, master);
	KT_ASSERT_TRUE(second != nullptr);
	void *kept = uma_zalloc(second, M_WAITOK);
	void *p = uma_zalloc(second, M_WAITOK);
	KT_ASSERT_TRUE(kept != nullptr && p != nullptr);
	uint64_t frees_before, frees_after;
	uma_zone_sumstat(master, nullptr, nullptr, &frees_before);
	free(p, M_KTESTUMA);
	uma_zone_sumstat(master, nullptr, nullptr, &frees_after);
	KT_EXPECT_EQ(frees_after - frees_before, 1u);
	p = uma_zalloc(second, M_WAITOK);
	uma_zdestroy(master);
	// A new zone, likely in the record the first one left, with a cache
	// ready to take items.
	uma_zone_t other = uma_zcreate("mother", 96, nullptr, nullptr, nullptr, nullptr, 3, 0);
	uma_zfree(other, uma_zalloc(other, M_WAITOK));
	uint64_t other_before, other_after;
	uma_zone_sumstat(other, nullptr, nullptr, &other_before);
	uma_zone_sumstat(second, nullptr, nullptr, &frees_before);
	free(p, M_KTESTUMA);
	free(kept, M_KTESTUMA);
	uma_zone_sumstat(second, nullptr, nullptr, &frees_after);
	uma_zone_sumstat(other, nullptr, nullptr, &other_after);
	KT_EXPECT_EQ(frees_after - frees_before, 2u);
	KT_EXPECT_EQ(other_after, other_before);
	uma_zdestroy(other);
	uma_zdestroy(second);
}

KTEST(Uma, ZeroFillAndZinit)
{
	uma_zone_t z = uma_zcreate("zeroed", 200, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	char *p = (char *)uma_zalloc(z, M_WAITOK);
	memset(p, 0x5a, 200);
	uma_zfree(z, p);
	char *q = (char *)uma_zalloc(z, M_WAITOK | M_ZERO);
	for (int i = 0; i < 200; i++)
		KT_ASSERT_EQ(q[i], 0);
	uma_zfree(z, q);
	uma_zdestroy(z);
}

int ctor_calls, dtor_calls;
int failing_ctor(void *, int, void *arg, int) { ctor_calls++; return arg == (void *)1 ? ENOMEM : 0; }
void counting_dtor(void *, int, void *) { dtor_calls++; }

KTEST(Uma, ConstructorFailureGivesItemBack)
{
	uma_zone_t z = uma_zcreate("ctorfail", 64, failing_ctor, counting_dtor, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	void *ok = uma_zalloc_arg(z, nullptr, M_WAITOK);
	KT_ASSERT_TRUE(ok != nullptr);
	uint64_t fails = z->uz_fails, frees = z->uz_frees;
	KT_EXPECT_TRUE(uma_zalloc_arg(z, (void *)1, M_WAITOK) == nullptr);
	KT_EXPECT_EQ(z->uz_fails, fails + 1);
	KT_EXPECT_EQ(z->uz_frees, frees + 1);
	KT_EXPECT_EQ(dtor_calls, 0);           // a failed construction is not destroyed
	uma_zfree_arg(z, ok, nullptr);
	KT_EXPECT_EQ(dtor_calls, 1);
	KT_EXPECT_EQ(uma_zone_get_cur(z), 0);
	uma_zdestroy(z);
}

KTEST(Uma, LimitWithNoWaitFailsAndCounts)
{
	uma_zone_t z = uma_zcreate("limited", 1000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	KT_ASSERT_EQ((int)z->uz_keg->uk_ipers, 4);
	uma_zone_set_max(z, 10);
	KT_EXPECT_EQ(z->uz_keg->uk_maxpages, 3u);     // rounded up to whole slabs

	void *items[16];
	int n = 0;
	while (n < 16 && (items[n] = uma_zalloc(z, M_NOWAIT)) != nullptr)
		n++;
	KT_EXPECT_EQ(n, 12);
	KT_EXPECT_EQ(z->uz_keg->uk_pages, 3u);
	KT_EXPECT_TRUE(z->uz_keg->uk_flags & UMAZ_FULL);
	KT_EXPECT_GE(z->uz_fails, 1u);

	// At the limit a release skips the caches, so the item is free at once.
	struct uma_cache *c = &z->uz_cpu[0];
	int cached = (c->uc_freebucket ? c->uc_freebucket->ub_cnt : 0) + (c->uc_allocbucket ? c->uc_allocbucket->ub_cnt : 0);
	uma_zfree(z, items[--n]);
	int cached_after = (c->uc_freebucket ? c->uc_freebucket->ub_cnt : 0) + (c->uc_allocbucket ? c->uc_allocbucket->ub_cnt : 0);
	KT_EXPECT_EQ(cached_after, cached);
	KT_EXPECT_EQ(z->uz_keg->uk_free, 1u);
	items[n] = uma_zalloc(z, M_NOWAIT);
	KT_EXPECT_TRUE(items[n] != nullptr);
	n++;

	// Raising the limit lets the next release clear the full mark.
	uma_zone_set_max(z, 20);
	uma_zfree(z, items[--n]);
	KT_EXPECT_FALSE(z->uz_keg->uk_flags & UMAZ_FULL);
	while (n > 0)
		uma_zfree(z, items[--n]);
	uma_zdestroy(z);
}

// An object-backed keg: wired pages of its object at the next indexes,
// entered at its reserved kernel range, never more than the count asks.
KTEST(Uma, ObjectBackedKegStopsAtItsCount)
{
	static struct vm_object obj;
	uma_zone_t z = uma_zcreate("object backed", 1000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	KT_ASSERT_EQ((int)z->uz_keg->uk_ipers, 4);
	KT_ASSERT_EQ(uma_zone_set_obj(z, &obj, 10), 1);
	uma_keg_t keg = z->uz_keg;
	KT_EXPECT_EQ(keg->uk_maxpages, 3u);
	KT_EXPECT_TRUE(keg->uk_obj == &obj);
	KT_EXPECT_EQ(obj.size, 3u);
	KT_EXPECT_EQ(keg->uk_flags & (UMAZ_NOFREE | UMAZ_PRIVALLOC), UMAZ_NOFREE | UMAZ_PRIVALLOC);
	void *items[16];
	int n = 0;
	while (n < 16 && (items[n] = uma_zalloc(z, M_NOWAIT)) != nullptr)
		n++;
	KT_EXPECT_EQ(n, 12);
	KT_EXPECT_EQ(obj.resident_page_count, 3);
	uint64_t index = 0;
	for (struct vm_page *m = obj.memq_first; m != nullptr; m = m->listq_next, index++) {
		KT_EXPECT_EQ(m->pindex, index);
		KT_EXPECT_GT(m->wire_count, 0);
		KT_EXPECT_EQ(pmap_extract(kernel_pmap, keg->uk_kva + (vm_offset_t)(index * PAGE_SIZE)), m->phys_addr);
	}
	// Released items stay with the keg: its pages are never given back.
	while (n > 0)
		uma_zfree(z, items[--n]);
	uma_reclaim();
	KT_EXPECT_EQ(keg->uk_pages, 3u);
	KT_EXPECT_EQ(obj.resident_page_count, 3);
	// A keg whose slabs span pages takes no object.
	uma_zone_t big = uma_zcreate("object backed big", 5000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	KT_EXPECT_EQ(uma_zone_set_obj(big, nullptr, 4), 0);
	uma_zdestroy(big);
}

// Process 0's start-up backs the kernel-map entries with an object sized
// by the process and file limits and memory: the report shows the limit.
KTEST(Uma, KernelMapEntriesHaveTheirObjectsLimit)
{
	static char buf[16384];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "vm.zone", buf, &len, nullptr, 0, &len, 0), 0);
	char *line = strstr(buf, "\nKMAP ENTRY:");
	KT_ASSERT_TRUE(line != nullptr);
	unsigned size = 0, limit = 0;
	KT_ASSERT_EQ(sscanf(line + strlen("\nKMAP ENTRY:"), "%u, %u", &size, &limit), 2);
	u_int pages = cnt.v_page_count < 0x27fff ? cnt.v_page_count : 0x27fff;
	unsigned count = 2 * (unsigned)maxproc + (unsigned)maxfiles + pages / 8;
	KT_EXPECT_GE(limit, count);
	KT_EXPECT_LT(limit, count + PAGE_SIZE / size);
}

struct limit_sleeper {
	uma_zone_t zone;
	void *item;
	int done;
};

void limit_sleeper_main(void *arg)
{
	auto *w = (struct limit_sleeper *)arg;
	w->item = uma_zalloc(w->zone, M_WAITOK);
	w->done = 1;
	kthread_exit(0);
}

// A caller that may sleep waits at the limit on "zonelimit"; each release
// wakes one of the waiters, which then takes the item given back.
KTEST(Uma, LimitSleepsUntilRelease)
{
	uma_zone_t z = uma_zcreate("sleepy", 1000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_set_max(z, 4);
	void *items[8];
	int n = 0;
	while (n < 8 && (items[n] = uma_zalloc(z, M_NOWAIT)) != nullptr)
		n++;
	KT_ASSERT_EQ(n, 4);

	struct limit_sleeper w[2] = { { z, nullptr, 0 }, { z, nullptr, 0 } };
	struct thread *td0 = kt_spawn(limit_sleeper_main, &w[0], PVM, "sleeper0");
	struct thread *td1 = kt_spawn(limit_sleeper_main, &w[1], PVM, "sleeper1");
	kt_settle();
	KT_EXPECT_EQ(w[0].done + w[1].done, 0);
	KT_EXPECT_TRUE(TD_ON_SLEEPQ(td0) && strcmp(td0->td_wmesg, "zonelimit") == 0);
	KT_EXPECT_TRUE(TD_ON_SLEEPQ(td1) && strcmp(td1->td_wmesg, "zonelimit") == 0);

	void *released = items[--n];
	uma_zfree(z, released);
	kt_settle();
	KT_EXPECT_EQ(w[0].done + w[1].done, 1);
	void *got = w[0].done ? w[0].item : w[1].item;
	KT_EXPECT_TRUE(got == released);

	uma_zfree(z, items[--n]);
	kt_settle();
	KT_EXPECT_EQ(w[0].done + w[1].done, 2);
	uma_zfree(z, w[0].item);
	uma_zfree(z, w[1].item);
	while (n > 0)
		uma_zfree(z, items[--n]);
	uma_zdestroy(z);
}

// With debug.nosleepwithlocks set, a waiting allocation at the limit gives
// none instead of sleeping.
KTEST(Uma, NoSleepWithLocksAtLimit)
{
	uma_zone_t z = uma_zcreate("nosleep", 1000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_set_max(z, 4);
	void *items[4];
	for (auto &p : items)
		p = uma_zalloc(z, M_NOWAIT);
	int on = 1, off = 0;
	size_t len = sizeof(int);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.nosleepwithlocks", nullptr, nullptr, &on, len,
	    nullptr, 0), 0);
	uint64_t fails = z->uz_fails;
	KT_EXPECT_TRUE(uma_zalloc(z, M_WAITOK) == nullptr);
	KT_EXPECT_GT(z->uz_fails, fails);
	kernel_sysctlbyname(&thread0, "debug.nosleepwithlocks", nullptr, nullptr, &off, len, nullptr, 0);
	for (auto p : items)
		uma_zfree(z, p);
	uma_zdestroy(z);
}

// The 20-second housekeeping doubles the slab hash of a hashed keg once it
// holds as many slabs as buckets.
KTEST(Uma, TimeoutGrowsSlabHash)
{
	uma_zone_t z = uma_zcreate("hashed", 512, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_keg_t keg = z->uz_keg;
	KT_ASSERT_TRUE(keg->uk_flags & UMAZ_HASH);
	KT_ASSERT_EQ(keg->uk_hash.uh_hashsize, 32);
	constexpr int N = 40 * 8;
	static void *items[N];
	for (auto &p : items)
		p = uma_zalloc(z, M_WAITOK);
	KT_ASSERT_TRUE(keg->uk_pages >= 32u);
	pause("umatmo", 21 * hz);
	KT_EXPECT_EQ(keg->uk_hash.uh_hashsize, 64);
	KT_EXPECT_EQ(keg->uk_hash.uh_hashmask, 63);
	for (auto p : items)
		uma_zfree(z, p);      // every item is still found through the new table
	KT_EXPECT_EQ(uma_zone_get_cur(z), 0);
	uma_zdestroy(z);
}

KTEST(Uma, SetMaxRoundsToSlabs)
{
	uma_zone_t big = uma_zcreate("twopage", 5000, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_set_max(big, 10);
	KT_EXPECT_EQ(big->uz_keg->uk_maxpages, 20u);
	uma_zdestroy(big);
	KT_EXPECT_EQ(bucket_zone_entries(0), 16);
	KT_EXPECT_EQ(bucket_zone_entries(17), 32);
	KT_EXPECT_EQ(bucket_zone_entries(64), 64);
	KT_EXPECT_EQ(bucket_zone_entries(128), 128);
}

KTEST(Uma, SecondaryZoneSharesKeg)
{
	uma_zone_t master = uma_zcreate("master", 128, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_t second = uma_zsecond_create("second", nullptr, nullptr, nullptr, nullptr, master);
	KT_ASSERT_TRUE(second != nullptr);
	KT_EXPECT_EQ(second->uz_keg, master->uz_keg);
	KT_EXPECT_TRUE(master->uz_keg->uk_flags & UMAZ_SECONDARY);
	void *a = uma_zalloc(second, M_WAITOK);
	void *b = uma_zalloc(master, M_WAITOK);
	KT_EXPECT_NE(a, b);
	uma_zfree(second, a);
	uma_zdestroy(second);
	// The master keeps working on the shared keg.
	void *c = uma_zalloc(master, M_WAITOK);
	KT_EXPECT_TRUE(c != nullptr);
	uma_zfree(master, c);
	uma_zfree(master, b);
	uma_zdestroy(master);
}

KTEST(Uma, ReclaimGivesFreeSlabsBack)
{
	uma_zone_t z = uma_zcreate("reclaim", 256, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	static void *items[200];
	for (int i = 0; i < 200; i++)
		items[i] = uma_zalloc(z, M_WAITOK);
	uint32_t pages = z->uz_keg->uk_pages;
	KT_EXPECT_GE(pages, 200u / z->uz_keg->uk_ipers);
	u_int map_free = vm_kmem_map_free;
	for (int i = 0; i < 200; i++)
		uma_zfree(z, items[i]);
	uma_reclaim();
	// Only items held in the processor cache keep their slabs.
	KT_EXPECT_LT(z->uz_keg->uk_pages, pages);
	KT_EXPECT_GT(vm_kmem_map_free, map_free);
	uma_zdestroy(z);
}

KTEST(Uma, NoFreeKegIsNeverDrained)
{
	uma_zone_t z = uma_zcreate("nofree", 256, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_NOFREE);
	static void *items[100];
	for (int i = 0; i < 100; i++)
		items[i] = uma_zalloc(z, M_WAITOK);
	for (int i = 0; i < 100; i++)
		uma_zfree(z, items[i]);
	uint32_t pages = z->uz_keg->uk_pages;
	uma_reclaim();
	KT_EXPECT_EQ(z->uz_keg->uk_pages, pages);
}

KTEST(Uma, ReferenceCounts)
{
	uma_zone_t z = uma_zcreate("refcnt", 2048, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_REFCNT);
	void *a = uma_zalloc(z, M_WAITOK);
	void *b = uma_zalloc(z, M_WAITOK);
	uint32_t *ra = uma_find_refcnt(z, a), *rb = uma_find_refcnt(z, b);
	KT_EXPECT_NE(ra, rb);
	*ra = 1;
	*rb = 7;
	KT_EXPECT_EQ(*uma_find_refcnt(z, a), 1u);
	KT_EXPECT_EQ(*uma_find_refcnt(z, b), 7u);
	uma_zfree(z, a);
	uma_zfree(z, b);
}

KTEST(Uma, LargeAllocationPages)
{
	u_int before = vm_kmem_map_free;
	void *p = uma_large_malloc(3 * 4096, M_WAITOK);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_EQ(before - vm_kmem_map_free, 3u * 4096);
	uma_slab_t slab = vtoslab((vm_offset_t)p);
	KT_ASSERT_TRUE(slab != nullptr);
	KT_EXPECT_TRUE(slab->us_flags & UMAS_LARGE);
	KT_EXPECT_EQ(slab_size(slab), 3u * 4096);
	uma_large_free(slab);
	KT_EXPECT_EQ(vm_kmem_map_free, before);
	KT_EXPECT_TRUE(vtoslab((vm_offset_t)p) == nullptr);
}

// A line of vm.zone per zone, the name followed by a colon.
KTEST(Uma, ZoneReport)
{
	uma_zone_t z = uma_zcreate("ktest_zone12", 72, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	void *a = uma_zalloc(z, M_WAITOK);
	static char buf[16384];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "vm.zone", buf, &len, nullptr, 0, &len, 0), 0);
	KT_EXPECT_EQ(strncmp(buf, "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n", 60), 0);
	KT_EXPECT_EQ(buf[len - 1], '\0');
	int lines = 0;
	for (char *p = buf + 60; *p != '\0'; p++)
		if (*p == '\n')
			lines++;
	int count = 0;
	size_t clen = sizeof(count);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "vm.zone_count", &count, &clen, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(lines, count);
	char *line = strstr(buf, "\nktest_zone12:");
	KT_ASSERT_TRUE(line != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "\nUMA Kegs:") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "\n16 Bucket:") != nullptr);
	uma_zfree(z, a);
}

KTEST(Uma, ZoneStatsStream)
{
	uma_zone_t master = uma_zcreate("stats_master", 96, nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	uma_zone_t second = uma_zsecond_create("stats_second", nullptr, nullptr, nullptr, nullptr, master);
	static uint8_t buf[32768];
	size_t len = sizeof(buf);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "vm.zone_stats", buf, &len, nullptr, 0, &len, 0), 0);
	KT_EXPECT_EQ(le32dec(buf), 1u);
	KT_EXPECT_EQ(le32dec(buf + 4), 1u);
	uint32_t zones = le32dec(buf + 8);
	KT_EXPECT_EQ(len, 16 + (size_t)zones * (120 + 64));
	int seen = 0;
	for (uint32_t i = 0; i < zones; i++) {
		const uint8_t *rec = buf + 16 + i * (120 + 64);
		if (strcmp((const char *)rec, "stats_master") == 0) {
			KT_EXPECT_EQ(le32dec(rec + 36), 96u);
			KT_EXPECT_EQ(le32dec(rec + 68), 0u);
			seen++;
		} else if (strcmp((const char *)rec, "stats_second") == 0) {
			KT_EXPECT_EQ(le32dec(rec + 68), 1u);
			seen++;
		}
	}
	KT_EXPECT_EQ(seen, 2);
	// A buffer too small for the stream: the prefix and the length needed.
	size_t small = 20;
	size_t need = 0;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "vm.zone_stats", buf, &small, nullptr, 0, &need, 0), ENOMEM);
	KT_EXPECT_EQ(need, (size_t)20);
	uma_zdestroy(second);
}

KTEST(Uma, TrashRoutines)
{
	uint32_t item[8];
	KT_EXPECT_EQ(trash_init(item, sizeof(item), 0), 0);
	for (uint32_t w : item)
		KT_EXPECT_EQ(w, uma_junk);
	KT_EXPECT_EQ(trash_ctor(item, sizeof(item), nullptr, 0), 0);
	item[2] = 5;
	KT_EXPECT_EQ(trash_ctor(item, sizeof(item), nullptr, 0), 0);     // reports, gives 0
}

} // namespace
