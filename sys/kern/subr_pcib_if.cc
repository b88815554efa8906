// The PCI bridge interface's descriptors.
#include "sys/pcib_if.h"

KOBJ_DEFINE_METHOD_ERROR(pcib_maxslots);
KOBJ_DEFINE_METHOD_ERROR(pcib_read_config);
KOBJ_DEFINE_METHOD_ERROR(pcib_write_config);
