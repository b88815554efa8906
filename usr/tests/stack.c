// The stack exec lays out: the argument count under the argument
// pointers, the environment pointers after them, the auxiliary vector
// after those, the process strings record at the top; with
// debug.elf32_trace set the vector starts with AT_DEBUG. "stack: ok".
#include <string.h>
#include "sys.h"

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);
int __sys_execve(const char *path, char *const *argv, char *const *envp);

static int set_trace(int v)
{
	int q[2] = {0, 3}, mib[8];
	size_t len = sizeof(mib);
	const char *name = "debug.elf32_trace";
	if (__sys___sysctl(q, 2, mib, &len, name, strlen(name)) != 0)
		return -1;
	return __sys___sysctl(mib, (unsigned)(len / sizeof(int)), NULL, NULL, &v, sizeof(v));
}

extern char _start[];
static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

int main(int argc, char **argv, char **envp)
{
	const uint32_t *ps = (const uint32_t *)PS_STRINGS;
	check(ps[0] == (uint32_t)argv && ps[1] == (uint32_t)argc && ps[2] == (uint32_t)envp && envp == argv + argc + 1,
		"process strings");
	check(argc >= 1 && strcmp(argv[0], "/usr/tests/stack") == 0 && argv[argc] == NULL, "arguments");
	check(((const uint32_t *)argv)[-1] == (uint32_t)argc, "argument count below the vector");
	int envc = 0;
	while (envp[envc] != NULL)
		envc++;
	check(ps[3] == (uint32_t)envc, "environment count");
	const uint32_t *aux = (const uint32_t *)(envp + envc + 1);
	uint32_t got[16] = {0};
	const uint32_t *first = aux;
	int debug = 0;
	for (; aux[0] != AT_NULL; aux += 2) {
		if (aux[0] < 16)
			got[aux[0]] = aux[1];
		debug += aux[0] == AT_DEBUG;
	}
	// The traced copy of this program only looks at its vector.
	if (argc == 2 && strcmp(argv[1], "traced") == 0)
		return first[0] == AT_DEBUG && first[1] == 1 && debug == 1 ? 0 : 1;
	check(debug == 0, "no AT_DEBUG by default");
	const uint32_t *ehdr = (const uint32_t *)0x10000;
	check(got[AT_PAGESZ] == 4096 && got[AT_ENTRY] == (uint32_t)_start && got[AT_PHENT] == 32, "auxiliary vector");
	check(got[AT_PHDR] == 0x10000 + ehdr[7] && got[AT_PHNUM] == (((const uint16_t *)ehdr)[22]),
		"program headers");
	// The trampoline sits under the record: its first instruction hands
	// sigreturn the frame on the stack.
	check(*(const uint32_t *)(PS_STRINGS - SZSIGCODE) != 0, "trampoline below the record");
	int status = -1;
	if (set_trace(1) == 0) {
		int pid = __sys_fork();
		if (pid == 0) {
			char *const targv[] = {argv[0], "traced", NULL};
			__sys_execve(argv[0], targv, envp);
			_exit(100);
		}
		__sys_wait4(pid, &status, 0, NULL);
		set_trace(0);
	}
	check(status == 0, "debug.elf32_trace: AT_DEBUG 1 first");
	say("stack: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
