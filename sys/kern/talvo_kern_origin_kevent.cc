// Origin events: a process posts events about itself through the
// multiplexed call; others watch them with the origin filter by process id.
// The notes hang on the process's own origin list, never on p_klist: an
// origin hint carries arbitrary data bits (0x80000000 would read as
// NOTE_EXIT to a process note), and a signal's hint would read as origin
// event bits.
#include "sys/abi/origin_event.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

int filt_originattach(struct knote *kn)
{
	struct proc *p = pfind((pid_t)kn->kn_id);
	if (p == nullptr)
		return ESRCH;
	int error = p_cansee(curthread, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	kn->kn_proc = p;
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&p->p_originklist, kn, 1);
	PROC_UNLOCK(p);
	return 0;
}

void filt_origindetach(struct knote *kn)
{
	if (kn->kn_knlist != nullptr)
		knlist_remove(kn->kn_knlist, kn, 0);
	kn->kn_proc = nullptr;
}

int filt_originevent(struct knote *kn, long hint)
{
	uint32_t bits = (uint32_t)hint & ORIGIN_EVENT_MASK;
	if (kn->kn_sfflags & bits) {
		kn->kn_fflags |= kn->kn_sfflags & bits;
		kn->kn_data = (int32_t)((uint32_t)hint & ~ORIGIN_EVENT_MASK);
	}
	return kn->kn_fflags != 0;
}

const struct filterops origin_filtops = {0, filt_originattach, filt_origindetach, filt_originevent};

void origin_filtops_init(void *) { (void)kqueue_add_filteropts(EVFILT_ORIGIN, &origin_filtops); }

} // namespace

SYSINIT(origin_filtops, SI_SUB_PSEUDO, SI_ORDER_ANY, origin_filtops_init, nullptr);

int origin_kevent_deliver(struct proc *p, const struct origin_event *ev)
{
	if ((ev->events & ~ORIGIN_EVENT_MASK) != 0)
		return EINVAL;
	PROC_LOCK(p);
	KNOTE_LOCKED(&p->p_originklist, (long)(ev->events | (ev->data & ~ORIGIN_EVENT_MASK)));
	PROC_UNLOCK(p);
	return 0;
}

int origin_kevent_post(uvaddr_t uaddr)
{
	struct origin_event ev;
	int error = copyin(uaddr, &ev, sizeof(ev));
	if (error != 0)
		return error;
	return origin_kevent_deliver(curthread->td_proc, &ev);
}
