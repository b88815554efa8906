// Kernel memory by named type: small requests from a fixed table of size
// classes, each a zone of the zone allocator; larger ones as whole pages.
// Every type keeps per-processor statistics; the text and binary reports,
// and the check of every type against the per-type ceiling.
#include "machine/machdep.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/redzone.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/vm/vm_kern.h"

#include <climits>

MALLOC_DEFINE(M_CACHE, "cache", "Various Dynamically allocated caches");
MALLOC_DEFINE(M_DEVBUF, "devbuf", "device driver memory");
MALLOC_DEFINE(M_TEMP, "temp", "misc temporary data buffers");

static struct malloc_type *kmemstatistics;
static int kmemcount;
static struct mtx malloc_mtx;
static uma_zone_t mt_zone;
static int kmem_initialised;
// Set once start-up is done when no debugging aid is on: malloc and free
// may then take the processor cache directly.
static int kmem_fast;

unsigned long vm_kmem_size;
unsigned long vm_kmem_size_max;
unsigned int vm_kmem_size_scale;
unsigned long vm_mem_mt_max;
unsigned int vm_kmem_map_free;
unsigned int vm_kmem_des_free;
unsigned int vm_kmem_mt_used_max_percent;
static time_t t_malloc_fail;
time_t t_qzv_kmem_reclaim_called;
unsigned int qzv_kmem_reclaim_count;

// The mbuf cluster limit sizes the kernel map; the mbuf code owns it. Until
// it is linked in, its default rule stands in.
extern int nmbclusters __attribute__((weak));
extern uint32_t qzv_get_nmbclusters(void) __attribute__((weak));

struct kmemzone {
	int kz_size;
	const char *kz_name;
	uma_zone_t kz_zone;
};

static constexpr int KMEM_ZMAX = 4096;
static constexpr int KMEM_ZSHIFT = 4;
static constexpr int KMEM_ZBASE = 16;
static constexpr int KMEM_ZMASK = KMEM_ZBASE - 1;
static constexpr int KMEM_ZSIZE = KMEM_ZMAX >> KMEM_ZSHIFT;
// The large path counts bytes in an int: its last whole page is the largest
// request that can ever be met.
static constexpr size_t KMEM_LARGE_MAX = (size_t)INT_MAX & ~(size_t)PAGE_MASK;

static struct kmemzone kmemzones[] = {
	{ 16, "16", nullptr }, { 32, "32", nullptr }, { 48, "48", nullptr }, { 64, "64", nullptr },
	{ 80, "80", nullptr }, { 96, "96", nullptr }, { 120, "120", nullptr }, { 128, "128", nullptr },
	{ 160, "160", nullptr }, { 176, "176", nullptr }, { 208, "208", nullptr }, { 232, "232", nullptr },
	{ 240, "240", nullptr }, { 248, "248", nullptr }, { 256, "256", nullptr }, { 296, "296", nullptr },
	{ 512, "512", nullptr }, { 1024, "1024", nullptr }, { 2048, "2048", nullptr },
	{ 4096, "4096", nullptr }, { 0, nullptr, nullptr },
};
static constexpr int KMEM_NZONES = (int)nitems(kmemzones) - 1;
static uint8_t kmemsize[KMEM_ZSIZE + 1];

// Uptime in seconds, from the tick count until the timecounters arrive.
static time_t kmem_uptime(void) { return (time_t)(ticks / (hz > 0 ? hz : 1)); }

static void kmeminit(void *);

static struct malloc_type_stats *mt_stats(struct malloc_type *mtp)
{
	if (__predict_false(mtp->ks_handle == nullptr))
		malloc_init(mtp);
	return &mtp->ks_handle->mti_stats[curcpu];
}

static void malloc_type_zone_allocated(struct malloc_type *mtp, unsigned long size, int zindx)
{
	struct malloc_type_stats *mtsp = mt_stats(mtp);
	critical_enter();
	if (size > 0) {
		mtsp->mts_memalloced += size;
		mtsp->mts_numallocs++;
		mtp->ks_memuse += size;
		mtp->ks_calls++;
	}
	if (zindx != -1)
		mtsp->mts_size |= (uint64_t)1 << zindx;
	critical_exit();
}

