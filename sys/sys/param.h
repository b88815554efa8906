/*
 * Fixes the page geometry, the common size limits and the rounding and bit-array arithmetic as
 * constants and macros, with no state behind them.
 */
#ifndef _SYS_PARAM_H_
#define _SYS_PARAM_H_

#include "sys/types.h"

inline constexpr uint32_t PAGE_SHIFT = 12;
inline constexpr uint32_t PAGE_SIZE = 1u << PAGE_SHIFT;
inline constexpr uint32_t PAGE_MASK = PAGE_SIZE - 1;
inline constexpr uint32_t KSTACK_PAGES = 2;       // the system's nominal kernel stack
inline constexpr int MAXPATHLEN = 1024;
inline constexpr int MAXHOSTNAMELEN = 256;     // host and domain names with their NUL
inline constexpr int MAXCOMLEN = 19;
inline constexpr int MAXCPU = 1;
inline constexpr int NBBY = 8;

// Adding PAGE_MASK before clearing the low 12 bits carries a partial page upward: 0x1001 becomes
// 0x2000, while 0x1000 stays.
#define round_page(x) ((((uintptr_t)(x)) + PAGE_MASK) & ~(uintptr_t)PAGE_MASK)
#define trunc_page(x) (((uintptr_t)(x)) & ~(uintptr_t)PAGE_MASK)
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) (((x) / (y)) * (y))
// Masking works only when y is a power of two; roundup divides instead, so roundup(10, 6) gives
// 12.
#define roundup2(x, y) (((x) + ((y) - 1)) & (~((y) - 1)))
#define rounddown2(x, y) ((x) & (~((y) - 1)))
#define howmany(x, y) (((x) + ((y) - 1)) / (y))
#define powerof2(x) ((((x) - 1) & (x)) == 0)
#define nitems(x) (sizeof((x)) / sizeof((x)[0]))
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#define MAX(a, b) (((a) > (b)) ? (a) : (b))

// Bit i sits in byte i / 8, lowest bit first: i = 10 is mask 0x04 of byte 1.
#define setbit(a, i) (((unsigned char *)(a))[(i) / NBBY] |= 1 << ((i) % NBBY))
#define clrbit(a, i) (((unsigned char *)(a))[(i) / NBBY] &= ~(1 << ((i) % NBBY)))
#define isset(a, i) (((const unsigned char *)(a))[(i) / NBBY] & (1 << ((i) % NBBY)))
#define isclr(a, i) ((((const unsigned char *)(a))[(i) / NBBY] & (1 << ((i) % NBBY))) == 0)

#endif
