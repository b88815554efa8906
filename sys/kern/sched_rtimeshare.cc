// Scheduling reports and restricted time-share groups: time-share processes
// registered into a priority group keep a priority floor in the allowed
// phase of each cycle (the kernel process "rtimeshare_thr" runs the
// phases); the scheduling history keeps one record per context switch; the
// process-usage trace records, for a loadable module, how long each thread
// ran.
#include "sys/sched_reports.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/kthread.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"

// Gives registered time-share ksegrps a priority floor that a kernel thread turns on and off in
// phases, and records thread switches in a history ring and in a pair of trace buffers. A write to
// the set sysctl checks the process, enters its ksegrps in the table and starts or wakes the phase
// thread, which flips the allowed flag and has priorities recomputed after each flip. A
// registration lapses unless it is repeated within the watchdog time. The table, and any exchange
// of the ring, is guarded by sched_lock. The two recorders return early while their own switch is
// off.
MALLOC_DEFINE(M_SCHEDHISTORY, "schedhist", "schedule history");

// The table is dense: slots 0 to cnt-1 are in use. Its order means nothing, because a removal
// moves the last entry into the gap.
struct ksegrp *restricted_timeshare_ksegrp[RTS_KSEGRP_MAX];
u_int restricted_timeshare_ksegrp_cnt;
int restricted_timeshare_currently_allowed;
u_int restricted_timeshare_cycle_msec = 1000;
u_int restricted_timeshare_not_allow_pct = 15;
// These two defaults are what the calculation below gives for the default cycle and percentage:
// 1000 * 85 / 100 = 850 and 15 * 1000 / 100 = 150.
u_int restricted_timeshare_allow_msec = 850;
u_int restricted_timeshare_disallow_msec = 150;
u_int restricted_timeshare_watchdog_secs = 10;
u_int restricted_timeshare_watchdog_timeouts;

struct sched_history sched_history;
int sched_history_running;
uint8_t sched_history_flags;
// Can be preset by the tunable. The set-up routine reads it once at start-up and lowers it if
// memory does not allow so many records.
int sched_history_elements = 4096;
TUNABLE_INT("kern.sched_history_elements", &sched_history_elements);

// pu_pool_idx picks the buffer being filled and pu_tr_idx the next record in it. A slot whose buf
// is null takes no records.
struct pu_tr_slot pu_tr_pool[2];
int pu_pool_idx, pu_tr_idx, pusage_tr_on, pusage_buf_transfer_start;
u_int pusage_trace_threshold_usec;
// The time of the previous traced switch, from which the run of the outgoing thread is measured.
static struct timeval pu_last_switch;

static constexpr uint32_t RTS_FLOOR_BASE = 223;
// RTS_SET_MAX is the longest registration text looked at, the rest being cut off. RTS_SHOW_MAX
// bounds the whole report, which is cut short when it is full.
static constexpr size_t RTS_SET_MAX = 80, RTS_SHOW_MAX = 11110;

// A lower number is a better priority: group 1 gives 223 - 4 = 219 and group 10 gives 223 - 40 =
// 183. No group from 1 to 10 gives 0, which leaves 0 free to mean "not registered".
uint8_t restricted_timeshare_floor(int group) { return (uint8_t)(RTS_FLOOR_BASE - 4 * (uint32_t)group); }

// Under sched_lock.
void restricted_timeshare_ksegrp_remove(struct ksegrp *kg)
{
	// A ksegrp that is not in the table is left alone, so group 0 may be set for a process that
	// was never registered.
	for (u_int i = 0; i < restricted_timeshare_ksegrp_cnt; i++)
		if (restricted_timeshare_ksegrp[i] == kg) {
			// With A, B, C in the table, removing A leaves C, B and a count of 2. A loop that
			// removes entries while walking must therefore look at the same index again.
			restricted_timeshare_ksegrp[i] = restricted_timeshare_ksegrp[--restricted_timeshare_ksegrp_cnt];
			restricted_timeshare_ksegrp[restricted_timeshare_ksegrp_cnt] = nullptr;
			return;
		}
}

