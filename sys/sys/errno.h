#ifndef _SYS_ERRNO_H_
#define _SYS_ERRNO_H_

// The system's error numbers (not the host's).
#define ERRNO(name, number, text) inline constexpr int name = number;
#include "sys/sys/abi/errno.def"
#undef ERRNO

inline constexpr int EWOULDBLOCK = EAGAIN;

// Kernel-internal pseudo errors.
inline constexpr int ERESTART = -1;
inline constexpr int EJUSTRETURN = -2;
inline constexpr int ENOIOCTL = -3;      // a driver's "not mine": generic handling decides

#endif
