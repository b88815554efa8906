// The page daemon "pagedaemon": its thresholds, the main loop, the scan of
// the inactive and active queues, laundering dirty pages to swap and the
// low-memory actions (the init signal, the killer of the largest process).
#include "sys/vm/vm_pageout.h"

#include "machine/pmap.h"
#include "sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/vm/swap_pager.h"
#include "sys/vm/uma.h"
#include "sys/vm/vm_kern.h"
#include "sys/vm/vm_map.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pager.h"
#include "sys/vm/vnode_pager.h"
#include "sys/vnode.h"
#include "sys/lockmgr.h"

// Runs as one kernel process that sleeps on vm_pages_needed until pagedaemon_wakeup sets it, then
// scans until enough pages are free or cached. A scan takes pages from the inactive queue by
// freeing, caching or writing them out through the object's pager, then refills that queue from
// the active one. Its goals come from the counters in cnt that vm_pageout_thresholds fills, so
// that must run before the daemon starts. The queue walks hold vm_page_queue_mtx and release it to
// yield or to write, with a marker page keeping their place. When no shortage is signalled, a
// timeout runs the lighter walk that ages active pages.
struct proc *pageproc;
int vm_pageout_page_count = 16;

// Bounds the writes of a scan with pass 0; later passes allow 10000. A value below 1 counts as 1.
int vm_max_launder = 32;
SYSCTL_INT(_vm, OID_AUTO, max_launder, CTLFLAG_RW, &vm_max_launder, 0, "Limit dirty flushes in pageout");
// With 0, a page of a referenced object stays active until its act_count has run down; another
// value deactivates it on the first visit that finds it unused.
static int vm_pageout_algorithm;
SYSCTL_INT(_vm, OID_AUTO, pageout_algorithm, CTLFLAG_RW, &vm_pageout_algorithm, 0, "LRU page mgmt");
static int vm_pageout_stats_max;
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_max, CTLFLAG_RW, &vm_pageout_stats_max, 0, "Max pageout stats scan length");
static int vm_pageout_stats_interval;
SYSCTL_INT(_vm, OID_AUTO, pageout_stats_interval, CTLFLAG_RW, &vm_pageout_stats_interval, 0,
    "Interval for partial stats scan");
static int vm_pageout_full_stats_interval;
SYSCTL_INT(_vm, OID_AUTO, pageout_full_stats_interval, CTLFLAG_RW, &vm_pageout_full_stats_interval, 0,
    "Interval for full stats scan");
static int pageout_hogticks;
SYSCTL_INT(_vm, OID_AUTO, pageout_hogticks, CTLFLAG_RW, &pageout_hogticks, 0, "");
static int yield_page_stat, yield_active, yield_inactive;
SYSCTL_INT(_vm, OID_AUTO, yield_page_stat, CTLFLAG_RD, &yield_page_stat, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_active, CTLFLAG_RD, &yield_active, 0, "");
SYSCTL_INT(_vm, OID_AUTO, yield_inactive, CTLFLAG_RD, &yield_inactive, 0, "");
// Seconds between two log notes about mapping collection: 0 silences them, and a negative value is
// put back to 180.
static int pmap_msg_interval = 180;
SYSCTL_INT(_vm, OID_AUTO, pmap_msg_interval, CTLFLAG_RW, &pmap_msg_interval, 0, "");
static int disable_swap_pageouts;
SYSCTL_INT(_vm, OID_AUTO, disable_swapspace_pageouts, CTLFLAG_RW, &disable_swap_pageouts, 0,
    "Disallow swapout of dirty pages");
static int defer_swap_pageouts;
SYSCTL_INT(_vm, OID_AUTO, defer_swapspace_pageouts, CTLFLAG_RW, &defer_swap_pageouts, 0,
    "Give preference to dirty pages in mem");
static int pageout_lock_miss;
SYSCTL_INT(_vm, OID_AUTO, pageout_lock_miss, CTLFLAG_RD, &pageout_lock_miss, 0, "vget() lock misses during pageout");
int low_mem_signal_enabled;
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_enabled, CTLFLAG_RW, &low_mem_signal_enabled, 0, "");
int low_mem_sig_interval = 1;
// Seconds between two signals: at least one.
static int sysctl_low_mem_sig_interval(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a failed or read-only request leaves the global as it was.
	int v = low_mem_sig_interval;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	low_mem_sig_interval = v <= 0 ? 1 : v;
	return 0;
}
SYSCTL_PROC(_vm, OID_AUTO, low_mem_sig_interval, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_low_mem_sig_interval, "I",
    "");
