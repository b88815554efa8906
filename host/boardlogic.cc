// The board's own logic beside the system-on-chip: the system logic device
// (8-bit registers: reset and power lines, the watchdog, the console's
// carrier, the front-panel button's latch) and the Power over Ethernet
// manager. On the zt1100 boards both answer on the I2C bus (logic at 0x31,
// manager at 0x2C); on the zt1400 boards the logic is a window on the
// internal bus (register n at byte n << 6) and the manager is on I2C.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "host/hostif.h"
#include "host/machine.h"

namespace {

enum class family { none, zt11, zt11_12p, zt14 };

constexpr uint8_t UNLOCK1 = 0x5a, UNLOCK2 = 0xa5;   // the reset block's unlock bytes
constexpr uint8_t REG_UNLOCK = 0x08, REG_POWER = 0x0a, REG_PERIPH = 0x0b, REG_WDOG = 0x10;
constexpr uint8_t REG_CONSOLE = 0x15, REG_BUTTON = 0x1b, REG_C12P = 0x3c;
constexpr uint8_t BUTTON_LATCH = 0x08;
constexpr uint8_t LOGIC_ADDR = 0x31, POE_ADDR = 0x2c;   // their I2C addresses
// Without a kick for this long the watchdog resets the board: longer than a
// panic's wait before its own reset (15 s with the clock stopped), so that a
// panic still ends as one.
constexpr uint64_t WDOG_TIMEOUT_NS = 30000000000ull;
constexpr uint64_t WDOG_GAP_NS = 50000000ull;
// A press holds the button down this long from the logic's first look at it.
constexpr uint64_t BUTTON_HOLD_NS = 250000000ull;

struct poe_model {
	uint8_t reply[15];
	bool reply_ready;
	bool in_reset;
};

// A transaction with the manager: a request gathered until the stop, or the
// reply latched at the read's address.
struct poe_bus {
	bool reading;
	uint8_t in[15];
	size_t len;
	uint8_t out[15];
	size_t pos;
};

struct logic_state {
	family fam = family::none;
	uint8_t regs[64];
	int unlock_step;           // 0 locked, 1 first byte seen, 2 unlocked for one write
	bool wdog_armed;
	uint64_t wdog_starved;     // machine time since the last kick
	uint64_t wdog_last_look;
	int kick_pin = -1;
	int kick_level = -1;
	uint64_t button_until;     // end of the current press (machine time), 0 none
	uint32_t presses_seen;
	bool reset_pending;
	unsigned check_count;
	poe_model poe;
	poe_bus poe_txn;
};

logic_state logic;
std::atomic<uint32_t> button_presses{0};

bool reset_block(uint8_t reg) { return reg >= REG_POWER && reg <= 0x12; }

void poe_stamp(uint8_t *m)
{
	uint16_t sum = 0;
	for (int i = 0; i < 13; i++)
		sum = (uint16_t)(sum + m[i]);
	m[13] = (uint8_t)(sum >> 8);
	m[14] = (uint8_t)sum;
}

// After power-up or a reset the manager's first message is its system status.
void poe_status_message()
{
	uint8_t *m = logic.poe.reply;
	memset(m, 0, 15);
	m[0] = 0x03;
	m[1] = 0xff;
	m[2] = 0x01;      // CPU status 1
	m[4] = 0x01;      // factory default
	poe_stamp(m);
	logic.poe.reply_ready = true;
}

void poe_request(const uint8_t *buf, size_t len)
{
	if (logic.poe.in_reset || len != 15)
		return;
	uint16_t sum = 0;
	for (int i = 0; i < 13; i++)
		sum = (uint16_t)(sum + buf[i]);
	uint8_t *m = logic.poe.reply;
	memset(m, 0, 15);
	m[1] = buf[1];
	if ((uint16_t)(buf[13] << 8 | buf[14]) != sum) {
		m[0] = 0x52;        // a report: the request's checksum was wrong
		m[2] = 0x80;
	} else if (buf[0] == 0x02) {
		m[0] = 0x03;        // telemetry answering a request: the subject echoed
		m[2] = buf[2];
		m[3] = buf[3];
		m[4] = 0x2a;
	} else {
		m[0] = 0x52;        // a report: command accepted
		m[2] = 0x00;
	}
	poe_stamp(m);
	logic.poe.reply_ready = true;
}

void poe_reset_line(bool held)
{
	if (held) {
		logic.poe.in_reset = true;
		logic.poe.reply_ready = false;
	} else if (logic.poe.in_reset) {
		logic.poe.in_reset = false;
		poe_status_message();
	}
}

uint8_t logic_read(uint8_t reg, uint64_t now)
{
	reg &= 0x3f;
	if (reg == REG_BUTTON) {
		uint32_t p = button_presses.load(std::memory_order_relaxed);
		if (p != logic.presses_seen) {
			logic.presses_seen = p;
			logic.button_until = now + BUTTON_HOLD_NS;
		}
		if (logic.button_until != 0 && now < logic.button_until)
			logic.regs[REG_BUTTON] |= BUTTON_LATCH;
		else
			logic.button_until = 0;
	}
	return logic.regs[reg];
}

void wdog_kick()
{
	logic.wdog_starved = 0;
	logic.wdog_last_look = hostif_clock_ns();
}

void logic_write(uint8_t reg, uint8_t v)
{
	reg &= 0x3f;
	if (reg == REG_UNLOCK) {
		logic.unlock_step = v == UNLOCK1 ? 1 : 0;
		return;
	}
	if (reg == REG_UNLOCK + 1) {
		logic.unlock_step = logic.unlock_step == 1 && v == UNLOCK2 ? 2 : 0;
		return;
	}
	if (reset_block(reg)) {
		bool open = logic.unlock_step == 2;
		logic.unlock_step = 0;
		// The small 12-port boards keep their watchdog enable outside the lock.
		if (!open && !(logic.fam == family::zt11_12p && reg == REG_WDOG))
			return;
	}
	uint8_t old = logic.regs[reg];
	switch (reg) {
	case REG_BUTTON:
		// Writing the latch bit back clears it; the others keep what is written.
		logic.regs[reg] = (uint8_t)((v & ~BUTTON_LATCH) | (old & BUTTON_LATCH & ~v));
		return;
	case REG_WDOG: {
		bool on = logic.fam == family::zt11_12p ? (v & 1) != 0 : (v & 0x80) != 0;
		if (on && (!logic.wdog_armed || (v & 0x40) != 0))
			wdog_kick();
		logic.wdog_armed = on;
		logic.regs[reg] = (uint8_t)(v & ~0x40);
		return;
	}
	default:
		break;
	}
	logic.regs[reg] = v;
	if (logic.fam != family::zt11_12p && reg == REG_POWER) {
		if ((v & 0x01) && !(old & 0x01)) {
			// The system reset line: the board starts again.
			hostif_exit(HOSTIF_EXIT_REBOOT);
		}
		if ((v & 0x04) && !(old & 0x04)) {
			fprintf(stderr, "kernel: the board was switched off by its logic\n");
			hostif_exit(HOSTIF_EXIT_HALT);
		}
	}
	if (logic.fam == family::zt11_12p && reg == REG_C12P && (v & 0x10) && !(old & 0x10)) {
		fprintf(stderr, "kernel: the board was switched off by its logic\n");
		hostif_exit(HOSTIF_EXIT_HALT);
	}
	// The PoE manager's reset line: asserted sets bit 5 of 0x0B (zt1100,
	// zt1400); on the 12-port boards bit 6 of 0x0A, active low.
	if (logic.fam == family::zt11_12p ? reg == REG_POWER : reg == REG_PERIPH) {
		bool held = logic.fam == family::zt11_12p ? (v & 0x40) == 0 : (v & 0x20) != 0;
		poe_reset_line(held);
	}
}

// The I2C bus's register pointer of the logic: the first byte of a write.
uint8_t logic_i2c_ptr;

} // namespace

