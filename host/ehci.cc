// The system-on-chip's EHCI controller and what hangs on its one root
// port, when the board is given one: a high-speed device with a control
// endpoint, a bulk pair that loops back what it is sent (64 KB), and an
// interrupt endpoint that reports a counter every 8 ms; or, given a disk
// image, a mass-storage device (Bulk-Only, SCSI commands) over a copy of
// it in memory; or, given a socket path, a modem (the modem class: a bulk
// pair for the line, an interrupt endpoint for its state) that answers AT
// commands as a Hayes-style modem does and whose far end is whoever
// connects to the socket. Without any the port is empty. The schedules are
// walked from board
// memory a frame at a time (1 ms of machine time), lazily, whenever the
// kernel touches a register or looks at the line; only the processor's
// thread calls in. Every pointer the kernel leaves in memory is checked
// against the board's RAM before use: a bad one is a host system error.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/machine.h"
#include "sys/sys/abi/usb.h"

namespace {

constexpr uint32_t CAP_BASE = 0xf1050100;   // capability registers; the bridge's own sit below
constexpr uint32_t CAPLENGTH = 0x40;
constexpr uint32_t OP_BASE = CAP_BASE + CAPLENGTH;
constexpr uint32_t HCSPARAMS = 0x00000011;  // one port, port power control
constexpr uint64_t FRAME_NS = 1000000;
constexpr uint64_t RESET_NS = 50 * 1000000ull;
constexpr uint64_t REPORT_NS = 8 * 1000000ull;
constexpr uint64_t ATTACH_NS = 100 * 1000000ull;   // the device comes up after power-on

// Register bits (the controller's own; see the driver for the names).
constexpr uint32_t CMD_RS = 1, CMD_HCRESET = 2, CMD_PSE = 0x10, CMD_ASE = 0x20, CMD_IAAD = 0x40;
constexpr uint32_t STS_INT = 1, STS_ERR = 2, STS_PCD = 4, STS_HSE = 0x10, STS_IAA = 0x20, STS_HCH = 0x1000,
		   STS_PSS = 0x4000, STS_ASS = 0x8000;
constexpr uint32_t PS_CS = 1, PS_CSC = 2, PS_PE = 4, PS_PEC = 8, PS_OCC = 0x20, PS_PR = 0x100,
		   PS_PP = 0x1000, PS_PO = 0x2000, PS_HIGH = 2u << 26;
constexpr uint32_t PS_WRITABLE = 0x0000f0c0 | PS_PR;   // indicators, owner, power, suspend, resume, reset
constexpr uint32_t TOK_ACTIVE = 0x80, TOK_HALTED = 0x40, TOK_BABBLE = 0x10, TOK_XACT = 0x08,
		   TOK_IOC = 0x8000, TOK_TOGGLE = 0x80000000u;

struct sim_device {
	bool present = false;       // plugged in
	uint8_t address = 0, config = 0;
	bool halted[16] = {};       // by endpoint number
	// The control request in flight.
	uint8_t ctl[256];
	uint32_t ctl_len = 0, ctl_pos = 0;
	bool ctl_in = false;
	// The bulk loopback.
	uint8_t fifo[65536];
	uint32_t fifo_len = 0;
	uint32_t reports = 0;
	uint64_t next_report = 0;
	// The mass-storage device's Bulk-Only exchange: a command wrapper, its
	// data one way or the other, the status wrapper.
	enum { CBW, DATA_IN, DATA_OUT, STATUS } phase = CBW;
	uint32_t tag = 0, want = 0, moved = 0;
	uint32_t avail = 0;          // bytes the command moves in its data phase
	uint8_t status = 0;
	bool disk_io = false;        // the data is the disk's, from off
	uint64_t off = 0;
	uint8_t resp[64];            // a small answer
	uint8_t sense_key = 0, asc = 0;
};

// The disk behind the mass-storage device (empty: the loopback device).
std::vector<uint8_t> disk;
// A device is on the port from power-on (the board's option).
bool plugged = false;
constexpr uint32_t DISK_BLOCK = 512;

struct ehci_model {
	uint32_t cmd = 0, sts = STS_HCH, intr = 0, frindex = 0, plist = 0, alist = 0, cfg = 0, mode = 0;
	uint32_t portsc = 0;
	uint64_t reset_since = 0;   // a port reset in progress, or 0
	uint64_t next_walk = 0;
	uint64_t attach_at = 0;     // when the device shows (0: already shown)
	bool pending = false;       // a qTD waits on the device
	uint64_t ram = 0;
	sim_device dev;
};

ehci_model e;

// ---- Board memory, as the kernel left it. ----

bool ram_ok(uint32_t pa, uint32_t len) { return (uint64_t)pa + len <= e.ram; }
uint8_t *ram_at(uint32_t pa) { return reinterpret_cast<uint8_t *>(HOST_WINDOW_BASE + pa); }

bool rd32(uint32_t pa, uint32_t &v)
{
	if ((pa & 3) || !ram_ok(pa, 4))
		return false;
	memcpy(&v, ram_at(pa), 4);
	return true;
}

bool wr32(uint32_t pa, uint32_t v)
{
	if ((pa & 3) || !ram_ok(pa, 4))
		return false;
	memcpy(ram_at(pa), &v, 4);
	return true;
}

void host_error()
{
	e.sts |= STS_HSE | STS_HCH;
	e.cmd &= ~CMD_RS;
}

// ---- The device's descriptors and standard requests. ----

const uint8_t dev_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
const uint8_t conf_desc[] = {
	9, 2, 39, 0, 1, 1, 0, 0x80, 50,          // configuration: 39 bytes, 1 interface, 100 mA
	9, 4, 0, 0, 3, 0xff, 0, 0, 0,            // interface 0: vendor class, 3 endpoints
	7, 5, 0x81, 2, 0x00, 0x02, 0,            // bulk in, 512
	7, 5, 0x02, 2, 0x00, 0x02, 0,            // bulk out, 512
	7, 5, 0x83, 3, 0x08, 0x00, 4,            // interrupt in, 8 bytes, every 8 micro-frames
};
static_assert(sizeof(conf_desc) == 39, "configuration image");
const char *const strings[] = {nullptr, "Simulated", "Loopback device", "0001"};
const uint8_t msc_dev_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x79, 0x56, 0x00, 0x01, 1, 2, 3, 1};
const uint8_t msc_conf_desc[] = {
	9, 2, 32, 0, 1, 1, 0, 0x80, 50,          // configuration: 32 bytes, 1 interface, 100 mA
	9, 4, 0, 0, 2, UICLASS_MASS, 6, 0x50, 0, // mass storage, SCSI, Bulk-Only
	7, 5, 0x81, 2, 0x00, 0x02, 0,            // bulk in, 512
	7, 5, 0x02, 2, 0x00, 0x02, 0,            // bulk out, 512
};
static_assert(sizeof(msc_conf_desc) == 32, "mass-storage configuration image");
const char *const msc_strings[] = {nullptr, "Simulated", "Mass storage device", "0002"};
const uint8_t mdm_dev_desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x7a, 0x56, 0x00, 0x01, 1, 2, 3, 1};
const uint8_t mdm_conf_desc[] = {
	9, 2, 39, 0, 1, 1, 0, 0x80, 50,          // configuration: 39 bytes, 1 interface, 100 mA
	9, 4, 0, 0, 3, 0x02, 0x02, 0x01, 0,      // communications, abstract control, AT commands
	7, 5, 0x81, 2, 0x00, 0x02, 0,            // bulk in (the line to the host), 512
	7, 5, 0x02, 2, 0x00, 0x02, 0,            // bulk out, 512
	7, 5, 0x83, 3, 0x10, 0x00, 4,            // interrupt in: the serial state
};
static_assert(sizeof(mdm_conf_desc) == 39, "modem configuration image");
const char *const mdm_strings[] = {nullptr, "Simulated", "Modem", "0003"};
bool msc() { return !disk.empty(); }
bool modem();
void mdm_set_dtr(bool on);

