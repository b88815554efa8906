#ifndef _SYS_SLEEPQUEUE_H_
#define _SYS_SLEEPQUEUE_H_

// Sleep queues: threads waiting on a wait channel. The caller takes the
// channel's chain lock with sleepq_lock first; every wake and wait below
// releases it.
#include "sys/types.h"

struct mtx;
struct sleepqueue;
struct thread;

// Kinds of sleeper (they change nothing) and the interruptible flag.
inline constexpr int SLEEPQ_MSLEEP = 0x00;
inline constexpr int SLEEPQ_CONDVAR = 0x01;
inline constexpr int SLEEPQ_PAUSE = 0x02;
inline constexpr int SLEEPQ_SX = 0x03;
inline constexpr int SLEEPQ_INTERRUPTIBLE = 0x100;
inline constexpr int SLEEPQ_WSX = 0x400;

inline constexpr int SLEEPQ_NQUEUES = 2;

void init_sleepqueues(void);
struct sleepqueue *sleepq_alloc(void);
void sleepq_free(struct sleepqueue *sq);
void sleepq_lock(const void *wchan);
void sleepq_release(const void *wchan);
struct sleepqueue *sleepq_lookup(const void *wchan);
void sleepq_add_queue(const void *wchan, struct mtx *lock, const char *wmesg, int flags, int queue);
static inline void sleepq_add(const void *wchan, struct mtx *lock, const char *wmesg, int flags)
{
	sleepq_add_queue(wchan, lock, wmesg, flags, 0);
}
void sleepq_set_timeout(const void *wchan, int timo);
void sleepq_wait(const void *wchan);
int sleepq_wait_sig(const void *wchan);
int sleepq_timedwait(const void *wchan);
int sleepq_timedwait_sig(const void *wchan);
void sleepq_signal_queue(const void *wchan, int flags, int pri, int queue);
void sleepq_broadcast_queue(const void *wchan, int flags, int pri, int queue);
static inline void sleepq_signal(const void *wchan, int flags, int pri)
{
	sleepq_signal_queue(wchan, flags, pri, 0);
}
static inline void sleepq_broadcast(const void *wchan, int flags, int pri)
{
	sleepq_broadcast_queue(wchan, flags, pri, 0);
}
void sleepq_remove(struct thread *td, const void *wchan);
void sleepq_abort(struct thread *td, int intrval);
void talvo_sleep_delay_printf(struct thread *td);

// The debugger's "show sleepq".
void db_show_sleepqueue(const void *addr);
// Number of threads on one queue of a channel (chain lock held or not).
int sleepq_count(const void *wchan, int queue);

#endif
