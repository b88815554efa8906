/*
 * Gives drivers and the bus code a common view of PCI: configuration register offsets, the record
 * kept for each function, and inline calls that hide the bus interface. A driver passes its own
 * device_t to a wrapper, which finds the parent bus and dispatches through a KOBJ method with the
 * driver's device as child. Identity values come the same way, through BUS_READ_IVAR on the
 * parent. The bus code shares the list of records, its count and its generation number with the
 * /dev/pci code, which uses the generation to notice changes between two partial listings.
 */
#ifndef _DEV_PCI_PCIVAR_H_
#define _DEV_PCI_PCIVAR_H_

// The PCI bus: one record per function found, on a global list in
// discovery order, the PCI interface its children call, and the PCI-PCI
// bridge's state.
#include "sys/bus.h"
#include "sys/pcib_if.h"
#include "sys/queue.h"
#include "sys/sys/abi/pciio.h"

// Configuration registers beyond those the bridge interface names.
inline constexpr u_int PCIR_STATUS = 0x06;
inline constexpr u_int PCIR_REVID = 0x08;
inline constexpr u_int PCIR_PROGIF = 0x09;
inline constexpr u_int PCIR_CACHELNSZ = 0x0c;
inline constexpr u_int PCIR_LATTIMER = 0x0d;
// The suffix gives the header type the offset belongs to: 0 for an ordinary function, 1 for a
// PCI-PCI bridge, 2 for a CardBus bridge. Check the header type before using one, since the same
// offset means different things: 0x3e is PCIR_MINGNT in type 0 and PCIR_BRIDGECTL_1 in type 1.
inline constexpr u_int PCIR_SUBVEND_0 = 0x2c;
inline constexpr u_int PCIR_SUBDEV_0 = 0x2e;
inline constexpr u_int PCIR_BIOS = 0x30;
inline constexpr u_int PCIR_MINGNT = 0x3e;
inline constexpr u_int PCIR_MAXLAT = 0x3f;
inline constexpr u_int PCIR_SUBVEND_1 = 0x34;
inline constexpr u_int PCIR_SUBDEV_1 = 0x36;
inline constexpr u_int PCIR_SUBVEND_2 = 0x40;
inline constexpr u_int PCIR_SUBDEV_2 = 0x42;
inline constexpr u_int PCIR_CAP_PTR_2 = 0x14;
inline constexpr u_int PCIR_PRIBUS_1 = 0x18;
inline constexpr u_int PCIR_SUBBUS_1 = 0x1a;
inline constexpr u_int PCIR_SECLAT_1 = 0x1b;
inline constexpr u_int PCIR_SECSTAT_1 = 0x1e;
inline constexpr u_int PCIR_BRIDGECTL_1 = 0x3e;
// Number of BARs per header type; the largest, 6, is also the size of bars in pci_cfgrec.
inline constexpr u_int PCIR_MAXMAPS_0 = 6, PCIR_MAXMAPS_1 = 2, PCIR_MAXMAPS_2 = 1;
// Set in the status register when the function has a capability list; without it the capability
// pointer must not be followed.
inline constexpr uint16_t PCIM_STATUS_CAPPRESENT = 0x0010;
inline constexpr uint16_t PCIM_CMD_INTxDIS = 0x0400;
inline constexpr uint8_t PCIY_PMG = 0x01;
inline constexpr uint8_t PCIY_MSI = 0x05;
// Bits of the power management capability word: D1 and D2 are optional states, so they are to be
// tested before use, unlike D0 and D3.
inline constexpr uint16_t PCIM_PCAP_D1SUPP = 0x0200, PCIM_PCAP_D2SUPP = 0x0400;
// Both message counts are stored as powers of two: MMC is what the function can send, MME what is
// enabled. A control word of 0x0084 has (0x0084 & 0x000e) >> 1 = 2, so 4 messages, and bit 0x0080
// says the address is 64 bits wide, which moves the data register further along.
inline constexpr uint16_t PCIM_MSICTRL_MSI_ENABLE = 0x0001, PCIM_MSICTRL_MMC_MASK = 0x000e,
			  PCIM_MSICTRL_MME_MASK = 0x0070, PCIM_MSICTRL_64BIT = 0x0080,
			  PCIM_MSICTRL_VECTOR = 0x0100;
