// Files mapped from a UFS image a test mounts at / (reached through "/."):
// waits for /./m/ready, then maps /./m/data (read only, 12388 bytes of the
// test's pattern), /./m/shared and /./m/private (8192 bytes each, pattern
// too), checks what it sees and prints a line a check, then
// "filemap: done". /./m/prog, a copy of this program, is executed with
// "text": mapped from its file, which no one may open for writing while it
// runs. What it leaves on disk the test reads after the halt:
// shared bytes 0-15 "mapped and msync", bytes 4096-4111 "written at unmap",
// byte 8000 'C' from a fork child; private unchanged. /./m/big (64 pages)
// and /./m/rand (16 pages), pattern, are read through mappings to see how
// their pages come in.
#include <string.h>

#include "sys.h"
#include "touch_child.h"

int __sys_pwrite(int fd, const void *buf, size_t len, int pad, int64_t pos);
int __sys_ftruncate(int fd, int pad, int64_t len);
int __sys_execve(const char *path, char *const *argv, char *const *envp);
int __sys_dup2(int from, int to);

enum { TEXT_START = 0x10000, REPORT_FD = 4 };

enum { PAGE = 4096, DATA_SIZE = 12388, SHARED_SIZE = 8192, BIG_PAGES = 64, RAND_PAGES = 16, MADV_RANDOM_ = 1 };

static int failures;

static void check(int ok, const char *what)
{
	say("%s: %s", what, ok ? "ok" : "FAILED");
	if (!ok)
		failures++;
}

// The test writes the same bytes into its files.
static unsigned char pattern(unsigned i) { return (unsigned char)((i * 131u + 7u + (i >> 12)) ^ (i >> 20)); }

static int matches(const unsigned char *p, unsigned from, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		if (p[i] != pattern(from + i))
			return 0;
	return 1;
}

static void *map(size_t len, int prot, int flags, int fd, int64_t pos)
{
	return __sys_mmap(NULL, len, prot, flags, fd, 0, pos);
}

static void wait_ready(void)
{
	for (int i = 0; i < 6000; i++) {
		int fd = __sys_open("/./m/ready", O_RDONLY);
		if (fd >= 0) {
			__sys_close(fd);
			return;
		}
		int32_t ts[2] = {0, 20000000};
		__sys_nanosleep(ts, 0);
	}
}

