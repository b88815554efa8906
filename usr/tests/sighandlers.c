// Handlers and their masks: three held signals let go at once run lowest
// first, each under its own mask, nested where a handler's call lets the
// next in; a wait interrupted by a handler restarts under SA_RESTART and
// fails with EINTR without; sigsuspend and its old form run the handler
// under the temporary mask and put the old one back. "sighandlers: ok" at
// the end.
#include "checks.h"
#include <string.h>

int __sys_sigwaitinfo(const void *set, void *info);
int __sys_sigsuspend(const void *set);
int __sys_osigsuspend(uint32_t mask);
int __sys_write(int fd, const void *buf, size_t len);


static uint32_t mask_now(void)
{
	uint32_t cur[4] = {0};
	__sys_sigprocmask(SIG_BLOCK, NULL, cur);
	return cur[0];
}

static struct {
	int n;
	int sig[8], infosig[8];
	uintptr_t info[8], uc[8];
	uint32_t mask[8];
} seen;

static void record(int sig, void *info, void *uc)
{
	if (seen.n >= 8)
		return;
	int i = seen.n++;
	seen.sig[i] = sig;
	seen.info[i] = (uintptr_t)info;
	seen.uc[i] = (uintptr_t)uc;
	seen.infosig[i] = *(int *)info;
	// A call from inside the handler (another handler may run at its
	// return): the mask it runs with.
	seen.mask[i] = mask_now();
}

static int act(int sig, void (*fn)(int, void *, void *), int flags, uint32_t mask, struct sys_sigaction *old)
{
	struct sys_sigaction sa = {fn, SA_SIGINFO | flags, {mask, 0, 0, 0}};
	return __sys_sigaction(sig, &sa, old);
}

static void order(void)
{
	volatile int here = 0;
	memset(&seen, 0, sizeof(seen));
	// SIGHUP's handler also holds SIGUSR2 off; SIGUSR1 does not defer itself.
	check(act(SIGHUP, record, SA_RESTART, sigbit(SIGUSR2), NULL) == 0 &&
		act(SIGUSR1, record, SA_RESTART | SA_NODEFER | SA_RESETHAND, 0, NULL) == 0 &&
		act(SIGUSR2, record, SA_RESTART, 0, NULL) == 0, "three handlers");
	uint32_t held[4] = {sigbit(SIGHUP) | sigbit(SIGUSR1) | sigbit(SIGUSR2), 0, 0, 0};
	__sys_sigprocmask(SIG_BLOCK, held, NULL);
	int me = __sys_getpid();
	__sys_kill(me, SIGUSR2);
	__sys_kill(me, SIGUSR1);
	__sys_kill(me, SIGHUP);
	check(seen.n == 0, "held: none ran");
	uint32_t set[4] = {sigbit(SIGINT), 0, 0, 0};
	__sys_sigprocmask(SIG_SETMASK, set, NULL);
	check(seen.n == 3 && mask_now() == sigbit(SIGINT), "let go: all three ran, the mask is back");
	static const struct {
		int sig;
		uint32_t mask;
	} want[] = {
		{SIGHUP, (1u << (SIGINT - 1)) | (1u << (SIGHUP - 1)) | (1u << (SIGUSR2 - 1))},
		// Taken at the return of the SIGHUP handler's own call, under that
		// handler's mask; SA_NODEFER leaves itself out.
		{SIGUSR1, (1u << (SIGINT - 1)) | (1u << (SIGHUP - 1)) | (1u << (SIGUSR2 - 1))},
		// After SIGHUP's sigreturn brought the mask back.
		{SIGUSR2, (1u << (SIGINT - 1)) | (1u << (SIGUSR2 - 1))},
	};
	int ok = 1, frames = 1;
	for (int i = 0; i < 3; i++) {
		ok &= seen.sig[i] == want[i].sig && seen.infosig[i] == want[i].sig && seen.mask[i] == want[i].mask;
		// r1 the information record, r2 the user context 0x40 above it.
		frames &= seen.uc[i] == seen.info[i] + 0x40 && (seen.info[i] & 7) == 0;
	}
	check(ok, "SIGHUP, then SIGUSR1 nested in it, then SIGUSR2, each under its mask");
	check(frames, "the information record 8-aligned, the context 0x40 above it");
	// Each frame lies below the call's stack, the nested one below its
	// caller's, the third where the first was.
	check(seen.info[0] + 324 <= (uintptr_t)&here && seen.info[1] + 324 <= seen.info[0] && seen.info[2] == seen.info[0],
		"frames below the stack, the nested one below its caller's");
	struct sys_sigaction old;
	memset(&old, 0xff, sizeof(old));
	check(act(SIGUSR1, (void (*)(int, void *, void *))SIG_DFL, 0, 0, &old) == 0 && (uintptr_t)old.sa_handler == SIG_DFL,
		"SA_RESETHAND: SIGUSR1 at its default again");
	__sys_sigprocmask(SIG_SETMASK, (uint32_t[4]){0, 0, 0, 0}, NULL);
}

