// The CPU timers: timer 0 gives the clock interrupt at hz, timer 1 runs
// free as timecounter, cycle counter and busy-wait reference, timer 2 is
// the hardware watchdog that resets the chip.
#include "machine/bus.h"
#include "machine/cpufunc.h"
#include "machine/frame.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/muldiv.h"
#include "sys/platform_hooks.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/watchdog.h"

// Runs the timer unit through the single softc that attach publishes in timer_softc. The register
// helpers all go through that pointer, so attach must come before the clocks or the watchdog are
// used. Attach starts timer 1 and registers the watchdog handler; cpu_initclocks starts timer 0
// and hands timer 1 to the timecounter code. DELAY and get_cyclecount also work earlier, by
// falling back to a software source. Expiry interrupts arrive through the bridge, whose cause and
// mask bits are handled along with the timers' own registers.
struct timer_softc {
	struct resource *res[2];
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	struct mtx wdog_mtx;      // "watchdog": guards the watchdog registers
	eventhandler_tag wdog_tag;
};

static struct resource_spec mv_timer_spec[] = {
	{SYS_RES_MEMORY, 0, (int)RF_ACTIVE},
	{SYS_RES_IRQ, 0, (int)RF_ACTIVE},
	{-1, 0, 0},
};

static struct timer_softc *timer_softc;
int timers_initialized;
static uint64_t cyclecount_soft;

static uint32_t mv_timer_get_timecount(struct timecounter *);

// The mask covers all 32 bits because timer 1 reloads with 0xffffffff, so differences stay right
// across a wrap. The frequency is 0 here and is filled in by cpu_initclocks.
static struct timecounter mv_timer_timecounter = {
	mv_timer_get_timecount, nullptr, 0xffffffff, 0, "CPU Timer", 1000, nullptr, nullptr, "",
};

static uint32_t timer_read(uint32_t reg) { return bus_space_read_4(timer_softc->bst, timer_softc->bsh, reg); }
static void timer_write(uint32_t reg, uint32_t v) { bus_space_write_4(timer_softc->bst, timer_softc->bsh, reg, v); }

// Timers lie 8 bytes apart: n = 2, the watchdog, has its value at 0x14 + 16 = 0x24.
uint32_t mv_get_timer(int n) { return timer_read(CPU_TIMER0 + 8 * (uint32_t)n); }
void mv_set_timer(int n, uint32_t value) { timer_write(CPU_TIMER0 + 8 * (uint32_t)n, value); }
void mv_set_timer_rel(int n, uint32_t reload) { timer_write(CPU_TIMER0_REL + 8 * (uint32_t)n, reload); }
uint32_t mv_get_timer_control(void) { return timer_read(CPU_TIMER_CONTROL); }
// The one control register holds the enable and auto bits of all three timers, so callers read it
// first and change only their own bits.
void mv_set_timer_control(uint32_t value) { timer_write(CPU_TIMER_CONTROL, value); }

// Timer 1 counts down; its complement counts up.
static uint32_t mv_timer_get_timecount(struct timecounter *) { return ~mv_get_timer(1); }

// A cause bit is cleared by writing 0 to it, and a mask bit of 1 lets the interrupt through.
static void bridge_clear(uint32_t bits) { write_cpu_ctrl(BRIDGE_IRQ_CAUSE, read_cpu_ctrl(BRIDGE_IRQ_CAUSE) & ~bits); }
static void bridge_mask(uint32_t bits) { write_cpu_ctrl(BRIDGE_IRQ_MASK, read_cpu_ctrl(BRIDGE_IRQ_MASK) & ~bits); }
static void bridge_unmask(uint32_t bits) { write_cpu_ctrl(BRIDGE_IRQ_MASK, read_cpu_ctrl(BRIDGE_IRQ_MASK) | bits); }

static int mv_timer_probe(device_t dev)
{
	device_set_desc(dev, "Marvell CPU Timer");
	return 0;
}

