// A trap's signal: a software interrupt with bits 20-23 set, which the
// system-call entry refuses, raises SIGILL. Caught, its handler runs at
// once with the signal in the information record and the context resuming
// past the instruction; blocked, it stays pending and the program goes
// on; let go, the handler runs on the way back from that call.
// "trapsig: ok" at the end.
#include "checks.h"

extern char trap_after[];

static struct {
	int n, sig, infosig;
	uint32_t pc;
} seen;

static uint32_t mc_word(void *uc, int reg) { return ((uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)))[reg]; }

static void record(int sig, void *info, void *uc)
{
	seen.n++;
	seen.sig = sig;
	seen.infosig = *(int *)info;
	seen.pc = mc_word(uc, 15);
}

__attribute__((noinline)) static void trap(void)
{
	__asm__ volatile("swi 0x100014\n\t.global trap_after\ntrap_after:" ::: "r0", "r1", "memory");
}

static int pending_ill(void)
{
	uint32_t set[4] = {0};
	return __sys_sigpending(set) == 0 && (set[0] & sigbit(SIGILL)) != 0;
}

int main(void)
{
	struct sys_sigaction sa = {record, SA_SIGINFO, {0, 0, 0, 0}};
	check(__sys_sigaction(SIGILL, &sa, NULL) == 0, "SIGILL caught");
	trap();
	check(seen.n == 1 && seen.sig == SIGILL && seen.infosig == SIGILL, "the trap ran the handler at once");
	check(seen.pc == (uint32_t)(uintptr_t)trap_after, "its context resumes past the instruction");
	uint32_t ill[4] = {sigbit(SIGILL), 0, 0, 0};
	check(__sys_sigprocmask(SIG_BLOCK, ill, NULL) == 0, "SIGILL blocked");
	trap();
	check(seen.n == 1, "blocked: the program goes on without the handler");
	check(pending_ill(), "the signal is pending");
	__sys_sigprocmask(SIG_UNBLOCK, ill, NULL);
	check(seen.n == 2 && seen.sig == SIGILL && !pending_ill(), "let go: the handler ran on the way back");
	return checks_done("trapsig");
}