void malloc_type_allocated(struct malloc_type *mtp, unsigned long size)
{
	if (size > 0)
		malloc_type_zone_allocated(mtp, size, -1);
}

void malloc_type_freed(struct malloc_type *mtp, unsigned long size)
{
	struct malloc_type_stats *mtsp = mt_stats(mtp);
	critical_enter();
	mtsp->mts_memfreed += size;
	mtsp->mts_numfrees++;
	mtp->ks_memuse -= size;
	critical_exit();
}

// Everything but a cached item: start-up, the debugging aids, refills and
// large blocks; out of line so the cached path above stays a leaf.
[[gnu::noinline]] static void *malloc_slow(size_t size, struct malloc_type *mtp, int flags)
{
	void *va;
	// Used before the kernel-memory start-up step: set up now.
	if (__predict_false(!kmem_initialised))
		kmeminit(nullptr);
	size_t nsize = size;
	if (debug_redzone && size <= KMEM_LARGE_MAX)
		size = redzone_size_ntor(size);
	if (size > KMEM_LARGE_MAX) {
		// Never memory: a waiting caller would wait for ever.
		if (!(flags & M_NOWAIT))
			panic("malloc(%ju): larger than kernel memory can ever give", (uintmax_t)nsize);
		va = nullptr;
	} else if (size <= (size_t)KMEM_ZMAX) {
		size_t req = size;
		if (size & KMEM_ZMASK)
			size = (size & ~(size_t)KMEM_ZMASK) + KMEM_ZBASE;
		int indx = kmemsize[size >> KMEM_ZSHIFT];
		uma_zone_t zone = kmemzones[indx].kz_zone;
		va = uma_zalloc_arg(zone, nullptr, flags);
		if (va != nullptr) {
			size = zone->uz_keg->uk_size;
			if (debug_bloatometer)
				bloatm_stat(mtp, va, indx, req, size,
				    indx == 0 ? 0 : (u_long)kmemzones[indx - 1].kz_size);
		}
		malloc_type_zone_allocated(mtp, va == nullptr ? 0 : size, indx);
	} else {
		size = roundup(size, (size_t)PAGE_SIZE);
		va = uma_large_malloc((int)size, flags);
		malloc_type_allocated(mtp, va == nullptr ? 0 : size);
	}
	if ((flags & M_NOWAIT) && va == nullptr)
		t_malloc_fail = kmem_uptime();
	if (debug_redzone && va != nullptr) {
		va = redzone_setup(va, nsize);
		redzone_mem_add(va);
		if (!(flags & M_ZERO))
			memset(va, 0x77, nsize);
	}
	return va;
}

// The cached path's tail when the block is to be zeroed: out of line, so
// the cached path needs no frame of its own.
[[gnu::noinline]] static void *malloc_cached_done(void *va, size_t size, int flags)
{
	UMA_UNPOISON(va, size);
	if (flags & M_ZERO)
		bzero(va, size);
	return va;
}

void *malloc(size_t size, struct malloc_type *mtp, int flags)
{
	// Fast path: an item of the class's processor cache, accounted to the
	// type at once; nothing can come in between (see uma_cache_take).
	if (__predict_true(size <= (size_t)KMEM_ZMAX && kmem_fast && mtp->ks_handle != nullptr)) {
		int indx = kmemsize[(size + KMEM_ZMASK) >> KMEM_ZSHIFT];
		const struct kmemzone *kz = &kmemzones[indx];
		void *va = uma_cache_take(&kz->kz_zone->uz_cpu[curcpu]);
		if (__predict_true(va != nullptr)) {
			unsigned long zsize = (unsigned)kz->kz_size;
			struct malloc_type_stats *mtsp = &mtp->ks_handle->mti_stats[curcpu];
			mtsp->mts_memalloced += zsize;
			mtsp->mts_numallocs++;
			uint64_t bit = (uint64_t)1 << indx;
			if (__predict_false(!(mtsp->mts_size & bit)))
				mtsp->mts_size |= bit;
			mtp->ks_memuse += zsize;
			mtp->ks_calls++;
			if (__predict_false((flags & M_ZERO) != 0 || UMA_POISONING))
				return malloc_cached_done(va, zsize, flags);
			return va;
		}
	}
	return malloc_slow(size, mtp, flags);
}