inline constexpr uint8_t PCIC_STORAGE = 0x01, PCIS_STORAGE_IDE = 0x01, PCIP_STORAGE_IDE_MASTERDEV = 0x80;
inline constexpr uint8_t PCIC_DISPLAY = 0x03, PCIC_MEMORY = 0x05, PCIC_BASEPERIPH = 0x08;
inline constexpr uint8_t PCIC_BRIDGE = 0x06, PCIS_BRIDGE_HOST = 0x00, PCIS_BRIDGE_PCI = 0x04;
inline constexpr uint8_t PCIC_PROCESSOR = 0x0b, PCIS_PROCESSOR_COPROC = 0x20;
inline constexpr int PCI_POWERSTATE_D0 = 0, PCI_POWERSTATE_D1 = 1, PCI_POWERSTATE_D2 = 2, PCI_POWERSTATE_D3 = 3;
// The largest count MSI allows, 2 to the power 5.
inline constexpr int PCI_MAX_MSI = 32;

// Copy in memory of one function's configuration header, together with the state of its power
// management and MSI capabilities.
struct pci_cfgrec {
	// May be null: the record can exist before, or without, a device, so test it before going
	// through its parents.
	device_t dev;
	uint32_t bars[6];
	uint32_t rombar;
	uint16_t subvendor, subdevice, vendor, device;
	uint16_t cmdreg, statreg;
	uint8_t baseclass, subclass, progif, revid;
	uint8_t hdrtype, cachelnsz, intpin, intline;
	uint8_t mingnt, maxlat, lattimer;
	uint8_t mfdev;
	// Number of BARs the function has; code indexing an array of six by it, such as the BAR query
	// in /dev/pci, also stops at 6.
	uint8_t nummaps;
	uint8_t bus, slot, func;
	uint16_t pm_cap;
	uint8_t pm_csr_reg, pm_bse_reg, pm_data_reg;
	uint16_t msi_control;
	uint8_t msi_cap_offset;
	uint8_t msi_messages;
	int32_t msi_allocated;
	// Held at 64 bits even though a function may take only a 32-bit address; it has the width
	// pci_enable_msi is passed.
	uint64_t msi_address;
	uint16_t msi_data;
	uint32_t msi_handlers;
};
typedef struct pci_cfgrec pcicfgregs;

// What the global list holds for each function. cfg is the kernel's own view, resources the BARs
// and other resources keyed by type and rid, and conf the record copied whole to listing callers,
// so its layout is part of the user interface.
struct pci_devrec {
	STAILQ_ENTRY(pci_devrec) pci_links;
	struct resource_list resources;
	struct pci_cfgrec cfg;
	struct pci_conf_entry conf;
};
STAILQ_HEAD(devlist, pci_devrec);

extern struct devlist pci_devq;
// Bounds the listing walk and its offsets, so it has to agree with the number of records on
// pci_devq.
extern uint32_t pci_numdevs;
// Has to change whenever the list does: a caller that resumes a listing with an older value is
// told to start again.
extern uint32_t pci_generation;
extern char *pci_vendordata;
extern size_t pci_vendordata_size;

