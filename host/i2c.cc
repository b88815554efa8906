// The system-on-chip's two-wire controller and the board's I2C slaves behind
// it (host world): a multiplexer at 0x70, the identity EEPROM at 0x72 on its
// channel 3 (present only when the board is given an image) and the 8564
// clock at 0x51 on its channel 2; the system logic (0x31) and the PoE
// manager (0x2C) are host/boardlogic.cc's. The controller moves one step (start,
// address, a byte, stop) each time the processor clears its interrupt flag,
// and finishes it at once: the flag is set again before the next read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "host/machine.h"

namespace {

constexpr uint32_t TWSI_BASE = 0xf1011000;
constexpr uint32_t TWSI_SIZE = 0x20;

constexpr uint32_t CTL_ACK = 0x04, CTL_IFLG = 0x08, CTL_STOP = 0x10, CTL_START = 0x20;

constexpr uint8_t MUX_ADDR = 0x70;
constexpr uint8_t EEPROM_ADDR = 0x72;
constexpr uint8_t EEPROM_CHANNEL = 3;
constexpr uint8_t RTC_ADDR = 0x51;
constexpr uint8_t RTC_CHANNEL = 2;

struct rtc8564 {
	uint8_t reg[16];
	int64_t epoch;          // clock seconds minus machine seconds while running
	bool stopped;           // control 1 bit 5: the registers hold still
};

struct twsi {
	uint32_t control, data, status;
	bool in_txn;            // a start was sent and no stop yet
	int phase;              // 0 address next, 1 writing, 2 reading
	uint8_t target;         // the addressed slave
	bool first_write;       // the next written byte is a register pointer
	bool board_txn;         // the addressed slave is host/boardlogic.cc's
};

twsi ctl;
uint8_t mux_channels;   // bit n: channel n connected
bool eeprom_present;
uint8_t eeprom[256];
uint8_t eeprom_ptr;
rtc8564 rtc;
uint8_t rtc_ptr;

uint8_t bcd(int v) { return (uint8_t)(v / 10 << 4 | v % 10); }
int unbcd(uint8_t v) { return (v >> 4 & 0xf) * 10 + (v & 0xf); }

// The time registers show the running clock; bit 7 of seconds (voltage low)
// and the century bit of months are kept apart from the time.
void rtc_latch(uint64_t now)
{
	if (rtc.stopped)
		return;
	time_t t = (time_t)(rtc.epoch + (int64_t)(now / 1000000000u));
	struct tm tm;
	gmtime_r(&t, &tm);
	rtc.reg[2] = (uint8_t)(bcd(tm.tm_sec) | (rtc.reg[2] & 0x80));
	rtc.reg[3] = bcd(tm.tm_min);
	rtc.reg[4] = bcd(tm.tm_hour);
	rtc.reg[5] = bcd(tm.tm_mday);
	rtc.reg[6] = (uint8_t)tm.tm_wday;
	rtc.reg[7] = bcd(tm.tm_mon + 1);
	rtc.reg[8] = bcd(tm.tm_year % 100);
}

int64_t rtc_from_regs(void)
{
	struct tm tm = {};
	tm.tm_sec = unbcd(rtc.reg[2] & 0x7f);
	tm.tm_min = unbcd(rtc.reg[3] & 0x7f);
	tm.tm_hour = unbcd(rtc.reg[4] & 0x3f);
	tm.tm_mday = unbcd(rtc.reg[5] & 0x3f);
	tm.tm_mon = unbcd(rtc.reg[7] & 0x1f) - 1;
	tm.tm_year = 100 + unbcd(rtc.reg[8]);
	return (int64_t)timegm(&tm);
}

// While stopped the time registers take what is written as it stands; the
// time they make counts on from when the clock runs again.
void rtc_write(uint8_t r, uint8_t v, uint64_t now)
{
	r &= 0xf;
	if (r >= 2 && r <= 8) {
		rtc_latch(now);
		rtc.reg[r] = v;
		if (!rtc.stopped)
			rtc.epoch = rtc_from_regs() - (int64_t)(now / 1000000000u);
		return;
	}
	if (r == 0) {
		bool stop = v & 0x20;
		if (stop && !rtc.stopped) {
			rtc_latch(now);
			rtc.stopped = true;
		} else if (!stop && rtc.stopped) {
			rtc.stopped = false;
			rtc.epoch = rtc_from_regs() - (int64_t)(now / 1000000000u);
		}
	}
	rtc.reg[r] = v;
}

bool present(uint8_t addr)
{
	if (addr == MUX_ADDR)
		return true;
	if (addr == EEPROM_ADDR)
		return eeprom_present && (mux_channels & 1u << EEPROM_CHANNEL);
	if (addr == RTC_ADDR)
		return (mux_channels & 1u << RTC_CHANNEL) != 0;
	return host_boardlogic_i2c_present(addr, mux_channels);
}

void slave_write(uint8_t addr, uint8_t v, bool first, uint64_t now)
{
	if (addr == MUX_ADDR) {
		mux_channels = v;
	} else if (addr == EEPROM_ADDR) {
		if (first)
			eeprom_ptr = v;
		else
			eeprom[eeprom_ptr++] = v;
	} else if (addr == RTC_ADDR) {
		if (first)
			rtc_ptr = v & 0xf;
		else
			rtc_write(rtc_ptr++, v, now), rtc_ptr &= 0xf;
	} else {
		host_boardlogic_i2c_write(addr, v, first);
	}
}

uint8_t slave_read(uint8_t addr, uint64_t now)
{
	if (addr == MUX_ADDR)
		return mux_channels;
	if (addr == EEPROM_ADDR)
		return eeprom[eeprom_ptr++];
	if (addr == RTC_ADDR) {
		if (rtc_ptr >= 2 && rtc_ptr <= 8)
			rtc_latch(now);
		uint8_t v = rtc.reg[rtc_ptr];
		rtc_ptr = (rtc_ptr + 1) & 0xf;
		return v;
	}
	return host_boardlogic_i2c_read(addr, now);
}

bool board_slave(uint8_t addr) { return addr != MUX_ADDR && addr != EEPROM_ADDR && addr != RTC_ADDR; }

// A stop, a repeated start or a reset ends the transaction with the slave.
void end_txn(void)
{
	if (ctl.board_txn)
		host_boardlogic_i2c_end(ctl.target);
	ctl.board_txn = false;
}

void step(uint32_t v, uint64_t now)
{
	if (ctl.phase == 0) {
		ctl.target = (uint8_t)(ctl.data >> 1);
		bool rd = ctl.data & 1;
		bool ack = present(ctl.target);
		ctl.status = rd ? (ack ? 0x40 : 0x48) : (ack ? 0x18 : 0x20);
		ctl.phase = ack ? (rd ? 2 : 1) : 3;
		ctl.first_write = true;
		if (ack && board_slave(ctl.target)) {
			ctl.board_txn = true;
			host_boardlogic_i2c_begin(ctl.target, rd);
		}
	} else if (ctl.phase == 1) {
		slave_write(ctl.target, (uint8_t)ctl.data, ctl.first_write, now);
		ctl.first_write = false;
		ctl.status = 0x28;
	} else if (ctl.phase == 2) {
		ctl.data = slave_read(ctl.target, now);
		ctl.status = (v & CTL_ACK) ? 0x50 : 0x58;
	} else {
		ctl.status = 0xf8;
	}
	ctl.control = v | CTL_IFLG;
}

void control_write(uint32_t v, uint64_t now)
{
	uint32_t was = ctl.control;
	if (v & CTL_STOP) {
		end_txn();
		ctl.in_txn = false;
		ctl.phase = 0;
		ctl.status = 0xf8;
		ctl.control = v & ~(CTL_STOP | CTL_IFLG);
		return;
	}
	// A start (or a repeated one) goes out once the flag is cleared.
	if ((v & CTL_START) && !(v & CTL_IFLG)) {
		end_txn();
		ctl.status = ctl.in_txn ? 0x10 : 0x08;
		ctl.in_txn = true;
		ctl.phase = 0;
		ctl.control = (v & ~CTL_START) | CTL_IFLG;
		return;
	}
	if ((was & CTL_IFLG) && !(v & CTL_IFLG) && ctl.in_txn) {
		step(v, now);
		return;
	}
	ctl.control = v;
}

} // namespace