void host_boardlogic_init(uint32_t board_id)
{
	logic = logic_state{};
	if (board_id == 0x54d || board_id == 0x54e)
		logic.fam = family::zt11_12p;
	else if (board_id >= 0x534 && board_id <= 0x550)
		logic.fam = family::zt11;
	else if (board_id >= 0x9eb && board_id <= 0x9f0)
		logic.fam = family::zt14;
	memset(logic.regs, 0, sizeof logic.regs);
	logic.regs[REG_UNLOCK] = 0xab;        // the device's signature
	logic.regs[REG_UNLOCK + 1] = 0xcd;
	logic.regs[REG_CONSOLE] = 0x00;       // carrier present
	logic.regs[REG_C12P] = 0x40;
	if (logic.fam == family::zt11_12p)
		logic.regs[REG_POWER] = 0x40;     // the PoE manager out of reset
	logic.kick_pin = logic.fam == family::zt11 ? 27 : logic.fam == family::zt11_12p ? 45 : -1;
	logic_i2c_ptr = 0;
	poe_status_message();
}

bool host_boardlogic_owns(uint32_t pa)
{
	return logic.fam == family::zt14 && pa >= HOST_BOARDLOGIC_WINDOW && pa < HOST_BOARDLOGIC_WINDOW + 0x1000;
}

