// Entry from the boot loader. The hosted machine has no MMU to turn off or
// start-up section map to build: the loader's window already maps all RAM,
// and the loader starts the kernel on its start-up stack.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"

static void *virt_done_save_sp;

// Runs on thread 0's kernel stack.
static void virt_done(void *)
{
	mi_startup();
	panic("main() returned");
}

static void _start(uint32_t r0, uint32_t r1)
{
	uint32_t arg = r0 != 0 ? r0 : r1;
	disable_interrupts(I32_bit | F32_bit);
	void *sp = initarm((void *)(uintptr_t)arg);
	// Continue on thread 0's kernel stack; the start-up stack is left behind.
	vm_offset_t base = kernelstack.pv_va;
	size_t size = (size_t)((vm_offset_t)sp - base);
	void *nsp = hostif_ctx_init((void *)base, size, virt_done, nullptr);
	hostif_ctx_switch(&virt_done_save_sp, nsp, (void *)base, size);
	panic("main() returned");
}

extern "C" void btext(uint32_t r0, uint32_t r1) { _start(r0, r1); }
