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
#include "sys/errno.h"
#include "tests/native/hosted_program.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "tests/native/syscall_hosted.h"
#include "sys/sys/endian.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

constexpr uint32_t NOBODY = 65534;
// mov rN, #0 for r0-r12 and lr: the program starts from known registers.
constexpr uint32_t MOV_ZERO = 0xe3a00000;
constexpr int PROLOGUE = 14;
// Wall-clock ticks a child may take before it is killed, and after.
constexpr int RUN_TICKS = 2000, KILL_TICKS = 2000;

struct program {
	uint8_t page[PAGE_SIZE];
};

// Set by a child that could not prepare its run (kernel memory is shared).
volatile bool setup_failed;

// The child: no root, no children, a budget of user time, then the page.
int run_page(void *arg)
{
	struct thread *td = curthread;
	auto *prog = static_cast<const program *>(arg);
	register_t uid = NOBODY, rv[2];
	struct rlimit cpu = { 1, 2 }, nproc = { 1, 1 };
	struct itimerval budget = {};
	budget.it_value.tv_usec = 20000;
	uvaddr_t code = 0;
	if (syscall_enter(SYS_setuid, &uid, 1, rv) != 0 || kern_setrlimit(td, RLIMIT_NPROC, &nproc) != 0 ||
	    kern_setrlimit(td, RLIMIT_CPU, &cpu) != 0 || kern_setitimer(td, ITIMER_VIRTUAL, &budget, nullptr) != 0 ||
	    hosted_user_setup(td) != 0 || hosted_user_alloc(PAGE_SIZE, &code) != 0 ||
	    copyout(prog->page, code, PAGE_SIZE) != 0) {
		setup_failed = true;
		return 1;
	}
	arm_user_mode(td, code, HOSTED_USER_SP);
}

// The child's wait status once it has ended, within ticks; false when it
// has not.
bool ended(pid_t pid, int ticks, int &status)
{
	struct thread *td = curthread;
	for (int i = 0; i < ticks; i++) {
		int error = kern_wait(td, pid, &status, WNOHANG, nullptr);
		if (error != 0)
			panic("fuzz_arm_insns: wait answered %d", error);
		if (td->td_retval[0] == pid)
			return true;
		pause("fzinsn", 1);
	}
	return false;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	static program prog;
	static bool ready;
	struct thread *td = curthread;
	if (!ready) {
		// This process waits for its own children.
		struct sigacts *ps = td->td_proc->p_sigacts;
		mtx_lock(&ps->ps_mtx);
		ps->ps_flag &= ~(PS_NOCLDWAIT | PS_CLDSIGIGN);
		mtx_unlock(&ps->ps_mtx);
		// fork is a call, made from the process's own user space.
		if (hosted_user_setup(td) != 0)
			panic("fuzz_arm_insns: no user space");
		ready = true;
	}
	bzero(prog.page, sizeof(prog.page));
	for (int r = 0; r < PROLOGUE; r++)
		le32enc(prog.page + 4 * r, MOV_ZERO | (uint32_t)(r < 13 ? r : 14) << 12);
	size_t room = sizeof(prog.page) - 4 * PROLOGUE;
	bcopy(data, prog.page + 4 * PROLOGUE, size < room ? size : room);

	pid_t pid = -1;
	int error = hosted_fork(SYS_fork, 0, run_page, &prog, &pid);
	if (error == EAGAIN || error == ENOMEM)
		return 0;
	if (error != 0)
		panic("fuzz_arm_insns: fork answered %d", error);
	int status = 0;
	if (!ended(pid, RUN_TICKS, status)) {
		// Blocked in a call (or stopped): not a fault, but it must go.
		struct proc *p = pfind(pid);
		if (p != nullptr) {
			psignal(p, SIGKILL);
			PROC_UNLOCK(p);
		}
		if (!ended(pid, KILL_TICKS, status))
			panic("fuzz_arm_insns: child %d did not end after SIGKILL", pid);
	}
	if (setup_failed)
		panic("fuzz_arm_insns: the child could not set itself up");
	// The wait status: an exit code above bits 0-6 of zero, or a signal in
	// them (0x7f is a stop, which WNOHANG alone does not report).
	int sig = status & 0x7f;
	if (sig == 0x7f || (sig == 0 && (status & ~0xff00) != 0))
		panic("fuzz_arm_insns: child %d ended with status %#x", pid, status);
	return 0;
}
