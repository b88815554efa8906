// A parent tracing its children: attach and trace-me, a signal stop seen
// by wait, the child's memory and registers read and written, continue
// with and without a signal, detach; and the refusals. "tracing: ok" at
// the end.
#include "checks.h"

int __sys_setuid(int uid);

static volatile uint32_t shared_word = 0x11223344;
static volatile uint32_t shared_pair[2];
static volatile int got_usr1;

static void on_usr1(int sig, void *info, void *uc) { got_usr1 = sig; }

static int wait_status(int pid)
{
	int status = -1;
	if (__sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return status;
}

static int stopped(int sig) { return sig << 8 | 0x7f; }

// A child that sleeps until the word changes, then exits with its low byte.
static void child_loop(void)
{
	while (shared_word == 0x11223344)
		sleep_ms(5);
	_exit((int)(shared_word & 0x7f));
}

static void attach_and_poke(void)
{
	int pid = __sys_fork();
	if (pid == 0)
		child_loop();
	check(pid > 0, "fork a child to trace");
	check(__sys_ptrace(PT_READ_D, pid, (void *)&shared_word, 0) == -1 && errno == EPERM,
	    "PT_READ_D before attach: EPERM");
	check(__sys_ptrace(PT_ATTACH, pid, NULL, 0) == 0, "PT_ATTACH");
	check(__sys_ptrace(PT_ATTACH, pid, NULL, 0) == -1 && errno == EBUSY, "a second PT_ATTACH: EBUSY");
	check(wait_status(pid) == stopped(SIGSTOP), "the attach's SIGSTOP is seen by wait");
	errno = 0;
	int w = __sys_ptrace(PT_READ_D, pid, (void *)&shared_word, 0);
	check(w == 0x11223344 && errno == 0, "PT_READ_D reads the child's word");
	check(__sys_ptrace(PT_READ_D, pid, (void *)0x10, 0) == -1 && errno == EFAULT, "PT_READ_D of unmapped memory: EFAULT");
	check(__sys_ptrace(PT_WRITE_D, pid, (void *)0x10, 1) == -1 && errno == EFAULT, "PT_WRITE_D to unmapped memory: EFAULT");
	uint32_t buf[4] = {0, 0, 0, 0};
	uint32_t piod[4] = {PIOD_READ_D, (uint32_t)(uintptr_t)&shared_word, (uint32_t)(uintptr_t)buf, 4};
	check(__sys_ptrace(PT_IO, pid, piod, 0) == 0 && piod[3] == 4 && buf[0] == 0x11223344, "PT_IO reads the word");
	piod[0] = 9;
	check(__sys_ptrace(PT_IO, pid, piod, 0) == -1 && errno == EINVAL, "PT_IO with operation 9: EINVAL");
	check(__sys_ptrace(PT_IO, pid, (void *)0x10, 0) == -1 && errno == EFAULT, "PT_IO with an unmapped descriptor: EFAULT");
	uint32_t regs[17];
	check(__sys_ptrace(PT_GETREGS, pid, regs, 0) == 0 && regs[15] != 0 && regs[13] != 0, "PT_GETREGS: pc and sp");
	check(__sys_ptrace(PT_SETREGS, pid, regs, 0) == 0, "PT_SETREGS with the same registers");
	uint32_t again[17];
	check(__sys_ptrace(PT_GETREGS, pid, again, 0) == 0 && again[15] == regs[15], "registers read back");
	check(__sys_ptrace(PT_GETREGS, pid, (void *)0x10, 0) == -1 && errno == EFAULT, "PT_GETREGS to unmapped memory: EFAULT");
	check(__sys_ptrace(PT_GETNUMLWPS, pid, NULL, 0) == 1, "PT_GETNUMLWPS: one thread");
	int32_t ids[2] = {0, 0};
	check(__sys_ptrace(PT_GETLWPLIST, pid, ids, 2) == 1 && ids[0] > PT_PID_MAX, "PT_GETLWPLIST: its thread id");
	uint32_t info[3];
	check(__sys_ptrace(PT_LWPINFO, pid, info, 0) == -1 && errno == EINVAL, "PT_LWPINFO with size 0: EINVAL");
	check(__sys_ptrace(PT_LWPINFO, pid, info, 13) == -1 && errno == EINVAL, "PT_LWPINFO with size 13: EINVAL");
	check(__sys_ptrace(PT_LWPINFO, ids[0], info, 12) == 0 && info[0] == (uint32_t)ids[0], "PT_LWPINFO by thread id");
	check(__sys_ptrace(PT_CONTINUE, pid, (void *)1, 129) == -1 && errno == EINVAL, "PT_CONTINUE with signal 129: EINVAL");
	check(__sys_ptrace(77, pid, NULL, 0) == -1 && errno == EINVAL, "request 77: EINVAL");
	uint32_t pattern[2] = {0x11223344, 0x55667788};
	uint32_t wr[4] = {PIOD_WRITE_D, (uint32_t)(uintptr_t)&shared_pair, (uint32_t)(uintptr_t)pattern, 8};
	check(__sys_ptrace(PT_IO, pid, wr, 0) == 0 && wr[3] == 8, "PT_IO writes two words");
	uint32_t rd[4] = {PIOD_READ_D, (uint32_t)(uintptr_t)&shared_pair, (uint32_t)(uintptr_t)buf, 8};
	check(__sys_ptrace(PT_IO, pid, rd, 0) == 0 && rd[3] == 8 && buf[0] == pattern[0] && buf[1] == pattern[1],
	    "PT_IO reads them back");
	wr[2] = 0x10;
	check(__sys_ptrace(PT_IO, pid, wr, 0) == -1 && errno == EFAULT, "PT_IO from an unmapped buffer: EFAULT");
	check(__sys_ptrace(PT_WRITE_D, pid, (void *)&shared_word, 0x2a) == 0, "PT_WRITE_D writes the child's word");
	check(shared_word == 0x11223344, "the parent's own copy is untouched");
	check(__sys_ptrace(PT_CONTINUE, pid, (void *)1, 0) == 0, "PT_CONTINUE");
	check(__sys_ptrace(PT_READ_D, pid, (void *)&shared_word, 0) == -1 && errno == EBUSY, "PT_READ_D while it runs: EBUSY");
	check(wait_status(pid) == (0x2a << 8), "the child saw the written word and exited with it");
}

// Trace-me: the next signal stops the child for the parent, which answers
// with another signal, then detaches.
static void trace_me_and_detach(void)
{
	int fd[2];
	pipe_fds(fd);
	int pid = __sys_fork();
	if (pid == 0) {
		struct sys_sigaction sa = {on_usr1, SA_SIGINFO, {0, 0, 0, 0}};
		__sys_sigaction(SIGUSR1, &sa, NULL);
		__sys_ptrace(PT_TRACE_ME, 0, NULL, 0);
		__sys_write(fd[1], "r", 1);
		while (!got_usr1)
			sleep_ms(5);
		_exit(got_usr1 == SIGUSR1 ? 3 : 4);
	}
	char c;
	__sys_read(fd[0], &c, 1);
	check(__sys_kill(pid, SIGUSR2) == 0, "a signal to a traced child");
	check(wait_status(pid) == stopped(SIGUSR2), "the child stopped with it for its tracer");
	uint32_t info[3];
	check(__sys_ptrace(PT_LWPINFO, pid, info, 12) == 0 && info[1] == PL_EVENT_SIGNAL, "PT_LWPINFO: it holds a signal");
	check(__sys_ptrace(PT_DETACH, pid, (void *)1, SIGUSR1) == 0, "PT_DETACH with SIGUSR1 in its place");
	check(wait_status(pid) == (3 << 8), "the child took SIGUSR1, not SIGUSR2, and ran on untraced");
}

// A continue with signal 0 delivers nothing; PT_KILL ends it.
static void continue_quietly_then_kill(void)
{
	int fd[2];
	pipe_fds(fd);
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_ptrace(PT_TRACE_ME, 0, NULL, 0);
		__sys_write(fd[1], "r", 1);
		for (;;)
			sleep_ms(5);
	}
	char c;
	__sys_read(fd[0], &c, 1);
	__sys_kill(pid, SIGTERM);
	check(wait_status(pid) == stopped(SIGTERM), "SIGTERM stops the traced child");
	check(__sys_ptrace(PT_CONTINUE, pid, (void *)1, 0) == 0, "PT_CONTINUE with signal 0");
	sleep_ms(50);
	int status = 0;
	check(__sys_wait4(pid, &status, WNOHANG, NULL) == 0, "the SIGTERM was not delivered");
	__sys_kill(pid, SIGINT);
	check(wait_status(pid) == stopped(SIGINT), "stopped again by SIGINT");
	check(__sys_ptrace(PT_KILL, pid, NULL, 0) == 0, "PT_KILL");
	check(wait_status(pid) == SIGKILL, "the child ended by SIGKILL");
}

