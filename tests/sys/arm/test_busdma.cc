// Bus DMA over the board's memory: tags and what they inherit, the map
// pool, DMA memory, bounce zones and their pages, and the contiguous
// kernel memory under them.
#include "machine/bus_dma.h"
#include "machine/machdep.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/uio.h"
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
	// phys_avail is read as start and end pairs with the end at the odd index. The walk stops at a
	// zero end or at the last full pair, and an empty table gives 0.
	vm_paddr_t end = 0;
	for (int i = 0; i + 1 < (int)nitems(phys_avail) && phys_avail[i + 1] != 0; i += 2)
		end = MAX(end, phys_avail[i + 1]);
	return end;
}
// The limit is the last byte that can be reached, not the first that can't. With memory ending at
// 0x8000000 it is 0x3FFFFFF, so half_limit() + 1 is page-aligned and can serve as the low end of a
// contigmalloc range.
bus_addr_t half_limit(void) { return (bus_addr_t)trunc_page(mem_end() / 2) - 1; }

// Physically contiguous over len bytes.
bool contiguous(const void *va, size_t len)
{
	// Each later page must lie at the first page's physical address plus its offset. A buffer of a
	// page or less skips the loop and passes if its address translates to something other than 0.
	vm_paddr_t p0 = pmap_kextract((vm_offset_t)va);
	for (size_t off = PAGE_SIZE; off < len; off += PAGE_SIZE)
		if (pmap_kextract((vm_offset_t)va + off) != p0 + off)
			return false;
	return p0 != 0;
}

// Owns one tag and destroys it at scope end, where a refusal counts as a test failure. Maps made
// from the tag must therefore be destroyed earlier in the scope. Call make() once per object, as a
// second call would overwrite the first handle, and don't copy the object, or both copies would
// destroy the same tag.
struct kt_tag {
	bus_dma_tag_t t = nullptr;
	// Passes no lock function. The test that lets a load wait for pages builds its tag by hand so
	// that it can name a mutex.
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

// Its presence on a tag is what counts: no load here goes through the tag that carries it.
int never_bounce(void *, bus_addr_t) { return 0; }

// What a load's callback was given.
struct kt_loaded {
	// The -1 values tell a callback that has not run from one that reported 0 segments or error 0.
	int calls = 0, nseg = -1, error = -1;
	bus_size_t mapsize = 0;
	bus_dma_segment_t segs[80];
};
void kt_cb(void *arg, bus_dma_segment_t *segs, int nseg, int error)
{
	// nseg keeps the full count even when more than 80 segments arrive and the copy stops at the
	// array's end. The wakeup pairs with the tsleep on the same kt_loaded in the test of waiting
	// loads.
	auto *l = static_cast<kt_loaded *>(arg);
	l->calls++;
	l->nseg = nseg;
	l->error = error;
	for (int i = 0; i < nseg && i < (int)nitems(l->segs); i++)
		l->segs[i] = segs[i];
	wakeup(l);
}
void kt_cb2(void *arg, bus_dma_segment_t *segs, int nseg, bus_size_t mapsize, int error)
{
	// The mbuf and uio loads take this callback form, which adds the mapped size. The rest is
	// recorded by kt_cb, so the checks read the same for both.
	static_cast<kt_loaded *>(arg)->mapsize = mapsize;
	kt_cb(arg, segs, nseg, error);
}
bus_size_t seg_total(const kt_loaded &l)
{
	// Gives 0 for a load whose callback has not run, since nseg is then -1. It trusts nseg as an
	// index bound, so use it only for loads of at most 80 segments.
	bus_size_t t = 0;
	for (int i = 0; i < l.nseg; i++)
		t += l.segs[i].ds_len;
	return t;
}

// Contiguous memory above the bouncing limit, which a half-memory device
// cannot reach.
void *high_buffer(size_t len)
{
	// The range starts on the first page past the limit, so every page of the result has to bounce
	// for a half_limit() tag. M_NOWAIT lets it return null, which callers check, and they give the
	// memory back with contigfree and the same length.
	return contigmalloc(len, M_DEVBUF, M_NOWAIT | M_ZERO, half_limit() + 1, mem_end(), PAGE_SIZE, 0);
}
// Reads or writes what the device would see, by treating the bus address as a physical one. For a
// bounced segment this is the bounce page and not the client's buffer.
uint8_t *bus_bytes(bus_addr_t a) { return (uint8_t *)phystov_direct(a); }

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
		// Being able to bounce reserves nothing yet. A zone appears with BUS_DMA_ALLOCNOW or once
		// a map is created, as later tests show.
		KT_EXPECT_TRUE(tag.t->bounce_zone == nullptr);
		KT_EXPECT_EQ(tag.t->lowaddr & 0xFFF, 0xFFFu);
	}
	// Sizes the masks could not work with.
	bus_dma_tag_t bad = nullptr;
	// The alignment is used as a mask of align - 1, which only works for a power of two: 3 gives
	// the mask 2. The second call is refused for its maximum segment size of 0.
	KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 3, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 4096,
	                 1, 4096, 0, nullptr, nullptr, &bad), EINVAL);
	KT_EXPECT_EQ(bus_dma_tag_create(nullptr, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, nullptr, nullptr, 4096,
	                 1, 0, 0, nullptr, nullptr, &bad), EINVAL);
	// A refused create leaves the caller's handle alone, so there is nothing to destroy.
	KT_EXPECT_TRUE(bad == nullptr);
}

