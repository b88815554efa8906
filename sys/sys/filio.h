#ifndef _SYS_FILIO_H_
#define _SYS_FILIO_H_

// Generic file ioctls, understood by every object kind.
#include "sys/ioccom.h"

inline constexpr uint32_t FIOCLEX = _IO('f', 1);            // set close-on-exec
inline constexpr uint32_t FIONCLEX = _IO('f', 2);           // clear close-on-exec
inline constexpr uint32_t FIONREAD = _IOR('f', 127, 4);     // bytes ready to read
inline constexpr uint32_t FIONBIO = _IOW('f', 126, 4);      // set/clear non-blocking
inline constexpr uint32_t FIOASYNC = _IOW('f', 125, 4);     // set/clear asynchronous notification
inline constexpr uint32_t FIOSETOWN = _IOW('f', 124, 4);
inline constexpr uint32_t FIOGETOWN = _IOR('f', 123, 4);

static_assert(FIOCLEX == 0x20006601 && FIONCLEX == 0x20006602);
static_assert(FIONBIO == 0x8004667e && FIOASYNC == 0x8004667d);
static_assert(FIOSETOWN == 0x8004667c && FIOGETOWN == 0x4004667b);

#endif
