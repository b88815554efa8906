// A serial port as a terminal: the record's hooks, its device nodes, and
// the software interrupt that hands what the fast interrupt gathered
// (received characters, breaks, signal changes, transmit completion) to
// the line discipline.
#include "sys/dev/uart/uart_bus.h"

#include "machine/atomic.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/interrupt.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/tty.h"

struct intr_event *tty_ithd;

static struct uart_softc *tty_port(struct tty *tp) { return static_cast<struct uart_softc *>(tp->t_sc); }

// Hooks ask this first, so that a port on its way out is not touched.
static bool port_gone(struct uart_softc *sc) { return sc == nullptr || (sc->sc_flags & UART_F_LEAVING); }

static int uart_tty_open(struct tty *tp, struct cdev *)
{
	struct uart_softc *sc = tty_port(tp);
	if (port_gone(sc))
		return ENXIO;
	sc->sc_flags |= UART_F_OPENED;
	return 0;
}

static void uart_tty_close(struct tty *tp)
{
	struct uart_softc *sc = tty_port(tp);
	// Without an earlier open there is nothing to undo.
	if (port_gone(sc) || !(sc->sc_flags & UART_F_OPENED))
		return;
	if (sc->sc_flags & UART_F_HWIFLOW)
		UART_IOCTL(sc, UART_IOCTL_IFLOW, 0);
	if (sc->sc_flags & UART_F_HWOFLOW)
		UART_IOCTL(sc, UART_IOCTL_OFLOW, 0);
	// Delta bits without state bits drop DTR and RTS; a system device keeps both, as its line is
	// still in use.
	if (sc->sc_sysdev == nullptr)
		UART_SETSIG(sc, SER_DELTA(SER_DTR) | SER_DELTA(SER_RTS));
	wakeup(sc);
	sc->sc_flags &= (uint8_t)~UART_F_OPENED;
}

static void uart_tty_oproc(struct tty *tp)
{
	struct uart_softc *sc = tty_port(tp);
	if (port_gone(sc) || tty_gone(tp))
		return;
	// Without hardware input flow control RTS is driven here: dropped when the input queue blocks,
	// raised when it has room, and written only when the level differs.
	if ((tp->t_termios.c_cflag & CRTS_IFLOW) && !(sc->sc_flags & UART_F_HWIFLOW)) {
		if ((tp->t_state & TS_TBLOCK) && (sc->sc_hwsig & SER_RTS))
			UART_SETSIG(sc, SER_DELTA(SER_RTS));
		else if (!(tp->t_state & TS_TBLOCK) && !(sc->sc_hwsig & SER_RTS))
			UART_SETSIG(sc, SER_DELTA(SER_RTS) | SER_RTS);
	}
	// sc_txbuf still belongs to the chunk under way; the transmit interrupt clears the busy state
	// and starts output again.
	if ((tp->t_state & (TS_TTSTOP | TS_BUSY)) || (sc->sc_flags & UART_F_TXBUSY))
		return;
	if (tp->t_outq.c_cc > 0) {
		sc->sc_txdatasz = q_to_b(&tp->t_outq, sc->sc_txbuf, sc->sc_txfifosz);
		// Set before the transmit, so that a completion arriving at once finds the flag to clear.
		tp->t_state |= TS_BUSY;
		UART_TRANSMIT(sc);
	}
	ttwwakeup(tp);
}

static void uart_tty_stop(struct tty *tp, int rw)
{
	struct uart_softc *sc = tty_port(tp);
	if (port_gone(sc) || tty_gone(tp))
		return;
	if (rw & FWRITE) {
		if (sc->sc_flags & UART_F_TXBUSY) {
			sc->sc_flags &= (uint8_t)~UART_F_TXBUSY;
			// Reached only with a chunk in the chip, so an idle transmitter is not reset.
			UART_FLUSH(sc, UART_FLUSH_TRANSMITTER);
		}
		tp->t_state &= ~TS_BUSY;
	}
	if (rw & FREAD) {
		UART_FLUSH(sc, UART_FLUSH_RECEIVER);
		// Both indexes go back together, which leaves the ring empty.
		sc->sc_rxget = sc->sc_rxput = 0;
	}
}

