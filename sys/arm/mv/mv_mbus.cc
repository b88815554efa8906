// The system-on-chip's internal bus: one child per on-chip device of the
// board's table, served from managers of its memory, interrupt numbers
// and GPIO pins.
#include "machine/bus.h"
#include "machine/intr.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

// Turns each powered row of a static board table into a child device and serves the children's
// memory, interrupt and GPIO requests from three resource managers. A row doubles as its child's
// instance variables and carries the resource list that printing, allocation and release consult.
// Attach prepares the managers before it adds and attaches children, because their drivers may
// allocate while attaching. An interrupt number in the GPIO range becomes a pin at allocation, and
// interrupt setup and teardown later tell pins from controller lines by the manager that owns the
// resource.
struct mbus_softc {
	bus_space_tag_t sc_bst;
	struct rman sc_mem_rman;
	struct rman sc_irq_rman;
	struct rman sc_gpio_rman;
};

// The board's on-chip devices; interrupts 64-127 are GPIO pins (n - 64).
struct obio_device obio_devices[] = {
	{"ic", 0xf1020200, 0x3c, {-1}, {-1}, 0, 0, 0, {}},
	{"timer", 0xf1020300, 0x30, {1, -1}, {-1}, 0, 0, 0, {}},
	{"rtc", 0xf1010300, 0x8, {-1}, {-1}, 0, 0, 0, {}},
	{"gpio", 0xf1010100, 0x20, {35, 36, 37, 38, 39, 40, 41, -1}, {-1}, 0, 0, 0, {}},
	{"uart", 0xf1012000, 0x20, {33, -1}, {-1}, 0, 0, 0, {}},
	{"uart", 0xf1012100, 0x20, {34, -1}, {-1}, 0, 0, 0, {}},
	{"xor", 0xf1060000, 0x1000, {5, 6, 7, 8, 42, 43, -1}, {-1}, 0x10100, 0, 0, {}},
	{"ehci", 0xf1050000, 0x1000, {48, 19, -1}, {-1}, 0x8, 0, 0, {}},
	{"mge", 0xf1072000, 0x2000, {12, 13, 14, 11, 46, -1}, {-1}, 0x1, 0, 0, {}},
	{"i2c", 0xf1011000, 0x20, {29, -1}, {-1}, 0, 0, 0, {}},
	{"cfi", 0xf1010600, 0x30, {23, -1}, {-1}, 0, 0xf8000000, 0x00800000, {}},
	{"mpfe", 0xf4000000, 0x4000000, {113, -1}, {-1}, 0, 0, 0, {}},
	{"syspld", 0xf10d0000, 0x1000, {-1}, {-1}, 0, 0, 0, {}},
	{"pcib", 0xf1040000, 0x2000, {9, -1}, {-1}, 0, 0xe8000000, 0x08000000, {}},
	{nullptr, 0, 0, {-1}, {-1}, 0, 0, 0, {}},
};

static void mbus_identify(driver_t *driver, device_t parent)
{
	(void)driver;
	// Unit 0 is the one mbus_attach_hosted looks up.
	BUS_ADD_CHILD(parent, 0, "mbus", 0);
}

static int mbus_probe(device_t dev)
{
	device_set_desc(dev, "Marvell Internal Bus (Mbus)");
	return 0;
}

// Both bounds are inclusive, so an end of 63 gives 64 numbers. Failure panics because no child
// could be served without the manager; the last argument serves only that message.
static void mbus_rman_init(struct rman *rm, const char *descr, uint32_t end, const char *what)
{
	rm->rm_type = RMAN_ARRAY;
	rm->rm_descr = descr;
	rm->rm_start = 0;
	rm->rm_end = end;
	if (rman_init(rm) != 0)
		panic("mbus_attach: failed to init %s", what);
	if (rman_manage_region(rm, 0, end) != 0)
		panic("mbus_attach: failed to set up %s", what);
}

// A row's ranges as its child's resource list: the register window (and a
// second one), its interrupts and its GPIO pins.
static void mbus_row_resources(struct obio_device *od)
{
	struct resource_list *rl = &od->od_resources;
	resource_list_init(rl);
	// Ends are inclusive: the uart at 0xf1012000 with size 0x20 ends at 0xf101201f. Size 0 means
	// no registers, and the guard keeps such a row from getting a range that ends before it
	// starts.
	if (od->od_size != 0)
		resource_list_add(rl, SYS_RES_MEMORY, 0, od->od_base, od->od_base + od->od_size - 1, od->od_size);
	// The second window is always rid 1. The pcib row's one runs from 0xe8000000 to 0xefffffff,
	// and the bridge driver reads it back as its PCI memory window.
	if (od->od_base2 != 0 && od->od_size2 != 0)
		resource_list_add(rl, SYS_RES_MEMORY, 1, od->od_base2, od->od_base2 + od->od_size2 - 1, od->od_size2);
	// The rid is the position in the row, and -1 ends the list unless the array is full. Numbers
	// from 64 up are still listed as interrupts here; mbus_alloc_resource turns them into pins.
	for (int i = 0; i < OBIO_MAX_IRQS && od->od_irqs[i] != -1; i++)
		resource_list_add(rl, SYS_RES_IRQ, i, (uint32_t)od->od_irqs[i], (uint32_t)od->od_irqs[i], 1);
	for (int i = 0; i < OBIO_MAX_GPIOS && od->od_gpios[i] != -1; i++)
		resource_list_add(rl, SYS_RES_GPIO, i, (uint32_t)od->od_gpios[i], (uint32_t)od->od_gpios[i], 1);
}

