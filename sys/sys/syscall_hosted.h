#ifndef _SYS_SYSCALL_HOSTED_H_
#define _SYS_SYSCALL_HOSTED_H_

// The system-call entry of the hosted stand-in programs: the seam that the
// system-call bridge and the real system-call table replace. Arguments and
// results are 32-bit words, as the system's registers carry them.
#include "sys/types.h"

inline constexpr int SYS_exit = 1;
inline constexpr int SYS_wait4 = 7;
inline constexpr int SYS_poll = 209;

// Runs system call `code` for the current thread; returns 0 or an errno,
// with the two return words in rv.
int syscall_enter(int code, const register_t *args, int nargs, register_t rv[2]);

#endif
