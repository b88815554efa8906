#ifndef _SYS_SHUTDOWN_H_
#define _SYS_SHUTDOWN_H_

// Shutdown and panic events.
#include "sys/eventhandler.h"

typedef void (*shutdown_fn)(void *, int);
EVENTHANDLER_DECLARE(shutdown_pre_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_post_sync, shutdown_fn);
EVENTHANDLER_DECLARE(shutdown_final, shutdown_fn);

typedef void (*kern_panic_fn)(void *, int, const char *);
EVENTHANDLER_DECLARE(kern_panic, kern_panic_fn);

inline constexpr int SHUTDOWN_PRI_FIRST = 0;
inline constexpr int SHUTDOWN_PRI_DEFAULT = 10000;
inline constexpr int SHUTDOWN_PRI_LAST = 20000;

extern int rebooting;

// A shutdown_pre_sync handler that suspends the kernel process *arg.
void kproc_shutdown(void *arg, int howto);

#endif