// Instance variables of a PCI child.
enum pci_device_ivars {
	// The first value is 0, the same number pcib_get_bus uses for a different variable. What an
	// ivar number means depends on the parent that answers it, so these belong only to devices
	// whose parent is a PCI bus.
	PCI_IVAR_SUBVENDOR, PCI_IVAR_SUBDEVICE, PCI_IVAR_VENDOR, PCI_IVAR_DEVICE, PCI_IVAR_DEVID,
	PCI_IVAR_CLASS, PCI_IVAR_SUBCLASS, PCI_IVAR_PROGIF, PCI_IVAR_REVID, PCI_IVAR_INTPIN, PCI_IVAR_IRQ,
	PCI_IVAR_BUS, PCI_IVAR_SLOT, PCI_IVAR_FUNCTION, PCI_IVAR_ETHADDR, PCI_IVAR_CMDREG, PCI_IVAR_CACHELNSZ,
	PCI_IVAR_MINGNT, PCI_IVAR_MAXLAT, PCI_IVAR_LATTIMER,
};
inline uintptr_t pci_ivar(device_t dev, int which)
{
	// The error from the read is dropped; v starts at 0 so that a read which stores nothing yields
	// 0 and not stack contents. Callers cannot tell that case from a true zero.
	uintptr_t v = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, which, &v);
	return v;
}
// The accessors narrow the pointer-sized ivar to the width of the register field, so a vendor id
// is cut to 16 bits and a class code to 8.
inline uint16_t pci_get_vendor(device_t dev) { return (uint16_t)pci_ivar(dev, PCI_IVAR_VENDOR); }
inline uint16_t pci_get_device(device_t dev) { return (uint16_t)pci_ivar(dev, PCI_IVAR_DEVICE); }
inline uint32_t pci_get_devid(device_t dev) { return (uint32_t)pci_ivar(dev, PCI_IVAR_DEVID); }
inline uint8_t pci_get_class(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_CLASS); }
inline uint8_t pci_get_subclass(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_SUBCLASS); }
inline uint8_t pci_get_progif(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_PROGIF); }
inline uint8_t pci_get_bus(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_BUS); }
inline uint8_t pci_get_slot(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_SLOT); }
inline uint8_t pci_get_function(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_FUNCTION); }
inline uint8_t pci_get_irq(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_IRQ); }
inline uint8_t pci_get_intpin(device_t dev) { return (uint8_t)pci_ivar(dev, PCI_IVAR_INTPIN); }
// The bus number a bridge serves (its children's ivar 0).
inline int pcib_get_bus(device_t dev)
{
	// Pass the PCI bus device here, not a function on it: the question goes to the parent, which
	// must be a bridge. Asked of a PCI function, ivar 0 would be its subvendor id.
	uintptr_t v = 0;
	BUS_READ_IVAR(device_get_parent(dev), dev, 0, &v);
	return (int)v;
}

