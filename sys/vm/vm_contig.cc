// Physically contiguous kernel memory: a search of the page array from the
// top of the allowed range down for a run of free or cached pages, entered
// in the kernel map and wired as kmem_alloc's pages are, so that kmem_free
// gives them back.
#include "sys/vm/vm_contig.h"
#include "machine/pmap.h"
#include "machine/vmparam.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_page.h"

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
static bool contig_take(struct vm_page *m)
{
	mtx_lock_spin(&vm_page_queue_free_mtx);
	if (m->queue == PQ_NONE || !vm_page_in_free(m)) {
		mtx_unlock_spin(&vm_page_queue_free_mtx);
		return false;
	}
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
	mtx_unlock_spin(&vm_page_queue_free_mtx);
	return true;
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
	// Only the first pass is built: laundering active and inactive pages
	// out of a run is left to the page daemon.
	mtx_lock(&vm_page_queue_mtx);
	long hi_idx = vm_page_array_size;
	if (high / PAGE_SIZE >= (vm_paddr_t)first_page) {
		long h = (long)(high / PAGE_SIZE) - first_page;
		if (h < hi_idx)
			hi_idx = h;
	} else
		hi_idx = 0;
	long start = hi_idx - n + 1;
	for (;;) {
		long i;
		for (i = start - 1; i >= 0; i--) {
			struct vm_page *m = &vm_page_array[i];
			if (contig_acceptable(m) && contig_fits(m->phys_addr, size, low, high, alignment, boundary))
				break;
		}
		if (i < 0) {
			mtx_unlock(&vm_page_queue_mtx);
			return nullptr;
		}
		if (i + n > vm_page_array_size) {
			start = i;
			continue;
		}
		long bad = -1;
		for (long j = i + n - 1; j > i; j--) {
			struct vm_page *m = &vm_page_array[j];
			if (m->phys_addr != m[-1].phys_addr + PAGE_SIZE || !contig_acceptable(m)) {
				bad = j;
				break;
			}
		}
		if (bad >= 0) {
			start = bad - n + 1;
			continue;
		}
		// Take the run from the top down; a page that changed meanwhile
		// gives the taken ones back and the scan goes on below it.
		long taken_from = i + n;
		for (long j = i + n - 1; j >= i; j--) {
			struct vm_page *m = &vm_page_array[j];
			if (vm_page_in_cache(m)) {
				if (m->hold_count != 0 || (m->flags & PG_BUSY) || m->busy != 0)
					break;
				vm_page_free(m);
			}
			if (!contig_take(m))
				break;
			taken_from = j;
		}
		if (taken_from == i) {
			mtx_unlock(&vm_page_queue_mtx);
			return &vm_page_array[i];
		}
		vm_page_release_contigl(&vm_page_array[taken_from], (u_long)(i + n - taken_from));
		start = taken_from - n;
		if (start <= 0) {
			mtx_unlock(&vm_page_queue_mtx);
			return nullptr;
		}
	}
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

void *contigmalloc(unsigned long size, struct malloc_type *type, int flags, vm_paddr_t low, vm_paddr_t high,
    unsigned long alignment, unsigned long boundary)
{
	u_long npages = round_page(size) / PAGE_SIZE;
	mtx_lock(&Giant);
	struct vm_page *m = vm_page_alloc_contig(npages, low, high, alignment, boundary);
	vm_offset_t va = 0;
	if (m != nullptr) {
		va = contig_map(m, npages, flags);
		if (va == 0)
			vm_page_release_contig(m, npages);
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