// SIGKILL ends a traced child whoever sends it: one held at its
// debugger's stop, and one running, which does not stop for the debugger
// first.
static void sigkill_ends_a_traced_child(void)
{
	for (int held = 1; held >= 0; held--) {
		int fd[2];
		pipe_fds(fd);
		int pid = __sys_fork();
		if (pid == 0) {
			__sys_ptrace(PT_TRACE_ME, 0, NULL, 0);
			__sys_write(fd[1], "r", 1);
			for (;;)
				sleep_ms(5);
		}
		char c;
		__sys_read(fd[0], &c, 1);
		__sys_close(fd[0]);
		__sys_close(fd[1]);
		if (held) {
			__sys_kill(pid, SIGTERM);
			check(wait_status(pid) == stopped(SIGTERM), "a traced child held at its tracer's stop");
		}
		check(__sys_kill(pid, SIGKILL) == 0, held ? "SIGKILL to the held child" : "SIGKILL to a running traced child");
		check(wait_status(pid) == SIGKILL,
		    held ? "it ended by SIGKILL with no word from its tracer" : "it ended by SIGKILL without a stop for its tracer");
	}
}

// Attaching to a process whose parent is another: the tracer becomes its
// parent until the detach gives it back, and the first parent then waits
// for it as before.
static void attach_to_a_grandchild(void)
{
	int fd[2];
	pipe_fds(fd);
	int mid = __sys_fork();
	if (mid == 0) {
		int pid = __sys_fork();
		if (pid == 0) {
			for (;;)
				sleep_ms(5);
		}
		__sys_write(fd[1], &pid, sizeof(pid));
		int status = -1;
		if (__sys_wait4(pid, &status, 0, NULL) != pid)
			_exit(1);
		_exit(status == SIGTERM ? 0 : 2);
	}
	int pid = 0;
	__sys_read(fd[0], &pid, sizeof(pid));
	check(__sys_ptrace(PT_ATTACH, pid, NULL, 0) == 0, "PT_ATTACH to another's child");
	check(wait_status(pid) == stopped(SIGSTOP), "its tracer waits for its stop");
	check(__sys_ptrace(PT_DETACH, pid, (void *)1, 0) == 0, "PT_DETACH");
	check(__sys_wait4(pid, NULL, WNOHANG, NULL) == -1 && errno == ECHILD, "the detached process is no longer the tracer's child");
	__sys_kill(pid, SIGTERM);
	check(wait_status(mid) == 0, "its first parent got it back and saw it end by SIGTERM");
}

