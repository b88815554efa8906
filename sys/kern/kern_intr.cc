// Interrupt events and their threads: handlers attach to an event, fast
// ones run in interrupt context, the others in the event's kernel thread,
// which the interrupt makes runnable. Software interrupts are events
// without hardware. Also the storm throttle and livelock prevention, which
// keeps network interrupt and dispatch threads from starving user threads.
#include <cstdarg>
#include "machine/bus_dma.h"

#include "machine/intr.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/random.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Keeps a list of interrupt events, each with handlers sorted by priority and, once a non-fast
// handler attaches, one kernel thread. An interrupt enters through intr_event_handle, which calls
// fast handlers on the spot and wakes the thread through it_need; ithread_loop then makes passes
// over the handlers until no request is left. Handler lists change under the event's lock, while
// parking and waking the thread are settled under sched_lock. The livelock code is driven from
// thread switches, clock ticks and the idle thread, and acts on marked threads at a gate inside
// each pass. Sysctl nodes tune it, and debugger commands print the events.
MALLOC_DEFINE(M_ITHREAD, "ithread", "Interrupt Threads");

// Insertion and removal take event_list_lock().
static TAILQ_HEAD(, intr_event) event_list = TAILQ_HEAD_INITIALIZER(event_list);

struct intr_event *clk_ithd;
void *softclock_ih;
void *vm_ih;

// Passes a thread may make without parking before it is throttled; 0 turns the throttle off.
int intr_storm_threshold = 500;

int kern_ll_en;
int kern_ll_ticks;
// Share of time, in percent, left to livelock threads while user threads wait; with kern_ll_ticks
// it determines the block length.
int kern_ll_pct;
int kern_ll_sticks;
int kern_ll_bticks;
// Nonzero while a sense window is open; kern_ll_sensing holds the livelock ticks left in it and
// kern_ll_uticks the other ticks seen meanwhile.
int kern_ll_sensed;
int kern_ll_sensing;
int kern_ll_uticks;
// Doubles as the sleep channel of the threads held at the gate, so its address matters as well as
// its value.
int kern_ll_blocked;
int kern_ll_blocking;
int kern_ll_prevented;
void (*kern_intr_ll_block)(void);
void (*kern_intr_ll_unblock)(void);
struct mtx kern_ll_mtx;

// True only while the thread is parked in ithread_loop waiting for work, not when it sleeps in a
// handler or in the storm throttle. Read it under sched_lock, which covers both parking and
// waking.
static inline bool TD_AWAITING_INTR(const struct thread *td) { return (td->td_inhibitors & TDI_IWAIT) != 0; }

// The pool picks the mutex by hashing the address, so each call yields the same one.
static struct mtx *event_list_lock(void) { return mtx_pool_find(mtxpool_sleep, &event_list); }

int intr_priority(int flags)
{
	// The mask drops modifier flags above the low seven bits. What remains must equal one case
	// exactly, otherwise the call panics.
	switch (flags & 0x7f) {
	case INTR_TYPE_TTY:
		return PI_TTYLOW;
	case INTR_TYPE_BIO:
	case INTR_TYPE_CAM:
		return PI_DISK;
	case INTR_TYPE_NET:
		return PI_NET;
	case INTR_TYPE_MISC:
		return PI_DULL;
	case INTR_TYPE_CLK:
		return PI_REALTIME;
	case INTR_TYPE_AV:
		return PI_AV;
	}
	panic("intr_priority: no interrupt type in flags");
}

// Copies the event's name and priority to its thread. Until both sides are linked it does nothing,
// so intr_event_update may run before the thread exists; ithread_create calls it again once they
// are.
void ithread_update(struct ithd *ithd)
{
	struct intr_event *ie = ithd->it_event;
	struct thread *td = ithd->it_thread;
	if (ie == nullptr || td == nullptr)
		return;
	struct proc *p = td->td_proc;
	strlcpy(p->p_comm, ie->ie_fullname, sizeof(p->p_comm));
	strlcpy(td->td_name, ie->ie_fullname, sizeof(td->td_name));
	// The list is sorted by ascending ih_pri, so the first handler is the most urgent and sets the
	// priority of the whole thread. With no handlers the thread drops to the weakest interrupt
	// priority.
	struct intr_handler *ih = TAILQ_FIRST(&ie->ie_handlers);
	mtx_lock_spin(&sched_lock);
	sched_prio(td, ih != nullptr ? ih->ih_pri : PRI_MAX_ITHD);
	mtx_unlock_spin(&sched_lock);
}

