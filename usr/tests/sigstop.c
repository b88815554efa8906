// Default signal actions on a child, seen through wait4: stop, continue
// and terminate; a process that stops itself; a call to an absent slot,
// which ends it with SIGSYS and one line in the message buffer; and kill's
// rules for -1 and for zombies. "sigstop: ok" at the end.
#include "checks.h"
#include <stdio.h>
#include <string.h>

int __sys_setpgid(int pid, int pgid);
int __sys_okillpg(int pgid, int sig);


static int stopped(int sig) { return sig << 8 | 0x7f; }

static int wait_for(int pid, int options)
{
	int status = -1;
	if (__sys_wait4(pid, &status, options, NULL) != pid)
		return -1;
	return status;
}

// A child that tells the parent it runs, then sleeps in poll until a
// signal's default action ends or stops it; with own_group, in a group of
// its own (its parent outside it), so that terminal stops apply.
static int sleeper(int own_group)
{
	int fd[2];
	if (pipe_fds(fd) != 0)
		return -1;
	int pid = __sys_fork();
	if (pid == 0) {
		if (own_group)
			__sys_setpgid(0, 0);
		__sys_write(fd[1], "r", 1);
		for (;;)
			__sys_poll(NULL, 0, 50);
	}
	char c = 0;
	if (pid < 0 || __sys_read(fd[0], &c, 1) != 1)
		pid = -1;
	__sys_close(fd[0]);
	__sys_close(fd[1]);
	return pid;
}

static void defaults(void)
{
	int pid = sleeper(0);
	check(pid > 0, "a sleeping child");
	__sys_kill(pid, SIGSTOP);
	check(wait_for(pid, WUNTRACED) == stopped(SIGSTOP), "SIGSTOP stops it, reported once");
	__sys_kill(pid, SIGSTOP);
	int status = 0;
	check(__sys_wait4(pid, &status, WUNTRACED | WNOHANG, NULL) == 0, "a second stop is not reported again");
	// Ignored by default, SIGURG neither wakes nor ends it while stopped.
	__sys_kill(pid, SIGURG);
	__sys_kill(pid, SIGCONT);
	check(wait_for(pid, WCONTINUED) == SIGCONT, "SIGURG ignored, SIGCONT continues it");
	__sys_kill(pid, SIGSTOP);
	check(wait_for(pid, WUNTRACED) == stopped(SIGSTOP), "stopped again");
	__sys_kill(pid, SIGTERM);
	check(__sys_wait4(pid, &status, WNOHANG, NULL) == 0, "stopped, SIGTERM waits for a continue");
	__sys_kill(pid, SIGKILL);
	check(wait_for(pid, 0) == SIGKILL, "SIGKILL does not");

	pid = sleeper(0);
	__sys_kill(pid, SIGTERM);
	check(wait_for(pid, 0) == SIGTERM, "SIGTERM terminates with the signal as the status");

	pid = sleeper(1);
	__sys_kill(pid, SIGTSTP);
	check(wait_for(pid, WUNTRACED) == stopped(SIGTSTP), "a terminal stop in a group of its own");
	__sys_kill(pid, SIGCONT);
	check(wait_for(pid, WCONTINUED) == SIGCONT, "continued");
	__sys_kill(pid, SIGINT);
	check(wait_for(pid, 0) == SIGINT, "SIGINT terminates");
}

// Both stop paths: suspended at the return to user mode (its own SIGSTOP),
// and stopped while choosing the signal (a held SIGTSTP let go).
static void selfstop(void)
{
	int fd[2];
	int pid = fork_piped(fd);
	if (pid < 0)
		return;
	if (pid == 0) {
		__sys_kill(__sys_getpid(), SIGSTOP);
		__sys_write(fd[1], "1", 1);
		__sys_setpgid(0, 0);
		uint32_t tstp[4] = {sigbit(SIGTSTP), 0, 0, 0};
		__sys_sigprocmask(SIG_BLOCK, tstp, NULL);
		__sys_kill(__sys_getpid(), SIGTSTP);
		__sys_sigprocmask(SIG_UNBLOCK, tstp, NULL);
		__sys_write(fd[1], "2", 1);
		_exit(6);
	}
	check(wait_for(pid, WUNTRACED) == stopped(SIGSTOP) && ready_byte(fd[0]) == -1,
		"stopped by its own SIGSTOP before its next step");
	__sys_kill(pid, SIGCONT);
	check(wait_for(pid, WUNTRACED) == stopped(SIGTSTP) && ready_byte(fd[0]) == '1',
		"stopped by the SIGTSTP it let go");
	__sys_kill(pid, SIGCONT);
	check(wait_for(pid, 0) == 6 << 8 && ready_byte(fd[0]) == '2', "continued to its exit");
	__sys_close(fd[0]);
}