KTEST(BusDma, ChildTagsInheritTheNarrowerLimitsAndHoldTheirParent)
{
	kt_tag parent;
	KT_ASSERT_EQ(parent.make(nullptr, 1, 0x10000, half_limit(), 65536), 0);
	// A child boundary of 0 means none of its own, so the parent's 0x10000 stands. 0x2000 is
	// tighter and wins, while 0x100000 is looser and gives way to 0x10000.
	struct {
		bus_size_t boundary;
		bus_size_t want;
	} cases[] = {{0, 0x10000}, {0x2000, 0x2000}, {0x100000, 0x10000}};
	for (auto &c : cases) {
		kt_tag child;
		KT_ASSERT_EQ(child.make(parent.t, 1, c.boundary, BUS_SPACE_MAXADDR, 4096), 0);
		KT_EXPECT_EQ(child.t->boundary, c.want);
		// The child asked for the whole address range, so both the lower limit and the bounce flag
		// can only come from the parent.
		KT_EXPECT_EQ(child.t->lowaddr, parent.t->lowaddr);
		KT_EXPECT_TRUE(child.t->flags & BUS_DMA_COULD_BOUNCE);
	}
	// Each child was destroyed at the end of its round, which leaves the parent with its own
	// reference alone.
	KT_EXPECT_EQ(parent.t->ref_count, 1);

	// A child with a filter keeps its parent and holds a reference on it;
	// destroying the parent first leaves it alive for the child.
	bus_dma_tag_t p2 = nullptr, c2 = nullptr;
	// Plain handles and not kt_tag, because the parent is destroyed first on purpose and a
	// destructor would do it a second time.
	KT_ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, half_limit(), BUS_SPACE_MAXADDR, nullptr, nullptr, 4096, 1,
	                 4096, 0, nullptr, nullptr, &p2), 0);
	KT_ASSERT_EQ(bus_dma_tag_create(p2, 1, 0, BUS_SPACE_MAXADDR, BUS_SPACE_MAXADDR, never_bounce, nullptr, 4096, 1,
	                 4096, 0, nullptr, nullptr, &c2), 0);
	KT_EXPECT_TRUE(c2->parent == p2);
	KT_EXPECT_EQ(p2->ref_count, 2);
	KT_EXPECT_EQ(bus_dma_tag_destroy(p2), 0);
	// Reading p2 after its destroy is valid only because the child's reference keeps the structure
	// allocated. Once c2 is destroyed below, neither handle may be used.
	KT_EXPECT_EQ(p2->ref_count, 1);
	KT_EXPECT_EQ(c2->lowaddr, (bus_addr_t)half_limit());
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	KT_EXPECT_EQ(bus_dma_tag_destroy(c2), 0);    // both go
	KT_EXPECT_LT(malloc_type_inuse(M_DEVBUF), before);
}