// The PCI interface of a PCI bus, called by its children.
typedef uint32_t pci_read_config_t(device_t dev, device_t child, int reg, int width);
typedef void pci_write_config_t(device_t dev, device_t child, int reg, uint32_t val, int width);
typedef int pci_get_powerstate_t(device_t dev, device_t child);
typedef int pci_set_powerstate_t(device_t dev, device_t child, int state);
typedef int pci_enable_busmaster_t(device_t dev, device_t child);
typedef int pci_disable_busmaster_t(device_t dev, device_t child);
typedef int pci_enable_io_t(device_t dev, device_t child, int space);
typedef int pci_disable_io_t(device_t dev, device_t child, int space);
typedef int pci_assign_interrupt_t(device_t dev, device_t child);
typedef int pci_find_extcap_t(device_t dev, device_t child, int capability, int *capreg);
typedef int pci_alloc_msi_t(device_t dev, device_t child, int *count);
typedef int pci_alloc_msix_t(device_t dev, device_t child, int *count);
typedef int pci_release_msi_t(device_t dev, device_t child);
typedef int pci_msi_count_t(device_t dev, device_t child);
typedef int pci_msix_count_t(device_t dev, device_t child);
KOBJ_DECLARE_METHOD(pci_read_config);
KOBJ_DECLARE_METHOD(pci_write_config);
KOBJ_DECLARE_METHOD(pci_get_powerstate);
KOBJ_DECLARE_METHOD(pci_set_powerstate);
KOBJ_DECLARE_METHOD(pci_enable_busmaster);
KOBJ_DECLARE_METHOD(pci_disable_busmaster);
KOBJ_DECLARE_METHOD(pci_enable_io);
KOBJ_DECLARE_METHOD(pci_disable_io);
KOBJ_DECLARE_METHOD(pci_assign_interrupt);
KOBJ_DECLARE_METHOD(pci_find_extcap);
KOBJ_DECLARE_METHOD(pci_alloc_msi);
KOBJ_DECLARE_METHOD(pci_alloc_msix);
KOBJ_DECLARE_METHOD(pci_release_msi);
KOBJ_DECLARE_METHOD(pci_msi_count);
KOBJ_DECLARE_METHOD(pci_msix_count);
// The macros expand dev more than once, so pass an expression without side effects. At least one
// further argument is needed, normally the child.
#define PCI_READ_CONFIG(dev, ...) KOBJ_CALL(pci_read_config, dev)(dev, __VA_ARGS__)
#define PCI_WRITE_CONFIG(dev, ...) KOBJ_CALL(pci_write_config, dev)(dev, __VA_ARGS__)
#define PCI_GET_POWERSTATE(dev, ...) KOBJ_CALL(pci_get_powerstate, dev)(dev, __VA_ARGS__)
#define PCI_SET_POWERSTATE(dev, ...) KOBJ_CALL(pci_set_powerstate, dev)(dev, __VA_ARGS__)
#define PCI_ENABLE_BUSMASTER(dev, ...) KOBJ_CALL(pci_enable_busmaster, dev)(dev, __VA_ARGS__)
#define PCI_DISABLE_BUSMASTER(dev, ...) KOBJ_CALL(pci_disable_busmaster, dev)(dev, __VA_ARGS__)
#define PCI_ENABLE_IO(dev, ...) KOBJ_CALL(pci_enable_io, dev)(dev, __VA_ARGS__)
#define PCI_DISABLE_IO(dev, ...) KOBJ_CALL(pci_disable_io, dev)(dev, __VA_ARGS__)
#define PCI_ASSIGN_INTERRUPT(dev, ...) KOBJ_CALL(pci_assign_interrupt, dev)(dev, __VA_ARGS__)
#define PCI_FIND_EXTCAP(dev, ...) KOBJ_CALL(pci_find_extcap, dev)(dev, __VA_ARGS__)
#define PCI_ALLOC_MSI(dev, ...) KOBJ_CALL(pci_alloc_msi, dev)(dev, __VA_ARGS__)
#define PCI_RELEASE_MSI(dev, ...) KOBJ_CALL(pci_release_msi, dev)(dev, __VA_ARGS__)
#define PCI_MSI_COUNT(dev, ...) KOBJ_CALL(pci_msi_count, dev)(dev, __VA_ARGS__)

// A child's calls on its bus.
inline uint32_t pci_read_config(device_t dev, int reg, int width)
{
	// Goes through the bus, which knows the child's address, so the caller gives only a register
	// and a width in bytes. The /dev/pci code instead calls the bridge directly with the numbers a
	// user supplied.
	return PCI_READ_CONFIG(device_get_parent(dev), dev, reg, width);
}
inline void pci_write_config(device_t dev, int reg, uint32_t val, int width)
{
	PCI_WRITE_CONFIG(device_get_parent(dev), dev, reg, val, width);
}
inline int pci_get_powerstate(device_t dev) { return PCI_GET_POWERSTATE(device_get_parent(dev), dev); }
inline int pci_set_powerstate(device_t dev, int s) { return PCI_SET_POWERSTATE(device_get_parent(dev), dev, s); }
inline int pci_enable_io(device_t dev, int space) { return PCI_ENABLE_IO(device_get_parent(dev), dev, space); }
inline int pci_find_extcap(device_t dev, int cap, int *reg)
{
	return PCI_FIND_EXTCAP(device_get_parent(dev), dev, cap, reg);
}
// count goes by pointer, so the bus can both read the number wanted and write back a result.
inline int pci_alloc_msi(device_t dev, int *count) { return PCI_ALLOC_MSI(device_get_parent(dev), dev, count); }
inline int pci_release_msi(device_t dev) { return PCI_RELEASE_MSI(device_get_parent(dev), dev); }
inline int pci_msi_count(device_t dev) { return PCI_MSI_COUNT(device_get_parent(dev), dev); }

