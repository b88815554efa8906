#ifndef _SYS_CONDVAR_H_
#define _SYS_CONDVAR_H_

// Condition variables: wait queues over the sleep queue of the variable's
// address, paired by the caller with a sleep mutex.
#include "sys/types.h"

struct mtx;

struct cv {
	const char *cv_description;      // the wait message
	int32_t cv_waiters;              // asleep and not signalled; under the chain lock
};

void cv_init(struct cv *cvp, const char *desc);
void cv_destroy(struct cv *cvp);
void cv_wait(struct cv *cvp, struct mtx *mp);
int cv_wait_sig(struct cv *cvp, struct mtx *mp);
int cv_timedwait(struct cv *cvp, struct mtx *mp, int timo);
int cv_timedwait_sig(struct cv *cvp, struct mtx *mp, int timo);
void cv_signal(struct cv *cvp);
void cv_broadcastpri(struct cv *cvp, int pri);
static inline void cv_broadcast(struct cv *cvp) { cv_broadcastpri(cvp, -1); }
static inline const char *cv_wmesg(const struct cv *cvp) { return cvp->cv_description; }

#endif
