// Exec cases as process 1 over a file system a test mounts at / (its names
// are reached through "/.", the mount covering the root process 1 started
// in): waits for /./e/ready, then forks a child a case that executes the
// case's file, and prints "exec NAME: status 0xS" with its wait status (a
// failed execve exits with 100 + errno), then "execrun: done".
#include <string.h>
#include "sys.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);
int __sys_dup2(int from, int to);

static char big[65536];

static void run(const char *name, const char *path, char *const *argv, char *const *envp)
{
	int pid = __sys_fork();
	if (pid == 0) {
		__sys_execve(path, argv, envp);
		_exit(100 + errno);
	}
	int status = -1;
	__sys_wait4(pid, &status, 0, 0);
	say("exec %s: status 0x%x", name, status);
}

int main(void)
{
	// The console for the programs executed (descriptor 3) and for this
	// one's lines, before the test's file system covers /dev.
	__sys_dup2(__sys_open("/dev/console", O_WRONLY), 3);
	say("execrun: start");
	// The test mounts the image after boot.
	for (int i = 0; i < 6000; i++) {
		int fd = __sys_open("/./e/ready", 0);
		if (fd >= 0) {
			__sys_close(fd);
			break;
		}
		int32_t ts[2] = {0, 20000000};
		__sys_nanosleep(ts, 0);
	}
	char *noenv[] = {0};
	char *env[] = {"ONE=1", "TWO=2", 0};
	char *plain[] = {"showargs", "a", "b c", 0};
	run("elf", "/./e/showargs", plain, env);
	run("mode-0644", "/./e/plain", plain, noenv);
	run("directory", "/./e", plain, noenv);
	run("missing", "/./e/none", plain, noenv);
	run("bad-header", "/./e/badhdr", plain, noenv);
	run("interp-1025", "/./e/interp1025", plain, noenv);
	run("phdr-127", "/./e/phdr127", plain, noenv);
	run("truncated", "/./e/truncated", plain, noenv);
	run("setuid", "/./e/suid", plain, noenv);
	char *sargv[] = {"script", "x", 0};
	run("script", "/./e/script", sargv, noenv);
	run("blanks", "/./e/blanks", sargv, noenv);
	run("script-script", "/./e/script2", sargv, noenv);
	char *dargv[] = {"dynamic", 0};
	run("interp", "/./e/dynamic", dargv, noenv);
	run("interp-missing", "/./e/interp-missing", dargv, noenv);
	run("interp-script", "/./e/interp-script", dargv, noenv);
	run("interp-exec", "/./e/interp-exec", dargv, noenv);
	// Strings of exactly 65,536 bytes with their NULs, then one more:
	// "/./e/showargs" and the long argument, the environment's two.
	size_t fixed = strlen("/./e/showargs") + 1 + strlen(env[0]) + 1 + strlen(env[1]) + 1;
	size_t n = 65536 - fixed - 1;
	memset(big, 'x', n);
	big[n] = 0;
	char *bargv[] = {"/./e/showargs", big, 0};
	run("args-65536", "/./e/showargs", bargv, env);
	big[n] = 'x';
	big[n + 1] = 0;
	run("args-65537", "/./e/showargs", bargv, env);
	// Names and lines that run to the first page's end.
	run("interp-page-end", "/./e/interp-page-end", dargv, noenv);
	run("line-page", "/./e/line-page", sargv, noenv);
	run("line-long", "/./e/line-long", sargv, noenv);
	run("line-nonl", "/./e/line-nonl", sargv, noenv);
	run("name-page", "/./e/name-page", sargv, noenv);
	// Two that stay, with argument strings of 244 and 245 bytes (and the
	// environment's 12).
	for (size_t len = 244; len <= 245; len++) {
		size_t fill = len - (strlen("/./e/showargs") + 1) - (strlen("hold") + 1) - 1;
		memset(big, 'y', fill);
		big[fill] = 0;
		char *hargv[] = {"/./e/showargs", "hold", big, 0};
		if (__sys_fork() == 0) {
			__sys_execve("/./e/showargs", hargv, env);
			_exit(100 + errno);
		}
	}
	say("execrun: done");
	for (;;) {
		int32_t ts[2] = {1000, 0};
		__sys_nanosleep(ts, 0);
	}
}
