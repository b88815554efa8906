// The PCI bus: scans its bus number below a bridge, keeps a record of each
// function's header, adds the functions as children, sizes and reserves
// their BARs, routes their legacy interrupts and serves their
// configuration registers, MSI, power states and saved headers.
// Configuration space is outside input: whatever a function answers, the
// walk over its capabilities ends and nothing is read past its 256 bytes.
#include "sys/dev/pci/pcivar.h"
#include "sys/sys/abi/bus.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/linker.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

struct devlist pci_devq = STAILQ_HEAD_INITIALIZER(pci_devq);
uint32_t pci_numdevs;
uint32_t pci_generation;
char *pci_vendordata;
size_t pci_vendordata_size;

// The PCI interface's descriptors.
KOBJ_DEFINE_ERROR_METHOD(pci_read_config);
KOBJ_DEFINE_ERROR_METHOD(pci_write_config);
KOBJ_DEFINE_ERROR_METHOD(pci_get_powerstate);
KOBJ_DEFINE_ERROR_METHOD(pci_set_powerstate);
KOBJ_DEFINE_ERROR_METHOD(pci_enable_busmaster);
KOBJ_DEFINE_ERROR_METHOD(pci_disable_busmaster);
KOBJ_DEFINE_ERROR_METHOD(pci_enable_io);
KOBJ_DEFINE_ERROR_METHOD(pci_disable_io);
KOBJ_DEFINE_ERROR_METHOD(pci_assign_interrupt);
KOBJ_DEFINE_ERROR_METHOD(pci_find_extcap);
KOBJ_DEFINE_ERROR_METHOD(pci_alloc_msi);
KOBJ_DEFINE_ERROR_METHOD(pci_alloc_msix);
KOBJ_DEFINE_ERROR_METHOD(pci_release_msi);
static int null_msi_count(device_t, device_t) { return 0; }
KOBJ_DEFINE_METHOD(pci_msi_count, null_msi_count);
KOBJ_DEFINE_METHOD(pci_msix_count, null_msi_count);

// Tunables.
static int pci_enable_io_modes = 1;
static int pci_do_power_nodriver = 0;
static int pci_do_power_resume = 1;
static int pci_do_msi = 1;
SYSCTL_NODE(_hw, OID_AUTO, pci, CTLFLAG_RD, nullptr, "PCI bus tuning parameters");
TUNABLE_INT("hw.pci.enable_io_modes", &pci_enable_io_modes);
SYSCTL_INT(_hw_pci, OID_AUTO, enable_io_modes, CTLFLAG_RW, &pci_enable_io_modes, 1,
    "Enable I/O and memory bits in the config register.  Some BIOSes do not\n"
    "enable these bits correctly.  We'd like to do this all the time, but there\n"
    "are some peripherals that this causes problems with.");
TUNABLE_INT("hw.pci.do_power_nodriver", &pci_do_power_nodriver);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_nodriver, CTLFLAG_RW, &pci_do_power_nodriver, 0,
    "Place a function into D3 state when no driver attaches to it.  0 means\n"
    "disable.  1 means conservatively place devices into D3 state.  2 means\n"
    "agressively place devices into D3 state.  3 means put absolutely everything\n"
    "in D3 state.");
TUNABLE_INT("hw.pci.do_power_resume", &pci_do_power_resume);
SYSCTL_INT(_hw_pci, OID_AUTO, do_power_resume, CTLFLAG_RW, &pci_do_power_resume, 1,
    "Transition from D3 -> D0 on resume.");
TUNABLE_INT("hw.pci.enable_msi", &pci_do_msi);
SYSCTL_INT(_hw_pci, OID_AUTO, enable_msi, CTLFLAG_RW, &pci_do_msi, 1, "Enable support for MSI interrupts");

struct pci_quirk {
	uint32_t devid;
	int type;
	int arg1;
};
inline constexpr int PCI_QUIRK_MAP_REG = 1;
static const struct pci_quirk pci_quirks[] = {
	{0x71138086, PCI_QUIRK_MAP_REG, 0x90},
	{0x719b8086, PCI_QUIRK_MAP_REG, 0x90},
	{0x02001166, PCI_QUIRK_MAP_REG, 0x90},
	{0, 0, 0},
};

// BAR value rules.
static uint32_t pci_mapbase(uint32_t v) { return (v & 1) ? v & ~3u : v & ~0xfu; }
inline constexpr int PCI_MAPMEM = 1, PCI_MAPMEMP = 2, PCI_MAPPORT = 4;
static int pci_maptype(uint32_t v)
{
	static const uint8_t maptype[16] = {1, 4, 1, 0, 1, 4, 0, 0, 3, 4, 3, 0, 3, 4, 0, 0};
	return maptype[v & 0xf];
}
static int pci_mapsize(uint32_t testval)
{
	uint32_t b = pci_mapbase(testval);
	return b == 0 ? 0 : __builtin_ctz(b);
}
static int pci_maprange(uint32_t v)
{
	switch (v & 7) {
	case 0: case 1: case 5: return 32;
	case 2: return 20;
	case 4: return 64;
	}
	return 0;
}

static struct pci_devrec *dinfo_of(device_t child) { return static_cast<struct pci_devrec *>(device_get_ivars(child)); }

// The bridge above a bus and its configuration cycles for a child.
#define REG(n, w) PCIB_READ_CONFIG(pcib, b, s, f, (n), (w))
#define WREG(n, v, w) PCIB_WRITE_CONFIG(pcib, b, s, f, (n), (v), (w))

// The power-management and MSI capabilities; a list that loops or runs
// past the space ends the walk.
static void pci_read_extcap(device_t pcib, struct pci_cfgrec *cfg)
{
	u_int b = cfg->bus, s = cfg->slot, f = cfg->func;
	u_int ptrreg;
	switch (cfg->hdrtype & 0x7f) {
	case 0: case 1: ptrreg = PCIR_CAP_PTR; break;
	case 2: ptrreg = PCIR_CAP_PTR_2; break;
	default: return;
	}
	u_int ptr = REG(ptrreg, 1);
	for (int n = 0; ptr != 0; n++) {
		if (ptr > 0xfc || n >= PCI_CAP_WALK_MAX) {
			printf("illegal PCI extended capability offset %d\n", (int)ptr);
			return;
		}
		u_int nextptr = REG(ptr + 1, 1);
		switch (REG(ptr, 1)) {
		case PCIY_PMG:
			if (cfg->pm_cap == 0 && ptr + 8 <= 0x100) {
				cfg->pm_cap = (uint16_t)REG(ptr + 2, 2);
				cfg->pm_csr_reg = (uint8_t)(ptr + 4);
				cfg->pm_bse_reg = (uint8_t)(ptr + 6);
				if ((int)nextptr - (int)ptr > 7)
					cfg->pm_data_reg = (uint8_t)(ptr + 7);
			}
			break;
		case PCIY_MSI: {
			uint16_t ctl = (uint16_t)REG(ptr + 2, 2);
			// A capability cut off by the end of the space is not used.
			if (ptr + ((ctl & PCIM_MSICTRL_64BIT) ? 14 : 10) > 0x100)
				break;
			cfg->msi_cap_offset = (uint8_t)ptr;
			cfg->msi_control = ctl;
			cfg->msi_messages = (uint8_t)(1 << ((ctl & PCIM_MSICTRL_MMC_MASK) >> 1));
			break;
		}
		}
		ptr = nextptr;
	}
}

