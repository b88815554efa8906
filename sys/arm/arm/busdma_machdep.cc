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

struct mtx busdma_mtx;
struct mtx bounce_lock;
int total_bpages;
int busdma_swi_pending;
struct bus_dma_tag *arm_root_dma_tag;

static struct bus_dmamap map_pool[DMAMAP_POOL_SIZE];
static TAILQ_HEAD(, bus_dmamap) dmamap_freelist = TAILQ_HEAD_INITIALIZER(dmamap_freelist);
static STAILQ_HEAD(, bounce_zone) bounce_zone_list;
static STAILQ_HEAD(, bus_dmamap) bounce_map_waitinglist;
static STAILQ_HEAD(, bus_dmamap) bounce_map_callbacklist;
static int busdma_zonecount;

SYSCTL_NODE(_hw, OID_AUTO, busdma, CTLFLAG_RD, nullptr, "Busdma parameters");
SYSCTL_INT(_hw_busdma, OID_AUTO, total_bpages, CTLFLAG_RD, &total_bpages, 0, "Total bounce pages");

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
static constexpr u_int arm_dcache_align = 32;
static constexpr u_int arm_dcache_align_mask = arm_dcache_align - 1;

static void arm_dmamap_freelist_init(void *)
{
	for (int i = 0; i < DMAMAP_POOL_SIZE; i++)
		TAILQ_INSERT_HEAD(&dmamap_freelist, &map_pool[i], freelist);
}
SYSINIT(busdma, SI_SUB_VM, SI_ORDER_ANY, arm_dmamap_freelist_init, nullptr);

static void init_bounce_pages(void *)
{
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
	for (int i = 0; i + 1 < (int)nitems(phys_avail) && phys_avail[i + 1] != 0; i += 2) {
		if ((lowaddr < phys_avail[i] && phys_avail[i] <= highaddr) ||
		    (lowaddr >= phys_avail[i] && lowaddr <= phys_avail[i + 1]))
			return 1;
	}
	return 0;
}

static inline u_long atop(vm_offset_t x) { return (u_long)(x >> PAGE_SHIFT); }
static inline bus_addr_t trunc_fff(bus_addr_t a) { return (bus_addr_t)trunc_page(a) + 0xFFF; }

static struct bus_dmamap *dmamap_get(void)
{
	mtx_lock(&busdma_mtx);
	struct bus_dmamap *map = TAILQ_FIRST(&dmamap_freelist);
	if (map != nullptr)
		TAILQ_REMOVE(&dmamap_freelist, map, freelist);
	mtx_unlock(&busdma_mtx);
	if (map != nullptr) {
		memset(map, 0, sizeof(*map));
		map->flags = 0;
	} else {
		map = static_cast<struct bus_dmamap *>(malloc(sizeof(*map), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (map != nullptr)
			map->flags = DMAMAP_ALLOCATED;
	}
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
	newtag->lowaddr = trunc_fff(lowaddr);
	newtag->highaddr = trunc_fff(highaddr);
	newtag->filter = filter;
	newtag->filterarg = filterarg;
	newtag->maxsize = maxsize;
	newtag->nsegments = (u_int)nsegments;
	newtag->maxsegsz = maxsegsz;
	newtag->flags = flags;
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
		newtag->lowaddr = MIN(parent->lowaddr, newtag->lowaddr);
		newtag->highaddr = MAX(parent->highaddr, newtag->highaddr);
		if (newtag->boundary == 0)
			newtag->boundary = parent->boundary;
		else if (parent->boundary != 0)
			newtag->boundary = MIN(parent->boundary, newtag->boundary);
		if (newtag->filter != nullptr || (parent->flags & BUS_DMA_COULD_BOUNCE))
			newtag->flags |= BUS_DMA_COULD_BOUNCE;
		if (newtag->filter == nullptr) {
			newtag->filter = parent->filter;
			newtag->filterarg = parent->filterarg;
			newtag->parent = parent->parent;
		}
		// The reference goes to the tag this one points to, the one its
		// destruction lets go of.
		if (newtag->parent != nullptr) {
			uint32_t s = disable_interrupts(I32_bit | F32_bit);
			newtag->parent->ref_count++;
			restore_interrupts(s);
		}
	}
	if (_bus_dma_can_bounce(newtag->lowaddr, newtag->highaddr) || newtag->alignment > 1)
		newtag->flags |= BUS_DMA_COULD_BOUNCE;

	if ((newtag->flags & BUS_DMA_COULD_BOUNCE) && (flags & BUS_DMA_ALLOCNOW)) {
		int error = alloc_bounce_zone(newtag);
		if (error != 0) {
			bus_dma_tag_destroy(newtag);
			return error;
		}
		struct bounce_zone *bz = newtag->bounce_zone;
		if ((bus_size_t)bz->total_bpages * PAGE_SIZE < maxsize) {
			int pages = (int)(atop(maxsize) - bz->total_bpages);
			if (alloc_bounce_pages(newtag, pages) < pages) {
				bus_dma_tag_destroy(newtag);
				return ENOMEM;
			}
		}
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
	if (dmat->map_count != 0)
		return EBUSY;
	while (dmat != nullptr) {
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
		if (!(dmat->flags & BUS_DMA_MIN_ALLOC_COMP) || (bz->map_count > 0 && bz->total_bpages < MAX_BPAGES)) {
			int pages = dmat->maxsize < PAGE_SIZE ? 1 : (int)atop(dmat->maxsize);
			pages = MIN(MAX_BPAGES - bz->total_bpages, pages);
			pages = MAX(pages, 1);
			// A shortage shows at load time, not here.
			if (alloc_bounce_pages(dmat, pages) >= pages && !(dmat->flags & BUS_DMA_MIN_ALLOC_COMP))
				dmat->flags |= BUS_DMA_MIN_ALLOC_COMP;
		}
		bz->map_count++;
	}
	return 0;
}

int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map)
{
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
	bz->alignment = MAX(dmat->alignment, (bus_size_t)PAGE_SIZE);
	snprintf(bz->zoneid, sizeof(bz->zoneid), "zone%d", busdma_zonecount);
	busdma_zonecount++;
	snprintf(bz->lowaddrid, sizeof(bz->lowaddrid), "%#jx", (uintmax_t)bz->lowaddr);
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
	while (numpages > 0) {
		struct bounce_page *bpage =
		    static_cast<struct bounce_page *>(malloc(sizeof(*bpage), M_DEVBUF, M_NOWAIT | M_ZERO));
		if (bpage == nullptr)
			break;
		bpage->vaddr = (vm_offset_t)contigmalloc(PAGE_SIZE, M_DEVBUF, M_NOWAIT, 0ul, bz->lowaddr, PAGE_SIZE, 0);
		if (bpage->vaddr == 0) {
			free(bpage, M_DEVBUF);
			break;
		}
		bpage->busaddr = pmap_kextract(bpage->vaddr);
		bpage->vaddr_nocache = arm_remap_nocache((void *)bpage->vaddr, PAGE_SIZE);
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
