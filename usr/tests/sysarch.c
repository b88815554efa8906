// The machine-specific call: the thread pointer set and read back, kept
// while another process runs with its own; an unknown operation and a
// cache range that wraps or leaves user space refused; a restartable
// sequence interrupted by the clock starts again. "sysarch: ok" at the end.
#include "sys.h"

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static int get_tp(void) { return __sys_sysarch(ARM_GET_TP, NULL); }

static void spin(uint32_t n)
{
	for (volatile uint32_t i = 0; i < n; i++)
		;
}

static volatile uint32_t starts;

// A sequence that counts its starts and runs for several of the clock's
// slices: the first interrupt sends it back to its start and ends it.
static void ras_run(void)
{
	volatile uint32_t *ras = (volatile uint32_t *)ARM_RAS_START;
	uint32_t start, end;
	__asm__ volatile("adr %0, 1f\n\tadr %1, 2f" : "=r"(start), "=r"(end));
	ras[1] = end;
	ras[0] = start;
	__asm__ volatile(
		"1:\tldr r0, [%0]\n\tadd r0, r0, #1\n\tstr r0, [%0]\n"
		"\tmov r1, #0x100000\n"
		"3:\tsubs r1, r1, #1\n\tbne 3b\n"
		"2:\n" ::"r"(&starts)
		: "r0", "r1", "memory", "cc");
}

// A sequence whose load takes the first fault of a fresh page: the abort
// sends it back to its start (the kernel could have switched to another
// thread while it resolved the fault), so it counts two starts.
static volatile uint32_t abort_starts;

static void ras_abort(volatile uint32_t *fresh)
{
	volatile uint32_t *ras = (volatile uint32_t *)ARM_RAS_START;
	uint32_t start, end;
	__asm__ volatile("adr %0, 1f\n\tadr %1, 2f" : "=r"(start), "=r"(end));
	ras[1] = end;
	ras[0] = start;
	__asm__ volatile(
		"1:\tldr r0, [%0]\n\tadd r0, r0, #1\n\tstr r0, [%0]\n"
		"\tldr r1, [%1]\n"
		"2:\n" ::"r"(&abort_starts), "r"(fresh)
		: "r0", "r1", "memory");
}

int main(void)
{
	// errno itself lives behind the thread pointer: keep the TLS block.
	int tp = get_tp();
	static char other[64];
	__sys_sysarch(ARM_SET_TP, other + 8);
	check(get_tp() == (int)(other + 8), "set then get");
	__sys_sysarch(ARM_SET_TP, (void *)tp);

	int pid = __sys_fork();
	if (pid == 0) {
		__sys_sysarch(ARM_SET_TP, (void *)0x1234);
		spin(3000000);
		_exit(get_tp() == 0x1234 ? 0 : 1);
	}
	spin(3000000);
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(get_tp() == tp && status == 0, "kept across switches");

	errno = 0;
	check(__sys_sysarch(7, NULL) == -1 && errno == EINVAL, "operation 7");
	uint32_t wraps[2] = {0xfffff000, 0x2000};
	uint32_t kernel[2] = {0xbffff000, 0x2000};
	uint32_t text[2] = {0x10000, 0x100};
	errno = 0;
	check(__sys_sysarch(ARM_SYNC_ICACHE, wraps) == -1 && errno == EINVAL, "cache range that wraps");
	errno = 0;
	check(__sys_sysarch(ARM_SYNC_ICACHE, kernel) == -1 && errno == EINVAL, "cache range past user space");
	check(__sys_sysarch(ARM_SYNC_ICACHE, text) == 0, "cache range of the text");

	ras_run();
	check(starts == 2, "restartable sequence");
	volatile uint32_t *fresh = __sys_mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0, 0);
	if (fresh != (void *)-1)
		ras_abort(fresh);
	check(fresh != (void *)-1 && abort_starts == 2, "a sequence whose load faults starts again");

	say("sysarch: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
