// Kernel tracing as process 1 over a file system a test mounts read-write
// at / (its names through "/."): waits for /./a/ready, then runs each case
// in fork children that trace themselves or are traced, tagging what
// they do with user records the test finds in the trace files. A line
// each: "kt NAME: R" with a call's result (0 or the errno) or a process
// id; "ktracerun: done" at the end.
#include "files.h"

#define KTR_CONST(name, value) enum { name = (value) };
#define KTR_FAC(name, value) static const uint32_t name = (value);
#include "ktrace.def"
#undef KTR_CONST
#undef KTR_FAC

int __sys_ktrace(const char *path, int ops, int facs, int pid);
int __sys_utrace(const void *addr, size_t len);
int __sys_setpgid(int pid, int pgid);

#define TRACE "/./a/trace"
#define TRACE_SHARED "/./a/trace2"
#define TRACE_FULL "/./a/trace3"
#define TRACE_SETID "/./a/trace4"

static int kt(const char *path, int ops, uint32_t facs, int pid)
{
	return __sys_ktrace(path, ops, (int)facs, pid) == 0 ? 0 : errno;
}

static int ut(const char *tag) { return __sys_utrace(tag, strlen(tag)) == 0 ? 0 : errno; }

static int wait_child(int pid)
{
	int status = -1;
	__sys_wait4(pid, &status, 0, NULL);
	return status;
}

static void on_usr1(int sig, void *info, void *uc)
{
	(void)sig;
	(void)info;
	(void)uc;
}

static int pool_set(unsigned v)
{
	unsigned old = 0;
	size_t len = sizeof(old);
	return sysctl_name("kern.ktrace.request_pool", &old, &len, &v, sizeof(v)) == 0 ? (int)old : -errno;
}

// Every record kind, from a child tracing itself.
static void records(void)
{
	uint32_t all = KTRFAC_SYSCALL | KTRFAC_SYSRET | KTRFAC_NAMEI | KTRFAC_GENIO | KTRFAC_PSIG | KTRFAC_CSW |
	    KTRFAC_USER | KTRFAC_STRUCT | KTRFAC_SYSCTL;
	int r = kt(TRACE, KTROP_SET, all, __sys_getpid());
	if (r != 0)
		_exit(r);
	__sys_getpid();
	static char buf[10000];
	int fd = __sys_open("/./a/data", O_RDONLY);
	int n = __sys_read(fd, buf, sizeof(buf));
	struct ustat st;
	__sys_fstat(fd, &st);
	__sys_close(fd);
	unsigned gs = 0;
	size_t len = sizeof(gs);
	sysctl_name("kern.ktrace.genio_size", &gs, &len, NULL, 0);
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_SIGINFO;
	__sys_sigaction(SIGUSR1, &sa, NULL);
	__sys_kill(__sys_getpid(), SIGUSR1);
	sleep_ms(20);
	static char big[KTR_USER_MAXLEN + 1];
	memset(big, 'u', sizeof(big));
	int u_max = __sys_utrace(big, KTR_USER_MAXLEN) == 0 ? 0 : errno;
	int u_over = __sys_utrace(big, KTR_USER_MAXLEN + 1) == 0 ? 0 : errno;
	int clear = kt(NULL, KTROP_CLEAR, all, __sys_getpid());
	ut("after-clear");
	say("kt read: %d", n);
	say("kt genio_size: %u", gs);
	say("kt utrace max: %d", u_max);
	say("kt utrace over: %d", u_over);
	say("kt clear: %d", clear);
	_exit(0);
}

// Inheritance: with the bit the child is traced, without it not.
static void inherit(uint32_t flag, const char *parent_tag, const char *child_tag)
{
	if (kt(TRACE, KTROP_SET, KTRFAC_USER | flag, __sys_getpid()) != 0)
		_exit(1);
	ut(parent_tag);
	int c = __sys_fork();
	if (c == 0) {
		ut(child_tag);
		_exit(0);
	}
	wait_child(c);
	_exit(0);
}