KTEST(BusDma, AllocateNowFillsAZoneBelowTheLimit)
{
	// total_bpages counts the pages of all zones, so the test compares the growth from here and
	// not the absolute value.
	int total0 = total_bpages;
	kt_tag tag;
	// A largest transfer of 65536 bytes in 4096-byte pages needs 16 bounce pages, which the flag
	// has allocated at once and not at the first map.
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
		// The page's last byte is compared, since a page that began below the limit but ended
		// above it would still be out of the device's reach.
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
	// This tag needs one page only, which the zone already has. Both tags are destroyed at scope
	// end, the later one first.
	KT_ASSERT_EQ(again.make(nullptr, 1, 0, half_limit(), 4096, 1, 4096, BUS_DMA_ALLOCNOW), 0);
	KT_EXPECT_TRUE(again.t->bounce_zone == bz);
}

KTEST(BusDma, MapsComeFromThePoolThenTheHeap)
{
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, BUS_SPACE_MAXADDR, 4096), 0);
	// One more map than the pool can hold, so at least the last one must come from the heap.
	static bus_dmamap_t maps[DMAMAP_POOL_SIZE + 1];
	for (int i = 0; i <= DMAMAP_POOL_SIZE; i++)
		KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &maps[i]), 0);
	// The pool serves first until it runs out (the start-up's drivers, the
	// USB controller's memory among them, hold a few of its maps).
	int pooled = 0;
	// The bound is tested before the array is read, so a run of pooled maps to the very end stops
	// the loop instead of indexing past it.
	while (pooled <= DMAMAP_POOL_SIZE && !(maps[pooled]->flags & DMAMAP_ALLOCATED))
		pooled++;
	KT_EXPECT_GT(pooled, DMAMAP_POOL_SIZE - 50);
	KT_EXPECT_LT(pooled, DMAMAP_POOL_SIZE + 1);
	// The split must be clean: after the first heap map no later one may come from the pool, since
	// nothing was returned in between.
	for (int i = pooled; i <= DMAMAP_POOL_SIZE; i++)
		KT_EXPECT_NE(maps[i]->flags & DMAMAP_ALLOCATED, 0);
	KT_EXPECT_EQ(tag.t->map_count, DMAMAP_POOL_SIZE + 1);
	// A tag with live maps refuses to go and stays usable, so the maps can still be destroyed
	// through it.
	KT_EXPECT_EQ(bus_dma_tag_destroy(tag.t), EBUSY);
	uint64_t before = malloc_type_inuse(M_DEVBUF);
	// The last map is known to be a heap map from the checks above, so destroying it must lower
	// the malloc count.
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
	// In the last row three pages must fit inside one 16384-byte window, so the block can start
	// only on the first or second page of a window.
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
		// The allocation below takes no length: it uses the tag's largest transfer size, here
		// c.size. The default of one segment is what requires the memory to be contiguous.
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
		// Equal quotients for the first and last byte mean that no boundary is crossed. With 12288
		// bytes and a boundary of 0x4000, a start at 0x5000 ends at 0x7FFF and gives 1 and 1,
		// while 0x6000 ends at 0x8FFF and gives 1 and 2.
		if (c.boundary != 0)
			KT_EXPECT_EQ(p / c.boundary, (p + c.size - 1) / c.boundary);
		bool zero = true;
		for (bus_size_t i = 0; i < c.size; i++)
			zero = zero && ((uint8_t *)va)[i] == 0;
		KT_EXPECT_TRUE(zero);
		// Dirties the memory before it is freed, so a later round that gets the same pages passes
		// the zero check only if they were really cleared.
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
	// The third row's boundary equals its size, so the run must start on an even page. The last
	// row limits the run to the second quarter of memory.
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
		// Added in 64 bits so that a run ending at the 4 GB mark can't wrap to a small number and
		// pass.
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
	// The range starts a page past the end of memory. The request after it has a fitting range but
	// a length equal to the top of memory, which no free run can cover.
	KT_EXPECT_TRUE(contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, mem_end() + PAGE_SIZE, 0xFFFFFFFF, PAGE_SIZE, 0) ==
	    nullptr);
	KT_EXPECT_TRUE(contigmalloc(mem_end(), M_DEVBUF, M_NOWAIT, 0, 0xFFFFFFFF, PAGE_SIZE, 0) == nullptr);
	KT_EXPECT_EQ(malloc_type_inuse(M_DEVBUF), inuse0);
	// The free count may end up to 8 pages lower than it began, so small allocations made
	// elsewhere meanwhile don't fail the test.
	KT_EXPECT_GE(cnt.v_free_count + cnt.v_cache_count + 8, free0);
}

