#ifndef _SYS_MUTEX_H_
#define _SYS_MUTEX_H_

// Mutexes. A spin mutex is an interrupt-disabled section; a contested sleep
// mutex blocks its contender on a turnstile, lending it the waiter's
// priority. Mutex pools lend mutexes to objects that keep none of their own.
#include "sys/kernel.h"
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct mtx {
	struct lock_object lock_object;
	volatile uint32_t mtx_lock;       // owner word, see below
	uint32_t mtx_recurse;             // extra acquisitions by the owner
};

// Owner word: the owning thread's address (thread records are 16-byte
// aligned) with bit 0 recursed and bit 1 contested.
inline constexpr uint32_t MTX_RECURSED = 0x1;
inline constexpr uint32_t MTX_CONTESTED = 0x2;
inline constexpr uint32_t MTX_UNOWNED = 0x4;
inline constexpr uint32_t MTX_DESTROYED = MTX_CONTESTED | MTX_UNOWNED;
inline constexpr uint32_t MTX_FLAGMASK = MTX_RECURSED | MTX_CONTESTED | MTX_UNOWNED;

// Options of mtx_init.
inline constexpr int MTX_DEF = 0x00;
inline constexpr int MTX_SPIN = 0x01;
inline constexpr int MTX_QUIET = 0x02;
inline constexpr int MTX_RECURSE = 0x04;
inline constexpr int MTX_NOWITNESS = 0x08;
inline constexpr int MTX_DUPOK = 0x10;
inline constexpr int MTX_NOPROFILE = 0x20;

// Claims of mtx_assert.
inline constexpr int MA_OWNED = 0x01;
inline constexpr int MA_NOTOWNED = 0x02;
inline constexpr int MA_RECURSED = 0x04;
inline constexpr int MA_NOTRECURSED = 0x08;

static inline struct thread *mtx_owner(const struct mtx *m)
{
	return (struct thread *)(uintptr_t)(m->mtx_lock & ~MTX_FLAGMASK);
}

void mtx_init(struct mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(struct mtx *m);
void _mtx_lock_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_sleep(struct mtx *m, uint32_t tid, int opts, const char *file, int line);
void _mtx_unlock_sleep(struct mtx *m, int opts, const char *file, int line);
int _mtx_trylock(struct mtx *m, int opts, const char *file, int line);
void _mtx_lock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_unlock_spin_flags(struct mtx *m, int opts, const char *file, int line);
void _mtx_assert(struct mtx *m, int what, const char *file, int line);
int mtx_owned(struct mtx *m);
int mtx_initialized(struct mtx *m);
void mutex_init(void);

#define mtx_lock(m) _mtx_lock_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock(m) _mtx_unlock_flags((m), 0, __FILE__, __LINE__)
#define mtx_lock_flags(m, opts) _mtx_lock_flags((m), (opts), __FILE__, __LINE__)
#define mtx_unlock_flags(m, opts) _mtx_unlock_flags((m), (opts), __FILE__, __LINE__)
#define mtx_trylock(m) _mtx_trylock((m), 0, __FILE__, __LINE__)
#define mtx_lock_spin(m) _mtx_lock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_unlock_spin(m) _mtx_unlock_spin_flags((m), 0, __FILE__, __LINE__)
#define mtx_assert(m, what) _mtx_assert((m), (what), __FILE__, __LINE__)
#define mtx_recursed(m) ((m)->mtx_recurse != 0)
#define mtx_name(m) ((m)->lock_object.lo_name)

// Holds a sleep mutex for the scope it is declared in; the acquire is
// reported at the guard's line.
class mtx_guard {
public:
	explicit mtx_guard(struct mtx *m, const char *file = __builtin_FILE(), int line = __builtin_LINE())
	    : m_(m), file_(file), line_(line)
	{
		_mtx_lock_flags(m_, 0, file_, line_);
	}
	~mtx_guard() { _mtx_unlock_flags(m_, 0, file_, line_); }
	mtx_guard(const mtx_guard &) = delete;
	mtx_guard &operator=(const mtx_guard &) = delete;

private:
	struct mtx *m_;
	const char *file_;
	int line_;
};

// A statically declared mutex, initialised at the locks start-up level.
struct mtx_args {
	struct mtx *ma_mtx;
	const char *ma_desc;
	int ma_opts;
};
void mtx_sysinit(void *arg);

#define MTX_SYSINIT(name, mtx, desc, opts)                                     \
	static struct mtx_args name##_args = { (mtx), (desc), (opts) };        \
	SYSINIT(name##_mtx_sysinit, SI_SUB_LOCK, SI_ORDER_MIDDLE, mtx_sysinit, &name##_args)

extern struct mtx Giant;
extern struct mtx sched_lock;
extern struct mtx devmtx;

// Giant is released around every sleep, as many times as it is held, and
// taken again as often afterwards.
int giant_drop(void);
void giant_pickup(int count);

// The network stack runs under Giant unless it is marked multiprocessor-safe
// (debug.mpsafenet, which stays 0): its entries that share unlocked state
// (the routing socket's dispatcher, route and next-hop requests, the ifstate
// chain, the peers' updates) check that their caller holds it.
extern int debug_mpsafenet;
#define NET_ASSERT_GIANT()                                     \
	do {                                                   \
		if (!debug_mpsafenet)                          \
			mtx_assert(&Giant, MA_OWNED);          \
	} while (0)

// The debugger's view of a mutex (both mutex classes).
void db_show_mtx(struct lock_object *lock);

// Mutex pools.
struct mtx_pool;
extern struct mtx_pool *mtxpool_lockbuilder;
extern struct mtx_pool *mtxpool_sleep;
struct mtx_pool *mtx_pool_create(const char *name, int size, int opts);
void mtx_pool_destroy(struct mtx_pool **poolp);
struct mtx *mtx_pool_find(struct mtx_pool *pool, const void *ptr);
struct mtx *mtx_pool_alloc(struct mtx_pool *pool);
void mtx_pool_initialize(struct mtx_pool *pool, const char *name, int size, int opts);

#endif
