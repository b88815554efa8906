// The system-on-chip's GPIO controller: drives the board's signals and
// demultiplexes the pins' interrupts into interrupt events of their own.
#include "machine/bus.h"
#include "machine/cpufunc.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/module.h"
#include "sys/reboot.h"
#include "sys/systm.h"

// Runs the GPIO block of one controller, whose state hangs off a single global pointer that attach
// fills in and the register helpers go through. Pin calls check the pin number first, then turn it
// into a bank register and a bit. An interrupt enters through the controller's interrupt lines, is
// split by pin, and is handed to that pin's interrupt event. The pin stays masked while it is
// being handled, and gpio_setup remembers whether the edge or the level mask register does the
// masking.
static struct mv_gpio_softc *mv_gpio_softc;

// Row 0 is the register window and rows 1 to 7 are interrupt lines, so line i lives in sc->res[1 +
// i]. A type of -1 ends the list.
static struct resource_spec mv_gpio_res[] = {
	{SYS_RES_MEMORY, 0, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 0, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 1, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 2, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 3, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 4, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 5, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 6, (int)RF_ACTIVE},
	{-1, 0, 0},
};

// The merged flags of each pin as last configured. Masking and unmasking read them back to choose
// between the edge and the level register.
uint32_t gpio_setup[MV_GPIO_MAX_NPINS];
static struct intr_event *gpio_events[MV_GPIO_MAX_NPINS];
uint32_t gpio_int_cause_errors, gpio_int_cause_hi_errors;

// The board's pins: {pin, flags, output value or -1 for an input}.
const struct mv_gpio_pindev mv_gpio_config[] = {
	{14, MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL, -1},
	{49, MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL, -1},
	{27, 0, 1},
	{30, 0, 1},
	{42, 0, -1},
	{45, 0, 1},
	{-1, 0, 0},
};

// Bounds the cookie array in attach and matches the seven interrupt rows of mv_gpio_res.
static constexpr int GPIO_IRQS_MAX = 7;

// Goes through the global softc without a check, so it may run only after attach has set the
// pointer.
uint32_t mv_gpio_reg_read(uint32_t reg) { return bus_space_read_4(mv_gpio_softc->bst, mv_gpio_softc->bsh, reg); }

void mv_gpio_reg_write(uint32_t reg, uint32_t value)
{
	bus_space_write_4(mv_gpio_softc->bst, mv_gpio_softc->bsh, reg, value);
}

// Register and bit of a pin: the high bank serves pins 32 and above.
static inline uint32_t pin_reg(uint32_t reg, int pin) { return pin >= 32 ? reg + GPIO_HI_BANK_OFF : reg; }
// Pin 49, for example, becomes bit 17 (0x20000) of the register in the high bank, and pin 14
// becomes bit 14 of the low one.
static inline uint32_t pin_bit(int pin) { return 1u << (pin % 32); }

// Read-modify-write, so the bits of the other pins in the same bank keep their values.
void mv_gpio_reg_set(uint32_t reg, int pin)
{
	uint32_t r = pin_reg(reg, pin);
	mv_gpio_reg_write(r, mv_gpio_reg_read(r) | pin_bit(pin));
}

void mv_gpio_reg_clear(uint32_t reg, int pin)
{
	uint32_t r = pin_reg(reg, pin);
	mv_gpio_reg_write(r, mv_gpio_reg_read(r) & ~pin_bit(pin));
}

// Doubles as the test for an attached controller: before attach no pin is valid, so the public pin
// calls do nothing or return an error.
static bool pin_valid(int pin) { return mv_gpio_softc != nullptr && pin >= 0 && pin < mv_gpio_softc->pin_num; }

static int mv_gpio_probe(device_t dev)
{
	device_set_desc(dev, "Marvell Integrated GPIO Controller");
	return 0;
}

static void mv_gpio_intr(void *arg);
static void mv_gpio_halt_button(void);

