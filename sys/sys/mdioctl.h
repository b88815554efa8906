#ifndef _SYS_MDIOCTL_H_
#define _SYS_MDIOCTL_H_

// The memory-disk control record (sys/abi/mdioctl.h), passed in and out of
// every command on "mdctl", and its numbers.
#include <cstdint>

#include "sys/sys/disk.h"

#define MD_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/disk.def"
#undef MD_CONST

#include "sys/sys/abi/mdioctl.h"
static_assert(MD_IOC_ATTACH == _IOWR('m', 0, sizeof(struct md_control_request)));

#endif
