// File associations, identities and the policy engine as the association
// loader and the programs it marks see them, run as process 1: the
// "fileassoc" device's commands on files under /tmp, then execs of copies
// of this program carrying a provider id without an origin id (refused),
// both ids without a role (not enforced), and both with a role, a
// capability and a stack limit (enforced: its limit applied, the
// capability's privilege granted to a user, another refused).
// "policyeng: ok" at the end.
#include <string.h>

#include "files.h"
#include "fileassoc.h"
#include "sockets.h"
#include "origin_event.h"


#define DIR "/tmp/pe"
#define SELF "/usr/tests/policyeng"

int __sys_getgid(void);
int __sys_getegid(void);
int __sys_getgroups(int n, uint32_t *list);
int __sys_tqvksys(int cmd, const void *arg);

static uint8_t filebuf[256 * 1024];
static int argv0_marked;
static int dev = -1;

static int copy_self(const char *to)
{
	int fd = __sys_open(SELF, O_RDONLY);
	if (fd < 0)
		return -1;
	int total = 0, n;
	while ((n = __sys_read(fd, filebuf + total, sizeof(filebuf) - (size_t)total)) > 0)
		total += n;
	__sys_close(fd);
	fd = __sys_open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0)
		return -1;
	int ok = __sys_write(fd, filebuf, (size_t)total) == total && __sys_fchmod(fd, 0755) == 0;
	__sys_close(fd);
	return ok ? 0 : -1;
}

static struct fileassoc_request req;

static int assoc(unsigned long cmd, const char *path, const char *name, const void *v, uint32_t len)
{
	memset(&req, 0, sizeof(req));
	strcpy(req.path, path);
	strcpy(req.name, name);
	req.length = len;
	if (v != NULL)
		memcpy(req.value, v, len < sizeof(req.value) ? len : sizeof(req.value));
	return __sys_ioctl(dev, cmd, &req) == 0 ? 0 : errno;
}

static int table(const char *path)
{
	static struct fileassoc_table_request t;
	t.size = 32;
	strcpy(t.path, path);
	return __sys_ioctl(dev, FAIOC_TABLE_ADD, &t) == 0 ? 0 : errno;
}

// Runs path with argument arg as uid (0: as root) in a child: its exit
// status, or 100 + the exec's errno.
static int run(const char *path, const char *arg, int uid)
{
	int pid = __sys_fork();
	if (pid == 0) {
		static const uint32_t groups[] = {100};
		if (uid != 0 && (__sys_setgroups(1, groups) != 0 || __sys_setgid(100) != 0 || __sys_setuid(uid) != 0))
			_exit(99);
		char *argv[] = {(char *)path, (char *)arg, NULL};
		char *envp[] = {NULL};
		__sys_execve(path, argv, envp);
		_exit(100 + errno);
	}
	int status = -1;
	if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
		return -1;
	return (status >> 8) & 0xff;
}

// ---- Values in the engine's and the identities' formats.

static const uint8_t provider[2] = {0x01, 0x00}, origin[4] = {0x78, 0x56, 0x34, 0x12};

// The capability "bind-low-ports" without limits.
static int capability_value(uint8_t *b)
{
	static const char name[] = "bind-low-ports";
	int n = (int)strlen(name);
	b[0] = 0, b[1] = 0, b[2] = (uint8_t)n;
	memcpy(b + 3, name, (size_t)n);
	memset(b + 3 + n, 0, 3);
	return 3 + n + 3;
}

// "/process/memory" with the limit "stack-size": variable <= 8388608.
static int resource_value(uint8_t *b)
{
	static const char path[] = "/process/memory", limit[] = "stack-size";
	int n = (int)strlen(path), k = (int)strlen(limit);
	int at = 0;
	b[at++] = 0, b[at++] = 0;   // limit list, below
	b[at++] = 0, b[at++] = 0;   // no permissions
	b[at++] = (uint8_t)n;
	memcpy(b + at, path, (size_t)n);
	at += n;
	memset(b + at, 0, 5);
	at += 5;
	int list = at;
	b[0] = (uint8_t)list, b[1] = (uint8_t)(list >> 8);
	int expr = 4 + k + 4;   // after the entry and the end entry
	b[at++] = (uint8_t)expr, b[at++] = 0, b[at++] = 2, b[at++] = (uint8_t)k;
	memcpy(b + at, limit, (size_t)k);
	at += k;
	memset(b + at, 0, 4);
	at += 4;
	static const uint8_t e[] = {7, 253, 2, 0x00, 0x00, 0x80, 0x00, 0, 0, 0, 0};
	memcpy(b + at, e, sizeof(e));
	return at + (int)sizeof(e);
}

