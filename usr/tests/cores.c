// Core files on a UFS image a test mounts at / (reached through "/."):
// waits for /./m/ready, then runs children that end on SIGSEGV or SIGABRT
// under different settings and checks the core bit of each status and the
// file each leaves in /./c. "cores: done" ends it; the test reads the
// cores off the image after the halt: /./c/cores.core.0 plain,
// /./c/cores.core.0.gz compressed, /./c/sugid.core owned by 7:8.
#include <string.h>

#include "sys.h"
#include "checks.h"
#include "files.h"

static void wait_ready(void)
{
	for (int i = 0; i < 6000; i++) {
		int fd = __sys_open("/./m/ready", O_RDONLY);
		if (fd >= 0) {
			__sys_close(fd);
			return;
		}
		sleep_ms(20);
	}
}

static void set_int(const char *name, int v) { sysctl_name(name, 0, 0, &v, sizeof(v)); }
static void set_str(const char *name, const char *v) { sysctl_name(name, 0, 0, v, strlen(v) + 1); }

static int exists(const char *path)
{
	struct ustat st;
	return __sys_lstat(path, &st) == 0;
}

enum { HOW_SEGV, HOW_ABORT, HOW_NOLIMIT, HOW_SETUID };

// A child that ends on its signal; its wait status, its pid in *pidp.
static int run_child(int how, int *pidp)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (how == HOW_NOLIMIT) {
			int64_t rl[2] = {0, INT64_MAX};
			__sys_setrlimit(4, rl);
		}
		if (how == HOW_SETUID) {
			uint32_t groups[1] = {100};
			__sys_setgroups(1, groups);
			__sys_setgid(100);
			__sys_setuid(100);
		}
		if (how == HOW_ABORT)
			__sys_kill(__sys_getpid(), 6);
		*(volatile int *)0 = 1;
		_exit(0);
	}
	int status = 0;
	__sys_wait4(pid, &status, 0, 0);
	if (pidp != 0)
		*pidp = pid;
	return status;
}

