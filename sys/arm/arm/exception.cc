// The exception vectors as the board lays them out: the vector page's
// eight instructions and its jump table, the entries the table names, and
// the common exit. The hosted processor raises a vector by calling
// arm_exception with the frame it built; the table word of the vector,
// read from the vector page itself, is the entry that runs.
#include "host/hostif.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/machdep.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"

// ldr pc, [pc, #0x114]: vector i loads word i of the table 0x11c bytes on.
static constexpr uint32_t VEC_LDR_PC = 0xe59ff114;
// subs pc, lr, #4: the FIQ vector's return until a handler is installed.
static constexpr uint32_t VEC_FIQ_RETURN = 0xe25ef004;

const uint32_t page0[ARM_NVEC] = {VEC_LDR_PC, VEC_LDR_PC, VEC_LDR_PC, VEC_LDR_PC,
    VEC_LDR_PC, VEC_LDR_PC, VEC_LDR_PC, VEC_FIQ_RETURN};
uint32_t page0_data[ARM_NVEC];

arm_entry_fn prefetch_abort_handler_address = abortprefetch;
arm_entry_fn data_abort_handler_address = abortdata;
arm_entry_fn undefined_handler_address = undefinedinstruction_bounce;

// The vector page's bytes once arm_vector_init has written them.
static uint32_t *vector_words;

static uint32_t entry_word(arm_entry_fn fn)
{
	uintptr_t a = (uintptr_t)fn;
	if (a > UINT32_MAX)
		panic("exception entry %p above 4 GiB", (void *)fn);
	return (uint32_t)a;
}

static void page0_data_init(void)
{
	page0_data[ARM_VEC_RESET] = entry_word(reset_entry);
	page0_data[ARM_VEC_UNDEFINED] = entry_word(undefined_entry);
	page0_data[ARM_VEC_SWI] = entry_word(swi_entry);
	page0_data[ARM_VEC_PREFETCH_ABORT] = entry_word(prefetch_abort_entry);
	page0_data[ARM_VEC_DATA_ABORT] = entry_word(data_abort_entry);
	page0_data[ARM_VEC_ADDRESS_EXCEPTION] = entry_word(address_exception_entry);
	page0_data[ARM_VEC_IRQ] = entry_word(irq_entry);
	page0_data[ARM_VEC_FIQ] = 0;
}

void arm_vector_init(uint32_t va, uint32_t mask)
{
	if (page0_data[ARM_VEC_RESET] == 0)
		page0_data_init();
	// The high vectors are the system page's (initarm maps it there
	// before the physical map can translate); other places go through
	// the kernel's table.
	uint32_t *w = va == ARM_VECTORS_HIGH && systempage.pv_va != 0 ? (uint32_t *)systempage.pv_va
								      : (uint32_t *)pmap_kaddr(va);
	if (w == nullptr)
		panic("arm_vector_init: no page at %#x", va);
	for (int i = 0; i < ARM_NVEC; i++) {
		if (!(mask & (1u << i)))
			continue;
		w[i] = page0[i];
		w[ARM_VEC_DATA_OFFSET / 4 + i] = page0_data[i];
	}
	cpufuncs.cf_icache_sync_range(va, ARM_NVEC * 4 * 2);
	vector_page = va;
	vector_words = w;
	if (va == ARM_VECTORS_HIGH)
		cpufuncs.cf_control(CPU_CONTROL_VECRELOC, CPU_CONTROL_VECRELOC);
}

void arm_exception_handlers_init(void)
{
	prefetch_abort_handler_address = prefetch_abort_handler;
	data_abort_handler_address = data_abort_handler;
	undefined_handler_address = undefinedinstruction_bounce;
}

void abortprefetch(struct trapframe *) { panic("abortprefetch"); }

void abortdata(struct trapframe *) { panic("abortdata"); }

void undefinedinstruction_bounce(struct trapframe *tf) { undefinedinstruction(tf); }

bool arm_ras_restart(struct trapframe *tf)
{
	uint32_t *w = arm_user_shared_page();
	if (w == nullptr || (int32_t)w[1] <= 0)
		return false;
	int32_t start = (int32_t)w[1], end = (int32_t)w[2];
	w[1] = 0;
	w[2] = 0xffffffff;
	if (!(start < (int32_t)tf->tf_pc && (int32_t)tf->tf_pc < end))
		return false;
	tf->tf_pc = (uint32_t)start;
	return true;
}

void arm_exception_enter(int vec, struct trapframe *tf)
{
	struct thread *td = curthread;
	bool rewound = false;
	if (vec == ARM_VEC_UNDEFINED || vec == ARM_VEC_PREFETCH_ABORT || vec == ARM_VEC_DATA_ABORT ||
	    vec == ARM_VEC_ADDRESS_EXCEPTION || vec == ARM_VEC_IRQ)
		rewound = arm_ras_restart(tf);
	if (td != nullptr)
		td->td_md.md_ras_rewound = rewound;
}

void arm_exception_dispatch(int vec, struct trapframe *tf)
{
	if (vec < 0 || vec >= ARM_NVEC)
		panic("arm_exception: vector %d", vec);
	// The vector's instruction decides: a table load, or the FIQ code,
	// which this processor does not run (nothing raises FIQ here).
	uint32_t insn = vector_words != nullptr ? vector_words[vec] : page0[vec];
	if (insn != VEC_LDR_PC)
		return;
	uint32_t word = vector_words != nullptr ? vector_words[ARM_VEC_DATA_OFFSET / 4 + vec] : 0;
	if (word == 0) {
		if (page0_data[ARM_VEC_RESET] == 0)
			page0_data_init();
		word = page0_data[vec];
	}
	arm_entry_fn entry = (arm_entry_fn)(uintptr_t)word;
	entry(tf);
}

void arm_exception(int vec, struct trapframe *tf)
{
	arm_exception_enter(vec, tf);
	arm_exception_dispatch(vec, tf);
}

void reset_entry(struct trapframe *tf) { panic("Reset vector called, LR = 0x%08x", tf->tf_svc_lr); }

// The abort and undefined entries mask IRQ, as the processor does on the
// exception; the handler lifts the mask as the interrupted code had it.
static void arm_entry_call(arm_entry_fn handler, struct trapframe *tf)
{
	uint32_t s = disable_interrupts(I32_bit);
	handler(tf);
	exception_exit(tf);
	restore_interrupts(s);
}

void undefined_entry(struct trapframe *tf) { arm_entry_call(undefined_handler_address, tf); }

void prefetch_abort_entry(struct trapframe *tf) { arm_entry_call(prefetch_abort_handler_address, tf); }

void data_abort_entry(struct trapframe *tf) { arm_entry_call(data_abort_handler_address, tf); }

void address_exception_entry(struct trapframe *tf)
{
	printf("Address Exception CPSR=0x%08x SPSR=0x%08x LR=0x%08x\n", get_cpsr(), tf->tf_spsr, tf->tf_svc_lr);
	data_abort_entry(tf);
}

void irq_entry(struct trapframe *tf)
{
	arm_irq_window_frame(tf);
	exception_exit(tf);
}

void exception_exit(struct trapframe *tf)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	struct thread *td = curthread;
	if ((tf->tf_spsr & PSR_MODE) == PSR_USR32_MODE && td != nullptr) {
		while (td->td_flags & (TDF_ASTPENDING | TDF_NEEDRESCHED)) {
			enable_interrupts(I32_bit | F32_bit);
			ast(tf);
			disable_interrupts(I32_bit | F32_bit);
		}
	}
	restore_interrupts(s);
}
