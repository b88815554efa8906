// The ASICs' attachment on the PCI and internal buses, the per-chip method
// and register tables, chip bring-up and reset, and SERDES training per
// family; and the sysctl nodes of the devices.
#include "machine/machdep.h"
#include "sys/dev/mpfe/mpfevar.h"
#include "sys/dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/platform_hooks.h"
#include "sys/rman.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// Attaches the forwarding ASICs found on the PCI bus or the internal bus, brings up their
// registers and trains their SERDES lanes. The bus-specific attach picks a method table by device
// id, maps the windows and calls mpfe_attach, which reaches the family's bring-up through
// sc->method; reset and training hang off the same table. Windows, method, device id and device
// number must be in the softc before mpfe_attach runs. Training holds adcr_mtx around its raw
// register writes, while the sysctl handlers change the interrupt mask and its shadow under mtx.
// mpfe_devs, indexed by unit, is how the board-wide sysctl handlers find the chips.
int mpfe_csu1_flag, mpfe_csu1_unit, mpfe_csu1_device;

int mpfe_serdes_train_count;   // trainings carried out (tests)

namespace {

// These values go straight to bus_space_barrier as flags: 2 orders writes, 3 orders reads and
// writes.
constexpr int BR_WRITE = 2, BR_RW = 3;
const char *const DESC = "Corvant ZT-series Packet Forwarding Engine";

// ---- register offset and bit-position tables

constexpr mpfe_reg_offsets make_regs(uint32_t r0, uint32_t r1, uint32_t r5, uint32_t r6, uint32_t r8, uint32_t r9)
{
	// Only six slots differ between families; the rest are common offsets. The first two are the
	// PCI config offsets of the memory and register BARs, and a 0 in the first means the chip has
	// no memory window to map or restore.
	return {{r0, r1, 0x0, 0x30, 0x34, r5, r6, 0x58, r8, r9, 0x2800, 0x2818, 0x2814, 0x2868, 0x2680, 0x26c0, 0x26c4,
	    0x26c8, 0x26cc, 0x26d0, 0x26d4, 0x26d8, 0x26dc}};
}
// Marks a register the family lacks. varnel_base_init uses the CHIP5 to CHIP9 slots without
// testing for it, so that function may serve only methods whose table fills them; its present
// users all have regs_varnel.
constexpr uint32_t NONE = MPFE_REG_NONE;
const mpfe_reg_offsets regs_varnel = make_regs(0x10, 0x14, 0x104, 0x108, 0x6000000, 0x6000004);
const mpfe_reg_offsets regs_varnelw = make_regs(0x10, 0x18, 0x104, 0x108, 0x6000000, 0x6000004);
const mpfe_reg_offsets regs_zelm = make_regs(0x10, 0x18, NONE, NONE, 0x40000c, 0x400010);
const mpfe_reg_offsets regs_tarq = make_regs(0, 0x18, NONE, NONE, 0x6000000, 0x6000004);

// One bit position per summary cause, in the same order in all four tables. bits_mbus_a0 differs
// from this one in the last entry only.
const uint8_t bits_varnel[MPFE_NSUMMARY] = {18, 20, 11, 22, 21, 19, 15, 16, 13, 12, 27};
// The first two causes share bit 10 here, so a handler cannot tell them apart by the summary bit
// alone.
const uint8_t bits_zelm[MPFE_NSUMMARY] = {10, 10, 11, 22, 21, 19, 15, 16, 13, 12, 0};
// The first ten positions are each two lower than in bits_mbus_a0: 18 becomes 16, 20 becomes 18,
// 11 becomes 9.
const uint8_t bits_vw2_a1[MPFE_NSUMMARY] = {16, 18, 9, 20, 19, 17, 13, 14, 11, 10, 0};
const uint8_t bits_mbus_a0[MPFE_NSUMMARY] = {18, 20, 11, 22, 21, 19, 15, 16, 13, 12, 0};

int varnel_dev_init(struct mpfe_softc *sc);
int varnel_mbus_dev_init(struct mpfe_softc *sc);
int varnelw_zelm_dev_init(struct mpfe_softc *sc);
int varnelw_zelm_dev_reset(struct mpfe_softc *sc);
int dev_none(struct mpfe_softc *) { return 0; }
void mpfe_serdes_train_varnelw(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *);
void mpfe_serdes_train_device_varnelw(struct mpfe_softc *sc);
void mpfe_serdes_train_vw2(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *);
void mpfe_serdes_train_veltr2mbus(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *);
void mpfe_serdes_train_veltr2mbus_zt1100_12(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t,
    void *);

// Installing a bit-position table changes the shared method table: every
// chip of that kind on the board uses it.
struct mpfe_dev_method varnel_dev_method = {"varnel", varnel_dev_init, varnelw_zelm_dev_reset, &regs_varnel,
	bits_varnel, nullptr, mpfe_serdes_train_varnelw, mpfe_serdes_train_device_varnelw};
struct mpfe_dev_method varnelw_dev_method = {"varnelw", varnelw_zelm_dev_init, varnelw_zelm_dev_reset,
	&regs_varnelw, bits_varnel, nullptr, mpfe_serdes_train_varnelw, mpfe_serdes_train_device_varnelw};
struct mpfe_dev_method zelm_dev_method = {"zelm", varnelw_zelm_dev_init, varnelw_zelm_dev_reset, &regs_zelm,
	bits_zelm, nullptr, mpfe_serdes_train_varnelw, mpfe_serdes_train_device_varnelw};
// Takes the zelm register offsets but the varnelw bring-up and reset, which branch on the device
// id inside. It has no whole-device training, so that pointer must be tested before a call.
struct mpfe_dev_method varnelw2_dev_method = {"varnelw2", varnelw_zelm_dev_init, varnelw_zelm_dev_reset,
	&regs_zelm, bits_vw2_a1, nullptr, mpfe_serdes_train_vw2, nullptr};
// Both training pointers are null: a caller has to test them before it trains a port on this
// family.
struct mpfe_dev_method tarq_dev_method = {"tarq", varnelw_zelm_dev_init, varnelw_zelm_dev_reset, &regs_tarq,
	bits_varnel, nullptr, nullptr, nullptr};
struct mpfe_dev_method varnel_mbus_dev_method = {"varnel mbus", varnel_mbus_dev_init, dev_none, &regs_varnel,
	bits_mbus_a0, nullptr, mpfe_serdes_train_veltr2mbus, nullptr};
// Differs from the other internal-bus table in its name and its training routine only; bring-up,
// offsets and bit positions are the same.
struct mpfe_dev_method varnel_zt1100_12_mbus_dev_method = {"varnel zt1100_12 mbus", varnel_mbus_dev_init,
	dev_none, &regs_varnel, bits_mbus_a0, nullptr, mpfe_serdes_train_veltr2mbus_zt1100_12, nullptr};

struct mpfe_method_pair {
	uint16_t id;
	struct mpfe_dev_method *table;
};
// Ends at id 255, which mpfe_find_method tests before comparing, so 255 can't serve as a real
// device id. A device added to mpfe_pci_ids needs a row here too, or attach fails with ENOENT
// after a successful probe.
const mpfe_method_pair mpfe_dev_pci_methods[] = {
	{0xd91c, &varnel_dev_method}, {0xdb00, &varnelw_dev_method}, {0xdb01, &varnelw_dev_method},
	{0xddb6, &varnelw2_dev_method}, {0xc240, &zelm_dev_method}, {0xc241, &zelm_dev_method},
	{0xc340, &zelm_dev_method}, {0xc341, &zelm_dev_method}, {0xe013, &tarq_dev_method},
	{0xe041, &tarq_dev_method}, {0xe053, &tarq_dev_method}, {0xe05f, &tarq_dev_method}, {255, nullptr},
};
const mpfe_method_pair mpfe_varnelm_methods[] = {
	{0xddb4, &varnel_mbus_dev_method}, {0xdd54, &varnel_zt1100_12_mbus_dev_method}, {255, nullptr},
};

// Linear search for the first row with this id; null when the terminator is reached. The result
// points at a shared, writable table, not at a copy for the device.
struct mpfe_dev_method *mpfe_find_method(uint16_t id, const mpfe_method_pair *table)
{
	for (; table->id != 255; table++)
		if (table->id == id)
			return table->table;
	return nullptr;
}

// A row matches one exact device and revision pair, so a new stepping of a known chip needs its
// own row. generation is copied into the softc by the probe.
struct mpfe_pci_id {
	uint16_t vendor, device;
	uint8_t revision, reserved0, generation, reserved1;
	const char *desc;
};
const mpfe_pci_id mpfe_pci_ids[] = {
	{0x11ab, 0xd91c, 0, 0, 0, 0, DESC}, {0x11ab, 0xdb00, 0, 0, 1, 0, DESC}, {0x11ab, 0xdb00, 1, 0, 1, 0, DESC},
	{0x11ab, 0xdb01, 0, 0, 1, 0, DESC}, {0x11ab, 0xdb01, 1, 0, 1, 0, DESC}, {0x11ab, 0xddb6, 0, 0, 1, 0, DESC},
	{0x11ab, 0xddb6, 2, 0, 1, 0, DESC}, {0x11ab, 0xddb6, 3, 0, 1, 0, DESC}, {0x11ab, 0xc240, 0, 0, 0, 0, DESC},
	{0x11ab, 0xc241, 0, 0, 0, 0, DESC}, {0x11ab, 0xc340, 0, 0, 0, 0, DESC}, {0x11ab, 0xc340, 1, 0, 0, 0, DESC},
	{0x11ab, 0xc340, 2, 0, 0, 0, DESC}, {0x11ab, 0xc340, 3, 0, 0, 0, DESC}, {0x11ab, 0xc341, 0, 0, 0, 0, DESC},
	{0x11ab, 0xc341, 1, 0, 0, 0, DESC}, {0x11ab, 0xc341, 2, 0, 0, 0, DESC}, {0x11ab, 0xc341, 3, 0, 0, 0, DESC},
	{0x11ab, 0xe013, 1, 0, 2, 0, DESC}, {0x11ab, 0xe041, 2, 0, 2, 0, DESC}, {0x11ab, 0xe041, 3, 0, 2, 0, DESC},
	{0x11ab, 0xe041, 5, 0, 2, 0, DESC}, {0x11ab, 0xe053, 2, 0, 2, 0, DESC}, {0x11ab, 0xe053, 3, 0, 2, 0, DESC},
	{0x11ab, 0xe05f, 2, 0, 2, 0, DESC}, {0x11ab, 0xe05f, 3, 0, 2, 0, DESC}, {0, 0, 0, 0, 0, 0, nullptr},
};

// In both tables the values 0 to 7 occur once each and the other four entries are 255. mpfe_attach
// copies one of them whole into tolvarin_tarq_intr_bit_pos, so the lengths must agree with that
// array.
const uint8_t tolvarin_bits_84[12] = {255, 255, 255, 0, 1, 2, 3, 4, 5, 6, 7, 255};
const uint8_t tolvarin_bits_85[12] = {0, 255, 1, 2, 3, 255, 255, 255, 4, 5, 6, 7};

// ---- helpers

void barrier(struct mpfe_softc *sc, int flags) { bus_space_barrier(sc->bst, sc->bsh, 0, 4, flags); }
uint32_t rd(struct mpfe_softc *sc, uint32_t a) { return mpfe_peek(sc, a); }
void wr(struct mpfe_softc *sc, uint32_t a, uint32_t v) { mpfe_poke(sc, a, v); }
// Read, change, write back, with no lock taken here: two contexts changing the same register this
// way could lose one of the updates. The same goes for andr and low16.
void orr(struct mpfe_softc *sc, uint32_t a, uint32_t v) { wr(sc, a, rd(sc, a) | v); }
void andr(struct mpfe_softc *sc, uint32_t a, uint32_t v) { wr(sc, a, rd(sc, a) & v); }
// Keeps the shadow equal to what was written to the chip. The sysctl handlers compute the next
// mask from the shadow instead of reading the hardware, so a mask written without it would be
// undone by their next change.
void set_mask(struct mpfe_softc *sc, uint32_t m)
{
	sc->mask_shadow = m;
	mpfe_write_mask(sc, m);
}
// The barrier makes the zero reach the register ahead of the accesses that follow in the bring-up.
void acr_zero(struct mpfe_softc *sc)
{
	mpfe_wr(sc, mpfe_reg(sc, MPFE_R_ACR), 0);
	barrier(sc, BR_RW);
}

// The buffer-management, transmit-queue and DMA cause enables common to
// the bring-ups.
void common_cause_init(struct mpfe_softc *sc)
{
	// The same values are written out again in varnel_mbus_dev_init and in the tarq branch of
	// varnelw_zelm_dev_init, which don't call this function. A change here has to be considered
	// there as well. The reads with discarded results are device accesses in a set order, not dead
	// code.
	orr(sc, 0x6000000, 0x40);
	(void)rd(sc, 0x3000040);
	wr(sc, 0x3000044, 0xffefeff2);
	(void)rd(sc, 0x3000108);
	wr(sc, 0x180010c, 0x1e000000);
	(void)rd(sc, 0x3000118);
	wr(sc, 0x180011c, 0x30);
	wr(sc, 0x1800104, 0xa);
}

// Replaces the low half and keeps the high half. v is not masked, so it must fit in 16 bits; a
// larger value would leak into the half that is meant to be kept.
void low16(struct mpfe_softc *sc, uint32_t a, uint32_t v) { wr(sc, a, (rd(sc, a) & 0xffff0000) | v); }

// Full register setup of the 0xdb00 and 0xdb01 chips, run at attach and again after a reset, since
// varnelw_zelm_dev_reset calls it once the BARs are back. It also works out chip_rev, on which its
// last steps depend.
void varnelw_reg_init(struct mpfe_softc *sc)
{
	wr(sc, 0xb8, 0x258d24);
	wr(sc, 0xbc, 0x258d24);
	orr(sc, 0x5c, 0x400);
	orr(sc, 0x28, 0x38000);
	// Adds to the value written above, so the order matters: 0xb8 goes from 0x258d24 to 0x10258d24
	// and 0xbc to 0x30258d24. Swapped, the plain writes would wipe these bits.
	orr(sc, 0xb8, 0x10000000);
	orr(sc, 0xbc, 0x30000000);
	// Replaces the five-bit field in bits 21 to 25 with 10 (10 << 21 is 0x1400000) and keeps the
	// other bits.
	wr(sc, 0x7800068, (rd(sc, 0x7800068) & 0xfc1fffff) | 0x1400000);
	common_cause_init(sc);
	(void)rd(sc, 0x7800024);
	wr(sc, 0x7800028, 0x3ffffffe);
	(void)rd(sc, 0x7800090);
	wr(sc, 0x7800094, 2);
	set_mask(sc, 0xb000);
	// Bit 16 of this register tells the two revisions apart. It must be read before the branches
	// below, which give each revision its own setting.
	sc->chip_rev = (rd(sc, 0x780000c) & 0x10000) ? 2 : 1;
	// Both branches set the low half to 8; revision 1 also forces bit 24 on. From 0x12345678,
	// revision 2 gets 0x12340008 and revision 1 gets 0x13340008. The mask clears bit 24 before the
	// addition, so the sum cannot carry into bit 25.
	uint32_t v = rd(sc, 0xc800210);
	if (sc->chip_rev == 2)
		wr(sc, 0xc800210, (v & 0xffff0000) + 8);
	else
		wr(sc, 0xc800210, (v & 0xfeff0000) + 0x1000008);
	if (sc->chip_rev == 2)
		orr(sc, 0xb800000, 0x100);
}

// Setup of the 0xddb6 chip, shared by attach and reset. Its last three steps are repeated inline
// in varnel_mbus_dev_init for the internal-bus chips.
void varnelw2_reg_init(struct mpfe_softc *sc)
{
	common_cause_init(sc);
	set_mask(sc, 0x2800);
	low16(sc, 0xd800210, 0xa);
	andr(sc, 0xa80fc48, ~0x3fu);
}

// First stage for the varnel family on both buses. It leaves the interrupt mask at 0:
// varnel_mbus_dev_init sets its own mask afterwards, whereas varnel_dev_init returns with
// everything still masked.
void varnel_base_init(struct mpfe_softc *sc)
{
	// Interrupts are masked and the write is ordered by the barrier before anything else is
	// touched, so that the steps below can't raise one halfway through.
	set_mask(sc, 0);
	barrier(sc, BR_WRITE);
	acr_zero(sc);
	const mpfe_reg_offsets *r = sc->method->regs;
	mpfe_wr(sc, r->r[MPFE_R_CHIP5], mpfe_rd(sc, r->r[MPFE_R_CHIP5]) | 0xffff);
	mpfe_wr(sc, r->r[MPFE_R_CHIP6], 0x40);
	uint32_t w8 = r->r[MPFE_R_CHIP8];
	// Clears bits 19 and 20 and leaves the rest. The read that follows makes the write complete
	// before the next register is changed.
	wr(sc, w8, rd(sc, w8) & 0xffe7ffff);
	(void)rd(sc, w8);
	uint32_t w9 = r->r[MPFE_R_CHIP9];
	wr(sc, w9, rd(sc, w9) & ~1u);
}

int varnel_dev_init(struct mpfe_softc *sc)
{
	varnel_base_init(sc);
	return 0;
}

int varnel_mbus_dev_init(struct mpfe_softc *sc)
{
	varnel_base_init(sc);
	orr(sc, 0x3000060, 6);
	orr(sc, 0x6000000, 0x40);
	(void)rd(sc, 0x3000040);
	wr(sc, 0x3000044, 0xffefeff2);
	(void)rd(sc, 0x3000108);
	wr(sc, 0x180010c, 0x1e000000);
	(void)rd(sc, 0x3000118);
	wr(sc, 0x180011c, 0x30);
	wr(sc, 0x1800104, 0xa);
	// The mask is opened only after the individual cause enables above are in place.
	set_mask(sc, 0x2800);
	low16(sc, 0xd800210, 0xa);
	andr(sc, 0xa80fc48, ~0x3fu);
	return 0;
}

// One bring-up for several families, chosen by device id. An id that fits none of the branches is
// left untouched and still reported as success, so a new device needs a branch here as well as a
// table row.
int varnelw_zelm_dev_init(struct mpfe_softc *sc)
{
	uint16_t id = sc->devid;
	if (mpfe_is_zelm(id)) {
		// This family starts with all summary interrupts masked; its critical interrupt is enabled
		// separately, after the control register has been written.
		set_mask(sc, 0);
		mpfe_wr(sc, mpfe_reg(sc, MPFE_R_GCTL), 0x30100402);
		mpfe_pj_critical_irq_enable(sc, 1);
	} else if (id == 0xdb00 || id == 0xdb01) {
		acr_zero(sc);
		varnelw_reg_init(sc);
	} else if (id == 0xddb6) {
		acr_zero(sc);
		mpfe_get_deviceinfo(sc);
		varnelw2_reg_init(sc);
	} else if (mpfe_is_tarq(id)) {
		acr_zero(sc);
		// On the listed platforms a tarq chip gets no more than the zeroed ACR: neither the cause
		// enables nor the mask are written, and mask_shadow keeps its earlier value.
		if (!mpfe_re_in({{43, 45}, {84, 85}, {90, 90}, {93, 100}, {106, 107}, {111, 112}})) {
			orr(sc, 0x6000000, 0x40);
			low16(sc, 0xc800210, 4);
			(void)rd(sc, 0x3000040);
			wr(sc, 0x3000044, 0xffefeff2);
			(void)rd(sc, 0x3000108);
			wr(sc, 0x180010c, 0x1e000000);
			(void)rd(sc, 0x3000118);
			wr(sc, 0x180011c, 0x30);
			wr(sc, 0x1800104, 0xa);
			(void)rd(sc, 0xf800184);
			wr(sc, 0xf800188, 0xdfff7fe);
			(void)rd(sc, 0xf800180);
			// Comes last, after the enables it lets through. 0x800a000 is 0xa000 plus bit 27, and
			// sysctl_overrun uses the same pair of values to switch the overrun interrupts off and
			// on.
			set_mask(sc, 0x800a000);
		}
	}
	return 0;
}

// Resets the chip and puts back the PCI state that the reset may clear. The BARs are saved first
// because the registers can't be reached through the window until its address is restored. If
// mpfe_reset fails, its error is returned and nothing is written back.
int varnelw_zelm_dev_reset(struct mpfe_softc *sc)
{
	device_t dev = sc->dev;
	uint32_t rid0 = mpfe_reg(sc, MPFE_R_MEM_RID), rid1 = mpfe_reg(sc, MPFE_R_REG_RID);
	// Offset 0 in config space holds the vendor and device ids, not a BAR, so a chip without a
	// memory window is skipped both here and on restore.
	uint32_t bar0 = rid0 != 0 ? pci_read_config(dev, (int)rid0, 4) : 0;
	uint32_t bar1 = pci_read_config(dev, (int)rid1, 4);
	int error = mpfe_reset(sc);
	if (error != 0)
		return error;
	if (sc->mem_res != nullptr && rid0 != 0)
		pci_write_config(dev, (int)rid0, bar0, 4);
	pci_write_config(dev, (int)rid1, bar1, 4);
	uint32_t cmd = pci_read_config(dev, 4, 2);
	// 0x6 turns on memory decoding and bus mastering; 0x400 is the PCI bit that disables INTx.
	// This has to precede the register setup below, which goes through the memory window.
	pci_write_config(dev, 4, cmd | (mpfe_is_varnel1(sc->devid) ? 0x406 : 0x6), 2);
	if (mpfe_is_varnel1(sc->devid))
		varnelw_reg_init(sc);
	else if (sc->devid == 0xddb6)
		varnelw2_reg_init(sc);
	return 0;
}

// ---- global configuration and SERDES training

// The caller holds the completion mutex: unlocked register accesses.
void W(struct mpfe_softc *sc, uint32_t a, uint32_t v) { mpfe_reg_write(sc, a, v); }
uint32_t R(struct mpfe_softc *sc, uint32_t a) { return mpfe_reg_read(sc, a); }

enum class gcfg { pci, mbus, zt1100_12 };

// Runs once per softc, before the first lane is touched. The caller holds adcr_mtx, so the test
// and the increment of global_cfg_done can't race. Because later calls return at once, the option
// of the first training decides the values for both uplinks; a later training with another option
// does not change them here.
void global_config(struct mpfe_softc *sc, gcfg kind, uint32_t option)
{
	if (sc->global_cfg_done != 0)
		return;
	sc->global_cfg_done++;
	W(sc, 0x48, kind == gcfg::zt1100_12 ? 0x1fafc243 : 0x1fafc7e3);
	W(sc, 0x4004200, 0x70000);
	W(sc, 0x5004200, 0x70000);
	W(sc, 0x4004034, 0x1c0);
	W(sc, 0x5004034, 0x1c0);
	W(sc, 0x58, R(sc, 0x58) | 1);
	W(sc, 0x9c, 0x71b8ce3);
	uint32_t w28, w8c;
	if (kind == gcfg::zt1100_12) {
		w28 = 0x4e840000;
		w8c = 0xf3fc00;
	} else if (kind == gcfg::pci && sc->devnum == 1) {
		// The branches are tested in order, so a PCI chip with device number 1 gets this pair
		// whatever its option says, and zt1100_12 ignores both.
		w28 = 0x71180040;
		w8c = 0x30f3fc00;
	} else if (option) {
		// Compared with the default below, bits 26 and 27 of 0x28 are set and bits 28 and 29 of
		// 0x8c are clear. That is the state train_vw2 sets for mode 5 on ports 24 and 25, and the
		// default matches its mode 4.
		w28 = 0x4d000000;
		w8c = 0xc0f3fc00;
	} else {
		w28 = 0x41000000;
		w8c = 0xf0f3fc00;
	}
	W(sc, 0x28, w28);
	W(sc, 0x8c, w8c);
	W(sc, 0xa80fc00, 0xcbc9);
	W(sc, 0x4004100, 0x4161ff00);
	W(sc, 0x5004100, 0x4161ff00);
	W(sc, 0x400410c, 0x2000);
	W(sc, 0x500410c, 0x2000);
	W(sc, 0x4005110, 0x231);
	W(sc, 0x4805100, 0x20800000);
	W(sc, 0x4805104, 0xaabbffff);
	W(sc, 0x5005110, 0x231);
	W(sc, 0x5805100, 0x20800000);
	W(sc, 0x5805104, 0xaabbffff);
}

// A pause drops the completion mutex; a wait keeps it.
void pause_us(struct mpfe_softc *sc, int us)
{
	mtx_unlock(&sc->adcr_mtx);
	DELAY(us);
	mtx_lock(&sc->adcr_mtx);
}

// Per-port MAC registers repeat every 0x400 bytes: 0x8800200 for port 24 is 0x8806200.
uint32_t mac(uint32_t reg, uint32_t port) { return reg + port * 0x400; }

// Remembers the parameters last used on the port. The training routines call it after their
// register sequence and after dropping adcr_mtx, so a request rejected for its mode or port leaves
// the earlier record and the counter alone.
void store_training(struct mpfe_softc *sc, const struct mpfe_serdes_params *p)
{
	if (p->port < MPFE_NPORTS) {
		sc->serdes[p->port].valid = 1;
		sc->serdes[p->port].params = *p;
	}
	mpfe_serdes_train_count++;
}

// Handles modes 2 and 3 and silently ignores other modes and ports out of range. Each lanes() call
// writes one register on all four lanes before the next step begins, which keeps the lanes in step
// through the sequence.
void mpfe_serdes_train_varnelw(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *)
{
	uint32_t port = p->port;
	if ((p->mode != 2 && p->mode != 3) || port >= MPFE_NPORTS)
		return;
	mtx_lock(&sc->adcr_mtx);
	if (p->mode == 2) {
		// Four lanes of 0x400 fill the 0x1000 that each port takes. Port 24 gives 0x9808000, with
		// its last lane at 0x9808c00.
		uint32_t base = 0x97f0000 + (port << 12);
		auto lanes = [&](uint32_t reg, uint32_t v) {
			for (uint32_t i = 0; i < 4; i++)
				W(sc, base + i * 0x400 + reg, v);
		};
		if (p->sub_mode == 2) {
			lanes(0x14, 0x2421);
			DELAY(20);
		}
		lanes(0x1c, 3);
		lanes(0x20, 0x27bf);
		lanes(0x28, 0xf38);
		lanes(0x2c, 0xf2);
		lanes(0x78, 0xf070);
		lanes(0x4c, 0x2800);
		lanes(0x50, 0x2a9);
		lanes(0x64, 0x557b);
		W(sc, base + 4, 0xff);
		W(sc, base + 8, 0xfff);
		lanes(0x74, 0xc);
		W(sc, base + 0xc, 0xfff0);
		pause_us(sc, 100);
		// 0xfff0, 0xff0 and 0 drop the bits in two stages, bits 12 to 15 first and bits 4 to 11
		// after another 100 microseconds.
		W(sc, base + 0xc, 0xff0);
		pause_us(sc, 100);
		W(sc, base + 0xc, 0);
		lanes(0x74, 0);
		pause_us(sc, 100);
		lanes(0x74, 0xc);
		W(sc, mac(0x8800200, port), 0x47);
		// With the option set, these four registers get 0x1b00 down to 0, the reverse of the order
		// mode 3 writes. Without it they keep whatever they held before.
		if (p->option) {
			W(sc, mac(0x8800254, port), 0x1b00);
			W(sc, mac(0x8800298, port), 0x1200);
			W(sc, mac(0x88002dc, port), 0x900);
			W(sc, mac(0x8800320, port), 0);
		}
		W(sc, mac(0x8800000, port), 0x2403);
		lanes(0x80, 0);
		// The zero before each value gives the register a fresh 0 to 1 change even when an earlier
		// training left the bit set. The later writes to 0x84 and 0x80 work the same way.
		lanes(0x80, 0x400);
		pause_us(sc, 100);
		lanes(0x84, 0);
		lanes(0x84, 1);
		pause_us(sc, 100);
		lanes(0x80, 0);
		lanes(0x80, 1);
		pause_us(sc, 100);
		lanes(0x6c, 0x1b61);
		pause_us(sc, 100);
		lanes(0x84, 0);
		lanes(0x84, 0x40);
	} else {
		// Here the port number counts single lanes, so the four lanes are those of port to port +
		// 3: port 4 starts at 0x9801000 and ends with the lane at 0x9801c00.
		uint32_t base = 0x9800000 + (port << 10);
		auto lanes = [&](uint32_t reg, uint32_t v) {
			for (uint32_t i = 0; i < 4; i++)
				W(sc, base + i * 0x400 + reg, v);
		};
		lanes(0x10, 3);
		lanes(0x14, 0x264a);
		lanes(0x18, 0x1f7);
		lanes(0x20, 0xc02);
		lanes(0x44, 0x5557);
		lanes(0x60, 0x3333);
		W(sc, base + 4, 0xff);
		W(sc, base + 8, 0xfff);
		lanes(0x54, 0xd);
		W(sc, base + 0xc, 0xff0);
		lanes(0x54, 1);
		W(sc, base + 0xc, 0);
		lanes(0x54, 9);
		// The mode joins four lanes, so the registers of all four port positions are set, while
		// the 0x88 block below is written for the first port only.
		for (uint32_t k = 0; k < 4; k++) {
			W(sc, mac(0xa800008, port + k), 0xc008);
			W(sc, mac(0xa80000c, port + k), 0x906a);
		}
		W(sc, mac(0x8800200, port), 0x47);
		W(sc, mac(0x8800000, port), 0x2403);
		W(sc, mac(0x8800254, port), 0);
		W(sc, mac(0x8800298, port), 0x900);
		W(sc, mac(0x88002dc, port), 0x1200);
		W(sc, mac(0x8800320, port), 0x1b00);
	}
	mtx_unlock(&sc->adcr_mtx);
	store_training(sc, p);
}

// Lanes that never report ready are left after this many looks.
constexpr int LANE_READY_POLLS = 1000;

// Prepares all 24 lanes, in six groups of four (6 * 0x1000 covers 24 * 0x400), without regard to a
// port's mode. Each stage finishes on the whole chip before the next starts. It records no
// parameters and does not raise the training counter.
void mpfe_serdes_train_device_varnelw(struct mpfe_softc *sc)
{
	mtx_lock(&sc->adcr_mtx);
	for (uint32_t n = 0; n < 24; n++) {
		uint32_t l = 0x9800000 + n * 0x400;
		W(sc, l + 0x14, 0x213a);
		W(sc, 0x9800000, 0xb);
		W(sc, l + 0x10, 3);
		W(sc, l + 0x28, 0xc22);
	}
	for (uint32_t q = 0; q < 6; q++) {
		uint32_t b = 0x9800000 + q * 0x1000;
		W(sc, b + 4, 0xff);
		W(sc, b + 8, 0xff);
	}
	DELAY(20);
	for (uint32_t q = 0; q < 6; q++)
		W(sc, 0x9800000 + q * 0x1000 + 0xc, 0xff0);
	for (uint32_t n = 0; n < 24; n++)
		W(sc, 0x9800000 + n * 0x400 + 0x60, 0x3333);
	for (uint32_t n = 0; n < 24; n++) {
		uint32_t l = 0x9800000 + n * 0x400;
		int i = 0;
		// Ready means both bits of 0xc are set. A lane that becomes ready in time leaves i at 1000
		// or less; one that never does fails the last comparison with i at 1000, and the increment
		// takes it to 1001, which the test below reports. The sequence then goes on with the lane
		// as it is.
		while ((R(sc, l + 0x64) & 0xc) != 0xc && i++ < LANE_READY_POLLS)
			DELAY(1);
		if (i > LANE_READY_POLLS)
			printf("mpfe%d: serdes lane %u not ready\n", sc->unit, n);
	}
	for (uint32_t n = 0; n < 24; n++)
		W(sc, 0x9800000 + n * 0x400 + 0x54, 5);
	for (uint32_t q = 0; q < 6; q++)
		W(sc, 0x9800000 + q * 0x1000 + 0xc, 0);
	for (uint32_t n = 0; n < 24; n++) {
		W(sc, 0x9800000 + n * 0x400 + 0x54, 0xd);
		W(sc, mac(0xa800008, n), 0xc008);
	}
	mtx_unlock(&sc->adcr_mtx);
}

// Opens a lane's sequence: the setting r, then 8 in the control register at +4, then 5 ms to
// settle. The release functions keep that 8 bit set throughout.
void lane_start(struct mpfe_softc *sc, uint32_t l, uint32_t r)
{
	W(sc, l, r);
	W(sc, l + 4, 8);
	DELAY(5000);
}

// Pulses bit 0x10 for 10 microseconds on top of the 8 bit, then sets 0x20 to finish. It belongs
// after all tuning writes of the lane.
void lane_release(struct mpfe_softc *sc, uint32_t l)
{
	W(sc, l + 4, 0x18);
	DELAY(10);
	W(sc, l + 4, 8);
	W(sc, l + 4, 0x28);
}

// The zt1100_12 variant pulses bit 0x10 twice for 1.6 ms each and writes r again between the
// pulses and at the end. r should be the value given to lane_start.
void slow_lane_release(struct mpfe_softc *sc, uint32_t l, uint32_t r)
{
	W(sc, l + 4, 0x18);
	DELAY(1600);
	W(sc, l + 4, 8);
	W(sc, l, r);
	W(sc, l + 4, 0x18);
	DELAY(1600);
	W(sc, l + 4, 8);
	W(sc, l + 4, 0x28);
	W(sc, l, r);
}

// Common analogue setup of an uplink lane, to be run between lane_start and lane_release; a to e
// and the offset x are what varies by mode. It busy-waits 40 ms in all with adcr_mtx held, so mode
// 2, with four lanes and 5 ms of lane_start each, keeps the mutex for about 180 ms.
void tuning_block(struct mpfe_softc *sc, uint32_t l, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
    uint32_t x)
{
	W(sc, l + 0x20c, 0x800a);
	W(sc, l + 0x210, a);
	W(sc, l + 0x214, b);
	DELAY(10000);
	// Writes the same value again with bit 13 added once the first form has settled: 0x8144
	// becomes 0xa144. A caller therefore passes b without that bit.
	W(sc, l + 0x214, b | 0x2000);
	W(sc, l + 0x218, c);
	W(sc, l + 0x21c, d);
	W(sc, l + 0x3cc, 0);
	W(sc, l + 0x22c, 0);
	DELAY(10000);
	W(sc, l + 0x230, 0xc011);
	W(sc, l + 0x234, 0x4000);
	W(sc, l + 0x23c, 0x18);
	W(sc, l + 0x250, e);
	W(sc, l + 0x254, 0x7704);
	W(sc, l + 0x258, 0);
	W(sc, l + 0x27c, 0x905a);
	W(sc, l + 0x280, 0x800);
	W(sc, l + 0x28c, 0x243);
	W(sc, l + 0x35c, 0x423f);
	W(sc, l + x, 0x5554);
	W(sc, l + 0x36c, 0);
	W(sc, l + 0x234, 0x4000);
	W(sc, l + 0x228, 0xe0c0);
	// Bit 0x40 is raised and dropped as a pulse while bit 15 stays on, followed by the 10 ms wait;
	// 0x224 then gets a similar pulse of bit 15. Merging the writes would lose the pulses.
	W(sc, l + 0x36c, 0x8040);
	W(sc, l + 0x36c, 0x8000);
	DELAY(10000);
	W(sc, l + 0x224, 0);
	W(sc, l + 0x224, 0x8000);
	DELAY(5000);
	W(sc, l + 0x224, 0);
	DELAY(5000);
}

// Register block of the group of four that port belongs to; two groups share each 0x1000. Port 4
// gives 0x9800400, port 8 gives 0x9801000, port 12 gives 0x9801400 and port 20 gives 0x9802400.
uint32_t quad_block(uint32_t port) { return 0x9800000 + ((port & 4) ? 0x400 : 0) + (((port / 4) << 11) & 0x7000); }
// Address of lane i, 0 to 3, of an uplink; port must be 24 or more, or the unsigned subtraction
// wraps. Port 24 has 0x9803000, 0x9803400, 0x9804000 and 0x9804400. Port 25 starts 0x2000 higher.
uint32_t uplink_lane(uint32_t port, int i)
{
	static const uint32_t k[4] = {0, 0x400, 0x1000, 0x1400};
	return 0x9803000 + (port - 24) * 0x2000 + k[i];
}

void uplink_mac(struct mpfe_softc *sc, uint32_t port, uint32_t v)
{
	W(sc, mac(0x8800254, port), 0);
	W(sc, mac(0x8800298, port), 0x900);
	W(sc, mac(0x88002dc, port), 0x1200);
	W(sc, mac(0x8800320, port), 0x1b00);
	W(sc, mac(0x8800200, port), 0x47);
	W(sc, mac(0x8800204, port), 0xc0);
	W(sc, mac(0x8800000, port), v);
	W(sc, mac(0x8800004, port), 0x12f2);
	W(sc, mac(0x8800008, port), port + 0x3800);
	W(sc, mac(0x880001c, port), 0x2000);
}

// Brings up the one lane block that serves four gigabit ports. The steps resemble tuning_block,
// but with different values and waits, and without the writes to 0x3cc and 0x22c.
void gig_quad(struct mpfe_softc *sc, uint32_t q)
{
	lane_start(sc, q, 0x3e80);
	W(sc, q + 0x20c, 0x800a);
	W(sc, q + 0x210, 0x4414);
	W(sc, q + 0x214, 0x8150);
	DELAY(1000);
	W(sc, q + 0x214, 0xa150);
	W(sc, q + 0x218, 0xbaab);
	W(sc, q + 0x21c, 0x882c);
	DELAY(10000);
	W(sc, q + 0x230, 0xc011);
	W(sc, q + 0x234, 0x4000);
	W(sc, q + 0x23c, 0x18);
	W(sc, q + 0x250, 0xa060);
	W(sc, q + 0x254, 0x7704);
	W(sc, q + 0x258, 0);
	W(sc, q + 0x27c, 0x90aa);
	W(sc, q + 0x280, 0x800);
	W(sc, q + 0x28c, 0x243);
	W(sc, q + 0x35c, 0x423f);
	W(sc, q + 0x364, 0x5554);
	W(sc, q + 0x36c, 0);
	W(sc, q + 0x234, 0x4000);
	W(sc, q + 0x228, 0xe0c0);
	W(sc, q + 0x36c, 0x8040);
	W(sc, q + 0x36c, 0x8000);
	DELAY(10000);
	W(sc, q + 0x224, 0);
	W(sc, q + 0x224, 0x8000);
	W(sc, q + 0x224, 0);
	DELAY(5000);
	lane_release(sc, q);
}

void gig_macs(struct mpfe_softc *sc, uint32_t port)
{
	W(sc, mac(0xa800008, port), 0xc008);
	W(sc, mac(0xa80000c, port), 0xb0e4);
}

// The varnelw2 trainings of PCI and of the internal bus's 0xDDB4.
void train_vw2(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, gcfg kind, bool mode5)
{
	uint32_t port = p->port;
	bool uplink_mode = p->mode == 2 || p->mode == 4 || (mode5 && p->mode == 5);
	if (port >= MPFE_NPORTS || !(p->mode == 1 || uplink_mode) || (uplink_mode && port < 24))
		return;
	mtx_lock(&sc->adcr_mtx);
	global_config(sc, kind, p->option);
	switch (p->mode) {
	case 1:
		// The lane block is shared by four ports, so only the first of them sets it up: port 8
		// covers 8 to 11. Training port 9 alone writes just its own two registers and relies on
		// port 8 having been trained.
		if ((port & 3) == 0)
			gig_quad(sc, quad_block(port));
		gig_macs(sc, port);
		break;
	case 2:
		for (int i = 0; i < 4; i++) {
			uint32_t l = uplink_lane(port, i);
			lane_start(sc, l, 0x3e80);
			tuning_block(sc, l, 0x4413, 0x8144, 0x99ac, 0x872c, 0xa060, 0x364);
			lane_release(sc, l);
		}
		uplink_mac(sc, port, 0x483);
		break;
	case 4:
		// Modes 4 and 5 flip the same two bits in opposite directions, so an uplink can change
		// between them. For port 24 they are bit 26 of 0x28 and bit 28 of 0x8c. This must come
		// after global_config, which writes both registers whole.
		W(sc, 0x28, R(sc, 0x28) & ~(1u << (port + 2)));
		W(sc, 0x8c, R(sc, 0x8c) | 1u << (port + 4));
		// Only one lane is tuned in this mode. Lanes 0 to 2 are started, get 0 in 0x368 and are
		// released without a tuning block; lane 3 gets the full sequence, with its 0x5554 at 0x264
		// instead of 0x364.
		for (int i = 0; i < 3; i++) {
			uint32_t l = uplink_lane(port, i);
			lane_start(sc, l, 0xbe80);
			W(sc, l + 0x368, 0);
			lane_release(sc, l);
		}
		{
			uint32_t l = uplink_lane(port, 3);
			lane_start(sc, l, 0xbe80);
			tuning_block(sc, l, 0x6614, 0x8150, 0xbaab, 0x8b2c, 0x8060, 0x264);
			lane_release(sc, l);
		}
		W(sc, mac(0xa800004, port), R(sc, mac(0xa800004, port)) & ~8u);
		W(sc, mac(0xa800008, port), R(sc, mac(0xa800008, port)) & ~0x40u);
		W(sc, mac(0x880001c, port), 0);
		break;
	case 5:
		W(sc, 0x28, R(sc, 0x28) | 1u << (port + 2));
		W(sc, 0x8c, R(sc, 0x8c) & ~(1u << (port + 4)));
		for (int i = 0; i < 4; i++) {
			uint32_t l = uplink_lane(port, i);
			lane_start(sc, l, 0x3e80);
			W(sc, l + 0x368, 0xf7c1);
			tuning_block(sc, l, 0x5515, 0x8164, 0xfbaa, 0x8720, 0x8060, 0x364);
			lane_release(sc, l);
		}
		uplink_mac(sc, port, 0x3503);
		break;
	}
	mtx_unlock(&sc->adcr_mtx);
	store_training(sc, p);
}

void mpfe_serdes_train_vw2(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *)
{
	train_vw2(sc, p, gcfg::pci, true);
}

void mpfe_serdes_train_veltr2mbus(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t, void *)
{
	// The last argument shuts out mode 5, which is therefore ignored on this bus.
	train_vw2(sc, p, gcfg::mbus, false);
}

// Writes 0 to 4 in turn to one register that lies outside the lane block: its address keeps the
// block's offset but drops the 0x9800000 base, so lane 0x9803400 steps 0x34f0.
void reg_f0_steps(struct mpfe_softc *sc, uint32_t block)
{
	for (uint32_t v = 0; v <= 4; v++)
		W(sc, (block - 0x9800000) + 0xf0, v);
}

// Accepts mode 1 on all valid ports and mode 4 on uplinks. It parallels train_vw2 with its own
// values, the extra reg_f0_steps and the slower release, so a change to one sequence does not
// carry over to the other.
void mpfe_serdes_train_veltr2mbus_zt1100_12(struct mpfe_softc *sc, const struct mpfe_serdes_params *p, uint32_t,
    void *)
{
	uint32_t port = p->port;
	if (port >= MPFE_NPORTS || (p->mode != 1 && p->mode != 4) || (p->mode == 4 && port < 24))
		return;
	mtx_lock(&sc->adcr_mtx);
	global_config(sc, gcfg::zt1100_12, p->option);
	if (p->mode == 1) {
		if ((port & 3) == 0) {
			uint32_t q = quad_block(port);
			lane_start(sc, q, 0x3e80);
			reg_f0_steps(sc, q);
			W(sc, q + 0x20c, 0x800a);
			W(sc, q + 0x210, 0x4414);
			// Bit 13 is already set in this first write, where gig_quad writes 0x8150 and adds it
			// after the wait.
			W(sc, q + 0x214, 0xa150);
			DELAY(1000);
			W(sc, q + 0x218, 0xbaab);
			W(sc, q + 0x21c, 0x882c);
			W(sc, q + 0x3cc, 0x2000);
			W(sc, q + 0x22c, 0);
			DELAY(10000);
			W(sc, q + 0x230, 0);
			W(sc, q + 0x234, 0x4000);
			W(sc, q + 0x23c, 0x18);
			W(sc, q + 0x250, 0xa060);
			W(sc, q + 0x254, 0x750c);
			W(sc, q + 0x258, 0);
			W(sc, q + 0x27c, 0x90aa);
			W(sc, q + 0x280, 0x800);
			W(sc, q + 0x28c, 0x371);
			W(sc, q + 0x35c, 0x423f);
			W(sc, q + 0x364, 0x5555);
			W(sc, q + 0x36c, 0);
			W(sc, q + 0x234, 0x4000);
			W(sc, q + 0x228, 0xe0c0);
			W(sc, q + 0x36c, 0x8040);
			W(sc, q + 0x36c, 0x8000);
			DELAY(10000);
			W(sc, q + 0x224, 0);
			W(sc, q + 0x224, 0x8000);
			W(sc, q + 0x224, 0);
			DELAY(5000);
			slow_lane_release(sc, q, 0x3e80);
		}
		gig_macs(sc, port);
	} else {
		// In mode 4 this board tunes lane 0 and merely starts and releases lanes 1 to 3, whereas
		// train_vw2 tunes lane 3.
		for (int i = 1; i < 4; i++) {
			uint32_t l = uplink_lane(port, i);
			lane_start(sc, l, 0xbe80);
			reg_f0_steps(sc, l);
			W(sc, l + 0x368, 0);
			slow_lane_release(sc, l, 0xbe80);
		}
		uint32_t l = uplink_lane(port, 0);
		lane_start(sc, l, 0xbe80);
		reg_f0_steps(sc, l);
		// Written strictly in this order. 0x234 appears twice and 0x36c three times on purpose of
		// the sequence, so the list can't be sorted or reduced to one value per register.
		static const uint32_t steps[][2] = {{0x20c, 0x800a}, {0x210, 0x6614}, {0x214, 0xa150}, {0x218, 0xbaab},
			{0x21c, 0x8b2c}, {0x3cc, 0x2000}, {0x22c, 0}, {0x230, 0}, {0x234, 0x4000}, {0x23c, 0x18},
			{0x250, 0x8060}, {0x254, 0x7704}, {0x258, 0}, {0x27c, 0x905a}, {0x280, 0x800}, {0x28c, 0x243},
			{0x35c, 0x423f}, {0x264, 0x5555}, {0x36c, 0}, {0x234, 0x4000}, {0x228, 0xe0c0}, {0x36c, 0x8040},
			{0x36c, 0x8000}};
		for (const auto &s : steps)
			W(sc, l + s[0], s[1]);
		DELAY(10000);
		W(sc, l + 0x224, 0);
		W(sc, l + 0x224, 0x8000);
		W(sc, l + 0x224, 0);
		slow_lane_release(sc, l, 0xbe80);
		W(sc, mac(0xa800000, port), 0x8be7);
		W(sc, mac(0xa800004, port), 3);
		W(sc, mac(0xa800008, port), 0xc008);
		W(sc, mac(0xa800048, port), 0x300);
		W(sc, mac(0xa80000c, port), 0xb0ec);
		W(sc, mac(0x880001c, port), 0);
	}
	mtx_unlock(&sc->adcr_mtx);
	store_training(sc, p);
}

// ---- sysctl nodes

int sysctl_u32_ro(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	// Copies the counter first so that the copy out, which may fault on user memory, works on one
	// stable value.
	uint32_t v = *static_cast<uint32_t *>(arg1);
	return SYSCTL_OUT(req, &v, sizeof v);
}

int sysctl_u32_rw(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	uint32_t v = *static_cast<uint32_t *>(arg1);
	int error = SYSCTL_OUT(req, &v, sizeof v);
	// A null newptr means a plain read, so the handler is finished after copying the old value
	// out.
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The new value lands in the local first, so a failed copy in leaves the setting as it was. No
	// range is enforced: whatever is written takes effect.
	error = SYSCTL_IN(req, &v, sizeof v);
	if (error == 0)
		*static_cast<uint32_t *>(arg1) = v;
	return error;
}

int sysctl_u8_ro(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	// Widens a one-byte field to the 32 bits the node reports. Using sysctl_u32_ro on it would
	// also pick up the three bytes next to it in the softc.
	uint32_t v = *static_cast<uint8_t *>(arg1);
	return SYSCTL_OUT(req, &v, sizeof v);
}

int sysctl_port_en_status(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	auto *sc = static_cast<struct mpfe_softc *>(arg1);
	// 24 bytes per port are enough: a line with a two-digit port and eight hex digits takes 21.
	// The extra byte is for the terminating zero, which is copied out too.
	char buf[MPFE_NPORTS * 24 + 1];
	size_t len = 0;
	mtx_lock(&sc->mtx);
	// Text is gathered under the mutex, so the values belong together, but copied out only after
	// the unlock, because that copy may sleep on a page fault.
	for (int n = 0; n < MPFE_NPORTS; n++)
		len += (size_t)snprintf(buf + len, sizeof buf - len, "\n\tPort %d: 0x%x", n, sc->port_ctl[n]);
	mtx_unlock(&sc->mtx);
	while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\n' || buf[len - 1] == '\t'))
		len--;
	buf[len] = '\0';
	return SYSCTL_OUT(req, buf, len + 1);
}

// debug.mpfe
int mpfe_csu1_disable;
char mpfe_overrun_text[16];

int sysctl_csu1_disable(SYSCTL_HANDLER_ARGS)
{
	// sysctl_handle_int stores the new value in mpfe_csu1_disable, which the loop then reads. On a
	// plain read or an error the chips are left alone.
	int error = sysctl_handle_int(oidp, arg1, arg2, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	for (struct mpfe_softc *sc : mpfe_devs) {
		// Unit numbers may have gaps, hence the null test. Nonzero clears bit 0x10 of the mask and
		// zero sets it: 0x30 becomes 0x20 and back.
		if (sc == nullptr || !(sc->devid == 0xc240 || sc->devid == 0xc340 || sc->devid == 0xc341))
			continue;
		mtx_lock(&sc->mtx);
		if (mpfe_csu1_disable)
			sc->mask_shadow &= ~0x10u;
		else
			sc->mask_shadow |= 0x10u;
		mpfe_write_mask(sc, sc->mask_shadow);
		mtx_unlock(&sc->mtx);
	}
	return 0;
}

int sysctl_csu1_flag(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_handle_int(oidp, arg1, arg2, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Writing 0 to the flag turns bit 0x10 back on for the unit named in mpfe_csu1_unit. That
	// number can itself be set to anything through sysctl, so its range is checked before it
	// indexes mpfe_devs.
	if (mpfe_csu1_flag == 0 && mpfe_csu1_unit >= 0 && mpfe_csu1_unit < MPFE_MAXUNITS) {
		struct mpfe_softc *sc = mpfe_devs[mpfe_csu1_unit];
		if (sc != nullptr) {
			mtx_lock(&sc->mtx);
			sc->mask_shadow |= 0x10u;
			mpfe_write_mask(sc, sc->mask_shadow);
			mtx_unlock(&sc->mtx);
		}
	}
	return 0;
}

// A write stores the number; a read applies it to every unit.
int sysctl_overrun(SYSCTL_HANDLER_ARGS)
{
	// Numbers other than 1 and 2 touch no chip. 1 and 2 replace the whole mask, not just one bit,
	// so bits set by the other handlers are dropped. Since the work is done on a read, writing the
	// node has no effect on the hardware until someone reads it.
	if (req->newptr == nullptr) {
		long what = strtol(mpfe_overrun_text, nullptr, 10);
		for (struct mpfe_softc *sc : mpfe_devs) {
			if (sc == nullptr)
				continue;
			mtx_lock(&sc->mtx);
			if (what == 1) {
				log(LOG_ERR, "Disabling TxOverrun interrupts dev=%d, core=%d\n", sc->devnum, sc->core);
				// Switching off closes the block's own enable before the summary mask; switching
				// on does its reads first, then the enable, and opens the summary mask last.
				mpfe_poke(sc, 0xf800188, 0);
				sc->mask_shadow = 0xa000;
				mpfe_wr(sc, 0x34, 0xa000);
				(void)mpfe_peek(sc, 0xf800184);
				(void)mpfe_peek(sc, 0xf800180);
			} else if (what == 2) {
				log(LOG_ERR, "Enabling TxOverrun interrupts dev=%d, core=%d\n", sc->devnum, sc->core);
				(void)mpfe_peek(sc, 0xf800184);
				(void)mpfe_peek(sc, 0xf800180);
				mpfe_poke(sc, 0xf800188, 0xdfff7fe);
				sc->mask_shadow = 0x800a000;
				mpfe_wr(sc, 0x34, 0x800a000);
			}
			mtx_unlock(&sc->mtx);
		}
	}
	return sysctl_handle_string(oidp, arg1, arg2, req);
}

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, mpfe, CTLFLAG_RW, nullptr, "ASIC access devices");
SYSCTL_PROC(_debug_mpfe, OID_AUTO, csu1_error_intrrupt_disable, CTLTYPE_INT | CTLFLAG_RW, &mpfe_csu1_disable, 0,
    sysctl_csu1_disable, "I", "Disable CSU1 error interrupt");
SYSCTL_PROC(_debug_mpfe, OID_AUTO, dump_csu1_interrupt_flag, CTLTYPE_INT | CTLFLAG_RW, &mpfe_csu1_flag, 0,
    sysctl_csu1_flag, "I", "dump CSU interrupt flag");
SYSCTL_INT(_debug_mpfe, OID_AUTO, dump_csu1_interrupt_unit, CTLFLAG_RW, &mpfe_csu1_unit, 0,
    "dump CSU interrupt unit");
SYSCTL_INT(_debug_mpfe, OID_AUTO, dump_csu1_interrupt_device, CTLFLAG_RW, &mpfe_csu1_device, 0,
    "dump CSU interrupt device");
SYSCTL_PROC(_debug_mpfe, OID_AUTO, disable_overrun_intr, CTLTYPE_STRING | CTLFLAG_RW, mpfe_overrun_text,
    sizeof mpfe_overrun_text, sysctl_overrun, "A", "Disables overrun interrupts");

// Hangs the nodes off the device's own sysctl tree, and does nothing when there is none. The nodes
// point straight into the softc, so they must not outlive it; using the device's context ties
// their lifetime to the device.
void mpfe_sysctl_attach(struct mpfe_softc *sc)
{
	struct sysctl_ctx_list *ctx = device_get_sysctl_ctx(sc->dev);
	struct sysctl_oid *tree = device_get_sysctl_tree(sc->dev);
	if (ctx == nullptr || tree == nullptr)
		return;
	struct sysctl_oid_list *kids = SYSCTL_CHILDREN(tree);
	const struct {
		const char *name, *descr;
		uint32_t *ptr;
	} ro[] = {
		{"mpfe_rcv_intr_cnt", "rx intr count", &sc->rx_intr_cnt},
		{"mpfe_tx_intr_cnt", "tx intr count", &sc->tx_intr_cnt},
		{"mpfe_bmem0_intr_cnt", "buffer memory intr count", &sc->bmem_intr_cnt},
		{"mpfe_misc_intr_cnt", "misc intr count", &sc->misc_intr_cnt},
		{"mpfe_uplink_oir_cnt", "uplink oir count", &sc->uplink_oir_cnt},
	};
	for (const auto &n : ro)
		SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, n.name, CTLTYPE_ULONG | CTLFLAG_RD, n.ptr, 0, sysctl_u32_ro, "LU",
		    n.descr);
	SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "mpfe_reset_halt_cnt_lim", CTLTYPE_UINT | CTLFLAG_RW, &sc->halt_cnt_lim, 0,
	    sysctl_u32_rw, "IU", "soft reset halt count limit");
	SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "mpfe_reset_halt_timer_sec", CTLTYPE_UINT | CTLFLAG_RW,
	    &sc->halt_timer_sec, 0, sysctl_u32_rw, "IU", "soft reset halt timer seconds");
	SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "mpfe_traffic_stop", CTLTYPE_UINT | CTLFLAG_RD, &sc->traffic_stopped, 0,
	    sysctl_u8_ro, "IU", "traffic state");
	SYSCTL_ADD_PROC(ctx, kids, OID_AUTO, "port_en_status", CTLTYPE_STRING | CTLFLAG_RD, sc, 0,
	    sysctl_port_en_status, "A", "port enable status");
}

