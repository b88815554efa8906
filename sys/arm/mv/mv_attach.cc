// Attaches the on-chip devices of the board in the configuration step, in
// the order the internal bus lists them, and wires the hosted board's
// front-panel halt button.
#include "sys/arm/mv/mvvar.h"
#include "sys/kernel.h"
#include "sys/reboot.h"
#include "sys/systm.h"

static void mv_halt_button(void *)
{
	printf("\nHalt requested from the console.\n");
	shutdown_nice(RB_HALT);
}

static void mv_attach_devices(void *)
{
	int error;
	if ((error = mv_ic_attach()) != 0)
		printf("ic0: attach failed (%d)\n", error);
	if ((error = mv_timer_attach()) != 0)
		printf("timer0: attach failed (%d)\n", error);
	if ((error = mv_gpio_attach()) != 0) {
		printf("gpio0: attach failed (%d)\n", error);
		return;
	}
	// The button pulls its pin low while pressed.
	mv_gpio_configure(MV_GPIO_HALT_BUTTON, MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL, ~0u);
	mv_gpio_out_en(MV_GPIO_HALT_BUTTON, 0);
	// Threaded: without init to signal, the handler runs the whole
	// shutdown, which must not happen in interrupt context.
	void *cookie;
	if (mv_gpio_setup_intrhandler("halt", nullptr, mv_halt_button, nullptr, MV_GPIO_HALT_BUTTON,
	    INTR_TYPE_MISC, &cookie) != 0)
		printf("gpio0: no halt button\n");
}
SYSINIT(mv_attach, SI_SUB_CONFIGURE, SI_ORDER_SECOND, mv_attach_devices, nullptr);
