// Page allocation: the page array at start-up, allocation by request
// class with reserves, freeing, waiting for memory, and the idle-time
// zeroing thread "pagezero".
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/platform_hooks.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pageout.h"

// Hands out physical pages and takes them back. vm_page_startup has to run first, since it sets up
// both mutexes, the page array and the queues that the rest works on. vm_page_alloc serves a
// request from the free queues, turns cached pages into free ones when the reserve is reached, and
// otherwise wakes the page daemon and returns null, so that a caller such as vm_page_grab can
// sleep in vm_wait. Pages come back through vm_page_free_toq, which picks the queue from the
// page's flags and hold count. The pagezero thread zeroes free pages in the background and shares
// the free-queue lock and vm_page_zero_count with both paths.
struct vm_page *vm_page_array;
long vm_page_array_size;
long first_page;
int vm_page_zero_count;
int cnt_prezero;
int vm_phys_contig_count;
int need_phys_contig_mem_pool;
// Goes up by one when vm_page_alloc fails for want of free or cached pages; a failure on an empty
// contiguous pool does not count.
int vm_pageout_deficit;
int vm_pages_needed;
int vm_pageout_pages_needed;
static inline void vm_uncache_wakeup(void) { vmuncachedaemon_wakeup(); }

// The result can be null. Callers test pageproc against null first, otherwise a null process would
// match an unset pageproc and pass for the page daemon.
static inline struct proc *curproc_of(void) { return curthread != nullptr ? curthread->td_proc : nullptr; }
struct mtx vm_page_queue_mtx;
struct mtx vm_page_queue_free_mtx;

int boot_pages = 48;
TUNABLE_INT("vm.boot_pages", &boot_pages);

int idlezero_enable_default = 1;
TUNABLE_INT("vm.idlezero_enable", &idlezero_enable_default);
// Stays 0 until vm_pagezero copies the tunable into it, so vm_page_zero_check refuses work before
// the thread runs.
int idlezero_enable;
SYSCTL_INT(_vm, OID_AUTO, idlezero_enable, CTLFLAG_RW, &idlezero_enable, 0, "Allow the kernel to use idle cpu cycles to zero-out pages");
static int idlezero_maxrun = 16;
TUNABLE_INT("vm.idlezero_maxrun", &idlezero_maxrun);
SYSCTL_INT(_vm, OID_AUTO, idlezero_maxrun, CTLFLAG_RW, &idlezero_maxrun, 0, "Maximum pages to zero per run");
SYSCTL_INT(_vm, OID_AUTO, vm_phys_contig_count, CTLFLAG_RD, &vm_phys_contig_count, 0, "Pages in the contiguous pool");
SYSCTL_DECL(_vm_stats_misc);
SYSCTL_INT(_vm_stats_misc, OID_AUTO, zero_page_count, CTLFLAG_RD, &vm_page_zero_count, 0, "Number of zeroed pages");
SYSCTL_INT(_vm_stats_misc, OID_AUTO, cnt_prezero, CTLFLAG_RD, &cnt_prezero, 0, "Pages zeroed by the idle thread");

// Contiguous-pool size by installed memory.
static const struct {
	// Inclusive upper bound in bytes. The table is searched from the top, so entries must stay in
	// ascending order.
	uint64_t upto;
	int pages;
} contig_pool_sizes[] = {
	{128ull << 20, 5792}, {256ull << 20, 22176}, {384ull << 20, 38560}, {512ull << 20, 54944},
	{640ull << 20, 61728}, {768ull << 20, 68512}, {896ull << 20, 75296}, {1024ull << 20, 110240},
};

// Takes the first entry whose bound is not below installed memory: 200 MB skips the 128 MB entry
// and gives 22176 pages, while exactly 128 MB still gives 5792. Above 1 GB the last return
// applies.
static int contig_pool_pages(void)
{
	uint64_t mem = (uint64_t)Maxmem * PAGE_SIZE;
	for (const auto &e : contig_pool_sizes)
		if (mem <= e.upto)
			return e.pages;
	return 147616;
}

void vm_set_page_size(void)
{
	if (cnt.v_page_size == 0)
		cnt.v_page_size = PAGE_SIZE;
	// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 6144 & 6143 is 4096
	// and panics.
	if ((cnt.v_page_size & (cnt.v_page_size - 1)) != 0)
		panic("vm_set_page_size: page size not a power of two");
}

