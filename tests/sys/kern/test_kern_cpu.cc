// The CPU frequency framework over frequency drivers of the test's own
// under a CPU device of its own: the level list, current level and saved
// levels, the sysctl nodes, registering and unregistering.
#include <initializer_list>

#include "sys/abi/bus.h"
#include "sys/bus.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

// A test driver's settings, what it was last asked to set and what set
// answers.
struct kt_cf_drv {
	int type;
	int count;
	struct cpufreq_setting sets[CPUFREQ_MAX_SETTINGS];
	int current;
	int set_calls;
	int set_error;
};
kt_cf_drv kt_abs, kt_rel, kt_info;

kt_cf_drv *drv_of(device_t dev) { return *static_cast<kt_cf_drv **>(device_get_softc(dev)); }

int kt_drv_type(device_t dev, int *type) { return *type = drv_of(dev)->type, 0; }
int kt_drv_settings(device_t dev, struct cpufreq_setting *sets, int *count)
{
	kt_cf_drv *d = drv_of(dev);
	if (*count < d->count)
		return E2BIG;
	for (int i = 0; i < d->count; i++) {
		sets[i] = d->sets[i];
		sets[i].dev = dev;
	}
	*count = d->count;
	return 0;
}
int kt_drv_set(device_t dev, const struct cpufreq_setting *set)
{
	kt_cf_drv *d = drv_of(dev);
	d->set_calls++;
	KT_EXPECT_TRUE(curthread->td_flags & TDF_BOUND);
	if (d->set_error != 0)
		return d->set_error;
	d->current = set->freq;
	return 0;
}
int kt_drv_get(device_t dev, struct cpufreq_setting *set)
{
	kt_cf_drv *d = drv_of(dev);
	if (d->current == 0)
		return ENXIO;
	set->freq = d->current;
	set->dev = dev;
	return 0;
}
int kt_ok(device_t) { return 0; }

kobj_method_entry kt_cfdrv_methods[] = {
	KOBJMETHOD(device_attach, cpufreq_register),
	KOBJMETHOD(device_detach, cpufreq_unregister),
	KOBJMETHOD(cpufreq_drv_type, kt_drv_type),
	KOBJMETHOD(cpufreq_drv_settings, kt_drv_settings),
	KOBJMETHOD(cpufreq_drv_set, kt_drv_set),
	KOBJMETHOD(cpufreq_drv_get, kt_drv_get),
	KOBJMETHOD_END,
};
driver_t kt_cfdrv_driver = {"ktcfdrv", kt_cfdrv_methods, sizeof(kt_cf_drv *), nullptr, 0, nullptr};

// The processors' bus: processor 0's record as each CPU device's instance
// variable 1.
int kt_cpu_ivar(device_t, device_t, int index, uintptr_t *result)
{
	if (index != CPU_IVAR_PCPU)
		return ENOENT;
	*result = (uintptr_t)cpuid_to_pcpu[0];
	return 0;
}
int kt_child_detached(device_t, device_t) { return 0; }
kobj_method_entry kt_cpubus_methods[] = {
	KOBJMETHOD(device_attach, kt_ok),
	KOBJMETHOD(bus_read_ivar, kt_cpu_ivar),
	KOBJMETHOD(bus_child_detached, kt_child_detached),
	KOBJMETHOD_END,
};
driver_t kt_cpubus_driver = {"ktcpubus", kt_cpubus_methods, 0, nullptr, 0, nullptr};
kobj_method_entry kt_cpu_methods[] = {
	KOBJMETHOD(device_attach, kt_ok),
	KOBJMETHOD(device_detach, bus_generic_detach),
	KOBJMETHOD(bus_child_detached, kt_child_detached),
	KOBJMETHOD_END,
};
driver_t kt_cpu_driver = {"ktcpu", kt_cpu_methods, 0, nullptr, 0, nullptr};

device_t attached(device_t parent, const char *name, driver_t *driver)
{
	device_t dev = device_add_child(parent, name, -1);
	KT_EXPECT_TRUE(dev != nullptr);
	if (dev == nullptr)
		return nullptr;
	KT_EXPECT_EQ(device_set_driver(dev, driver), 0);
	device_quiet(dev);
	KT_EXPECT_EQ(device_attach(dev), 0);
	return dev;
}

device_t add_cpu(void)
{
	static device_t cpubus;
	if (cpubus == nullptr)
		cpubus = attached(root_bus, "ktcpubus", &kt_cpubus_driver);
	return cpubus != nullptr ? attached(cpubus, "cpu", &kt_cpu_driver) : nullptr;
}

