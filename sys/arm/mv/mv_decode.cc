// Address decode windows: validated against the board's tables and the
// active DDR chip selects, then programmed for the processor and for the
// USB, Ethernet, crypto, XOR and PCI Express units.
#include "machine/bus.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/systm.h"

// The board's windows: boot flash and the forwarding engine behind
// target 1, the PCI Express memory window, the management engine.
static const struct decode_win cpu_win_tbl[] = {
	{1, 0x0f, 0xf1300000, 0x00080000, -1},
	{1, 0x1e, 0xf8000000, 0x00800000, -1},
	{4, 0xe8, 0xe8000000, 0x08000000, -1},
	{0x0c, 0x00, 0xf4000000, 0x04000000, -1},
};
// Same target, attribute and range as the third CPU window, so the XOR engines reach that memory
// at the same addresses.
static const struct decode_win xor_win_tbl[] = {
	{4, 0xe8, 0xe8000000, 0x08000000, -1},
};

const struct decode_win *cpu_wins = cpu_win_tbl;
int cpu_wins_no = sizeof(cpu_win_tbl) / sizeof(cpu_win_tbl[0]);
const struct decode_win *xor_wins = xor_win_tbl;
int xor_wins_no = sizeof(xor_win_tbl) / sizeof(xor_win_tbl[0]);

// Index of the next free CPU window. decode_win_cpu_setup resets it and decode_win_cpu_set
// advances it.
static int used_cpu_wins;
// Filled by soc_decode_win and soc_dump_decode_win before anything else. The remap and XOR unit
// checks depend on it, and while it is still 0 they answer that there is nothing to remap and no
// unit.
static uint32_t dev_id, rev_id;

// The physical address is passed as the bus handle, with offset 0.
static uint32_t rd(uint32_t pa) { return bus_space_read_4(obio_tag, pa, 0); }
static void wr(uint32_t pa, uint32_t v) { bus_space_write_4(obio_tag, pa, 0, v); }

// DDR chip selects.
int ddr_is_active(int cs) { return (rd(MV_DDR_CADR_BASE + 8 * (uint32_t)cs + 4) & 1) != 0; }
uint32_t ddr_base(int cs) { return rd(MV_DDR_CADR_BASE + 8 * (uint32_t)cs) & 0xff000000; }
// The register's top byte holds the size less one; filling the low 24 bits and adding 1 gives the
// bytes. 0x0f000001 becomes 0x0fffffff and then 0x10000000, 256 MiB.
uint32_t ddr_size(int cs) { return (rd(MV_DDR_CADR_BASE + 8 * (uint32_t)cs + 4) | 0x00ffffff) + 1; }
uint32_t ddr_attr(int cs)
{
	static const uint32_t attrs[] = {0x0e, 0x0d, 0x0b, 0x07};
	return cs >= 0 && cs < 4 ? attrs[cs] : 0xff;
}
uint32_t ddr_target(int) { return 0; }

static int ddr_active_count(void)
{
	int n = 0;
	// Adds the results up, so ddr_is_active must return exactly 0 or 1.
	for (int cs = 0; cs < MV_WIN_DDR_MAX; cs++)
		n += ddr_is_active(cs);
	return n;
}

static uint32_t win_ctrl_value(uint32_t size, uint32_t attr, uint32_t target)
{
	// Size less one in the top half, attribute from bit 8, target from bit 4, enable in bit 0.
	// Size 0x00800000, attribute 0x1e and target 1 give 0x007f1e11.
	return ((size - 1) & 0xffff0000) | attr << 8 | target << 4 | 1;
}

// CPU windows.
static int win_cpu_can_remap(int w)
{
	// Only the lowest-numbered windows can remap, so a table entry's position matters. An unknown
	// chip gets none, and its remap registers are never touched.
	if (dev_id == MV_DEV_88F5182)
		return w < 2;
	if (dev_id == MV_DEV_88F5281 || dev_id == MV_DEV_88F6281)
		return w < 4;
	if (dev_id == MV_DEV_MV78100)
		return w < 8;
	return 0;
}

// Each window takes 16 bytes: control at 0, base at 4, and the low and high remap words at 8 and
// 12.
static uint32_t cpu_win_reg(int w, uint32_t off) { return MV_MBUS_BRIDGE_BASE + 16 * (uint32_t)w + off; }