// Carves the boot pages and then the page array off the top of the largest physical range, maps
// both at vaddr, and queues what remains. Returns the first kernel virtual address after these
// mappings.
vm_offset_t vm_page_startup(vm_offset_t vaddr)
{
	vm_paddr_t total = 0;
	int biggestone = 0;
	vm_paddr_t biggestsize = 0;
	int nranges = 0;
	for (int i = 0; phys_avail[i + 1] != 0; i += 2) {
		// Ranges shrink inwards to whole pages. One that holds no full page counts as size 0
		// instead of wrapping below zero.
		phys_avail[i] = (vm_paddr_t)round_page(phys_avail[i]);
		phys_avail[i + 1] = (vm_paddr_t)trunc_page(phys_avail[i + 1]);
		vm_paddr_t size = phys_avail[i + 1] > phys_avail[i] ? phys_avail[i + 1] - phys_avail[i] : 0;
		if (size > biggestsize) {
			biggestone = i;
			biggestsize = size;
		}
		total += size;
		nranges = i / 2 + 1;
	}
	vm_paddr_t end = phys_avail[biggestone + 1];
	vaddr = round_page(vaddr);

	// Recursion is allowed because the holder calls routines that may take the lock again. The
	// free-queue lock spins, since interrupt-class requests take it too and must not sleep.
	mtx_init(&vm_page_queue_mtx, "vm page queue mutex", nullptr, MTX_DEF | MTX_RECURSE);
	mtx_init(&vm_page_queue_free_mtx, "vm page queue free mutex", nullptr, MTX_SPIN);
	vm_pageq_init();

	// The zone allocator's boot pages, from the top of the largest range.
	if (boot_pages < 1)
		boot_pages = 1;
	// The range must keep most of its pages for the page array and the rest.
	long most = (long)((end - phys_avail[biggestone]) / PAGE_SIZE / 4);
	// At most a quarter of the largest range may go to boot pages: with 100 pages there, a
	// boot_pages of 48 is cut to 25.
	if (boot_pages > most) {
		printf("vm.boot_pages %d is more than memory allows, using %ld\n", boot_pages, most);
		boot_pages = (int)most;
	}
	vm_paddr_t new_end = (vm_paddr_t)trunc_page(end - (vm_paddr_t)boot_pages * PAGE_SIZE);
	vm_offset_t mapped = pmap_map(&vaddr, new_end, end, VM_PROT_READ | VM_PROT_WRITE);
	// Memory the board handed over zeroed is not zeroed again: on the
	// hosted board that second pass over the page array was a tenth of a
	// boot.
	if (!pmap_boot_memory_zeroed(new_end, end))
		bzero((void *)mapped, end - new_end);
	uma_startup((void *)mapped, boot_pages);
	vm_paddr_t taken = end - new_end;
	end = new_end;

	// The page records, below the boot pages.
	vm_paddr_t last_end = phys_avail[(nranges - 1) * 2 + 1];
	first_page = (long)(phys_avail[0] / PAGE_SIZE);
	// The array spans from the first range's start to the last range's end, holes included.
	// Records for holes and for the boot pages stay zeroed, so their queue is PQ_NONE and the run
	// scans pass over them.
	long page_range = (long)(last_end / PAGE_SIZE) - first_page;
	vm_paddr_t array_bytes = (vm_paddr_t)round_page((vm_paddr_t)page_range * sizeof(struct vm_page));
	long npages = (long)((total - (vm_paddr_t)page_range * sizeof(struct vm_page) - taken) / PAGE_SIZE);
	vaddr += PAGE_SIZE;    // an unmapped page below the array
	new_end = (vm_paddr_t)trunc_page(end - array_bytes);
	mapped = pmap_map(&vaddr, new_end, end, VM_PROT_READ | VM_PROT_WRITE);
	vm_page_array = (struct vm_page *)mapped;
	if (!pmap_boot_memory_zeroed(new_end, end))
		bzero(vm_page_array, (size_t)page_range * sizeof(struct vm_page));
	vm_page_array_size = page_range;
	// Cuts the array and the boot pages out of the range, so the loop below cannot queue them as
	// free memory.
	phys_avail[biggestone + 1] = new_end;
	cnt.v_page_count = 0;
	cnt.v_free_count = 0;

	int pool = 0;
	for (int i = 0; phys_avail[i + 1] != 0 && npages > 0; i += 2) {
		if (dogreset != nullptr)
			dogreset(-1);
		// The pool is filled from the start of the largest range, to keep it contiguous. If that
		// range runs out first, the rest is logged and dropped when the next range begins, not
		// taken from elsewhere.
		if (i == biggestone && need_phys_contig_mem_pool)
			pool = contig_pool_pages();
		else if (pool > 0) {
			log(LOG_ERR, "vm_page_startup: physically contiguous chunk short of %d pages\n", pool);
			pool = 0;
		}
		for (vm_paddr_t pa = phys_avail[i]; pa < phys_avail[i + 1] && npages > 0; pa += PAGE_SIZE, npages--) {
			if (pool > 0) {
				vm_add_phys_contig_page(pa);
				pool--;
			} else
				vm_pageq_add_new_page(pa);
		}
	}
	return vaddr;
}

