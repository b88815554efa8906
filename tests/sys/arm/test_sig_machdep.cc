// The machine half of signals: register records and contexts against a
// trap frame, the initial registers of a program, the information record
// and the trampoline's instructions.
#include "machine/frame.h"
#include "machine/ucontext.h"
#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "tests/ktest.h"

namespace {

// The thread's td_frame points into the same object, so calls on td read and write tf directly; a
// copied framed would still point at the original's tf.
struct framed {
	struct trapframe tf;
	struct thread td;
	framed()
	{
		bzero(&tf, sizeof(tf));
		td.td_frame = &tf;
		tf.tf_spsr = PSR_USR32_MODE;
		tf.tf_r0 = 7;
		tf.tf_r12 = 12;
		tf.tf_usr_sp = 0x7ffff0;
		tf.tf_usr_lr = 0x1234;
		tf.tf_pc = 0x10004;
	}
};

} // namespace

KTEST(SigMachdep, RegisterRecords)
{
	framed f;
	struct reg r;
	KT_EXPECT_EQ(fill_regs(&f.td, &r), 0);
	KT_EXPECT_EQ(r.r[0], 7u);
	KT_EXPECT_EQ(r.r[12], 12u);
	KT_EXPECT_EQ(r.r_sp, 0x7ffff0u);
	KT_EXPECT_EQ(r.r_lr, 0x1234u);
	KT_EXPECT_EQ(r.r_pc, 0x10004u);
	KT_EXPECT_EQ(r.r_cpsr, PSR_USR32_MODE);
	// Only the condition flags of a written status word are taken.
	r.r_cpsr = 0xf00000d3;
	// The low byte 0xd3 asks for supervisor mode with interrupts masked. None of it may reach the
	// frame, which keeps its user mode and gains only 0xf0000000.
	r.r[3] = 33;
	KT_EXPECT_EQ(set_regs(&f.td, &r), 0);
	KT_EXPECT_EQ(f.tf.tf_spsr, 0xf0000000u | PSR_USR32_MODE);
	KT_EXPECT_EQ(f.tf.tf_r3, 33u);
	struct fpreg fp;
	// Filled with ones first, so the zeros checked below must come from fill_fpregs.
	memset(&fp, 0xff, sizeof(fp));
	KT_EXPECT_EQ(fill_fpregs(&f.td, &fp), 0);
	for (uint8_t b : fp.fpr_bytes)
		KT_EXPECT_EQ(b, 0);
	KT_EXPECT_EQ(sizeof(fp), 100u);
}

KTEST(SigMachdep, MachineContexts)
{
	framed f;
	struct mcontext mc;
	// With this flag the saved r0 reads 0 although the frame holds 7; the second call shows the
	// frame itself was not changed.
	KT_EXPECT_EQ(get_mcontext(&f.td, &mc, GET_MC_CLEAR_RET), 0);
	KT_EXPECT_EQ(mc.__gregs[0], 0u);
	KT_EXPECT_EQ(get_mcontext(&f.td, &mc, 0), 0);
	KT_EXPECT_EQ(mc.__gregs[0], 7u);
	KT_EXPECT_EQ(mc.__gregs[_REG_SP], 0x7ffff0u);
	KT_EXPECT_EQ(mc.__gregs[_REG_PC], 0x10004u);
	// Accepted: user mode, alone, with the Thumb bit or with a condition flag. Refused: supervisor
	// and system mode, and either interrupt mask bit.
	static const struct {
		uint32_t cpsr;
		int error;
	} cases[] = {{0x10, 0}, {0x30, 0}, {0x80000010, 0}, {0x13, EINVAL}, {0x90, EINVAL}, {0x50, EINVAL}, {0x1f, EINVAL}};
	for (auto &c : cases) {
		mc.__gregs[_REG_CPSR] = c.cpsr;
		mc.__gregs[_REG_PC] = 0x20000;
		// Reset each round, since an accepted context leaves 0x20000 here.
		f.tf.tf_pc = 0x10004;
		KT_EXPECT_EQ(set_mcontext(&f.td, &mc), c.error);
		// A refused context changes nothing.
		KT_EXPECT_EQ(f.tf.tf_pc, c.error == 0 ? 0x20000u : 0x10004u);
	}
}

KTEST(SigMachdep, ProgramStartAndRecords)
{
	framed f;
	exec_setregs(&f.td, 0x8000, 0xbff7efe0);
	KT_EXPECT_EQ(f.tf.tf_r0, 0u);
	KT_EXPECT_EQ(f.tf.tf_pc, 0x8000u);
	KT_EXPECT_EQ(f.tf.tf_usr_lr, 0x8000u);
	KT_EXPECT_EQ(f.tf.tf_usr_sp, 0xbff7efe0u);
	KT_EXPECT_EQ(f.tf.tf_svc_lr, 0x77777777u);
	KT_EXPECT_EQ(f.tf.tf_spsr, 0x10u);

	uint8_t info[SIGINFO_LEN];
	memset(info, 0xee, sizeof(info));
	cpu_thread_siginfo(SIGSEGV, 0x1234, info);
	KT_EXPECT_EQ(info[0], SIGSEGV);
	KT_EXPECT_EQ(info[8] | info[9] << 8, 0x1234);
	for (int i = 12; i < 64; i++)
		KT_EXPECT_EQ(info[i], 0);

	// mov r0, sp; swi 417; swi 1; back to the swi 417.
	KT_EXPECT_EQ(sigcode[0], 0xe1a0000du);
	KT_EXPECT_EQ(sigcode[1], 0xef0001a1u);
	KT_EXPECT_EQ(sigcode[2], 0xef000001u);
	// The branch holds a signed 24-bit word offset. Shifting left by 8 brings its sign to bit 31,
	// and dividing by 64 leaves bytes: 0xfffffc gives -1024 / 64 = -16. The branch sits at byte 12
	// and pc reads 8 ahead, so 20 - 16 = 4, the second instruction.
	uint32_t off = sigcode[3] & 0x00ffffff;
	KT_EXPECT_EQ(12 + 8 + (int32_t)(off << 8) / 64, 4);
	KT_EXPECT_EQ(SIGCODE_ADDR, 0xbff7efe0u);
}