int decode_win_overlap(int win, int win_no, const struct decode_win *wintab)
{
	// The ends are inclusive, so a window that reaches exactly 4 GiB ends at 0xffffffff instead of
	// wrapping to 0, and windows that merely touch do not overlap. The result is the first
	// overlapping index, or -1.
	uint32_t b1 = wintab[win].base, e1 = b1 + wintab[win].size - 1;
	for (int i = 0; i < win_no; i++) {
		if (i == win)
			continue;
		uint32_t b2 = wintab[i].base, e2 = b2 + wintab[i].size - 1;
		if (b1 <= e2 && e1 >= b2)
			return i;
	}
	return -1;
}

int decode_win_can_cover_ddr(int max)
{
	int c = ddr_active_count();
	if (c > max) {
		printf("Unable to cover all active DDR banks: %d, available windows: %d\n", c, max);
		return 0;
	}
	return 1;
}

static int decode_win_table_valid(const struct decode_win *tab, int n, const char *unit, int (*can_remap)(int))
{
	// A bad entry does not stop the loop, so one run reports the problems of the whole table.
	int rv = 1;
	for (int i = 0; i < n; i++) {
		const struct decode_win &w = tab[i];
		if (w.target == 0) {
			printf("%s window#%d: DDR target window is not supposed to be reprogrammed!\n", unit, i);
			rv = 0;
		}
		if (w.remap >= 0 && !can_remap(i)) {
			printf("%s window#%d: not capable of remapping, but val 0x%08x defined\n", unit, i,
			    (uint32_t)w.remap);
			rv = 0;
		}
		// 0 - base is the room left below 4 GiB: 0x08000000 for a base of 0xf8000000. For base 0
		// it comes out as 0, so that case is let through separately.
		if (w.size > 0u - w.base && w.base != 0) {
			printf("%s window#%d: no space for size 0x%08x at 0x%08x\n", unit, i, w.size, w.base);
			rv = 0;
			// The end address would wrap, which makes an overlap test on this entry meaningless.
			continue;
		}
		int j = decode_win_overlap(i, n, tab);
		if (j >= 0) {
			printf("%s window#%d: (0x%08x - 0x%08x) overlaps with #%d (0x%08x - 0x%08x)\n", unit, i, w.base,
			    w.base + w.size - 1, j, tab[j].base, tab[j].base + tab[j].size - 1);
			rv = 0;
		}
	}
	return rv;
}

static int decode_win_cpu_valid(void)
{
	if (cpu_wins_no > MV_WIN_CPU_MAX) {
		printf("CPU windows: too many entries: %d\n", cpu_wins_no);
		return 0;
	}
	return decode_win_table_valid(cpu_wins, cpu_wins_no, "CPU", win_cpu_can_remap);
}

int decode_win_cpu_set(uint32_t target, uint32_t attr, uint32_t base, uint32_t size, int32_t remap)
{
	// Windows are handed out in call order and not given back; -1 means that all are taken.
	if (used_cpu_wins >= MV_WIN_CPU_MAX)
		return -1;
	int w = used_cpu_wins++;
	wr(cpu_win_reg(w, 4), base & 0xffff0000);
	if (win_cpu_can_remap(w)) {
		// A remap of -1 stands for none, and the window then maps to its own base address.
		wr(cpu_win_reg(w, 8), remap != -1 ? (uint32_t)remap & 0xffff0000 : base);
		wr(cpu_win_reg(w, 12), 0);
	}
	// Written last because it carries the enable bit: the window must not start decoding before
	// its base and remap words are in place.
	wr(cpu_win_reg(w, 0), win_ctrl_value(size, attr, target));
	return 0;
}

static void decode_win_cpu_setup(void)
{
	used_cpu_wins = 0;
	for (int w = 0; w < MV_WIN_CPU_MAX; w++) {
		// The control word goes first, which disables the window before its base changes.
		wr(cpu_win_reg(w, 0), 0);
		wr(cpu_win_reg(w, 4), 0);
		if (win_cpu_can_remap(w)) {
			wr(cpu_win_reg(w, 8), 0);
			wr(cpu_win_reg(w, 12), 0);
		}
	}
	for (int i = 0; i < cpu_wins_no; i++)
		if (cpu_wins[i].target > 0)
			decode_win_cpu_set(cpu_wins[i].target, cpu_wins[i].attr, cpu_wins[i].base, cpu_wins[i].size,
			    cpu_wins[i].remap);
}

