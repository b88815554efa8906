#ifndef _SYS_CPU_H_
#define _SYS_CPU_H_

// CPU frequency control: frequency drivers (children of a CPU device) offer
// settings; the "cpufreq" device beside them combines them into levels.
#include "sys/bus.h"
#include "sys/queue.h"

inline constexpr int CPUFREQ_VAL_UNKNOWN = -1;

// One driver's operating point. freq is MHz for an absolute driver and
// hundredths of a percent (10000 = 100 %) for a relative one.
struct cpufreq_setting {
	int freq;
	int millivolts;
	int milliwatts;
	int latency_us;
	device_t dev;
	int driver_words[4];
};

inline constexpr int CPUFREQ_MAX_SETTINGS = 24;  // per driver call and per level
inline constexpr int CF_MAX_LEVELS = 64;         // in a caller's array

struct cpufreq_level {
	struct cpufreq_setting total;     // what the level amounts to
	struct cpufreq_setting absolute;  // dev null: none
	struct cpufreq_setting relatives[CPUFREQ_MAX_SETTINGS];
	int relative_count;
	TAILQ_ENTRY(cpufreq_level) link;
};

// Driver types: the low bits, and a flag for drivers that only report.
inline constexpr int CPUFREQ_TYPE_MASK = 0xffff;
inline constexpr int CPUFREQ_TYPE_RELATIVE = 1;
inline constexpr int CPUFREQ_TYPE_ABSOLUTE = 2;
inline constexpr int CPUFREQ_FLAG_INFO_ONLY = 0x10000;

// Priorities of set requests.
inline constexpr int CPUFREQ_PRIO_LOWEST = 0;
inline constexpr int CPUFREQ_PRIO_USER = 100;

// Two frequencies within this many MHz are the same.
inline constexpr int CPUFREQ_CMP_MHZ = 24;
inline bool cpufreq_cmp(int a, int b) { return a - b <= CPUFREQ_CMP_MHZ && b - a <= CPUFREQ_CMP_MHZ; }

// The framework's interface (the cpufreq device).
typedef int cpufreq_set_t(device_t dev, const struct cpufreq_level *level, int priority);
typedef int cpufreq_get_t(device_t dev, struct cpufreq_level *level);
typedef int cpufreq_levels_t(device_t dev, struct cpufreq_level *levels, int *count);
KOBJ_DECLARE_METHOD(cpufreq_set);
KOBJ_DECLARE_METHOD(cpufreq_get);
KOBJ_DECLARE_METHOD(cpufreq_levels);
#define CPUFREQ_SET(dev, level, prio) KOBJ_CALL(cpufreq_set, dev)(dev, level, prio)
#define CPUFREQ_GET(dev, level) KOBJ_CALL(cpufreq_get, dev)(dev, level)
#define CPUFREQ_LEVELS(dev, levels, count) KOBJ_CALL(cpufreq_levels, dev)(dev, levels, count)

// The frequency drivers' interface.
typedef int cpufreq_drv_set_t(device_t dev, const struct cpufreq_setting *set);
typedef int cpufreq_drv_get_t(device_t dev, struct cpufreq_setting *set);
typedef int cpufreq_drv_settings_t(device_t dev, struct cpufreq_setting *sets, int *count);
typedef int cpufreq_drv_type_t(device_t dev, int *type);
KOBJ_DECLARE_METHOD(cpufreq_drv_set);
KOBJ_DECLARE_METHOD(cpufreq_drv_get);
KOBJ_DECLARE_METHOD(cpufreq_drv_settings);
KOBJ_DECLARE_METHOD(cpufreq_drv_type);
#define CPUFREQ_DRV_SET(dev, set) KOBJ_CALL(cpufreq_drv_set, dev)(dev, set)
#define CPUFREQ_DRV_GET(dev, set) KOBJ_CALL(cpufreq_drv_get, dev)(dev, set)
#define CPUFREQ_DRV_SETTINGS(dev, sets, count) KOBJ_CALL(cpufreq_drv_settings, dev)(dev, sets, count)
#define CPUFREQ_DRV_TYPE(dev, type) KOBJ_CALL(cpufreq_drv_type, dev)(dev, type)

// A driver's attach and detach call these.
int cpufreq_register(device_t dev);
int cpufreq_unregister(device_t dev);

// A CPU device answers its children's instance variable 1 with its
// per-processor record.
inline constexpr int CPU_IVAR_PCPU = 1;

#endif
