#ifndef _SYS_PRIORITY_H_
#define _SYS_PRIORITY_H_

// Thread priorities: 0 to 255, lower is better.
//   0 -  63  interrupt threads (software interrupts at 36 + 4 x their priority)
//  64 - 127  kernel threads sleeping with a kernel priority
// 128 - 159  real-time user threads
// 160 - 223  time-share user threads
// 224 - 255  idle class; the idle thread runs at 255

inline constexpr int PRI_MIN = 0;
inline constexpr int PRI_MAX = 255;

inline constexpr int PRI_MIN_ITHD = 0;
inline constexpr int PRI_MAX_ITHD = 63;
inline constexpr int PI_SOFT = 36;

inline constexpr int PRI_MIN_KERN = 64;
inline constexpr int PRI_MAX_KERN = 127;
inline constexpr int PSWP = 64;
inline constexpr int PVM = 68;
inline constexpr int PINOD = 72;
inline constexpr int PRIBIO = 76;
inline constexpr int PVFS = 80;
inline constexpr int PZERO = 84;
inline constexpr int PSOCK = 88;
inline constexpr int PWAIT = 92;
inline constexpr int PCONFIG = 96;
inline constexpr int PLOCK = 100;
inline constexpr int PPAUSE = 104;

inline constexpr int PRI_MIN_REALTIME = 128;
inline constexpr int PRI_MAX_REALTIME = 159;
inline constexpr int PRI_MIN_TIMESHARE = 160;
inline constexpr int PUSER = 160;
inline constexpr int PRI_MAX_TIMESHARE = 223;
inline constexpr int PRI_MIN_IDLE = 224;
inline constexpr int PRI_MAX_IDLE = 255;

// Scheduling classes of a thread group.
inline constexpr int PRI_ITHD = 1;
inline constexpr int PRI_REALTIME = 2;
inline constexpr int PRI_TIMESHARE = 3;
inline constexpr int PRI_IDLE = 4;
inline constexpr int PRI_FIFO_BIT = 8;
inline constexpr int PRI_FIFO = PRI_FIFO_BIT | PRI_REALTIME;

// Bits of the msleep priority argument.
inline constexpr int PRIMASK = 0x0ff;
inline constexpr int PCATCH = 0x100;    // the sleep may be interrupted by signals
inline constexpr int PDROP = 0x200;     // do not take the mutex again on return

#endif