struct pci_devrec *pci_read_device(device_t pcib, int bi, int si, int fi, size_t size)
{
	u_int b = (u_int)bi, s = (u_int)si, f = (u_int)fi;
	if (REG(PCIR_VENDOR, 4) == 0xffffffff)
		return nullptr;
	if (bootverbose)
		printf("%s: %x.%x.%x, found device %x %x\n", device_get_nameunit(pcib), b, s, f, REG(PCIR_VENDOR, 2),
		    REG(PCIR_DEVICE, 2));
	if (size < sizeof(struct pci_devrec))
		size = sizeof(struct pci_devrec);
	auto dinfo = static_cast<struct pci_devrec *>(malloc(size, M_DEVBUF, M_WAITOK | M_ZERO));
	struct pci_cfgrec *cfg = &dinfo->cfg;
	cfg->bus = (uint8_t)b;
	cfg->slot = (uint8_t)s;
	cfg->func = (uint8_t)f;
	cfg->vendor = (uint16_t)REG(PCIR_VENDOR, 2);
	cfg->device = (uint16_t)REG(PCIR_DEVICE, 2);
	cfg->cmdreg = (uint16_t)REG(PCIR_COMMAND, 2);
	cfg->statreg = (uint16_t)REG(PCIR_STATUS, 2);
	cfg->baseclass = (uint8_t)REG(PCIR_CLASS, 1);
	cfg->subclass = (uint8_t)REG(PCIR_SUBCLASS, 1);
	cfg->progif = (uint8_t)REG(PCIR_PROGIF, 1);
	cfg->revid = (uint8_t)REG(PCIR_REVID, 1);
	cfg->hdrtype = (uint8_t)REG(PCIR_HDRTYPE, 1);
	cfg->cachelnsz = (uint8_t)REG(PCIR_CACHELNSZ, 1);
	cfg->lattimer = (uint8_t)REG(PCIR_LATTIMER, 1);
	cfg->intpin = (uint8_t)REG(PCIR_INTPIN, 1);
	cfg->intline = (uint8_t)REG(PCIR_INTLINE, 1);
	cfg->mingnt = (uint8_t)REG(PCIR_MINGNT, 1);
	cfg->maxlat = (uint8_t)REG(PCIR_MAXLAT, 1);
	cfg->mfdev = (uint8_t)(cfg->hdrtype >> 7);
	cfg->hdrtype &= 0x7f;
	if (cfg->hdrtype == 0 && cfg->baseclass == PCIC_BRIDGE && cfg->subclass == PCIS_BRIDGE_PCI)
		cfg->hdrtype = 1;
	switch (cfg->hdrtype) {
	case 0:
		cfg->subvendor = (uint16_t)REG(PCIR_SUBVEND_0, 2);
		cfg->subdevice = (uint16_t)REG(PCIR_SUBDEV_0, 2);
		cfg->nummaps = PCIR_MAXMAPS_0;
		break;
	case 1:
		cfg->subvendor = (uint16_t)REG(PCIR_SUBVEND_1, 2);
		cfg->subdevice = (uint16_t)REG(PCIR_SUBDEV_1, 2);
		cfg->nummaps = PCIR_MAXMAPS_1;
		break;
	case 2:
		cfg->subvendor = (uint16_t)REG(PCIR_SUBVEND_2, 2);
		cfg->subdevice = (uint16_t)REG(PCIR_SUBDEV_2, 2);
		cfg->nummaps = PCIR_MAXMAPS_2;
		break;
	}
	if (cfg->statreg & PCIM_STATUS_CAPPRESENT)
		pci_read_extcap(pcib, cfg);
	STAILQ_INSERT_TAIL(&pci_devq, dinfo, pci_links);
	struct pci_conf_entry *c = &dinfo->conf;
	c->pc_sel.pc_bus = cfg->bus;
	c->pc_sel.pc_dev = cfg->slot;
	c->pc_sel.pc_func = cfg->func;
	c->pc_hdr = cfg->hdrtype;
	c->pc_subvendor = cfg->subvendor;
	c->pc_subdevice = cfg->subdevice;
	c->pc_vendor = cfg->vendor;
	c->pc_device = cfg->device;
	c->pc_class = cfg->baseclass;
	c->pc_subclass = cfg->subclass;
	c->pc_progif = cfg->progif;
	c->pc_revid = cfg->revid;
	pci_numdevs++;
	pci_generation++;
	return dinfo;
}
#undef REG
#undef WREG

int pci_freecfg(struct pci_devrec *dinfo)
{
	STAILQ_REMOVE(&pci_devq, dinfo, pci_devrec, pci_links);
	free(dinfo, M_DEVBUF);
	pci_generation++;
	pci_numdevs--;
	return 0;
}

static void pci_print_verbose(struct pci_devrec *dinfo)
{
	if (!bootverbose)
		return;
	struct pci_cfgrec *cfg = &dinfo->cfg;
	printf("found->\tvendor=0x%04x, dev=0x%04x, revid=0x%02x\n", cfg->vendor, cfg->device, cfg->revid);
	printf("\tbus=%d, slot=%d, func=%d\n", cfg->bus, cfg->slot, cfg->func);
	printf("\tclass=%02x-%02x-%02x, hdrtype=0x%02x, mfdev=%d\n", cfg->baseclass, cfg->subclass, cfg->progif,
	    cfg->hdrtype, cfg->mfdev);
	printf("\tcmdreg=0x%04x, statreg=0x%04x, cachelnsz=%d (dwords)\n", cfg->cmdreg, cfg->statreg, cfg->cachelnsz);
	printf("\tlattimer=0x%02x (%d ns), mingnt=0x%02x (%d ns), maxlat=0x%02x (%d ns)\n", cfg->lattimer,
	    cfg->lattimer * 30, cfg->mingnt, cfg->mingnt * 250, cfg->maxlat, cfg->maxlat * 250);
	if (cfg->intpin > 0)
		printf("\tintpin=%c, irq=%d\n", cfg->intpin + 'a' - 1, cfg->intline);
	if (cfg->pm_cap) {
		uint16_t status = (uint16_t)pci_read_config(cfg->dev, cfg->pm_csr_reg, 2);
		printf("\tpowerspec %d  supports D0%s%s D3  current D%d\n", cfg->pm_cap & 7,
		    (cfg->pm_cap & PCIM_PCAP_D1SUPP) ? " D1" : "", (cfg->pm_cap & PCIM_PCAP_D2SUPP) ? " D2" : "",
		    status & 3);
	}
	if (cfg->msi_cap_offset) {
		int n = cfg->msi_messages;
		printf("\tMSI supports %d message%s%s%s\n", n, n == 1 ? "" : "s",
		    (cfg->msi_control & PCIM_MSICTRL_64BIT) ? ", 64 bit" : "",
		    (cfg->msi_control & PCIM_MSICTRL_VECTOR) ? ", vector masks" : "");
	}
}

// Mapping one BAR: its size from the all-ones answer, its range reserved
// from the bridge and written back. Returns the registers it takes.
static int pci_add_map(device_t pcib, device_t bus, device_t dev, int b, int s, int f, int reg,
    struct resource_list *rl, int force, int prefetch)
{
	uint32_t map = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
	PCIB_WRITE_CONFIG(pcib, b, s, f, reg, 0xffffffff, 4);
	uint32_t testval = PCIB_READ_CONFIG(pcib, b, s, f, reg, 4);
	PCIB_WRITE_CONFIG(pcib, b, s, f, reg, map, 4);
	if (bootverbose)
		printf("%s at %02x.%02x.%02x reg %x, map %x, type %x\n", "pci_add_map", b, s, f, reg, map,
		    pci_maptype(map));
	int type;
	if (pci_maptype(map) & PCI_MAPMEM)
		type = SYS_RES_MEMORY;
	else if (pci_maptype(map) & PCI_MAPPORT)
		type = SYS_RES_IOPORT;
	else {
		printf("Error at %02x.%02x.%02x reg %x, wrong bar type.  map %x, type %x\n", b, s, f, reg, map,
		    pci_maptype(map));
		type = SYS_RES_IOPORT;
	}
	int ln2size = pci_mapsize(testval);
	int ln2range = pci_maprange(testval);
	int barlen = ln2range == 64 ? 2 : 1;
	if ((testval & 3) == 3)
		return barlen;
	if (type == SYS_RES_MEMORY && ln2size < 4)
		return barlen;
	if (type == SYS_RES_IOPORT && ln2size < 2)
		return barlen;
	uint64_t base = pci_mapbase(map);
	if (ln2range == 64) {
		// The upper word lives in the next register, which must still be
		// one of the BARs.
		if (reg + 4 > 0x24)
			return barlen;
		base |= (uint64_t)PCIB_READ_CONFIG(pcib, b, s, f, reg + 4, 4) << 32;
	}
	uint16_t cmd = (uint16_t)PCIB_READ_CONFIG(pcib, b, s, f, PCIR_COMMAND, 2);
	if (bootverbose) {
		printf("\tmap[%02x]: type %x, range %2d, base %08x, size %2d", reg, pci_maptype(map), ln2range,
		    (uint32_t)base, ln2size);
		if (type == SYS_RES_IOPORT && !(cmd & PCIM_CMD_PORTEN))
			printf(", port disabled\n");
		else if (type == SYS_RES_MEMORY && !(cmd & PCIM_CMD_MEMEN))
			printf(", memory disabled\n");
		else
			printf(", enabled\n");
	}
	if (!force && (base == 0 || pci_mapbase(map) == pci_mapbase(testval)))
		return barlen;
	uint16_t need = type == SYS_RES_IOPORT ? PCIM_CMD_PORTEN : PCIM_CMD_MEMEN;
	if (pci_enable_io_modes) {
		if (!(cmd & need)) {
			cmd |= need;
			PCIB_WRITE_CONFIG(pcib, b, s, f, PCIR_COMMAND, cmd, 2);
		}
	} else if (!(cmd & need))
		return barlen;
	uint32_t count = 1u << ln2size;
	uint32_t start, end;
	if (base != 0 && ((uint32_t)base != pci_mapbase(testval) || (base >> 32) != 0)) {
		start = (uint32_t)base;
		end = (uint32_t)base + count - 1;
	} else {
		start = 0;
		end = 0xffffffff;
	}
	resource_list_add(rl, type, reg, start, end, count);
	int rid = reg;
	struct resource *res = resource_list_alloc(rl, bus, dev, type, &rid, start, end, count,
	    prefetch ? RF_PREFETCHABLE : 0);
	if (res != nullptr)
		PCIB_WRITE_CONFIG(pcib, b, s, f, reg, rman_get_start(res), 4);
	return barlen;
}

