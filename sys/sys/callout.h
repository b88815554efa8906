#ifndef _SYS_CALLOUT_H_
#define _SYS_CALLOUT_H_

// Callouts: a function called with an argument after a number of clock
// ticks. Pending callouts hang on the callwheel, a hashed timing wheel
// indexed by due tick; hardclock raises the clock software interrupt for a
// tick whose bucket is not empty, and softclock runs the due ones in that
// thread, taking each callout's mutex (Giant by default) around the call.
// Also the legacy timeout/untimeout interface over a fixed pool.
#include "sys/queue.h"
#include "sys/types.h"

struct mtx;

struct callout {
	union {
		SLIST_ENTRY(callout) sle;         // the free pool
		TAILQ_ENTRY(callout) tqe;         // a callwheel bucket
	} c_links;
	int32_t c_time;                   // tick at which it is due
	int32_t c_flags;
	void *c_arg;
	void (*c_func)(void *);           // null on a free pool callout
	struct mtx *c_mtx;                // taken around the call; null: MP-safe
};
// softclock's bucket walk loads every record of a bucket, ~5 MB of them at
// 10^5 callouts: the two 32-bit words share one 8-byte slot on a 64-bit
// host, so a record is five pointers and the two words, with no padding.
static_assert(sizeof(struct callout) == 5 * sizeof(void *) + 2 * sizeof(int32_t), "callout record has padding");

inline constexpr int CALLOUT_LOCAL_ALLOC = 0x0001;     // belongs to the timeout pool
inline constexpr int CALLOUT_ACTIVE = 0x0002;          // armed, and not stopped since
inline constexpr int CALLOUT_PENDING = 0x0004;         // on the wheel
inline constexpr int CALLOUT_MPSAFE = 0x0008;          // callout_init argument: no Giant
inline constexpr int CALLOUT_RETURNUNLOCKED = 0x0010;  // the function releases the mutex

TAILQ_HEAD(callout_tailq, callout);
SLIST_HEAD(callout_list, callout);

// A handle of the timeout pool; null means none.
struct callout_handle {
	struct callout *callout;
};

#define callout_active(c) ((c)->c_flags & CALLOUT_ACTIVE)
#define callout_deactivate(c) ((c)->c_flags &= ~CALLOUT_ACTIVE)
#define callout_pending(c) ((c)->c_flags & CALLOUT_PENDING)

void callout_init(struct callout *c, int mpsafe);
void callout_init_mtx(struct callout *c, struct mtx *mtx, int flags);
void wcallout_init(struct callout *c);
int callout_reset(struct callout *c, int to_ticks, void (*func)(void *), void *arg);
int _callout_stop_safe(struct callout *c, int safe);
#define callout_stop(c) _callout_stop_safe((c), 0)
#define callout_drain(c) _callout_stop_safe((c), 1)

void softclock(void *dummy);
// How many ticks, from 1 to max, may pass before hardclock must raise the
// clock software interrupt again: the distance to the first non-empty
// bucket ahead, 1 while softclock is behind.
int callout_idle_ticks(int max);

struct callout_handle timeout(void (*func)(void *), void *arg, int to_ticks);
void untimeout(void (*func)(void *), void *arg, struct callout_handle handle);
void callout_handle_init(struct callout_handle *handle);

// The post-callout hook: run after each callout that ran with Giant held.
void talvo_register_postto_fn(void (*fn)(void));
extern void (*talvo_timeout_postto_fn)(void);

// Sizing and placing of the pool and the wheel (a null base only sizes),
// then their initialisation.
caddr_t kern_timeout_callwheel_alloc(caddr_t base);
void kern_timeout_callwheel_init(void);

extern struct callout *callout;
extern struct callout_tailq *callwheel;
extern int callwheelsize, callwheelbits, callwheelmask;
extern int softticks;
extern struct mtx callout_lock;
extern int avg_depth, avg_mpcalls, avg_mtxcalls, avg_gcalls;

#endif