static int report_fd = -1;

static void on_alarm(int sig, void *info, void *uc)
{
	record(sig, info, uc);
	__sys_write(report_fd, "a", 1);
}

// A wait for SIGUSR2 that a 20 ms timer's handler interrupts: with
// SA_RESTART the wait goes on until the parent, told of the handler,
// sends SIGUSR2; without, EINTR.
static void interrupted_wait(int restart)
{
	int fd[2];
	int pid = fork_piped(fd);
	if (pid < 0)
		return;
	if (pid == 0) {
		report_fd = fd[1];
		memset(&seen, 0, sizeof(seen));
		act(SIGALRM, on_alarm, restart ? SA_RESTART : 0, 0, NULL);
		uint32_t usr2[4] = {sigbit(SIGUSR2), 0, 0, 0};
		__sys_sigprocmask(SIG_BLOCK, usr2, NULL);
		uint32_t itv[4] = {0, 0, 0, 20000};
		__sys_setitimer(ITIMER_REAL, itv, NULL);
		int info[16];
		memset(info, 0, sizeof(info));
		int r = __sys_sigwaitinfo(usr2, info);
		int e = errno;
		if (seen.n != 1 || seen.sig[0] != SIGALRM)
			_exit(1);
		if (restart)
			_exit(r == SIGUSR2 && info[0] == SIGUSR2 ? 0 : 2);
		_exit(r == -1 && e == EINTR ? 0 : 3);
	}
	char c = 0;
	int told = __sys_read(fd[0], &c, 1) == 1 && c == 'a';
	if (restart)
		__sys_kill(pid, SIGUSR2);
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	__sys_close(fd[0]);
	check(told && status == 0,
		restart ? "SA_RESTART: the handler ran and the wait took SIGUSR2" : "without SA_RESTART: EINTR");
}

static void suspend(void)
{
	memset(&seen, 0, sizeof(seen));
	act(SIGUSR1, record, 0, 0, NULL);
	uint32_t old[4] = {sigbit(SIGUSR1) | sigbit(SIGHUP), 0, 0, 0}, tmp[4] = {sigbit(SIGINT), 0, 0, 0};
	__sys_sigprocmask(SIG_SETMASK, old, NULL);
	__sys_kill(__sys_getpid(), SIGUSR1);
	int r = __sys_sigsuspend(tmp);
	check(r == -1 && errno == EINTR && mask_now() == old[0], "sigsuspend: EINTR, the old mask back");
	__sys_kill(__sys_getpid(), SIGUSR1);
	r = __sys_osigsuspend(sigbit(SIGINT));
	check(r == -1 && errno == EINTR && mask_now() == old[0], "osigsuspend: EINTR, the old mask back");
	check(seen.n == 2 && seen.mask[0] == (sigbit(SIGINT) | sigbit(SIGUSR1)) && seen.mask[1] == seen.mask[0],
		"the handler ran under the temporary mask and its own signal");
}

int main(void)
{
	order();
	interrupted_wait(1);
	interrupted_wait(0);
	suspend();
	return checks_done("sighandlers");
}
