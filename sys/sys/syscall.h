#ifndef _SYS_SYSCALL_H_
#define _SYS_SYSCALL_H_

// System-call numbers: the slots of the system-call table (init_sysent.cc).
// Programs put the number in the software-interrupt instruction, or in r0
// for the indirect calls SYS_syscall and SYS___syscall (whose arguments
// start at r2, 64-bit aligned). The list is shared with the host world.
#define SYSCALL(name, number) inline constexpr int SYS_##name = number;
#include "sys/sys/abi/syscalls.def"
#undef SYSCALL

inline constexpr int SYS_MAXSYSCALL = 489;      // table size

#endif
