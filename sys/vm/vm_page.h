#ifndef _VM_VM_PAGE_H_
#define _VM_VM_PAGE_H_

// Page records, the paging queues and the VM counters.
//
// Every physical page of the memory window that the start-up leaves in
// phys_avail has a record in vm_page_array (index pa / PAGE_SIZE -
// first_page) and lives on exactly one of the 69 queues, or on none while
// wired. The free queues, the hold queue and the contiguous pool are
// guarded by the spin mutex vm_page_queue_free_mtx; every other queue and
// page state by vm_page_queue_mtx.
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/types.h"

struct vm_object;
struct pv_entry;

// The physical map's part of a page record.
struct md_page {
	int pvh_attrs;                           // PV_MOD | PV_REF over all mappings
	struct pv_entry *pv_first;               // the page's mappings
	struct pv_entry **pv_last;
	// The window page has not been written since boot: the host's fresh
	// memory reads as zeros, so zeroing it needs no stores.
	uint8_t pv_untouched;
};

struct vm_page {
	struct vm_page *pageq_next, *pageq_prev;    // paging queue
	struct vm_page *listq_next, *listq_prev;    // object's index-ordered list
	struct vm_page *left, *right;               // object's splay tree
	struct vm_object *object;                   // owner (a slab's header for slab pages)
	uint64_t pindex;
	vm_paddr_t phys_addr;
	struct md_page md;
	uint16_t queue;
	uint16_t flags;
	uint16_t pc;                                // colour
	uint16_t wire_count;
	uint32_t cow;
	int16_t hold_count;
	uint8_t act_count;
	uint8_t busy;                               // shared busy
	uint8_t valid;
	uint8_t dirty;
	uint32_t zone;                              // a malloc slab's zone (32-bit kernel address)
};
typedef struct vm_page *vm_page_t;

// Page flags.
inline constexpr uint16_t PG_BUSY = 0x0001;
inline constexpr uint16_t PG_WANTED = 0x0002;
inline constexpr uint16_t PG_WINATCFLS = 0x0004;
inline constexpr uint16_t PG_FICTITIOUS = 0x0008;
inline constexpr uint16_t PG_WRITEABLE = 0x0010;
inline constexpr uint16_t PG_ZERO = 0x0040;
inline constexpr uint16_t PG_REFERENCED = 0x0080;
inline constexpr uint16_t PG_CLEANCHK = 0x0100;
inline constexpr uint16_t PG_SWAPINPROG = 0x0200;
inline constexpr uint16_t PG_NOSYNC = 0x0400;
inline constexpr uint16_t PG_UNMANAGED = 0x0800;
inline constexpr uint16_t PG_MARKER = 0x1000;
inline constexpr uint16_t PG_SLAB = 0x2000;
inline constexpr uint16_t PG_POOL = 0x4000;

// Queues.
inline constexpr int PQ_NONE = 0;
inline constexpr int PQ_FREE = 1;
inline constexpr int PQ_NUMCOLORS = 32;
inline constexpr int PQ_COLORMASK = PQ_NUMCOLORS - 1;
inline constexpr int PQ_INACTIVE = 33;
inline constexpr int PQ_ACTIVE = 34;
inline constexpr int PQ_CACHE = 35;
inline constexpr int PQ_HOLD = 67;
inline constexpr int PQ_PHYS_CONTIG = 68;
inline constexpr int PQ_COUNT = 69;

struct vpgqueues {
	struct vm_page *pl_first, *pl_last;
	u_int *cnt;
	int lcnt;
};
extern struct vpgqueues vm_page_queues[PQ_COUNT];

static inline bool vm_page_in_cache(const struct vm_page *m) { return m->queue - m->pc == PQ_CACHE; }
static inline bool vm_page_in_free(const struct vm_page *m) { return m->queue - m->pc == PQ_FREE; }

