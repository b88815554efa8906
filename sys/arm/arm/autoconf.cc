// Device configuration: the end of the cold phase.
#include "machine/cpufunc.h"
#include "sys/cons.h"
#include "sys/kernel.h"
#include "sys/platform_hooks.h"
#include "sys/systm.h"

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
