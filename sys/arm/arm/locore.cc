// Entry from the boot loader. The loader's window already maps all RAM and
// the loader starts the kernel on its start-up stack; the uninitialised
// data is the host program's, cleared by the host. The start-up section
// map is built for the simulated core's table base all the same.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/machdep.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/systm.h"

static void *virt_done_save_sp;

// 64 MB at 0 identity-mapped, and 64 MB at 0xc0000000 onto physical 0:
// sections, cacheable, privileged read/write, domain 0.
const struct mmu_init_entry mmu_init_table[] = {
	{64, 0x0000, 0x40a},
	{64, 0x3000, 0x40a},
	{0, 0, 0},
};

void startup_pagetable_build(uint32_t *l1, const struct mmu_init_entry *table)
{
	for (; table->count != 0; table++) {
		uint32_t desc = table->desc;
		uint32_t *p = l1 + table->offset / sizeof(uint32_t);
		for (uint32_t i = 0; i < table->count; i++, desc += 0x100000)
			*p++ = desc;
	}
}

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
	// Caches and MMU off, the start-up map built and loaded, the MMU on.
	if (hostif_window_base() == KERNBASE) {
		arm_startup_mmu_off();
		startup_pagetable_build((uint32_t *)phystov_direct(Lstartup_pagetable), mmu_init_table);
		arm_startup_mmu_on((uint32_t)Lstartup_pagetable);
	}
	void *sp = initarm((void *)(uintptr_t)arg);
	// No kernel stack to go on with: the platform refused its tables.
	if (sp == nullptr)
		cpu_spin_forever();
	// Continue on thread 0's kernel stack; the start-up stack is left behind.
	vm_offset_t base = kernelstack.pv_va;
	size_t size = (size_t)((vm_offset_t)sp - base);
	void *nsp = hostif_ctx_init((void *)base, size, virt_done, nullptr);
	hostif_ctx_switch(&virt_done_save_sp, nsp, (void *)base, size);
	panic("main() returned");
}

extern "C" void btext(uint32_t r0, uint32_t r1) { _start(r0, r1); }
