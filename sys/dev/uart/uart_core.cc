// The hardware-independent half of every serial port: probe and attach on
// a bus, the fast interrupt that moves characters between the hardware and
// the port's buffers, the hand-off to a system device or the terminal
// glue, and the back-off from modem-signal storms.
#include "sys/dev/uart/uart_bus.h"

#include "machine/cpufunc.h"
#include "machine/atomic.h"
#include "sys/bus_hints.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/kdb.h"
#include "sys/priv.h"
#include "sys/systm.h"

// Runs a serial port from bus probe to detach, leaving the register work to the port's class
// through the UART_* methods. Probe binds the class and looks for a system device at the same
// address; attach takes the resources, allocates the buffers and hands the port to that device's
// own hook or to the terminal glue. From then on uart_intr asks the class what is pending, moves
// characters into the receive ring and posts event bits in sc_ttypend for the soft interrupt.
// UART_F_LEAVING keeps the handler out while a port is being built or taken down.
MALLOC_DEFINE(M_UART, "UART", "UART");

const char uart_driver_name[] = "uart";
devclass_t uart_devclass;
struct uart_devinfo *uart_sysdevs;

KOBJ_DEFINE_ERROR_METHOD(uart_attach);
KOBJ_DEFINE_ERROR_METHOD(uart_detach);
KOBJ_DEFINE_ERROR_METHOD(uart_flush);
KOBJ_DEFINE_ERROR_METHOD(uart_getsig);
KOBJ_DEFINE_ERROR_METHOD(uart_ioctl);
KOBJ_DEFINE_ERROR_METHOD(uart_ipend);
KOBJ_DEFINE_ERROR_METHOD(uart_param);
KOBJ_DEFINE_ERROR_METHOD(uart_probe);
KOBJ_DEFINE_ERROR_METHOD(uart_receive);
KOBJ_DEFINE_ERROR_METHOD(uart_setsig);
KOBJ_DEFINE_ERROR_METHOD(uart_transmit);

struct uart_class *uart_classes[4] = {&uart_ns8250_class, nullptr, nullptr, nullptr};

// In seconds; uart_start_me_storm_timeout multiplies it by hz.
static u_int uart_me_storm_timeout = 300;
SYSCTL_UINT(_machdep, OID_AUTO, me_storm_timeout, CTLFLAG_RW, &uart_me_storm_timeout, 0,
    "Console Modem  error storm timeout");
u_int uart_fe_storm_timeout = 300;
SYSCTL_UINT(_machdep, OID_AUTO, fe_storm_timeout, CTLFLAG_RW, &uart_fe_storm_timeout, 0,
    "Console framing error storm timeout");
static int alt_break_to_debugger = 1;
SYSCTL_INT(_machdep, OID_AUTO, alt_break_to_debugger, CTLFLAG_RW, &alt_break_to_debugger, 0,
    "Enable alternate break-to-debugger key sequence");

// These three accept a null class and answer null, null and 0.
const char *uart_getname(struct uart_class *uc) { return uc != nullptr ? uc->cls.name : nullptr; }
struct uart_ops *uart_getops(struct uart_class *uc) { return uc != nullptr ? uc->uc_ops : nullptr; }
int uart_getrange(struct uart_class *uc) { return uc != nullptr ? (int)uc->uc_range : 0; }

// The record itself is linked in, not a copy, so it has to outlive the list. uart_bus_probe walks
// the list to recognise a port that is already in use as console or debug port, so a device must
// be added before its port is probed.
void uart_add_sysdev(struct uart_devinfo *di)
{
	for (struct uart_devinfo *o = uart_sysdevs; o != nullptr; o = o->next)
		if (o == di)
			return;                   // listed already: a second link would loop the list
	di->next = uart_sysdevs;
	uart_sysdevs = di;
}

// The receive buffer: a ring of 16-bit entries, one slot kept free.
int uart_rx_get(struct uart_softc *sc)
{
	// Equal indices mean empty, which is why one slot stays free: 384 entries hold at most 383
	// characters. The -1 can't be mistaken for an entry, as those are unsigned 16-bit values.
	if (uart_rx_empty(sc))
		return -1;
	int xc = sc->sc_rxbuf[sc->sc_rxget];
	sc->sc_rxget = sc->sc_rxget + 1 < sc->sc_rxbufsz ? sc->sc_rxget + 1 : 0;
	return xc;
}

