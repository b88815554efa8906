// The device pager: mappings of character devices. Each faulted page is a
// fictitious page record carrying the physical address the device's mmap
// routine gave; the records live on their object's list only, never on a
// paging queue, and go back to their zone with the object. Every mapping
// of one device shares one object.
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/sx.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/device_pager.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

namespace {

struct pagerlst dev_pager_object_list = TAILQ_HEAD_INITIALIZER(dev_pager_object_list);
struct mtx dev_pager_mtx;   // the list
struct sx dev_pager_sx;     // serialises creation: two mappers get one object
uma_zone_t fakepg_zone;

struct vm_page *dev_pager_getfake(vm_paddr_t paddr)
{
	struct vm_page *m = (struct vm_page *)uma_zalloc(fakepg_zone, M_WAITOK | M_ZERO);
	m->flags = PG_BUSY | PG_FICTITIOUS;
	m->valid = VM_PAGE_BITS_ALL;
	m->dirty = 0;
	m->busy = 0;
	m->queue = PQ_NONE;
	m->object = nullptr;
	m->wire_count = 1;
	m->hold_count = 0;
	m->phys_addr = paddr;
	return m;
}

void dev_pager_putfake(struct vm_page *m)
{
	if (!(m->flags & PG_FICTITIOUS))
		panic("dev_pager_putfake: bad page");
	uma_zfree(fakepg_zone, m);
}

void dev_pager_updatefake(struct vm_page *m, vm_paddr_t paddr)
{
	if (!(m->flags & PG_FICTITIOUS))
		panic("dev_pager_updatefake: bad page");
	m->phys_addr = paddr;
	m->valid = VM_PAGE_BITS_ALL;
}

// A page the fault handler passed in for the device's page: nobody waits
// on it once it is gone.
void dev_pager_free_page(struct vm_page *m)
{
	mtx_assert(&vm_page_queue_mtx, MA_OWNED);
	vm_page_wakeup(m);
	vm_page_free(m);
}

// Asks the device for the page at byte offset off; the switch is pinned
// around the call.
int dev_pager_mmap(struct cdev *dev, struct cdevsw *csw, uint64_t off, vm_paddr_t *paddrp, int prot)
{
	if (csw->d_mmap == nullptr)
		return ENODEV;
	mtx_lock(&Giant);
	int error = csw->d_mmap(dev, (vm_offset_t)off, paddrp, prot);
	mtx_unlock(&Giant);
	return error;
}

} // namespace

void dev_pager_init(void)
{
	TAILQ_INIT(&dev_pager_object_list);
	sx_init(&dev_pager_sx, "dev_pager create");
	mtx_init(&dev_pager_mtx, "dev_pager list", nullptr, MTX_DEF);
	fakepg_zone = uma_zcreate("DP fakepg", sizeof(struct vm_page), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR,
	    UMAZ_NOFREE | UMAZ_VM);
}

struct vm_object *dev_pager_alloc(void *handle, uint64_t size, int prot, uint64_t foff)
{
	struct cdev *dev = (struct cdev *)handle;
	if (foff & PAGE_MASK)
		return nullptr;
	// Page indexes of the object are 64-bit, the device's offsets are
	// what its routine takes: a range past them names no page.
	uint64_t size_pages = (size + PAGE_MASK) >> PAGE_SHIFT;
	if (size_pages == 0 || foff + (size_pages << PAGE_SHIFT) < foff)
		return nullptr;
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr)
		return nullptr;
	// Every page of the range must be mappable with this protection.
	for (uint64_t off = foff; off < foff + (size_pages << PAGE_SHIFT); off += PAGE_SIZE) {
		vm_paddr_t paddr;
		if (dev_pager_mmap(dev, csw, off, &paddr, prot) != 0) {
			dev_relthread(dev);
			return nullptr;
		}
	}
	mtx_lock(&Giant);
	sx_xlock(&dev_pager_sx);
	uint64_t pages = (foff >> PAGE_SHIFT) + size_pages;
	struct vm_object *obj = vm_pager_object_lookup(&dev_pager_object_list, handle);
	if (obj != nullptr) {
		obj->ref_count++;
		if (pages > obj->size)
			obj->size = pages;
	} else if ((obj = vm_object_allocate(pages)) != nullptr) {
		obj->type = OBJT_DEVICE;
		obj->handle = handle;
		// Shared by every mapper: an unmapped range keeps its pages.
		obj->flags = OBJ_NOSPLIT;
		obj->un_pager.devp_pglist = nullptr;
		mtx_lock(&dev_pager_mtx);
		TAILQ_INSERT_TAIL(&dev_pager_object_list, obj, pager_object_list);
		mtx_unlock(&dev_pager_mtx);
	}
	sx_xunlock(&dev_pager_sx);
	mtx_unlock(&Giant);
	dev_relthread(dev);
	return obj;
}

