#ifndef _MACHINE_ARMUSER_H_
#define _MACHINE_ARMUSER_H_

// The words an ARM program and the machine layer agree on: the stack top,
// the user-shared page, sysarch operations, the auxiliary vector.
#include "sys/types.h"

#define ARM_CONST(name, value) inline constexpr uint32_t name = (value);
#include "sys/sys/abi/armuser.def"
#undef ARM_CONST

#endif