// The message has no trailing '*', so the runner looks for "panic: " plus the whole text and a
// newline, and for the panic exit status. The case runs in its own child kernel, so the panic ends
// nothing else.
KTEST_BOOT(ContigMalloc, AnAlignmentNotAPowerOfTwoPanics, {nullptr, {}, "vm_page_alloc_contig: alignment must be a power of 2"})
{
	(void)contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0, 0xFFFFFFFF, 3, 0);
}

KTEST(BusDma, BuffersLoadIntoSegmentsByTheTagsLimits)
{
	// The pages are physically adjacent, so a split in the load below comes from the tag's limits
	// and not from the memory.
	uint8_t *buf = static_cast<uint8_t *>(contigmalloc(2 * PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0, 0xFFFFFFFF, PAGE_SIZE, 0));
	KT_ASSERT_TRUE(buf != nullptr);
	vm_paddr_t p = pmap_kextract((vm_offset_t)buf);
	// 100 bytes across the page boundary of two contiguous pages.
	struct {
		bus_size_t boundary, maxseg;
		int nseg;
		int error;
		int want;
	} cases[] = {
	    {0, BUS_SPACE_MAXSIZE, 1, 0, 1},
	    {PAGE_SIZE, BUS_SPACE_MAXSIZE, 2, 0, 2},
	    {0, 32, 4, 0, 4},    // 60 + 40 cut at 32
	    {0, 32, 3, EFBIG, 0},
	};
	// The load takes 60 bytes from the first page and 40 from the second. Without limits they join
	// into one segment, and a page boundary keeps them apart. At 32 bytes a segment, three hold
	// only 96, so four are needed and a tag that allows three fails with EFBIG.
	for (auto &c : cases) {
		kt_tag tag;
		KT_ASSERT_EQ(tag.make(nullptr, 1, c.boundary, BUS_SPACE_MAXADDR, 2 * PAGE_SIZE, c.nseg, c.maxseg), 0);
		bus_dmamap_t map;
		KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &map), 0);
		kt_loaded l;
		KT_EXPECT_EQ(bus_dmamap_load(tag.t, map, buf + PAGE_SIZE - 60, 100, kt_cb, &l, BUS_DMA_NOWAIT), c.error);
		// The callback has run by the time the load returns, and it runs once on failure too, with
		// the error and no segments.
		KT_EXPECT_EQ(l.calls, 1);
		KT_EXPECT_EQ(l.error, c.error);
		KT_EXPECT_EQ(l.nseg, c.want);
		if (c.error == 0) {
			KT_EXPECT_EQ(l.segs[0].ds_addr, p + PAGE_SIZE - 60);
			KT_EXPECT_EQ(seg_total(l), 100u);
			for (int i = 1; i < l.nseg; i++)
				KT_EXPECT_EQ(l.segs[i].ds_addr, l.segs[i - 1].ds_addr + l.segs[i - 1].ds_len);
			for (int i = 0; i < l.nseg; i++)
				KT_EXPECT_LE(l.segs[i].ds_len, c.maxseg);
		}
		// The map is marked as loaded even after EFBIG, so the failed case needs the unload as
		// well to clear the type.
		KT_EXPECT_EQ(map->flags & DMAMAP_TYPE_MASK, DMAMAP_LINEAR);
		bus_dmamap_sync(tag.t, map, BUS_DMASYNC_PREWRITE);
		bus_dmamap_unload(tag.t, map);
		KT_EXPECT_EQ(map->flags & DMAMAP_TYPE_MASK, 0);
		KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), 0);
	}
	// An address with nothing behind it.
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, BUS_SPACE_MAXADDR, PAGE_SIZE, 1, PAGE_SIZE), 0);
	bus_dmamap_t map;
	KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &map), 0);
	kt_loaded l;
	// This failed load is not followed by an unload, and the map can still be destroyed.
	KT_EXPECT_EQ(bus_dmamap_load(tag.t, map, (void *)(uintptr_t)0x1000, 64, kt_cb, &l, BUS_DMA_NOWAIT), EFAULT);
	KT_EXPECT_EQ(l.error, EFAULT);
	KT_EXPECT_EQ(l.nseg, 0);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), 0);
	contigfree(buf, 2 * PAGE_SIZE, M_DEVBUF);
}

