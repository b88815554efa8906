#ifndef _MACHINE_BUS_DMA_H_
#define _MACHINE_BUS_DMA_H_

// Bus DMA: tags describe what a device can address, maps carry the
// segments of one loaded buffer, bounce pages stand in for memory the
// device cannot reach, and syncs copy them and do the cache work around a
// transfer.
#include "machine/bus.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sysctl.h"
#include "sys/types.h"

struct mbuf;
struct uio;

typedef struct bus_dma_tag *bus_dma_tag_t;
typedef struct bus_dmamap *bus_dmamap_t;

struct bus_dma_segment {
	bus_addr_t ds_addr;
	bus_size_t ds_len;
};
typedef struct bus_dma_segment bus_dma_segment_t;

// Bus-address translation ranges.
struct arm32_dma_range {
	bus_addr_t dr_sysbase;    // physical base
	bus_addr_t dr_busbase;    // what the device sees
	bus_size_t dr_len;
};

typedef int bus_dma_filter_t(void *arg, bus_addr_t paddr);
typedef void bus_dma_lock_t(void *arg, int op);
typedef void bus_dmamap_callback_t(void *arg, bus_dma_segment_t *segs, int nseg, int error);
typedef void bus_dmamap_callback2_t(void *arg, bus_dma_segment_t *segs, int nseg, bus_size_t mapsize, int error);

#ifndef _BUS_SPACE_MAXADDR_DECLARED
#define _BUS_SPACE_MAXADDR_DECLARED
inline constexpr bus_addr_t BUS_SPACE_MAXADDR = 0xFFFFFFFFu;
#endif
inline constexpr bus_size_t BUS_SPACE_MAXSIZE = 0xFFFFFFFFu;

// Lock callback operations.
inline constexpr int BUS_DMA_LOCK = 1;
inline constexpr int BUS_DMA_UNLOCK = 2;

// Flags of tags, memory and loads.
inline constexpr int BUS_DMA_WAITOK = 0x00;
inline constexpr int BUS_DMA_NOWAIT = 0x01;
inline constexpr int BUS_DMA_ALLOCNOW = 0x02;
inline constexpr int BUS_DMA_COHERENT = 0x04;
inline constexpr int BUS_DMA_ZERO = 0x08;
// Tag flags of its own.
inline constexpr int BUS_DMA_COULD_BOUNCE = 0x40;
inline constexpr int BUS_DMA_MIN_ALLOC_COMP = 0x80;

// Sync operations.
inline constexpr int BUS_DMASYNC_PREREAD = 1;
inline constexpr int BUS_DMASYNC_POSTREAD = 2;
inline constexpr int BUS_DMASYNC_PREWRITE = 4;
inline constexpr int BUS_DMASYNC_POSTWRITE = 8;

// Map flags: the load kind, coherent memory, not from the pool.
inline constexpr int DMAMAP_LINEAR = 0x1;
inline constexpr int DMAMAP_MBUF = 0x2;
inline constexpr int DMAMAP_UIO = 0x4;
inline constexpr int DMAMAP_TYPE_MASK = DMAMAP_LINEAR | DMAMAP_MBUF | DMAMAP_UIO;
inline constexpr int DMAMAP_COHERENT = 0x8;
inline constexpr int DMAMAP_ALLOCATED = 0x10;

inline constexpr int DMAMAP_POOL_SIZE = 500;
inline constexpr int MAX_BPAGES = 64;

struct bounce_zone;

struct bus_dma_tag {
	bus_dma_tag_t parent;
	bus_size_t alignment;
	bus_size_t boundary;
	bus_addr_t lowaddr;
	bus_addr_t highaddr;
	bus_dma_filter_t *filter;
	void *filterarg;
	bus_size_t maxsize;
	u_int nsegments;
	bus_size_t maxsegsz;
	int flags;
	int ref_count;
	int map_count;
	bus_dma_lock_t *lockfunc;
	void *lockfuncarg;
	struct arm32_dma_range *ranges;
	int _nranges;
	struct bounce_zone *bounce_zone;
};

struct bounce_page {
	vm_offset_t vaddr;            // cached kernel address
	vm_offset_t vaddr_nocache;    // uncached alias, or 0
	bus_addr_t busaddr;
	vm_offset_t datavaddr;        // the client's bytes
	bus_size_t datacount;
	STAILQ_ENTRY(bounce_page) links;
};

