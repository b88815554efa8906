// The event queue that serialises every topology change, the orphan queue
// and the washer: one thread runs them all under the topology lock.
#include <cstdarg>

#include "sys/geom/geom.h"
#include "sys/geom/geom_int.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/systm.h"

namespace {

// Runs queued functions one at a time in order of posting, with waiting orphans handled before
// each. Posting adds to the tail under the event mutex and wakes the thread, which takes the
// topology lock first and the mutex inside it. An event stays on the list while its function runs,
// which is how waiters and cancellers know it is unfinished. Withering work is done when the queue
// has run dry.
constexpr int G_N_EVENTREFS = 20;
constexpr int EVENT_DONE = 0x80000;
constexpr int EVENT_WAKEUP = 0x40000;
constexpr int EVENT_CANCELED = 0x20000;
constexpr int EV_RUNNING = 0x10000;   // at the head, its function running

// An event is freed by the event thread or by g_cancel_event, unless EVENT_WAKEUP is set; then the
// thread in g_waitfor_event owns it.
struct g_event {
	TAILQ_ENTRY(g_event) events;
	g_event_t *func;
	void *arg;
	int flag;
	void *ref[G_N_EVENTREFS];
};

TAILQ_HEAD(event_tailq_head, g_event) g_events = TAILQ_HEAD_INITIALIZER(g_events);
TAILQ_HEAD(, g_provider) g_doorstep = TAILQ_HEAD_INITIALIZER(g_doorstep);
struct mtx g_eventlock;
int g_wither_work;

// Tells each consumer's geom that the provider is gone. The safe list walk is needed because a
// callback may free its consumer, as g_dev_orphan does.
void g_orphan_register(struct g_provider *pp)
{
	g_topology_assert();
	// Consumers may destroy themselves; the wither bit decides afterwards.
	uint32_t wf = pp->flags & PROVIDER_WITHER;
	pp->flags &= ~PROVIDER_WITHER;
	struct g_consumer *cp, *cp2;
	LIST_FOREACH_SAFE(cp, &pp->consumers, consumers, cp2) {
		if (cp->geom->orphan != nullptr)
			cp->geom->orphan(cp);
	}
	// Destroyed only if it was withering on entry and the last consumer has left; otherwise the
	// bit is put back.
	if (LIST_EMPTY(&pp->consumers) && wf)
		g_destroy_provider(pp);
	else
		pp->flags |= wf;
}

int one_event()
{
	g_topology_assert();
	mtx_lock(&g_eventlock);
	struct g_provider *pp;
	while ((pp = TAILQ_FIRST(&g_doorstep)) != nullptr) {
		TAILQ_REMOVE(&g_doorstep, pp, orphan);
		// The mutex is released because the callbacks may sleep or post events.
		mtx_unlock(&g_eventlock);
		g_orphan_register(pp);
		mtx_lock(&g_eventlock);
	}
	struct g_event *ep = TAILQ_FIRST(&g_events);
	if (ep == nullptr) {
		wakeup(&g_pending_events);
		mtx_unlock(&g_eventlock);
		return 0;
	}
	// Marks the event so that g_cancel_event won't free it while its function runs without the
	// mutex.
	ep->flag |= EV_RUNNING;
	mtx_unlock(&g_eventlock);
	ep->func(ep->arg, 0);
	g_topology_assert();
	mtx_lock(&g_eventlock);
	TAILQ_REMOVE(&g_events, ep, events);
	ep->flag &= ~EV_RUNNING;
	if (ep->flag & EVENT_WAKEUP) {
		ep->flag |= EVENT_DONE;
		// After this unlock the waiter may free the event, so nothing below touches it.
		wakeup(ep);
		mtx_unlock(&g_eventlock);
	} else {
		mtx_unlock(&g_eventlock);
		free(ep, M_GEOM);
	}
	return 1;
}

int post_event(g_event_t *func, void *arg, int flag, int wuflag, struct g_event **epp, va_list ap)
{
	struct g_event *ep = (struct g_event *)malloc(sizeof(*ep), M_GEOM, flag | M_ZERO);
	if (ep == nullptr)
		return ENOMEM;
	ep->flag = wuflag;
	// References end at the first null or after 20; callers with fewer must pass a closing null.
	for (int i = 0; i < G_N_EVENTREFS; i++) {
		void *p = va_arg(ap, void *);
		if (p == nullptr)
			break;
		ep->ref[i] = p;
	}
	ep->func = func;
	ep->arg = arg;
	mtx_lock(&g_eventlock);
	TAILQ_INSERT_TAIL(&g_events, ep, events);
	mtx_unlock(&g_eventlock);
	wakeup(&g_wait_event);
	if (epp != nullptr)
		*epp = ep;
	curthread->td_pflags |= TDP_GEOM;
	return 0;
}

} // namespace

