// User pages arrive by fault: the first touch of a page is one zero-fill
// fault, later touches none; a zero-fill or copy-on-write fault resumes at
// the store it stopped; an address outside every mapping is SIGSEGV.
// "vmfault: ok" at the end.
#include "sys.h"

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);

enum { PAGE = 4096, NPAGES = 8, MANY = 640 };

static int failures;
// Pages of their own, which nothing else touches.
static volatile uint8_t bss[NPAGES * PAGE] __attribute__((aligned(PAGE)));
static volatile uint8_t once[PAGE] __attribute__((aligned(PAGE)));
// Pages first written by a store that a fault stops.
static volatile uint32_t fresh[PAGE / 4] __attribute__((aligned(PAGE)));
static volatile uint32_t forked[PAGE / 4] __attribute__((aligned(PAGE)));
// More pages than the emulator holds at once.
static volatile uint8_t many[MANY * PAGE] __attribute__((aligned(PAGE)));

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// An increment, then a store that faults, in one block of its own: the
// fault must resume at the store, not run the increment again.
static uint32_t add_then_store(volatile uint32_t *p, uint32_t v)
{
	__asm__ volatile("b 1f\n1:\tadd %0, %0, #1\n\tstr %0, [%1]" : "+r"(v) : "r"(p) : "memory");
	return v;
}

static int zfod_mib[8];
static unsigned zfod_len;

static uint32_t zfod(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (__sys___sysctl(zfod_mib, zfod_len, &v, &len, NULL, 0) != 0)
		return 0xffffffff;
	return v;
}

int main(void)
{
	static const char name[] = "vm.stats.vm.v_zfod";
	int q[2] = {0, 3};
	size_t len = sizeof(zfod_mib);
	check(__sys___sysctl(q, 2, zfod_mib, &len, name, sizeof(name) - 1) == 0, "zero-fill counter found");
	zfod_len = (unsigned)(len / sizeof(int));

	volatile uint8_t *p = bss;
	uint32_t z0 = zfod();
	for (int i = 0; i < NPAGES; i++)
		p[i * PAGE + 5] = (uint8_t)(i + 1);
	uint32_t z1 = zfod();
	int same = 1;
	for (int i = 0; i < NPAGES; i++) {
		p[i * PAGE + 9] = 7;
		same &= p[i * PAGE + 5] == (uint8_t)(i + 1) && p[i * PAGE] == 0;
	}
	uint32_t z2 = zfod();
	say("first touches: %u zero-fill faults", (unsigned)(z1 - z0));
	check(z1 - z0 == NPAGES, "one zero-fill fault a page");
	check(z2 == z1 && same, "second touches fault nothing");

	// A read first, then a write: the page is filled once.
	uint32_t z3 = zfod();
	uint8_t first = once[100];
	uint32_t z4 = zfod();
	once[100] = 1;
	uint32_t z5 = zfod();
	check(first == 0 && z4 - z3 == 1 && z5 == z4 && once[100] == 1, "read then write: one zero-fill fault");

	for (int i = 0; i < MANY; i++)
		many[i * PAGE + 1] = (uint8_t)i;
	int kept = 1;
	for (int i = 0; i < MANY; i++)
		kept &= many[i * PAGE + 1] == (uint8_t)i;
	check(kept, "more pages than the emulator holds");

	uint32_t z6 = zfod();
	uint32_t v = add_then_store(&fresh[3], 5);
	check(v == 6 && fresh[3] == 6 && zfod() - z6 == 1, "a zero-fill fault resumes at its store");
	forked[3] = 1;
	int pid = __sys_fork();
	if (pid == 0) {
		v = add_then_store(&forked[3], 5);
		_exit(v == 6 && forked[3] == 6 ? 0 : 1);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && forked[3] == 1, "a copy-on-write fault resumes at its store");

	pid = __sys_fork();
	if (pid == 0) {
		volatile unsigned *bad = (volatile unsigned *)0x20000000;
		(void)*bad;
		_exit(0);
	}
	__sys_wait4(pid, &status, 0, NULL);
	check((status & 0x7f) == SIGSEGV, "load outside every mapping: SIGSEGV");
	say("vmfault: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
