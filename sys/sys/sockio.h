#ifndef _SYS_SOCKIO_H_
#define _SYS_SOCKIO_H_

// Socket ioctls of group 's' that the socket layer answers itself. Group
// 'i' requests are the interface layer's; group 'r' requests are refused on
// sockets.
#include "sys/ioccom.h"

inline constexpr uint32_t SIOCATMARK = _IOR('s', 7, 4);     // at the out-of-band mark?
inline constexpr uint32_t SIOCSPGRP = _IOW('s', 8, 4);      // set the owning process group
inline constexpr uint32_t SIOCGPGRP = _IOR('s', 9, 4);      // get the owning process group

static_assert(SIOCATMARK == 0x40047307 && SIOCSPGRP == 0x80047308 && SIOCGPGRP == 0x40047309);

#endif