uint32_t put_string(uint8_t *out, int idx)
{
	if (idx == 0) {
		const uint8_t l[4] = {4, 3, 0x09, 0x04};
		memcpy(out, l, 4);
		return 4;
	}
	const char *s = msc() ? msc_strings[idx] : modem() ? mdm_strings[idx] : strings[idx];
	uint32_t n = (uint32_t)strlen(s);
	out[0] = (uint8_t)(2 + 2 * n);
	out[1] = 3;
	for (uint32_t i = 0; i < n; i++) {
		out[2 + 2 * i] = (uint8_t)s[i];
		out[3 + 2 * i] = 0;
	}
	return 2 + 2 * n;
}

// A setup packet: false stalls it.
bool dev_setup(const uint8_t *r)
{
	sim_device &d = e.dev;
	uint8_t type = r[0], req = r[1];
	uint16_t value = (uint16_t)(r[2] | r[3] << 8), index = (uint16_t)(r[4] | r[5] << 8),
		 len = (uint16_t)(r[6] | r[7] << 8);
	d.ctl_len = d.ctl_pos = 0;
	d.ctl_in = (type & 0x80) != 0;
	uint8_t *out = d.ctl;
	uint32_t n = 0;
	int ep = index & 0x0f;
	switch (type << 8 | req) {
	case 0x8006: {
		uint8_t t = value >> 8, i = value & 0xff;
		if (t == 1 && i == 0) {
			if (msc())
				memcpy(out, msc_dev_desc, n = sizeof(msc_dev_desc));
			else if (modem())
				memcpy(out, mdm_dev_desc, n = sizeof(mdm_dev_desc));
			else
				memcpy(out, dev_desc, n = sizeof(dev_desc));
		} else if (t == 2 && i == 0) {
			if (msc())
				memcpy(out, msc_conf_desc, n = sizeof(msc_conf_desc));
			else if (modem())
				memcpy(out, mdm_conf_desc, n = sizeof(mdm_conf_desc));
			else
				memcpy(out, conf_desc, n = sizeof(conf_desc));
		} else if (t == 3 && i < 4) {
			n = put_string(out, i);
		} else {
			return false;
		}
		break;
	}
	case 0x0005:
		if (value > 127)
			return false;
		d.address = (uint8_t)value;
		break;
	case 0x0009:
		if (value > 1)
			return false;
		d.config = (uint8_t)value;
		for (bool &h : d.halted)
			h = false;
		break;
	case 0x8008: out[0] = d.config; n = 1; break;
	case 0x8000: out[0] = 0; out[1] = 0; n = 2; break;
	case 0x8100:
		if (index != 0)
			return false;
		out[0] = out[1] = 0;
		n = 2;
		break;
	case 0x810a: out[0] = 0; n = 1; break;
	case 0x010b: if (value != 0 || index != 0) return false; break;
	case 0x8200:
		if (ep != 1 && ep != 2 && ep != 3)
			return false;
		out[0] = d.halted[ep] ? 1 : 0;
		out[1] = 0;
		n = 2;
		break;
	case 0xa1fe:   // the highest unit: one
		if (!msc() || index != 0 || value != 0)
			return false;
		out[0] = 0;
		n = 1;
		break;
	case 0x21ff:   // Bulk-Only reset: ready for a command wrapper
		if (!msc() || index != 0 || value != 0 || len != 0)
			return false;
		d.phase = sim_device::CBW;
		break;
	case 0x2120:   // the line coding: taken, whatever it is
		if (!modem() || index != 0 || len != 7)
			return false;
		break;
	case 0xa121: {   // the line coding: 115200 8N1
		if (!modem() || index != 0)
			return false;
		const uint8_t lc[7] = {0x00, 0xc2, 0x01, 0x00, 0, 0, 8};
		memcpy(out, lc, n = sizeof(lc));
		break;
	}
	case 0x2122:   // DTR and RTS
		if (!modem() || index != 0 || len != 0)
			return false;
		mdm_set_dtr((value & 1) != 0);
		break;
	case 0x0201:   // clear the halt, and the data toggle with it
	case 0x0203:
		if (value != 0 || (ep != 1 && ep != 2 && (ep != 3 || msc())))
			return false;
		d.halted[ep] = req == 3;
		break;
	default:
		return false;
	}
	d.ctl_len = std::min<uint32_t>(n, len);
	return true;
}