// ---- common attach and detach

static struct cdevsw mpfe_cdevsw = {
	.d_version = D_VERSION,
	.d_flags = SW_TRACKCLOSE,
	.d_name = "mpfe",
	.d_open = mpfe_open,
	.d_close = mpfe_close,
	.d_read = nullptr,
	.d_write = nullptr,
	.d_ioctl = mpfe_ioctl,
	.d_poll = mpfe_poll,
	.d_kqfilter = mpfe_kqfilter,
	.d_strategy = nullptr,
	.d_purge = nullptr,
	.d_mmap = mpfe_mmap,
	.d_devs = {},
};

// Gives back whichever windows are mapped and clears both pointers, so it can serve every failure
// path and a second call does nothing.
static void release_windows(struct mpfe_softc *sc)
{
	if (sc->reg_res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, sc->reg_rid, sc->reg_res);
	if (sc->mem_res != nullptr)
		bus_release_resource(sc->dev, SYS_RES_MEMORY, sc->mem_rid, sc->mem_res);
	sc->reg_res = sc->mem_res = nullptr;
}

// Common half of attach for both buses. The caller has mapped reg_res and filled in method, devid
// and devnum; mem_res may be null. On failure the windows are released here, so the callers just
// return the error and must not release them again.
int mpfe_attach(device_t dev)
{
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->unit = (uint8_t)device_get_unit(dev);
	sc->reset_in_progress = 1;
	sc->traffic_stopped = 0;
	if (sc->unit == 0)
		sc0 = sc;
	if (mpfe_re_in({{43, 45}, {84, 85}, {93, 100}, {106, 107}, {111, 112}}))
		sc->fabric_init_done = 0;
	sc->mode = sc->devid;
	TAILQ_INIT(&sc->procs);
	for (auto &w : sc->waits)
		TAILQ_INIT(&w);
	if (sc->mem_res != nullptr) {
		sc->mem_pa = rman_get_start(sc->mem_res);
		sc->mem_size = rman_get_size(sc->mem_res);
		sc->mem_bsh = rman_get_bushandle(sc->mem_res);
	}
	sc->reg_pa = rman_get_start(sc->reg_res);
	sc->reg_size = rman_get_size(sc->reg_res);
	sc->bst = rman_get_bustag(sc->reg_res);
	sc->bsh = rman_get_bushandle(sc->reg_res);
	sc->irq_rid = 0;
	sc->irq_res = bus_alloc_resource_any(dev, SYS_RES_IRQ, &sc->irq_rid, RF_ACTIVE | RF_SHAREABLE);
	if (sc->irq_res == nullptr) {
		printf("mpfe_attach: couldn't map interrupt\n");
		release_windows(sc);
		return ENXIO;
	}
	snprintf(sc->mtx_name, sizeof sc->mtx_name, "%s", device_get_nameunit(dev));
	// The locks must exist before dev_init and before the interrupt is hooked.
	mtx_init(&sc->mtx, sc->mtx_name, nullptr, MTX_DEF | MTX_RECURSE);
	mtx_init(&sc->adcr_mtx, "mpfe_adcr", nullptr, MTX_DEF | MTX_RECURSE);
	callout_init(&sc->halt_callout, CALLOUT_MPSAFE);
	mpfe_get_deviceinfo(sc);
	sc->cdev = make_dev(&mpfe_cdevsw, sc->unit, 0, 0, 0600, "mpfe%d", sc->unit);
	if (sc->cdev != nullptr)
		sc->cdev->si_drv1 = sc;
	if (sc->method->dev_init(sc) != 0) {
		printf("mpfe_attach: device specific init failed \n");
		if (sc->cdev != nullptr)
			destroy_dev(sc->cdev);
		sc->cdev = nullptr;
		bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res);
		sc->irq_res = nullptr;
		release_windows(sc);
		return ENXIO;
	}
	// DMA is stopped, the task initialised and the unit entered in mpfe_devs before the interrupt
	// is set up, since it can fire as soon as bus_setup_intr has hooked it.
	mpfe_dma_stop(sc);
	TASK_INIT(&sc->intr_task, 0, mpfe_sw_intr, sc);
	mpfe_devs[sc->unit] = sc;
	bool tolvarin = (sc->devid == 0xe041 || sc->devid == 0xe013 || sc->devid == 0xe053) &&
	    mpfe_re_in({{84, 85}, {96, 96}, {100, 100}});
	int error = 0;
	if (tolvarin) {
		// 84 has its own table; 85, 96 and 100 share the other.
		memcpy(tolvarin_tarq_intr_bit_pos, qzv_re_type == 84 ? tolvarin_bits_84 : tolvarin_bits_85,
		    sizeof tolvarin_tarq_intr_bit_pos);
		sc->handler = tolvarin_intr;
		// On these platforms only unit 4 hooks an interrupt. The other units still get a handler
		// and an irq resource, but their intr_cookie is not set here, which is why detach tests
		// it.
		if (sc->unit == 4)
			error = bus_setup_intr(dev, sc->irq_res, INTR_TYPE_NET | INTR_FAST | INTR_MPSAFE, mpfe_fast_intr, sc,
			    &sc->intr_cookie);
	} else {
		sc->handler = mpfe_intr;
		error = bus_setup_intr(dev, sc->irq_res, INTR_TYPE_NET | INTR_FAST | INTR_MPSAFE, mpfe_fast_intr, sc,
		    &sc->intr_cookie);
	}
	if (error != 0) {
		printf("mpfe_attach: couldn't set up irq\n");
		// Undoes the publication first, so that nobody finds the unit through mpfe_devs while its
		// resources are being released.
		mpfe_devs[sc->unit] = nullptr;
		bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res);
		sc->irq_res = nullptr;
		if (sc->cdev != nullptr)
			destroy_dev(sc->cdev);
		sc->cdev = nullptr;
		release_windows(sc);
		return error;
	}
	sc->polled_intr = 0;
	// Starting values only; both can be changed through the sysctl nodes added just below.
	sc->halt_timer_sec = 30;
	sc->halt_cnt_lim = 3;
	sc->halt_window_cnt = 0;
	mpfe_sysctl_attach(sc);
	sc->attached = 1;
	return 0;
}

