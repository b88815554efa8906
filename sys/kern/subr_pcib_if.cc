// The PCI bridge interface's descriptors.
#include "sys/pcib_if.h"

KOBJ_DEFINE_METHOD(pcib_maxslots, kobj_error_method);
KOBJ_DEFINE_METHOD(pcib_read_config, kobj_error_method);
KOBJ_DEFINE_METHOD(pcib_write_config, kobj_error_method);