// A legacy ATA controller's fixed ranges where a channel is in
// compatibility mode.
static void pci_ata_maps(device_t pcib, device_t bus, device_t dev, int b, int s, int f, struct resource_list *rl,
    int force, uint32_t prefetchmask)
{
	uint8_t progif = (uint8_t)PCIB_READ_CONFIG(pcib, b, s, f, PCIR_PROGIF, 1);
	auto fixed = [&](int rid, uint32_t start, uint32_t count) {
		resource_list_add(rl, SYS_RES_IOPORT, rid, start, start + count - 1, count);
		int r = rid;
		(void)resource_list_alloc(rl, bus, dev, SYS_RES_IOPORT, &r, start, start + count - 1, count, 0);
	};
	if (progif & 0x01) {
		pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0, rl, force, prefetchmask & 1);
		pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0 + 4, rl, force, prefetchmask & 2);
	} else {
		fixed(PCIR_BAR0, 0x1f0, 8);
		fixed(PCIR_BAR0 + 4, 0x3f6, 1);
	}
	if (progif & 0x04) {
		pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0 + 8, rl, force, prefetchmask & 4);
		pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0 + 12, rl, force, prefetchmask & 8);
	} else {
		fixed(PCIR_BAR0 + 8, 0x170, 8);
		fixed(PCIR_BAR0 + 12, 0x376, 1);
	}
	pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0 + 16, rl, force, prefetchmask & 16);
	pci_add_map(pcib, bus, dev, b, s, f, PCIR_BAR0 + 20, rl, force, prefetchmask & 32);
}

static void pci_assign_interrupt(device_t bus, device_t dev, int force_route)
{
	struct pci_devrec *dinfo = dinfo_of(dev);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (cfg->intpin == 0)
		return;
	int irq = PCI_INVALID_IRQ;
	char tunable_name[64];
	snprintf(tunable_name, sizeof tunable_name, "hw.pci%d.%d.INT%c.irq", cfg->bus, cfg->slot,
	    cfg->intpin + 'A' - 1);
	if (TUNABLE_INT_FETCH(tunable_name, &irq) && (irq >= 255 || irq <= 0))
		irq = PCI_INVALID_IRQ;
	if (irq == PCI_INVALID_IRQ && (force_route || cfg->intline == PCI_INVALID_IRQ)) {
		int r = PCI_ASSIGN_INTERRUPT(bus, dev);
		if (r != PCI_INVALID_IRQ)
			irq = r;
	}
	if (irq == PCI_INVALID_IRQ)
		irq = cfg->intline;
	if (irq == PCI_INVALID_IRQ)
		return;
	if (irq != cfg->intline) {
		cfg->intline = (uint8_t)irq;
		pci_write_config(dev, PCIR_INTLINE, (uint32_t)irq, 1);
	}
	resource_list_add(&dinfo->resources, SYS_RES_IRQ, 0, (uint32_t)irq, (uint32_t)irq, 1);
}

void pci_add_resources(device_t bus, device_t dev, int force, uint32_t prefetchmask)
{
	device_t pcib = device_get_parent(bus);
	struct pci_devrec *dinfo = dinfo_of(dev);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	struct resource_list *rl = &dinfo->resources;
	int b = cfg->bus, s = cfg->slot, f = cfg->func;
	if (cfg->baseclass == PCIC_STORAGE && cfg->subclass == PCIS_STORAGE_IDE &&
	    (cfg->progif & PCIP_STORAGE_IDE_MASTERDEV) && cfg->hdrtype == 0)
		pci_ata_maps(pcib, bus, dev, b, s, f, rl, force, prefetchmask);
	else
		for (int i = 0; i < cfg->nummaps;)
			i += pci_add_map(pcib, bus, dev, b, s, f, (int)PCIR_BAR0 + 4 * i, rl, force,
			    prefetchmask & (1u << i));
	uint32_t devid = (uint32_t)cfg->device << 16 | cfg->vendor;
	for (const struct pci_quirk *q = pci_quirks; q->devid != 0; q++)
		if (q->devid == devid && q->type == PCI_QUIRK_MAP_REG)
			pci_add_map(pcib, bus, dev, b, s, f, q->arg1, rl, force, 0);
	if (cfg->intpin > 0 && cfg->intline != PCI_INVALID_IRQ)
		pci_assign_interrupt(bus, dev, 1);
}

void pci_add_child(device_t bus, struct pci_devrec *dinfo)
{
	dinfo->cfg.dev = device_add_child(bus, nullptr, -1);
	if (dinfo->cfg.dev == nullptr)
		return;
	device_set_ivars(dinfo->cfg.dev, dinfo);
	resource_list_init(&dinfo->resources);
	pci_cfg_save(dinfo->cfg.dev, dinfo, 0);
	pci_cfg_restore(dinfo->cfg.dev, dinfo);
	pci_print_verbose(dinfo);
	pci_add_resources(bus, dinfo->cfg.dev, 0, 0);
}

static void pci_add_children(device_t dev, int busno, size_t dinfo_size)
{
	device_t pcib = device_get_parent(dev);
	int maxslots = PCIB_MAXSLOTS(pcib);
	for (int s = 0; s <= maxslots; s++) {
		DELAY(1);
		uint32_t hdrtype = PCIB_READ_CONFIG(pcib, (u_int)busno, (u_int)s, 0, PCIR_HDRTYPE, 1);
		if ((hdrtype & 0x7f) > 2)
			continue;
		int pcifunchigh = (hdrtype & PCIM_HDRTYPE_MFDEV) ? 7 : 0;
		for (int f = 0; f <= pcifunchigh; f++) {
			struct pci_devrec *dinfo = pci_read_device(pcib, busno, s, f, dinfo_size);
			if (dinfo != nullptr)
				pci_add_child(dev, dinfo);
		}
	}
}

static int pci_probe(device_t dev)
{
	device_set_desc(dev, "PCI bus");
	return -1000;
}

static int pci_attach(device_t dev)
{
	if (dev == nullptr) {
		printf("%s %d: null busdev\n", __func__, __LINE__);
		return -1;
	}
	int busno = pcib_get_bus(dev);
	if (bootverbose)
		device_printf(dev, "attaching bus=0x%x\n", busno);
	pci_add_children(dev, busno, sizeof(struct pci_devrec));
	return bus_generic_attach(dev);
}

static int pci_detach(device_t dev)
{
	if (dev == nullptr) {
		printf("%s %d: null busdev\n", __func__, __LINE__);
		return -1;
	}
	if (bootverbose)
		device_printf(dev, "detaching bus=0x%x\n", pcib_get_bus(dev));
	int error = bus_generic_detach(dev);
	if (error != 0) {
		printf("%s: Failed in bus_generic_detach. dev=%s, ret=%d\n", __func__, device_get_nameunit(dev), error);
		return error;
	}
	error = pci_delete_children(dev);
	if (error != 0)
		printf("%s: Failed in pci_delete_children. dev=%s\n", __func__, device_get_nameunit(dev));
	return error;
}

// Suspend and resume.
static int pci_child_list(device_t dev, device_t **list, int *n) { return device_get_children(dev, list, n); }

static int pci_suspend(device_t dev)
{
	device_t *devlist;
	int numdevs;
	if (pci_child_list(dev, &devlist, &numdevs) != 0)
		return ENOMEM;
	for (int i = 0; i < numdevs; i++)
		pci_cfg_save(devlist[i], dinfo_of(devlist[i]), 0);
	int error = bus_generic_suspend(dev);
	if (error == 0 && pci_do_power_resume && devclass_get_device(devclass_find("acpi"), 0) != nullptr)
		for (int i = 0; i < numdevs; i++) {
			device_t child = devlist[i];
			if (device_is_attached(child) && dinfo_of(child)->cfg.hdrtype == 0)
				pci_set_powerstate(child, PCI_POWERSTATE_D3);
		}
	free(devlist, M_TEMP);
	return error;
}

static int pci_resume(device_t dev)
{
	device_t *devlist;
	int numdevs;
	if (pci_child_list(dev, &devlist, &numdevs) != 0)
		return ENOMEM;
	if (pci_do_power_resume && devclass_get_device(devclass_find("acpi"), 0) != nullptr)
		for (int i = 0; i < numdevs; i++) {
			device_t child = devlist[i];
			if (device_is_attached(child) && dinfo_of(child)->cfg.hdrtype == 0)
				pci_set_powerstate(child, PCI_POWERSTATE_D0);
		}
	for (int i = 0; i < numdevs; i++)
		pci_cfg_restore(devlist[i], dinfo_of(devlist[i]));
	free(devlist, M_TEMP);
	return bus_generic_resume(dev);
}

static int pci_print_child(device_t dev, device_t child)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	struct resource_list *rl = &dinfo->resources;
	int retval = bus_print_child_header(dev, child);
	retval += resource_list_print_type(rl, "port", SYS_RES_IOPORT, "%#lx");
	retval += resource_list_print_type(rl, "mem", SYS_RES_MEMORY, "%#lx");
	retval += resource_list_print_type(rl, "irq", SYS_RES_IRQ, "%ld");
	if (device_get_flags(child))
		retval += printf(" flags %#x", device_get_flags(child));
	retval += printf(" at device %d.%d", pci_get_slot(child), pci_get_function(child));
	retval += bus_print_child_footer(dev, child);
	return retval;
}