// Commands from a pipe: 'k' and 'g' write user records, 'q' ends; each
// acknowledged with a byte.
static void responder(int cmd, int ack)
{
	char c;
	while (__sys_read(cmd, &c, 1) == 1) {
		if (c == 'k')
			ut("clearfile-kept");
		else if (c == 'g')
			ut("clearfile-gone");
		__sys_write(ack, &c, 1);
		if (c == 'q')
			break;
	}
	_exit(0);
}

// As uid 1002, the image's set-user-id program (owner 1001): traced by
// the caller itself (tracing ends at the exec) or by root (it goes on).
static int setid_child(int by_root)
{
	int go[2], out[2];
	pipe_fds(go);
	pipe_fds(out);
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_dup2(out[1], 3);
		if (__sys_setuid(1002) != 0)
			_exit(99);
		char c;
		if (by_root)
			__sys_read(go[0], &c, 1);
		else if (kt(TRACE_SETID, KTROP_SET, KTRFAC_USER | KTRFAC_SYSCALL, __sys_getpid()) != 0)
			_exit(98);
		ut(by_root ? "setid-root" : "setid-user");
		char *argv[] = {"euid", NULL}, *envp[] = {NULL};
		__sys_execve("/./a/euid", argv, envp);
		_exit(100 + errno);
	}
	__sys_close(out[1]);
	if (by_root) {
		say("kt setid root: %d", kt(TRACE_SETID, KTROP_SET, KTRFAC_USER | KTRFAC_SYSCALL, pid));
		__sys_write(go[1], "g", 1);
	}
	char ids[8];
	while (__sys_read(out[0], ids, sizeof(ids)) > 0) {
	}
	__sys_close(out[0]);
	__sys_close(go[0]);
	__sys_close(go[1]);
	return wait_child(pid) >> 8;
}

static void command(int fd, int ack, char c)
{
	__sys_write(fd, &c, 1);
	__sys_read(ack, &c, 1);
}

