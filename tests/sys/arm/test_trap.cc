// The exception layer: the vector page and its table, the fault-status
// rows, the probing reads through the recovery path, the coprocessor
// handlers, FIQ claims and the restartable-sequence check.
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/machdep.h"
#include "machine/pcb.h"
#include "machine/pmap.h"
#include "machine/trap.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vm/vm_map.h"
#include "tests/ktest.h"

namespace {

const uint32_t *vector_bytes() { return (const uint32_t *)systempage.pv_va; }

int entered;
struct trapframe *entered_with;
void count_entry(struct trapframe *tf)
{
	entered++;
	entered_with = tf;
}

struct trapframe kernel_frame(uint32_t pc)
{
	struct trapframe tf = {};
	tf.tf_spsr = PSR_SVC32_MODE | I32_bit | F32_bit;
	tf.tf_pc = pc;
	return tf;
}

} // namespace

// initarm wrote the eight vectors and the table 0x11c bytes on, and an
// exception goes where the table's word says.
KTEST(Trap, TheVectorPageHoldsItsTableAndDispatchesThroughIt)
{
	const uint32_t *w = vector_bytes();
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(w[i], 0xe59ff114u);            // ldr pc, [pc, #0x114]
	KT_EXPECT_EQ(w[7], 0xe25ef004u);                   // subs pc, lr, #4
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(w[ARM_VEC_DATA_OFFSET / 4 + i], page0_data[i]);
	KT_EXPECT_EQ(page0_data[ARM_VEC_SWI], (uint32_t)(uintptr_t)swi_entry);
	KT_EXPECT_EQ(page0_data[ARM_VEC_DATA_ABORT], (uint32_t)(uintptr_t)data_abort_entry);
	KT_EXPECT_EQ(vector_page, ARM_VECTORS_HIGH);
	KT_EXPECT_TRUE((ctrl & CPU_CONTROL_VECRELOC) != 0);
	KT_EXPECT_EQ(data_abort_handler_address, data_abort_handler);
	KT_EXPECT_EQ(prefetch_abort_handler_address, prefetch_abort_handler);

	// The handler word is data the entry reads at each exception.
	arm_entry_fn was = data_abort_handler_address;
	data_abort_handler_address = count_entry;
	struct trapframe tf = kernel_frame(0x1000);
	entered = 0;
	arm_exception(ARM_VEC_DATA_ABORT, &tf);
	data_abort_handler_address = was;
	KT_EXPECT_EQ(entered, 1);
	KT_EXPECT_EQ(entered_with, &tf);
}

// Alignment rows emulate, external aborts are bus errors, the two
// exceptions are fatal, and the rest fault the page in.
KTEST(Trap, TheFaultStatusTableByRow)
{
	for (int i = 0; i < 16; i++) {
		abort_handler_fn want = i == 0 || i == 2 ? dab_fatal : i == 1 || i == 3 ? dab_align
		    : (i & 1) == 0 ? dab_buserr : nullptr;
		KT_EXPECT_EQ(data_aborts[i].func, want);
	}
	KT_EXPECT_STREQ(data_aborts[0].desc, "Vector Exception");
	KT_EXPECT_STREQ(data_aborts[7].desc, "Translation Fault (P)");
	KT_EXPECT_STREQ(data_aborts[10].desc, "External Non-Linefetch Abort (P)");
	KT_EXPECT_STREQ(data_aborts[15].desc, "Permission Fault (P)");
}