uint32_t host_boardlogic_read(uint32_t pa, uint64_t now)
{
	uint32_t off = pa - HOST_BOARDLOGIC_WINDOW;
	if ((off & 0x3f) != 0)
		return 0;
	return logic_read((uint8_t)(off >> 6), now);
}

void host_boardlogic_write(uint32_t pa, uint32_t v)
{
	uint32_t off = pa - HOST_BOARDLOGIC_WINDOW;
	if ((off & 0x3f) == 0)
		logic_write((uint8_t)(off >> 6), (uint8_t)v);
}

void host_boardlogic_gpio(uint32_t out_lo, uint32_t out_hi)
{
	if (logic.kick_pin < 0)
		return;
	uint32_t word = logic.kick_pin < 32 ? out_lo : out_hi;
	int level = (int)(word >> (logic.kick_pin & 31) & 1);
	if (level != logic.kick_level) {
		if (logic.kick_level >= 0 && logic.wdog_armed)
			wdog_kick();
		logic.kick_level = level;
	}
}

bool host_boardlogic_reset_pending(void)
{
	if (logic.reset_pending)
		return true;
	if (!logic.wdog_armed || (++logic.check_count & 15) != 0)
		return false;
	uint64_t now = hostif_clock_ns();
	uint64_t gap = now - logic.wdog_last_look;
	logic.wdog_last_look = now;
	// A host that did not run the machine for a while starves nobody: a
	// long gap between looks counts as a short one.
	logic.wdog_starved += gap < WDOG_GAP_NS ? gap : WDOG_GAP_NS;
	if (logic.wdog_starved > WDOG_TIMEOUT_NS)
		logic.reset_pending = true;
	return logic.reset_pending;
}

void host_boardlogic_press_button(void) { button_presses.fetch_add(1, std::memory_order_relaxed); }

bool host_boardlogic_i2c_present(uint8_t addr, uint8_t mux_channels)
{
	if (logic.fam == family::none)
		return false;
	if (addr == LOGIC_ADDR)
		return logic.fam != family::zt14;
	if (addr == POE_ADDR) {
		// The manager sits behind the multiplexer; held in reset it does not answer.
		int ch = logic.fam == family::zt11_12p ? 2 : 1;
		return (mux_channels & 1u << ch) != 0 && !logic.poe.in_reset;
	}
	return false;
}

void host_boardlogic_i2c_begin(uint8_t addr, bool read)
{
	if (addr != POE_ADDR)
		return;
	poe_bus &b = logic.poe_txn;
	b.reading = read;
	b.pos = 0;
	b.len = 0;
	if (!read)
		return;
	// Nothing to say: the bus reads idle bytes.
	memset(b.out, 0, sizeof b.out);
	if (logic.poe.reply_ready) {
		memcpy(b.out, logic.poe.reply, sizeof logic.poe.reply);
		logic.poe.reply_ready = false;
	}
}

void host_boardlogic_i2c_write(uint8_t addr, uint8_t v, bool first)
{
	if (addr == LOGIC_ADDR) {
		// The first byte of a write is the register pointer.
		if (first)
			logic_i2c_ptr = v;
		else
			logic_write(logic_i2c_ptr++, v);
		return;
	}
	if (addr == POE_ADDR) {
		poe_bus &b = logic.poe_txn;
		if (b.len < sizeof b.in)
			b.in[b.len] = v;
		if (b.len <= sizeof b.in)
			b.len++;               // one past the buffer marks a request too long
	}
}

uint8_t host_boardlogic_i2c_read(uint8_t addr, uint64_t now)
{
	if (addr == LOGIC_ADDR)
		return logic_read(logic_i2c_ptr++, now);
	if (addr == POE_ADDR) {
		poe_bus &b = logic.poe_txn;
		return b.pos < sizeof b.out ? b.out[b.pos++] : 0;
	}
	return 0xff;
}

void host_boardlogic_i2c_end(uint8_t addr)
{
	if (addr != POE_ADDR)
		return;
	poe_bus &b = logic.poe_txn;
	if (!b.reading && b.len > 0)
		poe_request(b.in, b.len);
	b.len = 0;
}