static int mv_gpio_attach(device_t self)
{
	// There is one global softc, so a second controller is refused.
	if (mv_gpio_softc != nullptr)
		return ENXIO;
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	auto sc = static_cast<struct mv_gpio_softc *>(device_get_softc(self));
	if (dev == MV_DEV_88F5182 || dev == MV_DEV_88F5281 || dev == MV_DEV_MV78100) {
		sc->pin_num = 32;
		sc->irq_num = 4;
		sc->use_high = 0;
	} else if (dev == MV_DEV_88F6281) {
		// Pins 0-31 sit in the low bank and 32-49 in the high one, hence use_high.
		sc->pin_num = 50;
		sc->irq_num = 7;
		sc->use_high = 1;
	} else {
		printf("unknown board id=0x%x\n", dev);
		return ENXIO;
	}
	if (bus_alloc_resources(self, mv_gpio_res, sc->res) != 0) {
		device_printf(self, "could not allocate resources\n");
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->res[0]);
	sc->bsh = rman_get_bushandle(sc->res[0]);
	// Must come before the first register write below, because the register helpers find the bus
	// tag and handle through this pointer.
	mv_gpio_softc = sc;

	// Masks and old causes are cleared before any interrupt line is hooked up, so nothing left
	// from earlier can reach mv_gpio_intr.
	mv_gpio_reg_write(GPIO_INT_EDGE_MASK, 0);
	mv_gpio_reg_write(GPIO_INT_LEV_MASK, 0);
	mv_gpio_reg_write(GPIO_INT_CAUSE, 0);
	if (sc->use_high) {
		mv_gpio_reg_write(GPIO_INT_EDGE_MASK + GPIO_HI_BANK_OFF, 0);
		mv_gpio_reg_write(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF, 0);
		mv_gpio_reg_write(GPIO_INT_CAUSE + GPIO_HI_BANK_OFF, 0);
	}

	void *cookies[GPIO_IRQS_MAX];
	// Every line gets the same handler, which looks at all pins rather than only those of the line
	// that fired.
	for (int i = 0; i < sc->irq_num && i < GPIO_IRQS_MAX; i++) {
		if (bus_setup_intr(self, sc->res[1 + i], INTR_TYPE_MISC | INTR_FAST, mv_gpio_intr, sc, &cookies[i]) != 0) {
			// Line i failed, so only the lines before it have handlers to take down: a failure at
			// 3 undoes 2, 1 and 0.
			while (--i >= 0)
				bus_teardown_intr(self, sc->res[1 + i], cookies[i]);
			bus_release_resources(self, mv_gpio_res, sc->res);
			// Clearing the pointer makes pins invalid again and lets a later attach get past the
			// check at the top.
			mv_gpio_softc = nullptr;
			device_printf(self, "could not set up intr %d\n", i);
			return ENXIO;
		}
	}

	// A mask of all ones replaces every setting of the pin with the table's flags. Rows whose pin
	// the chip lacks, such as 42, 45 and 49 on a 32-pin part, fall out at the pin check and have
	// no effect.
	for (const struct mv_gpio_pindev *p = mv_gpio_config; p->pin != -1; p++) {
		mv_gpio_configure(p->pin, p->flags, ~0u);
		if (p->output == -1)
			mv_gpio_out_en(p->pin, 0);
		else
			mv_gpio_out(p->pin, (uint32_t)p->output, 1);
	}
	mv_gpio_halt_button();
	return 0;
}

static void mv_halt_button(void *)
{
	printf("\nHalt requested from the console.\n");
	shutdown_nice(RB_HALT);
}

// The hosted board's front-panel halt button pulls its pin low while
// pressed. Threaded: without init to signal, the handler runs the whole
// shutdown, which must not happen in interrupt context.
static void mv_gpio_halt_button(void)
{
	mv_gpio_configure(MV_GPIO_HALT_BUTTON, MV_GPIO_POLAR_LOW | MV_GPIO_LEVEL, ~0u);
	// The pin must be an input, as the button drives it.
	mv_gpio_out_en(MV_GPIO_HALT_BUTTON, 0);
	void *cookie;
	// A failure here is only reported. Attach still succeeds and the rest of the controller works
	// without the button.
	if (mv_gpio_setup_intrhandler("halt", nullptr, mv_halt_button, nullptr, MV_GPIO_HALT_BUTTON,
	    INTR_TYPE_MISC, &cookie) != 0)
		printf("gpio0: no halt button\n");
}

int mv_gpio_in(int pin)
{
	// An invalid pin reads as 0, which a caller can't tell from a real 0.
	if (!pin_valid(pin))
		return 0;
	return (mv_gpio_reg_read(pin_reg(GPIO_DATA_IN, pin)) & pin_bit(pin)) != 0;
}

