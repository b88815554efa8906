// The CPU frequency framework: the "cpufreq" device beside a CPU's
// frequency drivers sorts their absolute settings into levels, expands them
// by the relative drivers' settings, tracks the current level and the
// levels higher-priority requests displaced, and serves the sysctl nodes.
#include "machine/cpufunc.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/timetc.h"

// Offers the frequencies a CPU can run at and switches between them. A request for levels rebuilds
// a list, sorted from high to low, from the settings of the drivers under the same CPU, copies it
// out and frees it. Setting a level runs its absolute setting first and its relative ones after,
// on the CPU the driver belongs to, while the level it displaces may go on a stack to be restored
// later. The softc's sx lock covers the list, the current level and that stack. A driver calls
// cpufreq_register to have the shared device created and cpufreq_unregister to let it go.
KOBJ_DEFINE_ERROR_METHOD(cpufreq_set);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_get);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_levels);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_drv_set);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_drv_get);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_drv_settings);
KOBJ_DEFINE_ERROR_METHOD(cpufreq_drv_type);

namespace {

// A displaced level together with the priority it was set at. The newest is at the head of the
// list, so a restore takes back the latest displacement first.
struct cf_saved_level {
	struct cpufreq_level level;
	int priority;
	SLIST_ENTRY(cf_saved_level) link;
};

TAILQ_HEAD(cf_level_list, cpufreq_level);

// The softc of one cpufreq device. levels is filled only while cf_levels_method holds the lock and
// is empty between calls; current, current_priority and saved carry over from one request to the
// next.
struct cpufreq_state {
	struct sx lock;
	struct cpufreq_level current;
	int current_priority;
	SLIST_HEAD(, cf_saved_level) saved;
	struct cf_level_list levels;
	int level_count;
	// In megahertz: the estimated clock, kept so that it need not be measured again, and used only
	// when no absolute driver supplies a level.
	int max_freq;
	device_t dev;
	struct sysctl_ctx_list sysctl_ctx;
};

// One relative driver's settings.
struct cf_rel_group {
	struct cpufreq_setting sets[CPUFREQ_MAX_SETTINGS];
	int count;
	TAILQ_ENTRY(cf_rel_group) link;
};
TAILQ_HEAD(cf_rel_list, cf_rel_group);

// Relative drivers multiply the list; past this many levels no more are
// derived.
constexpr int CF_MAX_BUILT_LEVELS = 1024;

int cf_lowest_freq;
int cf_verbose;
eventhandler_tag cf_ev_tag;
int cf_attached;

// The prefix is joined to the format at compile time, so the first argument must be a string
// literal. The loop makes the macro one statement, fit for an if without braces.
#define CF_DEBUG(...)                                                          \
	do {                                                                   \
		if (cf_verbose)                                                \
			printf("cpufreq: " __VA_ARGS__);                        \
	} while (0)

} // namespace

SYSCTL_NODE(_debug, OID_AUTO, cpufreq, CTLFLAG_RD, nullptr, "cpufreq debugging");
SYSCTL_INT(_debug_cpufreq, OID_AUTO, lowest, CTLFLAG_RW | CTLFLAG_TUN, &cf_lowest_freq, 1,
    "Don't provide levels below this frequency.");
TUNABLE_INT("debug.cpufreq.lowest", &cf_lowest_freq);
SYSCTL_INT(_debug_cpufreq, OID_AUTO, verbose, CTLFLAG_RW | CTLFLAG_TUN, &cf_verbose, 1,
    "Print verbose debugging messages");
TUNABLE_INT("debug.cpufreq.verbose", &cf_verbose);

typedef void (*cpufreq_changed_fn)(void *arg, int status);
EVENTHANDLER_DECLARE(cpufreq_changed, cpufreq_changed_fn);