int uart_rx_peek(struct uart_softc *sc) { return uart_rx_empty(sc) ? -1 : sc->sc_rxbuf[sc->sc_rxget]; }

int uart_rx_put(struct uart_softc *sc, int xc)
{
	// A full ring refuses the new entry and keeps the old ones. The null test covers a port whose
	// buffer is not allocated.
	if (sc->sc_rxbuf == nullptr || uart_rx_full(sc))
		return ENOSPC;
	sc->sc_rxbuf[sc->sc_rxput] = (uint16_t)xc;
	sc->sc_rxput = sc->sc_rxput + 1 < sc->sc_rxbufsz ? sc->sc_rxput + 1 : 0;
	return 0;
}

// The interrupt bits are added with processor interrupts masked; the soft
// interrupt runs only for the first of them.
void uart_sched_softih(struct uart_softc *sc, uint32_t ipend)
{
	uint32_t saved = disable_interrupts(I32_bit | F32_bit);
	uint32_t was, now;
	do {
		was = sc->sc_ttypend;
		now = was | ipend;
	} while (!atomic_cmpset_32(&sc->sc_ttypend, was, now));
	restore_interrupts(saved);
	// An interrupt bit that was already there means the soft interrupt has been asked for and has
	// yet to take the word. With RXREADY pending (0x040000), adding TXIDLE gives 0x140000 and no
	// second request. Signal state and delta bits alone don't count, as they lie outside
	// SER_INT_MASK.
	if ((was & SER_INT_MASK) == 0 && sc->sc_softih != nullptr)
		swi_sched(sc->sc_softih, 0);
}

// For a carrier change that is noticed outside the port's own interrupt. A missing unit, or one
// still attaching or already detaching, is passed over. The caller's state and delta bits are
// added to the pending word along with SIGCHG.
void uart_ext_dcd_change(int unit, int sig)
{
	device_t dev = devclass_get_device(uart_devclass, unit);
	if (dev == nullptr)
		return;
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	if (sc == nullptr || (sc->sc_flags & UART_F_LEAVING))
		return;
	uart_sched_softih(sc, (uint32_t)sig | SER_INT_SIGCHG);
}

static int uart_intr_overrun(struct uart_softc *sc)
{
	if (sc->sc_flags & UART_F_OPENED) {
		// What the hardware still holds is taken first, so that the overrun mark lands in the ring
		// behind the characters that came before it. If the ring is full the mark is dropped and
		// no soft interrupt is posted for it.
		UART_RECEIVE(sc);
		if (uart_rx_put(sc, UART_STAT_OVERRUN) == 0)
			uart_sched_softih(sc, SER_INT_RXREADY);
	}
	// Done for a closed port too.
	UART_FLUSH(sc, UART_FLUSH_RECEIVER);
	return 0;
}

static int uart_intr_break(struct uart_softc *sc)
{
	if (sc->sc_flags & UART_F_OPENED)
		uart_sched_softih(sc, SER_INT_BREAK);
	return 0;
}

static int uart_intr_rxready(struct uart_softc *sc)
{
	// Zero means no hold-off; otherwise it is the tick at which one began. For the next hz ticks,
	// one second, input is thrown away unread, and the first interrupt after that ends the
	// hold-off and receives normally.
	if (sc->sc_fe_holdoff != 0) {
		if (ticks - sc->sc_fe_holdoff < hz) {
			UART_FLUSH(sc, UART_FLUSH_RECEIVER);
			return 1;
		}
		sc->sc_fe_holdoff = 0;
	}
	// Remembers where the new characters start, both for the break scan and for dropping them
	// below.
	int rxp = sc->sc_rxput;
	UART_RECEIVE(sc);
	// Only the characters of this round are scanned, each without its status bits. The matcher
	// keeps its progress in sc_altbrk, so a sequence may be spread over several interrupts. The
	// scan comes before the check for an open port, so the sequence works on a console nobody has
	// opened. A completed sequence enters the debugger only while fips_level is below 1.
	if (alt_break_to_debugger && sc->sc_sysdev != nullptr && sc->sc_sysdev->type == UART_DEV_CONSOLE) {
		for (int i = rxp; i != sc->sc_rxput; i = i + 1 < sc->sc_rxbufsz ? i + 1 : 0)
			if (kdb_alt_break(sc->sc_rxbuf[i] & 0xff, &sc->sc_altbrk) && fips_level < 1)
				kdb_enter("Break sequence on console");
	}
	if (sc->sc_flags & UART_F_OPENED)
		uart_sched_softih(sc, SER_INT_RXREADY);
	else
		sc->sc_rxput = rxp;                         // nobody listens: dropped
	return 1;
}

