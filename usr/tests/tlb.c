// What the processor keeps of a page follows the kernel's TLB operations:
// a page this thread has used, lowered or taken away by a call, faults at
// its next use in the same thread, and only that page; the SIGSEGV handler
// gives the access back (or a fresh page) and the access goes on.
// "tlb: ok" at the end.
#include "checks.h"

enum { PAGE = 4096 };

static volatile char *mem;
static volatile int faults;
static volatile int give_back;       // protection the handler restores; -1: a fresh page

static void on_segv(int sig, void *info, void *uc)
{
	(void)sig, (void)info, (void)uc;
	faults++;
	if (give_back < 0)
		__sys_mmap((void *)mem, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0, 0);
	else
		__sys_mprotect((void *)mem, PAGE, give_back);
}

int main(void)
{
	struct sys_sigaction sa = {on_segv, SA_SIGINFO, {0, 0, 0, 0}};
	check(__sys_sigaction(SIGSEGV, &sa, NULL) == 0, "handler");
	mem = __sys_mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (mem == MAP_FAILED) {
		check(0, "mmap");
		return checks_done("tlb");
	}
	// Both pages written: held writable from here on.
	mem[0] = 1;
	mem[PAGE] = 2;

	give_back = PROT_READ | PROT_WRITE;
	__sys_mprotect((void *)mem, PAGE, PROT_READ);
	mem[0] = 3;
	check(faults == 1 && mem[0] == 3, "a store to a page made read-only faults once, then goes on");
	mem[PAGE] = 4;
	check(faults == 1 && mem[PAGE] == 4, "the other page keeps its access");

	give_back = PROT_READ;
	__sys_mprotect((void *)mem, PAGE, PROT_NONE);
	int v = mem[0];
	check(faults == 2 && v == 3, "a load from a page made inaccessible faults once");

	// Gone and mapped afresh by the handler: the old page's contents are
	// nowhere to be seen.
	give_back = -1;
	__sys_munmap((void *)mem, PAGE);
	v = mem[0];
	check(faults == 3 && v == 0, "a load from an unmapped page faults; the new page is zero");
	mem[0] = 5;
	check(faults == 3 && mem[0] == 5 && mem[PAGE] == 4, "the new page is writable, the other unchanged");
	return checks_done("tlb");
}
