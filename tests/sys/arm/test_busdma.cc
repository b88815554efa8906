// Bus DMA over the board's memory: tags and what they inherit, the map
// pool, DMA memory, bounce zones and their pages, and the contiguous
// kernel memory under them.
#include "machine/bus_dma.h"
#include "machine/machdep.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/vm_contig.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "tests/ktest.h"

namespace {

// The top of memory, and a DMA limit half-way up it that some memory lies
// above (a device that reaches only the lower half).
vm_paddr_t mem_end(void)
{
	vm_paddr_t end = 0;
	for (int i = 0; i + 1 < (int)nitems(phys_avail) && phys_avail[i + 1] != 0; i += 2)
		end = MAX(end, phys_avail[i + 1]);
	return end;
}
bus_addr_t half_limit(void) { return (bus_addr_t)trunc_page(mem_end() / 2) - 1; }

// Physically contiguous over len bytes.
bool contiguous(const void *va, size_t len)
{
	vm_paddr_t p0 = pmap_kextract((vm_offset_t)va);
	for (size_t off = PAGE_SIZE; off < len; off += PAGE_SIZE)
		if (pmap_kextract((vm_offset_t)va + off) != p0 + off)
			return false;
	return p0 != 0;
}

struct kt_tag {
	bus_dma_tag_t t = nullptr;
	int make(bus_dma_tag_t parent, bus_size_t align, bus_size_t boundary, bus_addr_t low, bus_size_t maxsize,
	    int nseg = 1, bus_size_t maxseg = BUS_SPACE_MAXSIZE, int flags = 0, bus_dma_filter_t *filter = nullptr)
	{
		return bus_dma_tag_create(parent, align, boundary, low, BUS_SPACE_MAXADDR, filter, nullptr, maxsize, nseg,
		    maxseg, flags, nullptr, nullptr, &t);
	}
	~kt_tag()
	{
		if (t != nullptr)
			KT_EXPECT_EQ(bus_dma_tag_destroy(t), 0);
	}
};

int never_bounce(void *, bus_addr_t) { return 0; }

} // namespace

KTEST(BusDma, TagsBounceOnlyWhereMemoryIsOutOfReach)
{
	struct {
		bus_size_t align;
		bool half;    // lowaddr half-way up memory, else above it all
		bool bounces;
	} cases[] = {
	    {1, false, false},
	    {1, true, true},
	    {8, false, true},    // an alignment only bounce pages can promise
	};
	for (auto &c : cases) {
		kt_tag tag;
		KT_ASSERT_EQ(tag.make(nullptr, c.align, 0, c.half ? half_limit() : BUS_SPACE_MAXADDR, 4096), 0);
		KT_EXPECT_EQ((tag.t->flags & BUS_DMA_COULD_BOUNCE) != 0, c.bounces);
		KT_EXPECT_TRUE(tag.t->bounce_zone == nullptr);
		KT_EXPECT_EQ(tag.t->lowaddr & 0xFFF, 0xFFFu);
	}
	// Sizes the masks could not work with.
	bus_dma_tag_t bad = nullptr;
	KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 3, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 4096,
	                 1, 4096, 0, nullptr, nullptr, &bad), EINVAL);
	KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 4096,
	                 1, 0, 0, nullptr, nullptr, &bad), EINVAL);
	KT_EXPECT_TRUE(bad == nullptr);
}

KTEST(BusDma, ChildTagsInheritTheNarrowerLimitsAndHoldTheirParent)
{
	kt_tag parent;
	KT_ASSERT_EQ(parent.make(nullptr, 1, 0x10000, half_limit(), 65536), 0);
	struct {
		bus_size_t boundary;
		bus_size_t want;
	} cases[] = {{0, 0x10000}, {0x2000, 0x2000}, {0x100000, 0x10000}};
	for (auto &c : cases) {
		kt_tag child;
		KT_ASSERT_EQ(child.make(parent.t, 1, c.boundary, BUS_SPACE_MAXADDR, 4096), 0);
		KT_EXPECT_EQ(child.t->boundary, c.want);
		KT_EXPECT_EQ(child.t->lowaddr, parent.t->lowaddr);
		KT_EXPECT_TRUE(child.t->flags & BUS_DMA_COULD_BOUNCE);
	}
	KT_EXPECT_EQ(parent.t->ref_count, 1);

	// A child with a filter keeps its parent and holds a reference on it;
	// destroying the parent first leaves it alive for the child.
	bus_dma_tag_t p2 = nullptr, c2 = nullptr;
	KT_ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, half_limit(), BUS_SPACE_MAXADDR, nullptr, nullptr, 4096, 1,
	                 4096, 0, nullptr, nullptr, &p2), 0);
	KT_ASSERT_EQ(bus_dma_tag_create(p2, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, never_bounce, nullptr, 4096, 1,
	                 4096, 0, nullptr, nullptr, &c2), 0);
	KT_EXPECT_TRUE(c2->parent == p2);
	KT_EXPECT_EQ(p2->ref_count, 2);
	KT_EXPECT_EQ(bus_dma_tag_destroy(p2), 0);
	KT_EXPECT_EQ(p2->ref_count, 1);
	KT_EXPECT_EQ(c2->lowaddr, (bus_addr_t)half_limit());
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(bus_dma_tag_destroy(c2), 0);    // both go
	KT_EXPECT_LT(malloc_type_inuse(M_DEVBUF), before);
}