static int mv_timer_attach(device_t dev)
{
	if (timer_softc != nullptr)
		return ENXIO;
	auto sc = static_cast<struct timer_softc *>(device_get_softc(dev));
	if (bus_alloc_resources(dev, mv_timer_spec, sc->res) != 0) {
		device_printf(dev, "could not allocate resources\n");
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->res[0]);
	sc->bsh = rman_get_bushandle(sc->res[0]);
	// Published before the calls below, since the timer register helpers used by
	// mv_watchdog_disable reach the hardware through it.
	timer_softc = sc;

	// Both stay masked during set-up. Timer 0 is unmasked in cpu_initclocks; timer 1 is only read
	// and needs no interrupt.
	bridge_mask(IRQ_TIMER0 | IRQ_TIMER1);

	// The mutex must exist before the handler is registered, because the handler locks it. The
	// watchdog is stopped in between, so one left running earlier cannot reset the chip.
	mtx_init(&sc->wdog_mtx, "watchdog", nullptr, MTX_DEF);
	mv_watchdog_disable();
	sc->wdog_tag = EVENTHANDLER_REGISTER(watchdog_list, mv_watchdog_event, sc, 0);

	void *cookie;
	if (bus_setup_intr(dev, sc->res[1], INTR_TYPE_CLK | INTR_FAST, mv_hardclock, nullptr, &cookie) != 0) {
		// The software state goes with the failed attach: no pat may
		// reach it.
		EVENTHANDLER_DEREGISTER(watchdog_list, sc->wdog_tag);
		mtx_destroy(&sc->wdog_mtx);
		bus_release_resources(dev, mv_timer_spec, sc->res);
		// Clearing the pointer lets a later attach pass the check at the top and puts
		// get_cyclecount back on its software count.
		timer_softc = nullptr;
		device_printf(dev, "could not setup hardclock interrupt\n");
		return ENXIO;
	}

	mv_set_timer_rel(1, 0xffffffff);
	mv_set_timer(1, 0xffffffff);
	mv_set_timer_control(mv_get_timer_control() | CPU_TIMER1_EN | CPU_TIMER1_AUTO);
	// Set last: from here on DELAY trusts timer 1 to be counting.
	timers_initialized = 1;
	return 0;
}

void mv_hardclock(void *frame)
{
	hardclock((struct clockframe *)frame);
	if (dogreset != nullptr)
		dogreset(-5);
	bridge_clear(IRQ_TIMER0);
}

void cpu_initclocks(void)
{
	uint32_t tclk = get_tclk();
	// Ticks per clock interrupt: a 200 MHz core clock and hz = 1000 give 200000. The division
	// rounds down.
	uint32_t reload = tclk / (uint32_t)hz;
	mv_set_timer_rel(0, reload);
	mv_set_timer(0, reload);
	mv_set_timer_control(mv_get_timer_control() | CPU_TIMER0_EN | CPU_TIMER0_AUTO);
	// An expiry already recorded is dropped before unmasking, so the first interrupt belongs to
	// the period just started.
	bridge_clear(IRQ_TIMER0);
	bridge_unmask(IRQ_TIMER0);
	// The frequency must be in place before tc_init is given the timecounter.
	mv_timer_timecounter.tc_frequency = tclk;
	tc_init(&mv_timer_timecounter);
}

// No separate profiling clock.
void cpu_startprofclock(void) {}
void cpu_stopprofclock(void) {}