void dev_pager_dealloc(struct vm_object *object)
{
	mtx_lock(&dev_pager_mtx);
	TAILQ_REMOVE(&dev_pager_object_list, object, pager_object_list);
	mtx_unlock(&dev_pager_mtx);
	struct vm_page *m;
	while ((m = object->un_pager.devp_pglist) != nullptr) {
		object->un_pager.devp_pglist = m->pageq_next;
		m->pageq_next = nullptr;
		// Still in the object when its pages were not removed first.
		if (m->object != nullptr) {
			mtx_lock(&vm_page_queue_mtx);
			vm_page_remove(m);
			mtx_unlock(&vm_page_queue_mtx);
		}
		dev_pager_putfake(m);
	}
}

int dev_pager_getpages(struct vm_object *object, struct vm_page **m, int count, int reqpage)
{
	struct cdev *dev = (struct cdev *)object->handle;
	uint64_t offset = m[reqpage]->pindex << PAGE_SHIFT;
	struct cdevsw *csw = dev_refthread(dev);
	if (csw == nullptr)
		panic("dev_pager_getpage: no cdevsw");
	vm_paddr_t paddr = 0;
	int error = dev_pager_mmap(dev, csw, offset, &paddr, VM_PROT_READ);
	dev_relthread(dev);
	// The device takes back a page it gave when the object was made: no
	// address of a refused request is mapped.
	if (error != 0) {
		mtx_lock(&vm_page_queue_mtx);
		for (int i = 0; i < count; i++)
			if (!(m[i]->flags & PG_FICTITIOUS))
				dev_pager_free_page(m[i]);
		mtx_unlock(&vm_page_queue_mtx);
		return VM_PAGER_ERROR;
	}
	if (m[reqpage]->flags & PG_FICTITIOUS) {
		dev_pager_updatefake(m[reqpage], paddr);
		if (count > 1) {
			mtx_lock(&vm_page_queue_mtx);
			for (int i = 0; i < count; i++)
				if (i != reqpage)
					dev_pager_free_page(m[i]);
			mtx_unlock(&vm_page_queue_mtx);
		}
		return VM_PAGER_OK;
	}
	struct vm_page *page = dev_pager_getfake(paddr);
	page->pageq_next = object->un_pager.devp_pglist;
	object->un_pager.devp_pglist = page;
	uint64_t pindex = m[reqpage]->pindex;
	mtx_lock(&vm_page_queue_mtx);
	for (int i = 0; i < count; i++)
		dev_pager_free_page(m[i]);
	vm_page_insert(page, object, pindex);
	mtx_unlock(&vm_page_queue_mtx);
	m[reqpage] = page;
	return VM_PAGER_OK;
}

void dev_pager_putpages(struct vm_object *, struct vm_page **, int, int, int *)
{
	panic("dev_pager_putpage called");
}

bool dev_pager_haspage(struct vm_object *, uint64_t, int *before, int *after)
{
	if (before != nullptr)
		*before = 0;
	if (after != nullptr)
		*after = 0;
	return true;
}

const struct pagerops devicepagerops = {
	dev_pager_init, dev_pager_alloc, dev_pager_dealloc, dev_pager_getpages, dev_pager_putpages,
	dev_pager_haspage, nullptr,
};