[[gnu::noinline, gnu::cold]] static void malloc_slab_none(void *addr)
{
	panic("free: address %p(%p) has not been allocated.\n", addr, (void *)trunc_page((vm_offset_t)addr));
}

// The page record of a block's page, which must hold a slab. Inline:
// every free starts with it.
static inline struct vm_page *malloc_page(void *addr)
{
	struct vm_page *pg = vtoslabpage((vm_offset_t)addr);
	if (__predict_false(pg == nullptr))
		malloc_slab_none(addr);
	return pg;
}

static inline uma_slab_t malloc_slab(void *addr) { return (uma_slab_t)malloc_page(addr)->object; }

// A block being freed must start one of its slab's items: a pointer into a
// block, or past a slab's last item, would put memory that is not a free
// item on the free list, to be handed out again over live memory.
static inline void malloc_check_item(uma_slab_t slab, void *addr)
{
	if (__predict_false(!slab_item_start(slab, (vm_offset_t)addr)))
		malloc_slab_none(addr);
}

// Back to the zone by its full path, or a large block to the pages.
[[gnu::noinline]] static void free_slow(void *addr, struct malloc_type *mtp, uma_slab_t slab)
{
	unsigned long size;
	if (!(slab->us_flags & UMAS_LARGE)) {
		uma_keg_t keg = uma_ptr<struct uma_keg>(slab->us_keg);
		size = keg->uk_size;
		uma_zfree_arg(LIST_FIRST(&keg->uk_zones), addr, slab);
	} else {
		size = slab_size(slab);
		uma_large_free(slab);
	}
	malloc_type_freed(mtp, size);
}

// Release with the debugging aids: the guards are checked and the block's
// real start found before its page is looked up.
[[gnu::noinline]] static void free_debug(void *addr, struct malloc_type *mtp)
{
	if (debug_redzone) {
		addr = redzone_release(addr);
		if (addr == nullptr)
			return;
	}
	uma_slab_t slab = malloc_slab(addr);
	malloc_check_item(slab, addr);
	bool large = (slab->us_flags & UMAS_LARGE) != 0;
	unsigned long size = large ? slab_size(slab) : uma_ptr<struct uma_keg>(slab->us_keg)->uk_size;
	if (debug_redzone)
		memset(addr, 0x55, size);
	if (!large && debug_bloatometer && size <= (unsigned long)KMEM_ZMAX)
		bloatf_stat(addr, size, kmemsize[size >> KMEM_ZSHIFT], mtp->ks_bloat_slot);
	free_slow(addr, mtp, slab);
}

// A cached free that found the processor's free bucket full: the item
// takes the zone's full path.
[[gnu::noinline]] static void free_bucket_full(void *addr, struct malloc_type *mtp, uma_slab_t slab, unsigned long size)
{
	UMA_UNPOISON(addr, size);
	free_slow(addr, mtp, slab);
}

