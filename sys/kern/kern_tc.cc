// Timecounters and pulse-per-second capture. Time is read through a ring
// of snapshots (timehands) that tc_windup refreshes every tc_tick ticks;
// readers take no lock and retry when a windup rewrote the hands they read.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timepps.h"
#include "sys/timetc.h"

// The built-in counter: counts one per read, until hardware registers.
static uint32_t dummy_get_timecount(struct timecounter *)
{
	static uint32_t now;
	return ++now;
}

static struct timecounter dummy_timecounter = {
	dummy_get_timecount, nullptr, 0xffffffff, 1000000, "dummy", -1000000, nullptr, nullptr, "dummy",
};

// Uptime is th_offset plus the counts since th_offset_count, each worth th_scale. The three belong
// together, so a reader must take them all from one set of hands.
struct timehands {
	struct timecounter *th_counter;
	int64_t th_adjustment;         // ns/s with a 32-bit binary fraction
	uint64_t th_scale;             // 2^-64 s per count
	uint32_t th_offset_count;      // counter at the last windup
	struct bintime th_offset;      // uptime at the last windup
	struct timeval th_microtime;   // wall-clock time at the last windup
	struct timespec th_nanotime;
	volatile uint32_t th_generation;  // 0 while rewritten
	struct timehands *th_next;
};

extern struct timehands th0;
// The ring has ten hands, so the current one keeps its contents until the tenth windup from now
// comes round to rewrite it. Generation 0 makes these nine unusable until they are first filled.
static struct timehands th9 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th0};
static struct timehands th8 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th9};
static struct timehands th7 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th8};
static struct timehands th6 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th7};
static struct timehands th5 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th6};
static struct timehands th4 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th5};
static struct timehands th3 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th4};
static struct timehands th2 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th3};
static struct timehands th1 = {nullptr, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, 0, &th2};
// These hands can be read before the first windup: the generation is 1, the scale fits the dummy's
// 1 MHz, and uptime starts at 1 s.
struct timehands th0 = {
	&dummy_timecounter, 0, (uint64_t)-1 / 1000000, 0, {1, 0}, {0, 0}, {0, 0}, 1, &th1,
};

static struct timehands *volatile timehands = &th0;
struct timecounter *timecounter = &dummy_timecounter;
static struct timecounter *timecounters = &dummy_timecounter;

// Wall-clock time is uptime plus this value. Setting the clock or a leap second changes this and
// leaves uptime steady.
struct bintime boottimebin;
struct timeval boottime;
volatile time_t time_second = 1;
volatile time_t time_uptime = 1;
int tc_tick;
int timestepwarnings;
static struct mtx windup_lock;

void (*tc_refresh_kushmem_time_fn)(struct timecounter *, struct timeval *, struct timehands *);
void (*tc_ntp_update_second)(int64_t *adjustment, time_t *newsec);

uint32_t nbinuptime, nnanouptime, nmicrouptime, nbintime, nnanotime, nmicrotime;
uint32_t ngetbinuptime, ngetnanouptime, ngetmicrouptime, ngetbintime, ngetnanotime, ngetmicrotime;
uint32_t nsetclock;

// An interrupt (the windup) may run between any two statements of a
// reader; these keep the compiler from moving reads across the checks.
static inline uint32_t th_gen(struct timehands *th)
{
	uint32_t g = th->th_generation;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	return g;
}

static inline bool th_changed(struct timehands *th, uint32_t gen)
{
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	return gen == 0 || gen != th->th_generation;
}

// The mask makes the subtraction right across a wrap: with mask 0xffff, an offset count of 65530
// and a reading of 4 give 10. A full extra wrap cannot be seen, so windups must come more often
// than the counter wraps.
static inline uint32_t tc_delta(struct timehands *th)
{
	struct timecounter *tc = th->th_counter;
	return (tc->tc_get_timecount(tc) - th->th_offset_count) & tc->tc_counter_mask;
}

static void tc_getbinuptime(struct bintime *bt);