// The class table: the last matching row wins.
static const struct {
	int klass, subclass;
	const char *desc;
} pci_nomatch_tab[] = {
	{0x00, -1, "old"}, {0x00, 0, "non-VGA display device"}, {0x00, 1, "VGA-compatible display device"},
	{0x01, -1, "mass storage"}, {0x01, 0, "SCSI"}, {0x01, 1, "ATA"}, {0x01, 2, "floppy disk"}, {0x01, 3, "IPI"},
	{0x01, 4, "RAID"},
	{0x02, -1, "network"}, {0x02, 0, "ethernet"}, {0x02, 1, "token ring"}, {0x02, 2, "fddi"}, {0x02, 3, "ATM"},
	{0x02, 4, "ISDN"},
	{0x03, -1, "display"}, {0x03, 0, "VGA"}, {0x03, 1, "XGA"}, {0x03, 2, "3D"},
	{0x04, -1, "multimedia"}, {0x04, 0, "video"}, {0x04, 1, "audio"}, {0x04, 2, "telephony"},
	{0x05, -1, "memory"}, {0x05, 0, "RAM"}, {0x05, 1, "flash"},
	{0x06, -1, "bridge"}, {0x06, 0, "HOST-PCI"}, {0x06, 1, "PCI-ISA"}, {0x06, 2, "PCI-EISA"}, {0x06, 3, "PCI-MCA"},
	{0x06, 4, "PCI-PCI"}, {0x06, 5, "PCI-PCMCIA"}, {0x06, 6, "PCI-NuBus"}, {0x06, 7, "PCI-CardBus"},
	{0x06, 8, "PCI-RACEway"},
	{0x07, -1, "simple comms"}, {0x07, 0, "UART"}, {0x07, 1, "parallel port"}, {0x07, 2, "multiport serial"},
	{0x07, 3, "generic modem"},
	{0x08, -1, "base peripheral"}, {0x08, 0, "interrupt controller"}, {0x08, 1, "DMA controller"},
	{0x08, 2, "timer"}, {0x08, 3, "realtime clock"}, {0x08, 4, "PCI hot-plug controller"},
	{0x09, -1, "input device"}, {0x09, 0, "keyboard"}, {0x09, 1, "digitizer"}, {0x09, 2, "mouse"},
	{0x09, 3, "scanner"}, {0x09, 4, "gameport"},
	{0x0a, -1, "docking station"},
	{0x0b, -1, "processor"},
	{0x0c, -1, "serial bus"}, {0x0c, 0, "FireWire"}, {0x0c, 1, "AccessBus"}, {0x0c, 2, "SSA"}, {0x0c, 3, "USB"},
	{0x0c, 4, "Fibre Channel"}, {0x0c, 5, "SMBus"},
	{0x0d, -1, "wireless controller"}, {0x0d, 0, "iRDA"}, {0x0d, 1, "IR"}, {0x0d, 0x10, "RF"},
	{0x0e, -1, "intelligent I/O controller"}, {0x0e, 0, "I2O"},
	{0x0f, -1, "satellite communication"}, {0x0f, 1, "sat TV"}, {0x0f, 2, "sat audio"}, {0x0f, 3, "sat voice"},
	{0x0f, 4, "sat data"},
	{0x10, -1, "encrypt/decrypt"}, {0x10, 0, "network/computer crypto"}, {0x10, 0x10, "entertainment crypto"},
	{0x11, -1, "dasp"}, {0x11, 0, "DPIO module"},
};
static_assert(sizeof(pci_nomatch_tab) / sizeof(pci_nomatch_tab[0]) == 78);

const char *pci_describe_class(uint8_t klass, uint8_t subclass, const char **subdesc)
{
	const char *cp = nullptr, *scp = nullptr;
	for (const auto &row : pci_nomatch_tab)
		if (row.klass == klass) {
			if (row.subclass == -1)
				cp = row.desc;
			else if (row.subclass == subclass)
				scp = row.desc;
		}
	*subdesc = scp;
	return cp;
}

// One line of the vendor database: an id, a tab and a name cut to 80
// characters. *ptr moves past the line; the end of the data counts as a
// newline. Returns 0 at the end.
static int pci_describe_parse_line(char **ptr, int *vendor, int *device, char **desc)
{
	char *cp = *ptr;
	char *end = pci_vendordata + pci_vendordata_size;
	*device = -1;
	*vendor = -1;
	**desc = '\0';
	for (;;) {
		if (cp >= end)
			return 0;
		char *line = cp;
		while (cp < end && *cp != '\n')
			cp++;
		char *eol = cp;
		if (cp < end)
			cp++;
		*ptr = cp;
		bool dev = false;
		char *p = line;
		if (p < eol && *p == '\t') {
			dev = true;
			p++;
		}
		uint32_t id = 0;
		int digits = 0;
		while (p < eol && digits < 8) {
			char c = *p;
			int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
			    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
			if (d < 0)
				break;
			id = id << 4 | (uint32_t)d;
			digits++;
			p++;
		}
		if (digits == 0 || p >= eol || *p != '\t')
			continue;
		p++;
		size_t n = 0;
		while (p < eol && n < 80)
			(*desc)[n++] = *p++;
		if (n == 0)
			continue;
		(*desc)[n] = '\0';
		if (dev)
			*device = (int)id;
		else
			*vendor = (int)id;
		return 1;
	}
}

static char *pci_describe_device(device_t dev)
{
	if (pci_vendordata == nullptr)
		return nullptr;
	char *vp = static_cast<char *>(malloc(81, M_DEVBUF, M_NOWAIT));
	char *dp = static_cast<char *>(malloc(81, M_DEVBUF, M_NOWAIT));
	char *desc = nullptr;
	if (vp == nullptr || dp == nullptr)
		goto out;
	{
		char *line = pci_vendordata;
		int vendor, device;
		for (;;) {
			if (pci_describe_parse_line(&line, &vendor, &device, &vp) == 0)
				goto out;
			if (vendor == pci_get_vendor(dev))
				break;
		}
		bool found = false;
		for (;;) {
			if (pci_describe_parse_line(&line, &vendor, &device, &dp) == 0)
				break;
			if (vendor != -1)
				break;
			if (device == pci_get_device(dev)) {
				found = true;
				break;
			}
		}
		if (!found)
			snprintf(dp, 81, "0x%x", pci_get_device(dev));
		size_t n = strlen(vp) + strlen(dp) + 3;
		desc = static_cast<char *>(malloc(n, M_DEVBUF, M_NOWAIT));
		if (desc != nullptr)
			snprintf(desc, n, "%s, %s", vp, dp);
	}
out:
	free(vp, M_DEVBUF);
	free(dp, M_DEVBUF);
	return desc;
}

static int pci_probe_nomatch(device_t dev, device_t child)
{
	char *desc = pci_describe_device(child);
	device_printf(dev, "<");
	if (desc != nullptr) {
		printf("%s", desc);
		free(desc, M_DEVBUF);
	} else {
		const char *scp;
		const char *cp = pci_describe_class(pci_get_class(child), pci_get_subclass(child), &scp);
		printf("%s%s%s", cp != nullptr ? cp : "unknown", cp != nullptr && scp != nullptr ? ", " : "",
		    cp != nullptr && scp != nullptr ? scp : "");
	}
	printf(">");
	if (!device_status_print_disabled || bootverbose)
		printf(" at device %d.%d (no driver attached)\n", pci_get_slot(child), pci_get_function(child));
	if (pci_do_power_nodriver)
		pci_cfg_save(child, dinfo_of(child), 1);
	return 0;
}

static int pci_driver_added(device_t dev, driver_t *driver)
{
	if (bootverbose)
		device_printf(dev, "driver added\n");
	DEVICE_IDENTIFY(driver, dev);
	device_t *devlist;
	int numdevs;
	if (device_get_children(dev, &devlist, &numdevs) != 0)
		return 0;
	for (int i = 0; i < numdevs; i++) {
		device_t child = devlist[i];
		if (device_get_state(child) != DS_NOTPRESENT)
			continue;
		struct pci_devrec *dinfo = dinfo_of(child);
		pci_print_verbose(dinfo);
		if (bootverbose)
			printf("pci%d:%d:%d: reprobing on driver added\n", dinfo->cfg.bus, dinfo->cfg.slot, dinfo->cfg.func);
		pci_cfg_restore(child, dinfo);
		if (device_probe_and_attach(child) != 0)
			pci_cfg_save(child, dinfo, 1);
	}
	free(devlist, M_TEMP);
	return 0;
}

static int pci_read_ivar(device_t, device_t child, int which, uintptr_t *result)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	switch (which) {
	case PCI_IVAR_SUBVENDOR: *result = cfg->subvendor; break;
	case PCI_IVAR_SUBDEVICE: *result = cfg->subdevice; break;
	case PCI_IVAR_VENDOR: *result = cfg->vendor; break;
	case PCI_IVAR_DEVICE: *result = cfg->device; break;
	case PCI_IVAR_DEVID: *result = (uint32_t)cfg->device << 16 | cfg->vendor; break;
	case PCI_IVAR_CLASS: *result = cfg->baseclass; break;
	case PCI_IVAR_SUBCLASS: *result = cfg->subclass; break;
	case PCI_IVAR_PROGIF: *result = cfg->progif; break;
	case PCI_IVAR_REVID: *result = cfg->revid; break;
	case PCI_IVAR_INTPIN: *result = cfg->intpin; break;
	case PCI_IVAR_IRQ: *result = cfg->intline; break;
	case PCI_IVAR_BUS: *result = cfg->bus; break;
	case PCI_IVAR_SLOT: *result = cfg->slot; break;
	case PCI_IVAR_FUNCTION: *result = cfg->func; break;
	case PCI_IVAR_ETHADDR: *result = 0; return EINVAL;
	case PCI_IVAR_CMDREG: *result = cfg->cmdreg; break;
	case PCI_IVAR_CACHELNSZ: *result = cfg->cachelnsz; break;
	case PCI_IVAR_MINGNT: *result = cfg->mingnt; break;
	case PCI_IVAR_MAXLAT: *result = cfg->maxlat; break;
	case PCI_IVAR_LATTIMER: *result = cfg->lattimer; break;
	default: return ENOENT;
	}
	return 0;
}