int mpfe_detach(device_t dev)
{
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	// The handler is removed before the irq resource it runs on is released. Each pointer is
	// cleared once its resource is gone.
	if (sc->intr_cookie != nullptr)
		bus_teardown_intr(dev, sc->irq_res, sc->intr_cookie);
	sc->intr_cookie = nullptr;
	if (sc->irq_res != nullptr)
		bus_release_resource(dev, SYS_RES_IRQ, sc->irq_rid, sc->irq_res);
	sc->irq_res = nullptr;
	release_windows(sc);
	if (sc->cdev != nullptr)
		destroy_dev(sc->cdev);
	sc->cdev = nullptr;
	sc->attached = 0;
	if (mpfe_devs[sc->unit] == sc)
		mpfe_devs[sc->unit] = nullptr;
	return 0;
}

namespace {

int mpfe_suspend(device_t) { return 0; }
int mpfe_resume(device_t) { return 0; }
int mpfe_shutdown(device_t) { return 0; }

// ---- PCI

const mpfe_pci_id *mpfe_pci_match(device_t dev)
{
	uint16_t vendor = pci_get_vendor(dev), device = pci_get_device(dev);
	// Offset 8 of PCI config space is the revision id. It takes part in the match: 0xdb00 is
	// accepted at revisions 0 and 1 but not at 2.
	uint8_t rev = (uint8_t)pci_read_config(dev, 8, 1);
	if (vendor != MPFE_VENDOR)
		return nullptr;
	for (const mpfe_pci_id *e = mpfe_pci_ids; e->vendor != 0; e++)
		if (e->device == device && e->revision == rev)
			return e;
	return nullptr;
}

struct bus_row {
	std::initializer_list<uint8_t> buses;
	uint16_t devnum;
};

// Returns the device number of the first row that lists the bus, or 0xffff when none does. Several
// buses may map to one number.
uint16_t bus_map(uint8_t bus, std::initializer_list<bus_row> rows)
{
	for (const bus_row &row : rows)
		for (uint8_t b : row.buses)
			if (b == bus)
				return row.devnum;
	return 0xffff;
}

} // namespace

