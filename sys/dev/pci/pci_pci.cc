// The PCI-PCI bridge: its bus numbers and address windows, a PCI bus for
// its secondary side, configuration and MSI requests passed up towards the
// root, children's ranges checked against its windows, and its children's
// pins swizzled onto its own.
#include "sys/dev/pci/pcivar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/systm.h"

// Drives a PCI-PCI bridge as a device on one PCI bus and as the parent of another. Attach copies
// the bus numbers and decoded windows from config space into the softc, then adds a "pci" child
// for the secondary bus, whose own attach can find further bridges. Later resource requests are
// judged against those cached windows, not the registers, before going up. Config, interrupt and
// MSI calls climb one bridge at a time through the parent's methods. A separate helper reads bus
// numbers for host bridges and uses no softc.
static int pcib_probe(device_t dev)
{
	if ((pci_get_class(dev) == PCIC_BRIDGE && pci_get_subclass(dev) == PCIS_BRIDGE_PCI) ||
	    (pci_get_class(dev) == PCIC_PROCESSOR && pci_get_subclass(dev) == PCIS_PROCESSOR_COPROC)) {
		device_set_desc(dev, "PCI-PCI bridge");
		// Probe results at or below zero are bids and the highest wins, so this low value lets a
		// more specific driver claim the bridge.
		return -10000;
	}
	return ENXIO;
}

static bool pcib_is_prefetch_open(struct pcib_state *sc)
{
	// A window counts as open only with a nonzero base below its limit. Base register 0xfff0 with
	// limit register 0 decodes to 0xfff00000 and 0x000fffff, which is closed. A base left at zero
	// because decoding was off at attach also reads as closed.
	return sc->pmembase != 0 && sc->pmembase < sc->pmemlimit;
}
static bool pcib_is_nonprefetch_open(struct pcib_state *sc) { return sc->membase != 0 && sc->membase < sc->memlimit; }
static bool pcib_is_io_open(struct pcib_state *sc) { return sc->iobase != 0 && sc->iobase < sc->iolimit; }

static uint32_t pcib_io_decode(device_t dev, u_int lowreg, u_int highreg)
{
	uint8_t low = (uint8_t)pci_read_config(dev, (int)lowreg, 1);
	// A low nibble of 1 marks 32-bit I/O decoding, so the high register supplies bits 16 and up.
	// Low 0xd1 with high 0x0001 gives 0x1d000; low 0xd0 gives 0xd000 and the high register is not
	// read.
	if ((low & 0x0f) == 1)
		return pci_read_config(dev, (int)highreg, 2) << 16 | (uint32_t)(low & 0xf0) << 8;
	return (uint32_t)(low & 0xf0) << 8;
}

