#ifndef _SYS_SCHED_REPORTS_H_
#define _SYS_SCHED_REPORTS_H_

// Restricted time-share groups, the scheduling history and the
// process-usage trace (sys/kern/sched_rtimeshare.cc).
#include "sys/types.h"

struct ksegrp;
struct thread;

inline constexpr u_int RTS_KSEGRP_MAX = 100;

extern struct ksegrp *restricted_timeshare_ksegrp[RTS_KSEGRP_MAX];
extern u_int restricted_timeshare_ksegrp_cnt;
extern int restricted_timeshare_currently_allowed;
extern u_int restricted_timeshare_cycle_msec, restricted_timeshare_not_allow_pct;
extern u_int restricted_timeshare_allow_msec, restricted_timeshare_disallow_msec;
extern u_int restricted_timeshare_watchdog_secs, restricted_timeshare_watchdog_timeouts;

// 223 - 4 x group.
uint8_t restricted_timeshare_floor(int group);
// "name:pid:group"; 0 or EINVAL.
int restricted_timeshare_set(const char *text);
// The report's text into buf (cut at size - 1, terminated); its length.
size_t restricted_timeshare_show(char *buf, size_t size);
void restricted_timeshare_ksegrp_remove(struct ksegrp *kg);
void restricted_timeshare_calc_sched_clock_counts(void);
void sched_reschedule_restricted_timeshare(void);

// One record per context switch, for the thread switched out.
struct __attribute__((packed)) sched_history_rec {
	uint32_t sh_thread;
	uint32_t sh_sec;          // uptime at the switch
	uint64_t sh_frac;
	int32_t sh_pid;
	uint32_t sh_swflags;      // 1 voluntary, 2 involuntary, 4 preemption
	uint32_t sh_tdflags;
	uint32_t sh_ran;          // ticks since it last started to run
	uint8_t sh_cpu;
	uint8_t sh_base_pri;
	uint8_t sh_pri;
	uint8_t sh_class;
	uint8_t sh_marker;        // first record after collection was stopped
	uint8_t sh_pad[3];
};
static_assert(sizeof(struct sched_history_rec) == 40);

struct sched_history {
	int32_t elements;
	int32_t next;
	uint32_t wrap_sec;        // wall-clock time of the last wrap
	uint64_t wrap_frac;
	struct sched_history_rec *records;
};

inline constexpr uint8_t SCHED_HISTORY_MARK = 0x1;

extern struct sched_history sched_history;
extern int sched_history_running;
extern uint8_t sched_history_flags;
extern int sched_history_elements;

// Called by mi_switch under sched_lock.
void sched_history_record(struct thread *td, int flags);
// 0, ENOMEM or EINVAL (a negative count).
int sched_history_resize(int count);

// The process-usage trace, filled into buffers a loadable module provides.
struct __attribute__((packed)) pu_tr_rec {
	int32_t pu_sec, pu_usec;          // wall-clock time of the switch
	int32_t pu_ran_sec, pu_ran_usec;  // how long the outgoing thread ran
	int32_t pu_pid;
	int32_t pu_tid;
	char pu_comm[20];
};
static_assert(sizeof(struct pu_tr_rec) == 44);

struct pu_tr_slot {
	struct pu_tr_rec *buf;
	u_int cap;                        // records
};

extern struct pu_tr_slot pu_tr_pool[2];
extern int pu_pool_idx, pu_tr_idx, pusage_tr_on, pusage_buf_transfer_start;
extern u_int pusage_trace_threshold_usec;

void set_pusage_trace(int on);
int is_pusage_trace_on(void);
void set_pusage_trace_threshold(u_int usec);
u_int get_pusage_trace_threshold(void);
void start_pusage_data_transfer(void);
int wait_for_pusage_data_transfer(void);
// Called by sched_switch under sched_lock when the thread changes.
void pusage_trace_switch(struct thread *td, struct thread *newtd);

#endif