void set_absolute(kt_cf_drv *d, std::initializer_list<int> mhz)
{
	*d = {};
	d->type = CPUFREQ_TYPE_ABSOLUTE;
	for (int f : mhz) {
		struct cpufreq_setting &s = d->sets[d->count++];
		s = {f, 1000, f * 10, 10, nullptr, {}};
	}
}

void set_relative(kt_cf_drv *d, std::initializer_list<int> parts)
{
	*d = {};
	d->type = CPUFREQ_TYPE_RELATIVE;
	for (int p : parts) {
		struct cpufreq_setting &s = d->sets[d->count++];
		s = {p, CPUFREQ_VAL_UNKNOWN, CPUFREQ_VAL_UNKNOWN, 5, nullptr, {}};
	}
}

device_t add_driver(device_t cpu, kt_cf_drv *d)
{
	device_t dev = device_add_child(cpu, "ktcfdrv", -1);
	KT_EXPECT_TRUE(dev != nullptr);
	if (dev == nullptr)
		return nullptr;
	KT_EXPECT_EQ(device_set_driver(dev, &kt_cfdrv_driver), 0);
	*static_cast<kt_cf_drv **>(device_get_softc(dev)) = d;
	device_quiet(dev);
	KT_EXPECT_EQ(device_attach(dev), 0);
	return dev;
}

// A CPU device with the drivers whose settings are not empty.
struct kt_cpu {
	device_t cpu = nullptr, cf = nullptr;
	device_t drivers[3] = {};

	explicit kt_cpu(std::initializer_list<kt_cf_drv *> drvs)
	{
		cpu = add_cpu();
		KT_ASSERT_TRUE(cpu != nullptr);
		int n = 0;
		for (kt_cf_drv *d : drvs)
			drivers[n++] = add_driver(cpu, d);
		cf = device_find_child(cpu, "cpufreq", -1);
	}
	// The drivers' detach unregisters them; the last takes the framework.
	~kt_cpu()
	{
		if (cpu != nullptr)
			KT_EXPECT_EQ(device_delete_child(device_get_parent(cpu), cpu), 0);
	}
	int sysctl_str(const char *leaf, device_t dev, char *buf, size_t size)
	{
		char name[64];
		snprintf(name, sizeof(name), "dev.%s.%d.%s", device_get_name(dev), device_get_unit(dev), leaf);
		size_t len = size;
		return kernel_sysctlbyname(&thread0, name, buf, &len, nullptr, 0, nullptr, 0);
	}
	int freq_rw(int *old, const int *set)
	{
		char name[64];
		snprintf(name, sizeof(name), "dev.cpu.%d.freq", device_get_unit(cpu));
		size_t len = sizeof(int);
		return kernel_sysctlbyname(&thread0, name, old, old != nullptr ? &len : nullptr, set,
		    set != nullptr ? sizeof(int) : 0, nullptr, 0);
	}
};