// Fills the softc that the other methods rely on, so it must run before any child is added or any
// resource is requested. It only reads config space; the bridge's registers are left as they were
// found.
void pcib_attach_common(device_t dev)
{
	auto sc = static_cast<struct pcib_state *>(device_get_softc(dev));
	sc->dev = dev;
	sc->command = (uint16_t)pci_read_config(dev, PCIR_COMMAND, 1);
	sc->secbus = (uint8_t)pci_read_config(dev, PCIR_SECBUS_1, 1);
	sc->subbus = (uint8_t)pci_read_config(dev, PCIR_SUBBUS_1, 1);
	sc->secstat = (uint16_t)pci_read_config(dev, PCIR_SECSTAT_1, 2);
	sc->bridgectl = (uint16_t)pci_read_config(dev, PCIR_BRIDGECTL_1, 2);
	sc->seclat = (uint8_t)pci_read_config(dev, PCIR_SECLAT_1, 1);
	if (sc->command & PCIM_CMD_PORTEN) {
		sc->iobase = pcib_io_decode(dev, PCIR_IOBASEL_1, PCIR_IOBASEH_1);
		// The register holds address bits from 12 up, so the low bits are filled with ones to make
		// the limit inclusive: 0xd0 becomes 0xdfff.
		sc->iolimit = pcib_io_decode(dev, PCIR_IOLIMITL_1, PCIR_IOLIMITH_1) | 0xfff;
	}
	if (sc->command & PCIM_CMD_MEMEN) {
		// Memory windows have 1 MB granularity. Base and limit registers both holding 0xfeb0 give
		// 0xfeb00000-0xfebfffff. The mask also drops the low four register bits, which are not
		// part of the address.
		sc->membase = (pci_read_config(dev, PCIR_MEMBASE_1, 2) << 16) & ~0xfffffu;
		sc->memlimit = pci_read_config(dev, PCIR_MEMLIMIT_1, 2) << 16 | 0xfffff;
		sc->pmembase = (pci_read_config(dev, PCIR_PMBASEL_1, 2) << 16) & ~0xfffffu;
		sc->pmemlimit = pci_read_config(dev, PCIR_PMLIMITL_1, 2) << 16 | 0xfffff;
	}
	uint32_t devid = pci_get_devid(dev);
	switch (devid) {
	case 0x060513d7:
	case 0x124b8086: sc->flags |= PCIB_SUBTRACTIVE; break;
	// This chip gives a bus number in its own register at 0x41, and the bus behind it is one
	// higher. A value of 0xff keeps the numbers read above, and the test also stops the addition
	// from wrapping to 0.
	case 0x12258086: {
		uint8_t supbus = (uint8_t)pci_read_config(dev, 0x41, 1);
		if (supbus != 0xff) {
			sc->secbus = (uint8_t)(supbus + 1);
			sc->subbus = (uint8_t)(supbus + 1);
		}
		break;
	}
	}
	// The mask ignores bits 16-23 of the ID, so a whole range matches: 0x244e8086 reduces to
	// 0x24008086. Other bridges are recognised by programming interface 1.
	if ((devid & 0xff00ffff) == 0x24008086 || pci_read_config(dev, PCIR_PROGIF, 1) == 1)
		sc->flags |= PCIB_SUBTRACTIVE;
	if (bootverbose) {
		device_printf(dev, "  secondary bus     %d\n", sc->secbus);
		device_printf(dev, "  subordinate bus   %d\n", sc->subbus);
		device_printf(dev, "  I/O decode        0x%x-0x%x\n", sc->iobase, sc->iolimit);
		device_printf(dev, "  memory decode     0x%x-0x%x\n", sc->membase, sc->memlimit);
		device_printf(dev, "  prefetched decode 0x%x-0x%x\n", sc->pmembase, sc->pmemlimit);
		if (sc->flags & PCIB_SUBTRACTIVE)
			device_printf(dev, "  Subtractively decoded bridge.\n");
	}
}

static int pcib_attach(device_t dev)
{
	pcib_attach_common(dev);
	auto sc = static_cast<struct pcib_state *>(device_get_softc(dev));
	// Bus 0 cannot lie behind a bridge, so this means no number was assigned. The bridge still
	// attaches, but without a child bus.
	if (sc->secbus == 0)
		return 0;
	// A secondary bus at or below the bridge's own, or one already served,
	// would scan a bus twice and, through this bridge again, forever.
	if (sc->secbus <= pci_get_bus(dev) || devclass_get_device(devclass_find("pci"), sc->secbus) != nullptr) {
		device_printf(dev, "secondary bus %d already scanned\n", sc->secbus);
		return 0;
	}
	// The unit number is the bus number, which is what lets the devclass lookup above detect a bus
	// that is already served.
	device_t child = device_add_child(dev, "pci", sc->secbus);
	if (child == nullptr)
		return 0;
	return bus_generic_attach(dev);
}

static int pcib_read_ivar(device_t dev, device_t, int which, uintptr_t *result)
{
	auto sc = static_cast<struct pcib_state *>(device_get_softc(dev));
	if (which != 0)
		return ENOENT;
	*result = sc->secbus;
	return 0;
}

static int pcib_write_ivar(device_t dev, device_t, int which, uintptr_t value)
{
	auto sc = static_cast<struct pcib_state *>(device_get_softc(dev));
	if (which != 0)
		return ENOENT;
	// Changes only the cached number, cut to 8 bits; the bridge's register and the unit of an
	// existing child bus stay the same.
	sc->secbus = (uint8_t)value;
	return 0;
}

