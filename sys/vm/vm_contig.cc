// Physically contiguous kernel memory: a search of the page array from the
// top of the allowed range down for a run of free or cached pages, entered
// in the kernel map and wired as kmem_alloc's pages are, so that kmem_free
// gives them back. The older search, kept behind vm.old_contigmalloc, scans
// upwards and launders the paging queues whole when no run is free.
#include "sys/vm/vm_contig.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pageout.h"
#include "sys/vnode.h"

int vm_old_contigmalloc = 0;
SYSCTL_INT(_vm, OID_AUTO, old_contigmalloc, CTLFLAG_RW, &vm_old_contigmalloc, 0, "Use the old contigmalloc algorithm");

static inline bool powerof2_ul(u_long x) { return (x & (x - 1)) == 0; }

// Free pages, and cached ones nobody holds, can be taken at once.
static bool contig_acceptable(const struct vm_page *m)
{
	if (m->queue == PQ_NONE || (m->flags & PG_MARKER))
		return false;
	return vm_page_in_free(m) || (vm_page_in_cache(m) && m->hold_count == 0 && !(m->flags & PG_BUSY) && m->busy == 0);
}

static bool contig_fits(vm_paddr_t p, vm_size_t size, vm_paddr_t low, vm_paddr_t high, u_long alignment,
    u_long boundary)
{
	if (p < low || p + size > high || (p & (alignment - 1)) != 0)
		return false;
	return boundary == 0 || ((p ^ (p + size - 1)) & ~((vm_paddr_t)boundary - 1)) == 0;
}

// Takes a free page off its list for a kernel run: wired, unmanaged by the
// queues, its pre-zeroed state kept.
static bool contig_take_locked(struct vm_page *m)
{
	if (m->queue == PQ_NONE || !vm_page_in_free(m))
		return false;
	vm_pageq_remove_nowakeup(m);
	if (m->flags & PG_ZERO)
		vm_page_zero_count--;
	m->flags = (uint16_t)(m->flags & PG_ZERO);
	m->md.pv_untouched = 0;
	m->valid = VM_PAGE_BITS_ALL;
	m->wire_count = 1;
	__atomic_add_fetch(&cnt.v_wire_count, 1, __ATOMIC_RELAXED);
	m->hold_count = 0;
	m->busy = 0;
	m->act_count = 0;
	m->object = nullptr;
	m->pindex = 0;
	return true;
}

static bool contig_take(struct vm_page *m)
{
	mtx_lock_spin(&vm_page_queue_free_mtx);
	bool taken = contig_take_locked(m);
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	return taken;
}

// Makes a paging-queue page free to take: a clean one goes to the cache,
// a dirty one is written out (a vnode's whole object, an anonymous page
// alone, both waited for). 0, EBUSY after waiting for a busy page, or
// EAGAIN when it cannot be laundered now. Page queues locked; a vnode's
// write drops them meanwhile.
int vm_contig_launder_page(struct vm_page *m)
{
	struct vm_object *object = m->object;
	if (object == nullptr || (m->flags & (PG_MARKER | PG_UNMANAGED | PG_FICTITIOUS)))
		return EAGAIN;
	// A page in I/O is as busy as a busy-flagged one: writing it again
	// now would race the transfer.
	if (vm_page_sleep_if_busy(m, true, "vpctw0"))
		return EBUSY;
	vm_page_test_dirty(m);
	if (m->dirty == 0 && m->hold_count == 0)
		pmap_remove_all(m);
	if (m->dirty == 0) {
		if (m->hold_count == 0 && m->wire_count == 0)
			vm_page_cache(m);
		return 0;
	}
	if (object->flags & OBJ_DEAD)
		return EAGAIN;
	if (object->type == OBJT_VNODE) {
		struct vnode *vp = (struct vnode *)object->handle;
		if (vp == nullptr)
			return EAGAIN;
		vm_object_reference(object);
		mtx_unlock(&vm_page_queue_mtx);
		struct mount *mp;
		vn_start_write(vp, &mp, V_WAIT);
		vn_lock(vp, LK_EXCLUSIVE | LK_RETRY, curthread);
		vm_object_page_clean(object, 0, 0, OBJPC_SYNC);
		VOP_UNLOCK(vp, 0, curthread);
		vn_finished_write(mp);
		vm_object_deallocate(object);
		mtx_lock(&vm_page_queue_mtx);
	} else if (object->type == OBJT_SWAP || object->type == OBJT_DEFAULT) {
		struct vm_page *mc[1] = {m};
		vm_pageout_flush(mc, 1, VM_PAGER_PUT_SYNC);
	}
	return 0;
}