static void uart_me_storm_expire(void *arg)
{
	auto sc = static_cast<struct uart_softc *>(arg);
	// If the timer was started again while this call was on its way, the storm is still going on
	// and the flag stays for the later expiry.
	if (!callout_pending(&sc->sc_me_timer))
		sc->sc_me_storm = 0;
}

static void uart_start_me_storm_timeout(struct uart_softc *sc)
{
	callout_reset(&sc->sc_me_timer, (int)(uart_me_storm_timeout * (u_int)hz), uart_me_storm_expire, sc);
}

// Passes modem-signal changes on to the soft interrupt, and stops doing so for a second when they
// come too fast. A burst is sc_me_threshold changes within hz ticks, counted from the first one.
static int uart_intr_sigchg(struct uart_softc *sc)
{
	int sig = UART_GETSIG(sc);
	// While held off, the signals are still read from the class but the result is dropped. Once
	// the second has passed, counting starts afresh with this change.
	if (sc->sc_me_holdoff != 0) {
		if (ticks - sc->sc_me_holdoff < hz)
			return 0;
		sc->sc_me_count = 0;
		sc->sc_me_holdoff = 0;
	}
	if (sc->sc_me_threshold != 0) {
		if (sc->sc_me_count == 0)
			sc->sc_me_start = ticks;
		if (++sc->sc_me_count >= sc->sc_me_threshold) {
			// With hz at 100 and a threshold of 100, the hundredth change 40 ticks after the first
			// starts a hold-off; at 150 ticks it only restarts the count.
			if (ticks - sc->sc_me_start > hz) {
				sc->sc_me_count = 0;
				sc->sc_me_holdoff = 0;
			} else {
				// Zero stands for no hold-off, so a tick count of 0 is stored as 1.
				sc->sc_me_holdoff = ticks != 0 ? ticks : 1;
				// The first hold-off raises the storm flag and starts the timer. Each further one
				// while the timer runs pushes it back, so the flag drops only after a full timeout
				// without a new hold-off.
				if (!sc->sc_me_storm) {
					sc->sc_me_storm = 1;
					if (!callout_pending(&sc->sc_me_timer))
						uart_start_me_storm_timeout(sc);
				} else if (callout_pending(&sc->sc_me_timer)) {
					uart_start_me_storm_timeout(sc);
				}
			}
		}
	}
	uint32_t was, now;
	do {
		was = sc->sc_ttypend;
		// The state byte is replaced by the present signals, while delta bits pile up until the
		// soft interrupt takes them, and interrupt bits are kept. With 0x1010 pending (CTS
		// changed, now on) and 0x2030 read (DCD changed, both on), the word becomes 0x3030.
		now = (was & ~(uint32_t)SER_MASK_STATE) | ((uint32_t)sig & SER_MASK_STATE) | ((uint32_t)sig & SER_MASK_DELTA);
	} while (!atomic_cmpset_32(&sc->sc_ttypend, was, now));
	if (sc->sc_flags & UART_F_OPENED)
		uart_sched_softih(sc, SER_INT_SIGCHG);
	return 1;
}

