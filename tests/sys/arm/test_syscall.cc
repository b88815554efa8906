// The system-call entry: number decoding (direct, indirect 0 and 198, the
// bits that must be clear, numbers past the table), the argument fetch
// from registers and the user stack, the return convention, Giant, and
// sysarch with the user-shared page.
#include <initializer_list>
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "machine/sysarch.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/sys/endian.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sysent.h"
#include "sys/vm/vm_map.h"
#include "sys/tqvk.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"

namespace {

// What the recording handlers saw.
struct seen {
	int calls;
	register_t args[SYS_MAXARGS];
	bool giant;
	int result;          // what the handler returns
	int restarts;        // ERESTART this many times first
};
seen rec;

struct eight_args {
	register_t a[8];
};
struct two_args {
	register_t a[2];
};

int record8(struct thread *td, struct eight_args *uap)
{
	rec.calls++;
	for (int i = 0; i < 8; i++)
		rec.args[i] = uap->a[i];
	rec.giant = mtx_owned(&Giant);
	if (rec.restarts > 0) {
		rec.restarts--;
		return ERESTART;
	}
	td->td_retval[0] = 0x11111111;
	td->td_retval[1] = 0x22222222;
	return rec.result;
}

int record2(struct thread *td, struct two_args *uap)
{
	rec.calls++;
	rec.args[0] = uap->a[0];
	rec.args[1] = uap->a[1];
	rec.giant = mtx_owned(&Giant);
	td->td_retval[0] = uap->a[0] + uap->a[1];
	return rec.result;
}

// Writes r0 itself and asks for the frame to stay as it is.
int just_return(struct thread *td, struct nosys_args *)
{
	rec.calls++;
	td->td_frame->tf_r0 = 0xabcd;
	td->td_retval[0] = 1;
	return EJUSTRETURN;
}

constexpr uvaddr_t SWI_AT = HOSTED_TEXT_ADDR + 0x100;

// A process with user space, and a handler in a free dynamic slot.
int install(const struct sysent &se, struct sysent *old)
{
	if (hosted_user_setup(curthread) != 0)
		panic("install: no user space");
	int slot = -1;
	if (syscall_register(&slot, &se, old) != 0)
		panic("install: no free slot");
	rec = {};
	return slot;
}

void put_insn(uvaddr_t va, uint32_t insn)
{
	uint8_t *p = (uint8_t *)pmap_user_translate(curthread->td_proc->p_vmspace, va, VM_PROT_READ);
	le32enc(p, insn);

}

// The frame the processor builds for a swi at SWI_AT.
struct trapframe swi_frame(uint32_t number, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t r3)
{
	put_insn(SWI_AT, 0xef000000 | number);
	struct trapframe tf;
	bzero(&tf, sizeof(tf));
	tf.tf_spsr = PSR_USR32_MODE;
	tf.tf_r0 = r0;
	tf.tf_r1 = r1;
	tf.tf_r2 = r2;
	tf.tf_r3 = r3;
	tf.tf_usr_sp = USRSTACK - 64;
	tf.tf_pc = SWI_AT + 4;
	return tf;
}

void put_stack(const struct trapframe &tf, const uint32_t *w, int n)
{
	for (int i = 0; i < n; i++)
		KT_ASSERT_EQ(suword(tf.tf_usr_sp + 4 * i, (int32_t)w[i]), 0);
}

bool sig_pending(int sig)
{
	return SIGISMEMBER(curthread->td_proc->p_siglist, sig) || SIGISMEMBER(curthread->td_siglist, sig);
}

void clear_sig(int sig)
{
	SIGDELSET(curthread->td_proc->p_siglist, sig);
	SIGDELSET(curthread->td_siglist, sig);
}

} // namespace