int g_pending_events;


void g_event_init(void)
{
	mtx_init(&g_eventlock, "GEOM orphanage", nullptr, MTX_DEF);
}

void g_orphan_provider(struct g_provider *pp, int error)
{
	KASSERT(error != 0, ("g_orphan_provider(%p(%s), 0) error must be non-zero", pp, pp->name));
	pp->error = error;
	mtx_lock(&g_eventlock);
	// The flag keeps a provider from being queued twice; a second call only changes its error.
	if (!(pp->flags & PROVIDER_ORPHAN)) {
		pp->flags |= PROVIDER_ORPHAN;
		TAILQ_INSERT_TAIL(&g_doorstep, pp, orphan);
	}
	mtx_unlock(&g_eventlock);
	wakeup(&g_wait_event);
}

void g_request_wither(void)
{
	g_wither_work = 1;
	wakeup(&g_wait_event);
}

void g_run_events(void)
{
	for (;;) {
		g_topology_lock();
		while (one_event())
			;
		g_topology_unlock();
		if (g_wither_work) {
			g_topology_lock();
			for (;;) {
				int r = g_wither_washer();
				// Bit 2 repeats the pass at once, while bit 1 is kept and prevents the sleep
				// below, so another round follows.
				g_wither_work = r & 1;
				if (!(r & 2))
					break;
			}
			g_topology_unlock();
		}
		mtx_lock(&g_eventlock);
		// The check and the sleep share the mutex, so a post can't slip between them.
		// g_request_wither doesn't take it, and there the timeout limits the delay to a tenth of a
		// second.
		if (TAILQ_EMPTY(&g_events) && TAILQ_EMPTY(&g_doorstep) && !g_wither_work)
			msleep(&g_wait_event, &g_eventlock, PRIBIO | PDROP, "-", hz / 10);
		else
			mtx_unlock(&g_eventlock);
	}
}

void g_cancel_event(void *ref)
{
	mtx_lock(&g_eventlock);
	struct g_provider *pp;
	TAILQ_FOREACH(pp, &g_doorstep, orphan) {
		if (pp == ref) {
			TAILQ_REMOVE(&g_doorstep, pp, orphan);
			break;
		}
	}
	struct g_event *ep, *epn;
	TAILQ_FOREACH_SAFE(ep, &g_events, events, epn) {
		// The running event stays; its thread finishes it.
		if (ep->flag & EV_RUNNING)
			continue;
		for (int n = 0; n < G_N_EVENTREFS && ep->ref[n] != nullptr; n++) {
			if (ep->ref[n] != ref)
				continue;
			TAILQ_REMOVE(&g_events, ep, events);
			// The function is called with the mutex held, so on EVENT_CANCEL it must not sleep,
			// post or cancel events.
			ep->func(ep->arg, EVENT_CANCEL);
			if (ep->flag & EVENT_WAKEUP) {
				ep->flag |= EVENT_DONE | EVENT_CANCELED;
				wakeup(ep);
			} else {
				free(ep, M_GEOM);
			}
			// The event may be freed by now, so its other references must not be read.
			break;
		}
	}
	if (TAILQ_EMPTY(&g_events))
		wakeup(&g_pending_events);
	mtx_unlock(&g_eventlock);
}

int g_post_event(g_event_t *func, void *arg, int flag, ...)
{
	va_list ap;
	va_start(ap, flag);
	int error = post_event(func, arg, flag, 0, nullptr, ap);
	va_end(ap);
	return error;
}

// Sleeps until the function has run, or returns EAGAIN if it was cancelled. Calling it from an
// event function would deadlock, as the thread would wait for itself.
int g_waitfor_event(g_event_t *func, void *arg, int flag, ...)
{
	struct g_event *ep;
	va_list ap;
	va_start(ap, flag);
	int error = post_event(func, arg, flag, EVENT_WAKEUP, &ep, ap);
	va_end(ap);
	if (error != 0)
		return error;
	mtx_lock(&g_eventlock);
	while (!(ep->flag & EVENT_DONE))
		msleep(ep, &g_eventlock, PRIBIO, "g_waitfor_event", hz);
	error = (ep->flag & EVENT_CANCELED) ? EAGAIN : 0;
	mtx_unlock(&g_eventlock);
	free(ep, M_GEOM);
	return error;
}

void g_waitidle(void)
{
	mtx_lock(&g_eventlock);
	// The running event is still on the list, so this also waits for it to finish.
	while (!TAILQ_EMPTY(&g_events))
		msleep(&g_pending_events, &g_eventlock, PPAUSE, "g_waitidle", hz / 5);
	mtx_unlock(&g_eventlock);
	curthread->td_pflags &= ~TDP_GEOM;
}