void mv_gpio_out(int pin, uint32_t value, int enable)
{
	// The level is set before the driver is enabled, so the pin does not briefly put out an old
	// value when it turns into an output.
	if (pin_valid(pin)) {
		if (value)
			mv_gpio_reg_set(GPIO_DATA_OUT, pin);
		else
			mv_gpio_reg_clear(GPIO_DATA_OUT, pin);
	}
	mv_gpio_out_en(pin, enable);
}

void mv_gpio_out_en(int pin, int enable)
{
	if (!pin_valid(pin))
		return;
	// The register's sense is inverted: a clear bit drives the pin and a set bit makes it an
	// input.
	if (enable)
		mv_gpio_reg_clear(GPIO_DATA_OUT_EN_CTRL, pin);
	else
		mv_gpio_reg_set(GPIO_DATA_OUT_EN_CTRL, pin);
}

void mv_gpio_edge(int pin, int enable)
{
	if (!pin_valid(pin))
		return;
	if (enable)
		mv_gpio_reg_set(GPIO_INT_EDGE_MASK, pin);
	else
		mv_gpio_reg_clear(GPIO_INT_EDGE_MASK, pin);
}

void mv_gpio_level(int pin, int enable)
{
	if (!pin_valid(pin))
		return;
	if (enable)
		mv_gpio_reg_set(GPIO_INT_LEV_MASK, pin);
	else
		mv_gpio_reg_clear(GPIO_INT_LEV_MASK, pin);
}

// Only settings named in mask change, each to the value it has in flags; a bit set in flags but
// not in mask is ignored.
int mv_gpio_configure(int pin, uint32_t flags, uint32_t mask)
{
	if (!pin_valid(pin))
		return EINVAL;
	if (mask & MV_GPIO_BLINK) {
		if (flags & MV_GPIO_BLINK)
			mv_gpio_reg_set(GPIO_BLINK_EN, pin);
		else
			mv_gpio_reg_clear(GPIO_BLINK_EN, pin);
	}
	if (mask & MV_GPIO_POLAR_LOW) {
		if (flags & MV_GPIO_POLAR_LOW)
			mv_gpio_reg_set(GPIO_DATA_IN_POLAR, pin);
		else
			mv_gpio_reg_clear(GPIO_DATA_IN_POLAR, pin);
	}
	if (mask & MV_GPIO_EDGE)
		mv_gpio_edge(pin, (flags & MV_GPIO_EDGE) != 0);
	// This writes the interrupt mask register itself, so giving a pin MV_GPIO_LEVEL also enables
	// its level interrupt.
	if (mask & MV_GPIO_LEVEL)
		mv_gpio_level(pin, (flags & MV_GPIO_LEVEL) != 0);
	// Keeps the bits outside mask: a pin holding MV_GPIO_POLAR_LOW that is called with flags and
	// mask both MV_GPIO_LEVEL ends up with both flags.
	gpio_setup[pin] = (gpio_setup[pin] & ~mask) | (flags & mask);
	return 0;
}

void mv_gpio_intr_mask(int pin)
{
	if (!pin_valid(pin))
		return;
	// A pin without MV_GPIO_EDGE counts as level-triggered, even when neither flag is set.
	// Unmasking makes the same choice, so the two undo each other.
	if (gpio_setup[pin] & MV_GPIO_EDGE)
		mv_gpio_edge(pin, 0);
	else
		mv_gpio_level(pin, 0);
}

void mv_gpio_intr_unmask(int pin)
{
	if (!pin_valid(pin))
		return;
	if (gpio_setup[pin] & MV_GPIO_EDGE)
		mv_gpio_edge(pin, 1);
	else
		mv_gpio_level(pin, 1);
	// Writes the bank's cause bits back with only this pin's dropped, which discards the request
	// latched for it.
	mv_gpio_reg_clear(GPIO_INT_CAUSE, pin);
}

// The enable hook, run by the interrupt thread with interrupts enabled: a
// request still up comes in at once, as it would on the processor.
static void gpio_unmask_source(void *pin)
{
	// The event's source pointer is the pin number itself, cast when the event was created.
	mv_gpio_intr_unmask((int)(uintptr_t)pin);
	arm_irq_window();
}

static void mv_gpio_intr_handler(int pin)
{
	// A level request stays up until its device is served, so the pin is masked before the
	// handlers get to run. It is unmasked here only on a zero result; otherwise the event's enable
	// hook does it. With no handler it stays masked, which stops a stray request from repeating.
	mv_gpio_intr_mask(pin);
	struct intr_event *ev = gpio_events[pin];
	if (ev != nullptr && !TAILQ_EMPTY(&ev->ie_handlers)) {
		if (intr_event_handle(ev, nullptr) == 0)
			mv_gpio_intr_unmask(pin);
		return;
	}
	if (bootverbose)
		printf("Stray GPIO interrupt %u\n", (unsigned)pin);
}