KTEST(Syscall, TableShape)
{
	KT_EXPECT_EQ(native_sysvec.sv_size, 489);
	KT_EXPECT_TRUE(native_sysvec.sv_table == sysent);
	KT_EXPECT_EQ(native_sysvec.sv_mask, 0u);
	KT_EXPECT_TRUE(sysent[0].sy_call == sysent_call<nosys>);
	int free_slots = 0, reserved = 0;
	for (int i = 0; i < SYS_MAXSYSCALL; i++) {
		if (sysent[i].sy_call == sysent_call<lkmnosys>) {
			KT_EXPECT_TRUE(i >= 210 && i <= 219);
			free_slots++;
		}
		if (sysent[i].sy_call == sysent_call<lkmressys>)
			reserved++;
		KT_EXPECT_LE(sysent[i].sy_narg & SYF_ARGMASK, (uint32_t)SYS_MAXARGS);
	}
	KT_EXPECT_EQ(free_slots, 10);
	KT_EXPECT_EQ(reserved, 18);   // the System V calls are registered at load
	KT_EXPECT_TRUE(sysent[159].sy_call == sysent_call<tqvksys>);   // installed by its module
	KT_EXPECT_TRUE(sysent[441].sy_call == sysent_call<lkmressys>);
	// Argument counts come from the records.
	KT_EXPECT_EQ(sysent[SYS_exit].sy_narg, 1u | SYF_MPSAFE);
	KT_EXPECT_EQ(sysent[SYS_wait4].sy_narg, 4u | SYF_MPSAFE);
	KT_EXPECT_EQ(sysent[SYS_getpid].sy_narg, 0u | SYF_MPSAFE);
	KT_EXPECT_EQ(sysent[SYS_sysarch].sy_narg & SYF_ARGMASK, 2u);
	KT_EXPECT_EQ(sysent[SYS___sysctl].sy_narg & SYF_ARGMASK, 6u);
}

KTEST(Syscall, RegistrationRules)
{
	struct sysent se = SYSENT(record2, SYF_MPSAFE), old, old2;
	int slot = -1;
	KT_ASSERT_EQ(syscall_register(&slot, &se, &old), 0);
	KT_EXPECT_EQ(slot, 210);
	KT_EXPECT_TRUE(old.sy_call == sysent_call<lkmnosys>);
	int next = -1;
	KT_ASSERT_EQ(syscall_register(&next, &se, &old2), 0);
	KT_EXPECT_EQ(next, 211);
	KT_EXPECT_EQ(syscall_deregister(&next, &old2), 0);
	// In use, out of range, reserved.
	int s = SYS_getpid;
	KT_EXPECT_EQ(syscall_register(&s, &se, &old2), EEXIST);
	s = 489;
	KT_EXPECT_EQ(syscall_register(&s, &se, &old2), EINVAL);
	s = -5;
	KT_EXPECT_EQ(syscall_register(&s, &se, &old2), EINVAL);
	s = 441;
	KT_EXPECT_EQ(syscall_register(&s, &se, &old2), 0);
	KT_EXPECT_TRUE(old2.sy_call == sysent_call<lkmressys>);
	KT_EXPECT_EQ(syscall_deregister(&s, &old2), 0);
	KT_EXPECT_TRUE(sysent[441].sy_call == sysent_call<lkmressys>);
	// Every free slot taken: ENFILE.
	struct sysent saved[10];
	int taken = 0;
	for (;;) {
		int t = -1;
		int e = syscall_register(&t, &se, &saved[taken < 10 ? taken : 9]);
		if (e != 0) {
			KT_EXPECT_EQ(e, ENFILE);
			break;
		}
		taken++;
	}
	KT_EXPECT_EQ(taken, 9);
}

KTEST(Syscall, DirectCallArgumentsFromRegistersThenStack)
{
	struct sysent se = SYSENT(record8, SYF_MPSAFE), old;
	int slot = install(se, &old);
	struct trapframe tf = swi_frame((uint32_t)slot, 1, 2, 3, 4);
	const uint32_t stack[4] = {5, 6, 7, 8};
	put_stack(tf, stack, 4);
	swi_handler(&tf);
	KT_ASSERT_EQ(rec.calls, 1);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(rec.args[i], i + 1);
	KT_EXPECT_EQ(tf.tf_r0, 0x11111111u);
	KT_EXPECT_EQ(tf.tf_r1, 0x22222222u);
	KT_EXPECT_EQ(tf.tf_spsr & PSR_C_bit, 0u);
	KT_EXPECT_EQ(tf.tf_pc, SWI_AT + 4);
}

