// The root bus of the board: memory from its own manager, interrupts
// registered at the machine's controller; its child is the internal bus.
#include "machine/bus.h"
#include "machine/intr.h"
#include "machine/pmap.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/param.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NEXUSDEV, "nexusdev", "Nexus device");

struct nexus_device {
	struct resource_list nx_resources;
};

static struct rman mem_rman;

static int nexus_probe(device_t dev)
{
	device_quiet(dev);
	mem_rman.rm_start = 0;
	mem_rman.rm_end = ~0u;
	mem_rman.rm_type = RMAN_ARRAY;
	mem_rman.rm_descr = "I/O memory addresses";
	if (rman_init(&mem_rman) != 0 || rman_manage_region(&mem_rman, 0, ~0u) != 0)
		panic("nexus_probe mem_rman");
	return 0;
}

static int nexus_attach(device_t dev)
{
	bus_generic_probe(dev);
	bus_generic_attach(dev);
	return 0;
}

static device_t nexus_add_child(device_t bus, int order, const char *name, int unit)
{
	auto ndev = static_cast<struct nexus_device *>(malloc(sizeof(struct nexus_device), M_NEXUSDEV, M_NOWAIT | M_ZERO));
	if (ndev == nullptr)
		return nullptr;
	resource_list_init(&ndev->nx_resources);
	device_t child = device_add_child_ordered(bus, order, name, unit);
	if (child == nullptr) {
		free(ndev, M_NEXUSDEV);
		return nullptr;
	}
	device_set_ivars(child, ndev);
	return child;
}

static int nexus_print_child(device_t bus, device_t child)
{
	int retval = bus_print_child_header(bus, child);
	retval += printf(" on motherboard\n");
	return retval;
}

static int nexus_activate_resource(device_t, device_t, int type, int, struct resource *r)
{
	if (type == SYS_RES_MEMORY) {
		uint32_t start = rman_get_start(r), off = start & PAGE_MASK;
		pmap_va_t va = pmap_mapdev(start - off, rman_get_size(r) + off);
		rman_set_virtual(r, reinterpret_cast<void *>(static_cast<uintptr_t>(va + off)));
		rman_set_bushandle(r, va + off);
	}
	return rman_activate_resource(r);
}

static struct resource *nexus_alloc_resource(device_t bus, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	if (type != SYS_RES_MEMORY)
		return nullptr;
	struct resource *r = rman_reserve_resource(&mem_rman, start, end, count, flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	rman_set_rid(r, *rid);
	rman_set_bustag(r, &_base_tag);
	rman_set_bushandle(r, rman_get_start(r));
	if ((flags & RF_ACTIVE) && nexus_activate_resource(bus, child, type, *rid, r) != 0) {
		rman_release_resource(r);
		return nullptr;
	}
	return r;
}

static int nexus_release_resource(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}

static int nexus_setup_intr(device_t, device_t child, struct resource *irq, int flags, driver_intr_t *handler,
    void *arg, void **cookiep)
{
	if (!(rman_get_flags(irq) & RF_SHAREABLE))
		flags |= INTR_EXCL;
	return arm_setup_irqhandler(device_get_nameunit(child), handler, arg, (int)rman_get_start(irq), flags, cookiep);
}

static int nexus_teardown_intr(device_t, device_t, struct resource *irq, void *cookie)
{
	return arm_remove_irqhandler((int)rman_get_start(irq), cookie);
}

static struct kobj_method_entry nexus_methods[] = {
	KOBJMETHOD(device_probe, nexus_probe),
	KOBJMETHOD(device_attach, nexus_attach),
	KOBJMETHOD(bus_print_child, nexus_print_child),
	KOBJMETHOD(bus_add_child, nexus_add_child),
	KOBJMETHOD(bus_alloc_resource, nexus_alloc_resource),
	KOBJMETHOD(bus_activate_resource, nexus_activate_resource),
	KOBJMETHOD(bus_release_resource, nexus_release_resource),
	KOBJMETHOD(bus_setup_intr, nexus_setup_intr),
	KOBJMETHOD(bus_teardown_intr, nexus_teardown_intr),
	KOBJMETHOD_END,
};

static driver_t nexus_driver = {"nexus", nexus_methods, 0, nullptr, 0, nullptr};
static devclass_t nexus_devclass;
DRIVER_MODULE(nexus, root, nexus_driver, nexus_devclass, nullptr, nullptr);
