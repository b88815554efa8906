// The PCI Express host bridge of the internal bus: configuration cycles
// through its address and data registers, and the addresses it hands the
// devices behind it from its memory and I/O windows.
#include "machine/bus.h"
#include "sys/arm/mv/mvvar.h"
#include "sys/bus.h"
#include "sys/pcib_if.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/systm.h"

// Configuration access registers of the bridge window.
inline constexpr uint32_t PCIE_REG_CFG_ADDR = 0x18f8;
// Narrow accesses add the byte offset within the word to this register.
inline constexpr uint32_t PCIE_REG_CFG_DATA = 0x18fc;
// This pair is used when sc_pcie is 0.
inline constexpr uint32_t PCI_REG_CFG_ADDR = 0x0c78;
inline constexpr uint32_t PCI_REG_CFG_DATA = 0x0c7c;
inline constexpr uint32_t PCIE_REG_INT_ENABLE = 0x1910;
inline constexpr uint16_t MV_VENDOR = 0x11ab;
// The interrupt line of every device behind the bridge: GPIO pin 14
// through the internal bus's translation.
inline constexpr uint8_t PCIB_INTLINE = 78;

// Only rid 0, the register window, is mapped. The rid 1 window is just an address range that
// attach looks up.
static struct resource_spec pcib_mbus_win[] = {
	{SYS_RES_MEMORY, 0, (int)RF_ACTIVE},
	{-1, 0, 0},
};

// Bus 1, slot 2, function 0, register 0x3c gives 0x8001103c. The low two register bits are dropped
// because the address selects a whole word; callers apply them to the data register instead.
static uint32_t cfg_addr(u_int bus, u_int slot, u_int func, u_int reg)
{
	return 0x80000000u | (bus & 0xff) << 16 | (slot & 0x1f) << 11 | (func & 0x7) << 8 | (reg & 0xfc);
}

uint32_t pcib_mbus_hw_cfgread(struct pcib_mbus_softc *sc, u_int bus, u_int slot, u_int func, u_int reg, int width)
{
	uint32_t a = sc->sc_pcie ? PCIE_REG_CFG_ADDR : PCI_REG_CFG_ADDR;
	uint32_t d = sc->sc_pcie ? PCIE_REG_CFG_DATA : PCI_REG_CFG_DATA;
	uint32_t v;
	// Address and data are two separate accesses to shared registers. Without the lock, another
	// access could change the address in between and this one would reach the wrong device.
	mtx_lock_spin(&sc->sc_mtx);
	bus_space_write_4(sc->sc_bst, sc->sc_bsh, a, cfg_addr(bus, slot, func, reg));
	switch (width) {
	// For the byte at 0x0e the address selects word 0x0c and the read goes to data + 2. Two-byte
	// reads use only bit 1, so an odd register is rounded down.
	case 1: v = bus_space_read_1(sc->sc_bst, sc->sc_bsh, d + (reg & 3)); break;
	case 2: v = bus_space_read_2(sc->sc_bst, sc->sc_bsh, d + (reg & 2)); break;
	case 4: v = bus_space_read_4(sc->sc_bst, sc->sc_bsh, d); break;
	// An unsupported width reads as all ones, like an absent device.
	default: v = 0xffffffff; break;
	}
	mtx_unlock_spin(&sc->sc_mtx);
	return v;
}

void pcib_mbus_hw_cfgwrite(struct pcib_mbus_softc *sc, u_int bus, u_int slot, u_int func, u_int reg, uint32_t data,
    int width)
{
	uint32_t a = sc->sc_pcie ? PCIE_REG_CFG_ADDR : PCI_REG_CFG_ADDR;
	uint32_t d = sc->sc_pcie ? PCIE_REG_CFG_DATA : PCI_REG_CFG_DATA;
	mtx_lock_spin(&sc->sc_mtx);
	bus_space_write_4(sc->sc_bst, sc->sc_bsh, a, cfg_addr(bus, slot, func, reg));
	// Bytes are placed as in pcib_mbus_hw_cfgread. Any other width sets the address but writes no
	// data.
	switch (width) {
	case 1: bus_space_write_1(sc->sc_bst, sc->sc_bsh, d + (reg & 3), (uint8_t)data); break;
	case 2: bus_space_write_2(sc->sc_bst, sc->sc_bsh, d + (reg & 2), (uint16_t)data); break;
	case 4: bus_space_write_4(sc->sc_bst, sc->sc_bsh, d, data); break;
	}
	mtx_unlock_spin(&sc->sc_mtx);
}

