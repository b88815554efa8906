// The test kernels' stand-in "/sbin/init" of the bootstrap root, which has
// no files (the root image's own is usr/sbin/init.c, the same program):
// keeps the system up and reaps the children that are given to it,
// polling once a second while it has none. Its signals shut the system
// down through reboot(2): SIGINT (the halt request of shutdown_nice,
// whose flags boot adds) and SIGTERM reboot, SIGUSR1 halts, SIGUSR2 halts
// and powers off.
#include "sys/errno.h"
#include "sys/reboot.h"
#include "sys/signal.h"
#include "tests/native/hosted_program.h"
#include "tests/native/syscall_hosted.h"
#include "sys/systm.h"
#include "sys/types.h"
#include "sys/endian.h"

static void init_reboot(int howto)
{
	register_t rv[2];
	register_t args[1] = {howto};
	syscall_enter(SYS_reboot, args, 1, rv);
}

static void init_sigreboot(int, uvaddr_t, uvaddr_t) { init_reboot(RB_AUTOBOOT); }
static void init_sighalt(int, uvaddr_t, uvaddr_t) { init_reboot(RB_HALT); }
static void init_sigpoweroff(int, uvaddr_t, uvaddr_t) { init_reboot(RB_HALT | RB_POWEROFF); }

// sigaction(sig, {handler, restart, empty mask}) with the record in user memory.
static void init_catch(uvaddr_t rec, int sig, void (*fn)(int, uvaddr_t, uvaddr_t))
{
	uint8_t b[SIGACTION_LEN] = {};
	uint32_t handler = hosted_sighandler(fn);
	uint32_t flags = SA_RESTART;
	le32enc(b, handler);
	le32enc(b + 4, flags);

	if (handler == 0 || copyout(b, rec, sizeof(b)) != 0)
		return;
	register_t rv[2];
	register_t args[3] = {sig, (register_t)rec, 0};
	syscall_enter(SYS_sigaction, args, 3, rv);
}

static int init_main(int, char **)
{
	uvaddr_t rec;
	if (hosted_user_alloc(SIGACTION_LEN, &rec) == 0) {
		init_catch(rec, SIGINT, init_sigreboot);
		init_catch(rec, SIGTERM, init_sigreboot);
		init_catch(rec, SIGUSR1, init_sighalt);
		init_catch(rec, SIGUSR2, init_sigpoweroff);
	}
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
