#ifndef _SYS_SELINFO_H_
#define _SYS_SELINFO_H_

// The select record every pollable object embeds: the thread waiting for it
// to become ready, and the kernel events attached to it.
#include "sys/queue.h"
#include "sys/types.h"

struct knote;
struct thread;

// The kernel events watching one object. The event-queue code owns its
// operations; objects only embed it.
SLIST_HEAD(klist, knote);
struct knlist {
	struct klist kl_list;
	void (*kl_lock)(void *arg);
	void (*kl_unlock)(void *arg);
	int (*kl_locked)(void *arg);
	void *kl_lockarg;
};

struct selinfo {
	LIST_ENTRY(selinfo) si_thrlist;   // in the recorded thread's td_selq
	struct thread *si_thread;         // the recorded thread, or null
	struct knlist si_note;
	uint16_t si_flags;                // SI_*
};

inline constexpr uint16_t SI_COLL = 0x0001;   // a second thread polled while one was recorded

static inline int SEL_WAITING(const struct selinfo *si)
{
	return si->si_thread != nullptr || (si->si_flags & SI_COLL) != 0;
}

// Under sellock: records td as waiting for si.
void selrecord(struct thread *td, struct selinfo *sip);
// The object became ready: wake the recorded thread (and every selecting
// thread after a collision).
void selwakeup(struct selinfo *sip);
void selwakeuppri(struct selinfo *sip, int pri);
// Kernel waiters over the same protocol: 0 woken, EWOULDBLOCK, or the
// signal's error.
int g_seltdwait(struct thread *td, int ticks);
// Forgets every record of td (it stops waiting).
void clear_selinfo_list(struct thread *td);

#endif