KTEST(Syscall, IndirectZeroTakesNumberFromR0)
{
	// Number 20 in r0: getpid.
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	struct trapframe tf = swi_frame(SYS_syscall, SYS_getpid, 0, 0, 0);
	swi_handler(&tf);
	KT_EXPECT_EQ(tf.tf_r0, (uint32_t)curthread->td_proc->p_pid);
	KT_EXPECT_EQ(tf.tf_r1, (uint32_t)curthread->td_proc->p_pptr->p_pid);
	KT_EXPECT_EQ(tf.tf_spsr & PSR_C_bit, 0u);

	// Arguments from r1, r2, r3, then the stack.
	struct sysent se = SYSENT(record8, SYF_MPSAFE), old;
	int slot = install(se, &old);
	tf = swi_frame(SYS_syscall, (uint32_t)slot, 10, 20, 30);
	const uint32_t stack[5] = {40, 50, 60, 70, 80};
	put_stack(tf, stack, 5);
	swi_handler(&tf);
	KT_ASSERT_EQ(rec.calls, 1);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(rec.args[i], (i + 1) * 10);
}

KTEST(Syscall, Indirect198TakesArgumentsFromR2)
{
	struct sysent se = SYSENT(record8, SYF_MPSAFE), old;
	int slot = install(se, &old);
	struct trapframe tf = swi_frame(SYS___syscall, (uint32_t)slot, 0xdead, 100, 200);
	const uint32_t stack[6] = {300, 400, 500, 600, 700, 800};
	put_stack(tf, stack, 6);
	swi_handler(&tf);
	KT_ASSERT_EQ(rec.calls, 1);
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(rec.args[i], (i + 1) * 100);
}

KTEST(Syscall, NumbersPastTheTableUseEntryZero)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	struct {
		uint32_t number, r0;
	} cases[] = {
		{489, 0},                       // first past the end
		{0xfffff, 0},                   // largest the instruction holds
		{SYS_syscall, 489},             // indirect
		{SYS_syscall, 0xffffffff},      // indirect, negative
		{SYS___syscall, 100000},
	};
	for (auto &c : cases) {
		clear_sig(SIGSYS);
		struct trapframe tf = swi_frame(c.number, c.r0, 0, 0, 0);
		swi_handler(&tf);
		KT_EXPECT_EQ(tf.tf_r0, (uint32_t)ENOSYS);
		KT_EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
		KT_EXPECT_TRUE(sig_pending(SIGSYS));
	}
	clear_sig(SIGSYS);
	// An absent slot inside the table does the same.
	struct trapframe tf = swi_frame(11, 0, 0, 0, 0);
	swi_handler(&tf);
	KT_EXPECT_EQ(tf.tf_r0, (uint32_t)ENOSYS);
	KT_EXPECT_TRUE(sig_pending(SIGSYS));
	clear_sig(SIGSYS);
	// The hosted processor sends numbers the instruction cannot hold
	// through the indirect call.
	register_t rv[2];
	for (int code : {1 << 20, -1, 489}) {
		KT_EXPECT_EQ(syscall_enter(code, nullptr, 0, rv), ENOSYS);
		KT_EXPECT_TRUE(sig_pending(SIGSYS));
		clear_sig(SIGSYS);
	}
}

KTEST(Syscall, ReturnConvention)
{
	struct sysent se = SYSENT(record2, SYF_MPSAFE), old;
	int slot = install(se, &old);
	// An error: r0 the number, carry set, r1 untouched.
	rec.result = EPERM;
	struct trapframe tf = swi_frame((uint32_t)slot, 5, 6, 0x77, 0);
	swi_handler(&tf);
	KT_EXPECT_EQ(tf.tf_r0, (uint32_t)EPERM);
	KT_EXPECT_EQ(tf.tf_r1, 6u);
	KT_EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
	// Success clears a carry that was set; both return words are written,
	// the second cleared before the call.
	rec.result = 0;
	tf.tf_pc = SWI_AT + 4;
	tf.tf_r0 = 5;
	tf.tf_r1 = 6;
	swi_handler(&tf);
	KT_EXPECT_EQ(tf.tf_r0, 11u);
	KT_EXPECT_EQ(tf.tf_r1, 0u);
	KT_EXPECT_EQ(tf.tf_spsr & PSR_C_bit, 0u);
	KT_EXPECT_EQ(tf.tf_spsr & PSR_MODE, PSR_USR32_MODE);

	// Return as set up: the handler's frame stands, carry as it was.
	struct sysent jr = SYSENT(just_return, SYF_MPSAFE), old2;
	int s2 = -1;
	KT_ASSERT_EQ(syscall_register(&s2, &jr, &old2), 0);
	for (uint32_t carry : {0u, PSR_C_bit}) {
		tf = swi_frame((uint32_t)s2, 1, 2, 3, 4);
		tf.tf_spsr |= carry;
		swi_handler(&tf);
		KT_EXPECT_EQ(tf.tf_r0, 0xabcdu);
		KT_EXPECT_EQ(tf.tf_r1, 2u);
		KT_EXPECT_EQ(tf.tf_spsr & PSR_C_bit, carry);
		KT_EXPECT_EQ(tf.tf_pc, SWI_AT + 4);
	}
}