static int uart_tty_param(struct tty *tp, struct termios *t)
{
	struct uart_softc *sc = tty_port(tp);
	if (port_gone(sc))
		return ENODEV;
	// The port has a single divisor for both directions, so the speeds must agree; an output speed
	// of 0 is let through as a hang-up.
	if (t->c_ispeed != t->c_ospeed && t->c_ospeed != 0)
		return EINVAL;
	if (sc->sc_sysdev != nullptr) {
		// The system device's rate overrides the one asked for, and the caller sees it in t.
		// CLOCAL on and HUPCL off keep a lost carrier or a last close from cutting the line.
		t->c_ispeed = t->c_ospeed = (speed_t)sc->sc_sysdev->baudrate;
		t->c_cflag |= CLOCAL;
		t->c_cflag &= ~HUPCL;
	}
	if (t->c_ospeed == 0) {
		UART_SETSIG(sc, SER_DELTA(SER_DTR) | SER_DELTA(SER_RTS));
		return 0;
	}
	int databits;
	switch (t->c_cflag & CSIZE) {
	case CS5: databits = 5; break;
	case CS6: databits = 6; break;
	case CS7: databits = 7; break;
	default: databits = 8; break;
	}
	int stopbits = (t->c_cflag & CSTOPB) ? 2 : 1;
	int parity;
	if (t->c_cflag & PARENB)
		parity = (t->c_cflag & PARODD) ? UART_PARITY_ODD : UART_PARITY_EVEN;
	else
		parity = UART_PARITY_NONE;
	// Comes before the signal changes, so a refused format leaves DTR and RTS as they were.
	if (UART_PARAM(sc, (int)t->c_ospeed, databits, stopbits, parity) != 0)
		return EINVAL;
	UART_SETSIG(sc, SER_DELTA(SER_DTR) | SER_DTR);
	// RTS is left to the chip when it does flow control itself; otherwise it goes up, unless input
	// is blocked right now.
	if (sc->sc_flags & UART_F_HWIFLOW) {
		UART_IOCTL(sc, UART_IOCTL_IFLOW, (t->c_cflag & CRTS_IFLOW) ? 1 : 0);
	} else if ((t->c_cflag & CRTS_IFLOW) && (tp->t_state & TS_TBLOCK)) {
		UART_SETSIG(sc, SER_DELTA(SER_RTS));
	} else {
		UART_SETSIG(sc, SER_DELTA(SER_RTS) | SER_RTS);
	}
	if (sc->sc_flags & UART_F_HWOFLOW)
		UART_IOCTL(sc, UART_IOCTL_OFLOW, (t->c_cflag & CCTS_OFLOW) ? 1 : 0);
	ttsetwater(tp);
	return 0;
}

static int uart_tty_modem(struct tty *tp, int biton, int bitoff)
{
	struct uart_softc *sc = tty_port(tp);
	if (port_gone(sc))
		return 0;
	if (biton != 0 || bitoff != 0) {
		// A bit in bitoff gets its delta but no state bit, which drops it: SER_DTR on with SER_RTS
		// off raises DTR and lowers RTS.
		int sig = SER_DELTA(biton) | SER_DELTA(bitoff) | biton;
		UART_SETSIG(sc, sig);
	}
	return sc->sc_hwsig;
}

static void uart_tty_break(struct tty *tp, int state)
{
	struct uart_softc *sc = tty_port(tp);
	if (!port_gone(sc))
		UART_IOCTL(sc, UART_IOCTL_BREAK, state);
}