void DELAY(int usec)
{
	if (!timers_initialized) {
		// Before the timer runs: the processor's own pace.
		if (usec <= 0)
			return;
		uint64_t end = cpu_uptime_ns() + (uint64_t)usec * 1000;
		while (cpu_uptime_ns() < end) {
			// Waits in slices of at most a millisecond, so that interrupts get a window during a
			// long delay.
			uint64_t slice = cpu_uptime_ns() + 1000000;
			cpu_busy_until(slice < end ? slice : end);
			arm_irq_window();
		}
		return;
	}
	uint32_t tclk = get_tclk();
	// Ticks per microsecond are rounded up so the wait is not cut short: at 200 MHz, 10
	// microseconds become 10 * 201 = 2010 ticks. The 64-bit product holds any int, and a zero or
	// negative usec skips the loop.
	int64_t left = (int64_t)usec * (tclk / 1000000 + 1);
	uint32_t last = mv_get_timer(1);
	while (left > 0) {
		// The busy processor's time passes (at once on the virtual clock),
		// a millisecond at most between interrupt windows.
		uint64_t ns = muldiv64_up((uint64_t)left, 1000000000u, tclk);
		if (ns > 1000000)
			ns = 1000000;
		cpu_busy_until(cpu_uptime_ns() + ns);
		uint32_t now = mv_get_timer(1);
		// The timer counts down, so normally now <= last. If it went from 5 through the reload to
		// 0xfffffffd, the other branch subtracts 5 + 2 = 7.
		if (now <= last)
			left -= last - now;
		else
			left -= (int64_t)last + (0xffffffffu - now);   // the counter reloaded
		last = now;
		arm_irq_window();
	}
}

uint64_t get_cyclecount(void)
{
	// Before attach there is no register to read, so each call adds one and successive results
	// still differ.
	if (timer_softc != nullptr)
		cyclecount_soft = mv_get_timer(1);
	else
		cyclecount_soft++;
	return cyclecount_soft;
}

void mv_watchdog_disable(void)
{
	// Stops the counter before taking away its path to the reset output, then masks and clears its
	// interrupt so that no old expiry remains.
	mv_set_timer_control(mv_get_timer_control() & ~(CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO));
	write_cpu_ctrl(RSTOUTN_MASK, read_cpu_ctrl(RSTOUTN_MASK) & ~RSTOUTN_MASK_WD);
	bridge_mask(IRQ_TIMER_WD);
	bridge_clear(IRQ_TIMER_WD);
}

// Called through the watchdog_list event. A cmd of 0 disarms; otherwise the low bits give the
// timeout as a power of two in nanoseconds. *error is set to 0 only when the timer was armed and
// is otherwise left as the caller passed it.
void mv_watchdog_event(void *arg, unsigned int cmd, int *error)
{
	struct timer_softc *sc = (struct timer_softc *)arg;
	mtx_lock(&sc->wdog_mtx);
	if (cmd == 0) {
		mv_watchdog_disable();
	} else {
		// 2^n nanoseconds in timer ticks; a product past 64 bits does not
		// fit the counter either.
		unsigned n = cmd & WD_INTERVAL;
		// At 200 MHz, n = 34 gives 3435973836 ticks, which fit the 32-bit counter. n = 35 gives
		// about 6.9 billion, so the watchdog is disabled instead. The test on n also keeps the
		// shift below 64.
		uint64_t t = n < 64 ? muldiv64(get_tclk(), (uint64_t)1 << n, 1000000000u) : UINT64_MAX;
		if (t > 0xffffffffu) {
			mv_watchdog_disable();
		} else {
			// The count is loaded and the old cause cleared before the reset output and the
			// counter are enabled, so a first arming starts from the new value.
			mv_set_timer(MV_WDOG_TIMER, (uint32_t)t);
			bridge_clear(IRQ_TIMER_WD);
			bridge_unmask(IRQ_TIMER_WD);
			write_cpu_ctrl(RSTOUTN_MASK, read_cpu_ctrl(RSTOUTN_MASK) | RSTOUTN_MASK_WD);
			mv_set_timer_control(mv_get_timer_control() | CPU_TIMER_WD_EN | CPU_TIMER_WD_AUTO);
			*error = 0;
		}
	}
	mtx_unlock(&sc->wdog_mtx);
}

static struct kobj_method_entry mv_timer_methods[] = {
	KOBJMETHOD(device_probe, mv_timer_probe),
	KOBJMETHOD(device_attach, mv_timer_attach),
	KOBJMETHOD_END,
};
static driver_t mv_timer_driver = {"timer", mv_timer_methods, sizeof(struct timer_softc), nullptr, 0, nullptr};
static devclass_t mv_timer_devclass;
DRIVER_MODULE(timer, mbus, mv_timer_driver, mv_timer_devclass, nullptr, nullptr);
