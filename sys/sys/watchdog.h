#ifndef _SYS_WATCHDOG_H_
#define _SYS_WATCHDOG_H_

// Hardware watchdogs: drivers register on "watchdog_list"; a command's low
// byte is the timeout as a power of two in nanoseconds, 0 disarms.
#include "sys/eventhandler.h"
#include "sys/sys/ioccom.h"

inline constexpr unsigned int WD_INTERVAL = 0x000000ff;

#define WD_IOCTL(name, value) inline constexpr uint32_t name = value;
#define WD_CONST(name, value) inline constexpr uint32_t name = value;
#include "sys/sys/abi/watchdog.def"
#undef WD_IOCTL
#undef WD_CONST
static_assert(WDIOCPATPAT == _IOW('W', 42, 4));
inline constexpr uint32_t WD_PAT_BITS = WD_ACTIVE | WD_PASSIVE | WD_INTERVAL;

// What /dev/fido does with a pat: EINVAL for stray bits or both kinds,
// EOPNOTSUPP when no watchdog takes it.
int wdog_kern_pat(uint32_t pat);

typedef void (*watchdog_fn)(void *, unsigned int, int *);
EVENTHANDLER_DECLARE(watchdog_list, watchdog_fn);

#endif