KTEST(BusDma, AllocateNowFillsAZoneBelowTheLimit)
{
	int total0 = total_bpages;
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, half_limit(), 65536, 16, 4096, BUS_DMA_ALLOCNOW), 0);
	struct bounce_zone *bz = tag.t->bounce_zone;
	KT_ASSERT_TRUE(bz != nullptr);
	KT_EXPECT_TRUE(tag.t->flags & BUS_DMA_MIN_ALLOC_COMP);
	KT_EXPECT_GE(bz->total_bpages, 16);
	KT_EXPECT_EQ(bz->free_bpages, bz->total_bpages);
	KT_EXPECT_EQ(total_bpages - total0, bz->total_bpages);
	int n = 0;
	struct bounce_page *bp;
	STAILQ_FOREACH(bp, &bz->bounce_page_list, links) {
		KT_EXPECT_LE(bp->busaddr + PAGE_SIZE - 1, (bus_addr_t)half_limit());
		KT_EXPECT_EQ(bp->busaddr & PAGE_MASK, 0u);
		KT_EXPECT_EQ(pmap_kextract(bp->vaddr), (vm_paddr_t)bp->busaddr);
		n++;
	}
	KT_EXPECT_EQ(n, bz->total_bpages);
	// The zone's counters are in its sysctl node.
	char name[48];
	snprintf(name, sizeof(name), "hw.busdma.%s.total_bpages", bz->zoneid);
	int v = -1;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, name, &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, bz->total_bpages);
	// A second tag with the same limit shares the zone.
	kt_tag again;
	KT_ASSERT_EQ(again.make(nullptr, 1, 0, half_limit(), 4096, 1, 4096, BUS_DMA_ALLOCNOW), 0);
	KT_EXPECT_TRUE(again.t->bounce_zone == bz);
}

KTEST(BusDma, MapsComeFromThePoolThenTheHeap)
{
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, BUS_SPACE_MAXADDR, 4096), 0);
	static bus_dmamap_t maps[DMAMAP_POOL_SIZE + 1];
	for (int i = 0; i <= DMAMAP_POOL_SIZE; i++)
		KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &maps[i]), 0);
	KT_EXPECT_EQ(maps[0]->flags & DMAMAP_ALLOCATED, 0);
	KT_EXPECT_EQ(maps[DMAMAP_POOL_SIZE - 1]->flags & DMAMAP_ALLOCATED, 0);
	KT_EXPECT_NE(maps[DMAMAP_POOL_SIZE]->flags & DMAMAP_ALLOCATED, 0);
	KT_EXPECT_EQ(tag.t->map_count, DMAMAP_POOL_SIZE + 1);
	KT_EXPECT_EQ(bus_dma_tag_destroy(tag.t), EBUSY);
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, maps[DMAMAP_POOL_SIZE]), 0);
	KT_EXPECT_LT(malloc_type_inuse(M_DEVBUF), before);    // freed, not pooled
	for (int i = 0; i < DMAMAP_POOL_SIZE; i++)
		KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, maps[i]), 0);
	KT_EXPECT_EQ(tag.t->map_count, 0);
	// Every map went back: the pool serves the next 500 again.
	KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &maps[0]), 0);
	KT_EXPECT_EQ(maps[0]->flags & DMAMAP_ALLOCATED, 0);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, maps[0]), 0);
}

