#ifndef _TESTS_SYS_DEV_KT_PCISPACE_H_
#define _TESTS_SYS_DEV_KT_PCISPACE_H_

// A host bridge over a configuration space held in memory, for the PCI
// bus's tests and fuzz target: each function is 256 bytes and the answers
// its BARs give to all ones. A PCI bus (unit KT_PCI_UNIT) attaches below it
// on bus 0; kt_pci_teardown detaches and deletes it all again.
#include "sys/dev/pci/pcivar.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/rman.h"

inline constexpr int KT_PCI_UNIT = 64;

struct kt_pcifn {
	uint8_t bus, slot, func;
	uint8_t cfg[256];
	uint32_t probe[6];        // what each BAR reads after all ones (0: none)
};

struct kt_pcispace {
	kt_pcifn fns[32];
	int nfns;
	int maxslots;
	int route_irq;                        // what route_interrupt answers
	int msi_max;                          // most MSI messages the bridge gives at once
	int msi_allocs, msi_releases;
	struct rman mem, io;
};
inline kt_pcispace kt_space;

inline kt_pcifn *kt_pci_fn(u_int b, u_int s, u_int f)
{
	for (int i = 0; i < kt_space.nfns; i++) {
		kt_pcifn &fn = kt_space.fns[i];
		if (fn.bus == b && fn.slot == s && fn.func == f)
			return &fn;
	}
	return nullptr;
}

// An empty space: 32 slots, no route, no MSI.
inline void kt_pci_reset(void)
{
	kt_space.nfns = 0;
	kt_space.maxslots = 31;
	kt_space.route_irq = PCI_INVALID_IRQ;
	kt_space.msi_max = 0;
	kt_space.msi_allocs = kt_space.msi_releases = 0;
}

// A function with its ids, class and header type; the rest zeros.
inline kt_pcifn &kt_pci_add(uint8_t b, uint8_t s, uint8_t f, uint16_t vendor, uint16_t device, uint8_t klass,
    uint8_t subclass, uint8_t hdrtype)
{
	kt_pcifn &fn = kt_space.fns[kt_space.nfns++];
	memset(&fn, 0, sizeof fn);
	fn.bus = b;
	fn.slot = s;
	fn.func = f;
	le16enc(fn.cfg + 0, vendor);
	le16enc(fn.cfg + 2, device);
	fn.cfg[0x0a] = subclass;
	fn.cfg[0x0b] = klass;
	fn.cfg[0x0e] = hdrtype;
	return fn;
}

// A BAR of the function: its probe answer and, as its current value, the
// address it decodes.
inline void kt_pci_bar(kt_pcifn &fn, int i, uint32_t probe, uint32_t value)
{
	fn.probe[i] = probe;
	le32enc(fn.cfg + 0x10 + 4 * i, value | (probe & ((probe & 1) ? 3u : 0xfu)));
}

inline uint32_t kt_pci_read(device_t, u_int b, u_int s, u_int f, u_int reg, int width)
{
	kt_pcifn *fn = kt_pci_fn(b, s, f);
	uint32_t ones = width == 1 ? 0xff : width == 2 ? 0xffff : 0xffffffff;
	if (fn == nullptr || reg + (u_int)width > 256 || (width != 1 && width != 2 && width != 4))
		return ones;
	uint32_t v = 0;
	for (int i = 0; i < width; i++)
		v |= (uint32_t)fn->cfg[reg + (u_int)i] << (8 * i);
	return v;
}

inline void kt_pci_write(device_t, u_int b, u_int s, u_int f, u_int reg, uint32_t value, int width)
{
	kt_pcifn *fn = kt_pci_fn(b, s, f);
	if (fn == nullptr || reg + (u_int)width > 256 || (width != 1 && width != 2 && width != 4))
		return;
	if (reg >= 0x10 && reg < 0x28 && width == 4) {
		uint32_t p = fn->probe[(reg - 0x10) / 4];
		uint32_t type = p & ((p & 1) ? 3u : 0xfu);
		le32enc(fn->cfg + reg, p == 0 ? 0 : (value & (p & ~type)) | type);
		return;
	}
	for (int i = 0; i < width; i++)
		fn->cfg[reg + (u_int)i] = (uint8_t)(value >> (8 * i));
}