// The text of one of the process's own procfs files: its length, or -errno.
static int proc_text(const char *name, char *buf, int size)
{
	char path[64] = "/proc/curproc/";
	strcat(path, name);
	int fd = __sys_open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = __sys_read(fd, buf, (size_t)size - 1);
	int e = errno;
	__sys_close(fd);
	if (n < 0)
		return -e;
	buf[n] = '\0';
	return n;
}

// ---- The enforced program's own checks (run as a user).

static int enforced_checks(void)
{
	int bad = 0;
	uint64_t rl[2] = {0, 0};
	if (__sys_getrlimit(RLIMIT_STACK, rl) != 0 || rl[0] != 8388608 || rl[1] != 8388608)
		bad |= 1;
	int s = __sys_socket(AF_INET, SOCK_DGRAM, 0);
	uint8_t sin[16] = {16, AF_INET, 0, 80};
	if (s < 0 || __sys_bind(s, sin, sizeof(sin)) != 0)
		bad |= 2;
	__sys_close(s);
	int r = __sys_socket(AF_INET, SOCK_RAW, 255);
	if (r >= 0 || errno != EPERM)
		bad |= 4;
	if (r >= 0)
		__sys_close(r);
	char text[80];
	if (proc_text("provider-id", text, sizeof(text)) < 0 || strcmp(text, "0x1\n") != 0)
		bad |= 16;
	if (proc_text("origin-id", text, sizeof(text)) < 0 || strcmp(text, "0x12345678\n") != 0)
		bad |= 32;
	if (proc_text("provider-prefix", text, sizeof(text)) != -ENOENT)
		bad |= 64;
	return bad;
}

// A copy whose provider id has its top bit set: the provider's user id
// (or want), groups 39 and 73.
static int runas_checks(uint32_t want)
{
	uint32_t groups[4] = {0};
	int n = __sys_getgroups(4, groups);
	int bad = 0;
	if ((uint32_t)__sys_getuid() != want || (uint32_t)__sys_geteuid() != want)
		bad |= 1;
	if (__sys_getgid() != 39 || __sys_getegid() != 39 || n != 2 || groups[0] != 39 || groups[1] != 73)
		bad |= 2;
	return bad;
}

// A user's plain copy: no privilege to bind the low port.
static int plain_checks(void)
{
	int s = __sys_socket(AF_INET, SOCK_DGRAM, 0);
	uint8_t sin[16] = {16, AF_INET, 0, 81};
	int refused = s >= 0 && __sys_bind(s, sin, sizeof(sin)) != 0 && errno == EACCES;
	__sys_close(s);
	char text[80];
	// Marks stay once set: only a process never marked lacks the files.
	int absent = proc_text("provider-id", text, sizeof(text)) == -ENOENT ||
	    (argv0_marked && strcmp(text, "0x1\n") == 0);
	return (refused ? 0 : 8) | (absent ? 0 : 16);
}

// ---- Origin events.

static int post(uint32_t data, uint32_t events)
{
	struct origin_event e = {data, events};
	return __sys_tqvksys(ORIGIN_EVENT_TQVK_CMD, &e) == 0 ? 0 : errno;
}

static int pipe_to_child[2], pipe_to_parent[2];
// The marked program's ends of the two pipes, above any the loader holds.
#define ORIGIN_FROM_PARENT 20
#define ORIGIN_TO_PARENT 21

static void pipe_pair(int *fd)
{
	long long r = __sys_pipe();
	fd[0] = (int)r;
	fd[1] = (int)(r >> 32);
}

static void tell(int fd) { (void)__sys_write(fd, "x", 1); }
static int hear(int fd)
{
	char c;
	return __sys_read(fd, &c, 1) == 1 ? 0 : -1;
}