// Valid and dirty blocks: 8 of 512 bytes.
inline constexpr int DEV_BSIZE_VM = 512;
inline constexpr uint8_t VM_PAGE_BITS_ALL = 0xff;
int vm_page_bits(int base, int size);

// Allocation request word.
inline constexpr int VM_ALLOC_NORMAL = 0;
inline constexpr int VM_ALLOC_INTERRUPT = 1;
inline constexpr int VM_ALLOC_SYSTEM = 2;
inline constexpr int VM_ALLOC_CLASS_MASK = 3;
inline constexpr int VM_ALLOC_WIRED = 0x20;
inline constexpr int VM_ALLOC_ZERO = 0x40;
inline constexpr int VM_ALLOC_RETRY = 0x80;
inline constexpr int VM_ALLOC_NOOBJ = 0x100;
inline constexpr int VM_ALLOC_NOBUSY = 0x200;

// The counters record, reported under vm.stats.
struct vmmeter {
	u_int v_swtch, v_trap, v_syscall, v_intr, v_soft;
	u_int v_vm_faults, v_cow_faults, v_cow_optim, v_zfod, v_ozfod;
	u_int v_swapin, v_swapout, v_swappgsin, v_swappgsout;
	u_int v_vnodein, v_vnodeout, v_vnodepgsin, v_vnodepgsout;
	u_int v_intrans, v_reactivated, v_pdwakeups, v_pdpages;
	u_int v_dfree, v_pfree, v_tfree;
	u_int v_page_size, v_page_count;
	u_int v_free_reserved, v_free_target, v_free_min, v_free_count;
	u_int v_wire_count, v_active_count, v_inactive_target, v_inactive_count;
	u_int v_cache_count, v_cache_min, v_cache_max;
	u_int v_pageout_free_min, v_interrupt_free_min, v_free_severe;
	u_int v_forks, v_vforks, v_rforks, v_kthreads;
	u_int v_forkpages, v_vforkpages, v_rforkpages, v_kthreadpages;
};
static_assert(sizeof(struct vmmeter) == 49 * 4, "vmmeter: 49 counters");
extern struct vmmeter cnt;
// The processor's own record (one processor).
extern struct vmmeter pcpu_cnt;

// Paging needed: free + cache below the reserve plus the cache minimum.
static inline bool vm_paging_needed(void)
{
	return cnt.v_free_count + cnt.v_cache_count < cnt.v_free_reserved + cnt.v_cache_min;
}
static inline bool vm_page_count_min(void)
{
	return cnt.v_free_min > cnt.v_free_count + cnt.v_cache_count;
}

extern struct vm_page *vm_page_array;
extern long vm_page_array_size;
extern long first_page;
extern int vm_page_zero_count;
extern int cnt_prezero;
extern int vm_phys_contig_count;
extern int need_phys_contig_mem_pool;
extern int idlezero_enable;
extern int idlezero_enable_default;
extern int vm_pageout_deficit;
extern int vm_pages_needed;
extern int vm_pageout_pages_needed;
extern struct mtx vm_page_queue_mtx;
extern struct mtx vm_page_queue_free_mtx;

// The page record of a physical address, or null outside the array.
static inline struct vm_page *PHYS_TO_VM_PAGE(vm_paddr_t pa)
{
	long i = (long)(pa / PAGE_SIZE) - first_page;
	return vm_page_array != nullptr && i >= 0 && i < vm_page_array_size ? &vm_page_array[i] : nullptr;
}
static inline vm_paddr_t VM_PAGE_TO_PHYS(const struct vm_page *m) { return m->phys_addr; }

// Queues.
void vm_pageq_init(void);
void vm_pageq_enqueue(int queue, struct vm_page *m);
void vm_pageq_insert(int queue, struct vm_page *m, bool athead);
// Wakes the page daemon's and the memory waiters once enough is free.
void vm_page_free_wakeup(void);
void vm_pageq_requeue(struct vm_page *m);
void vm_pageq_remove_nowakeup(struct vm_page *m);
void vm_pageq_remove(struct vm_page *m);
struct vm_page *vm_pageq_find(int basequeue, int index, bool prefer_zero);
void vm_pageq_add_new_page(vm_paddr_t pa);
void vm_add_phys_contig_page(vm_paddr_t pa);

