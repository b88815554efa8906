// The kernel's address map: its first entry and submaps, kernel memory as
// entries of its map, address space without pages, exhaustion and the
// throttled out-of-pages line.
#include "machine/pmap.h"
#include "sys/malloc.h"
#include "sys/msgbuf.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"
#include "tests/ktest_model.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

struct vm_map_entry *entry_at(struct vm_map *map, vm_offset_t addr)
{
	struct vm_map_entry *e;
	return vm_map_lookup_entry(map, addr, &e) ? e : nullptr;
}

// The machine address of kernel memory handed out at window address va.
vm_offset_t machine_addr(vm_offset_t va)
{
	return KERNVIRTADDR_MIN + (vm_offset_t)(PHYS_TO_VM_PAGE(vtophys_direct(va))->pindex << PAGE_SHIFT);
}

} // namespace

KTEST(KmemMap, SubmapsCarveTheKernelMap)
{
	vm_offset_t lo, hi;
	vm_map_bounds(kernel_map, &lo, &hi);
	KT_EXPECT_EQ(lo, (vm_offset_t)KERNVIRTADDR_MIN);
	KT_EXPECT_EQ(hi, (vm_offset_t)virtual_end);
	KT_EXPECT_TRUE(vm_map_is_system(kernel_map));
	// What the start-up took is one entry that takes no faults.
	struct vm_map_entry *first = entry_at(kernel_map, KERNVIRTADDR_MIN);
	KT_ASSERT_TRUE(first != nullptr);
	KT_EXPECT_EQ((vm_offset_t)first->start, (vm_offset_t)KERNVIRTADDR_MIN);
	KT_EXPECT_EQ((vm_offset_t)first->end, (vm_offset_t)pmap_kvirtual_avail);
	KT_EXPECT_EQ(first->eflags, MAP_ENTRY_NOFAULT);
	KT_EXPECT_TRUE(first->object == nullptr);

	const struct {
		struct vm_map *map, *parent;
		vm_size_t size;
		bool system;
	} maps[] = {
		{kmem_map, kernel_map, round_page(vm_kmem_size), true},
		{clean_map, kernel_map, ((vm_size_t)nbuf + 8 * (vm_size_t)nswbuf) * 16384, true},
		{buffer_map, clean_map, (vm_size_t)nbuf * 16384, true},
		{pager_map, clean_map, (vm_size_t)nswbuf * 128 * 1024, true},
		{exec_map, kernel_map, (vm_size_t)exec_map_entries * 19 * PAGE_SIZE, false},
		{pipe_map, kernel_map, round_page((vm_size_t)maxpipekva), false},
	};
	KT_EXPECT_EQ(exec_map_entries, 16);
	KT_EXPECT_GT(nbuf, 0);
	KT_EXPECT_GE(nswbuf, 16);
	for (const auto &m : maps) {
		KT_ASSERT_TRUE(m.map != nullptr && m.map != kernel_map);
		vm_map_bounds(m.map, &lo, &hi);
		KT_EXPECT_EQ(hi - lo, m.size);
		KT_EXPECT_EQ(vm_map_size(m.map), m.size);
		KT_EXPECT_EQ(vm_map_is_system(m.map), m.system);
		// The parent holds the range as one submap entry.
		struct vm_map_entry *e = entry_at(m.parent, lo);
		KT_ASSERT_TRUE(e != nullptr);
		KT_EXPECT_EQ((vm_offset_t)e->start, lo);
		KT_EXPECT_EQ((vm_offset_t)e->end, hi);
		KT_EXPECT_EQ(e->eflags & MAP_ENTRY_IS_SUB_MAP, MAP_ENTRY_IS_SUB_MAP);
		KT_EXPECT_TRUE(e->sub_map == m.map);
	}
}