bool vm_contig_launder(int queue)
{
	for (struct vm_page *m = vm_page_queues[queue].pl_first, *next; m != nullptr; m = next) {
		// Only the EAGAIN answers come back here, and they keep the
		// queues locked: next is still in the queue.
		next = m->pageq_next;
		if (m->flags & PG_MARKER)
			continue;
		int error = vm_contig_launder_page(m);
		if (error == 0)
			return true;
		if (error == EBUSY)
			return false;
	}
	return false;
}

void vm_page_release_contigl(struct vm_page *first, u_long npages)
{
	// Counted as not pre-zeroed: the safe side for a page nobody wrote.
	for (u_long i = 0; i < npages; i++) {
		first[i].flags &= (uint16_t)~PG_ZERO;
		vm_page_free_kernel(&first[i]);
	}
}

void vm_page_release_contig(struct vm_page *first, u_long npages)
{
	mtx_lock(&vm_page_queue_mtx);
	vm_page_release_contigl(first, npages);
	mtx_unlock(&vm_page_queue_mtx);
}

// Pass 0 takes free and cached pages; pass 1 also active and inactive
// ones, laundered out of the run.
static bool contig_acceptable_pass(const struct vm_page *m, int pass)
{
	if (contig_acceptable(m))
		return true;
	return pass == 1 && !(m->flags & PG_MARKER) && (m->queue == PQ_ACTIVE || m->queue == PQ_INACTIVE);
}

// The run [i, i + n) from the top down; the lowest index taken (i when the
// whole run is).
static long contig_take_run(long i, long n, int pass)
{
	long taken_from = i + n;
	for (long j = i + n - 1; j >= i; j--) {
		struct vm_page *m = &vm_page_array[j];
		if (pass == 1 && (m->queue == PQ_ACTIVE || m->queue == PQ_INACTIVE)) {
			if (vm_contig_launder_page(m) != 0 || m->queue == PQ_NONE ||
			    !(vm_page_in_free(m) || vm_page_in_cache(m)))
				break;
		}
		if (m->queue != PQ_NONE && vm_page_in_cache(m)) {
			if (m->hold_count != 0 || (m->flags & PG_BUSY) || m->busy != 0)
				break;
			vm_page_free(m);
		}
		if (!contig_take(m))
			break;
		taken_from = j;
	}
	return taken_from;
}

