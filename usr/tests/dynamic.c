// A program that names the run-time linker (/libexec/ld-elf.so.1, which
// prints its line and starts it): exec loads the interpreter above the
// data's room and starts it first; the auxiliary vector tells both where
// the program and the interpreter are. "dynamic: ok" at the end.
#include <string.h>

#include "sys.h"

const char dynamic_interp[] __attribute__((section(".interp"), used)) = "/libexec/ld-elf.so.1";
extern void _start(void);

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	char **e = envp;
	while (*e != NULL)
		e++;
	uint32_t base = 0, entry = 0, phdr = 0, phnum = 0;
	for (uint32_t *a = (uint32_t *)(e + 1); a[0] != AT_NULL; a += 2) {
		if (a[0] == AT_BASE)
			base = a[1];
		else if (a[0] == AT_ENTRY)
			entry = a[1];
		else if (a[0] == AT_PHDR)
			phdr = a[1];
		else if (a[0] == AT_PHNUM)
			phnum = a[1];
	}
	check(entry == (uint32_t)(uintptr_t)_start, "AT_ENTRY is the program's entry");
	check(base != 0 && (base & 0xfff) == 0 && base > (uint32_t)(uintptr_t)_end, "AT_BASE above the data");
	const unsigned char *m = (const unsigned char *)(uintptr_t)base;
	check(base != 0 && m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F' && m[16] == 3,
		"the interpreter's header at its base: a shared object");
	int named = 0;
	for (uint32_t i = 0; phdr != 0 && i < phnum; i++) {
		const uint32_t *ph = (const uint32_t *)(uintptr_t)(phdr + 32 * i);
		if (ph[0] == 3)
			named = strcmp((const char *)(uintptr_t)ph[2], "/libexec/ld-elf.so.1") == 0;
	}
	check(named, "its program header names the interpreter");
	say("dynamic: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
