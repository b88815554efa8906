// The ns8250 class and the port framework at the register level, over a
// 16550 register file of the test's own behind a bus-space tag: the FIFO
// sizes the probe tells apart, overrun and break reaching the port's
// buffer and pending word, divisors, and registers that hand back garbage
// (a stuck identification, a receiver that never empties, a divisor of 0).
#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/callout.h"
#include "sys/dev/uart/uart_bus.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "tests/ktest.h"

namespace {

struct fake_uart {
	int fifo;                  // receive FIFO size; 0: an 8250 without FIFOs
	uint8_t rx[256];
	uint8_t rx_err[256];       // the line-status errors of each character (FE, PE, BI)
	int head, count;
	uint8_t ier, lcr, mcr, fcr, efr, dll, dlm, lsr_err;
	bool thre_pending;
	bool stuck_iir;            // identification says "receive data" whatever holds
	bool stuck_rx;             // data ready for ever
	uint32_t data_reads;
	int msr_events;            // modem-status changes still to come, one a status read
	uint8_t msr;
};

fake_uart fake;

void rx_push(uint8_t c, uint8_t err = 0)
{
	int room = fake.fifo == 0 ? 1 : fake.fifo;
	if (fake.count >= room) {
		fake.lsr_err |= 0x02;
		return;
	}
	fake.rx_err[(fake.head + fake.count) % 256] = err;
	fake.rx[(fake.head + fake.count++) % 256] = c;
}

uint8_t lsr()
{
	// Overrun until the status is read; the others go with the character
	// at the FIFO's head.
	uint8_t v = (uint8_t)(0x60 | fake.lsr_err);
	if (fake.count != 0)
		v |= (uint8_t)(0x01 | fake.rx_err[fake.head]);
	if (fake.stuck_rx)
		v |= 0x01;
	return v;
}

uint32_t fake_r_4(void *, bus_space_handle_t, bus_size_t o)
{
	bool dlab = fake.lcr & 0x80;
	switch (o >> 2) {
	case 0:
		if (dlab)
			return fake.dll;
		fake.data_reads++;
		if (fake.count != 0) {
			uint8_t c = fake.rx[fake.head];
			fake.head = (fake.head + 1) % 256;
			fake.count--;
			return c;
		}
		return 0;
	case 1: return dlab ? fake.dlm : fake.ier;
	case 2: {
		if (fake.lcr == 0xbf)
			return fake.efr;
		uint8_t fifo_bits = (fake.fifo != 0 && (fake.fcr & 1)) ? 0xc0 : 0;
		if (fake.stuck_iir)
			return (uint8_t)(0x04 | fifo_bits);
		uint8_t l = lsr();
		uint8_t id = 0x01;
		if ((fake.ier & 0x04) && (l & 0x1e))
			id = 0x06;
		else if ((fake.ier & 0x01) && (l & 0x01))
			id = 0x04;
		else if ((fake.ier & 0x02) && fake.thre_pending) {
			id = 0x02;
			fake.thre_pending = false;
		} else if ((fake.ier & 0x08) && fake.msr_events > 0)
			id = 0x00;
		return (uint8_t)(id | fifo_bits);
	}
	case 3: return fake.lcr;
	case 4: return fake.mcr;
	case 5: {
		uint8_t v = lsr();
		fake.lsr_err = 0;
		return v;
	}
	case 6:
		// Each read with a change to come flips the carrier and marks its delta.
		if (fake.msr_events > 0) {
			fake.msr_events--;
			fake.msr ^= 0x80;
			return (uint8_t)(fake.msr | 0x08);
		}
		return fake.msr;
	}
	return 0;
}

void fake_w_4(void *, bus_space_handle_t, bus_size_t o, uint32_t v32)
{
	uint8_t v = (uint8_t)v32;
	bool dlab = fake.lcr & 0x80;
	switch (o >> 2) {
	case 0:
		if (dlab) {
			fake.dll = v;
			break;
		}
		if (fake.mcr & 0x10)
			rx_push(v);
		fake.thre_pending = true;
		break;
	case 1:
		if (dlab)
			fake.dlm = v;
		else
			fake.ier = v & 0x0f;
		break;
	case 2:
		if (fake.lcr == 0xbf) {
			fake.efr = v;
			break;
		}
		if (v & 0x02) {
			fake.count = 0;
			fake.lsr_err &= (uint8_t)~0x02;
		}
		fake.fcr = v;
		break;
	case 3: fake.lcr = v; break;
	case 4: fake.mcr = v & 0x1f; break;
	}
}

struct bus_space fake_tag;

// A port of the ns8250 class on the fake registers, set up as attach
// leaves it, without a device tree or an interrupt.
struct port {
	device_t dev = nullptr;
	struct uart_softc *sc = nullptr;