struct vm_page *vm_page_alloc_contig(u_long npages, vm_paddr_t low, vm_paddr_t high, u_long alignment,
    u_long boundary)
{
	if (npages == 0)
		panic("vm_page_alloc_contig: size must not be 0");
	if (alignment == 0 || !powerof2_ul(alignment))
		panic("vm_page_alloc_contig: alignment must be a power of 2");
	if (!powerof2_ul(boundary))
		panic("vm_page_alloc_contig: boundary must be a power of 2");
	if (vm_page_array == nullptr || (long)npages > vm_page_array_size)
		return nullptr;
	vm_size_t size = (vm_size_t)npages * PAGE_SIZE;
	long n = (long)npages;
	long hi_idx = vm_page_array_size;
	if (high / PAGE_SIZE >= (vm_paddr_t)first_page) {
		long h = (long)(high / PAGE_SIZE) - first_page;
		if (h < hi_idx)
			hi_idx = h;
	} else
		hi_idx = 0;
	for (int pass = 0; pass < 2; pass++) {
		mtx_lock(&vm_page_queue_mtx);
		long start = hi_idx - n + 1;
		while (start > 0) {
			long i;
			for (i = start - 1; i >= 0; i--) {
				struct vm_page *m = &vm_page_array[i];
				if (contig_acceptable_pass(m, pass) &&
				    contig_fits(m->phys_addr, size, low, high, alignment, boundary))
					break;
			}
			if (i < 0)
				break;
			if (i + n > vm_page_array_size) {
				start = i;
				continue;
			}
			long bad = -1;
			for (long j = i + n - 1; j > i; j--) {
				struct vm_page *m = &vm_page_array[j];
				if (m->phys_addr != m[-1].phys_addr + PAGE_SIZE || !contig_acceptable_pass(m, pass)) {
					bad = j;
					break;
				}
			}
			if (bad >= 0) {
				start = bad - n + 1;
				continue;
			}
			// A page that changed meanwhile, or one laundering could not
			// free, gives the taken ones back and the scan goes on below.
			long taken_from = contig_take_run(i, n, pass);
			if (taken_from == i) {
				mtx_unlock(&vm_page_queue_mtx);
				return &vm_page_array[i];
			}
			vm_page_release_contigl(&vm_page_array[taken_from], (u_long)(i + n - taken_from));
			start = taken_from - n;
		}
		mtx_unlock(&vm_page_queue_mtx);
	}
	return nullptr;
}

// Enters the run at fresh space of the kernel map, wired: the window address
// or 0.
static vm_offset_t contig_map(struct vm_page *first, u_long npages, int flags)
{
	vm_size_t size = (vm_size_t)npages * PAGE_SIZE;
	vm_offset_t addr;
	vm_map_lock(kernel_map);
	vm_offset_t min, max;
	vm_map_bounds(kernel_map, &min, &max);
	if (vm_map_findspace(kernel_map, min, size, &addr) != 0 ||
	    vm_map_insert(kernel_map, kernel_object, (addr - KERNVIRTADDR_MIN) >> PAGE_SHIFT, addr, addr + size,
	        VM_PROT_ALL, VM_PROT_ALL, 0) != KMAP_SUCCESS) {
		vm_map_unlock(kernel_map);
		return 0;
	}
	struct vm_map_entry *e;
	if (vm_map_lookup_entry(kernel_map, addr, &e))
		e->wired_count = 1;
	vm_map_unlock(kernel_map);
	for (u_long i = 0; i < npages; i++) {
		struct vm_page *m = &first[i];
		m->pindex = (addr - KERNVIRTADDR_MIN) / PAGE_SIZE + i;
		pmap_kenter((pmap_va_t)(addr + i * PAGE_SIZE), m->phys_addr);
		if ((flags & M_ZERO) && !(m->flags & PG_ZERO))
			bzero((void *)phystov_direct(m->phys_addr), PAGE_SIZE);
		m->flags &= (uint16_t)~PG_ZERO;
	}
	return phystov_direct(first->phys_addr);
}

// The older search's laundering: the inactive queue page by page, each
// success looked at again from its head, the active queue's pages when the
// inactive one gives nothing; each queue at most as often as it held pages.
static void contig_launder_queues(void)
{
	int inactl = 0, inactmax = (int)cnt.v_inactive_count;
	int actl = 0, actmax = (int)cnt.v_active_count;
	for (;;) {
		if (inactl < inactmax && vm_contig_launder(PQ_INACTIVE)) {
			inactl++;
			continue;
		}
		if (actl < actmax && vm_contig_launder(PQ_ACTIVE)) {
			actl++;
			continue;
		}
		break;
	}
}

static bool contig_free_or_cached(const struct vm_page *m)
{
	return m->queue != PQ_NONE && !(m->flags & PG_MARKER) && (vm_page_in_free(m) || vm_page_in_cache(m));
}