static int uart_intr_txidle(struct uart_softc *sc)
{
	// An idle transmitter matters only when a transmission was under way. Clearing the flag first
	// makes one transmission post one TXIDLE, however often the hardware reports idle.
	if (sc->sc_flags & UART_F_TXBUSY) {
		sc->sc_flags &= (uint8_t)~UART_F_TXBUSY;
		uart_sched_softih(sc, SER_INT_TXIDLE);
	}
	return 0;
}

// Takes exactly one interrupt bit. A word with two bits set matches no case and gives null.
uart_ihand_t uart_bus_ihand(device_t, int ipend)
{
	switch (ipend) {
	case SER_INT_OVERRUN: return uart_intr_overrun;
	case SER_INT_BREAK: return uart_intr_break;
	case SER_INT_RXREADY: return uart_intr_rxready;
	case SER_INT_SIGCHG: return uart_intr_sigchg;
	case SER_INT_TXIDLE: return uart_intr_txidle;
	}
	return nullptr;
}

// A stuck status would keep the handler here: each round must clear what
// it saw, and a port that keeps reporting is left to its next interrupt.
static constexpr int UART_INTR_ROUNDS = 256;

void uart_intr(void *arg)
{
	auto sc = static_cast<struct uart_softc *>(arg);
	for (int round = 0; round < UART_INTR_ROUNDS && !(sc->sc_flags & UART_F_LEAVING); round++) {
		// The class is asked again after each round, so events that arrive during the handlers are
		// served before leaving. Several bits may be set in one answer, and overrun goes first
		// because its handler drains and flushes the receiver.
		int ipend = UART_IPEND(sc);
		if (ipend == 0)
			break;
		if (ipend & SER_INT_OVERRUN)
			uart_intr_overrun(sc);
		if (ipend & SER_INT_BREAK)
			uart_intr_break(sc);
		if (ipend & SER_INT_RXREADY)
			uart_intr_rxready(sc);
		if (ipend & SER_INT_SIGCHG)
			uart_intr_sigchg(sc);
		if (ipend & SER_INT_TXIDLE)
			uart_intr_txidle(sc);
	}
}

int uart_bus_ipend(device_t dev)
{
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	return UART_IPEND(sc);
}

int uart_bus_sysdev(device_t dev)
{
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	return sc->sc_sysdev != nullptr ? 1 : 0;
}

static struct resource *uart_alloc_window(struct uart_softc *sc, device_t dev)
{
	// Memory is tried first, then I/O ports. sc_rtype records which one it was, since the release
	// needs the same type. The caller sets sc_rrid beforehand.
	sc->sc_rtype = SYS_RES_MEMORY;
	sc->sc_rres = bus_alloc_resource(dev, sc->sc_rtype, &sc->sc_rrid, 0, ~0u, uart_getrange(sc->sc_class), RF_ACTIVE);
	if (sc->sc_rres == nullptr) {
		sc->sc_rtype = SYS_RES_IOPORT;
		sc->sc_rres =
		    bus_alloc_resource(dev, sc->sc_rtype, &sc->sc_rrid, 0, ~0u, uart_getrange(sc->sc_class), RF_ACTIVE);
	}
	return sc->sc_rres;
}

// The bus front end must have set sc_class in the softc before calling. A zero rclk selects the
// class's default clock.
int uart_bus_probe(device_t dev, int regshft, int rclk, int rid, int chan)
{
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	if (sc->sc_class == nullptr)
		return ENXIO;
	// Binds the method table; the UART_* calls on this softc depend on it.
	kobj_init(&sc->sc_obj, &sc->sc_class->cls);
	sc->sc_dev = dev;
	if (device_get_desc(dev) == nullptr)
		device_set_desc(dev, uart_getname(sc->sc_class));
	sc->sc_rrid = rid;
	if (uart_alloc_window(sc, dev) == nullptr)
		return ENXIO;
	sc->sc_bas.bst = rman_get_bustag(sc->sc_rres);
	sc->sc_bas.bsh = rman_get_bushandle(sc->sc_rres);
	sc->sc_bas.chan = (u_int)chan;
	sc->sc_bas.regshft = (u_int)regshft;
	sc->sc_bas.rclk = rclk != 0 ? (u_int)rclk : sc->sc_class->uc_rclk;
	for (struct uart_devinfo *di = uart_sysdevs; di != nullptr; di = di->next) {
		// Same channel, tag and handle means the same UART. The port then takes over the system
		// device's clock, so that both work out baud rates from the same figure.
		if (di->bas.chan == sc->sc_bas.chan && di->bas.bst == sc->sc_bas.bst && di->bas.bsh == sc->sc_bas.bsh) {
			sc->sc_sysdev = di;
			sc->sc_bas.rclk = di->bas.rclk;
			break;
		}
	}
	int error = UART_PROBE(sc);
	// Probe keeps no resources; attach allocates the window again.
	bus_release_resource(dev, sc->sc_rtype, sc->sc_rrid, sc->sc_rres);
	sc->sc_rres = nullptr;
	// In newbus a negative result is a successful bid, and one closer to zero wins, so -20 leaves
	// room for a more specific driver.
	return error != 0 ? error : -20;
}

