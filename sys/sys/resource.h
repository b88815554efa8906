#ifndef _SYS_RESOURCE_H_
#define _SYS_RESOURCE_H_

// Processor-time states, nice values, usage selectors, real-time priority
// records and the run-time accounting record of a process.
#include "sys/time.h"
#include "sys/types.h"

// Limit numbers, getrusage's who and its record size, the processor-time
// states (the order of cp_time and the per-processor counters), and
// getpriority's which with the nice range.
#define RES_CONST(name, value) inline constexpr int name = (value);
#include "sys/sys/abi/resource.def"
#undef RES_CONST

// Real-time priorities: the 4-byte user record, type then priority.
inline constexpr int RTP_LOOKUP = 0;
inline constexpr int RTP_SET = 1;
inline constexpr uint16_t RTP_PRIO_REALTIME = 2;
inline constexpr uint16_t RTP_PRIO_NORMAL = 3;
inline constexpr uint16_t RTP_PRIO_IDLE = 4;
inline constexpr uint16_t RTP_PRIO_FIFO_BIT = 8;
inline constexpr uint16_t RTP_PRIO_MAX = 31;
static constexpr inline uint16_t RTP_PRIO_BASE(uint16_t type) { return (uint16_t)(type & ~RTP_PRIO_FIFO_BIT); }

struct rtprio {
	uint16_t type;
	uint16_t prio;
};

// Run time and statistics ticks of a process (or of its reaped children),
// with the microseconds last reported so reported times never go back.
struct cpu_account {
	struct bintime rux_runtime;
	uint64_t rux_uticks;
	uint64_t rux_sticks;
	uint64_t rux_iticks;
	uint64_t rux_uu;
	uint64_t rux_su;
	uint64_t rux_iu;
};

#endif
