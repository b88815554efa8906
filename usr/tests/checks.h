#ifndef _USR_TESTS_CHECKS_H_
#define _USR_TESTS_CHECKS_H_
// What the checking programs share: a line a check ("what: ok" or "what:
// FAILED") with the count of failures, the signal bit of a mask word,
// sleeps, and a byte read from a pipe without waiting.
#include "sys.h"

static int failures;

static inline void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// The program's closing line and exit status.
static inline int checks_done(const char *name)
{
	say("%s: %s", name, failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}

static inline uint32_t sigbit(int sig) { return 1u << (sig - 1); }

static inline void sleep_ms(int ms)
{
	int32_t ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	__sys_nanosleep(ts, 0);
}

// The byte ready on fd at once, or -1 when none is.
static inline int ready_byte(int fd)
{
	struct {
		int fd;
		short events, revents;
	} pfd = {fd, POLLIN, 0};
	char c;
	if (__sys_poll(&pfd, 1, 0) != 1 || __sys_read(fd, &c, 1) != 1)
		return -1;
	return c;
}

// A pipe whose ends the caller closes; 0, or -1 after a failed check.
static inline int checked_pipe(int fd[2])
{
	if (pipe_fds(fd) == 0)
		return 0;
	check(0, "pipe");
	return -1;
}

// A child with a pipe to its parent: the child (0) keeps fd[1], the
// parent (the child's id) fd[0]; -1 when there is none.
static inline int fork_piped(int fd[2])
{
	if (checked_pipe(fd) != 0)
		return -1;
	int pid = __sys_fork();
	__sys_close(pid == 0 ? fd[0] : fd[1]);
	return pid;
}

// A child that calls a slot no call fills (SIGSYS ends it); its id.
static inline int absent_call(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		__asm__ volatile("swi 11" ::: "r0", "r1", "r2", "r3", "ip", "lr", "memory", "cc");
		_exit(0);
	}
	return pid;
}

// Runs body in a child whose exit tells whether its checks held: process
// 1 discards the signals whose default action it would take, and starts
// no session.
static inline void checks_in_child(void (*body)(void))
{
	int pid = __sys_fork();
	if (pid == 0) {
		body();
		_exit(failures == 0 ? 0 : 1);
	}
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the child's checks held");
}

#endif
