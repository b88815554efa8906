// Kernel event queues: the kqueue descriptor, the kevent call that applies
// change lists and collects ready knotes, the note lists watched objects
// keep and post into, and the filters that watch no object of their own
// (processes, timers).
#include "sys/event.h"
#include "sys/ipc.h"
#include "sys/sem.h"
#include "sys/shm.h"
#include "sys/tqvk.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/callout.h"
#include "sys/select.h"
#include "sys/signalvar.h"
#include "sys/stat.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/taskqueue.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "vm/uma.h"

// Delivers events from watched objects to waiting callers. kqueue_register turns a change into a
// knote, links it in the queue's descriptor array or hash and lets the filter attach it to an
// object; knote posts events along an object's note list, knote_activate puts fired notes on the
// queue's pending list, and kqueue_scan copies them out. Locks are taken in the order kq_global,
// note list, queue. A note worked on without the queue lock is marked KN_INFLUX, and other threads
// skip it or sleep until kq_wakeup_flux.
MALLOC_DEFINE(M_KQUEUE, "kqueue", "memory for kqueue system");

// Shared by the note lists that were set up without a lock of their own.
static struct mtx knlist_lock;
MTX_SYSINIT(knlist_lock, &knlist_lock, "knlist lock for lockless objects", MTX_DEF);
static struct mtx filterops_lock;
MTX_SYSINIT(kqueue_filterops, &filterops_lock, "protect sysfilt_ops", MTX_DEF);
// Outer lock for queues that watch queues. A watched queue's lock is also its note list's lock, so
// posting to a watcher holds two queue locks at once; without this one, two queues watching each
// other could take them in opposite orders.
static struct mtx kq_global;
MTX_SYSINIT(kq_global, &kq_global, "kqueue order", MTX_DEF);

static struct taskqueue *taskqueue_kqueue;
static uma_zone_t knote_zone;

int kq_calloutmax = KQ_CALLOUTMAX;
SYSCTL_INT(_kern, OID_AUTO, kq_calloutmax, CTLFLAG_RW, &kq_calloutmax, 0,
    "Maximum number of callouts allocated for kqueue");
static uint32_t kq_ncallouts;

inline constexpr int KQEXTENT = 256;    // growth step of the per-descriptor array
inline constexpr int KQ_HASHSIZE = 64;

// Queue state bits.
inline constexpr int KQ_SEL = 0x01;
// Set by a scan before it sleeps on the queue; kqueue_wakeup clears it and issues the wakeup only
// if it was set.
inline constexpr int KQ_SLEEP = 0x02;
// Somebody sleeps until a knote leaves flux; whoever ends the flux calls kq_wakeup_flux.
inline constexpr int KQ_FLUXWAIT = 0x04;
inline constexpr int KQ_CLOSING = 0x10;
// kq_task is enqueued and has not finished, so it must not be enqueued again and the queue must
// not be freed.
inline constexpr int KQ_TASKSCHED = 0x20;
inline constexpr int KQ_TASKDRAIN = 0x40;

// kq_lock guards the pending list, the count, the state bits and the status bits of the queue's
// knotes. kq_knlist is indexed by descriptor and kq_knhash by KN_HASH of the identifier; both are
// allocated when first needed, and a zero kq_knhashmask means there is no hash yet.
struct kqueue {
	struct mtx kq_lock;                 // "kqueue"
	int kq_refcnt;                      // in-use count
	LIST_ENTRY(kqueue) kq_list;         // in the table's kq_list
	TAILQ_HEAD(, knote) kq_head;        // pending knotes
	int kq_count;
	struct selinfo kq_sel;              // its knote list: queues watching this one
	struct filedesc *kq_fdp;
	int kq_state;
	int kq_knlistsize;
	struct klist *kq_knlist;            // per-descriptor lists
	u_long kq_knhashmask;
	struct klist *kq_knhash;            // the other filters
	struct task kq_task;
};

#define KQ_LOCK(kq) mtx_lock(&(kq)->kq_lock)
#define KQ_UNLOCK(kq) mtx_unlock(&(kq)->kq_lock)
#define KQ_OWNED(kq) mtx_assert(&(kq)->kq_lock, MA_OWNED)
// Folds the second byte into the low bits before masking. With mask 63, identifier 300 gives 300 ^
// 1 = 301 and lands in bucket 45.
#define KN_HASH(val, mask) (((val) ^ ((val) >> 8)) & (mask))

static void knote_drop(struct knote *kn, struct thread *td);
static void knote_enqueue(struct knote *kn);
static void knote_activate(struct knote *kn);
static void kqueue_wakeup(struct kqueue *kq);

// Note lists.

static void knlist_mtx_lock(void *arg) { mtx_lock((struct mtx *)arg); }
static void knlist_mtx_unlock(void *arg) { mtx_unlock((struct mtx *)arg); }
static int knlist_mtx_locked(void *arg) { return mtx_owned((struct mtx *)arg); }

// Each null argument gets its default separately. A caller that passes a lock but no routines gets
// the mutex ones, so that lock must be a struct mtx.
void knlist_init(struct knlist *knl, void *lock, void (*kl_lock)(void *), void (*kl_unlock)(void *),
    int (*kl_locked)(void *))
{
	knl->kl_lockarg = lock != nullptr ? (void *)lock : (void *)&knlist_lock;
	knl->kl_lock = kl_lock != nullptr ? kl_lock : knlist_mtx_lock;
	knl->kl_unlock = kl_unlock != nullptr ? kl_unlock : knlist_mtx_unlock;
	knl->kl_locked = kl_locked != nullptr ? kl_locked : knlist_mtx_locked;
	SLIST_INIT(&knl->kl_list);
}

// islocked says that the caller already holds the list lock. Clearing KN_DETACHED is what later
// tells a delete or a close that f_detach has work to do.
void knlist_add(struct knlist *knl, struct knote *kn, int islocked)
{
	KASSERT(kn->kn_knlist == nullptr, ("knlist_add: note already on a list"));
	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_INSERT_HEAD(&knl->kl_list, kn, kn_selnext);
	kn->kn_knlist = knl;
	if (kn->kn_kq != nullptr)
		KQ_LOCK(kn->kn_kq);
	kn->kn_status &= ~KN_DETACHED;
	if (kn->kn_kq != nullptr)
		KQ_UNLOCK(kn->kn_kq);
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
}

// The two flags exist because callers differ: an event routine run from knote holds both locks, a
// detach routine usually neither. When both are taken here, the list lock comes first.
static void knlist_remove_kq(struct knlist *knl, struct knote *kn, int knlislocked, int kqislocked)
{
	KASSERT(kn->kn_knlist == knl, ("knlist_remove: note not on this list"));
	if (!knlislocked)
		knl->kl_lock(knl->kl_lockarg);
	SLIST_REMOVE(&knl->kl_list, kn, knote, kn_selnext);
	kn->kn_knlist = nullptr;
	bool lockkq = !kqislocked && kn->kn_kq != nullptr;
	if (lockkq)
		KQ_LOCK(kn->kn_kq);
	kn->kn_status |= KN_DETACHED;
	if (lockkq)
		KQ_UNLOCK(kn->kn_kq);
	if (!knlislocked)
		knl->kl_unlock(knl->kl_lockarg);
}

void knlist_remove(struct knlist *knl, struct knote *kn, int islocked)
{
	knlist_remove_kq(knl, kn, islocked, 0);
}

// From inside an event routine: the list lock and the queue lock are held.
void knlist_remove_inevent(struct knlist *knl, struct knote *kn)
{
	knlist_remove_kq(knl, kn, 1, (kn->kn_status & KN_HASKQLOCK) != 0);
}

int knlist_empty(struct knlist *knl)
{
	return SLIST_EMPTY(&knl->kl_list);
}

// The list must be empty. Its lock routines are cleared too, so it needs knlist_init before it can
// be used again.
void knlist_destroy(struct knlist *knl)
{
	KASSERT(SLIST_EMPTY(&knl->kl_list), ("knlist_destroy: notes still attached"));
	knl->kl_lockarg = nullptr;
	knl->kl_lock = nullptr;
	knl->kl_unlock = nullptr;
	knl->kl_locked = nullptr;
	SLIST_INIT(&knl->kl_list);
}

