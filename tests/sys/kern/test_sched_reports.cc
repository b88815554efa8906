// Restricted time-share groups and the scheduling history through their
// sysctl nodes: registrations and the strings refused, the floor in the
// allowed phase only, a lapsed registration, the cycle settings, the report,
// and the history ring with its marker, resize and clear.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sched_reports.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

namespace {

int set_str(const char *name, const char *v)
{
	// The length passed is strlen(v), so the handler gets the characters without a terminating NUL
	// and has to bound the string by the length alone.
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, v, strlen(v), nullptr, 0);
}

int set_uint(const char *name, u_int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The error of the read is dropped. A failed read leaves v at 0, so a caller can't tell it from a
// node that holds 0.
u_int get_uint(const char *name)
{
	u_int v = 0;
	size_t len = sizeof(v);
	kernel_sysctlbyname(curthread, name, &v, &len, nullptr, 0, nullptr, 0);
	return v;
}

} // namespace

KTEST(SchedReports, RegistrationsAndTheFloor)
{
	struct proc *p = curthread->td_proc;
	struct ksegrp *kg = FIRST_KSEGRP_IN_PROC(p);
	KT_ASSERT_EQ(kg->kg_pri_class, PRI_TIMESHARE);
	char me[64];
	// The accepted form is name:pid:group. Group 10 gives floor 183 and group 3, used further
	// down, gives 211, which is 4 priority steps for each group: (211 - 183) / (10 - 3).
	snprintf(me, sizeof(me), "%s:%d:10", p->p_comm, (int)p->p_pid);
	// Each string spoils one part: a group above 10, pid 0, a pid of six digits, no group, an
	// empty pid, a group that is no number, another process name, an empty name.
	const char *refused[] = { "ktest:%d:11", "ktest:0:1", "ktest:100000:1", "ktest:%d", "ktest::1", "ktest:%d:x",
		"other:%d:1", ":%d:1" };
	for (const char *r : refused) {
		char s[64];
		// Strings without %d ignore the pid argument, so one call serves the whole list.
		snprintf(s, sizeof(s), r, (int)p->p_pid);
		KT_EXPECT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", s), EINVAL);
	}
	// A refused string must leave no half-made entry behind, or the counts checked below would be
	// off by one.
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 0u);
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	KT_EXPECT_EQ(kg->kg_rt_floor, 183);
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 1u);
	// Registering the same group again refreshes its entry. A second entry for the same ksegrp
	// would show here as a count of 2.
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 1u);

	// The floor caps the priority while allowed, only then.
	int8_t nice = p->p_nice;
	// Larger numbers are weaker priorities. Nice 20 pushes the ordinary priority above 183, so the
	// floor has something to cap; with a stronger ordinary priority both phases could give the
	// same value.
	p->p_nice = 20;
	// Both phases are computed under one hold of sched_lock with the phase flag set by hand. The
	// results go into locals and are compared after the lock is dropped.
	mtx_lock_spin(&sched_lock);
	restricted_timeshare_currently_allowed = 1;
	resetpriority(kg);
	uint8_t allowed = kg->kg_user_pri;
	restricted_timeshare_currently_allowed = 0;
	resetpriority(kg);
	uint8_t ordinary = kg->kg_user_pri;
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_EQ(allowed, 183);
	KT_EXPECT_GT(ordinary, 183);

	// The report names the process.
	char text[2048];
	size_t len = sizeof(text);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "kern.restricted_timeshare_show_pid_pri_group", text, &len, nullptr,
			 0, nullptr, 0),
	    0);
	// len comes back as the length of the report. The clamp keeps the terminator inside text: a
	// report of 2048 bytes or more loses its last byte instead of writing past the array.
	text[len < sizeof(text) ? len : sizeof(text) - 1] = '\0';
	KT_EXPECT_NE(strstr(text, "\nrestricted-currently-allowed=0 ksegrpcnt= 1\n"), nullptr);
	KT_EXPECT_NE(strstr(text, "process name"), nullptr);
	KT_EXPECT_NE(strstr(text, p->p_comm), nullptr);

	// A registration not refreshed within the watchdog lapses.
	u_int lapsed = get_uint("kern.restricted_timeshare_watchdog_timeouts");
	// The stamp is moved 11 seconds into the past, so no real wait is needed. The arithmetic is
	// 32-bit unsigned: with an uptime below 11 it wraps instead of going negative.
	kg->kg_rt_stamp = (uint32_t)time_uptime - 11;
	// Called directly, so the lapse is seen at once and doesn't depend on when the phase thread
	// next runs.
	sched_reschedule_restricted_timeshare();
	KT_EXPECT_EQ(get_uint("kern.restricted_timeshare_watchdog_timeouts"), lapsed + 1);
	KT_EXPECT_EQ(kg->kg_rt_floor, 0);
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 0u);

	// Group 0 leaves the table.
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	snprintf(me, sizeof(me), "%s:%d:0", p->p_comm, (int)p->p_pid);
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	KT_EXPECT_EQ(kg->kg_rt_floor, 0);
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 0u);
	// The nice value belongs to the process running the test, which goes on after this body, so it
	// is put back.
	p->p_nice = nice;
}