static void read_only_file(void)
{
	int fd = __sys_open("/./m/data", O_RDONLY);
	check(fd >= 0, "open the data file");
	unsigned char *p = map(5 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	check(p != MAP_FAILED, "private mapping of a read-only file");
	check(matches(p, 0, DATA_SIZE), "the mapping holds the file's bytes");
	int zero = 1;
	for (unsigned i = DATA_SIZE; i < 4 * PAGE; i++)
		zero &= p[i] == 0;
	check(zero, "past the file's end its last page reads zero");
	check(touch_signal(p + 4 * PAGE, 0) == SIGSEGV, "a page past the file's last: SIGSEGV");
	check(touch_signal(p + 10, 1) == SIGSEGV, "a store into a read-only mapping: SIGSEGV");

	unsigned char *q = map(PAGE, PROT_READ, MAP_PRIVATE, fd, 2 * PAGE + 5);
	check(q != MAP_FAILED && matches(q, 2 * PAGE + 5, 100), "a mapping at a position: the page's offset kept");

	unsigned char *w = map(DATA_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	check(w != MAP_FAILED, "private writable mapping of a file open for reading");
	memcpy(w + PAGE, "private bytes", 13);
	unsigned char buf[16];
	__sys_pread(fd, buf, 13, 0, PAGE);
	check(matches(buf, PAGE, 13) && matches(p + PAGE, PAGE, 13), "a private write changes neither file nor others");
	check(memcmp(w + PAGE, "private bytes", 13) == 0 && matches(w, 0, PAGE), "the writer sees its copy");

	errno = 0;
	check(map(PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EACCES,
	    "shared writable mapping of a file open for reading: EACCES");
	int wfd = __sys_open("/./m/data", O_WRONLY);
	errno = 0;
	check(wfd < 0 || (map(PAGE, PROT_READ, MAP_SHARED, wfd, 0) == MAP_FAILED && errno == EACCES),
	    "a file open only for writing: EACCES");
	if (wfd >= 0)
		__sys_close(wfd);
	int dfd = __sys_open("/./m", O_RDONLY);
	errno = 0;
	check(dfd >= 0 && map(PAGE, PROT_READ, MAP_PRIVATE, dfd, 0) == MAP_FAILED && errno == EINVAL,
	    "a directory: EINVAL");
	__sys_close(dfd);
	errno = 0;
	check(map(PAGE, PROT_READ, MAP_PRIVATE, fd, 100) != MAP_FAILED, "an unaligned position is moved to its page");
	// Found above the stack's top, past the highest user mapping: refused,
	// and the file's reference with it, once.
	errno = 0;
	check(__sys_mmap((void *)0xbff7c000, DATA_SIZE, PROT_READ, MAP_PRIVATE, fd, 0, 0) == MAP_FAILED && errno == ENOMEM,
	    "a file mapping found past vm.max_user_mmap: ENOMEM");
	__sys_close(fd);
	check(p[0] == pattern(0), "the mapping outlives its descriptor");
	__sys_munmap(p, 5 * PAGE);
	__sys_munmap(w, DATA_SIZE);
}

static void shared_file(void)
{
	int fd = __sys_open("/./m/shared", O_RDWR);
	int pfd = __sys_open("/./m/private", O_RDWR);
	check(fd >= 0 && pfd >= 0, "open the shared and private files");
	unsigned char *s = map(SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	unsigned char *v = map(SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, pfd, 0);
	check(s != MAP_FAILED && v != MAP_FAILED && matches(s, 0, SHARED_SIZE) && matches(v, 0, SHARED_SIZE),
	    "shared and private mappings hold the files' bytes");

	memcpy(s, "mapped and msync", 16);
	unsigned char buf[32];
	__sys_pread(fd, buf, 16, 0, 0);
	check(memcmp(buf, "mapped and msync", 16) == 0, "a store through a shared mapping: read(2) sees it");
	__sys_pwrite(fd, "by write(2)", 11, 0, 100);
	check(memcmp(s + 100, "by write(2)", 11) == 0, "write(2): the shared mapping sees it");
	unsigned char orig[11];
	for (int i = 0; i < 11; i++)
		orig[i] = pattern(100 + i);
	__sys_pwrite(fd, orig, 11, 0, 100);
	check(matches(s + 100, 100, 11), "and sees it written back");
	check(__sys_msync(s, SHARED_SIZE, MS_SYNC) == 0, "msync of the shared mapping");
	check(__sys_msync(s, PAGE, MS_INVALIDATE) == 0 && memcmp(s, "mapped and msync", 16) == 0,
	    "msync with invalidate: the page reads back from the file");
	errno = 0;
	check(__sys_msync(s, SHARED_SIZE, MS_ASYNC | MS_INVALIDATE) == -1 && errno == EINVAL,
	    "msync asynchronous and invalidate: EINVAL");

	int pid = __sys_fork();
	if (pid == 0) {
		s[8000] = 'C';
		v[8000] = 'C';
		_exit(s[8000] == 'C' && v[8000] == 'C' ? 0 : 1);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	check(status == 0 && s[8000] == 'C' && v[8000] == pattern(8000),
	    "fork: the child's shared store is seen, its private one is not");
	v[10] = 'P';
	check(v[10] == 'P', "the private mapping keeps its own store");

	// Stored and left to the unmap.
	memcpy(s + PAGE, "written at unmap", 16);
	check(__sys_munmap(s, SHARED_SIZE) == 0, "unmap of the shared mapping");
	__sys_pread(fd, buf, 16, 0, PAGE);
	check(memcmp(buf, "written at unmap", 16) == 0, "what it stored is the file's");
	__sys_munmap(v, SHARED_SIZE);
	__sys_pread(pfd, buf, 1, 0, 10);
	check(buf[0] == pattern(10), "the private file is unchanged");
	__sys_close(pfd);

	// A cut and a growth: the cut-off part reads zero again.
	unsigned char *t = map(SHARED_SIZE, PROT_READ, MAP_SHARED, fd, 0);
	__sys_ftruncate(fd, 0, 5000);
	check(t != MAP_FAILED && t[4999] == pattern(4999) && t[5000] == 0, "a cut file: its last page zero past the end");
	check(touch_signal(t + SHARED_SIZE - 1, 0) == 0, "the last page still maps");
	__sys_ftruncate(fd, 0, SHARED_SIZE);
	check(t[6000] == 0 && t[8000] == 0 && t[20] == pattern(20), "grown again: the cut-off bytes read zero");
	// Back as the test expects it: byte 8000 'C', the rest the pattern.
	unsigned char tail[SHARED_SIZE - 5000];
	for (unsigned i = 0; i < sizeof(tail); i++)
		tail[i] = pattern(5000 + i);
	tail[8000 - 5000] = 'C';
	__sys_pwrite(fd, tail, sizeof(tail), 0, 5000);
	check(t[8000] == 'C' && t[6000] == pattern(6000), "written again: the mapping sees it");
	__sys_munmap(t, SHARED_SIZE);
	__sys_close(fd);
}

// As /./m/prog: whether its text is its file's first pages, and whether a
// store there faults, as two bytes on REPORT_FD; then it waits to be killed.
static int text_child(void)
{
	char r[2] = {0, 0};
	int fd = __sys_open("/./m/prog", O_RDONLY);
	const unsigned char *f = map(2 * PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
	r[0] = f != MAP_FAILED && memcmp(f, (const void *)TEXT_START, 2 * PAGE) == 0;
	r[1] = touch_signal((volatile unsigned char *)TEXT_START + 100, 1) == SIGSEGV;
	__sys_write(REPORT_FD, r, 2);
	for (;;) {
		int32_t ts[2] = {1000, 0};
		__sys_nanosleep(ts, 0);
	}
}

static void executed_file(void)
{
	int p[2];
	check(pipe_fds(p) == 0, "a pipe for the program's report");
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_dup2(p[1], REPORT_FD);
		char *argv[] = {"prog", "text", 0};
		char *envp[] = {0};
		__sys_execve("/./m/prog", argv, envp);
		_exit(100 + errno);
	}
	__sys_close(p[1]);
	char r[2] = {0, 0};
	int n = __sys_read(p[0], r, 2);
	check(n == 2 && r[0], "an executed program's text is its file's bytes");
	check(n == 2 && r[1], "a store into that text: SIGSEGV");
	errno = 0;
	int wfd = __sys_open("/./m/prog", O_WRONLY);
	check(wfd < 0 && errno == ETXTBSY, "its file open for writing while it runs: ETXTBSY");
	__sys_kill(pid, SIGKILL);
	int status = 0;
	__sys_wait4(pid, &status, 0, NULL);
	wfd = __sys_open("/./m/prog", O_WRONLY);
	check(wfd >= 0, "once it is gone the file opens for writing");
	if (wfd >= 0)
		__sys_close(wfd);
	__sys_close(p[0]);
}

static uint32_t counter(const char *name)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (sysctl_name(name, &v, &len, NULL, 0) != 0)
		return 0xffffffff;
	return v;
}

// A sequential reader's faults read clusters of pages; with random advice
// each fault reads its page alone.
static void page_in_clusters(void)
{
	int fd = __sys_open("/./m/big", O_RDONLY);
	uint32_t ops = counter("vm.stats.vm.v_vnodein"), pgs = counter("vm.stats.vm.v_vnodepgsin");
	unsigned char *p = map(BIG_PAGES * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	check(fd >= 0 && p != MAP_FAILED, "map the big file");
	int same = p != MAP_FAILED && matches(p, 0, BIG_PAGES * PAGE);
	ops = counter("vm.stats.vm.v_vnodein") - ops;
	pgs = counter("vm.stats.vm.v_vnodepgsin") - pgs;
	say("sequential reads: %u pages in %u reads", pgs, ops);
	check(same, "a sequential reader sees the file's bytes");
	check(pgs >= BIG_PAGES && ops * 4 <= pgs, "its pages come in clusters");
	__sys_munmap(p, BIG_PAGES * PAGE);
	__sys_close(fd);

	fd = __sys_open("/./m/rand", O_RDONLY);
	p = map(RAND_PAGES * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	check(fd >= 0 && p != MAP_FAILED && __sys_madvise(p, RAND_PAGES * PAGE, MADV_RANDOM_) == 0,
	    "map the random file with random advice");
	ops = counter("vm.stats.vm.v_vnodein");
	pgs = counter("vm.stats.vm.v_vnodepgsin");
	same = p != MAP_FAILED;
	for (int i = RAND_PAGES - 1; same && i >= 0; i -= 2)
		same = matches(p + i * PAGE, (unsigned)i * PAGE, PAGE);
	ops = counter("vm.stats.vm.v_vnodein") - ops;
	pgs = counter("vm.stats.vm.v_vnodepgsin") - pgs;
	check(same && ops == RAND_PAGES / 2 && pgs == ops, "random advice: a page a read");
	__sys_munmap(p, RAND_PAGES * PAGE);
	__sys_close(fd);
}

int main(int argc, char **argv, char **envp)
{
	(void)envp;
	if (argc > 1 && strcmp(argv[1], "text") == 0)
		return text_child();
	say("filemap: start");
	wait_ready();
	read_only_file();
	shared_file();
	executed_file();
	page_in_clusters();
	say("filemap: %s", failures == 0 ? "ok" : "FAILED");
	say("filemap: done");
	for (;;) {
		int32_t ts[2] = {1, 0};
		__sys_nanosleep(ts, 0);
	}
}