// One pass over the level-triggered pins of both banks, lowest first.
static void mv_gpio_intr(void *arg)
{
	struct mv_gpio_softc *sc = (struct mv_gpio_softc *)arg;
	uint32_t cause = mv_gpio_reg_read(GPIO_INT_CAUSE);
	uint32_t lmask = mv_gpio_reg_read(GPIO_INT_LEV_MASK);
	uint32_t pending = mv_gpio_reg_read(GPIO_DATA_IN) & lmask;
	// The live level decides what is served. A disagreement with the latched cause is only
	// counted, as when a pin drops before this read.
	if ((cause & lmask) != pending)
		gpio_int_cause_errors++;
	uint32_t pending_hi = 0;
	if (sc->use_high) {
		uint32_t cause_hi = mv_gpio_reg_read(GPIO_INT_CAUSE + GPIO_HI_BANK_OFF);
		uint32_t lmask_hi = mv_gpio_reg_read(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF);
		pending_hi = mv_gpio_reg_read(GPIO_DATA_IN + GPIO_HI_BANK_OFF) & lmask_hi;
		if ((cause_hi & lmask_hi) != pending_hi)
			gpio_int_cause_hi_errors++;
	}
	// The pin number advances as the bits shift out: 0x4000 reaches bit 0 after 14 steps and calls
	// the handler for pin 14.
	for (int pin = 0; pending != 0; pin++, pending >>= 1)
		if (pending & 1)
			mv_gpio_intr_handler(pin);
	for (int pin = 32; pending_hi != 0; pin++, pending_hi >>= 1)
		if (pending_hi & 1)
			mv_gpio_intr_handler(pin);
}

int mv_gpio_setup_intrhandler(const char *name, driver_intr_t *filter, driver_intr_t *handler,
    void *arg, int pin, int flags, void **cookiep)
{
	if (!pin_valid(pin))
		return ENXIO;
	// Pin interrupts have no filter stage: handlers run as the event's.
	if (filter != nullptr)
		return EINVAL;
	// The event is made on first use and stays in gpio_events after teardown, so a later setup on
	// the pin reuses it.
	struct intr_event *ev = gpio_events[pin];
	if (ev == nullptr) {
		int error = intr_event_create(&ev, (void *)(uintptr_t)pin, 0, pin, gpio_unmask_source, nullptr,
		    "gpio%d:", pin);
		if (error != 0)
			return error;
		gpio_events[pin] = ev;
	}
	// Taken before the handler is added. With a handler already present the pin may be masked
	// because it is being served, and a second handler must not unmask it.
	bool first = TAILQ_EMPTY(&ev->ie_handlers);
	int error = intr_event_add_handler(ev, name, handler, arg, (uint8_t)intr_priority(flags), flags, cookiep);
	// Unmasked only once the handler is there: a request already up would
	// otherwise be taken as stray and leave the pin masked for good.
	if (first && error == 0)
		mv_gpio_intr_unmask(pin);
	return error;
}

// A pin whose last handler goes is masked again.
int mv_gpio_teardown_intrhandler(int pin, void *cookie)
{
	if (!pin_valid(pin) || gpio_events[pin] == nullptr)
		return EINVAL;
	// Keeps the pin quiet while the handler list changes. It is unmasked below if handlers remain,
	// which includes the case where the removal failed.
	mv_gpio_intr_mask(pin);
	int error = intr_event_remove_handler(cookie);
	if (!TAILQ_EMPTY(&gpio_events[pin]->ie_handlers))
		mv_gpio_intr_unmask(pin);
	return error;
}

static struct kobj_method_entry mv_gpio_methods[] = {
	KOBJMETHOD(device_probe, mv_gpio_probe),
	KOBJMETHOD(device_attach, mv_gpio_attach),
	KOBJMETHOD_END,
};
static driver_t mv_gpio_driver = {"gpio", mv_gpio_methods, sizeof(struct mv_gpio_softc), nullptr, 0, nullptr};
static devclass_t mv_gpio_devclass;
DRIVER_MODULE(gpio, mbus, mv_gpio_driver, mv_gpio_devclass, nullptr, nullptr);
