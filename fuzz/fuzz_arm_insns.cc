// Random instruction words as a user program on the booted kernel: every
// input is a page of words run in user mode under the processor emulator,
// after a fixed prologue that clears the registers, through the real trap
// path (system calls, aborts, alignment faults, undefined instructions,
// the clock), in a forked child that has given up root and may not fork,
// with a small budget of user time (the virtual interval timer, the
// processor-time limit behind it). The child must end by a signal or by
// its own exit; one blocked in a call is killed, and must then end. A
// crash, a panic or a sanitizer report is a finding.
//
// Input: the words after the prologue, little-endian (the rest of the page
// zero, which runs on to the page's end and faults there).
#include "fuzz/kfuzz_user_child.h"
#include "sys/sys/endian.h"

namespace {

// mov rN, #0 for r0-r12 and lr: the program starts from known registers.
constexpr uint32_t MOV_ZERO = 0xe3a00000;
constexpr int PROLOGUE = 14;
// Wall-clock ticks a child may take before it is killed, and after.
constexpr struct kfuzz_child_wait WAIT = { "fuzz_arm_insns", "fzinsn", 2000, 2000, false };
constexpr struct kfuzz_child_limits LIMITS = { { 1, 2 }, 20000 };

struct program {
	uint8_t page[PAGE_SIZE];
};

// Set by a child that could not prepare its run (kernel memory is shared).
volatile bool setup_failed;

// The child: no root, no children, a budget of user time, then the page.
int run_page(void *arg)
{
	auto *prog = static_cast<const program *>(arg);
	uvaddr_t code = 0;
	if (kfuzz_child_confine(LIMITS, &code) != 0 || copyout(prog->page, code, PAGE_SIZE) != 0) {
		setup_failed = true;
		return 1;
	}
	arm_user_mode(curthread, code, HOSTED_USER_SP);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static program prog;
	static bool ready;
	if (!ready) {
		kfuzz_child_parent_setup(WAIT.who);
		ready = true;
	}
	bzero(prog.page, sizeof(prog.page));
	for (int r = 0; r < PROLOGUE; r++)
		le32enc(prog.page + 4 * r, MOV_ZERO | (uint32_t)(r < 13 ? r : 14) << 12);
	size_t room = sizeof(prog.page) - 4 * PROLOGUE;
	bcopy(data, prog.page + 4 * PROLOGUE, size < room ? size : room);
	return kfuzz_child_run(WAIT, run_page, &prog, setup_failed);
}
