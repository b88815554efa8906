#ifndef _SYS_BOARDDEV_H_
#define _SYS_BOARDDEV_H_

// The board devices' ioctl words and record values (sys/sys/abi/boarddev.def).
#include "sys/types.h"

#define BOARD_IOCTL(name, value) inline constexpr uint32_t name = value;
#define BOARD_CONST(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/boarddev.def"
#undef BOARD_IOCTL
#undef BOARD_CONST

#endif
