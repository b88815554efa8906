// sigreturn and the status word a handler leaves in its frame: user mode
// with any condition flags, ARM or Thumb, is taken back; another mode or
// masked interrupts are refused, and the trampoline's exit call ends the
// program with the error (EINVAL). A frame address that is not there is
// EFAULT; a handler where no code is faults. Each case in a fork child,
// the child's wait status a line. "sigframe: ok" at the end.
#include "sys.h"

int __sys_sigreturn(const void *uc);

enum { ACCEPTED = 5 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static uint32_t forged_status;
static volatile int handled;

// A Thumb continuation: the frame's pc sent here with the Thumb bit. It
// leaves through an ARM function, reached by address (an interworking
// branch).
__attribute__((noinline)) static void arm_exit(int code) { _exit(code); }
static void (*volatile arm_exit_p)(int) = arm_exit;
__attribute__((target("thumb"), noinline)) static void thumb_exit(void) { arm_exit_p(ACCEPTED); }

static void forge(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	handled++;
	*(uint32_t *)((char *)uc + (SIGF_CPSR - SIGF_UC)) = forged_status;
	if (forged_status & 0x20)
		((uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)))[15] = (uint32_t)(uintptr_t)thumb_exit & ~1u;
}

static void on(int sig, uintptr_t handler)
{
	struct sys_sigaction sa = {(void (*)(int, void *, void *))handler, 0, {0, 0, 0, 0}};
	__sys_sigaction(sig, &sa, NULL);
}

// The child's wait status after its handler returns with status.
static int forged(uint32_t status)
{
	int pid = __sys_fork();
	if (pid == 0) {
		forged_status = status;
		on(SIGUSR1, (uintptr_t)forge);
		__sys_kill(__sys_getpid(), SIGUSR1);
		// Only an accepted frame comes back here, once.
		_exit(handled == 1 ? ACCEPTED : 1);
	}
	int st = -1;
	__sys_wait4(pid, &st, 0, NULL);
	return st;
}

int main(void)
{
	static const struct {
		uint32_t cpsr;
		int status;
		const char *what;
	} cases[] = {
		{0x10, ACCEPTED << 8, "user mode: taken back"},
		{0x20000010, ACCEPTED << 8, "user mode with the carry flag: taken back"},
		{0x30, ACCEPTED << 8, "user mode in Thumb: taken back"},
		{0x13, EINVAL << 8, "supervisor mode: EINVAL"},
		{0x90, EINVAL << 8, "interrupts masked: EINVAL"},
		{0x50, EINVAL << 8, "fast interrupts masked: EINVAL"},
		{0x1f, EINVAL << 8, "system mode: EINVAL"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		check(forged(cases[i].cpsr) == cases[i].status, cases[i].what);
	errno = 0;
	check(__sys_sigreturn(NULL) == -1 && errno == EFAULT, "sigreturn of a null frame: EFAULT");
	errno = 0;
	check(__sys_sigreturn((void *)0x00e00000) == -1 && errno == EFAULT, "of an unmapped frame: EFAULT");
	int pid = __sys_fork();
	if (pid == 0) {
		on(SIGUSR1, 0x00e00000);
		__sys_kill(__sys_getpid(), SIGUSR1);
		_exit(1);
	}
	int st = -1;
	__sys_wait4(pid, &st, 0, NULL);
	check(st == SIGSEGV, "a handler where no code is: SIGSEGV");
	say("sigframe: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