// The nodes point straight into the softc, so a written value takes effect at the next interrupt.
// Setting me_threshold to 0 turns the modem-signal back-off off.
static int uart_sysctl_counter(struct sysctl_ctx_list *ctx, struct sysctl_oid *tree, struct uart_softc *sc)
{
	struct sysctl_oid_list *kids = SYSCTL_CHILDREN(tree);
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "fe_threshold", CTLFLAG_RW, &sc->sc_fe_threshold, 0,
	    "uart framing error backoff threshold");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "fe_storm", CTLFLAG_RW, &sc->sc_fe_storm, 0, "uart framing error storm");
	SYSCTL_ADD_UINT(ctx, kids, OID_AUTO, "framing errors", CTLFLAG_RW, &sc->sc_fe_count, 0, "uart framing error");
	SYSCTL_ADD_UINT(ctx, kids, OID_AUTO, "parity errors", CTLFLAG_RW, &sc->sc_pe_count, 0, "uart parity error");
	SYSCTL_ADD_UINT(ctx, kids, OID_AUTO, "overrun errors", CTLFLAG_RW, &sc->sc_oe_count, 0, "uart overrun error");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "me_threshold", CTLFLAG_RW, &sc->sc_me_threshold, 0,
	    "uart modem interrupt backoff threshold");
	SYSCTL_ADD_INT(ctx, kids, OID_AUTO, "me_storm", CTLFLAG_RW, &sc->sc_me_storm, 0, "uart modem interrupt storm");
	return 0;
}

// Gives back a class softc that replaced the generic one at attach.
static void uart_free_softc(device_t dev, struct uart_softc *sc)
{
	// The same comparison as in uart_bus_attach, so only a softc allocated there is freed. sc is
	// gone afterwards and callers must not touch it.
	if (sc->sc_class->cls.instance_size > sizeof(struct uart_softc)) {
		device_set_softc(dev, nullptr);
		free(sc, M_UART);
	}
}

// Takes back whatever attach has got so far, which is why each resource is tested before its
// release.
static void uart_undo(device_t dev, struct uart_softc *sc)
{
	callout_stop(&sc->sc_me_timer);
	free(sc->sc_rxbuf, M_UART);
	free(sc->sc_txbuf, M_UART);
	sc->sc_rxbuf = nullptr;
	sc->sc_txbuf = nullptr;
	if (sc->sc_ires != nullptr) {
		if (sc->sc_icookie != nullptr)
			bus_teardown_intr(dev, sc->sc_ires, sc->sc_icookie);
		bus_release_resource(dev, SYS_RES_IRQ, sc->sc_irid, sc->sc_ires);
		sc->sc_ires = nullptr;
		sc->sc_icookie = nullptr;
	}
	if (sc->sc_rres != nullptr) {
		bus_release_resource(dev, sc->sc_rtype, sc->sc_rrid, sc->sc_rres);
		sc->sc_rres = nullptr;
	}
	// Only the port's own mutex is destroyed; one borrowed from a system device stays. The null
	// pointer left behind tells uart_bus_detach that there is nothing to give back.
	if (sc->sc_hwmtx == &sc->sc_hwmtx_s)
		mtx_destroy(&sc->sc_hwmtx_s);
	sc->sc_hwmtx = nullptr;
}

