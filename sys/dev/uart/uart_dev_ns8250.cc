// The ns8250 class: 8250, 16450, 16550 and compatible UARTs. Every value
// the registers hand back is the device's word, not ours: loops on a
// status bit are bounded, a zero divisor is no rate.
#include "sys/dev/uart/uart_bus.h"

#include "machine/atomic.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kernel.h"
#include "sys/systm.h"
#include "sys/tty.h"

namespace {

// Registers.
constexpr int REG_DATA = 0, REG_DLL = 0, REG_IER = 1, REG_DLH = 1, REG_IIR = 2, REG_FCR = 2, REG_EFR = 2,
              REG_LCR = 3, REG_MCR = 4, REG_LSR = 5, REG_MSR = 6;

// LCR_DLAB turns offsets 0 and 1 from the data and interrupt enable registers into the two halves
// of the divisor, so code that sets it must clear it before the next data or IER access.
constexpr uint8_t LCR_STOPB = 0x04, LCR_SBREAK = 0x40, LCR_DLAB = 0x80;
constexpr uint8_t IER_ERXRDY = 0x01, IER_ETXRDY = 0x02, IER_ERLS = 0x04, IER_EMSC = 0x08;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_RCV_RST = 0x02, FCR_XMT_RST = 0x04, FCR_RX_HIGH = 0x80;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_IE = 0x08, MCR_LOOPBACK = 0x10;
constexpr uint8_t LSR_RXRDY = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10, LSR_THRE = 0x20,
                  LSR_TEMT = 0x40;
// IIR_MLSC is zero, so a modem status interrupt shows only by comparing for equality, after
// IIR_NOPEND is ruled out and IIR_IMASK applied; no bit test can find it.
constexpr uint8_t IIR_NOPEND = 0x01, IIR_IMASK = 0x0f, IIR_RLS = 0x06, IIR_RXRDY = 0x04, IIR_RXTOUT = 0x0c,
                  IIR_TXRDY = 0x02, IIR_MLSC = 0x00, IIR_FIFO_MASK = 0xc0;
constexpr uint8_t MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80;
constexpr uint8_t EFR_RTS = 0x40, EFR_CTS = 0x80;

constexpr int DEFAULT_RCLK = 1843200;
// With the DELAY(4) between polls this makes about one second of delay for a single wait.
constexpr int PUTC_POLLS = 250000;
constexpr int CLRINT_ROUNDS = 4095;

} // namespace

// Zero silences the port: ns8250_putc drops its character and ns8250_bus_transmit returns with its
// chunk unsent.
int console_state = 1;

struct ns8250_softc {
	// Has to stay the first member: the methods get a uart_softc pointer and cast it to this type.
	struct uart_softc base;
	// Reads at the FIFO control register's offset return the IIR, so the wanted value is kept here
	// to be written again after a flush.
	uint8_t fcr;
	uint8_t ier;
	uint8_t mcr;
};

// Returns 0 when no 16-bit divisor comes within 3 percent of the rate. With rclk 1843200, 115200
// baud gives divisor 1 and error 0; 100000 baud also gives 1, which really runs at 115200, an
// error of 152 tenths of a percent, and is refused.
static int ns8250_divisor(int rclk, int baudrate)
{
	if (baudrate <= 0)
		return 0;
	int actual_baud, divisor, error;
	// Dividing by eight times the rate gives twice the divisor; adding one and halving then rounds
	// to nearest: 1843200 / 921600 = 2, and 3 >> 1 = 1.
	divisor = (int)(((unsigned)rclk / ((unsigned)baudrate << 3) + 1) >> 1);
	if (divisor == 0 || divisor >= 65536)
		return 0;
	actual_baud = rclk / (divisor << 4);
	// Tenths of a percent, rounded the same way; the 64-bit product keeps the factor 2000 from
	// overflowing an int.
	error = (int)(((int64_t)(actual_baud - baudrate) * 2000 / baudrate + 1) >> 1);
	if (error < -30 || error > 30)
		return 0;
	return divisor;
}