int low_mem_sig_count;
SYSCTL_INT(_vm, OID_AUTO, low_mem_sig_count, CTLFLAG_RD, &low_mem_sig_count, 0, "");
int vm_do_kill_bigprocs;
SYSCTL_INT(_vm, OID_AUTO, vmkill_bigprocs, CTLFLAG_RW, &vm_do_kill_bigprocs, 0, "");
static int vm_swap_enabled, vm_swap_idle_enabled;
SYSCTL_INT(_vm, OID_AUTO, swap_enabled, CTLFLAG_RD, &vm_swap_enabled, 0, "");
SYSCTL_INT(_vm, OID_AUTO, swap_idle_enabled, CTLFLAG_RD, &vm_swap_idle_enabled, 0, "");
SYSCTL_INT(_kern, OID_AUTO, talvo_usermempressure, CTLFLAG_RD, &vm_pages_needed, 0, "User memory under pressure");

int vm_page_max_wired;      // pages user wiring may take
// Ceiling that act_bump puts on act_count, which limits how many idle visits a once busy page can
// outlast.
static constexpr int ACT_MAX = 64;
typedef void (*vm_lowmem_fn)(void *, int);
EVENTHANDLER_DECLARE(vm_lowmem, vm_lowmem_fn);

// The flag is set before the wakeup, so the daemon finds it when it runs. While it stays set,
// further calls do nothing; vm_pageout clears it once paging is no longer needed. The daemon's own
// calls are ignored, and curthread may still be null here.
void pagedaemon_wakeup(void)
{
	if (!vm_pages_needed && (curthread == nullptr || curthread->td_proc != pageproc)) {
		vm_pages_needed = 1;
		wakeup(&vm_pages_needed);
	}
}

// Derives the paging limits, in pages, from the total and free counts at the time of the call.
// With 262144 pages, 250000 of them free: v_free_reserved is 34 + 16 + 32 + 341 = 423, v_free_min
// 1309 + 423 = 1732, v_free_target 4 * 1732 + 423 = 7351, and v_inactive_target 11026.
void vm_pageout_thresholds(void)
{
	u_int pc = cnt.v_page_count, fc = cnt.v_free_count;
	cnt.v_interrupt_free_min = 2;
	vm_pageout_page_count = pc < 2000 ? 8 : 16;
	cnt.v_free_min = pc > 1024 ? 4 + (pc - 1024) / 200 : 4;
	cnt.v_pageout_free_min = cnt.v_interrupt_free_min + 32;
	cnt.v_free_reserved = cnt.v_pageout_free_min + (u_int)vm_pageout_page_count + 32 + pc / 768;
	// Must come before the next line: it takes half of v_free_min without the reserve, here 654 +
	// 423 = 1077. Afterwards v_free_min includes the reserve, and v_free_target builds on that
	// sum.
	cnt.v_free_severe = cnt.v_free_min / 2 + cnt.v_free_reserved;
	cnt.v_free_min += cnt.v_free_reserved;
	cnt.v_free_target = fc > 6144 ? 4 * cnt.v_free_min + cnt.v_free_reserved : 2 * cnt.v_free_min + cnt.v_free_reserved;
	// With 2048 free pages or fewer no cache goal is set, so the paging target rests on
	// v_free_target alone.
	if (fc > 2048) {
		cnt.v_cache_min = cnt.v_free_target;
		cnt.v_cache_max = 2 * cnt.v_cache_min;
		cnt.v_inactive_target = 3 * cnt.v_free_target / 2;
	} else {
		cnt.v_cache_min = cnt.v_cache_max = 0;
		cnt.v_inactive_target = fc / 4;
	}
	// Keeps the inactive goal to a third of the free pages, so that a small machine isn't asked to
	// deactivate more than it can spare.
	if (cnt.v_inactive_target > fc / 3)
		cnt.v_inactive_target = fc / 3;
}

static inline int vm_paging_target(void)
{
	// Pages still lacking; zero or less means the goal is met. The sums are unsigned, so they are
	// cast before subtracting to let a surplus come out negative. With both goals at 7351, 5000
	// free and 2000 cached pages give 14702 - 7000 = 7702.
	return (int)(cnt.v_free_target + cnt.v_cache_min) - (int)(cnt.v_free_count + cnt.v_cache_count);
}

static inline bool vm_page_count_severe(void)
{
	return cnt.v_free_severe > cnt.v_free_count + cnt.v_cache_count;
}

// Anonymous memory of private mappings and the pages of files: what this
// daemon can launder.
static inline bool pageable_object(const struct vm_object *obj)
{
	// vm_pageout_clean_vnode uses handle as a vnode, so a file object without one is refused here.
	if (obj != nullptr && obj->type == OBJT_VNODE)
		return obj->handle != nullptr;
	return obj != nullptr && (obj->type == OBJT_DEFAULT || obj->type == OBJT_SWAP) && !(obj->flags & OBJ_NOSPLIT) &&
	    obj != kmem_object;
}