void free(void *addr, struct malloc_type *mtp)
{
	if (addr == nullptr)
		return;
	if (__predict_false(!kmem_fast)) {
		free_debug(addr, mtp);
		return;
	}
	struct vm_page *pg = malloc_page(addr);
	uma_slab_t slab = (uma_slab_t)pg->object;
	// A malloc zone's item (never a large block): the page names the zone,
	// whose processor cache is then one load away.
	uma_zone_t zone = uma_ptr<struct uma_zone>(pg->zone);
	if (__predict_true(zone != nullptr)) {
		uma_keg_t keg = uma_ptr<struct uma_keg>(slab->us_keg);
		if (__predict_false(!keg_item_start(keg, (uintptr_t)addr - slab->us_data)))
			malloc_slab_none(addr);
		// Fast path: into the processor's free bucket, unless sleepers at
		// a limit are owed the item (malloc zones have no destructor).
		struct malloc_type_internal *mti = mtp->ks_handle;
		if (__predict_true(!(keg->uk_flags & UMAZ_FULL) && mti != nullptr)) {
			unsigned long size = keg->uk_size;
			UMA_POISON(addr, size);
			if (__predict_false(!uma_cache_put(&zone->uz_cpu[curcpu], addr)))
				return free_bucket_full(addr, mtp, slab, size);
			struct malloc_type_stats *mtsp = &mti->mti_stats[curcpu];
			mtsp->mts_memfreed += size;
			mtsp->mts_numfrees++;
			mtp->ks_memuse -= size;
			return;
		}
	} else {
		malloc_check_item(slab, addr);
	}
	free_slow(addr, mtp, slab);
}

void *realloc(void *addr, size_t size, struct malloc_type *mtp, int flags)
{
	if (addr == nullptr)
		return malloc(size, mtp, flags);
	size_t alloc;
	if (debug_redzone) {
		// Always a new block, so that the guards move with the size.
		alloc = redzone_get_size(addr);
	} else {
		uma_slab_t slab = malloc_slab(addr);
		alloc = (slab->us_flags & UMAS_LARGE) ? slab_size(slab)
		    : uma_ptr<struct uma_keg>(slab->us_keg)->uk_size;
		if (size <= alloc && (size > (alloc >> 1) || alloc == (size_t)KMEM_ZBASE))
			return addr;
	}
	void *newaddr = malloc(size, mtp, flags);
	if (newaddr == nullptr)
		return nullptr;
	bcopy(addr, newaddr, min((u_int)size, (u_int)alloc));
	free(addr, mtp);
	return newaddr;
}

void *reallocf(void *addr, size_t size, struct malloc_type *mtp, int flags)
{
	void *mem = realloc(addr, size, mtp, flags);
	if (mem == nullptr)
		free(addr, mtp);
	return mem;
}

unsigned long malloc_size_in_bucket(unsigned long size)
{
	if (size == 0)
		return (unsigned long)kmemzones[0].kz_size;
	if (size <= (unsigned long)KMEM_ZMAX)
		return (unsigned long)kmemzones[kmemsize[(size - 1) / KMEM_ZBASE + 1]].kz_size;
	return roundup(size, (unsigned long)PAGE_SIZE);
}

time_t malloc_last_fail(void) { return kmem_uptime() - t_malloc_fail; }

uint64_t malloc_type_inuse(struct malloc_type *mtp)
{
	if (mtp->ks_handle == nullptr)
		return 0;
	uint64_t alloced = 0, freed = 0;
	for (int i = 0; i < MAXCPU; i++) {
		alloced += mtp->ks_handle->mti_stats[i].mts_memalloced;
		freed += mtp->ks_handle->mti_stats[i].mts_memfreed;
	}
	return freed < alloced ? alloced - freed : 0;
}

int malloc_gc_enabled;

int malloc_type_mem_severe(struct malloc_type *mtp) { return malloc_type_inuse(mtp) > vm_mem_mt_max; }

// The kernel map must hold the kernel memory map and, beside it, the
// buffer, pager, exec and pipe maps and the kernel stacks carved later: the
// kernel memory map gets at most half of its free run. Below KMEM_MIN_BYTES
// the start-up's own zones would not fit. Either bound is logged.
static unsigned long kmem_size_fit(unsigned long size)
{
	unsigned long most = trunc_page((unsigned long)vm_map_largest_free(kernel_map) / 2);
	unsigned long fit = size;
	if (fit > most)
		fit = most;
	if (fit < KMEM_MIN_BYTES)
		fit = KMEM_MIN_BYTES;
	if (fit < size)
		printf("vm.kmem_size %lu is more than the kernel map can hold, using %lu\n", size, fit);
	else if (fit > size)
		printf("vm.kmem_size %lu is less than the kernel needs, using %lu\n", size, fit);
	return fit;
}