// Both ends are inclusive and the whole range must fit; a mere overlap is not enough.
static bool in_range(uint32_t start, uint32_t end, uint32_t lo, uint32_t hi) { return start >= lo && end <= hi; }

// Start and end may be narrowed here before the request goes up, while count is passed on
// unchanged. A null return means the bridge refused the range and nothing above was asked.
static struct resource *pcib_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	auto sc = static_cast<struct pcib_state *>(device_get_softc(dev));
	const char *name = device_get_nameunit(child);
	bool ok = false;
	switch (type) {
	case SYS_RES_IOPORT:
		if (!pcib_is_io_open(sc))
			break;
		ok = in_range(start, end, sc->iobase, sc->iolimit);
		// With this bridge control bit set, two fixed port ranges are accepted even though they
		// lie outside the window.
		if (!ok && (sc->bridgectl & 0x08) &&
		    (in_range(start, end, 0x3b0, 0x3bb) || in_range(start, end, 0x3c0, 0x3df)))
			ok = true;
		// A subtractive bridge also passes addresses outside its window, so a range elsewhere goes
		// up as it is. Only a range that extends past the window on both sides is narrowed: with a
		// window of 0xd000-0xdfff, 0-0xffffffff becomes 0xd000-0xdfff, but 0x2000-0x2fff is
		// untouched.
		if (sc->flags & PCIB_SUBTRACTIVE) {
			if (!ok && start < sc->iobase && end > sc->iolimit) {
				start = sc->iobase;
				end = sc->iolimit;
			}
			ok = true;
		} else if (!ok) {
			if (start < sc->iobase)
				start = sc->iobase;
			if (end > sc->iolimit)
				end = sc->iolimit;
			// Clamping a range that misses the window crosses its ends. For window 0xd000-0xdfff,
			// a request for 0xc000-0xcfff becomes start 0xd000, end 0xcfff, and is refused.
			ok = end > start;
		}
		if (end < start) {
			device_printf(dev, "ioport: end (%lx) < start (%lx)\n", (unsigned long)end, (unsigned long)start);
			ok = false;
		}
		if (!ok) {
			// The range printed is the one left after clamping, so it can differ from what the
			// child asked for.
			device_printf(dev, "%s requested unsupported I/O range 0x%lx-0x%lx (decoding 0x%x-0x%x)\n", name,
			    (unsigned long)start, (unsigned long)end, sc->iobase, sc->iolimit);
			return nullptr;
		}
		if (bootverbose)
			device_printf(dev, "%s requested I/O range 0x%lx-0x%lx: in range\n", name, (unsigned long)start,
			    (unsigned long)end);
		break;
	case SYS_RES_MEMORY:
		if (pcib_is_nonprefetch_open(sc))
			ok = in_range(start, end, sc->membase, sc->memlimit);
		if (!ok && pcib_is_prefetch_open(sc))
			ok = in_range(start, end, sc->pmembase, sc->pmemlimit);
		if (!ok && (sc->bridgectl & 0x08) && in_range(start, end, 0xa0000, 0xbffff))
			ok = true;
		if (sc->flags & PCIB_SUBTRACTIVE) {
			// Neither window contains the range, so a request surrounding an open one is narrowed
			// to it, the non-prefetchable window being tried first. Anything else keeps its
			// bounds.
			if (!ok) {
				if (pcib_is_nonprefetch_open(sc) && start < sc->membase && end > sc->memlimit) {
					start = sc->membase;
					end = sc->memlimit;
				} else if (pcib_is_prefetch_open(sc) && start < sc->pmembase && end > sc->pmemlimit) {
					start = sc->pmembase;
					end = sc->pmemlimit;
				}
			}
			ok = true;
		} else if (!ok) {
			ok = true;
			// The request's prefetchable flag picks the one window to clamp to; if that window is
			// closed the request fails, even when the other is open. Earlier, a range lying wholly
			// inside either window was accepted whatever the flag.
			if (flags & RF_PREFETCHABLE) {
				if (pcib_is_prefetch_open(sc)) {
					start = start > sc->pmembase ? start : sc->pmembase;
					end = end < sc->pmemlimit ? end : sc->pmemlimit;
				} else
					ok = false;
			} else {
				if (pcib_is_nonprefetch_open(sc)) {
					start = start > sc->membase ? start : sc->membase;
					end = end < sc->memlimit ? end : sc->memlimit;
				} else
					ok = false;
			}
		}
		// Catches ranges that missed the chosen window, whose ends crossed when clamped.
		if (end < start) {
			device_printf(dev, "memory: end (%lx) < start (%lx)\n", (unsigned long)end, (unsigned long)start);
			ok = false;
		}
		if (!ok) {
			if (bootverbose)
				device_printf(dev,
				    "%s requested unsupported memory range 0x%lx-0x%lx (decoding 0x%x-0x%x, 0x%x-0x%x)\n",
				    name, (unsigned long)start, (unsigned long)end, sc->membase, sc->memlimit, sc->pmembase,
				    sc->pmemlimit);
			return nullptr;
		}
		if (bootverbose)
			device_printf(dev, "%s requested memory range 0x%lx-0x%lx: good\n", name, (unsigned long)start,
			    (unsigned long)end);
		break;
	}
	// Types without a case above, such as interrupts, arrive here unchecked. The original child is
	// passed along, so the request still names the device that wants the resource.
	return bus_generic_alloc_resource(dev, child, type, rid, start, end, count, flags);
}