// Adds delta counts of the hands' counter to bt. Whole seconds first:
// scale x delta wraps 2^64 once delta nears a second, and a reader may
// come that long after the last windup (a processor that slept through
// its ticks reads the clock before it takes them).
static inline void th_add_counts(struct bintime *bt, const struct timehands *th, uint32_t delta)
{
	const uint64_t freq = th->th_counter->tc_frequency;
	while (delta > freq) {
		delta -= (uint32_t)freq;
		bt->sec++;
	}
	// A remainder just under a second can still push the product past 2^64 when a positive
	// adjustment has enlarged the scale. More than half a second of counts with a product below
	// 2^63 is taken as such a wrap, and the lost second is added back.
	if (delta > freq / 2 && th->th_scale * delta < ((uint64_t)1 << 63))
		bt->sec++;
	bintime_addx(bt, th->th_scale * delta);
}

static void tc_binuptime(struct bintime *bt)
{
	struct timehands *th;
	uint32_t gen;
	do {
		th = timehands;
		gen = th_gen(th);
		*bt = th->th_offset;
		th_add_counts(bt, th, tc_delta(th));
	} while (th_changed(th, gen));
}

void binuptime(struct bintime *bt)
{
	nbinuptime++;
	tc_binuptime(bt);
}

void getbinuptime(struct bintime *bt)
{
	ngetbinuptime++;
	tc_getbinuptime(bt);
}

void nanouptime(struct timespec *ts)
{
	struct bintime bt;
	nnanouptime++;
	tc_binuptime(&bt);
	bintime2timespec(&bt, ts);
}

void microuptime(struct timeval *tv)
{
	struct bintime bt;
	nmicrouptime++;
	tc_binuptime(&bt);
	bintime2timeval(&bt, tv);
}

void bintime(struct bintime *bt)
{
	nbintime++;
	tc_binuptime(bt);
	bintime_add(bt, &boottimebin);
}

void nanotime(struct timespec *ts)
{
	struct bintime bt;
	nnanotime++;
	tc_binuptime(&bt);
	bintime_add(&bt, &boottimebin);
	bintime2timespec(&bt, ts);
}

void microtime(struct timeval *tv)
{
	struct bintime bt;
	nmicrotime++;
	tc_binuptime(&bt);
	bintime_add(&bt, &boottimebin);
	bintime2timeval(&bt, tv);
}

// Returns the uptime of the last windup without reading the hardware: cheap, but behind by up to
// the interval between windups.
static void tc_getbinuptime(struct bintime *bt)
{
	struct timehands *th;
	uint32_t gen;
	do {
		th = timehands;
		gen = th_gen(th);
		*bt = th->th_offset;
	} while (th_changed(th, gen));
}

void getnanouptime(struct timespec *ts)
{
	struct bintime bt;
	ngetnanouptime++;
	tc_getbinuptime(&bt);
	bintime2timespec(&bt, ts);
}

void getmicrouptime(struct timeval *tv)
{
	struct bintime bt;
	ngetmicrouptime++;
	tc_getbinuptime(&bt);
	bintime2timeval(&bt, tv);
}

void getbintime(struct bintime *bt)
{
	ngetbintime++;
	tc_getbinuptime(bt);
	bintime_add(bt, &boottimebin);
}

void getnanotime(struct timespec *ts)
{
	struct timehands *th;
	uint32_t gen;
	ngetnanotime++;
	do {
		th = timehands;
		gen = th_gen(th);
		*ts = th->th_nanotime;
	} while (th_changed(th, gen));
}

void getmicrotime(struct timeval *tv)
{
	struct timehands *th;
	uint32_t gen;
	ngetmicrotime++;
	do {
		th = timehands;
		gen = th_gen(th);
		*tv = th->th_microtime;
	} while (th_changed(th, gen));
}

static void windup_lock_init(void)
{
	if (!mtx_initialized(&windup_lock))
		mtx_init(&windup_lock, "windup lock", nullptr, MTX_SPIN | MTX_RECURSE);
}

