#ifndef _SYS_MUTEX_H_
#define _SYS_MUTEX_H_

// Mutexes. A spin mutex is an interrupt-disabled section; a sleep mutex
// blocks its contender.
#include "sys/lock.h"
#include "sys/types.h"

struct thread;

struct mtx {
	struct lock_object lock_object;
	volatile uintptr_t mtx_lock;      // owning thread, or MTX_UNOWNED
	u_int mtx_recurse;
};

inline constexpr uintptr_t MTX_UNOWNED = 0x4;

// Options of mtx_init.
inline constexpr int MTX_DEF = 0x0000;
inline constexpr int MTX_SPIN = 0x0001;
inline constexpr int MTX_RECURSE = 0x0004;
inline constexpr int MTX_NOWITNESS = 0x0008;
inline constexpr int MTX_DUPOK = 0x0020;

// Assertions.
inline constexpr int MA_OWNED = 0x01;
inline constexpr int MA_NOTOWNED = 0x02;
inline constexpr int MA_RECURSED = 0x04;
inline constexpr int MA_NOTRECURSED = 0x08;

void mtx_init(struct mtx *m, const char *name, const char *type, int opts);
void mtx_destroy(struct mtx *m);
void mtx_lock(struct mtx *m);
void mtx_unlock(struct mtx *m);
void mtx_lock_spin(struct mtx *m);
void mtx_unlock_spin(struct mtx *m);
int mtx_trylock(struct mtx *m);
int mtx_owned(struct mtx *m);
int mtx_initialized(struct mtx *m);
void mtx_assert(struct mtx *m, int what);
void mutex_init(void);

extern struct mtx Giant;

#endif
