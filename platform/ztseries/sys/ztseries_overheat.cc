// Power-off at shutdown when the board overheated or froze.
#include "platform/ztseries/sys/platform.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/kernel.h"
#include "sys/shutdown.h"
#include "sys/systm.h"

// The board's switches: the system logic cuts the power after its message.
void board_overheat_off(void) { syspld_overheat_off(); }
void board_freeze_off(void) { syspld_freeze_off(); }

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