struct bus_dmamap {
	STAILQ_HEAD(, bounce_page) bpages;
	int pagesneeded;
	int pagesreserved;
	bus_dma_tag_t dmat;
	int flags;
	void *buffer;
	void *origbuffer;    // cached address of DMA memory
	void *allocbuffer;   // its uncached alias
	TAILQ_ENTRY(bus_dmamap) freelist;
	int len;             // bytes loaded
	bus_size_t buflen;   // a plain buffer's length, for a deferred load
	STAILQ_ENTRY(bus_dmamap) links;
	bus_dmamap_callback_t *callback;
	void *callback_arg;
};

struct bounce_zone {
	STAILQ_ENTRY(bounce_zone) links;
	STAILQ_HEAD(bp_list, bounce_page) bounce_page_list;
	int total_bpages;
	int free_bpages;
	int reserved_bpages;
	int active_bpages;
	int total_bounced;
	int total_deferred;
	int map_count;
	bus_size_t alignment;
	bus_addr_t lowaddr;
	char zoneid[8];
	char lowaddrid[20];
	struct sysctl_ctx_list sysctl_tree;
	struct sysctl_oid *sysctl_tree_top;
};

extern struct bus_dma_tag *arm_root_dma_tag;
extern int total_bpages;
extern int busdma_swi_pending;
extern struct mtx busdma_mtx;
extern struct mtx bounce_lock;

int bus_dma_tag_create(bus_dma_tag_t parent, bus_size_t alignment, bus_size_t boundary, bus_addr_t lowaddr,
    bus_addr_t highaddr, bus_dma_filter_t *filter, void *filterarg, bus_size_t maxsize, int nsegments,
    bus_size_t maxsegsz, int flags, bus_dma_lock_t *lockfunc, void *lockfuncarg, bus_dma_tag_t *dmat);
int bus_dma_tag_destroy(bus_dma_tag_t dmat);
int bus_dmamap_create(bus_dma_tag_t dmat, int flags, bus_dmamap_t *mapp);
int bus_dmamap_destroy(bus_dma_tag_t dmat, bus_dmamap_t map);
int bus_dmamem_alloc(bus_dma_tag_t dmat, void **vaddr, int flags, bus_dmamap_t *mapp);
void bus_dmamem_free(bus_dma_tag_t dmat, void *vaddr, bus_dmamap_t map);
void busdma_lock_mutex(void *arg, int op);
struct sysctl_ctx_list *busdma_sysctl_tree(struct bounce_zone *bz);
struct sysctl_oid *busdma_sysctl_tree_top(struct bounce_zone *bz);

// The system-on-chip has no bus-address translation ranges.
struct arm32_dma_range *bus_dma_get_range(void);
int bus_dma_get_range_nb(void);

int bus_dmamap_load(bus_dma_tag_t dmat, bus_dmamap_t map, void *buf, bus_size_t buflen,
    bus_dmamap_callback_t *callback, void *callback_arg, int flags);
int bus_dmamap_load_mbuf(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dmamap_callback2_t *callback,
    void *callback_arg, int flags);
int bus_dmamap_load_mbuf_sg(bus_dma_tag_t dmat, bus_dmamap_t map, struct mbuf *m0, bus_dma_segment_t *segs,
    int *nsegs, int flags);
int bus_dmamap_load_uio(bus_dma_tag_t dmat, bus_dmamap_t map, struct uio *uio, bus_dmamap_callback2_t *callback,
    void *callback_arg, int flags);
void _bus_dmamap_unload(bus_dma_tag_t dmat, bus_dmamap_t map);
void _bus_dmamap_sync(bus_dma_tag_t dmat, bus_dmamap_t map, int op);
#define bus_dmamap_unload(t, m) _bus_dmamap_unload((t), (m))
#define bus_dmamap_sync(t, m, op) _bus_dmamap_sync((t), (m), (op))
void busdma_swi(void);

// Uncached aliases of kernel memory: the alias or 0.
vm_offset_t arm_remap_nocache(void *addr, vm_size_t size);
void arm_unmap_nocache(void *addr, vm_size_t size);

#endif