// The marked program's side: posts one event it is watched for and one it
// is not, ignores a SIGHUP it sends itself (signal 1 = event bit 0x1 if
// the notes were taken for each other), waits; then posts with data whose
// top bit reads as a process exit, and a record with bits above 0x3f.
static int origin_poster(void)
{
	static struct sys_sigaction ign = {(void (*)(int, void *, void *))SIG_IGN, 0, {0, 0, 0, 0}};
	if (__sys_sigaction(SIGHUP, &ign, NULL) != 0 || __sys_kill(__sys_getpid(), SIGHUP) != 0)
		return 1;
	if (post(0x1000, 0x2) != 0 || post(0x2000, 0x4) != 0)
		return 2;
	tell(ORIGIN_TO_PARENT);
	if (hear(ORIGIN_FROM_PARENT) != 0)
		return 3;
	if (post(0x80000000u, 0x1) != 0 || post(0, 0x40) != EINVAL)
		return 4;
	tell(ORIGIN_TO_PARENT);
	if (hear(ORIGIN_FROM_PARENT) != 0)
		return 5;
	return 0;
}

static int wait_events(int kq, struct kevent *ev, int n, int ms)
{
	int32_t ts[2] = {ms / 1000, (ms % 1000) * 1000000};
	return __sys_kevent(kq, NULL, 0, ev, n, ts);
}

// Finds the event of filter f among n; NULL when absent.
static struct kevent *event_of(struct kevent *ev, int n, int16_t f)
{
	for (int i = 0; i < n; i++)
		if (ev[i].filter == f)
			return &ev[i];
	return NULL;
}

// The watcher's side: a child is watched with the origin filter
// (events 0x3) and the process filter on one queue before it execs the
// origin-marked copy.
static void origin_checks(void)
{
	pipe_pair(pipe_to_child);
	pipe_pair(pipe_to_parent);
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_dup2(pipe_to_child[0], ORIGIN_FROM_PARENT);
		__sys_dup2(pipe_to_parent[1], ORIGIN_TO_PARENT);
		if (hear(ORIGIN_FROM_PARENT) != 0)
			_exit(98);
		char *argv[] = {(char *)DIR "/norole", (char *)"origin", NULL};
		char *envp[] = {NULL};
		__sys_execve(DIR "/norole", argv, envp);
		_exit(100 + errno);
	}
	int kq = __sys_kqueue();
	struct kevent ch[2] = {{(uint32_t)pid, EVFILT_ORIGIN, EV_ADD, 0x3, 0, 0},
		{(uint32_t)pid, EVFILT_PROC, EV_ADD, NOTE_EXEC | NOTE_EXIT, 0, 0}};
	struct kevent nobody = {99999, EVFILT_ORIGIN, EV_ADD, 0x3, 0, 0};
	check(kq >= 0 && __sys_kevent(kq, ch, 2, NULL, 0, NULL) == 0, "origin and process filters on one child");
	check(__sys_kevent(kq, &nobody, 1, NULL, 0, NULL) == -1 && errno == ESRCH, "no such process: ESRCH");
	tell(pipe_to_child[1]);
	struct kevent ev[4];
	int n = hear(pipe_to_parent[0]) == 0 ? wait_events(kq, ev, 4, 2000) : -1;
	struct kevent *o = event_of(ev, n, EVFILT_ORIGIN), *p = event_of(ev, n, EVFILT_PROC);
	check(n == 2 && o != NULL && o->fflags == 0x2 && o->data == 0x1000 && (o->flags & EV_CLEAR),
	    "origin: bits 0x2 with data 0x1000 seen; 0x4 and the signal not");
	check(p != NULL && p->fflags == NOTE_EXEC, "process: the exec alone");
	tell(pipe_to_child[1]);
	n = hear(pipe_to_parent[0]) == 0 ? wait_events(kq, ev, 4, 2000) : -1;
	o = event_of(ev, n, EVFILT_ORIGIN);
	check(n == 1 && o != NULL && o->fflags == 0x1 && (uint32_t)o->data == 0x80000000u,
	    "data with the top bit: an origin event, no exit; bits 0x40: EINVAL");
	tell(pipe_to_child[1]);
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the marked poster");
	n = wait_events(kq, ev, 4, 2000);
	p = event_of(ev, n, EVFILT_PROC);
	o = event_of(ev, n, EVFILT_ORIGIN);
	check(p != NULL && (p->fflags & NOTE_EXIT) && (o == NULL || (o->flags & EV_EOF)),
	    "its exit: the process filter's; the origin note ends");
	__sys_close(kq);
	for (int i = 0; i < 2; i++) {
		__sys_close(pipe_to_child[i]);
		__sys_close(pipe_to_parent[i]);
	}
}