// Rebuilds the full name and the entropy flag from the whole handler list, so it must follow each
// change to that list. Callers hold the event lock.
void intr_event_update(struct intr_event *ie)
{
	strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
	int missed = 0;
	bool appended = false;
	bool entropy = false;
	struct intr_handler *ih;
	TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next) {
		// The 1 is for the space, and the strict comparison leaves room for the terminator: a
		// 10-character name plus a 5-character handler needs 16 characters, so the buffer must
		// hold at least 17.
		if (strlen(ie->ie_fullname) + strlen(ih->ih_name) + 1 < sizeof(ie->ie_fullname)) {
			strlcat(ie->ie_fullname, " ", sizeof(ie->ie_fullname));
			strlcat(ie->ie_fullname, ih->ih_name, sizeof(ie->ie_fullname));
			appended = true;
		} else
			missed++;
		if (ih->ih_flags & IH_ENTROPY)
			entropy = true;
	}
	if (entropy)
		ie->ie_flags |= IE_ENTROPY;
	else
		ie->ie_flags &= ~IE_ENTROPY;
	// What did not fit is shown as "+", or "*" once the name is full.
	while (missed-- > 0) {
		size_t len = strlen(ie->ie_fullname);
		if (len == sizeof(ie->ie_fullname) - 1) {
			char &last = ie->ie_fullname[len - 1];
			last = last == '+' ? '*' : '+';
			break;
		}
		// The first mark is set off by a space only if no handler name was added. With room left,
		// base name "irq5:" and two names that did not fit become "irq5: ++".
		strlcat(ie->ie_fullname, appended ? "+" : " +", sizeof(ie->ie_fullname));
		appended = true;
	}
	if (ie->ie_thread != nullptr)
		ithread_update(ie->ie_thread);
}

int intr_event_create(struct intr_event **event, void *source, int flags, int vector, void (*enable)(void *),
    void (*disable)(void *), const char *fmt, ...)
{
	// IE_SOFT is the only flag a caller may pass; the others are state kept by this code.
	if ((flags & ~IE_SOFT) != 0)
		return EINVAL;
	struct intr_event *ie = (struct intr_event *)malloc(sizeof(*ie), M_ITHREAD, M_WAITOK | M_ZERO);
	ie->ie_source = source;
	ie->ie_enable = enable;
	ie->ie_disable = disable;
	ie->ie_flags = flags;
	ie->ie_vector = vector;
	ie->ie_priority = 255;
	TAILQ_INIT(&ie->ie_handlers);
	mtx_init(&ie->ie_lock, "intr event", nullptr, MTX_DEF);
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(ie->ie_name, sizeof(ie->ie_name), fmt, ap);
	va_end(ap);
	strlcpy(ie->ie_fullname, ie->ie_name, sizeof(ie->ie_fullname));
	// The event goes on the list only when fully set up, so a walker of the list finds a valid
	// lock, name and handler queue.
	struct mtx *m = event_list_lock();
	mtx_lock(m);
	TAILQ_INSERT_TAIL(&event_list, ie, ie_list);
	mtx_unlock(m);
	if (event != nullptr)
		*event = ie;
	return 0;
}

// Frees the event, so the caller must drop its pointer after a 0 return. An event that still has
// handlers is left untouched and gives EBUSY.
int intr_event_destroy(struct intr_event *ie)
{
	if (ie == nullptr)
		return EINVAL;
	mtx_lock(&ie->ie_lock);
	if (!TAILQ_EMPTY(&ie->ie_handlers)) {
		mtx_unlock(&ie->ie_lock);
		return EBUSY;
	}
	struct mtx *m = event_list_lock();
	mtx_lock(m);
	TAILQ_REMOVE(&event_list, ie, ie_list);
	mtx_unlock(m);
	struct ithd *ithd = ie->ie_thread;
	if (ithd != nullptr) {
		// The thread may be between passes (throttled, or at the livelock
		// gate): it must not touch the event again.
		mtx_lock_spin(&sched_lock);
		// Set under sched_lock, which ithread_loop holds for its last check before parking: the
		// thread either sees the flag there or is already parked and gets woken below. It then
		// frees the ithd itself, which is why that is not freed here.
		ithd->it_flags |= IT_DEAD;
		ithd->it_event = nullptr;
		struct thread *td = ithd->it_thread;
		if (TD_AWAITING_INTR(td)) {
			TD_CLR_INHIB(td, TDI_IWAIT);
			setrunqueue(td, SRQ_INTR);
		}
		mtx_unlock_spin(&sched_lock);
		ie->ie_thread = nullptr;
	}
	mtx_unlock(&ie->ie_lock);
	mtx_destroy(&ie->ie_lock);
	free(ie, M_ITHREAD);
	return 0;
}

int ithread_destroy(struct intr_event *ie) { return intr_event_destroy(ie); }

