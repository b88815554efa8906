// The settings of the scheduler, sleep queues, threads and fork in the
// sysctl tree.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"

static int get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

static int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

KTEST(SchedSysctl, QuantumInMicroseconds)
{
	int v;
	KT_ASSERT_EQ(get_int("kern.sched.quantum", &v), 0);
	// sched_quantum is kept in ticks while the node speaks microseconds. Here a tick is 1000 us:
	// 150000 becomes 150 ticks, and 999, less than one tick, is refused. hogticks follows at twice
	// the quantum.
	KT_EXPECT_EQ(v, sched_quantum * tick);
	KT_EXPECT_EQ(set_int("kern.sched.quantum", 999), EINVAL);
	KT_EXPECT_EQ(sched_quantum, hz / 10);
	KT_EXPECT_EQ(set_int("kern.sched.quantum", 150000), 0);
	KT_EXPECT_EQ(sched_quantum, 150);
	KT_EXPECT_EQ(hogticks, 300);
	char name[16];
	size_t len = sizeof(name);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "kern.sched.name", name, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_STREQ(name, "4BSD");
	KT_ASSERT_EQ(get_int("kern.sched.preemption", &v), 0);
	KT_EXPECT_EQ(v, 0);
	// Any error will do here; what counts is that the write fails and the variable keeps its 0.
	KT_EXPECT_NE(set_int("kern.sched.preemption", 1), 0);
	KT_EXPECT_EQ(kern_sched_preemption, 0);
}

KTEST(SchedSysctl, RandomPidIsBounded)
{
	struct {
		int written, read;
	} cases[] = {{50, 100}, {1, 0}, {200000, 99899}, {-1, 99899}, {500, 500}, {0, 0}};
	// Values outside the range are adjusted, and the write still succeeds: 50 rises to 100, 1
	// turns the setting off, and 200000 and -1 both become 99899.
	for (auto &c : cases) {
		KT_EXPECT_EQ(set_int("kern.randompid", c.written), 0);
		// No row expects -7, so a read that returns success without storing a value can't pass.
		int v = -7;
		KT_ASSERT_EQ(get_int("kern.randompid", &v), 0);
		KT_EXPECT_EQ(v, c.read);
	}
}

KTEST(SchedSysctl, ThreadSettings)
{
	int v;
	KT_ASSERT_EQ(get_int("kern.threads.virtual_cpu", &v), 0);
	KT_EXPECT_EQ(v, MAXCPU);
	KT_EXPECT_EQ(set_int("kern.threads.virtual_cpu", -1), EINVAL);
	KT_EXPECT_EQ(set_int("kern.threads.virtual_cpu", 4), 0);
	KT_ASSERT_EQ(get_int("kern.threads.virtual_cpu", &v), 0);
	KT_EXPECT_EQ(v, 4);
	KT_ASSERT_EQ(get_int("kern.threads.max_threads_per_proc", &v), 0);
	KT_EXPECT_EQ(v, 1500);
	KT_ASSERT_EQ(get_int("kern.iscompat32", &v), 0);
	KT_EXPECT_EQ(v, 0);
	KT_ASSERT_EQ(get_int("kern.kstack_pages", &v), 0);
	KT_EXPECT_EQ(v, 2);
	KT_ASSERT_EQ(get_int("kern.lastpid", &v), 0);
	KT_EXPECT_EQ(v, lastpid);
	KT_EXPECT_GT(v, 1);
	// This writes through the node and then checks the kernel variable itself, which shows that
	// the two are tied together.
	KT_EXPECT_EQ(set_int("kern.sched_panic_on_delay", 1), 0);
	KT_EXPECT_EQ(kern_sched_panic_on_delay, 1);
}
