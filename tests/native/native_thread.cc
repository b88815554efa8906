// Native threads' records (native_thread.h): a short list under a spin
// lock, since forks, exits and every call of native code look in it, and
// a record is looked up from any context the kernel frees threads in.
// Records are never freed: one let go, or left by a thread the kernel
// freed, waits on the spare list for the next thread that needs one.
#include "tests/native/native_thread.h"

#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/queue.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_NATIVETD, "nativetd", "native threads' user-side records");

typedef void (*thread_event_fn)(void *, struct thread *);
typedef void (*process_fork_fn)(void *, struct proc *, struct proc *, int);
EVENTHANDLER_DECLARE(thread_dtor, thread_event_fn);
EVENTHANDLER_DECLARE(process_fork, process_fork_fn);

namespace {

struct native_td {
	LIST_ENTRY(native_td) nt_link;
	struct thread *nt_td;
	int (*nt_ucont)(void *);
	void *nt_ucont_arg;
	uvaddr_t nt_sigsp;
};

LIST_HEAD(native_td_list, native_td);
struct native_td_list native_tds = LIST_HEAD_INITIALIZER(native_tds);
struct native_td_list native_spare = LIST_HEAD_INITIALIZER(native_spare);
struct mtx native_td_lock;
MTX_SYSINIT(native_td_lock, &native_td_lock, "native thread records", MTX_SPIN);

struct native_td *lookup(struct thread *td)
{
	struct native_td *nt;
	LIST_FOREACH(nt, &native_tds, nt_link)
		if (nt->nt_td == td)
			return nt;
	return nullptr;
}

// The spare list takes a record that holds nothing. Called with the lock.
void idle_check(struct native_td *nt)
{
	if (nt->nt_ucont != nullptr || nt->nt_sigsp != 0)
		return;
	LIST_REMOVE(nt, nt_link);
	nt->nt_td = nullptr;
	LIST_INSERT_HEAD(&native_spare, nt, nt_link);
}

// td's record, made if it has none; returns with the lock held.
struct native_td *lookup_or_make(struct thread *td)
{
	mtx_lock_spin(&native_td_lock);
	struct native_td *nt = lookup(td);
	if (nt == nullptr && (nt = LIST_FIRST(&native_spare)) != nullptr)
		LIST_REMOVE(nt, nt_link);
	if (nt == nullptr) {
		mtx_unlock_spin(&native_td_lock);
		auto *fresh = (struct native_td *)malloc(sizeof(struct native_td), M_NATIVETD, M_WAITOK | M_ZERO);
		mtx_lock_spin(&native_td_lock);
		// Only td and its parent before td runs make its record: it is
		// still missing.
		nt = fresh;
	} else if (nt->nt_td == td) {
		return nt;
	}
	nt->nt_td = td;
	nt->nt_ucont = nullptr;
	nt->nt_ucont_arg = nullptr;
	nt->nt_sigsp = 0;
	LIST_INSERT_HEAD(&native_tds, nt, nt_link);
	return nt;
}

// A freed thread's record goes back to the spare list, so that a thread
// later made at its address starts without it.
void native_td_dtor(void *, struct thread *td)
{
	mtx_lock_spin(&native_td_lock);
	struct native_td *nt = lookup(td);
	if (nt != nullptr) {
		nt->nt_ucont = nullptr;
		nt->nt_sigsp = 0;
		idle_check(nt);
	}
	mtx_unlock_spin(&native_td_lock);
}

// The child gets the function its parent's hosted_fork set.
void native_td_fork(void *, struct proc *p1, struct proc *p2, int)
{
	struct thread *td = curthread;
	if (td->td_proc != p1)
		return;
	void *arg = nullptr;
	mtx_lock_spin(&native_td_lock);
	struct native_td *nt = lookup(td);
	int (*fn)(void *) = nt != nullptr ? nt->nt_ucont : nullptr;
	if (nt != nullptr)
		arg = nt->nt_ucont_arg;
	mtx_unlock_spin(&native_td_lock);
	if (fn != nullptr)
		native_td_set_ucont(FIRST_THREAD_IN_PROC(p2), fn, arg);
}

void native_td_init(void *)
{
	EVENTHANDLER_REGISTER(thread_dtor, native_td_dtor, nullptr, EVENTHANDLER_PRI_ANY);
	EVENTHANDLER_REGISTER(process_fork, native_td_fork, nullptr, EVENTHANDLER_PRI_ANY);
}

} // namespace

SYSINIT(native_td, SI_SUB_EXEC, SI_ORDER_ANY, native_td_init, nullptr);

void native_td_set_ucont(struct thread *td, int (*fn)(void *), void *arg)
{
	if (fn == nullptr) {
		mtx_lock_spin(&native_td_lock);
		struct native_td *nt = lookup(td);
		if (nt != nullptr) {
			nt->nt_ucont = nullptr;
			nt->nt_ucont_arg = nullptr;
			idle_check(nt);
		}
		mtx_unlock_spin(&native_td_lock);
		return;
	}
	struct native_td *nt = lookup_or_make(td);
	nt->nt_ucont = fn;
	nt->nt_ucont_arg = arg;
	mtx_unlock_spin(&native_td_lock);
}

int (*native_td_take_ucont(struct thread *td, void **argp))(void *)
{
	mtx_lock_spin(&native_td_lock);
	struct native_td *nt = lookup(td);
	int (*fn)(void *) = nullptr;
	if (nt != nullptr) {
		fn = nt->nt_ucont;
		*argp = nt->nt_ucont_arg;
		nt->nt_ucont = nullptr;
		nt->nt_ucont_arg = nullptr;
		idle_check(nt);
	}
	mtx_unlock_spin(&native_td_lock);
	return fn;
}

uvaddr_t native_td_sigsp(struct thread *td)
{
	mtx_lock_spin(&native_td_lock);
	struct native_td *nt = lookup(td);
	uvaddr_t sp = nt != nullptr ? nt->nt_sigsp : 0;
	mtx_unlock_spin(&native_td_lock);
	return sp;
}

void native_td_set_sigsp(struct thread *td, uvaddr_t sp)
{
	if (sp == 0) {
		mtx_lock_spin(&native_td_lock);
		struct native_td *nt = lookup(td);
		if (nt != nullptr) {
			nt->nt_sigsp = 0;
			idle_check(nt);
		}
		mtx_unlock_spin(&native_td_lock);
		return;
	}
	struct native_td *nt = lookup_or_make(td);
	nt->nt_sigsp = sp;
	mtx_unlock_spin(&native_td_lock);
}