// Lists the counter and makes it current if it is better. One with negative quality stays listed,
// so tc_set_hardware can still pick it by name, but is not chosen here. Equal quality is decided
// by frequency, and a full tie goes to the newcomer.
void tc_init(struct timecounter *tc)
{
	// Wraps per second plus a tenth, compared with the tick rate. A 16-bit counter at 1193182 Hz
	// gives 1193182 / 65535 = 18, then 18 * 11 / 10 = 19, so hz must be at least 19.
	uint32_t u = (uint32_t)(tc->tc_frequency / tc->tc_counter_mask);
	u *= 11;
	u /= 10;
	if (u > (uint32_t)hz && tc->tc_quality >= 0) {
		tc->tc_quality = -2000;
		if (bootverbose) {
			printf("Timecounter \"%s\" frequency %ju Hz", tc->tc_name, (uintmax_t)tc->tc_frequency);
			printf(" -- Insufficient hz, needs at least %u\n", u);
		}
	} else if (tc->tc_quality >= 0 || bootverbose) {
		printf("Timecounter \"%s\" frequency %ju Hz quality %d\n", tc->tc_name,
		    (uintmax_t)tc->tc_frequency, tc->tc_quality);
	}

	tc->tc_next = timecounters;
	timecounters = tc;
	strlcpy(tc->tc_name_copy, tc->tc_name != nullptr ? tc->tc_name : "", TC_NAME_COPY);

	if (tc->tc_quality < 0)
		return;
	if (tc->tc_quality < timecounter->tc_quality)
		return;
	if (tc->tc_quality == timecounter->tc_quality && tc->tc_frequency < timecounter->tc_frequency)
		return;
	(void)tc->tc_get_timecount(tc);
	(void)tc->tc_get_timecount(tc);
	timecounter = tc;
	windup_lock_init();
}

uint64_t tc_getfrequency(void) { return timehands->th_counter->tc_frequency; }

// Sets wall-clock time by moving only the boot time: a new time of 1000 s at an uptime of 40 s
// makes the boot time 960 s. The old time is worked out first, for the log line, before
// boottimebin is overwritten.
void tc_setclock(struct timespec *ts)
{
	struct bintime bt, bt2, old;
	struct timespec oldts;

	nsetclock++;
	tc_binuptime(&bt2);
	old = bt2;
	bintime_add(&old, &boottimebin);
	bintime2timespec(&old, &oldts);

	timespec2bintime(ts, &bt);
	bintime_sub(&bt, &bt2);
	boottimebin = bt;
	bintime2timeval(&bt, &boottime);
	// The windup below reports only the boot-time moves it makes itself, so this one has to be
	// announced here.
	if (tc_refresh_kushmem_time_fn != nullptr)
		tc_refresh_kushmem_time_fn(nullptr, &boottime, nullptr);

	// Winding up at once refreshes th_microtime and th_nanotime, which getmicrotime and
	// getnanotime would otherwise hand out stale until the next regular windup.
	tc_windup();
	if (timestepwarnings)
		log(LOG_INFO, "Time stepped from %jd.%09ld to %jd.%09ld\n", (intmax_t)oldts.tv_sec,
		    (long)oldts.tv_nsec, (intmax_t)ts->tv_sec, (long)ts->tv_nsec);
}