KTEST(SchedReports, CycleSettings)
{
	struct {
		const char *name;
		u_int v;
		int want;
	} cases[] = {
		{ "kern.restricted_timeshare_cycle_msec", 99, EINVAL },
		{ "kern.restricted_timeshare_cycle_msec", 10001, EINVAL },
		{ "kern.restricted_timeshare_cycle_msec", 10000, 0 },
		{ "kern.restricted_timeshare_not_allow_pct", 9, EINVAL },
		{ "kern.restricted_timeshare_not_allow_pct", 101, EINVAL },
		{ "kern.restricted_timeshare_not_allow_pct", 20, 0 },
		{ "kern.restricted_timeshare_watchdog_secs", 0, EINVAL },
		{ "kern.restricted_timeshare_watchdog_secs", 61, EINVAL },
		{ "kern.restricted_timeshare_watchdog_secs", 60, 0 },
	};
	// The order of the rows matters. The accepted 10000 ms and then 20 % are the settings in force
	// after the loop, and the refused values around them must not have replaced them.
	for (const auto &c : cases)
		KT_EXPECT_EQ(set_uint(c.name, c.v), c.want);
	KT_EXPECT_EQ(get_uint("kern.restricted_timeshare_cycle_msec"), 10000u);
	// 20 % of the 10000 ms cycle is 2000 ms not allowed, which leaves 8000 ms allowed.
	KT_EXPECT_EQ(restricted_timeshare_allow_msec, 8000u);
	KT_EXPECT_EQ(restricted_timeshare_disallow_msec, 2000u);
	// 100 %: not allowed at once, the phases stay as they were.
	restricted_timeshare_currently_allowed = 1;
	KT_EXPECT_EQ(set_uint("kern.restricted_timeshare_not_allow_pct", 100), 0);
	KT_EXPECT_EQ(restricted_timeshare_currently_allowed, 0);
	KT_EXPECT_EQ(restricted_timeshare_allow_msec, 8000u);
}

KTEST(SchedReports, HistoryRingMarkerResizeAndClear)
{
	KT_EXPECT_EQ(sched_history.elements, 4096);
	KT_ASSERT_EQ(set_uint("kern.sched_history_elements", 8), 0);
	KT_EXPECT_EQ(sched_history.elements, 8);
	KT_EXPECT_EQ(set_uint("kern.sched_history_elements", (u_int)-1), EINVAL);
	KT_ASSERT_EQ(set_uint("kern.sched_history_running", 1), 0);
	int chan;
	// Nobody wakes this channel, so the sleep ends by its one-tick timeout. It exists to make the
	// thread give up the CPU and leave a voluntary switch in the ring.
	tsleep(&chan, 0, "hist", 1);
	KT_EXPECT_GT(sched_history.next, 0);
	const struct sched_history_rec *r = &sched_history.records[0];
	// The very first record after a first start carries no marker; the marker stands for a gap
	// between two runs of recording.
	KT_EXPECT_EQ(r->sh_marker, 0);
	bool mine = false;
	for (int i = 0; i < sched_history.next; i++)
		mine |= sched_history.records[i].sh_pid == curthread->td_proc->p_pid && sched_history.records[i].sh_swflags == SW_VOL;
	KT_EXPECT_TRUE(mine);

	// Stopped and started again: the first new record is marked.
	KT_ASSERT_EQ(set_uint("kern.sched_history_running", 0), 0);
	// The position is saved while recording is off, so no switch can move it before the restart.
	// The modulus below keeps the index inside the eight records.
	int at = sched_history.next;
	KT_ASSERT_EQ(set_uint("kern.sched_history_running", 1), 0);
	tsleep(&chan, 0, "hist", 1);
	KT_EXPECT_EQ(sched_history.records[at % 8].sh_marker, 1);
	KT_EXPECT_EQ(sched_history.records[(at + 1) % 8].sh_marker, 0);

	// Ten more switches wrap the ring of 8.
	for (int i = 0; i < 10; i++)
		tsleep(&chan, 0, "hist", 1);
	KT_EXPECT_NE(sched_history.wrap_sec, 0u);
	// Recording is stopped before the clear. A switch recorded between the clear and the checks
	// would move next away from 0 again.
	KT_ASSERT_EQ(set_uint("kern.sched_history_running", 0), 0);
	KT_ASSERT_EQ(set_uint("kern.sched_history_clear", 1), 0);
	KT_EXPECT_EQ(sched_history.next, 0);
	KT_EXPECT_EQ(sched_history.wrap_sec, 0u);
}

