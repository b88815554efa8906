// The system-on-chip's main interrupt controller: a cause and a mask
// register per bank of 32 numbers; a set mask bit enables the source.
#include "sys/arm/mv/mvvar.h"
#include "sys/errno.h"
#include "sys/systm.h"

static struct mv_ic_softc mv_ic_softc_store;
static struct mv_ic_softc *mv_ic_sc;

static uint32_t ic_read(uint32_t reg) { return mv_reg_read(mv_ic_sc->ic_base + reg); }
static void ic_write(uint32_t reg, uint32_t v) { mv_reg_write(mv_ic_sc->ic_base + reg, v); }

int mv_ic_probe(void)
{
	// "Marvell Integrated Interrupt Controller"
	return 0;
}

int mv_ic_attach(void)
{
	if (mv_ic_sc != nullptr)
		return ENXIO;
	uint32_t dev, rev;
	soc_id(&dev, &rev);
	struct mv_ic_softc *sc = &mv_ic_softc_store;
	sc->ic_base = MV_IC_BASE;
	sc->ic_high_regs = dev == MV_DEV_88F6281 || dev == MV_DEV_MV78100;
	sc->ic_error_regs = dev == MV_DEV_MV78100;
	mv_ic_sc = sc;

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

uint32_t mv_ic_get_cause(void) { return ic_read(IRQ_CAUSE); }
uint32_t mv_ic_get_mask(void) { return ic_read(IRQ_MASK); }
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
	if (last >= 32)
		return -1;
	if (last >= 0)
		pending &= ~(uint32_t)((2ull << last) - 1);
	return pending != 0 ? __builtin_ctz(pending) : -1;
}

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
	if (nb < 32)
		mv_ic_set_mask(mv_ic_sc->ic_mask | (1u << nb));
	else if (nb < 64 && mv_ic_sc->ic_high_regs)
		mv_ic_set_mask_hi(mv_ic_sc->ic_mask_hi | (1u << (nb - 32)));
	else if (nb < 96 && mv_ic_sc->ic_error_regs)
		mv_ic_set_mask_error(mv_ic_get_mask_error() | (1u << (nb - 64)));
}