// Builds the next hands from the current ones and publishes them at the end. The spin lock keeps
// windups apart; readers depend on the generation alone.
void tc_windup(void)
{
	struct bintime bt;
	struct timehands *th, *tho;
	uint64_t scale;
	uint32_t delta, ncount, ogen;
	int i;
	bool boottime_moved = false, counter_changed = false;

	windup_lock_init();
	mtx_lock_spin(&windup_lock);

	// Copy the current hands into the next ones, marked as changing.
	tho = timehands;
	th = tho->th_next;
	ogen = th->th_generation;
	th->th_generation = 0;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	th->th_counter = tho->th_counter;
	th->th_adjustment = tho->th_adjustment;
	th->th_scale = tho->th_scale;
	th->th_offset_count = tho->th_offset_count;
	th->th_offset = tho->th_offset;
	th->th_microtime = tho->th_microtime;
	th->th_nanotime = tho->th_nanotime;

	// Advance the offset by the counts since the last windup.
	delta = tc_delta(th);
	// Read right after the old counter, so that the new one takes over at nearly the moment the
	// old one stops and a switch loses little time.
	if (th->th_counter != timecounter)
		ncount = timecounter->tc_get_timecount(timecounter);
	else
		ncount = 0;
	th->th_offset_count += delta;
	th->th_offset_count &= th->th_counter->tc_counter_mask;
	th_add_counts(&th->th_offset, th, delta);

	if (tho->th_counter->tc_poll_pps != nullptr)
		tho->th_counter->tc_poll_pps(tho->th_counter);

	// Once per new second of wall-clock time, the NTP discipline; a leap
	// second moves the boot time.
	bt = th->th_offset;
	bintime_add(&bt, &boottimebin);
	// Wall-clock seconds begun since the last windup. A clock step of 3600 s forward is cut to 2
	// updates, while a step back gives a negative count and none.
	i = bt.sec - tho->th_microtime.tv_sec;
	if (i > 200)
		i = 2;
	for (; i > 0; i--) {
		time_t t = bt.sec;
		if (tc_ntp_update_second != nullptr)
			tc_ntp_update_second(&th->th_adjustment, &bt.sec);
		// The hook applies a leap second by changing bt.sec. The same difference goes into
		// boottimebin, so uptime is undisturbed: 100 turned into 99 lowers the boot time by 1 s.
		if (bt.sec != t) {
			boottimebin.sec += bt.sec - t;
			boottime_moved = true;
		}
	}
	if (boottime_moved)
		bintime2timeval(&boottimebin, &boottime);

	bintime2timeval(&bt, &th->th_microtime);
	bintime2timespec(&bt, &th->th_nanotime);

	if (th->th_counter != timecounter) {
		th->th_counter = timecounter;
		th->th_offset_count = ncount;
		counter_changed = true;
	}

	// 2^64 / frequency with the NTP adjustment folded in; halved and
	// doubled so that the dividend fits 64 bits.
	scale = (uint64_t)1 << 63;
	// The adjustment is in units of 2^-32 ns/s, so its share of 2^63 is adjustment * 2^31 / 10^9,
	// about 2.1475 times its value; 2199 / 1024 is close to that. Dividing first keeps the product
	// small. A negative adjustment lowers the sum through unsigned wraparound.
	scale += (uint64_t)((th->th_adjustment / 1024) * 2199);
	scale /= th->th_counter->tc_frequency;
	th->th_scale = scale * 2;

	// 0 is reserved for hands being rewritten, so 0xffffffff is followed by 1.
	if (++ogen == 0)
		ogen = 1;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	th->th_generation = ogen;

	time_second = th->th_microtime.tv_sec;
	time_uptime = th->th_offset.sec;
	// Published only once the generation is valid, since readers sent here earlier would keep
	// retrying on generation 0.
	timehands = th;

	if (tc_refresh_kushmem_time_fn != nullptr)
		tc_refresh_kushmem_time_fn(counter_changed ? th->th_counter : nullptr,
		    boottime_moved ? &boottime : nullptr, th);
	mtx_unlock_spin(&windup_lock);
}

// Winds up on each tc_tick-th call. While tc_tick is still 0, before inittimecounter has run,
// every call winds up.
void tc_ticktock(void)
{
	static int count;
	if (++count < tc_tick)
		return;
	count = 0;
	tc_windup();
}

// Widens the counter to 64 bits by adding a full period whenever the reading falls below the last
// one: with mask 0xffff, 65000 followed by 100 returns 65536 + 100 = 65636. It notices one wrap
// between calls at most, so calls must come more often than the counter wraps.
uint64_t tc_cpu_ticks(void)
{
	static uint64_t base;
	static uint32_t last;
	struct timecounter *tc = timehands->th_counter;
	uint32_t u = tc->tc_get_timecount(tc) & tc->tc_counter_mask;
	if (u < last)
		base += (uint64_t)tc->tc_counter_mask + 1;
	last = u;
	return base + u;
}

void inittimecounter(void *)
{
	// Aims at about 1000 windups per second: hz 2000 gives 2500 / 1000 = 2 ticks. At 1000 or
	// below, each tick winds up.
	if (hz > 1000)
		tc_tick = (hz + 500) / 1000;
	else
		tc_tick = 1;
	uint32_t p = (uint32_t)(tc_tick * 1000000) / (uint32_t)hz;
	if (bootverbose)
		printf("Timecounters tick every %d.%03u msec\n", (int)(p / 1000), p % 1000);
	(void)timecounter->tc_get_timecount(timecounter);
	(void)timecounter->tc_get_timecount(timecounter);
}
SYSINIT(timecounter, SI_SUB_CLOCKS, SI_ORDER_SECOND, inittimecounter, nullptr);

const char *tc_hardware_name(void) { return timecounter->tc_name; }