// Memory of kmem_malloc is a wired entry of its map over the kernel memory
// object at the address's index; vm.kmem_map_free is what kmem_map has left.
KTEST(KmemMap, AllocationsAreEntriesOfTheirMap)
{
	KT_EXPECT_EQ((vm_size_t)vm_kmem_map_free, round_page(vm_kmem_size) - vm_map_used(kmem_map));
	const u_int map_free = vm_kmem_map_free;
	const vm_size_t used = vm_map_used(kmem_map);
	vm_offset_t va = kmem_malloc(kmem_map, 3 * PAGE_SIZE, M_WAITOK | M_ZERO);
	KT_ASSERT_TRUE(va != 0);
	vm_offset_t addr = machine_addr(va);
	vm_offset_t lo, hi;
	vm_map_bounds(kmem_map, &lo, &hi);
	KT_EXPECT_TRUE(addr >= lo && addr + 3 * PAGE_SIZE <= hi);
	struct vm_map_entry *e = entry_at(kmem_map, addr);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_TRUE(e->object == kmem_object);
	KT_EXPECT_EQ(e->wired_count, 1);
	KT_EXPECT_EQ(e->offset + ((addr - e->start) >> PAGE_SHIFT), (uint64_t)((addr - KERNVIRTADDR_MIN) >> PAGE_SHIFT));
	KT_EXPECT_EQ(machine_addr(va + 2 * PAGE_SIZE), addr + 2 * PAGE_SIZE);
	// The kernel's table maps each page at its machine address.
	for (vm_offset_t off = 0; off < 3 * PAGE_SIZE; off += PAGE_SIZE)
		KT_EXPECT_EQ(pmap_extract(kernel_pmap, (pmap_va_t)(addr + off)), vtophys_direct(va + off));
	KT_EXPECT_EQ(vm_kmem_map_free, map_free - 3 * PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_used(kmem_map), used + 3 * PAGE_SIZE);
	kmem_free(kmem_map, va, 3 * PAGE_SIZE);
	KT_EXPECT_TRUE(entry_at(kmem_map, addr) == nullptr);
	for (vm_offset_t off = 0; off < 3 * PAGE_SIZE; off += PAGE_SIZE)
		KT_EXPECT_EQ(pmap_extract(kernel_pmap, (pmap_va_t)(addr + off)), (vm_paddr_t)0);
	KT_EXPECT_EQ(vm_kmem_map_free, map_free);
	KT_EXPECT_EQ(vm_map_used(kmem_map), used);

	// Wired zeroed memory of kmem_alloc, over the kernel object.
	va = kmem_alloc(kernel_map, 2 * PAGE_SIZE);
	KT_ASSERT_TRUE(va != 0);
	bool zero = true;
	for (size_t i = 0; i < 2 * PAGE_SIZE; i++)
		zero = zero && ((const char *)va)[i] == 0;
	KT_EXPECT_TRUE(zero);
	e = entry_at(kernel_map, machine_addr(va));
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_TRUE(e->object == kernel_object);
	KT_EXPECT_EQ(pmap_extract(kernel_pmap, (pmap_va_t)machine_addr(va)), vtophys_direct(va));
	KT_EXPECT_EQ(vm_kmem_map_free, map_free);
	kmem_free(kernel_map, va, 2 * PAGE_SIZE);
}