KTEST(BusDma, MbufChainsAndUiosLoadTheirBytes)
{
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, BUS_SPACE_MAXADDR, 4096, 64, 4096), 0);
	bus_dmamap_t map;
	KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &map), 0);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	static uint8_t bytes[3000];
	m_append(m, sizeof(bytes), bytes);
	bus_dma_segment_t segs[64];
	int nsegs = -1;
	// This form fills the caller's array and has no callback. The array has 64 entries because the
	// tag allows up to 64 segments.
	KT_EXPECT_EQ(bus_dmamap_load_mbuf_sg(tag.t, map, m, segs, &nsegs, 0), 0);
	KT_EXPECT_EQ(map->flags & DMAMAP_TYPE_MASK, DMAMAP_MBUF);
	KT_EXPECT_GE(nsegs, 1);
	KT_EXPECT_EQ(segs[0].ds_addr, pmap_kextract((vm_offset_t)mtod(m, char *)));
	bus_size_t total = 0;
	for (int i = 0; i < nsegs; i++)
		total += segs[i].ds_len;
	KT_EXPECT_EQ(total, (bus_size_t)m->m_pkthdr.len);
	bus_dmamap_unload(tag.t, map);
	kt_loaded l;
	KT_EXPECT_EQ(bus_dmamap_load_mbuf(tag.t, map, m, kt_cb2, &l, 0), 0);
	KT_EXPECT_EQ(l.error, 0);
	KT_EXPECT_EQ(l.mapsize, (bus_size_t)m->m_pkthdr.len);
	// The same chain loaded through the callback must split exactly as it did into the array.
	KT_EXPECT_EQ(l.nseg, nsegs);
	bus_dmamap_unload(tag.t, map);
	// Longer than the tag's largest transfer: refused before loading.
	m_append(m, 2000, bytes);
	// 3000 + 2000 bytes exceed the tag's 4096. The callback still runs, with EINVAL and no
	// segments, so a driver learns of the refusal there too.
	kt_loaded big;
	KT_EXPECT_EQ(bus_dmamap_load_mbuf(tag.t, map, m, kt_cb2, &big, 0), EINVAL);
	KT_EXPECT_EQ(big.nseg, 0);
	KT_EXPECT_EQ(big.error, EINVAL);
	m_freem(m);

	// A kernel uio loads only its residual.
	// (The kernel image's own data is not in DMA-able memory.)
	uint8_t *a = static_cast<uint8_t *>(malloc(600, M_DEVBUF, M_WAITOK));
	uint8_t *b = static_cast<uint8_t *>(malloc(600, M_DEVBUF, M_WAITOK));
	struct iovec iov[2] = {{a, 600}, {b, 600}};
	// The vectors hold 1200 bytes but the residual is 700, so the load takes all 600 of a and the
	// first 100 of b.
	struct uio uio = {iov, 2, 0, 700, UIO_SYSSPACE, UIO_WRITE, nullptr};
	kt_loaded u;
	KT_EXPECT_EQ(bus_dmamap_load_uio(tag.t, map, &uio, kt_cb2, &u, 0), 0);
	KT_EXPECT_EQ(u.error, 0);
	KT_EXPECT_EQ(u.mapsize, 700u);
	KT_EXPECT_EQ(seg_total(u), 700u);
	KT_EXPECT_EQ(u.segs[0].ds_addr, pmap_kextract((vm_offset_t)a));
	KT_EXPECT_EQ(map->flags & DMAMAP_TYPE_MASK, DMAMAP_UIO);
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_PREREAD);
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_POSTREAD);
	bus_dmamap_unload(tag.t, map);
	// The kernel image's data has no physical page to give a device.
	static uint8_t image_bytes[64];
	kt_loaded img;
	KT_EXPECT_EQ(bus_dmamap_load(tag.t, map, image_bytes, sizeof(image_bytes), kt_cb, &img, 0), EFAULT);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), 0);
	free(a, M_DEVBUF);
	free(b, M_DEVBUF);
}

