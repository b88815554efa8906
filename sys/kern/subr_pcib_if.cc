// The PCI bridge interface's descriptors.
#include "sys/pcib_if.h"

KOBJ_DEFINE_ERROR_METHOD(pcib_maxslots);
KOBJ_DEFINE_ERROR_METHOD(pcib_read_config);
KOBJ_DEFINE_ERROR_METHOD(pcib_write_config);
