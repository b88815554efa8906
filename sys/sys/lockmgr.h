#ifndef _SYS_LOCKMGR_H_
#define _SYS_LOCKMGR_H_

// Lock-manager locks: shared, exclusive, upgrade and drain requests on a
// record guarded by an interlock mutex borrowed from the lockbuilder pool.
#include "sys/lock_rank.h"
#include "sys/types.h"

struct mtx;
struct thread;

struct lockmgr_lock {
	struct mtx *lk_interlock;
	uint32_t lk_flags;               // options in bits 4-11, state in bits 16-25
	int32_t lk_sharecount;
	int32_t lk_waitcount;
	int16_t lk_exclusivecount;
	int16_t lk_prio;
	uint16_t lk_rank;                // enum lock_rank, from the wait message
	const char *lk_wmesg;
	int32_t lk_timo;
	struct thread *lk_lockholder;
	struct lockmgr_lock *lk_newlock; // while waiters move to another lock
};

// Request types.
inline constexpr uint32_t LK_TYPE_MASK = 0x0000000f;
inline constexpr uint32_t LK_SHARED = 0x00000001;
inline constexpr uint32_t LK_EXCLUSIVE = 0x00000002;
inline constexpr uint32_t LK_UPGRADE = 0x00000003;
inline constexpr uint32_t LK_EXCLUPGRADE = 0x00000004;
inline constexpr uint32_t LK_DOWNGRADE = 0x00000005;
inline constexpr uint32_t LK_RELEASE = 0x00000006;
inline constexpr uint32_t LK_DRAIN = 0x00000007;
inline constexpr uint32_t LK_EXCLOTHER = 0x00000008;   // status: held exclusively by another
// External options.
inline constexpr uint32_t LK_EXTFLG_MASK = 0x00000ff0;
inline constexpr uint32_t LK_NOWAIT = 0x00000010;
inline constexpr uint32_t LK_SLEEPFAIL = 0x00000020;
inline constexpr uint32_t LK_CANRECURSE = 0x00000040;
inline constexpr uint32_t LK_NOSHARE = 0x00000080;
inline constexpr uint32_t LK_TIMELOCK = 0x00000100;
// Control bits of a request.
inline constexpr uint32_t LK_INTERLOCK = 0x00002000;
inline constexpr uint32_t LK_INTERNAL = 0x00200000;
// Internal state.
inline constexpr uint32_t LK_WANT_UPGRADE = 0x00010000;
inline constexpr uint32_t LK_WANT_EXCL = 0x00020000;
inline constexpr uint32_t LK_HAVE_EXCL = 0x00040000;
inline constexpr uint32_t LK_WAITDRAIN = 0x00080000;
inline constexpr uint32_t LK_DRAINING = 0x00100000;
inline constexpr uint32_t LK_SHARE_NONZERO = 0x01000000;
inline constexpr uint32_t LK_WAIT_NONZERO = 0x02000000;

// Holders that are not threads.
#define LK_NOPROC ((struct thread *)(intptr_t)-1)
#define LK_KERNPROC ((struct thread *)(intptr_t)-2)

void lockinit(struct lockmgr_lock *lkp, int prio, const char *wmesg, int timo, int flags);
void lockdestroy(struct lockmgr_lock *lkp);
int lockmgr(struct lockmgr_lock *lkp, u_int flags, struct mtx *interlkp, struct thread *td);
int lockstatus(struct lockmgr_lock *lkp, struct thread *td);
int lockcount(struct lockmgr_lock *lkp);
int lockwaiters(struct lockmgr_lock *lkp);
void transferlockers(struct lockmgr_lock *from, struct lockmgr_lock *to);
void lockmgr_printinfo(struct lockmgr_lock *lkp);

#endif
