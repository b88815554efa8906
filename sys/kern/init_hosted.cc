// The stand-in "/sbin/init": keeps the system up and reaps the children
// that are given to it, polling once a second while it has none.
#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/syscall_hosted.h"
#include "sys/types.h"

static int init_main(int, char **)
{
	for (;;) {
		register_t rv[2];
		register_t wait_args[4] = {-1, 0, 0, 0};
		if (syscall_enter(SYS_wait4, wait_args, 4, rv) == ECHILD) {
			register_t poll_args[3] = {0, 0, 1000};
			syscall_enter(SYS_poll, poll_args, 3, rv);
		}
	}
}
HOSTED_PROGRAM(init, "/sbin/init", init_main);
