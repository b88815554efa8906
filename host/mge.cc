// The management port's Gigabit Ethernet controller and its PHY: the
// register window the driver programs, the receive and transmit
// descriptor rings it leaves in board memory, and a Marvell 88E1111 on the
// management interface whose link follows the medium (a TAP's Linux side
// being up). Frames are those of the --ether controller given the "mge"
// setting (me0 stays on the simulated controllers without it): receive fills the rings when the driver looks at its cause register,
// transmit walks them when it rings the queue command. Every address the
// kernel leaves in memory is checked against the board's RAM first: a
// descriptor or buffer outside it is skipped, never followed. Only the
// processor's thread calls in.
#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/ether.h"
#include "host/hostif.h"
#include "host/machine.h"

namespace {

constexpr uint32_t BASE = 0xf1072000, SIZE = 0x2000;
constexpr int IRQ_RX = 12, IRQ_TX = 13;
constexpr int PHY_ADDR = 8;

// Registers (offsets in the window).
constexpr uint32_t R_SMI = 0x004, R_MAC_LO = 0x414, R_MAC_HI = 0x418, R_PSC = 0x43C, R_PS = 0x444, R_TQC = 0x448,
		   R_IC = 0x460, R_ICE = 0x464, R_PIM = 0x468, R_PEIM = 0x46C, R_RXCUR = 0x60C, R_RQC = 0x680,
		   R_TXCUR = 0x6C0;
constexpr uint32_t SMI_READ = 1u << 26, SMI_READ_VALID = 1u << 27, SMI_BUSY = 1u << 28;
constexpr uint32_t PS_LINK = 1u << 1, PS_TXFIFO_EMPTY = 1u << 10;
constexpr uint32_t IC_RXQ0 = 1u << 2, ICE_TXBUF0 = 1u << 0;
constexpr uint32_t DESC_OWNED = 1u << 31, DESC_ERROR = 1u << 0;
constexpr uint32_t RX_PAD = 2, RX_CRC = 4;
constexpr uint32_t FRAME_MIN = 14, FRAME_MAX = 1518;
constexpr int RX_BATCH = 32, RX_MAX = 256, TX_MAX = 32;
constexpr uint64_t CARRIER_NS = 10000000;
// Transmit-done moderation, as the controller's coalescing does: the
// interrupt is raised once this many frames are done, or this long after
// the first one not yet announced. The driver reclaims finished slots
// when it queues more, so only an idle sender waits for the interrupt.
constexpr int TX_COAL_FRAMES = 16;
constexpr uint64_t TX_COAL_NS = 200000;

// The PHY: an 88E1111 against a gigabit, full-duplex partner with pause.
struct phy_model {
	uint16_t regs[32] = {};
	bool latched_down = false;
	bool was_up = false;