// Does not look for duplicates. The caller holds sched_lock and adds a ksegrp only while its floor
// is still 0.
static void restricted_timeshare_ksegrp_add(struct ksegrp *kg)
{
	if (restricted_timeshare_ksegrp_cnt > RTS_KSEGRP_MAX - 1) {
		log(LOG_ERR, "%s: used all restricted timeshare ksegrp entries --- init'ing cnt\n",
		    "restricted_timeshare_ksegrp_add");
		restricted_timeshare_ksegrp_cnt = 0;
	}
	restricted_timeshare_ksegrp[restricted_timeshare_ksegrp_cnt++] = kg;
}

// Must run after each change of the cycle or the percentage. The phase thread reads the results
// when it next goes to sleep, so a phase already running keeps its old length.
void restricted_timeshare_calc_sched_clock_counts(void)
{
	if (restricted_timeshare_not_allow_pct == 100) {
		restricted_timeshare_currently_allowed = 0;
		return;
	}
	// Multiplying before dividing keeps the precision, and both parts round down: a cycle of 101
	// at 15 percent gives 85 and 15, one millisecond less than the cycle.
	restricted_timeshare_allow_msec = restricted_timeshare_cycle_msec * (100 - restricted_timeshare_not_allow_pct) / 100;
	restricted_timeshare_disallow_msec = restricted_timeshare_not_allow_pct * restricted_timeshare_cycle_msec / 100;
}

// Called by the phase thread after each flip of the allowed flag. It drops entries that are
// unregistered or expired and recomputes the priorities of the others.
void sched_reschedule_restricted_timeshare(void)
{
	mtx_lock_spin(&sched_lock);
	u_int now = (u_int)time_uptime;
	// No increment here: a removal puts another entry into slot i, and that one would be skipped.
	for (u_int i = 0; i < restricted_timeshare_ksegrp_cnt;) {
		struct ksegrp *kg = restricted_timeshare_ksegrp[i];
		if (kg->kg_rt_floor == 0) {
			restricted_timeshare_ksegrp_remove(kg);
			continue;
		}
		// With a stamp of 100 and 10 seconds allowed, the entry is kept up to uptime 110 and
		// dropped at 111. Repeating the registration renews the stamp.
		if (kg->kg_rt_stamp + restricted_timeshare_watchdog_secs >= now) {
			// The ksegrp's priority comes first, then that of its threads already waiting on a run
			// queue, which would otherwise keep the priority of the previous phase.
			resetpriority(kg);
			struct thread *td;
			TAILQ_FOREACH(td, &kg->kg_threads, td_kglist)
				if (TD_ON_RUNQ(td))
					resetpriority_thread(td, kg);
			i++;
			continue;
		}
		restricted_timeshare_watchdog_timeouts++;
		// The floor has to go back to 0 along with the table entry: a later registration adds the
		// ksegrp only if it finds 0 here.
		kg->kg_rt_floor = 0;
		kg->kg_rt_stamp = 0;
		restricted_timeshare_ksegrp_remove(kg);
	}
	mtx_unlock_spin(&sched_lock);
}

// A phase of at least one tick.
static int phase_ticks(u_int msec)
{
	// The product is taken in 64 bits so that a large hz cannot overflow it. At hz 100, 150 ms is
	// 15 ticks, while 5 ms comes out as 0.
	int t = (int)((uint64_t)hz * msec / 1000);
	// A timeout of 0 would make tsleep wait for a wakeup with no time limit, so 0 becomes 1.
	return t > 0 ? t : 1;
}


// The phase thread's wait channels: its phases, and its idle wait, which a
// registration into the empty table ends.
static int rts_chan, rts_idle_chan;