// Empties the list of an object that is going away. With killkn the notes are dropped; otherwise
// they leave the list and fire one last time. It may sleep for notes in flux, and a caller that
// passes islocked must expect its list lock to be released and retaken during that wait.
void knlist_cleardel(struct knlist *knl, struct thread *td, int islocked, int killkn)
{
	struct knote *kn, *kn2;
	struct kqueue *kq;

	if (!islocked)
		knl->kl_lock(knl->kl_lockarg);
again:
	SLIST_FOREACH_SAFE(kn, &knl->kl_list, kn_selnext, kn2) {
		kq = kn->kn_kq;
		if (kq == nullptr) {
			knlist_remove_kq(knl, kn, 1, 0);
			continue;
		}
		KQ_LOCK(kq);
		if ((kn->kn_status & KN_INFLUX) != 0) {
			KQ_UNLOCK(kq);
			continue;
		}
		knlist_remove_kq(knl, kn, 1, 1);
		if (killkn) {
			// In flux before the queue lock is released, so that no other thread drops the same
			// note; knote_drop asserts the bit.
			kn->kn_status |= KN_INFLUX | KN_DETACHED;
			KQ_UNLOCK(kq);
			knote_drop(kn, td);
		} else {
			// Reported once more, then dropped by the scan.
			kn->kn_flags |= EV_ONESHOT | EV_EOF;
			knote_activate(kn);
			KQ_UNLOCK(kq);
		}
	}
	if (!SLIST_EMPTY(&knl->kl_list)) {
		// Only notes in flux are left: wait for them.
		kn = SLIST_FIRST(&knl->kl_list);
		kq = kn->kn_kq;
		KQ_LOCK(kq);
		knl->kl_unlock(knl->kl_lockarg);
		kq->kq_state |= KQ_FLUXWAIT;
		// PDROP leaves the queue lock released after the sleep, which keeps the order of list lock
		// first and queue lock second. The walk then starts over, since the list may have changed.
		msleep(kq, &kq->kq_lock, PSOCK | PDROP, "kqkclr", 0);
		knl->kl_lock(knl->kl_lockarg);
		goto again;
	}
	if (!islocked)
		knl->kl_unlock(knl->kl_lockarg);
}

// Activation, under the queue lock.
static void knote_activate(struct knote *kn)
{
	// KN_ACTIVE is recorded even if the note is not queued: a note that fires while disabled is
	// queued by kqueue_register when EV_ENABLE arrives.
	kn->kn_status |= KN_ACTIVE;
	if ((kn->kn_status & (KN_QUEUED | KN_DISABLED)) == 0)
		knote_enqueue(kn);
}

// Passes hint to the filters of the notes on the list, under the list lock, and activates those
// whose filter returns nonzero. Notes in flux are passed over.
void knote(struct knlist *list, long hint, int islocked)
{
	struct knote *kn, *tkn;

	if (list == nullptr)
		return;
	if (!islocked)
		list->kl_lock(list->kl_lockarg);
	// The safe form is needed because an event routine may unlink its own note, as filt_proc does
	// for NOTE_EXIT.
	SLIST_FOREACH_SAFE(kn, &list->kl_list, kn_selnext, tkn) {
		struct kqueue *kq = kn->kn_kq;
		if ((kn->kn_status & KN_INFLUX) != 0)
			continue;
		if (kq == nullptr) {
			// A note no queue owns yet: only remembered as fired.
			if (kn->kn_fop->f_event(kn, hint))
				kn->kn_status |= KN_ACTIVE;
			continue;
		}
		KQ_LOCK(kq);
		// Tested again because the queue lock guards the bit; the first test only saves taking the
		// lock.
		if ((kn->kn_status & KN_INFLUX) != 0) {
			KQ_UNLOCK(kq);
			continue;
		}
		// Tells knlist_remove_inevent that the queue lock is held, so that it is not taken a
		// second time.
		kn->kn_status |= KN_HASKQLOCK;
		if (kn->kn_fop->f_event(kn, hint))
			knote_activate(kn);
		kn->kn_status &= ~KN_HASKQLOCK;
		KQ_UNLOCK(kq);
	}
	if (!islocked)
		list->kl_unlock(list->kl_lockarg);
}

// The filter table.

static int filt_nullattach(struct knote *) { return ENXIO; }
static const struct filterops null_filtops = {0, filt_nullattach, nullptr, nullptr};

// Descriptor filters: the object installs its own operations.
static int filt_fileattach(struct knote *kn) { return fo_kqfilter(kn->kn_fp, kn); }
// Detach and event routines are null because the object's kqfilter replaces kn_fop, as
// kqueue_kqfilter does. The replacement must keep f_isfd set: knote_drop uses it to choose the
// list to unlink from and to release the file.
static const struct filterops file_filtops = {1, filt_fileattach, nullptr, nullptr};

static int filt_procattach(struct knote *kn);
static void filt_procdetach(struct knote *kn);
static int filt_proc(struct knote *kn, long hint);
static const struct filterops proc_filtops = {0, filt_procattach, filt_procdetach, filt_proc};

static int filt_timerattach(struct knote *kn);
static void filt_timerdetach(struct knote *kn);
static int filt_timer(struct knote *kn, long hint);
static const struct filterops timer_filtops = {0, filt_timerattach, filt_timerdetach, filt_timer};

// Indexed by the complement of the filter number: -1 uses slot 0, -2 slot 1. for_refcnt counts the
// registrations and knotes using a slot, and while it is nonzero kqueue_del_filteropts answers
// EBUSY. filterops_lock guards both fields.
static struct {
	const struct filterops *for_fop;
	int for_refcnt;
} sysfilt_ops[EVFILT_SYSCOUNT] = {
	{&file_filtops, 0},    // EVFILT_READ
	{&file_filtops, 0},    // EVFILT_WRITE
	{&null_filtops, 0},    // EVFILT_AIO
	{&file_filtops, 0},    // EVFILT_VNODE
	{&proc_filtops, 0},    // EVFILT_PROC
	{&sig_filtops, 0},     // EVFILT_SIGNAL
	{&timer_filtops, 0},   // EVFILT_TIMER
	{&file_filtops, 0},    // EVFILT_NETDEV
	{&fs_filtops, 0},      // EVFILT_FS
	{&null_filtops, 0},    // EVFILT_ACK: installed by the acknowledgement memory
	{&null_filtops, 0},    // EVFILT_ORIGIN: installed by origin events
	{&null_filtops, 0},    // EVFILT_SYSVSEM: installed by the semaphores
	{&null_filtops, 0},    // EVFILT_SYSVSHM: installed by shared memory
	{&null_filtops, 0},    // EVFILT_MEMORY: installed by the memory-pressure step
	{nullptr, 0},          // empty
};

int kqueue_add_filteropts(int filt, const struct filterops *filtops)
{
	// Zero and positive filter numbers become negative here and fail the range test.
	int i = ~filt;
	if (i < 0 || i >= EVFILT_SYSCOUNT) {
		printf("trying to add a filterop that is out of range: %d is beyond %d\n", i, EVFILT_SYSCOUNT);
		return EINVAL;
	}
	mtx_lock(&filterops_lock);
	if (sysfilt_ops[i].for_fop == nullptr || sysfilt_ops[i].for_fop == &null_filtops) {
		sysfilt_ops[i].for_fop = filtops;
		sysfilt_ops[i].for_refcnt = 0;
	}
	mtx_unlock(&filterops_lock);
	return 0;
}

int kqueue_del_filteropts(int filt)
{
	int i = ~filt;
	if (i < 0 || i >= EVFILT_SYSCOUNT)
		return EINVAL;
	int error = 0;
	mtx_lock(&filterops_lock);
	if (sysfilt_ops[i].for_fop == nullptr || sysfilt_ops[i].for_fop == &null_filtops)
		error = EINVAL;
	else if (sysfilt_ops[i].for_refcnt != 0)
		error = EBUSY;
	else {
		sysfilt_ops[i].for_fop = &null_filtops;
		sysfilt_ops[i].for_refcnt = 0;
	}
	mtx_unlock(&filterops_lock);
	return error;
}