// A read that works gives its value; one of an address nothing maps takes
// the data abort, whose handler sends it to the recovery address with 14;
// the recovery address is the caller's again afterwards.
KTEST(Trap, ProbingReadsFaultThroughTheRecoveryPath)
{
	static volatile uint32_t word = 0x11223344;
	uint32_t v = 0;
	KT_EXPECT_EQ(badaddr_read((void *)&word, 4, &v), 0);
	KT_EXPECT_EQ(v, 0x11223344u);
	uint16_t h = 0;
	KT_EXPECT_EQ(badaddr_read((char *)&word + 2, 2, &h), 0);
	KT_EXPECT_EQ(h, 0x1122u);
	KT_EXPECT_EQ(badaddr_read((void *)&word, 1, nullptr), 0);
	// The system-on-chip's identity register.
	KT_EXPECT_EQ(badaddr_read((void *)(uintptr_t)0xf1040000, 4, &v), 0);
	KT_EXPECT_NE(v, 0u);

	struct pcb *pcb = PCPU_GET(curpcb);
	pcb->pcb_onfault = 0x1234;
	uint32_t before = pcpu_cnt.v_trap;
	v = 0x5a5a5a5a;
	KT_EXPECT_EQ(badaddr_read((void *)(uintptr_t)0xd0000000, 4, &v), 14);
	KT_EXPECT_EQ(v, 0x5a5a5a5au);
	KT_EXPECT_EQ(badaddr_read((void *)(uintptr_t)0xd0000001, 1, &v), 14);
	// A misaligned probe is the alignment row's, recovered the same way.
	KT_EXPECT_EQ(badaddr_read((char *)&word + 1, 4, &v), 14);
	KT_EXPECT_EQ(pcpu_cnt.v_trap - before, 3u);
	KT_EXPECT_EQ(pcb->pcb_onfault, 0x1234u);
	pcb->pcb_onfault = 0;
}

KTEST_BOOT(Trap, AProbeOfAnotherSizePanics, {.expect_panic = "badaddr: invalid size (3)"})
{
	static uint32_t word;
	(void)badaddr_read(&word, 3, nullptr);
}

// A kernel abort nothing recovers dumps the frame and stops.
KTEST_BOOT(Trap, AnUnrecoveredKernelAbortIsFatal,
    {.expect_panic = "Fatal abort", .expect_output = "Fatal kernel mode data abort: 'Terminal Exception'\n"})
{
	struct trapframe tf = kernel_frame(0x2000);
	tf.tf_r3 = 0x33;
	arm_fault_set(2, 0xd0000000);
	arm_exception(ARM_VEC_DATA_ABORT, &tf);
}

namespace {

int asked[3];
int asks;
int decline(uint32_t, uint32_t, struct trapframe *, int) { asked[asks++ % 3] = 1; return 1; }
int claim(uint32_t, uint32_t insn, struct trapframe *, int) { asked[asks++ % 3] = 2; return insn == 0xee000510u ? 0 : 1; }

// mcr p5, 0, r0, c0, c0, 0
const uint32_t cp5_insn = 0xee000510u;

} // namespace

// The handlers of a coprocessor are asked newest first until one claims;
// the entry hands them the instruction's address (the link value less 4).
KTEST(Trap, CoprocessorHandlersAreAskedNewestFirst)
{
	void *a = install_coproc_handler(5, claim);
	void *b = install_coproc_handler(5, decline);
	KT_EXPECT_EQ(undefined_handlers[5], (struct undefined_handler *)b);
	asks = 0;
	struct trapframe tf = kernel_frame((uint32_t)(uintptr_t)&cp5_insn + 4);
	arm_exception(ARM_VEC_UNDEFINED, &tf);
	KT_EXPECT_EQ(asks, 2);
	KT_EXPECT_EQ(asked[0], 1);
	KT_EXPECT_EQ(asked[1], 2);
	KT_EXPECT_EQ(tf.tf_pc, (uint32_t)(uintptr_t)&cp5_insn);
	remove_coproc_handler(b);
	KT_EXPECT_EQ(undefined_handlers[5], (struct undefined_handler *)a);
	remove_coproc_handler(a);
	KT_EXPECT_EQ(undefined_handlers[5], nullptr);
	// Coprocessor 0 keeps the debuggers' trapper, which takes only user
	// mode's breakpoints.
	KT_ASSERT_NE(undefined_handlers[0], nullptr);
	KT_EXPECT_EQ(undefined_handlers[0]->uh_handler, gdb_trapper);
	KT_EXPECT_EQ(gdb_trapper(0x1000, GDB_BREAKPOINT, &tf, 0), 1);
	KT_EXPECT_EQ(gdb_trapper(0x1000, 0xe1a00000, &tf, FAULT_USER), 1);
}

KTEST_BOOT(Trap, AnUnclaimedKernelUndefinedInstructionPanics, {.expect_panic = "Undefined instruction in kernel.\n"})
{
	struct trapframe tf = kernel_frame((uint32_t)(uintptr_t)&cp5_insn + 4);
	arm_exception(ARM_VEC_UNDEFINED, &tf);
}

