// Register models of the system-on-chip: the main interrupt controller, the
// CPU control registers (bridge interrupts, reset output, power control),
// the three CPU timers and the GPIO banks, the identity registers the
// kernel reads to tell the chip, and the address-decode windows (DDR chip
// selects as the board's RAM sets them; the units' windows keep what is
// written). The models are lazy: time-driven state (timer values
// and expiries) is computed from the machine clock whenever it is looked
// at, so no host thread ticks in the background. Only the processor's
// thread calls in, and it alone owns the state; the two inputs other host
// threads drive (device interrupt levels, the halt button) are atomic
// words, so a register access takes no lock.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>

#include "host/hostif.h"
#include "host/machine.h"
#include "sys/sys/muldiv.h"

namespace {

// The chip: 88F6281 revision 2, whose core clock (TCLK) is 200 MHz.
constexpr uint32_t SOC_DEVICE = 0x6281;
constexpr uint32_t SOC_VENDOR = 0x11ab;
constexpr uint32_t SOC_REVISION = 2;
constexpr uint64_t TCLK = 200000000;

// Register blocks (physical addresses).
constexpr uint32_t GPIO_BASE = 0xf1010100;       // low bank; the high bank is at +0x40
constexpr uint32_t CPU_CTRL_BASE = 0xf1020100;
constexpr uint32_t IC_BASE = 0xf1020200;
constexpr uint32_t TIMER_BASE = 0xf1020300;
constexpr uint32_t PCIE_BASE = 0xf1040000;       // identity registers
constexpr uint32_t PCIE_CFG_ADDR = 0xf10418f8;   // configuration cycles (host/pci.cc)
constexpr uint32_t PCIE_CFG_DATA = 0xf10418fc;
constexpr uint32_t RTC_BASE = 0xf1010300;        // time-of-day clock: time at +0, date at +4
constexpr uint32_t DDR_CS_BASE = 0xf1001500;     // chip select n: base at +8n, size at +8n+4
constexpr uint32_t INTERNAL_REGS_BASE = 0xf1020080;

// Blocks of plain registers that read back what was written: the MPP
// control, the decode windows of the CPU, CESA, PCI Express, USB, XOR and
// Ethernet units.
struct plain_block {
	uint32_t base, size;
};
constexpr plain_block plain_blocks[] = {
	{0xf1010000, 0x20},  {0xf1020000, 0x80},  {0xf1030a00, 0x20},  {0xf1041800, 0x100},
	{0xf1041910, 0x4},   {0xf1050320, 0x40},  {0xf1060a00, 0x200}, {0xf1072200, 0xa0},
};
constexpr int PLAIN_WORDS = 0x20 / 4 + 0x80 / 4 + 0x20 / 4 + 0x100 / 4 + 1 + 0x40 / 4 + 0x200 / 4 + 0xa0 / 4;

// The word of a plain register, or null.
uint32_t *plain_reg(uint32_t pa);

// CPU control offsets.
constexpr uint32_t RSTOUTN_MASK = 0x08;
constexpr uint32_t SYSTEM_SOFT_RESET = 0x0c;
constexpr uint32_t BRIDGE_CAUSE = 0x10;
constexpr uint32_t BRIDGE_MASK = 0x14;
constexpr uint32_t POWER_CTRL = 0x1c;
constexpr uint32_t POWER_GE0 = 1u << 0;   // the management Ethernet controller
constexpr uint32_t RSTOUTN_WATCHDOG = 1u << 1;

// Main interrupt controller: bit 1 of the low bank summarises the bridge
// interrupts; GPIO pins 8g..8g+7 raise high-bank bit 3 + g (numbers 35-41).
constexpr uint32_t IRQ_BRIDGE = 1u << 1;
constexpr int GPIO_IRQ_FIRST_HI = 3;
constexpr int GPIO_PINS = 50;

// The front-panel halt button: a GPIO input, pulled up, low while pressed.
// A press is latched until the interrupt code reads the pin.
constexpr int POWER_BUTTON_PIN = 46;
// The packet-processor ASIC's interrupt: a GPIO input, low while its line is up.
constexpr int ASIC_IRQ_PIN = 49;

struct soc_timer {
	uint32_t reload;
	uint32_t base_value;      // value at base_ns
	uint64_t base_ns;
	uint64_t seen;            // expiries already counted
	uint32_t owed;            // expiries not yet delivered through the cause bit
	bool running;
	bool autoreload;
};

struct soc_state {
	uint32_t ic_mask[8];      // 0x04-0x0c low masks, 0x14-0x1c high masks (index off/4)
	uint32_t rstoutn_mask;
	uint32_t bridge_cause;
	uint32_t bridge_mask;
	uint32_t timer_control;
	soc_timer timer[3];
	// GPIO, per bank (0: pins 0-31, 1: pins 32-49).
	uint32_t gpio_out[2], gpio_oe[2], gpio_blink[2], gpio_pol[2];
	uint32_t gpio_cause[2], gpio_edge_mask[2], gpio_level_mask[2];
	uint32_t gpio_raw[2];     // levels on the input pins
	uint32_t gpio_prev_in[2]; // data in at the last look, for edge detection
	bool gpio_dirty;          // a GPIO register changed since the causes were latched
	bool asic_line;           // the ASIC's line at the last look (pin 49 low while up)
	uint32_t ic_hi;           // the high bank's cause, kept with the GPIO causes
	uint32_t power_consumed;  // halt-button presses the interrupt code has read
	uint32_t power_seen;      // presses the causes were last latched with
	bool reset_pending;
	int64_t rtc_epoch;        // the clock's reading (seconds) at machine time 0
	// No running timer expires before this (0: not known): most looks at
	// the registers come between two expiries and have nothing to count.
	uint64_t timers_quiet_until;
	uint32_t power_ctrl;      // clock gating: a set bit clocks its unit
	uint32_t ddr_cs[8];       // base and size of chip selects 0-3
	uint32_t plain[PLAIN_WORDS];
};

soc_state soc;

uint32_t *plain_reg(uint32_t pa)
{
	int index = 0;
	for (const plain_block &b : plain_blocks) {
		if (pa - b.base < b.size)
			return &soc.plain[index + (int)((pa - b.base) / 4)];
		index += (int)(b.size / 4);
	}
	return nullptr;
}

// Written by host device threads and the halt-button thread.
std::atomic<uint32_t> dev_cause_lo;    // levels of host devices wired to the low bank
std::atomic<uint32_t> power_presses;   // halt-button presses so far

// A press is latched until the interrupt code reads the pin.
bool power_latched() { return power_presses.load(std::memory_order_relaxed) != soc.power_consumed; }

// The models convert on every look at the clock: with a whole number of
// nanoseconds per count (TCLK 200 MHz: 5) that is a 64-bit division, not
// a 128-bit one.
constexpr bool TCLK_DIVIDES_NS = 1000000000u % TCLK == 0;
constexpr uint64_t NS_PER_TCLK = TCLK_DIVIDES_NS ? 1000000000u / TCLK : 1;

uint64_t ticks_at(uint64_t ns)
{
	if constexpr (TCLK_DIVIDES_NS)
		return ns / NS_PER_TCLK;
	return muldiv64(ns, TCLK, 1000000000u);
}

uint64_t ns_floor_of_ticks(uint64_t t)
{
	if constexpr (TCLK_DIVIDES_NS)
		return t * NS_PER_TCLK;
	return muldiv64(t, 1000000000u, TCLK);
}

uint64_t ns_of_ticks(uint64_t t)
{
	if constexpr (TCLK_DIVIDES_NS)
		return t * NS_PER_TCLK;
	return muldiv64_up(t, 1000000000u, TCLK);
}

// Expiries of a running timer between its base and now. A timer counts
// down from its value; reaching 0 is an expiry, after which an
// auto-reloading timer starts again from its reload value (so it expires
// every reload ticks) and a one-shot timer stays at 0.
uint64_t timer_expiries(const soc_timer &t, uint64_t elapsed)
{
	if (elapsed < t.base_value)
		return 0;
	if (!t.autoreload)
		return 1;
	uint64_t period = t.reload != 0 ? t.reload : 1;
	return 1 + (elapsed - t.base_value) / period;
}

uint32_t timer_value(const soc_timer &t, uint64_t now)
{
	if (!t.running)
		return t.base_value;
	uint64_t e = ticks_at(now - t.base_ns);
	if (e < t.base_value)
		return (uint32_t)(t.base_value - e);
	if (!t.autoreload)
		return 0;
	uint64_t period = t.reload != 0 ? t.reload : 1;
	return (uint32_t)(period - (e - t.base_value) % period);
}

// Time of the next expiry not yet latched, UINT64_MAX when none comes.
uint64_t timer_next_expiry(const soc_timer &t)
{
	if (!t.running || (!t.autoreload && t.seen >= 1))
		return UINT64_MAX;
	uint64_t period = t.reload != 0 ? t.reload : 1;
	uint64_t tick = (uint64_t)t.base_value + t.seen * period;
	return t.base_ns + ns_of_ticks(tick);
}

// Restarts the timer's arithmetic at now with its current value, so that a
// change of reload value or mode applies from here on.
void timer_rebase(soc_timer &t, uint64_t now)
{
	if (!t.running)
		return;
	uint64_t e = ticks_at(now - t.base_ns);
	uint32_t v = timer_value(t, now);
	if (!t.autoreload && e >= t.base_value) {
		t.running = false;        // expired one-shot: stays at 0
		t.base_value = 0;
		return;
	}
	t.base_value = v;
	t.base_ns += ns_floor_of_ticks(e);
	t.seen = 0;
}

constexpr uint64_t MAX_OWED = 1000;

constexpr uint32_t timer_enable_bit(int n) { return 1u << (2 * n); }
constexpr uint32_t timer_reload_bit(int n) { return 2u << (2 * n); }
constexpr uint32_t timer_bridge_bit(int n) { return 1u << (n + 1); }

void timers_update(uint64_t now)
{
	if (now < soc.timers_quiet_until)
		return;
	for (int n = 0; n < 3; n++) {
		soc_timer &t = soc.timer[n];
		if (!t.running)
			continue;
		uint64_t count = timer_expiries(t, ticks_at(now - t.base_ns));
		if (count > t.seen) {
			uint64_t fresh = count - t.seen;
			t.seen = count;
			if (!(soc.bridge_cause & timer_bridge_bit(n))) {
				soc.bridge_cause |= timer_bridge_bit(n);
				fresh--;
			}
			// Expiries the processor was too late for (the host did not
			// run it in time) are delivered one after the other as it
			// acknowledges, up to a second's worth at the clock rate.
			if (soc.bridge_mask & timer_bridge_bit(n)) {
				uint64_t owed = t.owed + fresh;
				t.owed = owed > MAX_OWED ? MAX_OWED : (uint32_t)owed;
			}
			if (n == 2 && (soc.rstoutn_mask & RSTOUTN_WATCHDOG))
				soc.reset_pending = true;
		}
	}
	uint64_t quiet = UINT64_MAX;
	for (const soc_timer &t : soc.timer)
		quiet = std::min(quiet, timer_next_expiry(t));
	soc.timers_quiet_until = quiet;
}

// One cause bit per group of eight GPIO pins, looked at a group at a time.
uint32_t ic_cause_hi_of_gpio()
{
	uint32_t c = 0;
	for (int b = 0; b < 2; b++) {
		uint32_t pending = soc.gpio_cause[b] & (soc.gpio_edge_mask[b] | soc.gpio_level_mask[b]);
		if (b == 1)
			pending &= (1u << (GPIO_PINS - 32)) - 1;
		for (int g = 0; g < 4; g++)
			if (pending & (0xffu << (8 * g)))
				c |= 1u << (GPIO_IRQ_FIRST_HI + 4 * b + g);
	}
	return c;
}

uint32_t gpio_data_in(int bank)
{
	uint32_t raw = soc.gpio_raw[bank];
	if (bank == 1 && power_latched())
		raw &= ~(1u << (POWER_BUTTON_PIN - 32));
	if (bank == 1 && soc.asic_line)
		raw &= ~(1u << (ASIC_IRQ_PIN - 32));
	// A pin whose output is enabled (its bit 0) reads what it drives.
	uint32_t level = (soc.gpio_out[bank] & ~soc.gpio_oe[bank]) | (raw & soc.gpio_oe[bank]);
	return level ^ soc.gpio_pol[bank];
}

// Latches GPIO causes: a level pin's cause follows its data in; an edge
// pin's cause is set when its data in rises. Data in changes only with a
// GPIO register write or a press: every other look has nothing to latch.
void gpio_update()
{
	uint32_t presses = power_presses.load(std::memory_order_relaxed);
	if (!soc.gpio_dirty && presses == soc.power_seen)
		return;
	soc.gpio_dirty = false;
	soc.power_seen = presses;
	for (int b = 0; b < 2; b++) {
		uint32_t in = gpio_data_in(b);
		soc.gpio_cause[b] |= (in & ~soc.gpio_prev_in[b]) | (in & soc.gpio_level_mask[b]);
		soc.gpio_prev_in[b] = in;
	}
	// The causes and their masks change only here and with a GPIO
	// write, which marks them dirty: the line's many looks a tick read
	// the bank's cause without going over the pin groups.
	soc.ic_hi = ic_cause_hi_of_gpio();
}

// quiet: timer 0's expiries are being let pass unseen (see host_soc_tick_skip).
uint32_t ic_cause_lo(bool quiet = false)
{
	uint32_t c = 0;
	uint32_t bridge = soc.bridge_cause & soc.bridge_mask;
	if (quiet)
		bridge &= ~timer_bridge_bit(0);
	if (bridge)
		c |= IRQ_BRIDGE;
	return c | dev_cause_lo.load(std::memory_order_relaxed);
}

// UART 0: an ns16550 register file (register n at offset 4n) whose line is
// the console: what it transmits is console output, what it receives is
// console input, which the far end starts sending a millisecond after DTR
// rises, while DTR stays up and the receive interrupt is enabled: it owns
// the console's input only once a driver has the line open, and a driver
// that raises DTR before it marks the line open loses nothing. Interrupt 33:
// high-bank bit 1.
constexpr uint32_t UART0_BASE = 0xf1012000;
constexpr uint32_t UART_IRQ_HI = 1u << 1;
constexpr int UART_FIFO = 16;

struct uart_model {
	uint8_t rx[UART_FIFO];
	int rx_head, rx_count;
	uint8_t ier, lcr, mcr, lsr_err, msr_delta, scr, efr, fcr;
	uint8_t dll, dlm;
	bool thre_pending;         // transmitter-empty interrupt not yet identified
	bool input_done;           // the console input has ended
	uint64_t dtr_since;        // when DTR last rose
};
uart_model uart0;
uint64_t uart_now;             // the machine time of the access being served
constexpr uint64_t UART_PEER_DELAY_NS = 1000000;

// When the far end next sends a byte of its own accord, UINT64_MAX for never.
uint64_t uart_input_due()
{
	if (uart0.rx_count != 0 || uart0.input_done || !(uart0.mcr & 0x01) || (uart0.mcr & 0x10) || !(uart0.ier & 0x01))
		return UINT64_MAX;
	return uart0.dtr_since + UART_PEER_DELAY_NS;
}

void uart_rx_push(uint8_t c)
{
	if (uart0.rx_count == UART_FIFO) {
		uart0.lsr_err |= 0x02;                       // overrun: the new byte is lost
		return;
	}
	uart0.rx[(uart0.rx_head + uart0.rx_count++) % UART_FIFO] = c;
}

// A byte of console input, when the line takes one now.
void uart_pull_input()
{
	if (uart_now < uart_input_due())
		return;
	int c = hostif_console_getc();
	if (c < 0)
		uart0.input_done = true;
	else
		uart_rx_push((uint8_t)c);
}

uint8_t uart_lsr()
{
	uart_pull_input();
	uint8_t v = 0x60 | uart0.lsr_err;                  // the transmitter never holds a byte
	if (uart0.rx_count != 0)
		v |= 0x01;
	return v;
}

// The highest-priority pending source, 0x01 when none.
uint8_t uart_iir_source()
{
	uint8_t lsr = uart_lsr();
	if ((uart0.ier & 0x04) && (lsr & 0x1e))
		return 0x06;
	if ((uart0.ier & 0x01) && (lsr & 0x01))
		return 0x04;
	if ((uart0.ier & 0x02) && uart0.thre_pending)
		return 0x02;
	if ((uart0.ier & 0x08) && uart0.msr_delta)
		return 0x00;
	return 0x01;
}

bool uart_line() { return (uart0.mcr & 0x08) && uart_iir_source() != 0x01; }

uint8_t uart_read(uint32_t reg)
{
	bool dlab = uart0.lcr & 0x80;
	switch (reg) {
	case 0:
		if (dlab)
			return uart0.dll;
		if (uart0.rx_count != 0) {
			uint8_t c = uart0.rx[uart0.rx_head];
			uart0.rx_head = (uart0.rx_head + 1) % UART_FIFO;
			uart0.rx_count--;
			return c;
		}
		return 0;
	case 1: return dlab ? uart0.dlm : uart0.ier;
	case 2: {
		if (uart0.lcr == 0xbf)
			return uart0.efr;
		uint8_t id = uart_iir_source();
		if (id == 0x02)
			uart0.thre_pending = false;
		return (uint8_t)(id | ((uart0.fcr & 0x01) ? 0xc0 : 0));
	}
	case 3: return uart0.lcr;
	case 4: return uart0.mcr;
	case 5: {
		uint8_t v = uart_lsr();
		uart0.lsr_err = 0;
		return v;
	}
	case 6: {
		// Carrier, DSR and CTS are up; in loopback they follow the outputs.
		// The far end drops DSR once it has nothing more to send and the
		// receiver is empty: a polled reader learns that no key can come.
		uint8_t st = (uart0.mcr & 0x10) ? (uint8_t)((uart0.mcr & 0x01) << 5 | (uart0.mcr & 0x02) << 3 |
		                                            (uart0.mcr & 0x08) << 4 | (uart0.mcr & 0x04) << 4)
		                                  : 0xb0;
		if (!(uart0.mcr & 0x10) && uart0.rx_count == 0 && (uart0.input_done || hostif_console_input_ended()))
			st &= (uint8_t)~0x20;
		uint8_t v = (uint8_t)(st | uart0.msr_delta);
		uart0.msr_delta = 0;
		return v;
	}
	case 7: return uart0.scr;
	}
	return 0;
}

void uart_write(uint32_t reg, uint8_t v)
{
	bool dlab = uart0.lcr & 0x80;
	switch (reg) {
	case 0:
		if (dlab) {
			uart0.dll = v;
		} else {
			if (uart0.mcr & 0x10)
				uart_rx_push(v);
			else
				hostif_console_putc(v);
			uart0.thre_pending = true;
		}
		break;
	case 1:
		if (dlab) {
			uart0.dlm = v;
		} else {
			// Enabling the empty transmitter's interrupt raises it.
			if ((v & 0x02) && !(uart0.ier & 0x02))
				uart0.thre_pending = true;
			uart0.ier = v & 0x0f;
		}
		break;
	case 2:
		if (uart0.lcr == 0xbf) {
			uart0.efr = v;
			break;
		}
		if (v & 0x02) {
			uart0.rx_count = 0;
			uart0.lsr_err &= (uint8_t)~0x02;
		}
		uart0.fcr = v & 0xc9;
		break;
	case 3: uart0.lcr = v; break;
	case 4: {
		uint8_t old = uart0.mcr;
		uart0.mcr = v & 0x1f;
		if ((uart0.mcr & 0x01) && !(old & 0x01))
			uart0.dtr_since = uart_now;
		if ((old ^ uart0.mcr) & 0x10)
			uart0.msr_delta |= 0x0b;                  // the modem lines switch source
		break;
	}
	case 7: uart0.scr = v; break;
	}
}

// The EHCI controller's line: interrupt 48, high-bank bit 16.
constexpr uint32_t EHCI_IRQ_HI = 1u << 16;

uint32_t ic_cause_hi()
{
	return soc.ic_hi | (uart_line() ? UART_IRQ_HI : 0) | (host_ehci_line(uart_now) ? EHCI_IRQ_HI : 0);
}

// Every register access and look at the line comes here first: the
// quiet case, nearly all of them, is two compares inline.
inline void update(uint64_t now)
{
	uart_now = now;
	if (now >= soc.timers_quiet_until)
		timers_update(now);
	if (soc.gpio_dirty || power_presses.load(std::memory_order_relaxed) != soc.power_seen)
		gpio_update();
}

uint32_t *gpio_reg(uint32_t off, int &bank)
{
	bank = off >= 0x40 ? 1 : 0;
	switch (off & 0x3f) {
	case 0x00: return &soc.gpio_out[bank];
	case 0x04: return &soc.gpio_oe[bank];
	case 0x08: return &soc.gpio_blink[bank];
	case 0x0c: return &soc.gpio_pol[bank];
	case 0x14: return &soc.gpio_cause[bank];
	case 0x18: return &soc.gpio_edge_mask[bank];
	case 0x1c: return &soc.gpio_level_mask[bank];
	}
	return nullptr;
}

// The time-of-day clock keeps UTC in BCD fields and runs with the machine
// clock. Time register: seconds bits 0-6, minutes 8-14, hours 16-21, day
// of the week 24-26 (0 Sunday); date register: day bits 0-5, month 8-12,
// year since 2000 16-23.
uint32_t bcd(int v) { return (uint32_t)(v / 10 << 4 | v % 10); }
int unbcd(uint32_t v) { return (int)((v >> 4 & 0xf) * 10 + (v & 0xf)); }

struct tm rtc_now(uint64_t now)
{
	time_t t = (time_t)(soc.rtc_epoch + (int64_t)(now / 1000000000u));
	struct tm tm;
	gmtime_r(&t, &tm);
	return tm;
}

uint32_t rtc_read(uint32_t off, uint64_t now)
{
	struct tm tm = rtc_now(now);
	if (off == 0)
		return bcd(tm.tm_sec) | bcd(tm.tm_min) << 8 | bcd(tm.tm_hour) << 16 | (uint32_t)tm.tm_wday << 24;
	return bcd(tm.tm_mday) | bcd(tm.tm_mon + 1) << 8 | bcd(tm.tm_year - 100) << 16;
}

void rtc_write(uint32_t off, uint32_t v, uint64_t now)
{
	struct tm tm = rtc_now(now);
	if (off == 0) {
		tm.tm_sec = unbcd(v & 0x7f);
		tm.tm_min = unbcd(v >> 8 & 0x7f);
		tm.tm_hour = unbcd(v >> 16 & 0x3f);
	} else {
		tm.tm_mday = unbcd(v & 0x3f);
		tm.tm_mon = unbcd(v >> 8 & 0x1f) - 1;
		tm.tm_year = unbcd(v >> 16 & 0xff) + 100;
	}
	soc.rtc_epoch = (int64_t)timegm(&tm) - (int64_t)(now / 1000000000u);
}

} // namespace

