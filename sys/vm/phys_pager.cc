// The physical pager: objects of zero-filled, unmanaged pages that are
// never paged out (System V segments with kern.ipc.shm_use_phys). Named
// objects are found again by handle, so every mapping of one shares it.
#include "sys/vm/phys_pager.h"

#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

#include "machine/pmap.h"

namespace {

struct pagerlst phys_pager_object_list = TAILQ_HEAD_INITIALIZER(phys_pager_object_list);
struct mtx phys_pager_mtx;
// Serialises the creation of named objects: 0 free, 1 held, -1 held with
// waiters (under Giant).
int phys_pager_alloc_lock;

struct vm_object *phys_object_new(uint64_t pages, void *handle)
{
	struct vm_object *obj = vm_object_allocate(pages);
	if (obj == nullptr)
		return nullptr;
	obj->type = OBJT_PHYS;
	obj->handle = handle;
	return obj;
}

} // namespace

void phys_pager_init(void)
{
	TAILQ_INIT(&phys_pager_object_list);
	mtx_init(&phys_pager_mtx, "phys_pager list", nullptr, MTX_DEF);
}

struct vm_object *phys_pager_alloc(void *handle, uint64_t size, int, uint64_t offset)
{
	if (offset & PAGE_MASK)
		return nullptr;
	uint64_t pages = (size + PAGE_MASK + offset) / PAGE_SIZE;
	if (handle == nullptr)
		return phys_object_new(pages, nullptr);
	mtx_lock(&Giant);
	while (phys_pager_alloc_lock != 0) {
		phys_pager_alloc_lock = -1;
		msleep(&phys_pager_alloc_lock, &Giant, PVM, "swpalc", 0);
	}
	phys_pager_alloc_lock = 1;
	struct vm_object *obj = vm_pager_object_lookup(&phys_pager_object_list, handle);
	if (obj != nullptr) {
		obj->ref_count++;
		if (pages > obj->size)
			obj->size = pages;
	} else {
		obj = phys_object_new(pages, handle);
		if (obj != nullptr) {
			mtx_lock(&phys_pager_mtx);
			TAILQ_INSERT_TAIL(&phys_pager_object_list, obj, pager_object_list);
			mtx_unlock(&phys_pager_mtx);
		}
	}
	if (phys_pager_alloc_lock == -1)
		wakeup(&phys_pager_alloc_lock);
	phys_pager_alloc_lock = 0;
	mtx_unlock(&Giant);
	return obj;
}

void phys_pager_dealloc(struct vm_object *object)
{
	if (object->handle == nullptr)
		return;
	mtx_lock(&phys_pager_mtx);
	TAILQ_REMOVE(&phys_pager_object_list, object, pager_object_list);
	mtx_unlock(&phys_pager_mtx);
}

int phys_pager_getpages(struct vm_object *, struct vm_page **m, int count, int reqpage)
{
	for (int i = 0; i < count; i++) {
		if (m[i]->valid == 0) {
			if (!(m[i]->flags & PG_ZERO))
				pmap_zero_page(m[i]);
			m[i]->valid = VM_PAGE_BITS_ALL;
		}
	}
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++) {
		// Never on a paging queue, never laundered.
		vm_page_unmanage(m[i]);
		m[i]->dirty = 0;
		// The fault handler unbusies the page it asked for.
		if (i != reqpage) {
			m[i]->busy = 0;
			vm_page_wakeup(m[i]);
		}
	}
	mtx_unlock(&vm_page_queue_mtx);
	return VM_PAGER_OK;
}

void phys_pager_putpages(struct vm_object *, struct vm_page **, int, int, int *)
{
	panic("phys_pager_putpage called");
}

bool phys_pager_haspage(struct vm_object *, uint64_t pindex, int *before, int *after)
{
	uint64_t in_cluster = pindex % PHYS_CLUSTER_PAGES;
	if (before != nullptr)
		*before = (int)in_cluster;
	if (after != nullptr)
		*after = (int)(PHYS_CLUSTER_PAGES - 1 - in_cluster);
	return true;
}

const struct pagerops physpagerops = {
	phys_pager_init, phys_pager_alloc, phys_pager_dealloc, phys_pager_getpages, phys_pager_putpages,
	phys_pager_haspage, nullptr,
};
