// Start of virtual memory.
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/vm/vm_kern.h"

static void vm_mem_init(void *)
{
	vm_page_provider_init();
}
SYSINIT(vm_mem, SI_SUB_VM, SI_ORDER_FIRST, vm_mem_init, nullptr);