void host_soc_init(uint64_t now, int64_t wall_sec, uint32_t memory_mb, uint16_t asic_device)
{
	soc = soc_state{};
	host_pci_init();
	host_ehci_init(memory_mb);
	host_mpfe_init(asic_device);
	host_mge_init(memory_mb);
	uart0 = uart_model{};
	uart0.dll = 109;            // the boot loader's 115200 baud at TCLK
	uart0.lcr = 0x03;
	// Every unit clocked but a management controller with no medium
	// behind it: the loader leaves that one off, so the board has none.
	soc.power_ctrl = host_mge_has_medium() ? 0xffffffff : ~POWER_GE0;
	// One chip select covers the board's RAM from address 0.
	uint64_t ram = (uint64_t)memory_mb << 20;
	soc.ddr_cs[0] = 0;
	soc.ddr_cs[1] = ram != 0 ? ((uint32_t)(ram - 1) & 0xff000000) | 1 : 0;
	dev_cause_lo.store(0);
	power_presses.store(0);
	soc.gpio_dirty = true;
	soc.rtc_epoch = wall_sec - (int64_t)(now / 1000000000u);
	for (soc_timer &t : soc.timer)
		t.base_ns = now;
	// Inputs are pulled up; every pin starts as an input.
	soc.gpio_raw[0] = 0xffffffff;
	soc.gpio_raw[1] = 0x0003ffff;
	soc.gpio_oe[0] = 0xffffffff;
	soc.gpio_oe[1] = 0x0003ffff;
	for (int b = 0; b < 2; b++)
		soc.gpio_prev_in[b] = gpio_data_in(b);
}

