#ifndef _SYS_LOCK_H_
#define _SYS_LOCK_H_

// Lock objects: the common head of every mutex, sx and reader/writer lock,
// and the table of lock classes it points into.
#include "sys/lock_rank.h"
#include "sys/types.h"

struct lock_object {
	const char *lo_name;          // also the wait message of an sx sleeper
	const char *lo_type;          // the name when none was given
	uint32_t lo_flags;
	uint16_t lo_rank;             // enum lock_rank, from the name at init
};

struct lock_class {
	const char *lc_name;
	uint32_t lc_flags;
	void (*lc_ddb_show)(struct lock_object *lock);
};

// Class flags.
inline constexpr uint32_t LC_SLEEPLOCK = 0x01;
inline constexpr uint32_t LC_SPINLOCK = 0x02;
inline constexpr uint32_t LC_SLEEPABLE = 0x04;
inline constexpr uint32_t LC_RECURSABLE = 0x08;
inline constexpr uint32_t LC_UPGRADABLE = 0x10;

// Header flags.
inline constexpr uint32_t LO_CLASSFLAGS = 0x0000ffff;   // the lock kind's own options
inline constexpr uint32_t LO_INITIALIZED = 0x00010000;
inline constexpr uint32_t LO_WITNESS = 0x00020000;
inline constexpr uint32_t LO_QUIET = 0x00040000;
inline constexpr uint32_t LO_RECURSABLE = 0x00080000;
inline constexpr uint32_t LO_SLEEPABLE = 0x00100000;
inline constexpr uint32_t LO_UPGRADABLE = 0x00200000;
inline constexpr uint32_t LO_DUPOK = 0x00400000;
inline constexpr uint32_t LO_CLASSMASK = 0x0f000000;
inline constexpr uint32_t LO_NOPROFILE = 0x10000000;
inline constexpr uint32_t LO_CLASSSHIFT = 24;

inline constexpr int LOCK_CLASS_MAX = 15;

extern struct lock_class lock_class_mtx_spin;
extern struct lock_class lock_class_mtx_sleep;
extern struct lock_class lock_class_sx;
extern struct lock_class lock_class_rw;
extern struct lock_class *lock_classes[LOCK_CLASS_MAX];

static inline u_int lock_class_index(const struct lock_object *lock)
{
	return (lock->lo_flags & LO_CLASSMASK) >> LO_CLASSSHIFT;
}

// The class of a lock, or null for an index with no class.
static inline struct lock_class *LOCK_CLASS(const struct lock_object *lock)
{
	u_int i = lock_class_index(lock);
	return i < (u_int)LOCK_CLASS_MAX ? lock_classes[i] : nullptr;
}

// The caller has zeroed the header.
void lock_init(struct lock_object *lock, struct lock_class *lock_class, const char *name,
    const char *type, uint32_t flags);
void lock_destroy(struct lock_object *lock);

// The rank check of the lock classes' acquire and release paths.
#ifdef LOCK_RANK_CHECK
// Every spin lock ranks above every sleep lock: panics on a blocking
// acquire of a sleep lock under a spin lock.
void lock_class_check(const struct lock_object *lo, const char *file, int line);
#else
static inline void lock_class_check(const struct lock_object *, const char *, int) {}
#endif

static inline void lock_rank_before(const struct lock_object *lo, const char *file, int line)
{
	const struct lock_class *lc = LOCK_CLASS(lo);
	if (lc != nullptr && !(lc->lc_flags & LC_SPINLOCK))
		lock_class_check(lo, file, line);
	if (lo->lo_rank != LR_NONE)
		lock_rank_check(lo, lo->lo_name, lo->lo_rank, file, line);
}
static inline void lock_rank_after(const struct lock_object *lo, const char *file, int line)
{
	if (lo->lo_rank != LR_NONE)
		lock_rank_hold(lo, lo->lo_name, lo->lo_rank, (lo->lo_flags & LO_SLEEPABLE) != 0, file, line);
}
static inline void lock_rank_release(const struct lock_object *lo)
{
	if (lo->lo_rank != LR_NONE)
		lock_rank_drop(lo);
}

// The debugger's "show lock": the class, name, type and the class's state.
void db_show_lock(struct lock_object *lock);

#endif
