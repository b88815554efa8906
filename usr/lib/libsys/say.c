// Lines to the console for the test programs, the time they take, and
// pipe(2)'s two descriptors as C has them.
// The system's own numbers first: stdio.h defines the seek names as macros.
#include "sys.h"
#include <stdarg.h>
#include <stdio.h>

void say(const char *fmt, ...)
{
	static int fd = -1;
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
	if (fd < 0)
		fd = __sys_open("/dev/console", O_WRONLY);
	__sys_write(fd, line, (size_t)n);
}

uint64_t now_ns(void)
{
	int32_t tv[2];
	__sys_gettimeofday(tv, NULL);
	return (uint64_t)tv[0] * 1000000000u + (uint64_t)tv[1] * 1000u;
}

// The call returns the read end in r0 and the write end in r1.
int pipe_fds(int fd[2])
{
	long long v = __sys_pipe();
	if ((int)v == -1)
		return -1;
	fd[0] = (int)v;
	fd[1] = (int)(v >> 32);
	return 0;
}
