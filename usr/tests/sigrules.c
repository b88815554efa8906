// The rules of signal masks and actions through the calls, new and old:
// SIGKILL and SIGSTOP are never blocked, caught or ignored; words of a set
// the old calls do not see are left alone; a blocked signal is pending
// until ignored; the old record gives back what was set; bad numbers are
// EINVAL and bad addresses EFAULT; SIGCHLD ignored with SA_NOCLDWAIT
// leaves no zombie. "sigrules: ok" at the end.
#include <string.h>

#include "sys.h"

int __sys_osigprocmask(int how, uint32_t mask);
int __sys_osigblock(uint32_t mask);
int __sys_osigsetmask(uint32_t mask);
int __sys_osigpending(void);
int __sys_osigvec(int sig, const void *vec, void *ovec);
int __sys_osigaction(int sig, const void *act, void *oact);
int __sys_sigpending(void *set);

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static uint32_t bit(int sig) { return 1u << (sig - 1); }

static int procmask(int how, uint32_t w0, uint32_t rest, uint32_t *old)
{
	uint32_t set[4] = {w0, rest, rest, rest};
	return __sys_sigprocmask(how, set, old) == 0 ? 0 : errno;
}

// sigaction with word 0 of the mask; the old record in *old when given.
static int act(int sig, uintptr_t handler, int flags, uint32_t mask0, struct sys_sigaction *old)
{
	struct sys_sigaction sa = {(void (*)(int, void *, void *))handler, flags, {mask0, 0, 0, 0}};
	return __sys_sigaction(sig, &sa, old) == 0 ? 0 : errno;
}

static void masks(void)
{
	uint32_t old[4];
	check(procmask(SIG_SETMASK, ~0u, ~0u, old) == 0 && procmask(SIG_BLOCK, 0, 0, old) == 0 &&
		old[0] == ~(bit(SIGKILL) | bit(SIGSTOP)) && old[3] == ~0u, "all blocked but SIGKILL and SIGSTOP");
	check(procmask(SIG_UNBLOCK, ~0u, 0, old) == 0 && procmask(SIG_BLOCK, 0, 0, old) == 0 && old[0] == 0 &&
		old[1] == ~0u, "unblocking word 0 leaves the others");
	check(procmask(4, 0, 0, old) == EINVAL && procmask(0, 0, 0, old) == EINVAL, "how 4 and 0: EINVAL");
	check(__sys_osigprocmask(SIG_SETMASK, bit(SIGUSR1)) == 0, "old setmask returns the old word 0");
	check(__sys_osigblock(bit(SIGHUP) | bit(SIGKILL)) == (int)bit(SIGUSR1), "old block returns the old word");
	check(__sys_osigsetmask(0) == (int)(bit(SIGUSR1) | bit(SIGHUP)), "SIGKILL never joined it");
	check(procmask(SIG_BLOCK, 0, 0, old) == 0 && old[0] == 0 && old[1] == ~0u, "the old calls left words 1-3");
	procmask(SIG_SETMASK, 0, 0, NULL);
	uint32_t pend[4] = {0};
	check(procmask(SIG_SETMASK, bit(SIGUSR2), 0, NULL) == 0 && __sys_kill(__sys_getpid(), SIGUSR2) == 0 &&
		__sys_sigpending(pend) == 0 && pend[0] == bit(SIGUSR2), "a blocked signal stays pending");
	check(__sys_osigpending() == (int)bit(SIGUSR2), "the old pending call shows it");
	errno = 0;
	check(__sys_sigprocmask(SIG_BLOCK, (void *)0x00e00000, NULL) == -1 && errno == EFAULT, "a bad set: EFAULT");
	check(act(SIGUSR2, SIG_IGN, 0, 0, NULL) == 0 && __sys_sigpending(pend) == 0 && pend[0] == 0,
		"ignoring it discards it");
	act(SIGUSR2, SIG_DFL, 0, 0, NULL);
	procmask(SIG_SETMASK, 0, 0, NULL);
}