// Event lock held; returns with it held.
static void ithread_create(struct intr_event *ie, struct intr_handler *ih)
{
	// The lock must be dropped because the allocation and thread creation can sleep. The flag
	// makes other callers adding a handler meanwhile wait instead of creating a second thread.
	ie->ie_flags |= IE_ADDING_THREAD;
	mtx_unlock(&ie->ie_lock);
	struct ithd *ithd = (struct ithd *)malloc(sizeof(*ithd), M_ITHREAD, M_WAITOK | M_ZERO);
	struct proc *p;
	int error = kthread_create(ithread_loop, ithd, &p, RFSTOPPED | RFHIGHPID, 0, "%s", "intr: newborn");
	if (error != 0)
		panic("kthread_create() failed with %d", error);
	struct thread *td = FIRST_THREAD_IN_PROC(p);
	mtx_lock_spin(&sched_lock);
	sched_class(td->td_ksegrp, PRI_ITHD);
	// The new thread starts out as if parked, so the first intr_event_schedule_thread can make it
	// runnable in the usual way.
	TD_SET_INHIB(td, TDI_IWAIT);
	mtx_unlock_spin(&sched_lock);
	td->td_pflags |= TDP_ITHREAD;
	ithd->it_thread = td;
	mtx_lock(&ie->ie_lock);
	ie->ie_flags &= ~IE_ADDING_THREAD;
	ithd->it_event = ie;
	// Linked only after it_thread and it_event are set, since a non-null ie_thread is what tells
	// the scheduling code that the thread can be used.
	ie->ie_thread = ithd;
	ithread_update(ithd);
	// Marks network threads for the livelock gate. The second value is the priority swi_add
	// computes for SWI_NET. Only the handler that caused the thread's creation is looked at; later
	// ones do not change the mark.
	if (ih->ih_pri == PI_NET || ih->ih_pri == PI_SOFT + 4 * SWI_NET)
		td->td_pflags |= TDP_LIVELOCK;
	// Wakes callers of intr_event_add_handler that slept on the event while IE_ADDING_THREAD was
	// set.
	wakeup(ie);
}

int intr_event_add_handler(struct intr_event *ie, const char *name, driver_intr_t *handler, void *arg,
    uint8_t pri, int flags, void **cookiep)
{
	if (ie == nullptr || name == nullptr || handler == nullptr)
		return EINVAL;
	// Allocated before the event lock is taken, because M_WAITOK may sleep.
	struct intr_handler *ih = (struct intr_handler *)malloc(sizeof(*ih), M_ITHREAD, M_WAITOK | M_ZERO);
	ih->ih_handler = handler;
	ih->ih_argument = arg;
	// Only the pointer is kept, so the string must outlive the handler.
	ih->ih_name = name;
	ih->ih_event = ie;
	ih->ih_pri = pri;
	// INTR_FAST wins over INTR_EXCL: with both given, the handler is not recorded as exclusive.
	if (flags & INTR_FAST)
		ih->ih_flags = IH_FAST;
	else if (flags & INTR_EXCL)
		ih->ih_flags = IH_EXCLUSIVE;
	if (flags & INTR_MPSAFE)
		ih->ih_flags |= IH_MPSAFE;
	if (flags & INTR_ENTROPY)
		ih->ih_flags |= IH_ENTROPY;

	mtx_lock(&ie->ie_lock);
	struct intr_handler *first = TAILQ_FIRST(&ie->ie_handlers);
	// Looking at the first handler is enough: an exclusive one is admitted only to an empty list
	// and lets nobody join, so it is alone there.
	if (first != nullptr && ((ih->ih_flags & IH_EXCLUSIVE) || (first->ih_flags & IH_EXCLUSIVE))) {
		mtx_unlock(&ie->ie_lock);
		free(ih, M_ITHREAD);
		return EINVAL;
	}
	// Stops at the first strictly larger priority, so equal ones keep their order of attachment.
	// With 10, 20, 20 in the list, a new 20 goes last and a 15 goes after the 10.
	struct intr_handler *temp;
	TAILQ_FOREACH(temp, &ie->ie_handlers, ih_next)
		if (temp->ih_pri > ih->ih_pri)
			break;
	if (temp != nullptr)
		TAILQ_INSERT_BEFORE(temp, ih, ih_next);
	else
		TAILQ_INSERT_TAIL(&ie->ie_handlers, ih, ih_next);
	intr_event_update(ie);

	// A loop, because a sleeper must look again after waking. Fast handlers skip it, as they run
	// without a thread.
	while (ie->ie_thread == nullptr && !(ih->ih_flags & IH_FAST)) {
		if (ie->ie_flags & IE_ADDING_THREAD)
			msleep(ie, &ie->ie_lock, 0, "ithread", 0);
		else {
			ithread_create(ie, ih);
			// An interrupt that came while the thread was being made
			// left its vector masked: serve it now.
			if (ie->ie_deferred) {
				ie->ie_deferred = 0;
				intr_event_schedule_thread(ie);
			}
		}
	}
	mtx_unlock(&ie->ie_lock);
	if (cookiep != nullptr)
		*cookiep = ih;
	return 0;
}

