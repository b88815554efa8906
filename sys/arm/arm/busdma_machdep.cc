// Bus DMA: tags and their inheritance, the map pool, DMA memory, bounce
// zones and pages, loading buffers, mbuf chains and uios into segments, and
// the syncs around a transfer.
//
// The hosted board's data cache and level-2 cache are not simulated: their
// range operations do nothing here, and no uncached window exists, so DMA
// memory and bounce pages keep their cached addresses. Kernel buffers are
// window addresses, whose physical address is the window offset.
#include "machine/bus_dma.h"
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/vm_contig.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"

// Prepares memory for device transfers. A tag holds a device's address limits, a map holds the
// state of one transfer, and a load cuts a buffer into physical segments that it hands to a
// callback or to the caller's array. Pieces the device cannot reach are replaced by bounce pages,
// taken from a zone that tags share, and the sync routine copies between these and the client's
// memory. If pages run short, a plain buffer load waits in a queue until an unload frees some, and
// busdma_swi then repeats it. The expected order is create, load, sync before, transfer, sync
// after, unload, destroy.
struct mtx busdma_mtx;
// Guards the zones' page lists, their free, reserved and active counts, and the waiting and
// callback queues of maps.
struct mtx bounce_lock;
int total_bpages;
// Set when a deferred load is queued for busdma_swi and cleared once the callback queue has been
// emptied.
int busdma_swi_pending;
// Stands in as the parent of tags created without one; it may itself be null, and the tag then has
// no parent.
struct bus_dma_tag *arm_root_dma_tag;

static struct bus_dmamap map_pool[DMAMAP_POOL_SIZE];
static TAILQ_HEAD(, bus_dmamap) dmamap_freelist = TAILQ_HEAD_INITIALIZER(dmamap_freelist);
static STAILQ_HEAD(, bounce_zone) bounce_zone_list;
// Maps whose load lacks bounce pages, in order of arrival. A map uses the same link field for this
// queue and the callback queue, so it can be on only one of them at a time.
static STAILQ_HEAD(, bus_dmamap) bounce_map_waitinglist;
static STAILQ_HEAD(, bus_dmamap) bounce_map_callbacklist;
static int busdma_zonecount;

SYSCTL_NODE(_hw, OID_AUTO, busdma, CTLFLAG_RD, nullptr, "Busdma parameters");
SYSCTL_INT(_hw_busdma, OID_AUTO, total_bpages, CTLFLAG_RD, &total_bpages, 0, "Total bounce pages");

// No address ranges are declared, so tags get a range count of 0 and loads skip the translation
// step.
struct arm32_dma_range *bus_dma_get_range(void) { return nullptr; }
int bus_dma_get_range_nb(void) { return 0; }

// The board has no uncached window for kernel memory: callers keep the
// cached address.
vm_offset_t arm_remap_nocache(void *, vm_size_t) { return 0; }
void arm_unmap_nocache(void *, vm_size_t) {}

// The caches are not simulated (see above).
static inline void dcache_wb_range(vm_offset_t, vm_size_t) {}
static inline void dcache_inv_range(vm_offset_t, vm_size_t) {}
static inline void dcache_wbinv_range(vm_offset_t, vm_size_t) {}
static inline void l2cache_wb_range(vm_offset_t, vm_size_t) {}
static inline void l2cache_inv_range(vm_offset_t, vm_size_t) {}
static inline void l2cache_wbinv_range(vm_offset_t, vm_size_t) {}
static inline void drain_writebuf(void) {}
// The board core's data cache line (the simulated core reports no cache
// geometry, so arm_dcache_align stays 0).
static constexpr u_int dma_line_size = 32;
// Extracts the offset within a cache line; this works because the line size is a power of two.
static constexpr u_int dma_line_mask = dma_line_size - 1;

static void arm_dmamap_freelist_init(void *)
{
	for (int i = 0; i < DMAMAP_POOL_SIZE; i++)
		TAILQ_INSERT_HEAD(&dmamap_freelist, &map_pool[i], freelist);
}
SYSINIT(busdma, SI_SUB_VM, SI_ORDER_ANY, arm_dmamap_freelist_init, nullptr);

static void init_bounce_pages(void *)
{
	// These heads have no static initializer, and inserting at the tail of a merely zeroed list
	// would write through a null pointer, so this has to run before the first zone is made.
	STAILQ_INIT(&bounce_zone_list);
	STAILQ_INIT(&bounce_map_waitinglist);
	STAILQ_INIT(&bounce_map_callbacklist);
	mtx_init(&bounce_lock, "bounce pages lock", nullptr, MTX_DEF);
}
SYSINIT(bpages, SI_SUB_LOCK, SI_ORDER_ANY, init_bounce_pages, nullptr);
MTX_SYSINIT(busdma, &busdma_mtx, "busdma lock", MTX_DEF);

void busdma_lock_mutex(void *arg, int op)
{
	struct mtx *m = static_cast<struct mtx *>(arg);
	switch (op) {
	case BUS_DMA_LOCK:
		mtx_lock(m);
		break;
	case BUS_DMA_UNLOCK:
		mtx_unlock(m);
		break;
	default:
		panic("Unknown operation 0x%x for busdma_lock_mutex!", op);
	}
}

// Tags made without a lock callback get this one: a deferred load on them
// is a driver bug.
static void dflt_lock(void *, int) { printf("DRIVER_ERROR: busdma dflt_lock called\n"); }

// Whether any memory lies in the window (lowaddr, highaddr].
static int _bus_dma_can_bounce(vm_offset_t lowaddr, vm_offset_t highaddr)
{
	// phys_avail holds pairs of start and end, and a zero end closes the list.
	for (int i = 0; i + 1 < (int)nitems(phys_avail) && phys_avail[i + 1] != 0; i += 2) {
		// The window touches a range if the range starts inside it or if lowaddr falls within the
		// range. With memory from 0 to 0x20000000 and lowaddr 0x0fffffff the second test holds;
		// with lowaddr 0xffffffff neither does, and no bouncing is needed.
		if ((lowaddr < phys_avail[i] && phys_avail[i] <= highaddr) ||
		    (lowaddr >= phys_avail[i] && lowaddr <= phys_avail[i + 1]))
			return 1;
	}
	return 0;
}

