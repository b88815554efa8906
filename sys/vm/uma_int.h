#ifndef _VM_UMA_INT_H_
#define _VM_UMA_INT_H_

// Records of the zone allocator, for the allocator itself, malloc and the
// debugging aids.
#include "sys/asan_poison.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/smp.h"
#include "sys/systm.h"
#include "sys/types.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"

inline constexpr int UMA_SLAB_SIZE = (int)PAGE_SIZE;
inline constexpr int UMA_SLAB_MASK = (int)PAGE_MASK;
inline constexpr int UMA_SMALLEST_UNIT = 16;
inline constexpr int UMA_FRITM_SZ = 1;             // bytes of one free-list entry
inline constexpr int UMA_FRITMREF_SZ = 8;          // ... of a reference-counted entry
// Sizing counts the fixed header and its first free-list unit as 28 bytes
// (32 for reference-counted kegs) and 4 (8) bytes per item, whatever the
// records take on this host; they take less.
inline constexpr int UMA_SLAB_HDRSZ = 28;
inline constexpr int UMA_SLAB_REFHDRSZ = 32;
inline constexpr int UMA_SLAB_UNIT = 4;
inline constexpr int UMA_SLAB_REFUNIT = 8;
inline constexpr int UMA_MAX_WASTE = UMA_SLAB_SIZE / 10;   // 409
inline constexpr int UMA_HASH_SIZE_INIT = 32;
inline constexpr int UMA_BUCKET_MAX = 128;

// Keg flags set by the allocator itself.
inline constexpr uint32_t UMAZ_PRIVALLOC = 0x10000000;
inline constexpr uint32_t UMAZ_INTERNAL = 0x20000000;
inline constexpr uint32_t UMAZ_FULL = 0x40000000;
inline constexpr uint32_t UMAZ_CACHEONLY = 0x80000000;

// Slab flags.
inline constexpr uint8_t UMAS_BOOT = 0x01;
inline constexpr uint8_t UMAS_KMEM = 0x02;
inline constexpr uint8_t UMAS_PRIV = 0x08;
inline constexpr uint8_t UMAS_LARGE = 0x20;

// Release skip modes of uma_zfree_internal and its statistics bits.
inline constexpr int SKIP_NONE = 0;
inline constexpr int SKIP_DTOR = 1;       // run zfini only
inline constexpr int SKIP_FINI = 2;       // run neither
inline constexpr int ZFREE_STATFAIL = 0x1;
inline constexpr int ZFREE_STATFREE = 0x2;

// Kernel addresses fit in 32 bits (the kernel lives below 4 GiB), so slab
// headers keep their links as 32-bit words, as the system lays them out.
static inline uint32_t uma_addr32(const void *p)
{
	return (uint32_t)(uintptr_t)p;
}
template <typename T> static inline T *uma_ptr(uint32_t a) { return (T *)(uintptr_t)a; }

// Slab header: the fixed part, then one free-list entry per item.
struct uma_slab {
	uint32_t us_keg;           // owning keg
	uint32_t us_link[2];       // next slab, address of the previous link;
	                           // a large allocation keeps its size in word 0
	uint32_t us_hlink;         // next slab in the same hash bucket
	uint32_t us_data;          // first item (start of the slab's pages)
	uint8_t us_flags;
	uint8_t us_freecount;      // free items
	uint8_t us_firstfree;      // first free item
	uint8_t us_pad;
	uint8_t us_freelist[];     // next free item, per item
};
static_assert(sizeof(struct uma_slab) == 24, "slab header is 24 bytes");

struct uma_slab_refcnt_entry {
	uint8_t us_item;           // next free item
	uint8_t us_pad[3];
	uint32_t us_refcnt;
};
// A reference-counted slab's free list: 8-byte entries after the fixed part.
static inline struct uma_slab_refcnt_entry *slab_refcnt_list(struct uma_slab *s)
{
	return (struct uma_slab_refcnt_entry *)(void *)s->us_freelist;
}

static inline uint32_t slab_size(const struct uma_slab *s) { return s->us_link[0]; }