	void reset()
	{
		memset(regs, 0, sizeof regs);
		regs[0] = 0x1140;
		regs[4] = 0x01E1;
		regs[9] = 0x0300;
	}
	bool link(bool carrier) const { return carrier && (regs[0] & 0x0C00) == 0; }
	void current(int &speed, bool &fdx) const
	{
		if (regs[0] & 0x1000) {
			// Autonegotiation: the best both offer.
			if (regs[9] & 0x0200)
				speed = 2, fdx = true;
			else if (regs[9] & 0x0100)
				speed = 2, fdx = false;
			else if (regs[4] & 0x0100)
				speed = 1, fdx = true;
			else if (regs[4] & 0x0080)
				speed = 1, fdx = false;
			else if (regs[4] & 0x0040)
				speed = 0, fdx = true;
			else
				speed = 0, fdx = false;
			return;
		}
		speed = (regs[0] & 0x0040) ? 2 : (regs[0] & 0x2000) ? 1 : 0;
		fdx = (regs[0] & 0x0100) != 0;
	}
	uint16_t read(int reg, bool carrier)
	{
		bool up = link(carrier);
		if (was_up && !up)
			latched_down = true;
		was_up = up;
		switch (reg) {
		case 1: {
			uint16_t v = 0x7949;
			if (up && !latched_down)
				v |= 0x0004;
			if (up && (regs[0] & 0x1000))
				v |= 0x0020;
			latched_down = false;
			return v;
		}
		case 2: return 0x0141;                   // Marvell
		case 3: return 0x0CC2;                   // 88E1111, revision 2
		case 5: return up && (regs[0] & 0x1000) ? 0x45E1 : 0;
		case 10: return up ? 0x7C00 : 0;         // partner 1000 both, resolved master
		case 15: return 0x3000;
		case 17: {
			if (!up)
				return 0;
			int s;
			bool f;
			current(s, f);
			return (uint16_t)((s == 2 ? 0x8000 : s == 1 ? 0x4000 : 0) | (f ? 0x2000 : 0) | 0x0C00);
		}
		}
		return regs[reg & 31];
	}
	void write(int reg, uint16_t v)
	{
		if (reg == 0)
			v &= (uint16_t)~0x8200;              // reset and restart done at once
		regs[reg & 31] = v;
	}
};

struct mge_model {
	uint32_t regs[SIZE / 4] = {};
	uint64_t ram = 0;
	bool resolved = false;
	int unit = -1;                     // the --ether controller, or none
	phy_model phy;
	uint64_t tx_frames = 0, tx_dropped = 0, rx_frames = 0, bad_desc = 0;
	bool carrier_known = false, carrier_up = false;
	uint64_t carrier_ns = 0;
	int tx_unannounced = 0;            // frames done since the last interrupt
	uint64_t tx_announced = 0;         // interrupts raised
	uint64_t tx_due = UINT64_MAX;      // when they are announced at the latest
};

mge_model m;

uint32_t &reg(uint32_t off) { return m.regs[(off & (SIZE - 1)) / 4]; }

bool ram_ok(uint32_t pa, uint32_t len) { return (uint64_t)pa + len <= m.ram; }
uint8_t *ram_at(uint32_t pa) { return reinterpret_cast<uint8_t *>(HOST_WINDOW_BASE + pa); }

// A descriptor: four words, 16-byte aligned, in RAM.
struct desc {
	uint32_t cmd;
	uint16_t size, count;
	uint32_t buf, next;
};
static_assert(sizeof(desc) == 16, "the controller's descriptor is 16 bytes");

bool desc_read(uint32_t pa, desc &d)
{
	if ((pa & 15) || !ram_ok(pa, sizeof d))
		return false;
	memcpy(&d, ram_at(pa), sizeof d);
	return true;
}

void desc_finish(uint32_t pa, const desc &d)
{
	// The count before the status: the status hands the slot back.
	memcpy(ram_at(pa) + 4, &d.size, 4);
	__atomic_store_n(reinterpret_cast<uint32_t *>(ram_at(pa)), d.cmd, __ATOMIC_RELEASE);
}

void resolve()
{
	if (m.resolved)
		return;
	m.resolved = true;
	m.unit = host_ether_mge_unit();
	if (m.unit < 0)
		return;
	char name[HOSTIF_ETHER_NAMELEN];
	uint8_t mac[6];
	hostif_ether_info(m.unit, name, sizeof name, mac);
	reg(R_MAC_HI) = (uint32_t)mac[0] << 24 | (uint32_t)mac[1] << 16 | (uint32_t)mac[2] << 8 | mac[3];
	reg(R_MAC_LO) = (uint32_t)mac[4] << 8 | mac[5];
	// Its frames raise the controller's receive line, while the driver
	// has the queue and its interrupt on.
	hostif_ether_rx_intr(m.unit, 0);
	host_ether_route_irq(m.unit, IRQ_RX);
	// One transmit queue: the frames go out in the order they were rung
	// (by flow, different destinations' frames passed each other).
	host_ether_one_txq(m.unit);
	// Frames move once the controller is there to take them.
	(void)hostif_ether_start();
}

// The medium's carrier, asked of Linux at most once a few milliseconds:
// the question is an ioctl, and a frame sent each asked it (a quarter of
// a bulk sender's processor time). The driver looks at the link once a
// second.
bool carrier()
{
	if (m.unit < 0)
		return false;
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	uint64_t now = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
	if (!m.carrier_known || now - m.carrier_ns >= CARRIER_NS) {
		m.carrier_up = host_ether_carrier(m.unit);
		m.carrier_ns = now;
		m.carrier_known = true;
	}
	return m.carrier_up;
}

void rx_line_update()
{
	if (m.unit < 0)
		return;
	bool on = (reg(R_RQC) & 1) && (reg(R_PIM) & IC_RXQ0) && (reg(R_PSC) & 1);
	hostif_ether_rx_intr(m.unit, on ? 1 : 0);
	if (!on)
		host_soc_set_device_irq(IRQ_RX, false);
}

void tx_line_update() { host_soc_set_device_irq(IRQ_TX, (reg(R_ICE) & reg(R_PEIM) & ICE_TXBUF0) != 0); }

// Fills free receive descriptors with waiting frames.
void rx_fill()
{
	if (m.unit < 0 || !(reg(R_RQC) & 1) || !(reg(R_PSC) & 1))
		return;
	for (int total = 0; total < RX_MAX;) {
		uint32_t at[RX_BATCH];
		desc d[RX_BATCH];
		void *buf[RX_BATCH];
		long got[RX_BATCH];
		int n = 0;
		uint32_t pa = reg(R_RXCUR);
		for (; n < RX_BATCH && total + n < RX_MAX; n++) {
			if (!desc_read(pa, d[n]) || !(d[n].cmd & DESC_OWNED))
				break;
			if (d[n].size < FRAME_MIN + RX_PAD + RX_CRC || !ram_ok(d[n].buf, d[n].size)) {
				m.bad_desc++;
				break;
			}
			at[n] = pa;
			buf[n] = ram_at(d[n].buf) + RX_PAD;
			pa = d[n].next;
		}
		if (n == 0)
			return;
		// Every buffer takes the largest frame its size allows.
		size_t room = d[0].size - RX_PAD - RX_CRC;
		for (int i = 1; i < n; i++)
			room = d[i].size - RX_PAD - RX_CRC < room ? d[i].size - RX_PAD - RX_CRC : room;
		int k = hostif_ether_recvv(m.unit, buf, room, got, n);
		if (k <= 0)
			return;
		for (int i = 0; i < k; i++) {
			uint8_t *b = ram_at(d[i].buf);
			b[0] = b[1] = 0;
			memset(b + RX_PAD + got[i], 0, RX_CRC);
			d[i].count = (uint16_t)(got[i] + RX_PAD + RX_CRC);
			d[i].cmd = 0;
			desc_finish(at[i], d[i]);
			reg(R_RXCUR) = d[i].next;
		}
		m.rx_frames += (uint64_t)k;
		reg(R_IC) |= IC_RXQ0;
		total += k;
		if (k < n)
			return;
	}
}

void tx_announce()
{
	m.tx_unannounced = 0;
	m.tx_due = UINT64_MAX;
	m.tx_announced++;
	reg(R_ICE) |= ICE_TXBUF0;
	tx_line_update();
}

// Sends what the driver handed the controller.
void tx_walk()
{
	int done = 0;
	bool up = m.phy.link(carrier());
	for (int i = 0; i < TX_MAX; i++) {
		uint32_t pa = reg(R_TXCUR);
		desc d;
		if (!desc_read(pa, d) || !(d.cmd & DESC_OWNED))
			break;
		if (d.count < FRAME_MIN || d.count > FRAME_MAX || !ram_ok(d.buf, d.count)) {
			m.bad_desc++;
			d.cmd = (d.cmd & ~DESC_OWNED) | DESC_ERROR;
		} else {
			hostif_ether_piece piece = {ram_at(d.buf), d.count};
			// A link that is down, or a full medium, loses the frame.
			if (!up || hostif_ether_sendv(m.unit, &piece, 1) != 0)
				m.tx_dropped++;
			else
				m.tx_frames++;
			d.cmd &= ~DESC_OWNED;
		}
		desc_finish(pa, d);
		reg(R_TXCUR) = d.next;
		done++;
	}
	if (done == 0)
		return;
	m.tx_unannounced += done;
	if (m.tx_unannounced >= TX_COAL_FRAMES)
		tx_announce();
	else if (m.tx_due == UINT64_MAX)
		m.tx_due = hostif_clock_ns() + TX_COAL_NS;   // the one clock read of the model
}

} // namespace