static inline u_long atop(vm_offset_t x) { return (u_long)(x >> PAGE_SHIFT); }
// Rounds up to the last byte of the page: 0x12345 becomes 0x12fff, and 0xffffffff stays as it is.
static inline bus_addr_t trunc_fff(bus_addr_t a) { return (bus_addr_t)trunc_page(a) + 0xFFF; }

static struct bus_dmamap *dmamap_get(void)
{
	mtx_lock(&busdma_mtx);
	struct bus_dmamap *map = TAILQ_FIRST(&dmamap_freelist);
	if (map != nullptr)
		TAILQ_REMOVE(&dmamap_freelist, map, freelist);
	mtx_unlock(&busdma_mtx);
	if (map != nullptr) {
		// Clearing after the unlock is fine since the map is off the list and belongs to this
		// caller. It also wipes the state of the previous user.
		memset(map, 0, sizeof(*map));
		map->flags = 0;
	} else {
		map = static_cast<struct bus_dmamap *>(malloc(sizeof(*map), M_DEVBUF, M_NOWAIT | M_ZERO));
		// This flag is how dmamap_put tells a heap map from a pool map; it must survive until
		// then, so other code changes only single bits of flags.
		if (map != nullptr)
			map->flags = DMAMAP_ALLOCATED;
	}
	// A zeroed queue head is not a valid empty queue, so it is set up for both kinds of map.
	if (map != nullptr)
		STAILQ_INIT(&map->bpages);
	return map;
}

static void dmamap_put(struct bus_dmamap *map)
{
	if (map->flags & DMAMAP_ALLOCATED) {
		free(map, M_DEVBUF);
		return;
	}
	mtx_lock(&busdma_mtx);
	TAILQ_INSERT_HEAD(&dmamap_freelist, map, freelist);
	mtx_unlock(&busdma_mtx);
}

static int alloc_bounce_zone(bus_dma_tag_t dmat);
static int alloc_bounce_pages(bus_dma_tag_t dmat, int numpages);