// ---- Transactions. ----

// The qTD's buffer as physical pieces; false when any page is off the board.
struct qtd_buf {
	uint32_t page[5];
	uint32_t off;
	bool ok(uint32_t len) const
	{
		for (uint32_t done = 0; done < len;) {
			uint32_t pos = off + done, p = pos >> 12;
			if (p >= 5)
				return false;
			uint32_t chunk = std::min(len - done, 4096 - (pos & 0xfff));
			if (!ram_ok((page[p] & ~0xfffu) + (pos & 0xfff), chunk))
				return false;
			done += chunk;
		}
		return true;
	}
	void copy(uint8_t *dst, const uint8_t *src, uint32_t len, bool to_mem) const
	{
		for (uint32_t done = 0; done < len;) {
			uint32_t pos = off + done, p = pos >> 12;
			uint32_t chunk = std::min(len - done, 4096 - (pos & 0xfff));
			uint8_t *m = ram_at((page[p] & ~0xfffu) + (pos & 0xfff));
			if (to_mem)
				memcpy(m, src + done, chunk);
			else
				memcpy(dst + done, m, chunk);
			done += chunk;
		}
	}
};

enum class xres { done, nak, stall, xact, babble, hse };

// One qTD's worth of traffic with the device: moved counts the bytes.

// ---- The modem. ----


constexpr uint64_t RING_NS = 2000 * 1000000ull;       // a ring every 2 s
constexpr uint64_t CONNECT_NS = 20 * 1000000ull;      // the result follows the carrier
constexpr uint16_t STATE_DCD = 1, STATE_DSR = 2, STATE_RING = 8;
constexpr uint32_t LINE_MAX = 128;

struct sim_modem {
	std::string path;                 // the far end connects here
	int listen_fd = -1, far_fd = -1;  // far_fd: a caller on the line (ringing or in a call)
	enum { IDLE, RINGING, CALL } state = IDLE;
	bool dtr = false;
	uint8_t s0 = 1;                   // rings before answering (0: never)
	uint8_t rings = 0;
	uint64_t next_ring = 0, connect_at = 0;
	uint16_t sstate = STATE_DSR, reported = 0xffff;
	char cmd[LINE_MAX];
	uint32_t cmd_len = 0;
	bool cmd_over = false;            // the line outgrew the buffer
	std::vector<uint8_t> to_host;     // what the host reads
	std::vector<uint8_t> to_far;      // data mode: what the far end has not taken yet
};
sim_modem mdm;
bool modem() { return !mdm.path.empty(); }

void mdm_say(const char *text)
{
	const char *crlf = "\r\n";
	mdm.to_host.insert(mdm.to_host.end(), crlf, crlf + 2);
	mdm.to_host.insert(mdm.to_host.end(), text, text + strlen(text));
	mdm.to_host.insert(mdm.to_host.end(), crlf, crlf + 2);
}

void mdm_drop_far()
{
	if (mdm.far_fd >= 0)
		close(mdm.far_fd);
	mdm.far_fd = -1;
	mdm.to_far.clear();
}

// The call ends (either side): carrier off and the result.
void mdm_hangup(bool say)
{
	bool was = mdm.state == sim_modem::CALL;
	mdm_drop_far();
	mdm.state = sim_modem::IDLE;
	mdm.rings = 0;
	mdm.connect_at = 0;
	mdm.sstate &= (uint16_t)~(STATE_DCD | STATE_RING);
	if (was && say)
		mdm_say("NO CARRIER");
}

void mdm_answer(uint64_t now)
{
	mdm.state = sim_modem::CALL;
	mdm.sstate = (uint16_t)((mdm.sstate | STATE_DCD) & ~STATE_RING);
	mdm.connect_at = now + CONNECT_NS;
}