// Turns a PCI bus number into the chip's position on the board, which depends on the platform. On
// type 85, bus 10 is device 1 and bus 17 is device 5; on type 107, bus 7 is device 2. The result
// 0xffff means unknown and does not stop the attach.
uint16_t mpfe_pci_get_mpfe_id_bus(uint8_t bus)
{
	switch (qzv_re_type) {
	case 72:
		return bus_map(bus, {{{4, 13, 18, 20}, 0}, {{12}, 1}, {{7, 9, 10, 11}, 2}, {{14, 15, 17}, 1}});
	case 129:
	case 130:
		return bus_map(bus, {{{3, 4, 5, 6}, 0}});
	case 84:
		return bus_map(bus, {{{8, 9, 10, 11}, 3}, {{17, 18, 19, 20}, 4}});
	case 85:
	case 96:
	case 100:
		return bus_map(bus,
		    {{{6}, 0}, {{10}, 1}, {{11}, 2}, {{12}, 3}, {{5, 7, 8, 9}, 4}, {{15, 17, 18, 19}, 5}});
	case 90:
		return bus_map(bus, {{{3, 7, 9, 11}, 0}});
	case 91:
	case 92:
	case 159:
		return bus_map(bus, {{{3}, 0}, {{4}, 1}});
	case 107:
	case 112:
		return bus_map(bus, {{{3}, 0}, {{4}, 1}, {{7}, 2}, {{8}, 3}});
	case 106:
	case 111:
		return bus_map(bus, {{{4}, 0}, {{8}, 1}, {{9}, 2}});
	default:
		return 0xffff;
	}
}