namespace {

// Clearing comes first, so dev ends up null while the numbers end up unknown. A null dev in a
// level's absolute setting is how cf_set_method sees that there is no absolute driver to call.
void cf_setting_unknown(struct cpufreq_setting *set)
{
	*set = {};
	set->freq = set->millivolts = set->milliwatts = set->latency_us = CPUFREQ_VAL_UNKNOWN;
	for (int &w : set->driver_words)
		w = CPUFREQ_VAL_UNKNOWN;
}

void cf_level_unknown(struct cpufreq_level *level)
{
	*level = {};
	cf_setting_unknown(&level->total);
	cf_setting_unknown(&level->absolute);
}

// The per-processor record of dev's CPU, read through the CPU device.
struct pcpu *cf_pcpu(device_t cpu_dev)
{
	device_t bus = cpu_dev != nullptr ? device_get_parent(cpu_dev) : nullptr;
	uintptr_t v = 0;
	// Instance variables are answered by the parent bus, so the CPU's own parent is asked about
	// it. Null means the CPU number can't be learned, and callers give up or go without the
	// estimate.
	if (bus == nullptr || BUS_READ_IVAR(bus, cpu_dev, CPU_IVAR_PCPU, &v) != 0)
		return nullptr;
	return (struct pcpu *)v;
}

// Needs the softc lock. It runs before a build and again after it, on success as well as on
// failure.
void cf_free_levels(struct cpufreq_state *sc)
{
	struct cpufreq_level *l;
	while ((l = TAILQ_FIRST(&sc->levels)) != nullptr) {
		TAILQ_REMOVE(&sc->levels, l, link);
		free(l, M_TEMP);
	}
	sc->level_count = 0;
}

// Needs the softc lock. On ENOMEM the levels already inserted stay in the list, counted, and the
// caller's cleanup frees them.
int cf_insert_abs(struct cpufreq_state *sc, const struct cpufreq_setting *sets, int count)
{
	for (int i = 0; i < count; i++) {
		auto *level = static_cast<struct cpufreq_level *>(malloc(sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT | M_ZERO));
		if (level == nullptr)
			return ENOMEM;
		cf_level_unknown(level);
		// No relative setting applies yet, so the total equals the absolute setting; cf_dup_set
		// later scales the total and leaves absolute alone.
		level->total = sets[i];
		level->absolute = sets[i];
		sc->level_count++;
		struct cpufreq_level *search;
		bool placed = false;
		// Searching from the slow end keeps the list falling. With 2000 and 1000 present, 1500
		// passes 1000 and goes in after 2000. An equal frequency goes behind the one already there
		// and is not dropped.
		TAILQ_FOREACH_REVERSE(search, &sc->levels, cf_level_list, link) {
			if (search->total.freq >= level->total.freq) {
				CF_DEBUG("adding abs setting %d after %d\n", level->total.freq, search->total.freq);
				TAILQ_INSERT_AFTER(&sc->levels, search, level, link);
				placed = true;
				break;
			}
		}
		if (!placed) {
			CF_DEBUG("adding abs setting %d at head\n", level->total.freq);
			TAILQ_INSERT_HEAD(&sc->levels, level, link);
		}
	}
	return 0;
}

// A copy of dup scaled by the relative setting, placed in the list, or null
// when it would duplicate a level or not be optimal.
struct cpufreq_level *cf_dup_set(struct cpufreq_state *sc, const struct cpufreq_level *dup,
    const struct cpufreq_setting *set)
{
	// The result belongs to sc->levels and is there for the caller to add its relative setting to.
	// Null also covers a failed allocation, which just means one level fewer.
	auto *fill = static_cast<struct cpufreq_level *>(malloc(sizeof(struct cpufreq_level), M_TEMP, M_NOWAIT));
	if (fill == nullptr)
		return nullptr;
	*fill = *dup;
	// An unknown frequency scales to an unknown one, not to a number.
	if (fill->total.freq != CPUFREQ_VAL_UNKNOWN)
		fill->total.freq = (int)((int64_t)fill->total.freq * set->freq / 10000);
	// Relative settings count in hundredths of a percent, so 5000 is half: 2000 MHz becomes 1000
	// and 30000 mW becomes 15000. The product needs 64 bits, as 250000 mW times 9000 is already
	// past the range of an int.
	if (fill->total.milliwatts != CPUFREQ_VAL_UNKNOWN)
		fill->total.milliwatts = (int)((int64_t)fill->total.milliwatts * set->freq / 10000);
	// The settings are applied one after another, so known latencies add up; an unknown one on
	// either side leaves the other as the total.
	if (set->latency_us != CPUFREQ_VAL_UNKNOWN) {
		if (fill->total.latency_us != CPUFREQ_VAL_UNKNOWN)
			fill->total.latency_us += set->latency_us;
		else
			fill->total.latency_us = set->latency_us;
	}
	// A driver can hold one setting at a time. If cf_expand_set has just added this driver's 100%
	// setting to the source level, the copy carries it too, and it must go before the new setting
	// takes its place. The total needs no correction, as 100% did not change it.
	while (fill->relative_count > 0 && fill->relatives[fill->relative_count - 1].dev == set->dev) {
		fill->relative_count--;
		CF_DEBUG("removed last relative driver: %s\n", device_get_nameunit(set->dev));
	}
	CF_DEBUG("dup set considering derived setting %d\n", fill->total.freq);
	struct cpufreq_level *itr;
	// The walk goes from the slowest level up to the first that is faster than the copy. A match
	// on the way means the frequency is already offered, and the copy is dropped.
	TAILQ_FOREACH_REVERSE(itr, &sc->levels, cf_level_list, link) {
		if (cpufreq_cmp(fill->total.freq, itr->total.freq)) {
			CF_DEBUG("dup set rejecting %d (dupe)\n", fill->total.freq);
			break;
		}
		if (itr->total.freq > fill->total.freq) {
			// The copy may not need a higher absolute setting than the faster level next to it.
			// With 2000 and 1000 in the list, 2000 at 25% gives 500, but its neighbour 1000 runs
			// from absolute 1000, so the copy is refused; 1000 at 50% also gives 500 and is
			// accepted.
			if (fill->absolute.freq <= itr->absolute.freq) {
				CF_DEBUG("dup done, inserting new level %d after %d\n", fill->total.freq, itr->total.freq);
				TAILQ_INSERT_AFTER(&sc->levels, itr, fill, link);
				sc->level_count++;
				return fill;
			}
			CF_DEBUG("dup set rejecting %d (abs too big)\n", fill->total.freq);
			break;
		}
	}
	CF_DEBUG("dup set freeing new level %d (not optimal)\n", fill->total.freq);
	free(fill, M_TEMP);
	return nullptr;
}

// Appends in the order in which cf_set_method will apply the settings. A full array leaves the
// level as it is.
void cf_add_relative(struct cpufreq_level *level, const struct cpufreq_setting *set)
{
	if (level->relative_count >= CPUFREQ_MAX_SETTINGS)
		return;
	level->relatives[level->relative_count++] = *set;
	CF_DEBUG("expand set added rel setting %d%% to %d level\n", set->freq / 100, level->total.freq);
}

// Walks from the slowest level to the fastest. A derived level is slower than its source, so it
// lands behind the walk and the same driver does not scale it again; the next driver's group does
// see it and can scale it further.
void cf_expand_set(struct cpufreq_state *sc, const struct cf_rel_group *group)
{
	for (struct cpufreq_level *search = TAILQ_LAST(&sc->levels, cf_level_list); search != nullptr;
	     search = TAILQ_PREV(search, cf_level_list, link)) {
		for (int i = 0; i < group->count; i++) {
			const struct cpufreq_setting *set = &group->sets[i];
			// A setting of 100% or more gives no new frequency, so it joins the level itself.
			// Picking that level then tells the driver to run at full rate, where it would
			// otherwise stay at the slower setting it was last given.
			if (set->freq >= 10000) {
				cf_add_relative(search, set);
				continue;
			}
			// A level that holds every relative setting it can takes no more.
			if (sc->level_count >= CF_MAX_BUILT_LEVELS)
				continue;
			struct cpufreq_level *fill = cf_dup_set(sc, search, set);
			if (fill != nullptr)
				cf_add_relative(fill, set);
		}
	}
}

// On entry *count is the room in levels, on return the number filled in, or with E2BIG the number
// built. The lock is taken here, so a caller must not hold it.
int cf_levels_method(device_t dev, struct cpufreq_level *levels, int *count)
{
	if (levels == nullptr || count == nullptr)
		return EINVAL;
	auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(dev));
	struct cf_rel_list groups;
	TAILQ_INIT(&groups);
	device_t *devs = nullptr;
	int numdevs = 0, error;
	auto *sets = static_cast<struct cpufreq_setting *>(
	    malloc(sizeof(struct cpufreq_setting) * CPUFREQ_MAX_SETTINGS, M_TEMP, M_NOWAIT));
	if (sets == nullptr)
		return ENOMEM;
	sx_xlock(&sc->lock);
	cf_free_levels(sc);
	// The frequency drivers are siblings of this device, all children of the CPU. The array is
	// ours to free.
	error = device_get_children(device_get_parent(dev), &devs, &numdevs);
	if (error != 0)
		goto out;
	for (int i = 0; i < numdevs && error == 0; i++) {
		device_t d = devs[i];
		int type, set_count = CPUFREQ_MAX_SETTINGS;
		// The CPU has other children too; one that is not attached or gives no type is passed over
		// without an error, as is a driver whose settings can't be read.
		if (!device_is_attached(d) || CPUFREQ_DRV_TYPE(d, &type) != 0)
			continue;
		if (type & CPUFREQ_FLAG_INFO_ONLY) {
			CF_DEBUG("skipping info-only driver %s\n", device_get_nameunit(d));
			continue;
		}
		if (CPUFREQ_DRV_SETTINGS(d, sets, &set_count) != 0 || set_count <= 0)
			continue;
		// A driver's count is its own word: never past the array it filled.
		if (set_count > CPUFREQ_MAX_SETTINGS)
			set_count = CPUFREQ_MAX_SETTINGS;
		switch (type & CPUFREQ_TYPE_MASK) {
		case CPUFREQ_TYPE_RELATIVE: {
			CF_DEBUG("adding %d relative settings\n", set_count);
			auto *g = static_cast<struct cf_rel_group *>(malloc(sizeof(struct cf_rel_group), M_TEMP, M_NOWAIT));
			if (g == nullptr) {
				error = ENOMEM;
				break;
			}
			// sets is reused for the next driver, hence the copy. Relative groups wait in their
			// own list until all absolute levels are in, because the drivers can come in either
			// order and expansion needs the complete list.
			memcpy(g->sets, sets, sizeof(*sets) * (size_t)set_count);
			g->count = set_count;
			TAILQ_INSERT_TAIL(&groups, g, link);
			break;
		}
		case CPUFREQ_TYPE_ABSOLUTE: error = cf_insert_abs(sc, sets, set_count); break;
		default: error = EINVAL; break;
		}
	}
	if (error != 0)
		goto out;
	// Relative drivers need something to scale, so without absolute levels the estimated clock
	// becomes the only one: 2400000000 Hz gives 2400. If no estimate can be had the level stays,
	// with its frequency unknown.
	if (TAILQ_EMPTY(&sc->levels)) {
		if (sc->max_freq == CPUFREQ_VAL_UNKNOWN) {
			uint64_t rate;
			struct pcpu *pc = cf_pcpu(device_get_parent(dev));
			if (pc != nullptr && cpu_est_clockrate((int)pc->pc_cpuid, &rate) == 0)
				sc->max_freq = (int)(rate / 1000000);
		}
		struct cpufreq_setting max;
		cf_setting_unknown(&max);
		max.freq = sc->max_freq;
		error = cf_insert_abs(sc, &max, 1);
		if (error != 0)
			goto out;
		// The level stands for the processor, not for an absolute driver.
		cf_setting_unknown(&TAILQ_FIRST(&sc->levels)->absolute);
	}
	struct cf_rel_group *g;
	TAILQ_FOREACH(g, &groups, link)
		cf_expand_set(sc, g);
	// The check uses the count before the filter below, so a caller can get E2BIG even though the
	// levels left after filtering would have fitted.
	if (*count < sc->level_count) {
		*count = sc->level_count;
		error = E2BIG;
		goto out;
	}
	{
		int n = 0;
		struct cpufreq_level *l;
		TAILQ_FOREACH(l, &sc->levels, link) {
			if (l->total.freq < cf_lowest_freq)
				continue;
			// The copy takes the link field along, but its pointers lead into the list that is
			// about to be freed, so a caller must treat the result as a plain array.
			levels[n] = *l;
			n++;
		}
		*count = n;
	}
out:
	cf_free_levels(sc);
	sx_xunlock(&sc->lock);
	while ((g = TAILQ_FIRST(&groups)) != nullptr) {
		TAILQ_REMOVE(&groups, g, link);
		free(g, M_TEMP);
	}
	if (devs != nullptr)
		free(devs, M_TEMP);
	free(sets, M_TEMP);
	return error;
}

