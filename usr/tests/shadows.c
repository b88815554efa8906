// Shadow chains through fork and exit: what the children leave behind
// folds back into the parent's objects, so free pages and the count of VM
// objects (vm.zone's "VM OBJECT" line) return to where they were, after
// one child at a time and after many at once, each of which sees the
// values of its fork; a range with a hole unmapped in it folds back too.
// "shadows: ok" at the end.
#include "sys.h"

#include <stdlib.h>
#include <string.h>

enum { PAGE = 4096, NPAGES = 8, ROUNDS = 8, NCHILD = 6 };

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

static uint32_t free_pages(void) { return counter("vm.stats.vm.v_free_count"); }
static uint32_t cow_faults(void) { return counter("vm.stats.vm.v_cow_faults"); }

static char zones[32768];

// Objects in use: the USED column of the "VM OBJECT" line.
static long objects(void)
{
	size_t len = sizeof(zones) - 1;
	if (sysctl_name("vm.zone", zones, &len, NULL, 0) != 0)
		return -1;
	zones[len] = '\0';
	char *p = strstr(zones, "\nVM OBJECT:");
	if (p == NULL)
		return -1;
	p += strlen("\nVM OBJECT:");
	for (int field = 0; field < 2; field++) {
		p = strchr(p, ',');
		if (p == NULL)
			return -1;
		p++;
	}
	return strtol(p, NULL, 10);
}

static volatile uint8_t *mem;
static volatile uint32_t *flag;      // inherited shared

static int holds(volatile uint8_t *m, int page, int v) { return m[page * PAGE + 5] == (uint8_t)v; }
static void put(volatile uint8_t *m, int page, int v) { m[page * PAGE + 5] = (uint8_t)v; }

static int wait_child(int pid)
{
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

// One child at a time, each writing one page; the parent writes one page
// after each. Without folding, each round would leave an object and the
// pages it holds behind.
static void one_at_a_time(void)
{
	for (int i = 0; i < NPAGES; i++)
		put(mem, i, 1 + i);
	long o0 = 0;
	uint32_t f0 = 0;
	int seen = 1, statuses = 1;
	// The first rounds warm the allocators' caches.
	for (int round = 0; round < ROUNDS + 2; round++) {
		if (round == 2) {
			o0 = objects();
			f0 = free_pages();
		}
		int pid = __sys_fork();
		if (pid == 0) {
			int ok = 1;
			for (int i = 0; i < NPAGES; i++)
				ok &= holds(mem, i, 1 + i);
			put(mem, round % NPAGES, 99);
			_exit(ok ? 0 : 1);
		}
		statuses &= wait_child(pid) == 0;
		int p = round % NPAGES;
		put(mem, p, 50 + round);
		seen &= holds(mem, p, 50 + round);
		put(mem, p, 1 + p);
	}
	say("objects: %ld before, %ld after %d rounds; free pages %u, %u", o0, objects(), ROUNDS, (unsigned)f0, (unsigned)free_pages());
	check(statuses, "each child saw the values of its fork");
	check(seen, "the parent keeps its own writes");
	check(o0 > 0 && objects() == o0, "fork and exit, round after round: no object left behind");
	check(free_pages() == f0, "fork and exit, round after round: every page comes back");
}

// Many children alive at once, each writing its page once the parent has
// written one of its own.
static void many_at_once(int pass)
{
	for (int i = 0; i < NPAGES; i++)
		put(mem, i, 1 + i);
	long o0 = objects();
	uint32_t f0 = free_pages();
	flag[0] = 0;
	int pids[NCHILD];
	for (int k = 0; k < NCHILD; k++) {
		pids[k] = __sys_fork();
		if (pids[k] == 0) {
			while (flag[0] != 1)
				;
			uint32_t c0 = cow_faults();
			put(mem, k, 200 + k);
			int ok = cow_faults() == c0 + 1 && holds(mem, k, 200 + k);
			for (int i = 0; i < NPAGES; i++)
				if (i != k)
					ok &= holds(mem, i, 1 + i);
			_exit(ok ? 0 : 1);
		}
	}
	put(mem, NPAGES - 1, 77);
	flag[0] = 1;
	int statuses = 1;
	for (int k = 0; k < NCHILD; k++)
		statuses &= wait_child(pids[k]) == 0;
	int mine = holds(mem, NPAGES - 1, 77);
	for (int i = 0; i < NPAGES - 1; i++)
		mine &= holds(mem, i, 1 + i);
	long o1 = objects();
	uint32_t f1 = free_pages();
	// The first pass warms the allocators' caches.
	if (pass == 0)
		return;
	check(statuses, "six children at once: each copies its page and sees the fork's values");
	check(mine, "the parent sees none of their writes");
	check(o1 == o0, "after six children: no object left behind");
	check(f1 == f0, "after six children: every page comes back");
}

// A hole unmapped in the middle leaves two pieces on one object; after a
// child's exit each piece is the parent's alone again: writing copies
// nothing and every page comes back.
static void partly_unmapped(void)
{
	volatile uint8_t *m = __sys_mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	check(m != MAP_FAILED, "a second private mapping");
	for (int i = 0; i < NPAGES; i++)
		put(m, i, 10 + i);
	check(__sys_munmap((void *)(m + 3 * PAGE), 2 * PAGE) == 0, "a hole of two pages in it");
	uint32_t f0 = free_pages();
	int pid = __sys_fork();
	if (pid == 0) {
		int ok = holds(m, 0, 10) && holds(m, 7, 17);
		put(m, 0, 1);
		put(m, 7, 1);
		_exit(ok ? 0 : 1);
	}
	check(wait_child(pid) == 0, "the child sees both pieces");
	uint32_t c0 = cow_faults();
	int ok = 1;
	for (int i = 0; i < NPAGES; i++) {
		if (i == 3 || i == 4)
			continue;
		ok &= holds(m, i, 10 + i);
		put(m, i, 30 + i);
	}
	uint32_t copies = cow_faults() - c0;
	say("writes after the child's exit: %u copy-on-write faults", (unsigned)copies);
	check(ok, "the parent's pieces keep their values");
	check(copies == 0, "both pieces are the parent's alone again");
	check(free_pages() == f0, "the pieces' pages come back with the child");
	__sys_munmap((void *)m, NPAGES * PAGE);
}

int main(void)
{
	mem = __sys_mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	flag = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_SHARED, -1, 0, 0);
	check(mem != MAP_FAILED && flag != MAP_FAILED, "private and shared mappings");
	one_at_a_time();
	many_at_once(0);
	many_at_once(1);
	partly_unmapped();
	say("shadows: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