namespace {

int mpfe_pci_probe(device_t dev)
{
	if (qzv_re_type == 67 || qzv_re_type == 68 || qzv_re_type == 121)
		return ENXIO;
	const mpfe_pci_id *e = mpfe_pci_match(dev);
	if (e == nullptr)
		return ENXIO;
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	sc->generation = e->generation;
	sc->devid = e->device;
	device_set_desc(dev, e->desc);
	return 0;
}

// Finds the method table, enables the device, maps its windows and hands over to mpfe_attach. The
// method must be set first, since the BAR offsets come from its register table.
int mpfe_pci_attach(device_t dev)
{
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	sc->unit = (uint8_t)device_get_unit(dev);
	const mpfe_pci_id *e = mpfe_pci_match(dev);
	if (e == nullptr)
		return ENXIO;
	sc->method = mpfe_find_method(e->device, mpfe_dev_pci_methods);
	if (sc->method == nullptr)
		return ENOENT;
	sc->devid = e->device;
	sc->devid32 = pci_get_devid(dev);
	if (e->device == 0xddb6) {
		sc->chip_rev = e->revision;
		if (sc->chip_rev == 2)
			panic("ZT1100 with revid %#x not supported\n", sc->chip_rev);
		if (sc->chip_rev == 3)
			varnelw2_dev_method.bitpos = bits_vw2_a1;
	}
	// Memory decoding and bus mastering, plus memory write and invalidate (bit 4) on platform 31.
	// The read back below only reports a mismatch; attach carries on.
	uint32_t want = qzv_re_type == 31 ? 0x16 : 0x6;
	uint32_t cmd = pci_read_config(dev, 4, 2) | want;
	pci_write_config(dev, 4, cmd, 2);
	if (pci_read_config(dev, 4, 2) != cmd)
		printf("\n%s:PCI write not successful\n", "mpfe_pci_attach");
	// The memory window is optional: it is skipped on the listed platforms and on chips whose
	// offset is 0, and a failed allocation isn't an error, because mpfe_attach tests mem_res. The
	// register window below is required.
	if (!mpfe_re_in({{43, 45}, {84, 85}, {90, 100}, {106, 107}, {111, 112}, {159, 159}}) &&
	    mpfe_reg(sc, MPFE_R_MEM_RID) != 0) {
		sc->mem_rid = (int)mpfe_reg(sc, MPFE_R_MEM_RID);
		sc->mem_res = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &sc->mem_rid, RF_ACTIVE);
	}
	sc->reg_rid = (int)mpfe_reg(sc, MPFE_R_REG_RID);
	sc->reg_res = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &sc->reg_rid, RF_ACTIVE);
	if (sc->reg_res == nullptr) {
		// The common attach needs the register window.
		release_windows(sc);
		return ENOMEM;
	}
	sc->devnum = mpfe_pci_get_mpfe_id_bus(pci_get_bus(dev));
	int error = mpfe_attach(dev);
	// 0x400 is the INTx disable bit of the PCI command register.
	if (mpfe_re_in({{32, 40}, {43, 45}, {67, 70}, {72, 72}, {84, 85}, {90, 100}, {106, 107}, {111, 123},
	        {129, 130}, {159, 159}}))
		pci_write_config(dev, 4, pci_read_config(dev, 4, 2) | 0x400, 2);
	if (mpfe_re_in({{72, 72}, {129, 130}}))
		sc->chip_rev = e->revision;
	if (error == 0) {
		mpfe_wr(sc, 0x30c, 0xf);
		mpfe_wr(sc, 0x310, 0xffff0000);
		mpfe_wr(sc, 0x34c, 0x3e);
	}
	return error;
}

