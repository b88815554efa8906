// Panic, reboot and halt. The dump writer, disk sync and uptime line come
// with the clocks and file systems.
#include "platform/ztseries/sys/platform.h"
#include "sys/arm/include/cpufunc.h"
#include "sys/shutdown.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

const char *panicstr;
int rebooting;
static int shutdown_howto;
static int shutdown_pre_sync_done;
static char panic_buf[256];
static int poweroff_delay = 5000;

int boothowto;
int kdb_active;

static void poweroff_wait(void *, int howto)
{
	if (!(howto & RB_POWEROFF) || poweroff_delay <= 0)
		return;
	DELAY(poweroff_delay * 1000);
}

static void shutdown_halt(void *, int howto)
{
	if (!(howto & RB_HALT))
		return;
	if (dogreset != nullptr)
		dogreset(0);
	printf("\n");
	printf("The operating system has halted.\n");
	printf("Please press any key to reboot.\n\n");
	if (cngetc() == -1)
		cpu_halt();
}

static void shutdown_panic(void *, int howto)
{
	if (!(howto & RB_DUMP))
		return;
	if (qzv_reboot_reason == 0)
		qzv_reboot_reason = 0x1000;
	printf("Automatic reboot in %d seconds - press a key on the console to abort\n", 15);
	for (int loop = 150; loop > 0; --loop) {
		DELAY(1000 * 100);
		if (cncheckc() != -1) {
			printf("--> Press a key on the console to reboot,\n");
			printf("--> or switch off the system now.\n");
			cngetc();
			break;
		}
	}
}

static void shutdown_reset(void *, int)
{
	if (qzv_reboot_reason == 0)
		qzv_reboot_reason = 0x200;
	printf("Rebooting...\n");
	DELAY(1000000);
	cpu_reset();
}

static void shutdown_conf(void *)
{
	EVENTHANDLER_REGISTER(shutdown_final, poweroff_wait, nullptr, SHUTDOWN_PRI_FIRST);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_halt, nullptr, SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_panic, nullptr, SHUTDOWN_PRI_LAST + 100);
	EVENTHANDLER_REGISTER(shutdown_final, shutdown_reset, nullptr, SHUTDOWN_PRI_LAST + 200);
}
SYSINIT(shutdown_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, shutdown_conf, nullptr);

void boot(int howto)
{
	rebooting = 1;
	howto |= shutdown_howto;
	kdb_active = 0;
	struct qzv_re_info *re = qzv_get_re_info();
	if (re != nullptr && re->pre_reboot_hook != nullptr)
		re->pre_reboot_hook();
	if (!shutdown_pre_sync_done) {
		shutdown_pre_sync_done = 1;
		EVENTHANDLER_INVOKE(shutdown_pre_sync, howto);
	}
	if (dogreset != nullptr)
		dogreset(-1);
	EVENTHANDLER_INVOKE(shutdown_post_sync, howto);
	EVENTHANDLER_INVOKE(shutdown_final, howto);
	// Nobody reset the board: the processor spins.
	cpu_spin_forever();
}

void shutdown_nice(int howto)
{
	shutdown_howto = howto;
	// No init process to signal yet: reboot without sync.
	boot(howto | RB_NOSYNC);
}

void panic(const char *fmt, ...)
{
	va_list ap;
	int bootopt = RB_DUMP;
	bool newpanic = false;
	if (panicstr != nullptr)
		bootopt |= RB_NOSYNC;
	else {
		panicstr = fmt;
		newpanic = true;
	}
	EVENTHANDLER_INVOKE(kern_panic, bootopt, "kernel panic");
	va_start(ap, fmt);
	if (newpanic) {
		vsnprintf(panic_buf, sizeof(panic_buf), fmt, ap);
		panicstr = panic_buf;
		printf("panic: %s\n", panic_buf);
	} else {
		printf("panic: ");
		vprintf(fmt, ap);
		printf("\n");
	}
	va_end(ap);
	boot(bootopt | RB_NOSYNC);
}
