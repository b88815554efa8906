// Single-stepping a traced child: each PT_STEP runs one instruction and
// stops the child with SIGTRAP at the next one (a branch's target, the
// instruction after a system call), PT_SETSTEP then PT_CONTINUE steps
// once, PT_CLEARSTEP takes the step back, and a breakpoint stops the
// traced child for its tracer instead of ending it. "stepping: ok" at the
// end.
#include "checks.h"

// The child's code: after the stop for its tracer, a straight run, a
// branch, a system call and a breakpoint; it exits with r4.
extern char step_stopped[], step_second[], step_branch[], step_target[], step_call[], step_after_call[],
	step_bkpt[];

static void __attribute__((noinline, used)) step_body(int pid)
{
	register int r0 __asm__("r0") = pid;
	__asm__ volatile(
		"\tmov\tr1, %[sigstop]\n"
		"\tswi\t%c[kill]\n"
		".global step_stopped\nstep_stopped:\n"
		"\tmov\tr4, #1\n"
		".global step_second\nstep_second:\n"
		"\tadd\tr4, r4, #2\n"
		".global step_branch\nstep_branch:\n"
		"\tb\tstep_target\n"
		"\tmov\tr4, #99\n"
		".global step_target\nstep_target:\n"
		"\tadd\tr4, r4, #4\n"
		".global step_call\nstep_call:\n"
		"\tswi\t%c[getpid]\n"
		".global step_after_call\nstep_after_call:\n"
		"\tmov\tr5, r0\n"
		".global step_bkpt\nstep_bkpt:\n"
		"\t.word\t%c[bkpt]\n"
		"\tmov\tr0, r4\n"
		"\tswi\t%c[exit]\n"
		: "+r"(r0)
		: [sigstop] "i"(SIGSTOP), [kill] "i"(SYS_kill), [getpid] "i"(SYS_getpid),
		  [exit] "i"(SYS_exit), [bkpt] "i"(ARM_USER_BREAKPOINT)
		: "r1", "r2", "r3", "r4", "r5", "ip", "lr", "memory", "cc");
}