// The highest slot number, not a count: PCI device numbers run from 0 to 31.
static int pcib_maxslots(device_t) { return 31; }

// The bridge above: the parent of the bridge's own PCI bus.
static device_t pcib_up(device_t dev) { return device_get_parent(device_get_parent(dev)); }

// Bus, slot and function are absolute, so the access needs no translation and each bridge hands it
// on unchanged.
static uint32_t pcib_read_config(device_t dev, u_int b, u_int s, u_int f, u_int reg, int width)
{
	return PCIB_READ_CONFIG(pcib_up(dev), b, s, f, reg, width);
}

static void pcib_write_config(device_t dev, u_int b, u_int s, u_int f, u_int reg, uint32_t val, int width)
{
	PCIB_WRITE_CONFIG(pcib_up(dev), b, s, f, reg, val, width);
}

int pcib_route_interrupt(device_t pcib, device_t dev, int pin)
{
	// Pins count from 1, hence the shift down before the modulo and back up after it. Slot 5 with
	// pin 2 (INTB) gives (5 + 1) % 4 + 1 = 3, INTC on the bridge.
	int parent_intpin = (pci_get_slot(dev) + (pin - 1)) % 4 + 1;
	device_t bus = device_get_parent(pcib);
	// The bridge passes itself as the device, so that a bridge further up swizzles with this
	// bridge's slot rather than the child's.
	int intnum = PCIB_ROUTE_INTERRUPT(device_get_parent(bus), pcib, parent_intpin);
	if (intnum != PCI_INVALID_IRQ && bootverbose)
		device_printf(pcib, "slot %d INT%c is routed to irq %d\n", pci_get_slot(dev), 'A' + pin - 1, intnum);
	return intnum;
}

static int pcib_alloc_msi(device_t pcib, device_t dev, int count, int maxcount, int *irqs)
{
	auto sc = static_cast<struct pcib_state *>(device_get_softc(pcib));
	// Refusing here keeps the request from reaching any bridge above, so one flagged bridge blocks
	// MSI allocation for everything beneath it.
	if (sc->flags & PCIB_DISABLE_MSI)
		return ENXIO;
	return PCIB_ALLOC_MSI(pcib_up(pcib), dev, count, maxcount, irqs);
}

static int pcib_release_msi(device_t pcib, device_t dev, int count, int *irqs)
{
	return PCIB_RELEASE_MSI(pcib_up(pcib), dev, count, irqs);
}