// One command line, without its end. Replies are verbose, echo is off.
void mdm_command(uint64_t now)
{
	std::string c(mdm.cmd, mdm.cmd_len);
	bool over = mdm.cmd_over;
	mdm.cmd_len = 0;
	mdm.cmd_over = false;
	if (c.find_first_not_of(' ') == std::string::npos)
		return;
	// As a Hayes modem does, whatever comes before the AT is passed over
	// (the kernel's hang-up starts with the escape, "+++ATH...").
	size_t at = std::string::npos;
	for (size_t i = 0; i + 1 < c.size() && at == std::string::npos; i++)
		if ((c[i] == 'A' || c[i] == 'a') && (c[i + 1] == 'T' || c[i + 1] == 't'))
			at = i;
	if (over || at == std::string::npos) {
		mdm_say("ERROR");
		return;
	}
	bool ident = false;
	for (size_t i = at + 2; i < c.size(); i++) {
		char k = (char)toupper((unsigned char)c[i]);
		if (k == 'D') {
			// The far end is whoever waits on the line.
			if (mdm.far_fd >= 0 && mdm.state != sim_modem::CALL) {
				mdm_answer(now);
			} else {
				mdm_say("NO CARRIER");
			}
			return;
		}
		if (k == 'A') {
			if (mdm.state == sim_modem::RINGING)
				mdm_answer(now);
			else
				mdm_say("NO CARRIER");
			return;
		}
		if (k == 'H') {
			mdm_hangup(false);
		} else if (k == 'I' && i + 1 < c.size() && c[i + 1] == '3') {
			ident = true;
			i++;
		} else if (k == 'S' && i + 2 < c.size() && c[i + 1] == '0' && c[i + 2] == '=') {
			unsigned v = 0;
			i += 3;
			while (i < c.size() && isdigit((unsigned char)c[i]) && v < 256)
				v = v * 10 + (unsigned)(c[i++] - '0');
			i--;
			mdm.s0 = (uint8_t)std::min(v, 255u);
		}
	}
	if (ident)
		mdm_say("Simulated modem 1.0");
	mdm_say("OK");
}

// Bytes the host sends on the line.
void mdm_from_host(const uint8_t *p, uint32_t n, uint64_t now)
{
	if (mdm.state == sim_modem::CALL) {
		mdm.to_far.insert(mdm.to_far.end(), p, p + n);
		return;
	}
	for (uint32_t i = 0; i < n; i++) {
		// Either ends a line: the kernel's commands end in LF.
		if (p[i] == '\r' || p[i] == '\n') {
			mdm_command(now);
		} else {
			if (mdm.cmd_len < LINE_MAX)
				mdm.cmd[mdm.cmd_len++] = (char)p[i];
			else
				mdm.cmd_over = true;
		}
	}
}

void mdm_set_dtr(bool on)
{
	if (mdm.dtr && !on && mdm.state == sim_modem::CALL)
		mdm_hangup(true);   // dropping DTR hangs up
	mdm.dtr = on;
}