bool host_i2c_init(const std::string &eeprom_path, int64_t wall_sec, std::string &err)
{
	ctl = twsi{};
	ctl.status = 0xf8;
	mux_channels = 0;
	eeprom_ptr = 0;
	rtc = rtc8564{};
	rtc_ptr = 0;
	// A fresh clock reports a low voltage until its seconds are written.
	rtc.reg[2] = 0x80;
	rtc.epoch = wall_sec;
	memset(eeprom, 0xff, sizeof(eeprom));
	eeprom_present = false;
	if (eeprom_path.empty())
		return true;
	FILE *f = fopen(eeprom_path.c_str(), "rb");
	if (f == nullptr) {
		err = "cannot open the EEPROM image " + eeprom_path;
		return false;
	}
	// A shorter image leaves the rest erased; a longer one is cut.
	size_t n = fread(eeprom, 1, sizeof(eeprom), f);
	(void)n;
	fclose(f);
	eeprom_present = true;
	return true;
}

bool host_i2c_owns(uint32_t pa) { return pa - TWSI_BASE < TWSI_SIZE; }

uint32_t host_i2c_read(uint32_t pa, uint64_t now)
{
	(void)now;
	switch (pa - TWSI_BASE) {
	case 0x04: return ctl.data;
	case 0x08: return ctl.control;
	case 0x0c: return ctl.status;
	}
	return 0;
}

void host_i2c_write(uint32_t pa, uint32_t v, uint64_t now)
{
	switch (pa - TWSI_BASE) {
	case 0x04: ctl.data = v & 0xff; break;
	case 0x08: control_write(v & 0xff, now); break;
	case 0x1c:
		// Soft reset: the bus is idle again.
		end_txn();
		ctl = twsi{};
		ctl.status = 0xf8;
		break;
	}
}
