// Memory-pressure reports: the memory filter of event queues, the checks
// that log when page memory or kernel-map space runs low, and the uncache
// daemon "vmuncachedaemon" that keeps the free count at the reserve.
#include "sys/event.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/vm/vm_object.h"
#include "sys/vm/vm_page.h"
#include "sys/vm/vm_pageout.h"

// Turns shortages of pages or kernel-map space into log lines and counters, and refills the free
// count from the cache queues. The two crunch checks each keep a pressure flag, so one spell of
// shortage is reported once; the page check also posts a hint to the knotes on vm_mem_queue. That
// list is set up at boot, and posts made earlier are dropped. Separately, a kernel process wakes
// on a timer or on request and frees cached pages under the page-queue mutex until the reserve is
// met or no colour can give one.
static struct mtx mtx_vm_mem_queue;
static struct knlist vm_mem_queue;
static bool vm_mem_queue_ready;

static int filt_memattach(struct knote *kn)
{
	// filt_mem only adds bits, so without EV_CLEAR, which resets the state once an event is
	// fetched, a knote would stay ready for good after its first hint.
	kn->kn_flags |= EV_CLEAR;
	knlist_add(&vm_mem_queue, kn, 0);
	return 0;
}

static void filt_memdetach(struct knote *kn) { knlist_remove(&vm_mem_queue, kn, 0); }

// Hints gather until they are read: LOW (1) followed by SCANNED (2) reads as 3. The bits the
// listener asked for are not consulted.
static int filt_mem(struct knote *kn, long hint)
{
	kn->kn_fflags |= (uint32_t)hint;
	return kn->kn_fflags != 0;
}

static const struct filterops memory_filtops = {0, filt_memattach, filt_memdetach, filt_mem};

int vm_pressure_knote_init(void)
{
	mtx_init(&mtx_vm_mem_queue, "mtx_vm_mem_queue", nullptr, MTX_DEF);
	knlist_init(&vm_mem_queue, &mtx_vm_mem_queue, nullptr, nullptr, nullptr);
	// Set only after the mutex and list exist, since vm_pressure_post touches them as soon as it
	// sees true.
	vm_mem_queue_ready = true;
	return kqueue_add_filteropts(EVFILT_MEMORY, &memory_filtops);
}

static void vm_pressure_start(void *) { vm_pressure_knote_init(); }
SYSINIT(vm_pressure, SI_SUB_KTHREAD_PAGE, SI_ORDER_FIRST, vm_pressure_start, nullptr);

void vm_pressure_post(long hint)
{
	// KNOTE_UNLOCKED takes the list's mutex itself, so callers must not hold it.
	if (vm_mem_queue_ready)
		KNOTE_UNLOCKED(&vm_mem_queue, hint);
}

static int vm_percent_free;
static int vm_min_percent_desired = 20;
SYSCTL_INT(_vm, OID_AUTO, min_percent_alarm, CTLFLAG_RW, &vm_min_percent_desired, 0, "Min mem percent alarm");
int vm_mem_pressure;
SYSCTL_INT(_vm, OID_AUTO, mem_pressure, CTLFLAG_RD, &vm_mem_pressure, 0, "Mem pressure");
int vm_pressure_count;
SYSCTL_INT(_vm, OID_AUTO, pressure_count, CTLFLAG_RW, &vm_pressure_count, 0, "Mem pressure count");
static int kmem_avail_percent;
static int vm_kmem_memp_begn = 15;
int kmem_pressure;
SYSCTL_INT(_vm, OID_AUTO, kmem_pressure, CTLFLAG_RD, &kmem_pressure, 0, "Mem pressure");
int kmem_pressure_count;
SYSCTL_INT(_vm, OID_AUTO, kmem_pressure_count, CTLFLAG_RW, &kmem_pressure_count, 0, "Mem pressure count");
static int vm_debug;