KTEST(SchedReports, PhasesOfTheCycleOnTheVirtualClock)
{
	struct proc *p = curthread->td_proc;
	char me[64];
	snprintf(me, sizeof(me), "%s:%d:1", p->p_comm, (int)p->p_pid);
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	// The phase thread looks at the table once a second: wait for the
	// first allowed phase, then sample two cycles every 10 ms.
	int chan;
	// Each sleep is 10 ms, so the wait is bounded at 300 * 10 ms, or 3 seconds, and the assertion
	// after it reports a phase that never came.
	for (int i = 0; i < 300 && !restricted_timeshare_currently_allowed; i++)
		tsleep(&chan, 0, "cycle", hz / 100);
	KT_ASSERT_EQ(restricted_timeshare_currently_allowed, 1);
	int allowed = 0, samples = 0;
	// 200 samples of 10 ms cover 2 seconds, two cycles of 1000 ms. The refresh comes at samples 0,
	// 50, 100 and 150, which is every half second.
	for (; samples < 200; samples++) {
		allowed += restricted_timeshare_currently_allowed;
		tsleep(&chan, 0, "cycle", hz / 100);
		// A refresh keeps the registration from lapsing.
		if (samples % 50 == 0)
			set_str("kern.restricted_timeshare_set_pid_pri_group", me);
	}
	// 850 of every 1000 ms, give or take a sample at each phase change.
	KT_EXPECT_GE(allowed, 166);
	// The exact share is 170 of 200. Two cycles hold four phase changes, and one sample either way
	// at each gives 166 to 174.
	KT_EXPECT_LE(allowed, 174);
	snprintf(me, sizeof(me), "%s:%d:0", p->p_comm, (int)p->p_pid);
	KT_EXPECT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
}

KTEST(SchedReports, AFullTableStartsAgain)
{
	struct proc *p = curthread->td_proc;
	struct ksegrp *kg = FIRST_KSEGRP_IN_PROC(p);
	// A hundred groups registered (stand-ins, never walked here).
	static struct ksegrp others[RTS_KSEGRP_MAX];
	// Table and count change under one hold of sched_lock, so the phase thread can't see one
	// without the other.
	mtx_lock_spin(&sched_lock);
	for (u_int i = 0; i < RTS_KSEGRP_MAX; i++)
		restricted_timeshare_ksegrp[i] = &others[i];
	restricted_timeshare_ksegrp_cnt = RTS_KSEGRP_MAX;
	mtx_unlock_spin(&sched_lock);
	int klog = kt_klog_open();
	// The write position is taken before the registration, so the text fetched below holds just
	// what was logged from here on.
	u_int seq = msgbufp->write_seq;
	char me[64];
	snprintf(me, sizeof(me), "%s:%d:3", p->p_comm, (int)p->p_pid);
	KT_ASSERT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_NE(strstr(out, "restricted_timeshare_ksegrp_add: used all restricted timeshare ksegrp entries --- "
				 "init'ing cnt\n"),
	    nullptr);
	// The count went back to 0 before the add, so this group takes slot 0 and the hundred entries
	// before it are forgotten.
	KT_EXPECT_EQ(restricted_timeshare_ksegrp_cnt, 1u);
	KT_EXPECT_EQ(restricted_timeshare_ksegrp[0], kg);
	KT_EXPECT_EQ(kg->kg_rt_floor, 211);
	kt_klog_close(klog);
	snprintf(me, sizeof(me), "%s:%d:0", p->p_comm, (int)p->p_pid);
	KT_EXPECT_EQ(set_str("kern.restricted_timeshare_set_pid_pri_group", me), 0);
}