// A buffer filled at a context switch: its consumer is woken here, not
// under sched_lock (the sleep queues' locks come before it).
static int pu_wake_pending;

// The flag is cleared before the wakeup, so that a buffer filled in between sets it again and is
// announced in the next round.
static void pusage_wake(void)
{
	if (pu_wake_pending) {
		pu_wake_pending = 0;
		wakeup(&pusage_buf_transfer_start);
	}
}

// The body of the kernel process. It never returns, and with a filled table each round of the loop
// is one full cycle.
static void restricted_timeshare_thread(void)
{
	for (;;) {
		pusage_wake();
		// Idle until a registration fills the table: a thread that looked
		// every second would wake the system for nothing.
		if (restricted_timeshare_ksegrp_cnt == 0) {
			// Timeout 0 means that only a wakeup ends this sleep. The loop then tests the count
			// again instead of trusting the wakeup.
			tsleep(&rts_idle_chan, 0, "no_rs", 0);
			continue;
		}
		// The flag changes before the priorities are recomputed, so that they are worked out for
		// the phase that is starting.
		restricted_timeshare_currently_allowed = 1;
		sched_reschedule_restricted_timeshare();
		// Nothing wakes rts_chan, so the sleep lasts the whole phase.
		tsleep(&rts_chan, 0, "rs_on", phase_ticks(restricted_timeshare_allow_msec));
		restricted_timeshare_currently_allowed = 0;
		sched_reschedule_restricted_timeshare();
		tsleep(&rts_chan, 0, "rs_off", phase_ticks(restricted_timeshare_disallow_msec));
	}
}

// Made at the first registration, not at start-up: a kernel process of its
// own from boot on kept the bridge's finished sessions from being freed in
// the main-road test (cause not found).
static struct kproc_desc rts_kp = { "rtimeshare_thr", restricted_timeshare_thread, nullptr };
// Keeps the process from being created twice. Once it exists, a table that fills again only needs
// the idle sleep ended.
static bool rts_started;

// A decimal number at the start of s (anything after it ignored).
static bool leading_number(const char *s, u_long *v)
{
	// Rejects an empty field, a sign and a leading blank. Text after the digits is accepted, so
	// "12abc" gives 12.
	if (*s < '0' || *s > '9')
		return false;
	u_long n = 0;
	for (; *s >= '0' && *s <= '9'; s++) {
		n = n * 10 + (u_long)(*s - '0');
		if (n > 0xffffffffUL)
			return false;
	}
	*v = n;
	return true;
}

