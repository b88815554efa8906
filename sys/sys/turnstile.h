#ifndef _SYS_TURNSTILE_H_
#define _SYS_TURNSTILE_H_

// Turnstiles: the queues of threads blocked on a contested mutex or
// reader/writer lock, through which waiters lend their priority to the
// owner and on to whatever the owner waits for.
#include "sys/types.h"

struct lock_object;
struct thread;
struct turnstile;

inline constexpr int TS_EXCLUSIVE_QUEUE = 0;
inline constexpr int TS_SHARED_QUEUE = 1;
inline constexpr int TS_EXCLUSIVE_LOCK = 0;
inline constexpr int TS_SHARED_LOCK = 1;

void init_turnstiles(void);
struct turnstile *turnstile_alloc(void);
void turnstile_free(struct turnstile *ts);
void turnstile_lock(struct lock_object *lock);
void turnstile_release(struct lock_object *lock);
struct turnstile *turnstile_lookup(struct lock_object *lock);
void turnstile_wait_queue(struct lock_object *lock, struct thread *owner, int queue);
void turnstile_broadcast_queue(struct turnstile *ts, int queue);
int turnstile_signal_queue(struct turnstile *ts, int queue);
void turnstile_unpend_queue(struct turnstile *ts, int owner_type);
void turnstile_claim(struct lock_object *lock);
void turnstile_disown(struct turnstile *ts);
struct thread *turnstile_head_queue(struct turnstile *ts, int queue);
int turnstile_empty_queue(struct turnstile *ts, int queue);
struct thread *turnstile_first_waiter(struct turnstile *ts);
void turnstile_adjust(struct thread *td, u_char oldpri);
void turnstile_setowner(struct turnstile *ts, struct thread *owner);
struct thread *turnstile_owner(struct turnstile *ts);

extern int turnstile_nullowners;

#endif