// A private submap of 16 pages: first fit, merging, splitting, exhaustion.
KTEST(KmemMap, ASubmapFillsAndEmpties)
{
	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, 16 * PAGE_SIZE);
	KT_EXPECT_EQ(hi - lo, 16 * PAGE_SIZE);
	vm_offset_t va[16];
	for (int i = 0; i < 4; i++) {
		va[i] = kmem_malloc(map, PAGE_SIZE, M_NOWAIT);
		KT_ASSERT_TRUE(va[i] != 0);
		KT_EXPECT_EQ(machine_addr(va[i]), lo + (vm_offset_t)i * PAGE_SIZE);
	}
	// Wired neighbours over one object merge into one entry.
	KT_EXPECT_EQ(vm_map_nentries(map), 1u);
	kmem_free(map, va[1], PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_nentries(map), 2u);
	// The hole is the first fit.
	va[1] = kmem_malloc(map, PAGE_SIZE, M_NOWAIT);
	KT_EXPECT_EQ(machine_addr(va[1]), lo + PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_nentries(map), 1u);
	// Twelve pages left: eleven and one more fill it; then nothing, quietly.
	vm_offset_t big = kmem_malloc(map, 11 * PAGE_SIZE, M_NOWAIT);
	KT_ASSERT_TRUE(big != 0);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(kmem_malloc(map, 2 * PAGE_SIZE, M_NOWAIT), (vm_offset_t)0);
	vm_offset_t last = kmem_malloc(map, PAGE_SIZE, M_NOWAIT);
	KT_ASSERT_TRUE(last != 0);
	KT_EXPECT_EQ(machine_addr(last), hi - PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_used(map), 16 * PAGE_SIZE);
	KT_EXPECT_EQ(kmem_malloc(map, PAGE_SIZE, M_NOWAIT), (vm_offset_t)0);
	KT_EXPECT_EQ(kmem_alloc(map, PAGE_SIZE), (vm_offset_t)0);
	KT_EXPECT_EQ(kmem_alloc_nofault(map, PAGE_SIZE), (vm_offset_t)0);
	char out[256];
	console_since(seq, out, sizeof(out));
	KT_EXPECT_STREQ(out, "");
	// More than the whole map: nothing at once, also for callers that wait.
	KT_EXPECT_EQ(kmem_malloc(map, 17 * PAGE_SIZE, M_WAITOK), (vm_offset_t)0);
	KT_EXPECT_EQ(kmem_alloc_wait(map, 17 * PAGE_SIZE), (vm_offset_t)0);

	// Freeing gives the pages and the range back.
	const u_int free_pages = cnt.v_free_count;
	kmem_free(map, big, 11 * PAGE_SIZE);
	KT_EXPECT_EQ(cnt.v_free_count, free_pages + 11);
	for (int i = 0; i < 4; i++)
		kmem_free(map, va[i], PAGE_SIZE);
	kmem_free(map, last, PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_used(map), (vm_size_t)0);
	KT_EXPECT_EQ(vm_map_nentries(map), 0u);

	// Address space without pages: machine addresses, no object, no faults.
	vm_offset_t a = kmem_alloc_nofault(map, 16 * PAGE_SIZE);
	KT_EXPECT_EQ(a, lo);
	struct vm_map_entry *e = entry_at(map, a);
	KT_ASSERT_TRUE(e != nullptr);
	KT_EXPECT_EQ(e->eflags, MAP_ENTRY_NOFAULT);
	KT_EXPECT_TRUE(e->object == nullptr);
	kmem_free(map, a + 4 * PAGE_SIZE, 4 * PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_nentries(map), 2u);
	KT_EXPECT_EQ(kmem_alloc_wait(map, 4 * PAGE_SIZE), a + 4 * PAGE_SIZE);
	kmem_free_wakeup(map, a, 16 * PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_nentries(map), 0u);
}

// The buffer cache's use: address space of buffer_map with pages entered
// by the physical map and reached through it.
KTEST(KmemMap, BufferMapSpaceTakesPagesFromThePhysicalMap)
{
	vm_offset_t lo, hi;
	vm_map_bounds(buffer_map, &lo, &hi);
	vm_offset_t a = kmem_alloc_nofault(buffer_map, 4 * 16384);
	KT_ASSERT_TRUE(a >= lo && a + 4 * 16384 <= hi);
	vm_offset_t page = kmem_alloc(kernel_map, PAGE_SIZE);
	KT_ASSERT_TRUE(page != 0);
	struct vm_page *m = PHYS_TO_VM_PAGE(vtophys_direct(page));
	pmap_qenter((pmap_va_t)a, &m, 1);
	*(volatile uint32_t *)pmap_kaddr((pmap_va_t)a + 8) = 0x5a5a1234;
	KT_EXPECT_EQ(((volatile uint32_t *)page)[2], 0x5a5a1234u);
	pmap_qremove((pmap_va_t)a, 1);
	kmem_free(buffer_map, a, 4 * 16384);
	kmem_free(kernel_map, page, PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_used(buffer_map), (vm_size_t)0);
}

// Out of pages: a caller that may not wait gets 0 with nothing left in the
// map, and a line the first time and then at most once a minute, always
// with the running count. 64 MB of memory cannot give a 96 MB run.
KTEST_BOOT(KmemMap, OutOfPagesIsLoggedOnceAMinute, {nullptr, {}, nullptr, 64})
{
	const vm_size_t big = 96u << 20;
	const u_int entries = vm_map_nentries(kernel_map);
	const vm_size_t used = vm_map_used(kernel_map);
	char out[512];
	const int saved_open = log_open;
	log_open = 1;    // as with a reader on the log: lines go to the buffer
	const struct {
		int wait_s;
		const char *line;
	} steps[] = {
		{0, "Kernel out of physical pages (error count: 1)\n"},
		{10, ""},
		{50, "Kernel out of physical pages (error count: 3)\n"},
		{1, ""},
	};
	for (const auto &s : steps) {
		time_t until = time_uptime + s.wait_s;
		while (time_uptime < until)
			pause("later", hz);
		u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(kmem_malloc(kernel_map, big, M_NOWAIT), (vm_offset_t)0);
		console_since(seq, out, sizeof(out));
		KT_EXPECT_STREQ(out, s.line);
		KT_EXPECT_EQ(vm_map_nentries(kernel_map), entries);
		KT_EXPECT_EQ(vm_map_used(kernel_map), used);
	}
	log_open = saved_open;
}