// "/./c/cores-PID-0-%.x"
static void token_name(char *out, int pid)
{
	char digits[12];
	int n = 0;
	do {
		digits[n++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid > 0);
	strcpy(out, "/./c/cores-");
	char *q = out + strlen(out);
	while (n > 0)
		*q++ = digits[--n];
	strcpy(q, "-0-%.x");
}

static int core_bit(int status) { return (status & 0x80) != 0; }

int main(void)
{
	say("cores: start");    // opens the console before the test's mount covers /dev
	wait_ready();
	__sys_mkdir("/./c", 0777);
	__sys_chmod("/./c", 0777);
	__sys_mkdir("/./ro", 0555);
	__sys_chmod("/./ro", 0555);

	// A plain core at the numbered name, then the next index.
	set_int("kern.compress_user_cores", 0);
	set_str("kern.corefile", "/./c/%N.core.%I");
	int st = run_child(HOW_SEGV, 0);
	check((st & 0x7f) == 11 && core_bit(st) && exists("/./c/cores.core.0"), "SIGSEGV: core at cores.core.0");
	st = run_child(HOW_ABORT, 0);
	check((st & 0x7f) == 6 && core_bit(st) && exists("/./c/cores.core.1"), "SIGABRT: core at cores.core.1");

	// debug.ncores 2: both names exist, the last one is replaced.
	set_int("debug.ncores", 2);
	st = run_child(HOW_SEGV, 0);
	check(core_bit(st) && !exists("/./c/cores.core.2"), "all indices used: the last replaced");
	set_int("debug.ncores", 11);
	int n = 0;
	size_t len = sizeof(n);
	sysctl_name("debug.ncores", &n, &len, 0, 0);
	check(n == 10, "debug.ncores 11 stores 10");
	set_int("debug.ncores", -3);
	sysctl_name("debug.ncores", &n, &len, 0, 0);
	check(n == 0, "debug.ncores -3 stores 0");
	set_int("debug.ncores", 5);

	// The tokens.
	set_str("kern.corefile", "/./c/%N-%P-%U-%%.x");
	int pid = 0;
	st = run_child(HOW_SEGV, &pid);
	char want[64];
	token_name(want, pid);
	check(core_bit(st) && exists(want), "tokens %N %P %U %%");

	// A symbolic link at the name is removed, never followed.
	__sys_symlink("/./c/target", "/./c/link.core");
	set_str("kern.corefile", "/./c/link.core");
	st = run_child(HOW_SEGV, 0);
	struct ustat ls;
	check(core_bit(st) && __sys_lstat("/./c/link.core", &ls) == 0 && (ls.st_mode & 0170000) == 0100000 &&
		!exists("/./c/target"), "a symbolic link at the name: replaced by the core");

	// No core.
	struct {
		const char *what, *name, *sysctl;
		int value, how;
	} none[] = {
		{"RLIMIT_CORE 0: no core", "/./c/nolimit.core", 0, 0, HOW_NOLIMIT},
		{"kern.coredump 0: no core", "/./c/off.core", "kern.coredump", 0, HOW_SEGV},
		{"set-id with kern.sugid_coredump 0: no core", "/./c/sugidoff.core", "kern.sugid_coredump", 0, HOW_SETUID},
		{"a directory at the name: no core", "/./c/dir.core", 0, 0, HOW_SEGV},
		{"a directory not writable: no core", "/./ro/ro.core", 0, 0, HOW_SETUID},
	};
	__sys_mkdir("/./c/dir.core", 0755);
	for (unsigned i = 0; i < sizeof(none) / sizeof(none[0]); i++) {
		set_str("kern.corefile", none[i].name);
		if (none[i].sysctl != 0)
			set_int(none[i].sysctl, none[i].value);
		st = run_child(none[i].how, 0);
		struct ustat ds;
		int made = i == 3 ? !(__sys_lstat(none[i].name, &ds) == 0 && (ds.st_mode & 0170000) == 0040000)
				  : exists(none[i].name);
		check(!core_bit(st) && (st & 0x7f) != 0 && !made, none[i].what);
		if (none[i].sysctl != 0)
			set_int(none[i].sysctl, 1);
	}
	// A name past 1023 characters once expanded.
	char longname[1024];
	memcpy(longname, "/./c/", 5);
	memset(longname + 5, 'a', 995);
	strcpy(longname + 1000, "%N%N%N%N%N");
	set_str("kern.corefile", longname);
	set_int("kern.compress_user_cores", 1);
	st = run_child(HOW_SEGV, 0);
	check(!core_bit(st) && (st & 0x7f) == 11, "a name too long: no core");

	// Set-id: the core owned by the configured ids.
	set_int("kern.compress_user_cores", 0);
	set_int("kern.sugid_core_uid", 7);
	set_int("kern.sugid_core_gid", 8);
	set_str("kern.corefile", "/./c/sugid.core");
	st = run_child(HOW_SETUID, 0);
	struct ustat ss;
	check(core_bit(st) && __sys_stat("/./c/sugid.core", &ss) == 0 && ss.st_uid == 7 && ss.st_gid == 8,
	    "set-id: core owned by kern.sugid_core_uid and _gid");

	// Compressed, the default template.
	set_int("kern.compress_user_cores", 1);
	set_str("kern.corefile", "/./c/%N.core.%I");
	__sys_unlink("/./c/cores.core.0");
	__sys_unlink("/./c/cores.core.1");
	st = run_child(HOW_SEGV, 0);
	check(core_bit(st) && exists("/./c/cores.core.0.gz"), "compressed: cores.core.0.gz");
	set_int("kern.compress_user_cores", 0);
	st = run_child(HOW_SEGV, 0);
	check(core_bit(st) && exists("/./c/cores.core.0"), "plain again: cores.core.0");
	checks_done("cores");
	say("cores: done");
	// The test halts the system; process 1 stays till then.
	for (;;)
		sleep_ms(1000);
}