// Runs as the software interrupt that uart_tty_attach registers, and works through one snapshot of
// the pending bits.
void uart_tty_intr(void *arg)
{
	auto sc = static_cast<struct uart_softc *>(arg);
	if (port_gone(sc))
		return;
	uint32_t pend;
	// Takes the bits and zeroes them in one atomic step; a bit added in between makes the swap
	// fail and is picked up by the next round.
	do
		pend = sc->sc_ttypend;
	while (!atomic_cmpset_32(&sc->sc_ttypend, pend, 0));
	if (!(pend & SER_INT_MASK))
		return;
	struct tty *tp = sc->sc_tty;
	if (tp == nullptr)
		return;
	if (pend & SER_INT_RXREADY) {
		// When the line discipline blocks input, the rest stays in the ring.
		while (!uart_rx_empty(sc) && !(tp->t_state & TS_TBLOCK)) {
			int xc = uart_rx_get(sc);
			int c = xc & 0xff;
			if (xc & UART_STAT_FRAMERR)
				c |= TTY_FE;
			if (xc & UART_STAT_OVERRUN)
				c |= TTY_OE;
			if (xc & UART_STAT_PARERR)
				c |= TTY_PE;
			ttyld_rint(tp, c);
		}
	}
	// A break reaches the line discipline as a plain zero character.
	if ((pend & SER_INT_BREAK) && !(tp->t_termios.c_iflag & IGNBRK))
		ttyld_rint(tp, 0);
	if (pend & SER_INT_SIGCHG) {
		int sig = (int)pend & SER_MASK_STATE;
		if (pend & SER_DELTA(SER_DCD))
			ttyld_modem(tp, (sig & SER_DCD) ? 1 : 0);
		// CTS is followed in software only when the terminal asked for it and the chip does not do
		// it; losing CTS stops output, and its return restarts what had been held.
		if ((pend & SER_DELTA(SER_CTS)) && (tp->t_termios.c_cflag & CCTS_OFLOW) &&
		    !(sc->sc_flags & UART_F_HWOFLOW)) {
			if (sig & SER_CTS) {
				tp->t_state &= ~TS_TTSTOP;
				ttyld_start(tp);
			} else {
				tp->t_state |= TS_TTSTOP;
			}
		}
	}
	if (pend & SER_INT_TXIDLE) {
		// Has to be cleared before the start, or uart_tty_oproc would return without sending.
		tp->t_state &= ~TS_BUSY;
		ttyld_start(tp);
	}
}

int uart_tty_attach(struct uart_softc *sc)
{
	struct tty *tp = ttyalloc();
	sc->sc_tty = tp;
	tp->t_sc = sc;
	tp->t_oproc = uart_tty_oproc;
	tp->t_param = uart_tty_param;
	tp->t_stop = uart_tty_stop;
	tp->t_modem = uart_tty_modem;
	tp->t_break = uart_tty_break;
	tp->t_open = uart_tty_open;
	tp->t_close = uart_tty_close;
	tp->t_pps = nullptr;
	int unit = device_get_unit(sc->sc_dev);
	if (sc->sc_sysdev != nullptr && sc->sc_sysdev->type == UART_DEV_CONSOLE) {
		// The console entry gets the unit's name, "ttyu0" for unit 0.
		if (auto cn = static_cast<struct consdev *>(sc->sc_sysdev->cookie))
			snprintf(cn->cn_name, sizeof(cn->cn_name), "ttyu%d", unit);
		ttyconsolemode(tp, 0);
	}
	// The handler is in place before ttycreate makes the nodes that let the port be opened.
	swi_add(&tty_ithd, uart_driver_name, uart_tty_intr, sc, SWI_TTY, INTR_TYPE_TTY, &sc->sc_softih);
	ttycreate(tp, nullptr, 0, TTYCREATE_CALLOUT, "u%r", unit);
	return 0;
}

int uart_tty_detach(struct uart_softc *sc)
{
	struct tty *tp = sc->sc_tty;
	if (tp == nullptr)
		return 0;
	tp->t_pps = nullptr;
	// The order matters: the terminal is marked gone, then the handler that uses it is removed,
	// and only then is it freed.
	ttygone(tp);
	if (sc->sc_softih != nullptr)
		swi_remove(sc->sc_softih);
	sc->sc_softih = nullptr;
	ttyfree(tp);
	// Makes a second detach return at once, and uart_tty_intr does nothing without a terminal.
	sc->sc_tty = nullptr;
	return 0;
}