// Windows with a control word at +ctrl and a base at +base, 16 or 8 bytes
// apart: each active chip select takes the first one not yet enabled.
static void decode_win_ctrl_setup(uint32_t block, uint32_t stride, uint32_t ctrl, uint32_t base, int nwins)
{
	// Every window has to be disabled first, since the search below takes a clear enable bit to
	// mean free.
	for (int w = 0; w < nwins; w++) {
		wr(block + stride * (uint32_t)w + ctrl, 0);
		wr(block + stride * (uint32_t)w + base, 0);
	}
	for (int cs = 0; cs < MV_WIN_DDR_MAX; cs++) {
		if (!ddr_is_active(cs))
			continue;
		for (int w = 0; w < nwins; w++) {
			uint32_t c = block + stride * (uint32_t)w + ctrl;
			if (rd(c) & 1)
				continue;
			// The base goes in before the control word, which enables the window and also marks it
			// as taken for the next chip select.
			wr(block + stride * (uint32_t)w + base, ddr_base(cs));
			wr(c, win_ctrl_value(ddr_size(cs), ddr_attr(cs), ddr_target(cs)));
			break;
		}
	}
}

// Ethernet.
int win_eth_can_remap(int w) { return w < 4; }

void eth_bare_write(uint32_t base, int w, int bit)
{
	uint32_t v = rd(base + MV_WIN_ETH_BARE);
	// The sense is inverted: a set bit turns the window off.
	v = bit ? v | (1u << w) : v & ~(1u << w);
	wr(base + MV_WIN_ETH_BARE, v);
}

void eth_epap_write(uint32_t base, int w, uint32_t prot)
{
	// Two access bits per window, replaced without touching the others: window 2 uses bits 4-5,
	// mask 0x30.
	uint32_t v = rd(base + MV_WIN_ETH_EPAP) & ~(3u << (2 * w));
	wr(base + MV_WIN_ETH_EPAP, v | (prot & 3) << (2 * w));
}

void decode_win_eth_setup(uint32_t base)
{
	for (int w = 0; w < MV_WIN_ETH_MAX; w++) {
		// Turns the window off and removes its access rights before its address words are cleared.
		eth_bare_write(base, w, 1);
		eth_epap_write(base, w, 0);
		wr(base + 0x200 + 8 * (uint32_t)w, 0);
		wr(base + 0x204 + 8 * (uint32_t)w, 0);
		if (win_eth_can_remap(w))
			wr(base + 0x280 + 4 * (uint32_t)w, 0);
	}
	for (int cs = 0; cs < MV_WIN_DDR_MAX; cs++) {
		if (!ddr_is_active(cs))
			continue;
		for (int w = 0; w < MV_WIN_ETH_MAX; w++) {
			// A set bit means the window is still off and therefore free.
			if (!(rd(base + MV_WIN_ETH_BARE) & (1u << w)))
				continue;
			// Unlike the CPU windows, the base word here also carries the attribute and target,
			// and the size has a word of its own.
			wr(base + 0x200 + 8 * (uint32_t)w, ddr_base(cs) | ddr_attr(cs) << 8 | ddr_target(cs));
			wr(base + 0x204 + 8 * (uint32_t)w, (ddr_size(cs) - 1) & 0xffff0000);
			eth_epap_write(base, w, 3);
			// Enabling comes last, once address, size and access are set; it also keeps the next
			// chip select from choosing this window.
			eth_bare_write(base, w, 0);
			break;
		}
	}
}

// XOR engines.
static int xor_units(void) { return dev_id == MV_DEV_88F6281 ? 2 : dev_id == MV_DEV_MV78100 ? 1 : 0; }
int win_xor_can_remap(int w) { return w < 4; }
// Engines are 0x100 bytes apart and indexed registers 4: offset 0xa50 for engine 1, window 2 is
// 0xb58 from the base.
static uint32_t xor_reg(uint32_t off, int unit, int idx) { return MV_XOR_BASE + off + 0x100 * (uint32_t)unit + 4 * (uint32_t)idx; }

uint32_t xor_ctrl_read(int w, int c, int e) { return (rd(xor_reg(0xa40, e, c)) >> w) & 1; }

void xor_ctrl_write(int w, int c, int e, int bit)
{
	uint32_t v = rd(xor_reg(0xa40, e, c));
	wr(xor_reg(0xa40, e, c), bit ? v | (1u << w) : v & ~(1u << w));
}

// Sets the access bits for both channels of engine e. They sit above the enable bits, two per
// window from bit 16, so window 4 uses bits 24-25.
void xor_set_prot(int w, int e, uint32_t prot)
{
	for (int c = 0; c < 2; c++) {
		uint32_t v = rd(xor_reg(0xa40, e, c)) & ~(3u << (16 + 2 * w));
		wr(xor_reg(0xa40, e, c), v | (prot & 3) << (16 + 2 * w));
	}
}