// Takes a count on the slot, which kqueue_fo_release gives back. An empty slot is answered with
// null_filtops, whose attach fails with ENXIO, so null is returned only for a number out of range.
static const struct filterops *kqueue_fo_find(int filt)
{
	int i = ~filt;
	if (i < 0 || i >= EVFILT_SYSCOUNT)
		return nullptr;
	mtx_lock(&filterops_lock);
	sysfilt_ops[i].for_refcnt++;
	if (sysfilt_ops[i].for_fop == nullptr)
		sysfilt_ops[i].for_fop = &null_filtops;
	const struct filterops *fop = sysfilt_ops[i].for_fop;
	mtx_unlock(&filterops_lock);
	return fop;
}

static void kqueue_fo_release(int filt)
{
	int i = ~filt;
	if (i < 0 || i >= EVFILT_SYSCOUNT)
		return;
	mtx_lock(&filterops_lock);
	KASSERT(sysfilt_ops[i].for_refcnt > 0, ("filter slot %d released more than held", i));
	sysfilt_ops[i].for_refcnt--;
	mtx_unlock(&filterops_lock);
}

// Knotes.

static struct knote *knote_alloc(int waitok)
{
	return (struct knote *)uma_zalloc(knote_zone, (waitok ? M_WAITOK : M_NOWAIT) | M_ZERO);
}

static void knote_free(struct knote *kn)
{
	if (kn != nullptr)
		uma_zfree(knote_zone, kn);
}

// Needs the queue lock and a note that is not queued. kq_count follows KN_QUEUED, not the length
// of the list: a scan's marker is inserted directly and is not counted, so it cannot make an empty
// queue look ready.
static void knote_enqueue(struct knote *kn)
{
	struct kqueue *kq = kn->kn_kq;
	KQ_OWNED(kq);
	KASSERT((kn->kn_status & KN_QUEUED) == 0, ("knote already queued"));
	TAILQ_INSERT_TAIL(&kq->kq_head, kn, kn_tqe);
	kn->kn_status |= KN_QUEUED;
	kq->kq_count++;
	kqueue_wakeup(kq);
}

static void knote_dequeue(struct knote *kn)
{
	struct kqueue *kq = kn->kn_kq;
	KQ_OWNED(kq);
	TAILQ_REMOVE(&kq->kq_head, kn, kn_tqe);
	kn->kn_status &= ~KN_QUEUED;
	kq->kq_count--;
}

static void kq_wakeup_flux(struct kqueue *kq)
{
	KQ_OWNED(kq);
	if ((kq->kq_state & KQ_FLUXWAIT) != 0) {
		kq->kq_state &= ~KQ_FLUXWAIT;
		wakeup(kq);
	}
}

// The knote is in flux; the queue is not locked.
static void knote_drop(struct knote *kn, struct thread *td)
{
	// The note must be off its object's list by now, since its memory is freed below. It is
	// unlinked from the queue and the flux waiters are woken under the lock; they search again and
	// no longer find it.
	struct kqueue *kq = kn->kn_kq;
	struct klist *list;

	KQ_LOCK(kq);
	KASSERT((kn->kn_status & KN_INFLUX) != 0, ("knote_drop: note not in flux"));
	if (kn->kn_fop->f_isfd)
		list = &kq->kq_knlist[kn->kn_id];
	else
		list = &kq->kq_knhash[KN_HASH(kn->kn_id, kq->kq_knhashmask)];
	SLIST_REMOVE(list, kn, knote, kn_link);
	if ((kn->kn_status & KN_QUEUED) != 0)
		knote_dequeue(kn);
	kq_wakeup_flux(kq);
	KQ_UNLOCK(kq);

	// Done without the queue lock, because releasing the last reference can close the file, which
	// may sleep.
	if (kn->kn_fop->f_isfd) {
		fdrop(kn->kn_fp, td);
		kn->kn_fp = nullptr;
	}
	kqueue_fo_release(kn->kn_filter);
	kn->kn_fop = nullptr;
	knote_free(kn);
}

static void kn_list_lock(struct knote *kn)
{
	struct knlist *knl = kn->kn_knlist;
	if (knl != nullptr)
		knl->kl_lock(knl->kl_lockarg);
}

// Takes the list pointer saved before the event routine ran: that routine may detach the note and
// set kn_knlist to null, and the lock would then stay held.
static void kn_list_unlock(struct knlist *knl)
{
	if (knl != nullptr)
		knl->kl_unlock(knl->kl_lockarg);
}

// Queues.

static void kqueue_task(void *arg, int)
{
	struct kqueue *kq = (struct kqueue *)arg;
	// Tells the queues watching this one. kq_lock doubles as the lock of kq_sel.si_note, hence the
	// locked form of posting, and the watchers' own locks nest inside it.
	mtx_lock(&kq_global);
	KQ_LOCK(kq);
	KNOTE_LOCKED(&kq->kq_sel.si_note, 0);
	kq->kq_state &= ~KQ_TASKSCHED;
	// kqueue_close sleeps on kq_state until the task is done with the queue.
	if ((kq->kq_state & KQ_TASKDRAIN) == KQ_TASKDRAIN)
		wakeup(&kq->kq_state);
	KQ_UNLOCK(kq);
	mtx_unlock(&kq_global);
}

// Reaches three kinds of waiter: a scan asleep on the queue, pollers recorded by kqueue_poll, and
// queues watching this one. The last go through a task, because kq_global has to be taken before
// queue locks and this queue's lock is already held here.
static void kqueue_wakeup(struct kqueue *kq)
{
	KQ_OWNED(kq);
	if ((kq->kq_state & KQ_SLEEP) == KQ_SLEEP) {
		kq->kq_state &= ~KQ_SLEEP;
		wakeup(kq);
	}
	if ((kq->kq_state & KQ_SEL) == KQ_SEL) {
		kq->kq_state &= ~KQ_SEL;
		selwakeuppri(&kq->kq_sel, PSOCK);
	}
	if (!knlist_empty(&kq->kq_sel.si_note) && (kq->kq_state & KQ_TASKSCHED) == 0) {
		kq->kq_state |= KQ_TASKSCHED;
		taskqueue_enqueue(taskqueue_kqueue, &kq->kq_task);
	}
}

// Takes a reference that keeps kqueue_close from freeing the queue; kqueue_release gives it back.
// Fails with EBADF for another file type and once KQ_CLOSING is set, so the count cannot rise
// again during a close.
int kqueue_aquire(struct file *fp, struct kqueue **kqp)
{
	struct kqueue *kq = (struct kqueue *)fp->data;
	if (fp->type != DTYPE_KQUEUE || kq == nullptr)
		return EBADF;
	*kqp = kq;
	KQ_LOCK(kq);
	if ((kq->kq_state & KQ_CLOSING) == KQ_CLOSING) {
		KQ_UNLOCK(kq);
		return EBADF;
	}
	kq->kq_refcnt++;
	KQ_UNLOCK(kq);
	return 0;
}

void kqueue_release(struct kqueue *kq, int locked)
{
	if (locked)
		KQ_OWNED(kq);
	else
		KQ_LOCK(kq);
	kq->kq_refcnt--;
	// The one reference left may be kqueue_close's own, which sleeps on this address.
	if (kq->kq_refcnt == 1)
		wakeup(&kq->kq_refcnt);
	if (!locked)
		KQ_UNLOCK(kq);
}