// Object index.
struct vm_page *vm_page_lookup(struct vm_object *object, uint64_t pindex);
struct vm_page *vm_page_splay(uint64_t pindex, struct vm_page *root);
void vm_page_insert(struct vm_page *m, struct vm_object *object, uint64_t pindex);
void vm_page_remove(struct vm_page *m);
void vm_page_rename(struct vm_page *m, struct vm_object *new_object, uint64_t new_pindex);

// Busy, hold, I/O.
void vm_page_flag_set(struct vm_page *m, uint16_t bits);
void vm_page_flag_clear(struct vm_page *m, uint16_t bits);
void vm_page_busy(struct vm_page *m);
void vm_page_flash(struct vm_page *m);
void vm_page_wakeup(struct vm_page *m);
void vm_page_io_start(struct vm_page *m);
void vm_page_io_finish(struct vm_page *m);
void vm_page_hold(struct vm_page *m);
void vm_page_unhold(struct vm_page *m);
bool vm_page_sleep_if_busy(struct vm_page *m, bool also_m_busy, const char *msg);

// Valid and dirty.
void vm_page_dirty(struct vm_page *m);
void vm_page_clear_dirty(struct vm_page *m, int base, int size);
void vm_page_test_dirty(struct vm_page *m);
bool vm_page_is_valid(struct vm_page *m, int base, int size);
void vm_page_set_invalid(struct vm_page *m, int base, int size);
void vm_page_set_validclean(struct vm_page *m, int base, int size);
void vm_page_zero_invalid(struct vm_page *m, bool setvalid);

// State transitions.
void vm_page_wire(struct vm_page *m);
void vm_page_unwire(struct vm_page *m, int activate);
void vm_page_unmanage(struct vm_page *m);
void vm_page_activate(struct vm_page *m);
void vm_page_deactivate(struct vm_page *m);
void vm_page_dontneed(struct vm_page *m);
void vm_page_cache(struct vm_page *m);
bool vm_page_try_to_cache(struct vm_page *m);
bool vm_page_try_to_free(struct vm_page *m);
void vm_page_cowsetup(struct vm_page *m);
void vm_page_cowclear(struct vm_page *m);
void vm_page_cowfault(struct vm_page *m);
extern int so_zerocp_fullpage;

// Allocation and freeing.
vm_offset_t vm_page_startup(vm_offset_t vaddr);
void vm_set_page_size(void);
struct vm_page *vm_page_alloc(struct vm_object *object, uint64_t pindex, int req);
struct vm_page *vm_page_grab(struct vm_object *object, uint64_t pindex, int req);
void vm_page_free(struct vm_page *m);
// Frees a wired kernel page (kernel memory, a zone's slab page): its slab
// tags go and its wiring is given back first.
void vm_page_free_kernel(struct vm_page *m);
void vm_page_free_zero(struct vm_page *m);
void vm_page_free_toq(struct vm_page *m);
struct vm_page *vm_page_select_cache(int color);
void vm_wait(void);
void vm_waitpfault(void);
bool vm_page_zero_check(void);
void pagezero_start(void *);
void vm_page_zero_idle_wakeup(void);
void pagedaemon_wakeup(void);
// The physical map asks the next scan to collect its mapping records.
extern int pmap_pagedaemon_waken;
// npages physically contiguous free pages starting on a multiple of align
// pages, taken off the free queues and wired; null when there is no run.
struct vm_page *vm_page_alloc_run(u_int npages, u_int align, int req);

// The page daemon's start-up thresholds from the page counts.
void vm_pageout_thresholds(void);

#endif