// The line, once a frame: callers, their bytes, rings, the result after
// the carrier.
void mdm_poll(uint64_t now)
{
	if (!modem() || mdm.listen_fd < 0)
		return;
	if (mdm.far_fd < 0) {
		int fd = accept(mdm.listen_fd, nullptr, nullptr);
		if (fd >= 0) {
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
			mdm.far_fd = fd;
			mdm.state = sim_modem::RINGING;
			mdm.rings = 0;
			mdm.next_ring = now;
		}
	}
	if (mdm.far_fd < 0)
		return;
	if (mdm.state == sim_modem::RINGING && now >= mdm.next_ring) {
		mdm.next_ring = now + RING_NS;
		mdm.rings++;
		mdm.sstate |= STATE_RING;
		mdm_say("RING");
		if (mdm.s0 != 0 && mdm.rings >= mdm.s0 && mdm.dtr)
			mdm_answer(now);
	}
	if (mdm.connect_at != 0 && now >= mdm.connect_at) {
		mdm.connect_at = 0;
		mdm_say("CONNECT 33600");
	}
	if (!mdm.to_far.empty()) {
		ssize_t w = send(mdm.far_fd, mdm.to_far.data(), mdm.to_far.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (w > 0)
			mdm.to_far.erase(mdm.to_far.begin(), mdm.to_far.begin() + w);
	}
	// The far end's bytes once the call is up; its hang-up at any time.
	uint8_t buf[2048];
	ssize_t r;
	if (mdm.state == sim_modem::CALL && mdm.connect_at == 0 && mdm.to_host.size() < 16384) {
		r = recv(mdm.far_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (r > 0)
			mdm.to_host.insert(mdm.to_host.end(), buf, buf + r);
	} else {
		r = recv(mdm.far_fd, buf, 1, MSG_DONTWAIT | MSG_PEEK);
	}
	if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
		mdm_hangup(true);
}

xres mdm_transact(uint32_t ep, uint32_t pid, uint32_t len, const qtd_buf &b, uint32_t &moved, uint64_t now)
{
	if (ep == 1 && pid == 1) {
		if (mdm.to_host.empty())
			return xres::nak;
		uint32_t n = std::min<uint32_t>(len, (uint32_t)mdm.to_host.size());
		b.copy(nullptr, mdm.to_host.data(), n, true);
		mdm.to_host.erase(mdm.to_host.begin(), mdm.to_host.begin() + n);
		moved = n;
		return xres::done;
	}
	if (ep == 2 && pid == 0) {
		if (mdm.to_far.size() > 65536)
			return xres::nak;
		std::vector<uint8_t> tmp(len);
		b.copy(tmp.data(), nullptr, len, false);
		mdm_from_host(tmp.data(), len, now);
		moved = len;
		return xres::done;
	}
	if (ep == 3 && pid == 1)
		return xres::nak;   // served by the periodic walk only
	return xres::stall;
}

// The serial state notification, when the state changed.
xres mdm_report(uint32_t len, const qtd_buf &b, uint32_t &moved)
{
	moved = 0;
	if (mdm.sstate == mdm.reported)
		return xres::nak;
	if (len < 10)
		return xres::babble;
	if (!b.ok(10))
		return xres::hse;
	uint8_t r[10] = {0xa1, 0x20, 0, 0, 0, 0, 2, 0, (uint8_t)mdm.sstate, (uint8_t)(mdm.sstate >> 8)};
	b.copy(nullptr, r, 10, true);
	mdm.reported = mdm.sstate;
	mdm.sstate &= (uint16_t)~STATE_RING;   // a ring is an event, not a level
	moved = 10;
	return xres::done;
}

// ---- The mass-storage device's commands. ----

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
}

void msc_fail(sim_device &d, uint8_t key, uint8_t asc)
{
	d.status = CSWSTATUS_FAILED;
	d.avail = 0;
	d.disk_io = false;
	d.sense_key = key;
	d.asc = asc;
}

void msc_answer(sim_device &d, const uint8_t *p, uint32_t n, uint32_t alloc)
{
	d.avail = std::min({n, alloc, (uint32_t)sizeof(d.resp)});
	memcpy(d.resp, p, d.avail);
}

// A command wrapper: what the command answers and moves, checked against
// the disk (the kernel's values are input here too).
void msc_command(sim_device &d, const uint8_t *c, uint32_t clen, uint8_t lun)
{
	d.status = CSWSTATUS_GOOD;
	d.avail = 0;
	d.disk_io = false;
	uint64_t blocks = disk.size() / DISK_BLOCK;
	if (lun != 0 || clen == 0) {
		msc_fail(d, 5, 0x25);
		return;
	}
	uint8_t op = c[0];
	uint8_t key = d.sense_key, asc = d.asc;
	if (op != 0x03) {
		d.sense_key = 0;
		d.asc = 0;
	}
	switch (op) {
	case 0x00: case 0x1b: case 0x1e: case 0x35: case 0x2f:   // ready, start/stop, removal, sync, verify
		return;
	case 0x03: {
		uint8_t sd[18] = {0x70, 0, key, 0, 0, 0, 0, 10};
		sd[12] = asc;
		d.sense_key = 0;
		d.asc = 0;
		msc_answer(d, sd, sizeof(sd), clen > 4 ? c[4] : 0);
		return;
	}
	case 0x12: {
		if (clen < 5 || (c[1] & 1)) {
			msc_fail(d, 5, 0x24);
			return;
		}
		uint8_t inq[36] = {0x00, 0x80, 0x02, 0x02, 31};
		memcpy(inq + 8, "SIMULATE", 8);
		memcpy(inq + 16, "USB Disk        ", 16);
		memcpy(inq + 32, "0001", 4);
		msc_answer(d, inq, sizeof(inq), c[4]);
		return;
	}
	case 0x1a: {
		uint8_t ms[4] = {3, 0, 0, 0};
		msc_answer(d, ms, sizeof(ms), clen > 4 ? c[4] : 0);
		return;
	}
	case 0x5a: {
		uint8_t ms[8] = {0, 6};
		msc_answer(d, ms, sizeof(ms), clen > 8 ? (uint32_t)c[7] << 8 | c[8] : 0);
		return;
	}
	case 0x25: {
		uint8_t rc[8];
		put_be32(rc, (uint32_t)std::min<uint64_t>(blocks - 1, 0xffffffffu));
		put_be32(rc + 4, DISK_BLOCK);
		msc_answer(d, rc, sizeof(rc), sizeof(rc));
		return;
	}
	case 0x28: case 0x2a: case 0xa8: case 0xaa: {
		bool ten = op == 0x28 || op == 0x2a;
		if (clen < (ten ? 10u : 12u)) {
			msc_fail(d, 5, 0x20);
			return;
		}
		uint64_t lba = be32(c + 2);
		uint64_t count = ten ? ((uint32_t)c[7] << 8 | c[8]) : be32(c + 6);
		if (lba + count > blocks) {
			msc_fail(d, 5, 0x21);
			return;
		}
		d.disk_io = true;
		d.off = lba * DISK_BLOCK;
		d.avail = (uint32_t)std::min<uint64_t>(count * DISK_BLOCK, 0xffffffffu);
		return;
	}
	default:
		msc_fail(d, 5, 0x20);
		return;
	}
}

// The data phase ends: the status wrapper is next.
void msc_to_status(sim_device &d) { d.phase = sim_device::STATUS; }

xres msc_transact(uint32_t ep, uint32_t pid, uint32_t len, const qtd_buf &b, uint32_t &moved)
{
	sim_device &d = e.dev;
	if (ep == 2 && pid == 0) {
		if (d.phase == sim_device::CBW) {
			struct umass_bbb_cbw cbw;
			if (len != sizeof(cbw)) {
				d.halted[1] = d.halted[2] = true;   // not a wrapper: reset recovery
				return xres::stall;
			}
			b.copy(reinterpret_cast<uint8_t *>(&cbw), nullptr, sizeof(cbw), false);
			moved = len;
			if (cbw.dCBWSignature != CBWSIGNATURE || cbw.bCDBLength == 0 || cbw.bCDBLength > CBWCDBLENGTH) {
				d.halted[1] = d.halted[2] = true;
				return xres::done;
			}
			d.tag = cbw.dCBWTag;
			d.want = cbw.dCBWDataTransferLength;
			d.moved = 0;
			bool in = (cbw.bCBWFlags & CBWFLAGS_IN) != 0;
			msc_command(d, cbw.CBWCDB, cbw.bCDBLength, cbw.bCBWLUN);
			if (d.want == 0) {
				msc_to_status(d);
			} else if (d.avail == 0) {
				// Nothing to move: the host learns it from a halt.
				d.halted[in ? 1 : 2] = true;
				msc_to_status(d);
			} else {
				d.phase = in ? sim_device::DATA_IN : sim_device::DATA_OUT;
				if (!in && !d.disk_io)
					d.avail = d.want;   // taken and dropped
			}
			return xres::done;
		}
		if (d.phase != sim_device::DATA_OUT)
			return xres::nak;
		uint32_t room = std::min(d.want, d.avail) - d.moved;
		uint32_t n = std::min(len, room);
		if (d.disk_io && n != 0) {
			std::vector<uint8_t> tmp(n);
			b.copy(tmp.data(), nullptr, n, false);
			memcpy(disk.data() + d.off + d.moved, tmp.data(), n);
		}
		d.moved += n;
		moved = len;
		if (d.moved >= std::min(d.want, d.avail))
			msc_to_status(d);
		return xres::done;
	}
	if (ep == 1 && pid == 1) {
		if (d.phase == sim_device::DATA_IN) {
			uint32_t left = std::min(d.want, d.avail) - d.moved;
			uint32_t n = std::min(len, left);
			if (n != 0)
				b.copy(nullptr, d.disk_io ? disk.data() + d.off + d.moved : d.resp + d.moved, n, true);
			d.moved += n;
			moved = n;
			if (d.moved >= std::min(d.want, d.avail) && (n < len || d.moved == d.want))
				msc_to_status(d);
			return xres::done;
		}
		if (d.phase == sim_device::STATUS) {
			if (len < sizeof(struct umass_bbb_csw))
				return xres::babble;
			struct umass_bbb_csw csw;
			csw.dCSWSignature = CSWSIGNATURE;
			csw.dCSWTag = d.tag;
			csw.dCSWDataResidue = d.want - std::min(d.want, d.moved);
			csw.bCSWStatus = d.status;
			b.copy(nullptr, reinterpret_cast<const uint8_t *>(&csw), sizeof(csw), true);
			moved = sizeof(csw);
			d.phase = sim_device::CBW;
			return xres::done;
		}
		return xres::nak;
	}
	return xres::stall;
}

xres transact(uint32_t endp, uint32_t token, const qtd_buf &b, uint32_t &moved, uint64_t now)
{
	sim_device &d = e.dev;
	uint32_t addr = endp & 0x7f, ep = (endp >> 8) & 0xf, pid = (token >> 8) & 3;
	uint32_t len = (token >> 16) & 0x7fff;
	moved = 0;
	if (!d.present || !(e.portsc & PS_PE) || addr != d.address)
		return xres::xact;
	if (len > 5 * 4096 || !b.ok(len))
		return xres::hse;
	if (ep == 0) {
		if (pid == 2) {
			if (len != 8)
				return xres::stall;
			uint8_t r[8];
			b.copy(r, nullptr, 8, false);
			moved = 8;
			return dev_setup(r) ? xres::done : xres::stall;
		}
		if (pid == 1 && d.ctl_in) {
			uint32_t n = std::min(len, d.ctl_len - d.ctl_pos);
			b.copy(nullptr, d.ctl + d.ctl_pos, n, true);
			d.ctl_pos += n;
			moved = n;
			return xres::done;
		}
		moved = len;   // status stage, or data nobody reads
		return xres::done;
	}
	if (d.config == 0)
		return xres::stall;
	if (d.halted[ep])
		return xres::stall;
	if (msc())
		return msc_transact(ep, pid, len, b, moved);
	if (modem())
		return mdm_transact(ep, pid, len, b, moved, now);
	if (ep == 1 && pid == 1) {
		if (d.fifo_len == 0)
			return xres::nak;
		uint32_t n = std::min(len, d.fifo_len);
		b.copy(nullptr, d.fifo, n, true);
		memmove(d.fifo, d.fifo + n, d.fifo_len - n);
		d.fifo_len -= n;
		moved = n;
		return xres::done;
	}
	if (ep == 2 && pid == 0) {
		if (d.fifo_len + len > sizeof(d.fifo))
			return xres::nak;
		b.copy(d.fifo + d.fifo_len, nullptr, len, false);
		d.fifo_len += len;
		moved = len;
		return xres::done;
	}
	if (ep == 3 && pid == 1)
		return xres::nak;   // served by the periodic walk only
	return xres::stall;
}

// The interrupt endpoint's report, when one is due.
xres report(uint32_t len, const qtd_buf &b, uint32_t &moved, uint64_t now)
{
	sim_device &d = e.dev;
	moved = 0;
	if (now < d.next_report)
		return xres::nak;
	if (len < 8)
		return xres::babble;
	if (!b.ok(8))
		return xres::hse;
	uint8_t r[8] = {};
	d.reports++;
	memcpy(r, &d.reports, 4);
	b.copy(nullptr, r, 8, true);
	d.next_report = now + REPORT_NS;
	moved = 8;
	return xres::done;
}

// Run what a QH has queued. QH: link 0, endp 4, caps 8, current 12,
// overlay 16 (next 16, alt 20, token 24, buffers 28..44).
void run_qh(uint32_t qh, bool periodic, uint64_t now)
{
	uint32_t endp, cur, next, alt, token;
	for (int steps = 0; steps < 64; steps++) {
		if (!rd32(qh + 4, endp) || !rd32(qh + 12, cur) || !rd32(qh + 16, next) || !rd32(qh + 20, alt) ||
		    !rd32(qh + 24, token)) {
			host_error();
			return;
		}
		if (token & TOK_HALTED)
			return;
		if (!(token & TOK_ACTIVE)) {
			// Fetch the next qTD: the alternate one after a short packet.
			uint32_t n = (((token >> 16) & 0x7fff) != 0 && !(alt & 1)) ? alt : next;
			if (n & 1)
				return;
			n &= ~0x1fu;
			uint32_t q[8];
			for (int i = 0; i < 8; i++)
				if (!rd32(n + 4 * i, q[i])) {
					host_error();
					return;
				}
			if (!(q[2] & TOK_ACTIVE))
				return;
			uint32_t keep = token & TOK_TOGGLE;
			wr32(qh + 12, n);
			for (int i = 0; i < 8; i++)
				wr32(qh + 16 + 4 * i, q[i]);
			if (!(endp & 0x4000)) {   // the QH keeps the toggle
				wr32(qh + 24, (q[2] & ~TOK_TOGGLE) | keep);
			}
			continue;
		}
		qtd_buf b;
		for (int i = 0; i < 5; i++)
			rd32(qh + 28 + 4 * i, b.page[i]);
		b.off = b.page[0] & 0xfff;
		uint32_t len = (token >> 16) & 0x7fff, moved = 0;
		uint32_t ep = (endp >> 8) & 0xf, pid = (token >> 8) & 3;
		xres r;
		if (periodic && ep == 3 && pid == 1 && e.dev.present && (e.portsc & PS_PE) &&
		    (endp & 0x7f) == e.dev.address && e.dev.config != 0 && !e.dev.halted[3])
			r = modem() ? mdm_report(len, b, moved) : report(len, b, moved, now);
		else
			r = transact(endp, token, b, moved, now);
		if (r == xres::hse) {
			host_error();
			return;
		}
		if (r == xres::nak) {
			e.pending = true;
			return;
		}
		uint32_t mps = (endp >> 16) & 0x7ff;
		uint32_t packets = moved == 0 ? 1 : (mps != 0 ? (moved + mps - 1) / mps : 1);
		uint32_t t = token & ~(TOK_ACTIVE | (0x7fffu << 16));
		switch (r) {
		case xres::done: t |= (len - moved) << 16; break;
		case xres::stall: t |= TOK_HALTED | (len << 16); break;
		case xres::xact: t = (t & ~(3u << 10)) | TOK_HALTED | TOK_XACT | (len << 16); break;
		default: t |= TOK_HALTED | TOK_BABBLE | (len << 16); break;
		}
		if (r == xres::done && (packets & 1))
			t ^= TOK_TOGGLE;
		wr32(qh + 24, t);
		// Only the token goes back: the driver may have relinked the qTD.
		if (!wr32((cur & ~0x1fu) + 8, t)) {
			host_error();
			return;
		}
		if (t & TOK_HALTED)
			e.sts |= STS_ERR | STS_INT;
		else if ((t & TOK_IOC) || (((t >> 16) & 0x7fff) != 0))
			e.sts |= STS_INT;
		if (t & TOK_HALTED)
			return;
	}
}

void walk(uint64_t now)
{
	if (!(e.cmd & CMD_RS))
		return;
	e.pending = false;
	mdm_poll(now);
	if (e.cmd & CMD_ASE) {
		uint32_t qh = e.alist & ~0x1fu;
		for (int n = 0; n < 128; n++) {
			run_qh(qh, false, now);
			uint32_t link;
			if (!(e.cmd & CMD_RS) || !rd32(qh, link)) {
				host_error();
				return;
			}
			if ((link & 1) || (link & 6) != 2 || (link & ~0x1fu) == (e.alist & ~0x1fu))
				break;
			qh = link & ~0x1fu;
		}
	}
	if (e.cmd & CMD_PSE) {
		uint32_t fls = 1024u >> ((e.cmd >> 2) & 3);
		uint32_t link;
		if (!rd32((e.plist & ~0xfffu) + 4 * ((uint32_t)(now / FRAME_NS) % fls), link)) {
			host_error();
			return;
		}
		for (int n = 0; n < 512 && !(link & 1) && (link & 6) == 2; n++) {
			uint32_t qh = link & ~0x1fu, caps;
			if (!rd32(qh + 8, caps)) {
				host_error();
				return;
			}
			if (caps & 0xff)
				run_qh(qh, true, now);
			if (!rd32(qh, link)) {
				host_error();
				return;
			}
		}
	}
	// The doorbell rings back once the async list was walked past.
	if (e.cmd & CMD_IAAD) {
		e.cmd &= ~CMD_IAAD;
		e.sts |= STS_IAA;
	}
}

// In place: the record is too large for a temporary on the kernel's stack,
// which the processor's thread runs this on. The device stays plugged in.
void reset_dev()
{
	bool present = e.dev.present;
	e.dev.~sim_device();
	new (&e.dev) sim_device{};
	e.dev.present = present;
}

void port_connect_change(bool present)
{
	e.dev.present = present;
	if (!(e.portsc & PS_PP))
		return;
	uint32_t was = e.portsc;
	e.portsc = (was & ~(PS_CS | PS_PE | 0xc00u | PS_HIGH)) | PS_CSC | (present ? PS_CS | 0x800u : 0);   // J state
	if (!present && (was & PS_PE))
		e.portsc |= PS_PEC;
	e.sts |= STS_PCD;
}

void update(uint64_t now)
{
	if (e.attach_at != 0 && now >= e.attach_at && (e.portsc & PS_PP)) {
		e.attach_at = 0;
		if (e.dev.present)
			port_connect_change(true);
	}
	if (e.reset_since != 0 && now >= e.reset_since + RESET_NS) {
		e.reset_since = 0;
		e.portsc &= ~PS_PR;
		if (e.portsc & PS_CS) {
			e.portsc |= PS_PE | PS_HIGH;
			reset_dev();
		}
	}
	if (now >= e.next_walk) {
		e.next_walk = now + FRAME_NS;
		walk(now);
	} else if (e.cmd & CMD_IAAD) {
		walk(now);
	}
	if (e.cmd & CMD_RS)
		e.sts &= ~STS_HCH;
	e.sts = (e.sts & ~(STS_ASS | STS_PSS)) | ((e.cmd & CMD_ASE) ? STS_ASS : 0) | ((e.cmd & CMD_PSE) ? STS_PSS : 0);
}

} // namespace

