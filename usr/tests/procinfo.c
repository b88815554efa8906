// The process table and a process's details as a program reads them: each
// selection node of kern.proc and its per-thread variant by its number,
// with the processes it must and must not give (this program, root with
// no terminal, and a child in its own session on ttyq5 as uid 1000, gid
// 55); the wrong counts of name components; the arguments (written back),
// environment, auxiliary vector, ABI name, path, groups, map and kernel
// stacks; and what the unprivileged child may read of its root parent.
// Process 1 is a system process, whose vectors are not read: it runs the
// checks in a program of its own with arguments and an environment.
// "procinfo: ok" at the end.
#include "checks.h"

#include <string.h>

#include "kinfo_proc.h"
#include "kinfo_vmentry.h"

#define FILE_SYSCTL_CONST(name, value) enum { name##_ = (value) };
#include "filesysctl.def"
#undef FILE_SYSCTL_CONST
#define TTY_IOCTL(name, value) static const uint32_t name = (value);
#include "tty.def"
#undef TTY_IOCTL

int __sys___sysctl(const int *name, unsigned namelen, void *old, size_t *oldlenp, const void *new, size_t newlen);
int __sys_setsid(void);
int __sys_setuid(int uid);
int __sys_setgid(int gid);
int __sys_thr_self(int32_t *id);
int __sys_execve(const char *path, char *const *argv, char *const *envp);

// Room for the most a vector gives (133,120 bytes).
static uint8_t buf[136 * 1024];

// The numbers of a node by its name; their count, or -1.
static int node_mib(const char *name, int *mib, int room)
{
	int q[2] = {0, 3};
	size_t len = (size_t)room * sizeof(int);
	if (__sys___sysctl(q, 2, mib, &len, name, strlen(name)) != 0)
		return -1;
	return (int)(len / sizeof(int));
}

// A kern.proc node with ncomps name components into buf (or a size query
// with out null): 0 or the error, the bytes in *len.
static int proc_node(const char *node, const int *comps, int ncomps, void *out, size_t *len, const void *new,
	size_t newlen)
{
	int mib[16];
	int n = node_mib(node, mib, 12);
	if (n < 0)
		return errno;
	for (int i = 0; i < ncomps; i++)
		mib[n++] = comps[i];
	if (out != NULL && *len == 0)
		*len = sizeof(buf);
	return __sys___sysctl(mib, (unsigned)n, out, len, new, newlen) == 0 ? 0 : errno;
}

static int read_node(const char *node, int comp, size_t *len)
{
	*len = sizeof(buf);
	return proc_node(node, &comp, 1, buf, len, NULL, 0);
}

static struct kinfo_proc record_of(int pid)
{
	struct kinfo_proc kp;
	size_t len;
	memset(&kp, 0, sizeof(kp));
	if (read_node("kern.proc.pid", pid, &len) == 0 && len == sizeof(kp))
		memcpy(&kp, buf, sizeof(kp));
	return kp;
}

static struct kinfo_proc self, kid;

// What a selection keys on, read off a record.
static int key_of(const struct kinfo_proc *kp, int what)
{
	switch (what) {
	case KERN_PROC_PGRP: return kp->ki_pgid;
	case KERN_PROC_SESSION: return kp->ki_sid;
	case KERN_PROC_TTY: return (int)kp->ki_tdev;
	case KERN_PROC_UID: return (int)kp->ki_uid;
	case KERN_PROC_RUID: return (int)kp->ki_ruid;
	case KERN_PROC_RGID: return (int)kp->ki_rgid;
	case KERN_PROC_GID: return (int)kp->ki_groups[0];
	}
	return 0;
}

