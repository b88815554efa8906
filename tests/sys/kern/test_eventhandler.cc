// Event handler lists: ordering, removal during a walk, removal of all, and
// events nobody registered for.
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

typedef void (*test_event_fn)(void *arg, int value);
EVENTHANDLER_DECLARE(test_order, test_event_fn);
EVENTHANDLER_DECLARE(test_selfdereg, test_event_fn);
EVENTHANDLER_DECLARE(test_all, test_event_fn);
EVENTHANDLER_DECLARE(test_nobody, test_event_fn);

int calls[16];
int ncalls;
int last_value;

void record(void *arg, int value)
{
	if (ncalls < (int)(sizeof(calls) / sizeof(calls[0])))
		calls[ncalls++] = (int)(intptr_t)arg;
	last_value = value;
}

void reset_calls(void)
{
	ncalls = 0;
	last_value = 0;
}

// Entries of a list, live or dead.
int count_entries(const char *name, int *dead)
{
	struct eventhandler_list *list = eventhandler_find_list(name);
	struct eventhandler_reg *ep;
	int n = 0;

	*dead = 0;
	if (list == nullptr)
		return -1;
	TAILQ_FOREACH(ep, &list->el_entries, ee_link) {
		n++;
		if (ep->ee_priority == EHE_DEAD_PRIORITY)
			(*dead)++;
	}
	mtx_unlock(&list->el_lock);
	return n;
}

eventhandler_tag self_tag;
eventhandler_tag victim_tag;
int dead_seen_during_walk;

void self_deregister(void *arg, int value)
{
	struct eventhandler_list *list;

	record(arg, value);
	list = eventhandler_find_list("test_selfdereg");
	if (list != nullptr)
		eventhandler_deregister(list, self_tag);
}

void deregister_victim(void *arg, int value)
{
	record(arg, value);
	EVENTHANDLER_DEREGISTER(test_selfdereg, victim_tag);
}

void check_marked_dead(void *arg, int value)
{
	int dead;

	record(arg, value);
	(void)count_entries("test_selfdereg", &dead);
	dead_seen_during_walk = dead;
}

void deregister_everything(void *arg, int value)
{
	record(arg, value);
	EVENTHANDLER_DEREGISTER(test_all, nullptr);
}

} // namespace

// Equal priorities run in registration order, lower priorities first.
KTEST(Eventhandler, PriorityOrder)
{
	int dead;

	reset_calls();
	EVENTHANDLER_REGISTER(test_order, record, (void *)10, 10000);
	EVENTHANDLER_REGISTER(test_order, record, (void *)0, 0);
	EVENTHANDLER_REGISTER(test_order, record, (void *)11, 10000);
	EVENTHANDLER_REGISTER(test_order, record, (void *)20, 20000);
	EVENTHANDLER_REGISTER(test_order, record, (void *)1, EVENTHANDLER_PRI_FIRST);
	EVENTHANDLER_REGISTER(test_order, record, (void *)12, EVENTHANDLER_PRI_ANY);
	EVENTHANDLER_INVOKE(test_order, 77);

	static const int want[] = { 0, 1, 10, 11, 12, 20 };
	KT_ASSERT_EQ(ncalls, 6);
	for (int i = 0; i < 6; i++)
		KT_EXPECT_EQ(calls[i], want[i]);
	KT_EXPECT_EQ(last_value, 77);
	KT_EXPECT_EQ(count_entries("test_order", &dead), 6);
	KT_EXPECT_EQ(dead, 0);

	// A second walk sees the same list.
	reset_calls();
	EVENTHANDLER_INVOKE(test_order, 78);
	KT_EXPECT_EQ(ncalls, 6);
}