int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_size_t boundary, bus_addr_t lowaddr,
    bus_addr_t highaddr, bus_dma_filter_t *filter, void *filterarg, bus_size_t maxsize, int nsegments,
    bus_size_t maxsegsz, int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg, bus_dma_tag_t *dmat)
{
	*dmat = nullptr;
	// Alignments and boundaries are powers of two (the masks below rely on
	// it); an empty segment size would never advance a load, and the
	// segment count sizes a load's array.
	if (alignment == 0 || (alignment & (alignment - 1)) != 0 || (boundary & (boundary - 1)) != 0 ||
	    nsegments <= 0 || maxsegsz == 0)
		return EINVAL;
	if (parent == nullptr)
		parent = arm_root_dma_tag;
	bus_dma_tag_t newtag = static_cast<bus_dma_tag_t>(malloc(sizeof(*newtag), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (newtag == nullptr)
		return ENOMEM;
	newtag->parent = parent;
	newtag->alignment = alignment;
	newtag->boundary = boundary;
	// Limits are widened to the end of their page, so the comparison in run_filter never splits a
	// page.
	newtag->lowaddr = trunc_fff(lowaddr);
	newtag->highaddr = trunc_fff(highaddr);
	newtag->filter = filter;
	newtag->filterarg = filterarg;
	newtag->maxsize = maxsize;
	newtag->nsegments = (u_int)nsegments;
	newtag->maxsegsz = maxsegsz;
	newtag->flags = flags;
	// The creator's own reference; each child tag adds one more to the tag it points to.
	newtag->ref_count = 1;
	newtag->map_count = 0;
	newtag->ranges = bus_dma_get_range();
	newtag->_nranges = bus_dma_get_range_nb();
	if (lockfunc != nullptr) {
		newtag->lockfunc = lockfunc;
		newtag->lockfuncarg = lockfuncarg;
	} else {
		newtag->lockfunc = dflt_lock;
		newtag->lockfuncarg = nullptr;
	}
	if (parent != nullptr) {
		// The excluded window only grows: the lower lowaddr and the higher highaddr win. A parent
		// with lowaddr 0x0fffffff under a child with 0xffffffff leaves 0x0fffffff.
		newtag->lowaddr = MIN(parent->lowaddr, newtag->lowaddr);
		newtag->highaddr = MAX(parent->highaddr, newtag->highaddr);
		// Zero means no boundary and must not win the minimum: 0 and 0x10000 give 0x10000, while
		// 0x1000 and 0x10000 give 0x1000.
		if (newtag->boundary == 0)
			newtag->boundary = parent->boundary;
		else if (parent->boundary != 0)
			newtag->boundary = MIN(parent->boundary, newtag->boundary);
		if (newtag->filter != nullptr || (parent->flags & BUS_DMA_COULD_BOUNCE))
			newtag->flags |= BUS_DMA_COULD_BOUNCE;
		// A tag without a filter of its own takes over the parent's filter and links straight to
		// the grandparent, which shortens the walk in run_filter.
		if (newtag->filter == nullptr) {
			newtag->filter = parent->filter;
			newtag->filterarg = parent->filterarg;
			newtag->parent = parent->parent;
		}
		// The reference goes to the tag this one points to, the one its
		// destruction lets go of.
		if (newtag->parent != nullptr) {
			// The count is a plain integer, so interrupts are held off to keep the update whole.
			uint32_t s = disable_interrupts(I32_bit | F32_bit);
			newtag->parent->ref_count++;
			restore_interrupts(s);
		}
	}
	// Decides whether loads have to look for unreachable pieces at all: either some memory lies in
	// the excluded window or addresses must be aligned.
	if (_bus_dma_can_bounce(newtag->lowaddr, newtag->highaddr) || newtag->alignment > 1)
		newtag->flags |= BUS_DMA_COULD_BOUNCE;

	if ((newtag->flags & BUS_DMA_COULD_BOUNCE) && (flags & BUS_DMA_ALLOCNOW)) {
		int error = alloc_bounce_zone(newtag);
		if (error != 0) {
			// Destroying the half-built tag also returns the reference taken on its parent above.
			bus_dma_tag_destroy(newtag);
			return error;
		}
		struct bounce_zone *bz = newtag->bounce_zone;
		// Pages already in a shared zone count towards the need. With 4 KB pages, a maxsize of
		// 16384 and one page present, three more are requested.
		if ((bus_size_t)bz->total_bpages * PAGE_SIZE < maxsize) {
			int pages = (int)(atop(maxsize) - bz->total_bpages);
			if (alloc_bounce_pages(newtag, pages) < pages) {
				bus_dma_tag_destroy(newtag);
				return ENOMEM;
			}
		}
		// Tells bus_dmamap_create that the first batch of pages is in place, so that a first map
		// does not add another.
		newtag->flags |= BUS_DMA_MIN_ALLOC_COMP;
	} else
		newtag->bounce_zone = nullptr;
	*dmat = newtag;
	return 0;
}

int bus_dma_tag_destroy(bus_dma_tag_t dmat)
{
	if (dmat == nullptr)
		return 0;
	// Maps point back to their tag, so the tag cannot go while one exists.
	if (dmat->map_count != 0)
		return EBUSY;
	// Dropping the last reference frees the tag and then releases its hold on the parent, and so
	// on upwards. A parent destroyed before its child therefore stays in memory until the child
	// goes too.
	while (dmat != nullptr) {
		// Read before the tag may be freed below.
		bus_dma_tag_t parent = dmat->parent;
		uint32_t s = disable_interrupts(I32_bit | F32_bit);
		int left = --dmat->ref_count;
		restore_interrupts(s);
		if (left != 0)
			break;
		free(dmat, M_DEVBUF);
		// The parent loses the reference this tag held.
		dmat = parent;
	}
	return 0;
}

int bus_dmamap_create(bus_dma_tag_t dmat, int, bus_dmamap_t *mapp)
{
	struct bus_dmamap *map = dmamap_get();
	if (map == nullptr)
		return ENOMEM;
	*mapp = map;
	map->dmat = dmat;
	map->allocbuffer = nullptr;
	dmat->map_count++;

	if (dmat->flags & BUS_DMA_COULD_BOUNCE) {
		// The zone is looked up on the first map that needs it, unless the tag was created with
		// BUS_DMA_ALLOCNOW.
		if (dmat->bounce_zone == nullptr) {
			int error = alloc_bounce_zone(dmat);
			if (error != 0) {
				dmat->map_count--;
				dmamap_put(map);
				*mapp = nullptr;
				return error;
			}
		}
		struct bounce_zone *bz = dmat->bounce_zone;
		// Pages are added for the first map of a tag that has none yet, and again for later maps
		// in a zone already in use, until the zone holds MAX_BPAGES.
		if (!(dmat->flags & BUS_DMA_MIN_ALLOC_COMP) || (bz->map_count > 0 && bz->total_bpages < MAX_BPAGES)) {
			int pages = dmat->maxsize < PAGE_SIZE ? 1 : (int)atop(dmat->maxsize);
			// The request is cut to what the zone may still grow by, then raised to at least one
			// page.
			pages = MIN(MAX_BPAGES - bz->total_bpages, pages);
			pages = MAX(pages, 1);
			// A shortage shows at load time, not here.
			if (alloc_bounce_pages(dmat, pages) >= pages && !(dmat->flags & BUS_DMA_MIN_ALLOC_COMP))
				dmat->flags |= BUS_DMA_MIN_ALLOC_COMP;
		}
		// Counted only on this path; bus_dmamap_destroy takes it back if the tag has a zone.
		bz->map_count++;
	}
	return 0;
}

int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map)
{
	// Bounce pages still attached mean the map is loaded; _bus_dmamap_unload has to return them to
	// the zone first.
	if (STAILQ_FIRST(&map->bpages) != nullptr)
		return EBUSY;
	if (dmat->bounce_zone != nullptr)
		dmat->bounce_zone->map_count--;
	dmamap_put(map);
	dmat->map_count--;
	return 0;
}

// Whether DMA memory of the tag can come from malloc: a page or less, not
// needing an alignment malloc cannot promise, and all memory reachable.
static bool dmamem_from_malloc(bus_dma_tag_t dmat)
{
	return dmat->maxsize <= PAGE_SIZE && dmat->alignment < dmat->maxsize &&
	    !_bus_dma_can_bounce(dmat->lowaddr, dmat->highaddr);
}

int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddrp, int flags, bus_dmamap_t *mapp)
{
	struct bus_dmamap *map = dmamap_get();
	if (map == nullptr)
		return ENOMEM;
	map->dmat = dmat;
	dmat->map_count++;
	*mapp = map;
	int mflags = (flags & BUS_DMA_NOWAIT) ? M_NOWAIT : M_WAITOK;
	if (flags & BUS_DMA_ZERO)
		mflags |= M_ZERO;
	void *va;
	// bus_dmamem_free asks the same question to choose the matching release routine, so the answer
	// must depend on nothing but fields of the tag that stay constant.
	if (dmamem_from_malloc(dmat))
		va = malloc(dmat->maxsize, M_DEVBUF, mflags);
	else
		va = contigmalloc(dmat->maxsize, M_DEVBUF, mflags, 0, dmat->lowaddr,
		    dmat->alignment ? dmat->alignment : 1, dmat->boundary);
	if (va == nullptr) {
		dmamap_put(map);
		dmat->map_count--;
		*mapp = nullptr;
		return ENOMEM;
	}
	*vaddrp = va;
	if (flags & BUS_DMA_COHERENT) {
		vm_offset_t off = (vm_offset_t)va & PAGE_MASK;
		// The alias is made for whole pages, so the page-aligned address goes in and the offset is
		// added to the result. arm_remap_nocache returns 0 here, which leaves the caller with the
		// cached address and allocbuffer null.
		vm_offset_t alias = arm_remap_nocache((void *)trunc_page((vm_offset_t)va), off + dmat->maxsize);
		if (alias != 0) {
			map->origbuffer = va;
			map->allocbuffer = (void *)(alias + off);
			*vaddrp = map->allocbuffer;
		}
	}
	return 0;
}

void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map)
{
	// When an alias was handed out, the allocator must be given the original address and not the
	// one the caller holds.
	if (map->allocbuffer != nullptr) {
		KASSERT(map->allocbuffer == vaddr, ("bus_dmamem_free: wrong vaddr"));
		vaddr = map->origbuffer;
		arm_unmap_nocache(map->allocbuffer, dmat->maxsize);
	}
	if (dmamem_from_malloc(dmat))
		free(vaddr, M_DEVBUF);
	else
		contigfree(vaddr, dmat->maxsize, M_DEVBUF);
	dmat->map_count--;
	dmamap_put(map);
}