int main(void)
{
	__sys_dup2(__sys_open("/dev/console", O_WRONLY), 3);
	// Not a regular file (before the image covers /dev).
	int devnull = kt("/dev/null", KTROP_SET, KTRFAC_USER, 0);
	say("ktracerun: start");
	say("kt device: %d", devnull);
	for (int i = 0; i < 6000; i++) {
		int fd = __sys_open("/./a/ready", 0);
		if (fd >= 0) {
			__sys_close(fd);
			break;
		}
		sleep_ms(20);
	}

	// Refusals before anything is traced.
	say("kt nofacs: %d", kt(TRACE, KTROP_SET, 0, 0));
	say("kt directory: %d", kt("/./a", KTROP_SET, KTRFAC_USER, 0));
	say("kt missing: %d", kt("/./a/none", KTROP_SET, KTRFAC_USER, 0));
	say("kt symlink: %d", kt("/./a/link", KTROP_SET, KTRFAC_USER, 0));
	say("kt nopid: %d", kt(TRACE, KTROP_SET, KTRFAC_USER, 99999));
	say("kt nogroup: %d", kt(TRACE, KTROP_SET, KTRFAC_USER, -99999));

	int pid = __sys_fork();
	if (pid == 0)
		records();
	say("kt records pid: %d", pid);
	say("kt records exit: %d", wait_child(pid) >> 8);

	if ((pid = __sys_fork()) == 0)
		inherit(KTRFAC_INHERIT, "inherit-parent", "inherit-child");
	wait_child(pid);
	if ((pid = __sys_fork()) == 0)
		inherit(0, "noinherit-parent", "noinherit-child");
	wait_child(pid);

	// Descendants: a child and its child, traced from here at once.
	int go[2], ready[2];
	pipe_fds(go);
	pipe_fds(ready);
	if ((pid = __sys_fork()) == 0) {
		char c;
		int g = __sys_fork();
		if (g == 0) {
			__sys_write(ready[1], "r", 1);
			__sys_read(go[0], &c, 1);
			ut("descend-grandchild");
			_exit(0);
		}
		__sys_read(go[0], &c, 1);
		ut("descend-child");
		wait_child(g);
		_exit(0);
	}
	char c;
	__sys_read(ready[0], &c, 1);
	say("kt descend: %d", kt(TRACE, KTROP_SET | KTRFLAG_DESCEND, KTRFAC_USER, pid));
	__sys_write(go[1], "gg", 2);
	wait_child(pid);

	// A process group: a leader and its member, traced by the group's id.
	pipe_fds(go);
	pipe_fds(ready);
	if ((pid = __sys_fork()) == 0) {
		__sys_setpgid(0, 0);
		int g = __sys_fork();
		if (g == 0) {
			__sys_write(ready[1], "r", 1);
			__sys_read(go[0], &c, 1);
			ut("group-member");
			_exit(0);
		}
		__sys_read(go[0], &c, 1);
		ut("group-leader");
		wait_child(g);
		_exit(0);
	}
	__sys_read(ready[0], &c, 1);
	say("kt group: %d", kt(TRACE, KTROP_SET, KTRFAC_USER, -pid));
	__sys_write(go[1], "gg", 2);
	wait_child(pid);

	// Permission: a root-traced process and an ordinary user.
	int cmd[2], ack[2];
	pipe_fds(cmd);
	pipe_fds(ack);
	int target = __sys_fork();
	if (target == 0)
		responder(cmd[0], ack[1]);
	say("kt shared: %d", kt(TRACE_SHARED, KTROP_SET, KTRFAC_USER, target));
	if ((pid = __sys_fork()) == 0) {
		if (__sys_setuid(1001) != 0)
			_exit(99);
		say("kt user set: %d", kt(TRACE_SHARED, KTROP_SET, KTRFAC_USER, target));
		say("kt user clear: %d", kt(NULL, KTROP_CLEAR, KTRFAC_USER, target));
		say("kt user clearfile: %d", kt(TRACE_SHARED, KTROP_CLEARFILE, 0, 0));
		_exit(0);
	}
	wait_child(pid);
	command(cmd[1], ack[0], 'k');
	say("kt root clearfile: %d", kt(TRACE_SHARED, KTROP_CLEARFILE, 0, 0));
	command(cmd[1], ack[0], 'g');
	command(cmd[1], ack[0], 'q');
	wait_child(target);

	// A set-id exec ends tracing an ordinary user set.
	say("kt setid user exit: %d", setid_child(0));
	say("kt setid root exit: %d", setid_child(1));

	// An empty pool drops records; the next one says so.
	if ((pid = __sys_fork()) == 0) {
		kt(TRACE, KTROP_SET, KTRFAC_USER, __sys_getpid());
		int old = pool_set(0);
		int d1 = ut("dropped-1"), d2 = ut("dropped-2");
		int zero = pool_set(100);
		ut("after-drop");
		say("kt pool old: %d", old);
		say("kt pool drops: %d %d", d1, d2);
		say("kt pool zero: %d", zero);
		_exit(0);
	}
	wait_child(pid);

	// A full file system: the failed write ends tracing.
	if ((pid = __sys_fork()) == 0) {
		kt(TRACE_FULL, KTROP_SET, KTRFAC_USER, __sys_getpid());
		ut("full-before");
		int fd = __sys_open("/./a/fill", O_WRONLY | O_CREAT, 0644);
		static char chunk[65536];
		memset(chunk, 'f', sizeof(chunk));
		for (int size = (int)sizeof(chunk); size >= 1; size /= 4)
			while (__sys_write(fd, chunk, (size_t)size) == size) {
			}
		__sys_close(fd);
		// More than the trace file's last block has room for.
		static char lost[KTR_USER_MAXLEN];
		memset(lost, '.', sizeof(lost));
		memcpy(lost, "full-lost", 9);
		for (int i = 0; i < 20; i++)
			__sys_utrace(lost, sizeof(lost));
		__sys_unlink("/./a/fill");
		ut("full-after");
		_exit(0);
	}
	wait_child(pid);

	say("ktracerun: done");
	for (;;)
		sleep_ms(1000);
}
