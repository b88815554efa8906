#ifndef _SYS_FILIO_H_
#define _SYS_FILIO_H_

// Generic file ioctls, understood by every object kind.
#include "sys/ioccom.h"

#define FILE_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/fcntl.def"
#undef FILE_IOCTL

// The listed words are the encodings of sys/ioccom.h.
static_assert(FIOCLEX == _IO('f', 1) && FIONCLEX == _IO('f', 2));
static_assert(FIONREAD == _IOR('f', 127, 4) && FIONBIO == _IOW('f', 126, 4) && FIOASYNC == _IOW('f', 125, 4));
static_assert(FIOSETOWN == _IOW('f', 124, 4) && FIOGETOWN == _IOR('f', 123, 4));
static_assert(FIODTYPE == _IOR('f', 122, 4) && FIODGNAME == _IOW('f', 120, 8));

#endif