// May sleep until the event's thread has finished a pass, so a handler must not remove itself from
// its own thread: it would wait for itself. The cookie is freed on success.
int intr_event_remove_handler(void *cookie)
{
	struct intr_handler *ih = (struct intr_handler *)cookie;
	if (ih == nullptr)
		return EINVAL;
	struct intr_event *ie = ih->ih_event;
	mtx_lock(&ie->ie_lock);
	struct ithd *ithd = ie->ie_thread;
	if (ithd == nullptr) {
		TAILQ_REMOVE(&ie->ie_handlers, ih, ih_next);
		mtx_unlock(&ie->ie_lock);
		free(ih, M_ITHREAD);
		return 0;
	}
	// The thread may be running the handler: it unlinks a dead one itself
	// and wakes us once it is past it.
	mtx_lock_spin(&sched_lock);
	// A parked thread is not walking the list, and holding sched_lock keeps it from being woken
	// during the unlink. While cold the unlink is likewise done directly.
	if (TD_AWAITING_INTR(ithd->it_thread) || cold)
		TAILQ_REMOVE(&ie->ie_handlers, ih, ih_next);
	else {
		ih->ih_flags |= IH_DEAD;
		// Forces one more pass even without an interrupt, so that the thread comes across the dead
		// handler.
		ithd->it_need = 1;
	}
	mtx_unlock_spin(&sched_lock);
	// msleep releases the event lock, which the thread needs to unlink the handler and clear
	// IH_DEAD. The memory is freed below only after that.
	while (ih->ih_flags & IH_DEAD)
		msleep(ih, &ie->ie_lock, 0, "iev_rmh", 0);
	intr_event_update(ie);
	mtx_unlock(&ie->ie_lock);
	free(ih, M_ITHREAD);
	return 0;
}

int ithread_remove_handler(void *cookie) { return intr_event_remove_handler(cookie); }

int intr_event_schedule_thread(struct intr_event *ie)
{
	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers) || ie->ie_thread == nullptr)
		return EINVAL;
	struct ithd *ithd = ie->ie_thread;
	if (harvest.interrupt && (ie->ie_flags & IE_ENTROPY)) {
		// 32-bit addresses on the board: 4 bytes of each
		uint32_t pair[2] = {(uint32_t)(uintptr_t)curthread, (uint32_t)(uintptr_t)ie};
		random_harvest(pair, sizeof(pair), 2, 0, RANDOM_INTERRUPT);
	}
	// Set before the parked test. A running thread cleared it at the start of its pass and so
	// makes another; several requests during one pass merge into one.
	ithd->it_need = 1;
	struct thread *td = ithd->it_thread;
	mtx_lock_spin(&sched_lock);
	if (TD_AWAITING_INTR(td)) {
		TD_CLR_INHIB(td, TDI_IWAIT);
		setrunqueue(td, SRQ_INTR);
	}
	mtx_unlock_spin(&sched_lock);
	return 0;
}

// Returns 0 when fast handlers did all the work, -1 when some handler needs the thread, and EINVAL
// when there is no handler at all.
int intr_event_handle(struct intr_event *ie, void *frame)
{
	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers))
		return EINVAL;
	struct thread *td = curthread;
	td->td_intr_nesting_level++;
	critical_enter();
	bool threaded = false;
	struct intr_handler *ih;
	TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next) {
		if (!(ih->ih_flags & IH_FAST)) {
			threaded = true;
			continue;
		}
		// A fast handler registered with a null argument receives the interrupt frame instead.
		ih->ih_handler(ih->ih_argument != nullptr ? ih->ih_argument : frame);
	}
	if (threaded && intr_event_schedule_thread(ie) != 0)
		ie->ie_deferred = 1;      // its thread is still being made
	critical_exit();
	td->td_intr_nesting_level--;
	return threaded ? -1 : 0;
}

struct thread *intr_get_ithread(struct intr_event *ie)
{
	if (ie == nullptr || TAILQ_EMPTY(&ie->ie_handlers) || ie->ie_thread == nullptr)
		return nullptr;
	return ie->ie_thread->it_thread;
}