struct sysctl_ctx_list *busdma_sysctl_tree(struct bounce_zone *bz) { return &bz->sysctl_tree; }
struct sysctl_oid *busdma_sysctl_tree_top(struct bounce_zone *bz) { return bz->sysctl_tree_top; }

static int alloc_bounce_zone(bus_dma_tag_t dmat)
{
	struct bounce_zone *bz;
	STAILQ_FOREACH(bz, &bounce_zone_list, links) {
		// A zone can be shared if it is at least as strict: its alignment is no smaller and its
		// lowaddr no higher than the tag's. A zone with lowaddr 0x0fffffff also serves a tag with
		// lowaddr 0xffffffff, but not the other way round.
		if (dmat->alignment <= bz->alignment && dmat->lowaddr >= bz->lowaddr) {
			dmat->bounce_zone = bz;
			return 0;
		}
	}
	bz = static_cast<struct bounce_zone *>(malloc(sizeof(*bz), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (bz == nullptr)
		return ENOMEM;
	STAILQ_INIT(&bz->bounce_page_list);
	bz->lowaddr = dmat->lowaddr;
	// Raised to a page at least, so that tags with smaller alignments can share the zone.
	bz->alignment = MAX(dmat->alignment, (bus_size_t)PAGE_SIZE);
	snprintf(bz->zoneid, sizeof(bz->zoneid), "zone%d", busdma_zonecount);
	busdma_zonecount++;
	snprintf(bz->lowaddrid, sizeof(bz->lowaddrid), "%#jx", (uintmax_t)bz->lowaddr);
	// A zone stays on the list from here on; destroying the tag that caused it does not remove it.
	STAILQ_INSERT_TAIL(&bounce_zone_list, bz, links);
	dmat->bounce_zone = bz;

	sysctl_ctx_init(&bz->sysctl_tree);
	bz->sysctl_tree_top = SYSCTL_ADD_NODE(&bz->sysctl_tree, SYSCTL_STATIC_CHILDREN(_hw_busdma), OID_AUTO,
	    bz->zoneid, CTLFLAG_RD, nullptr, "");
	if (bz->sysctl_tree_top == nullptr) {
		sysctl_ctx_free(&bz->sysctl_tree);
		return 0;    // the zone works without its node
	}
	struct sysctl_oid_list *kids = SYSCTL_CHILDREN(bz->sysctl_tree_top);
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "total_bpages", CTLFLAG_RD, &bz->total_bpages, 0,
	    "Total bounce pages");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "free_bpages", CTLFLAG_RD, &bz->free_bpages, 0,
	    "Free bounce pages");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "reserved_bpages", CTLFLAG_RD, &bz->reserved_bpages, 0,
	    "Reserved bounce pages");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "active_bpages", CTLFLAG_RD, &bz->active_bpages, 0,
	    "Active bounce pages");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "total_bounced", CTLFLAG_RD, &bz->total_bounced, 0,
	    "Total bounce requests");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "total_deferred", CTLFLAG_RD, &bz->total_deferred, 0,
	    "Total bounce requests that were deferred");
	SYSCTL_ADD_STRING(&bz->sysctl_tree, kids, OID_AUTO, "lowaddr", CTLFLAG_RD, bz->lowaddrid, 0, "");
	SYSCTL_ADD_INT(&bz->sysctl_tree, kids, OID_AUTO, "alignment", CTLFLAG_RD, &bz->alignment, 0, "");
	return 0;
}