namespace {

constexpr u_int RUN_PAGES = 64;

// Whether the map's entries are exactly the taken pages: sorted, disjoint,
// inside the map, one wired entry over the kernel memory object at the
// address's index for each maximal run of taken pages.
bool entries_match(struct vm_map *map, vm_offset_t lo, const bool *taken)
{
	const char *why;
	if (!vm_map_tree_check(map, &why))
		return false;
	struct vm_map_entry *e;
	if (!vm_map_lookup_entry(map, lo, &e))
		e = e->next;
	bool seen[RUN_PAGES] = {};
	u_int n = 0;
	vm_size_t bytes = 0;
	vm_offset_t last = lo;
	for (; !vm_map_is_header(map, e); e = e->next, n++) {
		if (e->start < last || e->end <= e->start || e->end > lo + RUN_PAGES * PAGE_SIZE)
			return false;
		if (n > 0 && e->start == last)
			return false;    // neighbours that should have merged
		if (e->object != kmem_object || e->wired_count != 1 ||
		    e->offset != (uint64_t)((e->start - KERNVIRTADDR_MIN) >> PAGE_SHIFT))
			return false;
		for (vm_offset_t a = e->start; a < e->end; a += PAGE_SIZE)
			seen[(a - lo) / PAGE_SIZE] = true;
		bytes += e->end - e->start;
		last = e->end;
	}
	for (u_int i = 0; i < RUN_PAGES; i++)
		if (seen[i] != taken[i])
			return false;
	return n == vm_map_nentries(map) && bytes == vm_map_used(map);
}

} // namespace

// Random runs of one to four pages taken and given back, whole or in part,
// in a private submap, against a model of its pages: each allocation is the
// first fit or, when none fits, nothing.
KTEST(KmemMap, RandomRunsKeepTheEntriesExact)
{
	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, RUN_PAGES * PAGE_SIZE);
	struct run {
		vm_offset_t va;
		u_int first, npages;
	} runs[RUN_PAGES];
	u_int nruns = 0;
	bool taken[RUN_PAGES] = {};
	rng r{0x2545f4914f6cdd1dull};
	for (int step = 0; step < 3000; step++) {
		if (nruns > 0 && r.below(2) == 0) {
			// A piece of a run: its start, its end or its middle.
			u_int k = r.below(nruns);
			struct run c = runs[k];
			u_int a = r.below(c.npages), b = a + 1 + r.below(c.npages - a);
			kmem_free(map, c.va + (vm_offset_t)a * PAGE_SIZE, (vm_size_t)(b - a) * PAGE_SIZE);
			for (u_int i = a; i < b; i++)
				taken[c.first + i] = false;
			runs[k] = runs[--nruns];
			if (a > 0)
				runs[nruns++] = {c.va, c.first, a};
			if (b < c.npages)
				runs[nruns++] = {c.va + (vm_offset_t)b * PAGE_SIZE, c.first + b, c.npages - b};
		} else {
			u_int npages = 1 + r.below(4), fit = RUN_PAGES;
			for (u_int i = 0; i + npages <= RUN_PAGES && fit == RUN_PAGES; i++) {
				u_int j = 0;
				while (j < npages && !taken[i + j])
					j++;
				if (j == npages)
					fit = i;
			}
			vm_offset_t va = kmem_malloc(map, (vm_size_t)npages * PAGE_SIZE, M_NOWAIT);
			if (fit == RUN_PAGES) {
				KT_ASSERT_EQ(va, (vm_offset_t)0);
			} else {
				KT_ASSERT_TRUE(va != 0);
				KT_ASSERT_EQ(machine_addr(va), lo + (vm_offset_t)fit * PAGE_SIZE);
				for (u_int i = 0; i < npages; i++)
					taken[fit + i] = true;
				runs[nruns++] = {va, fit, npages};
			}
		}
		KT_ASSERT_TRUE(entries_match(map, lo, taken));
	}
	while (nruns > 0) {
		nruns--;
		kmem_free(map, runs[nruns].va, (vm_size_t)runs[nruns].npages * PAGE_SIZE);
	}
	KT_EXPECT_EQ(vm_map_nentries(map), 0u);
	KT_EXPECT_EQ(vm_map_used(map), (vm_size_t)0);
}