// Takes m off its free queue; the caller holds the free-queue lock.
static void take_free_page(struct vm_page *m, int req, bool pool)
{
	vm_pageq_remove_nowakeup(m);
	m->md.pv_untouched = 0;    // its new owner writes it
	uint16_t flags = PG_BUSY;
	if (m->flags & PG_ZERO) {
		// Zeroed pool pages were not counted when vm_page_free_toq queued them, so they must not
		// be subtracted here.
		if (!pool)
			vm_page_zero_count--;
		// PG_ZERO survives only if the caller asked for it. Its absence after a VM_ALLOC_ZERO
		// request tells the caller to zero the page itself, as vm_page_grab does.
		flags = (req & VM_ALLOC_ZERO) ? (PG_ZERO | PG_BUSY) : PG_BUSY;
	}
	if (req & (VM_ALLOC_NOOBJ | VM_ALLOC_NOBUSY))
		flags &= (uint16_t)~PG_BUSY;
	// The assignment below replaces the old flags, so PG_POOL has to be set again or the page
	// would later be freed to the ordinary queues.
	if (pool)
		flags |= PG_POOL;
	m->flags = flags;
	if (req & VM_ALLOC_WIRED) {
		__atomic_add_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
		m->wire_count = 1;
	} else
		m->wire_count = 0;
	m->hold_count = 0;
	m->act_count = 0;
	m->busy = 0;
	m->valid = 0;
}

// Never sleeps for memory; null means the caller must wait or give up. The object may be null only
// with VM_ALLOC_NOOBJ, where pindex merely picks the colour.
struct vm_page *vm_page_alloc(struct vm_object *object, uint64_t pindex, int req)
{
	int page_req = req & VM_ALLOC_CLASS_MASK;
	// Spreads neighbouring indexes over the 32 colours: pindex 40 in an object with pg_color 5
	// gives 45 & 31 = 13, and with VM_ALLOC_NOOBJ 40 & 31 = 8.
	int color = (req & VM_ALLOC_NOOBJ) ? (int)(pindex & PQ_COLORMASK)
	                                     : (int)((pindex + object->pg_color) & PQ_COLORMASK);
	// The page daemon may need pages in order to free others, so its normal requests are raised to
	// the system class and may dip into the reserve.
	if (pageproc != nullptr && curproc_of() == pageproc && page_req != VM_ALLOC_INTERRUPT)
		page_req = VM_ALLOC_SYSTEM;
	struct vm_page *m;
	bool pool = false;
again:
	mtx_lock_spin(&vm_page_queue_free_mtx);
	if (object != nullptr && (object->flags & OBJ_PHYS_CONTIG) && !(req & VM_ALLOC_NOOBJ)) {
		m = vm_page_queues[PQ_PHYS_CONTIG].pl_first;
		if (m == nullptr) {
			mtx_unlock_spin(&vm_page_queue_free_mtx);
			return nullptr;
		}
		pool = true;
	} else if (cnt.v_free_count > cnt.v_free_reserved ||
	    (page_req == VM_ALLOC_SYSTEM && cnt.v_cache_count == 0 && cnt.v_free_count > cnt.v_interrupt_free_min) ||
	    (page_req == VM_ALLOC_INTERRUPT && cnt.v_free_count > 0)) {
		m = vm_pageq_find(PQ_FREE, color, (req & VM_ALLOC_ZERO) != 0);
	} else if (page_req == VM_ALLOC_INTERRUPT) {
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		vm_uncache_wakeup();
		__atomic_add_fetch(&vm_pageout_deficit, 1, __ATOMIC_RELAXED);
		pagedaemon_wakeup();
		return nullptr;
	} else {
		// The spin lock goes first, because vm_page_queue_mtx can block and must not be taken
		// while a spin mutex is held.
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		mtx_lock(&vm_page_queue_mtx);
		m = vm_page_select_cache(color);
		mtx_unlock(&vm_page_queue_mtx);
		if (m == nullptr) {
			__atomic_add_fetch(&vm_pageout_deficit, 1, __ATOMIC_RELAXED);
			pagedaemon_wakeup();
			return nullptr;
		}
		// The selected page is now on a free queue, not ours, so the counts are tested afresh.
		// This repeats until the free count clears the reserve or no cached page can be had.
		goto again;
	}
	if (m == nullptr) {
		// The counts said a page was there.
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		__atomic_add_fetch(&vm_pageout_deficit, 1, __ATOMIC_RELAXED);
		pagedaemon_wakeup();
		return nullptr;
	}
	take_free_page(m, req, pool);
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	if (req & VM_ALLOC_NOOBJ)
		m->pindex = pindex;
	else
		vm_page_insert(m, object, pindex);
	if (vm_paging_needed())
		pagedaemon_wakeup();
	return m;
}

