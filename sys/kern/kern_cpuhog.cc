// The CPU-hog health monitor: how long the processor stayed with one
// thread between check points (a switch away from it, its return to user
// mode, its exit, a panic). A stretch above the threshold is logged, or
// panics the system when so asked.
#include "sys/cpuhog.h"

#include "sys/errno.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

// A checkpoint compares the tick clock with a per-processor mark, exec_start, and moves the mark
// forward, so one call ends a stretch and begins the next. cpu_hog_checkpoint copes with checking
// being off, while check_kernel_exec_time and update_exec_start_time panic in that case.
// update_exec_reason leaves on the thread what brought it into the kernel, and the report reads
// that back. The settings come from sysctls, the setters and a boot-time default, and detection
// starts out suppressed.
int cpu_hog_checking_enable;
int cpu_hog_panic;
int cpu_hog_total_usecs = 500000;
u_int cpu_hog_threshold_ticks;
int cpu_hog_checking_suppressed = 1;
int cpu_hog_log_count;
static uint32_t cpu_hog_watch_mask;

SYSCTL_INT(_kern, OID_AUTO, cpu_hog_checking_enable, CTLFLAG_RW, &cpu_hog_checking_enable, 0,
    "Enable logging of threads which hog the cpu in kernel mode");
SYSCTL_INT(_kern, OID_AUTO, cpu_hog_panic, CTLFLAG_RW, &cpu_hog_panic, 0,
    "Enable panicking the kernel when threads hog the cpuin kernel mode");

static bool watched(void)
{
	// An empty mask selects every processor. Otherwise bit N stands for processor N, so 0x5
	// watches processors 0 and 2.
	return cpu_hog_watch_mask == 0 || (cpu_hog_watch_mask & (1u << PCPU_GET(cpuid))) != 0;
}

static void must_be_on(const char *what, int line)
{
	if (!cpu_hog_checking_enable)
		panic("Assertion %s (file %s, line %d) failed!", what, __FILE__, line);
}

void update_exec_start_time(void)
{
	must_be_on("cpu_hog_checking_enable", __LINE__);
	if (!watched())
		return;
	if (cpu_hog_profiling_enable == 1)
		kmclear_snap_profiling();
	PCPU_SET(exec_start, ticks);
}

void update_exec_reason(struct thread *td, uint8_t reason, uint32_t code)
{
	if (td == nullptr || !watched())
		return;
	td->td_exec_reason = reason;
	td->td_exec_code = code;
}

void suppress_cpu_hog_detection(int flag) { cpu_hog_checking_suppressed = flag; }

void set_cpu_hog_panic(int value) { cpu_hog_panic = value == 1 ? 1 : 0; }

void set_cpu_hog_watch_mask(uint32_t mask) { cpu_hog_watch_mask = mask; }

void check_kernel_exec_time(void)
{
	must_be_on("cpu_hog_checking_enable", __LINE__);
	if (!watched())
		return;
	u_int start = (u_int)PCPU_GET(exec_start), now = (u_int)ticks;
	// The mark moves before any early return, so a suppressed or short stretch is never added to
	// the next one.
	PCPU_SET(exec_start, (int)now);
	// A start of 0 means no stretch was being timed. The subtraction is unsigned and stays right
	// when ticks wraps, and a stretch exactly at the threshold is not reported.
	if (cpu_hog_checking_suppressed || start == 0 || now - start <= cpu_hog_threshold_ticks) {
		if (cpu_hog_profiling_enable == 1)
			kmclear_snap_profiling();
		return;
	}
	// The report runs with the profiler off; a stopped snapshot keeps the
	// hog's samples, so the profiler then stays off.
	int saved_state = _gmonparam.state;
	_gmonparam.state = GMON_PROF_OFF;
	bool frozen = false;
	if (cpu_hog_profiling_enable == 1 || cpu_hog_panic) {
		kmstop_snap_profiling();
		cpu_hog_profiling_enable = 0;
		frozen = true;
	}
	cpu_hog_log_count++;
	// Widened to 64 bits before multiplying; at hz 100, 60 ticks give 600 ms.
	long ms = (long)((uint64_t)(now - start) * 1000 / (uint64_t)hz);
	char text[80];
	struct thread *td = curthread;
	if (td == nullptr)
		snprintf(text, sizeof(text), "kernel code path ran for %ld ms\n", ms);
	else {
		struct proc *p = td->td_proc;
		const char *name = p != nullptr ? p->p_comm : "";
		int pid = p != nullptr ? (int)p->p_pid : -1;
		if (td->td_exec_reason == CPU_HOG_REASON_SYSCALL || td->td_exec_reason == CPU_HOG_REASON_TRAP)
			snprintf(text, sizeof(text), "%s pid %d tid %d %s %d ran for %ld ms\n", name, pid, (int)td->td_tid,
			    td->td_exec_reason == CPU_HOG_REASON_SYSCALL ? "syscall" : "trap", (int)td->td_exec_code, ms);
		else
			snprintf(text, sizeof(text), "%s pid %d tid %d ran for %ld ms\n", name, pid, (int)td->td_tid, ms);
	}
	if (cpu_hog_panic)
		panic("%s", text);
	log(ms > 850 ? LOG_ERR : LOG_NOTICE, "%s", text);
	if (!frozen)
		_gmonparam.state = saved_state;
}

// The threshold in microseconds, and in ticks.
static int sysctl_set_usec_thresh(SYSCTL_HANDLER_ARGS)
{
	int old = cpu_hog_total_usecs;
	int error = sysctl_handle_int(oidp, &cpu_hog_total_usecs, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (cpu_hog_total_usecs <= 0) {
		// sysctl_handle_int has already stored the new value, so a refused one must be put back.
		cpu_hog_total_usecs = old;
		return EINVAL;
	}
	// Rounds down: at hz 100, 15000 microseconds become 1 tick, and 5000 become 0, which reports a
	// stretch that crosses a single tick.
	cpu_hog_threshold_ticks = (u_int)((uint64_t)cpu_hog_total_usecs * (uint64_t)hz / 1000000);
	return 0;
}
SYSCTL_PROC(_kern, OID_AUTO, cpu_hog_thresh_usecs, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_set_usec_thresh, "I",
    "");

static void kern_health_monitor_init(void *) { cpu_hog_threshold_ticks = (u_int)(hz / 2); }
SYSINIT(kern_health_monitor, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY, kern_health_monitor_init, nullptr);

void cpu_hog_checkpoint(void)
{
	// With checking off the mark is cleared, so that turning it on later does not count the time
	// in between as one long stretch.
	if (cpu_hog_checking_enable)
		check_kernel_exec_time();
	else if (PCPU_GET(exec_start) != 0)
		PCPU_SET(exec_start, 0);
}
