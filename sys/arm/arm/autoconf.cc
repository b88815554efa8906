// Device configuration: the root of the board's tree, its probe and
// attach, and the end of the cold phase.
#include "machine/cpufunc.h"
#include "sys/bus.h"
#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/platform_hooks.h"
#include "sys/systm.h"

static void configure_first(void *)
{
	device_add_child(root_bus, "nexus", 0);
}
SYSINIT(configure1, SI_SUB_CONFIGURE, SI_ORDER_FIRST, configure_first, nullptr);

static void configure(void *)
{
	root_bus_configure();
}
SYSINIT(configure2, SI_SUB_CONFIGURE, SI_ORDER_THIRD, configure, nullptr);

static void configure_final(void *)
{
	cninit_finish();
	cold = 0;
	enable_interrupts(I32_bit | F32_bit);
	if (dogreset != nullptr)
		dogreset(-1);
	platform_determine_bootdev();
}
SYSINIT(configure3, SI_SUB_CONFIGURE, SI_ORDER_ANY, configure_final, nullptr);
