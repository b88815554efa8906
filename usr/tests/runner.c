// The test runner, run as process 1 (init_path=/usr/tests/runner): forks,
// executes and waits for each checking program of the image in turn,
// prints "runner: NAME: status 0xS ok" (or "FAILED") with its wait status,
// then "N passed, N failed", and halts when all passed (reboots, which the
// kernel's exit status tells apart, when one did not). The timing programs
// and the other tests' fixtures are not among them.
#include "sys.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

// A wait status: the exit code above the signal's byte.
#define EXITED(code) ((code) << 8)

static const struct {
	const char *name;
	int status;
} programs[] = {
	{"hello", EXITED(0)},
	// Before the others, whose devices may add events to its queue.
	{"devctl", EXITED(0)},
	{"segv", SIGSEGV},
	{"textstore", SIGSEGV},
	{"undef", SIGILL},
	{"signals", EXITED(0)},
	{"traps", EXITED(0)},
	{"sysarch", EXITED(0)},
	{"stack", EXITED(0)},
	{"share", EXITED(0)},
	{"vmfault", EXITED(0)},
	{"mmap", EXITED(0)},
	{"cow", EXITED(0)},
	{"tlb", EXITED(0)},
	{"kuack", EXITED(0)},
	{"stackgrow", EXITED(0)},
	{"sysvipc", EXITED(0)},
	{"kqueue", EXITED(0)},
	{"rfmem", EXITED(0)},
	{"dynamic", EXITED(0)},
	{"execsig", EXITED(0)},
	{"sigpipe", EXITED(0)},
	{"sigrules", EXITED(0)},
	{"sigframe", EXITED(0)},
	{"sigstop", EXITED(0)},
	{"sighandlers", EXITED(0)},
	{"sigwaits", EXITED(0)},
	{"threads", EXITED(0)},
	{"tracing", EXITED(0)},
	{"upcalls", EXITED(0)},
	{"umtx", EXITED(0)},
	{"unaligned", EXITED(0)},
	{"stepping", EXITED(0)},
	{"rebootuser", EXITED(0)},
	{"klogread", EXITED(0)},
	{"sessions", EXITED(0)},
	{"syscalls", EXITED(0)},
	{"vfork", EXITED(0)},
	{"cpulimit", EXITED(0)},
	{"itimers", EXITED(0)},
	{"procdebug", EXITED(0)},
	{"ptywait", EXITED(0)},
	{"ttyjobs", EXITED(0)},
	{"trapsig", EXITED(0)},
	{"waits", EXITED(0)},
	{"forklimits", EXITED(0)},
	{"creds", EXITED(0)},
	{"posixsched", EXITED(0)},
	{"limits", EXITED(0)},
	{"memdevs", EXITED(0)},
	{"ptys", EXITED(0)},
	{"ttylines", EXITED(0)},
	{"kld", EXITED(0)},
	// The file calls: each makes the root writable and works in a
	// directory of its own under /tmp.
	{"vfsstat", EXITED(0)},
	{"vnfiles", EXITED(0)},
	{"lookups", EXITED(0)},
	{"sockcalls", EXITED(0)},
	{"sendfile", EXITED(0)},
	{"sockmsgs", EXITED(0)},
	{"mounts", EXITED(0)},
	{"setuid", EXITED(0)},
};

int main(void)
{
	int passed = 0, failed = 0;
	for (size_t i = 0; i < sizeof(programs) / sizeof(programs[0]); i++) {
		char path[64] = "/usr/tests/";
		size_t n = 11;
		for (const char *s = programs[i].name; *s != '\0' && n < sizeof(path) - 1; s++)
			path[n++] = *s;
		path[n] = '\0';
		char *argv[] = {path, NULL}, *envp[] = {NULL};
		int pid = __sys_fork();
		if (pid == 0) {
			__sys_execve(path, argv, envp);
			_exit(127);
		}
		int status = -1;
		if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid)
			status = -1;
		int ok = status == programs[i].status;
		say("runner: %s: status 0x%x %s", programs[i].name, (unsigned)status, ok ? "ok" : "FAILED");
		if (ok)
			passed++;
		else
			failed++;
	}
	say("%d passed, %d failed", passed, failed);
	__sys_reboot(failed == 0 ? RB_HALT : RB_AUTOBOOT);
	return 1;
}