// The ASIC's registers changed: its line is looked at again. A program's
// store through its mapping is seen at the kernel's next write.
void host_soc_asic_changed(void)
{
	if (host_mpfe_line() != soc.asic_line) {
		soc.asic_line = !soc.asic_line;
		soc.gpio_dirty = true;
	}
}

uint32_t host_soc_read(uint32_t pa, uint64_t now)
{
	update(now);
	if (host_ehci_owns(pa))
		return host_ehci_read(pa, now);
	if (host_boardlogic_owns(pa))
		return host_boardlogic_read(pa, now);
	if (host_i2c_owns(pa))
		return host_i2c_read(pa, now);
	if (host_spi_owns(pa))
		return host_spi_read(pa, now);
	if (pa >= IC_BASE && pa < IC_BASE + 0x20) {
		uint32_t off = pa - IC_BASE;
		if (off == 0x00)
			return ic_cause_lo();
		if (off == 0x10)
			return ic_cause_hi();
		return soc.ic_mask[off / 4];
	}
	if (pa >= CPU_CTRL_BASE && pa < CPU_CTRL_BASE + 0x20) {
		switch (pa - CPU_CTRL_BASE) {
		case RSTOUTN_MASK: return soc.rstoutn_mask;
		case BRIDGE_CAUSE: return soc.bridge_cause;
		case BRIDGE_MASK: return soc.bridge_mask;
		case POWER_CTRL: return soc.power_ctrl;
		}
		return 0;
	}
	if (pa >= TIMER_BASE && pa < TIMER_BASE + 0x30) {
		uint32_t off = pa - TIMER_BASE;
		if (off == 0x00)
			return soc.timer_control;
		if (off < 0x10)
			return 0;
		int n = (int)(off - 0x10) / 8;
		return (off & 4) ? timer_value(soc.timer[n], now) : soc.timer[n].reload;
	}
	if (pa >= GPIO_BASE && pa < GPIO_BASE + 0x60) {
		uint32_t off = pa - GPIO_BASE;
		int bank;
		if ((off & 0x3f) == 0x10) {
			int b = off >= 0x40 ? 1 : 0;
			uint32_t in = gpio_data_in(b);
			// The halt button's press is consumed by the interrupt
			// code that reads it with its interrupt enabled.
			uint32_t pbit = 1u << (POWER_BUTTON_PIN - 32);
			if (b == 1 && power_latched() && (in & pbit) && (soc.gpio_level_mask[1] & pbit))
				soc.power_consumed = power_presses.load(std::memory_order_relaxed);
			return in;
		}
		uint32_t *r = gpio_reg(off, bank);
		return r != nullptr ? *r : 0;
	}
	if (pa >= UART0_BASE && pa < UART0_BASE + 0x20)
		return uart_read((pa - UART0_BASE) / 4);
	if (pa == RTC_BASE || pa == RTC_BASE + 4)
		return rtc_read(pa - RTC_BASE, now);
	if (pa == PCIE_BASE)
		return SOC_DEVICE << 16 | SOC_VENDOR;
	if (pa == PCIE_BASE + 0x08)
		return SOC_REVISION;
	if (pa == PCIE_CFG_ADDR)
		return host_pci_cfg_addr_read();
	if (pa == PCIE_CFG_DATA)
		return host_pci_cfg_read();
	if (pa - DDR_CS_BASE < sizeof(soc.ddr_cs))
		return soc.ddr_cs[(pa - DDR_CS_BASE) / 4];
	if (pa == INTERNAL_REGS_BASE)
		return 0xf1000000;
	if (uint32_t *r = plain_reg(pa))
		return *r;
	return 0;
}