static char uart_parity_letter(int parity)
{
	switch (parity) {
	case UART_PARITY_NONE: return 'n';
	case UART_PARITY_ODD: return 'o';
	case UART_PARITY_EVEN: return 'e';
	case UART_PARITY_MARK: return 'm';
	case UART_PARITY_SPACE: return 's';
	}
	return '?';
}

int uart_bus_attach(device_t dev)
{
	int disabled = 0;
	// Reports success without taking anything, so the unit stays attached but idle, with sc_hwmtx
	// still null.
	if (resource_int_value(uart_driver_name, device_get_unit(dev), "disabled", &disabled) == 0 && disabled) {
		device_printf(dev, "disabled by hints\n");
		return 0;
	}
	auto sc0 = static_cast<struct uart_softc *>(device_get_softc(dev));
	struct uart_softc *sc = sc0;
	// A class may extend the softc with fields of its own. The larger record starts as a copy of
	// what probe filled in, with the rest zeroed, and replaces the generic one, so code below must
	// use sc and not sc0.
	if (sc0->sc_class->cls.instance_size > sizeof(struct uart_softc)) {
		sc = static_cast<struct uart_softc *>(malloc(sc0->sc_class->cls.instance_size, M_UART, M_WAITOK | M_ZERO));
		*sc = *sc0;
		device_set_softc(dev, sc);
	}
	// The interrupt is hooked up before the buffers exist and before the class is attached; with
	// this flag set uart_intr returns at once.
	sc->sc_flags |= UART_F_LEAVING;
	// A system device that already has a mutex shares it, so that console output and this port
	// exclude each other. Otherwise the port makes its own, a spin mutex because a fast interrupt
	// handler may not sleep.
	if (sc->sc_sysdev != nullptr && sc->sc_sysdev->hwmtx != nullptr) {
		sc->sc_hwmtx = sc->sc_sysdev->hwmtx;
	} else {
		mtx_init(&sc->sc_hwmtx_s, "uart_hwmtx", nullptr, MTX_SPIN);
		sc->sc_hwmtx = &sc->sc_hwmtx_s;
	}
	callout_init(&sc->sc_me_timer, CALLOUT_MPSAFE);
	if (uart_alloc_window(sc, dev) == nullptr) {
		uart_undo(dev, sc);
		uart_free_softc(dev, sc);
		return ENXIO;
	}
	// The window was allocated anew, so its tag and handle are read again; channel, shift and
	// clock stay as probe left them.
	sc->sc_bas.bsh = rman_get_bushandle(sc->sc_rres);
	sc->sc_bas.bst = rman_get_bustag(sc->sc_rres);

	sc->sc_irid = 0;
	sc->sc_ires = bus_alloc_resource_any(dev, SYS_RES_IRQ, &sc->sc_irid, RF_ACTIVE | RF_SHAREABLE);
	if (sc->sc_ires != nullptr) {
		// A fast handler is preferred. If it is refused, perhaps because the line is shared, the
		// same function is set up as an ordinary MPSAFE handler; if that fails too, the port is
		// marked as polled.
		int error = bus_setup_intr(dev, sc->sc_ires, INTR_TYPE_TTY | INTR_FAST, uart_intr, sc, &sc->sc_icookie);
		if (error == 0) {
			sc->sc_flags |= UART_F_FASTINTR;
		} else {
			error = bus_setup_intr(dev, sc->sc_ires, INTR_TYPE_TTY | INTR_MPSAFE, uart_intr, sc, &sc->sc_icookie);
		}
		if (error != 0) {
			device_printf(dev, "could not activate interrupt\n");
			bus_release_resource(dev, SYS_RES_IRQ, sc->sc_irid, sc->sc_ires);
			sc->sc_ires = nullptr;
			sc->sc_icookie = nullptr;
		}
	}
	if (sc->sc_ires == nullptr)
		sc->sc_flags |= UART_F_POLLED;

	sc->sc_rxbufsz = UART_RXBUFSZ;
	sc->sc_rxbuf = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * (size_t)sc->sc_rxbufsz, M_UART, M_WAITOK));
	// Sized by the transmit FIFO, so sc_txfifosz has to be known before UART_ATTACH runs.
	sc->sc_txbuf = static_cast<uint8_t *>(malloc((size_t)sc->sc_txfifosz, M_UART, M_WAITOK));
	sc->sc_me_threshold = 100;

	int error = UART_ATTACH(sc);
	if (error != 0) {
		uart_undo(dev, sc);
		uart_free_softc(dev, sc);
		return error;
	}

	if (sc->sc_flags & (UART_F_HWIFLOW | UART_F_HWOFLOW)) {
		const char *sep = "";
		printf("%s: ", device_get_nameunit(dev));
		if (sc->sc_flags & UART_F_HWIFLOW) {
			printf("%sRTS iflow", sep);
			sep = ", ";
		}
		if (sc->sc_flags & UART_F_HWOFLOW)
			printf("%sCTS oflow", sep);
		printf("\n");
	}
	if (bootverbose && (sc->sc_flags & (UART_F_FASTINTR | UART_F_POLLED))) {
		const char *sep = "";
		printf("%s: ", device_get_nameunit(dev));
		if (sc->sc_flags & UART_F_FASTINTR) {
			printf("%sfast interrupt", sep);
			sep = ", ";
		}
		if (sc->sc_flags & UART_F_POLLED)
			printf("%spolled mode", sep);
		printf("\n");
	}
	if (struct uart_devinfo *di = sc->sc_sysdev) {
		// A rate of 0 is replaced by the one the class reads from the hardware, so the line
		// printed below shows the real speed.
		if (di->baudrate == 0) {
			if (UART_IOCTL(sc, UART_IOCTL_BAUD, reinterpret_cast<intptr_t>(&di->baudrate)) != 0)
				di->baudrate = -1;
		}
		static const char *const kinds[] = {"console", "debug port", "keyboard"};
		const char *kind = di->type >= 0 && di->type <= 2 ? kinds[di->type] : "unknown system device";
		device_printf(dev, "%s (%d,%c,%d,%d)\n", kind, di->baudrate, uart_parity_letter(di->parity), di->databits,
		    di->stopbits);
	}

	// A system device with an attach hook of its own keeps the port to itself; all others, the
	// plain console included, get a terminal.
	error = (sc->sc_sysdev != nullptr && sc->sc_sysdev->attach != nullptr) ? sc->sc_sysdev->attach(sc)
	                                                                        : uart_tty_attach(sc);
	if (error != 0) {
		UART_DETACH(sc);
		uart_undo(dev, sc);
		uart_free_softc(dev, sc);
		return error;
	}
	// Lends the mutex to the console code, which from now on locks against this port's interrupt.
	// It waits until nothing can fail any more, since a failed attach destroys the mutex.
	if (sc->sc_sysdev != nullptr)
		sc->sc_sysdev->hwmtx = sc->sc_hwmtx;
	sc->sc_flags &= (uint8_t)~UART_F_LEAVING;
	// Interrupts that came while the flag was set were ignored, so the handler is run once by hand
	// to serve what they left pending.
	uart_intr(sc);
	uart_sysctl_counter(device_get_sysctl_ctx(dev), device_get_sysctl_tree(dev), sc);
	return 0;
}

int uart_bus_detach(device_t dev)
{
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	if (sc == nullptr || sc->sc_hwmtx == nullptr)
		return 0;                                   // disabled by hints: nothing was taken
	sc->sc_flags |= UART_F_LEAVING;
	// Taken back before uart_undo destroys the mutex, so that the console code goes on without a
	// lock and not with a dead one.
	if (sc->sc_sysdev != nullptr)
		sc->sc_sysdev->hwmtx = nullptr;
	callout_stop(&sc->sc_me_timer);
	UART_DETACH(sc);
	// Mirrors the choice made at attach: the system device's own hook, or else the terminal glue.
	if (sc->sc_sysdev != nullptr && sc->sc_sysdev->detach != nullptr)
		sc->sc_sysdev->detach(sc);
	else
		uart_tty_detach(sc);
	uart_undo(dev, sc);
	uart_free_softc(dev, sc);
	return 0;
}