static void refusals(void)
{
	check(__sys_ptrace(PT_ATTACH, __sys_getpid(), NULL, 0) == -1 && errno == EINVAL, "PT_ATTACH to itself: EINVAL");
	check(__sys_ptrace(PT_ATTACH, 99998, NULL, 0) == -1 && errno == ESRCH, "PT_ATTACH to no process: ESRCH");
	check(__sys_ptrace(PT_GETNUMLWPS, 99999 + 77777, NULL, 0) == -1 && errno == ESRCH, "an unknown thread id: ESRCH");
	// Process 0 has no program to debug: the permission check refuses first.
	check(__sys_ptrace(PT_ATTACH, 0, NULL, 0) == -1 && errno == EPERM, "PT_ATTACH to process 0: EPERM");
	// Another user's process, from an unprivileged child.
	int victim = __sys_fork();
	if (victim == 0) {
		for (;;)
			sleep_ms(5);
	}
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1001) != 0)
			_exit(90);
		if (__sys_ptrace(PT_ATTACH, victim, NULL, 0) == 0)
			_exit(91);
		_exit(errno == EPERM ? 0 : 92);
	}
	check(wait_status(pid) == 0, "PT_ATTACH to another user's process: EPERM");
	__sys_kill(victim, SIGKILL);
	wait_status(victim);
}

int main(void)
{
	attach_and_poke();
	trace_me_and_detach();
	continue_quietly_then_kill();
	sigkill_ends_a_traced_child();
	attach_to_a_grandchild();
	refusals();
	return checks_done("tracing");
}