// Start-up.
static void kmeminit(void *)
{
	if (kmem_initialised)
		return;
	kmem_initialised = 1;
	mtx_init(&malloc_mtx, "malloc", nullptr, MTX_DEF);
	mtx_init(&redzone_mem_history_lock, "redzone_mem_history_lock", nullptr, MTX_SPIN);
	mtx_init(&bloato_lock, "Bloat_o_Meter_lock", nullptr, MTX_SPIN);
	TUNABLE_INT_FETCH("debug.redzone", &debug_redzone);
	TUNABLE_INT_FETCH("debug.bloatometer", &debug_bloatometer);

	unsigned long mem_size = (unsigned long)physmem;
	int ncl = &nmbclusters != nullptr ? nmbclusters : 0;
	if (ncl == 0) {
		int users = maxusers > 0 ? maxusers : 32;
		ncl = users * 64 + 1024;
	}
	// The limit the mbuf start-up raises that default to from memory: the
	// map is sized for the clusters that limit lets in, with their mbufs.
	if (qzv_get_nmbclusters != nullptr && (int)qzv_get_nmbclusters() > ncl)
		ncl = (int)qzv_get_nmbclusters();
	vm_kmem_size = (unsigned long)ncl * PAGE_SIZE + KMEM_OTHER_BYTES;

	TUNABLE_INT_FETCH("vm.kmem_size_scale", (int *)&vm_kmem_size_scale);
	if (vm_kmem_size_scale > 0 && mem_size / vm_kmem_size_scale > vm_kmem_size / PAGE_SIZE)
		vm_kmem_size = (mem_size / vm_kmem_size_scale) * PAGE_SIZE;
	TUNABLE_ULONG_FETCH("vm.kmem_size_max", &vm_kmem_size_max);
	if (vm_kmem_size_max > 0 && vm_kmem_size >= vm_kmem_size_max)
		vm_kmem_size = vm_kmem_size_max;
	// A size of 0 from the loader means none, as it does for the two above.
	unsigned long asked = 0;
	if (TUNABLE_ULONG_FETCH("kern.vm.kmem.size", &asked))
		printf("kern.vm.kmem.size is now called vm.kmem_size!\n");
	TUNABLE_ULONG_FETCH("vm.kmem_size", &asked);
	if (asked != 0)
		vm_kmem_size = asked;
	if ((vm_kmem_size / 2) / PAGE_SIZE > mem_size)
		vm_kmem_size = 2 * mem_size * PAGE_SIZE;
	vm_kmem_size = kmem_size_fit(vm_kmem_size);

	vm_mem_mt_max = vm_kmem_size / 10 * 7;
	vm_kmem_map_free = (unsigned int)vm_kmem_size;
	vm_kmem_des_free = (unsigned int)(vm_kmem_size / 5);
	init_param3((long)(vm_kmem_size / PAGE_SIZE));

	vm_offset_t kmembase, kmemlimit;
	kmem_map = kmem_suballoc(kernel_map, &kmembase, &kmemlimit, vm_kmem_size);
	vm_map_set_system(kmem_map);
	uma_startup2();

	mt_zone = uma_zcreate("mt_zone", sizeof(struct malloc_type_internal), nullptr, nullptr,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_PAGETAG);
	for (int i = 0, indx = 0; kmemzones[indx].kz_size != 0; indx++) {
		int size = kmemzones[indx].kz_size;
		kmemzones[indx].kz_zone = uma_zcreate(kmemzones[indx].kz_name, (size_t)size, nullptr,
		    nullptr, nullptr, nullptr, 3, UMAZ_PAGETAG);
		for (; i <= size; i += KMEM_ZBASE)
			kmemsize[i >> KMEM_ZSHIFT] = (uint8_t)indx;
	}
	kmem_fast = !debug_redzone && !debug_bloatometer;
}
SYSINIT(kmem, SI_SUB_KMEM, SI_ORDER_FIRST, kmeminit, nullptr);

