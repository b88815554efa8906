// The stack grows down on faults, up to RLIMIT_STACK and never into the
// mapping below it; a MAP_STACK region grows the same way within its size.
// "stackgrow: ok" at the end.
#include "sys.h"

enum { PAGE = 4096, KB = 1024 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// About kb kilobytes of stack, each frame's first byte written.
__attribute__((noinline)) static int deep(int kb)
{
	volatile char frame[KB - 64];
	frame[0] = (char)kb;
	if (kb <= 1)
		return frame[0];
	return deep(kb - 1) + frame[0];
}

static uint32_t zfod(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	sysctl_name("vm.stats.vm.v_zfod", &v, &len, NULL, 0);
	return v;
}

// The status of a child that recurses kb kilobytes deep after setup.
static int run_deep(int kb, uint64_t stack_limit, void *below)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (stack_limit != 0) {
			uint64_t rl[2] = {stack_limit, stack_limit};
			__sys_setrlimit(RLIMIT_STACK, rl);
		}
		if (below != NULL &&
		    __sys_mmap(below, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_FIXED, -1, 0, 0) != below)
			_exit(2);
		uint32_t z0 = zfod();
		deep(kb);
		// Most of the pages come by zero-fill faults of the growth.
		_exit(zfod() - z0 >= (uint32_t)(kb / 4) * 3 / 4 ? 0 : 3);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

static int touch(volatile char *p)
{
	int pid = __sys_fork();
	if (pid == 0) {
		*p = 1;
		_exit(*p == 1 ? 0 : 1);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

int main(void)
{
	uint64_t rl[2];
	__sys_getrlimit(RLIMIT_STACK, rl);
	say("stack limit: %u KB of %u KB", (unsigned)(rl[0] / KB), (unsigned)(rl[1] / KB));
	check(run_deep(1024, 0, NULL) == 0, "a megabyte deep: the stack grows on faults");
	check((run_deep(1024, 256 * KB, NULL) & 0x7f) == SIGSEGV, "past RLIMIT_STACK: SIGSEGV");
	check(run_deep(192, 256 * KB, NULL) == 0, "within RLIMIT_STACK: grows");
	// A mapping in the stack's room stops it there.
	check((run_deep(1024, 0, (void *)(USRSTACK - 512 * KB)) & 0x7f) == SIGSEGV,
	    "a mapping below the stack: SIGSEGV past it");

	// A region of its own: its top first, the rest as it is reached.
	char *s = __sys_mmap(NULL, 512 * KB, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE | MAP_STACK, -1, 0, 0);
	check(s != MAP_FAILED, "MAP_STACK region");
	check(touch(s + 512 * KB - 1) == 0 && touch(s) == 0, "its top, then its bottom by growth");
	check((touch(s - 1) & 0x7f) == SIGSEGV, "below its bottom: SIGSEGV");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_ANON | MAP_STACK, -1, 0, 0) == MAP_FAILED && errno == EINVAL,
	    "MAP_STACK without write: EINVAL");
	say("stackgrow: %s", failures == 0 ? "ok" : "FAILED");
	return failures != 0;
}