// Launders a dirty page of a file under its vnode's lock, taken without
// waiting (a holder may be writing the file, or waiting for memory): a page
// whose vnode is busy waits for a later pass. Page-queue lock held; the
// page's place is kept by the caller's marker. Pages written.
static int vm_pageout_clean_vnode(struct vm_page *m)
{
	struct vm_object *object = m->object;
	struct vnode *vp = (struct vnode *)object->handle;
	if (VOP_ISLOCKED(vp, nullptr) != 0)
		return 0;
	// The hold keeps the vnode from being recycled while the queue lock is out. That lock is a
	// mutex and has to be released before the vnode lock is tried.
	vhold(vp);
	mtx_unlock(&vm_page_queue_mtx);
	bool locked = vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT, curthread) == 0;
	mtx_lock(&vm_page_queue_mtx);
	int n = 0;
	// Anything may have changed while the lock was out.
	if (locked && vp->v_object == object && m->object == object && m->queue == PQ_INACTIVE && m->dirty != 0)
		n = vm_pageout_clean(m);
	// The queue lock is dropped again before the vnode is unlocked and released, then retaken
	// because the caller expects to hold it on return.
	mtx_unlock(&vm_page_queue_mtx);
	if (locked)
		VOP_UNLOCK(vp, 0, curthread);
	vdrop(vp);
	mtx_lock(&vm_page_queue_mtx);
	return n;
}

static void marker_init(struct vm_page *marker, int queue)
{
	bzero(marker, sizeof(*marker));
	// PG_MARKER is what makes scan_visit step over it. The busy flag and the wiring make it look
	// unusable to code that checks a page before taking it.
	marker->flags = PG_BUSY | PG_FICTITIOUS | PG_MARKER;
	marker->wire_count = 1;
	marker->queue = (uint16_t)queue;
}

// Links marker right after m in m's queue, or unlinks it.
static void marker_after(struct vm_page *m, struct vm_page *marker)
{
	// Only links change, not the queue's page count, so a walk's limit taken from v_inactive_count
	// or v_active_count doesn't include the marker.
	struct vpgqueues *pq = &vm_page_queues[m->queue];
	// Remembered in the marker so that marker_remove finds the right queue head even if m has
	// since gone to another queue.
	marker->queue = m->queue;
	marker->pageq_prev = m;
	marker->pageq_next = m->pageq_next;
	if (m->pageq_next != nullptr)
		m->pageq_next->pageq_prev = marker;
	else
		pq->pl_last = marker;
	m->pageq_next = marker;
}

static void marker_remove(struct vm_page *marker)
{
	struct vpgqueues *pq = &vm_page_queues[marker->queue];
	if (marker->pageq_prev != nullptr)
		marker->pageq_prev->pageq_next = marker->pageq_next;
	else
		pq->pl_first = marker->pageq_next;
	if (marker->pageq_next != nullptr)
		marker->pageq_next->pageq_prev = marker->pageq_prev;
	else
		pq->pl_last = marker->pageq_prev;
	marker->pageq_next = marker->pageq_prev = nullptr;
}

static int scan_started;   // ticks at the scan's start or its last yield

// Gives up the processor once the scan ran pageout_hogticks. With m, a
// marker keeps the place: true when m moved meanwhile, *next then being
// where to go on.
bool pageout_yield(struct mtx *lock, struct vm_page *m, struct vm_page *marker, struct vm_page **next, int *counter)
{
	// A tenth of a second, but at least one tick: hz 1000 gives 100, hz 5 would give 0 and becomes
	// 1.
	if (pageout_hogticks <= 0)
		pageout_hogticks = hz / 10 > 0 ? hz / 10 : 1;
	if (ticks - scan_started < pageout_hogticks)
		return false;
	++*counter;
	if (m != nullptr && (marker == nullptr || next == nullptr))
		panic("marker != NULL && next != NULL");
	int queue = 0;
	struct vm_object *obj = nullptr;
	if (m != nullptr) {
		// Linked while the lock is still held; once it is out, m may be freed or moved and its own
		// links no longer tell where the walk was.
		marker_after(m, marker);
		queue = m->queue;
		obj = m->object;
	}
	if (lock != nullptr)
		mtx_unlock(lock);
	uio_yield();
	if (lock != nullptr)
		mtx_lock(lock);
	scan_started = ticks;
	if (m == nullptr)
		return false;
	*next = marker->pageq_next;
	// The test on pageq_prev catches a page requeued on the same queue, whose queue and object
	// still match. It has to precede marker_remove, which clears the marker's links.
	bool moved = m->queue != queue || m->object != obj || marker->pageq_prev != m;
	marker_remove(marker);
	return moved;
}

