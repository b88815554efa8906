// The default pager: anonymous memory that was never paged out. It holds
// nothing; its first page-out goes to the swap pager, which makes the
// object a swap object.
#include "sys/param.h"
#include "sys/systm.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_pager.h"

struct vm_object *default_pager_alloc(void *handle, uint64_t size, int, uint64_t offset)
{
	if (handle != nullptr)
		panic("default_pager_alloc: handle specified");
	return vm_object_allocate((offset + size + PAGE_MASK) / PAGE_SIZE);
}

void default_pager_dealloc(struct vm_object *) {}

int default_pager_getpages(struct vm_object *, struct vm_page **, int, int) { return VM_PAGER_FAIL; }

void default_pager_putpages(struct vm_object *object, struct vm_page **m, int count, int flags, int *rtvals)
{
	swappagerops.pgo_putpages(object, m, count, flags, rtvals);
}

bool default_pager_haspage(struct vm_object *, uint64_t, int *, int *) { return false; }

const struct pagerops defaultpagerops = {
	nullptr, default_pager_alloc, default_pager_dealloc, default_pager_getpages, default_pager_putpages,
	default_pager_haspage, nullptr,
};
