// Panic, reboot and halt.
#include "sys/arm/include/cpufunc.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/reboot.h"
#include "sys/systm.h"

const char *panicstr;
int rebooting;
static int shutdown_howto;
static char panic_buf[256];

int boothowto;
int kdb_active;

static void shutdown_halt(int howto)
{
	if (howto & RB_HALT) {
		printf("\n");
		printf("The operating system has halted.\n");
		printf("Please press any key to reboot.\n\n");
		if (cngetc() == -1)
			cpu_halt();
	}
}

static void shutdown_reset(int)
{
	printf("Rebooting...\n");
	DELAY(1000000);
	cpu_reset();
}

void boot(int howto)
{
	rebooting = 1;
	howto |= shutdown_howto;
	kdb_active = 0;
	// The final handlers in priority order.
	shutdown_halt(howto);
	shutdown_reset(howto);
	for (;;)
		;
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
	cpu_panic_stop();
}