// Takes "name:pid:group", for instance "mydaemon:123:10". Groups 1 to 10 register the process or
// renew its stamp, and group 0 takes it out. Bad text, an unknown pid and a name that does not
// match all give EINVAL.
int restricted_timeshare_set(const char *text)
{
	char buf[RTS_SET_MAX + 1];
	// Works on a copy because the two colons are overwritten to split it. The name ends at the
	// first colon, so it cannot contain one.
	strlcpy(buf, text, sizeof(buf));
	char *c1 = strchr(buf, ':');
	if (buf[0] == '\0' || c1 == nullptr)
		return EINVAL;
	char *c2 = strchr(c1 + 1, ':');
	if (c2 == nullptr)
		return EINVAL;
	*c1 = *c2 = '\0';
	u_long pid, group;
	if (!leading_number(c1 + 1, &pid) || !leading_number(c2 + 1, &group))
		return EINVAL;
	if (group > 10 || pid < 1 || pid > 99999)
		return EINVAL;
	// pfind returns the process locked. The lock is held until its ksegrps have been handled, and
	// each way out from here has to drop it.
	struct proc *p = pfind((pid_t)pid);
	if (p == nullptr)
		return EINVAL;
	// The name must match as well, so a pid that now belongs to another program is refused.
	if (strcmp(p->p_comm, buf) != 0) {
		PROC_UNLOCK(p);
		return EINVAL;
	}
	mtx_lock_spin(&sched_lock);
	// Only the step from empty to filled concerns the phase thread, so the old state is noted
	// before the table changes.
	bool was_empty = restricted_timeshare_ksegrp_cnt == 0;
	struct ksegrp *kg;
	TAILQ_FOREACH(kg, &p->p_ksegrps, kg_ksegrp) {
		if (kg->kg_pri_class != PRI_TIMESHARE)
			continue;
		if (group == 0) {
			kg->kg_rt_floor = 0;
			kg->kg_rt_stamp = 0;
			restricted_timeshare_ksegrp_remove(kg);
			continue;
		}
		// A nonzero floor means the ksegrp is already in the table. A renewal then changes just
		// the floor and the stamp and makes no second entry.
		if (kg->kg_rt_floor == 0)
			restricted_timeshare_ksegrp_add(kg);
		kg->kg_rt_floor = restricted_timeshare_floor((int)group);
		kg->kg_rt_stamp = (uint32_t)time_uptime;
	}
	bool wake = was_empty && restricted_timeshare_ksegrp_cnt != 0;
	mtx_unlock_spin(&sched_lock);
	PROC_UNLOCK(p);
	// Done after both locks are dropped: creating a process can sleep, and wakeup takes sleep
	// queue locks, which come before sched_lock.
	if (wake && !rts_started) {
		rts_started = true;
		kproc_start(&rts_kp);
	} else if (wake)
		wakeup(&rts_idle_chan);
	return 0;
}

static int sysctl_rts_set(SYSCTL_HANDLER_ARGS)
{
	// Reading the node succeeds and returns nothing.
	if (req->newptr == nullptr)
		return 0;
	char buf[RTS_SET_MAX + 1] = {};
	size_t len = req->newlen - req->newidx;
	if (len > RTS_SET_MAX)
		len = RTS_SET_MAX;
	int error = SYSCTL_IN(req, buf, len);
	if (error != 0)
		return error;
	// The new value need not bring its own terminator. The buffer has one byte more than the
	// longest accepted text.
	buf[len] = '\0';
	return restricted_timeshare_set(buf);
}
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_set_pid_pri_group, CTLTYPE_STRING | CTLFLAG_WR | CTLFLAG_SKIP,
    nullptr, 0, sysctl_rts_set, "A",
    "Priority group range is 0-10. 10 corresponds to highest scheduling priority - restriction to highest "
    "scheduling priority run q");

// Returns the length of the report without its terminator. size must be at least 1.
size_t restricted_timeshare_show(char *buf, size_t size)
{
	size_t n = 0;
	// snprintf returns the length it wanted, not what fitted. Holding n at size - 1 keeps size - n
	// from wrapping: with size 100, n 90 and w 30, n becomes 99.
	auto put = [&](int w) {
		if (w > 0)
			n += (size_t)w;
		if (n >= size)
			n = size - 1;
	};
	mtx_lock_spin(&sched_lock);
	put(snprintf(buf, size, "\nrestricted-currently-allowed=%d ksegrpcnt=%2d\n", restricted_timeshare_currently_allowed,
	    (int)restricted_timeshare_ksegrp_cnt));
	bool header = false;
	for (u_int i = 0; i < restricted_timeshare_ksegrp_cnt; i++) {
		struct ksegrp *kg = restricted_timeshare_ksegrp[i];
		if (kg->kg_rt_floor == 0)
			continue;
		struct thread *td;
		TAILQ_FOREACH(td, &kg->kg_threads, td_kglist) {
			// The column titles are printed with the first thread found, so an empty table gives
			// just the summary line.
			if (!header) {
				put(snprintf(buf + n, size - n, "%-30s %10s %10s %10s %10s %10s %10s %10s\n", "process name",
				    "pid", "p_nice", "kgpricl", "kguserpri", "kgprimax", "tdbasepri", "tdpri"));
				header = true;
			}
			struct proc *p = kg->kg_proc;
			put(snprintf(buf + n, size - n, "%-30s %10d %10d %10d %10d %10d %10d %10d\n", p->p_comm, (int)p->p_pid,
			    (int)p->p_nice, (int)kg->kg_pri_class, (int)kg->kg_user_pri, (int)kg->kg_rt_floor,
			    (int)td->td_base_pri, (int)td->td_priority));
		}
	}
	mtx_unlock_spin(&sched_lock);
	return n;
}