int lowest(int v)
{
	return kernel_sysctlbyname(&thread0, "debug.cpufreq.lowest", nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

} // namespace

KTEST(Cpufreq, LevelsFromAbsoluteAndRelativeDrivers)
{
	struct lcase {
		std::initializer_list<int> abs, rel;
		int lowest;
		const char *levels;  // freq_levels: frequency/power
	};
	static const lcase cases[] = {
	    // 400 and 500 would follow 600 with a higher absolute setting.
	    {{1000, 800, 600}, {5000, 2500}, 0, "1000/10000 800/8000 600/6000 300/3000 150/1500"},
	    // 98 % of each level is within 24 MHz of it.
	    {{1000, 800, 600}, {9800, 5000}, 0, "1000/10000 800/8000 600/6000 300/3000"},
	    // Unsorted settings are sorted; 100 % adds nothing new.
	    {{600, 1000, 800}, {10000}, 0, "1000/10000 800/8000 600/6000"},
	    {{1000, 800, 600}, {5000, 2500}, 500, "1000/10000 800/8000 600/6000"},
	    // No absolute driver, and the clock rate cannot be estimated here.
	    {{}, {5000}, 0, "0"},
	};
	for (const lcase &c : cases) {
		set_absolute(&kt_abs, c.abs);
		set_relative(&kt_rel, c.rel);
		set_absolute(&kt_info, {2000});
		kt_info.type |= CPUFREQ_FLAG_INFO_ONLY;
		KT_ASSERT_EQ(lowest(c.lowest), 0);
		{
			kt_cpu cpu(c.abs.size() ? std::initializer_list<kt_cf_drv *>{&kt_info, &kt_abs, &kt_rel}
						: std::initializer_list<kt_cf_drv *>{&kt_info, &kt_rel});
			KT_ASSERT_TRUE(cpu.cf != nullptr);
			char buf[512] = "";
			KT_EXPECT_EQ(cpu.sysctl_str("freq_levels", cpu.cpu, buf, sizeof(buf)), 0);
			KT_EXPECT_STREQ(buf, c.levels);
		}
	}
	KT_EXPECT_EQ(lowest(0), 0);
}

KTEST(Cpufreq, LevelRecordsAndTheCallersArray)
{
	set_absolute(&kt_abs, {1000, 800, 600});
	set_relative(&kt_rel, {5000, 2500});
	kt_cpu cpu({&kt_abs, &kt_rel});
	KT_ASSERT_TRUE(cpu.cf != nullptr);
	static struct cpufreq_level levels[CF_MAX_LEVELS];
	int count = 4;
	KT_EXPECT_EQ(CPUFREQ_LEVELS(cpu.cf, levels, &count), E2BIG);
	KT_EXPECT_EQ(count, 5);
	count = CF_MAX_LEVELS;
	KT_EXPECT_EQ(CPUFREQ_LEVELS(cpu.cf, nullptr, &count), EINVAL);
	KT_EXPECT_EQ(CPUFREQ_LEVELS(cpu.cf, levels, nullptr), EINVAL);
	KT_ASSERT_EQ(CPUFREQ_LEVELS(cpu.cf, levels, &count), 0);
	KT_ASSERT_EQ(count, 5);
	// 150 MHz: 600 MHz absolute, 25 % relative; latencies add.
	const struct cpufreq_level &l = levels[4];
	KT_EXPECT_EQ(l.total.freq, 150);
	KT_EXPECT_EQ(l.total.latency_us, 15);
	KT_EXPECT_EQ(l.absolute.freq, 600);
	KT_EXPECT_TRUE(l.absolute.dev == cpu.drivers[0]);
	KT_ASSERT_EQ(l.relative_count, 1);
	KT_EXPECT_EQ(l.relatives[0].freq, 2500);
	KT_EXPECT_TRUE(l.relatives[0].dev == cpu.drivers[1]);
	KT_EXPECT_EQ(levels[0].relative_count, 0);
	char buf[256] = "";
	KT_EXPECT_EQ(cpu.sysctl_str("freq_settings", cpu.drivers[0], buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "1000/10000 800/8000 600/6000");
	KT_EXPECT_EQ(cpu.sysctl_str("freq_settings", cpu.drivers[1], buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "5000/-1 2500/-1");
}

KTEST(Cpufreq, SetGetPrioritiesAndTheSavedStack)
{
	set_absolute(&kt_abs, {1000, 800, 600});
	set_relative(&kt_rel, {5000});
	kt_cpu cpu({&kt_abs, &kt_rel});
	KT_ASSERT_TRUE(cpu.cf != nullptr);
	// Level arrays are large for a kernel stack.
	static struct cpufreq_level levels[CF_MAX_LEVELS], cur;
	int count = CF_MAX_LEVELS;
	KT_ASSERT_EQ(CPUFREQ_LEVELS(cpu.cf, levels, &count), 0);
	KT_ASSERT_EQ(count, 4);  // 1000 800 600 300

	// Nothing set yet: the drivers say nothing, and no estimate exists.
	KT_EXPECT_EQ(CPUFREQ_GET(cpu.cf, &cur), 0);
	KT_EXPECT_EQ(cur.total.freq, CPUFREQ_VAL_UNKNOWN);

	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[1], CPUFREQ_PRIO_USER), 0);
	KT_EXPECT_EQ(kt_abs.current, 800);
	KT_EXPECT_FALSE(curthread->td_flags & TDF_BOUND);
	KT_EXPECT_EQ(CPUFREQ_GET(cpu.cf, &cur), 0);
	KT_EXPECT_EQ(cur.total.freq, 800);
	// A lower priority is refused; the same level is recorded, not applied.
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[2], 50), EPERM);
	KT_EXPECT_EQ(kt_abs.current, 800);
	int calls = kt_abs.set_calls;
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[1], CPUFREQ_PRIO_USER), 0);
	KT_EXPECT_EQ(kt_abs.set_calls, calls);

	// A higher priority saves the current level; 300 MHz is 600 at 50 %.
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[3], 200), 0);
	KT_EXPECT_EQ(kt_abs.current, 600);
	KT_EXPECT_EQ(kt_rel.current, 5000);
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[0], CPUFREQ_PRIO_USER), EPERM);
	// Restoring: 800 MHz again at 100, then the frequency is found anew
	// from the drivers.
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, nullptr, 200), 0);
	KT_EXPECT_EQ(kt_abs.current, 800);
	KT_EXPECT_EQ(CPUFREQ_GET(cpu.cf, &cur), 0);
	KT_EXPECT_EQ(cur.total.freq, 800);
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, nullptr, CPUFREQ_PRIO_USER), ENXIO);

	// Below the floor: EINVAL, nothing applied.
	KT_ASSERT_EQ(lowest(500), 0);
	calls = kt_abs.set_calls;
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[3], CPUFREQ_PRIO_USER), EINVAL);
	KT_EXPECT_EQ(kt_abs.set_calls, calls);
	KT_EXPECT_EQ(lowest(0), 0);

	// A driver's failure stops the change and is reported on its device.
	kt_abs.set_error = EIO;
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[0], CPUFREQ_PRIO_USER), EIO);
	char log[256];
	mbt::log_since(seq, log, sizeof(log));
	KT_EXPECT_TRUE(strstr(log, "set freq failed, err 5\n") != nullptr);
	KT_EXPECT_FALSE(curthread->td_flags & TDF_BOUND);
	kt_abs.set_error = 0;
	KT_EXPECT_EQ(CPUFREQ_GET(cpu.cf, &cur), 0);
	KT_EXPECT_EQ(cur.total.freq, 800);
}