// One bit time in microseconds from the divisor in the chip; a chip that
// reads back 0 gets the fastest rate's.
static int ns8250_delay(struct uart_bas *bas)
{
	uint8_t lcr = uart_getreg(bas, REG_LCR);
	// With the latch bit clear, reading offset 0 would take a received byte instead of the
	// divisor.
	uart_setreg(bas, REG_LCR, lcr | LCR_DLAB);
	int divisor = uart_getreg(bas, REG_DLL) | uart_getreg(bas, REG_DLH) << 8;
	uart_setreg(bas, REG_LCR, lcr);
	if (divisor == 0)
		divisor = 1;
	u_int rclk = bas->rclk != 0 ? bas->rclk : DEFAULT_RCLK;
	// Divisor 12 at 1843200 Hz gives 192000000 / 1843200 = 104 microseconds, the bit time of 9600
	// baud. Larger divisors count the clock in kilohertz, held to at least 1 so that a clock under
	// 1000 Hz cannot divide by zero.
	if (divisor <= 134)
		return (int)(16000000u * (uint64_t)divisor / rclk);
	return (int)(16000u * (uint64_t)divisor / (rclk / 1000 != 0 ? rclk / 1000 : 1));
}

// Acknowledges one cause per round by reading the register that clears it, until the chip reports
// none or the rounds run out. A transmit interrupt has no branch because the IIR read itself
// clears it.
static void ns8250_clrint(struct uart_bas *bas)
{
	uint8_t iir = uart_getreg(bas, REG_IIR);
	for (int n = 0; (iir & IIR_NOPEND) == 0 && n < CLRINT_ROUNDS; n++) {
		iir &= IIR_IMASK;
		if (iir == IIR_RLS) {
			uint8_t lsr = uart_getreg(bas, REG_LSR);
			// A byte received with a break, framing or parity error is still in the receiver after
			// the LSR read, so it is taken out and dropped.
			if (lsr & (LSR_BI | LSR_FE | LSR_PE))
				(void)uart_getreg(bas, REG_DATA);
		} else if (iir == IIR_RXRDY || iir == IIR_RXTOUT) {
			(void)uart_getreg(bas, REG_DATA);
		} else if (iir == IIR_MLSC) {
			(void)uart_getreg(bas, REG_MSR);
		}
		iir = uart_getreg(bas, REG_IIR);
	}
}

// Waits for the chip to empty, where ns8250_flush resets its FIFOs at once; EIO means a limit ran
// out first.
static int ns8250_drain(struct uart_bas *bas, int what)
{
	int delay = ns8250_delay(bas);
	if (what & UART_FLUSH_TRANSMITTER) {
		// Polls are one bit time apart, so this allows 10239 bit times, about a thousand
		// characters of ten bits.
		int limit = 10240;
		while ((uart_getreg(bas, REG_LSR) & LSR_TEMT) == 0 && --limit)
			DELAY(delay);
		if (limit == 0)
			return EIO;
	}
	if (what & UART_FLUSH_RECEIVER) {
		int limit = 40960;
		while ((uart_getreg(bas, REG_LSR) & LSR_RXRDY) && --limit) {
			(void)uart_getreg(bas, REG_DATA);
			DELAY(delay << 2);
		}
		if (limit == 0)
			return EIO;
	}
	return 0;
}

static void ns8250_flush(struct uart_bas *bas, int what)
{
	uint8_t fcr = FCR_ENABLE;
	if (what & UART_FLUSH_TRANSMITTER)
		fcr |= FCR_XMT_RST;
	if (what & UART_FLUSH_RECEIVER)
		fcr |= FCR_RCV_RST;
	// This write carries no receive trigger level, so a caller that wants one has to write its own
	// value afterwards.
	uart_setreg(bas, REG_FCR, fcr);
}

// A rate of zero or less leaves the chip's divisor alone. A rate that ns8250_divisor refuses
// returns EINVAL before any register is written, so the old settings stay in force.
static int ns8250_param(struct uart_bas *bas, int baudrate, int databits, int stopbits, int parity)
{
	uint8_t lcr = databits > 7 ? 3 : databits == 7 ? 2 : databits == 6 ? 1 : 0;
	if (stopbits > 1)
		lcr |= LCR_STOPB;
	lcr |= (uint8_t)(parity << 3);
	if (baudrate > 0) {
		int divisor = ns8250_divisor((int)bas->rclk, baudrate);
		if (divisor == 0)
			return EINVAL;
		uart_setreg(bas, REG_LCR, lcr | LCR_DLAB);
		uart_setreg(bas, REG_DLL, (uint8_t)divisor);
		uart_setreg(bas, REG_DLH, (uint8_t)(divisor >> 8));
	}
	uart_setreg(bas, REG_LCR, lcr);
	return 0;
}