int log_vm_page_crunch(void)
{
	if (cnt.v_page_count == 0)
		return 0;
	// Cached pages count as available. With 50000 pages, 3000 cached and 5000 free give 16, below
	// the default alarm of 20. The division rounds down, so 19.9 percent also counts as low.
	u_int percent = (cnt.v_cache_count + cnt.v_free_count) * 100u / cnt.v_page_count;
	vm_percent_free = (int)percent;
	if (vm_debug)
		printf("%s: %d percent free memory\n", "vm_page_crunch", vm_percent_free);
	if (vm_percent_free < vm_min_percent_desired) {
		// Only the crossing into pressure is reported. There is no margin on the way back:
		// reaching the threshold clears the flag, and the next dip reports again.
		if (vm_mem_pressure == 0) {
			vm_pressure_count++;
			vm_mem_pressure = 1;
			vm_pressure_post(VM_MEM_HINT_LOW);
			log(LOG_WARNING, "Percentage memory available(%d)less than threshold(%d %%)- %d\n", vm_percent_free,
			    vm_min_percent_desired, vm_pressure_count);
		}
	} else {
		vm_mem_pressure = 0;
	}
	return 0;
}

int log_kmem_map_crunch(void)
{
	if (vm_kmem_size == 0)
		return 0;
	// Widened to 64 bits so that the multiplication by 100 does not overflow. Here a value equal
	// to the limit already means pressure, unlike in the page check.
	kmem_avail_percent = (int)((uint64_t)vm_kmem_map_free * 100 / vm_kmem_size);
	if (kmem_avail_percent > vm_kmem_memp_begn) {
		kmem_pressure = 0;
	} else if (kmem_pressure == 0) {
		kmem_pressure = 1;
		kmem_pressure_count++;
		log(LOG_WARNING, "System under low kernel memory \t\t\t    (%d %% free of total)\n", kmem_avail_percent);
	}
	return 0;
}

// ---- the uncache daemon

struct proc *vmuncacheproc;
static int vm_uncache_needed;
static int cache_last_free;
static int vm_uncache_interval = 1;
SYSCTL_INT(_vm, OID_AUTO, vmuncache_interval, CTLFLAG_RW, &vm_uncache_interval, 0, "");
int vm_uncache_freepg;
SYSCTL_INT(_vm, OID_AUTO, vmuncache_freepg, CTLFLAG_RD, &vm_uncache_freepg, 0, "");

void vmuncachedaemon_wakeup(void)
{
	// A request already pending needs no second wakeup, and the daemon does not wake itself.
	if (!vm_uncache_needed && (curthread == nullptr || curthread->td_proc != vmuncacheproc)) {
		vm_uncache_needed = 1;
		wakeup(&vm_uncache_needed);
	}
}

// Frees the first page of the colour's cache queue that nobody holds.
static bool uncache_one(int colour)
{
	for (struct vm_page *m = vm_page_queues[PQ_CACHE + colour].pl_first; m != nullptr; m = m->pageq_next) {
		if (m->hold_count != 0 || (m->flags & PG_MARKER))
			continue;
		vm_page_free(m);
		cnt.v_dfree++;
		return true;
	}
	return false;
}

static void vm_uncache(void *)
{
	mtx_lock(&Giant);
	for (;;) {
		mtx_lock(&vm_page_queue_mtx);
		int colour = cache_last_free, first_empty = -1;
		while (cnt.v_free_count < cnt.v_free_reserved) {
			// Steps of 5 spread the frees over the colours; with 64 colours, 62 is followed by 3.
			// They reach every colour only while the number of colours is not a multiple of 5.
			colour = (colour + 5) % PQ_NUMCOLORS;
			// Back at the first colour that failed, with nothing freed since: a full lap was
			// fruitless, so the pass ends even though the reserve is not met.
			if (colour == first_empty)
				break;
			if (uncache_one(colour)) {
				cache_last_free = colour;
				vm_uncache_freepg++;
				first_empty = -1;
			} else if (first_empty == -1) {
				first_empty = colour;
			}
		}
		vm_uncache_needed = 0;
		mtx_unlock(&vm_page_queue_mtx);
		// The interval is in passes per second: at hz 1000, a value of 4 sleeps 250 ticks.
		// Clamping to 1..hz avoids a division by zero and a timeout of 0, which would sleep
		// without limit.
		if (vm_uncache_interval <= 0)
			vm_uncache_interval = 1;
		else if (vm_uncache_interval > hz)
			vm_uncache_interval = hz;
		msleep(&vm_uncache_needed, &Giant, PVM, "psleep", hz / vm_uncache_interval);
	}
}

static void vmuncache_start(void *)
{
	int error = kthread_create(vm_uncache, nullptr, &vmuncacheproc, 0, 0, "vmuncachedaemon");
	if (error != 0)
		panic("vmuncache_start: error %d\n", error);
}
SYSINIT(vmuncache, SI_SUB_KTHREAD_VM, SI_ORDER_ANY, vmuncache_start, nullptr);