KTEST(Syscall, RestartRunsTheSameInstructionAgain)
{
	struct sysent se = SYSENT(record8, SYF_MPSAFE), old;
	int slot = install(se, &old);
	rec.restarts = 1;
	struct trapframe tf = swi_frame((uint32_t)slot, 9, 8, 7, 6);
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 1);
	KT_EXPECT_EQ(tf.tf_pc, SWI_AT);
	KT_EXPECT_EQ(tf.tf_r0, 9u);              // registers as they were
	KT_EXPECT_EQ(tf.tf_spsr & PSR_C_bit, 0u);

	// The hosted processor takes the instruction again until it completes.
	rec = {};
	rec.restarts = 3;
	register_t args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	register_t rv[2] = {0, 0};
	KT_EXPECT_EQ(syscall_enter(slot, args, 8, rv), 0);
	KT_EXPECT_EQ(rec.calls, 4);
	KT_EXPECT_EQ(rec.args[7], 8);
	KT_EXPECT_EQ(rv[0], 0x11111111);
	KT_EXPECT_EQ(rv[1], 0x22222222);
}

KTEST(Syscall, GiantForEntriesWithoutTheFlag)
{
	kt_without_giant bare;
	struct sysent locked = SYSENT(record2, 0), mpsafe = SYSENT(record2, SYF_MPSAFE), o1, o2;
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	int s1 = -1, s2 = -1;
	KT_ASSERT_EQ(syscall_register(&s1, &locked, &o1), 0);
	KT_ASSERT_EQ(syscall_register(&s2, &mpsafe, &o2), 0);
	register_t args[2] = {1, 2}, rv[2];
	rec = {};
	KT_EXPECT_EQ(syscall_enter(s1, args, 2, rv), 0);
	KT_EXPECT_TRUE(rec.giant);
	KT_EXPECT_FALSE(mtx_owned(&Giant));
	rec = {};
	KT_EXPECT_EQ(syscall_enter(s2, args, 2, rv), 0);
	KT_EXPECT_EQ(rec.calls, 1);
	KT_EXPECT_FALSE(rec.giant);
	// An error return releases it too.
	rec = {};
	rec.result = EIO;
	KT_EXPECT_EQ(syscall_enter(s1, args, 2, rv), EIO);
	KT_EXPECT_TRUE(rec.giant);
	KT_EXPECT_FALSE(mtx_owned(&Giant));
}

KTEST(Syscall, UnreadableStackArgumentsFail)
{
	kt_without_giant bare;
	struct sysent se = SYSENT(record8, 0), old;
	int slot = install(se, &old);
	struct trapframe tf = swi_frame((uint32_t)slot, 1, 2, 3, 4);
	tf.tf_usr_sp = 0x00800000;               // nothing mapped there
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 0);
	KT_EXPECT_EQ(tf.tf_r0, (uint32_t)EFAULT);
	KT_EXPECT_NE(tf.tf_spsr & PSR_C_bit, 0u);
	KT_EXPECT_FALSE(mtx_owned(&Giant));
	// The last stack word on an unmapped page: still no call.
	tf = swi_frame((uint32_t)slot, 1, 2, 3, 4);
	tf.tf_usr_sp = USRSTACK - 8;             // words 4 and 5 fit, 6 and 7 do not
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 0);
	KT_EXPECT_EQ(tf.tf_r0, (uint32_t)EFAULT);
}

KTEST(Syscall, BadInstructionsSignal)
{
	struct sysent se = SYSENT(record2, SYF_MPSAFE), old;
	int slot = install(se, &old);
	// Bits 20-23 of the instruction set.
	struct trapframe tf = swi_frame(0x00100000u | (uint32_t)slot, 1, 2, 0, 0);
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 0);
	KT_EXPECT_TRUE(sig_pending(SIGILL));
	KT_EXPECT_EQ(tf.tf_r0, 1u);
	clear_sig(SIGILL);
	// A trap address that is not word-aligned.
	tf = swi_frame((uint32_t)slot, 1, 2, 0, 0);
	tf.tf_pc = SWI_AT + 6;
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 0);
	KT_EXPECT_TRUE(sig_pending(SIGILL));
	clear_sig(SIGILL);
	// A good one still works.
	tf = swi_frame((uint32_t)slot, 1, 2, 0, 0);
	swi_handler(&tf);
	KT_EXPECT_EQ(rec.calls, 1);
	KT_EXPECT_FALSE(sig_pending(SIGILL));
}