// Answers from the recorded level when its frequency is known. Otherwise it asks the drivers for
// their present setting, then tries the clock estimate, and records whichever level matches.
int cf_get_method(device_t dev, struct cpufreq_level *level)
{
	auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(dev));
	sx_xlock(&sc->lock);
	if (sc->current.total.freq != CPUFREQ_VAL_UNKNOWN) {
		CF_DEBUG("get returning known freq %d\n", sc->current.total.freq);
		*level = sc->current;
		sx_xunlock(&sc->lock);
		return 0;
	}
	// The lock has to go before CPUFREQ_LEVELS, which takes it itself.
	sx_xunlock(&sc->lock);

	int count = CF_MAX_LEVELS, error, numdevs = 0;
	device_t *devs = nullptr;
	bool matched = false;
	struct cpufreq_level found;
	auto *levels = static_cast<struct cpufreq_level *>(
	    malloc(sizeof(struct cpufreq_level) * CF_MAX_LEVELS, M_TEMP, M_NOWAIT));
	if (levels == nullptr)
		return ENOMEM;
	error = CPUFREQ_LEVELS(dev, levels, &count);
	if (error != 0) {
		if (error == E2BIG)
			CF_DEBUG("need to increase CF_MAX_LEVELS\n");
		goto out;
	}
	error = device_get_children(device_get_parent(dev), &devs, &numdevs);
	if (error != 0)
		goto out;
	for (int i = 0; i < numdevs && !matched; i++) {
		struct cpufreq_setting set;
		if (!device_is_attached(devs[i]))
			continue;
		cf_setting_unknown(&set);
		if (CPUFREQ_DRV_GET(devs[i], &set) != 0)
			continue;
		for (int n = 0; n < count; n++) {
			// The driver's figure need not equal a listed level; cpufreq_cmp decides what counts
			// as the same. The first match ends both loops.
			if (cpufreq_cmp(set.freq, levels[n].total.freq)) {
				found = levels[n];
				matched = true;
				CF_DEBUG("get matched freq %d from drivers\n", set.freq);
				break;
			}
		}
	}
	// No driver's answer fitted a level, so the measured clock rate, turned into megahertz, is
	// compared with the same list.
	if (!matched) {
		struct pcpu *pc = cf_pcpu(device_get_parent(dev));
		if (pc == nullptr) {
			error = ENXIO;
			goto out;
		}
		uint64_t rate;
		if (cpu_est_clockrate((int)pc->pc_cpuid, &rate) == 0) {
			int freq = (int)(rate / 1000000);
			for (int n = 0; n < count; n++) {
				if (cpufreq_cmp(freq, levels[n].total.freq)) {
					found = levels[n];
					matched = true;
					CF_DEBUG("get estimated freq %d\n", freq);
					break;
				}
			}
		}
	}
