// The process file system mounted on /proc: its own process's files and
// another's, as the superuser and as another user; the directory's
// records and the names it finds; the control file's commands and
// signals; the stop-event ioctls of "mem" and its reads of another
// process's memory; an exited process's open file. A line a check,
// "procfs: ok" at the end.
#include "files.h"
#include <stdio.h>
#include <stdlib.h>

#define PROCFS_IOCTL(name, value) static const uint32_t name = (value);
#define PROCFS_CONST(name, value) enum { name = (value) };
#include "procfs.def"
#undef PROCFS_IOCTL
#undef PROCFS_CONST

int __sys_readlink(const char *path, char *buf, size_t len);
int __sys_getdirentries(int fd, char *buf, unsigned count, long *basep);

static int errno_of(int r) { return r >= 0 ? 0 : errno; }

// The whole of a file into buf (len bytes at most, NUL-terminated); its
// length or -errno.
static int slurp(const char *path, char *buf, int len)
{
	int fd = __sys_open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = __sys_read(fd, buf, (size_t)len - 1);
	int e = errno;
	__sys_close(fd);
	if (n < 0)
		return -e;
	buf[n] = '\0';
	return n;
}

// text written to path in one call: 0 or the error (of the open or the
// write).
static int put(const char *path, const char *text)
{
	int fd = __sys_open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	int r = __sys_write(fd, text, strlen(text));
	int e = errno;
	__sys_close(fd);
	return r == (int)strlen(text) ? 0 : e;
}

static int mount_procfs(void)
{
	static char fstype[] = "fstype", procfs[] = "procfs", fspath[] = "fspath", dir[] = "/proc";
	struct iovec_u iov[] = {{fstype, sizeof(fstype)}, {procfs, sizeof(procfs)}, {fspath, sizeof(fspath)},
		{dir, sizeof(dir)}};
	return __sys_nmount(iov, 4, 0) == 0 ? 0 : errno;
}

// A child that waits until its pipe closes (or is killed), as uid when it
// is not 0; marker written to its copy of the global first. Its pid; the
// parent keeps the pipe's writer in *wfd.
static volatile uint32_t marker = 0x11111111;
static int sleeper(int uid, int *wfd)
{
	int go[2], rd[2];
	if (pipe_fds(go) != 0 || pipe_fds(rd) != 0)
		return -1;
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_close(go[1]);
		__sys_close(rd[0]);
		if (uid != 0) {
			static const uint32_t groups[] = {100};
			if (__sys_setgroups(1, groups) != 0 || __sys_setgid(100) != 0 || __sys_setuid(uid) != 0)
				_exit(2);
		}
		marker = 0x5a5a1234;
		char c = 'r';
		__sys_write(rd[1], &c, 1);
		while (__sys_read(go[0], &c, 1) > 0)
			;
		_exit(0);
	}
	__sys_close(go[0]);
	__sys_close(rd[1]);
	char c;
	__sys_read(rd[0], &c, 1);
	__sys_close(rd[0]);
	*wfd = go[1];
	return pid;
}

static int reap(int pid)
{
	int status = -1;
	return __sys_wait4(pid, &status, 0, NULL) == pid ? status : -1;
}

// The names and file numbers of a directory's records, in order.
struct rec {
	uint32_t ino;
	uint16_t reclen;
	uint8_t type, namlen;
	char name[24];
};

static int read_dir(const char *path, struct rec *recs, int max)
{
	int fd = __sys_open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	static char buf[4096];
	long base = 0;
	int n = 0, got;
	while (n < max && (got = __sys_getdirentries(fd, buf, sizeof(buf), &base)) > 0)
		for (int off = 0; off + 32 <= got && n < max; off += 32)
			memcpy(&recs[n++], buf + off, sizeof(struct rec));
	__sys_close(fd);
	return n;
}

static int pid_self, root_pid;
static char path[64];

static const char *pp(int pid, const char *name)
{
	snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
	return path;
}

