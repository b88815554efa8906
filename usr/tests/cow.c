// Fork copies no memory: parent and child share their pages until one
// writes, and the writer gets a copy (vm.stats.vm.v_cow_faults); a page
// inherited shared is seen by both; once a side is gone its copies come
// back. "cow: ok" at the end.
#include "sys.h"

enum { PAGE = 4096, NPAGES = 8, HALF = NPAGES / 2 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static uint32_t counter(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (sysctl_name(name, &v, &len, NULL, 0) != 0)
		return 0xffffffff;
	return v;
}

static uint32_t cow_faults(void) { return counter("vm.stats.vm.v_cow_faults"); }
static uint32_t free_pages(void) { return counter("vm.stats.vm.v_free_count"); }

static volatile uint8_t *mem;
static volatile uint32_t *flag;      // inherited shared

static int holds(int first, int n, int base)
{
	int ok = 1;
	for (int i = first; i < first + n; i++)
		ok &= mem[i * PAGE + 3] == (uint8_t)(base + i);
	return ok;
}

static void fill(int first, int n, int base)
{
	for (int i = first; i < first + n; i++)
		mem[i * PAGE + 3] = (uint8_t)(base + i);
}

static int wait_child(int pid)
{
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

// The child writes the first half, reads the second.
static void child_writes(void)
{
	uint32_t c0 = cow_faults();
	fill(0, HALF, 100);
	uint32_t c1 = cow_faults();
	int seen = holds(HALF, HALF, 1);
	uint32_t c2 = cow_faults();
	say("child's writes: %u copy-on-write faults", (unsigned)(c1 - c0));
	check(c1 - c0 == HALF && holds(0, HALF, 100), "child: each written page copied once");
	check(seen && c2 == c1, "child reads the parent's pages without copying");
	_exit(0);
}

int main(void)
{
	mem = __sys_mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	flag = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0, 0);
	check(mem != MAP_FAILED && flag != MAP_FAILED, "private and shared mappings");
	fill(0, NPAGES, 1);
	flag[0] = 0;

	// Twice: the first round warms the allocators' caches, the second
	// counts the pages.
	for (int round = 0; round < 2; round++) {
		uint32_t f0 = free_pages();
		int pid = __sys_fork();
		if (pid == 0)
			child_writes();
		int status = wait_child(pid);
		check(status == 0, "child's checks held");
		check(holds(0, NPAGES, 1), "parent's pages keep its values");
		// Nobody shares the pages any more: writing copies nothing.
		uint32_t c0 = cow_faults();
		fill(0, NPAGES, 1);
		check(cow_faults() == c0, "a write after the child's exit copies nothing");
		if (round == 1)
			check(free_pages() == f0, "the child's copies come back at its exit");
	}

	// The parent writes while the child is there: the parent copies, the
	// child keeps the old values; the shared page carries word both ways.
	uint32_t f0 = free_pages();
	int pid = __sys_fork();
	if (pid == 0) {
		while (flag[0] != 1)
			;
		int old = holds(0, NPAGES, 1);
		flag[1] = old ? 2 : 3;
		_exit(old ? 0 : 1);
	}
	uint32_t c0 = cow_faults();
	fill(0, HALF, 50);
	uint32_t c1 = cow_faults();
	flag[0] = 1;
	int status = wait_child(pid);
	say("parent's writes: %u copy-on-write faults", (unsigned)(c1 - c0));
	check(c1 - c0 == HALF, "parent: each written page copied once");
	check(status == 0 && flag[1] == 2, "child keeps the values of the fork");
	check(holds(0, HALF, 50) && holds(HALF, HALF, 1), "parent's pages: its writes and the rest");
	// Its copies and the pages it did not write are one set again.
	check(free_pages() == f0, "after the child's exit the parent holds one set of pages");

	// Shared after copy-on-write: with a first child still sharing the
	// pages, the region is inherited shared by a second. A page the parent
	// reads, then the second child writes, must show the write to the
	// parent at once (the parent does not enter the kernel meanwhile).
	flag[0] = 0;
	int k1 = __sys_fork();
	if (k1 == 0) {
		while (flag[0] != 3)
			;
		_exit(0);
	}
	__sys_minherit((void *)mem, NPAGES * PAGE, INHERIT_SHARE);
	int k2 = __sys_fork();
	if (k2 == 0) {
		while (flag[0] != 2)
			;
		mem[5 * PAGE + 3] = 99;
		_exit(0);
	}
	int before = mem[5 * PAGE + 3];
	flag[0] = 2;
	int spins = 0;
	while (mem[5 * PAGE + 3] != 99 && spins < 20000000)
		spins++;
	check(before == 6 && mem[5 * PAGE + 3] == 99, "a shared page written by the other side: seen at once");
	flag[0] = 3;
	wait_child(k2);
	wait_child(k1);
	__sys_minherit((void *)mem, NPAGES * PAGE, INHERIT_COPY);

	// Inherit none: the child has no such mapping.
	__sys_minherit((void *)mem, NPAGES * PAGE, INHERIT_NONE);
	pid = __sys_fork();
	if (pid == 0) {
		(void)mem[3];
		_exit(0);
	}
	check((wait_child(pid) & 0x7f) == SIGSEGV, "inherit none: absent in the child");
	say("cow: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