static void ithread_execute_handlers(struct thread *td, struct intr_event *ie)
{
	bool soft = (ie->ie_flags & IE_SOFT) != 0;
	if (!soft)
		td->td_pflags |= TDP_NOSLEEPING;
	struct intr_handler *ih, *ihn;
	// The safe form is needed because a dead handler is unlinked during the walk, and its remover
	// may free it as soon as the event lock is released.
	TAILQ_FOREACH_SAFE(ih, &ie->ie_handlers, ih_next, ihn) {
		if (ih->ih_flags & IH_DEAD) {
			mtx_lock(&ie->ie_lock);
			TAILQ_REMOVE(&ie->ie_handlers, ih, ih_next);
			ih->ih_flags &= ~IH_DEAD;
			wakeup(ih);
			mtx_unlock(&ie->ie_lock);
			continue;
		}
		// Livelock gate: a block holds subject threads before each handler.
		td->td_pflags &= ~TDP_NOSLEEPING;
		mtx_lock_spin(&kern_ll_mtx);
		// The gate sleeps, so TDP_NOSLEEPING is lifted around it and put back for hardware events
		// afterwards.
		if (kern_ll_blocked != 0 && (td->td_pflags & TDP_LIVELOCK))
			msleep_spin(&kern_ll_blocked, &kern_ll_mtx, "ll_blocked", 0);
		mtx_unlock_spin(&kern_ll_mtx);
		if (!soft)
			td->td_pflags |= TDP_NOSLEEPING;
		if (soft) {
			// Handlers of one software event share a thread, so ih_need tells which were
			// requested. It is cleared before the call, so a swi_sched made while the handler runs
			// is kept for another pass.
			if (!ih->ih_need)
				continue;
			ih->ih_need = 0;
		}
		if (ih->ih_flags & IH_FAST)
			continue;
		bool giant = !(ih->ih_flags & IH_MPSAFE);
		if (giant)
			mtx_lock(&Giant);
		ih->ih_handler(ih->ih_argument);
		if (giant)
			mtx_unlock(&Giant);
	}
	td->td_pflags &= ~TDP_NOSLEEPING;
}

void ithread_loop(void *arg)
{
	struct ithd *ithd = (struct ithd *)arg;
	struct thread *td = curthread;
	if (ithd->it_event != nullptr)
		ithd->it_event->ie_count = 0;
	for (;;) {
		if (ithd->it_flags & IT_DEAD) {
			free(ithd, M_ITHREAD);
			kthread_exit(0);
		}
		while (ithd->it_need && !(ithd->it_flags & IT_DEAD)) {
			// Cleared before the handlers run; clearing it afterwards would lose an interrupt that
			// arrived during the pass.
			ithd->it_need = 0;
			struct intr_event *ie = ithd->it_event;
			ithread_execute_handlers(td, ie);
			// Destruction may have freed the event during the pass, so the flag is tested before
			// ie is touched again, and once more after the throttle sleep.
			if (ithd->it_flags & IT_DEAD)
				break;
			// Storm throttle: a source that keeps its thread busy for
			// the threshold's passes gets one pass a tick.
			if (intr_storm_threshold != 0 && ie->ie_count >= intr_storm_threshold) {
				if (!ie->ie_warned) {
					ie->ie_warned = 1;
					printf("Interrupt storm detected on \"%s\"; throttling interrupt source\n",
					    ie->ie_name);
				}
				// With a threshold of 500, passes 1 to 500 raise ie_count to 500, and from pass
				// 501 on each ends in a one-tick sleep. The source is enabled again only after
				// that sleep, which is what limits its rate.
				msleep(&ie->ie_count, nullptr, 0, "istorm", 1);
				if (ithd->it_flags & IT_DEAD)
					break;
			} else
				ie->ie_count++;
			if (ie->ie_enable != nullptr)
				ie->ie_enable(ie->ie_source);
		}
		mtx_lock_spin(&sched_lock);
		// Tested again under sched_lock: a request made after the loop above is either seen here
		// or finds TDI_IWAIT set and wakes the thread.
		if (!ithd->it_need && !(ithd->it_flags & IT_DEAD)) {
			TD_SET_INHIB(td, TDI_IWAIT);
			// Parking means the source went quiet, so the storm count starts over.
			ithd->it_event->ie_count = 0;
			mi_switch(SW_VOL, nullptr);
		}
		mtx_unlock_spin(&sched_lock);
	}
}

// Software interrupts.

int swi_add(struct intr_event **eventp, const char *name, driver_intr_t *handler, void *arg, int pri,
    int flags, void **cookiep)
{
	if (flags & (INTR_FAST | INTR_ENTROPY))
		return EINVAL;
	// A null eventp gives the handler an event of its own. A pointer to null creates an event and
	// stores it for later callers to share; a pointer to an existing event joins it.
	struct intr_event *ie = eventp != nullptr ? *eventp : nullptr;
	if (ie != nullptr) {
		if (!(ie->ie_flags & IE_SOFT))
			return EINVAL;
	} else {
		int error = intr_event_create(&ie, nullptr, IE_SOFT, 0, nullptr, nullptr, "swi%d:", pri);
		if (error != 0)
			return error;
		if (eventp != nullptr)
			*eventp = ie;
	}
	// Priorities lie four apart: pri 2 becomes PI_SOFT + 8. The test in ithread_create relies on
	// the same formula.
	return intr_event_add_handler(ie, name, handler, arg, (uint8_t)(PI_SOFT + 4 * pri), flags, cookiep);
}

void swi_sched(void *cookie, int flags)
{
	struct intr_handler *ih = (struct intr_handler *)cookie;
	PCPU_SET(cnt_intr, PCPU_GET(cnt_intr) + 1);
	ih->ih_need = 1;
	// With SWI_DELAY the handler is only marked, and runs when something else next starts a pass
	// of its thread.
	if (!(flags & SWI_DELAY))
		intr_event_schedule_thread(ih->ih_event);
}