// Files of a process by another user, and its own: run by the program
// executed again as that user ("procfs user PID", PID the superuser's
// process). The console is not that user's to open: its lines go to
// descriptor 3, which its parent passes on; its exit status says whether
// its checks held.
static void ucheck(int ok, const char *what)
{
	char line[160];
	int n = snprintf(line, sizeof(line), "%s: %s\n", what, ok ? "ok" : "FAILED");
	__sys_write(3, line, (size_t)n);
	if (!ok)
		failures++;
}

static int as_other_user(void)
{
	int me = __sys_getpid();
	char buf[512];
	ucheck(slurp(pp(me, "status"), buf, sizeof(buf)) > 0, "user: its own status reads");
	ucheck(put(pp(me, "ctl"), "bogus") == EOPNOTSUPP, "user: its own ctl opens for writing, refuses a bogus text");
	struct ustat st;
	ucheck(__sys_stat(pp(me, "ctl"), &st) == 0 && st.st_uid == 1000 && (st.st_mode & 07777) == 0200,
		"user: its own ctl is its, mode 0200");
	ucheck(slurp(pp(root_pid, "status"), buf, sizeof(buf)) > 0, "user: the superuser's status reads");
	struct {
		const char *name;
		int err;
		const char *what;
	} refused[] = {
		{"ctl", EACCES, "user: the superuser's ctl: EACCES"},
		{"mem", ENOENT, "user: the superuser's mem is not there"},
		{"note", ENOENT, "user: the superuser's note is not there"},
		{"regs", ENOENT, "user: the superuser's regs are not there"},
		{"map", ENOENT, "user: the superuser's map is not there"},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		ucheck(put(pp(root_pid, refused[i].name), "kill") == refused[i].err, refused[i].what);
	return failures == 0 ? 0 : 1;
}

// Just after setuid the process is marked set-id: the files whose modes
// follow the process have mode 0, its directory keeps 0555, the plain text
// files 0444. Then the program again, which clears the mark.
static void setid_then_exec(void)
{
	int me = __sys_getpid();
	struct ustat st;
	int ok = __sys_stat(pp(me, ""), &st) == 0 && (st.st_mode & 07777) == 0555;
	const char *zero[] = {"ctl", "mem", "note", "regs"};
	for (unsigned i = 0; i < sizeof(zero) / sizeof(zero[0]); i++)
		ok &= __sys_stat(pp(me, zero[i]), &st) == 0 && (st.st_mode & 07777) == 0;
	ok &= __sys_stat(pp(me, "status"), &st) == 0 && (st.st_mode & 07777) == 0444;
	check(ok, "user: set-id, ctl, mem, note and regs have mode 0, its directory 0555");
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", root_pid);
	char *argv[] = {"procfs", "user", pid, NULL}, *envp[] = {NULL};
	int fd[2];
	if (failures != 0 || pipe_fds(fd) != 0)
		_exit(1);
	int child = __sys_fork();
	if (child == 0) {
		__sys_dup2(fd[1], 3);
		__sys_execve("/usr/tests/procfs", argv, envp);
		_exit(100 + errno);
	}
	__sys_close(fd[1]);
	static char lines[4096];
	int len = 0, n;
	while (len < (int)sizeof(lines) - 1 && (n = __sys_read(fd[0], lines + len, sizeof(lines) - 1 - (size_t)len)) > 0)
		len += n;
	lines[len] = '\0';
	for (char *l = lines, *nl; (nl = strchr(l, '\n')) != NULL; l = nl + 1) {
		*nl = '\0';
		say("%s", l);
	}
	_exit(reap(child) == 0 ? 0 : 1);
}

// A child running the program again with argv ("procfs wait ..."): it
// says it runs on descriptor 4 and waits until descriptor 3 closes. Its
// pid; the parent keeps the writer of 3 in *wfd.
static int exec_waiter(char *argv[], int *wfd)
{
	int go[2], rd[2];
	if (pipe_fds(go) != 0 || pipe_fds(rd) != 0)
		return -1;
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_close(go[1]);
		__sys_close(rd[0]);
		__sys_dup2(go[0], 3);
		__sys_dup2(rd[1], 4);
		char *envp[] = {NULL};
		__sys_execve("/usr/tests/procfs", argv, envp);
		_exit(100 + errno);
	}
	__sys_close(go[0]);
	__sys_close(rd[1]);
	char c = 0;
	int r = __sys_read(rd[0], &c, 1);
	__sys_close(rd[0]);
	*wfd = go[1];
	return r == 1 && c == 'r' ? pid : -1;
}