// Writes count pages of one object, at most the 32 that rtvals holds. Entered and left with the
// queue lock held, but it is released around the pager call, so callers must not rely on queue
// links read earlier. Returns the pages the pager accepted, which can be fewer than count.
int vm_pageout_flush(struct vm_page **mc, int count, int flags)
{
	struct vm_object *object = mc[0]->object;
	int rtvals[32];
	for (int i = 0; i < count; i++) {
		// The page is marked as under I/O before the lock goes, so scans pass it by. With mappings
		// reduced to read access, a store during the write faults instead of changing the page
		// unnoticed.
		vm_page_io_start(mc[i]);
		pmap_page_protect(mc[i], VM_PROT_READ);
	}
	mtx_unlock(&vm_page_queue_mtx);
	vm_object_pip_add(object, count);
	pagertab[object->type]->pgo_putpages(object, mc, count, flags, rtvals);
	mtx_lock(&vm_page_queue_mtx);
	int numpagedout = 0;
	for (int i = 0; i < count; i++) {
		struct vm_page *m = mc[i];
		switch (rtvals[i]) {
		case VM_PAGER_OK:
		case VM_PAGER_PEND:
			numpagedout++;
			break;
		// The page is marked clean although it wasn't written, so its changes are dropped and
		// later scans don't try it again.
		case VM_PAGER_BAD:
			pmap_clear_modify(m);
			m->dirty = 0;
			break;
		// The page is still dirty. Moving it to the active queue keeps the inactive scan from
		// meeting it again at once.
		case VM_PAGER_FAIL:
		case VM_PAGER_ERROR:
			vm_page_activate(m);
			break;
		default:
			break;
		}
		// Swap writes are done when the pager returns.
		vm_object_pip_subtract(object, 1);
		vm_page_io_finish(m);
		// A page dirtied again during the write isn't cached on this branch. Under a severe
		// shortage the attempt is made whatever the result was.
		if ((rtvals[i] == VM_PAGER_PEND || rtvals[i] == VM_PAGER_OK) && m->dirty == 0)
			vm_page_try_to_cache(m);
		else if (vm_page_count_severe())
			vm_page_try_to_cache(m);
	}
	// The last page's end: waiters on the object go on.
	vm_object_pip_wakeupn(object, 0);
	return numpagedout;
}

// A neighbour that can go out with the page being laundered.
static bool cluster_eligible(struct vm_page *p)
{
	// The queue is compared with PQ_NONE first, so the cache test is made only for a page that is
	// on a queue.
	if (p == nullptr || (p->queue != PQ_NONE && vm_page_in_cache(p)) || (p->flags & (PG_BUSY | PG_UNMANAGED)) ||
	    p->busy != 0)
		return false;
	// Brings the modified state of the mappings into m->dirty; without it, a page written only
	// through a mapping would look clean below.
	vm_page_test_dirty(p);
	return p->dirty != 0 && p->valid != 0 && p->queue == PQ_INACTIVE && p->wire_count == 0 && p->hold_count == 0;
}

// Gathers dirty neighbours of m in its object so that one pager call writes up to
// vm_pageout_page_count adjacent pages. Called with the queue lock held; returns 0 if m itself is
// held or busy, otherwise the count from vm_pageout_flush.
int vm_pageout_clean(struct vm_page *m)
{
	if (m->hold_count != 0 || m->busy != 0 || (m->flags & (PG_BUSY | PG_UNMANAGED)))
		return 0;
	struct vm_object *object = m->object;
	struct vm_page *mc[32];
	int ppc = vm_pageout_page_count;
	// The cluster grows both ways from the slot ppc. With ppc 16, at most 15 pages go below it and
	// 15 above, so slots 1 to 31 are enough.
	int pageout_count = 1, page_base = ppc;
	mc[page_base] = m;
	uint64_t pindex = m->pindex;
	int ib = 1, is = 1;
more:
	while (ib != 0 && pageout_count < ppc) {
		// Going back ib pages would pass index 0 of the object.
		if ((uint64_t)ib > pindex) {
			ib = 0;
			break;
		}
		struct vm_page *p = vm_page_lookup(object, pindex - (uint64_t)ib);
		if (!cluster_eligible(p)) {
			ib = 0;
			break;
		}
		mc[--page_base] = p;
		++pageout_count;
		++ib;
		// Stops going back at a multiple of ppc, so that clusters tend to be aligned. For pindex
		// 35 and ppc 16 it collects 34, 33 and 32, and the forward loop can then add 36 to 47.
		if ((pindex - (uint64_t)(ib - 1)) % (uint64_t)ppc == 0)
			break;
	}
	while (pageout_count < ppc && pindex + (uint64_t)is < object->size) {
		struct vm_page *p = vm_page_lookup(object, pindex + (uint64_t)is);
		if (!cluster_eligible(p))
			break;
		mc[page_base + pageout_count] = p;
		++pageout_count;
		++is;
	}
	// The forward loop ended early, so the space left is filled from below the boundary. If page
	// 40 can't go, 32 to 39 are in and the walk back adds 31 down to 24. It ends because each
	// round either adds a page or sets ib to 0.
	if (ib != 0 && pageout_count < ppc)
		goto more;
	return vm_pageout_flush(&mc[page_base], pageout_count, 0);
}

// Zero means not yet done. The first two hold time_second, the last time_uptime, so they can't be
// compared with one another.
static time_t lowmem_sig_last, lowmem_log_last, kill_list_last;

