// The system logic of the zt1400 boards, a window on the internal bus:
// register n is the byte at offset n << 6.
#include "machine/bus.h"
#include "sys/bus.h"
#include "sys/dev/syspld/syspld.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/platform_hooks.h"
#include "sys/rman.h"
#include "sys/systm.h"

// Serves the syspld layer by byte accesses to a window on the internal bus. Probe accepts known
// board types whose two unlock registers read back a signature, and then points the platform and
// watchdog hooks at the functions here. Attach maps the window for good and publishes unit 0 in
// syspld_mbus_sc, where the register hooks look it up on each call. Between probe and attach those
// hooks are already installed but answer ENODEV.
struct syspld_mbus_softc {
	device_t dev;
	int mem_rid;
	struct resource *mem;
	bus_space_tag_t bst;
	bus_space_handle_t bsh;
	struct rman rm;
	struct mtx mtx;
	struct mtx rstblk_mtx;
	int write_in_progress;
};

static devclass_t syspld_mbus_devclass;

// The attached unit 0.
static struct syspld_mbus_softc *syspld_mbus_sc;
static struct syspld_mbus_softc *syspld_mbus_unit0(void) { return syspld_mbus_sc; }

// addr must not be negative: the hooks check what syspld_get_reg_addr returned before they come
// here. Register 5, for example, is the byte at offset 0x140.
static uint8_t reg_rd(struct syspld_mbus_softc *sc, int addr) { return bus_space_read_1(sc->bst, sc->bsh, (uint32_t)addr << 6); }
static void reg_wr(struct syspld_mbus_softc *sc, int addr, uint8_t v) { bus_space_write_1(sc->bst, sc->bsh, (uint32_t)addr << 6, v); }

static const struct syspld_reg *syspld_mbus_reglist(void) { return syspld_zt14_regs; }

// The register is a byte, so the upper half of *value reads as zero. On an error *value is left
// untouched, and a caller has to look at the result first.
static int syspld_mbus_read(uint32_t id, uint16_t *value)
{
	int addr = syspld_get_reg_addr(id);
	if (addr < 0 || value == nullptr)
		return EINVAL;
	struct syspld_mbus_softc *sc = syspld_mbus_unit0();
	if (sc == nullptr)
		return ENODEV;
	*value = reg_rd(sc, addr);
	return 0;
}

static int syspld_mbus_write(uint32_t id, uint16_t value)
{
	int addr = syspld_get_reg_addr(id);
	if (addr < 0)
		return EINVAL;
	struct syspld_mbus_softc *sc = syspld_mbus_unit0();
	if (sc == nullptr)
		return ENODEV;
	// Only the low byte reaches the register: 0x1ff is stored as 0xff.
	reg_wr(sc, addr, (uint8_t)value);
	return 0;
}

static int syspld_mbus_write_rstblk(uint32_t id, uint16_t value)
{
	struct syspld_mbus_softc *sc = syspld_mbus_unit0();
	if (sc == nullptr)
		return ENODEV;
	// The spin mutex keeps the two unlock writes and the store after them in one piece; a second
	// caller's unlock sequence can't fall in between.
	mtx_lock_spin(&sc->rstblk_mtx);
	sc->write_in_progress = 1;
	reg_wr(sc, SYSPLD_REG_UNLOCK, SYSPLD_UNLOCK1);
	reg_wr(sc, SYSPLD_REG_UNLOCK + 1, SYSPLD_UNLOCK2);
	int addr = syspld_get_reg_addr(id);
	if (addr >= 0)
		reg_wr(sc, addr, (uint8_t)value);
	sc->write_in_progress = 0;
	mtx_unlock_spin(&sc->rstblk_mtx);
	return addr < 0 ? EINVAL : 0;
}

static void syspld_mbus_wdog_init(int) {}

static void syspld_mbus_wdog_enable(int)
{
	if (bootverbose)
		printf("Enabling watchdog\n");
	syspld_write_rstblk_reg(0xbae2, 0x80);
}

static void syspld_mbus_wdog_strobe(int)
{
	// Read, then write back with 0x40 added, so the register's other bits keep their values: 0x03
	// becomes 0x43. When the read fails, v holds nothing and no write is made.
	uint16_t v;
	if (syspld_read_reg(0x10, &v) == 0)
		syspld_write_rstblk_reg(0x10, (uint16_t)(v | 0x40));
}

