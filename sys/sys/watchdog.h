#ifndef _SYS_WATCHDOG_H_
#define _SYS_WATCHDOG_H_

// Hardware watchdogs: drivers register on "watchdog_list"; a command's low
// byte is the timeout as a power of two in nanoseconds, 0 disarms.
#include "sys/eventhandler.h"

inline constexpr unsigned int WD_INTERVAL = 0x000000ff;

typedef void (*watchdog_fn)(void *, unsigned int, int *);
EVENTHANDLER_DECLARE(watchdog_list, watchdog_fn);

#endif
