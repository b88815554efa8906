// reboot(2) needs the superuser: a child that became user 1000 is refused
// with EPERM and the system runs on. "rebootuser: ok" at the end.
#include "sys.h"

int __sys_setuid(int uid);

int main(void)
{
	int pid = __sys_fork();
	if (pid == 0) {
		if (__sys_setuid(1000) != 0 || __sys_getuid() != 1000 || __sys_geteuid() != 1000)
			_exit(1);
		_exit(__sys_reboot(RB_HALT) == -1 && errno == EPERM ? 0 : 2);
	}
	int status = -1;
	int ok = pid > 0 && __sys_wait4(pid, &status, 0, NULL) == pid && status == 0;
	say("user 1000: reboot EPERM: %s", ok ? "ok" : "FAILED");
	say("rebootuser: %s", ok ? "ok" : "FAILED");
	return ok ? 0 : 1;
}
