// Event handler lists: registration, lookup and removal. Invocation is done
// in place by each invoking site (eventhandler_invoke in eventhandler.h).
//
// Lock order: eventhandler_mutex before a list's lock.
#include "sys/eventhandler.h"

#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_EVENTHANDLER, "eventhandler", "Event handler records");

static TAILQ_HEAD(, eventhandler_list) eventhandler_lists =
    TAILQ_HEAD_INITIALIZER(eventhandler_lists);
static int eventhandler_lists_initted;
static struct mtx eventhandler_mutex;

void eventhandler_init(void *dummy)
{
	(void)dummy;
	TAILQ_INIT(&eventhandler_lists);
	mtx_init(&eventhandler_mutex, "eventhandler", nullptr, MTX_DEF);
	eventhandler_lists_initted = 1;
}
SYSINIT(eventhandlers, SI_SUB_EVENTHANDLER, SI_ORDER_FIRST, eventhandler_init, nullptr);

// With the chain mutex held.
static struct eventhandler_list *_eventhandler_find_list(const char *name)
{
	struct eventhandler_list *list;

	mtx_assert(&eventhandler_mutex, MA_OWNED);
	TAILQ_FOREACH(list, &eventhandler_lists, el_link) {
		if (strcmp(name, list->el_name) == 0)
			return list;
	}
	return nullptr;
}

eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name,
    eventhandler_fn_t func, void *arg, int priority)
{
	struct eventhandler_list *new_list;
	struct eventhandler_reg *eg, *ep;
	size_t namelen;

	KASSERT(eventhandler_lists_initted,
	    ("eventhandler_register: %s before eventhandler_init", name));
	KASSERT(priority != EHE_DEAD_PRIORITY,
	    ("eventhandler_register: %s handler with the dead priority", name));

	mtx_lock(&eventhandler_mutex);
	if (list == nullptr)
		list = _eventhandler_find_list(name);
	if (list == nullptr) {
		// Allocate without the chain mutex (it may sleep), then look
		// again: another thread may have created the list meanwhile.
		mtx_unlock(&eventhandler_mutex);
		namelen = strlen(name);
		new_list = (struct eventhandler_list *)malloc(sizeof(*new_list) + namelen + 1,
		    M_EVENTHANDLER, M_WAITOK);
		mtx_lock(&eventhandler_mutex);
		if ((list = _eventhandler_find_list(name)) != nullptr) {
			free(new_list, M_EVENTHANDLER);
		} else {
			list = new_list;
			list->el_flags = 0;
			list->el_runcount = 0;
			memset(&list->el_lock, 0, sizeof(list->el_lock));
			list->el_name = (char *)(list + 1);
			memcpy(list->el_name, name, namelen + 1);
			TAILQ_INSERT_HEAD(&eventhandler_lists, list, el_link);
		}
	}
	if ((list->el_flags & EHL_INITTED) == 0) {
		TAILQ_INIT(&list->el_entries);
		mtx_init(&list->el_lock, list->el_name, "eventhandler list", MTX_DEF);
		list->el_flags |= EHL_INITTED;
	}
	mtx_unlock(&eventhandler_mutex);

	eg = (struct eventhandler_reg *)malloc(sizeof(*eg), M_EVENTHANDLER, M_WAITOK | M_ZERO);
	eg->ee_func = func;
	eg->ee_arg = arg;
	eg->ee_priority = priority;

	// Before the first live entry of a strictly greater priority, so equal
	// priorities run in registration order.
	mtx_lock(&list->el_lock);
	TAILQ_FOREACH(ep, &list->el_entries, ee_link) {
		if (ep->ee_priority != EHE_DEAD_PRIORITY && eg->ee_priority < ep->ee_priority) {
			TAILQ_INSERT_BEFORE(ep, eg, ee_link);
			break;
		}
	}
	if (ep == nullptr)
		TAILQ_INSERT_TAIL(&list->el_entries, eg, ee_link);
	mtx_unlock(&list->el_lock);
	return eg;
}

// Returns the list with its lock held.
struct eventhandler_list *eventhandler_find_list(const char *name)
{
	struct eventhandler_list *list;

	if (!eventhandler_lists_initted)
		return nullptr;
	mtx_lock(&eventhandler_mutex);
	list = _eventhandler_find_list(name);
	if (list != nullptr)
		mtx_lock(&list->el_lock);
	mtx_unlock(&eventhandler_mutex);
	return list;
}

// The caller holds the list's lock; it is released here. While an invocation
// walks the list, entries are only marked dead and the last walk frees them.
void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag)
{
	struct eventhandler_reg *ep;

	mtx_assert(&list->el_lock, MA_OWNED);
	if (tag != nullptr) {
		if (list->el_runcount == 0) {
			TAILQ_REMOVE(&list->el_entries, tag, ee_link);
			free(tag, M_EVENTHANDLER);
		} else {
			tag->ee_priority = EHE_DEAD_PRIORITY;
		}
	} else {
		if (list->el_runcount == 0) {
			while ((ep = TAILQ_FIRST(&list->el_entries)) != nullptr) {
				TAILQ_REMOVE(&list->el_entries, ep, ee_link);
				free(ep, M_EVENTHANDLER);
			}
		} else {
			TAILQ_FOREACH(ep, &list->el_entries, ee_link)
				ep->ee_priority = EHE_DEAD_PRIORITY;
		}
	}
	mtx_unlock(&list->el_lock);
}

void eventhandler_prune_list(struct eventhandler_list *list)
{
	struct eventhandler_reg *ep, *en;

	mtx_assert(&list->el_lock, MA_OWNED);
	TAILQ_FOREACH_SAFE(ep, &list->el_entries, ee_link, en) {
		if (ep->ee_priority == EHE_DEAD_PRIORITY) {
			TAILQ_REMOVE(&list->el_entries, ep, ee_link);
			free(ep, M_EVENTHANDLER);
		}
	}
}
