// The configuration space behind the PCI Express host bridge: the bridge's
// own function, a PCI-PCI bridge on its link and, behind that, one
// two-function card. Only the standard header is modelled: bytes the
// kernel may write through a mask, BARs that answer all ones with their
// size, read-only status. The card's capability list carries power
// management, MSI and one capability nobody knows, so the walk meets every
// kind. Processor thread only, like the other register models.
#include <cstdint>
#include <cstring>

#include "host/machine.h"

namespace {

constexpr uint16_t SIM_VENDOR = 0x7a57;          // the simulated functions' vendor

struct sim_fn {
	uint8_t bus, slot, func;
	uint8_t cfg[256];
	uint8_t wmask[256];          // bits software may change
	uint32_t bar_mask[6];        // size mask of each BAR register, 0: none
	uint32_t bar_flags[6];       // read-only low bits (type)
};

sim_fn fns[4];
int nfns;
uint32_t cfg_addr;

void put8(sim_fn &f, int off, uint8_t v) { f.cfg[off] = v; }
void put16(sim_fn &f, int off, uint16_t v)
{
	f.cfg[off] = (uint8_t)v;
	f.cfg[off + 1] = (uint8_t)(v >> 8);
}
void put32(sim_fn &f, int off, uint32_t v)
{
	put16(f, off, (uint16_t)v);
	put16(f, off + 2, (uint16_t)(v >> 16));
}
void writable(sim_fn &f, int off, int n, uint8_t mask = 0xff)
{
	for (int i = 0; i < n; i++)
		f.wmask[off + i] = mask;
}

// A BAR of size bytes: kind bits in flags (bit 0 I/O; bits 1-2 4 = 64-bit;
// bit 3 prefetchable). A 64-bit BAR's upper word takes any value.
void bar(sim_fn &f, int i, uint32_t size, uint32_t flags)
{
	f.bar_mask[i] = ~(size - 1) & ((flags & 1) ? ~3u : ~0xfu);
	f.bar_flags[i] = flags;
	put32(f, 0x10 + 4 * i, flags);
	if (!(flags & 1) && (flags & 6) == 4) {
		f.bar_mask[i + 1] = 0xffffffff;
		f.bar_flags[i + 1] = 0;
	}
}

sim_fn &add(uint8_t bus, uint8_t slot, uint8_t func, uint16_t vendor, uint16_t device, uint8_t klass,
    uint8_t subclass, uint8_t hdrtype)
{
	sim_fn &f = fns[nfns++];
	memset(&f, 0, sizeof f);
	f.bus = bus;
	f.slot = slot;
	f.func = func;
	put16(f, 0x00, vendor);
	put16(f, 0x02, device);
	put8(f, 0x08, 1);                        // revision
	put8(f, 0x0a, subclass);
	put8(f, 0x0b, klass);
	put8(f, 0x0e, hdrtype);
	writable(f, 0x04, 2);                    // command
	put16(f, 0x04, 0);
	writable(f, 0x0c, 2);                    // cache line size, latency timer
	writable(f, 0x3c, 1);                    // interrupt line
	put8(f, 0x3c, 0xff);
	return f;
}

void build()
{
	nfns = 0;
	// Bus 0 slot 0: the host bridge itself, with its PCI Express capability.
	sim_fn &hb = add(0, 0, 0, 0x11ab, 0x6281, 0x05, 0x80, 0);
	put16(hb, 0x06, 0x0010);
	put8(hb, 0x34, 0x40);
	put8(hb, 0x40, 0x10);                    // PCI Express, end of list
	bar(hb, 0, 1 << 20, 0);
	bar(hb, 1, 1 << 20, 0);

	// Bus 0 slot 1: a PCI-PCI bridge to bus 1, power-managed (D1 only).
	sim_fn &br = add(0, 1, 0, SIM_VENDOR, 0x0001, 0x06, 0x04, 1);
	put16(br, 0x06, 0x0010);
	bar(br, 0, 4096, 0);
	put8(br, 0x18, 0);
	put8(br, 0x19, 1);
	put8(br, 0x1a, 1);
	writable(br, 0x18, 3);
	writable(br, 0x1b, 1);
	put8(br, 0x1c, 0x01);                    // 32-bit I/O addressing
	put8(br, 0x1d, 0x01);
	writable(br, 0x1c, 2, 0xf0);
	writable(br, 0x20, 4, 0xff);
	br.wmask[0x20] = br.wmask[0x22] = 0xf0;
	put16(br, 0x24, 0x0001);                 // 64-bit prefetchable window
	put16(br, 0x26, 0x0001);
	writable(br, 0x24, 4);
	br.wmask[0x24] = br.wmask[0x26] = 0xf0;
	writable(br, 0x28, 12);
	put8(br, 0x34, 0x40);
	writable(br, 0x3e, 2);
	put8(br, 0x40, 0x01);                    // power management, end of list
	put16(br, 0x42, 0x0203);
	writable(br, 0x44, 1, 0x03);

	// Bus 1 slot 0 function 0: a network controller with a BAR of every
	// kind and power management, MSI and a vendor capability.
	sim_fn &nic = add(1, 0, 0, SIM_VENDOR, 0x0002, 0x02, 0x00, 0x80);
	put16(nic, 0x06, 0x0010);
	bar(nic, 0, 64 * 1024, 0);               // 32-bit memory
	bar(nic, 1, 256, 1);                     // I/O
	bar(nic, 2, 1 << 20, 0xc);               // 64-bit prefetchable memory (2 and 3)
	bar(nic, 4, 16 * 1024, 0x8);             // 32-bit prefetchable memory
	put16(nic, 0x2c, SIM_VENDOR);
	put16(nic, 0x2e, 0x1002);
	put8(nic, 0x34, 0x40);
	put8(nic, 0x3d, 1);                      // INTA
	put8(nic, 0x3e, 4);
	put8(nic, 0x3f, 8);
	put8(nic, 0x40, 0x01);                   // power management, D1 and D2
	put8(nic, 0x41, 0x50);
	put16(nic, 0x42, 0x0602);
	writable(nic, 0x44, 1, 0x03);
	put8(nic, 0x50, 0x05);                   // MSI: 64-bit, 8 messages, masks
	put8(nic, 0x51, 0x70);
	put16(nic, 0x52, 0x0186);
	writable(nic, 0x52, 1, 0x71);
	writable(nic, 0x54, 10);
	put8(nic, 0x70, 0x09);                   // vendor-specific, end of list
	put8(nic, 0x72, 4);

	// Function 1: an SMBus controller, one I/O BAR, pin B, no capabilities.
	sim_fn &sm = add(1, 0, 1, SIM_VENDOR, 0x0003, 0x0c, 0x05, 0);
	bar(sm, 0, 32, 1);
	put16(sm, 0x2c, SIM_VENDOR);
	put16(sm, 0x2e, 0x1003);
	put8(sm, 0x3d, 2);
}

sim_fn *find(uint32_t addr)
{
	if (!(addr & 0x80000000u))
		return nullptr;
	uint8_t bus = (uint8_t)(addr >> 16), slot = (addr >> 11) & 0x1f, func = (addr >> 8) & 7;
	for (int i = 0; i < nfns; i++)
		if (fns[i].bus == bus && fns[i].slot == slot && fns[i].func == func)
			return &fns[i];
	return nullptr;
}

uint32_t get32(const sim_fn &f, int off)
{
	return f.cfg[off] | f.cfg[off + 1] << 8 | f.cfg[off + 2] << 16 | (uint32_t)f.cfg[off + 3] << 24;
}

} // namespace

