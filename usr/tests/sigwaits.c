// Waiting for signals and the alternate signal stack: sigtimedwait's
// time-outs and errors, a held signal taken with its information record,
// sigwait's errors as its value; sigaltstack's rules, a handler on the
// alternate stack, and the old sigstack form. "sigwaits: ok" at the end.
#include "checks.h"
#include <string.h>

int __sys_sigtimedwait(const void *set, void *info, const void *timeout);
int __sys_sigwait(const void *set, int *sig);
int __sys_osigstack(const void *ss, void *oss);

// Nothing is mapped here.
#define UNMAPPED ((void *)0x00400000)


static uint32_t pending(void)
{
	uint32_t set[4] = {0xffffffff, 0, 0, 0};
	__sys_sigpending(set);
	return set[0];
}

// sigtimedwait for the set of sig with a time-out of sec and nsec: the
// signal taken, or -errno.
static int timedwait(int sig, void *info, int32_t sec, int32_t nsec)
{
	uint32_t set[4] = {sigbit(sig), 0, 0, 0};
	int32_t ts[2] = {sec, nsec};
	int r = __sys_sigtimedwait(set, info, ts);
	return r >= 0 ? r : -errno;
}

static void waits(void)
{
	int32_t info[16];
	check(timedwait(SIGUSR2, info, 0, 0) == -EAGAIN, "nothing pending, no time: EAGAIN");
	check(timedwait(SIGUSR2, info, 0, 1000000000) == -EINVAL, "a billion nanoseconds: EINVAL");
	uint64_t t0 = now_ns();
	check(timedwait(SIGUSR2, info, 0, 50000000) == -EAGAIN && now_ns() - t0 >= 50000000u,
		"50 ms: EAGAIN after the time-out");
	// A held signal is taken with its information record.
	uint32_t held[4] = {sigbit(SIGUSR2) | sigbit(SIGHUP), 0, 0, 0};
	__sys_sigprocmask(SIG_BLOCK, held, NULL);
	__sys_kill(__sys_getpid(), SIGUSR2);
	memset(info, 0xff, sizeof(info));
	check(timedwait(SIGUSR2, info, 0, 0) == SIGUSR2 && info[0] == SIGUSR2 && info[2] == 0 && info[15] == 0,
		"a held signal taken with its record");
	check(pending() == 0, "and no longer pending");
	// A record it cannot write: the signal stays pending.
	__sys_kill(__sys_getpid(), SIGUSR2);
	check(timedwait(SIGUSR2, UNMAPPED, 0, 0) == -EFAULT && pending() == sigbit(SIGUSR2),
		"an unwritable record: EFAULT, still pending");
	// sigwait reports errors as its value.
	int sig = 0;
	check(__sys_sigwait(UNMAPPED, &sig) == EFAULT, "sigwait of an unreadable set: EFAULT as its value");
	uint32_t set[4] = {sigbit(SIGUSR2), 0, 0, 0};
	check(__sys_sigwait(set, &sig) == 0 && sig == SIGUSR2, "sigwait takes it");
	// Only the signals waited for are taken.
	__sys_kill(__sys_getpid(), SIGHUP);
	check(timedwait(SIGUSR2, info, 0, 0) == -EAGAIN && pending() == sigbit(SIGHUP),
		"another held signal is left pending");
	uint32_t none[4] = {0, 0, 0, 0};
	struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
	__sys_sigaction(SIGHUP, &ign, NULL);
	__sys_sigprocmask(SIG_SETMASK, none, NULL);
}

struct stack_rec {
	uint32_t sp;
	uint32_t size;
	int32_t flags;
};

static struct {
	uintptr_t info;
	int got, flags, change;
} on_alt;

static void alt_handler(int sig, void *info, void *uc)
{
	(void)sig, (void)uc;
	on_alt.info = (uintptr_t)info;
	// On the alternate stack now: it reads as in use and cannot change.
	struct stack_rec oss;
	on_alt.got = __sys_sigaltstack(NULL, &oss);
	on_alt.flags = oss.flags;
	on_alt.change = __sys_sigaltstack(&oss, NULL) == -1 ? errno : 0;
}

static void altstack(void)
{
	uint32_t base = 0x7f0000;
	static const struct {
		uint32_t size;
		int flags, error;
	} cases[] = {{4095, 0, ENOMEM}, {4096, 0x02, EINVAL}, {4096, SS_ONSTACK, EINVAL}, {4096, 0, 0}};
	int ok = 1;
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct stack_rec ss = {base, cases[i].size, cases[i].flags};
		int r = __sys_sigaltstack(&ss, NULL);
		ok &= cases[i].error == 0 ? r == 0 : r == -1 && errno == cases[i].error;
	}
	check(ok, "below 4096 bytes ENOMEM, flags other than disable EINVAL, else set");
	struct stack_rec oss;
	check(__sys_sigaltstack(NULL, &oss) == 0 && oss.sp == base && oss.size == 4096 && oss.flags == 0, "read back");
	struct stack_rec off = {base, 4096, SS_DISABLE};
	check(__sys_sigaltstack(&off, &oss) == 0 && __sys_sigaltstack(NULL, &oss) == 0 && oss.flags == SS_DISABLE,
		"disabled");

	// A stack whose top is 0x7ffff0: the 324-byte frame lands 8-aligned at 0x7ffea8.
	void *mem = __sys_mmap((void *)(uintptr_t)base, 0x10000, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_ANON | MAP_PRIVATE,
		-1, 0, 0);
	check(mem == (void *)(uintptr_t)base, "its memory mapped");
	struct stack_rec ss = {base, 0xfff0, 0};
	check(__sys_sigaltstack(&ss, NULL) == 0, "a stack of 0xfff0 bytes");
	struct sys_sigaction sa = {alt_handler, SA_SIGINFO | SA_ONSTACK, {0, 0, 0, 0}};
	__sys_sigaction(SIGUSR1, &sa, NULL);
	__sys_kill(__sys_getpid(), SIGUSR1);
	check(on_alt.info == 0x7ffea8, "the handler's frame 8-aligned below the top");
	check(on_alt.got == 0 && on_alt.flags == SS_ONSTACK && on_alt.change == EPERM,
		"inside the handler: on the stack, which cannot change");
	check(__sys_sigaltstack(NULL, &oss) == 0 && oss.flags == 0, "off it again once the handler returned");
	// The old form: {base, on-stack}; a stack without a size is on it when
	// its record says so.
	uint32_t old_ss[2] = {0x7f8000, SS_ONSTACK}, old_oss[2] = {1, 1};
	check(__sys_osigstack(old_ss, old_oss) == 0 && old_oss[0] == base && old_oss[1] == 0, "osigstack: the old stack");
	check(__sys_osigstack(NULL, old_oss) == 0 && old_oss[0] == 0x7f8000 && old_oss[1] == 1, "osigstack: the new one");
	check(__sys_sigaltstack(NULL, &oss) == 0 && oss.size == 0 && oss.flags == SS_ONSTACK,
		"sigaltstack sees it: no size, on it");
	check(__sys_sigaltstack(&ss, NULL) == -1 && errno == EPERM, "so it cannot change: EPERM");
}

static void both(void)
{
	waits();
	altstack();
}

int main(void)
{
	// Held signals stay pending only outside process 1.
	checks_in_child(both);
	return checks_done("sigwaits");
}