// Refuses an address where bits that this class reads as zero are set. A bus that returns 0xff for
// an absent chip fails the first test, as 0xff & 0x30 is not zero.
static int ns8250_probe(struct uart_bas *bas)
{
	if (uart_getreg(bas, REG_IIR) & 0x30)
		return ENXIO;
	if (uart_getreg(bas, REG_MCR) & 0xe0)
		return ENXIO;
	return 0;
}

static void ns8250_init(struct uart_bas *bas, int baudrate, int databits, int stopbits, int parity)
{
	// ns8250_param computes the divisor from this clock, so the default has to be in place first.
	if (bas->rclk == 0)
		bas->rclk = DEFAULT_RCLK;
	ns8250_param(bas, baudrate, databits, stopbits, parity);
	// The sources are masked before ns8250_clrint runs, so that no new cause comes up behind it;
	// the upper four bits are carried over.
	uart_setreg(bas, REG_IER, uart_getreg(bas, REG_IER) & 0xf0);
	uart_setreg(bas, REG_FCR, 0);
	uart_setreg(bas, REG_MCR, MCR_IE | MCR_RTS | MCR_DTR);
	ns8250_clrint(bas);
}

static void ns8250_term(struct uart_bas *bas) { uart_setreg(bas, REG_MCR, MCR_IE); }

static void ns8250_putc(struct uart_bas *bas, int c)
{
	if (console_state == 0)
		return;
	int limit = PUTC_POLLS;
	// When the limit runs out the character is written all the same, so a stuck chip costs time
	// but does not hang the caller.
	while ((uart_getreg(bas, REG_LSR) & LSR_THRE) == 0 && --limit)
		DELAY(4);
	uart_setreg(bas, REG_DATA, (uint8_t)c);
	limit = PUTC_POLLS;
	// Waiting for the shift register too means the character is out on the line at return, unless
	// this limit ran out.
	while ((uart_getreg(bas, REG_LSR) & LSR_TEMT) == 0 && --limit)
		DELAY(4);
}

static int ns8250_poll(struct uart_bas *bas)
{
	if (uart_getreg(bas, REG_LSR) & LSR_RXRDY)
		return uart_getreg(bas, REG_DATA);
	return -1;
}

static int ns8250_getc(struct uart_bas *bas, struct mtx *hwmtx)
{
	for (;;) {
		// The mutex is taken afresh for each poll and released before the delay, so others can
		// reach the port while this one waits for a key.
		if (hwmtx != nullptr)
			mtx_lock_spin(hwmtx);
		if (uart_getreg(bas, REG_LSR) & LSR_RXRDY) {
			int c = uart_getreg(bas, REG_DATA);
			if (hwmtx != nullptr)
				mtx_unlock_spin(hwmtx);
			return c;
		}
		// A far end that dropped DSR with nothing received sends no key:
		// waiting would hold the kernel for ever.
		bool gone = (uart_getreg(bas, REG_MSR) & MSR_DSR) == 0;
		if (hwmtx != nullptr)
			mtx_unlock_spin(hwmtx);
		if (gone)
			return -1;
		DELAY(4);
	}
}

struct uart_ops uart_ns8250_ops = {ns8250_probe, ns8250_init, ns8250_term, ns8250_putc, ns8250_poll, ns8250_getc};

// Bus methods, under the port's spin mutex unless the debugger runs.
static void hw_lock(struct uart_softc *sc)
{
	// While the debugger runs, the mutex's holder may be stopped, and spinning for it would not
	// end.
	if (!kdb_active && sc->sc_hwmtx != nullptr)
		mtx_lock_spin(sc->sc_hwmtx);
}
static void hw_unlock(struct uart_softc *sc)
{
	if (!kdb_active && sc->sc_hwmtx != nullptr)
		mtx_unlock_spin(sc->sc_hwmtx);
}

static void ns8250_fe_storm_expire(void *arg)
{
	auto sc = static_cast<struct uart_softc *>(arg);
	// A pending callout means the timer was started again as this handler came up, so the storm
	// lasts until the later expiry.
	if (!callout_pending(&sc->sc_fe_timer))
		sc->sc_fe_storm = 0;
}

