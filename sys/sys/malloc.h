#ifndef _SYS_MALLOC_H_
#define _SYS_MALLOC_H_

// Kernel memory by named type.
#include "sys/kernel.h"
#include "sys/types.h"

// Allocation flags shared with the zone allocator.
inline constexpr int M_NOWAIT = 0x0001;
inline constexpr int M_WAITOK = 0x0002;
inline constexpr int M_ZERO = 0x0100;
inline constexpr int M_NOVMALLOC = 0x0200;
inline constexpr int M_USERESERVE = 0x0400;

inline constexpr uint32_t M_MAGIC = 877983977;   // 0x3454f8e9

// Per-processor statistics of a type: 64 bytes.
struct malloc_type_stats {
	uint64_t mts_memalloced;   // bytes allocated
	uint64_t mts_memfreed;     // bytes freed
	uint64_t mts_numallocs;
	uint64_t mts_numfrees;
	uint64_t mts_size;         // bit i: size class i has served the type
	uint64_t _mts_spare[3];
};

struct malloc_type_internal {
	struct malloc_type_stats mti_stats[1];   // one processor slot
};

struct malloc_type {
	struct malloc_type *ks_next;      // chain of all types (kmemstatistics)
	// Words the system no longer keeps up to date. Live bytes and the call
	// count are kept here until their last readers move to the per-CPU
	// statistics (malloc_type_inuse()).
	uint64_t ks_memuse;
	uint32_t ks_unused[2];
	uint64_t ks_calls;
	uint32_t ks_maxused;              // largest use the watcher has seen
	uint32_t ks_magic;
	const char *ks_shortdesc;
	struct malloc_type_internal *ks_handle;   // statistics, from registration on
	uint32_t ks_spare[7];
	int32_t ks_bloat_slot;            // -1 until the bloat-o-meter assigns one
};

void malloc_init(void *type);
void malloc_uninit(void *type);

#define MALLOC_DEFINE(type, shortdesc, longdesc)                               \
	struct malloc_type type[1] = { { nullptr, 0, { 0, 0 }, 0, 0, M_MAGIC,  \
		shortdesc, nullptr, { 0, 0, 0, 0, 0, 0, 0 }, -1 } };           \
	SYSINIT(type##_init, SI_SUB_KMEM, SI_ORDER_SECOND, malloc_init, type)

#define MALLOC_DECLARE(type) extern struct malloc_type type[1]

MALLOC_DECLARE(M_CACHE);
MALLOC_DECLARE(M_DEVBUF);
MALLOC_DECLARE(M_TEMP);
MALLOC_DECLARE(M_KENV);
MALLOC_DECLARE(M_IOV);

void *malloc(size_t size, struct malloc_type *type, int flags);
void free(void *addr, struct malloc_type *type);
void *realloc(void *addr, size_t size, struct malloc_type *type, int flags);
void *reallocf(void *addr, size_t size, struct malloc_type *type, int flags);

void malloc_type_allocated(struct malloc_type *type, unsigned long size);
void malloc_type_freed(struct malloc_type *type, unsigned long size);
int malloc_type_mem_severe(struct malloc_type *type);
// Nonzero while the allocator collects free pages back (off in this kernel).
extern int malloc_gc_enabled;
unsigned long malloc_size_in_bucket(unsigned long size);
time_t malloc_last_fail(void);
// Bytes in use of a type: allocated minus freed over every processor slot.
uint64_t malloc_type_inuse(struct malloc_type *type);

// Kernel memory sizing and the per-type ceiling.
extern unsigned long vm_kmem_size, vm_kmem_size_max, vm_mem_mt_max;
extern unsigned int vm_kmem_size_scale;
extern unsigned int vm_kmem_map_free, vm_kmem_des_free, vm_kmem_mt_used_max_percent;
// The part of the kernel map sized for everything but mbufs and clusters:
// the map is 4096 bytes per cluster of the cluster limit plus this.
inline constexpr unsigned long KMEM_OTHER_BYTES = 0xc00000;
// The smallest kernel memory map the start-up sizes.
inline constexpr unsigned long KMEM_MIN_BYTES = KMEM_OTHER_BYTES;

// One pass of the memory watcher: checks the types against the ceiling and
// reclaims the zone caches when the kernel map runs low.
void malloc_check_kmem_types(void);
void vm_kmemd_pass(void);
// Asks the watcher for a reclaim now: an allocation found the map full.
void vm_kmemd_reclaim_now(void);
extern time_t t_qzv_kmem_reclaim_called;
extern unsigned int qzv_kmem_reclaim_count;

#endif
