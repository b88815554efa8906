// Fork, exec and wait, timed by the program itself: SPAWN_ROUNDS times a
// child executes this program again with the argument "child", which exits
// at once. "spawn: ROUNDS rounds in NS ns".
#include <string.h>

#include "sys.h"
#include "spawn_loop.h"

int __sys_execve(const char *path, char *const *argv, char *const *envp);

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "child") == 0)
		return 0;
	char *cargv[] = {"spawn", "child", NULL}, *envp[] = {NULL};
	int failed = 0;
	uint64_t t0 = now_ns();
	for (int i = 0; i < SPAWN_ROUNDS; i++) {
		int pid = __sys_fork();
		if (pid == 0) {
			__sys_execve("/usr/tests/spawn", cargv, envp);
			_exit(127);
		}
		int status = -1;
		if (pid < 0 || __sys_wait4(pid, &status, 0, NULL) != pid || status != 0)
			failed++;
	}
	uint64_t t1 = now_ns();
	if (failed != 0) {
		say("spawn: %d rounds failed", failed);
		return 1;
	}
	say("spawn: %d rounds in %llu ns", SPAWN_ROUNDS, (unsigned long long)(t1 - t0));
	return 0;
}