void host_soc_write(uint32_t pa, uint32_t v, uint64_t now)
{
	update(now);
	if (host_ehci_owns(pa)) {
		host_ehci_write(pa, v, now);
		return;
	}
	if (host_boardlogic_owns(pa)) {
		host_boardlogic_write(pa, v);
		return;
	}
	if (host_i2c_owns(pa)) {
		host_i2c_write(pa, v, now);
		return;
	}
	if (host_spi_owns(pa)) {
		host_spi_write(pa, v, now);
		return;
	}
	if (pa == PCIE_CFG_ADDR) {
		host_pci_cfg_addr_write(v);
		return;
	}
	if (pa == PCIE_CFG_DATA) {
		host_pci_cfg_write(v);
		return;
	}
	if (pa >= IC_BASE && pa < IC_BASE + 0x20) {
		uint32_t off = pa - IC_BASE;
		if (off != 0x00 && off != 0x10)            // the causes are read-only
			soc.ic_mask[off / 4] = v;
	} else if (pa >= CPU_CTRL_BASE && pa < CPU_CTRL_BASE + 0x20) {
		switch (pa - CPU_CTRL_BASE) {
		case RSTOUTN_MASK: soc.rstoutn_mask = v; break;
		case SYSTEM_SOFT_RESET:
			if ((v & 1) && (soc.rstoutn_mask & 4))
				soc.reset_pending = true;
			break;
		case BRIDGE_CAUSE:
			soc.bridge_cause &= v;                    // a 0 bit clears
			for (int n = 0; n < 3; n++) {
				soc_timer &t = soc.timer[n];
				if (t.owed > 0 && !(soc.bridge_cause & timer_bridge_bit(n))) {
					t.owed--;
					soc.bridge_cause |= timer_bridge_bit(n);
				}
			}
			break;
		case BRIDGE_MASK: soc.bridge_mask = v; break;
		case POWER_CTRL: soc.power_ctrl = v; break;
		}
	} else if (pa >= TIMER_BASE && pa < TIMER_BASE + 0x30) {
		uint32_t off = pa - TIMER_BASE;
		soc.timers_quiet_until = 0;
		if (off == 0x00) {
			for (int n = 0; n < 3; n++) {
				soc_timer &t = soc.timer[n];
				bool en = v & timer_enable_bit(n);
				bool ar = v & timer_reload_bit(n);
				if (t.running && !en) {
					t.base_value = timer_value(t, now);
					t.running = false;
				} else if (t.running && ar != t.autoreload) {
					timer_rebase(t, now);
				} else if (!t.running && en) {
					t.running = true;
					t.base_ns = now;
					t.seen = 0;
					t.owed = 0;
				}
				t.autoreload = ar;
			}
			soc.timer_control = v;
		} else if (off >= 0x10) {
			soc_timer &t = soc.timer[(off - 0x10) / 8];
			if (off & 4) {
				t.base_value = v;
				t.base_ns = now;
				t.seen = 0;
				t.owed = 0;
			} else {
				timer_rebase(t, now);
				t.reload = v;
			}
		}
	} else if (pa >= GPIO_BASE && pa < GPIO_BASE + 0x60) {
		uint32_t off = pa - GPIO_BASE;
		int bank;
		uint32_t *r = gpio_reg(off, bank);
		if (r == nullptr)
			return;
		if (r == &soc.gpio_cause[bank])
			*r &= v;            // a 0 bit clears
		else
			*r = v;
		uint32_t valid = bank == 0 ? 0xffffffff : 0x0003ffff;
		*r &= valid;
		soc.gpio_dirty = true;
		if (r == &soc.gpio_out[bank] || r == &soc.gpio_oe[bank])
			host_boardlogic_gpio(soc.gpio_out[0] & ~soc.gpio_oe[0], soc.gpio_out[1] & ~soc.gpio_oe[1]);
	} else if (pa >= UART0_BASE && pa < UART0_BASE + 0x20) {
		uart_write((pa - UART0_BASE) / 4, (uint8_t)v);
	} else if (pa == RTC_BASE || pa == RTC_BASE + 4) {
		rtc_write(pa - RTC_BASE, v, now);
	} else if (uint32_t *r = plain_reg(pa)) {
		*r = v;
	}
	update(now);
}