void malloc_init(void *data)
{
	struct malloc_type *mtp = (struct malloc_type *)data;
	if (mtp->ks_magic != M_MAGIC)
		panic("malloc type lacks magic");
	// A type used before its registration step was registered then.
	if (mtp->ks_handle != nullptr)
		return;
	if (!kmem_initialised)
		kmeminit(nullptr);
	mtp->ks_handle = (struct malloc_type_internal *)uma_zalloc(mt_zone, M_WAITOK | M_ZERO);
	mtx_lock(&malloc_mtx);
	mtp->ks_next = kmemstatistics;
	kmemstatistics = mtp;
	kmemcount++;
	mtx_unlock(&malloc_mtx);
}

void malloc_uninit(void *data)
{
	struct malloc_type *mtp = (struct malloc_type *)data;
	struct malloc_type_internal *mtip = mtp->ks_handle;
	if (mtip == nullptr)
		return;
	mtx_lock(&malloc_mtx);
	for (struct malloc_type **pp = &kmemstatistics; *pp != nullptr; pp = &(*pp)->ks_next) {
		if (*pp == mtp) {
			*pp = mtp->ks_next;
			kmemcount--;
			break;
		}
	}
	mtp->ks_handle = nullptr;
	mtx_unlock(&malloc_mtx);

	uint64_t alloced = 0, freed = 0, allocs = 0, frees = 0;
	for (int i = 0; i < MAXCPU; i++) {
		alloced += mtip->mti_stats[i].mts_memalloced;
		freed += mtip->mti_stats[i].mts_memfreed;
		allocs += mtip->mti_stats[i].mts_numallocs;
		frees += mtip->mti_stats[i].mts_numfrees;
	}
	if ((int64_t)(alloced - freed) > 0 || (int64_t)(allocs - frees) > 0)
		printf("Warning: memory type %s leaked memory on destroy (%ld allocations, %ld bytes leaked).\n",
		    mtp->ks_shortdesc, (long)(allocs - frees), (long)(alloced - freed));
	uma_zfree(mt_zone, mtip);
}

// The memory watcher "vmkmemdaemon": once a second, types near the ceiling
// and a reclaim when the kernel map runs low.
static constexpr int LOG_NOTICE_PRI = 5;
static time_t kmem_type_last_logged;
static uint64_t kmem_type_sightings;

void malloc_check_kmem_types(void)
{
	unsigned long threshold = (vm_mem_mt_max / 100) * 80;
	uint64_t largest = 0;
	mtx_lock(&malloc_mtx);
	for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next) {
		uint64_t use = malloc_type_inuse(mtp);
		if (use > mtp->ks_maxused)
			mtp->ks_maxused = (uint32_t)use;
		if (use > threshold) {
			time_t now = kmem_uptime();
			if (kmem_type_sightings++ == 0 || now - kmem_type_last_logged >= 60) {
				log(LOG_NOTICE_PRI, "kmem type %s using %jdK, %s limit %luK\n", mtp->ks_shortdesc,
				    (intmax_t)(use / 1024), use >= vm_mem_mt_max ? "exceeding" : "approaching",
				    vm_mem_mt_max / 1024);
				kmem_type_last_logged = now;
			}
		}
		if (use > largest)
			largest = use;
	}
	mtx_unlock(&malloc_mtx);
	unsigned long ceiling_k = vm_mem_mt_max / 1024;
	vm_kmem_mt_used_max_percent = ceiling_k != 0 ? (unsigned int)((largest / 1024) * 100 / ceiling_k) : 0;
}

static int vm_kmemd_needed;     // the watcher's wait channel
static bool vm_kmemd_asked;

void vm_kmemd_pass(void)
{
	malloc_check_kmem_types();
	bool asked = vm_kmemd_asked;
	vm_kmemd_asked = false;
	if (asked || vm_kmem_map_free <= vm_kmem_des_free) {
		t_qzv_kmem_reclaim_called = kmem_uptime();
		qzv_kmem_reclaim_count++;
		mtx_lock(&Giant);
		uma_reclaim();
		mtx_unlock(&Giant);
	}
}

void vm_kmemd_reclaim_now(void)
{
	if (vm_kmemd_asked)
		return;
	vm_kmemd_asked = true;
	wakeup(&vm_kmemd_needed);
}