int swi_remove(void *cookie) { return intr_event_remove_handler(cookie); }

// The virtual-memory software interrupt runs the DMA loads that waited
// for bounce pages.
void swi_vm(void *)
{
	if (busdma_swi_pending)
		busdma_swi();
}

void start_softintr(void *)
{
	if (swi_add(&clk_ithd, "clock", softclock, nullptr, SWI_CLOCK, INTR_MPSAFE, &softclock_ih) != 0 ||
	    swi_add(nullptr, "vm", swi_vm, nullptr, SWI_VM, INTR_MPSAFE, &vm_ih) != 0)
		panic("died while creating standard software ithreads");
	// The thread is sure to exist here: swi_add with a non-fast handler succeeds only after it was
	// created. P_NOLOAD keeps it out of the load average.
	struct proc *p = clk_ithd->ie_thread->it_thread->td_proc;
	PROC_LOCK(p);
	p->p_flag |= P_NOLOAD;
	PROC_UNLOCK(p);
}
SYSINIT(start_softintr, SI_SUB_SOFTINTR, SI_ORDER_FIRST, start_softintr, nullptr);

// Livelock prevention.

// A sense window beyond a second would stop sensing anything useful, and
// bticks must not overflow with the smallest share.
static bool kern_ll_ticks_valid(int v) { return v >= 1 && v <= hz; }
// 0 would divide by zero in kern_ll_recompute, and 100 would leave no time to block.
static bool kern_ll_pct_valid(int v) { return v >= 1 && v <= 99; }

static void kern_ll_recompute(void)
{
	// Overwrites values set directly through the sticks and bticks nodes. With 3 ticks and 30
	// percent, bticks is 3 * 70 / 30 = 7: 3 ticks of 10 for livelock threads. Multiplying first
	// keeps the precision.
	kern_ll_sticks = kern_ll_ticks;
	kern_ll_bticks = kern_ll_ticks * (100 - kern_ll_pct) / kern_ll_pct;
}

// Ends a block in force (kern_ll_mtx guards against a lost wake-up).
static void kern_ll_unblock(void)
{
	mtx_lock_spin(&kern_ll_mtx);
	if (kern_ll_blocked != 0) {
		if (kern_intr_ll_unblock != nullptr)
			kern_intr_ll_unblock();
		kern_ll_blocked = 0;
		wakeup(&kern_ll_blocked);
	}
	mtx_unlock_spin(&kern_ll_mtx);
}

// Opens a sense window when a livelock thread is switched in while user threads wait. A window
// already open is left alone, otherwise frequent switches would keep refilling its count.
void kern_ll_switch(struct thread *newtd)
{
	if (runq_user != 0 && newtd != nullptr && (newtd->td_pflags & TDP_LIVELOCK) && !kern_ll_sensed) {
		kern_ll_sensed = 1;
		kern_ll_sensing = kern_ll_sticks;
	}
}

// The idle thread runs only when nothing else can: the user threads are
// not starved, so sensing and any block end.
void kern_ll_idle(void)
{
	// Tested without the lock, so an idle pass with nothing to end costs little.
	if (kern_ll_blocked == 0 && kern_ll_sensed == 0)
		return;
	kern_ll_unblock();
	kern_ll_sensed = 0;
	kern_ll_sensing = 0;
	kern_ll_uticks = 0;
}

// Runs the state machine once per clock tick, with td the thread the tick is charged to. While no
// block is in force, ticks count only if user threads wait and a window is open.
void kern_ll_tick(struct thread *td)
{
	if (!kern_ll_en) {
		kern_ll_unblock();
		kern_ll_sensed = kern_ll_sensing = kern_ll_uticks = kern_ll_blocking = 0;
		return;
	}
	if (kern_ll_blocked == 0) {
		if (runq_user == 0 || !kern_ll_sensed)
			return;
		if (td != nullptr && (td->td_pflags & TDP_LIVELOCK)) {
			if (--kern_ll_sensing > 0)
				return;
			kern_ll_blocked = 1;
			// Ticks that went to other threads during the window shorten the block. With bticks 7
			// and 2 such ticks it is 5 long, this tick included, so the fourth tick after this one
			// ends it.
			kern_ll_blocking = kern_ll_bticks - kern_ll_uticks;
			kern_ll_prevented++;
			kern_ll_uticks = 0;
			if (kern_intr_ll_block != nullptr)
				kern_intr_ll_block();
			// The hook may have ended the block itself, leaving nothing to count down.
			if (kern_ll_blocked == 0)
				return;
			// The tick that starts the block counts toward it.
		} else {
			// Other threads got their full share before the window ran out, so no block is needed
			// and sensing starts afresh.
			if (++kern_ll_uticks >= kern_ll_bticks)
				kern_ll_sensed = kern_ll_sensing = kern_ll_uticks = 0;
			return;
		}
	}
	if (--kern_ll_blocking <= 0) {
		kern_ll_unblock();
		kern_ll_sensed = 0;
	}
}