// Grows the per-descriptor array to cover fd; the table is locked.
static int kqueue_expand(struct kqueue *kq, const struct filterops *fops, uintptr_t ident, int waitok)
{
	int mflag = waitok ? M_WAITOK : M_NOWAIT;
	if (fops->f_isfd) {
		if (kq->kq_knlistsize <= (int)ident) {
			int size = kq->kq_knlistsize;
			// Grows in steps of KQEXTENT: from 0, descriptor 300 passes 256 and gets 512 slots.
			while (size <= (int)ident)
				size += KQEXTENT;
			struct klist *list = (struct klist *)malloc(size * sizeof(*list), M_KQUEUE, mflag | M_ZERO);
			if (list == nullptr)
				return ENOMEM;
			KQ_LOCK(kq);
			// The allocation ran without the queue lock, so another thread may have grown the
			// array already; this one is then discarded. Copying the heads is enough to move the
			// lists, since an SLIST element does not point back at its head.
			if (kq->kq_knlistsize > (int)ident) {
				KQ_UNLOCK(kq);
				free(list, M_KQUEUE);
			} else {
				if (kq->kq_knlist != nullptr) {
					memcpy(list, kq->kq_knlist, kq->kq_knlistsize * sizeof(*list));
					free(kq->kq_knlist, M_KQUEUE);
				}
				kq->kq_knlistsize = size;
				kq->kq_knlist = list;
				KQ_UNLOCK(kq);
			}
		}
	} else if (kq->kq_knhashmask == 0) {
		struct klist *hash = (struct klist *)malloc(KQ_HASHSIZE * sizeof(*hash), M_KQUEUE, mflag | M_ZERO);
		if (hash == nullptr)
			return ENOMEM;
		KQ_LOCK(kq);
		if (kq->kq_knhashmask == 0) {
			kq->kq_knhash = hash;
			kq->kq_knhashmask = KQ_HASHSIZE - 1;
		} else
			free(hash, M_KQUEUE);
		KQ_UNLOCK(kq);
	}
	return 0;
}

extern struct fileops kqueueops;

// Applies one change to the queue. td is used only for descriptor filters, so knote_fork and
// ipc_kev_task can pass null. waitok governs the allocations alone: even with 0 the call can sleep
// for a note in flux.
int kqueue_register(struct kqueue *kq, struct kevent *kev, struct thread *td, int waitok)
{
	const struct filterops *fops;
	struct file *fp = nullptr;
	struct knote *kn = nullptr, *tkn;
	struct knlist *knl = nullptr;
	int error = 0, haskqglobal = 0, filt = kev->filter;

	if (filt >= 0 || filt < -EVFILT_SYSCOUNT)
		return EINVAL;
	if ((fops = kqueue_fo_find(filt)) == nullptr)
		return EINVAL;
	// Allocated before the lookup, which ends with the queue lock held. A note that turns out not
	// to be needed is freed at done, and a null result matters only when a new note is to be
	// added.
	tkn = knote_alloc(waitok);

findkn:
	if (fops->f_isfd) {
		struct filedesc *fdp = td->td_proc->p_fd;
		if (fdp == nullptr) {
			error = EBADF;
			goto done;
		}
		FILEDESC_LOCK(fdp);
		if (kev->ident >= (uint32_t)fdp->nfiles || (fp = fdp->files[kev->ident]) == nullptr) {
			FILEDESC_UNLOCK(fdp);
			fp = nullptr;
			error = EBADF;
			goto done;
		}
		fhold(fp);
		// Tried without sleeping first, because the descriptor table is locked. After growing the
		// array with the table unlocked the lookup starts over, since the descriptor may have been
		// closed or reused meanwhile.
		if ((kev->flags & EV_ADD) == EV_ADD && kqueue_expand(kq, fops, kev->ident, 0) != 0) {
			// Grow it with sleeping allowed, outside the table lock.
			FILEDESC_UNLOCK(fdp);
			fdrop(fp, td);
			fp = nullptr;
			error = kqueue_expand(kq, fops, kev->ident, waitok);
			if (error != 0)
				goto done;
			goto findkn;
		}
		if (fp->type == DTYPE_KQUEUE) {
			// A queue cannot watch itself: its one lock would serve as both list lock and queue
			// lock and be taken twice.
			if (fp->data == kq) {
				FILEDESC_UNLOCK(fdp);
				error = EINVAL;
				goto done;
			}
			mtx_lock(&kq_global);
			haskqglobal = 1;
		}
		FILEDESC_UNLOCK(fdp);
		KQ_LOCK(kq);
		if (kev->ident < (uint32_t)kq->kq_knlistsize) {
			SLIST_FOREACH(kn, &kq->kq_knlist[kev->ident], kn_link)
				if (kev->filter == kn->kn_filter)
					break;
		}
	} else {
		// A failed allocation is not reported here. The mask stays 0, no list is found for the new
		// note, and that gives ENOMEM further down.
		if ((kev->flags & EV_ADD) == EV_ADD)
			(void)kqueue_expand(kq, fops, kev->ident, waitok);
		KQ_LOCK(kq);
		if (kq->kq_knhashmask != 0) {
			struct klist *list = &kq->kq_knhash[KN_HASH((u_long)kev->ident, kq->kq_knhashmask)];
			SLIST_FOREACH(kn, list, kn_link)
				if (kev->ident == kn->kn_id && kev->filter == kn->kn_filter)
					break;
		}
	}

	// Another thread is working on this note and may free it. The file reference and kq_global are
	// given up before sleeping, and the search starts over instead of reusing kn.
	if (kn != nullptr && (kn->kn_status & KN_INFLUX) == KN_INFLUX) {
		if (fp != nullptr) {
			fdrop(fp, td);
			fp = nullptr;
		}
		if (haskqglobal) {
			mtx_unlock(&kq_global);
			haskqglobal = 0;
		}
		kq->kq_state |= KQ_FLUXWAIT;
		msleep(kq, &kq->kq_lock, PSOCK | PDROP, "kqflxwt", 0);
		kn = nullptr;
		goto findkn;
	}

	if (kn == nullptr && (kev->flags & EV_ADD) == 0) {
		KQ_UNLOCK(kq);
		error = ENOENT;
		goto done;
	}

	if (kev->flags & EV_ADD) {
		if (kn == nullptr) {
			// A closing queue has drained its lists already: a knote
			// added now (a tracked child's) would outlive it.
			if (kq->kq_state & KQ_CLOSING) {
				KQ_UNLOCK(kq);
				error = EBADF;
				goto done;
			}
			kn = tkn;
			tkn = nullptr;
			if (kn == nullptr) {
				KQ_UNLOCK(kq);
				error = ENOMEM;
				goto done;
			}
			kn->kn_fp = fp;
			kn->kn_kq = kq;
			kn->kn_fop = fops;
			// The knote keeps the file reference and the slot count.
			fops = nullptr;
			fp = nullptr;
			// What the caller asked for goes to kn_sfflags and kn_sdata. The same fields of the
			// kevent start at zero, because the filter fills them with what happened.
			kn->kn_sfflags = kev->fflags;
			kn->kn_sdata = kev->data;
			kev->fflags = 0;
			kev->data = 0;
			kn->kn_kevent = *kev;
			kn->kn_kevent.flags &= ~(EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE);
			// Linked while in flux, so that a second registration finds the note and waits while
			// f_attach runs without the queue lock. KN_DETACHED stays set until something is
			// attached.
			kn->kn_status = KN_INFLUX | KN_DETACHED;

			struct klist *list = nullptr;
			if (kn->kn_fop->f_isfd) {
				if (kn->kn_id < (uint32_t)kq->kq_knlistsize)
					list = &kq->kq_knlist[kn->kn_id];
			} else if (kq->kq_knhashmask != 0)
				list = &kq->kq_knhash[KN_HASH((u_long)kn->kn_id, kq->kq_knhashmask)];
			if (list == nullptr) {
				// Not linked: undo by hand.
				KQ_UNLOCK(kq);
				if (kn->kn_fop->f_isfd)
					fdrop(kn->kn_fp, td);
				kqueue_fo_release(kn->kn_filter);
				knote_free(kn);
				kn = nullptr;
				error = ENOMEM;
				goto done;
			}
			SLIST_INSERT_HEAD(list, kn, kn_link);
			KQ_UNLOCK(kq);

			error = kn->kn_fop->f_attach != nullptr ? kn->kn_fop->f_attach(kn) : 0;
			if (error != 0) {
				knote_drop(kn, td);
				goto done;
			}
			// Read after f_attach, which may have put the note on a list; null for filters that
			// use none, such as timers.
			knl = kn->kn_knlist;
			kn_list_lock(kn);
		} else {
			// Events already seen are kept.
			kn->kn_status |= KN_INFLUX;
			KQ_UNLOCK(kq);
			knl = kn->kn_knlist;
			kn_list_lock(kn);
			// EV_ADD on an existing note only replaces its settings and does not attach again.
			// They change under the list lock, so an event being posted does not meet them half
			// written.
			kn->kn_sfflags = kev->fflags;
			kn->kn_sdata = kev->data;
			kn->kn_kevent.udata = kev->udata;
		}

		// A note may be complete already (a zombie), on no list.
		int event = kn->kn_fop->f_event(kn, 0);
		KQ_LOCK(kq);
		if (event)
			knote_activate(kn);
		kn->kn_status &= ~KN_INFLUX;
		kn_list_unlock(knl);
	} else if (kev->flags & EV_DELETE) {
		// In flux before unlocking, so that nobody else drops the note while f_detach runs. A note
		// that is already detached, such as that of an exited process, must not be detached again.
		kn->kn_status |= KN_INFLUX;
		KQ_UNLOCK(kq);
		if ((kn->kn_status & KN_DETACHED) == 0)
			kn->kn_fop->f_detach(kn);
		knote_drop(kn, td);
		goto done;
	}

	if ((kev->flags & EV_DISABLE) && (kn->kn_status & KN_DISABLED) == 0)
		kn->kn_status |= KN_DISABLED;
	if ((kev->flags & EV_ENABLE) && (kn->kn_status & KN_DISABLED)) {
		kn->kn_status &= ~KN_DISABLED;
		if ((kn->kn_status & KN_ACTIVE) && (kn->kn_status & KN_QUEUED) == 0)
			knote_enqueue(kn);
	}
	kq_wakeup_flux(kq);
	KQ_UNLOCK(kq);

done:
	if (haskqglobal)
		mtx_unlock(&kq_global);
	if (fp != nullptr)
		fdrop(fp, td);
	knote_free(tkn);
	// fops is null once a knote has taken over the slot count; knote_drop, or the undo above, then
	// releases it instead.
	if (fops != nullptr)
		kqueue_fo_release(filt);
	return error;
}

