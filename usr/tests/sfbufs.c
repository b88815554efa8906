// sendfile(2) through the kernel's temporary page mappings, on a kernel
// booted with few of them (kern.ipc.nsfbufs): a page sent twice shares one
// mapping; a file of three times as many pages as there are mappings goes
// whole to a reading child, the mappings reused and all given back after;
// a sender that finds every mapping lent to unread data waits, and a
// signal ends the wait with EINTR and the sent count of what went, the
// pages lent staying the data sent when the file is cut meanwhile; a
// pipe's direct write reaches its reader through them. A line a check,
// "sfbufs: ok" at the end.
#include "checks.h"
#include "sockets.h"

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);
int __sys_sendfile(int fd, int s, int64_t offset, size_t nbytes, void *hdtr, int64_t *sbytes, int flags);

#define D "/tmp/sfbufs"
enum { PAGE = 4096, CHUNK = 16384, BUFSPACE = 200000 };

static uint8_t buf[CHUNK];

static uint8_t pattern(int i) { return (uint8_t)(i * 7 + i / PAGE * 13 + 3); }

// The integer sysctl of that name, or -1.
static int sysctl_int(const char *name)
{
	int q[2] = {0, 3}, mib[8], v = -1;
	size_t len = sizeof(mib);
	if (__sys___sysctl(q, 2, mib, &len, name, strlen(name)) != 0)
		return -1;
	size_t vlen = sizeof(v);
	if (__sys___sysctl(mib, (unsigned)(len / sizeof(int)), &v, &vlen, NULL, 0) != 0)
		return -1;
	return v;
}

// Reads n bytes of the file from offset from; 1 when they came and match.
static int read_file_bytes(int fd, int from, int n)
{
	while (n > 0) {
		int want = n < CHUNK ? n : CHUNK;
		int got = 0;
		while (got < want) {
			int r = __sys_read(fd, buf + got, (size_t)(want - got));
			if (r <= 0)
				return 0;
			got += r;
		}
		for (int i = 0; i < want; i++)
			if (buf[i] != pattern(from + i))
				return 0;
		from += want;
		n -= want;
	}
	return 1;
}

static void pair(int *sv)
{
	check(__sys_socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0, "a stream pair");
	int room = BUFSPACE;
	for (int i = 0; i < 2; i++) {
		__sys_setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
		__sys_setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
	}
}

static void on_alarm(int sig, void *info, void *uc) {}

int main(void)
{
	say("sfbufs: start");
	if (fresh_dir(D) != 0)
		return checks_done("sfbufs");
	int n = sysctl_int("kern.ipc.nsfbufs");
	check(n == 16, "kern.ipc.nsfbufs: 16, as the loader asked");
	check(sysctl_int("kern.ipc.nsfbufsused") == 0, "none in use");
	const int size = 3 * 16 * PAGE + 100;
	int f = __sys_open(D "/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int wrote = 0;
	while (f >= 0 && wrote < size) {
		int k = size - wrote < CHUNK ? size - wrote : CHUNK;
		for (int i = 0; i < k; i++)
			buf[i] = pattern(wrote + i);
		if (__sys_write(f, buf, (size_t)k) != k)
			break;
		wrote += k;
	}
	check(f >= 0 && wrote == size, "a file of 48 pages and 100 bytes");
	int sv[2];
	pair(sv);

	// the first page twice, unread: one mapping, referenced twice
	int64_t sent = -1, sent2 = -1;
	check(__sys_sendfile(f, sv[0], 0, 100, NULL, &sent, 0) == 0 && sent == 100 &&
		__sys_sendfile(f, sv[0], 10, 100, NULL, &sent2, 0) == 0 && sent2 == 100,
	    "a page sent twice");
	check(sysctl_int("kern.ipc.nsfbufsused") == 1, "one mapping in use for it");
	check(read_file_bytes(sv[1], 0, 100) && read_file_bytes(sv[1], 10, 100), "both pieces arrive");
	check(sysctl_int("kern.ipc.nsfbufsused") == 0, "read: the mapping is free again");

	// the whole file to a reader: three times the mappings there are
	int pid = __sys_fork();
	if (pid == 0)
		_exit(read_file_bytes(sv[1], 0, size) ? 0 : 1);
	sent = -1;
	check(__sys_sendfile(f, sv[0], 0, 0, NULL, &sent, 0) == 0 && sent == size, "the whole file: sent");
	int status = -1;
	check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the reader got the file's bytes");
	check(sysctl_int("kern.ipc.nsfbufsused") == 0, "every mapping given back");
	int peak = sysctl_int("kern.ipc.nsfbufspeak");
	check(peak >= 1 && peak <= 16, "the peak within kern.ipc.nsfbufs");

	// nobody reads: 16 pages hold every mapping and the sender waits for
	// a 17th until the timer's signal
	struct sys_sigaction sa = {on_alarm, SA_SIGINFO, {0, 0, 0, 0}};
	check(__sys_sigaction(SIGALRM, &sa, NULL) == 0, "a handler for SIGALRM, without restart");
	uint32_t itv[4] = {0, 0, 0, 300000};
	check(__sys_setitimer(ITIMER_REAL, itv, NULL) == 0, "a timer of 300 ms");
	sent = -1;
	errno = 0;
	int r = __sys_sendfile(f, sv[0], 0, 0, NULL, &sent, 0);
	check(r == -1 && errno == EINTR, "the wait for a mapping ends in EINTR");
	check(sent == 16 * PAGE, "the sent count: the 16 pages that went");
	check(sysctl_int("kern.ipc.nsfbufsused") == 16, "all 16 mappings in use");
	// the file cut while its pages are lent: they stay the data sent
	check(__sys_ftruncate(f, 0, 0) == 0, "the file truncated under the unread pages");
	check(read_file_bytes(sv[1], 0, 16 * PAGE), "the 16 pages arrive");
	check(sysctl_int("kern.ipc.nsfbufsused") == 0, "and their mappings are free");
	check(sysctl_int("kern.ipc.nsfbufspeak") == 16, "the peak: all of them");

	// a pipe's direct write: the reader copies out of the writer's pages
	// one mapping at a time
	int pf[2];
	if (checked_pipe(pf) == 0) {
		pid = __sys_fork();
		if (pid == 0) {
			static uint8_t big[4 * CHUNK];
			for (int i = 0; i < (int)sizeof(big); i++)
				big[i] = pattern(i);
			_exit(__sys_write(pf[1], big, sizeof(big)) == (int)sizeof(big) ? 0 : 1);
		}
		__sys_close(pf[1]);
		check(read_file_bytes(pf[0], 0, 4 * CHUNK), "64 KiB written to a pipe at once arrive");
		status = -1;
		check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the writer wrote them");
		check(sysctl_int("kern.ipc.nsfbufsused") == 0, "no mapping held after");
		__sys_close(pf[0]);
	}
	__sys_close(sv[0]);
	__sys_close(sv[1]);
	__sys_close(f);
	return checks_done("sfbufs");
}