// Returns the length of the list without the final NUL. With a null buf it only measures, which
// lets the caller size the buffer for a second call.
size_t tc_choice(char *buf, size_t size)
{
	size_t len = 0;
	const char *spc = "";
	for (struct timecounter *tc = timecounters; tc != nullptr; tc = tc->tc_next) {
		char item[64];
		int n = snprintf(item, sizeof(item), "%s%s(%d)", spc, tc->tc_name, tc->tc_quality);
		if (n > 0) {
			if (buf != nullptr && len < size)
				strlcpy(buf + len, item, size - len);
			len += (size_t)n;
		}
		spc = " ";
	}
	if (buf != nullptr && size > 0 && len == 0)
		buf[0] = '\0';
	return len;
}

// tc_init puts new counters at the head of the list, so of two with the same name the latest is
// found. Quality is not looked at, so this can select a counter that tc_init passed over.
int tc_set_hardware(const char *name)
{
	for (struct timecounter *tc = timecounters; tc != nullptr; tc = tc->tc_next) {
		if (strcmp(name, tc->tc_name) != 0)
			continue;
		// The hands switch to it at the next windup.
		(void)tc->tc_get_timecount(tc);
		(void)tc->tc_get_timecount(tc);
		timecounter = tc;
		return 0;
	}
	return EINVAL;
}

// Pulse-per-second capture.

void pps_init(struct pps_state *pps)
{
	pps->ppscap |= PPS_TSFMT_TSPEC;
	if (pps->ppscap & PPS_CAPTUREASSERT)
		pps->ppscap |= PPS_OFFSETASSERT;
	if (pps->ppscap & PPS_CAPTURECLEAR)
		pps->ppscap |= PPS_OFFSETCLEAR;
}

// First half of a capture, kept short: it stores the raw count and the hands it belongs to, and
// pps_event turns them into a time later. A windup during the read sets capgen to 0, which makes
// pps_event drop the capture.
void pps_capture(struct pps_state *pps)
{
	struct timehands *th = timehands;
	pps->capgen = th_gen(th);
	pps->capth = th;
	pps->capcount = th->th_counter->tc_get_timecount(th->th_counter);
	if (th_changed(th, pps->capgen))
		pps->capgen = 0;
}

void pps_event(struct pps_state *pps, int event)
{
	struct timespec ts, *tsp, *osp;
	uint32_t *pcount;
	pps_seq_t *pseq;
	int foff;

	if (pps->capgen == 0 || pps->capgen != pps->capth->th_generation)
		return;

	if (event == PPS_EVENT_ASSERT) {
		tsp = &pps->ppsinfo.assert_tu.tspec;
		osp = &pps->ppsparam.assert_off_tu.tspec;
		foff = pps->ppsparam.mode & PPS_OFFSETASSERT;
		pcount = &pps->ppscount[0];
		pseq = &pps->ppsinfo.assert_sequence;
	} else {
		tsp = &pps->ppsinfo.clear_tu.tspec;
		osp = &pps->ppsparam.clear_off_tu.tspec;
		foff = pps->ppsparam.mode & PPS_OFFSETCLEAR;
		pcount = &pps->ppscount[1];
		pseq = &pps->ppsinfo.clear_sequence;
	}

	// A new counter: this capture is the reference of the next ones.
	if (pps->ppstc != pps->capth->th_counter) {
		pps->ppstc = pps->capth->th_counter;
		*pcount = pps->capcount;
		pps->ppscount[2] = pps->capcount;
		return;
	}

	struct timehands *th = pps->capth;
	// Like tc_delta, but with the stored count, so the result is the time of the capture and not
	// of this call.
	uint32_t tcount = (pps->capcount - th->th_offset_count) & th->th_counter->tc_counter_mask;
	struct bintime bt = th->th_offset;
	th_add_counts(&bt, th, tcount);
	bintime_add(&bt, &boottimebin);
	bintime2timespec(&bt, &ts);

	// A later windup may have replaced the hands meanwhile.
	if (pps->capgen != th->th_generation)
		return;

	*pcount = pps->capcount;
	(*pseq)++;
	*tsp = ts;
	if (foff)
		timespecadd(tsp, osp);
}