// The scan: moves up to maxevents ready records to the caller.
static int kqueue_scan(struct kqueue *kq, int maxevents, struct kevent_copyops *k_ops,
    const struct timespec *tsp, struct kevent *keva, struct thread *td)
{
	struct kevent *kevp = keva;
	struct knote *kn, *marker, marker_note = {};
	struct timeval atv, rtv, ttv;
	int count = maxevents, nkev = 0, error = 0, timeout, haskqglobal;

	if (maxevents == 0)
		goto done_nl;

	// A zero timespec polls: -1 makes an empty queue return at once. Without a timespec the
	// timeout is 0, with which msleep waits for as long as it takes.
	if (tsp != nullptr) {
		atv.tv_sec = tsp->tv_sec;
		atv.tv_usec = tsp->tv_nsec / 1000;
		if (atv.tv_sec == 0 && atv.tv_usec == 0 && tsp->tv_nsec == 0)
			timeout = -1;
		else {
			if (itimerfix(&atv) != 0) {
				error = EINVAL;
				goto done_nl;
			}
			timeout = atv.tv_sec > 24 * 60 * 60 ? 24 * 60 * 60 * hz : tvtohz(&atv);
			// Turned into a deadline in uptime, so that a retry after a wakeup waits only for the
			// time that is left.
			getmicrouptime(&rtv);
			timevaladd(&atv, &rtv);
		}
	} else {
		atv.tv_sec = 0;
		atv.tv_usec = 0;
		timeout = 0;
	}
	// the marker lives on this stack: it leaves the queue before the call returns
	marker = &marker_note;
	marker->kn_status = KN_MARKER;
	KQ_LOCK(kq);
	goto start;

retry:
	if (atv.tv_sec || atv.tv_usec) {
		getmicrouptime(&rtv);
		if (timevalcmp3(&rtv, &atv) >= 0)
			goto done;
		ttv = atv;
		timevalsub(&ttv, &rtv);
		timeout = ttv.tv_sec > 24 * 60 * 60 ? 24 * 60 * 60 * hz : tvtohz(&ttv);
	}

start:
	kevp = keva;
	if (kq->kq_count == 0) {
		if (timeout < 0)
			error = EWOULDBLOCK;
		else {
			kq->kq_state |= KQ_SLEEP;
			error = msleep(kq, &kq->kq_lock, PSOCK | PCATCH, "kqread", timeout);
		}
		if (error == 0)
			goto retry;
		// An interrupted wait is EINTR; a restart would apply the
		// changes again.
		if (error == ERESTART)
			error = EINTR;
		else if (error == EWOULDBLOCK)
			error = 0;
		goto done;
	}

	// The marker bounds one pass. Notes put back or fired during the pass go behind it, so a note
	// that stays ready is reported once per pass and cannot keep the loop going.
	TAILQ_INSERT_TAIL(&kq->kq_head, marker, kn_tqe);
	while (count) {
		KQ_OWNED(kq);
		kn = TAILQ_FIRST(&kq->kq_head);
		// Another scan's marker, or a note in flux, is not this scan's to remove. The sleep
		// returns with the queue lock held, and the head is read afresh.
		if ((kn->kn_status == KN_MARKER && kn != marker) || (kn->kn_status & KN_INFLUX) == KN_INFLUX) {
			kq->kq_state |= KQ_FLUXWAIT;
			error = msleep(kq, &kq->kq_lock, PSOCK, "kqflxwt", 0);
			continue;
		}

		TAILQ_REMOVE(&kq->kq_head, kn, kn_tqe);
		// Only leaves the pending list; KN_ACTIVE stays, so that enabling the note queues it
		// again.
		if ((kn->kn_status & KN_DISABLED) == KN_DISABLED) {
			kn->kn_status &= ~KN_QUEUED;
			kq->kq_count--;
			continue;
		}
		if (kn == marker) {
			kq_wakeup_flux(kq);
			// The whole pass yielded nothing, since its notes were disabled or no longer ready, so
			// wait again. The marker is already off the list at this point.
			if (count == maxevents)
				goto retry;
			goto done;
		}
		KASSERT((kn->kn_status & KN_INFLUX) == 0, ("knote in flux on the pending queue"));

		if ((kn->kn_flags & EV_ONESHOT) == EV_ONESHOT) {
			// The note is off the list already, so KN_QUEUED must be cleared or knote_drop would
			// dequeue it again. The record is copied first because knote_drop frees the note.
			kn->kn_status &= ~KN_QUEUED;
			kn->kn_status |= KN_INFLUX;
			kq->kq_count--;
			KQ_UNLOCK(kq);
			*kevp = kn->kn_kevent;
			if ((kn->kn_status & KN_DETACHED) == 0)
				kn->kn_fop->f_detach(kn);
			knote_drop(kn, td);
			KQ_LOCK(kq);
			kn = nullptr;
		} else {
			// KN_QUEUED stays set although the note is off the list, so that an activation in the
			// meantime, say from a timer, does not insert it as well.
			kn->kn_status |= KN_INFLUX;
			KQ_UNLOCK(kq);
			// A note watching another queue has that queue's lock as its list lock, so kq_global
			// must come first.
			haskqglobal = (kn->kn_status & KN_KQUEUE) == KN_KQUEUE;
			if (haskqglobal)
				mtx_lock(&kq_global);
			struct knlist *knl = kn->kn_knlist;
			kn_list_lock(kn);
			// Asked again with no hint, because the condition may have passed since the note was
			// queued, for instance when a watched queue has been emptied.
			if (kn->kn_fop->f_event(kn, 0) == 0) {
				KQ_LOCK(kq);
				kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE | KN_INFLUX);
				kq->kq_count--;
				kn_list_unlock(knl);
				if (haskqglobal)
					mtx_unlock(&kq_global);
				continue;
			}
			*kevp = kn->kn_kevent;
			KQ_LOCK(kq);
			// EV_CLEAR resets the note and leaves it off the list until the next event. Without it
			// the note returns to the tail and is reported again for as long as its filter finds
			// it ready.
			if (kn->kn_flags & EV_CLEAR) {
				kn->kn_data = 0;
				kn->kn_fflags = 0;
				kn->kn_status &= ~(KN_QUEUED | KN_ACTIVE);
				kq->kq_count--;
			} else
				TAILQ_INSERT_TAIL(&kq->kq_head, kn, kn_tqe);
			kn->kn_status &= ~KN_INFLUX;
			kn_list_unlock(knl);
			if (haskqglobal)
				mtx_unlock(&kq_global);
		}

		kevp++;
		nkev++;
		count--;
		// keva is full. The copy may sleep on a page fault, so the queue lock is released; the
		// marker keeps this scan's place.
		if (nkev == KQ_NEVENTS) {
			kq_wakeup_flux(kq);
			KQ_UNLOCK(kq);
			error = k_ops->k_copyout(k_ops->arg, keva, nkev);
			nkev = 0;
			kevp = keva;
			KQ_LOCK(kq);
			if (error != 0)
				break;
		}
	}
	TAILQ_REMOVE(&kq->kq_head, marker, kn_tqe);