// The bus's own operations (sys/dev/pci/pci.cc).
struct pci_devrec *pci_read_device(device_t pcib, int b, int s, int f, size_t size);
void pci_add_child(device_t bus, struct pci_devrec *dinfo);
void pci_add_resources(device_t bus, device_t dev, int force, uint32_t prefetchmask);
int pci_freecfg(struct pci_devrec *dinfo);
void pci_cfg_save(device_t dev, struct pci_devrec *dinfo, int setstate);
void pci_cfg_restore(device_t dev, struct pci_devrec *dinfo);
void pci_enable_msi(device_t dev, uint64_t address, uint16_t data);
void pci_disable_msi(device_t dev);
device_t pci_find_bsf(uint8_t bus, uint8_t slot, uint8_t func);
device_t pci_find_device(uint16_t vendor, uint16_t device);
device_t pci_find_busdev(int bus);
struct pci_cfgrec *pci_devlist_get_parent(struct pci_cfgrec *cfg);
int pci_attach_at_bsf(int bus, int slot, int func);
int pci_detach_at_bsf(int bus, int slot, int func);
int pci_detach_at_sf(device_t busdev, int slot, int func);
int pci_delete_child(device_t bus, device_t child);
int pci_delete_children(device_t bus);
// Reached from user space through the PCIOCATTACHED command, with a selector the user supplied.
int pci_confreinit(struct pcisel *sel);
// The class table's names of a class and subclass (null when unknown).
const char *pci_describe_class(uint8_t klass, uint8_t subclass, const char **subdesc);
// /dev/pci (sys/dev/pci/pci_user.cc).
void pci_user_init(void);
void pci_user_fini(void);
// Unlike the ioctl, takes kernel addresses for the patterns and matches in the request; user
// addresses must not be passed, since they are dereferenced directly.
int pci_get_bulk_dev_info(struct pci_getconf_req *cio);
// A PCI bus's capability walk stops after this many entries: a list that
// points back into itself ends there.
inline constexpr int PCI_CAP_WALK_MAX = 48;

// The PCI-PCI bridge's per-device state (sys/dev/pci/pci_pci.cc).
inline constexpr uint32_t PCIB_SUBTRACTIVE = 0x1, PCIB_DISABLE_MSI = 0x2;
struct pcib_state {
	device_t dev;
	uint32_t flags;
	uint16_t command;
	// Secondary and subordinate bus numbers: the first and last bus behind the bridge.
	uint8_t secbus, subbus;
	// Base and limit of the three windows a bridge forwards: prefetchable memory, memory and I/O,
	// each held as a 32-bit value.
	uint32_t pmembase, pmemlimit, membase, memlimit, iobase, iolimit;
	uint16_t secstat, bridgectl;
	uint8_t seclat;
};
void pcib_attach_common(device_t dev);
// A host-bridge driver's configuration read, before any device exists.
typedef uint32_t host_pcib_read_t(int bus, int slot, int func, int reg, int width);
// Takes the read function as an argument because it may run before a bridge device exists to
// dispatch on; the bus number comes back through busnum.
int host_pcib_get_busno(host_pcib_read_t *read_config, int bus, int slot, int func, uint8_t *busnum);

extern driver_t pci_driver;
extern driver_t pcib_driver;

#endif
