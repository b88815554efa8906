// The packet-processor ASIC on the internal bus (0xDDB4, or 0xDD54 on the
// 12-port boards; none on the boards whose chips are on PCI): a 64 MB
// register window in front of the chip's 32-bit address space. Byte lane k of the address
// completion register (window offset 0) supplies the upper eight address
// bits of window quarter k. The chip's space is a sparse shared file and
// each quarter a mapping of the 16 MB its lane selects, so a program's
// mapping of the window and the kernel's accesses see the same registers;
// a lane change remaps its quarter. Only accesses that come through
// host_mpfe_read/write (the kernel's) have side effects: a write to the
// cause register clears the bits written 0 (a program's store through its
// mapping is a plain store), the reset (which clears the causes) and DMA
// queue bits behave, and a
// write to the raise register (chip address 0xffffff00) ORs its value into
// the cause register, which is how a test makes the chip interrupt. The
// line (GPIO pin 49, active low) is up while cause & mask is non-zero.
// Processor thread only, like the other register models.
#include <sys/mman.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/machine.h"

namespace {

constexpr uint64_t CHIP_SPACE = 1ull << 32;
constexpr uint32_t WINDOW = 0x4000000, QUARTER = 0x1000000;
constexpr uint32_t ACR = 0x0, CAUSE = 0x30, MASK = 0x34, GCTL = 0x58, GSTAT = 0x5c;
constexpr uint32_t DEVID = 0x4c, VENDOR = 0x50;
constexpr uint32_t DMAQ_A = 0x2868, DMAQ_B = 0x2680;
constexpr uint32_t SMI10G = 0x1cc0000;
constexpr uint32_t LANES = 0x9800000, LANES_END = 0x9806000;
constexpr uint32_t RAISE = 0xffffff00;
constexpr uint8_t REVISION = 1;

struct chip_state {
	int fd = -1;
	uint8_t *window = nullptr;      // 64 MB, four quarter mappings
	volatile uint32_t *page0 = nullptr; // chip addresses 0-0xfff, whatever the lanes
	uint32_t acr = 0;
	bool ok = false;
} chip;

bool map_quarter(int q, uint32_t lane)
{
	void *p = mmap64(chip.window + (size_t)q * QUARTER, QUARTER, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
	    chip.fd, (off64_t)lane << 24);
	return p != MAP_FAILED;
}

// The word at a window offset: its quarter maps what its lane selects.
volatile uint32_t *reg(uint32_t off) { return reinterpret_cast<volatile uint32_t *>(chip.window + (off & ~3u)); }

uint32_t chip_address(uint32_t off) { return (chip.acr >> (8 * (off >> 24)) & 0xff) << 24 | (off & 0xffffff); }

} // namespace

void host_mpfe_init(uint16_t device)
{
	chip.ok = false;
	if (device == 0)
		return;
	if (chip.window == nullptr) {
		chip.fd = memfd_create("mpfe", 0);
		void *w = mmap(nullptr, WINDOW, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (chip.fd < 0 || w == MAP_FAILED)
			return;
		chip.window = static_cast<uint8_t *>(w);
		void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, chip.fd, 0);
		if (p == MAP_FAILED)
			return;
		chip.page0 = static_cast<volatile uint32_t *>(p);
	}
	// A board reset empties the chip's space. Its 4 GB and the upper lanes'
	// offsets need 64-bit file offsets on a 32-bit host too.
	if (ftruncate64(chip.fd, 0) != 0 || ftruncate64(chip.fd, (off64_t)CHIP_SPACE) != 0)
		return;
	chip.acr = 0;
	chip.ok = true;
	for (int q = 0; q < 4; q++)
		chip.ok = chip.ok && map_quarter(q, 0);
	if (!chip.ok)
		return;
	chip.page0[VENDOR / 4] = 0x11ab;
	chip.page0[DEVID / 4] = (uint32_t)device << 4 | REVISION;
}

void *host_mpfe_page(uint32_t off)
{
	if (!chip.ok || off >= WINDOW)
		return nullptr;
	return chip.window + (off & ~0xfffu);
}

uint32_t host_mpfe_read(uint32_t off)
{
	if (!chip.ok || off >= WINDOW)
		return 0xffffffff;
	if (off == ACR)
		return chip.acr;
	uint32_t a = chip_address(off & ~3u);
	volatile uint32_t *w = reg(off);
	uint32_t v = *w;
	if (a == GSTAT)
		v |= 0x6000;                      // reset done, memories ready
	else if (a == SMI10G)
		v = (v | 1u << 29) & ~(1u << 30); // never busy, read valid
	else if (a >= LANES && a < LANES_END && (a & 0x3ff) == 0x64)
		v |= 0xc;                         // lane ready
	return v;
}

void host_mpfe_write(uint32_t off, uint32_t v)
{
	if (!chip.ok || off >= WINDOW)
		return;
	if (off == ACR) {
		for (int q = 0; q < 4; q++) {
			uint32_t was = chip.acr >> (8 * q) & 0xff, now = v >> (8 * q) & 0xff;
			if (was != now)
				map_quarter(q, now);
		}
		chip.acr = v;
		return;
	}
	uint32_t a = chip_address(off & ~3u);
	if (a == RAISE) {
		chip.page0[CAUSE / 4] = chip.page0[CAUSE / 4] | v;
		return;
	}
	volatile uint32_t *w = reg(off);
	if (a == CAUSE) {
		v &= *w;
	} else if (a == GCTL && (v & 0x10000)) {
		// The soft reset completes at once and leaves no cause pending.
		v = (v & ~0x10000u) | 0x60000;
		chip.page0[CAUSE / 4] = 0;
	}
	else if (a == DMAQ_A || a == DMAQ_B)
		v = ((*w & ~(v >> 8)) | v) & 0xff; // high byte disables queues, low byte enables
	*w = v;
}

bool host_mpfe_line(void)
{
	if (!chip.ok)
		return false;
	return (chip.page0[CAUSE / 4] & chip.page0[MASK / 4]) != 0;
}