static void ns8250_start_fe_storm_timeout(struct uart_softc *sc)
{
	callout_reset(&sc->sc_fe_timer, (int)(uart_fe_storm_timeout * (u_int)hz), ns8250_fe_storm_expire, sc);
}

static int ns8250_bus_getsig(struct uart_softc *sc);

static int ns8250_bus_attach(struct uart_softc *sc)
{
	auto ns8250 = reinterpret_cast<struct ns8250_softc *>(sc);
	struct uart_bas *bas = &sc->sc_bas;
	ns8250->mcr = uart_getreg(bas, REG_MCR);
	ns8250->fcr = FCR_ENABLE | FCR_RX_HIGH;
	uart_setreg(bas, REG_FCR, ns8250->fcr);
	ns8250_flush(bas, UART_FLUSH_RECEIVER | UART_FLUSH_TRANSMITTER);
	// The flush left FCR_RX_HIGH out, so the kept value goes in again.
	uart_setreg(bas, REG_FCR, ns8250->fcr);
	// The outputs the chip already drives are recorded, not changed, so a line in use stays up
	// across attach.
	if (ns8250->mcr & MCR_DTR)
		sc->sc_hwsig |= SER_DTR;
	if (ns8250->mcr & MCR_RTS)
		sc->sc_hwsig |= SER_RTS;
	ns8250_bus_getsig(sc);
	callout_init(&sc->sc_fe_timer, CALLOUT_MPSAFE);
	sc->sc_fe_threshold = 20;
	// Old causes are cleared before the sources are enabled, and MCR_IE goes on last, once the
	// softc is filled in.
	ns8250_clrint(bas);
	ns8250->ier = (uint8_t)((uart_getreg(bas, REG_IER) & 0xf0) | IER_EMSC | IER_ERLS | IER_ERXRDY);
	uart_setreg(bas, REG_IER, ns8250->ier);
	ns8250->mcr |= MCR_IE;
	uart_setreg(bas, REG_MCR, ns8250->mcr);
	return 0;
}

static int ns8250_bus_detach(struct uart_softc *sc)
{
	struct uart_bas *bas = &sc->sc_bas;
	hw_lock(sc);
	uart_setreg(bas, REG_IER, uart_getreg(bas, REG_IER) & 0xf0);
	ns8250_clrint(bas);
	hw_unlock(sc);
	// The handler writes to the softc, so it must not stay scheduled once the port goes.
	callout_stop(&sc->sc_fe_timer);
	return 0;
}

static int ns8250_bus_flush(struct uart_softc *sc, int what)
{
	auto ns8250 = reinterpret_cast<struct ns8250_softc *>(sc);
	struct uart_bas *bas = &sc->sc_bas;
	int error = 0;
	hw_lock(sc);
	// A one-byte receiver has no FIFO to reset, so it is polled empty instead, which can fail with
	// EIO.
	if (sc->sc_rxfifosz < 2) {
		error = ns8250_drain(bas, what);
	} else {
		ns8250_flush(bas, what);
		uart_setreg(bas, REG_FCR, ns8250->fcr);
	}
	hw_unlock(sc);
	return error;
}

// Returns the signal state plus a delta bit for an input that changed, but stores the state
// without deltas, so a change is reported once. If DCD is stored as off and the MSR shows 0x80,
// the result holds SER_DCD and its delta; the next call, with DCD still on, returns SER_DCD alone.
static int ns8250_bus_getsig(struct uart_softc *sc)
{
	uint32_t old, sig;
	do {
		// If sc_hwsig changes before the swap below, as by ns8250_bus_setsig on another processor,
		// the swap fails and all is worked out again from the new value.
		old = (uint32_t)sc->sc_hwsig;
		sig = old;
		hw_lock(sc);
		uint8_t msr = uart_getreg(&sc->sc_bas, REG_MSR);
		hw_unlock(sc);
		auto follow = [&](uint8_t bit, uint32_t s) {
			bool on = (msr & bit) != 0;
			if (on != ((sig & s) != 0))
				sig |= (uint32_t)SER_DELTA((int)s);
			sig = on ? sig | s : sig & ~s;
		};
		follow(MSR_DCD, SER_DCD);
		follow(MSR_CTS, SER_CTS);
		follow(MSR_DSR, SER_DSR);
		follow(MSR_RI, SER_RI);
	} while (!atomic_cmpset_32(reinterpret_cast<volatile uint32_t *>(&sc->sc_hwsig), old, sig & ~(uint32_t)SER_MASK_DELTA));
	return (int)sig;
}