static int pci_write_ivar(device_t, device_t child, int which, uintptr_t value)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	switch (which) {
	case PCI_IVAR_INTPIN: cfg->intpin = (uint8_t)value; return 0;
	case PCI_IVAR_FUNCTION: cfg->func = (uint8_t)value; return 0;
	case PCI_IVAR_SUBVENDOR: case PCI_IVAR_SUBDEVICE: case PCI_IVAR_VENDOR: case PCI_IVAR_DEVICE:
	case PCI_IVAR_DEVID: case PCI_IVAR_CLASS: case PCI_IVAR_SUBCLASS: case PCI_IVAR_PROGIF: case PCI_IVAR_REVID:
	case PCI_IVAR_IRQ: case PCI_IVAR_BUS: case PCI_IVAR_SLOT: case PCI_IVAR_ETHADDR:
		return EINVAL;
	}
	return ENOENT;
}

static uint32_t pci_read_config_method(device_t dev, device_t child, int reg, int width)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	return PCIB_READ_CONFIG(device_get_parent(dev), cfg->bus, cfg->slot, cfg->func, (u_int)reg, width);
}

static void pci_write_config_method(device_t dev, device_t child, int reg, uint32_t val, int width)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	PCIB_WRITE_CONFIG(device_get_parent(dev), cfg->bus, cfg->slot, cfg->func, (u_int)reg, val, width);
}

static int pci_child_pnpinfo_str_method(device_t, device_t child, char *buf, size_t len)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	snprintf(buf, len, "vendor=0x%04x device=0x%04x subvendor=0x%04x subdevice=0x%04x class=0x%02x%02x%02x",
	    cfg->vendor, cfg->device, cfg->subvendor, cfg->subdevice, cfg->baseclass, cfg->subclass, cfg->progif);
	return 0;
}

static int pci_child_location_str_method(device_t, device_t child, char *buf, size_t len)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	snprintf(buf, len, "slot=%d function=%d", pci_get_slot(child), cfg->func);
	return 0;
}

static struct resource_list *pci_get_resource_list(device_t, device_t child)
{
	return &dinfo_of(child)->resources;
}

// Decoding and bus mastering.
static int pci_set_command_bit(device_t dev, device_t child, uint16_t bit)
{
	uint16_t command = (uint16_t)PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2);
	PCI_WRITE_CONFIG(dev, child, PCIR_COMMAND, command | bit, 2);
	return 0;
}
static int pci_clear_command_bit(device_t dev, device_t child, uint16_t bit)
{
	uint16_t command = (uint16_t)PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2);
	PCI_WRITE_CONFIG(dev, child, PCIR_COMMAND, command & ~bit, 2);
	return 0;
}
static int pci_enable_busmaster_method(device_t dev, device_t child)
{
	return pci_set_command_bit(dev, child, PCIM_CMD_BUSMASTEREN);
}
static int pci_disable_busmaster_method(device_t dev, device_t child)
{
	return pci_clear_command_bit(dev, child, PCIM_CMD_BUSMASTEREN);
}
static int pci_io_bit(int space, uint16_t *bit, const char **name)
{
	switch (space) {
	case SYS_RES_IOPORT: *bit = PCIM_CMD_PORTEN; *name = "port"; return 0;
	case SYS_RES_MEMORY: *bit = PCIM_CMD_MEMEN; *name = "memory"; return 0;
	}
	return EINVAL;
}
static int pci_enable_io_method(device_t dev, device_t child, int space)
{
	uint16_t bit;
	const char *error;
	if (pci_io_bit(space, &bit, &error) != 0)
		return EINVAL;
	pci_set_command_bit(dev, child, bit);
	if (PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2) & bit)
		return 0;
	device_printf(child, "failed to enable %s mapping!\n", error);
	return ENXIO;
}
static int pci_disable_io_method(device_t dev, device_t child, int space)
{
	uint16_t bit;
	const char *error;
	if (pci_io_bit(space, &bit, &error) != 0)
		return EINVAL;
	pci_clear_command_bit(dev, child, bit);
	if (PCI_READ_CONFIG(dev, child, PCIR_COMMAND, 2) & bit) {
		device_printf(child, "failed to disable %s mapping!\n", error);
		return ENXIO;
	}
	return 0;
}

static int pci_assign_interrupt_method(device_t dev, device_t child)
{
	return PCIB_ROUTE_INTERRUPT(device_get_parent(dev), child, dinfo_of(child)->cfg.intpin);
}

static int pci_find_extcap_method(device_t dev, device_t child, int capability, int *capreg)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	uint16_t status = (uint16_t)pci_read_config(child, PCIR_STATUS, 2);
	if (!(status & PCIM_STATUS_CAPPRESENT))
		return ENXIO;
	int ptrreg;
	switch (cfg->hdrtype & 0x7f) {
	case 0: case 1: ptrreg = PCIR_CAP_PTR; break;
	case 2: ptrreg = PCIR_CAP_PTR_2; break;
	default: return ENXIO;
	}
	int ptr = (int)pci_read_config(child, ptrreg, 1);
	(void)dev;
	for (int n = 0; ptr != 0 && ptr <= 0xfc && n < PCI_CAP_WALK_MAX; n++) {
		if ((int)pci_read_config(child, ptr, 1) == capability) {
			if (capreg != nullptr)
				*capreg = ptr;
			return 0;
		}
		ptr = (int)pci_read_config(child, ptr + 1, 1);
	}
	return ENOENT;
}

// Power states.
static int pci_get_powerstate_method(device_t, device_t child)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	if (cfg->pm_cap == 0)
		return PCI_POWERSTATE_D0;
	return (int)(pci_read_config(child, cfg->pm_csr_reg, 2) & 3);
}

static int pci_set_powerstate_method(device_t dev, device_t child, int state)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	if (cfg->pm_cap == 0)
		return EOPNOTSUPP;
	int oldstate = pci_get_powerstate(child);
	if (oldstate == state)
		return 0;
	int delay = 0;
	switch (state > oldstate ? state : oldstate) {
	case PCI_POWERSTATE_D3: delay = 10000; break;
	case PCI_POWERSTATE_D2: delay = 200; break;
	}
	switch (state) {
	case PCI_POWERSTATE_D0: case PCI_POWERSTATE_D3: break;
	case PCI_POWERSTATE_D1:
		if (!(cfg->pm_cap & PCIM_PCAP_D1SUPP))
			return EOPNOTSUPP;
		break;
	case PCI_POWERSTATE_D2:
		if (!(cfg->pm_cap & PCIM_PCAP_D2SUPP))
			return EOPNOTSUPP;
		break;
	default: return EINVAL;
	}
	(void)dev;
	if (bootverbose)
		printf("pci%d:%d:%d: Transition from D%d to D%d\n", cfg->bus, cfg->slot, cfg->func, oldstate, state);
	uint16_t status = (uint16_t)pci_read_config(child, cfg->pm_csr_reg, 2);
	pci_write_config(child, cfg->pm_csr_reg, (status & ~3u) | (uint32_t)state, 2);
	if (delay)
		DELAY(delay);
	return 0;
}

// MSI.
void pci_enable_msi(device_t dev, uint64_t address, uint16_t data)
{
	struct pci_cfgrec *cfg = &dinfo_of(dev)->cfg;
	int off = cfg->msi_cap_offset;
	pci_write_config(dev, off + 4, (uint32_t)address, 4);
	if (cfg->msi_control & PCIM_MSICTRL_64BIT) {
		pci_write_config(dev, off + 8, (uint32_t)(address >> 32), 4);
		pci_write_config(dev, off + 12, data, 2);
	} else
		pci_write_config(dev, off + 8, data, 2);
	cfg->msi_control |= PCIM_MSICTRL_MSI_ENABLE;
	pci_write_config(dev, off + 2, cfg->msi_control, 2);
}

void pci_disable_msi(device_t dev)
{
	struct pci_cfgrec *cfg = &dinfo_of(dev)->cfg;
	cfg->msi_control &= ~PCIM_MSICTRL_MSI_ENABLE;
	pci_write_config(dev, cfg->msi_cap_offset + 2, cfg->msi_control, 2);
}

static int pci_msi_count_method(device_t, device_t child)
{
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	if (pci_do_msi && cfg->msi_cap_offset != 0)
		return cfg->msi_messages;
	return 0;
}