static int sysctl_rts_show(SYSCTL_HANDLER_ARGS)
{
	// The buffer is allocated before the report takes its spin lock and copied out after the lock
	// is dropped, since both steps may sleep.
	char *buf = static_cast<char *>(malloc(RTS_SHOW_MAX, M_TEMP, M_WAITOK));
	if (buf == nullptr)
		return 0;
	size_t n = restricted_timeshare_show(buf, RTS_SHOW_MAX);
	int error = SYSCTL_OUT(req, buf, n);
	free(buf, M_TEMP);
	return error;
}
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_show_pid_pri_group, CTLTYPE_STRING | CTLFLAG_RD | CTLFLAG_SKIP,
    nullptr, 0, sysctl_rts_show, "A", "show processes using restricted timeshare priority groups");

// The unsigned settings, each with its range; the phase lengths follow a
// change of the cycle or the percentage.
static int sysctl_rts_uint(SYSCTL_HANDLER_ARGS)
{
	u_int *var = static_cast<u_int *>(arg1);
	// The handler works on a copy, so a value out of range never reaches the variable.
	u_int v = *var;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	u_int lo, hi;
	if (var == &restricted_timeshare_cycle_msec) {
		lo = 100;
		// The cycle may not be longer than the watchdog time: 10 seconds allow up to 10000 ms.
		hi = restricted_timeshare_watchdog_secs * 1000;
	} else if (var == &restricted_timeshare_not_allow_pct) {
		lo = 10;
		hi = 100;
	} else {
		lo = 1;
		hi = 60;
	}
	if (v < lo || v > hi)
		return EINVAL;
	*var = v;
	if (var != &restricted_timeshare_watchdog_secs)
		restricted_timeshare_calc_sched_clock_counts();
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_cycle_msec, CTLTYPE_UINT | CTLFLAG_RW, &restricted_timeshare_cycle_msec,
    0, sysctl_rts_uint, "IU", "set duration of restricted timeshare scheduling cycle in msec");
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_not_allow_pct, CTLTYPE_UINT | CTLFLAG_RW,
    &restricted_timeshare_not_allow_pct, 0, sysctl_rts_uint, "IU",
    "pct of kern.restricted_timeshare_cycle_msec where restriction is not allowed");
SYSCTL_PROC(_kern, OID_AUTO, restricted_timeshare_watchdog_secs, CTLTYPE_UINT | CTLFLAG_RW,
    &restricted_timeshare_watchdog_secs, 0, sysctl_rts_uint, "IU",
    "restricted timeshare processes must refresh before restricted_timeshare_watchdog_secs elapses or they will "
    "revert to normal scheduling");
SYSCTL_UINT(_kern, OID_AUTO, restricted_timeshare_watchdog_timeouts, CTLFLAG_RD,
    &restricted_timeshare_watchdog_timeouts, 0, "number of times kernel detected restricted timeshare timeout");

// The scheduling history.

