// The idle thread: a thread made runnable while the processor goes idle
// runs at once, and the processor does not sleep to its next timer event
// first. Kernel tests boot on the virtual clock: it moves only while the
// processor idles, so an unchanged clock says that it never slept.
#include "machine/cpufunc.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

int idle_chan;
int polls;
bool (*saved_poll)(void);

// Wakes the sleeper and reports no work, as an interrupt taken at the end
// of a poll would leave things.
bool wake_and_report_nothing(void)
{
	sched_idle_poll = saved_poll;
	polls++;
	wakeup(&idle_chan);
	return false;
}

} // namespace

KTEST(Idle, ThreadWokenWhileIdlingRunsWithoutSleeping)
{
	for (int round = 0; round < 3; round++) {
		polls = 0;
		saved_poll = sched_idle_poll;
		sched_idle_poll = wake_and_report_nothing;
		uint64_t before = cpu_uptime_ns();
		int error = tsleep(&idle_chan, 0, "idlewake", 10 * hz);
		uint64_t after = cpu_uptime_ns();
		sched_idle_poll = saved_poll;
		KT_EXPECT_EQ(error, 0);
		KT_EXPECT_EQ(polls, 1);
		KT_EXPECT_EQ(after, before);
	}
}
