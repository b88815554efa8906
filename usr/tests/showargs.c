// What exec handed a program: its argument count and ids, each short
// argument, and the environment's size, as "showargs: ..." lines on
// descriptor 3, the console its caller left there (the file system the
// test mounts at / has no /dev).
#include "sys.h"
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

enum { CONSOLE_FD = 3 };

static void show(const char *fmt, ...)
{
	char line[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if (n > (int)sizeof(line) - 2)
		n = (int)sizeof(line) - 2;
	line[n++] = '\n';
	__sys_write(CONSOLE_FD, line, (size_t)n);
}

int __sys_getuid(void);
int __sys_geteuid(void);
int __sys_getpid(void);

int main(int argc, char **argv, char **envp)
{
	int envc = 0;
	size_t bytes = 0;
	for (int i = 0; i < argc; i++)
		bytes += strlen(argv[i]) + 1;
	for (; envp[envc] != 0; envc++)
		bytes += strlen(envp[envc]) + 1;
	// "hold": a process to look at, which stays.
	// strcmp lies where the exec-ing program had code the emulator had
	// translated: it runs only if exec dropped those translations.
	if (argc > 1 && strcmp(argv[1], "hold") == 0) {
		// Its third argument's first byte changed in its own memory: the
		// kernel's kept copy of the arguments still has the old one.
		if (argc > 2 && argv[2][0] != '\0')
			argv[2][0] = 'z';
		show("holder: pid=%d bytes=%u", __sys_getpid(), (unsigned)bytes);
		for (;;) {
			int32_t ts[2] = {1000, 0};
			__sys_nanosleep(ts, 0);
		}
	}
	show("showargs: argc=%d envc=%d bytes=%u euid=%d ruid=%d", argc, envc, (unsigned)bytes, __sys_geteuid(),
		__sys_getuid());
	for (int i = 0; i < argc; i++)
		if (strlen(argv[i]) < 64)
			show("showargs: arg %d: [%s]", i, argv[i]);
	return 0;
}