// This is the highest slot number, not a count: pcib_mbus_init loops up to and including it, so
// PCI Express covers slots 0 and 1.
static int pcib_mbus_maxslots(device_t dev)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	return sc->sc_pcie ? 1 : 31;
}

// The bridge's own function answers nothing.
static uint32_t pcib_mbus_read_config(device_t dev, u_int bus, u_int slot, u_int func, u_int reg, int width)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	// Matches all functions of the slot. All ones make pcib_mbus_init skip it as absent; probe and
	// attach reach the bridge itself through the pcib_mbus_hw_ functions, which have no such
	// filter.
	if ((int)bus == sc->sc_busnr && (int)slot == sc->sc_devnr)
		return 0xffffffff;
	return pcib_mbus_hw_cfgread(sc, bus, slot, func, reg, width);
}

static void pcib_mbus_write_config(device_t dev, u_int bus, u_int slot, u_int func, u_int reg, uint32_t value,
    int width)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	// Dropped silently, so a bus scan cannot move the bridge's own BARs.
	if ((int)bus == sc->sc_busnr && (int)slot == sc->sc_devnr)
		return;
	pcib_mbus_hw_cfgwrite(sc, bus, slot, func, reg, value, width);
}

static int pcib_mbus_map(device_t dev, struct pcib_mbus_softc *sc)
{
	if (bus_alloc_resources(dev, pcib_mbus_win, sc->sc_res) != 0) {
		device_printf(dev, "Could not map memory\n");
		return ENXIO;
	}
	// The tag and handle are valid only while the window is held, so configuration access needs
	// this mapping first.
	sc->sc_bst = rman_get_bustag(sc->sc_res[0]);
	sc->sc_bsh = rman_get_bushandle(sc->sc_res[0]);
	return 0;
}

// Besides bidding for the device, this leaves the bus number, slot, kind and mutex in the softc,
// and attach relies on them.
static int pcib_mbus_probe(device_t dev)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	sc->sc_dev = dev;
	if (pcib_mbus_map(dev, sc) != 0)
		return ENXIO;
	// Probe may run more than once on the same softc, and the mutex must not be initialized twice.
	// It has to exist before the first configuration read below.
	if (!mtx_initialized(&sc->sc_mtx))
		mtx_init(&sc->sc_mtx, "pcicfg", nullptr, MTX_SPIN);
	sc->sc_busnr = 0;
	sc->sc_devnr = 0;
	sc->sc_pcie = 1;
	uint32_t vendor = pcib_mbus_hw_cfgread(sc, 0, 0, 0, PCIR_VENDOR, 2);
	// The bridge is looked for on bus 0, then on bus 1; sc_busnr keeps the one where the Marvell
	// vendor id answered.
	if (vendor != MV_VENDOR) {
		sc->sc_busnr = 1;
		vendor = pcib_mbus_hw_cfgread(sc, 1, 0, 0, PCIR_VENDOR, 2);
	}
	if (vendor != MV_VENDOR) {
		bus_release_resources(dev, pcib_mbus_win, sc->sc_res);
		return ENOENT;
	}
	u_int bus = (u_int)sc->sc_busnr;
	uint32_t id = pcib_mbus_hw_cfgread(sc, bus, 0, 0, PCIR_DEVICE, 2);
	const char *chip;
	switch (id) {
	case 0x5281: chip = "88F5281"; break;
	case 0x5182: chip = "88F5182"; break;
	case 0x6281: chip = "88F6281"; break;
	case 0x7810: chip = "MV78100"; break;
	default:
		device_printf(dev, "unknown Marvell PCI bridge: %x\n", id);
		bus_release_resources(dev, pcib_mbus_win, sc->sc_res);
		return ENOENT;
	}
	const char *kind = "PCI";
	// The capability list is walked to its end; a looping list stops at
	// the 48 entries configuration space can hold.
	u_int ptr = pcib_mbus_hw_cfgread(sc, bus, 0, 0, PCIR_CAP_PTR, 1);
	// 0 ends the list, and 0xff is what a byte read of nothing returns. Each entry holds its id at
	// ptr and the next pointer at ptr + 1. If both kinds appear, the later one names the bridge.
	for (int n = 0; ptr != 0 && ptr != 0xff && n < 48; n++) {
		uint32_t cap = pcib_mbus_hw_cfgread(sc, bus, 0, 0, ptr, 1);
		if (cap == PCIY_PCIX)
			kind = "PCI-X";
		else if (cap == PCIY_EXPRESS)
			kind = "PCI-Express";
		ptr = pcib_mbus_hw_cfgread(sc, bus, 0, 0, ptr + 1, 1);
	}
	char desc[128];
	snprintf(desc, sizeof desc, "Marvell %s %s host controller", chip, kind);
	// The copying call is needed because desc lives on this stack frame.
	device_set_desc_copy(dev, desc);
	// Attach maps the window again, so probe must not keep it.
	bus_release_resources(dev, pcib_mbus_win, sc->sc_res);
	// A negative result is a bid, which lets a driver with a higher value win.
	return -20;
}

