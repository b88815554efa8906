// The PCI bridge interface's descriptors.
#include "sys/pcib_if.h"

// Six methods are defined with the error macro, while interrupt routing gets a default that
// answers PCI_INVALID_IRQ whatever its arguments.
KOBJ_DEFINE_ERROR_METHOD(pcib_maxslots);
KOBJ_DEFINE_ERROR_METHOD(pcib_read_config);
KOBJ_DEFINE_ERROR_METHOD(pcib_write_config);
KOBJ_DEFINE_ERROR_METHOD(pcib_alloc_msi);
KOBJ_DEFINE_ERROR_METHOD(pcib_release_msi);
KOBJ_DEFINE_ERROR_METHOD(pcib_map_msi);

static int null_route_interrupt(device_t, device_t, int) { return PCI_INVALID_IRQ; }
KOBJ_DEFINE_METHOD(pcib_route_interrupt, null_route_interrupt);