out:
	sx_xlock(&sc->lock);
	if (matched)
		sc->current = found;
	// Read back from the softc under the lock. If nothing matched and nothing failed, the caller
	// gets the record as it stands, whose frequency may still be unknown.
	if (error == 0)
		*level = sc->current;
	sx_xunlock(&sc->lock);
	if (devs != nullptr)
		free(devs, M_TEMP);
	free(levels, M_TEMP);
	return error;
}

// Applies one setting through its driver, bound to the driver's CPU.
int cf_apply(const struct cpufreq_setting *set, const char *kind)
{
	if (!device_is_attached(set->dev))
		return ENXIO;
	// The driver's parent is the CPU it controls. Without its number the thread can't be bound,
	// and the setting is not attempted.
	struct pcpu *pc = cf_pcpu(device_get_parent(set->dev));
	if (pc == nullptr)
		return ENXIO;
	struct thread *td = curthread;
	// sched_bind needs sched_lock, and the thread must be on the target CPU before the driver
	// touches its registers. The spin lock is dropped around the driver call, and the unbinding
	// follows whether or not that call succeeded.
	mtx_lock_spin(&sched_lock);
	sched_bind(td, (int)pc->pc_cpuid);
	mtx_unlock_spin(&sched_lock);
	CF_DEBUG("setting %s freq %d on %s (cpu %d)\n", kind, set->freq, device_get_nameunit(set->dev),
	    (int)pc->pc_cpuid);
	int error = CPUFREQ_DRV_SET(set->dev, set);
	mtx_lock_spin(&sched_lock);
	sched_unbind(td);
	mtx_unlock_spin(&sched_lock);
	return error;
}