static bool syspld_mbus_re_type(uint32_t t)
{
	// The ranges include both ends: 40 and 67 match, 41 and 71 do not.
	return (t >= 31 && t <= 40) || (t >= 67 && t <= 70) || t == 72 || (t >= 113 && t <= 123) || t == 129 ||
	    t == 130;
}

static int syspld_mbus_probe(device_t dev)
{
	// Checked before the bus is touched, so other boards never see a read at this address.
	if (!syspld_mbus_re_type(qzv_re_type))
		return ENXIO;
	int rid = 0;
	struct resource *r = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &rid, RF_ACTIVE);
	if (r == nullptr)
		return ENXIO;
	bus_space_tag_t bst = rman_get_bustag(r);
	bus_space_handle_t bsh = rman_get_bushandle(r);
	uint8_t hi = bus_space_read_1(bst, bsh, SYSPLD_REG_UNLOCK << 6);
	uint8_t lo = bus_space_read_1(bst, bsh, (SYSPLD_REG_UNLOCK + 1) << 6);
	// The window is held just for the two reads; attach allocates it again and keeps it.
	bus_release_resource(dev, SYS_RES_MEMORY, rid, r);
	// The first register gives the high byte: 0xab and then 0xcd make 0xabcd.
	if ((hi << 8 | lo) != 0xabcd)
		return ENODEV;
	// Only a logic that answered takes the hooks: a board whose logic is
	// on I2C keeps its own.
	syspld_platform_read = syspld_mbus_read;
	syspld_platform_write = syspld_mbus_write;
	syspld_platform_write_rstblk = syspld_mbus_write_rstblk;
	syspld_platform_reglist = syspld_mbus_reglist;
	syspld_wdog_init = syspld_mbus_wdog_init;
	syspld_wdog_enable = syspld_mbus_wdog_enable;
	syspld_wdog_strobe = syspld_mbus_wdog_strobe;
	device_set_desc(dev, "SYSPLD");
	return 0;
}

static int syspld_mbus_attach(device_t dev)
{
	auto sc = static_cast<struct syspld_mbus_softc *>(device_get_softc(dev));
	sc->dev = dev;
	syspld_poll_start();
	sc->mem_rid = 0;
	uint32_t start = 0, count = 0;
	// An empty window is refused here, since start + count - 1 below would end before its start.
	if (bus_get_resource(dev, SYS_RES_MEMORY, 0, &start, &count) != 0 || count == 0) {
		device_printf(dev, "could not set up syspld resource management\n");
		return ENXIO;
	}
	sc->rm.rm_type = RMAN_ARRAY;
	sc->rm.rm_descr = "syspld window";
	sc->rm.rm_start = start;
	// The end is inclusive: start 0x1000 with count 0x100 ends at 0x10ff.
	sc->rm.rm_end = start + count - 1;
	if (rman_init(&sc->rm) != 0 || rman_manage_region(&sc->rm, start, start + count - 1) != 0) {
		device_printf(dev, "could not set up syspld resource management\n");
		return ENXIO;
	}
	sc->mem = bus_alloc_resource_any(dev, SYS_RES_MEMORY, &sc->mem_rid, RF_ACTIVE);
	if (sc->mem == nullptr) {
		rman_fini(&sc->rm);
		return ENXIO;
	}
	sc->bst = rman_get_bustag(sc->mem);
	sc->bsh = rman_get_bushandle(sc->mem);
	mtx_init(&sc->mtx, "syspld", nullptr, MTX_DEF);
	mtx_init(&sc->rstblk_mtx, "syspld_rstblk", nullptr, MTX_SPIN);
	// Published only after the tag, the handle and the mutexes are set, because the hooks use them
	// as soon as the pointer is there. Other units attach but are not reached through the hooks.
	if (device_get_unit(dev) == 0)
		syspld_mbus_sc = sc;
	syspld_make_node();
	return 0;
}

static struct kobj_method_entry syspld_mbus_methods[] = {
	KOBJMETHOD(device_probe, syspld_mbus_probe),
	KOBJMETHOD(device_attach, syspld_mbus_attach),
	KOBJMETHOD_END,
};
static driver_t syspld_mbus_driver = {"syspld", syspld_mbus_methods, sizeof(struct syspld_mbus_softc), nullptr, 0,
    nullptr};
DRIVER_MODULE(syspld_mbus, mbus, syspld_mbus_driver, syspld_mbus_devclass, nullptr, nullptr);
