// The system-on-chip's GPIO controller: drives the board's signals and
// demultiplexes the pins' interrupts into interrupt events of their own.
#include "machine/cpufunc.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/systm.h"

static struct mv_gpio_softc mv_gpio_softc_store;
static struct mv_gpio_softc *mv_gpio_softc;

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

static constexpr int GPIO_IRQS_MAX = 7;

uint32_t mv_gpio_reg_read(uint32_t reg) { return mv_reg_read(mv_gpio_softc->base + reg); }

void mv_gpio_reg_write(uint32_t reg, uint32_t value) { mv_reg_write(mv_gpio_softc->base + reg, value); }

// Register and bit of a pin: the high bank serves pins 32 and above.
static inline uint32_t pin_reg(uint32_t reg, int pin) { return pin >= 32 ? reg + GPIO_HI_BANK_OFF : reg; }
static inline uint32_t pin_bit(int pin) { return 1u << (pin % 32); }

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

static bool pin_valid(int pin) { return mv_gpio_softc != nullptr && pin >= 0 && pin < mv_gpio_softc->pin_num; }

int mv_gpio_probe(void)
{
	// "Marvell Integrated GPIO Controller"
	return 0;
}

static void mv_gpio_intr(void *arg);

int mv_gpio_attach(void)
{
	if (mv_gpio_softc != nullptr)
		return ENXIO;
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	struct mv_gpio_softc *sc = &mv_gpio_softc_store;
	*sc = {};
	if (dev == MV_DEV_88F5182 || dev == MV_DEV_88F5281 || dev == MV_DEV_MV78100) {
		sc->pin_num = 32;
		sc->irq_num = 4;
		sc->use_high = 0;
	} else if (dev == MV_DEV_88F6281) {
		sc->pin_num = 50;
		sc->irq_num = 7;
		sc->use_high = 1;
	} else {
		printf("unknown board id=0x%x\n", dev);
		return ENXIO;
	}
	sc->base = MV_GPIO_BASE;
	mv_gpio_softc = sc;

	mv_gpio_reg_write(GPIO_INT_EDGE_MASK, 0);
	mv_gpio_reg_write(GPIO_INT_LEV_MASK, 0);
	mv_gpio_reg_write(GPIO_INT_CAUSE, 0);
	if (sc->use_high) {
		mv_gpio_reg_write(GPIO_INT_EDGE_MASK + GPIO_HI_BANK_OFF, 0);
		mv_gpio_reg_write(GPIO_INT_LEV_MASK + GPIO_HI_BANK_OFF, 0);
		mv_gpio_reg_write(GPIO_INT_CAUSE + GPIO_HI_BANK_OFF, 0);
	}

	for (int i = 0; i < sc->irq_num && i < GPIO_IRQS_MAX; i++) {
		void *cookie;
		if (mv_setup_intr("gpio", mv_gpio_intr, sc, MV_INT_GPIO7_0 + i, INTR_TYPE_MISC | INTR_FAST,
		    &cookie) != 0) {
			mv_gpio_softc = nullptr;
			printf("could not set up intr %d\n", i);
			return ENXIO;
		}
	}

	for (const struct mv_gpio_pindev *p = mv_gpio_config; p->pin != -1; p++) {
		mv_gpio_configure(p->pin, p->flags, ~0u);
		if (p->output == -1)
			mv_gpio_out_en(p->pin, 0);
		else
			mv_gpio_out(p->pin, (uint32_t)p->output, 1);
	}
	return 0;
}

int mv_gpio_in(int pin)
{
	if (!pin_valid(pin))
		return 0;
	return (mv_gpio_reg_read(pin_reg(GPIO_DATA_IN, pin)) & pin_bit(pin)) != 0;
}

void mv_gpio_out(int pin, uint32_t value, int enable)
{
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
	if (mask & MV_GPIO_LEVEL)
		mv_gpio_level(pin, (flags & MV_GPIO_LEVEL) != 0);
	gpio_setup[pin] = (gpio_setup[pin] & ~mask) | (flags & mask);
	return 0;
}

void mv_gpio_intr_mask(int pin)
{
	if (!pin_valid(pin))
		return;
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
	mv_gpio_reg_clear(GPIO_INT_CAUSE, pin);
}

// The enable hook, run by the interrupt thread with interrupts enabled: a
// request still up comes in at once, as it would on the processor.
static void gpio_unmask_source(void *pin)
{
	mv_gpio_intr_unmask((int)(uintptr_t)pin);
	arm_irq_window();
}

static void mv_gpio_intr_handler(int pin)
{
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
	struct intr_event *ev = gpio_events[pin];
	if (ev == nullptr) {
		int error = intr_event_create(&ev, (void *)(uintptr_t)pin, 0, pin, gpio_unmask_source, nullptr,
		    "gpio%d:", pin);
		if (error != 0)
			return error;
		gpio_events[pin] = ev;
	}
	bool first = TAILQ_EMPTY(&ev->ie_handlers);
	int error = intr_event_add_handler(ev, name, handler, arg, (uint8_t)intr_priority(flags), flags, cookiep);
	// Unmasked only once the handler is there: a request already up would
	// otherwise be taken as stray and leave the pin masked for good.
	if (first && error == 0)
		mv_gpio_intr_unmask(pin);
	return error;
}