namespace {

struct space_waiter {
	struct vm_map *map;
	vm_offset_t got;
	bool done;
};

void space_wait(void *arg)
{
	auto *w = (struct space_waiter *)arg;
	w->got = kmem_alloc_wait(w->map, 4 * PAGE_SIZE);
	w->done = true;
	kthread_exit(0);
}

} // namespace

// kmem_alloc_wait on a full map sleeps until kmem_free_wakeup gives room
// back, and then takes the room given.
KTEST(KmemMap, WaitingForSpaceEndsWithAWakeupRelease)
{
	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, 8 * PAGE_SIZE);
	vm_offset_t a = kmem_alloc_wait(map, 8 * PAGE_SIZE);
	KT_ASSERT_EQ(a, lo);
	static struct space_waiter w;
	w = {map, 0, false};
	kt_spawn(space_wait, &w, PVM, "spacewaiter");
	pause("full", hz / 2);
	KT_EXPECT_FALSE(w.done);
	kmem_free_wakeup(map, a + 2 * PAGE_SIZE, 4 * PAGE_SIZE);
	for (int i = 0; i < 50 && !w.done; i++)
		pause("room", hz / 10);
	KT_ASSERT_TRUE(w.done);
	KT_EXPECT_EQ(w.got, a + 2 * PAGE_SIZE);
	kmem_free_wakeup(map, a, 8 * PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_used(map), (vm_size_t)0);
}

// A submap the kernel map has no room for is a start-up failure.
KTEST_BOOT(KmemMap, ASubmapWithoutRoomPanics,
    {nullptr, {}, "kmem_suballoc", 0, "kmem_suballoc: bad status return of 3.\n"})
{
	vm_offset_t lo, hi;
	(void)kmem_suballoc(kernel_map, &lo, &hi, vm_map_size(kernel_map));
}

namespace {

constexpr u_int CROWD_PAGES = 4096;

// The lowest hole of size bytes at or above start, by walking the ring.
bool ring_hole(struct vm_map *map, vm_offset_t start, vm_size_t size, vm_offset_t *addrp)
{
	vm_offset_t lo, hi;
	vm_map_bounds(map, &lo, &hi);
	if (start < lo)
		start = lo;
	struct vm_map_entry *e;
	if (!vm_map_lookup_entry(map, lo, &e))
		e = e->next;
	for (;; e = e->next) {
		if (start + size > hi)
			return false;
		if (vm_map_is_header(map, e) || start + size <= e->start)
			break;
		if (e->end > start)
			start = e->end;
	}
	*addrp = start;
	return true;
}

const char *tree_fault(struct vm_map *map)
{
	const char *why = "";
	return vm_map_tree_check(map, &why) ? "" : why;
}

} // namespace

// The kernel's maps keep their entries in the splay tree too: after start-up
// every map's annotations are right, and in a submap crowded with entries
// that cannot merge (alternating protections, holes of every size) the
// first fit the tree finds is the ring's, up to a hole just before the end.
KTEST(KmemMap, TreeFindsTheFirstFitAmongManyEntries)
{
	struct vm_map *maps[] = {kernel_map, kmem_map, clean_map, buffer_map, pager_map, exec_map, pipe_map};
	for (struct vm_map *m : maps) {
		vm_map_lock(m);
		KT_EXPECT_STREQ(tree_fault(m), "");
		vm_map_unlock(m);
	}

	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, CROWD_PAGES * PAGE_SIZE);
	rng r{0x9e3779b97f4a7c15ull};
	// Runs of one to three pages, each followed by a hole of up to seven
	// pages; the last page of the map stays free.
	u_int page = 0, n = 0;
	while (true) {
		u_int len = 1 + r.below(3), gap = r.below(8);
		if (page + len + gap >= CROWD_PAGES - 1)
			break;
		vm_offset_t a = lo + (vm_offset_t)page * PAGE_SIZE;
		int prot = (n++ & 1) ? VM_PROT_READ : VM_PROT_READ | VM_PROT_WRITE;
		KT_ASSERT_EQ(vm_map_find(map, nullptr, 0, &a, (vm_size_t)len * PAGE_SIZE, false, prot, VM_PROT_ALL, 0),
		    KMAP_SUCCESS);
		page += len + gap;
	}
	KT_ASSERT_TRUE(vm_map_nentries(map) > 500);
	vm_map_lock(map);
	KT_EXPECT_STREQ(tree_fault(map), "");
	for (int i = 0; i < 2000; i++) {
		vm_offset_t start = lo + (vm_offset_t)r.below(CROWD_PAGES) * PAGE_SIZE;
		vm_size_t size = (vm_size_t)(1 + r.below(10)) * PAGE_SIZE;
		vm_offset_t want = 0, got = 0;
		bool fits = ring_hole(map, start, size, &want);
		KT_ASSERT_EQ(vm_map_findspace(map, start, size, &got), fits ? 0 : 1);
		if (fits)
			KT_ASSERT_EQ(got, want);
	}
	KT_EXPECT_STREQ(tree_fault(map), "");
	vm_map_unlock(map);

	// Fill every hole but the last page's: one page fits there, one byte
	// more fits nowhere.
	vm_offset_t a = lo;
	while (vm_map_find(map, nullptr, 0, &a, PAGE_SIZE, true, VM_PROT_READ, VM_PROT_ALL, 0) == KMAP_SUCCESS &&
	    a < hi - PAGE_SIZE)
		a = lo;
	vm_map_remove(map, hi - PAGE_SIZE, hi);
	vm_map_lock(map);
	vm_offset_t got = 0;
	KT_EXPECT_EQ(vm_map_findspace(map, lo, PAGE_SIZE, &got), 0);
	KT_EXPECT_EQ(got, hi - PAGE_SIZE);
	KT_EXPECT_EQ(vm_map_findspace(map, lo, PAGE_SIZE + 1, &got), 1);
	KT_EXPECT_STREQ(tree_fault(map), "");
	vm_map_unlock(map);
	vm_map_remove(map, lo, hi);
	KT_EXPECT_EQ(vm_map_nentries(map), 0u);
	KT_EXPECT_STREQ(tree_fault(map), "");
}

