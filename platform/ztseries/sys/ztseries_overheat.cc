// Power-off at shutdown when the board overheated or froze.
#include "platform/ztseries/sys/platform.h"
#include "sys/kernel.h"
#include "sys/shutdown.h"
#include "sys/systm.h"

static void board_nop(void) {}
// Owned by the system-logic driver, which switches the board off.
void (*board_overheat_off)(void) = board_nop;
void (*board_freeze_off)(void) = board_nop;

void overheat_off(void *, int howto)
{
	if (howto & 0x400)
		board_overheat_off();
	if (howto & 0x2000000)
		board_freeze_off();
}

static void overheat_conf(void *)
{
	EVENTHANDLER_REGISTER(shutdown_final, overheat_off, nullptr, SHUTDOWN_PRI_FIRST);
}
SYSINIT(overheat_conf, SI_SUB_INTRINSIC, SI_ORDER_ANY, overheat_conf, nullptr);