KTEST(BusDma, UnreachableMemoryBouncesAndIsCopiedAtTheSyncs)
{
	kt_tag tag;
	KT_ASSERT_EQ(tag.make(nullptr, 1, 0, half_limit(), 2 * PAGE_SIZE, 4, PAGE_SIZE), 0);
	bus_dmamap_t map;
	KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &map), 0);
	// Read after the map is created, since the tag alone has no zone yet. The largest transfer of
	// two pages gives the zone its two pages.
	struct bounce_zone *bz = tag.t->bounce_zone;
	KT_ASSERT_TRUE(bz != nullptr);
	KT_EXPECT_EQ(bz->total_bpages, 2);
	uint8_t *buf = static_cast<uint8_t *>(high_buffer(2 * PAGE_SIZE));
	KT_ASSERT_TRUE(buf != nullptr);
	// Neighbouring bytes differ by 7, so a copy that lands at the wrong offset shows up in the
	// comparisons.
	for (int i = 0; i < 2 * (int)PAGE_SIZE; i++)
		buf[i] = (uint8_t)(i * 7);
	kt_loaded l;
	// 5000 bytes from offset 100: two pieces, each on its own bounce page.
	KT_ASSERT_EQ(bus_dmamap_load(tag.t, map, buf + 100, 5000, kt_cb, &l, BUS_DMA_NOWAIT), 0);
	// The first piece runs to the page's end, 4096 - 100 = 3996 bytes, and the second has the
	// other 1004.
	KT_ASSERT_EQ(l.nseg, 2);
	KT_EXPECT_EQ(seg_total(l), 5000u);
	for (int i = 0; i < l.nseg; i++)
		KT_EXPECT_LE(l.segs[i].ds_addr + l.segs[i].ds_len - 1, (bus_addr_t)half_limit());
	// The bounce copy keeps the offset the data had within its page.
	KT_EXPECT_EQ(l.segs[0].ds_addr & PAGE_MASK, 100u);
	KT_EXPECT_EQ(bz->active_bpages, 2);
	KT_EXPECT_EQ(bz->free_bpages, 0);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), EBUSY);    // it holds pages

	// Nothing reaches the device's copy before the pre-write sync, and a
	// post-write alone copies nothing.
	KT_EXPECT_NE(memcmp(bus_bytes(l.segs[0].ds_addr), buf + 100, 16), 0);
	// total_bounced rises only when a sync copies pages, so it is the proof that this call did
	// nothing. The pre-write sync then adds one for each of the two pages.
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_POSTWRITE);
	KT_EXPECT_EQ(bz->total_bounced, 0);
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_PREWRITE);
	KT_EXPECT_EQ(memcmp(bus_bytes(l.segs[0].ds_addr), buf + 100, l.segs[0].ds_len), 0);
	KT_EXPECT_EQ(memcmp(bus_bytes(l.segs[1].ds_addr), buf + 100 + l.segs[0].ds_len, l.segs[1].ds_len), 0);
	KT_EXPECT_EQ(bz->total_bounced, 2);

	// The device writes its copy; the client sees it after the post-read
	// sync, and the bytes around the loaded range stay as they were.
	memset(bus_bytes(l.segs[0].ds_addr), 0xEE, l.segs[0].ds_len);
	memset(bus_bytes(l.segs[1].ds_addr), 0xDD, l.segs[1].ds_len);
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_PREREAD);
	// The pre-read sync must leave the client's buffer as it was: the copy back belongs to the
	// post-read sync, after the device has finished.
	KT_EXPECT_EQ(buf[100], (uint8_t)(100 * 7));
	bus_dmamap_sync(tag.t, map, BUS_DMASYNC_POSTREAD);
	KT_EXPECT_EQ(buf[100], (uint8_t)0xEE);
	// With a first segment of 3996 bytes this is buf[4096], the first byte of the second page. The
	// last loaded byte is buf[5099], so buf[99] and buf[5100] are the neighbours that must keep
	// their pattern.
	KT_EXPECT_EQ(buf[100 + l.segs[0].ds_len], (uint8_t)0xDD);
	KT_EXPECT_EQ(buf[100 + 4999], (uint8_t)0xDD);
	KT_EXPECT_EQ(buf[99], (uint8_t)(99 * 7));
	KT_EXPECT_EQ(buf[100 + 5000], (uint8_t)((100 + 5000) * 7));

	bus_dmamap_unload(tag.t, map);
	KT_EXPECT_EQ(bz->active_bpages, 0);
	KT_EXPECT_EQ(bz->reserved_bpages, 0);
	KT_EXPECT_EQ(bz->free_bpages, bz->total_bpages);
	struct bounce_page *bp;
	// Segment 0 was handed out at offset 100, so a page back on the free list must have its
	// page-aligned address again, and no client address, before the next load uses it.
	STAILQ_FOREACH(bp, &bz->bounce_page_list, links) {
		KT_EXPECT_EQ(bp->datavaddr, 0u);
		KT_EXPECT_EQ(bp->busaddr & PAGE_MASK, 0u);
	}
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), 0);
	// Memory the device reaches loads in place, also through this tag.
	void *low = contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0, half_limit(), PAGE_SIZE, 0);
	KT_ASSERT_TRUE(low != nullptr);
	KT_ASSERT_EQ(bus_dmamap_create(tag.t, 0, &map), 0);
	kt_loaded in;
	KT_EXPECT_EQ(bus_dmamap_load(tag.t, map, low, 512, kt_cb, &in, BUS_DMA_NOWAIT), 0);
	// The segment is the buffer's own address and no bounce page is active, so the choice to
	// bounce is made by the address and not by the tag alone.
	KT_EXPECT_EQ(in.segs[0].ds_addr, pmap_kextract((vm_offset_t)low));
	KT_EXPECT_EQ(bz->active_bpages, 0);
	bus_dmamap_unload(tag.t, map);
	KT_EXPECT_EQ(bus_dmamap_destroy(tag.t, map), 0);
	contigfree(low, PAGE_SIZE, M_DEVBUF);
	contigfree(buf, 2 * PAGE_SIZE, M_DEVBUF);
}