static void loader(void)
{
	if (fresh_dir(DIR) != 0)
		return;
	static char fstype[] = "fstype", procfs[] = "procfs", fspath[] = "fspath", procdir[] = "/proc";
	struct iovec_u iov[] = {{fstype, sizeof(fstype)}, {procfs, sizeof(procfs)}, {fspath, sizeof(fspath)},
		{procdir, sizeof(procdir)}};
	check((__sys_mkdir("/proc", 0555) == 0 || errno == EEXIST) && __sys_nmount(iov, 4, 0) == 0, "procfs on /proc");
	check(copy_self(DIR "/plain") == 0 && copy_self(DIR "/noorigin") == 0 && copy_self(DIR "/norole") == 0 &&
		  copy_self(DIR "/enforced") == 0,
	    "the copies");
	dev = __sys_open("/dev/fileassoc", O_RDWR);
	check(dev >= 0, "the device");
	check(assoc(FAIOC_ADD, DIR "/plain", "role", "r", 1) == ENOTDIR, "a mount without a table: ENOTDIR");
	check(table(DIR "/plain") == 0 && table(DIR "/norole") == EEXIST, "the table of the mount, once");
	check(assoc(FAIOC_ADD, DIR "/plain", "nosuch", "r", 1) == ENOATTR, "a name not registered: ENOATTR");
	check(assoc(FAIOC_ADD, DIR "/plain", "namespace", "n1", 2) == 0 &&
		  assoc(FAIOC_ADD, DIR "/plain", "namespace", "n2", 2) == EEXIST,
	    "a second add: EEXIST");
	check(assoc(FAIOC_REPLACE, DIR "/plain", "namespace", "n33", 3) == 0 &&
		  assoc(FAIOC_GET, DIR "/plain", "namespace", NULL, 0) == 0 && req.length == 3 &&
		  memcmp(req.value, "n33", 3) == 0,
	    "a replace, read back");
	check(assoc(FAIOC_ADD, DIR "/plain", "namespace", NULL, 0) == 0 &&
		  assoc(FAIOC_GET, DIR "/plain", "namespace", NULL, 0) == ENOENT,
	    "length 0 removes the value");
	check(assoc(FAIOC_ADD, DIR "/plain", "provider-id", "abc", 3) == EINVAL &&
		  assoc(FAIOC_ADD, DIR "/plain", "origin-id", "ab", 2) == EINVAL,
	    "identities of the wrong length: EINVAL");
	check(assoc(FAIOC_ADD, DIR "/plain", "namespace", "x", 2049) == EINVAL, "a value above 2048 bytes: EINVAL");
	check(assoc(0x8d0453ffu, DIR "/plain", "namespace", "x", 1) == ENODEV, "a command not served: ENODEV");
	uint8_t bad_caps[8] = {2, 0, 1, 'x', 0, 0, 0, 0};
	check(assoc(FAIOC_ADD, DIR "/plain", "capability", bad_caps, sizeof(bad_caps)) == EINVAL,
	    "a capability whose limits lie in its own record: EINVAL");

	check(assoc(FAIOC_ADD, DIR "/noorigin", "dev-id", provider, 2) == 0, "a provider id by its alias");
	check(run(DIR "/noorigin", "plain", 0) == 100 + EPERM, "a provider without an origin: EPERM at exec");
	check(assoc(FAIOC_ADD, DIR "/norole", "provider-id", provider, 2) == 0 &&
		  assoc(FAIOC_ADD, DIR "/norole", "origin-id", origin, 4) == 0,
	    "both ids");
	check(run(DIR "/norole", "plain", 1001) == 0, "both ids without a role: runs, not enforced");
	check(run(DIR "/norole", "chain", 0) == 0, "marked, then a plain exec: still marked, its id ENOENT");
	origin_checks();

	static uint8_t v[512];
	int n;
	check(assoc(FAIOC_ADD, DIR "/enforced", "provider-id", provider, 2) == 0 &&
		  assoc(FAIOC_ADD, DIR "/enforced", "origin-id", origin, 4) == 0 &&
		  assoc(FAIOC_ADD, DIR "/enforced", "role", "r", 1) == 0 &&
		  (n = capability_value(v), assoc(FAIOC_ADD, DIR "/enforced", "capability", v, (uint32_t)n)) == 0 &&
		  (n = resource_value(v), assoc(FAIOC_ADD, DIR "/enforced", "resource", v, (uint32_t)n)) == 0,
	    "the role, the capability and the resource");
	check(run(DIR "/enforced", "enforced", 1001) == 0,
	    "enforced: stack limit 8388608, the low port bound, no raw socket, its ids in procfs");
	check(run(DIR "/plain", "plain", 1001) == 0, "a plain copy: the low port refused");
	check(assoc(FAIOC_DELETE, DIR "/enforced", "role", NULL, 0) == 0 &&
		  assoc(FAIOC_GET, DIR "/enforced", "provider-id", NULL, 0) == ENOENT,
	    "delete removes all the file's values");
	check(run(DIR "/enforced", "plain", 1001) == 0, "and its program runs unenforced");

	// Run as non-root: provider 0x8001 registered with uid 65001.
	static const uint8_t top[2] = {0x01, 0x80}, top2[2] = {0x02, 0x80};
	uint32_t reg = 0x8001, uid = 65001, bad_uid = 65064, got = 0;
	size_t len = sizeof(got);
	check(sysctl_name("security.talvo.provider.register", NULL, NULL, &reg, sizeof(reg)) == 0 &&
		  sysctl_name("security.talvo.provider.register", NULL, NULL, &reg, sizeof(reg)) == -1 && errno == EEXIST,
	    "provider 0x8001 registered, once");
	check(sysctl_name("security.talvo.provider.8001.uid", &got, &len, NULL, 0) == 0 && got == 39,
	    "its uid starts at 39");
	check(sysctl_name("security.talvo.provider.8001.uid", NULL, NULL, &bad_uid, sizeof(bad_uid)) == -1 &&
		  errno == EINVAL &&
		  sysctl_name("security.talvo.provider.8001.uid", NULL, NULL, &uid, sizeof(uid)) == 0,
	    "a uid above 65063: EINVAL; 65001 taken");
	check(copy_self(DIR "/runas") == 0 && copy_self(DIR "/runas2") == 0 &&
		  assoc(FAIOC_ADD, DIR "/runas", "provider-id", top, 2) == 0 &&
		  assoc(FAIOC_ADD, DIR "/runas", "origin-id", origin, 4) == 0 &&
		  assoc(FAIOC_ADD, DIR "/runas2", "provider-id", top2, 2) == 0 &&
		  assoc(FAIOC_ADD, DIR "/runas2", "origin-id", origin, 4) == 0,
	    "the run-as copies");
	check(run(DIR "/runas", "runas", 0) == 0, "provider 0x8001: runs as 65001, groups 39 and 73");
	check(run(DIR "/runas2", "runas-default", 0) == 0, "provider 0x8002 not registered: runs as 39");
	check(run(DIR "/norole", "root", 0) == 0, "provider 0x0001: the ids stay");
}