// A delta bit in sig selects a signal and the state bit gives its level: SER_DELTA(SER_DTR) alone
// drops DTR, with SER_DTR added it raises it. A signal without its delta bit keeps its level.
static int ns8250_bus_setsig(struct uart_softc *sc, int sig)
{
	auto ns8250 = reinterpret_cast<struct ns8250_softc *>(sc);
	uint32_t old, news;
	do {
		old = (uint32_t)sc->sc_hwsig;
		news = old;
		if (sig & SER_DELTA(SER_DTR)) {
			uint32_t want = (uint32_t)sig & SER_DTR;
			if ((news & SER_DTR) != want)
				news |= (uint32_t)SER_DELTA(SER_DTR);
			news = (news & ~(uint32_t)SER_DTR) | want;
		}
		if (sig & SER_DELTA(SER_RTS)) {
			uint32_t want = (uint32_t)sig & SER_RTS;
			if ((news & SER_RTS) != want)
				news |= (uint32_t)SER_DELTA(SER_RTS);
			news = (news & ~(uint32_t)SER_RTS) | want;
		}
	} while (!atomic_cmpset_32(reinterpret_cast<volatile uint32_t *>(&sc->sc_hwsig), old, news));
	hw_lock(sc);
	// Working on the kept copy preserves the other bits, among them the MCR_IE that attach set.
	ns8250->mcr &= (uint8_t)~(MCR_DTR | MCR_RTS);
	if (news & SER_DTR)
		ns8250->mcr |= MCR_DTR;
	if (news & SER_RTS)
		ns8250->mcr |= MCR_RTS;
	uart_setreg(&sc->sc_bas, REG_MCR, ns8250->mcr);
	hw_unlock(sc);
	return 0;
}

// The data argument is an on/off flag for break and flow control, but the address of an int for
// UART_IOCTL_BAUD.
static int ns8250_bus_ioctl(struct uart_softc *sc, int request, intptr_t data)
{
	struct uart_bas *bas = &sc->sc_bas;
	int error = 0;
	hw_lock(sc);
	switch (request) {
	case UART_IOCTL_BREAK: {
		uint8_t lcr = uart_getreg(bas, REG_LCR);
		lcr = data ? lcr | LCR_SBREAK : lcr & (uint8_t)~LCR_SBREAK;
		uart_setreg(bas, REG_LCR, lcr);
		break;
	}
	case UART_IOCTL_IFLOW:
	case UART_IOCTL_OFLOW: {
		uint8_t bit = request == UART_IOCTL_IFLOW ? EFR_RTS : EFR_CTS;
		uint8_t lcr = uart_getreg(bas, REG_LCR);
		// This LCR value puts the EFR at offset 2; without it the write below would land in the
		// FIFO control register. The saved LCR must go back afterwards.
		uart_setreg(bas, REG_LCR, 0xbf);
		uint8_t efr = uart_getreg(bas, REG_EFR);
		efr = data ? efr | bit : efr & (uint8_t)~bit;
		uart_setreg(bas, REG_EFR, efr);
		uart_setreg(bas, REG_LCR, lcr);
		break;
	}
	case UART_IOCTL_BAUD: {
		uint8_t lcr = uart_getreg(bas, REG_LCR);
		uart_setreg(bas, REG_LCR, lcr | LCR_DLAB);
		u_int divisor = uart_getreg(bas, REG_DLL) | (u_int)uart_getreg(bas, REG_DLH) << 8;
		uart_setreg(bas, REG_LCR, lcr);
		// 1843200 / 12 = 153600, and a sixteenth of that is 9600 baud. A quotient of 15 or less
		// would come out as rate 0, so it fails like a zero divisor.
		if (divisor > 0 && bas->rclk / divisor > 15)
			*reinterpret_cast<int *>(data) = (int)(bas->rclk / divisor / 16);
		else
			error = ENXIO;
		break;
	}
	default: error = EINVAL; break;
	}
	hw_unlock(sc);
	return error;
}

