#ifndef _SYS_CPUHOG_H_
#define _SYS_CPUHOG_H_

// The CPU-hog health monitor. Its check points (a switch away from a
// thread, the return to user mode, thread exit, panic) call
// check_kernel_exec_time only while the monitor is on; with it off they
// reset the processor's execution start to 0 when it is set.
#include "sys/types.h"

struct thread;

inline constexpr uint8_t CPU_HOG_REASON_SYSCALL = 1;
inline constexpr uint8_t CPU_HOG_REASON_TRAP = 2;

extern int cpu_hog_checking_enable;
extern int cpu_hog_panic;
extern int cpu_hog_total_usecs;
extern u_int cpu_hog_threshold_ticks;
extern int cpu_hog_checking_suppressed;
extern int cpu_hog_log_count;

void update_exec_start_time(void);
void check_kernel_exec_time(void);
void update_exec_reason(struct thread *td, uint8_t reason, uint32_t code);
void suppress_cpu_hog_detection(int flag);
void set_cpu_hog_panic(int value);
void set_cpu_hog_watch_mask(uint32_t mask);
// A check point: the check while the monitor is on, else the execution
// start forgotten.
void cpu_hog_checkpoint(void);

#endif
