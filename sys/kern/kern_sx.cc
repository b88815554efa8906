// Shared/exclusive locks. Until threads can block and be woken, nobody else
// can hold a lock the running thread wants: a contested acquire can only be
// a bug, so it panics. The lock word already has its final meaning.
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/sx.h"

static inline uint32_t sx_curowner(void)
{
	uintptr_t td = (uintptr_t)curthread;
	KASSERT(td <= UINT32_MAX && (td & 0x7) == 0, ("sx: thread %p unusable as owner", (void *)td));
	return (uint32_t)td;
}

static inline bool sx_shared_mode(const struct sx *sx) { return (sx->sx_lock & SX_LOCK_SHARED) != 0; }
static inline uint32_t sx_sharers(const struct sx *sx) { return sx->sx_lock >> SX_SHARERS_SHIFT; }
// Threads are only 8-byte aligned until the thread allocator aligns them to
// 16, so the stand-in keeps bit 3 for the owner and never sets the
// recursed flag.
static inline uint32_t sx_owner(const struct sx *sx) { return sx->sx_lock & ~(uint32_t)0x7; }

static void sx_check(struct sx *sx, const char *op)
{
	if (!(sx->lock_object.lo_flags & LO_INITIALIZED))
		panic("%s: sx lock not initialized", op);
	if (sx->sx_lock == SX_LOCK_DESTROYED)
		panic("%s: sx lock %s destroyed", op, sx->lock_object.lo_name);
}

void sx_init_flags(struct sx *sx, const char *name, int opts)
{
	sx->lock_object.lo_name = name;
	sx->lock_object.lo_type = nullptr;
	sx->lock_object.lo_flags = LO_INITIALIZED | (uint32_t)(opts & (SX_NOADAPTIVE | SX_RECURSE));
	sx->sx_lock = SX_LOCK_UNLOCKED;
	sx->sx_recurse = 0;
}

void sx_sysinit(void *arg)
{
	struct sx_args *sargs = (struct sx_args *)arg;
	sx_init_flags(sargs->sa_sx, sargs->sa_desc, 0);
}

void sx_destroy(struct sx *sx)
{
	if (sx->sx_lock != SX_LOCK_UNLOCKED)
		panic("sx_destroy: sx lock %s still held", sx->lock_object.lo_name);
	sx->sx_lock = SX_LOCK_DESTROYED;
	sx->lock_object.lo_flags = 0;
}

int _sx_slock(struct sx *sx, int opts, const char *file, int line)
{
	sx_check(sx, "sx_slock");
	if (!sx_shared_mode(sx))
		panic("sx_slock: contested sx lock %s", sx->lock_object.lo_name);
	sx->sx_lock += SX_ONE_SHARER;
	return 0;
}

int _sx_try_slock(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_try_slock");
	if (!sx_shared_mode(sx))
		return 0;
	sx->sx_lock += SX_ONE_SHARER;
	return 1;
}

void _sx_sunlock(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_sunlock");
	if (!sx_shared_mode(sx) || sx_sharers(sx) == 0)
		panic("sx_sunlock: sx lock %s not share-locked at %s:%d", sx->lock_object.lo_name, file, line);
	sx->sx_lock -= SX_ONE_SHARER;
}

int _sx_xlock(struct sx *sx, int opts, const char *file, int line)
{
	sx_check(sx, "sx_xlock");
	uint32_t me = sx_curowner();
	if (!sx_shared_mode(sx) && sx_owner(sx) == me) {
		sx->sx_recurse++;
		return 0;
	}
	if (sx->sx_lock != SX_LOCK_UNLOCKED)
		panic("sx_xlock: contested sx lock %s", sx->lock_object.lo_name);
	sx->sx_lock = me;
	return 0;
}

int _sx_try_xlock(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_try_xlock");
	uint32_t me = sx_curowner();
	if (!sx_shared_mode(sx) && sx_owner(sx) == me && (sx->lock_object.lo_flags & SX_RECURSE)) {
		sx->sx_recurse++;
		return 1;
	}
	if (sx->sx_lock != SX_LOCK_UNLOCKED)
		return 0;
	sx->sx_lock = me;
	return 1;
}

void _sx_xunlock(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_xunlock");
	if (sx_shared_mode(sx) || sx_owner(sx) != sx_curowner())
		panic("sx_xunlock: sx lock %s not exclusively locked at %s:%d", sx->lock_object.lo_name, file, line);
	if (sx->sx_recurse != 0) {
		sx->sx_recurse--;
		return;
	}
	sx->sx_lock = SX_LOCK_UNLOCKED;
}

int _sx_try_upgrade(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_try_upgrade");
	if (!sx_shared_mode(sx) || sx_sharers(sx) == 0)
		panic("sx_try_upgrade: sx lock %s not share-locked", sx->lock_object.lo_name);
	if (sx_sharers(sx) != 1)
		return 0;
	sx->sx_lock = sx_curowner() | (sx->sx_lock & SX_LOCK_EXCLUSIVE_WAITERS);
	return 1;
}

void _sx_downgrade(struct sx *sx, const char *file, int line)
{
	sx_check(sx, "sx_downgrade");
	if (sx_shared_mode(sx) || sx_owner(sx) != sx_curowner() || sx->sx_recurse != 0)
		panic("sx_downgrade: sx lock %s not exclusively locked once", sx->lock_object.lo_name);
	sx->sx_lock = SX_ONE_SHARER | SX_LOCK_SHARED;
}

int sx_xlocked(struct sx *sx) { return !sx_shared_mode(sx) && sx_owner(sx) == sx_curowner(); }

void _sx_assert(struct sx *sx, int what, const char *file, int line)
{
	const char *name = sx->lock_object.lo_name;
	bool shared = sx_shared_mode(sx) && sx_sharers(sx) != 0;
	bool mine = sx_xlocked(sx);
	if ((what & SA_UNLOCKED) && (shared || mine))
		panic("Lock %s locked @ %s:%d", name, file, line);
	if ((what & SA_XLOCKED) && !mine)
		panic("Lock %s not exclusively locked @ %s:%d", name, file, line);
	if ((what & SA_SLOCKED) && !shared)
		panic("Lock %s not share locked @ %s:%d", name, file, line);
	if ((what & SA_LOCKED) && !(what & (SA_XLOCKED | SA_SLOCKED)) && !shared && !mine)
		panic("Lock %s not locked @ %s:%d", name, file, line);
	if ((what & SA_RECURSED) && (!mine || sx->sx_recurse == 0))
		panic("Lock %s not recursed @ %s:%d", name, file, line);
	if ((what & SA_NOTRECURSED) && mine && sx->sx_recurse != 0)
		panic("Lock %s recursed @ %s:%d", name, file, line);
}