bool host_soc_line(uint64_t now, uint64_t quiet_until)
{
	update(now);
	host_mge_update(now);
	bool quiet = now < quiet_until;
	return ((ic_cause_lo(quiet) & soc.ic_mask[1]) | (ic_cause_hi() & soc.ic_mask[5])) != 0;
}

uint64_t host_soc_next_event(uint64_t now, uint64_t quiet_until)
{
	update(now);
	uint64_t next = UINT64_MAX;
	if ((soc.ic_mask[5] & UART_IRQ_HI) && (uart0.mcr & 0x08)) {
		uint64_t due = uart_input_due();
		if (due > now)
			next = due;
	}
	if (soc.ic_mask[5] & EHCI_IRQ_HI)
		next = std::min(next, host_ehci_next_event(now));
	next = std::min(next, host_mge_next_event());
	bool bridge_open = (soc.ic_mask[1] & IRQ_BRIDGE) != 0;
	for (int n = 0; n < 3; n++) {
		bool unmasked = bridge_open && (soc.bridge_mask & timer_bridge_bit(n));
		if (n == 0 && unmasked && now < quiet_until) {
			next = std::min(next, quiet_until);
			continue;
		}
		bool wakes = unmasked && !(soc.bridge_cause & timer_bridge_bit(n));
		if (n == 2 && (soc.rstoutn_mask & RSTOUTN_WATCHDOG))
			wakes = true;
		if (!wakes)
			continue;
		uint64_t t = timer_next_expiry(soc.timer[n]);
		if (t < next)
			next = t;
	}
	return next;
}