KTEST(Syscall, EveryCallEndsARestartableSequence)
{
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uint32_t *w = arm_user_shared_page();
	KT_ASSERT_TRUE(w != nullptr);
	w[1] = 0x10000;
	w[2] = 0x10020;
	register_t rv[2];
	KT_EXPECT_EQ(syscall_enter(SYS_getppid, nullptr, 0, rv), 0);
	KT_EXPECT_EQ(w[1], 0u);
	KT_EXPECT_EQ(w[2], 0xffffffffu);
}

namespace {

register_t sysarch_call(int op, uvaddr_t parm, int *error)
{
	register_t args[2] = {op, (register_t)parm}, rv[2] = {-1, -1};
	*error = syscall_enter(SYS_sysarch, args, 2, rv);
	return rv[0];
}

struct tp_other {
	uint32_t seen_before, seen_after;
	int done;
};

void other_sets_tp(void *arg)
{
	tp_other *o = (tp_other *)arg;
	int error;
	KT_EXPECT_EQ(hosted_user_setup(curthread), 0);
	o->seen_before = (uint32_t)sysarch_call(ARM_GET_TP, 0, &error);
	sysarch_call(ARM_SET_TP, 0x5555, &error);
	pause("tpswitch", 2);
	o->seen_after = (uint32_t)sysarch_call(ARM_GET_TP, 0, &error);
	o->done = 1;
	kthread_exit(0);
}

} // namespace

KTEST(Sysarch, ThreadPointerSurvivesASwitch)
{
	int error;
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	sysarch_call(ARM_SET_TP, 0x1234567, &error);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_EQ(arm_user_shared_page()[0], 0x1234567u);
	KT_EXPECT_EQ(sysarch_call(ARM_GET_TP, 0, &error), 0x1234567);
	KT_EXPECT_EQ(error, 0);

	// Another thread sets its own while this one is switched out.
	static tp_other o;
	kt_spawn(other_sets_tp, &o, curthread->td_priority, "tp");
	pause("tpwait", 1);
	KT_EXPECT_EQ(sysarch_call(ARM_GET_TP, 0, &error), 0x1234567);
	while (!o.done)
		pause("tpwait", 1);
	KT_EXPECT_EQ(o.seen_before, 0x1234567u);   // a new thread starts with its creator's
	KT_EXPECT_EQ(o.seen_after, 0x5555u);
	KT_EXPECT_EQ(sysarch_call(ARM_GET_TP, 0, &error), 0x1234567);
	KT_EXPECT_EQ(curthread->td_md.md_tp, 0x1234567u);
}

KTEST(Sysarch, Operations)
{
	int error;
	KT_ASSERT_EQ(hosted_user_setup(curthread), 0);
	uvaddr_t buf;
	KT_ASSERT_EQ(hosted_user_alloc(PAGE_SIZE, &buf), 0);
	// 0: the {address, length} record is read; 1: nothing to read.
	KT_EXPECT_EQ(sysarch_call(ARM_SYNC_ICACHE, buf, &error), 0);
	KT_EXPECT_EQ(error, 0);
	sysarch_call(ARM_SYNC_ICACHE, 0x00900000, &error);
	KT_EXPECT_EQ(error, EFAULT);
	KT_EXPECT_EQ(sysarch_call(ARM_DRAIN_WRITEBUF, 0, &error), 0);
	KT_EXPECT_EQ(error, 0);
	// 4: the cycle count to user memory.
	KT_EXPECT_EQ(suword(buf + 8, 0x12345678), 0);
	sysarch_call(ARM_GET_CYCLECOUNT, buf + 8, &error);
	KT_EXPECT_EQ(error, 0);
	KT_EXPECT_NE(fuword(buf + 8), 0x12345678);
	sysarch_call(ARM_GET_CYCLECOUNT, 0x00900000, &error);
	KT_EXPECT_EQ(error, EFAULT);
	// Anything else.
	for (int op : {5, 7, -1, 1000}) {
		sysarch_call(op, buf, &error);
		KT_EXPECT_EQ(error, EINVAL);
	}
}
