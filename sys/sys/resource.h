#ifndef _SYS_RESOURCE_H_
#define _SYS_RESOURCE_H_

// Processor-time states, the order of cp_time and the per-processor
// counters.
inline constexpr int CP_USER = 0;
inline constexpr int CP_NICE = 1;
inline constexpr int CP_SYS = 2;
inline constexpr int CP_INTR = 3;
inline constexpr int CP_IDLE = 4;

#endif