inline int kt_pci_maxslots(device_t) { return kt_space.maxslots; }
inline int kt_pci_route(device_t, device_t, int) { return kt_space.route_irq; }
inline int kt_pci_alloc_msi(device_t, device_t, int count, int, int *irqs)
{
	if (count > kt_space.msi_max)
		return ENXIO;
	for (int i = 0; i < count; i++)
		irqs[i] = 100 + i;
	kt_space.msi_allocs++;
	return 0;
}
inline int kt_pci_release_msi(device_t, device_t, int, int *)
{
	kt_space.msi_releases++;
	return 0;
}
inline int kt_pci_map_msi(device_t, device_t, int irq, uint64_t *addr, uint32_t *data)
{
	*addr = 0xfee00000u + (uint32_t)irq * 4;
	*data = (uint32_t)irq;
	return 0;
}
inline int kt_pci_read_ivar(device_t, device_t, int which, uintptr_t *result)
{
	if (which != 0)
		return ENOENT;
	*result = 0;
	return 0;
}

inline struct resource *kt_pci_alloc_resource(device_t, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	struct rman *rm = type == SYS_RES_MEMORY ? &kt_space.mem : type == SYS_RES_IOPORT ? &kt_space.io : nullptr;
	if (rm == nullptr)
		return nullptr;
	struct resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	rman_set_rid(r, *rid);
	if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
		rman_release_resource(r);
		return nullptr;
	}
	return r;
}
inline int kt_pci_release_resource(device_t, device_t, int, int, struct resource *r)
{
	return rman_release_resource(r);
}
inline int kt_pci_activate(device_t, device_t, int, int, struct resource *r) { return rman_activate_resource(r); }
inline int kt_pci_deactivate(device_t, device_t, int, int, struct resource *r)
{
	return rman_deactivate_resource(r);
}

inline kobj_method_entry kt_pcib_methods[] = {
	KOBJMETHOD(device_detach, bus_generic_detach),
	KOBJMETHOD(bus_read_ivar, kt_pci_read_ivar),
	KOBJMETHOD(bus_alloc_resource, kt_pci_alloc_resource),
	KOBJMETHOD(bus_release_resource, kt_pci_release_resource),
	KOBJMETHOD(bus_activate_resource, kt_pci_activate),
	KOBJMETHOD(bus_deactivate_resource, kt_pci_deactivate),
	KOBJMETHOD(pcib_maxslots, kt_pci_maxslots),
	KOBJMETHOD(pcib_read_config, kt_pci_read),
	KOBJMETHOD(pcib_write_config, kt_pci_write),
	KOBJMETHOD(pcib_route_interrupt, kt_pci_route),
	KOBJMETHOD(pcib_alloc_msi, kt_pci_alloc_msi),
	KOBJMETHOD(pcib_release_msi, kt_pci_release_msi),
	KOBJMETHOD(pcib_map_msi, kt_pci_map_msi),
	KOBJMETHOD_END,
};
inline driver_t kt_pcib_driver = {"ktpcihost", kt_pcib_methods, 0, nullptr, 0, nullptr};

inline void kt_pci_rman(struct rman *rm, const char *descr, uint32_t lo, uint32_t hi)
{
	memset(rm, 0, sizeof *rm);
	rm->rm_type = RMAN_ARRAY;
	rm->rm_descr = descr;
	rm->rm_start = lo;
	rm->rm_end = hi;
	rman_init(rm);
	rman_manage_region(rm, lo, hi);
}

// The space's bridge and its PCI bus, attached; the bus, or null.
inline device_t kt_pci_attach(device_t *bridgep)
{
	kt_pci_rman(&kt_space.mem, "kt PCI memory", 0x80000000, 0x8fffffff);
	kt_pci_rman(&kt_space.io, "kt PCI I/O", 0x1000, 0xffff);
	device_t br = device_add_child(root_bus, "pcib", -1);
	*bridgep = br;
	if (br == nullptr || device_set_driver(br, &kt_pcib_driver) != 0)
		return nullptr;
	device_t bus = device_add_child(br, "pci", KT_PCI_UNIT);
	if (bus == nullptr || device_probe_and_attach(bus) != 0)
		return nullptr;
	return bus;
}

// Everything below the bridge gone and the bridge's ranges all back; 0, or
// the first error.
inline int kt_pci_teardown(device_t bridge, device_t bus)
{
	int error = 0;
	if (bus != nullptr)
		error = device_detach(bus);
	if (error == 0 && bridge != nullptr)
		error = device_delete_child(root_bus, bridge);
	if (error == 0)
		error = rman_fini(&kt_space.mem);
	if (error == 0)
		error = rman_fini(&kt_space.io);
	return error;
}

#endif