int pps_ioctl(uint32_t cmd, caddr_t data, struct pps_state *pps)
{
	switch (cmd) {
	case PPS_IOC_CREATE:
	case PPS_IOC_DESTROY:
		return 0;
	case PPS_IOC_SETPARAMS: {
		struct pps_params *app = (struct pps_params *)data;
		// A single mode bit outside the advertised capabilities refuses the whole request, and the
		// old parameters stay.
		if (app->mode & ~pps->ppscap)
			return EINVAL;
		pps->ppsparam = *app;
		return 0;
	}
	case PPS_IOC_GETPARAMS:
		*(struct pps_params *)data = pps->ppsparam;
		return 0;
	case PPS_IOC_GETCAP:
		*(int32_t *)data = pps->ppscap;
		return 0;
	case PPS_IOC_FETCH: {
		struct pps_fetch_args *fapi = (struct pps_fetch_args *)data;
		if (fapi->tsformat != 0 && fapi->tsformat != PPS_TSFMT_TSPEC)
			return EINVAL;
		if (fapi->timeout.tv_sec != 0 || fapi->timeout.tv_nsec != 0)
			return EOPNOTSUPP;
		pps->ppsinfo.current_mode = pps->ppsparam.mode;
		fapi->pps_info_buf = pps->ppsinfo;
		return 0;
	}
	case PPS_IOC_KCBIND:
		return EOPNOTSUPP;
	}
	return PPS_ENOIOCTL;
}

// Sysctl nodes.

static int sysctl_kern_boottime(SYSCTL_HANDLER_ARGS)
{
	// The reply is two 32-bit fields, whatever the size of the host's timeval.
	uint8_t out[8];
	critical_enter();
	struct timeval tv = boottime;
	critical_exit();
	memcpy(out, &tv.tv_sec, 4);
	memcpy(out + 4, &tv.tv_usec, 4);
	return SYSCTL_OUT(req, out, sizeof(out));
}
SYSCTL_PROC(_kern, OID_AUTO, boottime, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_kern_boottime, "S,timeval",
    "System boottime");

SYSCTL_NODE(_kern, OID_AUTO, timecounter, CTLFLAG_RW, nullptr, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, tick, CTLFLAG_RD, &tc_tick, 0, "");
SYSCTL_INT(_kern_timecounter, OID_AUTO, stepwarnings, CTLFLAG_RW, &timestepwarnings, 0, "");

static int sysctl_kern_timecounter_frequency(SYSCTL_HANDLER_ARGS)
{
	uint64_t freq = tc_getfrequency();
	return SYSCTL_OUT(req, &freq, sizeof(freq));
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, frequency, CTLTYPE_QUAD | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_timecounter_frequency, "QU", "kern tc frequency");

static int sysctl_kern_timecounter_hardware(SYSCTL_HANDLER_ARGS)
{
	char newname[32];
	strlcpy(newname, tc_hardware_name(), sizeof(newname));
	int error = sysctl_handle_string(oidp, newname, sizeof(newname), req);
	// A plain read ends here, and so does writing back the current name.
	if (error != 0 || req->newptr == nullptr || strcmp(newname, tc_hardware_name()) == 0)
		return error;
	return tc_set_hardware(newname);
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, hardware, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_kern_timecounter_hardware, "A", "");

static int sysctl_kern_timecounter_choice(SYSCTL_HANDLER_ARGS)
{
	size_t need = tc_choice(nullptr, 0) + 1;
	char *buf = (char *)malloc(need, M_TEMP, M_WAITOK);
	tc_choice(buf, need);
	int error = SYSCTL_OUT(req, buf, strlen(buf) + 1);
	free(buf, M_TEMP);
	return error;
}
SYSCTL_PROC(_kern_timecounter, OID_AUTO, choice, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_kern_timecounter_choice, "A", "");

#define TC_STATS(name) SYSCTL_UINT(_kern_timecounter, OID_AUTO, name, CTLFLAG_RD, &name, 0, "")
TC_STATS(nbinuptime);
TC_STATS(nnanouptime);
TC_STATS(nmicrouptime);
TC_STATS(nbintime);
TC_STATS(nnanotime);
TC_STATS(nmicrotime);
TC_STATS(ngetbinuptime);
TC_STATS(ngetnanouptime);
TC_STATS(ngetmicrouptime);
TC_STATS(ngetbintime);
TC_STATS(ngetnanotime);
TC_STATS(ngetmicrotime);
TC_STATS(nsetclock);
#undef TC_STATS
