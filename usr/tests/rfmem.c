// rfork with RFMEM: parent and child run in one address space, each on its
// own stack. Each sees the other's stores at once, with no copy-on-write
// fault; a mapping one makes the other can use; a plain fork after it
// still copies. "rfmem: ok" at the end.
#include "sys.h"

enum { PAGE = 4096, STACK = 16 * 4096 };

// The child runs fn(arg) on stack (its top) and exits with its value; the
// parent gets the child's pid. Nothing touches the shared stack in the
// child between the call's return and the switch.
int rfork_thread(int flags, void *stack, int (*fn)(void *), void *arg);
__asm__(
	"\t.text\n"
	"\t.p2align 2\n"
	"\t.global rfork_thread\n"
	"\t.type rfork_thread, %function\n"
	"rfork_thread:\n"
	"\tpush {r4, r5, r6, lr}\n"
	"\tmov r4, r1\n"
	"\tmov r5, r2\n"
	"\tmov r6, r3\n"
	"\tbl __sys_rfork\n"
	"\tcmp r0, #0\n"
	"\tpopne {r4, r5, r6, pc}\n"
	"\tmov sp, r4\n"
	"\tmov r0, r6\n"
	"\tblx r5\n"
	"\tbl _exit\n"
	"\t.size rfork_thread, . - rfork_thread\n");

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

static void pause_a_little(void)
{
	int32_t ts[2] = {0, 1000000};
	__sys_nanosleep(ts, 0);
}

struct shared {
	volatile uint32_t from_child, from_parent, child_done;
	volatile uint32_t *mapped;           // a page the child maps
	volatile uint32_t child_cow_faults;  // its stores' copy-on-write faults
};

static struct shared sh;
static volatile uint32_t data_word = 5;

static int child(void *arg)
{
	struct shared *s = (struct shared *)arg;
	uint32_t c0 = counter("vm.stats.vm.v_cow_faults");
	s->from_child = 0xc0ffee;
	data_word = 6;
	s->child_cow_faults = counter("vm.stats.vm.v_cow_faults") - c0;
	for (int i = 0; i < 10000 && s->from_parent == 0; i++)
		pause_a_little();
	void *m = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (m != MAP_FAILED) {
		*(volatile uint32_t *)m = s->from_parent + 1;
		s->mapped = (volatile uint32_t *)m;
	}
	s->child_done = 1;
	return 7;
}

int main(void)
{
	void *stack = __sys_mmap(NULL, STACK, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	check(stack != MAP_FAILED, "a stack for the child");
	int pid = rfork_thread((int)(RFPROC | RFMEM), (char *)stack + STACK, child, &sh);
	check(pid > 0, "rfork RFPROC|RFMEM");
	for (int i = 0; i < 10000 && sh.from_child == 0; i++)
		pause_a_little();
	check(sh.from_child == 0xc0ffee && data_word == 6, "the child's stores are the parent's");
	check(sh.child_cow_faults == 0, "no copy-on-write fault for them");
	sh.from_parent = 41;
	for (int i = 0; i < 10000 && sh.child_done == 0; i++)
		pause_a_little();
	check(sh.child_done == 1, "the parent's store reached the running child");
	check(sh.mapped != NULL && *sh.mapped == 42, "the child's mapping is the parent's");
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == (7 << 8), "the child's exit: 7");
	// Its exit leaves the space to the parent.
	*sh.mapped = 43;
	check(*sh.mapped == 43 && data_word == 6, "the space stays the parent's after the child's exit");
	// A plain fork still copies.
	int k = __sys_fork();
	if (k == 0) {
		data_word = 9;
		_exit(data_word == 9 ? 0 : 1);
	}
	status = -1;
	__sys_wait4(k, &status, 0, NULL);
	check(status == 0 && data_word == 6, "a fork child's store stays its own");
	say("rfmem: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