void host_ehci_init(uint32_t memory_mb)
{
	e.~ehci_model();
	new (&e) ehci_model{};
	e.ram = (uint64_t)memory_mb << 20;
	e.dev.present = plugged;
}

bool host_ehci_owns(uint32_t pa) { return pa >= CAP_BASE && pa < CAP_BASE + 0x100; }

uint32_t host_ehci_read(uint32_t pa, uint64_t now)
{
	update(now);
	switch (pa) {
	case CAP_BASE: return CAPLENGTH | 0x0100u << 16;
	case CAP_BASE + 4: return HCSPARAMS;
	case CAP_BASE + 8: return 0;
	case OP_BASE + 0x00: return e.cmd;
	case OP_BASE + 0x04: return e.sts;
	case OP_BASE + 0x08: return e.intr;
	case OP_BASE + 0x0c: return (uint32_t)(now / 125000) & 0x3fff;
	case OP_BASE + 0x14: return e.plist;
	case OP_BASE + 0x18: return e.alist;
	case OP_BASE + 0x40: return e.cfg;
	case OP_BASE + 0x44: return e.portsc;
	case OP_BASE + 0x68: return e.mode;
	}
	return 0;
}

void host_ehci_write(uint32_t pa, uint32_t v, uint64_t now)
{
	update(now);
	switch (pa) {
	case OP_BASE + 0x00:
		if (v & CMD_HCRESET) {
			bool present = e.dev.present;
			uint64_t ram = e.ram;
			host_ehci_init((uint32_t)(ram >> 20));
			e.dev.present = present;
			return;
		}
		e.cmd = v;
		if (!(v & CMD_RS))
			e.sts |= STS_HCH;
		break;
	case OP_BASE + 0x04: e.sts &= ~(v & 0x3f); break;
	case OP_BASE + 0x08: e.intr = v & 0x3f; break;
	case OP_BASE + 0x14: e.plist = v & ~0xfffu; break;
	case OP_BASE + 0x18: e.alist = v & ~0x1fu; break;
	case OP_BASE + 0x40: e.cfg = v & 1; break;
	case OP_BASE + 0x68: e.mode = v; break;
	case OP_BASE + 0x44: {
		uint32_t was = e.portsc;
		uint32_t p = (was & ~PS_WRITABLE) | (v & PS_WRITABLE);
		p &= ~(v & (PS_CSC | PS_PEC | PS_OCC));   // write one to clear
		if (!(v & PS_PE))
			p &= ~PS_PE;                          // enabling is the reset's
		if ((v & PS_PP) && !(was & PS_PP) && e.dev.present)
			e.attach_at = now + ATTACH_NS;
		if ((v & PS_PR) && !(was & PS_PR))
			e.reset_since = now;
		if (!(v & PS_PR) && (was & PS_PR))
			e.reset_since = now > RESET_NS ? now - RESET_NS : 1;   // software ends it
		if (p & PS_PO)
			p &= ~PS_PE;
		e.portsc = p;
		update(now);
		break;
	}
	}
}