static int pcib_map_msi(device_t pcib, device_t dev, int irq, uint64_t *addr, uint32_t *data)
{
	return PCIB_MAP_MSI(pcib_up(pcib), dev, irq, addr, data);
}

// The bus number behind a host bridge from its chip's own registers.
int host_pcib_get_busno(host_pcib_read_t *read_config, int bus, int slot, int func, uint8_t *busnum)
{
	// One 4-byte read returns the vendor in the low half and the device in the high half, the
	// layout of the case values. An ID not listed returns 0 with *busnum untouched.
	uint32_t id = read_config(bus, slot, func, PCIR_VENDOR, 4);
	switch (id) {
	case 0x00051166: case 0x00061166: case 0x00081166: case 0x00091166: case 0x00101166: case 0x00111166:
	case 0x00171166: case 0x01011166: case 0x02011166: case 0x010f1014: case 0x03021014:
		*busnum = (uint8_t)read_config(bus, slot, func, 0x44, 1);
		return 1;
	case 0x60100e11:
		*busnum = (uint8_t)read_config(bus, slot, func, 0xc8, 1);
		return 1;
	case 0x84c48086:
		*busnum = (uint8_t)read_config(bus, slot, func, 0x4a, 1);
		return 1;
	case 0x84cb8086:
		// The numbers for these slots are held by the device in slot 0x10 of the same bus. Slots
		// 0x13 and 0x15 add one to the value read: 2 in register 0xd1 means bus 3.
		switch (slot) {
		case 0x12: *busnum = (uint8_t)read_config(bus, 0x10, func, 0xd0, 1); break;
		case 0x13: *busnum = (uint8_t)(read_config(bus, 0x10, func, 0xd1, 1) + 1); break;
		case 0x14: *busnum = (uint8_t)read_config(bus, 0x10, func, 0xd3, 1); break;
		case 0x15: *busnum = (uint8_t)(read_config(bus, 0x10, func, 0xd4, 1) + 1); break;
		}
		return 1;
	// No register is read for this chip: the bus it was found on is the answer.
	case 0x12258086:
		*busnum = (uint8_t)bus;
		return 1;
	}
	return 0;
}

// Release and activation use the generic versions, so the windows are consulted only at
// allocation. The end marker must stay last, since it terminates the table.
static struct kobj_method_entry pcib_methods[] = {
	KOBJMETHOD(device_probe, pcib_probe),
	KOBJMETHOD(device_attach, pcib_attach),
	KOBJMETHOD(device_detach, bus_generic_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD(device_suspend, bus_generic_suspend),
	KOBJMETHOD(device_resume, bus_generic_resume),
	KOBJMETHOD(bus_print_child, bus_generic_print_child),
	KOBJMETHOD(bus_read_ivar, pcib_read_ivar),
	KOBJMETHOD(bus_write_ivar, pcib_write_ivar),
	KOBJMETHOD(bus_alloc_resource, pcib_alloc_resource),
	KOBJMETHOD(bus_release_resource, bus_generic_release_resource),
	KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
	KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
	KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
	KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
	KOBJMETHOD(pcib_maxslots, pcib_maxslots),
	KOBJMETHOD(pcib_read_config, pcib_read_config),
	KOBJMETHOD(pcib_write_config, pcib_write_config),
	KOBJMETHOD(pcib_route_interrupt, pcib_route_interrupt),
	KOBJMETHOD(pcib_alloc_msi, pcib_alloc_msi),
	KOBJMETHOD(pcib_release_msi, pcib_release_msi),
	KOBJMETHOD(pcib_map_msi, pcib_map_msi),
	KOBJMETHOD_END,
};

// The size given here is what the bus code allocates for each softc, so it must match the type the
// methods cast to.
driver_t pcib_driver = {"pcib", pcib_methods, sizeof(struct pcib_state), nullptr, 0, nullptr};
static devclass_t pcib_devclass;
// Registering under "pci" guarantees that a bridge's parent is a PCI bus, which the two-step climb
// to the bridge above depends on. Since attach adds a "pci" child, bridges can nest.
DRIVER_MODULE(pcib, pci, pcib_driver, pcib_devclass, nullptr, nullptr);
