// Mutexes. One processor and no preemption: until threads can block, a
// contested sleep mutex can only mean a bug, so it panics; spin mutexes are
// interrupt-disabled sections.
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/systm.h"

struct mtx Giant;

static inline uintptr_t mtx_curowner(void) { return (uintptr_t)curthread; }

void mtx_init(struct mtx *m, const char *name, const char *type, int opts)
{
	m->lock_object.lo_name = name;
	m->lock_object.lo_type = type != nullptr ? type : name;
	m->lock_object.lo_flags = LO_INITIALIZED | (uint32_t)opts;
	m->mtx_lock = MTX_UNOWNED;
	m->mtx_recurse = 0;
}

void mtx_destroy(struct mtx *m)
{
	if (m->mtx_lock != MTX_UNOWNED)
		panic("mtx_destroy: %s still owned", m->lock_object.lo_name);
	m->lock_object.lo_flags = 0;
}

int mtx_initialized(struct mtx *m) { return (m->lock_object.lo_flags & LO_INITIALIZED) != 0; }

int mtx_owned(struct mtx *m) { return m->mtx_lock == mtx_curowner(); }

static void mtx_take(struct mtx *m, const char *op)
{
	if (!(m->lock_object.lo_flags & LO_INITIALIZED))
		panic("%s: mutex not initialized", op);
	if (m->mtx_lock == mtx_curowner()) {
		if (!(m->lock_object.lo_flags & MTX_RECURSE))
			panic("%s: recursed on non-recursive mutex %s", op, m->lock_object.lo_name);
		m->mtx_recurse++;
		return;
	}
	if (m->mtx_lock != MTX_UNOWNED)
		panic("%s: contested mutex %s", op, m->lock_object.lo_name);
	m->mtx_lock = mtx_curowner();
}

static void mtx_release(struct mtx *m, const char *op)
{
	if (m->mtx_lock != mtx_curowner())
		panic("%s: mutex %s not owned", op, m->lock_object.lo_name);
	if (m->mtx_recurse != 0) {
		m->mtx_recurse--;
		return;
	}
	m->mtx_lock = MTX_UNOWNED;
}

void mtx_lock(struct mtx *m) { mtx_take(m, "mtx_lock"); }
void mtx_unlock(struct mtx *m) { mtx_release(m, "mtx_unlock"); }

int mtx_trylock(struct mtx *m)
{
	if (m->mtx_lock != MTX_UNOWNED && !(m->mtx_lock == mtx_curowner() && (m->lock_object.lo_flags & MTX_RECURSE)))
		return 0;
	mtx_take(m, "mtx_trylock");
	return 1;
}

void mtx_lock_spin(struct mtx *m)
{
	spinlock_enter();
	mtx_take(m, "mtx_lock_spin");
}

void mtx_unlock_spin(struct mtx *m)
{
	mtx_release(m, "mtx_unlock_spin");
	spinlock_exit();
}

void mtx_assert(struct mtx *m, int what)
{
	bool owned = mtx_owned(m);
	if ((what & MA_OWNED) && !owned)
		panic("mutex %s not owned", m->lock_object.lo_name);
	if ((what & MA_NOTOWNED) && owned)
		panic("mutex %s owned", m->lock_object.lo_name);
	if ((what & MA_RECURSED) && m->mtx_recurse == 0)
		panic("mutex %s not recursed", m->lock_object.lo_name);
	if ((what & MA_NOTRECURSED) && m->mtx_recurse != 0)
		panic("mutex %s recursed", m->lock_object.lo_name);
}

// Called once by the machine start-up before any other lock is used.
void mutex_init(void)
{
	mtx_init(&Giant, "Giant", nullptr, MTX_DEF | MTX_RECURSE);
}