// Another process's arguments: those short enough are saved at exec, the
// others read from its memory; both give the strings with their NULs.
static void cmdline_of_others(void)
{
	static char longarg[301], want[512], got[512];
	memset(longarg, 'x', 300);
	struct {
		char *argv[4];
		const char *what;
	} cases[] = {
		{{"procfs", "wait", "short", NULL}, "cmdline: another's saved strings"},
		{{"procfs", "wait", longarg, NULL}, "cmdline: strings too long to save, from its memory"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		size_t len = 0;
		for (char **a = cases[i].argv; *a != NULL; a++) {
			memcpy(want + len, *a, strlen(*a) + 1);
			len += strlen(*a) + 1;
		}
		int w, pid = exec_waiter(cases[i].argv, &w);
		int n = pid > 0 ? slurp(pp(pid, "cmdline"), got, sizeof(got)) : -1;
		if (pid > 0) {
			__sys_close(w);
			reap(pid);
		}
		check(n == (int)len && memcmp(got, want, len) == 0, cases[i].what);
	}
}

// The fields of a map line (13, space-separated) into f; their count.
static int map_fields(char *line, char *f[13])
{
	int n = 0;
	for (char *t = strtok(line, " "); t != NULL && n < 13; t = strtok(NULL, " "))
		f[n++] = t;
	return n;
}

// The line of buf (a map) whose range holds va, copied into out; 0 when
// none does.
static int map_line_of(const char *buf, unsigned long va, char *out, size_t outlen)
{
	for (const char *l = buf; *l != '\0';) {
		const char *nl = strchr(l, '\n');
		if (nl == NULL)
			return 0;
		char *end;
		unsigned long start = strtoul(l, &end, 16), stop = strtoul(end, NULL, 16);
		if (va >= start && va < stop && (size_t)(nl - l) < outlen) {
			memcpy(out, l, (size_t)(nl - l));
			out[nl - l] = '\0';
			return 1;
		}
		l = nl + 1;
	}
	return 0;
}

// "map": one read from offset 0 gives every line; other offsets end the
// file; a buffer too small for a line is EFBIG.
static void map_reads(void)
{
	static char buf[16384];
	struct {
		long off;
		size_t len;
		int want;   // >0: some lines, 0: end of file, else -errno
		const char *what;
	} cases[] = {
		{0, sizeof(buf) - 1, 1, "map: its lines in one read"},
		{5, sizeof(buf) - 1, 0, "map: at offset 5, end of file"},
		{0, 10, -EFBIG, "map: into 10 bytes: EFBIG"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int fd = __sys_open(pp(pid_self, "map"), O_RDONLY);
		int n = fd < 0 ? -1 : __sys_pread(fd, buf, cases[i].len, 0, cases[i].off);
		int got = n < 0 ? -errno : n > 0;
		__sys_close(fd);
		check(got == cases[i].want && (n <= 0 || buf[n - 1] == '\n'), cases[i].what);
	}
	int fd = __sys_open(pp(pid_self, "map"), O_RDONLY);
	int n = fd < 0 ? -1 : __sys_read(fd, buf, sizeof(buf) - 1);
	__sys_close(fd);
	buf[n > 0 ? n : 0] = '\0';
	// The data written to, and the text running now.
	static volatile uint32_t written;
	written = 1;
	char line[256], *f[13];
	int data = map_line_of(buf, (unsigned long)&written, line, sizeof(line)) && map_fields(line, f) == 13 &&
		strncmp(f[0], "0x", 2) == 0 && f[5][0] == 'r' && f[5][1] == 'w' && atoi(f[2]) >= 1 &&
		atoi(f[3]) >= 1 && strcmp(f[11], "default") == 0 && strcmp(f[12], "-") == 0;
	check(data, "map: the data's line, writable, resident, its own pages");
	int text = map_line_of(buf, (unsigned long)&map_reads, line, sizeof(line)) && map_fields(line, f) == 13 &&
		strcmp(f[5], "r-x") == 0 && strcmp(f[11], "vnode") == 0 && strcmp(f[12], "/usr/tests/procfs") == 0;
	check(text, "map: the text's line, read and execute, the program's file");
}

// A process of its own (process 1 is a system process): its files, the
// directory, the control file, children as the superuser.
static void own_process(void)
{
	pid_self = __sys_getpid();
	char buf[2048], want[64];
	int n = __sys_readlink("/proc/curproc", buf, sizeof(buf));
	snprintf(want, sizeof(want), "%d", pid_self);
	check(n == (int)strlen(want) && memcmp(buf, want, (size_t)n) == 0, "curproc: its own pid");

	n = slurp(pp(pid_self, "status"), buf, sizeof(buf));
	snprintf(want, sizeof(want), "procfs %d 1 ", pid_self);
	check(n > 0 && strncmp(buf, want, strlen(want)) == 0 && buf[n - 1] == '\n', "status: name, pid, parent");
	check(n > 0 && strstr(buf, " 0 0 0,0") != NULL && strstr(buf, " -\n") != NULL,
		"status: the ids, no jail");
	n = slurp(pp(pid_self, "rlimit"), buf, sizeof(buf));
	int lines = 0;
	for (int i = 0; i < n; i++)
		lines += buf[i] == '\n';
	check(n > 0 && lines == 13 && strncmp(buf, "cpu ", 4) == 0 && strstr(buf, "\ntalvo_sq ") != NULL &&
		strstr(buf, " -1") != NULL, "rlimit: 13 lines, -1 for what is infinite");
	n = slurp(pp(pid_self, "etype"), buf, sizeof(buf));
	check(n > 1 && buf[n - 1] == '\n' && strcmp(buf, "Not Available\n") != 0, "etype: the ABI's name");
	n = slurp(pp(pid_self, "cmdline"), buf, sizeof(buf));
	check(n > 0 && buf[n - 1] == '\0', "cmdline: the saved strings with their NULs");
	n = __sys_readlink(pp(pid_self, "file"), buf, sizeof(buf));
	check(n > 0 && (size_t)n >= strlen("procfs") && memcmp(buf + n - 6, "procfs", 6) == 0,
		"file: the executable's path");
	cmdline_of_others();
	map_reads();

	// Requests the framework bounds.
	int fd = __sys_open(pp(pid_self, "status"), O_RDONLY);
	check(__sys_read(fd, buf, 5) == 4, "a read of 5 bytes gives 4");
	check(__sys_pread(fd, buf, 1000, 0, 131000) < 0 && errno == EIO, "past 128 KiB: EIO");
	check(__sys_pread(fd, buf, 0, 0, 0) == 0, "an empty read: nothing");
	__sys_close(fd);
	check(errno_of(__sys_open(pp(pid_self, "status"), O_RDONLY | O_EXLOCK)) == EOPNOTSUPP,
		"an open with a lock: EOPNOTSUPP");

	// Names.
	struct ustat root, st;
	__sys_stat("/proc", &root);
	struct {
		const char *name;
		int err;
	} names[] = {
		{"/proc/100000", ENOENT}, {"/proc/123456", ENOENT}, {"/proc/12a", ENOENT}, {"/proc/pid", ENOENT},
		{"/proc/99999", ENOENT}, {"/proc/curproc/", 0}, {"/proc/0", 0},
	};
	int names_ok = 1;
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		names_ok &= errno_of(__sys_stat(names[i].name, &st)) == names[i].err;
	check(names_ok, "pids past 99999, not decimal, or of no process: ENOENT");
	snprintf(want, sizeof(want), "/proc/00%d", pid_self);
	check(__sys_stat(want, &st) == 0 && (st.st_mode & 0170000) == 0040000, "leading zeros find the pid");
	check(__sys_stat(pp(pid_self, ".."), &st) == 0 && st.st_ino == root.st_ino, "a process's .. is the root");
	check(errno_of(__sys_stat("/proc/..", &st)) == 0, "the root's .. leaves the mount");
	struct {
		int r;
		const char *what;
	} refusals[] = {
		{errno_of(__sys_unlink("/proc/curproc")), "remove"},
		{errno_of(__sys_rename(pp(pid_self, "status"), "/proc/y")), "rename"},
		{errno_of(__sys_chmod(pp(pid_self, "status"), 0600)), "setattr"},
	};
	int refused = 1;
	for (unsigned i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++)
		if (refusals[i].r != EOPNOTSUPP) {
			say("%s: %d", refusals[i].what, refusals[i].r);
			refused = 0;
		}
	check(refused, "remove, rename, setattr: EOPNOTSUPP");
	check(errno_of(__sys_mkdir("/proc/x", 0755)) == ENOENT &&
		errno_of(__sys_open("/proc/z", O_CREAT | O_WRONLY, 0644)) == ENOENT, "a new name is not found");

	// Modes and owners.
	struct {
		const char *name;
		int mode, type;
	} modes[] = {
		{"", 0555, 0040000}, {"status", 0444, 0100000}, {"ctl", 0200, 0100000}, {"mem", 0600, 0100000},
		{"note", 0200, 0100000}, {"file", 0444, 0120000}, {"regs", 0600, 0100000}, {"fpregs", 0600, 0100000},
		{"dbregs", 0600, 0100000},
	};
	int modes_ok = 1;
	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++) {
		int r = __sys_lstat(pp(pid_self, modes[i].name), &st);
		if (r != 0 || (st.st_mode & 07777) != modes[i].mode || (st.st_mode & 0170000) != modes[i].type || st.st_uid != 0) {
			say("%s: %d %d 0%o %d", modes[i].name, r, errno, st.st_mode, st.st_uid);
			modes_ok = 0;
		}
	}
	check(modes_ok, "modes by node, owned by the process's user");

	// The directory's records.
	static struct rec recs[256];
	n = read_dir("/proc", recs, 256);
	int seen_self = 0, seen_curproc = 0, seen_dots = 0;
	for (int i = 0; i < n; i++) {
		snprintf(want, sizeof(want), "%d", pid_self);
		if (strcmp(recs[i].name, want) == 0 && recs[i].type == 4 && recs[i].ino % 100000 == (uint32_t)pid_self)
			seen_self = 1;
		if (strcmp(recs[i].name, "curproc") == 0 && recs[i].type == 10)
			seen_curproc = 1;
		if (strcmp(recs[i].name, "..") == 0 || strcmp(recs[i].name, ".") == 0)
			seen_dots += recs[i].ino == 2;
	}
	check(seen_dots == 2, "the root lists . and .. as number 2");
	check(seen_self && seen_curproc, "its own directory (number x 100000 + pid) and curproc");
	n = read_dir(pp(pid_self, ""), recs, 256);
	int has_note = 0;
	for (int i = 0; i < n; i++)
		has_note |= strcmp(recs[i].name, "note") == 0 && recs[i].ino % 100000 == (uint32_t)pid_self;
	check(has_note, "a process's directory lists its files");
	fd = __sys_open("/proc", O_RDONLY);
	long base = 0;
	check(__sys_getdirentries(fd, buf, 20, &base) < 0 && errno == EINVAL, "readdir into 20 bytes: EINVAL");
	__sys_lseek(fd, 0, 16, 0);
	check(__sys_getdirentries(fd, buf, sizeof(buf), &base) < 0 && errno == EINVAL, "readdir from 16: EINVAL");
	__sys_close(fd);

	// Notes and the control file.
	fd = __sys_open(pp(pid_self, "note"), O_RDWR);
	check(fd >= 0 && __sys_read(fd, buf, 8) < 0 && errno == EBADF, "note: a read is EBADF");
	check(__sys_write(fd, "x", 1) < 0 && errno == EOPNOTSUPP, "note: a write is EOPNOTSUPP");
	__sys_close(fd);
	struct {
		const char *text;
		int err;
	} ctl[] = {{"bogus", EOPNOTSUPP}, {"KILL\n", EOPNOTSUPP}, {"sigkill", EOPNOTSUPP}, {"attach", EINVAL},
		{"run", EBUSY}, {"detach", 0}, {"", EOPNOTSUPP}};
	int ctl_ok = 1;
	for (unsigned i = 0; i < sizeof(ctl) / sizeof(ctl[0]); i++) {
		int e = put(pp(pid_self, "ctl"), ctl[i].text);
		if (e != ctl[i].err) {
			say("ctl \"%s\": %d", ctl[i].text, e);
			ctl_ok = 0;
		}
	}
	check(ctl_ok, "ctl of its own: unknown texts, attach, run, detach");

	int w;
	int child = sleeper(0, &w);
	check(put(pp(child, "ctl"), "attach") == 0, "attach of a child");
	check(put(pp(child, "ctl"), "attach") == EBUSY, "attached again: EBUSY");
	check(put(pp(child, "ctl"), "run") == EBUSY, "run of a traced child that is not stopped: EBUSY");
	check(put(pp(child, "ctl"), "detach") == 0, "detach");
	check(__sys_kill(child, SIGSTOP) == 0 && put(pp(child, "ctl"), "wait") == 0, "wait: it stops");
	check(put(pp(child, "ctl"), "run") == EBUSY, "run of an untraced child: EBUSY");
	check(put(pp(child, "ctl"), "cont") == 0, "cont: a signal by name");
	check(put(pp(child, "ctl"), "kill\n") == 0 && reap(child) == SIGKILL, "kill with a newline: SIGKILL");
	__sys_close(w);

	// Another user's process, as the superuser: its memory, its stop
	// events, a signal.
	child = sleeper(1000, &w);
	fd = __sys_open(pp(child, "mem"), O_RDWR);
	uint32_t word = 0;
	check(fd >= 0 && __sys_pread(fd, &word, 4, 0, (int64_t)(uintptr_t)&marker) == 4 && word == 0x5a5a1234 &&
		marker == 0x11111111, "mem: the other process's copy of a word");
	// The setting commands carry their word as the argument itself.
	uint32_t flags = 99;
	struct {
		uint32_t state, flags, events, why, val;
	} ps;
	check(__sys_ioctl(fd, PROCFS_SETFLAGS, (void *)PROCFS_FLAG_LINGER) == 0 &&
		__sys_ioctl(fd, PROCFS_GETFLAGS, &flags) == 0 && flags == PROCFS_FLAG_LINGER,
		"mem: flags set and read back");
	check(__sys_ioctl(fd, PROCFS_SETSTOPS_VOID, (void *)0x6) == 0 && __sys_ioctl(fd, PROCFS_CLRSTOPS, (void *)0x2) == 0 &&
		__sys_ioctl(fd, PROCFS_STATUS, &ps) == 0 && ps.state == 1 && ps.events == 0x4 && ps.why == 0,
		"mem: stop events set and cleared, the status");
	check(__sys_ioctl(fd, PROCFS_CONT, (void *)129) == 0, "mem: CONT 129 of a process not stopped at an event: 0");
	check(__sys_ioctl(fd, 0x40047099, &flags) < 0 && errno == ENOTTY, "mem: another command: ENOTTY");
	__sys_close(fd);
	fd = __sys_open(pp(child, "mem"), O_RDONLY);
	check(fd >= 0 && __sys_ioctl(fd, PROCFS_GETFLAGS, &flags) == 0 && flags == PROCFS_FLAG_LINGER,
		"mem: lingering flags outlive the last close");
	__sys_close(fd);
	check(__sys_stat(pp(child, "ctl"), &st) == 0 && st.st_uid == 1000, "its files are its user's");

	// Its registers: read at any time, written back only while it is
	// stopped; the floating-point and debug images are zeros.
	uint32_t regs[17], fp[25], db[8];
	memset(fp, 0xff, sizeof(fp));
	fd = __sys_open(pp(child, "regs"), O_RDWR);
	check(fd >= 0 && __sys_read(fd, regs, sizeof(regs)) == 68 && regs[15] != 0 && regs[13] != 0,
		"regs: 68 bytes, its pc and sp");
	check(__sys_pwrite(fd, regs, sizeof(regs), 0, 0) < 0 && errno == EBUSY, "regs of a running process: EBUSY");
	int dfd = __sys_open(pp(child, "dbregs"), O_RDWR), ffd = __sys_open(pp(child, "fpregs"), O_RDONLY);
	memset(db, 0, sizeof(db));
	check(dfd >= 0 && __sys_write(dfd, db, sizeof(db)) == 32, "dbregs of a running process: written");
	int zeros = ffd >= 0 && __sys_read(ffd, fp, sizeof(fp)) == 100;
	for (int i = 0; i < 25; i++)
		zeros &= fp[i] == 0;
	check(zeros, "fpregs: 100 bytes of zeros");
	__sys_close(dfd);
	__sys_close(ffd);
	check(__sys_kill(child, SIGSTOP) == 0 && put(pp(child, "ctl"), "wait") == 0 &&
		__sys_pwrite(fd, regs, sizeof(regs), 0, 0) == 68 && __sys_kill(child, SIGCONT) == 0,
		"regs of a stopped process: written back");
	__sys_close(fd);
	int sfd = __sys_open(pp(child, "status"), O_RDONLY);
	check(put(pp(child, "ctl"), "term") == 0 && reap(child) == SIGTERM, "term: SIGTERM");
	check(sfd >= 0 && __sys_read(sfd, buf, sizeof(buf)) < 0, "a dead process's open file reads no more");
	__sys_close(sfd);
	__sys_close(w);
	check(errno_of(__sys_stat(pp(child, "status"), &st)) == ENOENT, "nor is it found");
}

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "wait") == 0) {
		char c = 'r';
		__sys_write(4, &c, 1);
		while (__sys_read(3, &c, 1) > 0)
			;
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "user") == 0) {
		root_pid = atoi(argv[2]);
		return as_other_user();
	}
	check(root_rw() == 0, "the root read-write");
	check(__sys_mkdir("/proc", 0555) == 0 || errno == EEXIST, "a directory for it");
	check(mount_procfs() == 0, "procfs mounted");
	struct ustatfs sf;
	check(__sys_statfs("/proc", &sf) == 0 && strcmp(sf.f_fstypename, "procfs") == 0 &&
		strcmp(sf.f_mntfromname, "procfs") == 0, "its type and source are procfs");
	struct ustat st;
	struct {
		const char *name;
		int err;
	} sys_nodes[] = {{"status", 0}, {"ctl", 0}, {"file", ENOENT}, {"mem", ENOENT}, {"note", ENOENT}};
	int sys_ok = 1;
	for (unsigned i = 0; i < sizeof(sys_nodes) / sizeof(sys_nodes[0]); i++)
		sys_ok &= errno_of(__sys_lstat(pp(1, sys_nodes[i].name), &st)) == sys_nodes[i].err;
	check(sys_ok, "a system process has no file, mem or note");

	checks_in_child(own_process);

	int w;
	root_pid = sleeper(0, &w);
	check(as_user(1000, setid_then_exec), "another user's checks held");
	check(put(pp(root_pid, "ctl"), "kill") == 0 && reap(root_pid) == SIGKILL, "the superuser's child killed");
	__sys_close(w);
	check(__sys_unmount("/proc", 0) == 0, "unmounted");
	return checks_done("procfs");
}
