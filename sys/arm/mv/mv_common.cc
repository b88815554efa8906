// System-on-chip identity, core clock, CPU control registers and register
// access for the on-chip drivers.
#include "host/hostif.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/systm.h"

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

uint32_t read_cpu_ctrl(uint32_t reg) { return mv_reg_read(MV_CPU_CONTROL_BASE + reg); }

void write_cpu_ctrl(uint32_t reg, uint32_t value) { mv_reg_write(MV_CPU_CONTROL_BASE + reg, value); }

int mv_setup_intr(const char *name, driver_intr_t *handler, void *arg, int irq, int flags, void **cookiep)
{
	int error = arm_setup_irqhandler(name, handler, arg, irq, flags, cookiep);
	if (error == 0)
		arm_unmask_irq((uintptr_t)irq);
	return error;
}