static struct vm_page *vm_page_alloc_run_free(u_int npages, u_int align, int req);

// A run of cached pages (clean, unmapped, reclaimable at once) and free
// ones: the cached pages are freed and the run taken, so that memory the
// page daemon has laundered serves contiguous requests too.
static struct vm_page *vm_page_alloc_run_cache(u_int npages, u_int align, int req)
{
	// Callers may come with or without the queue lock; it is left as it was found.
	bool locked = mtx_owned(&vm_page_queue_mtx);
	if (!locked)
		mtx_lock(&vm_page_queue_mtx);
	struct vm_page *found = nullptr;
	long run = 0;
	for (long i = 0; i < vm_page_array_size && found == nullptr; i++) {
		struct vm_page *m = &vm_page_array[i];
		bool ok = m->queue != PQ_NONE && (vm_page_in_free(m) || (vm_page_in_cache(m) && m->hold_count == 0)) &&
		    (i == 0 || run == 0 || m[-1].phys_addr + PAGE_SIZE == m->phys_addr);
		if (!ok) {
			run = 0;
			continue;
		}
		// A run may begin only on an aligned page. With align 4, a run from page 8 that breaks at
		// page 11 can start again at page 12.
		if (run == 0 && ((m->phys_addr / PAGE_SIZE) % align) != 0)
			continue;
		if (++run == (long)npages)
			found = m - (npages - 1);
	}
	struct vm_page *r = nullptr;
	if (found != nullptr) {
		for (u_int j = 0; j < npages; j++)
			if (vm_page_in_cache(&found[j]))
				vm_page_free(&found[j]);
		// Searches again under the free-queue lock, so the run returned may be another than the
		// one found above. The reserve check applies too, so null is still possible after the
		// cached pages were freed.
		r = vm_page_alloc_run_free(npages, align, req);
	}
	if (!locked)
		mtx_unlock(&vm_page_queue_mtx);
	return r;
}

// Cached pages are tried only after the free ones fail, and not for interrupt-class requests,
// because that path takes a mutex that can block. An align of 0 means 1.
struct vm_page *vm_page_alloc_run(u_int npages, u_int align, int req)
{
	struct vm_page *m = vm_page_alloc_run_free(npages, align == 0 ? 1 : align, req);
	if (m == nullptr && npages > 0 && (req & VM_ALLOC_CLASS_MASK) != VM_ALLOC_INTERRUPT && cnt.v_cache_count != 0)
		m = vm_page_alloc_run_cache(npages, align == 0 ? 1 : align, req);
	return m;
}