// A window's next address for a BAR of this mask; ENOMEM when it does not
// fit.
static int pcib_mbus_place(uint32_t *next, uint32_t base, uint32_t size, uint32_t mask, uint32_t *addr)
{
	// With mask 0xfffff000 the size is 0x1000; a next of 0xe8000100 rounds up to 0xe8001000, and
	// the following BAR starts looking at 0xe8002000.
	uint32_t bar_size = ~mask + 1;
	uint64_t a = ((uint64_t)*next + ~mask) & mask;
	// The sum is 64-bit, so a BAR ending exactly at 4 GB does not wrap to 0 and pass the test. On
	// failure the cursor and the address stay unchanged.
	if (a + bar_size > (uint64_t)base + size) {
		printf("PCI IO/Memory space exhausted\n");
		return ENOMEM;
	}
	*addr = (uint32_t)a;
	*next = (uint32_t)(a + bar_size);
	return 0;
}

// Walks one bus, assigning BARs and interrupt lines, and calls itself for buses behind bridges.
// The window mapping and the allocation cursors must be set up first. The cursors live in the
// softc, so a nested bus continues where this one stopped.
int pcib_mbus_init(device_t dev, int bus, int maxslot)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	u_int b = (u_int)bus;
	for (int slot = 0; slot <= maxslot; slot++) {
		// Other functions are tried only after function 0 reports a multifunction device.
		int maxfunc = 0;
		for (int func = 0; func <= maxfunc; func++) {
			u_int s = (u_int)slot, f = (u_int)func;
			uint32_t hdrtype = PCIB_READ_CONFIG(dev, b, s, f, PCIR_HDRTYPE, 1);
			// An absent function reads 0xff, which masks to 0x7f and is skipped; header layouts 0
			// to 2 go on.
			if ((hdrtype & 0x7f) > 2)
				continue;
			if (func == 0 && (hdrtype & PCIM_HDRTYPE_MFDEV))
				maxfunc = 7;
			// Decoding is off while the BARs hold sizing patterns, or the device could answer at
			// stray addresses.
			uint32_t cmd = PCIB_READ_CONFIG(dev, b, s, f, PCIR_COMMAND, 1);
			PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_COMMAND, cmd & ~(uint32_t)(PCIM_CMD_MEMEN | PCIM_CMD_PORTEN), 1);

			// Only header type 0 has six BARs; in a bridge header some of these offsets are bus
			// and window registers.
			if ((hdrtype & 0x7f) == 0) {
				uint32_t vendor = PCIB_READ_CONFIG(dev, b, s, f, PCIR_VENDOR, 2);
				uint32_t devid = PCIB_READ_CONFIG(dev, b, s, f, PCIR_DEVICE, 2);
				for (int i = 0; i < 6; i++) {
					u_int reg = PCIR_BAR0 + 4 * (u_int)i;
					// Address bits the device does not implement read back as 0, which reveals the
					// size: 0xffff000c is a 64-bit prefetchable memory BAR with mask 0xffff0000,
					// hence 0x10000 bytes.
					PCIB_WRITE_CONFIG(dev, b, s, f, reg, 0xffffffff, 4);
					uint32_t v = PCIB_READ_CONFIG(dev, b, s, f, reg, 4);
					// An unimplemented BAR reads 0.
					if (v == 0)
						continue;
					bool io = (v & PCIM_BAR_IO_SPACE) != 0;
					// A 64-bit BAR takes two registers, so the paths below that handle one advance
					// i past its upper half.
					bool is64 = !io && (v & 0x6) == PCIM_BAR_MEM_64;
					// The bridge itself, seen from its bus: its first BAR stays unassigned.
					if (i == 0 && func == 0 && vendor == MV_VENDOR && devid == 0xddb6) {
						// Clears the all-ones pattern that sizing left behind.
						PCIB_WRITE_CONFIG(dev, b, s, f, reg, 0, 4);
						if (is64) {
							PCIB_WRITE_CONFIG(dev, b, s, f, reg + 4, 0, 4);
							i++;
						}
						continue;
					}
					uint32_t mask = io ? v & ~3u : v & ~0xfu;
					// A BAR with 16 I/O address bits reads zeros above them: 0xffe1 gives mask
					// 0xffe0. Filling the top makes it 0xffffffe0 and the size 0x20; otherwise the
					// size would fail the power-of-two test.
					if (io && (mask & 0xffff0000) == 0)
						mask |= 0xffff0000;
					uint32_t bar_size = ~mask + 1;
					// Rounding by mask works only for a power of two; a size of 0 comes from a
					// mask with no address bits.
					if (bar_size == 0 || (bar_size & (bar_size - 1)) != 0) {
						if (is64)
							i++;
						continue;
					}
					uint32_t addr;
					int error = io ? pcib_mbus_place(&sc->sc_io_alloc, sc->sc_io_base, sc->sc_io_size, mask, &addr)
					               : pcib_mbus_place(&sc->sc_mem_alloc, sc->sc_mem_base, sc->sc_mem_size, mask,
					                     &addr);
					if (error != 0)
						return error;
					if (bootverbose)
						printf("PCI %u:%u:%u: reg %x: size=%08x: addr=%08x\n", b, s, f, reg, bar_size, addr);
					PCIB_WRITE_CONFIG(dev, b, s, f, reg, addr, 4);
					if (is64) {
						// The windows lie below 4 GB, so the upper half is zero.
						PCIB_WRITE_CONFIG(dev, b, s, f, reg + 4, 0, 4);
						i++;
					}
				}
			}
			uint32_t pin = PCIB_READ_CONFIG(dev, b, s, f, PCIR_INTPIN, 1);
			// Pin 0 means the function uses no interrupt, and 255 marks the line as not connected.
			PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_INTLINE, pin != 0 ? PCIB_INTLINE : 255, 1);
			// Decoding and bus mastering are turned on only now that the BARs hold their final
			// addresses.
			cmd = PCIB_READ_CONFIG(dev, b, s, f, PCIR_COMMAND, 1);
			PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_COMMAND,
			    cmd | PCIM_CMD_MEMEN | PCIM_CMD_PORTEN | PCIM_CMD_BUSMASTEREN, 1);

			// A bridge behind: the whole windows, no prefetchable one, then
			// its secondary bus.
			if (PCIB_READ_CONFIG(dev, b, s, f, PCIR_CLASS, 1) == 6 &&
			    PCIB_READ_CONFIG(dev, b, s, f, PCIR_SUBCLASS, 1) == 4) {
				// Bridge limits are inclusive. A memory window from 0xe8000000 to 0xefffffff is
				// written as 0xe800 and 0xefff, the upper 16 bits of each end.
				uint32_t io_end = sc->sc_io_base + sc->sc_io_size - 1;
				uint32_t mem_end = sc->sc_mem_base + sc->sc_mem_size - 1;
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_IOBASEL_1, sc->sc_io_base >> 8, 1);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_IOBASEH_1, sc->sc_io_base >> 16, 2);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_IOLIMITL_1, io_end >> 8, 1);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_IOLIMITH_1, io_end >> 16, 2);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_MEMBASE_1, sc->sc_mem_base >> 16, 2);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_MEMLIMIT_1, mem_end >> 16, 2);
				// A base above the limit closes the prefetchable window.
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_PMBASEL_1, 0x10, 2);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_PMLIMITL_1, 0xf, 2);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_PMBASEH_1, 0, 4);
				PCIB_WRITE_CONFIG(dev, b, s, f, PCIR_PMLIMITH_1, 0, 4);
				// The secondary bus number is only read here, never assigned, so it must already
				// be set in the bridge.
				uint32_t sec = PCIB_READ_CONFIG(dev, b, s, f, PCIR_SECBUS_1, 1);
				// Only a bus beyond this one: one that names itself or an
				// earlier bus would walk forever.
				if (sec > b && sec < 256)
					(void)pcib_mbus_init(dev, (int)sec, 31);
			}
		}
	}
	// Nested walks reach this too and write the same value.
	if (sc->sc_pcie && sc->sc_res[0] != nullptr)
		bus_space_write_4(sc->sc_bst, sc->sc_bsh, PCIE_REG_INT_ENABLE, 0x0f000000);
	return 0;
}