static void actions(void)
{
	struct {
		int sig;
		uintptr_t handler;
		int error;
	} cases[] = {
		{SIGKILL, SIG_DFL, 0}, {SIGKILL, SIG_IGN, EINVAL}, {SIGSTOP, 0x10100, EINVAL}, {SIGSTOP, SIG_DFL, 0},
		{0, SIG_DFL, EINVAL}, {129, SIG_DFL, EINVAL}, {128, SIG_IGN, 0}, {-1, SIG_DFL, EINVAL},
	};
	int ok = 1;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		ok &= act(cases[i].sig, cases[i].handler, 0, 0, NULL) == cases[i].error;
	check(ok, "SIGKILL and SIGSTOP only at their defaults, numbers 1 to 128");
	int flags = SA_RESTART | SA_NODEFER | SA_SIGINFO | SA_ONSTACK;
	struct sys_sigaction old;
	check(act(SIGUSR1, 0x10200, flags, bit(SIGHUP) | bit(SIGKILL), NULL) == 0 &&
		act(SIGUSR1, SIG_DFL, 0, 0, &old) == 0 && (uintptr_t)old.sa_handler == 0x10200 && old.sa_flags == flags &&
		old.sa_mask[0] == bit(SIGHUP), "the old record: handler, flags, the mask without SIGKILL");
	check(act(SIGUSR1, SIG_DFL, 0, 0, &old) == 0 && old.sa_flags == 0, "flags cleared with the default");
	// The old calls: 12-byte records, signals 1 to 31, the vector form's
	// 0x02 meaning interrupt.
	uint32_t vec[3] = {0x10300, bit(SIGINT), 0x02}, oact[3], ovec[3];
	check(__sys_osigvec(SIGHUP, vec, NULL) == 0 && __sys_osigaction(SIGHUP, NULL, oact) == 0 &&
		oact[0] == 0x10300 && oact[1] == bit(SIGINT) && oact[2] == 0, "osigvec's interrupt is no restart");
	check(__sys_osigvec(SIGHUP, NULL, ovec) == 0 && ovec[2] == 0x02, "and reads back as interrupt");
	act(SIGHUP, SIG_DFL, 0, 0, NULL);
	errno = 0;
	check(__sys_osigaction(32, NULL, oact) == -1 && errno == EINVAL, "the old call's signal 32: EINVAL");
	errno = 0;
	check(__sys_osigvec(0, NULL, ovec) == -1 && errno == EINVAL, "signal 0: EINVAL");
	errno = 0;
	check(__sys_sigaction(SIGHUP, (void *)0x00e00000, NULL) == -1 && errno == EFAULT, "a bad record: EFAULT");
	// SIGCHLD ignored with SA_NOCLDWAIT: a child leaves no zombie. In a
	// child of this program, as process 1 may not refuse its zombies.
	int pid = __sys_fork();
	if (pid == 0) {
		struct sys_sigaction o;
		int bad = act(SIGCHLD, SIG_IGN, SA_NOCLDWAIT | SA_NOCLDSTOP, 0, NULL) != 0;
		int k = __sys_fork();
		if (k == 0)
			_exit(3);
		int st = 0;
		errno = 0;
		bad |= (__sys_wait4(k, &st, 0, NULL) != -1 || errno != ECHILD) << 1;
		bad |= (act(SIGCHLD, SIG_DFL, 0, 0, &o) != 0 ||
			(o.sa_flags & (SA_NOCLDWAIT | SA_NOCLDSTOP)) != (SA_NOCLDWAIT | SA_NOCLDSTOP)) << 2;
		k = __sys_fork();
		if (k == 0)
			_exit(3);
		bad |= (__sys_wait4(k, &st, 0, NULL) != k || st != (3 << 8)) << 3;
		_exit(bad);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check((status & (1 << 8)) == 0 && status != -1, "SIGCHLD ignored with SA_NOCLDWAIT");
	check((status & (2 << 8)) == 0 && status != -1, "a child's exit leaves nothing to wait for");
	check((status & (4 << 8)) == 0 && status != -1, "the flags read back");
	check(status == 0, "at the default a child is waited for");
}

int main(void)
{
	masks();
	actions();
	say("sigrules: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