void sched_history_record(struct thread *td, int flags)
{
	if (!sched_history_running || sched_history.records == nullptr || sched_history.elements <= 0)
		return;
	// next stays within 0 to elements - 1, because it is wrapped as soon as it is advanced.
	struct sched_history_rec *r = &sched_history.records[sched_history.next];
	bzero(r, sizeof(*r));
	r->sh_thread = td_lockword(td);
	struct bintime now;
	binuptime(&now);
	r->sh_sec = (uint32_t)now.sec;
	r->sh_frac = now.frac;
	r->sh_pid = td->td_proc != nullptr ? (int32_t)td->td_proc->p_pid : -1;
	r->sh_swflags = (uint32_t)flags;
	r->sh_tdflags = (uint32_t)td->td_flags;
	r->sh_ran = (uint32_t)(ticks - td->td_runstart);
	r->sh_cpu = (uint8_t)PCPU_GET(cpuid);
	r->sh_base_pri = td->td_base_pri;
	r->sh_pri = td->td_priority;
	r->sh_class = td->td_ksegrp != nullptr ? td->td_ksegrp->kg_pri_class : 0;
	// The mark is set when collection is stopped. The first record after a restart carries it, so
	// a reader can see the gap.
	if (sched_history_flags & SCHED_HISTORY_MARK) {
		r->sh_marker = 1;
		sched_history_flags &= (uint8_t)~SCHED_HISTORY_MARK;
	}
	// Records carry uptime, while the moment of the wrap is kept as wall-clock time.
	if (++sched_history.next >= sched_history.elements) {
		sched_history.next = 0;
		struct bintime wall;
		bintime(&wall);
		sched_history.wrap_sec = (uint32_t)wall.sec;
		sched_history.wrap_frac = wall.frac;
	}
}

// The ring's records take at most a sixteenth of kernel memory.
static int sched_history_most(void) { return (int)(vm_kmem_size / 16 / sizeof(struct sched_history_rec)); }

static void sched_history_setup(void *)
{
	bzero(&sched_history, sizeof(sched_history));
	// Without a ring, records stays null and the recorder returns at once.
	if (sched_history_elements <= 0)
		return;
	if (sched_history_elements > sched_history_most()) {
		printf("kern.sched_history_elements %d is more than kernel memory can hold, using %d\n",
		    sched_history_elements, sched_history_most());
		sched_history_elements = sched_history_most();
	}
	sched_history.elements = sched_history_elements;
	sched_history.records = static_cast<struct sched_history_rec *>(malloc(
	    (size_t)sched_history_elements * sizeof(struct sched_history_rec), M_SCHEDHISTORY, M_WAITOK | M_ZERO));
}
SYSINIT(sched_history, SI_SUB_RUN_QUEUE, SI_ORDER_ANY, sched_history_setup, nullptr);

int sched_history_resize(int count)
{
	if (count == sched_history_elements)
		return 0;
	if (count < 0)
		return EINVAL;
	if (count > sched_history_most())
		return ENOMEM;
	// A count of 0 is allowed and leaves no ring. The new ring is allocated before the lock is
	// taken, because M_WAITOK may sleep.
	struct sched_history_rec *ring = nullptr;
	if (count > 0) {
		ring = static_cast<struct sched_history_rec *>(
		    malloc((size_t)count * sizeof(struct sched_history_rec), M_SCHEDHISTORY, M_WAITOK | M_ZERO));
		if (ring == nullptr)
			return ENOMEM;
	}
	sched_history_elements = count;
	mtx_lock_spin(&sched_lock);
	critical_enter();
	// Pointer, size and position change together under sched_lock, so code that holds it cannot
	// use the new size with the old ring. The old ring is freed after the unlock.
	struct sched_history_rec *old = sched_history.records;
	sched_history.records = ring;
	sched_history.elements = count;
	sched_history.next = 0;
	critical_exit();
	mtx_unlock_spin(&sched_lock);
	free(old, M_SCHEDHISTORY);
	return 0;
}

static int sysctl_sched_history_running(SYSCTL_HANDLER_ARGS)
{
	int v = sched_history_running;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// Writing the value already set changes nothing and leaves no mark.
	if (error != 0 || req->newptr == nullptr || v == sched_history_running)
		return error;
	sched_history_running = v;
	if (v == 0)
		sched_history_flags |= SCHED_HISTORY_MARK;
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, sched_history_running, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_sched_history_running,
    "I", "Start(1)/stop(0) schedule history collection.");

