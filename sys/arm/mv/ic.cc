// The system-on-chip's main interrupt controller: a cause and a mask
// register per bank of 32 numbers; a set mask bit enables the source.
#include "machine/bus.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"

// Tells the interrupt code which source is pending and switches single sources on and off. Attach
// picks the banks by chip and masks everything; after that arm_unmask_irq and arm_mask_irq change
// one bit in a software copy of the mask and write the whole word out. arm_get_next_irq combines
// the cause registers with those copies and walks the banks in rising order. Numbers 0-31 are the
// low bank, 32-63 the high one and 64-95 the error bank.
static struct mv_ic_softc *mv_ic_sc;

static struct resource_spec mv_ic_spec[] = {
	{SYS_RES_MEMORY, 0, (int)RF_ACTIVE},
	{-1, 0, 0},
};

// Needs mv_ic_sc to be set. The entry points named arm_ check that themselves, while the mv_ic_
// register calls do not.
static uint32_t ic_read(uint32_t reg) { return bus_space_read_4(mv_ic_sc->ic_bst, mv_ic_sc->ic_bsh, reg); }
static void ic_write(uint32_t reg, uint32_t v) { bus_space_write_4(mv_ic_sc->ic_bst, mv_ic_sc->ic_bsh, reg, v); }

static int mv_ic_probe(device_t dev)
{
	device_set_desc(dev, "Marvell Integrated Interrupt Controller");
	return 0;
}

static int mv_ic_attach(device_t dev)
{
	if (mv_ic_sc != nullptr)
		return ENXIO;
	auto sc = static_cast<struct mv_ic_softc *>(device_get_softc(dev));
	uint32_t id, rev;
	soc_id(&id, &rev);
	sc->ic_high_regs = id == MV_DEV_88F6281 || id == MV_DEV_MV78100;
	sc->ic_error_regs = id == MV_DEV_MV78100;
	if (bus_alloc_resources(dev, mv_ic_spec, sc->ic_res) != 0) {
		device_printf(dev, "could not allocate resources\n");
		return ENXIO;
	}
	sc->ic_bst = rman_get_bustag(sc->ic_res[0]);
	sc->ic_bsh = rman_get_bushandle(sc->ic_res[0]);
	// Set before the mask writes, which reach both the registers and the software copies through
	// it.
	mv_ic_sc = sc;

	// All sources start disabled, for FIQ and endpoint delivery as well; each one must be enabled
	// with arm_unmask_irq.
	mv_ic_set_mask(0);
	ic_write(FIQ_MASK, 0);
	ic_write(ENDPOINT_IRQ_MASK, 0);
	if (sc->ic_high_regs) {
		mv_ic_set_mask_hi(0);
		ic_write(FIQ_MASK_HI, 0);
		ic_write(ENDPOINT_IRQ_MASK_HI, 0);
	}
	if (sc->ic_error_regs)
		mv_ic_set_mask_error(0);
	return 0;
}

static struct kobj_method_entry mv_ic_methods[] = {
	KOBJMETHOD(device_probe, mv_ic_probe),
	KOBJMETHOD(device_attach, mv_ic_attach),
	KOBJMETHOD_END,
};
static driver_t mv_ic_driver = {"ic", mv_ic_methods, sizeof(struct mv_ic_softc), nullptr, 0, nullptr};
static devclass_t mv_ic_devclass;
DRIVER_MODULE(ic, mbus, mv_ic_driver, mv_ic_devclass, nullptr, nullptr);

// The raw cause, including masked sources; arm_get_next_irq applies the mask.
uint32_t mv_ic_get_cause(void) { return ic_read(IRQ_CAUSE); }
uint32_t mv_ic_get_mask(void) { return ic_read(IRQ_MASK); }
// The copy and the register must change together: masking computes the next value from the copy
// and the search filters with it, so a direct write to IRQ_MASK would be lost at the next change.
void mv_ic_set_mask(uint32_t mask)
{
	mv_ic_sc->ic_mask = mask;
	ic_write(IRQ_MASK, mask);
}
uint32_t mv_ic_get_cause_hi(void) { return ic_read(IRQ_CAUSE_HI); }
uint32_t mv_ic_get_mask_hi(void) { return ic_read(IRQ_MASK_HI); }
void mv_ic_set_mask_hi(uint32_t mask)
{
	mv_ic_sc->ic_mask_hi = mask;
	ic_write(IRQ_MASK_HI, mask);
}

// The error bank exists only on the MV78100, whose register offsets this
// board does not need: it reads as empty.
uint32_t mv_ic_get_cause_error(void) { return 0; }
uint32_t mv_ic_get_mask_error(void) { return 0; }
void mv_ic_set_mask_error(uint32_t) {}

// Lowest set bit of pending after dropping bits 0..last.
static int next_in_bank(uint32_t pending, int last)
{
	// The whole bank lies at or below last, so it has nothing left to give.
	if (last >= 32)
		return -1;
	// The 64-bit shift covers last = 31, where 2 << 31 less 1 is 0xffffffff and drops every bit.
	// For last = 4 it drops 0x1f. A negative last drops nothing.
	if (last >= 0)
		pending &= ~(uint32_t)((2ull << last) - 1);
	return pending != 0 ? __builtin_ctz(pending) : -1;
}

// Returns the lowest pending, enabled number above last, or -1; a scan starts with -1 and passes
// each result back in. With last = 40 the low bank is skipped and the high bank is searched from
// bit 9, so a hit on bit 10 returns 42.
int arm_get_next_irq(int last)
{
	if (mv_ic_sc == nullptr)
		return -1;
	int irq = next_in_bank(mv_ic_get_cause() & mv_ic_sc->ic_mask, last);
	if (irq != -1)
		return irq;
	if (mv_ic_sc->ic_high_regs) {
		irq = next_in_bank(mv_ic_get_cause_hi() & mv_ic_sc->ic_mask_hi, last - 32);
		if (irq != -1)
			return irq + 32;
	}
	if (mv_ic_sc->ic_error_regs) {
		irq = next_in_bank(mv_ic_get_cause_error() & mv_ic_get_mask_error(), last - 64);
		if (irq != -1)
			return irq + 64;
	}
	return -1;
}

void arm_mask_irq(uintptr_t nb)
{
	if (mv_ic_sc == nullptr)
		return;
	// A number in a bank this chip lacks matches no branch and is ignored.
	if (nb < 32)
		mv_ic_set_mask(mv_ic_sc->ic_mask & ~(1u << nb));
	else if (nb < 64 && mv_ic_sc->ic_high_regs)
		mv_ic_set_mask_hi(mv_ic_sc->ic_mask_hi & ~(1u << (nb - 32)));
	else if (nb < 96 && mv_ic_sc->ic_error_regs)
		mv_ic_set_mask_error(mv_ic_get_mask_error() & ~(1u << (nb - 64)));
}

void arm_unmask_irq(uintptr_t nb)
{
	if (mv_ic_sc == nullptr)
		return;
	// Number 33, for example, sets bit 1 of the high mask.
	if (nb < 32)
		mv_ic_set_mask(mv_ic_sc->ic_mask | (1u << nb));
	else if (nb < 64 && mv_ic_sc->ic_high_regs)
		mv_ic_set_mask_hi(mv_ic_sc->ic_mask_hi | (1u << (nb - 32)));
	else if (nb < 96 && mv_ic_sc->ic_error_regs)
		mv_ic_set_mask_error(mv_ic_get_mask_error() | (1u << (nb - 64)));
}
