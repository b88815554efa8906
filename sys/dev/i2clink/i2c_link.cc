// The board's I2C devices of the system logic and the PoE manager, reached
// straight through the machine by their bus address, and the bus their
// drivers attach to: one child per device kind of the board.
#include "host/hostif.h"
#include "sys/bus.h"
#include "sys/dev/i2clink/i2c_link.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/platform_hooks.h"
#include "sys/systm.h"

// The logical ids these drivers use and their bus addresses (the same on
// every board that has them).
static const struct {
	uint32_t id;
	uint32_t addr;
} i2c_link_devices[] = {{16, 0x31}, {8, 0x2c}};

static int i2c_link_host_access(int op, uint32_t logical_id, uint8_t *buf, uint32_t len)
{
	if (buf == nullptr && len != 0)
		return EINVAL;
	for (const auto &d : i2c_link_devices) {
		if (d.id != logical_id)
			continue;
		int r = op == I2C_LINK_READ ? hostif_i2c_read(d.addr, buf, len) : hostif_i2c_write(d.addr, buf, len);
		return r == 0 ? 0 : EIO;
	}
	return ENXIO;
}

int (*i2c_link_access)(int, uint32_t, uint8_t *, uint32_t) = i2c_link_host_access;

// The device kinds of the board's bus: the system logic on the zt1100
// boards, the PoE manager on both families.
static int i2c_link_kinds(uintptr_t *kinds)
{
	uint32_t t = qzv_re_type;
	int n = 0;
	if ((t >= 67 && t <= 70) || t == 121 || t == 122 || t == 123)
		kinds[n++] = I2C_KIND_SYSPLD;
	if ((t >= 67 && t <= 70) || (t >= 115 && t <= 123))
		kinds[n++] = I2C_KIND_POE;
	return n;
}

static void i2c_link_identify(driver_t *, device_t parent)
{
	uintptr_t kinds[2];
	if (i2c_link_kinds(kinds) > 0)
		BUS_ADD_CHILD(parent, 10, "i2clink", 0);   // after the internal bus
}

static int i2c_link_probe(device_t dev)
{
	device_set_desc(dev, "Board I2C devices");
	return 0;
}

static int i2c_link_attach(device_t dev)
{
	uintptr_t kinds[2];
	int n = i2c_link_kinds(kinds);
	for (int i = 0; i < n; i++) {
		device_t child = device_add_child(dev, nullptr, -1);
		if (child != nullptr)
			device_set_ivars(child, reinterpret_cast<void *>(kinds[i]));
	}
	return bus_generic_attach(dev);
}

static int i2c_link_read_ivar(device_t, device_t child, int index, uintptr_t *result)
{
	if (index != 0)
		return ENOENT;
	*result = reinterpret_cast<uintptr_t>(device_get_ivars(child));
	return 0;
}

static struct kobj_method_entry i2c_link_methods[] = {
	KOBJMETHOD(device_identify, i2c_link_identify),
	KOBJMETHOD(device_probe, i2c_link_probe),
	KOBJMETHOD(device_attach, i2c_link_attach),
	KOBJMETHOD(bus_add_child, bus_generic_add_child),
	KOBJMETHOD(bus_read_ivar, i2c_link_read_ivar),
	KOBJMETHOD_END,
};
static driver_t i2c_link_driver = {"i2clink", i2c_link_methods, 0, nullptr, 0, nullptr};
static devclass_t i2c_link_devclass;
DRIVER_MODULE(i2clink, nexus, i2c_link_driver, i2c_link_devclass, nullptr, nullptr);