static device_t mbus_add_row(device_t dev, struct obio_device *od)
{
	// The list has to be filled before the child can be probed. Unit -1 lets the bus code number
	// the devices, so the two uart rows get separate units.
	mbus_row_resources(od);
	device_t child = device_add_child(dev, od->od_name, -1);
	if (child != nullptr)
		device_set_ivars(child, od);
	return child;
}

// The children of the rows whose units are clocked.
int mbus_add_obio_children(device_t dev, struct obio_device *table)
{
	int added = 0;
	for (struct obio_device *od = table; od->od_name != nullptr; od++) {
		// All bits of the mask must be on: xor with 0x10100 is left out if either 0x10000 or 0x100
		// is off. A mask of 0 skips the check. The walk ends at the row with a null name.
		if (od->od_pwr_mask != 0 && soc_power_ctrl_get(od->od_pwr_mask) != od->od_pwr_mask)
			continue;
		if (mbus_add_row(dev, od) != nullptr)
			added++;
	}
	return added;
}

// A device of the hosted board (a row of its own, interrupts without
// registers), added and attached once the service behind it is up.
device_t mbus_attach_hosted(struct obio_device *od)
{
	device_t mbus = devclass_get_device(devclass_find("mbus"), 0);
	if (mbus == nullptr)
		return nullptr;
	device_t child = mbus_add_row(mbus, od);
	// Only this child is probed, leaving its siblings alone. A null result can mean no bus, no
	// child or a failed attach.
	if (child == nullptr || device_probe_and_attach(child) != 0)
		return nullptr;
	return child;
}

static int mbus_attach(device_t dev)
{
	auto sc = static_cast<struct mbus_softc *>(device_get_softc(dev));
	sc->sc_bst = obio_tag;
	mbus_rman_init(&sc->sc_mem_rman, "Marvell OBIO Memory", 0xffffffff, "obio mem rman");
	mbus_rman_init(&sc->sc_irq_rman, "Marvell OBIO IRQ", 63, "obio irq rman");
	mbus_rman_init(&sc->sc_gpio_rman, "Marvell GPIO", 63, "gpio rman");
	mbus_add_obio_children(dev, obio_devices);
	// This pass lets drivers identify devices of their own; the attach pass after it probes and
	// attaches the children, rows included.
	bus_generic_probe(dev);
	bus_generic_attach(dev);
	return 0;
}

static int mbus_print_child(device_t dev, device_t child)
{
	auto od = static_cast<struct obio_device *>(device_get_ivars(child));
	// The row is needed for the resource list, so a child without one cannot be printed.
	if (od == nullptr)
		panic("Unknown device on %s", device_get_nameunit(dev));
	struct resource_list *rl = &od->od_resources;
	int rv = bus_print_child_header(dev, child);
	rv += resource_list_print_type(rl, "at mem", SYS_RES_MEMORY, "0x%08lx");
	rv += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
	rv += resource_list_print_type(rl, "gpio", SYS_RES_GPIO, "%ld");
	if (device_get_flags(child))
		rv += printf(" flags %#x", device_get_flags(child));
	rv += bus_print_child_footer(dev, child);
	return rv;
}

// Index 0, the base of the row's first window, is the only variable; other indexes give ENOENT.
static int mbus_read_ivar(device_t, device_t child, int index, uintptr_t *result)
{
	auto od = static_cast<struct obio_device *>(device_get_ivars(child));
	if (index != 0 || od == nullptr)
		return ENOENT;
	*result = od->od_base;
	return 0;
}

// The generic get_resource method in the table below also reads rows through this.
static struct resource_list *mbus_get_resource_list(device_t, device_t child)
{
	auto od = static_cast<struct obio_device *>(device_get_ivars(child));
	return od != nullptr ? &od->od_resources : nullptr;
}

static int mbus_activate_resource(device_t, device_t, int, int, struct resource *r)
{
	return rman_activate_resource(r);
}

