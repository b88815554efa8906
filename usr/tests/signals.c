// Handlers on the user stack: a fault's handler finds the frame where the
// kernel lays it and resumes the program past the fault; a signal sent to
// itself and the interval timer's run their handlers and return; errno
// tells a failed call. Prints one line a check and "signals: ok" at the end.
#include <string.h>
#include "sys.h"

static volatile int caught[32];
static volatile uint32_t seen_code, frame_ok, mask_during;
static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static uint32_t mc_word(void *uc, int reg) { return ((uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)))[reg]; }
static void mc_set(void *uc, int reg, uint32_t v) { ((uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)))[reg] = v; }

// A fault or breakpoint: the record and context where the frame puts
// them, then on past the instruction.
static void on_fault(int sig, void *info, void *uc)
{
	uint32_t *rec = info;
	uint32_t fp = (uint32_t)info, sp = mc_word(uc, 13);
	frame_ok = rec[0] == (uint32_t)sig && (uint32_t)uc == fp + SIGF_UC && fp == ((sp - SIGFRAME_LEN) & ~7u) &&
		(char *)uc + (SIGF_CPSR - SIGF_UC) == (char *)&((uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)))[16];
	seen_code = rec[SIGF_CODE / 4];
	caught[sig]++;
	mc_set(uc, 15, mc_word(uc, 15) + 4);
}

static void on_signal(int sig, void *info, void *uc)
{
	(void)info;
	uint32_t cur[4];
	__sys_sigprocmask(SIG_BLOCK, NULL, cur);
	mask_during = cur[0];
	(void)uc;
	caught[sig]++;
}

static void catch_flags(int sig, void (*fn)(int, void *, void *), int flags)
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = fn;
	sa.sa_flags = SA_SIGINFO | flags;
	__sys_sigaction(sig, &sa, NULL);
}

static void catch(int sig, void (*fn)(int, void *, void *)) { catch_flags(sig, fn, 0); }

// A 20 ms one-shot timer.
static void alarm_soon(void)
{
	uint32_t itv[4] = {0, 0, 0, 20000};
	__sys_setitimer(ITIMER_REAL, itv, NULL);
}

// wait4 for a child that spins past the timer: with SA_RESTART the call
// runs its swi again after the handler and reaps the child; without, it
// fails with EINTR.
static void interrupted_wait(int restart)
{
	catch_flags(SIGALRM, on_signal, restart ? SA_RESTART : 0);
	int before = caught[SIGALRM];
	int pid = __sys_fork();
	if (pid == 0) {
		for (volatile uint32_t i = 0; i < 5000000u; i++)
			;
		_exit(3);
	}
	alarm_soon();
	int status = 0;
	errno = 0;
	int r = __sys_wait4(pid, &status, 0, NULL);
	if (restart) {
		check(r == pid && (status >> 8) == 3 && caught[SIGALRM] == before + 1, "restarted call");
	} else {
		check(r == -1 && errno == EINTR && caught[SIGALRM] == before + 1, "interrupted call");
		__sys_wait4(pid, &status, 0, NULL);
	}
}

int main(void)
{
	catch(SIGSEGV, on_fault);
	catch(SIGTRAP, on_fault);
	catch(SIGUSR1, on_signal);
	catch(SIGALRM, on_signal);

	volatile uint32_t *bad = (volatile uint32_t *)0x00300000;
	uint32_t v = *bad;
	(void)v;
	check(caught[SIGSEGV] == 1 && seen_code == 0 && frame_ok, "segv handler resumed");

	uint32_t bkpt;
	__asm__ volatile("adr %0, 1f\n1:\t.word 0xe7ffdefe" : "=r"(bkpt));
	check(caught[SIGTRAP] == 1 && seen_code == bkpt && frame_ok, "breakpoint trap");

	__sys_kill(__sys_getpid(), SIGUSR1);
	uint32_t after[4];
	__sys_sigprocmask(SIG_BLOCK, NULL, after);
	check(caught[SIGUSR1] == 1 && (mask_during & (1u << (SIGUSR1 - 1))) && !(after[0] & (1u << (SIGUSR1 - 1))),
		"kill to self");

	// The timer while the program spins.
	alarm_soon();
	for (volatile uint32_t i = 0; caught[SIGALRM] == 0 && i < 400000000u; i++)
		;
	check(caught[SIGALRM] == 1, "alarm while spinning");

	interrupted_wait(1);
	interrupted_wait(0);

	errno = 0;
	int r = __sys_close(99);
	check(r == -1 && errno == EBADF, "errno of a failed call");

	say("signals: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