// Slab hash of off-page headers: buckets of 32-bit slab addresses.
struct uma_hash {
	uint32_t *uh_slab_hash;
	int uh_hashsize;
	int uh_hashmask;
};
static inline int UMA_HASH(const struct uma_hash *h, uint32_t data) { return (int)((data >> PAGE_SHIFT) & (uint32_t)h->uh_hashmask); }

struct uma_keg {
	LIST_ENTRY(uma_keg) uk_link;
	struct mtx uk_lock;
	struct uma_hash uk_hash;
	LIST_HEAD(, uma_zone) uk_zones;    // the first is the master
	uint32_t uk_part_slab;             // slab list heads (32-bit slab addresses)
	uint32_t uk_free_slab;
	uint32_t uk_full_slab;
	uint32_t uk_recurse;
	uint32_t uk_align;
	uint32_t uk_pages;
	uint32_t uk_free;
	uint32_t uk_size;
	uint32_t uk_rsize;
	uint32_t uk_maxpages;
	uma_init uk_init;
	uma_fini uk_fini;
	uma_alloc uk_allocf;
	uma_free uk_freef;
	void *uk_obj;
	vm_offset_t uk_kva;
	uma_zone_t uk_slabzone;
	uint16_t uk_pgoff;
	uint16_t uk_ppera;
	uint16_t uk_ipers;
	uint32_t uk_flags;
	// Where items can start, for free's check of an address without a
	// division: the end of the last item (ipers x rsize) and 2^64 / rsize
	// rounded up (see keg_item_start).
	uint32_t uk_ilimit;
	uint64_t uk_rrecip;
};
typedef struct uma_keg *uma_keg_t;

struct uma_bucket {
	LIST_ENTRY(uma_bucket) ub_link;
	int16_t ub_cnt;
	int16_t ub_entries;
	void *ub_bucket[];
};
typedef struct uma_bucket *uma_bucket_t;

struct uma_cache {
	uma_bucket_t uc_freebucket;
	uma_bucket_t uc_allocbucket;
	uint64_t uc_allocs;
	uint64_t uc_frees;
};

struct uma_zone {
	const char *uz_name;
	struct mtx *uz_lock;
	uma_keg_t uz_keg;
	LIST_ENTRY(uma_zone) uz_link;
	LIST_HEAD(, uma_bucket) uz_full_bucket;
	LIST_HEAD(, uma_bucket) uz_free_bucket;
	uma_ctor uz_ctor;
	uma_dtor uz_dtor;
	uma_init uz_init;
	uma_fini uz_fini;
	uint64_t uz_allocs;
	uint64_t uz_frees;
	uint64_t uz_fails;
	uint16_t uz_fills;
	uint16_t uz_count;
	struct uma_cache uz_cpu[];     // one per possible processor
};

#define ZONE_LOCK(z) mtx_lock((z)->uz_lock)
#define ZONE_UNLOCK(z) mtx_unlock((z)->uz_lock)

// The page record of a page-tagged item's page, or null when the page
// holds no slab.
static inline struct vm_page *vtoslabpage(vm_offset_t va)
{
	// The record index; one unsigned compare rejects an address outside
	// the pages that have records.
	uint64_t pg = (((uint64_t)va - KERNBASE) >> PAGE_SHIFT) - (uint64_t)first_page;
	if (pg >= (uint64_t)vm_page_array_size)
		return nullptr;
	struct vm_page *p = &vm_page_array[pg];
	if (!(p->flags & PG_SLAB) || p->object == nullptr)
		return nullptr;
	return p;
}

// The slab of a page-tagged item, or null.
static inline uma_slab_t vtoslab(vm_offset_t va)
{
	struct vm_page *p = vtoslabpage(va);
	return p != nullptr ? (uma_slab_t)p->object : nullptr;
}

// Whether off bytes into a slab of the keg an item starts: before the end
// of the last item (not in an on-page header), at a multiple of the item
// size. For a 32-bit n and c = 2^64 / d rounded up, d divides n exactly
// when n x c, taken modulo 2^64, is below c: a multiply, not a division.
static inline bool keg_item_start(const struct uma_keg *keg, uintptr_t off)
{
	return off < keg->uk_ilimit && (uint64_t)off * keg->uk_rrecip < keg->uk_rrecip;
}