// The largest process that may be killed, locked, or null.
static struct proc *bigproc_find(bool listing)
{
	struct proc *bigproc = nullptr;
	long bigsize = 0;
	sx_slock(&allproc_lock);
	struct proc *p;
	LIST_FOREACH(p, &allproc, p_list)
	{
		// Only tried, not waited for: the lock of the best candidate so far is held during the
		// walk, and blocking on a second process lock could deadlock. A process locked elsewhere
		// is passed over.
		if (!mtx_trylock(&p->p_mtx))
			continue;
		if ((p->p_flag & P_SYSTEM) || p->p_pid == 1 || (p->p_flag & 0x100000) ||
		    (swap_pager_avail > 0 && p->p_pid <= 47) || p->p_vmspace == nullptr ||
		    p->p_vmspace == &vmspace0) {
			PROC_UNLOCK(p);
			continue;
		}
		bool breakout = false;
		struct thread *td;
		mtx_lock_spin(&sched_lock);
		TAILQ_FOREACH(td, &p->p_threads, td_plist)
		{
			// One thread that is neither queued, running nor sleeping rules out the whole process.
			if (!TD_ON_RUNQ(td) && !TD_IS_RUNNING(td) && !TD_IS_SLEEPING(td)) {
				breakout = true;
				break;
			}
		}
		mtx_unlock_spin(&sched_lock);
		if (breakout) {
			PROC_UNLOCK(p);
			continue;
		}
		long swap = vmspace_swap_count(p->p_vmspace);
		long resident = (long)vmspace_resident_count(p->p_vmspace);
		if (listing)
			log(LOG_ERR, "\t%s resident size %jx swap size %jx\n", p->p_comm, (uintmax_t)resident, (uintmax_t)swap);
		long size = swap + resident;
		// Size is swap plus resident pages: 300 + 200 beats a candidate of 400. On a tie the
		// earlier one stays, and a size of 0 is not chosen. The winner's lock is kept and passed
		// to the caller, who must release it.
		if (size > bigsize) {
			if (bigproc != nullptr)
				PROC_UNLOCK(bigproc);
			bigproc = p;
			bigsize = size;
		} else {
			PROC_UNLOCK(p);
		}
	}
	sx_sunlock(&allproc_lock);
	return bigproc;
}

// What the scan reports when it ends short: the low-memory note, the init
// signal and the killer.
static void vm_pageout_lowmem_actions(int pass)
{
	if (vm_paging_target() > 0) {
		vm_pressure_post(VM_MEM_HINT_LOW);
		if (low_mem_signal_enabled) {
			if (low_mem_sig_interval <= 0)
				low_mem_sig_interval = 1;
			time_t now = time_second;
			if (lowmem_sig_last == 0 || now - lowmem_sig_last >= low_mem_sig_interval) {
				if (initproc != nullptr) {
					PROC_LOCK(initproc);
					psignal(initproc, SIGURG);
					PROC_UNLOCK(initproc);
				}
				lowmem_sig_last = now;
				low_mem_sig_count++;
				// The signal may go out at each interval, but the log line waits until at least
				// 180 seconds have passed.
				if (lowmem_log_last == 0 || now - lowmem_log_last > 179) {
					log(LOG_WARNING, "KERNEL_MEMORY_CRITICAL: System low on free memory, notifying init (#%d).\n",
					    low_mem_sig_count);
					lowmem_log_last = now;
				}
			}
		}
	}
	// Killing needs the sysctl, a pass after the first, and either under 64 units of swap with
	// free pages at the minimum, or full swap with the target still unmet.
	if (pass != 0 && vm_do_kill_bigprocs &&
	    ((swap_pager_avail < 64 && vm_page_count_min()) || (swap_pager_full && vm_paging_target() > 0))) {
		bool listing = false;
		if (kill_list_last == 0 || time_uptime - kill_list_last > 20) {
			kill_list_last = time_uptime;
			log(LOG_ERR, "All together now...Somebody please give me some more memory!\n");
			log(LOG_ERR, "List of processes ....\n");
			listing = true;
		}
		struct proc *bigproc = bigproc_find(listing);
		if (bigproc != nullptr && vm_do_kill_bigprocs) {
			killproc(bigproc, "out of swap space");
			mtx_lock_spin(&sched_lock);
			// Favours the victim in scheduling so that it exits, and gives back its memory,
			// sooner.
			sched_nice(bigproc, PRIO_MIN);
			mtx_unlock_spin(&sched_lock);
			PROC_UNLOCK(bigproc);
			wakeup(&cnt.v_free_count);
		}
	}
}