KTEST(BusDma, LoadsShortOfBouncePagesFailOrWaitForAnUnload)
{
	// The tag keeps this mutex's address for the callback of a load that is finished later, so the
	// mutex must outlive the tag.
	static struct mtx drv;
	mtx_init(&drv, "kt busdma driver", nullptr, MTX_DEF);
	bus_dma_tag_t t = nullptr;
	KT_ASSERT_EQ(bus_dma_tag_create(nullptr, 1, 0, half_limit(), BUS_SPACE_MAXADDR, nullptr, nullptr,
	                 MAX_BPAGES * PAGE_SIZE, MAX_BPAGES, PAGE_SIZE, 0, busdma_lock_mutex, &drv, &t), 0);
	bus_dmamap_t a, b;
	KT_ASSERT_EQ(bus_dmamap_create(t, 0, &a), 0);
	KT_ASSERT_EQ(bus_dmamap_create(t, 0, &b), 0);
	struct bounce_zone *bz = t->bounce_zone;
	KT_ASSERT_EQ(bz->total_bpages, MAX_BPAGES);    // the second map added none
	uint8_t *buf = static_cast<uint8_t *>(high_buffer(MAX_BPAGES * PAGE_SIZE));
	KT_ASSERT_TRUE(buf != nullptr);
	kt_loaded la;
	// One load takes the whole zone, which forces the next ones to fail or wait.
	KT_ASSERT_EQ(bus_dmamap_load(t, a, buf, MAX_BPAGES * PAGE_SIZE, kt_cb, &la, BUS_DMA_NOWAIT), 0);
	KT_EXPECT_EQ(bz->free_bpages, 0);

	uint8_t *other = static_cast<uint8_t *>(high_buffer(PAGE_SIZE));
	KT_ASSERT_TRUE(other != nullptr);
	other[0] = 0x42;
	kt_loaded lb;
	KT_EXPECT_EQ(bus_dmamap_load(t, b, other, PAGE_SIZE, kt_cb, &lb, BUS_DMA_NOWAIT), ENOMEM);
	KT_EXPECT_EQ(lb.calls, 1);
	KT_EXPECT_EQ(lb.error, ENOMEM);
	// A refused load must give back any pages it had set aside, or they would be lost to later
	// loads.
	KT_EXPECT_EQ(bz->reserved_bpages, 0);
	// Cleared so that calls == 0 below means the callback is still to come.
	lb = kt_loaded{};
	// BUS_DMA_WAITOK does not sleep here: the load is queued and the call returns at once. The
	// map, the buffer and lb must stay valid until the callback runs.
	KT_EXPECT_EQ(bus_dmamap_load(t, b, other, PAGE_SIZE, kt_cb, &lb, BUS_DMA_WAITOK), EINPROGRESS);
	KT_EXPECT_EQ(lb.calls, 0);
	// A waiting load its driver unloads is given up.
	bus_dmamap_t c;
	KT_ASSERT_EQ(bus_dmamap_create(t, 0, &c), 0);
	kt_loaded lc;
	KT_EXPECT_EQ(bus_dmamap_load(t, c, other, PAGE_SIZE, kt_cb, &lc, BUS_DMA_WAITOK), EINPROGRESS);
	bus_dmamap_unload(t, c);
	KT_EXPECT_EQ(bus_dmamap_destroy(t, c), 0);

	// Returning these pages is what lets b's queued load go ahead.
	bus_dmamap_unload(t, a);
	KT_EXPECT_EQ(bz->total_deferred, 1);    // b's load, not c's
	// The virtual-memory software interrupt finishes the load.
	for (int i = 0; i < 100 && lb.calls == 0; i++)
		tsleep(&lb, PVM, "ktdma", 1);
	// Each sleep lasts a tick at most, so a wakeup sent between the check and the sleep can't hang
	// the test. After 100 rounds without a callback this assertion fails instead.
	KT_ASSERT_EQ(lb.calls, 1);
	KT_EXPECT_EQ(lb.error, 0);
	KT_EXPECT_EQ(lb.nseg, 1);
	KT_EXPECT_LE(lb.segs[0].ds_addr, (bus_addr_t)half_limit());
	KT_EXPECT_EQ(busdma_swi_pending, 0);
	KT_EXPECT_EQ(lc.calls, 0);
	// A load that was finished late still needs its pre-write sync before the device's copy holds
	// the data.
	bus_dmamap_sync(t, b, BUS_DMASYNC_PREWRITE);
	KT_EXPECT_EQ(*bus_bytes(lb.segs[0].ds_addr), (uint8_t)0x42);
	bus_dmamap_unload(t, b);
	KT_EXPECT_EQ(bz->free_bpages, bz->total_bpages);
	KT_EXPECT_EQ(bus_dmamap_destroy(t, a), 0);
	KT_EXPECT_EQ(bus_dmamap_destroy(t, b), 0);
	// Teardown runs from user to used: maps before their tag, and the tag before the mutex it
	// refers to.
	KT_EXPECT_EQ(bus_dma_tag_destroy(t), 0);
	contigfree(other, PAGE_SIZE, M_DEVBUF);
	contigfree(buf, MAX_BPAGES * PAGE_SIZE, M_DEVBUF);
	mtx_destroy(&drv);
}