static void vm_kmemd(void)
{
	for (;;) {
		vm_kmemd_pass();
		tsleep(&vm_kmemd_needed, PVM, "psleep", hz);
	}
}

static struct kproc_desc vm_kmemd_kp = { "vmkmemdaemon", vm_kmemd, nullptr };
SYSINIT(vmkmemdaemon, SI_SUB_KTHREAD_IDLE, SI_ORDER_ANY, kproc_start, &vm_kmemd_kp);

// Reports.
static void mt_sum(struct malloc_type *mtp, struct malloc_type_stats *sum)
{
	bzero(sum, sizeof(*sum));
	if (mtp->ks_handle == nullptr)
		return;
	for (int i = 0; i < MAXCPU; i++) {
		const struct malloc_type_stats *s = &mtp->ks_handle->mti_stats[i];
		sum->mts_memalloced += s->mts_memalloced;
		sum->mts_memfreed += s->mts_memfreed;
		sum->mts_numallocs += s->mts_numallocs;
		sum->mts_numfrees += s->mts_numfrees;
		sum->mts_size |= s->mts_size;
	}
}

// A right-aligned number column; a value as wide as the column, or wider,
// gets a blank before it so that it never runs into the column before.
static void mt_column(struct sbuf *sb, int width, uint64_t v, const char *unit)
{
	int digits = 1;
	for (uint64_t x = v; x >= 10; x /= 10)
		digits++;
	sbuf_printf(sb, "%*llu%s", digits >= width ? digits + 1 : width, (unsigned long long)v, unit);
}

// A line's room: the columns at their widths, every size class and a
// margin for wide values.
static constexpr int MT_LINE = 176;

static int sysctl_kern_malloc(SYSCTL_HANDLER_ARGS)
{
	struct sbuf sbuf;
	mtx_lock(&malloc_mtx);
	int cnt = kmemcount;
	mtx_unlock(&malloc_mtx);
	int bufsize = (cnt + 1) * MT_LINE;
	char *buf = (char *)malloc((size_t)bufsize, M_TEMP, M_WAITOK | M_ZERO);
	sbuf_new(&sbuf, buf, bufsize, SBUF_FIXEDLEN);

	mtx_lock(&malloc_mtx);
	sbuf_printf(&sbuf, "\n        Type  InUse MemUse HighUse Requests  Size(s)\n");
	for (struct malloc_type *mtp = kmemstatistics; cnt != 0 && mtp != nullptr; mtp = mtp->ks_next, cnt--) {
		struct malloc_type_stats s;
		mt_sum(mtp, &s);
		if (s.mts_numallocs == 0)
			continue;
		uint64_t inuse = s.mts_numallocs > s.mts_numfrees ? s.mts_numallocs - s.mts_numfrees : 0;
		uint64_t memuse = s.mts_memalloced > s.mts_memfreed ? s.mts_memalloced - s.mts_memfreed : 0;
		sbuf_printf(&sbuf, "%13s", mtp->ks_shortdesc);
		mt_column(&sbuf, 6, inuse, "");
		mt_column(&sbuf, 6, (memuse + 1023) / 1024, "K       -");
		mt_column(&sbuf, 9, s.mts_numallocs, "");
		bool first = true;
		for (int i = 0; i < KMEM_NZONES; i++) {
			if (s.mts_size & ((uint64_t)1 << i)) {
				sbuf_printf(&sbuf, first ? "  %s" : ",%s", kmemzones[i].kz_name);
				first = false;
			}
		}
		sbuf_printf(&sbuf, "\n");
	}
	sbuf_finish(&sbuf);
	mtx_unlock(&malloc_mtx);
	int error = SYSCTL_OUT(req, sbuf_data(&sbuf), (size_t)sbuf_len(&sbuf) + 1);
	sbuf_delete(&sbuf);
	free(buf, M_TEMP);
	return error;
}

static constexpr int MALLOC_TYPE_STREAM_VERSION = 1;
static constexpr int MALLOC_MAX_NAME = 32;
static constexpr int MALLOC_TYPE_RECORD = MALLOC_MAX_NAME + 64;