// The request must reach the current priority. With the current one at 100, a request at 50 gets
// EPERM, one at 100 replaces the level, and one at 200 also saves the old level. A null level asks
// for the newest saved one, and then the priority passed in serves only for that first test.
int cf_set_method(device_t dev, const struct cpufreq_level *level, int priority)
{
	static bool tsc_warned;
	// A TSC that follows the core clock would make time run wrong after a switch, so the change is
	// refused while it is the timecounter. The message is printed once, and only in verbose mode.
	if (timecounter != nullptr && strcmp(timecounter->tc_name, "TSC") == 0) {
		if (!tsc_warned && cf_verbose) {
			tsc_warned = true;
			CF_DEBUG("frequency change with timecounter TSC not allowed, see cpufreq(4)\n");
		}
		return EBUSY;
	}
	auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(dev));
	const struct cpufreq_setting *set = nullptr;
	struct cf_saved_level *saved = nullptr;
	int error = 0;
	sx_xlock(&sc->lock);
	if (priority < sc->current_priority) {
		CF_DEBUG("ignoring, curr prio %d less than %d\n", priority, sc->current_priority);
		error = EPERM;
		goto out;
	}
	if (level == nullptr) {
		saved = SLIST_FIRST(&sc->saved);
		if (saved == nullptr) {
			CF_DEBUG("NULL level, no saved level\n");
			error = ENXIO;
			goto out;
		}
		// level now points into the saved record, which therefore has to stay allocated until the
		// softc has its copy.
		level = &saved->level;
		priority = saved->priority;
		CF_DEBUG("restoring saved level, freq %d prio %d\n", level->total.freq, priority);
	}
	if (level->total.freq < cf_lowest_freq) {
		CF_DEBUG("rejecting freq %d, less than %d limit\n", level->total.freq, cf_lowest_freq);
		error = EINVAL;
		goto out;
	}
	// When the frequency is already right the drivers are left alone, but the code below still
	// records the level and its priority, so a stronger request takes hold even without a switch.
	if (sc->current.total.freq != CPUFREQ_VAL_UNKNOWN &&
	    cpufreq_cmp(sc->current.total.freq, level->total.freq)) {
		CF_DEBUG("skipping freq %d, same as current level %d\n", level->total.freq, sc->current.total.freq);
	} else {
		// The total was worked out as the absolute setting scaled by the relative ones, and they
		// are applied in that order. A level made from the clock estimate has no device here and
		// goes straight to its relative settings.
		if (level->absolute.dev != nullptr) {
			set = &level->absolute;
			error = cf_apply(set, "abs");
			if (error != 0)
				goto out;
		}
		// A caller's count is bounded by the array it sits in.
		int nrel = level->relative_count < CPUFREQ_MAX_SETTINGS ? level->relative_count : CPUFREQ_MAX_SETTINGS;
		for (int i = 0; i < nrel; i++) {
			set = &level->relatives[i];
			if (set->dev == nullptr) {
				error = ENXIO;
				goto out;
			}
			error = cf_apply(set, "rel");
			if (error != 0)
				goto out;
		}
		// set names the setting being tried, for the message at the end. Clearing it keeps a later
		// failure from being blamed on a driver that did its work.
		set = nullptr;
	}
	// Only a known level can be returned to, so an unknown one is not saved. A restore never saves
	// here: its priority is lower than the one that displaced it.
	if (sc->current.total.freq != CPUFREQ_VAL_UNKNOWN && priority > sc->current_priority) {
		CF_DEBUG("saving level, freq %d prio %d\n", sc->current.total.freq, sc->current_priority);
		auto *s = static_cast<struct cf_saved_level *>(malloc(sizeof(struct cf_saved_level), M_TEMP, M_NOWAIT));
		if (s == nullptr) {
			error = ENOMEM;
			goto out;
		}
		s->level = sc->current;
		s->priority = sc->current_priority;
		SLIST_INSERT_HEAD(&sc->saved, s, link);
	}
	// The level may be the saved record itself, freed just below.
	sc->current = *level;
	sc->current_priority = priority;
	if (saved != nullptr) {
		CF_DEBUG("resetting saved level\n");
		// After a restore the frequency is marked unknown, so the next get asks the drivers again,
		// and the next set does not take the short way past them.
		sc->current.total.freq = CPUFREQ_VAL_UNKNOWN;
		SLIST_REMOVE(&sc->saved, saved, cf_saved_level, link);
		free(saved, M_TEMP);
	}