static int alloc_bounce_pages(bus_dma_tag_t dmat, int numpages)
{
	struct bounce_zone *bz = dmat->bounce_zone;
	int count = 0;
	// Stops at the first allocation that fails and reports how many pages were added. Those
	// already added stay in the zone, and the caller compares the count with its request.
	while (numpages > 0) {
		struct bounce_page *bpage =
		    static_cast<struct bounce_page *>(malloc(sizeof(*bpage), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (bpage == nullptr)
			break;
		// Taken below the zone's lowaddr and on a page boundary, since the low bits of both
		// addresses are later used for the client's page offset.
		bpage->vaddr = (vm_offset_t)contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0ul, bz->lowaddr, PAGE_SIZE, 0);
		if (bpage->vaddr == 0) {
			free(bpage, M_DEVBUF);
			break;
		}
		bpage->busaddr = pmap_kextract(bpage->vaddr);
		bpage->vaddr_nocache = arm_remap_nocache((void *)bpage->vaddr, PAGE_SIZE);
		// Held only for the list and the counters, not across the allocations.
		mtx_lock(&bounce_lock);
		STAILQ_INSERT_TAIL(&bz->bounce_page_list, bpage, links);
		total_bpages++;
		bz->total_bpages++;
		bz->free_bpages++;
		mtx_unlock(&bounce_lock);
		count++;
		numpages--;
	}
	return count;
}

// ---- loading

// Whether the device cannot reach p: the tag or one of its parents
// excludes it or needs an alignment it lacks, and no filter lets it pass.
static int run_filter(bus_dma_tag_t dmat, bus_addr_t paddr)
{
	do {
		// An address above lowaddr and up to highaddr, or one with low bits set under the
		// alignment, is a candidate: with alignment 4, 0x1002 is. A filter that returns 0 clears
		// it for this tag, and the walk goes on to the parent.
		if (((paddr > dmat->lowaddr && paddr <= dmat->highaddr) || (paddr & (dmat->alignment - 1)) != 0) &&
		    (dmat->filter == nullptr || dmat->filter(dmat->filterarg, paddr) != 0))
			return 1;
		dmat = dmat->parent;
	} while (dmat != nullptr);
	return 0;
}

// Pages still missing; without commit nothing changes unless the whole
// need can be met.
static int reserve_bounce_pages(bus_dma_tag_t dmat, struct bus_dmamap *map, int commit)
{
	mtx_assert(&bounce_lock, MA_OWNED);
	struct bounce_zone *bz = dmat->bounce_zone;
	// With 5 pages needed, none reserved and 3 free, a call without commit returns 2 and takes
	// nothing; with commit it takes the 3 and also returns 2.
	int pages = MIN(bz->free_bpages, map->pagesneeded - map->pagesreserved);
	if (commit == 0 && map->pagesneeded > map->pagesreserved + pages)
		return map->pagesneeded - (map->pagesreserved + pages);
	bz->free_bpages -= pages;
	bz->reserved_bpages += pages;
	map->pagesreserved += pages;
	return map->pagesneeded - map->pagesreserved;
}

static bus_addr_t add_bounce_page(bus_dma_tag_t dmat, struct bus_dmamap *map, vm_offset_t vaddr, bus_size_t size)
{
	struct bounce_zone *bz = dmat->bounce_zone;
	// Both counts were set by _bus_dmamap_count_pages earlier in the same load; a zero here means
	// counting and loading disagreed.
	if (map->pagesneeded == 0 || map->pagesreserved == 0)
		panic("add_bounce_page: map doesn't need any pages");
	map->pagesneeded--;
	map->pagesreserved--;
	mtx_lock(&bounce_lock);
	struct bounce_page *bpage = STAILQ_FIRST(&bz->bounce_page_list);
	if (bpage == nullptr)
		panic("add_bounce_page: free page list is empty");
	STAILQ_REMOVE_HEAD(&bz->bounce_page_list, links);
	// The page left free_bpages when it was reserved, so only the reserved and active counts
	// change here.
	bz->reserved_bpages--;
	bz->active_bpages++;
	mtx_unlock(&bounce_lock);
	// The bounce page takes on the client's page offset: a page at 0xc1000000 for data at
	// 0xc0345678 becomes 0xc1000678. That keeps the alignment within the page, and unloading masks
	// the offset off again.
	bpage->vaddr |= vaddr & PAGE_MASK;
	bpage->busaddr |= vaddr & PAGE_MASK;
	bpage->datavaddr = vaddr;
	bpage->datacount = size;
	STAILQ_INSERT_TAIL(&map->bpages, bpage, links);
	return bpage->busaddr;
}

// Where a load's bytes are: kernel memory (window addresses), or a user
// space whose pages the load translates, for the device's direction.
struct dma_space {
	// Selects how addresses are resolved; prot is used only with a user space.
	const struct vmspace *vm;    // null: the kernel
	int prot;
};

// The window address of va's byte, 0 when nothing backs it.
static vm_offset_t dma_space_kva(const struct dma_space &sp, vm_offset_t va)
{
	// Kernel addresses are returned unchanged once a physical page is known to lie behind them.
	if (sp.vm == nullptr)
		return pmap_kextract(va) != 0 ? va : 0;
	void *p = pmap_user_translate(sp.vm, (uvaddr_t)va, sp.prot);
	return (vm_offset_t)p;
}

// The size of the segment piece starting at physical address curaddr with
// len bytes left: within its page, the tag's segment size and boundary.
static bus_size_t dma_piece(bus_dma_tag_t dmat, bus_addr_t curaddr, bus_size_t len)
{
	// Physical pages need not be adjacent, so a piece never crosses a page end.
	bus_size_t sgsize = PAGE_SIZE - (curaddr & PAGE_MASK);
	if (sgsize > dmat->maxsegsz)
		sgsize = dmat->maxsegsz;
	if (len < sgsize)
		sgsize = len;
	if (dmat->boundary > 0) {
		// The next boundary above curaddr. With boundary 0x400, curaddr 0x1300 and 0x800 bytes
		// left, it is 0x1400, so the piece shrinks to 0x100 bytes if the segment size allows that
		// much.
		bus_addr_t baddr = (curaddr + dmat->boundary) & ~(dmat->boundary - 1);
		if (sgsize > baddr - curaddr)
			sgsize = baddr - curaddr;
	}
	return sgsize;
}

// Counts the pieces that will bounce by the same cut the load makes, so
// that every piece the load bounces has its page reserved.
static int _bus_dmamap_count_pages(bus_dma_tag_t dmat, struct bus_dmamap *map, const struct dma_space &sp,
    vm_offset_t va, bus_size_t len, int flags)
{
	// A nonzero count means a deferred load is being repeated by busdma_swi. Its pages were
	// counted and reserved before, so counting again would ask for them twice.
	if (map->pagesneeded == 0) {
		while (len > 0) {
			vm_offset_t k = dma_space_kva(sp, va);
			if (k == 0)
				return EFAULT;
			bus_addr_t curaddr = pmap_kextract(k);
			bus_size_t sgsize = dma_piece(dmat, curaddr, len);
			if (run_filter(dmat, curaddr) != 0)
				map->pagesneeded++;
			va += sgsize;
			len -= sgsize;
		}
	}
	if (map->pagesneeded != 0) {
		mtx_lock(&bounce_lock);
		if (flags & BUS_DMA_NOWAIT) {
			// Without permission to wait it is all or nothing.
			if (reserve_bounce_pages(dmat, map, 0) != 0) {
				// Nothing held: the next try counts afresh.
				map->pagesneeded = map->pagesreserved;
				mtx_unlock(&bounce_lock);
				return ENOMEM;
			}
		} else if (reserve_bounce_pages(dmat, map, 1) != 0) {
			// The map keeps the pages it could get and waits for the rest. _bus_dmamap_unload
			// completes the reservation when pages come back.
			STAILQ_INSERT_TAIL(&bounce_map_waitinglist, map, links);
			mtx_unlock(&bounce_lock);
			return EINPROGRESS;
		}
		mtx_unlock(&bounce_lock);
	}
	return 0;
}

// Appends [va, va + len) of the space to segs; *segp is the current segment
// (-1 before the first), *lastaddrp where it ends.
static int bus_dmamap_load_buffer(bus_dma_tag_t dmat, bus_dma_segment_t *segs, struct bus_dmamap *map,
    const struct dma_space &sp, vm_offset_t va, bus_size_t buflen, int flags, bus_addr_t *lastaddrp, int *segp)
{
	// Reserving up front means the loop below does not run out of bounce pages halfway through a
	// buffer.
	if ((dmat->flags & BUS_DMA_COULD_BOUNCE) != 0) {
		int error = _bus_dmamap_count_pages(dmat, map, sp, va, buflen, flags);
		if (error != 0)
			return error;
	}
	bus_addr_t lastaddr = *lastaddrp;
	// Keeps the part of an address that names its boundary block; the value is only used when a
	// boundary is set.
	bus_size_t bmask = ~(dmat->boundary - 1);
	int seg = *segp;
	vm_offset_t vaddr = va;
	while (buflen > 0) {
		vm_offset_t k = dma_space_kva(sp, vaddr);
		if (k == 0)
			return EFAULT;
		// Window pages are cacheable; user pages always are.
		map->flags &= ~DMAMAP_COHERENT;
		bus_addr_t curaddr = pmap_kextract(k);
		bus_size_t sgsize = dma_piece(dmat, curaddr, buflen);
		// The test on pagesneeded skips the filter once all counted pieces have been replaced.
		if ((dmat->flags & BUS_DMA_COULD_BOUNCE) && map->pagesneeded != 0 && run_filter(dmat, curaddr))
			curaddr = add_bounce_page(dmat, map, k, sgsize);
		// Translates to the bus's view of memory when ranges are declared, and fails if no range
		// contains the address.
		if (dmat->_nranges != 0) {
			struct arm32_dma_range *dr = nullptr;
			for (int i = 0; i < dmat->_nranges; i++) {
				struct arm32_dma_range *r = &dmat->ranges[i];
				if (curaddr >= r->dr_sysbase && round_page(curaddr) <= r->dr_sysbase + r->dr_len) {
					dr = r;
					break;
				}
			}
			if (dr == nullptr)
				return EINVAL;
			curaddr = curaddr - dr->dr_sysbase + dr->dr_busbase;
		}
		// A piece extends the current segment if it follows on physically, the sum fits maxsegsz
		// and both lie in the same boundary block. Pieces of 0x100 bytes at 0x1f00 and 0x200 at
		// 0x2000 thus make one segment of 0x300.
		if (seg >= 0 && curaddr == lastaddr && segs[seg].ds_len + sgsize <= dmat->maxsegsz &&
		    (dmat->boundary == 0 || (segs[seg].ds_addr & bmask) == (curaddr & bmask)))
			segs[seg].ds_len += sgsize;
		else {
			// Out of segments: leaving the loop with bytes left over is what turns into EFBIG at
			// the end.
			if (++seg >= (int)dmat->nsegments)
				break;
			segs[seg].ds_addr = curaddr;
			segs[seg].ds_len = sgsize;
		}
		// Counts only bytes that found a segment; the sync routine uses this as the length of a
		// plain buffer.
		map->len += (int)sgsize;
		lastaddr = curaddr + sgsize;
		vaddr += sgsize;
		buflen -= sgsize;
	}
	*segp = seg;
	*lastaddrp = lastaddr;
	return buflen != 0 ? EFBIG : 0;
}

// A load's segment array: on the stack for the common sizes.
struct seg_array {
	bus_dma_segment_t local[64];
	bus_dma_segment_t *segs = local;
	explicit seg_array(u_int n)
	{
		// segs is null if the allocation fails, so users test it before loading.
		if (n > nitems(local))
			segs = static_cast<bus_dma_segment_t *>(malloc(n * sizeof(*segs), M_DEVBUF, M_NOWAIT));
	}
	~seg_array()
	{
		// Runs when the load routine returns, after its callback; a callback that needs the
		// segments later has to copy them.
		if (segs != local && segs != nullptr)
			free(segs, M_DEVBUF);
	}
};

int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
    bus_dmamap_callback_t *callback, void *callback_arg, int flags)
{
	// The arguments are kept in the map because busdma_swi repeats a deferred load from them.
	map->flags &= ~DMAMAP_TYPE_MASK;
	map->flags |= DMAMAP_LINEAR | DMAMAP_COHERENT;
	map->buffer = buf;
	map->buflen = buflen;
	map->len = 0;
	map->callback = callback;
	map->callback_arg = callback_arg;
	seg_array sa(dmat->nsegments);
	if (sa.segs == nullptr) {
		callback(callback_arg, nullptr, 0, ENOMEM);
		return ENOMEM;
	}
	bus_addr_t lastaddr = 0;
	// The index of the last segment, so -1 is none and the count is one more.
	int nsegs = -1;
	dma_space sp{nullptr, 0};
	int error = bus_dmamap_load_buffer(dmat, sa.segs, map, sp, (vm_offset_t)buf, buflen, flags, &lastaddr, &nsegs);
	// The callback has not run yet; it will when busdma_swi repeats the load. The buffer must stay
	// valid until then.
	if (error == EINPROGRESS)
		return error;
	if (error != 0)
		callback(callback_arg, nullptr, 0, error);
	else
		callback(callback_arg, sa.segs, nsegs + 1, 0);
	return error;
}

