// Kernel event notes, the object side: note lists that watched objects keep
// and the posting of events into them. A note that fires is marked active;
// the event queues that collect active notes build on this.
#include "sys/event.h"
#include "sys/mutex.h"
#include "sys/systm.h"

static struct mtx knlist_lock;
MTX_SYSINIT(knlist_lock, &knlist_lock, "knlist lock for lockless objects", MTX_DEF);

static void knlist_mtx_lock(void *arg) { mtx_lock((struct mtx *)arg); }
static void knlist_mtx_unlock(void *arg) { mtx_unlock((struct mtx *)arg); }
static int knlist_mtx_locked(void *arg) { return mtx_owned((struct mtx *)arg); }

void knlist_init(struct knlist *knl, struct mtx *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
    int (*kl_locked)(void *))
{
	knl->kl_lockarg = lock != nullptr ? (void *)lock : (void *)&knlist_lock;
	knl->kl_lock = kl_lock != nullptr ? kl_lock : knlist_mtx_lock;
	knl->kl_unlock = kl_unlock != nullptr ? kl_unlock : knlist_mtx_unlock;
	knl->kl_locked = kl_locked != nullptr ? kl_locked : knlist_mtx_locked;
	SLIST_INIT(&knl->kl_list);
}

void knlist_add(struct knlist *knl, struct knote *kn, int islocked)
{
	KASSERT(kn->kn_knlist == nullptr, ("knlist_add: note already on a list"));
	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_INSERT_HEAD(&knl->kl_list, kn, kn_selnext);
	kn->kn_knlist = knl;
	kn->kn_status &= ~KN_DETACHED;
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
}

static void knlist_remove_kq(struct knlist *knl, struct knote *kn, int knlislocked)
{
	KASSERT(kn->kn_knlist == knl, ("knlist_remove: note not on this list"));
	if (!knlislocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
	kn->kn_knlist = nullptr;
	kn->kn_status |= KN_DETACHED;
	if (!knlislocked)
		knl->kl_unlock(knl->kl_lockarg);
}

void knlist_remove(struct knlist *knl, struct knote *kn, int islocked)
{
	knlist_remove_kq(knl, kn, islocked);
}

void knlist_remove_inevent(struct knlist *knl, struct knote *kn)
{
	knlist_remove_kq(knl, kn, 1);
}

int knlist_empty(struct knlist *knl)
{
	return SLIST_EMPTY(&knl->kl_list);
}

void knlist_destroy(struct knlist *knl)
{
	KASSERT(SLIST_EMPTY(&knl->kl_list), ("knlist_destroy: notes still attached"));
	knl->kl_lockarg = nullptr;
	knl->kl_lock = nullptr;
	knl->kl_unlock = nullptr;
	knl->kl_locked = nullptr;
	SLIST_INIT(&knl->kl_list);
}

void knote(struct knlist *list, long hint, int islocked)
{
	struct knote *kn, *tkn;

	if (list == nullptr)
		return;
	if (!islocked)
		list->kl_lock(list->kl_lockarg);
	SLIST_FOREACH_SAFE(kn, &list->kl_list, kn_selnext, tkn) {
		if ((kn->kn_status & KN_INFLUX) != 0)
			continue;
		if (kn->kn_fop->f_event(kn, hint))
			kn->kn_status |= KN_ACTIVE;
	}
	if (!islocked)
		list->kl_unlock(list->kl_lockarg);
}
