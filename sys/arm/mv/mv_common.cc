// System-on-chip identity, core clock, CPU control registers and register
// access for the on-chip drivers.
#include "host/hostif.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/systm.h"

// Gives the on-chip drivers register access by physical address and works out which chip they run
// on. The device and revision numbers read by soc_id decide the core clock and the name printed at
// boot, and the CPU control helpers add their block's base to a register offset.
uint32_t mv_reg_read(uint32_t pa) { return hostif_reg_read32(pa); }

void mv_reg_write(uint32_t pa, uint32_t value) { hostif_reg_write32(pa, value); }

void soc_id(uint32_t *dev, uint32_t *rev)
{
	*dev = mv_reg_read(MV_PCIE_BASE + MV_DEVICE_ID_REG) >> 16;
	*rev = mv_reg_read(MV_PCIE_BASE + MV_REVISION_REG) & 0xff;
}

uint32_t get_tclk(void)
{
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	if (dev == MV_DEV_88F6281 && rev == 2)
		return 200000000;
	return 166666667;
}

struct soc_name {
	uint32_t dev;
	const char *name;
	struct {
		uint32_t rev;
		const char *text;
	} revs[3];
};

static const struct soc_name soc_names[] = {
	{0x5181, "Marvell 88F5181", {{3, "B1"}}},
	{0x5182, "Marvell 88F5182", {{2, "A2"}}},
	{0x5281, "Marvell 88F5281", {{4, "D0"}, {5, "D1"}, {6, "D2"}}},
	{0x6281, "Marvell 88F6281", {{0, "Z0"}, {2, "A0"}}},
	{0x7810, "Marvell MV78100", {}},
};

void soc_identify(void)
{
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	const char *name = "UNKNOWN", *rev_text = "";
	for (const struct soc_name &s : soc_names) {
		if (s.dev != dev)
			continue;
		name = s.name;
		// Unused slots are zero-filled, so their rev of 0 would match a chip of revision 0. The
		// null test skips them and keeps rev_text a valid string for the check below.
		for (const auto &r : s.revs)
			if (r.text != nullptr && r.rev == rev)
				rev_text = r.text;
	}
	printf("SOC: ");
	if (bootverbose)
		printf("(0x%4x:0x%02x) ", dev, rev);
	printf("%s", name);
	if (*rev_text != '\0')
		printf(" rev %s", rev_text);
	// The division truncates, so 166666667 prints as 166MHz.
	printf(", TClock %dMHz\n", (int)(get_tclk() / 1000000));
}

uint32_t read_cpu_ctrl(uint32_t reg) { return mv_reg_read(MV_CPU_CONTROL_BASE + reg); }

void write_cpu_ctrl(uint32_t reg, uint32_t value) { mv_reg_write(MV_CPU_CONTROL_BASE + reg, value); }

// Returns the selected bits in place, not shifted down; an empty mask skips the register read.
uint32_t soc_power_ctrl_get(uint32_t mask) { return mask != 0 ? read_cpu_ctrl(CPU_POWER_CTRL) & mask : 0; }