static int ns8250_bus_ipend(struct uart_softc *sc)
{
	struct uart_bas *bas = &sc->sc_bas;
	if (sc->sc_flags & UART_F_LEAVING)
		return 0;
	int ipend = 0;
	hw_lock(sc);
	uint8_t iir = uart_getreg(bas, REG_IIR);
	if (iir & IIR_NOPEND) {
		hw_unlock(sc);
		return 0;
	}
	iir &= IIR_IMASK;
	if (iir == IIR_RXRDY || iir == IIR_RXTOUT || iir == IIR_RLS) {
		uint8_t lsr = uart_getreg(bas, REG_LSR);
		// Reading the LSR clears its overrun and break bits, so they must be passed on from here.
		if (lsr & LSR_OE)
			ipend |= SER_INT_OVERRUN;
		if (lsr & LSR_BI)
			ipend |= SER_INT_BREAK;
		if (lsr & LSR_RXRDY)
			ipend |= SER_INT_RXREADY;
		// With nothing to report, no service method would follow, so the cause is cleared on the
		// spot.
		if (ipend == 0)
			ns8250_clrint(bas);
	} else if (iir == IIR_TXRDY) {
		ipend |= SER_INT_TXIDLE;
	} else if (iir == IIR_MLSC) {
		// The MSR stays unread here: ns8250_bus_getsig needs its contents, and that read ends the
		// interrupt.
		ipend |= SER_INT_SIGCHG;
	} else {
		// No identification the chip should give: clear what it holds.
		ns8250_clrint(bas);
	}
	hw_unlock(sc);
	return ipend;
}

static int ns8250_bus_param(struct uart_softc *sc, int baudrate, int databits, int stopbits, int parity)
{
	hw_lock(sc);
	int error = ns8250_param(&sc->sc_bas, baudrate, databits, stopbits, parity);
	hw_unlock(sc);
	return error;
}

// Runs on the generic softc: the class's own fields come with attach.
static int ns8250_bus_probe(struct uart_softc *sc)
{
	struct uart_bas *bas = &sc->sc_bas;
	int error = ns8250_probe(bas);
	if (error != 0)
		return error;
	uint8_t mcr = MCR_IE;
	// A system device keeps the rate and format it already runs with; other ports start at 115200
	// 8N1. The mcr value is what goes back after the loopback test, so a console keeps DTR and RTS
	// up.
	if (sc->sc_sysdev == nullptr) {
		ns8250_init(bas, 115200, 8, 1, UART_PARITY_NONE);
	} else {
		mcr |= MCR_DTR | MCR_RTS;
	}
	// Going into loopback would cut off a character still being sent.
	error = ns8250_drain(bas, UART_FLUSH_TRANSMITTER);
	if (error != 0)
		return error;
	// In loopback the bytes written come back to the chip's own receiver, so its FIFO can be
	// filled and measured without sending anything down the line.
	uart_setreg(bas, REG_MCR, MCR_LOOPBACK | MCR_IE | MCR_RTS | MCR_DTR);
	uart_setreg(bas, REG_FCR, FCR_ENABLE);
	if ((uart_getreg(bas, REG_IIR) & IIR_FIFO_MASK) == 0) {
		uart_setreg(bas, REG_MCR, mcr);
		sc->sc_rxfifosz = 1;
		sc->sc_txfifosz = 1;
		device_set_desc(sc->sc_dev, "8250 or 16450 or compatible");
		return 0;
	}
	uart_setreg(bas, REG_FCR, FCR_ENABLE | FCR_XMT_RST | FCR_RCV_RST);
	int count = 0;
	// When the chip will not drain, count stays 0 and the last branch under describe picks the
	// size.
	if (ns8250_drain(bas, UART_FLUSH_RECEIVER | UART_FLUSH_TRANSMITTER) != 0) {
		uart_setreg(bas, REG_MCR, mcr);
		uart_setreg(bas, REG_FCR, 0);
	} else {
		int delay = ns8250_delay(bas);
		uint8_t seen;
		// Sends one byte a round, reading none back, until the receiver overruns. An overrun seen
		// with the 17th byte gives count 17, taken as a 16-byte FIFO; a chip that shows none stops
		// at 130, outside the ranges below.
		do {
			uart_setreg(bas, REG_DATA, 0);
			int limit = 30;
			seen = 0;
			uint8_t lsr;
			do {
				lsr = uart_getreg(bas, REG_LSR);
				// A read of the LSR clears the overrun bit, so the bits are gathered over all
				// polls of the byte.
				seen |= lsr;
				if (lsr & LSR_TEMT)
					break;
				DELAY(delay);
			} while (--limit);
			if (limit == 0) {
				uart_setreg(bas, REG_IER, uart_getreg(bas, REG_IER) & 0xf0);
				uart_setreg(bas, REG_MCR, mcr);
				uart_setreg(bas, REG_FCR, 0);
				count = 0;
				goto describe;
			}
			count++;
		} while ((seen & LSR_OE) == 0 && count <= 129);
		uart_setreg(bas, REG_MCR, mcr);
		uart_setreg(bas, REG_FCR, FCR_ENABLE | FCR_XMT_RST | FCR_RCV_RST);
		// The loopback bytes left in the FIFO and the overrun seen go.
		(void)uart_getreg(bas, REG_LSR);
	}
describe:
	if (count >= 15 && count <= 17) {
		sc->sc_rxfifosz = 16;
		device_set_desc(sc->sc_dev, "16550 or compatible");
	} else if (count >= 29 && count <= 33) {
		sc->sc_rxfifosz = 32;
		device_set_desc(sc->sc_dev, "16650 or compatible");
	} else if (count >= 57 && count <= 65) {
		sc->sc_rxfifosz = 64;
		device_set_desc(sc->sc_dev, "16750 or compatible");
	} else if (count >= 113 && count <= 129) {
		sc->sc_rxfifosz = 128;
		device_set_desc(sc->sc_dev, "16950 or compatible");
	} else {
		sc->sc_rxfifosz = 16;
		device_set_desc(sc->sc_dev, "Non-standard ns8250 class UART with FIFOs");
	}
	// Stays 16 whatever the receive depth; uart_tty_oproc moves no more than this many bytes at a
	// time.
	sc->sc_txfifosz = 16;
	return 0;
}

