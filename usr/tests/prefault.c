// Prefaulting as a program sees it, counted by the kernel's fault counter
// (vm.stats.vm.v_vm_faults): a file's resident pages come mapped with a
// new mapping, a big file's are left to their faults, and a fault maps up
// to four resident neighbours each side of it. "prefault: ok" at the end.
#include <string.h>

#include "checks.h"
#include "files.h"

enum { PAGE = 4096, SMALL_PAGES = 8, BIG_PAGES = 128 };

static const char D[] = "/prefault";

static uint32_t faults(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (sysctl_name("vm.stats.vm.v_vm_faults", &v, &len, NULL, 0) != 0)
		check(0, "the fault counter read");
	return v;
}

// A file of pages whose first byte is the page's number.
static int make_file(const char *path, int pages, char *buf)
{
	int fd = __sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	for (int i = 0; i < pages; i++) {
		memset(buf, 0, PAGE);
		buf[0] = (char)i;
		if (__sys_write(fd, buf, PAGE) != PAGE)
			return -1;
	}
	return fd;
}

static volatile const char *map_file(int fd, int pages, int flags)
{
	void *p = __sys_mmap(NULL, (size_t)pages * PAGE, PROT_READ, flags, fd, 0, 0);
	return p == MAP_FAILED ? NULL : (volatile const char *)p;
}

// Reads the first byte of pages [from, to]; whether each held its number.
static int touch(volatile const char *p, int from, int to)
{
	int ok = 1;
	for (int i = from; i <= to; i++)
		ok = ok && p[(size_t)i * PAGE] == (char)i;
	return ok;
}

int main(void)
{
	if (fresh_dir(D) != 0)
		return checks_done("prefault");
	char *buf = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	int small = make_file("/prefault/small", SMALL_PAGES, buf);
	int big = make_file("/prefault/big", BIG_PAGES, buf);
	check(buf != MAP_FAILED && small >= 0 && big >= 0, "files of 8 and 128 pages");
	if (small < 0 || big < 0)
		return checks_done("prefault");

	// Their pages made resident through a first mapping.
	volatile const char *p = map_file(small, SMALL_PAGES, MAP_SHARED);
	volatile const char *q = map_file(big, BIG_PAGES, MAP_SHARED);
	check(p != NULL && q != NULL && touch(p, 0, SMALL_PAGES - 1) && touch(q, 0, BIG_PAGES - 1),
	    "both read through a mapping");
	__sys_munmap((void *)p, SMALL_PAGES * PAGE);
	__sys_munmap((void *)q, BIG_PAGES * PAGE);

	int flags[] = {MAP_SHARED, MAP_PRIVATE};
	int mapped = 1;
	for (int i = 0; i < 2; i++) {
		p = map_file(small, SMALL_PAGES, flags[i]);
		uint32_t f0 = faults();
		mapped = mapped && p != NULL && touch(p, 0, SMALL_PAGES - 1) && faults() == f0;
		if (p != NULL)
			__sys_munmap((void *)p, SMALL_PAGES * PAGE);
	}
	check(mapped, "a new mapping of the small file, shared or private: every page without a fault");

	q = map_file(big, BIG_PAGES, MAP_SHARED);
	if (q == NULL) {
		check(0, "the big file mapped again");
		return checks_done("prefault");
	}
	uint32_t f0 = faults();
	int ok = touch(q, 64, 64);
	uint32_t f1 = faults();
	check(ok && f1 - f0 == 1, "the big file's mapping is left to its faults: page 64 faults");
	ok = touch(q, 60, 68);
	uint32_t f2 = faults();
	check(ok && f2 == f1, "pages 60 to 68 were mapped by that fault");
	ok = touch(q, 59, 59) && touch(q, 55, 58);
	uint32_t f3 = faults();
	check(ok && f3 - f2 == 1, "page 59 faults and maps 55 to 58");
	__sys_munmap((void *)q, BIG_PAGES * PAGE);
	__sys_close(small);
	__sys_close(big);
	return checks_done("prefault");
}
