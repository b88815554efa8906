// Kernel side of bench_swap: a swap device on a memory disk and an
// anonymous object whose pages go out to it in runs of 16 (synchronous
// writes) and come back in runs of 16 (one read each).
#include "sys/malloc.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_pager.h"
#include "tests/sys/vm/kt_swap.h"

namespace {
constexpr int RUN = 16;
struct vm_object *obj;
struct vm_page **pages;
int npages;

// The first page stays busy for its caller: ready it as a fault would.
void read_pages(struct vm_page **m, int n)
{
	if (pagertab[obj->type]->pgo_getpages(obj, m, n, 0) != VM_PAGER_OK)
		panic("kbench_swap_in: read of page %ju", (uintmax_t)m[0]->pindex);
	mtx_lock(&vm_page_queue_mtx);
	vm_page_activate(m[0]);
	vm_page_wakeup(m[0]);
	mtx_unlock(&vm_page_queue_mtx);
}
} // namespace

extern "C" {
void kbench_swap_setup(int n)
{
	npages = n;
	// Room for a second copy of every page: a rewrite takes new blocks
	// before the old ones are freed.
	if (kt_swapon((uint64_t)n * 2 + 64) == nullptr)
		panic("kbench_swap_setup: swapon");
	obj = kt_anon_object((uint64_t)n);
	if (obj == nullptr)
		panic("kbench_swap_setup: object");
	pages = (struct vm_page **)malloc(sizeof(*pages) * (size_t)n, M_TEMP, M_WAITOK | M_ZERO);
	for (int i = 0; i < n; i++)
		if ((pages[i] = kt_filled_page(obj, (uint64_t)i, 0x9000u * (uint32_t)i)) == nullptr)
			panic("kbench_swap_setup: page %d", i);
}

// Every page dirty again, then out in runs of 16.
void kbench_swap_out(void)
{
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < npages; i++)
		vm_page_dirty(pages[i]);
	mtx_unlock(&vm_page_queue_mtx);
	for (int i = 0; i < npages; i += RUN) {
		int rt[RUN];
		int n = npages - i < RUN ? npages - i : RUN;
		pagertab[obj->type]->pgo_putpages(obj, pages + i, n, VM_PAGER_PUT_SYNC, rt);
		for (int k = 0; k < n; k++)
			if (rt[k] != VM_PAGER_OK && rt[k] != VM_PAGER_PEND)
				panic("kbench_swap_out: page %d: %d", i + k, rt[k]);
	}
}

// Every page dropped from memory, then read back in runs of 16; the pages
// checked after the clock stops (kbench_swap_check).
void kbench_swap_in(void)
{
	for (int i = 0; i < npages; i++)
		kt_page_drop(pages[i]);
	for (int i = 0; i < npages; i += RUN) {
		int n = npages - i < RUN ? npages - i : RUN;
		for (int k = 0; k < n; k++) {
			struct vm_page *m = vm_page_alloc(obj, (uint64_t)(i + k), VM_ALLOC_NORMAL);
			if (m == nullptr)
				panic("kbench_swap_in: no page");
			m->flags &= (uint16_t)~PG_ZERO;
			pages[i + k] = m;
		}
		read_pages(pages + i, n);
		// Neighbours whose blocks did not follow on were let go: one
		// read each.
		for (int k = 1; k < n; k++) {
			if ((pages[i + k] = vm_page_lookup(obj, (uint64_t)(i + k))) != nullptr)
				continue;
			struct vm_page *m = vm_page_alloc(obj, (uint64_t)(i + k), VM_ALLOC_NORMAL);
			if (m == nullptr)
				panic("kbench_swap_in: no page");
			m->flags &= (uint16_t)~PG_ZERO;
			pages[i + k] = m;
			read_pages(pages + i + k, 1);
		}
	}
}

int kbench_swap_check(void)
{
	for (int i = 0; i < npages; i++)
		if (!kt_page_holds(pages[i], 0x9000u * (uint32_t)i))
			return 0;
	return 1;
}
}
