// Kernel profiling through kern.prof: the states and their buffers, the
// parameter record, the histogram the profiling clock fills in kernel mode,
// the name checks; and the CPU-hog monitor's snapshot profiler, which keeps
// only the samples of the stretch that was a hog.
#include "sys/cpuhog.h"
#include "sys/errno.h"
#include "sys/gmon.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_sysctl.h"
#include "tests/sys/kern/kt_klog.h"

namespace {

int prof(int sub, void *old, size_t *oldlen, const void *newp = nullptr, size_t newlen = 0)
{
	int mib[3] = { CTL_KERN, KERN_PROF, sub };
	size_t got = 0;
	int error = kernel_sysctl(curthread, mib, 3, old, oldlen, newp, newlen, &got, 0);
	if (oldlen != nullptr)
		*oldlen = got;
	return error;
}

int state()
{
	int v = -1;
	size_t len = sizeof(v);
	return prof(GPROF_STATE, &v, &len) == 0 ? v : -1;
}

int set_state(int v) { return prof(GPROF_STATE, nullptr, nullptr, &v, sizeof(v)); }

int set_int(const char *name, int v) { return kt_sysctl_set_int(name, v); }

int get_int(const char *name) { return kt_sysctl_get_int(name); }

// The histogram read through kern.prof: its total, and the counter at i.
uint64_t histogram(uint32_t i = 0, uint16_t *at = nullptr)
{
	size_t len = _gmonparam.kcountsize;
	auto *h = static_cast<uint16_t *>(malloc(len, M_TEMP, M_WAITOK | M_ZERO));
	uint64_t sum = 0;
	if (prof(GPROF_COUNT, h, &len) == 0)
		for (size_t k = 0; k < len / 2; k++)
			sum += h[k];
	if (at != nullptr)
		*at = h[i];
	free(h, M_TEMP);
	return sum;
}

} // namespace

KTEST(KernProf, StatesBuffersAndTheRecord)
{
	KT_EXPECT_EQ(state(), GMON_PROF_NOBUFS);
	KT_ASSERT_EQ(set_state(GMON_PROF_OFF), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_OFF);
	struct gmonparam g;
	size_t len = sizeof(g);
	KT_ASSERT_EQ(prof(GPROF_GMONPARAM, &g, &len), 0);
	KT_EXPECT_EQ(len, 96u);
	uintptr_t lo, hi;
	cpu_kernel_text(&lo, &hi);
	KT_EXPECT_EQ(g.lowpc, (uint32_t)lo);
	KT_EXPECT_EQ(g.textsize, g.highpc - g.lowpc);
	KT_EXPECT_TRUE(g.highpc >= (uint32_t)hi && g.highpc - (uint32_t)hi < 16);
	KT_EXPECT_EQ(g.kcountsize, g.textsize / 8);
	KT_EXPECT_EQ(g.fromssize, g.textsize / 8);
	KT_EXPECT_EQ(g.hashfraction, 8u);
	KT_EXPECT_EQ(g.histcounter_type, 16);
	KT_EXPECT_TRUE(g.tolimit >= 50 && g.tolimit <= 65534);
	KT_EXPECT_EQ(g.tossize, (uint32_t)g.tolimit * 12);
	len = 0;
	KT_EXPECT_EQ(prof(GPROF_COUNT, nullptr, &len), 0);
	KT_EXPECT_EQ(len, (size_t)g.kcountsize);

	// On: the profiling clock's kernel ticks land in the histogram.
	KT_ASSERT_EQ(set_state(GMON_PROF_ON), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_ON);
	KT_EXPECT_EQ(_gmonparam.profrate, profhz);
	for (int i = 0; i < 20; i++)
		pause("kprof", 5);
	KT_EXPECT_GT(histogram(), 0u);
	KT_ASSERT_EQ(set_state(GMON_PROF_OFF), 0);
	uint64_t frozen = histogram();
	pause("kprof", 20);
	KT_EXPECT_EQ(histogram(), frozen);

	// Names and values the node refuses.
	int mib[4] = { CTL_KERN, KERN_PROF, 1, 2 };
	len = 0;
	KT_EXPECT_EQ(kernel_sysctl(curthread, mib, 4, nullptr, &len, nullptr, 0, nullptr, 0), ENOTDIR);
	len = 0;
	KT_EXPECT_EQ(prof(5, nullptr, &len), EOPNOTSUPP);
	KT_EXPECT_EQ(set_state(7), EINVAL);
	KT_EXPECT_EQ(set_state(GMON_PROF_OFF), 0);   // the current state is always accepted
	KT_ASSERT_EQ(set_state(GMON_PROF_NOBUFS), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_NOBUFS);
	len = 0;
	KT_EXPECT_EQ(prof(GPROF_COUNT, nullptr, &len), 0);
	KT_EXPECT_EQ(len, 0u);
}

// Enabling hog profiling allocates and starts the profiler; each check
// point erases the stretch's samples; a hog stops the profiler, the switch
// reads 0 again and the histogram keeps only the hog's stretch, whatever
// the clock samples afterwards.
KTEST(KernProf, AHogKeepsOnlyTheSamplesOfItsStretch)
{
	KT_ASSERT_EQ(state(), GMON_PROF_NOBUFS);
	int klog = kt_klog_open();
	cpu_hog_checking_enable = 1;
	KT_ASSERT_EQ(set_int("kern.cpu_hog_profiling_enable", 1), 0);
	KT_EXPECT_EQ(get_int("kern.cpu_hog_profiling_enable"), 1);
	KT_EXPECT_EQ(state(), GMON_PROF_ON);
	uintptr_t lo = _gmonparam.lowpc;
	for (int i = 0; i < 3; i++)
		kmprof_sample(lo + 32);
	kmprof_sample(lo + 4096);
	// An ordinary check point: the stretch's samples go.
	PCPU_SET(exec_start, ticks - 10);
	check_kernel_exec_time();
	uint16_t c = 0;
	KT_EXPECT_EQ(histogram(2, &c), 0u);
	// The hog's stretch.
	kmprof_sample(lo + 64);
	kmprof_sample(lo + 64);
	PCPU_SET(exec_start, ticks - 600);
	check_kernel_exec_time();
	KT_EXPECT_EQ(get_int("kern.cpu_hog_profiling_enable"), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_OFF);
	kmprof_sample(lo + 64);
	pause("kprof", 20);
	KT_EXPECT_EQ(histogram(4, &c), 2u);
	KT_EXPECT_EQ(c, 2);
	// Enabled again, it starts from where it stands.
	KT_ASSERT_EQ(set_int("kern.cpu_hog_profiling_enable", 1), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_ON);
	KT_ASSERT_EQ(set_int("kern.cpu_hog_profiling_enable", 0), 0);
	KT_EXPECT_EQ(state(), GMON_PROF_OFF);
	KT_EXPECT_EQ(set_int("kern.cpu_hog_profiling_enable", 5), 0);
	KT_EXPECT_EQ(get_int("kern.cpu_hog_profiling_enable"), 0);
	cpu_hog_checking_enable = 0;
	PCPU_SET(exec_start, 0);
	set_state(GMON_PROF_NOBUFS);
	kt_klog_close(klog);
}