// One step of a queue walk: yields when due; false when the walk goes on
// at *next without m (m moved meanwhile, or it is a marker).
static bool scan_visit(struct vm_page *m, struct vm_page *marker, struct vm_page **next, int *counter)
{
	if (pageout_yield(&vm_page_queue_mtx, m, marker, next, counter))
		return false;
	*next = m->pageq_next;
	// Next was read before the caller works on m, because freeing, caching or requeueing m changes
	// its links.
	return !(m->flags & PG_MARKER);
}

// A page the active walks leave where it is.
static bool active_unscannable(const struct vm_page *m)
{
	return !pageable_object(m->object) || m->wire_count != 0 || (m->flags & PG_UNMANAGED) || m->busy != 0 ||
	    (m->flags & PG_BUSY) || m->hold_count != 0;
}

static void act_bump(struct vm_page *m, int n)
{
	// The cap is applied before narrowing to uint8_t: 60 with n 2 gives 65, stored as 64.
	int a = m->act_count + 3 + n;
	m->act_count = (uint8_t)(a > ACT_MAX ? ACT_MAX : a);
}

// Set by the physical map when its mapping records run short.
int pmap_pagedaemon_waken;
static int pmap_collect_count;
static time_t pmap_collect_last;
static int yield_pv_collect;

// Takes every mapping of the pages nobody holds, so that their mapping
// records return to the physical map.
static void vm_pageout_pmap_collect(void)
{
	pmap_collect_count++;
	if (pmap_msg_interval < 0)
		pmap_msg_interval = 180;
	if (pmap_msg_interval != 0 &&
	    (pmap_collect_count == 1 || time_uptime - pmap_collect_last >= (time_t)pmap_msg_interval)) {
		log(LOG_WARNING, "pmap_collect (0x%x): collecting pv entries -- suggest increasing vm.pmap.shpgperproc\n",
		    pmap_collect_count);
		pmap_collect_last = time_uptime;
	}
	mtx_lock(&vm_page_queue_mtx);
	// Walks the page array by index, so yielding needs no marker: the position can't be lost.
	for (long i = 0; i < vm_page_array_size; i++) {
		struct vm_page *m = &vm_page_array[i];
		if (m->wire_count != 0 || m->hold_count != 0 || m->busy != 0 || (m->flags & (PG_BUSY | PG_UNMANAGED)))
			continue;
		pmap_remove_all(m);
		(void)pageout_yield(&vm_page_queue_mtx, nullptr, nullptr, nullptr, &yield_pv_collect);
	}
	mtx_unlock(&vm_page_queue_mtx);
	pmap_pagedaemon_waken = 0;
}

