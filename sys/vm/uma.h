#ifndef _VM_UMA_H_
#define _VM_UMA_H_

// The zone allocator: fixed-size items from zones, each backed by a keg of
// slabs, with per-processor caches of items in buckets.
#include "sys/sys/uma_zone.h"
#include "sys/types.h"

struct uma_slab;
typedef struct uma_slab *uma_slab_t;

// Item callbacks: ctor and dtor run on every allocation and release, init
// and fini when an item enters and leaves the keg (or a secondary zone).
typedef int (*uma_ctor)(void *mem, int size, void *arg, int flags);
typedef void (*uma_dtor)(void *mem, int size, void *arg);
typedef int (*uma_init)(void *mem, int size, int flags);
typedef void (*uma_fini)(void *mem, int size);
// Page source and release of a keg: bytes of pages, the slab flags reported.
typedef void *(*uma_alloc)(uma_zone_t zone, int size, uint8_t *pflag, int wait);
typedef void (*uma_free)(void *item, int size, uint8_t pflag);

// Creation flags (stored in the keg).
inline constexpr uint32_t UMAZ_ZEROINIT = 0x0002;    // items zeroed once, when their slab is made
inline constexpr uint32_t UMAZ_OFFPAGE = 0x0008;     // slab headers off the page
inline constexpr uint32_t UMAZ_PAGETAG = 0x0010;     // pages point to their slab (malloc zones)
inline constexpr uint32_t UMAZ_NOFREE = 0x0020;      // pages are never given back
inline constexpr uint32_t UMAZ_LOCKNAME = 0x0040;    // the keg lock's type is the zone name
inline constexpr uint32_t UMAZ_VM = 0x0080;          // used by the VM system itself
inline constexpr uint32_t UMAZ_HASH = 0x0100;        // off-page headers found by hash
inline constexpr uint32_t UMAZ_SECONDARY = 0x0200;   // keg shared by several zones
inline constexpr uint32_t UMAZ_REFCNT = 0x0400;      // a 32-bit reference count per item
inline constexpr uint32_t UMAZ_MAXBUCKET = 0x0800;   // buckets of 128 from the start

// Alignment masks: items are aligned to mask + 1 bytes. Pointer alignment is
// the host's, so that records holding host pointers are naturally aligned.
inline constexpr int UMA_ALIGN_PTR = (int)sizeof(void *) - 1;
inline constexpr int UMA_ALIGN_LONG = (int)sizeof(long) - 1;
inline constexpr int UMA_ALIGN_INT = (int)sizeof(int) - 1;
inline constexpr int UMA_ALIGN_SHORT = (int)sizeof(short) - 1;
inline constexpr int UMA_ALIGN_CHAR = 0;
inline constexpr int UMA_ALIGN_CACHE = 31;

uma_zone_t uma_zcreate(const char *name, size_t size, uma_ctor ctor, uma_dtor dtor,
    uma_init uminit, uma_fini fini, int align, uint32_t flags);
uma_zone_t uma_zsecond_create(const char *name, uma_ctor ctor, uma_dtor dtor,
    uma_init zinit, uma_fini zfini, uma_zone_t master);
void uma_zdestroy(uma_zone_t zone);


void uma_startup(void *bootmem, int boot_pages);
void uma_startup2(void);
void uma_startup3(void);
void uma_reclaim(void);
void uma_timeout(void *unused);

void uma_zone_set_max(uma_zone_t zone, int nitems);
int uma_zone_get_cur(uma_zone_t zone);
uint32_t uma_zone_used(uma_zone_t zone);
void uma_zone_set_init(uma_zone_t zone, uma_init uminit);
void uma_zone_set_fini(uma_zone_t zone, uma_fini fini);
void uma_zone_set_zinit(uma_zone_t zone, uma_init zinit);
void uma_zone_set_zfini(uma_zone_t zone, uma_fini zfini);
void uma_zone_set_allocf(uma_zone_t zone, uma_alloc allocf);
void uma_zone_set_freef(uma_zone_t zone, uma_free freef);
void uma_prealloc(uma_zone_t zone, int items);
// Backs the keg with a VM object (obj initialised in place when given)
// and a reserved kernel range for count items: its pages come wired from
// the object, at most what count needs, never given back. 1, or 0 when
// the range cannot be had (or the keg's slabs span pages).
struct vm_object;
int uma_zone_set_obj(uma_zone_t zone, struct vm_object *obj, int count);
uint32_t *uma_find_refcnt(uma_zone_t zone, void *item);

// Whole-page allocations for malloc above its largest size class.
void *uma_large_malloc(int size, int wait);
void uma_large_free(uma_slab_t slab);

int zero_init(void *mem, int size, int flags);

// Console dumps.
void uma_print_stats(void);
void uma_print_zone(uma_zone_t zone);
void slab_print(uma_slab_t slab);

#endif