static int sysctl_kern_malloc_stats(SYSCTL_HANDLER_ARGS)
{
	struct sbuf sbuf;
	char *buffer;
	int cnt, buflen;

	mtx_lock(&malloc_mtx);
	for (;;) {
		cnt = kmemcount;
		mtx_unlock(&malloc_mtx);
		buflen = cnt * MALLOC_TYPE_RECORD + 17;
		buffer = (char *)malloc((size_t)buflen, M_TEMP, M_WAITOK | M_ZERO);
		mtx_lock(&malloc_mtx);
		if (kmemcount <= cnt)
			break;
		mtx_unlock(&malloc_mtx);
		free(buffer, M_TEMP);
		mtx_lock(&malloc_mtx);
	}
	sbuf_new(&sbuf, buffer, buflen, SBUF_FIXEDLEN);
	sbuf_le32(&sbuf, MALLOC_TYPE_STREAM_VERSION);
	sbuf_le32(&sbuf, MAXCPU);
	sbuf_le32(&sbuf, (uint32_t)kmemcount);
	sbuf_le32(&sbuf, 0);
	for (struct malloc_type *mtp = kmemstatistics; mtp != nullptr; mtp = mtp->ks_next) {
		char name[MALLOC_MAX_NAME];
		bzero(name, sizeof(name));
		strlcpy(name, mtp->ks_shortdesc, sizeof(name));
		sbuf_bcat(&sbuf, name, sizeof(name));
		for (int i = 0; i < MAXCPU; i++) {
			const struct malloc_type_stats *s = &mtp->ks_handle->mti_stats[i];
			sbuf_le64(&sbuf, s->mts_memalloced);
			sbuf_le64(&sbuf, s->mts_memfreed);
			sbuf_le64(&sbuf, s->mts_numallocs);
			sbuf_le64(&sbuf, s->mts_numfrees);
			sbuf_le64(&sbuf, s->mts_size);
			sbuf_le64(&sbuf, 0);
			sbuf_le64(&sbuf, 0);
			sbuf_le64(&sbuf, 0);
		}
	}
	int error = 0;
	if (sbuf_overflowed(&sbuf)) {
		error = ENOMEM;
	} else {
		sbuf_finish(&sbuf);
	}
	mtx_unlock(&malloc_mtx);
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(&sbuf), (size_t)sbuf_len(&sbuf));
	sbuf_delete(&sbuf);
	free(buffer, M_TEMP);
	return error;
}

SYSCTL_PROC(_kern, OID_AUTO, malloc, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_kern_malloc,
    "A", "Malloc Stats");
SYSCTL_PROC(_kern, OID_AUTO, malloc_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0,
    sysctl_kern_malloc_stats, "s,malloc_type_ustats", "Return malloc types");
SYSCTL_INT(_kern, OID_AUTO, malloc_count, CTLFLAG_RD, &kmemcount, 0, "Count of kernel malloc types");
SYSCTL_ULONG(_vm, OID_AUTO, kmem_size, CTLFLAG_RD, &vm_kmem_size, 0, "Size of kernel memory");
SYSCTL_ULONG(_vm, OID_AUTO, kmem_size_max, CTLFLAG_RD, &vm_kmem_size_max, 0, "Maximum size of kernel memory");
SYSCTL_UINT(_vm, OID_AUTO, kmem_size_scale, CTLFLAG_RD, &vm_kmem_size_scale, 0,
    "Scale factor for kernel memory size");
SYSCTL_ULONG(_vm, OID_AUTO, vm_mem_mt_max, CTLFLAG_RW, &vm_mem_mt_max, 0,
    "Max size possible for each malloc type ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_map_free, CTLFLAG_RD, &vm_kmem_map_free, 0, "Size of free kernel memory ");
SYSCTL_UINT(_vm, OID_AUTO, kmem_mt_used_max_percent, CTLFLAG_RD, &vm_kmem_mt_used_max_percent, 0,
    "max percent usage of kmem by a memory type");