// Mbuf chains and uios are loaded at once or not at all: a deferred load
// is replayed as a plain buffer, which they are not.
static int load_mbuf_segs(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs,
    int *nsegs, int flags)
{
	map->flags &= ~DMAMAP_TYPE_MASK;
	map->flags |= DMAMAP_MBUF | DMAMAP_COHERENT;
	map->buffer = m0;
	map->len = 0;
	*nsegs = -1;
	// The total length comes from the packet header, so a chain without one is refused, as is a
	// packet larger than the tag allows.
	if (!(m0->m_flags & M_PKTHDR) || m0->m_pkthdr.len < 0 || (bus_size_t)m0->m_pkthdr.len > dmat->maxsize)
		return EINVAL;
	bus_addr_t lastaddr = 0;
	dma_space sp{nullptr, 0};
	int error = 0;
	for (struct mbuf *m = m0; m != nullptr && error == 0; m = m->m_next) {
		// Empty mbufs add no segment and are skipped.
		if (m->m_len <= 0)
			continue;
		// The last address and index carry over from one mbuf to the next, so data that continues
		// physically can share a segment.
		error = bus_dmamap_load_buffer(dmat, segs, map, sp, (vm_offset_t)mtod(m, char *), (bus_size_t)m->m_len,
		    flags | BUS_DMA_NOWAIT, &lastaddr, nsegs);
	}
	return error;
}

int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dmamap_callback2_t *callback,
    void *callback_arg, int flags)
{
	seg_array sa(dmat->nsegments);
	int nsegs = -1;
	int error = sa.segs == nullptr ? ENOMEM : load_mbuf_segs(dmat, map, m0, sa.segs, &nsegs, flags);
	if (error != 0)
		callback(callback_arg, sa.segs, 0, 0, error);
	else
		callback(callback_arg, sa.segs, nsegs + 1, (bus_size_t)m0->m_pkthdr.len, 0);
	return error;
}