static void selections(void)
{
	struct {
		const char *node;
		int number, key, ncomps;
		int has_self, has_kid;
	} cases[] = {
		{"pid", KERN_PROC_PID, kid.ki_pid, 1, 0, 1},
		{"pgrp", KERN_PROC_PGRP, self.ki_pgid, 1, 1, 0},
		{"pgrp", KERN_PROC_PGRP, kid.ki_pgid, 1, 0, 1},
		{"sid", KERN_PROC_SESSION, kid.ki_sid, 1, 0, 1},
		{"tty", KERN_PROC_TTY, (int)kid.ki_tdev, 1, 0, 1},
		{"uid", KERN_PROC_UID, 1000, 1, 0, 1},
		{"uid", KERN_PROC_UID, 0, 1, 1, 0},
		{"ruid", KERN_PROC_RUID, 1000, 1, 0, 1},
		{"rgid", KERN_PROC_RGID, 55, 1, 0, 1},
		{"gid", KERN_PROC_GID, 55, 1, 0, 1},
		{"gid", KERN_PROC_GID, (int)self.ki_groups[0], 1, 1, 0},
		{"proc", KERN_PROC_PROC, 0, 0, 1, 1},
		{"proc", KERN_PROC_PROC, 12345, 1, 1, 1},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		for (int td = 0; td < 2; td++) {
			char name[32];
			strcpy(name, "kern.proc.");
			strcat(name, cases[i].node);
			if (td)
				strcat(name, "_td");
			int mib[12];
			int n = node_mib(name, mib, 12);
			int number = cases[i].number + (td ? KERN_PROC_INC_THREAD : 0);
			size_t len = 0;
			int error = proc_node(name, &cases[i].key, cases[i].ncomps, buf, &len, NULL, 0);
			int whole = error == 0 && len % sizeof(struct kinfo_proc) == 0, matched = 1;
			int selves = 0, kids = 0;
			for (size_t at = 0; whole && at < len; at += sizeof(struct kinfo_proc)) {
				struct kinfo_proc kp;
				memcpy(&kp, buf + at, sizeof(kp));
				whole &= kp.ki_structsize == KINFO_PROC_SIZE;
				if (cases[i].number != KERN_PROC_PID && cases[i].number != KERN_PROC_PROC)
					matched &= key_of(&kp, cases[i].number) == cases[i].key;
				selves += kp.ki_pid == self.ki_pid;
				kids += kp.ki_pid == kid.ki_pid;
			}
			int ok = n == 3 && mib[1] == KERN_PROC_ && mib[2] == number && whole && matched &&
				selves == cases[i].has_self && kids == cases[i].has_kid;
			if (!ok)
				say("%s %d: error %d, %d bytes, number %d, %d of us, %d of the child", name, cases[i].key,
					error, (int)len, n == 3 ? mib[2] : -1, selves, kids);
			check(ok, name);
		}

	// The whole table, one record a thread, and a size query's room for
	// five more.
	size_t want = 0, got = 0;
	int error = proc_node("kern.proc.all", NULL, 0, NULL, &want, NULL, 0);
	int error2 = proc_node("kern.proc.all", NULL, 0, buf, &got, NULL, 0);
	check(error == 0 && error2 == 0 && got % KINFO_PROC_SIZE == 0 && want >= got + 5 * KINFO_PROC_SIZE &&
		(want - got) % KINFO_PROC_SIZE == 0, "kern.proc.all and its size");

	int two[2] = {1, 2};
	struct {
		const char *node;
		int ncomps, error;
	} counts[] = {
		{"kern.proc.pid", 0, EINVAL}, {"kern.proc.pid", 2, EINVAL}, {"kern.proc.uid_td", 0, EINVAL},
		{"kern.proc.proc", 2, EINVAL}, {"kern.proc.sv_name", 0, EINVAL},
		// The whole table is a leaf: the tree itself refuses a component.
		{"kern.proc.all", 1, ENOTDIR},
	};
	int counts_ok = 1;
	for (unsigned i = 0; i < sizeof(counts) / sizeof(counts[0]); i++) {
		size_t len = 0;
		int e = proc_node(counts[i].node, two, counts[i].ncomps, buf, &len, NULL, 0);
		if (e != counts[i].error) {
			say("%s with %d components: %d", counts[i].node, counts[i].ncomps, e);
			counts_ok = 0;
		}
	}
	check(counts_ok, "a wrong count of name components: EINVAL");
	size_t len;
	check(read_node("kern.proc.pid", 99999, &len) == ESRCH && read_node("kern.proc.vmmap", 99999, &len) == ESRCH,
		"no such process: ESRCH");
}

// The strings of a vector, NUL after each, as the node should give them.
static size_t joined(char **v, char *out)
{
	size_t n = 0;
	for (int i = 0; v[i] != NULL; i++) {
		size_t l = strlen(v[i]) + 1;
		memcpy(out + n, v[i], l);
		n += l;
	}
	return n;
}

static char expect[8192];

static void details(char **argv, char **envp)
{
	int me = __sys_getpid();
	size_t len, n = joined(argv, expect);
	check(read_node("kern.proc.args", me, &len) == 0 && len == n && memcmp(buf, expect, n) == 0,
		"kern.proc.args: the program's arguments");
	static const char renamed[] = "procinfo\0renamed";
	size_t out = sizeof(buf);
	check(proc_node("kern.proc.args", &me, 1, buf, &out, renamed, sizeof(renamed)) == 0 &&
		read_node("kern.proc.args", me, &len) == 0 && len == sizeof(renamed) &&
		memcmp(buf, renamed, sizeof(renamed)) == 0, "its own arguments written and read back");
	static char big[300];
	memset(big, 'x', sizeof(big));
	out = sizeof(buf);
	check(proc_node("kern.proc.args", &me, 1, buf, &out, big, sizeof(big)) == ENOMEM,
		"arguments above the cache limit: ENOMEM");
	check(read_node("kern.proc.args", 0, &len) == 0 && len == 0 && read_node("kern.proc.auxv", 1, &len) == 0 &&
		len == 0, "a system process's arguments and vector: none");

	n = joined(envp, expect);
	check(read_node("kern.proc.env", me, &len) == 0 && len == n && memcmp(buf, expect, n) == 0,
		"kern.proc.env: the program's environment");
	check(read_node("kern.proc.env", 0, &len) == EPERM, "a kernel process's environment: EPERM");

	int aux_ok = read_node("kern.proc.auxv", me, &len) == 0 && len >= 8 && len % 8 == 0;
	for (size_t at = 0; aux_ok && at < len; at += 8) {
		uint32_t type;
		memcpy(&type, buf + at, 4);
		aux_ok = (type == AT_NULL) == (at + 8 == len);
	}
	if (!aux_ok)
		say("auxv: %d bytes, error %d", (int)len, read_node("kern.proc.auxv", me, &len));
	check(aux_ok, "kern.proc.auxv: entries up to AT_NULL");

	check(read_node("kern.proc.sv_name", me, &len) == 0 && len > 1 && buf[len - 1] == '\0' &&
		strlen((char *)buf) == len - 1, "kern.proc.sv_name: the ABI's name");
	static const char path[] = "/usr/tests/procinfo";
	check(read_node("kern.proc.pathname", -1, &len) == 0 && len == sizeof(path) && strcmp((char *)buf, path) == 0,
		"kern.proc.pathname -1: the program's path");
	check(read_node("kern.proc.pathname", me, &len) == 0 && strcmp((char *)buf, path) == 0,
		"kern.proc.pathname by pid");
	check(read_node("kern.proc.groups", -1, &len) == 0 && len >= 4 && len % 4 == 0,
		"kern.proc.groups -1: the caller's groups");
	uint32_t g0 = 0;
	check(read_node("kern.proc.groups", kid.ki_pid, &len) == 0 && len >= 4 && (memcpy(&g0, buf, 4), g0 == 55),
		"the child's groups: 55 first");

	// The map: whole records, the text from the program's file, the stack
	// private and writable.
	int map_ok = read_node("kern.proc.vmmap", me, &len) == 0 && len > 0, text = 0, stack = 0;
	uint64_t code = (uint32_t)(uintptr_t)&details, data = (uint32_t)(uintptr_t)&len;
	for (size_t at = 0; map_ok && at < len;) {
		struct vmmap_entry_record *e = (struct vmmap_entry_record *)(buf + at);
		size_t sz = e->kve_structsize, pl = strlen(e->kve_path);
		map_ok = sz == ((KINFO_VMENTRY_FIXED + pl + 1 + 7) & ~(size_t)7) && at + sz <= len;
		if (map_ok && e->kve_start <= code && code < e->kve_end)
			text = e->kve_type == KVME_TYPE_VNODE && strcmp(e->kve_path, path) == 0 &&
				(e->kve_protection & (KVME_PROT_READ | KVME_PROT_EXEC)) == (KVME_PROT_READ | KVME_PROT_EXEC) &&
				e->kve_fileid != 0;
		if (map_ok && e->kve_start <= data && data < e->kve_end)
			stack = e->kve_type != KVME_TYPE_VNODE && (e->kve_protection & KVME_PROT_WRITE) &&
				e->kve_resident > 0 && sz == KINFO_VMENTRY_FIXED + 8;
		at += sz;
	}
	check(map_ok && text && stack, "kern.proc.vmmap: the text from its file, the stack its own");

	int32_t tid = 0;
	__sys_thr_self(&tid);
	struct kstack_record kk;
	check(read_node("kern.proc.kstack", me, &len) == 0 && len == sizeof(kk) &&
		(memcpy(&kk, buf, sizeof(kk)), kk.kkst_tid == tid && kk.kkst_state == KKST_STATE_RUNNING),
		"kern.proc.kstack: its own thread running");
	check(read_node("kern.proc.kstack", kid.ki_pid, &len) == 0 && len == sizeof(kk) &&
		(memcpy(&kk, buf, sizeof(kk)), kk.kkst_tid == kid.ki_tid && kk.kkst_state == KKST_STATE_STACKOK &&
			kk.kkst_trace[0] != '\0' && memchr(kk.kkst_trace, '\0', sizeof(kk.kkst_trace)) != NULL),
		"the sleeping child's stack captured");
}

enum { PAGE = 4096 };

// The vectors as the process's strings record locates them: records of
// its own made up in its memory, the genuine one put back after.
static void vectors(void *argv, void *envp)
{
	volatile uint32_t *ps = (volatile uint32_t *)PS_STRINGS;
	uint32_t saved[4];
	for (int i = 0; i < 4; i++)
		saved[i] = ps[i];
	int layout = saved[0] == (uint32_t)(uintptr_t)argv && saved[2] == (uint32_t)(uintptr_t)envp;
	check(layout, "the strings record locates argv and envp");
	uint32_t *v = __sys_mmap(NULL, 64 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	char *pg = __sys_mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (!layout || v == MAP_FAILED || pg == MAP_FAILED || __sys_munmap(pg + PAGE, PAGE) != 0) {
		check(0, "room for the vectors");
		return;
	}
	int me = __sys_getpid();
	size_t len;
	// No environment: the auxiliary vector just past its null word.
	v[0] = 0;
	for (int i = 0; i < 255; i++) {
		v[1 + 2 * i] = AT_PAGESZ;
		v[2 + 2 * i] = PAGE;
	}
	v[511] = AT_NULL;
	v[512] = 0;
	ps[2] = (uint32_t)(uintptr_t)v;
	ps[3] = 0;
	check(read_node("kern.proc.auxv", me, &len) == 0 && len == 2048, "255 entries and AT_NULL: 2,048 bytes");
	v[511] = AT_PAGESZ;
	check(read_node("kern.proc.auxv", me, &len) == ENOEXEC, "256 entries without AT_NULL: ENOEXEC");
	ps[2] = (uint32_t)(uintptr_t)v + 2;
	check(read_node("kern.proc.auxv", me, &len) == ENOEXEC, "an unaligned vector: ENOEXEC");
	ps[2] = (uint32_t)(uintptr_t)v;
	ps[3] = 65537;
	check(read_node("kern.proc.env", me, &len) == ENOEXEC, "65,537 strings: ENOEXEC");

	// A string that ends just before an unmapped page, then one that
	// cannot be read.
	memcpy(pg + PAGE - 5, "tail", 5);
	v[0] = (uint32_t)(uintptr_t)(pg + PAGE - 5);
	v[1] = (uint32_t)(uintptr_t)(pg + PAGE);
	v[2] = 0;
	ps[3] = 1;
	check(read_node("kern.proc.env", me, &len) == 0 && len == 5 && memcmp(buf, "tail", 5) == 0,
		"a string before an unmapped page, read byte by byte");
	ps[3] = 2;
	check(read_node("kern.proc.env", me, &len) == EFAULT, "an unreadable string: EFAULT");

	// Two strings of 100,000 bytes: the second cut at 133,120 bytes in all.
	char *s1 = (char *)v + PAGE, *s2 = s1 + 100001;
	memset(s1, 'a', 100000);
	s1[100000] = '\0';
	memset(s2, 'b', 100000);
	s2[100000] = '\0';
	v[0] = (uint32_t)(uintptr_t)s1;
	v[1] = (uint32_t)(uintptr_t)s2;
	check(read_node("kern.proc.env", me, &len) == 0 && len == 133120 && buf[100000] == '\0' &&
		buf[100001] == 'b' && buf[len - 1] == 'b', "strings cut at 133,120 bytes");
	for (int i = 0; i < 4; i++)
		ps[i] = saved[i];
	__sys_munmap(v, 64 * PAGE);
	__sys_munmap(pg, PAGE);
}

// The child: its own session on ttyq5, then uid 1000 and gid 55; what it
// may read of process 1; then asleep on the pipe until told to go.
static void child(int ready, int go)
{
	int parent = __sys_getppid();
	int master = __sys_open("/dev/ptyq5", O_RDWR);
	int slave = __sys_open("/dev/ttyq5", O_RDWR);
	check(__sys_setsid() > 0 && master >= 0 && slave >= 0 && __sys_ioctl(slave, TIOCSCTTY, NULL) == 0,
		"the child's session on ttyq5");
	check(__sys_setgid(55) == 0 && __sys_setuid(1000) == 0, "the child runs as 1000, 55");
	size_t len;
	check(read_node("kern.proc.pid", parent, &len) == 0 && len == sizeof(struct kinfo_proc) &&
		read_node("kern.proc.args", parent, &len) == 0 && len > 0 &&
		read_node("kern.proc.auxv", parent, &len) == 0 && len > 0, "an ordinary user sees root's process");
	check(read_node("kern.proc.env", parent, &len) == EPERM && read_node("kern.proc.vmmap", parent, &len) == EPERM &&
		read_node("kern.proc.kstack", parent, &len) == EPERM, "but may not read its environment, map or stacks");
	static const char a[] = "x";
	len = sizeof(buf);
	check(proc_node("kern.proc.args", &parent, 1, buf, &len, a, sizeof(a)) == EPERM,
		"nor set its arguments: EPERM");
	int me = __sys_getpid();
	len = sizeof(buf);
	check(proc_node("kern.proc.args", &me, 1, buf, &len, a, sizeof(a)) == 0, "but may set its own");
	char c = 'r';
	__sys_write(ready, &c, 1);
	__sys_read(go, &c, 1);
	_exit(failures == 0 ? 0 : 1);
}

int main(int argc, char **argv, char **envp)
{
	if (__sys_getpid() == 1) {
		char *args[] = {"procinfo", "checks", NULL};
		char *env[] = {"PROCINFO=1", "HOME=/", NULL};
		int pid = __sys_fork();
		if (pid == 0) {
			__sys_execve("/usr/tests/procinfo", args, env);
			_exit(127);
		}
		int status = -1;
		check(pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the checking program's status");
		return checks_done("procinfo");
	}
	int ready[2], go[2];
	if (checked_pipe(ready) != 0 || checked_pipe(go) != 0)
		return checks_done("procinfo");
	int pid = __sys_fork();
	if (pid == 0)
		child(ready[1], go[0]);
	char c = 0;
	check(pid > 0 && __sys_read(ready[0], &c, 1) == 1 && c == 'r', "the child is ready");
	self = record_of(__sys_getpid());
	kid = record_of(pid);
	check(self.ki_pid == __sys_getpid() && kid.ki_pid == pid && kid.ki_uid == 1000 && kid.ki_rgid == 55 &&
		kid.ki_sid == pid && kid.ki_tdev != KI_NODEV && (kid.ki_kiflag & (KI_CTTY | KI_SLEADER)) ==
		(KI_CTTY | KI_SLEADER) && self.ki_tdev == KI_NODEV && kid.ki_ppid == self.ki_pid,
		"the records of both");
	// The child's one thread is asleep by now: the pipe's read waits.
	sleep_ms(20);
	selections();
	details(argv, envp);
	vectors(argv, envp);
	__sys_write(go[1], &c, 1);
	int status = -1;
	check(__sys_wait4(pid, &status, 0, NULL) == pid && status == 0, "the child's checks held");
	return checks_done("procinfo checks");
}