	explicit port(int fifo, u_int rclk = 1843200)
	{
		fake = fake_uart{};
		fake.fifo = fifo;
		fake.msr = 0xb0;
		fake_tag = *obio_tag;
		fake_tag.bs_r_4 = fake_r_4;
		fake_tag.bs_w_4 = fake_w_4;
		dev = device_add_child(root_bus, "uartkt", -1);
		sc = static_cast<struct uart_softc *>(malloc(uart_ns8250_class.cls.instance_size, M_TEMP, M_WAITOK | M_ZERO));
		sc->sc_class = &uart_ns8250_class;
		kobj_init(&sc->sc_obj, &uart_ns8250_class.cls);
		sc->sc_dev = dev;
		sc->sc_bas = {&fake_tag, 0, 0, rclk, 2};
	}
	~port()
	{
		if (sc->sc_rxbuf != nullptr) {
			callout_stop(&sc->sc_me_timer);
			UART_DETACH(sc);
			free(sc->sc_rxbuf, M_TEMP);
		}
		free(sc, M_TEMP);
		device_delete_child(root_bus, dev);
	}
	int probe() { return UART_PROBE(sc); }
	int attach()
	{
		sc->sc_rxbufsz = UART_RXBUFSZ;
		sc->sc_rxbuf = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * UART_RXBUFSZ, M_TEMP, M_WAITOK));
		callout_init(&sc->sc_me_timer, CALLOUT_MPSAFE);
		sc->sc_me_threshold = 100;
		return UART_ATTACH(sc);
	}
};

} // namespace

KTEST(Uart, ProbeTellsFifoSizesApartByLoopbackOverrun)
{
	static const struct {
		int fifo;
		int rxfifosz;
		int txfifosz;
		const char *desc;
	} cases[] = {
		{0, 1, 1, "8250 or 16450 or compatible"},
		{16, 16, 16, "16550 or compatible"},
		{32, 32, 16, "16650 or compatible"},
		{64, 64, 16, "16750 or compatible"},
		{128, 128, 16, "16950 or compatible"},
		{8, 16, 16, "Non-standard ns8250 class UART with FIFOs"},
	};
	for (const auto &c : cases) {
		port p(c.fifo);
		KT_EXPECT_EQ(p.probe(), 0);
		KT_EXPECT_EQ(p.sc->sc_rxfifosz, c.rxfifosz);
		KT_EXPECT_EQ(p.sc->sc_txfifosz, c.txfifosz);
		KT_EXPECT_STREQ(device_get_desc(p.dev), c.desc);
		// Not a system device: left at 115200 8N1 with only the interrupt output.
		KT_EXPECT_EQ(fake.mcr, 0x08);
		KT_EXPECT_EQ(fake.lcr, 0x03);
		KT_EXPECT_EQ(fake.dll | fake.dlm << 8, 1);
	}
}

