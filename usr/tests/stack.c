// The stack exec lays out: the argument count under the argument
// pointers, the environment pointers after them, the auxiliary vector
// after those, the process strings record at the top. "stack: ok".
#include <string.h>
#include "sys.h"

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
	for (; aux[0] != AT_NULL; aux += 2)
		if (aux[0] < 16)
			got[aux[0]] = aux[1];
	const uint32_t *ehdr = (const uint32_t *)0x10000;
	check(got[AT_PAGESZ] == 4096 && got[AT_ENTRY] == (uint32_t)_start && got[AT_PHENT] == 32, "auxiliary vector");
	check(got[AT_PHDR] == 0x10000 + ehdr[7] && got[AT_PHNUM] == (((const uint16_t *)ehdr)[22]),
		"program headers");
	// The trampoline sits under the record: its first instruction hands
	// sigreturn the frame on the stack.
	check(*(const uint32_t *)(PS_STRINGS - SZSIGCODE) != 0, "trampoline below the record");
	say("stack: %s", failures == 0 ? "ok" : "FAILED");
	return failures;
}