int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs,
    int *nsegs, int flags)
{
	int error = load_mbuf_segs(dmat, map, m0, segs, nsegs, flags | BUS_DMA_NOWAIT);
	// Turns the last index into a count; a load that failed before its first segment yields 0.
	++*nsegs;
	return error;
}

int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map, struct uio *uio, bus_dmamap_callback2_t *callback,
    void *callback_arg, int flags)
{
	map->flags &= ~DMAMAP_TYPE_MASK;
	map->flags |= DMAMAP_UIO | DMAMAP_COHERENT;
	map->buffer = uio;
	map->len = 0;
	dma_space sp{nullptr, 0};
	int error = 0;
	if (uio->uio_segflg == UIO_USERSPACE) {
		if (uio->uio_td == nullptr || uio->uio_td->td_proc == nullptr)
			error = EINVAL;
		else
			// The device writes the caller's memory when the data goes
			// to the caller.
			sp = {vmspace_of(uio->uio_td->td_proc), uio->uio_rw == UIO_READ ? VM_PROT_WRITE : VM_PROT_READ};
	}
	seg_array sa(dmat->nsegments);
	if (sa.segs == nullptr)
		error = ENOMEM;
	bus_addr_t lastaddr = 0;
	int nsegs = -1;
	int32_t resid = uio->uio_resid;
	for (int i = 0; error == 0 && i < uio->uio_iovcnt && resid > 0; i++) {
		// The last vector is cut to the bytes still wanted: with 100 bytes remaining and vectors
		// of 64 and 64, the second gives 36.
		bus_size_t minlen = MIN((bus_size_t)resid, uio->uio_iov[i].iov_len);
		if (minlen == 0)
			continue;
		error = bus_dmamap_load_buffer(dmat, sa.segs, map, sp, (vm_offset_t)uio->uio_iov[i].iov_base, minlen,
		    flags | BUS_DMA_NOWAIT, &lastaddr, &nsegs);
		// Only the local copy goes down. uio_resid keeps the full length, which is reported to the
		// callback and read again by the sync.
		resid -= (int32_t)minlen;
	}
	if (error != 0)
		callback(callback_arg, sa.segs, 0, 0, error);
	else
		callback(callback_arg, sa.segs, nsegs + 1, (bus_size_t)uio->uio_resid, 0);
	return error;
}

void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map)
{
	// With the type cleared, a later sync finds nothing to maintain for this map.
	map->flags &= ~DMAMAP_TYPE_MASK;
	struct bounce_zone *bz = dmat->bounce_zone;
	// Without a zone the tag has never handed out bounce pages, so there is nothing to return.
	if (bz == nullptr)
		return;
	struct bounce_page *bpage;
	mtx_lock(&bounce_lock);
	while ((bpage = STAILQ_FIRST(&map->bpages)) != nullptr) {
		STAILQ_REMOVE_HEAD(&map->bpages, links);
		bpage->datavaddr = 0;
		bpage->datacount = 0;
		// Removes the client's page offset that add_bounce_page put in, so the page goes back with
		// aligned addresses.
		bpage->vaddr &= ~(vm_offset_t)PAGE_MASK;
		bpage->busaddr &= ~(bus_addr_t)PAGE_MASK;
		STAILQ_INSERT_HEAD(&bz->bounce_page_list, bpage, links);
		bz->free_bpages++;
		bz->active_bpages--;
	}
	// A load still waiting for pages is given up with the map.
	struct bus_dmamap *q;
	STAILQ_FOREACH(q, &bounce_map_waitinglist, links) {
		if (q == map) {
			STAILQ_REMOVE(&bounce_map_waitinglist, map, bus_dmamap, links);
			break;
		}
	}
	// Pages reserved for a load that stopped early go back too.
	bz->reserved_bpages -= map->pagesreserved;
	bz->free_bpages += map->pagesreserved;
	map->pagesreserved = 0;
	// A zero count makes the next load of this map count its pages from the start.
	map->pagesneeded = 0;
	struct bus_dmamap *w;
	// Waiters are served in order, and the first that still lacks pages stops the loop while
	// keeping what it got. This prevents smaller loads further back from overtaking it.
	while ((w = STAILQ_FIRST(&bounce_map_waitinglist)) != nullptr) {
		if (reserve_bounce_pages(w->dmat, w, 1) != 0)
			break;
		// Off one queue before going onto the other, as both use the same link field.
		STAILQ_REMOVE_HEAD(&bounce_map_waitinglist, links);
		STAILQ_INSERT_TAIL(&bounce_map_callbacklist, w, links);
		busdma_swi_pending = 1;
		w->dmat->bounce_zone->total_deferred++;
		swi_sched(vm_ih, 0);
	}
	mtx_unlock(&bounce_lock);
}

void busdma_swi(void)
{
	mtx_lock(&bounce_lock);
	struct bus_dmamap *map;
	while ((map = STAILQ_FIRST(&bounce_map_callbacklist)) != nullptr) {
		STAILQ_REMOVE_HEAD(&bounce_map_callbacklist, links);
		// Released because the load takes this lock itself and also runs the driver's callback.
		mtx_unlock(&bounce_lock);
		bus_dma_tag_t dmat = map->dmat;
		// The callback of a deferred load does not run in the driver's own call, so the tag's lock
		// routine brackets it.
		dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_LOCK);
		// The pages are reserved already, so this pass goes through to the callback without
		// queueing again for them.
		bus_dmamap_load(dmat, map, map->buffer, map->buflen, map->callback, map->callback_arg, BUS_DMA_WAITOK);
		dmat->lockfunc(dmat->lockfuncarg, BUS_DMA_UNLOCK);
		mtx_lock(&bounce_lock);
	}
	busdma_swi_pending = 0;
	mtx_unlock(&bounce_lock);
}

// ---- synchronisation

