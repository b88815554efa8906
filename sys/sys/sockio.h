#ifndef _SYS_SOCKIO_H_
#define _SYS_SOCKIO_H_

// Socket ioctls of group 's' that the socket layer answers itself. Group
// 'i' requests are the interface layer's; group 'r' requests are refused on
// sockets.
#include "sys/ioccom.h"

#define SOCK_IOCTL(name, value) inline constexpr uint32_t name = value;
#include "abi/sockio.def"
#undef SOCK_IOCTL

static_assert(SIOCATMARK == _IOR('s', 7, 4) && SIOCSPGRP == _IOW('s', 8, 4) && SIOCGPGRP == _IOR('s', 9, 4));

#endif