KTEST(Cpufreq, FreqNodeSetsTheNearestLevelAtUserPriority)
{
	set_absolute(&kt_abs, {1000, 800, 600});
	set_relative(&kt_rel, {});
	kt_cpu cpu({&kt_abs});
	KT_ASSERT_TRUE(cpu.cf != nullptr);
	int v = 0, want = 790;
	KT_EXPECT_EQ(cpu.freq_rw(nullptr, &want), 0);
	KT_EXPECT_EQ(kt_abs.current, 800);
	KT_EXPECT_EQ(cpu.freq_rw(&v, nullptr), 0);
	KT_EXPECT_EQ(v, 800);
	want = 700;
	KT_EXPECT_EQ(cpu.freq_rw(nullptr, &want), EINVAL);
	KT_EXPECT_EQ(kt_abs.current, 800);
	// A set made at the user's priority cannot be undercut from below it.
	static struct cpufreq_level levels[CF_MAX_LEVELS];
	int count = CF_MAX_LEVELS;
	KT_ASSERT_EQ(CPUFREQ_LEVELS(cpu.cf, levels, &count), 0);
	KT_EXPECT_EQ(CPUFREQ_SET(cpu.cf, &levels[2], CPUFREQ_PRIO_USER - 1), EPERM);
}

KTEST(Cpufreq, RegisterAndUnregister)
{
	set_absolute(&kt_abs, {1000});
	set_absolute(&kt_info, {500});
	device_t cpu = add_cpu();
	KT_ASSERT_TRUE(cpu != nullptr);
	device_t a = add_driver(cpu, &kt_abs), b = add_driver(cpu, &kt_info);
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	device_t cf = device_find_child(cpu, "cpufreq", -1);
	KT_ASSERT_TRUE(cf != nullptr);
	KT_EXPECT_TRUE(device_is_attached(cf));
	KT_EXPECT_TRUE(device_is_quiet(cf));
	int n = 0;
	device_t *kids;
	KT_ASSERT_EQ(device_get_children(cpu, &kids, &n), 0);
	free(kids, M_TEMP);
	KT_EXPECT_EQ(n, 3);  // one framework device for both drivers
	// Detaching a driver unregisters it: while another answers, the
	// framework stays; with the last it goes.
	KT_EXPECT_EQ(device_delete_child(cpu, b), 0);
	KT_EXPECT_TRUE(device_find_child(cpu, "cpufreq", -1) == cf);
	KT_EXPECT_EQ(device_delete_child(cpu, a), 0);
	KT_EXPECT_TRUE(device_find_child(cpu, "cpufreq", -1) == nullptr);
	device_t c = device_add_child(cpu, "ktcfdrv", -1);
	KT_ASSERT_TRUE(c != nullptr);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(cpufreq_unregister(c), 0);
	char log[256];
	mbt::log_since(seq, log, sizeof(log));
	KT_EXPECT_TRUE(strstr(log, "warning: cpufreq_unregister called with no cpufreq device active\n") != nullptr);
	KT_EXPECT_EQ(device_delete_child(device_get_parent(cpu), cpu), 0);
	// The debugging node and its two tunables.
	int v = -1;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.cpufreq.verbose", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 0);
}