void kern_ll_init(void *)
{
	mtx_init(&kern_ll_mtx, "kernel livelock mutex", nullptr, MTX_SPIN);
	kern_ll_en = 1;
	kern_ll_ticks = 3;
	kern_ll_pct = 30;
	kern_ll_sensed = kern_ll_sensing = kern_ll_uticks = 0;
	kern_ll_blocked = kern_ll_blocking = kern_ll_prevented = 0;
	TUNABLE_INT_FETCH("kern.ll.enable", &kern_ll_en);
	TUNABLE_INT_FETCH("kern.ll.ticks", &kern_ll_ticks);
	TUNABLE_INT_FETCH("kern.ll.pct", &kern_ll_pct);
	if (!kern_ll_ticks_valid(kern_ll_ticks))
		kern_ll_ticks = 3;
	if (!kern_ll_pct_valid(kern_ll_pct))
		kern_ll_pct = 30;
	kern_ll_recompute();
	// Installed last, so that the tick finds the mutex and all limits ready.
	livelock_tick_fn = kern_ll_tick;
}
SYSINIT(kern_ll_init, SI_SUB_SOFTINTR, SI_ORDER_ANY, kern_ll_init, nullptr);

static int kern_ll_sysctl_ticks(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a rejected value does not reach the variable the tick uses. A null
	// newptr means the request only reads.
	int v = kern_ll_ticks;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (!kern_ll_ticks_valid(v))
		return EINVAL;
	kern_ll_ticks = v;
	kern_ll_recompute();
	return 0;
}

static int kern_ll_sysctl_pct(SYSCTL_HANDLER_ARGS)
{
	int v = kern_ll_pct;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Checked before storing, since the recompute divides by it. Raising the share from 30 to 50
	// at 3 ticks shortens the block from 7 ticks to 3.
	if (!kern_ll_pct_valid(v))
		return EINVAL;
	kern_ll_pct = v;
	kern_ll_recompute();
	return 0;
}

SYSCTL_NODE(_kern, OID_AUTO, ll, CTLFLAG_RW, nullptr, "livelock_prevention");
SYSCTL_PROC(_kern_ll, OID_AUTO, ticks, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, kern_ll_sysctl_ticks, "I",
    "Livelock prevention ticks");
SYSCTL_PROC(_kern_ll, OID_AUTO, pct, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, kern_ll_sysctl_pct, "I",
    "livelock ratio for high-prio threads");
// The other nodes are state the tick reads: each takes only values the
// tick can work with. Clearing the blocked flag ends the block properly, so
// no blocked thread is left asleep.
enum kern_ll_node : int { LL_PREVENTED, LL_BLOCKED, LL_BTICKS, LL_STICKS, LL_ENABLE };

static bool kern_ll_node_valid(int node, int v)
{
	switch (node) {
	case LL_PREVENTED:
		return v >= 0;
	case LL_BLOCKED:
	case LL_ENABLE:
		return v == 0 || v == 1;
	case LL_BTICKS:
		// The upper bound is the largest value kern_ll_recompute can yield: hz ticks at 1 percent
		// give 99 * hz.
		return v >= 1 && v <= 99 * hz;
	case LL_STICKS:
		return kern_ll_ticks_valid(v);
	}
	return false;
}

static int kern_ll_sysctl_node(SYSCTL_HANDLER_ARGS)
{
	int *var = (int *)arg1;
	int v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (!kern_ll_node_valid((int)arg2, v))
		return EINVAL;
	if ((int)arg2 == LL_BLOCKED) {
		if (v == 0) {
			kern_ll_unblock();
			kern_ll_sensed = 0;
		} else {
			// A block forced by hand gets no length of its own: the tick counts down whatever
			// kern_ll_blocking holds, so with 0 there the next tick ends it.
			mtx_lock_spin(&kern_ll_mtx);
			kern_ll_blocked = 1;
			mtx_unlock_spin(&kern_ll_mtx);
		}
		return 0;
	}
	*var = v;
	return 0;
}

// The variable's address travels as arg1 and its node number as arg2, which lets one handler serve
// all these nodes with separate range checks.
#define KERN_LL_NODE(name, var, node, descr) \
	SYSCTL_PROC(_kern_ll, OID_AUTO, name, CTLTYPE_INT | CTLFLAG_RW, &var, node, kern_ll_sysctl_node, "I", descr)
KERN_LL_NODE(prevented, kern_ll_prevented, LL_PREVENTED, "Number of times livelock prevention occured");
KERN_LL_NODE(blocked, kern_ll_blocked, LL_BLOCKED, "Livelock threads currently blocked");
KERN_LL_NODE(bticks, kern_ll_bticks, LL_BTICKS, "Livelock prevention block ticks");
KERN_LL_NODE(sticks, kern_ll_sticks, LL_STICKS, "Livelock prevention sense ticks");
KERN_LL_NODE(enable, kern_ll_en, LL_ENABLE, "Enable livelock prevention");