static int ns8250_bus_receive(struct uart_softc *sc)
{
	struct uart_bas *bas = &sc->sc_bas;
	hw_lock(sc);
	// A FIFO that never empties still ends the loop: at most the buffer's size.
	int budget = sc->sc_rxbufsz + 1;
	// The error bits describe the byte at the head of the FIFO, so the LSR has to be read before
	// each data read, which moves on to the next byte.
	uint8_t lsr = uart_getreg(bas, REG_LSR);
	while ((lsr & LSR_RXRDY) && budget-- > 0) {
		if (sc->sc_fe_holdoff != 0 || uart_rx_full(sc)) {
			if (uart_rx_full(sc) && sc->sc_rxbuf != nullptr)
				sc->sc_rxbuf[sc->sc_rxput] = UART_STAT_OVERRUN;
			// More than any FIFO holds: a receiver that never empties ends here.
			int n = 256;
			// The bytes are dropped, not left: a receiver that still holds data keeps its
			// interrupt raised.
			while ((uart_getreg(bas, REG_LSR) & LSR_RXRDY) && --n)
				(void)uart_getreg(bas, REG_DATA);
			break;
		}
		int xc = uart_getreg(bas, REG_DATA);
		if (lsr & LSR_FE) {
			xc |= UART_STAT_FRAMERR;
			sc->sc_fe_count++;
		}
		if (lsr & LSR_PE) {
			xc |= UART_STAT_PARERR;
			sc->sc_pe_count++;
		}
		if (lsr & LSR_OE)
			sc->sc_oe_count++;
		// Framing errors are counted over windows of at least a second, closed by the first such
		// error after hz ticks. A window opened at sc_fe_count 1 and closed at 21 holds 20, which
		// meets the threshold from attach: the storm flag goes up and the hold-off makes this
		// method discard input.
		if (sc->sc_fe_threshold != 0 && (lsr & LSR_FE)) {
			// A further error while the timer runs starts it again, so the flag falls only after a
			// pause in the errors.
			if (callout_pending(&sc->sc_fe_timer))
				ns8250_start_fe_storm_timeout(sc);
			if (sc->sc_fe_start == 0 || ticks - sc->sc_fe_start >= hz) {
				if (sc->sc_fe_count - sc->sc_fe_start_count >= (u_int)sc->sc_fe_threshold &&
				    sc->sc_fe_start != 0) {
					sc->sc_fe_storm = 1;
					if (!callout_pending(&sc->sc_fe_timer))
						ns8250_start_fe_storm_timeout(sc);
					// Zero stands for unset in this field and in sc_fe_start, so a tick count of 0
					// is stored as 1.
					sc->sc_fe_holdoff = ticks != 0 ? ticks : 1;
				}
				sc->sc_fe_start = ticks != 0 ? ticks : 1;
				sc->sc_fe_start_count = sc->sc_fe_count;
			}
		}
		uart_rx_put(sc, xc);
		lsr = uart_getreg(bas, REG_LSR);
	}
	hw_unlock(sc);
	return 0;
}