out:
	sx_xunlock(&sc->lock);
	if (error != 0 && set != nullptr && set->dev != nullptr)
		device_printf(set->dev, "set freq failed, err %d\n", error);
	return error;
}

// "%d/%d " a level or setting, the last space trimmed, "0" for none.
int cf_print_pairs(struct sysctl_req *req, const int *pairs, int n)
{
	// Two ints of up to 11 characters with a slash and a space make 24 bytes at most, as in
	// "-2147483648/-2147483648 ". The extra 2 leave room for the terminator.
	char buf[CF_MAX_LEVELS * 24 + 2];
	size_t len = 0;
	for (int i = 0; i < n; i++) {
		int w = snprintf(buf + len, sizeof(buf) - len, "%d/%d ", pairs[2 * i], pairs[2 * i + 1]);
		// A pair that does not fit ends the list. What snprintf wrote of it is cut off below,
		// where the space after the last whole pair becomes the terminator.
		if (w < 0 || (size_t)w >= sizeof(buf) - len)
			break;
		len += (size_t)w;
	}
	if (len > 0)
		buf[--len] = '\0';
	else
		strlcpy(buf, "0", sizeof(buf));
	return SYSCTL_OUT(req, buf, strlen(buf) + 1);
}

// arg1 is the cpufreq device. A failure to build the levels is returned as it is, with no text
// sent out.
int cf_levels_sysctl(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	auto dev = static_cast<device_t>(arg1);
	auto *levels = static_cast<struct cpufreq_level *>(
	    malloc(sizeof(struct cpufreq_level) * CF_MAX_LEVELS, M_TEMP, M_WAITOK));
	int count = CF_MAX_LEVELS;
	int error = CPUFREQ_LEVELS(dev, levels, &count);
	if (error == E2BIG)
		CF_DEBUG("need to increase CF_MAX_LEVELS\n");
	if (error == 0) {
		int pairs[2 * CF_MAX_LEVELS];
		for (int i = 0; i < count; i++) {
			pairs[2 * i] = levels[i].total.freq;
			pairs[2 * i + 1] = levels[i].total.milliwatts;
		}
		error = cf_print_pairs(req, pairs, count);
	}
	free(levels, M_TEMP);
	return error;
}