uint64_t host_soc_tick_skip(uint64_t now, uint32_t nticks)
{
	update(now);
	const soc_timer &t = soc.timer[0];
	uint32_t bit = timer_bridge_bit(0);
	// Only a clean periodic tick, every expiry so far delivered, and no
	// hardware watchdog that the skipped ticks' handlers might have kept
	// from firing.
	if (nticks < 2 || !t.running || !t.autoreload || t.reload == 0 || t.owed != 0 ||
	    (soc.bridge_cause & bit) || !(soc.bridge_mask & bit) || !(soc.ic_mask[1] & IRQ_BRIDGE) ||
	    (soc.rstoutn_mask & RSTOUTN_WATCHDOG) || nticks > MAX_OWED)
		return 0;
	uint64_t tick = (uint64_t)t.base_value + (t.seen + nticks - 1) * (uint64_t)t.reload;
	return t.base_ns + ns_of_ticks(tick);
}

bool host_soc_reset_pending(void) { return soc.reset_pending; }

void host_soc_power_button(void) { power_presses.fetch_add(1); }

void host_soc_set_device_irq(int irq, bool level)
{
	if (irq < 0 || irq >= 32 || irq == 1)      // bit 1 is the bridge summary
		return;
	if (level)
		dev_cause_lo.fetch_or(1u << irq);
	else
		dev_cause_lo.fetch_and(~(1u << irq));
}