KTEST(Uart, ProbeRefusesWhatIsNoNs8250)
{
	port p(16);
	// Modem-control bits no ns8250 has.
	fake.mcr = 0xe0;
	KT_EXPECT_EQ(UART_PROBE(p.sc), ENXIO);
	fake.mcr = 0;
	// Identification bits 0x30, which read as 0 on every ns8250.
	fake_tag.bs_r_4 = [](void *, bus_space_handle_t, bus_size_t o) -> uint32_t { return (o >> 2) == 2 ? 0x30 : 0; };
	KT_EXPECT_EQ(UART_PROBE(p.sc), ENXIO);
	// A transmitter that never empties: the drain gives up.
	fake_tag.bs_r_4 = [](void *, bus_space_handle_t, bus_size_t) -> uint32_t { return 0; };
	KT_EXPECT_EQ(UART_PROBE(p.sc), EIO);
	fake_tag.bs_r_4 = fake_r_4;
}

KTEST(Uart, OverrunAndBreakReachThePortsBufferAndPendingWord)
{
	port p(16);
	KT_ASSERT_EQ(p.probe(), 0);
	KT_ASSERT_EQ(p.attach(), 0);
	KT_EXPECT_EQ(fake.ier & 0x0f, 0x0d);
	KT_EXPECT_EQ(p.sc->sc_fe_threshold, 20);
	p.sc->sc_flags |= UART_F_OPENED;

	for (int i = 0; i < 17; i++)
		rx_push((uint8_t)('a' + i));
	uart_intr(p.sc);
	// The sixteen the FIFO held, then the overrun mark; the FIFO is empty.
	int got[20], n = 0;
	for (int xc; n < 20 && (xc = uart_rx_get(p.sc)) != -1;)
		got[n++] = xc;
	KT_ASSERT_EQ(n, 17);
	KT_EXPECT_EQ(got[0], 'a');
	KT_EXPECT_EQ(got[15], 'p');
	KT_EXPECT_EQ(got[16], UART_STAT_OVERRUN);
	KT_EXPECT_EQ(fake.count, 0);
	KT_EXPECT_TRUE((p.sc->sc_ttypend & SER_INT_RXREADY) != 0);

	p.sc->sc_ttypend = 0;
	rx_push(0, 0x10 | 0x08);           // a break: a NUL with a framing error
	uart_intr(p.sc);
	KT_EXPECT_TRUE((p.sc->sc_ttypend & SER_INT_BREAK) != 0);
	KT_EXPECT_EQ(uart_rx_get(p.sc), UART_STAT_FRAMERR);
	KT_EXPECT_EQ(p.sc->sc_fe_count, 1u);

	// A parity error is marked and counted.
	rx_push('x', 0x04);
	uart_intr(p.sc);
	KT_EXPECT_EQ(uart_rx_get(p.sc), 'x' | UART_STAT_PARERR);
	KT_EXPECT_EQ(p.sc->sc_pe_count, 1u);

	// A port nobody opened drops what comes.
	p.sc->sc_flags &= (uint8_t)~UART_F_OPENED;
	p.sc->sc_ttypend = 0;
	rx_push('y');
	uart_intr(p.sc);
	KT_EXPECT_EQ(uart_rx_get(p.sc), -1);
	KT_EXPECT_EQ(p.sc->sc_ttypend, 0u);
}

KTEST(Uart, StuckRegistersEndTheHandler)
{
	port p(16);
	KT_ASSERT_EQ(p.probe(), 0);
	KT_ASSERT_EQ(p.attach(), 0);
	p.sc->sc_flags |= UART_F_OPENED;
	// An identification that says "receive data" with nothing there.
	fake.stuck_iir = true;
	uart_intr(p.sc);
	KT_EXPECT_EQ(uart_rx_get(p.sc), -1);
	// A receiver that never empties: the buffer fills, the rest is read
	// away a bounded number of times, the handler returns.
	fake.stuck_rx = true;
	fake.data_reads = 0;
	uart_intr(p.sc);
	int n = 0;
	while (uart_rx_get(p.sc) != -1)
		n++;
	KT_EXPECT_EQ(n, UART_RXBUFSZ - 1);
	KT_EXPECT_TRUE(fake.data_reads < 256u * (UART_RXBUFSZ + 512));
	fake.stuck_rx = false;
	fake.stuck_iir = false;
}