void decode_win_xor_setup(void)
{
	int units = xor_units();
	for (int e = units - 1; e >= 0; e--) {
		for (int w = 0; w < MV_WIN_XOR_MAX; w++) {
			wr(xor_reg(0xa50, e, w), 0);
			wr(xor_reg(0xa70, e, w), 0);
		}
		// Clears the enable and access bits of both channels, so the searches below start with
		// every window free.
		wr(xor_reg(0xa40, e, 0), 0);
		wr(xor_reg(0xa40, e, 1), 0);
		// Memory windows start at 4, which leaves 0-3, the ones that can remap, for the entries of
		// xor_wins. The value carries over from channel 0 to channel 1, so each channel gets
		// windows of its own.
		int last = 3;
		for (int c = 0; c < 2; c++) {
			for (int cs = 0; cs < units; cs++) {
				if (!ddr_is_active(cs))
					continue;
				int w;
				for (w = last + 1; w < MV_WIN_XOR_MAX && xor_ctrl_read(w, c, e); w++)
					;
				if (w >= MV_WIN_XOR_MAX)
					break;
				last = w;
				wr(xor_reg(0xa50, e, w), ddr_attr(cs) << 8 | ddr_target(cs) | ddr_base(cs));
				wr(xor_reg(0xa70, e, w), (ddr_size(cs) - 1) & 0xffff0000);
				xor_set_prot(w, e, 3);
				xor_ctrl_write(w, c, e, 1);
			}
		}
		for (int i = 0; i < xor_wins_no; i++) {
			const struct decode_win &x = xor_wins[i];
			if (x.target <= 0)
				continue;
			int w;
			for (w = 0; w < MV_WIN_XOR_MAX && xor_ctrl_read(w, 0, e) && xor_ctrl_read(w, 1, e); w++)
				;
			if (w >= MV_WIN_XOR_MAX)
				break;
			wr(xor_reg(0xa50, e, w), (uint32_t)x.target | (x.base & 0xffff0000) | x.attr << 8);
			wr(xor_reg(0xa70, e, w), (x.size - 1) & 0xffff0000);
			// A negative remap leaves the remap register alone.
			if (win_xor_can_remap(w) && x.remap >= 0)
				wr(xor_reg(0xa90, e, w), (uint32_t)x.remap);
			xor_set_prot(w, e, 3);
			// These windows are enabled for both channels, and only after address, size and access
			// are written.
			xor_ctrl_write(w, 0, e, 1);
			xor_ctrl_write(w, 1, e, 1);
		}
	}
}

// PCI Express inbound windows: 0-4 at 0x1820 + 16w, 5 at 0x1880.
static uint32_t pcie_win_reg(uint32_t base, int w, uint32_t off)
{
	return base + (w < 5 ? 0x1820 + 16 * (uint32_t)w : 0x1880) + off;
}

void decode_win_pcie_setup(uint32_t base)
{
	// The BAR controls are cleared first and BAR 0's is written again at the very end, so it is
	// off while the windows behind it change.
	for (uint32_t i = 0; i < 3; i++)
		wr(base + MV_PCIE_BAR_CTRL_BASE + 4 * i, 0);
	for (int w = 0; w < MV_WIN_PCIE_MAX; w++) {
		wr(pcie_win_reg(base, w, 0), 0);
		wr(pcie_win_reg(base, w, 4), 0);
		wr(pcie_win_reg(base, w, 12), 0);
	}
	uint32_t total = 0;
	for (int cs = 0; cs < MV_WIN_DDR_MAX; cs++) {
		if (!ddr_is_active(cs))
			continue;
		total += ddr_size(cs) & 0xffff0000;
		for (int w = 0; w < MV_WIN_PCIE_MAX; w++) {
			// A control word of 0 means free; a programmed one is never 0, as win_ctrl_value sets
			// bit 0.
			if (rd(pcie_win_reg(base, w, 0)) != 0)
				continue;
			wr(pcie_win_reg(base, w, 4), ddr_base(cs));
			wr(pcie_win_reg(base, w, 0), win_ctrl_value(ddr_size(cs), ddr_attr(cs), ddr_target(cs)));
			break;
		}
	}
	// The BAR spans all active memory, coded as the size less one 64 KiB step plus the enable bit:
	// two banks of 256 MiB give 0x1fff0001.
	wr(base + MV_PCIE_BAR_CTRL_BASE, (total - 0x10000) | 1);
}

int decode_win_idma_valid(void) { return 1; }
void decode_win_idma_setup(void) {}
void decode_win_idma_dump(void) {}