KTEST(Eventhandler, FindListHoldsItsLock)
{
	struct eventhandler_list *list;

	KT_EXPECT_EQ(eventhandler_find_list("test_find"), (struct eventhandler_list *)nullptr);
	eventhandler_tag tag = eventhandler_register(nullptr, "test_find",
	    eventhandler_fn(record), (void *)5, 7);
	KT_ASSERT_TRUE(tag != nullptr);
	KT_EXPECT_EQ(tag->ee_priority, 7);
	KT_EXPECT_EQ(tag->ee_arg, (void *)5);

	list = eventhandler_find_list("test_find");
	KT_ASSERT_TRUE(list != nullptr);
	KT_EXPECT_TRUE(mtx_owned(&list->el_lock));
	KT_EXPECT_STREQ(list->el_name, "test_find");
	KT_EXPECT_STREQ(list->el_lock.lock_object.lo_name, "test_find");
	KT_EXPECT_STREQ(list->el_lock.lock_object.lo_type, "eventhandler list");
	KT_EXPECT_TRUE((list->el_flags & EHL_INITTED) != 0);
	KT_EXPECT_EQ(list->el_runcount, 0u);
	mtx_unlock(&list->el_lock);

	// Names match exactly.
	KT_EXPECT_EQ(eventhandler_find_list("test_fin"), (struct eventhandler_list *)nullptr);
	KT_EXPECT_EQ(eventhandler_find_list("test_find2"), (struct eventhandler_list *)nullptr);

	// Registering on a list given directly adds to that list.
	list = eventhandler_find_list("test_find");
	mtx_unlock(&list->el_lock);
	eventhandler_register(list, "test_find", eventhandler_fn(record), (void *)6, 7);
	reset_calls();
	eventhandler_invoke<test_event_fn>("test_find", 3);
	KT_EXPECT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0], 5);
	KT_EXPECT_EQ(calls[1], 6);
}

// A handler that removes itself mid-walk is only marked dead, the walk goes
// on with its successor, and the entry is freed when the walk ends.
KTEST(Eventhandler, SelfDeregisterDuringInvocation)
{
	uint64_t before;
	int dead;

	reset_calls();
	EVENTHANDLER_REGISTER(test_selfdereg, record, (void *)1, 0);
	self_tag = EVENTHANDLER_REGISTER(test_selfdereg, self_deregister, (void *)2, 100);
	EVENTHANDLER_REGISTER(test_selfdereg, check_marked_dead, (void *)3, 200);
	EVENTHANDLER_REGISTER(test_selfdereg, record, (void *)4, 300);
	before = M_EVENTHANDLER->ks_memuse;

	EVENTHANDLER_INVOKE(test_selfdereg, 1);
	KT_ASSERT_EQ(ncalls, 4);
	KT_EXPECT_EQ(calls[1], 2);
	KT_EXPECT_EQ(calls[2], 3);
	KT_EXPECT_EQ(calls[3], 4);
	KT_EXPECT_EQ(dead_seen_during_walk, 1);       // still linked, marked dead
	KT_EXPECT_EQ(count_entries("test_selfdereg", &dead), 3);
	KT_EXPECT_EQ(dead, 0);
	KT_EXPECT_LT(M_EVENTHANDLER->ks_memuse, before);

	reset_calls();
	EVENTHANDLER_INVOKE(test_selfdereg, 2);
	KT_ASSERT_EQ(ncalls, 3);
	KT_EXPECT_EQ(calls[0], 1);
	KT_EXPECT_EQ(calls[1], 3);
	KT_EXPECT_EQ(calls[2], 4);
	KT_EXPECT_EQ(dead_seen_during_walk, 0);
}

// A handler that removes a later one keeps it from running in that walk.
KTEST(Eventhandler, DeregisterLaterHandlerDuringInvocation)
{
	int dead;

	reset_calls();
	EVENTHANDLER_REGISTER(test_selfdereg, deregister_victim, (void *)1, 0);
	victim_tag = EVENTHANDLER_REGISTER(test_selfdereg, record, (void *)2, 10);
	EVENTHANDLER_REGISTER(test_selfdereg, record, (void *)3, 20);
	EVENTHANDLER_INVOKE(test_selfdereg, 0);
	KT_ASSERT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0], 1);
	KT_EXPECT_EQ(calls[1], 3);
	KT_EXPECT_EQ(count_entries("test_selfdereg", &dead), 2);
}