static struct resource *mbus_alloc_resource(device_t bus, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	auto sc = static_cast<struct mbus_softc *>(device_get_softc(bus));
	struct resource_list_entry *rle = nullptr;
	// For a direct child the table decides: the caller's range and count are overwritten, and a
	// rid missing from the row fails. Requests passed up from deeper devices, such as those behind
	// the PCI bridge, keep their own range.
	if (device_get_parent(child) == bus) {
		rle = resource_list_find(mbus_get_resource_list(bus, child), type, *rid);
		if (rle == nullptr)
			return nullptr;
		start = rle->start;
		end = rle->end;
		count = rle->count;
	}
	// Interrupt 113 becomes pin 49. This must follow the list lookup, because the entry is filed
	// under the interrupt type.
	if (type == SYS_RES_IRQ && start >= 64 && start <= 127) {
		type = SYS_RES_GPIO;
		start -= 64;
		end -= 64;
	}
	struct rman *rm;
	switch (type) {
	case SYS_RES_MEMORY: rm = &sc->sc_mem_rman; break;
	case SYS_RES_IRQ: rm = &sc->sc_irq_rman; break;
	case SYS_RES_GPIO: rm = &sc->sc_gpio_rman; break;
	default: return nullptr;
	}
	// Activation is held back until the rid, tag, handle and address are set.
	struct resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	// Marks the entry busy; mbus_release_resource panics on one that is not.
	if (rle != nullptr)
		rle->res = r;
	rman_set_rid(r, *rid);
	if (type == SYS_RES_MEMORY) {
		// The registers are identity-mapped.
		rman_set_bustag(r, sc->sc_bst);
		rman_set_bushandle(r, rman_get_start(r));
		rman_set_virtual(r, reinterpret_cast<void *>(static_cast<uintptr_t>(rman_get_start(r))));
	}
	// A failed activation undoes both steps, leaving the entry free for another try.
	if ((flags & RF_ACTIVE) && bus_activate_resource(child, type, *rid, r) != 0) {
		if (rle != nullptr)
			rle->res = nullptr;
		rman_release_resource(r);
		return nullptr;
	}
	return r;
}

// The type must be the one first asked for: a pin obtained as interrupt 113 is released as an
// interrupt, since its entry is listed that way. Releasing twice panics on the cleared entry.
static int mbus_release_resource(device_t bus, device_t child, int type, int rid, struct resource *r)
{
	if (device_get_parent(child) == bus) {
		struct resource_list_entry *rle = resource_list_find(mbus_get_resource_list(bus, child), type, rid);
		if (rle == nullptr)
			panic("mbus_release_resource: can't find resource");
		if (rle->res == nullptr)
			panic("mbus_release_resource: resource entry is not busy");
		rle->res = nullptr;
	}
	return rman_release_resource(r);
}

static int mbus_setup_intr(device_t bus, device_t child, struct resource *ires, int flags, driver_intr_t *handler,
    void *arg, void **cookiep)
{
	auto sc = static_cast<struct mbus_softc *>(device_get_softc(bus));
	int irq = (int)rman_get_start(ires);
	if (ires->r_rm == &sc->sc_gpio_rman) {
		int error = mv_gpio_setup_intrhandler(device_get_nameunit(child), nullptr, handler, arg, irq, flags,
		    cookiep);
		// The source is unmasked only once its handler is in place, so no interrupt arrives
		// without one.
		if (error == 0)
			mv_gpio_intr_unmask(irq);
		return error;
	}
	// Controller lines go to this bus's parent and are unmasked here on success.
	int error = BUS_SETUP_INTR(device_get_parent(bus), child, ires, flags, handler, arg, cookiep);
	if (error == 0)
		arm_unmask_irq((uintptr_t)irq);
	return error;
}

// A pin's handler is the GPIO driver's to remove; the controller's
// numbers are the root bus's.
static int mbus_teardown_intr(device_t bus, device_t child, struct resource *ires, void *cookie)
{
	auto sc = static_cast<struct mbus_softc *>(device_get_softc(bus));
	if (ires->r_rm == &sc->sc_gpio_rman)
		return mv_gpio_teardown_intrhandler((int)rman_get_start(ires), cookie);
	return bus_generic_teardown_intr(bus, child, ires, cookie);
}

static struct kobj_method_entry mbus_methods[] = {
	KOBJMETHOD(device_identify, mbus_identify),
	KOBJMETHOD(device_probe, mbus_probe),
	KOBJMETHOD(device_attach, mbus_attach),
	KOBJMETHOD(bus_add_child, bus_generic_add_child),
	KOBJMETHOD(bus_print_child, mbus_print_child),
	KOBJMETHOD(bus_read_ivar, mbus_read_ivar),
	KOBJMETHOD(bus_get_resource_list, mbus_get_resource_list),
	KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
	KOBJMETHOD(bus_alloc_resource, mbus_alloc_resource),
	KOBJMETHOD(bus_release_resource, mbus_release_resource),
	KOBJMETHOD(bus_activate_resource, mbus_activate_resource),
	KOBJMETHOD(bus_setup_intr, mbus_setup_intr),
	KOBJMETHOD(bus_teardown_intr, mbus_teardown_intr),
	KOBJMETHOD_END,
};

static driver_t mbus_driver = {"mbus", mbus_methods, sizeof(struct mbus_softc), nullptr, 0, nullptr};
static devclass_t mbus_devclass;
// Registration under nexus is what gets mbus_identify called with nexus as the parent.
DRIVER_MODULE(mbus, nexus, mbus_driver, mbus_devclass, nullptr, nullptr);