// Here arg1 is the frequency driver itself, so the output shows its own settings before any
// merging or scaling.
int cf_settings_sysctl(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg2;
	auto dev = static_cast<device_t>(arg1);
	struct cpufreq_setting sets[CPUFREQ_MAX_SETTINGS];
	int count = CPUFREQ_MAX_SETTINGS;
	int error = CPUFREQ_DRV_SETTINGS(dev, sets, &count);
	if (error != 0)
		return error;
	if (count < 0)
		count = 0;
	// The count comes from the driver and bounds both arrays here, so it is held to their size
	// before the loop.
	if (count > CPUFREQ_MAX_SETTINGS)
		count = CPUFREQ_MAX_SETTINGS;
	int pairs[2 * CPUFREQ_MAX_SETTINGS];
	for (int i = 0; i < count; i++) {
		pairs[2 * i] = sets[i].freq;
		pairs[2 * i + 1] = sets[i].milliwatts;
	}
	return cf_print_pairs(req, pairs, count);
}

devclass_t cpufreq_dc;

// A read reports the one device in arg1, while a write goes to all devices of the class. levels[0]
// serves as scratch space for the read and is overwritten when a write builds the lists.
int cf_freq_sysctl(SYSCTL_HANDLER_ARGS)
{
	auto dev = static_cast<device_t>(arg1);
	auto *levels = static_cast<struct cpufreq_level *>(
	    malloc(sizeof(struct cpufreq_level) * CF_MAX_LEVELS, M_TEMP, M_WAITOK));
	device_t *devs = nullptr;
	int devcount = 0, freq;
	int error = CPUFREQ_GET(dev, &levels[0]);
	if (error != 0)
		goto out;
	freq = levels[0].total.freq;
	error = sysctl_handle_int(oidp, &freq, arg2, req);
	if (error != 0 || req->newptr == nullptr)
		goto out;
	error = devclass_get_devices(cpufreq_dc, &devs, &devcount);
	if (error != 0)
		goto out;
	// The levels are built anew for each device, because a level names the drivers of its own CPU
	// and can't be handed to another. The first error ends the loop.
	for (int n = 0; n < devcount; n++) {
		int count = CF_MAX_LEVELS, i;
		error = CPUFREQ_LEVELS(devs[n], levels, &count);
		if (error != 0) {
			if (error == E2BIG)
				CF_DEBUG("need to increase CF_MAX_LEVELS\n");
			break;
		}
		for (i = 0; i < count; i++) {
			if (cpufreq_cmp(levels[i].total.freq, freq)) {
				error = CPUFREQ_SET(devs[n], &levels[i], CPUFREQ_PRIO_USER);
				break;
			}
		}
		// No level of this device matches. Frequencies under the debug.cpufreq.lowest limit end
		// here too, as the list leaves them out.
		if (i == count) {
			error = EINVAL;
			break;
		}
		if (error != 0)
			break;
	}
out:
	if (devs != nullptr)
		free(devs, M_TEMP);
	free(levels, M_TEMP);
	return error;
}

void cpufreq_changed_nothing(void *, int) {}

// The unknown current level makes the first get ask the drivers, and starting from the lowest
// priority lets the first request in.
int cpufreq_attach(device_t dev)
{
	auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(dev));
	CF_DEBUG("initializing %s\n", device_get_nameunit(dev));
	sc->dev = dev;
	sysctl_ctx_init(&sc->sysctl_ctx);
	cf_level_unknown(&sc->current);
	sc->current_priority = CPUFREQ_PRIO_LOWEST;
	SLIST_INIT(&sc->saved);
	TAILQ_INIT(&sc->levels);
	sc->level_count = 0;
	sc->max_freq = CPUFREQ_VAL_UNKNOWN;
	sx_init(&sc->lock, "cpufreq lock");
	// Only the first device adds the freq and freq_levels nodes, under its CPU; cf_freq_sysctl
	// reaches the others through the device class. The nodes hang on this device's context and go
	// when it detaches.
	if (cf_attached++ == 0) {
		CF_DEBUG("initializing one-time data for %s\n", device_get_nameunit(dev));
		struct sysctl_oid *cpu_tree = device_get_sysctl_tree(device_get_parent(dev));
		struct sysctl_oid_list *children = cpu_tree != nullptr ? SYSCTL_CHILDREN(cpu_tree) : nullptr;
		if (children != nullptr) {
			SYSCTL_ADD_PROC(&sc->sysctl_ctx, children, OID_AUTO, "freq", CTLTYPE_INT | CTLFLAG_RW, dev, 0,
			    cf_freq_sysctl, "I", "Current CPU frequency");
			SYSCTL_ADD_PROC(&sc->sysctl_ctx, children, OID_AUTO, "freq_levels",
			    CTLTYPE_STRING | CTLFLAG_RD, dev, 0, cf_levels_sysctl, "A", "CPU frequency levels");
		}
		cf_ev_tag = EVENTHANDLER_REGISTER(cpufreq_changed, cpufreq_changed_nothing, nullptr, 10000);
	}
	return 0;
}

