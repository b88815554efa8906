// A child a row: each does one thing the processor or the kernel refuses,
// and the parent prints how the child ended, read by wait4:
//   "ROW: signal N" or "ROW: exit N". Then "traps: done".
#include <string.h>
#include "sys.h"

static void catch(int sig, void (*fn)(int, void *, void *), int flags)
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = fn;
	sa.sa_flags = SA_SIGINFO | flags;
	__sys_sigaction(sig, &sa, NULL);
}

static uint32_t forged_status;

// Returns through the trampoline with a status word user mode may not
// have: sigreturn refuses it and the trampoline exits with the error.
static void forge(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	*(uint32_t *)((char *)uc + (SIGF_CPSR - SIGF_UC)) = forged_status;
}

static void unused(int sig, void *info, void *uc) { (void)sig, (void)info, (void)uc; }

static void load_unmapped(void) { (void)*(volatile uint32_t *)0x00300000; }
static void store_text(void) { *(volatile uint32_t *)(void *)load_unmapped = 0; }
static void undefined(void) { __asm__ volatile(".word 0xe7f000f0"); }
static void breakpoint(void) { __asm__ volatile(".word 0xe7ffdefe"); }
static void swi_reserved(void) { __asm__ volatile("swi 0x100014" ::: "r0", "r1", "memory"); }

static void forge_status(uint32_t status)
{
	forged_status = status;
	catch(SIGUSR1, forge, 0);
	__sys_kill(__sys_getpid(), SIGUSR1);
}
static void forge_svc(void) { forge_status(0x13); }
static void forge_irq_masked(void) { forge_status(0x90); }

// The alternate stack lies where nothing is mapped: the frame cannot be
// written.
static void unwritable_stack(void)
{
	uint32_t ss[3] = {0x00400000, 0x10000, 0};
	__sys_sigaltstack(ss, NULL);
	catch(SIGUSR1, unused, SA_ONSTACK);
	__sys_kill(__sys_getpid(), SIGUSR1);
}

// The raw call: the child sees r0 = r1 = 0 and carry clear; the parent
// the child's id in r0.
static void fork_registers(void)
{
	register uint32_t r0 __asm__("r0");
	register uint32_t r1 __asm__("r1");
	uint32_t cpsr;
	__asm__ volatile("swi %[n]\n\tmrs %[c], cpsr"
		: "=r"(r0), "=r"(r1), [c] "=r"(cpsr)
		: [n] "i"(SYS_fork)
		: "r2", "r3", "ip", "lr", "memory", "cc");
	if (r0 == 0)
		_exit(r1 == 0 && !(cpsr & 0x20000000) ? 7 : 8);
	int status;
	__sys_wait4((int)r0, &status, 0, NULL);
	_exit(status >> 8);
}

static const struct {
	const char *name;
	void (*fn)(void);
} rows[] = {
	{"load from unmapped", load_unmapped},
	{"store into text", store_text},
	{"undefined instruction", undefined},
	{"breakpoint", breakpoint},
	{"swi bits 20-23", swi_reserved},
	{"sigreturn of status 0x13", forge_svc},
	{"sigreturn of status 0x90", forge_irq_masked},
	{"unwritable signal stack", unwritable_stack},
	{"fork registers", fork_registers},
};

int main(void)
{
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		int pid = __sys_fork();
		if (pid < 0) {
			say("%s: fork failed, errno %d", rows[i].name, errno);
			continue;
		}
		if (pid == 0) {
			rows[i].fn();
			_exit(100);
		}
		int status = 0;
		int r = __sys_wait4(pid, &status, 0, NULL);
		if (r != pid)
			say("%s: wait4 %d errno %d", rows[i].name, r, errno);
		else if (status & 0x7f)
			say("%s: signal %d", rows[i].name, status & 0x7f);
		else
			say("%s: exit %d", rows[i].name, status >> 8);
	}
	say("traps: done");
	return 0;
}