int soc_decode_win(void)
{
	// Must come first, because both the validation and the setup choose by chip.
	soc_id(&dev_id, &rev_id);
	if (!decode_win_cpu_valid())
		return -1;
	// All checks run before the first window is written, so a return of -1 leaves the hardware as
	// it was.
	if (!decode_win_can_cover_ddr(MV_WIN_USB_MAX) || !decode_win_can_cover_ddr(MV_WIN_ETH_MAX) ||
	    !decode_win_idma_valid() || !decode_win_can_cover_ddr(MV_WIN_PCIE_MAX) ||
	    !decode_win_can_cover_ddr(MV_WIN_CESA_MAX))
		return -1;
	decode_win_cpu_setup();
	int usb_ports = dev_id == MV_DEV_MV78100 ? 3 : 1;
	// Each USB port has its own window block, 0x1000 bytes further on.
	for (int k = 0; k < usb_ports; k++)
		decode_win_ctrl_setup(MV_USB_AWR_BASE + 0x1000 * (uint32_t)k, 16, 0, 4, MV_WIN_USB_MAX);
	decode_win_eth_setup(MV_ETH0_BASE);
	if (dev_id == MV_DEV_MV78100)
		decode_win_eth_setup(0xf1076000);
	if (dev_id == MV_DEV_88F6281 || dev_id == MV_DEV_MV78100) {
		// In this block the base word comes first and the control word 4 bytes later, the reverse
		// of the USB layout above.
		decode_win_ctrl_setup(MV_CESA_BASE + 0xa00, 8, 4, 0, MV_WIN_CESA_MAX);
		decode_win_xor_setup();
	}
	if (dev_id == MV_DEV_MV78100) {
		static const uint32_t ports[] = {0xf1040000, 0xf1044000, 0xf1048000, 0xf104c000,
		    0xf1080000, 0xf1084000, 0xf1088000, 0xf108c000};
		for (uint32_t p : ports)
			decode_win_pcie_setup(p);
	} else {
		decode_win_pcie_setup(MV_PCIE_BASE);
	}
	return 0;
}

void soc_dump_decode_win(void)
{
	// Read again here, so that the dump also works before soc_decode_win has run. Apart from the
	// two identity words it only reads registers, and for USB and Ethernet it shows the first unit
	// alone.
	soc_id(&dev_id, &rev_id);
	for (int w = 0; w < MV_WIN_CPU_MAX; w++) {
		printf("CPU window#%d: c 0x%08x, b 0x%08x", w, rd(cpu_win_reg(w, 0)), rd(cpu_win_reg(w, 4)));
		if (win_cpu_can_remap(w))
			printf(", rl 0x%08x, rh 0x%08x", rd(cpu_win_reg(w, 8)), rd(cpu_win_reg(w, 12)));
		printf("\n");
	}
	printf("Internal regs base: 0x%08x\n", rd(MV_INTREGS_BASE_REG));
	for (int cs = 0; cs < MV_WIN_DDR_MAX; cs++)
		printf("DDR CS#%d: b 0x%08x, s 0x%08x\n", cs, rd(MV_DDR_CADR_BASE + 8 * (uint32_t)cs),
		    rd(MV_DDR_CADR_BASE + 8 * (uint32_t)cs + 4));
	for (int w = 0; w < MV_WIN_ETH_MAX; w++) {
		printf("ETH window#%d: b 0x%08x, s 0x%08x", w, rd(MV_ETH0_BASE + 0x200 + 8 * (uint32_t)w),
		    rd(MV_ETH0_BASE + 0x204 + 8 * (uint32_t)w));
		if (win_eth_can_remap(w))
			printf(", ha 0x%08x", rd(MV_ETH0_BASE + 0x280 + 4 * (uint32_t)w));
		printf("\n");
	}
	printf("ETH windows: bare 0x%08x, epap 0x%08x\n", rd(MV_ETH0_BASE + MV_WIN_ETH_BARE),
	    rd(MV_ETH0_BASE + MV_WIN_ETH_EPAP));
	for (int w = 0; w < MV_WIN_CESA_MAX; w++)
		printf("CESA window#%d: c 0x%08x, b 0x%08x\n", w, rd(MV_CESA_BASE + 0xa04 + 8 * (uint32_t)w),
		    rd(MV_CESA_BASE + 0xa00 + 8 * (uint32_t)w));
	for (int w = 0; w < MV_WIN_USB_MAX; w++)
		printf("USB window#%d: c 0x%08x, b 0x%08x\n", w, rd(MV_USB_AWR_BASE + 16 * (uint32_t)w),
		    rd(MV_USB_AWR_BASE + 16 * (uint32_t)w + 4));
	printf("\n");
}