namespace {

// The USED and FREE columns of the zone's vm.zone line.
bool zone_counts(const char *name, u_int *used, u_int *nfree)
{
	static char buf[16384];
	size_t len = sizeof(buf);
	if (kernel_sysctlbyname(&thread0, "vm.zone", buf, &len, nullptr, 0, &len, 0) != 0)
		return false;
	char key[32];
	snprintf(key, sizeof(key), "\n%s:", name);
	const char *line = strstr(buf, key);
	if (line == nullptr)
		return false;
	// "NAME:  size, limit, used, free, requests"
	const char *p = strchr(line + 1, ',');
	p = p != nullptr ? strchr(p + 1, ',') : nullptr;
	if (p == nullptr)
		return false;
	*used = (u_int)strtoul(p + 1, nullptr, 10);
	p = strchr(p + 1, ',');
	if (p == nullptr)
		return false;
	*nfree = (u_int)strtoul(p + 1, nullptr, 10);
	return true;
}

u_int kernel_map_entries()
{
	struct vm_map *maps[] = {kernel_map, kmem_map, clean_map, buffer_map, pager_map, exec_map, pipe_map};
	u_int n = 0;
	for (struct vm_map *m : maps)
		n += vm_map_nentries(m);
	return n;
}

} // namespace

// Every kernel map's entry is an item of "KMAP ENTRY", which starts with
// 128 ready and follows the maps as they grow and shrink.
KTEST(KmemMap, EntriesAreItemsOfTheirZone)
{
	u_int used, nfree;
	KT_ASSERT_TRUE(zone_counts("KMAP ENTRY", &used, &nfree));
	KT_EXPECT_TRUE(used + nfree >= 128);
	const u_int base = kernel_map_entries();
	KT_EXPECT_EQ(used, base);

	vm_offset_t lo, hi;
	struct vm_map *map = kmem_suballoc(kernel_map, &lo, &hi, 400 * PAGE_SIZE);
	// 200 entries that cannot merge: one page mapped, one free.
	for (u_int i = 0; i < 200; i++) {
		vm_offset_t a = lo + 2 * (vm_offset_t)i * PAGE_SIZE;
		KT_ASSERT_EQ(vm_map_find(map, nullptr, 0, &a, PAGE_SIZE, false, VM_PROT_READ, VM_PROT_ALL, 0),
		    KMAP_SUCCESS);
	}
	KT_ASSERT_TRUE(zone_counts("KMAP ENTRY", &used, &nfree));
	KT_EXPECT_EQ(used, base + 1 + 200);    // the submap's entry in the kernel map, then its own
	vm_map_remove(map, lo, hi);
	KT_ASSERT_TRUE(zone_counts("KMAP ENTRY", &used, &nfree));
	KT_EXPECT_EQ(used, base + 1);
	KT_EXPECT_EQ(kernel_map_entries(), base + 1);
}