static int ns8250_bus_transmit(struct uart_softc *sc)
{
	auto ns8250 = reinterpret_cast<struct ns8250_softc *>(sc);
	struct uart_bas *bas = &sc->sc_bas;
	if (console_state == 0)
		return 0;
	hw_lock(sc);
	int limit = PUTC_POLLS;
	// With FIFOs on, THRE means the transmit FIFO is empty, so the whole chunk can be written
	// below without polling between bytes.
	while ((uart_getreg(bas, REG_LSR) & LSR_THRE) == 0 && --limit)
		DELAY(4);
	ns8250->ier |= IER_ETXRDY;
	uart_setreg(bas, REG_IER, ns8250->ier);
	// Keeps uart_tty_oproc from refilling sc_txbuf until the chunk is done.
	sc->sc_flags |= UART_F_TXBUSY;
	for (int i = 0; i < sc->sc_txdatasz; i++)
		uart_setreg(bas, REG_DATA, sc->sc_txbuf[i]);
	hw_unlock(sc);
	return 0;
}

static struct kobj_method_entry ns8250_methods[] = {
	KOBJMETHOD(uart_attach, ns8250_bus_attach),
	KOBJMETHOD(uart_detach, ns8250_bus_detach),
	KOBJMETHOD(uart_flush, ns8250_bus_flush),
	KOBJMETHOD(uart_getsig, ns8250_bus_getsig),
	KOBJMETHOD(uart_ioctl, ns8250_bus_ioctl),
	KOBJMETHOD(uart_ipend, ns8250_bus_ipend),
	KOBJMETHOD(uart_param, ns8250_bus_param),
	KOBJMETHOD(uart_probe, ns8250_bus_probe),
	KOBJMETHOD(uart_receive, ns8250_bus_receive),
	KOBJMETHOD(uart_setsig, ns8250_bus_setsig),
	KOBJMETHOD(uart_transmit, ns8250_bus_transmit),
	KOBJMETHOD_END,
};

struct uart_class uart_ns8250_class = {
	{"ns8250", ns8250_methods, sizeof(struct ns8250_softc), nullptr, 0, nullptr},
	&uart_ns8250_ops,
	8,
	DEFAULT_RCLK,
};

void ns8250_console_switch(int state)
{
	console_state = state;
	if (state != 1)
		return;
	device_t dev = devclass_get_device(uart_devclass, 0);
	if (dev == nullptr)
		return;
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	// A chunk handed over while the state was 0 sits in sc_txbuf with TS_BUSY set and no transmit
	// interrupt due, so it has to be started from here.
	if (sc != nullptr && sc->sc_txdatasz > 0 && !(sc->sc_flags & UART_F_LEAVING))
		UART_TRANSMIT(sc);
}

void ns8250_flush_console_txbuf(void)
{
	device_t dev = devclass_get_device(uart_devclass, 0);
	if (dev == nullptr)
		return;
	auto sc = static_cast<struct uart_softc *>(device_get_softc(dev));
	if (sc == nullptr)
		return;
	// uart_tty_stop flushes the chip's transmitter only while this flag is on, so clearing it
	// first limits the flush to the queues.
	sc->sc_flags &= (uint8_t)~UART_F_TXBUSY;
	if (struct tty *tp = sc->sc_tty) {
		tp->t_state &= ~TS_BUSY;
		ttyflush(tp, FREAD | FWRITE);
	}
}