static int pci_alloc_msi_method(device_t dev, device_t child, int *count)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (*count == 0)
		return EINVAL;
	struct resource_list_entry *rle = resource_list_find(&dinfo->resources, SYS_RES_IRQ, 0);
	if ((rle != nullptr && rle->res != nullptr) || cfg->msi_allocated != 0)
		return ENXIO;
	if (cfg->msi_cap_offset == 0 || !pci_do_msi)
		return ENODEV;
	if (bootverbose)
		device_printf(child, "attempting to allocate %d MSI vectors (%d supported)\n", *count, cfg->msi_messages);
	int actual = *count < cfg->msi_messages ? *count : cfg->msi_messages;
	if (actual > PCI_MAX_MSI)
		actual = PCI_MAX_MSI;
	if ((actual & (actual - 1)) != 0) {
		device_printf(child, "error: actual %d, not power of 2.\n", actual);
		return EINVAL;
	}
	int irqs[PCI_MAX_MSI];
	int error;
	for (;;) {
		error = PCIB_ALLOC_MSI(device_get_parent(dev), child, actual, cfg->msi_messages, irqs);
		if (error == 0)
			break;
		if (actual == 1)
			return error;
		actual >>= 1;
	}
	for (int i = 0; i < actual; i++)
		resource_list_add(&dinfo->resources, SYS_RES_IRQ, i + 1, (uint32_t)irqs[i], (uint32_t)irqs[i], 1);
	if (bootverbose) {
		if (actual == 1)
			device_printf(child, "using IRQ %d for MSI\n", irqs[0]);
		else {
			device_printf(child, "using IRQs %d", irqs[0]);
			bool run = false;
			for (int i = 1; i < actual; i++) {
				if (irqs[i] == irqs[i - 1] + 1) {
					run = true;
					continue;
				}
				if (run) {
					printf("-%d", irqs[i - 1]);
					run = false;
				}
				printf(",%d", irqs[i]);
			}
			if (run)
				printf("-%d", irqs[actual - 1]);
			printf(" for MSI\n");
		}
	}
	cfg->msi_control &= ~PCIM_MSICTRL_MME_MASK;
	cfg->msi_control |= (uint16_t)((__builtin_ctz((unsigned)actual) << 4) & PCIM_MSICTRL_MME_MASK);
	pci_write_config(child, cfg->msi_cap_offset + 2, cfg->msi_control, 2);
	cfg->msi_allocated = actual;
	cfg->msi_handlers = 0;
	*count = actual;
	return 0;
}

static int pci_release_msi_method(device_t dev, device_t child)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (cfg->msi_allocated == 0)
		return ENODEV;
	if (cfg->msi_handlers != 0)
		return EBUSY;
	int irqs[PCI_MAX_MSI];
	for (int i = 0; i < cfg->msi_allocated; i++) {
		struct resource_list_entry *rle = resource_list_find(&dinfo->resources, SYS_RES_IRQ, i + 1);
		if (rle == nullptr || rle->res != nullptr)
			return EBUSY;
		irqs[i] = (int)rle->start;
	}
	cfg->msi_control &= ~PCIM_MSICTRL_MME_MASK;
	pci_write_config(child, cfg->msi_cap_offset + 2, cfg->msi_control, 2);
	PCIB_RELEASE_MSI(device_get_parent(dev), child, cfg->msi_allocated, irqs);
	for (int i = 0; i < cfg->msi_allocated; i++)
		resource_list_delete(&dinfo->resources, SYS_RES_IRQ, i + 1);
	cfg->msi_allocated = 0;
	cfg->msi_address = 0;
	cfg->msi_data = 0;
	return 0;
}

static int pci_remap_msi_irq(device_t dev, device_t child, unsigned int irq)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (cfg->msi_allocated == 0)
		return ENOENT;
	if (cfg->msi_handlers == 0)
		return 0;
	bool found = false;
	for (int i = 0; i < cfg->msi_allocated; i++) {
		struct resource_list_entry *rle = resource_list_find(&dinfo->resources, SYS_RES_IRQ, i + 1);
		if (rle != nullptr && rle->start == irq)
			found = true;
	}
	if (!found)
		return ENOENT;
	uint64_t addr;
	uint32_t data;
	int error = PCIB_MAP_MSI(device_get_parent(dev), child, (int)irq, &addr, &data);
	if (error != 0)
		return error;
	pci_disable_msi(child);
	cfg->msi_address = addr;
	cfg->msi_data = (uint16_t)data;
	pci_enable_msi(child, addr, (uint16_t)data);
	return 0;
}

// Interrupts.
static int pci_setup_intr(device_t dev, device_t child, struct resource *irq, int flags, driver_intr_t *intr,
    void *arg, void **cookiep)
{
	int error = bus_generic_setup_intr(dev, child, irq, flags, intr, arg, cookiep);
	if (error != 0 || device_get_parent(child) != dev)
		return error;
	int rid = rman_get_rid(irq);
	struct pci_cfgrec *cfg = &dinfo_of(child)->cfg;
	if (rid != 0) {
		if (cfg->msi_allocated != 0 && cfg->msi_address == 0) {
			uint64_t addr;
			uint32_t data;
			error = PCIB_MAP_MSI(device_get_parent(dev), child, (int)rman_get_start(irq), &addr, &data);
			if (error != 0) {
				bus_generic_teardown_intr(dev, child, irq, *cookiep);
				return error;
			}
			cfg->msi_address = addr;
			cfg->msi_data = (uint16_t)data;
			pci_enable_msi(child, addr, (uint16_t)data);
		}
		cfg->msi_handlers++;
		pci_set_command_bit(dev, child, PCIM_CMD_INTxDIS);
	} else
		pci_clear_command_bit(dev, child, PCIM_CMD_INTxDIS);
	return 0;
}

static int pci_teardown_intr(device_t dev, device_t child, struct resource *irq, void *cookie)
{
	if (irq == nullptr || !(rman_get_flags(irq) & RF_ACTIVE))
		return EINVAL;
	if (device_get_parent(child) == dev) {
		struct pci_devrec *dinfo = dinfo_of(child);
		struct pci_cfgrec *cfg = &dinfo->cfg;
		int rid = rman_get_rid(irq);
		if (rid != 0) {
			struct resource_list_entry *rle = resource_list_find(&dinfo->resources, SYS_RES_IRQ, rid);
			if (rle == nullptr || rle->res != irq)
				return EINVAL;
			if (cfg->msi_allocated != 0) {
				if (cfg->msi_handlers == 0)
					return EINVAL;
				if (--cfg->msi_handlers == 0)
					pci_disable_msi(child);
			}
		} else
			pci_set_command_bit(dev, child, PCIM_CMD_INTxDIS);
	}
	return bus_generic_teardown_intr(dev, child, irq, cookie);
}

// A BAR nobody reserved at attach, allocated when its driver asks.
static struct resource *pci_alloc_map(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	struct resource_list *rl = &dinfo->resources;
	uint32_t map = pci_read_config(child, *rid, 4);
	pci_write_config(child, *rid, 0xffffffff, 4);
	uint32_t testval = pci_read_config(child, *rid, 4);
	if (pci_mapbase(testval) == 0)
		goto out;
	if (pci_maptype(testval) & PCI_MAPMEM) {
		if (type != SYS_RES_MEMORY) {
			if (bootverbose)
				device_printf(dev, "child %s requested type %d for rid %#x, but the BAR says it is an memio\n",
				    device_get_nameunit(child), type, *rid);
			goto out;
		}
	} else if (type != SYS_RES_IOPORT) {
		if (bootverbose)
			device_printf(dev, "child %s requested type %d for rid %#x, but the BAR says it is an ioport\n",
			    device_get_nameunit(child), type, *rid);
		goto out;
	}
	{
		count = 1u << pci_mapsize(testval);
		if (RF_ALIGNMENT(flags) < (uint32_t)pci_mapsize(testval))
			flags = (flags & ~RF_ALIGNMENT_MASK) | RF_ALIGNMENT_LOG2((uint32_t)pci_mapsize(testval));
		struct resource *res = BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type, rid, start, end, count,
		    flags);
		if (res == nullptr) {
			device_printf(child, "%#lx bytes of rid %#x res %d failed (%#lx, %#lx).\n", (unsigned long)count,
			    *rid, type, (unsigned long)start, (unsigned long)end);
			goto out;
		}
		resource_list_add(rl, type, *rid, rman_get_start(res), rman_get_end(res), count);
		struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
		if (rle == nullptr)
			panic("pci_alloc_map: unexpectedly can't find resource.");
		rle->res = res;
		rle->start = rman_get_start(res);
		rle->end = rman_get_end(res);
		rle->count = count;
		if (bootverbose)
			device_printf(child, "Lazy allocation of %#lx bytes rid %#x type %d at %#lx\n",
			    (unsigned long)count, *rid, type, (unsigned long)rman_get_start(res));
		pci_write_config(child, *rid, rman_get_start(res), 4);
		return res;
	}
out:
	pci_write_config(child, *rid, map, 4);
	return nullptr;
}