// Whether an address starts an item of its slab, or a large block.
static inline bool slab_item_start(const struct uma_slab *slab, vm_offset_t va)
{
	uintptr_t off = (uintptr_t)va - (uintptr_t)slab->us_data;
	if (slab->us_flags & UMAS_LARGE)
		return off == 0;
	return keg_item_start(uma_ptr<const struct uma_keg>(slab->us_keg), off);
}

// critical_enter and critical_exit without a call, around those paths; an
// exit that owes a preemption (or finds no section) takes critical_exit.
static inline void uma_critical_enter(void)
{
	curthread->td_critnest++;
}

static inline void uma_critical_exit(void)
{
	struct thread *td = curthread;
	if (__predict_false(td->td_owepreempt != 0 || td->td_critnest == 0)) {
		critical_exit();
		return;
	}
	td->td_critnest--;
}

// With KERNEL_UMA_POISON a free item is poisoned while it sits in a cache,
// bucket or slab, so a read or write through a stale pointer is reported
// where it happens; the allocator itself never touches item memory.
#ifdef KERNEL_UMA_POISON
#define UMA_POISONING 1
#define UMA_POISON(p, n) asan_poison((p), (n))
#define UMA_UNPOISON(p, n) asan_unpoison((p), (n))
#else
#define UMA_POISONING 0
#define UMA_POISON(p, n) ((void)0)
#define UMA_UNPOISON(p, n) ((void)0)
#endif

// The per-processor fast paths: an item from the allocation bucket, or one
// stored in the free bucket. They need no critical section around them and
// their callers' few reads and writes: the one processor takes interrupts
// only at its windows (unmasking, DELAY, idle) and switches threads only
// where one blocks or yields, and nothing on these paths does either, so
// nothing can run on the cache between their steps. The slow paths, which
// take the zone lock, keep their sections.
static inline void *uma_cache_take(struct uma_cache *cache)
{
	uma_bucket_t bucket = cache->uc_allocbucket;
	if (__predict_false(bucket == nullptr || bucket->ub_cnt <= 0)) {
		// The items freed since are the next to hand out: the buckets
		// trade places here rather than on the full path, which would
		// do the same first.
		uma_bucket_t freed = cache->uc_freebucket;
		if (freed == nullptr || freed->ub_cnt <= 0)
			return nullptr;
		cache->uc_freebucket = bucket;
		cache->uc_allocbucket = freed;
		bucket = freed;
	}
	int16_t cnt = (int16_t)(bucket->ub_cnt - 1);
	bucket->ub_cnt = cnt;
	cache->uc_allocs++;
	return bucket->ub_bucket[cnt];
}

static inline bool uma_cache_put(struct uma_cache *cache, void *item)
{
	uma_bucket_t bucket = cache->uc_freebucket;
	if (__predict_false(bucket == nullptr))
		return false;
	int cnt = bucket->ub_cnt;
	if (__predict_false(cnt >= bucket->ub_entries))
		return false;
	bucket->ub_bucket[cnt] = item;
	bucket->ub_cnt = (int16_t)(cnt + 1);
	cache->uc_frees++;
	return true;
}

void vsetslab(vm_offset_t va, uma_slab_t slab, uma_zone_t zone);
void vsetobj(vm_offset_t va, struct vm_object *obj);

// Items in, out, and slabs, for malloc and the debugging aids.
void *uma_zalloc_internal(uma_zone_t zone, void *udata, int flags);
void uma_zfree_internal(uma_zone_t zone, void *item, void *udata, int skip, int flags);
uma_slab_t uma_slab_lookup(uma_keg_t keg, void *item);
void zone_foreach(void (*zfunc)(uma_zone_t));
void zone_drain(uma_zone_t zone);
void uma_zone_sumstat(uma_zone_t z, int *cachefreep, uint64_t *allocsp, uint64_t *freesp);
int bucket_zone_entries(int entries);    // capacity of the bucket chosen for entries

extern int uma_max_ipers;
extern int uma_max_ipers_ref;
extern int bucketdisable;
extern int nosleepwithlocks;

// Bytes of the kernel memory map not held by zones (kern_malloc.cc).
extern u_int vm_kmem_map_free;

#endif
