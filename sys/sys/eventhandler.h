#ifndef _SYS_EVENTHANDLER_H_
#define _SYS_EVENTHANDLER_H_

// Event handlers: named, priority-ordered lists of callbacks. A registrant
// adds a function and an argument under an event's name; the code where the
// event happens looks the list up by name and calls every handler, lowest
// priority first. Lists are created on first registration.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/systm.h"
#include "sys/types.h"

// A handler as stored; each event fixes the real signature, whose first
// parameter is the registration argument.
typedef void (*eventhandler_fn_t)(void);

struct eventhandler_reg {
	TAILQ_ENTRY(eventhandler_reg) ee_link;
	int32_t ee_priority;      // lower runs first; EHE_DEAD_PRIORITY: removed
	void *ee_arg;
	eventhandler_fn_t ee_func;
};

typedef struct eventhandler_reg *eventhandler_tag;

struct eventhandler_list {
	char *el_name;            // the copy behind the record
	uint32_t el_flags;
	uint32_t el_runcount;     // invocations walking the list
	struct mtx el_lock;
	TAILQ_ENTRY(eventhandler_list) el_link;
	TAILQ_HEAD(, eventhandler_reg) el_entries;
};

inline constexpr uint32_t EHL_INITTED = 1u << 0;
inline constexpr int32_t EHE_DEAD_PRIORITY = -1;

// Priorities of the kernel's registrants.
inline constexpr int EVENTHANDLER_PRI_FIRST = 0;
inline constexpr int EVENTHANDLER_PRI_ANY = 10000;
inline constexpr int EVENTHANDLER_PRI_LAST = 20000;

MALLOC_DECLARE(M_EVENTHANDLER);

void eventhandler_init(void *dummy);
eventhandler_tag eventhandler_register(struct eventhandler_list *list, const char *name,
    eventhandler_fn_t func, void *arg, int priority);
struct eventhandler_list *eventhandler_find_list(const char *name);
void eventhandler_deregister(struct eventhandler_list *list, eventhandler_tag tag);
void eventhandler_prune_list(struct eventhandler_list *list);

// Run every live handler of a list the caller found with
// eventhandler_find_list (its lock held); the lock is released on return.
// Handlers run unlocked, so they may register or deregister on the same list;
// the run count keeps entries from being freed under the walk.
template <typename Fn, typename... Args>
static inline void eventhandler_run(struct eventhandler_list *list, Args... args)
{
	struct eventhandler_reg *ep;

	mtx_assert(&list->el_lock, MA_OWNED);
	list->el_runcount++;
	KASSERT(list->el_runcount != 0, ("eventhandler_run: runcount overflow"));
	for (ep = TAILQ_FIRST(&list->el_entries); ep != nullptr; ep = TAILQ_NEXT(ep, ee_link)) {
		if (ep->ee_priority == EHE_DEAD_PRIORITY)
			continue;
		mtx_unlock(&list->el_lock);
		reinterpret_cast<Fn>(ep->ee_func)(ep->ee_arg, args...);
		mtx_lock(&list->el_lock);
	}
	KASSERT(list->el_runcount > 0, ("eventhandler_run: runcount underflow"));
	list->el_runcount--;
	if (list->el_runcount == 0)
		eventhandler_prune_list(list);
	mtx_unlock(&list->el_lock);
}

// Invoke the event of that name; nothing happens while nobody registered.
template <typename Fn, typename... Args>
static inline void eventhandler_invoke(const char *name, Args... args)
{
	struct eventhandler_list *list = eventhandler_find_list(name);

	if (list != nullptr)
		eventhandler_run<Fn>(list, args...);
}

template <typename Fn>
static inline eventhandler_fn_t eventhandler_fn(Fn func)
{
	return reinterpret_cast<eventhandler_fn_t>(func);
}

// Typed use: EVENTHANDLER_DECLARE(name, type) fixes an event's handler type
// once (type is a function pointer type taking the registration argument
// first); registrations and invocations are then checked against it.
//
//   typedef void (*shutdown_fn)(void *, int);
//   EVENTHANDLER_DECLARE(shutdown_final, shutdown_fn);
//   tag = EVENTHANDLER_REGISTER(shutdown_final, my_handler, arg, 0);
//   EVENTHANDLER_INVOKE(shutdown_final, howto);
#define EVENTHANDLER_DECLARE(name, type)                                       \
	struct eventhandler_entry_##name {                                     \
		typedef type handler_t;                                        \
	}

#define EVENTHANDLER_REGISTER(name, func, arg, priority)                       \
	eventhandler_register(nullptr, #name,                                  \
	    eventhandler_fn(static_cast<eventhandler_entry_##name::handler_t>(func)), \
	    (arg), (priority))

#define EVENTHANDLER_DEREGISTER(name, tag)                                     \
	do {                                                                   \
		struct eventhandler_list *_el;                                 \
		if ((_el = eventhandler_find_list(#name)) != nullptr)          \
			eventhandler_deregister(_el, (tag));                   \
	} while (0)

#define EVENTHANDLER_INVOKE(name, ...)                                         \
	eventhandler_invoke<eventhandler_entry_##name::handler_t>(#name __VA_OPT__(,) __VA_ARGS__)

#endif