static struct resource *pci_alloc_resource(device_t dev, device_t child, int type, int *rid, uint32_t start,
    uint32_t end, uint32_t count, uint32_t flags)
{
	if (device_get_parent(child) != dev)
		return BUS_ALLOC_RESOURCE(device_get_parent(dev), child, type, rid, start, end, count, flags);
	struct pci_devrec *dinfo = dinfo_of(child);
	struct pci_cfgrec *cfg = &dinfo->cfg;
	struct resource_list *rl = &dinfo->resources;
	switch (type) {
	case SYS_RES_IRQ:
		if (*rid == 0) {
			if (cfg->msi_allocated != 0)
				return nullptr;
			if (cfg->intline == PCI_INVALID_IRQ && cfg->intpin != 0)
				pci_assign_interrupt(dev, child, 0);
		}
		break;
	case SYS_RES_IOPORT:
	case SYS_RES_MEMORY:
		if (*rid < (int)(PCIR_BAR0 + 4 * cfg->nummaps)) {
			if (PCI_ENABLE_IO(dev, child, type) != 0)
				return nullptr;
		}
		if (resource_list_find(rl, type, *rid) == nullptr)
			return pci_alloc_map(dev, child, type, rid, start, end, count, flags);
		break;
	}
	struct resource_list_entry *rle = resource_list_find(rl, type, *rid);
	if (rle != nullptr && rle->res != nullptr) {
		if (bootverbose)
			device_printf(child, "Reserved %#lx bytes for rid %#x type %d at %#lx\n",
			    (unsigned long)rman_get_size(rle->res), *rid, type, (unsigned long)rman_get_start(rle->res));
		if ((flags & RF_ACTIVE) && bus_activate_resource(child, type, *rid, rle->res) != 0)
			return nullptr;
		return rle->res;
	}
	return resource_list_alloc(rl, dev, child, type, rid, start, end, count, flags);
}

static int pci_delete_resource(device_t dev, device_t child, int type, int rid)
{
	if (device_get_parent(child) != dev)
		return 0;
	struct pci_devrec *dinfo = dinfo_of(child);
	struct resource_list *rl = &dinfo->resources;
	struct resource_list_entry *rle = resource_list_find(rl, type, rid);
	if (rle == nullptr)
		return 0;
	if (rle->res != nullptr) {
		if ((rman_get_flags(rle->res) & RF_ACTIVE) || rman_get_device(rle->res) != child) {
			device_printf(dev,
			    "delete_resource: Resource still owned by child, oops. (type=%d, rid=%d, addr=%lx)\n", type,
			    rid, (unsigned long)rman_get_start(rle->res));
			return 0;
		}
		if (type == SYS_RES_IOPORT || type == SYS_RES_MEMORY)
			pci_write_config(child, rid, 0, 4);
		bus_release_resource(dev, type, rid, rle->res);
		rle->res = nullptr;
	}
	resource_list_delete(rl, type, rid);
	// Only a BAR's rid names a register: an interrupt's (0, or an MSI
	// message's 1-32) would clear the id or command words.
	if ((type == SYS_RES_IOPORT || type == SYS_RES_MEMORY) && rid >= 0 && rid <= 0xfc)
		pci_write_config(child, rid, 0, 4);
	BUS_DELETE_RESOURCE(device_get_parent(dev), child, type, rid);
	return 0;
}

// Saving and restoring a type-0 header.
void pci_cfg_restore(device_t dev, struct pci_devrec *dinfo)
{
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (cfg->hdrtype != 0)
		return;
	if (pci_get_powerstate(dev) != PCI_POWERSTATE_D0)
		pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	for (int i = 0; i < cfg->nummaps; i++)
		pci_write_config(dev, (int)PCIR_BAR0 + 4 * i, cfg->bars[i], 4);
	pci_write_config(dev, PCIR_BIOS, cfg->rombar, 4);
	pci_write_config(dev, PCIR_COMMAND, cfg->cmdreg, 2);
	pci_write_config(dev, PCIR_INTLINE, cfg->intline, 1);
	pci_write_config(dev, PCIR_INTPIN, cfg->intpin, 1);
	pci_write_config(dev, PCIR_MINGNT, cfg->mingnt, 1);
	pci_write_config(dev, PCIR_MAXLAT, cfg->maxlat, 1);
	pci_write_config(dev, PCIR_CACHELNSZ, cfg->cachelnsz, 1);
	pci_write_config(dev, PCIR_LATTIMER, cfg->lattimer, 1);
	pci_write_config(dev, PCIR_PROGIF, cfg->progif, 1);
	pci_write_config(dev, PCIR_REVID, cfg->revid, 1);
	if (cfg->msi_cap_offset != 0) {
		if (cfg->msi_control & PCIM_MSICTRL_MSI_ENABLE)
			pci_enable_msi(dev, cfg->msi_address, cfg->msi_data);
		else
			pci_write_config(dev, cfg->msi_cap_offset + 2, cfg->msi_control, 2);
	}
}

void pci_cfg_save(device_t dev, struct pci_devrec *dinfo, int setstate)
{
	struct pci_cfgrec *cfg = &dinfo->cfg;
	if (cfg->hdrtype != 0)
		return;
	for (int i = 0; i < cfg->nummaps; i++)
		cfg->bars[i] = pci_read_config(dev, (int)PCIR_BAR0 + 4 * i, 4);
	cfg->rombar = pci_read_config(dev, PCIR_BIOS, 4);
	cfg->subvendor = (uint16_t)pci_read_config(dev, PCIR_SUBVEND_0, 2);
	cfg->subdevice = (uint16_t)pci_read_config(dev, PCIR_SUBDEV_0, 2);
	cfg->vendor = (uint16_t)pci_read_config(dev, PCIR_VENDOR, 2);
	cfg->device = (uint16_t)pci_read_config(dev, PCIR_DEVICE, 2);
	cfg->cmdreg = (uint16_t)pci_read_config(dev, PCIR_COMMAND, 2);
	cfg->intline = (uint8_t)pci_read_config(dev, PCIR_INTLINE, 1);
	cfg->intpin = (uint8_t)pci_read_config(dev, PCIR_INTPIN, 1);
	cfg->mingnt = (uint8_t)pci_read_config(dev, PCIR_MINGNT, 1);
	cfg->maxlat = (uint8_t)pci_read_config(dev, PCIR_MAXLAT, 1);
	cfg->cachelnsz = (uint8_t)pci_read_config(dev, PCIR_CACHELNSZ, 1);
	cfg->lattimer = (uint8_t)pci_read_config(dev, PCIR_LATTIMER, 1);
	cfg->baseclass = (uint8_t)pci_read_config(dev, PCIR_CLASS, 1);
	cfg->subclass = (uint8_t)pci_read_config(dev, PCIR_SUBCLASS, 1);
	cfg->progif = (uint8_t)pci_read_config(dev, PCIR_PROGIF, 1);
	cfg->revid = (uint8_t)pci_read_config(dev, PCIR_REVID, 1);
	if (!setstate)
		return;
	switch (pci_do_power_nodriver) {
	case 0: return;
	case 1:
		if (cfg->baseclass == PCIC_STORAGE)
			return;
		[[fallthrough]];
	case 2:
		if (cfg->baseclass == PCIC_DISPLAY || cfg->baseclass == PCIC_MEMORY || cfg->baseclass == PCIC_BASEPERIPH)
			return;
		break;
	}
	int ps = pci_get_powerstate(dev);
	if (ps != PCI_POWERSTATE_D0 && ps != PCI_POWERSTATE_D3)
		pci_set_powerstate(dev, PCI_POWERSTATE_D0);
	if (pci_get_powerstate(dev) != PCI_POWERSTATE_D3)
		pci_set_powerstate(dev, PCI_POWERSTATE_D3);
}

// The global list's look-ups and the hot attach and detach operations.
device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links)
		if (d->cfg.bus == bus && d->cfg.slot == slot && d->cfg.func == func)
			return d->cfg.dev;
	return nullptr;
}

device_t pci_find_device(uint16_t vendor, uint16_t device)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links)
		if (d->cfg.vendor == vendor && d->cfg.device == device)
			return d->cfg.dev;
	return nullptr;
}

device_t pci_find_busdev(int bus)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links) {
		if (d->cfg.dev == nullptr || d->cfg.baseclass != PCIC_BRIDGE)
			continue;
		if (bus == 0 && d->cfg.subclass == PCIS_BRIDGE_HOST)
			return device_get_parent(d->cfg.dev);
		if (bus != 0 && d->cfg.subclass == PCIS_BRIDGE_PCI && device_is_attached(d->cfg.dev)) {
			uintptr_t sec = 0;
			device_t child = TAILQ_FIRST(&d->cfg.dev->children);
			if (child != nullptr && BUS_READ_IVAR(d->cfg.dev, child, 0, &sec) == 0 && (int)sec == bus)
				return child;
		}
	}
	return nullptr;
}

struct pci_cfgrec *pci_devlist_get_parent(struct pci_cfgrec *cfg)
{
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links) {
		if (d->cfg.baseclass != PCIC_BRIDGE)
			continue;
		if (cfg->bus == 0) {
			if (d->cfg.subclass == PCIS_BRIDGE_HOST && d->cfg.bus == 0)
				return &d->cfg;
		} else if (d->cfg.subclass == PCIS_BRIDGE_PCI && d->cfg.dev != nullptr &&
		    pci_read_config(d->cfg.dev, PCIR_SECBUS_1, 1) == cfg->bus)
			return &d->cfg;
	}
	return nullptr;
}

