/*
 * Gives PCI code one way to reach any bridge driver: each method has a typed signature, a kobj
 * declaration and an upper-case macro. The macro finds the implementation through the device's
 * method table with KOBJ_CALL, then passes that same device as the first argument. The register
 * offsets and masks further down are meant for the configuration-cycle methods, as reg values and
 * as tests on what was read.
 */
#ifndef _SYS_PCIB_IF_H_
#define _SYS_PCIB_IF_H_

// The PCI bridge interface: slots behind a bridge and its configuration
// cycles.
#include "sys/bus.h"

typedef int pcib_maxslots_t(device_t dev);
typedef uint32_t pcib_read_config_t(device_t dev, u_int bus, u_int slot, u_int func, u_int reg, int width);
typedef void pcib_write_config_t(device_t dev, u_int bus, u_int slot, u_int func, u_int reg, uint32_t value,
    int width);
// pcib is the bridge being asked and dev the device whose pin is routed. The macro's own dev fills
// pcib, so callers pass the requesting device again as the next argument.
typedef int pcib_route_interrupt_t(device_t pcib, device_t dev, int pin);
typedef int pcib_alloc_msi_t(device_t pcib, device_t dev, int count, int maxcount, int *irqs);
typedef int pcib_release_msi_t(device_t pcib, device_t dev, int count, int *irqs);
typedef int pcib_map_msi_t(device_t pcib, device_t dev, int irq, uint64_t *addr, uint32_t *data);
KOBJ_DECLARE_METHOD(pcib_maxslots);
KOBJ_DECLARE_METHOD(pcib_read_config);
KOBJ_DECLARE_METHOD(pcib_write_config);
KOBJ_DECLARE_METHOD(pcib_route_interrupt);
KOBJ_DECLARE_METHOD(pcib_alloc_msi);
KOBJ_DECLARE_METHOD(pcib_release_msi);
KOBJ_DECLARE_METHOD(pcib_map_msi);

#define PCIB_MAXSLOTS(dev) KOBJ_CALL(pcib_maxslots, dev)(dev)
#define PCIB_READ_CONFIG(dev, ...) KOBJ_CALL(pcib_read_config, dev)(dev, __VA_ARGS__)
#define PCIB_WRITE_CONFIG(dev, ...) KOBJ_CALL(pcib_write_config, dev)(dev, __VA_ARGS__)
#define PCIB_ROUTE_INTERRUPT(dev, ...) KOBJ_CALL(pcib_route_interrupt, dev)(dev, __VA_ARGS__)
#define PCIB_ALLOC_MSI(dev, ...) KOBJ_CALL(pcib_alloc_msi, dev)(dev, __VA_ARGS__)
#define PCIB_RELEASE_MSI(dev, ...) KOBJ_CALL(pcib_release_msi, dev)(dev, __VA_ARGS__)
#define PCIB_MAP_MSI(dev, ...) KOBJ_CALL(pcib_map_msi, dev)(dev, __VA_ARGS__)
// What a bridge answers for a pin it cannot route.
inline constexpr int PCI_INVALID_IRQ = 255;
int pcib_route_interrupt(device_t pcib, device_t dev, int pin);

// Configuration registers.
inline constexpr u_int PCIR_VENDOR = 0x00;
// Vendor and device id are 16-bit halves of one word, so a 4-byte read at 0x00 returns the device
// id in the upper half.
inline constexpr u_int PCIR_DEVICE = 0x02;
inline constexpr u_int PCIR_COMMAND = 0x04;
inline constexpr u_int PCIR_SUBCLASS = 0x0a;
inline constexpr u_int PCIR_CLASS = 0x0b;
inline constexpr u_int PCIR_HDRTYPE = 0x0e;
inline constexpr u_int PCIR_BAR0 = 0x10;
// The _1 registers exist only in a type 1 (bridge) header. In a type 0 header offset 0x19 falls
// inside the third BAR (0x10 + 2 * 4 = 0x18), so the header type has to be known first.
inline constexpr u_int PCIR_SECBUS_1 = 0x19;
inline constexpr u_int PCIR_IOBASEL_1 = 0x1c;
inline constexpr u_int PCIR_IOLIMITL_1 = 0x1d;
inline constexpr u_int PCIR_MEMBASE_1 = 0x20;
inline constexpr u_int PCIR_MEMLIMIT_1 = 0x22;
inline constexpr u_int PCIR_PMBASEL_1 = 0x24;
inline constexpr u_int PCIR_PMLIMITL_1 = 0x26;
inline constexpr u_int PCIR_PMBASEH_1 = 0x28;
inline constexpr u_int PCIR_PMLIMITH_1 = 0x2c;
inline constexpr u_int PCIR_IOBASEH_1 = 0x30;
inline constexpr u_int PCIR_IOLIMITH_1 = 0x32;
inline constexpr u_int PCIR_CAP_PTR = 0x34;
inline constexpr u_int PCIR_INTLINE = 0x3c;
inline constexpr u_int PCIR_INTPIN = 0x3d;
inline constexpr uint16_t PCIM_CMD_PORTEN = 0x0001;
inline constexpr uint16_t PCIM_CMD_MEMEN = 0x0002;
inline constexpr uint16_t PCIM_CMD_BUSMASTEREN = 0x0004;
inline constexpr uint16_t PCIM_CMD_SERRESPEN = 0x0100;
inline constexpr uint32_t PCIM_BAR_IO_SPACE = 0x1;
// A 64-bit memory BAR keeps its upper half in the next BAR, so a walk over the BARs must step by 8
// bytes here instead of 4.
inline constexpr uint32_t PCIM_BAR_MEM_64 = 0x4;
// Must be masked off before the header type is compared: 0x81 is a multi-function device with a
// type 1 header.
inline constexpr uint8_t PCIM_HDRTYPE_MFDEV = 0x80;
inline constexpr uint8_t PCIY_PCIX = 0x07;
inline constexpr uint8_t PCIY_EXPRESS = 0x10;

#endif