static int sysctl_sched_history_elements(SYSCTL_HANDLER_ARGS)
{
	int v = sched_history_elements;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	return sched_history_resize(v);
}
SYSCTL_PROC(_kern, OID_AUTO, sched_history_elements, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_sched_history_elements, "I", "Schedule history element count");

static int sysctl_sched_history_clear(SYSCTL_HANDLER_ARGS)
{
	int v = 0;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	// Writing 0 does nothing, and any other value clears.
	if (error != 0 || req->newptr == nullptr || v == 0)
		return error;
	mtx_lock_spin(&sched_lock);
	critical_enter();
	sched_history.next = 0;
	sched_history.wrap_sec = 0;
	sched_history.wrap_frac = 0;
	critical_exit();
	mtx_unlock_spin(&sched_lock);
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, sched_history_clear, CTLTYPE_INT | CTLFLAG_WR, nullptr, 0, sysctl_sched_history_clear, "I",
    "Clear/erase all existing schedule history entries.");

// The process-usage trace.

void set_pusage_trace(int on) { pusage_tr_on = on; }
int is_pusage_trace_on(void) { return pusage_tr_on; }
void set_pusage_trace_threshold(u_int usec) { pusage_trace_threshold_usec = usec; }
u_int get_pusage_trace_threshold(void) { return pusage_trace_threshold_usec; }

// Lets a waiting consumer run before a buffer is full. The flag stays set, as nothing here clears
// it.
void start_pusage_data_transfer(void)
{
	pusage_buf_transfer_start = 1;
	wakeup(&pusage_buf_transfer_start);
}

// Sleeps without a time limit and does not look at the flag, so a caller that cares must test it
// before and after.
int wait_for_pusage_data_transfer(void) { return tsleep(&pusage_buf_transfer_start, PRIBIO, "pu-xfr-wait", 0); }

// Called when td gives way to newtd. The record describes td, the thread that has just run.
void pusage_trace_switch(struct thread *td, struct thread *newtd)
{
	if (td == newtd || !pusage_tr_on)
		return;
	struct timeval now, ran;
	microtime(&now);
	ran = now;
	timevalsub(&ran, &pu_last_switch);
	// Updated before the tests below, so a run that is not recorded does not add its time to the
	// next one.
	pu_last_switch = now;
	struct pu_tr_slot *slot = &pu_tr_pool[pu_pool_idx];
	if (slot->buf == nullptr) {
		pu_pool_idx = 0;
		return;
	}
	if ((u_int)ran.tv_usec < pusage_trace_threshold_usec)
		return;
	struct pu_tr_rec *r = &slot->buf[pu_tr_idx];
	r->pu_sec = (int32_t)now.tv_sec;
	r->pu_usec = (int32_t)now.tv_usec;
	r->pu_ran_sec = (int32_t)ran.tv_sec;
	r->pu_ran_usec = (int32_t)ran.tv_usec;
	r->pu_pid = td->td_proc != nullptr ? (int32_t)td->td_proc->p_pid : -1;
	r->pu_tid = (int32_t)td->td_tid;
	bzero(r->pu_comm, sizeof(r->pu_comm));
	if (td->td_proc != nullptr)
		strlcpy(r->pu_comm, td->td_proc->p_comm, 20);
	// When a buffer is full, filling moves to the other one if it has memory. With only the first
	// present, the index returns to its start. The wakeup is left to pusage_wake.
	if (++pu_tr_idx >= (int)slot->cap) {
		pu_tr_idx = 0;
		pu_pool_idx = pu_pool_idx == 0 && pu_tr_pool[1].buf != nullptr ? 1 : 0;
		pusage_buf_transfer_start = 1;
		pu_wake_pending = 1;
	}
}