// Scans the page array, not the queues, since neighbours in the array are neighbours in memory.
// Pages come back without PG_BUSY, and are wired only if req carries VM_ALLOC_WIRED.
static struct vm_page *vm_page_alloc_run_free(u_int npages, u_int align, int req)
{
	// Index just past the last run handed out. The first pass starts there to skip memory already
	// searched; the second starts at 0 to pick up pages freed behind it.
	static long hint;
	if (npages == 0)
		return nullptr;
	if (align == 0)
		align = 1;
	mtx_lock_spin(&vm_page_queue_free_mtx);
	u_int avail = cnt.v_free_count;
	u_int reserve = (req & VM_ALLOC_CLASS_MASK) == VM_ALLOC_INTERRUPT ? 0 :
	    (req & VM_ALLOC_CLASS_MASK) == VM_ALLOC_SYSTEM ? cnt.v_interrupt_free_min : cnt.v_free_reserved;
	// The reserve must remain after the whole run is taken: 64 pages with a reserve of 100 need at
	// least 164 free.
	if (avail < npages + reserve) {
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		return nullptr;
	}
	for (int pass = 0; pass < 2; pass++) {
		long start = pass == 0 ? hint : 0;
		long run = 0;
		for (long i = start; i < vm_page_array_size; i++) {
			struct vm_page *m = &vm_page_array[i];
			bool free = m->queue != PQ_NONE && vm_page_in_free(m) &&
			    (i == 0 || run == 0 || m[-1].phys_addr + PAGE_SIZE == m->phys_addr);
			if (!free) {
				run = 0;
				continue;
			}
			if (run == 0 && ((m->phys_addr / PAGE_SIZE) % align) != 0)
				continue;
			if (++run == (long)npages) {
				struct vm_page *first = m - (npages - 1);
				for (u_int j = 0; j < npages; j++)
					take_free_page(&first[j], req | VM_ALLOC_NOOBJ, false);
				hint = i + 1;
				mtx_unlock_spin(&vm_page_queue_free_mtx);
				return first;
			}
		}
	}
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	return nullptr;
}

// The page returned has already been freed, so the pointer only says that one was found; callers
// must not use it as their own. The caller holds vm_page_queue_mtx.
struct vm_page *vm_page_select_cache(int color)
{
	struct vm_page *m;
	while ((m = vm_pageq_find(PQ_CACHE, color, false)) != nullptr) {
		// No object locks exist on this kernel yet: every cached page is
		// the caller's to take.
		if (m->hold_count == 0) {
			vm_page_free(m);
			return m;
		}
		// Moves a held page off the cache queue, otherwise the next search could find it again and
		// the loop would not advance.
		vm_page_deactivate(m);
	}
	return nullptr;
}

// Common end of the free paths. PG_ZERO must already tell the truth about the contents. Freeing a
// busy, wired or already free page panics.
void vm_page_free_toq(struct vm_page *m)
{
	int base = (m->flags & PG_POOL) ? PQ_PHYS_CONTIG : PQ_FREE;
	cnt.v_tfree++;
	bool on_home = m->queue != PQ_NONE &&
	    (base == PQ_PHYS_CONTIG ? m->queue == PQ_PHYS_CONTIG : vm_page_in_free(m));
	if (m->busy || on_home) {
		printf("vm_page_free: pindex(%lu), busy(%d), PG_BUSY(%d), hold(%d)\n", (u_long)(uint32_t)m->pindex, m->busy,
		    (m->flags & PG_BUSY) ? 1 : 0, m->hold_count);
		if (on_home)
			panic("vm_page_free: freeing free page");
		panic("vm_page_free: freeing busy page");
	}
	vm_pageq_remove_nowakeup(m);
	vm_page_remove(m);
	if (m->flags & PG_FICTITIOUS)
		return;
	m->valid = 0;
	m->dirty = 0;
	if (m->wire_count != 0) {
		if (m->wire_count > 1)
			panic("vm_page_free: invalid wire count (%d), pindex: 0x%lx", m->wire_count, (u_long)(uint32_t)m->pindex);
		panic("vm_page_free: freeing wired page");
	}
	m->flags &= (uint16_t)~PG_UNMANAGED;
	int queue;
	// Someone still refers to a held page, so it is parked on PQ_HOLD and no longer counts as
	// zeroed. The last vm_page_unhold calls this function again to send it home.
	if (m->hold_count != 0) {
		m->flags &= (uint16_t)~PG_ZERO;
		queue = PQ_HOLD;
	} else
		queue = base == PQ_PHYS_CONTIG ? PQ_PHYS_CONTIG : PQ_FREE + m->pc;
	mtx_lock_spin(&vm_page_queue_free_mtx);
	// Pool and zeroed pages at the tail, others at the head.
	bool tail = queue == PQ_PHYS_CONTIG || (m->flags & PG_ZERO);
	vm_pageq_insert(queue, m, !tail);
	if (tail && queue != PQ_PHYS_CONTIG && queue != PQ_HOLD)
		vm_page_zero_count++;
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	if (queue != PQ_PHYS_CONTIG)
		vm_page_free_wakeup();
}

