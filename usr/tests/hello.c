// Writes one line to the console through write(2) and exits 0.
#include <string.h>
#include "sys.h"

int main(void)
{
	static const char msg[] = "hello\n";
	int fd = __sys_open("/dev/console", O_WRONLY);
	if (fd < 0)
		return 2;
	if (__sys_write(fd, msg, strlen(msg)) != (int)strlen(msg))
		return 1;
	return 0;
}
