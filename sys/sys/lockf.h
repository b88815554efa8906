#ifndef _SYS_LOCKF_H_
#define _SYS_LOCKF_H_
// Advisory byte-range and whole-file locks of local files.
#include "sys/fcntl.h"
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct vop_advlock_args;

struct lockf;
TAILQ_HEAD(locklist, lockf);

struct lockf {
	int16_t lf_flags;             // F_WAIT, F_FLOCK, F_POSIX
	int16_t lf_type;              // F_RDLCK, F_UNLCK, F_WRLCK
	int64_t lf_start;
	int64_t lf_end;               // -1: to the end of the file
	void *lf_id;                  // the process (POSIX) or the open file (flock)
	struct lockf **lf_head;
	void *lf_inode;               // always null
	struct lockf *lf_next;        // granted: the next lock; waiting: the blocker
	struct locklist lf_blkhd;     // locks waiting for this one
	TAILQ_ENTRY(lockf) lf_block;  // in the blocker's waiting list
};

// Request flags: F_WAIT, F_FLOCK and F_POSIX of sys/fcntl.h.

inline constexpr int MAXLOCKDEPTH = 50;

MALLOC_DECLARE(M_LOCKF);

int lf_advlock(struct vop_advlock_args *ap, struct lockf **head, int64_t size);

#endif
