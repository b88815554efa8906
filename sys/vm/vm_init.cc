// Start of virtual memory: the page array and its queues, the paging
// thresholds, kernel memory and the physical map's zones.
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"

static void vm_mem_init(void *)
{
	vm_set_page_size();
	virtual_avail = vm_page_startup(virtual_avail);
	vm_pageout_thresholds();
	vm_kmem_init();
	pmap_init();
	vm_pager_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);