namespace {

uint8_t code_a[256], code_b[16], code_big[257];

bool vector_holds(const uint8_t *code, size_t n)
{
	return memcmp((const char *)vector_bytes() + ARM_FIQ_VECTOR_OFFSET, code, n) == 0;
}

} // namespace

// A handler's code goes over the FIQ vector; one that may be pushed down
// keeps its registers while another runs and gets its code back when that
// one goes; the last release leaves the return and FIQ masked.
KTEST(Trap, FiqClaimPushDownAndRelease)
{
	for (size_t i = 0; i < sizeof(code_a); i++)
		code_a[i] = (uint8_t)i;
	memset(code_b, 0xb5, sizeof(code_b));
	struct fiqhandler big = {nullptr, nullptr, code_big, sizeof(code_big), 0, nullptr};
	KT_EXPECT_EQ(fiq_claim(&big), EFBIG);
	KT_EXPECT_EQ(fiqhandler_stack, nullptr);

	struct fiqregs ra = {8, 9, 10, 11, 12, 13}, rb = {80, 90, 100, 110, 120, 130};
	struct fiqhandler a = {nullptr, nullptr, code_a, sizeof(code_a), 0, &ra};
	struct fiqhandler b = {nullptr, nullptr, code_b, sizeof(code_b), 0, &rb};
	KT_ASSERT_EQ(fiq_claim(&a), 0);
	KT_EXPECT_TRUE(vector_holds(code_a, sizeof(code_a)));
	KT_EXPECT_EQ(get_cpsr() & F32_bit, 0u);
	struct fiqregs now;
	fiq_getregs(&now);
	KT_EXPECT_EQ(now.fr_r13, 13u);
	KT_EXPECT_EQ(fiq_claim(&b), EBUSY);

	a.fh_flags = FH_CANPUSH;
	now.fr_r8 = 0x88;
	fiq_setregs(&now);            // a's handler changed its r8
	KT_ASSERT_EQ(fiq_claim(&b), 0);
	KT_EXPECT_EQ(fiqhandler_stack, &b);
	KT_EXPECT_EQ(ra.fr_r8, 0x88u);
	KT_EXPECT_TRUE(vector_holds(code_b, sizeof(code_b)));
	fiq_getregs(&now);
	KT_EXPECT_EQ(now.fr_r8, 80u);

	fiq_release(&b);
	KT_EXPECT_EQ(fiqhandler_stack, &a);
	KT_EXPECT_TRUE(vector_holds(code_a, sizeof(code_a)));
	fiq_getregs(&now);
	KT_EXPECT_EQ(now.fr_r8, 0x88u);
	fiq_release(&a);
	KT_EXPECT_EQ(fiqhandler_stack, nullptr);
	KT_EXPECT_EQ(vector_bytes()[ARM_FIQ_VECTOR_OFFSET / 4], 0xe25ef004u);
	KT_EXPECT_NE(get_cpsr() & F32_bit, 0u);
	(void)restore_interrupts(get_cpsr() & ~F32_bit);
}

// An entry inside the sequence goes back to its start; outside it the pc
// stays; either way the sequence is over. A start word of 0 is no sequence.
KTEST(Trap, RestartableSequencesRestartOnlyFromInside)
{
	uint32_t *w = arm_user_shared_page();
	KT_ASSERT_NE(w, nullptr);
	struct {
		uint32_t start, end, pc, want_pc;
		bool rewound;
	} cases[] = {
	    {0x8000, 0x8010, 0x8008, 0x8000, true},
	    {0x8000, 0x8010, 0x8010, 0x8010, false},
	    {0x8000, 0x8010, 0x8000, 0x8000, false},
	    {0, 0x8010, 0x8008, 0x8008, false},
	};
	for (auto &c : cases) {
		w[1] = c.start;
		w[2] = c.end;
		struct trapframe tf = {};
		tf.tf_spsr = PSR_USR32_MODE;
		tf.tf_pc = c.pc;
		KT_EXPECT_EQ(arm_ras_restart(&tf), c.rewound);
		KT_EXPECT_EQ(tf.tf_pc, c.want_pc);
		if (c.start != 0) {
			KT_EXPECT_EQ(w[1], 0u);
			KT_EXPECT_EQ(w[2], 0xffffffffu);
		} else
			KT_EXPECT_EQ(w[2], c.end);
	}
	w[1] = 0;
	w[2] = 0;
}