KTEST(BusDma, DmaMemoryIsContiguousWithinTheTagsLimits)
{
	struct {
		bus_size_t size, align, boundary;
		bool half;
	} cases[] = {
	    {2048, 4, 0, false},
	    {8192, 1, 0, false},
	    {16384, 16384, 0, true},
	    {12288, 1, 8192 * 2, true},
	};
	for (auto &c : cases) {
		kt_tag tag;
		KT_ASSERT_EQ(tag.make(nullptr, c.align, c.boundary, c.half ? half_limit() : BUS_SPACE_MAXADDR, c.size), 0);
		uint64_t inuse0 = malloc_type_inuse(M_DEVBUF);
		void *va = nullptr;
		bus_dmamap_t map = nullptr;
		KT_ASSERT_EQ(bus_dmamem_alloc(tag.t, &va, BUS_DMA_NOWAIT | BUS_DMA_ZERO | BUS_DMA_COHERENT, &map), 0);
		KT_EXPECT_EQ(tag.t->map_count, 1);
		KT_EXPECT_TRUE(contiguous(va, c.size));
		vm_paddr_t p = pmap_kextract((vm_offset_t)va);
		KT_EXPECT_EQ(p & (c.align - 1), 0u);
		if (c.half)
			KT_EXPECT_LE(p + c.size - 1, (vm_paddr_t)half_limit());
		if (c.boundary != 0)
			KT_EXPECT_EQ(p / c.boundary, (p + c.size - 1) / c.boundary);
		bool zero = true;
		for (bus_size_t i = 0; i < c.size; i++)
			zero = zero && ((uint8_t *)va)[i] == 0;
		KT_EXPECT_TRUE(zero);
		memset(va, 0xA5, c.size);
		if (c.size > PAGE_SIZE)    // whole pages charged to the type
			KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF) - inuse0, (uint64_t)round_page(c.size));
		bus_dmamem_free(tag.t, va, map);
		KT_EXPECT_EQ(tag.t->map_count, 0);
		KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), inuse0);
	}
}

KTEST(ContigMalloc, RunsKeepAlignmentBoundaryAndRangeAndGoBack)
{
	u_int free0 = cnt.v_free_count + cnt.v_cache_count;
	struct {
		unsigned long size, align, boundary;
		vm_paddr_t low, high;
	} cases[] = {
	    {PAGE_SIZE, PAGE_SIZE, 0, 0, 0xFFFFFFFF},
	    {3 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0, 0xFFFFFFFF},
	    {2 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0xFFFFFFFF},
	    {2 * PAGE_SIZE, PAGE_SIZE, 0, mem_end() / 4, mem_end() / 2},
	};
	for (auto &c : cases) {
		uint64_t inuse0 = malloc_type_inuse(M_DEVBUF);
		void *va = contigmalloc(c.size, M_DEVBUF, M_NOWAIT | M_ZERO, c.low, c.high, c.align, c.boundary);
		KT_ASSERT_TRUE(va != nullptr);
		vm_paddr_t p = pmap_kextract((vm_offset_t)va);
		KT_EXPECT_TRUE(contiguous(va, c.size));
		KT_EXPECT_EQ(p % c.align, 0u);
		KT_EXPECT_GE(p, c.low);
		KT_EXPECT_LE((uint64_t)p + c.size, (uint64_t)c.high);
		if (c.boundary)
			KT_EXPECT_EQ(p / c.boundary, (p + c.size - 1) / c.boundary);
		bool zero = true;
		for (unsigned long i = 0; i < c.size; i++)
			zero = zero && ((uint8_t *)va)[i] == 0;
		KT_EXPECT_TRUE(zero);
		memset(va, 0x5A, c.size);
		KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF) - inuse0, (uint64_t)round_page(c.size));
		contigfree(va, c.size, M_DEVBUF);
		KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), inuse0);
	}
	// A range with no memory in it gives nothing and charges nothing.
	uint64_t inuse0 = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_TRUE(contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, mem_end() + PAGE_SIZE, 0xFFFFFFFF, PAGE_SIZE, 0) ==
	    nullptr);
	KT_EXPECT_TRUE(contigmalloc(mem_end(), M_DEVBUF, M_NOWAIT, 0, 0xFFFFFFFF, PAGE_SIZE, 0) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), inuse0);
	KT_EXPECT_GE(cnt.v_free_count + cnt.v_cache_count + 8, free0);
}

KTEST_BOOT(ContigMalloc, AnAlignmentNotAPowerOfTwoPanics, {nullptr, {}, "vm_page_alloc_contig: alignment must be a power of 2"})
{
	(void)contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0, 0xFFFFFFFF, 3, 0);
}
