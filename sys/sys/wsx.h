#ifndef _SYS_WSX_H_
#define _SYS_WSX_H_

// The writer-favouring shared/exclusive lock offered to loadable modules: a
// spin interlock and four counters. A waiting writer blocks new readers;
// the exclusive holder may recurse. The kernel itself takes none.
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/types.h"

struct thread;

struct wsx {
	struct mtx wsx_interlock;      // "qzv spin mutex"
	int32_t wsx_shared;            // shared holds
	int32_t wsx_xdepth;            // exclusive holds of the owner
	int32_t wsx_shared_waiters;    // its address is the shared wait channel
	int32_t wsx_excl_waiters;      // its address is the exclusive wait channel
	struct thread *wsx_owner;
};

inline constexpr int WSX_SHARED = 1;
inline constexpr int WSX_EXCLUSIVE = 2;

struct wsx_args {
	struct wsx *wa_wsx;
};

void wsx_init(struct wsx *lock);
void wsx_sysinit(void *arg);
void wsx_slock(struct wsx *lock);
void wsx_xlock(struct wsx *lock);
void wsx_sunlock(struct wsx *lock);
void wsx_xunlock(struct wsx *lock);
void wsx_wait(struct wsx *lock, int kind);
void wsx_wakeup(struct wsx *lock, int kind);

#endif
