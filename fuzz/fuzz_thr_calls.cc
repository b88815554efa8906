// The thread, user-context, upcall and user-mutex calls with records the
// input makes, from a user program on the booted kernel: a forked child
// that has given up root and may not fork runs, under the processor
// emulator, a loop that makes each call of the input's table through the
// indirect system call (the records it names in a page of the input's
// bytes), then exits. The calls may start threads and upcalls anywhere in
// the two pages, switch to the contexts the input holds, and block; the
// child must end by a signal or by its own exit (one that does not within
// the time is killed and must then end). A crash, a panic or a sanitizer
// report is a finding.
//
// Input: 16 table entries of four little-endian words (a call index, taken
// modulo the list below, 0 ending the table, then three arguments), then
// the data page's bytes from offset 256. An argument 0xdXXXXXXX is the
// data page's address plus its low 12 bits, 0xcXXXXXXX the code page's.
#include "fuzz/kfuzz_user_child.h"
#include "sys/imgact_hosted.h"
#include "sys/syscall.h"
#include "sys/sys/endian.h"

namespace {

constexpr int ENTRIES = 16, ENTRY = 16, TABLE = ENTRIES * ENTRY;
constexpr struct kfuzz_child_wait WAIT = { "fuzz_thr_calls", "fzthr", 300, 2000, true };
constexpr struct kfuzz_child_limits LIMITS = { { 1, 1 }, 50000 };
const int calls[] = {0, SYS_thr_new, SYS_thr_create, SYS_thr_exit, SYS_thr_self, SYS_thr_kill, SYS_thr_suspend,
	SYS_thr_wake, SYS_getcontext, SYS_setcontext, SYS_swapcontext, SYS_kse_create, SYS_kse_exit,
	SYS_kse_release, SYS_kse_wakeup, SYS_kse_switchin, SYS_kse_thr_interrupt, SYS_nanosleep, SYS_ptrace,
	SYS__umtx_lock, SYS__umtx_unlock, SYS__umtx_op};
constexpr int NCALLS = sizeof(calls) / sizeof(calls[0]);

// ldr r4, =table; loop: ldr r6, =budget; ldr r5, [r6]; subs r5, r5, #1;
// str r5, [r6]; bmi done; ldmia r4!, {r0-r3}; cmp r0, #0; beq done;
// swi 0 (the indirect call: number in r0); b loop; done: mov r0, #0;
// swi exit; then a spin a thread may be started at, the two addresses and
// the budget. The budget lives in memory and its address is loaded each
// time round: a context switched back to an earlier call (setcontext of
// what getcontext saved) loops; the clock and the user-time limit end such
// a loop too, the budget ends it sooner, for more inputs a second.
const uint32_t loop_code[] = {0xe59f4030, 0xe59f6030, 0xe5965000, 0xe2555001, 0xe5865000, 0x4a000004, 0xe8b4000f,
	0xe3500000, 0x0a000001, 0xef000000, 0xeafffff5, 0xe3a00000, 0xef000001, 0xeafffffe, 0, 0, 0};
constexpr int TABLE_WORD = 14, BUDGET_ADDR_WORD = 15, BUDGET_WORD = 16, CALL_BUDGET = 64;

struct run {
	uint8_t code[PAGE_SIZE];
	uint8_t data[PAGE_SIZE];
	uint32_t table[ENTRIES * 4];
};

volatile bool setup_failed;

uint32_t place(uint32_t v, uvaddr_t code, uvaddr_t data)
{
	if ((v & 0xf0000000u) == 0xd0000000u)
		return data + (v & 0xfff);
	if ((v & 0xf0000000u) == 0xc0000000u)
		return code + (v & 0xffc);
	return v;
}

int run_calls(void *arg)
{
	struct thread *td = curthread;
	auto *r = static_cast<run *>(arg);
	uvaddr_t code = 0, data = 0;
	if (kfuzz_child_confine(LIMITS, &code) != 0 || hosted_user_alloc(PAGE_SIZE, &data) != 0) {
		setup_failed = true;
		return 1;
	}
	// A program of the emulator, as exec would leave it: its threads and
	// upcalls start in user mode too.
	struct proc *p = td->td_proc;
	struct hosted_image *img = hosted_file_image(code, HOSTED_USER_SP);
	PROC_LOCK(p);
	struct hosted_image *old = p->p_image;
	p->p_image = img;
	PROC_UNLOCK(p);
	hosted_image_drop(old);
	for (size_t i = 0; i < sizeof(loop_code) / 4; i++)
		le32enc(r->code + 4 * i, loop_code[i]);
	le32enc(r->code + 4 * TABLE_WORD, (uint32_t)data);
	le32enc(r->code + 4 * BUDGET_ADDR_WORD, (uint32_t)code + 4 * BUDGET_WORD);
	le32enc(r->code + 4 * BUDGET_WORD, CALL_BUDGET);
	for (int e = 0; e < ENTRIES; e++) {
		uint32_t *w = &r->table[4 * e];
		le32enc(r->data + e * ENTRY, (uint32_t)calls[w[0] % NCALLS]);
		for (int a = 1; a < 4; a++)
			le32enc(r->data + e * ENTRY + 4 * a, place(w[a], code, data));
	}
	if (copyout(r->code, code, PAGE_SIZE) != 0 || copyout(r->data, data, PAGE_SIZE) != 0) {
		setup_failed = true;
		return 1;
	}
	arm_user_mode(td, code, HOSTED_USER_SP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static run r;
	static bool ready;
	if (!ready) {
		kfuzz_child_parent_setup(WAIT.who);
		ready = true;
	}
	bzero(&r, sizeof(r));
	for (int i = 0; i < ENTRIES * 4 && (size_t)(4 * i + 4) <= size; i++)
		r.table[i] = le32dec(data + 4 * i);
	if (size > (size_t)TABLE) {
		size_t n = size - TABLE;
		if (n > PAGE_SIZE - TABLE)
			n = PAGE_SIZE - TABLE;
		bcopy(data + TABLE, r.data + TABLE, n);
	}
	return kfuzz_child_run(WAIT, run_calls, &r, setup_failed);
}