// One round of reclaim. Pass 0 is gentle: few writes, and a dirty page gets a second trip round
// the queue. A higher pass means the shortage lasted, so dirty pages are written at first sight.
// Takes the queue lock itself, so the caller must not hold it.
static void vm_pageout_scan(int pass)
{
	EVENTHANDLER_INVOKE(vm_lowmem, 0);
	uma_reclaim();
	if (pmap_pagedaemon_waken)
		vm_pageout_pmap_collect();
	// Read and zeroed in one step, so that a request added meanwhile is not lost. The target is
	// computed after the reclaim calls above and so counts what they gave back.
	int deficit = __atomic_exchange_n(&vm_pageout_deficit, 0, __ATOMIC_SEQ_CST);
	int page_shortage = vm_paging_target() + deficit;
	int maxlaunder = pass != 0 ? 10000 : (vm_max_launder < 1 ? 1 : vm_max_launder);
	struct vm_page marker;
	marker_init(&marker, PQ_INACTIVE);
	scan_started = ticks;
	mtx_lock(&vm_page_queue_mtx);
	int addl_page_shortage;
rescan0:
	addl_page_shortage = deficit;
	{
		// Requeued pages return at the tail; this bound keeps the walk from circling over them.
		int maxscan = (int)cnt.v_inactive_count;
		struct vm_page *next;
		for (struct vm_page *m = vm_page_queues[PQ_INACTIVE].pl_first; m != nullptr && maxscan-- > 0 && page_shortage > 0;
		     m = next) {
			cnt.v_pdpages++;
			if (m->queue != PQ_INACTIVE)
				goto rescan0;
			if (!scan_visit(m, &marker, &next, &yield_inactive))
				continue;
			// Can't be taken now. Raising addl_page_shortage makes the active walk deactivate
			// another page in its place.
			if (m->hold_count != 0) {
				vm_pageq_requeue(m);
				addl_page_shortage++;
				continue;
			}
			struct vm_object *object = m->object;
			if (!pageable_object(object) || m->wire_count != 0 || (m->flags & PG_UNMANAGED)) {
				vm_pageq_requeue(m);
				continue;
			}
			if (m->busy != 0 || (m->flags & PG_BUSY)) {
				addl_page_shortage++;
				continue;
			}
			// Nothing refers to the object, so old reference marks must not rescue the page.
			if (object->ref_count == 0) {
				vm_page_flag_clear(m, PG_REFERENCED);
				pmap_clear_reference(m);
			} else if (!(m->flags & PG_REFERENCED)) {
				int n = pmap_ts_referenced(m);
				if (n > 0) {
					vm_page_activate(m);
					m->act_count = (uint8_t)(m->act_count + 3 + n);
					continue;
				}
			} else {
				// The flag counts as one use besides those the mappings report, hence 4 + n here
				// against 3 + n above.
				vm_page_flag_clear(m, PG_REFERENCED);
				int n = pmap_ts_referenced(m);
				vm_page_activate(m);
				m->act_count = (uint8_t)(m->act_count + 4 + n);
				continue;
			}
			// Modified state is collected from the mappings first. A page that is clean but still
			// writable loses its mappings, so it can't be dirtied unseen before it is cached
			// below.
			if (m->dirty != VM_PAGE_BITS_ALL && pmap_is_modified(m))
				vm_page_dirty(m);
			else if (m->dirty == 0 && (m->flags & PG_WRITEABLE))
				pmap_remove_all(m);
			// No part of the contents is valid, so there is nothing to save or cache.
			if (m->valid == 0) {
				pmap_remove_all(m);
				vm_page_free(m);
				cnt.v_dfree++;
				--page_shortage;
			} else if (m->dirty == 0) {
				vm_page_cache(m);
				--page_shortage;
			} else if (pass == 0 && !(m->flags & PG_WINATCFLS)) {
				// On pass 0 the flag marks the first meeting. If the page is still dirty and
				// inactive when met again, it is laundered.
				vm_page_flag_set(m, PG_WINATCFLS);
				vm_pageq_requeue(m);
			} else if (maxlaunder > 0) {
				// The swap switches and the dead-object test below don't hold back file pages,
				// which go to their file.
				bool file = object->type == OBJT_VNODE;
				if (!file && (disable_swap_pageouts || (defer_swap_pageouts && !vm_page_count_min()) ||
						 (object->flags & OBJ_DEAD))) {
					vm_pageq_requeue(m);
					continue;
				}
				// Laundering releases the queue lock, so the next page is read from the marker
				// afterwards. A successful call counts as one page, however many neighbours went
				// with it.
				marker_after(m, &marker);
				if ((file ? vm_pageout_clean_vnode(m) : vm_pageout_clean(m)) != 0) {
					--page_shortage;
					--maxlaunder;
				}
				next = marker.pageq_next;
				marker_remove(&marker);
			}
		}
	}

	// The active queue: pages idle long enough go inactive.
	page_shortage = vm_paging_target() + ((int)cnt.v_inactive_target - (int)cnt.v_inactive_count) + addl_page_shortage;
	{
		marker_init(&marker, PQ_ACTIVE);
		// The shortage now also covers what the inactive queue lacks: a target of 200, 11026
		// wanted, 10000 present and 5 skipped make 1231.
		int pcount = (int)cnt.v_active_count;
		struct vm_page *next;
		for (struct vm_page *m = vm_page_queues[PQ_ACTIVE].pl_first; m != nullptr && pcount-- > 0 && page_shortage > 0;
		     m = next) {
			if (m->queue != PQ_ACTIVE)
				break;
			if (!scan_visit(m, &marker, &next, &yield_active))
				continue;
			struct vm_object *object = m->object;
			if (active_unscannable(m)) {
				vm_pageq_requeue(m);
				continue;
			}
			cnt.v_pdpages++;
			if (object->ref_count != 0) {
				int n = ((m->flags & PG_REFERENCED) ? 1 : 0) + pmap_ts_referenced(m);
				if (n > 0) {
					act_bump(m, n);
					vm_page_flag_clear(m, PG_REFERENCED);
					vm_pageq_requeue(m);
					continue;
				}
			}
			vm_page_flag_clear(m, PG_REFERENCED);
			// Ageing: an idle page with act_count 5 drops to 4 here and, under algorithm 0, is
			// deactivated on the fifth idle visit in a row.
			if (m->act_count > 0)
				m->act_count--;
			if (vm_pageout_algorithm == 0 && object->ref_count != 0 && m->act_count != 0) {
				vm_pageq_requeue(m);
			} else {
				page_shortage--;
				// With no references left, a clean page can skip the inactive queue and go
				// straight to the cache.
				if (object->ref_count == 0) {
					pmap_remove_all(m);
					if (m->dirty == 0)
						vm_page_cache(m);
					else
						vm_page_deactivate(m);
				} else {
					vm_page_deactivate(m);
				}
			}
		}
	}
	// The steps below take process locks, log and post events, so they run without the queue lock.
	mtx_unlock(&vm_page_queue_mtx);
	vm_pageout_lowmem_actions(pass);
	vm_pressure_post(VM_MEM_HINT_SCANNED);
}

