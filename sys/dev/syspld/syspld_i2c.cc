// The system logic of the zt1100 boards, on the I2C bus: register access by
// the register's address byte, then the data.
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/dev/i2clink/i2c_link.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/systm.h"

struct syspld_i2c_softc {
	device_t dev;
	uint32_t i2c_id;
	struct mtx rstblk_mtx;
	int write_in_progress;
};

static devclass_t syspld_i2c_devclass;

// The attached unit 0.
static struct syspld_i2c_softc *syspld_i2c_sc;
static struct syspld_i2c_softc *syspld_i2c_unit0(void) { return syspld_i2c_sc; }

static const struct syspld_reg *syspld_i2c_reglist(void) { return syspld_zt11_regs; }

static int syspld_i2c_read(uint32_t id, uint16_t *value)
{
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr || value == nullptr)
		return EINVAL;
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	uint8_t a = (uint8_t)addr, v = 0;
	int error = i2c_link_access(I2C_LINK_WRITE, sc->i2c_id, &a, 1);
	if (error != 0)
		return error;
	error = i2c_link_access(I2C_LINK_READ, sc->i2c_id, &v, 1);
	if (error == 0)
		*value = v;
	return error;
}

static int syspld_i2c_write(uint32_t id, uint16_t value)
{
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr)
		return EINVAL;
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	uint8_t buf[2] = {(uint8_t)addr, (uint8_t)value};
	return i2c_link_access(I2C_LINK_WRITE, sc->i2c_id, buf, 2);
}

static int syspld_i2c_write_rstblk(uint32_t id, uint16_t value)
{
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	struct syspld_i2c_softc *sc = syspld_i2c_unit0();
	if (sc == nullptr)
		return ENODEV;
	mtx_lock_spin(&sc->rstblk_mtx);
	sc->write_in_progress = 1;
	uint8_t unlock[3] = {SYSPLD_REG_UNLOCK, SYSPLD_UNLOCK1, SYSPLD_UNLOCK2};
	int error = i2c_link_access(I2C_LINK_WRITE, sc->i2c_id, unlock, 3);
	if (error == 0) {
		uint8_t buf[2] = {(uint8_t)addr, (uint8_t)value};
		error = i2c_link_access(I2C_LINK_WRITE, sc->i2c_id, buf, 2);
	}
	sc->write_in_progress = 0;
	mtx_unlock_spin(&sc->rstblk_mtx);
	return error;
}

static void syspld_i2c_wdog_init(int) {}

static void syspld_i2c_wdog_enable(int)
{
	if (bootverbose)
		printf("Enabling watchdog\n");
	if (syspld_re_12p())
		syspld_write_reg(0xbae2, 1);
	else
		syspld_write_rstblk_reg(0xbae2, 0x80);
}

// The watchdog is kicked by GPIO lines driven from a fixed pattern.
static void syspld_i2c_wdog_strobe(int)
{
	int step = syspld_strobe_step;
	uint8_t v = syspld_strobe_pattern[step];
	if (syspld_re_12p()) {
		mv_gpio_out(45, v & 1, 1);
	} else {
		mv_gpio_out(30, (uint32_t)step & 1, 1);
		mv_gpio_out(27, v, 1);
	}
	syspld_strobe_step = step >= 11 ? 0 : step + 1;
}

static void syspld_init(struct syspld_i2c_softc *sc)
{
	sc->i2c_id = SYSPLD_I2C_ID;
	uint16_t v;
	if (syspld_read_reg(0x16, &v) == 0)
		syspld_write_reg(0x16, (uint16_t)(v | 0x18));
}

static int syspld_i2c_probe(device_t dev)
{
	uintptr_t kind = 0;
	if (BUS_READ_IVAR(device_get_parent(dev), dev, 0, &kind) != 0 || kind != I2C_KIND_SYSPLD)
		return ENXIO;
	device_set_desc(dev, "SYSPLD");
	return 0;
}

static int syspld_i2c_attach(device_t dev)
{
	auto sc = static_cast<struct syspld_i2c_softc *>(device_get_softc(dev));
	sc->dev = dev;
	sc->i2c_id = SYSPLD_I2C_ID;
	mtx_init(&sc->rstblk_mtx, "syspld_rstblk", nullptr, MTX_SPIN);
	if (syspld_i2c_sc == nullptr)
		syspld_i2c_sc = sc;
	syspld_platform_read = syspld_i2c_read;
	syspld_platform_write = syspld_i2c_write;
	syspld_platform_write_rstblk = syspld_i2c_write_rstblk;
	syspld_platform_reglist = syspld_i2c_reglist;
	syspld_wdog_init = syspld_i2c_wdog_init;
	syspld_wdog_enable = syspld_i2c_wdog_enable;
	syspld_wdog_strobe = syspld_i2c_wdog_strobe;
	syspld_init(sc);
	syspld_poll_start();
	syspld_make_node();
	return 0;
}

static struct kobj_method_entry syspld_i2c_methods[] = {
	KOBJMETHOD(device_probe, syspld_i2c_probe),
	KOBJMETHOD(device_attach, syspld_i2c_attach),
	KOBJMETHOD_END,
};
static driver_t syspld_i2c_driver = {"syspld", syspld_i2c_methods, sizeof(struct syspld_i2c_softc), nullptr, 0,
    nullptr};
DRIVER_MODULE(syspld_i2c, i2clink, syspld_i2c_driver, syspld_i2c_devclass, nullptr, nullptr);