int main(int argc, char **argv)
{
	if (argc > 1 && strcmp(argv[1], "enforced") == 0)
		return enforced_checks();
	if (argc > 1 && strcmp(argv[1], "chain") == 0) {
		char *args[] = {(char *)DIR "/plain", (char *)"stillmarked", NULL};
		char *envp[] = {NULL};
		__sys_execve(DIR "/plain", args, envp);
		return 2;
	}
	if (argc > 1 && strcmp(argv[1], "stillmarked") == 0) {
		char text[16];
		return proc_text("provider-id", text, sizeof(text)) == -ENOENT ? 0 : 1;
	}
	if (argc > 1 && strcmp(argv[1], "origin") == 0)
		return origin_poster();
	if (argc > 1 && strcmp(argv[1], "runas") == 0)
		return runas_checks(65001);
	if (argc > 1 && strcmp(argv[1], "runas-default") == 0)
		return runas_checks(39);
	if (argc > 1 && strcmp(argv[1], "root") == 0)
		return __sys_getuid() == 0 && __sys_geteuid() == 0 ? 0 : 1;
	if (argc > 1 && strcmp(argv[1], "plain") == 0) {
		argv0_marked = strcmp(argv[0], DIR "/norole") == 0;
		return plain_checks();
	}
	loader();
	return checks_done("policyeng");
}
