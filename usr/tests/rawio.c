// Raw I/O on /dev/md0, a 1 MB image the test hands over shared: reads and
// writes go straight between the program's pages and the disk in pieces of
// the node's largest transfer. Writes 200 KB of a pattern at 8 KB from a
// buffer 100 bytes into its page (the test finds them in the image after
// the halt), reads them back into another, and checks the ends of the
// device, a fault and a copy-on-write page. "rawio: ok" at the end.
#include <string.h>

#include "sys.h"

#define DISK_IOCTL(name, value) static const uint32_t name = (value);
#include "disk.def"
#undef DISK_IOCTL

int __sys_pwrite(int fd, const void *buf, size_t len, int pad, int64_t pos);

enum { PAGE = 4096, LEN = 200 * 1024, AT = 8192 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

static unsigned char pattern(unsigned i) { return (unsigned char)(i * 13u + (i >> 10) + 1u); }

static void *map(size_t len)
{
	return __sys_mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
}

int main(void)
{
	int fd = __sys_open("/dev/md0", O_RDWR);
	check(fd >= 0, "/dev/md0 open");
	int64_t size = 0;
	check(__sys_ioctl(fd, DIOCGMEDIASIZE, &size) == 0 && size == 1024 * 1024, "media size 1 MB");
	unsigned char *out = (unsigned char *)map(LEN + 2 * PAGE) + 100;
	unsigned char *in = (unsigned char *)map(LEN + PAGE);
	for (unsigned i = 0; i < LEN; i++)
		out[i] = pattern(i);
	check(__sys_pwrite(fd, out, LEN, 0, AT) == LEN, "200 KB written from a buffer off its page");
	memset(in, 0xee, LEN + PAGE);
	check(__sys_pread(fd, in, LEN, 0, AT) == LEN, "200 KB read back");
	check(memcmp(in, out, LEN) == 0, "the bytes written");
	check(in[LEN] == 0xee, "nothing past the transfer");
	// Into the middle of a page: only the bytes read change.
	memset(in, 0x11, 2 * PAGE);
	check(__sys_pread(fd, in + 1000, 1024, 0, AT) == 1024, "1 KB into a page's middle");
	int kept = 1;
	for (int i = 0; i < 2 * PAGE; i++)
		kept &= in[i] == (i >= 1000 && i < 2024 ? pattern((unsigned)i - 1000) : 0x11);
	check(kept, "the rest of the page kept");
	check(__sys_pread(fd, in, 100 * 1024, 0, size - 70 * 1024) == 70 * 1024, "across the end: what is there");
	check(__sys_pread(fd, in, 8192, 0, size) == 0, "at the end: 0");
	errno = 0;
	check(__sys_pread(fd, in, 1000, 0, AT) == -1 && errno == EINVAL, "a length not of whole sectors: EINVAL");
	errno = 0;
	check(__sys_pread(fd, (void *)0xb0000000, 4096, 0, AT) == -1 && errno == EFAULT, "an unmapped buffer: EFAULT");
	errno = 0;
	check(__sys_pwrite(fd, (void *)0xb0000000, 4096, 0, AT) == -1 && errno == EFAULT, "written from it: EFAULT");
	check(__sys_pread(fd, in, 4096, 0, AT) == 4096 && memcmp(in, out, 4096) == 0, "the disk unchanged");
	// A read into a page the child shares copy-on-write copies it first.
	unsigned char *cow = (unsigned char *)map(PAGE);
	memset(cow, 0x5a, PAGE);
	int pid = __sys_fork();
	if (pid == 0) {
		int ok = __sys_pread(fd, cow, PAGE, 0, AT) == PAGE && memcmp(cow, out, PAGE) == 0;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0, "a fork child reads into a copy-on-write page");
	check(cow[0] == 0x5a && cow[PAGE - 1] == 0x5a, "the parent's page stays");
	__sys_close(fd);
	say("rawio: %s", failures == 0 ? "ok" : "FAILED");
	return failures == 0 ? 0 : 1;
}
