#ifndef _SYS_TIMETC_H_
#define _SYS_TIMETC_H_

// Timecounters: free-running hardware counters from which uptime and
// wall-clock time are computed.
#include "sys/time.h"
#include "sys/types.h"

struct timecounter;
typedef uint32_t timecounter_get_t(struct timecounter *tc);
typedef void timecounter_pps_t(struct timecounter *tc);

struct timecounter {
	timecounter_get_t *tc_get_timecount;   // the raw counter
	timecounter_pps_t *tc_poll_pps;        // polled at each windup, or null
	uint32_t tc_counter_mask;              // valid bits of the counter
	uint64_t tc_frequency;                 // counts per second
	const char *tc_name;
	int32_t tc_quality;                    // higher is better; negative: never chosen by itself
	void *tc_priv;
	struct timecounter *tc_next;           // every registered counter, newest first
	char tc_name_copy[16];
};

inline constexpr int TC_NAME_COPY = 16;

void tc_init(struct timecounter *tc);
void tc_windup(void);
void tc_ticktock(void);
void tc_setclock(struct timespec *ts);
uint64_t tc_getfrequency(void);
uint64_t tc_cpu_ticks(void);
void inittimecounter(void *dummy);

extern struct timecounter *timecounter;   // the current counter
extern int tc_tick;                       // ticks between windups
extern int timestepwarnings;

// Keeps a time page shared with user space current; set by a loadable
// module: called with the new counter when the counter changed (else null),
// boottime when a step or leap second moved it (else null), and the hands.
struct timehands;
extern void (*tc_refresh_kushmem_time_fn)(struct timecounter *tc, struct timeval *boottime,
    struct timehands *th);

// Reader counts (kern.timecounter.n*).
extern uint32_t nbinuptime, nnanouptime, nmicrouptime, nbintime, nnanotime, nmicrotime;
extern uint32_t ngetbinuptime, ngetnanouptime, ngetmicrouptime, ngetbintime, ngetnanotime,
    ngetmicrotime;
extern uint32_t nsetclock;

// The contents of kern.timecounter.hardware and .choice, for their sysctl
// handlers: the current counter's name; every registered counter as
// "name(quality)" separated by blanks, newest first (truncated to the
// buffer; returns the length it needs); and a write of the hardware name
// (0, or EINVAL when no registered counter has that name).
const char *tc_hardware_name(void);
size_t tc_choice(char *buf, size_t size);
int tc_set_hardware(const char *name);

// The NTP discipline's second hook (kern_ntptime): called once per second
// of wall-clock time at a windup with the hands' adjustment and the new
// second; may change both (a leap second moves the second). Null until the
// discipline is there.
extern void (*tc_ntp_update_second)(int64_t *adjustment, time_t *newsec);

#endif
