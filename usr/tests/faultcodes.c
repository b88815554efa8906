// The signal and code each processor fault gives a program: undefined
// instructions (a coprocessor's that no handler claims too) SIGILL with
// the instruction's address, the debuggers' breakpoints SIGTRAP with it,
// an abort SIGSEGV and an alignment fault SIGBUS with 0. The handler
// steps past the instruction. "faultcodes: ok" at the end.
#include <string.h>
#include "checks.h"

static volatile int seen_sig;
static volatile uint32_t seen_code, seen_pc;

static uint32_t *mc(void *uc) { return (uint32_t *)((char *)uc + (SIGF_MC - SIGF_UC)); }

static void on_fault(int sig, void *info, void *uc)
{
	seen_sig = sig;
	seen_code = ((uint32_t *)info)[SIGF_CODE / 4];
	seen_pc = mc(uc)[15];
	mc(uc)[15] += 4;
}

static void catch(int sig)
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_fault;
	sa.sa_flags = SA_SIGINFO;
	__sys_sigaction(sig, &sa, NULL);
}

static void reset(void)
{
	seen_sig = 0;
	seen_code = 0xdeadbeef;
	seen_pc = 0;
}

// Runs the word at a known address; its address comes back.
#define RUN_WORD(word)                                                                 \
	({                                                                             \
		uint32_t at_;                                                          \
		__asm__ volatile("adr %0, 1f\n1:\t.word " #word : "=r"(at_)::"memory"); \
		at_;                                                                   \
	})

static uint8_t buf[8] __attribute__((aligned(8)));

int main(void)
{
	catch(SIGILL);
	catch(SIGTRAP);
	catch(SIGSEGV);
	catch(SIGBUS);

	reset();
	uint32_t at = RUN_WORD(0xe7f000f0);
	check(seen_sig == SIGILL && seen_code == at && seen_pc == at, "undefined instruction: SIGILL, its address");

	// mcr p7, 0, r0, c0, c0, 0: no handler for coprocessor 7.
	reset();
	at = RUN_WORD(0xee000710);
	check(seen_sig == SIGILL && seen_code == at, "unclaimed coprocessor instruction: SIGILL, its address");

	reset();
	at = RUN_WORD(0xe6000011);
	check(seen_sig == SIGTRAP && seen_code == at, "debugger breakpoint: SIGTRAP, its address");
	reset();
	at = RUN_WORD(0xe7ffdefe);
	check(seen_sig == SIGTRAP && seen_code == at, "the other breakpoint: SIGTRAP, its address");

	// The step's breakpoint word, run by a program nobody steps.
	reset();
	at = RUN_WORD(0xe7fffff0);
	check(seen_sig == SIGILL && seen_code == at, "an unstepped step breakpoint: SIGILL, its address");

	reset();
	__asm__ volatile("ldr r0, [%0]" ::"r"(0x00300000) : "r0", "memory");
	check(seen_sig == SIGSEGV && seen_code == 0, "load from unmapped memory: SIGSEGV, code 0");

	reset();
	uint32_t v;
	__asm__ volatile("ldrh %0, [%1]" : "=r"(v) : "r"(buf + 1) : "memory");
	(void)v;
	check(seen_sig == SIGBUS && seen_code == 0, "misaligned halfword load: SIGBUS, code 0");
	return checks_done("faultcodes");
}
