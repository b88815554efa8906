#ifndef _SYS_RWLOCK_H_
#define _SYS_RWLOCK_H_

// Reader/writer locks: a lock word like the sx lock's, blocking on the
// turnstile of the lock's address (queue 0 writers, queue 1 readers) with
// priority lending to a writer.
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct rwlock {
	struct lock_object lock_object;
	volatile uint32_t rw_lock;     // lock word, see below
	uint32_t rw_recurse;           // extra write holds of the owner
};

// Lock word: bit 0 read mode (also set when unlocked), bit 1 read waiters,
// bit 2 write waiters, bit 3 recursed. Read mode counts the readers from
// bit 4 up; write mode holds the owner's address.
inline constexpr uint32_t RW_LOCK_READ = 0x01;
inline constexpr uint32_t RW_LOCK_READ_WAITERS = 0x02;
inline constexpr uint32_t RW_LOCK_WRITE_WAITERS = 0x04;
inline constexpr uint32_t RW_LOCK_RECURSED = 0x08;
inline constexpr uint32_t RW_LOCK_FLAGMASK = 0x0f;
inline constexpr uint32_t RW_READERS_SHIFT = 4;
inline constexpr uint32_t RW_ONE_READER = 1u << RW_READERS_SHIFT;
inline constexpr uint32_t RW_UNLOCKED = RW_LOCK_READ;
inline constexpr uint32_t RW_DESTROYED = RW_LOCK_READ_WAITERS | RW_LOCK_WRITE_WAITERS;

// Options of rw_init_flags.
inline constexpr int RW_DUPOK = 0x01;
inline constexpr int RW_NOPROFILE = 0x02;
inline constexpr int RW_NOWITNESS = 0x04;
inline constexpr int RW_QUIET = 0x08;
inline constexpr int RW_RECURSE = 0x10;     // a try-write by the owner recurses
inline constexpr int RW_SLEEPABLE = 0x20;

// Claims of rw_assert.
inline constexpr int RA_UNLOCKED = 0x00;    // not held for writing by the caller
inline constexpr int RA_LOCKED = 0x01;
inline constexpr int RA_RLOCKED = 0x02;
inline constexpr int RA_WLOCKED = 0x04;
inline constexpr int RA_RECURSED = 0x08;
inline constexpr int RA_NOTRECURSED = 0x10;

struct rw_args {
	struct rwlock *ra_rw;
	const char *ra_desc;
};

void rw_init_flags(struct rwlock *rw, const char *name, int opts);
static inline void rw_init(struct rwlock *rw, const char *name) { rw_init_flags(rw, name, 0); }
void rw_sysinit(void *arg);
void rw_destroy(struct rwlock *rw);
void _rw_rlock(struct rwlock *rw, const char *file, int line);
void _rw_runlock(struct rwlock *rw, const char *file, int line);
void _rw_wlock(struct rwlock *rw, const char *file, int line);
void _rw_wunlock(struct rwlock *rw, const char *file, int line);
void _rw_wlock_hard(struct rwlock *rw, uint32_t tid, const char *file, int line);
void _rw_wunlock_hard(struct rwlock *rw, const char *file, int line);
int _rw_try_rlock(struct rwlock *rw, const char *file, int line);
int _rw_try_wlock(struct rwlock *rw, const char *file, int line);
int _rw_try_upgrade(struct rwlock *rw, const char *file, int line);
void _rw_downgrade(struct rwlock *rw, const char *file, int line);
void _rw_assert(struct rwlock *rw, int what, const char *file, int line);
int rw_wowned(struct rwlock *rw);
struct thread *rw_wowner(const struct rwlock *rw);
void db_show_rwlock(struct lock_object *lock);

#define rw_rlock(rw) _rw_rlock((rw), __FILE__, __LINE__)
#define rw_runlock(rw) _rw_runlock((rw), __FILE__, __LINE__)
#define rw_wlock(rw) _rw_wlock((rw), __FILE__, __LINE__)
#define rw_wunlock(rw) _rw_wunlock((rw), __FILE__, __LINE__)
#define rw_try_rlock(rw) _rw_try_rlock((rw), __FILE__, __LINE__)
#define rw_try_wlock(rw) _rw_try_wlock((rw), __FILE__, __LINE__)
#define rw_try_upgrade(rw) _rw_try_upgrade((rw), __FILE__, __LINE__)
#define rw_downgrade(rw) _rw_downgrade((rw), __FILE__, __LINE__)
#define rw_assert(rw, what) _rw_assert((rw), (what), __FILE__, __LINE__)

#define RW_SYSINIT(name, rwa, desc)                                            \
	static struct rw_args name##_args = { (rwa), (desc) };                 \
	SYSINIT(name##_rw_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, rw_sysinit, &name##_args)

#endif