static void bus_dmamap_sync_buf(vm_offset_t buf, vm_size_t len, int op)
{
	// The device will only read memory, so writing dirty lines back is enough and they may stay
	// cached.
	if ((op & BUS_DMASYNC_PREWRITE) && !(op & BUS_DMASYNC_PREREAD)) {
		dcache_wb_range(buf, len);
		l2cache_wb_range(buf, len);
	}
	if (op & BUS_DMASYNC_PREREAD) {
		// Discarding lines outright is possible only when the buffer consists of whole lines.
		// Otherwise the neighbours' unsaved bytes in the first or last line would be lost, so the
		// lines are written back first.
		if ((op & BUS_DMASYNC_PREWRITE) || (buf & dma_line_mask) != 0 ||
		    (len & dma_line_mask) != 0) {
			dcache_wbinv_range(buf, len);
			l2cache_wbinv_range(buf, len);
		} else {
			dcache_inv_range(buf, len);
			l2cache_inv_range(buf, len);
		}
	}
	if (op & BUS_DMASYNC_POSTREAD) {
		// The invalidation covers whole lines: what shares the first and
		// last line with the buffer is kept across it.
		uint32_t head[(dma_line_size + 4) / 4], tail[(dma_line_size + 4) / 4];
		// For a buffer at 0xc0001010 of 0x28 bytes, the line starts at 0xc0001000 and 16 bytes in
		// front are saved; the end 0xc0001038 leaves 8 bytes behind to save. Both amounts are
		// below one line and fit the arrays.
		vm_offset_t head_start = buf & ~(vm_offset_t)dma_line_mask;
		size_t head_len = buf - head_start;
		vm_offset_t end = buf + len;
		size_t tail_len = (end & dma_line_mask) != 0 ? dma_line_size - (end & dma_line_mask) : 0;
		if (head_len != 0)
			memcpy(head, (void *)head_start, head_len);
		if (tail_len != 0)
			memcpy(tail, (void *)end, tail_len);
		dcache_inv_range(buf, len);
		l2cache_inv_range(buf, len);
		if (head_len != 0)
			memcpy((void *)head_start, head, head_len);
		if (tail_len != 0)
			memcpy((void *)end, tail, tail_len);
	}
}

// Whether [buf, buf + len) lies inside the client bytes of one bounce page.
static bool bounced_whole(bus_dmamap_t map, vm_offset_t buf, vm_size_t len)
{
	struct bounce_page *bp;
	STAILQ_FOREACH(bp, &map->bpages, links) {
		// The device used the bounce page and not this memory, so its cache lines need no care. A
		// range spread over two bounce pages gives false and is maintained anyway.
		if (buf >= bp->datavaddr && buf + len <= bp->datavaddr + bp->datacount)
			return true;
	}
	return false;
}

void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map, int op)
{
	// After a device has only read memory there is nothing to copy or invalidate.
	if (op == BUS_DMASYNC_POSTWRITE)
		return;
	struct bounce_page *bpage;
	STAILQ_FOREACH(bpage, &map->bpages, links) {
		// Client data must be in the bounce page before the device reads it, so the copy comes
		// first and the write-back of the page after it.
		if (op & BUS_DMASYNC_PREWRITE) {
			// The alias has no page offset, so it is taken from vaddr. As arm_remap_nocache
			// returns 0 here, pages go through the cached branch.
			if (bpage->vaddr_nocache != 0)
				bcopy((void *)bpage->datavaddr, (void *)(bpage->vaddr_nocache | (bpage->vaddr & PAGE_MASK)),
				    bpage->datacount);
			else {
				bcopy((void *)bpage->datavaddr, (void *)bpage->vaddr, bpage->datacount);
				dcache_wb_range(bpage->vaddr, bpage->datacount);
				l2cache_wb_range(bpage->vaddr, bpage->datacount);
			}
			dmat->bounce_zone->total_bounced++;
		}
		if (op & BUS_DMASYNC_POSTREAD) {
			if (bpage->vaddr_nocache == 0) {
				// The stale lines must go before the copy, or the client would get old cache
				// contents and not what the device wrote.
				dcache_inv_range(bpage->vaddr, bpage->datacount);
				l2cache_inv_range(bpage->vaddr, bpage->datacount);
				bcopy((void *)bpage->vaddr, (void *)bpage->datavaddr, bpage->datacount);
			} else
				bcopy((void *)(bpage->vaddr_nocache | (bpage->vaddr & PAGE_MASK)), (void *)bpage->datavaddr,
				    bpage->datacount);
			dmat->bounce_zone->total_bounced++;
		}
	}
	// Bounce copies are done by now; only cache work is left out. Loading any byte clears this
	// flag, so it remains set only on a map that loaded nothing.
	if (map->flags & DMAMAP_COHERENT)
		return;
	switch (map->flags & DMAMAP_TYPE_MASK) {
	case DMAMAP_LINEAR:
		// Uses the length actually placed in segments, not the length requested.
		if (!bounced_whole(map, (vm_offset_t)map->buffer, map->len))
			bus_dmamap_sync_buf((vm_offset_t)map->buffer, map->len, op);
		break;
	case DMAMAP_MBUF:
		// The chain is walked again at sync time, so it must not be changed or freed between load
		// and unload.
		for (struct mbuf *m = static_cast<struct mbuf *>(map->buffer); m != nullptr; m = m->m_next)
			if (m->m_len > 0 && !bounced_whole(map, (vm_offset_t)mtod(m, char *), m->m_len))
				bus_dmamap_sync_buf((vm_offset_t)mtod(m, char *), m->m_len, op);
		break;
	case DMAMAP_UIO: {
		struct uio *uio = static_cast<struct uio *>(map->buffer);
		// User memory is reached page by page through its translation;
		// the caches this would maintain are not simulated.
		if (uio->uio_segflg != UIO_SYSSPACE)
			break;
		int32_t resid = uio->uio_resid;
		for (int i = 0; i < uio->uio_iovcnt && resid > 0; i++) {
			// Cuts the vectors as bus_dmamap_load_uio did; this covers the same bytes only while
			// uio_resid and the vectors are unchanged since the load.
			vm_size_t minlen = MIN((vm_size_t)resid, uio->uio_iov[i].iov_len);
			if (minlen != 0 && !bounced_whole(map, (vm_offset_t)uio->uio_iov[i].iov_base, minlen))
				bus_dmamap_sync_buf((vm_offset_t)uio->uio_iov[i].iov_base, minlen, op);
			resid -= (int32_t)minlen;
		}
		break;
	}
	default:
		break;
	}
	drain_writebuf();
}
