// /dev/null and /dev/zero as a program sees them: null takes a megabyte
// in one write and reads end of file; zero reads zeros into exactly the
// bytes asked (not one more) and takes writes. "memdevs: ok" at the end.
#include <string.h>

#include "checks.h"

enum { MB = 1 << 20, ASK = 10000 };

int main(void)
{
	int null = __sys_open("/dev/null", O_RDWR);
	int zero = __sys_open("/dev/zero", O_RDWR);
	check(null >= 0 && zero >= 0, "/dev/null and /dev/zero open");
	char *buf = __sys_mmap(NULL, MB, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (buf == MAP_FAILED) {
		check(0, "a megabyte mapped");
		return checks_done("memdevs");
	}
	check(__sys_write(null, buf, MB) == MB, "null takes a megabyte in one write");
	check(__sys_read(null, buf, 100) == 0, "and reads end of file");
	memset(buf, 0xff, ASK + 1);
	int n = __sys_read(zero, buf, ASK);
	int zeros = 1;
	for (int i = 0; i < ASK; i++)
		zeros = zeros && buf[i] == 0;
	check(n == ASK && zeros && (unsigned char)buf[ASK] == 0xff, "zero reads zeros, not one byte more");
	check(__sys_write(zero, buf, 77) == 77, "zero takes writes");
	__sys_close(null);
	__sys_close(zero);
	return checks_done("memdevs");
}
