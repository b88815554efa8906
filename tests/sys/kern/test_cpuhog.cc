// The CPU-hog health monitor on the virtual clock: stretches at and above
// the threshold, the level of the report, the threshold sysctl, the watch
// mask, and the panic it may be asked for.
#include "sys/cpuhog.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"

namespace {

// A stretch of n ticks ending now, checked.
void stretch(int n)
{
	PCPU_SET(exec_start, ticks - n);
	check_kernel_exec_time();
}

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

} // namespace

KTEST(CpuHog, StretchesAboveTheThresholdAreLogged)
{
	KT_ASSERT_EQ(hz, 1000);
	KT_EXPECT_EQ(cpu_hog_threshold_ticks, 500u);
	KT_EXPECT_EQ(cpu_hog_checking_suppressed, 0);
	int fd = kt_klog_open();
	cpu_hog_checking_enable = 1;
	int before = cpu_hog_log_count;
	struct {
		int ticks;
		const char *want;          // null: not reported
		int level;
	} cases[] = {
		{ 500, nullptr, 0 },
		{ 501, "ran for 501 ms\n", LOG_NOTICE },
		{ 850, "ran for 850 ms\n", LOG_NOTICE },
		{ 851, "ran for 851 ms\n", LOG_ERR },
	};
	int reported = 0;
	for (const auto &c : cases) {
		u_int seq = msgbufp->write_seq;
		stretch(c.ticks);
		KT_EXPECT_EQ(PCPU_GET(exec_start), ticks);
		char out[512];
		kt_msgbuf_since(seq, out, sizeof(out));
		if (c.want == nullptr) {
			KT_EXPECT_EQ(strstr(out, "ran for"), nullptr);
			continue;
		}
		reported++;
		char line[128];
		snprintf(line, sizeof(line), "<%d>%s pid %d tid %d %s", c.level, curthread->td_proc->p_comm,
		    (int)curthread->td_proc->p_pid, (int)curthread->td_tid, c.want);
		KT_EXPECT_NE(strstr(out, line), nullptr);
	}
	KT_EXPECT_EQ(cpu_hog_log_count - before, reported);

	// A thread that entered by a system call says which.
	update_exec_reason(curthread, CPU_HOG_REASON_SYSCALL, 54);
	u_int seq = msgbufp->write_seq;
	stretch(600);
	char out[512];
	kt_msgbuf_since(seq, out, sizeof(out));
	KT_EXPECT_NE(strstr(out, " syscall 54 ran for 600 ms\n"), nullptr);
	update_exec_reason(curthread, 0, 0);

	// No start: nothing to report; another processor watched: no check.
	PCPU_SET(exec_start, 0);
	before = cpu_hog_log_count;
	check_kernel_exec_time();
	set_cpu_hog_watch_mask(0x2);
	stretch(5000);
	KT_EXPECT_EQ(PCPU_GET(exec_start), ticks - 5000);
	set_cpu_hog_watch_mask(0);
	KT_EXPECT_EQ(cpu_hog_log_count, before);

	// The threshold: 0 and below refused, microseconds to ticks.
	KT_EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", 0), EINVAL);
	KT_EXPECT_EQ(cpu_hog_total_usecs, 500000);
	KT_EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", -5), EINVAL);
	KT_EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", 3000000), 0);
	KT_EXPECT_EQ(cpu_hog_threshold_ticks, 3000u);
	stretch(2999);
	KT_EXPECT_EQ(cpu_hog_log_count, before);
	KT_EXPECT_EQ(set_int("kern.cpu_hog_thresh_usecs", 500000), 0);

	// Suppressed (as after a panic or a reboot): nothing is reported.
	suppress_cpu_hog_detection(1);
	stretch(900);
	suppress_cpu_hog_detection(0);
	KT_EXPECT_EQ(cpu_hog_log_count, before);
	cpu_hog_checking_enable = 0;
	kt_klog_close(fd);
}

KTEST(CpuHog, SwitchesAreCheckPoints)
{
	// Tick 0 is no start at all: let the clock move first.
	int chan = 0;
	tsleep(&chan, 0, "tick", 2);
	cpu_hog_checking_enable = 1;
	PCPU_SET(exec_start, 0);
	// A switch with no start stamps one after it.
	mtx_lock_spin(&sched_lock);
	mi_switch(SW_VOL, nullptr);
	mtx_unlock_spin(&sched_lock);
	KT_EXPECT_NE(PCPU_GET(exec_start), 0);
	// With the monitor off a check point forgets the start.
	cpu_hog_checking_enable = 0;
	cpu_hog_checkpoint();
	KT_EXPECT_EQ(PCPU_GET(exec_start), 0);
}

KTEST_BOOT(CpuHog, PanicsWhenAsked, { nullptr, {}, "ktest pid *", 0, " ran for 700 ms\n" })
{
	cpu_hog_checking_enable = 1;
	set_cpu_hog_panic(1);
	stretch(700);
}
