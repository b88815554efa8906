#ifndef _SYS_CALLOUT_H_
#define _SYS_CALLOUT_H_

// Callouts: a function called with an argument after a number of ticks.
//
// This is the least timer the sleep queues, the load average and the
// scheduler need until the callwheel and the clock software interrupt
// arrive: the interface and flags are the final ones, but pending callouts
// sit on one list sorted by due tick and run from the clock tick's
// callwheel hook (callout_process), or from the idle thread before the
// clock interrupt runs. A callout whose mutex is busy waits a tick.
#include "sys/queue.h"
#include "sys/types.h"

struct mtx;

struct callout {
	TAILQ_ENTRY(callout) c_links;
	int c_time;                       // tick at which it is due
	void *c_arg;
	void (*c_func)(void *);
	struct mtx *c_mtx;                // taken around the call; null: MP-safe
	int c_flags;
};

inline constexpr int CALLOUT_LOCAL_ALLOC = 0x0001;
inline constexpr int CALLOUT_ACTIVE = 0x0002;
inline constexpr int CALLOUT_PENDING = 0x0004;
inline constexpr int CALLOUT_MPSAFE = 0x0008;
inline constexpr int CALLOUT_RETURNUNLOCKED = 0x0010;

#define callout_active(c) ((c)->c_flags & CALLOUT_ACTIVE)
#define callout_deactivate(c) ((c)->c_flags &= ~CALLOUT_ACTIVE)
#define callout_pending(c) ((c)->c_flags & CALLOUT_PENDING)

void callout_init(struct callout *c, int mpsafe);
void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags);
int callout_reset(struct callout *c, int ticks, void (*func)(void *), void *arg);
int _callout_stop_safe(struct callout *c, int safe);
#define callout_stop(c) _callout_stop_safe((c), 0)
#define callout_drain(c) _callout_stop_safe((c), 1)

// The seam of the stand-in: the earliest due tick (false when none is
// pending), the run of every callout due by the current tick, `ticks` kept
// with the machine clock until the clock interrupt counts them, and the
// idle thread's wait for the next event.
bool callout_next_deadline(int *tick);
void callout_process(void);
void callout_tick_update(void);
void callout_idle_wait(void);

#endif