// Between shortages: the activity counts of active pages follow their use.
static void vm_pageout_page_stats(void)
{
	static int fullintervalcount;
	// Called with the queue lock held. Does nothing while cached, free and inactive pages together
	// cover their goals.
	int page_shortage = (int)(cnt.v_cache_max + cnt.v_inactive_target + cnt.v_free_min) -
	    (int)(cnt.v_cache_count + cnt.v_free_count + cnt.v_inactive_count);
	if (page_shortage <= 0)
		return;
	int pcount = (int)cnt.v_active_count;
	// With the defaults of 5 and 20, three calls in a row are partial and the fourth walks the
	// whole queue.
	fullintervalcount += vm_pageout_stats_interval;
	if (fullintervalcount < vm_pageout_full_stats_interval) {
		// Scales the limit by the active share of memory: 7351 * 100000 / 262144 gives 2804 pages.
		// The product is formed in 64 bits, as it can exceed 32.
		int lim = (int)((uint64_t)vm_pageout_stats_max * cnt.v_active_count / (cnt.v_page_count ? cnt.v_page_count : 1));
		if (pcount > lim)
			pcount = lim;
	} else {
		fullintervalcount = 0;
	}
	struct vm_page marker;
	marker_init(&marker, PQ_ACTIVE);
	scan_started = ticks;
	struct vm_page *next;
	for (struct vm_page *m = vm_page_queues[PQ_ACTIVE].pl_first; m != nullptr && pcount-- > 0; m = next) {
		if (m->queue != PQ_ACTIVE)
			break;
		if (!scan_visit(m, &marker, &next, &yield_page_stat))
			continue;
		if (active_unscannable(m)) {
			vm_pageq_requeue(m);
			continue;
		}
		int actcount = 0;
		if (m->flags & PG_REFERENCED) {
			vm_page_flag_clear(m, PG_REFERENCED);
			actcount = 1;
		}
		actcount += pmap_ts_referenced(m);
		if (actcount != 0) {
			act_bump(m, actcount);
			vm_pageq_requeue(m);
		} else if (m->act_count == 0) {
			// With its mappings gone, the next use of the page faults, so renewed interest shows.
			pmap_remove_all(m);
			vm_page_deactivate(m);
		} else {
			m->act_count--;
			vm_pageq_requeue(m);
		}
	}
}

static void vm_pageout(void)
{
	// Zero stands for unset; values already set are kept.
	if (vm_pageout_stats_max == 0)
		vm_pageout_stats_max = (int)cnt.v_free_target;
	if (vm_pageout_stats_interval == 0)
		vm_pageout_stats_interval = 5;
	if (vm_pageout_full_stats_interval == 0)
		vm_pageout_full_stats_interval = vm_pageout_stats_interval * 4;
	pageout_hogticks = hz / 10 > 0 ? hz / 10 : 1;
	swap_pager_swap_init();
	int pass = 0;
	for (;;) {
		log_vm_page_crunch();
		log_kmem_map_crunch();
		mtx_lock(&vm_page_queue_mtx);
		// Sleepers are released as soon as free pages leave the minimum, but the flag stays set
		// until paging is no longer needed, so scanning goes on.
		if (vm_pages_needed && !vm_page_count_min()) {
			if (!vm_paging_needed())
				vm_pages_needed = 0;
			wakeup(&cnt.v_free_count);
		}
		int error = 0;
		if (vm_pages_needed) {
			pass++;
			// The first retry follows at once; later ones wait up to half a second, giving writes
			// time to finish.
			if (pass > 1)
				msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep", hz / 2);
		} else {
			// After a long shortage pass drops to 1, not 0, so a wakeup soon afterwards launders
			// dirty pages without the second trip. A quiet timeout brings it to 0.
			pass = pass > 1 ? 1 : 0;
			error = msleep(&vm_pages_needed, &vm_page_queue_mtx, PVM, "psleep", vm_pageout_stats_interval * hz);
			// The sleep timed out with no shortage signalled. msleep has retaken the queue lock,
			// which the statistics walk needs.
			if (error && !vm_pages_needed) {
				vm_pageout_page_stats();
				mtx_unlock(&vm_page_queue_mtx);
				pass = 0;
				continue;
			}
		}
		if (vm_pages_needed)
			cnt.v_pdwakeups++;
		mtx_unlock(&vm_page_queue_mtx);
		vm_pageout_scan(pass);
	}
}

// Starting the process fills in pageproc, which pagedaemon_wakeup compares with the caller's
// process.
static struct kproc_desc page_kp = {"pagedaemon", vm_pageout, &pageproc};

static void pagedaemon_start(void *)
{
	// Set here, not when the daemon first runs: init may lock memory
	// before then, and a limit of 0 refuses every page.
	if (vm_page_max_wired == 0 && lockable_mem_ratio > 0)
		vm_page_max_wired = (vm_phys_contig_count + (int)cnt.v_free_count) / lockable_mem_ratio;
	kproc_start(&page_kp);
}
SYSINIT(pagedaemon, SI_SUB_KTHREAD_PAGE, SI_ORDER_FIRST, pagedaemon_start, nullptr);
