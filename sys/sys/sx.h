#ifndef _SYS_SX_H_
#define _SYS_SX_H_

// Shared/exclusive sleep locks: many shared holders or one exclusive holder,
// who may recurse. Waiters sleep on the sleep queue of the lock's address:
// queue 0 exclusive, queue 1 shared; the lock's name is the wait message.
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct sx {
	struct lock_object lock_object;
	volatile uint32_t sx_lock;        // lock word, see below
	uint32_t sx_recurse;              // extra exclusive holds of the owner
};

// Lock word: bit 0 shared mode (also set when unlocked), bit 1 shared
// waiters, bit 2 exclusive waiters, bit 3 recursed. Shared mode counts the
// sharers from bit 4 up; exclusive mode holds the owner's address.
inline constexpr uint32_t SX_LOCK_SHARED = 0x01;
inline constexpr uint32_t SX_LOCK_SHARED_WAITERS = 0x02;
inline constexpr uint32_t SX_LOCK_EXCLUSIVE_WAITERS = 0x04;
inline constexpr uint32_t SX_LOCK_RECURSED = 0x08;
inline constexpr uint32_t SX_LOCK_FLAGMASK = 0x0f;
inline constexpr uint32_t SX_SHARERS_SHIFT = 4;
inline constexpr uint32_t SX_ONE_SHARER = 1u << SX_SHARERS_SHIFT;
inline constexpr uint32_t SX_LOCK_UNLOCKED = SX_LOCK_SHARED;
inline constexpr uint32_t SX_LOCK_DESTROYED = SX_LOCK_SHARED_WAITERS | SX_LOCK_EXCLUSIVE_WAITERS;

// Options of sx_init_flags.
inline constexpr int SX_DUPOK = 0x01;
inline constexpr int SX_NOPROFILE = 0x02;
inline constexpr int SX_NOWITNESS = 0x04;
inline constexpr int SX_QUIET = 0x08;
inline constexpr int SX_NOADAPTIVE = 0x10;
inline constexpr int SX_RECURSE = 0x20;
// Option of the acquire operations: the wait is interruptible.
inline constexpr int SX_INTERRUPTIBLE = 0x40;

// Claims of sx_assert: a base claim, optionally with the recursion claims
// of an exclusive hold.
inline constexpr int SA_UNLOCKED = 0x00;     // not held exclusively by the caller
inline constexpr int SA_LOCKED = 0x01;
inline constexpr int SA_SLOCKED = 0x02;
inline constexpr int SA_XLOCKED = 0x04;
inline constexpr int SA_RECURSED = 0x08;
inline constexpr int SA_NOTRECURSED = 0x10;

// Sleep queues of an sx.
inline constexpr int SQ_EXCLUSIVE_QUEUE = 0;
inline constexpr int SQ_SHARED_QUEUE = 1;

struct sx_args {
	struct sx *sa_sx;
	const char *sa_desc;
};

// A statically declared sx, initialised at the locks start-up level.
#define SX_SYSINIT(name, sxa, desc)                                            \
	static struct sx_args name##_args = { (sxa), (desc) };                 \
	SYSINIT(name##_sx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, sx_sysinit, &name##_args)

void sx_init_flags(struct sx *sx, const char *name, int opts);
static inline void sx_init(struct sx *sx, const char *name) { sx_init_flags(sx, name, 0); }
void sx_sysinit(void *arg);
void sx_destroy(struct sx *sx);
int _sx_slock(struct sx *sx, int opts, const char *file, int line);
int _sx_xlock(struct sx *sx, int opts, const char *file, int line);
void _sx_sunlock(struct sx *sx, const char *file, int line);
void _sx_xunlock(struct sx *sx, const char *file, int line);
int _sx_try_slock(struct sx *sx, const char *file, int line);
int _sx_try_xlock(struct sx *sx, const char *file, int line);
int _sx_try_upgrade(struct sx *sx, const char *file, int line);
void _sx_downgrade(struct sx *sx, const char *file, int line);
void _sx_assert(struct sx *sx, int what, const char *file, int line);
int _sx_slock_hard(struct sx *sx, int opts, const char *file, int line);
int _sx_xlock_hard(struct sx *sx, uint32_t tid, int opts, const char *file, int line);
void _sx_sunlock_hard(struct sx *sx, const char *file, int line);
void _sx_xunlock_hard(struct sx *sx, uint32_t tid, const char *file, int line);
int sx_xlocked(struct sx *sx);
// The exclusive holder, or null in shared mode.
struct thread *sx_xholder(const struct sx *sx);
void db_show_sx(struct lock_object *lock);
int sx_chain(struct thread *td, struct thread **ownerp);

#define sx_slock(sx) (void)_sx_slock((sx), 0, __FILE__, __LINE__)
#define sx_xlock(sx) (void)_sx_xlock((sx), 0, __FILE__, __LINE__)
#define sx_slock_sig(sx) _sx_slock((sx), SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_xlock_sig(sx) _sx_xlock((sx), SX_INTERRUPTIBLE, __FILE__, __LINE__)
#define sx_sunlock(sx) _sx_sunlock((sx), __FILE__, __LINE__)
#define sx_xunlock(sx) _sx_xunlock((sx), __FILE__, __LINE__)
#define sx_try_slock(sx) _sx_try_slock((sx), __FILE__, __LINE__)
#define sx_try_xlock(sx) _sx_try_xlock((sx), __FILE__, __LINE__)
#define sx_try_upgrade(sx) _sx_try_upgrade((sx), __FILE__, __LINE__)
#define sx_downgrade(sx) _sx_downgrade((sx), __FILE__, __LINE__)
#define sx_assert(sx, what) _sx_assert((sx), (what), __FILE__, __LINE__)
#define sx_unlock(sx)                                                          \
	do {                                                                   \
		if (sx_xlocked(sx))                                            \
			sx_xunlock(sx);                                        \
		else                                                           \
			sx_sunlock(sx);                                        \
	} while (0)

#endif