static void pcib_mbus_rman_init(struct rman *rm, const char *descr, uint32_t base, uint32_t size)
{
	rm->rm_type = RMAN_ARRAY;
	rm->rm_descr = descr;
	rm->rm_start = base;
	rm->rm_end = base + size - 1;
	rman_init(rm);
	// An empty window gets no region, so reservations from it fail. With base and size both 0 the
	// computed end wraps to 0xffffffff, and adding that range would offer the whole address space.
	if (size != 0)
		rman_manage_region(rm, base, base + size - 1);
}

static int pcib_mbus_attach(device_t dev)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	int error = pcib_mbus_map(dev, sc);
	if (error != 0)
		return error;
	u_int bus = (u_int)sc->sc_busnr, slot = (u_int)sc->sc_devnr;
	// Clears the bridge's own first four BARs. The direct write is needed because
	// pcib_mbus_write_config ignores this slot.
	for (u_int i = 0; i < 4; i++)
		pcib_mbus_hw_cfgwrite(sc, bus, slot, 0, PCIR_BAR0 + 4 * i, 0, 4);
	uint32_t cmd = pcib_mbus_hw_cfgread(sc, bus, slot, 0, PCIR_COMMAND, 2);
	pcib_mbus_hw_cfgwrite(sc, bus, slot, 0, PCIR_COMMAND,
	    cmd | PCIM_CMD_PORTEN | PCIM_CMD_MEMEN | PCIM_CMD_BUSMASTEREN | PCIM_CMD_SERRESPEN, 2);
	// Zero sizes stand if no memory window is found, which leaves that window empty.
	sc->sc_mem_base = sc->sc_mem_size = sc->sc_io_base = sc->sc_io_size = 0;
	bus_get_resource(dev, SYS_RES_MEMORY, 1, &sc->sc_mem_base, &sc->sc_mem_size);
	// The board's table has no I/O window for the bridge: it decodes the
	// one the chip reserves for PCI Express I/O.
	if (bus_get_resource(dev, SYS_RES_IOPORT, 1, &sc->sc_io_base, &sc->sc_io_size) != 0) {
		sc->sc_io_base = MV_PCIE_IO_BASE;
		sc->sc_io_size = MV_PCIE_IO_SIZE;
	}
	// The cursors place BARs during the walk; the managers later serve drivers that claim those
	// addresses.
	sc->sc_mem_alloc = sc->sc_mem_base;
	sc->sc_io_alloc = sc->sc_io_base;
	pcib_mbus_rman_init(&sc->sc_mem_rman, "PCI Memory window", sc->sc_mem_base, sc->sc_mem_size);
	pcib_mbus_rman_init(&sc->sc_io_rman, "PCI I/O window", sc->sc_io_base, sc->sc_io_size);
	error = pcib_mbus_init(dev, sc->sc_busnr, PCIB_MAXSLOTS(dev));
	// The walk fails when a window is full. The managers and the mapping are undone, and no child
	// has been added yet.
	if (error != 0) {
		rman_fini(&sc->sc_mem_rman);
		rman_fini(&sc->sc_io_rman);
		bus_release_resources(dev, pcib_mbus_win, sc->sc_res);
		return error;
	}
	// Added after the walk, so the PCI bus finds its devices with addresses and interrupt lines
	// already set.
	device_add_child(dev, "pci", -1);
	return bus_generic_attach(dev);
}