bool host_ehci_line(uint64_t now)
{
	if (e.cmd == 0 && e.attach_at == 0)
		return false;
	update(now);
	return (e.sts & e.intr & 0x3f) != 0;
}

uint64_t host_ehci_next_event(uint64_t now)
{
	if (!(e.intr & 0x3f))
		return UINT64_MAX;
	uint64_t next = UINT64_MAX;
	if (e.attach_at != 0)
		next = e.attach_at;
	if (e.reset_since != 0)
		next = std::min(next, e.reset_since + RESET_NS);
	if (e.pending || (e.cmd & CMD_IAAD))
		next = std::min(next, std::max(e.next_walk, now + 1));
	return next;
}

bool host_ehci_set_disk(const std::string &path, std::string &err)
{
	FILE *f = fopen(path.c_str(), "rb");
	struct stat st;
	if (f == nullptr || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
		err = "--usb-disk " + path + ": " + (f == nullptr ? strerror(errno) : "not a file");
		if (f != nullptr)
			fclose(f);
		return false;
	}
	// Whole blocks, at least one, and no more than the host should copy.
	if (st.st_size < (off_t)DISK_BLOCK || st.st_size % DISK_BLOCK != 0 || st.st_size > (off_t)(256u << 20)) {
		fclose(f);
		err = "--usb-disk " + path + ": expected whole 512-byte blocks, at most 256 MB";
		return false;
	}
	disk.assign((size_t)st.st_size, 0);
	bool ok = fread(disk.data(), 1, disk.size(), f) == disk.size();
	fclose(f);
	if (!ok) {
		disk.clear();
		err = "--usb-disk " + path + ": short read";
		return false;
	}
	plugged = true;
	return true;
}

void host_ehci_set_loopback()
{
	disk.clear();
	plugged = true;
}

bool host_ehci_set_modem(const std::string &path, std::string &err)
{
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
		err = "--usb-modem " + path + ": not a usable socket path";
		return false;
	}
	memcpy(sa.sun_path, path.c_str(), path.size());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 1) != 0) {
		err = "--usb-modem " + path + ": " + strerror(errno);
		if (fd >= 0)
			close(fd);
		return false;
	}
	disk.clear();
	mdm.path = path;
	mdm.listen_fd = fd;
	plugged = true;
	return true;
}

// Test handle: unplug or plug the device behind the root port.
void host_ehci_set_present(bool present, uint64_t now)
{
	update(now);
	if (e.dev.present == present)
		return;
	port_connect_change(present);
	if (present)
		reset_dev();
}