KTEST(Uart, DivisorsAndTheirLimits)
{
	port p(16);
	KT_ASSERT_EQ(p.probe(), 0);
	KT_EXPECT_EQ(UART_PARAM(p.sc, 115200, 8, 1, UART_PARITY_NONE), 0);
	KT_EXPECT_EQ(fake.dll | fake.dlm << 8, 1);
	int baud = 0;
	KT_EXPECT_EQ(UART_IOCTL(p.sc, UART_IOCTL_BAUD, reinterpret_cast<intptr_t>(&baud)), 0);
	KT_EXPECT_EQ(baud, 115200);
	// 7 data bits, 2 stop bits, even parity.
	KT_EXPECT_EQ(UART_PARAM(p.sc, 9600, 7, 2, UART_PARITY_EVEN), 0);
	KT_EXPECT_EQ(fake.lcr, 0x02 | 0x04 | (UART_PARITY_EVEN << 3));
	KT_EXPECT_EQ(fake.dll | fake.dlm << 8, 12);
	// Too slow for the clock: a divisor past 0xffff.
	KT_EXPECT_EQ(UART_PARAM(p.sc, 1, 8, 1, UART_PARITY_NONE), EINVAL);
	// More than 3 % off: 1843200 / 16 / 2 = 57600, so 48000 is 20 % off.
	KT_EXPECT_EQ(UART_PARAM(p.sc, 48000, 8, 1, UART_PARITY_NONE), EINVAL);
	// A divisor of 0 read back is no rate.
	fake.dll = fake.dlm = 0;
	KT_EXPECT_EQ(UART_IOCTL(p.sc, UART_IOCTL_BAUD, reinterpret_cast<intptr_t>(&baud)), ENXIO);
	KT_EXPECT_EQ(UART_IOCTL(p.sc, 99, 0), EINVAL);
	// Break sets and clears the line-control bit.
	KT_EXPECT_EQ(UART_IOCTL(p.sc, UART_IOCTL_BREAK, 1), 0);
	KT_EXPECT_TRUE((fake.lcr & 0x40) != 0);
	KT_EXPECT_EQ(UART_IOCTL(p.sc, UART_IOCTL_BREAK, 0), 0);
	KT_EXPECT_TRUE((fake.lcr & 0x40) == 0);
}

KTEST(Uart, ModemSignalStormsBackOff)
{
	static const struct {
		int threshold;
		int changes;
		int storm;
	} cases[] = {
		{100, 99, 0},
		{100, 100, 1},
		{100, 150, 1},
		{0, 150, 0},          // threshold 0: never a storm
	};
	for (const auto &c : cases) {
		port p(16);
		KT_ASSERT_EQ(p.probe(), 0);
		KT_ASSERT_EQ(p.attach(), 0);
		p.sc->sc_flags |= UART_F_OPENED;
		p.sc->sc_me_threshold = c.threshold;
		// All the changes within the same tick: well inside one second.
		fake.msr_events = c.changes;
		uart_intr(p.sc);
		KT_EXPECT_EQ(p.sc->sc_me_storm, c.storm);
		KT_EXPECT_TRUE((p.sc->sc_ttypend & SER_INT_SIGCHG) != 0);
		KT_EXPECT_TRUE((p.sc->sc_ttypend & SER_DELTA(SER_DCD)) != 0);
		if (c.storm) {
			// Held off: a further change leaves the pending state alone.
			KT_EXPECT_TRUE(p.sc->sc_me_holdoff != 0);
			KT_EXPECT_TRUE(callout_pending(&p.sc->sc_me_timer));
			uint32_t before = p.sc->sc_ttypend;
			fake.msr_events = 1;
			uart_intr(p.sc);
			KT_EXPECT_EQ(p.sc->sc_ttypend, before);
			callout_stop(&p.sc->sc_me_timer);
		}
	}
}