KTEST(Eventhandler, DeregisterAll)
{
	uint64_t before = M_EVENTHANDLER->ks_memuse;
	struct eventhandler_list *list;
	int dead;

	EVENTHANDLER_REGISTER(test_all, record, (void *)1, 0);
	uint64_t with_list = M_EVENTHANDLER->ks_memuse;
	EVENTHANDLER_REGISTER(test_all, record, (void *)2, 0);
	EVENTHANDLER_REGISTER(test_all, record, (void *)3, 0);
	KT_EXPECT_GT(with_list, before);

	list = eventhandler_find_list("test_all");
	KT_ASSERT_TRUE(list != nullptr);
	eventhandler_deregister(list, nullptr);
	KT_EXPECT_FALSE(mtx_owned(&list->el_lock));     // released on return
	// The entries are gone, the list stays.
	KT_EXPECT_EQ(count_entries("test_all", &dead), 0);
	KT_EXPECT_LT(M_EVENTHANDLER->ks_memuse, with_list);
	reset_calls();
	EVENTHANDLER_INVOKE(test_all, 1);
	KT_EXPECT_EQ(ncalls, 0);

	// It can be registered on again.
	EVENTHANDLER_REGISTER(test_all, record, (void *)4, 0);
	EVENTHANDLER_INVOKE(test_all, 1);
	KT_ASSERT_EQ(ncalls, 1);
	KT_EXPECT_EQ(calls[0], 4);
}

// Removing every entry during a walk stops the walk and frees them all when
// it ends.
KTEST(Eventhandler, DeregisterAllDuringInvocation)
{
	int dead;

	reset_calls();
	EVENTHANDLER_REGISTER(test_all, record, (void *)1, 0);
	EVENTHANDLER_REGISTER(test_all, deregister_everything, (void *)2, 1);
	EVENTHANDLER_REGISTER(test_all, record, (void *)3, 2);
	EVENTHANDLER_INVOKE(test_all, 0);
	KT_ASSERT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0], 1);
	KT_EXPECT_EQ(calls[1], 2);
	KT_EXPECT_EQ(count_entries("test_all", &dead), 0);
}

// Nobody registered: no list, no handler, and no lock left behind.
KTEST(Eventhandler, InvokeUnregisteredEvent)
{
	uint64_t before = M_EVENTHANDLER->ks_memuse;

	reset_calls();
	EVENTHANDLER_INVOKE(test_nobody, 5);
	KT_EXPECT_EQ(ncalls, 0);
	KT_EXPECT_EQ(eventhandler_find_list("test_nobody"), (struct eventhandler_list *)nullptr);
	KT_EXPECT_EQ(M_EVENTHANDLER->ks_memuse, before);   // invoking creates nothing

	// The chain is free for the next registration.
	EVENTHANDLER_REGISTER(test_nobody, record, (void *)9, 0);
	EVENTHANDLER_INVOKE(test_nobody, 5);
	KT_EXPECT_EQ(ncalls, 1);
}

// Registration inside a handler of the same list is allowed; the new entry
// is on the list afterwards.
namespace {
void register_more(void *arg, int value)
{
	record(arg, value);
	if (ncalls == 1)
		EVENTHANDLER_REGISTER(test_order, record, (void *)99, -5);
}
} // namespace

KTEST(Eventhandler, RegisterDuringInvocation)
{
	int dead;

	reset_calls();
	EVENTHANDLER_REGISTER(test_order, register_more, (void *)1, 0);
	EVENTHANDLER_INVOKE(test_order, 0);
	KT_EXPECT_EQ(ncalls, 1);        // the new entry sorts before the walk's position
	KT_EXPECT_EQ(count_entries("test_order", &dead), 2);
	reset_calls();
	EVENTHANDLER_INVOKE(test_order, 0);
	KT_ASSERT_EQ(ncalls, 2);
	KT_EXPECT_EQ(calls[0], 99);
	KT_EXPECT_EQ(calls[1], 1);
}
