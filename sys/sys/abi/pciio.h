/*
 * Fixes the byte layout of the records that a program and /dev/pci pass each other. A listing goes
 * through pci_getconf_req, which points at an array of pci_match_conf patterns and at a buffer for
 * pci_conf_entry results; pci_io_req and pci_devres_req each name one function through pcisel
 * instead. Padding is spelled out and user pointers are plain 32-bit words, so that 32-bit and
 * 64-bit code agree on the offsets, and the assertions at the end stop a build that does not.
 */
#ifndef _SYS_ABI_PCIIO_H_
#define _SYS_ABI_PCIIO_H_

// The records of /dev/pci, for code of either world: little-endian, the
// addresses in them 32-bit user addresses. The command words are in
// pciio.def.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

struct pcisel {
	uint8_t pc_bus;
	uint8_t pc_dev;
	uint8_t pc_func;
};

#define PCI_MAXNAMELEN 16

struct __attribute__((packed, aligned(4))) pci_conf_entry {
	struct pcisel pc_sel;
	uint8_t pc_hdr;
	uint16_t pc_subvendor;
	uint16_t pc_subdevice;
	uint16_t pc_vendor;
	uint16_t pc_device;
	uint8_t pc_class;
	uint8_t pc_subclass;
	uint8_t pc_progif;
	uint8_t pc_revid;
	char pd_name[PCI_MAXNAMELEN + 1];
	// The name takes bytes 16 to 32, and a packed record gets no padding of its own, so these
	// three bytes bring pd_unit to 36.
	uint8_t pc_pad[3];
	int32_t pd_unit;
};

// Pattern flags: which fields of a pattern must match.
#define PCI_GETCONF_MATCH_BUS 0x01
#define PCI_GETCONF_MATCH_DEV 0x02
#define PCI_GETCONF_MATCH_FUNC 0x04
#define PCI_GETCONF_MATCH_NAME 0x08
#define PCI_GETCONF_MATCH_UNIT 0x10
#define PCI_GETCONF_MATCH_VENDOR 0x20
#define PCI_GETCONF_MATCH_DEVICE 0x40
#define PCI_GETCONF_MATCH_CLASS 0x80

struct __attribute__((packed, aligned(4))) pci_match_conf {
	struct pcisel pc_sel;
	char pd_name[PCI_MAXNAMELEN + 1];
	int32_t pd_unit;
	uint16_t pc_vendor;
	uint16_t pc_device;
	uint8_t pc_class;
	uint8_t pc_pad[3];
	// An OR of the match bits above: 0x20 | 0x40 = 0x60 compares vendor and device, and the other
	// fields then do not count.
	uint32_t flags;
};

// Listing status.
#define PCI_GETCONF_LAST_DEVICE 0
#define PCI_GETCONF_LIST_CHANGED 1
#define PCI_GETCONF_MORE_DEVS 2
#define PCI_GETCONF_ERROR 3

struct __attribute__((packed, aligned(4))) pci_getconf_req {
	uint32_t pat_buf_len;
	uint32_t num_patterns;
	uint32_t patterns;        // address of the pattern array
	uint32_t match_buf_len;
	uint32_t num_matches;
	uint32_t matches;         // address of the entry buffer
	uint32_t offset;
	uint32_t generation;
	uint32_t status;
};

struct __attribute__((packed, aligned(4))) pci_io_req {
	struct pcisel pi_sel;
	// pcisel has three bytes, so this one puts pi_reg at offset 4.
	uint8_t pi_pad;
	int32_t pi_reg;
	int32_t pi_width;
	uint32_t pi_data;
};

struct __attribute__((packed, aligned(4))) pci_devres_req {
	struct pcisel pd_sel;
	uint8_t pd_pad;
	uint32_t pd_nbars;
	uint32_t pd_bar[6];
	uint32_t pd_irq;
};

static_assert(sizeof(struct pcisel) == 3, "pcisel layout");
static_assert(sizeof(struct pci_conf_entry) == 40, "pci_conf_entry layout");
static_assert(__builtin_offsetof(struct pci_conf_entry, pd_name) == 16, "pci_conf_entry layout");
static_assert(__builtin_offsetof(struct pci_conf_entry, pd_unit) == 36, "pci_conf_entry layout");
static_assert(sizeof(struct pci_match_conf) == 36, "pci_match_conf layout");
static_assert(__builtin_offsetof(struct pci_match_conf, pd_unit) == 20, "pci_match_conf layout");
static_assert(__builtin_offsetof(struct pci_match_conf, flags) == 32, "pci_match_conf layout");
static_assert(sizeof(struct pci_getconf_req) == 36, "pci_getconf_req layout");
static_assert(sizeof(struct pci_io_req) == 16, "pci_io_req layout");
static_assert(sizeof(struct pci_devres_req) == 36, "pci_devres_req layout");
static_assert(__builtin_offsetof(struct pci_devres_req, pd_irq) == 32, "pci_devres_req layout");
#ifndef __cplusplus
#undef static_assert
#endif

#endif
