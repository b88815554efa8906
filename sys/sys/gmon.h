#ifndef _SYS_GMON_H_
#define _SYS_GMON_H_

// Kernel profiling: the parameter record the profiler reads and reports
// (kern.prof, sub-name 4), its states, and the snapshot profiler that keeps
// only the samples of a CPU hog's stretch. The record's words are the
// board's 32-bit ones.
#include "sys/types.h"

inline constexpr int GMON_PROF_ON = 0;
inline constexpr int GMON_PROF_BUSY = 1;
inline constexpr int GMON_PROF_ERROR = 2;
inline constexpr int GMON_PROF_OFF = 3;
inline constexpr int GMON_PROF_NOBUFS = 5;   // buffers not allocated: the start value

inline constexpr int GPROF_STATE = 0, GPROF_COUNT = 1, GPROF_FROMS = 2, GPROF_TOS = 3, GPROF_GMONPARAM = 4;
inline constexpr int KERN_PROF = 16;

inline constexpr uint32_t HISTFRACTION_BYTES = 16;   // text bytes per histogram counter
inline constexpr uint32_t GMON_HASHFRACTION = 8;
inline constexpr uint32_t GMON_MINARCS = 50, GMON_MAXARCS = 65534;
inline constexpr int GMON_HISTCOUNTER_TYPE = 16;

struct gmon_tostruct {
	uint32_t selfpc;
	int32_t count;
	uint16_t link;
	uint16_t pad;
};
static_assert(sizeof(struct gmon_tostruct) == 12);

struct gmonparam {
	int32_t state;
	uint32_t kcount;          // the histogram of 16-bit counters
	uint32_t kcountsize;      // bytes
	uint32_t froms;
	uint32_t fromssize;
	uint32_t tos;
	uint32_t tossize;
	int32_t tolimit;
	uint32_t lowpc;
	uint32_t highpc;
	uint32_t textsize;
	uint32_t hashfraction;
	int32_t profrate;
	int32_t overhead[10];     // the gmon format's cost fields, 0 here
	int32_t histcounter_type;
};
static_assert(sizeof(struct gmonparam) == 96);

extern struct gmonparam _gmonparam;
extern int cpu_hog_profiling_enable;
extern int profile_on_boot;

int kminit(void);
void kmupetext(uintptr_t nhighpc);
int kmstart_snap_profiling(void);
void kmstop_snap_profiling(void);
void kmclear_snap_profiling(void);
// One profiling-clock sample of a kernel pc (the clock interrupt).
void kmprof_sample(uintptr_t pc);

// The machine layer's kernel text: [lo, hi).
void cpu_kernel_text(uintptr_t *lo, uintptr_t *hi);

#endif