// The sysctl nodes go first, since their handlers use the softc and its lock. The list of levels
// needs no cleanup, being empty outside a build.
int cpufreq_detach(device_t dev)
{
	auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(dev));
	CF_DEBUG("shutdown %s\n", device_get_nameunit(dev));
	sysctl_ctx_free(&sc->sysctl_ctx);
	struct cf_saved_level *s;
	while ((s = SLIST_FIRST(&sc->saved)) != nullptr) {
		SLIST_REMOVE_HEAD(&sc->saved, link);
		free(s, M_TEMP);
	}
	sx_destroy(&sc->lock);
	if (--cf_attached == 0) {
		CF_DEBUG("final shutdown for %s\n", device_get_nameunit(dev));
		EVENTHANDLER_DEREGISTER(cpufreq_changed, cf_ev_tag);
		cf_ev_tag = nullptr;
	}
	return 0;
}

int cpufreq_probe(device_t dev)
{
	device_set_desc(dev, "CPU frequency control");
	return 0;
}

kobj_method_entry cpufreq_methods[] = {
	KOBJMETHOD(device_probe, cpufreq_probe),
	KOBJMETHOD(device_attach, cpufreq_attach),
	KOBJMETHOD(device_detach, cpufreq_detach),
	KOBJMETHOD(cpufreq_set, cf_set_method),
	KOBJMETHOD(cpufreq_get, cf_get_method),
	KOBJMETHOD(cpufreq_levels, cf_levels_method),
	KOBJMETHOD_END,
};

} // namespace

driver_t cpufreq_driver = {"cpufreq", cpufreq_methods, sizeof(struct cpufreq_state), nullptr, 0, nullptr};
DRIVER_MODULE(cpufreq, cpu, cpufreq_driver, cpufreq_dc, nullptr, nullptr);

// A frequency driver calls this with its own device, whose parent must be the CPU. The first
// driver creates the cpufreq device, and later ones on the same CPU share it.
int cpufreq_register(device_t dev)
{
	if (device_get_sysctl_tree(dev) != nullptr)
		SYSCTL_ADD_PROC(device_get_sysctl_ctx(dev), SYSCTL_CHILDREN(device_get_sysctl_tree(dev)), OID_AUTO,
		    "freq_settings", CTLTYPE_STRING | CTLFLAG_RD, dev, 0, cf_settings_sysctl, "A",
		    "CPU frequency driver settings");
	device_t cpu_dev = device_get_parent(dev);
	device_t cf_dev = device_find_child(cpu_dev, "cpufreq", -1);
	if (cf_dev != nullptr) {
		auto *sc = static_cast<struct cpufreq_state *>(device_get_softc(cf_dev));
		// Forgetting the cached clock makes the next build that needs it measure again, now that
		// another driver has joined.
		sc->max_freq = CPUFREQ_VAL_UNKNOWN;
		return 0;
	}
	cf_dev = device_add_child(cpu_dev, "cpufreq", -1);
	if (cf_dev == nullptr)
		return ENOMEM;
	device_quiet(cf_dev);
	return device_probe_and_attach(cf_dev);
}

// The counterpart of cpufreq_register, to be called while the driver is still attached, because
// the count below includes it.
int cpufreq_unregister(device_t dev)
{
	device_t cpu_dev = device_get_parent(dev);
	device_t cf_dev = device_find_child(cpu_dev, "cpufreq", -1);
	if (cf_dev == nullptr) {
		printf("warning: cpufreq_unregister called with no cpufreq device active\n");
		return 0;
	}
	device_t *devs;
	int count;
	int error = device_get_children(cpu_dev, &devs, &count);
	if (error != 0)
		return error;
	int cfcount = 0;
	for (int i = 0; i < count; i++) {
		int type;
		// The cpufreq device is among these children but has no cpufreq_drv_type in its table, so
		// it is not counted. With two drivers left the count is 2 and the device stays; when the
		// second one calls, the count is 1 and the device is deleted.
		if (device_is_attached(devs[i]) && CPUFREQ_DRV_TYPE(devs[i], &type) == 0)
			cfcount++;
	}
	free(devs, M_TEMP);
	// The caller is still attached and answers: it alone means the last.
	if (cfcount <= 1)
		device_delete_child(cpu_dev, cf_dev);
	return 0;
}