static int wait_status(int pid)
{
	int status = -1;
	if (__sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return status;
}

static int stopped(int sig) { return sig << 8 | 0x7f; }

static uint32_t regs[17];


static int at(int pid, const char *where)
{
	return __sys_ptrace(PT_GETREGS, pid, regs, 0) == 0 && regs[15] == (uint32_t)where;
}

// A traced child with upcall threading switches into a thread context
// whose mailbox asks for a step (or not): the step runs the context's
// first instruction and stops it with SIGTRAP at the second; without the
// flag it runs to its end. It exits with r4 = 3.
#define KW(mb, off) (*(volatile uint32_t *)((char *)(mb) + (off)))
int __sys_kse_create(void *mbx, int newgroup);
int __sys_kse_switchin(void *tmbx, int flags);
extern char mbx_first[], mbx_second[];

static uint32_t km[KSE_MAILBOX_LEN / 4] __attribute__((aligned(8)));
static uint32_t tm[THR_MAILBOX_LEN / 4] __attribute__((aligned(8)));
static char upcall_stack[8192] __attribute__((aligned(8)));

static void __attribute__((noinline, used)) mbx_body(void)
{
	__asm__ volatile(".global mbx_first\nmbx_first:\n"
			 "\tmov\tr4, #1\n"
			 ".global mbx_second\nmbx_second:\n"
			 "\tadd\tr4, r4, #2\n"
			 "\tmov\tr0, r4\n"
			 "\tswi\t%c[exit]\n"
			 :
			 : [exit] "i"(SYS_exit)
			 : "r0", "r4", "memory");
}

static void no_upcall(void *arg)
{
	(void)arg;
	_exit(50);
}

static void mbx_child(uint32_t dflags)
{
	__sys_ptrace(PT_TRACE_ME, 0, NULL, 0);
	KW(km, KM_FUNC) = (uint32_t)no_upcall;
	KW(km, KM_STACK) = (uint32_t)upcall_stack;
	KW(km, KM_STACK + 4) = sizeof(upcall_stack);
	KW(km, KM_QUANTUM) = 1000000;
	if (__sys_kse_create(km, 0) != 0)
		_exit(51);
	// Upcall threading blocks every signal of the kernel thread; the
	// scheduler lets the step's SIGTRAP through.
	uint32_t trap[4] = {1u << (SIGTRAP - 1), 0, 0, 0};
	if (__sys_sigprocmask(SIG_UNBLOCK, trap, NULL) != 0)
		_exit(53);
	KW(tm, TM_CONTEXT + UC_MCONTEXT + 13 * 4) = (uint32_t)upcall_stack + sizeof(upcall_stack);
	KW(tm, TM_CONTEXT + UC_MCONTEXT + 15 * 4) = (uint32_t)mbx_first;
	KW(tm, TM_CONTEXT + UC_MCONTEXT + 16 * 4) = 0x10;
	KW(tm, TM_DFLAGS) = dflags;
	__sys_kse_switchin(tm, 0);
	_exit(52);
}

static void mailbox_step(void)
{
	for (uint32_t dflags = 0; dflags <= TMDF_SSTEP; dflags += TMDF_SSTEP) {
		int pid = __sys_fork();
		if (pid == 0)
			mbx_child(dflags);
		int status = wait_status(pid);
		if (dflags == 0) {
			check(status == (3 << 8), "a switch-in without the mailbox's step flag runs on to the end");
			if (status != (3 << 8))
				say("status %x", status);
			continue;
		}
		check(status == stopped(SIGTRAP) && at(pid, mbx_second) && regs[4] == 1,
		    "with the step flag: one instruction of the new context, then SIGTRAP");
		if (status != stopped(SIGTRAP))
			say("status %x", status);
		check(__sys_ptrace(PT_CONTINUE, pid, (void *)1, 0) == 0 && wait_status(pid) == (3 << 8),
		    "continued, it runs to its end");
	}
}

int main(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_ptrace(PT_TRACE_ME, 0, NULL, 0);
		step_body(__sys_getpid());
		_exit(99);
	}
	check(pid > 0, "fork a child that traces itself");
	check(wait_status(pid) == stopped(SIGSTOP) && at(pid, step_stopped), "its SIGSTOP stops it after the call");
	check(__sys_ptrace(PT_STEP, pid, (void *)1, 0) == 0, "PT_STEP");
	check(wait_status(pid) == stopped(SIGTRAP), "the step ends in a SIGTRAP stop");
	check(at(pid, step_second) && regs[4] == 1, "one instruction ran: pc at the next, r4 = 1");
	check(__sys_ptrace(PT_STEP, pid, (void *)1, 0) == 0 && wait_status(pid) == stopped(SIGTRAP) &&
	    at(pid, step_branch) && regs[4] == 3, "a second step: r4 = 3");
	check(__sys_ptrace(PT_STEP, pid, (void *)1, 129) == -1 && errno == EINVAL, "PT_STEP with signal 129: EINVAL");
	check(__sys_ptrace(PT_SETSTEP, pid, NULL, 0) == 0 && __sys_ptrace(PT_CONTINUE, pid, (void *)1, 0) == 0 &&
	    wait_status(pid) == stopped(SIGTRAP), "PT_SETSTEP then PT_CONTINUE: one step");
	check(at(pid, step_target) && regs[4] == 3, "over the branch: pc at its target");
	check(__sys_ptrace(PT_STEP, pid, (void *)1, 0) == 0 && wait_status(pid) == stopped(SIGTRAP) &&
	    at(pid, step_call) && regs[4] == 7, "then the target's instruction");
	check(__sys_ptrace(PT_STEP, pid, (void *)1, 0) == 0 && wait_status(pid) == stopped(SIGTRAP) &&
	    at(pid, step_after_call) && regs[0] == (uint32_t)pid, "a step over a system call: its result in r0");
	check(__sys_ptrace(PT_SETSTEP, pid, NULL, 0) == 0 && __sys_ptrace(PT_CLEARSTEP, pid, NULL, 0) == 0 &&
	    __sys_ptrace(PT_CONTINUE, pid, (void *)1, 0) == 0, "PT_SETSTEP, PT_CLEARSTEP, PT_CONTINUE");
	check(wait_status(pid) == stopped(SIGTRAP) && at(pid, step_bkpt) && regs[5] == (uint32_t)pid,
	    "no step: it ran on to the breakpoint, which stops it for its tracer");
	check(__sys_ptrace(PT_CONTINUE, pid, step_bkpt + 4, 0) == 0, "PT_CONTINUE past the breakpoint");
	int status = wait_status(pid);
	check(status == (7 << 8), "the child ran to its end: exit 7");
	if (status != (7 << 8))
		say("status %x", status);
	mailbox_step();
	return checks_done("stepping");
}