// The older search: the lowest run of free or cached pages, the paging
// queues laundered between its three passes. Mapped as the newer one's.
static vm_offset_t contigmalloc1(u_long npages, int flags, vm_paddr_t low, vm_paddr_t high, u_long alignment,
    u_long boundary)
{
	if (npages == 0)
		panic("contigmalloc1: size must not be 0");
	if (alignment == 0 || !powerof2_ul(alignment))
		panic("contigmalloc1: alignment must be a power of 2");
	if (!powerof2_ul(boundary))
		panic("contigmalloc1: boundary must be a power of 2");
	if (vm_page_array == nullptr || (long)npages > vm_page_array_size)
		return 0;
	vm_size_t size = (vm_size_t)npages * PAGE_SIZE;
	long n = (long)npages;
	mtx_lock(&vm_page_queue_mtx);
	for (int pass = 2; pass >= 0; pass--) {
		long start = 0;
	again:
		long i;
		mtx_lock_spin(&vm_page_queue_free_mtx);
		for (i = start; i < vm_page_array_size; i++) {
			struct vm_page *m = &vm_page_array[i];
			vm_paddr_t p = m->phys_addr;
			if (contig_free_or_cached(m) && p >= low && p < high && contig_fits(p, size, 0, ~(vm_paddr_t)0,
			        alignment, boundary))
				break;
		}
		if (i >= vm_page_array_size || vm_page_array[i].phys_addr + size > high || i + n > vm_page_array_size) {
			mtx_unlock_spin(&vm_page_queue_free_mtx);
			if (pass > 0)
				contig_launder_queues();
			continue;
		}
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		struct vm_page *run = &vm_page_array[i];
		bool whole = true;
		for (long j = 1; j < n && whole; j++)
			whole = run[j].phys_addr == run[j - 1].phys_addr + PAGE_SIZE && contig_free_or_cached(&run[j]);
		for (long j = 0; j < n && whole; j++) {
			struct vm_page *m = &run[j];
			if (!vm_page_in_cache(m))
				continue;
			if (m->hold_count != 0 || (m->flags & PG_BUSY) || m->busy != 0)
				whole = false;
			else
				vm_page_free(m);
		}
		if (whole) {
			mtx_lock_spin(&vm_page_queue_free_mtx);
			for (long j = 0; j < n && whole; j++)
				whole = run[j].queue != PQ_NONE && vm_page_in_free(&run[j]);
			for (long j = 0; j < n && whole; j++)
				contig_take_locked(&run[j]);
			mtx_unlock_spin(&vm_page_queue_free_mtx);
		}
		if (!whole) {
			start = i + 1;
			goto again;
		}
		mtx_unlock(&vm_page_queue_mtx);
		vm_offset_t va = contig_map(run, npages, flags);
		// Without kernel space the run goes back rather than staying
		// taken by nobody.
		if (va == 0)
			vm_page_release_contig(run, npages);
		return va;
	}
	mtx_unlock(&vm_page_queue_mtx);
	return 0;
}

void *contigmalloc(unsigned long size, struct malloc_type *type, int flags, vm_paddr_t low, vm_paddr_t high,
    unsigned long alignment, unsigned long boundary)
{
	u_long npages = round_page(size) / PAGE_SIZE;
	mtx_lock(&Giant);
	vm_offset_t va = 0;
	if (vm_old_contigmalloc) {
		va = contigmalloc1(npages, flags, low, high, alignment, boundary);
	} else {
		struct vm_page *m = vm_page_alloc_contig(npages, low, high, alignment, boundary);
		if (m != nullptr) {
			va = contig_map(m, npages, flags);
			if (va == 0)
				vm_page_release_contig(m, npages);
		}
	}
	mtx_unlock(&Giant);
	malloc_type_allocated(type, va != 0 ? round_page(size) : 0);
	return (void *)va;
}

void contigfree(void *addr, unsigned long size, struct malloc_type *type)
{
	kmem_free(kernel_map, (vm_offset_t)addr, size);
	malloc_type_freed(type, round_page(size));
}