static int pcib_mbus_read_ivar(device_t dev, device_t, int which, uintptr_t *result)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	if (which != 0)
		return ENOENT;
	*result = (uintptr_t)sc->sc_busnr;
	return 0;
}

// Changing the number also changes which bus the configuration methods treat as holding the bridge
// itself.
static int pcib_mbus_write_ivar(device_t dev, device_t, int which, uintptr_t value)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	if (which != 0)
		return ENOENT;
	sc->sc_busnr = (int)value;
	return 0;
}

static struct resource *pcib_mbus_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	auto sc = static_cast<struct pcib_mbus_softc *>(device_get_softc(dev));
	struct rman *rm;
	switch (type) {
	case SYS_RES_MEMORY: rm = &sc->sc_mem_rman; break;
	case SYS_RES_IOPORT: rm = &sc->sc_io_rman; break;
	default: return bus_generic_alloc_resource(dev, child, type, rid, start, end, count, flags);
	}
	struct resource *r = rman_reserve_resource(rm, start, end, count, flags & ~RF_ACTIVE, child);
	if (r == nullptr)
		return nullptr;
	rman_set_rid(r, *rid);
	// Tag and handle are set before activation; the handle is simply the start address.
	rman_set_bustag(r, obio_tag);
	rman_set_bushandle(r, rman_get_start(r));
	if ((flags & RF_ACTIVE) && rman_activate_resource(r) != 0) {
		rman_release_resource(r);
		return nullptr;
	}
	return r;
}