SYSCTL_INT(_hw, OID_AUTO, intr_storm_threshold, CTLFLAG_RW, &intr_storm_threshold, 0,
    "Number of consecutive interrupts before storm protection is enabled");

static int sysctl_intrnames(SYSCTL_HANDLER_ARGS)
{
	return sysctl_handle_opaque(oidp, intrnames, (int32_t)(eintrnames - intrnames), req);
}
SYSCTL_PROC(_hw, OID_AUTO, intrnames, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_intrnames, "",
    "Interrupt Names");

static int sysctl_intrcnt(SYSCTL_HANDLER_ARGS)
{
	return sysctl_handle_opaque(oidp, intrcnt, (int32_t)((char *)eintrcnt - (char *)intrcnt), req);
}
SYSCTL_PROC(_hw, OID_AUTO, intrcnt, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_intrcnt, "",
    "Interrupt Counts");

// Debugger show commands.

static const char *db_priority_name(int pri)
{
	switch (pri) {
	case PI_REALTIME:
		return "CLK ";
	case PI_AV:
		return "AV  ";
	case PI_TTYHIGH:
	case PI_TTYLOW:
		return "TTY ";
	case PI_TAPE:
		return "TAPE";
	case PI_NET:
		return "NET ";
	case PI_DISK:
	case PI_DISKLOW:
		return "DISK";
	case PI_DULL:
		return "DULL";
	}
	// Software priorities are spread out above PI_SOFT, hence a range test. Null makes the caller
	// print the number instead.
	return pri >= PI_SOFT ? "SWI " : nullptr;
}

static void db_print_flag(bool set, const char *name, bool *any)
{
	if (!set)
		return;
	// The first flag printed opens the brace and later ones add a comma, as in " {FAST, MPSAFE}".
	// The caller closes the brace if any was set.
	printf("%s%s", *any ? ", " : " {", name);
	*any = true;
}

static void db_dump_intrhand(struct intr_handler *ih)
{
	printf("\t%-10s ", ih->ih_name);
	const char *pn = db_priority_name(ih->ih_pri);
	if (pn != nullptr)
		printf("%s", pn);
	else
		printf("%4u", ih->ih_pri);
	printf(" %p(%p)", (void *)ih->ih_handler, ih->ih_argument);
	bool any = false;
	db_print_flag(ih->ih_flags & IH_FAST, "FAST", &any);
	db_print_flag(ih->ih_flags & IH_EXCLUSIVE, "EXCL", &any);
	db_print_flag(ih->ih_flags & IH_ENTROPY, "ENTROPY", &any);
	db_print_flag(ih->ih_flags & IH_DEAD, "DEAD", &any);
	db_print_flag(ih->ih_flags & IH_MPSAFE, "MPSAFE", &any);
	db_print_flag(ih->ih_need != 0, "NEED", &any);
	if (any)
		printf("}");
	printf("\n");
}

void db_dump_intr_event(struct intr_event *ie, int handlers)
{
	printf("%s ", ie->ie_fullname);
	struct ithd *it = ie->ie_thread;
	if (it != nullptr)
		printf("(pid %d)", it->it_thread->td_proc->p_pid);
	else
		printf("(no thread)");
	bool any = false;
	db_print_flag(ie->ie_flags & IE_SOFT, "SOFT", &any);
	db_print_flag(ie->ie_flags & IE_ENTROPY, "ENTROPY", &any);
	db_print_flag(ie->ie_flags & IE_ADDING_THREAD, "ADDING_THREAD", &any);
	db_print_flag(it != nullptr && it->it_need, "NEED", &any);
	if (any)
		printf("}");
	printf("\n");
	if (handlers) {
		struct intr_handler *ih;
		TAILQ_FOREACH(ih, &ie->ie_handlers, ih_next)
			db_dump_intrhand(ih);
	}
}

void db_show_intr(const char *modif)
{
	// The modifier letters combine: v adds the handlers of each event, a includes events that have
	// none.
	bool verbose = modif != nullptr && strchr(modif, 'v') != nullptr;
	bool all = modif != nullptr && strchr(modif, 'a') != nullptr;
	struct intr_event *ie;
	TAILQ_FOREACH(ie, &event_list, ie_list) {
		if (!all && TAILQ_EMPTY(&ie->ie_handlers))
			continue;
		db_dump_intr_event(ie, verbose);
	}
}

void db_show_intrcnt(void)
{
	const char *name = intrnames;
	for (int i = 0; i < NIRQ && name < eintrnames && *name != '\0'; i++) {
		if (intrcnt[i] != 0)
			printf("%s\t%lu\n", name, (unsigned long)intrcnt[i]);
		// The names are packed strings in step with intrcnt, so the pointer must move on even when
		// a count is zero and nothing is printed.
		name += strlen(name) + 1;
	}
}
