// Exec and signals: a program catches SIGURG and SIGUSR1, ignores SIGHUP,
// blocks the two it catches, sends them to itself and executes itself
// again ("after"). The new image has the caught ones back at their
// defaults, so SIGURG, whose default is to ignore, is no longer pending
// while SIGUSR1 is; the ignored one stays ignored and the mask stays.
// "execsig: ok" at the end.
#include <string.h>

#include "sys.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static void on_signal(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
}

static uint32_t bit(int sig) { return 1u << (sig - 1); }

static int act(int sig, uintptr_t handler, struct sys_sigaction *old)
{
	struct sys_sigaction sa = {(void (*)(int, void *, void *))handler, 0, {0, 0, 0, 0}};
	return __sys_sigaction(sig, &sa, old);
}

// What the old disposition was, leaving it as it is.
static uintptr_t disposition(int sig)
{
	struct sys_sigaction old;
	memset(&old, 0xff, sizeof(old));
	if (__sys_sigaction(sig, NULL, &old) != 0)
		return (uintptr_t)-1;
	return (uintptr_t)old.sa_handler;
}

int main(int argc, char **argv)
{
	if (argc < 2 || strcmp(argv[1], "after") != 0) {
		check(act(SIGURG, (uintptr_t)on_signal, NULL) == 0 && act(SIGUSR1, (uintptr_t)on_signal, NULL) == 0 &&
			act(SIGHUP, SIG_IGN, NULL) == 0, "SIGURG and SIGUSR1 caught, SIGHUP ignored");
		uint32_t block[4] = {bit(SIGURG) | bit(SIGUSR1), 0, 0, 0};
		check(__sys_sigprocmask(SIG_BLOCK, block, NULL) == 0, "both caught ones blocked");
		__sys_kill(__sys_getpid(), SIGURG);
		__sys_kill(__sys_getpid(), SIGUSR1);
		uint32_t pend[4] = {0};
		check(__sys_sigpending(pend) == 0 && pend[0] == (bit(SIGURG) | bit(SIGUSR1)), "both pending");
		char *nargv[] = {argv[0], "after", NULL}, *envp[] = {NULL};
		__sys_execve("/usr/tests/execsig", nargv, envp);
		check(0, "exec");
		return 1;
	}
	uint32_t pend[4] = {0xffffffff};
	check(__sys_sigpending(pend) == 0 && pend[0] == bit(SIGUSR1), "after exec: SIGUSR1 alone pending");
	check(disposition(SIGURG) == SIG_DFL, "SIGURG at its default");
	check(disposition(SIGUSR1) == SIG_DFL, "SIGUSR1 at its default");
	check(disposition(SIGHUP) == SIG_IGN, "SIGHUP still ignored");
	uint32_t mask[4] = {0};
	check(__sys_sigprocmask(SIG_BLOCK, NULL, mask) == 0 && mask[0] == (bit(SIGURG) | bit(SIGUSR1)),
		"the mask kept");
	say("execsig: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