// ---- internal bus

int mpfe_mbus_probe(device_t dev)
{
	// This bus offers no config space to match against, so the register window is mapped briefly
	// to read the vendor from the chip. The tag and handle left in the softc are stale once the
	// window is released; attach maps it again and replaces them.
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	int rid = 0;
	struct resource *r = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &rid, RF_ACTIVE);
	if (r == nullptr)
		return ENXIO;
	sc->bst = rman_get_bustag(r);
	sc->bsh = rman_get_bushandle(r);
	uint32_t vendor = bus_space_read_4(sc->bst, sc->bsh, 0x50);
	bus_release_resource(dev, SYS_RES_MEMORY, rid, r);
	if (vendor != MPFE_VENDOR)
		return ENXIO;
	device_set_desc(dev, DESC);
	return 0;
}

int mpfe_mbus_attach(device_t dev)
{
	auto *sc = static_cast<struct mpfe_softc *>(device_get_softc(dev));
	sc->unit = (uint8_t)device_get_unit(dev);
	sc->reg_rid = 0;
	sc->reg_res = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &sc->reg_rid, RF_ACTIVE);
	if (sc->reg_res == nullptr)
		return ENXIO;
	sc->bst = rman_get_bustag(sc->reg_res);
	sc->bsh = rman_get_bushandle(sc->reg_res);
	uint32_t idreg = bus_space_read_4(sc->bst, sc->bsh, 0x4c);
	// The id register holds the revision in bits 0 to 3 and the device id above it: 0xddb41 is
	// device 0xddb4, revision 1.
	uint16_t id = (uint16_t)(idreg >> 4);
	if (id != 0xdd54 && id != 0xddb4)
		panic("ZT1100 with device id %#x not supported\n", id);
	sc->method = mpfe_find_method(id, mpfe_varnelm_methods);
	if (sc->method == nullptr) {
		release_windows(sc);
		return ENOENT;
	}
	sc->devid = id;
	sc->devid32 = idreg >> 4;
	// There is no bus number to map here, so the unit number serves as the device number.
	sc->devnum = sc->unit;
	int error = mpfe_attach(dev);
	if (error != 0)
		return error;
	mpfe_wr(sc, 0x30c, 0xe00);
	mpfe_wr(sc, 0x314, 0x10000d00);
	mpfe_wr(sc, 0x310, 0xfff0000);
	mpfe_wr(sc, 0x318, 0xfff0000);
	mpfe_wr(sc, 0x34c, 0x3c);
	sc->chip_rev = idreg & 0xf;
	if (sc->chip_rev == 2)
		panic("ZT1100 with revid %#x not supported\n", sc->chip_rev);
	// The internal-bus chips share the A1 bit positions of the varnelw2.
	varnel_mbus_dev_method.bitpos = bits_vw2_a1;
	varnel_zt1100_12_mbus_dev_method.bitpos = bits_vw2_a1;
	return 0;
}