void vm_page_free(struct vm_page *m)
{
	// The contents are unknown after use, so the page may not pass as zeroed. vm_page_free_zero is
	// for callers that know it is.
	m->flags &= (uint16_t)~PG_ZERO;
	vm_page_free_toq(m);
	vm_page_zero_idle_wakeup();
}

void vm_page_free_kernel(struct vm_page *m)
{
	// For slab pages this field points to the slab's header, not a VM object, and must be cleared
	// before vm_page_remove sees the page. The wiring must go as well, or vm_page_free_toq panics.
	m->object = nullptr;
	m->zone = 0;
	m->flags &= (uint16_t)~PG_SLAB;
	m->wire_count = 0;
	__atomic_sub_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
	vm_page_free(m);
}

void vm_page_free_zero(struct vm_page *m)
{
	m->flags |= PG_ZERO;
	vm_page_free_toq(m);
}

void vm_page_unhold(struct vm_page *m)
{
	--m->hold_count;
	KASSERT(m->hold_count >= 0, ("vm_page_unhold: hold count < 0"));
	if (m->hold_count == 0 && m->queue == PQ_HOLD)
		vm_page_free_toq(m);
}

// Returns the page at pindex, allocating it if absent. VM_ALLOC_ZERO affects only a newly
// allocated page; an existing one keeps its contents. Without VM_ALLOC_RETRY, null is returned
// after a single sleep, even if the page or memory has since become available.
struct vm_page *vm_page_grab(struct vm_object *object, uint64_t pindex, int req)
{
	for (;;) {
		struct vm_page *m = vm_page_lookup(object, pindex);
		if (m != nullptr) {
			mtx_lock(&vm_page_queue_mtx);
			if (m->busy == 0 && !(m->flags & PG_BUSY)) {
				if (req & VM_ALLOC_WIRED)
					vm_page_wire(m);
				if (!(req & VM_ALLOC_NOBUSY))
					vm_page_busy(m);
				mtx_unlock(&vm_page_queue_mtx);
				return m;
			}
			m->flags |= PG_WANTED | PG_REFERENCED;
			// PDROP leaves the mutex released on return. The page may have changed identity during
			// the sleep, so a retry looks it up again instead of reusing m.
			msleep(m, &vm_page_queue_mtx, PDROP | PVM, "pgrbwt", 0);
			if (!(req & VM_ALLOC_RETRY))
				return nullptr;
			continue;
		}
		m = vm_page_alloc(object, pindex, req & ~VM_ALLOC_RETRY);
		if (m != nullptr) {
			if ((req & VM_ALLOC_ZERO) && !(m->flags & PG_ZERO))
				pmap_zero_page(m);
			return m;
		}
		vm_wait();
		if (!(req & VM_ALLOC_RETRY))
			return nullptr;
	}
}

void vm_wait(void)
{
	mtx_lock(&vm_page_queue_mtx);
	// The page daemon cannot wait for itself to free memory, so it sleeps on a channel of its own
	// and does not set vm_pages_needed.
	if (pageproc != nullptr && curproc_of() == pageproc) {
		vm_pageout_pages_needed = 1;
		msleep(&vm_pageout_pages_needed, &vm_page_queue_mtx, PDROP | PSWP, "VMWait", 0);
	} else {
		if (!vm_pages_needed) {
			vm_pages_needed = 1;
			wakeup(&vm_pages_needed);
		}
		msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | PVM, "vmwait", 0);
	}
}

// The same wait as vm_wait for an ordinary process, but sleeping at user priority, for page
// faults.
void vm_waitpfault(void)
{
	mtx_lock(&vm_page_queue_mtx);
	if (!vm_pages_needed) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
	msleep(&cnt.v_free_count, &vm_page_queue_mtx, PDROP | PUSER, "pfault", 0);
}

// ---- idle zeroing

static int zero_state;        // the high mark was reached
static int wakeup_needed;