int pci_attach_at_bsf(int bus, int slot, int func)
{
	device_t busdev = pci_find_busdev(bus);
	if (busdev == nullptr)
		return -1;
	struct pci_devrec *dinfo = pci_read_device(device_get_parent(busdev), pcib_get_bus(busdev), slot, func,
	    sizeof(struct pci_devrec));
	if (dinfo == nullptr)
		return -1;
	pci_add_child(busdev, dinfo);
	if (dinfo->cfg.dev == nullptr)
		return -1;
	device_probe_and_attach(dinfo->cfg.dev);
	return 0;
}

int pci_detach_at_sf(device_t busdev, int slot, int func)
{
	if (busdev == nullptr) {
		printf("%s %d: null busdev\n", __func__, __LINE__);
		return -1;
	}
	int busno = pcib_get_bus(busdev);
	struct pci_devrec *d, *found = nullptr;
	STAILQ_FOREACH(d, &pci_devq, pci_links)
		if (d->cfg.bus == busno && d->cfg.slot == slot && d->cfg.func == func && d->cfg.dev != nullptr &&
		    device_get_parent(d->cfg.dev) == busdev) {
			found = d;
			break;
		}
	if (found == nullptr)
		return 0;
	int error = device_detach(found->cfg.dev);
	if (error != 0)
		return error;
	error = pci_delete_child(busdev, found->cfg.dev);
	if (error != 0)
		printf("%s: Failed to delete child %s\n", __func__, device_get_nameunit(busdev));
	return error;
}

int pci_detach_at_bsf(int bus, int slot, int func)
{
	device_t busdev = pci_find_busdev(bus);
	if (busdev == nullptr)
		return -1;
	return pci_detach_at_sf(busdev, slot, func);
}

int pci_delete_child(device_t bus, device_t child)
{
	struct pci_devrec *dinfo = dinfo_of(child);
	char name[64];
	const char *nu = device_get_nameunit(child);
	strlcpy(name, nu != nullptr ? nu : "(null)", sizeof name);
	// The BARs reserved at attach go back to the bridge first.
	struct resource_list_entry *rle;
	STAILQ_FOREACH(rle, &dinfo->resources, link)
		if (rle->res != nullptr) {
			BUS_RELEASE_RESOURCE(device_get_parent(bus), child, rle->type, rle->rid, rle->res);
			rle->res = nullptr;
		}
	resource_list_free(&dinfo->resources);
	int error = device_delete_child(bus, child);
	if (error != 0) {
		printf("%s: failed to delete child, bus %s, child %s\n", __func__, device_get_nameunit(bus), name);
		return error;
	}
	pci_freecfg(dinfo);
	return 0;
}

int pci_delete_children(device_t bus)
{
	device_t *devlist;
	int numdevs;
	if (device_get_children(bus, &devlist, &numdevs) != 0)
		return ENOMEM;
	int error = 0;
	for (int i = 0; i < numdevs; i++) {
		char name[64];
		const char *nu = device_get_nameunit(devlist[i]);
		strlcpy(name, nu != nullptr ? nu : "(null)", sizeof name);
		error = pci_delete_child(bus, devlist[i]);
		if (error != 0) {
			printf("%s: Failed to delete %s, Abort deleting\n", __func__, name);
			break;
		}
	}
	free(devlist, M_TEMP);
	if (bootverbose)
		printf("%s: numdevs %x\n", __func__, pci_numdevs);
	return error;
}

int pci_confreinit(struct pcisel *sel)
{
	if (sel == nullptr)
		return EINVAL;
	struct pci_devrec *d;
	STAILQ_FOREACH(d, &pci_devq, pci_links)
		if (d->cfg.bus == sel->pc_bus && d->cfg.slot == sel->pc_dev && d->cfg.func == sel->pc_func)
			return 0;
	return ENODEV;
}

static int pci_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD: {
		STAILQ_INIT(&pci_devq);
		pci_generation = 0;
		pci_numdevs = 0;
		pci_user_init();
		caddr_t mod = preload_search_by_type("pci_vendor_data");
		if (mod != nullptr) {
			caddr_t addr = preload_search_info(mod, MODINFO_ADDR);
			caddr_t size = preload_search_info(mod, MODINFO_SIZE);
			if (addr != nullptr && size != nullptr) {
				pci_vendordata = (char *)(uintptr_t)preload_info_word(addr);
				pci_vendordata_size = preload_info_word(size);
			}
		}
		return 0;
	}
	case MOD_UNLOAD:
		pci_user_fini();
		return 0;
	}
	return 0;
}

static struct kobj_method_entry pci_methods[] = {
	KOBJMETHOD(device_probe, pci_probe),
	KOBJMETHOD(device_attach, pci_attach),
	KOBJMETHOD(device_detach, pci_detach),
	KOBJMETHOD(device_shutdown, bus_generic_shutdown),
	KOBJMETHOD(device_suspend, pci_suspend),
	KOBJMETHOD(device_resume, pci_resume),
	KOBJMETHOD(bus_print_child, pci_print_child),
	KOBJMETHOD(bus_probe_nomatch, pci_probe_nomatch),
	KOBJMETHOD(bus_read_ivar, pci_read_ivar),
	KOBJMETHOD(bus_write_ivar, pci_write_ivar),
	KOBJMETHOD(bus_driver_added, pci_driver_added),
	KOBJMETHOD(bus_setup_intr, pci_setup_intr),
	KOBJMETHOD(bus_teardown_intr, pci_teardown_intr),
	KOBJMETHOD(bus_get_resource_list, pci_get_resource_list),
	KOBJMETHOD(bus_set_resource, bus_generic_rl_set_resource),
	KOBJMETHOD(bus_get_resource, bus_generic_rl_get_resource),
	KOBJMETHOD(bus_delete_resource, pci_delete_resource),
	KOBJMETHOD(bus_alloc_resource, pci_alloc_resource),
	KOBJMETHOD(bus_release_resource, bus_generic_rl_release_resource),
	KOBJMETHOD(bus_activate_resource, bus_generic_activate_resource),
	KOBJMETHOD(bus_deactivate_resource, bus_generic_deactivate_resource),
	KOBJMETHOD(bus_child_pnpinfo_str, pci_child_pnpinfo_str_method),
	KOBJMETHOD(bus_child_location_str, pci_child_location_str_method),
	KOBJMETHOD(bus_remap_intr, pci_remap_msi_irq),
	KOBJMETHOD(pci_read_config, pci_read_config_method),
	KOBJMETHOD(pci_write_config, pci_write_config_method),
	KOBJMETHOD(pci_enable_busmaster, pci_enable_busmaster_method),
	KOBJMETHOD(pci_disable_busmaster, pci_disable_busmaster_method),
	KOBJMETHOD(pci_enable_io, pci_enable_io_method),
	KOBJMETHOD(pci_disable_io, pci_disable_io_method),
	KOBJMETHOD(pci_get_powerstate, pci_get_powerstate_method),
	KOBJMETHOD(pci_set_powerstate, pci_set_powerstate_method),
	KOBJMETHOD(pci_assign_interrupt, pci_assign_interrupt_method),
	KOBJMETHOD(pci_find_extcap, pci_find_extcap_method),
	KOBJMETHOD(pci_alloc_msi, pci_alloc_msi_method),
	KOBJMETHOD(pci_release_msi, pci_release_msi_method),
	KOBJMETHOD(pci_msi_count, pci_msi_count_method),
	KOBJMETHOD_END,
};

driver_t pci_driver = {"pci", pci_methods, 0, nullptr, 0, nullptr};
static devclass_t pci_devclass;
DRIVER_MODULE(pci, pcib, pci_driver, pci_devclass, pci_modevent, nullptr);
MODULE_VERSION(pci, 1);

// A chipset whose configuration needs one bit set, seen by probe only.
static int fixup_pci_probe(device_t dev)
{
	if (pci_get_devid(dev) == 0x12378086) {
		uint16_t v = (uint16_t)pci_read_config(dev, 0x50, 2);
		if (!(v & 0x8000)) {
			printf("Correcting Natoma config for non-SMP\n");
			pci_write_config(dev, 0x50, v | 0x8000, 2);
		}
	}
	return ENXIO;
}
static struct kobj_method_entry fixup_pci_methods[] = {KOBJMETHOD(device_probe, fixup_pci_probe), KOBJMETHOD_END};
static driver_t fixup_pci_driver = {"fixup_pci", fixup_pci_methods, 0, nullptr, 0, nullptr};
static devclass_t fixup_pci_devclass;
DRIVER_MODULE(fixup_pci, pci, fixup_pci_driver, fixup_pci_devclass, nullptr, nullptr);

// A function no driver may bind.
static int ignore_pci_probe(device_t dev)
{
	if (pci_get_devid(dev) == 0x10001042) {
		device_set_desc(dev, "ignored");
		device_quiet(dev);
		return -10000;
	}
	return ENXIO;
}
static struct kobj_method_entry ignore_pci_methods[] = {
	KOBJMETHOD(device_probe, ignore_pci_probe), KOBJMETHOD(device_attach, bus_generic_attach), KOBJMETHOD_END};
static driver_t ignore_pci_driver = {"ignore_pci", ignore_pci_methods, 0, nullptr, 0, nullptr};
static devclass_t ignore_pci_devclass;
DRIVER_MODULE(ignore_pci, pci, ignore_pci_driver, ignore_pci_devclass, nullptr, nullptr);