// What the log device gave since it was opened (log lines of this
// priority are kept only while a reader has it open).
static int klog = -1;
static char logged[16384];
static size_t nlogged;

// Whether the log holds the line of pid's end by signal sig.
static int logged_exit(int pid, int sig)
{
	int n;
	while (nlogged < sizeof(logged) - 1 &&
	    (n = __sys_read(klog, logged + nlogged, sizeof(logged) - 1 - nlogged)) > 0)
		nlogged += (size_t)n;
	logged[nlogged] = '\0';
	char want[80];
	snprintf(want, sizeof(want), "pid %d (sigstop), uid 0: exited on signal %d\n", pid, sig);
	return strstr(logged, want) != NULL;
}

static void absent(void)
{
	klog = __sys_open("/dev/klog", O_RDONLY | O_NONBLOCK);
	check(klog >= 0, "the log device open");
	int pid = absent_call();
	check(wait_for(pid, 0) == SIGSYS, "an absent call: SIGSYS");
	check(logged_exit(pid, SIGSYS) == 1, "its end is logged");
	int quiet = sleeper(0);
	__sys_kill(quiet, SIGTERM);
	wait_for(quiet, 0);
	check(logged_exit(quiet, SIGTERM) == 0, "a plain terminating signal is not");
	int off = 0, on = 1;
	check(sysctl_name("kern.logsigexit", NULL, NULL, &off, sizeof(off)) == 0, "kern.logsigexit off");
	pid = absent_call();
	check(wait_for(pid, 0) == SIGSYS && logged_exit(pid, SIGSYS) == 0, "then SIGSYS is not logged");
	sysctl_name("kern.logsigexit", NULL, NULL, &on, sizeof(on));
	__sys_close(klog);
}

static void kill_rules(void)
{
	check(__sys_kill(1, 129) == -1 && errno == EINVAL && __sys_kill(1, -1) == -1 && errno == EINVAL,
		"signals past 128 and below 0: EINVAL");
	check(__sys_kill(99998, 0) == -1 && errno == ESRCH && __sys_kill(-99998, 0) == -1 && errno == ESRCH,
		"no such process or group: ESRCH");
	check(__sys_okillpg(0, 129) == -1 && errno == EINVAL && __sys_okillpg(99998, 0) == -1 && errno == ESRCH,
		"killpg: signal 129 EINVAL, no such group ESRCH");
	// Alone, the caller reaches nobody through -1.
	check(__sys_kill(-1, 0) == -1 && errno == ESRCH, "-1 without another process: ESRCH");
	// Init is never reached through -1: as init, this program holds
	// SIGTERM and sees a child's -1 stay away from it; under another init
	// its own -1 reaches nobody.
	uint32_t term[4] = {sigbit(SIGTERM), 0, 0, 0}, pending[4] = {0, 0, 0, 0};
	int ok = 0;
	if (__sys_getpid() == 1) {
		__sys_sigprocmask(SIG_BLOCK, term, NULL);
		int child = __sys_fork();
		if (child == 0)
			_exit(__sys_kill(-1, SIGTERM) == -1 && errno == ESRCH ? 0 : 1);
		ok = wait_for(child, 0) == 0 && __sys_sigpending(pending) == 0 && !(pending[0] & sigbit(SIGTERM));
		__sys_sigprocmask(SIG_UNBLOCK, term, NULL);
	} else {
		ok = __sys_kill(-1, SIGTERM) == -1 && errno == ESRCH;
	}
	check(ok, "-1 with SIGTERM alone with init: ESRCH, init not signalled");
	int pid = sleeper(0);
	check(__sys_kill(-1, 0) == 0 && __sys_kill(pid, 0) == 0, "-1 reaches the child");
	int kq = __sys_kqueue();
	struct kevent ev = {(uintptr_t)pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, 0}, got;
	check(kq >= 0 && __sys_kevent(kq, &ev, 1, NULL, 0, NULL) == 0, "watching its exit");
	check(__sys_kill(-1, SIGUSR1) == 0, "-1 sends it SIGUSR1, not to the caller");
	check(__sys_kevent(kq, NULL, 0, &got, 1, NULL) == 1 && (got.fflags & NOTE_EXIT), "it exits");
	// A zombie can still be asked about, and nothing is sent to it.
	check(__sys_kill(pid, 0) == 0 && __sys_kill(pid, SIGKILL) == 0, "a zombie answers kill");
	check(wait_for(pid, 0) == SIGUSR1, "its status is still SIGUSR1's");
	check(__sys_kill(pid, 0) == -1 && errno == ESRCH, "reaped: ESRCH");
	__sys_close(kq);
}

int main(void)
{
	defaults();
	selfstop();
	absent();
	kill_rules();
	return checks_done("sigstop");
}