// Two marks keep the thread from switching on and off constantly. With 1500 pages free it zeroes
// up to 1200, then rests until fewer than 1000 zeroed pages are left.
bool vm_page_zero_check(void)
{
	if (!idlezero_enable)
		return false;
	if (zero_state && (u_int)vm_page_zero_count >= cnt.v_free_count * 2 / 3)
		return false;
	return (u_int)vm_page_zero_count < cnt.v_free_count * 4 / 5;
}

void vm_page_zero_idle_wakeup(void)
{
	if (wakeup_needed && vm_page_zero_check()) {
		wakeup_needed = 0;
		wakeup(&zero_state);
	}
}

static void vm_page_zero_idle(void)
{
	static int rover;
	mtx_lock_spin(&vm_page_queue_free_mtx);
	zero_state = 0;
	struct vm_page *m = vm_pageq_find(PQ_FREE, rover, false);
	if (m != nullptr && !(m->flags & PG_ZERO)) {
		// Off the queue, the page cannot be allocated while it is zeroed without the spin lock,
		// which would be held too long otherwise.
		vm_pageq_remove_nowakeup(m);
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		pmap_zero_page_idle(m);
		mtx_lock_spin(&vm_page_queue_free_mtx);
		m->flags |= PG_ZERO;
		vm_pageq_enqueue(PQ_FREE + m->pc, m);
		vm_page_zero_count++;
		cnt_prezero++;
		if ((u_int)vm_page_zero_count >= cnt.v_free_count * 4 / 5)
			zero_state = 1;
	}
	// 5 shares no factor with 32, so 32 calls visit every colour once: 0, 5, 10 and so on to 30,
	// then 3.
	rover = (rover + PQ_NUMCOLORS / 8 + 1) & PQ_COLORMASK;    // steps of 5
	mtx_unlock_spin(&vm_page_queue_free_mtx);
}

static void vm_pagezero(void *)
{
	idlezero_enable = idlezero_enable_default;
	for (;;) {
		if (vm_page_zero_check()) {
			vm_page_zero_idle();
			if (sched_runnable()) {
				mtx_lock_spin(&sched_lock);
				mi_switch(SW_VOL, nullptr);
				mtx_unlock_spin(&sched_lock);
			}
		} else {
			mtx_lock(&vm_page_queue_mtx);
			wakeup_needed = 1;
			// Setting idlezero_enable by sysctl wakes nobody; the change is noticed at a later
			// vm_page_free or when this 300 second timeout ends.
			msleep(&zero_state, &vm_page_queue_mtx, PDROP, "pgzero", hz * 300);
		}
	}
}

static struct proc *pagezero_proc;

void pagezero_start(void *)
{
	// Created stopped, so that the idle class and priority are in place before it first runs and
	// it cannot compete with real work.
	int error = kthread_create(vm_pagezero, nullptr, &pagezero_proc, RFSTOPPED, 0, "pagezero");
	if (error != 0)
		panic("pagezero_start: error %d\n", error);
	struct proc *p = pagezero_proc;
	PROC_LOCK(p);
	// Keeps the thread out of the load average.
	p->p_flag |= P_NOLOAD;
	PROC_UNLOCK(p);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	sched_class(td->td_ksegrp, PRI_IDLE);
	sched_prio(td, PRI_MAX_IDLE);
	TD_SET_CAN_RUN(td);
	setrunqueue(td, SRQ_BORING);
	mtx_unlock_spin(&sched_lock);
}
SYSINIT(pagezero, SI_SUB_KTHREAD_VM, SI_ORDER_ANY, pagezero_start, nullptr);

// ---- thresholds

// Set at start-up from memory (vm_pageout_thresholds); the superuser may
// move them after. The vm.stats copies are read-only.
#define VM_THRESHOLD(var) SYSCTL_UINT(_vm, OID_AUTO, var, CTLFLAG_RW, &cnt.var, 0, "")
// The allocation code reads these from cnt at each test, so a new value takes effect with the next
// request.
VM_THRESHOLD(v_free_min);
VM_THRESHOLD(v_free_target);
VM_THRESHOLD(v_free_reserved);
VM_THRESHOLD(v_inactive_target);
VM_THRESHOLD(v_cache_min);
VM_THRESHOLD(v_cache_max);
VM_THRESHOLD(v_pageout_free_min);
VM_THRESHOLD(v_free_severe);