done:
	KQ_OWNED(kq);
	kq_wakeup_flux(kq);
	KQ_UNLOCK(kq);
done_nl:
	if (nkev != 0) {
		int cerr = k_ops->k_copyout(k_ops->arg, keva, nkev);
		if (cerr != 0)
			error = cerr;
	}
	td->td_retval[0] = maxevents - count;
	return error;
}

// Applies the changes in batches, then collects events. A failed change becomes an EV_ERROR record
// and uses up one place in the event list; with no place left, the failure ends the call with its
// error. If such records were written, their count is the result and no scan is made.
int kern_kevent(struct thread *td, int fd, int nchanges, int nevents, struct kevent_copyops *k_ops,
    const struct timespec *timeout)
{
	struct kevent keva[KQ_NEVENTS];
	struct kqueue *kq;
	int error, nerrors = 0;

	if (nchanges < 0 || nevents < 0)
		return EINVAL;
	file_ref fp(td);
	if ((error = fget(td, fd, fp.out())) != 0)
		return error;
	if ((error = kqueue_aquire(fp.get(), &kq)) != 0)
		return error;

	while (nchanges > 0) {
		int n = nchanges > KQ_NEVENTS ? KQ_NEVENTS : nchanges;
		error = k_ops->k_copyin(k_ops->arg, keva, n);
		if (error != 0)
			goto done;
		for (int i = 0; i < n; i++) {
			struct kevent *kevp = &keva[i];
			kevp->flags &= ~EV_SYSFLAGS;
			error = kqueue_register(kq, kevp, td, 1);
			if (error != 0) {
				if (nevents == 0)
					goto done;
				kevp->flags = EV_ERROR;
				kevp->data = error;
				(void)k_ops->k_copyout(k_ops->arg, kevp, 1);
				nevents--;
				nerrors++;
			}
		}
		nchanges -= n;
	}
	if (nerrors) {
		td->td_retval[0] = nerrors;
		error = 0;
		goto done;
	}
	error = kqueue_scan(kq, nevents, k_ops, timeout, keva, td);
done:
	kqueue_release(kq, 0);
	return error;
}

// The system calls.

static int kqueue_read(struct file *, struct uio *, struct ucred *, int, struct thread *) { return ENXIO; }
static int kqueue_write(struct file *, struct uio *, struct ucred *, int, struct thread *) { return ENXIO; }
static int kqueue_ioctl(struct file *, uint32_t, void *, struct ucred *, struct thread *) { return ENOTTY; }

static int kqueue_poll(struct file *fp, int events, struct ucred *, struct thread *td)
{
	struct kqueue *kq;
	if (kqueue_aquire(fp, &kq) != 0)
		return POLLERR;
	int revents = 0;
	KQ_LOCK(kq);
	if (events & (POLLIN | POLLRDNORM)) {
		if (kq->kq_count)
			revents |= events & (POLLIN | POLLRDNORM);
		else {
			// Recorded under the queue lock together with KQ_SEL, so that a note queued right
			// afterwards wakes this poller.
			selrecord(td, &kq->kq_sel);
			kq->kq_state |= KQ_SEL;
		}
	}
	kqueue_release(kq, 1);
	KQ_UNLOCK(kq);
	return revents;
}

static int kqueue_stat(struct file *, struct stat *st, struct ucred *, struct thread *)
{
	memset(st, 0, sizeof(*st));
	st->st_mode = S_IFIFO;
	return 0;
}

static void filt_kqdetach(struct knote *kn)
{
	struct kqueue *kq = (struct kqueue *)kn->kn_fp->data;
	knlist_remove(&kq->kq_sel.si_note, kn, 0);
}

static int filt_kqueue(struct knote *kn, long)
{
	// kn_fp is the watched queue's file, so this counts that queue's pending notes, not those of
	// the queue the note belongs to.
	struct kqueue *kq = (struct kqueue *)kn->kn_fp->data;
	kn->kn_data = kq->kq_count;
	return kn->kn_data > 0;
}

static const struct filterops kqread_filtops = {1, nullptr, filt_kqdetach, filt_kqueue};

static int kqueue_kqfilter(struct file *fp, struct knote *kn)
{
	struct kqueue *kq = (struct kqueue *)fp->data;
	if (kn->kn_filter != EVFILT_READ)
		return EINVAL;
	kn->kn_status |= KN_KQUEUE;
	kn->kn_fop = &kqread_filtops;
	knlist_add(&kq->kq_sel.si_note, kn, 0);
	return 0;
}

// Drops every knote of one list, the queue locked; knotes in flux are
// waited for.
static void kqueue_drain_list(struct kqueue *kq, struct klist *list, struct thread *td)
{
	struct knote *kn;
	// Starts from the head each time, because the queue lock is released for the detach and the
	// drop and the list may have changed.
	while ((kn = SLIST_FIRST(list)) != nullptr) {
		if ((kn->kn_status & KN_INFLUX) == KN_INFLUX) {
			kq->kq_state |= KQ_FLUXWAIT;
			msleep(kq, &kq->kq_lock, PSOCK, "kqflxwt", 0);
			continue;
		}
		kn->kn_status |= KN_INFLUX;
		KQ_UNLOCK(kq);
		if ((kn->kn_status & KN_DETACHED) == 0)
			kn->kn_fop->f_detach(kn);
		knote_drop(kn, td);
		KQ_LOCK(kq);
	}
}

// The order matters: KQ_CLOSING bars new references, the old ones run out, the knotes go, a
// scheduled task finishes, and only then is the queue unlinked and freed.
static int kqueue_close(struct file *fp, struct thread *td)
{
	struct kqueue *kq;
	int error = kqueue_aquire(fp, &kq);
	if (error != 0)
		return error;
	KQ_LOCK(kq);
	kq->kq_state |= KQ_CLOSING;
	// The count includes the reference taken above. New ones are refused by now, so it only falls,
	// and kqueue_release issues the wakeup at 1.
	if (kq->kq_refcnt > 1)
		msleep(&kq->kq_refcnt, &kq->kq_lock, PSOCK, "kqclose", 0);
	for (int i = 0; i < kq->kq_knlistsize; i++)
		kqueue_drain_list(kq, &kq->kq_knlist[i], td);
	if (kq->kq_knhashmask != 0)
		for (u_long i = 0; i <= kq->kq_knhashmask; i++)
			kqueue_drain_list(kq, &kq->kq_knhash[i], td);
	if ((kq->kq_state & KQ_TASKSCHED) == KQ_TASKSCHED) {
		// The scheduled task still points at this queue and would otherwise run on freed memory.
		kq->kq_state |= KQ_TASKDRAIN;
		msleep(&kq->kq_state, &kq->kq_lock, PSOCK, "kqtqdr", 0);
	}
	if ((kq->kq_state & KQ_SEL) == KQ_SEL) {
		kq->kq_state &= ~KQ_SEL;
		selwakeuppri(&kq->kq_sel, PSOCK);
	}
	KQ_UNLOCK(kq);

	struct filedesc *fdp = kq->kq_fdp;
	// knote_fdclose walks the list with the table locked, and may sleep.
	if (fdp != nullptr) {
		FILEDESC_LOCK(fdp);
		LIST_REMOVE(kq, kq_list);
		FILEDESC_UNLOCK(fdp);
	}
	// Queues that watched this one were dropped when they closed theirs
	// or are left detached here.
	knlist_clear(&kq->kq_sel.si_note, 0);
	knlist_destroy(&kq->kq_sel.si_note);
	mtx_destroy(&kq->kq_lock);
	if (kq->kq_knhash != nullptr)
		free(kq->kq_knhash, M_KQUEUE);
	if (kq->kq_knlist != nullptr)
		free(kq->kq_knlist, M_KQUEUE);
	free(kq, M_KQUEUE);
	fp->data = nullptr;
	return 0;
}