void host_pci_init(void) { build(); cfg_addr = 0; }

void host_pci_cfg_addr_write(uint32_t v) { cfg_addr = v; }
uint32_t host_pci_cfg_addr_read(void) { return cfg_addr; }

uint32_t host_pci_cfg_read(void)
{
	sim_fn *f = find(cfg_addr);
	if (f == nullptr)
		return 0xffffffff;
	return get32(*f, (int)(cfg_addr & 0xfc));
}

void host_pci_cfg_write(uint32_t v)
{
	sim_fn *f = find(cfg_addr);
	if (f == nullptr)
		return;
	int off = (int)(cfg_addr & 0xfc);
	bool is_bar = off >= 0x10 && off < 0x28 && !(f->cfg[0x0e] & 0x7f);
	if ((f->cfg[0x0e] & 0x7f) == 1 && off >= 0x10 && off < 0x18)
		is_bar = true;
	if (is_bar) {
		int i = (off - 0x10) / 4;
		put32(*f, off, (v & f->bar_mask[i]) | f->bar_flags[i]);
		return;
	}
	for (int b = 0; b < 4; b++)
		f->cfg[off + b] = (uint8_t)((f->cfg[off + b] & ~f->wmask[off + b]) | ((v >> (8 * b)) & f->wmask[off + b]));
}