static int pcib_mbus_release_resource(device_t dev, device_t child, int type, int rid, struct resource *r)
{
	// The same split as in allocation: only memory and I/O ports came from this bridge's managers.
	if (type != SYS_RES_MEMORY && type != SYS_RES_IOPORT)
		return bus_generic_release_resource(dev, child, type, rid, r);
	return rman_release_resource(r);
}

// The generic activation and interrupt methods pass requests to the internal bus, whose interrupt
// setup recognizes a translated pin by its manager.
static struct kobj_method_entry pcib_mbus_methods[] = {
	KOBJMETHOD(device_probe, pcib_mbus_probe),
	KOBJMETHOD(device_attach, pcib_mbus_attach),
	KOBJMETHOD(bus_read_ivar, pcib_mbus_read_ivar),
	KOBJMETHOD(bus_write_ivar, pcib_mbus_write_ivar),
	KOBJMETHOD(bus_alloc_resource, pcib_mbus_alloc_resource),
	KOBJMETHOD(bus_release_resource, pcib_mbus_release_resource),
	KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
	KOBJMETHOD(bus_setup_intr, bus_generic_setup_intr),
	KOBJMETHOD(bus_teardown_intr, bus_generic_teardown_intr),
	KOBJMETHOD(pcib_maxslots, pcib_mbus_maxslots),
	KOBJMETHOD(pcib_read_config, pcib_mbus_read_config),
	KOBJMETHOD(pcib_write_config, pcib_mbus_write_config),
	KOBJMETHOD(pcib_route_interrupt, pcib_route_interrupt),
	KOBJMETHOD_END,
};

driver_t pcib_mbus_driver = {"pcib", pcib_mbus_methods, sizeof(struct pcib_mbus_softc), nullptr, 0, nullptr};
static devclass_t pcib_mbus_devclass;
// The driver name matches the "pcib" row of the internal bus's table, which is how that child
// finds this driver.
DRIVER_MODULE(pcib, mbus, pcib_mbus_driver, pcib_mbus_devclass, nullptr, nullptr);