struct fileops kqueueops = {
	kqueue_read, kqueue_write, kqueue_ioctl, kqueue_poll, kqueue_kqfilter, kqueue_stat, kqueue_close, 0,
};

int sys_kqueue(struct thread *td, struct kqueue_args *)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct file *fp;
	int fd;
	int error = falloc(td, &fp, &fd);
	if (error != 0)
		return error;
	struct kqueue *kq = (struct kqueue *)malloc(sizeof(*kq), M_KQUEUE, M_WAITOK | M_ZERO);
	// MTX_DUPOK because two queue locks are held together when one queue watches another.
	mtx_init(&kq->kq_lock, "kqueue", nullptr, MTX_DEF | MTX_DUPOK);
	TAILQ_INIT(&kq->kq_head);
	kq->kq_fdp = fdp;
	// The queue's own lock also guards its note list, which lets kqueue_wakeup test the list with
	// no further locking.
	knlist_init(&kq->kq_sel.si_note, &kq->kq_lock, nullptr, nullptr, nullptr);
	TASK_INIT(&kq->kq_task, 0, kqueue_task, kq);

	FILEDESC_LOCK(fdp);
	LIST_INSERT_HEAD(&fdp->kq_list, kq, kq_list);
	FILEDESC_UNLOCK(fdp);

	FILE_LOCK(fp);
	fp->flags = FREAD | FWRITE;
	fp->type = DTYPE_KQUEUE;
	fp->ops = &kqueueops;
	fp->data = kq;
	FILE_UNLOCK(fp);
	fdrop(fp, td);
	td->td_retval[0] = fd;
	return 0;
}

struct kevent_uargs {
	uvaddr_t changelist;
	uvaddr_t eventlist;
};

// The user pointer advances only after a successful copy, so each batch continues where the last
// one ended.
static int kevent_copyout(void *arg, struct kevent *kevp, int count)
{
	auto *uap = (struct kevent_uargs *)arg;
	int error = copyout(kevp, uap->eventlist, count * sizeof(*kevp));
	if (error == 0)
		uap->eventlist += count * sizeof(*kevp);
	return error;
}

static int kevent_copyin(void *arg, struct kevent *kevp, int count)
{
	auto *uap = (struct kevent_uargs *)arg;
	int error = copyin(uap->changelist, kevp, count * sizeof(*kevp));
	if (error == 0)
		uap->changelist += count * sizeof(*kevp);
	return error;
}

int sys_kevent(struct thread *td, struct kevent_args *uap)
{
	struct timespec ts, *tsp = nullptr;
	if (uap->timeout != 0) {
		int32_t w[2];
		int error = copyin((uvaddr_t)uap->timeout, w, sizeof(w));
		if (error != 0)
			return error;
		ts.tv_sec = w[0];
		ts.tv_nsec = w[1];
		tsp = &ts;
	}
	struct kevent_uargs ua = {(uvaddr_t)uap->changelist, (uvaddr_t)uap->eventlist};
	struct kevent_copyops k_ops = {&ua, kevent_copyout, kevent_copyin};
	return kern_kevent(td, uap->fd, uap->nchanges, uap->nevents, &k_ops, tsp);
}

// Drops the notes on one descriptor from the queues of this table. Each holds a file reference
// that would otherwise keep the file open. A descriptor beyond a queue's array has no notes there.
void knote_fdclose(struct thread *td, int fd)
{
	struct filedesc *fdp = td->td_proc->p_fd;
	struct kqueue *kq;

	if (fdp == nullptr)
		return;
	LIST_FOREACH(kq, &fdp->kq_list, kq_list) {
		KQ_LOCK(kq);
		if (fd < kq->kq_knlistsize)
			kqueue_drain_list(kq, &kq->kq_knlist[fd], td);
		kq_wakeup_flux(kq);
		KQ_UNLOCK(kq);
	}
}

// The process filter.

static int filt_procattach(struct knote *kn)
{
	struct proc *p;
	int immediate = 0;

	// A process found here comes back locked. Zombies are searched only for a caller that asked
	// for NOTE_EXIT, the one event they can still report; others get ESRCH.
	p = pfind(kn->kn_id);
	if (p == nullptr && (kn->kn_sfflags & NOTE_EXIT)) {
		sx_slock(&allproc_lock);
		LIST_FOREACH(p, &zombproc, p_list)
			if (p->p_pid == (pid_t)kn->kn_id)
				break;
		if (p != nullptr)
			PROC_LOCK(p);
		sx_sunlock(&allproc_lock);
		immediate = 1;
	}
	if (p == nullptr)
		return ESRCH;
	if ((p->p_flag & P_WEXIT) != 0 || p->p_state == PRS_ZOMBIE)
		immediate = 1;
	int error = p_cansee(curthread, p);
	if (error != 0) {
		PROC_UNLOCK(p);
		return error;
	}
	kn->kn_proc = p;
	kn->kn_flags |= EV_CLEAR;
	// Set by knote_fork for a tracked child. The note starts out with NOTE_CHILD and the parent's
	// process id as its data, so it is ready as soon as it is registered.
	if (kn->kn_flags & EV_FLAG1) {
		kn->kn_data = kn->kn_sdata;
		kn->kn_fflags = NOTE_CHILD;
		kn->kn_flags &= ~EV_FLAG1;
	}
	if (immediate == 0) {
		knlist_add(&p->p_klist, kn, 1);
		PROC_UNLOCK(p);
		return 0;
	}
	// An exited process is reported at once; the note stays on no list.
	PROC_UNLOCK(p);
	struct kqueue *kq = kn->kn_kq;
	KQ_LOCK(kq);
	if (filt_proc(kn, NOTE_EXIT))
		knote_activate(kn);
	KQ_UNLOCK(kq);
	return 0;
}

static void filt_procdetach(struct knote *kn)
{
	if (kn->kn_knlist != nullptr)
		knlist_remove(kn->kn_knlist, kn, 0);
	kn->kn_proc = nullptr;
}

static int filt_proc(struct knote *kn, long hint)
{
	uint32_t event;

	// Keeps only the event bits; the child's process id that comes with NOTE_FORK is masked off.
	// With hint 0 nothing is added, and the result says whether events are waiting to be reported.
	event = (uint32_t)hint & NOTE_PCTRLMASK;
	if (kn->kn_sfflags & event)
		kn->kn_fflags |= event;
	// An exit ends the watch even if NOTE_EXIT was not asked for. The note leaves the process's
	// list, and EV_ONESHOT makes the scan drop it once it has been reported.
	if (event == NOTE_EXIT) {
		if ((kn->kn_status & KN_DETACHED) == 0 && kn->kn_knlist != nullptr)
			knlist_remove_inevent(kn->kn_knlist, kn);
		kn->kn_flags |= EV_EOF | EV_ONESHOT;
		kn->kn_proc = nullptr;
		return 1;
	}
	return kn->kn_fflags != 0;
}