struct kobj_method_entry mpfe_pci_methods[] = {
	KOBJMETHOD(device_probe, mpfe_pci_probe),
	KOBJMETHOD(device_attach, mpfe_pci_attach),
	KOBJMETHOD(device_detach, mpfe_detach),
	KOBJMETHOD(device_suspend, mpfe_suspend),
	KOBJMETHOD(device_resume, mpfe_resume),
	KOBJMETHOD(device_shutdown, mpfe_shutdown),
	KOBJMETHOD_END,
};
struct kobj_method_entry mpfe_mbus_methods[] = {
	KOBJMETHOD(device_probe, mpfe_mbus_probe),
	KOBJMETHOD(device_attach, mpfe_mbus_attach),
	KOBJMETHOD(device_detach, mpfe_detach),
	KOBJMETHOD(device_suspend, mpfe_suspend),
	KOBJMETHOD(device_resume, mpfe_resume),
	KOBJMETHOD(device_shutdown, mpfe_shutdown),
	KOBJMETHOD_END,
};

driver_t mpfe_pci_driver = {"mpfe", mpfe_pci_methods, sizeof(struct mpfe_softc), nullptr, 0, nullptr};
driver_t mpfe_mbus_driver = {"mpfe", mpfe_mbus_methods, sizeof(struct mpfe_softc), nullptr, 0, nullptr};
// Both drivers share this class and the name mpfe, so unit numbers come from a single range and a
// PCI chip and an internal-bus chip can't claim the same slot in mpfe_devs.
devclass_t mpfe_devclass;

} // namespace

DRIVER_MODULE(mpfe, pci, mpfe_pci_driver, mpfe_devclass, nullptr, nullptr);
DRIVER_MODULE(mpfe, mbus, mpfe_mbus_driver, mpfe_devclass, nullptr, nullptr);