void host_mge_init(uint32_t memory_mb)
{
	m = mge_model{};
	m.ram = (uint64_t)memory_mb << 20;
	m.phy.reset();
}

bool host_mge_owns(uint32_t pa) { return pa - BASE < SIZE; }

bool host_mge_has_medium() { return host_ether_mge_unit() >= 0; }

uint64_t host_mge_next_event() { return m.tx_due; }

void host_mge_update(uint64_t now)
{
	if (now >= m.tx_due)
		tx_announce();
}

uint32_t host_mge_read(uint32_t pa)
{
	resolve();
	uint32_t off = (pa - BASE) & ~3u;
	switch (off) {
	case R_PS: {
		uint32_t v = PS_TXFIFO_EMPTY;
		if (m.unit >= 0 && (reg(R_PSC) & 1) && m.phy.link(carrier()))
			v |= PS_LINK;
		return v;
	}
	case R_IC:
		rx_fill();
		return reg(R_IC);
	case R_TQC:
		return 0;                      // the queue is sent as soon as rung
	}
	return reg(off);
}

bool host_mge_write(uint32_t pa, uint32_t v)
{
	resolve();
	uint32_t off = (pa - BASE) & ~3u;
	switch (off) {
	case R_SMI: {
		int phy = (int)(v >> 16 & 0x1f), r = (int)(v >> 21 & 0x1f);
		bool here = m.unit >= 0 && phy == PHY_ADDR;
		if (v & SMI_READ) {
			uint16_t data = here ? m.phy.read(r, carrier()) : 0xffff;
			reg(R_SMI) = (v & 0x03ff0000) | SMI_READ | SMI_READ_VALID | data;
		} else {
			if (here)
				m.phy.write(r, (uint16_t)v);
			reg(R_SMI) = v & ~SMI_BUSY & 0x1fffffff;
		}
		return false;
	}
	case R_TQC: {
		// Only a walk that announces its frames raises the line, and one
		// that sets a new deadline brings the next event forward.
		uint64_t before = m.tx_announced, due = m.tx_due;
		if ((v & 1) && m.unit >= 0)
			tx_walk();
		return m.tx_announced != before || m.tx_due != due;
	}
	case R_IC:
		reg(R_IC) &= v;                // a 0 bit acknowledges
		return false;
	case R_ICE:
		reg(R_ICE) &= v;               // lowers the line, never raises it
		tx_line_update();
		return false;
	case R_RQC:
		if (v & 1)
			reg(R_RQC) = 1;
		if (v & 0xff00)
			reg(R_RQC) = 0;
		rx_line_update();
		return true;
	case R_PIM:
	case R_PSC:
		reg(off) = v;
		rx_line_update();
		return true;
	case R_PEIM:
		reg(off) = v;
		tx_line_update();
		return true;
	}
	reg(off) = v;
	return false;
}