// For each NOTE_TRACK note of the parent, registers a like note for the child on the same queue
// and then posts NOTE_FORK to the parent's. The child's note gets the same kn_sfflags, so its own
// children are followed too.
void knote_fork(struct knlist *list, int pid)
{
	struct knote *kn;
	struct kevent kev;

	if (list == nullptr)
		return;
	list->kl_lock(list->kl_lockarg);
	SLIST_FOREACH(kn, &list->kl_list, kn_selnext) {
		if ((kn->kn_status & KN_INFLUX) == KN_INFLUX)
			continue;
		struct kqueue *kq = kn->kn_kq;
		KQ_LOCK(kq);
		if ((kn->kn_status & KN_INFLUX) == KN_INFLUX || kn->kn_filter != EVFILT_PROC ||
		    (kn->kn_sfflags & NOTE_TRACK) == 0) {
			KQ_UNLOCK(kq);
			continue;
		}
		kn->kn_status |= KN_INFLUX;
		KQ_UNLOCK(kq);
		// Released because kqueue_register can sleep and runs filt_procattach, which locks the
		// child.
		list->kl_unlock(list->kl_lockarg);

		kev.ident = (uint32_t)pid;
		kev.filter = kn->kn_filter;
		kev.flags = kn->kn_flags | EV_ADD | EV_ENABLE | EV_FLAG1;
		kev.fflags = kn->kn_sfflags;
		kev.data = (int32_t)kn->kn_id;
		kev.udata = kn->kn_kevent.udata;
		int error = kqueue_register(kq, &kev, nullptr, 0);

		list->kl_lock(list->kl_lockarg);
		KQ_LOCK(kq);
		if (kn->kn_fop->f_event(kn, NOTE_FORK | pid))
			knote_activate(kn);
		if (error != 0)
			kn->kn_fflags |= NOTE_TRACKERR;
		kn->kn_status &= ~KN_INFLUX;
		kq_wakeup_flux(kq);
		KQ_UNLOCK(kq);
		// Being in flux kept it on the list; the walk goes on from it.
	}
	list->kl_unlock(list->kl_lockarg);
}

// The timer filter.

static int timertoticks(int32_t data)
{
	// data is in milliseconds: 1500 becomes 1 second and 500000 microseconds.
	struct timeval tv;
	tv.tv_sec = data / 1000;
	tv.tv_usec = (data % 1000) * 1000;
	return tvtohz(&tv);
}

static void filt_timerexpire(void *knx)
{
	struct knote *kn = (struct knote *)knx;
	struct kqueue *kq = kn->kn_kq;
	KQ_LOCK(kq);
	// Detach drains the callout after marking the note: no new period.
	if ((kn->kn_status & KN_DETACHED) != 0) {
		KQ_UNLOCK(kq);
		return;
	}
	// Counts the expirations since the last report; the scan resets it, because timers are given
	// EV_CLEAR.
	kn->kn_data++;
	knote_activate(kn);
	if ((kn->kn_flags & EV_ONESHOT) != EV_ONESHOT)
		callout_reset((struct callout *)kn->kn_hook, timertoticks(kn->kn_sdata), filt_timerexpire, kn);
	KQ_UNLOCK(kq);
}

static int filt_timerattach(struct knote *kn)
{
	uint32_t n = __atomic_add_fetch(&kq_ncallouts, 1u, __ATOMIC_SEQ_CST);
	if ((int)n >= kq_calloutmax) {
		__atomic_sub_fetch(&kq_ncallouts, 1u, __ATOMIC_SEQ_CST);
		return ENOMEM;
	}
	kn->kn_flags |= EV_CLEAR;
	// A timer sits on no note list, so knlist_add does not clear this bit for it. Left set, it
	// would make a delete or a close skip filt_timerdetach.
	kn->kn_status &= ~KN_DETACHED;
	struct callout *calloutp = (struct callout *)malloc(sizeof(*calloutp), M_KQUEUE, M_WAITOK | M_ZERO);
	callout_init(calloutp, CALLOUT_MPSAFE);
	// Stored before the callout starts, because filt_timerexpire rearms through kn_hook.
	kn->kn_hook = calloutp;
	callout_reset(calloutp, timertoticks(kn->kn_sdata), filt_timerexpire, kn);
	return 0;
}

static void filt_timerdetach(struct knote *kn)
{
	struct callout *calloutp = (struct callout *)kn->kn_hook;
	KQ_LOCK(kn->kn_kq);
	kn->kn_status |= KN_DETACHED;
	KQ_UNLOCK(kn->kn_kq);
	// Waits for a running filt_timerexpire, which needs the queue lock; draining with that lock
	// held would deadlock.
	callout_drain(calloutp);
	free(calloutp, M_KQUEUE);
	kn->kn_hook = nullptr;
	__atomic_sub_fetch(&kq_ncallouts, 1u, __ATOMIC_SEQ_CST);
}

static int filt_timer(struct knote *kn, long) { return kn->kn_data != 0; }

// The System V filters' events and tqvksys's watch of every process.

namespace {

// A System V listener's event, registered on its queue from the "kqueue"
// task: the note that makes it comes with the queue's and the object
// list's locks held. The pending event holds a reference on the queue.
struct ipc_kev_pending {
	struct task task;
	struct kqueue *kq;
	struct kevent kev;
};

// Runs on the task thread, where sleeping is allowed. It passes no thread, so the event's filter
// must not be a descriptor filter. The reference goes last, since the queue may be freed after
// that.
void ipc_kev_task(void *arg, int)
{
	auto *p = static_cast<struct ipc_kev_pending *>(arg);
	(void)kqueue_register(p->kq, &p->kev, nullptr, 1);
	kqueue_release(p->kq, 0);
	free(p, M_KQUEUE);
}

// Works with or without the queue lock held, hence the ownership test. The allocation must not
// sleep under the caller's locks, and *kev is copied because the registration happens after this
// returns; 0 means only that it was scheduled.
int kqueue_ipc_kevent_register(struct knote *listener, struct kevent *kev)
{
	struct kqueue *kq = listener->kn_kq;
	if (kq == nullptr || taskqueue_kqueue == nullptr)
		return EINVAL;
	auto *p = static_cast<struct ipc_kev_pending *>(malloc(sizeof(struct ipc_kev_pending), M_KQUEUE, M_NOWAIT | M_ZERO));
	if (p == nullptr)
		return ENOMEM;
	const bool held = mtx_owned(&kq->kq_lock);
	if (!held)
		KQ_LOCK(kq);
	if ((kq->kq_state & KQ_CLOSING) == KQ_CLOSING) {
		if (!held)
			KQ_UNLOCK(kq);
		free(p, M_KQUEUE);
		return EBADF;
	}
	// Makes kqueue_close wait until ipc_kev_task has run.
	kq->kq_refcnt++;
	if (!held)
		KQ_UNLOCK(kq);
	p->kq = kq;
	p->kev = *kev;
	TASK_INIT(&p->task, 0, ipc_kev_task, p);
	taskqueue_enqueue(taskqueue_kqueue, &p->task);
	return 0;
}

// The queue pointer is not passed back: the other two operations read it from fp->data, which the
// reference taken here keeps valid until tqvk_release.
int tqvk_acquire(struct file *fp)
{
	struct kqueue *kq;
	return kqueue_aquire(fp, &kq);
}

int tqvk_register_nosleep(struct file *fp, struct kevent *kev, struct thread *td)
{
	return kqueue_register(static_cast<struct kqueue *>(fp->data), kev, td, 0);
}

void tqvk_release(struct file *fp) { kqueue_release(static_cast<struct kqueue *>(fp->data), 0); }

const struct tqvk_kqueue_ops tqvk_kqueue_table = {tqvk_acquire, tqvk_register_nosleep, tqvk_release};

} // namespace

// Start-up.

static void knote_init(void *)
{
	knote_zone = uma_zcreate("KNOTE", sizeof(struct knote), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	(void)kqueue_add_filteropts(IPC_EVFILT_SYSVSEM, &sysvsem_filtops);
	(void)kqueue_add_filteropts(IPC_EVFILT_SYSVSHM, &sysvshm_filtops);
	// Published after the zone exists, since registrations made through these hooks allocate
	// knotes from it.
	ipc_kevent_register = kqueue_ipc_kevent_register;
	tqvk_kqueue = &tqvk_kqueue_table;
}
SYSINIT(knote, SI_SUB_PSEUDO, SI_ORDER_ANY, knote_init, nullptr);

static void taskqueue_define_kqueue(void *)
{
	// Until this has run, kqueue_ipc_kevent_register refuses with EINVAL. The single thread runs
	// the posts to watching queues and the deferred registrations one after another.
	taskqueue_kqueue = taskqueue_create("kqueue", M_NOWAIT, taskqueue_thread_enqueue, &taskqueue_kqueue);
	if (taskqueue_kqueue == nullptr)
		panic("kqueue: no memory for the task queue");
	taskqueue_start_threads(&taskqueue_kqueue, 1, PWAIT, "%s taskq", "kqueue");
}
SYSINIT(kqueue_taskq, SI_SUB_CONFIGURE, SI_ORDER_SECOND, taskqueue_define_kqueue, nullptr);
