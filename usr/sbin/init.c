// /sbin/init: keeps the system up and reaps the children given to it,
// sleeping a second at a time while it has none. Its signals shut the
// system down through reboot(2): SIGINT (the halt request of
// shutdown_nice, whose flags boot adds) and SIGTERM reboot, SIGUSR1
// halts, SIGUSR2 halts and powers off.
#include <string.h>
#include "sys.h"

static void on_reboot(int sig, void *info, void *uc)
{
	(void)sig, (void)info, (void)uc;
	__sys_reboot(RB_AUTOBOOT);
}

static void on_halt(int sig, void *info, void *uc)
{
	(void)sig, (void)info, (void)uc;
	__sys_reboot(RB_HALT);
}

static void on_poweroff(int sig, void *info, void *uc)
{
	(void)sig, (void)info, (void)uc;
	__sys_reboot(RB_HALT | RB_POWEROFF);
}

static void catch(int sig, void (*fn)(int, void *, void *))
{
	struct sys_sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = fn;
	sa.sa_flags = SA_RESTART;
	__sys_sigaction(sig, &sa, NULL);
}

int main(void)
{
	catch(SIGINT, on_reboot);
	catch(SIGTERM, on_reboot);
	catch(SIGUSR1, on_halt);
	catch(SIGUSR2, on_poweroff);
	for (;;) {
		int status;
		if (__sys_wait4(-1, &status, 0, NULL) < 0 && errno == ECHILD) {
			int32_t ts[2] = {1, 0};
			__sys_nanosleep(ts, NULL);
		}
	}
}
